// The relocation of the server's data stores to other folders: the main
// database (the data folder, with its BLOB backups), the failover folder,
// the archives and the shared address books. The dialog (datastore/ui)
// builds the rows and the records; this unit checks the choices and runs
// the fixed sequence of states:
//
//   0 copy tables -> 3 copy BLOB backups -> 2 registry -> 4 database server
//     -> 1 drop old tables -> 5 delete old BLOB backups -> 7 end
//   any failure -> 6 error (the operator is told) -> 7 end
//
// State 4 runs only while the database server is in use.
//
// Nothing is lost when a state fails: a copied table counts only when the
// engine verifies it and it holds as many rows as its source; the registry
// values are written all or none, and a failure of the database server's
// re-pointing puts them (and the databases already re-pointed) back; old
// tables and backups go only after every earlier state succeeded.
//
// Main thread only; the copying and dropping use local sessions of their
// own. The database server is reached through TRelocateServer, which the
// dialog's library binds to the server administration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/maintenance/shared_address_book.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// The item kinds, by the row's Type.
enum TRelocateKind : uint8_t {
  rkMainDatabase = 0,
  rkFailover = 1,
  rkArchive = 2,
  rkPlannedArchive = 3,
  rkAddressBook = 4,
  rkNone = 5,
};
TRelocateKind RelocateKindOf(std::string_view type);
const char* RelocateTypeText(TRelocateKind kind);

// The tables copied and dropped for a kind, in order (data file names).
// The main database's list ends with Table_FaxAgeTracking, so the online
// service's history moves with it.
const std::vector<std::string>& RelocatedTables(TRelocateKind kind);

// One row of the dialog.
struct TRelocateRow {
  std::string Type, Description, CurrentLocation, NewLocation, Status, Error;
  bool Select = false;
  bool DeleteOldFiles = false;
  TRelocateKind Kind() const { return RelocateKindOf(Type); }
};

// One archive of the archive list, as the rows show it.
struct TRelocateArchive {
  std::string Name, Folder;
  bool Planned = false;
};
// The archive list as this unit needs it: none until the archives
// subsystem installs its list.
class TRelocateArchiveList {
 public:
  virtual ~TRelocateArchiveList() = default;
  virtual std::vector<TRelocateArchive> Archives() = 0;
  virtual void LoadFromRegistry() = 0;
};
void SetRelocateArchiveList(TRelocateArchiveList* list);
TRelocateArchiveList* GetRelocateArchiveList();

struct TRelocateRecord;

// The database server as the relocation uses it.
class TRelocateServer {
 public:
  virtual ~TRelocateServer() = default;
  // Whether the database server is in use (DBServerState 1).
  virtual bool InUse() = 0;
  // The clients with a session on the main port, without "FAX CLIENT ON ".
  virtual foundation::StringList LoggedInClients() = 0;
  // Asks the server to stop its main listener when the administrator's
  // binding comes out remote; true when it was asked. Errors are ignored.
  virtual bool StopMainListener() = 0;
  virtual void StartMainListener() = 0;
  // Points the server's database of the record (by its kind and name) at
  // `folder`; raises when it cannot, and when the database still points
  // elsewhere afterwards. A database the server does not list is left alone.
  virtual void SetDatabaseFolder(const TRelocateRecord& record, const std::string& folder) = 0;
  virtual void RegisterAddressBook(const std::string& book, const std::string& folder) = 0;
};

// What the run shows.
class TRelocateView {
 public:
  virtual ~TRelocateView() = default;
  virtual void RowStatus(int row, std::string_view text) = 0;
  virtual void RowError(int row, std::string_view text) = 0;
  virtual void FocusRow(int row) = 0;
  // The status pane.
  virtual void StatusText(std::string_view text) = 0;
  // 0 to 100.
  virtual void Progress(int percent) = 0;
};

// ---- rows --------------------------------------------------------------------------

inline constexpr const char* kFailoverFolderName = "FailOverData";

