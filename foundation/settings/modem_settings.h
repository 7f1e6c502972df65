// Settings that worker threads, the fax session module and the main window
// read straight from the registry under RegistryRoot: the data and failover
// folders, a modem's dialing affixes, wait-on-busy and usage, the counts of
// modems that can send, the dialing override numbers, the archive last chosen
// and the sizes of the main window's side panels.
//
// Every call opens its own registry object and closes its key before it
// returns, so any thread may call any routine; the registry orders
// concurrent writers. None raises for a missing key or value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// General "Data Path" (read-only): the default data path when the value is
// missing; empty when General does not exist or the value is empty.
std::string GetDataPath();
// General "Failover Path", else the data path joined with "FailOverData"
// (written back only when the value was missing); the folder exists afterwards.
std::string GetFailoverPath();
void WriteLastArchiveSelected(std::string_view archive);

// "Dial Prefix" and "Dial Suffix" of the modem; both keep what they held when
// the modem has no key.
void ReadModemDialAffixes(int modem, std::string& prefix, std::string& suffix);
int ReadModemWaitOnBusy(int modem);
// "Used For" (0 sending, 1 receiving, 2 both, 3 not used): the settings
// default (2) when the value is missing, 3 when the modem has no key.
int ReadModemUsedFor(int modem);
// Modems 1 to "Modems Configured" used for sending only; writes nothing.
int CountSendOnlyModems();
// Modems 1 to "Modems Configured" used for sending (alone or with receiving);
// a missing "Used For" counts as 2 and is written back.
int CountSendingModems();

// Dialing "Override"; when it is on, the list becomes the override numbers.
// Numbers kept by older versions are moved into place first.
void ReadDialingOverride(StringList& list, bool& override);
void SaveDialingOverride(const StringList& list, bool override);
// Moves the numbers of a key "Numbers" directly under HKEY_CURRENT_USER
// into Dialing\Numbers and deletes that key.
void MigrateDialingNumbers();

// A resizable side panel of the main window.
class TSizePanel {
 public:
  virtual ~TSizePanel() = default;
  virtual std::string Name() const = 0;  // its component name
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetWidth(int width) = 0;
  virtual void SetHeight(int height) = 0;
};

// Panel States\<name> "Width" and "Height", the panel's size as the default.
void RestorePanelState(TSizePanel& panel);
void SavePanelState(const TSizePanel& panel);
// The same for every size panel of the window, in component order.
void RestoreSizePanelStates(const std::vector<TSizePanel*>& panels);
void SaveSizePanelStates(const std::vector<TSizePanel*>& panels);

}  // namespace ov::foundation
