// The database server program as a child process: its options, secret files
// and lock, the refusals of the connect, reconnect and login requests with
// their log lines, and the stop on SIGTERM with clients connected.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/ovdbsrvr/program.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_thread.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ov::dbengine::TOVDBEngineManager;
using ov::dbengine::TOVDBMessageWriter;
using ov::dbengine::test::RawClient;
using ov::test::ChildProcess;
using ov::test::ModeOf;
using ov::test::NullSink;
using ov::test::Slurp;
using OvdbsrvrTest = ov::test::OvdbsrvrChild;

TEST_F(OvdbsrvrTest, SecretsOptionsAndKeysAreChecked) {
  for (const char* name : {"encryption", "config", "admin"})
    EXPECT_EQ(ModeOf(secrets_ + "/" + name + ".secret"), 0600u) << name;
  EXPECT_EQ(ModeOf(secrets_), 0700u);
  EXPECT_EQ(Run({"--make-secrets", secrets_}), 2);  // existing secrets stay
  EXPECT_EQ(Secret("admin").size(), 48u);
  EXPECT_NE(Secret("admin"), Secret("config"));

  const std::string loose = tmp_ / "loose.secret";
  ov::test::WriteFile(loose, "secret\n");
  ::chmod(loose.c_str(), 0644);
  EXPECT_EQ(Run({"--state-dir", state_, "--main-port", "0", "--admin-port", "0", "--encryption-password-file", loose,
                 "--config-password-file", loose, "--admin-password-file", loose}),
            2);
  EXPECT_NE(lastLog_.find("mode 0600"), std::string::npos) << lastLog_;
  // No secrets: refused unless asked for.
  EXPECT_EQ(Run({"--state-dir", state_, "--main-port", "0", "--admin-port", "0"}), 2);
  EXPECT_NE(lastLog_.find("built-in passwords"), std::string::npos) << lastLog_;
  EXPECT_EQ(Run({"--no-such-option", "1"}), 2);
  const std::string config = tmp_ / "server.conf";
  ov::test::WriteFile(config, "# ports\nmain-port = 0\nno-such-key = 1\n");
  EXPECT_EQ(Run({"--config", config}), 2);
  EXPECT_NE(lastLog_.find("no-such-key"), std::string::npos) << lastLog_;
  EXPECT_EQ(::access(state_.c_str(), F_OK), -1);  // nothing was made before the checks
}

TEST_F(OvdbsrvrTest, StartsOnceLogsInAndStopsOnSigterm) {
  auto server = Start();
  EXPECT_EQ(ModeOf(state_), 0700u);
  // A second start on the same state folder.
  std::vector<std::string> again = {"--state-dir", state_, "--main-port", "0", "--admin-port", "0"};
  for (const std::string& a : SecretArgs()) again.push_back(a);
  EXPECT_EQ(Run(again), 1);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(engine_, mainPort_, Secret("encryption")));
    ASSERT_EQ(clients.back()->Connect(44500, i % 2 == 0), 0);
    ASSERT_EQ(clients.back()->Login("Admin", Secret("admin")), 0);
  }
  // A change the server keeps in its configuration file.
  clients[0]->Send(ov::dbengine::server::REQUEST_CHANGEPASSWORD, [](TOVDBMessageWriter& w) {
    w.PutString("Admin");
    w.PutString("Changed-Pw2");
  });
  EXPECT_EQ(clients[0]->ReplyCode(), 0);

  const auto t0 = std::chrono::steady_clock::now();
  ::kill(server->Pid(), SIGTERM);
  ASSERT_TRUE(server->Wait(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(server->ExitCode(), 0) << server->Log();
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(1000));
  const std::string log = server->Log();
  EXPECT_NE(log.find("Connection accepted"), std::string::npos);
  EXPECT_NE(log.find("[6] Login"), std::string::npos);
  for (const char* secret : {"encryption", "config", "admin"})
    EXPECT_EQ(log.find(Secret(secret)), std::string::npos) << secret;
  EXPECT_EQ(log.find("Changed-Pw2"), std::string::npos);

  // The lock is free, the pidfile gone, the configuration on disk.
  const int lock = ::open((state_ + "/ovdbsrvr.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
  EXPECT_EQ(::access((state_ + "/ovdbsrvr.pid").c_str(), F_OK), -1);
  NullSink sink;
  ov::dbengine::TOVDBServerConfiguration config(engine_, sink);
  config.SetFileName(state_ + "/ovdbsrvr.scf");
  config.SetPassword(Secret("config"));
  config.Load();
  EXPECT_TRUE(config.CheckLogin("Admin", "Changed-Pw2"));
}

TEST_F(OvdbsrvrTest, RefusalsAnswerAndLog) {
  {
    auto server = Start({"--encrypted-only"});
    struct Case {
      int64_t Version;
      bool Encrypted;
      uint16_t Code;
    };
    for (const Case& c : std::vector<Case>{
             {39999, true, 11286}, {50000, true, 11286}, {40000, true, 0}, {49999, true, 0}, {44500, false, 11277}}) {
      RawClient client(engine_, mainPort_, Secret("encryption"));
      EXPECT_EQ(client.Connect(c.Version, c.Encrypted), c.Code) << c.Version;
    }
    EXPECT_TRUE(EventuallyHas(*server, "warning [17] Connection rejected, incorrect client version"));
    EXPECT_TRUE(EventuallyHas(*server, "warning [16] Connection rejected, encrypted connection required"));

    // Another key, and reconnects that do not name the session.
    RawClient holder(engine_, mainPort_, Secret("encryption"));
    ASSERT_EQ(holder.Connect(44500, true), 0);
    RawClient otherKey(engine_, mainPort_, "some other password");
    const std::vector<uint8_t> block = otherKey.LoginBlock("Admin", Secret("admin"));
    EXPECT_EQ(holder.LoginWithBlock(block, static_cast<uint32_t>(block.size())), 11287);
    EXPECT_TRUE(EventuallyHas(*server, "warning [12] Invalid login"));
    ASSERT_EQ(holder.Login("Admin", Secret("admin")), 0);
    {
      RawClient old(engine_, mainPort_, Secret("encryption"));
      EXPECT_EQ(old.Reconnect(43700, holder.SessionID, "", true), 11280);
      RawClient other(engine_, mainPort_, Secret("encryption"));
      EXPECT_EQ(other.Reconnect(44500, holder.SessionID, "{not-the-identity}", true), 11280);
    }
    EXPECT_TRUE(EventuallyHas(*server, "warning [9] Re-connection rejected, session not found"));
    holder.Send(ov::dbengine::REQUEST_DELALLPASSWORDS);
    EXPECT_EQ(holder.ReplyCode(), 0);  // still connected
    ::kill(server->Pid(), SIGTERM);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(10)));
  }
  {
    WriteConfiguration([](ov::dbengine::TOVDBConfigSettings& s) {
      s.MaxConnections = 1;
      s.AllowedAddresses = {"*"};
    });
    auto server = Start();
    RawClient first(engine_, mainPort_, Secret("encryption"));
    ASSERT_EQ(first.Connect(44500), 0);
    RawClient second(engine_, mainPort_, Secret("encryption"));
    EXPECT_EQ(second.Connect(44500), 11282);
    EXPECT_TRUE(EventuallyHas(*server, "warning [11] Connection rejected, max connections reached"));
    ::kill(server->Pid(), SIGTERM);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(10)));
  }
  {
    WriteConfiguration([](ov::dbengine::TOVDBConfigSettings& s) {
      s.MaxConnections = 100;
      s.AllowedAddresses = {"10.*"};
    });
    auto server = Start();
    RawClient client(engine_, mainPort_, Secret("encryption"));
    EXPECT_EQ(client.Connect(44500), 11283);
    EXPECT_TRUE(EventuallyHas(*server, "warning [10] Connection rejected, address is blocked"));
    ::kill(server->Pid(), SIGTERM);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(10)));
    EXPECT_EQ(server->ExitCode(), 0);
  }
}

