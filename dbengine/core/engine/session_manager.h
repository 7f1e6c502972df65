// One engine session: the databases opened through it, the table passwords
// it knows, the lock and flush settings its tables obey, its private folder
// for temporary tables and the handlers through which the engine asks the
// application (or a database server's client) for passwords and decisions.
//
// Sessions are created and freed only by the engine manager
// (TOVDBEngineManager::CreateSession). Usage, local:
//   TOVDBSessionManager* s = engine.CreateSession();
//   TOVDBDatabaseManager* db = s->OpenDatabase("", "/srv/data", false, false, false);
//   ... tables, cursors, transactions through db ...
//   s->CloseDatabase(db, false);
//   engine.RemoveSession(s);          // closes what is still open
// The database half (OpenDatabase, CloseDatabase, CloseAllDatabases) is
// built with the database manager (tables/session_databases.cpp), since this
// layer does not know that class.
//
// A session is used by one thread at a time; the database and password
// lists are not locked. The remote fields are stored with their defaults;
// the connection itself belongs to the remote layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/handle_objects.h"
#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/engine/value_list.h"

namespace ov::dbengine {

class TOVDBDatabaseManager;
class TOVDBEngineManager;
class TOVDBPassword;
class TOVDBSessionManager;

enum TOVDBLockProtocol : uint8_t {
  lpPessimistic = 0,  // records are locked when an edit starts
  lpOptimistic = 1,   // records are locked only while a change is written
};

enum TOVDBSessionType : uint8_t { stLocal = 0, stRemote = 1 };

// A callback with its context object; an empty callback means none.
template <class Fn>
struct TOVDBSessionHandler {
  Fn Callback;
  void* Context = nullptr;
  explicit operator bool() const { return static_cast<bool>(Callback); }
};

// True when a password was supplied (added with AddPassword).
using TOVDBPasswordFn = std::function<bool(void* context, TOVDBSessionManager& session, const std::string& table)>;
// True to try (again) with the user name and password it leaves.
using TOVDBRemoteLoginFn = std::function<bool(void* context, std::string& user, std::string& password)>;
using TOVDBRemoteTimeoutFn = std::function<void(void* context, bool& stayConnected)>;
using TOVDBRemoteProgressFn = std::function<void(void* context, int64_t bytes, uint8_t percent)>;
// Exceptions it raises are swallowed.
using TOVDBRemoteTraceFn = std::function<void(void* context, const void* record)>;
using TOVDBRemoteReconnectFn = std::function<void(void* context, bool& continueIt, bool& stopAsking)>;
using TOVDBRemoteProcedureProgressFn =
    std::function<void(void* context, const std::string& status, uint8_t percent, bool& abort)>;
using TOVDBDatabaseDirectoryFn =
    std::function<void(void* context, const std::string& database, std::string& directory)>;
using TOVDBDatabaseRightsFn = std::function<void(void* context, const std::string& database, uint32_t& rights)>;
// Raises the engine error when the right (0 read .. 10 restore) is missing.
using TOVDBRightCheckFn = std::function<void(void* context, TOVDBDatabaseManager* database, uint8_t right)>;
// Sends the session parameters to the server (installed by the remote layer
// while logged in).
using TOVDBSendParametersFn = std::function<void(TOVDBSessionManager& session)>;

// The connection and keep-alive settings of a remote session.
struct TOVDBRemoteSettings {
  std::string Host;
  std::string Address = "127.0.0.1";
  uint16_t Port = 12005;
  std::string Service;
  std::string User;
  std::string Password;  // never logged
  uint32_t TimeoutSeconds = 300;
  bool Ping = false;
  uint32_t PingIntervalSeconds = 60;
  bool Trace = false;
  bool Encryption = false;
  uint8_t Compression = 0;
  std::string EncryptionPassword;  // the engine's default encryption password at Create
  // The largest message accepted from the server (total size, and payload
  // once inflated); anything larger fails the exchange before it is read.
  uint32_t MaxMessageSize = 64u << 20;
};

// The request frame of a remote session: how the database, cursor and SQL
// layers send one request and read its reply. The remote layer implements it
// and installs it when the session turns remote (SetRemote). Usage:
//   frame.LockRequest(); frame.SetRequestCode(REQUEST_...); frame.BeginRequest();
//   frame.PutBuffer(...); frame.FinishRequest(); frame.ExecuteRequest();
//   frame.CheckReply(); frame.GetBuffer(...); frame.UnlockRequest();
// REQUIRES: the calling thread holds the request lock from LockRequest to
// UnlockRequest (also when anything raises).
class TOVDBRemoteRequestFrame {
 public:
  virtual ~TOVDBRemoteRequestFrame() = default;
  virtual void LockRequest() = 0;
  // Shrinks the buffers back to 64 KiB, then leaves the lock.
  virtual void UnlockRequest() = 0;
  virtual void SetRequestCode(uint16_t code) = 0;
  virtual void BeginRequest() = 0;
  virtual void PutBuffer(const void* data, uint32_t length) = 0;
  virtual void PutString(std::string_view text) = 0;
  virtual void FinishRequest() = 0;
  // Raises 11276 when the request cannot be sent.
  virtual void SendRequest() = 0;
  // Waits for the reply, answering the callbacks the session handles
  // itself; the callback kind when the reply is a callback for the caller
  // (reply code 11284), else 0.
  virtual uint16_t ReceiveReply() = 0;
  // SendRequest and ReceiveReply, once more after a first failure when the
  // connection can be reopened; the result of ReceiveReply.
  virtual uint16_t ExecuteRequest() = 0;
  virtual uint16_t GetReplyCode() const = 0;
  // Raises the reply's engine error with the server's context.
  virtual void CheckReply() = 0;
  // The next block into width bytes; its length. 15002 for a block longer
  // than the width or data shorter than the block.
  virtual uint32_t GetBuffer(void* destination, uint32_t width) = 0;
  virtual void GetString(std::string& text) = 0;
  // The server's engine version times 10,000 (0 while unknown).
  virtual int64_t ServerVersion() const = 0;
};

// Made by the remote layer for a session that turns remote.
std::unique_ptr<TOVDBRemoteRequestFrame> MakeRemoteRequestFrame(TOVDBSessionManager& session);

// A database server's settings as its administrators read and write them.
struct TOVDBRemoteServerConfig {
  bool DenyLogins = false;  // the server accepts no new logins
  uint16_t MaxConnections = 0;
  uint16_t ConnectionTimeout = 0;  // seconds
  uint16_t DeadSessionInterval = 0;  // seconds
  uint16_t DeadSessionExpiry = 0;  // seconds
  uint16_t MaxDeadSessions = 0;
  std::string TempDirectory;
  std::vector<std::string> AuthorizedAddresses;
  std::vector<std::string> BlockedAddresses;
};

// One main-port session of a database server.
struct TOVDBRemoteSessionInfo {
  uint32_t SessionID = 0;
  double Created = 0;  // date-time values
  double LastConnect = 0;  // the last connect or disconnect
  std::string UserName;
  std::string Address;  // empty while disconnected
  bool Encrypted = false;
  std::string LastAddress;
};

class TOVDBSessionManager : public TOVDBBaseObject {
 public:
  static constexpr int32_t kDatabaseCapacity = 512;

