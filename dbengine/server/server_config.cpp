// The configuration's operations: the checks the sessions ask for, the
// lists, and the changes made by the administration, each of which saves.
// The file itself is in server_config_file.cpp.
#include "dbengine/server/server_config.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace fs = std::filesystem;

namespace {

// Equal texts, in a time that depends on neither the place of the first
// difference nor which of the two lengths is the shorter.
bool SameSecret(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // A missing byte is read as 0 below, so the length difference has to be recorded here; otherwise
  // a text and the same text with a zero byte added would compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    // Differences are collected with OR and the loop has no early exit, so it runs over the longer
    // length wherever the texts differ.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

template <class T>
void NamesOf(const TOVDBConfigList<T>& list, std::vector<std::string>& out) {
  // The caller's list is replaced, not extended.
  out.clear();
  for (const auto& e : list.Entries()) out.push_back(e.Name);
}

template <class T>
uint32_t FirstMatchRights(const TOVDBConfigList<T>& users, std::string_view userName) {
  // The first matching mask in list order decides, even if a later one grants more. With "*"
  // holding rights 1 ahead of "anna" holding rights 3, anna gets 1.
  for (const auto& e : users.Entries())
    if (MatchesNameMask(userName, e.Name)) return e.Value.Rights;
  return 0;
}

// The user masks of a database or procedure: the owner looked up by name,
// then its mask.
template <class Owner>
auto* FindMaskUser(TOVDBConfigList<Owner>& owners, std::string_view owner, std::string_view mask) {
  Owner* o = owners.Find(owner);
  return o ? o->Users.Find(mask) : nullptr;
}

template <class Owner>
bool AddMaskUser(TOVDBConfigList<Owner>& owners, std::string_view owner, std::string_view mask, uint32_t rights) {
  Owner* o = owners.Find(owner);
  using User = typename decltype(o->Users)::Value;
  // An unknown owner gives false, which makes Commit drop its copy without writing the file.
  return o && o->Users.Add(mask, User{rights});
}

template <class Owner>
bool SetMaskUser(TOVDBConfigList<Owner>& owners, std::string_view owner, std::string_view mask, uint32_t rights) {
  // The mask is looked up as the name of an entry, not matched against user names, so changing
  // "a*" leaves an entry "anna" as it is.
  auto* user = FindMaskUser(owners, owner, mask);
  if (user) user->Rights = rights;
  return user != nullptr;
}

template <class Owner>
bool DeleteMaskUser(TOVDBConfigList<Owner>& owners, std::string_view owner, std::string_view mask) {
  Owner* o = owners.Find(owner);
  return o && o->Users.Remove(mask);
}

template <class Owner>
bool GetMaskUser(const TOVDBConfigList<Owner>& owners, std::string_view owner, std::string_view mask,
                 uint32_t& rights) {
  const Owner* o = owners.Find(owner);
  const auto* user = o ? o->Users.Find(mask) : nullptr;
  // On failure the caller's rights variable keeps its old value.
  if (user) rights = user->Rights;
  return user != nullptr;
}

}  // namespace

// ---- Names, masks and directories --------------------------------------------------

std::string ServerConfigFileName(std::string_view given) {
  // A name of blanks counts as no name and gives "ovdbsrvr". The trimmed text serves only for this
  // test; a given name is passed on with its blanks.
  return EnsureFileExt(TrimBlanks(given).empty() ? std::string_view("ovdbsrvr") : given, ".scf", ".scf");
}

std::string ServerConfigBackupFileName(std::string_view fileName) { return EnsureFileExt(fileName, ".scf", ".scb"); }

std::string ExpandServerDirectory(std::string_view directory) {
  std::string text(directory);
  for (char& c : text)
    if (c == '\\') c = '/';
  fs::path path(text);
  // A relative path is taken from the current directory at the time of the call: with "/srv"
  // current, "data\..\db" becomes "/srv/db".
  if (!path.is_absolute()) path = fs::path(GetCurrentDirectoryText()) / path;
  // Works on the text alone, so the directory need not exist and symbolic links are not followed.
  std::string out = path.lexically_normal().string();
  // Drops the closing slash, but keeps the root "/" from becoming an empty text.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool MatchesNameMask(std::string_view name, std::string_view mask) {
  // Tested before the empty name, so "*" accepts even an empty name while other masks refuse it.
  if (mask == "*") return true;
  if (name.empty()) return false;
  return MatchesMask(name, mask, false, false, "");
}

int CompareConfigNames(std::string_view a, std::string_view b) {
  // LocaleCompareText reads zero-terminated texts; a name that holds a zero
  // byte goes on piece by piece, so that no two different names are equal.
  for (;;) {
    // Each round compares the pieces up to the next zero byte. For "a\0b" and "a\0c" the first
    // round finds "a" equal and the second decides by "b" and "c".
    const size_t za = a.find('\0'), zb = b.find('\0');
    const std::string x(a.substr(0, za)), y(b.substr(0, zb));
    const int c = LocaleCompareText(0, x.c_str(), y.c_str(), true, 0);
    if (c != 0) return c;
    // If both texts end here they are equal; otherwise the one that has ended sorts first, so "a"
    // comes before "a\0b".
    if (za == std::string_view::npos || zb == std::string_view::npos)
      return za == zb ? 0 : (za == std::string_view::npos ? -1 : 1);
    // Skips the compared piece together with its zero byte, which makes both texts shorter and
    // lets the loop end.
    a.remove_prefix(za + 1);
    b.remove_prefix(zb + 1);
  }
}

uint32_t TOVDBConfigDatabase::RightsOf(std::string_view userName) const { return FirstMatchRights(Users, userName); }
uint32_t TOVDBConfigProcedure::RightsOf(std::string_view userName) const { return FirstMatchRights(Users, userName); }

// ---- Life ---------------------------------------------------------------------------

TOVDBServerConfiguration::TOVDBServerConfiguration(TOVDBEngineManager& engine, TOVDBServerLogSink& log)
    : engine_(engine), log_(log), password_(engine.Settings.DefaultEncryptionPassword) {
  data_.Settings.TempDirectory = GetTempDirectory();
  // A key exists from construction on, made from the engine's default password, and SetPassword
  // replaces it later.
  MakeKey();
}

TOVDBServerConfiguration::~TOVDBServerConfiguration() { FreeKey(); }

// Derives the key from the MD5 digest of password_, so password_ must be set before the call.
void TOVDBServerConfiguration::MakeKey() {
  passwordDigest_ = Md5OfText(password_);
  uint32_t size = 0;
  void* key = engine_.CryptoInit(passwordDigest_.data(), static_cast<uint32_t>(passwordDigest_.size()), size);
  // The old key is freed only after CryptoInit has returned; if that call throws, key_ still
  // points to a live block.
  FreeKey();
  key_ = key;
}

void TOVDBServerConfiguration::FreeKey() {
  // The key is released with std::free, so CryptoInit has to hand out memory that suits it. A null
  // key is allowed, and resetting the pointer makes a second call harmless.
  std::free(key_);
  key_ = nullptr;
}

void TOVDBServerConfiguration::SetFileName(std::string_view fileName) {
  Guard g(lock_);
  fileName_ = std::string(fileName);
}

std::string TOVDBServerConfiguration::FileName() const {
  Guard g(lock_);
  return fileName_;
}

void TOVDBServerConfiguration::SetPassword(std::string_view password) {
  Guard g(lock_);
  if (CompareTextIgnoreCase(password, password_) == 0) return;
  password_ = std::string(password);
  // The key depends on the password, so both change under the same lock and no other thread
  // holding it sees one without the other.
  MakeKey();
}

void TOVDBServerConfiguration::SetDefaultAdminPassword(std::string_view password) {
  Guard g(lock_);
  // LoadDefaults copies this password into the administrator it creates, so it has to be set
  // before that call.
  defaultAdminPassword_ = std::string(password);
}

void TOVDBServerConfiguration::SetClock(TClock clock) {
  Guard g(lock_);
  clock_ = std::move(clock);
}

TDateTime TOVDBServerConfiguration::Now() const {
  Guard g(lock_);
  // A clock that was set replaces the platform's time, for events as well. It is called with the
  // lock held, so it must not wait for a thread that needs this configuration.
  return clock_ ? clock_() : platform::Now();
}

bool TOVDBServerConfiguration::Changed() const {
  Guard g(lock_);
  return changed_;
}

template <class F>
bool TOVDBServerConfiguration::Commit(F&& change) {
  // The lock is held from the copy to the replacement, so two changes made at once cannot
  // overwrite each other. The change must work on the copy it is given and not on data_.
  Guard g(lock_);
  TOVDBConfigData next = data_;
  // A refused change, such as an unknown name, ends here with the file and data_ untouched.
  if (!change(next)) return false;
  // The file is written before memory changes, so if writing throws, data_ still holds the old
  // state.
  WriteFile(next);
  data_ = std::move(next);
  // Memory now equals what was just written, so nothing is left to save.
  changed_ = false;
  return true;
}

// Fills data_ in place and writes no file, unlike the changes that go through Commit. The address
// and user are added to the lists without clearing them, so it expects a fresh configuration.
void TOVDBServerConfiguration::LoadDefaults() {
  Guard g(lock_);
  TOVDBConfigSettings& s = data_.Settings;
  // Lets all addresses through the allowed list; the blocked list is still applied after it.
  s.AllowedAddresses.push_back("*");
  s.DenyLogins = false;
  s.MaxConnections = 100;
  s.ConnectionTimeout = 300;
  s.DeadSessionInterval = 30;
  s.DeadSessionExpiry = 43200;
  s.MaxDeadSessions = 64;
  s.TempDirectory = GetTempDirectory();
  TOVDBConfigUser admin;
  admin.Text = "Server Administrator";
  admin.Password = defaultAdminPassword_;
  admin.Description =
      "Default Administrator - For security reasons please remove after establishing existing users and "
      "administrators";
  admin.Administrator = true;
  // AddUserConnection makes no exception for administrators, so with 0 here the default
  // administrator could not connect.
  admin.MaxConnections = 100;
  data_.Users.Add(kDefaultServerAdminName, std::move(admin));
}

void TOVDBServerConfiguration::CheckTempDirectory() {
  Guard g(lock_);
  // The setting is held as Windows-1252 text, while the file system calls here are given UTF-8.
  const std::string native = platform::Cp1252ToUtf8(ExpandServerDirectory(data_.Settings.TempDirectory));
  std::error_code ec;
  if (fs::is_directory(native, ec)) return;
  // The overload with an error code reports failure without throwing, so a bad path leads to the
  // fallback below.
  fs::create_directories(native, ec);
  // Falls back to the system's temporary directory in memory only. No file is written here, but
  // the next Commit starts from this data and so includes the new value.
  if (ec || !fs::is_directory(native, ec)) data_.Settings.TempDirectory = GetTempDirectory();
}

TOVDBConfigData TOVDBServerConfiguration::Snapshot() const {
  Guard g(lock_);
  // Returns a copy, which the caller can read without the lock; later changes do not show in it.
  return data_;
}

// ---- Checks of the sessions ---------------------------------------------------------

bool TOVDBServerConfiguration::IsAddressAllowed(std::string_view address) const {
  Guard g(lock_);
  // An address must match an allowed mask first, so an empty allowed list refuses every address.
  bool allowed = false;
  for (const std::string& mask : data_.Settings.AllowedAddresses)
    if (MatchesNameMask(address, mask)) {
      allowed = true;
      break;
    }
  if (!allowed) return false;
  // A blocked mask wins over an allowed one, whatever their order in the settings.
  for (const std::string& mask : data_.Settings.BlockedAddresses)
    if (MatchesNameMask(address, mask)) return false;
  return true;
}

bool TOVDBServerConfiguration::CheckLogin(std::string_view userName, std::string_view password) const {
  Guard g(lock_);
  const TOVDBConfigUser* user = data_.Users.Find(userName);
  // An unknown user gives false like a wrong password does. The comparison is byte by byte, so
  // letter case counts.
  return user && SameSecret(password, user->Password);
}

bool TOVDBServerConfiguration::AddUserConnection(std::string_view userName) {
  Guard g(lock_);
  TOVDBConfigUser* user = data_.Users.Find(userName);
  // Test and increment share one lock, so two logins cannot both take the last place. With a
  // maximum of 2 and 2 open, 2 + 1 > 2 refuses; a maximum of 0 refuses at once.
  if (!user || user->CurrentConnections + 1 > user->MaxConnections) return false;
  ++user->CurrentConnections;
  return true;
}

void TOVDBServerConfiguration::ReleaseUserConnection(std::string_view userName) {
  Guard g(lock_);
  TOVDBConfigUser* user = data_.Users.Find(userName);
  // Undoes one successful AddUserConnection. The user may have been deleted meanwhile, which is
  // ignored, and the count does not go below zero.
  if (user && user->CurrentConnections > 0) --user->CurrentConnections;
}

bool TOVDBServerConfiguration::IsAdministrator(std::string_view userName) const {
  Guard g(lock_);
  const TOVDBConfigUser* user = data_.Users.Find(userName);
  return user && user->Administrator;
}

bool TOVDBServerConfiguration::GetDatabaseDirectory(std::string_view userName, std::string_view databaseName,
                                                    std::string& directory) const {
  Guard g(lock_);
  const TOVDBConfigDatabase* db = data_.Databases.Find(databaseName);
  if (!db) return false;
  // IsAdministrator takes lock_ again while it is held here, so the lock must stay one that its
  // owning thread can enter repeatedly. The unknown database was refused above, for administrators
  // too.
  if (!IsAdministrator(userName) && !(db->RightsOf(userName) & RightRead)) return false;
  // Expanded at each request, so a relative directory follows the server's current directory.
  directory = ExpandServerDirectory(db->Directory);
  return true;
}

uint32_t TOVDBServerConfiguration::GetDatabaseRights(std::string_view userName,
                                                     std::string_view databaseName) const {
  Guard g(lock_);
  // Administrators are answered before the database is looked up, so they get AllRights even for a
  // name that does not exist.
  if (IsAdministrator(userName)) return AllRights;
  const TOVDBConfigDatabase* db = data_.Databases.Find(databaseName);
  return db ? db->RightsOf(userName) : 0;
}

bool TOVDBServerConfiguration::CanExecuteProcedure(std::string_view userName,
                                                   std::string_view procedureName) const {
  Guard g(lock_);
  const TOVDBConfigProcedure* p = data_.Procedures.Find(procedureName);
  // Unlike GetDatabaseRights, the procedure must exist even for an administrator.
  return p && (IsAdministrator(userName) || (p->RightsOf(userName) & ProcedureRightExecute));
}

// ---- Lists --------------------------------------------------------------------------

void TOVDBServerConfiguration::GetUserNames(std::vector<std::string>& list) const {
  Guard g(lock_);
  NamesOf(data_.Users, list);
}

void TOVDBServerConfiguration::GetEventNames(std::vector<std::string>& list) const {
  Guard g(lock_);
  // The names are copied out, so RunDueEvents can walk them without holding the lock while threads
  // start and events change.
  NamesOf(data_.Events, list);
}

void TOVDBServerConfiguration::GetDatabaseNames(std::string_view userName, bool onlyPermitted,
                                                std::vector<std::string>& list) const {
  Guard g(lock_);
  list.clear();
  // Without onlyPermitted the user name plays no part and the full list is returned.
  const bool all = !onlyPermitted || IsAdministrator(userName);
  for (const auto& e : data_.Databases.Entries())
    if (all || (e.Value.RightsOf(userName) & RightRead)) list.push_back(e.Name);
}

void TOVDBServerConfiguration::GetProcedureNames(std::string_view userName, bool onlyPermitted,
                                                 std::vector<std::string>& list) const {
  Guard g(lock_);
  list.clear();
  // Same rule as for databases, but the right tested is execute instead of read.
  const bool all = !onlyPermitted || IsAdministrator(userName);
  for (const auto& e : data_.Procedures.Entries())
    if (all || (e.Value.RightsOf(userName) & ProcedureRightExecute)) list.push_back(e.Name);
}

bool TOVDBServerConfiguration::GetDatabaseUserNames(std::string_view database, std::vector<std::string>& list) const {
  Guard g(lock_);
  const TOVDBConfigDatabase* db = data_.Databases.Find(database);
  // False means an unknown database and leaves the list as it was; true with an empty list means a
  // database without user masks.
  if (!db) return false;
  NamesOf(db->Users, list);
  return true;
}

bool TOVDBServerConfiguration::GetProcedureUserNames(std::string_view procedure,
                                                     std::vector<std::string>& list) const {
  Guard g(lock_);
  const TOVDBConfigProcedure* p = data_.Procedures.Find(procedure);
  if (!p) return false;
  NamesOf(p->Users, list);
  return true;
}

// ---- Users --------------------------------------------------------------------------

bool TOVDBServerConfiguration::AddUser(std::string_view name, std::string_view password, uint16_t maxConnections,
                                       bool administrator, std::string_view description) {
  TOVDBConfigUser user;
  user.Password = std::string(password);
  user.Description = std::string(description);
  user.Administrator = administrator;
  user.MaxConnections = maxConnections;
  // Commit calls the change at most once, so the prepared user can be moved into the copy.
  return Commit([&](TOVDBConfigData& d) { return d.Users.Add(name, std::move(user)); });
}

bool TOVDBServerConfiguration::ModifyUser(std::string_view name, std::string_view password, uint16_t maxConnections,
                                          bool administrator, std::string_view description) {
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigUser* user = d.Users.Find(name);
    if (!user) return false;
    user->Password = std::string(password);
    // The count of open connections is not touched. A lower maximum closes nothing; it only
    // refuses new connections until enough have been released.
    user->MaxConnections = maxConnections;
    user->Administrator = administrator;
    user->Description = std::string(description);
    return true;
  });
}

