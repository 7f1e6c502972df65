/*
 * Starts and stops the database engine, keeps its settings and tracks the session components that
 * use it. Table setters write table_ and the manager's Settings, while server settings wait in
 * server_ until SetActive passes them to Startup. Stopping closes sessions before the manager
 * shuts down. In the other direction, the manager's hooks call the relays, which find or make the
 * components for the engine's session and database and then run the program's handler. engineLock_
 * guards start and stop; the process-wide registry lock guards the session list and numbers.
 */
#include "dbengine/components/engine/engine_instance.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"

namespace ov::dbengine {
namespace {

// Atomic so that GetEngineInstance can read it without a lock.
std::atomic<TOVDBEngineInstance*> gInstance{nullptr};

// The _any variant is required: the destructor waits on a recursive_mutex, which
// std::condition_variable does not accept.
std::condition_variable_any& SessionClosedSignal() {
  static std::condition_variable_any signal;
  return signal;
}

}  // namespace

TOVDBEngineInstance* GetEngineInstance() { return gInstance.load(); }

std::recursive_mutex& TOVDBEngineInstance::RegistryLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The manager must exist first, since the hooks are stored in it and ResetSettings reads the
// default password from it. The pointer is published last, when the settings are filled in.
TOVDBEngineInstance::TOVDBEngineInstance() : manager_(std::make_unique<TOVDBEngineManager>()) {
  InstallRelays();
  ResetSettings();
  gInstance.store(this);
}

TOVDBEngineInstance::~TOVDBEngineInstance() {
  // A destructor must not let an exception out, or the program terminates, so a failing session
  // close or OnShutdown handler ends here and the freeing below still runs.
  try {
    std::lock_guard<std::recursive_mutex> guard(engineLock_);
    if (manager_->Active()) {
      // Sessions of other threads are theirs to close: wait for them.
      DeactivateSessions(false);
      // Waiting gives up one level of this recursive lock, so the calling thread must not already
      // hold it, or other threads could not get at the registry.
      std::unique_lock<std::recursive_mutex> lock(RegistryLock());
      const std::thread::id self = std::this_thread::get_id();
      // The test runs again after each wake-up, so one closed session does not end the wait while
      // another thread's session is still active. The default session is left out of it.
      SessionClosedSignal().wait(lock, [&] {
        return std::none_of(sessions_.begin(), sessions_.end(),
                            [&](TOVDBSession* s) { return s != defaultSession_.get() && s->ActiveInOtherThread(self); });
      });
      lock.unlock();
      manager_->Shutdown();
      if (OnShutdown) OnShutdown(*this);
    }
  } catch (...) {
    // The engine goes all the same.
  }
  defaultSession_.reset();
  {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    // The registry holds plain pointers and owns none of these sessions, so they are detached
    // rather than deleted.
    for (TOVDBSession* s : sessions_) s->DetachFromInstance();
    sessions_.clear();
  }
  functionsPart_.reset();
  manager_.reset();
  TOVDBEngineInstance* expected = this;
  // Clears the global pointer only if it still names this object.
  gInstance.compare_exchange_strong(expected, nullptr);
}

// Assigns fresh structures first and then the values that differ, so a field not named here takes
// its structure's own default. OnStartup and OnShutdown keep their handlers.
void TOVDBEngineInstance::ResetSettings() {
  engineType_ = etClient;
  signature_ = kDefaultEngineSignature;
  filterRecordCounts_ = true;
  table_ = TOVDBEngineSettings();
  server_ = TOVDBServerSettings();
  server_.ServerName = "DBSRVR";
  server_.ServerDescription = "OVDB Database Server";
  server_.ServerMainPort = 12005;
  server_.ServerMainThreadCacheSize = 10;
  server_.ServerAdminPort = 12006;
  server_.ServerAdminThreadCacheSize = 1;
  server_.ServerEncryptedOnly = false;
  // Never a literal here: the installation's own default password setting.
  server_.ServerEncryptionPassword = manager_->Settings.DefaultEncryptionPassword;
  server_.ServerConfigPassword = manager_->Settings.DefaultEncryptionPassword;
  server_.ServerConfigFileName = "ovdbsrvr.scf";
  StartTransactionTrigger = nullptr;
  CommitTrigger = nullptr;
  RollbackTrigger = nullptr;
  SQLTrigger = nullptr;
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger = nullptr;
  BeforeDeleteTrigger = AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  // The constructor gets here before a functions part can have been installed, hence the test.
  if (functionsPart_) functionsPart_->Reset();
}

// ---- Activity ----

bool TOVDBEngineInstance::GetActive() {
  std::lock_guard<std::recursive_mutex> guard(engineLock_);
  return manager_->Active();
}

// Asking for the state the engine is already in does nothing and runs no event.
void TOVDBEngineInstance::SetActive(bool on) {
  std::lock_guard<std::recursive_mutex> guard(engineLock_);
  if (on == manager_->Active()) return;
  if (on) {
    // Runs before Startup reads table_ and server_, while the engine is still inactive. A handler
    // can therefore still call the setters, and its changes count for this very start; the
    // recursive engine lock lets it come back in on the same thread.
    if (OnStartup) OnStartup(*this);
    manager_->Startup(table_.LockFileName, server_);
    manager_->StartAdminServer();
    manager_->StartMainServer();
  } else {
    // May raise, and does so before Shutdown, so a refused stop leaves the engine running and
    // OnShutdown uncalled.
    DeactivateSessions(true);
    manager_->Shutdown();
    if (OnShutdown) OnShutdown(*this);
  }
}

// SetActive passes true and gets a refusal when another thread's session is active; the destructor
// passes false, closes what it may and then waits for the rest.
void TOVDBEngineInstance::DeactivateSessions(bool refuseForeign) {
  // Sessions open only under the engine lock, which the caller holds, so
  // the list cannot gain an active session meanwhile.
  std::vector<TOVDBSession*> list = Sessions();
  const std::thread::id self = std::this_thread::get_id();
  // Adopted components and the default session never count as foreign, so neither can cause the
  // refusal.
  const auto foreign = [&](TOVDBSession* s) {
    return !s->Adopted() && s != defaultSession_.get() && s->ActiveInOtherThread(self);
  };
  // The whole list is tested before a single session is closed. With A opened by this thread and B
  // by another, a stop raises with A still open, while the destructor closes A and skips B.
  if (refuseForeign && std::any_of(list.begin(), list.end(), foreign)) DatabaseError(dberr::kSessionActive);
  // Goes from the newest registration to the oldest, over a copy, so a session that leaves the
  // registry while closing does not disturb the loop. Adopted components are skipped here.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (!(*it)->Adopted() && !foreign(*it)) (*it)->SetActive(false);
}

void TOVDBEngineInstance::CheckInactive() {
  if (GetActive()) DatabaseError(dberr::kEngineActive);
}

// ---- Settings ----

template <class T>
void TOVDBEngineInstance::SetNow(T TOVDBEngineSettings::*field, T given, T stored) {
  // Compares the value as given, not as stored. With 8192 stored and a minimum of 8192, a given
  // 4096 counts as a change: it raises on a running engine and stores 8192 again on a stopped one.
  if (table_.*field == given) return;
  CheckInactive();
  table_.*field = stored;
  // The same member pointer addresses both structures, so the two copies of the field change
  // together.
  manager_->Settings.*field = stored;
}

void TOVDBEngineInstance::SetExtension(std::string TOVDBEngineSettings::*field, std::string_view given) {
  std::string value(given);
  // The empty test must come first, because front() on an empty string is undefined.
  if (!value.empty() && value.front() != '.') value.insert(value.begin(), '.');
  // The raw text is what gets compared: with ".ovdata" stored, ".ovdata" returns at once, but
  // "ovdata" passes through CheckInactive and stores ".ovdata" again.
  SetNow(field, std::string(given), value);
}

template <class T, class V>
void TOVDBEngineInstance::SetAtStart(T TOVDBServerSettings::*field, V given) {
  // The explicit construction is needed because the text setters pass a string_view, which does
  // not convert to std::string implicitly.
  const T value(given);
  if (server_.*field == value) return;
  CheckInactive();
  server_.*field = value;
}

void TOVDBEngineInstance::SetEngineType(TEngineType type) {
  if (type == engineType_) return;
  CheckInactive();
  engineType_ = type;
  // The manager gets only this flag; the type itself stays here.
  manager_->IsServerEngine = type == etServer;
}

void TOVDBEngineInstance::SetEngineSignature(std::string_view text) {
  if (text == signature_) return;
  CheckInactive();
  signature_ = std::string(text);
  manager_->SetEngineSignature(text);
}

void TOVDBEngineInstance::SetLockFileName(std::string_view name) {
  if (name == table_.LockFileName) return;
  CheckInactive();
  table_.LockFileName = std::string(name);
}

void TOVDBEngineInstance::SetMaxTableDataBufferSize(int32_t v) {
  // The minimum also catches zero and negative sizes: 4096 and -1 both become 8192, while 65536 is
  // kept, as there is no upper limit.
  SetNow(&TOVDBEngineSettings::MaxTableDataBufferSize, v, std::max(v, 8192));
}
void TOVDBEngineInstance::SetMaxTableDataBufferCount(int32_t v) {
  SetNow(&TOVDBEngineSettings::MaxTableDataBufferCount, v, std::max(v, 16));
}
void TOVDBEngineInstance::SetMaxTableIndexBufferSize(int32_t v) {
  SetNow(&TOVDBEngineSettings::MaxTableIndexBufferSize, v, std::max(v, 32768));
}
void TOVDBEngineInstance::SetMaxTableIndexBufferCount(int32_t v) {
  SetNow(&TOVDBEngineSettings::MaxTableIndexBufferCount, v, std::max(v, 8));
}
void TOVDBEngineInstance::SetMaxTableBlobBufferSize(int32_t v) {
  SetNow(&TOVDBEngineSettings::MaxTableBlobBufferSize, v, std::max(v, 8192));
}
void TOVDBEngineInstance::SetMaxTableBlobBufferCount(int32_t v) {
  SetNow(&TOVDBEngineSettings::MaxTableBlobBufferCount, v, std::max(v, 32));
}

void TOVDBEngineInstance::SetTableDataExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableDataExtension, e);
}
void TOVDBEngineInstance::SetTableIndexExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableIndexExtension, e);
}
void TOVDBEngineInstance::SetTableBlobExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableBlobExtension, e);
}
void TOVDBEngineInstance::SetTableDataBackupExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableDataBackupExtension, e);
}
void TOVDBEngineInstance::SetTableIndexBackupExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableIndexBackupExtension, e);
}
void TOVDBEngineInstance::SetTableBlobBackupExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableBlobBackupExtension, e);
}
void TOVDBEngineInstance::SetTableDataUpgradeExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableDataUpgradeExtension, e);
}
void TOVDBEngineInstance::SetTableIndexUpgradeExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableIndexUpgradeExtension, e);
}
void TOVDBEngineInstance::SetTableBlobUpgradeExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableBlobUpgradeExtension, e);
}
void TOVDBEngineInstance::SetTableDataTempExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableDataTempExtension, e);
}
void TOVDBEngineInstance::SetTableIndexTempExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableIndexTempExtension, e);
}
void TOVDBEngineInstance::SetTableBlobTempExtension(std::string_view e) {
  SetExtension(&TOVDBEngineSettings::TableBlobTempExtension, e);
}

