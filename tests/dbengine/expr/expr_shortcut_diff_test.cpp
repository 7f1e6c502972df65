// The evaluator's typed shortcuts against its general rules: random checked
// expressions over columns of every integer width, floats and texts, NULLs
// among them, evaluated once each way on two parses of the same text. Every
// node must end with the same value, type, size and flags, or both walks
// with the same error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/locale_text.h"
#include "tests/dbengine/expr/expr_eval_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// Builds SQL texts by recursive descent and the rows they are evaluated against. Compound texts
// come back in parentheses, so they can be nested without operator precedence regrouping them.
// Depth falls by one on each recursive call, which ends the recursion. The column names used in
// Number and Text must all exist in the table that Row returns.
class ShortcutExprGenerator : public RandomPicker {
 public:
  using RandomPicker::RandomPicker;

  // Integers at the edges of each width, where a wrong reading or a wrong
  // wrap shows.
  std::string IntegerConstant() {
    // Negative values carry their own parentheses because Number puts a minus directly before its
    // operand: (-(-1)) is a double negation, while (--1) would contain the -- that starts an SQL
    // comment. 3000000000 exceeds 32 bits signed and needs the 64-bit type.
    static constexpr const char* kValues[] = {"0",     "1",     "(-1)",       "7",          "(-7)",
                                              "100",   "32767", "(-32768)",   "65535",      "65536",
                                              "40000", "2147483647", "(-2147483647)", "3000000000", "NULL"};
    return OneOf(kValues);
  }

  std::string Number(int depth) {
    static constexpr const char* kColumns[] = {"i", "j", "h", "w", "g", "f", "ni", "nh"};
    // Depth 0 leaves only the three leaf cases. Above that, choices 4 to 8 all fall to the
    // default, so five draws in nine make a binary operation.
    const int choice = Pick(depth > 0 ? 9 : 3);
    switch (choice) {
      case 0: return OneOf(kColumns);
      case 1: return IntegerConstant();
      case 2: return Pick(4) ? OneOf(kColumns) : "2.5";
      case 3: return "(-" + Number(depth - 1) + ")";
      default: {
        static constexpr const char* kOperators[] = {" + ", " - ", " * "};
        return "(" + Number(depth - 1) + OneOf(kOperators) + Number(depth - 1) + ")";
      }
    }
  }

  std::string TextConstant() {
    static constexpr const char* kWords[] = {"''", "'a'", "'ab'", "'abc'", "'b'", "'ba'", "'abd'", "'A'", "NULL"};
    return OneOf(kWords);
  }

  std::string Text(int depth) {
    static constexpr const char* kColumns[] = {"s", "t", "ns"};
    // With depth left, one draw in four concatenates; at depth 0 only columns and constants
    // remain, columns twice as often.
    switch (Pick(depth > 0 ? 4 : 3)) {
      case 0: case 1: return OneOf(kColumns);
      case 2: return TextConstant();
      default: return "(" + Text(depth - 1) + " || " + Text(depth - 1) + ")";
    }
  }

  std::string Pattern() {
    // The '!' matters only together with the ESCAPE clause that Condition adds to some texts:
    // 'a!%' then means a literal percent sign after the a, and without the clause an exclamation
    // mark followed by a wildcard. 'ab!' ends in the escape character with nothing after it.
    static constexpr const char* kPatterns[] = {"'a%'", "'ab%'",  "'abc'", "'a_c'", "'%b'", "'%'",  "''",
                                                "'a!%'", "'!_b%'", "'ab!'", "'b%%'", "'_'",  "NULL", "'A%'"};
    return OneOf(kPatterns);
  }

  std::string List(bool texts) {
    std::string list = "(";
    const int n = 1 + Pick(4);
    for (int k = 0; k < n; ++k) {
      if (k) list += ", ";
      // Four elements in five are constants; the rest come from the depth 0 leaves and may be
      // columns. So some lists hold constants alone and others depend on the row.
      list += texts ? (Pick(5) ? TextConstant() : Text(0)) : (Pick(5) ? IntegerConstant() : Number(0));
    }
    return list + ")";
  }

