/*
 * Checks what the program learns about its machine: the TCP connection table, the operating
 * system's release data, the kernel version, memory figures and the user's name. Two tests feed
 * fixed text to the parsers, so their results don't depend on the host. The others ask the live
 * system and compare the answer with something known independently, such as sockets the test
 * opened itself, a block of memory it has just filled, or the output of a system command.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace ov::platform {
namespace {
using namespace std::chrono_literals;

// Closes its descriptor at the end of the scope, so a failed ASSERT, which returns from the test
// early, doesn't leave the socket open.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

TEST(MachineTest, OwnListeningSocketAndConnectionAppearWithThisProgram) {
  Socket listener;
  // Port 0 lets the kernel pick a free port, which getsockname then reports, so the test can't
  // collide with a port already in use.
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  Socket client;
  // Succeeds without an accept call, because the kernel completes the handshake for a connection
  // waiting in the listen queue. That is why the client's row below is already established.
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto table = ReadTcpConnections();
  // State 2 is listening. The port alone wouldn't be enough, as the accepted end of the connection
  // has the same local port.
  auto listening = std::find_if(table.begin(), table.end(), [&](const TcpConnection& c) { return c.localPort == port && c.state == 2; });
  ASSERT_NE(listening, table.end());
  EXPECT_EQ(listening->localAddress, "127.0.0.1");
  EXPECT_EQ(listening->remoteAddress, "0.0.0.0");
  EXPECT_EQ(listening->pid, ::getpid());
  EXPECT_EQ(listening->processPath, ExecutablePath());
  // Matched by both ends: a closed connection of another test to a port of
  // the same number can still be in the table.
  sockaddr_in own{};
  socklen_t ownLen = sizeof own;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &ownLen);
  const uint16_t ownPort = ntohs(own.sin_port);
  auto outgoing = std::find_if(table.begin(), table.end(),
                               [&](const TcpConnection& c) { return c.remotePort == port && c.localPort == ownPort; });
  ASSERT_NE(outgoing, table.end());
  EXPECT_EQ(outgoing->state, 5);  // established
  EXPECT_EQ(outgoing->pid, ::getpid());
  // IPv4 rows come first, each table sorted by local address and port.
  auto firstV6 = std::find_if(table.begin(), table.end(), [](const TcpConnection& c) { return c.ipv6; });
  // Without any IPv6 row the range is empty and the check passes.
  EXPECT_TRUE(std::none_of(firstV6, table.end(), [](const TcpConnection& c) { return !c.ipv6; }));
}

TEST(MachineTest, ProcNetTcpRowsDecode) {
  // The kernel prints an IPv4 address as one hexadecimal number in the host's byte order, so on a
  // little-endian machine 0100007F reads backwards as 127.0.0.1. Ports are plain hexadecimal: 2EE7
  // is 12007.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2EE7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0F02000A:C350 2200A8C0:0050 02 00000000:00000000 00:00000000 00000000  1000        0 77 1 0\n"
      "   2: 0100007F:1F90 0100007F:D431 06 00000000:00000000 03:00000187 00000000     0        0 0 3 0\n"
      "   3: 0100007F:1F91 0100007F:D432 0C 00000000:00000000 00:00000000 00000000     0        0 0 3 0\n"
      "   4: garbage\n";
  auto rows = ParseProcNetTcp(v4, false);
  // The heading and the garbage line yield no rows and don't stop the parser.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].localAddress, "127.0.0.1");
  EXPECT_EQ(rows[0].localPort, 12007);
  // The kernel's state codes are translated: 0A becomes 2, 02 becomes 3, 06 becomes 11, 0C becomes
  // 4 and 01 becomes 5.
  EXPECT_EQ(rows[0].state, 2);  // listen
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].localAddress, "10.0.2.15");
  EXPECT_EQ(rows[1].remoteAddress, "192.168.0.34");
  EXPECT_EQ(rows[1].remotePort, 80);
  EXPECT_EQ(rows[1].state, 3);   // SYN sent
  EXPECT_EQ(rows[2].state, 11);  // time wait, held by no process
  EXPECT_EQ(rows[2].inode, 0u);
  EXPECT_EQ(rows[3].state, 4);   // a new SYN request counts as SYN received

  // An IPv6 address is four 32-bit words, each with its bytes reversed in the same way, so ::1
  // ends in 01000000.
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:2EE8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:2EE8 0000000000000000FFFF00000100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 100 1 0\n"
      "   2: 00000000000000000000000001000000:0016 00000000000000000000000001000000:B000 01 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n";
  rows = ParseProcNetTcp(v6, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].localAddress, "::");
  EXPECT_EQ(rows[0].localPort, 12008);
  EXPECT_EQ(rows[1].localAddress, "127.0.0.1");  // IPv4-mapped
  EXPECT_EQ(rows[1].state, 5);
  EXPECT_EQ(rows[2].localAddress, "::1");
  EXPECT_TRUE(rows[2].ipv6);
}

TEST(MachineTest, OsReleaseValuesAreUnquoted) {
  auto r = ParseOsRelease(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian GNU/Linux'\nVERSION_ID=\"12\"\n"
      "VARIANT=\"Server \\\"Edition\\\"\"\nID=debian\nBROKEN LINE\n");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.prettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.name, "Debian GNU/Linux");
  EXPECT_EQ(r.versionId, "12");
  // Inside double quotes a backslash escapes the quote that follows it.
  EXPECT_EQ(r.variant, "Server \"Edition\"");
  EXPECT_EQ(r.id, "debian");
  // VERSION isn't in the text, so it stays empty; VERSION_ID must not be mistaken for it.
  EXPECT_EQ(r.version, "");
}

TEST(MachineTest, KernelAndMemoryFacts) {
  KernelInfo k = ReadKernelInfo();
  ASSERT_TRUE(k.found);
  utsname u{};
  ::uname(&u);
  // rfind from position 0 finds only a match at the very start, so this asks whether the release
  // begins with "major.minor".
  EXPECT_EQ(k.release.rfind(std::to_string(k.major) + "." + std::to_string(k.minor), 0), 0u) << k.release;
  EXPECT_GT(k.major, 2);

  uint64_t before = 0, after = 0, available = 0;
  ASSERT_TRUE(ProcessResidentBytes(before));
  // Every byte is written as 1, which makes the system back the 64 MiB with real pages.
  std::vector<char> block(64 << 20, 1);  // touched, so resident
  ASSERT_TRUE(ProcessResidentBytes(after));
  // Asks for 48 of the 64 MiB, leaving room for other memory the process may give back in between.
  EXPECT_GE(after, before + (48u << 20));
  ASSERT_TRUE(AvailablePhysicalMemoryBytes(available));
  EXPECT_GT(available, 0u);
  EXPECT_EQ(block[12345], 1);
}

TEST(MachineTest, UserNameIsTheEffectiveUsers) {
  auto r = RunProcess({"id", "-un"}, 10000ms);
  ASSERT_EQ(r.exitCode, 0);
  // The command ends its output with a newline, so one is added to the name.
  EXPECT_EQ(CurrentUserName() + "\n", r.output);
}

}  // namespace
}  // namespace ov::platform
