// The fax session test harness (see fax_session_harness.h).
#include "tests/faxengine/fax_session_harness.h"

#include "faxengine/serial/dispatcher.h"

namespace ov::faxengine::test {

SessionPort::SessionPort(const std::string& device, uint32_t baud)
    : port_(std::make_unique<TFxWin32Dispatcher>(nullptr)) {
  openResult_ = port_->OpenDevice(device, baud, kOpenRaiseDtr | kOpenRaiseRts, 16384, 8192, 1, 8, 0);
}

SessionPort::~SessionPort() {
  if (port_->IsOpen()) port_->CloseDevice();
}

// The handler captures this, so the window must stay at one address; the deleted copy operations
// keep it there.
TestFaxWindow::TestFaxWindow() {
  hwnd_ = platform::CreateMessageWindow(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
        return Handle(msg, wParam, lParam);
      });
}

TestFaxWindow::~TestFaxWindow() { platform::DestroyMessageWindow(hwnd_); }

// lParam is cast before the message is known, so fp may be used just in the cases whose messages
// carry a session record.
platform::LRESULT TestFaxWindow::Handle(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  TFaxRecord* fp = reinterpret_cast<TFaxRecord*>(lParam);
  switch (msg) {
    case FXW_FAXSTATUS:
      // Bit 0 of wParam marks the first status and bit 1 the last, so 3 sets both flags.
      statuses.push_back({fp->aPData->aFaxProgress, (wParam & 1) != 0, (wParam & 2) != 0});
      return 0;
    case FXW_FAXLOG: logs.push_back(static_cast<int32_t>(wParam)); return 0;
    case FXW_FAXERROR: errors.push_back(FaxCodeOfWParam(wParam)); return 0;
    case FXW_FAXFINISH:
      // A later finish replaces the code, while finishMessages still shows that more than one
      // came.
      finishCode = FaxCodeOfWParam(wParam);
      ++finishMessages;
      return 0;
    case FXW_FAXNEXTFILE:
      ++nextFaxQuestions;
      return onNextFax && onNextFax(*fp) ? 1 : 0;
    case FXW_FAXACCEPT:
      ++acceptQuestions;
      return accept ? 1 : 0;
    case FXW_FAXNAME:
      ++nameQuestions;
      if (onFaxName) onFaxName(*fp);
      return 0;
    default: return 0;
  }
}

bool TestFaxWindow::WaitFinished(uint32_t ms) {
  // A code left from an earlier session already meets this condition, so clear finishCode before
  // using the window again.
  return platform::PumpMessagesUntil([this] { return finishCode.has_value(); }, ms);
}

std::vector<int32_t> TestFaxWindow::ProgressTrail() const {
  std::vector<int32_t> trail;
  for (const Status& s : statuses) {
    // Only neighbouring repeats are dropped: 1, 1, 2, 1 gives 1, 2, 1.
    if (trail.empty() || trail.back() != s.progress) trail.push_back(s.progress);
  }
  return trail;
}

TestSession::TestSession(SessionPort& port, TestFaxWindow& window, std::string_view stationID) {
  // The session gets the port's address and the window's handle, so both must outlive it.
  afInitSessionData(*this, stationID, &port.port(), window.hwnd());
  InitClassData(*this);
}

bool RunSession(TFaxRecord& fp, TFaxPrepareStep prepare, TFaxStateMachine machine, TestFaxWindow& window,
                uint32_t ms) {
  afStartFax(fp, prepare, machine);
  // True means only that a finish message came; success is judged from finishCode.
  return window.WaitFinished(ms);
}

}  // namespace ov::faxengine::test
