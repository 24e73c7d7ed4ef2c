/*
 * Draws a bitmap as an RGB picture of the display and writes it with libpng. renderLcd colours
 * each output pixel by the glass pixel it falls in, and writePng passes the result to the library
 * and turns a failure into an exception.
 */
#include "record/PngWriter.h"

#include <png.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard {

Rgb RgbImage::at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {pixels.at(i), pixels.at(i + 1), pixels.at(i + 2)};
}

RgbImage renderLcd(const Bitmap& bitmap, int scale) {
    if (scale < 1 || scale > kPngMaxScale)
        throw std::invalid_argument("PNG scale " + std::to_string(scale) + " outside 1-" +
                                    std::to_string(kPngMaxScale));
    RgbImage img;
    img.width = (Bitmap::kWidth + 2 * kPngBorder) * scale;
    img.height = (Bitmap::kHeight + 2 * kPngBorder) * scale;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
    const bool gaps = scale >= 3;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            // Glass coordinates, with 0 at the bitmap's first pixel: at scale 4 and border 3, x =
            // 12 gives 0 and x = 0 gives -3. Only the outermost ring, -3 on the near side, is
            // bezel.
            const int gx = x / scale - kPngBorder, gy = y / scale - kPngBorder;
            Rgb c = kPngGlass;
            if (gx < 1 - kPngBorder || gy < 1 - kPngBorder || gx >= Bitmap::kWidth + kPngBorder - 1 ||
                gy >= Bitmap::kHeight + kPngBorder - 1) {
                c = kPngBezel;
            } else if (gx >= 0 && gy >= 0 && gx < Bitmap::kWidth && gy < Bitmap::kHeight && bitmap.get(gx, gy)) {
                // At scale 4 the dot covers offsets 0 to 2 and offset 3 stays glass.
                const bool inGap = gaps && (x % scale == scale - 1 || y % scale == scale - 1);
                if (!inGap) c = kPngInk;
            }
            uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return img;
}

void writePng(const Bitmap& bitmap, const std::filesystem::path& path, int scale) {
    const RgbImage img = renderLcd(bitmap, scale);
    png_image png;
    // libpng's simplified API needs the struct zeroed and its version set before the write.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(img.width);
    png.height = static_cast<png_uint_32>(img.height);
    png.format = PNG_FORMAT_RGB;
    const int ok = png_image_write_to_file(&png, path.c_str(), 0, img.pixels.data(), img.width * 3, nullptr);
    const std::string reason = png.message;
    png_image_free(&png);
    if (!ok) throw std::runtime_error("cannot write " + path.string() + ": " + reason);
}

}  // namespace vboard
