// The database server's client users kept in step with clients.ovdata, and
// the server's sessions as the foundation asks for them (IsClientOnline).
#pragma once

#include <string>

#include "datastore/tables/data_folder_tables.h"
#include "foundation/state/run_state.h"

namespace ov::datastore {

// Adds a "FAX CLIENT ON " user with rights on "OVServerDB" for each client
// of the table that has none, and removes the client users whose client is
// no longer in the table; users without the client prefix are never
// touched. Nothing is asked while "Use Database Server" is off, and
// without an answering database server nothing changes.
void SyncDBServerUsers();

// The data folder's tables with the users' step installed.
class TServerDataFolderTables : public TMainDataFolderTables {
 public:
  void SyncDBServerUsers() override;
};

// The main-port sessions, each question over its own administration
// session; a server that does not answer has none.
class TAdminDBServerSessions : public foundation::TDBServerSessions {
 public:
  int SessionCount() override;
  bool SessionInfo(int number, std::string& userName, std::string& userAddress) override;
};

}  // namespace ov::datastore
