// Helpers of the statement tests: a host with a fixed database, a prepare
// that gives the error text or nothing, and a compact summary of what a
// statement parsed.
//
// Summary: space-separated items for every member that differs from its
// default, in the order of the representation; tables as
// name@database/correlation, result entries as source>name, clause entries
// by their text, conditions as where/having/on with the dump of their tree
// kept out (the grammar tests look at shapes, the expression tests at trees).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine::test {

class FakeHost : public TOVDBStatementHost {
 public:
  std::string Name = "Data";
  std::string Directory = "/srv/fax/Data";
  std::vector<std::string> Calls;
  bool FailClose = false;
  bool FailRelease = false;

  TOVDBDatabaseManager* Database() override { return nullptr; }
  TOVDBSessionManager* Session() override { return nullptr; }
  std::string DatabaseName() const override { return Name; }
  std::string DatabaseDirectory() const override { return Directory; }
  uint8_t ProgressStepPercent() const override { return 10; }
  void CheckRight(TOVDBDatabaseManager*, uint8_t right) override { Calls.push_back("right " + std::to_string(right)); }
  void CloseCursor(TOVDBCursor*) override {
    Calls.push_back("close cursor");
    if (FailClose) throw std::runtime_error("close failed");
  }
  void DropFilter(TOVDBCursor*, int32_t handle) override { Calls.push_back("drop filter " + std::to_string(handle)); }
  void ReleaseDatabase(TOVDBDatabaseManager*) override {
    Calls.push_back("release database");
    if (FailRelease) throw std::runtime_error("release failed");
  }
};

// An engine error as "code message" (the engine's message text).
inline std::string EngineErrorLine(const EOVDBEngineError& e) {
  return std::to_string(e.Code()) + " " + e.ErrorText();
}

// "" when the text parses, else the error line.
inline std::string PrepareError(TOVDBStatementManager& statement, std::string_view sql, int32_t line = 1,
                                int32_t column = 1) {
  try {
    statement.Parse(sql, line, column);
    return "";
  } catch (const EOVDBEngineError& e) {
    return EngineErrorLine(e);
  }
}

std::string Summary(const TOVDBQueryManager& q);

}  // namespace ov::dbengine::test
