/*
 * Keeps one session's open tables in a list sorted by name and runs opening, creating, renaming,
 * deleting and transactions over that list. A table name is reduced to a key by TableKey, and the
 * key is looked up by binary search to find the open table or the place for a new one. A
 * transaction covers either the whole database, under the lock manager's transaction locks, or a
 * given list of tables; inTransaction_, restricted_ and kind_ record which, and Commit and
 * Rollback choose their path by them. With a remote session, a transaction call asks the server
 * first and then treats the local tables. Ending a transaction closes the tables that are no
 * longer held open.
 */
#include "dbengine/core/tables/database_manager.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/first_error.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace {

// Applies to the database name and to table keys alike. Longer names are cut, not refused, so two
// names that agree up to this length give the same key.
constexpr int kMaxNameLength = 60;
// Numbers tried before GetTempTableName gives up.
constexpr int kTempNameAttempts = 1000000;

TOVDBEngineManager& Engine() { return *GetEngineManager(); }

// A name that cannot reach a path outside the folder once reduced to its
// file-name part: not empty, not "." or "..", no control characters.
bool IsSafeTableKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  // The cast matters where char is signed: an accented letter would be negative there, count as
  // less than 32 and make a legitimate name fail.
  return std::none_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

}  // namespace

// ---- Life ----

TOVDBDatabaseManager::TOVDBDatabaseManager(TOVDBSessionManager& session, std::string_view directory,
                                           std::string_view name)
    : session_(session),
      databaseName_(LeftText(name, kMaxNameLength)),
      directory_(directory),
      inMemory_(IsMemoryDatabaseName(name)) {
  // The lock manager receives this object while its constructor is still running. The names,
  // directory_ and inMemory_ are set by then, but the commit journal has no path yet.
  lockManager_ = std::make_unique<TOVDBDatabaseLockManager>(*this);
  lockManager_->Scratch = session_.IsOwnPrivateDir(directory_);
  // A server's database has its lock file on the server; the open reply
  // gives its read-only flag.
  if (!session_.IsRemote()) {
    lockManager_->Open();
    // Read after Open and before the journal gets its path, because the SetPath call below depends
    // on it.
    ReadOnlyDatabase = lockManager_->LockingDisabled;
  }
  // Beside the lock file; no table's journal ends so.
  commitJournal_.SetPath(directory_.empty() ? std::string() : AddTrailingPathDelimiter(directory_) + "ovdb.tjnl",
                         InMemory() || ReadOnlyDatabase || session_.IsRemote(), true);
  commitJournal_.SetShared(true);
}

// The order matters: the rollback needs tables and locks, so Close runs first. Statements and
// cursors follow, then the tables, then the journal, and the lock manager goes last. No exception
// may leave a destructor, hence the empty handlers.
TOVDBDatabaseManager::~TOVDBDatabaseManager() {
  try {
    Close(false);
  } catch (...) {
    // Freed all the same.
  }
  // From here RemoveStatement, RemoveCursor and RemoveAndFree do nothing. An object that signs
  // itself off while being deleted would otherwise erase from the vector that the loops below are
  // walking.
  clearing_ = true;
  for (auto it = statements_.rbegin(); it != statements_.rend(); ++it) delete *it;
  statements_.clear();
  for (auto it = cursors_.rbegin(); it != cursors_.rend(); ++it) delete *it;
  cursors_.clear();
  // These are plain pointers into tables_, so they go before the tables they point to.
  transactionTables_.clear();
  while (!tables_.empty()) tables_.pop_back();
  try {
    commitJournal_.Close();
  } catch (...) {
  }
  lockManager_.reset();
}

// Each step runs through TFirstError, so a failing rollback does not keep the statements and
// cursors from being closed; the first error is raised at the end. The cursors and statements stay
// in their lists, since only the destructor deletes them.
void TOVDBDatabaseManager::Close(bool closeObjects) {
  // The former value is kept so that a Close called inside another one does not clear the flag for
  // the outer call.
  const bool wasClosing = closing_;
  closing_ = true;
  TFirstError first;
  TriggerDatabase.reset();
  first.Run([&] { Rollback(false); });
  for (TOVDBDatabaseStatement* s : statements_) first.Run([&] { s->FreeStatement(); });
  if (closeObjects) {
    // A cursor's close may remove itself from the list: walk a copy.
    const std::vector<TOVDBDatabaseCursor*> cursors = cursors_;
    for (TOVDBDatabaseCursor* c : cursors) first.Run([&] { c->Close(true); });
  }
  // Put back before the raise below, which would otherwise leave the database marked as closing.
  closing_ = wasClosing;
  first.RaiseIfAny();
}

// ---- Names ----

