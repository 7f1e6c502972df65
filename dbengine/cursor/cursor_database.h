// What a cursor needs of the database it was created on: the shared table
// managers, the cursor list, the open transaction and the session settings
// that cursors obey. The database manager answers it; tests give their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBDatabaseManager;
class TOVDBTableManager;
class TOVDBTableDatabase;
struct TOVDBTableDefinition;

class TOVDBCursorDatabase {
 public:
  virtual ~TOVDBCursorDatabase() = default;

  // The database's name in messages.
  virtual std::string GetDatabaseName() const = 0;
  // The shared table manager of the table, opened (and counted unless
  // NoCount). Raises what the table's open raises.
  virtual TOVDBTableManager& OpenTable(std::string_view name, std::string_view displayName, bool validateHeaders,
                                       bool noCount, bool noTransaction, bool temporary, bool exclusive) = 0;
  virtual void CloseTable(TOVDBTableManager& table, bool discard, bool noCount) = 0;

  virtual void AddCursor(TOVDBCursor* cursor) = 0;
  virtual void RemoveCursor(TOVDBCursor* cursor) = 0;
  // Commits the database's open transaction, if any.
  virtual void CommitIfActive() = 0;

  // ---- Session settings ----
  virtual bool StrictChangeDetection() const = 0;
  // Progress reports per operation; 0 means one report at the end.
  virtual uint16_t ProgressSteps() const = 0;

  // ---- Tables as files (a host that makes no tables refuses with 11013) ----
  // Name as a table of the host (open, or as a data file).
  virtual bool TableExists(std::string_view name, bool temporary);
  // New files, the table open exclusively for its creator; a failure leaves
  // none of the files it made.
  virtual TOVDBTableManager& CreateTableFiles(std::string_view name, bool temporary,
                                              const TOVDBTableDefinition& definition);
  // 11013 while another user has the table open.
  virtual void DeleteTable(std::string_view name);
  // Within the host's folder; ToBackup: the backup extensions.
  virtual void RenameTable(std::string_view oldName, std::string_view newName, bool toBackup);
  // Into Target's folder under NewName.
  virtual void MoveTable(std::string_view name, TOVDBCursorDatabase& target, std::string_view newName);
  virtual TOVDBLockProtocol LockProtocol() const { return lpPessimistic; }
  // The session's last stored auto-increment value.
  virtual void SetLastAutoIncValue(int32_t /*value*/) {}
  // What trigger and error hooks receive (none for other hosts).
  virtual TOVDBSessionManager* Session() { return nullptr; }
  virtual TOVDBDatabaseManager* Manager() { return nullptr; }
  // The folder and passwords of the database's tables; null when unknown.
  virtual TOVDBTableDatabase* TableFiles() { return nullptr; }
};

}  // namespace ov::dbengine
