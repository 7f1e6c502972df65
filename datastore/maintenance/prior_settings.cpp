/*
 * Carries the settings of a version-2 installation into registry keys below RegistryRoot, from the
 * text of its ini file and from tables that TPriorVersionImport copies and upgrades before they
 * are read row by row. Run fixes the order, because later steps lean on earlier ones: the modem
 * step leaves the modem numbers and PriorModemCount, and the modem and options tables are prepared
 * once and read again afterwards. Names found in the old data become registry key names only after
 * a check, and a refused name drops its entry, not the import. Progress and results go to the
 * settings row of the plan.
 */
#include "datastore/maintenance/prior_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dbengine/components/engine/code_mappings.h"
#include "dbengine/components/query/query.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/pass_man.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/state/run_state.h"
#include "foundation/texts/fax_class_codes.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/text_lines.h"

namespace ov::datastore {

using dbengine::TOVDBQuery;
using T = TPriorIniType;
using C = TPriorIniConversion;
using M = TPriorModemConversion;

// Section and key in the ini file, the type to write, then the registry key and value. A few
// targets are written again later: ImportAutoPurge replaces Days for a direction it finds switched
// on, and the password loop in ImportIniSettings replaces "FTP Password".
const std::array<TPriorIniSetting, 46> PriorIniSettingsMap = {{
    {"settings", "RejectOnNoCSID", T::Boolean, "Junk Fax Filters", "Reject on NO CSID"},
    {"settings", "PurgeOutgoingDays", T::Integer, "Automatic Purge\\Outgoing", "Days"},
    {"settings", "PurgeIncomingDays", T::Integer, "Automatic Purge\\Incoming", "Days"},
    {"settings", "InUseSerial", T::Boolean, "File Storage\\Incoming", "Use Serial"},
    {"settings", "InSerial", T::Integer, "File Storage\\Incoming", "Last Serial"},
    {"settings", "OutUseSerial", T::Boolean, "File Storage\\Outgoing", "Use Serial"},
    {"settings", "OutSerial", T::Integer, "File Storage\\Outgoing", "Last Serial"},
    {"Remote Assistant", "UseRA", T::Boolean, "Remote Assistant", "Use Remote Assistant"},
    {"Remote Assistant", "PopHost", T::Text, "Remote Assistant", "Pop Mail Server"},
    {"Remote Assistant", "PopPort", T::Integer, "Remote Assistant", "Pop Mail Port"},
    {"Remote Assistant", "PopUser", T::Text, "Remote Assistant", "Pop Mail User"},
    {"Remote Assistant", "SmtpHost", T::Text, "Remote Assistant", "Smtp Server"},
    {"Remote Assistant", "SmtpPort", T::Integer, "Remote Assistant", "Smtp Port"},
    {"Remote Assistant", "SmtpUser", T::Text, "Remote Assistant", "Smtp User"},
    {"Remote Assistant", "SmtpFromMail", T::Text, "Remote Assistant", "From Email"},
    {"Remote Assistant", "UseSSL", T::Boolean, "Remote Assistant", "Use SSL"},
    {"Remote Assistant", "SmtpAuth", T::Integer, "Remote Assistant", "Smtp Authentication Method"},
    {"Remote Assistant", "AutomateHTML", T::Boolean, "Publish", "Automatic Publishing"},
    {"Remote Assistant", "UseHTML", T::Boolean, "Publish", "Enabled"},
    {"Remote Assistant", "HTMLColor", T::Text, "Publish", "Text Color", C::HtmlColor},
    {"Remote Assistant", "HTMLFont", T::Text, "Publish", "Font Name"},
    {"Remote Assistant", "HTMLCompany", T::Text, "Publish", "Company Name"},
    {"Remote Assistant", "HTMLFTPAddress", T::Text, "Publish", "FTP Address"},
    {"Remote Assistant", "HTMLFTPUser", T::Text, "Publish", "FTP User"},
    {"Remote Assistant", "HTMLFTPPass", T::Text, "Publish", "FTP Password"},
    {"Remote Assistant", "HTMLFTPPath", T::Text, "Publish", "Server Path"},
    {"Remote Assistant", "HTMLFTPPort", T::Integer, "Publish", "FTP Port"},
    {"Remote Assistant", "HTMLWEBOnNetwork", T::Boolean, "Publish", "On Local Net"},
    {"Remote Assistant", "HTMLNetPath", T::Text, "Publish", "Network Path"},
    {"Remote Assistant", "HTMLFile", T::Text, "Publish", "HTML File"},
    {"Remote Assistant", "HTMLWebURL", T::Text, "Publish", "Web URL"},
    {"Remote Assistant", "HTMLNotify", T::Boolean, "Publish", "Notify Contacts"},
    {"Archive Manager", "EnableAutoArchive", T::Boolean, "Auto Archive", "Enable Auto Archive"},
    {"Archive Manager", "AutoArchiveSent", T::Boolean, "Auto Archive\\Outgoing", "Enabled"},
    {"Archive Manager", "AutoArchiveRecv", T::Boolean, "Auto Archive\\Incoming", "Enabled"},
    {"Archive Manager", "AutoArchiveSentDays", T::Integer, "Auto Archive\\Outgoing", "Days"},
    {"Archive Manager", "AutoArchiveRecvDays", T::Integer, "Auto Archive\\Incoming", "Days"},
    {"Archive Manager", "AutoArchiveName", T::Text, "Auto Archive", "Destination Archive", C::DefaultArchive},
    {"F2Email", "smtpServer", T::Text, "Email", "Smtp Server"},
    {"F2Email", "SmtpPort", T::Integer, "Email", "Smtp Port"},
    {"F2Email", "SmtpUseSSL", T::Boolean, "Email", "Use SSL"},
    {"F2Email", "FromAddress", T::Text, "Email", "From Email"},
    {"F2Email", "SmtpAuth", T::Integer, "Email", "Smtp Authentication Method"},
    {"F2Email", "SmtpUser", T::Text, "Email", "Smtp User"},
    {"F2Email", "PopServer", T::Text, "Email", "Pop Server"},
    {"F2Email", "PopUser", T::Text, "Email", "Pop User"},
}};

// Columns are taken in this order, so where two name the same value the later one stays:
// MODEM_PRINTINCOMING overrides FAX_PRINTINCOMING. ImportPrintOptions then replaces both print
// options with converted numbers.
const std::array<TPriorModemColumn, 28> PriorModemColumnMap = {{
    {"FAX_CLASS", "Fax Class"},
    {"FAX_PRINTINCOMING", "Print Incoming Fax Options"},
    {"FAX_ANSWERONRING", "Answer On Ring"},
    {"FAX_DIALRETRYWAIT", "Wait On Busy"},
    {"FAX_SENDBAUD", "Baud Rate Out", M::BaudIndex},
    {"FAX_RECVBAUD", "Baud Rate In", M::BaudIndex},
    {"FAX_ALLOWSECSTOCONNECT", "Wait to connect"},
    {"FAX_RETRYATTEMPTS", "Retry Attempts"},
    {"MODEM_NUMBER", "Modem Number"},
    {"MODEM_MODEMNAME", "Modem Name"},
    {"MODEM_USEPULSEDIALING", "Pulse Dialing"},
    {"MODEM_BLINDDIAL", "Blind Dial"},
    {"MODEM_COMPORT", "Com Port"},
    {"MODEM_MODEMTYPE", "Modem Type", M::ModemType},
    {"MODEM_RESETMODEM", "Reset Modem"},
    {"MODEM_SENDINIT", "Send Init"},
    {"MODEM_RECVINIT", "Receive Init"},
    {"MODEM_DIALPREFIX", "Dial Prefix"},
    {"MODEM_FUNCTION", "Used For"},
    {"MODEM_MONITORATSTARTUP", "Receive Mode at Startup"},
    {"MODEM_STATIONID", "Station ID"},
    {"MODEM_SILENCEMODEM", "Speaker Off"},
    {"MODEM_YIELDCPU", "Yield CPU"},
    {"MODEM_PRINTOUTGOING", "Print Outgoing Fax Options"},
    {"MODEM_PRINTINCOMING", "Print Incoming Fax Options"},
    {"MODEM_DETECTBUSY", "Detect Busy"},
    {"MODEM_WAITBUSY", "Wait on Busy"},
    {"MODEM_USELOGS", "Keep Logs"},
}};

namespace {

constexpr const char* kLogSource = "Import Prior Version";

// Paths elsewhere in this file are relative; "Modems" becomes RegistryRoot\Modems here.
std::string Key(std::string_view below) { return std::string(foundation::RegistryRoot) + "\\" + std::string(below); }

// A key below RegistryRoot opened for writing (made when `create`).
class TKey {
 public:
  // A failed open is only remembered, so callers test the object before they write through it.
  // With create false a missing key stays missing.
  TKey(std::string_view below, bool create = true) { open_ = reg_.OpenKey(Key(below), create); }
  explicit operator bool() const { return open_; }
  // Gives the registry object without looking at open_.
  platform::Registry* operator->() { return &reg_; }

