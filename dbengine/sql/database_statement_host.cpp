/*
 * Answers a statement's questions by reading the wrapped database manager and its session manager
 * anew at each call. No name, folder or progress step is kept here, so the database must outlive
 * the host.
 */
#include "dbengine/sql/database_statement_host.h"

#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

TOVDBSessionManager* TOVDBDatabaseStatementHost::Session() { return &database_.SessionManager(); }

std::string TOVDBDatabaseStatementHost::DatabaseName() const {
  return database_.IsMemory() ? database_.Name() : database_.GetDatabaseName();
}

std::string TOVDBDatabaseStatementHost::DatabaseDirectory() const {
  return RemoveTrailingPathDelimiter(database_.Directory());
}

uint8_t TOVDBDatabaseStatementHost::ProgressStepPercent() const {
  return database_.SessionManager().ProgressStepPercent();
}

// A null database stands for the host's own.
void TOVDBDatabaseStatementHost::CheckRight(TOVDBDatabaseManager* database, uint8_t right) {
  TOVDBSessionManager& session = database_.SessionManager();
  if (session.IsServerSide()) session.CheckDatabaseRight(database ? database : &database_, right);
}

// Closes through the given database's own session manager; null does nothing.
void TOVDBDatabaseStatementHost::ReleaseDatabase(TOVDBDatabaseManager* database) {
  if (database) database->SessionManager().CloseDatabase(database, false);
}

}  // namespace ov::dbengine
