// The image readers: TIFF fixtures made with libtiff, PCX, DCX and BMP
// fixtures written from known rasters, and bitmaps in memory, converted and
// compared row by row; placement, dithering and the errors of bad input.
#include "faxengine/image/image_readers.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <functional>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/mono_bitmap.h"
#include "tests/faxengine/converter_test_util.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::Raster;

// Converts `file` with a fresh reader, fine resolution, no margin and no
// centring unless `setup` changes that; the decoded rows of each page.
struct Converted {
  // Zero on success, otherwise the error code the reader gave; the tests expect -2 for a missing
  // file and the ec codes for bad input.
  int rc = 0;
  std::vector<Raster> pages;
  // Handed back after the conversion so that a test can check what the reader left in it, such as
  // CentreShift, SkipEvenRows or InputDone.
  std::unique_ptr<TFaxConverterData> state;
};
// Takes ownership of the reader, so each call needs a new one. The coded pages are decoded back to
// pixels, which lets a test compare rasters and stay independent of the coded bytes.
Converted Convert(std::unique_ptr<TFaxConverterData> state, const std::string& file,
                  const std::function<void(TFaxConverterData&)>& setup = {}) {
  Converted c;
  SetConverterMargins(*state, 0, 0);
  SetConverterFine(*state, true);
  // With centring left on, a narrow image would start further right and no longer match the
  // unshifted rows most tests expect.
  ClearConverterFlags(*state, coCenterImage | coYield);
  // Runs after the defaults above, so whatever a test sets here wins.
  if (setup) setup(*state);
  const test::CodedPages out = test::ConvertToMemory(*state, file);
  c.rc = out.rc;
  for (const auto& page : out.pages) {
    Raster rows;
    // The row width comes from the reader's own coder, so this loop has to finish before the state
    // is moved out below.
    for (const auto& coded : page) rows.push_back(test::DecodeRow(coded, state->Coder.RowWidth));
    c.pages.push_back(rows);
  }
  c.state = std::move(state);
  return c;
}

// The row count is checked first, so the rows are compared only for rasters of equal height. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void ExpectSameRows(const Raster& got, const Raster& want) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(test::FirstDifference(got, want), "");
}

class ImageReaderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return tmp_ / name; }
  test::TempDir tmp_;
};

// ---------------------------------------------------------------------------
// TIFF

TEST_F(ImageReaderTest, TiffRowsMatchTheImage) {
  // The layout values are bits per sample, compression, photometric and rows per strip. Seven rows
  // per strip cut the 30 rows into strips of 7, 7, 7, 7 and 2, so the reader has to carry on
  // across strip ends.
  struct Case {
    const char* name;
    test::TiffLayout layout;
    int width;
  } cases[] = {
      {"uncompressed", {1, COMPRESSION_NONE, 0, 0}, 1728},
      {"photometric 1, inverted data", {1, COMPRESSION_NONE, 1, 0}, 1728},
      {"PackBits", {1, COMPRESSION_PACKBITS, 0, 0}, 1728},
      {"several strips", {1, COMPRESSION_PACKBITS, 1, 7}, 1728},
      {"odd width", {1, COMPRESSION_NONE, 1, 5}, 1001},
  };
  for (const Case& c : cases) {
    // At width 1001 a row takes 126 bytes and the last one holds a single pixel, so seven padding
    // bits must not show up as ink, even with inverted data.
    const Raster image = test::TestImage(c.width, 30);
    test::WriteTiff(Path("a.tif"), image, c.width, c.layout);
    const Converted out = Convert(CreateTiffReader(), Path("a.tif"));
    ASSERT_EQ(out.rc, 0) << c.name;
    ASSERT_EQ(out.pages.size(), 1u) << c.name;
    SCOPED_TRACE(c.name);
    ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728));
    // Progress is counted in unpacked bytes, also for PackBits: 216 * 30 = 6480 at width 1728 and
    // 126 * 30 = 3780 at width 1001.
    EXPECT_EQ(out.state->InputTotal, (c.width + 7) / 8 * 30);
    EXPECT_EQ(out.state->InputDone, out.state->InputTotal);
  }
}

