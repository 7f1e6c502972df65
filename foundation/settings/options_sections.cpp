// The settings object's load and save orders, and the section routines
// without a unit of their own: General, Fax, Permissions, Remote Assistant,
// Email, Printing, Publish with its contacts, the archive and purge plans,
// File Storage with its groups and the junk fax filters.
//
// Every routine opens its own registry object on its section, reads or
// writes, and closes it before it returns. A loader that cannot open its key
// leaves the key's properties as they are. Values are read through
// TSettingsReader, so a missing value gets its default written back and a
// value of another type is logged and left alone.
#include <cmath>

#include "foundation/settings/everyone_access.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/file_name_templates.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/splash_log.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::foundation {

namespace {

using platform::Registry;

// Narrows to a byte before the cast, so only the low eight bits of a stored number count: 258
// becomes 2 and -1 becomes 255. There is no range check, so the result can be a value that has no
// enumerator; code that indexes or switches on it has to allow for that, as DomainText does.
template <class Enum>
Enum ToEnum(int32_t value) {
  return static_cast<Enum>(static_cast<uint8_t>(value));
}

// The bound test matters because the type comes from the registry through ToEnum and can be
// anything up to 255. A type past the end of the table gives an empty text instead of an access
// outside the array.
std::string DomainText(TIFaxDomainType type) {
  return type < IFaxDomainTexts.size() ? std::string(IFaxDomainTexts[type]) : std::string();
}

// A stored password, deciphered; empty for an empty value.
std::string ReadPassword(TSettingsReader& r, const TPassMan& passMan, std::string_view name) {
  // The empty default is passed here, so a password that is missing and one that is stored empty
  // both reach DecryptPassword as an empty string.
  return passMan.DecryptPassword(r.Text(name, ""));
}

// The online service passwords were once stored in clear: such a value is
// taken as it is and stored enciphered at once.
std::string ReadServicePassword(TSettingsReader& r, const TPassMan& passMan, std::string_view name) {
  const std::string stored = r.Text(name, "");
  // Nothing stored means nothing to decipher or convert; returning here also keeps an empty value
  // from being rewritten below.
  if (stored.empty()) return {};
  const std::string plain = passMan.DecryptPassword(stored);
  // Tells the two forms apart by a round trip. If enciphering the deciphered text gives back
  // exactly what was stored, the stored text was cipher text and the plain form is returned;
  // otherwise it is taken for a password in clear. The test needs EncryptPassword to give the same
  // output for the same input: with a random part in the cipher, stored cipher text would be
  // mistaken for clear text and enciphered a second time.
  if (passMan.EncryptPassword(plain) == stored) return plain;
  try {
    // Writes through the reader's own registry object, so the section has to be open for writing.
    // If the write fails, the password is still returned and the value stays in clear, which the
    // next load meets in the same way and tries to convert again.
    r.Reg().WriteString(name, passMan.EncryptPassword(stored));
  } catch (const platform::RegistryError&) {
  }
  return stored;
}

// The mail account values that Email and Remote Assistant share.
struct MailAccount {
  // Each member is a reference bound to a property of the settings object, so filling the struct
  // copies nothing, and a const MailAccount can still be assigned through. Callers fill it by
  // position: swapping two neighbours of the same type, such as PopServer and PopUser, compiles
  // and silently crosses the values. An instance must not outlive the object it refers to.
  std::string& SmtpServer;
  int32_t& SmtpPort;
  std::string& FromAddress;
  TSmtpAuthType& AuthMethod;
  std::string& SmtpUser;
  std::string& SmtpPassword;
  bool& UseSSL;
  bool& Implicit;
  std::string& PopServer;
  std::string& PopUser;
  std::string& PopPassword;
  int32_t& PopPort;
  int32_t& Timeout;
};

// Works on whatever section the reader has open; the value names are the same for both accounts
// and the key alone keeps them apart. Names and types here have to match SaveMailAccount, or a
// saved value would come back as a default or be refused for its type.
void LoadMailAccount(TSettingsReader& r, const TPassMan& passMan, const MailAccount& m) {
  m.SmtpServer = r.Text("Smtp Server");
  m.SmtpPort = r.Int("Smtp Port");
  m.FromAddress = r.Text("From Email");
  m.AuthMethod = ToEnum<TSmtpAuthType>(r.Int("Smtp Authentication Method"));
  m.SmtpUser = r.Text("Smtp User");
  m.SmtpPassword = ReadPassword(r, passMan, "Smtp Password");
  m.UseSSL = r.Bool("Use SSL");
  m.Implicit = r.Bool("Implicit");
  m.PopServer = r.Text("Pop Server");
  m.PopUser = r.Text("Pop User");
  m.PopPassword = ReadPassword(r, passMan, "Pop Password");
  m.PopPort = r.Int("Pop Port");
  m.Timeout = r.Int("Timeout");
}

// The counterpart of LoadMailAccount, writing to the key the caller has opened. The properties
// hold both passwords in plain text, so they are enciphered on the way out; a password written as
// it is would be run through DecryptPassword at the next load.
void SaveMailAccount(Registry& reg, const TPassMan& passMan, const MailAccount& m) {
  reg.WriteString("Smtp Server", m.SmtpServer);
  reg.WriteInteger("Smtp Port", m.SmtpPort);
  reg.WriteString("From Email", m.FromAddress);
  reg.WriteInteger("Smtp Authentication Method", m.AuthMethod);
  reg.WriteString("Smtp User", m.SmtpUser);
  reg.WriteString("Smtp Password", passMan.EncryptPassword(m.SmtpPassword));
  reg.WriteBool("Use SSL", m.UseSSL);
  reg.WriteBool("Implicit", m.Implicit);
  reg.WriteString("Pop Server", m.PopServer);
  reg.WriteString("Pop User", m.PopUser);
  reg.WriteString("Pop Password", passMan.EncryptPassword(m.PopPassword));
  reg.WriteInteger("Pop Port", m.PopPort);
  reg.WriteInteger("Timeout", m.Timeout);
}

// A list entry whose name cannot be a key of its own.
bool UnusableKeyName(std::string_view name) { return name.empty(); }

// Runs one step of the load; an error ends that step only.
template <class Fn>
void LoadStep(std::string_view proc, Fn fn) {
  // The steps assign properties one after another, so a step that throws halfway keeps what it had
  // already assigned, and the rest hold their former values. Exceptions not derived from
  // std::exception pass through and end the whole load.
  try {
    fn();
  } catch (const std::exception& e) {
    LogSettingsProblem(proc, e.what());
  }
}

}  // namespace

// ---- the orders -----------------------------------------------------------------------

