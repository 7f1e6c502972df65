// Modem, dialing, folder and panel settings in the registry.
#include "foundation/settings/modem_settings.h"

#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/utils/path_utils.h"

namespace ov::foundation {
namespace {

std::string Section(std::string_view path) { return std::string(RegistryRoot) + "\\" + std::string(path); }
std::string ModemKey(int modem) { return Section("Modems\\Modem " + std::to_string(modem)); }
std::string PanelKey(const TSizePanel& panel) { return Section("Panel States\\" + panel.Name()); }
const char* const kNumbersKey = "Dialing\\Numbers";

// Counts the modems 1 to "Modems Configured" whose "Used For" passes `counts`;
// with `writeBack` the keys are opened for writing, so missing values are stored.
template <class Counts>
int CountModems(bool writeBack, Counts counts) {
  Registry reg;
  bool opened = writeBack ? reg.OpenKey(Section("Modems"), false) : reg.OpenKeyReadOnly(Section("Modems"));
  if (!opened) return 0;
  // The count is read once, and this key is closed before the modem keys are opened.
  const int configured = ReadRegIntDef(reg, "Modems Configured", 0);
  reg.CloseKey();
  int count = 0;
  for (int n = 1; n <= configured; ++n) {
    Registry modem;
    // Neither way of opening creates a key, so a configured modem without one is skipped and stays
    // without one.
    if (!(writeBack ? modem.OpenKey(ModemKey(n), false) : modem.OpenKeyReadOnly(ModemKey(n)))) continue;
    if (counts(ReadRegIntDef(modem, "Used For", ModemDefaultInt("Used For")))) ++count;
  }
  return count;
}

}  // namespace

std::string GetDataPath() {
  Registry reg;
  if (!reg.OpenKeyReadOnly(Section("General"))) return {};
  return ReadRegStrDef(reg, "Data Path", GetDefaultDataPath());
}

std::string GetFailoverPath() {
  Registry reg;
  // Creates General when it is missing, so the GetDataPath call in the fallback finds the key and
  // can reach its default.
  if (!reg.OpenKey(Section("General"), true)) return {};
  // Without a data path there is no folder to put the failover folder in
  // (joining would give a folder at the file system's root).
  auto fallback = [] {
    std::string data = GetDataPath();
    return data.empty() ? std::string() : IncludeBackslash(data) + "FailOverData";
  };
  std::string path;
  if (reg.ValueExists("Failover Path")) {
    path = reg.ReadString("Failover Path");
    // A stored but empty value is worked out anew at each call and so follows later changes of the
    // data path.
    if (path.empty()) path = fallback();
  } else {
    path = fallback();
    // With the data path "D:\Fax" this stores "D:\Fax\FailOverData". From then on the stored path
    // is used, even if the data path changes.
    if (!path.empty()) reg.WriteString("Failover Path", path);
  }
  if (!path.empty() && !FolderExists(path)) SafeForceDirectories(path);
  return path;
}

void WriteLastArchiveSelected(std::string_view archive) {
  // An empty name leaves the earlier choice in place.
  if (archive.empty()) return;
  Registry reg;
  if (!reg.OpenKey(Section("General"), false)) return;
  reg.WriteString("Last Archive Selected", archive);
}

void ReadModemDialAffixes(int modem, std::string& prefix, std::string& suffix) {
  Registry reg;
  // Opened for writing but not created, so asking about an unknown modem adds no key for it.
  if (!reg.OpenKey(ModemKey(modem), false)) return;
  prefix = ReadRegStrDef(reg, "Dial Prefix", "");
  suffix = ReadRegStrDef(reg, "Dial Suffix", "");
}

int ReadModemWaitOnBusy(int modem) {
  Registry reg;
  if (!reg.OpenKey(ModemKey(modem), false)) return 0;
  return ReadRegIntDef(reg, "Wait On Busy", 0);
}

int ReadModemUsedFor(int modem) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(ModemKey(modem))) return 3;
  return ReadRegIntDef(reg, "Used For", ModemDefaultInt("Used For"));
}

int CountSendOnlyModems() {
  // Four modems with "Used For" 0, 1, 2 and 3 give 1 here and 2 in CountSendingModems. A missing
  // value takes the default 2 and so is not counted here.
  return CountModems(false, [](int usedFor) { return usedFor == 0; });
}

int CountSendingModems() {
  return CountModems(true, [](int usedFor) { return usedFor == 0 || usedFor == 2; });
}

void ReadDialingOverride(StringList& list, bool& override) {
  // Must come before the key names are read below, or numbers still in the old place would not be
  // in the list.
  MigrateDialingNumbers();
  Registry reg;
  if (!reg.OpenKey(Section("Dialing"), true)) return;
  override = ReadRegBoolDef(reg, "Override", false);
  // When the override is off, the caller's list is left as it was, not emptied.
  if (!override) return;
  if (!reg.OpenKey(Section(kNumbersKey), true)) return;
  list = reg.GetKeyNames();
}

void SaveDialingOverride(const StringList& list, bool override) {
  Registry reg;
  if (!reg.OpenKey(Section("Dialing"), true)) return;
  reg.WriteBool("Override", override);
  reg.CloseKey();
  // The whole key is deleted and made again so that numbers no longer in the list disappear. Each
  // number is stored as the name of a subkey, so a duplicate in the list ends up as one entry.
  // This happens with the override off too, which keeps the numbers for when it is turned on.
  reg.DeleteKey(Section(kNumbersKey));
  reg.CreateKey(Section(kNumbersKey));
  for (const auto& number : list) reg.CreateKey(Section(kNumbersKey) + "\\" + number);
}

void MigrateDialingNumbers() {
  Registry reg;
  // The leading backslash means the path starts at the root key, not under RegistryRoot. Once the
  // old key is deleted at the end, later calls stop here.
  if (!reg.KeyExists("\\Numbers")) return;
  StringList names;
  if (reg.OpenKey("\\Numbers", false)) names = reg.GetKeyNames();
  reg.CloseKey();
  // The names are copied before the old key is deleted. Just the subkey names are carried over,
  // since the name is the number.
  for (const auto& name : names) reg.CreateKey(Section(kNumbersKey) + "\\" + name);
  reg.DeleteKey("\\Numbers");
}

void RestorePanelState(TSizePanel& panel) {
  Registry reg;
  if (!reg.OpenKey(PanelKey(panel), true)) return;
  // The panel's current size serves as the default, so a panel with nothing stored keeps its size
  // and no setter is called.
  const int width = ReadRegIntDef(reg, "Width", panel.Width());
  const int height = ReadRegIntDef(reg, "Height", panel.Height());
  if (width != panel.Width()) panel.SetWidth(width);
  if (height != panel.Height()) panel.SetHeight(height);
}

void SavePanelState(const TSizePanel& panel) {
  Registry reg;
  if (!reg.OpenKey(PanelKey(panel), true)) return;
  reg.WriteInteger("Width", panel.Width());
  reg.WriteInteger("Height", panel.Height());
}

void RestoreSizePanelStates(const std::vector<TSizePanel*>& panels) {
  // Null entries are allowed in the list and skipped, here and when saving.
  for (auto* panel : panels)
    if (panel) RestorePanelState(*panel);
}

void SaveSizePanelStates(const std::vector<TSizePanel*>& panels) {
  for (auto* panel : panels)
    if (panel) SavePanelState(*panel);
}

}  // namespace ov::foundation
