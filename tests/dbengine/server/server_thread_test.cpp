// The connection threads on a real loopback listener, spoken to by raw
// clients through the remote codec: the golden bytes of the connect replies,
// the error information and the compression bytes; login, reconnect and the
// sound forms (identity required, second login, login delay); the callbacks
// with nested requests; hostile peers beside a working client.
#include "dbengine/server/server_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/engine/value_list.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine::server {
namespace {

using ov::dbengine::test::RawClient;
using Clock = std::chrono::steady_clock;

// Gives two characters for each byte, so an offset into such a string is twice the offset into the
// message; a test that goes back from text to bytes has to halve it.
std::string Hex(const uint8_t* p, size_t n) { return ov::test::HexOf(p, n); }

// Gives the characters of a text without a length before them; whoever builds an expected string
// field puts the four length bytes in front.
std::string HexText(const std::string& t) { return Hex(reinterpret_cast<const uint8_t*>(t.data()), t.size()); }

// Runs a whole server manager inside the test process. A test first sets what it wants in
// settings_, timeoutSeconds_ and maxConnections_ and then calls Start, which reads them once; a
// value changed after that has no effect on the running server.
class ServerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.IsServerEngine = true;
    // The record is read by position: the type at 8, the category at 9, the length of the text at
    // 10 and its characters from 11. The text has no terminator, so the length byte alone says
    // where it ends. The hook runs on the server's threads, hence the lock.
    engine_.Hooks.ServerLogEvent = [this](const TOVDBServerLogRecord& r) {
      std::lock_guard<std::mutex> g(mutex_);
      log_.push_back({r[8], r[9], std::string(reinterpret_cast<const char*>(&r[11]), r[10])});
    };
    settings_.ServerConfigFileName = tmp_ / "server";
    settings_.ServerMainAddress = "127.0.0.1";
    settings_.ServerAdminAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so that test runs beside each other do not collide.
    // The real number is known only once the listener is open.
    settings_.ServerMainPort = 0;
    settings_.ServerAdminPort = 0;
  }
  // The manager has to go while log_ and mutex_ still exist, as its threads log through the hook
  // that uses both. Left to the destructor of the fixture, the order would be the wrong one: the
  // members declared after manager_ are destroyed before it.
  void TearDown() override { manager_.reset(); }

  // Builds the manager, changes its configuration and opens the main listener last, so that the
  // first connection already meets the final limits. The admin listener stays shut until a test
  // starts it itself.
  void Start(bool encryptedOnly = false) {
    settings_.ServerEncryptedOnly = encryptedOnly;
    TOVDBServerHostSettings host;
    host.DefaultAdminPassword = "Start-Pw1";
    host.EventTimerIntervalMs = 0;
    host.DeadSessionTimer = false;
    // Small enough for a quick test and large enough to measure: successive failures wait 40, 80,
    // 160, 320 and 640 ms, and the maximum keeps later ones at 640.
    host.LoginDelayMs = 40;
    host.LoginDelayMaxMs = 640;
    manager_ = std::make_unique<TOVDBServerManager>(engine_, settings_, host);
    // The settings are read, changed in two fields and written back whole, so the other values
    // stay as the manager loaded them.
    TOVDBConfigSettings s = manager_->Configuration().GetSettings();
    s.ConnectionTimeout = timeoutSeconds_;
    s.MaxConnections = maxConnections_;
    manager_->Configuration().SetSettings(s);
    manager_->StartMainServer();
    port_ = manager_->MainPort();
  }

  // The order of the fields matters, as the log hook fills a line by position.
  struct Line {
    uint8_t Type, Category;
    std::string Text;
  };
  // Compares category and whole text but not the type, and searches everything logged since the
  // fixture was set up. A line from an earlier step of the same test therefore counts as well. Use
  // it where the line must already be there, and EventuallyLogged where it may still be on its
  // way.
  bool Logged(uint8_t category, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const Line& l : log_)
      if (l.Category == category && l.Text == text) return true;
    return false;
  }
  // Waits a little for a log line written by a connection thread.
  bool EventuallyLogged(uint8_t category, const std::string& text) {
    // At most 200 looks with 10 ms between them, so about two seconds before a missing line counts
    // as a failure. Logged takes and releases the lock for each look, which leaves the writing
    // thread room between them.
    for (int i = 0; i < 200; ++i) {
      if (Logged(category, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits up to about three seconds for exactly this number of connected sessions. A client's
  // close returns before the server's thread has noticed it, so a test that depends on the
  // connection being gone has to wait here first.
  bool EventuallyConnected(int32_t count) {
    for (int i = 0; i < 300; ++i) {
      if (manager_->GetConnectedSessionCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TOVDBEngineManager engine_;
  TOVDBServerSettings settings_;
  ov::test::TempDir tmp_;
  std::unique_ptr<TOVDBServerManager> manager_;
  // The port the clients of a test connect to: the main listener's after Start, or that of a
  // derived fixture's own listener when it puts another number here.
  uint16_t port_ = 0;
  // In seconds. Long enough by default that no ordinary test meets it; tests about stalled or
  // silent clients lower it before they start the server.
  uint16_t timeoutSeconds_ = 300;
  uint16_t maxConnections_ = 100;
  // Guards log_, which the server's threads fill while the test's thread searches it.
  std::mutex mutex_;
  std::vector<Line> log_;
};

// ---- Golden bytes ----

TEST_F(ServerThreadTest, ConnectRepliesFollowTheClientVersion) {
  Start();
  // Each field is a four-byte length, low byte first, and then its bytes. Here: length 4 with the
  // session ID 1, and length 8 with d4ad, which is 0xADD4 or 44500. That second value is the same
  // in all three cases, whatever version the client names.
  const std::string head = "04000000" "01000000" "08000000" "d4ad000000000000";
  // 0e is 14, the number of characters in the text that follows.
  const std::string edition = "0e000000" + HexText("Server Edition");
  struct Case {
    int64_t Version;
    std::string Payload;  // without the identity text
  };
  // The reply grows with the client's version: 42200 gets the head and the edition, 42300 has a
  // further four-byte field between the two, and 43800 also gets the identity at the end. An older
  // client reads the fields by position, so a new one may be sent only to versions that expect it.
  const std::vector<Case> cases = {
      {42200, head + edition},
      {42300, head + "04000000" "05000000" + edition},
      {43800, head + "04000000" "05000000" + edition},
  };
  for (const Case& c : cases) {
    RawClient client(engine_, port_);
    client.Send(0, [&](TOVDBMessageWriter& w) {
      w.PutValue<int64_t>(c.Version);
      w.PutValue<uint8_t>(0);
      w.PutString("PC14711");
      w.PutValue<uint32_t>(9);
    });
    // Read as raw bytes, since a reader would hide what is checked here. The layout is 16 bytes of
    // signature digest, the total size at 16, the compression byte at 20, the reply code at 21,
    // the payload size at 23 and the payload from 27.
    const std::vector<uint8_t> m = client.ReceiveBytes();
    ASSERT_GE(m.size(), 27u) << c.Version;
    EXPECT_EQ(Hex(m.data(), 16), Hex(engine_.SignatureDigest().data(), 16));
    EXPECT_EQ(Hex(m.data() + 20, 3), "000000");  // plain, reply code 0
    uint32_t payload = 0, total = 0;
    std::memcpy(&payload, m.data() + 23, 4);
    std::memcpy(&total, m.data() + 16, 4);
    // The total counts the 27 header bytes and is rounded up to a multiple of 8. For version 42200
    // the payload is 20 + 18 = 38 bytes; 27 + 38 = 65, which becomes 72.
    EXPECT_EQ(total, (27 + payload + 7) / 8 * 8);
    const std::string got = Hex(m.data() + 27, payload);
    if (c.Version < 43800) {
      // The whole payload is compared, so a field too many for an old client fails as surely as a
      // wrong one.
      EXPECT_EQ(got, c.Payload) << c.Version;
    } else {
      ASSERT_EQ(got.substr(0, c.Payload.size()), c.Payload);
      // the identity: a GUID text block
      const std::string rest = got.substr(c.Payload.size());
      ASSERT_GE(rest.size(), 8u);
      uint32_t n = 0;
      // The expected text is hex, so half its size is the number of bytes to skip. What remains
      // must be the four length bytes, 8 characters, and two characters for each of the n bytes,
      // with nothing after them. The identity differs from run to run, so only its shape is
      // checked.
      std::memcpy(&n, m.data() + 27 + c.Payload.size() / 2, 4);
      EXPECT_EQ(rest.size(), 8 + 2 * n);
      EXPECT_GE(n, 32u);
    }
    // Each connection got the lowest free session ID: 1, as the one before closed.
    ASSERT_TRUE(EventuallyConnected(1));
    client.Close();
    ASSERT_TRUE(EventuallyConnected(0));
  }
  EXPECT_TRUE(Logged(kLogCategoryConnect, "Connection accepted"));
}

TEST_F(ServerThreadTest, InvalidRequestHasEmptyErrorInformation) {
  Start();
  // One version on each side of 40900, where the error information gains two fields.
  for (const int64_t version : {40800, 44500}) {
    RawClient client(engine_, port_);
    ASSERT_EQ(client.Connect(version), 0);
    client.Send(REQUEST_GETTABLENAMES, [](TOVDBMessageWriter& w) { w.PutValue<uint32_t>(1); });  // before login
    const std::vector<uint8_t> m = client.ReceiveBytes();
    ASSERT_GE(m.size(), 27u);
    uint16_t code = 0;
    uint32_t payload = 0;
    std::memcpy(&code, m.data() + 21, 2);
    std::memcpy(&payload, m.data() + 23, 4);
    EXPECT_EQ(code, 11308);
    std::string expected;
    // Eight empty texts, each no more than a zero length: 32 bytes. From 40900 on two four-byte
    // numbers of value 0 follow with their lengths, which makes 48.
    for (int i = 0; i < 8; ++i) expected += "00000000";
    if (version >= 40900) expected += "04000000" "00000000" "04000000" "00000000";
    EXPECT_EQ(Hex(m.data() + 27, payload), expected) << version;
  }
}

TEST_F(ServerThreadTest, CompressionByteThirtyOne) {
  Start();
  {
    RawClient client(engine_, port_);
    // The connect request is 36 payload bytes: sent at level 1 with 3 wanted.
    EXPECT_EQ(client.Build(0, [](TOVDBMessageWriter& w) {
      w.PutValue<int64_t>(43800);
      w.PutValue<uint8_t>(0);
      w.PutString("PC14711");
      w.PutValue<uint32_t>(1);
    }, 3)[20], 31);
    ASSERT_EQ(client.Connect(43800, false, "PC14711", 1, 3), 0);
    // The tens digit of the byte is the level wanted, the ones digit the level used. The reply
    // holds 20 bytes of head, 8 for the added number, 18 for the edition and 4 + 36 for the
    // identity, together 86, and is sent at level 1 though 3 was asked for.
    EXPECT_EQ(client.lastCompression, 31);  // 86 bytes: level 1
    ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
    client.Send(REQUEST_SESSIONPARAMS, [](TOVDBMessageWriter& w) {
      w.PutValue<uint8_t>(0);
      w.PutValue<uint8_t>(0);
      w.PutValue<uint8_t>(3);
      w.PutValue<int16_t>(100);
      w.PutValue<uint8_t>(0);
      w.PutValue<uint16_t>(10);
    }, 3);
    EXPECT_EQ(client.ReplyCode(), 0);
    // 3 wanted and 0 used. The wanted level is still named when nothing was compressed, so 30 and
    // not 0 is the byte of a plain reply here.
    EXPECT_EQ(client.lastCompression, 30);  // an empty payload stays plain
  }
  {
    RawClient old(engine_, port_);
    ASSERT_EQ(old.Connect(41000, false, "PC14711", 1, 3), 0);
    // This client gets the bare level, without the tens digit that the 43800 client above was
    // sent.
    EXPECT_EQ(old.lastCompression, 3);  // an old client gets the wanted level always
  }
  // A reply of 5 payload bytes fills 32.
  TOVDBMessageWriter w;
  // One byte goes out as 4 + 1 = 5 payload bytes. With the header that is exactly 32, already a
  // multiple of 8, so the rounding must add nothing; a formula that always pads would give 40.
  w.Begin();
  w.PutBuffer("x", 1);
  w.Finish(engine_, {});
  EXPECT_EQ(w.Size(), 32u);
}

// ---- Connect, reconnect, login ----

TEST_F(ServerThreadTest, ConnectRefusalsByVersionAndEncryption) {
  Start(true);
  struct Case {
    int64_t Version;
    bool Encrypted;
    uint16_t Code;
  };
  // The first four rows stand on both sides of each end of the accepted range: 40000 and 49999 are
  // taken, their outer neighbours refused. The last row has a good version and fails only for want
  // of encryption.
  for (const Case& c : std::vector<Case>{{39999, true, 11286},
                                         {50000, true, 11286},
                                         {40000, true, 0},
                                         {49999, true, 0},
                                         {44500, false, 11277}}) {
    RawClient client(engine_, port_);
    EXPECT_EQ(client.Connect(c.Version, c.Encrypted), c.Code) << c.Version;
    // Only a refused connection is closed by the server; an accepted one has to stay open, so the
    // wait would fail for it.
    if (c.Code != 0) {
      EXPECT_TRUE(client.ClosedWithin(5000)) << c.Version;
    }
  }
  EXPECT_TRUE(Logged(17, "Connection rejected, incorrect client version"));
  EXPECT_TRUE(Logged(16, "Connection rejected, encrypted connection required"));
}

TEST_F(ServerThreadTest, EncryptedLoginAndRequests) {
  Start();
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500, true), 0);
  ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
  EXPECT_TRUE(EventuallyLogged(kLogCategoryLogin, "Login"));
  // An enciphered request the server could not read would close the connection.
  client.Send(REQUEST_PING);
  // A ping has no reply, so the code read next belongs to this request. If the server answered
  // pings, or lost its place in the enciphered stream after one, it would show here.
  client.Send(REQUEST_DELALLPASSWORDS);
  EXPECT_EQ(client.ReplyCode(), 0);
}

TEST_F(ServerThreadTest, LoginFailuresAnswer11287AndAreDelayed) {
  Start();
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  // Another key, a wrong password, lengths that point past the block, a
  // size that is not the block's.
  RawClient otherKey(engine_, port_, "another password");
  // The block is a length byte and the name, then a length byte and the password: 1 + 5 + 1 + 9 =
  // 16 bytes. It was enciphered with the other client's key, so this server deciphers it to
  // something else. All four failures give the same code, so a client cannot tell them apart.
  EXPECT_EQ(client.LoginWithBlock(otherKey.LoginBlock("Admin", "Start-Pw1"), 16), 11287);
  EXPECT_EQ(client.Login("Admin", "wrong"), 11287);
  // The name is said to be 200 characters long in a block of 8 bytes. The length has to be
  // compared with the block before anything is copied.
  EXPECT_EQ(client.LoginWithBlock(client.Encipher({200, 'A', 'd', 'm', 'i', 'n', 9, 'S'}), 8), 11287);
  // The block itself is good and would log in; only the size named beside it, 99 instead of 16, is
  // wrong.
  EXPECT_EQ(client.LoginWithBlock(client.LoginBlock("Admin", "Start-Pw1"), 99), 11287);
  EXPECT_TRUE(Logged(kLogCategoryInvalidLogin, "Invalid login"));
  // Each failure waits twice as long as the one before.
  const auto t0 = Clock::now();
  EXPECT_EQ(client.Login("Admin", "wrong"), 11287);
  // Four failures came before, so this one waits 40 << 4 = 640 ms. The bound is a little lower to
  // leave room for the clock, but well above the 320 ms of the failure before it.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(600));  // the fifth: 40 << 4
  // A good login from the same connection still works and is not delayed.
  EXPECT_EQ(client.Login("Admin", "Start-Pw1"), 0);
}

TEST_F(ServerThreadTest, SecondLoginGivesTheFirstUsersConnectionBack) {
  Start();
  // The third argument is the number of connections the user may have at once. With one each, a
  // connection that is not given back shows up at once as a refused login.
  ASSERT_TRUE(manager_->Configuration().AddUser("alice", "pw-a", 1, false, ""));
  ASSERT_TRUE(manager_->Configuration().AddUser("bob", "pw-b", 1, false, ""));
  RawClient a(engine_, port_);
  ASSERT_EQ(a.Connect(44500), 0);
  ASSERT_EQ(a.Login("alice", "pw-a"), 0);
  // The same connection changes its user: bob's connection is taken and alice's given back. The
  // two logins further down check one half each, alice getting in again and bob being full.
  ASSERT_EQ(a.Login("bob", "pw-b"), 0);
  // alice's only connection is free again.
  RawClient b(engine_, port_);
  ASSERT_EQ(b.Connect(44500), 0);
  EXPECT_EQ(b.Login("alice", "pw-a"), 0);
  RawClient c(engine_, port_);
  ASSERT_EQ(c.Connect(44500), 0);
  EXPECT_EQ(c.Login("bob", "pw-b"), 11282);
  EXPECT_TRUE(EventuallyLogged(kLogCategoryConnectionLimit, "Connection rejected, max user connections reached"));
}

TEST_F(ServerThreadTest, RefusedReconnectGivesBackNoConnectionItDidNotTake) {
  Start();
  ASSERT_TRUE(manager_->Configuration().AddUser("alice", "pw-a", 1, false, ""));
  uint32_t id = 0;
  // The client's end of scope drops the connection without a logout, so the server keeps the
  // session for a reconnect. Its ID and identity are copied out first, as they are needed after
  // the client is gone.
  std::string identity;
  {
    RawClient a(engine_, port_);
    ASSERT_EQ(a.Connect(44500), 0);
    ASSERT_EQ(a.Login("alice", "pw-a"), 0);
    id = a.SessionID;
    identity = a.Identity;
  }
  ASSERT_TRUE(EventuallyConnected(0));  // a dead session now
  RawClient b(engine_, port_);
  ASSERT_EQ(b.Connect(44500), 0);
  ASSERT_EQ(b.Login("alice", "pw-a"), 0);
  {
    RawClient back(engine_, port_);
    EXPECT_EQ(back.Reconnect(44500, id, identity), 11282);  // alice's one connection is b's
    EXPECT_TRUE(back.ClosedWithin(5000));
  }
  // Waits until the refused connection is fully cleaned up, leaving b alone. The check that
  // follows would otherwise run before the server had a chance to give anything back.
  ASSERT_TRUE(EventuallyConnected(1));
  RawClient c(engine_, port_);
  ASSERT_EQ(c.Connect(44500), 0);
  // The count for alice must still be 1. Had the end of the refused reconnect lowered it to 0,
  // this login would be accepted beside b.
  EXPECT_EQ(c.Login("alice", "pw-a"), 11282);
}

TEST_F(ServerThreadTest, ReconnectNeedsTheIdentityText) {
  Start();
  RawClient holder(engine_, port_);
  ASSERT_EQ(holder.Connect(44500), 0);
  ASSERT_EQ(holder.Login("Admin", "Start-Pw1"), 0);
  const uint32_t id = holder.SessionID;
  {
    RawClient old(engine_, port_);  // no identity: matched by nothing
    // The ID is right, but a client of this version sends no identity, and an empty one must not
    // match the session.
    EXPECT_EQ(old.Reconnect(43700, id, ""), 11280);
    EXPECT_TRUE(old.ClosedWithin(5000));
  }
  {
    RawClient other(engine_, port_);
    // The right ID with a wrong identity gets the same code as a session that does not exist.
    EXPECT_EQ(other.Reconnect(44500, id, "{00000000-0000-0000-0000-000000000000}"), 11280);
  }
  EXPECT_TRUE(EventuallyLogged(kLogCategoryReconnectNotFound, "Re-connection rejected, session not found"));
  // The holder still works.
  holder.Send(REQUEST_DELALLPASSWORDS);
  EXPECT_EQ(holder.ReplyCode(), 0);
  // The right identity takes the session over, from another thread of the
  // process too, and the old connection goes.
  RawClient again(engine_, port_);
  // The session is still connected when it is taken over, so the reconnect does not have to wait
  // for the old connection to end first. The last argument differs from the one the holder used,
  // which shows that it plays no part in finding the session.
  EXPECT_EQ(again.Reconnect(44500, id, holder.Identity, false, "PC14711", 2), 0);
  EXPECT_TRUE(holder.ClosedWithin(5000));
  again.Send(REQUEST_DELALLPASSWORDS);
  EXPECT_EQ(again.ReplyCode(), 0);
  EXPECT_TRUE(EventuallyLogged(kLogCategoryReconnect, "Re-connection accepted"));
}

TEST_F(ServerThreadTest, LogoutSendsNoReplyAndFreesTheSession) {
  Start();
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
  client.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(client.ClosedWithin(5000));
  // Looks at the number of sessions, not of connected ones. A connection that merely drops also
  // lowers the second, but its session stays for a reconnect; only a logout brings the first to 0.
  for (int i = 0; i < 300 && manager_->GetSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager_->GetSessionCount(), 0);
  EXPECT_TRUE(EventuallyLogged(kLogCategoryLogout, "Logout"));
}

TEST_F(ServerThreadTest, DeletingMemoryTablesStaysInTheClientsOwnFolder) {
  Start();
  // The folder is made from the user and the machine name, like bob_PC14711 below. It has to match
  // what the server works out for the client that logs in further down.
  const std::string own = MemoryDatabaseFolder("Admin", "PC14711");
  for (const std::string& name : {own + "/orders.dat", own + "/orders.idx", std::string("bob_PC14711/orders.dat")}) {
    // The files are made directly in the engine, before any client exists, so that bob's can be
    // there without a login of his.
    TOVDBFile* file = nullptr;
    const int32_t handle = engine_.Files().CreateFile(name, true, false, false, file);
    ASSERT_GE(handle, 0) << name;
    ASSERT_EQ(engine_.Files().CloseFile(file, true, handle), 0);
  }
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
  // The request names bob, yet the tables deleted are those of the user logged in. The name from
  // the message must not choose the folder, or one client could empty another's.
  client.Send(REQUEST_DELALLMEMTABLES, [](TOVDBMessageWriter& w) { w.PutString("bob"); });
  EXPECT_EQ(client.ReplyCode(), 0);
  EXPECT_FALSE(engine_.Files().FileExists(own + "/orders.dat", true));
  EXPECT_FALSE(engine_.Files().FileExists(own + "/orders.idx", true));
  EXPECT_TRUE(engine_.Files().FileExists("bob_PC14711/orders.dat", true));
}

TEST_F(ServerThreadTest, ChangePasswordOnlyForOneself) {
  Start();
  ASSERT_TRUE(manager_->Configuration().AddUser("alice", "pw-a", 4, false, ""));
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  ASSERT_EQ(client.Login("alice", "pw-a"), 0);
  const auto change = [&](const std::string& user) {
    client.Send(REQUEST_CHANGEPASSWORD, [&](TOVDBMessageWriter& w) {
      w.PutString(user);
      w.PutString("pw-new");
    });
    return client.ReplyCode();
  };
  // Refused with 11291, the code that an unknown user gets on the admin port as well.
  EXPECT_EQ(change("Admin"), 11291);
  // User names are compared without regard to case, so this is alice's own name.
  EXPECT_EQ(change("ALICE"), 0);
  EXPECT_TRUE(manager_->Configuration().CheckLogin("alice", "pw-new"));
  // The refused request must have changed nothing: the old password of Admin still holds.
  EXPECT_TRUE(manager_->Configuration().CheckLogin("Admin", "Start-Pw1"));
}

// ---- The admin port ----

// The admin port does not look at the deny-logins setting.
TEST_F(ServerThreadTest, AdminPortLogsInWhileLoginsAreDeniedAndAnswersTheServersFacts) {
  // Set before Start, as the manager is built from these settings there.
  settings_.ServerName = "FAXDB";
  settings_.ServerDescription = "Front office";
  Start();
  manager_->StartAdminServer();
  TOVDBConfigSettings s = manager_->Configuration().GetSettings();
  s.DenyLogins = true;
  manager_->Configuration().SetSettings(s);
  RawClient user(engine_, port_);
  // Denied logins do not stop the connect, which still succeeds; the refusal comes with the login.
  ASSERT_EQ(user.Connect(44500), 0);
  EXPECT_EQ(user.Login("Admin", "Start-Pw1"), OVDB_REMOTENOLOGIN);  // the main port does
  RawClient admin(engine_, manager_->AdminPort());
  ASSERT_EQ(admin.Connect(44500, true), 0);
  ASSERT_EQ(admin.Login("Admin", "Start-Pw1"), 0);
  struct Case {
    uint16_t Code;
    const char* Text;
  };
  for (const Case& c : {Case{REQUEST_GETSERVERNAME, "FAXDB"}, Case{REQUEST_GETSERVERDESC, "Front office"},
                        Case{REQUEST_GETMAINADDRESS, "127.0.0.1"}, Case{REQUEST_GETADMINADDRESS, "127.0.0.1"}}) {
    admin.Send(c.Code);
    TOVDBMessageReader r;
    ASSERT_TRUE(admin.Receive(r)) << c.Code;
    EXPECT_EQ(r.Code(), 0) << c.Code;
    EXPECT_EQ(r.GetString(), c.Text) << c.Code;
  }
}

// Each refusal of a connect or reconnect: its code, its log text and
// category, and the connection closed after the reply.
TEST_F(ServerThreadTest, AdminConnectAndReconnectRefusals) {
  Start();
  manager_->StartAdminServer();
  const uint16_t port = manager_->AdminPort();
  struct Case {
    const char* Name;
    bool Reconnect;
    int64_t Version;
    bool Encrypted;
    bool Blocked;
    uint16_t Code;
    uint8_t Category;
    const char* Text;
  };
  const std::vector<Case> cases = {
      {"version 3.x", false, 39999, true, false, 11286, 11, "Admin connection rejected, incorrect client version"},
      {"unencrypted", false, 44500, false, false, 11277, 11,
       "Admin connection rejected, encrypted connection required"},
      {"blocked", false, 44500, true, true, 11283, 10, "Admin connection rejected, address is blocked"},
      {"reconnect unencrypted", true, 44500, false, false, 11277, 11,
       "Admin re-connection rejected, encrypted connection required"},
      {"reconnect blocked", true, 44500, true, true, 11283, 10, "Admin re-connection rejected, address is blocked"},
      {"reconnect to nothing", true, 44500, true, false, 11280, 9, "Admin re-connection rejected, session not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TOVDBConfigSettings s = manager_->Configuration().GetSettings();
    // Every row writes the list anew, an empty one included. Otherwise the block on 127.*, which
    // covers the loopback address of these clients, would stay and refuse the rows after it.
    s.BlockedAddresses = c.Blocked ? std::vector<std::string>{"127.*"} : std::vector<std::string>{};
    manager_->Configuration().SetSettings(s);
    RawClient client(engine_, port);
    // No session has this ID and identity, so a reconnect that reached the search would get 11280.
    // The rows that expect 11277 and 11283 therefore also show that encryption and address are
    // checked before the session is looked for.
    const uint16_t code =
        c.Reconnect ? client.Reconnect(c.Version, 7, "{identity}", c.Encrypted) : client.Connect(c.Version, c.Encrypted);
    EXPECT_EQ(code, c.Code);
    EXPECT_TRUE(client.ClosedWithin(5000));
    EXPECT_TRUE(EventuallyLogged(c.Category, c.Text));
  }
}

// The rows without a client operation, and the refusals of the others, in
// the order an administrator would meet them: each request's status.
TEST_F(ServerThreadTest, AdminRequestRowsAndTheirErrors) {
  Start();
  manager_->StartAdminServer();
  RawClient admin(engine_, manager_->AdminPort());
  ASSERT_EQ(admin.Connect(44500, true), 0);
  ASSERT_EQ(admin.Login("Admin", "Start-Pw1"), 0);
  using Put = std::function<void(TOVDBMessageWriter&)>;
  // The helpers return a function that writes a request's values later, when its row is sent. They
  // capture by copy, since their arguments are gone by then.
  const auto texts = [](std::vector<std::string> t) {
    return Put([t](TOVDBMessageWriter& w) {
      for (const std::string& s : t) w.PutString(s);
    });
  };
  const auto withRights = [](std::string a, std::string b, uint32_t rights) {
    return Put([=](TOVDBMessageWriter& w) {
      w.PutString(a);
      w.PutString(b);
      w.PutValue<uint32_t>(rights);
    });
  };
  const auto event = [](std::string name) {
    return Put([=](TOVDBMessageWriter& w) {
      w.PutString(name);
      w.PutString("nightly run");
      w.PutValue<uint8_t>(5);
      for (double d : {46000.0, 47000.0, 0.0, 0.99}) w.PutValue<double>(d);
      w.PutValue<uint16_t>(60);
      const uint8_t days[7] = {1, 1, 1, 1, 1, 1, 1}, months[12] = {};
      w.PutBuffer(days, 7);
      w.PutValue<uint8_t>(0);
      w.PutValue<uint8_t>(0);
      w.PutBuffer(months, 12);
    });
  };
  // The byte after the three texts is the administrator flag. It is 0, which matters for the row
  // that modifies the admin user.
  const auto user = [](std::string name) {
    return Put([=](TOVDBMessageWriter& w) {
      w.PutString(name);
      w.PutString("pw");
      w.PutString("");
      w.PutValue<uint8_t>(0);
      w.PutValue<uint16_t>(1);
    });
  };
  // A row without Items sends a request with no values.
  struct Row {
    const char* Name;
    uint16_t Code;
    Put Items;
    uint16_t Status;
  };
  // The rows build on one another and cannot be reordered freely. Weekly has to be added before
  // the lower-case weekly can collide with it, clerk* before it can be modified and deleted, and
  // Data before its users can be asked for. Names that differ only in case count as the same.
  const std::vector<Row> rows = {
      {"session parameters, not read", REQUEST_SESSIONPARAMS, texts({"anything"}), 0},
      {"blank procedure", REQUEST_ADDPROC, texts({"", ""}), 11299},
      {"procedure", REQUEST_ADDPROC, texts({"Weekly", "w"}), 0},
      {"existing procedure", REQUEST_ADDPROC, texts({"weekly", ""}), 11301},
      {"modify unknown procedure", REQUEST_MODIFYPROC, texts({"Nope", ""}), 11300},
      {"modify procedure", REQUEST_MODIFYPROC, texts({"Weekly", "new"}), 0},
      {"get unknown procedure", REQUEST_GETPROC, texts({"Nope"}), 11300},
      {"blank procedure user", REQUEST_ADDPROCUSER, withRights("Weekly", "", 1), 11302},
      {"user of unknown procedure", REQUEST_ADDPROCUSER, withRights("Nope", "x", 1), 11300},
      {"procedure user", REQUEST_ADDPROCUSER, withRights("Weekly", "clerk*", 1), 0},
      {"existing procedure user", REQUEST_ADDPROCUSER, withRights("Weekly", "CLERK*", 1), 11304},
      {"modify unknown procedure user", REQUEST_MODIFYPROCUSER, withRights("Weekly", "y", 1), 11303},
      {"modify procedure user", REQUEST_MODIFYPROCUSER, withRights("Weekly", "clerk*", 3), 0},
      {"get unknown procedure user", REQUEST_GETPROCUSER, texts({"Weekly", "y"}), 11303},
      {"users of unknown procedure", REQUEST_GETPROCUSERNAMES, texts({"Nope"}), 11300},
      {"procedure names", REQUEST_GETPROCNAMES, {}, 0},
      {"delete unknown procedure user", REQUEST_DELETEPROCUSER, texts({"Weekly", "y"}), 11303},
      {"delete procedure user", REQUEST_DELETEPROCUSER, texts({"Weekly", "clerk*"}), 0},
      {"delete unknown procedure", REQUEST_DELETEPROC, texts({"Nope"}), 11300},
      {"delete procedure", REQUEST_DELETEPROC, texts({"Weekly"}), 0},
      {"blank event", REQUEST_ADDEVENT, event(""), 11305},
      {"event", REQUEST_ADDEVENT, event("Nightly"), 0},
      {"existing event", REQUEST_ADDEVENT, event("NIGHTLY"), 11307},
      {"modify unknown event", REQUEST_MODIFYEVENT, event("Nope"), 11306},
      {"modify event", REQUEST_MODIFYEVENT, event("Nightly"), 0},
      {"get unknown event", REQUEST_GETEVENT, texts({"Nope"}), 11306},
      {"event names", REQUEST_GETEVENTNAMES, {}, 0},
      {"delete unknown event", REQUEST_DELETEEVENT, texts({"Nope"}), 11306},
      {"delete event", REQUEST_DELETEEVENT, texts({"Nightly"}), 0},
      {"modify unknown user", REQUEST_MODIFYUSER, user("nobody"), 11291},
      {"modify user", REQUEST_MODIFYUSER, user("admin"), 0},
      {"get unknown user", REQUEST_GETUSER, texts({"nobody"}), 11291},
      {"get unknown database", REQUEST_GETDB, texts({"Nope"}), 11294},
      {"database", REQUEST_ADDDB, texts({"Data", "", tmp_ / "data"}), 0},
      {"modify unknown database user", REQUEST_MODIFYDBUSER, withRights("Data", "y", 1), 11297},
      {"user of unknown database", REQUEST_MODIFYDBUSER, withRights("Nope", "y", 1), 11294},
      {"get unknown database user", REQUEST_GETDBUSER, texts({"Data", "y"}), 11297},
      {"log count", REQUEST_GETLOGCOUNT, {}, 0},
      {"memory usage", REQUEST_GETMEMORYUSAGE, {}, 0},
      {"server time", REQUEST_GETDATETIME, {}, 0},
      {"server UTC time", REQUEST_GETUTCDATETIME, {}, 0},
  };
  for (const Row& r : rows) {
    admin.Send(r.Code, r.Items);
    EXPECT_EQ(admin.ReplyCode(), r.Status) << r.Name;
  }
  // A refusal names what it speaks of, for the client's text.
  admin.Send(REQUEST_GETDBUSER, texts({"Data", "y"}));
  TOVDBMessageReader reply;
  ASSERT_TRUE(admin.Receive(reply));
  ASSERT_EQ(reply.Code(), 11297);
  EXPECT_EQ(reply.GetString(), "y");
  EXPECT_EQ(reply.GetString(), "Data");
  // 870 replaced the administrator flag with the one it carried.
  EXPECT_FALSE(manager_->Configuration().IsAdministrator("Admin"));
}

// A logout frees the admin session and gives its user's connection back; a
// connection that ends without one keeps the session for a reconnect and
// gives the connection back too. Failed admin logins wait like the main
// port's.
TEST_F(ServerThreadTest, AdminLogoutsConnectionEndsAndLoginDelays) {
  Start();
  manager_->StartAdminServer();
  const uint16_t port = manager_->AdminPort();
  // One connection only, and an administrator. The limit of one makes each connection that is kept
  // too long visible as 11282 in the steps below.
  ASSERT_TRUE(manager_->Configuration().AddUser("boss", "Boss-Pw1", 1, true, ""));
  uint32_t id = 0;
  std::string identity;
  {
    RawClient first(engine_, port);
    ASSERT_EQ(first.Connect(44500, true), 0);
    ASSERT_EQ(first.Login("boss", "Boss-Pw1"), 0);
    // Kept for the reconnects below, after this client has gone without a logout.
    id = first.SessionID;
    identity = first.Identity;
    RawClient second(engine_, port);
    ASSERT_EQ(second.Connect(44500, true), 0);
    EXPECT_EQ(second.Login("boss", "Boss-Pw1"), 11282);  // boss's one connection
    EXPECT_TRUE(Logged(kLogCategoryConnectionLimit, "Admin connection rejected, max user connections reached"));
  }
  RawClient other(engine_, port);
  ASSERT_EQ(other.Connect(44500, true), 0);
  uint16_t code = 0xFFFF;  // given back once the server has seen the end
  // Retries only while the answer is 11282, for up to about two seconds, and stops at the first
  // other code, which the check below judges. The refusal of a login leaves the connection open,
  // so the same client can try again; a refused reconnect closes it.
  for (int i = 0; i < 200 && (code = other.Login("boss", "Boss-Pw1")) == 11282; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(Logged(kLogCategoryDisconnect, "Admin connection closed"));
  {
    RawClient back(engine_, port);
    // 11282 and not 11280: the session was found and only the user's limit stood in the way. The
    // refusal must leave the session in place, as the same ID and identity succeed further down.
    EXPECT_EQ(back.Reconnect(44500, id, identity, true), 11282);  // kept, but boss is busy
    EXPECT_TRUE(back.ClosedWithin(5000));
    EXPECT_TRUE(
        EventuallyLogged(kLogCategoryConnectionLimit, "Admin re-connection rejected, max user connections reached"));
  }
  other.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(other.ClosedWithin(5000));
  EXPECT_TRUE(EventuallyLogged(kLogCategoryLogout, "Admin logout"));
  {
    RawClient gone(engine_, port);
    // The client object still remembers its session after the close. The server does not, because
    // this one ended with a logout.
    EXPECT_EQ(gone.Reconnect(44500, other.SessionID, other.Identity, true), 11280);  // freed
  }
  RawClient back(engine_, port);
  ASSERT_EQ(back.Reconnect(44500, id, identity, true), 0);
  back.Send(REQUEST_GETSESSIONS);
  EXPECT_EQ(back.ReplyCode(), 0);  // logged in as before
  EXPECT_EQ(manager_->GetSessionCount(), 0);  // admin sessions are not counted
  EXPECT_TRUE(Logged(kLogCategoryReconnect, "Admin re-connection accepted"));

  RawClient guess(engine_, port);
  ASSERT_EQ(guess.Connect(44500, true), 0);
  // These three wait 40, 80 and 160 ms, so the next one is due 320. The bound of 300 lies above
  // everything a delay that had not grown could reach.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess.Login("boss", "wrong"), 11287);
  const auto t0 = Clock::now();
  EXPECT_EQ(guess.Login("boss", "wrong"), 11287);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));  // the fourth: 40 << 3
  EXPECT_TRUE(Logged(kLogCategoryInvalidLogin, "Invalid admin login"));
}

// ---- Callbacks ----

// A dispatch row of the tests only: request 5000 asks the client for a
// table password and answers what the callback said.
class CallbackThread : public TOVDBServerThread {
 public:
  using TOVDBServerThread::TOVDBServerThread;

 protected:
  // Takes the two codes of the tests and leaves all others to the base class, so connect, login
  // and nested requests run the server's own code.
  bool ExecuteSessionRequest(uint16_t code, TOVDBServerSession* session) override {
    if (code == 5001) {
      SteppedProgressCallback("Copying orders", 40);
      LogCallback("orders copied");
      // The one call of the three that needs an answer. The two before it only send, so their
      // messages arrive first and the request goes on without the client.
      const bool abort = ProcedureProgressCallback("working", 70, false);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint8_t>(abort ? 1 : 0);
      FinishReply();
      return true;
    }
    if (code != 5000) return TOVDBServerThread::ExecuteSessionRequest(code, session);
    // Does not return until the client has answered or the time-out has passed; nested requests
    // are served meanwhile. HasPassword is asked afterwards for that reason: it tells whether a
    // password added during the wait reached this very session.
    const bool added = session->EngineSession().DoPassword("orders");
    SetReplyCode(0);
    BeginReply();
    PutValue<uint8_t>(added ? 1 : 0);
    PutValue<uint8_t>(session->EngineSession().HasPassword("secret") ? 1 : 0);
    FinishReply();
    return true;
  }
};

class ServerCallbackTest : public ServerThreadTest {
 protected:
  // Opens a second listener beside the main one, with the same manager and so the same users and
  // limits. Its factory makes the threads that know the test codes and has to be set before the
  // listener opens. port_ then leads the clients to it.
  void StartCallbacks() {
    Start();
    listener_.SetAddress("127.0.0.1");
    listener_.SetPort(0);
    listener_.SetClientThreadFactory(
        [this](TOVDBServerSocketWrapper* l) { return new CallbackThread(*manager_, l); });
    listener_.Open();
    port_ = listener_.Wrapper().LocalPort();
  }
  // The listener goes first, as its threads hold a reference to the manager that the base class
  // destroys.
  void TearDown() override {
    listener_.Close();
    ServerThreadTest::TearDown();
  }
  // Logs in and sends request 5000, whose callback asks for a password.
  void AskForPassword(RawClient& client) {
    // The checks here end only this helper when they fail, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. On return the server is still waiting inside request 5000, and the
    // caller has to answer the callback or let it time out.
    ASSERT_EQ(client.Connect(44500), 0);
    ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
    client.Send(5000);
    TOVDBMessageReader r;
    ASSERT_TRUE(client.Receive(r));
    ASSERT_EQ(r.Code(), OVDB_REMOTECALLBACK);
    EXPECT_EQ(r.GetValue<uint16_t>(), CALLBACK_PASSWORD);
  }
  TOVDBServerSocket listener_;
};

TEST_F(ServerCallbackTest, PasswordCallbackServesNestedRequests) {
  StartCallbacks();
  RawClient client(engine_, port_);
  ASSERT_NO_FATAL_FAILURE(AskForPassword(client));
  // Nested: the password, a ping (no reply), then the answer.
  client.Send(REQUEST_ADDPASSWORD, [](TOVDBMessageWriter& w) { w.PutString("secret"); });
  EXPECT_EQ(client.ReplyCode(), 0);
  client.Send(REQUEST_PING);
  // A nested logout would free what the waiting request uses.
  client.Send(REQUEST_LOGOUT);
  // The refusal is an ordinary reply, and the session lives on: the callback can still be
  // answered.
  EXPECT_EQ(client.ReplyCode(), 11308);
  client.Send(REQUEST_CALLBACKRESPONSE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(1); });
  TOVDBMessageReader final;
  ASSERT_TRUE(client.Receive(final));
  EXPECT_EQ(final.Code(), 0);
  // The first byte is the client's own answer handed through, the second shows that the nested
  // request added its password to the session of the waiting one.
  EXPECT_EQ(final.GetValue<uint8_t>(), 1);
  EXPECT_EQ(final.GetValue<uint8_t>(), 1);
  // Outside a callback wait the response (one that came too late) gets no
  // reply: the client would take it for the reply to its next request.
  client.Send(REQUEST_CALLBACKRESPONSE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(1); });
  // 0xFFFF stands for no reply at all, here within 300 ms.
  EXPECT_EQ(client.ReplyCode(300), 0xFFFF);
}

TEST_F(ServerCallbackTest, ProgressAndLogAreNotWaitedFor) {
  StartCallbacks();
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
  client.Send(5001);
  // The messages are read in the order the request sends them: two that want no answer, the
  // progress that does, and then the reply. Nothing is sent back before the third has come, so a
  // server that waited after the first or second would stall here.
  TOVDBMessageReader step, line, progress, final;
  ASSERT_TRUE(client.Receive(step));
  EXPECT_EQ(step.Code(), OVDB_REMOTECALLBACK);
  EXPECT_EQ(step.GetValue<uint16_t>(), CALLBACK_STEPPEDPROGRESS);
  EXPECT_EQ(step.GetString(), "Copying orders");
  EXPECT_EQ(step.GetValue<uint16_t>(), 40);
  ASSERT_TRUE(client.Receive(line));
  EXPECT_EQ(line.GetValue<uint16_t>(), CALLBACK_LOG);
  EXPECT_EQ(line.GetString(), "orders copied");
  ASSERT_TRUE(client.Receive(progress));
  EXPECT_EQ(progress.GetValue<uint16_t>(), CALLBACK_PROCEDUREPROGRESS);
  EXPECT_EQ(progress.GetString(), "working");
  EXPECT_EQ(progress.GetValue<uint16_t>(), 70);
  EXPECT_EQ(progress.GetValue<uint8_t>(), 0);
  // A 0 means no abort, and the final reply repeats it.
  client.Send(REQUEST_CALLBACKRESPONSE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(0); });  // go on
  ASSERT_TRUE(client.Receive(final));
  EXPECT_EQ(final.Code(), 0);
  EXPECT_EQ(final.GetValue<uint8_t>(), 0);
}

TEST_F(ServerCallbackTest, UnansweredCallbackGivesTheDefault) {
  // Has to come before the start, which copies it into the configuration. The wait for the answer
  // uses the same time-out as the connection.
  timeoutSeconds_ = 1;
  StartCallbacks();
  RawClient client(engine_, port_);
  ASSERT_NO_FATAL_FAILURE(AskForPassword(client));
  // Nothing comes within the time-out: no password was added.
  TOVDBMessageReader final;
  // The limit of five seconds leaves room after the one-second time-out. The request has to finish
  // with a reply; closing the connection would fail here.
  ASSERT_TRUE(client.Receive(final, 5000));
  EXPECT_EQ(final.Code(), 0);
  EXPECT_EQ(final.GetValue<uint8_t>(), 0);
}

// ---- Server procedures ----

TOVDBFieldDescriptor Descriptor(uint8_t type, uint16_t storedSize, const char* name) {
  // Starts from zeros, so the bytes after the name and the fields not set here are the same each
  // time.
  TOVDBFieldDescriptor d{};
  d.FieldNumber = 1;
  // The name is stored as a length byte and its characters, without a terminator. It has to fit in
  // Name behind that byte; nothing here checks it.
  d.Name[0] = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(d.Name + 1, name, d.Name[0]);
  d.DataType = type;
  d.StoredSize = storedSize;
  d.Offset = 60000;  // the sender's own; never trusted
  return d;
}

std::string NameOf(const TOVDBFieldDescriptor& d) {
  return std::string(reinterpret_cast<const char*>(d.Name + 1), d.Name[0]);
}

TEST_F(ServerThreadTest, ProceduresRunTheHookWithTheValueLists) {
  Start();
  TOVDBServerConfiguration& config = manager_->Configuration();
  // An ordinary user, so rights count: Reverse is granted further down, while Purge exists but is
  // not.
  ASSERT_TRUE(config.AddUser("clerk", "Clerk-Pw1", 10, false, ""));
  ASSERT_TRUE(config.AddProcedure("Reverse", ""));
  ASSERT_TRUE(config.AddProcedure("Purge", ""));
  ASSERT_TRUE(config.AddProcedureUser("Reverse", "clerk", ProcedureRightExecute));
  // The procedure hands back its values last first, and a BLOB of its own.
  // Set once: the connection threads read the hook.
  std::mutex m;
  // Filled on the connection's thread and read on the test's, so both go through m. The switch
  // below is atomic for the same reason.
  std::vector<std::string> seen;
  std::atomic<bool> answers{true};
  const auto seenNow = [&] {
    std::lock_guard<std::mutex> g(m);
    return seen;
  };
  engine_.Hooks.ServerProcedure = [&](TOVDBSessionManager* session, const std::string& name) {
    const TOVDBValueList& in = session->ProcedureParams;
    std::lock_guard<std::mutex> g(m);
    if (!answers) {
      seen.push_back(name);
      return;
    }
    // One entry such as "reverse 4 marked": the name as passed to the hook, the number of values,
    // and whether the session counted as a component session during the call.
    seen.push_back(name + " " + std::to_string(in.Count()) + (session->IsComponentSession() ? " marked" : ""));
    // Counts down without passing below zero, which an unsigned index could not show: with 4
    // values it visits 3, 2, 1 and 0, with none it does not run.
    for (size_t i = in.Count(); i-- > 0;) {
      // BLOBs carry their bytes apart from the value and need their own call. Any other value is
      // one flag byte and StoredSize bytes, so an integer is handed on with 4 + 1 = 5.
      if (in.Descriptor(i).DataType == FIELD_BLOB)
        session->ProcedureResults.AddBlob(in.Descriptor(i), in.IsNull(i), std::string(in.BlobBytes(i)));
      else
        session->ProcedureResults.Add(in.Descriptor(i), in.Value(i), size_t{in.Descriptor(i).StoredSize} + 1);
    }
    session->ProcedureResults.AddBlob(Descriptor(FIELD_BLOB, 8, "Done"), false, "all done");
  };
  TOVDBValueList params;
  const int32_t number = 4711;
  // The flag byte 1, then the four bytes of the number.
  uint8_t integer[5] = {1};
  std::memcpy(integer + 1, &number, 4);
  params.Add(Descriptor(FIELD_INTEGER, 4, "Count"), integer, sizeof integer);
  // Only 6 bytes for a field of 11 + 1. A value may be shorter than its field, and the check below
  // compares just the part that was given.
  params.Add(Descriptor(FIELD_STRING, 11, "Title"), "\x01Hello", 6);
  // More bytes than a 16-bit length can count, so a length cut to two bytes anywhere on the way
  // would be noticed.
  params.AddBlob(Descriptor(FIELD_BLOB, 8, "Page"), false, std::string(70000, 'p'));
  params.AddBlob(Descriptor(FIELD_BLOB, 8, "Empty"), true, "");

  RawClient clerk(engine_, port_);
  ASSERT_EQ(clerk.Connect(44500), 0);
  ASSERT_EQ(clerk.Login("clerk", "Clerk-Pw1"), 0);
  clerk.Send(REQUEST_PROCEDURE, [&](TOVDBMessageWriter& w) {
    w.PutString("reverse");
    WriteValueList(w, params);
  });
  TOVDBMessageReader r;
  ASSERT_TRUE(clerk.Receive(r));
  ASSERT_EQ(r.Code(), 0);
  TOVDBValueList results;
  ReadValueList(r, results);
  // The hook sees the name in the client's spelling, not the configured one, although the
  // procedure was found without regard to case.
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"reverse 4 marked"}));
  // The four values in reverse and the procedure's own: Empty, Page, Title, Count and Done, at 0
  // to 4.
  ASSERT_EQ(results.Count(), 5u);
  EXPECT_EQ(NameOf(results.Descriptor(0)), "Empty");
  EXPECT_TRUE(results.IsNull(0));
  EXPECT_EQ(results.BlobBytes(1), std::string(70000, 'p'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(results.Value(2)), 6), "\x01Hello");
  EXPECT_EQ(std::memcmp(results.Value(3), integer, 5), 0);
  EXPECT_EQ(results.BlobBytes(4), "all done");
  // The parameters were sent with 60000 as their offset and the hook handed those descriptors on.
  // That none comes back with it shows the sender's number is replaced.
  for (size_t i = 0; i < results.Count(); ++i) EXPECT_EQ(results.Descriptor(i).Offset, 0);

  // Not allowed and missing read alike; a procedure that sets nothing
  // answers the empty list.
  for (const char* name : {"Purge", "Nowhere"}) {
    clerk.Send(REQUEST_PROCEDURE, [&](TOVDBMessageWriter& w) {
      w.PutString(name);
      // A count of 0 is a complete empty list.
      w.PutValue<uint16_t>(0);
    });
    EXPECT_EQ(clerk.ReplyCode(), 11300) << name;
  }
  // The hook stays in place and only records the name from now on. The five results of the call
  // before must not turn up in this reply.
  answers = false;
  clerk.Send(REQUEST_PROCEDURE, [&](TOVDBMessageWriter& w) {
    w.PutString("Reverse");
    WriteValueList(w, params);
  });
  TOVDBMessageReader empty;
  ASSERT_TRUE(clerk.Receive(empty));
  ASSERT_EQ(empty.Code(), 0);
  EXPECT_EQ(empty.GetValue<uint16_t>(), 0);
  EXPECT_EQ(empty.Remaining(), 0u);

  // Lists that break the layout are refused before the hook sees them.
  const TOVDBFieldDescriptor blob = Descriptor(FIELD_BLOB, 8, "B");
  struct Case {
    const char* Name;
    std::function<void(TOVDBMessageWriter&)> Put;
  };
  // The first row is one over the limit; the second is within it but nothing follows the count.
  // The functions take auto, so the writer's type is not known when they are parsed, and PutValue
  // needs the word template.
  const std::vector<Case> hostile = {
      {"over 1023 values", [](auto& w) { w.template PutValue<uint16_t>(1024); }},
      {"more values than the message holds", [](auto& w) { w.template PutValue<uint16_t>(1000); }},
      {"a short descriptor", [](auto& w) {
         w.template PutValue<uint16_t>(1);
         // Goes out like any buffer, as a length and its bytes, so it stands where the descriptor
         // is expected and only its size gives it away.
         w.PutString(std::string(767, 'd'));
         w.PutString(std::string(800, 'v'));
       }},
      {"a BLOB whose bytes are missing", [&](auto& w) {
         w.template PutValue<uint16_t>(1);
         w.PutBuffer(&blob, sizeof blob);
         // The flag byte 1 and then the length 0x7FFFFFFF, low byte first: 2147483647 bytes
         // announced and none sent. The length has to be checked against what is left in the
         // message before memory is taken for it.
         const uint8_t header[9] = {1, 0xFF, 0xFF, 0xFF, 0x7F};
         w.PutBuffer(header, 9);
       }},
  };
  for (const Case& c : hostile) {
    clerk.Send(REQUEST_PROCEDURE, [&](TOVDBMessageWriter& w) {
      w.PutString("Reverse");
      c.Put(w);
    });
    // Any refusal will do; which code each broken list gets is left open.
    EXPECT_NE(clerk.ReplyCode(), 0) << c.Name;
  }
  // The two are the calls of Reverse, one with results and one without. Neither the refused names
  // nor the broken lists got as far as the hook.
  EXPECT_EQ(seenNow().size(), 2u);
  // The session goes on.
  clerk.Send(REQUEST_GETSERVERNAME);
  EXPECT_EQ(clerk.ReplyCode(), 0);
}

