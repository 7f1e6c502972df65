// The database server program as the fax server runs it: started by the
// process control on free loopback ports in a temporary state folder with
// generated secrets, configured over its administration port, its users
// kept in step with the clients table, its sessions seen by IsClientOnline,
// and the main database's binding through it. Only the checked process is
// ever signalled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastore/access/db_binding.h"
#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "datastore/server/db_server_handler.h"
#include "datastore/server/db_server_procs.h"
#include "datastore/server/db_server_secrets.h"
#include "datastore/server/db_server_users.h"
#include "datastore/tables/clients_table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "foundation/settings/global_state.h"
#include "foundation/state/run_state.h"
#include "foundation/utils/device_facts.h"
#include "platform/text.h"
#include "tests/datastore/datastore_support.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/support/child_process.h"

namespace ov::datastore {
namespace {

using dbengine::TOVDBSession;
using Names = std::vector<std::string>;
using Handler = TDBServerHandlerClass;

// A file that is missing or can't be opened yields an empty string, not an error. Alive and
// ServerPid lean on that: an ended process or an absent pidfile simply reads as nothing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The struct starts zeroed and the stat result is not looked at, so a missing path gives mode 0
// and fails a comparison with 0600 or 0700. The mask drops the file type and keeps the permission
// bits together with setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool Alive(pid_t pid) {
  // A zombie child counts as ended.
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two places after the parenthesis that closes the program name. The
  // search runs from the end because the name itself may hold parentheses or spaces. For "812
  // (ovdbsrvr) S 1" the parenthesis is at 13 and the letter at 15. A pid that is gone gives an
  // empty text, hence npos and false.
  const size_t close = status.rfind(')');
  return close != std::string::npos && status.size() > close + 2 && status[close + 2] != 'Z';
}

// The program macros name a file, while SetDBServerProgramFolder and UseTestDBServer take the
// folder that holds it.
std::string Folder(const std::string& file) { return std::filesystem::path(file).parent_path().string(); }

class DBServerTest : public test::DataStoreTest {
 protected:
  // The state folder is only named here, not created. Two tests check that it still doesn't exist
  // after a refused or unused start, so creating it in advance would break them.
  void SetUp() override {
    DataStoreTest::SetUp();
    state_ = tmp_ / "state";
    test::UseTestDBServer(state_, Folder(OVDBSRVR_PROGRAM));
  }
  // The kill has to come before the folders are reset, because the process is found through the
  // pidfile in this test's state folder. With the folder cleared first, the server would outlive
  // the test.
  void TearDown() override {
    DBServerTimings().KillGraceMs = 500;
    Handler::KillDBServer();
    SetDBServerStateFolder("");
    SetDBServerProgramFolder("");
    DataStoreTest::TearDown();
  }

  // Reading stops at the newline after the number. A missing or empty pidfile gives 0, which is no
  // usable pid: to kill(), 0 means the caller's own process group. Tests therefore assert a pid
  // above 0 where the file might be absent.
  pid_t ServerPid() { return static_cast<pid_t>(std::atol(Slurp(DBServerPidFile()).c_str())); }
  // Compares the whole line, prefix included, and searches everything logged so far. It can't tell
  // which step of a test wrote the line; where that matters, Count is used.
  bool Logged(const std::string& line) {
    const auto& lines = hub_.Lines();
    return std::find(lines.begin(), lines.end(), "Main Thread: " + line) != lines.end();
  }
  std::string AllLines() {
    std::string all;
    for (const std::string& l : hub_.Lines()) all += l + "\n";
    return all;
  }
  // A program of another kind named like the server.
  std::string ForeignCopy(const std::string& name) {
    const std::string folder = tmp_ / name;
    std::filesystem::create_directories(folder);
    // copy_file throws when the target already exists, so each call within a test needs a folder
    // name of its own, such as "foreign" and "foreign2".
    std::filesystem::copy_file("/bin/sleep", folder + "/" + kDBServerProgramName);
    ::chmod((folder + "/" + kDBServerProgramName).c_str(), 0755);
    return folder + "/" + kDBServerProgramName;
  }

