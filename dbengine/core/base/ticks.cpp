// Ticks from CLOCK_MONOTONIC, UTC from CLOCK_REALTIME.
#include "dbengine/core/base/ticks.h"

#include <sched.h>
#include <time.h>

namespace ov::dbengine {

uint32_t GetTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so 4,294,967,297 ms comes out as 1; compare two values with
  // TicksBetween, not with a plain less-than.
  return static_cast<uint32_t>(ms);
}

void YieldThread() { sched_yield(); }

double UtcNow() {
  constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The integer division drops what is below a millisecond: 1,999,999 ns counts as 0.001 s.
  const double seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
  return kUnixEpochDays + seconds / 86400.0;
}

}  // namespace ov::dbengine
