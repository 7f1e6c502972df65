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
  virtual TOVDBLockProtocol LockProtocol() const { return lpPessimistic; }
  // The session's last stored auto-increment value.
  virtual void SetLastAutoIncValue(int32_t /*value*/) {}
  // What trigger and error hooks receive (none for other hosts).
  virtual TOVDBSessionManager* Session() { return nullptr; }
  virtual TOVDBDatabaseManager* Manager() { return nullptr; }
};

}  // namespace ov::dbengine
