// A TCP relay on the loopback between a remote session and its server, for
// tests: it forwards both ways and, at a request code chosen by the test,
// passes the request on, swallows the server's reply and closes both ends,
// as a connection lost while the reply is awaited. Requests must travel
// unenciphered (their code is read from the header).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ov::test {

class MessageRelay {
 public:
  explicit MessageRelay(uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~MessageRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  MessageRelay(const MessageRelay&) = delete;
  MessageRelay& operator=(const MessageRelay&) = delete;

  uint16_t Port() const { return port_; }
  // The next count requests with this code lose their reply and the connection.
  void CutAt(uint16_t code, int count = 1) {
    cutCode_ = code;
    cuts_ = count;
  }
  // The request codes the client sent, in order, over every connection.
  std::vector<uint16_t> Codes() {
    std::lock_guard g(lock_);
    return codes_;
  }
  int Connections() const { return connections_; }

 private:
  static bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      p += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  static bool ReadMessage(int fd, std::vector<uint8_t>& m) {
    m.resize(20);
    if (!ReadAll(fd, m.data(), 20)) return false;
    uint32_t total = 0;
    std::memcpy(&total, m.data() + 16, 4);
    if (total < 27 || total > (64u << 20)) return false;
    m.resize(total);
    return ReadAll(fd, m.data() + 20, total - 20);
  }

  void Run() {
    while (!stop_) {
      pollfd pf{listener_, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(serverPort_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Serve(client, server);
      ::close(server);
      ::close(client);
    }
  }

  // One connection at a time: the client's messages whole, the server's
  // bytes as they come.
  void Serve(int client, int server) {
    std::vector<uint8_t> m;
    uint8_t buffer[65536];
    while (!stop_) {
      pollfd pf[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(pf, 2, 50) <= 0) continue;
      if (pf[0].revents != 0) {
        if (!ReadMessage(client, m)) return;
        uint16_t code = 0;
        std::memcpy(&code, m.data() + 21, 2);
        {
          std::lock_guard g(lock_);
          codes_.push_back(code);
        }
        if (!SendAll(server, m.data(), m.size())) return;
        if (code == cutCode_ && cuts_ > 0) {
          --cuts_;
          ReadMessage(server, m);  // the reply the client never gets
          return;
        }
      }
      if (pf[1].revents != 0) {
        const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
        if (n <= 0 || !SendAll(client, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> cutCode_{0xFFFF};
  std::atomic<int> cuts_{0};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<uint16_t> codes_;
  std::thread thread_;
};

}  // namespace ov::test
