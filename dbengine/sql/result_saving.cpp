// A finished result set kept as a table of its own, and the names that a
// remote client may give for tables the server writes.
#include <algorithm>
#include <string>
#include <string_view>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// A plain name: no folders, no drive, no climbing, no control characters.
bool IsPlainName(std::string_view name) {
  if (name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32;
  });
}

}  // namespace

void ConfineServerTableName(TOVDBSessionManager* session, std::string_view databaseName, std::string_view tableName) {
  if (!session || !session->IsServerSide()) return;
  // A server database is named, never reached by its folder.
  if (IsPlainName(databaseName) && IsPlainName(tableName) && !tableName.empty()) return;
  TOVDBErrorContext context;
  context.TableName = std::string(tableName);
  context.DatabaseName = std::string(databaseName);
  session->Engine().RaiseError(OVDB_OSEACCES, context);
}

void TOVDBQueryManager::SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag) {
  TOVDBCursor* cursor = ResultIsSourceCursor ? DrivingTable()->Cursor : TargetCursor;
  if (!cursor) RaiseExecutionError("The statement has no result set to save");
  ConfineServerTableName(Session(), databaseName, tableName);
  // Flag only travels in a request to a database server; a local copy has
  // no use for it.
  static_cast<void>(flag);
  cursor->SetProgressCallback(this, &TOVDBQueryManager::ForwardProgress);
  try {
    cursor->CopyTable(databaseName, tableName, true, true, true);
  } catch (...) {
    cursor->SetProgressCallback(nullptr, nullptr);
    throw;
  }
  cursor->SetProgressCallback(nullptr, nullptr);
}

void TOVDBStatementManager::SaveResult(const std::string& databaseName, const std::string& tableName,
                                       bool progressWanted) {
  static_cast<void>(progressWanted);
  if (remote_) {
    RemoteSaveResult(databaseName, tableName);
    return;
  }
  if (!queryManager_) RaiseExecutionError("The statement has not been prepared");
  queryManager_->SaveResult(databaseName, tableName, 0);
}

}  // namespace ov::dbengine
