/*
 * Converts in-memory TIFF pages, mostly by way of one grey byte per pixel. PageGrey unpacks the
 * samples into that form; the area resampling, the stretch and the border crop call it first and
 * give up when it refuses the page, while the dithering takes grey levels its caller already has.
 * New 1-bit pages start from BlankPage, whose zero bytes mean white, so the code that fills them
 * mostly just sets black pixels. The nearest-pixel resampling and the crop's final copy move the
 * original sample bits instead, which keeps the page's layout.
 */
#include "foundation/conversions/tiff_raster.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ov::foundation {
namespace {

// Sample `index` of pixel `x` in a packed row, scaled to 0..255 unless raw.
unsigned Sample(const uint8_t* row, size_t x, unsigned index, unsigned spp, unsigned bits, bool raw) {
  // Samples are packed high bit first, without gaps inside a row. For the second pixel of a 4-bit
  // one-sample row bitPos is 4, so byte 0 is shifted right by 8 - 4 - 4 = 0 and the mask 15 keeps
  // its low half.
  const size_t bitPos = (x * spp + index) * bits;
  unsigned value;
  unsigned max;
  if (bits == 16) {
    uint16_t v;
    // memcpy, as the address need not be aligned for a 16-bit read; the two bytes are taken in the
    // machine's own byte order.
    std::memcpy(&v, row + bitPos / 8, 2);
    value = v;
    max = 0xFFFF;
  } else if (bits == 8) {
    value = row[bitPos / 8];
    max = 0xFF;
  } else {
    max = (1u << bits) - 1;
    value = (row[bitPos / 8] >> (8 - bits - bitPos % 8)) & max;
  }
  // The top value of each depth maps to 255: a 2-bit 2 becomes 2 * 255 / 3 = 170. Palette indexes
  // are read raw, since scaling would point them at other map entries.
  return raw ? value : value * 255 / max;
}

// The weights add up to 1000, so three levels of 255 give exactly 255 and the result fits a byte
// as long as the inputs are within 0..255.
uint8_t Luma(unsigned r, unsigned g, unsigned b) { return static_cast<uint8_t>((299 * r + 587 * g + 114 * b) / 1000); }

// Only ever sets a bit, so the row has to start out zeroed. Pixel 10 is in byte 1 under the mask
// 0x80 >> 2 = 0x20.
void SetBlack(uint8_t* row, size_t x) { row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8)); }

// An uncompressed one-sample page of the size, every byte 0: all white at
// 1 bit (min-is-white), all black at 8 (min-is-black).
TiffPage BlankPage(const TiffPage& like, uint32_t width, uint32_t height, uint16_t bits = 1) {
  TiffPage out;
  out.Width = width;
  out.Height = height;
  out.BitsPerSample = bits;
  out.SamplesPerPixel = 1;
  out.Photometric = bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
  out.Compression = COMPRESSION_NONE;
  out.ResolutionUnit = like.ResolutionUnit;
  out.XResolution = like.XResolution;
  out.YResolution = like.YResolution;
  out.Pixels.assign(out.RowBytes() * height, 0);
  return out;
}

// The weights of source pixels over each of `to` target pixels when `from`
// pixels are spread over them: (first source pixel, weights).
struct Span {
  size_t first = 0;
  std::vector<float> weights;
};
// Each target pixel covers from / to source pixels, and a source pixel's weight is its share of
// that stretch, so the weights of a span add up to about 1. From 5 to 2 the scale is 2.5: the
// first span starts at 0 with 0.4, 0.4, 0.2, the second at 2 with 0.2, 0.4, 0.4. When enlarging, a
// span may hold a single weight of 1.
std::vector<Span> AreaSpans(size_t from, size_t to) {
  std::vector<Span> spans(to);
  const double scale = static_cast<double>(from) / static_cast<double>(to);
  for (size_t i = 0; i < to; ++i) {
    const double start = static_cast<double>(i) * scale, end = static_cast<double>(i + 1) * scale;
    size_t s = static_cast<size_t>(start);
    spans[i].first = s;
    // The test against `from` keeps the last span inside the source even if rounding puts `end`
    // slightly above it.
    for (; s < from && static_cast<double>(s) < end; ++s) {
      const double cover = std::min(end, static_cast<double>(s) + 1.0) - std::max(start, static_cast<double>(s));
      spans[i].weights.push_back(static_cast<float>(cover / scale));
    }
  }
  return spans;
}

}  // namespace