  explicit TOVDBSessionManager(TOVDBEngineManager& engine);
  // CloseAllDatabases (false), then (true); removes the passwords and frees
  // the removed ones; removes the private folder the session made.
  ~TOVDBSessionManager() override;

  TOVDBEngineManager& Engine() const { return engine_; }
  std::string SessionName;

  // ---- Databases (tables/session_databases.cpp) ----
  // "Memory" in any case names the in-memory database; an empty name with
  // a directory a directory database (the current directory when none).
  // The result's use count has been raised by one. Raises the handle
  // table's error when 512 databases are open.
  TOVDBDatabaseManager* OpenDatabase(std::string_view databaseName, std::string_view directory, bool matchName,
                                     bool localOnly, bool keepTablesOpen);
  // Lowers the use count and frees the database at 0; never raises.
  void CloseDatabase(TOVDBDatabaseManager* database, bool localOnly);
  // Close (CloseObjects) of every open database.
  void CloseAllDatabases(bool closeObjects);
  TOVDBHandleObjects& Databases() { return databases_; }
  // The open databases in handle order.
  std::vector<TOVDBDatabaseManager*> OpenDatabases() const;

  // ---- Passwords ----
  void AddPassword(std::string_view text);
  void RemovePassword(std::string_view text);
  void RemoveAllPasswords();
  bool HasPassword(std::string_view text) const;
  TOVDBPassword* FindPasswordByText(std::string_view text) const;
  // The first active password whose key deciphers the stored check to its
  // own digest.
  TOVDBPassword* FindPasswordByDigest(const uint8_t check[16]) const;
  std::vector<const TOVDBPassword*> ActivePasswords() const;
  size_t RemovedPasswordCount() const { return removed_.size(); }
  // Asks the password handler; false without one.
  bool DoPassword(const std::string& tableName);

