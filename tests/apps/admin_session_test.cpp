// The administration port of the database server program run as a child:
// the administration flow of the fax server through the client operations,
// the port's edge cases as one table, the main-port sessions seen and ended
// from it, start and stop, persistence over a restart, a change that cannot
// be written, and the log records read back with python's struct.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/apps/remote_clients.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/dbengine/core/engine/engine_error_code.h"

namespace {

using namespace ov::dbengine;
using ov::dbengine::test::RawClient;
using Names = std::vector<std::string>;


// Each test starts the server program as a child, talks to its administration port and main port,
// and checks answers by error code. Two kinds of client are used: sessions made by Session(),
// whose client operations raise refusals as exceptions, and raw clients, which return the code and
// let a test read a reply field by field. The fixture owns the child in server_, and the tests
// share its ports, secrets, temporary folder and engine. A test that edits the configuration does
// so before Start(), and one that looks at what was kept calls Stop() first, so that the process
// has ended before its file is read or a new child is started.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using ov::test::Ask;

// Clients are locals of the test body, so they are destroyed before TearDown stops the server.
// That order matters because the time-out handler set in Session() holds a plain pointer to this
// fixture and reads server_.
class AdminSessionTest : public ov::test::OvdbsrvrChild {
 protected:
  // 319 is 256 + 63, that is bit 8 and the low six bits, with bits 6 and 7 clear. The tests
  // compare the number as a whole after it has gone through the server and, in the restart test,
  // through its file.
  static constexpr uint32_t kFaxRights = 319;  // read to alter, and maintain

  void TearDown() override { Stop(); }
  // A failed test shows what the server logged.
  void Stop() {
    // Makes Stop() harmless when nothing runs: a test may stop the server itself, or fail before
    // starting it, and TearDown still calls this again.
    if (!server_) return;
    ::kill(server_->Pid(), SIGTERM);
    // A non-fatal check on purpose: when the child does not end in 10 seconds, the failure is
    // recorded, the log below is printed because HasFailure() now holds, and server_ is still
    // released.
    EXPECT_TRUE(server_->Wait(std::chrono::seconds(10)));
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s\n", server_->Log().c_str());
    server_.reset();
  }

  // Gives back a session that is already connected and logged in; the port alone decides whether
  // it is an administration or a main-port session. The Remote fields and encryption settings are
  // filled in before Connect(), which needs them. A refused connection or login leaves as an
  // exception, so the caller gets no half-open session.
  std::unique_ptr<TOVDBSessionManager> Session(uint16_t port, const std::string& user, const std::string& password) {
    auto s = std::make_unique<TOVDBSessionManager>(engine_);
    s->Remote.Port = port;
    s->Remote.User = user;
    s->Remote.Password = password;
    s->SetRemote(true);
    s->SetRemoteEncryption(true);
    s->SetRemoteEncryptionPassword(Secret("encryption"));
    // A reply that never comes fails the test with the server's log rather
    // than outliving the test's time limit.
    s->Remote.TimeoutSeconds = 30;
    // The handler is a function pointer with a context pointer, so the lambda can capture nothing
    // and the fixture travels as self. Setting stay to false ends the wait for the reply.
    s->RemoteTimeoutHandler = {[](void* self, bool& stay) {
                                 stay = false;
                                 auto* test = static_cast<AdminSessionTest*>(self);
                                 ADD_FAILURE() << "no reply within 30 s; server log:\n"
                                               << (test->server_ ? test->server_->Log() : std::string());
                               },
                               this};
    X(*s).Connect();
    X(*s).RemoteLogin();
    return s;
  }
  std::unique_ptr<TOVDBSessionManager> Admin() { return Session(adminPort_, "Admin", Secret("admin")); }
  // The downcast is unchecked. It holds for sessions made by Session(), which switches them to
  // remote before their request frame is used here.
  static TOVDBRemoteExchange& X(TOVDBSessionManager& s) { return *static_cast<TOVDBRemoteExchange*>(s.RequestFrame()); }

