// The engine's collation service for locales other than 0, over ICU.
//
// A locale is a 32-bit Windows locale identifier; ICU maps it to one of its
// locales (0x0407 is de_DE, 0x10407 de_DE with the phone-book collation).
// Texts are Windows-1252 and travel to ICU as UTF-16, one code unit per byte.
// Comparisons follow the engine's rule for a locale: string sort (marks and
// punctuation count), non-spacing marks ignored, letter case counting unless
// asked to ignore it. A code for which ICU has no locale data is not
// installed; the functions here then behave as locale 0 does (byte order,
// Windows-1252 case rules), as FindLocale falls back to the identity table.
// Internal to dbengine/core; callers use locale_text.h and locales.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine::icu_locale {

// True when ICU has locale data for the code (never for 0).
bool IsInstalled(uint32_t lcid);

// -1, 0 or 1. REQUIRES: lcid != 0.
int Compare(uint32_t lcid, std::string_view a, std::string_view b, bool ignoreCase);

// Linguistic upper or lower casing of a zero-terminated buffer in place; a
// character whose mapping is not a single character of the code page stays.
void MapCase(uint32_t lcid, char* buf, bool upper);

// Wide texts (UTF-16 code units). Locale 0, or one without data, orders
// them by code point and cases them by the simple Unicode mappings; a
// mapping never changes the number of code units.
int CompareWide(uint32_t lcid, std::u16string_view a, std::u16string_view b, bool ignoreCase);
void MapCaseWide(uint32_t lcid, char16_t* units, size_t count, bool upper);
// The Windows-1252 text as UTF-16 code units.
std::u16string Cp1252ToWide(std::string_view text);

struct LocaleInfo {
  uint32_t code;
  std::string name;          // "German (Germany)", Windows-1252
  std::string abbreviation;  // "DEU"
};

// The locales with a language and a country that ICU supports, one per
// 16-bit language identifier, in no particular order.
std::vector<LocaleInfo> SupportedLocales();

}  // namespace ov::dbengine::icu_locale
