// Record reads and changes through the cursor beside SQLite on the same rows
// of the same tables: an integer primary key, two texts, a date, a time and
// two integers (X with an index of its own). Both sides hold the same number
// of rows in every pair, read the same columns and run alternately; waiting
// work (anything flushed) is timed on the wall clock, the rest on the
// thread's CPU clock. Our tables are opened shared through a session, as the
// fax server opens them; SQLite keeps its default locking.
//   keyed lookup     FindKey on the primary key / a prepared SELECT by key
//   key-order scan   X and Y of every row in key order
//   physical scan    X and Y of every row in the order stored
//   range of 1 %     SetRange on the X index and a walk / x BETWEEN
//   transaction      N inserts in one transaction into an empty table, no
//                    sync on either side (SQLite: its rollback journal,
//                    synchronous=OFF)
//   insert, update, delete, each its own change: without sync (SQLite WAL,
//                    synchronous=OFF), with ForceBufferFlush against WAL
//                    with synchronous=FULL and against the rollback journal
//                    with synchronous=FULL; and the update again, each in a
//                    transaction of its own
// Arguments: the folder of the files (default: the current one, the same
// disk for both) and the number of rows (default 100,000). Our caches have
// the fax server's limits (64 KB data, 128 KB index per table) unless
// OV_BENCH_CACHE_KB sets both; the ratio is our speed over SQLite's.
// OV_BENCH_CURVE=1 adds the cost curve: the keyed lookup and the key-order
// scan at 10,000, 100,000 and 1,000,000 rows (the last needs about a
// minute and half a gigabyte), each side's time per lookup and per row.
#include <malloc.h>
#include <unistd.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;
using ov::bench::Clock;
using ov::bench::PrintPair;
using ov::bench::ResetPeakMemory;
using ov::bench::StatusKb;
using ov::bench::TimePair;

std::string g_dir = ".";
int32_t g_rows = 100000;
int32_t g_cacheBytes = 0;  // data and index cache of a table
constexpr int64_t kXSpan = 1000000;  // X = id * 7919 mod this: distinct, scattered

std::string Text(int32_t id, char tag) {
  std::string s = std::string(1, tag) + "-row-" + std::to_string(id) + "-text";
  s.resize(30, 'x');
  return s;
}
int32_t XOf(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % kXSpan); }

// ---- Ours ----

