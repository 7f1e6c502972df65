// Evaluation of one filter condition per row against SQLite testing the same
// condition over the same rows, interleaved runs of the whole row set:
// - against SQLite's WHERE over the rows as a VALUES list (no table, no
//   B-tree: SQLite's evaluator over rows it already has), the evaluator alone;
// - against SQLite's count(*) ... WHERE over an in-memory table, which also
//   walks its B-tree and decodes each record.
// Ours evaluates the parsed and checked condition over the same rows held
// decoded, each column served by the callback. Prints min, median and max of
// both sides (thread CPU time), the ratio of our speed over SQLite's, and the heap blocks the
// engine allocated per row once warm (the goal is none).
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "tests/dbengine/expr/expr_eval_support.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ov::dbengine;
using namespace ov::dbengine::test;

constexpr int kRows = 10000;
constexpr const char* kCondition =
    "(x > 100 AND s LIKE 'ab%') OR (x * 3 + 7 BETWEEN 500 AND 900) OR s IN ('zz', 'yy', 'abc')";

struct Row {
  int32_t x;
  std::string s;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::mt19937 rng(7);
    std::vector<Row> r;
    for (int i = 0; i < kRows; ++i) {
      std::string s;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) s += static_cast<char>('a' + rng() % 4);
      r.push_back({static_cast<int32_t>(rng() % 1000), s});
    }
    return r;
  }();
  return rows;
}

// SQLite's statement counting the rows of `from` that meet the condition.
struct SqliteCount {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  explicit SqliteCount(bool table) {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr);
    std::string sql;
    if (table) {
      sqlite3_exec(db, "CREATE TABLE t(x INTEGER, s TEXT); BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
      for (const Row& r : Rows()) {
        sqlite3_bind_int(insert, 1, r.x);
        sqlite3_bind_text(insert, 2, r.s.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sql = "SELECT count(*) FROM t WHERE ";
    } else {
      sql = "WITH t(x, s) AS (VALUES ";
      for (size_t i = 0; i < Rows().size(); ++i)
        sql += (i ? ",(" : "(") + std::to_string(Rows()[i].x) + ",'" + Rows()[i].s + "')";
      sql += ") SELECT count(*) FROM t WHERE ";
    }
    sql += kCondition;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &count, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  ~SqliteCount() {
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
  int64_t Run() {
    sqlite3_step(count);
    const int64_t n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return n;
  }
};

}  // namespace

// Resolves the columns to their numbers, as the engine's cursors do.
void NumberColumns(TOVDBExprToken* n) {
  if (!n) return;
  if (n->Kind == EXPR_COLUMN) n->FieldNumber = n->Name == "x" ? 1 : 2;
  NumberColumns(n->Left);
  NumberColumns(n->Right);
  for (TOVDBExprToken* a : n->Arguments) NumberColumns(a);
}

int main() {
  const ColumnTable columns{{"x", Int(0)}, {"s", Str("", 11)}};
  TreePtr tree = ParseTyped(kCondition, columns);
  NumberColumns(tree.get());
  const Row* row = nullptr;
  // Serves the row's values by column number, as a cursor serves a record's.
  const TOVDBColumnValueCallback callback = [&row](TOVDBBaseObject*, void*, TOVDBExprToken& node) {
    if (node.FieldNumber == 1) {
      std::memcpy(node.Value(), &row->x, sizeof row->x);
    } else {
      node.SetDataSize(static_cast<int32_t>(row->s.size()) + 1);
      std::memcpy(node.Value(), row->s.c_str(), row->s.size() + 1);
    }
  };
  int64_t ours = 0;
  auto evaluate = [&] {
    ours = 0;
    for (const Row& r : Rows()) {
      row = &r;
      EvaluateExpr(tree.get(), nullptr, nullptr, 0, callback);
      ours += ReadAs<int16_t>(tree->Value()) != 0;
    }
  };
  evaluate();
  const uint64_t before = allocations.load();
  evaluate();
  const double allocsPerRow = static_cast<double>(allocations.load() - before) / kRows;

  std::printf("%d rows: %s\n", kRows, kCondition);
  for (const bool table : {false, true}) {
    SqliteCount sqlite(table);
    int64_t theirs = 0;
    const auto r = ov::bench::TimePair(evaluate, [&] { theirs = sqlite.Run(); }, 31, nullptr, nullptr,
                                         ov::bench::Clock::ThreadCpu);
    ov::bench::PrintPair(table ? "condition vs a table scan" : "condition vs a VALUES list", r, "SQLite");
    std::printf("  rows/s ours %.0f  SQLite %.0f\n", kRows / r.ours, kRows / r.reference);
    if (theirs != ours) std::printf("  the counts differ: ours %lld, SQLite %lld\n", static_cast<long long>(ours),
                                    static_cast<long long>(theirs));
  }
  std::printf("heap blocks per row once warm: %.3f\n", allocsPerRow);
  return 0;
}
