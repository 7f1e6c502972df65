// A plain AT client for the peer tests: opens a pty slave as a serial port
// would be opened, writes command lines and collects reply lines with a
// bound on every wait. Deliberately knows nothing of the fax engine.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace ov::test {

class AtClient {
 public:
  explicit AtClient(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0) {
      termios t{};
      ::tcgetattr(fd_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~AtClient() { Close(); }
  AtClient(const AtClient&) = delete;
  AtClient& operator=(const AtClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Write(const std::string& bytes) {
    std::size_t off = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (off < bytes.size() && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
      else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  }
  // Reads raw bytes for up to `ms`, or until `until` appears in them.
  std::string ReadFor(int ms, const std::string& until = {}) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && buf_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        char b[1024];
        ssize_t n = ::read(fd_, b, sizeof b);
        if (n > 0) buf_.append(b, static_cast<std::size_t>(n));
      }
    }
    std::string out;
    if (!until.empty()) {
      auto at = buf_.find(until);
      if (at == std::string::npos) return {};
      out = buf_.substr(0, at + until.size());
      buf_.erase(0, at + until.size());
    } else {
      out.swap(buf_);
    }
    return out;
  }
  // Reads reply lines until one is a final result (OK, ERROR, CONNECT,
  // NO CARRIER, BUSY, NO ANSWER...) or `ms` passed; empty lines dropped.
  // The next non-empty line, or "" when none came within `ms`.
  std::string Line(int ms) {
    auto l = Lines(ms, true);
    return l.empty() ? std::string() : l[0];
  }
  std::vector<std::string> Lines(int ms, bool one = false) {
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
          char b[1024];
          ssize_t n = ::read(fd_, b, sizeof b);
          if (n > 0) buf_.append(b, static_cast<std::size_t>(n));
        }
        continue;
      }
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
      while (!l.empty() && (l.front() == '\r' || l.front() == ' ')) l.erase(0, 1);
      if (l.empty()) continue;
      lines.push_back(l);
      if (one || IsFinal(l)) break;
    }
    return lines;
  }
  std::vector<std::string> Command(const std::string& cmd, int ms = 3000) {
    Write(cmd + "\r");
    return Lines(ms);
  }
  static bool IsFinal(const std::string& l) {
    for (const char* f : {"OK", "ERROR", "CONNECT", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "FCERROR"})
      if (l.rfind(f, 0) == 0) return true;
    return false;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace ov::test
