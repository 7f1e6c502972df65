/*
 * Moves the data folders of the fax server in two phases. Free functions first turn the settings
 * into rows, check the chosen locations and turn the selected rows into records; TDataRelocation
 * then takes those records through its states. Run calls one member function per state and reads
 * the next state from kSteps, and a state that returns false leads to the error state. The
 * registry and server states keep what they replaced in saved_ and repointed_, so a later failure
 * can undo them in reverse. Copying and dropping tables share WalkOldTables, which supplies the
 * session and the error handling.
 */
#include "datastore/maintenance/data_relocation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <system_error>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/change_journal.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/options.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace ov::datastore {

namespace fs = std::filesystem;
using foundation::StringList;

namespace {

// Not owned here. While it is null, no archive rows are built and ReloadArchiveList does nothing,
// so whoever installs a list must keep it alive or set null again.
TRelocateArchiveList* archiveList = nullptr;

// Indexed by TRelocateKind, so the order must match the enum values 0 to 4. The same texts are
// stored in a row's Type and read back by RelocateKindOf; a changed text changes both directions
// together.
constexpr const char* kTypeTexts[] = {"Fax Data", "FailOver Data", "Archive", "Archive (Planned)",
                                      "Shared Address Book"};

// Each direction folder has one subfolder per kind, so copying and deleting both visit 2 x 3 = 6
// folders, for example BLOBS_INCOMING\OVX.
constexpr const char* kBlobDirections[] = {"BLOBS_INCOMING", "BLOBS_OUTGOING"};
constexpr const char* kBlobKinds[] = {"OVX", "LOG", "RCT"};
constexpr const char* kBackupExtensions[] = {".ovdbk", ".ovibk", ".ovbbk"};

std::string Join(const std::string& folder, std::string_view name) { return foundation::IncludeBackslash(folder) + std::string(name); }

bool Same(std::string_view a, std::string_view b) { return platform::SameTextCp1252(a, b); }

// The entries of `folder` that are not folders, their extension equal to
// `extension` ignoring case; none for a missing folder.
std::vector<fs::path> FilesWithExtension(const std::string& folder, std::string_view extension) {
  // The list is complete before the caller touches a file, so callers can delete or copy into
  // folders without disturbing the directory walk. A folder that cannot be read ends the loop
  // through the error code and gives what was found so far, without an exception.
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    if (Same(it->path().extension().string(), extension)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Picks out the temporary tables by their stem: "1024" passes, "jobs" and "12a" do not. Empty text
// is refused explicitly, because all_of is true for an empty range. The unsigned char parameter
// keeps isdigit within its valid input for characters above 127.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A file of `folder` named `name` ignoring case; empty when none.
std::string FileNamedInFolder(const std::string& folder, std::string_view name) {
  // Returns the path with the spelling found on disk, not the one asked for. An unreadable folder
  // gives the same empty result as a missing file.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (Same(it->path().filename().string(), name)) return it->path().string();
  return {};
}

// Setting read-only removes the write right of owner, group and others, while clearing it gives
// back the owner's alone. Errors are dropped here; the copy or removal that follows reports its
// own.
void SetReadOnly(const fs::path& file, bool readOnly) {
  std::error_code ec;
  if (readOnly)
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  else
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
}

// A local session with a name of its own, active.
class TLocalSession {
 public:
  // The automatic name and the type are set before activation, since the session opens with them.
  // Bind later hands that name to each table.
  TLocalSession() {
    session.SetAutoSessionName(true);
    session.SetSessionType(dbengine::stLocal);
    session.SetActive(true);
  }
  // An exception must not leave a destructor, least of all while another one is unwinding through
  // WalkOldTables, so a failing close is swallowed.
  ~TLocalSession() {
    try {
      session.SetActive(false);
    } catch (const std::exception&) {
      // Closing what was opened.
    }
  }
  TLocalSession(const TLocalSession&) = delete;
  TLocalSession& operator=(const TLocalSession&) = delete;

  // A table of `folder` on this session.
  void Bind(dbengine::TOVDBTable& table, const std::string& folder, const std::string& name) {
    // The session name ties the table to this session instead of a shared one. The folder itself
    // serves as the database name.
    table.SetSessionName(session.SessionName());
    table.SetDatabaseName(folder);
    table.SetTableName(name);
  }
  dbengine::TOVDBSession session;
};

// The rows of the table in `folder`; with `verify`, the engine checks its
// data, index and BLOB files first and -1 stands for a table that fails.
int32_t CheckedRowCount(const std::string& folder, const std::string& table, bool verify) {
  // This uses an engine session of its own, apart from TLocalSession, and removes it on the normal
  // path and on an exception alike. Engine errors are rethrown, so -1 means a failed verification
  // and not a failed open.
  dbengine::TOVDBEngineManager& engine = *dbengine::GetEngineManager();
  dbengine::TOVDBSessionManager* session = engine.CreateSession();
  int32_t rows = -1;
  try {
    dbengine::TOVDBDatabaseManager* db = session->OpenDatabase("", folder, false, false, false);
    dbengine::TOVDBCursor c(*db);
    c.SetTableName(table);
    // Verification opens the table exclusively; a plain count does not ask for that, so the source
    // is counted in shared use.
    c.Exclusive = verify;
    c.Open();
    bool sound = true;
    if (verify) {
      const dbengine::TOVDBVerifyResult files = c.TableManager()->VerifyFiles(&c, false);
      sound = files.Data && files.Index && files.Blob;
    }
    if (sound) rows = c.GetRecordCount();
    c.Close(false);
  } catch (...) {
    engine.RemoveSession(session);
    throw;
  }
  engine.RemoveSession(session);
  return rows;
}

bool TableExists(TLocalSession& local, const std::string& folder, const std::string& table) {
  dbengine::TOVDBTable t;
  local.Bind(t, folder, table);
  return t.Exists();
}


// Runs `work` on each table of the record's kind that exists in its
// current folder, on a local session of its own. An engine error fails
// that table and the walk goes on; false when any table failed.
bool WalkOldTables(const TRelocateRecord& record, const std::function<void(const std::string&)>& fail,
                   const std::function<bool(TLocalSession&, const std::string&)>& work) {
  // Two levels of catch divide the failures: an engine error costs one table, while any other
  // standard exception, such as one from opening the session, ends the walk. Both reach the caller
  // through `fail` and the result.
  bool ok = true;
  try {
    TLocalSession local;
    for (const std::string& table : RelocatedTables(record.Kind)) {
      try {
        // The call to `work` stands before `&& ok` on purpose. The other way round, the first
        // failure would short-circuit the expression and skip the remaining tables. A table that
        // does not exist is passed over and is no failure.
        if (TableExists(local, record.CurrentFolder, table)) ok = work(local, table) && ok;
      } catch (const dbengine::EOVDBEngineError& e) {
        fail(e.what());
        ok = false;
      }
    }
  } catch (const std::exception& e) {
    fail(e.what());
    ok = false;
  }
  return ok;
}

}  // namespace

// ---- kinds ---------------------------------------------------------------------------------

TRelocateKind RelocateKindOf(std::string_view type) {
  // The comparison is exact, including case. The loop ends before rkNone, which is 5 and also the
  // number of texts, so unknown text falls through to rkNone.
  for (uint8_t k = rkMainDatabase; k < rkNone; ++k)
    if (type == kTypeTexts[k]) return static_cast<TRelocateKind>(k);
  return rkNone;
}

const char* RelocateTypeText(TRelocateKind kind) { return kind < rkNone ? kTypeTexts[kind] : ""; }

// The lists are static, so the returned reference stays valid for the whole run. rkNone gets an
// empty list, which makes WalkOldTables do nothing for it.
const std::vector<std::string>& RelocatedTables(TRelocateKind kind) {
  static const std::vector<std::string> main = {
      "ovsrecv.ovdata",     "ovssent.ovdata",        "jobs.ovdata",
      "rejects.ovdata",     "ovstats.ovdata",        "callerid.ovdata",
      "iFaxJobs.ovdata",    "ovsrecvmemo.ovdata",    "clientobj.ovdata",
      "jobdetails.ovdata",  "ServerResubmits.ovdata", "ifax_srfax_inboxitemsretrieved.ovdata",
      "ifax_srfax_outboxitemsupdated.ovdata", "USINGIFAX.ovdata", "Table_FailTable.ovdata",
      "clients.ovdata",     "Table_iFaxLog.ovdata",  "Table_FaxAgeTracking.ovdata"};
  static const std::vector<std::string> failover = {"ovsrecv.ovdata", "ovssent.ovdata"};
  static const std::vector<std::string> archive = {"RecvArchive.ovdata", "SentArchive.ovdata"};
  static const std::vector<std::string> book = {"Table_AddressBook.ovdata"};
  static const std::vector<std::string> none;
  switch (kind) {
    case rkMainDatabase: return main;
    case rkFailover: return failover;
    case rkArchive:
    case rkPlannedArchive: return archive;
    case rkAddressBook: return book;
    case rkNone: break;
  }
  return none;
}

void SetRelocateArchiveList(TRelocateArchiveList* list) { archiveList = list; }
TRelocateArchiveList* GetRelocateArchiveList() { return archiveList; }

// ---- rows --------------------------------------------------------------------------------

std::string BookNewLocation(const std::string& mainNewLocation, const std::string& book) {
  return Join(Join(mainNewLocation, kSharedAddressBooksFolder), book);
}

std::string FailoverNewLocation(const std::string& mainNewLocation) { return Join(mainNewLocation, kFailoverFolderName); }

// Rows come out in a fixed order: main, failover, books sorted by path, then archives. NewLocation
// stays empty and Select false until the dialog fills them in. Besides building rows, this
// registers books on a server in use.
std::vector<TRelocateRow> BuildRelocateRows(TRelocateServer& server) {
  std::vector<TRelocateRow> rows;
  const std::string data = foundation::GetDataPath();
  rows.push_back({RelocateTypeText(rkMainDatabase), "Main Database", data, "", "", ""});
  rows.push_back({RelocateTypeText(rkFailover), "FailOver Database", foundation::GetFailoverPath(), "", "", ""});
  const std::string books = Join(data, kSharedAddressBooksFolder);
  std::vector<fs::path> bookFolders;
  std::error_code ec;
  for (fs::directory_iterator it(books, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) bookFolders.push_back(it->path());
  }
  std::sort(bookFolders.begin(), bookFolders.end());
  const bool register_ = server.InUse();
  for (const fs::path& folder : bookFolders) {
    // A book counts when all three of its files are present, whatever their case. A folder holding
    // just the .ovdata file gives no row and is not registered.
    bool complete = true;
    for (const char* extension : {".ovdata", ".ovidx", ".ovblb"})
      complete = complete && !FileNamedInFolder(folder.string(), std::string(kAddressBookTableName) + extension).empty();
    if (!complete) continue;
    const std::string name = folder.filename().string();
    rows.push_back({RelocateTypeText(rkAddressBook), name, folder.string(), "", "", ""});
    if (register_) server.RegisterAddressBook(name, folder.string());
  }
  if (archiveList != nullptr)
    for (const TRelocateArchive& a : archiveList->Archives())
      rows.push_back({RelocateTypeText(a.Planned ? rkPlannedArchive : rkArchive), a.Name, a.Folder, "", "", ""});
  return rows;
}

// ---- checks ------------------------------------------------------------------------------------

std::string RelocateLocationsRefusal(const std::vector<TRelocateRow>& rows) {
  // Each pair of rows is compared once, ignoring case, so "D:\Data" and "d:\data" are duplicates.
  // Empty new locations do not count as equal to each other.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].Select || rows[i].NewLocation.empty()) continue;
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (rows[j].Select && Same(rows[i].NewLocation, rows[j].NewLocation))
        return "Duplicate New Locations are not allowed, make sure each item's new location is unique";
  }
  const TRelocateRow* main = nullptr;
  const TRelocateRow* failover = nullptr;
  for (const TRelocateRow& row : rows) {
    if (row.Kind() == rkMainDatabase) main = &row;
    if (row.Kind() == rkFailover) failover = &row;
  }
  // Both kinds own an ovsrecv.ovdata and an ovssent.ovdata, so in one folder they would share
  // files. If the main database has no new location, its current one is compared: with the main
  // database staying in D:\Data, a failover move to D:\Data is refused.
  if (main != nullptr && failover != nullptr && failover->Select) {
    const std::string& mainFolder = main->NewLocation.empty() ? main->CurrentLocation : main->NewLocation;
    if (Same(failover->NewLocation, mainFolder))
      return "The FailOver Database cannot be located in the same folder as the Main Database, Please choose a "
             "different new location.";
  }
  return {};
}

// One event that is set is enough to answer true. An event that cannot be obtained counts as not
// running.
bool RelocateBackgroundBusy() {
  using foundation::TNamedEvent;
  for (TNamedEvent e : {TNamedEvent::OUpdateInProgress, TNamedEvent::IUpdateInProgress,
                        TNamedEvent::ArchiveAutoInProgress, TNamedEvent::PurgeAutoInProgress,
                        TNamedEvent::IFaxUpdateIncoming, TNamedEvent::IFaxSending, TNamedEvent::IFaxReceiving}) {
    platform::Event* event = foundation::GetNamedEvent(e);
    if (event != nullptr && event->IsSet()) return true;
  }
  return false;
}

std::string LoggedInClientsText(const StringList& clients) {
  std::string text = "The following orvane fax clients are currently logged into the database server:\r\n\r\n";
  for (const std::string& client : clients) text += client + "\r\n";
  return text + "\r\nPlease shutdown all running copies of orvane fax client on the network and then try again";
}

// The warning appears just when the main database is selected with deletion of its old files;
// otherwise the question stands alone.
std::string RelocateConfirmationText(const std::vector<TRelocateRow>& rows) {
  std::string text;
  for (const TRelocateRow& row : rows)
    if (row.Select && row.DeleteOldFiles && row.Kind() == rkMainDatabase)
      text = "Deleting the old files of the Main Database also deletes in " + row.CurrentLocation +
             ": every \"*.txt\" file, every table named only by digits and every table backup (\"*.ovdbk\", "
             "\"*.ovibk\", \"*.ovbbk\").\r\n\r\n";
  return text + "The selected data files will now be relocated, Continue ?";
}

// Row keeps the position in the full row list, because the view addresses rows by it. With rows 0
// and 3 selected, records 0 and 1 carry Row 0 and 3.
std::vector<TRelocateRecord> RelocateRecordsOf(const std::vector<TRelocateRow>& rows) {
  std::vector<TRelocateRecord> records;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TRelocateRow& row = rows[i];
    if (!row.Select) continue;
    TRelocateRecord r;
    r.Kind = row.Kind();
    r.DeleteOldFiles = row.DeleteOldFiles;
    r.HasBlobBackups = r.Kind == rkMainDatabase;
    r.CurrentFolder = row.CurrentLocation;
    r.NewFolder = row.NewLocation;
    // The description is more than display text here: WriteRegistry builds the archive's registry
    // key from this name.
    if (r.Kind == rkArchive || r.Kind == rkPlannedArchive) r.ArchiveName = row.Description;
    if (r.Kind == rkAddressBook) r.BookName = row.Description;
    r.Row = static_cast<int>(i);
    records.push_back(std::move(r));
  }
  return records;
}

