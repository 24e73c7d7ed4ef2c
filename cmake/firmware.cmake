# What the firmware's cross build and the host build of its application (tests/firmware)
# share, so that a source the chip's build takes the host tests take too.

# The application source; the tests of the build point it at an edited copy.
set(FIRMWARE_MAIN_SOURCE ${PROJECT_SOURCE_DIR}/firmware/Src/main.cpp CACHE FILEPATH "The application source")

# The firmware's language, what decides which source compiles: C++20 without GNU
# extensions (the cross compiler's own default is gnu++17), without exceptions and RTTI.
function(use_firmware_language target)
    set_target_properties(${target} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>)
endfunction()
