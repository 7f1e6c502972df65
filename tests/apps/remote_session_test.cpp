// A remote session against the database server program run as a child:
// connect, the login table, the refusals, reconnect into the same server
// session, the reconnect handler's stop-asking answer and the keep-alive
// thread.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dbengine/core/base/ticks.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/server/server_config.h"
#include "dbengine/core/engine/remote_call.h"
#include "tests/apps/message_relay.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/dbengine/core/engine/engine_error_code.h"

namespace {

using ov::dbengine::EOVDBEngineError;
using ov::dbengine::EOVDBRemoteAbort;
using ov::dbengine::TOVDBRemoteExchange;
using ov::dbengine::TOVDBSessionManager;

// Runs client sessions of this process against a server child, from login and reconnect to
// database handles, rights, procedures and backups. A test gets a session from NewSession, calls
// Connect and then RemoteLogin on the exchange that X returns, and uses Request to probe whether
// the session still works. The fixtures build on each other: the first leaves starting the server
// to the test, the second starts it with users, databases and rights saved, the third adds table
// files and compares their bytes. Raw clients stand in where a test needs to send single requests
// and read the reply codes itself. This count of the process's own threads serves the ping test.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// server_ stays null until a test calls Start, because some tests must write their configuration
// first.
class RemoteSessionTest : public ov::test::OvdbsrvrChild {
 protected:
  // Only fills in the settings; nothing is sent before Connect. A test can therefore still change
  // the host, port or ping settings of the session it gets.
  std::unique_ptr<TOVDBSessionManager> NewSession(const std::string& user, const std::string& password) {
    auto s = std::make_unique<TOVDBSessionManager>(engine_);
    s->Remote.Port = mainPort_;
    s->Remote.User = user;
    s->Remote.Password = password;
    s->SetRemote(true);
    s->SetRemoteEncryptionPassword(Secret("encryption"));
    return s;
  }
  // The cast is unchecked and relies on NewSession having called SetRemote(true).
  static TOVDBRemoteExchange& X(TOVDBSessionManager& s) { return *static_cast<TOVDBRemoteExchange*>(s.RequestFrame()); }

  // One request that the server answers with 0 once logged in.
  static void Request(TOVDBSessionManager& s) {
    auto& f = *s.RequestFrame();
    // The lock covers the frame from the request code to the checked reply. Both ways out release
    // it, and the rethrow lets the caller see the error code.
    f.LockRequest();
    try {
      // Takes no parameters and changes nothing for a session that has added no passwords, which
      // makes it usable as a probe.
      f.SetRequestCode(ov::dbengine::REQUEST_DELALLPASSWORDS);
      f.BeginRequest();
      f.FinishRequest();
      f.ExecuteRequest();
      f.CheckReply();
    } catch (...) {
      f.UnlockRequest();
      throw;
    }
    f.UnlockRequest();
  }

