/*
 * Builds bilevel and RGB pages in memory, writes them out as TIFF files and reads P4 bitmaps into
 * the same page structure, so that two pages can be compared pixel by pixel. Pixels lie row after
 * row, RowBytes() apart, and in bilevel pages the leftmost pixel is the top bit of its byte. The
 * page makers set size and format first, because RowBytes() then sizes the buffer.
 */
#include "tests/foundation/image_test_pages.h"

#include <tiffio.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace ov::test {

using foundation::TiffPage;

TiffPage BlockPage(uint32_t width, uint32_t height, int seed, float dpiX, float dpiY) {
  TiffPage page;
  page.Width = width;
  page.Height = height;
  page.Photometric = PHOTOMETRIC_MINISWHITE;
  page.Compression = COMPRESSION_NONE;
  page.XResolution = dpiX;
  page.YResolution = dpiY;
  page.Pixels.assign(page.RowBytes() * height, 0);
  // Block column c in block row r is black when (7c + 3r + seed) % 5 is 0: with seed 0 the top row
  // starts black at column 0, the next at column 1.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (((x / 16) * 7 + (y / 16) * 3 + static_cast<uint32_t>(seed)) % 5 == 0)
        page.Pixels[y * page.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return page;
}

TiffPage WhitePage(uint32_t width, uint32_t height) {
  TiffPage page;
  page.Width = width;
  page.Height = height;
  page.Photometric = PHOTOMETRIC_MINISWHITE;
  page.Compression = COMPRESSION_CCITTFAX4;
  page.Pixels.assign(page.RowBytes() * height, 0);
  return page;
}

TiffPage ColourPage(uint32_t width, uint32_t height) {
  TiffPage page;
  page.Width = width;
  page.Height = height;
  page.BitsPerSample = 8;
  page.SamplesPerPixel = 3;
  page.Photometric = PHOTOMETRIC_RGB;
  page.Compression = COMPRESSION_LZW;
  page.XResolution = page.YResolution = 300;
  page.Pixels.resize(page.RowBytes() * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &page.Pixels[y * page.RowBytes() + x * 3];
      // Both bounds are exclusive: a height of 300 puts the band on rows 101 to 149.
      const bool band = y > height / 3 && y < height / 2;
      p[0] = static_cast<uint8_t>(band ? 20 : x * 255 / width);
      p[1] = static_cast<uint8_t>(band ? 10 : y * 255 / height);
      p[2] = band ? 30 : 180;
    }
  return page;
}

bool IsBlack(const TiffPage& page, uint32_t x, uint32_t y) {
  const bool bit = (page.Pixels[y * page.RowBytes() + x / 8] >> (7 - x % 8)) & 1;
  // In a min-is-black page a set bit is white, so the bit is inverted.
  return page.Photometric == PHOTOMETRIC_MINISBLACK ? !bit : bit;
}

void WritePages(const std::string& file, const std::vector<TiffPage>& pages) {
  if (!foundation::WriteTiffPages(file, pages)) throw std::runtime_error("cannot write " + file);
}

bool ReadPbm(const std::string& file, TiffPage& page) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  uint32_t width = 0, height = 0;
  in >> magic >> width >> height;
  // A missing file leaves `magic` empty and a failed number leaves 0, so both end here with `page`
  // untouched.
  if (magic != "P4" || width == 0 || height == 0) return false;
  in.get();  // the one white-space character before the raster
  page = TiffPage{};
  page.Width = width;
  page.Height = height;
  page.Photometric = PHOTOMETRIC_MINISWHITE;
  page.Pixels.resize(page.RowBytes() * height);
  in.read(reinterpret_cast<char*>(page.Pixels.data()), static_cast<std::streamsize>(page.Pixels.size()));
  // On a short raster the result is false, but `page` has already been replaced.
  return static_cast<size_t>(in.gcount()) == page.Pixels.size();
}

double PixelDifference(const TiffPage& a, const TiffPage& b) {
  if (a.Width != b.Width || a.Height != b.Height) return 1;
  size_t differ = 0;
  for (uint32_t y = 0; y < a.Height; ++y)
    for (uint32_t x = 0; x < a.Width; ++x) differ += IsBlack(a, x, y) != IsBlack(b, x, y);
  // Starting from a double keeps the product of the two sizes out of 32-bit arithmetic.
  return static_cast<double>(differ) / (double{1} * a.Width * a.Height);
}

}  // namespace ov::test
