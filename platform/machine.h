// Facts about the computer the server runs on: its name, the operating system,
// memory, the user, virtualisation hints, and the TCP connection table with
// the program that owns each connection.
//
// Every fact is read from the kernel (/proc, /sys, uname) or /etc at the time
// of the call; nothing is cached. A fact that cannot be read gives the empty
// or false answer each function names, never an error, unless it says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov::platform {

// The host name as gethostname gives it; empty when it cannot be read.
std::string HostName();

// /etc/os-release (else /usr/lib/os-release). `found` is false when neither
// file can be read; each field is empty when the file lacks it.
struct OsRelease {
  bool found = false;
  std::string name;        // NAME
  std::string prettyName;  // PRETTY_NAME
  std::string version;     // VERSION
  std::string versionId;   // VERSION_ID
  std::string variant;     // VARIANT, the edition ("Server Edition")
  std::string id;          // ID
};
OsRelease ReadOsRelease();
// The same from the text of such a file.
OsRelease ParseOsRelease(std::string_view text);

// uname, with the leading numbers of the release ("6.1.0-18-amd64" gives
// 6, 1 and 0; a missing number is 0).
struct KernelInfo {
  bool found = false;
  std::string sysname, release, version, machine;
  int major = 0, minor = 0, patch = 0;
};
KernelInfo ReadKernelInfo();

// True when this is a 32-bit program on a 64-bit kernel.
bool Is32BitProcessOn64BitKernel();

// The resident set of this process in bytes (/proc/self/statm).
bool ProcessResidentBytes(uint64_t& bytes);
// MemAvailable of /proc/meminfo in bytes.
bool AvailablePhysicalMemoryBytes(uint64_t& bytes);

// The login name of the effective user; raises std::system_error with the
// system's text when it cannot be found.
std::string CurrentUserName();

// Firmware identification from /sys/class/dmi/id; empty texts when absent
// (containers, most non-x86 machines).
struct DmiFacts {
  std::string sysVendor, productName, biosVendor, biosVersion;
};
DmiFacts ReadDmiFacts();
// The CPU's "running under a hypervisor" flag (CPUID leaf 1, ECX bit 31);
// false on other architectures.
bool CpuHypervisorFlag();

// One TCP connection of the system. `state` uses the Windows numbering of TCP
// states: 1 closed, 2 listen, 3 SYN sent, 4 SYN received, 5 established,
// 6 FIN wait 1, 7 FIN wait 2, 8 close wait, 9 closing, 10 last ACK,
// 11 time wait, 12 delete TCB.
struct TcpConnection {
  bool ipv6 = false;
  std::string localAddress;   // dotted IPv4, or IPv6 text (IPv4-mapped ones as dotted IPv4)
  uint16_t localPort = 0;
  std::string remoteAddress;
  uint16_t remotePort = 0;
  int state = 0;
  uint64_t inode = 0;         // the socket's inode; 0 for sockets no process holds
  pid_t pid = 0;              // owning process; 0 when unknown
  std::string processPath;    // its program file; empty when it cannot be read
};

// Every TCP connection, the IPv4 table first, each table sorted by local
// address, local port, remote address and remote port, with the owning
// process found through /proc/*/fd. Processes of other users are found only
// with the rights to read their descriptors (root).
std::vector<TcpConnection> ReadTcpConnections();
// The rows of a /proc/net/tcp or /proc/net/tcp6 text, in file order, without owners.
std::vector<TcpConnection> ParseProcNetTcp(std::string_view text, bool ipv6);

}  // namespace ov::platform
