// The unpacker: rows of both page forms, resolution handling, blank-row
// compression, the bitmap builder, its errors, and corrupt files.
#include "faxengine/image/fax_unpacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/faxengine/fax_test_util.h"
#include "tests/support/fax_pages.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace ov::faxengine;

class UnpackerTest : public ::testing::Test {
 protected:
  struct Bitmap {
    int rc = 0, width = 0, height = 0;
    std::unique_ptr<MonoBitmap> bm;
  };
  // `options` replaces the default flags outright, so yielding is off unless the caller asks for
  // it. `setup` runs afterwards and can still change the state before the page is decoded.
  Bitmap ToBitmap(const std::string& path, int page, uint16_t options, bool invert = true,
                  const std::function<void(TUnpackerData&)>& setup = {}) {
    std::unique_ptr<TUnpackerData> s;
    // This has to be an EXPECT: a gtest ASSERT returns without a value and cannot be used in a
    // function that returns a Bitmap.
    EXPECT_EQ(CreateUnpackerState(s, nullptr, nullptr), 0);
    s->OptionBits = options;
    if (setup) setup(*s);
    Bitmap b;
    b.rc = DecodePageToBitmap(*s, path, page, invert, b.width, b.height, b.bm);
    // Checked after failed decodes too, since the error tests also come through here.
    EXPECT_FALSE(s->RowSink);  // the builder is gone again
    EXPECT_FALSE(s->InvertRows);
    return b;
  }
  TempDir tmp_;
};

TEST_F(UnpackerTest, ConvertedPagesDecodeToTheirRows) {
  const std::string path = tmp_ / "pages.ovx";
  const Raster text = TextLikePage(1728, 300, 1);
  const Raster photo = PhotoLikePage(2048, 120, 2);
  // The two flags after each raster are fine and wide; the 2048-pixel page needs the second one.
  WriteRowFile(path, {{text, true, false}, {photo, true, true}});
  Unpacked u = UnpackRows(path, 1);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(FirstDifference(u.rows, text), "");
  u = UnpackRows(path, 2);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(FirstDifference(u.rows, photo), "");
  EXPECT_EQ(u.state->InvalidCodes, 0);
  EXPECT_EQ(FirstDifference(UnpackRows(path, 0).rows, text), "");  // page 0 is page 1
}

TEST_F(UnpackerTest, JoinedFileReadsEachPageInItsOwnForm) {
  const std::string a = tmp_ / "rx.ovx", b = tmp_ / "cv.ovx", d = tmp_ / "joined.ovx";
  const Raster received = TextLikePage(1728, 150, 3);
  const Raster converted = TextLikePage(1728, 150, 4);
  // The received page is one unbroken stream of codes, while the converted page below is stored
  // row by row with lengths. After the join, the reader has to pick the form page by page.
  WriteDataFile(a, {{CodePage(received, 1728), true, false}});
  WriteRowFile(b, {{converted, true, false}});
  ASSERT_EQ(JoinOvxFiles({a, b}, d), 0);
  EXPECT_EQ(FirstDifference(UnpackRows(d, 1).rows, received), "");
  EXPECT_EQ(FirstDifference(UnpackRows(d, 2).rows, converted), "");
}

TEST_F(UnpackerTest, NormalPagesAreDoubledOrHalved) {
  const std::string path = tmp_ / "res.ovx";
  Raster rows = BlankPage(1728, 40);
  for (auto& r : rows) SetBlack(r, 3, 1);  // pixel 3: pair (2,3) of the halved row
  // Page 1 is normal and page 2 is fine. Only the normal page reacts to the options, so the fine
  // page stays at 40 rows and full width in every case.
  WriteRowFile(path, {{rows, false, false}, {rows, true, false}});
  struct Case {
    const char* name;
    int page;
    uint16_t options;
    // The ink lies in byte 0 alone, yet the width is 2 bytes: the trimmed width is rounded up to
    // an even number of bytes.
    int height, widthBytes;
  };
  const Case cases[] = {
      {"normal, double height", 1, ufDoubleHeight, 80, 2},
      {"normal, half width", 1, ufHalfWidth, 40, 2},
      {"normal, neither", 1, 0, 40, 2},
      {"fine, double height", 2, ufDoubleHeight, 40, 2},
      {"fine, half width", 2, ufHalfWidth, 40, 2},
  };
  for (const Case& c : cases) {
    Bitmap b = ToBitmap(path, c.page, c.options, false);
    ASSERT_EQ(b.rc, 0) << c.name;
    EXPECT_EQ(b.height, c.height) << c.name;
    EXPECT_EQ(b.width, c.widthBytes * 8) << c.name;
    // Halving joins pixels 2 and 3 into pixel 1 (3 / 2); otherwise the ink stays at pixel 3.
    const int ink = c.options == ufHalfWidth && c.page == 1 ? 1 : 3;
    // The bitmap is not inverted here, so a set pixel is black.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.bm->Pixel(x, 0), x == ink) << c.name << " x " << x;
  }
  Unpacked half = UnpackRows(path, 1, ufHalfWidth);
  ASSERT_EQ(half.rows.size(), 40u);
  // Half of the 216 bytes of a 1728-pixel row.
  EXPECT_EQ(half.rows[0].size(), 108u);
}

