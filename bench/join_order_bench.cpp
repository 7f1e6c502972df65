// Whole SELECT statements beside SQLite on the same tables and indexes:
// a two-table INNER join written in the better order (the smaller table
// first) and in the worse one, where join ordering makes the smaller table
// the driver again (and, for comparison, the worse order kept by
// NOJOINOPTIMIZE); and x IN (SELECT ...) over 100,000 enclosing rows. Ours:
// prepare, execute into the canned result, read its rows; SQLite: prepare
// and step. a has 2,000 rows, b 20,000, both indexed on K; big has 100,000
// rows and small 1,000, small indexed on V. The sides alternate on the
// thread's CPU clock; the files live in the folder given as the first
// argument (default: the current one). Ratios are our speed over SQLite's.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

struct TTable {
  const char* name;
  const char* column;
  int32_t rows;
  int32_t (*value)(int32_t id);
  bool indexed;
};

int32_t AKey(int32_t id) { return id % 2500; }
int32_t BKey(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 2000); }
int32_t BigValue(int32_t id) { return static_cast<int32_t>(int64_t{id} * 104729 % 5000); }
int32_t SmallValue(int32_t id) { return id * 3; }

const TTable kTables[] = {
    {"a", "K", 2000, AKey, true},
    {"b", "K", 20000, BKey, true},
    {"big", "M", 100000, BigValue, false},
    {"small", "V", 1000, SmallValue, true},
};

struct TCase {
  const char* what;
  const char* ours;
  const char* sqlite;
};
const TCase kCases[] = {
    {"join, better order", "SELECT a.K FROM a INNER JOIN b ON a.K = b.K", "SELECT a.K FROM a JOIN b ON a.K = b.K"},
    {"join, worse order (re-ordered)", "SELECT a.K FROM b INNER JOIN a ON b.K = a.K",
     "SELECT a.K FROM b JOIN a ON b.K = a.K"},
    {"join, worse order, NOJOINOPTIMIZE", "SELECT a.K FROM b INNER JOIN a ON b.K = a.K NOJOINOPTIMIZE",
     "SELECT a.K FROM b JOIN a ON b.K = a.K"},
    {"x IN (SELECT ...), 100,000 rows", "SELECT M FROM big WHERE M IN (SELECT V FROM small)",
     "SELECT M FROM big WHERE M IN (SELECT V FROM small)"},
};

class TOurs {
 public:
  explicit TOurs(const std::string& dir) : dir_(dir + "/join_order_ours") {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Startup("join_order_bench.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", dir_, false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    for (const TTable& t : kTables) MakeTable(t);
  }
  ~TOurs() {
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // The first column of the result rows, summed.
  int64_t Run(const char* sql) {
    TOVDBStatementManager statement(*host_);
    statement.SetMaxRowCount(-1);
    statement.Prepare(sql, 1, 1);
    TOVDBCursor* c = nullptr;
    statement.Execute(c, 0, nullptr, 0, {}, {}, false);
    int64_t sum = 0;
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      int32_t v = 0;
      bool isNull = false;
      c->GetField(1, record.data(), isNull, &v);
      sum += v;
    }
    return sum;
  }

 private:
  void MakeTable(const TTable& t) {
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
  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
};

class TSqlite {
 public:
  explicit TSqlite(const std::string& dir) : path_(dir + "/join_order.sqlite") {
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("BEGIN");
    for (const TTable& t : kTables) {
      Exec(std::string("CREATE TABLE ") + t.name + " (" + t.column + " INTEGER)");
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db_, (std::string("INSERT INTO ") + t.name + " VALUES (?)").c_str(), -1, &s, nullptr);
      for (int32_t id = 1; id <= t.rows; ++id) {
        sqlite3_bind_int(s, 1, t.value(id));
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
        sqlite3_reset(s);
      }
      sqlite3_finalize(s);
      if (t.indexed) Exec(std::string("CREATE INDEX ") + t.name + "_key ON " + t.name + " (" + t.column + ")");
    }
    Exec("COMMIT");
    Exec("ANALYZE");
  }
  ~TSqlite() {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }
  int64_t Run(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int64(s, 0);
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

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  TOurs ours(dir);
  TSqlite lite(dir);
  for (const TCase& k : kCases) {
    int64_t a = 0, b = 0;
    ov::bench::PrintPair(k.what,
                         ov::bench::TimePair([&] { a = ours.Run(k.ours); }, [&] { b = lite.Run(k.sqlite); }, 5,
                                             nullptr, nullptr, ov::bench::Clock::ThreadCpu),
                         "SQLite");
    if (a != b) {
      std::fprintf(stderr, "results differ for %s: %lld against %lld\n", k.ours, static_cast<long long>(a),
                   static_cast<long long>(b));
      return 1;
    }
  }
  return 0;
}