  std::string Condition(int depth) {
    static constexpr const char* kComparisons[] = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
    // Drawn once before the switch and used by the LIKE, IN and BETWEEN cases, negating one in
    // three. Both forms bring their own spaces, so the keyword that follows must not start with
    // one.
    const char* no = Pick(3) ? " " : " NOT ";
    // Cases 7, 9 and 10 call Condition again with a smaller depth, so depth 0 must draw from the
    // first seven only.
    switch (Pick(depth > 0 ? 11 : 7)) {
      case 0: return "(" + Number(2) + OneOf(kComparisons) + Number(2) + ")";
      case 1: return "(" + Text(1) + OneOf(kComparisons) + Text(1) + ")";
      case 2: {
        std::string like = "(" + Text(1) + no + "LIKE " + Pattern();
        if (Pick(3) == 0) like += " ESCAPE '!'";
        return like + ")";
      }
      case 3: return "(" + Number(1) + no + "IN " + List(false) + ")";
      case 4: return "(" + Text(1) + no + "IN " + List(true) + ")";
      case 5:
        // The two bounds are drawn independently and may be NULL or the wrong way round, as in
        // BETWEEN 100 AND 1.
        return "(" + Number(2) + no + "BETWEEN " + (Pick(2) ? IntegerConstant() : Number(1)) + " AND " +
               (Pick(2) ? IntegerConstant() : Number(1)) + ")";
      case 6: return "(" + (Pick(2) ? Number(1) : Text(1)) + (Pick(2) ? " IS NULL)" : " IS NOT NULL)");
      case 7: return "(NOT " + Condition(depth - 1) + ")";
      case 8: return "(" + Text(1) + no + "BETWEEN " + TextConstant() + " AND " + TextConstant() + ")";
      case 9: return "(" + Condition(depth - 1) + " AND " + Condition(depth - 1) + ")";
      default: return "(" + Condition(depth - 1) + " OR " + Condition(depth - 1) + ")";
    }
  }

  std::string Any() { return Pick(4) ? Condition(3) : Number(3); }

  // A row: each column's value, NULL now and then.
  ColumnTable Row() {
    // Replaces one value in six by NULL. The type and size passed here must match those of the
    // value, so that a column keeps its declared type whether or not it is NULL in this row.
    auto maybeNull = [this](NodePtr v, uint8_t type, int32_t size) { return Pick(6) ? v : Null(type, size); };
    // The narrower columns cast these values, so they wrap: 65535 becomes -1 in h, and -1 becomes
    // 65535 in w. The last entry is written as a subtraction because 2147483648 does not fit an
    // int.
    static constexpr int32_t kIntegers[] = {0, 1, -1, 7, 100, 165, -100, 32767, -32768, 65535, 2147483647,
                                            -2147483647 - 1};
    static constexpr const char* kTexts[] = {"", "a", "ab", "abc", "abd", "b", "ba", "A"};
    // The 12 here and the 8 in the text picks are the lengths of the two arrays above and must
    // change along with them.
    auto integer = [&] { return kIntegers[Pick(12)]; };
    // For g the value is widened before it is multiplied, so 2147483647 gives 6442450941 instead
    // of overflowing. For f the division by 4.0 is exact in binary: 7 gives 1.75.
    return {
        {"i", maybeNull(Int(integer()), FIELD_INTEGER, 4)},
        {"j", maybeNull(Int(integer()), FIELD_INTEGER, 4)},
        {"h", maybeNull(Small(static_cast<int16_t>(integer())), FIELD_SMALLINT, 2)},
        {"w", maybeNull(Word(static_cast<uint16_t>(integer())), FIELD_WORD, 2)},
        {"g", maybeNull(Large(static_cast<int64_t>(integer()) * 3), FIELD_LARGEINT, 8)},
        {"f", maybeNull(Float(integer() / 4.0), FIELD_FLOAT, 8)},
        {"ni", Null(FIELD_INTEGER, 4)},
        {"nh", Null(FIELD_SMALLINT, 2)},
        {"s", maybeNull(Str(kTexts[Pick(8)], 11), FIELD_STRING, 11)},
        {"t", maybeNull(Str(kTexts[Pick(8)], 11), FIELD_STRING, 11)},
        {"ns", Null(FIELD_STRING, 11)},
    };
  }
};

