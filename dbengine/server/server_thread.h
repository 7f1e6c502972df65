// The connection threads of the database server: one serves one accepted
// connection at a time, reading a request, decoding it (deciphering from
// byte 20 after the first message, inflating), dispatching its code and
// sending the reply compressed and enciphered as the client asked.
//
// Limits. The first message of a connection is at most 4 KiB and must be a
// connect or reconnect; every later one is checked against the host's
// message cap before anything is allocated, and so is an inflated payload.
// The connection time-out covers every wait: the start of a message, its
// body and the answer to a callback.
//
// Callbacks. A request that needs the client in the middle of its work (a
// table password, progress) sends a reply with code 11284 and, for the
// kinds that want an answer, serves the client's further requests nested
// under the outer request's session lock until REQUEST_CALLBACKRESPONSE
// arrives. While it waits, the handles the waiting request works on are
// busy: a nested request that would close or free one gets 11308.
//
// Thread safety: everything but CloseConnection, SessionDetached and the
// identity readers runs on the connection's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "dbengine/core/engine/callback_kinds.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/remote/server_socket.h"
#include "dbengine/server/server_manager.h"

namespace ov::dbengine {
class TOVDBCursor;
class TOVDBStatementManager;
struct TOVDBCursorTableDefinition;
struct TOVDBTextTransfer;
}

namespace ov::dbengine::server {

// Log categories of the connection handlers.
inline constexpr uint8_t kLogCategoryReconnectNotFound = 9;
inline constexpr uint8_t kLogCategoryAddressBlocked = 10;
inline constexpr uint8_t kLogCategoryConnectionLimit = 11;
inline constexpr uint8_t kLogCategoryInvalidLogin = 12;
inline constexpr uint8_t kLogCategoryLoginDenied = 13;
inline constexpr uint8_t kLogCategoryEncryptionRequired = 16;
inline constexpr uint8_t kLogCategoryClientVersion = 17;

// The change of one's own password (the request table has no name for it).
inline constexpr uint16_t REQUEST_CHANGEPASSWORD = 840;

inline constexpr uint32_t kFirstMessageMaxSize = 4096;
inline constexpr int32_t kServerBuildNumber = 5;
// Read by clients and not used.
inline constexpr const char* kServerEditionText = "Server Edition";
static_assert(std::char_traits<char>::length(kServerEditionText) == 14);

// Results of ReceiveRequest and WaitForCallbackResponse.
enum class TOVDBReceiveResult : uint8_t { Timeout, Received, Broken };


// Failed logins per address: each one more doubles the delay of the next
// failure's answer, up to a ceiling; a success clears the address. The
// table is bounded: the oldest address goes when it is full.
// What a handle of a session names.
enum class TOVDBHandleKind : uint8_t { Database, Cursor, Statement };

class TOVDBLoginThrottle {
 public:
  TOVDBLoginThrottle(uint32_t baseDelayMs, uint32_t maxDelayMs) : baseMs_(baseDelayMs), maxMs_(maxDelayMs) {}
  // Notes a failure; the delay its answer waits.
  uint32_t Failed(const std::string& address);
  void Succeeded(const std::string& address);

 private:
  static constexpr size_t kMaxAddresses = 4096;
  std::mutex mutex_;
  uint32_t baseMs_, maxMs_;
  uint64_t clock_ = 0;
  struct Entry {
    uint32_t Failures = 0;
    uint64_t Stamp = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
};

class TOVDBBaseServerThread : public TOVDBServerClientThread, public TOVDBSessionConnection {
 public:
  TOVDBBaseServerThread(TOVDBServerManager& server, TOVDBServerSocketWrapper* listener);
  ~TOVDBBaseServerThread() override;

  TOVDBServerManager& Server() const { return server_; }

