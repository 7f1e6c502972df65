// Test doubles of the table tests: the database a table manager and a lock
// manager belong to, a clock that runs only when a wait sleeps, a log of the
// file layer's writes and flushes, and a probe process that takes locks on
// command over a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/lock_wait.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::test {

// Time passes only in SleepMs; Yield counts.
class TFakeClock final : public dbengine::TOVDBLockClock {
 public:
  int64_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  void Yield() override { ++yields; }
  int64_t now = 1000;
  int yields = 0;
  std::vector<uint32_t> sleeps;
};

// Every write, flush and folder flush of the file layer, named by file.
class TSyncLog final : public dbengine::TOVDBFileSyncObserver {
 public:
  TSyncLog() { dbengine::SetFileSyncObserver(this); }
  ~TSyncLog() override { dbengine::SetFileSyncObserver(nullptr); }
  void OnWrite(dbengine::TOVDBFileHandle h, int64_t offset, int32_t count) override {
    events.push_back("write " + Name(h) + " " + std::to_string(offset) + " " + std::to_string(count));
  }
  void OnFlush(dbengine::TOVDBFileHandle h, bool metadata) override {
    events.push_back((metadata ? "fsync " : "fdatasync ") + Name(h));
  }
  void OnDirectorySync(const std::string& directory) override { events.push_back("dirsync " + directory); }
  // The events that start with Prefix.
  std::vector<std::string> Only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> events;

 private:
  static std::string Name(dbengine::TOVDBFileHandle h) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
    if (n < 0) return "?";
    return std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename().string();
  }
};

// Appends a record of the tables of Definition-style tests: an integer ID
// column after the null byte at 25.
inline void AppendIdRecord(dbengine::TOVDBTableManager& t, int32_t id) {
  dbengine::TOVDBBuffer* r = nullptr;
  ASSERT_TRUE(t.DataFile().AllocateRecord(nullptr, r));
  std::memcpy(r->Data() + 26, &id, 4);
  r->Data()[25] = 1;
  r->Modified = true;
  t.DataFile().ReleaseBuffer(r);
  t.DataFile().IncRecordCount();
}

// A local database in a folder (or "Memory") with its own lock manager.
class TTestDatabase final : public dbengine::TOVDBTableDatabase {
 public:
  explicit TTestDatabase(std::string directory, std::string name = "testdb")
      : directory_(dbengine::AddTrailingPathDelimiter(directory)),
        name_(std::move(name)),
        inMemory_(dbengine::IsMemoryDatabaseName(directory)),
        locks_(*this) {}

  // Opens the lock file, with Clock for its waits when given.
  TTestDatabase& Open(dbengine::TOVDBLockClock* clock = nullptr) {
    locks_.SetClock(clock);
    locks_.Open();
    return *this;
  }

  std::string DatabaseName() const override { return name_; }
  std::string Directory() const override { return directory_; }
  bool InMemory() const override { return inMemory_; }
  bool ReadOnly() const override { return readOnly; }
  bool KeepTablesOpen() const override { return keepTablesOpen; }
  dbengine::TOVDBDatabaseLockManager* LockManager() override { return &locks_; }
  dbengine::TOVDBTransactionKind TransactionKind() const override { return transaction; }
  const dbengine::TOVDBTableSessionSettings& SessionSettings() const override { return settings; }
  dbengine::TOVDBSessionManager* Session() override { return nullptr; }
  std::vector<const dbengine::TOVDBPassword*> Passwords() override {
    std::vector<const dbengine::TOVDBPassword*> out;
    for (const auto& p : passwords_) out.push_back(p.get());
    return out;
  }
  void AddPassword(std::string_view text) override {
    for (const auto& p : passwords_)
      if (p->SameText(text)) return;
    passwords_.push_back(std::make_unique<dbengine::TOVDBPassword>(nullptr));
    passwords_.back()->SetPassword(text);
  }
  bool AskForPassword(const std::string& /*tableName*/) override {
    ++passwordRequests;
    if (handlerAnswers.empty()) return false;
    AddPassword(handlerAnswers.front());
    handlerAnswers.erase(handlerAnswers.begin());
    return true;
  }

  dbengine::TOVDBDatabaseLockManager& Locks() { return locks_; }

  bool readOnly = false;
  bool keepTablesOpen = false;
  dbengine::TOVDBTransactionKind transaction = dbengine::TOVDBTransactionKind::None;
  dbengine::TOVDBTableSessionSettings settings;
  std::vector<std::string> handlerAnswers;  // what the password handler gives, in turn
  int passwordRequests = 0;

 private:
  std::string directory_;
  std::string name_;
  bool inMemory_;
  std::vector<std::unique_ptr<dbengine::TOVDBPassword>> passwords_;
  dbengine::TOVDBDatabaseLockManager locks_;
};

// A child process that answers one-line commands with one-line replies. The
// child drops every file object it inherited first, so that its locks go
// through descriptors of its own as another program's would.
class TProbeProcess {
 public:
  using THandler = std::function<std::string(const std::string& command)>;

  // Setup runs in the child before the first command; it returns the handler.
  explicit TProbeProcess(const std::function<THandler()>& setup) {
    int toChild[2], toParent[2];
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      dbengine::GetEngineManager()->Files().Clear();
      THandler handler = setup();
      std::string line;
      char c;
      while (::read(toChild[0], &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        const std::string reply = handler(line) + "\n";
        if (::write(toParent[1], reply.data(), reply.size()) < 0) break;
        line.clear();
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    in_ = toParent[0];
    out_ = toChild[1];
  }
  ~TProbeProcess() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t Pid() const { return pid_; }

  // The child's reply, or "timeout" after 60 s without a byte (a loaded
  // machine's fsyncs can stretch a long command far).
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(out_, line.data(), line.size()) < 0) return "write failed";
    std::string reply;
    char c;
    for (;;) {
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "timeout";
      if (::read(in_, &c, 1) != 1) return "closed";
      if (c == '\n') return reply;
      reply += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace ov::test
