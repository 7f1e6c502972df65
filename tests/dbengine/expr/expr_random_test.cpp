// A bounded random test of the expression parser and the import reader:
// mutated texts and deeply nested ones, under fixed seeds. Bad text may
// only end in an engine error: a crash, a leak, an overflow or another
// exception fails it (the sanitizer build catches the first three).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbengine/expr/expr_parser.h"
#include "tests/dbengine/expr/expr_fuzz_input.h"
#include "tests/dbengine/expr/text_mutator.h"

namespace ov::dbengine {
namespace {

using test::RunExprFuzzInput;

// Every text here must parse as it stands, because the first test ends by running all of them
// unmutated and expects 0 for each.
const char* const kExpressionSeeds[] = {
    "IFT_DATE BETWEEN '2024-01-01' AND '2024-01-31'",
    "NOT RF_READ AND (A = 1 OR B <> 2) AND C IN (1, 2, 'x''y')",
    "LOWER(RF_CSID) LIKE 'a%' ESCAPE '!' OR UPPER(x) = #65",
    "(CURRENT_DATE - RF_DATERECV) > 30 AND EXTRACT(YEAR FROM d) = 2024",
    "COUNT(*) + SUM(t.Pages) * MAX([Order Total]) / LIST(x, ';')",
    "LASTAUTOINC('ovssent.ovdata') = ? AND ID = CURRENT_GUID()",
    "CASE x WHEN 1 THEN 'a' WHEN ? THEN \"b\" ELSE NULL END || a | | b",
    "CAST(x AS DECIMAL(10, 2)) >< CAST(y, VARCHAR(20)) AND TRIM(BOTH ' ' FROM z) IS NOT NULL",
    "a NOT IN (SELECT b FROM t) AND c IN (SELECT * FROM u)",
    "IF(a IS NULL THEN 1.5e-3 ELSE .5) + ROUND(x TO 2) - RAND(RANGE 10) MOD 3",
    "SUBSTRING(a FROM 2 FOR 3) /* c */ = -- line\n REPLACE('a' WITH 'b' IN c)",
};

const char* const kImportSeeds[] = {
    "a,'b,c',,\"d\"\"e\"\r\n1,2,3\r\n",
    "O''Brien;  x  ;'it''s'\n\"q\"\r\n",
    "",
};

// 9223372036854775808 is one above the largest int64_t, and the last entry holds two bytes outside
// ASCII.
const char* const kFragments[] = {
    "(", ")", "'", "\"", "[", "]", "#", "#999", "--", "/*", "*/", "\r", "\n", "\r\n", "||", "|", "*", "?", ".",
    ",", " AND ", " OR ", " NOT ", " IS ", " NULL ", " IN (", "SELECT ", " FROM ", "CASE ", " WHEN ", " THEN ",
    " ELSE ", " END", "CAST(", " AS ", "CHAR(", "TRIM(", "EXTRACT(", "COUNT(", "1e", "9223372036854775808",
    ".5", "1.2.3", "<", ">", "=", "-", "+", "\x80\xFF",
};

test::TextMutator Mutator(uint32_t seed) {
  return test::TextMutator(seed, {.Fragments = kFragments, .EraseMax = 8, .CopyMax = 16, .ZeroByte = true});
}

// Wrappers nested Depth times around a primary, closed or not.
std::string Nested(test::TextMutator& m, int depth) {
  // The two tables run in parallel: kClose[i] ends what kOpen[i] began, so an entry added to one
  // needs its partner at the same index in the other. NOT has an empty closer because nothing ends
  // it.
  static const char* const kOpen[] = {"(",        "ABS(-",  "NOT ",         "CASE WHEN ", "a IN (SELECT ",
                                      "COALESCE(1, ", "IF(", "x BETWEEN -", "LOWER(",     "CAST("};
  static const char* const kClose[] = {")",  ")",         "",    " THEN 1 END", " FROM t)",
                                       ")", " THEN 1 ELSE 2)", " AND 1", ")", " AS INT)"};
  // Remembers which wrapper was opened at each level, so that the closers can follow in reverse.
  // Picks 0 and then 3 give "(CASE WHEN 1 THEN 1 END)" when all are closed.
  std::vector<int> used;
  std::string text;
  for (int i = 0; i < depth; ++i) {
    used.push_back(m.Below(static_cast<int>(std::size(kOpen))));
    text += kOpen[used.back()];
  }
  text += "1";
  // One draw decides for the whole text. If it is not to be closed fully, each closer is still
  // kept nine times in ten, so the damage is scattered over the levels.
  const bool closeAll = m.Below(2) == 0;
  for (auto it = used.rbegin(); it != used.rend(); ++it)
    if (closeAll || m.Below(10) > 0) text += kClose[*it];
  return text;
}

// Builds the byte layout that RunExprFuzzInput reads: the selector, then a delimiter byte only for
// selectors from 0x80 up, then the text. Selector 0x80 with ';' and "a;b" gives 80 3B 61 3B 62.
// Below 0x80 the delimiter argument is ignored. The tests count a nonzero result as an error.
int RunInput(uint8_t selector, const std::string& text, char delimiter = ',') {
  std::vector<uint8_t> input{selector};
  if (selector >= 0x80) input.push_back(static_cast<uint8_t>(delimiter));
  input.insert(input.end(), text.begin(), text.end());
  return RunExprFuzzInput(input.data(), input.size());
}

TEST(ExprRandom, MutatedExpressionsGiveTreesOrEngineErrors) {
  auto m = Mutator(20240501);
  int errors = 0, trees = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string text = m.Mutate(kExpressionSeeds[static_cast<size_t>(round) % std::size(kExpressionSeeds)]);
    (RunInput(static_cast<uint8_t>(m.Below(64)), text) ? errors : trees)++;
  }
  // Both outcomes occur, so both the trees and the error paths were walked.
  EXPECT_GT(errors, 1000);
  EXPECT_GT(trees, 100);
  // 63 sets all six bits that Below(64) can draw, so each seed runs with every one of those
  // options on at once.
  for (const char* seed : kExpressionSeeds) EXPECT_EQ(RunInput(63, seed), 0) << seed;
}

TEST(ExprRandom, DeeplyNestedExpressionsAreRefusedNotOverflowed) {
  auto m = Mutator(77);
  int errors = 0;
  for (int round = 0; round < 60; ++round) {
    // Rounds 0, 3, 6 and so on nest 20 to 119 deep, the other forty 250 to 2249. The bound of more
    // than 30 errors therefore cannot be met by the twenty shallow rounds alone.
    const int depth = round % 3 == 0 ? 20 + m.Below(100) : 250 + m.Below(2000);
    errors += RunInput(static_cast<uint8_t>(PARSE_PREDICATES | PARSE_SUBQUERIES | m.Below(64)), Nested(m, depth));
  }
  EXPECT_GT(errors, 30);
}

TEST(ExprRandom, MutatedImportLines) {
  auto m = Mutator(4242);
  // The length comes from std::size, not from a string function, so the '\0' in the middle does
  // not cut the list short.
  const char delimiters[] = {',', ';', '\t', '|', '\'', ' ', '\0', '\x03', '\x04', '\r'};
  int errors = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = m.Mutate(kImportSeeds[static_cast<size_t>(round) % std::size(kImportSeeds)]);
    errors += RunInput(0x80, text, delimiters[m.Below(static_cast<int>(std::size(delimiters)))]);
  }
  EXPECT_GT(errors, 100);
}

// The seeds of the fuzz target stay valid inputs.
TEST(ExprRandom, FuzzCorpusReplays) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OV_EXPR_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Braces still pick the iterator range constructor, since a stream iterator does not convert
    // to uint8_t. Binary mode keeps line ends and the leading selector byte as stored.
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The result is dropped on purpose of the count below: a corpus input may end in an engine
    // error and still replay correctly.
    RunExprFuzzInput(data.data(), data.size());
    ++inputs;
  }
  // Without a lower bound, an empty corpus directory would let the test pass having run nothing.
  EXPECT_GE(inputs, 5);
}

}  // namespace
}  // namespace ov::dbengine
