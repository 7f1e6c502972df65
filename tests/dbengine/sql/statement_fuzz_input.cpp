/*
 * Prepares one SQL text under a setting packed into a byte and aborts the process when the outcome
 * breaks a rule. The byte-level entry splits its input and hands both parts to the other one,
 * which sets the engine, builds a statement over a fake host, parses, and checks the kind, the
 * counts and the markers. The server flag sits on the engine all inputs share, so its old value is
 * put back before returning.
 */
#include "tests/dbengine/sql/statement_fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine::test {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// The process's engine; a program without one (the fuzz target) gets one
// of its own, made once.
TOVDBEngineManager& Engine() {
  if (TOVDBEngineManager* existing = GetEngineManager()) return *existing;
  static TOVDBEngineManager* own = [] {
    auto* made = new TOVDBEngineManager();
    made->Settings.TableDataExtension = ".ovdata";
    return made;
  }();
  return *own;
}

void CheckMarkers(const TOVDBStatementManager& statement) {
  const TOVDBObjectList* markers = statement.ParamTokens();
  for (int32_t i = 0; i < markers->Count(); ++i) {
    const auto* m = static_cast<const TOVDBExprToken*>(markers->GetItem(i));
    Check(m->Kind == EXPR_CONSTANT && m->Text == "?", "a parameter marker that is not a \"?\" node");
  }
}

}  // namespace

int RunStatement(uint8_t setting, std::string_view sql) {
  TOVDBEngineManager& engine = Engine();
  const bool server = engine.IsServerEngine;
  engine.IsServerEngine = (setting & 1) != 0;
  FakeHost host;
  TOVDBStatementManager statement(host);
  statement.SetMaxRowCount(-1);
  statement.RequestLive = (setting & 2) != 0;
  int refused = 0;
  try {
    statement.Parse(sql, 1 + (setting >> 4), 1 + ((setting >> 2) & 3));
    Check(statement.ParamCount == statement.ParamTokens()->Count(), "ParamCount differs from the markers");
    Check(statement.StatementKind >= STMT_SELECT && statement.StatementKind <= STMT_COMMIT, "an unknown kind");
    // Walks every member of the representation.
    Check(!Summary(*statement.QueryManager()).empty(), "an empty summary");
    statement.MaskedStatementText();
  } catch (const EOVDBEngineError& e) {
    Check(e.Code() == OVDB_SQLPARSE, "an engine error other than 11949");
    Check(statement.Parser()->CurrentOwner == statement.QueryManager(), "the parser left on a member");
    refused = 1;
  }
  // Runs after a refusal too: the markers that survived the error must still be live nodes.
  CheckMarkers(statement);
  engine.IsServerEngine = server;
  return refused;
}

int RunStatementFuzzInput(const uint8_t* data, size_t size) {
  // An empty input has no setting byte to read.
  if (size == 0) return RunStatement(0, {});
  return RunStatement(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

}  // namespace ov::dbengine::test
