// IN sub-queries: one filter per execution on the sub-query's result,
// refreshed for every later enclosing row; the plan section once per
// execution; an abort inside or after the sub-query leaves the statement
// ready for the next execution.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

class SubQueryTest : public test::QueryFixture {
 protected:
  // Count rows: n runs from 0, m is n modulo 8.
  void MakeNumbers(int count) {
    MakeTable("numbers", {{"n", FIELD_INTEGER, 0}, {"m", FIELD_INTEGER, 0}}, {},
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

}  // namespace
}  // namespace ov::dbengine
