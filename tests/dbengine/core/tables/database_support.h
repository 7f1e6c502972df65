// One side of a test between sessions: a session with one database on a
// folder that answers one-line commands, so that the same steps run in
// another session of this process or in a probe process (table_support.h).
//
// Commands (the reply is the engine error code, 0 for success, or a value):
//   read T          T's data header value, read under a read lock ("=" value)
//   write T V       V stored in T's header under a write lock
//   trans T,U       a restricted transaction over T and U, rolled back at once
//   transall        a whole-database transaction, rolled back at once
//   temp N          N temporary names, space-separated
// Tables stay open (counted) once a command used them, so that what a side
// sees comes through change detection, not through a fresh open.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"

namespace ov::test {

class TDatabaseSide {
 public:
  // Fast: waits of the lock file run on a fake clock, so a lock that
  // another side holds fails at once instead of after its time-out.
  TDatabaseSide(dbengine::TOVDBEngineManager& engine, const std::string& directory, bool fast = true)
      : engine_(engine), session_(engine.CreateSession()) {
    database_ = session_->OpenDatabase("", directory, false, false, false);
    if (fast) database_->Locks().SetClock(&clock_);
  }
  ~TDatabaseSide() { engine_.RemoveSession(session_); }

  dbengine::TOVDBSessionManager& Session() { return *session_; }
  dbengine::TOVDBDatabaseManager& Database() { return *database_; }

  dbengine::TOVDBTableManager& Table(const std::string& name) {
    dbengine::TOVDBTableManager*& t = open_[name];
    if (!t) t = database_->OpenTable(name, name, false, false, false, false, false);
    return *t;
  }

  // The header value of T as this side sees it now.
  int32_t Value(const std::string& table) {
    dbengine::TOVDBTableManager& t = Table(table);
    t.ReadLockRefresh();
    const int32_t v = t.DataFile().LastAutoIncValue();
    t.ReadUnlock();
    return v;
  }
  // Inside a transaction of this side: a buffered change of T's header.
  void Change(const std::string& table, int32_t v) {
    dbengine::TOVDBTableManager& t = Table(table);
    t.DataFile().SetLastAutoIncValue(v);
    t.MarkHeadersDirty(true, false, false);
  }

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    std::string out;
    const uint16_t code = ErrorOf([&] {
      if (verb == "read") {
        out = "=" + std::to_string(Value(arg));
      } else if (verb == "write") {
        int32_t v = 0;
        in >> v;
        dbengine::TOVDBTableManager& t = Table(arg);
        t.WriteLockRefresh();
        t.DataFile().SetLastAutoIncValue(v);
        t.MarkHeadersDirty(true, false, false);
        t.FlushBuffers({});
        t.WriteUnlock();
      } else if (verb == "trans" || verb == "transall") {
        std::vector<std::string> names;
        std::stringstream list(arg);
        for (std::string n; std::getline(list, n, ',');) names.push_back(n);
        database_->StartTransaction(false, verb == "trans" ? &names : nullptr);
        database_->Rollback(false);
      } else if (verb == "temp") {
        for (int i = std::stoi(arg); i > 0; --i) out += database_->GetTempTableName() + " ";
      }
    });
    return code != 0 ? std::to_string(code) : out.empty() ? "0" : out;
  }

 private:
  dbengine::TOVDBEngineManager& engine_;
  dbengine::TOVDBSessionManager* session_;
  dbengine::TOVDBDatabaseManager* database_ = nullptr;
  TFakeClock clock_;
  std::map<std::string, dbengine::TOVDBTableManager*> open_;
};

// A probe process with a side of its own on Directory.
inline std::unique_ptr<TProbeProcess> StartSideProcess(const std::string& directory) {
  return std::make_unique<TProbeProcess>([directory]() -> TProbeProcess::THandler {
    auto side = std::make_shared<TDatabaseSide>(*dbengine::GetEngineManager(), directory);
    return [side](const std::string& command) { return side->Run(command); };
  });
}

}  // namespace ov::test