 private:
  platform::Registry reg_;
  bool open_ = false;
};

// Opens read-only, so asking does not create the key as a default TKey would.
bool KeyExists(std::string_view below) {
  platform::Registry reg;
  return reg.OpenKeyReadOnly(Key(below));
}

// Modem 3 gives "Modems\Modem 3", the one path that writers and readers of modem settings share.
std::string ModemKey(int modem) { return "Modems\\Modem " + std::to_string(modem); }

// Returns def when the modem's key cannot be opened or the value is not stored as a string, so a
// value of another type is not read as text.
std::string ReadModemText(int modem, const char* value, const std::string& def) {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(Key(ModemKey(modem))) || reg.GetDataType(value) != platform::RegDataType::String) return def;
  return reg.ReadString(value);
}
// The integer counterpart of ReadModemText, with the same fallback to def on a missing key or
// another type.
int32_t ReadModemInt(int modem, const char* value, int32_t def) {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(Key(ModemKey(modem))) || reg.GetDataType(value) != platform::RegDataType::Integer) return def;
  return reg.ReadInteger(value);
}

// Version-2 patterns use "%" where the new keys use "*": "555%" becomes "555*".
std::string Wildcards(std::string text) {
  std::replace(text.begin(), text.end(), '%', '*');
  return text;
}

bool Flag(TOVDBQuery& q, const char* column) { return q.FieldByName(column).AsBoolean(); }

// The shown form of a name: control characters as "?".
std::string Shown(std::string_view name) {
  std::string out(name);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
  // below 32 and turn accented letters into "?".
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

// Color holds red in the lowest byte and blue in the third, so 0x0000FF is red and 0xFF0000 is
// blue.
struct TNamedColor {
  uint32_t Color;
  const char* Name;
};
constexpr TNamedColor kColorNames[] = {
    {0x000000, "clBlack"},   {0x000080, "clMaroon"}, {0x008000, "clGreen"},     {0x008080, "clOlive"},
    {0x800000, "clNavy"},    {0x800080, "clPurple"}, {0x808000, "clTeal"},      {0x808080, "clGray"},
    {0xC0C0C0, "clSilver"},  {0x0000FF, "clRed"},    {0x00FF00, "clLime"},      {0x00FFFF, "clYellow"},
    {0xFF0000, "clBlue"},    {0xFF00FF, "clFuchsia"}, {0xFFFF00, "clAqua"},     {0xFFFFFF, "clWhite"},
    {0xC0DCC0, "clMoneyGreen"}, {0xF0CAA6, "clSkyBlue"}, {0xF0FBFF, "clCream"}, {0xA4A0A0, "clMedGray"},
};

}  // namespace

