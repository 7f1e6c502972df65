// The configuration file: loading, saving and the default configuration.
//
// Layout (integers little-endian; a text is a signed 4-byte length and that
// many single-byte characters; a count is a signed 4-byte integer; date-times
// are 8-byte floats):
//
//   0   8  format version times 10000 as a 64-bit integer (written: 44500),
//          neither compressed nor enciphered
//   8   -  the body as one zlib stream (level 9), then enciphered in place:
//          Blowfish-CBC keyed with the MD5 digest of the configuration
//          password, zero IV, whole 8-byte blocks; a shorter tail stays plain
//
// The body, in order:
//   allowed addresses      count, texts
//   blocked addresses      count, texts
//   deny logins            1
//   maximum connections    2
//   connection time-out    2 (seconds)
//   dead-session interval  2 (seconds)
//   dead-session expiry    2 (seconds)
//   maximum dead sessions  2
//   temporary directory    text
//   users       count; each: name, descriptive text, password, description
//               (texts), administrator (1), maximum connections (2; from 4.09)
//   databases   count; each: name, description (from 4.22), directory (texts),
//               count of users; each: user name mask (text), rights (4)
//   procedures  only above 4.04: count; each: name, description (from 4.23),
//               count of users; each: user name mask (text), rights (4)
//   events      count; each: name, description (texts), kind (1), start date,
//               end date, start time, end time (8 each), interval field (4:
//               the 16-bit interval, then the Sunday and Monday flags again),
//               day-of-week flags (7, Sunday first), day of month (1),
//               weekday (1), month flags (12, January first), last run (8)
//
// Names follow the order of their lists. Files older than 4.00 had another
// layout; they are refused as unreadable.
//
// Reading checks every count and text length against the bytes left before
// anything is made of it. A file that cannot be read (short, another
// password, damaged, impossible counts or lengths, too old) is renamed to
// "<name>.bad" (replacing an older one), logged, and the configuration
// starts from clean defaults. Saving writes the new content to
// "<name>.tmp" and flushes it, copies the previous file to the backup, then
// renames the new one over the file, so a failed save leaves the file as it
// was; the failure is logged and raised as the engine's error for the file
// operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_log_sink.h"
#include "platform/file_io.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace {

constexpr int64_t kProceduresAbove = 40400;
constexpr int64_t kUserMaxConnectionsFrom = 40900;
constexpr int64_t kDatabaseDescriptionFrom = 42200;
constexpr int64_t kProcedureDescriptionFrom = 42300;

// Larger files, or bodies, are not configurations.
constexpr size_t kMaxFileSize = 64u << 20;
constexpr size_t kMaxBodySize = 256u << 20;

constexpr const char* kUnreadableText =
    "Configuration file corrupted or invalid, server starting using default settings";
constexpr const char* kSaveFailedText = "Server could not save configuration file to disk - ";

[[noreturn]] void Damaged(const char* what, size_t offset) {
  throw std::runtime_error(std::string(what) + " at offset " + std::to_string(offset));
}

// Fields of the body with every length checked.
class BodyReader {
 public:
  explicit BodyReader(TOVDBConfigFileBuffer& buffer) : b_(buffer) {}

  void Bytes(void* dest, size_t n) {
    if (b_.ReadBytes(dest, n) != n) Damaged("field past the end", b_.Position());
  }
  template <class T>
  T Value() {
    T v{};
    Bytes(&v, sizeof v);
    return v;
  }
  std::string Text() {
    const size_t at = b_.Position();
    int32_t length = 0;
    if (b_.ReadBytes(&length, 4) != 4) Damaged("text length past the end", at);
    if (length < 0 || static_cast<size_t>(length) > b_.Remaining()) Damaged("impossible text length", at);
    std::string text(static_cast<size_t>(length), '\0');
    Bytes(text.data(), text.size());
    return text;
  }
  // A count of items of at least MinSize bytes each.
  size_t Count(size_t minSize) {
    const size_t at = b_.Position();
    const auto n = Value<int32_t>();
    if (n < 0 || static_cast<uint64_t>(n) * minSize > b_.Remaining()) Damaged("impossible count", at);
    return static_cast<size_t>(n);
  }

 private:
  TOVDBConfigFileBuffer& b_;
};

std::string ErrnoText(const std::string& what, const std::string& path, int error) {
  return what + " '" + path + "': " + std::strerror(error);
}

// A failed file operation with its errno, so that a caller can answer the
// engine's error for it.
class ConfigFileError : public std::runtime_error {
 public:
  ConfigFileError(const std::string& what, const std::string& path, int error)
      : std::runtime_error(ErrnoText(what, path, error)), Error(error) {}
  const int Error;
};

