// Registry accessors of the shared procedures. Each function opens, reads or
// writes, and closes its own key; nothing is cached between calls.
#include "foundation/settings/shared_registry.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sys/random.h>

#include "foundation/settings/registry_utils.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/list_utils.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Puts RegistryRoot in front of a relative path. RegistryKeyExists and GetSubKeyNames do not do
// this themselves, so their callers pass a path that is already complete.
std::string Section(std::string_view path) { return std::string(RegistryRoot) + "\\" + std::string(path); }
std::string ModemKey(int modem) { return Section("Modems\\Modem " + std::to_string(modem)); }
std::string ArchiveKey(std::string_view archive) { return Section("Archives\\" + std::string(archive)); }
std::string PrinterValue(int i) { return "iFax Printer" + std::to_string(i); }

// The time of day of a date-time in whole milliseconds (0 to 86399999).
int64_t TimeOfDayMs(TDateTime value) {
  // The fraction of a date-time before day zero still counts forward from midnight, so the sign is
  // dropped: -1.25 gives 0.25, which is 06:00, not 18:00.
  double frac = std::fabs(value - std::trunc(value));
  // A fraction just below 1 can round up to the full 86400000; the remainder turns that into 0, so
  // the result stays below one day.
  return std::llround(frac * kMsPerDay) % kMsPerDay;
}

// `ms` counts from day zero of the date-time, not from midnight, so the text carries the right
// date too. The cast to double matters: an integer division would drop the time of day.
std::string CurfewText(int64_t ms) {
  return platform::FormatDateTime("mm/dd/yyyy hh:nn:ss ampm", static_cast<double>(ms) / kMsPerDay, platform::GlobalFormatSettings());
}

// An empty result can mean a missing key, a missing value or a stored empty text; callers cannot
// tell these apart.
std::string ReadOnlyText(const std::string& key, std::string_view name) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(key)) return {};
  return ReadRegStrDef(reg, name, "");
}

bool ReadOnlyBool(const std::string& key, std::string_view name) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(key)) return false;
  return ReadRegBoolDef(reg, name, false);
}

void WriteText(const std::string& key, std::string_view name, std::string_view value) {
  Registry reg;
  if (!reg.OpenKey(key, true)) return;
  reg.WriteString(name, value);
}

// Creates the key when it is missing. When the key cannot be opened nothing is written, and the
// caller is not told.
void WriteInt(const std::string& key, std::string_view name, int32_t value) {
  Registry reg;
  if (!reg.OpenKey(key, true)) return;
  reg.WriteInteger(name, value);
}

// Opens the key for writing although it only asks for a value, because the read-or-default
// accessor stores a missing value's default back.
int32_t IpcPort(std::string_view name, int32_t def) {
  Registry reg;
  if (!reg.OpenKey(Section("General"), true)) return def;
  return ReadRegIntDef(reg, name, def);
}

// A random (version 4) GUID in its braced upper-case text form.
std::string NewGuidText() {
  unsigned char b[16] = {};
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it. Only a
  // positive count moves the position on; otherwise the same stretch is asked for again.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // The high half of byte 6 holds the version, so 0x9C becomes 0x4C.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10, so 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the closing null.
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace

// ---- sending window ------------------------------------------------------------

bool IsUnderCurfew(std::string& startText, std::string& endText, std::string& nowText, TDateTime now) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(Section("Fax"))) return false;
  if (!ReadRegBoolDef(reg, "Restrict Transmissions", false)) return false;
  // A missing start or end falls back to `now` and so becomes a boundary of the window. Boundaries
  // count as inside, so a missing time never forbids sending at that moment.
  const int64_t s = TimeOfDayMs(ReadRegDateTimeDef(reg, "Restrict Start Time", now));
  const int64_t e = TimeOfDayMs(ReadRegDateTimeDef(reg, "Restrict End Time", now));
  const int64_t n = TimeOfDayMs(now);
  // From here on everything is in milliseconds since day zero, so that moments on neighbouring
  // days compare as plain integers.
  const int64_t today = static_cast<int64_t>(std::floor(now)) * kMsPerDay;
  int64_t start = today + s, end = today + e;
  // With a window from 22:00 to 06:00, a call at 02:00 moves the start to yesterday 22:00, and one
  // at 23:00 moves the end to tomorrow 06:00. At noon the end moves as well, and noon then lies
  // before the start.
  if (e < s) {
    // The window runs over midnight. Early in the morning, up to its end, we
    // are still inside the window that opened yesterday evening.
    if (n <= e)
      start -= kMsPerDay;
    else
      end += kMsPerDay;
  }
  const int64_t at = today + n;
  // The texts are filled in whether or not sending turns out to be forbidden, and show the window
  // after the shift over midnight.
  startText = CurfewText(start);
  endText = CurfewText(end);
  nowText = CurfewText(at);
  // Sending is allowed inside the window, so the curfew is the time outside it. A moment equal to
  // the start or the end is still allowed.
  return at < start || at > end;
}

