/*
 * Carries one client connection from its first message to its close. ServeConnection alternates
 * ReceiveRequest and ProcessRequest; the latter decodes the message, lets the virtual
 * ExecuteRequest fill reply_, and sends it. The main-port thread looks its session up by
 * sessionID_ for each top-level request, holds its entry lock while the handler groups are tried
 * in turn, and then releases it. BeginConnection has to run first, because it sets the cipher, the
 * version and the first-message flag that decoding and replying depend on. A handler may call back
 * to the client: WaitForCallbackResponse then serves nested requests through the same request_ and
 * reply_ while the outer request is still open.
 */
#include "dbengine/server/server_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dbengine/core/base/ticks.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine::server {

namespace {

// "PC1" and 4711 from "PC14711": the process ID is the trailing digits.
void SplitProcessText(const std::string& text, std::string& computer, uint32_t& process) {
  // The scan runs from the end and stops at the last byte that is not a digit, so "HOST-4711"
  // splits into "HOST-" and 4711. A text made of digits alone leaves the computer name empty.
  size_t digits = text.size();
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  computer = text.substr(0, digits);
  // Without trailing digits strtoul starts at the terminating null and gives process ID 0.
  process = static_cast<uint32_t>(std::strtoul(text.c_str() + digits, nullptr, 10));
}

}  // namespace

// ---- Login throttle --------------------------------------------------------------

uint32_t TOVDBLoginThrottle::Failed(const std::string& address) {
  // One throttle serves every connection thread of the server, so the table and its counter change
  // under the mutex.
  std::lock_guard<std::mutex> g(mutex_);
  // Room is made only when a new address meets a full table; an address already listed updates its
  // own entry and pushes nobody out.
  if (entries_.size() >= kMaxAddresses && entries_.find(address) == entries_.end()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.Stamp < b.second.Stamp; });
    // The evicted address loses its count, so its next failure waits the base delay again.
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  // The stamp is a running counter, not a time. The smallest one marks the address whose last
  // failure lies furthest back, which is what the eviction looks for.
  e.Stamp = ++clock_;
  // The shift uses the count before this failure is added: with a base of 250 and a ceiling of
  // 4000 the waits are 250, 500, 1000, 2000, 4000 and then 4000 again.
  const uint32_t shift = std::min<uint32_t>(e.Failures, 16);
  if (e.Failures < UINT32_MAX) ++e.Failures;
  // Widened to 64 bits before shifting: a 32-bit base shifted by at most 16 needs 48 bits, so the
  // product cannot wrap to a short delay ahead of the cut to the ceiling.
  const uint64_t delay = uint64_t{baseMs_} << shift;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, maxMs_));
}

// Forgets the address altogether, so one good login resets its delay to the base.
void TOVDBLoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> g(mutex_);
  entries_.erase(address);
}

// ---- Base thread -----------------------------------------------------------------

TOVDBBaseServerThread::TOVDBBaseServerThread(TOVDBServerManager& server, TOVDBServerSocketWrapper* listener)
    : TOVDBServerClientThread(listener), server_(server), engine_(server.Engine()) {}

// The thread must have ended before the cipher is freed, since decoding and finishing replies use
// it while the thread runs.
TOVDBBaseServerThread::~TOVDBBaseServerThread() {
  TerminateAndWait();
  std::free(cipher_);
}

// Reached from other threads through the session, for instance when another connection takes the
// session over; the closed socket ends this thread's receive and with it the serving loop.
void TOVDBBaseServerThread::CloseConnection() { CloseSocket(); }

// With the ID at 0, the end of this connection no longer tries to disconnect a session that has
// moved on to another one.
void TOVDBBaseServerThread::SessionDetached() { sessionID_.store(0); }

// Returns a copy made under the lock, because sessions and administrators ask from other threads
// while the owning thread may be rewriting the text.
std::string TOVDBBaseServerThread::RemoteAddress() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return remoteAddress_;
}

// The process ID and the computer name are not stored separately; both are split from processText_
// at each call, so they cannot drift apart from what the client sent.
uint32_t TOVDBBaseServerThread::ClientProcessID() const {
  std::lock_guard<std::mutex> g(identityLock_);
  std::string computer;
  uint32_t process = 0;
  SplitProcessText(processText_, computer, process);
  return process;
}

std::string TOVDBBaseServerThread::ClientComputerName() const {
  std::lock_guard<std::mutex> g(identityLock_);
  std::string computer;
  uint32_t process = 0;
  SplitProcessText(processText_, computer, process);
  return computer;
}

std::string TOVDBBaseServerThread::ClientIdentity() const {
  std::lock_guard<std::mutex> g(identityLock_);
  return identity_;
}

bool TOVDBBaseServerThread::Connected() {
  TOVDBServerClientSocketWrapper* w = ClientWrapper();
  return w != nullptr && w->IsOpen();
}

// Harmless to repeat: a missing or already closed wrapper returns at once. An exception from Close
// is swallowed so that callers already handling an error can carry on with their cleanup.
void TOVDBBaseServerThread::CloseSocket() {
  TOVDBServerClientSocketWrapper* w = ClientWrapper();
  if (w == nullptr || !w->IsOpen()) return;
  try {
    w->Close();
  } catch (const std::exception&) {
  }
}

uint32_t TOVDBBaseServerThread::TimeoutMs() const {
  // A configured 0 stands for 300 seconds, that is 300000 ms. The largest 16-bit setting gives
  // 65535000 ms, which still fits the 32-bit result.
  const uint16_t seconds = server_.Configuration().GetSettings().ConnectionTimeout;
  return (seconds == 0 ? 300u : seconds) * 1000u;
}

// Sleeps in slices of at most 20 ms, so a server shutdown or a closed connection cuts a delay of
// several seconds short instead of holding the thread for all of it.
void TOVDBBaseServerThread::Delay(uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Terminated() && std::chrono::steady_clock::now() < until) {
    if (!Connected()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 20)));
  }
}

// Session ID and user come from the caller, since a rejected connection has neither; everything
// else is taken from what this connection last read. The entry's time is filled in by LogEntry.
void TOVDBBaseServerThread::Log(TOVDBLogEventType type, uint8_t category, const std::string& text,
                                uint32_t sessionID, const std::string& userName) {
  TOVDBLogEntry e;
  e.Type = type;
  e.Category = category;
  e.Message = text;
  e.ClientVersion = clientVersion_.load();
  e.RemoteAddress = RemoteAddress();
  e.Encrypted = encrypted_.load();
  e.UserName = userName;
  e.RequestCode = requestCode_;
  e.ThreadID = ThreadID();
  e.SessionID = sessionID;
  server_.LogEntry(std::move(e));
}

// ---- Connection --------------------------------------------------------------------

