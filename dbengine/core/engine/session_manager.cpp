/*
 * Keeps the state of one session: passwords, lock and progress settings, private folder, remote or
 * local kind, and the handlers it calls. Password changes go to the server through RemoteCall when
 * the session is remote and has a request frame; otherwise they move password objects between an
 * active and a removed list. The lock, flush and progress setters report a change only when the
 * value differs and a remote session is connected. The remote kind and encryption can be set only
 * while not connected.
 */
#include "dbengine/core/engine/session_manager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

TOVDBSessionManager::TOVDBSessionManager(TOVDBEngineManager& engine) : engine_(engine) {
  Remote.EncryptionPassword = engine.Settings.DefaultEncryptionPassword;
}

TOVDBSessionManager::~TOVDBSessionManager() {
  CloseAllDatabases(false);
  CloseAllDatabases(true);
  databases_.Clear();  // before the passwords whose keys open tables share
  AttachedSessionComponent.reset();
  // For a remote session this could start a server call during destruction, and an exception
  // leaving a destructor ends the program.
  if (!remote_) RemoveAllPasswords();
  removed_.clear();
  RemovePrivateDir();
}

// ---- Passwords ----

void TOVDBSessionManager::AddPassword(std::string_view text) {
  if (remote_ && requestFrame_) {
    RemoteCall(*this, REQUEST_ADDPASSWORD, [&](TOVDBRemoteRequestFrame& f) { f.PutString(text); });
    return;
  }
  // Empty texts and duplicates are dropped, so the active list holds a text at most once.
  if (text.empty() || HasPassword(text)) return;
  for (auto it = removed_.begin(); it != removed_.end(); ++it)
    if ((*it)->SameText(text)) {
      // A password that comes back gets its old object again, with the key that open tables may
      // still share. The return must follow the erase, which makes the iterator invalid.
      active_.push_back(std::move(*it));
      removed_.erase(it);
      return;
    }
  auto password = std::make_unique<TOVDBPassword>(this);
  password->SetPassword(text);
  active_.push_back(std::move(password));
}

void TOVDBSessionManager::RemovePassword(std::string_view text) {
  if (remote_ && requestFrame_) {
    RemoteCall(*this, REQUEST_DELPASSWORD, [&](TOVDBRemoteRequestFrame& f) { f.PutString(text); });
    return;
  }
  for (auto it = active_.begin(); it != active_.end(); ++it)
    if ((*it)->SameText(text)) {
      // The object is set aside, not destroyed: its destructor would free a key that tables may
      // have taken through Assign. Searches look only at the active list, so they no longer find
      // it.
      removed_.push_back(std::move(*it));
      active_.erase(it);
      return;
    }
}

void TOVDBSessionManager::RemoveAllPasswords() {
  if (remote_ && requestFrame_) {
    RemoteCall(*this, REQUEST_DELALLPASSWORDS, {});
    return;
  }
  for (auto& p : active_) removed_.push_back(std::move(p));
  active_.clear();
}

bool TOVDBSessionManager::HasPassword(std::string_view text) const { return FindPasswordByText(text) != nullptr; }

TOVDBPassword* TOVDBSessionManager::FindPasswordByText(std::string_view text) const {
  for (const auto& p : active_)
    if (p->SameText(text)) return p.get();
  return nullptr;
}

// Expects the enciphered check as stored, not a plain digest. Each active password deciphers it
// with its own key, in list order, until one matches.
TOVDBPassword* TOVDBSessionManager::FindPasswordByDigest(const uint8_t check[16]) const {
  for (const auto& p : active_)
    if (p->MatchesCheck(check)) return p.get();
  return nullptr;
}

// The session still owns the objects. Removing a password only moves it to the other list, so
// these pointers hold until the session is destroyed.
std::vector<const TOVDBPassword*> TOVDBSessionManager::ActivePasswords() const {
  std::vector<const TOVDBPassword*> out;
  out.reserve(active_.size());
  for (const auto& p : active_) out.push_back(p.get());
  return out;
}

bool TOVDBSessionManager::DoPassword(const std::string& tableName) {
  if (!PasswordHandler) return false;
  return PasswordHandler.Callback(PasswordHandler.Context, *this, tableName);
}

// ---- Settings ----

void TOVDBSessionManager::ParametersChanged() {
  if (remote_ && connected_ && SendParameters) SendParameters(*this);
}

namespace {
template <class T>
bool Change(T& field, T value) {
  if (field == value) return false;
  field = value;
  return true;
}
}  // namespace

void TOVDBSessionManager::SetForceBufferFlush(bool on) {
  if (Change(forceBufferFlush_, on)) ParametersChanged();
}
void TOVDBSessionManager::SetStrictChangeDetection(bool on) {
  if (Change(strictChangeDetection_, on)) ParametersChanged();
}
void TOVDBSessionManager::SetLockRetryCount(uint8_t n) {
  if (Change(lockRetryCount_, n)) ParametersChanged();
}
void TOVDBSessionManager::SetLockWaitTime(int16_t ms) {
  if (Change(lockWaitTime_, ms)) ParametersChanged();
}
void TOVDBSessionManager::SetLockProtocol(TOVDBLockProtocol protocol) {
  if (Change(lockProtocol_, protocol)) ParametersChanged();
}
void TOVDBSessionManager::SetProgressSteps(uint16_t steps) {
  if (Change(progressSteps_, steps)) ParametersChanged();
}

