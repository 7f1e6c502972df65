// A session component: the settings of one engine session while inactive,
// the engine session itself while active, and its database components.
//
// Usage by a worker thread (each thread its own session):
//   TOVDBSession s;                  // registered with the engine
//   s.SetAutoSessionName(true);      // "_1", "_2", ...; a freed number is reused
//   TOVDBDatabase db(&s);
//   db.SetDatabaseName("data"); db.SetDirectory("/srv/fax/Data");
//   db.Open();                       // opens s, the default session first
// Shaping settings are refused while active; tuning settings are handed to
// the engine session at once. Opening makes the session's own folder (0700,
// "ovdb-session-XXXXXX") under TempDirectory for its result tables and
// removes it at close. A remote session fails to open with engine error
// 11280 while this build has no remote layer.
//
// One thread at a time uses a session; its database list has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

class TOVDBDatabase;
class TOVDBEngineInstance;

inline constexpr const char* kComponentEngineVersion = "4.45 Build 5";

class TOVDBSession : public TOVDBBaseObject {
 public:
  using TNotifyEvent = std::function<void(TOVDBSession& sender)>;
  // Continue true: a password was added, try the table again.
  using TPasswordEvent = std::function<void(TOVDBSession& sender, bool& continueIt)>;

  // Registers with the engine instance (made first when none exists).
  TOVDBSession();
  explicit TOVDBSession(TOVDBEngineInstance& instance);
  // Closes, gives back its number, leaves the registry; its temporary
  // databases are freed, every other database is closed and bound to the
  // default session.
  ~TOVDBSession() override;
  TOVDBSession(const TOVDBSession&) = delete;
  TOVDBSession& operator=(const TOVDBSession&) = delete;

  std::string EngineVersion() const { return kComponentEngineVersion; }

  // ---- Activity ----
  bool Active() const { return engineSession_ != nullptr; }
  // Active and opened by a thread other than Self (asked by other threads).
  bool ActiveInOtherThread(std::thread::id self) const;
  void SetActive(bool on);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  void CheckActive() const;
  void CheckInactive() const;
  TOVDBSessionManager* EngineSession() const { return engineSession_; }
  bool Adopted() const { return adopted_; }

