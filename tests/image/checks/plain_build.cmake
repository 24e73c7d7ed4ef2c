# Built with nothing but the core flags and -Os, clearBuffer still stores bytes and the
# reset routine still copies and zeroes word by word: neither calls memset or memcpy,
# because their own attributes say so, not a flag of the build.
cmake_minimum_required(VERSION 3.25)

foreach(var CXX OBJDUMP SOURCE_DIR WORK_DIR)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "${var} is not set (cross toolchain missing?)")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Source, function, and the section that holds it.
set(cases
    "Src/main.cpp|clearBuffer"
    "startup/startup_stm32f103xb.cpp|Reset_Handler")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 source)
    list(GET case 1 function)
    set(obj "${WORK_DIR}/${function}.o")
    execute_process(
        COMMAND ${CXX} -mcpu=cortex-m3 -mthumb -Os -std=c++20 -ffunction-sections
                "-I${SOURCE_DIR}/firmware/Inc" "-I${SOURCE_DIR}/firmware/platform/Inc"
                -c "${SOURCE_DIR}/firmware/${source}" -o "${obj}"
        RESULT_VARIABLE result ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${source} did not compile:\n${err}")
    endif()
    execute_process(COMMAND ${OBJDUMP} -dr -j .text.${function} "${obj}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT listing MATCHES "<${function}>:")
        message(FATAL_ERROR "no ${function} in ${obj}")
    endif()
    if(listing MATCHES "R_ARM_THM_(CALL|JUMP24)[ \t]+(mem[a-z]+)")
        message(FATAL_ERROR "${function} calls ${CMAKE_MATCH_2}:\n${listing}")
    endif()
    if(NOT listing MATCHES "str")
        message(FATAL_ERROR "${function} stores nothing:\n${listing}")
    endif()
endforeach()
message(STATUS "clearBuffer and Reset_Handler store for themselves")
