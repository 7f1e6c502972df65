// Timer threads: the thread sleeps on its wake event for one interval and
// fires on a time-out; Stop sets Terminated before it signals, so a woken
// thread always sees the request and leaves without firing. The timer changes
// its handler only while no thread can be calling it.
#include "dbengine/core/base/thread_timer.h"

#include <utility>

namespace ov::dbengine {

TOVDBTimerThread::TOVDBTimerThread(TOVDBThreadTimer* timer, uint32_t intervalMs)
    : TOVDBThread(tpLower), timer_(timer), intervalMs_(intervalMs) {
  Resume();
}

TOVDBTimerThread::~TOVDBTimerThread() { TerminateAndWait(); }

void TOVDBTimerThread::Stop() {
  Terminate();
  wakeEvent_.Signal();
}

void TOVDBTimerThread::Execute() {
  while (!Terminated()) {
    const TOVDBWaitResult result = wakeEvent_.WaitFor(intervalMs_);
    if (Terminated()) break;
    switch (result) {
      case wrTimeout:
        timer_->Fire();
        break;
      case wrSignaled:
      case wrError:
        Terminate();
        break;
      case wrAbandoned:
        break;
    }
  }
}

TOVDBThreadTimer::~TOVDBThreadTimer() {
  enabled_ = false;
  Restart();
}

void TOVDBThreadTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  Restart();
}

void TOVDBThreadTimer::SetInterval(uint32_t ms) {
  if (ms == intervalMs_) return;
  intervalMs_ = ms;
  Restart();
}

void TOVDBThreadTimer::SetOnTimer(TTimerEvent handler) {
  StopThread();  // the old thread may be calling the old handler
  onTimer_ = std::move(handler);
  StartThread();
}

void TOVDBThreadTimer::Restart() {
  StopThread();
  StartThread();
}

void TOVDBThreadTimer::Fire() {
  if (onTimer_) onTimer_(this);
}

void TOVDBThreadTimer::StopThread() {
  if (thread_ == nullptr) return;
  thread_->Stop();
  thread_->WaitFor();
  FreeAndNilObject(thread_);
}

void TOVDBThreadTimer::StartThread() {
  if (intervalMs_ != 0 && enabled_ && onTimer_) thread_ = new TOVDBTimerThread(this, intervalMs_);
}

}  // namespace ov::dbengine
