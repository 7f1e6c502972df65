/*
 * Checks that an expression given as text, or a token tree built by hand, evaluates to the
 * expected value, flags and errors. Most tests parse a text with types against a table of sample
 * columns, run EvaluateExpr on the tree and read the result back as text from the root node.
 * Column values arrive through a callback during evaluation, which some tests replace to watch for
 * unwanted reads, to raise errors or to check the arguments passed on. Since results are stored in
 * the nodes, a tree can be evaluated again for another row and its inner nodes inspected
 * afterwards.
 */
#include "dbengine/expr/expr_evaluator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "tests/dbengine/expr/expr_eval_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// One row, with a NULL partner for several of its types. Bcd takes an amount in units of 1/10000
// and a number of decimals: 15000 is 1.5 and 22500 is 2.25. So m + m2 is expected as 3.7500/2, and
// m2 * m, which is 3.375, as 3.3700/2 with the third decimal cut off.
ColumnTable SampleColumns() {
  return {
      {"x", Int(5)},
      {"nx", Null(FIELD_INTEGER, 4)},
      {"big", Int(2147483647)},
      {"s", Str("abc", 11)},
      {"ns", Null(FIELD_STRING, 11)},
      {"d", Date(2024, 3, 7)},
      {"nd", Null(FIELD_DATE, 4)},
      {"b", Bool(1)},
      {"nb", Null(FIELD_BOOLEAN, 2)},
      {"m", Bcd(15000, 1)},
      {"m2", Bcd(22500, 2)},
      {"ts", Stamp(2024, 3, 7, 12, 0, 0, 0)},
  };
}

// An expression's text and the text of its value.
struct TextCase {
  const char* text;
  const char* expected;
};

