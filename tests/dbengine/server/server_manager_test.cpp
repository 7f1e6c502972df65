// The server manager: the log record layout, the session table and its entry
// locks, disconnect and logout, the dead-session pass on a fake clock, and
// the listeners' start and stop.
#include "dbengine/server/server_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/engine/request_codes.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine::server {
namespace {

// Gathers what the command writes to standard output; error output arrives here only if the
// command redirects it. The status is pclose's raw wait status, so 0 means a normal exit with code
// 0, and -1 stands for a pipe that could not be opened.
std::string RunCommand(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Called after the read loop has reached end of file: pclose waits for the child, which could
  // otherwise block for ever on a full pipe.
  status = pclose(p);
  return out;
}

// A connection without a socket. CloseConnection merely counts, so a test can see whether the
// manager closed it, while the session it belongs to goes on as before.
class FakeConnection : public TOVDBSessionConnection {
 public:
  FakeConnection(std::string address, std::string identity, std::string computer = "PC1", uint32_t process = 77)
      : address_(std::move(address)), identity_(std::move(identity)), computer_(std::move(computer)),
        process_(process) {}
  void CloseConnection() override { closed.fetch_add(1); }
  uint32_t ThreadID() const override { return 4242; }
  std::string RemoteAddress() const override { return address_; }
  bool Encrypted() const override { return true; }
  int64_t ClientVersion() const override { return 43800; }
  uint32_t ClientProcessID() const override { return process_; }
  std::string ClientComputerName() const override { return computer_; }
  std::string ClientIdentity() const override { return identity_; }
  // Atomic because a lookup on another thread may close the connection while the test thread reads
  // the count.
  std::atomic<int> closed{0};

 private:
  std::string address_, identity_, computer_;
  uint32_t process_;
};

// The part of a packed record that the tests compare, unpacked by Lines().
struct LogLine {
  uint8_t Type, Category;
  std::string Text;
  uint32_t SessionID;
  std::string User;
};

// Reads a length-prefixed text: the byte at `at` is the length and the characters follow. For the
// message at offset 10, r[10] is the length and the text starts at r[11].
std::string ShortString(const TOVDBServerLogRecord& r, size_t at) { return std::string(
    reinterpret_cast<const char*>(&r[at + 1]), r[at]); }

// Assembles the number byte by byte, so the host's byte order plays no part: 4242 is stored as 92
// 10 00 00 in hex. The top byte is cast first, since a value of 128 or more shifted by 24 would
// not fit a signed int.
uint32_t Le32(const TOVDBServerLogRecord& r, size_t at) {
  return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<uint32_t>(r[at + 3]) << 24);
}

// Gives each test its own manager on an engine whose hooks keep the log in memory and count
// logouts and disconnects. Time comes from now_, so a test moves the clock by assigning to it
// instead of waiting.
class ServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.IsServerEngine = true;
    // Log events can arrive from several threads at once, as in the start and stop test, so the
    // hooks that touch records_ take mutex_.
    engine_.Hooks.ServerLogEvent = [this](const TOVDBServerLogRecord& r) {
      std::lock_guard<std::mutex> g(mutex_);
      records_.push_back(r);
    };
    engine_.Hooks.ServerLogCount = [this](int32_t& count) {
      std::lock_guard<std::mutex> g(mutex_);
      count = static_cast<int32_t>(records_.size());
    };
    engine_.Hooks.ServerLogRecord = [this](int32_t number, TOVDBServerLogRecord& r) {
      std::lock_guard<std::mutex> g(mutex_);
      // Record numbers start at 1. A number out of range leaves r as the caller passed it, so the
      // zeros seen for a missing record come from the caller's side.
      if (number >= 1 && number <= static_cast<int32_t>(records_.size())) r = records_[number - 1];
    };
    engine_.Hooks.ServerLogout = [this](intptr_t) { logouts_.fetch_add(1); };
    engine_.Hooks.ServerDisconnect = [this](intptr_t, const std::string&) { disconnects_.fetch_add(1); };
    settings_.ServerConfigFileName = tmp_ / "server";
    settings_.ServerMainAddress = "127.0.0.1";
    settings_.ServerAdminAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs don't collide. The log texts still
    // name the configured 0.
    settings_.ServerMainPort = 0;
    settings_.ServerAdminPort = 0;
    TOVDBServerHostSettings host;
    host.DefaultAdminPassword = "Start-Pw1";
    host.EventTimerIntervalMs = 0;
    // No background pass: dead sessions go when a test calls RemoveDeadSessions itself, which
    // keeps the session counts predictable.
    host.DeadSessionTimer = false;
    manager_ = std::make_unique<TOVDBServerManager>(engine_, settings_, host);
    manager_->Configuration().SetClock([this] { return now_.load(); });
  }

  // Copies the records out under the lock, so callers can loop over the result and assert without
  // holding up a thread that logs.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<LogLine> out;
    // Offsets follow from the packed layout: 8 bytes of time, then type at 8, category at 9,
    // message at 10, user name at 344 and session ID at 412.
    for (const auto& r : records_) out.push_back({r[8], r[9], ShortString(r, 10), Le32(r, 412), ShortString(r, 344)});
    return out;
  }
  // True when a record has this category and exactly this text; a partial match does not count.
  bool Logged(uint8_t category, const std::string& text) {
    for (const auto& l : Lines())
      if (l.Category == category && l.Text == text) return true;
    return false;
  }

  // A main-port session, logged in as User when one is given, released.
  uint32_t Connect(FakeConnection& c, const std::string& user = {}) {
    TOVDBServerSession* s = manager_->CreateServerSession(&c);
    if (!user.empty()) manager_->SetServerSessionUser(s, user);
    // Read while the entry is still locked by CreateServerSession; after the release another
    // thread could remove the session and the pointer would dangle.
    const uint32_t id = s->SessionID();
    manager_->ReleaseSession(s);
    return id;
  }

  TOVDBEngineManager engine_;
  ov::test::TempDir tmp_;
  TOVDBServerSettings settings_;
  std::unique_ptr<TOVDBServerManager> manager_;
  // Days, with the time of day as the fraction: one second is 1/86400 and .5 is half a day.
  std::atomic<double> now_{46000.5};
  std::mutex mutex_;
  std::vector<TOVDBServerLogRecord> records_;
  std::atomic<int> logouts_{0}, disconnects_{0};
};

