/*
 * Runs the server side of the engine: it opens the main and admin listeners, keeps the sessions of
 * both in one table, writes log records and drives two timers. A connection gets its session by
 * creating one or by reconnecting to an old one; later lookups by id return it locked and the
 * caller releases it. The table lock guards which sessions exist, the session's own lock guards
 * its use, and fields_ guards the values other threads read. A session with a user outlives its
 * connection until it is resumed, removed or found dead. Shutdown ends timers and listeners before
 * it deletes sessions.
 */
#include "dbengine/server/server_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "dbengine/core/base/ticks.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/server/admin_thread.h"
#include "dbengine/server/server_thread.h"
#include "platform/text.h"

namespace ov::dbengine::server {

namespace {

// Writes a length byte and then the text, so a field takes maxLength + 1 bytes and maxLength may
// be at most 255. Longer text is cut by bytes. Bytes after the text are not touched, so the caller
// must have cleared them.
void PutShortString(uint8_t* field, size_t maxLength, std::string_view text) {
  const size_t n = text.size() < maxLength ? text.size() : maxLength;
  field[0] = static_cast<uint8_t>(n);
  std::memcpy(field + 1, text.data(), n);
}

template <class T>
void PutLittle(uint8_t* at, T value) {
  // Shifting the value instead of copying its memory puts the low byte first on every host: the
  // 16-bit value 0x1234 becomes 0x34, 0x12.
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// Whole seconds from A to B, truncated.
int64_t SecondsBetween(TDateTime a, TDateTime b) {
  // Date values count in days, hence the factor 86400. The small addend keeps a difference of five
  // seconds that computes as 4.9999999 from being truncated to 4.
  return static_cast<int64_t>(std::trunc((b - a) * 86400.0 + 1e-6));
}

}  // namespace

// Builds the fixed binary form of an entry. Each offset is the end of the field before it: the
// message starts at 10 and takes 1 + 255 bytes, so the server version starts at 266; the address
// starts at 282 and takes 1 + 60, so the encryption flag is at 343. Changing one length moves
// everything after it. The record starts out zeroed, so the unused tail of each text is zero.
TOVDBServerLogRecord PackServerLogRecord(const TOVDBLogEntry& e) {
  TOVDBServerLogRecord r{};
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(e.DateTime));
  // The bits of the date are copied unchanged into an integer so that PutLittle can order its
  // bytes; the assertion above stops the build if the sizes ever differ.
  std::memcpy(&bits, &e.DateTime, sizeof bits);
  PutLittle(&r[0], bits);
  r[8] = static_cast<uint8_t>(e.Type);
  r[9] = e.Category;
  PutShortString(&r[10], 255, e.Message);
  PutLittle(&r[266], e.ServerVersion);
  PutLittle(&r[274], e.ClientVersion);
  PutShortString(&r[282], 60, e.RemoteAddress);
  r[343] = e.Encrypted ? 1 : 0;
  PutShortString(&r[344], 30, e.UserName);
  PutLittle(&r[375], e.RequestCode);
  // Code 0 stands for an entry that belongs to no request, and its name field stays blank.
  PutShortString(&r[377], 30, e.RequestCode != 0 ? RequestName(e.RequestCode) : std::string());
  PutLittle(&r[408], e.ThreadID);
  PutLittle(&r[412], e.SessionID);
  return r;
}

// ---- Sessions -----------------------------------------------------------------------

TOVDBBaseSession::TOVDBBaseSession(TOVDBServerManager& manager, bool mainSession)
    : manager_(manager), mainSession_(mainSession), identity_(NewGuidText()) {
  // Both times start from one reading of the configuration's clock, the same clock that
  // RemoveDeadSessions later compares lastChange_ with.
  created_ = lastChange_ = manager.Configuration().Now();
}

TOVDBBaseSession::~TOVDBBaseSession() = default;

// The lock covers only the reading of the pointer. It is released before the caller calls into the
// connection, so fields_ is not held during such calls.
TOVDBSessionConnection* TOVDBBaseSession::Connection() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return connection_;
}

std::string TOVDBBaseSession::LastAddress() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return lastAddress_;
}

std::string TOVDBBaseSession::IdentityText() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return identity_;
}

TDateTime TOVDBBaseSession::LastChange() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return lastChange_;
}

// The strongest proof given decides alone: with an identity, the computer and process are not
// looked at. Without one, the computer name and process id must both agree. With neither, any
// session matches, which is how TakeSession finds a session by id alone; a process id without a
// computer name is ignored.
bool TOVDBBaseSession::MatchesIdentity(uint32_t processID, const std::string& computerName,
                                       const std::string& identity) const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  if (!identity.empty()) return platform::SameTextCp1252(identity, identity_);
  if (!computerName.empty()) return platform::SameTextCp1252(computerName, computerName_) && processID == processID_;
  return true;
}

uint32_t TOVDBBaseSession::ProcessID() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return processID_;
}

std::string TOVDBBaseSession::ComputerName() const {
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  return computerName_;
}

// Makes the connection the session's current one and pushes out the one it had. The values are
// fetched before fields_ is taken, so no connection or configuration code runs under that lock.
// Attaching the same connection again replaces nothing and only refreshes the fields.
void TOVDBBaseSession::Attach(TOVDBSessionConnection* connection) {
  std::string address = connection->RemoteAddress();
  std::string identity = connection->ClientIdentity();
  std::string computer = connection->ClientComputerName();
  const uint32_t process = connection->ClientProcessID();
  const TDateTime now = manager_.Configuration().Now();
  TOVDBSessionConnection* replaced = nullptr;
  {
    std::lock_guard<TOVDBCriticalSection> g(fields_);
    if (connection_ != connection) replaced = connection_;
    connection_ = connection;
    // This address is not cleared when the connection goes, so log entries and session lists can
    // still show where a disconnected client came from.
    lastAddress_ = std::move(address);
    // A connect brings no identity: the session keeps the one it made.
    if (!identity.empty()) identity_ = std::move(identity);
    computerName_ = std::move(computer);
    processID_ = process;
    lastChange_ = now;
  }
  // The client took its session away from a connection it lost. Closed
  // before it is detached: its thread then ends the connection through this
  // session's lock, held by our caller, so it is not handed another
  // connection while we still use it.
  if (replaced != nullptr) {
    // A failure to close is swallowed because SessionDetached must still run; otherwise the old
    // connection would keep its tie to a session that now belongs to another.
    try {
      replaced->CloseConnection();
    } catch (const std::exception&) {
    }
    replaced->SessionDetached();
  }
}