// ---- the run -------------------------------------------------------------------------------------

TDataRelocation::TDataRelocation(std::vector<TRelocateRecord> records, TRelocateServer& server, TRelocateView& view,
                                 bool& listenerStopped)
    : records_(std::move(records)), server_(server), view_(view), listenerStopped_(listenerStopped) {}

// The first failure becomes the text for the whole run, while later ones still show on their own
// rows.
void TDataRelocation::Fail(const TRelocateRecord& record, const std::string& text) {
  if (error_.empty()) error_ = text;
  view_.RowError(record.Row, text);
}

// The states that work, each with the status pane's text on entry and on
// success, and the state after a success (4 only with the server in use).
struct TDataRelocation::TStep {
  TRelocateState State;
  const char* Entry;
  bool (TDataRelocation::*Work)();
  const char* Done;
  TRelocateState Next;
};

// The order of execution comes from the Next column, not from the position in the table. A null
// Entry shows no text, and a null Done also leaves the progress bar as it is. Run looks states up
// without checking for a miss, so a new working state needs an entry here.
const TDataRelocation::TStep TDataRelocation::kSteps[] = {
    {rsCopyTables, "Copying Files...", &TDataRelocation::CopyTables, "Files Copied", rsCopyBlobs},
    {rsCopyBlobs, "Copying External Files...", &TDataRelocation::CopyBlobs, "External Files Copied", rsRegistry},
    {rsRegistry, "Updating Registry...", &TDataRelocation::WriteRegistry, "Registry Entries Updated", rsDBServer},
    {rsDBServer, nullptr, &TDataRelocation::RepointServer, nullptr, rsDropOldTables},
    {rsDropOldTables, "Deleting Old Tables...", &TDataRelocation::DropOldTables, "Old Tables Dropped",
     rsDeleteOldBlobs},
    {rsDeleteOldBlobs, nullptr, &TDataRelocation::DeleteOldBlobs, "Old External Files Deleted", rsEnd},
};

