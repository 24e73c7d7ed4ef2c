// The glass as a picture: a scaled PNG in LCD-like colours, dark blue-black dots on a
// grey-green glass inside a thin dark bezel.
//
// Layout, in glass pixels times `scale`: a border of kPngBorder pixels all round (the
// outermost one bezel, the rest glass), then the 128 x 64 pixels. From scale 3 up each
// dot leaves its last row and column as glass, the thin gaps of a real dot matrix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "parts/Panel.h"

namespace vboard {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kPngGlass{0x9E, 0xB0, 0x8C};
inline constexpr Rgb kPngInk{0x1C, 0x24, 0x38};
inline constexpr Rgb kPngBezel{0x30, 0x36, 0x30};
inline constexpr int kPngBorder = 3;
inline constexpr int kPngMaxScale = 32;

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // rows top to bottom, 3 bytes per pixel
    Rgb at(int x, int y) const;
};

// Throws std::invalid_argument for a scale outside 1 to kPngMaxScale.
RgbImage renderLcd(const Bitmap& bitmap, int scale = 4);
// Throws std::runtime_error, with the path and the reason, if the file cannot be written.
void writePng(const Bitmap& bitmap, const std::filesystem::path& path, int scale = 4);

}  // namespace vboard
