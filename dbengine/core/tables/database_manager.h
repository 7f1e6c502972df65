// One open database of one session: a folder of table files or the
// in-memory database "Memory", with the session's open tables in it, the
// cursors and statements made on it, its lock file and its transaction.
//
// The session makes, shares by use count and frees database managers
// (session_manager.h). Cursors and statements live in layers above this one;
// the database keeps them through the two small interfaces below and frees
// them when it is destroyed. Usage:
//   TOVDBTableManager* t = db->OpenTable("orders", "orders", true, false, false, false, false);
//   db->StartTransaction(false, nullptr);      // the whole database
//   ... changes through t ...
//   db->Commit(true, true, false);             // or db->Rollback(false)
//   db->CloseTable(t, false, false);
// Transactions: a whole-database one holds every transaction byte of the
// lock file (other sessions can read but neither write nor start a
// transaction); a restricted one takes the listed tables' bytes in slot
// order, so that two of them over the same tables wait for each other
// instead of each holding a part.
//
// Used by its session's thread only. Local databases only: a remote
// database's requests belong to the remote layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/database_objects.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/core/tables/table_manager.h"

namespace ov::dbengine {

class TOVDBSessionManager;
class TOVDBRemoteRequestFrame;

using TOVDBDatabaseProgressFn = std::function<void(void* context, const std::string& name, uint16_t percent)>;
using TOVDBDatabaseLogFn = std::function<void(void* context, const std::string& text)>;

class TOVDBDatabaseManager : public TOVDBHandleObject, public TOVDBTableDatabase {
 public:
  // Name cut to 60 characters; Directory with a trailing delimiter (empty
  // for "Memory" without one). Opens the lock file (ReadOnlyDatabase: the
  // lock file's LockingDisabled).
  TOVDBDatabaseManager(TOVDBSessionManager& session, std::string_view directory, std::string_view name);
  // Close (false), then frees statements, cursors and tables.
  ~TOVDBDatabaseManager() override;

  // Rolls back an active transaction, frees the statements' machinery and,
  // with CloseObjects, closes every cursor.
  void Close(bool closeObjects);

  // ---- Names ----
  // The directory without its trailing delimiter (the name on a server
  // engine for sessions no component owns).
  std::string GetDatabaseName() const;
  bool IsMemory() const { return inMemory_; }
  // Every table of the folder (or of memory): data files without extension.
  void GetTableNames(std::vector<std::string>& list) const;
  // Name's file-name part, its data extension (the temporary one with
  // UseTempExt) removed, cut to 60: among the open tables, or (unless
  // OpenOnly) as a data file of the database.
  bool TableExists(std::string_view name, bool openOnly, bool useTempExt);
  // A free all-digit table name with the data extension, claimed by an
  // empty data file (temporary extension) that the table's creator replaces.
  std::string GetTempTableName();
  // Raises 11013 when the database is read-only.
  void CheckWritable(std::string_view name) const;

  // ---- Tables ----
  // The session's table manager of Name, its files open; counted unless
  // NoCount. Raises 11013 for an exclusive open of a table the session
  // holds open, or any open of one it holds exclusively.
  TOVDBTableManager* OpenTable(std::string_view name, std::string_view displayName, bool validateHeaders,
                               bool noCount, bool noTransaction, bool temporary, bool exclusive);
  // New table files, the table open exclusively. Raises 11013 when the
  // database is read-only or the session holds the table open.
  TOVDBTableManager* CreateTableFiles(std::string_view name, bool temporary, const TOVDBTableDefinition& definition);
  // Raises 11010 for a table that is not in the list.
  void CloseTable(TOVDBTableManager* table, bool discard, bool noCount);
  void RenameTable(std::string_view oldName, TOVDBDatabaseManager& target, bool toBackup, std::string_view newName);
  // Scratch: the files of a statement's result table (no journal to
  // remove, no folder to put on the device).
  void DeleteTable(std::string_view name, bool scratch = false);
  // Closes every table, last first, that no cursor holds.
  void CloseUnusedTables();
  int32_t TableCount() const { return static_cast<int32_t>(tables_.size()); }
  TOVDBTableManager* Table(int32_t i) const { return tables_[static_cast<size_t>(i)].get(); }
  TOVDBTableManager* FindTable(std::string_view name) const;

