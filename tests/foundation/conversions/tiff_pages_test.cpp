/*
 * Checks loading, rotation and resolution changes on small TIFF files written with libtiff itself,
 * so that the expected pixels are known beforehand. A list of Fixture entries becomes the pages of
 * a file, the routines under test change that file in place, and LoadTiffPages and Pixel read the
 * result back. Damaged files are compared byte for byte, because a refused change must leave them
 * untouched. The last test runs the stored fuzz inputs through the fuzzer's own routine.
 */
#include "foundation/conversions/tiff_pages.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>

#include "tests/foundation/image_input_fuzzer.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

// A page for the fixtures, written with libtiff directly.
struct Fixture {
  uint32_t width, height;
  uint16_t bits, compression;
  float xres, yres;
  std::vector<std::pair<uint32_t, uint32_t>> ink;  // pixels set to 1 (or 0xC8 for 8 bits)
};

// A failed ASSERT leaves only this helper, not the test that called it; the test then goes on with
// an incomplete file.
void WriteFixture(const std::string& file, const std::vector<Fixture>& pages) {
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const Fixture& p : pages) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // A set bit is black on a one-bit page. On an 8-bit page 0 is black, so the "ink" value 0xC8
    // is a light grey on a black ground.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, p.xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, p.yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The whole page is one strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.height);
    // Rounded up to whole bytes: 200 one-bit pixels take 25 bytes, 30 grey ones take 30.
    const size_t rowBytes = (size_t{p.width} * p.bits + 7) / 8;
    for (uint32_t y = 0; y < p.height; ++y) {
      std::vector<uint8_t> row(rowBytes, 0);
      for (auto [x, iy] : p.ink)
        if (iy == y) {
          // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1.
          if (p.bits == 1)
            row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
          else
            row[x] = 0xC8;
        }
      ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
    // Ends the page. The next round starts an empty directory, which is why the loop sets the tags
    // anew for each page.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// Gives 0 or 1 for a one-bit page and the raw byte for an 8-bit one. There is no bounds check, so
// x and y must lie within the page.
unsigned Pixel(const TiffPage& page, uint32_t x, uint32_t y) {
  if (page.BitsPerSample == 8) return page.Pixels[y * page.RowBytes() + x];
  return (page.Pixels[y * page.RowBytes() + x / 8] >> (7 - x % 8)) & 1;
}

std::string Bytes(const std::string& file) { return test::ReadFile(file); }

class TiffPages : public test::TempEnvTest {};

TEST_F(TiffPages, RotationTurnsEveryPageAndKeepsItsCompression) {
  const std::string file = tmp_ / "two.tif";
  WriteFixture(file, {{200, 100, 1, COMPRESSION_CCITTFAX4, 204, 98, {{10, 5}, {199, 99}}},
                      {30, 20, 8, COMPRESSION_LZW, 72, 72, {{2, 3}}}});
  EXPECT_TRUE(IsLandscapeTiff(file));
  ASSERT_TRUE(RotatePages90(file));
  EXPECT_FALSE(IsLandscapeTiff(file));

  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(file, pages));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].Width, 100u);
  EXPECT_EQ(pages[0].Height, 200u);
  EXPECT_EQ(pages[0].Compression, COMPRESSION_CCITTFAX4);
  // The resolutions change places with the sides, so the page keeps its physical shape: 204 x 98
  // becomes 98 x 204.
  EXPECT_EQ(pages[0].XResolution, 98);
  EXPECT_EQ(pages[0].YResolution, 204);
  // Counter-clockwise: (x, y) goes to (y, width - 1 - x).
  EXPECT_EQ(Pixel(pages[0], 5, 189), 1u);
  // The corner (199, 99) goes to (99, 200 - 1 - 199), which is (99, 0). A slip by one in the
  // formula would miss the page here.
  EXPECT_EQ(Pixel(pages[0], 99, 0), 1u);
  EXPECT_EQ(Pixel(pages[0], 10, 5), 0u);
  EXPECT_EQ(pages[1].Width, 20u);
  EXPECT_EQ(pages[1].Height, 30u);
  EXPECT_EQ(pages[1].Compression, COMPRESSION_LZW);
  EXPECT_EQ(Pixel(pages[1], 3, 27), 0xC8u);
  EXPECT_EQ(Pixel(pages[1], 2, 3), 0u);
}