// Builds a fixed 52-byte record: byte 0 is the name length, bytes 1 to 40 the name, 44 to 47 the
// modem number and 48 the privilege bits; the rest stays zero. A name over 40 bytes is cut, and
// the length byte gives the cut length. "DESK" with modem 3 gives r[0] = 4, the letters in r[1] to
// r[4] and r[44] = 3.
std::array<uint8_t, 52> PrivilegeRecord(std::string_view computer, int32_t modem, uint8_t privileges) {
  std::array<uint8_t, 52> r{};
  const size_t n = std::min<size_t>(computer.size(), 40);
  r[0] = static_cast<uint8_t>(n);
  std::memcpy(r.data() + 1, computer.data(), n);
  const auto m = static_cast<uint32_t>(modem);
  // Lowest byte first, whatever the machine's byte order: modem 258 is stored as 2, 1, 0, 0. The
  // unsigned copy keeps the shifts well defined for a negative number.
  for (int i = 0; i < 4; ++i) r[static_cast<size_t>(44 + i)] = static_cast<uint8_t>(m >> (8 * i));
  r[48] = privileges;
  return r;
}

// A backslash inside a name would split it into nested keys, and an empty name would leave the
// path without its last part. Control characters are refused as well; other bytes, including those
// from 0x80 up, pass.
bool IsSafeKeyName(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\\' || u < 32 || u == 127;
  });
}

// A color from the table gives its name, any other "$" and eight hex digits: 0x0000FF gives
// "clRed", 0x123456 gives "$00123456". The longest result is nine characters, which the buffer
// holds with its terminator.
std::string ColorToString(uint32_t color) {
  for (const TNamedColor& c : kColorNames)
    if (c.Color == color) return c.Name;
  char text[16];
  std::snprintf(text, sizeof text, "$%08X", color);
  return text;
}

// A missing key reads as empty text, so callers cannot tell it from a key without a value.
std::string PriorIniText(const std::string& ini, std::string_view section, std::string_view key) {
  return foundation::IniValue(ini, section, key, "");
}

// Text that does not parse as a whole number gives def, so a damaged entry behaves like a missing
// one.
int32_t PriorIniInteger(const std::string& ini, std::string_view section, std::string_view key, int32_t def) {
  int32_t value = 0;
  return platform::TryStrToInt(PriorIniText(ini, section, key), value) ? value : def;
}

// True means a number other than 0, so both 1 and -1 count. Words such as "True" do not parse,
// fall back to 0 and read as false.
bool PriorIniBool(const std::string& ini, std::string_view section, std::string_view key) {
  return PriorIniInteger(ini, section, key, 0) != 0;
}

// Lists the keys of a section in file order. A section that appears twice contributes both parts
// and repeated keys are kept, so callers must cope with duplicates. Lines without "=" and lines
// starting with ";" are passed over.
std::vector<std::string> PriorIniKeyNames(const std::string& ini, std::string_view section) {
  std::vector<std::string> names;
  bool inSection = false;
  for (const std::string_view piece : platform::SplitText(ini, '\n')) {
    const std::string_view line = platform::TrimBlanks(piece);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // For "[abc]" close is 4 and the name is the three characters from position 1. A header
      // without "]" ends the current section, so the keys below it are not credited to the section
      // before.
      inSection = close != std::string_view::npos &&
                  platform::SameTextCp1252(platform::TrimBlanks(line.substr(1, close - 1)), section);
      continue;
    }
    const size_t eq = line.find('=');
    if (inSection && eq != std::string_view::npos) names.emplace_back(platform::TrimBlanks(line.substr(0, eq)));
  }
  return names;
}

// The import object cannot be copied and is held by reference, so it must outlive this one. The
// ini text is moved in and owned here.
TPriorSettingsImport::TPriorSettingsImport(TPriorVersionImport& import, TImportPlanRow& settingsRow, std::string ini)
    : import_(import), row_(settingsRow), ini_(std::move(ini)) {}

// ImportPrintOptions must follow ImportModemDefinitions, and ImportAutoPurge must follow
// ImportIniSettings, because each pair writes some of the same values and the later one is meant
// to stay. A step whose table cannot be prepared returns and the next still runs. An exception is
// not caught here: it ends the run and leaves what was already written.
void TPriorSettingsImport::Run() {
  ImportModemDefinitions();
  ImportOptions();
  ImportMailForwarding();
  ImportPrintOptions();
  ImportClientInformation();
  ImportClientPrivileges();
  ImportIniSettings();
  ImportFaxForwarding();
  ImportAutoPurge();
  ImportPermissions();
  ImportJunkFaxFilters();
}

void TPriorSettingsImport::Status(const std::string& text) { row_.SetStatus(text); }
void TPriorSettingsImport::Row(const std::string& text) { row_.Children.push_back(text); }

// Copies and then upgrades one table, adding the matching message after each stage and stopping at
// the first failure. An empty message adds no line, which is how the options and privileges steps
// stay quiet. After False the caller must not read the table.
bool TPriorSettingsImport::PrepareTable(const char* file, const std::string& copied, const std::string& upgraded,
                                        const std::string& copyFailed, const std::string& upgradeFailed) {
  if (!import_.CopyPriorTable(file)) {
    if (!copyFailed.empty()) Row(copyFailed);
    return false;
  }
  if (!copied.empty()) Row(copied);
  if (!import_.UpgradePriorTable(file)) {
    if (!upgradeFailed.empty()) Row(upgradeFailed);
    return false;
  }
  if (!upgraded.empty()) Row(upgraded);
  return true;
}

