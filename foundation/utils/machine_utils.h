// Machine and network utilities: the name of this computer, the TCP
// connection table with the program behind each connection and questions
// over it, the state of system services, and virtual machine detection.
//
// The settings dialog asks `TTcpPortMan` whether a port is taken and by whom;
// the technical-support report lists the ports of the server's programs and
// the virtual machine it runs in; the device facts build on the rest.
//
// Linux has no remote desktop session information, no firewall manager that
// answers for a port, and no telephony service: those answers are "none"
// (an empty client name, not a remote session, an error from the firewall
// test, -1 for a service that does not exist). Services are systemd units.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov::foundation {

// The names of the TCP states 1 to 12, in order.
inline constexpr std::array<std::string_view, 12> TcpStateNames = {
    "CLOSED", "LISTEN", "SYN-SENT ", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING", "LAST-ACK", "TIME-WAIT", "delete TCB",
};

// One TCP connection; every field is text.
struct TTcpRecord {
  std::string ProcessPath;    // the owner's program file; empty when it cannot be read
  std::string LocalPort;      // decimal, no leading zeros
  std::string RemotePort;
  std::string LocalAddress;   // dotted IPv4 (IPv6 text for an IPv6-only socket)
  std::string RemoteAddress;
  std::string State;          // from TcpStateNames
};

class TWorkStationInfo {
 public:
  // The remote desktop client's computer name: always empty here.
  static std::string ClientName();
  // This computer's name as a NetBIOS name: the host name up to its first
  // ".", at most 15 characters, in upper case.
  static std::string ComputerName();
  // The client name in upper case in a remote session, else ComputerName.
  static std::string WorkstationName();
  // False: there are no remote desktop sessions here.
  static bool RemoteSession();
};

// The program file of a process; empty when it cannot be read.
std::string ProcessNameFromPid(pid_t pid);

// Appends one record per TCP connection of the system: the IPv4 table, then
// the IPv6 table, each sorted by local address and port.
void GetTcpConnections(std::vector<TTcpRecord>& list);

// Questions over one snapshot of the connection table, read by the first
// question that finds the snapshot empty. REQUIRES: used by one thread.
class TTcpPortMan {
 public:
  void Clear() { records_.clear(); }
  // The local ports of the connections whose program file name (without its
  // folder) equals `exeName` ignoring case, joined by "," in table order.
  std::string PortsOfProcess(std::string_view exeName);
  // True when some connection's LocalPort equals the text exactly.
  bool IsPortInUse(std::string_view port);
  // ProcessPath of the first connection on that local port; empty when none.
  std::string ProcessOfPort(std::string_view port);
  // Whether the firewall lets TCP through on the port. No firewall here can
  // answer that question: raises std::runtime_error with the reason.
  bool IsPortAllowedByFirewall(int port);
  const std::vector<TTcpRecord>& Records() { return Fill(); }

 private:
  const std::vector<TTcpRecord>& Fill();
  std::vector<TTcpRecord> records_;
};

// Windows service state codes, which the callers test.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;

// The state of the systemd unit of a service ("name" means "name.service")
// on this computer: 1 stopped, 2 starting, 3 stopping, 4 running; -1 when the
// unit does not exist, the service manager cannot be asked, or `machine`
// names another computer.
int ServiceStateOf(std::string_view machine, std::string_view service);
// The state from "systemctl show" output of LoadState and ActiveState.
int ServiceStateFromSystemd(std::string_view showOutput);
// Starts a stopped service and waits for it, at most `waitMs`; true when it
// then runs. False for a service that runs already (the start is refused)
// and for one that cannot be found.
bool StartServiceAndWait(std::string_view machine, std::string_view service, int waitMs = 10000);

class TServiceHandler {
 public:
  int ServiceStateOf(std::string_view machine, std::string_view service) { return foundation::ServiceStateOf(machine, service); }
  bool StartServiceAndWait(std::string_view machine, std::string_view service) {
    return foundation::StartServiceAndWait(machine, service);
  }
};

// True inside VMware, with "VMWare Unknown version" (the firmware does not
// tell the product); False with "Native system" otherwise.
bool DetectVirtualMachine(std::string& description);
// True inside Virtual PC: its firmware, without a hypervisor flag on the CPU
// (Hyper-V shows the same firmware but sets the flag).
bool IsVirtualPC();

// The decisions above on given firmware facts.
bool DetectVirtualMachineFrom(std::string_view sysVendor, std::string_view productName, std::string& description);
bool IsVirtualPCFrom(std::string_view sysVendor, std::string_view productName, bool hypervisorFlag);

}  // namespace ov::foundation
