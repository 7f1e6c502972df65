// One request and its reply. Every wait inside a message observes
// RemoteTimeout, and a peer that closes mid-message fails it, so a broken
// or hostile server costs at most one time-out and a bounded buffer.
#include "dbengine/core/remote/remote_exchange.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbengine/core/base/ticks.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"

namespace ov::dbengine {

std::unique_ptr<TOVDBRemoteRequestFrame> MakeRemoteRequestFrame(TOVDBSessionManager& session) {
  return std::make_unique<TOVDBRemoteExchange>(session);
}

// Keeps references to the session and its engine, so both must outlive the exchange. The size
// limit given to the reply is only a start value; ReceiveMessage sets it again for each message.
TOVDBRemoteExchange::TOVDBRemoteExchange(TOVDBSessionManager& session)
    : session_(session), engine_(session.Engine()), reply_(session.Remote.MaxMessageSize) {}

TOVDBRemoteExchange::~TOVDBRemoteExchange() {
  // The ping thread uses the socket and the cipher, so it must have ended before either is
  // released. No logout is sent from here; that takes a call to RemoteLogout.
  StopPing();
  Disconnect();
  FreeCipher();
}

// ---- Frame ---------------------------------------------------------------------

void TOVDBRemoteExchange::LockRequest() {
  session_.RequestLock().Enter();
  if (!loggedIn_ || SocketOpen()) return;
  try {
    CheckConnection(true);
  } catch (const EOVDBRemoteAbort&) {
    session_.RequestLock().Leave();
    RaiseCommLost();
  } catch (...) {
    session_.RequestLock().Leave();
    throw;
  }
}

void TOVDBRemoteExchange::UnlockRequest() {
  // Both buffers are shared with the ping thread, so they are shrunk while the lock is still held.
  request_.Shrink();
  reply_.Shrink();
  session_.RequestLock().Leave();
}

void TOVDBRemoteExchange::FinishRequest() {
  // Taken over the code and payload before Finish applies compression and the cipher, so it
  // identifies the request itself and not the form it is sent in. Finishing any other message
  // overwrites it.
  lastDigest_ = RequestDigest(request_.Code(), request_.Data() + kMessageHeaderSize, request_.PayloadSize());
  TOVDBMessageForm form;
  form.PeerVersion = serverVersion_;
  form.Compression = session_.Remote.Compression;
  form.Cipher = Cipher();
  request_.Finish(engine_, form);
}

void TOVDBRemoteExchange::RaiseCommLost() {
  TOVDBErrorContext context;
  context.RemoteAddress = GetRemoteName();
  engine_.RaiseError(OVDB_REMOTECOMMLOST, context);
}

void TOVDBRemoteExchange::SendRequest() {
  if (!SendMessage()) {
    // Part of the message may already be out, and the server could not tell where a next one
    // begins, so the connection can't be used further.
    Disconnect();
    RaiseCommLost();
  }
}

// Builds the answer in the request buffer, which destroys the request being executed and its
// digest; ExecuteRequest keeps copies of both for that reason.
void TOVDBRemoteExchange::Answer(uint8_t value) {
  SetRequestCode(REQUEST_CALLBACKRESPONSE);
  BeginRequest();
  PutBuffer(&value, 1);
  FinishRequest();
  SendRequest();
}

// Answers password and progress callbacks itself and returns 0 for the final reply, whose code may
// still be an error for CheckReply to raise. Any other callback kind is returned for the caller to
// handle; since kind 0 is dealt with here, 0 is unambiguous.
uint16_t TOVDBRemoteExchange::ReceiveReply() {
  // A handler that raises is answered as a refusal; its error comes after
  // the final reply, so the connection stays in step.
  std::exception_ptr handlerError;
  const auto run = [&](const std::function<void()>& handler) {
    try {
      handler();
      return true;
    } catch (...) {
      // Only the first error is kept; later ones in the same request are still answered as
      // refusals.
      if (!handlerError) handlerError = std::current_exception();
      return false;
    }
  };
  for (;;) {
    const int result = ReceiveMessage();
    if (result == RECEIVE_TIMEOUT) {
      if (!session_.RemoteTimeoutHandler) {
        Disconnect();
        RaiseCommLost();
      }
      // False unless the handler sets it, so a handler that does nothing ends the connection.
      // Waiting on is possible because RECEIVE_TIMEOUT is returned only before a message has
      // begun, with none of it consumed.
      bool stayConnected = false;
      session_.RemoteTimeoutHandler.Callback(session_.RemoteTimeoutHandler.Context, stayConnected);
      if (stayConnected) continue;
      Disconnect();
      throw EOVDBRemoteAbort();
    }
    if (result == RECEIVE_FAILED) {
      Disconnect();
      RaiseCommLost();
    }
    if (reply_.Code() != OVDB_REMOTECALLBACK) {
      if (handlerError) {
        // Tells ExecuteRequest that the exchange itself was completed, so it passes the error on
        // instead of reconnecting.
        handlerFailed_ = true;
        std::rethrow_exception(handlerError);
      }
      return 0;
    }
    const uint16_t kind = reply_.GetValue<uint16_t>();
    if (kind == 0) {  // a table password is missing
      bool supplied = false;
      if (!run([&] { supplied = session_.DoPassword(""); })) supplied = false;
      Answer(supplied ? 1 : 0);
    } else if (kind == 7) {  // a server procedure reports progress
      const std::string status = reply_.GetString();
      const uint16_t percent = reply_.GetValue<uint16_t>();
      // The server's value is the default: without a handler it is sent back as it came.
      bool abort = reply_.GetValue<uint8_t>() != 0;
      if (session_.RemoteProcedureProgressHandler &&
          !run([&] {
            session_.RemoteProcedureProgressHandler.Callback(session_.RemoteProcedureProgressHandler.Context, status,
                                                             static_cast<uint8_t>(std::min<uint16_t>(percent, 255)),
                                                             abort);
          }))
        abort = true;
      Answer(abort ? 1 : 0);
    } else {
      return kind;
    }
  }
}

// Makes at most two attempts. If the first fails, it reconnects, restores the request and sends it
// again; if the second fails, the error goes to the caller. An error in reconnecting also ends it.
// The request must already be finished.
uint16_t TOVDBRemoteExchange::ExecuteRequest() {
  // Callback answers reuse the request buffer; a repeat sends the request.
  const std::vector<uint8_t> request = request_.Snapshot();
  // Copied now because callback answers and the reconnect request pass through FinishRequest and
  // replace lastDigest_.
  const TOVDBDigest digest = lastDigest_;
  for (int attempt = 0;; ++attempt) {
    handlerFailed_ = false;
    try {
      SendRequest();
      return ReceiveReply();
    } catch (const EOVDBRemoteAbort&) {
      // Thrown inside a catch block, so the catch below does not see it: a time-out that the
      // handler chose to end is reported as a lost connection without a second attempt.
      RaiseCommLost();
    } catch (...) {
      // A handler's own error is no lost connection: nothing is resent.
      if (attempt > 0 || !Reconnect || handlerFailed_) throw;
    }
    // The server may have run the request already: the reconnect names it,
    // so that the server answers the resend with the reply it kept.
    resendDigest_ = digest;
    // Set just around the reconnect, and cleared on each way out of it, so that a later reconnect
    // for another reason doesn't name this request.
    hasResendDigest_ = true;
    try {
      Reconnect();
    } catch (const EOVDBRemoteAbort&) {
      hasResendDigest_ = false;
      RaiseCommLost();
    } catch (...) {
      hasResendDigest_ = false;
      throw;
    }
    hasResendDigest_ = false;
    request_.Restore(request);
  }
}

void TOVDBRemoteExchange::CheckReply() {
  if (reply_.Code() != 0) RaiseReplyError();
}

void TOVDBRemoteExchange::RaiseReplyError() { RaiseWithServer(reply_.Code()); }

// ---- Transfer ------------------------------------------------------------------

uint32_t TOVDBRemoteExchange::TimeoutMs() const { return session_.Remote.TimeoutSeconds * 1000u; }

void TOVDBRemoteExchange::FireProgress(bool sending, int64_t bytes, uint8_t percent) {
  // Keeps pings out of the progress display. The flag is set from the timer's tick until the ping
  // is done, so an ordinary message that overlaps this time reports nothing either.
  if (pingPending_) return;
  const auto& handler = sending ? session_.SendProgressHandler : session_.ReceiveProgressHandler;
  if (handler) handler.Callback(handler.Context, bytes, percent);
}

// Reports each failure as false, including an exception from a progress handler. The caller then
// has to disconnect, since part of the message may have been sent.
bool TOVDBRemoteExchange::SendMessage() {
  try {
    sendStarted_ = GetTicks();
    FireProgress(true, 0, 0);
    if (!socket_) return false;
    TOVDBClientSocketWrapper& wrapper = socket_->Wrapper();
    const uint8_t* data = request_.Data();
    const uint32_t total = request_.Size();
    const uint8_t step = session_.ProgressStepPercent();
    uint32_t sent = 0;
    uint32_t reported = 0;
    while (wrapper.IsOpen() && sent < total) {
      const int32_t n = wrapper.Send(data + sent, static_cast<int32_t>(std::min(kMessageChunkSize, total - sent)));
      if (n <= 0) break;
      sent += static_cast<uint32_t>(n);
      // Widened to 64 bits because sent * 100 would overflow 32 bits from 42,949,673 bytes on.
      const uint32_t percent = static_cast<uint32_t>(uint64_t{sent} * 100 / total);
      // Reports when at least step points were gained since the last report. With step 10, 9
      // percent is silent, 25 is reported, and the next report comes at 35 or more.
      if (percent >= reported + step) {
        FireProgress(true, sent, static_cast<uint8_t>(percent));
        reported = percent;
      }
    }
    if (sent != total) return false;
    FireProgress(true, total, 100);
    if (session_.Remote.Trace) FireTrace(TRACE_REQUEST, TicksBetween(sendStarted_, GetTicks()));
    return true;
  } catch (...) {
    return false;
  }
}

// A stream socket may hand over any part of what was asked, so it reads until the length is
// complete: 16 bytes can come as 10 and then 6. The caller must make sure that socket_ is set.
bool TOVDBRemoteExchange::ReadExactly(uint8_t* destination, uint32_t length, uint32_t timeoutMs) {
  TOVDBClientSocketWrapper& wrapper = socket_->Wrapper();
  uint32_t got = 0;
  while (got < length) {
    const int32_t n = wrapper.ReceiveWithin(destination + got, static_cast<int32_t>(length - got), timeoutMs);
    if (n <= 0) return false;  // the peer closed inside the message, or the time ran out
    got += static_cast<uint32_t>(n);
  }
  return true;
}

int TOVDBRemoteExchange::ReceiveMessage() {
  try {
    if (!socket_ || !socket_->Wrapper().IsOpen()) return RECEIVE_FAILED;
    TOVDBClientSocketWrapper& wrapper = socket_->Wrapper();
    const uint32_t timeoutMs = TimeoutMs();
    const uint32_t started = GetTicks();
    // The one place that yields a time-out. Once data has arrived, a pause that runs out counts as
    // a failure, because a half-read message can't be resumed.
    if (!wrapper.WaitForData(timeoutMs)) return RECEIVE_TIMEOUT;
    FireProgress(false, 0, 0);
    uint8_t prefix[kMessageCipherStart];
    if (!ReadExactly(prefix, 16, timeoutMs)) return RECEIVE_FAILED;
    // Tested before the length is even read, so a peer with another digest is dropped after 16
    // bytes.
    if (!TOVDBMessageReader::AcceptedDigest(engine_, prefix)) return RECEIVE_FAILED;
    if (!ReadExactly(prefix + 16, 4, timeoutMs)) return RECEIVE_FAILED;
    uint32_t total = 0;
    // Taken from the session each time, so a changed limit applies from the next message on.
    // CheckTotal must come before Reserve: the length is the peer's claim, and memory is set aside
    // only once it is accepted.
    reply_.SetMaxMessageSize(session_.Remote.MaxMessageSize);
    if (reply_.CheckTotal(prefix, total) != TOVDBMessageFault::None) return RECEIVE_FAILED;
    uint8_t* buffer = reply_.Reserve(prefix, total);
    const uint8_t step = session_.ProgressStepPercent();
    // The total includes the prefix, which has been read already and was handed to Reserve, so
    // counting starts behind it.
    uint32_t got = kMessageCipherStart;
    uint32_t reported = 0;
    while (got < total) {
      const int32_t n = wrapper.ReceiveWithin(
          buffer + got, static_cast<int32_t>(std::min(kMessageChunkSize, total - got)), timeoutMs);
      if (n <= 0) return RECEIVE_FAILED;
      got += static_cast<uint32_t>(n);
      const uint32_t percent = static_cast<uint32_t>(uint64_t{got} * 100 / total);
      if (percent >= reported + step) {
        FireProgress(false, got, static_cast<uint8_t>(percent));
        reported = percent;
      }
    }
    FireProgress(false, got, 100);
    if (reply_.Unpack(engine_, Cipher()) != TOVDBMessageFault::None) return RECEIVE_FAILED;
    if (session_.Remote.Trace) FireTrace(TRACE_REPLY, TicksBetween(started, GetTicks()));
    return RECEIVE_OK;
  } catch (...) {
    return RECEIVE_FAILED;
  }
}

// ---- Connection ----------------------------------------------------------------

void* TOVDBRemoteExchange::Cipher() {
  if (!session_.Remote.Encryption || plainExchange_) return nullptr;
  return KeyCipher();
}

// Makes the cipher on first use and keeps it until FreeCipher. It ignores the encryption setting,
// which is what lets the login block be enciphered on a plain connection.
void* TOVDBRemoteExchange::KeyCipher() {
  if (!cipher_) {
    const TOVDBDigest key = Md5OfText(session_.Remote.EncryptionPassword);
    uint32_t size = 0;
    cipher_ = engine_.CryptoInit(key.data(), static_cast<uint32_t>(key.size()), size);
  }
  return cipher_;
}

void TOVDBRemoteExchange::FreeCipher() {
  // Freeing null does nothing, so repeated calls do no harm. Resetting the pointer makes KeyCipher
  // build a new one on next use.
  std::free(cipher_);
  cipher_ = nullptr;
}

std::string TOVDBRemoteExchange::GetRemoteName() const {
  if (!session_.IsRemote()) return "";
  return session_.Remote.Host.empty() ? session_.Remote.Address : session_.Remote.Host;
}

bool TOVDBRemoteExchange::SocketOpen() const { return socket_ && socket_->Wrapper().IsOpen(); }

void TOVDBRemoteExchange::OpenSocket() {
  if (SocketOpen()) return;
  const uint32_t started = GetTicks();
  try {
    auto socket = std::make_unique<TOVDBClientSocket>();
    socket->SetPort(session_.Remote.Port);
    socket->SetHost(session_.Remote.Host);
    socket->SetAddress(session_.Remote.Address);
    socket->SetService(session_.Remote.Service);
    socket->Open(false);
    // Handed over only after Open has succeeded, so socket_ never holds a socket that failed to
    // open.
    socket_ = std::move(socket);
    session_.SetConnected(true);
    if (session_.Remote.Trace) FireTrace(TRACE_CONNECT, TicksBetween(started, GetTicks()));
    FreeCipher();  // the next use makes it from the password as it is now
  } catch (const std::exception&) {
    Disconnect();
    TOVDBErrorContext context;
    context.RemoteAddress = GetRemoteName();
    engine_.RaiseError(OVDB_REMOTECONNECT, context);
  }
}

// May be called in any state: closing errors are swallowed, and a trace is fired only if a
// connection was open. The reply buffer is left alone, so callers can disconnect first and raise
// the server's error afterwards.
void TOVDBRemoteExchange::Disconnect() {
  if (SocketOpen()) {
    const uint32_t started = GetTicks();
    try {
      socket_->Close();
    } catch (const std::exception&) {
    }
    if (session_.Remote.Trace) FireTrace(TRACE_DISCONNECT, TicksBetween(started, GetTicks()));
  }
  socket_.reset();
  session_.SetConnected(false);
}

void TOVDBRemoteExchange::FireTrace(uint8_t event, uint32_t elapsed) {
  if (!session_.RemoteTraceHandler) return;
  TTraceRecord record{};
  record.Time = UtcNow();
  record.Event = event;
  record.Elapsed = elapsed;
  record.Encrypted = session_.Remote.Encryption ? 1 : 0;
  record.Compression = session_.Remote.Compression;
  SetTraceText(record.Host, session_.Remote.Host);
  SetTraceText(record.Address, session_.Remote.Address);
  record.Port = session_.Remote.Port;
  SetTraceText(record.Service, session_.Remote.Service);
  SetTraceText(record.User, session_.Remote.User);
  // Only these two events carry codes, names and sizes; for connect, reconnect and disconnect
  // those fields keep the zeros the record starts with.
  if (event == TRACE_REQUEST) {
    record.RequestCode = request_.LastHeader().Code;
    SetTraceText(record.RequestName, RequestName(record.RequestCode));
    record.RequestSize = request_.Size();
  } else if (event == TRACE_REPLY) {
    record.ReplyCode = reply_.Code();
    SetTraceText(record.ReplyName, EngineErrorName(record.ReplyCode));
    record.ReplySize = reply_.Header().TotalSize;
  }
  try {
    // The record is a local variable, so the handler must copy what it wants to keep beyond the
    // call.
    session_.RemoteTraceHandler.Callback(session_.RemoteTraceHandler.Context, &record);
  } catch (...) {
    // a failing trace handler never fails the exchange
  }
}

}  // namespace ov::dbengine
