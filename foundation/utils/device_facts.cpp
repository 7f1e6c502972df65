// Facts about the computer and its devices, over the platform layers.
#include "foundation/utils/device_facts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "foundation/utils/machine_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/com_ports.h"
#include "platform/format.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/printing.h"

#ifndef OV_FILE_VERSION
#error "OV_FILE_VERSION must name the build's version"
#endif

namespace ov::foundation {
namespace {

// Opens the device of COM port n as the serial layer does; -1 with errno set on failure.
int OpenComDevice(int n) {
  std::string device = platform::ComPortDevice(n);
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
  // from becoming the controlling terminal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // The lock is tried without waiting, so a port held elsewhere fails at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    // Set after the close, which may change errno itself. Callers get EBUSY for a refused lock
    // instead of flock's own code.
    errno = EBUSY;
    return -1;
  }
  return fd;  // closing the descriptor releases the lock
}

}  // namespace

// ---- operating system ---------------------------------------------------------

bool GetOsVersionInfo(TOSVersionInfoEx& info) {
  platform::KernelInfo k = platform::ReadKernelInfo();
  if (!k.found) return false;
  // Clears whatever the caller's record held, so suite mask and product type end up 0. On failure
  // above, the record is left as it was.
  info = TOSVersionInfoEx{};
  info.dwMajorVersion = static_cast<uint32_t>(k.major);
  info.dwMinorVersion = static_cast<uint32_t>(k.minor);
  info.dwBuildNumber = static_cast<uint32_t>(k.patch);
  info.dwPlatformId = VER_PLATFORM_LINUX;
  return true;
}

bool IsWow64() { return platform::Is32BitProcessOn64BitKernel(); }

std::string WindowsVersionNameOf(const TOSVersionInfoEx& info, bool wow64) {
  // A record from GetOsVersionInfo carries VER_PLATFORM_LINUX and so leaves here with an empty
  // name.
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT && info.dwPlatformId != VER_PLATFORM_WIN32_WINDOWS) return {};
  const bool nt = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  const bool workstation = info.wProductType == VER_NT_WORKSTATION;
  const uint32_t minor = info.dwMinorVersion;
  switch (info.dwMajorVersion) {
    case 3:
      return "Windows NT3";
    case 4:
      // Major version 4 is shared by both platform kinds, so the platform decides before the minor
      // number does.
      if (nt) return "Windows NT4";
      if (minor == 0) return "Windows 95";
      if (minor == 10) return "Windows 98";
      if (minor == 90) return "Windows ME";
      return {};
    case 5:
      if (minor == 0) return "Windows 2000";
      if (minor == 1) return "Windows XP";
      if (minor == 2) {
        if (info.wSuiteMask == 0x8000) return "Windows Home Server";
        if (workstation && wow64) return "Windows XP x64";
        return "Windows Server 2003";
      }
      return {};
    case 6:
      // Any product type other than VER_NT_WORKSTATION, including an unset 0, takes the server
      // name.
      if (minor == 0) return workstation ? "Windows Vista" : "Windows Server 2008";
      if (minor == 1) return workstation ? "Windows 7" : "Windows Server 2008 R2";
      if (minor == 2) return workstation ? "Windows 8" : "Windows Server 2012";
      if (minor == 3) return "Windows 8.1";
      if (minor == 4) return "Windows 10";
      return {};
    default:
      return {};
  }
}

std::string WindowsVersionName() {
  TOSVersionInfoEx info;
  if (!GetOsVersionInfo(info)) return {};
  std::string name = WindowsVersionNameOf(info, IsWow64());
  // Runs last so that the os-release name wins over the table's. When the kernel numbers cannot be
  // read, the function has already returned empty and os-release is not consulted.
  ReadWindowsProductName(name);
  return name;
}

void ReadWindowsProductName(std::string& name) {
  platform::OsRelease os = platform::ReadOsRelease();
  if (!os.prettyName.empty())
    name = os.prettyName;
  else if (!os.name.empty())
    name = os.name;
}

void WindowsEditionText(std::string& text) {
  platform::OsRelease os = platform::ReadOsRelease();
  if (!os.found) return;
  // The version is added only to the plain name, not to the pretty name. Without a pretty name,
  // name "Foo", version "12" and variant "Server" give "Foo 12 Server".
  text = !os.prettyName.empty() ? os.prettyName : os.version.empty() ? os.name : os.name + " " + os.version;
  if (!os.variant.empty()) text += " " + os.variant;
}

