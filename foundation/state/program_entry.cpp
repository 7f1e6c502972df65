/*
 * Turns start-up parameters into decisions and decides whether a stored update installer takes the
 * server's place. The parameter routines keep no state, and the text from RelayCommandOf is upper
 * case because RelayMessageOf compares exactly. PendingUpdateInstaller reads the install type
 * first, then matches the registry's installer path with the latest build, and removes file and
 * key once they have no further use.
 */
#include "foundation/state/program_entry.h"

#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::foundation {

bool HasStartupSwitch(const std::vector<std::string>& params) {
  // The size test passes over a lone "-" or "/"; just one leading sign is dropped, so "--startup"
  // does not count.
  for (const auto& p : params)
    if (p.size() > 1 && (p[0] == '-' || p[0] == '/') && platform::SameTextCp1252(std::string_view(p).substr(1), "startup"))
      return true;
  return false;
}

std::string JoinCommandLine(const std::vector<std::string>& params) {
  std::string line;
  for (const auto& p : params) line += " " + p;
  const size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = line.find_last_not_of(' ');
  // Blanks inside stay: "a", "" and "b" give "a  b" with two blanks.
  return line.substr(first, last - first + 1);
}

std::string RelayCommandOf(const std::vector<std::string>& params) {
  // "quit" alone gives "QUIT", but "quit" with a second parameter gives "SHOW".
  if (params.size() == 1) {
    const std::string upper = platform::UpperCp1252(params[0]);
    if (upper == "QUIT" || upper == "STOP") return upper;
  }
  return "SHOW";
}

platform::UINT RelayMessageOf(std::string_view command) {
  if (command == "QUIT") return WM_EXTERNAL_QUIT;
  if (command == "STOP") return WM_EXTERNAL_STOP;
  if (command == "SHOW") return WM_EXTERNAL_SHOW;
  return 0;
}

uint8_t ReadUpdateInstallType() {
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(SettingsKey("General"))) return 2;
  return static_cast<uint8_t>(ReadRegIntDef(reg, "Update Install Type", 2));
}

bool PendingUpdateInstaller(const TUpdateCheck& check, const std::string& ownVersion, std::string& installer) {
  installer.clear();
  const uint8_t kind = ReadUpdateInstallType();
  // Types 2 and 3 end here, before the version check is called or the registry key is opened.
  if (kind == 2 || kind == 3) return false;
  const std::string latest = check.LatestBuildVersion ? check.LatestBuildVersion() : std::string();
  const std::string key = SettingsKey("Last Version Update");
  bool result = false;
  bool stale = false;
  {
    platform::Registry reg;
    if (!reg.OpenKey(key, true)) return false;
    if (reg.GetDataType("File") == platform::RegDataType::String) installer = reg.ReadString("File");
    // A path that does not contain the latest version's text is left alone, file and key both.
    // `installer` then still holds that path, so a caller must go by the result.
    if (latest.empty() || installer.find(latest) == std::string::npos) return false;
    if (!FileExists(installer)) {
      stale = true;
    } else if (IsVersionNewer(latest, ownVersion)) {
      // A downloaded program runs only when its origin is proven.
      result = check.VerifyInstaller && check.VerifyInstaller(installer);
    } else {
      stale = true;
    }
  }
  // Deleting waits until the block above has ended the registry object that had this key open.
  if (stale) {
    DeleteFileIfExists(installer);
    platform::Registry reg;
    reg.DeleteKey(key);
  }
  return result;
}

}  // namespace ov::foundation