// Whole-number division: 3 steps give 33 percent, 7 give 14, and 0 steps count as one step of 100.
uint8_t TOVDBSessionManager::ProgressStepPercent() const {
  return static_cast<uint8_t>(progressSteps_ == 0 ? 100 : 100 / progressSteps_);
}

// ---- Private folder ----

std::string TOVDBSessionManager::GetSessionPrivateDir() {
  if (defaultPrivateDir_) {
    // The folder is made on the first call that needs it, and later calls return the same path.
    if (ownPrivateDir_.empty()) {
      // Our own folder, so that no other user can predict or plant a name
      // in it.
      const std::string parent = ownPrivateDirParent_.empty() ? GetTempDirectory() : ownPrivateDirParent_;
      // The call to mkdtemp creates the folder and writes its real name over the six X characters,
      // so the pattern must be a writable string.
      std::string pattern = AddTrailingPathDelimiter(parent) + "ovdb-session-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) engine_.RaiseError(engine_.CaptureOSError());
      ::chmod(pattern.c_str(), 0700);
      ownPrivateDir_ = AddTrailingPathDelimiter(pattern);
    }
    return ownPrivateDir_;
  }
  if (privateDir_.empty()) return AddTrailingPathDelimiter(TrimBlanks(GetCurrentDirectoryText()));
  return privateDir_;
}

// A blank directory does not bring back the session's own folder: GetSessionPrivateDir then
// returns the directory that is current at each call.
void TOVDBSessionManager::SetSessionPrivateDir(std::string_view directory) {
  const std::string_view trimmed = TrimBlanks(directory);
  defaultPrivateDir_ = false;
  privateDir_ = trimmed.empty() ? std::string() : AddTrailingPathDelimiter(trimmed);
}

// Goes back to the session's own folder. If one already exists it is kept, and the new parent
// counts only for the next one made.
void TOVDBSessionManager::SetOwnPrivateDirParent(std::string_view parent) {
  defaultPrivateDir_ = true;
  ownPrivateDirParent_ = std::string(TrimBlanks(parent));
}

// Compares the paths as text, once both end in a delimiter; links and relative parts are not
// resolved.
bool TOVDBSessionManager::IsOwnPrivateDir(std::string_view directory) const {
  return !ownPrivateDir_.empty() && AddTrailingPathDelimiter(directory) == ownPrivateDir_;
}

void TOVDBSessionManager::RemovePrivateDir() {
  if (ownPrivateDir_.empty()) return;
  // The destructor comes through here, so a file that can't be deleted must not raise.
  std::error_code ignored;
  // remove_all does not follow links inside the folder.
  std::filesystem::remove_all(RemoveTrailingPathDelimiter(ownPrivateDir_), ignored);
  // With the path cleared a second call does nothing, and GetSessionPrivateDir can make a new
  // folder.
  ownPrivateDir_.clear();
}

// ---- Kind ----

void TOVDBSessionManager::SetRemote(bool on) {
  if (connected_) return;
  remote_ = on;
  if (!on) {
    requestFrame_.reset();
  } else if (!requestFrame_) {
    requestFrame_ = MakeRemoteRequestFrame(*this);
  }
}
void TOVDBSessionManager::SetRemoteEncryption(bool on) {
  if (!connected_) Remote.Encryption = on;
}
void TOVDBSessionManager::SetRemoteEncryptionPassword(std::string_view text) {
  if (!connected_) Remote.EncryptionPassword = std::string(text);
}

bool TOVDBSessionManager::IsServerSide() const { return engine_.IsServerEngine && !componentSession_; }

// Turning it on saves the password handler but leaves it in place; turning it off restores the
// saved one over any set since. Pair each off with an earlier on, as a second off in a row leaves
// the handler empty.
void TOVDBSessionManager::SetComponentSession(bool on) {
  componentSession_ = on;
  if (on) {
    setAsidePassword_ = PasswordHandler;
  } else {
    PasswordHandler = setAsidePassword_;
    setAsidePassword_ = {};
  }
}

// ---- Handlers ----

std::string TOVDBSessionManager::DoGetDatabaseDirectory(const std::string& database) {
  // The database name itself serves as the directory when no handler is set or the handler leaves
  // it unchanged.
  std::string directory = database;
  if (DatabaseDirectoryHandler)
    DatabaseDirectoryHandler.Callback(DatabaseDirectoryHandler.Context, database, directory);
  return directory;
}

uint32_t TOVDBSessionManager::DoGetDatabaseRights(const std::string& database) {
  uint32_t rights = 0;
  if (DatabaseRightsHandler) DatabaseRightsHandler.Callback(DatabaseRightsHandler.Context, database, rights);
  return rights;
}

// No result comes back, so a handler can stop the caller only by raising.
void TOVDBSessionManager::CheckDatabaseRight(TOVDBDatabaseManager* database, uint8_t right) {
  if (RightCheckHandler) RightCheckHandler.Callback(RightCheckHandler.Context, database, right);
}

}  // namespace ov::dbengine
