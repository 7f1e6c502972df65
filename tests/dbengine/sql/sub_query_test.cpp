// IN sub-queries: one filter per execution on the sub-query's result,
// refreshed for every later enclosing row; the plan section once per
// execution; an abort inside or after the sub-query leaves the statement
// ready for the next execution.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

class SubQueryTest : public test::QueryFixture {
 protected:
  // Count rows: n runs from 0, m is n modulo 8.
  void MakeNumbers(int count, const std::string& name = "numbers") {
    MakeTable(name, {{"n", FIELD_INTEGER, 0}, {"m", FIELD_INTEGER, 0}}, {},
              [count](TOVDBCursor& c, uint8_t* b, int row) {
                if (row >= count) return false;
                const int32_t m = row % 8;
                c.PutField(1, b, false, false, &row);
                c.PutField(2, b, false, false, &m);
                return true;
              });
  }

  int32_t Execute(std::string* plan = nullptr) {
    TOVDBCursor* c = nullptr;
    const std::string text = statement_->Execute(c, 0, nullptr, 0, {}, {}, plan != nullptr);
    if (plan) *plan = text;
    return statement_->RowsAffected;
  }

  // The result's rows with the one "?" of the statement bound to Value.
  std::vector<std::string> RowsWith(int32_t value) {
    TOVDBFieldDescriptor d{};
    d.FieldNumber = 1;
    d.DataType = FIELD_INTEGER;
    d.Size = 4;
    d.Offset = 0;
    std::vector<uint8_t> buffer(5, 1);
    std::memcpy(buffer.data() + 1, &value, 4);
    TOVDBCursor* c = nullptr;
    statement_->Execute(c, 1, &d, 1023, std::span<const uint8_t>(buffer.data(), buffer.size()), {}, false);
    return SortedRows(c);
  }

  // vals: v with an index, the values repeated and a NULL among them.
  void MakeValues(const std::string& name, const std::vector<int>& values, bool withNull) {
    MakeTable(name, {{"v", FIELD_INTEGER, 0}}, {{"ByV", {1}}},
              [values, withNull](TOVDBCursor& c, uint8_t* b, int row) {
                if (row > static_cast<int>(values.size()) || (row == static_cast<int>(values.size()) && !withNull))
                  return false;
                if (row < static_cast<int>(values.size())) c.PutField(1, b, false, false, &values[row]);
                return true;
              });
  }

  static int Sections(const std::string& plan) {
    int n = 0;
    for (size_t at = plan.find("Sub-Query Execution"); at != std::string::npos;
         at = plan.find("Sub-Query Execution", at + 1))
      ++n;
    return n;
  }
};

TEST_F(SubQueryTest, OneFilterIsBuiltPerExecutionAndRefreshedForEveryLaterRow) {
  MakeNumbers(1000);
  // Few result rows: the cost of the test is the enclosing scan.
  Prepare("SELECT n FROM numbers WHERE m IN (SELECT Qty FROM items WHERE Price < 4)", false);
  TOVDBQueryManager& sub = *statement_->QueryManager()->SubQueries[0];
  std::string plan;
  // lamp, Qty 7, is the one item below 4.
  EXPECT_EQ(Execute(&plan), 125);
  ASSERT_NE(sub.TargetCursor, nullptr);
  EXPECT_NE(sub.SubQueryFilterHandle, 0);
  EXPECT_EQ(sub.TargetCursor->FilterRefreshCount(), 999);
  EXPECT_EQ(Sections(plan), 1) << plan;
  // The result is ordered by its first column: the filter is answered from
  // that index.
  EXPECT_TRUE(std::regex_search(plan, std::regex("\r\nSub-Query Execution\r\n-------------------\r\n\r\nThe "
                                                 "expression:\r\n\r\nm IN SELECT Qty FROM items WHERE Price < "
                                                 "4\r\n\r\nis OPTIMIZED and is estimated to cost [0-9]+ bytes "
                                                 "per candidate row\r\n\r\n")))
      << plan;
  EXPECT_EQ(Execute(&plan), 125);
  EXPECT_EQ(Sections(plan), 1) << "built again after the reset";
  EXPECT_EQ(sub.TargetCursor->FilterRefreshCount(), 1998);
}

TEST_F(SubQueryTest, AnAbortInsideOrAfterTheSubQueryLeavesTheStatementReady) {
  MakeNumbers(80);
  Prepare("SELECT n FROM numbers WHERE m IN (SELECT Qty FROM items WHERE Price < 4)", false);
  TOVDBQueryManager& sub = *statement_->QueryManager()->SubQueries[0];
  struct TStop {
    int calls = 0;
    int at = 0;
  } stop;
  statement_->SetQueryProgressCallback(&stop, [](void* receiver, uint16_t, bool& abort) {
    auto& s = *static_cast<TStop*>(receiver);
    abort = ++s.calls == s.at;
  });
  // The first report comes from the sub-query's own scan, a later one from
  // the enclosing scan once the filter is in place.
  for (int at : {1, 8}) {
    SCOPED_TRACE(at);
    stop = {0, at};
    TOVDBCursor* c = nullptr;
    statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
    EXPECT_EQ(stop.calls, at);
    if (at == 8) {
      EXPECT_NE(sub.SubQueryFilterHandle, 0);
    }
    stop = {0, -1};
    std::string plan;
    EXPECT_EQ(Execute(&plan), 10);
    EXPECT_EQ(Sections(plan), 1);
    EXPECT_EQ(sub.TargetCursor->FilterCount(), 1) << "only the filter of this execution";
  }
}

