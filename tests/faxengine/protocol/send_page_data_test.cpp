// Page data of the sending engine: the bytes that reach the modem for the
// header line, fill, rows and page ends, and the reading of the fax file.
#include "faxengine/protocol/send_page_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "faxengine/base/fx_errors.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::Bytes;

// Collects what is put; Used() is what a test says still waits.
struct ByteOutput : TPageOutput {
  Bytes bytes;
  std::vector<size_t> puts;  // size of each Put
  uint32_t used = 0;
  // When set, each Put also raises Used(), so the output acts like a buffer that nothing drains.
  // When off, Used() stays at the value the test gave it, however much is put.
  bool countPutsAsUsed = false;
  int32_t Put(const uint8_t* data, uint32_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    puts.push_back(count);
    if (countPutsAsUsed) used += count;
    return 0;
  }
  uint32_t Used() override { return used; }
};

Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Copies of the code constants as Bytes, so that Cat can join them and EXPECT_EQ can compare them
// with the collected output.
const Bytes kBlank(BlankRowCode.begin(), BlankRowCode.end());
const Bytes kEol(kFillEndOfLine.begin(), kFillEndOfLine.end());

TEST(PageBytes, DleIsDoubledAndNeverSplitAcrossPuts) {
  struct Case {
    const char* name;
    Bytes in, out;
  } cases[] = {
      {"a data byte 0x10 goes out as 0x10 0x10", {0x10}, {0x10, 0x10}},
      {"other bytes unchanged", {0x00, 0x03, 0x11, 0xFF}, {0x00, 0x03, 0x11, 0xFF}},
      {"each DLE of a run", {0x10, 0x10, 0x03}, {0x10, 0x10, 0x10, 0x10, 0x03}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    ByteOutput out;
    // The empty case passes a count of 0 and possibly a null pointer; it must still return 0 and
    // add no bytes.
    ASSERT_EQ(PutPageData(out, c.in.data(), c.in.size()), 0);
    EXPECT_EQ(out.bytes, c.out) << c.name;
  }
  // 9000 DLEs: 18000 bytes in pieces of at most 8192, each holding whole pairs.
  Bytes dles(9000, kDle);
  ByteOutput out;
  ASSERT_EQ(PutPageData(out, dles.data(), dles.size()), 0);
  EXPECT_EQ(out.bytes, Bytes(18000, kDle));
  // The joined bytes can't show where the pieces were cut. Since all the bytes here are DLEs, an
  // even size for each Put is what proves that no pair was split.
  for (size_t n : out.puts) {
    EXPECT_LE(n, kSendZeroBufferSize);
    EXPECT_EQ(n % 2, 0u);
  }
}

// The minimum is measured on the row before doubling. The 4-byte row with minimum 9 gets 9 - 4 = 5
// zeros and counts as 9, although 10 bytes go out because of the second 0x10.
TEST(PageBytes, RowsArePaddedToTheMinimumAndCounted) {
  const Bytes row{0x00, 0x80, 0x10, 0x59};
  struct Case {
    const char* name;
    int minBytes;
    Bytes out;
    int32_t counted;
  } cases[] = {
      {"shorter than the minimum: zeros after the (doubled) data", 9, Cat({{0x00, 0x80, 0x10, 0x10, 0x59}, Zeros(5)}),
       9},
      {"no minimum", 0, {0x00, 0x80, 0x10, 0x10, 0x59}, 4},
      {"longer than the minimum", 3, {0x00, 0x80, 0x10, 0x10, 0x59}, 4},
  };
  for (const auto& c : cases) {
    ByteOutput out;
    // Starting at 100 instead of 0 shows that PutPageRow adds to the caller's count and does not
    // overwrite it.
    int32_t count = 100;
    ASSERT_EQ(PutPageRow(out, row.data(), row.size(), c.minBytes, count), 0);
    EXPECT_EQ(out.bytes, c.out) << c.name;
    EXPECT_EQ(count, 100 + c.counted) << c.name;
  }
}

// Below the minimum, the fill is the shortfall plus one zero: 24 - 6 + 1 = 19 after the 6-byte
// row, and 7 - 6 + 1 = 2. The end-of-line code enters the same sum as 12 bytes, so minimum 24
// gives 24 - 12 + 1 = 13. At or above the minimum there is no fill at all.
TEST(PageBytes, BlankRowsAndEndOfLinesCarryTheirFill) {
  struct Case {
    const char* name;
    // A callable for each case lets rows and end-of-line codes share one table, although their
    // senders take different arguments.
    std::function<int32_t(ByteOutput&)> put;
    Bytes out;
  } cases[] = {
      {"9600 bit/s, 20 ms: the 6-byte row and 19 zeros", [](ByteOutput& o) { return SendBlankRows(o, 2, 24, false); },
       Cat({kBlank, Zeros(19), kBlank, Zeros(19)})},
      {"minimum 6: the row alone", [](ByteOutput& o) { return SendBlankRows(o, 1, 6, false); }, kBlank},
      {"minimum 7: two zeros", [](ByteOutput& o) { return SendBlankRows(o, 1, 7, false); }, Cat({kBlank, Zeros(2)})},
      {"a wide page gets the 2048-pixel white row", [](ByteOutput& o) { return SendBlankRows(o, 1, 0, true); },
       Bytes(WideBlankRowCode.begin(), WideBlankRowCode.end())},
      {"end-of-line codes, minimum 24: 13 zeros each", [](ByteOutput& o) { return SendEndOfLines(o, 2, 24); },
       Cat({kEol, Zeros(13), kEol, Zeros(13)})},
      {"end-of-line codes, minimum 12: no fill", [](ByteOutput& o) { return SendEndOfLines(o, 1, 12); }, kEol},
      {"end-of-line codes, minimum 13: two zeros", [](ByteOutput& o) { return SendEndOfLines(o, 1, 13); },
       Cat({kEol, Zeros(2)})},
  };
  for (const auto& c : cases) {
    ByteOutput out;
    ASSERT_EQ(c.put(out), 0) << c.name;
    EXPECT_EQ(out.bytes, c.out) << c.name;
  }
}

// The fill is the level less what still waits, 1000 - 300 = 700, and nothing when that would be
// negative. One call puts at most one zero buffer, so a level of 20000 over an empty output is not
// reached at once.
TEST(PageBytes, FillTopsTheOutputUpToTheLevel) {
  struct Case {
    const char* name;
    uint32_t used, level;
    size_t zeros;
  } cases[] = {
      {"below the level", 300, 1000, 700},
      {"already above", 1200, 1000, 0},
      {"at most 8192 at once", 0, 20000, 8192},
  };
  for (const auto& c : cases) {
    ByteOutput out;
    out.used = c.used;
    ASSERT_EQ(TopUpFill(out, c.level), 0);
    EXPECT_EQ(out.bytes, Zeros(c.zeros)) << c.name;
  }
}

// The header line: the 8 blank rows, fill, the drawn rows coded and padded,
// fill again. Decoding what went out (DLE pairs undone) gives the rows.
TEST(PageBytes, TheHeaderLineDecodesToBlankRowsAndTheDrawnText) {
  const int kRows = 16, kMin = 24;
  // The function only sets bytes and clears none, so it relies on a zeroed raster for each row; a
  // leftover from the row before would show in the decoded rows. The bar reaches byte 19 at most
  // (row 16, bytes 16 to 19) and so never touches byte 100.
  auto draw = [](int row, uint8_t* raster) {
    // A bar whose position moves with the row, and a 0x10 pattern that
    // codes to a DLE byte somewhere in most rows.
    for (int i = 0; i < 4; ++i) raster[row + i] = 0xFF;
    raster[100] = 0x10;
  };
  TRowCoder coder;
  coder.LeftMargin = 0;
  ByteOutput out;
  // Used() must follow the output here, so that the fill takes the bytes already put into account
  // when it tops up to 1000.
  out.countPutsAsUsed = true;
  int32_t counted = 0;
  ASSERT_EQ(SendPageHeader(out, coder, kRows, draw, kMin, 1000, false, counted), 0);

  // Undo the DLE doubling; the fill zeros are T.4 fill.
  Bytes line;
  for (size_t i = 0; i < out.bytes.size(); ++i) {
    line.push_back(out.bytes[i]);
    if (out.bytes[i] == kDle) {
      // A DLE as the very last byte has no partner; stopping here also keeps the next check from
      // reading past the end.
      ASSERT_LT(i + 1, out.bytes.size());
      ASSERT_EQ(out.bytes[i + 1], kDle) << "a lone DLE at " << i;
      ++i;
    }
  }
  EXPECT_GE(out.bytes.size(), 1000u) << "filled up to the buffer minimum";
  // The first 25 bytes are one blank row at minimum 24: 6 bytes of code and 19 zeros.
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 25), Cat({kBlank, Zeros(19)}));
  test::Raster got;
  ASSERT_TRUE(test::LibtiffG3Decode(line, kNarrowRowWidth, kHeaderBlankRows + kRows, got));
  // This must stop the test on a mismatch, because the loops below index the decoded rows without
  // checking.
  ASSERT_EQ(got.size(), static_cast<size_t>(kHeaderBlankRows + kRows));
  // A row of 1728 pixels takes 216 bytes at eight pixels to the byte, and zero bits are white.
  for (int r = 0; r < kHeaderBlankRows; ++r) EXPECT_EQ(got[r], std::vector<uint8_t>(216, 0)) << "blank row " << r;
  // Drawn rows are numbered from 1, as draw receives them, so row r is found at index
  // kHeaderBlankRows + r - 1.
  for (int r = 1; r <= kRows; ++r) {
    std::vector<uint8_t> want(216, 0);
    draw(r, want.data());
    EXPECT_EQ(got[kHeaderBlankRows + r - 1], want) << "text row " << r;
  }
  // Each text row counts for at least the minimum, 16 x 24 = 384 in all. It is a lower bound
  // because a row whose code is longer than 24 bytes counts with its real length.
  EXPECT_GE(counted, kRows * kMin);
}