bool IsUnderCurfew(std::string& startText, std::string& endText, std::string& nowText) {
  return IsUnderCurfew(startText, endText, nowText, platform::Now());
}

// ---- general switches --------------------------------------------------------------

std::string ReadDefaultFolderIn() { return ReadOnlyText(Section("Fax"), "Default Folder IN"); }

void ReadAutoCheckOut(bool& enabled, std::string& client) {
  // Both outputs are reset before the key is opened, so a missing key gives "off" and no client
  // instead of the caller's old values.
  enabled = false;
  client.clear();
  Registry reg;
  if (!reg.OpenKeyReadOnly(Section("General"))) return;
  enabled = ReadRegBoolDef(reg, "Auto CheckOut", false);
  client = ReadRegStrDef(reg, "Auto CheckOut To", "");
}

TIFaxDomainType ReadIFaxDomainType() {
  Registry reg;
  if (!reg.OpenKeyReadOnly(Section("General"))) return dtFaxAge;
  // Only the low byte of the stored number reaches the enum: 258 would come out as 2.
  return static_cast<TIFaxDomainType>(static_cast<uint8_t>(ReadRegIntDef(reg, "iFax Domain Type", dtFaxAge)));
}

bool ReadUseIFax() { return ReadOnlyBool(Section("General"), "Use iFax"); }
bool UseDatabaseServer() { return ReadOnlyBool(Section("General"), "Use Database Server"); }

// ---- online service printers and virtual modem ----------------------------------------

void GetIFaxPrinters(StringList& list) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(Section("General"))) return;
  // With the option off the list stays as it was. Printers are appended without clearing it first,
  // unlike in LoadIFaxPrinterList.
  if (!ReadRegBoolDef(reg, "iFax Print Incoming", false)) return;
  const int count = ReadRegIntDef(reg, "iFax Printer Count", 0);
  for (int i = 1; i <= count; ++i) {
    std::string printer = ReadRegStrDef(reg, PrinterValue(i), "");
    if (!printer.empty()) list.push_back(printer);
  }
}

int LoadIFaxPrinterList(StringList& list) {
  Registry reg;
  if (!reg.OpenKey(Section("General"), true)) return 0;
  // Cleared only once the key is open, so a failure leaves the caller's list alone.
  list.clear();
  const int count = ReadRegIntDef(reg, "iFax Printer Count", 0);
  for (int i = 1; i <= count; ++i) {
    std::string printer = ReadRegStrDef(reg, PrinterValue(i), "");
    if (!printer.empty()) list.push_back(printer);
  }
  // This is the stored count, not the size of the list: with a count of 3 and an empty second
  // entry the list holds two printers and the result is 3.
  return count;
}