bool IsMonoPage(const TiffPage& page) { return page.BitsPerSample == 1 && page.SamplesPerPixel == 1; }

bool PageGrey(const TiffPage& page, std::vector<uint8_t>& grey) {
  const unsigned bits = page.BitsPerSample, spp = page.SamplesPerPixel;
  if ((bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) || spp == 0) return false;
  // Multiplied in 64 bits, because the product of two 32-bit sides can overflow 32 bits and slip
  // under the limit below.
  const uint64_t pixels = uint64_t{page.Width} * page.Height;
  if (pixels == 0 || pixels > kMaxRasterPixels || page.Pixels.size() < page.RowBytes() * page.Height) return false;
  const uint16_t photometric = page.Photometric;
  const size_t colours = size_t{1} << std::min(bits, 16u);
  // The map holds all reds, then all greens, then all blues: 3 * 16 = 48 entries at 4 bits. If its
  // size does not fit the depth, the page takes the last branch below and its indexes are read as
  // grey levels.
  const bool palette = photometric == PHOTOMETRIC_PALETTE && page.ColorMap.size() == 3 * colours;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool cmyk = photometric == PHOTOMETRIC_SEPARATED && spp >= 4;
  grey.resize(pixels);
  const size_t rowBytes = page.RowBytes();
  for (uint32_t y = 0; y < page.Height; ++y) {
    const uint8_t* row = page.Pixels.data() + y * rowBytes;
    uint8_t* out = grey.data() + size_t{y} * page.Width;
    for (size_t x = 0; x < page.Width; ++x) {
      if (palette) {
        const unsigned i = Sample(row, x, 0, spp, bits, true);
        // Map entries are 16-bit levels; the shift keeps their high byte.
        out[x] = Luma(page.ColorMap[i] >> 8, page.ColorMap[colours + i] >> 8, page.ColorMap[2 * colours + i] >> 8);
      } else if (rgb) {
        out[x] = Luma(Sample(row, x, 0, spp, bits, false), Sample(row, x, 1, spp, bits, false),
                      Sample(row, x, 2, spp, bits, false));
      } else if (cmyk) {
        // Ink amounts are turned into light: each colour's remainder is scaled by what black lets
        // through. Full cyan without black gives red 0, green 255 and blue 255, a grey of 178;
        // full black makes k 0 and the pixel 0.
        const unsigned k = 255 - Sample(row, x, 3, spp, bits, false);
        out[x] = Luma((255 - Sample(row, x, 0, spp, bits, false)) * k / 255,
                      (255 - Sample(row, x, 1, spp, bits, false)) * k / 255,
                      (255 - Sample(row, x, 2, spp, bits, false)) * k / 255);
      } else {
        // Only the first sample counts here, so further ones such as alpha are ignored.
        const unsigned v = Sample(row, x, 0, spp, bits, false);
        out[x] = static_cast<uint8_t>(photometric == PHOTOMETRIC_MINISWHITE ? 255 - v : v);
      }
    }
  }
  return true;
}

