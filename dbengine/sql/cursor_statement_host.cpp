#include "dbengine/sql/cursor_statement_host.h"

#include <exception>
#include <memory>

#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

void TOVDBCursorStatementHost::CloseCursor(TOVDBCursor* cursor) {
  // Freed also when closing raises; the error then passes on.
  std::unique_ptr<TOVDBCursor> owned(cursor);
  if (owned && owned->IsOpen()) owned->Close(true);
}

void TOVDBCursorStatementHost::DropFilter(TOVDBCursor* cursor, int32_t filterHandle) {
  if (cursor && filterHandle != 0) cursor->DropFilter(filterHandle);
}

}  // namespace ov::dbengine