TEST_F(UnpackerTest, RowsOfAnyOtherWidthAreDropped) {
  const std::string path = tmp_ / "1727.ovx";
  T4BitWriter w;
  for (int i = 0; i < 20; ++i) w.Row({1664 + 63}, 4);  // 1727 pixels: 215 whole bytes
  for (int i = 0; i < 20; ++i) w.Row({1000, 1000}, 4);  // 2000 pixels: 250 bytes
  for (int i = 0; i < 3; ++i) w.Eol();
  WriteDataFile(path, {{w.bytes(), true, false}});
  Unpacked u = UnpackRows(path, 1);
  // A page whose rows are all dropped is no error. The result is 0 with no rows, and for a bitmap
  // 0 by 0 with a null pointer.
  EXPECT_EQ(u.rc, 0);
  EXPECT_TRUE(u.rows.empty());
  Bitmap b = ToBitmap(path, 1, 0);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(b.width, 0);
  EXPECT_EQ(b.height, 0);
  EXPECT_EQ(b.bm, nullptr);
}

TEST_F(UnpackerTest, StreamVariantsDecodeTheSameRows) {
  Raster rows = BlankPage(1728, 4);
  SetBlack(rows[0], 0, 100);
  SetBlack(rows[1], 500, 1);
  SetBlack(rows[3], 1700, 28);
  // Runs alternate between white and black and start with white, so a row with ink at pixel 0
  // opens with a white run of 0. Each row adds up to 1728, for example 500 + 1 + 1227.
  const std::vector<std::vector<int>> runs = {{0, 100, 1628}, {500, 1, 1227}, {1728}, {1700, 28}};

  struct Case {
    const char* name;
    int fill;
    int extraEols;
    bool junkFirst;
  };
  const Case cases[] = {
      {"no fill", 0, 0, false},       {"one fill bit", 1, 0, false},   {"byte aligned fill", 4, 0, false},
      {"long fill", 37, 0, false},     {"two EOLs between rows", 4, 1, false},
      {"codes before the first EOL", 4, 0, true},
  };
  for (const Case& c : cases) {
    T4BitWriter w;
    // Codes ahead of the first EOL belong to no row and must leave no trace in the result.
    if (c.junkFirst) {
      w.Run(300, true);
      w.Run(12, false);
      w.Bits("1111011");
    }
    for (const auto& r : runs) {
      // With the EOL that the row itself brings, this makes two in succession, one short of the
      // three that end a page.
      for (int e = 0; e < c.extraEols; ++e) w.Eol(c.fill);
      w.Row(r, c.fill);
    }
    for (int i = 0; i < 3; ++i) w.Eol(c.fill);
    const std::string path = tmp_ / "variant.ovx";
    WriteDataFile(path, {{w.bytes(), true, false}});
    Unpacked u = UnpackRows(path, 1);
    EXPECT_EQ(u.rc, 0) << c.name;
    EXPECT_EQ(FirstDifference(u.rows, rows), "") << c.name;
  }
}

TEST_F(UnpackerTest, ThreeEolsEndThePageBeforeItsData) {
  Raster first = TextLikePage(1728, 200, 5);
  Bytes data = CodePage(first, 1728);  // ends with seven EOLs
  const Bytes more = CodePage(PhotoLikePage(1728, 50, 6), 1728);
  // The second page's codes go into the same page record behind the end-of-page EOLs, so only the
  // EOLs, not the length, can keep its rows out.
  data.insert(data.end(), more.begin(), more.end());
  const std::string path = tmp_ / "rtc.ovx";
  WriteDataFile(path, {{data, true, false}});
  int lastBytes = 0, total = 0;
  Unpacked u = UnpackRows(path, 1, 0, [&](TUnpackerData& s) {
    s.ProgressProc = [&](TUnpackerData&, const std::string&, int page, int done, int all) {
      EXPECT_EQ(page, 1);
      EXPECT_LE(done, all);
      lastBytes = done;
      total = all;
    };
  });
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(FirstDifference(u.rows, first), "");
  EXPECT_EQ(total, static_cast<int>(data.size()));
  EXPECT_GT(lastBytes, 0);
  // Progress ends short of the page's length, which shows that the reader stopped at the EOLs and
  // did not run through the rest of the data.
  EXPECT_LT(lastBytes, total);
}

TEST_F(UnpackerTest, FormAPageWithoutEndOfPageStopsAtItsLength) {
  const Raster rows = TextLikePage(1728, 200, 7);
  Bytes data = CodePage(rows, 1728);
  data.resize(data.size() - EndOfPageBlock.size());
  // A row is handed out only when the EOL after it arrives, so without this one the last row would
  // be lost.
  data.insert(data.end(), BlankRowCode.begin(), BlankRowCode.begin() + 2);  // one last EOL
  const std::string path = tmp_ / "noeop.ovx";
  // Page 2 follows directly. Reading beyond the length of page 1 would show up as extra blank
  // rows.
  WriteDataFile(path, {{data, true, false}, {CodePage(BlankPage(1728, 5), 1728), true, false}});
  Unpacked u = UnpackRows(path, 1);
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(FirstDifference(u.rows, rows), "");  // nothing of page 2
}