  void TearDown() override {
    // Null when a test stopped its own server, as the refusals test does after each row.
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }
  std::unique_ptr<ov::test::ChildProcess> server_;
};

TEST_F(RemoteSessionTest, TheLoginTable) {
  server_ = Start();
  const std::string admin = Secret("admin");
  struct Case {
    const char* Name;
    std::string User, Password;
    std::vector<std::pair<std::string, std::string>> Answers;  // what the login handler gives, in turn
    uint16_t Code;  // 0: logged in; 1: silent abort
    // Counts every call of the handler, also the one that declines: "declined" has no answers and
    // still expects 1.
    int Asked;
  };
  // The session's own password counts as the first try. In "three wrong" that is wrong1, then the
  // handler gives wrong2 and wrong3, so 11287 comes after two questions. In "two wrong then right"
  // the third try is still accepted.
  const std::vector<Case> cases = {
      {"both given", "Admin", admin, {}, 0, 0},
      {"no password", "Admin", "", {{"Admin", admin}}, 0, 1},
      {"three wrong", "Admin", "wrong1", {{"Admin", "wrong2"}, {"Admin", "wrong3"}}, 11287, 2},
      {"two wrong then right", "Admin", "wrong1", {{"Admin", "wrong2"}, {"Admin", admin}}, 0, 2},
      {"declined", "", "", {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = NewSession(c.User, c.Password);
    int asked = 0;
    s->RemoteLoginHandler.Callback = [&](void*, std::string& user, std::string& password) {
      // The count goes up before the answer is picked, hence the index asked - 1. With two
      // answers, calls one and two return entries 0 and 1, and a third call would decline.
      if (asked++ >= static_cast<int>(c.Answers.size())) return false;
      user = c.Answers[asked - 1].first;
      password = c.Answers[asked - 1].second;
      return true;
    };
    X(*s).Connect();
    // The id is given out by Connect, before any login.
    EXPECT_NE(X(*s).ServerSessionID(), 0u);
    EXPECT_GE(X(*s).ServerVersion(), 40000);
    std::string text;
    uint16_t code = 0;
    try {
      X(*s).RemoteLogin();
    } catch (const EOVDBEngineError& e) {
      code = e.ErrorCode();
      text = e.what();
    } catch (const EOVDBRemoteAbort&) {
      // A marker of this test for the abort exception, not an engine error code.
      code = 1;
    }
    EXPECT_EQ(code, c.Code) << text;
    EXPECT_EQ(asked, c.Asked);
    EXPECT_EQ(X(*s).LoggedIn(), c.Code == 0);
    // Connect succeeded in every row, so a failed or declined login must also have given up the
    // connection.
    EXPECT_EQ(s->Connected(), c.Code == 0);
    if (c.Code == 11287) {
      EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    }
    if (c.Code == 0) {
      EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 0);
      // The probe is repeated afterwards to show that the parameters request left the session
      // usable.
      s->SetLockWaitTime(250);  // sends the session parameters
      EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 0);
      X(*s).RemoteLogout();
      EXPECT_FALSE(X(*s).LoggedIn());
      EXPECT_FALSE(s->Connected());
    }
  }
}

// Each row runs its own server, because the limits come from the configuration or the command line
// and are in place before Start.
TEST_F(RemoteSessionTest, RefusalsArriveWithTheServerName) {
  struct Case {
    const char* Name;
    std::function<void(ov::dbengine::TOVDBConfigSettings&)> Config;
    std::vector<std::string> Options;
    // Whether another session is connected first, to use up the one connection that the row
    // allows.
    bool Hold;
    uint16_t Code;
    // Whether the refusal comes at the login; Connect has then already given the session an id.
    bool AtLogin;
  };
  // The order matters, since a row also lifts the limit of the row before it: "blocked" raises
  // MaxConnections from 1 to 100, and "logins denied" opens AllowedAddresses again. Otherwise an
  // earlier limit could answer in place of the one under test.
  const std::vector<Case> cases = {
      {"encrypted only", [](auto&) {}, {"--encrypted-only"}, false, 11277, false},
      {"max connections", [](auto& s) { s.MaxConnections = 1; s.AllowedAddresses = {"*"}; }, {}, true, 11282, false},
      {"blocked", [](auto& s) { s.MaxConnections = 100; s.AllowedAddresses = {"10.*"}; }, {}, false, 11283, false},
      {"logins denied", [](auto& s) { s.AllowedAddresses = {"*"}; s.DenyLogins = true; }, {}, false, 11281, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteConfiguration(c.Config);
    server_ = Start(c.Options);
    std::unique_ptr<TOVDBSessionManager> holder;
    if (c.Hold) {
      holder = NewSession("Admin", Secret("admin"));
      // Connecting is enough to take the place; the holder never logs in.
      X(*holder).Connect();
    }
    auto s = NewSession("Admin", Secret("admin"));
    // Set so that the message can be checked for the name the client used.
    s->Remote.Host = "localhost";
    std::string text;
    // Both steps share one call because the refusal may come at either; the check of the session
    // id below tells which one it was.
    const uint16_t code = ov::test::EngineCodeOf(
        [&] {
          X(*s).Connect();
          X(*s).RemoteLogin();
        },
        &text);
    EXPECT_EQ(code, c.Code) << text;
    EXPECT_NE(text.find("'localhost'"), std::string::npos) << text;
    EXPECT_FALSE(s->Connected());
    EXPECT_EQ(X(*s).ServerSessionID() != 0, c.AtLogin);
    // The holder goes while its server still runs.
    holder.reset();
    ::kill(server_->Pid(), SIGTERM);
    ASSERT_TRUE(server_->Wait(std::chrono::seconds(10)));
    // Leaves TearDown nothing to signal, as this process has already ended.
    server_.reset();
  }
}

TEST_F(RemoteSessionTest, ALostConnectionResumesTheSameServerSession) {
  server_ = Start();
  auto s = NewSession("Admin", Secret("admin"));
  int asked = 0;
  bool answer = true, stop = false;
  // answer and stop are captured by reference, so the test can change the handler's reply between
  // requests, and asked shows whether it was consulted at all.
  s->RemoteReconnectHandler.Callback = [&](void*, bool& continueIt, bool& stopAsking) {
    ++asked;
    continueIt = answer;
    stopAsking = stop;
  };
  X(*s).Connect();
  X(*s).RemoteLogin();
  const uint32_t id = X(*s).ServerSessionID();
  // The connection goes while the session is logged in: the next request
  // reopens it with request 10 and the old id, which the server accepts.
  X(*s).Socket()->Close();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 0);
  EXPECT_EQ(asked, 1);
  // The same id means that the server resumed its session; a fresh login is not what made the
  // request work.
  EXPECT_EQ(X(*s).ServerSessionID(), id);
  EXPECT_TRUE(X(*s).LoggedIn());
  EXPECT_TRUE(EventuallyHas(*server_, "Re-connect"));

  // Declined with stop-asking: this and every later reconnect fail at once.
  answer = false;
  stop = true;
  X(*s).Disconnect();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 11276);
  EXPECT_EQ(asked, 2);
  // The handler would agree again now, but asked stays at 2: after stop-asking it is not called
  // any more.
  answer = true;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 11276);
  EXPECT_EQ(asked, 2);
}

