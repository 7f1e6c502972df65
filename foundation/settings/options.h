// The settings object: every setting of the fax server in memory, filled
// from and written back to the registry under RegistryRoot section by
// section. Several instances may live at once (the main thread's
// GlobalOptions, the settings dialog's, a worker's private one); each reads
// and writes the registry itself and is used by the thread that made it.
//
// The properties are public fields named as the settings; General_AutoStart
// is written through SetGeneral_AutoStart and General_AppVersion is read-only.
// Defaults of the stored values are in settings_defaults.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/client_privileges.h"
#include "foundation/settings/pass_man.h"
#include "foundation/settings/security_record.h"
#include "foundation/settings/settings_records.h"
#include "foundation/texts/definitions.h"
#include "foundation/utils/auto_lock_timer.h"

namespace ov::foundation {

// The message the auto-lock timer posts to the hub window (WM_APP+1408).
inline constexpr platform::UINT WM_AUTOLOCK = platform::WM_APP + 1408;

// Kinds of locked folders.
inline constexpr uint8_t kLockedIncoming = 0;
inline constexpr uint8_t kLockedOutgoing = 1;
inline constexpr uint8_t kLockedArchiveIncoming = 2;
inline constexpr uint8_t kLockedArchiveOutgoing = 3;

class TOptions {
 public:
  // Moves printer keys of the older layout into place, then makes the owned
  // objects; loads nothing else.
  TOptions();
  // Writes the locked-folder lists to the registry.
  ~TOptions();
  TOptions(const TOptions&) = delete;
  TOptions& operator=(const TOptions&) = delete;

  // ---- owned objects ----
  TPassMan PassMan;
  TSecurityRecord Security;
  std::unique_ptr<TAutoLockTimer> AutoLockTimer;
  std::array<TSortedTextList, 4> LockedFolderLists;  // incoming, outgoing, archive in, archive out
  TDateTime LastActivity = 0;
  std::vector<TModemRecord> Modem_List;
  std::vector<TCSIDGroupRecord> OGroupList;
  std::vector<TCSIDGroupRecord> IGroupList;

