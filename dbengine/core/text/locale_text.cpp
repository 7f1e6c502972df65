#include "dbengine/core/text/locale_text.h"

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/text/icu_locale.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

int Sign(int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; }

// Byte comparison of two texts over at most `count` bytes that stops where
// both texts end (nothing past the terminators is read).
int CompareTextBytes(const char* a, const char* b, size_t count, bool ignoreCase) {
  for (size_t i = 0; i < count; ++i) {
    auto x = static_cast<unsigned char>(ignoreCase ? platform::UpperCp1252(a[i]) : a[i]);
    auto y = static_cast<unsigned char>(ignoreCase ? platform::UpperCp1252(b[i]) : b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

}  // namespace

int CompareTextIgnoreCase(std::string_view a, std::string_view b) {
  return Sign(platform::CompareTextCp1252(a, b));
}

int LocaleCompareText(uint32_t locale, const char* a, const char* b, bool ignoreCase,
                      int maxLen) {
  if (locale == 0) {
    size_t count = maxLen > 0 ? static_cast<size_t>(maxLen) : std::strlen(a) + 1;
    return CompareTextBytes(a, b, count, ignoreCase);
  }
  std::string_view x(a), y(b);
  if (maxLen > 0) {
    x = x.substr(0, static_cast<size_t>(maxLen));
    y = y.substr(0, static_cast<size_t>(maxLen));
  }
  return icu_locale::Compare(locale, x, y, ignoreCase);
}

int LocaleCompareChar(uint32_t locale, char a, char b) {
  if (locale == 0) {
    auto x = static_cast<unsigned char>(a), y = static_cast<unsigned char>(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return icu_locale::Compare(locale, std::string_view(&a, 1), std::string_view(&b, 1), false);
}

int CompareCharLocale(uint32_t locale, char a, char b) { return LocaleCompareChar(locale, a, b); }

int CompareCharAt(uint32_t locale, const char* p, const char* q) {
  return LocaleCompareChar(locale, *p, *q);
}

const char* NextChar(uint32_t /*locale*/, const char* p) { return *p ? p + 1 : p; }

void LocaleUpperCase(uint32_t locale, char* buf) { icu_locale::MapCase(locale, buf, true); }

void LocaleLowerCase(uint32_t locale, char* buf) { icu_locale::MapCase(locale, buf, false); }

int LocaleCompareWide(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  return icu_locale::CompareWide(locale, a, b, ignoreCase);
}

void LocaleMapCaseWide(uint32_t locale, char16_t* units, size_t count, bool upper) {
  icu_locale::MapCaseWide(locale, units, count, upper);
}

std::u16string Cp1252ToWide(std::string_view text) { return icu_locale::Cp1252ToWide(text); }

bool IsInstalledLocale(uint32_t locale) { return icu_locale::IsInstalled(locale); }

// The rules, applied at name position i and mask position j:
//  1. a mask rest that is exactly the wildcard matches anything;
//  2. an empty name rest matches only an empty mask rest;
//  3. an escape followed by a character must equal the name's character;
//  4. a wildcard matches the rest of the mask, or one more name character;
//  5. with SqlWildcards, "_" takes one name character;
//  6. otherwise the characters must be equal.
// Evaluated from the ends backwards over two rows of the (i, j) table, so
// the work is bounded by the product of the lengths.
bool MatchesMask(std::string_view name, std::string_view mask, bool sqlWildcards,
                 bool caseSensitive, std::string_view escape) {
  const char wild = sqlWildcards ? '%' : '*';
  const size_t n = name.size(), m = mask.size();
  auto same = [&](char a, char b) {
    return caseSensitive ? a == b : platform::UpperCp1252(a) == platform::UpperCp1252(b);
  };
  std::vector<char> next(m + 2, 0), cur(m + 2, 0);  // rows i + 1 and i
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      bool r;
      if (m - j == 1 && mask[j] == wild) {
        r = true;
      } else if (i == n) {
        r = j == m;
      } else if (j == m) {
        r = false;
      } else if (escape.size() == 1 && mask[j] == escape[0] && m - j > 1) {
        r = same(mask[j + 1], name[i]) && next[j + 2];
      } else if (mask[j] == wild) {
        r = cur[j + 1] || next[j];
      } else if (sqlWildcards && mask[j] == '_') {
        r = next[j + 1];
      } else {
        r = same(name[i], mask[j]) && next[j + 1];
      }
      cur[j] = r;
    }
    std::swap(next, cur);
  }
  return next[0];
}

// One pass with a single back-tracking point: the last "%" seen and the text
// position it was seen at. A mismatch goes back to it with the text one
// character further on; a back-tracking point whose text is used up ends the
// search (false), and a "%" is taken also when the text is used up, so that
// "" matches "%%".
bool LikeMatch(uint32_t locale, const char* text, const char* pattern, char escapeChar) {
  const char* t = text;
  const char* p = pattern;
  const char* backPattern = nullptr;  // just after the "%"
  const char* backText = nullptr;
  auto backtrack = [&]() {
    if (!backPattern || *backText == '\0') return false;
    backText = NextChar(locale, backText);
    t = backText;
    p = backPattern;
    return true;
  };
  for (;;) {
    if (p[0] == '%' && p[1] == '\0') return true;
    const bool escaped = escapeChar != '\0' && *p == escapeChar;
    const char* literal = escaped ? p + 1 : p;
    if (!escaped && *p == '%') {
      backPattern = p + 1;
      backText = t;
      ++p;
      continue;
    }
    if (*t == '\0') {
      if (*literal == '\0') return true;
      if (!backtrack()) return false;
      continue;
    }
    if (!escaped && *p == '_') {
      t = NextChar(locale, t);
      ++p;
      continue;
    }
    if (*literal != '\0' && CompareCharAt(locale, t, literal) == 0) {
      t = NextChar(locale, t);
      p = literal + 1;
      continue;
    }
    if (!backtrack()) return false;
  }
}

}  // namespace ov::dbengine