[[noreturn]] void RaiseOs(const std::string& what, const std::string& path) {
  throw ConfigFileError(what, path, errno);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Bytes of a plain file; false when it does not exist. Raises when it cannot
// be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    RaiseOs("Cannot open file", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    throw std::runtime_error("'" + path + "' is no configuration file");
  }
  out.resize(static_cast<size_t>(st.st_size));
  const platform::IoResult r = platform::ReadFull(fd, out.data(), out.size());
  ::close(fd);
  if (r.Error != 0 || r.Count != out.size()) throw ConfigFileError("Cannot read file", path, r.Error);
  return true;
}

// The whole content in "<Path>.tmp", mode 0600, flushed: a stale temporary
// is removed first, the new one made exclusively without following a link.
// Its name.
std::string WriteTemporary(const std::string& path, const std::vector<uint8_t>& content) {
  const std::string tmp = path + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) RaiseOs("Cannot remove file", tmp);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) RaiseOs("Cannot create file", tmp);
  auto fail = [&](const std::string& what, int error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw ConfigFileError(what, tmp, error);
  };
  if (::fchmod(fd, 0600) != 0) fail("Cannot set the mode of file", errno);
  const platform::IoResult r = platform::WriteFull(fd, content.data(), content.size());
  if (r.Count != content.size()) fail("Cannot write file", r.Error ? r.Error : ENOSPC);
  if (::fsync(fd) != 0) fail("Cannot flush file", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    throw ConfigFileError("Cannot close file", tmp, error);
  }
  return tmp;
}

// Renames the temporary over Path and flushes the folder.
void ReplaceWithTemporary(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    throw ConfigFileError("Cannot rename file", tmp, error);
  }
  const std::string dir = DirectoryOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) RaiseOs("Cannot open folder", dir);
  const bool synced = ::fsync(dfd) == 0;
  const int error = errno;
  ::close(dfd);
  if (!synced) throw ConfigFileError("Cannot flush folder", dir, error);
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& content) {
  ReplaceWithTemporary(WriteTemporary(path, content), path);
}

void WriteValue(TOVDBConfigFileBuffer& b, const auto& v) { b.WriteBytes(&v, sizeof v); }

void WriteCount(TOVDBConfigFileBuffer& b, size_t n) { WriteValue(b, static_cast<int32_t>(n)); }

}  // namespace

// ---- The file buffer ----------------------------------------------------------------

size_t TOVDBConfigFileBuffer::ReadBytes(void* dest, size_t count) {
  const size_t n = count < Remaining() ? count : Remaining();
  if (n) std::memcpy(dest, data_.data() + position_, n);
  position_ += n;
  return n;
}

bool TOVDBConfigFileBuffer::ReadText(std::string& text) {
  int32_t length = 0;
  const bool whole = ReadBytes(&length, 4) == 4;
  size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  const bool fits = n <= Remaining();
  if (!fits) n = Remaining();
  text.assign(n, '\0');
  ReadBytes(text.data(), n);
  return whole && fits && length >= 0;
}

void TOVDBConfigFileBuffer::WriteBytes(const void* data, size_t count) {
  if (position_ + count > data_.size()) data_.resize(position_ + count);
  if (count) std::memcpy(data_.data() + position_, data, count);
  position_ += count;
}

void TOVDBConfigFileBuffer::WriteText(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  WriteBytes(&length, 4);
  WriteBytes(text.data(), text.size());
}

// ---- The body -----------------------------------------------------------------------

