/*
 * Runs the binary, unary and locate operator evaluators on typed operand nodes and compares the
 * text of the result node with tables of expected texts. Binary carries most of the tables: it
 * makes a result node of the wanted type, spoils its bytes, evaluates and renders the value. The
 * other tests make their result nodes themselves, because they look at raw bytes, need another
 * evaluator or need a memo result. BCD operands are given in ten-thousandths with their number of
 * decimals, so Bcd(15000, 2) is 1.5 with two places.
 */
#include "dbengine/expr/expr_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/expr/float_errors.h"
#include "tests/dbengine/expr/expr_value_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// The untyped NULL literal.
NodePtr NullLiteral() { return Null(VALUE_NULL, 0); }

// The type the caller chooses for a result node. The evaluators write into a node that is typed
// beforehand, so the table rows have to name type, byte size and, for BCD, the number of decimals.
struct ResultType {
  uint8_t type;
  int32_t size;
  uint8_t scale = 0;
};
constexpr ResultType kBool{FIELD_BOOLEAN, 2};
constexpr ResultType kInt{FIELD_INTEGER, 4};
constexpr ResultType kLarge{FIELD_LARGEINT, 8};
constexpr ResultType kFloat{FIELD_FLOAT, 8};
constexpr ResultType kDate{FIELD_DATE, 4};
constexpr ResultType kTime{FIELD_TIME, 4};
constexpr ResultType kStamp{FIELD_TIMESTAMP, 8};
constexpr ResultType kBcd2{FIELD_BCD, 34, 2};

// Evaluates one operator and returns the result as text. The size in rt must match the buffer that
// Typed allocates, since that many bytes are overwritten before the call. Locale 0 compares texts
// byte by byte; another locale compares them by its collation.
std::string Binary(uint8_t op, const NodePtr& left, const NodePtr& right, ResultType rt, uint32_t locale = 0) {
  auto result = Typed(rt.type, rt.size, 0, rt.scale);
  // A stale value shows when a NULL result forgets to clear it.
  std::memset(result->Value(), 0x5A, static_cast<size_t>(rt.size));
  EvaluateBinaryOperator(op, *left, *right, *result, locale);
  return ValueText(*result);
}

