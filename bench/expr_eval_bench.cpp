// Evaluation of one filter condition per row, against SQLite testing the
// same condition over the same rows (a table scan with count(*)). Prints
// rows per second of both, their ratio, and the heap blocks the engine
// allocated per row once warm (the goal is none).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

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

void EngineEval(benchmark::State& state) {
  const ColumnTable columns{{"x", Int(0)}, {"s", Str("", 11)}};
  TreePtr tree = ParseTyped(kCondition, columns);
  const Row* row = nullptr;
  const TOVDBColumnValueCallback callback = [&row](TOVDBBaseObject*, void*, TOVDBExprToken& node) {
    if (node.Name == "x") {
      std::memcpy(node.Value(), &row->x, sizeof row->x);
    } else {
      node.SetDataSize(static_cast<int32_t>(row->s.size()) + 1);
      std::memcpy(node.Value(), row->s.c_str(), row->s.size() + 1);
    }
  };
  int64_t matches = 0;
  uint64_t before = 0;
  bool warm = false;
  for (auto _ : state) {
    for (const Row& r : Rows()) {
      row = &r;
      EvaluateExpr(tree.get(), nullptr, nullptr, 0, callback);
      matches += ReadAs<int16_t>(tree->Value()) != 0;
    }
    if (!warm) {
      warm = true;
      before = allocations.load();
    }
  }
  const uint64_t later = allocations.load() - before;
  benchmark::DoNotOptimize(matches);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                    benchmark::Counter::kIsRate);
  state.counters["allocs_per_row"] =
      state.iterations() > 1 ? static_cast<double>(later) / (static_cast<double>(state.iterations() - 1) * kRows) : 0;
}

void SqliteEval(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "PRAGMA case_sensitive_like=ON; CREATE TABLE t(x INTEGER, s TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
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
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM t WHERE ") + kCondition).c_str(), -1, &count, nullptr);
  int64_t matches = 0;
  for (auto _ : state) {
    sqlite3_step(count);
    matches += sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
  }
  benchmark::DoNotOptimize(matches);
  sqlite3_finalize(count);
  sqlite3_close(db);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(EngineEval)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteEval)->Unit(benchmark::kMillisecond);

// Prints the usual table, then engine/SQLite of rows per second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("rows_per_s");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.run_name.str()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = rates_["EngineEval"];
    const double ref = rates_["SqliteEval"];
    if (ref > 0) std::printf("filter condition: ours %.0f rows/s  SQLite %.0f rows/s  ratio %.2f\n", ours, ref, ours / ref);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
