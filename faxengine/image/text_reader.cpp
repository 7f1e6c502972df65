// The text readers: line reading, page breaks, tab expansion and drawing.
//
// A page ends when the file ends, when a form feed's remainder comes up, or
// before a line that would exceed PageLines; the line that ends a page by
// the line count stays to start the next page. Form-feed remainders carry
// over between pages inside the reader data. Every row written stays inside
// the first RowWidth / 8 bytes of the raster.
#include "faxengine/image/text_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {

namespace {

// Turns text lines into raster rows, handing out at most one row per ReadTextRow call. NextRow
// drives the sequence: at 0 a new line is taken, cut at a form feed, tab-expanded and clipped, and
// the following calls draw that line row by row until CharRows is passed. Drawing goes through
// RasterizeTextRow, which picks the bitmap or the system font by UsesSystemFont. LoadFaxFont or
// SetReaderFont has to run before rows are read, because both the glyph data and the row count
// come from them.
constexpr TFaxFontInfo kSmallFont{16, 12, 2, 8};
constexpr TFaxFontInfo kStandardFont{48, 20, 3, 16};

std::unique_ptr<TFaxConverterData> MakeTextEngine(bool systemFont) {
  auto data = std::make_unique<TTextReaderData>();
  data->UsesSystemFont = systemFont;
  return CreateConverterState(std::move(data), ReadTextRow, OpenTextInput, CloseTextInput, "TXT");
}

int RowBytes(const TFaxConverterData& state) { return state.Coder.RowWidth / 8; }

// ORs `width` pixels of `bits` (most significant first) into the raster at
// pixel `pos`, cut at `limit` pixels.
void OrPixels(uint8_t* raster, int pos, const uint8_t* bits, int width, int limit) {
  // Glyphs 12 or 20 pixels wide can start in the middle of a byte, so bits are ORed in to keep the
  // neighbour's pixels. At pos 12 the first pixel lands in byte 1 with mask 0x80 >> 4 = 0x08.
  for (int x = 0; x < width && pos + x < limit; ++x) {
    if ((bits[x >> 3] >> (7 - (x & 7))) & 1) raster[(pos + x) >> 3] |= uint8_t(0x80 >> ((pos + x) & 7));
  }
}

void RasterizeBitmapFontRow(const TTextReaderData& r, int rowWidth, std::string_view text, int row, uint8_t* raster) {
  const TFaxFontInfo& f = r.FontInfo;
  if (!r.FontLoaded || row < 1 || row > f.CharRows) return;
  int pos = 0;
  // The unsigned type keeps characters above 127 from becoming negative glyph offsets. In the
  // standard font, row 3 of character 65 starts at 65 * 48 + 2 * 3 = 3126.
  for (unsigned char c : text) {
    if (pos >= rowWidth) break;
    const uint8_t* glyphRow = r.Glyphs.data() + size_t(c) * f.BytesPerChar + size_t(row - 1) * f.BytesPerRow;
    OrPixels(raster, pos, glyphRow, f.CharWidth, rowWidth);
    pos += f.CharWidth;
  }
}

// Row 1 draws the whole line into the bitmap and the later rows only copy the next slice at
// NextRowOfs. Rows must therefore be asked for in order from 1; the row number itself does not
// select the slice.
void RasterizeSystemFontRow(TFaxConverterData& state, TTextReaderData& r, std::string_view text, int row,
                            uint8_t* raster) {
  MonoBitmap* bitmap = r.TextBitmap.get();
  if (bitmap == nullptr || r.Font == nullptr || row < 1 || row > r.FontInfo.CharRows) return;
  if (row == 1) {
    std::fill(bitmap->Bits.begin(), bitmap->Bits.end(), 0);
    r.Font->Draw(text, *bitmap);
    r.NextRowOfs = 0;
  }
  if (r.NextRowOfs + r.RasterBytes > r.BitsLength) return;
  const uint8_t* src = bitmap->Bits.data() + r.NextRowOfs;
  const int limit = std::min(r.RasterBytes, RowBytes(state));
  if (state.FineRes) {
    for (int i = 0; i < limit; ++i) raster[i] |= src[i];
  } else {
    // The left half of the line at double width: every bit twice.
    for (int i = 0; i < limit; ++i) {
      // Each output byte consumes four source bits: even i takes the high nibble of src[i / 2],
      // odd i the low one. Nibble 1010 becomes 11001100, that is 0xCC.
      const unsigned nibble = (src[i / 2] >> ((i % 2) ? 0 : 4)) & 0x0F;
      uint8_t out = 0;
      for (int b = 0; b < 4; ++b)
        if ((nibble >> (3 - b)) & 1) out |= uint8_t(0xC0 >> (2 * b));
      raster[i] |= out;
    }
  }
  r.NextRowOfs += r.RasterBytes;
}

}  // namespace