// Reports a refused name in its printable form and returns False, so the caller can skip that
// single entry and go on.
bool TPriorSettingsImport::CheckName(std::string_view what, std::string_view name) {
  if (IsSafeKeyName(name)) return true;
  Row("Skipped " + std::string(what) + " \"" + Shown(name) + "\": not usable as a settings key name");
  return false;
}

// Meaningful only after ImportModemDefinitions has filled the list; before that no number counts
// as used.
bool TPriorSettingsImport::ModemNumberUsed(int modem) const {
  return std::find(modemNumbers_.begin(), modemNumbers_.end(), modem) != modemNumbers_.end();
}

// Writes one registry key for each modem row and records which numbers exist. When the table
// cannot be prepared, PriorModemCount keeps its earlier value, "Modems Configured" is not touched
// and the list of numbers is not refreshed.
void TPriorSettingsImport::ImportModemDefinitions() {
  Status("Importing Modem Definitions...");
  if (!PrepareTable("ovmodems.dat", "Modem Table Copied", "Modem Table Upgraded", "Table Copy Failed",
                    "Upgrade Table Failed"))
    return;
  modemNumbers_.clear();
  // The ORDER BY is needed further down, where the last number in the list is taken as the
  // highest.
  import_.ForEachRow("ovmodems.dat", "ORDER BY MODEM_NUMBER", [&](TOVDBQuery& q, int done, int count) {
    const int modem = q.FieldByName("MODEM_NUMBER").AsInteger();
    // Recorded before the key is opened, so a modem whose key fails to open still counts as
    // defined.
    modemNumbers_.push_back(modem);
    TKey key(ModemKey(modem));
    if (!key) return;
    for (const TPriorModemColumn& c : PriorModemColumnMap) {
      const dbengine::TField* field = q.FindField(c.Column);
      // A table may lack some of the mapped columns; their registry values are then left as they
      // are.
      if (field == nullptr) continue;
      // In the two converting cases "continue" moves on to the next column, so the converted value
      // is not written a second time by the type switch below. M::ByType breaks out and goes on to
      // that switch.
      switch (c.Conversion) {
        case M::BaudIndex:
          key->WriteInteger(c.Value, foundation::BaudIndexOfRate(field->AsInteger()));
          continue;
        case M::ModemType:
          key->WriteInteger(c.Value, foundation::ModemTypeOfDescription(platform::LowerCp1252(field->AsString())));
          continue;
        case M::ByType:
          break;
      }
      // The field's own type decides the registry type. Fields of a type not listed here are
      // skipped without a message.
      switch (field->DataType()) {
        case dbengine::ftString: key->WriteString(c.Value, field->AsString()); break;
        case dbengine::ftSmallint:
        case dbengine::ftInteger:
        case dbengine::ftWord: key->WriteInteger(c.Value, field->AsInteger()); break;
        case dbengine::ftBoolean: key->WriteBool(c.Value, field->AsBoolean()); break;
        default: break;
      }
    }
    // The test on count also guards the division. Integer arithmetic rounds down: row 3 of 8
    // reports 37.
    if (import_.OnProgress && count > 0) import_.OnProgress(done * 100 / count);
  });
  // The settings load modems 1 to "Modems Configured": with gaps in the
  // numbers the row count would leave the highest ones out.
  const int highest = modemNumbers_.empty() ? 0 : std::max(0, modemNumbers_.back());
  // With modems 1, 2 and 5 the highest is 5 and the text becomes "3, 4". The gaps are only logged;
  // no keys are made for them.
  std::string missing;
  for (int n = 1; n <= highest; ++n)
    if (!ModemNumberUsed(n)) missing += (missing.empty() ? "" : ", ") + std::to_string(n);
  if (!missing.empty())
    foundation::PostLogLine(foundation::GetHubWindow(), kLogSource,
                            "Version 2 modem numbers " + missing + " are not defined; Modems Configured is set to " +
                                std::to_string(highest),
                            false);
  // An empty table writes 0 here, since highest is then 0.
  if (TKey modems("Modems"); modems) modems->WriteInteger("Modems Configured", highest);
  Row("Import Complete");
  // This is the highest modem number, not the number of rows, so loops up to it have to ask
  // ModemNumberUsed for each number.
  import_.PriorModemCount = highest;
}