// A full run with the server in use traces 0, 3, 2, 4, 1, 5; without it, 4 is absent. If copying
// BLOB backups fails, the trace is 0, 3, 6. rsEnd ends the loop before it would be recorded.
bool TDataRelocation::Run() {
  error_.clear();
  trace_.clear();
  TRelocateState state = rsCopyTables;
  while (state != rsEnd) {
    trace_.push_back(state);
    // The error state has no entry in kSteps, so it must be handled before the lookup below.
    if (state == rsError) {
      view_.StatusText("Error");
      state = rsEnd;
      continue;
    }
    const TStep& step = *std::find_if(std::begin(kSteps), std::end(kSteps),
                                      [state](const TStep& s) { return s.State == state; });
    if (step.Entry != nullptr) view_.StatusText(step.Entry);
    if (!(this->*step.Work)()) {
      state = rsError;
      continue;
    }
    if (step.Done != nullptr) {
      view_.StatusText(step.Done);
      view_.Progress(0);
    }
    state = step.Next;
    // Without a database server in use there is nothing to re-point.
    if (state == rsDBServer && !server_.InUse()) state = rsDropOldTables;
  }
  view_.Progress(0);
  // Success is read from the trace: a failed state always passes through rsError, whichever way it
  // set its text.
  return std::find(trace_.begin(), trace_.end(), rsError) == trace_.end();
}

