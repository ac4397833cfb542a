# Course tables for the firmware. A course file (GPX or QGC WPL) becomes the
# header nav/GPSMain.cpp includes (course_table.h: the waypoint table main
# assigns, its last index and the degrees) and the record an image built from
# it carries (course.txt), at configure time, by tools/course_table.cpp: the
# reader navsim uses, built with the host compiler in a tree of its own
# (build/*/course_tool). A file the firmware cannot steer fails the
# configure with the reader's message. Without a course file the firmware
# includes the checked-in default, nav/course/course_table.h.

set(VNX_COURSE_TOOL_DIR ${CMAKE_BINARY_DIR}/course_tool)
set(VNX_COURSE_SECTION .vnx.course)  # harness::kCourseSection

function(vnx_build_course_tool)
    get_property(built GLOBAL PROPERTY VNX_COURSE_TOOL_BUILT)
    if(built)
        return()
    endif()
    # Not the cross toolchain, whichever way it was given.
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_TOOLCHAIN_FILE
                ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR}/cmake/course_tool -B ${VNX_COURSE_TOOL_DIR}
                -DCMAKE_BUILD_TYPE=Release -DVNX_ROOT=${CMAKE_SOURCE_DIR}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "configuring the course table generator failed:\n${out}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${VNX_COURSE_TOOL_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "building the course table generator failed:\n${out}")
    endif()
    set_property(GLOBAL PROPERTY VNX_COURSE_TOOL_BUILT TRUE)
    # The tables follow the reader: a change to it configures again.
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/tools/course_table.cpp ${CMAKE_SOURCE_DIR}/harness/course_file.cpp
                 ${CMAKE_SOURCE_DIR}/harness/course.h ${CMAKE_SOURCE_DIR}/harness/contract.h
                 ${CMAKE_SOURCE_DIR}/cmake/course_tool/CMakeLists.txt)
endfunction()

# vnx_course_table(DIR FILE INCLUDE_VAR RECORD_VAR): DIR/course_table.h for
# FILE and the record its image carries, DIR/course.txt; the folder to
# include from and the record's path go to the variables. FILE empty: the
# default table's folder and no record.
function(vnx_course_table dir file include_var record_var)
    if(file STREQUAL "")
        set(${include_var} ${CMAKE_SOURCE_DIR}/nav/course PARENT_SCOPE)
        set(${record_var} "" PARENT_SCOPE)
        return()
    endif()
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    # Named as the user knows it: from the checkout when it is in it.
    file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${abs})
    if(shown MATCHES "^\\.\\./" OR IS_ABSOLUTE "${shown}")
        set(shown ${abs})
    endif()
    vnx_build_course_tool()
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${VNX_COURSE_TOOL_DIR}/course_table ${shown} ${dir}/course_table.h ${dir}/course.txt
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE notes ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(STRIP "${err}" err)
        message(FATAL_ERROR "no firmware for this course: ${err}")
    endif()
    if(notes)
        string(STRIP "${notes}" notes)
        message(STATUS "course ${shown}:\n${notes}")
    endif()
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    set(${include_var} ${dir} PARENT_SCOPE)
    set(${record_var} ${dir}/course.txt PARENT_SCOPE)
endfunction()