TEST_F(UnpackerTest, BlankRowCompression) {
  struct Case {
    const char* name;
    int from, to;
    // With 5 to 2, the entries {7, 4, 0} become {2, 4, 0}: 7 reaches the threshold and shrinks to
    // 2, while 4 stays below it and is kept.
    std::vector<int> blanks;  // blank rows before each ink row; the last entry trails the page
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"7 between becomes 2, 4 stays 4", 5, 2, {7, 4, 0}, {2, 4, 0}},
      {"7 at the end becomes 2", 5, 2, {0, 7}, {0, 2}},
      {"equal from and to drop trailing blanks", 3, 3, {4, 2, 5}, {3, 2, 0}},
      {"off", 0, 0, {7, 3}, {7, 3}},
  };
  for (const Case& c : cases) {
    Raster rows;
    for (size_t i = 0; i < c.blanks.size(); ++i) {
      for (int k = 0; k < c.blanks[i]; ++k) rows.push_back(std::vector<uint8_t>(216));
      // The last entry has no ink row after it, so its blank rows trail the page.
      if (i + 1 < c.blanks.size()) {
        rows.push_back(std::vector<uint8_t>(216));
        SetBlack(rows.back(), static_cast<int>(i) * 10, 5);
      }
    }
    const std::string path = tmp_ / "blank.ovx";
    WriteRowFile(path, {{rows, true, false}});
    Unpacked u = UnpackRows(path, 1, 0, [&](TUnpackerData& s) { ASSERT_EQ(SetBlankRowCompression(s, c.from, c.to), 0); });
    ASSERT_EQ(u.rc, 0) << c.name;
    std::vector<int> got;
    int run = 0;
    for (const auto& r : u.rows) {
      // `all_of` is true for an empty row, so the zero-length rows that compression emits count as
      // blank as well.
      const bool blank = std::all_of(r.begin(), r.end(), [](uint8_t b) { return b == 0; });
      // With compression on, even a run too short to be shortened comes out as zero-length rows.
      // With it off, blank rows keep their bytes.
      if (blank && c.from) {
        EXPECT_TRUE(r.empty()) << c.name;  // emitted blank rows have length 0
      }
      if (blank) {
        ++run;
      } else {
        got.push_back(run);
        run = 0;
      }
    }
    // The trailing run is added even when it is 0, so `got` has as many entries as `blanks`.
    got.push_back(run);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(UnpackerTest, BlankRowCompressionArguments) {
  std::unique_ptr<TUnpackerData> s;
  ASSERT_EQ(CreateUnpackerState(s, nullptr, nullptr), 0);
  // The target may not exceed the threshold; equal values are accepted, and 0 with 0 turns
  // compression off.
  EXPECT_EQ(SetBlankRowCompression(*s, 2, 5), -1002);
  EXPECT_EQ(SetBlankRowCompression(*s, 0, 1), -1002);
  EXPECT_EQ(SetBlankRowCompression(*s, 5, 5), 0);
  EXPECT_EQ(SetBlankRowCompression(*s, 0, 0), 0);
  EXPECT_EQ(s->WhitespaceFrom, 0);
  EXPECT_EQ(SetBlankRowCompression(*s, 5, 0), 0);  // stored; compression needs both
}

TEST_F(UnpackerTest, FlagsExcludeEachOther) {
  std::unique_ptr<TUnpackerData> s;
  ASSERT_EQ(CreateUnpackerState(s, nullptr, nullptr), 0);
  // The default is yield plus double height. Setting half width next takes double height out and
  // leaves yield alone.
  EXPECT_EQ(s->OptionBits, 3);
  SetUnpackerFlags(*s, ufHalfWidth);
  EXPECT_EQ(s->OptionBits, ufYield | ufHalfWidth);
  SetUnpackerFlags(*s, ufDoubleHeight | ufHalfWidth | ufAbort);
  // A call that asks for both size options at once leaves the flags as they were.
  EXPECT_EQ(s->OptionBits, ufYield | ufHalfWidth);
  SetUnpackerFlags(*s, ufDoubleHeight);
  EXPECT_TRUE(UnpackerFlagsSet(*s, ufYield | ufDoubleHeight));
  EXPECT_FALSE(UnpackerFlagsSet(*s, ufHalfWidth));
  ClearUnpackerFlags(*s, ufYield);
  EXPECT_EQ(s->OptionBits, ufDoubleHeight);
}

TEST_F(UnpackerTest, BitmapGrowsPastOneBlockAndTrimsToTheInk) {
  const std::string path = tmp_ / "tall.ovx";
  Raster rows = BlankPage(1728, 1100);
  SetBlack(rows[0], 0, 1);
  // 201 * 8 + 7 is pixel 1615, the last bit of byte 201, so 202 bytes are needed and the width is
  // 1616.
  SetBlack(rows[700], 201 * 8 + 7, 1);  // ink up to byte 201
  WriteRowFile(path, {{rows, false, false}});
  int blocks = 0;
  Bitmap b = ToBitmap(path, 1, ufDoubleHeight, true, [&](TUnpackerData& s) {
    // The block count is read while the page is being built, because the state is gone once
    // ToBitmap returns.
    s.ProgressProc = [&](TUnpackerData& st, const std::string&, int, int, int) { blocks = st.BmBlocks; };
  });
  ASSERT_EQ(b.rc, 0);
  // Two blocks hold 2048 rows, too few for 2200, so a third is needed.
  EXPECT_EQ(blocks, 3);  // 2200 rows of 1024 per block
  EXPECT_EQ(b.height, 2200);
  EXPECT_EQ(b.width, 1616);  // 202 bytes
  EXPECT_FALSE(b.bm->Pixel(0, 0));  // inverted: 0 is black
  EXPECT_FALSE(b.bm->Pixel(0, 1));
  EXPECT_TRUE(b.bm->Pixel(1, 0));
  // Doubling puts source row 700 at bitmap rows 1400 and 1401, so row 1402 is white again.
  EXPECT_FALSE(b.bm->Pixel(1615, 1400));
  EXPECT_TRUE(b.bm->Pixel(1615, 1402));

  // Without doubling, the 1100 rows still need more than one block. This bitmap is not inverted,
  // so the ink reads as true.
  b = ToBitmap(path, 1, 0, false);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(b.height, 1100);
  EXPECT_TRUE(b.bm->Pixel(1615, 700));
  EXPECT_FALSE(b.bm->Pixel(1614, 700));
}

TEST_F(UnpackerTest, BitmapStretchKeepsBlack) {
  const std::string path = tmp_ / "stretch.ovx";
  Raster rows = BlankPage(1728, 10);
  SetBlack(rows[3], 0, 16);  // odd row: pairs (2,3) shrink into row 1
  SetBlack(rows[8], 48, 16);
  WriteRowFile(path, {{rows, true, false}});
  // The four numbers are width 1/1 and height 1/2: ten rows become five, and the ink of rows 3 and
  // 8 lands in rows 1 and 4.
  Bitmap half = ToBitmap(path, 1, 0, true, [](TUnpackerData& s) { SetUnpackerScaling(s, 1, 1, 1, 2); });
  ASSERT_EQ(half.rc, 0);
  EXPECT_EQ(half.width, 64);
  EXPECT_EQ(half.height, 5);
  for (int y = 0; y < 5; ++y) {
    // Pixel 5 lies in the ink of row 3 and pixel 50 in that of row 8. In an inverted bitmap each
    // is false only in the row holding its ink.
    EXPECT_EQ(half.bm->Pixel(5, y), y != 1) << y;
    EXPECT_EQ(half.bm->Pixel(50, y), y != 4) << y;
  }
  // Width 3/2 and height 2/1: 64 pixels become 96 and ten rows become 20. The ink at pixels 0 to
  // 15 of row 3 stretches to pixels 0 to 23 of rows 6 and 7.
  Bitmap wide = ToBitmap(path, 1, 0, true, [](TUnpackerData& s) { SetUnpackerScaling(s, 3, 2, 2, 1); });
  ASSERT_EQ(wide.rc, 0);
  EXPECT_EQ(wide.width, 96);
  EXPECT_EQ(wide.height, 20);
  EXPECT_FALSE(wide.bm->Pixel(0, 6));
  EXPECT_FALSE(wide.bm->Pixel(23, 7));
  EXPECT_TRUE(wide.bm->Pixel(24, 7));
  EXPECT_TRUE(wide.bm->Pixel(0, 8));
  // 64 / 1000 leaves no pixel of width, which is reported as an error instead of giving an empty
  // bitmap.
  Bitmap gone = ToBitmap(path, 1, 0, true, [](TUnpackerData& s) { SetUnpackerScaling(s, 1, 1000, 1, 1); });
  EXPECT_EQ(gone.rc, -8005);
  EXPECT_EQ(gone.bm, nullptr);
}

TEST_F(UnpackerTest, ErrorCodes) {
  const std::string good = tmp_ / "good.ovx";
  const Raster rows = TextLikePage(1728, 200, 8);
  WriteRowFile(good, {{rows, true, false}});
  WriteDataFile(tmp_ / "rx.ovx", {{CodePage(rows, 1728), true, false}});
  const std::string a = ReadFile(tmp_ / "rx.ovx");
  const std::string b = ReadFile(good);
  // Half the file keeps both headers whole, so the page is found but its data ends before the
  // length in its header.
  WriteFile(tmp_ / "cut_a.ovx", a.substr(0, a.size() / 2));
  WriteFile(tmp_ / "cut_b.ovx", b.substr(0, b.size() / 2));
  // 200 bytes are more than the 64-byte file header, so this file is refused for its content and
  // not for being short.
  WriteFile(tmp_ / "text.ovx", std::string(200, 'x'));

  struct Case {
    const char* name;
    std::string file;
    int page;
    int rc;
  };
  const Case cases[] = {
      {"empty name", "", 1, -2},
      {"missing file", tmp_ / "missing.ovx", 1, -2},
      {"not an OVX file", tmp_ / "text.ovx", 1, -8001},
      {"page above the page count", good, 2, -8001},
      {"received page cut short", tmp_ / "cut_a.ovx", 1, -8001},
      {"converted page cut short", tmp_ / "cut_b.ovx", 1, -8001},
  };
  for (const Case& c : cases) {
    // Each bad file goes through the row path and the bitmap path, which must give the same code.
    EXPECT_EQ(UnpackRows(c.file, c.page).rc, c.rc) << c.name;
    Bitmap bm = ToBitmap(c.file, c.page, 0);
    EXPECT_EQ(bm.rc, c.rc) << c.name;
    EXPECT_EQ(bm.bm, nullptr) << c.name;
  }
}

TEST_F(UnpackerTest, MessagePumpCanQuitOrAbort) {
  const std::string path = tmp_ / "pump.ovx";
  const Raster rows = TextLikePage(1728, 400, 9);
  WriteRowFile(path, {{rows, true, false}});
  Unpacked quit = UnpackRows(path, 1, ufYield, [](TUnpackerData& s) {
    // The exact count of 32 rows holds only because the pump is called when `LinesOut` reaches 32;
    // the same goes for 48 below.
    s.MessagePump = [](TUnpackerData& st) { return st.LinesOut >= 32 ? -1003 : 0; };
  });
  EXPECT_EQ(quit.rc, -1003);
  EXPECT_EQ(quit.rows.size(), 32u);

  Unpacked abort = UnpackRows(path, 1, ufYield, [](TUnpackerData& s) {
    s.MessagePump = [](TUnpackerData& st) {
      // An abort is not an error: the page ends with 0 and keeps the rows already delivered,
      // whereas the pump's own code above is passed on as the result.
      if (st.LinesOut >= 48) SetUnpackerFlags(st, ufAbort);
      return 0;
    };
  });
  EXPECT_EQ(abort.rc, 0);
  ASSERT_EQ(abort.rows.size(), 48u);
  EXPECT_TRUE(std::equal(abort.rows.begin(), abort.rows.end(), rows.begin()));

  // Without the yield flag the pump has no say, so its error code does not matter and all 400 rows
  // come out.
  Unpacked noYield = UnpackRows(path, 1, 0, [](TUnpackerData& s) { s.MessagePump = [](TUnpackerData&) { return -1003; }; });
  EXPECT_EQ(noYield.rc, 0);
  EXPECT_EQ(noYield.rows.size(), 400u);
}

TEST_F(UnpackerTest, RowSinkErrorEndsThePage) {
  const std::string path = tmp_ / "sink.ovx";
  WriteRowFile(path, {{TextLikePage(1728, 100, 10), true, false}});
  std::unique_ptr<TUnpackerData> s;
  int calls = 0;
  ASSERT_EQ(CreateUnpackerState(s, nullptr, [&](TUnpackerData&, int, const uint8_t*, int, int) {
              // The fifth row call fails. Its code must come back unchanged and no sixth call may
              // follow.
              return ++calls == 5 ? -9999 : 0;
            }), 0);
  EXPECT_EQ(DecodeOvxPage(*s, path, 1), -9999);
  EXPECT_EQ(calls, 5);
}

// The page loop as the decoding rules state it, one tree step per bit, for
// a form A page held in memory: the reference for the unpacker's faster walk.
struct Reference {
  Raster rows;
  int invalid = 0;
};
// Ink gathers in one row buffer, and the row is judged only when an EOL closes it. Codes after the
// last EOL therefore give no row, and the loop needs no end-of-page block to stop.
Reference ReferenceDecode(const Bytes& data) {
  TDecodeTree white, black;
  BuildDecodeTrees(white, black);
  T4CodeReader reader(white, black);
  Reference out;
  // 528 bytes leave room past the 512-byte limit: a run that is just accepted ends at pixel 511 *
  // 8 + 14 = 4102 at most, well below 4224.
  std::vector<uint8_t> row(528);
  int pos = 0, eols = 0;
  bool synced = false;
  // The count of EOLs is tested between bytes only, so the bits left in the byte of the third EOL
  // are still stepped through.
  for (size_t i = 0; i < data.size() && eols < 3; ++i)
    for (int b = 0; b < 8; ++b) {
      // The colour is taken before the step, as it decides how the run that this bit may complete
      // is drawn.
      const bool isWhite = reader.White();
      // Bits are taken from each byte starting with the lowest.
      switch (reader.Step((data[i] >> b) & 1)) {
        case TT4Event::None: break;
        case TT4Event::Invalid: ++out.invalid; break;
        case TT4Event::Eol:
          // Width is compared in whole bytes: 1729 pixels give 216 and the row is kept, 1727 give
          // 215 and it is dropped.
          if (pos != 0 && (pos / 8 == 216 || pos / 8 == 256)) out.rows.emplace_back(row.begin(), row.begin() + pos / 8);
          std::fill(row.begin(), row.end(), 0);
          pos = 0;
          // Every row starts with white, whatever colour the last one stopped in.
          reader.SetColour(true);
          ++eols;
          synced = true;
          break;
        case TT4Event::Run: {
          const int run = reader.RunLength();
          // Any run breaks the series of EOLs, even one that is dropped just below, so only three
          // EOLs with no run between them end the page.
          eols = 0;
          // A dropped run moves neither the position nor the colour. At pixel 4000 a run of 96
          // gives 500 + 12 = 512 and is dropped.
          if (!synced || pos / 8 + run / 8 >= 512) break;
          if (!isWhite) SetBlack(row, pos, run);
          pos += run;
          // Runs of 64 and more are make-up codes and keep the colour; the terminating code below
          // 64 that follows switches it. A white 1728 is thus a make-up code and then a 0.
          if (run < 64) reader.SetColour(!isWhite);
          break;
        }
      }
    }
  return out;
}

TEST_F(UnpackerTest, FastWalkMatchesTheBitByBitRules) {
  // The fixed seed repeats the same streams, so the round number printed by a failure is enough to
  // find it again.
  std::mt19937 rng(77);
  const std::string path = tmp_ / "random.ovx";
  for (int round = 0; round < 60; ++round) {
    // Good rows of both widths, stray codes, long fills and plain noise.
    T4BitWriter w;
    for (int piece = 0; piece < 40; ++piece) {
      switch (rng() % 6) {
        case 0: w.Row({static_cast<int>(rng() % 1728), 1, 0}, static_cast<int>(rng() % 20)); break;
        case 1: {
          std::vector<int> runs;
          int left = (rng() & 1) ? 1728 : 2048;
          // The last run is cut to what is left, so the row adds up to exactly one of the two good
          // widths. Runs of 0 may occur and only switch the colour.
          while (left > 0) {
            const int r = std::min(left, static_cast<int>(rng() % 300));
            runs.push_back(r);
            left -= r;
          }
          w.Row(runs, static_cast<int>(rng() % 9));
          break;
        }
        case 2: w.Run(static_cast<int>(rng() % 2561), rng() & 1); break;
        case 3: w.Zeros(static_cast<int>(rng() % 30)); break;
        case 4: w.Eol(static_cast<int>(rng() % 5)); break;
        default:
          for (int k = 0; k < 4; ++k) w.Bits(rng() & 1 ? "1" : "0000000010000");
      }
    }
    const Bytes& data = w.bytes();
    WriteDataFile(path, {{data, true, false}});
    const Reference ref = ReferenceDecode(data);
    Unpacked quiet = UnpackRows(path, 1);
    // A progress handler, even an empty one, makes the unpacker take its other walk, so both walks
    // are held against the reference.
    Unpacked watched = UnpackRows(path, 1, 0, [](TUnpackerData& s) {
      s.ProgressProc = [](TUnpackerData&, const std::string&, int, int, int) {};
    });
    for (Unpacked* u : {&quiet, &watched}) {
      ASSERT_EQ(u->rc, 0) << round;
      EXPECT_EQ(FirstDifference(u->rows, ref.rows), "") << round;
      EXPECT_EQ(u->state->InvalidCodes, ref.invalid) << round;
    }

    // The same stream as length-prefixed pieces of any size, closed by the
    // end-of-page block: the walk goes on across the pieces.
    OvxRowWriter rw;
    ASSERT_EQ(rw.WriteOvxHeader(path), 0);
    for (size_t at = 0; at < data.size();) {
      // Pieces of 1 to 300 bytes cut rows and codes at arbitrary places, so the decoder's state
      // has to carry over from one piece to the next.
      const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 300);
      ASSERT_EQ(rw.WriteRow(pfFine, data.data() + at, n), 0);
      at += n;
    }
    ASSERT_EQ(rw.EndPage(pfFine), 0);
    ASSERT_EQ(rw.CloseOvxOutput(""), 0);
    Bytes closed = data;
    // EndPage adds this block to the file, so the reference must see it too: it can close a last
    // row that the bare data left open.
    closed.insert(closed.end(), EndOfPageBlock.begin(), EndOfPageBlock.end());
    const Reference refB = ReferenceDecode(closed);
    Unpacked rows = UnpackRows(path, 1);
    ASSERT_EQ(rows.rc, 0) << round;
    EXPECT_EQ(FirstDifference(rows.rows, refB.rows), "") << round;
    EXPECT_EQ(rows.state->InvalidCodes, refB.invalid) << round;
  }
}

