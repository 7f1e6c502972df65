// Test fixture: a CUPS scheduler of the test's own, listening on a free port
// of 127.0.0.1, with its configuration, spool and logs in a temporary folder.
// It browses and shares nothing. The client side of this process is pointed
// at it (CUPS_SERVER, CUPS_SERVERROOT and HOME into the folder, PRINTER and
// LPDEST removed), so no test reads or changes the machine's printers.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace ov::test {

class CupsServer {
 public:
  // Starts the scheduler; available() says whether that worked. Call before
  // the first CUPS call of the thread, which fixes the client's folders.
  CupsServer() : CupsServer(false, {}) {}
  // With `refuseAdministration` the scheduler's policy refuses every request
  // that changes a printer (it asks for a user no one is); `presetPrinters` (queues to /dev/null) are then
  // there from the start.
  CupsServer(bool refuseAdministration, const std::vector<std::string>& presetPrinters);
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  static bool Installed();  // cupsd and lpadmin are there
  bool available() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Adds an enabled queue that prints to /dev/null; true on success.
  bool AddPrinter(const std::string& name, const std::string& description = "");

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::string error_;
  std::string oldHome_;
};

}  // namespace ov::test