// Packs an entry with over-long texts and has Python's struct module take it apart, so the layout
// is checked by a reader that shares no code with the packer.
TEST(ServerLogRecord, LayoutReadByStructAndTextsCut) {
  TOVDBLogEntry e;
  e.DateTime = 46000.25;
  e.Type = TOVDBLogEventType::Error;
  e.Category = 12;
  // The field has 256 bytes, one of them for the length, so 255 of the 300 characters survive. In
  // the same way the address is cut from 70 to 60 and the user name from 40 to 30.
  e.Message = std::string(300, 'm');
  e.ServerVersion = 44500;
  e.ClientVersion = 43800;
  e.RemoteAddress = std::string(70, 'a');
  e.Encrypted = true;
  e.UserName = std::string(40, 'u');
  e.RequestCode = 10;
  // Four different bytes, so a wrong byte order shows: read correctly they give 16909060.
  e.ThreadID = 0x01020304;
  e.SessionID = 4095;
  const TOVDBServerLogRecord r = PackServerLogRecord(e);
  ov::test::TempDir dir;
  const std::string file = dir / "record.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(r.data()), r.size());
  // The '<' in the format means little-endian without padding, so calcsize gives the bare sum of
  // the fields, 416. The lambda s uses the first byte as the length and drops the filler after the
  // text.
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "f=struct.unpack('<dBB256sqq61sB31sH31sII',b)\n"
      "s=lambda x:x[1:1+x[0]].decode()\n"
      "print(len(b),struct.calcsize('<dBB256sqq61sB31sH31sII'),f[0],f[1],f[2],len(s(f[3])),f[4],f[5],len(s(f[6])),"
      "f[7],len(s(f[8])),f[9],s(f[10]),f[11],f[12])\n";
  const std::string scriptFile = dir / "unpack.py";
  std::ofstream(scriptFile) << script;
  int status = 0;
  // Error output is merged in, so a Python traceback ends up in the message of the failed
  // assertion below.
  const std::string out = RunCommand(std::string(OV_PYTHON) + " " + scriptFile + " " + file + " 2>&1", status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "416 416 46000.25 2 12 255 44500 43800 60 1 30 10 " + RequestName(10) + " 16909060 4095\n");
  // The line above takes its expected name from RequestName too, so it would also hold if both
  // sides were empty; this rules that out.
  EXPECT_FALSE(RequestName(10).empty());
}

// Removing a connected session writes two records in a fixed order, the closed connection and then
// the logout. The total of 2 also shows that connecting and setting the user log nothing.
TEST_F(ServerManagerTest, LogEntriesCarryTheSessionAndConnection) {
  FakeConnection c("10.1.2.3", "id-1");
  const uint32_t id = Connect(c, "alice");
  ASSERT_TRUE(manager_->RemoveServerSession(id));
  ASSERT_EQ(manager_->GetLogCount(), 2);
  const TOVDBServerLogRecord closed = manager_->GetLogRecord(1);
  EXPECT_EQ(closed[9], kLogCategoryDisconnect);
  EXPECT_EQ(ShortString(closed, 10), "Connection closed");
  EXPECT_EQ(ShortString(closed, 282), "10.1.2.3");
  EXPECT_EQ(ShortString(closed, 344), "alice");
  // The encrypted flag, the single byte between the address at 282 and the user name at 344.
  EXPECT_EQ(closed[343], 1);
  EXPECT_EQ(Le32(closed, 408), 4242u);
  EXPECT_EQ(Le32(closed, 412), id);
  const TOVDBServerLogRecord logout = manager_->GetLogRecord(2);
  EXPECT_EQ(logout[9], kLogCategoryLogout);
  EXPECT_EQ(ShortString(logout, 10), "Logout");
  // No such record: the engine hands back zeros.
  EXPECT_EQ(manager_->GetLogRecord(3), TOVDBServerLogRecord{});
}

