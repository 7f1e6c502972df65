// UNION, INTERSECT and EXCEPT with and without ALL: random chains against a
// multiset model (some cut by TOP in descending order), a failure while
// the "Merge" index exists leaving the result table without it, and an
// abort in any of the queries leaving the statement ready for the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

using TBag = std::map<int32_t, int>;  // value -> how many rows hold it

// Runs set operations on one-column integer tables and reads the result back as a bag, so that row
// order does not matter but the number of duplicates does. Execute prepares a new statement and
// runs it; Run executes the statement already prepared, which lets a test reuse it after an abort.
class SetOperationsTest : public test::QueryFixture {
 protected:
  void MakeValues(const std::string& name, const std::vector<int32_t>& values) {
    MakeTable(name, {{"v", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
      if (row >= static_cast<int>(values.size())) return false;
      c.PutField(1, b, false, false, &values[static_cast<size_t>(row)]);
      return true;
    });
  }

  TBag Execute(const std::string& sql) {
    Prepare(sql, false);
    return Run();
  }

  // The prepared statement executed again.
  TBag Run() {
    TOVDBCursor* c = nullptr;
    statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
    TBag out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      // A null would be counted as whatever v holds after the call, since isNull is not looked at;
      // MakeValues writes v in each row it makes.
      int32_t v = 0;
      bool isNull = false;
      c->GetField(1, r.data(), isNull, &v);
      ++out[v];
    }
    return out;
  }

  static bool HasMergeIndex(TOVDBCursor& c) {
    for (int n = 1; n <= c.GetSecondaryIndexCount(); ++n)
      if (IndexName(c.GetIndexDefinition(n)) == "Merge") return true;
    return false;
  }
};

// The model: one operation of the chain on the bag so far.
TBag Apply(uint8_t op, const TBag& left, const TBag& right) {
  TBag out;
  // Reduces a bag to its distinct values, so {2: 3} becomes {2: 1}. The operations without ALL
  // start from this.
  const auto once = [](const TBag& b) {
    TBag d;
    for (const auto& [v, n] : b)
      if (n > 0) d[v] = 1;
    return d;
  };
  switch (op) {
    case SETOP_UNION:
      out = once(left);
      for (const auto& [v, n] : right) out[v] = 1;
      break;
    case SETOP_UNION_ALL:
      out = left;
      for (const auto& [v, n] : right) out[v] += n;
      break;
    case SETOP_INTERSECT:
      for (const auto& [v, n] : once(left))
        if (right.count(v)) out[v] = 1;
      break;
    case SETOP_INTERSECT_ALL:
      // The smaller count wins: three 2s on the left and two on the right leave two.
      for (const auto& [v, n] : left)
        if (right.count(v)) out[v] = std::min(n, right.at(v));
      break;
    case SETOP_EXCEPT:
      for (const auto& [v, n] : once(left))
        if (!right.count(v)) out[v] = 1;
      break;
    default:  // EXCEPT ALL
      for (const auto& [v, n] : left) {
        // Each right row cancels one left row: three copies less one leave two. Zero or less must
        // not be stored, because a map with {v, 0} differs from one without v.
        const int left_over = n - (right.count(v) ? right.at(v) : 0);
        if (left_over > 0) out[v] = left_over;
      }
  }
  return out;
}

TEST_F(SetOperationsTest, RandomChainsGiveTheRowsOfTheMultisetModel) {
  std::mt19937 random(61);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Indexed by the operation code that Apply takes as well, so the order must follow the SETOP_
  // values from 1 to 6. Entry 0 is a filler that is not drawn.
  const char* const kNames[] = {"", "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"};
  std::vector<TBag> bags;
  for (int t = 0; t < 4; ++t) {
    // Up to eight rows with values 0 to 3 give many duplicates, and sometimes an empty table.
    std::vector<int32_t> values(static_cast<size_t>(pick(9)));
    for (int32_t& v : values) v = pick(4);
    TBag bag;
    for (int32_t v : values) ++bag[v];
    bags.push_back(bag);
    MakeValues("s" + std::to_string(t), values);
  }
  for (int round = 0; round < 40; ++round) {
    int first = pick(4);
    std::string sql = "SELECT v FROM s" + std::to_string(first);
    TBag expected = bags[static_cast<size_t>(first)];
    // The model folds one to three operations strictly from left to right, so INTERSECT gets no
    // precedence over UNION or EXCEPT.
    for (int m = 1 + pick(3); m > 0; --m) {
      const auto op = static_cast<uint8_t>(1 + pick(6));
      const int t = pick(4);
      sql += std::string(" ") + kNames[op] + " SELECT v FROM s" + std::to_string(t);
      expected = Apply(op, expected, bags[static_cast<size_t>(t)]);
    }
    // TOP over the merged rows in the order of the ORDER BY.
    if (pick(3) == 0) {
      const int top = 1 + pick(4);
      sql += " ORDER BY 1 DESC TOP " + std::to_string(top);
      TBag cut;
      int left = top;
      // Takes rows from the largest value down: {1: 2, 3: 3} cut by TOP 4 keeps three 3s and one
      // 1.
      for (auto it = expected.rbegin(); it != expected.rend() && left > 0; ++it) {
        cut[it->first] = std::min(it->second, left);
        left -= cut[it->first];
      }
      expected = cut;
    }
    SCOPED_TRACE(sql);
    EXPECT_EQ(Execute(sql), expected);
  }
}

