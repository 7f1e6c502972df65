// The socket layer on 127.0.0.1: failure texts, the published sockets'
// guards, closing that wakes blocked threads, the thread cache and the cap
// on live connections.
#include "dbengine/core/remote/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/remote/server_socket.h"
#include "tests/dbengine/core/remote/scripted_peer.h"

namespace ov::dbengine {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A port on 127.0.0.1 that is bound but does not listen: a connect is refused.
class ClosedPort {
 public:
  ClosedPort() { fd_ = test::LoopbackSocket(port_); }
  ~ClosedPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EOVDBSocketException& e) {
    return e.what();
  }
  return "";
}

TEST(Sockets, ConnectingToAClosedPortGivesTheRefusalText) {
  TOVDBEngineManager engine;
  ClosedPort closed;
  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(closed.Port());
  const std::string text = FailureOf([&] { s.Open(); });
  EXPECT_EQ(text, "Socket error: " + std::string(std::strerror(ECONNREFUSED)) + " (10061), on API 'connect'");
  EXPECT_FALSE(s.Active());
  EXPECT_FALSE(s.Wrapper().IsOpen());
  EXPECT_EQ(s.Wrapper().LastError(), 10061);
}

TEST(Sockets, AConnectThatDoesNotCompleteTimesOut) {
  // A listener that never accepts, its queue filled: further handshakes go unanswered.
  uint16_t port = 0;
  const int listener = test::LoopbackSocket(port);
  ::listen(listener, 0);
  std::vector<std::unique_ptr<TOVDBClientSocket>> fillers;
  std::string text;
  for (int i = 0; i < 8 && text.empty(); ++i) {
    auto s = std::make_unique<TOVDBClientSocket>();
    s->SetAddress("127.0.0.1");
    s->SetPort(port);
    s->ConnectTimeoutMs = 300;
    text = FailureOf([&] { s->Open(); });
    fillers.push_back(std::move(s));
  }
  ::close(listener);
  EXPECT_EQ(text, "Socket error: " + std::string(std::strerror(ETIMEDOUT)) + " (10060), on API 'connect'");
}

TEST(Sockets, GuardsOfOpenSocketsAndAddresses) {
  TOVDBServerSocket server;
  server.SetAddress("127.0.0.1");
  server.Open();
  const uint16_t port = server.Wrapper().LocalPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(FailureOf([&] { server.Wrapper().Listen("", "127.0.0.1", false, 0, ""); }),
            "Cannot listen on an open socket");

  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(port);
  s.Open();
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(FailureOf([&] { s.Wrapper().OpenConnection("", "127.0.0.1", false, 1000, port, ""); }),
            "Socket already open");
  EXPECT_EQ(FailureOf([&] { s.SetPort(port); }), "");  // unchanged: nothing
  EXPECT_EQ(FailureOf([&] { s.SetAddress("127.0.0.1"); }), "");
  const char* const busy = "Cannot perform this operation when the socket is open";
  EXPECT_EQ(FailureOf([&] { s.SetPort(static_cast<uint16_t>(port + 1)); }), busy);
  EXPECT_EQ(FailureOf([&] { s.SetHost("localhost"); }), busy);
  EXPECT_EQ(FailureOf([&] { s.SetAddress("127.0.0.2"); }), busy);
  EXPECT_EQ(FailureOf([&] { s.SetService("echo"); }), busy);
  EXPECT_EQ(s.Wrapper().GetRemoteAddress(), "127.0.0.1");
  s.Close();
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(s.Wrapper().GetRemoteAddress(), "");
  EXPECT_EQ(FailureOf([&] { s.SetPort(static_cast<uint16_t>(port + 1)); }), "");

  TOVDBClientSocket none;
  none.SetPort(port);
  EXPECT_EQ(FailureOf([&] { none.Open(); }), "No socket address specified");
  // Address 0 would reach this machine; it is refused instead.
  TOVDBClientSocket any;
  any.SetAddress("0.0.0.0");
  any.SetPort(port);
  EXPECT_NE(FailureOf([&] { any.Open(); }).find("(10049), on API 'connect'"), std::string::npos);
}

