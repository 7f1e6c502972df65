// The fax server's durable single-row changes through SQL beside SQLite on
// the same disk: each statement prepared once and executed per row.
//   insert   INSERT ... VALUES (?, ?, ?) COMMIT INTERVAL 1 FLUSH
//            against one autocommit INSERT per row
//   update   UPDATE ... SET n = ? WHERE k = ? COMMIT INTERVAL 1 FLUSH (k the
//            primary key) against one autocommit UPDATE per row
// SQLite runs with synchronous=FULL in WAL mode (the faster of its durable
// modes, the goal) and with the default rollback journal. Every side counts
// its flushes to the device (fsync and fdatasync, and folder flushes) per
// statement. After the run the speed ratios (ours over SQLite's: above 1.0
// is faster) are printed.
// Argument: --dir=FOLDER for the files (default: the current folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/statement_manager.h"

namespace {

using namespace ov::dbengine;

// Set from --dir in main before any benchmark runs; both sides build their paths from it, which
// puts them on the same disk.
std::string g_dir = ".";
constexpr int32_t kUpdateRows = 1000;

// Seconds per statement and flushes per statement of each benchmark.
struct TResult {
  // Wall-clock time of the whole loop divided by the iterations, so waiting for the disk is
  // included.
  double Seconds = 0;
  double Flushes = 0;
};
// Keyed by texts such as "insert ours" or "update sqlite wal". Record writes them and main puts
// the same texts together again, so a renamed benchmark must be changed in both places.
std::map<std::string, TResult> g_results;

// ---- Our flushes ----

class TOurFlushes : public TOVDBFileSyncObserver {
 public:
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override { ++Count; }
  void OnDirectorySync(const std::string&) override { ++Count; }
  // Only grows; a benchmark reads it before and after its loop and takes the difference.
  int64_t Count = 0;
};

// ---- SQLite's flushes: a VFS that counts xSync and passes everything on ----

int64_t g_sqliteSyncs = 0;
// Found before the counting VFS is registered. Forwarded calls pass this pointer, not the wrapper
// they came in on, because the real methods expect their own VFS object.
sqlite3_vfs* g_defaultVfs = nullptr;

// SQLite allocates szOsFile bytes and hands them over as a sqlite3_file, so Base must stay the
// first member for the casts to hold. Real is a separate block, allocated in CountingOpen and
// freed in CountClose.
struct TCountingFile {
  sqlite3_file Base;
  sqlite3_file* Real;
};

#define OV_REAL(f) (reinterpret_cast<TCountingFile*>(f)->Real)
int CountClose(sqlite3_file* f) {
  // Closes the real file first, then frees its block; the TCountingFile around it is SQLite's
  // memory and is not freed here.
  const int rc = OV_REAL(f)->pMethods ? OV_REAL(f)->pMethods->xClose(OV_REAL(f)) : SQLITE_OK;
  std::free(OV_REAL(f));
  return rc;
}
int CountRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return OV_REAL(f)->pMethods->xRead(OV_REAL(f), b, n, o); }
int CountWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return OV_REAL(f)->pMethods->xWrite(OV_REAL(f), b, n, o);
}
int CountTruncate(sqlite3_file* f, sqlite3_int64 s) { return OV_REAL(f)->pMethods->xTruncate(OV_REAL(f), s); }
int CountSync(sqlite3_file* f, int flags) {
  // Counted before the call is passed on, so a sync that fails counts as well.
  ++g_sqliteSyncs;
  return OV_REAL(f)->pMethods->xSync(OV_REAL(f), flags);
}
int CountSize(sqlite3_file* f, sqlite3_int64* s) { return OV_REAL(f)->pMethods->xFileSize(OV_REAL(f), s); }
int CountLock(sqlite3_file* f, int l) { return OV_REAL(f)->pMethods->xLock(OV_REAL(f), l); }
int CountUnlock(sqlite3_file* f, int l) { return OV_REAL(f)->pMethods->xUnlock(OV_REAL(f), l); }
int CountCheck(sqlite3_file* f, int* r) { return OV_REAL(f)->pMethods->xCheckReservedLock(OV_REAL(f), r); }
int CountControl(sqlite3_file* f, int op, void* a) { return OV_REAL(f)->pMethods->xFileControl(OV_REAL(f), op, a); }
int CountSector(sqlite3_file* f) { return OV_REAL(f)->pMethods->xSectorSize(OV_REAL(f)); }
int CountDevice(sqlite3_file* f) { return OV_REAL(f)->pMethods->xDeviceCharacteristics(OV_REAL(f)); }
// The four shared-memory methods must be passed on: WAL mode keeps its index in shared memory and
// needs them.
int CountShmMap(sqlite3_file* f, int p, int s, int e, void volatile** a) {
  return OV_REAL(f)->pMethods->xShmMap(OV_REAL(f), p, s, e, a);
}
int CountShmLock(sqlite3_file* f, int o, int n, int fl) { return OV_REAL(f)->pMethods->xShmLock(OV_REAL(f), o, n, fl); }
void CountShmBarrier(sqlite3_file* f) { OV_REAL(f)->pMethods->xShmBarrier(OV_REAL(f)); }
int CountShmUnmap(sqlite3_file* f, int d) { return OV_REAL(f)->pMethods->xShmUnmap(OV_REAL(f), d); }
#undef OV_REAL

