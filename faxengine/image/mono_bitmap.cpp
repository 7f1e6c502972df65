// Creation and stretching of 1-bit bitmaps.
//
// The stretch maps destination pixel d to the source pixels [d*S/D, (d+1)*S/D)
// when shrinking (S > D) and to source pixel d*S/D otherwise, per axis; the
// pixels of a shrunk area are ANDed. Rows are combined whole when the width
// is kept, which is the common case (halving the height of a fine page).
#include "faxengine/image/mono_bitmap.h"

#include <algorithm>
#include <new>

namespace ov::faxengine {

std::unique_ptr<MonoBitmap> CreateMonoBitmap(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const int64_t stride = (int64_t{width} + 15) / 16 * 2;
  if (stride * height > kMaxMonoBitmapBytes) return nullptr;
  try {
    auto bm = std::make_unique<MonoBitmap>();
    bm->Width = width;
    bm->Height = height;
    bm->BytesPerRow = static_cast<int>(stride);
    bm->Bits.assign(static_cast<size_t>(stride * height), 0);
    return bm;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// First and one-past-last source index for destination index d.
void SourceSpan(int d, int dstSize, int srcSize, int& first, int& last) {
  first = static_cast<int>(int64_t{d} * srcSize / dstSize);
  last = srcSize > dstSize ? static_cast<int>(int64_t{d + 1} * srcSize / dstSize) : first + 1;
  last = std::max(last, first + 1);
}

}  // namespace

void StretchMonoBitmap(const MonoBitmap& src, MonoBitmap& dst) {
  const int bytes = std::min(src.BytesPerRow, dst.BytesPerRow);
  std::vector<uint8_t> combined(static_cast<size_t>(src.BytesPerRow));
  for (int y = 0; y < dst.Height; ++y) {
    int y0, y1;
    SourceSpan(y, dst.Height, src.Height, y0, y1);
    std::copy_n(src.Row(y0), src.BytesPerRow, combined.begin());
    for (int sy = y0 + 1; sy < y1; ++sy)
      for (int i = 0; i < src.BytesPerRow; ++i) combined[static_cast<size_t>(i)] &= src.Row(sy)[i];
    uint8_t* out = dst.Row(y);
    if (src.Width == dst.Width) {
      std::copy_n(combined.begin(), bytes, out);
      continue;
    }
    std::fill_n(out, dst.BytesPerRow, 0);
    for (int x = 0; x < dst.Width; ++x) {
      int x0, x1;
      SourceSpan(x, dst.Width, src.Width, x0, x1);
      unsigned bit = 1;
      for (int sx = x0; sx < x1 && bit; ++sx) bit &= (combined[static_cast<size_t>(sx >> 3)] >> (7 - (sx & 7))) & 1u;
      if (bit) out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
    }
  }
}

}  // namespace ov::faxengine
