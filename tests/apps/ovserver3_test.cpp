// The fax server as real processes: one running, second starts relaying to
// it, one server per settings, its orderly quit, damaged and unwritable
// settings, a crash and a stranger on the relay socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "datastore/access/data_engine.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/query/query.h"
#include "platform/registry.h"
#include "platform/single_instance.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerProcessTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    runtime_ = tmp_ / "run";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("HOME", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    servers_.clear();
    ::unsetenv("XDG_RUNTIME_DIR");
    TempEnvTest::TearDown();
  }

  test::ChildProcess& Start(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), OVSERVER3_PROGRAM);
    servers_.push_back(std::make_unique<test::ChildProcess>(args, tmp_ / log));
    servers_.back()->Start();
    return *servers_.back();
  }
  // Waits until the log holds `text` at least `count` times.
  static bool WaitForLine(const test::ChildProcess& p, const std::string& text, int count = 1,
                          std::chrono::milliseconds bound = 20s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (Occurrences(p.Log(), text) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  test::ChildProcess& StartRunning(const std::string& log) {
    test::ChildProcess& server = Start({}, log);
    EXPECT_TRUE(WaitForLine(server, "Orvane Fax Server running, process")) << server.Log();
    return server;
  }
  // A second start that must end by itself at once, with 0.
  void SecondStart(const std::vector<std::string>& args, const std::string& log) {
    test::ChildProcess& second = Start(args, log);
    ASSERT_TRUE(second.Wait(10s)) << "a second start did not end";
    EXPECT_EQ(second.ExitCode(), 0) << second.Log();
  }
  std::string RegistryFile() const { return configDir_ + "/HKEY_CURRENT_USER.reg"; }
  struct FileState {
    std::string content;
    int64_t mtime;
    bool operator==(const FileState&) const = default;
  };
  FileState RegistryState() const {
    struct stat st {};
    ::stat(RegistryFile().c_str(), &st);
    return {test::ReadFile(RegistryFile()), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  std::string runtime_;
  std::vector<std::unique_ptr<test::ChildProcess>> servers_;
};

TEST_F(ServerProcessTest, SecondStartsRelayAndEndAtOnceWithoutTouchingTheSettings) {
  test::ChildProcess& first = StartRunning("first.log");
  const FileState before = RegistryState();
  ASSERT_FALSE(before.content.empty());
  struct Case {
    std::vector<std::string> args;
    const char* answer;
  } cases[] = {
      {{"STOP"}, "Stop requested"},
      {{"stop"}, "Stop requested"},
      {{"QUIT", "x"}, "Show requested"},
      {{"-startup"}, "Show requested"},
      {{}, "Show requested"},
  };
  int shows = 0, stops = 0;
  for (const auto& c : cases) {
    const bool stop = std::string(c.answer) == "Stop requested";
    SecondStart(c.args, "second.log");
    EXPECT_TRUE(WaitForLine(first, c.answer, stop ? ++stops : ++shows)) << first.Log();
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(RegistryState() == before) << "a second start wrote the settings";
  }
  EXPECT_EQ(Occurrences(first.Log(), "External Quit Message Received"), 0);

  SecondStart({"quit"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 0) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "[Main Thread] External Quit Message Received"), 1) << first.Log();
}

TEST_F(ServerProcessTest, QuitSavesTheSettingsButKeepsTheModemKeys) {
  test::ChildProcess& first = StartRunning("first.log");
  EXPECT_NE(Occurrences(first.Log(), "express setup wizard is not available"), 0) << "a first run";
  EXPECT_EQ(Occurrences(first.Log(), "Creating Database (if not exists)..."), 1) << first.Log();
  EXPECT_TRUE(fs::is_directory(tmp_ / "root/faxserver3/Data/Archive")) << "the data folder is prepared";
  // Changed behind the running server's back: its own copy goes back at
  // the end, except the modem keys, which the orderly quit leaves alone.
  test::PutInt("General", "Start Minimized", 1);
  test::Put("Modems\\Modem 1", "Modem Name", "written while it ran");
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 0) << first.Log();
  EXPECT_EQ(test::Stored(test::Key("General"), "Start Minimized"), "0");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Modem Name"), "written while it ran");
  // An ordinary quit has nothing to report: no error record, no failed save.
  EXPECT_EQ(Occurrences(first.Log(), "EMsg:"), 0) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "not saved"), 0) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "Warning"), 0) << first.Log();
  // The splash lines carry the log's time stamp alone.
  EXPECT_GT(Occurrences(first.Log(), "[Splash] Loading General Options..."), 0) << first.Log();
  EXPECT_FALSE(std::regex_search(first.Log(), std::regex("\\[Splash\\] [0-9]{2}/[0-9]{2}/[0-9]{4} "))) << first.Log();
}