std::string TOVDBDatabaseManager::GetDatabaseName() const {
  // An ordinary local session is told the folder instead of the name. Raise puts the same text
  // into its error context.
  if (session_.IsRemote() || session_.IsServerSide()) return databaseName_;
  return RemoveTrailingPathDelimiter(directory_);
}

std::string TOVDBDatabaseManager::TableKey(std::string_view name, bool useTempExt) const {
  const TOVDBEngineSettings& s = Engine().Settings;
  std::string key = TableFileName(name, useTempExt ? s.TableDataTempExtension : s.TableDataExtension);
  // GetTempTableName returns a name with the ordinary data extension although its file has the
  // temporary one, so both are taken off here. With ".dat" and ".tmp" as the two extensions,
  // "17.dat" and "17.tmp" both become the key "17".
  if (useTempExt) key = StripFileExt(key, s.TableDataExtension);
  return LeftText(key, kMaxNameLength);
}

void TOVDBDatabaseManager::GetTableNames(std::vector<std::string>& list) const {
  // Emptied before the request, so a failed call leaves none of the caller's earlier names, though
  // it may leave part of the new ones.
  list.clear();
  if (session_.IsRemote()) {
    RemoteCall(
        session_, REQUEST_GETTABLENAMES, [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, RemoteHandle); },
        [&](TOVDBRemoteRequestFrame& f) {
          const uint32_t count = GetRemoteValue<uint32_t>(f);
          for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            f.GetString(name);  // raises at the end of the reply, before a huge count costs memory
            list.push_back(std::move(name));
          }
        });
    return;
  }
  const std::string mask = AddTrailingPathDelimiter(directory_) + "*" + Engine().Settings.TableDataExtension;
  Engine().Files().GetFileNames(inMemory_, mask, list, false, false);
}

// Looks in three places in turn: the open tables, then the server for a remote session, or else
// the folder or memory. The server receives the name as the caller gave it, not the reduced key.
bool TOVDBDatabaseManager::TableExists(std::string_view name, bool openOnly, bool useTempExt) {
  const std::string key = TableKey(name, useTempExt);
  bool found = false;
  LowerBound(key, found);
  if (found) return true;
  if (openOnly) return false;
  if (session_.IsRemote()) {
    bool exists = false;
    RemoteCall(
        session_, REQUEST_TABLEEXISTS,
        [&](TOVDBRemoteRequestFrame& f) {
          PutRemoteValue<int32_t>(f, RemoteHandle);
          f.PutString(name);
        },
        [&](TOVDBRemoteRequestFrame& f) { exists = GetRemoteValue<uint8_t>(f) != 0; });
    return exists;
  }
  // The check is needed only now that the key becomes part of a path. The list lookup above can do
  // without it, because opening, creating and renaming refuse such keys before they enter the
  // list.
  if (!IsSafeTableKey(key)) return false;
  const TOVDBEngineSettings& s = Engine().Settings;
  const std::string& ext = useTempExt ? s.TableDataTempExtension : s.TableDataExtension;
  return Engine().Files().FileExists(AddTrailingPathDelimiter(directory_) + key + ext, inMemory_);
}

std::string TOVDBDatabaseManager::GetTempTableName() {
  // Thread digits as ever, then the process id at a fixed width: two
  // threads, or two programs working in one folder, start from different
  // prefixes, and the claim below settles every remaining clash.
  std::string pid = std::to_string(GetProcessIdValue());
  // Shorter ids are padded to seven digits and longer ones are left whole. Thread id 98765432 and
  // process id 1234 give "98765" and "0001234", so the first candidate is "9876500012340".
  pid.insert(0, pid.size() < 7 ? 7 - pid.size() : 0, '0');
  const std::string prefix = std::to_string(GetThreadIdValue()).substr(0, 5) + pid;
  const TOVDBEngineSettings& s = Engine().Settings;
  // The table's own files and those left under its name (index or BLOB
  // files would join the new table), each extension once.
  std::vector<std::string> exts;
  for (const std::string* e : {&s.TableDataTempExtension, &s.TableIndexTempExtension, &s.TableBlobTempExtension,
                               &s.TableDataExtension, &s.TableIndexExtension, &s.TableBlobExtension})
    if (std::find(exts.begin(), exts.end(), *e) == exts.end()) exts.push_back(*e);
  // A folder on disk is read once for every candidate, not again for each
  // missing file; a name it holds in any case is passed over.
  const bool onDisk = !inMemory_ && !session_.IsRemote();
  // Stays empty for a memory or remote database, where the test below asks for each file
  // separately.
  std::vector<std::string> present;
  if (onDisk) present = FolderNamesLowerCase(directory_);
  // Says whether a file name is in use. The binary search needs the folder listing sorted, and the
  // name must be lowered the same way as the listing, or a file differing only in case would seem
  // free.
  const auto taken = [&](const std::string& path, const std::string& name) {
    if (!onDisk) return Engine().Files().FileExists(path, inMemory_);
    return std::binary_search(present.begin(), present.end(), platform::LowerCp1252(name));
  };
  for (int i = 0; i < kTempNameAttempts; ++i) {
    const std::string candidate = prefix + std::to_string(i);
    // On disk the table's data file is among the files tested below.
    if (TableExists(candidate, onDisk, true)) continue;
    const std::string stem = AddTrailingPathDelimiter(directory_) + candidate;
    if (std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return taken(stem + e, candidate + e); }))
      continue;
    const std::string path = stem + s.TableDataTempExtension;
    TOVDBFile* file = nullptr;
    // A negative result is the negated error code. The folder listing may be out of date by now,
    // so a failure is followed by a fresh look: if the file exists, the name was lost to another
    // claimant and the next number is tried. Any other failure is raised at once instead of being
    // repeated for every remaining number.
    const int32_t h = Engine().Files().CreateFile(path, inMemory_, false, false, file, true);
    if (h < 0) {
      if (Engine().Files().FileExists(path, inMemory_)) continue;  // another claimed it first
      Raise(static_cast<uint16_t>(-h), candidate);
    }
    // Only the handle is given up. The empty file stays and keeps the name taken.
    Engine().Files().CloseFile(file, inMemory_, h);
    return candidate + s.TableDataExtension;
  }
  Raise(OVDB_OSEACCES, prefix);
}