// With zero rows the drawing argument is passed empty, so nothing may call it. What remains is 8 x
// 25 = 200 bytes of blank rows and then the fill.
TEST(PageBytes, AnEmptyHeaderStillGivesEightBlankRowsAndFill) {
  TRowCoder coder;
  ByteOutput out;
  int32_t counted = 0;
  ASSERT_EQ(SendPageHeader(out, coder, 0, {}, 24, 500, false, counted), 0);
  Bytes want;
  for (int i = 0; i < 8; ++i) want = Cat({want, kBlank, Zeros(19)});
  want = Cat({want, Zeros(500)});  // Used() stays 0 here: the whole minimum
  EXPECT_EQ(out.bytes, want);
}

// ---------------------------------------------------------------------------

class SendFaxFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::string Path(const std::string& name) { return tmp / name; }
};

// The last case needs a file system that tells upper from lower case: job2.OVX does not exist
// there, so the lower-case spelling is opened and FileName() reports it.
TEST_F(SendFaxFileTest, ANameWithoutExtensionGetsTheFaxExtension) {
  std::filesystem::create_directories(tmp / "FAX.DIR");
  test::WriteRowFile(Path("JOB1.OVX"), {{test::BlankPage(1728, 2)}});
  test::WriteRowFile(Path("FAX.DIR/JOB1.OVX"), {{test::BlankPage(1728, 2)}});
  test::WriteRowFile(Path("job2.ovx"), {{test::BlankPage(1728, 2)}});
  struct Case {
    std::string given, opened;
  } cases[] = {
      {Path("JOB1"), Path("JOB1.OVX")},
      {Path("FAX.DIR/JOB1"), Path("FAX.DIR/JOB1.OVX")},  // its dot is before the last separator
      {Path("JOB1.OVX"), Path("JOB1.OVX")},
      {Path("job2"), Path("job2.ovx")},  // only the lower-case extension exists
  };
  for (const auto& c : cases) {
    TSendFaxFile f;
    EXPECT_EQ(f.Open(c.given, "OVX"), 0) << c.given;
    EXPECT_EQ(f.FileName(), c.opened);
    EXPECT_EQ(f.PageCount(), 1);
  }
}

