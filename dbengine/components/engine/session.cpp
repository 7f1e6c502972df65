/*
 * Runs a session component through its life: registration with an engine instance, opening,
 * closing, naming, settings and its databases. Settings live in the component's own fields; DoOpen
 * copies them into a fresh engine session, and later tuning changes are written to both. SetActive
 * is the one gate to DoOpen and DoClose, and a non-null engineSession_ is what counts as active.
 * Databases are listed by plain pointer, while those the session makes itself are also owned
 * through temporaries_. An adopted engine session takes the other direction: its settings are read
 * into the component, and closing leaves it alive.
 */
#include "dbengine/components/engine/session.h"

#include <algorithm>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

TOVDBSession::TOVDBSession() : TOVDBSession(GetEngine()->Instance()) {}

TOVDBSession::TOVDBSession(TOVDBEngineInstance& instance) : instance_(&instance) {
  remote_.Ping = true;
  remote_.EncryptionPassword = instance.Manager().Settings.DefaultEncryptionPassword;
  tempDirectory_ = GetTempDirectory();
  // Registered last, when the defaults drawn from the instance are already in place.
  instance.AddSession(this);
}

TOVDBSession::~TOVDBSession() {
  // An exception leaving a destructor would end the program, so a failed close is swallowed and
  // the unregistering below still runs.
  try {
    SetActive(false);
  } catch (...) {
    // Closing never stops the component going.
  }
  std::lock_guard<std::recursive_mutex> registry(TOVDBEngineInstance::RegistryLock());
  // -1 means that no number was ever taken or that it was already given back.
  if (instance_ && sessionNumber_ >= 0) instance_->FreeSessionNumber(sessionNumber_);
  std::vector<std::unique_ptr<TOVDBDatabase>> temporaries;
  {
    std::lock_guard<std::recursive_mutex> guard(databaseLock_);
    // Swapped out under the lock but destroyed after it is released, so the databases' destructors
    // do not run while this block holds databaseLock_.
    temporaries.swap(temporaries_);
  }
  temporaries.clear();
  // The temporaries are gone by now, so this reaches the databases owned elsewhere. The loop runs
  // over a copy of the list, which stays valid if a database takes itself off it.
  for (TOVDBDatabase* d : Databases()) d->SessionRemoved();
  if (instance_) instance_->RemoveSession(this);
}

// ---- Activity ----

bool TOVDBSession::ActiveInOtherThread(std::thread::id self) const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return engineSession_ != nullptr && openedBy_ != self;
}

// DatabaseError raises, so code after this check may use engineSession_ without testing it again.
void TOVDBSession::CheckActive() const {
  if (!Active()) DatabaseError(dberr::kSessionInactive);
}

void TOVDBSession::CheckInactive() const {
  if (Active()) DatabaseError(dberr::kSessionActive);
}

void TOVDBSession::SetActive(bool on) {
  // Asking for the present state does nothing, so repeated opens and closes run no events and make
  // no second engine session.
  if (on == Active()) return;
  if (on)
    DoOpen();
  else
    DoClose();
}

