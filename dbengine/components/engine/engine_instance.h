// The one object per process between the components and the engine core.
//
// TOVDBEngineInstance owns the engine manager, holds every engine setting
// the engine component publishes, starts and stops the engine, keeps the
// registry of session components with their automatic numbers, and relays
// the engine's transaction and SQL triggers to the component events.
//
// Made with the first TOVDBEngine component and freed with the last
// (engine_component.h); GetEngineInstance() is nullptr before and after.
// Any thread may use it: start, stop and the active test hold the engine
// lock; the registry and the numbers hold the registry lock. Setters take no
// lock: settings change while the engine is stopped, at start-up.
//
// Stopping refuses while a session that another thread opened is active:
// that thread may be inside it. Freeing the instance (process end) closes
// the calling thread's sessions and waits until the other threads have
// closed theirs before the engine shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/engine/code_mappings.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/record_change_options.h"

namespace ov::dbengine {

class TOVDBDatabase;
class TOVDBSession;
class TOVDBEngineInstance;
class TOVDBRecord;

enum TEngineType : uint8_t { etClient, etServer };

using TEngineNotifyEvent = std::function<void(TOVDBEngineInstance& sender)>;
using TStartTransactionTriggerEvent =
    std::function<void(TOVDBEngineInstance& sender, TOVDBSession& triggerSession, TOVDBDatabase& triggerDatabase,
                       const std::vector<std::string>& tables)>;
using TEndTransactionTriggerEvent =
    std::function<void(TOVDBEngineInstance& sender, TOVDBSession& triggerSession, TOVDBDatabase& triggerDatabase)>;
using TSQLTriggerEvent =
    std::function<void(TOVDBEngineInstance& sender, TOVDBSession& triggerSession, TOVDBDatabase& triggerDatabase,
                       TSQLStatementType statementType, const std::string& sql, double executionTime,
                       int32_t rowsAffected)>;

// Record triggers and errors (the relays are the datasets'
// InstallRecordRelays): the record being changed as CurrentRecord.
using TTriggerEvent = std::function<void(TOVDBEngineInstance& sender, TOVDBSession& triggerSession,
                                         TOVDBDatabase& triggerDatabase, const std::string& tableName,
                                         TOVDBRecord& currentRecord)>;
using TErrorEvent = std::function<void(TOVDBEngineInstance& sender, TOVDBSession& errorSession,
                                       TOVDBDatabase& errorDatabase, const std::string& tableName,
                                       TOVDBRecord& currentRecord, const std::exception& error,
                                       TOVDBErrorAction& action)>;

class TOVDBEngineInstance {
 public:
  // Creates the engine manager, installs the relays, ResetSettings.
  TOVDBEngineInstance();
  // Stops the engine once other threads' sessions have closed, frees the
  // default session and forgets every other registered one.
  ~TOVDBEngineInstance();
  TOVDBEngineInstance(const TOVDBEngineInstance&) = delete;
  TOVDBEngineInstance& operator=(const TOVDBEngineInstance&) = delete;

  TOVDBEngineManager& Manager() { return *manager_; }

  // Every setting back to its default and the event slots cleared; nothing
  // is handed to the engine manager.
  void ResetSettings();

  // ---- Activity ----
  void Lock() { engineLock_.lock(); }
  void Unlock() { engineLock_.unlock(); }
  std::recursive_mutex& EngineLock() { return engineLock_; }
  bool GetActive();
  // Start: OnStartup, the manager's Startup, its listeners. Stop: raises
  // "Cannot perform this operation on an active session" while a session
  // that another thread opened is active; else closes the sessions, the
  // manager's Shutdown, OnShutdown.
  void SetActive(bool on);
  // "Cannot perform this operation when the engine is active".
  void CheckInactive();

  // ---- Settings ----
  // A setter ignores an unchanged value; otherwise it refuses while the
  // engine runs, applies its rule, stores, and hands the value to the
  // manager at once (the server rows and LockFileName wait for the start).
  TEngineType EngineType() const { return engineType_; }
  const std::string& EngineSignature() const { return signature_; }
  bool FilterRecordCounts() const { return filterRecordCounts_; }
  // The stored table settings (buffers, extensions, locks, LockFileName).
  const TOVDBEngineSettings& TableSettings() const { return table_; }
  const TOVDBServerSettings& ServerSettings() const { return server_; }

