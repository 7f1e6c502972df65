/*
 * Manages a desktop entry in the user's autostart folder, which a desktop session reads at log-on
 * to start the server. Writing an entry removes the old one, makes the folder, builds the Exec
 * line and hands the text to the atomic writer. Both public operations return false with an error
 * text on failure. The atomic writer leaves its cause in errno, which the caller turns into that
 * text at once, before another call can change it.
 */
#include "foundation/settings/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace ov::foundation {

namespace {

constexpr const char* kEntryName = "orvane-fax-server.desktop";

std::string KeyNotAccessible() { return "The registry key " + AutoStartFolder() + " could not be accessed"; }

// True when the folder exists (made when missing) and is a folder.
bool OpenFolder() {
  std::error_code ec;
  std::filesystem::create_directories(AutoStartFolder(), ec);
  return std::filesystem::is_directory(AutoStartFolder(), ec);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt the write before a byte is out, so that case is tried again; a short
    // write continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& file, const std::string& text) {
  std::string temp = file + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file with mode 0600, hence the fchmod. The fsync comes before the rename,
  // so that a crash cannot leave the final name on a file whose data never reached the disk.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // close and unlink may both change errno, so the first failure is remembered here and put back
  // at the end.
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  const int err = ok ? errno : saved;
  ::unlink(temp.c_str());
  errno = err;
  return false;
}

std::string AutoStartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset, as the base directory specification demands.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::string AutoStartFile() { return AutoStartFolder() + "/" + kEntryName; }

std::string DesktopExecLine(const std::string& program, const std::string& arguments) {
  // Quoted as an argument of the Exec key, then escaped as a string value.
  std::string quoted = "\"";
  for (char c : program) {
    // The two passes add up: a $ in the path becomes \$ here and \\$ after the second loop. A % is
    // doubled because a single one starts a field code in an Exec key.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string line;
  for (char c : quoted) {
    if (c == '\\') line += '\\';
    line += c;
  }
  if (!arguments.empty()) line += " " + arguments;
  return line;
}

bool RemoveAutoStartValue(std::string& error) {
  std::error_code ec;
  const auto status = std::filesystem::status(AutoStartFolder(), ec);
  // A plain file in the folder's place must be caught here, because the unlink below would fail
  // with ENOTDIR, which counts as already removed.
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    error = KeyNotAccessible();
    return false;
  }
  if (::unlink(AutoStartFile().c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
  error = "The registry entry could not be deleted";
  return false;
}

bool WriteAutoStartValue(bool withStartupSwitch, std::string& error, const std::string& program) {
  std::string ignored;
  RemoveAutoStartValue(ignored);
  if (!OpenFolder()) {
    error = KeyNotAccessible();
    return false;
  }
  const std::string path = program.empty() ? platform::ExecutablePath() : program;
  // A line break in the path would end the Exec line early and let the rest be read as further
  // keys.
  if (path.find_first_of("\r\n") != std::string::npos || path.empty()) {
    error = "Auto Start entry could not be written to the registry the error was " +
            std::string(std::strerror(EINVAL));
    return false;
  }
  const std::string text = "[Desktop Entry]\nType=Application\nName=Orvane Fax Server\nExec=" +
                           DesktopExecLine(path, withStartupSwitch ? "-startup" : "") + "\nTerminal=false\n";
  if (!WriteFileAtomically(AutoStartFile(), text)) {
    error = "Auto Start entry could not be written to the registry the error was " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace ov::foundation
