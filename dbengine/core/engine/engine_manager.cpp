/*
 * Keeps the engine's shared services: sessions, error raising, encryption and compression, custom
 * functions and the host's hooks. Startup loads what they need and Shutdown releases it. Code that
 * works with a session holds a TOVDBSessionUse meanwhile, because removing a session waits for its
 * uses to end. Errors noted by CaptureOSError or SetSocketErrorCode travel with the same thread's
 * next RaiseError. Where no hook is installed, the built-in step or a default result stands.
 */
#include "dbengine/core/engine/engine_manager.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "platform/text.h"

namespace ov::dbengine {
namespace {

// Set by a manager constructed while none is registered, and cleared only by that same manager's
// destructor; a second one alive at the same time is not found through here.
std::atomic<TOVDBEngineManager*> gEngineManager{nullptr};

// The function-local static is built at the first call, so a factory can be set from another
// file's static initialiser, whatever order those run in.
TServerManagerFactory& ServerFactory() {
  static TServerManagerFactory factory;
  return factory;
}

// Pending errors of the calling thread, moved into its next raise.
thread_local uint32_t tPendingOSError = 0;
// Thread-local like its neighbours, so an error noted in one thread cannot end up in another
// thread's raise.
thread_local uint32_t tPendingOSNumber = 0;
thread_local uint32_t tPendingSocketError = 0;

}  // namespace

TOVDBEngineManager* GetEngineManager() { return gEngineManager.load(); }

void RaiseEngineError(uint16_t code, const TOVDBErrorContext& details) {
  TOVDBEngineManager* engine = GetEngineManager();
  // This call throws, so the lines below run only when no manager exists. They add no pending
  // errors: the system and socket numbers are those in details.
  if (engine) engine->RaiseError(code, details);
  TOVDBErrorContext context = details;
  context.Code = code;
  throw EOVDBEngineError(context);
}

// ---- Life ----------------------------------------------------------------------

TOVDBEngineManager::TOVDBEngineManager() {
  // Done before the manager is registered, so whoever finds it through GetEngineManager sees the
  // signature and digest set.
  SetEngineSignature(kDefaultEngineSignature);
  TOVDBEngineManager* expected = nullptr;
  gEngineManager.compare_exchange_strong(expected, this);
}

TOVDBEngineManager::~TOVDBEngineManager() {
  // Runs while the manager is still registered, so the server and sessions can reach it during
  // their own end.
  Shutdown();
  TOVDBEngineManager* expected = this;
  gEngineManager.compare_exchange_strong(expected, nullptr);
}

// A server engine needs this call before Startup, which throws std::logic_error when no factory is
// set.
void TOVDBEngineManager::SetServerManagerFactory(TServerManagerFactory factory) {
  ServerFactory() = std::move(factory);
}

void TOVDBEngineManager::Startup(std::string_view lockFileName, const TOVDBServerSettings& server) {
  // A repeated call changes nothing, not even the lock file name; Shutdown has to come first.
  if (active_) return;
  locales_.LoadLocales();
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  Settings.LockFileName = std::string(lockFileName);
  // The lock-region constants are fixed (engine_manager.h).
  functions_.clear();
  if (Hooks.FunctionLoader) {
    Hooks.FunctionLoader(functions_, kMaxCustomFunctions);
    // The loader may add more entries than the limit it was given; the surplus at the end is
    // dropped.
    if (functions_.size() > static_cast<size_t>(kMaxCustomFunctions)) functions_.resize(kMaxCustomFunctions);
  }
  // When the factory is missing or throws, active_ is still false, so a later Startup goes through
  // the whole sequence again.
  if (IsServerEngine && !serverManager_) {
    if (!ServerFactory()) throw std::logic_error("No database server is available to this program");
    serverManager_ = ServerFactory()(*this, server);
    serverHeld_.store(true);
  }
  active_ = true;
}

// Does not look at active_, so it also runs for an engine never started, and again from the
// destructor after an explicit call. It blocks until every session use has ended.
void TOVDBEngineManager::Shutdown() {
  if (IsServerEngine) {
    // Lowered before the server is destroyed, so a DoServerStop reached from the server's teardown
    // calls no hook.
    serverHeld_.store(false);
    serverManager_.reset();
  }
  ClearSessions();
  functions_.clear();
  files_.Clear();
  locales_.Clear();
  active_ = false;
}

void TOVDBEngineManager::StartAdminServer() {
  if (IsServerEngine && serverManager_) serverManager_->StartAdminServer();
}

void TOVDBEngineManager::StartMainServer() {
  if (IsServerEngine && serverManager_) serverManager_->StartMainServer();
}

void TOVDBEngineManager::SetEngineSignature(std::string_view text) {
  signature_ = std::string(text);
  signatureDigest_ = Md5OfText(text);
}

const TOVDBDigest& TOVDBEngineManager::DefaultSignatureDigest() {
  static const TOVDBDigest digest = Md5OfText(kDefaultEngineSignature);
  return digest;
}

bool TOVDBEngineManager::IsSupportedTableVersion(uint8_t version) { return version <= 6; }

std::string TOVDBEngineManager::TableVersionText(uint8_t version) {
  // Indexed by version, so 3 gives "1.08" and 7 gives "". A new version needs an entry here and a
  // higher limit both below and in IsSupportedTableVersion.
  static const char* const kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  return version <= 6 ? kTexts[version] : "";
}

// ---- Sessions --------------------------------------------------------------------

TOVDBSessionManager* TOVDBEngineManager::CreateSession() {
  auto session = std::make_unique<TOVDBSessionManager>(*this);
  // Taken before the move below empties the unique_ptr. The caller only borrows it; the list owns
  // the session.
  TOVDBSessionManager* p = session.get();
  std::lock_guard<std::mutex> guard(sessionLock_);
  sessions_.push_back({std::move(session), 0, false});
  return p;
}

// Compares addresses without reading through the pointer, so a session no longer listed gives
// false. After true, the session stays alive until the matching ReleaseSession.
bool TOVDBEngineManager::AcquireSession(TOVDBSessionManager* session) {
  std::lock_guard<std::mutex> guard(sessionLock_);
  for (SessionEntry& e : sessions_)
    if (e.session.get() == session && !e.removing) {
      ++e.uses;
      return true;
    }
  return false;
}

// Also counts down for an entry marked as removing, which is what DetachSession waits for. Call it
// once for each successful AcquireSession.
void TOVDBEngineManager::ReleaseSession(TOVDBSessionManager* session) {
  {
    std::lock_guard<std::mutex> guard(sessionLock_);
    for (SessionEntry& e : sessions_)
      if (e.session.get() == session) --e.uses;
  }
  // Wakes every waiter, since several threads may be waiting for different sessions.
  sessionReleased_.notify_all();
}

// Takes a session out of the list and hands over its ownership; the caller holds sessionLock_
// through lock. Null means it is not listed or another thread is already removing it. A thread
// must not call this while it holds a use of the same session, or the wait cannot end.
std::unique_ptr<TOVDBSessionManager> TOVDBEngineManager::DetachSession(std::unique_lock<std::mutex>& lock,
                                                                       TOVDBSessionManager* session) {
  auto find = [&] {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->session.get() == session) return it;
    return sessions_.end();
  };
  auto it = find();
  if (it == sessions_.end() || it->removing) return nullptr;
  // From here on AcquireSession refuses the session, so its count can only fall.
  it->removing = true;
  // Waiting gives up the lock, and other threads may change the list meanwhile, so the entry is
  // looked up afresh for each test and once more afterwards. It is still there, because only the
  // thread that set the mark erases it.
  sessionReleased_.wait(lock, [&] { return find()->uses == 0; });
  it = find();
  std::unique_ptr<TOVDBSessionManager> out = std::move(it->session);
  sessions_.erase(it);
  return out;
}

