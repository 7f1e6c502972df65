/*
 * Runs an IPP printer and a private CUPS scheduler in namespaces of their own, so that tests can
 * print and then look at what arrived. The constructor writes the configuration and a start script
 * into a temporary directory, points this process's CUPS environment at the scheduler's socket,
 * starts the script and waits for that socket; what goes wrong there is kept in error_. AddQueue()
 * then ties a queue to the printer, and the document methods read what the printer stored. The
 * socket is a file, so it can be reached from outside the network namespace. The environment
 * belongs to the whole process, so two such objects at once would disturb each other.
 */
#include "tests/support/ipp_printer.h"

#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace ov::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kTools[] = {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/sbin/cupsd", "/usr/sbin/lpadmin",
                              "/usr/sbin/ippeveprinter", "/usr/bin/ipptool", "/usr/bin/dbus-daemon",
                              "/usr/sbin/avahi-daemon"};
// Inside its own network namespace the printer may take any port.
constexpr int kPrinterPort = 8631;

// This loopback address is the one inside the namespace: the scheduler can reach it, the test
// process cannot.
std::string PrinterUri() { return "ipp://127.0.0.1:" + std::to_string(kPrinterPort) + "/ipp/print"; }

}  // namespace

// An empty string means that the space can be started; otherwise it is the reason, which the
// constructor takes over as its error.
std::string IppPrinterSpace::Unavailable() {
  if (::geteuid() != 0) return "needs root: the IPP printer runs in network, mount and PID namespaces of its own";
  for (const char* tool : kTools)
    if (::access(tool, X_OK) != 0)
      return std::string(tool) + " is not installed (cups-daemon, cups-ipp-utils, avahi-daemon, dbus, iproute2)";
  return {};
}

