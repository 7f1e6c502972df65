// Facts about the computer, read from the kernel and /etc.
//
// /proc/net/tcp{,6} rows look like
//   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  0 12345 ..."
// with addresses as the hexadecimal of their in-memory 32-bit words (so the
// bytes of 127.0.0.1 print as 0100007F on a little-endian machine), ports in
// hexadecimal, the kernel's TCP state, the owner's uid, a time-out and the
// socket inode. A process holds a socket when one of its /proc/<pid>/fd
// entries links to "socket:[<inode>]".
#include "platform/machine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/utsname.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/process.h"

namespace ov::platform {
namespace fs = std::filesystem;
namespace {

// `ok` reports whether the file could be opened, so an empty file gives an empty text with `ok`
// true. The text is streamed to its end rather than sized first, because files under /proc report
// no useful length.
std::string ReadWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file that cannot be opened leaves `line` empty, so a caller sees the same result for a missing
// file and a blank first line.
std::string FirstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

// os-release values may be quoted with " or ' and use backslash escapes.
std::string UnquoteOsReleaseValue(std::string_view v) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // quote; such a value is returned as it stands.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // The bound leaves the closing quote out of reach: a backslash directly before it is copied
      // as a plain character. Elsewhere the backslash is dropped and its successor taken
      // literally, so "a\"b" in quotes becomes a"b.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// The Windows numbering of the kernel's TCP states (include/net/tcp_states.h).
int WindowsTcpState(int kernelState) {
  switch (kernelState) {
    case 1: return 5;   // ESTABLISHED
    case 2: return 3;   // SYN_SENT
    case 3: return 4;   // SYN_RECV
    case 4: return 6;   // FIN_WAIT1
    case 5: return 7;   // FIN_WAIT2
    case 6: return 11;  // TIME_WAIT
    case 7: return 1;   // CLOSE
    case 8: return 8;   // CLOSE_WAIT
    case 9: return 10;  // LAST_ACK
    case 10: return 2;  // LISTEN
    case 11: return 9;  // CLOSING
    case 12: return 4;  // NEW_SYN_RECV: a half-open request, SYN received
    // An unknown state is reported as closed, so the row stays in the table.
    default: return 1;
  }
}

bool ParseHex(std::string_view text, uint64_t& value) {
  // Sixteen digits are exactly 64 bits, so the multiplication below cannot overflow. Text refused
  // here leaves `value` untouched, whereas a bad digit later leaves the part read so far; use
  // `value` after a true result.
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

// "0100007F:1F90" (or 32 hex digits for IPv6) into an address text and a port.
bool ParseEndpoint(std::string_view text, bool ipv6, std::string& address, uint16_t& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, colon);
  uint64_t p = 0;
  // The port is printed as an ordinary number, so it needs no byte swapping: 1F90 is 8080. It is
  // stored before the address is checked, so a false result can still have changed `port`.
  if (!ParseHex(text.substr(colon + 1), p) || p > 0xFFFF) return false;
  port = static_cast<uint16_t>(p);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!ipv6) {
    uint64_t w = 0;
    if (addr.size() != 8 || !ParseHex(addr, w)) return false;
    uint32_t word = static_cast<uint32_t>(w);
    in_addr a{};
    std::memcpy(&a, &word, 4);
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  } else {
    if (addr.size() != 32) return false;
    in6_addr a{};
    // Each group of eight digits is a separate word in machine order, so the address has to be
    // rebuilt word by word and not as one run of 16 bytes.
    for (int i = 0; i < 4; ++i) {
      uint64_t w = 0;
      if (!ParseHex(addr.substr(static_cast<size_t>(i) * 8, 8), w)) return false;
      uint32_t word = static_cast<uint32_t>(w);
      std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, 4);
    }
    // An IPv4-mapped address carries the IPv4 address in its last four bytes, hence the offset 12.
    // The row keeps `ipv6` true although its text is dotted.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      ::inet_ntop(AF_INET, reinterpret_cast<char*>(&a) + 12, buf, sizeof buf);
    else
      ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  address = buf;
  return true;
}

// Sort key of a row: addresses as their bytes in network order, then ports.
std::tuple<std::string, uint16_t, std::string, uint16_t> SortKey(const TcpConnection& c) {
  auto bytes = [&](const std::string& text) {
    unsigned char b[16] = {};
    // IPv4 is tried first whatever table the row came from, since mapped addresses in the IPv6
    // table are dotted too. They get four-byte keys among the sixteen-byte ones.
    if (::inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
    ::inet_pton(AF_INET6, text.c_str(), b);
    return std::string(reinterpret_cast<char*>(b), 16);
  };
  return {bytes(c.localAddress), c.localPort, bytes(c.remoteAddress), c.remotePort};
}

// pid of every process holding one of `inodes`, where readable.
std::map<uint64_t, pid_t> OwnersOf(const std::vector<uint64_t>& inodes) {
  std::map<uint64_t, pid_t> owners;
  // Used as a set. It removes duplicates and zero inodes, which the size comparison that ends the
  // scan early depends on.
  std::map<uint64_t, bool> wanted;
  for (auto i : inodes)
    if (i != 0) wanted[i] = true;
  if (wanted.empty()) return owners;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A descriptor directory that may not be opened, or whose process has ended, yields an empty
    // range, and the scan goes on with the next process.
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      std::string target = fs::read_symlink(fd.path(), linkEc).string();
      if (linkEc || target.rfind("socket:[", 0) != 0) continue;
      // The 8 skips "socket:[", and strtoull stops at the closing bracket, so "socket:[12345]"
      // gives 12345.
      uint64_t inode = std::strtoull(target.c_str() + 8, nullptr, 10);
      // A socket can be held by several processes, for example after a fork. The first one met in
      // the order /proc lists them is kept as the owner.
      if (wanted.count(inode) && !owners.count(inode)) owners[inode] = static_cast<pid_t>(std::stol(name));
    }
    if (owners.size() == wanted.size()) break;
  }
  return owners;
}

}  // namespace

