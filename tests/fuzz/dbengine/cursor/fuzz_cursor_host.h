// The host of the cursor fuzz targets: one table at a time in the scratch
// folder, opened as the cursor asks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/cursor_database.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/fuzz_support.h"

namespace ov::fuzz {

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
