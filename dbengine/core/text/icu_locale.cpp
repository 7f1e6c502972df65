/*
 * Compares and case-maps Windows-1252 and UTF-16 text by Windows locale code, using ICU.
 * Comparisons and the 8-bit case mapping first ask IsInstalled and fall back to rules without a
 * locale when ICU has no data for the code. Collators and case tables are built on first use,
 * cached by code under a mutex and kept until the process ends, so pointers and references to them
 * stay valid after the lock is released. Windows-1252 text reaches ICU through one shared
 * byte-to-unit table.
 */
#include "dbengine/core/text/icu_locale.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/text.h"

namespace ov::dbengine::icu_locale {
namespace {

// UTF-16 code unit of every Windows-1252 byte, and the way back.
struct CodePage {
  std::array<char16_t, 256> unit{};
  std::map<char16_t, unsigned char> byteOf;
  CodePage() {
    for (int b = 0; b < 256; ++b) {
      std::string one(1, static_cast<char>(b));
      unit[b] = icu::UnicodeString::fromUTF8(platform::Cp1252ToUtf8(one)).charAt(0);
      // emplace keeps the first entry, so if two bytes gave the same unit, the lower byte would be
      // the way back.
      byteOf.emplace(unit[b], static_cast<unsigned char>(b));
    }
  }
};

const CodePage& Cp() {
  // The language guarantees that a local static is built once even when threads race here;
  // afterwards the tables are only read.
  static const CodePage cp;
  return cp;
}

icu::UnicodeString ToUnicode(std::string_view s) {
  const CodePage& cp = Cp();
  icu::UnicodeString out;
  // The cast to unsigned char matters where char is signed: byte 0xE9 would otherwise be a
  // negative index.
  for (char c : s) out.append(static_cast<char16_t>(cp.unit[static_cast<unsigned char>(c)]));
  return out;
}

// The ICU locale name of a code, or "" when ICU has no data for it.
std::string IcuName(uint32_t lcid) {
  if (lcid == 0) return {};
  char buf[ULOC_FULLNAME_CAPACITY];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(lcid, buf, sizeof buf, &err);
  if (U_FAILURE(err) || n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Codes with locale data: every specific ICU locale's code, and the codes
// that differ from one only in their sort identifier (0x10407).
const std::set<uint32_t>& InstalledCodes() {
  static const std::set<uint32_t> codes = [] {
    std::set<uint32_t> out;
    int32_t count = 0;
    const icu::Locale* all = icu::Locale::getAvailableLocales(count);
    for (int32_t i = 0; i < count; ++i) {
      uint32_t id = all[i].getLCID();
      // Keeps the language and country bits only. IsInstalled masks its argument the same way, so
      // 0x10407 is found as 0x0407.
      if (id != 0) out.insert(id & 0xFFFF);
    }
    return out;
  }();
  return codes;
}

// Collators by locale code and ignoreCase flag. The mutex guards the map, not the use of a
// finished collator.
struct Collators {
  std::mutex lock;
  std::map<std::pair<uint32_t, bool>, std::unique_ptr<icu::Collator>> byCode;
};

Collators& CollatorCache() {
  static Collators c;
  return c;
}

// A configured collator for the code; ICU collators are safe to share for
// their const operations once set up.
const icu::Collator* CollatorFor(uint32_t lcid, bool ignoreCase) {
  Collators& cache = CollatorCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // This inserts an empty slot for a new key. The failure returns below leave it empty, so a later
  // call tries again.
  auto& slot = cache.byCode[{lcid, ignoreCase}];
  if (!slot) {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale(IcuName(lcid).c_str()), err));
    if (U_FAILURE(err) || !c) return nullptr;
    // Primary strength compares base letters only, so "e" and "é" are equal whatever ignoreCase
    // says. The case level, switched on below for case-sensitive use, adds the difference between
    // "a" and "A" without bringing accents back. Non-ignorable handling makes spaces and
    // punctuation count.
    c->setStrength(icu::Collator::PRIMARY);
    c->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, err);
    c->setAttribute(UCOL_CASE_LEVEL, ignoreCase ? UCOL_OFF : UCOL_ON, err);
    // One check is enough for both calls, since ICU functions do nothing once err holds a failure.
    if (U_FAILURE(err)) return nullptr;
    slot = std::move(c);
  }
  return slot.get();
}

struct CaseTables {
  std::array<char, 256> upper{}, lower{};
};

// Builds both 256-byte tables for a code under the lock, so no caller sees a half-filled one.
// Entries are not removed, which keeps the returned reference valid.
const CaseTables& CaseTablesFor(uint32_t lcid) {
  static std::mutex lock;
  static std::map<uint32_t, std::unique_ptr<CaseTables>> tables;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[lcid];
  if (!slot) {
    slot = std::make_unique<CaseTables>();
    const CodePage& cp = Cp();
    icu::Locale loc(IcuName(lcid).c_str());
    // A byte keeps its value when its mapping does not fit one Windows-1252 byte: "ß" would become
    // the two letters "SS", and the Turkish capital of "i" is not in the code page. Text mapped
    // through the tables therefore keeps its length.
    auto mapped = [&](icu::UnicodeString s, char original) {
      if (s.length() == 1) {
        auto it = cp.byteOf.find(s.charAt(0));
        if (it != cp.byteOf.end()) return static_cast<char>(it->second);
      }
      return original;
    };
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      icu::UnicodeString s(static_cast<char16_t>(cp.unit[b]));
      // toUpper and toLower change the string they are called on, so each gets its own copy.
      icu::UnicodeString up(s), low(s);
      slot->upper[b] = mapped(up.toUpper(loc), c);
      slot->lower[b] = mapped(low.toLower(loc), c);
    }
  }
  return *slot;
}

