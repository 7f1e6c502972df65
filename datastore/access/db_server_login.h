// The log-ons of the fax server on the database server: its own user, the
// password built from that user's name, and the server's administrator.
//
// The administrator password, the password prefix and the remote
// encryption password are settings of the installation (HKEY_LOCAL_MACHINE,
// read-only, never written back), like the password cipher key; their
// values are never logged or shown. Where the installation leaves one at
// its default, a random value made when the database server was first
// started takes its place (Database Server under RegistryRoot, enciphered
// with the password manager's cipher).
#pragma once

#include <string>
#include <string_view>

namespace ov::datastore {

inline constexpr const char* kDBServerAdminUser = "Admin";
// Every log-on goes to the loopback address: the computer's own name may
// resolve to another one (127.0.1.1), where the server does not listen.
inline constexpr const char* kDBServerAddress = "127.0.0.1";
inline constexpr const char* kDBServerAdminPasswordValue = "DB Server Admin Password";
inline constexpr const char* kDBServerPasswordPrefixValue = "DB Server Password Prefix";
inline constexpr const char* kDBServerEncryptionPasswordValue = "DB Server Encryption Password";
inline constexpr const char* kDefaultDBServerAdminPassword = "QXTorel";
// Seven letters and an underscore.
inline constexpr const char* kDefaultDBServerPasswordPrefix = "OrvaneS_";

// The generated secrets: the values under RegistryRoot\Database Server.
inline constexpr const char* kDBServerSecretsSection = "Database Server";
inline constexpr const char* kStoredAdminPasswordValue = "Admin Password";
inline constexpr const char* kStoredEncryptionPasswordValue = "Encryption Password";
inline constexpr const char* kStoredServerPasswordValue = "Server Password";
inline constexpr const char* kStoredConfigPasswordValue = "Config Password";

// Whether the installation sets `value` (non-empty).
bool InstallationSetsDBServerSecret(const char* value);
// The deciphered stored value; empty when none is stored.
std::string StoredDBServerSecret(const char* value);
void StoreDBServerSecret(const char* value, std::string_view plain);

// "FAX SERVER ON " followed by this computer's name.
std::string ServerDBUserName();
// The installation's prefix followed by the user name unchanged when the
// installation sets a prefix; else the generated server password; else the
// default prefix followed by the user name.
std::string MakeServerDBUserPassword(std::string_view userName);
std::string DBServerAdminPassword();
// The key of the sessions' remote encryption; `engineDefault` (the engine's
// default a new session has) when the installation sets none.
std::string DBServerEncryptionPassword(std::string_view engineDefault);

}  // namespace ov::datastore