TEST_F(ImageReaderTest, TiffWithoutExtensionGetsTif) {
  const Raster image = test::TestImage(100, 3);
  test::WriteTiff(Path("page.TIF"), image, 100);
  const Converted out = Convert(CreateTiffReader(), Path("page"));
  ASSERT_EQ(out.rc, 0);
  // The reader stores the completed name, with the extension in capitals; on a file system that
  // tells case apart, another spelling would not find the file.
  EXPECT_EQ(out.state->InFileName, Path("page.TIF"));
}

TEST_F(ImageReaderTest, TiffErrors) {
  const Raster image = test::TestImage(64, 4);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int rc;
  } cases[] = {
      {"2 bits per sample", [&](const std::string& p) { test::WriteTiff(p, image, 32, {2, COMPRESSION_NONE, 0, 0}); },
       ecBadGraphicsFormat},
      {"LZW", [&](const std::string& p) { test::WriteTiff(p, image, 64, {1, COMPRESSION_LZW, 0, 0}); },
       ecBadGraphicsFormat},
      {"wider than the fax row",
       [&](const std::string& p) { test::WriteTiff(p, test::TestImage(1736, 2), 1736); }, ecBadGraphicsFormat},
      {"not a TIFF", [](const std::string& p) { test::WriteFile(p, "XX*\0junk junk junk"); }, ecBadGraphicsFormat},
      {"one byte", [](const std::string& p) { test::WriteFile(p, "I"); }, ecTiffReadPastEnd},
      {"cut after the header",
       [&](const std::string& p) {
         // Only the 8-byte TIFF header survives the cut. Its directory offset then points past the
         // end, which gives the read error and not the format error.
         test::WriteTiff(p, image, 64);
         test::Bytes b = test::ReadBytes(p);
         b.resize(8);
         test::WriteBytes(p, b);
       },
       ecTiffReadPastEnd},
  };
  for (const Case& c : cases) {
    const std::string p = Path("bad.tif");
    c.make(p);
    const Converted out = Convert(CreateTiffReader(), p);
    EXPECT_EQ(out.rc, c.rc) << c.name;
  }
  EXPECT_EQ(Convert(CreateTiffReader(), Path("missing.tif")).rc, -2);
}

TEST_F(ImageReaderTest, TiffZeroWidthIsRefused) {
  // libtiff will not write a zero width, so the directory is patched.
  test::WriteTiff(Path("z.tif"), test::TestImage(8, 2), 8);
  // The patch walks the directory by hand: bytes 4 to 7 hold its offset, low byte first, and it
  // opens with a 2-byte entry count.
  test::Bytes b = test::ReadBytes(Path("z.tif"));
  const uint32_t dir = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
  const int entries = b[dir] | b[dir + 1] << 8;
  for (int i = 0; i < entries; ++i) {
    // Entries are 12 bytes each: tag at 0, type at 2, count at 4, value at 8. Clearing all four
    // value bytes gives zero whether the width was stored as a 16-bit or a 32-bit number.
    const size_t e = dir + 2 + size_t(i) * 12;
    if ((b[e] | b[e + 1] << 8) == TIFFTAG_IMAGEWIDTH) b[e + 8] = b[e + 9] = b[e + 10] = b[e + 11] = 0;
  }
  test::WriteBytes(Path("z.tif"), b);
  EXPECT_EQ(Convert(CreateTiffReader(), Path("z.tif")).rc, ecBadGraphicsFormat);
}

