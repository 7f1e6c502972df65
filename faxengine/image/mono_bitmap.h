// A 1-bit-per-pixel bitmap in memory, the engine's stand-in for a monochrome
// device-dependent bitmap.
//
// Rows are BytesPerRow bytes each, top row first, pixel 0 in the most
// significant bit of a row's first byte. What a bit means is the owner's
// convention: the unpacker's bitmaps have 1 = white. BytesPerRow is even, as
// the rows of such bitmaps are aligned to 16 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ov::faxengine {

struct MonoBitmap {
  int Width = 0;        // pixels
  int Height = 0;       // rows
  int BytesPerRow = 0;  // (Width + 15) / 16 * 2
  std::vector<uint8_t> Bits;

  uint8_t* Row(int y) { return Bits.data() + static_cast<size_t>(y) * static_cast<size_t>(BytesPerRow); }
  const uint8_t* Row(int y) const {
    return Bits.data() + static_cast<size_t>(y) * static_cast<size_t>(BytesPerRow);
  }
  bool Pixel(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};

// Largest bitmap the engine makes, in bytes.
inline constexpr int64_t kMaxMonoBitmapBytes = int64_t{1} << 31;

// A bitmap of width x height pixels, every bit 0; nullptr when a size is not
// positive, the bitmap would exceed kMaxMonoBitmapBytes or memory runs out.
std::unique_ptr<MonoBitmap> CreateMonoBitmap(int width, int height);

// Draws `src` stretched over the whole of `dst`. Where several source pixels
// fall on one destination pixel they are combined with AND, so a 0 bit
// survives a shrink (black in a bitmap whose 1 bits are white); an enlarged
// pixel is repeated.
void StretchMonoBitmap(const MonoBitmap& src, MonoBitmap& dst);

}  // namespace ov::faxengine
