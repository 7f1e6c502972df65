// The tick clock, tick timers and message-pumping delays (see fx_timing.h).
//
// Waiting loops never spin: they sleep, or wait for a message, in steps of a
// few milliseconds and read the clock again, which also lets a fake clock
// that a test moves end them.
#include "faxengine/base/fx_timing.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace ov::faxengine {
namespace {

constexpr uint32_t kWaitStepMs = 5;

}  // namespace

uint32_t MsTimerNow() { return static_cast<uint32_t>(platform::MonotonicMs()); }

int64_t TickNow() { return static_cast<int64_t>(platform::MonotonicMs() / kTickMs); }

int32_t SecsToTicks(int32_t secs) { return static_cast<int32_t>(int64_t(secs) * 1675 / 92); }

int32_t TicksToSecs(int32_t ticks) { return static_cast<int32_t>((int64_t(ticks) + 9) * 92 / 1675); }

void NewTimer(TTickTimer& timer, int32_t ticks) {
  ticks = std::min(ticks, kMaxTimerTicks);
  timer.StartTicks = TickNow();
  timer.ExpireTicks = timer.StartTicks + ticks;
}

void NewTimerSecs(TTickTimer& timer, int32_t secs) { NewTimer(timer, SecsToTicks(secs)); }

bool TimerExpired(const TTickTimer& timer) { return TickNow() > timer.ExpireTicks; }

int32_t PumpOneMessage() {
  platform::MSG msg;
  if (!platform::PeekMessage(msg)) return 0;
  if (msg.message == platform::WM_QUIT) {
    platform::PostQuitMessage(static_cast<int>(msg.wParam));
  } else {
    platform::DispatchMessage(msg);
  }
  return static_cast<int32_t>((msg.message & 0xFFFFu) | (uint32_t(msg.hwnd & 0xFFFFu) << 16));
}

int32_t DelayTicks(int32_t ticks, bool yield) {
  if (ticks <= 0) return 0;
  TTickTimer timer;
  NewTimer(timer, ticks);
  int32_t result = 0;
  for (;;) {
    if (yield) {
      result = PumpOneMessage();
      if (result == kPumpedQuit) break;
    }
    if (TimerExpired(timer)) break;
    if (yield && result != 0) continue;  // more may be waiting
    if (yield)
      platform::WaitMessage(kWaitStepMs);
    else
      platform::SleepMs(kWaitStepMs);
  }
  return result;
}

uint32_t DelayMs(uint32_t ms) {
  const uint64_t start = platform::MonotonicMs();
  for (;;) {
    const uint64_t elapsed = platform::MonotonicMs() - start;
    if (elapsed >= ms) return ms;
    platform::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(ms - elapsed, kWaitStepMs)));
  }
}

}  // namespace ov::faxengine
