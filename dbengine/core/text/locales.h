// The locales the engine knows and their character order tables.
//
// The list starts with the engine's own byte order, "ANSI Standard" with
// code 0, followed by the locales with locale data on this system, sorted by
// name (German (Germany) brings a second entry, the phone-book order
// 0x10407). Tables carry a locale code; cursors fetch its character order
// table when they open a table. The engine manager owns one list, filled at
// start-up and emptied at shut-down; look-ups read it without locks. An
// order table is built on first request, once, and kept with its entry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

using TOVDBCharOrderTable = std::array<uint8_t, 256>;

class TOVDBLocale : public TOVDBBaseObject {
 public:
  TOVDBLocale(uint32_t code, std::string name, std::string abbreviation);

  uint32_t LocaleCode() const { return code_; }
  const std::string& LocaleName() const { return name_; }
  const std::string& LocaleAbbreviation() const { return abbreviation_; }
  // Entry i is the character at place i of the locale's order: places 0 to
  // 31 hold characters 0 to 31, the rest follow LocaleCompareChar. Code 0
  // gives the identity.
  const TOVDBCharOrderTable& CharOrderTable() const;

 private:
  uint32_t code_;
  std::string name_;
  std::string abbreviation_;
  mutable std::once_flag built_;
  mutable TOVDBCharOrderTable table_{};
};

class TOVDBLocaleList {
 public:
  // Empties the list, then fills it as described above.
  void LoadLocales();
  void Clear() { locales_.clear(); }

  int Count() const { return static_cast<int>(locales_.size()); }
  const TOVDBLocale& Items(int index) const { return *locales_.at(static_cast<size_t>(index)); }

  // True for 0, otherwise whether locale data for the code is installed.
  bool IsValidLocaleCode(uint32_t code) const;
  // Names compare ignoring case.
  bool LocaleNameExists(std::string_view name) const;
  // 0 when no entry has the name.
  uint32_t LocaleCodeOfName(std::string_view name) const;
  // The table of the entry with the code, else that of entry 0 (the
  // identity, also when the list is empty).
  const TOVDBCharOrderTable& FindLocale(uint32_t code) const;
  static const TOVDBCharOrderTable& GetCharOrderTable(const TOVDBLocale& locale);

 private:
  std::vector<std::unique_ptr<TOVDBLocale>> locales_;
};

}  // namespace ov::dbengine
