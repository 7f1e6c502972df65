// Random NULL-free expressions evaluated by the engine and by SQLite, over
// the part of the language where the two dialects agree: comparisons of
// integers, floats and ASCII texts, + - * without overflow, concatenation,
// AND, OR, NOT and case-sensitive LIKE. Float constants are multiples of
// 1/8 and stay small, so every sum and product is exact on both sides.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>

#include "tests/dbengine/expr/expr_eval_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// Builds random SQL expressions as text, runs each through the engine's parser and evaluator and
// through an in-memory SQLite, and compares the two results as strings. One seeded generator
// supplies the column values of a row as well as the expressions, so an extra or reordered draw
// changes what comes after it. For each row the same values go into SQLite's one-row table and the
// engine's column table before its expressions are evaluated. Each operator is written with its
// own parentheses, so different precedence rules cannot give the two sides different trees.
enum class Kind { Integer, Float, Text, Boolean };

struct Generated {
  std::string text;
  Kind kind;
  // Sums add the bounds and products multiply them; texts and conditions leave it at 0, since only
  // Number reads it.
  double bound = 0;  // the largest magnitude a number can reach
};

class ExprGenerator {
 public:
  explicit ExprGenerator(uint32_t seed) : rng_(seed) {}

  // N must be at least 1. The library decides how the distribution uses the generator, so one seed
  // can give other expressions under another standard library.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Word() {
    // The 7 passed to Pick counts the letters without the closing NUL. There is no quote among
    // them, so a word can stand between quotes unescaped.
    static constexpr char kLetters[] = "abcAB _";
    std::string w;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) w += kLetters[Pick(7)];
    if (w.front() == ' ') w.front() = 'a';  // never a text of blanks only
    return w;
  }

  std::string Pattern() {
    static constexpr char kLetters[] = "abcA%_";
    std::string p;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) p += kLetters[Pick(6)];
    return p;
  }

  int32_t SmallInt() { return Pick(101) - 50; }
  // Gives -100 to 100 in steps of 0.125: a pick of 803 becomes 3 / 8 = 0.375. Number relies on 100
  // as the bound.
  double Eighths() { return static_cast<double>(Pick(1601) - 800) / 8; }

  static std::string IntText(int32_t v) { return v < 0 ? "(" + std::to_string(v) + ")" : std::to_string(v); }
  static std::string FloatText(double v) {
    char buf[40];
    // Three decimals write a multiple of 1/8 exactly, and the point stays even in 5.000, so SQLite
    // reads a REAL and not an INTEGER.
    std::snprintf(buf, sizeof buf, "%.3f", v < 0 ? -v : v);
    return v < 0 ? std::string("(-") + buf + ")" : buf;
  }

  Generated Number(int depth, bool allowFloat) {
    // Mostly operators above the leaves.
    const int choice = Pick(depth > 0 ? 10 : 4);
    // At depth 0 the pick is 0 to 3, which ends the recursion; above that, six picks of ten take
    // the operator branch.
    switch (choice) {
      case 0: {
        const int32_t v = SmallInt();
        return {IntText(v), Kind::Integer, 50};
      }
      case 1: return {Pick(2) ? "i1" : "i2", Kind::Integer, 50};
      case 2:
        if (allowFloat) return Pick(2) ? Generated{FloatText(Eighths()), Kind::Float, 100}
                                       : Generated{"f1", Kind::Float, 100};
        return {IntText(SmallInt()), Kind::Integer, 50};
      case 3: return {IntText(SmallInt()), Kind::Integer, 50};
      default: {
        Generated a = Number(depth - 1, allowFloat);
        Generated b = Number(depth - 1, allowFloat);
        const Kind kind = a.kind == Kind::Float || b.kind == Kind::Float ? Kind::Float : Kind::Integer;
        // A product only while it stays far from the 32-bit range.
        const bool multiply = Pick(3) == 0 && a.bound * b.bound < 1e8;
        // Bounds of 2500 and 2500 give 6.25e6 and may multiply; 10000 and 10000 give 1e8, which is
        // not below the limit, and become a sum or difference.
        if (multiply) return {"(" + a.text + " * " + b.text + ")", kind, a.bound * b.bound};
        const char* op = Pick(2) ? " + " : " - ";
        // The bounds add up for a minus too: 50 - (-50) is 100.
        return {"(" + a.text + op + b.text + ")", kind, a.bound + b.bound};
      }
    }
  }

  Generated Text(int depth) {
    const int choice = Pick(depth > 0 ? 5 : 3);
    switch (choice) {
      case 0: return {"'" + Word() + "'", Kind::Text};
      case 1: return {"s1", Kind::Text};
      case 2: return {"s2", Kind::Text};
      default: return {"(" + Text(depth - 1).text + " || " + Text(depth - 1).text + ")", Kind::Text};
    }
  }

  Generated Condition(int depth) {
    static constexpr const char* kComparisons[] = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
    const int choice = Pick(depth > 0 ? 7 : 3);
    switch (choice) {
      case 0:
        return {"(" + Number(2, true).text + kComparisons[Pick(6)] + Number(2, true).text + ")", Kind::Boolean};
      case 1: return {"(" + Text(1).text + kComparisons[Pick(6)] + Text(1).text + ")", Kind::Boolean};
      case 2:
        return {"(" + Text(1).text + (Pick(3) ? " LIKE '" : " NOT LIKE '") + Pattern() + "')", Kind::Boolean};
      case 3: return {"(NOT " + Condition(depth - 1).text + ")", Kind::Boolean};
      case 4: return {"(" + Condition(depth - 1).text + " AND " + Condition(depth - 1).text + ")", Kind::Boolean};
      // Takes picks 5 and 6, so OR comes up twice as often as AND or NOT.
      default: return {"(" + Condition(depth - 1).text + " OR " + Condition(depth - 1).text + ")", Kind::Boolean};
    }
  }

  Generated Any() {
    switch (Pick(4)) {
      case 0: return Number(3, false);
      case 1: return Number(3, true);
      case 2: return Text(2);
      default: return Condition(3);
    }
  }

 private:
  std::mt19937 rng_;
};

