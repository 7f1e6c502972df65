/*
 * Turns the command line and an optional settings file into one set of options, then either writes
 * fresh secret files and ends, or runs the server engine until a stop signal. Both option sources
 * go through the same setter, so names and limits are the same in each. A run reads its secrets
 * first, then enters the state folder, takes the folder's lock, blocks the stop signals and only
 * then creates the engine. The engine's log hooks feed a mutex-guarded ring, which is read back by
 * record number. Later steps depend on earlier ones, above all on the change of folder and the
 * signal mask.
 */
#include "apps/ovdbsrvr/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "dbengine/core/engine/request_codes.h"
#include "dbengine/server/server_manager.h"

namespace ov::ovdbsrvr {

namespace {

// A carriage return counts as blank, so files with CRLF line ends parse like others. A line of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole text must be one unsigned decimal number: "12x", "-1" and an empty text fail. On
// failure out keeps its old value.
template <class T>
bool ParseNumber(std::string_view text, T low, T high, T& out) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // The range is checked on the 64-bit value before the cast: 70000 for a port is refused here,
  // where a cast to 16 bits first would have turned it into 4464.
  if (v < static_cast<uint64_t>(low) || v > static_cast<uint64_t>(high)) return false;
  out = static_cast<T>(v);
  return true;
}

// A flag named without a value means true, but "encrypted-only=" has an empty value and is
// refused. The words are matched in lower case only.
bool ParseFlag(std::string_view text, bool hasValue, bool& out) {
  if (!hasValue || text == "true" || text == "1" || text == "yes") {
    out = true;
    return true;
  }
  if (text == "false" || text == "0" || text == "no") {
    out = false;
    return true;
  }
  return false;
}

// Takes errno as it stands at the call, so the reason given is that of the latest call that set
// it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write may take only part of the text, so the loop goes on from the first byte not yet written.
// On false, a part may already be in the file.
bool WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- Options -------------------------------------------------------------------

using Settings = dbengine::TOVDBEngineSettings;
// Both ApplyOption and RunProgram walk this table, so an entry here is enough to have an extension
// parsed and handed to the engine. The size 12 is also in the header and must change with it; an
// unfilled slot would have a null Name, which the comparison in ApplyOption cannot take.
const ExtensionOption kExtensionOptions[12] = {
    {"table-data-extension", &Settings::TableDataExtension},
    {"table-index-extension", &Settings::TableIndexExtension},
    {"table-blob-extension", &Settings::TableBlobExtension},
    {"table-data-backup-extension", &Settings::TableDataBackupExtension},
    {"table-index-backup-extension", &Settings::TableIndexBackupExtension},
    {"table-blob-backup-extension", &Settings::TableBlobBackupExtension},
    {"table-data-upgrade-extension", &Settings::TableDataUpgradeExtension},
    {"table-index-upgrade-extension", &Settings::TableIndexUpgradeExtension},
    {"table-blob-upgrade-extension", &Settings::TableBlobUpgradeExtension},
    {"table-data-temp-extension", &Settings::TableDataTempExtension},
    {"table-index-temp-extension", &Settings::TableIndexTempExtension},
    {"table-blob-temp-extension", &Settings::TableBlobTempExtension},
};

namespace {

// "." and 1 to 15 letters or digits.
bool IsExtension(std::string_view value) {
  if (value.size() < 2 || value.size() > 16 || value.front() != '.') return false;
  // The cast is needed because isalnum is undefined for negative char values. Further dots and
  // slashes fail here too, so an extension cannot add a folder to a file name.
  for (const char c : value.substr(1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// A field changes only after its value has passed its check. Calling again with the same name
// replaces the earlier value, which is what lets the command line override the settings file.
bool ApplyOption(ProgramOptions& o, std::string_view name, std::string_view value, bool hasValue,
                 std::string& error) {
  // Refuses both a missing value and an empty one, so "state-dir" and "state-dir=" give the same
  // error.
  const auto needValue = [&]() {
    if (hasValue && !value.empty()) return true;
    error = "the option " + std::string(name) + " needs a value";
    return false;
  };
  const auto bad = [&]() {
    error = "a bad value for " + std::string(name) + ": " + std::string(value);
    return false;
  };
  if (name == "main-port" || name == "admin-port") {
    if (!needValue()) return false;
    uint16_t port = 0;
    // Port 0 is accepted. The ready file reports the ports the manager gives, not the ones set
    // here.
    if (!ParseNumber<uint16_t>(value, 0, 65535, port)) return bad();
    (name == "main-port" ? o.MainPort : o.AdminPort) = port;
  } else if (name == "main-address" || name == "admin-address") {
    if (!needValue()) return false;
    (name == "main-address" ? o.MainAddress : o.AdminAddress) = std::string(value);
  } else if (name == "state-dir") {
    if (!needValue()) return false;
    o.StateDir = std::string(value);
  } else if (name == "exchange-dir") {
    if (!needValue()) return false;
    o.ExchangeDir = std::string(value);
  } else if (name == "encrypted-only") {
    if (!ParseFlag(value, hasValue, o.EncryptedOnly)) return bad();
  } else if (name == "allow-built-in-passwords") {
    if (!ParseFlag(value, hasValue, o.AllowBuiltInPasswords)) return bad();
  } else if (name == "max-message-size") {
    if (!needValue()) return false;
    // The limits are 4096 and 1073741824 bytes; the default of 67108864 lies between them.
    if (!ParseNumber<uint32_t>(value, 4096, 1u << 30, o.MaxMessageSize)) return bad();
  } else if (name == "encryption-password-file") {
    if (!needValue()) return false;
    o.EncryptionPasswordFile = std::string(value);
  } else if (name == "config-password-file") {
    if (!needValue()) return false;
    o.ConfigPasswordFile = std::string(value);
  } else if (name == "admin-password-file") {
    if (!needValue()) return false;
    o.AdminPasswordFile = std::string(value);
  } else if (name == "ready-file") {
    if (!needValue()) return false;
    o.ReadyFile = std::string(value);
  } else if (const auto* ext = std::find_if(std::begin(kExtensionOptions), std::end(kExtensionOptions),
                                            [&](const ExtensionOption& e) { return name == e.Name; });
             ext != std::end(kExtensionOptions)) {
    if (!needValue()) return false;
    if (!IsExtension(value)) return bad();
    // Writes through the entry's member pointer: "table-blob-extension" sets
    // TableFiles.TableBlobExtension.
    o.TableFiles.*(ext->Field) = std::string(value);
  } else {
    error = "unknown option or key: " + std::string(name);
    return false;
  }
  return true;
}

// Stops at the first bad line and puts its number before the error. The lines above it have
// already changed the options by then, so the caller must not use them after false.
bool ParseOptionsText(std::string_view text, ProgramOptions& options, std::string& error) {
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack its line break; the rest then becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits the line, so a value may contain more of them. Without one the
    // whole line is the key and counts as having no value: "encrypted-only" alone switches the
    // flag on, while "main-port" alone is an error. A "#" after the start of a line belongs to the
    // value.
    const size_t eq = line.find('=');
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));
    // These two names work on the command line only; a settings file can neither pull in another
    // file nor ask for secrets.
    if (key.empty() || key == "config" || key == "make-secrets" ||
        !ApplyOption(options, key, value, eq != std::string_view::npos, error)) {
      if (key.empty() || key == "config" || key == "make-secrets") error = "unknown option or key: " + std::string(key);
      error = "line " + std::to_string(lineNumber) + ": " + error;
      return false;
    }
  }
  return true;
}

// Options are collected first and applied last, because --config may stand anywhere among them.
// With "main-port = 7000" in the file, "--main-port 8000 --config f" still gives 8000.
bool ParseCommandLine(int argc, char** argv, ProgramOptions& options, std::string& error) {
  struct Item {
    std::string Name, Value;
    bool HasValue;
  };
  std::vector<Item> items;
  std::string configFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") {
      error = "unexpected argument: " + std::string(arg);
      return false;
    }
    arg.remove_prefix(2);
    Item item{std::string(arg), {}, false};
    const size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      item.Name = std::string(arg.substr(0, eq));
      item.Value = std::string(arg.substr(eq + 1));
      item.HasValue = true;
    }
    // A flag does not take the next argument as its value: "--encrypted-only=false" works, but
    // "--encrypted-only false" ends with "false" as an unexpected argument.
    const bool flag = item.Name == "encrypted-only" || item.Name == "allow-built-in-passwords";
    // Other options written without "=" take the next argument as it is, even one that begins with
    // "--".
    if (!item.HasValue && !flag && i + 1 < argc) {
      item.Value = argv[++i];
      item.HasValue = true;
    }
    if (item.Name == "config") {
      if (!item.HasValue || item.Value.empty()) {
        error = "the option config needs a value";
        return false;
      }
      // When --config is given more than once, only the last file is read.
      configFile = item.Value;
    } else if (item.Name == "make-secrets") {
      if (!item.HasValue || item.Value.empty()) {
        error = "the option make-secrets needs a value";
        return false;
      }
      options.MakeSecretsDir = item.Value;
    } else {
      items.push_back(std::move(item));
    }
  }
  if (!configFile.empty()) {
    std::ifstream in(configFile, std::ios::binary);
    if (!in) {
      error = "cannot read " + configFile;
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (!ParseOptionsText(text.str(), options, error)) {
      error = configFile + ", " + error;
      return false;
    }
  }
  for (const Item& item : items)
    if (!ApplyOption(options, item.Name, item.Value, item.HasValue, error)) return false;
  return true;
}