TEST_F(TiffPages, SetPagesDpiSetsOrEvensOutTheResolution) {
  const std::string file = tmp_ / "fax.tif";
  WriteFixture(file, {{64, 10, 1, COMPRESSION_CCITTFAX3, 204, 98, {{3, 4}}}, {16, 8, 1, COMPRESSION_PACKBITS, 200, 200, {}}});

  // With false as the last argument only the resolution tags change; the raster stays as it is.
  SetPagesDpi(file, 200, 100, false);
  std::vector<TiffPage> pages;
  ASSERT_TRUE(LoadTiffPages(file, pages));
  EXPECT_EQ(pages[0].Height, 10u) << "no resampling";
  EXPECT_EQ(pages[0].XResolution, 200);
  EXPECT_EQ(pages[0].YResolution, 100);
  EXPECT_EQ(pages[1].YResolution, 100);
  EXPECT_EQ(pages[0].Compression, COMPRESSION_CCITTFAX3);
  EXPECT_EQ(pages[1].Compression, COMPRESSION_PACKBITS);

  SetPagesDpi(file, 204, 196, true);  // 200 x 100: rows doubled first
  ASSERT_TRUE(LoadTiffPages(file, pages));
  EXPECT_EQ(pages[0].Width, 64u);
  EXPECT_EQ(pages[0].Height, 20u);
  // Row 4 became rows 8 and 9, and row 10 comes from the empty row 5.
  EXPECT_EQ(Pixel(pages[0], 3, 8), 1u);
  EXPECT_EQ(Pixel(pages[0], 3, 9), 1u);
  EXPECT_EQ(Pixel(pages[0], 3, 10), 0u);
  EXPECT_EQ(pages[0].XResolution, 204);
  EXPECT_EQ(pages[0].YResolution, 196);
  // The second page had been set to 200 x 100 too, so its 8 rows are doubled as well.
  EXPECT_EQ(pages[1].Height, 16u);
}

TEST_F(TiffPages, DamagedOrMissingFilesAreLeftAsTheyWere) {
  const std::string good = tmp_ / "good.tif";
  WriteFixture(good, {{64, 40, 1, COMPRESSION_CCITTFAX4, 200, 200, {{1, 1}}}, {64, 40, 1, COMPRESSION_CCITTFAX4, 200, 200, {}}});
  const std::string whole = Bytes(good);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated in the second page", whole.substr(0, whole.size() - 40)},
      {"cut after the header", whole.substr(0, 16)},
      {"not a TIFF", "%PDF-1.4 not an image"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp_ / "damaged.tif";
    test::WriteFile(file, c.content);
    // One unreadable page is enough to refuse the whole file, since writing back just the readable
    // ones would lose the rest.
    EXPECT_FALSE(RotatePages90(file));
    SetPagesDpi(file, 100, 100, true);
    // SetPagesDpi is called without a result to check, so the unchanged bytes are the proof that
    // it kept its hands off.
    EXPECT_EQ(Bytes(file), c.content);
  }
  EXPECT_FALSE(IsLandscapeTiff(tmp_ / "missing.tif"));
  EXPECT_FALSE(RotatePages90(tmp_ / "missing.tif"));
  EXPECT_FALSE(fs::exists(tmp_ / "missing.tif"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u) << "good.tif and damaged.tif; no temporary file";
}

TEST_F(TiffPages, TheFuzzCorpusIsHandledWithoutHarm) {
  const fs::path corpus = fs::path(OV_SOURCE_DIR) / "tests/foundation/fuzz_corpus";
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string data = test::ReadFile(entry.path().string());
    // Nothing is expected of the results; the test passes when each input is worked through
    // without a crash.
    test::FuzzImageInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  // An empty corpus folder would otherwise pass without a single input tried.
  EXPECT_GE(count, 5u);
}

}  // namespace
}  // namespace ov::foundation
