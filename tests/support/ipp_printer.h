// Test fixture: an IPP Everywhere printer (ippeveprinter) and a private CUPS
// scheduler in network, mount and PID namespaces of their own. The network
// namespace has only loopback, so the printer's DNS-SD (a D-Bus and
// avahi-daemon, which it needs to start) never leaves it; /run there is a
// tmpfs, so the machine's D-Bus and avahi are not touched. The scheduler
// listens only on a Unix socket in the fixture's folder, which this process
// reaches (CUPS_SERVER, CUPS_SERVERROOT and HOME point into the folder).
// Its queues are raw, so the printer gets each document unchanged; every
// document is kept with its IPP attributes. Ending the namespaces' first
// process ends them all. Needs root: Unavailable() says why it cannot run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ov::test {

class IppPrinterSpace {
 public:
  // Empty when the fixture can run here, else the reason.
  static std::string Unavailable();

  // Starts everything; error() is empty when that worked. Call before the
  // first CUPS call of a thread.
  IppPrinterSpace();
  ~IppPrinterSpace();
  IppPrinterSpace(const IppPrinterSpace&) = delete;
  IppPrinterSpace& operator=(const IppPrinterSpace&) = delete;

  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  // A raw queue of the scheduler that prints on the IPP printer.
  bool AddQueue(const std::string& name);

  struct Document {
    std::string file;                               // the bytes the printer got
    std::map<std::string, std::string> attributes;  // IPP_JOB_NAME, IPP_MEDIA, ...
  };
  // The documents printed so far, in job order, once at least `count` are
  // there or the bound ran out.
  std::vector<Document> WaitDocuments(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(15));
  // The documents there now, after the scheduler had `settle` to pass on
  // anything still queued.
  std::vector<Document> DocumentsAfter(std::chrono::milliseconds settle);
  // The log of the namespaces' programs, for failure messages.
  std::string Log() const;

 private:
  std::vector<Document> Documents() const;

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = 0;
  std::string error_;
  std::string oldHome_;
};

}  // namespace ov::test
