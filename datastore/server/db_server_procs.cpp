/*
 * Registers users, databases and access rights with the remote database server and reads or
 * changes its settings. Most functions get a fresh session from OpenAdminSession, read a list of
 * names, and act only when the wanted entry is absent or present, so a repeated call does not add
 * the same thing twice. The session is held by a unique_ptr and is freed on each way out,
 * exceptions included. Many functions turn an exception into false or an error text, but some let
 * it through, so check which before relying on the result. The one piece of shared state is the
 * installed source of archive names.
 */
#include "datastore/server/db_server_procs.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "datastore/access/db_binding.h"
#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "datastore/server/db_server_handler.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/hub_posting.h"
#include "platform/text.h"

namespace ov::datastore {

using dbengine::TOVDBSession;
using foundation::StringList;
using platform::HWND;

namespace {

// Not owned here. Null until a list is installed, which AddAllArchivesToDB treats as no archives;
// the object must stay alive until it is replaced or reset to null.
TDBServerArchiveNames* archiveNames = nullptr;

void Log(HWND hub, const std::string& text) {
  if (hub != 0) foundation::PostLogLine(hub, "Main Thread", text, false);
}

void ErrorRecord(HWND hub, const char* procedure, const std::exception& e) {
  if (hub != 0) foundation::PostErrorLog(hub, "DBPROCS", "DBServerProcs", procedure, e.what());
}

bool Listed(const StringList& list, std::string_view name) { return NameListed(list, name); }

// This and the two helpers below ask the server on each call and keep nothing, so a list read
// after a change is a new answer.
StringList UserNames(TOVDBSession& s) {
  StringList list;
  s.GetRemoteUserNames(list);
  return list;
}
StringList DatabaseNames(TOVDBSession& s) {
  StringList list;
  s.GetRemoteDatabaseNames(list);
  return list;
}
StringList DatabaseUsers(TOVDBSession& s, const std::string& database) {
  StringList list;
  s.GetRemoteDatabaseUserNames(database, list);
  return list;
}

// The limit counts bytes: a text of 300 bytes keeps its first 255.
std::string Cut255(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}

// The whole name is upper-cased, prefix included: "Desk1" gives "FAX CLIENT ON DESK1". Lookups
// through NameListed ignore case, so they may use the unconverted spelling.
std::string ClientUserName(const std::string& client) { return platform::UpperCp1252(kClientUserPrefix + client); }

}  // namespace

bool NameListed(const StringList& list, std::string_view name) {
  for (const std::string& entry : list)
    if (platform::SameTextCp1252(entry, name)) return true;
  return false;
}

// After a cut the search resumes at the same position, because the text that followed has moved
// there. "FAX CLIENT ON FAX CLIENT ON PC" therefore ends as "PC".
std::string WithoutClientPrefix(std::string user) {
  const std::string prefix = kClientUserPrefix;
  for (size_t at = user.find(prefix); at != std::string::npos; at = user.find(prefix, at)) user.erase(at, prefix.size());
  return user;
}

void SetDBServerArchiveNames(TDBServerArchiveNames* names) { archiveNames = names; }

// The settings must all be in place before SetActive(true), which makes the connection with them.
// A failed log-on leaves as an exception, so a returned session is active and a caller need not
// test for null.
std::unique_ptr<TOVDBSession> OpenAdminSession(bool ping) {
  auto s = std::make_unique<TOVDBSession>();
  s->SetAutoSessionName(true);
  s->SetSessionType(dbengine::stRemote);
  s->SetRemoteAddress(kDBServerAddress);
  s->SetRemotePort(static_cast<uint16_t>(GetDBServerAdminPort()));
  s->SetRemoteEncryption(true);
  s->SetRemoteEncryptionPassword(DBServerEncryptionPassword(s->RemoteEncryptionPassword()));
  s->SetRemoteTimeout(DBServerTimings().RequestTimeoutSeconds);
  s->SetRemoteUser(kDBServerAdminUser);
  s->SetRemotePassword(DBServerAdminPassword());
  if (ping) {
    s->SetRemotePing(true);
    s->SetRemotePingInterval(30);
  }
  s->SetActive(true);
  return s;
}

// The record starts from its own defaults, not from the server's present settings, so a field left
// unassigned here would be sent with its default. `error` is written only on failure.
bool SetDBServerConfig(const foundation::TDBConfig& config, std::string& error) {
  try {
    auto s = OpenAdminSession(false);
    TOVDBSession::TRemoteServerConfig c;
    c.LoginsDenied = config.DenyLogins != 0;
    c.MaxConnections = config.MaxConnections;
    // The two sides name this setting differently; GetDBServerConfig must keep the same pairing.
    c.IdleTimeout = config.ConnectTimeout;
    c.DeadSessionCheckInterval = config.DeadSessionInterval;
    c.DeadSessionExpiry = config.DeadSessionExpiry;
    c.MaxDeadSessions = config.MaxDeadSessions;
    c.TempDirectory = config.TempFolder;
    c.AllowedAddresses = config.AuthorizedAddresses;
    c.BlockedAddresses = config.BlockedAddresses;
    s->ModifyRemoteServerConfig(c);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// The reverse of SetDBServerConfig: a setting added to one must be added to the other. Null means
// failure, with the reason in `error`. DenyLogins comes back as 1 or 0, so a 5 that was written
// reads as 1.
std::unique_ptr<foundation::TDBConfig> GetDBServerConfig(std::string& error) {
  auto config = std::make_unique<foundation::TDBConfig>();
  try {
    auto s = OpenAdminSession(false);
    TOVDBSession::TRemoteServerConfig c;
    s->GetRemoteServerConfig(c);
    config->DenyLogins = c.LoginsDenied ? 1 : 0;
    config->MaxConnections = c.MaxConnections;
    config->ConnectTimeout = c.IdleTimeout;
    config->DeadSessionInterval = c.DeadSessionCheckInterval;
    config->DeadSessionExpiry = c.DeadSessionExpiry;
    config->MaxDeadSessions = c.MaxDeadSessions;
    config->TempFolder = c.TempDirectory;
    config->AuthorizedAddresses = c.AllowedAddresses;
    config->BlockedAddresses = c.BlockedAddresses;
    return config;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

// The temporary session lives until the end of the statement. A failed log-on throws to the caller
// instead of giving a count.
int GetDBServerSessionCount() { return OpenAdminSession(false)->GetRemoteSessionCount(); }

bool GetDBServerSessionInfo(int number, TOVDBSession::TRemoteSessionInfo& info) {
  return OpenAdminSession(false)->GetRemoteSessionInfo(number, info);
}

// Throws when the server cannot be asked, so false means only that the user is not listed.
bool DBServerUserExists(const std::string& userName) { return Listed(UserNames(*OpenAdminSession(false)), userName); }

// The user and its rights on the database are checked separately, since a user may exist and still
// lack rights here. If the second step fails, the next call finds the user and goes on with the
// rights.
bool AddServerToDBServer(const std::string& database, const std::string& userName, HWND hub) {
  try {
    auto s = OpenAdminSession(false);
    if (!Listed(UserNames(*s), userName))
      s->AddRemoteUser(userName, MakeServerDBUserPassword(userName), "Fax Server: " + userName, false, 100);
    if (!Listed(DatabaseUsers(*s, database), userName)) s->AddRemoteDatabaseUser(database, userName, kServerUserRights);
    return true;
  } catch (const std::exception& e) {
    ErrorRecord(hub, "AddServerToDBServer", e);
    return false;
  }
}

bool AddClientToDBServer(const std::string& database, const std::string& clientName, HWND hub) {
  try {
    auto s = OpenAdminSession(false);
    // Read before anything is created, so a database whose users cannot be listed ends the call
    // without leaving a new user behind.
    const StringList users = DatabaseUsers(*s, database);
    const std::string user = ClientUserName(clientName);
    // This check opens a second administration session while `s` is still active.
    if (!DBServerUserExists(kClientUserPrefix + clientName)) {
      s->AddRemoteUser(user, platform::UpperCp1252(clientName), "Client: " + clientName, false, 100);
      Log(hub, clientName + " registered as USER with DB Server");
    } else {
      Log(hub, clientName + " already registered as USER with DB Server");
    }
    if (!Listed(users, kClientUserPrefix + clientName)) {
      s->AddRemoteDatabaseUser(database, user, kClientUserRights);
      Log(hub, clientName + " registered with DB Server Database");
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool AddAllClientsToDBServer(HWND hub) {
  StringList names;
  foundation::GetNetworkClientNames(names);
  bool ok = true;
  // The call stands to the left of &&, so a failure does not keep the remaining clients from being
  // tried. With `ok` first, they would be skipped. No clients at all counts as success.
  for (const std::string& name : names) ok = AddClientToDBServer(kServerDatabaseName, name, hub) && ok;
  return ok;
}

bool AddClientsToDBAddressBook(HWND) {
  try {
    // The temporary session is freed at the end of this statement, before AddClientToDBServer
    // opens its own.
    StringList databases = DatabaseNames(*OpenAdminSession(false));
    StringList names;
    foundation::GetNetworkClientNames(names);
    bool ok = true;
    for (const std::string& database : databases) {
      // Picks address books by name: "OVServerAB Sales" is taken, "OVServerArchiveDB Sales" is
      // passed over.
      if (database.find(kAddressBookDatabasePrefix) == std::string::npos) continue;
      for (const std::string& name : names) ok = AddClientToDBServer(database, name, 0) && ok;
    }
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

// Takes the client's bare name and removes the first user that matches it; finding none is also
// success.
bool RemoveClientFromDBServer(const std::string& clientName, HWND hub) {
  try {
    auto s = OpenAdminSession(false);
    const std::string prefix = kClientUserPrefix;
    for (const std::string& user : UserNames(*s)) {
      // "FAX CLIENT ON DESK1" loses the 14 characters of the prefix and is compared as "DESK1". A
      // user without the prefix is compared by its full name.
      const std::string rest = user.find(prefix) != std::string::npos && user.size() >= prefix.size()
                                   ? user.substr(prefix.size())
                                   : user;
      if (!platform::SameTextCp1252(rest, clientName)) continue;
      // A user without rights there has none to revoke: asking would fail
      // after the user is gone.
      const bool holder = Listed(DatabaseUsers(*s, kServerDatabaseName), user);
      s->DeleteRemoteUser(user);
      if (holder) s->DeleteRemoteDatabaseUser(kServerDatabaseName, user);
      Log(hub, user + " REMOVED as USER with DB Server");
      break;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// `clients` holds bare names and must be complete: each prefixed user not on it is deleted, so an
// empty list removes them all.
bool RemoveUnknownClientUsers(const StringList& clients) {
  try {
    TOVDBSession s;
    s.SetAutoSessionName(true);
    OpenDBSession(s, true);
    // OpenDBSession may yield a session that is not remote; then there are no server users to
    // prune.
    if (s.SessionType() != dbengine::stRemote) return true;
    const size_t prefixSize = std::string_view(kClientUserPrefix).size();
    for (const std::string& user : UserNames(s)) {
      // Users without the client prefix, such as the fax server's own, are never candidates.
      if (user.size() < prefixSize || !platform::SameTextCp1252(user.substr(0, prefixSize), kClientUserPrefix)) continue;
      if (Listed(clients, WithoutClientPrefix(user))) continue;
      // One try for each user, so a failed deletion costs only that user. If the first call
      // throws, the second is skipped for that user.
      try {
        s.DeleteRemoteUser(user);
        s.DeleteRemoteDatabaseUser(kServerDatabaseName, user);
      } catch (const std::exception&) {
        // The walk goes on.
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool GetDBServerDatabaseUsers(const std::string& database, StringList& list) {
  list.clear();
  try {
    list = DatabaseUsers(*OpenAdminSession(false), database);
    return true;
  } catch (const std::exception&) {
    list.clear();
    return false;
  }
}

// Records are appended and `list` is not cleared first. After a failure it still holds those read
// so far.
bool GetDBServerDatabases(std::vector<TDBServerDatabaseRecord>& list) {
  try {
    auto s = OpenAdminSession(false);
    for (const std::string& name : DatabaseNames(*s)) {
      std::string description, folder;
      s->GetRemoteDatabase(name, description, folder);
      list.push_back({Cut255(name), Cut255(description), Cut255(folder)});
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool GetDBServerDatabaseInfo(const std::string& database, std::string& folder, std::string& error) {
  folder.clear();
  error.clear();
  try {
    auto s = OpenAdminSession(false);
    std::string description;
    s->GetRemoteDatabase(database, description, folder);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Corrects the folder of a registered database; one that is not registered is left alone, not
// added. An empty `database` means kServerDatabaseName.
void SetDBServerDatabasePath(const std::string& folder, const std::string& database) {
  const std::string name = database.empty() ? std::string(kServerDatabaseName) : database;
  auto s = OpenAdminSession(true);
  if (s->SessionType() != dbengine::stRemote) return;
  try {
    if (!Listed(DatabaseNames(*s), name)) return;
    std::string description, current;
    // The description is fetched as well because ModifyRemoteDatabase takes both, and it is passed
    // back unchanged.
    s->GetRemoteDatabase(name, description, current);
    if (!platform::SameTextCp1252(current, folder)) s->ModifyRemoteDatabase(name, description, folder);
  } catch (const std::exception&) {
    // Only a failed log-on reaches the caller.
  }
}

bool AddDBToDBServer(HWND hub) {
  Log(hub, "AddDBToDBServer");
  try {
    auto s = OpenAdminSession(true);
    // Database and rights are added together. When the database is already listed, neither is
    // touched and the result is true.
    if (s->SessionType() == dbengine::stRemote && !Listed(DatabaseNames(*s), kServerDatabaseName)) {
      const std::string data = foundation::GetDataPath();
      const std::string user = ServerDBUserName();
      s->AddRemoteDatabase(kServerDatabaseName, "Orvane Fax Server Database", data);
      s->AddRemoteDatabaseUser(kServerDatabaseName, user, kServerUserRights);
      Log(hub, "Path: " + data + " added to server database: " + kServerDatabaseName);
      Log(hub, "User: " + user + " added to server database: " + kServerDatabaseName);
    }
    return true;
  } catch (const std::exception& e) {
    ErrorRecord(hub, "AddDBToDBServer", e);
    return false;
  }
}

bool AddDatabaseToDBServer(const std::string& database, const std::string& description, const std::string& folder) {
  try {
    auto s = OpenAdminSession(true);
    // An existing database keeps its description and folder, whatever was passed in.
    if (Listed(DatabaseNames(*s), database)) return true;
    s->AddRemoteDatabase(database, description, folder);
    s->AddRemoteDatabaseUser(database, ServerDBUserName(), kServerUserRights);
    // Success is read from a new listing, not inferred from the lack of an exception.
    return Listed(DatabaseNames(*s), database);
  } catch (const std::exception&) {
    return false;
  }
}

// Checks database and rights separately, so an archive registered without its user gets the rights
// on a later call.
bool AddArchiveToDBServer(const std::string& archive, const std::string& folder) {
  try {
    auto s = OpenAdminSession(false);
    const std::string database = kArchiveDatabasePrefix + archive;
    if (!Listed(DatabaseNames(*s), database)) s->AddRemoteDatabase(database, "Fax Server Archive", folder);
    const std::string user = ServerDBUserName();
    if (!Listed(DatabaseUsers(*s, database), user)) s->AddRemoteDatabaseUser(database, user, kServerUserRights);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool AddAllArchivesToDB(HWND hub) {
  try {
    const StringList archives = archiveNames != nullptr ? archiveNames->Names() : StringList{};
    auto s = OpenAdminSession(true);
    // Read once before the loop and not updated by it, so the archive names must differ by more
    // than case. An exception ends the walk, and the archives after it wait for the next call.
    const StringList databases = DatabaseNames(*s);
    for (const std::string& archive : archives) {
      const std::string database = kArchiveDatabasePrefix + archive;
      if (Listed(databases, database)) continue;
      s->AddRemoteDatabase(database, "Fax Server Archive", foundation::GetArchivePath(archive));
      s->AddRemoteDatabaseUser(database, ServerDBUserName(), kServerUserRights);
    }
    return true;
  } catch (const std::exception& e) {
    ErrorRecord(hub, "AddAllArchivesToDB", e);
    return false;
  }
}

bool RemoveArchiveFromDBServer(const std::string& archive) {
  try {
    auto s = OpenAdminSession(false);
    const std::string database = kArchiveDatabasePrefix + archive;
    if (Listed(DatabaseNames(*s), database)) {
      // The right is revoked while the database is still registered; an archive that is not listed
      // counts as removed.
      s->DeleteRemoteDatabaseUser(database, ServerDBUserName());
      s->DeleteRemoteDatabase(database);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool AddAddressBookToDBServer(const std::string& book, const std::string& folder) {
  try {
    auto s = OpenAdminSession(false);
    const std::string database = kAddressBookDatabasePrefix + book;
    const StringList databases = DatabaseNames(*s);
    StringList clients;
    foundation::GetNetworkClientNames(clients);
    if (!Listed(databases, database)) s->AddRemoteDatabase(database, "Fax Server Central Address Book", folder);
    const std::string user = ServerDBUserName();
    if (!Listed(DatabaseUsers(*s, database), user)) s->AddRemoteDatabaseUser(database, user, kServerUserRights);
    bool ok = true;
    for (const std::string& client : clients) ok = AddClientToDBServer(database, client, 0) && ok;
    // False can also mean that the book is registered but some client could not be added.
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

// Only failures to revoke a single user are swallowed. A failed log-on, listing or database
// deletion throws to the caller, and the folder then stays.
bool RemoveAddressBookFromDBServer(const std::string& book, const std::string& folder) {
  auto s = OpenAdminSession(false);
  const std::string database = kAddressBookDatabasePrefix + book;
  for (const std::string& user : DatabaseUsers(*s, database)) {
    try {
      s->DeleteRemoteDatabaseUser(database, user);
    } catch (const std::exception&) {
      // The next one.
    }
  }
  s->DeleteRemoteDatabase(database);
  std::error_code ec;
  // Only an empty folder is removed; one that still has files, or cannot be examined, is left, and
  // a failed removal is ignored.
  if (!folder.empty() && std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
  return true;
}

// Sends the request and returns; it does not tell whether the server's process has ended.
void StopDBServer() {
  try {
    OpenAdminSession(false)->StopRemoteServer();
  } catch (const std::exception&) {
    // Nothing to stop.
  }
}

}  // namespace ov::datastore