TEST_F(ImageReaderTest, PackBitsCount128IsPassedOver) {
  // One 16-pixel row: a literal FF, the no-op count 128, a literal 0F.
  TIFF* tif = TIFFOpen(Path("pb.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
  // A PackBits count n below 128 copies the next n + 1 bytes, so each 0x00 copies one. Taken as a
  // run, 128 would repeat the following byte 257 - 128 = 129 times and swallow the second
  // literal's count.
  uint8_t raw[] = {0x00, 0xFF, 0x80, 0x00, 0x0F};
  // The raw call stores the bytes as they are; libtiff's own encoder would choose the counts
  // itself.
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, raw, sizeof raw), tmsize_t(sizeof raw));
  // Closing writes the directory, so the file can be read only from here on.
  TIFFClose(tif);
  const Converted out = Convert(CreateTiffReader(), Path("pb.tif"));
  ASSERT_EQ(out.rc, 0);
  Raster want{{0xFF, 0x0F}};
  ExpectSameRows(out.pages[0], test::OnFaxRow(want, 1728));
}

TEST_F(ImageReaderTest, CentringShiftsNarrowImages) {
  // The shift is in whole bytes: half the spare pixels, rounded down. Width 1000 leaves 728, and
  // 728 / 16 = 45; width 1720 leaves 8, which is less than a byte on each side, so nothing moves.
  struct Case {
    int width;
    int shift;
  } cases[] = {{1700, 1}, {1720, 0}, {1000, 45}, {1728, 0}};
  for (const Case& c : cases) {
    const Raster image = test::TestImage(c.width, 4);
    test::WriteTiff(Path("c.tif"), image, c.width);
    const Converted out = Convert(CreateTiffReader(), Path("c.tif"),
                                  [](TFaxConverterData& s) { SetConverterFlags(s, coCenterImage); });
    ASSERT_EQ(out.rc, 0);
    EXPECT_EQ(out.state->CentreShift, c.shift) << c.width;
    ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728, c.shift));
  }
}

TEST_F(ImageReaderTest, NormalResolutionWidensOrHalves) {
  // 800 pixels fit twice on the row: every run is coded twice as long.
  const Raster narrow = test::TestImage(800, 6);
  test::WriteTiff(Path("n.tif"), narrow, 800);
  Converted out = Convert(CreateTiffReader(), Path("n.tif"), [](TFaxConverterData& s) {
    SetConverterFine(s, false);
    SetConverterFlags(s, coDoubleWidth | coHalfHeight);
  });
  ASSERT_EQ(out.rc, 0);
  // Doubling takes precedence when both flags are set: 2 * 800 = 1600 fits in 1728, and since the
  // image is then stretched sideways, no rows are dropped.
  EXPECT_TRUE(out.state->Coder.WidenRuns);
  EXPECT_FALSE(out.state->SkipEvenRows);
  ASSERT_EQ(out.pages[0].size(), 6u);
  // Output pixel x must equal source pixel x / 2. For x = 18 that is source pixel 9: byte 18 / 16
  // = 1, bit 7 - 9 % 8 = 6.
  for (size_t y = 0; y < 6; ++y)
    for (int x = 0; x < 1600; ++x)
      ASSERT_EQ((out.pages[0][y][size_t(x / 8)] >> (7 - x % 8)) & 1, (narrow[y][size_t(x / 16)] >> (7 - (x / 2) % 8)) & 1)
          << "row " << y << " pixel " << x;

  // A wide image at normal resolution keeps rows 1, 3, 5 ... only.
  const Raster wide = test::TestImage(1728, 7);
  test::WriteTiff(Path("w.tif"), wide, 1728);
  out = Convert(CreateTiffReader(), Path("w.tif"), [](TFaxConverterData& s) {
    SetConverterFine(s, false);
    SetConverterFlags(s, coDoubleWidth | coHalfHeight);
  });
  ASSERT_EQ(out.rc, 0);
  // Twice 1728 does not fit on the row, so the height is halved instead. Of seven rows, four
  // remain, because the first of each pair is kept and the last row has no partner.
  EXPECT_TRUE(out.state->SkipEvenRows);
  ExpectSameRows(out.pages[0], Raster{wide[0], wide[2], wide[4], wide[6]});
}

// ---------------------------------------------------------------------------
// PCX and DCX

