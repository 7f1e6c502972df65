// A fresh table "t" for the import and stream fuzz targets: Code (integer),
// Name (string 20), Due (date), Rate (float), Memo (memo BLOB).
#pragma once

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"

namespace ov::fuzz {

inline void MakeFreshTable(TFuzzCursorHost& host) {
  using namespace dbengine;
  TOVDBTableDefinition d;
  AddFuzzColumn(d, "Code", FIELD_INTEGER);
  AddFuzzColumn(d, "Name", FIELD_STRING, 0, 20);
  AddFuzzColumn(d, "Due", FIELD_DATE);
  AddFuzzColumn(d, "Rate", FIELD_FLOAT);
  AddFuzzColumn(d, "Memo", FIELD_BLOB, SUBTYPE_MEMO);
  d.IndexPageSize = 1024;
  try {
    TOVDBTableManager(host.Files(), "t").DeleteFiles();
  } catch (const EOVDBEngineError&) {
    // none yet
  }
  TOVDBTableManager t(host.Files(), "t");
  t.CreateFiles(d);
  t.Close(false, false);
}

}  // namespace ov::fuzz