  // ---- Names ----
  // The component's own name, the stem of an automatic session name.
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool on);
  int32_t SessionNumber() const { return sessionNumber_; }
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string_view name);

  // ---- Settings ----
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool on);
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool on) { keepConnections_ = on; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t count);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t ms);
  TOVDBLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TOVDBLockProtocol protocol);
  // Above 100 is ignored.
  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t steps);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool on);
  // The parent of the session's own folder; the system's temporary folder
  // by default. Applies at the next open.
  const std::string& TempDirectory() const { return tempDirectory_; }
  void SetTempDirectory(std::string_view folder);
  // The engine session's private folder while active, with a trailing
  // delimiter: by default its own folder under TempDirectory, made by the
  // first call (or statement) that needs it and removed at close.
  std::string PrivateDirectory();

  // ---- Remote settings ----
  TOVDBSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TOVDBSessionType type);
  bool RemoteEncryption() const { return remote_.Encryption; }
  void SetRemoteEncryption(bool on);
  // By default the engine's default encryption password setting.
  const std::string& RemoteEncryptionPassword() const { return remote_.EncryptionPassword; }
  void SetRemoteEncryptionPassword(std::string_view text);
  uint8_t RemoteCompression() const { return remote_.Compression; }
  void SetRemoteCompression(uint8_t level);
  const std::string& RemoteHost() const { return remote_.Host; }
  void SetRemoteHost(std::string_view host);
  const std::string& RemoteAddress() const { return remote_.Address; }
  void SetRemoteAddress(std::string_view address);
  uint16_t RemotePort() const { return remote_.Port; }
  void SetRemotePort(uint16_t port);
  const std::string& RemoteService() const { return remote_.Service; }
  void SetRemoteService(std::string_view service);
  bool RemoteTrace() const { return remote_.Trace; }
  void SetRemoteTrace(bool on);
  const std::string& RemoteUser() const { return remote_.User; }
  void SetRemoteUser(std::string_view user);
  const std::string& RemotePassword() const { return remote_.Password; }
  void SetRemotePassword(std::string_view password);
  // Below 60 becomes 60.
  uint16_t RemoteTimeout() const { return static_cast<uint16_t>(remote_.TimeoutSeconds); }
  void SetRemoteTimeout(uint16_t seconds);
  bool RemotePing() const { return remote_.Ping; }
  void SetRemotePing(bool on);
  // Below 30 becomes 30.
  uint16_t RemotePingInterval() const { return static_cast<uint16_t>(remote_.PingIntervalSeconds); }
  void SetRemotePingInterval(uint16_t seconds);

  // ---- Events ----
  // Without a handler a table password is refused.
  TPasswordEvent OnPassword;
  TNotifyEvent OnStartup;
  TNotifyEvent OnShutdown;

  // ---- Passwords (active sessions) ----
  void AddPassword(std::string_view password);
  void RemovePassword(std::string_view password);
  void RemoveAllPasswords();

  // ---- Databases ----
  void AddDatabase(TOVDBDatabase* database);
  void RemoveDatabase(TOVDBDatabase* database);
  // The first database of that name (case ignored), skipping unnamed ones
  // that are not temporary.
  TOVDBDatabase* FindDatabase(std::string_view name);
  TOVDBDatabase* FindDatabaseByName(std::string_view name);
  std::vector<TOVDBDatabase*> Databases();
  // The database component of that name, a temporary one made for it when
  // none exists; connected and counted one more user.
  TOVDBDatabase& OpenDatabase(std::string_view name);
  // One user fewer; the last closes it unless KeepConnection (a temporary
  // one is freed).
  void CloseDatabase(TOVDBDatabase& database);
  // Frees a temporary database this session made.
  void FreeTemporary(TOVDBDatabase* database);

  // ---- Database server administration (session_admin.cpp) ----
  // Each call raises "Cannot perform this operation on an inactive
  // session" while inactive and clears the lists it is given. The server
  // answers only a remote session; a local one gets nothing: empty lists,
  // empty texts, 0 and false.
  void GetRemoteUserNames(std::vector<std::string>& list);
  void AddRemoteUser(std::string_view userName, std::string_view password, std::string_view description,
                     bool isAdministrator, uint16_t maxConnections);
  void DeleteRemoteUser(std::string_view userName);
  void GetRemoteDatabaseNames(std::vector<std::string>& list);
  void GetRemoteDatabase(std::string_view databaseName, std::string& description, std::string& serverPath);
  void AddRemoteDatabase(std::string_view databaseName, std::string_view description, std::string_view serverPath);
  void ModifyRemoteDatabase(std::string_view databaseName, std::string_view description,
                            std::string_view serverPath);
  void DeleteRemoteDatabase(std::string_view databaseName);
  void GetRemoteDatabaseUserNames(std::string_view databaseName, std::vector<std::string>& list);
  // Rights: bit 0 read to bit 10 restore.
  void AddRemoteDatabaseUser(std::string_view databaseName, std::string_view userName, uint16_t rights);
  void DeleteRemoteDatabaseUser(std::string_view databaseName, std::string_view userName);
  struct TRemoteServerConfig {
    bool LoginsDenied = false;
    uint16_t MaxConnections = 0;
    uint16_t IdleTimeout = 0;
    uint16_t DeadSessionCheckInterval = 0;
    uint16_t DeadSessionExpiry = 0;
    uint16_t MaxDeadSessions = 0;
    std::string TempDirectory;
    std::vector<std::string> AllowedAddresses;
    std::vector<std::string> BlockedAddresses;
  };
  // Leaves Config as it is on a local session, its lists emptied.
  void GetRemoteServerConfig(TRemoteServerConfig& config);
  void ModifyRemoteServerConfig(const TRemoteServerConfig& config);
  void StartRemoteServer();
  void StopRemoteServer();
  int32_t GetRemoteSessionCount();
  struct TRemoteSessionInfo {
    int32_t SessionID = 0;
    double CreatedOn = 0;
    double LastConnectedOn = 0;
    std::string UserName;
    std::string UserAddress;
    bool Encrypted = false;
    std::string LastUserAddress;
  };
  // False when the server has no session of that number (counted from 1);
  // Info is then unchanged.
  bool GetRemoteSessionInfo(int32_t sessionNumber, TRemoteSessionInfo& info);

  // ---- Adoption ----
  // Represents an engine session made elsewhere; closing only lets go.
  void AdoptEngineSession(TOVDBSessionManager* session);

  // The instance this session is registered with; nullptr once it is gone.
  TOVDBEngineInstance* Instance() const { return instance_; }
  void DetachFromInstance() { instance_ = nullptr; }

 private:
  void DoOpen();
  void DoClose();
  void MakeAutoName();
  void InstallPasswordRelay();
  template <class T>
  void SetRefused(T& field, T value);

  TOVDBEngineInstance* instance_;
  TOVDBSessionManager* engineSession_ = nullptr;
  bool adopted_ = false;
  // Guards the engine session and the opening thread against readers of
  // other threads (ActiveInOtherThread); the own thread writes under it.
  mutable std::mutex stateLock_;
  std::thread::id openedBy_;

  std::string name_;
  bool autoSessionName_ = false;
  bool makingName_ = false;
  int32_t sessionNumber_ = -1;
  std::string sessionName_;

  bool forceBufferFlush_ = false;
  bool keepConnections_ = true;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TOVDBLockProtocol lockProtocol_ = lpPessimistic;
  uint16_t progressSteps_ = 20;
  bool strictChangeDetection_ = false;
  std::string tempDirectory_;
  TOVDBSessionType sessionType_ = stLocal;
  TOVDBRemoteSettings remote_;

  std::recursive_mutex databaseLock_;
  std::vector<TOVDBDatabase*> databases_;
  std::vector<std::unique_ptr<TOVDBDatabase>> temporaries_;
};

}  // namespace ov::dbengine
