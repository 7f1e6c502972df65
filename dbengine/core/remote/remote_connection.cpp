// The connection of a remote session: connect parameters, login, session
// parameters, reconnect of a lost connection into the same server session,
// keep-alive pings and logout.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "dbengine/core/base/ticks.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/storage/os_file_access.h"

namespace ov::dbengine {

namespace {

// The kernel's id of the thread that runs the connect or reconnect. It is not fixed for a session:
// a reconnect started by a ping sends the id of the ping thread.
uint32_t CallingThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The plain-exchange flag for one exchange, cleared in every case.
class PlainExchange {
 public:
  explicit PlainExchange(TOVDBRemoteExchange& exchange) : exchange_(exchange) { exchange_.SetPlainExchange(true); }
  // Sets the flag to false and does not bring back an earlier value, so two of these must not be
  // nested on one exchange.
  ~PlainExchange() { exchange_.SetPlainExchange(false); }
  PlainExchange(const PlainExchange&) = delete;
  PlainExchange& operator=(const PlainExchange&) = delete;

 private:
  TOVDBRemoteExchange& exchange_;
};

// A request being built, put back after an exchange that interrupts it.
class RequestAside {
 public:
  explicit RequestAside(TOVDBMessageWriter& writer) : writer_(writer), aside_(writer) {}
  ~RequestAside() { writer_ = std::move(aside_); }
  RequestAside(const RequestAside&) = delete;
  RequestAside& operator=(const RequestAside&) = delete;