// Walks the rows from left to right, makes each pixel black or white and passes the difference on
// to neighbours not yet visited. `grey` must hold one level per pixel of the page, in the row
// order PageGrey writes.
TiffPage DitheredPage(const TiffPage& page, const std::vector<uint8_t>& grey) {
  TiffPage out = BlankPage(page, page.Width, page.Height);
  const size_t width = page.Width;
  // Error of this row and the next, one guard entry at each end.
  std::vector<int> here(width + 2, 0), next(width + 2, 0);
  const size_t rowBytes = out.RowBytes();
  for (uint32_t y = 0; y < page.Height; ++y) {
    std::fill(next.begin(), next.end(), 0);
    uint8_t* row = out.Pixels.data() + y * rowBytes;
    for (size_t x = 0; x < width; ++x) {
      // Errors are stored in sixteenths and divided only here, which loses less to rounding. A
      // first pixel of 100 turns black with error 100; its right neighbour gets 700 / 16 = 43, so
      // a 100 there counts as 143 and turns white with error -112.
      const int value = grey[y * width + x] + here[x + 1] / 16;
      const int target = value < 128 ? 0 : 255;
      if (target == 0) SetBlack(row, x);
      const int err = value - target;
      // Pixel x has its error at x + 1, so x + 2 is the pixel to the right and next[x] the one
      // below left; the guard entries take what falls off either edge.
      here[x + 2] += err * 7;
      next[x] += err * 3;
      next[x + 1] += err * 5;
      next[x + 2] += err;
    }
    // The errors gathered for the row below become the current ones; the old buffer is cleared at
    // the top of the loop before it is used again.
    std::swap(here, next);
  }
  return out;
}