void TOVDBBaseSession::DoLogout() {
  // UserData goes by reference, so the engine's logout handling can change the stored value. Admin
  // sessions send no notification.
  if (mainSession_) manager_.NotifyLogout(UserData);
}

// Chooses the notification by state. Without a user the session is about to go, so this counts as
// a logout, even with no connection left. With a user and a connection it is a disconnect. With a
// user but no connection there is nothing to do, and nothing is reported a second time.
void TOVDBBaseSession::Disconnect() {
  TOVDBSessionConnection* connection = Connection();
  if (userName_.empty()) {
    DoLogout();
  } else if (connection != nullptr) {
    if (mainSession_) manager_.NotifyDisconnect(UserData, LastAddress());
  } else {
    return;
  }
  if (connection == nullptr) return;
  // Closed before it is detached, as in Attach.
  try {
    connection->CloseConnection();
  } catch (const std::exception&) {
  }
  connection->SessionDetached();
  const TDateTime now = manager_.Configuration().Now();
  std::lock_guard<TOVDBCriticalSection> g(fields_);
  // Restarts the age that RemoveDeadSessions measures, so the expiry time runs from the disconnect
  // and not from the last attach.
  lastChange_ = now;
  connection_ = nullptr;
}

void TOVDBBaseSession::CloseConnection() {
  if (TOVDBSessionConnection* c = Connection()) c->CloseConnection();
}

// Turns user and client process into a single folder name. Every byte other than an ASCII letter,
// digit, '-', '.' or '_' becomes '_', so no path separator gets through: "Ann Lee" and "PC14" give
// "Ann_Lee_PC14".
std::string MemoryDatabaseFolder(std::string_view userName, std::string_view processText) {
  std::string out;
  auto add = [&out](std::string_view text) {
    for (char c : text) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out += safe ? c : '_';
    }
  };
  add(userName);
  out += '_';
  add(processText);
  return out;
}

TOVDBServerSession::TOVDBServerSession(TOVDBServerManager& manager) : TOVDBBaseSession(manager, true) {
  // The engine session is made first because the steps below configure it. This object holds it by
  // plain pointer and hands it back through RemoveSession.
  engineSession_ = manager.Engine().CreateSession();
  try {
    engineSession_->SetSessionPrivateDir(
        ExpandServerDirectory(manager.Configuration().GetSettings().TempDirectory));
  } catch (...) {
    // A destructor does not run for an object whose constructor throws, so the engine session has
    // to be given back here or it would stay in the engine.
    manager.Engine().RemoveSession(engineSession_);
    throw;
  }
  // The three callbacks capture this object. They stay valid because the destructor removes the
  // engine session while this object still exists.
  engineSession_->DatabaseDirectoryHandler.Callback = [this](void*, const std::string& name, std::string& dir) {
    dir = GetDatabaseDirectory(name);
  };
  engineSession_->DatabaseRightsHandler.Callback = [this](void*, const std::string& name, uint32_t& rights) {
    rights = GetDatabaseRights(name);
  };
  engineSession_->RightCheckHandler.Callback = [this](void*, TOVDBDatabaseManager* database, uint8_t right) {
    CheckDatabaseRight(database, right);
  };
}

TOVDBServerSession::~TOVDBServerSession() {
  // The order matters: cursors go first, then statements along with the result cursors left to
  // them, and the engine session that both worked in goes last.
  FreeCursors();
  FreeStatements();
  Manager().Engine().RemoveSession(engineSession_);
}

int32_t TOVDBServerSession::AddCursor(TOVDBDatabaseCursor* cursor, bool statementResult) {
  cursors_.Add(cursor, false);
  // Remembers that this cursor is a statement's result, so that FreeCursors takes it out of the
  // table without deleting it.
  if (statementResult) resultCursors_.push_back(cursor);
  return cursor->Handle();
}

// Forgets the cursor in both lists but does not delete it; that remains the caller's task. A stale
// entry in resultCursors_ could later match a new cursor at the same address and keep it from
// being deleted.
void TOVDBServerSession::RemoveCursor(TOVDBDatabaseCursor* cursor) {
  cursors_.Remove(cursor, false);
  std::erase(resultCursors_, cursor);
}

TOVDBDatabaseCursor* TOVDBServerSession::CursorByHandle(int32_t handle) const {
  return static_cast<TOVDBDatabaseCursor*>(cursors_.GetObject(handle));
}

int32_t TOVDBServerSession::AddStatement(TOVDBDatabaseStatement* statement) {
  statements_.Add(statement, false);
  return statement->Handle();
}

void TOVDBServerSession::RemoveStatement(TOVDBDatabaseStatement* statement) { statements_.Remove(statement, false); }

TOVDBDatabaseStatement* TOVDBServerSession::StatementByHandle(int32_t handle) const {
  return static_cast<TOVDBDatabaseStatement*>(statements_.GetObject(handle));
}

TOVDBDatabaseManager* TOVDBServerSession::DatabaseByHandle(int32_t handle) const {
  return static_cast<TOVDBDatabaseManager*>(engineSession_->Databases().GetObject(handle));
}

// Empties the cursor table and deletes the cursors, except for statement results, which are only
// unregistered. The cursors are gathered first so that the walk with FindNext is finished before
// entries are removed.
void TOVDBServerSession::FreeCursors() {
  int32_t n = 0;
  TOVDBHandleObject* obj = nullptr;
  std::vector<TOVDBDatabaseCursor*> all;
  while (cursors_.FindNext(n, obj)) all.push_back(static_cast<TOVDBDatabaseCursor*>(obj));
  for (TOVDBDatabaseCursor* c : all) {
    const bool result = std::find(resultCursors_.begin(), resultCursors_.end(), c) != resultCursors_.end();
    cursors_.Remove(c, false);
    if (!result) delete c;
  }
  resultCursors_.clear();
}