  // ---- properties ----
  bool General_NoBackupBlobs = false;
  bool General_GridMode = false;
  bool General_UseIFax = false;
  TiFaxDeleteType iFax_DeleteInType = idtNever;
  TiFaxDeleteType iFax_DeleteOutType = idtNever;
  std::string iFax_UserName;
  std::string iFax_Company;
  std::string iFax_Password;
  int32_t iFax_Interval = 0;
  std::string iFax_FaxAgeFaxNumber;
  bool iFax_DeleteOutBound = false;
  bool iFax_DeleteInBound = false;
  bool iFax_PrintIncoming = false;
  bool iFax_PrintConfirmation = false;
  int32_t iFax_PrinterCount = 0;
  TIFaxDomainType iFax_DomainType = dtFaxAge;
  std::string iFax_Domainname;
  std::string IFax_SRFaxNumber;
  std::string IFax_SRFaxEmail;
  std::string IFax_SRFaxAccount;
  std::string IFax_SRFaxPassword;
  TSRFaxCoverPageType IFax_SRFaxCoverType = cptNoCover;
  bool IFax_SRFaxUseCoverAlways = false;
  bool IFax_SRFaxDeleteInboundFax = false;
  StringList iFax_PrinterList;
  bool General_TimeFormat24 = false;
  bool General_UseDBServer = false;
  bool General_UseWMFToRenderCover = false;
  bool General_UseCodeSite = false;
  std::string General_DataPath;
  std::string General_ArchivePath;
  bool General_StartWithOutSuspended = false;
  bool General_MinimizeAtStartup = false;
  bool General_AutoStart() const { return autoStart_; }
  // Writes (True) or removes (False) the log-on start entry and takes the
  // value only when that succeeded; else shows the error as a warning.
  void SetGeneral_AutoStart(bool value);
  bool General_SendEmailOnCrash = false;
  bool General_SendEmailOnModemInitFail = false;
  std::string General_EmergencyEmail;
  bool General_AutoRestart = false;
  bool General_AutoCheckOut = false;
  std::string General_CheckOutTo;
  const std::string& General_AppVersion() const { return appVersion_; }
  std::string Fax_DefaultTemplateFile;
  bool Fax_RestrictTransmissions = false;
  TDateTime Fax_RestrictTimeStart = 0;
  TDateTime Fax_RestrictTimeEnd = 0;
  bool Fax_MoveToRootOnStartup = false;
  std::string Fax_DefaultFolderI;
  std::string Fax_DefaultFolderO;
  TFaxResolution Fax_DesiredFaxResolution = frNormal;
  bool Permissions_NoSetPermissions = false;
  int32_t Modem_ModemsConfigured = 0;
  std::string Archive_PrimaryArchive;
  TAutoArchivePlanType Archive_PlanType = aptLegacy;
  std::string Archive_BaseFolder;
  bool Archive_Normalize = false;
  std::string Archive_LegacyDestinationIN;
  std::string Archive_LegacyDestinationOUT;
  bool Archive_AutoArchive = false;
  bool Archive_AutoIn = false;
  bool Archive_AutoOut = false;
  int32_t Archive_DaysIn = 0;
  int32_t Archive_DaysOut = 0;
  std::string Archive_AutoDestination;
  bool General_SimulateWindowsService = false;
  uint8_t Filter_Type = 0;  // 0 reject the listed IDs, 1 accept only them, 2 no filtering
  bool Filter_RejectNOCSID = false;
  TSortedTextList Filter_CSIDList;
  StringList Client_List;
  std::vector<TClientNotifyRecord> ClientNotify_List;
  std::vector<TClientPriorityRecord> Client_PriorityList;
  TFaxStorageType IFaxStorage_Type = stNoStorage;
  std::string IFaxStorage_Folder;
  bool ISubByModem = false;
  bool ISubByDate = false;
  bool ISubByCSID = false;
  bool IUseGroupSubFolders = false;
  bool ISubByGroup = false;
  bool OSubByGroup = false;
  bool OUseGroupSubFolders = false;
  bool OSubByCSID = false;
  bool IUseSerial = false;
  int32_t ILastSerial = 0;
  bool IPrependStationID = false;
  bool ISplitMultiPage = false;
  bool IDeleteMultiPageFile = false;
  TFaxStorageType OFaxStorage_Type = stNoStorage;
  std::string OFaxStorage_Folder;
  int32_t IFaxStorage_FolderDateFormat = 0;
  int32_t OFaxStorage_FolderDateFormat = 0;
  bool IUseTemplate = false;
  bool OUseTemplate = false;
  std::string ITemplate;
  std::string OTemplate;
  std::string IDateFormat;
  std::string ITimeFormat;
  std::string ODateFormat;
  std::string OTimeFormat;
  bool IReplaceSpaces = false;
  bool OReplaceSpaces = false;
  bool OSubByModem = false;
  bool OSubByDate = false;
  bool OSubByClient = false;
  bool OUseSerial = false;
  int32_t OLastSerial = 0;
  bool OPrependStationID = false;
  bool Print_OConfirmation = false;
  bool Print_IConfirmation = false;
  bool Print_OConfirmationOKOnly = false;
  bool Print_IConfirmationOKOnly = false;
  bool Print_AlwaysPrintConfirm = false;
  bool Print_AlwaysPrintStatus = false;
  TPageSize Print_PageSize = psLetter;
  bool Print_RealTime = false;
  std::vector<TForwardToEmailRecord> Forward_ToEmailList;
  std::vector<TForwardToFaxRecord> Forward_ToFaxList;
  std::vector<TSelForwardToEmailRecord> Forward_SelToEmailList;
  std::vector<TSelForwardToFaxRecord> Forward_SelToFaxList;
  bool Forward_EnableToEmail = false;
  bool Forward_IncludeExtFileInSubject = false;
  std::string Forward_ToEmailSubject;
  bool Forward_EnableToFax = false;
  bool Forward_EnableSelectiveToEmail = false;
  bool Forward_EnableSelectiveToFax = false;
  TFaxForwardFormat Forward_FileFormat = ffPDF;
  bool Forward_UseTemplate = false;
  std::string Mail_SmtpServer;
  int32_t Mail_SmtpPort = 0;
  std::string Mail_FromAddress;
  TSmtpAuthType Mail_AuthMethod = staNone;
  std::string Mail_SmtpUser;
  std::string Mail_SmtpPassword;
  bool Mail_UseSSL = false;
  bool Mail_Implicit = false;
  std::string Mail_PopServer;
  std::string Mail_PopUser;
  std::string Mail_PopPassword;
  int32_t Mail_PopPort = 0;
  int32_t Mail_Timeout = 0;
  bool Mail_AllowPlainTextLogin = false;  // passwords over connections without TLS
  bool ClientNotify_UseTemplateOUT = false;
  bool ClientNotify_UseTemplateIN = false;
  std::string ClientNotify_SubjectIN;
  std::string ClientNotify_SubjectOUT;
  bool Purge_UseAutoPurge = false;
  TPurgeType Purge_Type = putIn;
  int32_t Purge_DaysIn = 0;
  int32_t Purge_DaysOut = 0;
  TDateTime Purge_LastPurgeOut = 0;
  TDateTime Purge_LastPurgeIn = 0;
  std::vector<TPublishNotifyRecord> PublishToWeb_NotifyList;
  bool PublishToWeb_Enable = false;
  int32_t PublishToWeb_UpdateMinutes = 0;
  std::string PublishToWeb_FTPAddress;
  std::string PublishToWeb_FTPUser;
  std::string PublishToWeb_FTPPass;
  int32_t PublishToWeb_FTPPort = 0;
  std::string PublishToWeb_ServerPath;
  bool PublishToWeb_OnLocalNet = false;
  std::string PublishToWeb_NetworkPath;
  std::string PublishToWeb_WebURL;
  std::string PublishToWeb_CompanyName;
  std::string PublishToWeb_HTMLFileName;
  std::string PublishToWeb_Font_Name;
  int32_t PublishToWeb_Font_Size = 0;
  std::string PublishToWeb_Text_Color;
  bool PublishToWeb_Notify = false;
  bool PublishToWeb_IncludeFailures = false;
  bool PublishToWeb_Automate = false;
  std::string PublishToWeb_LastUpdate;
  bool RA_UseRA = false;
  std::string RA_SmtpServer;
  int32_t RA_SmtpPort = 0;
  std::string RA_FromAddress;
  TSmtpAuthType RA_AuthMethod = staNone;
  std::string RA_SmtpUser;
  std::string RA_SmtpPassword;
  bool RA_UseSSL = false;
  bool RA_Implicit = false;
  std::string RA_PopServer;
  std::string RA_PopUser;
  std::string RA_PopPassword;
  int32_t RA_PopPort = 0;
  int32_t RA_Timeout = 0;
  std::string RA_POPMailServer;
  int32_t RA_PopMailPort = 0;
  std::string RA_PopMailUser;
  std::string RA_PopMailPassword;
  int32_t RA_PopMailTimeOut = 0;
  bool RA_DeleteNonFaxJobMail = false;
  bool Update_Notify = false;
  std::string Update_Email;
  TUpdateInstallType Update_AutomaticType = itInstallAsap;