void TOVDBSession::DoOpen() {
  TOVDBEngineInstance* instance = instance_;
  if (!instance) DatabaseError(dberr::kSessionInactive);
  // Opens hold the engine lock: the default session opens once whatever the
  // number of threads, and no stop runs between the engine's start and the
  // session's.
  std::lock_guard<std::recursive_mutex> engineGuard(instance->EngineLock());
  instance->SetActive(true);
  // The handler runs while the session is still inactive, so it can change settings that are
  // refused later, and it may even supply the session name tested on the next line.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError(dberr::kSessionNameMissing);
  TOVDBSession* standard = instance->DefaultSession();
  // Opening the default session comes back into DoOpen on the same thread, which is why the engine
  // lock has to be recursive. The test against this keeps the default session from opening itself
  // without end.
  if (standard && standard != this) standard->SetActive(true);

  TOVDBEngineManager& engine = instance->Manager();
  TOVDBSessionManager* session = engine.CreateSession();
  {
    // Pointer and thread id change together, so ActiveInOtherThread cannot pair a new session with
    // an old opener.
    std::lock_guard<std::mutex> guard(stateLock_);
    engineSession_ = session;
    openedBy_ = std::this_thread::get_id();
  }
  // Cleared before anything below can fail, since DoClose removes the engine session only when it
  // is not adopted.
  adopted_ = false;
  try {
    // The number is added as it stands: an automatic name "_1" with number 0 gives "_1_0", and a
    // session named "Main" without a number gives "Main_-1".
    session->SessionName = sessionName_ + "_" + std::to_string(sessionNumber_);
    // The session's own folder, which no other user can reach or plant a
    // result table in; made when a statement first needs it, so a session
    // that only changes tables never makes one.
    session->SetOwnPrivateDirParent(tempDirectory_);
    session->SetStrictChangeDetection(strictChangeDetection_);
    session->SetForceBufferFlush(forceBufferFlush_);
    session->SetLockRetryCount(lockRetryCount_);
    session->SetLockWaitTime(static_cast<int16_t>(lockWaitTime_));
    session->SetLockProtocol(lockProtocol_);
    session->SetProgressSteps(progressSteps_);
    InstallPasswordRelay();
    session->SetComponentSession(true);
    if (sessionType_ == stRemote) {
      // The connection settings go in before the frame is requested and connected. Connect comes
      // before RemoteLogin, as the login needs the connection.
      session->Remote = remote_;
      session->SetRemote(true);
      // The reference form of the cast throws std::bad_cast when the frame is of another type,
      // which ends in the handler below like any other failed open.
      auto& exchange = dynamic_cast<TOVDBRemoteExchange&>(*session->RequestFrame());
      exchange.Connect();
      exchange.RemoteLogin();
    }
  } catch (...) {
    // engineSession_ is already set here, so the normal close undoes the half-made open.
    // OnShutdown therefore runs for a failed open too, before the error goes on to the caller.
    DoClose();
    throw;
  }
}

void TOVDBSession::DoClose() {
  // Works on a copy, because freeing or closing a database may change the list. Going backwards
  // closes the databases added last first.
  std::vector<TOVDBDatabase*> list = Databases();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TOVDBDatabase* d = *it;
    // Adopted databases are left as they are.
    if (d->Adopted()) continue;
    try {
      if (d->Temporary())
        FreeTemporary(d);
      else
        d->SetConnected(false);
    } catch (...) {
      // Every database gets its turn.
    }
  }
  // Logout needs the engine session, so it precedes the removal. For an adopted session both steps
  // are skipped and just the pointer is dropped.
  TOVDBSessionManager* session = engineSession_;
  if (!adopted_ && session && session->IsRemote())
    if (auto* exchange = dynamic_cast<TOVDBRemoteExchange*>(session->RequestFrame())) exchange->RemoteLogout();
  // The engine session removes its own folder with itself.
  if (!adopted_ && instance_) instance_->Manager().RemoveSession(session);
  {
    // Seen closed and signalled in one step: an instance waiting for this
    // session may go as soon as the registry lock is free.
    std::lock_guard<std::recursive_mutex> registry(TOVDBEngineInstance::RegistryLock());
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      engineSession_ = nullptr;
    }
    if (instance_) instance_->SessionClosed();
  }
  // Runs after the pointer is cleared and the registry lock released, so the handler sees an
  // inactive session.
  if (OnShutdown) OnShutdown(*this);
}

std::string TOVDBSession::PrivateDirectory() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return engineSession_ ? engineSession_->GetSessionPrivateDir() : std::string();
}

// Needs engineSession_ to be set. OnPassword is looked up at each request, so a handler assigned
// after opening still takes effect; with no handler the answer stays false.
void TOVDBSession::InstallPasswordRelay() {
  engineSession_->PasswordHandler.Callback = [this](void*, TOVDBSessionManager&, const std::string&) {
    bool continueIt = false;
    if (OnPassword) OnPassword(*this, continueIt);
    return continueIt;
  };
  engineSession_->PasswordHandler.Context = this;
}

// ---- Names ----

void TOVDBSession::SetName(std::string_view name) {
  name_ = std::string(name);
  if (autoSessionName_) MakeAutoName();
}