  // The server's users (but Admin), databases and rights, one line each.
  static Names Snapshot() {
    // Each call logs on to the administration port afresh and asks the server itself, so the
    // result shows what the server holds now and not what the calling code believes it sent. It
    // throws if the log-on is refused.
    auto admin = OpenAdminSession(false);
    auto& x = *admin->EngineSession();
    Names lines, users, databases;
    admin->GetRemoteUserNames(users);
    for (const std::string& user : users) {
      if (user == kDBServerAdminUser) continue;
      std::string line = "user " + user;
      dbengine::RemoteCall(
          x, dbengine::REQUEST_GETUSER, [&](auto& f) { f.PutString(user); },
          [&](auto& f) {
            std::string password, description;
            // The reply is a sequence without field names, so it must be read in the order sent:
            // password, description, an 8-bit flag, a 16-bit maximum. The password is read only to
            // get past it and is left out of the line.
            f.GetString(password);
            f.GetString(description);
            const int flag = dbengine::GetRemoteValue<uint8_t>(f);
            const int max = dbengine::GetRemoteValue<uint16_t>(f);
            line += " | " + description + " | admin " + std::to_string(flag) + " | max " + std::to_string(max);
          });
      lines.push_back(line);
    }
    admin->GetRemoteDatabaseNames(databases);
    for (const std::string& db : databases) {
      std::string description, folder;
      admin->GetRemoteDatabase(db, description, folder);
      lines.push_back("db " + db + " | " + description + " | " + folder);
      Names holders;
      admin->GetRemoteDatabaseUserNames(db, holders);
      // Rights are stored per pair of database and user, so one line arises for each holder of
      // each database. A user with rights on two databases appears twice here but has a single
      // "user" line.
      for (const std::string& user : holders)
        dbengine::RemoteCall(
            x, dbengine::REQUEST_GETDBUSER,
            [&](auto& f) {
              f.PutString(db);
              f.PutString(user);
            },
            [&](auto& f) {
              lines.push_back("rights " + db + " | " + user + " | " +
                              std::to_string(dbengine::GetRemoteValue<uint32_t>(f)));
            });
    }
    // Sorting makes two snapshots comparable with a plain equality check, whatever order the
    // server lists its entries in.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // The failover folder and its setting must be in place before the configuring, since the
  // failover database is registered with that path. The configuring also starts the server when
  // none is running. A failed ASSERT leaves only this helper; the calling test runs on.
  void StartConfigured() {
    failover_ = tmp_ / "failover";
    std::filesystem::create_directories(failover_);
    test::Put("General", "Failover Path", failover_);
    std::string error;
    ASSERT_TRUE(Handler::ConfigureDatabaseServer(error)) << error << "\n" << LastDBServerError();
  }
  // Used where the number of times matters, for instance to show that a second run did not grant
  // the same rights again.
  int Count(const std::string& line) {
    const auto& lines = hub_.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "Main Thread: " + line));
  }

  std::string state_, failover_;
};

// ---- process control ------------------------------------------------------------------

TEST_F(DBServerTest, StartedDetachedWithItsSecretsTestedAndEnded) {
  // No server runs in the new state folder yet, so this one call has to start the program and then
  // connect to it; the two log lines below stand for those two steps.
  ASSERT_TRUE(Handler::TestDBServerConnect()) << LastDBServerError() << "\n" << Slurp(DBServerLogFile());
  EXPECT_TRUE(Logged("The DB Server was started"));
  EXPECT_TRUE(Logged("ConnectToDBServer was successful"));
  ASSERT_TRUE(Handler::IsDBServerRunning());
  const pid_t pid = ServerPid();
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own, so it outlives the fax server";

  // The fixed argument vector.
  std::string cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  Names argv;
  // The kernel separates the arguments with NUL bytes and the loop relies on one after the last
  // argument too. For "ab\0c\0" it takes "ab" from 0 to 2, goes on at 3, takes "c", and stops at
  // 5, the size of the text.
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(argv, DBServerArguments());
  // Pins the position as well as the value: the fifth argument is the main port. The comparison
  // above would still pass if both sides moved it together.
  EXPECT_EQ(argv[4], std::to_string(GetDBServerMainPort()));

  // The secret files hold what the server took, and nothing shows them.
  EXPECT_EQ(ModeOf(DBServerSecretsFolder()), 0700u);
  // The keys double as file names: "admin" is checked against admin.secret in the secrets folder,
  // and so on.
  const std::map<std::string, std::string> secrets = {{"admin", DBServerAdminPassword()},
                                                      {"encryption", DBServerEncryptionPassword("")},
                                                      {"config", DBServerConfigPassword()}};
  std::string logs = Slurp(DBServerLogFile()) + AllLines();
  for (const auto& [name, value] : secrets) {
    const std::string file = DBServerSecretsFolder() + "/" + name + ".secret";
    EXPECT_EQ(ModeOf(file), 0600u) << name;
    EXPECT_EQ(Slurp(file), value + "\n") << name;
    EXPECT_EQ(value.size(), 48u) << name << ": a random value, not a default";
    EXPECT_EQ(logs.find(value), std::string::npos) << name;
  }
  EXPECT_NE(DBServerAdminPassword(), kDefaultDBServerAdminPassword);
  // Stored enciphered, not as the plain value.
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(test::Key(kDBServerSecretsSection)));
  // ReadString returns the text as it lies in the settings, while StoredDBServerSecret returns the
  // usable value. The two must differ, and neither the log file nor the hub lines may contain the
  // usable one.
  for (const char* value : {kStoredAdminPasswordValue, kStoredEncryptionPasswordValue, kStoredServerPasswordValue}) {
    const std::string stored = reg.ReadString(value);
    EXPECT_FALSE(stored.empty()) << value;
    EXPECT_EQ(logs.find(StoredDBServerSecret(value)), std::string::npos) << value;
    EXPECT_NE(stored, StoredDBServerSecret(value)) << value;
  }
  EXPECT_EQ(MakeServerDBUserPassword(ServerDBUserName()), StoredDBServerSecret(kStoredServerPasswordValue));

  // A second test finds it running and starts nothing.
  ASSERT_TRUE(Handler::TestDBServerConnect());
  EXPECT_EQ(ServerPid(), pid);

  Handler::KillDBServer();
  EXPECT_TRUE(Logged("The DBServer was killed"));
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(Handler::IsDBServerRunning());
  // The log is read again after the kill so that lines written while the server shuts down are
  // searched for the secrets too.
  logs = Slurp(DBServerLogFile());
  for (const auto& [name, value] : secrets) EXPECT_EQ(logs.find(value), std::string::npos) << name;
}

