/*
 * Keeps the server's two port numbers in the registry and writes the desktop entry that starts its
 * program at log-on. The port functions differ only in value name and default and share one read
 * and one write helper. The autostart part works on a file instead and reports success to its
 * caller.
 */
#include "datastore/access/db_server_ports.h"

#include <unistd.h>

#include <filesystem>

#include "foundation/settings/autostart.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "platform/registry.h"

namespace ov::datastore {

namespace {

constexpr const char* kAutoStartEntry = "orvane-fax-database-server.desktop";
constexpr const char* kAutoStartName = "Orvane Fax Database Server";

int32_t ReadPort(const char* value, int32_t fallback) {
  platform::Registry reg;
  if (!reg.OpenKey(foundation::SettingsKey("General"), true)) return fallback;
  return foundation::ReadRegIntDef(reg, value, fallback);
}

// The port is stored as given, with no range check here. When the key cannot be opened nothing is
// written and the caller is not told.
void WritePort(const char* value, int32_t port) {
  platform::Registry reg;
  if (!reg.OpenKey(foundation::SettingsKey("General"), true)) return;
  reg.WriteInteger(value, port);
}

}  // namespace

int32_t GetDBServerMainPort() { return ReadPort("Main Port", kDefaultDBServerMainPort); }
int32_t GetDBServerAdminPort() { return ReadPort("Admin Port", kDefaultDBServerAdminPort); }
void SetDBServerMainPort(int32_t port) { WritePort("Main Port", port); }
void SetDBServerAdminPort(int32_t port) { WritePort("Admin Port", port); }

std::string DBServerAutoStartFile() { return foundation::AutoStartFolder() + "/" + kAutoStartEntry; }

bool SetDBServerAutoStart(const std::string& program, const std::string& arguments) {
  const std::string folder = foundation::AutoStartFolder();
  std::error_code ec;
  // The error_code overload gives false instead of throwing when the folder cannot be examined.
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0) return false;
  // A desktop entry is read line by line, so a line break in either text would start a new key:
  // arguments of "a\nHidden=true" would add a Hidden line.
  if (program.empty() || program.find_first_of("\r\n") != std::string::npos ||
      arguments.find_first_of("\r\n") != std::string::npos)
    return false;
  const std::string text = std::string("[Desktop Entry]\nType=Application\nName=") + kAutoStartName +
                           "\nExec=" + foundation::DesktopExecLine(program, arguments) + "\nTerminal=false\n";
  return foundation::WriteFileAtomically(DBServerAutoStartFile(), text);
}

}  // namespace ov::datastore