// State 0.
bool TDataRelocation::CopyTables() {
  // The first record that fails stops the state, so the records after it are not copied.
  for (TRelocateRecord& record : records_)
    if (!CopyTablesOf(record)) return false;
  return true;
}

bool TDataRelocation::CopyTablesOf(TRelocateRecord& record) {
  view_.RowStatus(record.Row, "Copying Tables...");
  view_.FocusRow(record.Row);
  // The flag belongs to the dialog and outlives this run. Once it is true the server is not asked
  // again; after a false answer the next record asks once more.
  if (!listenerStopped_ && server_.StopMainListener()) listenerStopped_ = true;
  if (record.Kind == rkPlannedArchive) {
    // Its folder is named after the base folder the operator chose.
    std::error_code ec;
    fs::create_directories(record.NewFolder, ec);
  }
  const auto fail = [&](const std::string& text) { Fail(record, text); };
  bool ok = WalkOldTables(record, fail, [&](TLocalSession& local, const std::string& table) {
    // The source is counted before the copy, and the copy is then counted with verification. A
    // damaged copy gives -1, which differs from every real count, so even an empty source table
    // with 0 rows cannot pass for a good copy.
    const int32_t sourceRows = CheckedRowCount(record.CurrentFolder, table, false);
    {
      dbengine::TOVDBTable t;
      local.Bind(t, record.CurrentFolder, table);
      t.CopyTable(record.NewFolder, table, true);
    }
    const std::string copy = Join(record.NewFolder, table);
    const int32_t copiedRows = CheckedRowCount(record.NewFolder, table, true);
    if (copiedRows != sourceRows) {
      // The -1 of a failed verification is shown as 0, for example "0 of 12 rows verified".
      fail(platform::Format("Table: %s was not copied whole (%d of %d rows verified)",
                            {copy, copiedRows < 0 ? 0 : copiedRows, sourceRows}));
      return false;
    }
    view_.RowStatus(record.Row, "Table: " + copy + " Copied to " + record.NewFolder);
    return true;
  });
  // These files lie beside the tables of the main database but are no tables, so they are copied
  // as plain files and replace those already there. One failure marks the record as failed, yet
  // the remaining files are still tried.
  if (record.Kind == rkMainDatabase) {
    for (const char* extension : {".obj", ".login"})
      for (const fs::path& file : FilesWithExtension(record.CurrentFolder, extension)) {
        std::error_code ec;
        fs::copy_file(file, Join(record.NewFolder, file.filename().string()), fs::copy_options::overwrite_existing, ec);
        if (ec) {
          Fail(record, "File: " + file.string() + " " + ec.message());
          ok = false;
        }
      }
  }
  return ok;
}