void TOptions::LoadAllOptions(bool splash) {
  // Captures the flag by value, so the calls below need no test of their own; without the splash
  // they do nothing.
  auto line = [splash](std::string_view text) {
    if (splash) SplashLog(text);
  };
  LoadStep("SeedModemTypes", [] { SeedModemTypes(); });
  // Has to run before LoadGeneral: it sets NoSetPermissions, which LoadGeneral tests before it
  // changes the access rights of the data folder.
  LoadStep("LoadPermissions", [this] { LoadPermissions(); });
  line("Loading General Options...");
  // Has to run before LoadFax, which clears the transmission restriction when General_UseIFax is
  // set. It also calls EnsureVirtualModemKey for the online service, ahead of the two modem steps
  // below.
  LoadStep("LoadGeneral", [this, splash] { LoadGeneral(splash); });
  // LoadStep swallows the error of a failed step, so the closing lines mean that a step has ended,
  // not that it succeeded. A failure is found in the log under the step's name.
  line("General Options Loaded");
  line("Loading Modem Configuration...");
  LoadStep("LoadModemsConfigured", [this] { LoadModemsConfigured(); });
  LoadStep("LoadModems", [this] { LoadModems(Modem_List); });
  line("Modem Configuration Loaded");
  line("Loading Fax Options");
  LoadStep("LoadFax", [this] { LoadFax(); });
  line("Fax Options Loaded");
  LoadStep("LoadRemoteAssistant", [this] { LoadRemoteAssistant(); });
  line("Loading Security Options");
  LoadStep("LoadSecurity", [this] { LoadSecurity(); });
  line("Security Options Loaded");
  line("Loading Lock Folder Lists...");
  LoadStep("LoadLockedFolders", [this] { LoadLockedFolders(); });
  line("Lock Folder Lists Loaded");
  line("Loading Fax Forwarding Options...");
  LoadStep("LoadForwardingEmail", [this] { LoadForwardingEmail(); });
  line("Fax Forwarding Options Loaded");
  LoadStep("LoadForwardingFax", [this] { LoadForwardingFax(); });
  LoadStep("LoadPublish", [this] { LoadPublish(); });
  LoadStep("LoadPublishNotify", [this] { LoadPublishNotify(); });
  line("Loading Print Options...");
  LoadStep("LoadPrinting", [this] { LoadPrinting(); });
  line("Print Options Loaded");
  line("Loading Archive Options...");
  LoadStep("LoadPrimaryArchive", [this] { LoadPrimaryArchive(); });
  LoadStep("LoadAutoArchive", [this] { LoadAutoArchive(); });
  line("Archive Options Loaded");
  line("Loading Mail Options...");
  LoadStep("LoadEmail", [this] { LoadEmail(); });
  line("Mail Options Loaded");
  line("Loading Purge Options...");
  LoadStep("LoadPurge", [this] { LoadPurge(); });
  line("Purge Options Loaded");
  line("Loading Fax Storage Options...");
  LoadStep("LoadFileStorage", [this] { LoadFileStorage(); });
  line("Fax Storage Options Loaded");
  line("Loading Network Client Options...");
  LoadStep("LoadNetworkClients", [this] { LoadNetworkClients(); });
  line("Network Client Options Loaded");
  line("Loading Client Notification Options...");
  LoadStep("LoadClientNotifications", [this] { LoadClientNotifications(); });
  line("Client Notification Options Loaded");
  line("Loading Client Priority Options...");
  LoadStep("LoadClientPriorities", [this] { LoadClientPriorities(); });
  line("Client Priority Options Loaded");
  line("Loading Filter Options...");
  LoadStep("LoadJunkFaxFilters", [this] { LoadJunkFaxFilters(); });
  line("Filter Options Loaded");
  line("Pruning Modem Keys...");
  LoadStep("PruneClientModemKeys", [this] { PruneClientModemKeys(); });
  line("Modem Keys Pruned");
  line("Setting Default Client Privileges...");
  LoadStep("SetDefaultClientPrivileges", [this] { SetDefaultClientPrivileges(); });
  line("Done");
}

// Unlike the load, these calls are not wrapped in LoadStep: an exception from one of them reaches
// the caller, and the sections after it are not written. A section whose key cannot be opened is
// another matter, since its routine just returns and the next one runs.
void TOptions::SaveAllOptions() {
  SaveLockedFolders();
  SaveNetworkClients();
  SaveClientNotifications();
  SaveClientPriorities();
  SaveModems(Modem_List);
  SaveGeneral();
  SaveFax();
  SavePermissions();
  SaveRemoteAssistant();
  SaveSecurity();
  SaveForwardingEmail();
  SaveForwardingFax();
  SavePublish();
  SavePublishNotify();
  SavePrinting();
  SaveAutoArchive();
  SaveFileStorage();
  SaveEmail();
  SavePurge();
}

// ---- General ----------------------------------------------------------------------------

