// The request exchange of a remote session against a scripted server on
// 127.0.0.1: callbacks answered on the way, time-outs with and without a
// handler, the repeat after a lost connection, and hostile replies; the
// golden bytes of the connect, login and session-parameter requests (the
// credentials block deciphered by openssl from Python), and a handler that
// raises in the middle of a whole session.
#include "dbengine/core/remote/remote_exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/core/remote/scripted_peer.h"
#include "tests/dbengine/core/remote/scripted_session.h"
#include "tests/support/hex_text.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Each test scripts the server as a function that gets a PeerLink and the zero-based number of the
// connection, then drives the session's exchange as the client. Reading the request first keeps
// the script in step with ExecuteRequest. Results noted by the script are compared after
// peer.Join() where the test needs them complete.
class RemoteExchange : public test::ScriptedSessionTest {
 protected:
  // The timing tests build on the 1 passed here: a reply held back for 1500 ms must outlast the
  // first wait but arrive within the second.
  TOVDBRemoteExchange& Open(uint16_t port) {
    return OpenSession(port, 1, kRemoteEngineVersion);
  }

  // The code lies at byte 21, after the 16-byte digest, the 4-byte total and the compression byte.
  // That offset is odd, hence the copy. The message must hold at least 23 bytes and be plain,
  // because enciphering starts at byte 20 and would cover the code.
  uint16_t CodeOf(const Bytes& message) {
    uint16_t code;
    std::memcpy(&code, message.data() + 21, 2);
    return code;
  }
  // The request: code 350 with one 4-byte block.
  void Build(TOVDBRemoteExchange& x, int32_t value = 7) {
    // The order matters: the code is set, the message begun, the block put and the message
    // finished before ExecuteRequest sends it. Callers hold the request lock from before this call
    // until they have read the reply. The block takes 4 + 4 bytes, so the whole message is 27 + 8
    // = 35 bytes, padded to 40.
    x.SetRequestCode(REQUEST_FIND);
    x.BeginRequest();
    x.PutBuffer(&value, 4);
    x.FinishRequest();
  }
  // A peer that answers the request with a password callback, notes the
  // codes it reads and the callback's answer byte, then sends `final`.
  struct PasswordPeerLog {
    // Guards the fields while the peer's script writes them. The tests read them without it, but
    // only after peer.Join().
    std::mutex m;
    std::vector<uint16_t> seen;
    // 0xFF is neither of the real answers 0 and 1, so a callback that was never answered shows up
    // in the comparison.
    uint8_t answer = 0xFF;
  };
  // The log is held by reference, so it must be declared before the peer and outlive it; the final
  // reply is copied into the script. A failed read or load ends the script early, which leaves the
  // log short and makes the test's comparison fail.
  std::function<void(PeerLink&, int)> PasswordCallbackPeer(PasswordPeerLog& log, Bytes final) {
    return [this, &log, final](PeerLink& link, int) {
      Bytes in;
      if (!link.ReadMessage(in)) return;
      { std::lock_guard<std::mutex> l(log.m); log.seen.push_back(CodeOf(in)); }
      // The first block of a callback message is its two-byte kind. Kind 0 is the one that reaches
      // the session's PasswordHandler.
      link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) { w.PutValue<uint16_t>(0); }));
      if (!link.ReadMessage(in)) return;
      TOVDBMessageReader r;
      if (r.Load(engine_, in.data(), in.size(), nullptr) != TOVDBMessageFault::None) return;
      { std::lock_guard<std::mutex> l(log.m); log.seen.push_back(r.Code()); log.answer = r.GetValue<uint8_t>(); }
      link.Send(final);
    };
  }
  // Returns 0 when the call raises nothing, so one comparison covers both success and a given
  // engine error. Exceptions of other types pass through to the test.
  uint16_t ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EOVDBEngineError& e) {
      return e.Code();
    }
    return 0;
  }

};