bool TOVDBServerConfiguration::SetUserPassword(std::string_view name, std::string_view newPassword) {
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigUser* user = d.Users.Find(name);
    if (!user) return false;
    // Changes the password alone, where ModifyUser would need the other values as well.
    user->Password = std::string(newPassword);
    return true;
  });
}

bool TOVDBServerConfiguration::DeleteUser(std::string_view name) {
  // Masks in the databases and procedures stay, so a user added again under this name gets the
  // rights they grant.
  return Commit([&](TOVDBConfigData& d) { return d.Users.Remove(name); });
}

bool TOVDBServerConfiguration::GetUser(std::string_view name, std::string& password, std::string& description,
                                       bool& administrator, uint16_t& maxConnections) const {
  Guard g(lock_);
  const TOVDBConfigUser* user = data_.Users.Find(name);
  // On false the output values are left as the caller set them.
  if (!user) return false;
  password = user->Password;
  description = user->Description;
  administrator = user->Administrator;
  maxConnections = user->MaxConnections;
  return true;
}

// ---- Databases ----------------------------------------------------------------------

// An empty directory is accepted as it is; any other must exist or be
// created with its parents.
bool TOVDBServerConfiguration::PrepareDirectory(std::string_view directory, bool& directoryFailed) const {
  directoryFailed = false;
  if (directory.empty()) return true;
  const std::string native = platform::Cp1252ToUtf8(ExpandServerDirectory(directory));
  std::error_code ec;
  // The result of the creation is not looked at; the second test decides. A directory that someone
  // else created in between therefore counts as success, and a plain file of that name as failure.
  if (!fs::is_directory(native, ec)) fs::create_directories(native, ec);
  if (!fs::is_directory(native, ec)) {
    // Tells the caller that the directory was the reason, since false alone could also mean a
    // refused name.
    directoryFailed = true;
    return false;
  }
  return true;
}

