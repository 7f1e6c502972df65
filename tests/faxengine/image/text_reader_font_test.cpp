// The generated fax font resource, checked against FreeType's own reading of
// the same bitmap fonts, and the font loader's metrics and fine doubling.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "faxengine/image/text_reader.h"
#include "platform/text.h"

namespace ov::faxengine {
namespace {

// One font of the resource. Its glyph 0 starts at offset, and rows counts the stored rows, each
// made from two rows of the source font. Only the comparison with FreeType opens the file, so the
// ink test leaves it empty.
struct FontCase {
  const char* name;
  const char* file;
  size_t offset;
  int cellWidth;
  int rows;
};
// googletest calls this to print the parameter, which would otherwise appear as raw bytes.
void PrintTo(const FontCase& f, std::ostream* os) { *os << f.name; }

// Glyph `c` of the resource as rows of pixels.
std::vector<std::string> ResourceGlyph(const FontCase& f, int c) {
  const int bytesPerRow = (f.cellWidth + 7) / 8;
  // Glyphs follow one another with their rows padded to whole bytes: 12 x 8 pixels take 2 x 8 = 16
  // bytes and 20 x 16 take 3 x 16 = 48, so the standard 'A' starts 65 x 48 = 3120 bytes after the
  // offset.
  const uint8_t* g = kFaxFontResource + f.offset + size_t(c) * size_t(bytesPerRow * f.rows);
  std::vector<std::string> out;
  for (int y = 0; y < f.rows; ++y) {
    std::string row;
    for (int x = 0; x < f.cellWidth; ++x) row += (g[y * bytesPerRow + x / 8] >> (7 - x % 8)) & 1 ? '#' : '.';
    out.push_back(row);
  }
  return out;
}

class FaxFontResource : public ::testing::TestWithParam<FontCase> {};

// FreeType reads the PCF file on its own; each glyph, centred in the cell and
// with every two rows ORed into one, must equal the resource's.
TEST_P(FaxFontResource, MatchesTheSourceFontAsFreeTypeDrawsIt) {
  const FontCase& f = GetParam();
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face;
  ASSERT_EQ(FT_New_Face(library, f.file, 0, &face), 0) << f.file;
  ASSERT_GT(face->num_fixed_sizes, 0);
  ASSERT_EQ(FT_Select_Size(face, 0), 0);
  // FreeType gives these metrics in 1/64 pixel, so the shift yields whole pixels. They describe
  // the size selected above, and the descender is negative below the baseline, so it is negated
  // first.
  const int ascent = int(face->size->metrics.ascender >> 6);
  const int height = ascent + int(-face->size->metrics.descender >> 6);
  const int advance = int(face->size->metrics.max_advance >> 6);
  const int left = (f.cellWidth - advance) / 2, top = (2 * f.rows - height) / 2;
  int inked = 0;
  for (int c = 0; c < 256; ++c) {
    std::vector<std::string> want(size_t(f.rows), std::string(size_t(f.cellWidth), '.'));
    const std::u16string u = platform::Cp1252ToUtf16(std::string(1, char(c)));
    // Codes that map to U+0080 to U+009F must be blank. Code 0x80 is the euro sign, U+20AC, so it
    // falls outside that range and is drawn.
    const bool control = c < 32 || c == 127 || (u[0] >= 0x80 && u[0] < 0xA0);
    const FT_UInt index = control ? 0 : FT_Get_Char_Index(face, u[0]);
    if (index != 0) {
      ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO), 0);
      const FT_Bitmap& b = face->glyph->bitmap;
      for (unsigned y = 0; y < b.rows; ++y)
        for (unsigned x = 0; x < b.width; ++x)
          if ((b.buffer[y * unsigned(b.pitch) + x / 8] >> (7 - x % 8)) & 1) {
            const int cx = left + face->glyph->bitmap_left + int(x);
            // bitmap_top counts upwards from the baseline while y counts downwards, hence the
            // subtraction.
            const int cy = top + ascent - face->glyph->bitmap_top + int(y);
            ASSERT_TRUE(cx >= 0 && cx < f.cellWidth && cy >= 0 && cy < 2 * f.rows) << "glyph " << c;
            // Rows 2n and 2n + 1 both mark row n and nothing clears a mark, which gives the OR of
            // the two.
            want[size_t(cy / 2)][size_t(cx)] = '#';
          }
      ++inked;
    }
    EXPECT_EQ(ResourceGlyph(f, c), want) << f.name << " glyph " << c;
  }
  EXPECT_GT(inked, 200);  // every printable Windows-1252 character is in the font
  // The face belongs to the library, so it is released first.
  FT_Done_Face(face);
  FT_Done_FreeType(library);
}