// The array is taken by reference so that N is deduced and a table needs neither a count nor an
// end marker.
template <size_t N>
void ExpectEvaluated(const ColumnTable& columns, const TextCase (&cases)[N]) {
  for (const TextCase& c : cases) {
    // Caught per case, so an expression that throws is reported under its own text and the rest of
    // the table still runs.
    try {
      EXPECT_EQ(Evaluated(c.text, columns), c.expected) << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
}

TEST(EvaluateExpr, PredicatesConditionalFunctionsAndCasts) {
  const ColumnTable columns = SampleColumns();
  // Some results follow rules that are easy to miss. big + 1 wraps from 2147483647 to -2147483648,
  // and '70000' as SMALLINT keeps the low 16 bits, 70000 - 65536 = 4464. Text starting with $ or
  // 0x is read as hexadecimal, so both forms of 10 give 16. Casting 3.99 to INTEGER and 1.239 to
  // two decimals cuts digits off instead of rounding.
  const TextCase cases[] = {
      // IN lists: NULL equals NULL.
      {"nx IN (1, NULL)", "true"},
      {"nx NOT IN (1, 2)", "true"},
      {"x IN (1, 5)", "true"},
      {"x IN (1, 2)", "false"},
      {"x NOT IN (1, 5)", "false"},
      {"s IN ('x', 'abc')", "true"},
      // LIKE: case-sensitive, a NULL operand is false.
      {"ns LIKE 'A%'", "false"},
      {"ns NOT LIKE 'A%'", "true"},
      {"'abc' LIKE 'a_c'", "true"},
      {"'abc' LIKE '%c'", "true"},
      {"'abc' LIKE '%'", "true"},
      {"'' LIKE '%'", "false"},
      {"'abc' LIKE 'A%'", "false"},
      {"'a%c' LIKE 'a\\%c' ESCAPE '\\'", "true"},
      {"'abc' LIKE 'a\\%c' ESCAPE '\\'", "false"},
      {"s LIKE '%b%'", "true"},
      // BETWEEN: both bounds by value, a NULL bound is false.
      {"5 BETWEEN NULL AND 10", "false"},
      {"5 NOT BETWEEN NULL AND 10", "true"},
      {"x BETWEEN 1 AND 5", "true"},
      {"x BETWEEN 6 AND 10", "false"},
      {"d BETWEEN CAST('2024-03-01' AS DATE) AND CAST('2024-03-31' AS DATE)", "true"},
      {"ts BETWEEN d AND d + 1", "true"},
      {"d BETWEEN '2024-03-01' AND '2024-03-31'", "true"},
      {"d NOT BETWEEN '2024-03-01' AND '2024-03-06'", "true"},
      {"nd BETWEEN '2024-03-01' AND '2024-03-31'", "false"},
      {"ts >= '2024-03-07 11:59:59.999'", "true"},
      {"d = '2024-03-07'", "true"},
      // Dates, NULL tests, operators in the tree.
      {"d - CAST('2024-03-01' AS DATE)", "6"},
      {"d + 30", "2024-04-06"},
      {"nd IS NULL", "true"},
      {"x IS NOT NULL", "true"},
      {"nx = NULL", "true"},
      {"NOT nb", "true"},
      {"NOT (x > 3 AND s = 'abc')", "false"},
      {"x > 3 AND s < 'abd' OR FALSE", "true"},
      {"big + 1", "-2147483648"},
      {"7 / 2", "3.5"},
      {"7 MOD 0", "NULL"},
      {"-x * 2", "-10"},
      {"s || ns", "'abc'"},
      {"s + 'def' + s", "'abcdefabc'"},
      {"m + m2", "3.7500/2"},
      {"m2 * m", "3.3700/2"},
      // Conditional functions.
      {"IF(NULL, 1, 2)", "2"},
      {"IF(x > 3 THEN 'big' ELSE 'small')", "'big'"},
      {"IFNULL(NULL, 'x', 'y')", "'x'"},
      {"IFNULL(x, 'x', 'y')", "'y'"},
      {"NULLIF(3, 3)", "NULL"},
      {"NULLIF(3, 4)", "3"},
      {"NULLIF(s, 'abc')", "NULL"},
      {"COALESCE(nx, NULL)", "NULL"},
      {"COALESCE(nx, x, 7)", "5"},
      {"CASE WHEN 1 = 2 THEN 'a' END", "NULL"},
      {"CASE nx WHEN NULL THEN 'n' ELSE 'o' END", "'n'"},
      {"CASE x WHEN 1 THEN 'one' WHEN 5 THEN 'five' ELSE 'other' END", "'five'"},
      {"CASE WHEN x < 0 THEN 'neg' WHEN x > 100 THEN 'big' ELSE 'mid' END", "'mid'"},
      // CAST through the conversion matrix: a failure is NULL.
      {"CAST(x AS VARCHAR(10))", "'5'"},
      {"CAST('abc' AS INTEGER)", "NULL"},
      {"CAST('$10' AS INTEGER)", "16"},
      {"CAST('0x10' AS INTEGER)", "16"},
      {"CAST('70000' AS SMALLINT)", "4464"},
      {"CAST(5 AS BOOLEAN)", "true"},
      {"CAST('yes' AS BOOLEAN)", "NULL"},
      {"CAST(3.99 AS INTEGER)", "3"},
      {"CAST(1.239 AS DECIMAL(10,2))", "1.2300/2"},
      {"CAST('2024-02-30' AS DATE)", "NULL"},
  };
  ExpectEvaluated(columns, cases);
}

// Functions and operators whose operands differ in type give their value in
// the type the checker chose for the node.
TEST(EvaluateExpr, MixedOperandsGiveTheirValueInTheCheckedType) {
  const ColumnTable columns = SampleColumns();
  // ABS and the multiplication by 2 consume the result of NULLIF, so a value stored in a format
  // other than its node's type would show up as a wrong number there, even if NULLIF alone printed
  // well.
  const TextCase cases[] = {
      {"ABS(NULLIF(16, 2.5))", "16"},
      {"NULLIF(16, 2.5)", "16"},
      {"NULLIF(16, 16.0)", "NULL"},
      {"NULLIF(x, 2.5) * 2", "10"},
      {"NULLIF(2.5, x)", "2.5"},
      {"NULLIF(s, 'abcdef')", "'abc'"},
      {"NULLIF(x, 5)", "NULL"},
      // Text with the NULL literal: the literal is an empty text.
      {"'ab' || NULL", "'ab'"},
      {"NULL || 'ab'", "'ab'"},
      {"('ab' || NULL) = 'ab'", "true"},
      {"COALESCE('ab' || NULL, 'x')", "'ab'"},
      {"s || NULL || s", "'abcabc'"},
      {"CONCAT('ab', NULL)", "'ab'"},
      {"CONCAT(NULL, s)", "'abc'"},
      {"1 + NULL", "NULL"},
      // Negative zero is written as zero.
      {"CAST(-0.0 AS VARCHAR(10))", "'0'"},
      {"CAST(0.0 * -1 AS VARCHAR(10))", "'0'"},
      {"CAST(-0.5 AS VARCHAR(10))", "'-0.5'"},
  };
  ExpectEvaluated(columns, cases);
}

TEST(EvaluateExpr, ShortCircuitsLeaveTheRestUnevaluated) {
  ColumnTable columns = SampleColumns();
  // boom has to be a known column or the texts would not get their types; its value never matters,
  // only whether it is fetched.
  columns["boom"] = Int(1);
  const TOVDBColumnValueCallback callback = [&columns](TOVDBBaseObject*, void*, TOVDBExprToken& node) {
    // The failure is not fatal and the column is still filled, so the evaluation goes on and the
    // comparison of the result is reported too.
    if (node.Name == "boom") ADD_FAILURE() << "boom evaluated";
    FillColumn(columns, node);
  };
  // Each deciding operand stands before boom. In "x IN (1, 5, boom)" the match on 5 must end the
  // search, and in "x = 5 OR boom = 1 OR boom = 2" the first true must skip both later
  // comparisons.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"FALSE AND boom = 1", "false"},
      {"x = 1 AND boom = 1", "false"},
      {"TRUE OR boom = 1", "true"},
      {"x = 5 OR boom = 1 OR boom = 2", "true"},
      {"IF(TRUE, 1, boom)", "1"},
      {"IF(FALSE, boom, 2)", "2"},
      {"IFNULL(1, boom, 2)", "2"},
      {"IFNULL(nx, 3, boom)", "3"},
      {"COALESCE(nx, 1, boom)", "1"},
      {"CASE WHEN TRUE THEN 1 WHEN boom = 1 THEN 2 ELSE boom END", "1"},
      {"x IN (1, 5, boom)", "true"},
  };
  for (const Case& c : cases) {
    TreePtr tree = ParseTyped(c.text, columns);
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, callback);
    EXPECT_EQ(ValueText(*tree), c.expected) << c.text;
  }
}