  // ---- The connection, for the session table ----
  void CloseConnection() override;
  void SessionDetached() override;
  uint32_t ThreadID() const override { return TOVDBThread::ThreadID(); }
  std::string RemoteAddress() const override;
  bool Encrypted() const override { return encrypted_.load(); }
  int64_t ClientVersion() const override { return clientVersion_.load(); }
  uint32_t ClientProcessID() const override;
  std::string ClientComputerName() const override;
  std::string ClientIdentity() const override;

  uint32_t SessionID() const { return sessionID_.load(); }
  uint8_t ReplyCompression() const { return replyCompression_; }
  bool FirstMessage() const { return firstMessage_; }

  // ---- One request without a socket (the fuzz target) ----
  // Starts a connection as BeginConnection does, with the given address.
  void BeginDetached(const std::string& remoteAddress);
  // Decodes a whole received message and dispatches it; the reply stays in
  // Reply(). False when the message is refused before its code is read.
  bool ProcessMessage(const uint8_t* message, size_t size);
  void EndDetached();
  // Makes the connection logged in on a session of its own (tests).
  void AdoptSession(uint32_t id) { sessionID_.store(id); firstMessage_ = false; }

  // ---- Payload access of the handlers ----
  uint32_t GetBuffer(void* destination, uint32_t width) { return request_.GetBuffer(destination, width); }
  template <class T>
  T GetValue() {
    return request_.GetValue<T>();
  }
  std::string GetString() { return request_.GetString(); }
  void SetReplyCode(uint16_t code) { reply_.SetCode(code); }
  void BeginReply() { reply_.Begin(); }
  void PutBuffer(const void* data, uint32_t length) { reply_.PutBuffer(data, length); }
  template <class T>
  void PutValue(T value) {
    reply_.PutValue(value);
  }
  void PutString(std::string_view text) { reply_.PutString(text); }
  void FinishReply();
  bool SendReply();
  // The reply code of an exception (11279 for one that is no engine error),
  // its error information, logged first.
  void ErrorReply(const std::exception& error, const std::string& userName, const std::string& additional = {});
  void PutErrorInfo(const std::exception& error);
  // A reply with the code and empty error information.
  void EmptyErrorReply(uint16_t code);
  void InvalidRequestReply() { EmptyErrorReply(OVDB_REMOTEINVREQUEST); }
  bool CheckLoggedIn(const TOVDBBaseSession* session);
  void LogEngineError(const std::exception& error, const std::string& userName, const std::string& additional);
  void CloseSocket();

  const TOVDBMessageWriter& Reply() const { return reply_; }
  const TOVDBMessageReader& Request() const { return request_; }

  // ---- Callbacks ----
  // Sends an 11284 reply of the kind with what Put appends after the kind
  // and, with Answer, waits for REQUEST_CALLBACKRESPONSE serving nested
  // requests; Answer then reads the response's blocks. False when no answer
  // came (the kind's default stands).
  template <class Put, class Answer>
  bool Callback(uint16_t kind, Put&& put, bool wantsAnswer, Answer&& answer);
  bool InCallback() const { return callbackDepth_ > 0; }
  // Handles of the requests that wait for a callback's answer; each mark is
  // taken back by one unmark.
  void MarkBusy(TOVDBHandleKind kind, uint32_t handle) { busyHandles_.insert(BusyKey(kind, handle)); }
  void UnmarkBusy(TOVDBHandleKind kind, uint32_t handle) {
    auto at = busyHandles_.find(BusyKey(kind, handle));
    if (at != busyHandles_.end()) busyHandles_.erase(at);
  }
  bool IsBusy(TOVDBHandleKind kind, uint32_t handle) const { return busyHandles_.count(BusyKey(kind, handle)) != 0; }

 protected:
  void ProcessConnection() override { ServeConnection(); }
  void ServeConnection();
  virtual void BeginConnection();
  virtual void EndConnection();
  // Answers every code with 11308.
  virtual void ExecuteRequest(uint16_t code, bool nested);
  // The rows of every port: connect, ping, reconnect and logout (a refused
  // connect or reconnect closes the connection after its reply), and their
  // refusal while a request waits for a callback. False: another code.
  bool ConnectionRequest(uint16_t code, bool nested);
  // The port's own connect, reconnect and logout; the base refuses.
  virtual bool Connect();
  virtual bool Reconnect();
  virtual void Logout();

