// Join ordering: random INNER join chains give the same rows whatever the
// driver (and the same as SQLite), the fax server's own joins are
// unchanged by it, the "Join Ordering" plan section of each case, and an
// UPDATE or DELETE over joins changing its own table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

using RowList = std::vector<std::string>;

// Runs each query against the engine and, where a test asks for it, against an in-memory SQLite
// database holding the same integer tables. Rows are compared as sorted text, so two plans that
// deliver the same rows in a different sequence count as equal, while a lost or doubled row still
// shows.
class JoinOrderingTest : public test::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    ASSERT_EQ(sqlite3_open(":memory:", &twin_), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(twin_);
    QueryFixture::TearDown();
  }

  // An integer table in both engines: columns k, v, w; an index on each
  // column named in Indexed.
  void MakeIntTable(const std::string& name, const std::vector<std::array<int32_t, 3>>& rows,
                    const std::string& indexed = "") {
    std::vector<TIndex> indexes;
    static const char* kNames[] = {"ByK", "ByV", "ByW"};
    // Column numbers start at 1, so "kw" yields ByK on column 1 and ByW on column 3. An empty
    // string leaves the table without indexes.
    for (int16_t c = 0; c < 3; ++c)
      if (indexed.find("kvw"[c]) != std::string::npos) indexes.push_back({kNames[c], {static_cast<int16_t>(c + 1)}});
    MakeTable(name, {{"k", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}, {"w", FIELD_INTEGER, 0}}, indexes,
              [&](TOVDBCursor& c, uint8_t* b, int row) {
                // Returning false ends the filling, so an empty row list makes an empty table.
                if (row >= static_cast<int>(rows.size())) return false;
                for (int n = 0; n < 3; ++n) c.PutField(n + 1, b, false, false, &rows[static_cast<size_t>(row)][n]);
                return true;
              });
    // The twin gets no indexes: they could change how SQLite finds the rows but not which rows it
    // returns.
    Twin("CREATE TABLE " + name + " (k INTEGER, v INTEGER, w INTEGER)");
    for (const auto& r : rows)
      Twin("INSERT INTO " + name + " VALUES (" + std::to_string(r[0]) + "," + std::to_string(r[1]) + "," +
           std::to_string(r[2]) + ")");
  }

  void Twin(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(twin_, sql.c_str(), nullptr, nullptr, &error);
    ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
  }

  RowList TwinRows(const std::string& sql) {
    RowList out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(twin_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // If the prepare failed, st is still null: the loop is skipped and sqlite3_finalize accepts
    // the null.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int k = 0; k < sqlite3_column_count(st); ++k) {
        // NULL becomes "-" and columns are joined by "|", for example "3|memo1|-". This has to
        // match the text SortedRows builds for the engine, or equal rows would compare as
        // different.
        const unsigned char* t = sqlite3_column_text(st, k);
        line += (k ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "-");
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    // Without an ORDER BY neither engine promises a sequence. Sorting keeps duplicates, so their
    // number is compared too.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The rows of a canned SELECT, sorted, and its plan.
  RowList Rows(const std::string& sql, std::string* plan = nullptr) {
    Prepare(sql, false);
    TOVDBCursor* c = nullptr;
    // The last argument asks for the plan, which Execute returns as text; it is requested only
    // when the caller has somewhere to put it.
    const std::string text = statement_->Execute(c, 0, nullptr, 0, {}, {}, plan != nullptr);
    if (plan) *plan = text;
    return SortedRows(c);
  }

  // The "Join Ordering" section up to the next heading, wrapped lines
  // joined again, the numbers masked.
  static std::string OrderingSection(const std::string& plan) {
    // The first match is the section's own heading. "Optimized Join Ordering" ends in the same
    // words but comes later, so it stays inside the section.
    const size_t from = plan.find("Join Ordering\r\n");
    if (from == std::string::npos) return "(none)";
    size_t to = plan.find("Join Execution\r\n", from);
    // With no Join Execution heading after it, the section runs to the end of the plan.
    if (to == std::string::npos) to = plan.size();
    // Each run of digits becomes one "#", so 5 and 12 look alike and expected texts need not
    // follow row counts or costs.
    return std::regex_replace(Unwrapped(plan.substr(from, to - from)), std::regex("[0-9]+"), "#");
  }
  static std::string Unwrapped(const std::string& plan) {
    // The order of the two replacements matters. A wrapped line ends in a space before its line
    // break, and that pair must become one space first; if every break were turned into a newline
    // beforehand, the wraps could no longer be told from real line ends.
    return std::regex_replace(std::regex_replace(plan, std::regex(" \r\n"), " "), std::regex("\r\n"), "\n");
  }

  sqlite3* twin_ = nullptr;
};

TEST_F(JoinOrderingTest, RandomInnerJoinChainsGiveTheSameRowsWhateverTheDriver) {
  // The fixed seed repeats the same tables and queries on each run, so a failing round can be run
  // again.
  std::mt19937 random(20261218);
  // pick(n) gives 0 to n - 1. All choices draw from this one generator, so adding or removing a
  // single call changes every later table and query, and with them the number of reordered rounds
  // checked at the end.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int reordered = 0;
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    // Two to four tables.
    const int tables = 2 + pick(3);
    std::vector<std::string> names;
    for (int t = 0; t < tables; ++t) {
      // The round is part of the name because the tables of earlier rounds are still there.
      const std::string name = "r" + std::to_string(round) + "_" + std::to_string(t);
      names.push_back(name);
      // About one table in four gets 0 to 2 rows and the others 0 to 24. The uneven sizes give the
      // optimizer a reason to change the driver, and empty tables are covered as well.
      std::vector<std::array<int32_t, 3>> rows(static_cast<size_t>(pick(4) == 0 ? pick(3) : pick(25)));
      // The narrow ranges, 0 to 5 and 0 to 3, make matches and duplicate keys frequent, so the
      // joins seldom come out empty merely by chance.
      for (auto& r : rows) r = {pick(6), pick(4), pick(6)};
      std::string indexed;
      for (char c : std::string("kvw"))
        if (pick(2)) indexed += c;
      MakeIntTable(name, rows, indexed);
    }
    // A chain: each table joined to an earlier one, on random columns;
    // either JOIN ... ON or a comma join in WHERE.
    const bool comma = pick(3) == 0;
    std::string select = "SELECT ", from, where;
    for (int t = 0; t < tables; ++t) {
      const std::string c = "t" + std::to_string(t);
      select += std::string(t ? ", " : "") + c + ".k, " + c + ".v, " + c + ".w";
      if (t == 0) {
        from = names[0] + " t0";
        continue;
      }
      // The left side is one of tables 0 to t - 1, so an ON clause names only tables already
      // declared, and every table is linked to the rest. Table 2 may hang from table 0 or from
      // table 1, which gives stars as well as straight chains.
      const std::string left = "t" + std::to_string(pick(t));
      const std::string on = left + "." + "kvw"[pick(3)] + " = " + c + "." + "kvw"[pick(3)];
      if (comma) {
        from += ", " + names[static_cast<size_t>(t)] + " " + c;
        where += (where.empty() ? "" : " AND ") + on;
      } else {
        from += " INNER JOIN " + names[static_cast<size_t>(t)] + " " + c + " ON " + on;
      }
    }
    // About half of the tables also get a range filter such as t1.v >= 2, so the rows a table
    // contributes can differ from the rows it holds.
    for (int t = 0; t < tables; ++t)
      if (pick(2))
        where += std::string(where.empty() ? "" : " AND ") + "t" + std::to_string(t) + "." + "kvw"[pick(3)] +
                 (pick(2) ? " < " : " >= ") + std::to_string(pick(5));
    // A comma join always has a condition here, as there are at least two tables. An INNER JOIN
    // without filters leaves where empty, and then the keyword must be left out too.
    const std::string sql = select + " FROM " + from + (where.empty() ? "" : " WHERE " + where);
    SCOPED_TRACE(sql);
    std::string plan;
    const RowList ordered = Rows(sql, &plan);
    // This heading appears only when the optimizer kept a changed order. With 20 rounds, at least
    // 4 must show it.
    if (plan.find("Optimized Join Ordering") != std::string::npos) ++reordered;
    // The clause is engine syntax and goes at the very end of the statement; SQLite gets the text
    // without it.
    EXPECT_EQ(ordered, Rows(sql + " NOJOINOPTIMIZE"));
    EXPECT_EQ(ordered, TwinRows(sql));
  }
  // The check means something only when drivers did change.
  EXPECT_GE(reordered, rounds / 5);
}

