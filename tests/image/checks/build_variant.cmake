# Configures and builds the firmware as a variant in WORK_DIR, with the cache settings in
# ARGS (a ;-list), and checks the outcome: EXPECT is "builds" or "fails"; each regular
# expression in MATCH (a ;-list) must be found in the build's output. Optional:
#   EDIT          a script that edits the application source: it changes the variable
#                 `content` (main.cpp's text), and the variant is built from the result
#   DEMO_BUDGETS  "hold" or "fail": what the check of the image against the demo's
#                 budgets (the demo_budgets target) must do, with DEMO_MATCH as MATCH
#   VBOARD        the board's command, to run the variant's image on (it must exit 0)
#   HOST_TESTS    set: the host tests must build with the variant's source too
#   SHIPPED       the demo's figures file: the variant is skipped once the demo has changed
cmake_minimum_required(VERSION 3.25)

if(SHIPPED)
    include(${CMAKE_CURRENT_LIST_DIR}/shipped_demo.cmake)
    skip_unless_shipped_demo("${SHIPPED}")
endif()

foreach(var SOURCE_DIR WORK_DIR EXPECT)
    if(NOT ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
if(EDIT)
    set(main "${SOURCE_DIR}/firmware/Src/main.cpp")
    file(READ "${main}" original)
    set(content "${original}")
    include("${EDIT}")
    if(content STREQUAL original)
        message(FATAL_ERROR "${EDIT} did not change ${main}: the text it edits is gone")
    endif()
    file(WRITE "${WORK_DIR}/main.cpp" "${content}")
    set(main_source "-DFIRMWARE_MAIN_SOURCE=${WORK_DIR}/main.cpp")
endif()

# Runs a command; fails the test unless it ends as `must` says (succeed or fail) with each
# pattern in `patterns` in its output, which it leaves in `log`.
function(expect_outcome what must patterns)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(log "${out}${err}")
    if(must STREQUAL "succeed" AND NOT result EQUAL 0)
        message(FATAL_ERROR "${what} must succeed, but failed:\n${log}")
    elseif(must STREQUAL "fail" AND result EQUAL 0)
        message(FATAL_ERROR "${what} must fail, but succeeded:\n${log}")
    endif()
    foreach(pattern IN LISTS patterns)
        if(NOT log MATCHES "${pattern}")
            message(FATAL_ERROR "the output of ${what} lacks \"${pattern}\":\n${log}")
        endif()
    endforeach()
    set(log "${log}" PARENT_SCOPE)
endfunction()

# What must become of the build and of the check against the demo's budgets.
set(must_builds succeed)
set(must_fails fail)
set(must_hold succeed)
set(must_fail fail)
foreach(outcome EXPECT DEMO_BUDGETS)
    if(${outcome} AND NOT DEFINED must_${${outcome}})
        message(FATAL_ERROR "${outcome} is \"${${outcome}}\", which is none of builds, fails, hold, fail")
    endif()
endforeach()

expect_outcome("configuring the variant" succeed ""
    ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build"
        --toolchain "${SOURCE_DIR}/cmake/arm-none-eabi.cmake"
        -DCMAKE_BUILD_TYPE=MinSizeRel "-DOUTPUT_DIR=${WORK_DIR}/out" ${main_source} ${ARGS})
expect_outcome("the variant's build" ${must_${EXPECT}} "${MATCH}"
    ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target firmware)
string(REGEX MATCHALL "[^\n]*firmware\\.elf: [^\n]*" figures "${log}")
string(REPLACE ";" "\n" figures "${figures}")
message(STATUS "the variant ${EXPECT} as it must:\n${figures}")

if(DEMO_BUDGETS)
    expect_outcome("the check against the demo's budgets" ${must_${DEMO_BUDGETS}} "${DEMO_MATCH}"
        ${CMAKE_COMMAND} --build "${WORK_DIR}/build" --target demo_budgets)
    message(STATUS "the demo's budgets ${DEMO_BUDGETS} as they must")
endif()
if(VBOARD)
    expect_outcome("the variant's run on the board" succeed ""
        ${VBOARD} "${WORK_DIR}/out/firmware.elf" --out "${WORK_DIR}/run" --quiet --terminal none)
    message(STATUS "the variant runs on the board")
endif()
if(HOST_TESTS)
    expect_outcome("configuring the host tests with the variant" succeed ""
        ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/host" "-DOUTPUT_DIR=${WORK_DIR}/host-out" ${main_source})
    expect_outcome("the host tests' build with the variant" succeed ""
        ${CMAKE_COMMAND} --build "${WORK_DIR}/host" --target firmware_tests)
    message(STATUS "the host tests build with the variant")
endif()
