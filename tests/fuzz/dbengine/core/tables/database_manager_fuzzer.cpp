// Fuzz target of table names as SQL texts and remote clients give them: each
// line of the input is a name that an in-memory database is asked about,
// creates, opens, renames and deletes. The engine's errors are allowed; a
// name that is taken must keep every file directly in the database's folder
// and under its file-name part, and the database must be left as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

constexpr const char* kFolder = "Memory/";

void CheckFilesInFolder(TOVDBEngineManager& engine) {
  std::vector<std::string> files;
  engine.Files().GetFileNames(true, "*", files, true, true);
  for (const std::string& f : files) {
    Check(f.rfind(kFolder, 0) == 0, "a file outside the database's folder");
    Check(f.find_first_of("/\\", std::string(kFolder).size()) == std::string::npos,
          "a file below the database's folder");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  if (size > 4096) return 0;
  std::vector<std::string> names(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n')
      names.emplace_back();
    else
      names.back() += static_cast<char>(data[i]);
  }
  TOVDBTableDefinition definition;
  definition.Fields = {ov::test::Column(1, "ID", FIELD_INTEGER, 0, 25)};

  TOVDBSessionManager* session = engine.CreateSession();
  TOVDBDatabaseManager* db = session->OpenDatabase("Memory", kFolder, false, false, false);
  for (const std::string& name : names) {
    try {
      db->TableExists(name, false, false);
      TOVDBTableManager* t = db->CreateTableFiles(name, false, definition);
      Check(db->TableExists(name, true, false), "a created table is not among the open ones");
      db->CloseTable(t, false, false);
      CheckFilesInFolder(engine);
      db->CloseTable(db->OpenTable(name, name, true, false, false, false, false), false, false);
      db->RenameTable(name, *db, false, name + "x");
      CheckFilesInFolder(engine);
      db->DeleteTable(name + "x");
    } catch (const EOVDBEngineError&) {
    }
  }
  Check(db->TableCount() == 0, "a table stayed in the list");
  std::vector<std::string> left;
  db->GetTableNames(left);
  for (const std::string& n : left) {
    try {
      db->DeleteTable(n);
    } catch (const EOVDBEngineError&) {
    }
  }
  session->CloseDatabase(db, false);
  engine.RemoveSession(session);
  return 0;
}