  TOVDBReceiveResult ReceiveRequest();
  void ProcessRequest();
  void DecodeRequest();
  TOVDBReceiveResult WaitForCallbackResponse();
  // A log entry with the connection's fields.
  void Log(TOVDBLogEventType type, uint8_t category, const std::string& text, uint32_t sessionID,
           const std::string& userName = {});
  uint32_t TimeoutMs() const;
  bool Connected();
  void* Cipher() const { return cipher_; }
  // Notes the client process text of a connect or reconnect.
  void SetProcessText(std::string text);
  // The login request's items: the block's size and the block, deciphered
  // with the connection's key. False, with nothing read past the block, when
  // the size or the lengths inside do not fit.
  bool ReadLoginBlock(std::string& user, std::string& password);
  // Counts one of the user's connections for the session, giving back the
  // one of a user logged in before. False when the user has none left.
  bool TakeUserConnection(TOVDBBaseSession* session, const std::string& user);
  // The connect request's items (client version, encrypted flag, process
  // text, thread ID), the identity text cleared; the version.
  int64_t ReadConnectItems();
  // The success reply of a connect on the new session, which the
  // connection's identity becomes; the session is released.
  void AcceptConnection(TOVDBBaseSession* session);
  // The reconnect request's items up to the identity text (by the client's
  // version); the identity text, which the connection's becomes.
  std::string ReadReconnectItems(uint32_t& id);
  // Server name and description, local and UTC time, alike on both ports;
  // false for another code.
  bool ServerFactRequest(uint16_t code);
  // Sleeps, a slice at a time, while the connection lasts.
  void Delay(uint32_t ms);

  TOVDBServerManager& server_;
  TOVDBEngineManager& engine_;
  std::atomic<uint32_t> sessionID_{0};
  bool firstMessage_ = true;
  bool closeAfterReply_ = false;
  std::atomic<int64_t> clientVersion_{0};
  std::atomic<bool> encrypted_{false};
  uint8_t replyCompression_ = 0;
  uint16_t requestCode_ = 0;
  // Answers held back (a failed login) until the session lock is let go.
  uint32_t pendingDelayMs_ = 0;
  mutable std::mutex identityLock_;
  std::string remoteAddress_, identity_, processText_;
  uint32_t clientThreadID_ = 0;
  void* cipher_ = nullptr;
  TOVDBMessageReader request_;
  TOVDBMessageWriter reply_;
  int callbackDepth_ = 0;
  std::multiset<uint64_t> busyHandles_;

 private:
  static uint64_t BusyKey(TOVDBHandleKind kind, uint32_t handle) {
    return (uint64_t{static_cast<uint8_t>(kind)} << 32) | handle;
  }
};

class TOVDBServerStatement;

// The main port: connect, reconnect, login, logout, ping, the session
// parameters and the change of one's own password; every other code of the
// main port comes with the handlers of the cursors, tables and statements.
class TOVDBServerThread : public TOVDBBaseServerThread {
 public:
  using TOVDBBaseServerThread::TOVDBBaseServerThread;

  // The engine session's password callback: kind 0; true when the client
  // added a password.
  bool PasswordCallback(const std::string& tableName);
  // Kind 4, not waited for.
  void SteppedProgressCallback(const std::string& step, uint16_t percent);
  // Kind 5, not waited for.
  void LogCallback(const std::string& text);
  // Kind 7: abort when not answered.
  bool ProcedureProgressCallback(const std::string& status, uint16_t percent, bool abort);

  // The engine session's handlers bound to this thread.
  static void InstallCallbacks(TOVDBSessionManager& session, TOVDBServerThread* thread);

