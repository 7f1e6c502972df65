#include "tests/support/pty_pair.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace ov::test {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no pty name");
  slavePath_ = name;
  slaveKeep_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slaveKeep_ < 0) throw std::runtime_error("cannot open the pty slave");
  struct termios2 t {};
  ::ioctl(slaveKeep_, TCGETS2, &t);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
  ::ioctl(slaveKeep_, TCSETS2, &t);
}

PtyPair::~PtyPair() {
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
}

bool PtyPair::Send(const std::string& data, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(master_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (MsLeft(end) == 0) return false;
    struct pollfd p {master_, POLLOUT, 0};
    ::poll(&p, 1, std::min(MsLeft(end), 20));
  }
  return true;
}

std::string PtyPair::Receive(size_t count, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::string out;
  char buf[4096];
  while (out.size() < count) {
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (MsLeft(end) == 0) break;
    struct pollfd p {master_, POLLIN, 0};
    ::poll(&p, 1, std::min(MsLeft(end), 20));
  }
  return out;
}

std::string PtyPair::Drain(std::chrono::milliseconds quiet) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p {master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

unsigned PtyPair::SlaveSpeed() const {
  struct termios2 t {};
  if (::ioctl(master_, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace ov::test
