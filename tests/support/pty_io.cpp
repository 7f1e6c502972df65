/*
 * Drives a PtyPair's non-blocking master until a transfer is complete or its deadline passes,
 * sleeping in poll between attempts.
 */
#include "tests/support/pty_io.h"

#include <poll.h>

#include <algorithm>

namespace ov::test {
namespace {

using Clock = std::chrono::steady_clock;

// Caps each sleep at 20 ms so that callers recheck often: 300 ms left gives 20, 7 gives 7, and a
// passed deadline gives 0.
int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 20)) : 0;
}

}  // namespace

bool SendAll(PtyPair& pty, const std::string& data, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  pty.Write(data);
  while (!pty.Flush()) {
    // What was not sent stays queued in the pair.
    if (Clock::now() >= end) return false;
    struct pollfd p {pty.MasterFd(), POLLOUT, 0};
    ::poll(&p, 1, MsLeft(end));
  }
  return true;
}

std::string ReceiveBytes(PtyPair& pty, std::size_t count, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string out;
  while (out.size() < count) {
    // Asks only for the missing bytes, so later ones stay in the pty for the next call.
    std::string got = pty.Read(count - out.size());
    if (!got.empty()) {
      out += got;
      continue;
    }
    if (Clock::now() >= end) break;
    struct pollfd p {pty.MasterFd(), POLLIN, 0};
    ::poll(&p, 1, MsLeft(end));
  }
  return out;
}

}  // namespace ov::test
