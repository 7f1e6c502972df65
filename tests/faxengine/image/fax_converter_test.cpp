// The converter engine: file size and headers, top margin, skipped rows,
// status and abort, output names, quit messages, and clean-up on failure.
#include "faxengine/image/fax_converter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/ovx_file.h"
#include "platform/messages.h"
#include "tests/faxengine/converter_test_util.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// A reader of `pages` pages of `rows` rows each; row n has pixel n black.
struct ScriptedReader {
  int pages = 1;
  int rows = 1;
  int failAtRow = 0;  // a row call that fails with -5
  // Pages count from 1 and rows from 0. The row call raises `row` before using it, so the first
  // row of a page is row 1 and inks pixel 1.
  int page = 1, row = 0;
  int opened = 0, closed = 0;

  // The callbacks hold `this`, so the reader has to stay where it is for as long as the state
  // converts.
  std::unique_ptr<TFaxConverterData> Make() {
    return CreateConverterState(
        nullptr,
        [this](TFaxConverterData&, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
          ++row;
          if (failAtRow != 0 && row == failAtRow) return -5;
          // The end of a page takes a row call of its own: with `rows` at 5, calls 1 to 5 deliver
          // rows and call 6 only sets `endOfPage`.
          endOfPage = row > rows;
          // Worked out before `page` moves on: with two pages it is true at the end of page 1 (1 <
          // 2) and false at the end of page 2.
          morePages = page < pages;
          if (endOfPage) {
            ++page;
            row = 0;
            return 0;
          }
          // The leftmost pixel is the top bit: row 9 sets 0x40 in byte 1. The bit is ORed in, so
          // the row has a single black pixel only if the raster arrives cleared.
          raster[row / 8] |= uint8_t(0x80 >> (row % 8));
          length = 216;
          return 0;
        },
        [this](TFaxConverterData&, const std::string&) {
          ++opened;
          return 0;
        },
        [this](TFaxConverterData&) { ++closed; }, "");
  }
};

class ConverterTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
};

TEST_F(ConverterTest, OnePageOfOneRow) {
  struct Case {
    bool fine;
    int widthCode;
    // Fine adds 1 and width code 2 adds 2 to the 4 that all four cases share.
    uint16_t flags;
  } cases[] = {{false, 1, 4}, {true, 1, 5}, {false, 2, 6}, {true, 2, 7}};
  for (const Case& c : cases) {
    ScriptedReader reader;
    auto state = reader.Make();
    SetConverterFine(*state, c.fine);
    SetConverterWidth(*state, c.widthCode);
    SetConverterStationID(*state, "STATION ID LONGER THAN TWENTY");
    const std::string out = tmp_ / "one.ovx";
    ASSERT_EQ(ConvertFaxFile(*state, "in.dat", out), 0);
    // A second coder with the same width and margin codes the expected row, so no coded length has
    // to be written down here. 0x40 in byte 0 is pixel 1, the ink of the reader's row 1.
    TFaxConverterData probe;
    probe.Coder.RowWidth = state->Coder.RowWidth;
    probe.Coder.LeftMargin = 50;
    probe.RasterRow[0] = 0x40;
    CodeRasterRow(probe.Coder, probe.RasterRow.data());
    const int rowLength = probe.Coder.CodeByte;
    // 64 bytes of file header, 16 of page header, then the row and the 12-byte end-of-page block,
    // each with a 2-byte length in front.
    EXPECT_EQ(std::filesystem::file_size(out), uintmax_t(64 + 16 + 2 + rowLength + 2 + 12));
    TOvxFileHeader header{};
    ASSERT_EQ(ReadOvxFileHeader(out, header), 0);
    EXPECT_EQ(header.PageCount, 1);
    EXPECT_EQ(OvxSenderId(header), "STATION ID LONGER TH");
    TOvxPageHeader page{};
    ASSERT_EQ(ReadOvxPageHeader(out, 1, page), 0);
    EXPECT_EQ(page.PageFlags, c.flags);
    // The page's length leaves out both headers but counts the two length prefixes.
    EXPECT_EQ(page.ImgLength, uint32_t(2 + rowLength + 2 + 12));
    EXPECT_EQ(reader.opened, 1);
    EXPECT_EQ(reader.closed, 1);
  }
}