bool TOVDBServerConfiguration::AddDatabase(std::string_view name, std::string_view description,
                                           std::string_view directory, bool& directoryFailed) {
  directoryFailed = false;
  return Commit([&](TOVDBConfigData& d) {
    // The name is tested before the directory is prepared, so a duplicate name does not create a
    // directory on disk.
    if (d.Databases.Find(name)) return false;
    if (!PrepareDirectory(directory, directoryFailed)) return false;
    TOVDBConfigDatabase db;
    // Stored as given, not expanded; the full path is worked out when it is used.
    db.Directory = std::string(directory);
    db.Description = std::string(description);
    return d.Databases.Add(name, std::move(db));
  });
}

bool TOVDBServerConfiguration::ModifyDatabase(std::string_view name, std::string_view description,
                                              std::string_view directory, bool& directoryFailed) {
  directoryFailed = false;
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigDatabase* db = d.Databases.Find(name);
    if (!db) return false;
    if (!PrepareDirectory(directory, directoryFailed)) return false;
    // Only the setting changes: files in the old directory are not moved, and the user masks of
    // the database are kept.
    db->Directory = std::string(directory);
    db->Description = std::string(description);
    return true;
  });
}

bool TOVDBServerConfiguration::DeleteDatabase(std::string_view name) {
  // Removes the entry with its user masks and leaves the directory on disk alone.
  return Commit([&](TOVDBConfigData& d) { return d.Databases.Remove(name); });
}

