// The request exchange of a remote session against a scripted server on
// 127.0.0.1: callbacks answered on the way, time-outs with and without a
// handler, the repeat after a lost connection, and hostile replies.
#include "dbengine/core/remote/remote_exchange.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "tests/dbengine/core/remote/scripted_peer.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class RemoteExchange : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }
  void TearDown() override { engine_.RemoveSession(session_); }

  TOVDBRemoteExchange& Open(uint16_t port) {
    session_->Remote.Address = "127.0.0.1";
    session_->Remote.Port = port;
    session_->Remote.TimeoutSeconds = 1;
    session_->SetRemote(true);
    auto* x = dynamic_cast<TOVDBRemoteExchange*>(session_->RequestFrame());
    EXPECT_NE(x, nullptr);
    x->SetServerVersion(kRemoteEngineVersion);
    x->OpenSocket();
    return *x;
  }

  // A reply as the server writes it.
  Bytes Reply(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put = {}) {
    TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    if (put) put(w);
    w.Finish(engine_, {});
    return Bytes(w.Data(), w.Data() + w.Size());
  }
  uint16_t CodeOf(const Bytes& message) {
    uint16_t code;
    std::memcpy(&code, message.data() + 21, 2);
    return code;
  }
  // The request: code 350 with one 4-byte block.
  void Build(TOVDBRemoteExchange& x, int32_t value = 7) {
    x.SetRequestCode(REQUEST_FIND);
    x.BeginRequest();
    x.PutBuffer(&value, 4);
    x.FinishRequest();
  }
  // A peer that answers the request with a password callback, notes the
  // codes it reads and the callback's answer byte, then sends `final`.
  struct PasswordPeerLog {
    std::mutex m;
    std::vector<uint16_t> seen;
    uint8_t answer = 0xFF;
  };
  std::function<void(PeerLink&, int)> PasswordCallbackPeer(PasswordPeerLog& log, Bytes final) {
    return [this, &log, final](PeerLink& link, int) {
      Bytes in;
      if (!link.ReadMessage(in)) return;
      { std::lock_guard<std::mutex> l(log.m); log.seen.push_back(CodeOf(in)); }
      link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) { w.PutValue<uint16_t>(0); }));
      if (!link.ReadMessage(in)) return;
      TOVDBMessageReader r;
      if (r.Load(engine_, in.data(), in.size(), nullptr) != TOVDBMessageFault::None) return;
      { std::lock_guard<std::mutex> l(log.m); log.seen.push_back(r.Code()); log.answer = r.GetValue<uint8_t>(); }
      link.Send(final);
    };
  }
  uint16_t ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOVDBEngineError& e) {
      return e.Code();
    }
    return 0;
  }

  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
};

TEST_F(RemoteExchange, PasswordCallbackIsAnsweredBeforeTheRealReply) {
  PasswordPeerLog log;
  ScriptedPeer peer(PasswordCallbackPeer(log, Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(1234); })));
  int asked = 0;
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) {
    ++asked;
    return true;
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  EXPECT_EQ(x.ExecuteRequest(), 0);
  EXPECT_EQ(x.GetReplyCode(), 0);
  x.CheckReply();
  int32_t value = 0;
  EXPECT_EQ(x.GetBuffer(&value, 4), 4u);
  EXPECT_EQ(value, 1234);
  x.UnlockRequest();
  peer.Join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.seen, (std::vector<uint16_t>{REQUEST_FIND, REQUEST_CALLBACKRESPONSE}));
  EXPECT_EQ(log.answer, 1);
}

