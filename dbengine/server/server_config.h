// The database server's configuration: users, databases with the rights of
// their users, server procedures, scheduled events and the server settings
// with the address lists.
//
// The server manager owns one TOVDBServerConfiguration. The main-port
// sessions ask it for logins, directories and rights, the administration
// requests read and change it, and the scheduled-event pass reads its events.
// Every change is made on a copy and written to the configuration file
// before it takes effect (server_config_file.cpp describes the file): a
// change that cannot be written raises the engine's error for the failed
// file operation and leaves memory and file as they were.
//
// Thread safety: every public operation takes the one re-entrant lock of the
// configuration for its whole run, the load and the save included, so any
// thread may call any operation. The only calls made while the lock is held
// go to the log sink (a failed load or save) and to the clock.
//
// Names. The four lists (users, databases, procedures, events) and the user
// lists of databases and procedures are kept sorted by the engine's
// case-insensitive compare under locale 0: the bytes upper-cased by the
// Windows-1252 rules, compared as unsigned bytes (so "*" (0x2A) sorts before
// every letter and "_" after "Z"). Lookups ignore case the same way, and
// adding a name that is already there (in any case) does nothing.
//
// Rights. A database or procedure grants rights to user name masks. The
// rights of a user are those of the FIRST mask in the list order above that
// matches the user's name; later masks are not looked at, even when one
// matches more closely. So a mask "*" beside "ADMIN*" always decides,
// because "*" sorts first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/engine/crypto.h"
#include "platform/format.h"

namespace ov::dbengine {

class TOVDBEngineManager;
class TOVDBServerLogSink;

using platform::TDateTime;

// ---- Rights -------------------------------------------------------------------------

// Bit n of a rights set grants right n.
enum : uint32_t {
  RightRead = 1u << 0,      // open a table, name a table of another database in SQL
  RightInsert = 1u << 1,    // append, import, load from a stream
  RightUpdate = 1u << 2,    // modify a record
  RightDelete = 1u << 3,    // delete a record, empty a table
  RightCreate = 1u << 4,    // create or copy a table, add an index, save a result
  RightAlter = 1u << 5,     // alter a table
  RightDrop = 1u << 6,      // delete a table or its indexes
  RightRename = 1u << 7,    // rename a table
  RightMaintain = 1u << 8,  // repair, upgrade, optimize
  RightBackup = 1u << 9,    // back a database up
  RightRestore = 1u << 10,  // read backup information, restore
};
// Bit 0 of a procedure rights set: the user may execute the procedure.
inline constexpr uint32_t ProcedureRightExecute = 1u << 0;

// The built-in administrator password of the default configuration, a
// default only: the host gives the installation's own value.
inline constexpr const char* kDefaultServerAdminPassword = "QXTorel";
inline constexpr const char* kDefaultServerAdminName = "Admin";

// The configuration file's name for a given name: "ovdbsrvr" when empty,
// ".scf" appended unless the name already ends in it.
std::string ServerConfigFileName(std::string_view given);
// The backup file of a configuration file: ".scf" replaced by ".scb", or
// ".scb" appended.
std::string ServerConfigBackupFileName(std::string_view fileName);

// A directory as the administrator wrote it, expanded for use: "\" read as a
// delimiter, made absolute against the current directory and normalised;
// the empty text gives the current directory.
std::string ExpandServerDirectory(std::string_view directory);

// The name against a mask without regard to case: "*" alone matches every
// name, the empty one too; otherwise "*" is any run of characters and every
// other character matches itself, and an empty name matches nothing else.
bool MatchesNameMask(std::string_view name, std::string_view mask);

// The order of every sorted list here (see the top of this file).
int CompareConfigNames(std::string_view a, std::string_view b);

// ---- The sorted lists ---------------------------------------------------------------

// Names with their objects, owned by value, in CompareConfigNames order.
template <class T>
class TOVDBConfigList {
 public:
  using Value = T;
  struct Entry {
    std::string Name;
    T Value;
    bool operator==(const Entry&) const = default;
  };