  // A raw client on the admin port, encrypted, connected at Version and
  // logged in as the administrator.
  std::unique_ptr<RawClient> RawAdmin(int64_t version = 44500) {
    // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failed login the client is still handed out,
    // and the test's own requests then fail too.
    auto c = std::make_unique<RawClient>(engine_, adminPort_, Secret("encryption"));
    EXPECT_EQ(c->Connect(version, true), 0);
    EXPECT_EQ(c->Login("Admin", Secret("admin")), 0);
    return c;
  }

  // The databases a main-port session may read (900).
  static Names VisibleDatabases(TOVDBSessionManager& s) {
    Names out;
    // The request has no fields, hence the empty writer. The reply is a 32-bit count followed by
    // that many strings, each read straight into the element that emplace_back has just added.
    RemoteCall(s, REQUEST_GETDBNAMES, {}, [&](auto& f) {
      const auto n = GetRemoteValue<int32_t>(f);
      for (int32_t i = 0; i < n; ++i) f.GetString(out.emplace_back());
    });
    return out;
  }

  // The fax server's part of the flow: its database and its own user
  // without the administrator flag.
  void AddFaxServerUser(TOVDBSessionManager& admin) {
    // The database and the user come before the grant that joins them. "Other" gets no grant,
    // which lets the tests tell a database that exists from one this user may see.
    admin.AddDatabase("FaxData", "Fax data", tmp_ / "faxdata");
    admin.AddDatabase("Other", "", tmp_ / "other");
    admin.AddUser("FAXSERVER", "Fax-Pw1", "the fax server", false, 100);
    admin.AddDatabaseUser("FaxData", "FAXSERVER", kFaxRights);
  }

  // What AddFaxServerUser made, as the client operations list it (the lists
  // are cleared first).
  static void ExpectFaxServerUser(TOVDBSessionManager& admin) {
    Names names = {"stale"};
    admin.GetUserNames(names);
    EXPECT_EQ(names, (Names{"Admin", "FAXSERVER"}));
    admin.GetDatabaseNames(names);
    EXPECT_EQ(names, (Names{"FaxData", "Other"}));
    admin.GetDatabaseUserNames("FaxData", names);
    EXPECT_EQ(names, (Names{"FAXSERVER"}));
  }

