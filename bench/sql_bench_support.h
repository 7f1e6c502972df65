// The two sides of the SQL benchmarks: one-column integer tables made
// through the cursor in a folder of their own and the same tables in an
// SQLite file beside them, and the loop that times each pair of statements
// and checks that both sides summed the same.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace ov::bench {

// Rows 1 to Rows, row id's value Value(id) in Column.
struct TSqlBenchTable {
  const char* name;
  const char* column;
  int32_t rows;
  int32_t (*value)(int32_t id);
  bool indexed;
};

// Cache memory of both sides: ours per table, SQLite's page cache; 0 keeps
// each side's default. Our data cache holds a record per buffer: with
// BytesOnly its count limit is lifted, so that the bytes alone decide.
struct TSqlBenchCaches {
  int32_t dataBytes = 0, indexBytes = 0;
  int32_t sqliteKb = 0;
  bool bytesOnly = false;
  // The session flushes every change as the fax server's writing sessions do.
  bool forceFlush = false;
};

class TEngineSide {
 public:
  TEngineSide(const std::string& dir, std::span<const TSqlBenchTable> tables, const TSqlBenchCaches& caches = {})
      : dir_(dir) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (caches.dataBytes > 0) engine_.Settings.MaxTableDataBufferSize = caches.dataBytes;
    if (caches.indexBytes > 0) engine_.Settings.MaxTableIndexBufferSize = caches.indexBytes;
    if (caches.bytesOnly) {
      engine_.Settings.MaxTableDataBufferCount = std::max(caches.dataBytes, 1);
      engine_.Settings.MaxTableIndexBufferCount = std::max(caches.indexBytes, 1);
    }
    engine_.Startup(std::filesystem::path(dir_).filename().string() + ".lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", dir_, false, false, false);
    host_ = std::make_unique<dbengine::TOVDBCursorStatementHost>(*db_);
    for (const TSqlBenchTable& t : tables) MakeTable(t);
    if (caches.forceFlush) session_->SetForceBufferFlush(true);
  }
  ~TEngineSide() {
    host_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
    std::filesystem::remove_all(dir_);
  }
  dbengine::TOVDBCursorStatementHost& Host() { return *host_; }

 private:
  void MakeTable(const TSqlBenchTable& t) {
    using namespace dbengine;
    TOVDBCursor c(*db_);
    c.SetTableName(t.name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{t.column, FIELD_INTEGER, 0}});
    if (t.indexed) {
      d.Indexes[1] = ov::test::IndexOn("ByKey", {1}, false);
      d.SecondaryIndexCount = 1;
    }
    c.CreateTable(d, true, true);
    std::vector<uint8_t> buffer(c.GetRecordSize());
    for (int32_t id = 1; id <= t.rows; ++id) {
      c.InitRecord(buffer.data());
      const int32_t v = t.value(id);
      c.PutField(1, buffer.data(), false, false, &v);
      c.AppendRecord(buffer.data());
    }
    c.Close(false);
  }

  std::string dir_;
  dbengine::TOVDBEngineManager engine_;
  dbengine::TOVDBSessionManager* session_ = nullptr;
  dbengine::TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<dbengine::TOVDBCursorStatementHost> host_;
};

// The same tables, each row under its id as rowid, then ANALYZE.
class TSqliteSide {
 public:
  TSqliteSide(const std::string& path, std::span<const TSqlBenchTable> tables, const TSqlBenchCaches& caches = {})
      : path_(path) {
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    if (caches.sqliteKb > 0) Exec("PRAGMA cache_size = -" + std::to_string(caches.sqliteKb));
    Exec("BEGIN");
    for (const TSqlBenchTable& t : tables) {
      Exec(std::string("CREATE TABLE ") + t.name + " (" + t.column + " INTEGER)");
      sqlite3_stmt* s = nullptr;
      const std::string insert = std::string("INSERT INTO ") + t.name + " (rowid, " + t.column + ") VALUES (?, ?)";
      if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
      for (int32_t id = 1; id <= t.rows; ++id) {
        sqlite3_bind_int(s, 1, id);
        sqlite3_bind_int(s, 2, t.value(id));
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
        sqlite3_reset(s);
      }
      sqlite3_finalize(s);
      if (t.indexed) Exec(std::string("CREATE INDEX ") + t.name + "_key ON " + t.name + " (" + t.column + ")");
    }
    Exec("COMMIT");
    Exec("ANALYZE");
  }
  ~TSqliteSide() {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }
  // The first Columns columns of every row, summed.
  int64_t Sum(const char* sql, int columns) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int k = 0; k < columns; ++k) sum += sqlite3_column_int64(s, k);
    sqlite3_finalize(s);
    return sum;
  }

 private:
  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

// Ours and SQLite's sums of one pair, timed on the thread's CPU clock and
// printed; false (with a message) when the sums differ.
inline bool TimeSqlPair(const char* what, const std::function<int64_t()>& ours,
                        const std::function<int64_t()>& reference, int runs) {
  int64_t a = 0, b = 0;
  PrintPair(what, TimePair([&] { a = ours(); }, [&] { b = reference(); }, runs, nullptr, nullptr, Clock::ThreadCpu),
            "SQLite");
  if (a == b) return true;
  std::fprintf(stderr, "results differ for %s: %lld against %lld\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  return false;
}

}  // namespace ov::bench
