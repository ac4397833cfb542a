# Short runs of the fuzz targets in the test suite. The targets live in a
# clang tree of their own (fuzz/CMakeLists.txt); the fixture configures and
# builds it inside this build tree and makes the seed corpus, then each test
# runs one target from the seeds.
set(VNX_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz)

add_test(NAME fuzz_build
         COMMAND ${CMAKE_COMMAND} -DVNX_SOURCE=${CMAKE_SOURCE_DIR} -DFUZZ_BIN=${VNX_FUZZ_BIN}
                 -DLOG_DIR=${CMAKE_SOURCE_DIR}/../shared/nmea-logs -P ${CMAKE_SOURCE_DIR}/fuzz/setup.cmake)
set_tests_properties(fuzz_build PROPERTIES FIXTURES_SETUP fuzz_tree TIMEOUT 300 LABELS fuzz)

# Runs chosen for some 5 to 20 seconds each; the long runs are bench/fuzz.sh.
foreach(run "gps 200000" "str2num 2000000" "output 400000")
    separate_arguments(run)
    list(POP_FRONT run target runs)
    add_test(NAME fuzz_${target}
             COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/run_target.sh ${VNX_FUZZ_BIN} fuzz_${target}
                     -seed=1 -runs=${runs})
    set_tests_properties(fuzz_${target} PROPERTIES FIXTURES_REQUIRED fuzz_tree TIMEOUT 120 LABELS fuzz)
endforeach()