  // Null before Start() and after Stop(); both Stop() and the time-out handler test for that
  // before using it.
  std::unique_ptr<ov::test::ChildProcess> server_;
};

// The administrator and the fax server stay logged in side by side, so each grant or removal made
// by the first is checked through the second without a new login.
TEST_F(AdminSessionTest, TheAdministrationFlow) {
  server_ = Start();
  auto admin = Admin();
  AddFaxServerUser(*admin);
  ExpectFaxServerUser(*admin);
  Names names;
  std::string description, directory;
  admin->GetDatabase("FaxData", description, directory);
  EXPECT_EQ(description, "Fax data");
  EXPECT_EQ(directory, tmp_ / "faxdata");
  admin->ModifyDatabase("Other", "changed", tmp_ / "other2");
  admin->GetDatabase("Other", description, directory);
  EXPECT_EQ(description, "changed");
  EXPECT_EQ(directory, tmp_ / "other2");

  // The fax server's own login sees exactly what it was given.
  auto fax = Session(mainPort_, "FAXSERVER", "Fax-Pw1");
  // The server holds two databases here, but the list has one name, since FAXSERVER was granted
  // rights on FaxData alone.
  EXPECT_EQ(VisibleDatabases(*fax), (Names{"FaxData"}));
  uint32_t rights = 0;
  RemoteCall(
      *fax, REQUEST_GETDBUSER,
      [](auto& f) {
        f.PutString("FaxData");
        f.PutString("FAXSERVER");
      },
      [&](auto& f) { rights = GetRemoteValue<uint32_t>(f); });
  EXPECT_EQ(rights, kFaxRights);
  TOVDBDatabaseManager* db = fax->OpenDatabase("FaxData", "", false, false, false);
  ASSERT_NE(db, nullptr);
  // 319 holds no backup right.
  std::string why;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { db->Backup("fax.bak", "", false, false, {"faxes"}, 0); }, &why), 11288) << why;
  fax->CloseDatabase(db, false);

  // Without the database user the rights are gone for databases opened
  // afterwards.
  admin->DeleteDatabaseUser("FaxData", "FAXSERVER");
  admin->GetDatabaseUserNames("FaxData", names);
  EXPECT_TRUE(names.empty());
  // The code is 11294, the same one the table below expects for a database that does not exist: a
  // user without rights is not told that the database is there.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { fax->OpenDatabase("FaxData", "", false, false, false); }), 11294);

  admin->DeleteDatabase("Other");
  admin->DeleteUser("FAXSERVER");
  admin->GetDatabaseNames(names);
  EXPECT_EQ(names, (Names{"FaxData"}));
  admin->GetUserNames(names);
  EXPECT_EQ(names, (Names{"Admin"}));
  struct Refusal {
    const char* Name;
    std::function<void()> Run;
    uint16_t Code;
  };
  // The rows run in order against what the deletions above left: the user Admin and the database
  // FaxData without users. "admin" and "faxdata" are refused as existing, which shows that names
  // are compared without regard to case.
  const std::vector<Refusal> refusals = {
      {"unknown database's users", [&] { admin->GetDatabaseUserNames("Nowhere", names); }, 11294},
      {"blank user", [&] { admin->AddUser("", "x", "", false, 1); }, 11290},
      {"existing user", [&] { admin->AddUser("admin", "x", "", false, 1); }, 11292},
      {"unknown user", [&] { admin->DeleteUser("nobody"); }, 11291},
      {"existing database", [&] { admin->AddDatabase("faxdata", "", ""); }, 11295},
      {"unknown database", [&] { admin->DeleteDatabase("Nowhere"); }, 11294},
      {"blank database user", [&] { admin->AddDatabaseUser("FaxData", "", 1); }, 11296},
      {"existing database user", [&] {
         // This first call has to succeed for the second to meet the duplicate. No server user "x"
         // was ever added, so a grant does not require an account of that name, and "X" counts as
         // the same name.
         admin->AddDatabaseUser("FaxData", "x", 1);
         admin->AddDatabaseUser("FaxData", "X", 1);
       }, 11298},
      {"unknown database user", [&] { admin->DeleteDatabaseUser("FaxData", "y"); }, 11297},
  };
  for (const Refusal& r : refusals) {
    std::string text;
    EXPECT_EQ(ov::test::EngineCodeOf(r.Run, &text), r.Code) << r.Name << ": " << text;
  }
  std::string text;
  // The code was checked in the table, so the result is dropped here and just the text is
  // examined.
  ov::test::EngineCodeOf([&] { admin->GetDatabaseUserNames("Nowhere", names); }, &text);
  EXPECT_NE(text.find("The database 'Nowhere' does not exist on the database server at '127.0.0.1'"),
            std::string::npos)
      << text;
  X(*admin).RemoteLogout();
  X(*fax).RemoteLogout();
}