void TOVDBDatabaseManager::CheckWritable(std::string_view name) const {
  if (ReadOnlyDatabase) Raise(OVDB_OSEACCES, name);
}

// Declared as not returning, and callers rely on it: OpenTable and CreateTableFiles go straight on
// to use the key after a failed check. RaiseError must therefore throw for every code passed here.
void TOVDBDatabaseManager::Raise(uint16_t code, std::string_view tableName) const {
  TOVDBErrorContext context;
  context.TableName = std::string(tableName);
  context.DatabaseName = GetDatabaseName();
  Engine().RaiseError(code, context);
}

// ---- The table list ----

size_t TOVDBDatabaseManager::LowerBound(std::string_view key, bool& found) const {
  // Finds the first entry not less than the key, which is also where a missing key belongs. With
  // "customer", "orders" and "parts" listed, "items" narrows the range from 0..3 to 0..1 to 1..1
  // and gives 1, not found; "ORDERS" also ends at 1, found. Blanks and case are ignored on both
  // sides, so the list must be kept in that same order.
  const std::string trimmed(TrimBlanks(key));
  size_t lo = 0, hi = tables_.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (CompareTextIgnoreCase(TrimBlanks(tables_[mid]->Name()), trimmed) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  found = lo < tables_.size() && CompareTextIgnoreCase(TrimBlanks(tables_[lo]->Name()), trimmed) == 0;
  return lo;
}

TOVDBTableManager* TOVDBDatabaseManager::FindTable(std::string_view name) const {
  bool found = false;
  const size_t at = LowerBound(TableKey(name, false), found);
  return found ? tables_[at].get() : nullptr;
}

void TOVDBDatabaseManager::InsertTable(std::unique_ptr<TOVDBTableManager> table) {
  bool found = false;
  // The place comes from the table's own name, so after a rename SetTableName must come first.
  // Otherwise the list loses the order that LowerBound depends on.
  const size_t at = LowerBound(table->Name(), found);
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(at), std::move(table));
}

// Searches by pointer, so it works whatever the table is called by now. The entry is also taken
// out of transactionTables_, which would otherwise keep a pointer to a table the caller may free.
// Gives null for a table that is not listed.
std::unique_ptr<TOVDBTableManager> TOVDBDatabaseManager::ExtractTable(TOVDBTableManager* table) {
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == table; });
  if (it == tables_.end()) return nullptr;
  std::unique_ptr<TOVDBTableManager> out = std::move(*it);
  tables_.erase(it);
  std::erase(transactionTables_, table);
  return out;
}

void TOVDBDatabaseManager::RemoveAndFree(TOVDBTableManager* table) {
  if (clearing_) return;
  ExtractTable(table).reset();
}

// ---- Tables ----

