// The request exchange of a remote session: one request sent, its reply
// received, and the server's callbacks answered on the way.
//
// TOVDBRemoteExchange is the session's request frame (session_manager.h).
// It owns the client socket, the request writer and the reply reader, the
// cipher context and the server's version. The connection itself (connect
// parameters, login, reconnect) builds on OpenSocket and Disconnect; until
// a Reconnect is installed, the first failed exchange stands as 11276.
//
// Thread safety: everything runs under the session's request lock; the
// ping-pending flag alone is read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread.h"
#include "dbengine/core/base/thread_timer.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/remote/sockets.h"

namespace ov::dbengine {

class TOVDBEngineManager;

// The silent abort of an exchange (a time-out handler or a reconnect
// handler said to stop); ExecuteRequest turns it into 11276.
class EOVDBRemoteAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "remote exchange aborted"; }
};

// Results of ReceiveMessage.
enum : int { RECEIVE_TIMEOUT = 0, RECEIVE_OK = 1, RECEIVE_FAILED = 2 };

class TOVDBRemoteExchange;

// The keep-alive thread: each signal of its event sends one ping under the
// session's request lock.
class TOVDBPingThread final : public TOVDBThread {
 public:
  explicit TOVDBPingThread(TOVDBRemoteExchange& exchange);
  ~TOVDBPingThread() override;
  void Wake() { event_.Signal(); }

 protected:
  void Execute() override;

 private:
  TOVDBRemoteExchange& exchange_;
  TOVDBEvent event_;
};

class TOVDBRemoteExchange final : public TOVDBRemoteRequestFrame {
 public:
  explicit TOVDBRemoteExchange(TOVDBSessionManager& session);
  ~TOVDBRemoteExchange() override;

  // ---- The request frame ----
  void LockRequest() override;
  void UnlockRequest() override;
  void SetRequestCode(uint16_t code) override { request_.SetCode(code); }
  void BeginRequest() override { request_.Begin(); }
  void PutBuffer(const void* data, uint32_t length) override { request_.PutBuffer(data, length); }
  void PutString(std::string_view text) override { request_.PutString(text); }
  void FinishRequest() override;
  void SendRequest() override;
  uint16_t ReceiveReply() override;
  uint16_t ExecuteRequest() override;
  uint16_t GetReplyCode() const override { return reply_.Code(); }
  void CheckReply() override;
  uint32_t GetBuffer(void* destination, uint32_t width) override { return reply_.GetBuffer(destination, width); }
  void GetString(std::string& text) override { reply_.GetString(text); }
  int64_t ServerVersion() const override { return serverVersion_; }

  void PutParams(uint16_t count, const TOVDBFieldDescriptor* descriptors, const uint8_t* record,
                 const TOVDBMessageWriter::TBlobBytesFn& blobBytes) {
    request_.PutParams(count, descriptors, record, blobBytes);
  }
  // The reply's engine error with the server's name and the reply's context.
  [[noreturn]] void RaiseReplyError();

  // ---- Transfer ----
  // Sends the finished request in chunks; false on any failure.
  bool SendMessage();
  // RECEIVE_TIMEOUT when nothing arrives within RemoteTimeout, RECEIVE_OK,
  // or RECEIVE_FAILED: a foreign digest, a size beyond the cap, a close or a
  // stall of RemoteTimeout inside the message, a payload that does not
  // inflate within the cap.
  int ReceiveMessage();

  // ---- Connection ----
  // Opens a client socket to the session's server (trace event 0) and
  // makes the cipher context from the encryption password; a failure
  // disconnects and raises 11280.
  void OpenSocket();
  // Closes the socket (trace event 2); never raises.
  void Disconnect();
  bool SocketOpen() const;
  TOVDBClientSocket* Socket() const { return socket_.get(); }
  // RemoteHost when set, else RemoteAddress; "" for a local session.
  std::string GetRemoteName() const;
  void SetServerVersion(int64_t version) { serverVersion_ = version; }
  // While set (the connect and reconnect exchanges) nothing is enciphered.
  void SetPlainExchange(bool on) { plainExchange_ = on; }
  void SetPingPending(bool on) { pingPending_ = on; }
  bool PingPending() const { return pingPending_.load(); }
  // Reopens the connection after a first failure of ExecuteRequest (may
  // raise EOVDBRemoteAbort). None: the failure stands.
  std::function<void()> Reconnect;

  // ---- Session (remote_connection.cpp) ----
  // Opens the connection and sends the connect parameters; nothing when
  // open already.
  void Connect();
  // Logs in with the user and password, else through the login handler; a
  // declined handler disconnects and raises EOVDBRemoteAbort.
  void RemoteLogin();
  void SendSessionParams();
  // Never raises.
  void RemoteLogout();
  // Reopens a closed connection, asking the reconnect handler when ask is set.
  void CheckConnection(bool ask);
  // May raise EOVDBRemoteAbort (the handler declined, or said stop asking).
  void DoAskedReconnect();
  void AskReconnect(bool& continueIt, bool& stopAsking);
  void DoReconnect();
  void SetRemotePing(bool on);
  void SetRemotePingInterval(uint32_t seconds);
  void StartPing();
  void StopPing();
  void PingTimerTick();
  // The ping thread's work: one ping; never raises.
  void SendPing();
  bool LoggedIn() const { return loggedIn_; }
  uint32_t ServerSessionID() const { return serverSessionId_; }
  const std::string& ServerSessionName() const { return serverSessionName_; }
  bool HasPingThread() const { return pingThread_ != nullptr; }
  // The computer name (at most 15 characters) followed by the process id.
  static std::string ProcessText();

  TOVDBMessageWriter& Request() { return request_; }
  const TOVDBMessageReader& Reply() const { return reply_; }
  const TOVDBMessageHeader& LastRequestHeader() const { return request_.LastHeader(); }

 private:
  [[noreturn]] void RaiseCommLost();
  // The code with the server name; the user name context when given.
  [[noreturn]] void RaiseWithServer(uint16_t code, const std::string* user = nullptr);
  // The connect and reconnect exchange: a refusal disconnects and raises
  // the server's code with its name.
  void ExchangeOrRefuse();
  void SendConnectParams();
  void ReconnectRequest();
  // The cipher context of the encryption key, whatever the connection uses.
  void* KeyCipher();
  void* Cipher();
  void FreeCipher();
  bool ReadExactly(uint8_t* destination, uint32_t length, uint32_t timeoutMs);
  void FireProgress(bool sending, int64_t bytes, uint8_t percent);
  void FireTrace(uint8_t event, uint32_t elapsed);
  void Answer(uint8_t value);
  uint32_t TimeoutMs() const;

  TOVDBSessionManager& session_;
  TOVDBEngineManager& engine_;
  std::unique_ptr<TOVDBClientSocket> socket_;
  TOVDBMessageWriter request_;
  TOVDBMessageReader reply_;
  int64_t serverVersion_ = 0;
  bool plainExchange_ = false;
  std::atomic<bool> pingPending_{false};
  void* cipher_ = nullptr;
  uint32_t sendStarted_ = 0;
  TOVDBDigest lastDigest_{};
  TOVDBDigest resendDigest_{};
  bool hasResendDigest_ = false;
  bool handlerFailed_ = false;  // the last reply came after a handler raised
  bool loggedIn_ = false;
  bool stopAsking_ = false;
  uint32_t serverSessionId_ = 0;
  int32_t serverValue_ = 0;
  std::string serverSessionName_;
  TOVDBThreadTimer pingTimer_;
  std::unique_ptr<TOVDBPingThread> pingThread_;
};

}  // namespace ov::dbengine