// Takes over the filter mode and the storage folders from the single options row. Failures to
// prepare the table leave no message in the plan.
void TPriorSettingsImport::ImportOptions() {
  Status("Importing Options...");
  if (!PrepareTable("ovsoptions.dat", "", "", "", "")) return;
  int rows = 0;
  import_.ForEachRow("ovsoptions.dat", "", [&](TOVDBQuery&, int, int count) { rows = count; });
  // The first pass only learns the row count, which stays 0 when the callback is never called.
  // With no row, or more than one, nothing is written and "Import Complete" is not added.
  if (rows != 1) return;
  import_.ForEachRow("ovsoptions.dat", "", [&](TOVDBQuery& q, int, int) {
    if (TKey k("Junk Fax Filters"); k)
      k->WriteInteger("Filter Type", !Flag(q, "OPTS_USEFILTER") ? 2 : (Flag(q, "OPTS_REJECTFILTER") ? 0 : 1));
    // When saving to a folder was off, the folder is cleared, the type becomes 0 and the subfolder
    // switches become false, whatever the old columns still hold. When it was on, the type is 2
    // for PDF and otherwise 1.
    const bool in = Flag(q, "OPTS_SAVEINCOMINGTOFOLDER");
    if (TKey k("File Storage\\Incoming"); k) {
      k->WriteString("Folder", in ? q.FieldByName("OPTS_SAVEFOLDERNAME").AsString() : "");
      k->WriteInteger("Type", !in ? 0 : (Flag(q, "OPTS_USEPDFFORMAT") ? 2 : 1));
      k->WriteBool("Sub by Date", in && Flag(q, "OPTS_USESUBFOLDERS"));
      k->WriteBool("Sub by Modem", in && Flag(q, "OPTS_USECOMFOLDERS"));
    }
    const bool out = Flag(q, "OPTS_SAVEOUTGOINGTOFOLDER");
    if (TKey k("File Storage\\Outgoing"); k) {
      k->WriteString("Folder", out ? q.FieldByName("OPTS_SAVEOUTGOINGFOLDERNAME").AsString() : "");
      k->WriteInteger("Type", !out ? 0 : (Flag(q, "OPTS_USEOUTGOINGPDFFORMAT") ? 2 : 1));
      k->WriteBool("Sub by Date", out && Flag(q, "OPTS_USEOUTGOINGSUBFOLDERS"));
      // Written as false outright, because no outgoing counterpart of OPTS_USECOMFOLDERS is read.
      k->WriteBool("Sub by Modem", false);
      k->WriteBool("Sub by Client", out && Flag(q, "OPTS_USEOUTGOINGNAMEFOLDERS"));
    }
  });
  Row("Import Complete");
}

// The general and the selective half are switched on separately in the ini file. General addresses
// come from ini sections, one for each modem, and selective ones from the pemails.dat table.
void TPriorSettingsImport::ImportMailForwarding() {
  Status("Importing Mail Forwarding...");
  if (PriorIniBool(ini_, "F2Email", "Enabled")) {
    if (TKey k("Forwarding\\General\\ToEmail"); k) k->WriteBool("Enabled", true);
    for (int m = 1; m <= import_.PriorModemCount; ++m) {
      if (!ModemNumberUsed(m)) continue;
      const std::string section = "F2EmailModem" + std::to_string(m);
      const int count = PriorIniInteger(ini_, section, "Count", 0);
      // Addresses are stored under the keys "1" to Count, so Count=2 reads "1" and "2". An empty
      // or missing entry is skipped without ending the loop.
      for (int i = 1; i <= count; ++i) {
        const std::string address = PriorIniText(ini_, section, std::to_string(i));
        if (address.empty() || !CheckName("the e-mail address", address)) continue;
        // The address and the modem are both part of the key path, so an address listed twice for
        // a modem ends in the same key with the same values.
        TKey k("Forwarding\\General\\ToEmail\\" + address + "\\Modem " + std::to_string(m));
        if (!k) continue;
        k->WriteBool("Always", true);
        k->WriteInteger("Modem Number", m);
        k->WriteString("Modem Name", ReadModemText(m, "Modem Name", ""));
      }
    }
  }
  if (PriorIniBool(ini_, "F2Email", "SelectiveEnabled")) {
    if (TKey k("Forwarding\\Selective\\ToEmail"); k) k->WriteBool("Enabled", true);
    if (!PrepareTable("pemails.dat", "PEmail Table Copied", "PEmail Upgraded", "PEmail Table Copy Failed",
                      "PEmail Table Upgrade Failed"))
      return;
    import_.ForEachRow("pemails.dat", "", [&](TOVDBQuery& q, int, int) {
      const std::string pattern = Wildcards(q.FieldByName("PATTERN").AsString());
      const std::string email = q.FieldByName("EMAIL").AsString();
      if (!CheckName("the pattern", pattern) || !CheckName("the e-mail address", email)) return;
      // The table names no modem here, so each pattern and address pair is written for every
      // defined modem whose "Used For" is 1 or 2. A modem without that value is taken as 2 and
      // included.
      for (int i = 1; i <= import_.PriorModemCount; ++i) {
        const int usedFor = ReadModemInt(i, "Used For", 2);
        if (!ModemNumberUsed(i) || (usedFor != 1 && usedFor != 2)) continue;
        TKey k("Forwarding\\Selective\\ToEmail\\" + pattern + "\\" + email + "\\Modem " + std::to_string(i));
        if (!k) continue;
        k->WriteString("Modem Name", ReadModemText(i, "Modem Name", ""));
        k->WriteInteger("Modem Number", i);
        k->WriteBool("Always", true);
      }
    });
    Row("Import Complete");
  }
}