// ---- Secrets -------------------------------------------------------------------

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("cannot open the secret file", path);
    return false;
  }
  struct stat st{};
  // The checks use the open descriptor, so they hold for the very file that is read, even if the
  // name is replaced meanwhile. The mask 07777 covers the set-id and sticky bits as well, and the
  // mode must match exactly: 0400 is refused too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600) {
    ::close(fd);
    error = "the secret file " + path + " must be a regular file of this user with mode 0600";
    return false;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      error = ErrnoText("cannot read the secret file", path);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Ends the reading of an oversized file early; at most 4608 characters are ever held, and the
    // length check below then refuses them.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  // Removes one line feed and then one carriage return: "abc\r\n" gives "abc", while "abc\n\n"
  // keeps one line feed as part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // The login block gives a password at most 255 characters.
  if (text.empty() || text.size() > 255) {
    error = "the secret file " + path + " must hold 1 to 255 characters";
    return false;
  }
  secret = std::move(text);
  return true;
}

// Files made before a failure stay in the folder, so another call there stops at the first one
// that exists.
bool MakeSecrets(const std::string& folder, std::string& error) {
  if (sodium_init() < 0) {
    error = "the random source cannot be had";
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = ErrnoText("cannot make", folder);
    return false;
  }
  for (const char* name : {"encryption.secret", "config.secret", "admin.secret"}) {
    const std::string path = folder + "/" + name;
    // O_EXCL makes the open fail if the name exists, so a secret already in use is not
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = ErrnoText("cannot make the secret file", path);
      return false;
    }
    unsigned char random[24];
    randombytes_buf(random, sizeof random);
    // 24 random bytes become 48 hex digits and a terminating zero, 49 in all. The secret is thus
    // well within the 255 characters ReadSecretFile allows.
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    sodium_memzero(random, sizeof random);
    // The umask can take bits away from the mode given to open, and ReadSecretFile accepts exactly
    // 0600, so the mode is set again here.
    const bool ok = ::fchmod(fd, 0600) == 0 && WriteWhole(fd, std::string(hex) + "\n") && ::fsync(fd) == 0;
    sodium_memzero(hex, sizeof hex);
    ::close(fd);
    if (!ok) {
      error = ErrnoText("cannot write the secret file", path);
      return false;
    }
  }
  return true;
}

