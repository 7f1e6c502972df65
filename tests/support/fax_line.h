// A simulated telephone line for fax tests, and the ends that plug into it.
//
// The line runs in one background thread: every tick it moves 20 ms of 8 kHz
// audio each way (silence unless both ends are off hook), through a delay
// queue that models the one-way delay of a real line, and lets each end
// serve its DTE. A tick takes 20 ms / speed of wall time, so SPEED 4 runs a
// call four times faster than real time; the ends' own timers count line
// time, and the DTE's wall-clock time-outs only get more lenient.
//
// Ends (fax_line_ends.h) are spandsp's T.31 class 1 modem served on a pty,
// spandsp's T.30 fax terminal, and the class 2 front. Everything an end does
// runs in the line's thread; the line's public calls may come from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

using Millis = std::chrono::milliseconds;

// The SPEED factor of the test peers: $OV_FAX_SPEED when set (1 to 16), else 4.
double DefaultFaxSpeed();

// How a T.30 fax call ended, as the spandsp terminal reports it.
struct FaxResult {
  bool finished = false;
  int completionCode = -1;     // spandsp T30_ERR_*; 0 is success
  std::string completionText;  // e.g. "OK"
  int pagesTx = 0;
  int pagesRx = 0;
  std::string remoteIdent;     // the far station's TSI/CSI, as received
  int bitRate = 0;             // bit/s of the last page
  bool ecm = false;
  int xResolution = 0;         // pixels per metre of the last page
  int yResolution = 0;
  int width = 0;               // pixels of the last page
  bool ok() const { return finished && completionCode == 0; }
};

class LineEnd;

class FaxLine {
 public:
  struct Options {
    double speed = DefaultFaxSpeed();
    Millis lineDelay{60};  // one-way
  };
  FaxLine(LineEnd& a, LineEnd& b, Options options);
  ~FaxLine();
  FaxLine(const FaxLine&) = delete;
  FaxLine& operator=(const FaxLine&) = delete;

  void Start();
  void Stop();
  // Runs `fn` in the line's thread at the next tick.
  void Post(std::function<void()> fn);

  // Line time in samples (8000 a second); line thread only.
  int64_t Now() const { return now_; }
  // Runs `fn` in the line's thread after `delay` of line time.
  void After(Millis delay, std::function<void()> fn);
  // Call control, called by the ends from the line's thread.
  void Dial(LineEnd& from);
  void Answer(LineEnd& by);
  void Hangup(LineEnd& by);
  // The caller's dial failed at the far end (busy, no answer).
  void Refuse(LineEnd& by, int callEvent);
  LineEnd& Other(const LineEnd& e) { return &e == &a_ ? b_ : a_; }
  double speed() const { return options_.speed; }

 private:
  void Run();
  LineEnd& a_;
  LineEnd& b_;
  Options options_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool stop_ = false;
  std::thread thread_;
  int64_t now_ = 0;
  std::multimap<int64_t, std::function<void()>> timers_;
  std::vector<int16_t> delayAB_, delayBA_;
  std::size_t delayPos_ = 0;
};

// One end of the line. All calls come from the line's thread.
class LineEnd {
 public:
  virtual ~LineEnd() = default;
  virtual void Transmit(int16_t* amp, int n) = 0;  // fill n samples
  virtual void Receive(const int16_t* amp, int n) = 0;
  virtual void Service() {}  // DTE I/O, once a tick
  virtual void IncomingCall() {}
  virtual void Answered() {}   // we answered and the call is up
  virtual void Connected() {}  // the far end answered our call
  virtual void FarHangup() {}
  virtual void DialRefused(int /*callEvent*/) {}
  bool offHook = false;
  FaxLine* line = nullptr;
};

}  // namespace ov::test
