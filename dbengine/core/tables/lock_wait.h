// How the engine waits for a byte-range lock that another session holds: the
// clock and the sleep behind every wait of the lock managers and the table
// manager, and the wait loop of the lock file's time-outs.
//
// A wait tries, and after a failure yields the processor a few times, then
// sleeps 1 ms, doubling up to 10 ms, so that a waiter costs no processor for
// the 90 s a holder may keep a lock. The time-out is checked on the monotonic
// clock before each attempt: a time-out of 0 makes no attempt at all. Tests
// replace the clock to run the waits in no time.
#pragma once

#include <cstdint>
#include <functional>

namespace ov::dbengine {

class TOVDBLockClock {
 public:
  virtual ~TOVDBLockClock() = default;
  // Milliseconds of a monotonic clock, at full width.
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  virtual void Yield() = 0;
};

// The steady clock, real sleeps and yields; shared by every lock manager.
TOVDBLockClock& SystemLockClock();

// Failed attempts that yield before the sleeps begin.
inline constexpr int kLockWaitYields = 4;
inline constexpr uint32_t kLockWaitFirstSleepMs = 1;
inline constexpr uint32_t kLockWaitLongestSleepMs = 10;

// Calls Attempt until it succeeds or TimeoutMs have passed since the wait
// began; whether it succeeded.
bool WaitForLock(TOVDBLockClock& clock, int64_t timeoutMs, const std::function<bool()>& attempt);

}  // namespace ov::dbengine
