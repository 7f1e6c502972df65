// Fuzz target of statement preparation: a setting byte (bit 0: a live
// result requested) and an SQL text prepared by an engine statement on a
// database of three small tables (items, emp with a BLOB column, other).
//
// A text may be refused only with an engine error; a refused statement
// holds no result cursor and no open source table, and no statement leaves a
// result table behind in the session's private folder once it is gone.
// Texts that name a path or another database (a "/", "\" or ":") are not
// prepared: they would make tables outside the scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace ov::dbengine;

struct TColumn {
  const char* Name;
  uint8_t Type;
  uint16_t Size;
};

struct TPlace {
  TOVDBEngineManager Engine;
  TOVDBSessionManager* Session = nullptr;
  TOVDBDatabaseManager* Database = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> Host;
  std::string Private;

  TPlace() {
    Engine.Settings.TableDataExtension = ".ovdata";
    const std::string root = ov::fuzz::ScratchFolder();
    Engine.Startup("statement_preparation_fuzzer.lck");
    Session = Engine.CreateSession();
    Private = root + "/private";
    std::filesystem::create_directories(Private);
    std::filesystem::create_directories(root + "/data");
    Session->SetSessionPrivateDir(Private);
    Database = Session->OpenDatabase("", root + "/data", false, false, false);
    Host = std::make_unique<TOVDBCursorStatementHost>(*Database);
    Make("items", {{"Qty", FIELD_INTEGER, 0}, {"Price", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 10}}, 1);
    Make("emp", {{"Name", FIELD_STRING, 20}, {"Dept", FIELD_STRING, 10}, {"Salary", FIELD_INTEGER, 0},
                 {"Photo", FIELD_BLOB, 0}, {"Sent", FIELD_DATE, 0}}, 2);
    Make("other", {{"x", FIELD_INTEGER, 0}, {"y", FIELD_INTEGER, 0}}, 0);
  }

  void Make(const char* name, std::initializer_list<TColumn> columns, int16_t indexed) {
    TOVDBCursor c(*Database);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    uint16_t number = 1;
    for (const TColumn& col : columns) {
      TOVDBFieldInfo f;
      std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
      f.FieldNumber = number++;
      SetShortText(f.Name, 60, col.Name);
      f.DataType = col.Type;
      f.Size = col.Size;
      SetFieldPhysicalSize(f);
      d.Columns.push_back(f);
    }
    if (indexed) {
      SetIndexName(d.Indexes[1], "ByColumn");
      d.Indexes[1].KeyFields[0] = indexed;
      d.Indexes[1].KeyFieldCount = 1;
      d.SecondaryIndexCount = 1;
    }
    c.CreateTable(d, false, true);
  }

  size_t PrivateTables() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Private))
      if (e.path().extension() == ".idx" || e.path().extension() == ".ovidx") ++n;
    return n;
  }
};

TPlace& Place() {
  static TPlace* place = new TPlace();
  return *place;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view sql(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (sql.find_first_of("/\\:") != std::string_view::npos) return 0;
  TPlace& place = Place();
  {
    TOVDBStatementManager statement(*place.Host);
    statement.SetMaxRowCount(-1);
    statement.RequestLive = (data[0] & 1) != 0;
    try {
      statement.Prepare(sql, 1, 1);
      ov::fuzz::Check(statement.QueryManager()->StatementKind == statement.StatementKind, "kinds differ");
    } catch (const EOVDBEngineError&) {
      ov::fuzz::Check(statement.GetResultCursor() == nullptr, "a refused statement keeps its result cursor");
      const TOVDBQueryManager& q = *statement.QueryManager();
      for (int32_t i = 0; i < q.SourceTables.Count(); ++i)
        ov::fuzz::Check(q.SourceTables[i]->Cursor == nullptr, "a refused statement keeps a table open");
      ov::fuzz::Check(statement.StatementKind == 0, "a refused statement keeps its kind");
    }
  }
  ov::fuzz::Check(place.PrivateTables() == 0, "a result table outlives its statement");
  return 0;
}