TEST_F(SendFaxFileTest, OpenFailuresGiveTheirCodes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Open reads it. The text is longer than 64 bytes, so it is the content that fails and
  // not the length.
  std::ofstream(Path("notovx.ovx")) << "XYZ10\x1a and 64 bytes of something else, padded out to the header size.....";
  // One object goes through both failures, which shows that a failed Open leaves it closed and
  // able to try again.
  TSendFaxFile f;
  EXPECT_EQ(f.Open(Path("notovx.ovx"), "OVX"), ecFaxBadFormat);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Open(Path("missing.ovx"), "OVX"), -2);
  EXPECT_FALSE(f.IsOpen());
}

TEST_F(SendFaxFileTest, PagesOutsideTheFileGiveMinus100) {
  test::WriteRowFile(Path("three.ovx"),
                     {{test::BlankPage(1728, 1)}, {test::BlankPage(1728, 1)}, {test::BlankPage(1728, 1), false, true}});
  TSendFaxFile f;
  ASSERT_EQ(f.Open(Path("three.ovx"), "OVX"), 0);
  // Pages are numbered from 1, so in a file of three both 0 and 4 are outside. The refusals must
  // not spoil the object, since page 3 is located right after them.
  EXPECT_EQ(f.LocatePage(4), -100);
  EXPECT_EQ(f.LocatePage(0), -100);
  ASSERT_EQ(f.LocatePage(3), 0);
  ASSERT_EQ(f.ReadPageHeader(), 0);
  EXPECT_FALSE(f.Fine());
  EXPECT_TRUE(f.Wide());
  EXPECT_TRUE(f.LineLengths());
}