TEST_F(RemoteSessionTest, OnePingThreadPerSession) {
  server_ = Start();
  auto s = NewSession("Admin", Secret("admin"));
  s->Remote.Ping = true;
  s->Remote.PingIntervalSeconds = 1;
  X(*s).Connect();
  // Taken after Connect, so that threads belonging to the connection are not counted as the
  // ping's.
  const int before = ThreadCount();
  X(*s).RemoteLogin();
  EXPECT_TRUE(X(*s).HasPingThread());
  const int running = ThreadCount();
  EXPECT_GE(running, before + 1);  // the ping thread (and its timer's)
  // A new interval must reach the running thread and not start another one, so the count stays
  // equal. The last value is 1 second, which leaves room for about two pings in the 2500 ms sleep
  // below.
  for (uint32_t seconds : {2u, 3u, 1u}) X(*s).SetRemotePingInterval(seconds);
  EXPECT_EQ(ThreadCount(), running);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // pings go out meanwhile
  // Pings and requests use the same session; this one shows that the pings did not upset it.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*s); }), 0);
  // The checks follow at once, so the call has to return with the thread already ended.
  X(*s).SetRemotePing(false);
  EXPECT_FALSE(X(*s).HasPingThread());
  EXPECT_LT(ThreadCount(), running);
  X(*s).SetRemotePing(true);
  EXPECT_TRUE(X(*s).HasPingThread());
  // Pinging is still switched on here, so it is the logout that ends the thread.
  X(*s).RemoteLogout();
  EXPECT_FALSE(X(*s).HasPingThread());
}

}  // namespace

namespace {

using ov::dbengine::TOVDBDatabaseManager;
using ov::dbengine::test::RawClient;

// Saves users, databases and rights before the server starts, so the tests find them in force.
// Both databases lie over the same folder and differ only in who may use them.
class RemoteDatabaseTest : public RemoteSessionTest {
 protected:
  void SetUp() override {
    RemoteSessionTest::SetUp();
    shared_ = tmp_ / "shared";
    ::mkdir(shared_.c_str(), 0700);
    // A failing ASSERT leaves only this lambda: Save is then skipped, and SetUp still goes on to
    // start the server.
    EditConfiguration([&](ov::dbengine::TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddUser("bob", "Bob-Pw1", 10, false, ""));
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      ASSERT_TRUE(c.AddDatabase("Private", "", shared_, failed));
      // Everything but the lowest bit. The tests below see its absence as a missing read right:
      // bob's open of Shared ends with 11294. On Private he is given nothing at all.
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "bob", ov::dbengine::TOVDBServerConfiguration::AllRights & ~1u));
      ASSERT_TRUE(c.AddProcedure("Nightly", ""));
      ASSERT_TRUE(c.AddProcedureUser("Nightly", "bob", ov::dbengine::ProcedureRightExecute));
      ASSERT_TRUE(c.AddUser("carol", "Carol-Pw1", 10, false, ""));
      // carol may read Shared but neither back it up nor restore it, so a refusal of those
      // requests can't come from the open.
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "carol",
                                    ov::dbengine::TOVDBServerConfiguration::AllRights &
                                        ~(ov::dbengine::RightBackup | ov::dbengine::RightRestore)));
      c.Save();
    });
    server_ = Start();
  }
  std::string shared_;
};

