// The expression parser: trees of filter and SQL texts, the exact error
// messages with their positions, the option bits, the token reader, custom
// functions, the seams for parameter markers and IN sub-queries, and the
// nesting limit.
#include "dbengine/expr/expr_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/expr/expr_test_support.h"

namespace ov::dbengine {
namespace {

using test::Dump;
using test::ErrorText;
using test::ParseToDump;
using test::ParseWhole;
using test::TreePtr;

// The options of an SQL expression in these tests. PARSE_STAR and PARSE_SUBQUERIES are left out on
// purpose here; a test that needs one adds it, which keeps the refusals without it testable.
constexpr uint8_t kSqlOptions = PARSE_AGGREGATES | PARSE_PREDICATES | PARSE_PARAMETERS | PARSE_QUALIFIERS;

// One text and the tree it must give. In a dump, B is a binary node with its operands in
// parentheses, U a unary node, F a function and X a predicate with their arguments in brackets, C
// a column and K a constant. The number after the letter is the operator code, then come type and
// size, then the source text. So K:6/4 "1"=1 is an integer constant of 4 bytes, and B17 without a
// type is an operator whose type is not known yet.
struct DumpCase {
  const char* name;
  const char* text;
  const char* expected;  // the dump, or "error: message @line:column"
};

// Shares one parser among the cases of a test. Each case sets a new text, so a table also shows
// that an error in one row leaves nothing behind that disturbs the next.
class ExprParserTest : public ::testing::Test {
 protected:
  ExprParserTest() { test::SetFilterContext(parser_); }

  // Takes errors and trees alike, because ParseToDump turns an engine error into text that starts
  // with "error: ". A table can therefore mix accepted and refused texts.
  void ExpectDumps(const std::vector<DumpCase>& cases, uint8_t options) {
    for (const auto& c : cases) EXPECT_EQ(ParseToDump(parser_, c.text, options), c.expected) << c.name << ": " << c.text;
  }