void TOVDBBaseServerThread::BeginConnection() {
  // While this flag is set, messages are read and answered without the cipher, are held to the
  // small size limit, and must be a connect or a reconnect.
  firstMessage_ = true;
  sessionID_.store(0);
  closeAfterReply_ = false;
  pendingDelayMs_ = 0;
  requestCode_ = 0;
  TOVDBServerClientSocketWrapper* w = ClientWrapper();
  {
    // The lock covers just the three texts that other threads read. The flags around them either
    // belong to this thread or are atomic.
    std::lock_guard<std::mutex> g(identityLock_);
    remoteAddress_ = w != nullptr ? w->GetRemoteAddress() : std::string();
    identity_.clear();
    processText_.clear();
  }
  clientThreadID_ = 0;
  clientVersion_.store(0);
  encrypted_.store(false);
  // Frees what an earlier connection on this thread may have left; after an orderly EndConnection
  // the pointer is null and this does nothing.
  std::free(cipher_);
  uint32_t size = 0;
  const TOVDBDigest& key = server_.EncryptionKey();
  // Built for unencrypted connections too, because ReadLoginBlock deciphers the login with it
  // whatever the client chose for its messages.
  cipher_ = engine_.CryptoInit(key.data(), static_cast<uint32_t>(key.size()), size);
  replyCompression_ = 0;
}

// Nulling cipher_ matters: BeginConnection and the destructor free it again. The fresh reader and
// writer drop the last request and reply, so nothing of this client is left for the next
// connection.
void TOVDBBaseServerThread::EndConnection() {
  std::free(cipher_);
  cipher_ = nullptr;
  request_ = TOVDBMessageReader();
  reply_ = TOVDBMessageWriter();
  firstMessage_ = false;
  closeAfterReply_ = false;
}

void TOVDBBaseServerThread::ServeConnection() {
  // A thread told to stop, or one whose socket is already gone, leaves before any connection state
  // is set up.
  if (Terminated() || !Connected()) return;
  try {
    BeginConnection();
    try {
      // Each round handles one top-level message. Closing the socket anywhere below is the
      // ordinary way to end the loop, as the condition is checked again before the next receive.
      while (!Terminated() && Connected()) {
        TOVDBReceiveResult received;
        try {
          received = ReceiveRequest();
        } catch (const std::exception& e) {
          Log(TOVDBLogEventType::Error, kLogCategoryRequest,
              std::string("Internal error receiving request [") + e.what() + "]", sessionID_.load());
          CloseSocket();
          break;
        }
        // A silent peer and a broken one are treated alike: the socket is closed without a reply
        // and without a log entry.
        if (received != TOVDBReceiveResult::Received) {
          CloseSocket();
          break;
        }
        try {
          // Handler errors have become error replies by this point. What still arrives here, such
          // as a message that cannot be decoded, leaves the conversation in an unknown state, so
          // the connection is given up.
          ProcessRequest();
        } catch (const std::exception& e) {
          LogEngineError(e, {}, {});
          Log(TOVDBLogEventType::Error, kLogCategoryRequest,
              std::string("Internal error processing request [") + e.what() + "]", sessionID_.load());
          CloseSocket();
        }
      }
    } catch (...) {
      // EndConnection is virtual and is where the main-port thread lets go of its session, so it
      // has to run on the failing path as well as on the normal one.
      EndConnection();
      throw;
    }
    EndConnection();
  } catch (const std::exception& e) {
    Log(TOVDBLogEventType::Error, kLogCategoryRequest, std::string("Internal error [") + e.what() + "]",
        sessionID_.load());
  }
}

