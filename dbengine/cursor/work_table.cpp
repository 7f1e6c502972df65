/*
 * Sets up a cursor on a scratch table with an unused name, for work done beside a source table.
 * TOVDBWorkTable either opens a separate database through the session and wraps it in a
 * TOVDBWorkHost, or puts its own cursor on the source's host. Existence checks and Discard follow
 * the same choice, so they look where the cursor works.
 */
#include "dbengine/cursor/work_table.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/storage/engine_file.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/table_file_swap.h"

namespace ov::dbengine {

TOVDBWorkHost::TOVDBWorkHost(TOVDBSessionManager& session, TOVDBDatabaseManager& database)
    : session_(session), d_(database), cursor_(std::make_unique<TOVDBCursor>(database)) {}

TOVDBWorkHost::~TOVDBWorkHost() {
  // The cursor was built on this database, so it must go before the database is closed.
  cursor_.reset();
  session_.CloseDatabase(&d_, true);
}

std::string TOVDBWorkHost::GetDatabaseName() const { return d_.GetDatabaseName(); }

TOVDBTableManager& TOVDBWorkHost::OpenTable(std::string_view, std::string_view, bool, bool, bool, bool, bool) {
  // This host serves its own cursor only; a request to open another table through it is refused.
  GetEngineManager()->RaiseError(OVDB_OSEACCES, "");
}

TOVDBWorkTable::TOVDBWorkTable(TOVDBCursor& source, std::string_view prefix) : sourceHost_(source.Database()) {
  const bool inMemory = source.TableManager()->DataFile().InMemory;
  TOVDBSessionManager* session = sourceHost_.Session();
  // An in-memory source with a session gets the separate database whatever the setting says.
  if (session && sourceHost_.Manager() &&
      (inMemory || !GetEngineManager()->Settings.CreateTempTablesInDatabase)) {
    TOVDBDatabaseManager* d = inMemory ? session->OpenDatabase("Memory", "Temp", false, true, false)
                                       : session->OpenDatabase("", session->GetSessionPrivateDir(), false, true, false);
    host_ = std::make_unique<TOVDBWorkHost>(*session, *d);
    cursor_ = &host_->Cursor();
    directory_ = d->Directory();
  } else {
    own_ = std::make_unique<TOVDBCursor>(sourceHost_);
    cursor_ = own_.get();
    if (TOVDBTableDatabase* files = sourceHost_.TableFiles()) directory_ = files->Directory();
  }
  inMemory_ = inMemory;
  // The process and a number of its own: two sessions or two processes that
  // share the folder (a server's sessions share its temporary folder) never
  // pick one name between a look and a create.
  static std::atomic<uint32_t> next{0};
  // With prefix w, process 812 and counter 2, the first name tried is w812_2_0.
  const std::string stem =
      std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(next.fetch_add(1)) + "_";
  for (int i = 0;; ++i) {
    name_ = stem + std::to_string(i);
    // A name already taken, perhaps by an earlier process with the same number, only raises the
    // last digit group.
    if (!Exists()) break;
  }
  cursor_->SetTableName(name_);
  cursor_->SetMessageTableName(source.GetMessageTableName());
  cursor_->Temporary = false;
  cursor_->Exclusive = true;
  cursor_->NoTriggers = true;
  cursor_->KeepRecordIDs = true;
}

TOVDBWorkTable::~TOVDBWorkTable() {
  // Only one of the two is set, and cursor_ points into it without owning anything.
  own_.reset();
  host_.reset();
}

bool TOVDBWorkTable::Exists() {
  return host_ ? host_->Database().TableExists(name_, false, false) : sourceHost_.TableExists(name_, false);
}

void TOVDBWorkTable::Discard() noexcept {
  try {
    // Goes through the cursor first, closing before deleting; the loop below then removes by name
    // whatever files remain.
    if (cursor_->IsOpen()) cursor_->Close(true);
    if (Exists()) cursor_->DeleteTable();
  } catch (...) {
    // The operation's error is the one that counts.
  }
  if (directory_.empty()) return;
  const TOVDBTableFiles files =
      TableFilesOf(directory_, name_, GetEngineManager()->Settings, TOVDBTableFileKind::Table);
  RemoveTableJournal(files, inMemory_);
  for (const std::string* name : {&files.Data, &files.Index, &files.Blob}) {
    // Each file has its own try block, so one that cannot be deleted does not keep the others.
    try {
      TOVDBEngineFile f;
      f.InMemory = inMemory_;
      f.FileName = *name;
      if (f.Exists()) f.Delete();
    } catch (...) {
      // As above.
    }
  }
}

}  // namespace ov::dbengine