TEST_F(SendFaxFileTest, RowsWithLengthsArePaddedAndStreamsAreNot) {
  // Page 1: converter form, two rows and the end-of-page block; page 2: a
  // received stream of 5000 bytes.
  test::Raster rows = test::BlankPage(1728, 2);
  test::SetBlack(rows[1], 0, 8);
  test::WriteRowFile(Path("rows.ovx"), {{rows}});
  Bytes stream(5000);
  // The pattern runs through all 256 byte values, 0x10 included (index 112: 784 mod 256 = 16). As
  // it must come back unchanged, ReadBlock itself does no DLE doubling.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7);
  test::WriteDataFile(Path("stream.ovx"), {{stream}});

  TSendFaxFile f;
  ASSERT_EQ(f.Open(Path("rows.ovx"), "OVX"), 0);
  ASSERT_EQ(f.LocatePage(1), 0);
  ASSERT_EQ(f.ReadPageHeader(), 0);
  const Bytes row1 = test::CodeRow(rows[0], 1728), row2 = test::CodeRow(rows[1], 1728);
  // Filled with 0xEE so that the padding zeros can only come from ReadBlock; a zeroed buffer would
  // hide missing padding.
  std::vector<uint8_t> buf(kSendDataBufferSize, 0xEE);
  int32_t count = 0, got = 0;
  std::vector<Bytes> blocks;
  // The count is the caller's place in the page and carries over between calls. It grows by what
  // was taken from the file, while got is the size of the padded block, so summing got would
  // overshoot PageSize().
  while (static_cast<uint32_t>(count) < f.PageSize()) {
    ASSERT_EQ(f.ReadBlock(buf.data(), 24, count, got), 0);
    blocks.emplace_back(buf.begin(), buf.begin() + got);
  }
  ASSERT_EQ(blocks.size(), 3u);
  auto padded = [](Bytes b) {
    b.resize(std::max<size_t>(b.size(), 24), 0);
    return b;
  };
  EXPECT_EQ(blocks[0], padded(row1));
  EXPECT_EQ(blocks[1], padded(row2));
  EXPECT_EQ(blocks[2], padded(Bytes(EndOfPageBlock.begin(), EndOfPageBlock.end())));
  EXPECT_EQ(count, static_cast<int32_t>(f.PageSize())) << "length words counted";

  ASSERT_EQ(f.Open(Path("stream.ovx"), "OVX"), 0);
  ASSERT_EQ(f.LocatePage(1), 0);
  ASSERT_EQ(f.ReadPageHeader(), 0);
  EXPECT_FALSE(f.LineLengths());
  Bytes all;
  // The count must go back to 0 for the new page, or the loop would start part-way through it or
  // not run at all.
  count = 0;
  std::vector<int32_t> sizes;
  while (static_cast<uint32_t>(count) < f.PageSize()) {
    ASSERT_EQ(f.ReadBlock(buf.data(), 24, count, got), 0);
    sizes.push_back(got);
    all.insert(all.end(), buf.begin(), buf.begin() + got);
  }
  // Without length words the page comes in fixed pieces: 5000 = 4096 + 904.
  EXPECT_EQ(sizes, (std::vector<int32_t>{4096, 904}));
  EXPECT_EQ(all, stream);
}

TEST_F(SendFaxFileTest, AFileCutInsideAPageFailsInsteadOfStalling) {
  test::WriteDataFile(Path("cut.ovx"), {{Bytes(3000, 0x55)}});
  // The cut leaves 1000 of the 3000 data bytes behind the 80 bytes ahead of them, so locating the
  // page and reading its header still work.
  std::filesystem::resize_file(Path("cut.ovx"), 64 + 16 + 1000);
  TSendFaxFile f;
  ASSERT_EQ(f.Open(Path("cut.ovx"), "OVX"), 0);
  ASSERT_EQ(f.LocatePage(1), 0);
  ASSERT_EQ(f.ReadPageHeader(), 0);
  std::vector<uint8_t> buf(kSendDataBufferSize);
  int32_t count = 0, got = 0;
  // Callers loop until the count reaches PageSize(). A short read that returned 0 without moving
  // the count would keep them looping forever, so it has to be an error.
  EXPECT_EQ(f.ReadBlock(buf.data(), 0, count, got), -100);
}

}  // namespace
}  // namespace ov::faxengine
