/*
 * Reads typed settings from a registry key the caller has opened, and builds, lists and recreates
 * keys below RegistryRoot. A read given only a name takes its default from the defaults table and
 * passes it to the overload with a default. That overload asks Usable first and calls the registry
 * helper only if the stored type fits. A misfit is reported through LogSettingsProblem and the
 * default is returned.
 */
#include "foundation/settings/settings_reader.h"

#include "foundation/settings/global_state.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/hub_posting.h"
#include "platform/text.h"

namespace ov::foundation {

using platform::RegDataType;
using platform::Registry;

std::string SettingsKey(std::string_view section) { return std::string(RegistryRoot) + "\\" + std::string(section); }

std::string ModemKeyName(int32_t n) { return "Modem " + std::to_string(n); }

StringList SubKeyNames(std::string_view key) {
  StringList names;
  GetSubKeyNames(key, names);
  return names;
}

void LogSettingsProblem(std::string_view proc, std::string_view message) {
  PostErrorLog(GetHubWindow(), "Settings", "options", proc, message);
}

// Opens nothing: `reg` is held by reference, so it must outlive the reader and have its key open
// before the first read. The section only selects table defaults.
TSettingsReader::TSettingsReader(Registry& reg, std::string_view section, std::string_view proc)
    : reg_(reg), section_(section), proc_(proc) {}

bool TSettingsReader::Usable(std::string_view name, RegDataType type, int binarySize) {
  // A missing value reports Unknown and passes, so the read helper deals with the default.
  const RegDataType stored = reg_.GetDataType(name);
  if (stored == RegDataType::Unknown) return true;
  // The size is asked for only when a Binary value with a required size is wanted; a date stored
  // in 4 bytes fails against 8.
  if (stored == type && (type != RegDataType::Binary || binarySize == 0 || reg_.GetDataSize(name) == binarySize))
    return true;
  // The path below RegistryRoot names the section.
  std::string where = reg_.CurrentPath();
  const std::string_view root = RegistryRoot;
  // The extra 1 removes the backslash after the root, leaving just the section for the log.
  if (where.size() > root.size() && platform::SameTextCp1252(std::string_view(where).substr(0, root.size()), root))
    where.erase(0, root.size() + 1);
  LogSettingsProblem(proc_, where + " \"" + std::string(name) + "\" has the wrong type; its default is used");
  return false;
}

// The default is looked up before the registry is touched, so an unknown name raises even when the
// value is stored.
bool TSettingsReader::Bool(std::string_view name) { return Bool(name, DefaultBool(section_, name)); }
int32_t TSettingsReader::Int(std::string_view name) { return Int(name, DefaultInt(section_, name)); }
std::string TSettingsReader::Text(std::string_view name) { return Text(name, DefaultText(section_, name)); }

bool TSettingsReader::Bool(std::string_view name, bool def) {
  return Usable(name, RegDataType::Integer) ? ReadRegBoolDef(reg_, name, def) : def;
}

int32_t TSettingsReader::Int(std::string_view name, int32_t def) {
  return Usable(name, RegDataType::Integer) ? ReadRegIntDef(reg_, name, def) : def;
}

std::string TSettingsReader::Text(std::string_view name, std::string_view def) {
  return Usable(name, RegDataType::String) ? ReadRegStrDef(reg_, name, def) : std::string(def);
}

TDateTime TSettingsReader::Date(std::string_view name, TDateTime def) {
  return Usable(name, RegDataType::Binary, sizeof(double)) ? ReadRegDateDef(reg_, name, def) : def;
}

TDateTime TSettingsReader::DateTime(std::string_view name, TDateTime def) {
  return Usable(name, RegDataType::Binary, sizeof(double)) ? ReadRegDateTimeDef(reg_, name, def) : def;
}

bool RecreateKey(Registry& reg, std::string_view key) {
  // With a key of the same root open, the delete is not saved on its own.
  if (!reg.HasOpenKey() && !reg.OpenKey(RegistryRoot, true)) return false;
  // The result is not checked; success depends only on the open below, which creates the key.
  reg.DeleteKey(key);
  return reg.OpenKey(key, true);
}

}  // namespace ov::foundation
