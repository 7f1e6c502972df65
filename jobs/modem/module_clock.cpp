/*
 * Runs a module's waits, timers and time of day on the real system, through the engine, the
 * foundation and the platform. Callers share one clock, while each timer it makes belongs to the
 * caller.
 */
#include "jobs/modem/module_clock.h"

#include "faxengine/base/fx_timing.h"
#include "foundation/utils/auto_lock_timer.h"
#include "platform/format.h"

namespace ov::jobs {

namespace {

// The foundation's window timer, as the module's timer.
class WindowTimer : public TModuleTimer {
 public:
  WindowTimer(uint32_t intervalMs, std::function<void()> onTimer) : timer_(foundation::NewAutoLockTimer()) {
    timer_->SetInterval(intervalMs);
    timer_->OnTimer = std::move(onTimer);
  }
  void SetEnabled(bool enabled) override {
    // A request for the state the timer already has is not passed on, so a repeated enable leaves
    // the running interval alone.
    if (enabled != timer_->Enabled()) timer_->SetEnabled(enabled);
  }
  bool Enabled() const override { return timer_->Enabled(); }

 private:
  std::unique_ptr<foundation::TAutoLockTimer> timer_;
};

class SystemClock : public TModuleClock {
 public:
  void DelayTicks(int32_t ticks) override { faxengine::DelayTicks(ticks, true); }
  std::unique_ptr<TModuleTimer> NewTimer(uint32_t intervalMs, std::function<void()> onTimer) override {
    return std::make_unique<WindowTimer>(intervalMs, std::move(onTimer));
  }
  platform::TDateTime Now() override { return platform::Now(); }
};

}  // namespace

TModuleClock& SystemModuleClock() {
  // Made at the first call and shared from then on.
  static SystemClock clock;
  return clock;
}

}  // namespace ov::jobs
