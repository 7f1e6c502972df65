// Record changes and reads through the cursor beside SQLite on the same
// rows: an integer primary key, two texts, a date, a time and two integers.
//   keyed insert   ours: AppendRecord on a shared table of a session with
//                  forced flushes (every change fsynced before it returns);
//                  SQLite: one autocommit INSERT per row, rollback journal
//                  with synchronous=FULL, and WAL (synchronous=FULL) beside it
//   keyed lookup   ours: FindKey with the primary key, which gives the row;
//                  SQLite: a prepared SELECT by key
//   full scan      every row read in key order, a column summed
// Our caches have the fax server's limits (64 KB data, 128 KB index per
// table and session); SQLite keeps its default cache. One Google Benchmark run; the files live in the folder given as the first
// argument (default: the current one), on the same disk for both. The
// ratios printed at the end are our rate over SQLite's (goal: at least 1.0
// for keyed insert and keyed lookup).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kLookupRows = 20000;
std::string g_dir = ".";

std::string Text(int32_t id, char tag) {
  std::string s = std::string(1, tag) + "-row-" + std::to_string(id) + "-text";
  s.resize(30, 'x');
  return s;
}

// ---- Ours ----

class TOurs {
 public:
  explicit TOurs(const std::string& name, bool forceFlush) : dir_(g_dir + "/" + name) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<ov::test::TTestCursorDatabase>(dir_);
    db_->Files().settings.ForceBufferFlush = forceFlush;
    ov::test::CreateTable(*db_, "rows",
                          ov::test::Columns({{"ID", FIELD_INTEGER, 0},
                                             {"A", FIELD_STRING, 30},
                                             {"B", FIELD_STRING, 30},
                                             {"Day", FIELD_DATE, 0},
                                             {"At", FIELD_TIME, 0},
                                             {"X", FIELD_INTEGER, 0},
                                             {"Y", FIELD_INTEGER, 0}}),
                          4096);
    {
      TOVDBCursor c(*db_);
      c.SetTableName("rows");
      c.Exclusive = true;
      c.Open();
      c.AddPrimaryIndex(ov::test::IndexOn("", {1}, true), false);
      c.Close(false);
    }
    cursor_ = std::make_unique<TOVDBCursor>(*db_);
    cursor_->SetTableName("rows");
    cursor_->Open();
    row_.resize(cursor_->GetRecordSize());
  }
  ~TOurs() {
    cursor_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Insert(int32_t id) {
    TOVDBCursor& c = *cursor_;
    c.InitRecord(row_.data());
    const std::string a = Text(id, 'a'), b = Text(id, 'b');
    const int32_t day = 738000 + id % 1000, at = id * 1000 % 86400000, x = id * 3, y = -id;
    c.PutField(1, row_.data(), false, false, &id);
    c.PutField(2, row_.data(), false, false, a.c_str());
    c.PutField(3, row_.data(), false, false, b.c_str());
    c.PutField(4, row_.data(), false, false, &day);
    c.PutField(5, row_.data(), false, false, &at);
    c.PutField(6, row_.data(), false, false, &x);
    c.PutField(7, row_.data(), false, false, &y);
    c.AppendRecord(row_.data());
  }
  // The X column of the row with the key.
  int32_t Lookup(int32_t id) {
    TOVDBCursor& c = *cursor_;
    key_.resize(kKeyBufferSize);
    probe_.resize(c.GetRecordSize());
    c.PutField(1, probe_.data(), false, false, &id);
    c.BuildKey(probe_.data(), key_.data());
    if (!c.FindKey(true, key_.data(), row_.data(), 0, false, 0)) std::abort();
    return X(row_.data());
  }
  int64_t Scan() {
    TOVDBCursor& c = *cursor_;
    int64_t sum = 0;
    c.SetToBegin();
    while (c.GetNextRecord(row_.data()) == 0) sum += X(row_.data());
    return sum;
  }

 private:
  int32_t X(const uint8_t* r) {
    bool isNull = true;
    int32_t x = 0;
    cursor_->GetField(6, r, isNull, &x);
    return x;
  }
  std::string dir_;
  std::unique_ptr<ov::test::TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> probe_;
};

// ---- SQLite ----