TOVDBTableManager* TOVDBDatabaseManager::OpenTable(std::string_view name, std::string_view displayName,
                                                   bool validateHeaders, bool noCount, bool noTransaction,
                                                   bool temporary, bool exclusive) {
  const std::string key = TableKey(name, temporary);
  if (!IsSafeTableKey(key)) Raise(OVDB_OSENOENT, displayName.empty() ? name : displayName);
  bool found = false;
  const size_t at = LowerBound(key, found);
  // A table opened in the middle of a whole-database transaction has to join it, or its changes
  // would escape the rollback. A restricted transaction covers just the tables named at its start,
  // so newcomers stay out.
  const bool joinWhole = inTransaction_ && !restricted_ && !noTransaction;
  if (found) {
    TOVDBTableManager* t = tables_[at].get();
    // An uncounted request for a listed table hands it back as it stands: no exclusive check, no
    // change of its count.
    if (noCount) return t;
    // A listed table may have a count of 0, because a transaction or KeepTablesOpenFlag can keep
    // it there after its last close.
    if (t->OpenCount() > 0 || t->InTransaction() || KeepTablesOpenFlag) {
      // With a count of 1, a second open fails if either the first or the second is exclusive. A
      // table with a count of 0 that is still in the transaction can be opened again by the same
      // session.
      if ((t->Exclusive || exclusive) && (t->OpenCount() > 0 || !t->InTransaction()))
        Raise(OVDB_OSEACCES, t->DisplayName());
      t->Open(false, validateHeaders);
    } else {
      // Nothing holds this entry any more, so the exclusive and temporary settings of its former
      // use are replaced, as for a new table.
      t->Exclusive = exclusive;
      t->SetTemporary(temporary);
      t->Open(false, validateHeaders);
      if (joinWhole) t->StartTransaction();
    }
    return t;
  }
  auto t = std::make_unique<TOVDBTableManager>(*this, key, displayName, temporary);
  t->Exclusive = exclusive;
  // The table enters the list only after it has opened and joined the transaction. If either step
  // throws, the unique_ptr frees it and the list is unchanged.
  t->Open(noCount, validateHeaders);
  if (joinWhole) t->StartTransaction();
  TOVDBTableManager* out = t.get();
  // The position was found before the open and is still right only because nothing in between
  // changes the list.
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
  return out;
}

TOVDBTableManager* TOVDBDatabaseManager::CreateTableFiles(std::string_view name, bool temporary,
                                                          const TOVDBTableDefinition& definition) {
  CheckWritable(name);
  const std::string key = TableKey(name, temporary);
  if (!IsSafeTableKey(key)) Raise(OVDB_OSEACCES, name);
  bool found = false;
  const size_t at = LowerBound(key, found);
  if (found) {
    // An unused entry is taken over instead of adding a second one under the same key, which the
    // lookup could not tell apart.
    TOVDBTableManager* t = tables_[at].get();
    // A count of 0 is not enough here: a table still in the transaction may have changes waiting,
    // and its files must not be replaced under them.
    if (t->OpenCount() > 0 || t->InTransaction()) Raise(OVDB_OSEACCES, t->DisplayName());
    t->Exclusive = true;
    t->SetTemporary(temporary);
    t->CreateFiles(definition);
    return t;
  }
  auto t = std::make_unique<TOVDBTableManager>(*this, key, name, temporary);
  t->Exclusive = true;
  t->CreateFiles(definition);
  TOVDBTableManager* out = t.get();
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
  return out;
}

void TOVDBDatabaseManager::CloseTable(TOVDBTableManager* table, bool discard, bool noCount) {
  auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.get() == table; });
  if (it == tables_.end()) Raise(OVDB_OSENOENT, table ? table->DisplayName() : std::string());
  if (noCount) {
    table->Close(discard, true);
    if (table->OpenCount() == 0 && !table->InTransaction()) RemoveAndFree(table);
    return;
  }
  if (table->OpenCount() > 0) table->Close(discard, false);
  // A table in a transaction stays listed with a count of 0 so that its changes can still be
  // committed or rolled back; CloseUnusedTables removes it later. KeepTablesOpenFlag also keeps a
  // table listed, but not one held exclusively, which would go on shutting others out.
  if (table->OpenCount() == 0 && !table->InTransaction() && (!KeepTablesOpenFlag || table->Exclusive))
    RemoveAndFree(table);
}

void TOVDBDatabaseManager::CloseForRenameOrDelete(TOVDBTableManager* t) {
  if (t->OpenCount() > 0) Raise(OVDB_OSEACCES, t->DisplayName());
  if (!KeepTablesOpenFlag) return;
  // Kept-open files close first: only closed files are renamed or deleted.
  KeepTablesOpenFlag = false;
  try {
    // The table can read the flag through KeepTablesOpen, so it is off just for this close. Both
    // ways out set it back.
    t->Close(true, false);
  } catch (...) {
    KeepTablesOpenFlag = true;
    throw;
  }
  KeepTablesOpenFlag = true;
}

