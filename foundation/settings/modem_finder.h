// Which modems and serial ports are installed: one list built once, before
// the settings object loads the modems, from the modem device class (found by
// its "Class" value and by its fixed identifier) and the serial port map of
// the registry's hardware keys. Telephony lines add nothing here (there is no
// telephony service on this platform). The list is never rebuilt while the
// program runs, except by RefreshModemList.
//
// After the build no two entries share a name (exact comparison) or a COM
// number (0 included), and the entries are in ascending COM number order.
// Lookups compare names and port texts without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::foundation {

struct TModemFinderRecord {
  std::string Name;      // friendly name, serial device name or line name
  int ComNumber = 0;     // the port text after its first three characters, 0 when not a number
  std::string PortText;  // normally "COM" and the number
  bool PortPresent = false;  // the port is in the serial port map
};

using TModemFinderList = std::vector<TModemFinderRecord>;

class TModemFinder {
 public:
  // True when an installed entry of that name has its port present.
  static bool IsModemInstalled(std::string_view friendlyName);
  // The COM number of the first such entry in port order; 0 when none.
  static int ComPortOfInstalledModem(std::string_view friendlyName);
  // 0 the first entry of that name is on `portText` and the port is present,
  // 1 no entry has the name, 2 it is on that port but the port is missing,
  // 3 it is on another port.
  static int CheckModemPort(std::string_view friendlyName, std::string_view portText);
  // Reads the serial port map anew: true when a value's text is the port.
  static bool IsSerialPortPresent(std::string_view portText);

  // Builds the list now, from the current hardware keys.
  static void RefreshModemList();
  // Builds it unless it was built before; lookups call it first.
  static void EnsureBuilt();
  static TModemFinderList InstalledModems();

  // The merge of one source: each entry in the source's order is copied unless
  // the list already holds its exact name or its COM number.
  static void MergeInto(TModemFinderList& installed, const TModemFinderList& source);
  // Ascending COM number.
  static void SortByComNumber(TModemFinderList& list);
  static int ComNumberOf(std::string_view portText);
};

// The "Com Port" of the first configured modem (Modems\Modem 1 .. Modem <the
// number of subkeys of Modems>) whose "Modem Name" is `name`; 0 when none.
int ComPortOfModemName(std::string_view name);

}  // namespace ov::foundation
