// Locale comparison, case mapping and the engine's two wildcard matchers.
//
// A locale is a 32-bit Windows locale identifier. Locale 0 means no locale:
// texts compare as bytes and change case by the Windows-1252 rules. Any
// other installed locale collates through ICU (icu_locale.h) with the
// engine's rule: string sort, non-spacing marks ignored, case counting
// unless ignored. Comparison results are -1, 0 or 1. Comparisons in "the
// user's default locale" (names, masks, keywords) fold case by the
// Windows-1252 rules. Every function is reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::dbengine {

// Counted texts, ignoring case, over their full lengths.
int CompareTextIgnoreCase(std::string_view a, std::string_view b);

// Two zero-terminated texts. MaxLen 0 compares the whole texts, any other
// value the first MaxLen characters of each (a prefix comparison). Locale 0
// compares bytes (upper-cased first when IgnoreCase) and stops where both
// texts end.
int LocaleCompareText(uint32_t locale, const char* a, const char* b, bool ignoreCase,
                      int maxLen);
// Two characters; case counts. Locale 0 is byte order.
int LocaleCompareChar(uint32_t locale, char a, char b);
int CompareCharLocale(uint32_t locale, char a, char b);
// The characters at two buffer positions. Texts are single-byte, so this is
// LocaleCompareChar of the two bytes.
int CompareCharAt(uint32_t locale, const char* p, const char* q);
// P advanced by one character, never past the terminator.
const char* NextChar(uint32_t locale, const char* p);
// In place; locale 0 uses the Windows-1252 rules.
void LocaleUpperCase(uint32_t locale, char* buf);
// Wide texts in UTF-16 code units: the locale's collation (code point order
// for locale 0) and case mappings that keep the number of units.
int LocaleCompareWide(uint32_t locale, std::u16string_view a, std::u16string_view b, bool ignoreCase);
void LocaleMapCaseWide(uint32_t locale, char16_t* units, size_t count, bool upper);
std::u16string Cp1252ToWide(std::string_view text);
void LocaleLowerCase(uint32_t locale, char* buf);

// True when locale data for the code is installed (never for 0).
bool IsInstalledLocale(uint32_t locale);

// Name against a mask of names: "*" (or "%" with SqlWildcards) matches any
// run of characters, "_" one character with SqlWildcards only, and a
// one-character Escape text makes the next mask character literal.
// A mask that is the wildcard alone matches everything, the empty name too;
// otherwise an empty name matches only an empty mask.
bool MatchesMask(std::string_view name, std::string_view mask, bool sqlWildcards,
                 bool caseSensitive, std::string_view escape);

// The SQL LIKE test on zero-terminated texts: "%" any run, "_" one character,
// EscapeChar (0 for none) makes the next pattern character literal. Case
// counts; callers wanting a case-insensitive LIKE pass upper-cased texts.
bool LikeMatch(uint32_t locale, const char* text, const char* pattern, char escapeChar);

}  // namespace ov::dbengine
