// Records, enumerations and constant name tables that the subsystems of the
// server exchange: the records passed between threads and stored in the
// settings, the enumerations (one byte each, the value is the position) and
// the fixed texts of states, options and workers. Nothing here has behaviour.
//
// Texts are Windows-1252; a "short string" field holds at most 255 characters.
// A date-time is a double of days since 30 December 1899. A string-list field
// is optional: a record may hold no list at all, which is not the same as an
// empty list.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace ov::foundation {

using platform::TDateTime;
using StringList = std::vector<std::string>;

// HKEY_CURRENT_USER key that holds every setting of the server, one subkey
// per section.
inline constexpr const char* RegistryRoot = "\\Software\\Orvane Software\\Orvane Fax Server\\Version 3";

// ---- enumerations -----------------------------------------------------------

// General "Update Install Type".
enum TUpdateInstallType : uint8_t { itInstallAsap, itInstallOnLaunch, itInstallNone, itNoCheckForUpdates };
// How received or sent faxes are saved to a folder.
enum TFaxStorageType : uint8_t { stNoStorage, stAsTiff, stAsPDF, stAsBoth };
// The online fax service in use.
enum TIFaxDomainType : uint8_t { dtFaxAge, dtSRFax, dtNone };
// When faxes are deleted from the online service.
enum TiFaxDeleteType : uint8_t { idtNever, idtNow, idt30days, idt60days, idt90days, idt120days, idt180days, idt1year };
// The cover page the SRFax service adds.
enum TSRFaxCoverPageType : uint8_t { cptNoCover, cptBasic, cptStandard, cptCompany, cptPersonal };
// The resolution faxes are sent at.
enum TFaxResolution : uint8_t { frNormal, frHigh };
// Automatic archiving by age or by plan.
enum TAutoArchivePlanType : uint8_t { aptLegacy, aptPlanned };
enum TPageSize : uint8_t { psLetter, psA4, psLegal };
// What a purge removes.
enum TPurgeType : uint8_t { putIn, putOut, putBoth, putNone };
// Attachment format of forwarded faxes.
enum TFaxForwardFormat : uint8_t { ffPDF, ffTif };
// SMTP authentication: none, log-on, POP before SMTP.
enum TSmtpAuthType : uint8_t { staNone, staLogon, staPop };
// What a password prompt protects.
enum TPasswordType : uint8_t { ptSettings, ptFileCode, ptAppLock };
// The kind of data behind a navigator node.
enum TDataFolderType : uint8_t {
  dftNone, dftIn, dftOut, dftJobs, dftRejects, dftModem, dftModemStatus, dftModemUsage, dftClient,
  dftClientStatus, dftClientStats, dftThreadStatus, dftThreadMsgs, dftThreadError, dftArchiveIn,
  dftArchiveOut, dftIPC,
};

// ---- name tables of codes -----------------------------------------------------