bool TOVDBServerConfiguration::GetDatabase(std::string_view name, std::string& description,
                                           std::string& directory) const {
  Guard g(lock_);
  const TOVDBConfigDatabase* db = data_.Databases.Find(name);
  if (!db) return false;
  description = db->Description;
  // Gives the directory as it was entered, for editing; GetDatabaseDirectory gives the expanded
  // one.
  directory = db->Directory;
  return true;
}

bool TOVDBServerConfiguration::AddDatabaseUser(std::string_view database, std::string_view userMask,
                                               uint32_t rights) {
  return Commit([&](TOVDBConfigData& d) { return AddMaskUser(d.Databases, database, userMask, rights); });
}

bool TOVDBServerConfiguration::ModifyDatabaseUser(std::string_view database, std::string_view userMask,
                                                  uint32_t rights) {
  // The new rights replace the old ones and are not merged: a mask with 3 that is set to 4 ends
  // with 4.
  return Commit([&](TOVDBConfigData& d) { return SetMaskUser(d.Databases, database, userMask, rights); });
}

bool TOVDBServerConfiguration::DeleteDatabaseUser(std::string_view database, std::string_view userMask) {
  return Commit([&](TOVDBConfigData& d) { return DeleteMaskUser(d.Databases, database, userMask); });
}