// Reads the copies of ovsoptions.dat and ovmodems.dat that earlier steps prepared, without
// preparing them again. The confirmation switches from the options row are needed first, because
// they decide the numbers written for each modem.
void TPriorSettingsImport::ImportPrintOptions() {
  Status("Importing Print Options...");
  const bool statusOnImage = PriorIniBool(ini_, "settings", "PrintStatusOnImage");
  bool haveOptions = false, acknowledge = false, confirm = false;
  import_.ForEachRow("ovsoptions.dat", "", [&](TOVDBQuery& q, int done, int) {
    // Only the first options row counts. Without a row the switches stay false and "Print Status
    // on Fax" is written as false too.
    if (done != 1) return;
    haveOptions = true;
    acknowledge = Flag(q, "OPTS_PRINTACKNOWLEDGEMENT");
    confirm = Flag(q, "OPTS_PRINTCONFIRMATION");
    if (TKey k("Printing"); k) {
      k->WriteBool("Print Outgoing Confirmation", acknowledge);
      k->WriteBool("Print Incoming Confirmation", confirm);
      k->WriteBool("Always Print Confirmation", Flag(q, "OPTS_ALWAYSPRINTRECEIPT"));
      k->WriteBool("Always Print Status", statusOnImage);
    }
  });
  // Old values 1 and 2 both mean printing: they become 1, or 3 when the confirmation switch for
  // that direction is on. Any other value becomes 0. So 2 with confirmation gives 3, and 0 with
  // confirmation stays 0.
  auto option = [](int v2, bool confirmation) { return v2 == 1 || v2 == 2 ? (confirmation ? 3 : 1) : 0; };
  import_.ForEachRow("ovmodems.dat", "", [&](TOVDBQuery& q, int, int) {
    const std::string modem = ModemKey(q.FieldByName("MODEM_NUMBER").AsInteger());
    const int out = option(q.FieldByName("MODEM_PRINTOUTGOING").AsInteger(), acknowledge);
    const int in = option(q.FieldByName("MODEM_PRINTINCOMING").AsInteger(), confirm);
    if (TKey k(modem); k) {
      k->WriteBool("Print Status on Fax", haveOptions && statusOnImage);
      k->WriteInteger("Print Outgoing Fax Options", out);
      k->WriteInteger("Print Incoming Fax Options", in);
    }
    // Gathers the additional printers, one name on each line, and then the modem's main printer.
    // Blank lines are dropped.
    std::vector<std::string> printers;
    const std::string others = q.FieldByName("MODEM_OTHERPRINTERS").IsNull() ? "" : q.FieldByName("MODEM_OTHERPRINTERS").AsString();
    if (!others.empty())
      for (std::string_view line : platform::SplitText(others, '\n')) {
        line = platform::TrimBlanks(line);
        if (!line.empty()) printers.emplace_back(line);
      }
    if (!q.FieldByName("MODEM_PRINTERNAME").IsNull()) printers.push_back(q.FieldByName("MODEM_PRINTERNAME").AsString());
    for (const std::string& p : printers) {
      if (!CheckName("the printer", p)) continue;
      // Each printer gets a key under Outgoing, Incoming or both, depending on which option is not
      // 0. A direction that does not print gets no printer keys.
      for (const auto& [chosen, folder] : {std::pair{out, "Outgoing"}, std::pair{in, "Incoming"}}) {
        if (chosen == 0) continue;
        if (TKey k(modem + "\\Printers\\" + folder + "\\" + p); k) k->WriteString("Printer", p);
      }
    }
  });
}

// Goes through the client table twice: first for the client keys and their priority, then for the
// clients that want e-mail notifications.
void TPriorSettingsImport::ImportClientInformation() {
  Status("Importing...");
  if (import_.OnStatusLine) import_.OnStatusLine("Importing Client Information...");
  if (!PrepareTable("clients.dat", "Client Table Copied", "Client Table Upgraded", "Client Table Copy Failed",
                    "Client Table Upgrade Failed"))
    return;
  import_.ForEachRow("clients.dat", "", [&](TOVDBQuery& q, int, int) {
    const std::string name = q.FieldByName("CLIENT_NAME").AsString();
    if (!CheckName("the client", name)) return;
    const std::string key = "Network Clients\\" + name;
    // A client that already has a key keeps its priority, and of two rows with the same name the
    // first one counts.
    if (KeyExists(key)) return;
    if (TKey k(key); k) k->WriteInteger("Priority", q.FieldByName("CLIENT_PRIORITY").AsInteger());
  });
  import_.ForEachRow("clients.dat", "", [&](TOVDBQuery& q, int, int) {
    if (!Flag(q, "CLIENT_NOTIFY")) return;
    const std::string name = q.FieldByName("CLIENT_NAME").AsString();
    const std::string email = q.FieldByName("CLIENT_EMAIL").AsString();
    // The first pass has already reported an unusable client name, so it is tested quietly here
    // and only the address can add a message.
    if (!IsSafeKeyName(name) || !CheckName("the e-mail address", email)) return;
    // Placed inside the row loop, so the subject is set only when at least one client with usable
    // names asks for notification. Further rows write the same text again.
    if (TKey k("Network Client Notifications"); k)
      k->WriteString("Notify Subject", "Sent Fax Notification Fax Sent to: $R at $F");
    TKey k("Network Client Notifications\\" + name + "\\" + email);
    if (!k) return;
    // The attachment type combines two choices: 3 and 4 ask for PDF, 2 and 4 for a zip file. Type
    // 4 therefore sets both switches and type 1 neither.
    const int type = q.FieldByName("CLIENT_ATTACHTYPE").AsInteger();
    k->WriteString("Name", name);
    k->WriteBool("Notify", true);
    k->WriteBool("Attach", Flag(q, "CLIENT_ATTACH"));
    k->WriteBool("Use PDF", type == 3 || type == 4);
    k->WriteBool("Zip Attachment", type == 2 || type == 4);
  });
  Row("Import Complete");
}

