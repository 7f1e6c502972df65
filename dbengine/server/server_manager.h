// The database server of a server engine: the two listeners, the
// configuration, the session table, the dead-session and scheduled-event
// timers and the server log.
//
// Sessions. Every session of both ports has an entry in one table of 4096
// entries; its ID is the entry number. Each entry has a write lock that the
// thread working for the session holds: lookups take it without waiting and
// retry with a yield until their time-out, then raise 10243. The table lock
// guards only the lookup, never a wait for a session.
//
// Log. LogEvent, GetLogCount and GetLogRecord run one at a time under the
// log lock and reach the host through the engine's server log events; the
// record is the fixed 416-byte layout of PackServerLogRecord.
//
// Clock. Up time, the dead-session expiry and the scheduled events use the
// configuration's clock, which tests replace.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/core/base/handle_objects.h"
#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread_timer.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_objects.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/remote/server_socket.h"
#include "dbengine/server/scheduled_events.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_log_sink.h"

namespace ov::dbengine::server {

// Log categories beside the two of the configuration layer.
inline constexpr uint8_t kLogCategoryRequest = 0;
inline constexpr uint8_t kLogCategoryServerStart = 1;
inline constexpr uint8_t kLogCategoryServerStop = 2;
inline constexpr uint8_t kLogCategoryConnect = 3;
inline constexpr uint8_t kLogCategoryReconnect = 4;
inline constexpr uint8_t kLogCategoryDisconnect = 5;
inline constexpr uint8_t kLogCategoryLogin = 6;
inline constexpr uint8_t kLogCategoryLogout = 7;
inline constexpr uint8_t kLogCategoryDeadSession = 8;

inline constexpr int32_t kSessionTableSize = 4096;
// Time-outs of the entry locks.
inline constexpr uint32_t kSessionLookupTimeoutMs = 30;
inline constexpr uint32_t kDeadSessionLockTimeoutMs = 1;

// One log entry before packing. Texts longer than their fields are cut.
struct TOVDBLogEntry {
  TDateTime DateTime = 0;
  TOVDBLogEventType Type = TOVDBLogEventType::Information;
  uint8_t Category = 0;
  std::string Message;           // 255
  int64_t ServerVersion = 0;
  int64_t ClientVersion = 0;
  std::string RemoteAddress;     // 60
  bool Encrypted = false;
  std::string UserName;          // 30
  uint16_t RequestCode = 0;      // its name (30) comes from RequestName
  uint32_t ThreadID = 0;
  uint32_t SessionID = 0;
};
// The little-endian 416-byte record; unused bytes of the short strings are 0.
TOVDBServerLogRecord PackServerLogRecord(const TOVDBLogEntry& entry);

class TOVDBBaseSession;

// What the manager needs of the connection a session is attached to (the
// connection thread implements it).
class TOVDBSessionConnection {
 public:
  virtual ~TOVDBSessionConnection() = default;
  // Closes the socket, so that a blocked receive of its thread returns.
  virtual void CloseConnection() = 0;
  // The session is being attached (its entry lock held): the connection
  // notes its ID and binds the engine session's callbacks to itself.
  virtual void BindSession(TOVDBBaseSession& /*session*/) {}
  // The session let go of the connection (a disconnect, or another
  // connection took it over).
  virtual void SessionDetached() {}
  virtual uint32_t ThreadID() const = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual bool Encrypted() const = 0;
  virtual int64_t ClientVersion() const = 0;
  virtual uint32_t ClientProcessID() const = 0;
  virtual std::string ClientComputerName() const = 0;
  virtual std::string ClientIdentity() const = 0;
};

class TOVDBServerManager;

// A session of either port, registered in the manager's table.
class TOVDBBaseSession : public TOVDBHandleObject {
 public:
  TOVDBBaseSession(TOVDBServerManager& manager, bool mainSession);
  ~TOVDBBaseSession() override;

  bool IsMainSession() const { return mainSession_; }
  uint32_t SessionID() const { return static_cast<uint32_t>(Handle()); }
  TOVDBServerManager& Manager() const { return manager_; }

  // Attaches the connection (connect or reconnect): notes its identity and
  // address and the time. A connection it replaces is closed.
  void Attach(TOVDBSessionConnection* connection);
  // Detaches the connection, fires the logout event (with a user) or the
  // disconnect event, and closes the socket.
  void Disconnect();
  // Fires the host's logout event.
  void DoLogout();
  void CloseConnection();

