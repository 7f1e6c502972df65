// The statement host of a database whose statements open cursors: it
// closes and frees the source tables' cursors and drops their filters.
#pragma once

#include "dbengine/sql/database_statement_host.h"

namespace ov::dbengine {

class TOVDBCursorStatementHost : public TOVDBDatabaseStatementHost {
 public:
  using TOVDBDatabaseStatementHost::TOVDBDatabaseStatementHost;

  void CloseCursor(TOVDBCursor* cursor) override;
  void DropFilter(TOVDBCursor* cursor, int32_t filterHandle) override;
};

}  // namespace ov::dbengine