// State 3.
bool TDataRelocation::CopyBlobs() {
  for (const TRelocateRecord& record : records_) {
    if (!record.HasBlobBackups) continue;
    int count = 0;
    for (const char* direction : kBlobDirections)
      for (const char* kind : kBlobKinds) {
        const std::string from = Join(Join(record.CurrentFolder, direction), kind);
        const std::string to = Join(Join(record.NewFolder, direction), kind);
        const std::vector<fs::path> files = FilesWithExtension(from, ".zip");
        std::error_code ec;
        fs::create_directories(to, ec);
        if (ec) {
          Fail(record, ec.message());
          return false;
        }
        int n = 0;
        for (const fs::path& file : files) {
          const std::string target = Join(to, file.filename().string());
          std::error_code existsError;
          // A name already present in the target is kept and not counted, so a repeated run copies
          // just what is absent. symlink_status looks at the entry itself, so even a link to
          // nothing counts as present.
          if (fs::exists(fs::symlink_status(target, existsError))) continue;
          // copy_file carries the permissions over, so the source is made writable first and the
          // finished copy is set to read-only below.
          SetReadOnly(file, false);
          fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
          if (ec) {
            Fail(record, ec.message());
            return false;
          }
          view_.StatusText("File: " + file.string() + " Copied");
          SetReadOnly(target, true);
          ++n;
          ++count;
          // The percentage is per folder and rounds down: 2 of 3 files give 66. Skipped files do
          // not advance n, so the bar can stop short of 100.
          view_.Progress(static_cast<int>(n * 100 / static_cast<int>(files.size())));
        }
      }
    view_.RowStatus(record.Row, std::to_string(count) + " External Files Copied");
    view_.RowStatus(record.Row, "External Blob files copied");
  }
  return true;
}