TEST_F(AdminSessionTest, TheEdgeCasesOfThePort) {
  EditConfiguration([](TOVDBServerConfiguration& c) {
    // An ASSERT inside a lambda leaves the lambda, not the test. If this user could not be added,
    // the failure is recorded and the test runs on to the clerk logins, which then fail as well.
    ASSERT_TRUE(c.AddUser("clerk", "Clerk-Pw1", 5, false, ""));
  });
  server_ = Start();
  const std::string key = Secret("encryption");
  struct Connect {
    const char* Name;
    int64_t Version;
    bool Encrypted;
    uint16_t Code;
  };
  // Versions are written as the number times 10000, so 40800 is 4.08 and 39900 is 3.99. A refused
  // client gets its code first and then finds the connection closed, so both are checked.
  for (const Connect& c : {Connect{"3.x", 39900, true, 11286}, Connect{"5.x", 50000, true, 11286},
                           Connect{"unencrypted with encrypted-only off", 44500, false, 11277},
                           Connect{"4.08", 40800, true, 0}}) {
    SCOPED_TRACE(c.Name);
    RawClient raw(engine_, adminPort_, key);
    EXPECT_EQ(raw.Connect(c.Version, c.Encrypted), c.Code);
    if (c.Code != 0) {
      EXPECT_TRUE(raw.ClosedWithin(2000));
    }
  }
  EXPECT_TRUE(EventuallyHas(*server_, "Admin connection rejected, incorrect client version"));
  EXPECT_TRUE(EventuallyHas(*server_, "Admin connection rejected, encrypted connection required"));

  {
    // A reconnect checks no version, and needs the identity text.
    auto first = RawAdmin();
    // Both values are needed to resume the session from another connection. Closing the first
    // connection does not end the session, which is what the reconnect below relies on.
    const uint32_t id = first->SessionID;
    const std::string identity = first->Identity;
    first->Close();
    RawClient anonymous(engine_, adminPort_, key);
    // The session number is right but the identity is empty. The answer is 11280, the same code a
    // client gets for a session that has been removed.
    EXPECT_EQ(anonymous.Reconnect(40800, id, {}, true), 11280);
    RawClient newer(engine_, adminPort_, key);
    // Connect() refuses version 50000 with 11286 in the table above, while the same number passes
    // here.
    ASSERT_EQ(newer.Reconnect(50000, id, identity, true), 0);
    EXPECT_EQ(Ask(newer, REQUEST_GETSESSIONS).Code(), 0);  // logged in still
  }

  RawClient clerk(engine_, adminPort_, key);
  ASSERT_EQ(clerk.Connect(44500, true), 0);
  EXPECT_EQ(Ask(clerk, REQUEST_GETUSERNAMES).Code(), 11308);  // not logged in
  // A wrong password gives 11287; the right one gets as far as the administrator flag and gives
  // 11289. Neither refusal closes the connection, and neither leaves the client logged in, as the
  // 11308 that follows shows.
  EXPECT_EQ(clerk.Login("clerk", "wrong"), 11287);
  EXPECT_EQ(clerk.Login("clerk", "Clerk-Pw1"), 11289);
  EXPECT_EQ(Ask(clerk, REQUEST_GETUSERNAMES).Code(), 11308);

  auto admin = RawAdmin();
  // Adding and modifying a database take the same three strings, so one helper serves both codes.
  // The two empty strings play no part in the refusals tested.
  const auto db = [&](uint16_t code, const char* name) {
    return Ask(*admin, code, [&](auto& w) {
             w.PutString(name);
             w.PutString("");
             w.PutString("");
           })
        .Code();
  };
  EXPECT_EQ(db(REQUEST_ADDDB, "memory"), 11293);
  EXPECT_EQ(db(REQUEST_ADDDB, "REMOTE_QUERY"), 11293);
  EXPECT_EQ(db(REQUEST_MODIFYDB, "memory"), 11294);  // no reserved-name check, just not there

  // The time-out's floor; the values come back in their order.
  auto set = Ask(*admin, REQUEST_MODIFYCONFIG, [](auto& w) {
    // The fields carry no names, so the width and order of each value are the contract: one byte,
    // five 16-bit numbers, a string and two string lists.
    w.template PutValue<uint8_t>(0);
    w.template PutValue<uint16_t>(50);
    w.template PutValue<uint16_t>(10);
    w.template PutValue<uint16_t>(20);
    w.template PutValue<uint16_t>(600);
    w.template PutValue<uint16_t>(8);
    w.PutString("");
    w.PutStringList({"127.*"});
    w.PutStringList({"10.*"});
  });
  ASSERT_EQ(set.Code(), 0);
  auto config = Ask(*admin, REQUEST_GETCONFIG);
  ASSERT_EQ(config.Code(), 0);
  EXPECT_EQ(config.GetValue<uint8_t>(), 0);
  EXPECT_EQ(config.GetValue<uint16_t>(), 50);
  // The value sent was 10. It is raised to 60 rather than refused, while its neighbours 50 and 20
  // come back as sent.
  EXPECT_EQ(config.GetValue<uint16_t>(), 60);
  EXPECT_EQ(config.GetValue<uint16_t>(), 20);

  // An old client sends and gets no maximum connections.
  auto old = RawAdmin(40800);
  ASSERT_EQ(Ask(*old, REQUEST_ADDUSER, [](auto& w) {
              w.PutString("legacy");
              w.PutString("Legacy-Pw1");
              w.PutString("old");
              w.template PutValue<uint8_t>(0);
            }).Code(),
            0);
  const auto getUser = [](RawClient& c) { return Ask(c, REQUEST_GETUSER, [](auto& w) { w.PutString("LEGACY"); }); };
  auto fromOld = getUser(*old);
  ASSERT_EQ(fromOld.Code(), 0);
  EXPECT_EQ(fromOld.GetString(), "Legacy-Pw1");
  EXPECT_EQ(fromOld.GetString(), "old");
  EXPECT_EQ(fromOld.GetValue<uint8_t>(), 0);
  // Nothing may follow the flag: a client of version 4.08 would not expect the additional 16-bit
  // field that the newer client reads below.
  EXPECT_EQ(fromOld.Remaining(), 0u);
  auto fromNew = getUser(*admin);
  ASSERT_EQ(fromNew.Code(), 0);
  // Reads are positional, so the two strings and the flag must be consumed before the number. The
  // 100 is what the server filled in for a user whose creator sent no maximum.
  fromNew.GetString();
  fromNew.GetString();
  fromNew.GetValue<uint8_t>();
  EXPECT_EQ(fromNew.GetValue<uint16_t>(), 100);

  // A position without a session is not an error: the code is 0 and the reply is a single zero
  // byte. Positions count from 1, so 0 is out of range as well.
  for (int32_t n : {0, 1, 99}) {
    auto info = Ask(*admin, REQUEST_GETSESSIONINFO, [n](auto& w) { w.template PutValue<int32_t>(n); });
    ASSERT_EQ(info.Code(), 0);
    EXPECT_EQ(info.GetValue<uint8_t>(), 0) << n;  // no main-port session at all
    EXPECT_EQ(info.Remaining(), 0u) << n;
  }
  for (uint16_t code : {REQUEST_GETSERVERNAME, REQUEST_GETSERVERDESC}) {
    auto r = Ask(*admin, code);
    ASSERT_EQ(r.Code(), 0) << code;
    EXPECT_EQ(r.GetString(), "") << code;  // the program gives the server no name
  }
  auto port = Ask(*admin, REQUEST_GETMAINPORT);
  ASSERT_EQ(port.Code(), 0);
  EXPECT_EQ(port.GetValue<int32_t>(), mainPort_);
  // This client is logged in, so 11308 here does not mean a missing login: the port gives the same
  // code for requests it does not serve.
  for (uint16_t code : std::vector<uint16_t>{REQUEST_GETMAINTHREADCACHESIZE, REQUEST_GETADMINTHREADCACHESIZE,
                                             REQUEST_OPENDATADIR, 840, 5})
    EXPECT_EQ(Ask(*admin, code).Code(), 11308) << code;
}