// Folds five yes/no columns into one byte of privilege bits and stores it in the binary form that
// PrivilegeRecord lays out. A table that cannot be prepared ends the step without a message.
void TPriorSettingsImport::ImportClientPrivileges() {
  if (!PrepareTable("privacy.dat", "", "", "", "")) return;
  import_.ForEachRow("privacy.dat", "", [&](TOVDBQuery& q, int done, int count) {
    uint8_t set = 0;
    if (Flag(q, "ADMINISTRATOR")) set |= kPrivAdministrator;
    if (Flag(q, "CANSEND")) set |= kPrivCanSend;
    if (Flag(q, "SEEGLOBALSENT")) set |= kPrivSeeAllOutgoing;
    if (Flag(q, "AVAILABLE")) set |= kPrivIncomingVisible;
    if (Flag(q, "ALLOWAUTOIMPORT")) set |= kPrivCanAutoImport;
    const std::string computer = q.FieldByName("COMPUTERNAME").AsString();
    const int32_t modem = q.FieldByName("MODEMNUMBER").AsInteger();
    if (CheckName("the client", computer)) {
      // Opened without creating: the privileges are stored only where a key for this client and
      // modem already exists, and other rows are passed over without a message.
      TKey k("Network Clients\\" + computer + "\\Modem " + std::to_string(modem), false);
      if (k) {
        const auto record = PrivilegeRecord(computer, modem, set);
        k->WriteBinaryData("Privileges", record.data(), static_cast<int>(record.size()));
      }
    }
    if (import_.OnProgress && count > 0) import_.OnProgress(done * 100 / count);
  });
}

// Works in three parts: the mapped settings, the passwords, which need enciphering, and the
// contacts, whose names are the keys of an ini section.
void TPriorSettingsImport::ImportIniSettings() {
  Status("Importing Ini file settings...");
  int done = 0;
  for (const TPriorIniSetting& s : PriorIniSettingsMap) {
    if (TKey k(s.RegistryKey); k) {
      // Each mapped value is written even when the ini file lacks the key, as 0, False or empty
      // text, so values already in the registry are replaced.
      switch (s.Type) {
        case T::Integer: k->WriteInteger(s.Value, PriorIniInteger(ini_, s.Section, s.Key, 0)); break;
        case T::Boolean: k->WriteBool(s.Value, PriorIniBool(ini_, s.Section, s.Key)); break;
        case T::Text: {
          std::string text = PriorIniText(ini_, s.Section, s.Key);
          // Empty text is kept empty and not sent through the color conversion, which would
          // otherwise turn an unset color into a set one.
          if (s.Conversion == C::HtmlColor && !text.empty()) text = ColorToString(foundation::HtmlColorToColor(text));
          if (s.Conversion == C::DefaultArchive && platform::LowerCp1252(text) == "default archive") text = "Default";
          k->WriteString(s.Value, text);
          break;
        }
      }
    }
    // The increment comes before the multiplication, so with 46 entries the 23rd reports 50 and
    // the last one 100.
    if (import_.OnProgress) import_.OnProgress(++done * 100 / static_cast<int>(PriorIniSettingsMap.size()));
  }
  struct TPassword {
    const char* Section;
    const char* Value;
    const char* EncodedFlag;  // nullptr: always encoded
    const char* Key;
    const char* Name;
  };
  constexpr TPassword kPasswords[] = {
      {"F2Email", "PopPass", "PopPassEncoded", "Email", "Pop Password"},
      {"F2Email", "SmtpPass", "SmtpPassEncoded", "Email", "Smtp Password"},
      {"Remote Assistant", "PopPass", nullptr, "Remote Assistant", "Pop Mail Password"},
      {"Remote Assistant", "SmtpPass", nullptr, "Remote Assistant", "Smtp Password"},
      {"Remote Assistant", "HTMLFTPPass", nullptr, "Publish", "FTP Password"},
  };
  const foundation::TPassMan plainCipher;
  // Uses the cipher of the loaded options when there are any, otherwise a default one. The default
  // is a named local so that the reference stays valid through the loop.
  const foundation::TPassMan& cipher = foundation::GlobalOptions ? foundation::GlobalOptions->PassMan : plainCipher;
  // Has to run after the mapped settings, which have just written HTMLFTPPass unchanged to the
  // same registry value.
  for (const TPassword& p : kPasswords) {
    const std::string stored = PriorIniText(ini_, p.Section, p.Value);
    // Where a flag key is named but missing from the ini file, it reads as false and the password
    // is taken as plain text and encrypted here. Encoded ones are re-enciphered instead.
    const bool encoded = p.EncodedFlag == nullptr || PriorIniBool(ini_, p.Section, p.EncodedFlag);
    if (TKey k(p.Key); k)
      k->WriteString(p.Name, encoded ? foundation::ReencipherImportedPassword(stored) : cipher.EncryptPassword(stored));
  }
  // Only the key names matter; the text after "=" is not read, which is why each contact gets the
  // fixed name "Unknown".
  for (const std::string& name : PriorIniKeyNames(ini_, "Remote Assistant Contacts")) {
    if (!CheckName("the contact", name)) continue;
    if (TKey k("Publish\\Notify\\" + name); k) {
      k->WriteString("Name", "Unknown");
      k->WriteBool("Notify", true);
    }
  }
  Row("Import Complete");
}