void ReadServerConfigBody(int64_t version, TOVDBConfigFileBuffer& buffer, TOVDBConfigData& out) {
  if (version < kServerConfigOldestVersion) throw std::runtime_error("format version below 4.00");
  BodyReader r(buffer);
  TOVDBConfigSettings& s = out.Settings;
  for (auto* list : {&s.AllowedAddresses, &s.BlockedAddresses})
    for (size_t n = r.Count(4); n > 0; --n) list->push_back(r.Text());
  s.DenyLogins = r.Value<uint8_t>() != 0;
  s.MaxConnections = r.Value<uint16_t>();
  s.ConnectionTimeout = r.Value<uint16_t>();
  s.DeadSessionInterval = r.Value<uint16_t>();
  s.DeadSessionExpiry = r.Value<uint16_t>();
  s.MaxDeadSessions = r.Value<uint16_t>();
  s.TempDirectory = r.Text();

  const bool userMax = version >= kUserMaxConnectionsFrom;
  for (size_t n = r.Count(17 + (userMax ? 2 : 0)); n > 0; --n) {
    const std::string name = r.Text();
    TOVDBConfigUser u;
    u.Text = r.Text();
    u.Password = r.Text();
    u.Description = r.Text();
    u.Administrator = r.Value<uint8_t>() != 0;
    if (userMax) u.MaxConnections = r.Value<uint16_t>();
    out.Users.Add(name, std::move(u));
  }

  const bool dbDescription = version >= kDatabaseDescriptionFrom;
  for (size_t n = r.Count(12 + (dbDescription ? 4 : 0)); n > 0; --n) {
    const std::string name = r.Text();
    TOVDBConfigDatabase db;
    if (dbDescription) db.Description = r.Text();
    db.Directory = r.Text();
    for (size_t m = r.Count(8); m > 0; --m) {
      const std::string mask = r.Text();
      db.Users.Add(mask, TOVDBConfigDatabaseUser{r.Value<uint32_t>()});
    }
    out.Databases.Add(name, std::move(db));
  }

  if (version > kProceduresAbove) {
    const bool procDescription = version >= kProcedureDescriptionFrom;
    for (size_t n = r.Count(8 + (procDescription ? 4 : 0)); n > 0; --n) {
      const std::string name = r.Text();
      TOVDBConfigProcedure p;
      if (procDescription) p.Description = r.Text();
      for (size_t m = r.Count(8); m > 0; --m) {
        const std::string mask = r.Text();
        p.Users.Add(mask, TOVDBConfigProcedureUser{r.Value<uint32_t>()});
      }
      out.Procedures.Add(name, std::move(p));
    }
  }

  for (size_t n = r.Count(74); n > 0; --n) {
    const std::string name = r.Text();
    TOVDBConfigEvent e;
    e.Description = r.Text();
    TOVDBEventSchedule& k = e.Schedule;
    k.Kind = r.Value<uint8_t>();
    k.StartDate = r.Value<double>();
    k.EndDate = r.Value<double>();
    k.StartTime = r.Value<double>();
    k.EndTime = r.Value<double>();
    k.Interval = static_cast<uint16_t>(r.Value<uint32_t>() & 0xFFFF);  // the upper half repeats two flags
    r.Bytes(k.DaysOfWeek.data(), k.DaysOfWeek.size());
    k.DayOfMonth = r.Value<uint8_t>();
    k.Weekday = r.Value<uint8_t>();
    r.Bytes(k.Months.data(), k.Months.size());
    e.LastRun = r.Value<double>();
    out.Events.Add(name, std::move(e));
  }
}

void WriteServerConfigBody(const TOVDBConfigData& data, TOVDBConfigFileBuffer& b) {
  const TOVDBConfigSettings& s = data.Settings;
  for (const auto* list : {&s.AllowedAddresses, &s.BlockedAddresses}) {
    WriteCount(b, list->size());
    for (const std::string& mask : *list) b.WriteText(mask);
  }
  WriteValue(b, static_cast<uint8_t>(s.DenyLogins ? 1 : 0));
  WriteValue(b, s.MaxConnections);
  WriteValue(b, s.ConnectionTimeout);
  WriteValue(b, s.DeadSessionInterval);
  WriteValue(b, s.DeadSessionExpiry);
  WriteValue(b, s.MaxDeadSessions);
  b.WriteText(s.TempDirectory);

  WriteCount(b, data.Users.Count());
  for (const auto& [name, u] : data.Users.Entries()) {
    b.WriteText(name);
    b.WriteText(u.Text);
    b.WriteText(u.Password);
    b.WriteText(u.Description);
    WriteValue(b, static_cast<uint8_t>(u.Administrator ? 1 : 0));
    WriteValue(b, u.MaxConnections);
  }

  WriteCount(b, data.Databases.Count());
  for (const auto& [name, db] : data.Databases.Entries()) {
    b.WriteText(name);
    b.WriteText(db.Description);
    b.WriteText(db.Directory);
    WriteCount(b, db.Users.Count());
    for (const auto& [mask, user] : db.Users.Entries()) {
      b.WriteText(mask);
      WriteValue(b, user.Rights);
    }
  }

  WriteCount(b, data.Procedures.Count());
  for (const auto& [name, p] : data.Procedures.Entries()) {
    b.WriteText(name);
    b.WriteText(p.Description);
    WriteCount(b, p.Users.Count());
    for (const auto& [mask, user] : p.Users.Entries()) {
      b.WriteText(mask);
      WriteValue(b, user.Rights);
    }
  }

  WriteCount(b, data.Events.Count());
  for (const auto& [name, e] : data.Events.Entries()) {
    const TOVDBEventSchedule& k = e.Schedule;
    b.WriteText(name);
    b.WriteText(e.Description);
    WriteValue(b, k.Kind);
    WriteValue(b, k.StartDate);
    WriteValue(b, k.EndDate);
    WriteValue(b, k.StartTime);
    WriteValue(b, k.EndTime);
    const uint32_t interval = k.Interval | static_cast<uint32_t>(k.DaysOfWeek[0]) << 16 |
                              static_cast<uint32_t>(k.DaysOfWeek[1]) << 24;
    WriteValue(b, interval);
    b.WriteBytes(k.DaysOfWeek.data(), k.DaysOfWeek.size());
    WriteValue(b, k.DayOfMonth);
    WriteValue(b, k.Weekday);
    b.WriteBytes(k.Months.data(), k.Months.size());
    WriteValue(b, e.LastRun);
  }
}

