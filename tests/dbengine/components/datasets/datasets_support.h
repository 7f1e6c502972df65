// Shared by the dataset tests: a database folder with its session and
// database components, tables made from field and index definitions, and
// a dataset that opens (and owns) a cursor on a named table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datasets/dataset.h"
#include "dbengine/components/datasets/field_defs.h"
#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/components/engine/components_support.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

// A dataset on one table of a database, owning its cursor.
class TTableDataSet : public dbengine::TOVDBDataSet {
 public:
  TTableDataSet(dbengine::TOVDBDatabase& database, std::string table) : database_(database), table_(std::move(table)) {}
  ~TTableDataSet() override { Close(); }
  bool Exclusive = false;
  bool ReadOnly = false;
  std::string IndexName;

 protected:
  TCursorHandle CreateHandle() override {
    auto c = std::make_unique<dbengine::TOVDBCursor>(*database_.EngineDatabase());
    c->SetTableName(table_);
    c->Exclusive = Exclusive;
    c->ReadOnly = ReadOnly;
    c->Open();
    if (!IndexName.empty()) c->SetIndexName(IndexName);
    return {c.release(), true};
  }

 private:
  dbengine::TOVDBDatabase& database_;
  std::string table_;
};

// Creates the table from definitions (columns numbered by position).
inline void CreateTable(dbengine::TOVDBDatabase& database, const std::string& name, dbengine::TOVDBFieldDefs& fields,
                        const dbengine::TOVDBIndexDefs& indexes, int32_t blobBlockSize = 512) {
  using namespace dbengine;
  TOVDBCursorTableDefinition d;
  d.BlobBlockSize = blobBlockSize;
  for (int i = 0; i < fields.Count(); ++i) {
    fields.GetItem(i).FieldNo = i + 1;
    TOVDBFieldInfo info;
    BuildFieldDescriptor(info, fields.GetItem(i), i + 1);
    d.Columns.push_back(info);
  }
  int secondary = 0;
  for (int i = 0; i < indexes.Count(); ++i) {
    const TOVDBIndexDef& x = indexes.GetItem(i);
    const int slot = (x.Options() & ixPrimary) ? 0 : ++secondary;
    BuildIndexDescriptor(d.Indexes[static_cast<size_t>(slot)], x, fields);
  }
  d.SecondaryIndexCount = static_cast<uint8_t>(secondary);
  TOVDBCursor c(*database.EngineDatabase());
  c.SetTableName(name);
  c.Exclusive = true;
  c.CreateTable(d, false, true);
}

// A fresh engine, a session and a database on a temporary folder.
class DataSetTest : public ComponentsTest {
 protected:
  void SetUp() override {
    dbengine::GetEngine();
    session_ = std::make_unique<dbengine::TOVDBSession>();
    session_->SetSessionName("data");
    db_ = std::make_unique<dbengine::TOVDBDatabase>(session_.get());
    db_->SetDatabaseName("data");
    db_->SetDirectory(dir_.path());
    db_->Open();
  }
  void TearDown() override {
    db_.reset();
    session_.reset();
    ComponentsTest::TearDown();
  }
  // ID integer (primary), Name string 20 (index ByName), Pages integer,
  // IFT_DATE date, Image BLOB, Note memo.
  void CreateJobs() {
    using namespace dbengine;
    TOVDBFieldDefs f("jobs");
    f.Add("ID", ftInteger, 0, true);
    f.Add("Name", ftString, 20, false);
    f.Add("Pages", ftInteger, 0, false);
    f.Add("IFT_DATE", ftDate, 0, false);
    f.Add("Image", ftBlob, 0, false);
    f.Add("Note", ftMemo, 0, false);
    TOVDBIndexDefs x("jobs");
    x.Add("", "ID", ixPrimary | ixUnique);
    x.Add("ByName", "Name", 0);
    CreateTable(*db_, "jobs", f, x, 2048);
  }
  // Rows ID 1..N named "job<i>" with Pages i * 10 and a date in January 2026.
  void FillJobs(int n) {
    TTableDataSet t(*db_, "jobs");
    t.Open();
    for (int i = 1; i <= n; ++i) {
      t.Append();
      t.FieldByName("ID").SetAsInteger(i);
      t.FieldByName("Name").SetAsString("job" + std::to_string(i));
      t.FieldByName("Pages").SetAsInteger(i * 10);
      // 2026-01-01 is day 46023 of the date system.
      t.FieldByName("IFT_DATE").SetAsDateTime(46023.0 + (i - 1) % 31);
      t.Post();
    }
  }

  TempDir dir_;
  std::unique_ptr<dbengine::TOVDBSession> session_;
  std::unique_ptr<dbengine::TOVDBDatabase> db_;
};

}  // namespace ov::test