TEST_F(ServerProcessTest, SigtermIsTheOrderlyQuit) {
  test::ChildProcess& first = StartRunning("first.log");
  test::PutInt("General", "Start Minimized", 1);
  ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 0) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "External Quit Message Received"), 1);
  EXPECT_EQ(test::Stored(test::Key("General"), "Start Minimized"), "0");
}

TEST_F(ServerProcessTest, AfterACrashANewStartTakesOver) {
  test::ChildProcess& first = StartRunning("first.log");
  ASSERT_EQ(::kill(first.Pid(), SIGKILL), 0);
  ASSERT_TRUE(first.Wait(10s));
  ASSERT_TRUE(fs::exists(platform::RelaySocketFile(configDir_))) << "the crash leaves its socket behind";
  test::ChildProcess& next = StartRunning("next.log");
  EXPECT_EQ(Occurrences(next.Log(), "running already"), 0) << next.Log();
  SecondStart({"-startup"}, "show.log");
  EXPECT_TRUE(WaitForLine(next, "Show requested")) << next.Log();
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(next.Wait(20s)) << next.Log();
  EXPECT_EQ(next.ExitCode(), 0);
}

// The failover tables are made at start in the data folder's "FailOverData";
// a start that finds rows in them raises the alert.
TEST_F(ServerProcessTest, AStartRaisesTheFailoverAlertOnlyWhileTheFailoverTablesHoldRows) {
  const fs::path failover = tmp_ / "root/faxserver3/Data/FailOverData";
  for (const bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "a row waits" : "empty");
    if (rows) {
      dbengine::TOVDBEngine& engine = *dbengine::GetEngine();
      engine.SetActive(false);
      datastore::ApplyDataEngineSettings(engine);
      engine.SetActive(true);
      dbengine::TOVDBQuery q;
      q.SetDatabaseName(failover.string());
      q.SQL.Add("INSERT INTO \"ovssent.ovdata\" (FS_SENTTO) VALUES('waiting')");
      q.ExecSQL();
      q.Close();
      engine.SetActive(false);
      dbengine::ReleaseEngine();
    }
    test::ChildProcess& server = StartRunning(rows ? "second.log" : "first.log");
    for (const char* file : {"ovsrecv.ovdata", "ovssent.ovdata"}) EXPECT_TRUE(fs::exists(failover / file)) << file;
    SecondStart({"QUIT"}, "quit.log");
    ASSERT_TRUE(server.Wait(20s)) << server.Log();
    EXPECT_EQ(Occurrences(server.Log(), "[Fail Over] The failover tables hold faxes"), rows ? 1 : 0) << server.Log();
    EXPECT_EQ(Occurrences(server.Log(), "EMsg:"), 0) << server.Log();
  }
}

TEST_F(ServerProcessTest, ARelayConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::ChildProcess& first = StartRunning("first.log");
  // Modes widened by mistake let the stranger reach the socket at all.
  ::chmod(configDir_.c_str(), 0755);
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(platform::RelaySocketFile(configDir_).c_str(), 0666);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The server may close the connection before the command is written,
    // so only the connection itself is the child's to prove.
    const std::string path = platform::RelaySocketFile(configDir_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    (void)::send(fd, "QUIT\n", 5, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the stranger could not connect";
  EXPECT_TRUE(WaitForLine(first, "A relay connection of user 65534 was refused")) << first.Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Occurrences(first.Log(), "External Quit Message Received"), 0);
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s));
  EXPECT_EQ(first.ExitCode(), 0);
}