TEST_F(RemoteDatabaseTest, TheDatabaseRows) {
  // Before login every database request is invalid.
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(raw.Connect(44500), 0);
  raw.Send(ov::dbengine::REQUEST_GETTABLENAMES, [](auto& w) { w.template PutValue<int32_t>(1); });
  EXPECT_EQ(raw.ReplyCode(), 11308);
  ASSERT_EQ(raw.Login("Admin", Secret("admin")), 0);
  // A second open of one name gives the same handle; an unknown handle is invalid.
  std::vector<int32_t> handles;
  // The two spellings differ in case only and must lead to one handle.
  for (const char* name : {"Shared", "shared"}) {
    raw.Send(ov::dbengine::REQUEST_OPENDATADIR, [&](auto& w) {
      w.PutString(name);
      w.template PutValue<uint8_t>(0);
    });
    ov::dbengine::TOVDBMessageReader r;
    ASSERT_TRUE(raw.Receive(r));
    ASSERT_EQ(r.Code(), 0);
    handles.push_back(r.GetValue<int32_t>());
  }
  EXPECT_EQ(handles[0], handles[1]);
  raw.Send(ov::dbengine::REQUEST_ROLLBACKTRANS, [](auto& w) { w.template PutValue<int32_t>(999); });
  EXPECT_EQ(raw.ReplyCode(), 11308);
  // A table count beyond what the request holds is refused before any reserve.
  raw.Send(ov::dbengine::REQUEST_STARTTRANS, [&](auto& w) {
    w.template PutValue<int32_t>(handles[0]);
    // Announces 1,073,741,824 tables while no name follows.
    w.template PutValue<uint32_t>(0x40000000u);
  });
  EXPECT_EQ(raw.ReplyCode(), 11308);

  auto s = NewSession("Admin", Secret("admin"));
  X(*s).Connect();
  X(*s).RemoteLogin();
  TOVDBDatabaseManager* db = s->OpenDatabase("Shared", "", false, false, false);
  ASSERT_NE(db, nullptr);
  EXPECT_GT(db->RemoteHandle, 0);
  EXPECT_FALSE(db->ReadOnlyDatabase);
  // The session returns the manager it already has and raises its use count to 2, so two closes
  // are needed below.
  EXPECT_EQ(s->OpenDatabase("Shared", "", false, false, false), db);
  EXPECT_EQ(db->UseCount(), 2);
  // The old entry shows that the list is replaced even when the database has no tables.
  std::vector<std::string> names = {"stale"};
  db->GetTableNames(names);
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(db->TableExists("Customers", false, false));

  // Transactions run on the server; a refused one leaves the local state.
  db->StartTransaction(false, nullptr);
  EXPECT_TRUE(db->InTransaction());
  db->Commit(true, true, false);
  EXPECT_FALSE(db->InTransaction());
  db->StartTransaction(false, nullptr);
  db->Rollback(false);
  EXPECT_FALSE(db->InTransaction());
  const std::vector<std::string> missing = {"NoSuchTable"};
  std::string text;
  EXPECT_NE(ov::test::EngineCodeOf([&] { db->StartTransaction(false, &missing); }, &text), 0);
  EXPECT_FALSE(db->InTransaction());
  EXPECT_NE(text.find("NoSuchTable"), std::string::npos) << text;
  // The server's transaction ended with the commit: a second start works there.
  db->StartTransaction(false, nullptr);
  EXPECT_TRUE(db->InTransaction());
  db->Rollback(false);

  EXPECT_EQ(ov::test::EngineCodeOf([&] { s->AddPassword("Table-Pw"); }), 0);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { s->RemovePassword("Table-Pw"); }), 0);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { s->RemoveAllPasswords(); }), 0);
  EXPECT_FALSE(s->HasPassword("Table-Pw"));  // the server keeps them

  s->CloseDatabase(db, false);
  // The first close only lowers the count from 2 to 1, so db can still be read here. After the
  // second one the session no longer lists it.
  EXPECT_EQ(db->UseCount(), 1);
  s->CloseDatabase(db, false);
  EXPECT_TRUE(s->OpenDatabases().empty());

  // Unknown databases, and one without the read right, are not found.
  auto bob = NewSession("bob", "Bob-Pw1");
  X(*bob).Connect();
  X(*bob).RemoteLogin();
  // One code for three causes: Nowhere does not exist, Shared lacks the read right and Private
  // grants bob nothing. The reply does not tell a caller which it was.
  for (const char* name : {"Nowhere", "Shared", "Private"}) {
    std::string why;
    EXPECT_EQ(ov::test::EngineCodeOf([&] { bob->OpenDatabase(name, "", false, false, false); }, &why), 11294) << name << ": " << why;
  }
  EXPECT_TRUE(bob->OpenDatabases().empty());
  // No right on it was configured for bob, yet he can open it and run a transaction.
  TOVDBDatabaseManager* memory = bob->OpenDatabase("Memory", "", false, false, false);
  EXPECT_GT(memory->RemoteHandle, 0);
  memory->StartTransaction(false, nullptr);
  memory->Commit(false, true, false);
  bob->CloseDatabase(memory, false);
  X(*bob).RemoteLogout();
  X(*s).RemoteLogout();
}

}  // namespace