// The sub-query without a WHERE is a live view of its table, read in the
// order of the index on its first column; every test searches that index.
TEST_F(SubQueryTest, ALiveResultGivesEachRowTheAnswerOfItsOwnValue) {
  MakeNumbers(12);
  struct TCase {
    const char* what;
    std::vector<int> values;
    bool withNull;
    const char* sql;
    std::function<bool(int n)> keeps;  // the model: n's row is in the result
  };
  const std::set<int> some = {3, 5, 8};
  const auto in = [&](int n) { return some.count(n) > 0; };
  const TCase cases[] = {
      {"IN, repeated values", {8, 3, 8, 5, 3, 8}, false, "SELECT n FROM numbers WHERE n IN (SELECT v FROM vals)", in},
      {"NOT IN, repeated values", {8, 3, 8, 5, 3, 8}, false,
       "SELECT n FROM numbers WHERE n NOT IN (SELECT v FROM vals)", [&](int n) { return !in(n); }},
      {"IN, a NULL among the values", {5, 8, 3, 3}, true, "SELECT n FROM numbers WHERE n IN (SELECT v FROM vals)",
       in},
      {"NOT IN, a NULL among the values", {5, 8, 3, 3}, true,
       "SELECT n FROM numbers WHERE n NOT IN (SELECT v FROM vals)", [&](int n) { return !in(n); }},
      {"IN, no rows", {}, false, "SELECT n FROM numbers WHERE n IN (SELECT v FROM vals)", [](int) { return false; }},
      {"NOT IN, no rows", {}, false, "SELECT n FROM numbers WHERE n NOT IN (SELECT v FROM vals)",
       [](int) { return true; }},
      // 1.5 * 2 converts to the column's INTEGER 3; the other halves do not.
      {"IN, a FLOAT tested value", {8, 3, 8, 5}, false,
       "SELECT n FROM numbers WHERE n * 1.5 IN (SELECT v FROM vals)", [](int n) { return n == 2; }},
      {"NOT IN, a FLOAT tested value", {8, 3, 8, 5}, false,
       "SELECT n FROM numbers WHERE n * 1.5 NOT IN (SELECT v FROM vals)", [](int n) { return n != 2; }},
  };
  int table = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "vals" + std::to_string(++table);
    MakeValues(name, k.values, k.withNull);
    std::string sql = k.sql;
    sql.replace(sql.find("vals"), 4, name);
    Prepare(sql, false);
    TOVDBQueryManager& sub = *statement_->QueryManager()->SubQueries[0];
    ASSERT_TRUE(sub.LiveResult);
    std::vector<std::string> expected;
    for (int n = 0; n < 12; ++n)
      if (k.keeps(n)) expected.push_back(std::to_string(n));
    std::sort(expected.begin(), expected.end());
    TOVDBCursor* c = nullptr;
    statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
    EXPECT_EQ(SortedRows(c), expected);
    EXPECT_EQ(sub.TargetCursor->FilterRefreshCount(), 11);
    // Executed again on the same rows: the filter is built again.
    c = nullptr;
    statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
    EXPECT_EQ(SortedRows(c), expected) << "second execution";
  }
}

// The result's cursor after the statement holds what the last row's test
// left on it: the rows equal to that value, read from its start.
TEST_F(SubQueryTest, TheResultCursorIsReadableAfterTheLastTest) {
  for (int count : {80, 81}) {
    SCOPED_TRACE(count);
    const std::string name = "numbers" + std::to_string(count);
    MakeNumbers(count, name);
    for (bool live : {true, false}) {
      SCOPED_TRACE(live ? "live" : "canned");
      Prepare("SELECT n FROM " + name + " WHERE m IN (SELECT Qty FROM items" + (live ? ")" : " WHERE Price < 100)"),
              false);
      TOVDBQueryManager& sub = *statement_->QueryManager()->SubQueries[0];
      ASSERT_EQ(sub.LiveResult, live);
      // m in {1, 2, 4, 7}: half of the first 80 rows; n = 80 has m = 0.
      EXPECT_EQ(Execute(), 40);
      // The last row, n = count - 1, has m = 7 (an item's Qty) or 0 (none).
      const std::vector<std::string> left = RowLines(sub.TargetCursor);
      EXPECT_EQ(left, count == 80 ? std::vector<std::string>{"7"} : std::vector<std::string>{});
      EXPECT_EQ(sub.TargetCursor->GetRecordCount(), static_cast<int32_t>(left.size()));
    }
  }
}

TEST_F(SubQueryTest, ASecondExecutionWithOtherParametersTestsItsOwnRows) {
  MakeNumbers(80);
  // Items below the price: 4 lamp (Qty 7); 6 also cup (2) and pen (4); 0 none.
  Prepare("SELECT n FROM numbers WHERE m IN (SELECT Qty FROM items WHERE Price < ?)", false);
  const auto rowsFor = [](std::set<int> ms) {
    std::vector<std::string> out;
    for (int n = 0; n < 80; ++n)
      if (ms.count(n % 8)) out.push_back(std::to_string(n));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(RowsWith(4), rowsFor({7}));
  EXPECT_EQ(RowsWith(6), rowsFor({2, 4, 7}));
  EXPECT_EQ(RowsWith(0), rowsFor({}));
  EXPECT_EQ(RowsWith(4), rowsFor({7}));
  Prepare("SELECT n FROM numbers WHERE m NOT IN (SELECT Qty FROM items WHERE Price < ?)", false);
  EXPECT_EQ(RowsWith(6), rowsFor({0, 1, 3, 5, 6}));
  EXPECT_EQ(RowsWith(0), rowsFor({0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace ov::dbengine