namespace {

// A receive may deliver fewer bytes than asked for, hence the loop. The time-out applies to each
// receive, not to the whole length; zero or a negative result ends the read as failed.
bool ReadExactly(TOVDBSocketWrapper& w, uint8_t* destination, uint32_t length, uint32_t timeoutMs) {
  uint32_t got = 0;
  while (got < length) {
    const int32_t n = w.ReceiveWithin(destination + got, static_cast<int32_t>(length - got), timeoutMs);
    if (n <= 0) return false;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

// Gets one whole message into request_ without decoding it. Sizes are checked before the buffer is
// reserved, and any exception is turned into Broken, so the caller has one way of giving up.
TOVDBReceiveResult TOVDBBaseServerThread::ReceiveRequest() {
  try {
    TOVDBServerClientSocketWrapper* w = ClientWrapper();
    if (w == nullptr || !w->IsOpen()) return TOVDBReceiveResult::Broken;
    const uint32_t timeoutMs = TimeoutMs();
    if (!w->WaitForData(timeoutMs)) return TOVDBReceiveResult::Timeout;
    uint8_t prefix[kMessageCipherStart];
    // The first 16 bytes are checked before more is read, so a peer that does not speak this
    // protocol is dropped early.
    if (!ReadExactly(*w, prefix, 16, timeoutMs)) return TOVDBReceiveResult::Broken;
    if (!TOVDBMessageReader::AcceptedDigest(engine_, prefix)) return TOVDBReceiveResult::Broken;
    if (!ReadExactly(*w, prefix + 16, 4, timeoutMs)) return TOVDBReceiveResult::Broken;
    // Nothing is known of the peer before its connect: a small first message.
    request_.SetMaxMessageSize(firstMessage_ ? kFirstMessageMaxSize : server_.HostSettings().MaxMessageSize);
    uint32_t total = 0;
    // Must follow SetMaxMessageSize and come before Reserve: an announced total over the limit is
    // refused while it is still just a number.
    if (request_.CheckTotal(prefix, total) != TOVDBMessageFault::None) return TOVDBReceiveResult::Broken;
    uint8_t* buffer = request_.Reserve(prefix, total);
    // The total counts the prefix, which Reserve has been given already, so the body is received
    // behind it and the loop runs until the prefix and body together reach the total.
    uint32_t got = kMessageCipherStart;
    while (got < total) {
      // A stalled body costs the connection like a silent peer does.
      if (Terminated()) return TOVDBReceiveResult::Broken;
      const int32_t n =
          w->ReceiveWithin(buffer + got, static_cast<int32_t>(std::min(kMessageChunkSize, total - got)), timeoutMs);
      if (n <= 0) return TOVDBReceiveResult::Broken;
      got += static_cast<uint32_t>(n);
    }
    return TOVDBReceiveResult::Received;
  } catch (...) {
    return TOVDBReceiveResult::Broken;
  }
}

void TOVDBBaseServerThread::DecodeRequest() {
  // The first message is read in clear because it carries the flag that turns encryption on; from
  // the second message onward the flag decides.
  void* cipher = (!firstMessage_ && encrypted_.load()) ? cipher_ : nullptr;
  if (request_.Unpack(engine_, cipher) != TOVDBMessageFault::None) engine_.RaiseError(OVDB_UNCOMPRESS);
  requestCode_ = request_.Code();
  // Values below 10 are the level itself; larger ones count in tens and stop at 9. So 6 gives 6,
  // 60 gives 6, and 255 gives 25, cut to 9. The reply is packed with the level the client used.
  const uint8_t c = request_.Header().Compression;
  replyCompression_ = c < 10 ? c : static_cast<uint8_t>(std::min(c / 10, 9));
}

void TOVDBBaseServerThread::ProcessRequest() {
  try {
    DecodeRequest();
    const uint16_t code = requestCode_;
    // Anything but a connect or reconnect as first message closes the socket without an answer.
    if (firstMessage_ && code != REQUEST_CONNECTPARAMS && code != REQUEST_RECONNECT) {
      CloseSocket();  // not a client of this protocol
    } else if (code == REQUEST_CALLBACKRESPONSE) {
      // An answer that came after its question timed out: a reply to it
      // would be read as the reply to the client's next request.
    } else {
      ExecuteRequest(code, false);
      // The answer to a failed login waits here, with the session let go.
      if (pendingDelayMs_ != 0) {
        // ExecuteRequest has released the session's entry lock by now, so the wait holds up this
        // client alone and not a thread that needs the session.
        Delay(pendingDelayMs_);
        pendingDelayMs_ = 0;
      }
      // A ping has no reply. The connection is checked again because a logout, or the wait above,
      // may have ended it.
      if (!Terminated() && Connected() && code != REQUEST_PING) {
        // closeAfterReply_ lets a refused client read the reason before its socket goes.
        if (!SendReply() || closeAfterReply_) CloseSocket();
        // Cleared after the request has been executed, so the reply to a connect is still built in
        // clear even though reading the connect items has already set encrypted_.
        firstMessage_ = false;
      }
    }
  } catch (...) {
    request_.Shrink();
    reply_.Shrink();
    throw;
  }
  request_.Shrink();
  reply_.Shrink();
}

// Closes the reply in the form this client can read: its version, the compression level of its
// request, and the cipher under the same condition as in DecodeRequest. Each handler that builds a
// reply must end with it before SendReply runs.
void TOVDBBaseServerThread::FinishReply() {
  TOVDBMessageForm form;
  form.PeerVersion = clientVersion_.load();
  form.Compression = replyCompression_;
  form.Cipher = (!firstMessage_ && encrypted_.load()) ? cipher_ : nullptr;
  reply_.Finish(engine_, form);
}

// Sends in chunks, since one call may take less than offered and a stop should be noticed in
// between. True means that every byte went out; after false the client may hold part of a reply,
// so callers close the socket.
bool TOVDBBaseServerThread::SendReply() {
  TOVDBServerClientSocketWrapper* w = ClientWrapper();
  if (w == nullptr) return false;
  try {
    const uint8_t* data = reply_.Data();
    const uint32_t total = reply_.Size();
    uint32_t sent = 0;
    while (!Terminated() && w->IsOpen() && sent < total) {
      const int32_t n = w->Send(data + sent, static_cast<int32_t>(std::min(kMessageChunkSize, total - sent)));
      if (n <= 0) break;
      sent += static_cast<uint32_t>(n);
    }
    return sent == total;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the fixed error layout: eight texts with the message as the sixth, then line and column
// for clients that know them. An error from outside the engine fills the message alone, with five
// empty texts before it and two after.
void TOVDBBaseServerThread::PutErrorInfo(const std::exception& error) {
  const auto* engineError = dynamic_cast<const EOVDBEngineError*>(&error);
  uint32_t line = 0, column = 0;
  if (engineError != nullptr) {
    const TOVDBErrorContext& c = engineError->Context();
    const std::string table =
        c.TableName.empty() ? std::string() : TableFileName(c.TableName, engine_.Settings.TableDataExtension);
    for (const std::string* text : {&c.UserName, &c.DatabaseName, &table, &c.FieldName, &c.IndexName, &c.Message,
                                    &c.ProcedureName, &c.EventName})
      PutString(*text);
    line = c.Line;
    column = c.Column;
  } else {
    for (int i = 0; i < 5; ++i) PutString({});
    PutString(error.what());
    PutString({});
    PutString({});
  }
  // Older clients do not expect these two numbers. Newer ones do in every case, so zeros are sent
  // when there is no position to report.
  if (PeerHas(clientVersion_.load(), TOVDBRemoteGate::ErrorPosition)) {
    PutValue<uint32_t>(line);
    PutValue<uint32_t>(column);
  }
}

void TOVDBBaseServerThread::LogEngineError(const std::exception& error, const std::string& userName,
                                           const std::string& additional) {
  if (const auto* e = dynamic_cast<const EOVDBEngineError*>(&error)) {
    const uint16_t code = e->Code();
    // These codes return without a log entry, while ErrorReply still sends them to the client.
    if (code == 9729 || code == 8708 || code == 8709 || code == 8710) return;  // the client's expected answers
  }
  std::string text = std::string("Engine error [") + error.what() + "]";
  if (!additional.empty()) text += " Additional info [" + additional + "]";
  Log(TOVDBLogEventType::Error, kLogCategoryRequest, text, sessionID_.load(), userName);
}

void TOVDBBaseServerThread::ErrorReply(const std::exception& error, const std::string& userName,
                                       const std::string& additional) {
  LogEngineError(error, userName, additional);
  const auto* engineError = dynamic_cast<const EOVDBEngineError*>(&error);
  // An exception without an engine code is reported under the general remote code, its text still
  // carried in the message field.
  SetReplyCode(engineError != nullptr ? engineError->Code() : static_cast<uint16_t>(OVDB_REMOTEUNKNOWN));
  BeginReply();
  PutErrorInfo(error);
  FinishReply();
}

// For refusals that have a code but no details. It keeps the layout of PutErrorInfo, eight texts
// and the optional position, so that the client reads every error reply the same way.
void TOVDBBaseServerThread::EmptyErrorReply(uint16_t code) {
  SetReplyCode(code);
  BeginReply();
  for (int i = 0; i < 8; ++i) PutString({});
  if (PeerHas(clientVersion_.load(), TOVDBRemoteGate::ErrorPosition)) {
    PutValue<uint32_t>(0);
    PutValue<uint32_t>(0);
  }
  FinishReply();
}

// On false the refusal is already in reply_; the caller must just return and not build another
// reply.
bool TOVDBBaseServerThread::CheckLoggedIn(const TOVDBBaseSession* session) {
  if (session != nullptr && !session->UserName().empty()) return true;
  InvalidRequestReply();
  return false;
}

// The base class knows no requests of its own, so this and the two methods below refuse until a
// port's thread overrides them.
void TOVDBBaseServerThread::ExecuteRequest(uint16_t /*code*/, bool /*nested*/) { InvalidRequestReply(); }

// Returning false makes ConnectionRequest set closeAfterReply_, so the refusal is the last thing
// the client gets.
bool TOVDBBaseServerThread::Connect() {
  InvalidRequestReply();
  return false;
}

bool TOVDBBaseServerThread::Reconnect() {
  InvalidRequestReply();
  return false;
}

void TOVDBBaseServerThread::Logout() { CloseSocket(); }

// Keeps serving the client while a handler waits for its answer. Every message received here
// replaces the contents of request_, so the waiting handler must have read all its own items
// before it calls back. On Received, the answer is in request_, decoded and ready to be read.
TOVDBReceiveResult TOVDBBaseServerThread::WaitForCallbackResponse() {
  while (!Terminated() && Connected()) {
    const TOVDBReceiveResult r = ReceiveRequest();
    if (r != TOVDBReceiveResult::Received) return r;
    DecodeRequest();
    const uint16_t code = requestCode_;
    if (code == REQUEST_CALLBACKRESPONSE) return TOVDBReceiveResult::Received;
    // Runs as nested: the session stays locked by the outer request, and requests that would
    // change or end the session are refused.
    ExecuteRequest(code, true);
    // A failed send closes the socket, which ends the loop; the waiting handler then sees Broken.
    if (code != REQUEST_PING && !SendReply()) CloseSocket();
  }
  return TOVDBReceiveResult::Broken;
}

void TOVDBBaseServerThread::BeginDetached(const std::string& remoteAddress) {
  // Has to come before the lock, because BeginConnection takes the same mutex itself; the given
  // address then replaces the one it read from the socket.
  BeginConnection();
  std::lock_guard<std::mutex> g(identityLock_);
  remoteAddress_ = remoteAddress;
}

// Handles a message that is already in memory, with the size and digest checks of ReceiveRequest.
// False means it was refused before anything was executed; bytes beyond the announced total are
// ignored.
bool TOVDBBaseServerThread::ProcessMessage(const uint8_t* message, size_t size) {
  request_.SetMaxMessageSize(firstMessage_ ? kFirstMessageMaxSize : server_.HostSettings().MaxMessageSize);
  if (size < kMessageCipherStart || !TOVDBMessageReader::AcceptedDigest(engine_, message)) return false;
  uint32_t total = 0;
  if (request_.CheckTotal(message, total) != TOVDBMessageFault::None || size < total) return false;
  // The whole message is copied over the reserved buffer, prefix included, which leaves request_
  // as a receive from the socket would.
  std::memcpy(request_.Reserve(message, total), message, total);
  ProcessRequest();
  return true;
}

void TOVDBBaseServerThread::EndDetached() { EndConnection(); }

// ---- Connect and reconnect items ---------------------------------------------------

int64_t TOVDBBaseServerThread::ReadConnectItems() {
  {
    // A new connect has no identity yet; AcceptConnection fills it from the session, and until
    // then a former text must not be seen.
    std::lock_guard<std::mutex> g(identityLock_);
    identity_.clear();
  }
  const int64_t version = GetValue<int64_t>();
  // Stored as soon as it is read: error replies look at this version to decide on their layout,
  // even when a later item fails.
  clientVersion_.store(version);
  // Takes effect from the next message; this request and its reply stay in clear.
  encrypted_.store(GetValue<uint8_t>() != 0);
  SetProcessText(GetString());
  clientThreadID_ = GetValue<uint32_t>();
  return version;
}

// Expects the session with its entry lock held and releases it on both ways out. The caller must
// not touch the session afterwards, as another thread may take or remove it.
void TOVDBBaseServerThread::AcceptConnection(TOVDBBaseSession* session) {
  const int64_t version = clientVersion_.load();
  try {
    const std::string identity = session->IdentityText();
    {
      std::lock_guard<std::mutex> g(identityLock_);
      identity_ = identity;
    }
    SetReplyCode(0);
    BeginReply();
    PutValue<uint32_t>(session->SessionID());
    PutValue<int64_t>(kRemoteEngineVersion);
    // The optional items depend on the client's version; sending one to a client that does not
    // know it would shift everything read after it.
    if (PeerHas(version, TOVDBRemoteGate::ConnectReplyValue)) PutValue<int32_t>(kServerBuildNumber);
    PutString(kServerEditionText);
    if (PeerHas(version, TOVDBRemoteGate::ServerSessionName)) PutString(identity);
    FinishReply();
  } catch (...) {
    server_.ReleaseSession(session);
    throw;
  }
  server_.ReleaseSession(session);
}

// The items are read in the order they were sent. What follows them, the digest of a request about
// to be repeated, is left unread for Reconnect.
std::string TOVDBBaseServerThread::ReadReconnectItems(uint32_t& id) {
  const int64_t version = GetValue<int64_t>();
  clientVersion_.store(version);
  id = GetValue<uint32_t>();
  encrypted_.store(GetValue<uint8_t>() != 0);
  SetProcessText(GetString());
  clientThreadID_ = GetValue<uint32_t>();
  std::string identity;
  // A client too old to send the identity text ends up with an empty one, which Reconnect on the
  // main port answers with "session not found".
  if (PeerHas(version, TOVDBRemoteGate::ServerSessionName)) identity = GetString();
  std::lock_guard<std::mutex> g(identityLock_);
  identity_ = identity;
  return identity;
}

// ---- The rows of every port --------------------------------------------------------

bool TOVDBBaseServerThread::ConnectionRequest(uint16_t code, bool nested) {
  // While a request waits for a callback's answer its session stays as it
  // is: no new session, no other user, no logout.
  if (nested && (code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT || code == REQUEST_LOGIN ||
                 code == REQUEST_LOGOUT)) {
    InvalidRequestReply();
    return true;
  }
  switch (code) {
    case REQUEST_CONNECTPARAMS:
      // The refusal is sent first and the connection is closed after it.
      if (!Connect()) closeAfterReply_ = true;
      return true;
    // Nothing to do and nothing to answer, but receiving it has an effect: the next receive starts
    // its time-out afresh, so a client that pings in time keeps its connection.
    case REQUEST_PING:
      return true;
    case REQUEST_RECONNECT:
      if (!Reconnect()) closeAfterReply_ = true;
      return true;
    case REQUEST_LOGOUT:
      Logout();
      return true;
    default:
      // Tells the caller that the code needs a session or belongs to another group.
      return false;
  }
}

// ---- Server facts ----------------------------------------------------------------

bool TOVDBBaseServerThread::ServerFactRequest(uint16_t code) {
  // The code is tested before the reply is begun, so an unknown one returns false with reply_
  // untouched and the next handler group can be tried.
  if (code != REQUEST_GETSERVERNAME && code != REQUEST_GETSERVERDESC && code != REQUEST_GETDATETIME &&
      code != REQUEST_GETUTCDATETIME)
    return false;
  SetReplyCode(0);
  BeginReply();
  if (code == REQUEST_GETSERVERNAME || code == REQUEST_GETSERVERDESC)
    PutString(code == REQUEST_GETSERVERNAME ? server_.Settings().ServerName : server_.Settings().ServerDescription);
  else
    PutValue<double>(code == REQUEST_GETDATETIME ? server_.Configuration().Now() : UtcNow());
  FinishReply();
  return true;
}

// ---- Main-port thread ------------------------------------------------------------

void TOVDBServerThread::InstallCallbacks(TOVDBSessionManager& session, TOVDBServerThread* thread) {
  // The lambdas capture nothing and find their thread through the context pointer. A session
  // outlives its connections, so the context must be set again whenever another thread takes it
  // over; otherwise a callback would go to the former one.
  session.PasswordHandler.Callback = [](void* context, TOVDBSessionManager&, const std::string& table) {
    return static_cast<TOVDBServerThread*>(context)->PasswordCallback(table);
  };
  session.RemoteProcedureProgressHandler.Callback = [](void* context, const std::string& status, uint8_t percent,
                                                       bool& abort) {
    abort = static_cast<TOVDBServerThread*>(context)->ProcedureProgressCallback(status, percent, abort);
  };
  session.PasswordHandler.Context = thread;
  session.RemoteProcedureProgressHandler.Context = thread;
  session.RebindHandlers(thread);
}

bool TOVDBServerThread::PasswordCallback(const std::string& /*tableName*/) {
  // Stays false unless the client's answer is read, so a question left unanswered counts as no
  // password added.
  bool added = false;
  Callback(
      CALLBACK_PASSWORD, [] {}, true, [&] { added = GetValue<uint8_t>() != 0; });
  return added;
}

// A notice rather than a question: the reading part is empty and the flag before it is false,
// unlike in the password and procedure callbacks.
void TOVDBServerThread::SteppedProgressCallback(const std::string& step, uint16_t percent) {
  Callback(
      CALLBACK_STEPPEDPROGRESS,
      [&] {
        PutString(step);
        PutValue<uint16_t>(percent);
      },
      false, [] {});
}

void TOVDBServerThread::LogCallback(const std::string& text) {
  Callback(
      CALLBACK_LOG, [&] { PutString(text); }, false, [] {});
}

bool TOVDBServerThread::ProcedureProgressCallback(const std::string& status, uint16_t percent, bool abort) {
  bool result = true;  // abort unless the client says otherwise
  Callback(
      CALLBACK_PROCEDUREPROGRESS,
      [&] {
        PutString(status);
        PutValue<uint16_t>(percent);
        // The current abort state goes along, and the byte the client sends back replaces it.
        PutValue<uint8_t>(abort ? 1 : 0);
      },
      true, [&] { result = GetValue<uint8_t>() != 0; });
  return result;
}

void TOVDBServerThread::BindSession(TOVDBBaseSession& session) {
  // From here on the thread finds its session by this ID. Attaching calls this with the entry lock
  // held, so no request can run in the session while its callbacks change over.
  sessionID_.store(session.SessionID());
  if (auto* s = dynamic_cast<TOVDBServerSession*>(&session)) InstallCallbacks(s->EngineSession(), this);
}

void TOVDBServerThread::EndConnection() {
  // The ID is taken and zeroed in one step, so the session is let go at most once. After a logout,
  // or when the session was detached, it is 0 and nothing follows.
  const uint32_t id = sessionID_.exchange(0);
  TOVDBBaseServerThread::EndConnection();
  // Passing this thread limits the call to a session still attached to it; one that has
  // reconnected elsewhere in the meantime is left alone.
  if (id != 0) server_.DisconnectServerSession(id, this);
}

void TOVDBBaseServerThread::SetProcessText(std::string text) {
  std::lock_guard<std::mutex> g(identityLock_);
  processText_ = std::move(text);
}

// While a handler waits for a callback's answer, the objects it works on are marked busy. A nested
// close or free of one of them would pull it away from under that handler, so the caller refuses
// it.
bool TOVDBServerThread::NestedFreesBusyHandle(uint16_t code) const {
  if (busyHandles_.empty()) return false;
  TOVDBHandleKind kind;
  switch (code) {
    case REQUEST_CLOSEDATADIR: kind = TOVDBHandleKind::Database; break;
    case REQUEST_CLOSECURSOR:
    case REQUEST_FREECURSOR: kind = TOVDBHandleKind::Cursor; break;
    case REQUEST_FREESTMT: kind = TOVDBHandleKind::Statement; break;
    default: return false;
  }
  // The handle is read from a copy, which leaves the position in request_ where it was; the real
  // handler reads the same handle again.
  TOVDBMessageReader copy = request_;
  try {
    return IsBusy(kind, copy.GetValue<uint32_t>());
  } catch (const EOVDBEngineError&) {
    // A payload too short to hold a handle is not judged here; the handler runs into the same
    // failure and answers it.
    return false;
  }
}

void TOVDBServerThread::ExecuteRequest(uint16_t code, bool nested) {
  if (ConnectionRequest(code, nested)) return;
  // A nested request works on the outer one's session, whose entry lock this thread already holds.
  // A top-level request looks the session up and gets it locked.
  TOVDBServerSession* session = nested ? current_ : server_.FindServerSession(sessionID_.load());
  if (session == nullptr) {
    InvalidRequestReply();
    return;
  }
  // Saved and put back on both ways out, so the outer request finds its own session in current_
  // after a nested one.
  TOVDBServerSession* outer = current_;
  current_ = session;
  try {
    // Login is the one session request allowed without a user; the others pass CheckLoggedIn
    // first.
    if (code == REQUEST_LOGIN) {
      Login(session);
    } else if (CheckLoggedIn(session)) {
      if (nested && NestedFreesBusyHandle(code)) {
        InvalidRequestReply();
      } else {
        // A request sent again after a lost reply gets the reply kept for
        // it instead of running twice.
        const TOVDBDigest digest =
            RequestDigest(code, request_.Data() + kMessageHeaderSize, request_.Header().PayloadSize);
        // The digest was taken before execution on purpose: a callback during the handler may
        // overwrite request_. Nested requests take no part in the replay.
        if (!nested && session->TakeReplay(digest)) {
          reply_.Restore(session->KeptReply());
        } else {
          try {
            if (!ExecuteSessionRequest(code, session)) InvalidRequestReply();
          } catch (const std::exception& e) {
            // A handler's failure becomes an ordinary reply, and the connection goes on with the
            // next request.
            ErrorReply(e, session->UserName());
          }
          // Error replies are kept as well, so a repeated request gets the same error again
          // instead of a second run.
          if (!nested) session->KeepReply(digest, reply_.Data(), reply_.Size());
        }
      }
    }
  } catch (...) {
    current_ = outer;
    // The lock belongs to the top-level call; a nested one releasing it would open the session to
    // other threads while the outer handler is still working.
    if (!nested) server_.ReleaseSession(session);
    throw;
  }
  current_ = outer;
  if (!nested) server_.ReleaseSession(session);
}

// Cases that break share the empty success reply at the end; those that return have built their
// own. The default tries one group after another until one knows the code, and false from all of
// them makes the caller answer "invalid request".
bool TOVDBServerThread::ExecuteSessionRequest(uint16_t code, TOVDBServerSession* session) {
  switch (code) {
    case REQUEST_SESSIONPARAMS:
      SessionParams(session);
      return true;
    case REQUEST_CHANGEPASSWORD:
      ChangePassword(session);
      return true;
    case REQUEST_DELALLMEMTABLES:
      DeleteMemoryTables(session);
      return true;
    case REQUEST_ADDPASSWORD:
      session->EngineSession().AddPassword(GetString());
      break;
    case REQUEST_DELPASSWORD:
      session->EngineSession().RemovePassword(GetString());
      break;
    case REQUEST_DELALLPASSWORDS:
      session->EngineSession().RemoveAllPasswords();
      break;
    default:
      return ExecuteDatabaseRequest(code, session) || ExecuteCursorRequest(code, session) ||
             ExecuteCursorTableRequest(code, session) || ExecuteCursorBlobRequest(code, session) ||
             ExecuteRecordBlockRequest(code, session) || ExecuteFilterRequest(code, session) ||
             ExecuteMaintenanceRequest(code, session) || ExecuteStatementRequest(code, session);
  }
  SetReplyCode(0);
  BeginReply();
  FinishReply();
  return true;
}

// ---- Databases and transactions --------------------------------------------------

TOVDBDatabaseManager* TOVDBServerThread::GetDatabase(TOVDBServerSession* session) {
  // The handle is the first item still unread, so callers must fetch the database before they read
  // anything behind it. An unknown handle raises and the caller never sees null.
  TOVDBDatabaseManager* database = session->DatabaseByHandle(GetValue<int32_t>());
  if (database == nullptr) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  return database;
}

uint32_t TOVDBServerThread::OwnDatabaseRights(TOVDBServerSession* session) {
  const std::string database = GetString();
  const std::string user = GetString();
  const auto raise = [&](uint16_t code) {
    TOVDBErrorContext context;
    context.UserName = user;
    context.DatabaseName = database;
    context.RemoteAddress = server_.Settings().ServerMainAddress;
    engine_.RaiseError(code, context);
  };
  // Only the own rights, an administrator's included.
  if (!platform::SameTextCp1252(user, session->UserName())) raise(OVDB_REMOTENODBUSER);
  const TOVDBServerConfiguration& config = server_.Configuration();
  std::string description, directory;
  // An unknown database and a user without rights in it raise different codes, both carrying the
  // names the client asked for.
  if (!config.GetDatabase(database, description, directory)) raise(11294);
  uint32_t rights = 0;
  if (!config.GetDatabaseUserRights(database, user, rights)) raise(OVDB_REMOTENODBUSER);
  return rights;
}

void TOVDBServerThread::OpenDatabase(TOVDBServerSession* session) {
  const std::string name = GetString();
  // The order of the test matters: for a version below 41700 the byte is not read, because such a
  // client does not send it.
  const bool keepTablesOpen = clientVersion_.load() >= 41700 && GetValue<uint8_t>() != 0;
  const bool memory = platform::SameTextCp1252(name, "Memory");
  // Raises 11294 for a name the user does not reach.
  const std::string directory = session->GetDatabaseDirectory(name);
  // Directory and rights are settled before the database is opened, so a refusal at this point
  // leaves nothing to undo.
  const uint32_t rights = session->GetDatabaseRights(name);
  TOVDBSessionManager& engineSession = session->EngineSession();
  TOVDBDatabaseManager* database = engineSession.OpenDatabase(name, directory, !memory, false, keepTablesOpen);
  try {
    session->SetOpenedDatabaseRights(database, rights);
    SetReplyCode(0);
    BeginReply();
    PutValue<int32_t>(database->Handle());
    PutValue<uint8_t>(database->ReadOnlyDatabase ? 1 : 0);
    FinishReply();
  } catch (...) {
    // A use count of 1 means this call's open is the only one, so the recorded rights go too. With
    // an earlier open still in use they have to stay. Forgetting comes before closing because the
    // record is found by the object's pointer.
    if (database->UseCount() == 1) session->ForgetOpenedDatabase(database);
    engineSession.CloseDatabase(database, false);
    throw;
  }
}

// Work that can fail is done before SetReplyCode wherever a result is returned, so an exception
// reaches ErrorReply with no half-written success reply behind it.
bool TOVDBServerThread::ExecuteDatabaseRequest(uint16_t code, TOVDBServerSession* session) {
  switch (code) {
    case REQUEST_OPENDATADIR:
      OpenDatabase(session);
      return true;
    case REQUEST_BACKUP:
    case REQUEST_BACKUPINFO:
    case REQUEST_RESTORE:
      BackupRequest(code, session);
      return true;
    case REQUEST_PROCEDURE:
      ProcedureRequest(session);
      return true;
    case REQUEST_CLOSEDATADIR: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      // Rights are shared by all opens of the same database in the session and are dropped with
      // the last one, while the pointer is still valid.
      if (database->UseCount() == 1) session->ForgetOpenedDatabase(database);
      session->EngineSession().CloseDatabase(database, false);
      break;
    }
    case REQUEST_GETTABLENAMES: {
      std::vector<std::string> names;
      GetDatabase(session)->GetTableNames(names);
      SetReplyCode(0);
      BeginReply();
      reply_.PutStringList(names);
      FinishReply();
      return true;
    }
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES: {
      std::vector<std::string> names;
      const TOVDBServerConfiguration& config = server_.Configuration();
      if (code == REQUEST_GETDBNAMES)
        config.GetDatabaseNames(session->UserName(), true, names);
      else
        config.GetProcedureNames(session->UserName(), true, names);
      SetReplyCode(0);
      BeginReply();
      reply_.PutStringList(names);
      FinishReply();
      return true;
    }
    case REQUEST_GETDBUSER: {
      const uint32_t rights = OwnDatabaseRights(session);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint32_t>(rights);
      FinishReply();
      return true;
    }
    case REQUEST_STARTTRANS: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      std::vector<std::string> tables;
      if (clientVersion_.load() >= 40600) {
        // With 40 bytes left after the count, 10 names pass and 11 are refused.
        const uint32_t count = GetValue<uint32_t>();
        // Each name takes at least its length block: a count beyond the
        // payload is refused before anything is reserved.
        if (count > request_.Remaining() / 4) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
        tables.reserve(count);
        for (uint32_t i = 0; i < count; ++i) tables.push_back(GetString());
      }
      // An empty list and a client too old to send one are passed on in the same way, as null.
      database->StartTransaction(false, tables.empty() ? nullptr : &tables);
      break;
    }
    case REQUEST_COMMITTRANS: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      (void)GetValue<uint8_t>();  // the client's end-transaction flag: a commit here always ends it
      // The byte before it has to be read even though it is not used; otherwise this would pick up
      // the wrong flag.
      const bool flush = GetValue<uint8_t>() != 0;
      database->Commit(flush, true, false);
      break;
    }
    case REQUEST_ROLLBACKTRANS:
      GetDatabase(session)->Rollback(false);
      break;
    case REQUEST_TABLEEXISTS: {
      TOVDBDatabaseManager* database = GetDatabase(session);
      const bool exists = database->TableExists(GetString(), false, false);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(exists ? 1 : 0);
      FinishReply();
      return true;
    }
    default:
      return ServerFactRequest(code);
  }
  SetReplyCode(0);
  BeginReply();
  FinishReply();
  return true;
}

// ---- Connect, reconnect, login ---------------------------------------------------

bool TOVDBServerThread::Connect() {
  try {
    // The items come first because each check below, and the layout of any refusal, depends on
    // them.
    const int64_t version = ReadConnectItems();
    const auto reject = [this](uint16_t code, uint8_t category, const char* text) {
      EmptyErrorReply(code);
      Log(TOVDBLogEventType::Warning, category, text, 0);
      return false;
    };
    // The version's ten-thousands must be 4: 40600 and 41700 pass, 39999 gives 3 and 50000 gives
    // 5, and both are refused.
    if (version / 10000 != 4)
      return reject(OVDB_REMOTEVERSION, kLogCategoryClientVersion, "Connection rejected, incorrect client version");
    if (server_.Settings().ServerEncryptedOnly && !encrypted_.load())
      return reject(OVDB_REMOTEENCRYPTREQ, kLogCategoryEncryptionRequired,
                    "Connection rejected, encrypted connection required");
    if (!server_.CanAcceptConnection())
      return reject(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit, "Connection rejected, max connections reached");
    if (!server_.Configuration().IsAddressAllowed(RemoteAddress()))
      return reject(OVDB_REMOTEADDRESSBLOCK, kLogCategoryAddressBlocked, "Connection rejected, address is blocked");
    TOVDBServerSession* session = nullptr;
    try {
      session = server_.CreateServerSession(this);
    } catch (...) {
      // Attaching may have stored an ID before the failure; left in place, it would make
      // EndConnection look for a session that does not exist.
      sessionID_.store(0);  // no session was made
      throw;
    }
    AcceptConnection(session);
    // AcceptConnection has released the session, so the ID comes from the thread's own copy and
    // not from the session.
    Log(TOVDBLogEventType::Information, kLogCategoryConnect, "Connection accepted", sessionID_.load());
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, {});
    return false;
  }
}

bool TOVDBServerThread::Reconnect() {
  try {
    uint32_t id = 0;
    const std::string identity = ReadReconnectItems(id);
    // Our own clients name the request they are about to send again.
    TOVDBDigest resend{};
    bool hasResend = false;
    // The digest is optional. A remainder shorter than 16 bytes counts as none, and then no reply
    // is replayed.
    if (request_.Remaining() != 0) hasResend = GetBuffer(resend.data(), 16) == 16;
    const auto reject = [this, id](uint16_t code, uint8_t category, const char* text,
                                   const std::string& user = {}) {
      EmptyErrorReply(code);
      Log(TOVDBLogEventType::Warning, category, text, id, user);
      return false;
    };
    if (server_.Settings().ServerEncryptedOnly && !encrypted_.load())
      return reject(OVDB_REMOTEENCRYPTREQ, kLogCategoryEncryptionRequired,
                    "Re-connection rejected, encrypted connection required");
    if (!server_.CanAcceptConnection())
      return reject(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit,
                    "Re-connection rejected, max connections reached");
    if (!server_.Configuration().IsAddressAllowed(RemoteAddress()))
      return reject(OVDB_REMOTEADDRESSBLOCK, kLogCategoryAddressBlocked, "Re-connection rejected, address is blocked");
    // Only the identity text names a session: what an older client sends
    // of itself (computer, process and thread) anyone can send.
    std::string user;
    // Remains false when the callback below does not run, that is when no session was found.
    bool admitted = false;
    // The user's limit is checked while the session is still locked, so that
    // the connection it counts is the session's to give back.
    TOVDBServerSession* session =
        identity.empty() ? nullptr
                         : server_.ReconnectServerSession(this, id, &user, [&](TOVDBBaseSession& s) {
                             // A session whose user never logged in is admitted without being
                             // counted. Otherwise the user's limit decides, and the session notes
                             // that it holds a connection only if one was really added.
                             admitted = s.UserName().empty() || server_.Configuration().AddUserConnection(s.UserName());
                             s.HoldsUserConnection = admitted && !s.UserName().empty();
                             // A null digest disarms the replay, so an old kept reply cannot
                             // answer a request the client did not announce.
                             if (auto* ss = dynamic_cast<TOVDBServerSession*>(&s)) ss->ArmReplay(hasResend ? &resend : nullptr);
                           });
    // Covers an unknown ID, a session of the other port, an identity that does not match and a
    // client that sent no identity; the client cannot tell them apart.
    if (session == nullptr)
      return reject(OVDB_REMOTECONNECT, kLogCategoryReconnectNotFound, "Re-connection rejected, session not found");
    // The session is already attached to this thread here. Returning false closes the connection
    // after the reply, and EndConnection then detaches the session again.
    if (!admitted)
      return reject(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit,
                    "Connection rejected, max user connections reached", user);
    SetReplyCode(0);
    BeginReply();
    FinishReply();
    Log(TOVDBLogEventType::Information, kLogCategoryReconnect, "Re-connection accepted", id, user);
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, {});
    return false;
  }
}