void TOVDBDatabaseManager::RenameTable(std::string_view oldName, TOVDBDatabaseManager& target, bool toBackup,
                                       std::string_view newName) {
  CheckWritable(oldName);
  const std::string oldKey = TableKey(oldName, false), newKey = TableKey(newName, false);
  if (!IsSafeTableKey(oldKey) || !IsSafeTableKey(newKey)) Raise(OVDB_OSEACCES, oldName);
  if (TOVDBTableManager* t = FindTable(oldName)) {
    CloseForRenameOrDelete(t);
    t->RenameFiles(target, newKey, toBackup);
    // Taken out before its name changes, since the list is sorted by name. On the early return
    // below, this pointer frees the table.
    std::unique_ptr<TOVDBTableManager> moved = ExtractTable(t);
    // Only a table that stays in this folder under a table name keeps its
    // entry; one moved elsewhere or to backup names is opened anew there.
    if (&target != this || toBackup) return;
    moved->SetTableName(newKey);
    InsertTable(std::move(moved));
    return;
  }
  // A table that is not open gets a manager for the length of this call only; it never enters the
  // list.
  TOVDBTableManager temp(*this, oldKey);
  temp.RenameFiles(target, newKey, toBackup);
}

void TOVDBDatabaseManager::DeleteTable(std::string_view name, bool scratch) {
  CheckWritable(name);
  if (!IsSafeTableKey(TableKey(name, false))) Raise(OVDB_OSEACCES, name);
  if (TOVDBTableManager* t = FindTable(name)) {
    // Raises if the table is held open, so no file is deleted before that is known.
    CloseForRenameOrDelete(t);
    t->DeleteFiles();
    RemoveAndFree(t);
    return;
  }
  TOVDBTableManager temp(*this, TableKey(name, false));
  temp.Scratch = scratch;
  temp.DeleteFiles();
}

void TOVDBDatabaseManager::CloseUnusedTables() {
  // Goes from the end, so removing an entry shifts only those already visited. The bound is tested
  // again because one close could take out more than one entry and leave the index past the end.
  for (size_t i = tables_.size(); i-- > 0;) {
    if (i >= tables_.size()) continue;
    TOVDBTableManager* t = tables_[i].get();
    // A count of 0 does not mean the entry goes: CloseTable still keeps tables that are in a
    // transaction or kept open by the flag.
    if (t->OpenCount() == 0) CloseTable(t, true, false);
  }
}

// ---- Transactions ----

TOVDBTransactionKind TOVDBDatabaseManager::TransactionKind() const { return kind_; }

void TOVDBDatabaseManager::RunTrigger(int kind, const std::vector<std::string>& tables) {
  Engine().DoTransactionTrigger(kind, &session_, tables, this);
}

void TOVDBDatabaseManager::StartTransaction(bool localOnly, const std::vector<std::string>* tables) {
  // Transactions do not nest. A second start is ignored without an error, so the first ending
  // Commit or Rollback ends the transaction for every caller.
  if (ReadOnlyDatabase || inTransaction_) return;
  const bool remote = session_.IsRemote();
  // The server is asked before anything local changes, so a refused request leaves the state here
  // as it was.
  if (remote && !localOnly)
    RemoteCall(session_, REQUEST_STARTTRANS, [&](TOVDBRemoteRequestFrame& f) {
      PutRemoteValue<int32_t>(f, RemoteHandle);
      // A server below this version gets the handle alone. From this version on a count always
      // follows, and 0 stands for the whole database.
      if (f.ServerVersion() < 40600) return;
      PutRemoteValue<uint32_t>(f, tables ? static_cast<uint32_t>(tables->size()) : 0u);
      if (tables)
        for (const std::string& name : *tables) f.PutString(name);
    });
  if (tables && !tables->empty()) {
    restricted_ = true;
    // Set before the tables start, because they can read it through TransactionKind.
    kind_ = TOVDBTransactionKind::Restricted;
    try {
      // Listed tables that are not open yet are opened without counting. With a count of 0, they
      // are dropped by CloseUnusedTables once the transaction ends.
      for (const std::string& name : *tables)
        if (!remote && !TableExists(name, true, false)) OpenTable(name, name, true, true, false, false, false);
      transactionTables_.clear();
      // The outer loop runs over the open tables, not the names, so a name listed twice still adds
      // its table once and its lock is not taken twice.
      for (const auto& t : tables_)
        for (const std::string& name : *tables)
          if (CompareTextIgnoreCase(TableKey(name, false), t->Name()) == 0) {
            transactionTables_.push_back(t.get());
            break;
          }
      // Slot order: every session takes the bytes in one order.
      std::stable_sort(transactionTables_.begin(), transactionTables_.end(),
                       [](const TOVDBTableManager* a, const TOVDBTableManager* b) {
                         // A table without a lock counts as slot 0 and sorts to the front; the
                         // stable sort leaves such tables in name order.
                         const int32_t sa = a->TableLock() ? a->TableLock()->Slot() : 0;
                         const int32_t sb = b->TableLock() ? b->TableLock()->Slot() : 0;
                         return sa < sb;
                       });
      for (TOVDBTableManager* t : transactionTables_) t->StartTransaction();
      // Set before the trigger runs, so the trigger already sees a running transaction. If it
      // throws, the handler below undoes the start.
      inTransaction_ = true;
      RunTrigger(TRANSACTION_START, *tables);
    } catch (...) {
      // Every table in the list is rolled back, whether or not it got as far as starting. Errors
      // here are dropped so that the remaining tables are still released and the caller gets the
      // error that stopped the start.
      for (auto it = transactionTables_.rbegin(); it != transactionTables_.rend(); ++it) {
        try {
          (*it)->Rollback();
        } catch (...) {
        }
      }
      transactionTables_.clear();
      inTransaction_ = false;
      restricted_ = false;
      kind_ = TOVDBTransactionKind::None;
      throw;
    }
    return;
  }
  restricted_ = false;
  kind_ = TOVDBTransactionKind::WholeDatabase;
  // Tells the handler below whether there are transaction locks to give back; a failed
  // TransLockAll leaves it false.
  bool locked = false;
  try {
    if (!remote) {
      // Taken before any table starts, so no table begins its part while another session still
      // holds a transaction lock.
      lockManager_->TransLockAll();
      locked = true;
    }
    for (const auto& t : tables_) t->StartTransaction();
    inTransaction_ = true;
    RunTrigger(TRANSACTION_START, {});
  } catch (...) {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) {
      try {
        (*it)->Rollback();
      } catch (...) {
      }
    }
    if (locked) {
      try {
        lockManager_->TransUnlockAll();
      } catch (...) {
      }
    }
    inTransaction_ = false;
    kind_ = TOVDBTransactionKind::None;
    throw;
  }
}

