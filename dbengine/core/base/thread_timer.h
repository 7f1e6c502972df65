// A timer that calls its handler at a fixed interval on a thread of its own.
//
// While the interval is not 0, the timer is enabled and a handler is set, one
// TOVDBTimerThread waits one interval, calls OnTimer on that thread, and waits
// again; so calls come an interval after the start and an interval after the
// previous call returned. Changing the interval or the enabled state to a new
// value, or setting the handler, stops the old thread (waiting until it has
// left the handler) and starts a new one when the three conditions hold.
// REQUIRES: the setters, Restart and the destructor are not called from
// inside OnTimer (they would wait for themselves).
#pragma once

#include <cstdint>
#include <functional>

#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread.h"

namespace ov::dbengine {

class TOVDBThreadTimer;

class TOVDBTimerThread final : public TOVDBThread {
 public:
  // Starts at once with priority lower.
  TOVDBTimerThread(TOVDBThreadTimer* timer, uint32_t intervalMs);
  ~TOVDBTimerThread() override;
  // Terminate, then wake the thread.
  void Stop();
  uint32_t IntervalMs() const { return intervalMs_; }

 protected:
  void Execute() override;

 private:
  TOVDBEvent wakeEvent_;
  TOVDBThreadTimer* timer_;
  uint32_t intervalMs_;
};

class TOVDBThreadTimer : public TOVDBBaseObject {
 public:
  using TTimerEvent = std::function<void(TOVDBThreadTimer* sender)>;

  TOVDBThreadTimer() = default;
  ~TOVDBThreadTimer() override;

  uint32_t IntervalMs() const { return intervalMs_; }
  bool Enabled() const { return enabled_; }
  const TTimerEvent& OnTimer() const { return onTimer_; }
  // The running timer thread, nullptr while the timer is idle.
  const TOVDBTimerThread* Thread() const { return thread_; }

  void SetEnabled(bool value);
  void SetInterval(uint32_t ms);
  void SetOnTimer(TTimerEvent handler);
  // Stops the thread, then starts a new one when the conditions hold.
  void Restart();
  // Calls OnTimer (on the timer thread).
  void Fire();

 private:
  void StopThread();
  void StartThread();

  uint32_t intervalMs_ = 1000;
  TOVDBTimerThread* thread_ = nullptr;
  TTimerEvent onTimer_;
  bool enabled_ = false;
};

}  // namespace ov::dbengine