namespace {

// The reply of one request on a logged-in raw client.
ov::dbengine::TOVDBMessageReader Ask(RawClient& c, uint16_t code,
                                     const std::function<void(ov::dbengine::TOVDBMessageWriter&)>& put = {}) {
  c.Send(code, put);
  ov::dbengine::TOVDBMessageReader r;
  // A failed receive is only recorded and the reader is returned as it stands, so callers check
  // its code before they read values.
  EXPECT_TRUE(c.Receive(r)) << code;
  return r;
}

// Reads a count and then that many strings. An error reply holds no such list, so it returns empty
// before reading; the failed check on the code keeps that from passing as an empty list.
std::vector<std::string> ListOf(ov::dbengine::TOVDBMessageReader r) {
  std::vector<std::string> out;
  EXPECT_EQ(r.Code(), 0);
  if (r.Code() != 0) return out;
  const int32_t n = r.GetValue<int32_t>();
  for (int32_t i = 0; i < n; ++i) out.push_back(r.GetString());
  return out;
}

TEST_F(RemoteDatabaseTest, NamesRightsAndServerFacts) {
  RawClient admin(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(admin.Connect(44500), 0);
  ASSERT_EQ(admin.Login("Admin", Secret("admin")), 0);
  RawClient bob(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(bob.Connect(44500), 0);
  ASSERT_EQ(bob.Login("bob", "Bob-Pw1"), 0);

  // Sorted by name, since Shared was added first. The in-memory database is not listed.
  EXPECT_EQ(ListOf(Ask(admin, ov::dbengine::REQUEST_GETDBNAMES)), (std::vector<std::string>{"Private", "Shared"}));
  EXPECT_TRUE(ListOf(Ask(bob, ov::dbengine::REQUEST_GETDBNAMES)).empty());  // no read right anywhere

  const auto rightsOf = [](RawClient& c, const char* database, const char* user) {
    return Ask(c, ov::dbengine::REQUEST_GETDBUSER, [&](auto& w) {
      w.PutString(database);
      w.PutString(user);
    });
  };
  // The user name matches in another case, and a user may ask for his own rights.
  auto own = rightsOf(bob, "Shared", "BOB");
  ASSERT_EQ(own.Code(), 0);
  EXPECT_EQ(own.GetValue<uint32_t>(), ov::dbengine::TOVDBServerConfiguration::AllRights & ~1u);
  struct Case {
    RawClient* Client;
    const char* Database;
    const char* User;
    uint16_t Code;
  };
  // Asking about somebody else gives 11297, even for Admin, and so does asking about oneself on a
  // database without any grant. A database that does not exist gives 11294.
  for (const Case& c : {Case{&admin, "Shared", "bob", 11297}, Case{&bob, "Shared", "Admin", 11297},
                        Case{&bob, "Private", "bob", 11297}, Case{&bob, "Nowhere", "bob", 11294}})
    EXPECT_EQ(rightsOf(*c.Client, c.Database, c.User).Code(), c.Code) << c.Database << " " << c.User;
  // Both codes bring 11308, the same answer as for an unknown handle or a database request before
  // login.
  EXPECT_EQ(Ask(bob, 770).Code(), 11308);
  EXPECT_EQ(Ask(bob, 5).Code(), 11308);

  const double utc = ov::dbengine::UtcNow();
  auto t = Ask(bob, ov::dbengine::REQUEST_GETUTCDATETIME);
  ASSERT_EQ(t.Code(), 0);
  // The values count days, so 5.0 / 86400 allows five seconds between the two clocks.
  EXPECT_NEAR(t.GetValue<double>(), utc, 5.0 / 86400);
  auto local = Ask(bob, ov::dbengine::REQUEST_GETDATETIME);
  ASSERT_EQ(local.Code(), 0);
  EXPECT_NEAR(local.GetValue<double>(), utc, 15.0 / 24);  // within any time zone
  EXPECT_EQ(Ask(bob, ov::dbengine::REQUEST_GETSERVERNAME).Code(), 0);
}

TEST_F(RemoteDatabaseTest, ProceduresThroughTheSession) {
  auto s = NewSession("bob", "Bob-Pw1");
  X(*s).Connect();
  X(*s).RemoteLogin();
  ov::dbengine::TOVDBValueList params, results;
  ov::dbengine::TOVDBFieldDescriptor d{};
  d.DataType = ov::dbengine::FIELD_BLOB;
  d.StoredSize = 8;
  params.AddBlob(d, false, "page one");
  // Shows that results is replaced and not added to: the count after the call is 0, not 1.
  results.AddBlob(d, false, "stale");
  // The server program has no procedure of its own: the list comes back empty.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { s->ServerProcedure("Nightly", params, results); }), 0);
  EXPECT_EQ(results.Count(), 0u);
  std::string text;
  // Weekly is not configured. The code differs from a refusal by rights, and the message must name
  // the procedure.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { s->ServerProcedure("Weekly", params, results); }, &text), 11300);
  EXPECT_NE(text.find("Weekly"), std::string::npos) << text;
  X(*s).RemoteLogout();
}

}  // namespace

namespace {

TEST_F(RemoteSessionTest, APingKeepsAnIdleSessionAlive) {
  WriteConfiguration([](ov::dbengine::TOVDBConfigSettings& s) { s.ConnectionTimeout = 3; });
  server_ = Start();
  struct Client {
    std::unique_ptr<TOVDBSessionManager> Session;
    int Reconnects = 0;
  };
  // Sized once and never grown, because each trace handler keeps a reference to its element.
  std::vector<Client> clients(2);
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    c.Session = NewSession("Admin", Secret("admin"));
    // Only the first client pings; the second is the control that shows the timeout really closes
    // idle connections.
    c.Session->Remote.Ping = i == 0;
    c.Session->Remote.PingIntervalSeconds = 1;
    c.Session->Remote.Trace = true;
    c.Session->RemoteTraceHandler.Callback = [&c](void*, const void* record) {
      if (static_cast<const ov::dbengine::TTraceRecord*>(record)->Event == ov::dbengine::TRACE_RECONNECT) ++c.Reconnects;
    };
    X(*c.Session).Connect();
    X(*c.Session).RemoteLogin();
  }
  // Well beyond the timeout of 3, while the first client pings every second.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  // The second client's request succeeds too: the session reconnects within the call, although no
  // reconnect handler is set.
  for (Client& c : clients) EXPECT_EQ(ov::test::EngineCodeOf([&] { Request(*c.Session); }), 0);
  EXPECT_EQ(clients[0].Reconnects, 0);  // kept alive
  EXPECT_EQ(clients[1].Reconnects, 1);  // closed by the server, reopened by the request
  for (Client& c : clients) X(*c.Session).RemoteLogout();
}

}  // namespace

namespace {

using ov::test::MessageRelay;

TEST_F(RemoteDatabaseTest, ALostReplyIsAnsweredOnceAfterTheReconnect) {
  MessageRelay relay(mainPort_);
  auto s = NewSession("Admin", Secret("admin"));
  // Replaces the server's own port before Connect, so all traffic of this session passes the
  // relay.
  s->Remote.Port = relay.Port();
  int asked = 0;
  s->RemoteReconnectHandler.Callback = [&](void*, bool& continueIt, bool&) {
    ++asked;
    continueIt = true;
  };
  X(*s).Connect();
  X(*s).RemoteLogin();
  const uint32_t id = X(*s).ServerSessionID();
  TOVDBDatabaseManager* db = s->OpenDatabase("Shared", "", false, false, false);

  // The reply of a transaction start is lost: the resend gets the kept
  // reply on the same server session, and the handle stays valid.
  relay.CutAt(ov::dbengine::REQUEST_STARTTRANS);
  db->StartTransaction(false, nullptr);
  EXPECT_TRUE(db->InTransaction());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(X(*s).ServerSessionID(), id);
  // The first connection and one reconnect.
  EXPECT_EQ(relay.Connections(), 2);
  const std::vector<uint16_t> codes = relay.Codes();
  // Guards the end() - 3 below. The last three codes show the order: the start whose reply was
  // lost, the reconnect, then the same start sent again.
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(std::vector<uint16_t>(codes.end() - 3, codes.end()),
            (std::vector<uint16_t>{ov::dbengine::REQUEST_STARTTRANS, ov::dbengine::REQUEST_RECONNECT,
                                   ov::dbengine::REQUEST_STARTTRANS}));
  db->Commit(false, true, false);

  // A lost open that ran again would hold the database twice on the server:
  // once closed, its handle would still answer.
  relay.CutAt(ov::dbengine::REQUEST_OPENDATADIR);
  TOVDBDatabaseManager* second = s->OpenDatabase("Private", "", false, false, false);
  // Copied before the close so that the bare number can be sent afterwards, past the database
  // object. An open that ran twice would leave one hold after one close, and the request would be
  // answered instead of giving 11308.
  const int32_t handle = second->RemoteHandle;
  s->CloseDatabase(second, false);
  const uint16_t code = ov::test::EngineCodeOf([&] {
    ov::dbengine::RemoteCall(*s, ov::dbengine::REQUEST_TABLEEXISTS, [&](ov::dbengine::TOVDBRemoteRequestFrame& f) {
      ov::dbengine::PutRemoteValue<int32_t>(f, handle);
      f.PutString("x");
    });
  });
  EXPECT_EQ(code, 11308);
  EXPECT_EQ(asked, 2);

  // A second cut of the same request: the connection is lost for good.
  relay.CutAt(ov::dbengine::REQUEST_ROLLBACKTRANS, 2);
  // Passes although the cut is already armed, because the relay waits for the rollback's code.
  db->StartTransaction(false, nullptr);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { db->Rollback(false); }), 11276);
  // Up by one, not two: the handler is asked after the first loss, and the second loss of the same
  // request ends it with 11276.
  EXPECT_EQ(asked, 3);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Adds real table files to the shared folder, made by a local session so that no remote call is
// involved in preparing them.
class RemoteBackupTest : public RemoteDatabaseTest {
 protected:
  // Tables made by a local session of this process in the shared folder.
  void MakeTables() {
    TOVDBSessionManager* local = engine_.CreateSession();
    TOVDBDatabaseManager* db = local->OpenDatabase("", shared_, false, false, false);
    // Only orders has a BLOB column and so a third file; items covers a table without one.
    for (const auto& [name, blob, records] : {std::tuple{"orders", true, 30}, std::tuple{"items", false, 12}}) {
      ov::dbengine::TOVDBTableDefinition d;
      d.Fields = {ov::test::Column(1, "ID", ov::dbengine::FIELD_INTEGER, 0, 25),
                  ov::test::Column(2, "Name", ov::dbengine::FIELD_STRING, 20, 30)};
      if (blob) d.Fields.push_back(ov::test::Column(3, "Note", ov::dbengine::FIELD_BLOB, 0, 52));
      ov::dbengine::TOVDBTableManager* t = db->CreateTableFiles(name, false, d);
      for (int32_t id = 1; id <= records; ++id) ov::test::AppendIdRecord(*t, id);
      // Data and index must be on disk before the files are read here or backed up by the server.
      t->FlushBuffers({.ForceData = true, .ForceIndex = true});
      db->CloseTable(t, false, false);
    }
    local->CloseDatabase(db, false);
    engine_.RemoveSession(local);
  }
  // The table files of the shared folder with their bytes.
  std::map<std::string, std::string> TableFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(shared_)) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      // Takes the data, index and BLOB files of orders alone, the one table that is restored.
      // Comparing the maps compares both the set of files and their bytes.
      if (e.is_regular_file() && name.rfind("orders.", 0) == 0 && (ext == ".dat" || ext == ".idx" || ext == ".blb"))
        out[name] = ov::test::ReadFile(e.path().string());
    }
    return out;
  }
  // The server resolves plain backup names such as daily.bak in this folder.
  std::string Exchange() const { return state_ + "/exchange"; }
};

