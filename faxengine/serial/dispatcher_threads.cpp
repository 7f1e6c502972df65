// The dispatcher's threads: comm-event, dispatch and output.
//
// The comm thread and the dispatch thread hand each comm event over strictly
// in turn (comm event, then served). The dispatch thread also wakes every
// 50 ms to poll the device and test the timer triggers; a poll that finds
// bytes tests the avail trigger too, since poll-based comm events may not
// report bytes that the poll already took. The output thread
// sends each contiguous run of the output buffer with one device write,
// rotating the buffer first when the data wraps.
//
// Stopping never holds a dispatcher lock while it waits for a thread, and
// pumps the calling thread's messages meanwhile, because the dispatch thread
// may be blocked sending a trigger message to a window of that thread. The
// running count is raised for a thread before it starts and lowered by
// ThreadEnded on every way out of its body.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/serial/dispatcher_thread.h"

namespace ov::faxengine {
namespace {

constexpr uint32_t kReadyWaitMs = 3000;
constexpr uint32_t kDispatchPollMs = 50;

// Calls ThreadEnded however the thread body is left.
class EndGuard {
 public:
  EndGuard(TFxBaseDispatcher* d, TFxDispatcherThread* t, void (*onEnd)(TFxBaseDispatcher*, TFxDispatcherThread*))
      : d_(d), t_(t), onEnd_(onEnd) {}
  ~EndGuard() { onEnd_(d_, t_); }
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;

 private:
  TFxBaseDispatcher* d_;
  TFxDispatcherThread* t_;
  void (*onEnd_)(TFxBaseDispatcher*, TFxDispatcherThread*);
};

}  // namespace

// Friend access for the thread bodies.
struct DispatcherThreadAccess {
  static void End(TFxBaseDispatcher* d, TFxDispatcherThread* t) { d->ThreadEnded(t); }
  static void CommEnd(TFxBaseDispatcher* d, TFxDispatcherThread* t) {
    d->ready_.Set();
    d->ThreadEnded(t);
  }
};

void TComThread::Execute() {
  TFxBaseDispatcher* d = dispatcher_;
  EndGuard guard(d, this, &DispatcherThreadAccess::CommEnd);
  d->ready_.Set();
  do {
    uint32_t mask = 0;
    int r = d->WaitComEvent(mask);
    if (r < 0) break;  // the device is gone
    if (r > 0 && (mask & (EV_RINGTE | EV_RING))) d->ringSeen_ = true;
    if (d->kill_.load()) break;
    if (r == 0) continue;
    d->eventMask_ = mask;
    d->commEvent_.Set();
    platform::WaitForSingleObject(d->served_, platform::kInfinite);
  } while (!d->kill_.load());
}

void TDispThread::Execute() {
  TFxBaseDispatcher* d = dispatcher_;
  bool setReady = true;
  struct End {
    TFxBaseDispatcher* d;
    TFxDispatcherThread* t;
    bool* setReady;
    ~End() {
      d->dispatchThreadId_ = 0;
      if (*setReady) d->ready_.Set();
      if (d->closePending_.load() || d->kill_.load()) d->releaseOnDispatchEnd_ = true;
      DispatcherThreadAccess::End(d, t);
    }
  } end{d, this, &setReady};
  d->dispatchThreadId_ = platform::CurrentThreadId();
  d->ready_.Set();
  do {
    uint32_t w = platform::WaitForSingleObject(d->commEvent_, kDispatchPollMs);
    if (d->kill_.load()) {
      d->releaseOnDispatchEnd_ = true;
      setReady = false;
      return;
    }
    if (w == platform::WAIT_OBJECT_0)
      d->HandleCommEvent();
    else if (d->FillInputRing() > 0)
      d->CheckAvailAfterPoll();
    d->CheckTimerAndStatus();
  } while (!d->kill_.load() && !d->closePending_.load());
}

void TOutThread::Execute() {
  TFxBaseDispatcher* d = dispatcher_;
  EndGuard guard(d, this, &DispatcherThreadAccess::End);
  d->ready_.Set();
  do {
    uint32_t w = platform::WaitAny({&d->outputQueued_, &d->flush_}, platform::kInfinite);
    if (w == platform::WAIT_OBJECT_0) {
      if (d->kill_.load()) break;
      d->DrainOutput();
    } else {
      d->CancelDeviceWrite(false);
      d->ready_.Set();  // the flush request is taken
    }
  } while (!d->kill_.load() && !d->closePending_.load());
}

// ---------------------------------------------------------------------------

void TFxBaseDispatcher::StartDispatcher() {
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    if (started_.load()) throw std::runtime_error("Dispatcher already started");
    started_ = true;
    kill_ = false;
  }
  auto start = [this](std::unique_ptr<TFxDispatcherThread> thread, std::atomic<TFxDispatcherThread*>& ref,
                      const char* name) {
    TFxDispatcherThread* t = thread.get();
    t->SetName(name);
    ref = t;
    ++runningThreads_;
    {
      std::lock_guard<platform::CriticalSection> lock(mainLock_);
      threads_.push_back(std::move(thread));
    }
    t->Start();
    platform::WaitForSingleObject(ready_, kReadyWaitMs);
  };
  start(std::make_unique<TComThread>(this), commThread_, "FxComm");
  start(std::make_unique<TDispThread>(this), dispThread_, "FxDispatch");
  start(std::make_unique<TOutThread>(this), outThread_, "FxOutput");
}