// Version 2 of the method table includes the shared-memory calls but not the two memory-mapping
// calls of version 3, which is why the last two entries are null. Raising the version would
// require filling them in.
const sqlite3_io_methods kCountingMethods = {
    2,          CountClose,  CountRead,    CountWrite,   CountTruncate, CountSync,     CountSize,
    CountLock,  CountUnlock, CountCheck,   CountControl, CountSector,   CountDevice,   CountShmMap,
    CountShmLock, CountShmBarrier, CountShmUnmap, nullptr, nullptr};

int CountingOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<TCountingFile*>(file);
  // SQLite calls xClose on a file whose pMethods is set, even when xOpen failed. It therefore
  // stays null until the real open has succeeded.
  f->Base.pMethods = nullptr;
  f->Real = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(g_defaultVfs->szOsFile)));
  const int rc = g_defaultVfs->xOpen(g_defaultVfs, name, f->Real, flags, outFlags);
  if (rc != SQLITE_OK || !f->Real->pMethods) {
    std::free(f->Real);
    f->Real = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  f->Base.pMethods = &kCountingMethods;
  return SQLITE_OK;
}
int CountingDelete(sqlite3_vfs*, const char* name, int syncDir) {
  // A delete with syncDir set asks for a flush of the folder after the removal, and counts as one
  // flush.
  if (syncDir) ++g_sqliteSyncs;
  return g_defaultVfs->xDelete(g_defaultVfs, name, syncDir);
}
int CountingAccess(sqlite3_vfs*, const char* n, int f, int* r) { return g_defaultVfs->xAccess(g_defaultVfs, n, f, r); }
int CountingFullPath(sqlite3_vfs*, const char* n, int o, char* out) {
  return g_defaultVfs->xFullPathname(g_defaultVfs, n, o, out);
}
int CountingRandomness(sqlite3_vfs*, int n, char* out) { return g_defaultVfs->xRandomness(g_defaultVfs, n, out); }
int CountingSleep(sqlite3_vfs*, int us) { return g_defaultVfs->xSleep(g_defaultVfs, us); }
int CountingTime(sqlite3_vfs*, double* t) { return g_defaultVfs->xCurrentTime(g_defaultVfs, t); }
int CountingLastError(sqlite3_vfs*, int n, char* b) { return g_defaultVfs->xGetLastError(g_defaultVfs, n, b); }

sqlite3_vfs g_countingVfs;

