/*
 * Builds the engine's list of locales from those ICU supports and gives each a 256-entry character
 * order, worked out when first asked for. LoadLocales has to run before a look-up by name or code
 * can find an entry. A code that is not in the list gets the plain byte order.
 */
#include "dbengine/core/text/locales.h"

#include <algorithm>
#include <numeric>

#include "dbengine/core/text/icu_locale.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

constexpr uint32_t kGermanPhoneBook = 0x10407;

const TOVDBCharOrderTable& IdentityTable() {
  static const TOVDBCharOrderTable table = [] {
    TOVDBCharOrderTable t;
    std::iota(t.begin(), t.end(), 0);
    return t;
  }();
  return table;
}

}  // namespace

TOVDBLocale::TOVDBLocale(uint32_t code, std::string name, std::string abbreviation)
    : code_(code), name_(std::move(name)), abbreviation_(std::move(abbreviation)) {}

const TOVDBCharOrderTable& TOVDBLocale::CharOrderTable() const {
  std::call_once(built_, [this] {
    std::iota(table_.begin(), table_.end(), 0);
    // The sort is stable, so characters the locale ranks as equal keep their byte order; the
    // control characters below 32 take no part.
    if (code_ != 0)
      std::stable_sort(table_.begin() + 32, table_.end(), [this](uint8_t a, uint8_t b) {
        return LocaleCompareChar(code_, static_cast<char>(a), static_cast<char>(b)) < 0;
      });
  });
  return table_;
}

void TOVDBLocaleList::LoadLocales() {
  locales_.clear();
  for (icu_locale::LocaleInfo& info : icu_locale::SupportedLocales()) {
    if (info.abbreviation.empty()) continue;
    const auto langId = static_cast<uint16_t>(info.code & 0xFFFF);
    locales_.push_back(std::make_unique<TOVDBLocale>(info.code, info.name, info.abbreviation));
    // 0x0407 splits into primary language 7 and sublanguage 1, German (Germany). The added code
    // has the same low 16 bits and a sort identifier of 1 above them.
    if (PrimaryLangID(langId) == 7 && SubLangID(langId) == 1)
      locales_.push_back(
          std::make_unique<TOVDBLocale>(kGermanPhoneBook, "German (German Phone Book)", "DEP"));
  }
  std::stable_sort(locales_.begin(), locales_.end(), [](const auto& a, const auto& b) {
    // Names that differ only in case fall back to byte order, so their places do not depend on the
    // order ICU lists them in.
    const int r = platform::CompareTextCp1252(a->LocaleName(), b->LocaleName());
    return r != 0 ? r < 0 : a->LocaleName() < b->LocaleName();
  });
  // Inserted after the sort so that it comes first whatever its name; FindLocale falls back to the
  // front entry.
  locales_.insert(locales_.begin(), std::make_unique<TOVDBLocale>(0, "ANSI Standard", "ANSI"));
}

bool TOVDBLocaleList::IsValidLocaleCode(uint32_t code) const {
  return code == 0 || IsInstalledLocale(code);
}

bool TOVDBLocaleList::LocaleNameExists(std::string_view name) const {
  return std::any_of(locales_.begin(), locales_.end(),
                     [&](const auto& l) { return platform::SameTextCp1252(l->LocaleName(), name); });
}

// A result of 0 is also the code of "ANSI Standard"; LocaleNameExists tells that entry from an
// unknown name.
uint32_t TOVDBLocaleList::LocaleCodeOfName(std::string_view name) const {
  for (const auto& l : locales_)
    if (platform::SameTextCp1252(l->LocaleName(), name)) return l->LocaleCode();
  return 0;
}

const TOVDBCharOrderTable& TOVDBLocaleList::FindLocale(uint32_t code) const {
  for (const auto& l : locales_)
    if (l->LocaleCode() == code) return l->CharOrderTable();
  return locales_.empty() ? IdentityTable() : locales_.front()->CharOrderTable();
}

const TOVDBCharOrderTable& TOVDBLocaleList::GetCharOrderTable(const TOVDBLocale& locale) {
  return locale.CharOrderTable();
}

}  // namespace ov::dbengine
