/*
 * Repeats an attempt until it succeeds or the time is used up, pausing between tries through the
 * clock it is handed, so the loop itself never touches real time.
 */
#include "dbengine/core/tables/lock_wait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "dbengine/core/base/ticks.h"

namespace ov::dbengine {
namespace {

class TSystemLockClock final : public TOVDBLockClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void Yield() override { YieldThread(); }
};

}  // namespace

TOVDBLockClock& SystemLockClock() {
  static TSystemLockClock clock;
  return clock;
}

bool WaitForLock(TOVDBLockClock& clock, int64_t timeoutMs, TOVDBCallRef<bool> attempt) {
  const int64_t start = clock.NowMs();
  int failures = 0;
  uint32_t sleep = kLockWaitFirstSleepMs;
  while (clock.NowMs() - start < timeoutMs) {
    if (attempt()) return true;
    if (++failures <= kLockWaitYields) {
      clock.Yield();
    } else {
      // Failures 1 to 4 yield; from the fifth on the sleeps run 1, 2, 4, 8, 10, 10 ms. A sleep is
      // not cut to the time left, so the wait can end slightly late.
      clock.SleepMs(sleep);
      sleep = std::min(sleep * 2, kLockWaitLongestSleepMs);
    }
  }
  return false;
}

}  // namespace ov::dbengine