// Must run before the first TSqlite is made, as that opens its database with the VFS name
// "counting".
void RegisterCountingVfs() {
  g_defaultVfs = sqlite3_vfs_find(nullptr);
  std::memset(&g_countingVfs, 0, sizeof g_countingVfs);
  // Version 1 ends at xGetLastError, so SQLite takes the time from xCurrentTime and looks for no
  // later members. The extension-loading entries stay null from the memset.
  g_countingVfs.iVersion = 1;
  // The size of the wrapper only; CountingOpen allocates the real VFS's szOsFile bytes itself.
  g_countingVfs.szOsFile = static_cast<int>(sizeof(TCountingFile));
  g_countingVfs.mxPathname = g_defaultVfs->mxPathname;
  g_countingVfs.zName = "counting";
  g_countingVfs.xOpen = CountingOpen;
  g_countingVfs.xDelete = CountingDelete;
  g_countingVfs.xAccess = CountingAccess;
  g_countingVfs.xFullPathname = CountingFullPath;
  g_countingVfs.xRandomness = CountingRandomness;
  g_countingVfs.xSleep = CountingSleep;
  g_countingVfs.xCurrentTime = CountingTime;
  g_countingVfs.xGetLastError = CountingLastError;
  // The 0 keeps the previous default VFS as the default, so only connections that name "counting"
  // are counted.
  sqlite3_vfs_register(&g_countingVfs, 0);
}

// ---- Ours ----

// Integer parameters as the query component lays them out.
struct TParams {
  std::vector<TOVDBFieldDescriptor> Descriptors;
  std::vector<uint8_t> Buffer;
  // Each value takes five bytes: one leading byte, then the four of the integer. For {7, 9} the
  // offsets are 0 and 5, the integers lie at bytes 1 to 4 and 6 to 9, and the buffer ends with 10
  // bytes.
  void Set(const std::vector<int32_t>& values) {
    Descriptors.assign(values.size(), TOVDBFieldDescriptor{});
    Buffer.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      TOVDBFieldDescriptor& d = Descriptors[i];
      d.FieldNumber = static_cast<uint16_t>(i + 1);
      d.DataType = FIELD_INTEGER;
      d.Size = 4;
      // Taken before the buffer grows, so it points at the leading byte and not at the integer.
      d.Offset = static_cast<uint16_t>(Buffer.size());
      Buffer.push_back(1);
      Buffer.resize(Buffer.size() + 4);
      // Copied bytewise because the integer starts at an odd position such as 1, where a direct
      // int32_t store would be misaligned.
      std::memcpy(Buffer.data() + d.Offset + 1, &values[i], 4);
    }
  }
};

// One engine, session and database in a folder of its own, with one current statement. Offers the
// same Exec, Prepare and Run as TSqlite, so the benchmark templates can drive either.
class TOurs {
 public:
  explicit TOurs(const std::string& name) : dir_(g_dir + "/" + name) {
    // Deletes the whole folder, here and again in the destructor, so each run starts with an empty
    // table; the name must not be that of a folder worth keeping.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    engine_.Startup("sql_bench.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", dir_, false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    Exec("CREATE TABLE jobs (k INTEGER, state VARCHAR(20), n INTEGER, PRIMARY KEY (k))");
  }
  ~TOurs() {
    // The statement goes before its database is closed; then session and engine follow in the
    // reverse order of the constructor.
    statement_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
    std::filesystem::remove_all(dir_);
  }
  // Replaces the current statement, unlike TSqlite::Exec. A caller must therefore call Prepare
  // again after Exec and before its next Run.
  void Exec(const std::string& sql) {
    Prepare(sql);
    Run({});
  }
  void Prepare(const std::string& sql) {
    statement_ = std::make_unique<TOVDBStatementManager>(*host_);
    statement_->Prepare(sql, 1, 1);
  }
  // Values are bound by position: the first one gets FieldNumber 1 and belongs to the first
  // question mark.
  void Run(const std::vector<int32_t>& values) {
    params_.Set(values);
    TOVDBCursor* result = nullptr;
    statement_->Execute(result, static_cast<uint16_t>(values.size()), params_.Descriptors.data(), 1023,
                        params_.Buffer, {}, false);
  }