  // False, and nothing added, when the name is there.
  bool Add(std::string_view name, T value) {
    size_t i;
    if (Search(name, i)) return false;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i), Entry{std::string(name), std::move(value)});
    return true;
  }
  bool Remove(std::string_view name) {
    size_t i;
    if (!Search(name, i)) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  // Valid until the list changes.
  T* Find(std::string_view name) {
    size_t i;
    return Search(name, i) ? &entries_[i].Value : nullptr;
  }
  const T* Find(std::string_view name) const {
    size_t i;
    return Search(name, i) ? &entries_[i].Value : nullptr;
  }

  size_t Count() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  std::vector<Entry>& Entries() { return entries_; }
  void Clear() { entries_.clear(); }
  bool operator==(const TOVDBConfigList&) const = default;

 private:
  // Binary search: true when found; I is where the name is or would go.
  bool Search(std::string_view name, size_t& i) const {
    size_t lo = 0, hi = entries_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = CompareConfigNames(entries_[mid].Name, name);
      if (c == 0) {
        i = mid;
        return true;
      }
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    i = lo;
    return false;
  }

  std::vector<Entry> entries_;
};

// ---- What the configuration holds ---------------------------------------------------

struct TOVDBConfigUser {
  std::string Text;  // descriptive text, only loaded and saved
  std::string Password;  // compared exactly at login
  std::string Description;
  bool Administrator = false;  // may log in on the administration port
  uint16_t MaxConnections = 100;  // at one time, both ports together
  uint16_t CurrentConnections = 0;  // run time only
  bool operator==(const TOVDBConfigUser&) const = default;
};

struct TOVDBConfigDatabaseUser {
  uint32_t Rights = 0;
  bool operator==(const TOVDBConfigDatabaseUser&) const = default;
};
struct TOVDBConfigProcedureUser {
  uint32_t Rights = 0;
  bool operator==(const TOVDBConfigProcedureUser&) const = default;
};

struct TOVDBConfigDatabase {
  std::string Directory;  // as written by the administrator
  std::string Description;
  TOVDBConfigList<TOVDBConfigDatabaseUser> Users;  // user name mask -> rights
  // The rights of the first mask that matches the name, or none.
  uint32_t RightsOf(std::string_view userName) const;
  bool operator==(const TOVDBConfigDatabase&) const = default;
};

struct TOVDBConfigProcedure {
  std::string Description;
  TOVDBConfigList<TOVDBConfigProcedureUser> Users;  // user name mask -> rights
  uint32_t RightsOf(std::string_view userName) const;
  bool operator==(const TOVDBConfigProcedure&) const = default;
};

// The schedule fields of an event, as the administrator sets them
// (scheduled_events.h gives their meaning).
struct TOVDBEventSchedule {
  uint8_t Kind = 0;
  TDateTime StartDate = 0;
  TDateTime EndDate = 0;
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  uint16_t Interval = 0;
  std::array<uint8_t, 7> DaysOfWeek{};  // Sunday first
  uint8_t DayOfMonth = 0;
  uint8_t Weekday = 0;
  std::array<uint8_t, 12> Months{};  // January first
  bool operator==(const TOVDBEventSchedule&) const = default;
};

struct TOVDBConfigEvent {
  std::string Description;
  TOVDBEventSchedule Schedule;
  TDateTime LastRun = 0;  // start of the last completed run; 0 = never
  bool Running = false;  // run time only
  TDateTime RunStart = 0;  // run time only
  bool operator==(const TOVDBConfigEvent&) const = default;
};

// The server settings and the address lists.
struct TOVDBConfigSettings {
  bool DenyLogins = false;
  uint16_t MaxConnections = 100;
  uint16_t ConnectionTimeout = 300;  // seconds
  uint16_t DeadSessionInterval = 30;  // seconds
  uint16_t DeadSessionExpiry = 43200;  // seconds, 0 = never
  uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;  // as written; the system's temporary directory by default
  std::vector<std::string> AllowedAddresses;  // masks, tried in this order
  std::vector<std::string> BlockedAddresses;  // masks
  bool operator==(const TOVDBConfigSettings&) const = default;
};

// Everything the file stores (and the run-time counts and flags beside it).
struct TOVDBConfigData {
  TOVDBConfigSettings Settings;
  TOVDBConfigList<TOVDBConfigUser> Users;
  TOVDBConfigList<TOVDBConfigDatabase> Databases;
  TOVDBConfigList<TOVDBConfigProcedure> Procedures;
  TOVDBConfigList<TOVDBConfigEvent> Events;
  bool operator==(const TOVDBConfigData&) const = default;
};

// ---- The file body ------------------------------------------------------------------