void TOVDBServerSession::FreeStatements() {
  int32_t n = 0;
  TOVDBHandleObject* obj = nullptr;
  std::vector<TOVDBDatabaseStatement*> all;
  while (statements_.FindNext(n, obj)) all.push_back(static_cast<TOVDBDatabaseStatement*>(obj));
  // As in FreeCursors, the table is walked to its end before it is changed. Each statement leaves
  // the table before it is deleted, so no handle leads to a freed object.
  for (TOVDBDatabaseStatement* st : all) {
    statements_.Remove(st, false);
    delete st;
  }
}

// Joins name and number without a separator: computer "PC" with process 14 gives "PC14".
std::string TOVDBServerSession::ClientProcessText() const { return ComputerName() + std::to_string(ProcessID()); }

// "Memory" is answered without the configuration: its folder comes from the user and the client
// process, so two processes of one user get different folders. Other names are looked up for this
// user, and a failed lookup raises error 11294.
std::string TOVDBServerSession::GetDatabaseDirectory(const std::string& name) const {
  if (platform::SameTextCp1252(name, "Memory")) return MemoryDatabaseFolder(UserName(), ClientProcessText());
  std::string directory;
  if (!Manager().Configuration().GetDatabaseDirectory(UserName(), name, directory)) {
    TOVDBErrorContext context;
    context.DatabaseName = name;
    context.RemoteAddress = Manager().Settings().ServerMainAddress;
    Manager().Engine().RaiseError(11294, context);
  }
  return directory;
}

uint32_t TOVDBServerSession::GetDatabaseRights(const std::string& name) const {
  // The configuration is not asked about "Memory", so each user has full rights in it; its folder
  // is separate for each user and process anyway.
  if (platform::SameTextCp1252(name, "Memory")) return TOVDBServerConfiguration::AllRights;
  return Manager().Configuration().GetDatabaseRights(UserName(), name);
}

void TOVDBServerSession::CheckRight(uint32_t granted, const std::string& databaseName, uint8_t right) const {
  // The right is a bit number: right 3 tests the value 8, so granted rights of 10 (bits 1 and 3)
  // allow right 3 and refuse right 2, whose value is 4. Numbers above 10 are not tested, which
  // also keeps the shift within 32 bits.
  if (right > 10 || (granted & (1u << right)) != 0) return;
  TOVDBErrorContext context;
  context.UserName = UserName();
  context.DatabaseName = databaseName;
  context.RemoteAddress = Manager().Settings().ServerMainAddress;
  Manager().Engine().RaiseError(11288, context);
}

// Notes the rights under which a database was opened; CheckDatabaseRight then judges by them, so a
// later change to the configuration does not alter them. A second call for the same database
// overwrites its entry, so the list holds at most one per database.
void TOVDBServerSession::SetOpenedDatabaseRights(const TOVDBDatabaseManager* database, uint32_t rights) {
  std::lock_guard<TOVDBCriticalSection> g(rightsLock_);
  for (auto& entry : openedRights_)
    if (entry.first == database) {
      entry.second = rights;
      return;
    }
  openedRights_.emplace_back(database, rights);
}

// Entries are keyed by address. One left behind after its database is freed would lend its rights
// to a new database allocated at the same place.
void TOVDBServerSession::ForgetOpenedDatabase(const TOVDBDatabaseManager* database) {
  std::lock_guard<TOVDBCriticalSection> g(rightsLock_);
  std::erase_if(openedRights_, [database](const auto& entry) { return entry.first == database; });
}

// Keeps a copy of the last reply with its request's digest, so that a repeated request can be
// answered without being run again. A reply over the limit is not kept, and hasKeptReply_ then
// stops ArmReplay whatever digest is stored. The replay is disarmed first because it referred to
// the previous reply.
void TOVDBServerSession::KeepReply(const TOVDBDigest& digest, const uint8_t* reply, uint32_t size) {
  replayArmed_ = false;
  hasKeptReply_ = size <= kKeptReplyLimit;
  keptDigest_ = digest;
  if (hasKeptReply_)
    keptReply_.assign(reply, reply + size);
  else
    keptReply_.clear();
}

// First half of a replay: arms it only if a reply is kept and the digest is the kept one. A null
// digest or a different one disarms it.
void TOVDBServerSession::ArmReplay(const TOVDBDigest* digest) {
  replayArmed_ = digest != nullptr && hasKeptReply_ && SameDigest(*digest, keptDigest_);
}

// Second half: succeeds only for an armed replay with the same digest. Arming is used up on
// success and on failure alike, so a second call returns false until ArmReplay succeeds again.
bool TOVDBServerSession::TakeReplay(const TOVDBDigest& digest) {
  const bool take = replayArmed_ && SameDigest(digest, keptDigest_);
  replayArmed_ = false;
  return take;
}

// Finds the rights noted at opening and tests one of them. The list lock is dropped before the
// configuration is asked or an error is raised, so neither happens while rightsLock_ is held. A
// null database has nothing to check.
void TOVDBServerSession::CheckDatabaseRight(TOVDBDatabaseManager* database, uint8_t right) {
  if (database == nullptr) return;
  const std::string name = database->Name();
  uint32_t granted = 0;
  bool known = false;
  {
    std::lock_guard<TOVDBCriticalSection> g(rightsLock_);
    for (const auto& entry : openedRights_)
      if (entry.first == database) {
        granted = entry.second;
        known = true;
      }
  }
  // A database opened without the server noting it is judged by today's rights.
  if (!known) granted = GetDatabaseRights(name);
  CheckRight(granted, name, right);
}

// ---- The manager --------------------------------------------------------------------