void TOptions::LoadGeneral(bool splash) {
  {
    // The inner block closes the General key before the second registry object opens the archive
    // section. The early return leaves the whole method, so the archive path also stays as it was
    // when General cannot be opened.
    Registry reg;
    if (!reg.OpenKey(SettingsKey("General"), true)) return;
    TSettingsReader r(reg, "General", "LoadGeneral");
    General_UseDBServer = r.Bool("Use Database Server");
    General_TimeFormat24 = r.Bool("Use 24 Hour Format");
    General_UseCodeSite = r.Bool("Use CodeSite");
    const std::string defaultPath = GetDefaultDataPath();
    General_DataPath = r.Text("Data Path", defaultPath);
    // Covers a value that exists but is empty, which the reader's default does not replace. The
    // correction is made in memory and reaches the registry with the next SaveGeneral. The folder
    // steps below need a real path.
    if (General_DataPath.empty()) General_DataPath = defaultPath;

    // The splash line is written before the work it names, so during a slow start the last line
    // shown tells which step is running.
    if (splash) SplashLog(platform::Format("ForceDirectories %s", {General_DataPath}));
    // The folder is created first, because the cleaning and the granting of access that follow
    // both work on it.
    SafeForceDirectories(General_DataPath);
    if (splash) SplashLog(platform::Format("Deleting db Temporary files in %s", {General_DataPath}));
    DeleteTemporaryTableFiles(General_DataPath);
    // NoSetPermissions is the global that LoadPermissions fills. When it is set, the access rights
    // of the folder are left as the administrator has them.
    if (!NoSetPermissions) {
      if (splash) SplashLog(platform::Format("Setting Permissions on %s", {General_DataPath}));
      GrantEveryoneAccess(General_DataPath);
    }

    General_UseIFax = r.Bool("Use iFax");
    iFax_UserName = r.Text("iFax UserName");
    iFax_Company = r.Text("iFax Company");
    // Goes through ReadServicePassword rather than ReadPassword because this value may still be
    // stored in clear. The SRFax password further down is read the same way.
    iFax_Password = ReadServicePassword(r, PassMan, "iFax Password");
    iFax_Interval = r.Int("iFax Interval");
    iFax_FaxAgeFaxNumber = r.Text("iFax FaxAge Fax Number");
    iFax_PrintIncoming = r.Bool("iFax Print Incoming");
    // Fixed in code: no registry value is read for it here, and SaveGeneral writes none.
    iFax_PrintConfirmation = false;
    // A step inside the step: an error in the printer list is logged and the rest of General still
    // loads. The count is assigned from the return value, so it keeps its former value when the
    // call throws.
    LoadStep("LoadIFaxPrinterList", [this] { iFax_PrinterCount = LoadIFaxPrinterList(iFax_PrinterList); });
    iFax_DomainType = ToEnum<TIFaxDomainType>(r.Int("iFax Domain Type"));
    // The type has to be read first, because its table text is the default for a missing name. A
    // type outside the table gives an empty default.
    iFax_Domainname = r.Text("iFax Domain Name", DomainText(iFax_DomainType));
    IFax_SRFaxNumber = r.Text("iFax SRFax Number");
    IFax_SRFaxEmail = r.Text("iFax SRFax Email");
    IFax_SRFaxAccount = r.Text("iFax SRFax Account");
    IFax_SRFaxPassword = ReadServicePassword(r, PassMan, "iFax SRFax Password");
    IFax_SRFaxCoverType = ToEnum<TSRFaxCoverPageType>(r.Int("iFax SR Fax Cover Page Type"));
    IFax_SRFaxUseCoverAlways = r.Bool("iFax Always Use SR Fax Cover");
    IFax_SRFaxDeleteInboundFax = r.Bool("iFax SRFax Delete Inbound");
    iFax_DeleteOutBound = r.Bool("iFax Delete Outbound");
    iFax_DeleteInBound = r.Bool("iFax Delete Inbound");
    // A missing type comes from the older Boolean and is written at once.
    iFax_DeleteOutType = ToEnum<TiFaxDeleteType>(r.Int("iFax Delete Outgoing Type", iFax_DeleteOutBound ? 1 : 0));
    // The same fallback for incoming faxes: with no type stored, the older Boolean gives 1 when
    // set and 0 when not. Both Booleans therefore have to be read before the types.
    iFax_DeleteInType = ToEnum<TiFaxDeleteType>(r.Int("iFax Delete Incoming Type", iFax_DeleteInBound ? 1 : 0));
    // Zero and negative intervals are raised to 1, so users of the property can count on a
    // positive number. A stored 0 stays in the registry until SaveGeneral writes the corrected
    // value.
    if (iFax_Interval <= 0) iFax_Interval = 1;
    if (General_UseIFax) EnsureVirtualModemKey();

    // The loader does not read a value for this; the property is true after each load, although
    // SaveGeneral writes it out.
    General_UseWMFToRenderCover = true;
    General_StartWithOutSuspended = r.Bool("Start Suspended");
    General_MinimizeAtStartup = r.Bool("Start Minimized");
    autoStart_ = r.Bool("Auto Start When Windows Starts");
    // Simulating a service has a meaning only together with auto start. Without it the stored
    // value is not even read, so nothing is written back for it either. SaveGeneral keeps the same
    // rule.
    General_SimulateWindowsService = autoStart_ ? r.Bool("Simulate Service At Startup") : false;
    General_EmergencyEmail = r.Text("Emergency Email");
    General_SendEmailOnCrash = r.Bool("Send Email On Crash");
    General_SendEmailOnModemInitFail = r.Bool("Send Email On Modem Init Failure");
    General_AutoRestart = r.Bool("Auto Restart on Crash");
    General_AutoCheckOut = r.Bool("Auto CheckOut");
    General_CheckOutTo = r.Text("Auto CheckOut To");
    General_GridMode = r.Bool("Grid Mode");
    General_NoBackupBlobs = r.Bool("No Backup Blobs");
    // Taken from the running executable, not from the registry.
    appVersion_ = GetFileVersionText(platform::ExecutablePath());
    Update_Notify = r.Bool("Notify On Update Available");
    Update_Email = r.Text("Update Email");
    Update_AutomaticType = ToEnum<TUpdateInstallType>(r.Int("Update Install Type"));
    // The install type overrides the notify flag: with checking switched off there is no update to
    // report. The type has to be read before this test.
    if (Update_AutomaticType == itNoCheckForUpdates) Update_Notify = false;
  }
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Archives\\Default"), true)) return;
  TSettingsReader r(reg, "Archives\\Default", "LoadGeneral");
  // The fallback is built from the default data path, not from General_DataPath, so moving the
  // data folder does not move the archive default. With a default data path of C:\Data it is
  // C:\Data\Archive.
  General_ArchivePath = r.Text("Archive Path", IncludeBackslash(GetDefaultDataPath()) + "Archive");
}

void TOptions::SaveGeneral() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("General"), true)) return;
  reg.WriteBool("Use Database Server", General_UseDBServer);
  reg.WriteBool("Use 24 Hour Format", General_TimeFormat24);
  reg.WriteBool("Use CodeSite", General_UseCodeSite);
  reg.WriteBool("Use iFax", General_UseIFax);
  // The clients read the mode from the database; a failure there must not
  // cost the rest of the settings. Without a data store there is nobody to
  // tell.
  if (TUsingIFaxTable* table = GetUsingIFaxTable()) {
    try {
      table->SetIFaxEnabled(General_UseIFax);
    } catch (const std::exception& e) {
      LogSettingsProblem("SaveGeneral", std::string("The online fax service mode was not published: ") + e.what());
    }
  }
  reg.WriteInteger("iFax Delete Outgoing Type", iFax_DeleteOutType);
  reg.WriteInteger("iFax Delete Incoming Type", iFax_DeleteInType);
  reg.WriteString("iFax UserName", iFax_UserName);
  reg.WriteString("iFax Company", iFax_Company);
  // The property holds plain text. Enciphering it here is what lets the round trip in
  // ReadServicePassword recognise the value at the next load.
  reg.WriteString("iFax Password", PassMan.EncryptPassword(iFax_Password));
  reg.WriteInteger("iFax Interval", iFax_Interval);
  reg.WriteString("iFax FaxAge Fax Number", iFax_FaxAgeFaxNumber);
  reg.WriteBool("iFax Print Incoming", iFax_PrintIncoming);
  SaveIFaxPrinterList(iFax_PrinterList);
  reg.WriteBool("iFax Delete Outbound", iFax_DeleteOutBound);
  reg.WriteBool("iFax Delete Inbound", iFax_DeleteInBound);
  reg.WriteInteger("iFax Domain Type", iFax_DomainType);
  // The name is derived from the type again, so iFax_Domainname is not what gets stored. To change
  // the stored name, change the type.
  reg.WriteString("iFax Domain Name", DomainText(iFax_DomainType));
  reg.WriteString("iFax SRFax Number", IFax_SRFaxNumber);
  reg.WriteString("iFax SRFax Email", IFax_SRFaxEmail);
  reg.WriteString("iFax SRFax Account", IFax_SRFaxAccount);
  reg.WriteString("iFax SRFax Password", PassMan.EncryptPassword(IFax_SRFaxPassword));
  reg.WriteInteger("iFax SR Fax Cover Page Type", IFax_SRFaxCoverType);
  reg.WriteBool("iFax Always Use SR Fax Cover", IFax_SRFaxUseCoverAlways);
  reg.WriteBool("iFax SRFax Delete Inbound", IFax_SRFaxDeleteInboundFax);
  reg.WriteString("Data Path", General_DataPath);
  reg.WriteString("Archive Path", General_ArchivePath);
  reg.WriteBool("Start Suspended", General_StartWithOutSuspended);
  reg.WriteBool("Use WMF to Render Cover Page", General_UseWMFToRenderCover);
  reg.WriteBool("Start Minimized", General_MinimizeAtStartup);
  reg.WriteBool("Auto Start When Windows Starts", autoStart_);
  // Changes the property as well as the stored value, so the object in memory agrees with what the
  // next load would give.
  if (!autoStart_) General_SimulateWindowsService = false;
  reg.WriteBool("Simulate Service At Startup", General_SimulateWindowsService);
  reg.WriteString("Emergency Email", General_EmergencyEmail);
  reg.WriteBool("Send Email On Crash", General_SendEmailOnCrash);
  reg.WriteBool("Send Email On Modem Init Failure", General_SendEmailOnModemInitFail);
  reg.WriteBool("Auto Restart on Crash", General_AutoRestart);
  reg.WriteBool("Auto CheckOut", General_AutoCheckOut);
  reg.WriteString("Auto CheckOut To", General_CheckOutTo);
  reg.WriteBool("Grid Mode", General_GridMode);
  reg.WriteBool("No Backup Blobs", General_NoBackupBlobs);
  reg.WriteBool("Notify On Update Available", Update_Notify);
  reg.WriteString("Update Email", Update_Email);
  reg.WriteInteger("Update Install Type", Update_AutomaticType);
}