std::string FloatCanonical(double v) {
  char buf[40];
  // Seventeen significant digits keep different doubles apart, so equal strings mean equal
  // numbers. A float 5 prints as 5, like an integer, so a difference in type alone is not
  // reported.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The engine's root in the common form: Booleans 1 or 0, numbers in
// decimal, texts as they are.
std::string EngineValue(const TOVDBExprToken& root) {
  if (root.IsNull) return "NULL";
  switch (root.DataType) {
    case FIELD_BOOLEAN: return ReadAs<int16_t>(root.Value()) ? "1" : "0";
    case FIELD_INTEGER: return std::to_string(ReadAs<int32_t>(root.Value()));
    case FIELD_FLOAT: return FloatCanonical(ReadAs<double>(root.Value()));
    case FIELD_STRING: return reinterpret_cast<const char*>(root.Value());
    default: return "type " + std::to_string(root.DataType);
  }
}

class SqliteDb {
 public:
  SqliteDb() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // SQLite's LIKE ignores the case of ASCII letters by default; without this, 'A' LIKE 'a' would
    // be true there.
    Exec("PRAGMA case_sensitive_like=ON");
    Exec("CREATE TABLE t(i1 INTEGER, i2 INTEGER, f1 REAL, s1 TEXT, s2 TEXT)");
  }
  ~SqliteDb() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }

  // Empties the table first, so that the SELECT in Value finds exactly one row.
  void SetRow(int32_t i1, int32_t i2, double f1, const std::string& s1, const std::string& s2) {
    Exec("DELETE FROM t");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?, ?, ?, ?, ?)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int(st, 1, i1);
    sqlite3_bind_int(st, 2, i2);
    sqlite3_bind_double(st, 3, f1);
    sqlite3_bind_text(st, 4, s1.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, s2.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  std::string Value(const std::string& expr) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + expr + " FROM t";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
    std::string out = "no row";
    if (sqlite3_step(st) == SQLITE_ROW) {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: out = std::to_string(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT: out = FloatCanonical(sqlite3_column_double(st, 0)); break;
        // The text belongs to the statement, so it is copied into out before sqlite3_finalize.
        case SQLITE_TEXT: out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)); break;
        default: out = "NULL"; break;
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(EvaluateExprAgainstSqlite, RandomNullFreeExpressionsAgree) {
  SqliteDb sqlite;
  ExprGenerator gen(20261217);
  int compared = 0;
  for (int row = 0; row < 40; ++row) {
    const int32_t i1 = gen.SmallInt();
    const int32_t i2 = gen.SmallInt();
    const double f1 = gen.Eighths();
    const std::string s1 = gen.Word();
    const std::string s2 = gen.Word();
    sqlite.SetRow(i1, i2, f1, s1, s2);
    const ColumnTable columns{{"i1", Int(i1)}, {"i2", Int(i2)}, {"f1", Float(f1)}, {"s1", Str(s1, 11)},
                              {"s2", Str(s2, 11)}};
    for (int i = 0; i < 50; ++i) {
      const Generated g = gen.Any();
      std::string ours;
      // An engine error becomes the result text, so the comparison fails with the expression shown
      // and the loop goes on.
      try {
        TreePtr tree = ParseTyped(g.text, columns);
        EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
        ours = EngineValue(*tree);
      } catch (const std::exception& e) {
        ours = std::string("error: ") + e.what();
      }
      EXPECT_EQ(ours, sqlite.Value(g.text)) << g.text << "  (i1=" << i1 << " i2=" << i2 << " f1=" << f1
                                            << " s1='" << s1 << "' s2='" << s2 << "')";
      ++compared;
    }
  }
  // 40 rows of 50 expressions; a loop cut short would fail here.
  EXPECT_EQ(compared, 2000);
}

}  // namespace
}  // namespace ov::dbengine
