// The in-memory database "Memory" of the database server program run as a
// child: every user and client process gets its own, and request 41 wipes
// the caller's tables only, whatever prefix it names.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace ov::dbengine {
namespace {

// Compares what three clients of one server child see in the in-memory database: Admin and bob in
// this process, and a peer process that also logs in as Admin. Login builds a client whose
// destructor logs it out again, MakeTable and Names work through its open database, and
// DeleteMemoryTables sends the wipe as a bare request. The peer lists its tables twice and waits
// for a go file in between, so the wipes fall between the two lists. The test body starts server_
// itself, after bob has been saved in the configuration.
class RemoteMemoryTest : public ov::test::OvdbsrvrChild {
 protected:
  // The clients are locals of the test body, so their logouts have already reached a running
  // server when this stops it.
  void TearDown() override {
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  struct TMemoryClient {
    std::unique_ptr<TOVDBSessionManager> Session;
    TOVDBDatabaseManager* Memory = nullptr;
    // Runs while Session still exists: the database is closed first and the logout follows on the
    // same session. Memory is null when Login threw before its open returned, and then there is
    // nothing to close.
    ~TMemoryClient() {
      if (!Session) return;
      if (Memory) Session->CloseDatabase(Memory, false);
      static_cast<TOVDBRemoteExchange*>(Session->RequestFrame())->RemoteLogout();
    }
  };

  std::unique_ptr<TMemoryClient> Login(const std::string& user, const std::string& password) {
    auto c = std::make_unique<TMemoryClient>();
    c->Session = std::make_unique<TOVDBSessionManager>(engine_);
    c->Session->Remote.Port = mainPort_;
    c->Session->Remote.User = user;
    c->Session->Remote.Password = password;
    c->Session->SetRemote(true);
    c->Session->SetRemoteEncryptionPassword(Secret("encryption"));
    auto& x = *static_cast<TOVDBRemoteExchange*>(c->Session->RequestFrame());
    x.Connect();
    x.RemoteLogin();
    // Lower case here and "Memory" in the peer, so the test also relies on the name matching in
    // either spelling.
    c->Memory = c->Session->OpenDatabase("memory", "", false, false, false);
    return c;
  }

  static void MakeTable(TMemoryClient& c, const std::string& name) {
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
    TOVDBCursor cursor(*c.Memory);
    cursor.SetTableName(name);
    cursor.Exclusive = true;
    cursor.CreateTable(d, true, false);
  }

  static std::vector<std::string> Names(TMemoryClient& c) {
    std::vector<std::string> names;
    c.Memory->GetTableNames(names);
    return names;
  }

  static void DeleteMemoryTables(TMemoryClient& c, const std::string& prefix) {
    RemoteCall(*c.Session, REQUEST_DELALLMEMTABLES, [&](TOVDBRemoteRequestFrame& f) { f.PutString(prefix); });
  }

  std::unique_ptr<ov::test::ChildProcess> server_;
};

TEST_F(RemoteMemoryTest, EveryUserAndProcessHasItsOwnAndDeletesOnlyItsOwn) {
  EditConfiguration([](TOVDBServerConfiguration& c) {
    ASSERT_TRUE(c.AddUser("bob", "Bob-Pw1", 10, false, ""));
    c.Save();
  });
  server_ = Start();
  const std::string passwordFile = tmp_ / "admin.pw";
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // peer starts and reads it.
  std::ofstream(passwordFile) << Secret("admin") << "\n";
  const std::string go = tmp_ / "go";

  // Another client process of the same user.
  ov::test::ChildProcess peer({REMOTE_MEMORY_PEER, std::to_string(mainPort_), "Admin", passwordFile,
                               secrets_ + "/encryption.secret", "PeerTable", go},
                              tmp_ / "peer.log");
  peer.Start();
  // The peer prints this after making its table, so the empty lists below show separation and not
  // just an early look.
  ASSERT_TRUE(EventuallyHas(peer, "before: ")) << peer.Log();

  auto admin = Login("Admin", Secret("admin"));
  auto bob = Login("bob", "Bob-Pw1");
  EXPECT_TRUE(Names(*admin).empty());
  EXPECT_TRUE(Names(*bob).empty());
  MakeTable(*admin, "Mine");
  MakeTable(*bob, "Bobs");
  EXPECT_EQ(Names(*admin), std::vector<std::string>{"Mine"});
  EXPECT_EQ(Names(*bob), std::vector<std::string>{"Bobs"});

  // A prefix that every folder of the user's processes starts with.
  DeleteMemoryTables(*admin, "Admin");
  EXPECT_TRUE(Names(*admin).empty());
  EXPECT_EQ(Names(*bob), std::vector<std::string>{"Bobs"});
  DeleteMemoryTables(*admin, "");
  EXPECT_EQ(Names(*bob), std::vector<std::string>{"Bobs"});

  // Written only after both wipes, so the peer's second list would show a table they had taken.
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(peer.Wait(std::chrono::seconds(20)));
  EXPECT_EQ(peer.ExitCode(), 0) << peer.Log();
  // The newline makes the match exact: the peer joins names with commas, so a second table would
  // break it.
  EXPECT_NE(peer.Log().find("before: PeerTable\n"), std::string::npos) << peer.Log();
  EXPECT_NE(peer.Log().find("after: PeerTable\n"), std::string::npos) << peer.Log();
}

}  // namespace
}  // namespace ov::dbengine