TOVDBServerManager::TOVDBServerManager(TOVDBEngineManager& engine, const TOVDBServerSettings& settings,
                                       TOVDBServerHostSettings host)
    : engine_(engine), settings_(settings), host_(std::move(host)) {
  // An empty password setting falls back to the engine's default password; the configuration file
  // password below follows the same rule.
  encryptionKey_ = Md5OfText(settings_.ServerEncryptionPassword.empty() ? engine_.Settings.DefaultEncryptionPassword
                                                                       : settings_.ServerEncryptionPassword);
  loginThrottle_ = std::make_unique<TOVDBLoginThrottle>(host_.LoginDelayMs, host_.LoginDelayMaxMs);
  // The configuration gets this manager as its log. Until this assignment is complete
  // configuration_ is null, so the logging code falls back to the platform clock.
  configuration_ = std::make_unique<TOVDBServerConfiguration>(engine_, *this);
  configuration_->SetFileName(ServerConfigFileName(settings_.ServerConfigFileName));
  configuration_->SetPassword(settings_.ServerConfigPassword.empty() ? engine_.Settings.DefaultEncryptionPassword
                                                                     : settings_.ServerConfigPassword);
  configuration_->SetDefaultAdminPassword(host_.DefaultAdminPassword);
  // File name and passwords must be set before this call, since loading depends on them. The
  // timers are started last because their callbacks use the loaded configuration.
  configuration_->Load();
  configuration_->CheckTempDirectory();

  if (host_.DeadSessionTimer) {
    const uint16_t seconds = configuration_->GetSettings().DeadSessionInterval;
    // The setting is in seconds and the timer wants milliseconds: 45 gives 45000 and 0 counts as
    // 30 seconds. Even the largest setting, 65535, fits in 32 bits after the multiplication.
    deadSessionTimer_.SetInterval((seconds == 0 ? 30u : seconds) * 1000u);
    deadSessionTimer_.SetOnTimer([this](TOVDBThreadTimer*) { RemoveDeadSessions(); });
    deadSessionTimer_.SetEnabled(true);
  }
  if (host_.EventTimerIntervalMs != 0) {
    eventTimer_.SetInterval(host_.EventTimerIntervalMs);
    eventTimer_.SetOnTimer([this](TOVDBThreadTimer*) { EventTimerTick(); });
    eventTimer_.SetEnabled(true);
  }
}

// Shuts down from the outside in. No new events may start before the running ones are waited for,
// as they use this object and its configuration. The listeners close before the sessions are
// deleted, so that no connection thread still works with one, and the configuration is saved last.
TOVDBServerManager::~TOVDBServerManager() {
  eventTimer_.SetEnabled(false);
  {
    // SetDeadSessionInterval tests and changes the timer under the same lock, so it cannot touch
    // the timer while it is being switched off here.
    std::lock_guard<TOVDBCriticalSection> g(timerLock_);
    deadSessionTimer_.SetEnabled(false);
  }
  eventThreads_->WaitIdle();
  // An exception must not leave a destructor. ListenerStep has already logged the failure, and the
  // remaining steps still run.
  try {
    StopMainServer();
  } catch (const std::exception&) {
  }
  try {
    StopAdminServer();
  } catch (const std::exception&) {
  }
  RemoveAllSessions();
  configuration_->Save();
}

void TOVDBServerManager::Register() {
  // Installs the maker the engine uses for its server manager. The return type is written in full
  // because inside this namespace the short name means the class implemented here, not the
  // engine's interface.
  TOVDBEngineManager::SetServerManagerFactory(
      [](TOVDBEngineManager& engine, const TOVDBServerSettings& settings) -> std::unique_ptr<ov::dbengine::TOVDBServerManager> {
        return std::make_unique<TOVDBServerManager>(engine, settings);
      });
}

// ---- Listeners ----

std::string TOVDBServerManager::ListenerText(const char* verb, const std::string& address, uint16_t port) {
  // An empty address stands for all addresses: "Starting server" with port 5000 gives "Starting
  // server on all addresses and port 5000".
  std::string text = verb;
  text += address.empty() ? " on all addresses and port " : " on address " + address + " and port ";
  return text + std::to_string(port);
}

// Runs one listener step; a failure is logged as "Internal error " + What
// with its message and raised again.
template <class F>
void TOVDBServerManager::ListenerStep(uint8_t category, const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogEvent(TOVDBLogEventType::Error, category, std::string("Internal error ") + what + " [" + e.what() + "]");
    // The exception goes on to the caller, so a failed start is not taken for a running server;
    // the destructor is the one place here that swallows it.
    throw;
  }
}

void TOVDBServerManager::StartAdminServer() {
  LogEvent(TOVDBLogEventType::Information, kLogCategoryServerStart,
           ListenerText("Starting admin server", settings_.ServerAdminAddress, settings_.ServerAdminPort));
  ListenerStep(kLogCategoryServerStart, "starting admin server", [this] {
    // Address, port, limits and the thread factory are all set before Open, because connections
    // can arrive as soon as the listener is open.
    adminListener_.SetAddress(settings_.ServerAdminAddress);
    adminListener_.SetPort(settings_.ServerAdminPort);
    adminListener_.SetThreadCacheSize(settings_.ServerAdminThreadCacheSize);
    adminListener_.SetMaxConnections(host_.AdminThreads);
    adminListener_.SetClientThreadFactory(
        [this](TOVDBServerSocketWrapper* listener) { return new TOVDBAdminThread(*this, listener); });
    adminListener_.Open();
  });
}

void TOVDBServerManager::StopAdminServer() {
  if (!adminListener_.Active()) return;
  LogEvent(TOVDBLogEventType::Information, kLogCategoryServerStop,
           ListenerText("Stopping admin server", settings_.ServerAdminAddress, settings_.ServerAdminPort));
  ListenerStep(kLogCategoryServerStop, "stopping admin server", [this] { adminListener_.Close(); });
}

// Does nothing if the server is already running. mainListenerLock_ is held for the whole start, so
// a start and a stop from different threads cannot interleave.
void TOVDBServerManager::StartMainServer() {
  std::lock_guard<TOVDBCriticalSection> g(mainListenerLock_);
  if (!stopped_.load()) return;
  LogEvent(TOVDBLogEventType::Information, kLogCategoryServerStart,
           ListenerText("Starting server", settings_.ServerMainAddress, settings_.ServerMainPort));
  ListenerStep(kLogCategoryServerStart, "starting server", [this] {
    mainListener_.SetAddress(settings_.ServerMainAddress);
    // With a configured port of 0 the system picks one. It is kept in boundMainPort_, so a stop
    // and restart asks for the same port again and clients can find the server where it was.
    mainListener_.SetPort(settings_.ServerMainPort != 0 ? settings_.ServerMainPort : boundMainPort_.load());
    mainListener_.SetThreadCacheSize(settings_.ServerMainThreadCacheSize);
    // The listener allows more connections than the configured limit: 100 plus 10 extra threads
    // gives 110. CanAcceptConnection compares with the plain 100, so a client over the limit still
    // reaches a thread that can answer it.
    mainListener_.SetMaxConnections(configuration_->GetSettings().MaxConnections + host_.ExtraMainThreads);
    mainListener_.SetClientThreadFactory(
        [this](TOVDBServerSocketWrapper* listener) { return new TOVDBServerThread(*this, listener); });
    mainListener_.Open();
    boundMainPort_.store(MainPort());
    startTime_.store(configuration_->Now());
    // Set only after Open has succeeded. If opening throws, stopped_ stays true and the start can
    // be tried again.
    stopped_.store(false);
    engine_.DoServerStart();
  });
}