// None of the eight logs in, so the limit applies to connections and not to logged-in
// administrators.
TEST_F(AdminSessionTest, AtMostEightAdminConnections) {
  server_ = Start();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(engine_, adminPort_, Secret("encryption")));
    ASSERT_EQ(held.back()->Connect(44500, true), 0) << i;
  }
  RawClient ninth(engine_, adminPort_, Secret("encryption"));
  EXPECT_TRUE(ninth.ClosedWithin(2000));
  held.clear();
  // Starts at a value other than 0 so that the loop runs. The server notices the closed
  // connections in its own time, hence up to 100 tries with 20 ms between them, each with a new
  // client because a turned-away connection cannot be used again.
  uint16_t code = 0xFFFF;
  for (int i = 0; i < 100 && code != 0; ++i) {
    RawClient later(engine_, adminPort_, Secret("encryption"));
    code = later.Connect(44500, true);
    if (code != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(code, 0);
}

TEST_F(AdminSessionTest, MainPortSessionsSeenAndEnded) {
  server_ = Start();
  auto admin = Admin();
  AddFaxServerUser(*admin);
  auto fax = Session(mainPort_, "FAXSERVER", "Fax-Pw1");
  const auto dbNames = [&] { return VisibleDatabases(*fax); };
  EXPECT_EQ(admin->GetSessionCount(), 1);  // admin sessions do not count
  TOVDBRemoteSessionInfo info;
  ASSERT_TRUE(admin->GetSessionInfo(1, info));
  EXPECT_EQ(info.SessionID, X(*fax).ServerSessionID());
  EXPECT_EQ(info.UserName, "FAXSERVER");
  EXPECT_EQ(info.Address, "127.0.0.1");
  EXPECT_TRUE(info.Encrypted);
  EXPECT_GT(info.Created, 40000.0);
  EXPECT_GE(info.LastConnect, info.Created);
  // The copy proves that a lookup which finds nothing returns false and leaves these fields of the
  // caller's record alone. The id taken from info further down depends on that.
  const TOVDBRemoteSessionInfo kept = info;
  EXPECT_FALSE(admin->GetSessionInfo(2, info));
  EXPECT_EQ(info.SessionID, kept.SessionID);
  EXPECT_EQ(info.UserName, kept.UserName);

  // 1220 closes the client's connection; it resumes its session on its next request.
  auto raw = RawAdmin();
  const auto byID = [&](uint16_t code, uint32_t id) {
    auto r = Ask(*raw, code, [id](auto& w) { w.template PutValue<uint32_t>(id); });
    EXPECT_EQ(r.Code(), 0);
    // The flag is read only when the code is 0, since a refusal does not carry it. False therefore
    // means that no such session was found.
    return r.Code() == 0 && r.GetValue<uint8_t>() != 0;
  };
  const uint32_t id = info.SessionID;
  EXPECT_TRUE(byID(REQUEST_DISCONNECTSESSION, id));
  ASSERT_TRUE(admin->GetSessionInfo(1, info));
  EXPECT_EQ(info.Address, "");  // kept, without a connection
  EXPECT_EQ(dbNames(), (Names{"FaxData"}));
  EXPECT_EQ(X(*fax).ServerSessionID(), id);
  ASSERT_TRUE(admin->GetSessionInfo(1, info));
  EXPECT_EQ(info.Address, "127.0.0.1");
  EXPECT_FALSE(byID(REQUEST_DISCONNECTSESSION, 999));

  // 1230 ends the session: the client's reconnect is refused, and the call
  // raises that refusal (a failure of the reconnect is raised unchanged).
  EXPECT_TRUE(byID(REQUEST_REMOVESESSION, id));
  EXPECT_EQ(admin->GetSessionCount(), 0);
  // The second call shows that the refusal is repeated: the client does not quietly open a new
  // session after the first one.
  for (int call = 0; call < 2; ++call) {
    std::string text;
    EXPECT_EQ(ov::test::EngineCodeOf([&] { dbNames(); }, &text), 11280) << text;
  }
  EXPECT_TRUE(EventuallyHas(*server_, "Re-connection rejected, session not found"));
  EXPECT_FALSE(byID(REQUEST_REMOVESESSION, id));

  // Stopping the main listener leaves the admin port answering.
  auto uptime = [&] {
    auto r = Ask(*raw, REQUEST_GETUPTIME);
    EXPECT_EQ(r.Code(), 0);
    return r.GetValue<int64_t>();
  };
  EXPECT_GE(uptime(), 0);
  admin->StopServer();
  admin->StopServer();  // nothing while stopped
  // -1 stands for a stopped main listener; while it runs the value is 0 or more.
  EXPECT_EQ(uptime(), -1);
  {
    RawClient refused(engine_, mainPort_, Secret("encryption"));
    EXPECT_NE(refused.Connect(44500), 0);
  }
  EXPECT_EQ(admin->GetSessionCount(), 0);
  admin->StartServer();
  admin->StartServer();
  EXPECT_GE(uptime(), 0);
  RawClient again(engine_, mainPort_, Secret("encryption"));
  EXPECT_EQ(again.Connect(44500), 0);
  EXPECT_EQ(again.Login("FAXSERVER", "Fax-Pw1"), 0);
  // A second start or stop does nothing and logs nothing.
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    const std::string log = server_->Log();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Two stop and two start calls were made. One stop and one start took effect, and the other
  // logged start is the one the program made when it was launched.
  EXPECT_EQ(count("Stopping server on"), 1u);
  EXPECT_EQ(count("Starting server on"), 2u);

  // The dead-session pass takes its new interval at once: an expired
  // session goes within seconds instead of at the next 30-second pass.
  TOVDBRemoteServerConfig config;
  // The whole configuration is read first because the change sends all of it back; a fresh record
  // with two fields set would overwrite the other settings.
  admin->GetServerConfig(config);
  config.DeadSessionInterval = 1;
  config.DeadSessionExpiry = 1;
  admin->ModifyServerConfig(config);
  // The session must lose its connection before it can expire. It is still counted until the pass
  // removes it.
  ASSERT_TRUE(byID(REQUEST_DISCONNECTSESSION, again.SessionID));
  EXPECT_EQ(admin->GetSessionCount(), 1);
  // At most 100 waits of 50 ms, about 5 seconds. That is well under the former 30-second interval,
  // so success shows the new interval was taken up.
  int waited = 0;
  while (admin->GetSessionCount() != 0 && waited++ < 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(admin->GetSessionCount(), 0);
  EXPECT_TRUE(EventuallyHas(*server_, "Dead session removed"));
}

TEST_F(AdminSessionTest, ChangesSurviveARestart) {
  server_ = Start();
  {
    auto admin = Admin();
    AddFaxServerUser(*admin);
    TOVDBRemoteServerConfig config;
    admin->GetServerConfig(config);
    EXPECT_EQ(config.MaxConnections, 100);
    EXPECT_EQ(config.AuthorizedAddresses, (Names{"*"}));
    config.MaxDeadSessions = 33;
    config.DeadSessionExpiry = 900;
    config.BlockedAddresses = {"10.*"};
    admin->ModifyServerConfig(config);
    auto raw = RawAdmin();
    // The event is sent by position: two strings, a byte, four doubles, a 16-bit number, seven day
    // flags, two bytes and twelve month flags. The restart check reads back just the first three
    // and the first double.
    ASSERT_EQ(Ask(*raw, REQUEST_ADDEVENT, [](auto& w) {
                w.PutString("Nightly");
                w.PutString("backup");
                w.template PutValue<uint8_t>(2);
                for (double d : {46000.0, 47000.0, 0.1, 0.2}) w.template PutValue<double>(d);
                w.template PutValue<uint16_t>(3);
                const uint8_t days[7] = {0, 1, 0, 0, 1, 0, 0}, months[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
                w.PutBuffer(days, 7);
                w.template PutValue<uint8_t>(5);
                w.template PutValue<uint8_t>(6);
                w.PutBuffer(months, 12);
              }).Code(),
              0);
  }
  // The clients above are gone by now, and the new process can know the users, rights, settings
  // and event only from what the old one wrote.
  Stop();
  server_ = Start();
  auto admin = Admin();
  ExpectFaxServerUser(*admin);
  TOVDBRemoteServerConfig config;
  // The entry put in beforehand shows that GetServerConfig adds to the address lists, unlike
  // GetUserNames, which clears its list. A caller that reuses a record and sends it back would
  // therefore send entries twice.
  config.BlockedAddresses = {"appended to"};
  admin->GetServerConfig(config);
  EXPECT_EQ(config.MaxDeadSessions, 33);
  EXPECT_EQ(config.DeadSessionExpiry, 900);
  EXPECT_EQ(config.BlockedAddresses, (Names{"appended to", "10.*"}));
  auto raw = RawAdmin();
  auto rights = Ask(*raw, REQUEST_GETDBUSER, [](auto& w) {
    w.PutString("FaxData");
    w.PutString("FAXSERVER");
  });
  ASSERT_EQ(rights.Code(), 0);
  EXPECT_EQ(rights.GetValue<uint32_t>(), kFaxRights);
  auto event = Ask(*raw, REQUEST_GETEVENT, [](auto& w) { w.PutString("nightly"); });
  ASSERT_EQ(event.Code(), 0);
  EXPECT_EQ(event.GetString(), "backup");
  EXPECT_EQ(event.GetValue<uint8_t>(), 2);
  EXPECT_EQ(event.GetValue<double>(), 46000.0);
  auto fax = Session(mainPort_, "FAXSERVER", "Fax-Pw1");  // the password too
  EXPECT_NE(fax->OpenDatabase("FaxData", "", false, false, false), nullptr);
}

// The temporary file's name taken by a folder stops root as well.
TEST_F(AdminSessionTest, AChangeThatCannotBeWrittenChangesNothing) {
  server_ = Start();
  auto admin = Admin();
  AddFaxServerUser(*admin);
  const std::string file = state_ + "/ovdbsrvr.scf";
  const std::string before = Bytes(file);
  ASSERT_FALSE(before.empty());
  // Opening a folder for writing fails with EISDIR for every user, whereas permission bits would
  // not hold back root. This makes the save fail in a predictable way.
  ASSERT_EQ(::mkdir((file + ".tmp").c_str(), 0700), 0);
  std::string text;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { admin->AddUser("lost", "Lost-Pw1", "", false, 1); }, &text), OsErrorToEngineError(EISDIR))
      << text;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { admin->DeleteDatabase("FaxData"); }), OsErrorToEngineError(EISDIR));
  EXPECT_TRUE(EventuallyHas(*server_, "Server could not save configuration file to disk - "));
  // The refused changes must be undone in memory too: "lost" is not listed and FaxData is still
  // there, matching the file that was not touched.
  ExpectFaxServerUser(*admin);
  EXPECT_EQ(Bytes(file), before);
  X(*admin).RemoteLogout();
  // The obstacle goes before the stop, so a save still pending at shutdown could succeed and would
  // show up as a changed file.
  ASSERT_EQ(::rmdir((file + ".tmp").c_str()), 0);
  Stop();
  EXPECT_EQ(Bytes(file), before);  // nothing was left to save at the stop
  server_ = Start();
  admin = Admin();
  ExpectFaxServerUser(*admin);
}