class TSqlite {
 public:
  TSqlite(const std::string& name, const char* journal) : path_(g_dir + "/" + name + ".sqlite") {
    Remove();
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec((std::string("PRAGMA journal_mode=") + journal).c_str());
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, a TEXT, b TEXT, day INTEGER, at INTEGER, x INTEGER, y INTEGER)");
    sqlite3_prepare_v2(db_, "INSERT INTO rows VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT * FROM rows WHERE id = ?", -1, &select_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT x FROM rows ORDER BY id", -1, &scan_, nullptr);
  }
  ~TSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
    Remove();
  }
  void Insert(int32_t id) {
    const std::string a = Text(id, 'a'), b = Text(id, 'b');
    sqlite3_bind_int(insert_, 1, id);
    sqlite3_bind_text(insert_, 2, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 3, b.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 4, 738000 + id % 1000);
    sqlite3_bind_int(insert_, 5, id * 1000 % 86400000);
    sqlite3_bind_int(insert_, 6, id * 3);
    sqlite3_bind_int(insert_, 7, -id);
    if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert_);
  }
  int32_t Lookup(int32_t id) {
    sqlite3_bind_int(select_, 1, id);
    if (sqlite3_step(select_) != SQLITE_ROW) std::abort();
    const int32_t x = sqlite3_column_int(select_, 5);
    sqlite3_reset(select_);
    return x;
  }
  int64_t Scan() {
    int64_t sum = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) sum += sqlite3_column_int(scan_, 0);
    sqlite3_reset(scan_);
    return sum;
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

 private:
  void Remove() {
    for (const char* s : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path_ + s);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// ---- Benchmarks ----

void OursKeyedInsert(benchmark::State& state) {
  TOurs ours("ours-insert", true);
  int32_t id = 0;
  for (auto _ : state) ours.Insert(++id);
  state.SetItemsProcessed(state.iterations());
}

template <int Wal>
void SqliteKeyedInsert(benchmark::State& state) {
  TSqlite lite(Wal ? "lite-insert-wal" : "lite-insert", Wal ? "WAL" : "DELETE");
  int32_t id = 0;
  for (auto _ : state) lite.Insert(++id);
  state.SetItemsProcessed(state.iterations());
}

// The lookup and scan tables are filled in one transaction on SQLite's side
// and without forced flushes on ours: only the reads are timed.
std::unique_ptr<TOurs> g_oursRead;
std::unique_ptr<TSqlite> g_liteRead;

template <class T>
T& Filled(const char* name) {
  std::unique_ptr<T>* slot = nullptr;
  if constexpr (std::is_same_v<T, TOurs>)
    slot = &g_oursRead;
  else
    slot = &g_liteRead;
  auto& t = *slot;
  if (!t) {
    if constexpr (std::is_same_v<T, TOurs>) {
      t = std::make_unique<T>(name, false);
    } else {
      t = std::make_unique<T>(name, "DELETE");
      t->Exec("BEGIN");
    }
    for (int32_t id = 1; id <= kLookupRows; ++id) t->Insert(id);
    if constexpr (!std::is_same_v<T, TOurs>) t->Exec("COMMIT");
  }
  return *t;
}

template <class T>
void KeyedLookup(benchmark::State& state) {
  T& t = Filled<T>(std::is_same_v<T, TOurs> ? "ours-read" : "lite-read");
  std::mt19937 rng(1);
  for (auto _ : state) benchmark::DoNotOptimize(t.Lookup(static_cast<int32_t>(rng() % kLookupRows) + 1));
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void FullScan(benchmark::State& state) {
  T& t = Filled<T>(std::is_same_v<T, TOurs> ? "ours-read" : "lite-read");
  for (auto _ : state) benchmark::DoNotOptimize(t.Scan());
  state.SetItemsProcessed(state.iterations() * kLookupRows);
}

// Rows per second of every run, for the ratios.
class TRateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.real_accumulated_time > 0) {
        const auto it = r.counters.find("items_per_second");
        rates[r.run_name.function_name] = it != r.counters.end() ? it->second.value : 0;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(OursKeyedInsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(SqliteKeyedInsert<0>)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(SqliteKeyedInsert<1>)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(KeyedLookup<TOurs>)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyedLookup<TSqlite>)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullScan<TOurs>)->Unit(benchmark::kMillisecond);
BENCHMARK(FullScan<TSqlite>)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) g_dir = argv[1];
  TOVDBEngineManager engine;
  // The fax server's cache limits per table and session, or with
  // OV_BENCH_CACHE_KB limits as large as SQLite's default cache.
  const char* cacheKb = std::getenv("OV_BENCH_CACHE_KB");
  const int32_t kb = cacheKb ? std::atoi(cacheKb) : 0;
  engine.Settings.MaxTableDataBufferSize = kb > 0 ? kb * 1024 : 65536;
  engine.Settings.MaxTableIndexBufferSize = kb > 0 ? kb * 1024 : 131072;
  engine.Settings.MaxTableBlobBufferSize = 65536;
  std::printf("our cache limits: data %d, index %d bytes per table\n", engine.Settings.MaxTableDataBufferSize,
              engine.Settings.MaxTableIndexBufferSize);
  TRateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* ours, const char* lite) {
    const double a = reporter.rates[ours], b = reporter.rates[lite];
    if (a > 0 && b > 0) std::printf("%-38s ours %12.0f rows/s, SQLite %12.0f rows/s, ratio %.2f\n", what, a, b, a / b);
  };
  ratio("keyed insert (journal, FULL)", "OursKeyedInsert", "SqliteKeyedInsert<0>");
  ratio("keyed insert (WAL, FULL)", "OursKeyedInsert", "SqliteKeyedInsert<1>");
  ratio("keyed lookup", "KeyedLookup<TOurs>", "KeyedLookup<TSqlite>");
  ratio("full scan", "FullScan<TOurs>", "FullScan<TSqlite>");
  g_oursRead.reset();
  g_liteRead.reset();
  benchmark::Shutdown();
  return 0;
}
