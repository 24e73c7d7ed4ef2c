# Every function and variable that the chip's platform layer defines, the host build of the
# application must define too (FakeHal), so that whatever main.cpp uses of the platform
# links in the host tests as it does for the chip.
cmake_minimum_required(VERSION 3.25)

foreach(var ARM_NM HOST_NM PLATFORM_OBJECT_DIR PROGRAM)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "${var} is not set (cross toolchain missing?)")
    endif()
endforeach()

# The external names a program or objects define.
function(defined_names nm out)
    execute_process(COMMAND ${nm} --defined-only --extern-only --format=posix ${ARGN}
        OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${nm} failed: ${err}")
    endif()
    string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_]* [A-Za-z] " names "${listing}")
    list(TRANSFORM names REPLACE "^\n?([A-Za-z0-9_]+) .*" "\\1")
    set(${out} ${names} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE objects "${PLATFORM_OBJECT_DIR}/*.obj")
if(NOT objects)
    message(FATAL_ERROR "no platform objects under ${PLATFORM_OBJECT_DIR}: build the firmware first")
endif()
defined_names(${ARM_NM} chip ${objects})
defined_names(${HOST_NM} host ${PROGRAM})
set(missing ${chip})
list(REMOVE_ITEM missing ${host})
if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "the host tests' platform lacks what the chip's defines: ${missing}")
endif()
list(LENGTH chip count)
message(STATUS "all ${count} names of the chip's platform are defined for the host tests")
