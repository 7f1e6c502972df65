#include "jobs/modem/module_clock.h"

#include "faxengine/base/fx_timing.h"
#include "platform/format.h"
#include "platform/messages.h"

namespace ov::jobs {

namespace {

class MessageTimer : public TModuleTimer {
 public:
  MessageTimer(uint32_t intervalMs, std::function<void()> onTimer)
      : intervalMs_(intervalMs), onTimer_(std::move(onTimer)) {
    window_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
          if (msg == platform::WM_TIMER && enabled_ && onTimer_) onTimer_();
          return 0;
        });
  }
  ~MessageTimer() override { platform::DestroyMessageWindow(window_); }
  void SetEnabled(bool enabled) override {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled)
      platform::SetTimer(window_, 1, intervalMs_);
    else
      platform::KillTimer(window_, 1);
  }
  bool Enabled() const override { return enabled_; }

 private:
  uint32_t intervalMs_;
  std::function<void()> onTimer_;
  platform::HWND window_ = 0;
  bool enabled_ = false;
};

class SystemClock : public TModuleClock {
 public:
  void DelayTicks(int32_t ticks) override { faxengine::DelayTicks(ticks, true); }
  std::unique_ptr<TModuleTimer> NewTimer(uint32_t intervalMs, std::function<void()> onTimer) override {
    return std::make_unique<MessageTimer>(intervalMs, std::move(onTimer));
  }
  platform::TDateTime Now() override { return platform::Now(); }
};

}  // namespace

TModuleClock& SystemModuleClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ov::jobs