void TOVDBEngineManager::RemoveSession(TOVDBSessionManager* session) {
  std::unique_ptr<TOVDBSessionManager> gone;
  {
    std::unique_lock<std::mutex> lock(sessionLock_);
    gone = DetachSession(lock, session);
  }
  // Freed outside the lock: a session's own shut-down may reach the engine.
}

void TOVDBEngineManager::ClearSessions() {
  std::vector<std::unique_ptr<TOVDBSessionManager>> gone;
  {
    std::unique_lock<std::mutex> lock(sessionLock_);
    // The addresses are copied first because DetachSession erases entries and may give up the
    // lock, either of which would upset a loop over sessions_ itself.
    std::vector<TOVDBSessionManager*> all;
    for (SessionEntry& e : sessions_)
      if (!e.removing) all.push_back(e.session.get());
    for (TOVDBSessionManager* s : all)
      if (auto detached = DetachSession(lock, s)) gone.push_back(std::move(detached));
  }
  while (!gone.empty()) gone.pop_back();  // the last made is freed first
}

// Includes sessions whose removal is still waiting for their uses to end.
int TOVDBEngineManager::SessionCount() const {
  std::lock_guard<std::mutex> guard(sessionLock_);
  return static_cast<int>(sessions_.size());
}

TOVDBSessionUse::TOVDBSessionUse(TOVDBEngineManager& engine, TOVDBSessionManager* session)
    : engine_(engine), session_(session), valid_(engine.AcquireSession(session)) {}

