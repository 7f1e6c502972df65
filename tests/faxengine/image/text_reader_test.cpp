// The text readers: rows per text line, page breaks by line count and form
// feed, tabs, the cut at the row's width, and the enhanced reader's drawing
// with an installed font.
#include "faxengine/image/text_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "faxengine/base/fx_errors.h"
#include "tests/faxengine/converter_test_util.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::CodedPages;
using test::ConvertToMemory;

class TextReaderTest : public ::testing::Test {
 protected:
  // Converts `text` with the bitmap font; lines end in CR LF.
  CodedPages Convert(const std::string& text, int fontBytes = 48, bool fine = false, int pageLines = 0,
                     int margin = 50) {
    const std::string file = tmp_ / "doc.txt";
    test::WriteFile(file, text);
    state_ = CreateTextReader();
    SetConverterMargins(*state_, margin, 0);
    SetConverterFine(*state_, fine);
    SetReaderPageLines(*state_, pageLines);
    EXPECT_EQ(LoadFaxFont(*state_, "OVXAX.FNT", fontBytes, fine), 0);
    return ConvertToMemory(*state_, file);
  }
  test::TempDir tmp_;
  std::unique_ptr<TFaxConverterData> state_;
};

TEST_F(TextReaderTest, EachTextLineGivesTheFontsRows) {
  struct Case {
    int fontBytes;
    bool fine;
    size_t rowsPerLine;
  } cases[] = {{48, false, 16}, {48, true, 32}, {16, false, 8}, {16, true, 16}};
  for (const Case& c : cases) {
    const CodedPages out = Convert("one\r\ntwo\r\nthree", c.fontBytes, c.fine);
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(out.pages.size(), 1u);
    EXPECT_EQ(out.pages[0].size(), 3 * c.rowsPerLine) << c.fontBytes << " fine " << c.fine;
    EXPECT_FALSE(out.morePages[0]);
  }
}

TEST_F(TextReaderTest, AnEmptyFileGivesOnePageOfOneWhiteRow) {
  const CodedPages out = Convert("");
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.pages.size(), 1u);
  ASSERT_EQ(out.pages[0].size(), 1u);
  EXPECT_EQ(out.pages[0][0], test::Bytes(BlankRowCode.begin(), BlankRowCode.end()));
}

TEST_F(TextReaderTest, PageLinesBreakPagesAndTheLineThatDoesNotFitStartsTheNext) {
  // Five lines without a final line end: 2, 2 and 1 lines.
  CodedPages out = Convert("1\r\n2\r\n3\r\n4\r\n5", 48, false, 2);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.pages.size(), 3u);
  EXPECT_EQ(out.pages[0].size(), 32u);
  EXPECT_EQ(out.pages[1].size(), 32u);
  EXPECT_EQ(out.pages[2].size(), 16u);
  EXPECT_EQ(out.morePages, (std::vector<bool>{true, true, false}));
  // With a final line end the line reader gives one more, empty, line.
  out = Convert("1\r\n2\r\n3\r\n4\r\n5\r\n", 48, false, 2);
  ASSERT_EQ(out.pages.size(), 3u);
  EXPECT_EQ(out.pages[2].size(), 32u);
}