void TOVDBEngineInstance::SetCreateTempTablesInDatabase(bool on) {
  SetNow(&TOVDBEngineSettings::CreateTempTablesInDatabase, on, on);
}

void TOVDBEngineInstance::SetTableFilterIndexThreshhold(uint8_t percent) {
  const uint8_t old = table_.TableFilterIndexThreshhold;
  if (percent == old) return;
  CheckInactive();
  // The range rule comes after CheckInactive, so 150 raises on a running engine. On a stopped one
  // with 30 stored, 150 turns back into 30, and 30 is written again.
  if (percent > 100) percent = old;
  table_.TableFilterIndexThreshhold = percent;
  manager_->Settings.TableFilterIndexThreshhold = percent;
}

void TOVDBEngineInstance::SetTableReadLockTimeout(uint16_t v) {
  SetNow(&TOVDBEngineSettings::TableReadLockTimeout, v, v);
}
void TOVDBEngineInstance::SetTableWriteLockTimeout(uint16_t v) {
  SetNow(&TOVDBEngineSettings::TableWriteLockTimeout, v, v);
}
void TOVDBEngineInstance::SetTableTransLockTimeout(uint16_t v) {
  SetNow(&TOVDBEngineSettings::TableTransLockTimeout, v, v);
}

void TOVDBEngineInstance::SetTableMaxReadLockCount(uint16_t count) {
  if (count == table_.TableMaxReadLockCount) return;
  CheckInactive();
  // Zero is dropped only after CheckInactive, so on a running engine it raises instead of being
  // ignored.
  if (count == 0) return;
  table_.TableMaxReadLockCount = count;
  manager_->Settings.TableMaxReadLockCount = count;
}

