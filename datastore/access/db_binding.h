// Binding a session and its dataset to the main database: through the
// database server (database "OVServerDB") when General "Use Database
// Server" is on and DBServerState is not 2, else the data folder directly.
//
// The decision is sticky: the first failed remote log-on sets
// DBServerState to 2 and falls back to the data folder, and later bindings
// of new sessions stay local until the state is set back (database server
// administration, main window). A failed log-on is logged to the hub once
// per change of state, with the engine's error number only (its text may
// name the user).
//
// Any thread may bind its own session; no lock is taken (DBServerState is
// a single atomic byte, and a race can only move it to 1 or 2).
#pragma once

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/state/stats_statements.h"

namespace ov::datastore {

// The main database on the database server.
inline constexpr const char* kServerDatabaseName = foundation::kDBServerDatabaseName;

// Configures and activates `session`; `admin` logs on as the database
// server's administrator on the administration port. A failed remote
// log-on never reaches the caller; a failed local activation does.
void OpenDBSession(dbengine::TOVDBSession& session, bool admin);

// OpenDBSession as the fax server's own user, then the dataset on the
// session, its DatabaseName "OVServerDB" when the session came out remote,
// else the data folder (GetDataPath).
void ConnectQueryToServerDB(dbengine::TOVDBSession& session, dbengine::TOVDBQuery& query);
void ConnectTableToServerDB(dbengine::TOVDBSession& session, dbengine::TOVDBTable& table);

}  // namespace ov::datastore