TEST_F(ConverterTest, TopMarginAddsBlankRowsToEveryPage) {
  for (int width : {1, 2}) {
    ScriptedReader reader;
    reader.pages = 2;
    reader.rows = 2;
    auto state = reader.Make();
    SetConverterMargins(*state, 0, 3);
    SetConverterWidth(*state, width);
    const test::CodedPages out = test::ConvertToMemory(*state, "x");
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(out.pages.size(), 2u);
    const auto& blank = width == 2 ? WideBlankRowCode : BlankRowCode;
    for (const auto& page : out.pages) {
      // Three margin rows and the reader's two; the end of the page is not among the collected
      // rows.
      ASSERT_EQ(page.size(), 5u);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(page[size_t(i)], test::Bytes(blank.begin(), blank.end()));
      EXPECT_NE(page[3], test::Bytes(blank.begin(), blank.end()));
    }
    EXPECT_EQ(out.morePages, (std::vector<bool>{true, false}));
  }
}

TEST_F(ConverterTest, SkippedRowsAreReadAndReportedButNotWritten) {
  ScriptedReader reader;
  reader.rows = 5;
  auto state = reader.Make();
  state->SkipEvenRows = true;
  // The left margin is 50 unless set. At 0, pixel n stays in column n, which the check on the
  // decoded rows relies on.
  SetConverterMargins(*state, 0, 0);
  int rowReports = 0;
  SetConverterStatusProc(*state, [&](TFaxConverterData&, int flag, int32_t, int32_t) {
    rowReports += flag == kStatusRow;
    return false;
  });
  const test::CodedPages out = test::ConvertToMemory(*state, "x");
  ASSERT_EQ(out.rc, 0);
  EXPECT_EQ(rowReports, 6);  // five rows and the end of the page
  ASSERT_EQ(out.pages[0].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Rows 2 and 4 are skipped, so the written rows 0, 1 and 2 carry pixels 1, 3 and 5.
    const int pixel = int(2 * i + 1);  // rows 1, 3, 5
    const std::vector<uint8_t> row = test::DecodeRow(out.pages[0][i], 1728);
    EXPECT_TRUE((row[size_t(pixel / 8)] >> (7 - pixel % 8)) & 1) << i;
  }
}