// Modem states 0 to 16 (`ModemStates`).
inline constexpr std::array<std::string_view, 17> ModemStateNames = {
    "msIdle", "msSending", "msReceiving", "msCallWait", "msStartingRecv", "msStoppingRecv",
    "msPrepSend", "msRecvInitErr", "msRecvInitTimeout", "msRecvModeFail", "msUnknown", "msCmdWait",
    "msReinit", "msNotResponding", "msAnswering", "msRinging", "msSendComplete",
};
// Thread states 0 to 10, shown in the thread-status view.
inline constexpr std::array<std::string_view, 11> ThreadStateNames = {
    "Idle", "Busy", "Event or Message Wait", "Starting", "Ending", "Processing Call", "Transmitting",
    "Spawned", "Processing Signaled Event", "Processing Message", "Terminated",
};
inline constexpr std::array<std::string_view, 5> TrackingStepNames = {
    "tiGetStatus", "tiUpdateOutBoxResult", "tiDeleteFromFaxAge", "tiDeleteTracking", "tiDone",
};
inline constexpr std::array<std::string_view, 11> FaxPrepStepNames = {
    "psGetDetails", "psExtractOVX", "psUnzipOVX", "psExtractCover", "psUnZipCover", "psPrepareCover",
    "psConcatPages", "psAdjustResolution", "psConvertOvxToTif", "psDone", "psAbort",
};
// Trace and log states of a port.
inline constexpr std::array<std::string_view, 6> TraceLogStateNames = {"Off", "On", "Dump", "Append", "Clear", "Pause"};
// IPC commands 0 to 4.
inline constexpr std::array<std::string_view, 5> IpcCommandNames = {
    "ipcLogin", "ipcRefreshIn", "ipcRefreshOut", "ipcRefreshJobs", "ipcUnknown",
};
inline constexpr std::array<std::string_view, 5> IpcCommandTexts = {
    "Login Request", "Refresh Inbox Data", "Refresh Outbox Data", "Refresh Jobs Data", "Unknown Command",
};
// The fax engine's classes by ordinal (fcUnknown .. fcClass2_1).
inline constexpr std::array<std::string_view, 7> FxFaxClassNames = {
    "Unknown", "Detect", "Class 1", "Class 1.0", "Class 2", "Class 2.0", "Class 2.1",
};
inline constexpr std::array<std::string_view, 6> HistoryKindNames = {
    "thNone", "thIncoming", "thOutgoing", "thArchiveOut", "thArchiveIn", "thJob",
};
inline constexpr std::array<std::string_view, 17> DataFormTypeNames = {
    "dftNone", "dftIn", "dftOut", "dftJobs", "dftRejects", "dftModem", "dftModemStatus", "dftModemUsage",
    "dftClient", "dftClientStatus", "dftClientStats", "dftThreadStatus", "dftThreadMsgs", "dftThreadError",
    "dftArchiveIn", "dftArchiveOut", "dftIPC",
};

// ---- constant tables ------------------------------------------------------------