// Windows' abbreviated language names of the common locales; any other
// locale gets its two-letter language code and the first letter of its
// country.
const std::map<uint32_t, const char*>& KnownAbbreviations() {
  static const std::map<uint32_t, const char*> names = {
      {0x0401, "ARA"}, {0x0402, "BGR"}, {0x0403, "CAT"}, {0x0404, "CHT"}, {0x0405, "CSY"},
      {0x0406, "DAN"}, {0x0407, "DEU"}, {0x0408, "ELL"}, {0x0409, "ENU"}, {0x040A, "ESP"},
      {0x040B, "FIN"}, {0x040C, "FRA"}, {0x040D, "HEB"}, {0x040E, "HUN"}, {0x040F, "ISL"},
      {0x0410, "ITA"}, {0x0411, "JPN"}, {0x0412, "KOR"}, {0x0413, "NLD"}, {0x0414, "NOR"},
      {0x0415, "PLK"}, {0x0416, "PTB"}, {0x0418, "ROM"}, {0x0419, "RUS"}, {0x041A, "HRV"},
      {0x041B, "SKY"}, {0x041C, "SQI"}, {0x041D, "SVE"}, {0x041E, "THA"}, {0x041F, "TRK"},
      {0x0421, "IND"}, {0x0422, "UKR"}, {0x0424, "SLV"}, {0x0425, "ETI"}, {0x0426, "LVI"},
      {0x0427, "LTH"}, {0x042A, "VIT"}, {0x0439, "HIN"}, {0x0804, "CHS"}, {0x0807, "DES"},
      {0x0809, "ENG"}, {0x080A, "ESM"}, {0x080C, "FRB"}, {0x0810, "ITS"}, {0x0813, "NLB"},
      {0x0814, "NON"}, {0x0816, "PTG"}, {0x0C04, "ZHH"}, {0x0C07, "DEA"}, {0x0C09, "ENA"},
      {0x0C0A, "ESN"}, {0x0C0C, "FRC"}, {0x1004, "ZHI"}, {0x1007, "DEL"}, {0x1009, "ENC"},
      {0x100C, "FRS"}, {0x1407, "DEC"}, {0x1409, "ENZ"}, {0x1809, "ENI"},
  };
  return names;
}

std::string Abbreviation(uint32_t lcid, const icu::Locale& loc) {
  auto it = KnownAbbreviations().find(lcid);
  if (it != KnownAbbreviations().end()) return it->second;
  std::string lang = loc.getLanguage();
  std::string country = loc.getCountry();
  // Without a two-letter language and a country the abbreviation stays empty. Otherwise "sw" and
  // "KE" give "SWK".
  if (lang.size() != 2 || country.empty()) return {};
  return platform::UpperCp1252(lang + country.substr(0, 1));
}

}  // namespace

