// Text drawn with an installed font of the system, for the enhanced text
// reader (text_reader.h).
//
// Fontconfig picks the installed font that best matches a family name and
// style, and FreeType renders it in one bit per pixel at 96 pixels per inch,
// the resolution the fax text rows are drawn at. One SystemFont belongs to
// one thread at a time; separate instances may be used on separate threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "faxengine/image/mono_bitmap.h"

namespace ov::faxengine {

// A font as the components describe it.
struct TFxFont {
  std::string Name = "Tahoma";  // family, Windows-1252; fontconfig substitutes a near match
  int Size = 8;                 // points
  bool Bold = false;
  bool Italic = false;
};

class SystemFont {
 public:
  // The best installed match of `font` at `points` points: 0, or -8052 when
  // no font can be found or opened.
  static int Open(const TFxFont& font, int points, std::unique_ptr<SystemFont>& out);
  ~SystemFont();
  SystemFont(const SystemFont&) = delete;
  SystemFont& operator=(const SystemFont&) = delete;

  // The height of a line of text (ascent plus descent) in pixels.
  int TextHeight() const;
  // The advance of `text` (Windows-1252) in pixels: where a following
  // character would start.
  int TextWidth(std::string_view text) const;
  // The file fontconfig chose.
  const std::string& FileName() const;
  // ORs `text` (Windows-1252) into `bitmap` with the line's top left corner at
  // (0, 0); ink is 1. What falls outside the bitmap is cut.
  void Draw(std::string_view text, MonoBitmap& bitmap) const;

 private:
  struct Impl;
  explicit SystemFont(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::faxengine
