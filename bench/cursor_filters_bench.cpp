// Filters through the cursor beside SQLite on the same 100,000 rows with
// the same indexes (Kind, Day; Other, Progress and Hold have none), each
// case counted and its passing rows fetched (their Id and Name read from
// the row):
//   indexed equality   ours: AddFilter "Kind = 7", ActivateFilter, the
//                      record count or a walk, DropFilter; SQLite: a
//                      prepared SELECT count(*) or SELECT id ... WHERE
//   indexed date range "Day BETWEEN ... AND ..." (ten of 1,000 days)
//   unindexed          "Other = 7": every record tested
//   due rows           the fax server's job scan: the rows neither in
//                      progress nor on hold whose day has come (Day up to
//                      the tenth of 1,000 days, its index; the flags tested)
// Both locking modes: our table exclusive against SQLite's exclusive
// locking mode, and shared against its normal one. Each at three cache
// sizes (printed): our table with the fax server's caches as its data store
// sets them and as its data module opens them (twice those), then with
// caches as large as SQLite's page cache (its default) split one to two
// between data and index as the fax server's are, the record count limit
// lifted so that the bytes alone decide. SQLite keeps its default cache
// throughout. The sides alternate on the thread's CPU clock; the files live
// in the folder given as the first argument (default: the current one); a
// second, 0 to 2, runs one cache size only; a third, a word of a case's
// filter, runs the cases so named only. Ratios are our speed over SQLite's.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kRows = 100000;
constexpr int32_t kFirstDay = 739617;  // 2026-01-01
std::string g_dir = ".";

int32_t KindOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 100); }
int32_t DayOf(int32_t id) { return kFirstDay + static_cast<int32_t>(int64_t{id} * 104729 % 1000); }
int32_t OtherOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 31 % 100); }
// A few jobs are being sent, a few more held.
int32_t ProgressOf(int32_t id) { return id % 50 == 0 ? 1 : 0; }
int32_t HoldOf(int32_t id) { return id % 20 == 3 ? 1 : 0; }

// Our caches per table, in bytes; 0: as large as SQLite's together.
struct TCaches {
  const char* name;
  int32_t dataBytes, indexBytes;
};
// The fax server's data store sets these for its tables, and its data
// module doubles them when it starts the engine.
const TCaches kCaches[] = {{"fax server's design caches", 65536, 131072},
                           {"fax server's running caches", 131072, 262144},
                           {"equal cache memory", 0, 0}};
constexpr int kCacheSizes = static_cast<int>(std::size(kCaches));

struct TCase {
  const char* filter;
  const char* sql;    // the count
  const char* rows;   // the passing rows' ids and names
};
// Days 2026-02-10 to 2026-02-19 are numbers 40 to 49 after the first.
const TCase kCases[] = {
    {"Kind = 7", "SELECT count(*) FROM t WHERE kind = 7", "SELECT id, name FROM t WHERE kind = 7"},
    {"Day BETWEEN '2026-02-10' AND '2026-02-19'", "SELECT count(*) FROM t WHERE day BETWEEN 739657 AND 739666",
     "SELECT id, name FROM t WHERE day BETWEEN 739657 AND 739666"},
    {"Other = 7", "SELECT count(*) FROM t WHERE other = 7", "SELECT id, name FROM t WHERE other = 7"},
    {"Progress = 0 AND Hold = 0 AND Day <= '2026-01-10'",
     "SELECT count(*) FROM t WHERE progress = 0 AND hold = 0 AND day <= 739626",
     "SELECT id, name FROM t WHERE progress = 0 AND hold = 0 AND day <= 739626"},
};