// Averages in two passes, across and then down, which costs far less than weighing a whole
// rectangle for each target pixel. A 3456 x 200 page taken to 1728 becomes 1728 x 100 with both
// resolutions halved.
bool ResampledPage(const TiffPage& page, uint32_t width, TiffPage& out) {
  if (width == 0 || page.Width == 0 || page.Height == 0) return false;
  const double height = std::round(static_cast<double>(page.Height) * width / page.Width);
  // A very wide, flat page could round to height 0; it keeps one row.
  const uint32_t outHeight = static_cast<uint32_t>(std::max(1.0, height));
  // The intermediate buffer has the new width but the old height, so its size is checked besides
  // that of the result.
  if (height > 1e9 || uint64_t{width} * outHeight > kMaxRasterPixels ||
      uint64_t{width} * page.Height > kMaxRasterPixels)
    return false;
  std::vector<uint8_t> grey;
  if (!PageGrey(page, grey)) return false;
  // Across first, into floats of the new width and the old height, then down.
  const std::vector<Span> across = AreaSpans(page.Width, width), down = AreaSpans(page.Height, outHeight);
  // Kept as floats so that rounding or the black-and-white decision happens once, after both
  // passes.
  std::vector<float> wide(size_t{width} * page.Height);
  for (uint32_t y = 0; y < page.Height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      float sum = 0;
      const Span& s = across[x];
      for (size_t i = 0; i < s.weights.size(); ++i) sum += s.weights[i] * grey[size_t{y} * page.Width + s.first + i];
      wide[size_t{y} * width + x] = sum;
    }
  const bool mono = IsMonoPage(page);
  const double scale = static_cast<double>(width) / page.Width;
  out = BlankPage(page, width, outHeight, static_cast<uint16_t>(mono ? 1 : 8));
  out.XResolution = static_cast<float>(page.XResolution * scale);
  out.YResolution = static_cast<float>(page.YResolution * scale);
  const size_t rowBytes = out.RowBytes();
  for (uint32_t y = 0; y < outHeight; ++y) {
    const Span& s = down[y];
    uint8_t* row = out.Pixels.data() + y * rowBytes;
    for (uint32_t x = 0; x < width; ++x) {
      float sum = 0;
      for (size_t i = 0; i < s.weights.size(); ++i) sum += s.weights[i] * wide[(s.first + i) * width + x];
      if (mono) {
        if (sum < 127.5f) SetBlack(row, x);
      } else {
        // Weights are rounded floats and their sum can stray slightly past 1, hence the clamp
        // before the cast.
        row[x] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return true;
}

// Copies whole pixels without interpreting them, so any depth, palette or sample count passes
// through. `out` must be another object than `page`: its pixels are cleared while the source is
// still being read.
bool NearestResampledPage(const TiffPage& page, uint32_t width, TiffPage& out) {
  if (width == 0 || page.Width == 0 || page.Height == 0) return false;
  const double height = std::round(static_cast<double>(page.Height) * width / page.Width);
  const uint32_t outHeight = static_cast<uint32_t>(std::max(1.0, height));
  if (height > 1e9 || uint64_t{width} * outHeight > kMaxRasterPixels) return false;
  const size_t bpp = page.BitsPerPixel();
  if (bpp == 0 || page.Pixels.size() < page.RowBytes() * page.Height) return false;
  // The copy brings along the colour map, photometric and other fields; size, resolutions and
  // pixels are then replaced.
  out = page;
  out.Width = width;
  out.Height = outHeight;
  const double scale = static_cast<double>(width) / page.Width;
  out.XResolution = static_cast<float>(page.XResolution * scale);
  out.YResolution = static_cast<float>(page.YResolution * scale);
  const size_t fromBytes = page.RowBytes(), toBytes = out.RowBytes();
  out.Pixels.assign(toBytes * outHeight, 0);
  for (uint32_t y = 0; y < outHeight; ++y) {
    // Evaluated left to right: the division gives a whole row number before it is multiplied by
    // the row length. From 100 rows to 50, target row 3 reads source row 6.
    const uint8_t* from = page.Pixels.data() + size_t{y} * page.Height / outHeight * fromBytes;
    uint8_t* to = out.Pixels.data() + size_t{y} * toBytes;
    for (uint32_t x = 0; x < width; ++x) {
      const size_t fromX = size_t{x} * page.Width / width;
      if (bpp % 8 == 0) {
        std::memcpy(to + x * bpp / 8, from + fromX * bpp / 8, bpp / 8);
        continue;
      }
      // Pixels that do not fill whole bytes are moved bit by bit; only 1 bits are written, which
      // relies on the zeroed target.
      for (size_t b = 0; b < bpp; ++b) {
        const size_t src = fromX * bpp + b, dst = x * bpp + b;
        if ((from[src / 8] >> (7 - src % 8)) & 1) to[dst / 8] |= static_cast<uint8_t>(0x80u >> (dst % 8));
      }
    }
  }
  return true;
}

// Works in two passes like the area resampling, but joins pixels with a logical or instead of an
// average: first across into `dark`, then down into the page.
bool StretchedMonoPage(const TiffPage& page, uint32_t width, uint32_t height, TiffPage& out) {
  if (width == 0 || height == 0 || page.Width == 0 || page.Height == 0) return false;
  if (uint64_t{width} * height > kMaxRasterPixels) return false;
  std::vector<uint8_t> grey;
  if (!PageGrey(page, grey)) return false;
  // The source columns (rows) a target column (row) covers: at least one.
  auto spans = [](uint32_t from, uint32_t to) {
    std::vector<std::pair<uint32_t, uint32_t>> s(to);
    for (uint32_t i = 0; i < to; ++i) {
      const uint32_t first = static_cast<uint32_t>(uint64_t{i} * from / to);
      // The end of one span is the start of the next, so a shrink skips no source pixel: from 5 to
      // 2 gives 0..2 and 2..5. When enlarging, first and end can coincide, and the maximum below
      // widens the span to one pixel: from 2 to 4 gives columns 0, 0, 1, 1.
      const uint32_t end = static_cast<uint32_t>(uint64_t{i + 1} * from / to);
      s[i] = {first, std::max(end, first + 1)};
    }
    return s;
  };
  const auto across = spans(page.Width, width), down = spans(page.Height, height);
  // Per source row, whether a dark pixel lies in each target column's span.
  std::vector<uint8_t> dark(size_t{width} * page.Height, 0);
  for (uint32_t y = 0; y < page.Height; ++y) {
    const uint8_t* row = grey.data() + size_t{y} * page.Width;
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t sx = across[x].first; sx < across[x].second; ++sx)
        if (row[sx] < 128) {
          dark[size_t{y} * width + x] = 1;
          break;
        }
  }
  out = BlankPage(page, width, height);
  // Each axis gets its own factor, as the two may be stretched differently.
  out.XResolution = static_cast<float>(double{page.XResolution} * width / page.Width);
  out.YResolution = static_cast<float>(double{page.YResolution} * height / page.Height);
  const size_t rowBytes = out.RowBytes();
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out.Pixels.data() + y * rowBytes;
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t sy = down[y].first; sy < down[y].second; ++sy)
        if (dark[size_t{sy} * width + x]) {
          SetBlack(row, x);
          break;
        }
  }
  return true;
}