TEST_F(AdminSessionTest, LogRecordsReadWithStruct) {
  server_ = Start();
  {
    auto admin = Admin();
    AddFaxServerUser(*admin);
  }
  RawClient fax(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(fax.Connect(44500), 0);
  ASSERT_EQ(fax.Login("FAXSERVER", "Fax-Pw1"), 0);
  RawClient refused(engine_, adminPort_, Secret("encryption"));
  ASSERT_EQ(refused.Connect(44500, true), 0);
  // The same account is accepted on the main port and refused here, which gives one record of each
  // kind to look for below.
  ASSERT_EQ(refused.Login("FAXSERVER", "Fax-Pw1"), 11289);

  auto raw = RawAdmin();
  // The password an administrator reads reaches no log.
  auto user = Ask(*raw, REQUEST_GETUSER, [](auto& w) { w.PutString("FAXSERVER"); });
  ASSERT_EQ(user.Code(), 0);
  EXPECT_EQ(user.GetString(), "Fax-Pw1");
  auto count = Ask(*raw, REQUEST_GETLOGCOUNT);
  ASSERT_EQ(count.Code(), 0);
  // The count is taken once and the loop asks for records 1 to n, so records added meanwhile do
  // not affect it.
  const int32_t n = count.GetValue<int32_t>();
  ASSERT_GT(n, 0);
  const std::string records = tmp_ / "records.bin";
  {
    std::ofstream out(records, std::ios::binary);
    for (int32_t i = 1; i <= n; ++i) {
      auto r = Ask(*raw, REQUEST_GETLOGRECORD, [i](auto& w) { w.template PutValue<int32_t>(i); });
      ASSERT_EQ(r.Code(), 0);
      TOVDBServerLogRecord record{};
      // Each record has to be exactly 416 bytes. The bytes are written out one record after
      // another with nothing between them, so the script can split the file by size alone.
      ASSERT_EQ(r.GetBuffer(record.data(), 416), 416u);
      out.write(reinterpret_cast<const char*>(record.data()), 416);
    }
  }
  std::string lines;
  {
    const std::string command = std::string(OV_PYTHON) + " " + OV_LOG_RECORDS + " " + records;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, p)) lines.append(buffer, got);
    // pclose gives the script's exit status; a script that stops with an error fails here, before
    // its partial output is searched.
    ASSERT_EQ(::pclose(p), 0);
  }
  // The newline belongs to the searched text: without it, session 1 would also match a line for
  // session 12.
  const std::string login = "6|Login|FAXSERVER|20|REQUEST_LOGIN|" + std::to_string(fax.SessionID) + "\n";
  const std::string refusal =
      "12|Invalid admin login|FAXSERVER|20|REQUEST_LOGIN|" + std::to_string(refused.SessionID) + "\n";
  EXPECT_NE(lines.find(login), std::string::npos) << lines;
  EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
  // The password did travel in the reply checked above, so its absence is tested in both places:
  // the decoded records and the program's own log output.
  EXPECT_EQ(lines.find("Fax-Pw1"), std::string::npos);
  EXPECT_EQ(server_->Log().find("Fax-Pw1"), std::string::npos);
}

}  // namespace