inline constexpr std::array<std::string_view, 12> MonthAbbreviations = {
    "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC",
};
// In the bit order of the worker busy mask.
inline constexpr std::array<std::string_view, 8> WorkerNames = {
    "Update Incoming Fax", "Update Outgoing Fax", "Job Manager Thread", "Auto Purge", "Auto Archive",
    "Archive Normalizer", "Internet Fax Service", "Fail Table Manager",
};
inline constexpr std::array<std::string_view, 8> IFaxDeleteTypeTexts = {
    "Never Delete", "Immediately after processing", "When 30 days old", "When 60 days old",
    "When 90 days old", "When 120 days old", "When 180 days old", "When 1 year old",
};
// Age in days for each TiFaxDeleteType; -1 never.
inline constexpr std::array<int, 8> IFaxDeleteDays = {-1, 0, 30, 60, 90, 120, 180, 365};
inline constexpr std::array<std::string_view, 2> CheckOutActionNames = {"Change Check Out Status", "Change Computer Name"};
inline constexpr std::array<std::string_view, 6> FileDateFormats = {
    "MM-DD-YYYY", "MM-DD-YY", "DD-MM-YYYY", "DD-MM-YY", "YYYY-MM-DD", "YY-MM-DD",
};
inline constexpr std::array<std::string_view, 3> IFaxDomainTexts = {"www.faxage.com", "www.srfax.com", "None"};
// Folders of the blob backups below the data folder.
inline constexpr std::array<std::string_view, 6> BlobFolderNames = {
    "BLOBS_INCOMING/OVX", "BLOBS_INCOMING/LOG", "BLOBS_INCOMING/RCT",
    "BLOBS_OUTGOING/OVX", "BLOBS_OUTGOING/LOG", "BLOBS_OUTGOING/RCT",
};
inline constexpr std::array<std::string_view, 19> LanguageNames = {
    "English", "German", "Spanish", "French", "Italian", "Dutch", "Portguese", "Swedish", "Finnish", "Danish",
    "Norwegian", "Polish", "Czech", "Catalan", "Slovak", "Hungarian", "Slovenian", "Portuguese (Brazil)", "Turkish",
};
inline constexpr std::array<std::string_view, 19> LanguageCodes = {
    "NTV", "DE", "ESN", "FRA", "ITA", "NLD", "PTG", "SVE", "FIN", "DAN",
    "NO", "PLK", "CSY", "CAT", "SKY", "HUN", "SLV", "PTB", "TRK",
};
inline constexpr std::array<std::string_view, 4> PurgeSelectionNames = {
    "Selected Records", "Date Range", "All in Folder", "Days Age",
};
inline constexpr std::array<std::string_view, 7> IncomingNameTokens = {"$F", "$D", "$T", "$Y", "$R", "$E", "$P"};
inline constexpr std::array<std::string_view, 8> OutgoingNameTokens = {"$F", "$D", "$T", "$N", "$Y", "$C", "$E", "$P"};
inline constexpr std::array<std::string_view, 3> PageSizeNames = {"Letter", "A4", "Legal"};
inline constexpr std::array<std::string_view, 4> FileStorageTypeTexts = {
    "Do not Save", ".Tiff Format", ".Pdf Format", "Both (.tiff and .pdf)",
};
inline constexpr std::array<std::string_view, 6> ClientPrivilegeNames = {
    "Administrator", "Can Send", "See All Outgoing", "Incoming Visible", "Can Auto Import", "Check Faxes In/Out",
};
// Indexed by the document type of a file.
inline constexpr std::array<std::string_view, 16> DocumentTypeNames = {
    "Unknown", "Text", "Tif", "Jpg", "Bmp", "Dcx", "Pcx", "PDF", "Word", "Excel", "OVX", "OOText",
    "OOSpreadSheet", "Png", "Dicom", "???",
};
// The modem "Used For" values 0 to 3.
inline constexpr std::array<std::string_view, 4> UsedForNames = {
    "Sending Only", "Receiving Only", "Sending and Receiving", "Not Used",
};
// The built-in modem types 0 to 15 of Modem Types; each writes one init
// string as both "Send Init" and "Receive Init".
inline constexpr std::array<std::string_view, 16> ModemTypeDescriptions = {
    "Default (no init string required)",
    "Custom (Enter init strings)",
    "Generic / Hayes Compatible",
    "3Com / US Robotics Modem or Winmodem",
    "3Com / US Robotics Sportster 28.8 or 33.6 (Early model)",
    "3Com / US Robotics Sportster 33.6 (Late model)",
    "3Com / US Robotics Sportster X2",
    "Cirrus Logic",
    "AT&T Modem",
    "PC-Tel (HSP and Micromodem",
    "Rockwell (Conexant) based 56k HCF",
    "Lucent Winmodem",
    "Other \"Software modem\" (No on-board controller)",
    "Rockwell (Conexant) SoftK56",
    "Motorola SM56",
    "US Robotics Model 5637 USB",
};
inline constexpr std::array<std::string_view, 16> ModemTypeSendInits = {
    "",
    "",
    "AT&F&C1&D2&K3S7=90",
    "AT&F&H3&I2&R2S7=90",
    "AT&F&H3&I2&R2S7=90S36=0",
    "AT&F&H3&I2&R2S7=90S36=8",
    "AT&F&H3&I2&R2S7=90S36=8S33=34",
    "AT&F&C1&D2\\Q3S7=90",
    "AT&F&C1&D2\\Q3S7=90",
    "AT&F&C1&D2&K3W1S7=90",
    "AT&FE0V1S0=0&C1&D2S7=90W0",
    "AT&FE0&C1&D2V1S0=0\\V1",
    "AT&F&C1&D2&K3S7=90S10=100S25=100",
    "AT&F&C1&D2&K3S7=90S10=100S25=100",
    "AT&F&C1&D2\\Q3S7=90",
    "AT&F1",
};
inline constexpr std::array<std::string_view, 16> ModemTypeReceiveInits = ModemTypeSendInits;
// Print options 0 to 3.
inline constexpr std::array<std::string_view, 4> IncomingPrintActionNames = {
    "Do not print", "Print Image Only", "Print Confirmation Page Only", "Print Image and Confirmation",
};
inline constexpr std::array<std::string_view, 4> OutgoingPrintActionNames = IncomingPrintActionNames;
// Characters that a file name may not hold.
inline constexpr std::string_view InvalidFileNameChars = "<>:\"/\\|?*";

// Entry n-1 is "Fax Module n", modem n's fax module as a log source.
extern const std::array<std::string, 32> FaxModuleNames;

// ---- records exchanged between threads ----------------------------------------

// Modems 0 to 39 fit; 1 to 32 are used (0 is the online service's virtual modem).
using TModemSet = std::bitset<40>;

