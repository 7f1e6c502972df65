/*
 * Runs a private cupsd on a loopback port and points this process's CUPS settings at it through
 * environment variables. The constructor writes the configuration, changes the environment, starts
 * the daemon and waits until it accepts connections; if that fails, error_ holds the reason.
 * AddPrinter then reaches the same daemon through lpadmin, and the destructor ends it. The
 * environment belongs to the whole process, so two servers alive at once would overwrite each
 * other's settings.
 */
#include "tests/support/cups_server.h"

#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cups/cups.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"

namespace ov::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kCupsd = "/usr/sbin/cupsd";
const char* const kLpadmin = "/usr/sbin/lpadmin";

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool CupsServer::Installed() { return ::access(kCupsd, X_OK) == 0 && ::access(kLpadmin, X_OK) == 0; }

CupsServer::CupsServer(bool refuseAdministration, const std::vector<std::string>& presetPrinters) {
  if (!Installed()) {
    error_ = "cupsd is not installed";
    return;
  }
  const std::string d = dir_.path();
  for (const char* sub : {"spool", "tmp", "cache", "state", "log", "home"}) fs::create_directories(d + "/" + sub);
  // The port must be known before cupsd.conf is written, since its Listen line carries it.
  port_ = FreeLoopbackPort();
  // FileDevice Yes makes cupsd accept the file:/dev/null device that the printers here use.
  WriteFile(d + "/cups-files.conf",
            "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nTempDir " + d + "/tmp\nCacheDir " + d + "/cache\nStateDir " + d +
                "/state\nAccessLog " + d + "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                "/log/page_log\nFileDevice Yes\nSystemGroup root\n");
  // When administration is refused, the listed operations require the user nosuchuser, while all
  // others fall through to the open Limit All.
  WriteFile(d + "/cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                   "\nBrowsing Off\nBrowseLocalProtocols none\nDefaultAuthType None\nWebInterface No\n"
                                   "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow 127.0.0.1\n</Location>\n"
                                   "<Policy default>\n" +
                                   (refuseAdministration ? "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer "
                                                           "CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default>\n"
                                                           "    AuthType Basic\n    Require user nosuchuser\n  </Limit>\n"
                                                         : "") +
                                   "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  std::string printers;
  for (const std::string& name : presetPrinters)
    printers += "<Printer " + name + ">\nInfo " + name + "\nDeviceURI file:/dev/null\nState Idle\nAccepting Yes\n</Printer>\n";
  // Written before cupsd starts, which reads it at startup, so preset printers exist even where
  // adding them is refused.
  if (!printers.empty()) WriteFile(d + "/printers.conf", printers);
  ::setenv("CUPS_SERVER", address().c_str(), 1);
  ::setenv("CUPS_SERVERROOT", d.c_str(), 1);
  if (const char* home = std::getenv("HOME")) oldHome_ = home;
  ::setenv("HOME", (d + "/home").c_str(), 1);
  ::unsetenv("PRINTER");
  ::unsetenv("LPDEST");
  cupsSetServer(nullptr);  // forget a server name read before
  try {
    // With -f cupsd stays in the foreground, so pid_ is the daemon itself and can be polled and
    // ended.
    pid_ = platform::StartProcess({kCupsd, "-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"});
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }
  // Up to 200 rounds of 50 ms, about 10 seconds; a daemon that exits early ends the wait with its
  // error log.
  for (int i = 0; i < 200 && !Accepts(port_); ++i) {
    if (platform::WaitProcess(pid_, 0ms)) {
      // Zero keeps the destructor from ending a process that is already gone.
      pid_ = 0;
      error_ = "cupsd ended: " + ReadFile(d + "/log/error_log");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!Accepts(port_)) {
    platform::EndProcess(pid_);
    pid_ = 0;
    error_ = "cupsd does not listen: " + ReadFile(d + "/log/error_log");
  }
}

CupsServer::~CupsServer() {
  if (pid_ > 0) platform::EndProcess(pid_, 5000ms);
  ::unsetenv("CUPS_SERVER");
  ::unsetenv("CUPS_SERVERROOT");
  if (!oldHome_.empty()) ::setenv("HOME", oldHome_.c_str(), 1);
}

bool CupsServer::AddPrinter(const std::string& name, const std::string& description) {
  // Placed after -p, -E enables the printer and lets it accept jobs.
  std::vector<std::string> argv = {kLpadmin, "-h", address(), "-p", name, "-E", "-v", "file:/dev/null"};
  if (!description.empty()) argv.insert(argv.end(), {"-D", description});
  auto r = platform::RunProcess(argv, 20000ms);
  return r.started && !r.timedOut && r.exitCode == 0;
}

}  // namespace ov::test