TEST_F(RemoteExchange, ProcedureProgressIsAnsweredWithTheAbortFlag) {
  uint8_t answer = 0xFF;
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(7);
      w.PutString("copying");
      w.PutValue<uint16_t>(40);
      w.PutValue<uint8_t>(0);
    }));
    if (!link.ReadMessage(in)) return;
    TOVDBMessageReader r;
    if (r.Load(engine_, in.data(), in.size(), nullptr) != TOVDBMessageFault::None || r.Code() != 780) return;
    answer = r.GetValue<uint8_t>();
    link.Send(Reply(0));
  });
  std::string status;
  uint8_t percent = 0;
  session_->RemoteProcedureProgressHandler.Callback = [&](void*, const std::string& s, uint8_t p, bool& abort) {
    status = s;
    percent = p;
    abort = true;
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  EXPECT_EQ(x.ExecuteRequest(), 0);
  x.UnlockRequest();
  peer.Join();
  EXPECT_EQ(status, "copying");
  EXPECT_EQ(percent, 40);
  EXPECT_EQ(answer, 1);
}

TEST_F(RemoteExchange, OtherCallbackKindsGoToTheCaller) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(5);
      w.PutString("a log line");
    }));
    link.Send(Reply(0));
  });
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  EXPECT_EQ(x.ExecuteRequest(), 5);
  EXPECT_EQ(x.GetReplyCode(), OVDB_REMOTECALLBACK);
  std::string line;
  x.GetString(line);
  EXPECT_EQ(line, "a log line");
  EXPECT_EQ(x.ReceiveReply(), 0);
  EXPECT_EQ(x.GetReplyCode(), 0);
  x.UnlockRequest();
}

TEST_F(RemoteExchange, AHandlerThatStaysConnectedWaitsOneMoreTimeout) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    link.Send(Reply(0));
  });
  int calls = 0;
  session_->RemoteTimeoutHandler.Callback = [&](void*, bool& stay) {
    ++calls;
    stay = true;
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  const auto start = Clock::now();
  EXPECT_EQ(x.ExecuteRequest(), 0);
  x.UnlockRequest();
  EXPECT_EQ(calls, 1);
  EXPECT_GE(SecondsSince(start), 1.0);
}

TEST_F(RemoteExchange, TimeoutsWithoutAHandlerOrWithADecliningOneLoseTheConnection) {
  for (bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler);
    ScriptedPeer peer([&](PeerLink& link, int) {
      Bytes in;
      if (link.ReadMessage(in)) link.WaitForClose(5000);
    });
    if (withHandler) session_->RemoteTimeoutHandler.Callback = [](void*, bool& stay) { stay = false; };
    TOVDBRemoteExchange& x = Open(peer.Port());
    x.LockRequest();
    Build(x);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { x.ExecuteRequest(); }), OVDB_REMOTECOMMLOST);
    x.UnlockRequest();
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_FALSE(x.SocketOpen());
    EXPECT_FALSE(session_->Connected());
    EXPECT_NE(engine_.EngineErrorText(OVDB_REMOTECOMMLOST).find("127.0.0.1"), std::string::npos);
  }
}

TEST_F(RemoteExchange, APeerThatClosesAfterTheRequestGetsOneResend) {
  std::mutex m;
  std::vector<Bytes> requests;
  ScriptedPeer peer(
      [&](PeerLink& link, int connection) {
        Bytes in;
        if (!link.ReadMessage(in)) return;
        { std::lock_guard<std::mutex> l(m); requests.push_back(in); }
        if (connection == 1) link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(99); }));
      },
      2);
  TOVDBRemoteExchange& x = Open(peer.Port());
  int reconnects = 0;
  x.Reconnect = [&] {
    ++reconnects;
    x.OpenSocket();
  };
  x.LockRequest();
  Build(x, 5);
  EXPECT_EQ(x.ExecuteRequest(), 0);
  int32_t value = 0;
  x.GetBuffer(&value, 4);
  x.UnlockRequest();
  peer.Join();
  EXPECT_EQ(value, 99);
  EXPECT_EQ(reconnects, 1);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(RemoteExchange, WithoutReconnectTheFirstFailureStands) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    link.ReadMessage(in);
  }, 2);
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  EXPECT_EQ(ErrorOf([&] { x.ExecuteRequest(); }), OVDB_REMOTECOMMLOST);
  x.UnlockRequest();
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(RemoteExchange, ReplyErrorsCarryTheServerContext) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    link.Send(Reply(OVDB_REMOTECOMMLOST, [](TOVDBMessageWriter& w) {
      for (const char* s : {"ann", "faxdb", "orders", "", "", "", "", ""}) w.PutString(s);
      w.PutValue<uint32_t>(3);
      w.PutValue<uint32_t>(9);
    }));
  });
  TOVDBRemoteExchange& x = Open(peer.Port());
  session_->Remote.Host = "dbhost";  // the name errors give; the socket is open already
  x.LockRequest();
  Build(x);
  x.ExecuteRequest();
  try {
    x.CheckReply();
    ADD_FAILURE() << "no error";
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), OVDB_REMOTECOMMLOST);
    EXPECT_EQ(e.Context().RemoteAddress, "dbhost");
    EXPECT_EQ(e.Context().UserName, "ann");
    EXPECT_EQ(e.Context().TableName, "orders");
    EXPECT_EQ(e.Context().Line, 3u);
    EXPECT_EQ(e.Context().Column, 9u);
  }
  x.UnlockRequest();
}

