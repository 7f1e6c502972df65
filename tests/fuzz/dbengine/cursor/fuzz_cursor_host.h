// The host of the cursor fuzz targets: one table at a time in the scratch
// folder, opened as the cursor asks; the targets' engine, and the columns of
// their tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/cursor_database.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace ov::fuzz {

// The engine of the target's process; made before the first host.
inline dbengine::TOVDBEngineManager& FuzzEngine() {
  static dbengine::TOVDBEngineManager engine;
  return engine;
}

// A column appended to D: the next number, its stored size, and the offset
// after the last column's value. The reference is for the caller's further
// settings, until the next column is added.
inline dbengine::TOVDBFieldInfo& AddFuzzColumn(dbengine::TOVDBTableDefinition& d, const char* name, uint8_t type,
                                               uint8_t subType = 0, uint16_t size = 0) {
  dbengine::TOVDBFieldInfo f;
  std::memset(static_cast<dbengine::TOVDBFieldDescriptor*>(&f), 0, sizeof(dbengine::TOVDBFieldDescriptor));
  f.FieldNumber = static_cast<uint16_t>(d.Fields.size() + 1);
  dbengine::SetShortText(f.Name, 60, name);
  f.DataType = type;
  f.SubType = subType;
  f.Size = size;
  dbengine::SetFieldPhysicalSize(f);
  f.Offset = d.Fields.empty() ? uint16_t{25}
                              : static_cast<uint16_t>(d.Fields.back().Offset + 1 + d.Fields.back().StoredSize);
  d.Fields.push_back(f);
  return d.Fields.back();
}

// Runs Step; an engine error ends it, as a damaged file may.
template <class F>
void IgnoringEngineErrors(F&& step) {
  try {
    step();
  } catch (const dbengine::EOVDBEngineError&) {
  }
}

class TFuzzCursorHost final : public dbengine::TOVDBCursorDatabase {
 public:
  TFuzzCursorHost() : files_(ScratchFolder()) { files_.Open(); }
  std::string GetDatabaseName() const override { return "fuzz"; }
  dbengine::TOVDBTableManager& OpenTable(std::string_view name, std::string_view display, bool validate,
                                         bool noCount, bool, bool temporary, bool exclusive) override {
    table_ = std::make_unique<dbengine::TOVDBTableManager>(files_, name, display, temporary);
    table_->Exclusive = exclusive;
    table_->Open(noCount, validate);
    return *table_;
  }
  void CloseTable(dbengine::TOVDBTableManager& table, bool discard, bool noCount) override {
    table.Close(discard, noCount);
    table_.reset();
  }
  void AddCursor(dbengine::TOVDBCursor*) override {}
  void RemoveCursor(dbengine::TOVDBCursor*) override {}
  void CommitIfActive() override {}
  bool StrictChangeDetection() const override { return false; }
  uint16_t ProgressSteps() const override { return 0; }
  ov::test::TTestDatabase& Files() { return files_; }

 private:
  ov::test::TTestDatabase files_;
  std::unique_ptr<dbengine::TOVDBTableManager> table_;
};

}  // namespace ov::fuzz
