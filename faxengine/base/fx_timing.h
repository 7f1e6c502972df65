// Engine time: a 55 ms tick clock, tick timers, and delays that keep the
// calling thread's window messages flowing.
//
// Ticks are counted from the process's 64-bit monotonic clock
// (platform/clock.h), so the tick count never wraps and a timer always
// expires after its length. Tests install a platform::FakeClock. The clock
// and timer functions keep no state and may be called from any thread;
// DelayTicks with yield and PumpOneMessage pump the calling thread's queue.
#pragma once

#include <cstdint>

namespace ov::faxengine {

inline constexpr int32_t kTickMs = 55;
// The longest timer: the largest tick count whose milliseconds fit in 31 bits.
inline constexpr int32_t kMaxTimerTicks = 39045157;
// PumpOneMessage's value for a thread-level quit message.
inline constexpr int32_t kPumpedQuit = 18;

// Milliseconds; the low 32 bits of the monotonic clock (wraps at 2^32).
uint32_t MsTimerNow();
// The current tick: monotonic milliseconds div 55.
int64_t TickNow();

// Secs x 1675 div 92: 1 s gives 18, 10 s 182, 60 s 1092.
int32_t SecsToTicks(int32_t secs);
// (Ticks + 9) x 92 div 1675: 18 ticks give 1, 0 to 9 give 0.
int32_t TicksToSecs(int32_t ticks);

// A started timer, held by value inside its user's records.
struct TTickTimer {
  int64_t StartTicks = 0;
  int64_t ExpireTicks = 0;
};

// Starts `timer` now for `ticks` (cut to kMaxTimerTicks; zero and negative
// counts are used as they are).
void NewTimer(TTickTimer& timer, int32_t ticks);
void NewTimerSecs(TTickTimer& timer, int32_t secs);
// True once the tick clock has passed the expiry tick: a timer of 0 ticks
// expires at the first tick boundary after its start, not at once.
bool TimerExpired(const TTickTimer& timer);

// Waits `ticks`. With `yield`, pumps the calling thread's messages meanwhile
// and returns at once when a thread-level quit is taken (left in the queue),
// giving the value of the last PumpOneMessage (18 for that quit, 0 when the
// last look found nothing). Without `yield` it sleeps and returns 0. Ticks of
// 0 or less return 0 at once.
int32_t DelayTicks(int32_t ticks, bool yield);

// Takes one message of the calling thread without waiting (sent messages
// are served first) and dispatches it; a quit message is put back with its
// exit code. 0 when no message was waiting; otherwise the low 16 bits of the
// message number with the low 16 bits of its window handle above them.
int32_t PumpOneMessage();

// Waits `ms` milliseconds by the clock, without pumping; returns `ms`. It
// sleeps in short steps rather than spinning.
uint32_t DelayMs(uint32_t ms);

}  // namespace ov::faxengine
