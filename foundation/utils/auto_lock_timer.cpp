/*
 * Delivers periodic ticks through WM_TIMER messages on a hidden window, whose handler calls
 * OnTimer. CreateAutoLockTimer uses the installed factory or falls back to this timer. The factory
 * is shared state behind a mutex, while a timer object has no lock of its own.
 */
#include "foundation/utils/auto_lock_timer.h"

#include <mutex>

#include "foundation/utils/hidden_windows.h"

namespace ov::foundation {

namespace {

constexpr platform::UINT_PTR kTimerId = 1;

class PlatformAutoLockTimer : public TAutoLockTimer {
 public:
  PlatformAutoLockTimer() {
    window_ = ThreadSafeAllocateHWnd([this](TMessage& m) {
      // The enabled_ test drops a tick that still arrives after SetEnabled(false).
      if (m.Msg == platform::WM_TIMER && m.WParam == kTimerId && enabled_ && OnTimer) OnTimer();
    });
  }
  ~PlatformAutoLockTimer() override { ThreadSafeDeallocateHWnd(window_); }
  PlatformAutoLockTimer(const PlatformAutoLockTimer&) = delete;
  PlatformAutoLockTimer& operator=(const PlatformAutoLockTimer&) = delete;

  void SetInterval(uint32_t intervalMs) override {
    interval_ = intervalMs;
    // An enabled timer drops its current period and begins a new one.
    if (enabled_) Restart();
  }
  uint32_t Interval() const override { return interval_; }
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    Restart();
  }
  bool Enabled() const override { return enabled_; }

 private:
  void Restart() {
    // Killing first lets this one path also serve disabling and a zero interval.
    platform::KillTimer(window_, kTimerId);
    // A zero interval would tick without pause; such a timer never runs.
    if (enabled_ && interval_ > 0) platform::SetTimer(window_, kTimerId, interval_);
  }

  platform::HWND window_ = 0;
  uint32_t interval_ = 1000;
  bool enabled_ = false;
};

std::mutex factoryLock;
TAutoLockTimerFactory factory;

}  // namespace

std::unique_ptr<TAutoLockTimer> NewAutoLockTimer() { return std::make_unique<PlatformAutoLockTimer>(); }

void SetAutoLockTimerFactory(TAutoLockTimerFactory f) {
  std::lock_guard<std::mutex> guard(factoryLock);
  factory = std::move(f);
}

std::unique_ptr<TAutoLockTimer> CreateAutoLockTimer() {
  TAutoLockTimerFactory f;
  {
    // The factory is copied out and called unlocked, so it may itself call SetAutoLockTimerFactory
    // without deadlock.
    std::lock_guard<std::mutex> guard(factoryLock);
    f = factory;
  }
  return f ? f() : NewAutoLockTimer();
}

}  // namespace ov::foundation