// State 2: every value goes through one registry object and reaches the
// store in one save, so either all are written or none.
bool TDataRelocation::WriteRegistry() {
  struct TWrite {
    std::string Key, Name, Value;
  };
  std::vector<TWrite> writes;
  const std::string root = foundation::RegistryRoot;
  bool planned = false;
  for (const TRelocateRecord& record : records_) {
    view_.RowStatus(record.Row, "Updating Registry...");
    switch (record.Kind) {
      case rkMainDatabase: writes.push_back({root + "\\General", "Data Path", record.NewFolder}); break;
      case rkFailover: writes.push_back({root + "\\General", "FailOver Path", record.NewFolder}); break;
      case rkArchive:
      case rkPlannedArchive:
        writes.push_back({root + "\\Archives\\" + record.ArchiveName, "Archive Path", record.NewFolder});
        planned = planned || record.Kind == rkPlannedArchive;
        break;
      // No registry value is written for a book; its new folder reaches the server in
      // RepointServer.
      case rkAddressBook:
      case rkNone: break;
    }
  }
  // However many planned archives move, there is one base folder value, and it is written only if
  // SetPlannedBaseFolder supplied a folder.
  if (planned && !plannedBase_.empty()) writes.push_back({root + "\\Auto Archive", "Base Folder", plannedBase_});
  saved_.clear();
  try {
    platform::Registry reg;
    for (const TWrite& w : writes) {
      if (!reg.OpenKey(w.Key, true)) throw platform::RegistryError("The registry key " + w.Key + " cannot be opened");
      TSavedValue old{w.Key, w.Name, reg.ValueExists(w.Name), ""};
      if (old.Existed) old.Text = reg.ReadString(w.Name);
      // The old value is recorded before the new one is written, so a write that throws is covered
      // by PutRegistryBack as well.
      saved_.push_back(old);
      reg.WriteString(w.Name, w.Value);
    }
    reg.CloseKey();
  } catch (const std::exception& e) {
    error_ = e.what();
    PutRegistryBack();
    return false;
  }
  // The options in memory change only after the registry was closed without an error. Their old
  // values are kept, because RepointServer may still have to undo this state.
  if (foundation::GlobalOptions != nullptr) {
    optionsChanged_ = true;
    savedOptionsDataPath_ = foundation::GlobalOptions->General_DataPath;
    savedOptionsBaseFolder_ = foundation::GlobalOptions->Archive_BaseFolder;
    for (const TRelocateRecord& record : records_)
      if (record.Kind == rkMainDatabase) foundation::GlobalOptions->General_DataPath = record.NewFolder;
    if (planned && !plannedBase_.empty()) foundation::GlobalOptions->Archive_BaseFolder = plannedBase_;
  }
  // The list reads the registry, so it can be reloaded only once the new values are there.
  ReloadArchiveList();
  return true;
}