bool TOVDBServerThread::Login(TOVDBServerSession* session) {
  try {
    std::string user, password;
    // A malformed block is not answered at once: denied logins are reported first, and after that
    // it counts as an invalid login.
    const bool valid = ReadLoginBlock(user, password);
    TOVDBServerConfiguration& config = server_.Configuration();
    const uint32_t id = session->SessionID();
    const auto reject = [&](uint16_t code, uint8_t category, const char* text) {
      EmptyErrorReply(code);
      Log(TOVDBLogEventType::Warning, category, text, id, user);
      // Each rejection wipes the password before returning, after the log entry, which carries the
      // user name but not the password.
      std::fill(password.begin(), password.end(), '\0');
      return false;
    };
    if (config.GetSettings().DenyLogins) return reject(OVDB_REMOTENOLOGIN, kLogCategoryLoginDenied, "Login denied");
    if (!valid || !config.CheckLogin(user, password)) {
      // The wait is just noted here, since this thread still holds the session's lock;
      // ProcessRequest spends it later, before the reply goes out.
      pendingDelayMs_ = server_.LoginThrottle().Failed(RemoteAddress());
      return reject(OVDB_REMOTEINVLOGIN, kLogCategoryInvalidLogin, "Invalid login");
    }
    std::fill(password.begin(), password.end(), '\0');
    server_.LoginThrottle().Succeeded(RemoteAddress());
    // Checked after the password, so the answer about a user's limit goes only to someone who has
    // proved to be that user.
    if (!TakeUserConnection(session, user))
      return reject(OVDB_REMOTEMAXCONNECT, kLogCategoryConnectionLimit,
                    "Connection rejected, max user connections reached");
    // The user is set after the connection has been counted; from then on CheckLoggedIn lets the
    // session's requests through.
    server_.SetServerSessionUser(session, user);
    SetReplyCode(0);
    BeginReply();
    FinishReply();
    Log(TOVDBLogEventType::Information, kLogCategoryLogin, "Login", id, user);
    return true;
  } catch (const std::exception& e) {
    ErrorReply(e, session->UserName());
    return false;
  }
}

