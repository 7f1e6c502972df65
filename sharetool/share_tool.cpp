/*
 * Publishes the data folder as a user share under a fixed name and keeps a log of the run.
 * RunShareTool collects the log lines in a vector that VerifyAndSharetool extends as it goes, then
 * hands them to SaveLog, which replaces the previous log file as a whole. Failures to list or add
 * shares travel as exceptions up to VerifyAndSharetool, which turns them into a log line and a
 * false result.
 */
#include "sharetool/share_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shares.h"
#include "platform/text.h"

#ifndef OV_FILE_VERSION
#error "OV_FILE_VERSION must name the build's version"
#endif

namespace ov::sharetool {

namespace {

constexpr const char* kGeneralKey = "\\Software\\Orvane Software\\Orvane Fax Server\\Version 3\\General";

const char* BoolToYesNo(bool value) { return value ? "Yes" : "No"; }
const char* BoolToTrueFalse(bool value) { return value ? "True" : "False"; }

// The share of our name, in any letter case; raises when the shares cannot
// be listed.
bool FindShare(platform::UserShare& found) {
  std::vector<platform::UserShare> shares;
  std::string error;
  if (!platform::ListUserShares(shares, &error)) throw std::runtime_error(error);
  for (auto& share : shares) {
    if (platform::SameTextCp1252(share.Name, kShareName)) {
      // `found` is written only on a match; when the answer is false it keeps its old contents.
      found = std::move(share);
      return true;
    }
  }
  return false;
}

// Adding replaces a share of the same name, so one call sets the path and
// the whole access list. Guests stay out: the share holds every table.
void Publish(const std::string& path, const std::string& comment) {
  // S-1-1-0 is the well-known SID of Everyone.
  std::string error;
  if (!platform::AddUserShare(kShareName, path, comment, {{"S-1-1-0", 'F'}}, false, &error))
    throw std::runtime_error(error);
}

// Owns one descriptor and closes it on every way out of a scope. After release the caller must
// close it, which lets SaveLog see the result of close.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// A missing key, a missing value and an empty value all lead to the default path.
std::string GetDataPath() {
  platform::Registry registry(platform::KEY_READ);
  registry.SetRootKey(platform::HKEY_CURRENT_USER);
  std::string path;
  if (registry.OpenKeyReadOnly(kGeneralKey) && registry.ValueExists("Data Path"))
    path = registry.ReadString("Data Path");
  return path.empty() ? platform::DefaultDataPath() : path;
}

bool VerifyAndSharetool(std::vector<std::string>& log) {
  try {
    log.emplace_back("function VerifyAndSharetool");
    const std::string sPathToShare = GetDataPath();
    log.push_back("sPathToShare: " + sPathToShare);
    platform::UserShare share;
    bool valid = FindShare(share);
    log.push_back(std::string("ShareValid: ") + BoolToYesNo(valid));
    if (valid) {
      // Exactly: in other letter case a path names another folder here.
      const bool samePath = share.Path == sPathToShare;
      log.push_back(std::string("IsTextEqual(sSharePath,sPathToShare): ") + BoolToYesNo(samePath));
      if (!samePath) log.push_back("Setting share path to: " + sPathToShare);
      log.emplace_back("Calling: Share.Acl.SetFileAccess(Everyone,true)");
      // Publishes even when the path already matches, since the access list may differ. The
      // existing comment is passed on because adding replaces the whole share.
      Publish(sPathToShare, share.Comment);
    } else {
      log.emplace_back("Calling: MadSecurity.NewShare(sPathToShare,SERVER_SHARE_NAME).Acl.SetFileAccess(Everyone,true)");
      Publish(sPathToShare, "");
    }
    // Lists the shares again, so the result tells what is there now and not merely that the call
    // succeeded.
    valid = FindShare(share);
    log.push_back(std::string("VerifyAndSharetool result: ") + BoolToTrueFalse(valid));
    return valid;
  } catch (const std::exception& e) {
    // The lines logged before the failure stay, so the log shows which step was reached.
    log.push_back(std::string("Exception: ") + e.what());
    return false;
  }
}

std::string RunTimeLine(platform::TDateTime when) {
  return platform::FormatDateTime("mm/dd/yyyy hh:nn:ss am/pm", when, platform::InvariantFormatSettings());
}

std::string GetLogFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is to be ignored, as for every XDG folder.
  const std::string base = state && state[0] == '/' ? std::string(state) : platform::HomeDir() + "/.local/state";
  return base + "/orvane-fax-server";
}

// Writes a temporary file in the same folder and renames it over the log, so a reader finds either
// the old log or the complete new one.
bool SaveLog(const std::string& folder, const std::vector<std::string>& lines) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(folder).parent_path();
  // The error is not looked at here: if the parent is still missing, the mkdir below fails.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // The checks and file operations below go through this descriptor, so they concern one and the
  // same folder even if its path is renamed meanwhile. O_NOFOLLOW refuses a link in place of the
  // folder.
  const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // A folder that existed before may be open to others: 0755 & 077 leaves 055, so the mode is set
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return false;

  std::string text;
  for (const auto& line : lines) text += line + "\n";

  std::random_device random;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = "." + std::string(kLogFileName) + "." + std::to_string(random()) + ".tmp";
    // O_EXCL makes an existing name fail with EEXIST, and only that error leads to another random
    // name.
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  FileDescriptor file(fd);
  const platform::IoResult written = platform::WriteFull(file.get(), text.data(), text.size());
  // The data must be on disk before the rename, or a crash could leave the log's name on an
  // incomplete file.
  bool ok = written.Count == text.size() && ::fsync(file.get()) == 0;
  // close stands first so that it runs even after a failed write; release keeps the destructor
  // from closing the descriptor a second time.
  ok = ::close(file.release()) == 0 && ok;
  // rename replaces whatever is at the name, a link included, without following it.
  ok = ok && ::renameat(dir.get(), temp.c_str(), dir.get(), kLogFileName) == 0;
  if (!ok) ::unlinkat(dir.get(), temp.c_str(), 0);
  return ok;
}

int RunShareTool() {
  std::vector<std::string> log;
  log.push_back(RunTimeLine(platform::Now()));
  log.push_back(std::string("Version: ") + OV_FILE_VERSION);
  const bool valid = VerifyAndSharetool(log);
  // The exit code reports the share alone; a log that cannot be saved does not change it.
  SaveLog(GetLogFolder(), log);
  return valid ? 0 : 1;
}

}  // namespace ov::sharetool
