// A scripted database server on 127.0.0.1 for the exchange tests: a thread
// with raw sockets that accepts connections one after another and runs the
// test's script on each. Every read is bounded in time, and the peer stops
// by itself when its script ends or when it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace ov::dbengine::test {

using Bytes = std::vector<uint8_t>;

struct PeerLink {
  int fd = -1;

  // Exactly n bytes within the time; false on a close, an error or a stall.
  bool Read(uint8_t* out, size_t n, int timeoutMs = 5000) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // One whole message by its total size (bytes 16 to 19 are never enciphered).
  bool ReadMessage(Bytes& out, int timeoutMs = 5000) {
    out.assign(20, 0);
    if (!Read(out.data(), 20, timeoutMs)) return false;
    uint32_t total = 0;
    std::memcpy(&total, out.data() + 16, 4);
    if (total < 27 || total > (64u << 20)) return false;
    out.resize(total);
    return Read(out.data() + 20, total - 20, timeoutMs);
  }
  void Send(const Bytes& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // True when the other side closed within the time.
  bool WaitForClose(int timeoutMs) {
    uint8_t b;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    return ::recv(fd, &b, 1, 0) <= 0;
  }
};

// A stream socket bound to 127.0.0.1 on a port the system chooses.
inline int LoopbackSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerLink& link, int connection)>;

  explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
    listen_ = LoopbackSocket(port_);
    ::listen(listen_, 4);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections && !stop_; ++i) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || stop_) break;
        PeerLink link;
        link.fd = ::accept(listen_, nullptr, nullptr);
        if (link.fd < 0) break;
        accepted_++;
        script_(link, i);
        ::close(link.fd);
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Waits for the script to end.
  void Join() {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([] {});
  }

 private:
  Script script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace ov::dbengine::test