TEST_F(ImageReaderTest, PcxRowsMatchTheImage) {
  // The widths cover a full row, 1000 pixels in an odd number of bytes (125), and 203 pixels,
  // which end inside a byte.
  for (int width : {1728, 1000, 203}) {
    const Raster image = test::TestImage(width, 12, uint32_t(width));
    test::WriteBytes(Path("a.pcx"), test::PcxBytes(image, width));
    const Converted out = Convert(CreatePcxReader(), Path("a.pcx"));
    ASSERT_EQ(out.rc, 0) << width;
    ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728));
  }
}

TEST_F(ImageReaderTest, PcxPaddingIsNotInk) {
  // A 203-pixel image whose stored padding bits are 0 (black once inverted).
  const Raster image = test::TestImage(203, 3);
  test::Bytes b = test::PcxBytes(image, 203);
  // Keeps the 128-byte PCX header and drops the rows PcxBytes coded, so that the loop below can
  // store its own padding.
  b.resize(128);
  for (const auto& row : image) {
    for (size_t i = 0; i < 26; ++i) {
      uint8_t stored = i < row.size() ? uint8_t(~row[i]) : 0;
      // 203 pixels are 25 bytes and 3 bits; the mask 0xE0 keeps pixels 200 to 202 and clears the
      // rest of the byte.
      if (i == 25) stored &= 0xE0;  // pixels 203 and on: 0
      // A count byte of 0xC1 means a run of one. It is needed because a data byte with both top
      // bits set would itself be read as a count.
      b.push_back(0xC1);
      b.push_back(stored);
    }
  }
  test::WriteBytes(Path("p.pcx"), b);
  const Converted out = Convert(CreatePcxReader(), Path("p.pcx"));
  ASSERT_EQ(out.rc, 0);
  ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728));
}

TEST_F(ImageReaderTest, PcxErrors) {
  const Raster image = test::TestImage(64, 2);
  // Starts from a fresh valid file each time, so a case differs from a good PCX in one byte and
  // the refusal can be traced to that field.
  auto patched = [&](size_t at, uint8_t value) {
    test::Bytes b = test::PcxBytes(image, 64);
    b[at] = value;
    return b;
  };
  // The short header is 100 bytes of value 10, which is also the valid manufacturer byte, so it
  // gets past that check and fails because the header needs 128 bytes.
  struct Case {
    const char* name;
    test::Bytes bytes;
  } cases[] = {
      {"manufacturer", patched(0, 11)},
      {"encoding", patched(2, 0)},
      {"8 bits per pixel", patched(3, 8)},
      {"wider than the row", test::PcxBytes(test::TestImage(1736, 1), 1736)},
      {"short header", test::Bytes(100, 10)},
      {"no bytes per row", [&] {
         test::Bytes b = test::PcxBytes(image, 64);
         // Bytes 66 and 67 hold the bytes per row; at zero, the rows could never be filled from
         // the data.
         b[66] = b[67] = 0;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    test::WriteBytes(Path("bad.pcx"), c.bytes);
    EXPECT_EQ(Convert(CreatePcxReader(), Path("bad.pcx")).rc, ecBadGraphicsFormat) << c.name;
  }
}

TEST_F(ImageReaderTest, DcxGivesOnePagePerOffset) {
  // The middle page is narrower than its neighbours, so a width or row size kept from the page
  // before would spoil the comparison.
  const Raster a = test::TestImage(1728, 5, 1), b = test::TestImage(900, 3, 2), c = test::TestImage(1728, 4, 3);
  test::WriteBytes(Path("m.dcx"),
                   test::DcxBytes({test::PcxBytes(a, 1728), test::PcxBytes(b, 900), test::PcxBytes(c, 1728)}));
  const Converted out = Convert(CreateDcxReader(), Path("m.dcx"));
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.pages.size(), 3u);
  ExpectSameRows(out.pages[0], test::OnFaxRow(a, 1728));
  ExpectSameRows(out.pages[1], test::OnFaxRow(b, 1728));
  ExpectSameRows(out.pages[2], test::OnFaxRow(c, 1728));
  EXPECT_EQ(out.state->InputDone, out.state->InputTotal);

  test::WriteBytes(Path("bad.dcx"), test::DcxBytes({test::PcxBytes(a, 1728)}, 123456789));
  EXPECT_EQ(Convert(CreateDcxReader(), Path("bad.dcx")).rc, ecBadGraphicsFormat);
  // An offset past the end of the file.
  test::Bytes past = test::DcxBytes({test::PcxBytes(a, 1728)});
  // The first page offset is at byte 4, low byte first. These three bytes raise it to at least
  // 0x0FFFFF, about a million, far beyond this small file.
  past[4] = 0xFF, past[5] = 0xFF, past[6] = 0x0F;
  test::WriteBytes(Path("past.dcx"), past);
  EXPECT_EQ(Convert(CreateDcxReader(), Path("past.dcx")).rc, ecBadGraphicsFormat);
}

// ---------------------------------------------------------------------------
// Bitmaps

TEST_F(ImageReaderTest, OneBitBmpRowsMatchTheImage) {
  const Raster image = test::TestImage(1001, 9);
  // whiteFirst changes the palette order, so a set bit means the other colour and the reader has
  // to look at the palette. topDown stores the rows from the top, where BMP normally starts with
  // the bottom row.
  struct Case {
    bool whiteFirst, topDown;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    test::WriteBytes(Path("a.bmp"), test::Bmp1Bytes(image, 1001, c.whiteFirst, c.topDown));
    const Converted out = Convert(CreateBmpFileReader(), Path("a.bmp"));
    ASSERT_EQ(out.rc, 0);
    ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728));
  }
}