void TFxBaseDispatcher::PumpUntilCleared(const std::atomic<TFxDispatcherThread*>& ref) {
  while (ref.load() != nullptr) {
    if (PumpOneMessage() == 0) platform::WaitMessage(2);
  }
}

void TFxBaseDispatcher::StopDispatcher() {
  if (!started_.load()) return;
  kill_ = true;
  if (outThread_.load()) {
    CancelDeviceWrite(true);
    flush_.Set();
    PumpUntilCleared(outThread_);
  }
  if (commThread_.load()) {
    CancelComWait();
    served_.Set();
    ready_.Reset();
    PumpUntilCleared(commThread_);
  }
  TFxDispatcherThread* disp = dispThread_.load();
  if (disp && disp->ThreadID() != platform::CurrentThreadId()) PumpUntilCleared(dispThread_);
}

void TFxBaseDispatcher::StopThreadsForClose() {
  if (!started_.load()) return;
  kill_ = true;
  CancelComWait();
  served_.Set();
  ready_.Reset();
}

void TFxBaseDispatcher::FlushOutputBuffer() {
  if (outThread_.load()) {
    CancelDeviceWrite(true);
    flush_.Set();
    // Until the output thread has taken the request (or has ended).
    while (outThread_.load() && platform::WaitForSingleObject(ready_, 50) != platform::WAIT_OBJECT_0) {
    }
  }
  std::lock_guard<platform::CriticalSection> out(outLock_);
  outFull_ = false;
  outHead_ = outTail_ = 0;
}

uint32_t TFxBaseDispatcher::QueueOutput(const uint8_t* buffer, uint32_t count) {
  {
    std::lock_guard<platform::CriticalSection> out(outLock_);
    uint8_t* buf = outBuf_.get();
    if (!buf) return 0;
    uint32_t room = outSize_ - outHead_;
    if (room < count) {
      std::memcpy(buf + outHead_, buffer, room);
      std::memcpy(buf, buffer + room, count - room);
      outHead_ = count - room;
    } else {
      std::memcpy(buf + outHead_, buffer, count);
      outHead_ += count;
      if (outHead_ == outSize_) outHead_ = 0;
    }
  }
  outputQueued_.Set();
  return count;
}

void TFxBaseDispatcher::ThreadEnded(TFxDispatcherThread* thread) {
  TFxDispatcherThread* expected = thread;
  commThread_.compare_exchange_strong(expected, nullptr);
  expected = thread;
  outThread_.compare_exchange_strong(expected, nullptr);
  expected = thread;
  if (dispThread_.compare_exchange_strong(expected, nullptr) && releaseOnDispatchEnd_.load()) {
    ReleaseBuffers();
    releaseOnDispatchEnd_ = false;
  }
  if (--runningThreads_ == 0) started_ = false;
}