bool TOVDBServerConfiguration::GetDatabaseUserRights(std::string_view database, std::string_view userMask,
                                                     uint32_t& rights) const {
  Guard g(lock_);
  // Gives the rights stored with this one mask. What a user really gets is decided by RightsOf,
  // through the first mask that matches.
  return GetMaskUser(data_.Databases, database, userMask, rights);
}

// ---- Procedures ---------------------------------------------------------------------

bool TOVDBServerConfiguration::AddProcedure(std::string_view name, std::string_view description) {
  TOVDBConfigProcedure p;
  p.Description = std::string(description);
  // A new procedure has no user masks, so only administrators can execute it until
  // AddProcedureUser adds one.
  return Commit([&](TOVDBConfigData& d) { return d.Procedures.Add(name, std::move(p)); });
}

bool TOVDBServerConfiguration::ModifyProcedure(std::string_view name, std::string_view description) {
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigProcedure* p = d.Procedures.Find(name);
    if (!p) return false;
    // The user masks stay, so who may execute the procedure does not change.
    p->Description = std::string(description);
    return true;
  });
}

bool TOVDBServerConfiguration::DeleteProcedure(std::string_view name) {
  return Commit([&](TOVDBConfigData& d) { return d.Procedures.Remove(name); });
}

bool TOVDBServerConfiguration::GetProcedure(std::string_view name, std::string& description) const {
  Guard g(lock_);
  const TOVDBConfigProcedure* p = data_.Procedures.Find(name);
  if (!p) return false;
  description = p->Description;
  return true;
}