// ---- Log ring ------------------------------------------------------------------

void LogRing::Add(const dbengine::TOVDBServerLogRecord& record) {
  std::lock_guard<std::mutex> g(mutex_);
  // Once the ring is full, each new record shifts the numbers: what was record 2 becomes record 1.
  if (records_.size() >= capacity_) records_.pop_front();
  records_.push_back(record);
}

int32_t LogRing::Count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int32_t>(records_.size());
}

// Count and Record lock separately, so records may arrive between the two calls and a number may
// then name a newer record. The result is a copy, because the stored one may be dropped as soon as
// the lock is released.
dbengine::TOVDBServerLogRecord LogRing::Record(int32_t number) const {
  std::lock_guard<std::mutex> g(mutex_);
  if (number < 1 || static_cast<size_t>(number) > records_.size()) return {};
  return records_[static_cast<size_t>(number - 1)];
}

std::string LogRing::Line(const dbengine::TOVDBServerLogRecord& r) {
  // A text is a length byte followed by that many characters: with 5 in r[10], the text is r[11]
  // to r[15].
  const auto text = [&r](size_t at) { return std::string(reinterpret_cast<const char*>(&r[at + 1]), r[at]); };
  // Copied bytewise because a record is a plain byte array whose fields need not be aligned; the
  // 16-bit one below starts at the odd offset 375.
  const auto u32 = [&r](size_t at) {
    uint32_t v;
    std::memcpy(&v, &r[at], 4);
    return v;
  };
  uint16_t request;
  std::memcpy(&request, &r[375], 2);
  static const char* types[] = {"information", "warning", "error"};
  // A type above 2 shows as "?" rather than reading past the three names. The parts added below
  // are left out when their number or length byte is zero.
  std::string line = std::string("ovdbsrvr: ") + (r[8] < 3 ? types[r[8]] : "?") + " [" + std::to_string(r[9]) +
                     "] " + text(10);
  if (u32(412) != 0) line += " session=" + std::to_string(u32(412));
  if (r[344] != 0) line += " user=" + text(344);
  if (r[282] != 0) line += " address=" + text(282);
  if (request != 0) line += " request=" + text(377);
  // Control characters of a peer's texts stay off the terminal.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return line;
}