// ---- Fax ---------------------------------------------------------------------------------

void TOptions::LoadFax() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Fax"), true)) return;
  TSettingsReader r(reg, "Fax", "LoadFax");
  // The trash is no default folder: the value is emptied in the registry too.
  auto folder = [&](std::string_view name) {
    // Reads a folder name and swaps the trash for an empty name. The write goes to the same open
    // key, so the next load finds the empty value and has nothing to correct.
    std::string value = r.Text(name);
    if (platform::SameTextCp1252(value, "Trash")) {
      value.clear();
      reg.WriteString(name, value);
    }
    return value;
  };
  Fax_MoveToRootOnStartup = r.Bool("Move to Root");
  Fax_DefaultFolderI = folder("Default Folder IN");
  Fax_DefaultFolderO = folder("Default Folder OUT");
  Fax_DefaultTemplateFile = r.Text("Default Template File");
  Fax_DesiredFaxResolution = ToEnum<TFaxResolution>(r.Int("Fax Resolution"));
  // Normal resolution is raised to high in memory; other values are kept until SaveFax, which
  // stores high whatever was loaded.
  if (Fax_DesiredFaxResolution == frNormal) Fax_DesiredFaxResolution = frHigh;
  Fax_RestrictTransmissions = r.Bool("Restrict Transmissions");
  // The online service is not subject to the sending hours. This needs General_UseIFax already
  // loaded, hence the place of LoadFax after LoadGeneral. The cleared flag is also what a later
  // SaveFax stores.
  if (General_UseIFax) Fax_RestrictTransmissions = false;
  // The clock is read once, so when both times are missing they get the same value; two separate
  // readings could differ slightly.
  const TDateTime now = Clock();
  Fax_RestrictTimeStart = r.DateTime("Restrict Start Time", now);
  Fax_RestrictTimeEnd = r.DateTime("Restrict End Time", now);
}

void TOptions::SaveFax() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Fax"), true)) return;
  reg.WriteBool("Move to Root", Fax_MoveToRootOnStartup);
  reg.WriteString("Default Folder IN", Fax_DefaultFolderI);
  reg.WriteString("Default Folder OUT", Fax_DefaultFolderO);
  reg.WriteString("Default Template File", Fax_DefaultTemplateFile);
  // Sets the property too, not just the stored value, so after a save the object and the registry
  // agree on high resolution.
  Fax_DesiredFaxResolution = frHigh;
  reg.WriteInteger("Fax Resolution", Fax_DesiredFaxResolution);
  reg.WriteBool("Restrict Transmissions", Fax_RestrictTransmissions);
  reg.WriteDateTime("Restrict Start Time", Fax_RestrictTimeStart);
  reg.WriteDateTime("Restrict End Time", Fax_RestrictTimeEnd);
}

// ---- Permissions ---------------------------------------------------------------------------

void TOptions::LoadPermissions() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Permissions"), true)) return;
  TSettingsReader r(reg, "Permissions", "LoadPermissions");
  Permissions_NoSetPermissions = r.Bool("No Set Permissions");
  // The setting is kept twice: the property is what gets saved, and the global is what LoadGeneral
  // tests. SavePermissions writes the property alone, so a change made there reaches the global at
  // the next LoadPermissions.
  NoSetPermissions = Permissions_NoSetPermissions;
}

void TOptions::SavePermissions() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Permissions"), true)) return;
  reg.WriteBool("No Set Permissions", Permissions_NoSetPermissions);
}

// ---- Remote Assistant and Email ----------------------------------------------------------------

void TOptions::LoadRemoteAssistant() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Remote Assistant"), true)) return;
  TSettingsReader r(reg, "Remote Assistant", "LoadRemoteAssistant");
  RA_UseRA = r.Bool("Use Remote Assistant");
  // The order of the references has to follow the members of MailAccount exactly; the compiler
  // catches a slip only where the types differ. The list in SaveRemoteAssistant has to be kept the
  // same.
  LoadMailAccount(r, PassMan,
                  {RA_SmtpServer, RA_SmtpPort, RA_FromAddress, RA_AuthMethod, RA_SmtpUser, RA_SmtpPassword, RA_UseSSL,
                   RA_Implicit, RA_PopServer, RA_PopUser, RA_PopPassword, RA_PopPort, RA_Timeout});
  // A second POP account beside the one in the shared block. The value names differ by one word,
  // "Pop Mail Server" here and "Pop Server" there, and both lie in the same key, so they must not
  // be merged or confused.
  RA_POPMailServer = r.Text("Pop Mail Server");
  RA_PopMailPort = r.Int("Pop Mail Port");
  RA_PopMailUser = r.Text("Pop Mail User");
  RA_PopMailPassword = ReadPassword(r, PassMan, "Pop Mail Password");
  RA_PopMailTimeOut = r.Int("Pop Mail Timeout");
  RA_DeleteNonFaxJobMail = r.Bool("Delete Non Fax Mail");
}

void TOptions::SaveRemoteAssistant() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Remote Assistant"), true)) return;
  reg.WriteBool("Use Remote Assistant", RA_UseRA);
  SaveMailAccount(reg, PassMan,
                  {RA_SmtpServer, RA_SmtpPort, RA_FromAddress, RA_AuthMethod, RA_SmtpUser, RA_SmtpPassword, RA_UseSSL,
                   RA_Implicit, RA_PopServer, RA_PopUser, RA_PopPassword, RA_PopPort, RA_Timeout});
  reg.WriteString("Pop Mail Server", RA_POPMailServer);
  reg.WriteInteger("Pop Mail Port", RA_PopMailPort);
  reg.WriteString("Pop Mail User", RA_PopMailUser);
  // This password is outside the shared block, so it has to be enciphered here;
  // LoadRemoteAssistant deciphers it through ReadPassword.
  reg.WriteString("Pop Mail Password", PassMan.EncryptPassword(RA_PopMailPassword));
  reg.WriteInteger("Pop Mail Timeout", RA_PopMailTimeOut);
  reg.WriteBool("Delete Non Fax Mail", RA_DeleteNonFaxJobMail);
}