// The archive list follows the registry when an archive moved.
void TDataRelocation::ReloadArchiveList() {
  if (archiveList == nullptr) return;
  for (const TRelocateRecord& record : records_)
    if (record.Kind == rkArchive || record.Kind == rkPlannedArchive) {
      archiveList->LoadFromRegistry();
      return;
    }
}

void TDataRelocation::PutRegistryBack() {
  try {
    platform::Registry reg;
    // Reverse order matters when one value was written twice. If A became B and then C, saved_
    // holds A, B; restoring B first and A last ends with A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (!reg.OpenKey(it->Key, true)) continue;
      // A value that did not exist before is deleted, not left behind as empty text.
      if (it->Existed)
        reg.WriteString(it->Name, it->Text);
      else
        reg.DeleteValue(it->Name);
    }
    reg.CloseKey();
  } catch (const std::exception&) {
    // The values are back for this process; the store gets them at its
    // next save.
  }
  // Emptying the list keeps a second call from writing these old values again.
  saved_.clear();
  if (foundation::GlobalOptions != nullptr && optionsChanged_) {
    foundation::GlobalOptions->General_DataPath = savedOptionsDataPath_;
    foundation::GlobalOptions->Archive_BaseFolder = savedOptionsBaseFolder_;
    optionsChanged_ = false;
  }
}

// State 4.
bool TDataRelocation::RepointServer() {
  repointed_.clear();
  try {
    for (const TRelocateRecord& record : records_) {
      server_.SetDatabaseFolder(record, record.NewFolder);
      // A record is noted only after its call returned, together with the folder to go back to.
      // The pointer difference gives its index, which stays valid because records_ does not change
      // size during the run.
      repointed_.emplace_back(static_cast<size_t>(&record - records_.data()), record.CurrentFolder);
    }
  } catch (const std::exception& e) {
    error_ = e.what();
    // The server goes back first, then the registry and options. The archive list is reloaded
    // last, since it must read the restored values.
    PutServerBack();
    PutRegistryBack();
    ReloadArchiveList();
    return false;
  }
  return true;
}

