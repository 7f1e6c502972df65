// SELECT execution beside SQLite on the same 100,000 rows, t (id, k, g, v:
// k unique and indexed, g in 300 groups, v unindexed) and u (k indexed, x;
// 1,000 rows), with the same indexes. Pairs:
//   - one row by its indexed key: our statement prepared once and executed
//     per lookup with the key as its parameter, the row read; SQLite's
//     prepared statement bound, stepped and reset (1,000 lookups a run);
//   - COUNT(*) with a WHERE on the unindexed v;
//   - t joined to u on the indexed u.k, the joined rows summed, then with
//     the tables listed the other way round (with and without NOJOINOPTIMIZE);
//   - GROUP BY g with SUM(v) and COUNT(*) over all rows.
// Both sides prepare the last three anew in every run. Cache memory is the
// same on both sides (printed), then again with the fax server's small
// caches; our result tables and SQLite's temporary store are files in the
// same folder (the first argument, default the current one; a second, 0
// or 1, runs one of the two cache sizes only; a third, a word of a pair's
// name, runs the pairs so named only). The sides
// alternate on the thread's CPU clock; a ratio is our speed over SQLite's,
// and the results of both sides are compared.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kRows = 100000;
constexpr int32_t kJoinRows = 1000;
constexpr int32_t kGroups = 300;
constexpr int32_t kLookups = 1000;

int32_t KeyOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % kRows); }
int32_t GroupOf(int32_t id) { return id % kGroups; }
int32_t ValueOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 31 % 1000); }
int32_t JoinKeyOf(int32_t id) { return id % (2 * kJoinRows); }

struct TCaches {
  const char* name;
  int32_t dataBytes, indexBytes;  // ours, per table
  int32_t sqliteKb;               // SQLite's page cache
};

struct TCase {
  const char* what;
  const char* ours;
  const char* sqlite;
};
const TCase kScans[] = {
    {"COUNT(*), unindexed WHERE", "SELECT COUNT(*) FROM t WHERE v > 500", "SELECT COUNT(*) FROM t WHERE v > 500"},
    {"join on an indexed column", "SELECT COUNT(*), SUM(u.x) FROM t INNER JOIN u ON t.g = u.k",
     "SELECT COUNT(*), SUM(u.x) FROM t INNER JOIN u ON t.g = u.k"},
    {"the join, tables in the worse order", "SELECT COUNT(*), SUM(u.x) FROM u INNER JOIN t ON t.g = u.k",
     "SELECT COUNT(*), SUM(u.x) FROM u INNER JOIN t ON t.g = u.k"},
    {"the join, worse order, NOJOINOPTIMIZE",
     "SELECT COUNT(*), SUM(u.x) FROM u INNER JOIN t ON t.g = u.k NOJOINOPTIMIZE",
     "SELECT COUNT(*), SUM(u.x) FROM u INNER JOIN t ON t.g = u.k"},
    {"GROUP BY, 300 groups", "SELECT g, SUM(v), COUNT(*) FROM t GROUP BY g",
     "SELECT g, SUM(v), COUNT(*) FROM t GROUP BY g ORDER BY g"},
};

// The values of a result, every column as a 64-bit integer, summed with
// weights so that two results compare by one number.
int64_t Weigh(int64_t sum, int column, int64_t value) { return sum * 31 + value * (column + 1); }