void TOVDBDatabaseManager::Commit(bool flush, bool endTransaction, bool localOnly) {
  // A commit without a running transaction does nothing, so callers need not test first.
  if (ReadOnlyDatabase || !inTransaction_) return;
  const bool remote = session_.IsRemote();
  if (remote && !localOnly)
    RemoteCall(session_, REQUEST_COMMITTRANS, [&](TOVDBRemoteRequestFrame& f) {
      PutRemoteValue<int32_t>(f, RemoteHandle);
      PutRemoteValue<uint8_t>(f, endTransaction ? 1 : 0);
      PutRemoteValue<uint8_t>(f, flush ? 1 : 0);
    });
  // Commits table by table, last to first, for the case without a commit journal. If A, B and C
  // are to end their transaction and B fails, C is already done and A untouched; a repeated Commit
  // skips C by the test below.
  const auto commitAll = [&](const std::vector<TOVDBTableManager*>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      TOVDBTableManager* t = *it;
      if (!t->InTransaction()) continue;  // committed by an earlier attempt
      try {
        t->Commit(flush, endTransaction);
      } catch (...) {
        // Its changes are neither written nor in the transaction any more:
        // the next Rollback drops them.
        if (!t->InTransaction()) unwritten_.push_back(t);
        throw;
      }
    }
  };
  // The tables this call commits, told once their write locks are back.
  std::vector<TOVDBTableManager*>& joined = commitJoined_;
  joined.clear();
  const auto unlocked = [&] {
    for (TOVDBTableManager* t : joined) t->CommitUnlocked();
  };
  if (restricted_) {
    // Noted before the commit, since a table that has ended its transaction can no longer be
    // recognised afterwards.
    for (TOVDBTableManager* t : transactionTables_)
      if (t->InTransaction()) joined.push_back(t);
    if (commitJournal_.Used())
      CommitJournalled(transactionTables_, flush, endTransaction);
    else
      commitAll(transactionTables_);
    unlocked();
  } else {
    std::vector<TOVDBTableManager*>& all = commitAll_;
    all.clear();
    for (const auto& t : tables_) all.push_back(t.get());
    for (TOVDBTableManager* t : all)
      if (t->InTransaction()) joined.push_back(t);
    // The commit writes the files of its own tables only.
    if (!remote) lockManager_->WriteLockAll(true);
    // Holds an error back until the write locks are released. The raise then skips everything
    // below it, so the transaction locks and flags stay and the caller can commit again or roll
    // back.
    TFirstError first;
    first.Run([&] {
      if (commitJournal_.Used())
        CommitJournalled(all, flush, endTransaction);
      else
        commitAll(all);
    });
    if (!remote) first.Run([&] { lockManager_->WriteUnlockAll(); });
    first.RaiseIfAny();
    unlocked();
    // A commit that does not end the transaction keeps these locks, so no other session can step
    // in between its parts.
    if (endTransaction && !remote) lockManager_->TransUnlockAll();
  }
  if (!endTransaction) return;
  inTransaction_ = false;
  restricted_ = false;
  kind_ = TOVDBTransactionKind::None;
  transactionTables_.clear();
  unwritten_.clear();
  // The transaction is over by now, so an error from the trigger reaches the caller but no longer
  // undoes the commit; a Rollback after it does nothing.
  RunTrigger(TRANSACTION_COMMIT, {});
  CloseUnusedTables();
}