void TDataRelocation::PutServerBack() {
  for (auto it = repointed_.rbegin(); it != repointed_.rend(); ++it) {
    // Each record has its own try block, so one database that cannot be put back does not keep the
    // others at the new folder.
    try {
      server_.SetDatabaseFolder(records_[it->first], it->second);
    } catch (const std::exception&) {
      // The server does not answer: it keeps what it has.
    }
  }
  repointed_.clear();
}

// State 1.
bool TDataRelocation::DropOldTables() {
  for (const TRelocateRecord& record : records_) {
    if (!record.DeleteOldFiles) continue;
    view_.RowStatus(record.Row, "Deleting Old Tables...");
    // The walk skips tables that no longer exist, so a repeated run does not fail on those already
    // deleted.
    const bool ok = WalkOldTables(
        record, [&](const std::string& text) { Fail(record, text); },
        [&](TLocalSession& local, const std::string& table) {
          dbengine::TOVDBTable t;
          local.Bind(t, record.CurrentFolder, table);
          t.DeleteTable();
          view_.RowStatus(record.Row, "Table: " + Join(record.CurrentFolder, table) + " Deleted");
          return true;
        });
    std::vector<fs::path> files;
    for (const char* extension : kBackupExtensions)
      for (const fs::path& file : FilesWithExtension(record.CurrentFolder, extension)) files.push_back(file);
    if (record.Kind == rkMainDatabase) {
      for (const char* extension : {".obj", ".login", ".txt"})
        for (const fs::path& file : FilesWithExtension(record.CurrentFolder, extension)) files.push_back(file);
      // Temporary tables, named by digits only, with their journals.
      for (const fs::path& file : FilesWithExtension(record.CurrentFolder, ".ovdata")) {
        // For 1024.ovdata the matching .ovidx, .ovblb and journal files are collected too, as far
        // as they exist, while jobs.ovdata is left to the table walk above.
        if (!AllDigits(file.stem().string())) continue;
        for (const char* extension : {".ovdata", ".ovidx", ".ovblb", dbengine::kTableJournalExtension}) {
          const std::string part = FileNamedInFolder(record.CurrentFolder, file.stem().string() + extension);
          if (!part.empty()) files.push_back(part);
        }
      }
    }
    for (const fs::path& file : files) {
      // Removing these loose files is best effort: an error is ignored and does not fail the
      // state, unlike an error from the table walk.
      std::error_code ec;
      fs::remove(file, ec);
    }
    if (!ok) return false;
    view_.RowStatus(record.Row, "Old Tables Deleted");
  }
  return true;
}

// State 5.
bool TDataRelocation::DeleteOldBlobs() {
  // Unlike CopyBlobs, this goes on after a failed file and reports each one on the row, so as many
  // old backups as possible are removed before the state returns false.
  bool ok = true;
  for (const TRelocateRecord& record : records_) {
    if (!record.HasBlobBackups || !record.DeleteOldFiles) continue;
    int count = 0;
    for (const char* direction : kBlobDirections)
      for (const char* kind : kBlobKinds) {
        const std::string from = Join(Join(record.CurrentFolder, direction), kind);
        const std::vector<fs::path> files = FilesWithExtension(from, ".zip");
        int n = 0;
        for (const fs::path& file : files) {
          SetReadOnly(file, false);
          view_.StatusText("Deleting File: " + file.string());
          std::error_code ec;
          // remove returns false without an error code when the file is already gone; that case
          // gets the text "not deleted".
          if (fs::remove(file, ec) && !ec) {
            ++count;
          } else {
            Fail(record, "File: " + file.string() + " " + (ec ? ec.message() : std::string("not deleted")));
            ok = false;
          }
          // Failed files count here too, so the bar reaches 100 for each folder that holds files,
          // while `count` holds just the files really removed.
          ++n;
          view_.Progress(static_cast<int>(n * 100 / static_cast<int>(files.size())));
        }
      }
    view_.RowStatus(record.Row, std::to_string(count) + " External Files Deleted");
    if (ok) view_.RowStatus(record.Row, "Old External Blob Files Deleted");
  }
  return ok;
}

}  // namespace ov::datastore