// ---- The run -------------------------------------------------------------------

namespace {

void Say(const std::string& text) { std::fprintf(stderr, "ovdbsrvr: %s\n", text.c_str()); }

// The line goes to a temporary name in the same folder and is then renamed, so a program waiting
// for the file finds either no new file or the complete line, such as "main=12005 admin=12006".
bool WriteReadyFile(const std::string& path, uint16_t mainPort, uint16_t adminPort) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteWhole(fd, "main=" + std::to_string(mainPort) + " admin=" + std::to_string(adminPort) + "\n");
  ::close(fd);
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  if (!ParseCommandLine(argc, argv, options, error)) {
    Say(error);
    return 2;
  }
  // Ends before any folder is entered or lock taken, so secrets can be made while a server is
  // running.
  if (!options.MakeSecretsDir.empty()) {
    if (!MakeSecrets(options.MakeSecretsDir, error)) {
      Say(error);
      return 2;
    }
    Say("secrets written to " + options.MakeSecretsDir);
    return 0;
  }

  // Secrets, read before anything starts.
  std::string encryptionPassword, configPassword, adminPassword;
  // One missing file name out of the three is enough to set this. Relative secret file names are
  // resolved against the starting folder, as the change to the state folder comes later.
  bool builtIn = false;
  for (auto [file, secret] : {std::pair{&options.EncryptionPasswordFile, &encryptionPassword},
                              std::pair{&options.ConfigPasswordFile, &configPassword},
                              std::pair{&options.AdminPasswordFile, &adminPassword}}) {
    if (file->empty()) {
      builtIn = true;
    } else if (!ReadSecretFile(*file, *secret, error)) {
      Say(error);
      return 2;
    }
  }
  if (builtIn && !options.AllowBuiltInPasswords) {
    Say("refusing to start with built-in passwords: give the secret files (--make-secrets makes them) or "
        "--allow-built-in-passwords");
    return 2;
  }

