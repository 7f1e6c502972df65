/*
 * Reads each client's settings through a registry handle opened anew on every call, so nothing is
 * cached here. The two path builders feed the readers, the modem path being the client path plus
 * one more level. A key that cannot be opened gives a default, zero or nothing instead of an
 * error.
 */
#include "datastore/server/client_keys.h"

#include "foundation/settings/client_privileges.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/settings_reader.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::datastore {

using foundation::TClientPrivilegeRecord;
using platform::Registry;

int32_t ModemsConfigured() {
  Registry reg;
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey("Modems"))) return 0;
  return foundation::ReadRegIntDef(reg, "Modems Configured", foundation::DefaultInt("Modems", "Modems Configured"));
}

std::string ClientKeyPath(std::string_view client) {
  return foundation::SettingsKey("Network Clients\\" + std::string(client));
}

std::string ClientModemKeyPath(std::string_view client, int32_t modem) {
  return ClientKeyPath(client) + "\\" + platform::Format("Modem %d", {modem});
}

int32_t ReadClientPriority(std::string_view client) {
  // The default is looked up under the literal pattern with "%s", not under the client's name.
  const int32_t def = foundation::DefaultInt("Network Clients\\%s", "Priority");
  try {
    Registry reg;
    if (!reg.OpenKeyReadOnly(ClientKeyPath(client))) return def;
    return foundation::ReadRegIntDef(reg, "Priority", def);
  } catch (const platform::RegistryError&) {
    return def;
  }
}

std::optional<uint8_t> ReadModemPrivileges(std::string_view client, int32_t modem) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(ClientModemKeyPath(client, modem)) || !reg.ValueExists("Privileges")) return std::nullopt;
  foundation::TClientPrivilegeBytes bytes{};
  // Set before the read, which overwrites only as many bytes as the value holds: a 10-byte value
  // fills bytes 0 to 9 and leaves byte 48 at this default.
  bytes[offsetof(TClientPrivilegeRecord, Privileges)] = foundation::DefaultClientPrivileges;
  reg.ReadBinaryData("Privileges", bytes.data(), static_cast<int>(bytes.size()));
  return foundation::ClientPrivilegesFromBytes(bytes).Privileges;
}

}  // namespace ov::datastore