// One queued job of the in-memory job queue.
struct TFaxJobRecord {
  int32_t JobIndex = 0;        // "JOB_INDEX"
  std::string SubmitId;        // "SUBMIT_ID"
  bool InProgress = false;     // a modem or an online-service thread has taken it
  TModemSet AllowedModems;     // modems on which the submitter may send
  int32_t Priority = 0;        // the submitting client's priority
  std::string FaxNumber;       // "JOB_FAXPHONE"
  std::string Submitter;       // "JOB_SUBMITTERCOMPUTERNAME"
  bool Held = false;           // never taken by a modem; no component sets it
  int32_t Modem = 0;           // the modem that took the job
  TDateTime QueuedAt = 0;
  TDateTime TakenAt = 0;
};

// One entry of the modem status list.
struct TModemStatusRecord {
  int32_t Number = 0;
  std::string ModemName;
  int32_t ComPort = 0;
  uint8_t UsedFor = 0;  // 0 sending only, 1 receiving only, 2 both, 3 not used
  bool Available = false;
};

// One configured modem; the field names follow its registry values.
struct TModemRecord {
  bool InUse = false;
  int32_t ModemNumber = 0;       // "Modem Number"
  std::string ModemName;         // "Modem Name"
  std::string StationID;         // "Station ID"
  int32_t ComPort = 0;           // "Com Port"
  uint8_t UsedFor = 0;           // "Used For"
  uint8_t BaudRateIn = 0;        // "Baud Rate In"
  uint8_t BaudRateOut = 0;       // "Baud Rate Out"
  uint8_t FaxClass = 0;          // "Fax Class"
  std::string FaxClassName;      // the text of "Fax Class"
  uint8_t FlowControl = 0;       // "Flow Control"
  uint8_t CommThreadPriority = 0;  // "Comm Thread Priority"
  bool ResetModem = false;       // "Reset Modem"
  std::string ResetCommand;      // "Reset Command"
  bool PulseDialing = false;     // "Pulse Dialing"
  bool BlindDial = false;        // "Blind Dial"
  bool DetectBusy = false;       // "Detect Busy"
  bool KeepLogs = false;         // "Keep Logs"
  bool IncludePageInLog = false;  // "Include Page In Log"
  bool YieldCPU = false;         // "Yield CPU"
  bool UseFastPage = false;      // "Use Fast Page"
  bool SpeakerOff = false;       // "Speaker Off"
  bool AdjustDialingSpeed = false;  // "Adjust Dialing Speed"
  int32_t S11Register = 0;       // "S11 Register"
  bool ReceiveModeAtStartup = false;  // "Receive Mode at Startup"
  std::string DialPrefix;        // "Dial Prefix"
  std::string DialSuffix;        // "Dial Suffix"
  int32_t WaitToConnect = 0;     // "Wait to connect"
  int32_t AnswerOnRing = 0;      // "Answer On Ring"
  int32_t RetryAttempts = 0;     // "Retry Attempts"
  int32_t WaitOnBusy = 0;        // "Wait On Busy"
  uint8_t PrintOutgoingFaxOptions = 0;  // "Print Outgoing Fax Options"
  bool PrintStatusOnFax = false;  // "Print status on fax"
  uint8_t PrintIncomingFaxOptions = 0;  // "Print Incoming Fax Options"
  bool PrintRealTime = false;    // "Print Real Time"
  std::optional<StringList> IncomingPrinters;
  std::optional<StringList> OutgoingPrinters;
  bool CanSend = false;          // derived from "Used For"
  bool CanReceive = false;
  uint8_t ModemType = 0;         // "Modem Type"
  std::string SendInit;          // "Send Init"
  std::string ReceiveInit;       // "Receive Init"
  bool SuppressProgressWindow = false;  // "Suppress Progress Window"
  int32_t PortDelay = 0;         // "Port Delay"
  int32_t AbortInterval = 0;     // "Abort Interval"
  bool UseCallerID = false;      // "Use Caller ID"
  std::string CallerIDModemInit;  // "Caller ID Modem Init"
  bool UseDistinctiveRing = false;  // "Use Distinctive Ring"
  std::string DRModemInit;       // "DR Modem Init"
  std::string DRDRONValue;       // "DR DRON Value"
  bool ForceDTRControl = false;  // "Force DTR Control"
  bool UseECM = false;           // "Use ECM"
  bool UseEventWord = false;     // "Use Event Word"
  std::string SaveFolderIn;      // "Save folder In"
  std::string SaveFolderOut;     // "Save folder Out"
  std::string MatchingDeviceID;  // "MatchingDeviceID"
  bool UseTapi = false;          // "Use Tapi"
};

