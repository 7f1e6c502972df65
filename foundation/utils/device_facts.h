// Facts about the computer and its devices for the support report, the about
// box, notices and the settings dialog: operating system version and edition,
// computer, workstation and user names, memory, services, COM ports, the
// firewall and the printers.
//
// The operating system is Linux: its name and edition come from os-release,
// its version numbers from the kernel. The Windows version-name table is kept
// for version records of a Windows platform (none occur here), so the
// product name of os-release always names the system. There are no remote
// desktop or terminal server sessions, so the workstation name is this
// computer's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::foundation {

inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
inline constexpr uint32_t VER_PLATFORM_LINUX = 0x100;  // not a Windows platform
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint8_t VER_NT_SERVER = 3;
inline constexpr uint16_t VER_SUITE_TERMINAL = 0x0010;
inline constexpr uint16_t VER_SUITE_SINGLEUSERTS = 0x0100;

// The extended version record. Here: the kernel's release numbers, platform
// VER_PLATFORM_LINUX, and no service pack, suites or product type.
struct TOSVersionInfoEx {
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformId = 0;
  std::string szCSDVersion;
  uint16_t wServicePackMajor = 0;
  uint16_t wServicePackMinor = 0;
  uint16_t wSuiteMask = 0;
  uint8_t wProductType = 0;
};

bool GetOsVersionInfo(TOSVersionInfoEx& info);
// True for a 32-bit program on a 64-bit kernel.
bool IsWow64();
// The Windows version name of a version record; empty for any combination
// the table does not name, and for every non-Windows platform.
std::string WindowsVersionNameOf(const TOSVersionInfoEx& info, bool wow64);
// WindowsVersionNameOf this system, replaced by ReadWindowsProductName.
std::string WindowsVersionName();
// Replaces the name with the system's product name (os-release PRETTY_NAME,
// else NAME) when there is one; leaves it otherwise.
void ReadWindowsProductName(std::string& name);
// The edition text of the support report: the product name followed by a
// blank and the edition (os-release VARIANT) when there is one. Left
// unchanged when os-release cannot be read.
void WindowsEditionText(std::string& text);
// WindowsEditionText from an empty text; when that stays empty, the kernel's
// major, minor and patch numbers as "%d.%d.%d".
std::string WindowsVersionText();
// The file version of one of the server's programs: the build's version for
// the running program file; "Value Not Available" for any other file.
std::string GetFileVersionText(const std::string& file);

std::string GetLocalComputerName();
// The effective user's login name; raises std::system_error with the system's text.
std::string GetWindowsUserName();
bool IsRemoteSession();
// A remote session on a multi-user terminal server (never here).
bool IsTerminalServerSession();
// The name that stands for "this computer" in notices, log-in files and subjects.
std::string GetWorkstationName();
std::string GetStationComputerName();
std::string GetRemoteClientName();

bool GetProcessWorkingSet(uint64_t& bytes);
bool GetAvailablePhysicalMemory(uint64_t& bytes);
// Megabytes with one decimal, "###,###,###,###,###,##0.0 MB" with the global
// format settings; the text is left unchanged when the size cannot be read.
void ProcessMemoryText(std::string& text);
void FreeMemoryText(std::string& text);
std::string MegabytesText(uint64_t bytes);

bool IsServiceRunning(std::string_view name);
// Starts the service unless it runs; the telephony service "TapiSrv" has no
// counterpart here, so asking for it changes nothing.
void EnsureServiceRunning(std::string_view name);

// Whether COM port n (its device in the COM port map) exists, also when
// another program holds it; false for 0 and for a missing device.
bool ComPortAvailable(int n);
// Opens COM port n for reading and writing, exclusively (an advisory lock
// that the serial layer also takes), and closes it again. False with the
// system's error number and text when it cannot; a port held by another
// program gives EBUSY.
bool ComPortExists(int n, int& errorCode, std::string& errorText);

// The firewall's answer for a TCP port; any error gives False and its text
// (here always "Firewall check not available on this platform").
bool IsFirewallPortOpen(int port, std::string& errorText);

bool PrinterExists(const std::string& name);
std::string GetDefaultPrinterName();
// Makes an installed printer the user's default; any other name leaves the
// default as it was.
void SetDefaultPrinter(const std::string& name);

}  // namespace ov::foundation