void TOptions::LoadEmail() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Email"), true)) return;
  TSettingsReader r(reg, "Email", "LoadEmail");
  // The same value names as Remote Assistant, read from the Email key. The two accounts stay apart
  // because the reader was opened on a different section and the references point to the Mail_
  // properties.
  LoadMailAccount(r, PassMan,
                  {Mail_SmtpServer, Mail_SmtpPort, Mail_FromAddress, Mail_AuthMethod, Mail_SmtpUser, Mail_SmtpPassword,
                   Mail_UseSSL, Mail_Implicit, Mail_PopServer, Mail_PopUser, Mail_PopPassword, Mail_PopPort, Mail_Timeout});
  Mail_AllowPlainTextLogin = r.Bool("Allow Plain Text Login");
}

void TOptions::SaveEmail() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Email"), true)) return;
  SaveMailAccount(reg, PassMan,
                  {Mail_SmtpServer, Mail_SmtpPort, Mail_FromAddress, Mail_AuthMethod, Mail_SmtpUser, Mail_SmtpPassword,
                   Mail_UseSSL, Mail_Implicit, Mail_PopServer, Mail_PopUser, Mail_PopPassword, Mail_PopPort, Mail_Timeout});
  reg.WriteBool("Allow Plain Text Login", Mail_AllowPlainTextLogin);
}

// ---- Printing ---------------------------------------------------------------------------------

void TOptions::LoadPrinting() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Printing"), true)) return;
  TSettingsReader r(reg, "Printing", "LoadPrinting");
  Print_OConfirmation = r.Bool("Print Outgoing Confirmation");
  Print_IConfirmation = r.Bool("Print Incoming Confirmation");
  Print_OConfirmationOKOnly = r.Bool("Print Outgoing Success Only");
  Print_IConfirmationOKOnly = r.Bool("Print Incoming Success Only");
  Print_AlwaysPrintConfirm = r.Bool("Always Print Confirmation");
  Print_AlwaysPrintStatus = r.Bool("Always Print Status");
  Print_PageSize = ToEnum<TPageSize>(r.Int("Page Size"));
  Print_RealTime = r.Bool("Print Real Time");
}

void TOptions::SavePrinting() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Printing"), true)) return;
  reg.WriteBool("Print Outgoing Confirmation", Print_OConfirmation);
  reg.WriteBool("Print Incoming Confirmation", Print_IConfirmation);
  reg.WriteBool("Print Outgoing Success Only", Print_OConfirmationOKOnly);
  reg.WriteBool("Print Incoming Success Only", Print_IConfirmationOKOnly);
  reg.WriteBool("Always Print Confirmation", Print_AlwaysPrintConfirm);
  reg.WriteBool("Always Print Status", Print_AlwaysPrintStatus);
  reg.WriteInteger("Page Size", Print_PageSize);
  reg.WriteBool("Print Real Time", Print_RealTime);
}

// ---- Publish -------------------------------------------------------------------------------------

void TOptions::LoadPublish() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Publish"), true)) return;
  TSettingsReader r(reg, "Publish", "LoadPublish");
  PublishToWeb_Enable = r.Bool("Enabled");
  PublishToWeb_FTPAddress = r.Text("FTP Address");
  PublishToWeb_FTPUser = r.Text("FTP User");
  // Read through plain ReadPassword: unlike the online service passwords, a value in clear is not
  // looked for or converted here.
  PublishToWeb_FTPPass = ReadPassword(r, PassMan, "FTP Password");
  PublishToWeb_FTPPort = r.Int("FTP Port");
  PublishToWeb_ServerPath = r.Text("Server Path");
  PublishToWeb_OnLocalNet = r.Bool("On Local Net");
  PublishToWeb_NetworkPath = r.Text("Network Path");
  PublishToWeb_WebURL = r.Text("Web URL");
  PublishToWeb_CompanyName = r.Text("Company Name");
  PublishToWeb_HTMLFileName = r.Text("HTML File");
  PublishToWeb_Font_Name = r.Text("Font Name");
  PublishToWeb_Font_Size = r.Int("Font Size");
  PublishToWeb_Text_Color = r.Text("Text Color");
  PublishToWeb_Notify = r.Bool("Notify Contacts");
  PublishToWeb_IncludeFailures = r.Bool("Include Failures");
  PublishToWeb_Automate = r.Bool("Automatic Publishing");
  PublishToWeb_UpdateMinutes = r.Int("Update Minutes");
  // Kept as text in both directions, so its format is up to the code that sets it; this section
  // neither parses nor checks it.
  PublishToWeb_LastUpdate = r.Text("Last Update");
}

void TOptions::SavePublish() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Publish"), true)) return;
  reg.WriteBool("Enabled", PublishToWeb_Enable);
  reg.WriteString("FTP Address", PublishToWeb_FTPAddress);
  reg.WriteString("FTP User", PublishToWeb_FTPUser);
  reg.WriteString("FTP Password", PassMan.EncryptPassword(PublishToWeb_FTPPass));
  reg.WriteInteger("FTP Port", PublishToWeb_FTPPort);
  reg.WriteString("Server Path", PublishToWeb_ServerPath);
  reg.WriteBool("On Local Net", PublishToWeb_OnLocalNet);
  reg.WriteString("Network Path", PublishToWeb_NetworkPath);
  reg.WriteString("Web URL", PublishToWeb_WebURL);
  reg.WriteString("Company Name", PublishToWeb_CompanyName);
  reg.WriteString("HTML File", PublishToWeb_HTMLFileName);
  reg.WriteString("Font Name", PublishToWeb_Font_Name);
  reg.WriteInteger("Font Size", PublishToWeb_Font_Size);
  reg.WriteString("Text Color", PublishToWeb_Text_Color);
  reg.WriteBool("Notify Contacts", PublishToWeb_Notify);
  reg.WriteBool("Include Failures", PublishToWeb_IncludeFailures);
  reg.WriteBool("Automatic Publishing", PublishToWeb_Automate);
  reg.WriteInteger("Update Minutes", PublishToWeb_UpdateMinutes);
  reg.WriteString("Last Update", PublishToWeb_LastUpdate);
}

