/*
 * Builds input images for the converter tests and turns coded output back into rows that can be
 * compared. A Raster holds packed rows in which a set bit is black, and the TIFF, PCX and one-bit
 * BMP writers invert the bits where the format or palette wants white as one. The PCX, DCX and BMP
 * builders return whole files in memory, which WriteBytes can put on disk. Their header numbers go
 * through Put16 and Put32, low byte first, into buffers that are already large enough.
 */
#include "tests/faxengine/converter_test_util.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <fstream>
#include <iterator>

namespace ov::test {

using namespace ov::faxengine;

CodedPages ConvertToMemory(TFaxConverterData& state, const std::string& inName) {
  CodedPages out;
  // The last entry of `pages` is the one being filled, so one must exist before the first row
  // arrives. Two finished pages leave three entries, and the last is removed after the conversion.
  // If a conversion stops inside a page, the rows of that page are removed with it.
  out.pages.emplace_back();
  out.rc = ConvertRows(state, inName,
                       [&out](TFaxConverterData&, const uint8_t* data, int length, bool endOfPage, bool morePages) {
                         if (endOfPage) {
                           out.morePages.push_back(morePages);
                           out.pages.emplace_back();
                         } else {
                           out.pages.back().emplace_back(data, data + length);
                         }
                         return 0;
                       });
  out.pages.pop_back();  // the page begun after the last end
  return out;
}

std::vector<uint8_t> DecodeRow(const Bytes& coded, int width) {
  Raster rows;
  if (!LibtiffG3Decode(coded, width, 1, rows) || rows.size() != 1) {
    ADD_FAILURE() << "libtiff cannot decode the row";
    // An all-white row of the expected size lets the caller's comparison go on and fail normally.
    return std::vector<uint8_t>(size_t(width / 8));
  }
  return rows[0];
}

Raster OnFaxRow(const Raster& image, int faxWidth, int shift) {
  Raster out;
  for (const auto& row : image) {
    std::vector<uint8_t> r(size_t(faxWidth / 8));
    // `shift` counts whole bytes, so 2 moves the image 16 pixels to the right. Bytes that would
    // pass the fax width are cut off, and those not covered stay white.
    for (size_t i = 0; i < row.size() && i + size_t(shift) < r.size(); ++i) r[i + size_t(shift)] = row[i];
    out.push_back(r);
  }
  return out;
}

Raster TestImage(int width, int rows, uint32_t seed) {
  Raster image(size_t(rows), std::vector<uint8_t>(size_t((width + 7) / 8)));
  uint32_t s = seed;
  for (int y = 0; y < rows; ++y) {
    int x = 0;
    while (x < width) {
      // Unsigned arithmetic wraps the same way everywhere, so a seed gives the same image on each
      // run. Bits from 16 up choose a run of 1 to 40 pixels, and bit 8 its colour.
      s = s * 1103515245u + 12345u;
      const int run = 1 + int((s >> 16) % 40);
      // The last run is cut at the edge: at x = 90 in a width of 100, a run of 25 blackens 10
      // pixels.
      if ((s >> 8) & 1) SetBlack(image[size_t(y)], x, std::min(run, width - x));
      x += run;
    }
    SetBlack(image[size_t(y)], y % width, 1);  // ink on every row
  }
  return image;
}

Raster OvxPageRows(const std::string& path, int page) {
  Unpacked u = UnpackRows(path, page);
  EXPECT_EQ(u.rc, 0) << path << " page " << page;
  return u.rows;
}

void WriteTiff(const std::string& path, const Raster& image, int width, const TiffLayout& layout) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(image.size()));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(layout.bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Zero or less puts the whole image into a single strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(layout.rowsPerStrip > 0 ? layout.rowsPerStrip : image.size()));
  const size_t bytes = size_t((width * layout.bitsPerSample + 7) / 8);
  for (size_t y = 0; y < image.size(); ++y) {
    std::vector<uint8_t> row(bytes);
    // Photometric 0 means that zero is white, as in the Raster, so the bytes are copied; otherwise
    // they are inverted.
    for (size_t i = 0; i < bytes && i < image[y].size(); ++i)
      row[i] = layout.photometric == 0 ? image[y][i] : uint8_t(~image[y][i]);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), uint32_t(y), 0), 1);
  }
  TIFFClose(tif);
}

namespace {
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF), Put16(b, at + 2, v >> 16);
}
}  // namespace