// Two sessions from different computers and processes, so a lookup with one's ID and the other's
// details has to fail.
TEST_F(ServerManagerTest, SessionIdsAreLowestFreeAndLookupsMatchTheIdentity) {
  FakeConnection a("127.0.0.1", "Ident-A", "PC1", 1), b("127.0.0.1", "Ident-B", "PC2", 2);
  const uint32_t ida = Connect(a, "u1");
  const uint32_t idb = Connect(b, "u2");
  EXPECT_EQ(ida, 1u);
  EXPECT_EQ(idb, 2u);

  struct Case {
    uint32_t process;
    std::string computer, identity;
    bool found;
  };
  // A zero process or an empty text leaves that detail unchecked. Where process and computer are
  // given both must match: 1 with "pc1" finds the session, while 2 with "PC1" and 1 with "PC2" do
  // not.
  const std::vector<Case> cases = {
      {0, "", "ident-a", true},   // case ignored
      {0, "", "Ident-B", false},  // another session's identity
      {1, "pc1", "", true},
      {2, "PC1", "", false},  // process differs
      {1, "PC2", "", false},
      {0, "", "", true},  // no identity at all
  };
  for (const Case& c : cases) {
    TOVDBBaseSession* s = manager_->FindSession(ida, true, c.process, c.computer, c.identity, false, 30);
    EXPECT_EQ(s != nullptr, c.found) << c.computer << "/" << c.identity;
    // A hit comes back locked and has to be released; the cases that find nothing pass null here.
    manager_->ReleaseSession(s);
  }
  // An unknown ID and ID 0 both give null rather than an exception; exceptions are for a session
  // that exists but stays busy.
  EXPECT_EQ(manager_->FindSession(99, true, 0, "", "", false, 30), nullptr);
  EXPECT_EQ(manager_->FindSession(0, false, 0, "", "", false, 30), nullptr);

  // A freed ID is reused first.
  ASSERT_TRUE(manager_->RemoveServerSession(ida));
  FakeConnection c("127.0.0.1", "Ident-C");
  EXPECT_EQ(Connect(c), 1u);
  EXPECT_EQ(manager_->GetSessionCount(), 2);
}

// The main thread keeps the entry locked while a second thread looks it up, first under a foreign
// identity and then under the holder's own. The sixth argument asks for the holder's connection to
// be closed, which happens in the second case alone.
TEST_F(ServerManagerTest, BusySessionRaisesAfterTheTimeOutAndTheHolderIsClosedOnMatch) {
  FakeConnection holder("127.0.0.1", "Ident-A");
  TOVDBServerSession* held = manager_->CreateServerSession(&holder);  // still locked
  const uint32_t id = held->SessionID();
  std::atomic<bool> raised{false};
  uint16_t code = 0;
  std::thread other([&] {
    try {
      manager_->FindSession(id, true, 0, "", "someone-else", true, 30);
    } catch (const EOVDBEngineError& e) {
      code = e.Code();
      raised = true;
    }
  });
  // The join also makes the plain variable `code` readable here: what the thread wrote before it
  // ended is visible after join returns.
  other.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(code, 10243);
  EXPECT_EQ(holder.closed.load(), 0);  // another identity never closes the holder

  std::thread same([&] {
    try {
      // The identity differs from the holder's in case alone and still matches. The fake's close
      // does not release the entry, so this lookup may time out too; what counts is the close.
      manager_->FindSession(id, true, 0, "", "IDENT-A", true, 30);
    } catch (const EOVDBEngineError&) {
    }
  });
  same.join();
  // At least once, since the lookup may ask for the close more than once while it waits.
  EXPECT_GE(holder.closed.load(), 1);
  manager_->ReleaseSession(held);

  // Released: the next lookup gets it at once.
  TOVDBBaseSession* s = manager_->FindSession(id, true, 0, "", "ident-a", false, 30);
  EXPECT_EQ(s, held);
  manager_->ReleaseSession(s);
}