// The values with which the settings dialog fills a new modem entry.
TModemRecord DefaultModemRecord();

// The result of one received fax, handed from a modem or an online-service
// inbound thread to storing and delivery.
struct TRFaxUpdateRecord {
  int32_t Result = 0;            // fax result code, 0 success
  std::string OvxFile;           // the received image
  std::string OvxZipFile;        // its zip, "RF_OVXBLOB"
  std::string LogFile;           // session log (".UILOG")
  std::string LogZipFile;        // "RF_LOG"
  std::string ReceiptFile;
  std::string ReceiptZipFile;    // "RF_RECEIPTBLOB"
  std::string From;              // remote station ID, or the caller's number ("RF_RECVFROM")
  TDateTime Date = 0;
  TDateTime Time = 0;
  int32_t Pages = 0;
  TDateTime Duration = 0;
  int32_t Modem = 0;             // 0 for the online service
  std::string TiffFile;
  std::string CallerName;
  std::string ResultText;        // online services
  int32_t InboxIndex = 0;        // "RF_INDEX" of the stored row
  std::string RemoteId;          // station ID as the engine reports it
  std::string ForwardDateTime;   // "RF_FWD2EMAILLASTDATETIME"
  bool Forwarded = false;        // "RF_FWD2EMAIL"
  std::string ForwardResult;     // "RF_FWD2EMAILRESULT"
  std::string ForwardRecipients;  // "RF_FWD2EMAILRECIPIENTLIST"
  std::string ServiceReference;  // the online service's reference
};

// The result of one sent fax.
struct TSFaxUpdateRecord {
  int32_t Result = 0;
  int32_t JobIndex = 0;          // "FS_JOB_KEY"
  std::string OvxFile, OvxZipFile, LogFile, LogZipFile, ReceiptFile, ReceiptZipFile;
  bool RemoteSubmitted = false;  // "FS_RAJOB"
  std::string RemoteJobId;       // "FS_RAJOBID"
  std::string RemoteReplyAddress;
  std::string SentFrom;          // "FS_SENTFROM"
  std::string SubmitterComputer;  // "FS_SUBMITTERCOMPUTERNAME"
  std::string SentTo;            // "FS_SENTTO"
  std::string FaxNumber;         // "FS_FAXNUMBER"
  std::string Company;           // "FS_COMPANY"
  TDateTime Date = 0;            // "FS_DATESENT"
  TDateTime Time = 0;            // "FS_TIMESENT"
  int32_t Pages = 0;             // "FS_PAGESINFAX"
  TDateTime Duration = 0;        // "FS_DURATION"
  int32_t Modem = 0;             // "FS_MODEMSENDER"
  std::string ResultText;        // stored as "FS_RESULT" when Result is -6021
  std::string TiffFile;
  std::string SubmitId;          // "SUBMIT_ID"
  std::string Memo;              // "FS_MEMO"
  std::string BillCode;          // "FS_BILLCODE"
  int32_t OutboxIndex = 0;       // "FS_INDEX" of the stored row
  bool Forwarded = false;        // "FF_FORWARDED"
};

// A short string of at most N characters in a fixed block posted between threads.
template <size_t N>
struct ShortString {
  uint8_t length = 0;
  char text[N] = {};
  void Assign(std::string_view s) {
    length = static_cast<uint8_t>(s.size() < N ? s.size() : N);
    for (size_t i = 0; i < length; ++i) text[i] = s[i];
  }
  std::string str() const { return std::string(text, length); }
};

// One entry of the remote-submission result list (a fixed block).
struct TRemoteSubmitResult {
  ShortString<100> RemoteJobId;
  ShortString<100> RemoteReplyAddress;
  int32_t Result = 0;
  int32_t JobIndex = 0;
  ShortString<100> SubmitId;
};

// One entry of the dialling queue.
struct TFaxNumberInProgress {
  std::string JobId;  // the job index as text
  std::string FaxNumber;
  int32_t Modem = 0;
};