// Every table of the commit holds its write lock while the writes of all of
// them go into one record of the commit journal and then into their files:
// a kill leaves the whole transaction in every table or none of it.
void TOVDBDatabaseManager::CommitJournalled(const std::vector<TOVDBTableManager*>& list, bool flush,
                                            bool endTransaction) {
  // The work goes in stages: every table begins, every table hands over its writes, the writes are
  // put down together, every table ends. The lists are members shared by all commits, so a commit
  // must not start another one on this database before it is done.
  std::vector<TOVDBTableManager*>& committing = commitTables_;
  std::vector<TOVDBJournalTarget>& targets = commitTargets_;
  std::vector<TOVDBEngineFile*>& files = commitFiles_;
  std::vector<TOVDBTableManager*>& writers = commitWriters_;
  committing.clear();
  targets.clear();
  files.clear();
  writers.clear();
  // One table that asks for forced flushing makes the whole commit durable, because the writes go
  // out together.
  bool durable = flush;
  try {
    // All tables begin before the first one is captured, so their write locks are held together
    // while the writes are collected.
    for (TOVDBTableManager* t : list) {
      if (!t->InTransaction()) continue;  // committed by an earlier attempt
      committing.push_back(t);
      t->BeginCommit();
    }
    for (TOVDBTableManager* t : committing) {
      durable = durable || t->ForceBufferFlush();
      // A table that adds nothing to targets is not a writer. If targets grows from 4 to 4 the
      // table is left out, from 4 to 6 it is noted; either way it still gets its EndCommit.
      const size_t before = targets.size();
      t->CaptureCommit(endTransaction, targets);
      if (targets.size() > before) writers.push_back(t);
    }
    // Several writers, or a single one without a journal of its own, go through the shared record
    // instead.
    if (writers.size() == 1 && writers.front()->HasJournal()) {
      // One table's writes are all or nothing through its own journal.
      writers.front()->WriteCommit(targets, durable);
    } else {
      for (TOVDBTableManager* t : writers) t->SettleKeptRecords();
      // Only the files written reach the device after the record.
      for (const TOVDBJournalTarget& t : targets)
        if (std::find(files.begin(), files.end(), t.File) == files.end()) files.push_back(t.File);
      // A commit cut before its end is finished under the write locks held.
      commitJournal_.Write(targets, durable, false, files, false,
                           [&] { committing.front()->FinishInterruptedCommit(); });
    }
  } catch (...) {
    targets.clear();
    // Nothing of the transaction reached the files; what the caches hold of
    // it goes with the next Rollback.
    for (TOVDBTableManager* t : committing) {
      // Each table has its own try block, so an engine error in one does not keep the others from
      // leaving the commit. The error passed on is the one that stopped it.
      try {
        t->DropBuffers(true, true, false);
        t->EndCommit(true);
      } catch (const EOVDBEngineError&) {
      }
      // A table that has left the transaction is remembered, because the caches it may still hold
      // are dropped by Rollback through this list.
      if (!t->InTransaction()) unwritten_.push_back(t);
    }
    throw;
  }
  if (!writers.empty()) writers.front()->KeepCapturedMemory(targets);
  TFirstError first;
  // The writes are done at this point, so an error in one table must not stop the rest from
  // ending; the first is raised after the loop.
  for (TOVDBTableManager* t : committing) first.Run([&] { t->EndCommit(endTransaction); });
  first.RaiseIfAny();
}

void TOVDBDatabaseManager::Rollback(bool localOnly) {
  if (ReadOnlyDatabase || !inTransaction_) return;
  const bool remote = session_.IsRemote();
  if (remote && !localOnly)
    RemoteCall(session_, REQUEST_ROLLBACKTRANS,
               [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, RemoteHandle); });
  // Errors are collected, so a table that fails to roll back cannot keep the locks held or the
  // flags set. The caller sees the first error with the transaction already ended.
  TFirstError first;
  if (restricted_) {
    for (auto it = transactionTables_.rbegin(); it != transactionTables_.rend(); ++it)
      first.Run([&] { (*it)->Rollback(); });
  } else {
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) first.Run([&] { (*it)->Rollback(); });
    // Given back only after the tables have been rolled back, so no other session starts a
    // transaction while they are still being undone.
    if (!remote) first.Run([&] { lockManager_->TransUnlockAll(); });
  }
  // These tables left the transaction in a failed commit, so their buffers are dropped explicitly
  // here.
  for (TOVDBTableManager* t : unwritten_) first.Run([&] { t->DropBuffers(true, true, false); });
  unwritten_.clear();
  inTransaction_ = false;
  restricted_ = false;
  kind_ = TOVDBTransactionKind::None;
  transactionTables_.clear();
  first.Run([&] { RunTrigger(TRANSACTION_ROLLBACK, {}); });
  // Comes after the tables have left the transaction, since CloseTable keeps those that are still
  // in one.
  first.Run([&] { CloseUnusedTables(); });
  first.RaiseIfAny();
}

