// Joined rows of two tables beside SQLite with the same index: a (2,000
// rows) joined to b (20,000 rows, K indexed) on a.k = b.k, INNER and LEFT
// OUTER (a fifth of a's keys have no partner). Ours: the statement is
// prepared (its join graph built) and walked from the driving table, each
// row's two RecordIDs read; the join's filter on b is built for the first
// row of a and refreshed for every other. SQLite: the same SELECT of both
// row ids stepped through. Both sides prepare anew in every run. The sides
// alternate on the thread's CPU clock; the files live in the folder given
// as the first argument (default: the current one). Ratios are our speed
// over SQLite's.
#include <cstdint>
#include <string>

#include "bench/sql_bench_support.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace {

using namespace ov::dbengine;
using ov::bench::TSqlBenchTable;

// a's keys run past b's: the last fifth of a finds no partner.
int32_t LeftKey(int32_t id) { return id % 2500; }
int32_t RightKey(int32_t id) { return static_cast<int32_t>(int64_t{id} * 7919 % 2000); }

const TSqlBenchTable kTables[] = {
    {"a", "K", 2000, LeftKey, false},
    {"b", "K", 20000, RightKey, true},
};

struct TCase {
  const char* ours;
  const char* sqlite;
};
const TCase kCases[] = {
    {"SELECT * FROM a INNER JOIN b ON a.k = b.k", "SELECT a.rowid, b.rowid FROM a JOIN b ON a.k = b.k"},
    {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k", "SELECT a.rowid, b.rowid FROM a LEFT JOIN b ON a.k = b.k"},
};

// The joined rows' RecordIDs summed.
int64_t Walk(TOVDBStatementHost& host, const char* sql) {
  TOVDBStatementManager statement(host);
  statement.Prepare(sql, 1, 1);
  // Prepared: the tables open, the join graph built and sorted.
  TOVDBQueryManager& q = *statement.QueryManager();
  int64_t sum = 0;
  TOVDBSourceTable* a = q.SourceTables[0];
  TOVDBSourceTable* b = q.SourceTables[1];
  for (bool found = q.FirstJoinedRow(); found; found = q.NextJoinedRow()) {
    sum += TOVDBCursor::GetRecordID(a->RecordBuffer);
    if (b->HasRow()) sum += TOVDBCursor::GetRecordID(b->RecordBuffer);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  ov::bench::TEngineSide ours(dir + "/join_walk_ours", kTables);
  ov::bench::TSqliteSide lite(dir + "/join_walk.sqlite", kTables);
  for (const TCase& k : kCases)
    if (!ov::bench::TimeSqlPair(k.ours, [&] { return Walk(ours.Host(), k.ours); }, [&] { return lite.Sum(k.sqlite, 2); },
                                9))
      return 1;
  return 0;
}
