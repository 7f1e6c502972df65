// Whole SELECT statements beside SQLite on the same tables and indexes:
// a two-table INNER join written in the better order (the smaller table
// first) and in the worse one, where join ordering makes the smaller table
// the driver again (and, for comparison, the worse order kept by
// NOJOINOPTIMIZE); and x IN (SELECT ...) over 100,000 enclosing rows. Ours:
// prepare, execute into the canned result, read its rows; SQLite: prepare
// and step. a has 2,000 rows, b 20,000, both indexed on K; big has 100,000
// rows and small 1,000, small indexed on V. The sides alternate on the
// thread's CPU clock; the files live in the folder given as the first
// argument (default: the current one). Cache memory is the same on both
// sides (printed: SQLite's page cache holds what our caches of all tables
// hold together), then again with the fax server's small caches, and with
// those in a session that flushes every change as the fax server's writing
// sessions do (the clock counts no time waiting on the device); a second
// argument, 0 to 2, runs one of the three only, a third, a word of a case's
// name, the cases so named only. Ratios are our speed over SQLite's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "dbengine/sql/statement_manager.h"

namespace {

using namespace ov::dbengine;
using ov::bench::TSqlBenchTable;

int32_t AKey(int32_t id) { return id % 2500; }
int32_t BKey(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 2000); }
int32_t BigValue(int32_t id) { return static_cast<int32_t>(int64_t{id} * 104729 % 5000); }
int32_t SmallValue(int32_t id) { return id * 3; }

const TSqlBenchTable kTables[] = {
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

// The first column of the statement's result rows, summed.
int64_t Run(TOVDBStatementHost& host, const char* sql) {
  TOVDBStatementManager statement(host);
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

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  const char* named = argc > 3 ? argv[3] : nullptr;
  constexpr int32_t kTableCount = static_cast<int32_t>(std::size(kTables));
  struct TNamedCaches {
    const char* name;
    int32_t dataBytes, indexBytes;
    bool bytesOnly;
    bool forceFlush;
  };
  const TNamedCaches kCaches[] = {{"equal caches", 2 << 20, 2 << 20, true, false},
                                  {"fax server's caches", 131072, 262144, false, false},
                                  {"fax server's caches, forced flushes", 131072, 262144, false, true}};
  for (int i = 0; i < static_cast<int>(std::size(kCaches)); ++i) {
    if (only >= 0 && i != only) continue;
    const ov::bench::TSqlBenchCaches caches{kCaches[i].dataBytes, kCaches[i].indexBytes,
                                            (kCaches[i].dataBytes + kCaches[i].indexBytes) / 1024 * kTableCount,
                                            kCaches[i].bytesOnly, kCaches[i].forceFlush};
    std::printf("%s: ours data %d and index %d bytes per table; SQLite page cache %d KiB\n", kCaches[i].name,
                caches.dataBytes, caches.indexBytes, caches.sqliteKb);
    ov::bench::TEngineSide ours(dir + "/join_order_ours", kTables, caches);
    ov::bench::TSqliteSide lite(dir + "/join_order.sqlite", kTables, caches);
    for (const TCase& k : kCases) {
      if (named && !std::strstr(k.what, named)) continue;
      if (!ov::bench::TimeSqlPair(k.what, [&] { return Run(ours.Host(), k.ours); },
                                  [&] { return lite.Sum(k.sqlite, 1); }, 5))
        return 1;
    }
  }
  return 0;
}