TEST_F(RemoteExchange, PasswordCallbackIsAnsweredBeforeTheRealReply) {
  PasswordPeerLog log;
  ScriptedPeer peer(PasswordCallbackPeer(log, Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(1234); })));
  int asked = 0;
  // Returning true is what becomes the answer byte 1 that the peer logs.
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) {
    ++asked;
    return true;
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  x.LockRequest();
  Build(x);
  // The callback is handled inside this one call: the handler runs, the answer goes out and the
  // wait goes on until the real reply arrives. The caller sees only the final 0.
  EXPECT_EQ(x.ExecuteRequest(), 0);
  EXPECT_EQ(x.GetReplyCode(), 0);
  x.CheckReply();
  int32_t value = 0;
  EXPECT_EQ(x.GetBuffer(&value, 4), 4u);
  EXPECT_EQ(value, 1234);
  x.UnlockRequest();
  // Wait for the script to end before the log is read; its last entry is written on the peer's
  // side.
  peer.Join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.seen, (std::vector<uint16_t>{REQUEST_FIND, REQUEST_CALLBACKRESPONSE}));
  EXPECT_EQ(log.answer, 1);
}

// The callback carries four blocks: kind 7, the status text, the percentage and the abort flag.
// The handler may change the flag, and its value is the whole answer the server gets.
TEST_F(RemoteExchange, ProcedureProgressIsAnsweredWithTheAbortFlag) {
  uint8_t answer = 0xFF;
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(7);
      w.PutString("copying");
      // The percentage travels as two bytes although the handler takes it as one; 40 must arrive
      // unchanged.
      w.PutValue<uint16_t>(40);
      w.PutValue<uint8_t>(0);
    }));
    if (!link.ReadMessage(in)) return;
    TOVDBMessageReader r;
    // The answer must come as a request with code 780. Anything else ends the script without a
    // reply, so ExecuteRequest fails as well as the check of the answer byte.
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

// A kind that the exchange does not answer itself is returned by ExecuteRequest, here 5. The peer
// sends the final reply right after the callback without reading in between, so nothing may be
// expected from the client here.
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
  // The exchange has already taken the kind block off the message, so the first block left for the
  // caller is the text.
  x.GetString(line);
  EXPECT_EQ(line, "a log line");
  // The request is still open after the callback: the caller fetches the next message itself, and
  // that one is the real reply.
  EXPECT_EQ(x.ReceiveReply(), 0);
  EXPECT_EQ(x.GetReplyCode(), 0);
  x.UnlockRequest();
}

TEST_F(RemoteExchange, AHandlerThatStaysConnectedWaitsOneMoreTimeout) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    Bytes in;
    if (!link.ReadMessage(in)) return;
    // 1.5 seconds lies between one and two waits of a second, so the handler is asked exactly once
    // and its consent covers the rest.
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
  // Having no handler and having one that sets stay to false must end alike: an error, a closed
  // socket and a session no longer connected.
  for (bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler);
    ScriptedPeer peer([&](PeerLink& link, int) {
      Bytes in;
      // The peer keeps the connection open and silent, so the failure can only come from the
      // time-out and not from a close. Its 5 seconds exceed the 3 allowed to the client below.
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
    // The error text kept by the engine must name the server's address.
    EXPECT_NE(engine_.EngineErrorText(OVDB_REMOTECOMMLOST).find("127.0.0.1"), std::string::npos);
  }
}

TEST_F(RemoteExchange, APeerThatClosesAfterTheRequestGetsOneResend) {
  std::mutex m;
  std::vector<Bytes> requests;
  // On the first connection the script returns after reading, with no reply sent. The 2 at the end
  // lets it serve a second connection, and only that one, number 1, answers.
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
  // The hook only opens a new socket. Sending the request again is the work of ExecuteRequest,
  // which still holds the finished message: Build runs once, yet the peer sees two requests.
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
  // The repeat must be the same message byte for byte, not one built anew.
  EXPECT_EQ(requests[0], requests[1]);
}

