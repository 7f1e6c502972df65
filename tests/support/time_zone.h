// Threads that zip at once: the zip library reads the time zone on each
// archive. Without TZ glibc frees and copies its zone name on every reading,
// under a lock the ThreadSanitizer does not see; with TZ naming the same
// zone it keeps the name. Call before the threads start.
#pragma once

#include <cstdlib>
#include <ctime>

namespace ov::test {

inline void KeepTimeZoneName() {
  if (!std::getenv("TZ")) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
}

}  // namespace ov::test