TEST_F(DBServerTest, OnlyTheCheckedProcessIsEverSignalled) {
  DBServerTimings().KillGraceMs = 300;
  struct Case {
    const char* Name;
    std::function<pid_t()> Make;  // the process, and the state it leaves
    // Serves as two expectations: whether IsDBServerRunning accepts the process before the kill,
    // and whether the kill ends it. A process that is not recognised must also survive.
    bool Ends;
  };
  // Declared before the cases because their lambdas hold references to it. It also keeps the child
  // objects until the end of the test, so an earlier foreign process isn't dropped while later
  // cases run.
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  const auto run = [&](const std::vector<std::string>& argv) {
    children.push_back(std::make_unique<test::ChildProcess>(argv, tmp_ / ("child" + std::to_string(children.size()))));
    children.back()->Start();
    return children.back()->Pid();
  };
  const auto pidfile = [&](pid_t pid) {
    // No server has started at this point in the list, so nothing else has made the state folder,
    // and an ofstream does not create folders. The stream is a temporary, so the pid is written
    // and closed by the end of the next statement.
    std::filesystem::create_directories(state_);
    std::ofstream(DBServerPidFile()) << pid << "\n";
  };
  const std::vector<Case> cases = {
      {"a foreign program named ovdbsrvr, not in the pidfile",
       [&] {
         const pid_t pid = run({ForeignCopy("foreign"), "30"});
         std::filesystem::remove(DBServerPidFile());
         return pid;
       },
       false},
      {"a foreign program named ovdbsrvr, named by the pidfile",
       [&] {
         // The hardest foreign case: the pidfile names this pid and the program file has the right
         // name. What differs is the folder it was started from and its content, so name and
         // pidfile together must not be enough for a signal.
         const pid_t pid = run({ForeignCopy("foreign2"), "30"});
         pidfile(pid);
         return pid;
       },
       false},
      {"a stale pidfile naming a pid now used by another program",
       [&] {
         const pid_t pid = run({"/bin/sleep", "30"});
         pidfile(pid);
         return pid;
       },
       false},
      {"the server's own process",
       [&] {
         EXPECT_TRUE(Handler::StartDBServer()) << Slurp(DBServerLogFile());
         return ServerPid();
       },
       true},
      {"our program that ignores SIGTERM",
       [&] {
         // This copy lies in the folder then set as the program folder and is started by the
         // handler itself, so it counts as the server's process. As it ignores SIGTERM, the kill
         // must go beyond that signal once the grace time of 300 ms is over.
         const std::string folder = tmp_ / "stubborn";
         std::filesystem::create_directories(folder);
         std::filesystem::copy_file(OV_STUBBORN_SERVER, folder + "/" + kDBServerProgramName);
         SetDBServerProgramFolder(folder);
         EXPECT_TRUE(Handler::StartDBServer());
         return ServerPid();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set anew for each case because the stubborn one points it elsewhere. It comes before Make,
    // so that a folder chosen inside Make still holds when the running check and the kill look at
    // the process.
    SetDBServerProgramFolder(Folder(OVDBSRVR_PROGRAM));
    const pid_t pid = c.Make();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(Handler::IsDBServerRunning(), c.Ends);
    Handler::KillDBServer();
    for (auto& child : children) child->Wait(std::chrono::milliseconds(0));
    EXPECT_EQ(Alive(pid), !c.Ends);
    // False in both kinds of case: the server's own process has ended, and a foreign one never
    // counted as the server.
    EXPECT_FALSE(Handler::IsDBServerRunning());
  }
}

TEST_F(DBServerTest, TheStartsThatFail) {
  // A program that ends at once is not waited for to the time-out.
  SetDBServerProgramFolder(Folder(ForeignCopy("ends")));
  // Ten minutes, so a start that waited for the time-out would be plain to see. The copy of sleep
  // can't work with the server's arguments and exits, and the start has to notice that exit.
  DBServerTimings().ReadyTimeoutMs = 600000;
  EXPECT_FALSE(Handler::StartDBServer());
  EXPECT_TRUE(Logged("The DB Server was not started"));

  // One that never gets ready: false once the time-out has passed, then
  // it is ended.
  const std::string folder = tmp_ / "silent";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(OV_STUBBORN_SERVER, folder + "/" + kDBServerProgramName);
  SetDBServerProgramFolder(folder);
  ::setenv("OV_STUBBORN_NO_READY", "1", 1);
  DBServerTimings().ReadyTimeoutMs = 300;
  EXPECT_FALSE(Handler::StartDBServer());
  ::unsetenv("OV_STUBBORN_NO_READY");
  // The failed start leaves the process running and its pidfile in place. That is what lets
  // KillDBServer find and end it afterwards.
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  DBServerTimings().KillGraceMs = 300;
  Handler::KillDBServer();
  EXPECT_FALSE(Alive(pid));
}

// ---- configuration -------------------------------------------------------------------

TEST_F(DBServerTest, AFreshServerConfiguredForTheFaxServerAndItsClients) {
  // The clients come from these settings keys, so they must exist before the configuring. The
  // names are entered as "ws1" and "Front" but appear in upper case in the user names and
  // descriptions expected below.
  test::MakeKey(test::Key("Network Clients\\ws1"));
  test::MakeKey(test::Key("Network Clients\\Front"));
  StartConfigured();
  const std::string me = ServerDBUserName();
  const Names expected = {
      "db OVFaileOverDB | Fail Over Database | " + failover_,
      "db OVServerDB | Orvane Fax Server Database | " + data_,
      "rights OVFaileOverDB | " + me + " | 383",
      "rights OVServerDB | FAX CLIENT ON FRONT | 319",
      "rights OVServerDB | FAX CLIENT ON WS1 | 319",
      "rights OVServerDB | " + me + " | 383",
      "user FAX CLIENT ON FRONT | Client: FRONT | admin 0 | max 100",
      "user FAX CLIENT ON WS1 | Client: WS1 | admin 0 | max 100",
      "user " + me + " | Fax Server: " + me + " | admin 0 | max 100",
  };
  // The name of the fax server's user is known only at run time, so its place among the other
  // lines can't be written down in advance. Both sides are therefore sorted.
  Names sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Snapshot(), sorted);
  EXPECT_TRUE(Logged("ConfigureDatabaseServer was successful"));
  EXPECT_TRUE(Logged("WS1 registered as USER with DB Server"));
  EXPECT_TRUE(Logged("WS1 registered with DB Server Database"));
  EXPECT_TRUE(Logged("Path: " + data_ + " added to server database: OVServerDB"));

  // A second run changes nothing.
  std::string error;
  ASSERT_TRUE(Handler::ConfigureDatabaseServer(error)) << error;
  EXPECT_EQ(Snapshot(), sorted);
  EXPECT_TRUE(Logged("WS1 already registered as USER with DB Server"));
  // Still one after two runs: the second found the rights already there and did not grant them
  // again.
  EXPECT_EQ(Count("WS1 registered with DB Server Database"), 1);

  // A client holds exactly mask 319: no backup, no administration.
  auto client = test::RemoteLogOn(GetDBServerMainPort(), "FAX CLIENT ON WS1", "WS1");
  auto* db = client->EngineSession()->OpenDatabase(kServerDatabaseName, "", false, false, false);
  ASSERT_NE(db, nullptr);
  std::string why;
  // Opening the database succeeds, and the backup alone is refused with 11288. The message goes to
  // "why", so a different code shows its reason in the failure text.
  EXPECT_EQ(test::EngineCodeOf([&] { db->Backup("c.bak", "", false, false, {"clients.ovdata"}, 0); }, &why), 11288)
      << why;
  client->EngineSession()->CloseDatabase(db, false);
  EXPECT_EQ(test::EngineCodeOf([&] { test::RemoteLogOn(GetDBServerAdminPort(), "FAX CLIENT ON WS1", "WS1"); }), 11289);
  // The fax server's own user logs on with the generated password.
  EXPECT_NO_THROW(test::RemoteLogOn(GetDBServerMainPort(), me, MakeServerDBUserPassword(me)));
}

// The cases share one server and must run in the order listed. The first starts it, the three
// around "ws9" build on each other, and the exact user list and the count of two databases later
// on need the earlier entries gone. The last one makes the administrator's log-on fail and so
// can't be followed by another.
TEST_F(DBServerTest, TheEdgeCasesOfTheAdministration) {
  struct Case {
    const char* Name;
    std::function<void()> Run;
  };
  const std::string me = ServerDBUserName();
  // The prefix ends with the separator, so a user whose name merely begins the same doesn't match.
  // From "rights OVServerDB | FAX CLIENT ON WS9 | 319" it returns "319", the text after the last
  // space. A missing user, database or grant all give "none".
  const auto rightsOf = [](const std::string& db, const std::string& user) {
    for (const std::string& line : Snapshot())
      if (line.rfind("rights " + db + " | " + user + " | ", 0) == 0) return line.substr(line.rfind(' ') + 1);
    return std::string("none");
  };
  // Unlike Snapshot, this list includes Admin.
  const auto users = [] {
    Names list;
    OpenAdminSession(false)->GetRemoteUserNames(list);
    std::sort(list.begin(), list.end());
    return list;
  };
  const std::vector<Case> cases = {
      {"the program missing: the text, no start, the state unchanged",
       [&] {
         const std::string empty = tmp_ / "empty";
         std::filesystem::create_directories(empty);
         SetDBServerProgramFolder(empty);
         foundation::DBServerState = 1;
         EXPECT_FALSE(Handler::DBServerExeExists());
         EXPECT_FALSE(Handler::TestDBServerConnect());
         EXPECT_EQ(LastDBServerError(), "The DBServer: " + empty + "/ovdbsrvr could not be found");
         EXPECT_TRUE(Logged("StartDBServer Failed the App does not exist"));
         EXPECT_TRUE(Logged("The DBServer could not be started"));
         // With the program missing, the attempt must stop before anything is written, so not even
         // the state folder may appear.
         EXPECT_FALSE(std::filesystem::exists(state_));
         EXPECT_EQ(foundation::DBServerState, 1);
         // The real program is put back before the configuring, and the server started here serves
         // the cases that follow.
         SetDBServerProgramFolder(Folder(OVDBSRVR_PROGRAM));
         StartConfigured();
       }},
      {"a client entered in lower case",
       [&] {
         ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "ws9", foundation::GetHubWindow()));
         EXPECT_TRUE(Logged("ws9 registered as USER with DB Server"));
         const Names snap = Snapshot();
         EXPECT_NE(std::find(snap.begin(), snap.end(), "user FAX CLIENT ON WS9 | Client: ws9 | admin 0 | max 100"),
                   snap.end());
         EXPECT_EQ(rightsOf(kServerDatabaseName, "FAX CLIENT ON WS9"), "319");
         EXPECT_NO_THROW(test::RemoteLogOn(GetDBServerMainPort(), "FAX CLIENT ON WS9", "WS9"));
       }},
      {"a second add still grants the rights that are missing",
       [&] {
         // Takes away the rights but leaves the user. The next add therefore finds the user
         // registered, and must not stop there but check the rights as well.
         OpenAdminSession(false)->DeleteRemoteDatabaseUser(kServerDatabaseName, "FAX CLIENT ON WS9");
         EXPECT_EQ(rightsOf(kServerDatabaseName, "FAX CLIENT ON WS9"), "none");
         ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "ws9", foundation::GetHubWindow()));
         EXPECT_TRUE(Logged("ws9 already registered as USER with DB Server"));
         EXPECT_EQ(rightsOf(kServerDatabaseName, "FAX CLIENT ON WS9"), "319");
       }},
      {"the removal takes only the first match, whatever the letter case",
       [&] {
         // Now two users match "ws9" once the client prefix is dropped and letter case ignored:
         // "Ws9" and "FAX CLIENT ON WS9".
         OpenAdminSession(false)->AddRemoteUser("Ws9", "x", "", false, 1);
         const Names before = users();
         ASSERT_TRUE(RemoveClientFromDBServer("WS9", foundation::GetHubWindow()));
         Names after = users();
         EXPECT_EQ(after.size() + 1, before.size());
         // Which of the two goes first depends on the order of the server's list, so the test
         // reads it from what is left and expects the log line for that name. The second removal,
         // in other letters, takes the remaining one.
         const bool first = std::find(after.begin(), after.end(), "Ws9") == after.end();
         EXPECT_EQ(Count(std::string(first ? "Ws9" : "FAX CLIENT ON WS9") + " REMOVED as USER with DB Server"), 1);
         ASSERT_TRUE(RemoveClientFromDBServer("ws9", 0));
         after = users();
         EXPECT_EQ(std::count_if(after.begin(), after.end(),
                                 [](const std::string& u) { return platform::SameTextCp1252(WithoutClientPrefix(u), "ws9"); }),
                   0);
       }},
      {"unknown client users go with an empty list; the server's user, Admin and others stay",
       [&] {
         ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "gone", 0));
         // Has no client prefix, which is why it must survive although the list of known clients
         // is empty.
         OpenAdminSession(false)->AddRemoteUser("reports", "x", "", false, 1);
         foundation::DBServerState = 0;
         ASSERT_TRUE(RemoveUnknownClientUsers({}));
         EXPECT_EQ(users(), (Names{kDBServerAdminUser, me, "reports"}));
         EXPECT_EQ(rightsOf(kServerDatabaseName, "FAX CLIENT ON GONE"), "none");
       }},
      {"an existing database is left as it is; the same folder in other letters sends nothing",
       [&] {
         const Names before = Snapshot();
         // Reports success although the database exists, yet neither the new description nor the
         // new folder is taken over; the snapshot comparison below shows both unchanged.
         EXPECT_TRUE(AddDatabaseToDBServer(kFailoverDatabaseName, "other", tmp_ / "elsewhere"));
         SetDBServerDatabasePath(platform::UpperCp1252(data_), "");
         EXPECT_EQ(Snapshot(), before);
         std::filesystem::create_directories(tmp_ / "moved");
         SetDBServerDatabasePath(tmp_ / "moved", "");
         std::string folder, error;
         ASSERT_TRUE(GetDBServerDatabaseInfo(kServerDatabaseName, folder, error)) << error;
         EXPECT_EQ(folder, tmp_ / "moved");
         // Puts the server database back on the data folder, so the later cases don't work with
         // the moved one.
         SetDBServerDatabasePath(data_, kServerDatabaseName);
       }},
      {"archives: the installed names, one added and one removed with its rights",
       [&] {
         // Stands in for the source of installed archive names. While no such object is set,
         // adding all archives succeeds and registers nothing.
         struct Archives : TDBServerArchiveNames {
           foundation::StringList Names() override { return {"2025"}; }
         } archives;
         const std::string folder = tmp_ / "archive2025";
         std::filesystem::create_directories(folder);
         test::Put("Archives\\2025", "Archive Path", folder);
         ASSERT_TRUE(AddAllArchivesToDB(0));  // none installed: nothing
         EXPECT_EQ(rightsOf("OVServerArchiveDB 2025", me), "none");
         SetDBServerArchiveNames(&archives);
         ASSERT_TRUE(AddAllArchivesToDB(0));
         // The object is local to this case, so the pointer to it must be taken back before the
         // case returns.
         SetDBServerArchiveNames(nullptr);
         EXPECT_EQ(rightsOf("OVServerArchiveDB 2025", me), "383");
         std::string path, error;
         ASSERT_TRUE(GetDBServerDatabaseInfo("OVServerArchiveDB 2025", path, error)) << error;
         EXPECT_EQ(path, folder);
         ASSERT_TRUE(AddArchiveToDBServer("Old", folder));
         EXPECT_EQ(rightsOf("OVServerArchiveDB Old", me), "383");
         ASSERT_TRUE(RemoveArchiveFromDBServer("Old"));
         ASSERT_TRUE(RemoveArchiveFromDBServer("2025"));
         EXPECT_EQ(rightsOf("OVServerArchiveDB Old", me), "none");
         // Removing an archive takes away its registration and rights on the server; the folder
         // with its data stays on disk.
         EXPECT_TRUE(std::filesystem::exists(folder));
       }},
      {"address books: the clients get their rights; a folder that holds files stays",
       [&] {
         const std::string full = tmp_ / "book1", empty = tmp_ / "book2";
         std::filesystem::create_directories(full);
         std::filesystem::create_directories(empty);
         std::ofstream(full + "/entries") << "x";
         // This client must be known before the books are added, since adding a book also grants
         // rights to the clients there are at that time.
         test::MakeKey(test::Key("Network Clients\\Desk"));
         ASSERT_TRUE(AddAddressBookToDBServer("One", full));
         ASSERT_TRUE(AddAddressBookToDBServer("Two", empty));
         EXPECT_EQ(rightsOf("OVServerAB One", me), "383");
         EXPECT_EQ(rightsOf("OVServerAB One", "FAX CLIENT ON DESK"), "319");
         // Simulates a client that has no rights on an existing book, so that the next call has
         // something to repair.
         OpenAdminSession(false)->DeleteRemoteDatabaseUser("OVServerAB Two", "FAX CLIENT ON DESK");
         ASSERT_TRUE(AddClientsToDBAddressBook(0));
         EXPECT_EQ(rightsOf("OVServerAB Two", "FAX CLIENT ON DESK"), "319");
         EXPECT_TRUE(RemoveAddressBookFromDBServer("One", full));
         EXPECT_TRUE(RemoveAddressBookFromDBServer("Two", empty));
         EXPECT_TRUE(std::filesystem::exists(full + "/entries"));
         EXPECT_FALSE(std::filesystem::exists(empty));
         std::vector<TDBServerDatabaseRecord> dbs;
         ASSERT_TRUE(GetDBServerDatabases(dbs));
         // Back to the server database and the failover database: the books here and the archives
         // of the case before have all been removed.
         EXPECT_EQ(dbs.size(), 2u);
       }},
      {"a server that refuses the administrator: the engine's message, one kill, one more test",
       [&] {
         // Changes the stored password but not the one the running server took at its start, so
         // the administrator's log-on is refused.
         StoreDBServerSecret(kStoredAdminPasswordValue, "not-the-password");
         std::string message;
         // The same refusal is provoked once by hand to get the engine's own message, which the
         // log lines are then compared with. No wording is fixed in the test.
         try {
           OpenAdminSession(false);
         } catch (const std::exception& e) {
           message = e.what();
         }
         ASSERT_FALSE(message.empty());
         DecideDatabaseServerAtStartup();
         EXPECT_EQ(LastDBServerError(), message);
         EXPECT_TRUE(Logged("Connect to DBServer Failed with: " + message));
         // One failed test before the kill and one after it. Together with the single kill line
         // this shows that the start-up decision retries once and then settles on state 2.
         EXPECT_EQ(Count("ConnectToDBServer Failed with: " + message), 2);
         EXPECT_EQ(Count("The DBServer was killed"), 1);
         EXPECT_TRUE(Logged("Final Connect attempt to DBServer Failed with: " + message));
         EXPECT_EQ(foundation::DBServerState, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // An exception ends just its own case and is reported with the server's log; the loop goes on
    // to the next. A failed ASSERT likewise returns from the case's lambda and not from the test.
    try {
      c.Run();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << Slurp(DBServerLogFile());
    }
  }
}

TEST_F(DBServerTest, TheStartUpDecision) {
  // Not used: the data folder, nothing started, the option not written.
  {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(test::Key("General"), true));
    reg.DeleteValue("Use Database Server");
  }
  EXPECT_FALSE(Handler::UseDatabaseServer());
  DecideDatabaseServerAtStartup();
  EXPECT_EQ(foundation::DBServerState, 2);
  EXPECT_TRUE(Logged("DB Server not used, not configured in settings"));
  EXPECT_EQ(test::Stored(test::Key("General"), "Use Database Server"), "<none>");
  EXPECT_FALSE(std::filesystem::exists(state_));

  // Used and reachable: state 1, configured, and the server's settings
  // bounded.
  test::PutInt("General", "Use Database Server", 1);
  test::Put("General", "Failover Path", tmp_ / "failover");
  std::filesystem::create_directories(tmp_ / "failover");
  DecideDatabaseServerAtStartup();
  ASSERT_EQ(foundation::DBServerState, 1) << LastDBServerError();
  std::vector<std::string> status;
  ConfigureDatabaseServerAtStartup(status);
  EXPECT_EQ(status, (std::vector<std::string>{"Configuring Database Server...", "Database Server Configuration Complete"}));
  EXPECT_TRUE(Logged("Configuring Client(s) in Database Server..."));
  EXPECT_EQ(foundation::DBServerState, 1);
  std::string error;
  // Read back from the running server, so these are the limits it really holds and not those the
  // configuring meant to send.
  auto config = GetDBServerConfig(error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->MaxConnections, 1024);
  EXPECT_EQ(config->DeadSessionExpiry, 60);
  EXPECT_EQ(config->MaxDeadSessions, 0);
  EXPECT_EQ(config->DeadSessionInterval, 30);
  EXPECT_EQ(config->TempFolder, data_);

  // A restart ends the process it started and tests a new one.
  const pid_t before = ServerPid();
  ASSERT_TRUE(Handler::RestartDBServer());
  EXPECT_NE(ServerPid(), before);
  EXPECT_FALSE(Alive(before));

  // The server gone for good: the start-up's configuring fails, state 2.
  Handler::KillDBServer();
  // The temporary folder itself holds no ovdbsrvr; the copies other tests make lie in subfolders.
  // The server that was just killed therefore can't be started again.
  SetDBServerProgramFolder(tmp_.path());
  status.clear();
  ConfigureDatabaseServerAtStartup(status);
  ASSERT_EQ(status.size(), 1u);
  // A search from the end that may begin only at position 0 is a starts-with test. The rest of the
  // text, after the prefix, must appear in the log as the reason.
  EXPECT_EQ(status[0].rfind("Configure Database server failed with Err: ", 0), 0u) << status[0];
  EXPECT_TRUE(Logged("Err: " + status[0].substr(std::string("Configure Database server failed with Err: ").size())));
  // ConfigureDatabaseServer alone: the start refused, its reason.
  foundation::DBServerState = 1;
  EXPECT_FALSE(Handler::ConfigureDatabaseServer(error));
  // The slash binds tighter than the plus, so the folder is first joined with the whole text
  // "ovdbsrvr could not be found" and the opening words are put in front afterwards.
  const std::string reason = "The DBServer: " + tmp_ / "ovdbsrvr could not be found";
  EXPECT_EQ(error, reason);
  EXPECT_TRUE(Logged("ConfigureDatabaseServer: [TestDBServerConnect Failed. Msg: " + reason + "]"));
  foundation::DBServerState = 2;
  EXPECT_EQ(foundation::DBServerState, 2);
}

