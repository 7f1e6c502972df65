// Machine and network utilities over the platform's machine and process layers.
//
// Service questions go to systemd through "systemctl" with a fixed argument
// vector; the unit name is checked against systemd's own character set first,
// so no caller's text can become an option of the command.
#include "foundation/utils/machine_utils.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "foundation/utils/text_utils.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {
using std::chrono::milliseconds;

// Limit for one state query; when it runs out, ServiceStateOf answers -1.
constexpr milliseconds kSystemctlTimeout{10000};

// "name" as a systemd unit ("name.service" unless it has a unit suffix);
// empty when it holds characters that no unit name has.
std::string UnitOfService(std::string_view service) {
  if (service.empty() || service.front() == '-' || service.size() > 255) return {};
  for (char c : service) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' ||
              c == '@' || c == '-' || c == '\\';
    if (!ok) return {};
  }
  std::string unit(service);
  // Any dot counts as a unit suffix: "spooler" becomes "spooler.service", while "backup.timer"
  // stays as it is.
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

// An empty name means the local computer. The full host name is accepted beside ComputerName,
// since the latter is cut at the first dot and at 15 characters.
bool IsThisComputer(std::string_view machine) {
  return machine.empty() || platform::SameTextCp1252(machine, TWorkStationInfo::ComputerName()) ||
         platform::SameTextCp1252(machine, platform::HostName());
}

}  // namespace

// ---- TWorkStationInfo -------------------------------------------------------

std::string TWorkStationInfo::ClientName() { return {}; }

std::string TWorkStationInfo::ComputerName() {
  std::string host = platform::HostName();
  // The domain part goes before the length is cut. "fileserver-north-2.lan" becomes
  // "fileserver-north-2", then "FILESERVER-NORT". Without a dot, find gives npos and substr keeps
  // the whole name.
  host = host.substr(0, host.find('.'));
  if (host.size() > 15) host.resize(15);
  return UpperCase(host);
}

std::string TWorkStationInfo::WorkstationName() { return RemoteSession() ? UpperCase(ClientName()) : ComputerName(); }

bool TWorkStationInfo::RemoteSession() { return false; }

// ---- TCP table ----------------------------------------------------------------

std::string ProcessNameFromPid(pid_t pid) { return pid > 0 ? platform::ProcessExecutable(pid) : std::string(); }

// Records are added behind what the list already holds. Ports are turned into decimal text, which
// is why the later port lookups compare strings.
void GetTcpConnections(std::vector<TTcpRecord>& list) {
  for (const auto& c : platform::ReadTcpConnections()) {
    TTcpRecord r;
    r.ProcessPath = c.processPath;
    r.LocalPort = std::to_string(c.localPort);
    r.RemotePort = std::to_string(c.remotePort);
    r.LocalAddress = c.localAddress;
    r.RemoteAddress = c.remoteAddress;
    // States count from 1 and the array from 0, so state 2 reads index 1, "LISTEN". A state
    // outside 1 to 12 gives an empty text instead of an index out of range.
    r.State = (c.state >= 1 && c.state <= 12) ? std::string(TcpStateNames[static_cast<size_t>(c.state - 1)]) : std::string();
    list.push_back(std::move(r));
  }
}

// The snapshot stays as it was read until Clear is called, so answers do not follow later changes
// of the table. An empty table is read again at the next question.
const std::vector<TTcpRecord>& TTcpPortMan::Fill() {
  if (records_.empty()) GetTcpConnections(records_);
  return records_;
}

std::string TTcpPortMan::PortsOfProcess(std::string_view exeName) {
  std::string ports;
  for (const auto& r : Fill()) {
    std::string file = std::filesystem::path(r.ProcessPath).filename().string();
    // Connections whose owner is unknown are skipped, even for an empty exeName. A port is listed
    // once per matching connection, so it can appear several times. Each port brings its own
    // comma, and the leading one is erased at the end.
    if (!r.ProcessPath.empty() && platform::SameTextCp1252(file, exeName)) ports += "," + r.LocalPort;
  }
  if (!ports.empty()) ports.erase(0, 1);
  return ports;
}

bool TTcpPortMan::IsPortInUse(std::string_view port) {
  const auto& records = Fill();
  return std::any_of(records.begin(), records.end(), [&](const TTcpRecord& r) { return r.LocalPort == port; });
}

