// The test's send session (see send_session.h).
#include "tests/faxengine/protocol/send_session.h"

#include <cstdlib>

#include "faxengine/base/fx_timing.h"
#include "platform/messages.h"
#include "tests/faxengine/fax_test_util.h"

namespace ov::test {

using namespace faxengine;

// The record is given the addresses of the port and of the window, so both members must live until
// the destructor has freed it.
SendSession::SendSession(const std::string& device, TFaxClass faxClass) : port_(device) {
  InitSendFaxRecord(fp, kOurStationID, &port_.port(), window.hwnd());
  fp.aPData->aFaxClass = faxClass;
  // This assigns the flags outright, so it replaces whatever InitSendFaxRecord put there.
  fp.aPData->aFlags = afExitOnError;
  fp.ClassData->cReplyWait = SecsToTicks(10);
  if (const char* log = std::getenv("OV_SEND_LOG")) {
    logFile_ = log;
    // A log of 4 MiB (4 << 20 bytes), set up before logging is started.
    port_.port().InitLogging(4 << 20);
    port_.port().StartLogging();
  }
}

// A session still in progress is cancelled and pumped for up to 10 s first, as it uses the port
// and the record. The log is written while the port is still open, and the record is freed last.
SendSession::~SendSession() {
  if (fp.aPData && fp.aPData->aInProgress) {
    Cancel();
    Wait(std::chrono::milliseconds(10000));
  }
  if (!logFile_.empty()) port_.port().AppendDispatchLog(logFile_, false, false);
  if (port_.port().IsOpen()) port_.port().CloseDevice();
  FreeSendFaxRecord(fp);
}

void SendSession::SetFax(const std::string& number, const std::string& file) {
  // The strings are captured by value because the window asks after SetFax has returned. The
  // handedOut flag lives inside the closure, so a second SetFax installs a fresh one.
  window.onNextFax = [this, number, file, handedOut = false](TFaxRecord&) mutable {
    if (handedOut) return false;
    handedOut = true;
    afSetNextFax(fp, number, file, "");
    return true;
  };
}

void SendSession::Start() { afStartFax(fp, fPrepareFaxTransmit, SendStateMachine); }

bool SendSession::Wait(std::chrono::milliseconds bound) {
  return window.WaitFinished(static_cast<uint32_t>(bound.count()));
}

int32_t SendSession::Run(std::chrono::milliseconds bound) {
  Start();
  return Wait(bound) ? *window.finishCode : 1;
}

void SendSession::Cancel() { afCallStateMachine(fp, FXW_FAXCANCEL, 0, afCallData(fp)); }

bool SendSession::WaitForProgress(int32_t code, std::chrono::milliseconds bound) {
  // This searches all statuses heard so far, so progress that came before the call counts at once.
  auto heard = [&] {
    for (const auto& st : window.statuses)
      if (st.progress == code) return true;
    return false;
  };
  platform::PumpMessagesUntil([&] { return heard() || Finished(); }, static_cast<uint32_t>(bound.count()));
  return heard();
}

void WriteOvxPages(const std::string& path, const std::vector<FaxPage>& pages) {
  std::vector<PageRows> pageRowsList;
  for (const FaxPage& p : pages) {
    PageRows s;
    s.fine = p.fine;
    s.wide = p.width == 2048;
    for (const std::string& row : p.rows) s.rows.emplace_back(row.begin(), row.end());
    pageRowsList.push_back(std::move(s));
  }
  WriteRowFile(path, pageRowsList, kOurStationID);
}

}  // namespace ov::test