// A disconnect ends a session that never logged in and reports a logout. A logged-in session stays
// in the table without its connection and reports a disconnect, so its client can come back to it.
TEST_F(ServerManagerTest, DisconnectKeepsLoggedInSessionsAndReconnectTakesThemBack) {
  FakeConnection anon("127.0.0.1", "anon"), user("127.0.0.2", "Ident-U");
  const uint32_t anonId = Connect(anon);
  const uint32_t userId = Connect(user, "bob");

  ASSERT_TRUE(manager_->DisconnectServerSession(anonId));
  EXPECT_EQ(manager_->FindSession(anonId, false, 0, "", "", false, 30), nullptr);  // never logged in: gone
  EXPECT_EQ(logouts_.load(), 1);

  ASSERT_TRUE(manager_->DisconnectServerSession(userId));
  TOVDBBaseSession* kept = manager_->FindSession(userId, false, 0, "", "", false, 30);
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->HasConnection());
  // Still 1 after two disconnects: the anonymous session went through the logout hook instead.
  EXPECT_EQ(disconnects_.load(), 1);
  EXPECT_EQ(manager_->GetConnectedSessionCount(), 0);

  FakeConnection stranger("127.0.0.3", "Other");
  // The ID alone is not enough: the identity must match that of the session, and ID 0 finds
  // nothing.
  EXPECT_EQ(manager_->ReconnectServerSession(&stranger, userId), nullptr);
  EXPECT_EQ(manager_->ReconnectServerSession(&stranger, 0), nullptr);
  FakeConnection back("127.0.0.4", "ident-u");
  // The same session object comes back, although the client calls from another address and writes
  // its identity in another case.
  EXPECT_EQ(manager_->ReconnectServerSession(&back, userId), kept);
  EXPECT_EQ(manager_->ReconnectAdminSession(&back, userId), nullptr);  // the other kind
  EXPECT_TRUE(kept->HasConnection());
  EXPECT_EQ(kept->LastAddress(), "127.0.0.4");
  EXPECT_EQ(manager_->GetConnectedSessionCount(), 1);
}

// Goes through the pass's three duties in turn: the limit on the number of dead sessions, their
// expiry by age, and the removal of memory files once no session is left.
TEST_F(ServerManagerTest, DeadSessionPassCountsExpiresAndDeletesMemoryFiles) {
  TOVDBConfigSettings s = manager_->Configuration().GetSettings();
  // The 66 sessions below are chosen for this default: with 65 of them dead, exactly one is over
  // the limit.
  ASSERT_EQ(s.MaxDeadSessions, 64);
  // Held by pointer because the manager is given each connection's address, which must not change
  // when the vector grows.
  std::vector<std::unique_ptr<FakeConnection>> conns;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 66; ++i) {
    conns.push_back(std::make_unique<FakeConnection>("127.0.0.1", "id" + std::to_string(i)));
    ids.push_back(Connect(*conns.back(), "user"));
  }
  // The 66th stays connected; 65 disconnect.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(manager_->DisconnectServerSession(ids[i]));
  manager_->RemoveDeadSessions();
  // 66 less the one over the limit. The clock has not moved, so all the dead sessions are of the
  // same age and the removal is due to the count alone.
  EXPECT_EQ(manager_->GetSessionCount(), 65);
  EXPECT_EQ(manager_->FindSession(ids[64], false, 0, "", "", false, 30), nullptr);  // the 65th in ID order
  EXPECT_NE(manager_->FindSession(ids[63], false, 0, "", "", false, 30), nullptr);
  EXPECT_NE(manager_->FindSession(ids[65], false, 0, "", "", false, 30), nullptr);
  EXPECT_TRUE(Logged(kLogCategoryDeadSession, "Dead session removed"));

  // Young sessions survive; one second past the expiry they go, the
  // connected one stays.
  now_ = now_.load() + 43200.0 / 86400.0;
  manager_->RemoveDeadSessions();
  EXPECT_EQ(manager_->GetSessionCount(), 65);
  now_ = now_.load() + 2.0 / 86400.0;
  manager_->RemoveDeadSessions();
  EXPECT_EQ(manager_->GetSessionCount(), 1);

  TOVDBFile* file = nullptr;
  const int32_t handle = engine_.Files().CreateFile("mem/table.dat", true, false, false, file);
  ASSERT_GE(handle, 0);
  // Closing does not delete a memory file: it stays in the engine's table, where the first pass
  // below still leaves it.
  ASSERT_EQ(engine_.Files().CloseFile(file, true, handle), 0);
  manager_->RemoveDeadSessions();
  EXPECT_EQ(engine_.Files().Count(true), 1u);  // a session remains
  // The last session goes, and the next pass finds the table empty and deletes the file.
  ASSERT_TRUE(manager_->RemoveServerSession(ids[65]));
  manager_->RemoveDeadSessions();
  EXPECT_EQ(engine_.Files().Count(true), 0u);
}

