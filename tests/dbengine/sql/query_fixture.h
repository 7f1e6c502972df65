// A session's database with three tables for the query tests: items (Qty,
// Price, Name; indexes on Qty and Name; four rows), emp (Name, Dept,
// Salary, Photo, Sent; an index on Dept; empty) and other (x, y; empty),
// and a statement prepared on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine::test {

// One row of items. Name must stay valid while the row is copied into a record; the string
// literals in kItems do.
struct TItem {
  int32_t Qty;
  int32_t Price;
  const char* Name;
};

// The four rows give a different sequence for each ordering: as inserted cup, lamp, desk, pen; by
// Qty desk, cup, pen, lamp; by Name cup, desk, lamp, pen; by Price lamp, pen, cup, desk. A changed
// value can make two of these orders coincide, and a test could then no longer tell them apart.
inline constexpr TItem kItems[] = {{2, 5, "cup"}, {7, 3, "lamp"}, {1, 40, "desk"}, {4, 4, "pen"}};

// GoogleTest builds a new fixture for each test, so tables and rows changed by one test don't
// reach the next. A test usually calls Prepare and compares the statement's fields or cursor with
// expected text from the static helpers.
class QueryFixture : public ::testing::Test {
 public:
  void SetUp() override {
    engine_.Startup("query_fixture.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", tmp_.path(), false, false, false);
    // The host is bound to the open database, so it can be made only after OpenDatabase, and
    // Prepare needs it in turn.
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    // items: Qty, Price, Name with indexes on Qty (column 1) and Name (3).
    MakeTable("items", {{"Qty", FIELD_INTEGER, 0}, {"Price", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 10}},
              {{"ByQty", {1}}, {"ByName", {3}}}, [](TOVDBCursor& c, uint8_t* b, int row) {
                // Row numbers start at 0, so row 4 is the first one refused and ends the filling
                // of the table.
                if (row >= static_cast<int>(std::size(kItems))) return false;
                const TItem& it = kItems[row];
                // Columns are numbered from 1. PutField gets the address of an integer, but the
                // character pointer itself for a string.
                c.PutField(1, b, false, false, &it.Qty);
                c.PutField(2, b, false, false, &it.Price);
                c.PutField(3, b, false, false, it.Name);
                return true;
              });
    MakeTable("emp",
              {{"Name", FIELD_STRING, 20}, {"Dept", FIELD_STRING, 10}, {"Salary", FIELD_INTEGER, 0},
               {"Photo", FIELD_BLOB, 0}, {"Sent", FIELD_DATE, 0}},
              {{"ByDept", {2}}}, nullptr);
    MakeTable("other", {{"x", FIELD_INTEGER, 0}, {"y", FIELD_INTEGER, 0}}, {}, nullptr);
  }
  // Undoes SetUp in reverse: the statement goes first because it works on the database through the
  // host, then the database, its session and the engine.
  void TearDown() override {
    statement_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
  }

  struct TIndex {
    const char* Name;
    std::vector<int16_t> Fields;
  };
  using TRows = std::function<bool(TOVDBCursor&, uint8_t*, int)>;

  // Creates a table in db, or in the fixture's database when db is null. The rows callback fills
  // the buffer for the given row and returns true to have it appended, or false to stop; a null
  // callback leaves the table empty.
  void MakeTable(const std::string& name, std::initializer_list<std::tuple<const char*, uint8_t, uint16_t>> columns,
                 const std::vector<TIndex>& indexes, const TRows& rows, TOVDBDatabaseManager* db = nullptr) {
    TOVDBCursor c(db ? *db : *db_);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = ::ov::test::Columns(columns);
    for (const TIndex& x : indexes) {
      // The count is raised before it is used as the subscript, so the first index lands in slot 1
      // and slot 0 is left untouched.
      TOVDBIndexDescriptor& s = d.Indexes[++d.SecondaryIndexCount];
      SetIndexName(s, x.Name);
      for (int16_t f : x.Fields) s.KeyFields[s.KeyFieldCount++] = f;
    }
    c.CreateTable(d, true, true);
    // The record size is read only once CreateTable has laid out the columns.
    std::vector<uint8_t> buffer(c.GetRecordSize());
    for (int row = 0; rows; ++row) {
      // The buffer is reused, so it is initialised again for each row; otherwise a column the
      // callback skips would keep the previous row's value.
      c.InitRecord(buffer.data());
      if (!rows(c, buffer.data(), row)) break;
      c.AppendRecord(buffer.data());
    }
    c.Close(false);
  }

  // The reference returned is valid until the next Prepare or TearDown, since both destroy the
  // statement.
  TOVDBStatementManager& Prepare(const std::string& sql, bool live = true) {
    // Without this reset the new statement would be constructed while the old one still existed.
    statement_.reset();
    statement_ = std::make_unique<TOVDBStatementManager>(*host_);
    statement_->SetMaxRowCount(-1);
    statement_->RequestLive = live;
    statement_->Prepare(sql, 1, 1);
    return *statement_;
  }