void TOVDBSession::SetAutoSessionName(bool on) {
  if (on == autoSessionName_) return;
  if (on) {
    CheckInactive();
    if (!instance_) DatabaseError(dberr::kSessionInactive);
    // The number and the flag are set before the name is made, because MakeAutoName builds on the
    // number. If the name is refused, the handler below gives the number back and turns the mode
    // off again.
    sessionNumber_ = instance_->AllocSessionNumber();
    autoSessionName_ = true;
    try {
      MakeAutoName();
    } catch (...) {
      instance_->FreeSessionNumber(sessionNumber_);
      sessionNumber_ = -1;
      autoSessionName_ = false;
      throw;
    }
  } else {
    // The session keeps its last automatic name; from here on it can be changed by hand.
    if (instance_) instance_->FreeSessionNumber(sessionNumber_);
    sessionNumber_ = -1;
    autoSessionName_ = false;
  }
}

void TOVDBSession::MakeAutoName() {
  // Lets SetSessionName accept a change while automatic naming is on. It is reset on both ways
  // out, or later manual names would slip past that check. With the name "Worker" and number 0 the
  // result is "Worker_1".
  makingName_ = true;
  try {
    SetSessionName(name_ + "_" + std::to_string(sessionNumber_ + 1));
  } catch (...) {
    makingName_ = false;
    throw;
  }
  makingName_ = false;
}

void TOVDBSession::SetSessionName(std::string_view name) {
  if (name == sessionName_) return;
  if (autoSessionName_ && !makingName_) DatabaseError(dberr::kAutoSessionName);
  CheckInactive();
  // Checked and stored under the registry lock, so two threads cannot both
  // take a name.
  std::lock_guard<std::recursive_mutex> guard(TOVDBEngineInstance::RegistryLock());
  if (!instance_) {
    sessionName_ = std::string(name);
    return;
  }
  // An empty name skips the search, so several sessions may be unnamed at once; DoOpen refuses to
  // open one.
  if (!name.empty()) {
    TOVDBSession* other = instance_->FindSession(name);
    if (other && other != this) DatabaseErrorFmt(dberr::kSessionNameExists, name);
  }
  const std::string old = sessionName_;
  sessionName_ = std::string(name);
  // Databases bound by the old name follow the session.
  for (TOVDBDatabase* d : Databases()) d->SessionRenamed(old, sessionName_);
}

// ---- Settings ----

template <class T>
void TOVDBSession::SetRefused(T& field, T value) {
  // Setting the present value again passes even while active; only a real change is refused. Field
  // and value must deduce to the same type, which is why the callers turn their text into
  // std::string first.
  if (field == value) return;
  CheckInactive();
  field = value;
}

// The pattern of the tuning setters: the field is stored first, so the next DoOpen finds it, and
// an active engine session gets the value at once.
void TOVDBSession::SetForceBufferFlush(bool on) {
  if (on == forceBufferFlush_) return;
  forceBufferFlush_ = on;
  if (Active()) engineSession_->SetForceBufferFlush(on);
}

void TOVDBSession::SetLockRetryCount(uint8_t count) {
  if (count == lockRetryCount_) return;
  lockRetryCount_ = count;
  if (Active()) engineSession_->SetLockRetryCount(count);
}

void TOVDBSession::SetLockWaitTime(uint16_t ms) {
  if (ms == lockWaitTime_) return;
  lockWaitTime_ = ms;
  if (Active()) engineSession_->SetLockWaitTime(static_cast<int16_t>(ms));
}

void TOVDBSession::SetLockProtocol(TOVDBLockProtocol protocol) {
  if (protocol == lockProtocol_) return;
  lockProtocol_ = protocol;
  if (Active()) engineSession_->SetLockProtocol(protocol);
}

void TOVDBSession::SetProgressSteps(uint16_t steps) {
  // 0 to 100 are accepted; 101 leaves the old value standing.
  if (steps > 100 || steps == progressSteps_) return;
  progressSteps_ = steps;
  if (Active()) engineSession_->SetProgressSteps(steps);
}

void TOVDBSession::SetStrictChangeDetection(bool on) {
  if (on == strictChangeDetection_) return;
  strictChangeDetection_ = on;
  if (Active()) engineSession_->SetStrictChangeDetection(on);
}