void TFxBaseDispatcher::SetThreadBoost(uint8_t boost) {
  // Raising thread priorities needs a privilege the server does not have on
  // Linux; the boost is kept so that it reads back, and the threads stay at
  // normal priority.
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  threadBoost_ = boost;
}

// ---------------------------------------------------------------------------
// The dispatch thread's steps

void TFxBaseDispatcher::HandleCommEvent() {
  uint32_t mask = eventMask_.load();
  auto statusPass = [this]() {
    // False when a close became pending during the pass.
    if (inService_.load()) return true;
    while (CheckStatusTriggers()) {
      if (closePending_.load()) return false;
    }
    if (closePending_.load()) return false;
    bool hit;
    {
      std::lock_guard<platform::CriticalSection> lock(mainLock_);
      hit = statusHit_;
    }
    if (hit) ResetStatusHits();
    return true;
  };
  if (mask & (EV_RINGTE | EV_RING | EV_RLSD | EV_DSR | EV_CTS)) {
    UpdateModemDeltas();
    if (!statusPass()) return;
  }
  if ((mask & 0xFF) >= EV_BREAK) {
    RefreshLineErrors();
    if (!statusPass()) return;
  }
  FillInputRing();
  if (!inService_.load()) {
    while (CheckStatusTriggers()) {
      if (closePending_.load()) return;
    }
    if (closePending_.load()) return;
    while (CheckAvailTrigger()) {
      if (closePending_.load()) return;
    }
    if (closePending_.load()) return;
  }
  bool hit;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    hit = statusHit_;
  }
  if (hit) ResetStatusHits();
  served_.Set();
}

void TFxBaseDispatcher::CheckAvailAfterPoll() {
  // A device's comm events come from poll, which cannot tell bytes that
  // this poll took from the device from bytes still to come: when the poll
  // got there first, no event follows, so the avail trigger is checked here.
  if (inService_.load() || closePending_.load()) return;
  while (CheckAvailTrigger()) {
    if (closePending_.load()) return;
  }
}

void TFxBaseDispatcher::CheckTimerAndStatus() {
  if (closePending_.load() || inService_.load()) return;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    statusHit_ = false;
  }
  while ((CheckStatusTriggers() || CheckTimerTriggers()) && !closePending_.load()) {
  }
  bool hit;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    hit = statusHit_;
  }
  if (hit) ResetStatusHits();
}

// ---------------------------------------------------------------------------
// The output thread's work

bool TFxBaseDispatcher::OutputPending() {
  std::lock_guard<platform::CriticalSection> out(outLock_);
  return outBuf_ && (outFull_ || outHead_ != outTail_);
}

void TFxBaseDispatcher::AdvanceOutputTail(uint32_t n) {
  outTail_ += n;
  if (outTail_ >= outSize_) outTail_ = 0;
  if (outTail_ == outHead_) outTail_ = outHead_ = 0;
  outFull_ = false;
}

void TFxBaseDispatcher::DrainOutput() {
  while (OutputPending()) {
    const uint8_t* run;
    uint32_t length;
    {
      std::lock_guard<platform::CriticalSection> out(outLock_);
      if (!outBuf_) return;
      uint8_t* buf = outBuf_.get();
      if (outTail_ < outHead_) {
        length = outHead_ - outTail_;
      } else if (outHead_ != 0) {
        // The data wraps: rotate it into one run at the start of the buffer.
        uint32_t back = outSize_ - outTail_;
        std::rotate(buf, buf + outTail_, buf + outSize_);
        outHead_ += back;
        outTail_ = 0;
        length = outHead_;
        if (outHead_ == outSize_) outHead_ = 0;  // the buffer was full
      } else {
        length = outSize_ - outTail_;
      }
      run = buf + outTail_;
    }
    uint32_t written = 0;
    WriteOutcome outcome = WriteDevice(run, length, written);
    if (outcome == kWriteFlushed) {
      platform::WaitForSingleObject(flush_, platform::kInfinite);  // set right after the wake-up
      CancelDeviceWrite(false);
      ready_.Set();
      return;
    }
    std::lock_guard<platform::CriticalSection> out(outLock_);
    if (!outBuf_) return;
    AdvanceOutputTail(outcome == kWriteDone ? written : length);
  }
}

}  // namespace ov::faxengine