// Admin sessions come and go while the pass walks the table: the pass tells
// the kinds apart under the table lock, never on a session that another
// thread may be freeing (the sanitizers see a read after the free).
TEST_F(ServerManagerTest, DeadSessionPassNeverReadsAnAdminSessionBeingFreed) {
  FakeConnection main("127.0.0.1", "main");
  const uint32_t mainID = Connect(main, "user");  // so that every pass walks
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread admins([&] {
    FakeConnection c("127.0.0.1", "admin");
    while (!stop.load()) {
      TOVDBAdminSession* s = manager_->CreateAdminSession(&c);
      const uint32_t id = s->SessionID();
      manager_->ReleaseSession(s);
      manager_->RemoveAdminSession(id);
      cycles.fetch_add(1);
    }
  });
  // Runs until both sides have done enough to overlap: at least 20000 passes, and more if the
  // other thread has not yet finished 100 admin sessions.
  for (int i = 0; i < 20000 || cycles.load() < 100; ++i) manager_->RemoveDeadSessions();
  stop = true;
  admins.join();
  // The thread removes each admin session it makes before it looks at the stop flag again, so
  // after the join the main session alone is left.
  EXPECT_EQ(manager_->GetSessionCount(), 1);
  EXPECT_NE(manager_->FindSession(mainID, false, 0, "", "", false, 30), nullptr);
}

// With an expiry of 0 age no longer matters: 1000 days later the first dead session is still
// there. The limit of 1 still applies and removes the second in ID order.
TEST_F(ServerManagerTest, ExpiryZeroLeavesOnlyTheCountLimit) {
  TOVDBConfigSettings s = manager_->Configuration().GetSettings();
  s.DeadSessionExpiry = 0;
  s.MaxDeadSessions = 1;
  // GetSettings filled a local copy, so the changes take effect when they are handed back here.
  manager_->Configuration().SetSettings(s);
  FakeConnection a("127.0.0.1", "a"), b("127.0.0.1", "b");
  const uint32_t ida = Connect(a, "x"), idb = Connect(b, "y");
  manager_->DisconnectServerSession(ida);
  manager_->DisconnectServerSession(idb);
  now_ = now_.load() + 1000.0;
  manager_->RemoveDeadSessions();
  EXPECT_NE(manager_->FindSession(ida, false, 0, "", "", false, 30), nullptr);
  EXPECT_EQ(manager_->FindSession(idb, false, 0, "", "", false, 30), nullptr);
}

// Takes the listeners through start, repeated start, stop, repeated stop and restart, and checks
// the up time and the log along the way.
TEST_F(ServerManagerTest, ListenersStartAndStopWithTheirLogTexts) {
  // -1 means that the main listener is not running; it returns after a stop, while the admin
  // listener is still up.
  EXPECT_EQ(manager_->GetUpTime(), -1);
  TOVDBConfigSettings s = manager_->Configuration().GetSettings();
  s.MaxConnections = 1;
  manager_->Configuration().SetSettings(s);
  manager_->StartAdminServer();
  manager_->StartMainServer();
  EXPECT_NE(manager_->MainPort(), 0);
  EXPECT_NE(manager_->AdminPort(), 0);
  EXPECT_FALSE(manager_->Stopped());
  // Thread caps: the configured connections and 16 more, 8 administrators.
  EXPECT_EQ(manager_->MainListener().Wrapper().MaxConnections, 17);
  EXPECT_EQ(manager_->AdminListener().Wrapper().MaxConnections, 8);
  now_ = now_.load() + 90.0 / 86400.0;
  EXPECT_EQ(manager_->GetUpTime(), 90);
  const int32_t before = manager_->GetLogCount();
  manager_->StartMainServer();  // already running: nothing, no log
  EXPECT_EQ(manager_->GetLogCount(), before);
  manager_->StopMainServer();
  EXPECT_EQ(manager_->GetUpTime(), -1);
  // A second stop does nothing and logs nothing, which the count of stop records below confirms.
  manager_->StopMainServer();
  manager_->StartMainServer();
  EXPECT_EQ(manager_->GetUpTime(), 0);  // counts from the last start
  EXPECT_TRUE(Logged(kLogCategoryServerStart, "Starting admin server on address 127.0.0.1 and port 0"));
  EXPECT_TRUE(Logged(kLogCategoryServerStart, "Starting server on address 127.0.0.1 and port 0"));
  EXPECT_TRUE(Logged(kLogCategoryServerStop, "Stopping server on address 127.0.0.1 and port 0"));
  int stops = 0;
  for (const auto& l : Lines()) stops += l.Category == kLogCategoryServerStop;
  EXPECT_EQ(stops, 1);
  // Destroying the manager stops the admin listener, which was still running. It is done here
  // rather than left to the fixture so that the last record can be checked.
  manager_.reset();
  EXPECT_TRUE(Logged(kLogCategoryServerStop, "Stopping admin server on address 127.0.0.1 and port 0"));
}