void TOptions::LoadPublishNotify() {
  const std::string key = SettingsKey("Publish\\Notify");
  StringList contacts;
  {
    Registry reg;
    // The names are collected and the key closed before any contact is opened. On failure the
    // method returns before the list is cleared, so the contacts in memory survive.
    if (!reg.OpenKey(key, true)) return;
    contacts = reg.GetKeyNames();
  }
  PublishToWeb_NotifyList.clear();
  Registry reg;
  for (const std::string& address : contacts) {
    // Opens without creating: a contact whose subkey has gone since the names were listed is
    // skipped rather than brought back as an empty entry. One registry object is reused for all
    // the contacts.
    if (!reg.OpenKey(key + "\\" + address, false)) continue;
    TSettingsReader r(reg, "Publish\\Notify", "LoadPublishNotify");
    TPublishNotifyRecord contact;
    // The address is the name of the subkey itself; only the name and the notify flag are values
    // inside it.
    contact.EmailAddress = address;
    contact.Name = r.Text("Name", "");
    contact.Notify = r.Bool("Notify", false);
    PublishToWeb_NotifyList.push_back(std::move(contact));
  }
}

void TOptions::SavePublishNotify() {
  const std::string key = SettingsKey("Publish\\Notify");
  Registry reg;
  // LoadPublishNotify takes each subkey for a contact, so one removed from the list must lose its
  // subkey too. That is why the key is recreated and not merely opened.
  if (!RecreateKey(reg, key)) return;
  for (const auto& contact : PublishToWeb_NotifyList) {
    // A contact without an address has no subkey to go to and is left out, as is one whose key
    // cannot be opened; the others are still written. Two contacts with the same address share a
    // subkey, and the later one's values remain.
    if (UnusableKeyName(contact.EmailAddress) || !reg.OpenKey(key + "\\" + contact.EmailAddress, true)) continue;
    reg.WriteString("Name", contact.Name);
    reg.WriteBool("Notify", contact.Notify);
  }
}

// ---- archive and purge plans -------------------------------------------------------------------

void TOptions::LoadPrimaryArchive() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("General"), true)) return;
  TSettingsReader r(reg, "General", "LoadPrimaryArchive");
  // The value lies in the General key although the property belongs to the archive settings, so
  // General is opened a second time here.
  Archive_PrimaryArchive = r.Text("Primary Archive");
}

void TOptions::MigrateLegacyDestinations() {
  Registry reg;
  if (!reg.OpenKey(SettingsKey("Auto Archive"), true)) return;
  TSettingsReader r(reg, "Auto Archive", "MigrateLegacyDestinations");
  // The copy is for legacy plans alone; under another plan type the planned destination is left
  // where it is.
  if (r.Int("Plan Type") != aptLegacy) return;
  for (const char* direction : {"Auto Archive\\Incoming", "Auto Archive\\Outgoing"}) {
    Registry sub;
    if (!sub.OpenKey(SettingsKey(direction), true)) continue;
    // Copies only where the legacy value does not exist yet, so repeated loads do not overwrite a
    // destination chosen later. A direction without a planned destination has nothing to copy.
    if (sub.ValueExists("Legacy Destination Archive") || !sub.ValueExists("Planned Destination Archive")) continue;
    TSettingsReader planned(sub, direction, "MigrateLegacyDestinations");
    // The type is checked first because the next line reads straight from the registry object,
    // past the checks of the reader's own Text call.
    if (!planned.Usable("Planned Destination Archive", platform::RegDataType::String)) continue;
    sub.WriteString("Legacy Destination Archive", sub.ReadString("Planned Destination Archive"));
  }
}

void TOptions::LoadAutoArchive() {
  // Has to come before the directions are read. Reading a missing "Legacy Destination Archive"
  // writes its default back, and from then on the migration would find the value present and skip
  // the copy.
  MigrateLegacyDestinations();
  {
    Registry reg;
    if (!reg.OpenKey(SettingsKey("Auto Archive"), true)) return;
    TSettingsReader r(reg, "Auto Archive", "LoadAutoArchive");
    Archive_AutoArchive = r.Bool("Enable Auto Archive");
    Archive_AutoDestination = r.Text("Destination Archive");
    Archive_PlanType = ToEnum<TAutoArchivePlanType>(r.Int("Plan Type"));
    // Normalizing belongs to the planned type, so for other plans it is false without reading the
    // stored value. The plan type has to be known by this line.
    Archive_Normalize = Archive_PlanType == aptPlanned ? r.Bool("Normalize") : false;
    Archive_BaseFolder = r.Text("Base Folder");
    // A planned archive needs its base folder. If it is missing, the flag is cleared here and both
    // directions below come out disabled, even with "Enabled" stored as true. The registry is not
    // touched now, but a later SaveAutoArchive would store both directions as off.
    if (Archive_PlanType == aptPlanned && !FolderExists(Archive_BaseFolder)) Archive_AutoArchive = false;
  }
  auto direction = [this](const char* section, bool& enabled, int32_t& days, std::string& legacy) {
    Registry reg;
    if (!reg.OpenKey(SettingsKey(section), true)) return;
    TSettingsReader r(reg, section, "LoadAutoArchive");
    // The master flag is tested first, so with it off the direction is disabled and its stored
    // flag is not read. Days and destination are still loaded, which keeps them for when archiving
    // is switched on again.
    enabled = Archive_AutoArchive && r.Bool("Enabled");
    days = r.Int("Days");
    legacy = r.Text("Legacy Destination Archive");
  };
  direction("Auto Archive\\Incoming", Archive_AutoIn, Archive_DaysIn, Archive_LegacyDestinationIN);
  direction("Auto Archive\\Outgoing", Archive_AutoOut, Archive_DaysOut, Archive_LegacyDestinationOUT);
  // The master flag ends up as a summary of the directions: stored as on with both directions off,
  // it becomes false. A direction whose key could not be opened takes part with the value it had
  // before.
  Archive_AutoArchive = Archive_AutoIn || Archive_AutoOut;
}

void TOptions::SaveAutoArchive() {
  // Recomputed from the two directions, so callers set those and a value assigned directly to the
  // master flag does not last.
  Archive_AutoArchive = Archive_AutoIn || Archive_AutoOut;
  {
    Registry reg;
    if (!reg.OpenKey(SettingsKey("Auto Archive"), true)) return;
    reg.WriteBool("Enable Auto Archive", Archive_AutoArchive);
    reg.WriteInteger("Plan Type", Archive_PlanType);
    reg.WriteString("Base Folder", Archive_BaseFolder);
    // Other plan types store false, but the property itself keeps its value, unlike the simulate
    // flag in SaveGeneral.
    reg.WriteBool("Normalize", Archive_PlanType == aptPlanned ? Archive_Normalize : false);
    reg.WriteString("Destination Archive", Archive_AutoDestination);
  }
  auto direction = [](const char* section, bool enabled, int32_t days, const std::string& legacy) {
    Registry reg;
    if (!reg.OpenKey(SettingsKey(section), true)) return;
    reg.WriteBool("Enabled", enabled);
    reg.WriteInteger("Days", days);
    reg.WriteString("Legacy Destination Archive", legacy);
  };
  direction("Auto Archive\\Incoming", Archive_AutoIn, Archive_DaysIn, Archive_LegacyDestinationIN);
  direction("Auto Archive\\Outgoing", Archive_AutoOut, Archive_DaysOut, Archive_LegacyDestinationOUT);
}