void TOVDBServerManager::StopMainServer() {
  std::lock_guard<TOVDBCriticalSection> g(mainListenerLock_);
  if (stopped_.load()) return;
  LogEvent(TOVDBLogEventType::Information, kLogCategoryServerStop,
           ListenerText("Stopping server", settings_.ServerMainAddress, settings_.ServerMainPort));
  ListenerStep(kLogCategoryServerStop, "stopping server", [this] {
    // Set before the listener closes, so GetUpTime already reports a stopped server while the
    // connections are being wound down.
    stopped_.store(true);
    mainListener_.Close();
    engine_.DoServerStop();
  });
}

int64_t TOVDBServerManager::GetUpTime() const {
  // -1 marks a stopped server and so differs from 0, which a server started less than a second ago
  // reports.
  if (stopped_.load()) return -1;
  return SecondsBetween(startTime_.load(), configuration_->Now());
}

// The cast is needed only because Wrapper() is not const; the port is just read. For a configured
// port of 0 this gives the one the system picked.
uint16_t TOVDBServerManager::MainPort() const { return const_cast<TOVDBServerSocket&>(mainListener_).Wrapper().LocalPort(); }
uint16_t TOVDBServerManager::AdminPort() const {
  return const_cast<TOVDBServerSocket&>(adminListener_).Wrapper().LocalPort();
}

// ---- Log ----

void TOVDBServerManager::LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text) {
  LogEvent(type, category, text, nullptr, nullptr);
}

// Fills in what is known about the origin of the entry; both pointers may be null. The connection
// comes second on purpose: its address replaces the session's last address when both are given.
void TOVDBServerManager::LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text,
                                  const TOVDBBaseSession* session, const TOVDBSessionConnection* connection,
                                  uint16_t requestCode) {
  TOVDBLogEntry e;
  e.DateTime = configuration_ ? configuration_->Now() : platform::Now();
  e.Type = type;
  e.Category = category;
  e.Message = text;
  e.ServerVersion = kRemoteEngineVersion;
  e.RequestCode = requestCode;
  if (session != nullptr) {
    e.SessionID = session->SessionID();
    e.UserName = session->UserName();
    e.RemoteAddress = session->LastAddress();
  }
  if (connection != nullptr) {
    e.ClientVersion = connection->ClientVersion();
    e.RemoteAddress = connection->RemoteAddress();
    e.Encrypted = connection->Encrypted();
    e.ThreadID = connection->ThreadID();
  }
  LogEntry(std::move(e));
}

// Every entry passes through here and gets its time and server version, whatever the caller put
// there. Packing happens outside logLock_; the lock covers only the engine call, so writing,
// counting and reading the log exclude one another.
void TOVDBServerManager::LogEntry(TOVDBLogEntry e) {
  e.DateTime = configuration_ ? configuration_->Now() : platform::Now();
  e.ServerVersion = kRemoteEngineVersion;
  const TOVDBServerLogRecord record = PackServerLogRecord(e);
  std::lock_guard<TOVDBCriticalSection> g(logLock_);
  engine_.DoServerLogEvent(record);
}

int32_t TOVDBServerManager::GetLogCount() {
  std::lock_guard<TOVDBCriticalSection> g(logLock_);
  return engine_.DoServerLogCount();
}

TOVDBServerLogRecord TOVDBServerManager::GetLogRecord(int32_t number) {
  // Starts zeroed, so the caller gets an all-zero record if the engine's log handling fills in
  // nothing.
  TOVDBServerLogRecord record{};
  std::lock_guard<TOVDBCriticalSection> g(logLock_);
  engine_.DoServerLogRecord(number, record);
  return record;
}

// ---- Sessions ----

template <class S>
S* TOVDBServerManager::CreateSession(TOVDBSessionConnection* connection) {
  // Enters a new session in the table and ties it to the connection. Until the table has accepted
  // it, the unique pointer owns the session and frees it on failure; after release() the table
  // entry is the way to it, and later failures have to undo both by hand.
  auto owned = std::make_unique<S>(*this);
  S* session = owned.get();
  tableLock_.WriteLock(OVDB_INFINITE);
  try {
    sessions_.Add(session, true);
  } catch (...) {
    // A handle other than 0 shows that the table took the session before the failure. It must come
    // out again, or the table would point at an object that is about to be freed.
    if (session->Handle() != 0) sessions_.Remove(session, true);
    tableLock_.WriteUnlock();
    throw;
  }
  owned.release();  // the table holds it now
  tableLock_.WriteUnlock();
  try {
    // Runs without the table lock, so the connection code and the engine's connect handling do not
    // hold up other sessions.
    connection->BindSession(*session);
    session->Attach(connection);
    if (session->IsMainSession())
      session->UserData = NotifyConnect(connection->Encrypted(), connection->RemoteAddress());
  } catch (...) {
    tableLock_.WriteLock(OVDB_INFINITE);
    sessions_.Remove(session, true);
    tableLock_.WriteUnlock();
    delete session;
    throw;
  }
  return session;
}

TOVDBServerSession* TOVDBServerManager::CreateServerSession(TOVDBSessionConnection* connection) {
  return CreateSession<TOVDBServerSession>(connection);
}

TOVDBAdminSession* TOVDBServerManager::CreateAdminSession(TOVDBSessionConnection* connection) {
  return CreateSession<TOVDBAdminSession>(connection);
}