// Administrators on two connections start and stop the main listener at
// once: each start or stop runs whole, so the log alternates and none fails
// on a listener the other one opened (or waits for ever on the other's
// close, which ends the run here rather than hang it).
TEST_F(ServerManagerTest, StartsAndStopsFromTwoThreadsTakeTurns) {
  std::atomic<int> failures{0}, done{0};
  // Each thread makes 20 starts and 20 stops in turn. An exception is counted rather than let out,
  // so the loop goes on and `done` is raised in the end either way.
  const auto flip = [&] {
    for (int i = 0; i < 40; ++i) {
      try {
        if (i % 2 == 0)
          manager_->StartMainServer();
        else
          manager_->StopMainServer();
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    }
    done.fetch_add(1);
  };
  std::thread a(flip), b(flip);
  // At most 3000 waits of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && done.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Joining a thread that is stuck would hang the run, so the process is aborted before the joins
  // are reached.
  if (done.load() < 2) {
    std::fprintf(stderr, "starts and stops still running after 30 s: deadlocked\n");
    std::abort();
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // A start while running and a stop while stopped write no record, so the sum stays at 0 or 1 if
  // the calls take turns. A 2 would mean two starts in a row, a -1 a stop without a start.
  int running = 0;  // starts minus stops, as the log tells them
  for (const auto& l : Lines()) {
    // Matches at the start of the text only, so "Starting admin server" would not be counted.
    if (l.Text.rfind("Starting server", 0) == 0) ++running;
    if (l.Text.rfind("Stopping server", 0) == 0) --running;
    EXPECT_TRUE(running == 0 || running == 1) << l.Text;
  }
  // The state the log ends in has to agree with what the manager reports.
  EXPECT_EQ(running == 1, !manager_->Stopped());
}

// Register comes before Startup, because the engine makes its server manager through the
// registered factory while it starts.
TEST(ServerManagerFactory, ServerEngineMakesTheManager) {
  ov::test::TempDir dir;
  TOVDBServerManager::Register();
  TOVDBEngineManager engine;
  engine.IsServerEngine = true;
  TOVDBServerSettings settings;
  settings.ServerConfigFileName = dir / "factory";
  settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerMainPort = settings.ServerAdminPort = 0;
  engine.Startup(dir / "engine.lck", settings);
  auto* manager = dynamic_cast<TOVDBServerManager*>(engine.ServerManager());
  ASSERT_NE(manager, nullptr);
  // The manager adds the extension .scf to the configured name.
  EXPECT_EQ(manager->Configuration().FileName(), dir / "factory.scf");
  engine.Shutdown();
  // The factory is static and outlives this engine; it is cleared so that engines started by later
  // tests do not pick it up.
  TOVDBEngineManager::SetServerManagerFactory({});
}

}  // namespace
}  // namespace ov::dbengine::server

namespace ov::dbengine::server {
namespace {

// Letters, digits, dot, hyphen and underscore stay and other bytes turn into '_'; user and process
// are joined by one more '_'. That joint makes ".." into ".._", which is no longer the parent
// directory. "Ä" has two bytes in UTF-8 and gives two underscores.
TEST(MemoryDatabaseFolder, KeepsOnlySafeCharacters) {
  struct Case {
    std::string user, process, folder;
  };
  const std::vector<Case> cases = {
      {"alice", "PC1 4711", "alice_PC1_4711"},
      {"../etc", "x/y\\z", ".._etc_x_y_z"},
      {"", "", "_"},
      {"..", "", ".._"},
      {"a.b-c_d", "Ä", "a.b-c_d___"},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryDatabaseFolder(c.user, c.process), c.folder) << c.user;
  // Two users of one client process never share a folder.
  EXPECT_NE(MemoryDatabaseFolder("a", "PC1"), MemoryDatabaseFolder("b", "PC1"));
}

// Two users share one computer and process but not their rights: alice may read and update Sales,
// bob has no entry for it. Whatever differs in the answers below is therefore due to the user.
TEST_F(ServerManagerTest, SessionResolvesDatabasesAndRightsForItsUser) {
  TOVDBServerConfiguration& config = manager_->Configuration();
  bool failed = false;
  ASSERT_TRUE(config.AddUser("alice", "pw-a", 5, false, ""));
  ASSERT_TRUE(config.AddUser("bob", "pw-b", 5, false, ""));
  ASSERT_TRUE(config.AddDatabase("Sales", "", tmp_ / "sales", failed));
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "alice", RightRead | RightUpdate));