std::string HostName() {
  // The zeroed buffer and the length one short of it guarantee a terminating null even if the name
  // is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

OsRelease ParseOsRelease(std::string_view text) {
  OsRelease r;
  r.found = true;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first "=" leaves later ones in the value. When a key is repeated, its last
    // line wins.
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = UnquoteOsReleaseValue(std::string_view(line).substr(eq + 1));
    if (key == "NAME") r.name = value;
    else if (key == "PRETTY_NAME") r.prettyName = value;
    else if (key == "VERSION") r.version = value;
    else if (key == "VERSION_ID") r.versionId = value;
    else if (key == "VARIANT") r.variant = value;
    else if (key == "ID") r.id = value;
  }
  return r;
}

OsRelease ReadOsRelease() {
  // The second file is tried when the first cannot be opened; an empty first file still counts as
  // found.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    bool ok = false;
    std::string text = ReadWholeFile(file, ok);
    if (ok) return ParseOsRelease(text);
  }
  return {};
}

KernelInfo ReadKernelInfo() {
  KernelInfo k;
  utsname u{};
  if (::uname(&u) != 0) return k;
  k.found = true;
  k.sysname = u.sysname;
  k.release = u.release;
  k.version = u.version;
  k.machine = u.machine;
  int* parts[] = {&k.major, &k.minor, &k.patch};
  const char* p = u.release;
  // Reading stops at the first thing that is not a number followed by a dot, and the remaining
  // parts stay 0. "6.1.0-18-amd64" ends at the "-" after 0; "6.8-rc1" gives 6, 8 and 0.
  for (int* part : parts) {
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    *part = static_cast<int>(std::strtol(p, &end, 10));
    p = end;
    if (*p != '.') break;
    ++p;
  }
  return k;
}