TEST_F(ImageReaderTest, ColourBmpIsDithered) {
  const int width = 64;
  std::vector<std::vector<uint8_t>> grey(40, std::vector<uint8_t>(width));
  // Each row runs through the greys in steps of 4, and each next row starts one higher, so the
  // thresholds meet many different values.
  for (size_t y = 0; y < grey.size(); ++y)
    for (int x = 0; x < width; ++x) grey[y][size_t(x)] = uint8_t((x * 4 + int(y)) % 256);
  test::WriteBytes(Path("g.bmp"), test::Bmp24Bytes(grey, width));
  const Converted out = Convert(CreateBmpFileReader(), Path("g.bmp"));
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.pages[0].size(), 40u);
  const TDitherTable& t = DitherThresholds();
  for (size_t y = 0; y < 40; ++y)
    for (int x = 0; x < width; ++x) {
      // The three equal channels are summed and compared with the threshold for column x and row
      // y, both modulo 32. At x = 0, y = 1 the grey is 1, and 3 < 240 gives black; at 0,0 the sum
      // 0 is not below 0, so even black ink stays white there.
      const bool black = 3 * grey[y][size_t(x)] < t[size_t(x % 32)][y % 32];
      ASSERT_EQ(bool((out.pages[0][y][size_t(x / 8)] >> (7 - x % 8)) & 1), black) << x << "," << y;
    }
  // Pure white gives white rows.
  test::WriteBytes(Path("w.bmp"), test::Bmp24Bytes(std::vector<std::vector<uint8_t>>(5, std::vector<uint8_t>(width, 255)), width));
  const Converted white = Convert(CreateBmpFileReader(), Path("w.bmp"));
  ASSERT_EQ(white.rc, 0);
  ExpectSameRows(white.pages[0], test::BlankPage(1728, 5));
}

// The expected dots above are computed from this same table, so its values need a check of their
// own. The different values at [0][1] and [1][0] reveal swapped indices.
TEST(DitherThresholds, TableValues) {
  const TDitherTable& t = DitherThresholds();
  EXPECT_EQ(t[0][0], 0);
  EXPECT_EQ(t[0][1], 240);
  EXPECT_EQ(t[1][0], 160);
  int16_t max = 0;
  for (const auto& row : t)
    for (int16_t v : row) max = std::max(max, v);
  // The largest threshold bounds what can print: a grey of 104 sums to 312 and is white at every
  // position, while 103 sums to 309 and can still be black.
  EXPECT_EQ(max, 310);
}