 private:
  std::string dir_;
  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  std::unique_ptr<TOVDBStatementManager> statement_;
  TParams params_;
};

// ---- SQLite ----

class TSqlite {
 public:
  TSqlite(const std::string& name, bool wal) : path_(g_dir + "/" + name + ".sqlite") {
    // The side files go too: a leftover journal or WAL could otherwise be taken for part of the
    // new database.
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + ext);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") != SQLITE_OK)
      std::abort();
    Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    // A setting of the connection, not of the file. With FULL, WAL mode syncs the log at each
    // commit, which NORMAL would not do.
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE jobs (k INTEGER PRIMARY KEY, state VARCHAR(20), n INTEGER)");
  }
  ~TSqlite() {
    // The statement must be finalized first, as sqlite3_close refuses with SQLITE_BUSY while one
    // is open. Finalizing null does nothing.
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path_ + ext);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      std::abort();
    }
  }
  void Prepare(const char* sql) {
    sqlite3_finalize(statement_);
    if (sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) std::abort();
  }
  void Run(const std::vector<int32_t>& values) {
    // SQLite numbers parameters from 1, hence i + 1.
    for (size_t i = 0; i < values.size(); ++i) sqlite3_bind_int(statement_, static_cast<int>(i + 1), values[i]);
    // Neither statement used here returns rows, so success is SQLITE_DONE. Anything else aborts,
    // so a failed statement can't pass as a fast one.
    if (sqlite3_step(statement_) != SQLITE_DONE) std::abort();
    // Without the reset the next sqlite3_bind_int would be refused, since a statement that has
    // been stepped can't be bound again.
    sqlite3_reset(statement_);
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// ---- The benchmarks ----

void Record(benchmark::State& state, const std::string& name, double seconds, int64_t flushes) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["fsync/stmt"] = static_cast<double>(flushes) / n;
  g_results[name] = {seconds / n, static_cast<double>(flushes) / n};
}

// Make builds a fresh database and Flushes reads the counter of that side. Side only selects the
// SQL text, as SQLite doesn't know the COMMIT INTERVAL clause and commits each statement by
// itself.
template <class Side, class Make, class Flushes>
void InsertRows(benchmark::State& state, const std::string& name, Make make, Flushes flushes) {
  auto side = make();
  side->Prepare(std::is_same_v<Side, TOurs> ? "INSERT INTO jobs (k, state, n) VALUES (?, 'new', ?) COMMIT INTERVAL 1 FLUSH"
                                             : "INSERT INTO jobs (k, state, n) VALUES (?, 'new', ?)");
  int32_t k = 0;
  // Read after the table is made and the statement prepared, so neither their flushes nor their
  // time count.
  const int64_t before = flushes();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Keys run 1, 2, 3 and so on in a new table, so no insert meets a duplicate.
    ++k;
    side->Run({k, k});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Record(state, name, seconds, flushes() - before);
}

template <class Side, class Make, class Flushes>
void UpdateRows(benchmark::State& state, const std::string& name, Make make, Flushes flushes) {
  auto side = make();
  if constexpr (std::is_same_v<Side, TOurs>)
    side->Exec("START TRANSACTION");
  else
    side->Exec("BEGIN");
  // The rows are filled in within one transaction, without the COMMIT INTERVAL clause, so the
  // set-up doesn't pay for a durable commit per row.
  side->Prepare("INSERT INTO jobs (k, state, n) VALUES (?, 'new', 0)");
  for (int32_t k = 1; k <= kUpdateRows; ++k) side->Run({k});
  side->Exec("COMMIT");
  // Prepared after the COMMIT, because on our side Exec has just replaced the statement.
  side->Prepare(std::is_same_v<Side, TOurs> ? "UPDATE jobs SET n = ? WHERE k = ? COMMIT INTERVAL 1 FLUSH"
                                             : "UPDATE jobs SET n = ? WHERE k = ?");
  int32_t i = 0;
  const int64_t before = flushes();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++i;
    // The order follows the SQL: n first, then k. i = 1 updates key 2, i = 999 key 1000 and i =
    // 1000 key 1, so the key stays within the filled rows. n is a new value each time, as the rows
    // start with 0.
    side->Run({i, 1 + i % kUpdateRows});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Record(state, name, seconds, flushes() - before);
}

