# Configures and builds the fuzz tree with clang and makes its seed corpus.
#   cmake -DVNX_SOURCE=<repo> -DFUZZ_BIN=<dir> -DLOG_DIR=<nmea logs> -P setup.cmake
# The environment's VNX_NMEA_LOGS, when set, names the receiver logs instead.
find_program(CLANGXX NAMES clang++-14 clang++)
if(NOT CLANGXX)
    message(FATAL_ERROR "clang++ not found: the fuzz targets need the Debian packages clang and "
                        "libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev; tools/deps.sh lists them)")
endif()
if(DEFINED ENV{VNX_NMEA_LOGS})
    set(LOG_DIR $ENV{VNX_NMEA_LOGS})
endif()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${out}\nfailed (${rc}): ${ARGN}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} -S ${VNX_SOURCE}/fuzz -B ${FUZZ_BIN} -DCMAKE_CXX_COMPILER=${CLANGXX})
run(${CMAKE_COMMAND} --build ${FUZZ_BIN} -j 4)
run(${FUZZ_BIN}/make_seeds ${VNX_SOURCE}/fuzz/seeds.txt ${LOG_DIR} ${FUZZ_BIN}/seeds)
message(STATUS "${out}")
