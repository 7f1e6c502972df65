/*
 * Activates a session on the main database, remotely or in the data folder, and points a query or
 * table at it. Both Connect functions go through BindDataSet, which opens the session first
 * because the type it ends up with decides the database name. DBServerState carries the outcome of
 * one log-on to the next call.
 */
#include "datastore/access/db_binding.h"

#include <exception>
#include <string>

#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "dbengine/core/engine/engine_errors.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/shared_registry.h"
#include "foundation/utils/hub_posting.h"

namespace ov::datastore {

using dbengine::stLocal;
using dbengine::stRemote;
using dbengine::TOVDBSession;

namespace {

constexpr uint8_t kStateServer = 1;
constexpr uint8_t kStateLocal = 2;

// The session is made inactive before its type changes; one that is already local is left as it
// is, active or not.
void MakeLocal(TOVDBSession& session) {
  if (session.SessionType() == stLocal) return;
  session.SetActive(false);
  session.SetSessionType(stLocal);
}

// The state a failed log-on moves away from; 2 once it has been logged.
void ReportFallback(uint8_t before, int code) {
  if (before == kStateLocal) return;
  foundation::PostLogLine(foundation::GetHubWindow(), "Main Thread",
                          "The database server could not be reached (error " + std::to_string(code) +
                              "): the data folder is used until the server is tested again",
                          false);
}

void BindDataSet(TOVDBSession& session, dbengine::TOVDBDBDataSet& dataSet) {
  OpenDBSession(session, false);
  dataSet.SetSessionName(session.SessionName());
  dataSet.SetDatabaseName(session.SessionType() == stRemote ? std::string(kServerDatabaseName)
                                                            : foundation::GetDataPath());
}

}  // namespace

void OpenDBSession(TOVDBSession& session, bool admin) {
  auto& state = foundation::DBServerState;
  if (!foundation::UseDatabaseServer()) {
    MakeLocal(session);
    session.SetActive(true);
    state = kStateLocal;
    return;
  }
  const int32_t port = admin ? GetDBServerAdminPort() : GetDBServerMainPort();
  const std::string user = admin ? std::string(kDBServerAdminUser) : ServerDBUserName();
  if (!admin && !session.Active()) session.SetRemoteUser(user);
  const uint8_t before = state;
  // In state 2 the session keeps its type and settings. Otherwise it is closed and set up again,
  // even if it was already connected.
  if (before != kStateLocal) {
    session.SetActive(false);
    session.SetSessionType(stRemote);
    session.SetRemoteHost("");
    session.SetRemoteAddress(kDBServerAddress);
    session.SetRemotePort(static_cast<uint16_t>(port));
    session.SetRemoteEncryption(true);
    session.SetRemoteEncryptionPassword(DBServerEncryptionPassword(session.RemoteEncryptionPassword()));
    session.SetRemotePing(true);
    session.SetRemotePingInterval(30);
    session.SetRemoteUser(user);
    session.SetRemotePassword(admin ? DBServerAdminPassword() : MakeServerDBUserPassword(user));
  }
  int code = 0;
  try {
    session.SetActive(true);
    if (session.SessionType() == stRemote) state = kStateServer;
  } catch (const dbengine::EOVDBEngineError& e) {
    code = e.ErrorCode();
  } catch (const std::exception&) {
    // Stands for a failure without an engine error number, since 0 means success below.
    code = 1;
  }
  if (code == 0) return;
  // The exception's text is dropped: it may carry the user's name.
  session.SetActive(false);
  MakeLocal(session);
  session.SetActive(true);
  // Set after the local activation: if that throws, the state stays as it was and nothing is
  // logged.
  state = kStateLocal;
  // Passes the earlier state, as the current one is now 2 and would suppress the log line.
  ReportFallback(before, code);
}

void ConnectQueryToServerDB(TOVDBSession& session, dbengine::TOVDBQuery& query) { BindDataSet(session, query); }
void ConnectTableToServerDB(TOVDBSession& session, dbengine::TOVDBTable& table) { BindDataSet(session, table); }

}  // namespace ov::datastore