IppPrinterSpace::IppPrinterSpace() {
  error_ = Unavailable();
  if (!error_.empty()) return;
  const std::string d = dir_.path();
  for (const char* sub : {"spool", "tmp", "cache", "state", "log", "home", "printed"}) fs::create_directories(d + "/" + sub);
  socket_ = d + "/cups.sock";
  WriteFile(d + "/cups-files.conf", "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nTempDir " + d +
                                        "/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nAccessLog " + d +
                                        "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                                        "/log/page_log\nSystemGroup root\n");
  WriteFile(d + "/cupsd.conf", "Listen " + socket_ +
                                   "\nBrowsing Off\nBrowseLocalProtocols none\nDefaultAuthType None\nWebInterface No\n"
                                   "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // Each document's attributes beside the document the printer keeps.
  WriteFile(d + "/record.sh", "#!/bin/sh\nenv | grep '^IPP_' > \"$1.attrs.tmp\" && mv \"$1.attrs.tmp\" \"$1.attrs\"\n");
  ::chmod((d + "/record.sh").c_str(), 0755);
  // The scheduler starts once the printer answers, so that no job meets a
  // printer that is not there yet.
  WriteFile(d + "/space.sh",
            "ip link set lo up || exit 1\n"
            "mount -t tmpfs tmpfs /run || exit 1\n"
            "mkdir -p /run/dbus\n"
            "dbus-daemon --system --fork || exit 1\n"
            "avahi-daemon --no-chroot --no-drop-root -D || exit 1\n"
            "ippeveprinter -k -d " + d + "/printed -f application/pdf -p " + std::to_string(kPrinterPort) +
                " -n localhost -c " + d + "/record.sh TestPrinter > " + d + "/log/printer.log 2>&1 &\n"
            "i=0\n"
            "until ipptool -q " + PrinterUri() + " get-printer-attributes.test 2>/dev/null; do\n"
            "  i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05\n"
            "done\n"
            "cupsd -f -c " + d + "/cupsd.conf -s " + d + "/cups-files.conf &\n"
            "wait\n");
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);
  ::setenv("CUPS_SERVERROOT", d.c_str(), 1);
  // Remembered before it is replaced, for the destructor. The private home keeps a user's own CUPS
  // settings out of the tests, as unsetting PRINTER and LPDEST does for a default queue.
  if (const char* home = std::getenv("HOME")) oldHome_ = home;
  ::setenv("HOME", (d + "/home").c_str(), 1);
  ::unsetenv("PRINTER");
  ::unsetenv("LPDEST");
  // Makes libcups forget a server set earlier and go by CUPS_SERVER, so it has to follow the
  // setenv calls.
  cupsSetServer(nullptr);
  try {
    // --pid holds only for children, hence --fork: the shell becomes PID 1 of the new namespace,
    // and its end takes the daemons with it. --kill-child ends the shell when unshare itself dies.
    pid_ = platform::StartProcess({"/usr/bin/unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                                   "/bin/sh", d + "/space.sh"});
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }
  // Up to 300 waits of 20 ms, about 6 seconds. The process is checked in each round without
  // waiting, so a script that fails early is reported at once with its log.
  for (int i = 0; i < 300 && !fs::exists(socket_); ++i) {
    if (platform::WaitProcess(pid_, 0ms)) {
      // The process has already been collected; 0 keeps the destructor from ending a process ID
      // that may belong to another by then.
      pid_ = 0;
      error_ = "the printer's namespaces ended: " + Log();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Here pid_ stays set, so the destructor still ends what was started.
  if (!fs::exists(socket_)) error_ = "no scheduler socket: " + Log();
}

IppPrinterSpace::~IppPrinterSpace() {
  if (pid_ > 0) platform::EndProcess(pid_, 2000ms);
  ::unsetenv("CUPS_SERVER");
  ::unsetenv("CUPS_SERVERROOT");
  if (!oldHome_.empty()) ::setenv("HOME", oldHome_.c_str(), 1);
  // Once more after the variables are gone, so that later CUPS calls do not go to this scheduler's
  // socket.
  cupsSetServer(nullptr);
}

bool IppPrinterSpace::AddQueue(const std::string& name) {
  // -E has to stand after -p: there it enables the queue and lets it accept jobs, while before it
  // would ask for encryption.
  auto r = platform::RunProcess({"/usr/sbin/lpadmin", "-h", socket_, "-p", name, "-E", "-v", PrinterUri()}, 20000ms);
  return r.started && !r.timedOut && r.exitCode == 0;
}

// Goes by the .attrs files, which record.sh renames into place once they are complete; a
// half-written one still ends in .tmp and is passed over.
std::vector<IppPrinterSpace::Document> IppPrinterSpace::Documents() const {
  std::vector<Document> docs;
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty list and no exception.
  for (const auto& e : fs::directory_iterator(dir_.path() + "/printed", ec)) {
    const std::string name = e.path().filename().string();
    // atoi reads the number at the start of the name, so the sort below puts 10 after 9, which a
    // sort by name would not.
    if (name.size() > 6 && name.ends_with(".attrs")) found.emplace_back(std::atoi(name.c_str()), e.path());
  }
  std::sort(found.begin(), found.end());
  for (const auto& [id, attrs] : found) {
    Document doc;
    doc.file = attrs.string().substr(0, attrs.string().size() - 6);
    std::ifstream in(attrs);
    for (std::string line; std::getline(in, line);) {
      // Split at the first '=', so a value may contain more of them: IPP_X=a=b gives the value
      // a=b. A line without one is skipped.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) doc.attributes[line.substr(0, eq)] = line.substr(eq + 1);
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Returns as soon as at least `count` documents are there, or with whatever there is when the time
// runs out, so the caller must check the size.
std::vector<IppPrinterSpace::Document> IppPrinterSpace::WaitDocuments(size_t count, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  auto docs = Documents();
  while (docs.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    docs = Documents();
  }
  return docs;
}

// Waits the full time whatever arrives, which suits a check that nothing more is printed;
// WaitDocuments() with a count already reached would return at once.
std::vector<IppPrinterSpace::Document> IppPrinterSpace::DocumentsAfter(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  return Documents();
}

std::string IppPrinterSpace::Log() const {
  return ReadFile(dir_.path() + "/log/printer.log") + ReadFile(dir_.path() + "/log/error_log");
}

}  // namespace ov::test