// Looks a session up by id, on request with its lock. Each round starts again from the id, because
// the session may have been freed while the table was unlocked. A missing session or a wrong
// identity gives null; one that stays busy raises error 10243 after timeoutMs. At least one try is
// made, even with a timeout of 0.
TOVDBBaseSession* TOVDBServerManager::FindSession(uint32_t id, bool lock, uint32_t processID,
                                                  const std::string& computerName, const std::string& identity,
                                                  bool closeHolder, uint32_t timeoutMs) {
  const uint32_t start = GetTicks();
  for (;;) {
    tableLock_.ReadLock(OVDB_INFINITE);
    auto* session = static_cast<TOVDBBaseSession*>(
        id <= static_cast<uint32_t>(kSessionTableSize) ? sessions_.GetObject(static_cast<int32_t>(id)) : nullptr);
    if (session == nullptr) {
      tableLock_.ReadUnlock();
      return nullptr;
    }
    if (!lock) {
      tableLock_.ReadUnlock();
      return session;
    }
    // Tries without waiting, since the table is read-locked at this point. That read lock keeps
    // FreeSession from removing the session during the try, while waiting under it would block
    // every thread that wants to add or remove one.
    if (sessions_.LockObject(session, 0)) {
      tableLock_.ReadUnlock();
      if (!session->MatchesIdentity(processID, computerName, identity)) {
        sessions_.UnlockObject(session);
        return nullptr;
      }
      return session;
    }
    // Ends the connection that keeps the session busy, so that its thread lets go and a later
    // round succeeds. The identity is checked first, so a caller that does not match cannot cut
    // off someone else's connection.
    if (closeHolder && session->MatchesIdentity(processID, computerName, identity)) session->CloseConnection();
    tableLock_.ReadUnlock();
    YieldThread();
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32.
    if (GetTicks() - start >= timeoutMs) {
      TOVDBErrorContext context;
      context.SessionID = id;
      engine_.RaiseError(10243, context);
    }
  }
}

// Steps through the table by handle; position is the last handle visited and starts at 0. A
// session comes back unlocked if lock is false, if it is an admin session or if its id is freeID.
// Otherwise it is locked, and the caller must release it.
TOVDBBaseSession* TOVDBServerManager::NextSession(int32_t& position, bool lock, uint32_t timeoutMs, uint32_t freeID,
                                                  bool mainOnly) {
  const uint32_t start = GetTicks();
  for (;;) {
    tableLock_.ReadLock(OVDB_INFINITE);
    int32_t n = position;
    TOVDBHandleObject* obj = nullptr;
    bool found = sessions_.FindNext(n, obj);
    while (found && mainOnly && !static_cast<TOVDBBaseSession*>(obj)->IsMainSession())
      found = sessions_.FindNext(n, obj);
    if (!found) {
      tableLock_.ReadUnlock();
      return nullptr;
    }
    auto* session = static_cast<TOVDBBaseSession*>(obj);
    if (!session->IsMainSession() || !lock || session->SessionID() == freeID || sessions_.LockObject(session, 0)) {
      position = n;
      tableLock_.ReadUnlock();
      return session;
    }
    tableLock_.ReadUnlock();
    // With session 7 busy, position becomes 6, so the next search finds 7 again instead of moving
    // on to 8.
    position = n - 1;  // retry the same session
    YieldThread();
    if (GetTicks() - start >= timeoutMs) {
      // On a timeout the position moves onto the busy session, so a caller that catches the error
      // and calls again goes on with the next one. RemoveDeadSessions relies on this.
      position = n;
      TOVDBErrorContext context;
      context.SessionID = static_cast<uint32_t>(n);
      engine_.RaiseError(10243, context);
    }
  }
}

void TOVDBServerManager::ReleaseSession(TOVDBBaseSession* session) {
  if (session != nullptr) sessions_.UnlockObject(session);
}

// Returns the session locked, so a result other than null must go to ReleaseSession. The cast
// holds because TakeSession has checked that the session is of the main kind.
TOVDBServerSession* TOVDBServerManager::FindServerSession(uint32_t id) {
  return static_cast<TOVDBServerSession*>(TakeSession(id, true, false));
}

TOVDBAdminSession* TOVDBServerManager::FindAdminSession(uint32_t id) {
  return static_cast<TOVDBAdminSession*>(TakeSession(id, false, false));
}

template <class S>
S* TOVDBServerManager::ReconnectSession(TOVDBSessionConnection* connection, uint32_t id, std::string* userName,
                                        const TAdmitFn& admit) {
  // Moves an existing session to a new connection, given a matching identity. All of it, admit
  // included, runs under the session's lock, which is released on every way out; the returned
  // session is therefore unlocked. An exception from admit reaches the caller, and the session
  // stays in the table.
  if (id == 0) return nullptr;
  TOVDBBaseSession* found =
      FindSession(id, true, connection->ClientProcessID(), connection->ClientComputerName(),
                  connection->ClientIdentity(), true, kSessionLookupTimeoutMs);
  if (found == nullptr) return nullptr;
  // Ids of both kinds share one table, so an id can belong to the other kind of session. That is
  // treated like an unknown id.
  auto* session = dynamic_cast<S*>(found);
  if (session == nullptr) {
    ReleaseSession(found);
    return nullptr;
  }
  try {
    connection->BindSession(*session);
    session->Attach(connection);
    if (session->IsMainSession())
      session->UserData =
          NotifyReconnect(connection->Encrypted(), connection->RemoteAddress(), session->UserData);
    if (userName != nullptr) *userName = session->UserName();
    if (admit) admit(*session);
  } catch (...) {
    ReleaseSession(session);
    throw;
  }
  ReleaseSession(session);
  return session;
}

TOVDBServerSession* TOVDBServerManager::ReconnectServerSession(TOVDBSessionConnection* connection, uint32_t id,
                                                               std::string* userName, const TAdmitFn& admit) {
  return ReconnectSession<TOVDBServerSession>(connection, id, userName, admit);
}

TOVDBAdminSession* TOVDBServerManager::ReconnectAdminSession(TOVDBSessionConnection* connection, uint32_t id,
                                                             std::string* userName, const TAdmitFn& admit) {
  return ReconnectSession<TOVDBAdminSession>(connection, id, userName, admit);
}