// The lines of a log, without the empty one after the last newline.
std::vector<std::string> LinesOf(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST_F(ServerProcessTest, ADamagedSettingsFileEndsTheStartWithOneLineAndStaysAsItIs) {
  const std::string ok = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Orvane Software]\r\n\"Name\"=\"value\"\r\n";
  std::string randomBytes;
  for (int i = 0; i < 64; ++i) randomBytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
  struct Case {
    const char* what;
    const char* root;
    std::string content;
    const char* line;  // the line the message names
  } cases[] = {
      {"truncated in a key line", "HKEY_CURRENT_USER", ok.substr(0, 30), "line 3"},
      {"a text without its closing quote", "HKEY_CURRENT_USER", ok.substr(0, ok.size() - 3) + "\r\n", "line 4"},
      {"random bytes", "HKEY_CURRENT_USER", randomBytes, "line 1"},
      {"empty", "HKEY_CURRENT_USER", "", "line 1"},
      {"no REGEDIT4 line", "HKEY_CURRENT_USER", ok.substr(10), "line 1"},
      {"the other root, without its first line", "HKEY_LOCAL_MACHINE", ok.substr(10), "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = configDir_ + "/" + c.root + ".reg";
    test::WriteFile(file, c.content);
    test::ChildProcess& server = Start({}, "damaged.log");
    ASSERT_TRUE(server.Wait(10s)) << server.Log();
    EXPECT_NE(server.ExitCode(), 0) << server.Log();
    EXPECT_NE(server.ExitCode(), -1) << "ended by a signal";
    const std::vector<std::string> lines = LinesOf(server.Log());
    ASSERT_EQ(lines.size(), 1u) << server.Log();
    EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(c.line) + ":"), std::string::npos) << lines[0];
    EXPECT_EQ(test::ReadFile(file), c.content) << "the file was changed";
    fs::remove(file);
  }
}

TEST_F(ServerProcessTest, AQuitThatCannotSaveTheSettingsSaysSoOnceAndFails) {
  test::ChildProcess& first = StartRunning("first.log");
  // The folder is gone and a file stands in its place: not even root can
  // write there.
  const std::string away = configDir_ + ".away";
  fs::rename(configDir_, away);
  test::WriteFile(configDir_, "");
  ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
  const bool ended = first.Wait(20s);
  fs::remove(configDir_);
  fs::rename(away, configDir_);
  ASSERT_TRUE(ended) << first.Log();
  EXPECT_EQ(first.ExitCode(), 2) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "not saved"), 1) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "its settings were not saved in " + configDir_ + ": Not a directory"), 1)
      << first.Log();
}

TEST_F(ServerProcessTest, ASettingsFileDamagedWhileItRanIsNotSavedOver) {
  test::ChildProcess& first = StartRunning("first.log");
  const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\n";
  test::WriteFile(RegistryFile(), damaged);
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 2) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "Malformed registry file"), 1) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(), "its settings were not saved in " + configDir_ + ": Malformed registry file " +
                                         RegistryFile() + ", line 2:"),
            1)
      << first.Log();
  EXPECT_EQ(test::ReadFile(RegistryFile()), damaged);
}

TEST_F(ServerProcessTest, ADataFolderThatCannotBeMadeIsOneWarningAndTheServerRuns) {
  test::WriteFile(tmp_ / "plain-file", "");
  const std::string root = tmp_ / "plain-file/root";
  ::setenv("OV_ROOT", root.c_str(), 1);
  test::ChildProcess& first = StartRunning("first.log");
  EXPECT_EQ(Occurrences(first.Log(), "Warning"), 1) << first.Log();
  EXPECT_EQ(Occurrences(first.Log(),
                        "Warning: the data folder " + root + "/faxserver3/Data cannot be made or written: Not a directory"),
            1)
      << first.Log();
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 0) << first.Log();
}

TEST_F(ServerProcessTest, OneServerPerSettingsWhateverTheRuntimeFolder) {
  test::ChildProcess& first = StartRunning("first.log");
  {
    // Another login of the same user: an ssh session, su.
    const std::string other = tmp_ / "other-run";
    fs::create_directories(other);
    ::chmod(other.c_str(), 0700);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", other.c_str());
    SecondStart({"-startup"}, "second.log");
    EXPECT_EQ(Occurrences(servers_.back()->Log(), "running already"), 1) << servers_.back()->Log();
    EXPECT_TRUE(WaitForLine(first, "Show requested")) << first.Log();
    test::ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
    SecondStart({"STOP"}, "third.log");
    EXPECT_TRUE(WaitForLine(first, "Stop requested")) << first.Log();
  }
  {
    // Settings of its own make a server of its own.
    const std::string own = tmp_ / "own-config";
    test::ScopedEnv config("OV_CONFIG_DIR", own.c_str());
    test::ChildProcess& second = StartRunning("own.log");
    EXPECT_EQ(Occurrences(second.Log(), "running already"), 0) << second.Log();
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(fs::exists(own + "/HKEY_CURRENT_USER.reg"));
    SecondStart({"QUIT"}, "quit-own.log");
    ASSERT_TRUE(second.Wait(20s)) << second.Log();
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_TRUE(first.Running()) << "the quit went to the server of those settings only";
  }
  SecondStart({"QUIT"}, "quit.log");
  ASSERT_TRUE(first.Wait(20s)) << first.Log();
  EXPECT_EQ(first.ExitCode(), 0);
}

}  // namespace
}  // namespace ov