bool TOVDBBaseServerThread::TakeUserConnection(TOVDBBaseSession* session, const std::string& user) {
  TOVDBServerConfiguration& config = server_.Configuration();
  // A second login gives the first user's connection back first.
  const bool held = session->HoldsUserConnection;
  // A copy, because the session's name may be cleared below while the former user is still needed.
  const std::string previous = session->UserName();
  // Giving back first lets a user log in again on the same session at the limit: with a limit of 1
  // the count goes from 1 to 0 and back to 1 instead of being refused.
  server_.ReleaseUserConnection(session);
  if (!config.AddUserConnection(user)) {
    if (held) {
      // Another session may have taken the place in the meantime. Then the former user cannot be
      // counted again, and the session is left without a user, so that it has to log in anew.
      if (config.AddUserConnection(previous))
        session->HoldsUserConnection = true;
      else
        session->SetUserName({});
    }
    return false;
  }
  session->HoldsUserConnection = true;
  return true;
}

bool TOVDBBaseServerThread::ReadLoginBlock(std::string& user, std::string& password) {
  // The deciphered block holds a length byte and the user, then a length byte and the password.
  // For "ann" and "xy" these are the 7 bytes 3, a, n, n, 2, x, y.
  const uint32_t size = GetValue<uint32_t>();
  std::string block = GetString();
  // The lengths come from deciphered data: any that does not fit is an
  // invalid login, never a read past the block.
  bool valid = size == block.size() && size >= 2 && size <= 1024;
  if (valid) {
    engine_.DecryptBuffer(cipher_, block.data(), static_cast<int64_t>(block.size()));
    const size_t userLength = static_cast<uint8_t>(block[0]);
    // Makes sure the password's length byte lies inside the block before it is read: with a user
    // length of 3 it sits at index 4, so at least 5 bytes are needed.
    valid = 1 + userLength + 1 <= block.size();
    if (valid) {
      const size_t passwordLength = static_cast<uint8_t>(block[1 + userLength]);
      // In the example 2 + 3 + 2 = 7 just fits. A longer block passes too, and the bytes behind
      // the password are ignored.
      valid = 2 + userLength + passwordLength <= block.size();
      if (valid) {
        user = block.substr(1, userLength);
        password = block.substr(2 + userLength, passwordLength);
      }
    }
  }
  // Wiped whether valid or not, as the deciphered password lies in it.
  std::fill(block.begin(), block.end(), '\0');
  return valid;
}