TOVDBSessionUse::~TOVDBSessionUse() {
  // A failed acquire counted nothing, so a release here would take away another holder's use.
  if (valid_) engine_.ReleaseSession(session_);
}

// ---- Errors ----------------------------------------------------------------------

void TOVDBEngineManager::RaiseError(uint16_t code, const TOVDBErrorContext& details) {
  std::unique_ptr<EOVDBEngineError> error;
  {
    std::lock_guard<TOVDBCriticalSection> guard(errorLock_);
    errorContext_ = details;
    errorContext_.Code = code;
    // The thread's pending values replace whatever details held in these three fields, even when
    // they are 0.
    errorContext_.OSError = tPendingOSError;
    errorContext_.OSErrorNumber = tPendingOSNumber;
    errorContext_.SocketError = tPendingSocketError;
    // Left set, they would turn up in a later, unrelated error of this thread.
    tPendingOSError = tPendingOSNumber = tPendingSocketError = 0;
    error = std::make_unique<EOVDBEngineError>(errorContext_);
  }
  throw EOVDBEngineError(*error);
}

void TOVDBEngineManager::RaiseError(uint16_t code, std::string_view tableName) {
  TOVDBErrorContext details;
  details.TableName = std::string(tableName);
  RaiseError(code, details);
}

// Call it right after the failing system call, before anything else can change errno. It throws
// nothing; ENOENT, for example, is noted as 11010 together with errno's own number.
uint16_t TOVDBEngineManager::CaptureOSError() {
  const int number = errno;
  const uint16_t code = OsErrorToEngineError(number);
  tPendingOSError = code;
  tPendingOSNumber = static_cast<uint32_t>(number);
  return code;
}

void TOVDBEngineManager::SetSocketErrorCode(uint32_t number) { tPendingSocketError = number; }

std::string TOVDBEngineManager::EngineErrorText(uint16_t code) const {
  std::lock_guard<TOVDBCriticalSection> guard(errorLock_);
  // The full qualification picks the free function; the plain name would find this member.
  return ::ov::dbengine::EngineErrorText(code, errorContext_);
}

// ---- Encryption and compression ---------------------------------------------------

void* TOVDBEngineManager::CryptoInit(const void* key, uint32_t keyLength, uint32_t& contextSize) {
  // A hook decides its own context layout and sets contextSize itself. The other cipher hooks must
  // then be installed too, since the built-in steps read the block as a TOVDBBlowfishContext.
  if (Hooks.CryptoInit) return Hooks.CryptoInit(key, keyLength, contextSize);
  void* block = std::calloc(1, kBlowfishContextSize);
  if (!block) throw std::bad_alloc();
  try {
    BlowfishKeySchedule(*static_cast<TOVDBBlowfishContext*>(block), key, keyLength, nullptr);
  } catch (...) {
    std::free(block);
    throw;
  }
  contextSize = kBlowfishContextSize;
  return block;
}

void TOVDBEngineManager::EncryptBlock(void* context, uint8_t* block) {
  if (Hooks.EncryptBlock)
    Hooks.EncryptBlock(context, block);
  else
    CbcEncryptBlock(*static_cast<TOVDBBlowfishContext*>(context), block);
}

void TOVDBEngineManager::DecryptBlock(void* context, uint8_t* block) {
  if (Hooks.DecryptBlock)
    Hooks.DecryptBlock(context, block);
  else
    CbcDecryptBlock(*static_cast<TOVDBBlowfishContext*>(context), block);
}

void TOVDBEngineManager::CryptoReset(void* context) {
  if (Hooks.CryptoReset)
    Hooks.CryptoReset(context);
  else
    CbcReset(*static_cast<TOVDBBlowfishContext*>(context));
}

