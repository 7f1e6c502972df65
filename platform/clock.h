// The process's monotonic clock, with a fake that tests install.
//
// MonotonicMs counts milliseconds from an arbitrary start in 64 bits, so it
// never wraps and never goes back. While a FakeClock exists it answers
// instead, and tests move time by hand. Only the engine's tick timers read
// this clock; waits with time-outs and message timers use real time.
#pragma once

#include <atomic>
#include <cstdint>

namespace ov::platform {

uint64_t MonotonicMs();

// At most one FakeClock exists at a time. Any thread may read or move it.
class FakeClock {
 public:
  explicit FakeClock(uint64_t startMs = 1000);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t Now() const { return now_.load(); }
  void Advance(uint64_t ms) { now_.fetch_add(ms); }
  // REQUIRES: ms >= Now() (the clock never goes back).
  void Set(uint64_t ms);

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace ov::platform
