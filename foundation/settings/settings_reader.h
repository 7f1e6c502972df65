// Reads and rewrites of settings keys shared by the settings object's section
// routines.
//
// TSettingsReader reads the values of one open key with the defaults of the
// settings table (settings_defaults.h) or the caller's. A value stored with
// another registry type than the setting's counts as missing for that read
// only: the default is used in memory, the value is logged (with its section
// and name) and is never overwritten, and the load goes on. A missing value
// gets its default written back when the key is open for writing.
//
// RecreateKey starts a delete-and-rewrite of a list key on one registry
// object: every change made through that object until it is closed reaches
// the store file in one save, so a crash leaves the old list or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/texts/definitions.h"
#include "platform/registry.h"

namespace ov::foundation {

// RegistryRoot + "\" + section.
std::string SettingsKey(std::string_view section);
// "Modem <n>", the key of modem n in the modem, rule and client sections.
std::string ModemKeyName(int32_t n);
// The subkey names of an absolute key (read-only); none when it is missing.
StringList SubKeyNames(std::string_view key);

class TSettingsReader {
 public:
  // `section` is the key below RegistryRoot whose table defaults apply (the
  // table's pattern for keys such as "Modems\Modem %d"); `proc` names the
  // loader in the log.
  TSettingsReader(platform::Registry& reg, std::string_view section, std::string_view proc);

  // With the table's default; a name the table lacks raises std::logic_error.
  bool Bool(std::string_view name);
  int32_t Int(std::string_view name);
  // The low byte of the integer: the one-byte fields and enumerations.
  uint8_t Byte(std::string_view name) { return static_cast<uint8_t>(Int(name)); }
  std::string Text(std::string_view name);

  bool Bool(std::string_view name, bool def);
  int32_t Int(std::string_view name, int32_t def);
  std::string Text(std::string_view name, std::string_view def);
  // Dates and date-times are 8-byte binary values.
  TDateTime Date(std::string_view name, TDateTime def);
  TDateTime DateTime(std::string_view name, TDateTime def);

  // True when the value is missing or has the type (for Binary: exactly
  // `binarySize` bytes when that is not 0); otherwise logs it and gives False.
  bool Usable(std::string_view name, platform::RegDataType type, int binarySize = 0);

  platform::Registry& Reg() { return reg_; }

 private:
  platform::Registry& reg_;
  std::string section_;
  std::string proc_;
};

// Logs a settings problem to the hub's error view (source "Settings").
void LogSettingsProblem(std::string_view proc, std::string_view message);

// Deletes the absolute key `key` with its tree and opens it anew, created,
// on `reg`. The delete is held back until `reg` closes its key, together
// with everything written through `reg` meanwhile. False when the key cannot
// be created.
bool RecreateKey(platform::Registry& reg, std::string_view key);

}  // namespace ov::foundation