 private:
  TOVDBMessageWriter& writer_;
  TOVDBMessageWriter aside_;
};

}  // namespace

std::string TOVDBRemoteExchange::ProcessText() {
  std::string name = GetComputerNameText();
  // Cuts the name to 15 bytes before the process id is added. For a computer named
  // DATABASE-SERVER-01 and process 4321 the result is DATABASE-SERVER4321.
  if (name.size() > 15) name.resize(15);
  return name + std::to_string(::getpid());
}

// Raises code with the context the server put in the reply, then overrides parts of it: the
// address becomes this side's name for the server and the session id becomes 0. A null user keeps
// the name from the server's context, while a pointer to an empty text blanks it.
void TOVDBRemoteExchange::RaiseWithServer(uint16_t code, const std::string* user) {
  TOVDBErrorContext context;
  try {
    context = reply_.GetErrorContext(serverVersion_);
  } catch (const EOVDBEngineError&) {
    context = {};  // a reply without its context still raises its own code
  }
  context.RemoteAddress = GetRemoteName();
  context.SessionID = 0;
  if (user) context.UserName = *user;
  engine_.RaiseError(code, context);
}

// ---- Connect and login -----------------------------------------------------------

void TOVDBRemoteExchange::ExchangeOrRefuse() {
  FinishRequest();
  SendRequest();
  ReceiveReply();
  if (reply_.Code() != 0) {
    Disconnect();
    RaiseWithServer(reply_.Code());
  }
}

void TOVDBRemoteExchange::Connect() {
  if (SocketOpen()) return;
  // A fresh connect begins a new server session: the id and name of the former one are dropped,
  // and an earlier wish not to be asked about reconnecting no longer counts.
  stopAsking_ = false;
  serverSessionId_ = 0;
  serverSessionName_.clear();
  OpenSocket();
  Reconnect = [this] { DoAskedReconnect(); };
  // While this object lives, Cipher returns null, so both the request and its reply go without
  // message encryption. The request itself carries the flag that says whether encryption is
  // wanted.
  const PlainExchange plain(*this);
  SendConnectParams();
}

void TOVDBRemoteExchange::SendConnectParams() {
  const std::lock_guard lock(session_.RequestLock());
  SetRequestCode(REQUEST_CONNECTPARAMS);
  BeginRequest();
  request_.PutValue<int64_t>(kRemoteEngineVersion);
  request_.PutValue<uint8_t>(session_.Remote.Encryption ? 1 : 0);
  PutString(ProcessText());
  request_.PutValue<uint32_t>(CallingThreadID());
  ExchangeOrRefuse();
  // Values must be read in the order sent. Session id and version come first because the version
  // decides which later values are present at all.
  serverSessionId_ = reply_.GetValue<uint32_t>();
  serverVersion_ = reply_.GetValue<int64_t>();
  serverValue_ = PeerHas(serverVersion_, TOVDBRemoteGate::ConnectReplyValue) ? reply_.GetValue<int32_t>() : 0;
  (void)reply_.GetString();
  // The string read just before is dropped but has to be consumed, or it would be taken for the
  // session name.
  if (PeerHas(serverVersion_, TOVDBRemoteGate::ServerSessionName)) serverSessionName_ = reply_.GetString();
}

// Repeats until the server accepts, the login handler gives up or the third refusal. Each refusal
// clears the stored name and password, so the next round must ask the handler; without a handler,
// a first refusal therefore ends in EOVDBRemoteAbort.
void TOVDBRemoteExchange::RemoteLogin() {
  const std::lock_guard lock(session_.RequestLock());
  for (int invalid = 0;;) {
    std::string user = session_.Remote.User;
    std::string password = session_.Remote.Password;
    if (user.empty() || password.empty()) {
      const auto& handler = session_.RemoteLoginHandler;
      if (!handler || !handler.Callback(handler.Context, user, password)) {
        Disconnect();
        throw EOVDBRemoteAbort();
      }
      session_.Remote.User = user;
      session_.Remote.Password = password;
    }
    // One length byte and the characters of each, zero-filled to whole
    // cipher blocks; the block is enciphered even on a plain connection.
    if (user.size() > 255 || password.size() > 255) {
      Disconnect();
      const std::string name = user;
      TOVDBErrorContext context;
      context.RemoteAddress = GetRemoteName();
      context.UserName = name;
      engine_.RaiseError(OVDB_REMOTEINVLOGIN, context);
    }
    std::vector<uint8_t> block;
    block.push_back(static_cast<uint8_t>(user.size()));
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(static_cast<uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    // Rounds up to a multiple of 8. User admin with password secret takes 1 + 5 + 1 + 6 = 13
    // bytes, and (13 + 7) / 8 * 8 gives 16, so three zero bytes are added.
    block.resize((block.size() + 7) / 8 * 8, 0);
    // Uses KeyCipher because Cipher returns null when encryption is off. With encryption on,
    // FinishRequest enciphers the message as well, so the block is then enciphered twice.
    engine_.EncryptBuffer(KeyCipher(), block.data(), static_cast<int64_t>(block.size()));
    SetRequestCode(REQUEST_LOGIN);
    BeginRequest();
    request_.PutValue<uint32_t>(static_cast<uint32_t>(block.size()));
    PutBuffer(block.data(), static_cast<uint32_t>(block.size()));
    std::memset(block.data(), 0, block.size());
    FinishRequest();
    SendRequest();
    ReceiveReply();
    const uint16_t code = reply_.Code();
    if (code == 0) {
      // Must be set before StartPing, which does nothing on an exchange that is not logged in.
      loggedIn_ = true;
      session_.SendParameters = [this](TOVDBSessionManager&) { SendSessionParams(); };
      StartPing();
      return;
    }
    if (code != OVDB_REMOTEINVLOGIN) {
      Disconnect();
      RaiseWithServer(code, &user);
    }
    session_.Remote.User.clear();
    session_.Remote.Password.clear();
    if (++invalid == 3) {
      Disconnect();
      const std::string none;
      // A pointer to an empty text, not null: after three refusals the error names no user at all.
      RaiseWithServer(code, &none);
    }
  }
}

void TOVDBRemoteExchange::SendSessionParams() {
  const std::lock_guard lock(session_.RequestLock());
  SetRequestCode(REQUEST_SESSIONPARAMS);
  BeginRequest();
  request_.PutValue<uint8_t>(session_.ForceBufferFlush() ? 1 : 0);
  request_.PutValue<uint8_t>(session_.StrictChangeDetection() ? 1 : 0);
  request_.PutValue<uint8_t>(session_.LockRetryCount());
  request_.PutValue<int16_t>(session_.LockWaitTime());
  request_.PutValue<uint8_t>(static_cast<uint8_t>(session_.LockProtocol()));
  request_.PutValue<uint16_t>(session_.ProgressSteps());
  FinishRequest();
  // ExecuteRequest reconnects and resends once by itself, so an error that arrives here is final.
  // CheckReply then raises the server's own refusal, if there is one.
  try {
    ExecuteRequest();
  } catch (const EOVDBRemoteAbort&) {
    RaiseCommLost();
  }
  CheckReply();
}

void TOVDBRemoteExchange::RemoteLogout() {
  if (!loggedIn_) return;
  // Comes before the request lock is taken: StopPing waits for the ping thread, and that thread
  // may itself be waiting for this lock in SendPing. Waiting while holding the lock would block
  // both for good.
  StopPing();
  // The hook captures this exchange, so it is removed before the session can call it on a
  // logged-out connection.
  session_.SendParameters = nullptr;
  try {
    const std::lock_guard lock(session_.RequestLock());
    // A lost connection is reopened into its server session just so that the session can be ended
    // there.
    CheckConnection(true);
    SetRequestCode(REQUEST_LOGOUT);
    BeginRequest();
    FinishRequest();
    // Kept because reconnecting uses the same writer for its own message. The logout is sent at
    // most twice and no reply is awaited.
    const std::vector<uint8_t> request = request_.Snapshot();
    bool sent = SendMessage();
    if (!sent) {
      Disconnect();
      DoAskedReconnect();
      request_.Restore(request);
      sent = SendMessage();
    }
    if (sent) loggedIn_ = false;
  } catch (...) {
    // logging out never fails
  }
  Disconnect();
}

// ---- Reconnect -------------------------------------------------------------------

void TOVDBRemoteExchange::CheckConnection(bool ask) {
  if (SocketOpen()) return;
  if (ask) {
    DoAskedReconnect();
  } else {
    DoReconnect();
  }
}

void TOVDBRemoteExchange::AskReconnect(bool& continueIt, bool& stopAsking) {
  const auto& handler = session_.RemoteReconnectHandler;
  if (handler) handler.Callback(handler.Context, continueIt, stopAsking);
}

// Without a handler it reconnects unasked. A handler that changes nothing agrees, since continueIt
// starts as true. If it declines and also sets stopAsking, each later call throws at the first
// test without asking, until Connect clears the flag.
void TOVDBRemoteExchange::DoAskedReconnect() {
  if (stopAsking_) throw EOVDBRemoteAbort();
  if (session_.RemoteReconnectHandler) {
    bool continueIt = true;
    bool stopAsking = stopAsking_;
    AskReconnect(continueIt, stopAsking);
    if (!continueIt) {
      stopAsking_ = stopAsking;
      throw EOVDBRemoteAbort();
    }
    stopAsking_ = false;
  }
  DoReconnect();
}

// Opens a new socket and then names the existing server session in its request, unlike Connect,
// which starts a new one. A refusal closes the socket again and raises.
void TOVDBRemoteExchange::DoReconnect() {
  if (SocketOpen()) return;
  const uint32_t started = GetTicks();
  OpenSocket();
  if (session_.Remote.Trace) FireTrace(TRACE_RECONNECT, TicksBetween(started, GetTicks()));
  const PlainExchange plain(*this);
  ReconnectRequest();
}

void TOVDBRemoteExchange::ReconnectRequest() {
  // The callers in LockRequest, RemoteLogout and SendPing already hold this lock on the same
  // thread, so it has to be re-entrant.
  const std::lock_guard lock(session_.RequestLock());
  // It may interrupt a request being built: that request is put back after.
  const RequestAside aside(request_);
  SetRequestCode(REQUEST_RECONNECT);
  BeginRequest();
  request_.PutValue<int64_t>(kRemoteEngineVersion);
  request_.PutValue<uint32_t>(serverSessionId_);
  request_.PutValue<uint8_t>(session_.Remote.Encryption ? 1 : 0);
  PutString(ProcessText());
  request_.PutValue<uint32_t>(CallingThreadID());
  if (PeerHas(serverVersion_, TOVDBRemoteGate::ServerSessionName)) {
    PutString(serverSessionName_);
    // One more block for this system's server: the request about to be sent again.
    if (hasResendDigest_) PutBuffer(resendDigest_.data(), static_cast<uint32_t>(resendDigest_.size()));
  }
  ExchangeOrRefuse();
}

// ---- Keep-alive ------------------------------------------------------------------

TOVDBPingThread::TOVDBPingThread(TOVDBRemoteExchange& exchange) : TOVDBThread(tpLower), exchange_(exchange) {
  Resume();
}

// Terminate has to precede the signal, so that the woken thread sees the flag and leaves instead
// of sending a ping. The wait belongs here, because Execute uses members that are gone once this
// destructor has finished.
TOVDBPingThread::~TOVDBPingThread() {
  Terminate();
  event_.Signal();
  TerminateAndWait();
}

void TOVDBPingThread::Execute() {
  while (!Terminated()) {
    const TOVDBWaitResult result = event_.WaitFor(OVDB_INFINITE);
    if (result != wrSignaled) return;
    // The same event serves for a due ping and for shutdown; this test tells them apart.
    if (Terminated()) return;
    exchange_.SendPing();
  }
}

void TOVDBRemoteExchange::SetRemotePing(bool on) {
  if (session_.Remote.Ping == on) return;
  session_.Remote.Ping = on;
  if (on) {
    StartPing();
  } else {
    StopPing();
  }
}

// A running timer keeps its old interval, hence the stop and start. Before login or with pings
// off, StartPing returns at once and the new value is used when pings next begin.
void TOVDBRemoteExchange::SetRemotePingInterval(uint32_t seconds) {
  if (session_.Remote.PingIntervalSeconds == seconds) return;
  session_.Remote.PingIntervalSeconds = seconds;
  StopPing();
  StartPing();
}

void TOVDBRemoteExchange::StartPing() {
  if (!loggedIn_ || !session_.Remote.Ping || pingThread_) return;
  pingThread_ = std::make_unique<TOVDBPingThread>(*this);
  pingTimer_.SetOnTimer([this](TOVDBThreadTimer*) { PingTimerTick(); });
  pingTimer_.SetInterval(session_.Remote.PingIntervalSeconds * 1000u);
  pingTimer_.SetEnabled(true);
}

// The timer goes first so that it stops waking the thread. The flag is cleared last: a thread
// ended before its ping would leave it set, and PingTimerTick would then drop each later tick.
// Don't call this while holding the request lock.
void TOVDBRemoteExchange::StopPing() {
  pingTimer_.SetEnabled(false);
  pingThread_.reset();  // terminates, wakes and waits for it
  pingPending_ = false;
}

void TOVDBRemoteExchange::PingTimerTick() {
  // Ticks that come while a ping is still waiting, for instance behind a long request that holds
  // the lock, are dropped, so pings don't pile up.
  if (pingPending_.exchange(true)) return;
  if (pingThread_) pingThread_->Wake();
}

void TOVDBRemoteExchange::SendPing() {
  try {
    const std::lock_guard lock(session_.RequestLock());
    try {
      // Reconnects without asking, since this runs on the ping thread and not on the
      // application's.
      CheckConnection(false);
      const RequestAside aside(request_);
      SetRequestCode(REQUEST_PING);
      BeginRequest();
      FinishRequest();
      const std::vector<uint8_t> ping = request_.Snapshot();
      if (!SendMessage()) {
        Disconnect();
        DoReconnect();
        request_.Restore(ping);
        // The second and last try; its result is ignored, and the next tick starts anew. No reply
        // to a ping is read here.
        SendMessage();
      }
    } catch (...) {
      // a ping never fails the session
    }
  } catch (...) {
  }
  pingPending_ = false;
}

}  // namespace ov::dbengine