TEST_F(ImageReaderTest, BmpErrors) {
  const test::Bytes good = test::Bmp1Bytes(test::TestImage(64, 8), 64);
  test::Bytes cut = good;
  // The image has 8 rows of 8 bytes, so cutting 10 bytes takes one whole row and part of another:
  // the headers are intact but the pixel data is short.
  cut.resize(good.size() - 10);
  test::Bytes notBm = good;
  notBm[0] = 'X';
  test::Bytes rle = good;
  rle[30] = 1;  // compression: RLE8
  for (const test::Bytes& b : {cut, notBm, rle, test::Bytes{'B', 'M'}}) {
    test::WriteBytes(Path("bad.bmp"), b);
    EXPECT_EQ(Convert(CreateBmpFileReader(), Path("bad.bmp")).rc, ecBadGraphicsFormat);
  }
  EXPECT_EQ(Convert(CreateBmpFileReader(), Path("missing.bmp")).rc, -2);
  test::WriteBytes(Path("wide.bmp"), test::Bmp1Bytes(test::TestImage(2000, 2), 2000));
  EXPECT_EQ(Convert(CreateBmpFileReader(), Path("wide.bmp")).rc, ecBadGraphicsFormat);
}

// A bitmap in memory stores 1 for white.
std::unique_ptr<MonoBitmap> WhiteIsOne(const Raster& image, int width) {
  auto bitmap = CreateMonoBitmap(width, int(image.size()));
  // Complementing whole bytes also turns clear padding bits into ones, which is white here. Going
  // through Row leaves the bitmap's row stride to the bitmap.
  for (size_t y = 0; y < image.size(); ++y)
    for (size_t i = 0; i < image[y].size(); ++i) bitmap->Row(int(y))[i] = uint8_t(~image[y][i]);
  return bitmap;
}

TEST_F(ImageReaderTest, InMemoryBitmapGivesEveryRow) {
  for (int rows : {1, 13}) {
    const Raster image = test::TestImage(1005, rows);
    auto bitmap = WhiteIsOne(image, 1005);
    auto state = CreateBitmapReader();
    ASSERT_EQ(SelectBitmap(*state, static_cast<const MonoBitmap*>(bitmap.get())), 0);
    // The bitmap was selected beforehand, so there is no file and the name is empty.
    const Converted out = Convert(std::move(state), "");
    ASSERT_EQ(out.rc, 0);
    ExpectSameRows(out.pages[0], test::OnFaxRow(image, 1728));
  }
  // At normal resolution with coHalfHeight only the odd rows are coded.
  const Raster image = test::TestImage(1728, 5);
  auto bitmap = WhiteIsOne(image, 1728);
  auto state = CreateBitmapReader();
  state->SourceBitmap = static_cast<const MonoBitmap*>(bitmap.get());
  // An empty choice makes SelectBitmap take the bitmap from SourceBitmap, the second way of
  // supplying one.
  ASSERT_EQ(SelectBitmap(*state, std::monostate{}), 0);
  bitmap.reset();  // the reader keeps its own copy
  const Converted out = Convert(std::move(state), "", [](TFaxConverterData& s) {
    SetConverterFine(s, false);
    SetConverterFlags(s, coHalfHeight);
  });
  ASSERT_EQ(out.rc, 0);
  ExpectSameRows(out.pages[0], Raster{image[0], image[2], image[4]});
}

TEST(SelectBitmap, NeedsAOneBitBitmap) {
  auto state = CreateBitmapReader();
  EXPECT_EQ(SelectBitmap(*state, std::monostate{}), ecBadArgument);  // no source bitmap
  RgbBitmap colour;
  colour.Width = colour.Height = 1;
  colour.Pixels.assign(3, 0);
  // A colour bitmap passed directly is refused, yet the same one is accepted through SourceBitmap
  // below; the two routes have different rules.
  EXPECT_EQ(SelectBitmap(*state, static_cast<const RgbBitmap*>(&colour)), ecBadArgument);
  state->SourceBitmap = static_cast<const RgbBitmap*>(&colour);
  EXPECT_EQ(SelectBitmap(*state, std::monostate{}), 0);  // copied, then dithered
}