void TOVDBServerManager::SetServerSessionUser(TOVDBServerSession* session, const std::string& user) {
  session->SetUserName(user);
  // Makes the name of the engine session unique among sessions of one user: "ann" in session 12
  // becomes "ann_12".
  session->EngineSession().SessionName = user + "_" + std::to_string(session->SessionID());
  NotifyLogin(user, session->UserData);
}

void TOVDBServerManager::SetAdminSessionUser(TOVDBAdminSession* session, const std::string& user) {
  session->SetUserName(user);
}

// Callers hold the session's lock and must not use the pointer afterwards. The session leaves the
// table under the write lock, which shuts out lookups, and is deleted only after that, so nobody
// can find it half destroyed.
void TOVDBServerManager::FreeSession(TOVDBBaseSession* session, uint8_t category, const char* errorText) {
  session->Removing = true;
  try {
    tableLock_.WriteLock(OVDB_INFINITE);
    sessions_.Remove(session, true);
    tableLock_.WriteUnlock();
    delete session;
  } catch (const std::exception& e) {
    LogEvent(TOVDBLogEventType::Error, category, std::string(errorText) + " [" + e.what() + "]");
  }
}

// Locks a session by id alone: the empty identity values make MatchesIdentity accept any. A
// session of the other port's kind is released again and reported as not found.
TOVDBBaseSession* TOVDBServerManager::TakeSession(uint32_t id, bool mainPort, bool closeHolder) {
  if (id == 0) return nullptr;
  TOVDBBaseSession* session = FindSession(id, true, 0, {}, {}, closeHolder, kSessionLookupTimeoutMs);
  if (session != nullptr && session->IsMainSession() != mainPort) {
    ReleaseSession(session);
    return nullptr;
  }
  return session;
}

// Ends the connection but keeps the session if a user is logged in, so the client can come back to
// it. A connection that ends itself passes itself as only; null means anyone's connection is to be
// closed, including one that is busy.
bool TOVDBServerManager::DisconnectSession(uint32_t id, bool mainPort, const TOVDBSessionConnection* only) {
  TOVDBBaseSession* session = TakeSession(id, mainPort, only == nullptr);
  if (session == nullptr) return false;
  // After a reconnect the old connection's thread still arrives here. The session then has a
  // different connection, and without this test the old thread would cut off the new one.
  if (only != nullptr && session->Connection() != only && session->Connection() != nullptr) {
    ReleaseSession(session);  // another connection has it now
    return false;
  }
  if (TOVDBSessionConnection* c = session->Connection()) {
    LogEvent(TOVDBLogEventType::Information, kLogCategoryDisconnect,
             mainPort ? "Connection closed" : "Admin connection closed", session, c);
    ReleaseUserConnection(session);
  }
  session->Disconnect();
  // Without a user nobody can resume the session in a useful way, so it goes at once. With a user
  // it waits for a reconnect or for RemoveDeadSessions.
  if (session->UserName().empty())
    FreeSession(session, kLogCategoryDisconnect, "Internal error removing session");
  else
    ReleaseSession(session);
  return true;
}

bool TOVDBServerManager::RemoveSession(uint32_t id, bool mainPort) {
  TOVDBBaseSession* session = TakeSession(id, mainPort);
  if (session == nullptr) return false;
  const char* logout = mainPort ? "Logout" : "Admin logout";
  if (TOVDBSessionConnection* c = session->Connection()) {
    LogEvent(TOVDBLogEventType::Information, kLogCategoryDisconnect,
             mainPort ? "Connection closed" : "Admin connection closed", session, c);
    if (!session->UserName().empty()) {
      ReleaseUserConnection(session);
      LogEvent(TOVDBLogEventType::Information, kLogCategoryLogout, logout, session, c);
    }
  } else if (!session->UserName().empty()) {
    LogEvent(TOVDBLogEventType::Information, kLogCategoryLogout, logout, session, nullptr);
  }
  // Clearing the name makes Disconnect take its logout branch. It has to follow the log entries
  // and ReleaseUserConnection, which still need the name.
  session->SetUserName({});
  session->Disconnect();
  FreeSession(session, kLogCategoryDisconnect, "Internal error removing session");
  return true;
}

void TOVDBServerManager::ReleaseUserConnection(TOVDBBaseSession* session) {
  // The flag ties each release to one counted connection, so a second call does nothing. It must
  // run while the session still has its user name, because the count is kept by user.
  if (!session->HoldsUserConnection) return;
  session->HoldsUserConnection = false;
  configuration_->ReleaseUserConnection(session->UserName());
}

bool TOVDBServerManager::DisconnectServerSession(uint32_t id, const TOVDBSessionConnection* only) {
  return DisconnectSession(id, true, only);
}
bool TOVDBServerManager::DisconnectAdminSession(uint32_t id, const TOVDBSessionConnection* only) {
  return DisconnectSession(id, false, only);
}
bool TOVDBServerManager::RemoveServerSession(uint32_t id) { return RemoveSession(id, true); }
bool TOVDBServerManager::RemoveAdminSession(uint32_t id) { return RemoveSession(id, false); }

void TOVDBServerManager::RemoveAllSessions() {
  std::vector<TOVDBBaseSession*> all;
  tableLock_.WriteLock(OVDB_INFINITE);
  int32_t n = 0;
  TOVDBHandleObject* obj = nullptr;
  while (sessions_.FindNext(n, obj)) all.push_back(static_cast<TOVDBBaseSession*>(obj));
  for (TOVDBBaseSession* s : all) {
    s->Removing = true;
    sessions_.ClearHandle(s);
  }
  tableLock_.WriteUnlock();
  // The listeners are closed by now, so no connection thread is left to
  // detach from.
  for (TOVDBBaseSession* s : all) delete s;
}

// Holds the table's read lock for the whole walk, so a visitor must not create or free a session:
// that needs the write lock and would wait for this walk to end. Returning false stops the walk.
// The sessions themselves are not locked.
void TOVDBServerManager::VisitMainSessions(const std::function<bool(const TOVDBBaseSession&)>& visit) {
  tableLock_.ReadLock(OVDB_INFINITE);
  try {
    int32_t n = 0;
    TOVDBHandleObject* obj = nullptr;
    while (sessions_.FindNext(n, obj)) {
      const auto* session = static_cast<const TOVDBBaseSession*>(obj);
      if (session->IsMainSession() && !visit(*session)) break;
    }
  } catch (...) {
    tableLock_.ReadUnlock();
    throw;
  }
  tableLock_.ReadUnlock();
}

