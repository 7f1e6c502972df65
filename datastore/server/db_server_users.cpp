/*
 * Compares the client users on the database server with the clients table in both directions, and
 * answers session questions through the server's administration calls. Surplus users are removed
 * before missing ones are added, both judged by the user list read once beforehand. The session
 * methods turn an exception into "no session", so their callers need no handler.
 */
#include "datastore/server/db_server_users.h"

#include <exception>

#include "datastore/access/db_binding.h"
#include "datastore/server/db_server_procs.h"
#include "datastore/tables/clients_table.h"
#include "foundation/settings/shared_registry.h"
#include "platform/text.h"

namespace ov::datastore {

void SyncDBServerUsers() {
  if (!foundation::UseDatabaseServer()) return;
  foundation::StringList clients;
  TClientsTableClass::GetClientNames(clients);
  // With the prefix in front, both lists hold full user names: client DESK1 is looked up as the
  // prefix followed by DESK1.
  for (std::string& name : clients) name = kClientUserPrefix + name;
  foundation::StringList users;
  GetDBServerDatabaseUsers(kServerDatabaseName, users);
  // Only client users go: the fax server's own and any other user that
  // holds rights there are not the table's.
  const size_t prefixSize = std::string_view(kClientUserPrefix).size();
  for (const std::string& user : users) {
    if (user.size() < prefixSize || !platform::SameTextCp1252(user.substr(0, prefixSize), kClientUserPrefix)) continue;
    if (!NameListed(clients, user)) RemoveClientFromDBServer(WithoutClientPrefix(user), 0);
  }
  // Each entry was given the prefix above, so substr cannot start past its end and yields the bare
  // client name again.
  for (const std::string& client : clients)
    if (!NameListed(users, client)) AddClientToDBServer(kServerDatabaseName, client.substr(prefixSize), 0);
}

void TServerDataFolderTables::SyncDBServerUsers() { datastore::SyncDBServerUsers(); }

int TAdminDBServerSessions::SessionCount() {
  try {
    return GetDBServerSessionCount();
  } catch (const std::exception&) {
    return 0;
  }
}

bool TAdminDBServerSessions::SessionInfo(int number, std::string& userName, std::string& userAddress) {
  try {
    dbengine::TOVDBSession::TRemoteSessionInfo info;
    if (!GetDBServerSessionInfo(number, info)) return false;
    userName = info.UserName;
    userAddress = info.UserAddress;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ov::datastore
