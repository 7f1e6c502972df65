// Fixtures of the server tests: a log sink that keeps its entries, and a
// configuration on an engine manager with its file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_log_sink.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine::test {

struct LogEntry {
  TOVDBLogEventType Type;
  uint8_t Category;
  std::string Text;
  bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << "{" << static_cast<int>(e.Type) << ", " << static_cast<int>(e.Category) << ", \"" << e.Text << "\"}";
}

// Thread-safe: event threads write to it.
class RecordingLogSink : public TOVDBServerLogSink {
 public:
  void LogEvent(TOVDBLogEventType type, uint8_t category, const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    entries_.push_back({type, category, text});
  }
  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = MakeConfig(); }

  // A configuration of the file "server.scf" in the temporary folder, loaded.
  std::unique_ptr<TOVDBServerConfiguration> MakeConfig(const std::string& password = "file password") {
    auto c = std::make_unique<TOVDBServerConfiguration>(engine_, log_);
    c->SetFileName(File());
    c->SetPassword(password);
    c->SetDefaultAdminPassword("Start-Pw1");
    c->Load();
    return c;
  }
  std::string File() const { return tmp_ / "server.scf"; }
  std::string Path(const std::string& name) const { return tmp_ / name; }

  TOVDBEngineManager engine_;
  RecordingLogSink log_;
  ov::test::TempDir tmp_;
  std::unique_ptr<TOVDBServerConfiguration> config_;
};

}  // namespace ov::dbengine::test
