/*
 * Checks the rewriting of typed expression trees before they are evaluated row by row, along with
 * helpers that inspect and rearrange such trees. Folding leaves the source tree alone and returns
 * a new one, so a test can dump the copy as a short text or evaluate both trees on the same rows
 * and compare. Fixed tables pin down the shape of the result, the conversion of constants and the
 * recognition of prefix patterns. Randomly generated conditions then check that folding does not
 * change what a condition yields, errors included. Trees are owned through TreePtr, and pointers
 * returned by the folding functions are put into one by the caller.
 */
#include "dbengine/expr/expr_folding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/float_errors.h"
#include "tests/dbengine/expr/expr_eval_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// A folded tree in short: K value:Type (! when out of range), C name,
// U/B/X/F with the code, P3 for a compare node with its length and "ci"
// when it ignores case, "~" on a comparison marked for a case-insensitive
// index; operands in (), arguments in [].
std::string FoldDump(const TOVDBExprToken* n) {
  // An absent operand gets a mark of its own, so a missing child shows up in the dump instead of
  // crashing the test.
  if (!n) return "-";
  switch (n->Kind) {
    case EXPR_CONSTANT: {
      std::string out = "K" + ValueText(*n);
      const char* word = ValueTypeWord(n->DataType, n->SubType);
      // NULL is written without a type, so the expected text is plain KNULL whatever type the
      // constant carries.
      if (!n->IsNull && *word) out += std::string(":") + word;
      if (n->OutOfRange) out += "!";
      return out;
    }
    case EXPR_COLUMN: return "C" + n->Name;
    case EXPR_UNARY: return "U" + std::to_string(n->OpCode) + "(" + FoldDump(n->Left) + ")";
    case EXPR_BINARY:
    case EXPR_COMPARE: {
      // IgnoreCase is one field with two readings: on a compare node it is written as ci, on an
      // ordinary operator as "~". UPPER(name) LIKE UPPER('smi%') therefore dumps as "P3 len=3
      // ci(F31[Cname], K'SMI':String)".
      std::string out = (n->Kind == EXPR_COMPARE ? "P" : "B") + std::to_string(n->OpCode);
      if (n->Kind == EXPR_COMPARE) {
        out += " len=" + std::to_string(n->CompareLength);
        if (n->IgnoreCase) out += " ci";
      } else if (n->IgnoreCase) {
        out += "~";
      }
      return out + "(" + FoldDump(n->Left) + ", " + FoldDump(n->Right) + ")";
    }
    default: {
      std::string out = (n->Kind == EXPR_EXTENDED ? "X" : "F") + std::to_string(n->OpCode);
      if (n->IgnoreCase) out += "~";
      out += "[";
      for (size_t i = 0; i < n->Arguments.size(); ++i) out += (i ? ", " : "") + FoldDump(n->Arguments[i]);
      return out + "]";
    }
  }
}

// For folding, the names and types are what count. The values matter where a tree is evaluated
// without setting them first, as with int = 7 in the long OR chain.
ColumnTable Schema() {
  return {
      {"small", Small(7)},       {"word", Word(7)},           {"int", Int(7)},
      {"large", Large(7)},       {"f", Float(2.5)},           {"m", Bcd(25000, 2)},
      {"name", Str("Smith", 21)}, {"fixed", Str("ab", 11)},   {"d", Date(2024, 3, 7)},
      {"ts", Stamp(2024, 3, 7, 12, 0, 0, 0)}, {"b", Bool(1)},
  };
}

// Both trees are kept so that a test can check the source for changes or evaluate it next to its
// folded copy.
struct Folded {
  TreePtr source;
  TreePtr folded;
};

// With noPartial set, a "*" at the end of a compared text is an ordinary character; without it,
// the star makes an equality a prefix comparison. The defaults are the settings that most tests
// here use.
Folded Fold(std::string_view text, const ColumnTable& columns, bool noPartial = true, bool caseInsensitive = false) {
  Folded f;
  f.source = ParseTyped(text, columns);
  f.folded.reset(FoldConstantSubtrees(f.source.get(), nullptr, ColumnCallback(columns), noPartial,
                                      caseInsensitive, 0));
  return f;
}

// Evaluates in place, so the tree keeps the values of the latest row. Callers use one tree for
// many rows by changing columns between calls.
std::string Result(TOVDBExprToken* tree, const ColumnTable& columns) {
  EvaluateExpr(tree, nullptr, nullptr, 0, ColumnCallback(columns));
  return ValueText(*tree);
}

struct FoldCase {
  const char* text;
  bool noPartial;
  bool caseInsensitive;
  const char* expected;
};

