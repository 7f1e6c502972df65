// The settings steps of the version-2 import: the version-2 settings file
// and option, modem, client, privilege, forwarding and filter tables become
// registry settings under RegistryRoot. The steps run in a fixed order on
// copies of the tables made through TPriorVersionImport; each sets the
// status of the plan row "Settings" and adds its messages as children.
//
// Names from version-2 data that become key names (e-mail addresses,
// patterns, fax numbers, printer, client and contact names) are skipped with
// a message when they hold "\" or a control character, which would make or
// reach other keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datastore/maintenance/prior_import.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

enum class TPriorIniType { Text, Integer, Boolean };
enum class TPriorIniConversion { None, HtmlColor, DefaultArchive };

struct TPriorIniSetting {
  const char* Section;
  const char* Key;
  TPriorIniType Type;
  const char* RegistryKey;  // below RegistryRoot
  const char* Value;
  TPriorIniConversion Conversion = TPriorIniConversion::None;
};
extern const std::array<TPriorIniSetting, 46> PriorIniSettingsMap;

enum class TPriorModemConversion { ByType, BaudIndex, ModemType };
struct TPriorModemColumn {
  const char* Column;
  const char* Value;  // under Modems\Modem <MODEM_NUMBER>
  TPriorModemConversion Conversion = TPriorModemConversion::ByType;
};
extern const std::array<TPriorModemColumn, 28> PriorModemColumnMap;

// The privilege sets of a client record.
inline constexpr uint8_t kPrivAdministrator = 1;
inline constexpr uint8_t kPrivCanSend = 2;
inline constexpr uint8_t kPrivSeeAllOutgoing = 4;
inline constexpr uint8_t kPrivIncomingVisible = 8;
inline constexpr uint8_t kPrivCanAutoImport = 16;
// The 52-byte "Privileges" value: the computer name as a length byte and at
// most 40 characters, the modem number at 44 (low byte first), the set at 48.
std::array<uint8_t, 52> PrivilegeRecord(std::string_view computer, int32_t modem, uint8_t privileges);

// Whether a name may become one registry key name.
bool IsSafeKeyName(std::string_view name);
// The text form of a colour: its standard name ("clRed") or "$00BBGGRR".
std::string ColorToString(uint32_t color);

// The value of `key` of an ini text, and the key names of a section.
std::string PriorIniText(const std::string& ini, std::string_view section, std::string_view key);
int32_t PriorIniInteger(const std::string& ini, std::string_view section, std::string_view key, int32_t def);
bool PriorIniBool(const std::string& ini, std::string_view section, std::string_view key);
std::vector<std::string> PriorIniKeyNames(const std::string& ini, std::string_view section);

class TPriorSettingsImport {
 public:
  // `ini` is the text of the version-2 settings file.
  TPriorSettingsImport(TPriorVersionImport& import, TImportPlanRow& settingsRow, std::string ini);

  // The eleven steps in order. An exception of a step ends the run.
  void Run();

  void ImportModemDefinitions();
  void ImportOptions();
  void ImportMailForwarding();
  void ImportPrintOptions();
  void ImportClientInformation();
  void ImportClientPrivileges();
  void ImportIniSettings();
  void ImportFaxForwarding();
  void ImportAutoPurge();
  void ImportPermissions();
  void ImportJunkFaxFilters();

 private:
  void Status(const std::string& text);
  void Row(const std::string& text);
  // Copies and upgrades the table, adding "<what> Table Copied" and the
  // like (or the failure texts); False when the step must end.
  bool PrepareTable(const char* file, const std::string& copied, const std::string& upgraded,
                    const std::string& copyFailed, const std::string& upgradeFailed);
  // False, with a message, for a name that cannot be a key name.
  bool CheckName(std::string_view what, std::string_view name);
  bool ModemNumberUsed(int modem) const;

  TPriorVersionImport& import_;
  TImportPlanRow& row_;
  std::string ini_;
  std::vector<int> modemNumbers_;
};

}  // namespace ov::datastore
