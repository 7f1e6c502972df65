// Test harness for fax sessions: a port opened on a peer's device, a stand-in
// for the fax component's hidden window, and a session record on both.
//
//   T31Peer peer(options);  peer.Start();              // tests/support
//   SessionPort port(peer.SlavePath());                 // opened at 19200
//   TestFaxWindow window;                               // this thread's window
//   TestSession session(port, window, "+49 30 7654321");
//   ... set fields, e.g. afSetNextFax through window.onNextFax ...
//   ASSERT_TRUE(RunSession(session, Prepare, Machine, window, 60000));
//   EXPECT_EQ(window.finishCode, 0);
//
// Everything runs on the test's thread except the state machine's calls
// from the port's dispatch thread; the window records what they sent.
//
// Line speed: a faster-than-real-time line (the peers' default SPEED) shrinks
// the far end's T.30 timing but not our fixed pauses. A class 1 receiver must
// meet the start of the training check 75 ms after the DCS, so a session that
// receives in class 1 runs the line at real time (T31PeerOptions::speed = 1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/serial/serial_device.h"

namespace ov::faxengine::test {

// A dispatcher opened on a device path (a pty slave), DTR and RTS raised.
class SessionPort {
 public:
  explicit SessionPort(const std::string& device, uint32_t baud = 19200);
  ~SessionPort();
  bool ok() const { return openResult_ == 0; }
  int32_t openResult() const { return openResult_; }
  TFxWin32Dispatcher& port() { return *port_; }

 private:
  std::unique_ptr<TFxWin32Dispatcher> port_;
  int32_t openResult_;
};

// The component's hidden window, on the thread that makes it. It records
// every session message and answers the questions.
class TestFaxWindow {
 public:
  TestFaxWindow();
  ~TestFaxWindow();
  TestFaxWindow(const TestFaxWindow&) = delete;
  TestFaxWindow& operator=(const TestFaxWindow&) = delete;
  platform::HWND hwnd() const { return hwnd_; }

  // Answers. FXW_FAXNEXTFILE: onNextFax (none: no next fax); FXW_FAXACCEPT:
  // accept; FXW_FAXNAME: onFaxName (none: nothing).
  std::function<bool(TFaxRecord&)> onNextFax;
  bool accept = true;
  std::function<void(TFaxRecord&)> onFaxName;

  struct Status {
    int32_t progress;  // aFaxProgress when it was sent
    bool first, last;
  };
  std::vector<Status> statuses;
  std::vector<int32_t> logs;
  std::vector<int32_t> errors;
  std::optional<int32_t> finishCode;  // FXW_FAXFINISH, read back as signed 16 bits
  int finishMessages = 0;             // how many FXW_FAXFINISH came
  int nextFaxQuestions = 0, acceptQuestions = 0, nameQuestions = 0;

  // Pumps this thread's messages until FXW_FAXFINISH came or `ms` passed.
  bool WaitFinished(uint32_t ms);
  // The progress codes reported, in order, without repeats.
  std::vector<int32_t> ProgressTrail() const;

 private:
  platform::LRESULT Handle(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);
  platform::HWND hwnd_ = 0;
};

// A session record on a port and a window, with its class data.
struct TestSession : TFaxRecord {
  TestSession(SessionPort& port, TestFaxWindow& window, std::string_view stationID = "TEST STATION");
  TModemClassData& cd() { return *ClassData; }
  TFaxSessionData& data() { return *aPData; }
};

// Starts the session and pumps until it finished (true) or `ms` passed.
bool RunSession(TFaxRecord& fp, TFaxPrepareStep prepare, TFaxStateMachine machine, TestFaxWindow& window,
                uint32_t ms);

}  // namespace ov::faxengine::test