  FakeConnection ca("127.0.0.1", "ia", "PC1", 10), cb("127.0.0.1", "ib", "PC1", 10);
  // FindSession returns the base type, hence the cast. Both sessions are held without a release
  // for the rest of the test.
  auto* alice = dynamic_cast<TOVDBServerSession*>(manager_->FindSession(Connect(ca, "alice"), false, 0, "", "", false, 30));
  auto* bob = dynamic_cast<TOVDBServerSession*>(manager_->FindSession(Connect(cb, "bob"), false, 0, "", "", false, 30));
  ASSERT_NE(alice, nullptr);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(alice->EngineSession().SessionName, "alice_" + std::to_string(alice->SessionID()));

  // Through the engine's callbacks, as the engine asks.
  EXPECT_EQ(alice->EngineSession().DoGetDatabaseDirectory("sales"), ExpandServerDirectory(tmp_ / "sales"));
  EXPECT_EQ(alice->EngineSession().DoGetDatabaseRights("Sales"), RightRead | RightUpdate);
  EXPECT_EQ(bob->EngineSession().DoGetDatabaseRights("Sales"), 0u);
  // The memory database needs no entry in the configuration and grants every right to its user.
  EXPECT_EQ(alice->EngineSession().DoGetDatabaseRights("MEMORY"), TOVDBServerConfiguration::AllRights);
  // Computer name and process ID are joined without a separator, "PC1" and 10 to "PC110", and the
  // user name goes in front.
  EXPECT_EQ(alice->EngineSession().DoGetDatabaseDirectory("Memory"), "alice_PC110");
  EXPECT_NE(bob->EngineSession().DoGetDatabaseDirectory("Memory"), alice->GetDatabaseDirectory("Memory"));

