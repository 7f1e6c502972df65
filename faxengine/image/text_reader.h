// Text input of the converter engine, and the fax fonts.
//
// The text reader draws characters with the built-in bitmap font (the fax
// font resource, generated at build time); the enhanced text reader draws them
// with an installed font (system_font.h). Both read the file line by line,
// break pages at form feeds and after a number of lines, and deliver one
// raster row per call. The sending engine uses the same state without a file:
// it loads a font and asks RasterizeTextRow for the rows of a header line.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faxengine/image/fax_converter.h"
#include "faxengine/base/fx_utils.h"
#include "faxengine/image/mono_bitmap.h"
#include "faxengine/image/system_font.h"

namespace ov::faxengine {

// The fax font resource: 256 small glyphs of 16 bytes (12 x 8 pixels, 2 bytes
// per row), then 256 standard glyphs of 48 bytes (20 x 16 pixels, 3 bytes per
// row). Rows top to bottom, leftmost pixel in the most significant bit,
// 1 = black, bits right of the glyph 0. Glyph n is Windows-1252 character n.
inline constexpr size_t kFaxFontResourceSize = 16384;
inline constexpr size_t kSmallFontOffset = 0;
inline constexpr size_t kStandardFontOffset = 4096;
extern const uint8_t kFaxFontResource[kFaxFontResourceSize];

inline constexpr int kSmallFontBytes = 16;     // LoadFaxFont's selector of the small font
inline constexpr int kStandardFontBytes = 48;  // ... and of the standard font

struct TFaxFontInfo {
  uint8_t BytesPerChar;
  uint8_t CharWidth;  // pixels
  uint8_t BytesPerRow;
  uint8_t CharRows;   // raster rows per text line
};
static_assert(sizeof(TFaxFontInfo) == 4);

inline constexpr size_t kMaxTextLine = 255;

struct TTextReaderData : TConverterReaderData {
  bool UsesSystemFont = false;  // the enhanced reader
  int32_t TabWidth = 4;
  int32_t PageLines = 0;  // text lines per page; 0 = no limit
  std::unique_ptr<TLineReader> LineReader;
  int32_t LinesOnPage = 0;
  int32_t NextRow = 0;  // row of TextLine to deliver next, from 1; 0 = take a new line
  std::string TextLine;  // at most 255 characters, tabs expanded
  std::string AfterFormFeed;  // the rest of a line after a form feed
  bool HasAfterFormFeed = false;
  TFaxFontInfo FontInfo{};
  // Text reader.
  bool FontLoaded = false;
  std::array<uint8_t, 256 * 96> Glyphs{};
  // Enhanced reader: the font, and a bitmap one text line high whose bits
  // (RasterBytes per row) hold the line being delivered.
  std::unique_ptr<SystemFont> Font;
  std::unique_ptr<MonoBitmap> TextBitmap;
  int32_t RasterBytes = 0;
  int32_t NextRowOfs = 0;
  int32_t BitsLength = 0;
};

// New engines with a text reader (bitmap font) or an enhanced text reader;
// default extension "TXT", tab width 4.
std::unique_ptr<TFaxConverterData> CreateTextReader();
std::unique_ptr<TFaxConverterData> CreateFontTextReader();

// The reader data of a text engine. REQUIRES: made by one of the above.
TTextReaderData& TextReaderData(TFaxConverterData& state);

// A width of 0 is ignored.
void SetReaderTabWidth(TFaxConverterData& state, int32_t columns);
void SetReaderPageLines(TFaxConverterData& state, int32_t lines);

// Loads the standard font (48) or the small font (any other value) from the
// resource; with `fine` every glyph row is doubled. The file name is not used
// (the font is built in). 0, or -8052 when the resource is bad.
int LoadFaxFont(TFaxConverterData& state, const std::string& fileName, int bytesPerChar, bool fine);
// Gives the enhanced reader `font` (twice its size with `fine`, which also
// becomes the engine's FineRes) and a bitmap RowWidth - LeftMargin pixels wide
// and one line high. -8055 when the line needs more than 65536 bytes or more
// than 255 rows (nothing changes then); -8052 when no font can be had.
int SetReaderFont(TFaxConverterData& state, const TFxFont& font, bool fine);

// Tabs become blanks up to the next multiple of `tabWidth` columns (at least
// one blank).
std::string ExpandTabs(std::string_view text, int tabWidth);

// ORs raster row `row` (1 to CharRows) of `text` into `raster`, which the
// caller cleared; other rows add nothing. The text reader draws at most
// RowWidth pixels; the enhanced reader draws the whole line on its first row.
// REQUIRES: `raster` holds at least RowWidth / 8 bytes.
void RasterizeTextRow(TFaxConverterData& state, std::string_view text, int row, uint8_t* raster);

// The reader procedures.
int OpenTextInput(TFaxConverterData& state, const std::string& fileName);
void CloseTextInput(TFaxConverterData& state);
int ReadTextRow(TFaxConverterData& state, uint8_t* raster, int& length, bool& endOfPage, bool& morePages);

}  // namespace ov::faxengine
