# Every function and variable that the chip's platform layer defines, the host build of the
# application defines too: the fake platform (FAKE, its objects) or the application's own
# sources (APPLICATION, their library). What is weak on the chip, so that the application
# may replace it, the fake defines weak too. Then whatever main.cpp uses or replaces of the
# platform links in the host tests as it does for the chip.
cmake_minimum_required(VERSION 3.25)

foreach(var ARM_NM HOST_NM PLATFORM_OBJECT_DIR FAKE APPLICATION)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "${var} is not set (cross toolchain missing?)")
    endif()
endforeach()

# The external names that objects or libraries define (in `out`), and those of them that
# are weak (in `out`_WEAK).
function(defined_names nm out)
    execute_process(COMMAND ${nm} --defined-only --extern-only --format=posix ${ARGN}
        OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${nm} failed: ${err}")
    endif()
    string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_]* [A-Za-z]" symbols "${listing}")
    set(names)
    set(weak)
    foreach(symbol IN LISTS symbols)
        string(REGEX MATCH "([A-Za-z0-9_]+) ([A-Za-z])$" symbol "${symbol}")
        set(name ${CMAKE_MATCH_1})
        list(APPEND names ${name})
        if(CMAKE_MATCH_2 MATCHES "^[WVwv]$")
            list(APPEND weak ${name})
        endif()
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
    set(${out}_WEAK ${weak} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE objects "${PLATFORM_OBJECT_DIR}/*.obj")
if(NOT objects)
    message(FATAL_ERROR "no platform objects under ${PLATFORM_OBJECT_DIR}: build the firmware first")
endif()
defined_names(${ARM_NM} chip ${objects})
defined_names(${HOST_NM} fake ${FAKE})
defined_names(${HOST_NM} application ${APPLICATION})

set(missing ${chip})
list(REMOVE_ITEM missing ${fake} ${application})
if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "the host tests' platform lacks what the chip's defines: ${missing}")
endif()
set(strong)
foreach(name IN LISTS chip_WEAK)
    if(name IN_LIST fake AND NOT name IN_LIST fake_WEAK)
        list(APPEND strong ${name})
    endif()
endforeach()
if(strong)
    list(JOIN strong ", " strong)
    message(FATAL_ERROR "the fake platform defines what is weak on the chip as strong: ${strong}")
endif()
list(LENGTH chip count)
message(STATUS "all ${count} names of the chip's platform are defined for the host tests, the weak ones weak")
