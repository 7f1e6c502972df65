/*
 * Converts text between Windows-1252, UTF-8 and UTF-16, and folds case over the code page. Outside
 * 0x80 to 0x9F a byte equals its code point, so one table of 32 entries serves both directions:
 * decoding indexes it and encoding searches it. Case folding works on the bytes themselves, and
 * the comparison is built on the lower-case form. The functions share nothing but that constant
 * table and return new values.
 */
#include "platform/text.h"

#include <cstdint>

namespace ov::platform {
namespace {

// Unicode code points of the bytes 0x80 to 0x9F; the undefined ones map to
// the C1 control of the same value.
constexpr char16_t kHighTable[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Does not check for surrogates or an upper limit; the callers pass only characters of the code
// page. The euro sign 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns an int so that -1, for no such character, stays distinct from the byte 0xFF. Of the code
// points 0x80 to 0x9F only the five in the table are found: 0x81 gives 0x81, but 0x80 gives -1.
int EncodeCp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i)
    if (kHighTable[i] == cp) return 0x80 + i;
  return -1;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; without this cast they would pass the
    // first test and be copied as raw bytes.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else if (b < 0xA0)
      AppendUtf8(out, kHighTable[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view utf8, char replacement) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence. It stays 0 for a stray continuation byte and
    // for 0xF8 and above, and `ok` then rejects the byte whatever `cp` holds.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text is malformed; this test also keeps the loop below
    // from reading past the end.
    bool ok = len != 0 && i + len <= utf8.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms are malformed too.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)))
      ok = false;
    // Skips one byte only, so that decoding picks up again at the next valid lead byte. A text
    // that ends in E2 82 therefore gives two replacements.
    if (!ok) {
      out += replacement;
      ++i;
      continue;
    }
    int enc = EncodeCp1252(cp);
    out += enc < 0 ? replacement : static_cast<char>(enc);
    i += len;
  }
  return out;
}

char LowerCp1252(char c) {
  auto b = static_cast<unsigned char>(c);
  // In both ranges the small letter lies 0x20 above its capital. The pairs in the switch below
  // have other distances, so they are listed one by one.
  if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7)) return static_cast<char>(b + 0x20);
  switch (b) {
    case 0x8A: return static_cast<char>(0x9A);
    case 0x8C: return static_cast<char>(0x9C);
    case 0x8E: return static_cast<char>(0x9E);
    case 0x9F: return static_cast<char>(0xFF);
    default: return c;
  }
}

std::string LowerCp1252(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerCp1252(c);
  return out;
}

char UpperCp1252(char c) {
  auto b = static_cast<unsigned char>(c);
  if ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) return static_cast<char>(b - 0x20);
  switch (b) {
    case 0x9A: return static_cast<char>(0x8A);
    case 0x9C: return static_cast<char>(0x8C);
    case 0x9E: return static_cast<char>(0x8E);
    case 0xFF: return static_cast<char>(0x9F);
    default: return c;
  }
}

std::string UpperCp1252(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperCp1252(c);
  return out;
}

// Orders by the value of the folded byte, not by alphabet, so "z" comes before any accented
// letter. When one text is the start of the other, the shorter comes first.
int CompareTextCp1252(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, as signed values would put the accented letters before the ASCII ones.
    auto x = static_cast<unsigned char>(LowerCp1252(a[i]));
    auto y = static_cast<unsigned char>(LowerCp1252(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::u16string Cp1252ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    out += (b >= 0x80 && b < 0xA0) ? kHighTable[b - 0x80] : static_cast<char16_t>(b);
  }
  return out;
}

// Each unit or valid pair gives one byte, so the result is never longer than the input: D83D DE00
// becomes a single replacement.
std::string Utf16ToCp1252(std::u16string_view utf16, char replacement) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char16_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Nothing outside the basic plane is in the code page: a pair gives one
      // replacement, as does a lone surrogate.
      if (u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) ++i;
      out += replacement;
      continue;
    }
    int enc = EncodeCp1252(u);
    out += enc < 0 ? replacement : static_cast<char>(enc);
  }
  return out;
}

}  // namespace ov::platform
