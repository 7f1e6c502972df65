// A bounded random test of the statement parser: mutated statements, and
// sub-queries nested deeply on a small stack, under fixed seeds. Bad text
// may only end in engine error 11949: a crash, a leak, an overflow or any
// other exception fails it (the sanitizer build catches the first three).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/expr/expr_test_support.h"
#include "tests/dbengine/expr/text_mutator.h"
#include "tests/dbengine/sql/statement_fuzz_input.h"

namespace ov::dbengine {
namespace {

using test::RunStatement;

// Every entry must parse unmutated, which the end of the mutation test checks, so a new one has to
// be a valid statement. Some hold several statements separated by semicolons.
const char* const kSeeds[] = {
    "SELECT FS_DATESENT, EXTRACT(YEAR FROM FS_DATESENT) AS YEAR FROM \"ovssent.ovdata\" GROUP BY YEAR ORDER BY YEAR DESC",
    "SELECT LASTAUTOINC('ovssent.ovdata') AS LASTKEY FROM \"ovssent.ovdata\"",
    "SELECT Inbox.RF_INDEX, Memo.RF_MEMO FROM \"ovsrecv.ovdata\" Inbox LEFT OUTER JOIN \"ovsrecvmemo.ovdata\" Memo "
    "ON Inbox.RF_UNIQUEID = Memo.RF_UNIQUEID WHERE RF_INDEX IN (1, 2) AND x IN (SELECT y FROM z)",
    "SELECT a, COUNT(*), SUM(b) * 2 INTO \"MEMORY\\MEM\" FROM t, u WHERE t.id = u.id GROUP BY a HAVING COUNT(*) > 1 "
    "UNION ALL (SELECT a, 1, 2 FROM v) ORDER BY 1 NOCASE TOP 5 LOCALE CODE 0 ENCRYPTED WITH 'pw' NOWHEREJOINS",
    "INSERT INTO \"rejects.ovdata\" (RJ_DATE,RJ_TIME,RJ_CSID) VALUES(?,?,?)\nCOMMIT INTERVAL 1 FLUSH",
    "INSERT INTO \"/srv/fax/Archive/ovsrecv.ovdata\" (a, b) SELECT a, b FROM \"/srv/fax/Data/ovsrecv.ovdata\" WHERE a IN (4, 5)",
    "UPDATE t x SET a = NOT a, b = CURRENT_GUID, c = NULL FROM t x JOIN u ON x.id = u.id WHERE d = ? COMMIT INTERVAL 10 FLUSH",
    "DELETE FROM \"ovsrecv.ovdata\" WHERE RF_INDEX IN (1, 2, 3) COMMIT FLUSH; DROP TABLE MEMORY\\MEM",
    "CREATE TABLE IF NOT EXISTS t (a VARCHAR(30) NOT NULL DEFAULT 'x' CHARCASE UPPER, b DECIMAL(10,2) UNIQUE, "
    "PRIMARY KEY (a DESC) COMPRESS FULL TEXT INDEX (a) STOP WORDS 'the' || ' a' DESCRIPTION 'd' LAST AUTOINC 5)",
    "ALTER TABLE t ADD COLUMN IF NOT EXISTS k INTEGER AT 2, DROP d, REDEFINE e f VARCHAR(20), DROP PRIMARY KEY NOBACKUP",
    "CREATE NOCASE UNIQUE INDEX IF NOT EXISTS i ON t (a DESC, b) COMPRESS DUPBYTE NOKEYSTATS",
    "EXPORT TABLE \"t\" TO \"f\" DELIMITER #44 WITH HEADERS COLUMNS ([a], b) DATE 'dd' TIME 'hh' DECIMAL ','",
    "UPGRADE TABLE IF EXISTS t; REPAIR TABLE \"jobs.ovdata\" FORCEINDEXREBUILD; OPTIMIZE TABLE t ON i NOBACKUP",
    "START TRANSACTION WITH a, MEMORY\\b; COMMIT WORK FLUSH; ROLLBACK WORK; SELECT @@IDENTITY",
};

// Pieces for the mutator: quotes, brackets and comment marks that can be left unclosed, keywords
// that can land out of place, a number too large for 32 bits, and two bytes outside ASCII.
const char* const kFragments[] = {
    "(",       ")",       "'",        "\"",       "[",         "]",         "#",     "--",     "/*",    "*/",
    "\r\n",    ",",       ";",        "?",        ".",         "\\",        "@",     " SELECT ", " FROM ", " WHERE ",
    " IN (",   " JOIN ",  " ON ",     " UNION ",  " ORDER BY ", " GROUP BY ", " TOP ", " COMMIT ", " INTERVAL ",
    " FLUSH ", " AS ",    " INTO ",   " VALUES ", " SET ",     " = ",       " AND ", " NOT ",  " NULL ",
    " TABLE ", " INDEX ", " PRIMARY KEY ", " DEFAULT ", " DELIMITER ", " EXCLUSIVE ", " FULL ", " 1 ",
    " 99999999999 ", "\x80\xFF",
};

class StatementRandom : public ::testing::Test {
 protected:
  // The seeds name their tables with this extension.
  StatementRandom() { engine_.Settings.TableDataExtension = ".ovdata"; }
  TOVDBEngineManager engine_;
};

TEST_F(StatementRandom, MutatedStatementsPrepareOrGiveParsingErrors) {
  // The fixed seed makes each run draw the same texts, so the two counts checked below do not vary
  // by chance. Editing the seeds or fragments changes the texts and can move those counts.
  test::TextMutator m(20241217, {.Fragments = kFragments, .EraseMax = 12, .CopyMax = 24});
  int refused = 0, prepared = 0;
  // The 14 seeds are taken in turn, so 6000 rounds mutate each of them at least 428 times.
  for (int round = 0; round < 6000; ++round) {
    // Drawn in its own statement, before the Below call that follows: both use the same generator,
    // and as arguments of one call their order would be unspecified.
    const std::string text = m.Mutate(kSeeds[static_cast<size_t>(round) % std::size(kSeeds)]);
    (RunStatement(static_cast<uint8_t>(m.Below(256)), text) ? refused : prepared)++;
  }
  // Both outcomes occur, so both the representation and the error paths
  // were walked.
  EXPECT_GT(refused, 2000);
  EXPECT_GT(prepared, 300);
  // A seed that stopped parsing would only feed text that was bad before any mutation, so each one
  // must still give 0 as it stands.
  for (const char* seed : kSeeds) EXPECT_EQ(RunStatement(0, seed), 0) << seed;
}

TEST_F(StatementRandom, DeeplyNestedSubQueriesAreRefusedNotOverflowed) {
  // Depth 1 with closing gives "SELECT a FROM t WHERE a IN (SELECT a FROM t WHERE a = 1)". Without
  // closing, the text ends after "= 1" with every parenthesis still open.
  auto nested = [](int depth, bool close) {
    std::string text = "SELECT a FROM t WHERE a";
    for (int i = 0; i < depth; ++i) text += " IN (SELECT a FROM t WHERE a";
    text += " = 1";
    if (close)
      for (int i = 0; i < depth; ++i) text += ")";
    return text;
  };
  test::RunOnSmallStack(4096 * 1024, [&] {
    // Forty levels must still parse on this 4 MiB stack, so a nesting limit cannot be set below
    // that.
    EXPECT_EQ(RunStatement(0, nested(40, true)), 0);
    for (int depth : {300, 2000}) {
      // The closed form is well formed, so only its depth can be the reason for refusal; the open
      // form also lacks its parentheses.
      EXPECT_EQ(RunStatement(0, nested(depth, true)), 1) << depth;
      EXPECT_EQ(RunStatement(0, nested(depth, false)), 1) << depth;
    }
  });
}

// The seeds of the fuzz target stay valid inputs.
TEST_F(StatementRandom, FuzzCorpusReplays) {
  int inputs = 0, prepared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OV_SQL_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The call gives 1 for refused input and 0 for input that parses, so subtracting from 1 counts
    // the parsed ones.
    prepared += 1 - test::RunStatementFuzzInput(data.data(), data.size());
    ++inputs;
  }
  EXPECT_GE(inputs, 10);
  // Each entry of the directory counts, so a further seed that does not parse breaks this
  // equality.
  EXPECT_EQ(prepared, inputs - 1);  // one seed ends early on purpose
}

}  // namespace
}  // namespace ov::dbengine
