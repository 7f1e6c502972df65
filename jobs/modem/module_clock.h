// The waits and timers of a fax module, behind one small interface so that
// tests run the module's seconds and minutes on a clock they move by hand.
//
// SystemModuleClock waits with the engine's tick delays (which serve the
// thread's messages) and runs its timers on message timers of the calling
// thread. Everything here belongs to the thread that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/date_time.h"

namespace ov::jobs {

class TModuleTimer {
 public:
  virtual ~TModuleTimer() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
};

class TModuleClock {
 public:
  virtual ~TModuleClock() = default;
  // Waits `ticks` of 55 ms, serving the thread's messages meanwhile.
  virtual void DelayTicks(int32_t ticks) = 0;
  // A timer, made disabled, that calls `onTimer` every `intervalMs` while enabled.
  virtual std::unique_ptr<TModuleTimer> NewTimer(uint32_t intervalMs, std::function<void()> onTimer) = 0;
  // The time of day for log texts.
  virtual platform::TDateTime Now() = 0;
};

TModuleClock& SystemModuleClock();

}  // namespace ov::jobs