  // ---- loading and saving of every section ----
  // The wall clock of the date defaults the loaders write; tests fix it.
  std::function<TDateTime()> Clock;

  // Runs every loader in its fixed order; with `splash` the progress lines
  // go to SplashLog. Modem types, junk fax filters, "Primary Archive" and the
  // client privilege records are not written by SaveAllOptions.
  void LoadAllOptions(bool splash);
  void SaveAllOptions();

  void LoadGeneral(bool splash);
  void SaveGeneral();
  void LoadFax();
  void SaveFax();
  void LoadPermissions();
  void SavePermissions();
  void LoadRemoteAssistant();
  void SaveRemoteAssistant();
  void LoadEmail();
  void SaveEmail();
  void LoadPrinting();
  void SavePrinting();
  void LoadPublish();
  void SavePublish();
  void LoadPublishNotify();
  void SavePublishNotify();
  void LoadPrimaryArchive();
  static void MigrateLegacyDestinations();
  void LoadAutoArchive();
  void SaveAutoArchive();
  void LoadPurge();
  void SavePurge();
  void LoadFileStorage();
  void SaveFileStorage();
  // `list` is IGroupList or OGroupList, which names the direction.
  void LoadStorageGroups(std::vector<TCSIDGroupRecord>& list);
  void SaveStorageGroups(const std::vector<TCSIDGroupRecord>& list);
  void LoadJunkFaxFilters();
  void SaveJunkFaxFilters();

