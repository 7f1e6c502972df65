// Self-consistency of WHERE execution: the same random rows loaded once
// into a table without indexes and once into a table with an index on every
// filtered column; random WHERE clauses must give the same rows on both,
// canned and live, whatever folding, filters and placement make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

// Runs generated WHERE clauses against two tables that hold the same rows and compares the results
// as sorted lists of strings. The clause text comes from TWhereMaker, the fixture's Select
// prepares and executes it, and the unindexed table serves as the reference for the indexed one.
// Both random generators have fixed seeds, so a build repeats its clauses from run to run; adding
// or reordering a draw changes what follows it.
constexpr int kRows = 100;
constexpr int kQueries = 40;

class SelectConsistencyTest : public test::QueryFixture {
 protected:
  struct TRow {
    bool ANull, BNull, CNull, DNull;
    int32_t A;
    int16_t B;
    std::string C;
    double D;
  };

  void Load(const std::string& name, const std::vector<TRow>& rows, bool indexed) {
    std::vector<TIndex> indexes;
    if (indexed) indexes = {{"ByA", {1}}, {"ByB", {2}}, {"ByC", {3}}, {"ByD", {4}}, {"ByAB", {1, 2}}};
    MakeTable(name, {{"a", FIELD_INTEGER, 0}, {"b", FIELD_SMALLINT, 0}, {"c", FIELD_STRING, 6}, {"d", FIELD_FLOAT, 0}},
              indexes, [&](TOVDBCursor& c, uint8_t* r, int at) {
                if (at >= static_cast<int>(rows.size())) return false;
                const TRow& row = rows[static_cast<size_t>(at)];
                // A null column is left unwritten, so the value the row still carries for it never
                // reaches the table.
                if (!row.ANull) c.PutField(1, r, false, false, &row.A);
                if (!row.BNull) c.PutField(2, r, false, false, &row.B);
                if (!row.CNull) c.PutField(3, r, false, false, row.C.c_str());
                if (!row.DNull) c.PutField(4, r, false, false, &row.D);
                return true;
              });
  }

  // The rows of the query, sorted, each its values joined by "|".
  std::vector<std::string> Select(const std::string& sql, bool live) {
    Prepare(sql, live);
    TOVDBCursor* c = nullptr;
    statement_->Execute(c, 0, nullptr, 0, {}, {}, false);
    // An index may deliver rows in another order than a scan, and the queries have no ORDER BY, so
    // only sorted lists compare.
    return SortedRows(c);
  }
};

// Random conditions over the four columns, with constants inside and
// beyond each column's range.
class TWhereMaker {
 public:
  explicit TWhereMaker(uint32_t seed) : rng_(seed) {}

  // Kinds 7 to 9 recurse and are drawn only while depth is above 0, which ends the recursion.
  // Condition(2) nests two levels and gives at most four leaf conditions.
  std::string Condition(int depth) {
    const int pick = Pick(depth > 0 ? 10 : 7);
    if (pick == 7) return "(" + Condition(depth - 1) + " AND " + Condition(depth - 1) + ")";
    if (pick == 8) return "(" + Condition(depth - 1) + " OR " + Condition(depth - 1) + ")";
    if (pick == 9) return "NOT (" + Condition(depth - 1) + ")";
    const int column = Pick(4);
    const std::string name = std::string(1, static_cast<char>('a' + column));
    switch (pick) {
      case 0:
      case 1:
      case 2: return name + " " + Operator() + " " + Constant(column);
      case 3: {
        std::string low = Constant(column), high = Constant(column);
        // The bounds are drawn independently, so low can exceed high and the range can be empty.
        return name + (Pick(4) == 0 ? " NOT" : "") + " BETWEEN " + low + " AND " + high;
      }
      case 4: {
        std::string list = Constant(column);
        // Pick(4) adds 0 to 3 constants to the first, so the list has one to four entries,
        // possibly repeated.
        for (int k = Pick(4); k > 0; --k) list += ", " + Constant(column);
        return name + (Pick(4) == 0 ? " NOT" : "") + " IN (" + list + ")";
      }
      case 5: return name + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      default:
        if (column == 2) return std::string("c LIKE '") + static_cast<char>('a' + Pick(4)) + "%'";
        // The sum leaves a constant expression to fold, for example "b < 12 + 3000000000", whose
        // value can leave the column's range.
        return name + " " + Operator() + " " + Constant(column) + " + " + Constant(0);
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Operator() {
    static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">="};
    return kOps[Pick(6)];
  }
  std::string Constant(int column) {
    switch (column) {
      // Column a holds -5 to 44. The literals run from -10 to 49, and one in ten is too large for
      // a 32-bit integer.
      case 0: return Pick(10) == 0 ? "3000000000" : std::to_string(Pick(60) - 10);
      // Column b holds 0 to 24; one constant in eight lies outside the 16-bit range, above or
      // below it.
      case 1: return Pick(8) == 0 ? (Pick(2) ? "100000" : "-40000") : std::to_string(Pick(30) - 5);
      case 2: {
        std::string text(1 + static_cast<size_t>(Pick(3)), 'a');
        for (char& ch : text) ch = static_cast<char>('a' + Pick(4));
        return "'" + text + "'";
      }
      default: return std::to_string(Pick(40) - 10) + (Pick(2) ? ".5" : "");
    }
  }

  std::mt19937 rng_;
};

TEST_F(SelectConsistencyTest, RandomWhereClausesGiveTheSameRowsWithAndWithoutIndexes) {
  std::mt19937 rng(20261218);
  std::vector<TRow> rows(kRows);
  for (TRow& r : rows) {
    r.ANull = rng() % 9 == 0;
    r.BNull = rng() % 9 == 0;
    r.CNull = rng() % 9 == 0;
    r.DNull = rng() % 9 == 0;
    r.A = static_cast<int32_t>(rng() % 50) - 5;
    r.B = static_cast<int16_t>(rng() % 25);
    r.C.assign(1 + rng() % 3, 'a');
    for (char& ch : r.C) ch = static_cast<char>('a' + rng() % 4);
    // Gives -5 to 24.5 in steps of a half, which a double holds exactly, so equality with literals
    // such as "3.5" can match.
    r.D = static_cast<double>(rng() % 60) / 2 - 5;
  }
  Load("plain", rows, false);
  Load("indexed", rows, true);
  TWhereMaker maker(7);
  int nonEmpty = 0;
  for (int q = 0; q < kQueries; ++q) {
    const std::string where = maker.Condition(2);
    SCOPED_TRACE(where);
    const bool live = q % 2 == 0;
    const std::vector<std::string> expected = Select("SELECT a, b, c, d FROM plain WHERE " + where, live);
    EXPECT_EQ(Select("SELECT a, b, c, d FROM indexed WHERE " + where, live), expected);
    if (q % 5 == 0) {
      EXPECT_EQ(Select("SELECT COUNT(*) FROM indexed WHERE " + where, false),
                (std::vector<std::string>{std::to_string(expected.size())}));
    }
    // A clause that selects no row or all rows proves little, so it is not counted; at least 14 of
    // the 40 must fall in between.
    if (!expected.empty() && expected.size() < rows.size()) ++nonEmpty;
  }
  // The clauses select something and not everything often enough to count.
  EXPECT_GT(nonEmpty, kQueries / 3);
}

}  // namespace
}  // namespace ov::dbengine