  // ---- The reply blocks of cursors (cursor_requests.cpp) ----
  static void WriteCursorState(TOVDBMessageWriter& reply, TOVDBCursor& cursor);
  // ReadOnly: the read-only flag that the session's rights leave; the
  // password text only when PeerVersion is 41600 or later.
  static void WriteTableDescription(TOVDBMessageWriter& reply, TOVDBCursor& cursor, bool readOnly,
                                    int64_t peerVersion);
  static void WriteCursorIdentity(TOVDBMessageWriter& reply, TOVDBCursor& cursor);
  static void WriteColumnDefinitions(TOVDBMessageWriter& reply, TOVDBCursor& cursor,
                                     int64_t clientVersion = kRemoteEngineVersion);
  // The open BLOBs of the record's BLOB columns in column order: size and,
  // when above 0, the bytes.
  static void WriteOpenBlobs(TOVDBMessageWriter& reply, TOVDBCursor& cursor, const uint8_t* record);

 protected:
  void BindSession(TOVDBBaseSession& session) override;
  void EndConnection() override;
  // A nested request that closes or frees a handle a waiting request uses.
  bool NestedFreesBusyHandle(uint16_t code) const;
  void ExecuteRequest(uint16_t code, bool nested) override;
  // Rows of a logged-in session; false: the code has no handler here.
  virtual bool ExecuteSessionRequest(uint16_t code, TOVDBServerSession* session);
  TOVDBServerSession* CurrentSession() const { return current_; }

  bool Connect() override;
  bool Reconnect() override;
  bool Login(TOVDBServerSession* session);
  void Logout() override;
  void SessionParams(TOVDBServerSession* session);
  void ChangePassword(TOVDBServerSession* session);
  void DeleteMemoryTables(TOVDBServerSession* session);
  // The database rows: table names, open, close, transactions, table test.
  bool ExecuteDatabaseRequest(uint16_t code, TOVDBServerSession* session);
  void OpenDatabase(TOVDBServerSession* session);
  // The cursor rows (cursor_requests.cpp); false: the code has none here.
  bool ExecuteCursorRequest(uint16_t code, TOVDBServerSession* session);
  // The table rows (cursor_table_requests.cpp); false: the code has none here.
  bool ExecuteCursorTableRequest(uint16_t code, TOVDBServerSession* session);
  // The BLOB and full-text rows (cursor_blob_requests.cpp); false: the
  // code has none here.
  bool ExecuteCursorBlobRequest(uint16_t code, TOVDBServerSession* session);
  // The record block rows (record_block_requests.cpp); false: the code
  // has none here.
  bool ExecuteRecordBlockRequest(uint16_t code, TOVDBServerSession* session);
  // The settings block of a table definition, then its columns and indexes.
  void ReadTableDefinition(TOVDBCursorTableDefinition& d);
  void ReadTableLayout(TOVDBCursorTableDefinition& d);
  // The cursor's progress (kind 2) and data-lost (kind 6) callbacks bound
  // to this thread when wanted, cleared otherwise.
  void BindIndexCallbacks(TOVDBCursor& cursor, bool progress, bool dataLost);
  void ProgressCallback(uint16_t percent);
  void DataLostCallback(uint8_t cause, const std::string& text, bool& continueOn, bool& stopAsking);
  // The filter rows (filter_requests.cpp); false: the code has none here.
  bool ExecuteFilterRequest(uint16_t code, TOVDBServerSession* session);
  // Kind 1: whether the client lets the record pass; not when it does not
  // answer within the connection time-out.
  bool FilterCallback(TOVDBCursor& cursor, uint16_t recordSize, int32_t value, const uint8_t* record);
  // The maintenance rows (maintenance_requests.cpp); false: the code has none here.
  bool ExecuteMaintenanceRequest(uint16_t code, TOVDBServerSession* session);
  // Progress (kind 2), stepped progress (4), log (5) and data lost (6)
  // bound when wanted, cleared otherwise.
  void BindMaintenanceCallbacks(TOVDBCursor& cursor, bool progress, bool stepped, bool log, bool dataLost);
  // Kind 8: a record of a stream load failed; Action stays 0 unanswered.
  void RecordErrorCallback(int32_t physicalRecordNumber, uint16_t recordSize, uint8_t& action, bool retrying,
                           uint8_t updateType, const std::exception& error, const uint8_t* errorRecord,
                           const uint8_t* record);
  void ReadTextTransfer(TOVDBTextTransfer& transfer);
  // The cursor of the next handle of the request; 11308 for an unknown one
  // and, unless Closed is allowed, for a closed one.
  TOVDBCursor& CursorByHandle(TOVDBServerSession* session, bool closed = false);
  // The position block, passed to SyncPosition.
  void ReadPosition(TOVDBCursor& cursor);
  // A block of exactly Width bytes (15002 otherwise).
  void GetExact(void* destination, uint32_t width);
  // The changed BLOBs after a record: each named buffer refilled, and the
  // record's column pointed at it.
  void ReadChangedBlobs(TOVDBCursor& cursor, uint8_t* record);
  void ReplyCursorState(TOVDBCursor& cursor);
  // 990: the rights of the session's own user on a database.
  uint32_t OwnDatabaseRights(TOVDBServerSession* session);
  // The database of the next handle of the request; 11308 for an unknown one.
  TOVDBDatabaseManager* GetDatabase(TOVDBServerSession* session);
  // 131, 132 and 133 (backup_requests.cpp).
  void BackupRequest(uint16_t code, TOVDBServerSession* session);
  void BindBackupCallbacks(TOVDBDatabaseManager& database, bool progress, bool log);
  // 1251 (procedure_requests.cpp).
  void ProcedureRequest(TOVDBServerSession* session);
  // The statement rows 790 to 830 (statement_requests.cpp); false: the
  // code has none here.
  bool ExecuteStatementRequest(uint16_t code, TOVDBServerSession* session);
  void PrepareStatement(TOVDBServerSession* session);
  void ExecuteStatement(TOVDBServerSession* session);
  // The statement of the next handle of the request, in the session's own
  // table; 11308 for an unknown one.
  TOVDBServerStatement& StatementByHandle(TOVDBServerSession* session);
  // The rights of a SELECT's result database: the user's on a live
  // result's own database, all on "Memory" and on canned results.
  void GrantResultRights(TOVDBServerSession* session, TOVDBServerStatement& statement);
  // Kind 3: the abort flag as the client leaves it (as sent when no
  // answer comes).
  void QueryProgressCallback(uint16_t percent, bool& abort);
  // The callbacks that the statement's kind uses, bound to this thread
  // when wanted and cleared otherwise.
  void BindStatementCallbacks(TOVDBStatementManager& statement, bool progress, bool dataLost, bool log);