  // ---- Transactions ----
  // Tables null or empty: the whole database; else the listed ones. Does
  // nothing while a transaction runs or for a read-only database. A failure
  // leaves no table in the transaction and no byte held.
  void StartTransaction(bool localOnly, const std::vector<std::string>* tables);
  // A failed whole-database commit frees the write lock and keeps the
  // transaction.
  void Commit(bool flush, bool endTransaction, bool localOnly);
  void Rollback(bool localOnly);
  void CommitIfActive();
  bool InTransaction() const { return inTransaction_; }
  bool RestrictedTransaction() const { return restricted_; }
  const std::vector<TOVDBTableManager*>& TransactionTables() const { return transactionTables_; }

  // ---- Progress and log (backup and restore) ----
  void SetProgressHandler(void* context, TOVDBDatabaseProgressFn handler);
  void SetLogHandler(void* context, TOVDBDatabaseLogFn handler);
  void* ProgressContext() const { return progressContext_; }
  const TOVDBDatabaseProgressFn& ProgressHandler() const { return progressHandler_; }
  void* LogContext() const { return logContext_; }
  const TOVDBDatabaseLogFn& LogHandler() const { return logHandler_; }
  // FileName's name without extension and " (data)", " (indexes)" or
  // " (BLOBs)" by its extension; other files report nothing.
  void DoProgress(const std::string& fileName, uint16_t percent);
  void DoLog(const std::string& text);

  // ---- Cursors and statements (owned) ----
  void AddCursor(TOVDBDatabaseCursor* cursor);
  // Takes the cursor out without freeing it; nothing while clearing.
  void RemoveCursor(TOVDBDatabaseCursor* cursor);
  TOVDBDatabaseCursor* FindCursor(int32_t remoteHandle) const;
  const std::vector<TOVDBDatabaseCursor*>& Cursors() const { return cursors_; }
  void AddStatement(TOVDBDatabaseStatement* statement);
  void RemoveStatement(TOVDBDatabaseStatement* statement);
  const std::vector<TOVDBDatabaseStatement*>& Statements() const { return statements_; }
  void RebindToThread(void* thread);

  // ---- Use count (the session's) ----
  void IncUseCount() { ++useCount_; }
  void DecUseCount() { if (useCount_ > 0) --useCount_; }
  uint16_t UseCount() const { return useCount_; }
  bool Closing() const { return closing_; }

  // ---- Fields ----
  TOVDBSessionManager& SessionManager() const { return session_; }
  const std::string& Name() const { return databaseName_; }
  bool ReadOnlyDatabase = false;
  bool KeepTablesOpenFlag = false;
  int32_t RemoteHandle = 0;
  // The database component the trigger support made; freed at Close.
  std::unique_ptr<TOVDBBaseObject> TriggerDatabase;
  TOVDBDatabaseLockManager& Locks() { return *lockManager_; }

  // ---- TOVDBTableDatabase ----
  std::string DatabaseName() const override { return GetDatabaseName(); }
  std::string Directory() const override { return directory_; }
  bool InMemory() const override { return inMemory_; }
  bool ReadOnly() const override { return ReadOnlyDatabase; }
  bool KeepTablesOpen() const override { return KeepTablesOpenFlag; }
  TOVDBDatabaseLockManager* LockManager() override { return lockManager_.get(); }
  TOVDBTransactionKind TransactionKind() const override;
  TOVDBChangeJournal* CommitJournal() override { return commitJournal_.Used() ? &commitJournal_ : nullptr; }
  const TOVDBTableSessionSettings& SessionSettings() const override;
  TOVDBSessionManager* Session() override { return &session_; }
  std::vector<const TOVDBPassword*> Passwords() override;
  void AddPassword(std::string_view text) override;
  bool AskForPassword(const std::string& tableName) override;

 private:
  // The position of Key in the sorted table list, and whether it is there.
  size_t LowerBound(std::string_view key, bool& found) const;
  // Name reduced for the list: file-name part, extension removed, cut to 60.
  std::string TableKey(std::string_view name, bool useTempExt) const;
  void InsertTable(std::unique_ptr<TOVDBTableManager> table);
  std::unique_ptr<TOVDBTableManager> ExtractTable(TOVDBTableManager* table);
  void RemoveAndFree(TOVDBTableManager* table);
  // Raises 11013 while a cursor holds the table; closes kept-open files.
  void CloseForRenameOrDelete(TOVDBTableManager* table);
  void RunTrigger(int kind, const std::vector<std::string>& tables);
  [[noreturn]] void Raise(uint16_t code, std::string_view tableName) const;

