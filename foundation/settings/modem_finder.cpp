/*
 * Builds one process-wide list of modems and serial ports from three registry sources and answers
 * lookups by name and port from it. RefreshModemList reads the sources without holding the lock,
 * merges them by priority and then publishes the result; lookups go through InstalledModems, which
 * builds the list on first use and hands out a copy. Port presence is recorded while the list is
 * built, so lookups report it as of that moment, whereas IsSerialPortPresent reads the registry at
 * each call. ComPortOfModemName stands apart: it searches the configured modems, not this list.
 */
#include "foundation/settings/modem_finder.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "foundation/settings/registry_utils.h"
#include "foundation/texts/definitions.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::foundation {

namespace {

constexpr const char* kClassListByName = "\\System\\ControlSet001\\Control\\Class";
constexpr const char* kCurrentClassList = "\\System\\CurrentControlSet\\Control\\Class";
constexpr const char* kSerialComm = "\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kModemClassKey =
    "\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96D-E325-11CE-BFC1-08002BE10318}";

// Guards installedModems and built. Both change in one locked step, so a thread that sees built as
// true also sees a complete list.
std::mutex listLock;
TModemFinderList installedModems;
bool built = false;

using platform::SameTextCp1252;

// The number after the first three characters of a port text.
bool ParseComNumber(std::string_view portText, int& number) {
  // Also keeps the pointer below inside the text, since three characters are skipped unseen.
  if (portText.size() <= 3) return false;
  const char* first = portText.data() + 3;
  const char* last = portText.data() + portText.size();
  auto [end, ec] = std::from_chars(first, last, number);
  // The whole rest must be digits: "COM12" gives 12, while "COM3:" fails although number may
  // already hold 3, so callers must go by the result.
  return ec == std::errc() && end == last;
}

bool ReadText(Registry& reg, const char* name, std::string& text) {
  // A value of another type counts as absent, and text keeps what it held.
  if (reg.GetDataType(name) != platform::RegDataType::String) return false;
  text = reg.ReadString(name);
  return true;
}

// The modem instances below a class key that have both values.
TModemFinderList ModemInstances(const std::string& classKey, bool requireName) {
  TModemFinderList list;
  Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(classKey)) return list;
  // The names are taken before the loop because the same registry object is moved on to each
  // subkey.
  const auto instances = reg.GetKeyNames();
  for (const auto& sub : instances) {
    if (!reg.OpenKeyReadOnly(classKey + "\\" + sub)) continue;
    TModemFinderRecord r;
    if (!ReadText(reg, "AttachedTo", r.PortText) || !ReadText(reg, "FriendlyName", r.Name)) continue;
    if (requireName && r.Name.empty()) continue;
    // Unlike in SerialPorts, a port text without a number does not drop the entry; it stays with
    // COM number 0.
    r.ComNumber = TModemFinder::ComNumberOf(r.PortText);
    r.PortPresent = TModemFinder::IsSerialPortPresent(r.PortText);
    list.push_back(std::move(r));
  }
  return list;
}

// Source 1: the class whose "Class" value is "modem".
TModemFinderList ModemClassByName() {
  Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kClassListByName)) return {};
  const auto classes = reg.GetKeyNames();
  for (const auto& name : classes) {
    const std::string key = std::string(kCurrentClassList) + "\\" + name;
    std::string cls;
    if (!reg.OpenKeyReadOnly(key) || !ReadText(reg, "Class", cls)) continue;
    // The first class that matches ends the search, even when it yields no instances.
    if (SameTextCp1252(cls, "modem")) return ModemInstances(key, false);
  }
  return {};
}

// Source 2: every serial device of the port map.
TModemFinderList SerialPorts() {
  TModemFinderList list;
  Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kSerialComm)) return list;
  for (const auto& device : reg.GetValueNames()) {
    TModemFinderRecord r;
    r.Name = device;
    if (!ReadText(reg, device.c_str(), r.PortText)) continue;
    // The length is tested first so that substr has three characters to compare. A bare "COM"
    // passes here and is dropped by the number check that follows.
    if (r.PortText.size() < 3 || !SameTextCp1252(std::string_view(r.PortText).substr(0, 3), "COM")) continue;
    if (!ParseComNumber(r.PortText, r.ComNumber)) continue;
    // No lookup is needed, because the entry was read from the port map itself.
    r.PortPresent = true;
    list.push_back(std::move(r));
  }
  return list;
}

// With `present` false, entries whose port is missing match too. The result points into `list`, so
// the caller must keep that list alive while using it.
const TModemFinderRecord* FirstNamed(const TModemFinderList& list, std::string_view name, bool present) {
  for (const auto& r : list)
    if (SameTextCp1252(r.Name, name) && (!present || r.PortPresent)) return &r;
  return nullptr;
}

}  // namespace