// The growable byte buffer with a position through which the body is read
// and written. Reads never pass the end: they return what is left.
class TOVDBConfigFileBuffer {
 public:
  TOVDBConfigFileBuffer() = default;
  explicit TOVDBConfigFileBuffer(std::vector<uint8_t> data) : data_(std::move(data)) {}

  // The bytes copied, at most Count.
  size_t ReadBytes(void* dest, size_t count);
  // A 4-byte length and that many characters. The length is cut to the bytes
  // that remain (a negative one reads as 0); false when it had to be.
  bool ReadText(std::string& text);
  void WriteBytes(const void* data, size_t count);
  void WriteText(std::string_view text);

  size_t Position() const { return position_; }
  size_t Remaining() const { return data_.size() - position_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  void Clear() {
    data_.clear();
    position_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

// Format versions, times 10000.
inline constexpr int64_t kServerConfigVersion = 44500;  // what Save writes
inline constexpr int64_t kServerConfigOldestVersion = 40000;  // older files are refused

// Reads a body of the given version into Out (which should be empty).
// Raises std::runtime_error for anything that cannot be a body: a field,
// text or count that runs past the end, a negative count or text length.
void ReadServerConfigBody(int64_t version, TOVDBConfigFileBuffer& buffer, TOVDBConfigData& out);
// Writes the body of kServerConfigVersion.
void WriteServerConfigBody(const TOVDBConfigData& data, TOVDBConfigFileBuffer& buffer);

// ---- The configuration --------------------------------------------------------------

class TOVDBServerConfiguration {
 public:
  using TClock = std::function<TDateTime()>;

  // Every set that every rights check can ask for.
  static constexpr uint32_t AllRights = 2047;

  // The defaults of every setting and empty lists; the password is the
  // engine's default encryption password. The engine and the sink must
  // outlive the configuration.
  TOVDBServerConfiguration(TOVDBEngineManager& engine, TOVDBServerLogSink& log);
  ~TOVDBServerConfiguration();
  TOVDBServerConfiguration(const TOVDBServerConfiguration&) = delete;
  TOVDBServerConfiguration& operator=(const TOVDBServerConfiguration&) = delete;

  // ---- Life ----
  void SetFileName(std::string_view fileName);
  std::string FileName() const;
  // Keeps the password and makes the file key from its digest; a password
  // that equals the current one ignoring case changes nothing. The file is
  // not rewritten.
  void SetPassword(std::string_view password);
  // The password of the default administrator; used only by LoadDefaults.
  void SetDefaultAdminPassword(std::string_view password);
  // The local date and time that runs are stamped with (tests replace it).
  void SetClock(TClock clock);
  TDateTime Now() const;

  // The file, or the defaults when there is none or it cannot be read
  // (server_config_file.cpp).
  void Load();
  // Writes the file when something changed; failures are logged, and the
  // changed mark stays for the next save.
  void Save();
  // Adds the default settings, the allowed mask "*" and the user "Admin".
  void LoadDefaults();
  bool Changed() const;
  // Creates the temporary directory when missing; when it cannot be had, the
  // system's temporary directory takes its place in memory.
  void CheckTempDirectory();
  // A copy of everything the configuration holds.
  TOVDBConfigData Snapshot() const;

  // ---- Checks of the sessions ----
  bool IsAddressAllowed(std::string_view address) const;
  // Compares the password in constant time (its length too).
  bool CheckLogin(std::string_view userName, std::string_view password) const;
  bool AddUserConnection(std::string_view userName);
  void ReleaseUserConnection(std::string_view userName);
  bool IsAdministrator(std::string_view userName) const;
  // The expanded directory when the database exists and the user is an
  // administrator or has RightRead on it.
  bool GetDatabaseDirectory(std::string_view userName, std::string_view databaseName,
                            std::string& directory) const;
  uint32_t GetDatabaseRights(std::string_view userName, std::string_view databaseName) const;
  bool CanExecuteProcedure(std::string_view userName, std::string_view procedureName) const;

  // ---- Lists (in list order) ----
  void GetUserNames(std::vector<std::string>& list) const;
  void GetEventNames(std::vector<std::string>& list) const;
  void GetDatabaseNames(std::string_view userName, bool onlyPermitted, std::vector<std::string>& list) const;
  void GetProcedureNames(std::string_view userName, bool onlyPermitted, std::vector<std::string>& list) const;
  bool GetDatabaseUserNames(std::string_view database, std::vector<std::string>& list) const;
  bool GetProcedureUserNames(std::string_view procedure, std::vector<std::string>& list) const;

  // ---- Users ----
  bool AddUser(std::string_view name, std::string_view password, uint16_t maxConnections, bool administrator,
               std::string_view description);
  bool ModifyUser(std::string_view name, std::string_view password, uint16_t maxConnections, bool administrator,
                  std::string_view description);
  bool SetUserPassword(std::string_view name, std::string_view newPassword);
  bool DeleteUser(std::string_view name);
  bool GetUser(std::string_view name, std::string& password, std::string& description, bool& administrator,
               uint16_t& maxConnections) const;

  // ---- Databases ----
  // DirectoryFailed: the directory could not be created.
  bool AddDatabase(std::string_view name, std::string_view description, std::string_view directory,
                   bool& directoryFailed);
  bool ModifyDatabase(std::string_view name, std::string_view description, std::string_view directory,
                      bool& directoryFailed);
  bool DeleteDatabase(std::string_view name);
  bool GetDatabase(std::string_view name, std::string& description, std::string& directory) const;
  bool AddDatabaseUser(std::string_view database, std::string_view userMask, uint32_t rights);
  bool ModifyDatabaseUser(std::string_view database, std::string_view userMask, uint32_t rights);
  bool DeleteDatabaseUser(std::string_view database, std::string_view userMask);
  bool GetDatabaseUserRights(std::string_view database, std::string_view userMask, uint32_t& rights) const;

  // ---- Procedures ----
  bool AddProcedure(std::string_view name, std::string_view description);
  bool ModifyProcedure(std::string_view name, std::string_view description);
  bool DeleteProcedure(std::string_view name);
  bool GetProcedure(std::string_view name, std::string& description) const;
  bool AddProcedureUser(std::string_view procedure, std::string_view userMask, uint32_t rights);
  bool ModifyProcedureUser(std::string_view procedure, std::string_view userMask, uint32_t rights);
  bool DeleteProcedureUser(std::string_view procedure, std::string_view userMask);
  bool GetProcedureUserRights(std::string_view procedure, std::string_view userMask, uint32_t& rights) const;

  // ---- Events ----
  bool AddEvent(std::string_view name, std::string_view description, const TOVDBEventSchedule& schedule);
  // The last run stays.
  bool ModifyEvent(std::string_view name, std::string_view description, const TOVDBEventSchedule& schedule);
  bool DeleteEvent(std::string_view name);
  bool GetEvent(std::string_view name, std::string& description, TOVDBEventSchedule& schedule, TDateTime& lastRun,
                bool& running) const;
  // Setting the flag notes Now() as the start of the run; nothing is saved.
  bool SetEventRunning(std::string_view name, bool running);
  // The last run becomes the start of the run just finished; saves.
  bool SetEventCompleted(std::string_view name);

  // ---- Settings ----
  TOVDBConfigSettings GetSettings() const;
  // Replaces every setting and both address lists; saves.
  void SetSettings(const TOVDBConfigSettings& settings);

 private:
  using Guard = std::lock_guard<TOVDBCriticalSection>;

  // Runs Change on a copy of everything; when it answers true the copy is
  // written, and only then takes the place of the configuration. A failed
  // write is logged and raised (WriteFile) with nothing changed.
  template <class F>
  bool Commit(F&& change);
  bool PrepareDirectory(std::string_view directory, bool& directoryFailed) const;
  void MakeKey();
  void FreeKey();
  // The file's steps (server_config_file.cpp).
  void LoadFile(const std::string& path);
  void KeepUnreadableFile(const std::string& path);
  std::vector<uint8_t> EncodeFile(const TOVDBConfigData& data);
  // The file with this content; raises the engine's error for the file
  // operation that failed, after the log entry.
  void WriteFile(const TOVDBConfigData& data);

  TOVDBEngineManager& engine_;
  TOVDBServerLogSink& log_;
  mutable TOVDBCriticalSection lock_;
  std::string password_;
  TOVDBDigest passwordDigest_{};
  void* key_ = nullptr;  // cipher context made by the engine from the digest
  std::string fileName_;
  TOVDBConfigFileBuffer fileBuffer_;
  std::string defaultAdminPassword_ = kDefaultServerAdminPassword;
  TClock clock_;
  TOVDBConfigData data_;
  bool changed_ = false;
};

}  // namespace ov::dbengine