TEST_F(JoinOrderingTest, TheFaxServersJoinsGiveTheSameRowsWithAndWithoutOrdering) {
  // The inbox grid: two LEFT OUTER JOINs on the unique id.
  MakeTable("ovsrecv", {{"RF_INDEX", FIELD_INTEGER, 0}, {"RF_UNIQUEID", FIELD_STRING, 38}, {"FOLDER", FIELD_STRING, 20}},
            {}, [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 30) return false;
              const std::string id = "id" + std::to_string(row);
              c.PutField(1, b, false, false, &row);
              // FOLDER is never filled and so reads as NULL, which is why the WHERE below keeps
              // all 30 rows.
              c.PutField(2, b, false, false, id.c_str());
              return true;
            });
  MakeTable("ovsrecvmemo", {{"RF_UNIQUEID", FIELD_STRING, 38}, {"RF_MEMO", FIELD_STRING, 40}}, {{"ByUid", {1}}},
            [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 4) return false;
              // Memos go to id0, id3, id6 and id9, and the callers below to id0 and id5. Row 0
              // therefore has both, row 3 only a memo and row 5 only a caller.
              const std::string id = "id" + std::to_string(row * 3), memo = "memo" + std::to_string(row);
              c.PutField(1, b, false, false, id.c_str());
              c.PutField(2, b, false, false, memo.c_str());
              return true;
            });
  MakeTable("callerid", {{"RF_UNIQUEID", FIELD_STRING, 38}, {"CALLERID_NAME", FIELD_STRING, 40}}, {{"ByUid", {1}}},
            [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 2) return false;
              const std::string id = "id" + std::to_string(row * 5), name = "caller" + std::to_string(row);
              c.PutField(1, b, false, false, id.c_str());
              c.PutField(2, b, false, false, name.c_str());
              return true;
            });
  const std::string inbox =
      "SELECT Inbox.RF_INDEX, Memo.RF_MEMO, callid.CALLERID_NAME FROM ovsrecv Inbox "
      "LEFT OUTER JOIN ovsrecvmemo Memo ON Inbox.RF_UNIQUEID = Memo.RF_UNIQUEID "
      "LEFT OUTER JOIN callerid callid ON Inbox.RF_UNIQUEID = callid.RF_UNIQUEID WHERE Inbox.FOLDER IS NULL";
  std::string plan;
  const RowList rows = Rows(inbox, &plan);
  // Each id occurs at most once in either right table, so the outer joins neither add nor drop
  // inbox rows.
  EXPECT_EQ(rows.size(), 30u);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "3|memo1|-"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "0|memo0|caller0"), rows.end());
  EXPECT_NE(OrderingSection(plan).find("The joins are already in optimal order"), std::string::npos) << plan;
  EXPECT_EQ(rows, Rows(inbox + " NOJOINOPTIMIZE"));

  // The online service's sent list: a comma join; the job table, smaller,
  // becomes the driver.
  MakeTable("OVSSENT", {{"FS_INDEX", FIELD_INTEGER, 0}, {"SUBMIT_ID", FIELD_INTEGER, 0}, {"FS_DATESENT", FIELD_INTEGER, 0}},
            {{"BySubmit", {2}}}, [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 40) return false;
              // Two sent rows share each submit number: rows 16 and 17 both get 8. The dates fall
              // as the row number rises.
              const int32_t submit = row / 2, date = 1000 - row;
              c.PutField(1, b, false, false, &row);
              c.PutField(2, b, false, false, &submit);
              c.PutField(3, b, false, false, &date);
              return true;
            });
  MakeTable("iFaxJobs", {{"SUBMIT_ID", FIELD_INTEGER, 0}, {"iFax_JOBID", FIELD_INTEGER, 0}}, {{"BySubmit", {1}}},
            [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 5) return false;
              // The jobs have submit numbers 0, 4, 8, 12 and 16, each matching two sent rows,
              // hence the 10 joined rows below.
              const int32_t submit = row * 4, job = 700 + row;
              c.PutField(1, b, false, false, &submit);
              c.PutField(2, b, false, false, &job);
              return true;
            });
  const std::string sent =
      "SELECT * FROM OVSSENT, IFAXJOBS WHERE OVSSENT.SUBMIT_ID = IFAXJOBS.SUBMIT_ID ORDER BY OVSSENT.FS_DATESENT DESC";
  const RowList joined = Rows(sent, &plan);
  EXPECT_EQ(joined.size(), 10u);
  // Sent row 17 has submit 17 / 2 = 8 and date 1000 - 17 = 983, and job row 2 has submit 8 and
  // number 702. The OVSSENT columns still come first although the other table drives: reordering
  // must not change the column order of SELECT *.
  EXPECT_NE(std::find(joined.begin(), joined.end(), "17|8|983|8|702"), joined.end());
  // OVSSENT is the declared driver, so this text can come only from the optimized order. A table
  // without an alias is shown under its own name twice, spelled as in the query rather than as
  // created.
  EXPECT_NE(OrderingSection(plan).find("The driver table is the IFAXJOBS table (IFAXJOBS)\n\nThe IFAXJOBS table "
                                       "(IFAXJOBS) is joined to the OVSSENT table (OVSSENT)"),
            std::string::npos)
      << "the job table drives";
  EXPECT_EQ(joined, Rows(sent + " NOJOINOPTIMIZE"));
}

