// The type checker: the root's value description or the exact message with
// its position, for expressions over the columns of a small table; the
// Boolean context rewrite; CheckTypeParameters limits; custom functions.
#include "dbengine/expr/expr_verifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/expr/expr_test_support.h"

namespace ov::dbengine {
namespace {

using test::Dump;
using test::ErrorText;
using test::ParseWhole;
using test::TreePtr;

// Qualifiers are allowed so that a name such as o.Missing gets past the parser and is refused by
// the resolver, which is the error under test.
constexpr uint8_t kOptions = PARSE_AGGREGATES | PARSE_PREDICATES | PARSE_PARAMETERS | PARSE_QUALIFIERS;

// The members stand in the order in which Describe prints them, so a table row can be read against
// an expected text.
struct Column {
  uint8_t Type, SubType;
  int32_t Size;
  uint8_t Scale;
};

// The columns of the test table, as a cursor's resolver describes them.
const std::map<std::string, Column>& TestColumns() {
  // String sizes include the terminator, so Name holds 20 characters. The map is built once and
  // sorts by name, which gives the columns fixed positions for the resolver.
  static const std::map<std::string, Column> columns = {
      {"Name", {FIELD_STRING, 0, 21, 0}},         {"Fixed", {FIELD_STRING, SUBTYPE_FIXED, 11, 0}},
      {"Guid", {FIELD_STRING, SUBTYPE_GUID, 39, 0}}, {"Memo", {FIELD_BLOB, SUBTYPE_MEMO, 8, 0}},
      {"Blob", {FIELD_BLOB, 0, 8, 0}},             {"Pic", {FIELD_BLOB, SUBTYPE_GRAPHIC, 8, 0}},
      {"DateField", {FIELD_DATE, 0, 4, 0}},        {"TimeField", {FIELD_TIME, 0, 4, 0}},
      {"TsField", {FIELD_TIMESTAMP, 0, 8, 0}},     {"Active", {FIELD_BOOLEAN, 0, 2, 0}},
      {"Small", {FIELD_SMALLINT, 0, 2, 0}},        {"Qty", {FIELD_INTEGER, 0, 4, 0}},
      {"Id", {FIELD_INTEGER, SUBTYPE_AUTOINC, 4, 0}}, {"Big", {FIELD_LARGEINT, 0, 8, 0}},
      {"Price", {FIELD_FLOAT, SUBTYPE_MONEY, 8, 0}}, {"Ratio", {FIELD_FLOAT, 0, 8, 0}},
      {"Amount", {FIELD_BCD, 0, 34, 2}},           {"Raw", {FIELD_BYTES, 0, 10, 0}},
      {"IFT_DATE", {FIELD_DATE, 0, 4, 0}},         {"RF_DATERECV", {FIELD_DATE, 0, 4, 0}},
      {"RF_READ", {FIELD_BOOLEAN, 0, 2, 0}},       {"RF_INDEX", {FIELD_INTEGER, SUBTYPE_AUTOINC, 4, 0}},
      {"RF_PAGES", {FIELD_SMALLINT, 0, 2, 0}},
  };
  return columns;
}

// Stands in for a cursor's resolver: it fills in the node's type and returns true, or returns
// false, which the verifier reports as "Expected column name". Names are matched with their exact
// case, and a qualified name is refused even if the column exists.
bool ResolveTestColumn(TOVDBBaseObject*, TOVDBExprToken* node) {
  const auto& columns = TestColumns();
  auto it = columns.find(node->Name);
  if (it == columns.end() || !node->Qualifier.empty()) return false;
  // Field numbers start at 1 and follow the map's sorted order and not the order written above:
  // Active is 1 and Amount is 2.
  node->FieldNumber = static_cast<int16_t>(std::distance(columns.begin(), it) + 1);
  node->DataType = it->second.Type;
  node->SubType = it->second.SubType;
  // Setting the size through SetDataSize also fits the value buffer to it, which writing DataSize
  // alone would not do.
  node->SetDataSize(it->second.Size);
  node->Scale = it->second.Scale;
  return true;
}

// "type/subtype/size/scale" of a node.
std::string Describe(const TOVDBExprToken* n) {
  // Types and subtypes are printed as plain numbers: "4/0/2/0" is a Boolean with no subtype, two
  // bytes and scale 0.
  return std::to_string(n->DataType) + "/" + std::to_string(n->SubType) + "/" + std::to_string(n->DataSize) + "/" +
         std::to_string(n->Scale);
}

// One row of a table: the text to parse, whether the root is used as a condition, and the outcome.
// ExpectAll tells the three forms of outcome apart by their text, so a row needs no further field.
struct VerifyCase {
  const char* text;
  bool booleanContext;
  // "error: message @line:column", a tree dump (it holds a quote), or the
  // root's description.
  const char* expected;
};

class ExprVerifierTest : public ::testing::Test {
 protected:
  ExprVerifierTest() {
    test::SetFilterContext(parser_);
    // These settings shape the errors. Context is what the messages end with, "in filter
    // expression", so changing it changes the expected text of the error cases.
    verifier_.ErrorCode = OVDB_INVALIDFILTER;
    verifier_.ErrorDatabaseName = "Data";
    verifier_.ErrorTableName = "ovsrecv";
    verifier_.Context = "filter expression";
    // No owner is needed, as the test resolver ignores that argument. The identity table test
    // replaces this with one that has an owner.
    verifier_.SetColumnResolver(nullptr, ResolveTestColumn);
  }