TEST_F(SetOperationsTest, AFailureWhileMergingLeavesNoMergeIndex) {
  MakeTable("big", {{"l", FIELD_LARGEINT, 0}}, {}, [](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= 3) return false;
    const int64_t v = row;
    c.PutField(1, b, false, false, &v);
    return true;
  });
  // 1 merges; 1e30 is beyond LARGEINT's range.
  MakeTable("floats", {{"r", FIELD_FLOAT, 0}}, {}, [](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= 2) return false;
    const double v = row ? 1e30 : 1;
    c.PutField(1, b, false, false, &v);
    return true;
  });
  for (const char* op : {"UNION", "INTERSECT ALL", "EXCEPT ALL"}) {
    SCOPED_TRACE(op);
    Prepare(std::string("SELECT l FROM big ") + op + " SELECT r FROM floats", false);
    // Fetched before the run, because a failing Execute hands back no cursor through which the
    // result table could be inspected.
    TOVDBCursor* result = statement_->QueryManager()->TargetCursor;
    ASSERT_NE(result, nullptr);
    for (int run = 0; run < 2; ++run) {
      TOVDBCursor* c = nullptr;
      try {
        statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
        ADD_FAILURE() << "no error";
      } catch (const EOVDBEngineError& e) {
        // The second run meets the same value, not a "Merge" index left over.
        EXPECT_EQ(e.ErrorText(),
                  "SQL execution error - Internal error: type mismatch between columns in UNION, INTERSECT, or "
                  "EXCEPT operation");
      }
      EXPECT_FALSE(HasMergeIndex(*result));
      EXPECT_EQ(result->GetRecordCount(), result->GetTotalRecordCount()) << "no range left on it";
    }
  }
}

TEST_F(SetOperationsTest, AnAbortInAnyQueryLeavesTheStatementReady) {
  MakeValues("s0", {1, 2, 2, 3});
  MakeValues("s1", {2, 2, 5});
  // Computed members: canned results with scans of their own that report
  // progress.
  const std::string sql = "SELECT v FROM s0 UNION ALL SELECT v + 0 FROM s1 INTERSECT ALL SELECT v + 0 FROM s0";
  // UNION ALL gives {1: 1, 2: 4, 3: 1, 5: 1}; intersecting that with s0 cuts the 2s back to two
  // and drops the 5.
  const TBag expected = {{1, 1}, {2, 2}, {3, 1}};
  Prepare(sql, false);
  struct TStop {
    int calls = 0;
    int at = -1;
  } stop;
  // Counts the progress reports and aborts on the one numbered at. With at = -1 no count matches,
  // so the run goes to its end.
  statement_->SetQueryProgressCallback(&stop, [](void* receiver, uint16_t, bool& abort) {
    auto& s = *static_cast<TStop*>(receiver);
    abort = ++s.calls == s.at;
  });
  TOVDBCursor* result = statement_->QueryManager()->TargetCursor;
  ASSERT_NE(result, nullptr);
  stop = {0, -1};
  EXPECT_EQ(Run(), expected);
  const int reports = stop.calls;
  ASSERT_GE(reports, 3) << "each query reports";
  for (int at = 1; at <= reports; ++at) {
    SCOPED_TRACE(at);
    // Stops the run at each report in turn. Run still reads the cursor afterwards, so an aborted
    // Execute must hand one back; the rows it holds are not checked, only those of the full run
    // that follows.
    stop = {0, at};
    Run();
    EXPECT_FALSE(HasMergeIndex(*result));
    stop = {0, -1};
    EXPECT_EQ(Run(), expected);
  }
}

}  // namespace
}  // namespace ov::dbengine
