// A module clock that tests move by hand: waits count their ticks and serve
// the thread's pending messages at once, timers fire when Advance passes
// their time.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "jobs/modem/module_clock.h"
#include "platform/messages.h"

namespace ov::jobs {

class ManualModuleClock : public TModuleClock {
 public:
  void DelayTicks(int32_t ticks) override {
    if (ticks <= 0) return;
    delayedTicks += ticks;
    Advance(static_cast<uint64_t>(ticks) * 55);
    platform::ProcessPendingMessages();
  }
  std::unique_ptr<TModuleTimer> NewTimer(uint32_t intervalMs, std::function<void()> onTimer) override {
    auto t = std::make_unique<Timer>(*this, intervalMs, std::move(onTimer));
    timers_.push_back(t.get());
    return t;
  }
  platform::TDateTime Now() override { return 46374.5 + static_cast<double>(nowMs_) / 86400000.0; }

  // Moves time on, firing every timer whose time came, in time order.
  void Advance(uint64_t ms) {
    const uint64_t end = nowMs_ + ms;
    for (;;) {
      Timer* next = nullptr;
      for (Timer* t : timers_)
        if (t->enabled && t->due <= end && (!next || t->due < next->due)) next = t;
      if (!next) break;
      nowMs_ = next->due;
      next->due += next->interval;
      next->onTimer();
    }
    nowMs_ = end;
  }

  int64_t delayedTicks = 0;

 private:
  struct Timer : TModuleTimer {
    Timer(ManualModuleClock& c, uint32_t ms, std::function<void()> f) : clock(c), interval(ms), onTimer(std::move(f)) {}
    ~Timer() override { std::erase(clock.timers_, this); }
    void SetEnabled(bool on) override {
      if (on == enabled) return;
      enabled = on;
      if (on) due = clock.nowMs_ + interval;
    }
    bool Enabled() const override { return enabled; }
    ManualModuleClock& clock;
    uint64_t interval;
    std::function<void()> onTimer;
    bool enabled = false;
    uint64_t due = 0;
  };
  uint64_t nowMs_ = 0;
  std::vector<Timer*> timers_;
};

}  // namespace ov::jobs
