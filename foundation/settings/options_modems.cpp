// The settings object's modem configuration: Modems\Modem <n> with its
// printer lists, and the built-in modem types of Modem Types.
#include <cstdio>

#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_finder.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/texts/fax_class_codes.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/path_utils.h"

namespace ov::foundation {

namespace {

using platform::RegDataType;

// Full paths start at RegistryRoot: ModemKey(3) is Modems\Modem 3 below it, and ModemTypeKey(0) is
// Modem Types\0.
std::string Section(std::string_view path) { return std::string(RegistryRoot) + "\\" + std::string(path); }
std::string ModemKey(int n) { return Section("Modems\\Modem " + std::to_string(n)); }
std::string ModemTypeKey(int n) { return Section("Modem Types\\" + std::to_string(n)); }

// Takes an index into the baud rates, not a rate. The comparison is strict, so 14400 itself does
// not count as faster.
bool FasterThan14400(int index) { return BaudRateOfIndex(index) > 14400; }

// The value names are the printer names and their data is ignored. Printers that are not installed
// are left out, and a key that can't be opened gives an empty list.
StringList InstalledPrinters(const std::string& key) {
  StringList printers;
  Registry reg;
  if (!reg.OpenKeyReadOnly(key)) return printers;
  for (const auto& name : reg.GetValueNames())
    if (PrinterExists(name)) printers.push_back(name);
  return printers;
}

// Deletes the key first so that printers no longer listed disappear. An empty list therefore
// leaves an empty key.
void WritePrinters(const std::string& key, const StringList& printers) {
  Registry reg;
  reg.DeleteKey(key);
  if (!reg.OpenKey(key, true)) return;
  for (const auto& p : printers) reg.WriteString(p, "");
}

// A printer key of the older layout (one subkey per printer, no values)
// gets one value per printer instead.
void MigratePrinterKey(const std::string& key) {
  Registry reg;
  // One value is enough to mark the key as already in the new layout, so running the migration
  // again changes nothing.
  if (!reg.OpenKey(key, false) || !reg.GetValueNames().empty()) return;
  // The names are taken before any change and serve both loops: the values are written first, and
  // the subkeys go only afterwards.
  const auto printers = reg.GetKeyNames();
  for (const auto& p : printers) reg.WriteString(p, "");
  for (const auto& p : printers) reg.DeleteKey(p);
}

}  // namespace

// Gives the base folders from which LoadModem derives a modem's save folders. A folder counts only
// if "Type" is an integer from 1 to 3 and "Folder" is a string; with a type of 0 or 4 the result
// is empty. Data types are checked before the values are read.
void ReadStorageFolders(std::string& incoming, std::string& outgoing) {
  auto folder = [](const char* key) -> std::string {
    Registry reg;
    if (!reg.OpenKeyReadOnly(Section(key))) return {};
    if (reg.GetDataType("Type") != RegDataType::Integer || reg.GetDataType("Folder") != RegDataType::String) return {};
    const int32_t type = reg.ReadInteger("Type");
    return type >= 1 && type <= 3 ? reg.ReadString("Folder") : std::string();
  };
  incoming = folder("File Storage\\Incoming");
  outgoing = folder("File Storage\\Outgoing");
}

void TOptions::LoadModemsConfigured() {
  Registry reg;
  if (!reg.OpenKey(Section("Modems"), true)) return;
  Modem_ModemsConfigured = ReadRegIntDef(reg, "Modems Configured", DefaultInt("Modems", "Modems Configured"));
}

void TOptions::SaveModemsConfigured() const {
  Registry reg;
  if (!reg.OpenKey(Section("Modems"), true)) return;
  reg.WriteInteger("Modems Configured", Modem_ModemsConfigured);
}

// Clears the target only when it is Modem_List; any other list is appended to. The count is read
// from the registry again, not taken from Modem_ModemsConfigured.
void TOptions::LoadModems(std::vector<TModemRecord>& list) {
  if (&list == &Modem_List) ClearModemRecordList(Modem_List);
  int32_t configured = 0;
  {
    Registry reg;
    if (!reg.OpenKey(Section("Modems"), true)) return;
    configured = ReadRegIntDef(reg, "Modems Configured", DefaultInt("Modems", "Modems Configured"));
  }
  // The numbers tried are 1 up to the count, and modems that fail to load are skipped. With three
  // configured and Modem 2 not installed, the list holds modems 1 and 3, so a position in the list
  // is not a modem number.
  for (int k = 1; k <= configured; ++k) {
    std::optional<TModemRecord> record = LoadModem(k);
    if (!record) continue;
    LoadModemPrinters(*record);
    list.push_back(std::move(*record));
  }
}

// Builds a record from one modem key. The result is empty when the key is missing, the modem has
// no name or no such modem is installed. Several members are not taken as stored but fixed,
// corrected or derived from others, so saving a loaded record can change the registry.
std::optional<TModemRecord> TOptions::LoadModem(int n) const {
  std::string storageIn, storageOut;
  ReadStorageFolders(storageIn, storageOut);
  Registry reg;
  if (!reg.OpenKey(ModemKey(n), false)) return std::nullopt;
  // A value of another type counts as missing for this load: logged, not overwritten.
  TSettingsReader v(reg, kModemSection, "LoadModem");
  TModemRecord r;
  r.InUse = true;
  r.ModemNumber = v.Int("Modem Number");
  r.ModemName = v.Text("Modem Name");
  if (r.ModemName.empty() || !TModemFinder::IsModemInstalled(r.ModemName)) return std::nullopt;
  // Both lists are now present but empty, and SaveModemPrinters would store them as "no printers".
  // LoadModemPrinters has to fill them before such a record is saved.
  r.IncomingPrinters = StringList{};
  r.OutgoingPrinters = StringList{};
  r.ComPort = v.Int("Com Port");
  // The port of the installed modem takes the place of the stored one.
  r.ComPort = TModemFinder::ComPortOfInstalledModem(r.ModemName);
  r.UseTapi = false;
  r.UsedFor = v.Byte("Used For");
  r.BaudRateIn = v.Byte("Baud Rate In");
  r.BaudRateOut = v.Byte("Baud Rate Out");
  r.FaxClass = v.Byte("Fax Class");
  r.FaxClassName = FaxClassName(r.FaxClass);
  // For fax classes 1 to 4 a rate index that stands for more than 14400 is replaced by 8,
  // separately for each direction.
  if (r.FaxClass >= 1 && r.FaxClass <= 4) {
    if (FasterThan14400(r.BaudRateIn)) r.BaudRateIn = 8;
    if (FasterThan14400(r.BaudRateOut)) r.BaudRateOut = 8;
  }
  r.FlowControl = v.Byte("Flow Control");
  r.CommThreadPriority = v.Byte("Comm Thread Priority");
  r.ResetModem = v.Bool("Reset Modem");
  r.ResetCommand = v.Text("Reset Command");
  r.PulseDialing = v.Bool("Pulse Dialing");
  r.BlindDial = v.Bool("Blind Dial");
  // Not read back: set to true whatever SaveModem stored.
  r.ForceDTRControl = true;
  r.UseEventWord = v.Bool("Use Event Word");
  r.PortDelay = v.Int("Port Delay");
  r.AbortInterval = v.Int("Abort Interval");
  r.UseECM = v.Bool("Use ECM");
  // Corrects the stored ECM setting by fax class: 0, 1 and 6 switch it off, 5 switches it on
  // exactly when one of the two rates is above 14400, and the remaining classes keep what was
  // stored. It relies on the rate indexes settled above.
  switch (r.FaxClass) {
    case 0:
    case 1:
    case 6: r.UseECM = false; break;
    case 5: r.UseECM = FasterThan14400(r.BaudRateIn) || FasterThan14400(r.BaudRateOut); break;
    default: break;
  }
  r.DetectBusy = v.Bool("Detect Busy");
  r.DialPrefix = v.Text("Dial Prefix");
  r.DialSuffix = v.Text("Dial Suffix");
  r.KeepLogs = v.Bool("Keep Logs");
  r.IncludePageInLog = v.Bool("Include Page In Log");
  r.YieldCPU = v.Bool("Yield CPU");
  r.UseFastPage = true;
  r.SpeakerOff = v.Bool("Speaker Off");
  r.AdjustDialingSpeed = v.Bool("Adjust Dialing Speed");
  // The stored register counts only while the dialing speed is adjusted; otherwise the default is
  // used, and the next save writes that default.
  r.S11Register = r.AdjustDialingSpeed ? v.Int("S11 Register") : ModemDefaultInt("S11 Register");
  r.ReceiveModeAtStartup = v.Bool("Receive Mode at Startup");
  r.WaitToConnect = v.Int("Wait to connect");
  r.AnswerOnRing = v.Int("Answer On Ring");
  r.RetryAttempts = v.Int("Retry Attempts");
  r.WaitOnBusy = v.Int("Wait On Busy");
  r.PrintOutgoingFaxOptions = v.Byte("Print Outgoing Fax Options");
  r.PrintStatusOnFax = v.Bool("Print status on fax");
  r.PrintIncomingFaxOptions = v.Byte("Print Incoming Fax Options");
  r.PrintRealTime = v.Bool("Print Real Time");
  // Derived, not stored: 0 sends only, 1 receives only, 2 does both. Any other value does neither.
  r.CanSend = r.UsedFor == 0 || r.UsedFor == 2;
  r.CanReceive = r.UsedFor == 1 || r.UsedFor == 2;
  r.ModemType = v.Byte("Modem Type");
  r.ReceiveInit = v.Text("Receive Init");
  r.SendInit = v.Text("Send Init");
  r.StationID = v.Text("Station ID");
  r.SuppressProgressWindow = v.Bool("Suppress Progress Window");
  r.UseCallerID = v.Bool("Use Caller ID");
  r.CallerIDModemInit = v.Text("Caller ID Modem Init");
  r.UseDistinctiveRing = v.Bool("Use Distinctive Ring");
  r.DRModemInit = v.Text("DR Modem Init");
  r.DRDRONValue = v.Text("DR DRON Value");
  const std::string modemFolder = "Modem " + std::to_string(r.ModemNumber);
  r.SaveFolderIn = v.Text("Save folder In");
  // Without a folder of its own the modem gets one below the storage folder: D:\Faxes and modem 3
  // give D:\Faxes\Modem 3. If both are empty it stays empty. Once the record is saved the derived
  // path is stored, and a later change of the storage folder no longer affects it.
  if (r.SaveFolderIn.empty() && !storageIn.empty()) r.SaveFolderIn = IncludeBackslash(storageIn) + modemFolder;
  r.SaveFolderOut = v.Text("Save folder Out");
  if (r.SaveFolderOut.empty() && !storageOut.empty()) r.SaveFolderOut = IncludeBackslash(storageOut) + modemFolder;
  return r;
}

// Replaces both lists with those stored printers that are installed now; saving the record
// afterwards drops the others from the registry.
void TOptions::LoadModemPrinters(TModemRecord& record) const {
  const std::string base = ModemKey(record.ModemNumber) + "\\Printers\\";
  record.IncomingPrinters = InstalledPrinters(base + "Incoming");
  record.OutgoingPrinters = InstalledPrinters(base + "Outgoing");
}

// Makes the registry match `list`: first the count, then the removal of old keys, then one key per
// record in use. Since LoadModems tries numbers 1 up to the count, the records in use have to be
// numbered that way: with numbers 1 and 3 the count is 2 and Modem 3 would not be looked for.
void TOptions::SaveModems(const std::vector<TModemRecord>& list) {
  // Nothing is written once shutdown has begun.
  if (ShutdownInProgress) return;
  {
    Registry reg;
    if (!reg.OpenKey(Section("Modems"), true)) return;
    int32_t inUse = 0;
    for (const auto& r : list) inUse += r.InUse ? 1 : 0;
    reg.WriteInteger("Modems Configured", inUse);
  }
  {
    Registry reg;
    // Must come before the records are written, or it would remove their new keys. "Modem 0" is
    // named as the exception.
    DeleteSubKeysExcept(reg, Section("Modems"), {"Modem 0"});
  }
  // With an empty list the work ends here: the count is 0, and Modem_List is not reloaded even if
  // another list was passed.
  if (list.empty()) return;
  for (size_t p = 0; p < list.size(); ++p)
    if (list[p].InUse) SaveModem(static_cast<int>(p + 1), list[p]);
  // When another list was saved, Modem_List is loaded anew so that it follows the registry. Modems
  // that are not installed do not come back.
  if (&list != &Modem_List) LoadModems(Modem_List);
}

// The key name comes from r.ModemNumber; `position` is merely handed on to SaveModemPrinters,
// which ignores it.
void TOptions::SaveModem(int position, const TModemRecord& r) const {
  Registry reg;
  if (!reg.OpenKey(ModemKey(r.ModemNumber), true)) return;
  reg.WriteBool("Use Tapi", r.UseTapi);
  reg.WriteString("Modem Name", r.ModemName);
  reg.WriteInteger("Modem Number", r.ModemNumber);
  reg.WriteInteger("Com Port", r.ComPort);
  reg.WriteInteger("Used For", r.UsedFor);
  reg.WriteInteger("Baud Rate In", r.BaudRateIn);
  reg.WriteInteger("Baud Rate Out", r.BaudRateOut);
  reg.WriteInteger("Fax Class", r.FaxClass);
  reg.WriteInteger("Flow Control", r.FlowControl);
  reg.WriteInteger("Comm Thread Priority", r.CommThreadPriority);
  reg.WriteBool("Reset Modem", r.ResetModem);
  reg.WriteString("Reset Command", r.ResetCommand);
  reg.WriteBool("Pulse Dialing", r.PulseDialing);
  reg.WriteBool("Blind Dial", r.BlindDial);
  reg.WriteBool("Force DTR Control", r.ForceDTRControl);
  reg.WriteBool("Use Event Word", r.UseEventWord);
  reg.WriteInteger("Port Delay", r.PortDelay);
  reg.WriteInteger("Abort Interval", r.AbortInterval);
  reg.WriteBool("Use ECM", r.UseECM);
  reg.WriteBool("Detect Busy", r.DetectBusy);
  reg.WriteBool("Keep Logs", r.KeepLogs);
  reg.WriteBool("Include Page in Log", r.IncludePageInLog);
  reg.WriteBool("Yield CPU", r.YieldCPU);
  reg.WriteBool("Use Fast Page", r.UseFastPage);
  reg.WriteBool("Speaker Off", r.SpeakerOff);
  reg.WriteBool("Adjust Dialing Speed", r.AdjustDialingSpeed);
  reg.WriteInteger("S11 Register", r.S11Register);
  reg.WriteBool("Receive Mode at Startup", r.ReceiveModeAtStartup);
  reg.WriteInteger("Wait to connect", r.WaitToConnect);
  reg.WriteInteger("Answer on Ring", r.AnswerOnRing);
  reg.WriteInteger("Retry Attempts", r.RetryAttempts);
  reg.WriteInteger("Wait on Busy", r.WaitOnBusy);
  reg.WriteInteger("Print Outgoing Fax Options", r.PrintOutgoingFaxOptions);
  reg.WriteBool("Print Status on Fax", r.PrintStatusOnFax);
  reg.WriteInteger("Print Incoming Fax Options", r.PrintIncomingFaxOptions);
  reg.WriteBool("Print Real Time", r.PrintRealTime);
  reg.WriteInteger("Modem Type", r.ModemType);
  reg.WriteString("Receive Init", r.ReceiveInit);
  reg.WriteString("Send Init", r.SendInit);
  reg.WriteString("Station ID", r.StationID);
  reg.WriteBool("Suppress Progress Window", r.SuppressProgressWindow);
  reg.WriteString("Dial Prefix", r.DialPrefix);
  reg.WriteString("Dial Suffix", r.DialSuffix);
  reg.WriteBool("Use Caller ID", r.UseCallerID);
  reg.WriteString("Caller ID Modem Init", r.CallerIDModemInit);
  reg.WriteBool("Use Distinctive Ring", r.UseDistinctiveRing);
  reg.WriteString("DR Modem Init", r.DRModemInit);
  reg.WriteString("DR DRON Value", r.DRDRONValue);
  reg.WriteString("Save Folder In", r.SaveFolderIn);
  reg.WriteString("Save Folder Out", r.SaveFolderOut);
  reg.WriteString("MatchingDeviceID", r.MatchingDeviceID);
  // Closes the modem's key before SaveModemPrinters opens keys below it through registry objects
  // of its own.
  reg.CloseKey();
  SaveModemPrinters(position, r);
}

void TOptions::SaveModemPrinters(int /*position*/, const TModemRecord& record) const {
  const std::string base = ModemKey(record.ModemNumber) + "\\Printers\\";
  // A record without a list writes nothing here, whereas a list that is present but empty still
  // replaces the stored one.
  if (record.IncomingPrinters) WritePrinters(base + "Incoming", *record.IncomingPrinters);
  if (record.OutgoingPrinters) WritePrinters(base + "Outgoing", *record.OutgoingPrinters);
}

void TOptions::MigratePrinterKeys() {
  // Copied out in its own block, so the Modems key is no longer held open while the printer keys
  // below it are rewritten.
  StringList modems;
  {
    Registry reg;
    if (!reg.OpenKey(Section("Modems"), false)) return;
    modems = reg.GetKeyNames();
  }
  for (const auto& m : modems) {
    MigratePrinterKey(Section("Modems\\" + m + "\\Printers\\Incoming"));
    MigratePrinterKey(Section("Modems\\" + m + "\\Printers\\Outgoing"));
  }
}

// Adds only the numbers that are missing, from 0 on, so types already stored keep their texts. The
// three built-in tables are read with the same index and need an entry for each description.
void TOptions::SeedModemTypes() {
  Registry reg;
  if (!reg.OpenKey(Section("Modem Types"), true)) return;
  for (int n = 0; n < static_cast<int>(ModemTypeDescriptions.size()); ++n) {
    if (reg.KeyExists(ModemTypeKey(n))) continue;
    const auto i = static_cast<size_t>(n);
    WriteModemType(n, ModemTypeDescriptions[i], ModemTypeSendInits[i], ModemTypeReceiveInits[i]);
  }
}

void TOptions::WriteModemType(int n, std::string_view description, std::string_view sendInit,
                              std::string_view receiveInit) {
  Registry reg;
  if (!reg.OpenKey(ModemTypeKey(n), true)) return;
  reg.WriteString("Description", description);
  reg.WriteString("Send Init", sendInit);
  reg.WriteString("Receive Init", receiveInit);
}

namespace {
std::string ModemTypeText(int n, const char* value) {
  Registry reg;
  // The data type is tested before reading; a missing type or a value that is no string gives an
  // empty text.
  if (!reg.OpenKeyReadOnly(ModemTypeKey(n)) || reg.GetDataType(value) != RegDataType::String) return {};
  return reg.ReadString(value);
}
}  // namespace

std::string TOptions::ModemTypeDescription(int n) { return ModemTypeText(n, "Description"); }
std::string TOptions::ModemTypeSendInit(int n) { return ModemTypeText(n, "Send Init"); }
std::string TOptions::ModemTypeReceiveInit(int n) { return ModemTypeText(n, "Receive Init"); }

// Appends to `strings` without clearing it. The number of subkeys serves as the upper limit, so
// the types must be numbered from 0 without gaps: with keys 0, 1 and 3 the count is 3 and just 0,
// 1 and 2 are tried.
void TOptions::GetModemTypeDescriptions(StringList& strings) {
  int count = 0;
  {
    Registry reg;
    if (!reg.OpenKeyReadOnly(Section("Modem Types"))) return;
    count = static_cast<int>(reg.GetKeyNames().size());
  }
  for (int i = 0; i < count; ++i) {
    std::string d = ModemTypeDescription(i);
    // Types without a description are left out, after which positions in `strings` no longer equal
    // type numbers.
    if (!d.empty()) strings.push_back(std::move(d));
  }
}

}  // namespace ov::foundation