  // ---- forwarding rules ----
  void LoadForwardingEmail();
  void LoadForwardingFax();
  void SaveForwardingEmail();
  void SaveForwardingFax();
  void LoadForwardToEmailRules();
  void LoadForwardToFaxRules();
  void LoadSelForwardToFaxRules();
  // The modem entries of one fax recipient whose absolute key is `recipientKey`.
  void LoadSelFaxRecipientModems(TForwardToFaxRecord& recipient, std::string_view recipientKey,
                                 const StringList& modemKeyNames);
  void SaveForwardToEmailRules();
  void SaveForwardToFaxRules();
  void SaveSelForwardToEmailRules();
  void SaveSelForwardToFaxRules();
  void ClearForwardToEmailRules();
  void ClearForwardToFaxRules();
  void ClearSelForwardToFaxRules();
  // Modems\<keyName> exists and its "Used For" is 1 or 2.
  static bool IsReceivingModem(std::string_view keyName);
  // "Modem Name" of Modems\<keyName>; empty when the key is missing.
  static std::string ModemNameOfKey(std::string_view keyName);
  static bool ModemInForwardList(const std::vector<TModemForwardRecord>& list, int32_t n);
  // Adds every receiving modem up to `count` that the list lacks, unselected
  // (the virtual modem 0 alone in online fax service mode).
  void AddMissingForwardModems(std::vector<TModemForwardRecord>& list, int32_t count) const;

  // ---- network clients ----
  void LoadNetworkClients();
  void SaveNetworkClients();
  void LoadClientPriorities();
  void SaveClientPriorities();
  void LoadClientNotifications();
  void SaveClientNotifications();
  void PruneClientModemKeys();
  void SetDefaultClientPrivileges();
  static void WriteClientPrivileges(const TClientPrivilegeRecord& record, bool overwrite);
  // Null when the client key or its Modem <n> key is missing; a missing or
  // unusable "Privileges" value gives a record of zeros.
  static std::unique_ptr<TClientPrivilegeRecord> ReadClientPrivileges(std::string_view client, int32_t n);
  static bool ModemKeyExists(std::string_view keyName);
  void ClearClientPriorityList();
  void ClearClientNotifyList();

  // ---- locked folders ----
  // `kind` 0..3; any other kind gives False and changes nothing.
  bool IsFolderLocked(uint8_t kind, std::string_view folder) const;
  void LockFolder(uint8_t kind, std::string_view folder);
  void UnlockFolder(uint8_t kind, std::string_view folder);
  void LoadLockedFolders();
  void SaveLockedFolders() const;

  // ---- security and auto-lock ----
  void LoadSecurity();
  void SaveSecurity() const;
  void ResetAutoLockTimer(TDateTime activityTime);
  void AutoLockTimerFired();

  // ---- modems ----
  void LoadModemsConfigured();
  void SaveModemsConfigured() const;
  void LoadModems(std::vector<TModemRecord>& list);
  std::optional<TModemRecord> LoadModem(int n) const;
  void LoadModemPrinters(TModemRecord& record) const;
  void SaveModems(const std::vector<TModemRecord>& list);
  void SaveModem(int position, const TModemRecord& record) const;
  void SaveModemPrinters(int position, const TModemRecord& record) const;
  static void MigratePrinterKeys();
  static void SeedModemTypes();
  static void WriteModemType(int n, std::string_view description, std::string_view sendInit,
                             std::string_view receiveInit);
  static std::string ModemTypeDescription(int n);
  static void GetModemTypeDescriptions(StringList& strings);
  static std::string ModemTypeSendInit(int n);
  static std::string ModemTypeReceiveInit(int n);

 protected:
  // For the General loader.
  bool autoStart_ = false;
  std::string appVersion_;
};

// The storage folders of File Storage\Incoming and \Outgoing (read-only):
// each "Folder" counts only when its "Type" is 1, 2 or 3.
void ReadStorageFolders(std::string& incoming, std::string& outgoing);

}  // namespace ov::foundation