  // Returns an empty string when the statement prepares. Only EOVDBEngineError is caught; another
  // exception reaches the test.
  std::string PrepareError(const std::string& sql) {
    try {
      Prepare(sql);
      return "";
    } catch (const EOVDBEngineError& e) {
      return e.ErrorText();
    }
  }

  // Each result entry as "name TYPE", hidden ones marked with "~".
  static std::string Columns(const TOVDBQueryManager& q) {
    std::string out;
    for (int32_t i = 0; i < q.ResultFields.Count(); ++i) {
      const TOVDBResultField* f = q.ResultFields[i];
      if (!out.empty()) out += ", ";
      out += (f->HiddenAggregate ? "~" : "") + f->ResultName + " " +
             SqlTypeName(f->ResultType, f->ResultSubType, f->ResultSize, f->ResultScale);
    }
    return out;
  }

  // The cursor's columns as "name TYPE", hidden ones marked with "~".
  static std::string CursorColumns(TOVDBCursor& c) {
    std::string out;
    for (int n = 1; n <= c.GetFieldCount(); ++n) {
      const TOVDBFieldInfo& f = c.GetFieldDefinition(n);
      if (!out.empty()) out += ", ";
      out += (f.Hidden ? "~" : "") + FieldName(f) + " " + SqlTypeName(f.DataType, f.SubType, f.StoredSize, f.StoredScale);
    }
    return out;
  }

  // A result's visible rows in the cursor's order, each its columns' texts
  // joined by "|" ("-" for NULL).
  static std::vector<std::string> RowLines(TOVDBCursor* c) {
    // A null cursor and an empty result both give an empty list. Reading starts at the beginning
    // and so moves the caller's cursor.
    std::vector<std::string> out;
    if (!c) return out;
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) out.push_back(RowLine(*c, record.data()));
    return out;
  }
  // One record's line.
  static std::string RowLine(TOVDBCursor& c, const uint8_t* record) {
    std::string line;
    for (int n = 1; n <= c.GetFieldCount(); ++n) {
      const TOVDBFieldInfo& f = c.GetFieldDefinition(n);
      if (f.Hidden) continue;
      // At least 8 bytes are kept for the numeric copies in ValueText, and the extra zero byte
      // ends a string that fills its column: a 10-byte Name gets 11 bytes.
      std::vector<uint8_t> v(std::max<size_t>(f.StoredSize, 8) + 1, 0);
      bool isNull = false;
      c.GetField(n, record, isNull, v.data());
      if (!line.empty()) line += "|";
      line += isNull ? std::string("-") : ValueText(f, v.data());
    }
    return line;
  }
  // The same, sorted.
  static std::vector<std::string> SortedRows(TOVDBCursor* c) {
    // The order is that of text, not of numbers, so "10" comes before "2". All of items gives
    // 1|40|desk, 2|5|cup, 4|4|pen, 7|3|lamp.
    std::vector<std::string> out = RowLines(c);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Numbers are copied out with memcpy because the byte buffer has no type or alignment of its
  // own.
  static std::string ValueText(const TOVDBFieldInfo& f, const uint8_t* v) {
    switch (f.DataType) {
      case FIELD_STRING:
        return reinterpret_cast<const char*>(v);
      case FIELD_FLOAT: {
        double x = 0;
        std::memcpy(&x, v, 8);
        char text[32];
        // %g keeps six significant digits and drops trailing zeros: 2.50 prints as 2.5 and 1234567
        // as 1.23457e+06.
        std::snprintf(text, sizeof text, "%g", x);
        return text;
      }
      case FIELD_LARGEINT: {
        int64_t x = 0;
        std::memcpy(&x, v, 8);
        return std::to_string(x);
      }
      case FIELD_SMALLINT: {
        int16_t x = 0;
        std::memcpy(&x, v, 2);
        return std::to_string(x);
      }
      // Other types are shown as the 32-bit integer in their first four bytes, so a date appears
      // as its stored number.
      default: {
        int32_t x = 0;
        std::memcpy(&x, v, 4);
        return std::to_string(x);
      }
    }
  }

  // A unique index ByDept on column 2, descending, with Compression 0 gives "ByDept(2 desc) unique
  // c0".
  static std::string Keys(const TOVDBIndexDescriptor& d) {
    std::string out = IndexName(d) + "(";
    for (int j = 0; j < d.KeyFieldCount; ++j)
      out += (j ? "," : "") + std::to_string(d.KeyFields[j]) + (d.DescendingFields[j] ? " desc" : "");
    return out + ")" + (d.Unique ? " unique" : "") + " c" + std::to_string(d.Compression);
  }

  TOVDBEngineManager engine_;
  ::ov::test::TempDir tmp_;
  // The session and database are plain pointers, released through the engine and the session in
  // TearDown, not by the fixture's destructor.
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  // Declared after host_, so it is destroyed first even if TearDown has not reset it.
  std::unique_ptr<TOVDBStatementManager> statement_;
};

}  // namespace ov::dbengine::test
