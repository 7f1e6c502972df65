// The network clients' settings as the registry holds them under
// RegistryRoot "\Network Clients\<client>": the job priority and, in the
// subkeys "Modem %d", each modem's 52-byte privilege record (layout in
// foundation/settings/client_privileges.h). Read-only: nothing is written
// back. Used by the client master list and the client object writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::datastore {

// Privilege bits of the set (ClientPrivilegeNames).
inline constexpr uint8_t kPrivilegeAdministrator = 0x01;
inline constexpr uint8_t kPrivilegeCanSend = 0x02;
inline constexpr uint8_t kPrivilegeSeeAllOutgoing = 0x04;
inline constexpr uint8_t kPrivilegeIncomingVisible = 0x08;
inline constexpr uint8_t kPrivilegeCanAutoImport = 0x10;
inline constexpr uint8_t kPrivilegeCheckInOut = 0x20;

// Modems "Modems Configured"; 0 when missing.
int32_t ModemsConfigured();
// The client's key, absolute.
std::string ClientKeyPath(std::string_view client);
// The key's "Modem %d" subkey, absolute.
std::string ClientModemKeyPath(std::string_view client, int32_t modem);
// "Priority" of the client's key; 1 when the key or the value is missing
// or the value cannot be read.
int32_t ReadClientPriority(std::string_view client);
// The privilege byte (offset 48) of the modem's "Privileges", read into a
// 52-byte record; nothing when the subkey or the value is missing. A value
// too short to reach the byte gives the full set. Raises the registry's
// error for a value longer than the record or of another type.
std::optional<uint8_t> ReadModemPrivileges(std::string_view client, int32_t modem);

}  // namespace ov::datastore
