# Links the image's objects plus a block of zero-initialised data sized so that the static
# data ends exactly where the required free room begins (must link), and one byte larger
# (must fail with the RAM overflow). The limit comes from the memory map the image
# promises: 20 KB of RAM from 0x20000000 and 0x600 bytes of heap and stack room after
# the static data.
cmake_minimum_required(VERSION 3.25)

set(RAM_END 0x20005000)
set(FREE_ROOM 0x600)
math(EXPR LIMIT "${RAM_END} - ${FREE_ROOM}")

foreach(var CXX NM OBJECT_DIR LINKER_SCRIPT PADDING_SOURCE WORK_DIR)
    if(NOT ${var} OR ${var} MATCHES "-NOTFOUND$")
        message(FATAL_ERROR "${var} is not set (cross toolchain missing?)")
    endif()
endforeach()

file(GLOB_RECURSE MAIN_OBJECTS "${OBJECT_DIR}/main.dir/*.obj")
file(GLOB_RECURSE BOARD_OBJECTS "${OBJECT_DIR}/board.dir/*.obj")
if(NOT MAIN_OBJECTS OR NOT BOARD_OBJECTS)
    message(FATAL_ERROR "no firmware objects under ${OBJECT_DIR}: build the firmware first")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(CPU_FLAGS -mcpu=cortex-m3 -mthumb)

# Links the image with `bytes` of padding into ${WORK_DIR}/fit-<bytes>.elf; sets
# <prefix>_RESULT (0 when it linked) and <prefix>_OUTPUT (the tools' messages).
function(link_with_padding bytes prefix)
    set(obj "${WORK_DIR}/padding-${bytes}.o")
    set(elf "${WORK_DIR}/fit-${bytes}.elf")
    execute_process(
        COMMAND ${CXX} ${CPU_FLAGS} -std=c++20 -Os -ffunction-sections -fdata-sections -fno-exceptions
                -fno-rtti -DFIT_PADDING_BYTES=${bytes} -c "${PADDING_SOURCE}" -o "${obj}"
        RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "padding source did not compile:\n${out}${err}")
    endif()
    # The image's link: same objects, script, libraries and section collection.
    execute_process(
        COMMAND ${CXX} ${CPU_FLAGS} -specs=nano.specs -specs=nosys.specs "-T${LINKER_SCRIPT}"
                -Wl,--no-warn-rwx-segments -Wl,--gc-sections -Wl,--undefined=fitPadding
                ${MAIN_OBJECTS} ${BOARD_OBJECTS} "${obj}" -o "${elf}"
        RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_VARIABLE out)
    set(${prefix}_RESULT ${result} PARENT_SCOPE)
    set(${prefix}_OUTPUT "${out}${err}" PARENT_SCOPE)
    set(${prefix}_ELF "${elf}" PARENT_SCOPE)
endfunction()

# The address of `symbol` in `elf`, as a decimal number.
function(symbol_address elf symbol out)
    execute_process(COMMAND ${NM} "${elf}" OUTPUT_VARIABLE syms RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT syms MATCHES "(^|\n)([0-9a-fA-F]+) [A-Za-z] ${symbol}\n")
        message(FATAL_ERROR "no ${symbol} in ${elf}")
    endif()
    math(EXPR value "0x${CMAKE_MATCH_2}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# A small block first, to see where the static data ends with it.
set(PROBE 8)
link_with_padding(${PROBE} probe)
if(NOT probe_RESULT EQUAL 0)
    message(FATAL_ERROR "the image with ${PROBE} bytes of padding did not link:\n${probe_OUTPUT}")
endif()
symbol_address("${probe_ELF}" _ebss probe_ebss)
math(EXPR FITS "${PROBE} + ${LIMIT} - ${probe_ebss}")
math(EXPR TOO_BIG "${FITS} + 1")
math(EXPR probe_ebss_hex "${probe_ebss}" OUTPUT_FORMAT HEXADECIMAL)
message(STATUS "static data ends at ${probe_ebss_hex} with ${PROBE} bytes of padding; the largest that fits: ${FITS}")

link_with_padding(${FITS} fits)
if(NOT fits_RESULT EQUAL 0)
    message(FATAL_ERROR "the image leaving exactly ${FREE_ROOM} bytes of RAM did not link:\n${fits_OUTPUT}")
endif()
symbol_address("${fits_ELF}" _ebss fits_ebss)
if(NOT fits_ebss EQUAL LIMIT)
    math(EXPR left "${RAM_END} - ${fits_ebss}")
    message(FATAL_ERROR "with ${FITS} bytes of padding the static data leaves ${left} bytes, not ${FREE_ROOM}")
endif()

link_with_padding(${TOO_BIG} too_big)
if(too_big_RESULT EQUAL 0)
    message(FATAL_ERROR "an image leaving less than ${FREE_ROOM} bytes of RAM linked (padding ${TOO_BIG} bytes)")
endif()
if(NOT too_big_OUTPUT MATCHES "region `RAM' overflowed")
    message(FATAL_ERROR "the oversized image failed to link, but not for RAM:\n${too_big_OUTPUT}")
endif()
string(REGEX MATCH "region `RAM' overflowed by [0-9]+ bytes" overflow "${too_big_OUTPUT}")
message(STATUS "padding ${FITS} bytes links and leaves ${FREE_ROOM} bytes; ${TOO_BIG} bytes: ${overflow}")
