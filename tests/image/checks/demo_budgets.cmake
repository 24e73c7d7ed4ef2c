# build/firmware.elf against the demo's budgets: the firmware build's demo_budgets target.
include(${CMAKE_CURRENT_LIST_DIR}/shipped_demo.cmake)
skip_unless_shipped_demo("${FIGURES}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${FIRMWARE_BUILD_DIR} --target demo_budgets RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "firmware.elf is over the demo's budgets")
endif()
