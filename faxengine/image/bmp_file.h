// Windows bitmap files (.BMP) read into memory, and the colour bitmap type.
//
// A 1-bit file becomes a MonoBitmap whose 1 bits are white (the form of a
// monochrome device bitmap); every other file becomes an RgbBitmap.
// Supported: the core and info headers (and their later versions), 1, 4, 8,
// 16, 24 and 32 bits per pixel, uncompressed or with bit-field masks,
// bottom-up and top-down. Files are untrusted: every size is checked against
// the file before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxengine/image/mono_bitmap.h"

namespace ov::faxengine {

// Three bytes per pixel (red, green, blue), top row first.
struct RgbBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;

  const uint8_t* Pixel(int x, int y) const {
    return Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)) * 3;
  }
  uint8_t* Pixel(int x, int y) {
    return Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)) * 3;
  }
};

// Largest image a file may describe, in pixels.
inline constexpr int64_t kMaxBmpPixels = int64_t{1} << 26;

struct TLoadedBitmap {
  std::unique_ptr<MonoBitmap> Mono;   // 1-bit files
  std::unique_ptr<RgbBitmap> Colour;  // all others
};

// 0; the negated errno when the file cannot be opened or read; -8002 for
// anything that is not a supported, complete bitmap file; -8 out of memory.
int LoadBmpFile(const std::string& fileName, TLoadedBitmap& out);

// Writes a bitmap whose 1 bits are white as a 1-bit bottom-up file (palette
// black, white) with the resolution in dots per inch: 0, or the negated
// errno when it cannot be written (nothing is left behind then).
int SaveMonoBmpFile(const std::string& fileName, const MonoBitmap& bitmap, int dpiX, int dpiY);

}  // namespace ov::faxengine