TEST_F(ConverterTest, StatusAbortEndsTheConversionAndLeavesNoFile) {
  ScriptedReader reader;
  reader.rows = 4;
  auto state = reader.Make();
  std::vector<int> flags;
  SetConverterStatusProc(*state, [&](TFaxConverterData&, int flag, int32_t, int32_t) {
    flags.push_back(flag);
    // Only the row report asks to stop. The start report passes, and the end report still arrives
    // after the abort.
    return flag == kStatusRow;
  });
  const std::string out = tmp_ / "abort.ovx";
  EXPECT_EQ(ConvertFaxFile(*state, "x", out), ecConvertAbort);
  EXPECT_EQ(flags, (std::vector<int>{kStatusStart, kStatusRow, kStatusEnd}));
  EXPECT_EQ(reader.closed, 1);
  EXPECT_FALSE(std::filesystem::exists(out));

  // An abort at the start comes before the input is opened.
  ScriptedReader early;
  state = early.Make();
  SetConverterStatusProc(*state, [](TFaxConverterData&, int, int32_t, int32_t) { return true; });
  EXPECT_EQ(ConvertFaxFile(*state, "x", out), ecConvertAbort);
  EXPECT_EQ(early.opened, 0);
  // The input was never opened, so it must not be closed either.
  EXPECT_EQ(early.closed, 0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ConverterTest, ReaderAndOutputErrorsDeleteTheOutput) {
  ScriptedReader reader;
  reader.rows = 10;
  // The error comes on the fourth row call, after three good rows, and its code is returned
  // unchanged.
  reader.failAtRow = 4;
  auto state = reader.Make();
  const std::string out = tmp_ / "failed.ovx";
  EXPECT_EQ(ConvertFaxFile(*state, "x", out), -5);
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(reader.closed, 1);

  // An output file that cannot be created.
  ScriptedReader other;
  state = other.Make();
  EXPECT_EQ(ConvertFaxFile(*state, "x", tmp_ / "no/such/folder/x.ovx"), -2);
  // A failure to create the output is found before the input is opened.
  EXPECT_EQ(other.opened, 0);
}

TEST_F(ConverterTest, OutputNames) {
  struct Case {
    std::string in, out, want;
  } cases[] = {
      {"memo.txt", tmp_ / "named", tmp_ / "named.OVX"},
      {"memo.txt", tmp_ / "named.fax", tmp_ / "named.fax"},
      {tmp_ / "memo.txt", "", tmp_ / "memo.OVX"},
      {"memo.txt", "", "memo.OVX"},
  };
  const auto cwd = std::filesystem::current_path();
  // The last case gives no folder at all, so its output lands in the current one. The input files
  // need not exist, because the scripted reader ignores the name.
  std::filesystem::current_path(tmp_.path());
  for (const Case& c : cases) {
    ScriptedReader reader;
    auto state = reader.Make();
    ASSERT_EQ(ConvertFaxFile(*state, c.in, c.out), 0);
    EXPECT_EQ(state->OutFileName, c.want);
    EXPECT_TRUE(std::filesystem::exists(c.want)) << c.want;
  }
  std::filesystem::current_path(cwd);
}

TEST_F(ConverterTest, APageThatEndsAtOnceIsItsHeaderAndTheEndOfPage) {
  ScriptedReader reader;
  // The first call already has row 1 > 0, so it reports the end of the page without delivering a
  // row.
  reader.rows = 0;
  auto state = reader.Make();
  const std::string out = tmp_ / "empty.ovx";
  ASSERT_EQ(ConvertFaxFile(*state, "x", out), 0);
  EXPECT_EQ(std::filesystem::file_size(out), 64u + 16 + 2 + 12);
}

TEST_F(ConverterTest, QuitMessageWhileYieldingStopsAndStaysPosted) {
  ScriptedReader reader;
  reader.pages = 2;
  auto state = reader.Make();
  ASSERT_TRUE(state->OptionBits & coYield);
  platform::PostQuitMessage(7);
  const std::string out = tmp_ / "quit.ovx";
  EXPECT_EQ(ConvertFaxFile(*state, "x", out), ecGotQuitMsg);
  // `page` goes to 2 when page 1 ends. It would be 3 had the second page been read as well.
  EXPECT_EQ(reader.page, 2);  // stopped after the first page
  EXPECT_FALSE(std::filesystem::exists(out));
  platform::MSG msg;
  ASSERT_TRUE(platform::PeekMessage(msg));
  EXPECT_EQ(msg.message, platform::WM_QUIT);
}

TEST(ConverterSetters, Values) {
  auto state = CreateConverterState(nullptr, nullptr, nullptr, nullptr, "");
  EXPECT_EQ(state->OptionBits, 13);
  EXPECT_EQ(state->Coder.RowWidth, 1728);
  EXPECT_EQ(state->Coder.LeftMargin, 50);
  SetConverterWidth(*state, 2);
  EXPECT_EQ(state->Coder.RowWidth, 2048);
  // An unknown width code falls back to the standard width.
  SetConverterWidth(*state, 3);
  EXPECT_EQ(state->Coder.RowWidth, 1728);
  SetConverterFlags(*state, coYieldOften);
  ClearConverterFlags(*state, coDoubleWidth);
  // 13 is 8 + 4 + 1; setting adds 16 and clearing takes away 1, which leaves 28.
  EXPECT_EQ(state->OptionBits, 28);
  bool called = false;
  SetConverterStatusProc(*state, [&](TFaxConverterData&, int, int32_t, int32_t) { return called = true; });
  SetConverterStatusProc(*state, nullptr);  // none given: unchanged
  ASSERT_TRUE(state->StatusProc);
  state->StatusProc(*state, 0, 0, 0);
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace ov::faxengine