TOurFlushes g_ourFlushes;
int64_t OurFlushes() { return g_ourFlushes.Count; }
int64_t SqliteFlushes() { return g_sqliteSyncs; }

void BM_OursInsert(benchmark::State& s) {
  InsertRows<TOurs>(s, "insert ours", [] { return std::make_unique<TOurs>("ours_insert"); }, OurFlushes);
}
void BM_SqliteWalInsert(benchmark::State& s) {
  InsertRows<TSqlite>(s, "insert sqlite wal", [] { return std::make_unique<TSqlite>("wal_insert", true); },
                      SqliteFlushes);
}
void BM_SqliteJournalInsert(benchmark::State& s) {
  InsertRows<TSqlite>(s, "insert sqlite journal", [] { return std::make_unique<TSqlite>("journal_insert", false); },
                      SqliteFlushes);
}
void BM_OursUpdate(benchmark::State& s) {
  UpdateRows<TOurs>(s, "update ours", [] { return std::make_unique<TOurs>("ours_update"); }, OurFlushes);
}
void BM_SqliteWalUpdate(benchmark::State& s) {
  UpdateRows<TSqlite>(s, "update sqlite wal", [] { return std::make_unique<TSqlite>("wal_update", true); },
                      SqliteFlushes);
}
void BM_SqliteJournalUpdate(benchmark::State& s) {
  UpdateRows<TSqlite>(s, "update sqlite journal", [] { return std::make_unique<TSqlite>("journal_update", false); },
                      SqliteFlushes);
}

// The fixed count gives every side the same number of statements. Real time is used because
// waiting for a flush takes hardly any CPU time.
BENCHMARK(BM_OursInsert)->UseRealTime()->Iterations(300);
BENCHMARK(BM_SqliteWalInsert)->UseRealTime()->Iterations(300);
BENCHMARK(BM_SqliteJournalInsert)->UseRealTime()->Iterations(300);
BENCHMARK(BM_OursUpdate)->UseRealTime()->Iterations(300);
BENCHMARK(BM_SqliteWalUpdate)->UseRealTime()->Iterations(300);
BENCHMARK(BM_SqliteJournalUpdate)->UseRealTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // Takes --dir out before the benchmark library parses the arguments; argv[0] stays in front,
  // where the library expects the program name.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0)
      g_dir = argv[i] + 6;
    else
      rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  RegisterCountingVfs();
  // Installed before the runs and removed after them; without it our flush counts would stay 0.
  SetFileSyncObserver(&g_ourFlushes);
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SetFileSyncObserver(nullptr);
  std::printf("\n%-8s %12s %12s %14s %14s %10s %10s\n", "change", "ours us", "sqlite us", "ours fsync", "sqlite fsync",
              "ratio", "");
  for (const char* change : {"insert", "update"}) {
    // A benchmark that didn't run, for example because of a filter argument, gives zeros here
    // instead of an error.
    const TResult ours = g_results[std::string(change) + " ours"];
    for (const char* mode : {"wal", "journal"}) {
      const TResult theirs = g_results[std::string(change) + " sqlite " + mode];
      // With ours at 50 us and SQLite at 100 us the ratio prints as 2.00x; if ours has no time it
      // prints 0.00x instead of dividing by zero.
      std::printf("%-8s %12.1f %12.1f %14.2f %14.2f %9.2fx  vs SQLite %s, synchronous=FULL\n", change,
                  ours.Seconds * 1e6, theirs.Seconds * 1e6, ours.Flushes, theirs.Flushes,
                  ours.Seconds > 0 ? theirs.Seconds / ours.Seconds : 0.0, mode);
    }
  }
  return 0;
}