std::unique_ptr<TFaxConverterData> CreateTextReader() { return MakeTextEngine(false); }
std::unique_ptr<TFaxConverterData> CreateFontTextReader() { return MakeTextEngine(true); }

TTextReaderData& TextReaderData(TFaxConverterData& state) {
  return static_cast<TTextReaderData&>(*state.ReaderData);
}

// A negative width is stored as it is; ExpandTabs later treats it as 1.
void SetReaderTabWidth(TFaxConverterData& state, int32_t columns) {
  if (columns != 0) TextReaderData(state).TabWidth = columns;
}
void SetReaderPageLines(TFaxConverterData& state, int32_t lines) { TextReaderData(state).PageLines = lines; }

int LoadFaxFont(TFaxConverterData& state, const std::string& /*fileName*/, int bytesPerChar, bool fine) {
  TTextReaderData& r = TextReaderData(state);
  const bool standard = bytesPerChar == kStandardFontBytes;
  TFaxFontInfo f = standard ? kStandardFont : kSmallFont;
  const uint8_t* glyphs = kFaxFontResource + (standard ? kStandardFontOffset : kSmallFontOffset);
  // Copying afresh from the resource means that repeated loads with `fine` never double glyphs
  // that were already doubled. Glyphs has room for the largest case, 256 * 96 bytes.
  std::memcpy(r.Glyphs.data(), glyphs, size_t(256) * f.BytesPerChar);
  if (fine) {
    // From the last glyph down, so nothing is overwritten before it is read.
    for (int n = 255; n >= 0; --n) {
      // Rows go bottom up for the same reason as the glyphs. Standard glyph 1, row 0 is read at 48
      // and written at 96 and 99. For glyph 0, row 0 source and target coincide, which memmove
      // permits.
      for (int row = f.CharRows - 1; row >= 0; --row) {
        const uint8_t* src = r.Glyphs.data() + size_t(n) * f.BytesPerChar + size_t(row) * f.BytesPerRow;
        uint8_t* dst = r.Glyphs.data() + size_t(n) * 2 * f.BytesPerChar + size_t(2 * row) * f.BytesPerRow;
        std::memmove(dst + f.BytesPerRow, src, f.BytesPerRow);
        std::memmove(dst, src, f.BytesPerRow);
      }
    }
    f.BytesPerChar = uint8_t(f.BytesPerChar * 2);
    f.CharRows = uint8_t(f.CharRows * 2);
  }
  r.FontInfo = f;
  r.FontLoaded = true;
  return 0;
}

int SetReaderFont(TFaxConverterData& state, const TFxFont& font, bool fine) {
  TTextReaderData& r = TextReaderData(state);
  std::unique_ptr<SystemFont> opened;
  if (int rc = SystemFont::Open(font, fine ? font.Size * 2 : font.Size, opened); rc != 0) return rc;
  const int width = state.Coder.RowWidth - state.Coder.LeftMargin;
  const int height = opened->TextHeight();
  // Rows are padded to 16 bits: 1728 pixels give 216 bytes, 2048 give 256. At 256 bytes the size
  // limit would admit 256 rows, so the 255-row limit is reached first.
  const int64_t bytesPerRow = (int64_t{width} + 15) / 16 * 2;
  // The row count is kept in one byte.
  if (bytesPerRow * height > 65536 || height > 255) return ecEnhFontTooBig;
  auto bitmap = CreateMonoBitmap(width, height);
  if (bitmap == nullptr) return ecBadArgument;
  // State changes only from here on, after every step that can fail, so an error return leaves the
  // former font, bitmap and FineRes in use.
  state.FineRes = fine;
  r.Font = std::move(opened);
  r.TextBitmap = std::move(bitmap);
  r.FontInfo.CharRows = uint8_t(height);
  r.RasterBytes = r.TextBitmap->BytesPerRow;
  r.BitsLength = int32_t(r.TextBitmap->Bits.size());
  r.NextRowOfs = 0;
  return 0;
}

// Columns are counted on the expanded output, so earlier tabs shift later stops. With width 4,
// "ab" and a tab give two blanks, while "abcd" and a tab give four. Raising a width of 0 or less
// to 1 also avoids a division by zero.
std::string ExpandTabs(std::string_view text, int tabWidth) {
  if (tabWidth <= 0) tabWidth = 1;
  std::string out;
  for (char c : text) {
    if (c != '\t') {
      out += c;
      continue;
    }
    do out += ' ';
    while (out.size() % size_t(tabWidth) != 0);
  }
  return out;
}

void RasterizeTextRow(TFaxConverterData& state, std::string_view text, int row, uint8_t* raster) {
  TTextReaderData& r = TextReaderData(state);
  if (r.UsesSystemFont)
    RasterizeSystemFontRow(state, r, text, row, raster);
  else
    RasterizeBitmapFontRow(r, state.Coder.RowWidth, text, row, raster);
}