// Writes the unfiltered rules first and then the filtered ones, which need the pattern table as
// well. If only that second table fails, the general rules stay in place.
void TPriorSettingsImport::ImportFaxForwarding() {
  Status("Importing Forwarding Settings...");
  // Stays false when the options table has no rows, so the rules are then imported but switched
  // off.
  bool enabled = false;
  import_.ForEachRow("ovsoptions.dat", "", [&](TOVDBQuery& q, int done, int) {
    if (done == 1) enabled = Flag(q, "OPTS_ENABLEFORWARDING");
  });
  if (!PrepareTable("forwarding.dat", "Forwarding Table Copied", "Forwarding Table Upgraded",
                    "Forwarding Table Copy Failed", "Forwarding Table Upgrade Failed"))
    return;
  const platform::TFormatSettings& formats = platform::GlobalFormatSettings();
  // Stores one rule: the recipient's name on the number's key, the rest on a modem key below it.
  // Two rows with the same number and modem share a key, so the later row replaces the values of
  // the earlier one.
  auto writeRule = [&](TOVDBQuery& q, const std::string& numberKey) {
    if (TKey k(numberKey); k) k->WriteString("Name", q.FieldByName("FF_RECIPIENT").AsString());
    const int modem = q.FieldByName("FF_MODEMNUMBER").AsInteger();
    TKey k(numberKey + "\\Modem " + std::to_string(modem));
    if (!k) return;
    const bool dated = Flag(q, "FF_USEDATETIME");
    k->WriteBool("Always", !dated);
    k->WriteInteger("Modem Number", modem);
    k->WriteBool("Selected", Flag(q, "FF_SELECTED"));
    // A rule without a date range is marked "Always" and gets no dates. Dates left from an earlier
    // import of the same rule are not removed.
    if (!dated) return;
    const double begin = q.FieldByName("FF_BEGINDATE").AsDateTime(), end = q.FieldByName("FF_ENDDATE").AsDateTime();
    k->WriteDateTime("Beg Date", begin);
    k->WriteDateTime("End Date", end);
    // The dates are stored a second time as text, in the short date format in force at the time of
    // the import.
    k->WriteString("Beg Date (Alpha)", platform::FormatDateTime(formats.ShortDateFormat, begin, formats));
    k->WriteString("End Date (Alpha)", platform::FormatDateTime(formats.ShortDateFormat, end, formats));
  };
  import_.ForEachRow("forwarding.dat", "WHERE FF_FILTERED<>True", [&](TOVDBQuery& q, int, int) {
    // Set from inside the row loop, so the switch is written only when there is at least one
    // unfiltered rule.
    if (TKey k("Forwarding\\General\\ToFax"); k) k->WriteBool("Enabled", enabled);
    const std::string number = q.FieldByName("FF_FAXTONUMBER").AsString();
    if (CheckName("the fax number", number)) writeRule(q, "Forwarding\\General\\ToFax\\" + number);
  });
  if (!PrepareTable("forwardingfilters.dat", "Pattern Table Copied", "Pattern Table Upgraded",
                    "Pattern Table Copy Failed", "Pattern Table Upgrade Failed"))
    return;
  // The pattern list belongs to all filtered rules together, so it is read completely before any
  // of them is written.
  std::vector<std::string> patterns;
  import_.ForEachRow("forwardingfilters.dat", "", [&](TOVDBQuery& q, int, int) {
    const std::string pattern = Wildcards(q.FieldByName("FN_FROMNUMBER").AsString());
    if (CheckName("the pattern", pattern)) patterns.push_back(pattern);
  });
  import_.ForEachRow("forwarding.dat", "WHERE FF_FILTERED=True", [&](TOVDBQuery& q, int, int) {
    if (TKey k("Forwarding\\Selective\\ToFax"); k) k->WriteBool("Enabled", enabled);
    const std::string number = q.FieldByName("FF_FAXTONUMBER").AsString();
    if (!CheckName("the fax number", number)) return;
    // Every filtered rule is repeated under every pattern: 2 rules with different numbers and 3
    // distinct patterns give 6 number keys.
    for (const std::string& p : patterns) writeRule(q, "Forwarding\\Selective\\ToFax\\" + p + "\\" + number);
  });
  Row("Import Complete");
}

// Does nothing when neither direction was purged, so the purge type and the enabled switch keep
// their values.
void TPriorSettingsImport::ImportAutoPurge() {
  const bool in = PriorIniBool(ini_, "AutoPurge", "DoIncoming");
  const bool out = PriorIniBool(ini_, "AutoPurge", "DoOutgoing");
  if (!in && !out) return;
  if (TKey k("Automatic Purge"); k) {
    // 0 purges incoming faxes only, 1 outgoing only and 2 both.
    k->WriteInteger("Purge Type", in && out ? 2 : (in ? 0 : 1));
    k->WriteBool("Enabled", true);
  }
  // Replaces the Days value taken from the "settings" section, with 30 when the age is missing or
  // not a number. A direction that is off keeps the earlier value.
  if (in)
    if (TKey k("Automatic Purge\\Incoming"); k)
      k->WriteInteger("Days", PriorIniInteger(ini_, "AutoPurge", "IncomingFaxAgeInDays", 30));
  if (out)
    if (TKey k("Automatic Purge\\Outgoing"); k)
      k->WriteInteger("Days", PriorIniInteger(ini_, "AutoPurge", "OutgoingFaxAgeInDays", 30));
}

void TPriorSettingsImport::ImportPermissions() {
  // A missing ini key is written as False.
  if (TKey k("Permissions"); k) k->WriteBool("No Set Permissions", PriorIniBool(ini_, "settings", "NoSetPermissions"));
}

// Turns each rejected number into a key of its own below "Junk Fax Filters", with "%" changed to
// "*" first.
void TPriorSettingsImport::ImportJunkFaxFilters() {
  Status("Importing Junk Fax Filters...");
  if (!PrepareTable("filters.dat", "Reject Table Copied", "Reject Table Upgraded", "Reject Table Copy Failed",
                    "Reject Table Upgrade Failed"))
    return;
  import_.ForEachRow("filters.dat", "", [&](TOVDBQuery& q, int, int) {
    const std::string number = Wildcards(q.FieldByName("RJ_FAXNUMBER").AsString());
    if (!CheckName("the fax number", number)) return;
    const std::string key = "Junk Fax Filters\\" + number;
    // Constructing the object is what creates the key; no values go into it, since the key name
    // alone carries the number. An existing key is left untouched.
    if (!KeyExists(key)) TKey created(key);
  });
  Row("Import Complete");
}

}  // namespace ov::datastore