bool IsInstalled(uint32_t lcid) {
  // The masked lookup finds the language and country, but collators and case tables are made from
  // the full code, so that must have an ICU name too.
  return lcid != 0 && InstalledCodes().count(lcid & 0xFFFF) > 0 && !IcuName(lcid).empty();
}

// Gives -1, 0 or 1. With a collator, 0 does not mean identical bytes, as accents are ignored.
int Compare(uint32_t lcid, std::string_view a, std::string_view b, bool ignoreCase) {
  const icu::Collator* c = IsInstalled(lcid) ? CollatorFor(lcid, ignoreCase) : nullptr;
  if (!c) {
    // No locale data: locale 0's rule.
    std::string x(a), y(b);
    if (ignoreCase) {
      x = platform::UpperCp1252(x);
      y = platform::UpperCp1252(y);
    }
    // std::string compares its characters as unsigned bytes, so 0xE9 sorts after "z" even where
    // char is signed.
    int r = x.compare(y);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  UErrorCode err = U_ZERO_ERROR;
  UCollationResult r = c->compare(ToUnicode(a), ToUnicode(b), err);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// Changes a zero-terminated text in place, one byte for one byte, so the buffer needs no spare
// room. The terminator is required, as it alone ends the loops.
void MapCase(uint32_t lcid, char* buf, bool upper) {
  if (!IsInstalled(lcid)) {
    for (; *buf; ++buf) *buf = upper ? platform::UpperCp1252(*buf) : platform::LowerCp1252(*buf);
    return;
  }
  const CaseTables& t = CaseTablesFor(lcid);
  const std::array<char, 256>& map = upper ? t.upper : t.lower;
  for (; *buf; ++buf) *buf = map[static_cast<unsigned char>(*buf)];
}

int CompareWide(uint32_t lcid, std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  icu::UnicodeString x(a.data(), static_cast<int32_t>(a.size())), y(b.data(), static_cast<int32_t>(b.size()));
  const icu::Collator* c = IsInstalled(lcid) ? CollatorFor(lcid, ignoreCase) : nullptr;
  if (!c) {
    if (ignoreCase) {
      // Without a collator, case folding replaces the locale's rules; x and y are copies, so the
      // caller's text is not changed.
      x.foldCase();
      y.foldCase();
    }
    // Code point order puts characters beyond U+FFFF last. Plain unit order would place their
    // surrogates, from 0xD800, before units such as 0xFFFD.
    const int r = x.compareCodePointOrder(y);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  UErrorCode err = U_ZERO_ERROR;
  UCollationResult r = c->compare(x, y, err);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// The locale parameter is ignored: "i" becomes "I" for Turkish as well, unlike in the 8-bit
// tables.
void MapCaseWide(uint32_t, char16_t* units, size_t count, bool upper) {
  // Unit by unit: surrogates and characters whose mapping leaves the basic
  // plane stay as they are, so the text keeps its length.
  for (size_t i = 0; i < count; ++i) {
    if (U16_IS_SURROGATE(units[i])) continue;
    // These are ICU's simple mappings, one character to one character, so "ß" stays as it is here
    // too.
    const UChar32 m = upper ? u_toupper(units[i]) : u_tolower(units[i]);
    if (m <= 0xFFFF && !U16_IS_SURROGATE(m)) units[i] = static_cast<char16_t>(m);
  }
}

std::u16string Cp1252ToWide(std::string_view text) {
  const icu::UnicodeString u = ToUnicode(text);
  // The length is passed because getBuffer does not promise a terminator.
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

std::vector<LocaleInfo> SupportedLocales() {
  std::vector<LocaleInfo> out;
  for (uint32_t code : InstalledCodes()) {
    // The upper six of the 16 bits hold the country part: 0x0007 has none and is skipped, while
    // 0x0407 leaves 0x0400 and is kept.
    if ((code & 0xFC00) == 0) continue;  // a language without a country
    icu::Locale loc(IcuName(code).c_str());
    icu::UnicodeString display;
    loc.getDisplayName(icu::Locale::getEnglish(), display);
    std::string utf8;
    display.toUTF8String(utf8);
    out.push_back({code, platform::Utf8ToCp1252(utf8), Abbreviation(code, loc)});
  }
  return out;
}

}  // namespace ov::dbengine::icu_locale
