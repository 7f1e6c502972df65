// Build-time generator of the fax font resource.
//
// Reads two bitmap fonts in the X11 PCF format (gzip-compressed or not) and
// writes a C++ source file holding the 16384-byte fax font resource: 256
// small glyphs of 16 bytes (12 x 8 pixels, 2 bytes per row), then 256
// standard glyphs of 48 bytes (20 x 16 pixels, 3 bytes per row). Glyph n is
// the font's glyph for Windows-1252 character n; control characters and the
// five undefined codes are blank. The sources are twice as high as the
// glyphs: each glyph row is the OR of two source rows, so that a glyph drawn
// at normal resolution (rows twice as high as pixels are wide) keeps the
// source's proportions and every stroke. Glyphs are centred in their cell.
//
//   fx_make_font SMALL.pcf[.gz] STANDARD.pcf[.gz] OUT.cpp
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadCompressedFile(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  Bytes data;
  uint8_t chunk[65536];
  int got;
  while ((got = gzread(f, chunk, sizeof chunk)) > 0) data.insert(data.end(), chunk, chunk + got);
  const bool failed = got < 0;
  gzclose(f);
  if (failed) throw std::runtime_error("cannot read " + path);
  return data;
}

// The PCF format: a table of contents, then tables each starting with a
// little-endian format word whose bits give that table's byte and bit order.
constexpr uint32_t kPcfAccelerators = 1u << 1;
constexpr uint32_t kPcfMetrics = 1u << 2;
constexpr uint32_t kPcfBitmaps = 1u << 3;
constexpr uint32_t kPcfBdfEncodings = 1u << 5;
constexpr uint32_t kPcfBdfAccelerators = 1u << 8;
constexpr uint32_t kFormatCompressedMetrics = 0x100;
constexpr uint32_t kFormatMsByteFirst = 1u << 2;
constexpr uint32_t kFormatMsBitFirst = 1u << 3;

struct Glyph {
  int LeftBearing, RightBearing, Width, Ascent, Descent;
  uint32_t BitmapOffset;
};

class PcfFont {
 public:
  explicit PcfFont(const std::string& path) : path_(path), data_(ReadCompressedFile(path)) {
    if (data_.size() < 8 || std::memcmp(data_.data(), "\1fcp", 4) != 0) Fail("not a PCF font");
    const uint32_t tables = Le32(4);
    for (uint32_t i = 0; i < tables; ++i) {
      const size_t at = 8 + size_t{i} * 16;
      // Sizes may be rounded up past the end of the file; every read is checked.
      const uint32_t type = Le32(at), offset = Le32(at + 12);
      if (offset >= data_.size()) Fail("table outside the file");
      if (type == kPcfAccelerators && accelerators_ == 0) accelerators_ = offset;
      if (type == kPcfBdfAccelerators) accelerators_ = offset;
      if (type == kPcfMetrics) metrics_ = offset;
      if (type == kPcfBitmaps) bitmaps_ = offset;
      if (type == kPcfBdfEncodings) encodings_ = offset;
    }
    if (!accelerators_ || !metrics_ || !bitmaps_ || !encodings_) Fail("a table is missing");
    ReadAccelerators();
    ReadMetrics();
    ReadBitmaps();
    ReadEncodings();
  }

  int Ascent() const { return ascent_; }
  int Height() const { return ascent_ + descent_; }
  int CellWidth() const { return cellWidth_; }

  // The glyph of a Unicode code point, or nullptr.
  const Glyph* Find(uint32_t code) const {
    const uint32_t b1 = code >> 8, b2 = code & 0xFF;
    if (b1 < minByte1_ || b1 > maxByte1_ || b2 < minByte2_ || b2 > maxByte2_) return nullptr;
    const uint32_t index = glyphIndex_[(b1 - minByte1_) * (maxByte2_ - minByte2_ + 1) + (b2 - minByte2_)];
    return index < glyphs_.size() ? &glyphs_[index] : nullptr;
  }