// Allowed while active, since the folder is handed over in DoOpen and a running session keeps the
// one it was given.
void TOVDBSession::SetTempDirectory(std::string_view folder) { tempDirectory_ = std::string(TrimBlanks(folder)); }

void TOVDBSession::SetSessionType(TOVDBSessionType type) { SetRefused(sessionType_, type); }
void TOVDBSession::SetRemoteEncryption(bool on) { SetRefused(remote_.Encryption, on); }
void TOVDBSession::SetRemoteEncryptionPassword(std::string_view text) {
  SetRefused(remote_.EncryptionPassword, std::string(text));
}
void TOVDBSession::SetRemoteHost(std::string_view host) { SetRefused(remote_.Host, std::string(host)); }
void TOVDBSession::SetRemoteAddress(std::string_view address) { SetRefused(remote_.Address, std::string(address)); }
void TOVDBSession::SetRemotePort(uint16_t port) { SetRefused(remote_.Port, port); }
void TOVDBSession::SetRemoteService(std::string_view service) { SetRefused(remote_.Service, std::string(service)); }
void TOVDBSession::SetRemoteUser(std::string_view user) { SetRefused(remote_.User, std::string(user)); }
void TOVDBSession::SetRemotePassword(std::string_view password) {
  SetRefused(remote_.Password, std::string(password));
}

void TOVDBSession::SetRemoteCompression(uint8_t level) {
  if (level == remote_.Compression) return;
  remote_.Compression = level;
  // The engine session holds its own copy of the remote settings, made at open, so a change has to
  // be written to both.
  if (Active()) engineSession_->Remote.Compression = level;
}

void TOVDBSession::SetRemoteTrace(bool on) {
  if (on == remote_.Trace) return;
  remote_.Trace = on;
  if (Active()) engineSession_->Remote.Trace = on;
}

void TOVDBSession::SetRemoteTimeout(uint16_t seconds) {
  // Raised to the minimum before the comparison: 10 becomes 60, and if 60 is already set nothing
  // more happens.
  const uint32_t value = std::max<uint32_t>(seconds, 60);
  if (value == remote_.TimeoutSeconds) return;
  remote_.TimeoutSeconds = value;
  if (Active()) engineSession_->Remote.TimeoutSeconds = value;
}

void TOVDBSession::SetRemotePing(bool on) {
  if (on == remote_.Ping) return;
  remote_.Ping = on;
  if (Active()) engineSession_->Remote.Ping = on;
}

void TOVDBSession::SetRemotePingInterval(uint16_t seconds) {
  const uint32_t value = std::max<uint32_t>(seconds, 30);
  if (value == remote_.PingIntervalSeconds) return;
  remote_.PingIntervalSeconds = value;
  if (Active()) engineSession_->Remote.PingIntervalSeconds = value;
}

// ---- Passwords ----

void TOVDBSession::AddPassword(std::string_view password) {
  // The component keeps no list of passwords; they go straight to the engine session and must be
  // added again after a reopen.
  CheckActive();
  engineSession_->AddPassword(password);
}

void TOVDBSession::RemovePassword(std::string_view password) {
  CheckActive();
  engineSession_->RemovePassword(password);
}

void TOVDBSession::RemoveAllPasswords() {
  CheckActive();
  engineSession_->RemoveAllPasswords();
}

// ---- Databases ----

void TOVDBSession::AddDatabase(TOVDBDatabase* database) {
  std::lock_guard<std::recursive_mutex> guard(databaseLock_);
  databases_.push_back(database);
}

