// The statement host of a database of a session: what an engine statement
// asks of its database and session, answered by the database manager and
// the session manager. Closing a cursor and dropping its filter belong to
// the cursor layer, so a host that can open cursors derives from this one
// and supplies CloseCursor and DropFilter.
//
// A host outlives every statement made on it; statements made on it join
// the database's statement list (statement_manager.cpp).
#pragma once

#include "dbengine/sql/statement_host.h"

namespace ov::dbengine {

class TOVDBDatabaseStatementHost : public TOVDBStatementHost {
 public:
  explicit TOVDBDatabaseStatementHost(TOVDBDatabaseManager& database) : database_(database) {}

  TOVDBDatabaseManager* Database() override { return &database_; }
  TOVDBSessionManager* Session() override;
  // "Memory" (as opened) for the in-memory database, else the database's
  // name for messages.
  std::string DatabaseName() const override;
  // The folder without its trailing delimiter.
  std::string DatabaseDirectory() const override;
  uint8_t ProgressStepPercent() const override;
  // Asks the session's right check on a server engine's own sessions only.
  void CheckRight(TOVDBDatabaseManager* database, uint8_t right) override;
  // Gives a database opened for a table back to the session.
  void ReleaseDatabase(TOVDBDatabaseManager* database) override;

 private:
  TOVDBDatabaseManager& database_;
};

}  // namespace ov::dbengine
