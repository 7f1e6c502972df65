/*
 * Checks questions about the computer: which process holds a TCP port, what the machine is called,
 * how a service is doing and whether the system is virtual. Decisions are tested on fixed inputs,
 * and live calls only for what must hold on any machine. To get known facts, the tests open
 * sockets of their own and set a host name inside a child process, so the real machine is not
 * changed.
 */
#include "foundation/utils/machine_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/utils/text_utils.h"
#include "platform/paths.h"

namespace ov::foundation {
namespace {

// A socket listening on a free port of 127.0.0.1.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back which port it chose. If any step fails, port_ stays 0, and the test looks
    // for that before going on.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// An empty text gives no parts at all, so a search in the result then fails as it should.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream s(text);
  for (std::string part; std::getline(s, part, ',');) parts.push_back(part);
  return parts;
}

// The object reads the port table once and answers from that copy until Clear is called. Both
// listeners have to stay open while their ports are being asked for.
TEST(TcpPortManTest, QuestionsOverOneSnapshotOfTheTable) {
  Listener first;
  ASSERT_NE(first.port(), "0");
  const std::string self = platform::ExecutablePath();
  const std::string exeName = std::filesystem::path(self).filename().string();

  TTcpPortMan ports;
  EXPECT_TRUE(ports.IsPortInUse(first.port()));
  // The number would be the same with a leading zero, but the text is not.
  EXPECT_FALSE(ports.IsPortInUse("0" + first.port()));  // texts compare exactly
  EXPECT_EQ(ports.ProcessOfPort(first.port()), self);
  EXPECT_EQ(ports.ProcessOfPort("0"), "");
  EXPECT_EQ(ports.PortsOfProcess("no-such-program"), "");
  bool listed = false;
  for (const auto& r : ports.Records())
    if (r.LocalPort == first.port()) {
      listed = true;
      EXPECT_EQ(r.State, "LISTEN");
      EXPECT_EQ(r.LocalAddress, "127.0.0.1");
      EXPECT_EQ(r.RemotePort, "0");
    }
  EXPECT_TRUE(listed);

  Listener second;  // opened after the snapshot was taken
  // The table that ports has already read does not know this socket, while a fresh object finds
  // it.
  EXPECT_FALSE(ports.IsPortInUse(second.port()));
  TTcpPortMan fresh;
  EXPECT_TRUE(fresh.IsPortInUse(second.port()));
  ports.Clear();
  // Clear throws the old table away, so this question reads a new one, which contains the second
  // port.
  EXPECT_TRUE(ports.IsPortInUse(second.port()));

  // Other processes of this test program may hold ports too: ours must be
  // there, in table order, whatever the case of the name.
  auto held = Split(fresh.PortsOfProcess(UpperCase(exeName)));
  auto a = std::find(held.begin(), held.end(), first.port());
  auto b = std::find(held.begin(), held.end(), second.port());
  ASSERT_NE(a, held.end());
  ASSERT_NE(b, held.end());
  // Ports are listed by number. The conversion is needed because as text "10000" would come before
  // "9000".
  EXPECT_EQ(a < b, std::stoi(first.port()) < std::stoi(second.port()));
}

// An exception is used here, since a plain false would read as "blocked" when the answer is really
// unknown.
TEST(TcpPortManTest, TheFirewallQuestionCannotBeAnsweredHere) {
  TTcpPortMan ports;
  try {
    ports.IsPortAllowedByFirewall(12007);
    FAIL() << "an answer was invented";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Firewall check not available on this platform");
  }
}

// The name is cut at the first dot, put in capitals and limited to 15 characters:
// "faxserver-main-office" becomes "FAXSERVER-MAIN-".
TEST(WorkStationInfoTest, ComputerNameIsTheNetBiosFormOfTheHostName) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  // The child reports through the pipe and leaves with _exit, so it neither runs the exit handlers
  // of the test program nor goes on with the remaining tests.
  if (child == 0) {
    // A host name of our own, in a UTS namespace of this child only.
    const char* host = "faxserver-main-office.example.com";
    // Stays in place when the system refuses the namespace or the host name, and the parent then
    // skips the test instead of failing it.
    std::string out = "SKIP";
    if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(host, std::strlen(host)) == 0)
      out = TWorkStationInfo::ComputerName() + "|" + TWorkStationInfo::WorkstationName() + "|" + TWorkStationInfo::ClientName();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The buffer is zeroed and one byte is held back from the read, so the text always ends with a
  // zero.
  char buf[256] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  // Zero means that the child ended without writing. The parent closed its own write end
  // beforehand, as read would otherwise wait forever in that case.
  ASSERT_GT(n, 0);
  if (std::string(buf) == "SKIP") GTEST_SKIP() << "no right to set a host name in a namespace";
  // Nothing follows the last bar: the client name is empty outside a remote session.
  EXPECT_STREQ(buf, "FAXSERVER-MAIN-|FAXSERVER-MAIN-|");
  EXPECT_FALSE(TWorkStationInfo::RemoteSession());
}