  void SetEngineType(TEngineType type);
  void SetEngineSignature(std::string_view text);
  // May change while the engine runs; the datasets read it.
  void SetFilterRecordCounts(bool on) { filterRecordCounts_ = on; }
  void SetLockFileName(std::string_view name);
  // Below 8192 / 16 / 32768 / 8 / 8192 / 32 stores the minimum.
  void SetMaxTableDataBufferSize(int32_t bytes);
  void SetMaxTableDataBufferCount(int32_t count);
  void SetMaxTableIndexBufferSize(int32_t bytes);
  void SetMaxTableIndexBufferCount(int32_t count);
  void SetMaxTableBlobBufferSize(int32_t bytes);
  void SetMaxTableBlobBufferCount(int32_t count);
  // A leading "." is added ("ovdata" is stored as ".ovdata"); an empty text
  // is stored empty.
  void SetTableDataExtension(std::string_view ext);
  void SetTableIndexExtension(std::string_view ext);
  void SetTableBlobExtension(std::string_view ext);
  void SetTableDataBackupExtension(std::string_view ext);
  void SetTableIndexBackupExtension(std::string_view ext);
  void SetTableBlobBackupExtension(std::string_view ext);
  void SetTableDataUpgradeExtension(std::string_view ext);
  void SetTableIndexUpgradeExtension(std::string_view ext);
  void SetTableBlobUpgradeExtension(std::string_view ext);
  void SetTableDataTempExtension(std::string_view ext);
  void SetTableIndexTempExtension(std::string_view ext);
  void SetTableBlobTempExtension(std::string_view ext);
  void SetCreateTempTablesInDatabase(bool on);
  // Above 100 keeps the old value (handed on again).
  void SetTableFilterIndexThreshhold(uint8_t percent);
  void SetTableReadLockTimeout(uint16_t value);
  void SetTableWriteLockTimeout(uint16_t value);
  void SetTableTransLockTimeout(uint16_t value);
  // 0 is ignored.
  void SetTableMaxReadLockCount(uint16_t count);
  void SetServerName(std::string_view text);
  void SetServerDescription(std::string_view text);
  void SetServerMainAddress(std::string_view text);
  void SetServerMainPort(uint16_t port);
  void SetServerMainThreadCacheSize(int32_t size);
  void SetServerAdminAddress(std::string_view text);
  void SetServerAdminPort(uint16_t port);
  void SetServerAdminThreadCacheSize(int32_t size);
  void SetServerEncryptedOnly(bool on);
  void SetServerEncryptionPassword(std::string_view text);
  void SetServerConfigFileName(std::string_view text);
  void SetServerConfigPassword(std::string_view text);

  // ---- Events (the relays test them when called) ----
  TEngineNotifyEvent OnStartup;
  TEngineNotifyEvent OnShutdown;
  TStartTransactionTriggerEvent StartTransactionTrigger;
  TEndTransactionTriggerEvent CommitTrigger;
  TEndTransactionTriggerEvent RollbackTrigger;
  TSQLTriggerEvent SQLTrigger;
  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger;
  TTriggerEvent BeforeDeleteTrigger, AfterDeleteTrigger;
  TErrorEvent OnInsertError, OnUpdateError, OnDeleteError;

  // ---- Custom SQL functions ----
  // Their definitions and handler live in the query layer, which installs
  // them here on first use (EngineFunctions, query/functions.h): asked for
  // the definitions at every start, emptied by ResetSettings, freed with
  // the instance before its engine manager.
  class TFunctionsPart {
   public:
    virtual ~TFunctionsPart() = default;
    virtual void Reset() = 0;
  };
  TFunctionsPart* FunctionsPart() const { return functionsPart_.get(); }
  void SetFunctionsPart(std::unique_ptr<TFunctionsPart> part) { functionsPart_ = std::move(part); }

  // ---- Session registry ----
  void AddSession(TOVDBSession* session);
  void RemoveSession(TOVDBSession* session);
  // Empty name: the default session; else the first registered session of
  // that name, case ignored; nullptr when none.
  TOVDBSession* FindSession(std::string_view name);
  // As FindSession; raises "Session name '%s' is not valid" for none.
  TOVDBSession& GetSession(std::string_view name);
  // The lowest free number from 0, marked used.
  int32_t AllocSessionNumber();
  // Negative numbers are ignored.
  void FreeSessionNumber(int32_t number);
  // The registry lock, for a check-then-store of a session name. One for
  // the process: a session that outlives its instance checks under it
  // whether the instance is still there.
  static std::recursive_mutex& RegistryLock();
  std::vector<TOVDBSession*> Sessions();
  // Called by a session after it closed: the instance's end may wait for it.
  void SessionClosed();

  // The session "Default", made by the unit's start-up and freed with the
  // instance.
  TOVDBSession* DefaultSession() const { return defaultSession_.get(); }
  void SetDefaultSession(std::unique_ptr<TOVDBSession> session);

  // ---- Context components ----
  // The component of an engine session: its own, or one adopted onto it
  // (kept and freed by the engine session).
  TOVDBSession& TriggerSession(TOVDBSessionManager* session);
  // The component of an engine database inside a session component: its
  // own, or one adopted onto it (freed with the engine database).
  TOVDBDatabase& TriggerDatabase(TOVDBSession& session, TOVDBDatabaseManager* database);

 private:
  void InstallRelays();
  void DeactivateSessions(bool refuseForeign);
  void RelayTransaction(int kind, TOVDBSessionManager* session, const std::vector<std::string>& tables,
                        TOVDBDatabaseManager* database);
  void RelaySQL(TOVDBSessionManager* session, TOVDBDatabaseManager* database, int statementType,
                const std::string& sql, double executionTime, int64_t rowsAffected);
  // A handler's plain exception as the engine error Code, with the database
  // and the handler's message.
  [[noreturn]] void RaiseHandlerError(uint16_t code, TOVDBDatabaseManager* database, std::string_view message);
  template <class T>
  void SetNow(T TOVDBEngineSettings::*field, T given, T stored);
  void SetExtension(std::string TOVDBEngineSettings::*field, std::string_view given);
  template <class T, class V>
  void SetAtStart(T TOVDBServerSettings::*field, V given);

  std::unique_ptr<TOVDBEngineManager> manager_;
  std::recursive_mutex engineLock_;
  std::unique_ptr<TFunctionsPart> functionsPart_;

  std::vector<TOVDBSession*> sessions_;
  std::vector<bool> numbers_;
  std::unique_ptr<TOVDBSession> defaultSession_;

  TEngineType engineType_ = etClient;
  std::string signature_;
  bool filterRecordCounts_ = true;
  TOVDBEngineSettings table_;
  TOVDBServerSettings server_;
};

// The process's instance; nullptr while no engine component exists.
TOVDBEngineInstance* GetEngineInstance();

}  // namespace ov::dbengine