  // Names given relative to where the program started.
  if (!options.ReadyFile.empty() && options.ReadyFile.front() != '/') {
    // Must happen before the chdir below, or the ready file would land in the state folder.
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) options.ReadyFile = std::string(here) + "/" + options.ReadyFile;
  }
  if (!options.StateDir.empty()) {
    if (::mkdir(options.StateDir.c_str(), 0700) != 0 && errno != EEXIST) {
      Say(ErrnoText("cannot make the state folder", options.StateDir));
      return 2;
    }
    // From here on relative names are resolved in the state folder: the exchange folder, the lock
    // and the pid file all rely on it.
    if (::chdir(options.StateDir.c_str()) != 0) {
      Say(ErrnoText("cannot enter the state folder", options.StateDir));
      return 2;
    }
  }
  // The exchange folder: made private when missing, kept as an absolute
  // name whatever the current folder becomes.
  if (::mkdir(options.ExchangeDir.c_str(), 0700) != 0 && errno != EEXIST) {
    Say(ErrnoText("cannot make the exchange folder", options.ExchangeDir));
    return 2;
  }
  // The name is never empty here, since it has a default and ApplyOption refuses an empty value.
  // With the state folder /srv/db, the default becomes /srv/db/exchange.
  if (options.ExchangeDir.front() != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) options.ExchangeDir = std::string(here) + "/" + options.ExchangeDir;
  }
  // One server per state folder.
  const int lock = ::open("ovdbsrvr.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock belongs to the open descriptor, not to the file's existence, so the kernel frees it
  // even after a crash and a leftover file does no harm. LOCK_NB makes a second start fail at once
  // instead of waiting.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Say("another server runs in this state folder");
    if (lock >= 0) ::close(lock);
    return 1;
  }
  {
    // Written only once the lock is held, so a refused second start leaves the running server's
    // pid file alone. Failing to write it does not stop the start.
    const int pid = ::open("ovdbsrvr.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (pid >= 0) {
      WriteWhole(pid, std::to_string(::getpid()) + "\n");
      ::close(pid);
    }
  }

  // The signals of the stop are taken by sigwait below, in no other thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask of the thread that creates them, so this must come before the engine
  // exists. In a thread without the mask, a signal would end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int status = 0;
  {
    // Declared before the engine because the hooks hold a reference to it: locals are destroyed in
    // reverse order, so the ring outlives the engine.
    LogRing ring;
    dbengine::TOVDBEngineManager engine;
    engine.IsServerEngine = true;
    // Only the twelve extension fields are copied; the engine's other settings keep their own
    // values.
    for (const ExtensionOption& e : kExtensionOptions) engine.Settings.*(e.Field) = options.TableFiles.*(e.Field);
    engine.Settings.ClientFileFolders.insert(engine.Settings.ClientFileFolders.begin(), options.ExchangeDir);
    // Formatting and writing happen outside the ring's lock, so a slow terminal does not block
    // those who read the ring.
    engine.Hooks.ServerLogEvent = [&ring](const dbengine::TOVDBServerLogRecord& record) {
      ring.Add(record);
      const std::string line = LogRing::Line(record) + "\n";
      (void)::write(STDERR_FILENO, line.data(), line.size());
    };
    engine.Hooks.ServerLogCount = [&ring](int32_t& count) { count = ring.Count(); };
    engine.Hooks.ServerLogRecord = [&ring](int32_t number, dbengine::TOVDBServerLogRecord& record) {
      record = ring.Record(number);
    };
    if (builtIn) Say("warning: running with built-in passwords; anyone who knows them can use this server");

    dbengine::server::TOVDBServerHostSettings host;
    // Without a password file the host settings keep their own default administrator password.
    if (!adminPassword.empty()) host.DefaultAdminPassword = adminPassword;
    host.MaxMessageSize = options.MaxMessageSize;
    // The factory is set on the class, not on this engine, and may outlive this block; it
    // therefore captures the host settings by value.
    dbengine::TOVDBEngineManager::SetServerManagerFactory(
        [host](dbengine::TOVDBEngineManager& e, const dbengine::TOVDBServerSettings& s)
            -> std::unique_ptr<dbengine::TOVDBServerManager> {
          return std::make_unique<dbengine::server::TOVDBServerManager>(e, s, host);
        });
    dbengine::TOVDBServerSettings server;
    server.ServerMainAddress = options.MainAddress;
    server.ServerMainPort = options.MainPort;
    server.ServerAdminAddress = options.AdminAddress;
    server.ServerAdminPort = options.AdminPort;
    server.ServerEncryptedOnly = options.EncryptedOnly;
    server.ServerEncryptionPassword = encryptionPassword;
    server.ServerConfigPassword = configPassword;
    try {
      engine.Startup(engine.Settings.LockFileName, server);
      engine.StartAdminServer();
      engine.StartMainServer();
      // The ready file is written only after both start calls have returned, so its presence means
      // the ports can be used. If writing it fails, the server runs on with a message.
      auto* manager = dynamic_cast<dbengine::server::TOVDBServerManager*>(engine.ServerManager());
      if (manager != nullptr && !options.ReadyFile.empty() &&
          !WriteReadyFile(options.ReadyFile, manager->MainPort(), manager->AdminPort()))
        Say("cannot write the ready file " + options.ReadyFile);
      int signal = 0;
      // A signal that came during the start is still pending because of the mask, so this returns
      // at once and the stop follows.
      sigwait(&stopSignals, &signal);
      Say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    } catch (const std::exception& e) {
      Say(std::string("cannot run the server: ") + e.what());
      status = 1;
    }
    // Runs after a failed start as well, to undo whatever had been started. Its own try keeps an
    // error here from skipping the clearing and unlocking below.
    try {
      engine.Shutdown();  // closes both ports, ends every connection, saves the configuration
    } catch (const std::exception& e) {
      Say(std::string("error while stopping: ") + e.what());
      status = 1;
    }
  }
  // The engine is already destroyed at this point, and the lock is released last, so another
  // server can enter the folder only when this one has finished with it.
  std::fill(encryptionPassword.begin(), encryptionPassword.end(), '\0');
  std::fill(configPassword.begin(), configPassword.end(), '\0');
  std::fill(adminPassword.begin(), adminPassword.end(), '\0');
  ::unlink("ovdbsrvr.pid");
  ::close(lock);
  return status;
}

}  // namespace ov::ovdbsrvr