bool TOVDBServerConfiguration::AddProcedureUser(std::string_view procedure, std::string_view userMask,
                                                uint32_t rights) {
  // False stands for an unknown procedure as well as for a mask that the list did not accept;
  // neither case writes the file.
  return Commit([&](TOVDBConfigData& d) { return AddMaskUser(d.Procedures, procedure, userMask, rights); });
}

bool TOVDBServerConfiguration::ModifyProcedureUser(std::string_view procedure, std::string_view userMask,
                                                   uint32_t rights) {
  return Commit([&](TOVDBConfigData& d) { return SetMaskUser(d.Procedures, procedure, userMask, rights); });
}

bool TOVDBServerConfiguration::DeleteProcedureUser(std::string_view procedure, std::string_view userMask) {
  return Commit([&](TOVDBConfigData& d) { return DeleteMaskUser(d.Procedures, procedure, userMask); });
}

bool TOVDBServerConfiguration::GetProcedureUserRights(std::string_view procedure, std::string_view userMask,
                                                      uint32_t& rights) const {
  Guard g(lock_);
  // As with databases, this reads one stored mask and leaves the output unchanged if the procedure
  // or mask is missing.
  return GetMaskUser(data_.Procedures, procedure, userMask, rights);
}

// ---- Events -------------------------------------------------------------------------