  // Pixel (x, y) of a glyph's bitmap, x from its left bearing, y from its top.
  bool Pixel(const Glyph& g, int x, int y) const {
    const int rowBytes = ((g.RightBearing - g.LeftBearing + 7) / 8 + padBytes_ - 1) / padBytes_ * padBytes_;
    size_t at = bitmapData_ + g.BitmapOffset + size_t(y) * rowBytes + size_t(x / 8);
    if (scanUnit_ > 1 && msByteFirst_ != msBitFirst_) {  // bytes of a unit stored the other way round
      const size_t unitStart = at - (at - bitmapData_) % scanUnit_;
      at = unitStart + (scanUnit_ - 1 - (at - unitStart));
    }
    if (at >= data_.size()) Fail("glyph outside the file");
    const int bit = x % 8;
    return (data_[at] >> (msBitFirst_ ? 7 - bit : bit)) & 1;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw std::runtime_error(path_ + ": " + what); }
  uint32_t Le32(size_t at) const {
    if (at + 4 > data_.size()) Fail("truncated");
    return uint32_t(data_[at]) | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16 |
           uint32_t(data_[at + 3]) << 24;
  }
  // Numbers inside a table follow its format word.
  uint32_t U32(size_t at, uint32_t format) const {
    if (!(format & kFormatMsByteFirst)) return Le32(at);
    if (at + 4 > data_.size()) Fail("truncated");
    return uint32_t(data_[at]) << 24 | uint32_t(data_[at + 1]) << 16 | uint32_t(data_[at + 2]) << 8 |
           uint32_t(data_[at + 3]);
  }
  int16_t S16(size_t at, uint32_t format) const {
    if (at + 2 > data_.size()) Fail("truncated");
    const uint16_t v = (format & kFormatMsByteFirst) ? uint16_t(data_[at] << 8 | data_[at + 1])
                                                     : uint16_t(data_[at] | data_[at + 1] << 8);
    return static_cast<int16_t>(v);
  }

  void ReadAccelerators() {
    const uint32_t format = Le32(accelerators_);
    ascent_ = static_cast<int32_t>(U32(accelerators_ + 4 + 8, format));
    descent_ = static_cast<int32_t>(U32(accelerators_ + 4 + 12, format));
  }
  void ReadMetrics() {
    const uint32_t format = Le32(metrics_);
    size_t at = metrics_ + 4;
    if (format & kFormatCompressedMetrics) {
      const int count = S16(at, format);
      at += 2;
      for (int i = 0; i < count; ++i, at += 5) {
        if (at + 5 > data_.size()) Fail("truncated");
        auto m = [&](int k) { return int(data_[at + k]) - 0x80; };
        glyphs_.push_back({m(0), m(1), m(2), m(3), m(4), 0});
      }
    } else {
      const uint32_t count = U32(at, format);
      at += 4;
      for (uint32_t i = 0; i < count; ++i, at += 12)
        glyphs_.push_back({S16(at, format), S16(at + 2, format), S16(at + 4, format), S16(at + 6, format),
                           S16(at + 8, format), 0});
    }
    for (const Glyph& g : glyphs_) cellWidth_ = std::max(cellWidth_, g.Width);
  }
  void ReadBitmaps() {
    const uint32_t format = Le32(bitmaps_);
    const uint32_t count = U32(bitmaps_ + 4, format);
    if (count != glyphs_.size()) Fail("bitmap count differs from metrics");
    for (uint32_t i = 0; i < count; ++i) glyphs_[i].BitmapOffset = U32(bitmaps_ + 8 + size_t{i} * 4, format);
    bitmapData_ = bitmaps_ + 8 + size_t{count} * 4 + 16;
    padBytes_ = 1 << (format & 3);
    scanUnit_ = 1 << ((format >> 4) & 3);
    msByteFirst_ = format & kFormatMsByteFirst;
    msBitFirst_ = format & kFormatMsBitFirst;
  }
  void ReadEncodings() {
    const uint32_t format = Le32(encodings_);
    size_t at = encodings_ + 4;
    minByte2_ = S16(at, format), maxByte2_ = S16(at + 2, format);
    minByte1_ = S16(at + 4, format), maxByte1_ = S16(at + 6, format);
    at += 10;
    const uint32_t n = (maxByte2_ - minByte2_ + 1) * (maxByte1_ - minByte1_ + 1);
    for (uint32_t i = 0; i < n; ++i) glyphIndex_.push_back(static_cast<uint16_t>(S16(at + size_t{i} * 2, format)));
  }