// An empty answer does not prove the port free: the connection may exist with an owner that could
// not be read. IsPortInUse tells the two cases apart.
std::string TTcpPortMan::ProcessOfPort(std::string_view port) {
  for (const auto& r : Fill())
    if (r.LocalPort == port) return r.ProcessPath;
  return {};
}

bool TTcpPortMan::IsPortAllowedByFirewall(int /*port*/) {
  throw std::runtime_error("Firewall check not available on this platform");
}

// ---- services -------------------------------------------------------------------

int ServiceStateFromSystemd(std::string_view showOutput) {
  // Both values start empty, so output that lacks the LoadState line ends in -1.
  std::string load, active;
  size_t pos = 0;
  while (pos < showOutput.size()) {
    size_t end = showOutput.find('\n', pos);
    if (end == std::string_view::npos) end = showOutput.size();
    std::string_view line = showOutput.substr(pos, end - pos);
    // rfind with position 0 is a prefix test; 10 and 12 are the lengths of the two prefixes.
    if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    pos = end + 1;
  }
  // The load state has to be judged first: systemctl also answers for unknown units, reporting
  // them as not-found and inactive, and they would otherwise pass for stopped services.
  if (load != "loaded") return -1;
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  // A failed unit counts as stopped, so StartServiceAndWait will try to start it.
  if (active == "inactive" || active == "failed") return SERVICE_STOPPED;
  return -1;
}

int ServiceStateOf(std::string_view machine, std::string_view service) {
  std::string unit = UnitOfService(service);
  // Both refusals come before the process is launched, so a bad name or a foreign machine costs no
  // systemctl call.
  if (unit.empty() || !IsThisComputer(machine)) return -1;
  auto r = platform::RunProcess({"systemctl", "show", "--property=LoadState,ActiveState", "--", unit}, kSystemctlTimeout);
  if (!r.started || r.timedOut || r.exitCode != 0) return -1;
  return ServiceStateFromSystemd(r.output);
}

bool StartServiceAndWait(std::string_view machine, std::string_view service, int waitMs) {
  int state = ServiceStateOf(machine, service);
  // Only an unknown or running service is turned away; one that is starting or stopping still gets
  // the start request.
  if (state == -1 || state == SERVICE_RUNNING) return false;
  // systemctl start itself waits for the start job, so the caller's wait becomes the process
  // timeout, with negative values raised to 0. A timeout or an exit code is not judged here; the
  // fresh state query below decides the result.
  auto r = platform::RunProcess({"systemctl", "start", "--", UnitOfService(service)}, milliseconds(std::max(waitMs, 0)));
  if (!r.started) return false;
  return ServiceStateOf(machine, service) == SERVICE_RUNNING;
}

// ---- virtual machines -------------------------------------------------------------

bool DetectVirtualMachineFrom(std::string_view sysVendor, std::string_view productName, std::string& description) {
  auto starts = [](std::string_view text, std::string_view prefix) {
    // The length test keeps a text shorter than the prefix from matching; case is ignored, so
    // "VMware, Inc." and "VMWARE" both pass.
    return text.size() >= prefix.size() && platform::SameTextCp1252(text.substr(0, prefix.size()), prefix);
  };
  if (starts(sysVendor, "VMware") || starts(productName, "VMware")) {
    description = "VMWare Unknown version";
    return true;
  }
  description = "Native system";
  return false;
}

bool IsVirtualPCFrom(std::string_view sysVendor, std::string_view productName, bool hypervisorFlag) {
  // Both texts must match exactly, case included, unlike the prefix test for VMware.
  return sysVendor == "Microsoft Corporation" && productName == "Virtual Machine" && !hypervisorFlag;
}

bool DetectVirtualMachine(std::string& description) {
  auto dmi = platform::ReadDmiFacts();
  return DetectVirtualMachineFrom(dmi.sysVendor, dmi.productName, description);
}

bool IsVirtualPC() {
  auto dmi = platform::ReadDmiFacts();
  return IsVirtualPCFrom(dmi.sysVendor, dmi.productName, platform::CpuHypervisorFlag());
}

}  // namespace ov::foundation
