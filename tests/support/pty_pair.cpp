// Pseudo-terminal pair: posix_openpt, a raw slave fd held open, a
// non-blocking master with an output queue.
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ov::test {

PtyPair::PtyPair() {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw std::runtime_error("posix_openpt failed");
  // Both calls must succeed before the slave can be opened. The destructor does not run when a
  // constructor throws, so each failure path closes the master itself.
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ::close(master_);
    throw std::runtime_error("grantpt/unlockpt failed");
  }
  char name[128] = {};
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw std::runtime_error("ptsname_r failed");
  }
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    ::close(master_);
    throw std::runtime_error("cannot open pty slave");
  }
  // Raw mode turns off echo, line buffering and CR/LF translation, so bytes pass unchanged in both
  // directions.
  termios t{};
  ::tcgetattr(slave_, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B19200);
  ::cfsetospeed(&t, B19200);
  ::tcsetattr(slave_, TCSANOW, &t);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

std::string PtyPair::Read(std::size_t max) {
  std::string buf(max, '\0');
  ssize_t n = ::read(master_, buf.data(), max);
  // No data (EAGAIN), end of file and errors all come back as an empty string.
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void PtyPair::Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }

void PtyPair::Write(const void* data, std::size_t len) {
  // New bytes go behind those still queued, which keeps the order when the pty was full before.
  out_.append(static_cast<const char*>(data), len);
  Flush();
}

bool PtyPair::Flush() {
  while (!out_.empty()) {
    ssize_t n = ::write(master_, out_.data(), out_.size());
    if (n <= 0) break;  // EAGAIN: the DTE has not read yet
    // The pty may take only part of the queue; the rest stays for the next Flush.
    out_.erase(0, static_cast<std::size_t>(n));
  }
  return out_.empty();
}

std::optional<termios> PtyPair::SlaveTermios() const {
  termios t{};
  if (::tcgetattr(slave_, &t) != 0) return std::nullopt;
  return t;
}

int PtyPair::SlaveBaud() const {
  auto t = SlaveTermios();
  return t ? BaudOfSpeed(::cfgetospeed(&*t)) : 0;
}

// Speed constants are codes, not necessarily the rate itself, hence the table; a speed not listed
// gives 0.
int BaudOfSpeed(speed_t speed) {
  switch (speed) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

}  // namespace ov::test