TEST_F(RemoteExchange, HostileRepliesFailWithinTheTimeoutAndBoundedMemory) {
  const TOVDBDigest sig = engine_.SignatureDigest();
  auto frame = [&](uint32_t total, uint8_t comp, uint32_t payload, const Bytes& body) {
    Bytes b(sig.begin(), sig.end());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(total >> (8 * i)));
    b.push_back(comp);
    b.push_back(0);
    b.push_back(0);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(payload >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // 8 MiB of zeros deflated: past the 1 MiB cap once inflated.
  Bytes zeros(8u << 20, 0);
  uLongf packedSize = compressBound(zeros.size());
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, zeros.data(), zeros.size(), 9);
  packed.resize(packedSize);
  zeros = {};
  Bytes bomb = frame(static_cast<uint32_t>((27 + packed.size() + 7) / 8 * 8), 9, static_cast<uint32_t>(packed.size()), packed);
  bomb.resize((27 + packed.size() + 7) / 8 * 8, 0);
  Bytes foreign = frame(32, 0, 0, Bytes(5, 0));
  foreign[0] ^= 1;

  struct Case {
    const char* name;
    Bytes bytes;
    bool closeAfter;         // the peer closes after sending
    uint16_t executeError;   // of ExecuteRequest
    uint32_t readWidth;      // 0: no read; else GetBuffer into this width
    uint16_t readError;
  };
  const Case cases[] = {
      {"total 2^31", frame(0x80000000u, 0, 0, Bytes(5, 0)), false, OVDB_REMOTECOMMLOST, 0, 0},
      {"total 20", frame(20, 0, 0, {}), false, OVDB_REMOTECOMMLOST, 0, 0},
      {"payload beyond the total", frame(32, 0, 6, Bytes(5, 0)), false, OVDB_REMOTECOMMLOST, 0, 0},
      {"a payload that inflates past the cap", bomb, false, OVDB_REMOTECOMMLOST, 0, 0},
      {"a foreign digest", foreign, false, OVDB_REMOTECOMMLOST, 0, 0},
      {"a stall after 10 bytes", Bytes(sig.begin(), sig.begin() + 10), false, OVDB_REMOTECOMMLOST, 0, 0},
      {"a close mid-body", frame(64, 0, 30, Bytes(10, 1)), true, OVDB_REMOTECOMMLOST, 0, 0},
      {"a block longer than the data", frame(40, 0, 13, {20, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0}), false, 0, 8,
       OVDB_UNCOMPRESS},
      {"an 8-byte block into a 4-byte value", frame(40, 0, 12, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0}), false, 0,
       4, OVDB_UNCOMPRESS},
  };
  session_->Remote.MaxMessageSize = 1u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerLink& link, int) {
      Bytes in;
      if (!link.ReadMessage(in)) return;
      link.Send(c.bytes);
      if (!c.closeAfter) link.WaitForClose(4000);
    });
    TOVDBRemoteExchange& x = Open(peer.Port());
    x.LockRequest();
    Build(x);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf([&] { x.ExecuteRequest(); }), c.executeError);
    EXPECT_LT(SecondsSince(start), 2.5);
    if (c.executeError) {
      EXPECT_FALSE(x.SocketOpen());
    } else {
      uint8_t value[16];
      std::memset(value, 0xEE, sizeof value);
      EXPECT_EQ(ErrorOf([&] { x.GetBuffer(value, c.readWidth); }), c.readError);
      for (size_t i = c.readWidth; i < sizeof value; ++i) ASSERT_EQ(value[i], 0xEE);
      x.Disconnect();
    }
    EXPECT_LE(x.Reply().Capacity(), size_t{(1u << 20) + kMessageChunkSize});
    x.UnlockRequest();
    session_->SetRemote(false);  // a fresh frame for the next case
  }
}

