// The administration port's dispatch, connect, reconnect, login and logout.
#include "dbengine/server/admin_thread.h"

#include <algorithm>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"

namespace ov::dbengine::server {

// Only the ID is kept, not the pointer; ExecuteRequest looks the session up again for each
// request, so one removed in the meantime is simply not found.
void TOVDBAdminThread::BindSession(TOVDBBaseSession& session) { sessionID_.store(session.SessionID()); }

void TOVDBAdminThread::EndConnection() {
  // The exchange takes the ID once, so a second call, or one after Logout, finds 0 and touches no
  // session. The session is disconnected here, not removed, which leaves Reconnect something to
  // find.
  const uint32_t id = sessionID_.exchange(0);
  TOVDBBaseServerThread::EndConnection();
  if (id != 0) server_.DisconnectAdminSession(id, this);
}

// The result is always false, so that Connect, Reconnect and Login can refuse in one return
// statement.
bool TOVDBAdminThread::Refuse(uint16_t code, uint8_t category, const char* text, uint32_t sessionID,
                              const std::string& user) {
  EmptyErrorReply(code);
  Log(TOVDBLogEventType::Warning, category, text, sessionID, user);
  return false;
}

void TOVDBAdminThread::ExecuteRequest(uint16_t code, bool nested) {
  if (ConnectionRequest(code, nested)) return;
  // A session found here must go back through ReleaseSession on every way out: at the normal end,
  // and in the outer catch for whatever the inner one does not take. With null there is nothing to
  // release.
  TOVDBAdminSession* session = server_.FindAdminSession(sessionID_.load());
  if (session == nullptr) {
    InvalidRequestReply();
    return;
  }
  try {
    // Tested before CheckLoggedIn, since a login is what gives the session its user.
    if (code == REQUEST_LOGIN) {
      Login(session);
    } else if (CheckLoggedIn(session)) {
      try {
        if (!ExecuteAdminRequest(code, session)) InvalidRequestReply();
      } catch (const std::exception& e) {
        // An error raised by a request ends here as its reply and does not leave this method.
        ErrorReply(e, session->UserName());
      }
    }
  } catch (...) {
    server_.ReleaseSession(session);
    throw;
  }
  server_.ReleaseSession(session);
}

bool TOVDBAdminThread::Connect() {
  try {
    const int64_t version = ReadConnectItems();
    // Whole-number division leaves the major version: 40900 gives 4 and passes, while 39999 gives
    // 3 and 50000 gives 5, and both are refused.
    if (version / 10000 != 4)
      return Refuse(OVDB_REMOTEVERSION, kLogCategoryConnectionLimit,
                    "Admin connection rejected, incorrect client version", 0);
    // Whatever the main port's setting says.
    if (!encrypted_.load())
      return Refuse(OVDB_REMOTEENCRYPTREQ, kLogCategoryConnectionLimit,
                    "Admin connection rejected, encrypted connection required", 0);
    if (!server_.Configuration().IsAddressAllowed(RemoteAddress()))
      return Refuse(OVDB_REMOTEADDRESSBLOCK, kLogCategoryAddressBlocked, "Admin connection rejected, address is blocked",
                    0);
    TOVDBAdminSession* session = nullptr;
    try {
      session = server_.CreateAdminSession(this);
    } catch (...) {
      // An ID bound before the failure must not stay, or EndConnection would later try to
      // disconnect it.
      sessionID_.store(0);
      throw;
    }
    AcceptConnection(session);
    Log(TOVDBLogEventType::Information, kLogCategoryConnect, "Admin connection accepted", sessionID_.load());
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, {});
    return false;
  }
}

bool TOVDBAdminThread::Reconnect() {
  try {
    // The version is not tested here.
    uint32_t id = 0;
    const std::string identity = ReadReconnectItems(id);
    if (!encrypted_.load())
      return Refuse(OVDB_REMOTEENCRYPTREQ, kLogCategoryConnectionLimit,
                    "Admin re-connection rejected, encrypted connection required", id);
    if (!server_.Configuration().IsAddressAllowed(RemoteAddress()))
      return Refuse(OVDB_REMOTEADDRESSBLOCK, kLogCategoryAddressBlocked,
                    "Admin re-connection rejected, address is blocked", id);
    // As on the main port, only the identity text names a session.
    std::string user;
    // Kept apart from the session pointer so that the two refusals differ: null means not found, a
    // session with admitted false means that its user could not be given another connection. A
    // session without a user is admitted uncounted.
    bool admitted = false;
    TOVDBAdminSession* session =
        identity.empty() ? nullptr
                         : server_.ReconnectAdminSession(this, id, &user, [&](TOVDBBaseSession& s) {
                             admitted = s.UserName().empty() || server_.Configuration().AddUserConnection(s.UserName());
                             s.HoldsUserConnection = admitted && !s.UserName().empty();
                           });
    if (session == nullptr)
      return Refuse(OVDB_REMOTECONNECT, kLogCategoryReconnectNotFound, "Admin re-connection rejected, session not found",
                    id);
    if (!admitted)
      return Refuse(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit,
                    "Admin re-connection rejected, max user connections reached", id, user);
    EmptyReply();
    Log(TOVDBLogEventType::Information, kLogCategoryReconnect, "Admin re-connection accepted", id, user);
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, {});
    return false;
  }
}

bool TOVDBAdminThread::Login(TOVDBAdminSession* session) {
  try {
    std::string user, password;
    const bool valid = ReadLoginBlock(user, password);
    TOVDBServerConfiguration& config = server_.Configuration();
    const uint32_t id = session->SessionID();
    // A login block that is not valid skips CheckLogin and is answered like a wrong password.
    const bool checked = valid && config.CheckLogin(user, password);
    std::fill(password.begin(), password.end(), '\0');
    // The admin port does not look at the deny-logins setting.
    if (!checked) {
      pendingDelayMs_ = server_.LoginThrottle().Failed(RemoteAddress());
      return Refuse(OVDB_REMOTEINVLOGIN, kLogCategoryInvalidLogin, "Invalid admin login", id, user);
    }
    server_.LoginThrottle().Succeeded(RemoteAddress());
    if (!config.IsAdministrator(user))
      return Refuse(OVDB_REMOTENOTADMIN, kLogCategoryInvalidLogin, "Invalid admin login", id, user);
    // The connection is taken before the session gets its user, so a refusal here does not put the
    // name on the session.
    if (!TakeUserConnection(session, user))
      return Refuse(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit,
                    "Admin connection rejected, max user connections reached", id, user);
    server_.SetAdminSessionUser(session, user);
    EmptyReply();
    Log(TOVDBLogEventType::Information, kLogCategoryLogin, "Admin login", id, user);
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, session->UserName());
    return false;
  }
}

void TOVDBAdminThread::Logout() {
  const uint32_t id = sessionID_.load();
  // Removed, not just disconnected, so there is no session left to reconnect to. The ID is cleared
  // before the socket is closed, so that EndConnection finds 0 and leaves the session alone.
  if (id != 0) server_.RemoveAdminSession(id);
  sessionID_.store(0);
  CloseSocket();
}

void TOVDBAdminThread::EmptyReply() {
  SetReplyCode(0);
  BeginReply();
  FinishReply();
}

}  // namespace ov::dbengine::server
