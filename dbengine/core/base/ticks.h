// Tick counter, yielding and UTC time for the engine's locks, threads and the
// database server. Ticks are milliseconds of the monotonic clock cut to 32
// bits, so they wrap after about 49.7 days; TicksBetween measures across a wrap.
#pragma once

#include <cstdint>

namespace ov::dbengine {

// Time-out value that waits without limit.
inline constexpr uint32_t OVDB_INFINITE = 0xFFFFFFFFu;

uint32_t GetTicks();
// Stop - Start in wrapping 32-bit arithmetic.
constexpr uint32_t TicksBetween(uint32_t start, uint32_t stop) { return stop - start; }
// Gives the rest of the time slice to another ready thread.
void YieldThread();
// The current UTC time as a date-time: days since 30 December 1899.
double UtcNow();

}  // namespace ov::dbengine