void SaveIFaxPrinterList(const StringList& list) {
  Registry reg;
  if (!reg.OpenKey(Section("General"), true)) return;
  // The condition does the deleting, and the loop ends at the first number that cannot be deleted,
  // or after 100. It must run before the writing: saving one printer over three would otherwise
  // leave the second and third values behind.
  for (int i = 1; i <= 100 && reg.DeleteValue(PrinterValue(i)); ++i) {
  }
  // The stored names count from 1, so list[0] goes to "iFax Printer1", where both readers start.
  for (size_t i = 0; i < list.size(); ++i) reg.WriteString(PrinterValue(static_cast<int>(i) + 1), list[i]);
  reg.WriteInteger("iFax Printer Count", static_cast<int32_t>(list.size()));
}

std::string ReadVirtualModemSaveFolderIn() { return ReadOnlyText(ModemKey(0), "Save Folder In"); }
std::string ReadVirtualModemSaveFolderOut() { return ReadOnlyText(ModemKey(0), "Save Folder Out"); }
void WriteVirtualModemSaveFolderIn(std::string_view folder) { WriteText(ModemKey(0), "Save Folder In", folder); }
void WriteVirtualModemSaveFolderOut(std::string_view folder) { WriteText(ModemKey(0), "Save Folder Out", folder); }

void EnsureVirtualModemKey() {
  Registry reg;
  // This check has to come before OpenKey, which creates the key and would hide that it was
  // missing.
  if (!reg.KeyExists(ModemKey(0))) reg.DeleteKey(Section("Modems"));
  if (!reg.OpenKey(ModemKey(0), true)) return;
  // Written on each call, so a changed name is set back.
  reg.WriteString("Modem Name", "Fax Service Virtual Modem");
}

// ---- modems --------------------------------------------------------------------------------

std::string ReadModemStationID(int modem) {
  Registry reg;
  // Opened without creating, so asking about an unknown modem does not leave an empty key behind.
  if (!reg.OpenKey(ModemKey(modem), false)) return {};
  return ReadRegStrDef(reg, "Station ID", "");
}

// The caller must pass the text already in lower case; only the stored description is converted
// before the comparison.
int ModemTypeOfDescription(std::string_view lowerDescription) {
  Registry reg;
  const std::string types = Section("Modem Types");
  if (!reg.OpenKey(types, false)) return 0;
  for (const auto& name : reg.GetKeyNames()) {
    // Each type gets its own registry object, while `reg` stays on the parent key.
    Registry sub;
    if (!sub.OpenKey(types + "\\" + name, false)) continue;
    if (platform::LowerCp1252(ReadRegStrDef(sub, "Description", "")) == lowerDescription) {
      int number = 0;
      // The key's own name is the type number, so key "12" gives 12. The first match decides: if
      // its name is not a number the result is 0, the same as for no match.
      return platform::TryStrToInt(name, number) ? number : 0;
    }
  }
  return 0;
}

void WriteIncomingLastSerial(int32_t serial) { WriteInt(Section("File Storage\\Incoming"), "Last Serial", serial); }

// ---- network clients -------------------------------------------------------------------------

void GetNetworkClientNames(StringList& list) {
  GetSubKeyNames(Section("Network Clients"), list);
  for (auto& name : list) name = UpperCase(name);
}

bool HasClientPriority(const std::vector<TClientPriorityRecord>& priorities, std::string_view client) {
  for (const auto& p : priorities)
    if (platform::SameTextCp1252(p.ClientName, client)) return true;
  return false;
}

// ---- archives -----------------------------------------------------------------------------------

std::string GetArchivePath(std::string_view archive) { return ReadOnlyText(ArchiveKey(archive), "Archive Path"); }

bool ArchiveFilesExist(std::string_view archive) {
  Registry reg;
  if (!reg.OpenKeyReadOnly(ArchiveKey(archive))) return false;
  const std::string folder = ReadRegStrDef(reg, "Archive Path", "");
  if (!FolderExists(folder)) return false;
  for (const char* file : {"RecvArchive.ovdata", "RecvArchive.ovidx", "RecvArchive.ovblb", "SentArchive.ovdata", "SentArchive.ovidx",
                           "SentArchive.ovblb"}) {
    // With an error code the check does not throw; a file that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(IncludeBackslash(folder) + file, ec)) return false;
  }
  return true;
}