std::string WindowsVersionText() {
  std::string text;
  WindowsEditionText(text);
  // The kernel numbers are only the fallback, for example "6.1.0".
  if (!text.empty()) return text;
  TOSVersionInfoEx info;
  if (!GetOsVersionInfo(info)) return {};
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string GetFileVersionText(const std::string& file) {
  std::error_code ec;
  std::string self = platform::ExecutablePath();
  // The comparison is by file identity, not by text, so a relative path or a symbolic link to the
  // running program matches too. With the error code argument, a missing file gives false instead
  // of an exception. Empty paths are ruled out beforehand.
  if (!file.empty() && !self.empty() && std::filesystem::equivalent(file, self, ec)) return OV_FILE_VERSION;
  return "Value Not Available";
}

// ---- names and sessions -------------------------------------------------------

std::string GetLocalComputerName() { return TWorkStationInfo::ComputerName(); }
std::string GetWindowsUserName() { return platform::CurrentUserName(); }
bool IsRemoteSession() { return TWorkStationInfo::RemoteSession(); }

bool IsTerminalServerSession() {
  TOSVersionInfoEx info;
  if (!GetOsVersionInfo(info)) return false;
  // Needs the terminal bit set and the single-user bit clear. GetOsVersionInfo leaves the mask at
  // 0, so this is false here and GetWorkstationName takes the computer name.
  bool multiUser = (info.wSuiteMask & VER_SUITE_TERMINAL) && !(info.wSuiteMask & VER_SUITE_SINGLEUSERTS);
  return multiUser && IsRemoteSession();
}

std::string GetWorkstationName() {
  return IsTerminalServerSession() ? TWorkStationInfo::ClientName() : TWorkStationInfo::ComputerName();
}
std::string GetStationComputerName() { return TWorkStationInfo::ComputerName(); }
std::string GetRemoteClientName() { return TWorkStationInfo::ClientName(); }

// ---- memory -------------------------------------------------------------------

bool GetProcessWorkingSet(uint64_t& bytes) { return platform::ProcessResidentBytes(bytes); }
bool GetAvailablePhysicalMemory(uint64_t& bytes) { return platform::AvailablePhysicalMemoryBytes(bytes); }

std::string MegabytesText(uint64_t bytes) {
  // 1048576 is 1024 times 1024, so 1572864 bytes show as 1.5 with the usual decimal point.
  return platform::FormatFloat("###,###,###,###,###,##0.0 MB", static_cast<double>(bytes) / 1048576.0);
}

void ProcessMemoryText(std::string& text) {
  uint64_t bytes = 0;
  if (GetProcessWorkingSet(bytes)) text = MegabytesText(bytes);
}

void FreeMemoryText(std::string& text) {
  uint64_t bytes = 0;
  if (GetAvailablePhysicalMemory(bytes)) text = MegabytesText(bytes);
}

// ---- services, ports, firewall, printers ----------------------------------------

bool IsServiceRunning(std::string_view name) { return TServiceHandler().ServiceStateOf("", name) == SERVICE_RUNNING; }

void EnsureServiceRunning(std::string_view name) {
  // Any state other than SERVICE_RUNNING leads to a start request.
  if (!IsServiceRunning(name)) TServiceHandler().StartServiceAndWait("", name);
}

bool ComPortAvailable(int n) {
  if (n <= 0) return false;
  int fd = OpenComDevice(n);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Relies on the errno that OpenComDevice left, so no call that could change it may come in
  // between.
  return errno == EBUSY || errno == EACCES;  // there, but held or not ours to open
}

bool ComPortExists(int n, int& errorCode, std::string& errorText) {
  // A number of 0 or less does not reach the device map: the comma expression sets ENOENT and
  // yields -1, and the failure path below then reports it like a missing device.
  int fd = n > 0 ? OpenComDevice(n) : (errno = ENOENT, -1);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Saved first, since the calls that make the text may change errno. On success neither output is
  // touched.
  errorCode = errno;
  errorText = std::strerror(errorCode);
  return false;
}

bool IsFirewallPortOpen(int port, std::string& errorText) {
  try {
    // A plain refusal by the firewall leaves errorText as it was; only an exception fills it. A
    // caller that clears the text first can tell the two apart.
    return TTcpPortMan().IsPortAllowedByFirewall(port);
  } catch (const std::exception& e) {
    errorText = e.what();
    return false;
  }
}

bool PrinterExists(const std::string& name) { return platform::PrinterExists(name); }
std::string GetDefaultPrinterName() { return platform::DefaultPrinterName(); }
void SetDefaultPrinter(const std::string& name) { platform::SetDefaultPrinter(name); }

}  // namespace ov::foundation