  // ---- Settings (a setter does nothing for an unchanged value) ----
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  int16_t LockWaitTime() const { return lockWaitTime_; }
  TOVDBLockProtocol LockProtocol() const { return lockProtocol_; }
  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetForceBufferFlush(bool on);
  void SetStrictChangeDetection(bool on);
  void SetLockRetryCount(uint8_t n);
  void SetLockWaitTime(int16_t ms);
  void SetLockProtocol(TOVDBLockProtocol protocol);
  void SetProgressSteps(uint16_t steps);
  // 100 div ProgressSteps; 100 for 0 steps.
  uint8_t ProgressStepPercent() const;
  // The last auto-increment value one of the session's cursors stored.
  int32_t LastAutoIncValue() const { return lastAutoIncValue_; }
  void SetLastAutoIncValue(int32_t value) { lastAutoIncValue_ = value; }

  // The private folder, always with a trailing delimiter. By default the
  // session's own folder, made on first use (mode 0700) under the system
  // temporary folder and removed with the session; after
  // SetSessionPrivateDir("") the current directory.
  std::string GetSessionPrivateDir();
  void SetSessionPrivateDir(std::string_view directory);
  // The own folder again, made on first use under Parent (the system
  // temporary folder when empty).
  void SetOwnPrivateDirParent(std::string_view parent);
  // Whether Directory is the own folder this session made.
  bool IsOwnPrivateDir(std::string_view directory) const;

  // ---- Server administration (remote/remote_admin.cpp) ----
  // For a remote session connected to a server's administration port. Each
  // raises the server's error with the server's name; a local session sends
  // nothing and answers empty lists, 0 and false. The name lists are cleared
  // first; GetServerConfig appends to the address lists it is given.
  void GetUserNames(std::vector<std::string>& list);
  // The maximum goes only to a server of 4.09 or later (an older one takes 100).
  void AddUser(const std::string& user, const std::string& password, const std::string& description,
               bool administrator, uint16_t maxConnections);
  void DeleteUser(const std::string& user);
  void GetDatabaseNames(std::vector<std::string>& list);
  void GetDatabase(const std::string& database, std::string& description, std::string& directory);
  void AddDatabase(const std::string& database, const std::string& description, const std::string& directory);
  void ModifyDatabase(const std::string& database, const std::string& description, const std::string& directory);
  void DeleteDatabase(const std::string& database);
  void GetDatabaseUserNames(const std::string& database, std::vector<std::string>& list);
  // Rights: bit n for right n (0 read .. 10 restore).
  void AddDatabaseUser(const std::string& database, const std::string& user, uint32_t rights);
  void DeleteDatabaseUser(const std::string& database, const std::string& user);
  void GetServerConfig(TOVDBRemoteServerConfig& config);
  void ModifyServerConfig(const TOVDBRemoteServerConfig& config);
  void StartServer();
  void StopServer();
  int32_t GetSessionCount();
  // The N-th main-port session, from 1; Info is filled only when found.
  bool GetSessionInfo(int32_t n, TOVDBRemoteSessionInfo& info);

  // ---- Kind ----
  TOVDBSessionType SessionType() const { return remote_ ? stRemote : stLocal; }
  bool IsRemote() const { return remote_; }
  // While connected these three keep their value. Turning remote installs
  // the request frame; turning local frees it.
  void SetRemote(bool on);
  // The request frame of a remote session, nullptr for a local one.
  TOVDBRemoteRequestFrame* RequestFrame() const { return requestFrame_.get(); }
  // Another frame for a remote session (a fuzz target serving replies
  // without a socket).
  void ReplaceRequestFrame(std::unique_ptr<TOVDBRemoteRequestFrame> frame) {
    if (remote_) requestFrame_ = std::move(frame);
  }
  void SetRemoteEncryption(bool on);
  void SetRemoteEncryptionPassword(std::string_view text);
  bool Connected() const { return connected_; }
  // Set by the remote layer when its connection opens and closes.
  void SetConnected(bool on) { connected_ = on; }
  TOVDBRemoteSettings Remote;
  // A server engine's session that no session component owns.
  bool IsServerSide() const;
  bool IsComponentSession() const { return componentSession_; }
  // On: the password handler in force is set aside; off: it comes back.
  void SetComponentSession(bool on);

