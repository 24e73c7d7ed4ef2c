# The image check must tell Cortex-M code from ARM code by the reset vector's Thumb bit:
# the same vector table built with -mcpu=cortex-m3 -mthumb passes, built with the
# compiler's defaults (ARM code, as a toolchain file that loses its flags produces) fails.
cmake_minimum_required(VERSION 3.25)

foreach(var CC PYTHON CHECK LINKER_SCRIPT SOURCE WORK_DIR)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "${var} is not set (cross toolchain missing?)")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(check_image name flags)
    set(elf "${WORK_DIR}/${name}.elf")
    execute_process(
        COMMAND ${CC} ${flags} -Os -nostdlib "-T${LINKER_SCRIPT}" -Wl,--no-warn-rwx-segments "${SOURCE}" -o "${elf}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${name} did not link:\n${out}${err}")
    endif()
    execute_process(COMMAND ${PYTHON} "${CHECK}" "${elf}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${name}_RESULT ${result} PARENT_SCOPE)
    set(${name}_OUTPUT "${out}${err}" PARENT_SCOPE)
endfunction()

check_image(thumb "-mcpu=cortex-m3;-mthumb")
if(NOT thumb_RESULT EQUAL 0)
    message(FATAL_ERROR "the Cortex-M3 image must pass the check:\n${thumb_OUTPUT}")
endif()
check_image(arm "")
if(arm_RESULT EQUAL 0)
    message(FATAL_ERROR "the ARM image passed the check:\n${arm_OUTPUT}")
endif()
if(NOT arm_OUTPUT MATCHES "reset vector 0x[0-9a-f]+ lacks the Thumb bit")
    message(FATAL_ERROR "the ARM image failed the check, but not for its reset vector:\n${arm_OUTPUT}")
endif()
message(STATUS "${arm_OUTPUT}")