  TOVDBSessionManager& session_;
  std::string databaseName_;
  std::string directory_;
  bool inMemory_ = false;
  std::unique_ptr<TOVDBDatabaseLockManager> lockManager_;
  // Commits over several tables are journalled here as one record.
  TOVDBChangeJournal commitJournal_;
  // Commit through the commit journal.
  void CommitJournalled(const std::vector<TOVDBTableManager*>& list, bool flush, bool endTransaction);
  // The lists of a commit, emptied and filled again by each (their memory
  // stays for the next).
  std::vector<TOVDBTableManager*> commitAll_, commitJoined_, commitTables_, commitWriters_;
  std::vector<TOVDBJournalTarget> commitTargets_;
  std::vector<TOVDBEngineFile*> commitFiles_;
  bool clearing_ = false;
  std::vector<std::unique_ptr<TOVDBTableManager>> tables_;  // sorted by name, case ignored
  std::vector<TOVDBTableManager*> transactionTables_;
  std::vector<TOVDBDatabaseCursor*> cursors_;
  std::vector<TOVDBDatabaseStatement*> statements_;
  uint16_t useCount_ = 0;
  bool closing_ = false;
  bool inTransaction_ = false;
  bool restricted_ = false;
  TOVDBTransactionKind kind_ = TOVDBTransactionKind::None;
  // Tables whose commit failed after they left the transaction.
  std::vector<TOVDBTableManager*> unwritten_;
  void* progressContext_ = nullptr;
  TOVDBDatabaseProgressFn progressHandler_;
  void* logContext_ = nullptr;
  TOVDBDatabaseLogFn logHandler_;
  mutable TOVDBTableSessionSettings settings_;

  // ==== Backup and restore (database_backup.cpp) ====
 public:
  // The listed tables into one backup file, plain (level 0) or compressed.
  // False after logging the error line; a failed backup leaves no file.
  // ProgressWanted and LogWanted matter only to a remote database.
  bool Backup(std::string_view backupFileName, std::string_view description, bool progressWanted, bool logWanted,
              const std::vector<std::string>& tableNames, uint8_t compressionLevel);
  // What a backup file holds; false for a missing or invalid file.
  bool GetBackupInfo(std::string_view backupFileName, std::string& description, double& backupTime,
                     std::vector<std::string>& tableNames);
  // The listed tables written back from a backup file, each table's files
  // swapped in together once all of them are complete. False after logging
  // the error line; tables restored before the failure stay restored.
  bool Restore(std::string_view backupFileName, const std::vector<std::string>& tableNames, bool progressWanted,
               bool logWanted);
  // The clock of backup times and log lines (local time as TDateTime); the
  // system's when empty.
  void SetBackupClock(std::function<double()> clock) { backupClock_ = std::move(clock); }

 private:
  struct TBackupRestoreFile;
  void RemoteBackupCallback(uint16_t kind, TOVDBRemoteRequestFrame& frame);
  // One of 131 and 133: the handle, what Put adds, the 1-byte result.
  bool RemoteBackupRequest(uint16_t code, const std::function<void(TOVDBRemoteRequestFrame&)>& put);
  double BackupNow() const;
  std::string BackupTimeText() const;
  void BackupTableFile(TOVDBEngineFile& backup, TOVDBEngineFile& file, uint8_t level);
  // Writes the table's files under temporary names into Files; nothing is
  // replaced yet.
  void RestoreTableFiles(TOVDBEngineFile& backup, std::string_view requested, int32_t blobFields,
                         int64_t dataSize, std::vector<TBackupRestoreFile>& files);
  void SkipTableFiles(TOVDBEngineFile& backup, int32_t blobFields, int64_t dataSize);
  void RestoreTableFile(TOVDBEngineFile& backup, TBackupRestoreFile& file, int64_t size);
  void SwapInRestoredFiles(std::vector<TBackupRestoreFile>& files);
  std::function<double()> backupClock_;
};

}  // namespace ov::dbengine
