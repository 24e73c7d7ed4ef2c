# Cross toolchain for the STM32F103C8T6: Debian's arm-none-eabi GCC with newlib-nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")

# No host executables can be run to probe the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core and its instruction set are not a matter of taste: a Cortex-M3 runs Thumb code
# only, and without these flags GCC builds ARMv4T code that cannot boot. They go after
# whatever flags a user or the environment gives, so they hold (GCC takes the last
# -mcpu/-mthumb). CMake reads this file more than once per run, so each time starts from
# the user's own value: the cache, or the environment before there is a cache.
set(CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
foreach(pair IN ITEMS C_FLAGS=CFLAGS CXX_FLAGS=CXXFLAGS ASM_FLAGS=ASMFLAGS EXE_LINKER_FLAGS=LDFLAGS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 var)
    list(GET pair 1 env)
    if(DEFINED CACHE{CMAKE_${var}})
        set(user_flags "$CACHE{CMAKE_${var}}")
    else()
        set(user_flags "$ENV{${env}}")
    endif()
    # A cache written by an older version of this file already holds ours: keep one copy.
    foreach(own IN ITEMS -mcpu=cortex-m3 -mthumb -specs=nano.specs -specs=nosys.specs)
        string(REGEX REPLACE "(^| )${own}( |$)" " " user_flags "${user_flags}")
    endforeach()
    string(STRIP "${user_flags} ${CPU_FLAGS}" CMAKE_${var})
endforeach()
string(APPEND CMAKE_EXE_LINKER_FLAGS " -specs=nano.specs -specs=nosys.specs")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