bool TOVDBServerConfiguration::AddEvent(std::string_view name, std::string_view description,
                                        const TOVDBEventSchedule& schedule) {
  TOVDBConfigEvent e;
  e.Description = std::string(description);
  e.Schedule = schedule;
  return Commit([&](TOVDBConfigData& d) { return d.Events.Add(name, std::move(e)); });
}

bool TOVDBServerConfiguration::ModifyEvent(std::string_view name, std::string_view description,
                                           const TOVDBEventSchedule& schedule) {
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigEvent* e = d.Events.Find(name);
    if (!e) return false;
    e->Description = std::string(description);
    // The last run is kept, so a new interval counts from it, and a one-time event that has
    // already completed does not become due again through this change.
    e->Schedule = schedule;
    return true;
  });
}

bool TOVDBServerConfiguration::DeleteEvent(std::string_view name) {
  // A run in progress is not stopped. Its later calls to SetEventCompleted and SetEventRunning
  // find no event and return false.
  return Commit([&](TOVDBConfigData& d) { return d.Events.Remove(name); });
}

bool TOVDBServerConfiguration::GetEvent(std::string_view name, std::string& description,
                                        TOVDBEventSchedule& schedule, TDateTime& lastRun, bool& running) const {
  Guard g(lock_);
  const TOVDBConfigEvent* e = data_.Events.Find(name);
  if (!e) return false;
  description = e->Description;
  // Schedule, last run and running mark are read under one lock, so the due test works on values
  // that belong together.
  schedule = e->Schedule;
  lastRun = e->LastRun;
  running = e->Running;
  return true;
}

bool TOVDBServerConfiguration::SetEventRunning(std::string_view name, bool running) {
  Guard g(lock_);
  // Changes data_ directly instead of through Commit, so starting or ending a run does not write
  // the file. Later commits copy data_ and so keep the mark in memory.
  TOVDBConfigEvent* e = data_.Events.Find(name);
  if (!e) return false;
  e->Running = running;
  // Set at the start of a run only, so clearing the mark keeps the time. Now() enters the lock a
  // second time.
  if (running) e->RunStart = Now();
  return true;
}

bool TOVDBServerConfiguration::SetEventCompleted(std::string_view name) {
  return Commit([&](TOVDBConfigData& d) {
    TOVDBConfigEvent* e = d.Events.Find(name);
    if (!e) return false;
    // Relies on an earlier SetEventRunning(name, true) for the start time. A run from 10:00 to
    // 10:20 records 10:00, so an hourly event counts its next hour from 10:00, not from 10:20.
    e->LastRun = e->RunStart;
    return true;
  });
}

// ---- Settings -----------------------------------------------------------------------

TOVDBConfigSettings TOVDBServerConfiguration::GetSettings() const {
  Guard g(lock_);
  return data_.Settings;
}

void TOVDBServerConfiguration::SetSettings(const TOVDBConfigSettings& settings) {
  Commit([&](TOVDBConfigData& d) {
    // Replaces the settings as a whole, address lists included. To change one value, start from
    // the copy that GetSettings returns.
    d.Settings = settings;
    return true;
  });
}

}  // namespace ov::dbengine