TEST_F(RemoteExchange, TraceAndProgressOfOneExchange) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    for (int i = 0; i < 2 && link.ReadMessage(in); ++i)
      link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutBuffer(Bytes(300000, 3).data(), 300000); }));
  });
  std::vector<TTraceRecord> traces;
  session_->Remote.Trace = true;
  session_->RemoteTraceHandler.Callback = [&](void*, const void* record) {
    traces.push_back(*static_cast<const TTraceRecord*>(record));
  };
  std::vector<int> received, sent;
  session_->ReceiveProgressHandler.Callback = [&](void*, int64_t, uint8_t percent) { received.push_back(percent); };
  session_->SendProgressHandler.Callback = [&](void*, int64_t, uint8_t percent) { sent.push_back(percent); };
  session_->SetProgressSteps(4);  // steps of 25 percent
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  x.ExecuteRequest();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(+traces[0].Event, TRACE_CONNECT);
  EXPECT_EQ(+traces[1].Event, TRACE_REQUEST);
  EXPECT_EQ(+traces[1].RequestCode, REQUEST_FIND);
  EXPECT_EQ(TraceText(traces[1].RequestName), "REQUEST_FIND");
  EXPECT_EQ(+traces[1].RequestSize, 40u);
  EXPECT_EQ(+traces[2].Event, TRACE_REPLY);
  EXPECT_EQ(+traces[2].ReplySize, (27u + 300004 + 7) / 8 * 8);
  EXPECT_EQ(sent, (std::vector<int>{0, 100, 100}));  // the one chunk passes the step, then the end
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.front(), 0);
  EXPECT_EQ(received.back(), 100);
  for (size_t i = 1; i + 1 < received.size(); ++i) EXPECT_GE(received[i] - received[i - 1], 25);

  // No progress while a ping is pending.
  received.clear();
  sent.clear();
  x.SetPingPending(true);
  Build(x);
  EXPECT_EQ(x.ExecuteRequest(), 0);
  x.SetPingPending(false);
  x.UnlockRequest();
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(traces.size(), 5u);
  session_->RemoteTraceHandler = {};
  session_->ReceiveProgressHandler = {};
  session_->SendProgressHandler = {};
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

TEST_F(RemoteExchange, AHandlerThatRaisesIsRefusedAndNothingIsResent) {
  PasswordPeerLog log;
  ScriptedPeer peer(PasswordCallbackPeer(log, Reply(0)));
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) -> bool {
    throw std::runtime_error("the handler's own error");
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  int reconnects = 0;
  x.Reconnect = [&] {
    ++reconnects;
    x.OpenSocket();
  };
  x.LockRequest();
  Build(x);
  std::string text;
  try {
    x.ExecuteRequest();
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  x.UnlockRequest();
  EXPECT_EQ(text, "the handler's own error");
  EXPECT_EQ(reconnects, 0);
  EXPECT_TRUE(x.SocketOpen());
  x.Disconnect();
  peer.Join();
  EXPECT_EQ(log.seen, (std::vector<uint16_t>{REQUEST_FIND, REQUEST_CALLBACKRESPONSE}));
  EXPECT_EQ(log.answer, 0);  // no password
}

}  // namespace
}  // namespace ov::dbengine