class TOurs {
 public:
  TOurs(const std::string& dir, const TCaches& caches) : dir_(dir + "/select_bench_ours") {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/private");
    engine_.Settings.MaxTableDataBufferSize = caches.dataBytes;
    engine_.Settings.MaxTableIndexBufferSize = caches.indexBytes;
    engine_.Startup("select_bench.lck");
    session_ = engine_.CreateSession();
    session_->SetSessionPrivateDir(dir_ + "/private");
    db_ = session_->OpenDatabase("", dir_, false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    MakeTables();
    lookup_ = std::make_unique<TOVDBStatementManager>(*host_);
    lookup_->SetMaxRowCount(-1);
    lookup_->RequestLive = false;
    lookup_->Prepare("SELECT id, k, g, v FROM t WHERE k = ?", 1, 1);
  }
  ~TOurs() {
    lookup_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
    std::filesystem::remove_all(dir_);
  }

  int64_t Lookups() {
    int64_t sum = 0;
    TOVDBFieldDescriptor d{};
    d.FieldNumber = 1;
    d.DataType = FIELD_INTEGER;
    d.Size = 4;
    uint8_t buffer[5] = {1};
    for (int32_t i = 0; i < kLookups; ++i) {
      const int32_t key = KeyOf(i * 97 + 1);
      std::memcpy(buffer + 1, &key, 4);
      TOVDBCursor* c = nullptr;
      lookup_->Execute(c, 1, &d, 1023, buffer, {}, false);
      sum = Sum(c, sum);
    }
    return sum;
  }

  int64_t Query(const char* sql) {
    TOVDBStatementManager statement(*host_);
    statement.SetMaxRowCount(-1);
    statement.RequestLive = false;
    statement.Prepare(sql, 1, 1);
    TOVDBCursor* c = nullptr;
    statement.Execute(c, 0, nullptr, 0, {}, {}, false);
    return Sum(c, 0);
  }

 private:
  static int64_t Sum(TOVDBCursor* c, int64_t sum) {
    if (!c) return sum;
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      int column = 0;
      for (int n = 1; n <= c->GetFieldCount(); ++n) {
        const TOVDBFieldInfo& f = c->GetFieldDefinition(n);
        if (f.Hidden) continue;
        bool isNull = false;
        uint8_t value[16] = {};
        c->GetField(n, record.data(), isNull, value);
        int64_t v = 0;
        if (f.DataType == FIELD_LARGEINT) {
          std::memcpy(&v, value, 8);
        } else {
          int32_t x = 0;
          std::memcpy(&x, value, 4);
          v = x;
        }
        sum = Weigh(sum, column++, isNull ? 0 : v);
      }
    }
    return sum;
  }

  void MakeTables() {
    MakeTable("t", ov::test::Columns({{"id", FIELD_INTEGER, 0}, {"k", FIELD_INTEGER, 0}, {"g", FIELD_INTEGER, 0},
                                      {"v", FIELD_INTEGER, 0}}),
              ov::test::IndexOn("ByK", {2}, true), kRows,
              [](int32_t id) { return std::vector<int32_t>{id, KeyOf(id), GroupOf(id), ValueOf(id)}; });
    MakeTable("u", ov::test::Columns({{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}}),
              ov::test::IndexOn("ByK", {1}, false), kJoinRows,
              [](int32_t id) { return std::vector<int32_t>{JoinKeyOf(id), id}; });
  }

  void MakeTable(const char* name, std::vector<TOVDBFieldInfo> columns, const TOVDBIndexDescriptor& index,
                 int32_t rows, std::vector<int32_t> (*values)(int32_t)) {
    TOVDBCursor c(*db_);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = std::move(columns);
    d.Indexes[1] = index;
    d.SecondaryIndexCount = 1;
    c.CreateTable(d, true, true);
    std::vector<uint8_t> b(c.GetRecordSize());
    for (int32_t id = 1; id <= rows; ++id) {
      c.InitRecord(b.data());
      const std::vector<int32_t> v = values(id);
      for (size_t n = 0; n < v.size(); ++n) c.PutField(static_cast<int>(n + 1), b.data(), false, false, &v[n]);
      c.AppendRecord(b.data());
    }
    c.Close(false);
  }

  std::string dir_;
  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  std::unique_ptr<TOVDBStatementManager> lookup_;
};

