// Zero-initialised static data of a chosen size, added to the image to fill its RAM.
#include <cstdint>

alignas(8) uint8_t fitPadding[FIT_PADDING_BYTES];
