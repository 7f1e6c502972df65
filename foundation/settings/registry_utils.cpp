/*
 * Reads single settings with a fallback, and prunes subkeys. Each reader tests for the value,
 * returns it if present, and otherwise goes through WriteBack before returning the default. They
 * work on the key the caller has already opened, while the two pruning routines open and close
 * their own key on the same Registry object.
 */
#include "foundation/settings/registry_utils.h"

#include "foundation/utils/list_utils.h"

namespace ov::foundation {
namespace {

using platform::KEY_CREATE_SUB_KEY;
using platform::KEY_SET_VALUE;

bool CanWrite(const Registry& reg) {
  // Both rights are required; a key opened with just one of them counts as read-only.
  constexpr uint32_t kWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
  return (reg.CurrentAccess() & kWrite) == kWrite;
}

// Writes the default back; a failure to write is swallowed.
template <class Write>
void WriteBack(Registry& reg, Write write) {
  if (!CanWrite(reg)) return;
  // The reader returns its default whether or not the write succeeds; exceptions other than
  // RegistryError still reach the caller.
  try {
    write();
  } catch (const platform::RegistryError&) {
  }
}

// An empty keep list makes the test false for each name, so all subkeys go. The names are fetched
// once, before the first deletion.
template <class Keep>
void DeleteSubKeys(Registry& reg, std::string_view keyPath, Keep keep) {
  if (!reg.OpenKey(keyPath, false)) return;
  if (reg.HasSubKeys())
    for (const auto& name : reg.GetKeyNames())
      if (!keep(name)) reg.DeleteKey(name);
  reg.CloseKey();
}

}  // namespace

bool ReadRegBoolDef(Registry& reg, std::string_view name, bool def) {
  if (reg.ValueExists(name)) return reg.ReadBool(name);
  WriteBack(reg, [&] { reg.WriteBool(name, def); });
  return def;
}

int32_t ReadRegIntDef(Registry& reg, std::string_view name, int32_t def) {
  if (reg.ValueExists(name)) return reg.ReadInteger(name);
  WriteBack(reg, [&] { reg.WriteInteger(name, def); });
  return def;
}

std::string ReadRegStrDef(Registry& reg, std::string_view name, std::string_view def) {
  if (reg.ValueExists(name)) return reg.ReadString(name);
  WriteBack(reg, [&] { reg.WriteString(name, def); });
  return std::string(def);
}

TDateTime ReadRegDateDef(Registry& reg, std::string_view name, TDateTime def) {
  if (reg.ValueExists(name)) return reg.ReadDate(name);
  WriteBack(reg, [&] { reg.WriteDate(name, def); });
  return def;
}

TDateTime ReadRegDateTimeDef(Registry& reg, std::string_view name, TDateTime def) {
  if (reg.ValueExists(name)) return reg.ReadDateTime(name);
  WriteBack(reg, [&] { reg.WriteDateTime(name, def); });
  return def;
}

void DeleteSubKeysExcept(Registry& reg, std::string_view keyPath, const std::vector<std::string_view>& keep) {
  DeleteSubKeys(reg, keyPath, [&](const std::string& name) { return TextInOpenArray(name, keep); });
}

void DeleteSubKeysNotListed(Registry& reg, std::string_view keyPath, const StringList& keep) {
  DeleteSubKeys(reg, keyPath, [&](const std::string& name) { return ListContainsText(keep, name, true); });
}

}  // namespace ov::foundation
