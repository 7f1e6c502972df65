/*
 * Checks the SQL expression functions by parsing short expressions, evaluating them against an
 * in-memory column table and comparing the value's text form. Plain cases run as text and expected
 * pairs through one shared loop. Tests about state kept between rows parse a tree once and
 * evaluate it again after changing a column, the clock, a source table or the node itself. The
 * custom function tests start an engine whose hooks record what they receive, so the parameter
 * record can be compared as well as the result.
 */
#include "dbengine/expr/expr_functions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/expr/float_errors.h"
#include "tests/dbengine/expr/expr_eval_support.h"

namespace ov::dbengine {
namespace {

using namespace test;

// One expression and the text form of its value. Strings show in single quotes, a null as bare
// NULL, and a BCD value as four decimals, a slash and its scale, so -2.77 with scale 2 reads
// -2.7700/2.
struct Case {
  const char* text;
  const char* expected;
};

// The one row that the table-driven cases read. The size given for a string counts its terminating
// zero, so 21 holds 20 characters. The BCD value is given in ten-thousandths: -27700 is -2.77. The
// dates sit on edges: a Sunday and the Monday after it around an ISO year change, and the last day
// of a leap year. Changing a value here changes expected results in several tests.
ColumnTable FunctionColumns() {
  return {
      {"s", Str("abcabc", 21)},
      {"ns", Null(FIELD_STRING, 21)},
      {"i", Int(-7)},
      {"ni", Null(FIELD_INTEGER, 4)},
      {"si", Small(-32768)},
      {"f", Float(2.5)},
      {"nf", Null(FIELD_FLOAT, 8)},
      {"m", Bcd(-27700, 2)},
      {"sun", Date(2021, 1, 3)},
      {"mon", Date(2021, 1, 4)},
      {"d", Date(2024, 3, 7)},
      {"dec31", Date(2024, 12, 31)},
      {"nd", Null(FIELD_DATE, 4)},
      {"t", Time(13, 45, 30, 250)},
      {"ts", Stamp(2024, 2, 29, 23, 59, 59, 999)},
  };
}

// Takes a half-open range and builds the columns once for all its cases.
void ExpectCases(const Case* begin, const Case* end) {
  const ColumnTable columns = FunctionColumns();
  for (const Case* c = begin; c != end; ++c) {
    // An exception is reported against its own expression and the loop goes on, so one raising
    // case doesn't hide the results of those after it.
    try {
      EXPECT_EQ(Evaluated(c->text, columns), c->expected) << c->text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c->text << " raised " << e.what();
    }
  }
}

// An empty result reads as NULL: LEFT('abc', 0), REPEAT('ab', 0) and a TRIM that removes every
// character all give it. Functions that return a number answer 0 for a null text instead, as
// LENGTH(ns), POS('a', ns) and OCCURS('x', ns) do, and CONCAT with one null side returns the other
// side.
TEST(FunctionLibrary, TextFunctions) {
  // Matches are taken left to right without overlap: 'aa' occurs once in 'aaa', and replacing 'aa'
  // by 'b' in 'aaaaa' takes two pairs and leaves one 'a', giving 'bba'. An empty search text
  // matches nothing. A start of 0 counts as 1 without shortening the length, so FROM 0 FOR 2 still
  // gives 'ab', and a null start keeps the whole text. LEFT with too large a count returns the
  // whole text, but RIGHT returns NULL.
  const Case cases[] = {
      {"SUBSTRING('abcdef' FROM 0 FOR 2)", "'ab'"},
      {"SUBSTRING('abc' FROM 5)", "NULL"},
      {"SUBSTRING('abc' FROM 2)", "'bc'"},
      {"SUBSTRING('abc' FROM 2 FOR -1)", "NULL"},
      {"SUBSTRING('abcdef' FROM 3 FOR 2)", "'cd'"},
      {"SUBSTRING(ns FROM 1 FOR 2)", "NULL"},
      {"SUBSTRING(s FROM ni)", "'abcabc'"},
      {"LEFT('abc', 5)", "'abc'"},
      {"LEFT('abc', 0)", "NULL"},
      {"LEFT('abc', -2)", "NULL"},
      {"LEFT('abc', 2)", "'ab'"},
      {"RIGHT('abc', 5)", "NULL"},
      {"RIGHT('abc', 2)", "'bc'"},
      {"RIGHT('abc', -1)", "NULL"},
      {"REPEAT('ab', 3)", "'ababab'"},
      {"REPEAT('ab', 0)", "NULL"},
      {"REPEAT('ab', -3)", "NULL"},
      {"REPEAT(s, 2)", "'abcabcabcabc'"},
      {"REPEAT(ns, 2)", "NULL"},
      {"POS('c', 'abcabc')", "3"},
      {"POSITION('ca' IN s)", "3"},
      {"POS('', 'abc')", "0"},
      {"POS('x', 'abc')", "0"},
      {"POS('a', ns)", "0"},
      {"OCCURS('aa', 'aaaa')", "2"},
      {"OCCURS('aa', 'aaa')", "1"},
      {"OCCURS('x', ns)", "0"},
      {"OCCURS('', 'abc')", "0"},
      {"OCCURS('bc', s)", "2"},
      {"REPLACE('a' WITH 'b' IN 'banana')", "'bbnbnb'"},
      {"REPLACE('a' WITH 'a' IN 'banana')", "'banana'"},
      {"REPLACE('an' WITH '' IN 'banana')", "'ba'"},
      {"REPLACE('aa' WITH 'b' IN 'aaaaa')", "'bba'"},
      {"REPLACE('' WITH 'x' IN 'abc')", "'abc'"},
      {"REPLACE('abc' WITH '' IN 'abc')", "NULL"},
      {"REPLACE('a' WITH 'b' IN ns)", "NULL"},
      {"TRIM(BOTH 'x' FROM 'xxaxx')", "'a'"},
      {"TRIM(BOTH 'x' FROM 'xxx')", "NULL"},
      {"TRIM(LEADING 'x' FROM 'xxaxx')", "'axx'"},
      {"TRIM(TRAILING 'x' FROM 'xxaxx')", "'xxa'"},
      {"LTRIM('  a ')", "'a '"},
      {"RTRIM('  a ')", "'  a'"},
      {"ALLTRIM('  a ')", "'a'"},
      {"TRIM(BOTH 'x' FROM ns)", "NULL"},
      {"LENGTH(NULL)", "0"},
      {"LENGTH(ns)", "0"},
      {"LENGTH(s)", "6"},
      {"LENGTH('')", "0"},
      {"UPPER(NULL)", "NULL"},
      {"UPPER(ns)", "NULL"},
      {"UPPER('aBc1')", "'ABC1'"},
      {"LOWER('aBc1')", "'abc1'"},
      {"UCASE(s)", "'ABCABC'"},
      {"LCASE('XY')", "'xy'"},
      {"CONCAT(ns, 'a')", "'a'"},
      {"CONCAT('a', ns)", "'a'"},
      {"CONCAT(s, 'x')", "'abcabcx'"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

// A result that grows beyond the node's earlier size on a later row.
TEST(FunctionLibrary, TextResultsGrowFromRowToRow) {
  // The short value comes first so that the node has a small result before the large one arrives.
  ColumnTable columns = {{"s", Str("ab", 2001)}};
  TreePtr tree = ParseTyped("REPLACE('a' WITH 'xyz' IN s)", columns);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(ValueText(*tree), "'xyzb'");
  // The same tree is evaluated again, now with 1500 letters that each become three. The result is
  // longer than the column's own 2000 characters, so neither the earlier result nor the column
  // size can limit it.
  columns["s"] = Str(std::string(1500, 'a'), 2001);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  std::string expected;
  for (int k = 0; k < 1500; ++k) expected += "xyz";
  EXPECT_EQ(ValueText(*tree), "'" + expected + "'");
  // 1500 times 3 is 4500 characters, and the terminating zero makes 4501.
  EXPECT_EQ(tree->DataSize, 4501);
}

// Halves round away from zero: 2.5 gives 3, -2.5 gives -3, and 2.25 to one place gives 2.3 where
// rounding to even would give 2.2. TRUNC cuts toward zero, while FLOOR goes down, so -2.1 becomes
// -3. A null digit count acts as 0. ROUND and TRUNC keep a BCD value's scale, but FLOOR(m) comes
// back without one. ABS(si) stays -32768 because 32768 doesn't fit in 16 bits.
TEST(FunctionLibrary, NumberFunctions) {
  // The millisecond functions return one component, not a total: 90061001 is 1 day, 1 hour, 1
  // minute, 1 second and 1 millisecond, so each part is 1. A year is a flat 365 days, 31536000000
  // ms, without leap days: four of them plus two days split into 4 years and 2 days. Negative
  // spans divide toward zero, so -25 hours is -1 day and -1 hour.
  const Case cases[] = {
      {"ROUND(f)", "3"},
      {"ROUND(-f)", "-3"},
      {"ROUND(CAST(2.25 AS FLOAT) TO 1)", "2.3"},
      {"TRUNC(CAST(2.77 AS FLOAT) TO 1)", "2.7"},
      {"TRUNC(CAST(-2.77 AS FLOAT) TO 1)", "-2.7"},
      {"TRUNCATE(f)", "2"},
      {"ROUND(m TO 1)", "-2.8000/2"},
      {"TRUNC(m TO 1)", "-2.7000/2"},
      {"ROUND(m)", "-3.0000/2"},
      {"ROUND(i TO 3)", "-7"},
      {"ROUND(si TO 200)", "-32768"},
      {"ROUND(nf)", "NULL"},
      {"ROUND(f TO ni)", "3"},
      {"CEILING(CAST(2.1 AS FLOAT))", "3"},
      {"CEIL(CAST(-2.1 AS FLOAT))", "-2"},
      {"FLOOR(CAST(-2.1 AS FLOAT))", "-3"},
      {"FLOOR(i)", "-7"},
      {"FLOOR(m)", "-3"},
      {"CEILING(nf)", "NULL"},
      {"SIGN(CAST(-0.5 AS FLOAT))", "-1"},
      {"SIGN(0)", "0"},
      {"SIGN(m)", "-1"},
      {"SIGN(f)", "1"},
      {"SIGN(ni)", "NULL"},
      {"ABS(i)", "7"},
      {"ABS(si)", "-32768"},
      {"ABS(-f)", "2.5"},
      {"ABS(m)", "2.7700/2"},
      {"ABS(ni)", "NULL"},
      {"MOD(7, 3)", "1"},
      {"MOD(i, 0)", "NULL"},
      {"PI()", "3.14159265358979"},
      {"DEGREES(PI())", "180"},
      {"RADIANS(180)", "3.14159265358979"},
      {"SQRT(16)", "4"},
      {"POWER(2, 10)", "1024"},
      {"ATAN2(1, 1)", "0.785398163397448"},
      {"ATAN2(nf, 1)", "NULL"},
      {"POWER(2, nf)", "NULL"},
      {"SIN(0)", "0"},
      {"COS(0)", "1"},
      {"EXP(0)", "1"},
      {"LOG(1)", "0"},
      {"LOG10(1000)", "3"},
      {"ACOS(1)", "0"},
      // The functions whose domain errors are NULL.
      {"LOG(0)", "NULL"},
      {"LOG(-1)", "NULL"},
      {"LOG10(0)", "NULL"},
      {"ACOS(2)", "NULL"},
      {"ASIN(-2)", "NULL"},
      {"EXP(1000)", "NULL"},
      {"COT(0)", "NULL"},
      {"SQRT(nf)", "NULL"},
      {"DAYSFROMMSECS(90000000)", "1"},
      {"HOURSFROMMSECS(90000000)", "1"},
      {"MINSFROMMSECS(90061001)", "1"},
      {"SECSFROMMSECS(90061001)", "1"},
      {"MSECSFROMMSECS(90061001)", "1"},
      {"YEARSFROMMSECS(31536000000 * 4 + 86400000 * 2)", "4"},
      {"DAYSFROMMSECS(31536000000 * 4 + 86400000 * 2)", "2"},
      {"DAYSFROMMSECS(-90000000)", "-1"},
      {"HOURSFROMMSECS(-90000000)", "-1"},
      {"DAYSFROMMSECS(nf)", "NULL"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

// In contrast to LOG(0) or ACOS(2), which become NULL, these faults must reach the caller as an
// exception. They cover a negative root (i is -7), a division by zero inside POWER, and results
// too large for a double: 10 to the 400th, and 1e308 times about 57.3.
TEST(FunctionLibrary, FloatFaultsPassOut) {
  const ColumnTable columns = FunctionColumns();
  for (const char* text : {"SQRT(-1)", "SQRT(i)", "POWER(0, -1)", "POWER(10, 400)", "DEGREES(CAST(1e308 AS FLOAT))"})
    EXPECT_THROW(Evaluated(text, columns), EOVDBFloatError) << text;
}

TEST(FunctionLibrary, RandStaysInRange) {
  const ColumnTable columns = FunctionColumns();
  TreePtr unit = ParseTyped("RAND()", columns);
  TreePtr ranged = ParseTyped("RAND(5)", columns);
  std::set<double> seen;
  // With even draws, the chance that 200 of them miss one of five values is about 2 in 10^19, so
  // the exact comparison below won't fail by bad luck.
  for (int k = 0; k < 200; ++k) {
    EvaluateExpr(unit.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    const double u = ReadAs<double>(unit->Value());
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    EvaluateExpr(ranged.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    seen.insert(ReadAs<double>(ranged->Value()));
  }
  // RAND(5) must give whole numbers from 0 to 4. Comparing the full set catches a fraction or a 5
  // as well as a value that never turns up.
  EXPECT_EQ(seen, (std::set<double>{0, 1, 2, 3, 4}));
}

// WEEK and DAYOFWEEK follow ISO 8601: Monday is 1, Sunday is 7, and a week belongs to the year
// that holds its Thursday.
TEST(FunctionLibrary, ExtractAndDateParts) {
  // 2021-01-03 is therefore still in week 53 of 2020 although YEAR gives 2021, and 2024-12-31, a
  // Tuesday, is already in week 1. A part that the type doesn't hold is 0, such as HOUR of a date
  // or YEAR of a time, but any part of a null date is NULL.
  const Case cases[] = {
      {"EXTRACT(DAYOFWEEK FROM sun)", "7"},
      {"EXTRACT(DAYOFWEEK FROM mon)", "1"},
      {"EXTRACT(WEEK FROM sun)", "53"},
      {"EXTRACT(WEEK FROM mon)", "1"},
      {"EXTRACT(YEAR FROM sun)", "2021"},
      {"EXTRACT(DAYOFYEAR FROM sun)", "3"},
      {"EXTRACT(DAYOFYEAR FROM dec31)", "366"},
      {"EXTRACT(WEEK FROM dec31)", "1"},
      {"EXTRACT(YEAR FROM d)", "2024"},
      {"EXTRACT(MONTH FROM d)", "3"},
      {"EXTRACT(DAY FROM d)", "7"},
      {"EXTRACT(HOUR FROM d)", "0"},
      {"EXTRACT(MSECOND FROM d)", "0"},
      {"EXTRACT(YEAR FROM t)", "0"},
      {"EXTRACT(HOUR FROM t)", "13"},
      {"EXTRACT(MINUTE FROM t)", "45"},
      {"EXTRACT(SECOND FROM t)", "30"},
      {"EXTRACT(MSECOND FROM t)", "250"},
      {"EXTRACT(YEAR FROM ts)", "2024"},
      {"EXTRACT(MONTH FROM ts)", "2"},
      {"EXTRACT(DAY FROM ts)", "29"},
      {"EXTRACT(HOUR FROM ts)", "23"},
      {"EXTRACT(MSECOND FROM ts)", "999"},
      {"EXTRACT(YEAR FROM nd)", "NULL"},
      {"EXTRACT(HOUR FROM nd)", "NULL"},
  };
  ExpectCases(std::begin(cases), std::end(cases));
}

TEST(FunctionLibrary, IsoWeeksMatchTheReferenceTable) {
  struct IsoDay {
    int year, month, day, week, weekday;
  };
  // The rows are pulled in as text inside the braces, so the include must expand to initializers
  // in the field order of IsoDay.
  static const IsoDay days[] = {
#include "tests/dbengine/expr/iso_week_cases.inc"
  };
  // The first date only gives the parser a date column to resolve; the loop replaces it before
  // anything is evaluated.
  ColumnTable columns = {{"d", Date(1, 1, 1)}};
  TreePtr week = ParseTyped("EXTRACT(WEEK FROM d)", columns);
  TreePtr weekday = ParseTyped("EXTRACT(DAYOFWEEK FROM d)", columns);
  for (const IsoDay& day : days) {
    columns["d"] = Date(day.year, day.month, day.day);
    EvaluateExpr(week.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    EvaluateExpr(weekday.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    EXPECT_EQ(ReadAs<int32_t>(week->Value()), day.week) << day.year << "-" << day.month << "-" << day.day;
    EXPECT_EQ(ReadAs<int32_t>(weekday->Value()), day.weekday) << day.year << "-" << day.month << "-" << day.day;
  }
}

// Puts a clock in place for one test and the system's back after it.
class InjectedClock {
 public:
  // The clock holds a reference to the caller's variable, so assigning to it later moves the time.
  // That variable must outlive this object, which declaring it first ensures.
  explicit InjectedClock(TOVDBLocalTime& now) {
    SetExprClock([&now] { return now; });
  }
  ~InjectedClock() { SetExprClock(nullptr); }
};

TEST(FunctionLibrary, CurrentValuesReadTheClockAtEveryEvaluation) {
  // The fields run from year to milliseconds. The 42 must print as .042, which checks the zero
  // padding.
  TOVDBLocalTime now{2026, 12, 17, 6, 30, 5, 42};
  InjectedClock clock(now);
  const ColumnTable columns;
  TreePtr date = ParseTyped("CURRENT_DATE", columns);
  TreePtr time = ParseTyped("CURRENT_TIME", columns);
  TreePtr stamp = ParseTyped("CURRENT_TIMESTAMP", columns);
  // Evaluates the tree it is given again on each call without parsing it anew, so a time fixed at
  // parsing or at the first evaluation would show up below.
  auto text = [&](TreePtr& tree) {
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    return ValueText(*tree);
  };
  EXPECT_EQ(text(date), "2026-12-17");
  EXPECT_EQ(text(time), "06:30:05.042");
  EXPECT_EQ(text(stamp), "2026-12-17 06:30:05.042");
  // Changes all parts at once, including the year, so a value kept from the first round can't
  // match by chance.
  now = TOVDBLocalTime{2027, 1, 1, 0, 0, 0, 1};
  EXPECT_EQ(text(date), "2027-01-01");
  EXPECT_EQ(text(time), "00:00:00.001");
  EXPECT_EQ(text(stamp), "2027-01-01 00:00:00.001");
  EXPECT_EQ(Evaluated("EXTRACT(YEAR FROM CURRENT_DATE)", columns), "2027");
}

TEST(FunctionLibrary, SystemClockGivesTodaysLocalDate) {
  // Midnight may pass while the test runs. Reading the clock on both sides of the evaluation and
  // accepting either day keeps that from failing it.
  const TOVDBLocalTime before = SystemLocalTime();
  const std::string today = Evaluated("CURRENT_DATE", {});
  const TOVDBLocalTime after = SystemLocalTime();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", after.Year, after.Month, after.Day);
  char earlier[16];
  std::snprintf(earlier, sizeof earlier, "%04d-%02d-%02d", before.Year, before.Month, before.Day);
  EXPECT_TRUE(today == buf || today == earlier) << today;
}

TEST(FunctionLibrary, EveryCurrentGuidIsNew) {
  const ColumnTable columns;
  // Two nodes in one expression must each make their own value, so the comparison is false even
  // within one evaluation.
  TreePtr tree = ParseTyped("CURRENT_GUID = CURRENT_GUID", columns);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(ValueText(*tree), "false");
  const std::string guid = Evaluated("CURRENT_GUID", columns);
  // A GUID has 36 characters. Braces make 38 and quotes 40, which puts the opening brace at index
  // 1, the dashes at 10, 15, 20 and 25, and the closing brace at 38.
  ASSERT_EQ(guid.size(), 40u) << guid;  // with the quotes of the text form
  EXPECT_EQ(guid[1], '{');
  EXPECT_EQ(guid[38], '}');
  for (int i : {10, 15, 20, 25}) EXPECT_EQ(guid[i], '-') << guid;
}

// Counts words of the column value equal to the search text.
class WordTable final : public TOVDBBaseObject, public TOVDBFunctionTable {
 public:
  bool TextSearch(const TOVDBExprToken& column, std::string_view search) override {
    return TextOccurs(column, search) > 0;
  }
  // Splits at single blanks and compares whole words, so 'fax' in 'fax to fax' counts 2. It also
  // notes the field number, which shows that the column node itself was passed on; TextSearch goes
  // through here and so notes it too.
  int32_t TextOccurs(const TOVDBExprToken& column, std::string_view search) override {
    seenField = column.FieldNumber;
    std::string value(reinterpret_cast<const char*>(column.Value()));
    int32_t count = 0;
    // The last word ends at the end of the text, which sets the position one past the size and
    // stops the loop.
    for (size_t at = 0; at <= value.size();) {
      size_t end = value.find(' ', at);
      if (end == std::string::npos) end = value.size();
      if (value.substr(at, end - at) == search) ++count;
      at = end + 1;
    }
    return count;
  }
  int32_t LastAutoIncValue() override { return 41; }
  int seenField = 0;
};

TEST(FunctionLibrary, TableFunctionsAskTheSourceTable) {
  const ColumnTable columns = {{"c", Str("fax to fax", 31)}};
  WordTable table;
  struct TableCase {
    const char* text;
    bool withTable;
    const char* expected;
  } cases[] = {
      {"TEXTSEARCH('fax' IN c)", true, "true"},
      {"TEXTSEARCH('mail' IN c)", true, "false"},
      {"TEXTSEARCH('fax' IN c)", false, "false"},
      {"TEXTOCCURS('fax' IN c)", true, "2"},
      {"TEXTOCCURS('fax' IN c)", false, "0"},
  };
  for (const TableCase& c : cases) {
    TreePtr tree = ParseTyped(c.text, columns);
    TOVDBExprToken* column = tree->OpCode == FUNC_TEXTSEARCH || tree->OpCode == FUNC_TEXTOCCURS
                                 ? tree->GetArgument(1)
                                 : FirstColumnNode(tree.get());
    ASSERT_NE(column, nullptr) << c.text;
    column->FieldNumber = 3;
    // The text functions find their table through the column node, whereas LASTAUTOINC further
    // down has it on its own node. Without a table the answers are false and 0, not NULL or an
    // error.
    if (c.withTable) column->SourceTable = &table;
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    EXPECT_EQ(ValueText(*tree), c.expected) << c.text;
  }
  EXPECT_EQ(table.seenField, 3);
  TreePtr last = ParseTyped("LASTAUTOINC('t')", columns);
  EvaluateExpr(last.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(ValueText(*last), "0");
  last->SourceTable = &table;
  EvaluateExpr(last.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(ValueText(*last), "41");
}


// ---- Custom functions -------------------------------------------------------------

struct Definition : TOVDBCustomFunctionDef {
  Definition(std::string name, uint8_t result, std::vector<TOVDBCustomFunctionParam> params) {
    Name = std::move(name);
    ResultType = result;
    Params = std::move(params);
  }
};

// What the hook saw of one call.
struct SeenCall {
  // The vectors from here on run in parallel, with one entry per parameter in call order.
  std::string name;
  int count = 0;
  uint8_t resultType = 0;
  std::vector<std::string> names;
  std::vector<int> types, subTypes, sizes, flags;
  std::vector<std::string> values;  // the value bytes after each flag, as text or a number
};

class CustomFunctionTest : public ::testing::Test {
 protected:
  // Registers Twice with one integer parameter and Greet with a string and an integer, and
  // installs a hook that decodes the parameter record, logs the call and then answers as mode_
  // says.
  void SetUp() override {
    engine_.Hooks.FunctionLoader = [](TCustomFunctionTable& table, int) {
      table.push_back(std::make_unique<Definition>("Twice", FIELD_INTEGER,
                                                   std::vector<TOVDBCustomFunctionParam>{{FIELD_INTEGER, 0}}));
      table.push_back(std::make_unique<Definition>(
          "Greet", FIELD_STRING, std::vector<TOVDBCustomFunctionParam>{{FIELD_STRING, 0}, {FIELD_INTEGER, 0}}));
      return true;
    };
    engine_.Hooks.CustomFunction = [this](TOVDBCustomFunctionCall& call) {
      SeenCall seen;
      seen.name = call.Name;
      seen.count = call.ParamCount;
      seen.resultType = call.ResultType;
      const auto* d = static_cast<const TOVDBFieldDescriptor*>(call.ParamData);
      const auto* record = static_cast<const uint8_t*>(call.ParamRecord);
      for (int i = 0; i < call.ParamCount; ++i) {
        EXPECT_EQ(d[i].FieldNumber, i + 1);
        // The name is stored with its length in the first byte and the characters after it,
        // without relying on a terminating zero.
        seen.names.emplace_back(reinterpret_cast<const char*>(d[i].Name) + 1, d[i].Name[0]);
        seen.types.push_back(d[i].DataType);
        seen.subTypes.push_back(d[i].SubType);
        seen.sizes.push_back(d[i].StoredSize);
        // A parameter's slot starts at its offset with a flag byte, 1 for a value and 0 for null.
        // The value bytes follow, so they are read at offset plus one.
        seen.flags.push_back(record[d[i].Offset]);
        const uint8_t* v = record + d[i].Offset + 1;
        if (d[i].DataType == FIELD_INTEGER) {
          seen.values.push_back(std::to_string(ReadAs<int32_t>(v)));
        } else if (d[i].DataType == FIELD_STRING) {
          seen.values.push_back(reinterpret_cast<const char*>(v));
        } else {
          // A memo: its length and a reference to the text.
          const auto length = ReadAs<uint32_t>(v);
          const auto* text = ReadAs<const char*>(v + sizeof(uint32_t));
          seen.values.push_back(std::to_string(length) + ":" + std::string(text, length));
        }
      }
      // Logged before the mode is looked at, so calls that raise or give no result are counted
      // too.
      calls_.push_back(seen);
      if (mode_ == Mode::Raise) throw std::runtime_error("the function failed");
      if (mode_ == Mode::Nothing) return;
      call.HasResult = true;
      // The name arrives in upper case, whatever the spelling in the definition or the expression.
      if (call.Name == "TWICE") {
        // The count can be 0 when a test swaps in a definition without parameters; then there is
        // no slot to read.
        const int32_t twice = call.ParamCount > 0 ? ReadAs<int32_t>(record + d[0].Offset + 1) * 2 : 0;
        call.Result.resize(4);
        std::memcpy(call.Result.data(), &twice, 4);
      } else {
        const std::string text = "hello " + seen.values[0];
        call.Result.assign(text.begin(), text.end());
        // A string result carries its own terminating zero.
        call.Result.push_back(0);
      }
    };
    engine_.Startup("test.lck");
  }
  void TearDown() override { engine_.Shutdown(); }

  enum class Mode { Answer, Nothing, Raise };
  TOVDBEngineManager engine_;
  std::vector<SeenCall> calls_;
  Mode mode_ = Mode::Answer;
};

TEST_F(CustomFunctionTest, CalledOncePerRowWithItsParameters) {
  ColumnTable columns = {{"i", Int(4)}, {"s", Str("Bob  ", 21)}};
  TreePtr tree = ParseTyped("tWiCe(i) + TWICE(10)", columns);
  // Twice v plus the constant 20: for v = 4 the sum is 28.
  for (int32_t v : {4, 5, 6}) {
    columns["i"] = Int(v);
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    EXPECT_EQ(ValueText(*tree), std::to_string(2 * v + 20));
  }
  ASSERT_EQ(calls_.size(), 6u);  // two calls a row
  // The left operand is called first, so even indexes belong to Twice(i) and odd ones to
  // TWICE(10). Index 4 is the left call of the third row, with the value 6. A column's parameter
  // is named qualifier, underscore, column, underscore, position, which gives _i_1 for an empty
  // qualifier; a constant is named Param_ and its position.
  EXPECT_EQ(calls_[0].name, "TWICE");
  EXPECT_EQ(calls_[0].count, 1);
  EXPECT_EQ(calls_[0].resultType, FIELD_INTEGER);
  EXPECT_EQ(calls_[0].names, std::vector<std::string>{"_i_1"});
  EXPECT_EQ(calls_[1].names, std::vector<std::string>{"Param_1"});
  EXPECT_EQ(calls_[4].values, std::vector<std::string>{"6"});
  EXPECT_EQ(calls_[0].flags, std::vector<int>{1});

  // The definition found on the first row is kept: a node holding another
  // one calls with that one's parameter count.
  TOVDBExprToken* first = tree->Left;
  ASSERT_NE(first->CustomFunction, nullptr);
  Definition none("Twice", FIELD_INTEGER, {});
  // The node points at a local object, which must stay alive through the evaluation below.
  first->CustomFunction = &none;
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  EXPECT_EQ(calls_.back().count, 1);        // the second call, still its own
  EXPECT_EQ(calls_[calls_.size() - 2].count, 0);
}

// A source table's name takes the place of the qualifier in parameter names, even when it is
// empty: with WordTable and the qualifier t the name is _s_1. An all-blank text is flagged null
// unless the column is fixed length, yet its blanks still reach the hook. A null integer arrives
// as flag 0 with the value 0.
TEST_F(CustomFunctionTest, ParameterRecordAndNames) {
  WordTable table;
  struct NameTable final : TOVDBBaseObject, TOVDBFunctionTable {
    bool TextSearch(const TOVDBExprToken&, std::string_view) override { return false; }
    int32_t TextOccurs(const TOVDBExprToken&, std::string_view) override { return 0; }
    int32_t LastAutoIncValue() override { return 0; }
    std::string FunctionTableName() const override { return "ovssent"; }
  } named;
  ColumnTable columns = {{"s", Str("Bob  ", 21)}, {"i", Int(3)}, {"ni", Null(FIELD_INTEGER, 4)},
                         {"blank", Str("   ", 21)}, {"ns", Null(FIELD_STRING, 21)},
                         {"long", Str(std::string(600, 'x'), 601)}, {"fixed", Str("   ", 11)}};
  columns["fixed"]->SubType = SUBTYPE_FIXED;  // CHAR(10): its blanks are a value
  struct RecordCase {
    const char* text;
    const char* qualifier;
    TOVDBBaseObject* table;
    std::vector<std::string> names;
    std::vector<int> flags;
    std::vector<std::string> values;
    const char* result;
  } cases[] = {
      {"Greet(s, i)", "", nullptr, {"_s_1", "_i_2"}, {1, 1}, {"Bob  ", "3"}, "'hello Bob  '"},
      {"Greet(s, i)", "t", nullptr, {"t_s_1", "t_i_2"}, {1, 1}, {"Bob  ", "3"}, "'hello Bob  '"},
      {"Greet(s, i)", "t", &named, {"ovssent_s_1", "ovssent_i_2"}, {1, 1}, {"Bob  ", "3"}, "'hello Bob  '"},
      {"Greet(s, i)", "t", &table, {"_s_1", "_i_2"}, {1, 1}, {"Bob  ", "3"}, "'hello Bob  '"},
      {"Greet('x', 1)", "", nullptr, {"Param_1", "Param_2"}, {1, 1}, {"x", "1"}, "'hello x'"},
      {"Greet(blank, ni)", "", nullptr, {"_blank_1", "_ni_2"}, {0, 0}, {"   ", "0"}, "'hello    '"},
      {"Greet(ns, i)", "", nullptr, {"_ns_1", "_i_2"}, {0, 1}, {"", "3"}, "'hello '"},
      {"Greet(fixed, i)", "", nullptr, {"_fixed_1", "_i_2"}, {1, 1}, {"   ", "3"}, "'hello    '"},
      {"Greet(long, i)", "", nullptr, {"_long_1", "_i_2"}, {1, 1}, {"600:" + std::string(600, 'x'), "3"},
       nullptr},
  };
  for (const RecordCase& c : cases) {
    // Only the current case's call is kept. The checks after the loop read the last one, so the
    // long text must stay the final case.
    calls_.clear();
    TreePtr tree = ParseTyped(c.text, columns);
    for (TOVDBExprToken* a : tree->Arguments) {
      // Constants have no qualifier or table to set.
      if (a->Kind != EXPR_COLUMN) continue;
      a->Qualifier = c.qualifier;
      a->SourceTable = c.table;
    }
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    ASSERT_EQ(calls_.size(), 1u) << c.text;
    EXPECT_EQ(calls_[0].name, "GREET");
    EXPECT_EQ(calls_[0].names, c.names) << c.text;
    EXPECT_EQ(calls_[0].flags, c.flags) << c.text;
    EXPECT_EQ(calls_[0].values, c.values) << c.text;
    // The long case has no expected result, since the hook's answer there would include the length
    // prefix added for logging.
    if (c.result) {
      EXPECT_EQ(ValueText(*tree), c.result) << c.text;
    }
  }
  // The long text went as a memo reference.
  EXPECT_EQ(calls_[0].types, (std::vector<int>{FIELD_BLOB, FIELD_INTEGER}));
  EXPECT_EQ(calls_[0].subTypes, (std::vector<int>{SUBTYPE_MEMO, 0}));
  // The size of an integer is 4, so the flag byte isn't counted in it.
  EXPECT_EQ(calls_[0].sizes, (std::vector<int>{kExportReferenceSlotSize, 4}));
}

TEST_F(CustomFunctionTest, FailingOrEmptyHooksGiveNull) {
  ColumnTable columns = {{"i", Int(4)}};
  TreePtr tree = ParseTyped("Twice(i)", columns);
  struct HookCase {
    Mode mode;
    bool hook;
    const char* expected;
  } cases[] = {
      {Mode::Answer, true, "8"},
      {Mode::Nothing, true, "NULL"},
      {Mode::Raise, true, "NULL"},
      {Mode::Answer, true, "8"},
      {Mode::Answer, false, "NULL"},
  };
  // One tree serves all cases in order. The fourth expects 8 again, which shows that a failed call
  // leaves the node usable. Removing the hook must come last because nothing puts it back.
  for (const HookCase& c : cases) {
    mode_ = c.mode;
    if (!c.hook) engine_.Hooks.CustomFunction = nullptr;
    EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
    EXPECT_EQ(ValueText(*tree), c.expected) << static_cast<int>(c.mode) << c.hook;
  }
  // Five evaluations but four calls, as the last one had no hook to reach.
  EXPECT_EQ(calls_.size(), 4u);
}

}  // namespace
}  // namespace ov::dbengine