  TOVDBSessionConnection* Connection() const;
  bool HasConnection() const { return Connection() != nullptr; }
  // Whether the identity of a lookup names this session: the identity text
  // when one is given, else the computer name and process ID when a
  // computer name is given, else anything. Case is ignored.
  bool MatchesIdentity(uint32_t processID, const std::string& computerName, const std::string& identity) const;
  // Read and written by the holder of the entry lock.
  const std::string& UserName() const { return userName_; }
  void SetUserName(std::string name) { userName_ = std::move(name); }
  uint32_t ProcessID() const;
  std::string ComputerName() const;
  std::string LastAddress() const;
  std::string IdentityText() const;
  // The last connect or disconnect.
  TDateTime LastChange() const;
  TDateTime Created() const { return created_; }
  intptr_t UserData = 0;  // the host's, from its connect event
  bool Removing = false;
  // The session's user has one of its connections counted for it (a login
  // or reconnect that passed the user's limit); given back once.
  bool HoldsUserConnection = false;

 private:
  TOVDBServerManager& manager_;
  const bool mainSession_;
  // Guards the connection and the identity, which lookups read while the
  // entry lock is another thread's.
  mutable TOVDBCriticalSection fields_;
  TOVDBSessionConnection* connection_ = nullptr;
  std::string userName_, lastAddress_, identity_, computerName_;
  uint32_t processID_ = 0;
  TDateTime lastChange_ = 0;
  TDateTime created_ = 0;
};

// A main-port session: its own engine session, whose database names and
// rights come from the configuration for the session's user.
class TOVDBServerSession final : public TOVDBBaseSession {
 public:
  explicit TOVDBServerSession(TOVDBServerManager& manager);
  ~TOVDBServerSession() override;

  TOVDBSessionManager& EngineSession() const { return *engineSession_; }
  // The computer name and process ID of the client, as it sent them.
  std::string ClientProcessText() const;

  // The engine's three callbacks. The in-memory database "Memory" is the
  // user's and client process's own folder and has every right.
  std::string GetDatabaseDirectory(const std::string& name) const;
  uint32_t GetDatabaseRights(const std::string& name) const;
  void CheckDatabaseRight(TOVDBDatabaseManager* database, uint8_t right);
  // Raises 11288 unless Granted holds the right.
  void CheckRight(uint32_t granted, const std::string& databaseName, uint8_t right) const;
  // The rights granted when the database was opened.
  void SetOpenedDatabaseRights(const TOVDBDatabaseManager* database, uint32_t rights);
  void ForgetOpenedDatabase(const TOVDBDatabaseManager* database);

  // ---- The last request and its reply (under the session's lock) ----
  // Kept when the reply is at most kKeptReplyLimit bytes, else forgotten.
  void KeepReply(const TOVDBDigest& digest, const uint8_t* reply, uint32_t size);
  // On a reconnect: the next request is answered from the kept reply when
  // it has this digest (none: not at all).
  void ArmReplay(const TOVDBDigest* digest);
  // True (once) when the armed replay matches this request.
  bool TakeReplay(const TOVDBDigest& digest);
  const std::vector<uint8_t>& KeptReply() const { return keptReply_; }

  // ---- The client's objects by handle ----
  // Add gives the lowest free handle of its table (the table's capacity
  // error when full; the caller keeps the object then); lookups give null
  // for an unknown handle. A statement's result cursor is freed by its
  // statement, never by the session.
  int32_t AddCursor(TOVDBDatabaseCursor* cursor, bool statementResult = false);
  void RemoveCursor(TOVDBDatabaseCursor* cursor);
  TOVDBDatabaseCursor* CursorByHandle(int32_t handle) const;
  int32_t AddStatement(TOVDBDatabaseStatement* statement);
  void RemoveStatement(TOVDBDatabaseStatement* statement);
  TOVDBDatabaseStatement* StatementByHandle(int32_t handle) const;
  TOVDBDatabaseManager* DatabaseByHandle(int32_t handle) const;
  static constexpr int32_t kStatementCapacity = 2048;
  static constexpr int32_t kCursorCapacity = 4096;

 private:
  void FreeCursors();
  void FreeStatements();