void TOVDBDatabaseManager::CommitIfActive() {
  if (inTransaction_) Commit(true, true, false);
}

// ---- Progress and log ----

void TOVDBDatabaseManager::SetProgressHandler(void* context, TOVDBDatabaseProgressFn handler) {
  progressContext_ = context;
  progressHandler_ = std::move(handler);
}

void TOVDBDatabaseManager::SetLogHandler(void* context, TOVDBDatabaseLogFn handler) {
  logContext_ = context;
  logHandler_ = std::move(handler);
}

void TOVDBDatabaseManager::DoProgress(const std::string& fileName, uint16_t percent) {
  if (!progressHandler_) return;
  const TOVDBEngineSettings& s = Engine().Settings;
  const size_t slash = fileName.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = file.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  // Without a dot the position is npos, so the whole name is taken, and the empty extension leads
  // to the silent return below. With ".dat" as the data extension, "data/orders.dat" is reported
  // as "orders (data)".
  const std::string stem = file.substr(0, dot);
  std::string kind;
  if (CompareTextIgnoreCase(ext, s.TableDataExtension) == 0)
    kind = " (data)";
  else if (CompareTextIgnoreCase(ext, s.TableIndexExtension) == 0)
    kind = " (indexes)";
  else if (CompareTextIgnoreCase(ext, s.TableBlobExtension) == 0)
    kind = " (BLOBs)";
  else
    return;
  progressHandler_(progressContext_, stem + kind, percent);
}

void TOVDBDatabaseManager::DoLog(const std::string& text) {
  if (logHandler_) logHandler_(logContext_, text);
}

// ---- Cursors and statements ----

void TOVDBDatabaseManager::AddCursor(TOVDBDatabaseCursor* cursor) { cursors_.push_back(cursor); }

void TOVDBDatabaseManager::RemoveCursor(TOVDBDatabaseCursor* cursor) {
  if (!clearing_) std::erase(cursors_, cursor);
}

// Gives the first cursor with this handle, or null if there is none.
TOVDBDatabaseCursor* TOVDBDatabaseManager::FindCursor(int32_t remoteHandle) const {
  for (TOVDBDatabaseCursor* c : cursors_)
    if (c->RemoteCursorHandle() == remoteHandle) return c;
  return nullptr;
}

void TOVDBDatabaseManager::AddStatement(TOVDBDatabaseStatement* statement) { statements_.push_back(statement); }

void TOVDBDatabaseManager::RemoveStatement(TOVDBDatabaseStatement* statement) {
  if (!clearing_) std::erase(statements_, statement);
}

// Changes only the context pointer passed to the callbacks, not the callbacks themselves. A
// context without a handler is left alone.
void TOVDBDatabaseManager::RebindToThread(void* thread) {
  if (progressHandler_) progressContext_ = thread;
  if (logHandler_) logContext_ = thread;
  for (TOVDBDatabaseCursor* c : cursors_) c->SetCallbackThread(thread);
  for (TOVDBDatabaseStatement* s : statements_) s->RebindCallbacks(thread);
}

// ---- What the tables read ----

const TOVDBTableSessionSettings& TOVDBDatabaseManager::SessionSettings() const {
  // Filled again at each call, so a changed session setting is seen at the next one. The reference
  // is to one shared member, so a caller that must keep the old values has to copy them.
  settings_.ForceBufferFlush = session_.ForceBufferFlush();
  settings_.StrictChangeDetection = session_.StrictChangeDetection();
  settings_.LockRetryCount = session_.LockRetryCount();
  // A negative wait becomes 0 before the cast; -5 would otherwise turn into 65531.
  settings_.LockWaitTime = static_cast<uint16_t>(std::max<int16_t>(session_.LockWaitTime(), 0));
  return settings_;
}

std::vector<const TOVDBPassword*> TOVDBDatabaseManager::Passwords() { return session_.ActivePasswords(); }

void TOVDBDatabaseManager::AddPassword(std::string_view text) { session_.AddPassword(text); }

bool TOVDBDatabaseManager::AskForPassword(const std::string& tableName) { return session_.DoPassword(tableName); }

}  // namespace ov::dbengine
