# Configures and builds the firmware as a variant in WORK_DIR, with the cache settings in
# ARGS (a ;-list), and checks the outcome: EXPECT is "builds" or "fails"; each regular
# expression in MATCH (a ;-list) must be found in the build's output.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR WORK_DIR EXPECT)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build"
            --toolchain "${SOURCE_DIR}/cmake/arm-none-eabi.cmake"
            -DCMAKE_BUILD_TYPE=MinSizeRel "-DOUTPUT_DIR=${WORK_DIR}/out" ${ARGS}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the variant did not configure:\n${out}${err}")
endif()

execute_process(
    COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target firmware
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(log "${out}${err}")
if(EXPECT STREQUAL "builds" AND NOT result EQUAL 0)
    message(FATAL_ERROR "the variant must build, but failed:\n${log}")
elseif(EXPECT STREQUAL "fails" AND result EQUAL 0)
    message(FATAL_ERROR "the variant must fail to build, but built:\n${log}")
endif()
foreach(pattern IN LISTS MATCH)
    if(NOT log MATCHES "${pattern}")
        message(FATAL_ERROR "the build's output lacks \"${pattern}\":\n${log}")
    endif()
endforeach()
string(REGEX MATCHALL "[^\n]*firmware\\.elf: [^\n]*" figures "${log}")
string(REPLACE ";" "\n" figures "${figures}")
message(STATUS "the variant ${EXPECT} as it must:\n${figures}")
