// The database server program as a child of a test: secrets made with
// --make-secrets, a temporary state folder, free loopback ports.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_log_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

class NullSink : public ov::dbengine::TOVDBServerLogSink {
 public:
  void LogEvent(ov::dbengine::TOVDBLogEventType, uint8_t, const std::string&) override {}
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class OvdbsrvrChild : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = tmp_ / "secrets";
    ASSERT_EQ(Run({"--make-secrets", secrets_}), 0);
    state_ = tmp_ / "state";
  }

  std::vector<std::string> SecretArgs() const {
    return {"--encryption-password-file", secrets_ + "/encryption.secret", "--config-password-file",
            secrets_ + "/config.secret", "--admin-password-file", secrets_ + "/admin.secret"};
  }
  std::string Secret(const std::string& name) const { return Slurp(secrets_ + "/" + name + ".secret"); }

  // Runs the program to its end; its exit code.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), OVDBSRVR_PROGRAM);
    ov::test::ChildProcess child(args, tmp_ / ("run" + std::to_string(runs_++) + ".log"));
    child.Start();
    EXPECT_TRUE(child.Wait(std::chrono::seconds(20)));
    lastLog_ = child.Log();
    return child.ExitCode();
  }

  // Starts the server with the secrets on free loopback ports and waits
  // until both listen.
  std::unique_ptr<ov::test::ChildProcess> Start(std::vector<std::string> extra = {}) {
    const std::string ready = tmp_ / ("ready" + std::to_string(runs_));
    std::vector<std::string> args = {OVDBSRVR_PROGRAM, "--state-dir", state_, "--main-port", "0",
                                     "--admin-port", "0", "--ready-file", ready};
    for (const std::string& a : SecretArgs()) args.push_back(a);
    for (const std::string& a : extra) args.push_back(a);
    auto child = std::make_unique<ov::test::ChildProcess>(args, tmp_ / ("server" + std::to_string(runs_++) + ".log"));
    child->Start();
    for (int i = 0; i < 1000 && ::access(ready.c_str(), F_OK) != 0 && child->Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = Slurp(ready);
    int main = 0, admin = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "main=%d admin=%d", &main, &admin), 2) << child->Log();
    mainPort_ = static_cast<uint16_t>(main);
    adminPort_ = static_cast<uint16_t>(admin);
    return child;
  }

  // A configuration file in the state folder, as the server will read it.
  void WriteConfiguration(const std::function<void(ov::dbengine::TOVDBConfigSettings&)>& change) {
    EditConfiguration([&](ov::dbengine::TOVDBServerConfiguration& config) {
      ov::dbengine::TOVDBConfigSettings s = config.GetSettings();
      change(s);
      config.SetSettings(s);
    });
  }
  void EditConfiguration(const std::function<void(ov::dbengine::TOVDBServerConfiguration&)>& change) {
    ::mkdir(state_.c_str(), 0700);
    NullSink sink;
    ov::dbengine::TOVDBServerConfiguration config(engine_, sink);
    config.SetFileName(state_ + "/ovdbsrvr.scf");
    config.SetPassword(Secret("config"));
    config.SetDefaultAdminPassword(Secret("admin"));
    config.Load();
    change(config);
  }

  static bool EventuallyHas(ov::test::ChildProcess& child, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (child.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  ov::test::TempDir tmp_;
  std::string secrets_, state_, lastLog_;
  int runs_ = 0;
  uint16_t mainPort_ = 0, adminPort_ = 0;
  ov::dbengine::TOVDBEngineManager engine_;
};

}  // namespace ov::test