bool Is32BitProcessOn64BitKernel() {
  if (sizeof(void*) != 4) return false;
  KernelInfo k = ReadKernelInfo();
  return k.machine == "x86_64" || k.machine == "aarch64";
}

bool ProcessResidentBytes(uint64_t& bytes) {
  std::ifstream in("/proc/self/statm");
  // The first two fields of statm count pages, so the resident figure is multiplied by the page
  // size below.
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return false;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  bytes = resident * static_cast<uint64_t>(page);
  return true;
}

bool AvailablePhysicalMemoryBytes(uint64_t& bytes) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Takes the rest of the line, usually " kB". Reading the unit with >> would swallow the next
    // key on lines that have none, such as the huge page counts.
    std::getline(in, unit);
    if (key == "MemAvailable:") {
      bytes = kb * 1024;
      return true;
    }
  }
  return false;
}

std::string CurrentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size. `pw` points into
  // this buffer, so the name must be copied into the returned string before the buffer goes away.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error code directly. A zero code with a null `found` means that the
  // user has no entry, which is reported separately as ENOENT.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "getpwuid_r");
  if (!found) throw std::system_error(ENOENT, std::generic_category(), "no user name for uid " + std::to_string(::geteuid()));
  return found->pw_name;
}

DmiFacts ReadDmiFacts() {
  const std::string dir = "/sys/class/dmi/id/";
  // The values are matched to the fields of DmiFacts by position, and all are strings, so a
  // changed order would compile unnoticed.
  return {FirstLineOf(dir + "sys_vendor"), FirstLineOf(dir + "product_name"), FirstLineOf(dir + "bios_vendor"),
          FirstLineOf(dir + "bios_version")};
}

bool CpuHypervisorFlag() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & (1u << 31)) != 0;
#else
  return false;
#endif
}

std::vector<TcpConnection> ParseProcNetTcp(std::string_view text, bool ipv6) {
  std::vector<TcpConnection> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // Columns are split at blanks and kept as text, as several hold colons or hexadecimal. The
    // inode is the tenth; a shorter row is skipped.
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    TcpConnection c;
    c.ipv6 = ipv6;
    uint64_t state = 0;
    if (!ParseEndpoint(local, ipv6, c.localAddress, c.localPort) || !ParseEndpoint(remote, ipv6, c.remoteAddress, c.remotePort) ||
        !ParseHex(st, state))
      continue;
    // The column is hexadecimal: "0A" is 10 for the kernel and becomes 2, listening.
    c.state = WindowsTcpState(static_cast<int>(state));
    c.inode = std::strtoull(inode.c_str(), nullptr, 10);
    rows.push_back(std::move(c));
  }
  return rows;
}

std::vector<TcpConnection> ReadTcpConnections() {
  std::vector<TcpConnection> all;
  for (bool v6 : {false, true}) {
    bool ok = false;
    std::string text = ReadWholeFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", ok);
    // One table may be absent, as on a kernel without IPv6; the other is still reported.
    if (!ok) continue;
    auto rows = ParseProcNetTcp(text, v6);
    // Sorting each table before appending it keeps the IPv4 rows ahead of the IPv6 ones.
    std::stable_sort(rows.begin(), rows.end(), [](const TcpConnection& a, const TcpConnection& b) { return SortKey(a) < SortKey(b); });
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  // All inodes are collected first so that one walk through /proc serves both tables.
  std::vector<uint64_t> inodes;
  for (const auto& c : all) inodes.push_back(c.inode);
  auto owners = OwnersOf(inodes);
  // Remembers the program file for each pid, an empty answer included, so a process with many
  // connections is looked up once.
  std::map<pid_t, std::string> paths;
  for (auto& c : all) {
    auto it = owners.find(c.inode);
    if (c.inode == 0 || it == owners.end()) continue;
    c.pid = it->second;
    auto p = paths.find(c.pid);
    if (p == paths.end()) p = paths.emplace(c.pid, ProcessExecutable(c.pid)).first;
    c.processPath = p->second;
  }
  return all;
}

}  // namespace ov::platform