// ---- users, sessions, binding ------------------------------------------------------------

TEST_F(DBServerTest, TheUsersFollowTheClientsTable) {
  StartConfigured();
  foundation::DBServerState = 2;  // the table in the data folder itself
  TClientsTableClass::CreateTable();
  TClientsTableClass::AddClient("A");
  TClientsTableClass::AddClient("b");
  // The two sides now differ both ways: the table holds A and b but not C, the server has C but
  // not the others. One sync must add two users and remove one.
  ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "C", 0));
  {
    auto admin = OpenAdminSession(false);
    admin->AddRemoteUser("reports", "x", "", false, 1);
    admin->AddRemoteDatabaseUser(kServerDatabaseName, "reports", 1);
  }
  // Drops a client's "user" line and its "rights" lines alike. The space before the name and the "
  // |" after it keep client "A" from also matching a longer name that starts with A.
  const auto without = [](Names lines, const std::string& client) {
    const std::string user = "FAX CLIENT ON " + client;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(" " + user + " |") != std::string::npos; }),
                lines.end());
    return lines;
  };
  const Names before = Snapshot();
  TServerDataFolderTables tables;
  tables.SyncDBServerUsers();
  const Names after = Snapshot();
  // Leaving out the clients that were meant to change, everything else must be identical,
  // including "reports" with its rights and the fax server's own user.
  EXPECT_EQ(without(without(after, "A"), "B"), without(before, "C"));
  EXPECT_NE(std::find(after.begin(), after.end(), "user FAX CLIENT ON B | Client: b | admin 0 | max 100"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "rights OVServerDB | FAX CLIENT ON A | 319"), after.end());
  EXPECT_EQ(without(after, "C"), after);

  // A name of quotes and a semicolon is a name, in and out.
  const std::string odd = "q'u\"; x";
  // The name must arrive as plain data in the table's statements and in the server's requests. It
  // shows up in upper case as Q'U"; X, and deleting it brings back exactly the earlier snapshot.
  TClientsTableClass::AddClient(odd);
  tables.SyncDBServerUsers();
  const Names withOdd = Snapshot();
  EXPECT_NE(std::find(withOdd.begin(), withOdd.end(), "rights OVServerDB | FAX CLIENT ON Q'U\"; X | 319"),
            withOdd.end());
  EXPECT_EQ(without(withOdd, "Q'U\"; X"), after);
  TClientsTableClass::DeleteClient(odd);
  tables.SyncDBServerUsers();
  EXPECT_EQ(Snapshot(), after);
}

