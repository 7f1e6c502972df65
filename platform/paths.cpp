/*
 * Resolves per-user and program folders from environment variables with fallbacks, and creates
 * temporary folders and files beneath them. An unset and an empty variable both select the
 * fallback, and the folder getters trim trailing separators so that callers can append "/name".
 * Creation failures are raised as std::system_error.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ov::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Turns "/tmp//" into "/tmp"; the size test keeps a lone "/" from becoming empty.
std::string WithoutTrailingDelim(std::string p) {
  while (p.size() > 1 && p.back() == kPathDelim) p.pop_back();
  return p;
}

}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) {
    // Without a usable HOME, the password entry of the real user id decides; failing that, the
    // result is "/".
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return WithoutTrailingDelim(home.empty() ? "/" : home);
}

std::string LocalAppDataDir() {
  std::string d = Env("XDG_DATA_HOME");
  return WithoutTrailingDelim(d.empty() ? HomeDir() + "/.local/share" : d);
}

std::string TempDir() {
  std::string d = Env("TMPDIR");
  return WithoutTrailingDelim(d.empty() ? "/tmp" : d);
}

std::string ProgramRootDir() {
  std::string d = Env("OV_ROOT");
  return WithoutTrailingDelim(d.empty() ? HomeDir() : d);
}

std::string DefaultDataPath() { return ProgramRootDir() + "/faxserver3/Data"; }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string MakePrivateTempDir(const std::string& prefix) {
  std::string templ = TempDir() + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  return std::string(buf.data());
}

std::string MakeUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  std::string name = folder + "/" + prefix + "XXXXXX" + suffix;
  // The suffix length tells mkostemps where the X end: 4 for ".pdf". The name is filled in place.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps " + folder + "/" + prefix);
  ::close(fd);
  return name;
}

std::string MakePrivateTempFile(const std::string& prefix, const std::string& suffix) {
  const std::string folder = MakePrivateTempDir(prefix);
  try {
    return MakeUniqueFile(folder, prefix, suffix);
  } catch (const std::system_error&) {
    ::rmdir(folder.c_str());
    throw;
  }
}

}  // namespace ov::platform