void TOVDBSession::RemoveDatabase(TOVDBDatabase* database) {
  std::lock_guard<std::recursive_mutex> guard(databaseLock_);
  // Takes out every entry for this pointer; one that is not listed changes nothing.
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

// Returns a copy, so callers can loop without holding the lock while databases come and go.
std::vector<TOVDBDatabase*> TOVDBSession::Databases() {
  std::lock_guard<std::recursive_mutex> guard(databaseLock_);
  return databases_;
}

TOVDBDatabase* TOVDBSession::FindDatabase(std::string_view name) {
  std::lock_guard<std::recursive_mutex> guard(databaseLock_);
  for (TOVDBDatabase* d : databases_) {
    if (d->DatabaseName().empty() && !d->Temporary()) continue;
    if (CompareTextIgnoreCase(d->DatabaseName(), name) == 0) return d;
  }
  return nullptr;
}

TOVDBDatabase* TOVDBSession::FindDatabaseByName(std::string_view name) {
  {
    std::lock_guard<std::recursive_mutex> guard(databaseLock_);
    // Unlike FindDatabase, this pass does not skip unnamed databases, so an empty name finds the
    // first of them.
    for (TOVDBDatabase* d : databases_)
      if (CompareTextIgnoreCase(d->DatabaseName(), name) == 0) return d;
  }
  return FindDatabase(name);
}

TOVDBDatabase& TOVDBSession::OpenDatabase(std::string_view name) {
  SetActive(true);
  TOVDBDatabase* database = FindDatabaseByName(ForwardSlashesToBackslashes(name));
  if (!database) {
    auto made = std::make_unique<TOVDBDatabase>(this);
    made->MarkTemporary();
    made->SetDatabaseName(name);
    // On a remote session the name is the server's database name. On a local one a path serves as
    // the directory as well, unless it names a memory database; a plain name sets no directory.
    if (sessionType_ == stRemote)
      made->SetRemoteDatabase(name);
    else if (IsPathText(name) && !IsMemoryDatabaseName(name))
      made->SetDirectory(name);
    made->SetKeepConnection(keepConnections_);
    database = made.get();
    {
      std::lock_guard<std::recursive_mutex> guard(databaseLock_);
      // Ownership passes to the session before the open, so FreeTemporary can find the database if
      // opening fails.
      temporaries_.push_back(std::move(made));
    }
    try {
      database->Open();
    } catch (...) {
      FreeTemporary(database);
      throw;
    }
  } else {
    database->Open();
  }
  // Counted after a successful open, so a failed one leaves no user behind. Each call is to be
  // matched by one CloseDatabase.
  database->AddUser();
  return *database;
}

void TOVDBSession::CloseDatabase(TOVDBDatabase& database) {
  if (database.UserCount() == 0) return;
  database.RemoveUser();
  // With two users the first call leaves one and returns here. After the last user a kept
  // connection also stays open, and since keepConnections_ starts as true, that is the default for
  // temporary databases until the session closes.
  if (database.UserCount() > 0 || database.KeepConnection()) return;
  if (database.Temporary())
    FreeTemporary(&database);
  else
    database.Close();
}

void TOVDBSession::FreeTemporary(TOVDBDatabase* database) {
  // Declared outside the locked block, so the database is destroyed after the lock is released. A
  // pointer not found in temporaries_ leaves this empty and nothing is freed.
  std::unique_ptr<TOVDBDatabase> gone;
  {
    std::lock_guard<std::recursive_mutex> guard(databaseLock_);
    for (auto it = temporaries_.begin(); it != temporaries_.end(); ++it)
      if (it->get() == database) {
        gone = std::move(*it);
        temporaries_.erase(it);
        break;
      }
  }
}

// ---- Adoption ----

void TOVDBSession::AdoptEngineSession(TOVDBSessionManager* session) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    engineSession_ = session;
    openedBy_ = std::this_thread::get_id();
  }
  // Tells DoClose to skip the logout and the removal, as the engine session belongs to someone
  // else.
  adopted_ = true;
  // The reverse of DoOpen: the component takes on the engine session's values, so its getters
  // agree with the session it now represents.
  sessionName_ = session->SessionName;
  tempDirectory_ = session->GetSessionPrivateDir();
  forceBufferFlush_ = session->ForceBufferFlush();
  strictChangeDetection_ = session->StrictChangeDetection();
  lockRetryCount_ = session->LockRetryCount();
  lockWaitTime_ = static_cast<uint16_t>(session->LockWaitTime());
  lockProtocol_ = session->LockProtocol();
  progressSteps_ = session->ProgressSteps();
  InstallPasswordRelay();
}

}  // namespace ov::dbengine