TEST_F(RemoteBackupTest, BackupAndRestoreThroughTheServer) {
  MakeTables();
  const auto before = TableFiles();
  ASSERT_EQ(before.size(), 3u);
  auto s = NewSession("Admin", Secret("admin"));
  X(*s).Connect();
  X(*s).RemoteLogin();
  TOVDBDatabaseManager* db = s->OpenDatabase("Shared", "", false, false, false);
  std::vector<std::string> events;
  db->SetProgressHandler(nullptr, [&](void*, const std::string& name, uint16_t percent) {
    const std::string e = "4 " + name + " " + std::to_string(percent);
    // Equal reports in a row are kept once, so the expected list does not depend on how often a
    // percentage is repeated. Progress and log texts share one list, which keeps their order
    // across both kinds.
    if (events.empty() || events.back() != e) events.push_back(e);
  });
  db->SetLogHandler(nullptr, [&](void*, const std::string& text) { events.push_back("5 " + text); });

  ASSERT_TRUE(db->Backup("daily.bak", "nightly", true, true, {"orders", "items"}, 6));
  // Kinds 4 and 5 in the order the server sent them.
  const std::vector<std::string> head = {"5 Backup of database Shared started at", "5 Backup file daily.bak created",
                                         "5 Starting backup of table orders", "5 Backing up table orders (data)",
                                         "4 orders (data) 0", "4 orders (data) 100",
                                         "5 Backing up table orders (index)", "4 orders (indexes) 0",
                                         "4 orders (indexes) 100", "5 Backing up table orders (BLOBs)",
                                         "4 orders (BLOBs) 0", "4 orders (BLOBs) 100",
                                         "5 Backup of table orders completed", "5 Starting backup of table items"};
  ASSERT_GE(events.size(), head.size());
  // Compares beginnings only, since the first text goes on with the time of the start. The events
  // after the head are left open, apart from the last one.
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(events[i].rfind(head[i], 0), 0u) << i << ": " << events[i];
  EXPECT_EQ(events.back().rfind("5 Backup of database Shared completed at", 0), 0u) << events.back();
  EXPECT_TRUE(fs::is_regular_file(Exchange() + "/daily.bak"));
  EXPECT_EQ(ov::test::ModeOf(Exchange()), 0700u);

  std::string description;
  double time = 0;
  std::vector<std::string> names;
  ASSERT_TRUE(db->GetBackupInfo("daily.bak", description, time, names));
  EXPECT_EQ(description, "nightly");
  EXPECT_NEAR(time, ov::dbengine::UtcNow(), 15.0 / 24);
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "items"}));
  // A file that is not there gives false, whereas a name that leads out of the folder raises an
  // error.
  EXPECT_FALSE(db->GetBackupInfo("missing.bak", description, time, names));

  // The table changes; the restore through the server brings back the
  // files the backup took, as a local restore of the same file does.
  {
    TOVDBSessionManager* local = engine_.CreateSession();
    TOVDBDatabaseManager* ldb = local->OpenDatabase("", shared_, false, false, false);
    ov::dbengine::TOVDBTableManager* t = ldb->OpenTable("orders", "orders", true, false, false, false, false);
    // The appends run under the table's write lock, and the flush comes before the unlock, so the
    // new rows are on disk when the lock is given up. The ids go on from the 30 rows made before.
    t->WriteLockRefresh();
    for (int32_t id = 31; id <= 40; ++id) ov::test::AppendIdRecord(*t, id);
    t->FlushBuffers({.ForceData = true, .ForceIndex = true});
    t->WriteUnlock();
    ldb->CloseTable(t, false, false);
    local->CloseDatabase(ldb, false);
    engine_.RemoveSession(local);
  }
  // Without a real change the comparison after the restore would prove nothing.
  ASSERT_NE(TableFiles(), before);
  // Drops the backup's events, so that the first one left is the start of the restore.
  events.clear();
  ASSERT_TRUE(db->Restore("daily.bak", {"orders"}, false, true));
  EXPECT_EQ(TableFiles(), before);
  {
    const std::string copy = tmp_ / "copy";
    ::mkdir(copy.c_str(), 0700);
    TOVDBSessionManager* local = engine_.CreateSession();
    TOVDBDatabaseManager* ldb = local->OpenDatabase("", copy, false, false, false);
    // Restores the server's file into an empty folder without the server, which shows that the
    // backup itself holds the original bytes.
    EXPECT_TRUE(ldb->Restore(Exchange() + "/daily.bak", {"orders"}, false, false));
    local->CloseDatabase(ldb, false);
    engine_.RemoveSession(local);
    for (const auto& [name, bytes] : before) EXPECT_EQ(ov::test::ReadFile(copy + "/" + name), bytes) << name;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().rfind("5 Restore of database Shared started at", 0), 0u) << events.front();
  for (const std::string& e : events) EXPECT_EQ(e[0], '5') << e;  // no progress was asked for
  s->CloseDatabase(db, false);
  X(*s).RemoteLogout();
}