void ArchiveRecordCounts(TArchiveTables& tables, std::string_view archive, int& received, int& sent) {
  received = tables.InBoxRecordCount(archive);
  sent = tables.OutBoxRecordCount(archive);
}

void ListArchivesByBaseFolder(TArchiveTables& tables, std::vector<TArchivePlans>& atBase, std::vector<TArchivePlans>& elsewhere) {
  std::string base;
  {
    Registry reg;
    if (reg.OpenKeyReadOnly(Section("Auto Archive"))) {
      base = ReadRegStrDef(reg, "Base Folder", "");
      // A key without a base folder ends the call with both lists untouched. When the key itself
      // cannot be opened, the listing goes on with an empty base.
      if (base.empty()) return;
    }
  }
  StringList names;
  GetSubKeyNames(Section("Archives"), names);
  for (const auto& name : names) {
    Registry reg;
    // Incomplete archives are dropped here, so row counts are only asked for archives with all six
    // files. ArchiveFilesExist opens the key a second time through its own object.
    if (!reg.OpenKeyReadOnly(ArchiveKey(name)) || !ArchiveFilesExist(name)) continue;
    TArchivePlans plan;
    plan.Text1 = name;
    plan.Text2 = ReadRegStrDef(reg, "Archive Path", "");
    ArchiveRecordCounts(tables, name, plan.Value1, plan.Value2);
    // The whole path has to match, ignoring case, so an archive deeper below the base folder goes
    // to `elsewhere`.
    if (platform::SameTextCp1252(plan.Text2, IncludeBackslash(base) + name))
      atBase.push_back(std::move(plan));
    else
      elsewhere.push_back(std::move(plan));
  }
}

// ---- ports, identity, version ----------------------------------------------------------------------

int32_t GetServerIpcPort() { return IpcPort("Server IPC Port", kDefaultServerIpcPort); }
int32_t GetClientIpcPort() { return IpcPort("Client IPC Port", kDefaultClientIpcPort); }
void SetServerIpcPort(int32_t port) { WriteInt(Section("General"), "Server IPC Port", port); }
void SetClientIpcPort(int32_t port) { WriteInt(Section("General"), "Client IPC Port", port); }

void EnsureInstallationId() {
  Registry reg;
  if (!reg.OpenKey(Section("Hardware ID"), true)) return;
  // An empty read covers both a missing value and a stored empty text; any other text is kept.
  if (ReadRegStrDef(reg, "Hardware ID", "").empty()) reg.WriteString("Hardware Id", NewGuidText());
}

std::string GetInstallationId() { return ReadOnlyText(Section("Hardware ID"), "Hardware Id"); }

void RecordVersionHistory(TDateTime today) {
  const std::string key = Section("Version History\\" + GetFileVersionText(platform::ExecutablePath()));
  Registry reg;
  // The key's existence marks a version as already noted, so later runs keep the first date.
  // KeyExists must come first, because OpenKey creates the key.
  if (reg.KeyExists(key) || !reg.OpenKey(key, true)) return;
  const auto& settings = platform::GlobalFormatSettings();
  reg.WriteString("Date", platform::FormatDateTime(settings.ShortDateFormat, today, settings));
}

void RecordVersionHistory() { RecordVersionHistory(platform::Now()); }

// ---- any key under HKEY_CURRENT_USER ----------------------------------------------------------------

bool RegistryKeyExists(std::string_view key) {
  Registry reg;
  return reg.KeyExists(key);
}

void GetSubKeyNames(std::string_view key, StringList& list) {
  Registry reg;
  // Names are appended; when the key cannot be opened the list stays unchanged, which callers see
  // as no subkeys.
  if (!reg.OpenKeyReadOnly(key)) return;
  for (auto& name : reg.GetKeyNames()) list.push_back(std::move(name));
}

}  // namespace ov::foundation