TEST(OvdbsrvrLogRing, KeepsTheNewestNumberedFromTheOldest) {
  ov::ovdbsrvr::LogRing ring(3);
  for (uint8_t i = 1; i <= 5; ++i) {
    ov::dbengine::TOVDBServerLogRecord r{};
    r[9] = i;
    ring.Add(r);
  }
  EXPECT_EQ(ring.Count(), 3);
  EXPECT_EQ(ring.Record(1)[9], 3);
  EXPECT_EQ(ring.Record(3)[9], 5);
  EXPECT_EQ(ring.Record(0)[9], 0);
  EXPECT_EQ(ring.Record(4)[9], 0);
}

TEST(OvdbsrvrOptions, FileThenCommandLine) {
  ov::test::TempDir tmp;
  const std::string config = tmp / "server.conf";
  ov::test::WriteFile(config, "main-port = 1234\nadmin-port=1235\n\n  # note\nencrypted-only = true\nmax-message-size = 8192\n"
                      "exchange-dir = backups\ntable-data-extension = .ovdata\n");
  std::vector<std::string> args = {"ovdbsrvr", "--config", config, "--main-port", "99"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ov::ovdbsrvr::ProgramOptions o;
  std::string error;
  ASSERT_TRUE(ov::ovdbsrvr::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
  EXPECT_EQ(o.MainPort, 99);
  EXPECT_EQ(o.AdminPort, 1235);
  EXPECT_TRUE(o.EncryptedOnly);
  EXPECT_EQ(o.MaxMessageSize, 8192u);
  EXPECT_EQ(o.ExchangeDir, "backups");
  EXPECT_EQ(o.TableFiles.TableDataExtension, ".ovdata");
  EXPECT_EQ(o.TableFiles.TableIndexExtension, ".idx");
  EXPECT_EQ(ov::ovdbsrvr::ProgramOptions().ExchangeDir, "exchange");
  EXPECT_EQ(o.MainAddress, "127.0.0.1");
  EXPECT_EQ(o.AdminAddress, "127.0.0.1");
  for (const char* bad : {"main-port = 70000", "max-message-size = 12", "encrypted-only = maybe", "config = x",
                          "= 3", "main-address =", "exchange-dir =", "table-blob-extension = blb",
                          "table-index-extension = ./../x", "table-data-extension = ."}) {
    ov::ovdbsrvr::ProgramOptions p;
    EXPECT_FALSE(ov::ovdbsrvr::ParseOptionsText(bad, p, error)) << bad;
  }
}

}  // namespace