  // ---- Handlers ----
  TOVDBSessionHandler<TOVDBPasswordFn> PasswordHandler;
  TOVDBSessionHandler<TOVDBRemoteLoginFn> RemoteLoginHandler;
  TOVDBSessionHandler<TOVDBRemoteTimeoutFn> RemoteTimeoutHandler;
  TOVDBSessionHandler<TOVDBRemoteProgressFn> SendProgressHandler;
  TOVDBSessionHandler<TOVDBRemoteProgressFn> ReceiveProgressHandler;
  TOVDBSessionHandler<TOVDBRemoteTraceFn> RemoteTraceHandler;
  TOVDBSessionHandler<TOVDBRemoteReconnectFn> RemoteReconnectHandler;
  TOVDBSessionHandler<TOVDBRemoteProcedureProgressFn> RemoteProcedureProgressHandler;
  TOVDBSessionHandler<TOVDBDatabaseDirectoryFn> DatabaseDirectoryHandler;
  TOVDBSessionHandler<TOVDBDatabaseRightsFn> DatabaseRightsHandler;
  TOVDBSessionHandler<TOVDBRightCheckFn> RightCheckHandler;
  // The password handler set aside while the session is a component session.
  const TOVDBSessionHandler<TOVDBPasswordFn>& SetAsidePasswordHandler() const { return setAsidePassword_; }
  TOVDBSendParametersFn SendParameters;

  // Directory of a database name through the server's configuration; the
  // name itself when no handler is installed.
  std::string DoGetDatabaseDirectory(const std::string& database);
  uint32_t DoGetDatabaseRights(const std::string& database);
  void CheckDatabaseRight(TOVDBDatabaseManager* database, uint8_t right);

  // Every installed handler's context becomes Thread (the set-aside password
  // handler's instead of the one in force for a component session), and
  // every open database is rebound.
  void RebindHandlers(void* thread);

  // The request lock of the remote layer: one request at a time.
  TOVDBCriticalSection& RequestLock() { return requestLock_; }

  // ---- Server procedures ----
  // What a server procedure reads and what it sets while it runs.
  TOVDBValueList ProcedureParams;
  TOVDBValueList ProcedureResults;
  // Remote: request 1251, the server's progress going to the procedure-
  // progress handler. Server side: the engine's server-procedure hook on
  // this session, marked as a component session meanwhile, with the
  // results cleared first. Both lists are empty again afterwards.
  void ServerProcedure(const std::string& name, const TOVDBValueList& params, TOVDBValueList& results);

  // A session component that the engine made around this session for
  // trigger events; freed with the session.
  std::unique_ptr<TOVDBBaseObject> AttachedSessionComponent;

 private:
  void ParametersChanged();
  void RemovePrivateDir();

  TOVDBEngineManager& engine_;
  TOVDBHandleObjects databases_{kDatabaseCapacity, false};
  bool defaultPrivateDir_ = true;  // the own folder, made on first use
  std::string privateDir_;
  std::string ownPrivateDirParent_;
  std::string ownPrivateDir_;      // made by this session; removed with it
  uint16_t progressSteps_ = 20;
  std::vector<std::unique_ptr<TOVDBPassword>> active_;
  std::vector<std::unique_ptr<TOVDBPassword>> removed_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  int16_t lockWaitTime_ = 100;
  TOVDBLockProtocol lockProtocol_ = lpPessimistic;
  int32_t lastAutoIncValue_ = 0;
  bool remote_ = false;
  bool connected_ = false;
  std::atomic<bool> componentSession_{false};
  TOVDBSessionHandler<TOVDBPasswordFn> setAsidePassword_;
  TOVDBCriticalSection requestLock_;
  // Last, so that it goes first: it uses the session's fields.
  std::unique_ptr<TOVDBRemoteRequestFrame> requestFrame_;
};

}  // namespace ov::dbengine