// ---- Hostile peers ----

// Pings a client's connection from a thread of its own while it lives, as
// a client that waits does.
class KeepAlive {
 public:
  // Sending starts at once, from another thread. The client has to outlive this object, and the
  // test must not use it meanwhile, as nothing here guards it; that is why the object is destroyed
  // before each request that expects a reply.
  explicit KeepAlive(RawClient& client)
      : thread_([this, &client] {
          while (!stop_) {
            client.Send(REQUEST_PING);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  // Waits for the thread, which may first sleep out its 200 ms. After that no ping can mix with
  // what the test sends.
  ~KeepAlive() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialized in this order: the new thread reads
  // the flag straight away.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ServerThreadTest, HostilePeersLeaveAGoodClientWorking) {
  timeoutSeconds_ = 2;
  maxConnections_ = 8;  // at most 24 connection threads
  Start();
  RawClient good(engine_, port_);
  ASSERT_EQ(good.Connect(44500), 0);
  ASSERT_EQ(good.Login("Admin", "Start-Pw1"), 0);
  // Sends a request that has a reply, since a ping would not show whether the server still
  // answers.
  const auto works = [&] {
    good.Send(REQUEST_DELALLPASSWORDS);
    return good.ReplyCode() == 0;
  };
  const std::vector<uint8_t> connect = good.Build(0, [](TOVDBMessageWriter& w) { w.PutValue<int64_t>(44500); });

  auto firstMessagesPinging = std::make_unique<KeepAlive>(good);
  // Closed well within the 2 s time-out, with nothing answered: a total of
  // 2^31, a well-formed connect of 5 KiB, and a first message that is
  // neither a connect nor a reconnect.
  {
    RawClient hostile(engine_, port_);
    // The first 20 bytes of a real message, so the digest is right and only the total that
    // replaces the old one is wrong.
    std::vector<uint8_t> m(connect.begin(), connect.begin() + 20);
    const uint32_t total = 0x80000000u;
    std::memcpy(m.data() + 16, &total, 4);
    m.resize(64);
    hostile.SendRaw(m.data(), m.size());
    // The bound lies below the time-out of two seconds. The server must refuse on the announced
    // size and not wait for bytes that never come.
    EXPECT_TRUE(hostile.ClosedWithin(1500));
  }
  {
    RawClient big(engine_, port_);
    const std::vector<uint8_t> m = big.Build(0, [](TOVDBMessageWriter& w) {
      w.PutValue<int64_t>(44500);
      w.PutValue<uint8_t>(0);
      w.PutString(std::string(5000, 'P'));
      w.PutValue<uint32_t>(1);
    });
    // Makes sure the message really is large as sent. The repeated letter would shrink to very
    // little if it were compressed, and the test would then prove nothing.
    ASSERT_GT(m.size(), 5000u);
    big.SendRaw(m.data(), m.size());
    EXPECT_TRUE(big.ReceiveBytes(1500).empty());
    EXPECT_TRUE(big.ClosedWithin(1500));
  }
  {
    RawClient stranger(engine_, port_);
    const std::vector<uint8_t> login = stranger.Build(REQUEST_LOGIN, [](TOVDBMessageWriter& w) {
      w.PutValue<uint32_t>(8);
    });
    stranger.SendRaw(login.data(), login.size());
    EXPECT_TRUE(stranger.ReceiveBytes(1500).empty());
    EXPECT_TRUE(stranger.ClosedWithin(1500));
  }
  firstMessagesPinging.reset();
  // A body that stalls: closed at the time-out, while the good client,
  // which pings, keeps its connection.
  {
    KeepAlive pinging(good);
    RawClient stalled(engine_, port_);
    // The header and the announced total are good, but the last four bytes are held back, so the
    // server can only wait for them.
    stalled.SendRaw(connect.data(), connect.size() - 4);
    const auto t0 = Clock::now();
    EXPECT_TRUE(stalled.ClosedWithin(10000));
    // Shows that the time-out of two seconds closed it and not an early refusal.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
  }
  EXPECT_TRUE(works());
  // 200 idle connections: threads within the cap (8 + 16), the rest closed.
  {
    auto pinging = std::make_unique<KeepAlive>(good);
    std::vector<std::unique_ptr<RawClient>> idle;
    // One after another, each given a moment to be taken or refused, so
    // that the listener's short backlog is not what refuses them.
    std::vector<bool> closed;
    for (int i = 0; i < 200; ++i) {
      idle.push_back(std::make_unique<RawClient>(engine_, port_));
      closed.push_back(idle.back()->ClosedWithin(5));
      // Looked at after each connection, as a count that went over the cap for a moment would be
      // missed at the end.
      EXPECT_LE(manager_->MainListener().Wrapper().ActiveCount(), 24);
    }
    // A refusal that took longer than the moment above (a slow, loaded
    // machine) has arrived by now; the taken ones are still within the
    // first message's time-out.
    size_t refused = 0;
    // The condition takes in both checks before the question mark, so each connection adds 1 or 0.
    // One already seen closed is not asked again.
    for (size_t i = 0; i < idle.size(); ++i) refused += closed[i] || idle[i]->ClosedWithin(1) ? 1 : 0;
    EXPECT_GE(refused, 200u - 24u);
    pinging.reset();
    EXPECT_TRUE(works());
  }
  // A login flood from one address.
  {
    auto pinging = std::make_unique<KeepAlive>(good);
    RawClient flood(engine_, port_);
    ASSERT_EQ(flood.Connect(44500), 0);
    // With the delays of Start the six failures take up to 40 + 80 + 160 + 320 + 640 + 640 = 1880
    // ms, close to the time-out. The good client is therefore kept alive by pings during them.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flood.Login("Admin", "guess" + std::to_string(i)), 11287);
    pinging.reset();
    EXPECT_TRUE(works());
  }
}

}  // namespace
}  // namespace ov::dbengine::server

namespace ov::dbengine::server {
namespace {

// The server's log of statements shows their text with the passwords of
// ENCRYPTED WITH masked, for the transaction entries and for an error's
// additional text alike; an unknown statement handle gets 11308.
TEST_F(ServerThreadTest, StatementLogEntriesShowTheMaskedText) {
  Start();
  const std::string folder = tmp_ / "data";
  ::mkdir(folder.c_str(), 0700);
  bool failed = false;
  // Added straight to the configuration, so the client can open the database by name without an
  // admin connection.
  ASSERT_TRUE(manager_->Configuration().AddDatabase("Data", "", folder, failed));
  RawClient client(engine_, port_);
  ASSERT_EQ(client.Connect(44500), 0);
  ASSERT_EQ(client.Login("Admin", "Start-Pw1"), 0);
  TOVDBMessageReader r;
  client.Send(REQUEST_OPENDATADIR, [](TOVDBMessageWriter& w) {
    w.PutString("Data");
    w.PutValue<uint8_t>(0);
  });
  ASSERT_TRUE(client.Receive(r));
  ASSERT_EQ(r.Code(), 0);
  // The handle the server gave the open database; each statement below is created on it.
  const int32_t database = r.GetValue<int32_t>();
  // Create, prepare and execute one statement; the execution's reply code.
  const auto run = [&](const std::string& sql) {
    client.Send(REQUEST_CREATESTMT, [&](TOVDBMessageWriter& w) { w.PutValue<int32_t>(database); });
    TOVDBMessageReader created;
    EXPECT_TRUE(client.Receive(created));
    const int32_t handle = created.GetValue<int32_t>();
    client.Send(REQUEST_PREPARESTMT, [&](TOVDBMessageWriter& w) { test::PutPrepareRequest(w, handle, sql); });
    EXPECT_EQ(client.ReplyCode(), 0) << sql;
    client.Send(REQUEST_EXECUTESTMT, [&](TOVDBMessageWriter& w) {
      // The statement handle, and then zeros for the remaining values, the same for every
      // statement of this test.
      w.PutValue<int32_t>(handle);
      w.PutValue<uint16_t>(0);
      for (int i = 0; i < 4; ++i) w.PutValue<uint8_t>(0);
    });
    return client.ReplyCode();
  };
  EXPECT_EQ(run("START TRANSACTION"), 0);
  EXPECT_TRUE(EventuallyLogged(0, "Transaction started [START TRANSACTION]"));
  EXPECT_EQ(run("COMMIT"), 0);
  EXPECT_TRUE(EventuallyLogged(0, "Transaction committed [COMMIT]"));
  const std::string create = "CREATE TABLE secret (a INTEGER ENCRYPTED WITH 'hush-hush')";
  EXPECT_EQ(run(create), 0);
  // The second run is there to fail. Its error entry carries the statement as additional text, the
  // other place where the password could show.
  EXPECT_NE(run(create), 0) << "the table exists";
  bool masked = false;
  for (int i = 0; i < 200 && !masked; ++i) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const Line& l : log_) {
        // Each pass goes through the whole log again, so a plain password in any line written so
        // far fails the test, not only in the line looked for.
        EXPECT_EQ(l.Text.find("hush-hush"), std::string::npos) << l.Text;
        // Eight stars stand for a password of nine characters, so the mask does not follow its
        // length.
        if (l.Text.find("CREATE TABLE secret (a INTEGER ENCRYPTED WITH '********')") != std::string::npos) masked = true;
      }
    }
    // Sleeps after the block above has released the lock. Held through the pause, it would keep
    // the server's threads from writing the very line awaited.
    if (!masked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(masked);
  // A handle that this session was never given.
  client.Send(REQUEST_FREESTMT, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(999); });
  EXPECT_EQ(client.ReplyCode(), OVDB_REMOTEINVREQUEST);
}

}  // namespace
}  // namespace ov::dbengine::server