  TOVDBSessionManager* engineSession_ = nullptr;
  TOVDBHandleObjects statements_{kStatementCapacity, false};
  TOVDBHandleObjects cursors_{kCursorCapacity, false};
  std::vector<const TOVDBDatabaseCursor*> resultCursors_;
  mutable TOVDBCriticalSection rightsLock_;
  std::vector<std::pair<const TOVDBDatabaseManager*, uint32_t>> openedRights_;
  TOVDBDigest keptDigest_{};
  bool hasKeptReply_ = false;
  bool replayArmed_ = false;
  std::vector<uint8_t> keptReply_;
};

// The folder name of a user's and client process's in-memory database:
// letters, digits, "-", "." and "_" kept, every other byte "_".
std::string MemoryDatabaseFolder(std::string_view userName, std::string_view processText);

class TOVDBAdminSession final : public TOVDBBaseSession {
 public:
  explicit TOVDBAdminSession(TOVDBServerManager& manager) : TOVDBBaseSession(manager, false) {}
};

// What the host gives beside the engine's server settings.
struct TOVDBServerHostSettings {
  std::string DefaultAdminPassword = kDefaultServerAdminPassword;
  // Live connection threads: the configured maximum of connections plus
  // this on the main port (room for the refusals to be answered), and at
  // most AdminThreads on the admin port.
  int32_t ExtraMainThreads = 16;
  int32_t AdminThreads = 8;
  // Timer intervals; tests run the passes themselves with 0 (no timer).
  uint32_t EventTimerIntervalMs = 60000;
  bool DeadSessionTimer = true;
  // The largest request after the first (its total size, and its payload
  // once inflated).
  uint32_t MaxMessageSize = kDefaultRemoteMaxMessageSize;
  // The answer to a failed login waits this long, doubled for every further
  // failure from the same address, up to the ceiling.
  uint32_t LoginDelayMs = 250;
  uint32_t LoginDelayMaxMs = 4000;
};

// One main-port session as the administrators see it.
struct TOVDBSessionInfo {
  uint32_t SessionID = 0;
  TDateTime Created = 0;
  TDateTime LastChange = 0;  // the last connect or disconnect
  std::string UserName;
  std::string Address;  // empty while disconnected
  bool Encrypted = false;
  std::string LastAddress;
};

class TOVDBLoginThrottle;

class TOVDBServerManager final : public ov::dbengine::TOVDBServerManager, public TOVDBServerLogSink {
 public:
  // Loads the configuration ("ovdbsrvr.scf" in the current directory when
  // the settings name no file) and starts both timers. The listeners stay
  // closed until StartAdminServer and StartMainServer.
  TOVDBServerManager(TOVDBEngineManager& engine, const TOVDBServerSettings& settings,
                     TOVDBServerHostSettings host = {});
  ~TOVDBServerManager() override;
  TOVDBServerManager(const TOVDBServerManager&) = delete;
  TOVDBServerManager& operator=(const TOVDBServerManager&) = delete;

  // Makes every server engine's manager with default host settings.
  static void Register();

  TOVDBEngineManager& Engine() const { return engine_; }
  TOVDBServerConfiguration& Configuration() { return *configuration_; }
  const TOVDBServerSettings& Settings() const { return settings_; }
  const TOVDBServerHostSettings& HostSettings() const { return host_; }
  // The digest of the encryption password, the key of every connection.
  const TOVDBDigest& EncryptionKey() const { return encryptionKey_; }
  TOVDBLoginThrottle& LoginThrottle() { return *loginThrottle_; }

  // ---- Listeners ----
  void StartAdminServer() override;
  void StopAdminServer();
  // Only while stopped / only while running; otherwise nothing, no log.
  // One at a time: administrators may ask at once.
  void StartMainServer() override;
  void StopMainServer();
  bool Stopped() const { return stopped_.load(); }
  // Whole seconds since the main listener last opened; -1 while stopped.
  int64_t GetUpTime() const;
  // The bound ports (useful with port 0). A restart of the main listener
  // binds the port it had before.
  uint16_t MainPort() const;
  uint16_t AdminPort() const;
  TOVDBServerSocket& MainListener() { return mainListener_; }
  TOVDBServerSocket& AdminListener() { return adminListener_; }