// One entry of a print queue.
struct TPrinterRecord {
  uint8_t Direction = 0;  // 0 received, 1 sent
  std::string Printer;    // when not empty, the only printer used
  std::string FileName;
  int32_t Modem = 0;      // 0 for the online service
  bool DeleteAfterPrint = false;  // the file is a temporary copy
  // The status header stamped on the pages; the delivery tasks leave it off.
  bool PrintHeader = false;
  std::string ResultText;
  TDateTime FaxDate = 0;
  TDateTime FaxTime = 0;
  std::string SentTo;
  std::string FaxNumber;
};

struct TMailRecipientRecord {
  std::string Address;
  std::string Name;
};

// One e-mail job of the delivery.
struct TMailRecord {
  uint8_t Kind = 0;  // 2 sent-fax notice, 3 received-fax notice
  int32_t Number = 0;  // modem or job number
  std::string Subject;
  std::string Body;
  std::string Attachment;
  int32_t Flag = 0;
  int32_t FaxResult = 0;
  int32_t Modem = 0;
  std::vector<TMailRecipientRecord> RecipientList;
};

// ---- settings records ------------------------------------------------------------

struct TModemForwardRecord {
  int32_t ModemNumber = 0;
  std::string ModemName;
  bool Always = false;
  TDateTime BeginDate = 0;
  TDateTime EndDate = 0;
  bool Selected = false;
};

struct TForwardToEmailRecord {
  std::string EmailAddress;  // key
  std::string Name;
  std::vector<TModemForwardRecord> Modems;
};

struct TSelForwardToEmailRecord {
  std::string Pattern;
  std::vector<TForwardToEmailRecord> Recipients;
};

struct TForwardToFaxRecord {
  std::string FaxNumber;  // key
  std::string Name;
  std::vector<TModemForwardRecord> Modems;
};

struct TSelForwardToFaxRecord {
  std::string Pattern;
  std::vector<TForwardToFaxRecord> Recipients;
};

struct TNotifyOptionsRecord {
  std::string EmailAddress;
  std::string Name;
  bool Notify = false;             // "Notify"
  bool Attach = false;             // "Attach"
  bool UsePDF = false;             // "Use PDF"
  bool ZipAttachment = false;      // "Zip Attachment"
  bool Option5 = false;            // fifth option
  bool AttachIncoming = false;     // "Attach (Incoming)"
  bool UsePDFIncoming = false;     // "Use PDF (Incoming)"
  bool ZipAttachmentIncoming = false;  // "Zip Attachment (Incoming)"
  bool FailuresOnlyOutgoing = false;   // "Failures Only (Outgoing)"
  bool FailuresOnlyIncoming = false;   // "Failures Only (Incoming)"
};

struct TClientNotifyRecord {
  std::string ClientName;
  std::vector<TNotifyOptionsRecord> Options;
};

struct TClientPriorityRecord {
  std::string ClientName;
  int32_t Priority = 0;
};

struct TPublishNotifyRecord {
  std::string EmailAddress;
  std::string Name;
  bool Notify = false;  // "Notify"
};

// The database server's settings (times in seconds).
struct TDBConfig {
  uint8_t DenyLogins = 0;
  uint16_t MaxConnections = 0;
  uint16_t ConnectTimeout = 0;
  uint16_t DeadSessionInterval = 0;
  uint16_t DeadSessionExpiry = 0;
  uint16_t MaxDeadSessions = 0;
  std::string TempFolder;
  StringList AuthorizedAddresses;
  StringList BlockedAddresses;
};

// What a navigator node carries: the kind of data behind it, and whether it
// is the root of its folder type's subtree.
struct TNavRecord {
  TDataFolderType FolderType = dftNone;
  bool IsFolderRoot = false;
};

// Small records of single subsystems.
struct TSimpleText {
  std::string Text1;
  std::string Text2;
};
struct TABSpecialRecord {
  std::string Text1;
  std::string Text2;
};
struct TRealTimeMessage {
  std::string Text;
};
struct TTableRangeRecord {
  std::string FromText;
  std::string ToText;
};
struct TErrLogMsg {
  std::string Text1;
  std::string Text2;
};
struct TStringMessage {
  std::string Text;
};
struct TArchivePlans {
  std::string Text1;
  std::string Text2;
  int32_t Value1 = 0;
  int32_t Value2 = 0;
};

}  // namespace ov::foundation