TEST(EvaluateBinaryOperator, ComparisonsAndTheirNullRules) {
  // The rows fix how NULL compares. Two NULLs count as equal, so = , <= and >= hold and < and > do
  // not. A NULL text sorts below a text: NULL < 'a' is true and 'a' <= NULL is false. A NULL
  // integer has no place in the order: against 5, all four of <, >, <= and >= are false.
  struct Case {
    // The remaining rows fix how unlike types meet. Integers are widened by their own signedness,
    // so smallint -1 equals largeint -1 but differs from word 65535. A Boolean meets an integer by
    // truth, so true = 5 holds, and a Boolean stored as 1 equals one stored as -1. A date counts
    // as its midnight beside a timestamp. Byte strings are compared as unsigned bytes, and
    // equality covers the left size: "ab" equals "abc" because two bytes are looked at.
    const char* name;
    uint8_t op;
    NodePtr left, right;
    const char* expected;
  } cases[] = {
      {"NULL = NULL", OP_EQUAL, Null(FIELD_INTEGER, 4), NullLiteral(), "true"},
      {"NULL <> NULL", OP_NOT_EQUAL, Null(FIELD_INTEGER, 4), NullLiteral(), "false"},
      {"5 = NULL", OP_EQUAL, Int(5), NullLiteral(), "false"},
      {"5 <> NULL", OP_NOT_EQUAL, Int(5), NullLiteral(), "true"},
      {"a NULL text = a text", OP_EQUAL, Null(FIELD_STRING, 2), Str("a"), "false"},
      {"s = '' with s NULL", OP_EQUAL, Null(FIELD_STRING, 11), Null(FIELD_STRING, 2), "true"},
      {"a NULL text < 'a'", OP_LESS, Null(FIELD_STRING, 11), Str("a"), "true"},
      {"a NULL text > 'a'", OP_GREATER, Null(FIELD_STRING, 11), Str("a"), "false"},
      {"a NULL text >= NULL", OP_GREATER_EQUAL, Null(FIELD_STRING, 11), NullLiteral(), "true"},
      {"'a' >= NULL", OP_GREATER_EQUAL, Str("a"), NullLiteral(), "true"},
      {"'a' <= NULL", OP_LESS_EQUAL, Str("a"), NullLiteral(), "false"},
      {"a NULL integer < 5", OP_LESS, Null(FIELD_INTEGER, 4), Int(5), "false"},
      {"a NULL integer > 5", OP_GREATER, Null(FIELD_INTEGER, 4), Int(5), "false"},
      {"a NULL integer <= 5", OP_LESS_EQUAL, Null(FIELD_INTEGER, 4), Int(5), "false"},
      {"a NULL integer >= 5", OP_GREATER_EQUAL, Null(FIELD_INTEGER, 4), Int(5), "false"},
      {"two NULL integers <=", OP_LESS_EQUAL, Null(FIELD_INTEGER, 4), Null(FIELD_INTEGER, 4), "true"},
      {"two NULL integers >=", OP_GREATER_EQUAL, Null(FIELD_INTEGER, 4), Null(FIELD_INTEGER, 4), "true"},
      {"two NULL integers <", OP_LESS, Null(FIELD_INTEGER, 4), Null(FIELD_INTEGER, 4), "false"},
      {"two NULL integers >", OP_GREATER, Null(FIELD_INTEGER, 4), Null(FIELD_INTEGER, 4), "false"},
      {"'abc' < 'abd'", OP_LESS, Str("abc"), Str("abd"), "true"},
      {"'ABC' <> 'abc'", OP_NOT_EQUAL, Str("ABC"), Str("abc"), "true"},
      {"upper case sorts first in bytes", OP_LESS, Str("Z"), Str("a"), "true"},
      {"'abc' = 'abc ' (trailing blank)", OP_EQUAL, Str("abc"), Str("abc "), "false"},
      {"'abc' < 'abc '", OP_LESS, Str("abc"), Str("abc "), "true"},
      {"a memo against a string", OP_EQUAL, Memo("note"), Str("note"), "true"},
      {"byte 0xE9 sorts after 'z'", OP_GREATER, Str("\xE9"), Str("z"), "true"},
      {"1 = 1.0", OP_EQUAL, Int(1), Float(1.0), "true"},
      {"2 = CAST(2 AS DECIMAL(10,2))", OP_EQUAL, Int(2), Bcd(20000, 2), "true"},
      {"a BCD against a float", OP_LESS, Bcd(15000, 2), Float(1.5001), "true"},
      {"smallint -1 = largeint -1", OP_EQUAL, Small(-1), Large(-1), "true"},
      {"smallint -1 <> word 65535", OP_NOT_EQUAL, Small(-1), Word(65535), "true"},
      {"a word is unsigned", OP_GREATER, Word(65535), Int(0), "true"},
      {"a largeint beyond 32 bits", OP_GREATER, Large(4294967296), Int(0), "true"},
      {"a largeint times 10,000 leaves 64 bits", OP_GREATER, Large(std::numeric_limits<int64_t>::max()),
       Bcd(10000, 0), "true"},
      {"true = 5", OP_EQUAL, Bool(1), Int(5), "true"},
      {"false = 5", OP_EQUAL, Bool(0), Int(5), "false"},
      {"5 = true", OP_EQUAL, Int(5), Bool(1), "true"},
      {"true = true", OP_EQUAL, Bool(1), Bool(-1), "true"},
      {"dates by day", OP_LESS, Date(2024, 3, 7), Date(2024, 3, 8), "true"},
      {"a date and its midnight", OP_EQUAL, Date(2024, 3, 7), Stamp(2024, 3, 7, 0, 0, 0, 0), "true"},
      {"a timestamp after its date", OP_GREATER, Stamp(2024, 3, 7, 0, 0, 0, 1), Date(2024, 3, 7), "true"},
      {"times", OP_GREATER_EQUAL, Time(10, 0, 0, 1), Time(10, 0, 0, 0), "true"},
      {"bytes equal over the left size", OP_EQUAL, Bytes("ab"), Bytes("abc"), "true"},
      {"bytes differ", OP_NOT_EQUAL, Bytes("ab"), Bytes("ac"), "true"},
      {"bytes order unsigned", OP_LESS, Bytes("\x7F"), Bytes("\x80"), "true"},
      {"bytes order unsigned, reversed", OP_GREATER, Bytes("\x80", FIELD_VARBYTES), Bytes("\x7F"), "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Binary(c.op, c.left, c.right, kBool), c.expected) << c.name;
}

TEST(EvaluateBinaryOperator, TextsCompareLinguisticallyUnderALocale) {
  constexpr uint32_t kGerman = 0x0407;
  // Collation data depends on the machine, so the test is skipped rather than failed when the
  // German locale is not installed.
  if (!IsInstalledLocale(kGerman)) GTEST_SKIP() << "no collation data for German";
  // The rows come in contrasting pairs that show the locale at work. By bytes "B" (0x42) lies
  // before "a" (0x61), while German collation puts a before B. The umlaut byte 0xFC is above z
  // (0x7A), so "Müller" follows "Mz" by bytes but precedes it in German, where it sorts with u.
  struct Case {
    const char* name;
    uint8_t op;
    NodePtr left, right;
    uint32_t locale;
    const char* expected;
  } cases[] = {
      {"bytes put upper case first", OP_LESS, Str("B"), Str("a"), 0, "true"},
      {"the locale does not", OP_LESS, Str("a"), Str("B"), kGerman, "true"},
      {"case still counts", OP_NOT_EQUAL, Str("abc"), Str("ABC"), kGerman, "true"},
      {"an umlaut sorts with its letter", OP_LESS, Str("M\xFCller"), Str("Mz"), kGerman, "true"},
      {"and after z in bytes", OP_GREATER, Str("M\xFCller"), Str("Mz"), 0, "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Binary(c.op, c.left, c.right, kBool, c.locale), c.expected) << c.name;
}

TEST(EvaluateBinaryOperator, AndOrTakeNullAsFalse) {
  struct Case {
    uint8_t op;
    NodePtr left, right;
    const char* expected;
  } cases[] = {
      {OP_AND, Bool(1), Bool(1), "true"},
      {OP_AND, Bool(1), Null(FIELD_BOOLEAN, 2), "false"},
      {OP_OR, Null(FIELD_BOOLEAN, 2), Bool(1), "true"},
      {OP_OR, Null(FIELD_BOOLEAN, 2), Null(FIELD_BOOLEAN, 2), "false"},
      {OP_OR, Bool(-1), Bool(0), "true"},
  };
  // These rows have no name, so a failure is labelled with the text of the left operand.
  for (const Case& c : cases) EXPECT_EQ(Binary(c.op, c.left, c.right, kBool), c.expected) << ValueText(*c.left);
}

TEST(EvaluateBinaryOperator, Arithmetic) {
  // Text results are sized with room for the terminator: 'ab' joined with NULL needs 3 bytes. A
  // NULL text joins as an empty one, while a NULL number makes the whole result NULL. Integer sums
  // wrap at the width of the result: 65536 * 65536 is 2 to the 32nd and leaves 0 in 32 bits, and
  // 2147483647 + 1 needs a largeint operand to stay positive.
  struct Case {
    // BCD results are cut to the result's places, not rounded: 1.5 * 2.25 is 3.375 and gives 3.37,
    // and 1 / 3 gives 0.33. Dates count in days, so March 1 minus January 1 of 2024 is 31 + 29 =
    // 60. Times and timestamps count in milliseconds: 23:00 is 82800000, and adding 7200000 gives
    // 90000000, past the end of the day, because the result is an integer. MOD takes the sign of
    // the left operand: -7 MOD 3 is -1 and 7 MOD -3 is 1.
    const char* name;
    uint8_t op;
    NodePtr left, right;
    ResultType result;
    const char* expected;
  } cases[] = {
      {"'ab' || NULL", OP_ADD, Str("ab"), NullLiteral(), {FIELD_STRING, 3}, "'ab'"},
      {"NULL || 'ab'", OP_ADD, Null(FIELD_STRING, 5), Str("ab"), {FIELD_STRING, 7}, "'ab'"},
      {"texts join", OP_ADD, Str("ab "), Str("cd"), {FIELD_STRING, 6}, "'ab cd'"},
      {"a memo and a text", OP_ADD, Memo("ab"), Str("c"), {FIELD_BLOB, 4}, "?"},
      {"1 + NULL", OP_ADD, Int(1), NullLiteral(), kInt, "NULL"},
      {"NULL - 1", OP_SUBTRACT, Null(FIELD_INTEGER, 4), Int(1), kInt, "NULL"},
      {"7 / 2", OP_DIVIDE, Int(7), Int(2), kFloat, "3.5"},
      {"7 / 0", OP_DIVIDE, Int(7), Int(0), kFloat, "NULL"},
      {"7.0 / 0.0", OP_DIVIDE, Float(7), Float(0), kFloat, "NULL"},
      {"7 MOD 0", OP_MOD, Int(7), Int(0), kInt, "NULL"},
      {"-7 MOD 3", OP_MOD, Int(-7), Int(3), kInt, "-1"},
      {"7 MOD -3", OP_MOD, Int(7), Int(-3), kInt, "1"},
      {"the smallest integer MOD -1", OP_MOD, Int(std::numeric_limits<int32_t>::min()), Int(-1), kInt, "0"},
      {"a largeint MOD", OP_MOD, Large(10000000001), Int(7), kLarge, "5"},
      {"2147483647 + 1 wraps", OP_ADD, Int(2147483647), Int(1), kInt, "-2147483648"},
      {"with a largeint it does not", OP_ADD, Int(2147483647), Large(1), kLarge, "2147483648"},
      {"a 32-bit product wraps", OP_MULTIPLY, Int(65536), Int(65536), kInt, "0"},
      {"a 64-bit sum wraps", OP_ADD, Large(std::numeric_limits<int64_t>::max()), Int(1), kLarge,
       "-9223372036854775808"},
      {"a word widens without sign", OP_ADD, Word(65535), Small(1), kInt, "65536"},
      {"smallints add in 32 bits", OP_ADD, Small(32767), Small(1), kInt, "32768"},
      {"integer and float", OP_MULTIPLY, Int(3), Float(0.5), kFloat, "1.5"},
      {"BCD and float give float", OP_ADD, Bcd(15000, 2), Float(0.25), kFloat, "1.75"},
      {"BCD 1.5 + BCD 2.25", OP_ADD, Bcd(15000, 1), Bcd(22500, 2), kBcd2, "3.7500/2"},
      {"BCD 2.25 + BCD 1.5", OP_ADD, Bcd(22500, 2), Bcd(15000, 1), kBcd2, "3.7500/2"},
      {"BCD 1.5 * BCD 2.25 drops the third decimal", OP_MULTIPLY, Bcd(15000, 1), Bcd(22500, 2), kBcd2,
       "3.3700/2"},
      {"BCD 2.25 * BCD 1.5", OP_MULTIPLY, Bcd(22500, 2), Bcd(15000, 1), kBcd2, "3.3700/2"},
      {"BCD - integer", OP_SUBTRACT, Bcd(15000, 2), Int(2), kBcd2, "-0.5000/2"},
      {"BCD / integer", OP_DIVIDE, Bcd(50000, 2), Int(2), kBcd2, "2.5000/2"},
      {"integer / BCD", OP_DIVIDE, Int(5), Bcd(20000, 2), kBcd2, "2.5000/2"},
      {"BCD / BCD", OP_DIVIDE, Bcd(10000, 2), Bcd(30000, 2), kBcd2, "0.3300/2"},
      {"BCD / BCD zero", OP_DIVIDE, Bcd(10000, 2), Bcd(0, 2), kBcd2, "NULL"},
      {"a date + 1", OP_ADD, Date(2024, 2, 29), Int(1), kDate, "2024-03-01"},
      {"1 + a date", OP_ADD, Int(1), Date(2024, 12, 31), kDate, "2025-01-01"},
      {"a date - a largeint", OP_SUBTRACT, Date(2024, 3, 1), Large(1), kDate, "2024-02-29"},
      {"a date - a date", OP_SUBTRACT, Date(2024, 3, 1), Date(2024, 1, 1), kInt, "60"},
      {"a time + 7200000 does not wrap", OP_ADD, Time(23, 0, 0, 0), Int(7200000), kInt, "90000000"},
      {"a time - a time", OP_SUBTRACT, Time(10, 0, 0, 0), Time(9, 59, 59, 0), kInt, "1000"},
      {"a timestamp + 1", OP_ADD, Stamp(2024, 3, 7, 10, 0, 0, 0), Int(1), kStamp, "2024-03-07 10:00:00.001"},
      {"a timestamp - a timestamp", OP_SUBTRACT, Stamp(2024, 3, 7, 10, 0, 0, 0), Stamp(2024, 3, 6, 10, 0, 0, 0),
       kFloat, "86400000"},
      {"a timestamp - a date", OP_SUBTRACT, Stamp(2024, 3, 7, 10, 0, 0, 0), Date(2024, 3, 7), kFloat,
       "36000000"},
      {"a timestamp - a time", OP_SUBTRACT, Stamp(2024, 3, 7, 10, 0, 0, 0), Time(1, 0, 0, 0), kStamp,
       "2024-03-07 09:00:00.000"},
  };
  for (const Case& c : cases) {
    // A memo result needs its subtype, which Binary does not pass on, so the row is evaluated
    // here. It is compared with 'abc' directly; the expected text of the table row is not used.
    if (c.result.type == FIELD_BLOB) {
      // A memo result: the text is joined like a string's.
      auto result = Typed(FIELD_BLOB, 4, SUBTYPE_MEMO);
      EvaluateBinaryOperator(c.op, *c.left, *c.right, *result, 0);
      EXPECT_EQ(ValueText(*result), "'abc'") << c.name;
      continue;
    }
    EXPECT_EQ(Binary(c.op, c.left, c.right, c.result), c.expected) << c.name;
  }
}

TEST(EvaluateBinaryOperator, NullResultsAreZeroFilledButZeroDivisorsOnlyFlagged) {
  // The result's bytes are preset so that the two ways of becoming NULL can be told apart. A NULL
  // operand sets the flag and clears the value to 0. A zero divisor sets the flag and leaves the
  // bytes as they were, so the first byte is still 0x5A. Code that reads a value must therefore
  // test IsNull first.
  auto result = Typed(FIELD_INTEGER, 4);
  std::memset(result->Value(), 0x5A, 4);
  EvaluateBinaryOperator(OP_ADD, *Int(1), *NullLiteral(), *result, 0);
  EXPECT_TRUE(result->IsNull);
  EXPECT_EQ(ReadAs<int32_t>(result->Value()), 0);

  auto quotient = Typed(FIELD_FLOAT, 8);
  std::memset(quotient->Value(), 0x5A, 8);
  EvaluateBinaryOperator(OP_DIVIDE, *Int(1), *Int(0), *quotient, 0);
  EXPECT_TRUE(quotient->IsNull);
  EXPECT_EQ(quotient->Value()[0], 0x5A);
}

TEST(EvaluateBinaryOperator, FloatingPointFaultsRaise) {
  const double huge = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // The lambda drops the returned text, so each EXPECT_THROW below holds a plain statement and
  // checks just the type of the exception. Finite operands that grow too large raise an overflow;
  // infinity minus infinity and infinity times 0 have no value and raise the invalid operation.
  auto run = [](uint8_t op, const NodePtr& l, const NodePtr& r, ResultType rt) { Binary(op, l, r, rt); };
  EXPECT_THROW(run(OP_MULTIPLY, Float(huge), Float(2), kFloat), EOVDBFloatOverflow);
  EXPECT_THROW(run(OP_ADD, Float(huge), Float(huge), kFloat), EOVDBFloatOverflow);
  EXPECT_THROW(run(OP_DIVIDE, Float(huge), Float(0.5), kFloat), EOVDBFloatOverflow);
  EXPECT_THROW(run(OP_SUBTRACT, Float(inf), Float(inf), kFloat), EOVDBInvalidFloatOp);
  EXPECT_THROW(run(OP_MULTIPLY, Float(inf), Float(0), kFloat), EOVDBInvalidFloatOp);
  // Currency leaving its range on the way to BCD.
  EXPECT_THROW(run(OP_MULTIPLY, Bcd(9000000000000000000, 0), Int(2), kBcd2), EOVDBInvalidFloatOp);
  // The sum in ten-thousandths is 18000000000000000000, above the 64-bit limit of
  // 9223372036854775807. Leaving that range is reported as an invalid operation, not as an
  // overflow.
  EXPECT_THROW(run(OP_ADD, Bcd(9000000000000000000, 0), Bcd(9000000000000000000, 0), kBcd2),
               EOVDBInvalidFloatOp);
  // Here the integer operand is what leaves the range: the largest 64-bit value no longer fits
  // once it is scaled by 10,000 to meet the BCD operand.
  EXPECT_THROW(run(OP_ADD, Bcd(10000, 0), Large(std::numeric_limits<int64_t>::max()), kBcd2),
               EOVDBInvalidFloatOp);
  // Without a fault the result stays finite and no exception is raised.
  EXPECT_EQ(Binary(OP_MULTIPLY, Float(1e300), Float(1e-300), kFloat), "1");

  // EXPECT_THROW checks the type but not the content, so the message and code are read from a
  // caught exception. The two kinds of fault differ in their text and share the code 11047. FAIL
  // leaves the test when nothing is thrown.
  try {
    run(OP_MULTIPLY, Float(huge), Float(2), kFloat);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Floating point overflow");
    EXPECT_EQ(ErrorCodeOf(e), 11047);
  }
  try {
    run(OP_SUBTRACT, Float(inf), Float(inf), kFloat);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid floating point operation");
    EXPECT_EQ(ErrorCodeOf(e), 11047);
  }
}

TEST(EvaluateUnaryOperator, NotAndSigns) {
  // NOT takes NULL as false and so gives true, whereas minus NULL stays NULL. The smallest 32-bit
  // integer has no positive counterpart, and its negation wraps back to -2147483648. A sign keeps
  // the type of its operand, down to the decimals of a BCD value, so the rows give the result node
  // the same type and scale.
  struct Case {
    const char* name;
    uint8_t op;
    NodePtr operand;
    ResultType result;
    const char* expected;
  } cases[] = {
      {"NOT of a NULL Boolean", OP_NOT, Null(FIELD_BOOLEAN, 2), kBool, "true"},
      {"NOT true", OP_NOT, Bool(-1), kBool, "false"},
      {"NOT false", OP_NOT, Bool(0), kBool, "true"},
      {"minus NULL", OP_NEGATE, Null(FIELD_INTEGER, 4), kInt, "NULL"},
      {"minus the smallest integer wraps", OP_NEGATE, Int(std::numeric_limits<int32_t>::min()), kInt,
       "-2147483648"},
      {"minus a smallint", OP_NEGATE, Small(5), {FIELD_SMALLINT, 2}, "-5"},
      {"minus a largeint", OP_NEGATE, Large(-9000000000), kLarge, "9000000000"},
      {"minus a float", OP_NEGATE, Float(2.5), kFloat, "-2.5"},
      {"minus BCD keeps its places", OP_NEGATE, Bcd(15000, 1), {FIELD_BCD, 34, 1}, "-1.5000/1"},
      {"plus a BCD", OP_UNARY_PLUS, Bcd(-15000, 2), kBcd2, "-1.5000/2"},
      {"plus a timestamp", OP_UNARY_PLUS, Stamp(2024, 3, 7, 1, 2, 3, 4), kStamp, "2024-03-07 01:02:03.004"},
  };
  for (const Case& c : cases) {
    auto result = Typed(c.result.type, c.result.size, 0, c.result.scale);
    EvaluateUnaryOperator(c.op, *c.operand, *result);
    EXPECT_EQ(ValueText(*result), c.expected) << c.name;
  }
}

TEST(EvaluateLocateComparison, PrefixesAndCase) {
  // A length above 0 compares that many leading characters: with 3, "abcdef" equals "abc", and
  // "abXdef" differs at its third character. Length 0 compares the whole texts, so "Faxes" is not
  // "FAX" even without case. Two NULLs are equal and NULL differs from a text, as in the plain
  // comparison.
  struct Case {
    const char* name;
    uint8_t op;
    uint16_t length;
    bool ignoreCase;
    NodePtr left, right;
    const char* expected;
  } cases[] = {
      {"a prefix of three", OP_EQUAL, 3, false, Str("abcdef"), Str("abc"), "true"},
      {"a prefix differs", OP_NOT_EQUAL, 3, false, Str("abXdef"), Str("abc"), "true"},
      {"a prefix without case", OP_EQUAL, 3, true, Str("ABCdef"), Str("abc"), "true"},
      {"a prefix with case", OP_EQUAL, 3, false, Str("ABCdef"), Str("abc"), "false"},
      {"whole texts without case", OP_EQUAL, 0, true, Str("Fax"), Str("FAX"), "true"},
      {"whole texts: a longer one differs", OP_EQUAL, 0, true, Str("Faxes"), Str("FAX"), "false"},
      {"NULL = NULL", OP_EQUAL, 3, true, Null(FIELD_STRING, 4), Null(FIELD_STRING, 4), "true"},
      {"NULL <> a text", OP_NOT_EQUAL, 3, true, Null(FIELD_STRING, 4), Str("abc"), "true"},
  };
  for (const Case& c : cases) {
    auto result = Typed(FIELD_BOOLEAN, 2);
    EvaluateLocateComparison(c.op, c.length, c.ignoreCase, 0, *result, *c.left, *c.right);
    EXPECT_EQ(ValueText(*result), c.expected) << c.name;
  }
  // Other pairings leave the result alone.
  auto result = Bool(-1);
  // The result starts as a Boolean of -1 and two integers are compared, which is no text pairing.
  // The value must still be -1 afterwards, so a caller cannot take the result node for an answer
  // in such a case.
  EvaluateLocateComparison(OP_EQUAL, 0, false, 0, *result, *Int(1), *Int(2));
  EXPECT_EQ(ValueText(*result), "bool(-1)");
}

}  // namespace
}  // namespace ov::dbengine