TEST(EvaluateExpr, ColumnsNeedACallbackAndItsErrorsPassThrough) {
  const ColumnTable columns = SampleColumns();
  TreePtr tree = ParseTyped("x + 1 > 2", columns);
  try {
    // The tree reads x, so a missing callback has to end in an engine error that names the column.
    // Line and column are 0 because the error arises from the tree and carries no place in a text.
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, nullptr);
    FAIL() << "no error";
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), 11949);
    EXPECT_EQ(e.Context().Message, "Internal error: Column \"x\" specified illegally");
    EXPECT_EQ(e.Context().Line, 0u);
    EXPECT_EQ(e.Context().Column, 0u);
  }
  // A tree without columns needs none.
  TreePtr constant = ParseTyped("1 + 2", columns);
  EvaluateExpr(constant.get(), nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(ValueText(*constant), "3");

  const TOVDBColumnValueCallback failing = [](TOVDBBaseObject*, void*, TOVDBExprToken&) {
    throw std::runtime_error("record gone");
  };
  // The exception is no engine error, and the exact type is expected here, so the evaluator must
  // not wrap it or replace it with its own.
  EXPECT_THROW(EvaluateExpr(tree.get(), nullptr, nullptr, 0, failing), std::runtime_error);
}

TEST(EvaluateExpr, TheCallbackGetsTheCallersOwnerAndRecord) {
  const ColumnTable columns = SampleColumns();
  TreePtr tree = ParseTyped("x = 5", columns);
  TOVDBBaseObject owner;
  int record = 0;
  int calls = 0;
  // Only the addresses of owner and record are compared. The tree has a single column node, hence
  // exactly one call.
  EvaluateExpr(tree.get(), &record, &owner, 0, [&](TOVDBBaseObject* o, void* r, TOVDBExprToken& node) {
    EXPECT_EQ(o, &owner);
    EXPECT_EQ(r, &record);
    ++calls;
    FillColumn(columns, node);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ValueText(*tree), "true");
}

TEST(EvaluateExpr, FlagsAreClearedAndValuesStayInTheNodes) {
  ColumnTable columns = SampleColumns();
  TreePtr tree = ParseTyped("x + 1 = 6", columns);
  // Stale flags are planted as an earlier row could have left them. If IsNull on the sum survived,
  // x + 1 would read as NULL and the comparison with 6 would turn false.
  tree->OutOfRange = true;
  tree->Left->OutOfRange = true;
  tree->Left->IsNull = true;
  tree->Right->OutOfRange = true;
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_FALSE(tree->OutOfRange);
  EXPECT_FALSE(tree->Left->OutOfRange);
  EXPECT_FALSE(tree->Right->OutOfRange);
  EXPECT_EQ(ValueText(*tree), "true");
  EXPECT_EQ(ValueText(*tree->Left), "6");
  EXPECT_EQ(ValueText(*tree->Left->Left), "5");
  // The next row overwrites them.
  columns["x"] = Null(FIELD_INTEGER, 4);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(ValueText(*tree->Left), "NULL");
  EXPECT_EQ(ValueText(*tree), "false");
}

TEST(EvaluateExpr, FloatingPointFaultsReachTheCaller) {
  // A double ends near 1.8e308, so multiplying 1e308 by 10 overflows. The comparison above it must
  // not hide that as a value.
  const ColumnTable columns{{"f", Float(1e308)}};
  TreePtr tree = ParseTyped("f * 10 > 1", columns);
  // This establishes that something is thrown at all; the block below checks the message only once
  // an exception has arrived.
  EXPECT_THROW(EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns)), std::exception);
  try {
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Floating point overflow");
  }
}