int32_t TOVDBServerManager::GetSessionCount() {
  int32_t count = 0;
  VisitMainSessions([&](const TOVDBBaseSession&) { return ++count, true; });
  return count;
}

int32_t TOVDBServerManager::GetConnectedSessionCount() {
  int32_t count = 0;
  VisitMainSessions([&](const TOVDBBaseSession& s) {
    if (s.HasConnection()) ++count;
    return true;
  });
  return count;
}

bool TOVDBServerManager::CanAcceptConnection() {
  // Only main sessions that have a connection count; those waiting for a reconnect do not. With a
  // limit of 100, 99 connected sessions give true and 100 give false.
  return GetConnectedSessionCount() < configuration_->GetSettings().MaxConnections;
}

bool TOVDBServerManager::GetSessionInfo(int32_t n, TOVDBSessionInfo& info) {
  int32_t seen = 0;
  bool found = false;
  VisitMainSessions([&](const TOVDBBaseSession& s) {
    // Counting starts at 1, so n = 2 skips one main session and fills info from the second. For 0
    // or a number past the end nothing matches, info is left as it was and the result is false.
    if (++seen != n) return true;
    info.SessionID = s.SessionID();
    info.Created = s.Created();
    info.LastChange = s.LastChange();
    info.UserName = s.UserName();
    const TOVDBSessionConnection* c = s.Connection();
    info.Address = c != nullptr ? c->RemoteAddress() : std::string();
    info.Encrypted = c != nullptr && c->Encrypted();
    info.LastAddress = s.LastAddress();
    found = true;
    return false;
  });
  return found;
}

intptr_t TOVDBServerManager::NotifyConnect(bool encrypted, const std::string& address) {
  return engine_.DoServerConnect(encrypted, address);
}

intptr_t TOVDBServerManager::NotifyReconnect(bool encrypted, const std::string& address, intptr_t userData) {
  return engine_.DoServerReconnect(encrypted, address, userData);
}

void TOVDBServerManager::NotifyLogin(const std::string& userName, intptr_t userData) {
  engine_.DoServerLogin(userName, userData);
}

void TOVDBServerManager::NotifyLogout(intptr_t& userData) { engine_.DoServerLogout(userData); }

void TOVDBServerManager::NotifyDisconnect(intptr_t userData, const std::string& lastAddress) {
  engine_.DoServerDisconnect(userData, lastAddress);
}

// ---- Timers ----

void TOVDBServerManager::DeleteMemoryFiles() {
  std::vector<std::string> names;
  engine_.Files().GetFileNames(true, "*", names, true, true);
  for (const std::string& name : names) engine_.Files().DeleteFile(name, true);  // single failures do not matter
}

void TOVDBServerManager::SetDeadSessionInterval(uint16_t seconds) {
  std::lock_guard<TOVDBCriticalSection> g(timerLock_);
  // Changes only a running timer, so a manager set up without one does not get it this way. As in
  // the constructor, 0 counts as 30 seconds.
  if (deadSessionTimer_.Enabled()) deadSessionTimer_.SetInterval((seconds == 0 ? 30u : seconds) * 1000u);
}

// Removes sessions without a connection that are too old or too many. The position and the count
// of disconnected sessions carry over from one scan to the next, so no session is counted twice.
// After each removal the scan starts again from the outer loop, which notices when the last main
// session is gone.
void TOVDBServerManager::RemoveDeadSessions() {
  const TOVDBConfigSettings settings = configuration_->GetSettings();
  int32_t position = 0, disconnected = 0;
  bool removed = true;
  while (removed) {
    removed = false;
    if (GetSessionCount() == 0) {
      // With no main session left, no one needs the in-memory files. The write lock keeps new
      // sessions out of the table while they are deleted.
      tableLock_.WriteLock(OVDB_INFINITE);
      DeleteMemoryFiles();
      tableLock_.WriteUnlock();
      return;
    }
    try {
      for (;;) {
        const int32_t before = position;
        TOVDBBaseSession* s = NextSession(position, true, kDeadSessionLockTimeoutMs, 0, true);
        if (s == nullptr) break;
        bool dead = false;
        if (!s->HasConnection()) {
          // With MaxDeadSessions at 2, the third disconnected session in handle order is dead
          // whatever its age. The age test is strict: with an expiry of 300, a session stays at
          // 300 seconds and goes at 301. An expiry of 0 turns the age test off.
          ++disconnected;
          dead = disconnected > settings.MaxDeadSessions ||
                 (settings.DeadSessionExpiry != 0 &&
                  SecondsBetween(s->LastChange(), configuration_->Now()) > settings.DeadSessionExpiry);
        }
        if (!dead) {
          ReleaseSession(s);
          continue;
        }
        // Called directly because Disconnect returns early for a session with a user and no
        // connection, and the logout would go unreported.
        s->DoLogout();
        LogEvent(TOVDBLogEventType::Warning, kLogCategoryDeadSession, "Dead session removed", s, nullptr);
        FreeSession(s, kLogCategoryDeadSession, "Internal error removing dead session");
        // Steps back to the handle before the removed session, so the next scan continues with the
        // one that followed it.
        position = before;
        removed = true;
        break;
      }
    } catch (const EOVDBEngineError&) {
      // a busy session: the next scan starts past it
      removed = true;
    }
  }
}

// Each due event runs on a thread of its own, so a long one does not hold up the timer. The
// threads are registered with eventThreads_, which the destructor waits on, because the callback
// uses this object and its engine. The engine's answer decides whether the run counts as
// completed.
void TOVDBServerManager::EventTimerTick() {
  RunDueEvents(*configuration_, [this](const std::string& name) {
    TOVDBScheduledEventThread::Start(
        *configuration_, *this,
        [this](const std::string& eventName, bool& completed) { completed = engine_.DoServerScheduledEvent(eventName); },
        eventThreads_, name);
  });
}

}  // namespace ov::dbengine::server