TEST_F(JoinOrderingTest, TheJoinOrderingSectionOfEachCase) {
  // big.v is not indexed.
  MakeIntTable("big", {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}}, "k");
  // small and twin hold the same two rows, so their counts tie; mid has three and big five. These
  // sizes decide which table is tried first as the driver, so adding rows here can change the
  // expected plans.
  MakeIntTable("small", {{2, 1, 0}, {3, 1, 0}}, "k");
  MakeIntTable("twin", {{2, 1, 0}, {3, 1, 0}}, "k");
  MakeIntTable("mid", {{2, 1, 0}, {3, 1, 0}, {4, 1, 0}}, "k");
  struct TCase {
    const char* sql;
    std::string section;
  };
  // Shared by two cases. The text includes the declared order, the hint and the optimized order,
  // in which the condition is turned round from b.k = s.k to s.k = b.k because small is now the
  // left side.
  const std::string reordered =
      "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the "
      "small table (s) with the INNER JOIN expression:\n\nb.k = s.k\n\nOptimizer will attempt to re-order the joins "
      "to a more optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
      "optimizer to leave the joins in their declared order\n\nOptimized Join Ordering\n"
      "-----------------------\n\nThe driver table is the small table (s)\n\nThe small table (s) is joined to the "
      "big table (b) with the INNER JOIN expression:\n\ns.k = b.k\n\n";
  // Each section is compared whole, so a change to the wording, the blank lines or the table order
  // in the plan shows up here. The tables were given their sizes for these cases: in the first,
  // small's 2 rows beat big's 5, while the filter b.k = 3 leaves big with 1 row against 2.
  const TCase cases[] = {
      // The smaller right table drives; its join back to big is served by
      // big's index.
      {"SELECT * FROM big b INNER JOIN small s ON b.k = s.k", reordered},
      // A filter counts: big filtered to one row keeps driving.
      {"SELECT * FROM big b INNER JOIN small s ON b.k = s.k WHERE b.k = 3",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the "
       "small table (s) with the INNER JOIN expression:\n\nb.k = s.k\n\nOptimizer will attempt to re-order the joins "
       "to a more optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
       "optimizer to leave the joins in their declared order\n\nThe joins are already in optimal order and cannot be "
       "optimized any further\n\n"},
      {"SELECT * FROM big b LEFT OUTER JOIN small s ON b.k = s.k",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the "
       "small table (s) with the LEFT OUTER JOIN expression:\n\nb.k = s.k\n\nOptimizer will attempt to re-order the "
       "joins to a more optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
       "optimizer to leave the joins in their declared order\n\nThe joins are already in optimal order and cannot be "
       "optimized any further\n\n"},
      {"SELECT * FROM big b INNER JOIN small s ON b.k = s.k NOJOINOPTIMIZE",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the "
       "small table (s) with the INNER JOIN expression:\n\nb.k = s.k\n\nThe joins have not been attempted to be "
       "optimized due to the inclusion of the NOJOINOPTIMIZE clause\n\n"},
      // Small would drive only through big's unindexed v: the level falls
      // from 2 to 0 and the change is undone.
      {"SELECT * FROM big b INNER JOIN small s ON b.v = s.k",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the "
       "small table (s) with the INNER JOIN expression:\n\nb.v = s.k\n\nOptimizer will attempt to re-order the joins "
       "to a more optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
       "optimizer to leave the joins in their declared order\n\nThe joins are already in optimal order and cannot be "
       "optimized any further\n\n"},
      // With small driving the level would fall from 2 to 1: undone, and
      // the next smaller table, mid, is tried and kept.
      {"SELECT * FROM big b INNER JOIN small s ON b.v = s.k INNER JOIN mid m ON b.k = m.k",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the small "
       "table (s) with the INNER JOIN expression:\n\nb.v = s.k\n\nThe big table (b) is joined to the mid table (m) "
       "with the INNER JOIN expression:\n\nb.k = m.k\n\nOptimizer will attempt to re-order the joins to a more "
       "optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave "
       "the joins in their declared order\n\nOptimized Join Ordering\n-----------------------\n\nThe driver table is "
       "the mid table (m)\n\nThe mid table (m) is joined to the big table (b) with the INNER JOIN expression:\n\n"
       "m.k = b.k\n\nThe big table (b) is joined to the small table (s) with the INNER JOIN expression:\n\nb.v = "
       "s.k\n\n"},
      // Equal counts: twin, listed before small, drives.
      {"SELECT * FROM big b INNER JOIN twin t ON b.k = t.k INNER JOIN small s ON b.k = s.k",
       "Join Ordering\n-------------\n\nThe driver table is the big table (b)\n\nThe big table (b) is joined to the twin "
       "table (t) with the INNER JOIN expression:\n\nb.k = t.k\n\nThe big table (b) is joined to the small table (s) "
       "with the INNER JOIN expression:\n\nb.k = s.k\n\nOptimizer will attempt to re-order the joins to a more "
       "optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave "
       "the joins in their declared order\n\nOptimized Join Ordering\n-----------------------\n\nThe driver table is "
       "the twin table (t)\n\nThe twin table (t) is joined to the big table (b) with the INNER JOIN expression:\n\n"
       "t.k = b.k\n\nThe big table (b) is joined to the small table (s) with the INNER JOIN expression:\n\nb.k = "
       "s.k\n\n"},
      // JOINOPTIMIZECOSTS changes the Join Execution lines only.
      {"SELECT * FROM big b INNER JOIN small s ON b.k = s.k JOINOPTIMIZECOSTS", reordered},
      // An ORDER BY with TOP that the driver's index serves: no ordering.
      {"SELECT * FROM big b INNER JOIN small s ON b.k = s.k ORDER BY b.k TOP 3", "(none)"},
  };
  const std::string costs =
      "Join Execution\n--------------\n\nCosts ARE being taken into account when executing this join\nRemove the "
      "JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to stop considering costs "
      "when optimizing this join\n\n";
  const std::string noCosts =
      "Join Execution\n--------------\n\nCosts ARE NOT being taken into account when executing this join\nUse the "
      "JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the optimizer to consider costs when "
      "optimizing this join\n\n";
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string plan;
    const RowList rows = Rows(k.sql, &plan);
    EXPECT_EQ(OrderingSection(plan), k.section);
    // NOJOINOPTIMIZE does not contain this longer word, so that case correctly expects the text
    // saying costs are not considered.
    const bool withCosts = std::string(k.sql).find("JOINOPTIMIZECOSTS") != std::string::npos;
    // Checked in the whole plan rather than in the section, which ends just before Join Execution.
    // It holds for the "(none)" case too.
    EXPECT_NE(Unwrapped(plan).find(withCosts ? costs : noCosts), std::string::npos) << plan;
    // SQLite does not know these clauses, so they are cut out. Dropping TOP 3 is harmless only
    // because that join yields just two rows, for k = 2 and k = 3; with more than three matches
    // the two sides would differ.
    EXPECT_EQ(rows, TwinRows(std::regex_replace(k.sql, std::regex(" NOJOINOPTIMIZE| JOINOPTIMIZECOSTS| TOP 3"), "")));
  }
}

