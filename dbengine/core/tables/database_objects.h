// The two kinds of object that layers above the tables make on a database
// and hand to it: cursors and SQL statements. The database owns them, frees
// them when it is destroyed and calls only what is declared here.
#pragma once

#include <cstdint>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

// What the database needs of a cursor made on it (the cursor layer's
// TOVDBCursor implements it). The database owns its cursors.
class TOVDBDatabaseCursor : public TOVDBHandleObject {
 public:
  // The database server's number of the twin cursor; 0 for a local one.
  virtual int32_t RemoteCursorHandle() const = 0;
  // Closes the cursor, giving its table back with Release (the database
  // closes); closing a closed cursor does nothing.
  virtual void Close(bool release) = 0;
  // Every callback of the cursor gets the thread as its context.
  virtual void SetCallbackThread(void* thread) = 0;
};

// What the database needs of an SQL statement made on it (the SQL layer's
// statement implements it). The database owns its statements.
class TOVDBDatabaseStatement : public TOVDBHandleObject {
 public:
  // Releases the statement's query machinery; a second call does nothing.
  virtual void FreeStatement() = 0;
  virtual void RebindCallbacks(void* serverThread) = 0;
};

}  // namespace ov::dbengine
