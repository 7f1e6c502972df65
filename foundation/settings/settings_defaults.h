// The defaults of every setting the settings object keeps in the registry, in
// one table: section (under RegistryRoot), value name, type, default and the
// rule the loader applies. The settings object's loaders and every routine
// that reads one of these values straight from the registry take their
// defaults from here, so all readers agree.
//
// A modem's values have the section "Modems\Modem %d". A default that is
// computed at load time (the data path, the current date and time, a value
// derived from another) has `Computed` set; its `Default` is then empty.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ov::foundation {

enum class TSettingType : uint8_t { Boolean, Integer, Text, DateTime };

struct TSettingDefault {
  std::string_view Section;
  std::string_view Value;
  TSettingType Type;
  std::string_view Default;  // "0"/"1" for Booleans, decimal for integers
  std::string_view Rule;     // the loader's rule, empty when it just reads
  bool Computed = false;
};

inline constexpr const char* kModemSection = "Modems\\Modem %d";

std::span<const TSettingDefault> SettingDefaults();

// The entry of a section and value (names compared without regard to case);
// null when the table has none.
const TSettingDefault* FindSettingDefault(std::string_view section, std::string_view value);

// The defaults by type. Raises std::logic_error for a name the table lacks or
// an entry of another type, so a misspelt name fails in every test that reads it.
bool DefaultBool(std::string_view section, std::string_view value);
int32_t DefaultInt(std::string_view section, std::string_view value);
std::string DefaultText(std::string_view section, std::string_view value);

// The same for a modem's value.
inline bool ModemDefaultBool(std::string_view value) { return DefaultBool(kModemSection, value); }
inline int32_t ModemDefaultInt(std::string_view value) { return DefaultInt(kModemSection, value); }
inline std::string ModemDefaultText(std::string_view value) { return DefaultText(kModemSection, value); }

}  // namespace ov::foundation