TEST(Placement, BitmapRule) {
  // The margin counts as part of the width. 2 * (800 + 50) = 1700 still fits in 1728, so runs are
  // widened and the divisor doubles to 32: 28 / 32 = 0. For 1000 pixels, 678 / 16 = 42 bytes.
  struct Case {
    int width, margin;
    bool fine;
    bool widen;
    int shift;
  } cases[] = {
      {800, 50, false, true, (1728 - 2 * 850) / 32},
      {1000, 50, false, false, (1728 - 1050) / 16},
      {1000, 50, true, false, (1728 - 1050) / 16},
      {1728, 50, true, false, 0},  // negative: 0
  };
  for (const Case& c : cases) {
    auto state = CreateBitmapReader();
    // The fields are set directly because only the placement rule is under test; no conversion
    // runs.
    state->FineRes = c.fine;
    state->Coder.LeftMargin = c.margin;
    PlaceBitmapImage(*state, c.width);
    EXPECT_EQ(state->Coder.WidenRuns, c.widen) << c.width;
    EXPECT_EQ(state->CentreShift, c.shift) << c.width;
    EXPECT_FALSE(state->SkipEvenRows);  // coHalfHeight is not in the default options
  }
}

// Damaged files, made by changing and cutting good fixtures at random: the
// readers fail with a code or deliver rows, and never read or write outside
// their buffers (the sanitizers watch).
TEST_F(ImageReaderTest, DamagedFilesFailCleanly) {
  const Raster image = test::TestImage(120, 24);
  test::WriteTiff(Path("f.tif"), image, 120, {1, COMPRESSION_PACKBITS, 1, 5});
  struct Fixture {
    const char* name;
    test::Bytes bytes;
    std::function<std::unique_ptr<TFaxConverterData>()> make;
  } fixtures[] = {
      {"tiff", test::ReadBytes(Path("f.tif")), CreateTiffReader},
      {"pcx", test::PcxBytes(image, 120), CreatePcxReader},
      {"dcx", test::DcxBytes({test::PcxBytes(image, 120), test::PcxBytes(image, 64)}), CreateDcxReader},
      {"bmp", test::Bmp1Bytes(image, 120), CreateBmpFileReader},
      {"bmp24", test::Bmp24Bytes(std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(40, 90)), 40),
       CreateBmpFileReader},
  };
  // The fixed seed makes each run damage the same bytes, so the round number in a failure message
  // is enough to find the case again.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return (seed >> 8) % n;
  };
  for (const Fixture& f : fixtures) {
    for (int round = 0; round < 150; ++round) {
      test::Bytes b = f.bytes;
      const uint32_t changes = 1 + next(6);
      for (uint32_t i = 0; i < changes; ++i) {
        // About three quarters of the changes fall in the first 160 bytes, where damage is
        // likelier to hit header fields than pixels; the others fall anywhere in the file.
        const size_t at = next(4) == 0 ? next(uint32_t(b.size())) : next(uint32_t(std::min<size_t>(b.size(), 160)));
        b[at] = uint8_t(next(4) == 0 ? 0xFF : next(256));
      }
      // One round in five also cuts the file, to between 0 and size - 1 bytes, so an empty file
      // can occur.
      if (next(5) == 0) b.resize(next(uint32_t(b.size())));
      test::WriteBytes(Path("damaged"), b);
      const Converted out = Convert(f.make(), Path("damaged"));
      ASSERT_LE(out.rc, 0) << f.name << " round " << round;
      // Pages delivered before an error count too: each row must still be a complete fax row, 1728
      // / 8 = 216 bytes.
      for (const Raster& page : out.pages)
        for (const auto& row : page) ASSERT_EQ(row.size(), 216u);
    }
  }
}

}  // namespace
}  // namespace ov::faxengine