// Fill far longer than a lookup window before the EOLs (skipped in steps by
// the fast walk) and black runs near the row buffer's end give the rows of
// the bit-by-bit rules.
TEST_F(UnpackerTest, LongFillsAndWideRowsMatchTheBitByBitRules) {
  const std::string path = tmp_ / "fills.ovx";
  for (const int fill : {13, 57, 64, 200, 1000, 4000}) {
    T4BitWriter w;
    // The rows reach 1728 or 2048 pixels in different ways: 0 + 1700 + 28, 2000 + 48, 1 + 1 + 1 +
    // 2045, and one blank row.
    w.Row({0, 1700, 28}, fill);
    w.Row({2000, 48}, fill);
    w.Row({1, 1, 1, 2045}, fill);
    w.Row({1728}, fill);
    for (int i = 0; i < 3; ++i) w.Eol(fill);
    WriteDataFile(path, {{w.bytes(), true, false}});
    const Reference ref = ReferenceDecode(w.bytes());
    const Unpacked got = UnpackRows(path, 1);
    ASSERT_EQ(got.rc, 0) << fill;
    // Fixing the count keeps two empty results from passing as equal.
    EXPECT_EQ(ref.rows.size(), 4u) << fill;
    EXPECT_EQ(FirstDifference(got.rows, ref.rows), "") << fill;
  }
}