void TOVDBServerThread::Logout() {
  // ConnectionRequest handles a logout before ExecuteRequest locks the session, so the removal can
  // take the entry lock itself.
  const uint32_t id = sessionID_.load();
  if (id != 0) server_.RemoveServerSession(id);
  // Zeroed before the socket closes, so EndConnection finds nothing left to disconnect. No reply
  // is built, and the closed socket keeps ProcessRequest from sending one.
  sessionID_.store(0);
  CloseSocket();
}

void TOVDBServerThread::SessionParams(TOVDBServerSession* session) {
  // All six items are read before the first setter runs, so a payload that is too short raises
  // with the session's settings unchanged.
  const uint8_t flush = GetValue<uint8_t>();
  const uint8_t strict = GetValue<uint8_t>();
  const uint8_t retries = GetValue<uint8_t>();
  const int16_t wait = GetValue<int16_t>();
  const uint8_t protocol = GetValue<uint8_t>();
  const uint16_t steps = GetValue<uint16_t>();
  TOVDBSessionManager& s = session->EngineSession();
  s.SetForceBufferFlush(flush != 0);
  s.SetStrictChangeDetection(strict != 0);
  s.SetLockRetryCount(retries);
  s.SetLockWaitTime(wait);
  // Zero selects pessimistic locking and every other value optimistic.
  s.SetLockProtocol(protocol == 0 ? lpPessimistic : lpOptimistic);
  s.SetProgressSteps(steps);
  SetReplyCode(0);
  BeginReply();
  FinishReply();
}

