// The timer behind the settings object's auto-lock: an interface so that
// tests drive it, and the real one on a hidden window of the creating thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/messages.h"

namespace ov::foundation {

class TAutoLockTimer {
 public:
  virtual ~TAutoLockTimer() = default;
  // Takes effect at the next Enable; a running timer keeps its period.
  virtual void SetInterval(uint32_t intervalMs) = 0;
  virtual uint32_t Interval() const = 0;
  // Enabling starts a full period; an interval of 0 never fires.
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  // Called on the creating thread when a period has passed.
  std::function<void()> OnTimer;
};

// The real timer: platform timers on a hidden window of the calling thread,
// which must pump messages. Created disabled.
std::unique_ptr<TAutoLockTimer> NewAutoLockTimer();

// What the settings objects create; the real timer unless a test installed
// another factory (null restores the real one).
using TAutoLockTimerFactory = std::function<std::unique_ptr<TAutoLockTimer>()>;
void SetAutoLockTimerFactory(TAutoLockTimerFactory factory);
std::unique_ptr<TAutoLockTimer> CreateAutoLockTimer();

}  // namespace ov::foundation