void TOVDBEngineManager::CipherBuffer(void* context, void* buffer, int64_t length, bool encrypt) {
  auto* p = static_cast<uint8_t*>(buffer);
  try {
    // Only whole blocks are processed: a length of 20 covers bytes 0 to 15 and leaves the last 4
    // as they are, so callers pass a multiple of 8 to cover everything.
    for (int64_t i = 0; i + 8 <= length; i += 8) encrypt ? EncryptBlock(context, p + i) : DecryptBlock(context, p + i);
  } catch (...) {
    CryptoReset(context);
    throw;
  }
  // Each buffer therefore starts from the initial chaining value and can be decrypted
  // independently of the others.
  CryptoReset(context);
}

void TOVDBEngineManager::EncryptBuffer(void* context, void* buffer, int64_t length) {
  CipherBuffer(context, buffer, length, true);
}

void TOVDBEngineManager::DecryptBuffer(void* context, void* buffer, int64_t length) {
  CipherBuffer(context, buffer, length, false);
}

std::vector<uint8_t> TOVDBEngineManager::CompressBuffer(const void* data, size_t length, int level) {
  std::vector<uint8_t> out;
  bool ok;
  try {
    if (Hooks.Compress) {
      out = Hooks.Compress(data, length, level);
      ok = true;
    } else {
      ok = ZlibCompress(data, length, level, out);
    }
  } catch (...) {
    ok = false;  // any failure, a hook's too, becomes the engine's own error below
  }
  // Raised outside the try block, where the catch-all above would swallow it.
  if (!ok) RaiseError(OVDB_COMPRESS);
  return out;
}

std::vector<uint8_t> TOVDBEngineManager::DecompressBuffer(const void* data, size_t length, size_t maxOutput) {
  std::vector<uint8_t> out;
  bool ok;
  try {
    if (Hooks.Decompress) {
      out = Hooks.Decompress(data, length);
      // The hook is not told the limit, so its result is measured afterwards; the built-in path
      // stops while inflating.
      ok = out.size() <= maxOutput;
    } else {
      ok = ZlibDecompress(data, length, out, maxOutput);
    }
  } catch (...) {
    ok = false;  // any failure, a hook's too, becomes the engine's own error below
  }
  if (!ok) RaiseError(OVDB_UNCOMPRESS);
  return out;
}

// ---- Custom functions and triggers -------------------------------------------------

const TOVDBCustomFunctionDef* TOVDBEngineManager::FindCustomFunction(std::string_view name) const {
  // Null entries left by the loader are skipped, and the first match wins. The result points into
  // functions_, which Startup and Shutdown clear.
  for (const auto& f : functions_)
    if (f && platform::SameTextCp1252(f->Name, name)) return f.get();
  return nullptr;
}

void TOVDBEngineManager::CallCustomFunction(TOVDBCustomFunctionCall& call) {
  // Cleared first, so without a hook the caller sees no result instead of an earlier one.
  call.HasResult = false;
  call.Result.clear();
  if (Hooks.CustomFunction) Hooks.CustomFunction(call);
}

std::string TOVDBEngineManager::DoTextIndexFilter(const std::string& table, const std::string& field,
                                                  std::string_view data) {
  std::string text(data);
  if (!Hooks.TextIndexFilter) return text;
  try {
    Hooks.TextIndexFilter(table, field, text);
  } catch (...) {
    return std::string(data);  // a raising filter fails no write: the text is indexed unchanged
  }
  return text;
}

bool TOVDBEngineManager::DoTextIndexTokenFilter(const std::string& table, const std::string& field,
                                                const std::string& word) {
  bool include = true;
  if (!Hooks.TextIndexTokenFilter) return include;
  try {
    Hooks.TextIndexTokenFilter(table, field, word, include);
  } catch (...) {
    // Returns true and not include, which the hook may have set to false before it raised.
    return true;  // a raising filter fails no write: the word is kept
  }
  return include;
}

// The session is marked as a component session while the hook runs; the
// mark is taken away afterwards only when it was not there before, also
// when the hook raises.
template <class F>
void TOVDBEngineManager::WithSessionMarked(TOVDBSessionManager* session, F&& call) {
  // Read before the mark is set. When one hook leads to another on the same session, the inner
  // call finds the mark there and leaves it for the outer one to remove.
  const bool wasMarked = session && session->IsComponentSession();
  if (session) session->SetComponentSession(true);
  struct Restore {
    TOVDBSessionManager* s;
    bool was;
    ~Restore() {
      if (s && !was) s->SetComponentSession(false);
    }
  } restore{session, wasMarked};
  call();
}