class TOurs {
 public:
  TOurs(TOVDBEngineManager& engine, const std::string& name) : engine_(engine), dir_(g_dir + "/" + name) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Reopen(false);
    TOVDBTableDefinition d;
    d.Fields = ov::test::Columns({{"ID", FIELD_INTEGER, 0},
                                  {"A", FIELD_STRING, 30},
                                  {"B", FIELD_STRING, 30},
                                  {"Day", FIELD_DATE, 0},
                                  {"At", FIELD_TIME, 0},
                                  {"X", FIELD_INTEGER, 0},
                                  {"Y", FIELD_INTEGER, 0}});
    cursor_.reset();
    database_->CloseTable(database_->CreateTableFiles("rows", false, d), false, false);
    {
      TOVDBCursor c(*database_);
      c.SetTableName("rows");
      c.Exclusive = true;
      c.Open();
      c.AddPrimaryIndex(ov::test::IndexOn("", {1}, true), false);
      c.AddIndex(ov::test::IndexOn("ByX", {6}, false), false);
      c.Close(false);
    }
    OpenCursor();
  }
  ~TOurs() {
    Close();
    std::filesystem::remove_all(dir_);
  }
  // A new session on the same files, flushing every change or not.
  void Reopen(bool force) {
    Close();
    session_ = engine_.CreateSession();
    session_->SetForceBufferFlush(force);
    database_ = session_->OpenDatabase("", dir_, false, false, false);
    if (opened_) OpenCursor();
  }
  void Begin() { database_->StartTransaction(false, nullptr); }
  void Commit() { database_->Commit(false, true, false); }

  void Insert(int32_t id) {
    TOVDBCursor& c = *cursor_;
    c.InitRecord(row_.data());
    const std::string a = Text(id, 'a'), b = Text(id, 'b');
    const int32_t day = 738000 + id % 1000, at = id * 1000 % 86400000, x = XOf(id), y = -id;
    c.PutField(1, row_.data(), false, false, &id);
    c.PutField(2, row_.data(), false, false, a.c_str());
    c.PutField(3, row_.data(), false, false, b.c_str());
    c.PutField(4, row_.data(), false, false, &day);
    c.PutField(5, row_.data(), false, false, &at);
    c.PutField(6, row_.data(), false, false, &x);
    c.PutField(7, row_.data(), false, false, &y);
    c.AppendRecord(row_.data(), {.Reposition = false});
  }
  bool Find(int32_t id) {
    TOVDBCursor& c = *cursor_;
    c.InitRecord(probe_.data());
    c.PutField(1, probe_.data(), false, false, &id);
    c.BuildKey(probe_.data(), key_.data());
    return c.FindKey(true, key_.data(), row_.data(), 0, false, 0);
  }
  // The X column of the row with the key.
  int32_t Lookup(int32_t id) {
    if (!Find(id)) std::abort();
    return Field(6, row_.data());
  }
  void Update(int32_t id, int32_t y) {
    if (!Find(id)) std::abort();
    TOVDBCursor& c = *cursor_;
    c.GetCurrentRecord(row_.data(), true);
    const std::string a = Text(y, 'u');
    c.PutField(2, row_.data(), false, false, a.c_str());
    c.PutField(7, row_.data(), false, false, &y);
    c.ModifyRecord(row_.data(), {.Unlock = true});
  }
  void Delete(int32_t id) {
    if (!Find(id)) std::abort();
    cursor_->DeleteRecord(row_.data());
  }
  // X + Y over every row, in key order or as stored.
  int64_t Scan(bool physical) {
    TOVDBCursor& c = *cursor_;
    if (physical) c.SwitchToIndexNumber(kPhysicalOrder);
    int64_t sum = 0;
    c.SetToBegin();
    while (c.GetNextRecord(row_.data()) == 0) sum += Field(6, row_.data()) + Field(7, row_.data());
    if (physical) c.SwitchToIndexNumber(primary_);
    return sum;
  }
  // Y over the rows whose X is in [lo, hi].
  int64_t Range(int32_t lo, int32_t hi, int32_t& rows) {
    TOVDBCursor& c = *cursor_;
    c.SetIndexName("ByX");
    std::vector<uint8_t> end(c.GetRecordSize());
    c.InitRecord(probe_.data());
    c.InitRecord(end.data());
    c.PutField(6, probe_.data(), false, false, &lo);
    c.PutField(6, end.data(), false, false, &hi);
    c.SetRange(false, probe_.data(), 0, end.data(), 0);
    int64_t sum = 0;
    rows = 0;
    c.SetToBegin();
    while (c.GetNextRecord(row_.data()) == 0) {
      sum += Field(7, row_.data());
      ++rows;
    }
    c.ResetRange();
    c.SwitchToIndexNumber(primary_);
    return sum;
  }

 private:
  void OpenCursor() {
    cursor_ = std::make_unique<TOVDBCursor>(*database_);
    cursor_->SetTableName("rows");
    cursor_->Open();
    primary_ = cursor_->ActiveIndex();
    row_.resize(cursor_->GetRecordSize());
    probe_.resize(cursor_->GetRecordSize());
    key_.assign(kKeyBufferSize, 0);
    opened_ = true;
  }
  void Close() {
    cursor_.reset();
    if (session_) engine_.RemoveSession(session_);
    session_ = nullptr;
  }
  int32_t Field(int n, const uint8_t* r) {
    bool isNull = true;
    int32_t v = 0;
    cursor_->GetField(n, r, isNull, &v);
    return v;
  }
  TOVDBEngineManager& engine_;
  std::string dir_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* database_ = nullptr;
  std::unique_ptr<TOVDBCursor> cursor_;
  bool opened_ = false;
  int primary_ = 1;
  std::vector<uint8_t> row_, probe_, key_;
};

