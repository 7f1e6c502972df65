/*
 * Builds one record per configured modem, then opens each port briefly to see whether the modems
 * can start. The constructor fills the records from the registry and corrects ports the discovery
 * knows better. CheckPorts turns them into statuses and a total, and can run again because it
 * resets its results first. RunComPortCheck does both and asks the operator only after a failure.
 */
#include "jobs/modem/com_status_man.h"

#include <cerrno>

#include "foundation/settings/modem_finder.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/device_facts.h"
#include "platform/registry.h"

namespace ov::jobs {

namespace {

std::string ModemKey(int32_t modem) { return foundation::SettingsKey("Modems\\" + foundation::ModemKeyName(modem)); }

// Read-only: a missing key or value gives the default.
template <class Read>
auto ReadOnly(const std::string& key, Read read, decltype(read(std::declval<platform::Registry&>())) def) {
  platform::Registry reg(platform::KEY_READ);
  if (!reg.OpenKeyReadOnly(key)) return def;
  try {
    return read(reg);
  } catch (const platform::RegistryError&) {
    return def;
  }
}

}  // namespace

TComStatusMan::TComStatusMan() {
  const int32_t count = ReadOnly(
      foundation::SettingsKey("Modems"),
      [](platform::Registry& r) { return foundation::ReadRegIntDef(r, "Modems Configured", 0); }, 0);
  for (int32_t k = 1; k <= count; ++k) {
    TComStatusRecord rec;
    rec.ModemNumber = k;
    rec.ComPort = ReadOnly(ModemKey(k), [](platform::Registry& r) { return foundation::ReadRegIntDef(r, "Com Port", 0); }, 0);
    rec.ModemName = ReadOnly(
        ModemKey(k), [](platform::Registry& r) { return foundation::ReadRegStrDef(r, "Modem Name", ""); },
        std::string());
    // The discovery answers 0 when it does not find the name. With 3 stored and 5 found, the
    // record takes 5 and the registry is rewritten; with 0 found, 3 stays.
    const int installed = foundation::TModemFinder::ComPortOfInstalledModem(rec.ModemName);
    if (installed != 0 && installed != rec.ComPort) {
      rec.ComPort = installed;
      platform::Registry reg;
      if (reg.OpenKey(ModemKey(k), true)) reg.WriteInteger("Com Port", installed);
    }
    if (rec.ComPort == 0) rec.StatusText = kNoComPortText;
    Records.push_back(std::move(rec));
  }
}

void TComStatusMan::CheckPorts() {
  AvailableCount = 0;
  HasErrors = false;
  for (auto& r : Records) r.Available = false;
  for (auto& r : Records) {
    // A modem without a port is no error: it keeps its text from the constructor and leaves
    // HasErrors alone.
    if (r.ComPort <= 0) continue;
    int code = 0;
    std::string text;
    if (foundation::ComPortExists(r.ComPort, code, text)) {
      r.StatusText = kPortAvailableText;
      r.Available = true;
      ++AvailableCount;
    } else {
      HasErrors = true;
      // A port another process holds: the serial layer's lock says busy.
      r.StatusText = code == EBUSY ? kPortInUseText : text;
    }
  }
}

bool RunComPortCheck(const std::function<bool(const TComStatusMan&)>& askOperator) {
  TComStatusMan man;
  man.CheckPorts();
  if (!man.HasErrors) return true;
  // Without a function to ask, a failed check counts as a refusal.
  return askOperator && askOperator(man);
}

}  // namespace ov::jobs