// The rows from the settings: the main database, the failover folder, each
// shared address book (a subfolder of the data folder's "SHARED ADDRESS
// BOOKS" holding the three files of Table_AddressBook), each archive.
// With the server in use, each book found is registered on it.
std::vector<TRelocateRow> BuildRelocateRows(TRelocateServer& server);

// The new location of a book or the failover folder below the main
// database's new location.
std::string BookNewLocation(const std::string& mainNewLocation, const std::string& book);
std::string FailoverNewLocation(const std::string& mainNewLocation);

// ---- checks before the run ------------------------------------------------------------

// The refusal of the chosen locations (duplicates, the failover beside the
// main database); empty when there is none.
std::string RelocateLocationsRefusal(const std::vector<TRelocateRow>& rows);
// Whether a background operation that the relocation must not meet runs.
bool RelocateBackgroundBusy();
inline constexpr const char* kRelocateBusyText =
    "A background process is preventing execution at this time, wait and try again";
// The warning that lists the logged-in clients.
std::string LoggedInClientsText(const foundation::StringList& clients);
// The question before the run; it names what deleting the old files of the
// main database removes besides its tables.
std::string RelocateConfirmationText(const std::vector<TRelocateRow>& rows);

// ---- the run ----------------------------------------------------------------------------

enum TRelocateState : uint8_t {
  rsCopyTables = 0,
  rsDropOldTables = 1,
  rsRegistry = 2,
  rsCopyBlobs = 3,
  rsDBServer = 4,
  rsDeleteOldBlobs = 5,
  rsError = 6,
  rsEnd = 7,
};

// One selected row.
struct TRelocateRecord {
  TRelocateKind Kind = rkNone;
  bool DeleteOldFiles = false;
  bool HasBlobBackups = false;
  std::string CurrentFolder, NewFolder, ArchiveName, BookName;
  int Row = -1;  // in the dialog's rows
};
std::vector<TRelocateRecord> RelocateRecordsOf(const std::vector<TRelocateRow>& rows);

inline constexpr const char* kRelocateFailedText = "Relocate Data did not complete, an error occurred: %s";
inline constexpr const char* kRelocateDoneText = "Relocate Data completed successfully";

class TDataRelocation {
 public:
  // `listenerStopped` is the dialog's: whether it stopped the server's
  // main listener, which it starts again when it closes.
  TDataRelocation(std::vector<TRelocateRecord> records, TRelocateServer& server, TRelocateView& view,
                  bool& listenerStopped);

  // With the planned archives relocated, the new base folder.
  void SetPlannedBaseFolder(const std::string& folder) { plannedBase_ = folder; }

  // States 0 to 7. True when no state failed.
  bool Run();
  // The failure's text (empty after a clean run).
  const std::string& ErrorText() const { return error_; }
  // The states in the order they ran.
  const std::vector<TRelocateState>& Trace() const { return trace_; }

 private:
  struct TStep;
  static const TStep kSteps[];
  struct TSavedValue {
    std::string Key, Name;
    bool Existed = false;
    std::string Text;
  };

  bool CopyTables();
  bool CopyTablesOf(TRelocateRecord& record);
  bool CopyBlobs();
  bool WriteRegistry();
  void PutRegistryBack();
  void ReloadArchiveList();
  bool RepointServer();
  void PutServerBack();
  bool DropOldTables();
  bool DeleteOldBlobs();
  void Fail(const TRelocateRecord& record, const std::string& text);

  std::vector<TRelocateRecord> records_;
  TRelocateServer& server_;
  TRelocateView& view_;
  bool& listenerStopped_;
  std::string plannedBase_;
  std::string error_;
  std::vector<TRelocateState> trace_;
  std::vector<TSavedValue> saved_;
  bool optionsChanged_ = false;
  std::string savedOptionsDataPath_, savedOptionsBaseFolder_;
  std::vector<std::pair<size_t, std::string>> repointed_;  // record, its old folder
};

}  // namespace ov::datastore