int OpenTextInput(TFaxConverterData& state, const std::string& fileName) {
  TTextReaderData& r = TextReaderData(state);
  // This descriptor only probes the file: a failed open yields an errno value to return, which the
  // stream does not reliably provide.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno > 0 ? -errno : ecFileNotFound;
  ::close(fd);
  auto stream = std::make_unique<std::ifstream>(fileName, std::ios::binary);
  if (!*stream) return -EIO;
  r.LineReader = std::make_unique<TLineReader>(std::move(stream));
  r.LinesOnPage = 0;
  r.NextRow = 0;
  return 0;
}

// Without a line reader ReadTextRow behaves as at the end of the file.
void CloseTextInput(TFaxConverterData& state) { TextReaderData(state).LineReader.reset(); }

// A call either delivers a row and sets `length`, or reports the end of a page without drawing.
// Since `length` is left alone in the second case, callers must look at endOfPage first.
int ReadTextRow(TFaxConverterData& state, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
  TTextReaderData& r = TextReaderData(state);
  endOfPage = false;
  morePages = true;
  const bool atEnd = r.LineReader == nullptr || r.LineReader->Eof();
  if (r.NextRow == 0) {
    if (atEnd && r.AfterFormFeed.empty()) {
      morePages = false;
      if (state.RowNo == 1) {
        // A page is never empty: one white row.
        std::memset(raster, 0, size_t(RowBytes(state)));
        length = RowBytes(state);
      } else {
        endOfPage = true;
      }
      return 0;
    }
    std::string text;
    bool afterFormFeed = false;
    if (r.HasAfterFormFeed) {
      text = std::move(r.AfterFormFeed);
      r.AfterFormFeed.clear();
      r.HasAfterFormFeed = false;
      afterFormFeed = true;
    } else {
      text = r.LineReader->ReadLine();
      state.InputDone = int32_t(r.LineReader->BytesRead());
      state.InputTotal = int32_t(r.LineReader->FileSize());
    }
    // Only the text ahead of the form feed is laid out now. The remainder, cut to 255 characters,
    // waits until the next line is due and then triggers the page end below.
    if (const size_t ff = text.find('\f'); ff != std::string::npos) {
      r.AfterFormFeed = text.substr(ff + 1, kMaxTextLine);
      r.HasAfterFormFeed = true;
      text.resize(ff);
    }
    r.NextRow = 1;
    r.TextLine = ExpandTabs(text, r.TabWidth);
    // Expansion can lengthen a line, so the limit is applied after it.
    if (r.TextLine.size() > kMaxTextLine) r.TextLine.resize(kMaxTextLine);
    if (!r.UsesSystemFont && r.FontInfo.CharWidth > 0) {
      // Counts whole characters right of the margin: 1728 / 20 = 86, less 100 / 20 = 5 for a
      // margin of 100 pixels, leaves 81. A margin wider than the row gives a negative count, which
      // is raised to 0.
      const int fit = state.Coder.RowWidth / r.FontInfo.CharWidth - state.Coder.LeftMargin / r.FontInfo.CharWidth;
      if (int(r.TextLine.size()) > fit) r.TextLine.resize(size_t(std::max(fit, 0)));
    }
    ++r.LinesOnPage;
    if (afterFormFeed) {
      r.LinesOnPage = 1;
      endOfPage = true;
      const bool lineReaderAtEnd = r.LineReader == nullptr || r.LineReader->Eof();
      morePages = !(lineReaderAtEnd && r.AfterFormFeed.empty());
      if (morePages && r.AfterFormFeed.empty()) r.NextRow = 0;  // the remainder is not drawn
      return 0;
    }
    // With PageLines 60 the 61st line ends the page. NextRow stays 1, so the next call draws this
    // line without reading another, and the count restarts at 1 because the line already belongs
    // to the new page.
    if (r.PageLines != 0 && r.LinesOnPage > r.PageLines) {
      r.LinesOnPage = 1;
      endOfPage = true;
      return 0;  // the line starts the next page
    }
  }
  if (r.UsesSystemFont) {
    length = RowBytes(state);
  } else {
    // Rounded up to whole bytes: three characters of 12 pixels are 36 pixels, hence 5 bytes.
    length = int((r.TextLine.size() * r.FontInfo.CharWidth + 7) / 8);
  }
  RasterizeTextRow(state, r.TextLine, r.NextRow, raster);
  ++r.NextRow;
  // Past the last row of the line, 0 makes the next call take a new one.
  if (r.NextRow > r.FontInfo.CharRows) r.NextRow = 0;
  return 0;
}

}  // namespace ov::faxengine