// Rows of short runs, taken several codes at a time, that go on past the
// row buffer (where runs are dropped) or end a few pixels off a row width,
// between good rows: the rows of the bit-by-bit rules.
TEST_F(UnpackerTest, ShortRunsUpToAndPastTheRowBufferMatchTheBitByBitRules) {
  const std::string path = tmp_ / "short.ovx";
  std::mt19937 rng(5);
  // With `longest` at 63 or less, each run is a single terminating code, so the colour changes
  // after every code that fits in the row buffer.
  auto shortRuns = [&](int total, int longest) {
    std::vector<int> runs;
    for (int left = total; left > 0;) {
      const int r = std::min(left, static_cast<int>(rng() % (longest + 1)));
      runs.push_back(r);
      left -= r;
    }
    return runs;
  };
  for (const int total : {1727, 1728, 1729, 2048, 4040, 4096, 4200, 6000}) {
    for (const int longest : {3, 20, 63}) {
      T4BitWriter w;
      w.Row(shortRuns(1728, longest));
      // The row under test sits between two good ones, so an overlong row that spilled into its
      // neighbour would show.
      w.Row(shortRuns(total, longest));
      w.Row(shortRuns(2048, longest));
      for (int i = 0; i < 3; ++i) w.Eol();
      WriteDataFile(path, {{w.bytes(), true, false}});
      const Reference ref = ReferenceDecode(w.bytes());
      const Unpacked got = UnpackRows(path, 1);
      ASSERT_EQ(got.rc, 0) << total;
      // The middle row survives for totals 1728, 1729 and 2048 only; for the others just the good
      // rows before and after it remain.
      EXPECT_EQ(ref.rows.size(), total / 8 == 216 || total / 8 == 256 ? 3u : 2u) << total << " " << longest;
      EXPECT_EQ(FirstDifference(got.rows, ref.rows), "") << total << " " << longest;
      EXPECT_EQ(got.state->InvalidCodes, ref.invalid) << total << " " << longest;
    }
  }
  // Short runs from every position near the end of the buffer: the first
  // run that does not fit is dropped and the colour stays, so the codes after
  // it are read with the other colour's tree.
  for (const std::vector<int>& pattern : std::vector<std::vector<int>>{{1, 1}, {2, 3}, {7, 5}, {1, 14}, {1, 40}, {1, 47}, {2, 30}}) {
    T4BitWriter w;
    for (int start = 3980; start < 4110; ++start) {
      // Three runs bring the row to exactly `start`: 2000 + 10 + (start - 2010). The short runs
      // then begin at each pixel from 3980 to 4109, on both sides of the limit at 4096.
      std::vector<int> runs{2000, 10, start - 2010};
      // The length is tested only before a whole pattern, so the runs cover at least 90 pixels and
      // the last pattern is never cut.
      for (int at = start; at < start + 90;)
        for (int r : pattern) {
          runs.push_back(r);
          at += r;
        }
      w.Row(runs);
      w.Row({1728}, 0);  // an EOL without fill, which a code read with the wrong tree can cut into
    }
    for (int i = 0; i < 3; ++i) w.Eol();
    WriteDataFile(path, {{w.bytes(), true, false}});
    const Reference ref = ReferenceDecode(w.bytes());
    const Unpacked got = UnpackRows(path, 1);
    ASSERT_EQ(got.rc, 0) << pattern[0];
    EXPECT_EQ(FirstDifference(got.rows, ref.rows), "") << pattern[0];
    EXPECT_EQ(got.state->InvalidCodes, ref.invalid) << pattern[0];
  }
}