void TOVDBEngineInstance::SetServerName(std::string_view t) { SetAtStart(&TOVDBServerSettings::ServerName, t); }
void TOVDBEngineInstance::SetServerDescription(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerDescription, t);
}
void TOVDBEngineInstance::SetServerMainAddress(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerMainAddress, t);
}
// Server values get no range rule: ports and cache sizes are stored as given.
void TOVDBEngineInstance::SetServerMainPort(uint16_t p) { SetAtStart(&TOVDBServerSettings::ServerMainPort, p); }
void TOVDBEngineInstance::SetServerMainThreadCacheSize(int32_t n) {
  SetAtStart(&TOVDBServerSettings::ServerMainThreadCacheSize, n);
}
void TOVDBEngineInstance::SetServerAdminAddress(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerAdminAddress, t);
}
void TOVDBEngineInstance::SetServerAdminPort(uint16_t p) { SetAtStart(&TOVDBServerSettings::ServerAdminPort, p); }
void TOVDBEngineInstance::SetServerAdminThreadCacheSize(int32_t n) {
  SetAtStart(&TOVDBServerSettings::ServerAdminThreadCacheSize, n);
}
void TOVDBEngineInstance::SetServerEncryptedOnly(bool on) { SetAtStart(&TOVDBServerSettings::ServerEncryptedOnly, on); }
void TOVDBEngineInstance::SetServerEncryptionPassword(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerEncryptionPassword, t);
}
void TOVDBEngineInstance::SetServerConfigFileName(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerConfigFileName, t);
}
void TOVDBEngineInstance::SetServerConfigPassword(std::string_view t) {
  SetAtStart(&TOVDBServerSettings::ServerConfigPassword, t);
}