TEST_F(RemoteBackupTest, NamesOutsideTheExchangeFolderAndMissingRightsAreRefused) {
  MakeTables();
  const std::string outside = tmp_ / "outside";
  ::mkdir(outside.c_str(), 0700);
  // A link inside the folder that leads out of it: a check of the name's text alone would let
  // "out/x.bak" through.
  fs::create_directory_symlink(outside, Exchange() + "/out");
  auto s = NewSession("Admin", Secret("admin"));
  X(*s).Connect();
  X(*s).RemoteLogin();
  TOVDBDatabaseManager* db = s->OpenDatabase("Shared", "", false, false, false);
  std::vector<std::string> logged;
  db->SetLogHandler(nullptr, [&](void*, const std::string& text) { logged.push_back(text); });
  // Made with logging off, so that logged is still empty when the refusals begin.
  ASSERT_TRUE(db->Backup("good.bak", "", false, false, {"items"}, 0));
  // Gives "out/good.bak" a real backup to point to. Its refusal then comes from where it lies and
  // not from a missing file.
  fs::copy_file(Exchange() + "/good.bak", outside + "/good.bak");
  // In turn: up through the parent, an absolute path, a new file behind the link, an existing file
  // behind it, and the link itself.
  const std::vector<std::string> names = {"../x.bak", outside + "/x.bak", "out/x.bak", "out/good.bak", "out"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string text, description;
    double time = 0;
    std::vector<std::string> tables;
    // Progress and log are both asked for, so a backup that got as far as starting would leave a
    // line in logged.
    EXPECT_EQ(ov::test::EngineCodeOf([&] { db->Backup(name, "", true, true, {"items"}, 0); }, &text), 11013) << text;
    EXPECT_EQ(ov::test::EngineCodeOf([&] { db->Restore(name, {"items"}, true, true); }), 11013);
    EXPECT_EQ(ov::test::EngineCodeOf([&] { db->GetBackupInfo(name, description, time, tables); }), 11013);
  }
  EXPECT_TRUE(logged.empty());  // refused before the backup began
  // Where "../x.bak" would land, one level above the exchange folder.
  EXPECT_FALSE(fs::exists(state_ + "/x.bak"));
  // The one entry is the copy made above; no request added a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  s->CloseDatabase(db, false);
  X(*s).RemoteLogout();

  // Without the backup and restore rights: 11288, and no file.
  auto carol = NewSession("carol", "Carol-Pw1");
  X(*carol).Connect();
  X(*carol).RemoteLogin();
  TOVDBDatabaseManager* cdb = carol->OpenDatabase("Shared", "", false, false, false);
  std::string description;
  double time = 0;
  std::vector<std::string> tables;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cdb->Backup("carol.bak", "", false, false, {"items"}, 0); }), 11288);
  // The file exists and holds the table, so only the missing right can explain the refusal.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cdb->Restore("good.bak", {"items"}, false, false); }), 11288);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cdb->GetBackupInfo("good.bak", description, time, tables); }), 11288);
  EXPECT_FALSE(fs::exists(Exchange() + "/carol.bak"));
  carol->CloseDatabase(cdb, false);
  X(*carol).RemoteLogout();
}

}  // namespace