  std::string Run(const char* text, bool booleanContext, bool dump) {
    // Parsing is inside the try as well, so a text that fails in the parser also comes back as an
    // "error: " string and fails one case without ending the table.
    try {
      TreePtr tree = ParseWhole(parser_, text, kOptions);
      // Verify works on the tree in place: the types, converted constants and added nodes are read
      // back from the same root afterwards.
      verifier_.Verify(tree.get(), booleanContext, true);
      return dump ? Dump(tree.get()) : Describe(tree.get());
    } catch (const EOVDBEngineError& e) {
      return "error: " + ErrorText(e);
    }
  }

  void ExpectAll(const std::vector<VerifyCase>& cases) {
    for (const auto& c : cases) {
      const std::string expected = c.expected;
      // A quote in the expected text asks for the dump, since dumps quote the node texts and
      // descriptions hold none. Texts that begin with "error: " are left out of this test,
      // whatever they contain. rfind with position 0 looks at the start of the text alone.
      const bool dump = expected.find('"') != std::string::npos && expected.rfind("error: ", 0) != 0;
      EXPECT_EQ(Run(c.text, c.booleanContext, dump), expected) << c.text;
    }
  }

  // One parser and one verifier serve all cases of a test, so a case that threw must not disturb
  // the next one.
  TOVDBExprParser parser_{nullptr};
  TOVDBExprVerifier verifier_{nullptr};
};

// What the fax server's filters and statements need first.
TEST_F(ExprVerifierTest, FaxServerExpressions) {
  // A string constant beside a date column takes the column's type: '2024-01-01' comes out as
  // K:2/4, a 4-byte date. The difference of two dates is an integer, which is why it can be
  // compared with 30. A Boolean column used as a condition becomes "= TRUE", also below NOT, while
  // RF_PAGES > 1 is a condition already and stays as it is.
  ExpectAll({
      {"IFT_DATE BETWEEN '2024-01-01' AND '2024-01-31'", true,
       "X33:4/2 \"BETWEEN\" [C:2/4 \"IFT_DATE\", K:2/4 \"'2024-01-01'\", K:2/4 \"'2024-01-31'\"]"},
      {"CURRENT_DATE - RF_DATERECV", false, "6/0/4/0"},
      {"(CURRENT_DATE - RF_DATERECV) > 30", true, "4/0/2/0"},
      {"EXTRACT(YEAR FROM RF_DATERECV) = 2024", true, "4/0/2/0"},
      {"EXTRACT(MONTH FROM RF_DATERECV)", false, "6/0/4/0"},
      {"RF_READ", true, "B3:4/2 \"=\" (C:4/2 \"RF_READ\", K:4/2 \"TRUE\"=1)"},
      {"NOT RF_READ AND RF_PAGES > 1", true,
       "B10:4/2 \"AND\" (U9:4/2 \"NOT\" (B3:4/2 \"=\" (C:4/2 \"RF_READ\", K:4/2 \"TRUE\"=1)), "
       "B5:4/2 \">\" (C:5/2 \"RF_PAGES\", K:6/4 \"1\"=1))"},
      {"COUNT(*)", false, "6/0/4/0"},
      {"SUM(RF_PAGES)", false, "6/0/4/0"},
      {"MAX(RF_INDEX)", false, "6/0/4/0"},
      {"LASTAUTOINC('ovssent.ovdata')", false, "6/0/4/0"},
      {"RF_INDEX IN (1, 2, 3)", true, "4/0/2/0"},
      {"RF_DATERECV >= '2024-01-01' AND RF_DATERECV < '2024-02-01'", true, "4/0/2/0"},
  });
}

// In most of the errors the left operand sets the accepted types and the right one is reported
// with its own position: in Name = 5 that is the 5 in column 8. Active < 1 blames the left side
// instead, as a Boolean may be compared for equality but not for order.
TEST_F(ExprVerifierTest, OperatorsAndPredicates) {
  // Joined texts keep one terminator: 'a' + 'bc' has 2 + 3 - 1 = 4 bytes and Name + Blob has 21 +
  // 8 - 1 = 28. Division gives a float even for 5 / 2, while MOD stays an integer. A date constant
  // is converted on either side of the comparison, and '2024-02-30' is refused because there is no
  // such day. A BLOB or graphic column can be compared with NULL but not with another BLOB.
  ExpectAll({
      {"Name = 5", true,
       "error: Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead found 5 in filter "
       "expression @1:8"},
      {"Name = NULL", true, "B3:4/2 \"=\" (C:1/21 \"Name\", K \"NULL\" null)"},
      {"Name IS NULL", true, "4/0/2/0"},
      {"DateField = '2024-02-30'", true,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found '2024-02-30' in filter "
       "expression @1:13"},
      {"DateField = '2024-02-28'", true, "B3:4/2 \"=\" (C:2/4 \"DateField\", K:2/4 \"'2024-02-28'\")"},
      {"'2024-02-28' = DateField", true, "B3:4/2 \"=\" (K:2/4 \"'2024-02-28'\", C:2/4 \"DateField\")"},
      {"DateField = ''", true,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found '' in filter expression @1:13"},
      {"TimeField = '10:30'", true, "B3:4/2 \"=\" (C:10/4 \"TimeField\", K:10/4 \"'10:30'\")"},
      {"TsField > '2024-02-28 10:30'", true, "B5:4/2 \">\" (C:11/8 \"TsField\", K:11/8 \"'2024-02-28 10:30'\")"},
      {"'a' + 'bc'", false, "1/0/4/0"},
      {"Memo + 'x'", false, "3/22/9/0"},
      {"Name + Blob", false, "3/22/28/0"},
      {"DateField - DateField", false, "6/0/4/0"},
      {"TsField - DateField", false, "7/0/8/0"},
      {"TimeField - TimeField", false, "6/0/4/0"},
      {"DateField + 1", false, "2/0/4/0"},
      {"1 + DateField", false, "2/0/4/0"},
      {"TsField - 1", false, "11/0/8/0"},
      {"5 / 2", false, "7/0/8/0"},
      {"5 MOD 2", false, "6/0/4/0"},
      {"Big MOD Small", false, "18/0/8/0"},
      {"Price * 2", false, "7/21/8/0"},
      {"Amount + 1", false, "8/0/34/2"},
      {"Big + Small", false, "18/0/8/0"},
      {"Ratio + Amount", false, "7/0/8/0"},
      {"-Qty", false, "6/0/4/0"},
      {"NULL + 1", false, "0/0/0/0"},
      {"-NULL", false, "0/0/0/0"},
      {"NOT NULL", false, "4/0/0/0"},
      {"DateField + 'x'", false,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in filter expression @1:13"},
      {"DateField + DateField", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found DateField in "
       "filter expression @1:13"},
      {"Qty - DateField", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found DateField in filter expression @1:7"},
      {"Active < 1", true,
       "error: Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, Integer, LargeInt, "
       "Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression but instead found Active in filter "
       "expression @1:1"},
      {"Qty = TRUE", true, "4/0/2/0"},
      {"Qty > TRUE", true,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found TRUE in filter expression @1:7"},
      {"Blob = Blob", true, "error: Expected NULL expression but instead found Blob in filter expression @1:8"},
      {"Pic = NULL", true, "4/0/2/0"},
      {"Raw = Raw", true, "4/0/2/0"},
      {"Raw = 1", true,
       "error: Expected NULL, Bytes, or VarBytes expression but instead found 1 in filter expression @1:7"},
      {"o.Missing = 1", true, "error: Expected column name but instead found o.Missing in filter expression @1:1"},
      {"Nothing = 1", true, "error: Expected column name but instead found Nothing in filter expression @1:1"},
      {"Active AND 1", true, "4/0/2/0"},
      {"Name AND Active", true,
       "error: Expected NULL, Boolean expression but instead found Name in filter expression @1:1"},
      {"Name LIKE 5", true, "error: Expected NULL, Memo expression but instead found 5 in filter expression @1:11"},
      {"Memo LIKE 'a%'", true, "4/0/2/0"},
      {"Qty IN (1, 'a')", true,
       "error: Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
       "but instead found 'a' in filter expression @1:12"},
      {"DateField NOT BETWEEN '2024-01-01' AND 'x'", true,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in filter expression @1:40"},
      {"Price * Name", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found Name in filter expression @1:9"},
  });
}

// The rewrite applies at the root and under NOT, AND and OR, never inside
// a function or a comparison.
TEST_F(ExprVerifierTest, BooleanContextRewrite) {
  // The context decides, not the type: Active alone stays a column when no condition is asked for,
  // and Qty, an integer, is compared with TRUE when one is. The first argument of IF stays as
  // written, while the IF itself is wrapped if it stands at the root. IF(...) = 1 is a comparison
  // already and gets no second one.
  ExpectAll({
      {"Active", true, "B3:4/2 \"=\" (C:4/2 \"Active\", K:4/2 \"TRUE\"=1)"},
      {"Active", false, "C:4/2 \"Active\""},
      {"Qty OR Active", true,
       "B11:4/2 \"OR\" (B3:4/2 \"=\" (C:6/4 \"Qty\", K:4/2 \"TRUE\"=1), B3:4/2 \"=\" (C:4/2 \"Active\", K:4/2 \"TRUE\"=1))"},
      {"Active AND Qty > 1", true,
       "B10:4/2 \"AND\" (B3:4/2 \"=\" (C:4/2 \"Active\", K:4/2 \"TRUE\"=1), B5:4/2 \">\" (C:6/4 \"Qty\", K:6/4 \"1\"=1))"},
      {"IF(Active, 1, 2) = 1", true,
       "B3:4/2 \"=\" (F67:6/4 \"IF\" [C:4/2 \"Active\", K:6/4 \"1\"=1, K:6/4 \"2\"=2], K:6/4 \"1\"=1)"},
      {"IF(Active, Qty, 2)", true,
       "B3:4/2 \"=\" (F67:6/4 \"IF\" [C:4/2 \"Active\", C:6/4 \"Qty\", K:6/4 \"2\"=2], K:4/2 \"TRUE\"=1)"},
      {"TRUE", true, "B3:4/2 \"=\" (K:4/2 \"TRUE\"=1, K:4/2 \"TRUE\"=1)"},
      {"CAST(Name AS BOOLEAN)", true,
       "B3:4/2 \"=\" (F50:4/2 \"CAST\" [C:1/21 \"Name\"], K:4/2 \"TRUE\"=1)"},
      {"TEXTSEARCH('fax' IN Memo)", true,
       "B3:4/2 \"=\" (F94:4/2 \"TEXTSEARCH\" [K:1/4 \"'fax'\"='fax', C:3/8 \"Memo\"], K:4/2 \"TRUE\"=1)"},
  });
  // A rewritten tree verifies again to the same tree.
  TreePtr tree = ParseWhole(parser_, "NOT Active OR Qty", kOptions);
  verifier_.Verify(tree.get(), true, true);
  const std::string once = Dump(tree.get());
  // The second pass finds comparisons where the columns stood and must not wrap them again, or the
  // tree would grow with each call.
  verifier_.Verify(tree.get(), true, true);
  EXPECT_EQ(Dump(tree.get()), once);
  // The added "=" sits between the NOT and Active, so the links upwards must change too: "="
  // points to the NOT and Active points to "=". Code that walks up through Parent would otherwise
  // skip the new node.
  EXPECT_EQ(tree->Left->Left->Parent, tree->Left);
  EXPECT_EQ(tree->Left->Left->Left->Parent, tree->Left->Left);
}

// The result types come from the arguments. SUM widens, SmallInt to Integer and Integer to
// LargeInt, to leave room for the total, while MIN and MAX keep the type. IF, COALESCE and IFNULL
// settle on one type that fits their values, so 1 and 2.5 give a float, and they refuse a list
// made of NULLs alone because it has no type.
TEST_F(ExprVerifierTest, FunctionRules) {
  // Sizes follow the longest possible result: REPEAT('ab', 3) needs 2 * 3 + 1 = 7 bytes and
  // CONCAT(Name WITH 'xy') needs 21 + 3 - 1 = 23. With a column as the count the size is not known
  // beforehand and stays that of 'ab', 3. NULLIF comes out with a third argument of Boolean type
  // that the text never had. EXTRACT turns its constant into a date, a time or a timestamp,
  // depending on what the text holds.
  ExpectAll({
      {"SUM(Small)", false, "6/0/4/0"},
      {"SUM(Qty)", false, "18/0/8/0"},
      {"SUM(Id)", false, "18/0/8/0"},
      {"SUM(Ratio)", false, "7/0/8/0"},
      {"SUM(Amount)", false, "8/0/34/2"},
      {"SUM(NULL)", false, "7/0/8/0"},
      {"SUM(Name)", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found Name in filter expression @1:5"},
      {"AVG(DateField)", false, "2/0/4/0"},
      {"STDDEV(Small)", false, "7/0/8/0"},
      {"MIN(Id)", false, "6/0/4/0"},
      {"MAX(Name)", false, "1/0/21/0"},
      {"MIN(Active)", false,
       "error: Expected NULL, FixedChar, GUID, String, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
       "BCD, Date, Time, or Timestamp expression but instead found Active in filter expression @1:5"},
      {"LIST(Name)", false, "3/22/0/0"},
      {"UPPER(Memo)", false, "3/22/8/0"},
      {"LOWER(Blob)", false, "error: Expected NULL, Memo expression but instead found Blob in filter expression @1:7"},
      {"UPPER(Fixed)", false, "1/31/11/0"},
      {"LEFT(Name, 'a')", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'a' in "
       "filter expression @1:12"},
      {"SUBSTRING(Name FROM 2 FOR 3)", false, "1/0/21/0"},
      {"REPLACE('a' WITH 'b' IN Name)", false, "1/0/21/0"},
      {"POSITION('a' IN Name)", false, "6/0/4/0"},
      {"TRIM(BOTH ' ' FROM Name)", false, "1/0/21/0"},
      {"LENGTH(Name)", false, "6/0/4/0"},
      {"REPEAT('ab', 3)", false, "1/0/7/0"},
      {"REPEAT('ab', Qty)", false, "1/0/3/0"},
      {"CONCAT(Name WITH 'xy')", false, "1/0/23/0"},
      {"ROUND(Amount, 1)", false, "8/0/34/2"},
      {"ABS(Small)", false, "5/0/2/0"},
      {"MOD(Qty, Big)", false, "18/0/8/0"},
      {"SQRT(Qty)", false, "7/0/8/0"},
      {"POWER(Qty TO 2)", false, "7/0/8/0"},
      {"FLOOR(Ratio)", false, "18/0/8/0"},
      {"SIGN(Ratio)", false, "6/0/4/0"},
      {"HOURSFROMMSECS(Big)", false, "6/0/4/0"},
      {"PI()", false, "7/0/8/0"},
      {"CURRENT_GUID", false, "1/0/39/0"},
      {"IF(Active, 1, 2.5)", false, "7/0/8/0"},
      {"IF(Active, 'ab', 'abcd')", false, "1/0/5/0"},
      {"IF(Active, NULL, 1)", false, "6/0/4/0"},
      {"IF(Active, NULL, NULL)", false,
       "error: At least one of the IF expression arguments must be a non-NULL value in filter expression @1:12"},
      {"IF(Name, 1, 2)", false,
       "error: Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "Name in filter expression @1:4"},
      {"IF(Active, 1, 'a')", false,
       "error: Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
       "but instead found 'a' in filter expression @1:15"},
      {"IF(Active, DateField, '2024-01-31')", false, "2/0/4/0"},
      {"COALESCE('', NULL)", false,
       "error: At least one of the COALESCE expression arguments must be a non-NULL value in filter expression @1:10"},
      {"COALESCE(Qty, Big, 1)", false, "18/0/8/0"},
      {"COALESCE(Memo, Name)", false, "1/0/21/0"},
      {"IFNULL(Qty THEN 1 ELSE Big)", false, "18/0/8/0"},
      {"NULLIF(Qty, 1)", false, "F105:6/4 \"NULLIF\" [C:6/4 \"Qty\", K:6/4 \"1\"=1, ?:4/2 \"\"]"},
      {"NULLIF(NULL, NULL)", false,
       "error: At least one of the NULLIF expression arguments must be a non-NULL value in filter expression @1:8"},
      {"CASE WHEN Qty > 1 THEN 'a' WHEN Active THEN 'abc' END", false, "1/0/4/0"},
      {"CASE WHEN Name THEN 1 END", false,
       "error: Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found "
       "Name in filter expression @1:11"},
      {"CASE Qty WHEN 1 THEN NULL END", false,
       "error: At least one of the CASE..THEN expression arguments must be a non-NULL value in filter expression "
       "@1:22"},
      {"EXTRACT(YEAR FROM '2024-05-06')", false, "F51:6/4 \"EXTRACT\" [K:2/4 \"'2024-05-06'\"]"},
      {"EXTRACT(HOUR FROM '10:30')", false, "F57:6/4 \"EXTRACT\" [K:10/4 \"'10:30'\"]"},
      {"EXTRACT(MINUTE FROM '2024-05-06 10:30')", false, "F58:6/4 \"EXTRACT\" [K:11/8 \"'2024-05-06 10:30'\"]"},
      {"EXTRACT(YEAR FROM 'x')", false,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in filter expression @1:19"},
      {"EXTRACT(YEAR FROM Name)", false,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found Name in filter expression @1:19"},
      {"EXTRACT(YEAR FROM Qty)", false,
       "error: Expected NULL, Date, Time, or Timestamp expression but instead found Qty in filter expression @1:19"},
      {"TEXTSEARCH('a' IN 'b')", false,
       "error: Expected column name but instead found 'b' in filter expression @1:19"},
      {"TEXTOCCURS('a' IN Memo)", false, "6/0/4/0"},
      {"LASTAUTOINC(Name)", false, "error: Expected constant value but instead found Name in filter expression @1:13"},
  });
}

TEST_F(ExprVerifierTest, CastChecksAndTypeNameLimits) {
  // The bounds are tried from both sides: 0 and 513 fail, and 512 gives 513 bytes with the
  // terminator. A length error is placed at the CAST in column 1, a scale error at the scale
  // itself, which is column 24 for DECIMAL(10,5).
  const std::string length = "error: Length argument must be greater than 0 and less than or equal to 512 in filter expression";
  const std::string scale =
      "error: Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 in filter "
      "expression";
  // The c_str() pointers belong to temporary strings that live until this whole call has ended.
  // Moving the table into a variable of its own would leave them dangling.
  ExpectAll({
      {"CAST(Name AS VARCHAR(0))", false, (length + " @1:1").c_str()},
      {"CAST(Name AS VARCHAR(513))", false, (length + " @1:1").c_str()},
      {"CAST(Name AS VARCHAR(512))", false, "1/0/513/0"},
      {"CAST(Qty AS CHAR(1.5))", false,
       "error: Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 1.5 in filter "
       "expression @1:18"},
      {"CAST(Qty AS DECIMAL(10,5))", false, (scale + " @1:24").c_str()},
      {"CAST(Qty AS DECIMAL(10,4))", false, "8/0/34/4"},
      {"CAST('abc' AS INTEGER)", false, "6/0/4/0"},
      {"CAST(NULL AS DATE)", false, "2/0/4/0"},
      {"CAST(Guid AS DATE)", false,
       "error: Expected NULL, FixedChar, String, Bytes, VarBytes, Date, or Timestamp expression but instead found Guid "
       "in filter expression @1:6"},
      {"CAST(CURRENT_GUID AS DATE)", false, "2/0/4/0"},
      {"CAST(DateField AS TIME)", false,
       "error: Expected NULL, FixedChar, String, Bytes, VarBytes, Time, or Timestamp expression but instead found "
       "DateField in filter expression @1:6"},
      {"CAST(Memo AS VARCHAR(10))", false, "1/0/11/0"},
      {"CAST(Name AS BLOB)", false, "3/0/21/0"},
  });

  // The limits of a type name as column definitions use them: a node with
  // its length (and scale) arguments and no source value.
  auto typed = [&](uint8_t type, uint8_t subType, int32_t n, int scaleArg) -> std::string {
    TOVDBExprToken node;
    node.Kind = EXPR_FUNCTION;
    node.Text = "T";
    node.DataType = type;
    node.SubType = subType;
    // Owns the constants, since the node merely points at them. Through unique_ptr their addresses
    // stay the same when the vector grows.
    std::vector<std::unique_ptr<TOVDBExprToken>> args;
    auto constant = [&](int32_t v) {
      args.push_back(std::make_unique<TOVDBExprToken>());
      TOVDBExprToken* k = args.back().get();
      k->Kind = EXPR_CONSTANT;
      k->Text = std::to_string(v);
      k->DataType = FIELD_INTEGER;
      // The size comes before the copy so that the value buffer is known to hold the four bytes.
      k->SetDataSize(4);
      std::memcpy(k->Value(), &v, 4);
      return k;
    };
    // -1 stands for a parameter that was not written. Entry 0 is the place of the value to convert
    // and stays null; the length or precision is entry 1 and the scale entry 2.
    if (n >= 0) node.SetArgument(1, constant(n));
    if (scaleArg >= 0) node.SetArgument(2, constant(scaleArg));
    try {
      verifier_.CheckTypeParameters(&node);
      return Describe(&node);
    } catch (const EOVDBEngineError& e) {
      // Takes the bare message, without the position that ErrorText adds, because these nodes were
      // never parsed and have none.
      return "error: " + e.Context().Message;
    }
  };
  const std::string lengthMessage = "error: Length argument must be greater than 0 and less than or equal to 512 in filter expression";
  // Wide strings stop at 256 characters, half the limit of plain ones: 256 gives 257 with the
  // terminator, and 257 gets the same message as an ordinary length error.
  EXPECT_EQ(typed(FIELD_STRING, SUBTYPE_WIDE, 256, -1), "1/32/257/0");
  EXPECT_EQ(typed(FIELD_STRING, SUBTYPE_WIDE, 257, -1), lengthMessage);
  // Without a length a string or a byte field gets size 10. A GUID needs no parameter: 38
  // characters with its braces and a terminator make 39.
  EXPECT_EQ(typed(FIELD_STRING, 0, -1, -1), "1/0/10/0");
  EXPECT_EQ(typed(FIELD_STRING, SUBTYPE_GUID, -1, -1), "1/50/39/0");
  // Bytes have no terminator, so 512 stays 512 where a string would take 513.
  EXPECT_EQ(typed(FIELD_BYTES, 0, 512, -1), "9/0/512/0");
  EXPECT_EQ(typed(FIELD_VARBYTES, 0, 513, -1), lengthMessage);
  EXPECT_EQ(typed(FIELD_VARBYTES, 0, -1, -1), "15/0/10/0");
  EXPECT_EQ(typed(FIELD_BCD, 0, 10, 4), "8/0/34/4");
  EXPECT_EQ(typed(FIELD_TIMESTAMP, 0, -1, -1), "11/0/8/0");
  // A scale written as -1 is a sign node that holds no value yet: scale 0.
  TOVDBExprToken decimal, precision, sign, one;
  decimal.DataType = FIELD_BCD;
  // No value is copied in, so both constants read as 0. A precision of 0 passes, which shows that
  // the lower limit for lengths is not applied to a BCD's precision.
  for (TOVDBExprToken* k : {&precision, &one}) {
    k->Kind = EXPR_CONSTANT;
    k->DataType = FIELD_INTEGER;
    k->SetDataSize(4);
  }
  sign.Kind = EXPR_UNARY;
  sign.OpCode = OP_NEGATE;
  sign.DataType = FIELD_INTEGER;
  // The operand is linked, but nothing has worked out the sign yet, so the sign node's own buffer
  // is still zero and the scale ends up as 0.
  sign.Left = &one;
  decimal.SetArgument(1, &precision);
  decimal.SetArgument(2, &sign);
  verifier_.CheckTypeParameters(&decimal);
  EXPECT_EQ(Describe(&decimal), "8/0/34/0");
}

// A constant count below zero repeats nothing: the size never drops below
// the terminator's byte (a negative size would free the value buffer).
TEST_F(ExprVerifierTest, RepeatOfANegativeCountKeepsAValueBuffer) {
  TreePtr tree = ParseWhole(parser_, "REPEAT('ab', 3)", kOptions);
  const int32_t minusTwo = -2;
  // The count is overwritten in the parsed tree because a written -2 would arrive as a sign above
  // a constant and not as a constant below zero.
  std::memcpy(tree->GetArgument(1)->Value(), &minusTwo, 4);
  verifier_.Verify(tree.get(), false, true);
  // Multiplying out would give 2 * -2 + 1 = -3. The result is held at 1, the terminator alone.
  EXPECT_EQ(Describe(tree.get()), "1/0/1/0");
  EXPECT_NE(tree->Value(), nullptr);
}

// Trees that the grammar never makes (they come from a wire block) are
// refused instead of being followed into missing operands.
TEST_F(ExprVerifierTest, MalformedTreesAreRefused) {
  // The nodes are made with new because FreeExprTree deletes them at the end of the loop. They are
  // given a position by hand, as no parser has set one.
  auto node = [](uint8_t kind, uint8_t code, const char* text) {
    auto* n = new TOVDBExprToken;
    n->Kind = kind;
    n->OpCode = code;
    n->Text = text;
    n->SourceLine = 1;
    n->SourceColumn = 1;
    return n;
  };
  const std::string missing = "Expected expression but instead found ";
  struct Case {
    TOVDBExprToken* tree;
    std::string message;
  };
  // One argument where BETWEEN needs three: the tested value and the two limits. The plus below
  // has a left side but no right one.
  TOVDBExprToken* between = node(EXPR_EXTENDED, OP_BETWEEN, "BETWEEN");
  between->Arguments.push_back(node(EXPR_CONSTANT, 0, "1"));
  TOVDBExprToken* plus = node(EXPR_BINARY, OP_ADD, "+");
  plus->Left = node(EXPR_CONSTANT, 0, "1");
  // Both operands are present here, so the check for missing ones passes and the wrong code itself
  // has to be noticed. The last case is the reverse, an operator's code in a function node.
  TOVDBExprToken* oddBinary = node(EXPR_BINARY, FUNC_UPPER, "UPPER");
  oddBinary->Left = node(EXPR_CONSTANT, 0, "1");
  oddBinary->Right = node(EXPR_CONSTANT, 0, "2");
  std::vector<Case> cases = {
      {node(EXPR_UNARY, OP_NOT, "NOT"), missing + "NOT"},
      {plus, missing + "+"},
      {between, missing + "BETWEEN"},
      {node(EXPR_FUNCTION, FUNC_UPPER, "UPPER"), missing + "UPPER"},
      {node(EXPR_FUNCTION, FUNC_CASE, "CASE"), missing + "CASE"},
      {oddBinary, "Expected binary operator but instead found UPPER"},
      {node(EXPR_FUNCTION, OP_EQUAL, "="), "Expected function name but instead found ="},
  };
  // Taken by reference so that FreeExprTree clears the pointer in the table itself.
  for (auto& c : cases) {
    try {
      verifier_.Verify(c.tree, true, true);
      // Reached only if Verify accepted the tree. Without this line a case that throws nothing
      // would pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.Context().Message, c.message + " in filter expression");
    }
    // Runs after the exception was caught, so a refused tree must be left in a state in which it
    // can still be freed as a whole.
    FreeExprTree(c.tree);
  }
}

// Custom functions are checked against their definitions.
TEST_F(ExprVerifierTest, CustomFunctionParameters) {
  TOVDBEngineManager engine;
  // The smallest definition that exercises the check: one Integer parameter and an Integer result.
  // The name is what the parser has to recognise in the texts below.
  struct Definition : TOVDBCustomFunctionDef {
    Definition() {
      Name = "Twice";
      ResultType = FIELD_INTEGER;
      Params.push_back({FIELD_INTEGER, 0});
    }
  };
  // The loader has to be in place before Startup. It hands each definition over to the table,
  // which owns it from then on.
  engine.Hooks.FunctionLoader = [](TCustomFunctionTable& table, int) {
    table.push_back(std::make_unique<Definition>());
    return true;
  };
  // Neither parser_ nor verifier_ is handed the manager, so it must be running before the first
  // text that uses Twice is parsed.
  engine.Startup("test.lck");
  // A SmallInt is accepted for the Integer parameter, and the list in the error shows that the
  // other numeric types and Boolean would be too. The result type comes from the definition,
  // 6/0/4/0. As a condition the call is compared with TRUE like a built-in function.
  ExpectAll({
      {"Twice(Small)", false, "6/0/4/0"},
      {"Twice(Small)", true, "B3:4/2 \"=\" (F98:6/4 \"Twice\" [C:5/2 \"Small\"], K:4/2 \"TRUE\"=1)"},
      {"Twice(Name)", false,
       "error: Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression "
       "but instead found Name in filter expression @1:7"},
  });
  // A failed case does not leave the test early, since ExpectAll uses EXPECT and not ASSERT, so
  // the manager is shut down in that case as well.
  engine.Shutdown();
}

// LASTAUTOINC gets its identity table from the statement layer once; a
// node that has one keeps it.
TEST_F(ExprVerifierTest, IdentityTablesComeFromTheStatementLayer) {
  TOVDBBaseObject owner, table, other;
  std::vector<std::string> names;
  // The owner given here is handed on to IdentityTableMaker, which checks it on each call.
  verifier_.SetColumnResolver(&owner, ResolveTestColumn);
  verifier_.IdentityTableMaker = [&](TOVDBBaseObject* resolverOwner, const TOVDBExprToken& name) {
    EXPECT_EQ(resolverOwner, &owner);
    names.push_back(name.Text);
    // The name has been added already, so the size is 1 during the first call. A second call would
    // return the other object and show up twice below, in SourceTable and in the list of names.
    return names.size() == 1 ? &table : &other;
  };
  TreePtr tree = ParseWhole(parser_, "LASTAUTOINC('ovssent.ovdata')", kOptions);
  verifier_.Verify(tree.get(), false, true);
  // The node has its table now, so this pass must not ask again.
  verifier_.Verify(tree.get(), false, true);
  EXPECT_EQ(tree->SourceTable, &table);
  // The name arrives as it was written, quotes included, because the maker gets the constant's
  // Text.
  EXPECT_EQ(names, std::vector<std::string>{"'ovssent.ovdata'"});
}

// A long chain of operators is checked without deep recursion.
TEST_F(ExprVerifierTest, LongChainsNeedNoDeepStack) {
  std::string text = "Qty = 1";
  // 20001 comparisons joined by 20000 ORs. Each side is a comparison, so the Boolean context adds
  // no nodes.
  for (int i = 0; i < 20000; ++i) text += " OR Qty = 1";
  TreePtr tree = ParseWhole(parser_, text, kOptions);
  // Parsing stays outside and runs on the normal stack. 256 KiB over 20000 levels leaves about 13
  // bytes a level, too little for a frame each, so Verify has to keep its own list of pending
  // nodes.
  test::RunOnSmallStack(256 * 1024, [&] { verifier_.Verify(tree.get(), true, true); });
  EXPECT_EQ(Describe(tree.get()), "4/0/2/0");
}

// NULL leads each type list, because a NULL is accepted wherever a type is asked for. "or" appears
// once two types follow it: a single one gives "NULL, Boolean expression", and none gives "NULL
// expression".
TEST(ExprVerifierTexts, TypeAndKindLists) {
  EXPECT_EQ(TypeListText(kDateTimeTypes), "NULL, Date, Time, or Timestamp expression");
  EXPECT_EQ(TypeListText(kIntegerTypes), "NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression");
  EXPECT_EQ(TypeListText(kBooleanTypes), "NULL, Boolean expression");
  EXPECT_EQ(TypeListText(kNoTypes), "NULL expression");
  EXPECT_EQ(TypeListText(kAnyValueTypes),
            "NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, "
            "Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB expression");
  // Lists of node kinds have no leading NULL, so a single kind stands alone. Two kinds are already
  // joined with a comma and "or".
  EXPECT_EQ(KindListText(KIND_BIT_COLUMN), "column name");
  EXPECT_EQ(KindListText(KIND_BIT_COLUMN | KIND_BIT_CONSTANT), "column name, or constant value");
  EXPECT_EQ(KindListText(KIND_BIT_UNARY | KIND_BIT_EXTENDED | KIND_BIT_FUNCTION),
            "unary operator, extended binary operator, or function name");
}

}  // namespace
}  // namespace ov::dbengine