// ---- Load and save ------------------------------------------------------------------

void TOVDBServerConfiguration::Load() {
  Guard g(lock_);
  const std::string path = platform::Cp1252ToUtf8(fileName_);
  data_ = TOVDBConfigData{};
  data_.Settings.TempDirectory = GetTempDirectory();
  try {
    LoadFile(path);
  } catch (const std::exception&) {
    KeepUnreadableFile(path);
    log_.LogEvent(TOVDBLogEventType::Error, kLogCategoryConfigurationFile, kUnreadableText);
    data_ = TOVDBConfigData{};
    LoadDefaults();
  }
  changed_ = false;
  fileBuffer_.Clear();
}

// The file into data_, or the defaults when there is none; raises when it
// cannot be read. data_ is touched only once the whole body was read.
void TOVDBServerConfiguration::LoadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) {
    LoadDefaults();
    return;
  }
  if (bytes.size() < 8) throw std::runtime_error("shorter than its version");
  int64_t version;
  std::memcpy(&version, bytes.data(), 8);
  if (version < kServerConfigOldestVersion) throw std::runtime_error("format version below 4.00");
  engine_.DecryptBuffer(key_, bytes.data() + 8, static_cast<int64_t>(bytes.size() - 8));
  fileBuffer_ = TOVDBConfigFileBuffer(engine_.DecompressBuffer(bytes.data() + 8, bytes.size() - 8, kMaxBodySize));
  TOVDBConfigData read;
  read.Settings.TempDirectory.clear();
  ReadServerConfigBody(version, fileBuffer_, read);
  data_ = std::move(read);
}

// The unreadable file is kept as "<name>.bad" for the administrator; the
// next save then writes a new file without copying it over the backup.
void TOVDBServerConfiguration::KeepUnreadableFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string bad = path + ".bad";
  if (::rename(path.c_str(), bad.c_str()) == 0) ::chmod(bad.c_str(), 0600);
}

std::vector<uint8_t> TOVDBServerConfiguration::EncodeFile(const TOVDBConfigData& data) {
  fileBuffer_.Clear();
  WriteServerConfigBody(data, fileBuffer_);
  std::vector<uint8_t> packed = engine_.CompressBuffer(fileBuffer_.Data().data(), fileBuffer_.Data().size(), 9);
  fileBuffer_.Clear();
  engine_.EncryptBuffer(key_, packed.data(), static_cast<int64_t>(packed.size()));
  std::vector<uint8_t> file(8 + packed.size());
  const int64_t version = kServerConfigVersion;
  std::memcpy(file.data(), &version, 8);
  if (!packed.empty()) std::memcpy(file.data() + 8, packed.data(), packed.size());
  return file;
}

// The new content is complete on disk before the previous file goes to the
// backup and is replaced, so a failure at any step leaves the file as it was.
void TOVDBServerConfiguration::WriteFile(const TOVDBConfigData& data) {
  try {
    const std::string path = platform::Cp1252ToUtf8(fileName_);
    const std::string tmp = WriteTemporary(path, EncodeFile(data));
    try {
      std::vector<uint8_t> previous;
      if (ReadWholeFile(path, previous))
        WriteFileAtomically(platform::Cp1252ToUtf8(ServerConfigBackupFileName(fileName_)), previous);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
    ReplaceWithTemporary(tmp, path);
  } catch (const std::exception& e) {
    fileBuffer_.Clear();
    log_.LogEvent(TOVDBLogEventType::Error, kLogCategoryConfigurationFile, kSaveFailedText + std::string(e.what()));
    if (dynamic_cast<const EOVDBEngineError*>(&e) != nullptr) throw;
    TOVDBErrorContext context;
    context.TableName = fileName_;
    const auto* fileError = dynamic_cast<const ConfigFileError*>(&e);
    const uint16_t code =
        fileError != nullptr ? OsErrorToEngineError(fileError->Error) : static_cast<uint16_t>(OVDB_OSUNKNOWN);
    context.OSError = code;
    context.OSErrorNumber = fileError != nullptr ? static_cast<uint32_t>(fileError->Error) : 0;
    engine_.RaiseError(code, context);
  }
}

void TOVDBServerConfiguration::Save() {
  Guard g(lock_);
  if (!changed_) return;
  try {
    WriteFile(data_);
    changed_ = false;
  } catch (const std::exception&) {
    // logged; the changed mark stays for the next save
  }
}

}  // namespace ov::dbengine
