// The log-ons of the fax server on the database server: its own user, the
// password built from that user's name, and the server's administrator.
//
// The administrator password, the password prefix and the remote
// encryption password are settings of the installation (HKEY_LOCAL_MACHINE,
// read-only, never written back), like the password cipher key; their
// values are never logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace ov::datastore {

inline constexpr const char* kDBServerAdminUser = "Admin";
inline constexpr const char* kDBServerAdminPasswordValue = "DB Server Admin Password";
inline constexpr const char* kDBServerPasswordPrefixValue = "DB Server Password Prefix";
inline constexpr const char* kDBServerEncryptionPasswordValue = "DB Server Encryption Password";
inline constexpr const char* kDefaultDBServerAdminPassword = "QXTorel";
// Seven letters and an underscore.
inline constexpr const char* kDefaultDBServerPasswordPrefix = "OrvaneS_";

// "FAX SERVER ON " followed by this computer's name.
std::string ServerDBUserName();
// The prefix followed by the user name unchanged.
std::string MakeServerDBUserPassword(std::string_view userName);
std::string DBServerAdminPassword();
// The key of the sessions' remote encryption; `engineDefault` (the engine's
// default a new session has) when the installation sets none.
std::string DBServerEncryptionPassword(std::string_view engineDefault);

}  // namespace ov::datastore
