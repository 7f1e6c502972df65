// The buffer cache of a data file beside SQLite on the same work: 100,000
// records of 64 bytes written, then read in order, the bytes of every record
// summed on both sides. Ours goes through GetBuffer with forward read-ahead
// on a table opened shared, outside a transaction, with the engine's default
// cache limits; SQLite steps "SELECT data FROM t" over a 64-byte BLOB column,
// its file in the same folder, both warm in the page cache. The reads run
// interleaved, medians of 15; the ratio is our speed over SQLite's (goal: at
// least 1.0). It also prints the peak number of cached buffers while
// appending the records outside and inside a transaction.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_timing.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"

namespace {

using namespace ov::dbengine;

constexpr int32_t kRecords = 100000;
constexpr int kPayload = 39;  // record bytes after the status, link, id and hash

struct AppendResult {
  int32_t peak = 0;
  int32_t bound = 0;
};

// Appends the records, as a cursor would, and flushes.
AppendResult Append(const std::string& path, ov::test::TTestTable& table, bool inTransaction) {
  ov::test::TTestCursor cursor;
  TOVDBDataFile f(&table);
  f.FileName = path;
  f.CreateFile();
  f.SetDescriptors({ov::test::Column(1, "N", FIELD_INTEGER, 0, 25), ov::test::Column(2, "S", FIELD_STRING, 32, 30)});
  f.WriteDescriptors();
  f.ResetCache();
  if (f.Header().RecordSize != 64) std::abort();
  table.inTransaction = inTransaction;
  AppendResult out{0, f.MaxBuffers() + f.DirtyReserve()};
  for (int32_t i = 1; i <= kRecords; ++i) {
    TOVDBBuffer* r = nullptr;
    if (!f.AllocateRecord(&cursor, r)) std::abort();
    uint8_t* d = r->Data();
    d[kRecordStatus] = 0;
    for (int k = 0; k < kPayload; ++k) d[25 + k] = static_cast<uint8_t>(i + k);
    f.ReleaseBuffer(r);
    out.peak = std::max(out.peak, f.CachedCount());
  }
  table.inTransaction = false;  // the commit
  f.FlushWrites();
  f.WriteHeader(true);
  f.Close();
  return out;
}

}  // namespace

int main() {
  TOVDBEngineManager engine;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/ovcachebench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  ov::test::TTestTable table;

  const AppendResult inside = Append(dir + "/t.dat", table, true);
  const AppendResult outside = Append(dir + "/t.dat", table, false);
  std::printf("appending %d records of 64 bytes to a shared table: peak %d buffers outside a transaction "
              "(limit + reserve %d), %d inside one\n",
              kRecords, outside.peak, outside.bound, inside.peak);

  // The same records in SQLite.
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/t.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(data) VALUES(?)", -1, &insert, nullptr);
  for (int32_t i = 1; i <= kRecords; ++i) {
    uint8_t payload[64] = {};
    for (int k = 0; k < kPayload; ++k) payload[25 + k] = static_cast<uint8_t>(i + k);
    sqlite3_bind_blob(insert, 1, payload, 64, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM t", -1, &select, nullptr);

  ov::test::TTestCursor cursor;
  cursor.readAhead = 1 << 30;  // as much as the file allows
  TOVDBDataFile f(&table);
  f.FileName = dir + "/t.dat";
  f.Open();
  uint64_t oursSum = 0, theirSum = 0;
  const auto read = ov::bench::TimePair(
      [&] {
        uint64_t sum = 0;
        for (int32_t n = 1; n <= f.BufferCount(); ++n) {
          TOVDBBuffer* b = nullptr;
          if (!f.GetBuffer(&cursor, 0, b, kDirectionForward, true, n)) std::abort();
          const uint8_t* d = b->Data();
          for (int k = 0; k < kPayload; ++k) sum += d[25 + k];
          f.ReleaseBuffer(b);
        }
        oursSum = sum;
      },
      [&] {
        uint64_t sum = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
          const auto* d = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
          for (int k = 0; k < kPayload; ++k) sum += d[25 + k];
        }
        sqlite3_reset(select);
        theirSum = sum;
      });
  ov::bench::PrintPair("sequential read of 100,000 records", read, "SQLite");
  if (oursSum != theirSum) std::printf("  the sums differ: %llu and %llu\n", static_cast<unsigned long long>(oursSum),
                                       static_cast<unsigned long long>(theirSum));
  std::printf("  cached buffers after the read: %d\n", f.CachedCount());
  f.Close();
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