TEST(Sockets, PeerCloseReceivesZeroAndLeavesTheSocketOpen) {
  test::ScriptedPeer peer([](test::PeerLink&, int) {});  // accepts and closes
  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(peer.Port());
  s.Open();
  ASSERT_TRUE(s.Wrapper().WaitForData(5000));
  char b[8];
  EXPECT_EQ(s.Wrapper().Receive(b, sizeof b), 0);
  EXPECT_TRUE(s.Wrapper().IsOpen());
}

// What has arrived is taken without a wait; the wait for more is bounded,
// and the peer's close still reads as 0.
TEST(Sockets, ReceiveWithinTakesWhatArrivedAndWaitsOnlyForMore) {
  test::ScriptedPeer peer([](test::PeerLink& link, int) {
    link.Send({'a', 'b', 'c'});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    link.Send({'d', 'e'});
  });
  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(peer.Port());
  s.Open();
  char b[8] = {};
  ASSERT_EQ(s.Wrapper().ReceiveWithin(b, sizeof b, 5000), 3);
  EXPECT_EQ(std::string(b, 3), "abc");
  const auto start = Clock::now();
  EXPECT_EQ(s.Wrapper().ReceiveWithin(b, sizeof b, 50), -1);  // nothing more yet
  EXPECT_LT(SecondsSince(start), 0.9);
  ASSERT_EQ(s.Wrapper().ReceiveWithin(b, sizeof b, 5000), 2);
  EXPECT_EQ(std::string(b, 2), "de");
  EXPECT_EQ(s.Wrapper().ReceiveWithin(b, sizeof b, 5000), 0);
  EXPECT_TRUE(s.Wrapper().IsOpen());
}

