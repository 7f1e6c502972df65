// Helpers of the converter tests: conversions into memory, rasters placed on
// a fax row, image fixture writers (TIFF through libtiff, PCX, DCX and BMP
// written here from known rasters), and OVX pages read back as rasters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faxengine/image/fax_converter.h"
#include "tests/faxengine/fax_test_util.h"

namespace ov::test {

// What a conversion passed to its output procedure, page by page.
struct CodedPages {
  int rc = 0;
  std::vector<std::vector<Bytes>> pages;  // coded rows of each page, end-of-page not included
  std::vector<bool> morePages;            // the flag of each page's end
};
CodedPages ConvertToMemory(faxengine::TFaxConverterData& state, const std::string& inName);

// A coded row decoded back into a raster of `width` pixels.
std::vector<uint8_t> DecodeRow(const Bytes& coded, int width);

// Image rows of `width` pixels placed on a fax row: `shift` bytes right, the
// rest white.
Raster OnFaxRow(const Raster& image, int faxWidth, int shift = 0);
// A deterministic image of `width` x `rows` pixels with ink on every row.
Raster TestImage(int width, int rows, uint32_t seed = 1);

// All rows of page `page` of an OVX file, as the unpacker delivers them.
Raster OvxPageRows(const std::string& path, int page);

struct TiffLayout {
  int bitsPerSample = 1;
  uint16_t compression = 1;  // 1 none, 32773 PackBits, 5 LZW
  uint16_t photometric = 0;  // 0 = white is zero
  int rowsPerStrip = 0;      // 0 = all rows in one strip
};
// Writes `image` (1 = black) with libtiff; with photometric 1 the data is
// stored inverted, so that both forms show the same picture.
void WriteTiff(const std::string& path, const Raster& image, int width, const TiffLayout& layout = {});

// A PCX image (1 = black in `image`; stored with 1 = white, run-length coded).
Bytes PcxBytes(const Raster& image, int width, int version = 5);
// A DCX file of the given PCX pages.
Bytes DcxBytes(const std::vector<Bytes>& pages, uint32_t magic = 987654321);
// A 1-bit BMP whose palette entry 0 is black (or white with `whiteFirst`).
Bytes Bmp1Bytes(const Raster& image, int width, bool whiteFirst = false, bool topDown = false);
// A 24-bit BMP of grey levels (one byte per pixel in `grey`, row by row).
Bytes Bmp24Bytes(const std::vector<std::vector<uint8_t>>& grey, int width);

void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);

}  // namespace ov::test