class TOurs {
 public:
  TOurs() : dir_(g_dir + "/filters_ours") {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<ov::test::TTestCursorDatabase>(dir_);
    ov::test::CreateTable(*db_, "t",
                          ov::test::Columns({{"Id", FIELD_INTEGER, 0},
                                             {"Kind", FIELD_INTEGER, 0},
                                             {"Day", FIELD_DATE, 0},
                                             {"Other", FIELD_INTEGER, 0},
                                             {"Name", FIELD_STRING, 20},
                                             {"Progress", FIELD_INTEGER, 0},
                                             {"Hold", FIELD_INTEGER, 0}}),
                          4096);
    cursor_ = std::make_unique<TOVDBCursor>(*db_);
    TOVDBCursor& c = *cursor_;
    c.SetTableName("t");
    c.Exclusive = true;
    c.Open();
    c.AddPrimaryIndex(ov::test::IndexOn("", {1}, true), false);
    c.AddIndex(ov::test::IndexOn("ByKind", {2}, false), false);
    c.AddIndex(ov::test::IndexOn("ByDay", {3}, false), false);
    std::vector<uint8_t> row(c.GetRecordSize());
    for (int32_t id = 1; id <= kRows; ++id) {
      c.InitRecord(row.data());
      const int32_t kind = KindOf(id), day = DayOf(id), other = OtherOf(id);
      const std::string name = "row " + std::to_string(id);
      c.PutField(1, row.data(), false, false, &id);
      c.PutField(2, row.data(), false, false, &kind);
      c.PutField(3, row.data(), false, false, &day);
      c.PutField(4, row.data(), false, false, &other);
      c.PutField(5, row.data(), false, false, name.c_str());
      const int32_t progress = ProgressOf(id), hold = HoldOf(id);
      c.PutField(6, row.data(), false, false, &progress);
      c.PutField(7, row.data(), false, false, &hold);
      c.AppendRecord(row.data());
    }
    // Written out like SQLite's COMMIT: the counts start from a clean cache.
    c.FlushBuffers({.Force = true, .ForceBlob = true, .ForceIndex = true, .ForceData = true});
  }
  ~TOurs() {
    cursor_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  int32_t Count(const char* filter) {
    TOVDBCursor& c = *cursor_;
    const int32_t h = c.AddFilter(nullptr, filter, false, false, true, false);
    c.ActivateFilter(h);
    const int32_t n = c.GetRecordCount();
    c.DropFilter(h);
    return n;
  }
  int64_t Fetch(const char* filter) {
    TOVDBCursor& c = *cursor_;
    const int32_t h = c.AddFilter(nullptr, filter, false, false, true, false);
    c.ActivateFilter(h);
    row_.resize(c.GetRecordSize());
    int64_t sum = 0;
    c.SetToBegin();
    while (c.GetNextRecord(row_.data()) == 0) {
      bool isNull = true;
      int32_t id = 0;
      char name[24] = {};
      c.GetField(1, row_.data(), isNull, &id);
      c.GetField(5, row_.data(), isNull, name);
      sum += id + static_cast<int64_t>(std::strlen(name));
    }
    c.DropFilter(h);
    return sum;
  }
  void SetExclusive(bool on) {
    cursor_->Close(false);
    cursor_->Exclusive = on;
    cursor_->Open();
  }

 private:
  std::string dir_;
  std::unique_ptr<ov::test::TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
  std::vector<uint8_t> row_;
};

class TSqlite {
 public:
  TSqlite() : path_(g_dir + "/filters_lite.db") {
    std::filesystem::remove(path_);
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, kind INTEGER, day INTEGER, other INTEGER, name TEXT, "
         "progress INTEGER, hold INTEGER)");
    Exec("CREATE INDEX by_kind ON t(kind)");
    Exec("CREATE INDEX by_day ON t(day)");
    Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?, ?, ?, ?, ?, ?)", -1, &s, nullptr);
    for (int32_t id = 1; id <= kRows; ++id) {
      const std::string name = "row " + std::to_string(id);
      sqlite3_bind_int(s, 1, id);
      sqlite3_bind_int(s, 2, KindOf(id));
      sqlite3_bind_int(s, 3, DayOf(id));
      sqlite3_bind_int(s, 4, OtherOf(id));
      sqlite3_bind_text(s, 5, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 6, ProgressOf(id));
      sqlite3_bind_int(s, 7, HoldOf(id));
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Exec("COMMIT");
    Exec("ANALYZE");
  }
  ~TSqlite() {
    for (auto& [text, s] : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }
  int32_t Count(const char* sql) {
    sqlite3_stmt*& s = statements_[sql];
    if (!s) sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    if (sqlite3_step(s) != SQLITE_ROW) std::abort();
    const int32_t n = sqlite3_column_int(s, 0);
    sqlite3_reset(s);
    return n;
  }
  int64_t Fetch(const char* sql) {
    sqlite3_stmt*& s = statements_[sql];
    if (!s) sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      sqlite3_column_text(s, 1);
      sum += sqlite3_column_int(s, 0) + sqlite3_column_bytes(s, 1);
    }
    sqlite3_reset(s);
    return sum;
  }
  // The page cache's size: cache_size counts pages, or KiB when negative.
  int64_t CacheBytes() {
    const int64_t size = Count("PRAGMA cache_size");
    return size < 0 ? -size * 1024 : size * Count("PRAGMA page_size");
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

// Every case counted and fetched on both sides in both locking modes; false
// when a result differs.
bool RunCases(TOurs& ours, TSqlite& lite, const char* named) {
  for (const bool exclusive : {true, false}) {
    ours.SetExclusive(exclusive);
    // The lock is taken by the first read after the mode is set.
    lite.Exec(exclusive ? "PRAGMA locking_mode=EXCLUSIVE" : "PRAGMA locking_mode=NORMAL");
    lite.Count(kCases[0].sql);
    std::printf("%s\n", exclusive ? "ours exclusive, SQLite locking_mode=EXCLUSIVE"
                                   : "ours shared, SQLite locking_mode=NORMAL");
    for (const TCase& k : kCases) {
      if (named && !std::strstr(k.filter, named)) continue;
      int32_t a = 0, b = 0;
      std::string what = std::string("count ") + k.filter;
      ov::bench::PrintPair(what.c_str(),
                           ov::bench::TimePair([&] { a = ours.Count(k.filter); }, [&] { b = lite.Count(k.sql); }, 15,
                                               nullptr, nullptr, ov::bench::Clock::ThreadCpu),
                           "SQLite");
      int64_t sa = 0, sb = 0;
      what = std::string("fetch ") + k.filter;
      ov::bench::PrintPair(what.c_str(),
                           ov::bench::TimePair([&] { sa = ours.Fetch(k.filter); }, [&] { sb = lite.Fetch(k.rows); },
                                               15, nullptr, nullptr, ov::bench::Clock::ThreadCpu),
                           "SQLite");
      if (a != b || sa != sb) {
        std::fprintf(stderr, "results differ for %s\n", k.filter);
        return false;
      }
      std::printf("%-34s   %d rows\n", "", a);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_dir = argv[1];
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  const char* named = argc > 3 ? argv[3] : nullptr;
  TOVDBEngineManager engine;
  TSqlite lite;
  const int64_t liteBytes = lite.CacheBytes();
  for (int i = 0; i < kCacheSizes; ++i) {
    if (only >= 0 && i != only) continue;
    TCaches caches = kCaches[i];
    if (caches.dataBytes == 0) {
      caches.dataBytes = static_cast<int32_t>(liteBytes / 3);
      caches.indexBytes = static_cast<int32_t>(liteBytes - caches.dataBytes);
    }
    engine.Settings.MaxTableDataBufferSize = caches.dataBytes;
    engine.Settings.MaxTableIndexBufferSize = caches.indexBytes;
    // A data buffer holds one record: the count must not stop the cache first.
    engine.Settings.MaxTableDataBufferCount = std::max(caches.dataBytes, 8192);
    std::printf("%s: ours data %d + index %d = %lld bytes for the table; SQLite page cache %lld bytes; %d rows\n",
                caches.name, caches.dataBytes, caches.indexBytes,
                static_cast<long long>(caches.dataBytes) + caches.indexBytes, static_cast<long long>(liteBytes),
                kRows);
    TOurs ours;
    if (!RunCases(ours, lite, named)) return 1;
  }
  return 0;
}
