// The configuration store: Windows registry semantics on Linux.
//
// Keys form a tree per root with backslash paths; key and value names are
// case-insensitive (Windows-1252 folding) and case-preserving. Values are
// 32-bit integers, texts or binary blocks. Subkeys are listed in name order,
// values in the order they were created.
//
// Each root persists as one REGEDIT4-style text file, "<root>.reg", in the
// configuration folder (OV_CONFIG_DIR, default $XDG_CONFIG_HOME/orvane-fax-server).
// Changes are visible at once to every Registry object of the process; they
// reach the file when the object that made them closes its key (or is
// destroyed). A save takes an exclusive flock on "<root>.reg.lock", re-reads
// the file when another process changed it, replays this process's unsaved
// changes on top, and replaces the file atomically (temporary file, fsync,
// rename), so concurrent writers of different values lose nothing and a
// killed writer leaves the old or the new file. A malformed file raises
// RegistryError naming its line, and is never overwritten. Each save also
// bumps a counter in the lock file, which every process maps: the others see
// the save at their next operation without a system call; an edit by another
// program is found when a key is next opened, by the file's identity, size
// and times.
//
// The Windows hardware keys that the server reads are answered read-only from
// Linux facts (see com_ports.h): HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM
// and the modem device class under SYSTEM\CurrentControlSet\Control\Class
// (also listed under SYSTEM\ControlSet001\Control\Class).
//
// Thread safety: a Registry object is used by one thread at a time; any number
// of objects may be used by different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ov::platform {

enum class RootKey { CurrentUser, LocalMachine };
inline constexpr RootKey HKEY_CURRENT_USER = RootKey::CurrentUser;
inline constexpr RootKey HKEY_LOCAL_MACHINE = RootKey::LocalMachine;

// Access rights of an open key, with the Windows values.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

enum class RegDataType {
  Unknown,  // no such value
  String,   // text (REG_SZ)
  Integer,  // 32-bit number (REG_DWORD)
  Binary,   // raw bytes (REG_BINARY); dates are 8-byte doubles
};

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A save of a store file that failed: the folder of the store files and the
// system's reason.
class RegistrySaveError : public RegistryError {
 public:
  RegistrySaveError(const std::string& what, std::string folder, std::string reason)
      : RegistryError(what), folder_(std::move(folder)), reason_(std::move(reason)) {}
  const std::string& Folder() const { return folder_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string folder_;
  std::string reason_;
};

// While one exists on a thread, a registry object of that thread whose
// changes cannot be saved when it goes counts the failure here instead of
// writing a line of its own, so that its owner reports a failed save once.
// Nested collectors hide the outer one while they exist.
class RegistrySaveFailures {
 public:
  RegistrySaveFailures();
  ~RegistrySaveFailures();
  RegistrySaveFailures(const RegistrySaveFailures&) = delete;
  RegistrySaveFailures& operator=(const RegistrySaveFailures&) = delete;

  // The collector of this thread, or null.
  static RegistrySaveFailures* Current();
  // Counts one failure; the first gives the folder and the reason.
  void Add(const RegistryError& e);
  int Count() const { return count_; }
  const std::string& Folder() const { return folder_; }
  const std::string& Reason() const { return reason_; }

 private:
  RegistrySaveFailures* outer_;
  int count_ = 0;
  std::string folder_;
  std::string reason_;
};

class Registry {
 public:
  // `access` is what keys opened with OpenKey get; OpenKeyReadOnly always
  // gives KEY_READ.
  explicit Registry(uint32_t access = KEY_ALL_ACCESS);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  RootKey GetRootKey() const { return root_; }
  void SetRootKey(RootKey root);  // closes the open key

  // A path with a leading "\" is absolute; otherwise it is relative to the
  // open key, or to the root when none is open. Opening closes the previous key.
  bool OpenKey(std::string_view key, bool canCreate);
  bool OpenKeyReadOnly(std::string_view key);
  // Saves the changes made through this object, then forgets the key.
  void CloseKey();
  bool HasOpenKey() const { return open_; }
  uint32_t CurrentAccess() const { return open_ ? currentAccess_ : 0; }
  const std::string& CurrentPath() const { return currentPath_; }

  bool KeyExists(std::string_view key);
  bool CreateKey(std::string_view key);
  // Deletes the key with its whole tree; false when it does not exist.
  bool DeleteKey(std::string_view key);

  // Operations on the open key.
  bool ValueExists(std::string_view name);
  bool DeleteValue(std::string_view name);
  RegDataType GetDataType(std::string_view name);
  int GetDataSize(std::string_view name);  // -1 when missing
  std::vector<std::string> GetKeyNames();  // sorted by folded name
  std::vector<std::string> GetValueNames();  // in creation order
  bool HasSubKeys();

  // Typed reads raise RegistryError ("Invalid data type for '%s'") when the
  // value is missing or of another type; ReadString of a missing value is "".
  int32_t ReadInteger(std::string_view name);
  bool ReadBool(std::string_view name);
  std::string ReadString(std::string_view name);
  double ReadFloat(std::string_view name);
  double ReadDateTime(std::string_view name) { return ReadFloat(name); }
  double ReadDate(std::string_view name) { return ReadFloat(name); }
  double ReadTime(std::string_view name) { return ReadFloat(name); }
  // Fills the stored length into `buffer` and returns it; raises when the
  // stored value is longer than `size`.
  int ReadBinaryData(std::string_view name, void* buffer, int size);
  std::vector<uint8_t> ReadBinary(std::string_view name);

  // Writes raise RegistryError ("Failed to set data for '%s'") without write
  // access to the open key.
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }
  void WriteString(std::string_view name, std::string_view value);
  void WriteFloat(std::string_view name, double value);
  void WriteDateTime(std::string_view name, double value) { WriteFloat(name, value); }
  void WriteDate(std::string_view name, double value) { WriteFloat(name, value); }
  void WriteTime(std::string_view name, double value) { WriteFloat(name, value); }
  void WriteBinaryData(std::string_view name, const void* buffer, int size);

  struct Handle;  // internal

 private:
  std::vector<std::string> Resolve(std::string_view key) const;
  bool Open(std::string_view key, bool canCreate, uint32_t access);
  void RequireOpen() const;
  void RequireWrite(std::string_view name) const;
  void Flush();

  uint32_t access_;
  RootKey root_ = HKEY_CURRENT_USER;
  bool open_ = false;
  uint32_t currentAccess_ = 0;
  std::string currentPath_;
  std::vector<std::string> currentParts_;
  std::shared_ptr<Handle> handle_;  // store of the root, or a hardware snapshot
  bool dirty_ = false;
};

// The folder that holds the store files (OV_CONFIG_DIR, else
// $XDG_CONFIG_HOME/orvane-fax-server, else $HOME/.config/orvane-fax-server).
std::string RegistryConfigDir();
// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* RootKeyName(RootKey root);

}  // namespace ov::platform