TEST_F(JoinOrderingTest, ASecondExecutionStartsFromTheOrderChosen) {
  MakeIntTable("big", {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}}, "k");
  MakeIntTable("small", {{2, 1, 0}, {3, 1, 0}}, "k");
  const std::string sql = "SELECT * FROM big b INNER JOIN small s ON b.k = s.k";
  // Prepared once and executed twice: the order chosen by the first run has to survive in the
  // statement for the second run to start from it. Preparing again inside the loop would bring
  // back the declared order.
  Prepare(sql, false);
  std::string sections[2];
  RowList rows[2];
  for (int run = 0; run < 2; ++run) {
    TOVDBCursor* c = nullptr;
    sections[run] = OrderingSection(statement_->Execute(c, 0, nullptr, 0, {}, {}, true));
    rows[run] = SortedRows(c);
  }
  EXPECT_NE(sections[0].find("Optimized Join Ordering"), std::string::npos) << sections[0];
  // small is now listed as the driver from the outset, with the condition already turned round,
  // and no optimized section follows because nothing better is found.
  EXPECT_EQ(sections[1],
            "Join Ordering\n-------------\n\nThe driver table is the small table (s)\n\nThe small table (s) is joined "
            "to the big table (b) with the INNER JOIN expression:\n\ns.k = b.k\n\nOptimizer will attempt to re-order "
            "the joins to a more optimal order\nUse the NOJOINOPTIMIZE clause at the end of the SQL statement to force "
            "the optimizer to leave the joins in their declared order\n\nThe joins are already in optimal order and "
            "cannot be optimized any further\n\n");
  // SQLite runs the declared order, so this also shows that big's columns still come first after
  // the reordering.
  EXPECT_EQ(rows[0], TwinRows(sql));
  EXPECT_EQ(rows[1], rows[0]);
}