TEST_F(TextReaderTest, FormFeeds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> linesPerPage;
  } cases[] = {
      // A line of only a form feed draws an empty line and ends the page.
      {"form feed alone", "a\r\n\f\r\nb", {2, 1}},
      // The text after a form feed is not drawn when nothing follows it.
      {"text after form feed", "abc\fdef\r\nx", {1, 1}},
      {"text after form feed at the end", "abc\fdef", {1}},
      // With two form feeds the middle part gets a page of its own.
      {"two form feeds", "abc\fdef\fghi\r\nx", {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const CodedPages out = Convert(c.text);
    ASSERT_EQ(out.rc, 0) << c.name;
    std::vector<size_t> lines;
    for (const auto& page : out.pages) lines.push_back(page.size() / 16);
    EXPECT_EQ(lines, c.linesPerPage) << c.name;
  }
  // The empty line of a lone form feed is white.
  const CodedPages out = Convert("\f\r\nb");
  ASSERT_EQ(out.pages.size(), 2u);
  for (const auto& row : out.pages[0]) EXPECT_EQ(row, test::Bytes(BlankRowCode.begin(), BlankRowCode.end()));
}

TEST(ExpandTabs, ToTheNextMultipleOfTheTabWidth) {
  EXPECT_EQ(ExpandTabs("a\tb", 4), "a   b");
  EXPECT_EQ(ExpandTabs("abcd\tb", 4), "abcd    b");
  EXPECT_EQ(ExpandTabs("\t", 8), std::string(8, ' '));
  EXPECT_EQ(ExpandTabs("ab\t\tc", 3), "ab    c");
}

TEST_F(TextReaderTest, RowsHoldTheGlyphsFromTheMarginOn) {
  const CodedPages out = Convert("AW\tg");
  ASSERT_EQ(out.pages.size(), 1u);
  ASSERT_EQ(out.pages[0].size(), 16u);
  const TTextReaderData& r = TextReaderData(*state_);
  EXPECT_EQ(r.TextLine, "AW  g");
  for (int row = 0; row < 16; ++row) {
    const std::vector<uint8_t> decoded = test::DecodeRow(out.pages[0][size_t(row)], 1728);
    for (int ch = 0; ch < 5; ++ch) {
      const uint8_t* glyph = kFaxFontResource + kStandardFontOffset + size_t((unsigned char)r.TextLine[size_t(ch)]) * 48 + size_t(row) * 3;
      for (int x = 0; x < 20; ++x) {
        const int pixel = 50 + ch * 20 + x;
        const bool want = (glyph[x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(bool((decoded[size_t(pixel / 8)] >> (7 - pixel % 8)) & 1), want)
            << "row " << row << " char " << ch << " x " << x;
      }
    }
    for (int pixel = 0; pixel < 50; ++pixel) ASSERT_FALSE((decoded[size_t(pixel / 8)] >> (7 - pixel % 8)) & 1);
  }
}

TEST_F(TextReaderTest, CharactersBeyondTheRowAreCut) {
  // 84 characters of the standard font fit 1728 pixels with a margin of 50;
  // 140 of the small one.
  const std::string longLine(200, 'X');
  Convert(longLine, 48);
  EXPECT_EQ(TextReaderData(*state_).TextLine.size(), 84u);
  Convert(longLine, 16);
  EXPECT_EQ(TextReaderData(*state_).TextLine.size(), 140u);
  // A line longer than 255 characters after tab expansion is cut there.
  Convert(std::string(100, '\t'));
  EXPECT_LE(TextReaderData(*state_).TextLine.size(), 255u);
}

TEST_F(TextReaderTest, DeliveredLengthCoversTheCharacters) {
  auto state = CreateTextReader();
  ASSERT_EQ(LoadFaxFont(*state, "", 48, false), 0);
  const std::string file = tmp_ / "t.txt";
  test::WriteFile(file, "abc");
  ASSERT_EQ(OpenTextInput(*state, file), 0);
  std::vector<uint8_t> raster(4096);
  int length = 0;
  bool eop = false, more = false;
  state->RowNo = 1;
  ASSERT_EQ(ReadTextRow(*state, raster.data(), length, eop, more), 0);
  EXPECT_EQ(length, 8);  // 3 x 20 pixels in whole bytes
  EXPECT_FALSE(eop);
  CloseTextInput(*state);
}

TEST(TextReaderOpen, AMissingFileIsAnError) {
  auto state = CreateTextReader();
  EXPECT_EQ(OpenTextInput(*state, "/nonexistent/file.txt"), -2);
}

// The enhanced reader draws with an installed font.
TEST_F(TextReaderTest, SystemFontLineHeightAndDrawing) {
  const TFxFont font{"DejaVu Sans Mono", 10, false, false};
  std::unique_ptr<SystemFont> sf;
  ASSERT_EQ(SystemFont::Open(font, 10, sf), 0);
  std::unique_ptr<SystemFont> sfFine;
  ASSERT_EQ(SystemFont::Open(font, 20, sfFine), 0);

  for (bool fine : {false, true}) {
    const std::string file = tmp_ / "doc.txt";
    test::WriteFile(file, "Wy|\r\nWy|");
    auto state = CreateFontTextReader();
    SetConverterMargins(*state, 50, 0);
    ASSERT_EQ(SetReaderFont(*state, font, fine), 0);
    EXPECT_EQ(state->FineRes, fine);
    const int rows = (fine ? sfFine : sf)->TextHeight();
    EXPECT_EQ(TextReaderData(*state).FontInfo.CharRows, rows);
    const CodedPages out = ConvertToMemory(*state, file);
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(out.pages.size(), 1u);
    ASSERT_EQ(out.pages[0].size(), size_t(2 * rows));
    int ink = 0;
    for (const auto& coded : out.pages[0]) {
      const std::vector<uint8_t> row = test::DecodeRow(coded, 1728);
      for (int x = 0; x < 1728; ++x) {
        const bool black = (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
        ink += black;
        if (x < 50) {
          ASSERT_FALSE(black);  // the margin stays white
        }
        // At normal resolution every drawn pixel is two fax pixels wide.
        if (!fine && x >= 50 && (x - 50) % 2 == 0 && x + 1 < 1728) {
          ASSERT_EQ(black, bool((row[size_t((x + 1) / 8)] >> (7 - (x + 1) % 8)) & 1)) << x;
        }
      }
    }
    EXPECT_GT(ink, 100);
  }
}

TEST(SetReaderFont, TooLargeFontsAreRefused) {
  auto state = CreateFontTextReader();
  ASSERT_EQ(SetReaderFont(*state, TFxFont{"DejaVu Sans", 10}, false), 0);
  const uint8_t rows = TextReaderData(*state).FontInfo.CharRows;
  // A line higher than 255 rows, or of more than 65536 bytes, is refused and
  // nothing changes.
  EXPECT_EQ(SetReaderFont(*state, TFxFont{"DejaVu Sans", 200}, true), ecEnhFontTooBig);
  EXPECT_EQ(TextReaderData(*state).FontInfo.CharRows, rows);
  EXPECT_FALSE(state->FineRes);
}

}  // namespace
}  // namespace ov::faxengine
