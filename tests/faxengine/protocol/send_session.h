// A send session for tests, on the fax session harness: the port opened on
// a modem's pseudo-terminal, the component's window (it hands out one fax,
// then no more), and the send record on both.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "faxengine/protocol/send_fax.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/support/fax_tiff.h"

namespace ov::test {

// The station ID every test session sends.
inline constexpr const char* kOurStationID = "+49 89 5551000";

class SendSession {
 public:
  // Opens `device` and makes the record for `faxClass`, ExitOnError set and
  // a reply wait of 10 s. OV_SEND_LOG=file appends the port's dispatch log.
  SendSession(const std::string& device, faxengine::TFaxClass faxClass);
  ~SendSession();
  SendSession(const SendSession&) = delete;
  SendSession& operator=(const SendSession&) = delete;

  bool ok() const { return port_.ok(); }
  // The fax the window hands out at the first next-fax question.
  void SetFax(const std::string& number, const std::string& file);
  // Starts the session and pumps until it finished; the finish code, or 1
  // when none came within the bound.
  int32_t Run(std::chrono::milliseconds bound);
  void Start();
  bool Wait(std::chrono::milliseconds bound);
  bool Finished() const { return window.finishCode.has_value(); }
  // The component's cancel, as it passes it to the machine.
  void Cancel();
  // Pumps until the window heard progress `code` (or the session finished,
  // or the bound ran out); true when it heard it.
  bool WaitForProgress(int32_t code, std::chrono::milliseconds bound);

  faxengine::test::TestFaxWindow window;
  faxengine::TSendFaxRecord fp;

 private:
  faxengine::test::SessionPort port_;
  std::string logFile_;
};

// A fax file of `pages` (converter form, rows coded without margin).
void WriteOvxPages(const std::string& path, const std::vector<FaxPage>& pages);

}  // namespace ov::test
