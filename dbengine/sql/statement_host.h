// What an engine statement needs of its database, its session and the
// cursors it opens, as one narrow interface.
//
// The statement layer names the database, asks for rights and hands back
// what it opened through this interface only, so that it never reaches
// into the table layer's objects. The database layer gives every statement
// its host; tests give a small one of their own. A host outlives every
// statement made on it.
#pragma once

#include <cstdint>
#include <string>

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBDatabaseManager;
class TOVDBSessionManager;

// Engine rights of a statement kind.
enum : uint8_t {
  RIGHT_READ = 0, RIGHT_INSERT = 1, RIGHT_UPDATE = 2, RIGHT_DELETE = 3, RIGHT_CREATE = 4,
  RIGHT_ALTER = 5, RIGHT_DROP = 6, RIGHT_RENAME = 7, RIGHT_MAINTAIN = 8, RIGHT_BACKUP = 9,
  RIGHT_RESTORE = 10,
};

class TOVDBStatementHost {
 public:
  virtual ~TOVDBStatementHost() = default;

  // The database object and its session; nil where a test has none.
  virtual TOVDBDatabaseManager* Database() = 0;
  virtual TOVDBSessionManager* Session() = 0;
  // The database's name (error contexts) and its folder (tables named
  // without a path); "Memory" names the in-memory database.
  virtual std::string DatabaseName() const = 0;
  virtual std::string DatabaseDirectory() const = 0;
  // The session's percentage between progress events.
  virtual uint8_t ProgressStepPercent() const = 0;
  // Raises the engine's error when the session lacks the right on the
  // database (only a server engine enforces rights).
  virtual void CheckRight(TOVDBDatabaseManager* database, uint8_t right) = 0;
  // Closes a cursor with the free option and frees it; frees it also when
  // closing raises, and then raises.
  virtual void CloseCursor(TOVDBCursor* cursor) = 0;
  // Drops a filter from a cursor.
  virtual void DropFilter(TOVDBCursor* cursor, int32_t filterHandle) = 0;
  // Releases a database opened for a table through the session.
  virtual void ReleaseDatabase(TOVDBDatabaseManager* database) = 0;
};

}  // namespace ov::dbengine