// The operator numbers can be read from the pairs: 3 is =, 4 is <>, 5 is >, 6 is <, 7 is >=, 10 is
// AND. "true = true" stands for a condition that always holds and "true <> true" for one that
// never does. "small <> NULL" holds for every value but NULL, which is what small < 100000 comes
// to for a 16-bit column.
TEST(ConstantFolding, FoldsByKind) {
  const ColumnTable columns = Schema();
  // In BETWEEN 1 AND 100000 the upper bound lies beyond SMALLINT, so the test is split: small >= 1
  // stays and the upper half becomes small <> NULL. In an IN list such a constant is dropped, and
  // a list left empty decides the condition. int = 2.5 keeps a Float constant, since cutting it to
  // 2 would match rows holding 2, while 2.0 converts without loss. In 1 + 2 > int the sum on the
  // left is not computed, whereas on the right it becomes 3.
  const FoldCase cases[] = {
      // Text equality with a "*" prefix pattern.
      {"name = 'Smi*'", false, false, "P3 len=3(Cname, K'Smi':String)"},
      {"name = 'Smi***'", false, false, "P3 len=3(Cname, K'Smi':String)"},
      {"name = 'Smi*'", true, false, "P3 len=0(Cname, K'Smi*':String)"},
      {"name <> 'Smi*'", false, false, "P4 len=3(Cname, K'Smi':String)"},
      {"name = '*'", false, false, "B3(Ktrue:Boolean, Ktrue:Boolean)"},
      {"name <> '**'", false, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"name = 'S*i'", false, false, "B3(Cname, K'S*i':String)"},
      {"name = 'smith'", true, true, "P3 len=0 ci(Cname, K'smith':String)"},
      {"name = 'smi*'", false, true, "P3 len=3 ci(Cname, K'smi':String)"},
      {"name > 'Smi*'", false, false, "B5(Cname, K'Smi*':String)"},
      {"name = 'Smith'", false, false, "B3(Cname, K'Smith':String)"},
      // UPPER and LOWER pairs are marked; the constant side is computed.
      {"UPPER(name) = UPPER('smith')", true, false, "B3~(F31[Cname], K'SMITH':String)"},
      {"LOWER(name) = UPPER('smith')", true, false, "B3(F32[Cname], K'SMITH':String)"},
      {"UPPER(name) IN (UPPER('a'), UPPER('b'))", true, false, "X29~[F31[Cname], K'A':String, K'B':String]"},
      {"UPPER(name) IN (UPPER('a'), 'b')", true, false, "X29[F31[Cname], K'A':String, K'b':String]"},
      // LIKE with a "%" prefix pattern becomes a prefix comparison.
      {"name LIKE 'Smi%'", true, false, "P3 len=3(Cname, K'Smi':String)"},
      {"name NOT LIKE 'Smi%%'", true, false, "P4 len=3(Cname, K'Smi':String)"},
      {"name LIKE 'S_i%'", true, false, "X28[Cname, K'S_i%':String]"},
      {"name LIKE '%ith'", true, false, "X28[Cname, K'%ith':String]"},
      {"name LIKE 'S%h%'", true, false, "X28[Cname, K'S%h%':String]"},
      {"name LIKE '%'", true, false, "B3(Ktrue:Boolean, Ktrue:Boolean)"},
      {"name NOT LIKE '%%'", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"name LIKE 'ab\\%%' ESCAPE '\\'", true, false, "P3 len=3(Cname, K'ab%':String)"},
      {"name LIKE 'a\\%b%' ESCAPE '\\'", true, false, "P3 len=3(Cname, K'a%b':String)"},
      // An escaped last wildcard is a literal: the whole text must match.
      {"name LIKE 'ab\\%' ESCAPE '\\'", true, false, "X28[Cname, K'ab\\%':String, K'\\':String]"},
      {"UPPER(name) LIKE UPPER('smi%')", true, false, "P3 len=3 ci(F31[Cname], K'SMI':String)"},
      // Constant sides.
      {"1 + 2 > int", true, false, "B5(B17(K1:Integer, K2:Integer), Cint)"},
      {"int > 1 + 2", true, false, "B5(Cint, K3:Integer)"},
      {"small > 1 + 2", true, false, "B5(Csmall, K3:SmallInt)"},
      {"large = 2 * 3", true, false, "B3(Clarge, K6:LargeInt)"},
      {"f < 1 + 1", true, false, "B6(Cf, K2:Float)"},
      {"NOT (1 = 2)", true, false, "Ktrue:Boolean"},
      {"NOT (int = 2)", true, false, "U9(B3(Cint, K2:Integer))"},
      {"int + (2 * 3) = 7", true, false, "B3(B17(Cint, K6:Integer), K7:Integer)"},
      {"ABS(int - 2 * 4) = 1", true, false, "B3(F70[B18(Cint, K8:Integer)], K1:Integer)"},
      {"name IS NULL", true, false, "B3(Cname, KNULL)"},
      {"d BETWEEN CAST('2024-03-01' AS DATE) AND CAST('2024-03-31' AS DATE)", true, false,
       "X33[Cd, K2024-03-01:Date, K2024-03-31:Date]"},
      {"int IN (1, 1 + 1)", true, false, "X29[Cint, K1:Integer, K2:Integer]"},
      {"d BETWEEN '2024-03-01' AND '2024-03-31'", true, false, "X33[Cd, K2024-03-01:Date, K2024-03-31:Date]"},
      {"ts >= '2024-03-01' AND ts < '2024-04-01'", true, false,
       "B10(B7(Cts, K2024-03-01 00:00:00.000:Timestamp), B6(Cts, K2024-04-01 00:00:00.000:Timestamp))"},
      {"CASE WHEN int > 2 THEN 'a' ELSE 'b' END = 'a'", true, false,
       "B3(F106[F107[B5(Cint, K2:Integer)], F108[K'a':String, K'b':String]], K'a':String)"},
      // Values beyond the compared type decide the comparison.
      {"small = 100000", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small <> 100000", true, false, "B3(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small < 100000", true, false, "B4(Csmall, KNULL)"},
      {"small <= -100000", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small > -40000", true, false, "B4(Csmall, KNULL)"},
      {"small >= 40000", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"word > -1", true, false, "B4(Cword, KNULL)"},
      {"word = 70000", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"int < 100000", true, false, "B6(Cint, K100000:Integer)"},
      {"small IN (1, 100000, 2)", true, false, "X29[Csmall, K1:SmallInt, K2:SmallInt]"},
      {"small IN (100000, -100000)", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small NOT IN (100000)", true, false, "B3(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small BETWEEN 1 AND 100000", true, false, "B10(B7(Csmall, K1:SmallInt), B4(Csmall, KNULL))"},
      {"small BETWEEN 40000 AND 100000", true, false, "B4(Ktrue:Boolean, Ktrue:Boolean)"},
      {"small NOT BETWEEN -100000 AND 100000", true, false, "U9(B10(B4(Csmall, KNULL), B4(Csmall, KNULL)))"},
      {"small NOT BETWEEN 1 AND -100000", true, false, "B3(Ktrue:Boolean, Ktrue:Boolean)"},
      // A conversion that would change the value keeps the constant's own type.
      {"int = 2.5", true, false, "B3(Cint, K2.5:Float)"},
      {"int = 2.0", true, false, "B3(Cint, K2:Integer)"},
      {"int = TRUE", true, false, "B3(Cint, Ktrue:Boolean)"},
      {"b = 5", true, false, "B3(Cb, Ktrue:Boolean)"},
      {"m = 2.5", true, false, "B3(Cm, K2.5000/2:BCD)"},
      {"d = CAST('2024-03-07 12:00:00' AS TIMESTAMP)", true, false, "B3(Cd, K2024-03-07 12:00:00.000:Timestamp)"},
      {"d = CAST('2024-03-07' AS TIMESTAMP)", true, false, "B3(Cd, K2024-03-07:Date)"},
  };
  for (const FoldCase& c : cases) {
    try {
      Folded f = Fold(c.text, columns, c.noPartial, c.caseInsensitive);
      EXPECT_EQ(FoldDump(f.folded.get()), c.expected) << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << " raised " << e.what();
    }
  }
}

// The compared operand alone is the constant of the folded comparison, or
// nothing where folding rewrites the comparison.
void ExpectComparedOperandOfFold(const std::string& text, const ColumnTable& columns, bool caseInsensitive,
                                 int* given) {
  // Parsed outside the try blocks, so a text refused by the type checker raises to the caller and
  // is not taken for a folding error.
  TreePtr source = ParseTyped(text, columns);
  TreePtr folded, operand;
  // Each call gets its own error text, because both calls must run before their outcomes can be
  // compared.
  std::string foldError, operandError;
  try {
    folded.reset(FoldConstantSubtrees(source.get(), nullptr, ColumnCallback(columns), true, caseInsensitive, 0));
  } catch (const std::exception& e) {
    foldError = e.what();
  }
  try {
    operand.reset(FoldComparedOperand(*source, nullptr, ColumnCallback(columns), caseInsensitive, 0));
  } catch (const std::exception& e) {
    operandError = e.what();
  }
  // If the operand alone cannot be computed, folding the whole comparison must fail with the same
  // message, and there is no tree left to compare.
  if (!operandError.empty()) {
    EXPECT_EQ(operandError, foldError) << text;
    return;
  }
  // No operand means that folding rewrites this comparison, so its constant alone would mislead a
  // caller. given is not raised, which lets callers tell this outcome from a full check.
  if (!operand) return;
  ++*given;
  ASSERT_EQ(foldError, "") << text;
  ASSERT_NE(folded, nullptr) << text;
  // From here on, folding may have changed nothing but the right side: same kind, operator, case
  // flag and left operand, with the separately computed constant on the right.
  EXPECT_EQ(folded->Kind, source->Kind) << text;
  EXPECT_EQ(folded->OpCode, source->OpCode) << text;
  EXPECT_EQ(folded->IgnoreCase, source->IgnoreCase) << text;
  EXPECT_TRUE(ExprTreesEqual(folded->Left, source->Left)) << text;
  EXPECT_TRUE(ExprTreesEqual(folded->Right, operand.get()))
      << text << ": " << FoldDump(folded.get()) << " against " << FoldDump(operand.get());
}

TEST(ConstantFolding, TheComparedOperandAloneIsTheFoldedConstant) {
  const ColumnTable columns = Schema();
  struct TCase {
    const char* text;
    bool caseInsensitive;
    bool given;
  };
  // FoldComparedOperand has no noPartial argument, so name = 'Smi*' yields nothing even though the
  // helper folds with noPartial set. With name > 'Smi*' the star has no special meaning and the
  // constant is given.
  const TCase cases[] = {
      {"int > 1 + 2", false, true},
      {"small > 1 + 2", false, true},
      {"large = 2 * 3", false, true},
      {"int = 2.5", false, true},  // keeps its own type
      {"int = 2.0", false, true},
      {"int = TRUE", false, true},
      {"m = 2.5", false, true},
      {"d = CAST('2024-03-07' AS TIMESTAMP)", false, true},
      {"name = 'Smith'", false, true},
      {"name = NULL", false, true},
      {"name > 'Smi*'", false, true},
      // Rewritten by folding: a clamped constant, a prefix or case-blind
      // text, a case pair, a column on the right, no comparison.
      {"small = 100000", false, false},
      {"word > -1", false, false},
      {"name = 'Smi*'", false, false},
      {"name = 'Smith'", true, false},
      {"UPPER(name) = UPPER('smith')", false, false},
      {"1 + 2 > int", false, false},
      {"int = int + 1", false, false},
      {"int IN (1, 2)", false, false},
  };
  for (const TCase& c : cases) {
    // Reset for each case, so the count is exactly 1 when the operand was given and checked, and 0
    // otherwise.
    int given = 0;
    ExpectComparedOperandOfFold(c.text, columns, c.caseInsensitive, &given);
    EXPECT_EQ(given, c.given ? 1 : 0) << c.text;
  }
  // Its conversion raises what folding raises.
  TreePtr tooLarge = ParseTyped("large < 1e30", columns);
  EXPECT_THROW(TreePtr(FoldComparedOperand(*tooLarge, nullptr, ColumnCallback(columns), false, 0)),
               EOVDBInvalidFloatOp);
  TreePtr badRoot = ParseTyped("f > SQRT(-1)", columns);
  EXPECT_THROW(TreePtr(FoldComparedOperand(*badRoot, nullptr, ColumnCallback(columns), false, 0)),
               EOVDBFloatError);
}

TEST(ConstantFolding, TheInputTreeIsLeftAsItWasAndTheCopyHasItsOwnParents) {
  const ColumnTable columns = Schema();
  Folded f = Fold("int > 1 + 2 AND name LIKE 'S%'", columns);
  // The source cannot be compared with an earlier self, so a second parse of the same text serves
  // as the picture of the untouched tree.
  TreePtr again = ParseTyped("int > 1 + 2 AND name LIKE 'S%'", columns);
  EXPECT_TRUE(ExprTreesEqual(f.source.get(), again.get()));
  // The root of the copy must not point into the source tree, which may be gone before the copy
  // is.
  EXPECT_EQ(f.folded->Parent, nullptr);
  // Walks the copy with a list of pending nodes and checks that each child points back to the node
  // it was reached from. A link left over from the source tree would fail here.
  std::vector<const TOVDBExprToken*> pending{f.folded.get()};
  int nodes = 0;
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    ++nodes;
    for (const TOVDBExprToken* child : {n->Left, n->Right}) {
      if (!child) continue;
      EXPECT_EQ(child->Parent, n);
      pending.push_back(child);
    }
    for (const TOVDBExprToken* a : n->Arguments) {
      if (!a) continue;
      EXPECT_EQ(a->Parent, n);
      pending.push_back(a);
    }
  }
  EXPECT_EQ(nodes, 7);  // AND, >, int, 3, the prefix comparison, name, 'S'
}

TEST(ConstantFolding, ErrorsOfConstantSubtreesAreRaisedWhileFolding) {
  const ColumnTable columns = Schema();
  // A constant subtree is computed once, while folding, so its error appears before any row is
  // read, even if no row would ever have reached it.
  EXPECT_THROW(Fold("f > SQRT(-1)", columns), EOVDBFloatError);
  EXPECT_THROW(Fold("large < 1e30", columns), EOVDBInvalidFloatOp);
  // A long chain needs no deep stack.
  std::string chain = "int = 0";
  // The parser nests the ORs, 2,999 of them for 3,000 terms. In 256 KiB that leaves about 87 bytes
  // a level, too little for a call per level. The chain holds int = 7, the value in the sample
  // row, so it must come out true.
  for (int i = 1; i < 3000; ++i) chain += " OR int = " + std::to_string(i);
  TreePtr tree = ParseTyped(chain, columns);
  TOVDBExprToken* folded = nullptr;
  RunOnSmallStack(256 * 1024, [&] {
    folded = FoldConstantSubtrees(tree.get(), nullptr, ColumnCallback(columns), true, false, 0);
  });
  // Takes ownership as soon as the result is back from the small stack, since until then only the
  // raw pointer refers to the tree.
  TreePtr owned(folded);
  EXPECT_EQ(Result(owned.get(), columns), "true");
}

// Comparisons with constants beyond the column's type give the rows that
// evaluation without folding gives, the bounds and NULL included.
TEST(ConstantFolding, OutOfRangeConstantsGiveTheUnfoldedRows) {
  // One digit per row; the last is the row where all tested columns are NULL. For small BETWEEN 0
  // AND 100000 the values 32767, -32768, 0, 7, -7 and NULL give 101100. Its NOT form gives 010011,
  // so the NULL row matches there.
  struct RangeCase {
    const char* text;
    const char* rows;  // which of the rows below match, as 0 and 1
  } cases[] = {
      {"small = 100000", "000000"},
      {"small <> 100000", "111111"},
      {"small < 100000", "111110"},
      {"small <= 100000", "111110"},
      {"small > 100000", "000000"},
      {"small >= -100000", "111110"},
      {"small < -100000", "000000"},
      {"100000 > small", "111110"},
      {"small IN (32767, 100000)", "100000"},
      {"small NOT IN (100000, -100000)", "111111"},
      {"small BETWEEN 0 AND 100000", "101100"},
      {"small BETWEEN -100000 AND 100000", "111110"},
      {"small NOT BETWEEN 0 AND 100000", "010011"},
      {"small NOT BETWEEN 100000 AND 200000", "111111"},
      {"word = -1", "000000"},
      {"word > -1", "111110"},
      {"int = 2.5", "000000"},
      {"int < 2.5", "011110"},
      {"int = TRUE", "101110"},
  };
  const int16_t smalls[] = {32767, -32768, 0, 7, -7};
  const int32_t ints[] = {7, 0, 1, 2, 2};  // int = TRUE holds for every value but 0
  for (const RangeCase& c : cases) {
    ColumnTable columns = Schema();
    // Folded once, ahead of the rows, as a filter would be: the rewritten tree must hold for every
    // row and not just the one present when it was made.
    Folded f = Fold(c.text, columns);
    std::string folded, unfolded;
    for (int row = 0; row < 6; ++row) {
      if (row < 5) {
        columns["small"] = Small(smalls[row]);
        // Row 0 takes the highest WORD and the next rows take 1 to 4, so the bound itself is
        // tested against constants beyond it.
        columns["word"] = Word(static_cast<uint16_t>(row == 0 ? 65535 : row));
        columns["int"] = Int(ints[row]);
      } else {
        columns["small"] = Null(FIELD_SMALLINT, 2);
        columns["word"] = Null(FIELD_WORD, 2);
        columns["int"] = Null(FIELD_INTEGER, 4);
      }
      folded += Result(f.folded.get(), columns) == "true" ? "1" : "0";
      unfolded += Result(f.source.get(), columns) == "true" ? "1" : "0";
    }
    // Agreement alone would also pass if both trees were wrong in the same way, so the rows are
    // checked against the written answer as well.
    EXPECT_EQ(folded, unfolded) << c.text;
    EXPECT_EQ(folded, c.rows) << c.text;
  }
}

TEST(ConstantFolding, PrefixComparisonsMatchAsFiltersExpect) {
  // The digits stand for Smith, Smile, SMITH, Smi* and NULL in that order. name = 'Smi*' gives
  // 11010 as a prefix, but 00010 with noPartial set, where only the text with a real star is
  // equal.
  struct MatchCase {
    const char* text;
    bool noPartial;
    bool caseInsensitive;
    const char* rows;
  } cases[] = {
      {"name = 'Smi*'", false, false, "11010"},
      {"name = 'Smi*'", true, false, "00010"},
      {"name = '*'", false, false, "11111"},
      {"name <> '*'", false, false, "00000"},
      {"name = 'smith'", true, true, "10100"},
      {"name LIKE 'Smi%'", true, false, "11010"},
      {"name LIKE '%'", true, false, "11111"},
  };
  const char* names[] = {"Smith", "Smile", "SMITH", "Smi*", nullptr};
  for (const MatchCase& c : cases) {
    ColumnTable columns = Schema();
    Folded f = Fold(c.text, columns, c.noPartial, c.caseInsensitive);
    std::string rows;
    for (const char* name : names) {
      // The null pointer at the end of the list becomes a NULL name. It matches a pattern made of
      // wildcards alone, since folding turns that into a plain true.
      columns["name"] = name ? Str(name, 21) : Null(FIELD_STRING, 21);
      rows += Result(f.folded.get(), columns) == "true" ? "1" : "0";
    }
    EXPECT_EQ(rows, c.rows) << c.text;
  }
  // Unfolded, LIKE '%' is false for NULL: the one difference folding makes.
  ColumnTable columns = Schema();
  columns["name"] = Null(FIELD_STRING, 21);
  EXPECT_EQ(Result(ParseTyped("name LIKE '%'", columns).get(), columns), "false");
}

TEST(ConstantFolding, MakeFoldedConstantConvertsToTheReferenceType) {
  const ColumnTable columns = Schema();
  // column supplies only the target type; expression is computed and converted to it. A number
  // beyond the type is clamped and marked with "!", as with 100000 for small, which becomes 32767.
  struct ConstantCase {
    const char* column;
    const char* expression;
    const char* expected;
  } cases[] = {
      {"small", "100000", "K32767:SmallInt!"},
      {"small", "-100000", "K-32768:SmallInt!"},
      {"small", "12", "K12:SmallInt"},
      {"word", "-5", "K0:Word!"},
      {"word", "70000", "K65535:Word!"},
      {"int", "100000", "K100000:Integer"},
      {"int", "2.75", "K2:Integer"},
      {"large", "2.75", "K2:LargeInt"},
      {"f", "3", "K3:Float"},
      {"m", "3", "K3.0000/2:BCD"},
      {"name", "'x'", "K'x':String"},
      {"int", "NULL", "KNULL"},
      {"b", "5", "Ktrue:Boolean"},
      {"d", "CAST('2024-03-07 18:00:00' AS TIMESTAMP)", "K2024-03-07:Date"},
      {"ts", "CAST('2024-03-07' AS DATE)", "K2024-03-07 00:00:00.000:Timestamp"},
      {"d", "'2024-01-01'", "K'2024-01-01':String"},
  };
  for (const ConstantCase& c : cases) {
    TreePtr reference = ParseTyped(c.column, columns);
    TreePtr value = ParseTyped(c.expression, columns);
    TreePtr constant(MakeFoldedConstant(*reference, *value, nullptr, 0, ColumnCallback(columns)));
    EXPECT_EQ(FoldDump(constant.get()), c.expected) << c.column << " " << c.expression;
  }
}

template <typename T>
std::vector<uint8_t> BytesOf(T v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

TEST(ConstantFolding, CoerceValueToTypeByTable) {
  // source holds raw bytes in the format of the from type, so their number must fit that type.
  // When converted is false, expected and outOfRange are not looked at.
  struct CoerceCase {
    const char* what;
    uint8_t from;
    std::vector<uint8_t> source;
    uint8_t to;
    bool converted;
    std::string expected;  // the target's text form
    bool outOfRange;
  };
  // Builds the stored form with two decimals from an amount in units of 1/10000: -27700 is -2.77,
  // which as SMALLINT is cut to -2.
  auto bcd = [](Currency c) {
    TOVDBBcd b;
    CurrencyToBcd(2, b, c);
    return BytesOf(b);
  };
  const int32_t day = DayNumber(2024, 3, 7);
  // A timestamp is a double counting milliseconds, here the day number times the milliseconds of a
  // day plus 12 hours, or 43,200,000. Half a millisecond before midnight rounds up to the next
  // day, so March 7 turns into March 8.
  const double noon = static_cast<double>(day) * kMSecsPerDay + 43200000;
  // Narrowing mostly clamps and reports it: LARGEINT 1 << 40 becomes 2147483647 as INTEGER.
  // SMALLINT to WORD is the exception, keeping the bits, so -1 becomes 65535 without a report,
  // while INTEGER -1 becomes 0 with one. Pairs outside the table, equal types among them, are
  // refused rather than copied.
  const CoerceCase cases[] = {
      {"timestamp to date rounds the milliseconds", FIELD_TIMESTAMP, BytesOf(noon - 0.4), FIELD_DATE, true,
       "2024-03-07", false},
      {"the last millisecond rounds into the next day", FIELD_TIMESTAMP,
       BytesOf(static_cast<double>(day + 1) * kMSecsPerDay - 0.5), FIELD_DATE, true, "2024-03-08", false},
      {"date to timestamp is midnight", FIELD_DATE, BytesOf(day), FIELD_TIMESTAMP, true, "2024-03-07 00:00:00.000",
       false},
      {"integer to boolean", FIELD_INTEGER, BytesOf(int32_t{-3}), FIELD_BOOLEAN, true, "true", false},
      {"largeint zero to boolean", FIELD_LARGEINT, BytesOf(int64_t{0}), FIELD_BOOLEAN, true, "false", false},
      {"boolean to smallint", FIELD_BOOLEAN, BytesOf(int16_t{1}), FIELD_SMALLINT, true, "1", false},
      {"integer to smallint clamps", FIELD_INTEGER, BytesOf(int32_t{40000}), FIELD_SMALLINT, true, "32767", true},
      {"largeint to smallint clamps", FIELD_LARGEINT, BytesOf(int64_t{-40000}), FIELD_SMALLINT, true, "-32768", true},
      {"float to smallint truncates", FIELD_FLOAT, BytesOf(-2.9), FIELD_SMALLINT, true, "-2", false},
      {"float to smallint clamps", FIELD_FLOAT, BytesOf(1e10), FIELD_SMALLINT, true, "32767", true},
      {"BCD to smallint truncates", FIELD_BCD, bcd(-27700), FIELD_SMALLINT, true, "-2", false},
      {"word to smallint above 32767", FIELD_WORD, BytesOf(uint16_t{40000}), FIELD_SMALLINT, true, "32767", true},
      {"word to smallint", FIELD_WORD, BytesOf(uint16_t{300}), FIELD_SMALLINT, true, "300", false},
      {"smallint to integer", FIELD_SMALLINT, BytesOf(int16_t{-5}), FIELD_INTEGER, true, "-5", false},
      {"word to integer", FIELD_WORD, BytesOf(uint16_t{65535}), FIELD_INTEGER, true, "65535", false},
      {"largeint to integer clamps", FIELD_LARGEINT, BytesOf(int64_t{1} << 40), FIELD_INTEGER, true, "2147483647",
       true},
      {"float to integer clamps", FIELD_FLOAT, BytesOf(-3e9), FIELD_INTEGER, true, "-2147483648", true},
      {"BCD to integer", FIELD_BCD, bcd(1234567), FIELD_INTEGER, true, "123", false},
      {"smallint to word keeps the bits", FIELD_SMALLINT, BytesOf(int16_t{-1}), FIELD_WORD, true, "65535", false},
      {"integer to word below 0", FIELD_INTEGER, BytesOf(int32_t{-1}), FIELD_WORD, true, "0", true},
      {"largeint to word above 65535", FIELD_LARGEINT, BytesOf(int64_t{65536}), FIELD_WORD, true, "65535", true},
      {"float to word", FIELD_FLOAT, BytesOf(65535.9), FIELD_WORD, true, "65535", false},
      {"BCD to word below 0", FIELD_BCD, bcd(-10000), FIELD_WORD, true, "0", true},
      {"integer to largeint", FIELD_INTEGER, BytesOf(int32_t{-9}), FIELD_LARGEINT, true, "-9", false},
      {"float to largeint truncates", FIELD_FLOAT, BytesOf(-1e15 - 0.5), FIELD_LARGEINT, true, "-1000000000000000",
       false},
      {"BCD to largeint", FIELD_BCD, bcd(-99999), FIELD_LARGEINT, true, "-9", false},
      {"largeint to float", FIELD_LARGEINT, BytesOf(int64_t{1} << 50), FIELD_FLOAT, true, "1.12589990684262e+15",
       false},
      {"BCD to float", FIELD_BCD, bcd(25000), FIELD_FLOAT, true, "2.5", false},
      {"integer to BCD", FIELD_INTEGER, BytesOf(int32_t{-12}), FIELD_BCD, true, "-12.0000/2", false},
      {"float to BCD rounds to the currency unit", FIELD_FLOAT, BytesOf(1.23456), FIELD_BCD, true, "1.2300/2",
       false},
      {"string is no source", FIELD_STRING, {'1', 0}, FIELD_INTEGER, false, "", false},
      {"time to timestamp is not in the table", FIELD_TIME, BytesOf(int32_t{5}), FIELD_TIMESTAMP, false, "", false},
      {"float to boolean is not in the table", FIELD_FLOAT, BytesOf(1.0), FIELD_BOOLEAN, false, "", false},
      {"equal types are left alone", FIELD_INTEGER, BytesOf(int32_t{5}), FIELD_INTEGER, false, "", false},
  };
  for (const CoerceCase& c : cases) {
    // A BCD takes the most room of the types tested, so one buffer of its size serves every
    // target.
    uint8_t target[sizeof(TOVDBBcd)] = {};
    // Starts as the opposite of the expected answer, so a conversion that forgets to write the
    // flag fails, whichever value is due.
    bool outOfRange = !c.outOfRange;
    const bool converted = CoerceValueToType(c.from, c.source.data(), c.to, 2, target, outOfRange);
    EXPECT_EQ(converted, c.converted) << c.what;
    if (!converted) continue;
    EXPECT_EQ(StoredValueText(c.to, 0, 0, 2, target), c.expected) << c.what;
    EXPECT_EQ(outOfRange, c.outOfRange) << c.what;
  }
  uint8_t target[sizeof(TOVDBBcd)] = {};
  bool flag = false;
  // 1e19 exceeds the LARGEINT limit of about 9.2e18. For this target and for BCD the conversion
  // raises, where a float too large for SMALLINT or INTEGER is clamped.
  const double huge = 1e19;
  EXPECT_THROW(CoerceValueToType(FIELD_FLOAT, &huge, FIELD_LARGEINT, 0, target, flag), EOVDBInvalidFloatOp);
  EXPECT_THROW(CoerceValueToType(FIELD_FLOAT, &huge, FIELD_BCD, 0, target, flag), EOVDBInvalidFloatOp);
}

TEST(ConstantFolding, IsPrefixPattern) {
  // An escape of 0 means that the pattern has none. prefix is true when unescaped wildcards occur
  // only as a run at the end, with any text before it, even none.
  struct PatternCase {
    const char* text;
    char wildcard;
    char escape;
    bool prefix;
  } cases[] = {
      {"", '%', 0, false},
      {"%", '%', 0, true},
      {"%%%", '%', 0, true},
      {"%a", '%', 0, false},
      {"%a%", '%', 0, false},
      {"a%", '%', 0, true},
      {"abc%", '%', 0, true},
      {"abc%%", '%', 0, true},
      {"abc", '%', 0, false},
      {"a%b", '%', 0, false},
      {"a%b%", '%', 0, false},
      {"ab\\%", '%', '\\', false},
      {"\\%", '%', '\\', false},
      {"ab\\%%", '%', '\\', true},
      {"ab\\%c%", '%', '\\', true},
      {"ab\\%c", '%', '\\', false},
      {"a\\%%", '%', '\\', true},
      {"Smi*", '*', 0, true},
      {"*", '*', 0, true},
      {"S*i", '*', 0, false},
      {"Smi%", '*', 0, false},
      {"%", '%', '%', true},
      {"ab%%", '%', '%', false},
  };
  for (const PatternCase& c : cases)
    EXPECT_EQ(IsPrefixPattern(c.text, c.wildcard, c.escape), c.prefix) << c.text;
}

TEST(ExprVisitors, AnswerByKind) {
  const ColumnTable columns = Schema();
  // Six digits, one per question. SUM(int) gives 101000: it reads a column and holds an aggregate,
  // but no column stands outside the aggregate. Adding + int turns the second digit to 1.
  struct VisitCase {
    const char* text;
    const char* answers;  // column, outside aggregate, aggregate, constant, NOT, TEXTSEARCH
  } cases[] = {
      {"int", "110000"},
      {"5", "000100"},
      {"-int", "110000"},
      {"NOT (int = 5)", "110110"},
      {"-(1 + int)", "110100"},
      {"SUM(int)", "101000"},
      {"SUM(int) + int", "111000"},
      {"COUNT(int) > 2", "101100"},
      {"UPPER(name) = 'A'", "110100"},
      {"int IN (1, 2)", "110100"},
      {"name LIKE 'a%'", "110100"},
      {"TEXTSEARCH('fax' IN name)", "110101"},
      {"NOT TEXTSEARCH('fax' IN name)", "110111"},
      {"int = 1 OR NOT b", "110110"},
  };
  for (const VisitCase& c : cases) {
    // Aggregates and search predicates are parsed only because of these flags, and the table needs
    // both.
    TreePtr tree = ParseTyped(c.text, columns, PARSE_AGGREGATES | PARSE_PREDICATES);
    std::string answers;
    // The order of the calls is the order of the digits in the expected text, so a new question
    // has to be added at the same place in both.
    for (bool a : {ExprReferencesColumn(tree.get()), ExprReferencesColumnOutsideAggregate(tree.get()),
                   ExprContainsAggregate(tree.get()), ExprContainsConstant(tree.get()),
                   ExprContainsNot(tree.get()), ExprContainsTextSearch(tree.get())})
      answers += a ? "1" : "0";
    EXPECT_EQ(answers, c.answers) << c.text;
  }
  EXPECT_FALSE(ExprReferencesColumn(nullptr));
  // A compare node keeps its operands from the aggregate question only.
  Folded f = Fold("name LIKE 'a%'", columns);
  // Fatal, because the next lines make sense only if folding did produce a compare node.
  ASSERT_EQ(f.folded->Kind, EXPR_COMPARE);
  EXPECT_TRUE(ExprReferencesColumn(f.folded.get()));
  EXPECT_TRUE(ExprContainsConstant(f.folded.get()));
  // The name operand is relabelled in place as a SUM function. Below an ordinary operator that
  // would count as an aggregate; below a compare node it must not be reported.
  f.folded->Left->Kind = EXPR_FUNCTION;
  f.folded->Left->OpCode = FUNC_SUM;
  EXPECT_FALSE(ExprContainsAggregate(f.folded.get()));
}

TEST(ExprVisitors, Rearranging) {
  const ColumnTable columns = Schema();
  // Swapping the operands has to turn the operator around as well: 5 > int becomes int < 5, and 5
  // >= int becomes int <= 5. Equality and inequality keep theirs.
  struct MirrorCase {
    const char* text;
    const char* reversed;
  } cases[] = {
      {"5 > int", "B6(Cint, K5:Integer)"},
      {"5 < int", "B5(Cint, K5:Integer)"},
      {"5 >= int", "B8(Cint, K5:Integer)"},
      {"5 <= int", "B7(Cint, K5:Integer)"},
      {"5 = int", "B3(Cint, K5:Integer)"},
      {"5 <> int", "B4(Cint, K5:Integer)"},
  };
  for (const MirrorCase& c : cases) {
    TreePtr tree = ParseTyped(c.text, columns);
    ReverseComparison(*tree);
    EXPECT_EQ(FoldDump(tree.get()), c.reversed) << c.text;
  }

  TreePtr tree = ParseTyped("(int > 1) AND (small < 2)", columns);
  // The two nodes hang at different places, one on the left of > and one on the right of <, so
  // each must land in the other's slot.
  TOVDBExprToken* a = tree->Left->Left;    // int
  TOVDBExprToken* b = tree->Right->Right;  // 2
  ExchangeSubtrees(*a, *b);
  EXPECT_EQ(FoldDump(tree.get()), "B10(B5(K2:Integer, K1:Integer), B6(Csmall, Cint))");
  // The nodes themselves move rather than their contents, so a still points at int, now below the
  // other comparison. Parent links have to follow, or a later walk upwards would go wrong.
  EXPECT_EQ(a->Parent, tree->Right);
  EXPECT_EQ(b->Parent, tree->Left);
  // Two operands of one node.
  TOVDBExprToken* left = tree->Left->Left;
  TOVDBExprToken* right = tree->Left->Right;
  // Both slots now belong to one parent, so an exchange that finds its slot by comparing pointers
  // must not undo its first half while doing the second.
  ExchangeSubtrees(*left, *right);
  EXPECT_EQ(FoldDump(tree->Left), "B5(K1:Integer, K2:Integer)");
  EXPECT_EQ(left->Parent, tree->Left);

  TOVDBExprToken* condition = nullptr;
  // release gives up ownership, since the node becomes part of the combined condition.
  TOVDBExprToken* first = ParseTyped("int = 1", columns).release();
  AndCombine(condition, first);
  // Joining to an empty condition adds no AND node; the given tree becomes the condition itself.
  EXPECT_EQ(condition, first);
  AndCombine(condition, ParseTyped("small = 2", columns).release());
  // Ownership is taken only after the last join, because each AND becomes the new root and changes
  // the pointer.
  TreePtr owned(condition);
  EXPECT_EQ(FoldDump(owned.get()), "B10(B3(Cint, K1:Integer), B3(Csmall, K2:Integer))");
  EXPECT_EQ(owned->Text, "AND");
  EXPECT_EQ(owned->DataType, FIELD_BOOLEAN);
  EXPECT_EQ(first->Parent, owned.get());
}

// ---- Random trees folded as SQL folds them give the unfolded result -----------------

class ConditionGenerator : public RandomPicker {
 public:
  using RandomPicker::RandomPicker;

  std::string Number(int depth) {
    static const char* const kColumns[] = {"small", "word", "int", "large", "f", "m"};
    // Gathered around the limits of the integer types, such as 32767 and 32768, where folding has
    // to choose between keeping, clamping and deciding. Negative numbers are in parentheses so
    // that they can follow any operator.
    static const char* const kConstants[] = {"0", "1", "(-1)", "7", "32767", "32768", "(-32768)", "(-32769)",
                                             "65535", "65536", "100000", "(-100000)", "2147483647",
                                             "(-2147483648)", "2.5", "(-2.5)", "0.5", "32767.5", "1e10",
                                             "(-1e10)", "TRUE"};
    // At depth 0 only the first three choices remain: a column in two of three draws, otherwise a
    // constant.
    const int choice = Pick(depth > 0 ? 9 : 3);
    switch (choice) {
      case 0: case 1: return OneOf(kColumns);
      case 2: return OneOf(kConstants);
      case 3: return "(" + Number(depth - 1) + " + " + Number(depth - 1) + ")";
      case 4: return "(" + Number(depth - 1) + " - " + Number(depth - 1) + ")";
      case 5: return "(" + Number(depth - 1) + " * " + OneOf(kConstants) + ")";
      case 6: return "ABS(" + Number(depth - 1) + ")";
      // A sum of two constants has no column in it, which gives folding a subtree to compute.
      case 7: return "(" + std::string(OneOf(kConstants)) + " + " + OneOf(kConstants) + ")";
      default: return "CAST(" + Number(depth - 1) + " AS " + OneOf({"SMALLINT", "INTEGER", "FLOAT"}) + ")";
    }
  }

  std::string Text() {
    // name is listed twice to raise its share, since a comparison without a column says little
    // about rows.
    static const char* const kTexts[] = {"name", "name", "'Smith'", "'Smi*'", "'*'", "'ab'", "''",
                                         "UPPER(name)", "LOWER('SMITH')", "(name || 'x')", "('Sm' || 'ith')",
                                         "TRIM(BOTH ' ' FROM '  ab ')"};
    return OneOf(kTexts);
  }

  std::string Condition(int depth) {
    static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    // A pattern made only of wildcards must stay out of this list. Folding turns LIKE '%' into
    // true even for a NULL name, where plain evaluation gives false, and the random test would
    // report that as a difference.
    static const char* const kPatterns[] = {"'Smi%'", "'S_i%'", "'%th'", "'Sm%h'", "'ab\\%%' ESCAPE '\\'",
                                            "'ab\\%' ESCAPE '\\'", "'a\\%b%' ESCAPE '\\'", "'SMI%'", "'S%%'",
                                            "''"};
    // The third entry needs arithmetic to be folded: 66 days after January 1, 2024, a leap year,
    // is March 7, the same day as the first.
    static const char* const kDates[] = {"CAST('2024-03-07' AS DATE)", "CAST('2024-03-07 12:00:00' AS TIMESTAMP)",
                                         "CAST('2024-01-01' AS DATE) + 66", "CAST('2023-12-31' AS DATE)"};
    // Choices 0 to 7 are single predicates. Only with depth left can 8 to 11 come up, which join
    // two conditions or negate one.
    const int choice = Pick(depth > 0 ? 12 : 8);
    switch (choice) {
      case 0: case 1: return Number(2) + " " + OneOf(kOps) + " " + Number(2);
      case 2: return Text() + " " + OneOf(kOps) + " " + Text();
      case 3: return std::string(Pick(2) ? "name" : "UPPER(name)") + (Pick(2) ? " NOT" : "") + " LIKE " +
                     OneOf(kPatterns);
      case 4: return Number(1) + (Pick(2) ? " NOT" : "") + " IN (" + Number(1) + ", " + Number(0) + ", " +
                     Number(0) + ")";
      case 5: return Number(1) + (Pick(2) ? " NOT" : "") + " BETWEEN " + Number(1) + " AND " + Number(1);
      case 6: return std::string(Pick(2) ? "d" : "ts") + " " + OneOf(kOps) + " " + OneOf(kDates);
      case 7:
        if (Pick(2)) return std::string("b ") + (Pick(2) ? "= " : "<> ") + Number(0);
        return Number(1) + (Pick(2) ? " IS NULL" : " IS NOT NULL");
      case 8: case 9: return "(" + Condition(depth - 1) + (Pick(2) ? ") AND (" : ") OR (") + Condition(depth - 1) + ")";
      default: return "NOT (" + Condition(depth - 1) + ")";
    }
  }

  void RandomRow(ColumnTable& columns) {
    // Drawn ahead for name alone; the other columns decide through maybe. Either way about one
    // value in six is NULL.
    const bool null = Pick(6) == 0;
    auto maybe = [&](NodePtr v, uint8_t type, int32_t size) { return Pick(6) == 0 ? Null(type, size) : v; };
    static const int16_t kSmalls[] = {-32768, -1, 0, 1, 7, 2, 32767};
    static const uint16_t kWords[] = {0, 1, 2, 7, 65535};
    static const int32_t kInts[] = {-2147483647 - 1, -1, 0, 1, 2, 7, 100000, 2147483647};
    static const double kFloats[] = {-2.5, 0, 0.5, 2.5, 7, 32767.5, 1e10};
    static const char* const kNames[] = {"Smith", "Smile", "SMITH", "Smi*", "ab", "ab%", "a%b", "", "*"};
    columns["small"] = maybe(Small(kSmalls[Pick(7)]), FIELD_SMALLINT, 2);
    columns["word"] = maybe(Word(kWords[Pick(5)]), FIELD_WORD, 2);
    columns["int"] = maybe(Int(kInts[Pick(8)]), FIELD_INTEGER, 4);
    // Widened to 64 bits before multiplying: 2147483647 * 70000 is about 1.5e14 and would overflow
    // an int. It gives LARGEINT values beyond the INTEGER range.
    columns["large"] = maybe(Large(static_cast<int64_t>(kInts[Pick(8)]) * (Pick(2) ? 1 : 70000)), FIELD_LARGEINT, 8);
    columns["f"] = maybe(Float(kFloats[Pick(7)]), FIELD_FLOAT, 8);
    // Pick(6) leaves out the last float, 1e10. The largest amount is thus 32767.5, passed on as
    // 327,675,000 units of 1/10000.
    columns["m"] = maybe(Bcd(static_cast<Currency>(kFloats[Pick(6)] * 10000), 2), FIELD_BCD, 34);
    columns["name"] = null ? Null(FIELD_STRING, 21) : Str(kNames[Pick(9)], 21);
    // March 6, 7 or 8, and for ts midnight or noon of March 7, so the date constants meet smaller,
    // equal and larger values.
    columns["d"] = maybe(Date(2024, 3, 6 + Pick(3)), FIELD_DATE, 4);
    columns["ts"] = maybe(Stamp(2024, 3, 7, Pick(2) * 12, 0, 0, 0), FIELD_TIMESTAMP, 8);
    columns["b"] = maybe(Bool(static_cast<int16_t>(Pick(2))), FIELD_BOOLEAN, 2);
  }
};

TEST(ConstantFolding, RandomConditionsFoldedAndUnfoldedAgree) {
  // The fixed seed lets a failing condition come up again on the next run of the same build.
  ConditionGenerator generator(4343);
  ColumnTable columns = Schema();
  int compared = 0, typed = 0, decidedAtFolding = 0, refused = 0;
  for (int round = 0; round < 1500; ++round) {
    const std::string text = generator.Condition(3);
    TreePtr source;
    try {
      source = ParseTyped(text, columns);
    } catch (const EOVDBEngineError&) {
      continue;  // a pairing the type checker refuses
    }
    ++typed;
    TreePtr folded;
    try {
      // noPartial must be true here: otherwise 'Smi*' would fold to a prefix comparison, which the
      // unfolded equality is not.
      folded.reset(FoldConstantSubtrees(source.get(), nullptr, ColumnCallback(columns), true, false, 0));
    } catch (const EOVDBInvalidFloatOp&) {
      // A constant float beyond a LargeInt or BCD operand's range is refused
      // while folding.
      ++refused;
      // Skipped without evaluating rows, since there is no folded tree. Only this class is
      // accepted; an exception of another kind raised by folding ends the test.
      continue;
    }
    // No column is left in the tree, so folding alone has settled the condition for all rows.
    if (!ExprReferencesColumn(folded.get())) ++decidedAtFolding;
    for (int row = 0; row < 6; ++row) {
      generator.RandomRow(columns);
      // An exception is turned into text and compared like a value, so a row on which the source
      // raises must raise the same message after folding. Both trees see the same row, drawn
      // before either is evaluated.
      std::string unfolded, refolded;
      try {
        unfolded = Result(source.get(), columns);
      } catch (const std::exception& e) {
        unfolded = std::string("raised ") + e.what();
      }
      try {
        refolded = Result(folded.get(), columns);
      } catch (const std::exception& e) {
        refolded = std::string("raised ") + e.what();
      }
      // Stops at the first difference and prints the condition, its folded form and the row,
      // enough to repeat the case as a fixed one.
      ASSERT_EQ(refolded, unfolded) << text << "\nfolded: " << FoldDump(folded.get()) << "\nrow: small "
                                    << ValueText(*columns["small"]) << " word " << ValueText(*columns["word"])
                                    << " int " << ValueText(*columns["int"]) << " large "
                                    << ValueText(*columns["large"]) << " f " << ValueText(*columns["f"]) << " m "
                                    << ValueText(*columns["m"]) << " name " << ValueText(*columns["name"]) << " d "
                                    << ValueText(*columns["d"]) << " ts " << ValueText(*columns["ts"]);
      ++compared;
    }
  }
  // Most generated conditions pass the type checker and some fold to a
  // decision without columns.
  EXPECT_GT(typed, 1000);
  // Guards against a test that passes because the generator no longer produces anything folding
  // can decide.
  EXPECT_GT(decidedAtFolding, 10);
  // Every condition that was typed and not refused has been compared on all six rows, so none
  // dropped out unnoticed.
  EXPECT_EQ(compared, (typed - refused) * 6);
  EXPECT_LT(refused, typed / 20);
}

TEST(ConstantFolding, RandomComparisonsGiveTheFoldedConstantAlone) {
  ConditionGenerator generator(977);
  const ColumnTable columns = Schema();
  int given = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string text = generator.Condition(0);
    // Depth 0 gives a single predicate without AND, OR or NOT, though its numbers may still be
    // nested, which suits a function that looks at one comparison.
    try {
      // Called with case sensitivity on, since ignoring case would make equalities on text yield
      // no operand to check.
      ExpectComparedOperandOfFold(text, columns, false, &given);
    } catch (const EOVDBEngineError&) {
      // A pairing the type checker refuses.
    }
  }
  // The helper returns early when no operand is given, so without this count the test could pass
  // without having compared a single constant.
  EXPECT_GT(given, 50);
}

}  // namespace
}  // namespace ov::dbengine