// Rows coded as blank, which the fast walk takes whole, give what the walk
// with status reports (bit by bit where a code crosses a byte) gives, under
// every option: doubling, halving, blank-row compression, normal and fine.
TEST_F(UnpackerTest, BlankRowsTakenWholeMatchTheWalkUnderEveryOption) {
  const std::string path = tmp_ / "blank.ovx";
  T4BitWriter w;
  for (int fill : {0, 4, 11, 30}) w.Row({1728}, fill);
  w.Row({100, 20, 1608});
  for (int fill : {0, 7, 60}) w.Row({2048}, fill);
  w.Row({1728, 0});  // white 0 and black 0 after the make-up: not the blank row's code
  w.Row({2048});
  w.Row({1728});
  w.Zeros(3);
  w.Bits("1");  // with the next fill a black 9 after a blank row, which is then too long
  for (int i = 0; i < 6; ++i) w.Row({1728});
  w.Row({0, 2, 1726});
  for (int i = 0; i < 3; ++i) w.Eol();
  const Reference ref = ReferenceDecode(w.bytes());
  // Eighteen rows are written. The one followed by the stray black 9 is 1737 pixels, 217 bytes,
  // and is dropped, which leaves 17.
  ASSERT_EQ(ref.rows.size(), 17u);
  struct Case {
    bool fine;
    uint16_t options;
    int from, to;
  };
  const Case cases[] = {{true, 0, 0, 0},  {false, 0, 0, 0},  {false, ufDoubleHeight, 0, 0}, {false, ufHalfWidth, 0, 0},
                        {true, 0, 3, 1},  {false, ufDoubleHeight, 2, 2}, {false, ufHalfWidth, 4, 1}};
  for (const Case& c : cases) {
    WriteDataFile(path, {{w.bytes(), c.fine, false}});
    // In the cases without compression this passes 0 and 0, which is accepted and means off.
    auto setup = [&](TUnpackerData& s) { ASSERT_EQ(SetBlankRowCompression(s, c.from, c.to), 0); };
    Unpacked quiet = UnpackRows(path, 1, c.options, setup);
    Unpacked watched = UnpackRows(path, 1, c.options, [&](TUnpackerData& s) {
      setup(s);
      s.ProgressProc = [](TUnpackerData&, const std::string&, int, int, int) {};
    });
    const std::string what = std::to_string(c.fine) + " " + std::to_string(c.options) + " " + std::to_string(c.from);
    ASSERT_EQ(quiet.rc, 0) << what;
    ASSERT_EQ(watched.rc, 0) << what;
    EXPECT_EQ(FirstDifference(quiet.rows, watched.rows), "") << what;
    EXPECT_EQ(quiet.state->LinesOut, watched.state->LinesOut) << what;
    // Invalid codes are counted in the stream itself, so the number is the same under every
    // option.
    EXPECT_EQ(quiet.state->InvalidCodes, ref.invalid) << what;
    // The reference knows no doubling, halving or compression. Its rows match only where none
    // applies, so the other cases rest on comparing the two walks.
    if (c.fine && c.from == 0) {
      EXPECT_EQ(FirstDifference(quiet.rows, ref.rows), "");
    }
  }
}