  // Turns an engine error into its code, with 0 for a call that returns normally. Other exceptions
  // pass through and fail the test.
  auto codeOf = [](const std::function<void()>& f) -> int {
    try {
      f();
    } catch (const EOVDBEngineError& e) {
      return e.Code();
    }
    return 0;
  };
  EXPECT_EQ(codeOf([&] { alice->GetDatabaseDirectory("Nowhere"); }), 11294);
  // Without the read right bob gets the same code as for a database that does not exist.
  EXPECT_EQ(codeOf([&] { bob->GetDatabaseDirectory("Sales"); }), 11294);  // no read right
  const uint32_t granted = alice->GetDatabaseRights("Sales");
  // CheckRight judges by the mask it is handed: what was granted covers right 2 but not right 3.
  EXPECT_EQ(codeOf([&] { alice->CheckRight(granted, "Sales", 2); }), 0);
  EXPECT_EQ(codeOf([&] { alice->CheckRight(granted, "Sales", 3); }), 11288);
  EXPECT_EQ(codeOf([&] { alice->CheckRight(granted, "Sales", 11); }), 0);  // not a right: passes
  try {
    alice->CheckRight(granted, "Sales", 3);
  } catch (const EOVDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("The user 'alice' is not authorized"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'Sales'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ov::dbengine::server

namespace ov::dbengine::server {
namespace {

// Counts its own destruction, so a leak shows as a count too low. The counter is held by reference
// and has to outlive the cursor.
struct CountingCursor : TOVDBDatabaseCursor {
  explicit CountingCursor(std::atomic<int>& freed) : freed_(freed) {}
  ~CountingCursor() override { freed_.fetch_add(1); }
  int32_t RemoteCursorHandle() const override { return 0; }
  void Close(bool) override {}
  void SetCallbackThread(void*) override {}
  std::atomic<int>& freed_;
};

// Owns its result cursor, which may be null. A session that also freed that cursor from its own
// table would delete it twice.
struct CountingStatement : TOVDBDatabaseStatement {
  CountingStatement(std::atomic<int>& freed, CountingCursor* result) : freed_(freed), result_(result) {}
  ~CountingStatement() override {
    delete result_;  // a statement frees its result cursor
    freed_.fetch_add(1);
  }
  void FreeStatement() override {}
  void RebindCallbacks(void*) override {}
  std::atomic<int>& freed_;
  CountingCursor* result_;
};

// Handles start at 1 and are reused from the lowest. The cursors and statements left in the tables
// are freed along with the session.
TEST_F(ServerManagerTest, HandleTablesHandOutLowestHandlesAndFreeEachObjectOnce) {
  std::atomic<int> cursorsFreed{0}, statementsFreed{0};
  FakeConnection c("127.0.0.1", "h");
  TOVDBServerSession* s = manager_->CreateServerSession(&c);
  auto* a = new CountingCursor(cursorsFreed);
  auto* b = new CountingCursor(cursorsFreed);
  EXPECT_EQ(s->AddCursor(a), 1);
  EXPECT_EQ(s->AddCursor(b), 2);
  // Takes the cursor out of the table without freeing it, so the delete that follows is the
  // caller's job.
  s->RemoveCursor(a);
  delete a;
  auto* result = new CountingCursor(cursorsFreed);
  // The true marks a cursor that belongs to a statement: it gets a handle like the others, but the
  // session leaves freeing it to that statement.
  EXPECT_EQ(s->AddCursor(result, true), 1);  // the lowest free one
  // Handle 1 again, although a cursor already has it: statements are numbered in a table of their
  // own.
  EXPECT_EQ(s->AddStatement(new CountingStatement(statementsFreed, result)), 1);
  EXPECT_EQ(s->CursorByHandle(2), b);
  EXPECT_EQ(s->CursorByHandle(3), nullptr);
  EXPECT_EQ(s->StatementByHandle(2), nullptr);
  EXPECT_EQ(s->DatabaseByHandle(1), nullptr);

  // The 2049th statement and the 4097th cursor meet the tables' capacity.
  std::vector<std::unique_ptr<CountingStatement>> extra;
  // Handle 1 is taken, so starting at 2 fills the table exactly to its capacity.
  for (int i = 2; i <= TOVDBServerSession::kStatementCapacity; ++i) {
    extra.push_back(std::make_unique<CountingStatement>(statementsFreed, nullptr));
    s->AddStatement(extra.back().get());
  }
  // Lives on the stack, which works because the refused call does not put it in the table.
  CountingStatement over(statementsFreed, nullptr);
  EXPECT_THROW(s->AddStatement(&over), std::exception);
  // Taken out again before the session goes; otherwise the session and the unique_ptr would both
  // free them.
  for (auto& st : extra) s->RemoveStatement(st.get());
  std::vector<std::unique_ptr<CountingCursor>> more;
  // Handles 1 and 2 are in use by the result cursor and by b, so filling starts at 3.
  for (int i = 3; i <= TOVDBServerSession::kCursorCapacity; ++i) {
    more.push_back(std::make_unique<CountingCursor>(cursorsFreed));
    s->AddCursor(more.back().get());
  }
  CountingCursor overCursor(cursorsFreed);
  EXPECT_THROW(s->AddCursor(&overCursor), std::exception);
  for (auto& cur : more) s->RemoveCursor(cur.get());
  more.clear();
  extra.clear();
  // Taken after the helper objects are gone, so the differences below count just what the session
  // frees.
  const int cursorsBefore = cursorsFreed.load(), statementsBefore = statementsFreed.load();

  // Freeing the session frees b, the statement and, through it, its result cursor once.
  manager_->ReleaseSession(s);
  ASSERT_TRUE(manager_->RemoveServerSession(s->SessionID()));
  EXPECT_EQ(cursorsFreed.load() - cursorsBefore, 2);
  EXPECT_EQ(statementsFreed.load() - statementsBefore, 1);
}

// The limit counts connected main-port sessions: alice and bob reach the 2, the admin session does
// not count, and disconnecting alice makes room although her session stays in the table.
TEST_F(ServerManagerTest, SessionInfoAndTheConnectionLimit) {
  TOVDBConfigSettings settings = manager_->Configuration().GetSettings();
  settings.MaxConnections = 2;
  manager_->Configuration().SetSettings(settings);
  FakeConnection a("10.1.1.1", "a"), b("10.1.1.2", "b");
  const uint32_t ida = Connect(a, "alice");
  EXPECT_TRUE(manager_->CanAcceptConnection());
  FakeConnection admin("10.1.1.9", "z");
  manager_->ReleaseSession(manager_->CreateAdminSession(&admin));  // not counted
  const uint32_t idb = Connect(b, "bob");
  EXPECT_FALSE(manager_->CanAcceptConnection());
  ASSERT_TRUE(manager_->DisconnectServerSession(ida));
  EXPECT_TRUE(manager_->CanAcceptConnection());

  TOVDBSessionInfo info;
  // The first argument is a position in the list, counted from 1, and not a session ID.
  // Disconnected sessions keep their place, so alice is still first.
  ASSERT_TRUE(manager_->GetSessionInfo(1, info));
  EXPECT_EQ(info.SessionID, ida);
  EXPECT_EQ(info.UserName, "alice");
  EXPECT_EQ(info.Address, "");  // disconnected
  EXPECT_EQ(info.LastAddress, "10.1.1.1");
  ASSERT_TRUE(manager_->GetSessionInfo(2, info));
  EXPECT_EQ(info.SessionID, idb);
  EXPECT_EQ(info.Address, "10.1.1.2");
  EXPECT_TRUE(info.Encrypted);
  EXPECT_FALSE(manager_->GetSessionInfo(3, info));  // the admin session is not listed
}

}  // namespace
}  // namespace ov::dbengine::server