void TOptions::LoadPurge() {
  {
    Registry reg;
    if (!reg.OpenKey(SettingsKey("Automatic Purge"), true)) return;
    TSettingsReader r(reg, "Automatic Purge", "LoadPurge");
    Purge_UseAutoPurge = r.Bool("Enabled");
    Purge_Type = ToEnum<TPurgeType>(r.Int("Purge Type"));
    // With no purge type there is nothing to purge by, so the enabled flag is cleared in memory
    // whatever was stored.
    if (Purge_Type == putNone) Purge_UseAutoPurge = false;
  }
  auto direction = [](const char* section, int32_t& days, TDateTime& last) {
    Registry reg;
    if (!reg.OpenKey(SettingsKey(section), true)) return;
    TSettingsReader r(reg, section, "LoadPurge");
    days = r.Int("Days");
    // A missing date falls back to 0, not to the current time as the fax restriction times do.
    // Both directions share the code and differ in the key and in the properties passed by
    // reference.
    last = r.Date("Last Purge", 0);
  };
  direction("Automatic Purge\\Incoming", Purge_DaysIn, Purge_LastPurgeIn);
  direction("Automatic Purge\\Outgoing", Purge_DaysOut, Purge_LastPurgeOut);
}

void TOptions::SavePurge() {
  {
    Registry reg;
    if (!reg.OpenKey(SettingsKey("Automatic Purge"), true)) return;
    reg.WriteBool("Enabled", Purge_UseAutoPurge);
    reg.WriteInteger("Purge Type", Purge_Type);
  }
  auto direction = [](const char* section, int32_t days, TDateTime last) {
    Registry reg;
    if (!reg.OpenKey(SettingsKey(section), true)) return;
    reg.WriteInteger("Days", days);
    // Stored as a date because LoadPurge reads it with Date; a change of type here has to be made
    // on both sides.
    reg.WriteDate("Last Purge", last);
  };
  direction("Automatic Purge\\Incoming", Purge_DaysIn, Purge_LastPurgeIn);
  direction("Automatic Purge\\Outgoing", Purge_DaysOut, Purge_LastPurgeOut);
}

// ---- File Storage and its groups ------------------------------------------------------------------

namespace {
// These paths are relative to the settings root. They serve as registry keys through SettingsKey,
// as section names for the reader, and as the stem of the Grouping keys.
constexpr const char* kStorageIn = "File Storage\\Incoming";
constexpr const char* kStorageOut = "File Storage\\Outgoing";
}  // namespace

namespace {

// The values that File Storage\Incoming and \Outgoing share.
struct StorageValues {
  TFaxStorageType& Type;
  std::string& Folder;
  bool& UseTemplate;
  int32_t& FolderDateFormat;
  std::string& Template;
  std::string& DateFormat;
  std::string& TimeFormat;
  bool& ReplaceSpaces;
  bool& SubByModem;
  bool& SubByDate;
  bool& SubByCSID;
  bool& SubByGroup;
  bool& UseGroupSubFolders;
  bool& UseSerial;
  bool& PrependStationID;
  int32_t& LastSerial;
};

// The incoming loader spells "Sub By CSID", the outgoing one "Sub by CSID";
// the store takes them as one name.
void LoadStorageValues(TSettingsReader& r, const StorageValues& v, const char* subByCsid) {
  // Assigns through the references, so the properties of whichever set the caller bound are filled
  // directly. A value name changed here has to be changed in SaveStorageValues as well.
  v.Type = ToEnum<TFaxStorageType>(r.Int("Type"));
  v.Folder = r.Text("Folder");
  v.UseTemplate = r.Bool("Use Template");
  v.FolderDateFormat = r.Int("Folder Date Format");
  v.Template = r.Text("Template");
  v.DateFormat = r.Text("Date Format");
  v.TimeFormat = r.Text("Time Format");
  v.ReplaceSpaces = r.Bool("Replace Spaces");
  v.SubByModem = r.Bool("Sub by Modem");
  v.SubByDate = r.Bool("Sub by Date");
  v.SubByCSID = r.Bool(subByCsid);
  v.SubByGroup = r.Bool("Sub By Group");
  v.UseGroupSubFolders = r.Bool("Use Group Subfolders");
  v.UseSerial = r.Bool("Use Serial");
  v.PrependStationID = r.Bool("Prepend Fax");
  v.LastSerial = r.Int("Last Serial");
}

void SaveStorageValues(Registry& reg, const StorageValues& v, const char* subByCsid) {
  reg.WriteInteger("Type", v.Type);
  reg.WriteString("Folder", v.Folder);
  reg.WriteBool("Use Template", v.UseTemplate);
  reg.WriteInteger("Folder Date Format", v.FolderDateFormat);
  reg.WriteString("Template", v.Template);
  reg.WriteString("Date Format", v.DateFormat);
  reg.WriteString("Time Format", v.TimeFormat);
  reg.WriteBool("Replace Spaces", v.ReplaceSpaces);
  reg.WriteBool("Sub by Modem", v.SubByModem);
  reg.WriteBool("Sub by Date", v.SubByDate);
  reg.WriteBool(subByCsid, v.SubByCSID);
  reg.WriteBool("Sub By Group", v.SubByGroup);
  reg.WriteBool("Use Group Subfolders", v.UseGroupSubFolders);
  reg.WriteBool("Use Serial", v.UseSerial);
  reg.WriteBool("Prepend Fax", v.PrependStationID);
  reg.WriteInteger("Last Serial", v.LastSerial);
}

}  // namespace

void TOptions::LoadFileStorage() {
  // Binding the references reads nothing yet; the properties change when LoadStorageValues assigns
  // through them.
  const StorageValues in{IFaxStorage_Type, IFaxStorage_Folder, IUseTemplate, IFaxStorage_FolderDateFormat,
                         ITemplate, IDateFormat, ITimeFormat, IReplaceSpaces, ISubByModem, ISubByDate,
                         ISubByCSID, ISubByGroup, IUseGroupSubFolders, IUseSerial, IPrependStationID, ILastSerial};
  const StorageValues out{OFaxStorage_Type, OFaxStorage_Folder, OUseTemplate, OFaxStorage_FolderDateFormat,
                          OTemplate, ODateFormat, OTimeFormat, OReplaceSpaces, OSubByModem, OSubByDate,
                          OSubByCSID, OSubByGroup, OUseGroupSubFolders, OUseSerial, OPrependStationID, OLastSerial};
  {
    Registry reg;
    // A test around the block instead of an early return, so an incoming key that cannot be opened
    // does not keep the outgoing settings from loading. In that case the incoming groups are not
    // reloaded either.
    if (reg.OpenKey(SettingsKey(kStorageIn), true)) {
      TSettingsReader r(reg, kStorageIn, "LoadFileStorage");
      LoadStorageValues(r, in, "Sub By CSID");
      ISplitMultiPage = r.Bool("Split Multi Page Files");
      // Deleting the multi page file makes sense only once it has been split, so without splitting
      // the flag is false and the stored value is not read.
      IDeleteMultiPageFile = ISplitMultiPage ? r.Bool("Delete Multi Page File") : false;
      // Closed before the groups are loaded, because LoadStorageGroups opens its own registry
      // object on the Grouping key below this one.
      reg.CloseKey();
      LoadStorageGroups(IGroupList);
    }
  }
  Registry reg;
  if (!reg.OpenKey(SettingsKey(kStorageOut), true)) return;
  TSettingsReader r(reg, kStorageOut, "LoadFileStorage");
  LoadStorageValues(r, out, "Sub by CSID");
  OSubByClient = r.Bool("Sub by Client");
  reg.CloseKey();
  LoadStorageGroups(OGroupList);
}

