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
#include <memory>
#include <type_traits>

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

// A call of a callable that lives as long as the wait, without a copy of
// it (a lock's attempt is made on every change: no allocation for it).
template <class R>
class TOVDBCallRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TOVDBCallRef> && std::is_invocable_r_v<R, F&>)
  TOVDBCallRef(F&& f)  // NOLINT(google-explicit-constructor): taken as the callable itself
      : object_(static_cast<const void*>(std::addressof(f))), call_([](const void* o) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(o)))();
        }) {}
  R operator()() const { return call_(object_); }

 private:
  const void* object_;
  R (*call_)(const void*);
};

// Calls Attempt until it succeeds or TimeoutMs have passed since the wait
// began; whether it succeeded.
bool WaitForLock(TOVDBLockClock& clock, int64_t timeoutMs, TOVDBCallRef<bool> attempt);

}  // namespace ov::dbengine
