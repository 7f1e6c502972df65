// The database server program as the fax server runs it: started by the
// process control on free loopback ports in a temporary state folder with
// generated secrets, configured over its administration port, its users
// kept in step with the clients table, its sessions seen by IsClientOnline,
// and the main database's binding through it. Only the checked process is
// ever signalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "dbengine/core/tables/database_manager.h"
#include "foundation/settings/global_state.h"
#include "foundation/state/run_state.h"
#include "foundation/utils/device_facts.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tests/datastore/datastore_support.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/support/child_process.h"

namespace ov::datastore {
namespace {

using dbengine::TOVDBSession;
using Names = std::vector<std::string>;
using Handler = TDBServerHandlerClass;

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

bool Alive(pid_t pid) {
  // A zombie child counts as ended.
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = status.rfind(')');
  return close != std::string::npos && status.size() > close + 2 && status[close + 2] != 'Z';
}

std::string Folder(const std::string& file) { return std::filesystem::path(file).parent_path().string(); }

class DBServerTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    state_ = tmp_ / "state";
    SetDBServerStateFolder(state_);
    SetDBServerProgramFolder(Folder(OVDBSRVR_PROGRAM));
    test::PutInt("General", "Use Database Server", 1);
    test::PutInt("General", "Main Port", FreePort());
    test::PutInt("General", "Admin Port", FreePort());
    auto& t = DBServerTimings();
    t = {};
    t.StopWaitMs = 0;
    t.KillGraceMs = 3000;
    t.PollMs = 5;
    t.ReadyTimeoutMs = 20000;
    t.RequestTimeoutSeconds = 20;
  }
  void TearDown() override {
    DBServerTimings().KillGraceMs = 500;
    Handler::KillDBServer();
    SetDBServerStateFolder("");
    SetDBServerProgramFolder("");
    DataStoreTest::TearDown();
  }

  pid_t ServerPid() { return static_cast<pid_t>(std::atol(Slurp(DBServerPidFile()).c_str())); }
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
    std::filesystem::copy_file("/bin/sleep", folder + "/" + kDBServerProgramName);
    ::chmod((folder + "/" + kDBServerProgramName).c_str(), 0755);
    return folder + "/" + kDBServerProgramName;
  }

  std::string state_;
};

// ---- process control ------------------------------------------------------------------

TEST_F(DBServerTest, StartedDetachedWithItsSecretsTestedAndEnded) {
  ASSERT_TRUE(Handler::TestDBServerConnect()) << LastDBServerError() << "\n" << Slurp(DBServerLogFile());
  EXPECT_TRUE(Logged("The DB Server was started"));
  EXPECT_TRUE(Logged("ConnectToDBServer was successful"));
  ASSERT_TRUE(Handler::IsDBServerRunning());
  const pid_t pid = ServerPid();
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own, so it outlives the fax server";

  // The fixed argument vector.
  std::string cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  Names argv;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(argv, DBServerArguments());
  EXPECT_EQ(argv[4], std::to_string(GetDBServerMainPort()));

  // The secret files hold what the server took, and nothing shows them.
  EXPECT_EQ(ModeOf(DBServerSecretsFolder()), 0700u);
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
  logs = Slurp(DBServerLogFile());
  for (const auto& [name, value] : secrets) EXPECT_EQ(logs.find(value), std::string::npos) << name;
}

TEST_F(DBServerTest, OnlyTheCheckedProcessIsEverSignalled) {
  DBServerTimings().KillGraceMs = 300;
  struct Case {
    const char* Name;
    std::function<pid_t()> Make;  // the process, and the state it leaves
    bool Ends;
  };
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  const auto run = [&](const std::vector<std::string>& argv) {
    children.push_back(std::make_unique<test::ChildProcess>(argv, tmp_ / ("child" + std::to_string(children.size()))));
    children.back()->Start();
    return children.back()->Pid();
  };
  const auto pidfile = [&](pid_t pid) {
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
    SetDBServerProgramFolder(Folder(OVDBSRVR_PROGRAM));
    const pid_t pid = c.Make();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Alive(pid));
    EXPECT_EQ(Handler::IsDBServerRunning(), c.Ends);
    Handler::KillDBServer();
    for (auto& child : children) child->Wait(std::chrono::milliseconds(0));
    EXPECT_EQ(Alive(pid), !c.Ends);
    EXPECT_FALSE(Handler::IsDBServerRunning());
  }
}

TEST_F(DBServerTest, TheStartsThatFail) {
  // The program missing: the text, no start, the state unchanged.
  const std::string empty = tmp_ / "empty";
  std::filesystem::create_directories(empty);
  SetDBServerProgramFolder(empty);
  foundation::DBServerState = 1;
  EXPECT_FALSE(Handler::DBServerExeExists());
  EXPECT_FALSE(Handler::TestDBServerConnect());
  EXPECT_EQ(LastDBServerError(), "The DBServer: " + empty + "/ovdbsrvr could not be found");
  EXPECT_TRUE(Logged("StartDBServer Failed the App does not exist"));
  EXPECT_TRUE(Logged("The DBServer could not be started"));
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_EQ(foundation::DBServerState, 1);

  // A program that ends at once is not waited for to the time-out.
  SetDBServerProgramFolder(Folder(ForeignCopy("ends")));
  DBServerTimings().ReadyTimeoutMs = 600000;
  EXPECT_FALSE(Handler::StartDBServer());
  EXPECT_TRUE(Logged("The DB Server was not started"));

  // One that never gets ready: false once the time-out has passed on the
  // monotonic clock, then it is ended.
  const std::string folder = tmp_ / "silent";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(OV_STUBBORN_SERVER, folder + "/" + kDBServerProgramName);
  SetDBServerProgramFolder(folder);
  ::setenv("OV_STUBBORN_NO_READY", "1", 1);
  DBServerTimings().ReadyTimeoutMs = 5000;
  {
    platform::FakeClock clock;
    std::atomic<bool> done = false;
    std::thread ticker([&] {
      while (!done) {
        clock.Advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_FALSE(Handler::StartDBServer());
    done = true;
    ticker.join();
  }
  ::unsetenv("OV_STUBBORN_NO_READY");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  DBServerTimings().KillGraceMs = 300;
  Handler::KillDBServer();
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace ov::datastore