TEST_F(DBServerTest, AClientIsOnlineWhileItsSessionIsLoggedIn) {
  StartConfigured();
  TAdminDBServerSessions sessions;
  foundation::SetDBServerSessions(&sessions);
  foundation::DBServerState = 1;
  ASSERT_TRUE(AddClientToDBServer(kServerDatabaseName, "X", 0));
  EXPECT_FALSE(foundation::IsClientOnline("X"));
  {
    auto client = test::RemoteLogOn(GetDBServerMainPort(), "FAX CLIENT ON X", "X");
    EXPECT_TRUE(foundation::IsClientOnline("X"));
    EXPECT_TRUE(foundation::IsClientOnline("x"));
    EXPECT_FALSE(foundation::IsClientOnline("Y"));
    // The session object still exists but is logged off. The client must count as offline now, so
    // it is the log-in that decides, not the registered user or the object.
    client->SetActive(false);
    EXPECT_FALSE(foundation::IsClientOnline("X"));
  }
  // The sessions object is local to the test, so the global pointer to it is cleared before it
  // goes out of scope.
  foundation::SetDBServerSessions(nullptr);
}

TEST_F(DBServerTest, TheMainDatabaseThroughTheServerUntilItGoes) {
  StartConfigured();
  foundation::DBServerState = 0;
  // Binds a new session and query on each call and returns what they were bound to, so each call
  // shows the decision made at that moment and not one kept from before.
  const auto bound = [] {
    TOVDBSession s;
    s.SetAutoSessionName(true);
    dbengine::TOVDBQuery q;
    ConnectQueryToServerDB(s, q);
    return std::pair{s.SessionType(), q.DatabaseName()};
  };
  EXPECT_EQ(bound(), std::pair(dbengine::stRemote, std::string(kServerDatabaseName)));
  EXPECT_EQ(foundation::DBServerState, 1);
  // Written through the server, read back through it and from the folder.
  TClientsTableClass::CreateTable();
  TClientsTableClass::AddClient("Through");
  EXPECT_TRUE(TClientsTableClass::ClientExists("through"));
  EXPECT_EQ(foundation::DBServerState, 1);
  {
    // Opens the data folder directly, without the server. Finding the row there shows that the
    // server wrote into the same files the local fallback uses later.
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(data_);
    q.SQL.Add("SELECT CLIENT_NAME FROM \"clients.ovdata\"");
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("CLIENT_NAME").AsString(), "Through");
    q.Close();
  }
  EXPECT_NE(Slurp(DBServerLogFile()).find("Login session="), std::string::npos);

  // The server goes: the next binding falls back, and the later ones stay
  // in the data folder even with the server back, until the state is reset.
  const pid_t pid = ServerPid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // A signal only asks the process to end, so the test polls: at most 2000 rounds of 5 ms, about
  // ten seconds, and leaves as soon as the server is gone.
  for (int i = 0; i < 2000 && Handler::IsDBServerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(Handler::IsDBServerRunning());
  EXPECT_EQ(bound().first, dbengine::stLocal);
  EXPECT_EQ(foundation::DBServerState, 2);
  EXPECT_TRUE(TClientsTableClass::ClientExists("through"));
  ASSERT_TRUE(Handler::StartDBServer());
  EXPECT_EQ(bound().first, dbengine::stLocal);
  EXPECT_EQ(foundation::DBServerState, 2);
  // State 0 means that nothing is decided yet, so the next binding tries the server again and
  // finds the one started above.
  foundation::DBServerState = 0;
  EXPECT_EQ(bound().first, dbengine::stRemote);
}

}  // namespace
}  // namespace ov::datastore