class TSqlite {
 public:
  TSqlite(const std::string& dir, const TCaches& caches) : path_(dir + "/select_bench.sqlite") {
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("PRAGMA cache_size = -" + std::to_string(caches.sqliteKb));
    Exec("PRAGMA temp_store = FILE");
    Exec("PRAGMA temp_store_directory = '" + dir + "'");
    Exec("CREATE TABLE t (id INTEGER, k INTEGER, g INTEGER, v INTEGER)");
    Exec("CREATE TABLE u (k INTEGER, x INTEGER)");
    Exec("BEGIN");
    Fill("INSERT INTO t VALUES (?, ?, ?, ?)", kRows, [](int32_t id) {
      return std::vector<int32_t>{id, KeyOf(id), GroupOf(id), ValueOf(id)};
    });
    Fill("INSERT INTO u VALUES (?, ?)", kJoinRows, [](int32_t id) { return std::vector<int32_t>{JoinKeyOf(id), id}; });
    Exec("COMMIT");
    Exec("CREATE UNIQUE INDEX tk ON t (k)");
    Exec("CREATE INDEX uk ON u (k)");
    Exec("ANALYZE");
    if (sqlite3_prepare_v2(db_, "SELECT id, k, g, v FROM t WHERE k = ?", -1, &lookup_, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~TSqlite() {
    sqlite3_finalize(lookup_);
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }

  int64_t Lookups() {
    int64_t sum = 0;
    for (int32_t i = 0; i < kLookups; ++i) {
      sqlite3_bind_int(lookup_, 1, KeyOf(i * 97 + 1));
      while (sqlite3_step(lookup_) == SQLITE_ROW) sum = Row(lookup_, sum);
      sqlite3_reset(lookup_);
    }
    return sum;
  }

  int64_t Query(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) sum = Row(s, sum);
    sqlite3_finalize(s);
    return sum;
  }

 private:
  static int64_t Row(sqlite3_stmt* s, int64_t sum) {
    for (int k = 0; k < sqlite3_column_count(s); ++k) sum = Weigh(sum, k, sqlite3_column_int64(s, k));
    return sum;
  }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  template <class Values>
  void Fill(const char* sql, int32_t rows, Values values) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    for (int32_t id = 1; id <= rows; ++id) {
      const std::vector<int32_t> v = values(id);
      for (size_t k = 0; k < v.size(); ++k) sqlite3_bind_int(s, static_cast<int>(k + 1), v[k]);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
};

bool Same(const char* what, int64_t a, int64_t b) {
  if (a == b) return true;
  std::fprintf(stderr, "results differ for %s: %lld against %lld\n", what, static_cast<long long>(a),
               static_cast<long long>(b));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  // Equal memory: SQLite's page cache holds what our data and index
  // caches of t hold together.
  const TCaches kCaches[] = {{"equal caches", 8 << 20, 8 << 20, 16 << 10},
                             {"fax server's caches", 131072, 262144, 384}};
  // A second argument runs one configuration only (0 or 1).
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  const char* named = argc > 3 ? argv[3] : nullptr;
  auto wanted = [&](const char* what) { return !named || std::strstr(what, named); };
  bool same = true;
  for (int i = 0; i < 2; ++i) {
    if (only >= 0 && i != only) continue;
    const TCaches& caches = kCaches[i];
    std::printf("%s: ours data %d and index %d bytes per table; SQLite page cache %d KiB; %d rows\n", caches.name,
                caches.dataBytes, caches.indexBytes, caches.sqliteKb, kRows);
    TOurs ours(dir, caches);
    TSqlite lite(dir, caches);
    int64_t a = 0, b = 0;
    if (wanted("1,000 lookups by the indexed key")) {
      ov::bench::PrintPair("1,000 lookups by the indexed key",
                           ov::bench::TimePair([&] { a = ours.Lookups(); }, [&] { b = lite.Lookups(); }, 9, nullptr,
                                               nullptr, ov::bench::Clock::ThreadCpu),
                           "SQLite");
      same = Same("the lookups", a, b) && same;
    }
    for (const TCase& k : kScans) {
      if (!wanted(k.what)) continue;
      ov::bench::PrintPair(k.what,
                           ov::bench::TimePair([&] { a = ours.Query(k.ours); }, [&] { b = lite.Query(k.sqlite); }, 7,
                                               nullptr, nullptr, ov::bench::Clock::ThreadCpu),
                           "SQLite");
      same = Same(k.what, a, b) && same;
    }
  }
  return same ? 0 : 1;
}