int TModemFinder::ComNumberOf(std::string_view portText) {
  int number = 0;
  return ParseComNumber(portText, number) ? number : 0;
}

void TModemFinder::SortByComNumber(TModemFinderList& list) {
  // Stable, so entries with equal COM numbers keep their registry order, which decides the one
  // MergeInto keeps.
  std::stable_sort(list.begin(), list.end(),
                   [](const TModemFinderRecord& a, const TModemFinderRecord& b) { return a.ComNumber < b.ComNumber; });
}

void TModemFinder::MergeInto(TModemFinderList& installed, const TModemFinderList& source) {
  for (const auto& r : source) {
    // The check runs against the growing list, so duplicates within one source are dropped as
    // well. Names are compared exactly here but without case in lookups, so names differing only
    // in case can both be listed, and FirstNamed then takes the earlier one.
    const bool taken = std::any_of(installed.begin(), installed.end(), [&](const TModemFinderRecord& e) {
      return e.Name == r.Name || e.ComNumber == r.ComNumber;
    });
    if (!taken) installed.push_back(r);
  }
}

void TModemFinder::RefreshModemList() {
  TModemFinderList list;
  // The order is the priority. If the modem class gives a modem on COM3 and the port map gives
  // devices on COM1 and COM3, the COM3 device is dropped and the sorted result is the COM1 device,
  // then the modem. The loop variable is a copy because it is sorted in place.
  for (auto source : {ModemClassByName(), SerialPorts(), ModemInstances(kModemClassKey, true)}) {
    SortByComNumber(source);
    MergeInto(list, source);
  }
  SortByComNumber(list);
  // Locked just for the handover, so lookups need not wait for the registry reads above.
  std::lock_guard<std::mutex> guard(listLock);
  installedModems = std::move(list);
  built = true;
}

void TModemFinder::EnsureBuilt() {
  {
    // This scope must end before RefreshModemList is called, which takes the same non-recursive
    // mutex. Two threads may therefore both build at first use; the later list replaces the
    // earlier.
    std::lock_guard<std::mutex> guard(listLock);
    if (built) return;
  }
  RefreshModemList();
}

TModemFinderList TModemFinder::InstalledModems() {
  EnsureBuilt();
  // The copy is made under the lock, so callers can search it unlocked and a refresh cannot
  // invalidate their pointers.
  std::lock_guard<std::mutex> guard(listLock);
  return installedModems;
}

bool TModemFinder::IsModemInstalled(std::string_view friendlyName) {
  const auto list = InstalledModems();
  return FirstNamed(list, friendlyName, true) != nullptr;
}

int TModemFinder::ComPortOfInstalledModem(std::string_view friendlyName) {
  const auto list = InstalledModems();
  const TModemFinderRecord* r = FirstNamed(list, friendlyName, true);
  return r != nullptr ? r->ComNumber : 0;
}

int TModemFinder::CheckModemPort(std::string_view friendlyName, std::string_view portText) {
  const auto list = InstalledModems();
  // Presence is not required here, so that a missing port can be told from an unknown name.
  const TModemFinderRecord* r = FirstNamed(list, friendlyName, false);
  if (r == nullptr) return 1;
  // Tested before presence: an entry on another port gives 3 even when its own port is missing.
  if (!SameTextCp1252(r->PortText, portText)) return 3;
  return r->PortPresent ? 0 : 2;
}

bool TModemFinder::IsSerialPortPresent(std::string_view portText) {
  Registry reg(platform::KEY_READ);
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kSerialComm)) return false;
  for (const auto& name : reg.GetValueNames()) {
    std::string text;
    // The value names are devices; the port, such as "COM3", is in the value's text.
    if (ReadText(reg, name.c_str(), text) && SameTextCp1252(text, portText)) return true;
  }
  return false;
}

int ComPortOfModemName(std::string_view name) {
  const std::string modems = std::string(RegistryRoot) + "\\Modems";
  Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(modems)) return 0;
  // The subkey count is the upper bound for the modem numbers: with 2 subkeys, Modem 1 and Modem 2
  // are tried. A number without a key is skipped.
  const auto count = static_cast<int>(reg.GetKeyNames().size());
  for (int k = 1; k <= count; ++k) {
    if (!reg.OpenKeyReadOnly(modems + "\\Modem " + std::to_string(k))) continue;
    std::string stored;
    if (!ReadText(reg, "Modem Name", stored) || !SameTextCp1252(stored, name)) continue;
    return ReadRegIntDef(reg, "Com Port", 0);
  }
  return 0;
}

}  // namespace ov::foundation