TEST_F(RemoteExchange, WithoutReconnectTheFirstFailureStands) {
  // The peer would take a second connection, so the count of 1 below shows that the client made no
  // second attempt, rather than that it was turned away.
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
    // The server's error is an ordinary reply whose code is not 0. Its texts come in a fixed
    // order: user, database, table, field, index, message, procedure and event, then line and
    // column.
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
  // Here the call returns although the reply carries an error code; raising is left to CheckReply,
  // which reads the context out of the reply. A code of REMOTECOMMLOST sent by the server is
  // therefore not treated as a lost connection.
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

// Broken frames must fail in ExecuteRequest and close the socket. Sound frames with bad blocks
// pass it and fail only when a block is read. In both cases the reply buffer stays within its
// limit.
TEST_F(RemoteExchange, HostileRepliesFailWithinTheTimeoutAndBoundedMemory) {
  const TOVDBDigest sig = engine_.SignatureDigest();
  // Writes the 27-byte header with the numbers exactly as given, low byte first, and adds the body
  // without correcting or padding it. Sizes can thus contradict the bytes that follow. The two
  // zero bytes are the reply code.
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
  // compress2 takes the buffer's capacity in this variable and leaves the real packed size in it,
  // so the vector is cut to that size afterwards.
  uLongf packedSize = compressBound(zeros.size());
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, zeros.data(), zeros.size(), 9);
  packed.resize(packedSize);
  zeros = {};
  // The total is rounded up to a multiple of 8: for 5 payload bytes (27 + 5 + 7) / 8 * 8 = 32. The
  // frame is then filled to it with zeros, so its sizes agree and only the inflated length is at
  // fault.
  Bytes bomb = frame(static_cast<uint32_t>((27 + packed.size() + 7) / 8 * 8), 9, static_cast<uint32_t>(packed.size()), packed);
  bomb.resize((27 + packed.size() + 7) / 8 * 8, 0);
  // A sound 32-byte frame in which a single bit of the digest differs.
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
  // A total of 20 is less than the 27-byte header. A total of 32 leaves 5 payload bytes where 6
  // are claimed. The close comes after 37 of 64 bytes. In the last two cases the frames add up, 27
  // + 13 = 40, but one block claims 20 bytes with 9 left, and the other brings 8 bytes for a
  // 4-byte value.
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
      // Holding the connection open makes the client judge the bytes, or run into its time-out,
      // instead of noticing a close. The 4 seconds are longer than the 2.5 allowed to
      // ExecuteRequest.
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
      // The filler shows any write past the asked width: with a width of 4, bytes 4 to 15 must
      // still be 0xEE after the refused read.
      uint8_t value[16];
      std::memset(value, 0xEE, sizeof value);
      EXPECT_EQ(ErrorOf([&] { x.GetBuffer(value, c.readWidth); }), c.readError);
      for (size_t i = c.readWidth; i < sizeof value; ++i) ASSERT_EQ(value[i], 0xEE);
      // A block error leaves the connection open, so the test ends it here; otherwise the peer
      // would wait out its 4 seconds.
      x.Disconnect();
    }
    // The buffer may grow to the 1 MiB cap plus one chunk, whatever total a frame claims.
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
  // Set before the session opens, so that the connection itself gives the first trace record.
  session_->Remote.Trace = true;
  session_->RemoteTraceHandler.Callback = [&](void*, const void* record) {
    // The handler gets only a pointer to the record, so the test keeps a copy.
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
  // The unary plus gives the assertion a value, where it would otherwise bind a reference to a
  // field of the record.
  EXPECT_EQ(+traces[0].Event, TRACE_CONNECT);
  EXPECT_EQ(+traces[1].Event, TRACE_REQUEST);
  EXPECT_EQ(+traces[1].RequestCode, REQUEST_FIND);
  EXPECT_EQ(TraceText(traces[1].RequestName), "REQUEST_FIND");
  // 27 header bytes, 4 for the block length and 4 for the value make 35, rounded up to 40. The
  // reply below is 27 + 300004 = 300031 bytes, rounded up to 300032.
  EXPECT_EQ(+traces[1].RequestSize, 40u);
  EXPECT_EQ(+traces[2].Event, TRACE_REPLY);
  EXPECT_EQ(+traces[2].ReplySize, (27u + 300004 + 7) / 8 * 8);
  EXPECT_EQ(sent, (std::vector<int>{0, 100, 100}));  // the one chunk passes the step, then the end
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.front(), 0);
  EXPECT_EQ(received.back(), 100);
  // Neighbouring reports lie at least one step of 25 apart. The last pair is left out, because the
  // closing 100 may follow sooner.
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
  // Tracing goes on during a ping: the second exchange adds a request and a reply to the first
  // three records, and no connect, since the socket stayed open.
  EXPECT_EQ(traces.size(), 5u);
  // The handlers refer to local vectors, while the session belongs to the fixture and outlives
  // them. They are cleared so that nothing at teardown reaches the dead locals.
  session_->RemoteTraceHandler = {};
  session_->ReceiveProgressHandler = {};
  session_->SendProgressHandler = {};
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// When a handler raises, the server still gets an answer, 0, so that it is not left waiting. The
// handler's own exception then reaches the caller unchanged and the socket stays open.
TEST_F(RemoteExchange, AHandlerThatRaisesIsRefusedAndNothingIsResent) {
  PasswordPeerLog log;
  ScriptedPeer peer(PasswordCallbackPeer(log, Reply(0)));
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) -> bool {
    throw std::runtime_error("the handler's own error");
  };
  TOVDBRemoteExchange& x = Open(peer.Port());
  int reconnects = 0;
  // A working hook is set on purpose: a resend would be possible, so the count of 0 shows that the
  // raised error is not taken for a lost connection.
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