  std::string path_;
  Bytes data_;
  size_t accelerators_ = 0, metrics_ = 0, bitmaps_ = 0, encodings_ = 0;
  int ascent_ = 0, descent_ = 0, cellWidth_ = 0;
  std::vector<Glyph> glyphs_;
  size_t bitmapData_ = 0;
  int padBytes_ = 1, scanUnit_ = 1;
  bool msByteFirst_ = false, msBitFirst_ = false;
  uint32_t minByte1_ = 0, maxByte1_ = 0, minByte2_ = 0, maxByte2_ = 0;
  std::vector<uint16_t> glyphIndex_;
};

// Unicode of each Windows-1252 byte; 0 for a byte drawn blank.
uint32_t CodePoint(int c) {
  if (c < 32 || c == 127) return 0;
  const std::u16string u = ov::platform::Cp1252ToUtf16(std::string(1, static_cast<char>(c)));
  const uint32_t cp = u.empty() ? 0 : u[0];
  return (cp >= 0x80 && cp < 0xA0) ? 0 : cp;  // the five undefined codes
}

// Appends 256 glyphs of `rows` rows, `cellWidth` pixels wide, to `out`.
void AddFont(const PcfFont& font, int cellWidth, int rows, Bytes& out) {
  const int bytesPerRow = (cellWidth + 7) / 8;
  if (font.Height() > 2 * rows || font.CellWidth() > cellWidth)
    throw std::runtime_error("font does not fit a " + std::to_string(cellWidth) + " x " +
                             std::to_string(2 * rows) + " cell");
  const int left = (cellWidth - font.CellWidth()) / 2;
  const int top = (2 * rows - font.Height()) / 2;
  for (int c = 0; c < 256; ++c) {
    std::vector<uint8_t> glyph(size_t(rows) * bytesPerRow, 0);
    const uint32_t cp = CodePoint(c);
    const Glyph* g = cp ? font.Find(cp) : nullptr;
    if (g != nullptr) {
      for (int y = 0; y < g->Ascent + g->Descent; ++y) {
        const int cellRow = top + font.Ascent() - g->Ascent + y;
        for (int x = 0; x < g->RightBearing - g->LeftBearing; ++x) {
          const int cellX = left + g->LeftBearing + x;
          if (cellRow < 0 || cellRow >= 2 * rows || cellX < 0 || cellX >= cellWidth) continue;
          if (font.Pixel(*g, x, y)) glyph[size_t(cellRow / 2) * bytesPerRow + cellX / 8] |= uint8_t(0x80 >> (cellX % 8));
        }
      }
    }
    out.insert(out.end(), glyph.begin(), glyph.end());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SMALL.pcf STANDARD.pcf OUT.cpp\n", argv[0]);
    return 2;
  }
  try {
    Bytes resource;
    AddFont(PcfFont(argv[1]), 12, 8, resource);
    AddFont(PcfFont(argv[2]), 20, 16, resource);
    if (resource.size() != 16384) throw std::runtime_error("resource is not 16384 bytes");

    std::string text =
        "// Generated at build time by fx_make_font from bitmap fonts of the system: do not edit.\n"
        "#include <cstdint>\n\nnamespace ov::faxengine {\n\n"
        "extern const uint8_t kFaxFontResource[16384];\nconst uint8_t kFaxFontResource[16384] = {\n";
    char hex[8];
    for (size_t i = 0; i < resource.size(); ++i) {
      std::snprintf(hex, sizeof hex, "0x%02X,", resource[i]);
      text += hex;
      text += (i % 16 == 15) ? "\n" : "";
    }
    text += "};\n\n}  // namespace ov::faxengine\n";
    FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
      throw std::runtime_error(std::string("cannot write ") + argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fx_make_font: %s\n", e.what());
    std::remove(argv[3]);
    return 1;
  }
  return 0;
}
