// A fresh table "t" for the import and stream fuzz targets: Code (integer),
// Name (string 20), Due (date), Rate (float), Memo (memo BLOB).
#pragma once

#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"

namespace ov::fuzz {

inline dbengine::TOVDBEngineManager& FuzzEngine() {
  static dbengine::TOVDBEngineManager engine;
  return engine;
}

inline void MakeFreshTable(TFuzzCursorHost& host) {
  using namespace dbengine;
  struct TColumn {
    const char* name;
    uint8_t type;
    uint16_t size;
  };
  const TColumn columns[] = {{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Due", FIELD_DATE, 0},
                           {"Rate", FIELD_FLOAT, 0},   {"Memo", FIELD_BLOB, 0}};
  TOVDBTableDefinition d;
  uint16_t offset = 25, number = 1;
  for (const TColumn& s : columns) {
    TOVDBFieldInfo f;
    std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
    f.FieldNumber = number++;
    SetShortText(f.Name, 60, s.name);
    f.DataType = s.type;
    f.SubType = s.type == FIELD_BLOB ? SUBTYPE_MEMO : 0;
    f.Size = s.size;
    SetFieldPhysicalSize(f);
    f.Offset = offset;
    offset = static_cast<uint16_t>(offset + 1 + f.StoredSize);
    d.Fields.push_back(f);
  }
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