// ---- SQLite ----

class TSqlite {
 public:
  explicit TSqlite(const std::string& name) : path_(g_dir + "/" + name + ".sqlite") {
    Remove();
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, a TEXT, b TEXT, day INTEGER, at INTEGER, x INTEGER, y INTEGER)");
    Exec("CREATE INDEX by_x ON rows(x)");
    insert_ = Prepare("INSERT INTO rows VALUES (?, ?, ?, ?, ?, ?, ?)");
    select_ = Prepare("SELECT * FROM rows WHERE id = ?");
    update_ = Prepare("UPDATE rows SET a = ?, y = ? WHERE id = ?");
    delete_ = Prepare("DELETE FROM rows WHERE id = ?");
    keyScan_ = Prepare("SELECT x, y FROM rows ORDER BY id");
    physicalScan_ = Prepare("SELECT x, y FROM rows");
    range_ = Prepare("SELECT y FROM rows WHERE x BETWEEN ? AND ?");
  }
  ~TSqlite() {
    for (sqlite3_stmt* s : {insert_, select_, update_, delete_, keyScan_, physicalScan_, range_}) sqlite3_finalize(s);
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
    sqlite3_bind_int(insert_, 6, XOf(id));
    sqlite3_bind_int(insert_, 7, -id);
    Done(insert_);
  }
  int32_t Lookup(int32_t id) {
    sqlite3_bind_int(select_, 1, id);
    if (sqlite3_step(select_) != SQLITE_ROW) std::abort();
    const int32_t x = sqlite3_column_int(select_, 5);
    sqlite3_reset(select_);
    return x;
  }
  void Update(int32_t id, int32_t y) {
    const std::string a = Text(y, 'u');
    sqlite3_bind_text(update_, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(update_, 2, y);
    sqlite3_bind_int(update_, 3, id);
    Done(update_);
  }
  void Delete(int32_t id) {
    sqlite3_bind_int(delete_, 1, id);
    Done(delete_);
  }
  int64_t Scan(bool physical) {
    sqlite3_stmt* s = physical ? physicalScan_ : keyScan_;
    int64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int(s, 0) + sqlite3_column_int(s, 1);
    sqlite3_reset(s);
    return sum;
  }
  int64_t Range(int32_t lo, int32_t hi, int32_t& rows) {
    sqlite3_bind_int(range_, 1, lo);
    sqlite3_bind_int(range_, 2, hi);
    int64_t sum = 0;
    rows = 0;
    while (sqlite3_step(range_) == SQLITE_ROW) {
      sum += sqlite3_column_int(range_, 0);
      ++rows;
    }
    sqlite3_reset(range_);
    return sum;
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
  }

 private:
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  static void Done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  void Remove() {
    for (const char* s : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path_ + s);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *select_ = nullptr, *update_ = nullptr, *delete_ = nullptr;
  sqlite3_stmt *keyScan_ = nullptr, *physicalScan_ = nullptr, *range_ = nullptr;
};

// ---- The pairs ----

void Check(bool same, const char* what) {
  if (!same) {
    std::fprintf(stderr, "results differ: %s\n", what);
    std::exit(1);
  }
}

constexpr int kLookups = 20000;

// Keys of rows 1 to g_rows drawn at random.
std::vector<int32_t> RandomKeys(uint32_t seed) {
  std::vector<int32_t> keys(kLookups);
  std::mt19937 rng(seed);
  for (int32_t& k : keys) k = static_cast<int32_t>(rng() % static_cast<uint32_t>(g_rows)) + 1;
  return keys;
}

// The sum of the X columns of the rows with the keys.
template <class Side>
void Lookups(Side& side, const std::vector<int32_t>& keys, int64_t& sum) {
  sum = 0;
  for (const int32_t k : keys) sum += side.Lookup(k);
}

void Reads(TOurs& ours, TSqlite& lite) {
  const std::vector<int32_t> keys = RandomKeys(1);
  int64_t a = 0, b = 0;
  auto lookups = [&](auto& side, int64_t& sum) { Lookups(side, keys, sum); };
  PrintPair("keyed lookup (20,000 random)", TimePair([&] { lookups(ours, a); }, [&] { lookups(lite, b); }, 9,
                                                     nullptr, nullptr, Clock::ThreadCpu),
            "SQLite");
  Check(a == b, "keyed lookup");
  for (const bool physical : {false, true}) {
    PrintPair(physical ? "physical-order scan, two columns" : "key-order scan, two columns",
              TimePair([&] { a = ours.Scan(physical); }, [&] { b = lite.Scan(physical); }, 9, nullptr, nullptr,
                       Clock::ThreadCpu),
              "SQLite");
    Check(a == b, "scan");
  }
  // Both scans once more, for the memory they take over what was resident.
  // Resident memory counts the table files' pages that reads and writes in
  // place map (the system's cache, shared); the process's own is anonymous.
  {
    const bool reset = ResetPeakMemory();
    const long before = StatusKb("VmRSS"), ownBefore = StatusKb("RssAnon");
    a = ours.Scan(false) + ours.Scan(true);
    const long peak = StatusKb("VmHWM"), own = StatusKb("RssAnon");
    std::printf("%-34s   both scans: peak resident %ld KB, %ld KB over the %ld KB before; caches %d KB%s\n", "", peak,
                peak - before, before, g_cacheBytes / 1024, reset ? "" : " (peak not reset: since start)");
    std::printf("%-34s   anonymous (not file pages) %ld KB before, %ld KB after; file pages %ld KB after\n", "",
                ownBefore, own, StatusKb("RssFile") + StatusKb("RssShmem"));
  }
  // 1 % of the X values holds about 1 % of the rows.
  const int32_t lo = static_cast<int32_t>(kXSpan / 3), hi = lo + static_cast<int32_t>(kXSpan / 100) - 1;
  int32_t na = 0, nb = 0;
  PrintPair("range of 1 % on the X index", TimePair([&] { a = ours.Range(lo, hi, na); },
                                                   [&] { b = lite.Range(lo, hi, nb); }, 15, nullptr, nullptr,
                                                   Clock::ThreadCpu),
            "SQLite");
  Check(a == b && na == nb, "range");
  std::printf("%-34s   %d rows\n", "", na);
}

// Inserts after the last id, updates of random rows, deletes of the rows
// inserted: both tables keep their size, each change its own.
void Changes(TOurs& ours, TSqlite& lite, const char* mode, int perRun, Clock clock) {
  // Enough runs that one flush the device holds up moves no median.
  const int runs = 11;
  int32_t nextOurs = g_rows + 1, nextLite = g_rows + 1;
  std::string what = std::string("insert, ") + mode;
  PrintPair(what.c_str(), TimePair([&] { for (int i = 0; i < perRun; ++i) ours.Insert(nextOurs++); },
                                   [&] { for (int i = 0; i < perRun; ++i) lite.Insert(nextLite++); }, runs, nullptr,
                                   nullptr, clock),
            "SQLite");
  // Every update writes values the row has not held before.
  static uint32_t calls = 0;
  ++calls;
  std::mt19937 ra(calls), rb(calls);
  int32_t ya = static_cast<int32_t>(calls) * 1000000, yb = ya;
  auto pick = [](std::mt19937& r) { return static_cast<int32_t>(r() % static_cast<uint32_t>(g_rows)) + 1; };
  what = std::string("update, ") + mode;
  PrintPair(what.c_str(), TimePair([&] { for (int i = 0; i < perRun; ++i) ours.Update(pick(ra), ++ya); },
                                   [&] { for (int i = 0; i < perRun; ++i) lite.Update(pick(rb), ++yb); }, runs,
                                   nullptr, nullptr, clock),
            "SQLite");
  int32_t goneOurs = g_rows + 1, goneLite = g_rows + 1;
  what = std::string("delete, ") + mode;
  PrintPair(what.c_str(), TimePair([&] { for (int i = 0; i < perRun; ++i) ours.Delete(goneOurs++); },
                                   [&] { for (int i = 0; i < perRun; ++i) lite.Delete(goneLite++); }, runs, nullptr,
                                   nullptr, clock),
            "SQLite");
  Check(goneOurs == nextOurs && goneLite == nextLite, "changes");
  // The same update in a transaction of its own: its start and its commit.
  what = std::string("update in its own transaction, ") + mode;
  PrintPair(what.c_str(), TimePair(
                              [&] {
                                for (int i = 0; i < perRun; ++i) {
                                  ours.Begin();
                                  ours.Update(pick(ra), ++ya);
                                  ours.Commit();
                                }
                              },
                              [&] {
                                for (int i = 0; i < perRun; ++i) {
                                  lite.Exec("BEGIN");
                                  lite.Update(pick(rb), ++yb);
                                  lite.Exec("COMMIT");
                                }
                              },
                              runs, nullptr, nullptr, clock),
            "SQLite");
}

// Every run starts from a new, empty table on both sides.
void Transaction(TOVDBEngineManager& engine) {
  std::unique_ptr<TOurs> ours;
  std::unique_ptr<TSqlite> lite;
  auto fill = [&](auto& side) {
    for (int32_t id = 1; id <= g_rows; ++id) side.Insert(id);
  };
  PrintPair("inserts in one transaction", TimePair(
                                              [&] {
                                                ours->Begin();
                                                fill(*ours);
                                                ours->Commit();
                                              },
                                              [&] {
                                                lite->Exec("BEGIN");
                                                fill(*lite);
                                                lite->Exec("COMMIT");
                                              },
                                              3,
                                              [&] {
                                                ours.reset();
                                                ours = std::make_unique<TOurs>(engine, "ours-transaction");
                                              },
                                              [&] {
                                                lite.reset();
                                                lite = std::make_unique<TSqlite>("lite-transaction");
                                                // Our commit flushes nothing either.
                                                lite->Exec("PRAGMA synchronous=OFF");
                                              }),
            "SQLite");
  // What an open transaction holds: the heap in use before its commit.
  ours.reset();
  TOurs held(engine, "ours-transaction");
  const size_t before = mallinfo2().uordblks;
  held.Begin();
  fill(held);
  const size_t open = mallinfo2().uordblks;
  held.Commit();
  const size_t after = mallinfo2().uordblks;
  const double grown = open > before ? static_cast<double>(open - before) : 0;
  std::printf("%-34s   heap held by the open transaction %.0f KB, %.0f bytes per row; %.0f KB after the commit\n", "",
              grown / 1024, grown / g_rows, after > before ? static_cast<double>(after - before) / 1024 : 0.0);
}

// Rows 1 to g_rows on both sides, each in one transaction.
void Fill(TOurs& ours, TSqlite& lite) {
  lite.Exec("BEGIN");
  for (int32_t id = 1; id <= g_rows; ++id) lite.Insert(id);
  lite.Exec("COMMIT");
  ours.Begin();
  for (int32_t id = 1; id <= g_rows; ++id) ours.Insert(id);
  ours.Commit();
}

// The lookup should grow with the depth of the trees (logarithmically), the
// scan with the rows (linearly): both sides at three sizes.
void Curve(TOVDBEngineManager& engine) {
  const int32_t rows = g_rows;
  std::printf("cost curve: time per lookup (20,000 random) and per row of the key-order scan\n");
  for (const int32_t n : {10000, 100000, 1000000}) {
    g_rows = n;
    TOurs ours(engine, "ours-curve");
    TSqlite lite("lite-curve");
    Fill(ours, lite);
    const std::vector<int32_t> keys = RandomKeys(2);
    int64_t a = 0, b = 0;
    auto lookups = [&](auto& side, int64_t& sum) { Lookups(side, keys, sum); };
    const std::string lookupWhat = "keyed lookup, " + std::to_string(n) + " rows";
    const ov::bench::PairResult look = TimePair([&] { lookups(ours, a); }, [&] { lookups(lite, b); }, 5, nullptr,
                                                nullptr, Clock::ThreadCpu);
    PrintPair(lookupWhat.c_str(), look, "SQLite");
    Check(a == b, "curve lookup");
    std::printf("%-34s   per lookup: ours %.3f us, SQLite %.3f us\n", "", look.ours * 1e6 / kLookups,
                look.reference * 1e6 / kLookups);
    const std::string scanWhat = "key-order scan, " + std::to_string(n) + " rows";
    const ov::bench::PairResult scan = TimePair([&] { a = ours.Scan(false); }, [&] { b = lite.Scan(false); }, 5,
                                                nullptr, nullptr, Clock::ThreadCpu);
    PrintPair(scanWhat.c_str(), scan, "SQLite");
    Check(a == b, "curve scan");
    std::printf("%-34s   per row: ours %.1f ns, SQLite %.1f ns\n", "", scan.ours * 1e9 / n, scan.reference * 1e9 / n);
  }
  g_rows = rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_dir = argv[1];
  if (argc > 2) g_rows = std::atoi(argv[2]);
  if (g_rows < 1000 || g_rows > 1000000) {
    std::fprintf(stderr, "rows: 1,000 to 1,000,000\n");
    return 2;
  }
  TOVDBEngineManager engine;
  const char* cacheKb = std::getenv("OV_BENCH_CACHE_KB");
  const int32_t kb = cacheKb ? std::atoi(cacheKb) : 0;
  engine.Settings.MaxTableDataBufferSize = kb > 0 ? kb * 1024 : 65536;
  engine.Settings.MaxTableIndexBufferSize = kb > 0 ? kb * 1024 : 131072;
  engine.Settings.MaxTableBlobBufferSize = 65536;
  g_cacheBytes = engine.Settings.MaxTableDataBufferSize + engine.Settings.MaxTableIndexBufferSize;
  std::printf("%d rows; our caches: data %d, index %d bytes per table; SQLite: its default cache\n", g_rows,
              engine.Settings.MaxTableDataBufferSize, engine.Settings.MaxTableIndexBufferSize);

  Transaction(engine);
  {
    TOurs ours(engine, "ours-rows");
    TSqlite lite("lite-rows");
    Fill(ours, lite);
    Reads(ours, lite);

    lite.Exec("PRAGMA journal_mode=WAL");
    lite.Exec("PRAGMA synchronous=OFF");
    Changes(ours, lite, "no sync vs WAL", 2000, Clock::ThreadCpu);
    ours.Reopen(true);
    lite.Exec("PRAGMA synchronous=FULL");
    // What the changes without sync left in the system's cache reaches the
    // disk first, so that neither side's durable changes pay for it.
    ::sync();
    Changes(ours, lite, "forced vs WAL FULL", 50, Clock::Wall);
    lite.Exec("PRAGMA journal_mode=DELETE");
    Changes(ours, lite, "forced vs journal FULL", 50, Clock::Wall);
  }
  const char* curve = std::getenv("OV_BENCH_CURVE");
  if (curve && std::atoi(curve) > 0) Curve(engine);
  return 0;
}