// Finds the box left after trimming the edges, then copies it out of the original samples, so
// depth and colours stay. A page PageGrey refuses is left unchanged.
void CropBlackBorders(TiffPage& page, int tolerance) {
  std::vector<uint8_t> grey;
  if (!PageGrey(page, grey)) return;
  const size_t w = page.Width, h = page.Height;
  auto dark = [&](size_t x, size_t y) { return grey[y * w + x] <= tolerance; };
  auto rowDark = [&](size_t y, size_t x0, size_t x1) {
    for (size_t x = x0; x < x1; ++x)
      if (!dark(x, y)) return false;
    return true;
  };
  auto colDark = [&](size_t x, size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      if (!dark(x, y)) return false;
    return true;
  };
  size_t top = 0, bottom = h;
  while (top < bottom && rowDark(top, 0, w)) ++top;
  // Past this point row `top` has a pixel that is not dark, so the loops below stop before the box
  // becomes empty.
  if (top == bottom) return;  // black all over
  while (bottom > top && rowDark(bottom - 1, 0, w)) --bottom;
  // Columns are judged only over the rows that are kept; the black rows already trimmed have no
  // say.
  size_t left = 0, right = w;
  while (left < right && colDark(left, top, bottom)) ++left;
  while (right > left && colDark(right - 1, top, bottom)) --right;
  if (top == 0 && bottom == h && left == 0 && right == w) return;
  TiffPage out = page;
  out.Width = static_cast<uint32_t>(right - left);
  out.Height = static_cast<uint32_t>(bottom - top);
  const size_t bpp = page.BitsPerPixel(), fromBytes = page.RowBytes(), toBytes = out.RowBytes();
  out.Pixels.assign(toBytes * out.Height, 0);
  for (size_t y = 0; y < out.Height; ++y) {
    const uint8_t* from = page.Pixels.data() + (y + top) * fromBytes;
    uint8_t* to = out.Pixels.data() + y * toBytes;
    if (bpp % 8 == 0) {
      std::memcpy(to, from + left * bpp / 8, out.Width * bpp / 8);
      continue;
    }
    for (size_t bit = 0; bit < out.Width * bpp; ++bit) {
      // Shifts the row left by the cropped pixels: with 3 columns cut at 1 bit, source bit 3
      // becomes target bit 0.
      const size_t src = left * bpp + bit;
      if ((from[src / 8] >> (7 - src % 8)) & 1) to[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  page = std::move(out);
}

// Inverts the bitmap, since its 1 bits are white and the page's are black. Columns beyond the
// bitmap stay 0, which is white here.
TiffPage PageOfWhiteOnes(const faxengine::MonoBitmap& bitmap, uint32_t minWidth) {
  TiffPage like;
  const uint32_t width = std::max(static_cast<uint32_t>(std::max(bitmap.Width, 0)), minWidth);
  TiffPage out = BlankPage(like, width, static_cast<uint32_t>(std::max(bitmap.Height, 0)));
  const size_t rowBytes = out.RowBytes();
  const size_t bitmapBytes = (static_cast<size_t>(bitmap.Width) + 7) / 8;
  for (int y = 0; y < bitmap.Height; ++y) {
    const uint8_t* from = bitmap.Row(y);
    uint8_t* to = out.Pixels.data() + static_cast<size_t>(y) * rowBytes;
    for (size_t i = 0; i < bitmapBytes; ++i) to[i] = static_cast<uint8_t>(~from[i]);
    // Inverting also turned zero padding bits into black, which would show when the page is wider
    // than the bitmap. At width 10 the mask is 0xFF << 6, cut to 0xC0, and keeps the two real
    // pixels of the last byte.
    if (bitmap.Width % 8 != 0) to[bitmapBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - bitmap.Width % 8));
  }
  return out;
}

}  // namespace ov::foundation