 private:
  TOVDBServerSession* current_ = nullptr;
};

// ---- Callback template ----

template <class Put, class Answer>
bool TOVDBBaseServerThread::Callback(uint16_t kind, Put&& put, bool wantsAnswer, Answer&& answer) {
  if (Terminated()) return false;
  TOVDBMessageWriter saved = std::move(reply_);
  reply_ = TOVDBMessageWriter();
  bool answered = false;
  try {
    SetReplyCode(OVDB_REMOTECALLBACK);
    BeginReply();
    PutValue<uint16_t>(kind);
    put();
    FinishReply();
    if (!SendReply()) CloseSocket();
    if (wantsAnswer && Connected()) {
      TOVDBMessageReader outer = std::move(request_);
      request_ = TOVDBMessageReader(outer.MaxMessageSize());
      ++callbackDepth_;
      try {
        if (WaitForCallbackResponse() == TOVDBReceiveResult::Received) {
          answer();
          answered = true;
        }
      } catch (...) {
        --callbackDepth_;
        request_ = std::move(outer);
        throw;
      }
      --callbackDepth_;
      request_ = std::move(outer);
    }
  } catch (...) {
    reply_ = std::move(saved);
    throw;
  }
  reply_ = std::move(saved);
  return answered;
}

}  // namespace ov::dbengine::server