  // Made without a statement, so there is no parameter list for markers to join. Tests that need
  // one make a parser of their own.
  TOVDBExprParser parser_{nullptr};
};

// What the fax server's own filters and statements need.
TEST_F(ExprParserTest, FaxServerFilters) {
  // Parentheses leave no node of their own; they show in the shape of the tree, as in the OR that
  // hangs to the right of the AND. BETWEEN and IN hold the tested value as argument 0 and the
  // bounds or list items after it. IS NOT NULL becomes a <> comparison with a NULL constant.
  // String sizes include the terminator: '2024-01-01' has 10 characters and size 11. Node texts
  // keep the source as written, such as the double blank in IS  NOT NULL.
  ExpectDumps(
      {
          {"date range", "IFT_DATE BETWEEN '2024-01-01' AND '2024-01-31'",
           "X33:4/0 \"BETWEEN\" [C \"IFT_DATE\", K:1/11 \"'2024-01-01'\"='2024-01-01', "
           "K:1/11 \"'2024-01-31'\"='2024-01-31']"},
          {"AND, OR and NOT", "NOT RF_READ AND (A = 1 OR B <> 2)",
           "B10:4/0 \"AND\" (U9:4/0 \"NOT\" (C \"RF_READ\"), B11:4/0 \"OR\" "
           "(B3:4/0 \"=\" (C \"A\", K:6/4 \"1\"=1), B4:4/0 \"<>\" (C \"B\", K:6/4 \"2\"=2)))"},
          {"IN integers", "RF_MODEM IN (1, 2,3)",
           "X29:4/0 \"IN\" [C \"RF_MODEM\", K:6/4 \"1\"=1, K:6/4 \"2\"=2, K:6/4 \"3\"=3]"},
          {"IN quoted texts", "RF_CSID IN ('O''Brien', 'x')",
           "X29:4/0 \"IN\" [C \"RF_CSID\", K:1/8 \"'O''Brien'\"='O'Brien', K:1/2 \"'x'\"='x']"},
          {"LOWER and UPPER", "LOWER(RF_CSID) = UPPER('abc')",
           "B3:4/0 \"=\" (F32:1/0 \"LOWER\" [C \"RF_CSID\"], F31:1/0 \"UPPER\" [K:1/4 \"'abc'\"='abc'])"},
          {"date difference", "(CURRENT_DATE - RF_DATERECV) > 30",
           "B5:4/0 \">\" (B18:2/0 \"-\" (F99:2/4 \"CURRENT_DATE\", C \"RF_DATERECV\"), K:6/4 \"30\"=30)"},
          {"EXTRACT", "EXTRACT(YEAR FROM RF_DATERECV) = 2024",
           "B3:4/0 \"=\" (F51:6/4 \"EXTRACT\" [C \"RF_DATERECV\"], K:6/4 \"2024\"=2024)"},
          {"NOT column", "NOT IFT_HOLD", "U9:4/0 \"NOT\" (C \"IFT_HOLD\")"},
          {"CURRENT_GUID and NULL", "ID = CURRENT_GUID() OR ID = NULL",
           "B11:4/0 \"OR\" (B3:4/0 \"=\" (C \"ID\", F102:1/39 \"CURRENT_GUID\"), "
           "B3:4/0 \"=\" (C \"ID\", K \"NULL\" null))"},
          {"IS NOT NULL", "RF_FILE IS  NOT NULL",
           "B4:4/0 \"IS  NOT NULL\" (C \"RF_FILE\", K \"\" null)"},
      },
      kFilterParseOptions);
  // These texts use aggregates, a qualifier or markers, which the filter options refuse, so they
  // are parsed with the SQL options. The sum of three shows that + groups to the left: COUNT and
  // SUM are joined first and MAX is added to that node.
  ExpectDumps(
      {
          {"aggregates", "COUNT(*) + SUM(Pages) + MAX(T.Pages)",
           "B17 \"+\" (B17 \"+\" (F23 \"COUNT\" [C \"*\"], F21 \"SUM\" [C \"Pages\"]), "
           "F25 \"MAX\" [C \"T.Pages\" name=Pages qual=T])"},
          {"LASTAUTOINC", "LASTAUTOINC('ovssent.ovdata')",
           "F96:6/4 \"LASTAUTOINC\" [K:1/15 \"'ovssent.ovdata'\"='ovssent.ovdata']"},
          {"parameter markers", "A = ? AND B > ?",
           "B10:4/0 \"AND\" (B3:4/0 \"=\" (C \"A\", K \"?\" null), B5:4/0 \">\" (C \"B\", K \"?\" null))"},
      },
      kSqlOptions);
}

TEST_F(ExprParserTest, LiteralsNamesAndOperators) {
  // The type of a number follows from its size and form. 2147483647 is an integer, one more is a
  // largeint, and 9223372036854775808 no longer fits 64 signed bits and becomes a float. An empty
  // string is a NULL constant. The sign in 1-2 is an operator and not part of the second number,
  // so the text gives a subtraction. NOT binds looser than =, so NOT a = 1 negates the comparison
  // and not the column.
  ExpectDumps(
      {
          {"empty string is NULL", "Name = ''", "B3:4/0 \"=\" (C \"Name\", K:1/1 \"''\" null)"},
          {"bracketed name", "[Order Total] > 1",
           "B5:4/0 \">\" (C \"[Order Total]\" name=Order Total, K:6/4 \"1\"=1)"},
          {"double-quoted name", "\" Order Total \" > 1",
           "B5:4/0 \">\" (C \"\" Order Total \"\" name=Order Total, K:6/4 \"1\"=1)"},
          {"function name in brackets is a column", "[LENGTH] = 1",
           "B3:4/0 \"=\" (C \"[LENGTH]\" name=LENGTH, K:6/4 \"1\"=1)"},
          {"Integer", "2147483647", "K:6/4 \"2147483647\"=2147483647"},
          {"LargeInt", "2147483648", "K:18/8 \"2147483648\"=2147483648"},
          {"Float from digits", "9223372036854775808", "K:7/8 \"9223372036854775808\"=9.22337203685478e+18"},
          {"exponent", "1.5e-3", "K:7/8 \"1.5e-3\"=0.0015"},
          {"leading point", ".5", "K:7/8 \".5\"=0.5"},
          {"1-2 is three tokens", "1-2", "B18:6/0 \"-\" (K:6/4 \"1\"=1, K:6/4 \"2\"=2)"},
          {"character code", "#65", "K:1/2 \"#65\"='A'"},
          {"TRUE and FALSE", "TRUE OR false",
           "B11:4/0 \"OR\" (K:4/2 \"TRUE\"=1, K:4/2 \"false\"=0)"},
          {"unary minus carries its operand", "-x * 2",
           "B19 \"*\" (U15 \"-x\" (C \"x\"), K:6/4 \"2\"=2)"},
          {"concatenation", "a || b", "B17 \"|\" (C \"a\", C \"b\")"},
          {"concatenation with a blank", "a | | b", "B17 \"|\" (C \"a\", C \"b\")"},
          {"><", "x >< 1", "B4:4/0 \"><\" (C \"x\", K:6/4 \"1\"=1)"},
          {"< > with a blank", "x < > 1", "B4:4/0 \"< >\" (C \"x\", K:6/4 \"1\"=1)"},
          {">= and <=", "x >= 1 AND x <= 2",
           "B10:4/0 \"AND\" (B7:4/0 \">=\" (C \"x\", K:6/4 \"1\"=1), B8:4/0 \"<=\" (C \"x\", K:6/4 \"2\"=2))"},
          {"MOD operator", "a MOD 3", "B72 \"MOD\" (C \"a\", K:6/4 \"3\"=3)"},
          {"NOT is looser than =", "NOT a = 1 AND b = 2",
           "B10:4/0 \"AND\" (U9:4/0 \"NOT\" (B3:4/0 \"=\" (C \"a\", K:6/4 \"1\"=1)), "
           "B3:4/0 \"=\" (C \"b\", K:6/4 \"2\"=2))"},
          {"LIKE with ESCAPE", "a NOT LIKE 'x!%' ESCAPE '!'",
           "X35:4/0 \"NOT LIKE\" [C \"a\", K:1/4 \"'x!%'\"='x!%', K:1/2 \"'!'\"='!']"},
          {"NOT IN", "a NOT  IN (1)", "X36:4/0 \"NOT  IN\" [C \"a\", K:6/4 \"1\"=1]"},
          {"comments", "a /* one\n two */ = -- rest\n 1",
           "B3:4/0 \"=\" (C \"a\", K:6/4 \"1\"=1)"},
      },
      kFilterParseOptions);
}

TEST_F(ExprParserTest, FunctionForms) {
  // CASE is stored as two parallel lists, the conditions under F107 and the results under F108.
  // The selector form is rewritten: CASE x WHEN 1 becomes the condition x = 1, with a copy of x in
  // each WHEN. The result list has one entry more than the conditions, the ELSE value, and a
  // missing ELSE is filled with a NULL constant. So two WHENs give two conditions and three
  // results.
  ExpectDumps(
      {
          {"CASE with a selector", "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END",
           "F106 \"CASE\" [F107 \"CASE\" [B3:4/0 \"=\" (C \"x\", K:6/4 \"1\"=1), B3:4/0 \"=\" (C \"x\", K:6/4 \"2\"=2)], "
           "F108 \"CASE\" [K:1/2 \"'a'\"='a', K:1/2 \"'b'\"='b', K \"NULL\" null]]"},
          {"CASE without a selector", "CASE WHEN a > 1 THEN 1 ELSE 2 END",
           "F106 \"CASE\" [F107 \"CASE\" [B5:4/0 \">\" (C \"a\", K:6/4 \"1\"=1)], "
           "F108 \"CASE\" [K:6/4 \"1\"=1, K:6/4 \"2\"=2]]"},
          {"CAST to DECIMAL without precision", "CAST(x AS DECIMAL)", "F50:8/0 \"CAST\" [C \"x\"]"},
          {"CAST to CHAR(10)", "CAST(x, CHAR(10))", "F50:1/0 \"CAST\" [C \"x\", K:6/4 \"10\"=10]"},
          {"CAST to NUMERIC(10,2)", "CAST(x AS NUMERIC(10, 2))",
           "F50:8/0 \"CAST\" [C \"x\", K:6/4 \"10\"=10, K:6/4 \"2\"=2]"},
          {"CAST to INTEGER IDENTITY", "CAST(x AS INT IDENTITY)", "F50:6/0 \"CAST\" [C \"x\"]"},
          {"TRIM LEADING", "TRIM(LEADING '0' FROM x)", "F42:1/0 \"TRIM\" [K:1/2 \"'0'\"='0', C \"x\"]"},
          {"RTRIM puts a blank first", "RTRIM(x)", "F43:1/0 \"RTRIM\" [K:1/2 \" \"=' ', C \"x\"]"},
          {"SUBSTRING with FOR", "SUBSTRING(x FROM 2 FOR 3)",
           "F38:1/0 \"SUBSTRING\" [C \"x\", K:6/4 \"2\"=2, K:6/4 \"3\"=3]"},
          {"REPLACE", "REPLACE('a' WITH 'b' IN x)",
           "F39:1/0 \"REPLACE\" [K:1/2 \"'a'\"='a', K:1/2 \"'b'\"='b', C \"x\"]"},
          {"IF takes predicates", "IF(x IS NULL THEN 1 ELSE 2)",
           "F67 \"IF\" [B3:4/0 \"IS NULL\" (C \"x\", K \"\" null), K:6/4 \"1\"=1, K:6/4 \"2\"=2]"},
          {"ROUND TO", "ROUND(x TO 2)", "F71 \"ROUND\" [C \"x\", K:6/4 \"2\"=2]"},
          {"RAND RANGE", "RAND(RANGE 10) + RAND + PI()",
           "B17:7/0 \"+\" (B17:7/0 \"+\" (F88:7/8 \"RAND\" [K:6/4 \"10\"=10], F88:7/8 \"RAND\"), F85:7/8 \"PI\")"},
          {"COALESCE", "COALESCE(a, b, 1)", "F68 \"COALESCE\" [C \"a\", C \"b\", K:6/4 \"1\"=1]"},
          {"TEXTSEARCH", "TEXTSEARCH('fax' IN RF_NOTES)",
           "F94:4/0 \"TEXTSEARCH\" [K:1/4 \"'fax'\"='fax', C \"RF_NOTES\"]"},
          {"names without case", "lcase(x) = Ucase(y)",
           "B3:4/0 \"=\" (F32:1/0 \"lcase\" [C \"x\"], F31:1/0 \"Ucase\" [C \"y\"])"},
      },
      kFilterParseOptions);
}

// The exact messages, with the line and column they report.
TEST_F(ExprParserTest, ErrorMessages) {
  // The position is as a rule that of the token that was found, not of the construct it breaks: in
  // "LENGTH = 1" it is the = at column 8. An error at the end of the text points just past it, so
  // "(a = 1", six characters long, reports column 7. An unclosed string, quoted name or bracket is
  // reported where it opens, while an unclosed comment is reported where the text ends. Wording
  // and spacing are compared exactly, including the two blanks after "found" in the invalid
  // expression messages.
  ExpectDumps(
      {
          {"a function name needs (", "LENGTH = 1",
           "error: Expected ( but instead found = in filter expression @1:8"},
          {"1.2.3", "1.2.3", "error: Expected numeric expression but instead found 1.2.3 in filter expression @1:1"},
          {"#256", "#256", "error: Expected character constant but instead found #256 in filter expression @1:1"},
          {"a lone #", "a = #", "error: Expected character constant but instead found # in filter expression @1:5"},
          {"a single bar", "a | b", "error: Expected | but instead found b in filter expression @1:5"},
          {"a = 1 = 2 stops at the second =", "a = 1 = 2",
           "error: Expected end of expression but instead found = in filter expression @1:7"},
          {"aggregate in a filter", "COUNT(x) > 1",
           "error: Invalid expression COUNT found  in filter expression @1:1"},
          {"qualifier in a filter", "t.x = 1", "error: Invalid expression . found  in filter expression @1:2"},
          {"marker in a filter", "x = ?", "error: Invalid expression ? found  in filter expression @1:5"},
          {"star in a filter", "* = 1", "error: Invalid expression * found  in filter expression @1:1"},
          {"CAST needs a length for CHAR", "CAST(x AS CHAR)",
           "error: Expected ( but instead found ) in filter expression @1:15"},
          {"missing ) at the end", "(a = 1", "error: Missing ) in filter expression @1:7"},
          {"wrong token for )", "(a = 1 b", "error: Expected ) but instead found b in filter expression @1:8"},
          {"unterminated string", "a = 'abc", "error: Expected ' but instead found 'ab in filter expression @1:5"},
          {"unterminated name", "a = \"abc\n", "error: Expected \" but instead found \"ab in filter expression @1:5"},
          {"unterminated bracket", "[ab", "error: Expected ] but instead found [a in filter expression @1:1"},
          {"unterminated comment", "a = 1 /* never\nclosed",
           "error: Expected / but instead found 1 /* never\nclosed in filter expression @2:1"},
          {"a sign after a sign", "- + 26", "error: Expected expression but instead found + in filter expression @1:3"},
          {"NOT without a predicate", "a NOT b", "error: Expected expression but instead found b in filter expression @1:7"},
          {"IS without NULL", "a IS 1", "error: Expected NULL or NOT but instead found 1 in filter expression @1:6"},
          {"IS NOT without NULL", "a IS NOT 1", "error: Expected NULL but instead found 1 in filter expression @1:10"},
          {"BETWEEN needs AND", "a BETWEEN 1 OR 2",
           "error: Expected AND but instead found OR in filter expression @1:13"},
          {"TRIM needs its word", "TRIM(x)",
           "error: Expected LEADING, TRAILING, or BOTH but instead found x in filter expression @1:6"},
          {"EXTRACT needs a part", "EXTRACT(CENTURY FROM d)",
           "error: Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND "
           "but instead found CENTURY in filter expression @1:9"},
          {"CAST to an unknown type", "CAST(x AS STRING)",
           "error: Expected SQL data type but instead found STRING in filter expression @1:11"},
          {"CASE needs WHEN", "CASE x THEN 1 END", "error: Expected WHEN but instead found THEN in filter expression @1:8"},
          {"NULLIF needs a comma", "NULLIF(a b)", "error: Expected , but instead found b in filter expression @1:10"},
          {"LEFT needs FOR or ,", "LEFT(a 2)", "error: Expected FOR or , but instead found 2 in filter expression @1:8"},
          {"nothing at all", "", "error: Missing expression in filter expression @1:1"},
          {"IN without a sub-query factory", "a IN (SELECT b FROM t)",
           "error: Invalid expression SELECT found  in filter expression @1:7"},
          {"a keyword in quotes is a name", "a \"AND\" b",
           "error: Expected end of expression but instead found \"AND\" in filter expression @1:3"},
      },
      kFilterParseOptions);
}

TEST_F(ExprParserTest, PositionsFollowLinesAndTheColumnBase) {
  // A line comment after the column, a line break, then "= 1": the "=" lies
  // on line 2.
  TreePtr tree = ParseWhole(parser_, "Total -- the sum\n  = 1", kFilterParseOptions);
  EXPECT_EQ(Dump(tree.get()), "B3:4/0 \"=\" (C \"Total\", K:6/4 \"1\"=1)");
  EXPECT_EQ(tree->SourceLine, 2);
  EXPECT_EQ(tree->SourceColumn, 3);
  EXPECT_EQ(tree->Left->SourceLine, 1);

  // A statement that starts at line 5, column 10 of a script: columns of the
  // first line count from 10, later lines from 1; CR LF is one line break.
  tree = ParseWhole(parser_, "a = 1 AND\r\n b = 2", kFilterParseOptions, 5, 10);
  EXPECT_EQ(tree->SourceLine, 5);
  EXPECT_EQ(tree->SourceColumn, 16);
  EXPECT_EQ(tree->Right->SourceLine, 6);
  EXPECT_EQ(tree->Right->SourceColumn, 4);
  EXPECT_EQ(tree->Right->Left->SourceColumn, 2);

  try {
    ParseWhole(parser_, "a = \r\r(b", kFilterParseOptions, 3, 7);
    FAIL() << "no error";
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(ErrorText(e), "Missing ) in filter expression @5:3");
    EXPECT_EQ(e.Code(), OVDB_INVALIDFILTER);
    // The full message is put together from the error code, the table name of the parser's
    // context, the detail and the position. ErrorText above shows just the detail and position, so
    // this is where the surrounding text is checked.
    EXPECT_STREQ(e.what(),
                 "OVDB Engine Error # 10051 Filter error for the table 'ovsrecv' - Missing ) in filter expression "
                 "at line 5, column 3");
  }
}

TEST_F(ExprParserTest, SqlErrorsCarryTheirOwnCodeAndContext) {
  // The same parser serves another kind of text by changing three fields. With no table name the
  // message begins with the general parsing error, and Context replaces "filter expression" in the
  // detail.
  parser_.ErrorCode = OVDB_SQLPARSE;
  parser_.ErrorTableName.clear();
  parser_.Context = "SELECT SQL statement";
  try {
    // PARSE_STAR is added so that the refusal comes from the place of the star and not from a
    // missing option.
    ParseWhole(parser_, "SUM(x) + * ", kSqlOptions | PARSE_STAR);
    FAIL() << "no error";
  } catch (const EOVDBEngineError& e) {
    // "*" is allowed only as the first operand of a level.
    EXPECT_STREQ(e.what(),
                 "OVDB Engine Error # 11949 SQL parsing error - Invalid expression * found  in SELECT SQL statement "
                 "at line 1, column 10");
    EXPECT_EQ(e.Context().DatabaseName, "Data");
  }
}

// Each option bit allows one construct; without it the text is refused at
// the construct.
TEST_F(ExprParserTest, OptionBits) {
  // Each row is parsed twice, once with the needed bits and once without one of them. The second
  // parse must fail at the construct itself, which the column in the message shows.
  struct OptionCase {
    const char* text;
    uint8_t needed;
    // For t.* this keeps PARSE_QUALIFIERS and drops PARSE_STAR. With neither bit the parse would
    // already stop at the dot and would say nothing about the star.
    uint8_t without;      // the options of the refused parse
    const char* refused;  // its error
  };
  const OptionCase cases[] = {
      {"SUM(x)", PARSE_AGGREGATES, 0, "Invalid expression SUM found  in filter expression @1:1"},
      {"LIST(x, ';')", PARSE_AGGREGATES, 0, "Invalid expression LIST found  in filter expression @1:1"},
      {"*", PARSE_STAR, 0, "Invalid expression * found  in filter expression @1:1"},
      {"t.*", PARSE_STAR | PARSE_QUALIFIERS, PARSE_QUALIFIERS,
       "Invalid expression * found  in filter expression @1:3"},
      {"x LIKE 'a%'", PARSE_PREDICATES, 0, "Invalid expression LIKE found  in filter expression @1:3"},
      {"x NOT BETWEEN 1 AND 2", PARSE_PREDICATES, 0,
       "Invalid expression NOT BETWEEN found  in filter expression @1:3"},
      {"x IN (1)", PARSE_PREDICATES, 0, "Invalid expression IN found  in filter expression @1:3"},
      {"x IS NOT NULL", PARSE_PREDICATES, 0, "Invalid expression IS NOT NULL found  in filter expression @1:3"},
      {"?", PARSE_PARAMETERS, 0, "Invalid expression ? found  in filter expression @1:1"},
      {"[my table].[x y]", PARSE_QUALIFIERS, 0, "Invalid expression . found  in filter expression @1:11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseToDump(parser_, c.text, c.without), std::string("error: ") + c.refused) << c.text;
    // A search with rfind from position 0 finds the word just at the start of the text, so npos
    // means that the parse gave a tree. The tree itself is not compared here.
    EXPECT_EQ(ParseToDump(parser_, c.text, c.needed).rfind("error", 0), std::string::npos) << c.text;
  }
  // COUNT admits "*" for its argument by itself; the qualifier is reduced to
  // the table's file name.
  EXPECT_EQ(ParseToDump(parser_, "COUNT(*)", PARSE_AGGREGATES), "F23 \"COUNT\" [C \"*\"]");
  EXPECT_EQ(ParseToDump(parser_, "[c:\\data\\Orders.dat].Total", PARSE_QUALIFIERS),
            "C \"[c:\\data\\Orders.dat].Total\" name=Total qual=Orders");
}

TEST_F(ExprParserTest, TokenReader) {
  parser_.SetText("x1$ [a b] 'it''s' \"q\"\"n\" #9 12 3.5E+2 ; | a.b", 1, 1);
  // A token has its text as written and a value without its wrapping: the value of [a b] drops the
  // brackets, and 'it''s' becomes it's with the doubled quote reduced to one. A character code
  // keeps its # in the value. Single-character tokens use the character itself as their type, as
  // ';' and '.' do.
  struct Expected {
    uint8_t type;
    const char* text;
    const char* value;
  };
  const Expected tokens[] = {
      {TOKEN_IDENTIFIER, "x1$", "x1$"},     {TOKEN_BRACKETED, "[a b]", "a b"},
      {TOKEN_STRING, "'it''s'", "it's"},    {TOKEN_QUOTED_NAME, "\"q\"\"n\"", "q\"n"},
      {TOKEN_CHAR_CODE, "#9", "#9"},        {TOKEN_INTEGER, "12", "12"},
      {TOKEN_REAL, "3.5E+2", "3.5E+2"},     {';', ";", ";"},
      {'|', "|", "|"},                      {TOKEN_IDENTIFIER, "a", "a"},
      {'.', ".", "."},                      {TOKEN_IDENTIFIER, "b", "b"},
      {TOKEN_END, "", ""},
  };
  for (const auto& t : tokens) {
    EXPECT_EQ(parser_.NextToken(), t.type) << t.text;
    EXPECT_EQ(parser_.TokenText(), t.text);
    EXPECT_EQ(parser_.TokenValue(), t.value);
  }
  EXPECT_EQ(parser_.NextToken(), TOKEN_END);  // the end stays

  // Keyword tests, marks and clause texts.
  parser_.SetText("SELECT a ,\r\n b FROM t", 1, 1);
  parser_.NextToken();
  EXPECT_TRUE(parser_.IsKeyword("select"));
  parser_.NextToken();
  // The three marks are set on the same token, the a at column 8, so the calls below differ in how
  // far they read and not in where they start.
  parser_.MarkClause();
  parser_.MarkClause2();
  parser_.MarkToken();
  EXPECT_TRUE(parser_.IsNameToken());
  parser_.NextToken();
  // A matching token is skipped, which moves the reader on to b. The second call finds no comma,
  // returns false and leaves the reader where it is.
  EXPECT_TRUE(parser_.SkipIfToken(','));
  EXPECT_FALSE(parser_.SkipIfToken(','));
  // MarkedText reaches through the current token, here b. ClauseText below gives the same string
  // although the reader has moved on to FROM, because it stops before the current token. A caller
  // therefore steps past the clause before asking for its text.
  EXPECT_EQ(parser_.MarkedText(), "a ,\r\n b");
  parser_.NextToken();
  EXPECT_TRUE(parser_.IsKeyword("FROM"));
  EXPECT_EQ(parser_.ClauseText(), "a ,\r\n b");
  // The joined form puts the clause on one line: the line break and the blank after it become one
  // blank.
  EXPECT_EQ(parser_.ClauseTextJoined(), "a , b");
  EXPECT_EQ(parser_.CurrentLine(), 2);
  EXPECT_EQ(parser_.CurrentColumn(), 4);
  EXPECT_EQ(parser_.MarkColumn(), 8);
  EXPECT_EQ(parser_.GetSQLText(), "SELECT a ,\r\n b FROM t");
  try {
    parser_.ExpectKeyword("WHERE");
    FAIL();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(ErrorText(e), "Expected WHERE but instead found FROM in filter expression @2:4");
  }
  try {
    parser_.ExpectedError("column", true);
    FAIL();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(ErrorText(e), "Expected column but instead found a ,\r\n b FROM in filter expression @1:8");
  }
  parser_.Clear();
  EXPECT_EQ(parser_.GetSQLText(), "");
  EXPECT_EQ(parser_.CurrentLine(), 0);
}

// Custom functions come from the engine manager's definitions; a built-in
// name wins over a custom function of the same name.
TEST_F(ExprParserTest, CustomFunctions) {
  TOVDBEngineManager engine;
  // Describes a function by name, result type and parameter count. The parameters are integers
  // here, yet the first case passes a comparison as its second argument: the parser goes by the
  // number of arguments.
  struct Definition : TOVDBCustomFunctionDef {
    Definition(const char* name, uint8_t type, uint8_t subType, int params) {
      Name = name;
      ResultType = type;
      ResultSubType = subType;
      Params.resize(static_cast<size_t>(params), {FIELD_INTEGER, 0});
    }
  };
  // The loader has to be in place before Startup, so that the names are known when the first text
  // is parsed. The table takes ownership of the definitions through unique_ptr.
  engine.Hooks.FunctionLoader = [](TCustomFunctionTable& table, int) {
    table.push_back(std::make_unique<Definition>("Discount", FIELD_FLOAT, 0, 2));
    table.push_back(std::make_unique<Definition>("Today", FIELD_DATE, 0, 0));
    // Bears the name of a built-in function but takes three parameters. LENGTH(x) with a single
    // argument can therefore parse just as the built-in one, which gives F45 and not F98.
    table.push_back(std::make_unique<Definition>("Length", FIELD_INTEGER, 0, 3));
    return true;
  };
  engine.Startup("test.lck");
  ExpectDumps(
      {
          {"two parameters", "DISCOUNT(a + 1, b = 2)",
           "F98:7/8 \"DISCOUNT\" [B17 \"+\" (C \"a\", K:6/4 \"1\"=1), B3:4/0 \"=\" (C \"b\", K:6/4 \"2\"=2)]"},
          {"no parameters", "today()", "F98:2/4 \"today\""},
          {"built-in wins", "LENGTH(x)", "F45:6/4 \"LENGTH\" [C \"x\"]"},
          {"too few arguments", "Discount(1)", "error: Expected , but instead found ) in filter expression @1:11"},
          {"too many arguments", "Discount(1, 2, 3)",
           "error: Expected ) but instead found , in filter expression @1:14"},
          {"no parentheses", "Today", "error: Missing ( in filter expression @1:6"},
      },
      kFilterParseOptions);
  // After the shutdown the definitions no longer count: Today, which demanded a parenthesis a
  // moment ago, is an ordinary column name again.
  engine.Shutdown();
  EXPECT_EQ(ParseToDump(parser_, "Today", kFilterParseOptions), "C \"Today\"");
}

// A statement's parameter list, as the engine statement keeps it.
class FakeStatement : public TOVDBBaseObject, public TOVDBExprParameterList {
 public:
  // The list keeps plain pointers to nodes that the tree owns. It must lose an entry before the
  // node is freed, which is what RemoveParameterMarker is for when a parse fails.
  void AddParameterMarker(TOVDBExprToken* marker) override { markers.push_back(marker); }
  void RemoveParameterMarker(TOVDBExprToken* marker) override { std::erase(markers, marker); }
  std::vector<TOVDBExprToken*> markers;
};

TEST_F(ExprParserTest, ParameterMarkersJoinTheStatementsList) {
  FakeStatement statement;
  TOVDBExprParser parser(&statement);
  test::SetFilterContext(parser);
  TreePtr tree = ParseWhole(parser, "a = ? AND b IN (?, 2)", kSqlOptions);
  ASSERT_EQ(statement.markers.size(), 2u);
  // Markers are listed in the order of the text, which lets values be matched to them by position.
  // The first is the right side of a = ?, the second is argument 1 of IN, after the tested column
  // b.
  EXPECT_EQ(statement.markers[0], tree->Left->Right);
  EXPECT_EQ(statement.markers[1], tree->Right->GetArgument(1));

  // The markers of a partial tree leave the list with it.
  statement.markers.clear();
  // The list was cleared just before, since the two markers of the first tree would otherwise
  // still be in it and the check for an empty list would say nothing. This text fails at its end,
  // column 20, after two markers have joined, and both must be gone.
  EXPECT_EQ(ParseToDump(parser, "a = ? AND (b = ? OR", kSqlOptions),
            "error: Missing expression in filter expression @1:20");
  EXPECT_TRUE(statement.markers.empty());

  // A CASE selector is copied into every WHEN and then freed, so a marker
  // in it is refused.
  EXPECT_EQ(ParseToDump(parser, "CASE ? WHEN 1 THEN 2 END", kSqlOptions),
            "error: Invalid expression ? found  in filter expression @1:6");
  EXPECT_TRUE(statement.markers.empty());
  // A marker in a WHEN value is accepted, because that value is not copied: it goes into one
  // condition and joins the list once. The check looks at the start of the dump, F106, to see that
  // a CASE was built.
  EXPECT_EQ(ParseToDump(parser, "CASE x WHEN ? THEN 2 END", kSqlOptions).rfind("F106", 0), 0u);
  EXPECT_EQ(statement.markers.size(), 1u);

  // Without a statement a marker is a NULL constant only.
  EXPECT_EQ(ParseToDump(parser_, "CASE ? WHEN 1 THEN 2 END", kSqlOptions).rfind("F106", 0), 0u);
}

// IN (SELECT ...) through a query-manager factory: the placeholder column
// holds the sub-query, and the current owner is switched while it is read.
TEST_F(ExprParserTest, InSubQueryThroughTheFactory) {
  struct SubQuery : TOVDBBaseObject {};
  // Records what the parser passes in and owns the sub-query objects it makes. Nodes refer to
  // these objects by plain pointer through Owner, so the factory has to outlive the checks on the
  // tree.
  struct Factory : TOVDBSubQueryFactory {
    TOVDBBaseObject* CreateInSubQuery(TOVDBBaseObject* handle, TOVDBBaseObject* enclosing) override {
      handleSeen = handle;
      enclosingSeen = enclosing;
      made.push_back(std::make_unique<SubQuery>());
      return made.back().get();
    }
    std::string ParseInSubQuery(TOVDBBaseObject* subQuery, TOVDBExprParser& parser,
                                TOVDBBaseObject* enclosing) override {
      // The parser has already made the new sub-query its current owner when it calls in, so nodes
      // parsed here belong to it without further work by the factory.
      EXPECT_EQ(parser.CurrentOwner, subQuery);
      EXPECT_EQ(enclosing, enclosingSeen);
      // A stand-in for the SELECT grammar: SELECT, a column, FROM, a table.
      parser.MarkClause();
      // The mark was set on SELECT, so this steps on to the column and the clause text still
      // begins with the keyword.
      parser.NextToken();
      TreePtr column(parser.ParseOr(0));
      // A node takes its owner from CurrentOwner at the time it is made. A name inside the
      // sub-query is thus told apart from one in the enclosing query.
      EXPECT_EQ(column->Owner, subQuery);
      parser.ExpectKeyword("FROM");
      parser.NextToken();
      // The first step goes from FROM to the table name and this one to the closing parenthesis.
      // ClauseText stops before the current token and gives "SELECT b FROM t"; the parenthesis is
      // left for the parser.
      parser.NextToken();
      return parser.ClauseText();
    }
    TOVDBBaseObject* handleSeen = nullptr;
    TOVDBBaseObject* enclosingSeen = nullptr;
    std::vector<std::unique_ptr<SubQuery>> made;
  };
  struct Manager : TOVDBBaseObject {} outer;
  Factory factory;
  FakeStatement statement;
  TOVDBExprParser parser(&statement);
  // Three objects play separate parts here: the statement receives markers and is the handle
  // passed to the factory, the factory makes sub-queries, and outer is the enclosing query that
  // owns the nodes outside the parentheses.
  test::SetFilterContext(parser);
  parser.SubQueryFactory = &factory;
  parser.CurrentOwner = &outer;

  TreePtr tree = ParseWhole(parser, "a NOT IN (SELECT b FROM t) AND c = 1", kSqlOptions | PARSE_SUBQUERIES);
  // The sub-query takes one argument place, as a column node whose text is the clause returned by
  // the factory and whose name is empty.
  EXPECT_EQ(Dump(tree.get()),
            "B10:4/0 \"AND\" (X37:4/0 \"NOT IN\" [C \"a\", C \"SELECT b FROM t\" name=], "
            "B3:4/0 \"=\" (C \"c\", K:6/4 \"1\"=1))");
  EXPECT_EQ(factory.handleSeen, &statement);
  EXPECT_EQ(tree->Left->GetArgument(1)->Owner, factory.made.at(0).get());
  // The comparison after the sub-query belongs to outer again, which shows that the owner was
  // switched back before the rest of the text was read.
  EXPECT_EQ(tree->Right->Owner, &outer);
  EXPECT_EQ(parser.CurrentOwner, &outer);

  // The owner comes back after a failing sub-query too; the option bit is
  // still needed.
  EXPECT_EQ(ParseToDump(parser, "a IN (SELECT b WHERE t)", kSqlOptions | PARSE_SUBQUERIES),
            "error: Expected FROM but instead found WHERE in filter expression @1:16");
  EXPECT_EQ(parser.CurrentOwner, &outer);
  // The factory is still set in this call, so the refusal comes from the missing PARSE_SUBQUERIES
  // alone. Both the option and a factory are needed.
  EXPECT_EQ(ParseToDump(parser, "a IN (SELECT b FROM t)", kSqlOptions),
            "error: Invalid expression SELECT found  in filter expression @1:7");
}

// Texts come from outside: nesting is bounded, long flat chains are not.
TEST_F(ExprParserTest, NestingDepthIsBounded) {
  // Builds texts of a chosen depth around the constant 1: three levels of "(" and ")" give
  // "(((1)))".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The outermost primary is the first level, so 255 parentheses still fit.
  const int deepest = kMaxExprNestingDepth - 1;
  EXPECT_EQ(ParseToDump(parser_, nested(deepest, "(", ")"), kFilterParseOptions), "K:6/4 \"1\"=1");
  // With one parenthesis more, 256 in all, the limit is met at the 1 inside them, which stands at
  // column 257. That is deepest + 2, as deepest is 255.
  EXPECT_EQ(ParseToDump(parser_, nested(deepest + 1, "(", ")"), kFilterParseOptions),
            "error: Invalid expression 1 found  in filter expression @1:" + std::to_string(deepest + 2));
  // Far beyond the limit the parse stops at a parenthesis on the way in, before the constant is
  // reached. The call depth is thus set by the limit and not by the length of the text.
  EXPECT_EQ(ParseToDump(parser_, nested(100000, "(", ")"), kFilterParseOptions).rfind("error: Invalid expression (", 0),
            0u);
  // Parentheses are not the only way to nest. Here each level adds a function argument and a sign,
  // and the next check nests through the conditions of CASE, so the limit has to hold on those
  // paths too.
  EXPECT_EQ(ParseToDump(parser_, nested(100000, "ABS(-", ")"), kFilterParseOptions).rfind("error: Invalid", 0), 0u);
  EXPECT_EQ(ParseToDump(parser_, nested(100000, "CASE WHEN ", " THEN 1 END"), kFilterParseOptions)
                .rfind("error: Invalid", 0),
            0u);

  // A long flat chain is no nesting.
  std::string chain = "x = 0";
  // Appends 4999 further terms, which with the first comparison makes 5000 joined by 4999 ORs.
  for (int i = 1; i < 5000; ++i) chain += " OR x = " + std::to_string(i);
  TreePtr tree = ParseWhole(parser_, chain, kFilterParseOptions);
  int depth = 0;
  // The ORs group to the left, so each step to the left child passes one of them until the first
  // comparison is reached. The tree is far deeper than the nesting limit, which is why code that
  // walks or frees trees must not assume that the limit bounds their depth.
  for (const TOVDBExprToken* n = tree.get(); n->OpCode == OP_OR; n = n->Left) ++depth;
  EXPECT_EQ(depth, 4999);

  // The deepest nesting allowed fits a 2 MiB thread stack, even in the
  // sanitizer build.
  test::RunOnSmallStack(2048 * 1024, [&] {
    // Runs the three nesting forms at the greatest accepted depth, because they take different
    // paths through the parser and use different amounts of stack per level. The result just has
    // to be a tree; an overflow would end the whole test program.
    for (const auto& [open, close] : {std::pair{"(", ")"}, {"ABS(-", ")"}, {"CASE WHEN ", " THEN 1 END"}})
      EXPECT_EQ(ParseToDump(parser_, nested(deepest, open, close), kFilterParseOptions).rfind("error", 0),
                std::string::npos);
  });
}

}  // namespace
}  // namespace ov::dbengine
