// Real and fake monotonic time (see clock.h).
#include "platform/clock.h"

#include <cassert>
#include <chrono>

namespace ov::platform {
namespace {

// Null selects the steady clock. Atomic, since other threads may ask for the time while a test
// installs or removes its fake.
std::atomic<FakeClock*> gFake{nullptr};

}  // namespace

uint64_t MonotonicMs() {
  if (FakeClock* fake = gFake.load(std::memory_order_acquire)) return fake->Now();
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

FakeClock::FakeClock(uint64_t startMs) : now_(startMs) {
  // The exchange installs this clock and returns the former one for the assert; with NDEBUG the
  // variable is otherwise unread.
  [[maybe_unused]] FakeClock* previous = gFake.exchange(this, std::memory_order_acq_rel);
  assert(previous == nullptr && "only one FakeClock at a time");
}

FakeClock::~FakeClock() { gFake.store(nullptr, std::memory_order_release); }

void FakeClock::Set(uint64_t ms) {
  assert(ms >= now_.load());
  now_.store(ms);
}

}  // namespace ov::platform