void TOVDBServerThread::ChangePassword(TOVDBServerSession* session) {
  const std::string user = GetString();
  std::string password = GetString();
  const bool own = platform::SameTextCp1252(user, session->UserName());
  // The configuration is not touched for another user's name. A foreign name and a change that
  // failed raise the same error.
  const bool set = own && server_.Configuration().SetUserPassword(user, password);
  // Wiped before the error is raised, since the exception would skip any later cleanup.
  std::fill(password.begin(), password.end(), '\0');
  if (!set) {
    TOVDBErrorContext context;
    context.UserName = user;
    context.RemoteAddress = server_.Settings().ServerMainAddress;
    engine_.RaiseError(OVDB_REMOTENOUSER, context);
  }
  SetReplyCode(0);
  BeginReply();
  FinishReply();
}

void TOVDBServerThread::DeleteMemoryTables(TOVDBServerSession* session) {
  (void)GetString();  // the client's prefix: a client reaches only its own folder
  // Built from the session's own user and process, so one client cannot delete the in-memory
  // tables of another.
  const std::string folder = MemoryDatabaseFolder(session->UserName(), session->ClientProcessText());
  const TOVDBEngineSettings& s = engine_.Settings;
  // Data, index and blob files each come in four kinds: the live file and its backup, upgrade and
  // temporary copies. Each of the twelve extensions needs a pass of its own.
  for (const std::string* ext :
       {&s.TableDataExtension, &s.TableIndexExtension, &s.TableBlobExtension, &s.TableDataBackupExtension,
        &s.TableIndexBackupExtension, &s.TableBlobBackupExtension, &s.TableDataUpgradeExtension,
        &s.TableIndexUpgradeExtension, &s.TableBlobUpgradeExtension, &s.TableDataTempExtension,
        &s.TableIndexTempExtension, &s.TableBlobTempExtension}) {
    std::vector<std::string> names;
    // The names are collected in full before the first file is deleted, so the listing is not
    // disturbed by the deletions.
    engine_.Files().GetFileNames(true, folder + "/*" + *ext, names, true, true);
    for (const std::string& name : names) engine_.Files().DeleteFile(name, true);  // one that cannot go is skipped
  }
  SetReplyCode(0);
  BeginReply();
  FinishReply();
}

}  // namespace ov::dbengine::server