// Truncated and altered files give 0 or -8001 and never run away. The file
// mixes a received page, a converted wide page and a normal converted page.
TEST_F(UnpackerTest, CorruptFilesFailCleanly) {
  const std::string a = tmp_ / "a.ovx", b = tmp_ / "b.ovx", base = tmp_ / "base.ovx";
  WriteDataFile(a, {{CodePage(TextLikePage(1728, 60, 11), 1728), true, false}});
  WriteRowFile(b, {{PhotoLikePage(2048, 20, 12), true, true}, {TextLikePage(1728, 60, 13), false, false}});
  ASSERT_EQ(JoinOvxFiles({a, b}, base), 0);
  const std::string original = ReadFile(base);
  const std::string path = tmp_ / "corrupt.ovx";

  // One content is tried with both headers and then as a bitmap of each page under both size
  // options. Only 0 and -8001 are accepted, so any other code fails the test.
  auto check = [&](const std::string& content, const std::string& what) {
    WriteFile(path, content);
    TOvxFileHeader h{};
    const int hr = ReadOvxFileHeader(path, h);
    EXPECT_TRUE(hr == 0 || hr == -8001) << what;
    // The intact file has three pages, so this also asks for page 0, which stands for page 1, and
    // for page 4, which does not exist.
    for (int page = 0; page <= 4; ++page) {
      TOvxPageHeader ph{};
      const int pr = ReadOvxPageHeader(path, page, ph);
      EXPECT_TRUE(pr == 0 || pr == -8001) << what << " page " << page;
      for (uint16_t options : {ufDoubleHeight, ufHalfWidth}) {
        Bitmap bm = ToBitmap(path, page, options, true,
                             [](TUnpackerData& s) { ASSERT_EQ(SetBlankRowCompression(s, 4, 1), 0); });
        EXPECT_TRUE(bm.rc == 0 || bm.rc == -8001) << what << " page " << page << " rc " << bm.rc;
        // With rc 0 there is a bitmap exactly when the height is above 0, and with an error there
        // is none.
        EXPECT_EQ(bm.rc == 0 && bm.height > 0, bm.bm != nullptr) << what;
      }
    }
  };
  for (size_t size = 0; size < original.size(); size += 211) check(original.substr(0, size), "cut at " + std::to_string(size));
  const std::string fa = ReadFile(a);
  // The offsets fall in the file header, in the first page header at 64 and its data from 80 on.
  // From `fa.size()` they fall in the second page's header and its first rows, and the last ones
  // near the end of the file.
  const size_t positions[] = {0, 5, 10, 32, 33, 34, 36, 64, 65, 67, 68, 80, 81, 200, 1000,
                              fa.size(), fa.size() + 3, fa.size() + 4, fa.size() + 16, fa.size() + 17,
                              fa.size() + 40, original.size() / 2, original.size() - 20, original.size() - 1};
  for (size_t at : positions)
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      if (at >= original.size()) continue;
      std::string g = original;
      // None of the masks is 0, so the byte differs from the original in every case.
      g[at] = static_cast<char>(g[at] ^ mask);
      check(g, "flip " + std::to_string(mask) + " at " + std::to_string(at));
    }
  // Long runs of zero-length rows and of filler inside a converted page.
  std::string g = original;
  // This skips the 16-byte header of page 2 and clears the start of its data, where each row's
  // length stands before its codes.
  std::memset(g.data() + fa.size() + 16, 0, 2000);
  check(g, "zeroed rows");
}

}  // namespace
}  // namespace ov::test