INSTANTIATE_TEST_SUITE_P(BothFonts, FaxFontResource,
                         ::testing::Values(FontCase{"small", OV_FAX_FONT_SMALL, kSmallFontOffset, 12, 8},
                                           FontCase{"standard", OV_FAX_FONT_STANDARD, kStandardFontOffset, 20, 16}),
                         [](const auto& font) { return std::string(font.param.name); });

TEST(FaxFontResource, PrintableGlyphsHaveInkAndControlsAreBlank) {
  for (const FontCase& f : {FontCase{"small", "", kSmallFontOffset, 12, 8},
                            FontCase{"standard", "", kStandardFontOffset, 20, 16}}) {
    auto inked = [&](int c) {
      for (const std::string& row : ResourceGlyph(f, c))
        if (row.find('#') != std::string::npos) return true;
      return false;
    };
    for (int c : {int('A'), int('g'), int('0'), int('~'), 0x80 /* euro */, 0xE9 /* e acute */, 0xFF}) EXPECT_TRUE(inked(c)) << c;
    // 0x81 and 0x9D have no character in Windows-1252, and 0xA0 is the no-break space.
    for (int c : {0, 9, 12, 31, int(' '), 127, 0x81, 0x9D, 0xA0}) EXPECT_FALSE(inked(c)) << c;
    EXPECT_NE(ResourceGlyph(f, 'e'), ResourceGlyph(f, 0xE9));
    // An underscore sits below a hyphen.
    auto firstInkRow = [&](int c) {
      const auto g = ResourceGlyph(f, c);
      for (size_t y = 0; y < g.size(); ++y)
        if (g[y].find('#') != std::string::npos) return int(y);
      // A blank glyph gives -1, so an underscore without ink fails the comparison too.
      return -1;
    };
    EXPECT_GT(firstInkRow('_'), firstInkRow('-'));
  }
}

// A request to the loader and the metrics it must report. Fine mode doubles the rows and so the
// bytes of a glyph, 48 to 96, but not its width.
struct LoadCase {
  int bytesPerChar;
  bool fine;
  TFaxFontInfo info;
};

TEST(LoadFaxFont, MetricsAndFineDoubling) {
  const LoadCase cases[] = {
      {16, false, {16, 12, 2, 8}},  {16, true, {32, 12, 2, 16}},
      {48, false, {48, 20, 3, 16}}, {48, true, {96, 20, 3, 32}},
      {0, false, {16, 12, 2, 8}},  // any value but 48 selects the small font
  };
  for (const LoadCase& c : cases) {
    auto state = CreateTextReader();
    ASSERT_EQ(LoadFaxFont(*state, "ANY.FNT", c.bytesPerChar, c.fine), 0);
    const TTextReaderData& r = TextReaderData(*state);
    EXPECT_TRUE(r.FontLoaded);
    EXPECT_EQ(std::memcmp(&r.FontInfo, &c.info, sizeof c.info), 0) << c.bytesPerChar << " " << c.fine;
    // The resource holds the glyphs at normal resolution only, so its stride is half the loaded
    // one in fine mode.
    const int normalBytes = c.fine ? c.info.BytesPerChar / 2 : c.info.BytesPerChar;
    const uint8_t* source = kFaxFontResource + (c.bytesPerChar == 48 ? kStandardFontOffset : kSmallFontOffset);
    for (int glyph : {0, int('A'), int('W'), 255}) {
      for (int row = 0; row < c.info.CharRows; ++row) {
        // Fine mode repeats each source row: rows 0 and 1 come from source row 0, rows 30 and 31
        // from row 15.
        const int sourceRow = c.fine ? row / 2 : row;
        EXPECT_EQ(std::memcmp(r.Glyphs.data() + glyph * c.info.BytesPerChar + row * c.info.BytesPerRow,
                              source + glyph * normalBytes + sourceRow * c.info.BytesPerRow, c.info.BytesPerRow),
                  0)
            << "glyph " << glyph << " row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace ov::faxengine