  // ---- Log ----
  void LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text) override;
  // With the connection fields of the session and its connection (either may
  // be null).
  void LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text, const TOVDBBaseSession* session,
                const TOVDBSessionConnection* connection, uint16_t requestCode = 0);
  // An entry as the connection threads fill it; stamped here.
  void LogEntry(TOVDBLogEntry entry);
  int32_t GetLogCount();
  TOVDBServerLogRecord GetLogRecord(int32_t number);

  // ---- Sessions ----
  // Registered with its entry lock held, the connection attached, the
  // connect event fired. The caller releases it with ReleaseSession.
  TOVDBServerSession* CreateServerSession(TOVDBSessionConnection* connection);
  TOVDBAdminSession* CreateAdminSession(TOVDBSessionConnection* connection);
  // Null for "not found". With Lock the session comes back locked, only when
  // the identity matches (see the .cpp); with CloseHolder a busy session
  // whose identity matches has its connection closed. Raises 10243 when the
  // lock is not had within TimeoutMs.
  TOVDBBaseSession* FindSession(uint32_t id, bool lock, uint32_t processID, const std::string& computerName,
                                const std::string& identity, bool closeHolder, uint32_t timeoutMs);
  // Locked, of that kind, without identity check or closing; 30 ms.
  TOVDBServerSession* FindServerSession(uint32_t id);
  TOVDBAdminSession* FindAdminSession(uint32_t id);
  // The first session after Position (which moves there), null at the end.
  // An admin session comes back unlocked, so a walk that only wants
  // main-port sessions passes MainOnly: the kind is then told apart under
  // the table lock, never on a session another thread may be freeing.
  TOVDBBaseSession* NextSession(int32_t& position, bool lock, uint32_t timeoutMs, uint32_t freeID = 0,
                                bool mainOnly = false);
  // Calls `visit` for each main-port session while the table is read-locked,
  // so none is freed meanwhile; `visit` returns false to stop.
  void VisitMainSessions(const std::function<bool(const TOVDBBaseSession&)>& visit);
  void ReleaseSession(TOVDBBaseSession* session);
  // Takes a session of the connection's kind back for the connection; null
  // when not found (also for ID 0 or the other kind). UserName gets the
  // session's user while its lock is held.
  // Admit runs last, with the lock still held.
  using TAdmitFn = std::function<void(TOVDBBaseSession& session)>;
  TOVDBServerSession* ReconnectServerSession(TOVDBSessionConnection* connection, uint32_t id,
                                             std::string* userName = nullptr, const TAdmitFn& admit = {});
  TOVDBAdminSession* ReconnectAdminSession(TOVDBSessionConnection* connection, uint32_t id,
                                           std::string* userName = nullptr, const TAdmitFn& admit = {});
  void SetServerSessionUser(TOVDBServerSession* session, const std::string& user);
  void SetAdminSessionUser(TOVDBAdminSession* session, const std::string& user);
  // The connection ended: a session with a user stays as a dead session.
  // With Only, nothing happens unless that connection is the attached one.
  bool DisconnectServerSession(uint32_t id, const TOVDBSessionConnection* only = nullptr);
  bool DisconnectAdminSession(uint32_t id, const TOVDBSessionConnection* only = nullptr);
  // Gives back the user connection the session holds, if any.
  void ReleaseUserConnection(TOVDBBaseSession* session);
    // Logout: the session goes in every case.
  bool RemoveServerSession(uint32_t id);
  bool RemoveAdminSession(uint32_t id);
  void RemoveAllSessions();

  // Main-port sessions only.
  int32_t GetSessionCount();
  int32_t GetConnectedSessionCount();
  // Fewer connected main-port sessions than the configured maximum.
  bool CanAcceptConnection();
  // The N-th main-port session in ID order, from 1.
  bool GetSessionInfo(int32_t n, TOVDBSessionInfo& info);

  // ---- The host's session events ----
  intptr_t NotifyConnect(bool encrypted, const std::string& address);
  intptr_t NotifyReconnect(bool encrypted, const std::string& address, intptr_t userData);
  void NotifyLogin(const std::string& userName, intptr_t userData);
  void NotifyLogout(intptr_t& userData);
  void NotifyDisconnect(intptr_t userData, const std::string& lastAddress);

  // ---- Timers ----
  // The dead-session pass runs every Seconds from now on (0: every 30).
  void SetDeadSessionInterval(uint16_t seconds);
  void RemoveDeadSessions();
  void EventTimerTick();
  void DeleteMemoryFiles();

 private:
  template <class S>
  S* CreateSession(TOVDBSessionConnection* connection);
  template <class S>
  S* ReconnectSession(TOVDBSessionConnection* connection, uint32_t id, std::string* userName, const TAdmitFn& admit);
  // The session locked, when it is of the port's kind.
  TOVDBBaseSession* TakeSession(uint32_t id, bool mainPort, bool closeHolder = true);
  bool DisconnectSession(uint32_t id, bool mainPort, const TOVDBSessionConnection* only);
  bool RemoveSession(uint32_t id, bool mainPort);
  void FreeSession(TOVDBBaseSession* session, uint8_t category, const char* errorText);
  template <class F>
  void ListenerStep(uint8_t category, const char* what, F&& step);
  static std::string ListenerText(const char* verb, const std::string& address, uint16_t port);

  TOVDBEngineManager& engine_;
  const TOVDBServerSettings settings_;
  const TOVDBServerHostSettings host_;
  TOVDBDigest encryptionKey_{};
  std::unique_ptr<TOVDBLoginThrottle> loginThrottle_;
  TOVDBCriticalSection logLock_;
  std::unique_ptr<TOVDBServerConfiguration> configuration_;
  TOVDBReadWriteLock tableLock_;
  TOVDBHandleObjects sessions_{kSessionTableSize, true};
  TOVDBServerSocket mainListener_;
  TOVDBServerSocket adminListener_;
  std::atomic<bool> stopped_{true};
  TOVDBCriticalSection mainListenerLock_;
  std::atomic<TDateTime> startTime_{0};
  std::atomic<uint16_t> boundMainPort_{0};
  TOVDBCriticalSection timerLock_;
  std::shared_ptr<TOVDBEventThreadGroup> eventThreads_ = std::make_shared<TOVDBEventThreadGroup>();
  TOVDBThreadTimer deadSessionTimer_;
  TOVDBThreadTimer eventTimer_;
};

}  // namespace ov::dbengine::server