TEST_F(JoinOrderingTest, UpdateAndDeleteKeepTheirTargetAsTheDriver) {
  // t, the target, is the largest table and s, joined through u, the
  // smallest: a re-rooting onto s would walk (and change) s's rows.
  struct TCase {
    const char* sql;
    // The rows of t expected after the statement, as sorted k|v|w text. They are written out by
    // hand, since these statements are not run in SQLite.
    RowList target;
  };
  // u has k and v from 1 to 4 and s only the value 1, so u.v = s.v holds for a single row of u. In
  // the first case nothing ties t to the others, so all five rows change. In the second, u.v >= 3
  // reaches t rows 3 and 4, and row 5 has no partner. The third and fourth touch only row 1, and
  // the last deletes rows 4 and 5.
  const TCase cases[] = {
      {"UPDATE t SET w = 9 FROM t, u, s WHERE u.v = s.v", {"1|1|9", "2|2|9", "3|3|9", "4|4|9", "5|5|9"}},
      {"UPDATE t SET w = 8 FROM t, u WHERE t.k = u.k AND u.v >= 3", {"1|1|0", "2|2|0", "3|3|8", "4|4|8", "5|5|0"}},
      {"UPDATE t SET w = 7 FROM t INNER JOIN u ON t.k = u.k INNER JOIN s ON u.v = s.v",
       {"1|1|7", "2|2|0", "3|3|0", "4|4|0", "5|5|0"}},
      {"DELETE FROM t, u, s WHERE t.k = u.k AND u.v = s.v", {"2|2|0", "3|3|0", "4|4|0", "5|5|0"}},
      {"DELETE FROM t, u, s WHERE u.v = s.v AND t.k > 3", {"1|1|0", "2|2|0", "3|3|0"}},
  };
  int round = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.sql);
    // Each case gets its own set of tables, because the one before it has changed or deleted rows.
    const std::string n = "_" + std::to_string(round++);
    MakeIntTable("t" + n, {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}, {5, 5, 0}}, "k");
    MakeIntTable("u" + n, {{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}}, "kv");
    MakeIntTable("s" + n, {{1, 1, 0}}, "kv");
    // Only t, u and s standing as whole words are renamed: in the first round t.k becomes t_0.k,
    // while SET and FROM stay as they are. The underscore also ends the group reference; a bare
    // digit after $1 could be read as part of the group number.
    const std::string sql = std::regex_replace(k.sql, std::regex("\\b([tus])\\b"), "$1" + n);
    Prepare(sql, false);
    TOVDBCursor* c = nullptr;
    const std::string plan = statement_->Execute(c, 0, nullptr, 0, {}, {}, true);
    // The leading "order" is the last word of the NOJOINOPTIMIZE hint. Matching across it shows
    // that the optimizer was active and went straight to keeping the declared order, with no
    // optimized section in between.
    EXPECT_NE(OrderingSection(plan).find("order\n\nThe joins are already in optimal order and cannot be optimized "
                                         "any further\n\n"),
              std::string::npos)
        << plan;
    EXPECT_EQ(Rows("SELECT * FROM t" + n), k.target);
    // u and s must come out exactly as they were filled. Had another table become the driver, the
    // update or delete would have shown up in its rows.
    EXPECT_EQ(Rows("SELECT * FROM u" + n), RowList({"1|1|0", "2|2|0", "3|3|0", "4|4|0"}));
    EXPECT_EQ(Rows("SELECT * FROM s" + n), RowList({"1|1|0"}));
  }
}

}  // namespace
}  // namespace ov::dbengine