// LoadState is decisive: "inactive" means stopped only for a loaded unit, while a unit not found
// or masked gives -1. The two lines may come in either order, and the last one may lack its line
// break, as the "failed" row shows.
TEST(ServiceTest, StatesFromTheServiceManager) {
  struct Case {
    const char* output;
    int state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", SERVICE_RUNNING},
      {"LoadState=loaded\nActiveState=reloading\n", SERVICE_RUNNING},
      {"LoadState=loaded\nActiveState=activating\n", SERVICE_START_PENDING},
      {"LoadState=loaded\nActiveState=deactivating\n", SERVICE_STOP_PENDING},
      {"LoadState=loaded\nActiveState=inactive\n", SERVICE_STOPPED},
      {"ActiveState=failed\nLoadState=loaded", SERVICE_STOPPED},
      {"LoadState=not-found\nActiveState=inactive\n", -1},  // no such service
      {"LoadState=masked\nActiveState=inactive\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceStateFromSystemd(c.output), c.state) << c.output;
}

// -1 means "not available" and is kept apart from a stopped service. It is also the answer for
// names that cannot be a service, such as "--help" or "a b", and for another computer.
TEST(ServiceTest, TheTelephonyServiceAndUnknownServicesAreNotAvailable) {
  EXPECT_EQ(ServiceStateOf("", "TapiSrv"), -1);
  EXPECT_EQ(ServiceStateOf("", "no-such-service-here"), -1);
  EXPECT_EQ(ServiceStateOf("", "--help"), -1);  // never an option of the service manager
  EXPECT_EQ(ServiceStateOf("", "a b"), -1);
  EXPECT_EQ(ServiceStateOf("SOME-OTHER-PC", "cron"), -1);
  EXPECT_FALSE(StartServiceAndWait("", "TapiSrv", 2000));
  EXPECT_EQ(TServiceHandler().ServiceStateOf("", "TapiSrv"), -1);
}

// The texts are maker and product as the firmware reports them. The description is written for
// both answers, so no text from an earlier call is left in it.
TEST(VirtualMachineTest, DecisionsOnFirmwareFacts) {
  std::string description;
  EXPECT_TRUE(DetectVirtualMachineFrom("VMware, Inc.", "VMware Virtual Platform", description));
  EXPECT_EQ(description, "VMWare Unknown version");
  EXPECT_FALSE(DetectVirtualMachineFrom("Dell Inc.", "OptiPlex 7010", description));
  EXPECT_EQ(description, "Native system");
  EXPECT_FALSE(DetectVirtualMachineFrom("", "", description));
  EXPECT_EQ(description, "Native system");

  EXPECT_TRUE(IsVirtualPCFrom("Microsoft Corporation", "Virtual Machine", false));
  // The same texts as in the line before, and only the flag differs, so maker and product alone
  // cannot decide this case.
  EXPECT_FALSE(IsVirtualPCFrom("Microsoft Corporation", "Virtual Machine", true));  // Hyper-V
  EXPECT_FALSE(IsVirtualPCFrom("QEMU", "Standard PC", false));

  // This machine, whatever it is: one of the two answers, no error.
  bool vm = DetectVirtualMachine(description);
  // Ties the description to the returned answer, which has to hold on real and virtual machines
  // alike.
  EXPECT_EQ(description, vm ? "VMWare Unknown version" : "Native system");
#if defined(__x86_64__)
  EXPECT_FALSE(IsVirtualPC());  // Virtual PC runs no 64-bit guests
#endif
}

}  // namespace
}  // namespace ov::foundation