Bytes PcxBytes(const Raster& image, int width, int version) {
  // PCX rows take an even number of bytes: a width of 100 needs 13, rounded up to 14.
  const int bytesPerRow = ((width + 7) / 8 + 1) / 2 * 2;
  Bytes b(128, 0);
  b[0] = 10, b[1] = uint8_t(version), b[2] = 1, b[3] = 1;
  // The header holds the last column and row, not the counts, so a width of 100 is stored as 99.
  // The image needs at least one row.
  Put16(b, 8, uint32_t(width - 1));
  Put16(b, 10, uint32_t(image.size() - 1));
  b[65] = 1;
  Put16(b, 66, uint32_t(bytesPerRow));
  for (const auto& row : image) {
    // Ones are white in the stored form, so the padding starts as 0xFF.
    std::vector<uint8_t> stored(size_t(bytesPerRow), 0xFF);
    for (size_t i = 0; i < row.size() && i < stored.size(); ++i) stored[i] = uint8_t(~row[i]);
    for (size_t i = 0; i < stored.size();) {
      size_t n = 1;
      while (i + n < stored.size() && n < 63 && stored[i + n] == stored[i]) ++n;
      // A byte with both top bits set is a run count, which limits runs to 63 and forces a single
      // byte of 192 or more to be written as a run of one. Three 0xFF become 195, 255; a lone 0x12
      // is stored as it is.
      if (n > 1 || stored[i] >= 192) {
        b.push_back(uint8_t(192 | n));
      }
      b.push_back(stored[i]);
      i += n;
    }
  }
  return b;
}

Bytes DcxBytes(const std::vector<Bytes>& pages, uint32_t magic) {
  // The extra offset stays zero and ends the list. Two pages need 4 + 4 * 3 = 16 bytes, so the
  // first page starts at 16.
  Bytes b(4 + 4 * (pages.size() + 1), 0);
  Put32(b, 0, magic);
  for (size_t i = 0; i < pages.size(); ++i) {
    // Must come before the insert, while the size is still the position where this page will
    // begin.
    Put32(b, 4 + 4 * i, uint32_t(b.size()));
    b.insert(b.end(), pages[i].begin(), pages[i].end());
  }
  return b;
}

namespace {
Bytes BmpHeaders(int width, int height, int bits, int paletteEntries, size_t dataSize) {
  // The pixels follow both headers and the palette: 62 with two entries, 54 with none.
  const size_t offset = 14 + 40 + size_t(paletteEntries) * 4;
  Bytes b(offset, 0);
  b[0] = 'B', b[1] = 'M';
  Put32(b, 2, uint32_t(offset + dataSize));
  Put32(b, 10, uint32_t(offset));
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(width));
  // A negative height, stored in two's complement, marks rows that run from the top down.
  Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1);
  Put16(b, 28, uint32_t(bits));
  return b;
}
}  // namespace

Bytes Bmp1Bytes(const Raster& image, int width, bool whiteFirst, bool topDown) {
  // Rows are padded to four bytes, so a width of 100 takes 16.
  const size_t stride = size_t((width + 31) / 32 * 4);
  const int height = int(image.size());
  Bytes b = BmpHeaders(width, topDown ? -height : height, 1, 2, stride * image.size());
  const size_t palette = 14 + 40;
  const uint8_t first = whiteFirst ? 0xFF : 0x00;
  for (int k = 0; k < 3; ++k) b[palette + size_t(k)] = first, b[palette + 4 + size_t(k)] = uint8_t(~first);
  for (int i = 0; i < height; ++i) {
    const auto& row = image[size_t(topDown ? i : height - 1 - i)];
    std::vector<uint8_t> stored(stride, 0);
    // Palette index 1 is white when entry 0 is black.
    for (size_t j = 0; j < row.size(); ++j) stored[j] = whiteFirst ? row[j] : uint8_t(~row[j]);
    b.insert(b.end(), stored.begin(), stored.end());
  }
  return b;
}

Bytes Bmp24Bytes(const std::vector<std::vector<uint8_t>>& grey, int width) {
  const size_t stride = size_t((width * 3 + 3) / 4 * 4);
  Bytes b = BmpHeaders(width, int(grey.size()), 24, 0, stride * grey.size());
  for (size_t i = 0; i < grey.size(); ++i) {
    // Rows are stored from the bottom up, since the height given is positive.
    const auto& row = grey[grey.size() - 1 - i];
    std::vector<uint8_t> stored(stride, 0);
    // All three colours get the same value, so their order in the file does not matter.
    for (int x = 0; x < width; ++x) stored[size_t(x) * 3] = stored[size_t(x) * 3 + 1] = stored[size_t(x) * 3 + 2] = row[size_t(x)];
    b.insert(b.end(), stored.begin(), stored.end());
  }
  return b;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened gives an empty result and reports no failure.
Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace ov::test

// Fontconfig loses a few bytes while it parses its configuration files, once
// per process; the leak checker is told to overlook exactly that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
