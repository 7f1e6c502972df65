#include "datastore/access/db_server_login.h"

#include "foundation/settings/pass_man.h"
#include "foundation/utils/device_facts.h"
#include "platform/registry.h"

namespace ov::datastore {

namespace {

std::string InstallationText(const char* value, std::string_view fallback) {
  platform::Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(foundation::InstallationKey) || !reg.ValueExists(value)) return std::string(fallback);
  std::string text = reg.ReadString(value);
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

std::string ServerDBUserName() { return "FAX SERVER ON " + foundation::GetLocalComputerName(); }

std::string MakeServerDBUserPassword(std::string_view userName) {
  return InstallationText(kDBServerPasswordPrefixValue, kDefaultDBServerPasswordPrefix) + std::string(userName);
}

std::string DBServerAdminPassword() {
  return InstallationText(kDBServerAdminPasswordValue, kDefaultDBServerAdminPassword);
}

std::string DBServerEncryptionPassword(std::string_view engineDefault) {
  return InstallationText(kDBServerEncryptionPasswordValue, engineDefault);
}

}  // namespace ov::datastore
