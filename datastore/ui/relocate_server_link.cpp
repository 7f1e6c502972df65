/*
 * Carries out the relocation dialog's requests to the database server over the administration
 * routines. Session listing, folder changes and address book registration go straight to those
 * routines, while stopping and starting the listener share one helper that opens a short-lived
 * administrator session. The helper and the client list turn exceptions into a plain result,
 * whereas SetDatabaseFolder throws when its check against the server's list fails, so its caller
 * has to be ready for that.
 */
#include "datastore/ui/relocate_server_link.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "datastore/access/db_binding.h"
#include "datastore/server/db_server_procs.h"
#include "dbengine/components/engine/session.h"
#include "foundation/settings/global_state.h"
#include "platform/text.h"

namespace ov::datastore::ui {

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The administrator's binding, remote when the server is in use.
template <class F>
bool OnRemoteAdminSession(F&& request) {
  // The session is local, so each request has its own and none is kept between stopping and
  // starting the listener.
  dbengine::TOVDBSession s;
  s.SetAutoSessionName(true);
  try {
    OpenDBSession(s, true);
    // A binding that is not remote has no server to ask, so the request is not run and the caller
    // gets false.
    if (s.SessionType() != dbengine::stRemote) return false;
    try {
      // True means the request was put to a remote session, even when it threw; false means it was
      // never made.
      request(s);
    } catch (const std::exception&) {
      // Asked; the server keeps its state.
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string RelocatedDatabaseName(const TRelocateRecord& record) {
  switch (record.Kind) {
    case rkMainDatabase: return kServerDatabaseName;
    case rkFailover: return kFailoverDatabaseName;
    case rkArchive:
    // Existing and planned archives share one naming scheme: an ArchiveName of "2019" gives the
    // archive prefix followed by "2019" for both kinds.
    case rkPlannedArchive: return kArchiveDatabasePrefix + record.ArchiveName;
    case rkAddressBook: return kAddressBookDatabasePrefix + record.BookName;
    case rkNone: break;
  }
  return {};
}

bool TAdminRelocateServer::InUse() { return foundation::DBServerState == 1; }

// Session numbers run from 1 to count. An exception part way keeps the clients gathered so far,
// and a client with two sessions is listed twice.
foundation::StringList TAdminRelocateServer::LoggedInClients() {
  foundation::StringList clients;
  const std::string prefix = kClientUserPrefix;
  try {
    const int count = GetDBServerSessionCount();
    for (int n = 1; n <= count; ++n) {
      dbengine::TOVDBSession::TRemoteSessionInfo info;
      if (!GetDBServerSessionInfo(n, info)) continue;
      // Sessions without an address are passed over, and the length test ensures that the prefix
      // can be cut off below.
      if (info.UserAddress.empty() || info.UserName.size() < prefix.size()) continue;
      if (!platform::SameTextCp1252(info.UserName.substr(0, prefix.size()), prefix)) continue;
      clients.push_back(Trimmed(info.UserName.substr(prefix.size())));
    }
  } catch (const std::exception&) {
    // No server, no sessions.
  }
  return clients;
}

bool TAdminRelocateServer::StopMainListener() {
  return OnRemoteAdminSession([](dbengine::TOVDBSession& s) { s.StopRemoteServer(); });
}

void TAdminRelocateServer::StartMainListener() {
  OnRemoteAdminSession([](dbengine::TOVDBSession& s) { s.StartRemoteServer(); });
}

void TAdminRelocateServer::SetDatabaseFolder(const TRelocateRecord& record, const std::string& folder) {
  const std::string database = RelocatedDatabaseName(record);
  SetDBServerDatabasePath(folder, database);
  // The routine ignores every error after the log-on: what counts is where
  // the database points now.
  std::vector<TDBServerDatabaseRecord> databases;
  if (!GetDBServerDatabases(databases)) throw std::runtime_error("The database server does not list its databases");
  // Folders are compared as text, not as paths, so the folder has to be spelled as the server
  // lists it, apart from differences SameTextCp1252 ignores.
  for (const TDBServerDatabaseRecord& d : databases)
    if (platform::SameTextCp1252(d.Name, database) && !platform::SameTextCp1252(d.Folder, folder))
      throw std::runtime_error("The database server's database " + database + " still uses " + d.Folder);
}

void TAdminRelocateServer::RegisterAddressBook(const std::string& book, const std::string& folder) {
  AddAddressBookToDBServer(book, folder);
}

}  // namespace ov::datastore::ui