namespace ov::dbengine {
namespace {

// The connection steps of a whole session against the scripted server.
class RemoteConnection : public RemoteExchange {
 protected:
  // The address, port, time-out and login names are set before SetRemote(true) turns the session
  // remote; the cast relies on the frame being a remote exchange from then on. No socket is opened
  // here: the tests call Connect and RemoteLogin themselves.
  TOVDBRemoteExchange& Remote(uint16_t port) {
    session_->Remote.Address = "127.0.0.1";
    session_->Remote.Port = port;
    session_->Remote.TimeoutSeconds = 5;
    session_->Remote.User = "clerk";
    session_->Remote.Password = "Pw-1";
    session_->SetRemote(true);
    session_->SetRemoteEncryptionPassword("golden key");
    return *static_cast<TOVDBRemoteExchange*>(session_->RequestFrame());
  }
  // The first block comes back as ServerSessionID and the last as ServerSessionName; the golden
  // test checks both.
  Bytes ConnectReply() {
    return Reply(0, [](TOVDBMessageWriter& w) {
      w.PutValue<uint32_t>(9);
      w.PutValue<int64_t>(44500);
      w.PutValue<int32_t>(5);
      w.PutString("Server Edition");
      w.PutString("session 9");
    });
  }
};

std::string Hex(const Bytes& b) { return ov::test::HexOf(b.data(), b.size()); }
// Gives the bytes as they lie in memory, which is the order of the wire: 32 becomes 20000000.
std::string Hex32(uint32_t v) { return ov::test::HexOf(&v, 4); }

// The MD5 digest of the default engine signature.
const char* const kDigest = "87a2f76cb28cf1286edcf4c92d79ea8c";

// What the computer name and process id make, from the system's own calls.
std::string ExpectedProcessText() {
  // The array starts zeroed and gethostname gets one byte less than its size, so the name is
  // terminated even when cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  // Only the part before the first dot counts, at most 15 characters; without a dot the whole name
  // is taken. A host "node-a.lan" with process id 42 gives "NODE-A42".
  name = name.substr(0, name.find('.')).substr(0, 15);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + std::to_string(::getpid());
}

// Runs the openssl script through the shell. The password is quoted because it may hold a space,
// as "golden key" does, and so must not contain a single quote itself. Error output is merged in,
// so a failing script explains itself in the assertion. Without a pipe the result is empty and the
// caller's comparison fails.
std::string Decipher(const std::string& password, const std::string& hex) {
  const std::string command =
      std::string(OV_PYTHON) + " " + OV_REMOTE_BLOCK_DECIPHER + " '" + password + "' " + hex + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) out += line;
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(RemoteConnection, GoldenBytesOfConnectLoginAndSessionParameters) {
  std::mutex m;
  std::vector<Bytes> requests;
  ScriptedPeer peer([&](PeerLink& link, int) {
    // One reply for each of the three requests, in the order the client sends them: connect,
    // login, session parameters.
    for (const Bytes& reply : {ConnectReply(), Reply(0), Reply(0)}) {
      Bytes in;
      if (!link.ReadMessage(in)) return;
      {
        std::lock_guard<std::mutex> g(m);
        requests.push_back(in);
      }
      link.Send(reply);
    }
    link.WaitForClose(5000);
  });
  // These six settings are what the third request carries, one block each, in this order. Each
  // differs in value or width from its neighbours, so a swapped pair would change the bytes.
  session_->SetForceBufferFlush(true);
  session_->SetStrictChangeDetection(false);
  session_->SetLockRetryCount(5);
  session_->SetLockWaitTime(250);
  session_->SetLockProtocol(lpOptimistic);
  session_->SetProgressSteps(10);
  TOVDBRemoteExchange& x = Remote(peer.Port());
  // Taken on the thread that calls Connect, since the request carries the id of the calling
  // thread.
  const uint32_t thread = static_cast<uint32_t>(::gettid());
  x.Connect();
  x.RemoteLogin();
  x.SendSessionParams();
  EXPECT_EQ(x.ServerSessionID(), 9u);
  EXPECT_EQ(x.ServerSessionName(), "session 9");
  x.Disconnect();
  peer.Join();
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(requests.size(), 3u);

  // Connect: the version, no encryption, the computer name with the
  // process id, the calling thread.
  const std::string process = ExpectedProcessText();
  // Each block costs 4 bytes for its length: 4 + 8 for the version, 4 + 1 for the encryption flag,
  // 4 plus the text for the process name, and 4 + 4 for the thread.
  const uint32_t payload = 12 + 5 + 4 + static_cast<uint32_t>(process.size()) + 8;
  const uint32_t total = (27 + payload + 7) / 8 * 8;
  std::string connect = std::string(kDigest) + Hex32(total) + "00" + "0000" + Hex32(payload) +
                        "08000000" "d4ad000000000000" "01000000" "00" + Hex32(static_cast<uint32_t>(process.size())) +
                        ov::test::HexOf(process.data(), process.size()) + "04000000" +
                        Hex32(thread);
  // The padding is counted in bytes, and each byte is two hex digits.
  connect += std::string(2 * (total - 27 - payload), '0');
  EXPECT_EQ(Hex(requests[0]), connect);

  // Login: the block size, then the block, enciphered even on a plain
  // connection; its plain form is the two names with their lengths.
  const std::string login = Hex(requests[1]);
  // Code 20 with 28 payload bytes: 4 + 4 for the block size and 4 + 16 for the block. 27 + 28 = 55
  // is padded to 56, which is 38 in hex.
  EXPECT_EQ(login.substr(0, 2 * 27), std::string(kDigest) + "38000000" "00" "1400" "1c000000");
  EXPECT_EQ(login.substr(2 * 27, 24), "04000000" "10000000" "10000000");
  const std::string block = login.substr(2 * 27 + 24, 32);
  // The plain block is 1 + 5 bytes for "clerk" and 1 + 4 for "Pw-1", 11 in all, filled with zeros
  // to 16. This line makes sure it does not travel in that form.
  EXPECT_NE(block, "05636c65726b0450772d310000000000");
  EXPECT_EQ(Decipher("golden key", block), "05636c65726b0450772d310000000000");
  EXPECT_EQ(login.substr(2 * 27 + 24 + 32), "00");

  // Session parameters (40).
  EXPECT_EQ(Hex(requests[2]), std::string(kDigest) + "40000000" "00" "2800" "20000000"
                                  "01000000" "01" "01000000" "00" "01000000" "05" "02000000" "fa00"
                                  "01000000" "01" "02000000" "0a00" "0000000000");
}

TEST_F(RemoteConnection, AHandlerThatRaisesInAWholeSessionRefusesAndResendsNothing) {
  std::mutex m;
  std::vector<uint16_t> seen;
  // -1 cannot come from the answer byte, so it means that no answer was read.
  int answer = -1;
  ScriptedPeer peer(
      [&](PeerLink& link, int) {
        // Each message read is logged before it is answered, so the list at the end is the full
        // order of requests. False means that the connection has ended.
        const auto next = [&](Bytes& in) {
          if (!link.ReadMessage(in)) return false;
          std::lock_guard<std::mutex> g(m);
          seen.push_back(CodeOf(in));
          return true;
        };
        Bytes in;
        if (!next(in)) return;
        link.Send(ConnectReply());
        if (!next(in)) return;
        link.Send(Reply(0));  // login
        if (!next(in)) return;
        link.Send(Reply(0, [](TOVDBMessageWriter& w) {  // the database opened
          // This value becomes the database's RemoteHandle, which the test checks before it goes
          // on.
          w.PutValue<int32_t>(3);
          w.PutValue<uint8_t>(0);
        }));
        if (!next(in)) return;  // the table test: a table password is needed
        link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) { w.PutValue<uint16_t>(0); }));
        if (!next(in)) return;
        TOVDBMessageReader r;
        if (r.Load(engine_, in.data(), in.size(), nullptr) == TOVDBMessageFault::None) {
          std::lock_guard<std::mutex> g(m);
          answer = r.GetValue<uint8_t>();
        }
        link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(1); }));
        // Serves the remaining requests until the client closes. The logout gets no reply.
        while (next(in))
          if (CodeOf(in) != REQUEST_LOGOUT) link.Send(Reply(0));
      });
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) -> bool {
    throw std::runtime_error("the handler's own error");
  };
  int reconnects = 0;
  // The handler would agree to reconnect, so its count of 0 proves that it was never asked.
  session_->RemoteReconnectHandler.Callback = [&](void*, bool& continueIt, bool&) {
    ++reconnects;
    continueIt = true;
  };
  TOVDBRemoteExchange& x = Remote(peer.Port());
  x.Connect();
  x.RemoteLogin();
  TOVDBDatabaseManager* db = session_->OpenDatabase("Orders", "", false, false, false);
  ASSERT_EQ(db->RemoteHandle, 3);
  std::string text;
  try {
    db->TableExists("orders", false, false);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "the handler's own error");
  // The connection stays: the next request goes out on it.
  session_->CloseDatabase(db, false);
  x.RemoteLogout();
  peer.Join();
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(peer.Accepted(), 1);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(answer, 0);  // no password
  // The table test appears once, followed by the refused callback answer. The close of the
  // database and the logout then arrive on the same connection.
  EXPECT_EQ(seen, (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_OPENDATADIR,
                                         REQUEST_TABLEEXISTS, REQUEST_CALLBACKRESPONSE, REQUEST_CLOSEDATADIR,
                                         REQUEST_LOGOUT}));
}

}  // namespace
}  // namespace ov::dbengine
