// Fontconfig chooses the file, FreeType renders monochrome glyphs into a
// MonoBitmap. Scalable faces are sized in points at 96 pixels per inch; a
// bitmap-only face uses its strike nearest to that pixel size. The line's
// baseline sits at the face's ascender, so TextHeight rows hold every glyph.
#include "faxengine/image/system_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>

#include "faxengine/base/fx_errors.h"
#include "platform/text.h"

namespace ov::faxengine {

namespace {
// Turns a font description into an opened, sized face, then measures and draws text with it. Open
// goes through matching, library start, face loading and sizing in that order and hands out an
// object only if all succeed, so the const methods use the face unchecked. TextWidth and Draw both
// load glyphs into the face's one glyph slot, so even these const calls change shared state. Both
// use the same monochrome hinting target and sum advances in 26.6 fixed point.
constexpr int kDpi = 96;

// The file and face index fontconfig matches to the font; false when none.
bool MatchFont(const TFxFont& font, std::string& file, int& index) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return false;
  const std::string family = platform::Cp1252ToUtf8(font.Name);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, font.Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, font.Italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // Configuration rules and defaults must be applied before FcFontMatch, which expects a completed
  // pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return false;
  FcChar8* path = nullptr;
  bool found = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr;
  // The path belongs to the match pattern, so it is copied before that pattern is destroyed.
  if (found) file = reinterpret_cast<const char*>(path);
  if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  FcPatternDestroy(match);
  return found;
}
}  // namespace

struct SystemFont::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::string file;
  int ascent = 0;  // pixels above the baseline
  // Ascent plus descent in pixels, each rounded up on its own.
  int height = 0;

  ~Impl() {
    // The face goes first, because closing the library also frees its faces. The null checks cover
    // an Open that stopped halfway.
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  bool SetSize(int points) {
    if (FT_IS_SCALABLE(face)) {
      if (FT_Set_Char_Size(face, 0, FT_F26Dot6(points) * 64, kDpi, kDpi) != 0) return false;
    } else {
      if (face->num_fixed_sizes <= 0) return false;
      // There are 72 points to the inch: 10 points give 10 * 96 * 64 / 72 = 853, about 13.3
      // pixels.
      const long wanted = long(points) * kDpi * 64 / 72;  // 26.6 pixels
      int best = 0;
      for (int i = 1; i < face->num_fixed_sizes; ++i)
        if (std::labs(face->available_sizes[i].y_ppem - wanted) < std::labs(face->available_sizes[best].y_ppem - wanted))
          best = i;
      if (FT_Select_Size(face, best) != 0) return false;
    }
    // Adding 63 before the shift rounds up: 900 (14.06 pixels) becomes 15. The descender is
    // negative below the baseline, hence its sign change in the next step.
    ascent = int((face->size->metrics.ascender + 63) >> 6);
    height = ascent + int((-face->size->metrics.descender + 63) >> 6);
    return height > 0;
  }
};

SystemFont::SystemFont(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemFont::~SystemFont() = default;

int SystemFont::Open(const TFxFont& font, int points, std::unique_ptr<SystemFont>& out) {
  auto impl = std::make_unique<Impl>();
  int index = 0;
  if (points <= 0 || !MatchFont(font, impl->file, index)) return ecFontFileNotFound;
  if (FT_Init_FreeType(&impl->library) != 0) return ecFontFileNotFound;
  if (FT_New_Face(impl->library, impl->file.c_str(), index, &impl->face) != 0) return ecFontFileNotFound;
  if (!impl->SetSize(points)) return ecFontFileNotFound;
  // The constructor is private, so make_unique could not call it.
  out.reset(new SystemFont(std::move(impl)));
  return 0;
}

int SystemFont::TextHeight() const { return impl_->height; }
const std::string& SystemFont::FileName() const { return impl_->file; }

int SystemFont::TextWidth(std::string_view text) const {
  FT_Face face = impl_->face;
  FT_Pos pen = 0;  // 26.6
  for (char16_t ch : platform::Cp1252ToUtf16(text)) {
    // A character the font lacks has index 0 and counts with the missing-glyph shape; a glyph that
    // fails to load adds no width.
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, ch), FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) != 0) continue;
    pen += face->glyph->advance.x;
  }
  return int(pen >> 6);
}

void SystemFont::Draw(std::string_view text, MonoBitmap& bitmap) const {
  FT_Face face = impl_->face;
  FT_Pos pen = 0;  // 26.6
  for (char16_t ch : platform::Cp1252ToUtf16(text)) {
    if ((pen >> 6) >= bitmap.Width) break;
    const FT_UInt glyphIndex = FT_Get_Char_Index(face, ch);
    if (FT_Load_Glyph(face, glyphIndex, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& glyph = slot->bitmap;
    const int left = int(pen >> 6) + slot->bitmap_left;
    // bitmap_top counts upward from the baseline: with ascent 15 and bitmap_top 12, the glyph
    // starts in row 3.
    const int top = impl_->ascent - slot->bitmap_top;
    for (unsigned y = 0; y < glyph.rows; ++y) {
      const int by = top + int(y);
      if (by < 0 || by >= bitmap.Height) continue;
      const unsigned char* src = glyph.buffer + long(y) * glyph.pitch;
      uint8_t* dst = bitmap.Row(by);
      for (unsigned x = 0; x < glyph.width; ++x) {
        const int bx = left + int(x);
        if (bx < 0 || bx >= bitmap.Width) continue;
        // Monochrome rows are packed with the leftmost pixel in the top bit; grey ones hold a byte
        // per pixel, inked from 128 up.
        const bool ink = glyph.pixel_mode == FT_PIXEL_MODE_MONO ? (src[x >> 3] >> (7 - (x & 7))) & 1
                         : glyph.pixel_mode == FT_PIXEL_MODE_GRAY ? src[x] >= 128
                                                                  : false;
        // Pixel 10 sets mask 0x20 in byte 1, leaving ink already there.
        if (ink) dst[bx >> 3] |= uint8_t(0x80 >> (bx & 7));
      }
    }
    pen += slot->advance.x;
  }
}

}  // namespace ov::faxengine