// Where two evaluated trees of one text first differ; empty when they agree.
std::string FirstDifference(const TOVDBExprToken* a, const TOVDBExprToken* b) {
  // An explicit stack of node pairs takes the place of recursion. A parent is compared before its
  // children are pushed, so all ancestors of a reported node agreed. The pointers are borrowed
  // from the two trees.
  std::vector<std::pair<const TOVDBExprToken*, const TOVDBExprToken*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    // Two missing children agree; one missing child means that the trees are built differently.
    if (!x || !y) {
      if (x != y) return "shape";
      continue;
    }
    const bool sameState = x->IsNull == y->IsNull && x->OutOfRange == y->OutOfRange &&
                           x->DataType == y->DataType && x->DataSize == y->DataSize && x->Scale == y->Scale;
    // The smallest of the three sizes keeps memcmp inside both buffers. Taking DataSize from x
    // alone is enough, because a different size in y already fails sameState and memcmp is not
    // reached. The test for n > 0 keeps a negative size from turning into a huge size_t.
    const int32_t n = std::min({x->DataSize, x->BufferSize(), y->BufferSize()});
    if (!sameState || (n > 0 && std::memcmp(x->Value(), y->Value(), static_cast<size_t>(n)) != 0))
      return "node '" + x->Text + "': " + (x->IsNull ? "NULL" : ValueText(*x)) + " by the shortcuts, " +
             (y->IsNull ? "NULL" : ValueText(*y)) + " by the rules";
    pending.emplace_back(x->Left, y->Left);
    pending.emplace_back(x->Right, y->Right);
    // Must come before the loop, which indexes the arguments of y by the count of x.
    if (x->Arguments.size() != y->Arguments.size()) return "shape";
    for (size_t i = 0; i < x->Arguments.size(); ++i) pending.emplace_back(x->Arguments[i], y->Arguments[i]);
  }
  return "";
}

using Walk = void (*)(TOVDBExprToken*, void*, TOVDBBaseObject*, uint32_t, const TOVDBColumnValueCallback&);

// The error text of a walk, or "" when it completed.
std::string Run(Walk walk, TOVDBExprToken* tree, const ColumnTable& row, uint32_t locale) {
  // The prefixes keep engine errors apart from other exceptions, and they make every failure text
  // nonempty, so "" can only mean that the walk completed.
  try {
    walk(tree, nullptr, nullptr, locale, ColumnCallback(row));
    return "";
  } catch (const EOVDBEngineError& e) {
    return "error " + ErrorText(e);
  } catch (const std::exception& e) {
    return std::string("exception ") + e.what();
  }
}

// Compares the two walks over Rows random rows of Expressions texts each;
// the number of texts that passed the type checker and were compared.
int CompareWalks(uint32_t seed, uint32_t locale, int rows, int expressions) {
  ShortcutExprGenerator gen(seed);
  int compared = 0;
  for (int r = 0; r < rows; ++r) {
    const ColumnTable row = gen.Row();
    for (int e = 0; e < expressions; ++e) {
      const std::string text = gen.Any();
      TreePtr fast, general;
      // Each walk needs a tree of its own, since the results are read back from the nodes
      // afterwards; sharing one would compare it with itself. Both parses and both walks use the
      // same row.
      try {
        fast = ParseTyped(text, row);
        general = ParseTyped(text, row);
      } catch (const EOVDBEngineError&) {
        continue;  // a type error: nothing to evaluate
      }
      const std::string fastError = Run(&EvaluateExpr, fast.get(), row, locale);
      const std::string generalError = Run(&EvaluateExprByGeneralRules, general.get(), row, locale);
      // This expectation does not stop the loop, so a mismatch in errors is reported and the next
      // text still runs.
      EXPECT_EQ(fastError, generalError) << text;
      // The trees are compared only if the shortcut walk completed. After an error only the
      // messages count.
      if (fastError.empty()) {
        const std::string difference = FirstDifference(fast.get(), general.get());
        EXPECT_EQ(difference, "") << text << "  in row i=" << ValueText(*row.at("i")) << " j="
                                  << ValueText(*row.at("j")) << " h=" << ValueText(*row.at("h"))
                                  << " w=" << ValueText(*row.at("w")) << " s=" << ValueText(*row.at("s"))
                                  << " t=" << ValueText(*row.at("t"));
        // Stops at the first differing tree, so one fault does not repeat over thousands of texts.
        // That text is left out of the count.
        if (!difference.empty()) return compared;
      }
      // Texts on which the walks ended in an error are counted too, since their messages were
      // compared.
      ++compared;
    }
  }
  return compared;
}

TEST(EvaluateExprShortcuts, AgreeWithTheGeneralRulesOnRandomTrees) {
  // 60 rows of 60 texts make 3600 tries, so more than 2000 compared means that over half were
  // accepted by the type checker.
  const int compared = CompareWalks(20261218, 0, 60, 60);
  // Most texts pass the type checker; a generator that made none would
  // compare nothing.
  EXPECT_GT(compared, 2000);
}

TEST(EvaluateExprShortcuts, AgreeWithTheGeneralRulesUnderALocale) {
  constexpr uint32_t kGerman = 0x0407;
  if (!IsInstalledLocale(kGerman)) GTEST_SKIP() << "no collation data for German";
  // 15 rows of 60 texts make 900 tries, again with more than half required to pass the type
  // checker.
  EXPECT_GT(CompareWalks(7, kGerman, 15, 60), 500);
}

}  // namespace
}  // namespace ov::dbengine
