// The one-shot tables of the table classes (the queries are in
// access/one_shot_query.h): each operation makes its own session and table,
// bound to the main database (through the database server or the data
// folder, as the binding decides), and frees both when it returns, so any
// thread may call any table class.
//
// Texts go into string columns cut to the column's width: the engine would
// refuse a longer one, and a row must not fail halfway through its fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datastore/tables/table_schema.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"

namespace ov::datastore {

// A table of the main database on a session of its own, bound with
// ConnectTableToServerDB and open; or, given a folder, that folder's copy
// of the table on a local session (never through the database server).
class TBoundTable {
 public:
  TBoundTable(const TTableSchema& schema, bool forceFlush, const std::string& localFolder = "");
  dbengine::TOVDBTable& Table() { return table_; }
  dbengine::TOVDBTable* operator->() { return &table_; }

 private:
  dbengine::TOVDBSession session_;
  dbengine::TOVDBTable table_;
};

// The table's row count read from its files in the data folder, on a fresh
// local session that is never made remote, even when the database server
// is in use.
int32_t LocalRecordCount(const TTableSchema& schema);

// The width of a string column of the schema; 0 for another type.
int32_t ColumnWidth(const TTableSchema& schema, std::string_view column);
// The text cut to the column's width (unchanged for columns without one).
std::string FitColumn(const TTableSchema& schema, std::string_view column, std::string_view text);
// Sets a text field of an editing dataset, cut to the field's width.
void SetTextField(dbengine::TOVDBBaseDataSet& data, std::string_view column, std::string_view text);
// Loads the file into a BLOB field of an editing dataset when the file
// exists; the field is left as it was otherwise.
void LoadBlobIfExists(dbengine::TOVDBBaseDataSet& data, std::string_view column, const std::string& file);

}  // namespace ov::datastore