// A small read takes more of what has arrived than it asked for: the rest
// comes, in order and without a wait, to the next reads, small or large, and
// counts as data for WaitForData though the socket itself holds none.
TEST(Sockets, SmallReadsKeepTheRestOfWhatArrivedInOrder) {
  std::vector<uint8_t> sent(9100);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  test::ScriptedPeer peer([&](test::PeerLink& link, int) {
    link.Send(test::Bytes(sent.begin(), sent.begin() + 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    link.Send(test::Bytes(sent.begin() + 100, sent.end()));
  });
  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(peer.Port());
  s.Open();
  std::vector<uint8_t> got(sent.size());
  size_t at = 0;
  ASSERT_TRUE(s.Wrapper().WaitForData(5000));
  for (const int32_t ask : {16, 4, 1}) {
    ASSERT_EQ(s.Wrapper().ReceiveWithin(got.data() + at, ask, 5000), ask);
    at += static_cast<size_t>(ask);
  }
  EXPECT_TRUE(s.Wrapper().WaitForData(0));  // the 79 bytes taken with the first read
  while (at < got.size()) {
    const int32_t n = s.Wrapper().ReceiveWithin(got.data() + at, static_cast<int32_t>(got.size() - at), 5000);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, sent);
  char b[4];
  EXPECT_EQ(s.Wrapper().ReceiveWithin(b, sizeof b, 5000), 0);
}

// A wait reads what comes: a blocking read after a wait that ran out still
// waits for the bytes, and a reset the wait met fails the next read as a
// read of the socket would, closing it.
TEST(Sockets, AWaitLeavesWhatItMetToTheNextRead) {
  test::ScriptedPeer peer([](test::PeerLink& link, int connection) {
    if (connection == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      link.Send({'d', 'e'});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else {
      const linger reset{1, 0};
      ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }, 2);
  TOVDBClientSocket late;
  late.SetAddress("127.0.0.1");
  late.SetPort(peer.Port());
  late.Open();
  EXPECT_FALSE(late.Wrapper().WaitForData(50));
  char b[8] = {};
  ASSERT_EQ(late.Wrapper().Receive(b, sizeof b), 2);
  EXPECT_EQ(std::string(b, 2), "de");
  late.Close();

  TOVDBClientSocket reset;
  reset.SetAddress("127.0.0.1");
  reset.SetPort(peer.Port());
  reset.Open();
  ASSERT_TRUE(reset.Wrapper().WaitForData(5000));
  std::string failure;
  try {
    reset.Wrapper().ReceiveWithin(b, sizeof b, 5000);
  } catch (const EOVDBSocketException& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("(10054), on API 'recv'"), std::string::npos) << failure;
  EXPECT_FALSE(reset.Wrapper().IsOpen());
}

// Another thread's close ends a wait at once, and the read after it finds
// the socket closed; a wait on a descriptor already gone from the table
// ends at once too, its read failing.
TEST(Sockets, AWaitEndsWhenTheWrapperClosesOrItsDescriptorWentAway) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 2), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  TOVDBClientSocket s;
  s.SetAddress("127.0.0.1");
  s.SetPort(ntohs(a.sin_port));
  s.Open();
  const int accepted = ::accept(listener, nullptr, nullptr);  // held open, silent
  ASSERT_GE(accepted, 0);
  std::atomic<int> woke{-1};
  std::atomic<int32_t> read{-2};
  std::thread waiter([&] {
    woke = s.Wrapper().WaitForData(8000) ? 1 : 0;
    char b[4];
    read = s.Wrapper().ReceiveWithin(b, sizeof b, 100);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  s.Close();
  waiter.join();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(read.load(), 0);  // not open

  TOVDBClientSocket gone;
  gone.SetAddress("127.0.0.1");
  gone.SetPort(ntohs(a.sin_port));
  gone.Open();
  ::close(gone.Wrapper().SocketHandle());
  const auto since = Clock::now();
  EXPECT_TRUE(gone.Wrapper().WaitForData(8000));
  EXPECT_LT(SecondsSince(since), 1.0);
  char b[4];
  EXPECT_THROW(gone.Wrapper().ReceiveWithin(b, sizeof b, 100), EOVDBSocketException);
  ::close(accepted);
  ::close(listener);
}

TEST(ServerSocket, CloseWakesTheAcceptThreadWithinASecond) {
  TOVDBServerSocket server;
  server.SetAddress("127.0.0.1");
  server.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the accept thread blocks in accept
  const auto start = Clock::now();
  auto closed = std::async(std::launch::async, [&] { server.Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(server.Active());
}

// A connection thread that waits in recv until its connection ends.
class BlockingThread : public TOVDBServerClientThread {
 public:
  BlockingThread(TOVDBServerSocketWrapper* listener, std::atomic<int>& inside, std::atomic<int>& left)
      : TOVDBServerClientThread(listener), inside_(inside), left_(left) {}
  ~BlockingThread() override { TerminateAndWait(); }

 protected:
  void ProcessConnection() override {
    ++inside_;
    char b[16];
    while (ClientWrapper()->IsOpen() && ClientWrapper()->Receive(b, sizeof b) > 0) {
    }
    ++left_;
  }

 private:
  std::atomic<int>& inside_;
  std::atomic<int>& left_;
};

struct Listener {
  explicit Listener(int32_t cacheSize = 10, const std::function<void(TOVDBServerSocket&)>& setup = {}) {
    server.SetAddress("127.0.0.1");
    if (setup) setup(server);  // before the accept thread reads them
    server.SetThreadCacheSize(cacheSize);
    server.SetClientThreadFactory([this](TOVDBServerSocketWrapper* w) -> TOVDBServerClientThread* {
      auto* t = new BlockingThread(w, inside, left);
      return t;
    });
    server.Wrapper().OnThreadStart = [this](TOVDBServerClientThread* t) {
      std::lock_guard<std::mutex> lock(guard);
      threads.push_back(t);
    };
    server.Wrapper().OnThreadEnd = [this](TOVDBServerClientThread*) { ++ended; };
    server.Open();
  }
  std::unique_ptr<TOVDBClientSocket> Connect() {
    auto s = std::make_unique<TOVDBClientSocket>();
    s->SetAddress("127.0.0.1");
    s->SetPort(server.Wrapper().LocalPort());
    s->Open();
    return s;
  }
  bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms / 5 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
  std::atomic<int> inside{0}, left{0}, ended{0};
  std::mutex guard;
  std::vector<TOVDBServerClientThread*> threads;
  TOVDBServerSocket server;  // last: closed first, while the counters live
};

TEST(ServerSocket, TerminateWakesAThreadBlockedInReceive) {
  Listener l;
  auto client = l.Connect();
  ASSERT_TRUE(l.WaitFor([&] { return l.inside.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside recv
  TOVDBServerClientThread* t;
  {
    std::lock_guard<std::mutex> lock(l.guard);
    t = l.threads.at(0);
  }
  const auto start = Clock::now();
  t->Terminate();
  ASSERT_TRUE(l.WaitFor([&] { return l.ended.load() == 1; }, 5000));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(l.left.load(), 1);
  // The client sees its connection closed.
  ASSERT_TRUE(client->Wrapper().WaitForData(2000));
  char b[4];
  EXPECT_EQ(client->Wrapper().Receive(b, 4), 0);
}

TEST(ServerSocket, CloseEndsConnectionThreadsBlockedInReceive) {
  Listener l;
  auto a = l.Connect();
  auto b = l.Connect();
  ASSERT_TRUE(l.WaitFor([&] { return l.inside.load() == 2; }));
  EXPECT_EQ(l.server.Wrapper().ConnectionCount(), 2);
  const auto start = Clock::now();
  l.server.Close();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(l.left.load(), 2);
  EXPECT_EQ(l.ended.load(), 2);
  EXPECT_EQ(l.server.Wrapper().ConnectionCount(), 0);
}

// Connections that end while the listener closes: each thread is waited
// for by Close, whether it was still serving or already going back to the
// idle stack, so none runs on after Close (nor touches the freed listener).
TEST(ServerSocket, CloseWaitsForThreadsWhoseConnectionsEndMeanwhile) {
  for (int round = 0; round < 40; ++round) {
    auto l = std::make_unique<Listener>(round % 2 == 0 ? 10 : 1);
    std::vector<std::unique_ptr<TOVDBClientSocket>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(l->Connect());
    ASSERT_TRUE(l->WaitFor([&] { return l->inside.load() == 4; }));
    clients.clear();
    if (round % 4 >= 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    l->server.Close();
    {
      std::lock_guard<std::mutex> lock(l->guard);
      ASSERT_EQ(l->ended.load(), static_cast<int>(l->threads.size())) << "round " << round;
    }
    EXPECT_EQ(l->server.Wrapper().IdleCount(), 0);
    EXPECT_EQ(l->server.Wrapper().ActiveCount(), 0);
  }
}

TEST(ServerSocket, ThreadsBeyondTheCacheEndThemselves) {
  Listener l(1);
  auto a = l.Connect();
  auto b = l.Connect();
  ASSERT_TRUE(l.WaitFor([&] { return l.inside.load() == 2; }));
  a->Close();
  ASSERT_TRUE(l.WaitFor([&] { return l.server.Wrapper().IdleCount() == 1; }));
  b->Close();
  ASSERT_TRUE(l.WaitFor([&] { return l.left.load() == 2; }));
  ASSERT_TRUE(l.WaitFor([&] { return l.ended.load() == 1; }));
  EXPECT_EQ(l.server.Wrapper().IdleCount(), 1);
  EXPECT_EQ(l.server.Wrapper().ActiveCount(), 0);
  // The idle thread serves the next connection.
  auto c = l.Connect();
  ASSERT_TRUE(l.WaitFor([&] { return l.inside.load() == 3; }));
  EXPECT_EQ(l.server.Wrapper().IdleCount(), 0);
  EXPECT_EQ(l.ended.load(), 1);
}

TEST(ServerSocket, AConnectionOverTheCapIsClosedAtOnce) {
  std::atomic<int> refused{0};
  Listener l(10, [&](TOVDBServerSocket& server) {
    server.SetMaxConnections(1);
    server.Wrapper().OnClientError = [&](TOVDBServerClientSocketWrapper*, int kind, int&) {
      if (kind == SOCKET_ERROR_REFUSED) ++refused;
    };
  });
  auto a = l.Connect();
  ASSERT_TRUE(l.WaitFor([&] { return l.inside.load() == 1; }));
  auto b = l.Connect();  // the handshake completes in the kernel; the server then closes it
  const auto start = Clock::now();
  ASSERT_TRUE(b->Wrapper().WaitForData(5000));
  char buf[4];
  EXPECT_EQ(b->Wrapper().Receive(buf, 4), 0);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(l.inside.load(), 1);  // it never got a thread
  EXPECT_EQ(l.server.Wrapper().ConnectionCount(), 1);
  // Once the first ends, a new one is served.
  a->Close();
  ASSERT_TRUE(l.WaitFor([&] { return l.server.Wrapper().ActiveCount() == 0; }));
  auto c = l.Connect();
  EXPECT_TRUE(l.WaitFor([&] { return l.inside.load() == 2; }));
}

}  // namespace
}  // namespace ov::dbengine