// ---- Session registry ----

void TOVDBEngineInstance::AddSession(TOVDBSession* session) {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // Registration order matters: FindSession returns the earliest match, and DeactivateSessions
  // closes from the back.
  sessions_.push_back(session);
}

void TOVDBEngineInstance::RemoveSession(TOVDBSession* session) {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // Removes every entry of this pointer; one that is not registered changes nothing.
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

std::vector<TOVDBSession*> TOVDBEngineInstance::Sessions() {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // Returns a copy, so callers can loop without holding the lock while sessions come and go. The
  // copy does not keep the sessions alive.
  return sessions_;
}

TOVDBSession* TOVDBEngineInstance::FindSession(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // This is nullptr until SetDefaultSession has been called, and GetSession then raises for an
  // empty name too.
  if (name.empty()) return defaultSession_.get();
  for (TOVDBSession* s : sessions_)
    if (CompareTextIgnoreCase(s->SessionName(), name) == 0) return s;
  return nullptr;
}

TOVDBSession& TOVDBEngineInstance::GetSession(std::string_view name) {
  TOVDBSession* s = FindSession(name);
  if (!s) DatabaseErrorFmt(dberr::kSessionNameInvalid, name);
  return *s;
}

int32_t TOVDBEngineInstance::AllocSessionNumber() {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // With 0 and 2 in use and 1 freed, the search stops at 1. With all three in use it finds
  // nothing, and the table grows by one entry, giving 3.
  auto it = std::find(numbers_.begin(), numbers_.end(), false);
  if (it == numbers_.end()) it = numbers_.insert(numbers_.end(), false);
  *it = true;
  return static_cast<int32_t>(it - numbers_.begin());
}

void TOVDBEngineInstance::FreeSessionNumber(int32_t number) {
  std::lock_guard<std::recursive_mutex> guard(RegistryLock());
  // Numbers past the table's end are ignored as well. The table never shrinks, so the numbers
  // still in use keep their places.
  if (number >= 0 && static_cast<size_t>(number) < numbers_.size()) numbers_[static_cast<size_t>(number)] = false;
}

// Wakes the wait in the destructor, which then looks at the registered sessions again.
void TOVDBEngineInstance::SessionClosed() { SessionClosedSignal().notify_all(); }

void TOVDBEngineInstance::SetDefaultSession(std::unique_ptr<TOVDBSession> session) {
  // Frees the default session held before, if there was one.
  defaultSession_ = std::move(session);
}

// ---- Context components ----

TOVDBSession& TOVDBEngineInstance::TriggerSession(TOVDBSessionManager* session) {
  // A registered component that opened this engine session is preferred, so handlers see the
  // program's own object. The engine session must not be null, since it is dereferenced below.
  for (TOVDBSession* s : Sessions())
    if (s->EngineSession() == session) return *s;
  // An empty slot makes the cast yield nullptr. A component adopted on an earlier call is found
  // here, so later triggers of the same engine session reuse it.
  if (auto* attached = dynamic_cast<TOVDBSession*>(session->AttachedSessionComponent.get())) return *attached;
  auto made = std::make_unique<TOVDBSession>(*this);
  made->AdoptEngineSession(session);
  // The reference is taken before the move empties the pointer; the object itself stays where it
  // is, now owned by the engine session.
  TOVDBSession& out = *made;
  session->AttachedSessionComponent = std::move(made);
  return out;
}

TOVDBDatabase& TOVDBEngineInstance::TriggerDatabase(TOVDBSession& session, TOVDBDatabaseManager* database) {
  // Same three steps as TriggerSession, but searched only among the databases of the session
  // component just found.
  for (TOVDBDatabase* d : session.Databases())
    if (d->EngineDatabase() == database) return *d;
  if (auto* attached = dynamic_cast<TOVDBDatabase*>(database->TriggerDatabase.get())) return *attached;
  auto made = std::make_unique<TOVDBDatabase>(&session);
  made->AdoptEngineDatabase(database);
  TOVDBDatabase& out = *made;
  database->TriggerDatabase = std::move(made);
  return out;
}

// ---- Relays ----

void TOVDBEngineInstance::InstallRelays() {
  // The hooks capture this, which holds because the instance owns the manager that stores them.
  manager_->Hooks.TransactionTrigger = [this](int kind, TOVDBSessionManager* session,
                                              const std::vector<std::string>& tables,
                                              TOVDBDatabaseManager* database) {
    RelayTransaction(kind, session, tables, database);
  };
  manager_->Hooks.SQLTrigger = [this](TOVDBSessionManager* session, TOVDBDatabaseManager* database, int type,
                                      const std::string& sql, double time, int64_t rows) {
    RelaySQL(session, database, type, sql, time, rows);
  };
}

void TOVDBEngineInstance::RaiseHandlerError(uint16_t code, TOVDBDatabaseManager* database,
                                            std::string_view message) {
  TOVDBErrorContext context;
  if (database) context.DatabaseName = database->GetDatabaseName();
  context.Message = std::string(message);
  // RaiseError has to throw, as this function is declared noreturn.
  manager_->RaiseError(code, context);
}

void TOVDBEngineInstance::RelayTransaction(int kind, TOVDBSessionManager* session,
                                           const std::vector<std::string>& tables, TOVDBDatabaseManager* database) {
  // Leaves before components are looked up or made when nobody listens. With only CommitTrigger
  // set, a transaction start still resolves both components and then calls nothing.
  if (!StartTransactionTrigger && !CommitTrigger && !RollbackTrigger) return;
  try {
    TOVDBSession& s = TriggerSession(session);
    TOVDBDatabase& d = TriggerDatabase(s, database);
    if (kind == TRANSACTION_START && StartTransactionTrigger) StartTransactionTrigger(*this, s, d, tables);
    if (kind == TRANSACTION_COMMIT && CommitTrigger) CommitTrigger(*this, s, d);
    if (kind == TRANSACTION_ROLLBACK && RollbackTrigger) RollbackTrigger(*this, s, d);
  } catch (const EOVDBEngineError&) {
    // Caught ahead of the general clauses, so an engine error raised by a handler keeps its own
    // code instead of becoming OVDB_TRANSTRIGGERERROR.
    throw;
  } catch (const std::exception& e) {
    RaiseHandlerError(OVDB_TRANSTRIGGERERROR, database, e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to pass on, so the message stays
    // empty.
    RaiseHandlerError(OVDB_TRANSTRIGGERERROR, database, "");
  }
}

void TOVDBEngineInstance::RelaySQL(TOVDBSessionManager* session, TOVDBDatabaseManager* database, int type,
                                   const std::string& sql, double executionTime, int64_t rowsAffected) {
  // Tested first, so statements cost no component lookup while no handler is set.
  if (!SQLTrigger) return;
  try {
    TOVDBSession& s = TriggerSession(session);
    TOVDBDatabase& d = TriggerDatabase(s, database);
    SQLTrigger(*this, s, d, EngineStatementTypeToSQLStatementType(static_cast<uint8_t>(type)), sql, executionTime,
               static_cast<int32_t>(rowsAffected));
  } catch (const EOVDBEngineError&) {
    // As in RelayTransaction, engine errors pass unchanged; other exceptions become
    // OVDB_SQLTRIGGERERROR.
    throw;
  } catch (const std::exception& e) {
    RaiseHandlerError(OVDB_SQLTRIGGERERROR, database, e.what());
  } catch (...) {
    RaiseHandlerError(OVDB_SQLTRIGGERERROR, database, "");
  }
}

}  // namespace ov::dbengine
