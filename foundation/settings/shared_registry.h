// Single settings that worker threads and dialogs read straight from the
// registry, so that a running thread sees a change at its next cycle without
// a lock on the settings object: the transmission window, the online-service
// switches and printers, the virtual modem, archives, network clients, IPC
// ports, the installation id and the version history.
//
// Every call opens its own registry object under RegistryRoot, so any thread
// may call any accessor at any time. "Read-only" accessors never write;
// "read-write" ones write a missing value's default back. A missing key or
// value gives the default; a value stored with another type raises the
// registry's error, as the read-or-default accessors do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// ---- sending window ------------------------------------------------------------

// Whether Fax "Restrict Transmissions" forbids sending at `now` (local time):
// the window runs from the time of day of "Restrict Start Time" to that of
// "Restrict End Time", both inclusive, and over midnight when the end lies
// before the start. The three texts become the window's start and end and
// the moment asked about, "mm/dd/yyyy hh:nn:ss ampm"; they are left as they
// were when the option is off or the key is missing (the result is then False).
bool IsUnderCurfew(std::string& startText, std::string& endText, std::string& nowText, TDateTime now);
bool IsUnderCurfew(std::string& startText, std::string& endText, std::string& nowText);

// ---- general switches --------------------------------------------------------------

std::string ReadDefaultFolderIn();
void ReadAutoCheckOut(bool& enabled, std::string& client);
TIFaxDomainType ReadIFaxDomainType();
bool ReadUseIFax();
bool UseDatabaseServer();

// ---- online service printers and virtual modem ----------------------------------------

// Adds the printers for received online faxes when "iFax Print Incoming" is on.
void GetIFaxPrinters(StringList& list);
// Replaces the list with the stored printers and returns "iFax Printer Count";
// 0 and the list untouched when General cannot be opened.
int LoadIFaxPrinterList(StringList& list);
// Replaces the stored printers with the list.
void SaveIFaxPrinterList(const StringList& list);

std::string ReadVirtualModemSaveFolderIn();
std::string ReadVirtualModemSaveFolderOut();
void WriteVirtualModemSaveFolderIn(std::string_view folder);
void WriteVirtualModemSaveFolderOut(std::string_view folder);
// Makes sure Modems\Modem 0 exists and is named "Fax Service Virtual Modem";
// when it did not exist, every other modem key goes with the old Modems key.
void EnsureVirtualModemKey();

// ---- modems --------------------------------------------------------------------------------

std::string ReadModemStationID(int modem);
// The number of the modem type whose "Description", in lower case, equals
// `lowerDescription`; 0 when none does.
int ModemTypeOfDescription(std::string_view lowerDescription);
void WriteIncomingLastSerial(int32_t serial);

// ---- network clients -------------------------------------------------------------------------

// Adds the configured clients' names, then turns every entry into capitals.
void GetNetworkClientNames(StringList& list);
// True when the list holds the client's priority (names compared ignoring case).
bool HasClientPriority(const std::vector<TClientPriorityRecord>& priorities, std::string_view client);

// ---- archives -----------------------------------------------------------------------------------

// The row counts of an archive's tables, which the archives subsystem keeps.
class TArchiveTables {
 public:
  virtual ~TArchiveTables() = default;
  virtual int InBoxRecordCount(std::string_view archive) = 0;
  virtual int OutBoxRecordCount(std::string_view archive) = 0;
};

std::string GetArchivePath(std::string_view archive);
// True when the archive's folder holds all six table files.
bool ArchiveFilesExist(std::string_view archive);
void ArchiveRecordCounts(TArchiveTables& tables, std::string_view archive, int& received, int& sent);
// Every archive complete on disk, as (name, path, received rows, sent rows):
// in `atBase` when its path is the "Base Folder" of Auto Archive joined with
// its name, else in `elsewhere`.
void ListArchivesByBaseFolder(TArchiveTables& tables, std::vector<TArchivePlans>& atBase, std::vector<TArchivePlans>& elsewhere);

// ---- ports, identity, version ----------------------------------------------------------------------

inline constexpr int32_t kDefaultServerIpcPort = 12007;
inline constexpr int32_t kDefaultClientIpcPort = 12008;
int32_t GetServerIpcPort();
int32_t GetClientIpcPort();
void SetServerIpcPort(int32_t port);
void SetClientIpcPort(int32_t port);

// Gives the installation a random identifier, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// unless it has one.
void EnsureInstallationId();
std::string GetInstallationId();
// Notes the first day (short date format) the running program's version ran.
void RecordVersionHistory(TDateTime today);
void RecordVersionHistory();

// ---- any key under HKEY_CURRENT_USER ----------------------------------------------------------------

bool RegistryKeyExists(std::string_view key);
void GetSubKeyNames(std::string_view key, StringList& list);

}  // namespace ov::foundation
