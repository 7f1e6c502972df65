/*
 * Works out which password each database log-on uses. Two registry places are asked in turn: the
 * installation's own plain text under HKEY_LOCAL_MACHINE, then the enciphered values of the
 * secrets section, and a built-in or caller-given default closes the chain. Nothing is kept
 * between calls, so a password stored with StoreDBServerSecret is found by the next lookup unless
 * the installation sets its own.
 */
#include "datastore/access/db_server_login.h"

#include <stdexcept>

#include "foundation/settings/pass_man.h"
#include "foundation/utils/device_facts.h"
#include "foundation/texts/definitions.h"
#include "platform/registry.h"

namespace ov::datastore {

namespace {

// A key that cannot be opened, a missing value and an empty value all end in `fallback`, so an
// installation cannot set a secret to empty text.
std::string InstallationText(const char* value, std::string_view fallback) {
  platform::Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(foundation::InstallationKey) || !reg.ValueExists(value)) return std::string(fallback);
  std::string text = reg.ReadString(value);
  return text.empty() ? std::string(fallback) : text;
}

std::string SecretsKey() { return std::string(foundation::RegistryRoot) + "\\" + kDBServerSecretsSection; }

// The installation's value, else the stored one, else `fallback`.
std::string SecretText(const char* installationValue, const char* storedValue, std::string_view fallback) {
  if (InstallationSetsDBServerSecret(installationValue)) return InstallationText(installationValue, fallback);
  std::string stored = StoredDBServerSecret(storedValue);
  return stored.empty() ? std::string(fallback) : stored;
}

}  // namespace

bool InstallationSetsDBServerSecret(const char* value) { return !InstallationText(value, "").empty(); }

// An absent key or value returns before the cipher is used; callers take the empty result as "none
// stored" and go on to their default.
std::string StoredDBServerSecret(const char* value) {
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(SecretsKey()) || !reg.ValueExists(value)) return {};
  return foundation::TPassMan().DecryptPassword(reg.ReadString(value));
}

void StoreDBServerSecret(const char* value, std::string_view plain) {
  platform::Registry reg;
  if (!reg.OpenKey(SecretsKey(), true)) throw std::runtime_error("the database server's secrets cannot be stored");
  reg.WriteString(value, foundation::TPassMan().EncryptPassword(plain));
  // Saved now, or the start stops here: a secret the server took but the
  // settings lost would lock the fax server out.
  reg.CloseKey();
}

std::string ServerDBUserName() { return "FAX SERVER ON " + foundation::GetLocalComputerName(); }

// A stored password is returned whole, without `userName`; the name is appended only to a prefix.
// When the installation sets a prefix, the stored password is not even read.
std::string MakeServerDBUserPassword(std::string_view userName) {
  if (!InstallationSetsDBServerSecret(kDBServerPasswordPrefixValue)) {
    std::string stored = StoredDBServerSecret(kStoredServerPasswordValue);
    if (!stored.empty()) return stored;
  }
  return InstallationText(kDBServerPasswordPrefixValue, kDefaultDBServerPasswordPrefix) + std::string(userName);
}

std::string DBServerAdminPassword() {
  return SecretText(kDBServerAdminPasswordValue, kStoredAdminPasswordValue, kDefaultDBServerAdminPassword);
}

std::string DBServerEncryptionPassword(std::string_view engineDefault) {
  return SecretText(kDBServerEncryptionPasswordValue, kStoredEncryptionPasswordValue, engineDefault);
}

}  // namespace ov::datastore