void TOptions::SaveFileStorage() {
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey(kStorageIn), true)) {
      SaveStorageValues(reg,
                        {IFaxStorage_Type, IFaxStorage_Folder, IUseTemplate, IFaxStorage_FolderDateFormat, ITemplate,
                         IDateFormat, ITimeFormat, IReplaceSpaces, ISubByModem, ISubByDate, ISubByCSID, ISubByGroup,
                         IUseGroupSubFolders, IUseSerial, IPrependStationID, ILastSerial},
                        "Sub By CSID");
      reg.WriteBool("Split Multi Page Files", ISplitMultiPage);
      // Written as the property stands, without looking at the split flag; the loader applies that
      // rule when it reads the value back.
      reg.WriteBool("Delete Multi Page File", IDeleteMultiPageFile);
    }
  }
  {
    Registry reg;
    if (reg.OpenKey(SettingsKey(kStorageOut), true)) {
      SaveStorageValues(reg,
                        {OFaxStorage_Type, OFaxStorage_Folder, OUseTemplate, OFaxStorage_FolderDateFormat, OTemplate,
                         ODateFormat, OTimeFormat, OReplaceSpaces, OSubByModem, OSubByDate, OSubByCSID, OSubByGroup,
                         OUseGroupSubFolders, OUseSerial, OPrependStationID, OLastSerial},
                        "Sub by CSID");
      reg.WriteBool("Sub by Client", OSubByClient);
    }
  }
  // The groups are written by separate objects after both sections are closed, and also when a
  // section could not be opened.
  SaveStorageGroups(IGroupList);
  SaveStorageGroups(OGroupList);
}

void TOptions::LoadStorageGroups(std::vector<TCSIDGroupRecord>& list) {
  // The direction is found by comparing addresses, not contents. The argument has to be IGroupList
  // or OGroupList itself: a copy of the incoming list would be taken for the outgoing one.
  const std::string section = std::string(&list == &IGroupList ? kStorageIn : kStorageOut) + "\\Grouping";
  const std::string key = SettingsKey(section);
  // Emptied before the key is opened, so a Grouping key that does not exist gives an empty list.
  // This differs from the publish contacts, which are kept when their key cannot be opened.
  ClearGroupList(list);
  StringList groups;
  {
    Registry reg;
    // Opened for reading, so loading does not create a Grouping key where no group was ever saved.
    if (!reg.OpenKeyReadOnly(key)) return;
    groups = reg.GetKeyNames();
  }
  Registry reg;
  for (const std::string& name : groups) {
    if (!reg.OpenKeyReadOnly(key + "\\" + name)) continue;
    TSettingsReader r(reg, section, "LoadStorageGroups");
    TCSIDGroupRecord group = NewGroupRecord();
    group.GroupName.Assign(name);
    group.GroupFolder.Assign(r.Text("Folder", ""));
    const int32_t count = r.Int("Count", 0);
    // The numbers are stored as "Number 0" up to one less than the count: a count of 2 reads
    // "Number 0" and "Number 1". A zero or negative count reads none, and a number missing within
    // the range is added as an empty entry.
    for (int32_t i = 0; i < count; ++i) group.Numbers.Add(r.Text("Number " + std::to_string(i), ""));
    list.push_back(std::move(group));
  }
}

void TOptions::SaveStorageGroups(const std::vector<TCSIDGroupRecord>& list) {
  // The same address test as in the loader, so here too the list itself has to be passed; a copy
  // of the incoming groups would replace the outgoing ones in the registry.
  const std::string key =
      SettingsKey(std::string(&list == &IGroupList ? kStorageIn : kStorageOut) + "\\Grouping");
  Registry reg;
  // Starts from a recreated key so that groups deleted from the list do not come back, since the
  // loader takes each subkey for a group.
  if (!RecreateKey(reg, key)) return;
  for (const auto& group : list) {
    const std::string name = group.GroupName.str();
    // The group name is the subkey name, so a group without one cannot be stored and is skipped.
    // The remaining groups are still written.
    if (UnusableKeyName(name) || !reg.OpenKey(key + "\\" + name, true)) continue;
    reg.WriteString("Folder", group.GroupFolder.str());
    const StringList numbers = group.Numbers.Items();
    // The count limits what the loader reads. If two groups share a name, the later one's count
    // applies: after three numbers and then one, the count is 1 and the leftover "Number 1" and
    // "Number 2" are not read.
    reg.WriteInteger("Count", static_cast<int32_t>(numbers.size()));
    for (size_t i = 0; i < numbers.size(); ++i) reg.WriteString("Number " + std::to_string(i), numbers[i]);
  }
}

// ---- Junk Fax Filters ---------------------------------------------------------------------------

void TOptions::LoadJunkFaxFilters() {
  Registry reg;
  // Opens without creating. If the key is not there, the type is set to 2 and the method returns,
  // leaving the reject flag and the list as they were and writing nothing to the registry.
  if (!reg.OpenKey(SettingsKey("Junk Fax Filters"), false)) {
    Filter_Type = 2;
    return;
  }
  TSettingsReader r(reg, "Junk Fax Filters", "LoadJunkFaxFilters");
  // Keeps the low byte only, as ToEnum does, so a stored 258 is read as 2.
  Filter_Type = static_cast<uint8_t>(r.Int("Filter Type"));
  // The flag applies to filter type 0 alone; for other types it is false and the stored value is
  // not read. The type therefore has to be read first.
  Filter_RejectNOCSID = Filter_Type != 0 ? false : r.Bool("Reject On NO CSID");
  Filter_CSIDList.Clear();
  // The filter entries are the names of the subkeys; nothing inside them is read.
  for (const auto& id : reg.GetKeyNames()) Filter_CSIDList.Add(id);
}

void TOptions::SaveJunkFaxFilters() {
  const std::string key = SettingsKey("Junk Fax Filters");
  Registry reg;
  // The two writes below use reg without opening anything, so they rely on RecreateKey leaving it
  // open on the new key. Recreating also drops the subkeys of ids that are no longer in the list.
  if (!RecreateKey(reg, key)) return;
  reg.WriteInteger("Filter Type", Filter_Type);
  reg.WriteBool("Reject On NO CSID", Filter_RejectNOCSID);
  // An id is stored as a subkey without values, which is all the loader needs. An empty id would
  // add no name to the path, so it is left out.
  for (const auto& id : Filter_CSIDList.Items())
    if (!UnusableKeyName(id)) reg.CreateKey(key + "\\" + id);
}

}  // namespace ov::foundation