void TOVDBEngineManager::DoRecordTrigger(int kind, TOVDBSessionManager* session, const void* beforeImage,
                                         void* record, int32_t recordNumber, TOVDBCursor* cursor,
                                         TOVDBDatabaseManager* database) {
  if (!Hooks.RecordTrigger) return;
  WithSessionMarked(session, [&] {
    Hooks.RecordTrigger(kind, session, beforeImage, record, recordNumber, cursor, database);
  });
}

void TOVDBEngineManager::DoRecordError(int kind, TOVDBSessionManager* session, uint8_t& action,
                                       const std::exception& error, void* record, int32_t recordNumber,
                                       TOVDBCursor* cursor, TOVDBDatabaseManager* database) {
  // Without a hook, action keeps the value the caller gave it.
  if (!Hooks.RecordError) return;
  WithSessionMarked(session, [&] {
    Hooks.RecordError(kind, session, action, error, record, recordNumber, cursor, database);
  });
}

void TOVDBEngineManager::DoTransactionTrigger(int kind, TOVDBSessionManager* session,
                                              const std::vector<std::string>& tables,
                                              TOVDBDatabaseManager* database) {
  if (!Hooks.TransactionTrigger) return;
  WithSessionMarked(session, [&] { Hooks.TransactionTrigger(kind, session, tables, database); });
}

void TOVDBEngineManager::DoSQLTrigger(TOVDBSessionManager* session, TOVDBDatabaseManager* database,
                                      int statementType, const std::string& sql, double executionTime,
                                      int64_t rowsAffected) {
  if (!Hooks.SQLTrigger) return;
  WithSessionMarked(session, [&] {
    Hooks.SQLTrigger(session, database, statementType, sql, executionTime, rowsAffected);
  });
}

// ---- Server events -----------------------------------------------------------------

void TOVDBEngineManager::DoServerStart() {
  if (ServerHooksRun() && Hooks.ServerStart) Hooks.ServerStart();
}

void TOVDBEngineManager::DoServerStop() {
  if (ServerHooksRun() && serverHeld_.load() && Hooks.ServerStop) Hooks.ServerStop();
}

void TOVDBEngineManager::DoServerLogEvent(const TOVDBServerLogRecord& record) {
  if (ServerHooksRun() && Hooks.ServerLogEvent) Hooks.ServerLogEvent(record);
}

int32_t TOVDBEngineManager::DoServerLogCount() {
  int32_t count = 0;
  if (ServerHooksRun() && Hooks.ServerLogCount) Hooks.ServerLogCount(count);
  return count;
}

void TOVDBEngineManager::DoServerLogRecord(int32_t number, TOVDBServerLogRecord& record) {
  // Zeroed first, so the caller gets an empty record when no hook fills it.
  record.fill(0);
  if (ServerHooksRun() && Hooks.ServerLogRecord) Hooks.ServerLogRecord(number, record);
}

intptr_t TOVDBEngineManager::DoServerConnect(bool encrypted, const std::string& address) {
  intptr_t userData = 0;
  if (ServerHooksRun() && Hooks.ServerConnect) Hooks.ServerConnect(encrypted, address, userData);
  return userData;
}

intptr_t TOVDBEngineManager::DoServerReconnect(bool encrypted, const std::string& address, intptr_t userData) {
  if (ServerHooksRun() && Hooks.ServerReconnect) Hooks.ServerReconnect(encrypted, address, userData);
  return userData;
}

void TOVDBEngineManager::DoServerLogin(const std::string& userName, intptr_t userData) {
  if (ServerHooksRun() && Hooks.ServerLogin) Hooks.ServerLogin(userName, userData);
}

void TOVDBEngineManager::DoServerLogout(intptr_t userData) {
  if (ServerHooksRun() && Hooks.ServerLogout) Hooks.ServerLogout(userData);
}

void TOVDBEngineManager::DoServerDisconnect(intptr_t userData, const std::string& lastAddress) {
  if (ServerHooksRun() && Hooks.ServerDisconnect) Hooks.ServerDisconnect(userData, lastAddress);
}

bool TOVDBEngineManager::DoServerScheduledEvent(const std::string& eventName) {
  // Without a hook the event is reported as not completed.
  bool completed = false;
  if (ServerHooksRun() && Hooks.ServerScheduledEvent) Hooks.ServerScheduledEvent(eventName, completed);
  return completed;
}

void TOVDBEngineManager::DoServerProcedure(TOVDBSessionManager* session, const std::string& procedureName) {
  if (ServerHooksRun() && Hooks.ServerProcedure) Hooks.ServerProcedure(session, procedureName);
}

}  // namespace ov::dbengine
