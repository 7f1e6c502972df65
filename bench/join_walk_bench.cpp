// Joined rows of two tables beside SQLite with the same index: a (2,000
// rows) joined to b (20,000 rows, K indexed) on a.k = b.k, INNER and LEFT
// OUTER (a fifth of a's keys have no partner). Ours: the statement is
// prepared, its join graph built and walked from the driving table, each
// row's two RecordIDs read; the join's filter on b is built for the first
// row of a and refreshed for every other. SQLite: the same SELECT of both
// row ids stepped through. Both sides prepare anew in every run. The sides
// alternate on the thread's CPU clock; the files live in the folder given
// as the first argument (default: the current one). Ratios are our speed
// over SQLite's.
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
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kLeftRows = 2000;
constexpr int32_t kRightRows = 20000;

// a's keys run past b's: the last fifth of a finds no partner.
int32_t LeftKey(int32_t id) { return id % 2500; }
int32_t RightKey(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 2000); }

struct TCase {
  const char* ours;
  const char* sqlite;
};
const TCase kCases[] = {
    {"SELECT * FROM a INNER JOIN b ON a.k = b.k", "SELECT a.rowid, b.rowid FROM a JOIN b ON a.k = b.k"},
    {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k", "SELECT a.rowid, b.rowid FROM a LEFT JOIN b ON a.k = b.k"},
};

class TOurs {
 public:
  explicit TOurs(const std::string& dir) : dir_(dir + "/join_walk_ours") {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Startup("join_walk_bench.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", dir_, false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    MakeTable("a", kLeftRows, LeftKey, false);
    MakeTable("b", kRightRows, RightKey, true);
  }
  ~TOurs() {
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // The joined rows' RecordIDs summed.
  int64_t Walk(const char* sql) {
    TOVDBStatementManager statement(*host_);
    statement.Prepare(sql, 1, 1);
    TOVDBQueryManager& q = *statement.QueryManager();
    q.OpenSourceTables();
    q.AllocateRecordBuffers();
    q.ChainSourceTables();
    q.ApplyJoinExpressions(true);
    q.RewriteRightOuterJoins();
    q.SortSourceTables();
    q.RenumberSourceTables();
    q.CheckJoinTargets();
    q.VerifyJoinConditions(true);
    q.SplitJoinConditions();
    int64_t sum = 0;
    TOVDBSourceTable* a = q.SourceTables[0];
    TOVDBSourceTable* b = q.SourceTables[1];
    for (bool found = q.FirstJoinedRow(); found; found = q.NextJoinedRow()) {
      sum += TOVDBCursor::GetRecordID(a->RecordBuffer);
      if (b->HasRow()) sum += TOVDBCursor::GetRecordID(b->RecordBuffer);
    }
    q.CloseSourceTables();
    return sum;
  }

 private:
  void MakeTable(const char* name, int32_t rows, int32_t (*key)(int32_t), bool indexed) {
    TOVDBCursor c(*db_);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"K", FIELD_INTEGER, 0}});
    if (indexed) {
      d.Indexes[1] = ov::test::IndexOn("ByK", {1}, false);
      d.SecondaryIndexCount = 1;
    }
    c.CreateTable(d, true, true);
    std::vector<uint8_t> buffer(c.GetRecordSize());
    for (int32_t id = 1; id <= rows; ++id) {
      c.InitRecord(buffer.data());
      const int32_t k = key(id);
      c.PutField(1, buffer.data(), false, false, &k);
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
  explicit TSqlite(const std::string& dir) : path_(dir + "/join_walk.sqlite") {
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("CREATE TABLE a (k INTEGER)");
    Exec("CREATE TABLE b (k INTEGER)");
    Exec("BEGIN");
    Fill("INSERT INTO a (rowid, k) VALUES (?, ?)", kLeftRows, LeftKey);
    Fill("INSERT INTO b (rowid, k) VALUES (?, ?)", kRightRows, RightKey);
    Exec("COMMIT");
    Exec("CREATE INDEX bk ON b (k)");
    Exec("ANALYZE");
  }
  ~TSqlite() {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }
  int64_t Walk(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int64(s, 0) + sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
    return sum;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void Fill(const char* sql, int32_t rows, int32_t (*key)(int32_t)) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    for (int32_t id = 1; id <= rows; ++id) {
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_int(s, 2, key(id));
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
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
    ov::bench::PrintPair(k.ours,
                         ov::bench::TimePair([&] { a = ours.Walk(k.ours); }, [&] { b = lite.Walk(k.sqlite); }, 9,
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