// The query manager of a sub-query, answering from a list of values.
class FakeSubQuery : public TOVDBBaseObject, public TOVDBInSubQuery {
 public:
  void ApplySubQueryFilter(TOVDBExprToken& inNode) override {
    ++applied;
    EXPECT_TRUE(inNode.OpCode == OP_IN_SUBQUERY || inNode.OpCode == OP_NOT_IN_SUBQUERY);
  }
  int64_t SubQueryRecordCount() override { return count; }
  int applied = 0;
  int64_t count = 0;
};

TEST(EvaluateExpr, InSubQueryAsksTheSubQuery) {
  FakeSubQuery subQuery;
  for (uint8_t op : {OP_IN_SUBQUERY, OP_NOT_IN_SUBQUERY}) {
    for (int64_t count : {0, 3}) {
      // Built by hand: the first argument is the value looked for and the second a column whose
      // Owner is the sub-query. No column callback is passed, so the evaluator must go through
      // that owner and not fetch the column as a row value.
      TreePtr in(new TOVDBExprToken);
      in->Kind = EXPR_EXTENDED;
      in->OpCode = op;
      Describe(*in, FIELD_BOOLEAN, 2);
      auto* value = new TOVDBExprToken;
      value->Kind = EXPR_CONSTANT;
      Describe(*value, FIELD_INTEGER, 4);
      auto* column = new TOVDBExprToken;
      column->Kind = EXPR_COLUMN;
      column->Owner = &subQuery;
      in->Arguments = {value, column};
      subQuery.count = count;
      const int before = subQuery.applied;
      EvaluateExpr(in.get(), nullptr, nullptr, 0, nullptr);
      EXPECT_EQ(subQuery.applied, before + 1);
      // The two conditions must agree: 3 records with IN and 0 records with NOT IN give true, the
      // other two pairings false.
      EXPECT_EQ(ValueText(*in), (count > 0) == (op == OP_IN_SUBQUERY) ? "true" : "false");
    }
  }
}

TEST(EvaluateExpr, ALongChainOfOperatorsNeedsLittleStack) {
  // 1 + 1 + ... + 1 with 10,000 terms, and as many ANDs, built by hand.
  auto chain = [](uint8_t op, uint8_t type, int16_t one, int terms) {
    TOVDBExprToken* root = new TOVDBExprToken;
    root->Kind = EXPR_CONSTANT;
    Describe(*root, type, FixedSize(type));
    // Only the two bytes of one are copied. That fills a BOOLEAN, while a four-byte INTEGER
    // becomes 1 only if its other bytes are already zero and the low byte comes first.
    std::memcpy(root->Value(), &one, sizeof one);
    for (int i = 1; i < terms; ++i) {
      auto* right = new TOVDBExprToken;
      right->Kind = EXPR_CONSTANT;
      Describe(*right, type, FixedSize(type));
      std::memcpy(right->Value(), &one, sizeof one);
      auto* node = new TOVDBExprToken;
      node->Kind = EXPR_BINARY;
      node->OpCode = op;
      Describe(*node, type, FixedSize(type));
      node->Left = root;
      node->Right = right;
      root = node;
    }
    return TreePtr(root);
  };
  TreePtr sum = chain(OP_ADD, FIELD_INTEGER, 1, 10000);
  TreePtr all = chain(OP_AND, FIELD_BOOLEAN, 1, 10000);
  // 64 KiB shared by 9,999 levels leaves under 7 bytes each, so a call per level cannot fit and
  // the evaluator has to walk the chain without recursion. As all operands of the AND chain are
  // true, no short circuit spares it the walk.
  RunOnSmallStack(64 * 1024, [&] {
    EvaluateExpr(sum.get(), nullptr, nullptr, 0, nullptr);
    EvaluateExpr(all.get(), nullptr, nullptr, 0, nullptr);
  });
  EXPECT_EQ(ValueText(*sum), "10000");
  EXPECT_EQ(ValueText(*all), "true");
}

}  // namespace
}  // namespace ov::dbengine
