// Source tables of a statement on a session's database: the join walk
// against SQLite on random tables, column binding, deleted records, plan
// lines, LASTAUTOINC's identity tables, custom-function parameter names,
// open failures and a long OR chain on a small stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// Drives a statement's query manager stage by stage on tables in a temporary directory and checks
// what each stage leaves behind. PrepareGraph opens the tables and builds the join graph in a
// fixed order of calls; Distribution then shows where each condition went, and Walk lists the
// joined rows. TSqlite holds the same rows and supplies the expected joins. Rows are identified by
// RecordID, which is the insertion position counted from 1. The fixture keeps one statement at a
// time, so a query manager returned by Prepare must not be used after the next Prepare.
struct TRow {
  int32_t K = 0;
  int32_t V = 0;
};

class SourceTableTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Registers a single function, Pick, with one INTEGER parameter and an INTEGER result.
    engine_.Hooks.FunctionLoader = [](TCustomFunctionTable& table, int) {
      auto d = std::make_unique<TOVDBCustomFunctionDef>();
      d->Name = "Pick";
      d->ResultType = FIELD_INTEGER;
      d->Params = {{FIELD_INTEGER, 0}};
      table.push_back(std::move(d));
      return true;
    };
    // Stands behind Pick and returns its argument unchanged. It also records the name of the
    // parameter field on each call, so a test can see what the engine calls it.
    engine_.Hooks.CustomFunction = [this](TOVDBCustomFunctionCall& call) {
      const auto* d = static_cast<const TOVDBFieldDescriptor*>(call.ParamData);
      const auto* record = static_cast<const uint8_t*>(call.ParamRecord);
      // The name is length-prefixed: byte 0 holds the length and the characters follow it.
      paramNames_.emplace_back(reinterpret_cast<const char*>(d[0].Name) + 1, d[0].Name[0]);
      call.HasResult = true;
      // The value begins one byte after the field's offset, so the four bytes of the INTEGER lie
      // at offset + 1 to offset + 4. The end of the range is exclusive, hence + 5.
      call.Result.assign(record + d[0].Offset + 1, record + d[0].Offset + 5);
    };
    engine_.Startup("source_tables_test.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", tmp_.path(), false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
  }
  void TearDown() override {
    // The statement goes first: it works through host_ and may still have cursors open on the
    // database that is closed next.
    statement_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
  }

  // A table of K and V (integers, K indexed when asked) holding the rows in
  // order, so that row i has RecordID i + 1.
  void MakeTable(const std::string& name, const std::vector<TRow>& rows, bool indexK = false, bool autoInc = false) {
    TOVDBCursor c(*db_);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"K", FIELD_INTEGER, 0}, {"V", FIELD_INTEGER, 0}, {"N", FIELD_INTEGER, 0}});
    // N is not written by the loop below, so with this subtype the engine numbers it: three rows
    // give 1, 2 and 3.
    if (autoInc) d.Columns[2].SubType = SUBTYPE_AUTOINC;
    if (indexK) {
      // Secondary indexes are numbered from 1 and the count must agree with the slots filled.
      d.Indexes[1] = test::IndexOn("ByK", {1}, false);
      d.SecondaryIndexCount = 1;
    }
    d.IndexPageSize = 1024;
    c.CreateTable(d, true, true);
    for (const TRow& r : rows) {
      // A fresh buffer for each row keeps values of the previous record out, and InitRecord sets
      // the state of the fields that are not written, such as N.
      std::vector<uint8_t> buffer(c.GetRecordSize());
      c.InitRecord(buffer.data());
      c.PutField(1, buffer.data(), false, false, &r.K);
      c.PutField(2, buffer.data(), false, false, &r.V);
      c.AppendRecord(buffer.data());
    }
    c.Close(false);
  }

  // A table of one column K of Type (SMALLINT, INTEGER or FLOAT), indexed
  // when asked, holding the values in order.
  void MakeTypedTable(const std::string& name, uint8_t type, const std::vector<double>& values, bool indexK) {
    TOVDBCursor c(*db_);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"K", type, 0}});
    if (indexK) {
      d.Indexes[1] = test::IndexOn("ByK", {1}, false);
      d.SecondaryIndexCount = 1;
    }
    d.IndexPageSize = 1024;
    c.CreateTable(d, true, true);
    for (const double v : values) {
      std::vector<uint8_t> buffer(c.GetRecordSize());
      c.InitRecord(buffer.data());
      const auto i16 = static_cast<int16_t>(v);
      const auto i32 = static_cast<int32_t>(v);
      // PutField takes an untyped pointer, so it must point at a value of the column's own type
      // and width.
      const void* value = type == FIELD_SMALLINT ? static_cast<const void*>(&i16)
                          : type == FIELD_INTEGER ? static_cast<const void*>(&i32)
                                                  : static_cast<const void*>(&v);
      c.PutField(1, buffer.data(), false, false, value);
      c.AppendRecord(buffer.data());
    }
    c.Close(false);
  }

  TOVDBQueryManager& Prepare(const std::string& sql) {
    statement_ = std::make_unique<TOVDBStatementManager>(*host_);
    // The tables are not opened here. Tests use the gap before OpenSourceTables to change the
    // query manager, for example its LocaleCode or a table's Exclusive flag.
    statement_->Parse(sql, 1, 1);
    return *statement_->QueryManager();
  }

  // Binds a condition the statement parsed to the source tables.
  void Bind(TOVDBQueryManager& q, TOVDBExprToken* condition) {
    // Must come before Verify, which finds the columns of the condition through the installed
    // resolver.
    q.InstallColumnResolver(&TOVDBQueryManager::ResolveConditionColumn);
    statement_->Verifier()->Verify(condition, true, false);
  }

  // Opens the statement's tables and builds its join graph as preparation
  // does: UPDATE and DELETE extract their WHERE joins before the WHERE is
  // verified.
  TOVDBQueryManager& PrepareGraph(const std::string& sql) {
    TOVDBQueryManager& q = Prepare(sql);
    const bool select = q.StatementKind == STMT_SELECT;
    q.OpenSourceTables();
    q.AllocateRecordBuffers();
    q.ChainSourceTables();
    q.ApplyJoinExpressions(true);
    q.RewriteRightOuterJoins();
    if (q.HasWhere) {
      if (select) q.VerifyCondition(q.WhereCondition, true);
      // Joins written in WHERE are taken out before the tables are sorted, because they add links
      // that the order depends on: "FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k" ends up as c,
      // b, a.
      q.ExtractWhereJoins(q.NoWhereJoins);
    }
    q.SortSourceTables();
    q.RenumberSourceTables();
    q.CheckJoinTargets();
    // For UPDATE and DELETE this is the first verification of WHERE, and it sees just what the
    // extraction above has left there.
    if (!select && q.HasWhere) q.VerifyCondition(q.WhereCondition, true);
    if (q.HasJoinedRowCondition) q.VerifyCondition(q.JoinedRowCondition, true);
    if (q.MultipleTables) {
      q.VerifyJoinConditions(true);
      q.SplitJoinConditions();
      if (q.HasWhere) q.ExtractWhereJoins(q.NoWhereJoins);
    }
    return q;
  }

  // What the graph made of the conditions: each join as
  // "left>right kind: condition", then what stayed in WHERE and the
  // joined-row condition.
  static std::string Distribution(TOVDBQueryManager& q) {
    std::string out;
    // Indexed by JoinKind. "chain" links two tables that stand side by side in FROM without a
    // condition joining them.
    static const char* const kKinds[] = {"chain", "inner", "left", "right"};
    for (int32_t i = 0; i < q.SourceTables.Count(); ++i) {
      const TOVDBSourceTable* t = q.SourceTables[i];
      for (int32_t j = 0; j < t->Joins.Count(); ++j) {
        // The join is listed under its left table, so the text reads in the order of the sorted
        // graph, not in that of the FROM clause.
        const TOVDBJoin* join = t->Joins[j];
        out += t->CorrelationName + ">" + join->RightTable->CorrelationName + " " + kKinds[join->JoinKind];
        if (join->Condition) out += ": " + ExprToText(join->Condition);
        out += "; ";
      }
    }
    for (int32_t i = 0; i < q.SourceTables.Count(); ++i) {
      const TOVDBSourceTable* t = q.SourceTables[i];
      if (t->RowCondition) out += "row " + t->CorrelationName + ": " + ExprToText(t->RowCondition) + "; ";
    }
    // The single-table parts of WHERE as they are handed out.
    q.DistributeWhereConditions(true, [&](bool, TOVDBExprToken* part, TOVDBSourceTable* table) {
      out += "where " + table->CorrelationName + ": " + ExprToText(part) + "; ";
    });
    if (q.JoinedRowCondition) out += "joined: " + ExprToText(q.JoinedRowCondition) + "; ";
    return out;
  }

  // Every joined row as the RecordIDs of the tables in order, 0 for the
  // missing side of an outer join; sorted.
  static std::vector<std::vector<int32_t>> Walk(TOVDBQueryManager& q, bool backwards = false) {
    std::vector<std::vector<int32_t>> rows;
    // The walk starts at whatever table drives now, so it can be repeated after the driver has
    // changed.
    TOVDBSourceTable* driver = q.DrivingTable();
    // The limit on rows ends a walk that keeps producing rows by going round in circles, so that
    // the test fails instead of hanging.
    for (bool found = backwards ? driver->LastJoined() : driver->FirstJoined(); found && rows.size() < 100000;
         found = backwards ? driver->PriorJoined() : driver->NextJoined()) {
      // What stays in WHERE and the joined-row condition hold per joined row.
      if (q.JoinedRowCondition && !q.EvaluateJoinedRowCondition()) continue;
      if (q.WhereCondition) {
        // The tree is evaluated against the record buffers of the current joined row, so this has
        // to be done anew for each one.
        q.EvaluateSourceTree(q.WhereCondition);
        // A condition that is null rejects the row just as a false one does, as WHERE demands.
        if (q.WhereCondition->IsNull || q.WhereCondition->ValueAs<int16_t>() == 0) continue;
      }
      // By the tables as written, not as the graph ordered them.
      std::vector<int32_t> ids(static_cast<size_t>(q.SourceTables.Count()));
      for (int32_t i = 0; i < q.SourceTables.Count(); ++i) {
        const TOVDBSourceTable* t = q.SourceTables[i];
        // TableNumber is the place in the FROM clause, counted from 1. If the graph has put b
        // ahead of a, the RecordID of a still lands in ids[0].
        ids[static_cast<size_t>(t->TableNumber - 1)] = t->HasRow() ? TOVDBCursor::GetRecordID(t->RecordBuffer) : 0;
      }
      rows.push_back(ids);
    }
    // Sorting takes out the effect of driver and direction. Duplicates are kept, so a joined row
    // that is delivered twice makes the comparison fail.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  std::unique_ptr<TOVDBStatementManager> statement_;
  std::vector<std::string> paramNames_;
};

// ---- The walk against SQLite ----

class TSqlite {
 public:
  // The database lives in memory and goes away with the object, so each round can create its
  // tables under the same names again.
  TSqlite() { sqlite3_open(":memory:", &db_); }
  ~TSqlite() { sqlite3_close(db_); }
  // ASSERT_EQ needs a function that returns void, and it leaves only Exec; a caller carries on
  // after a failed statement.
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  void MakeTable(const std::string& name, const std::vector<TRow>& rows) {
    // rid is stored as an ordinary column because it has to equal the RecordID that the engine
    // gives the same row, i + 1.
    Exec("CREATE TABLE " + name + " (rid INTEGER, k INTEGER, v INTEGER)");
    for (size_t i = 0; i < rows.size(); ++i)
      Exec("INSERT INTO " + name + " VALUES (" + std::to_string(i + 1) + ", " + std::to_string(rows[i].K) + ", " +
           std::to_string(rows[i].V) + ")");
  }
  // The rows of a query selecting RecordIDs, NULL as 0, sorted.
  std::vector<std::vector<int32_t>> Rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::vector<std::vector<int32_t>> rows;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      // Bad SQL is reported as a test failure and gives an empty result, so the comparison that
      // follows can still run.
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<int32_t> ids;
      // sqlite3_column_int returns 0 for NULL, which is what Walk writes for a missing side. Real
      // RecordIDs begin at 1, so the two cannot be confused.
      for (int i = 0; i < sqlite3_column_count(s); ++i) ids.push_back(sqlite3_column_int(s, i));
      rows.push_back(ids);
    }
    sqlite3_finalize(s);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SourceTableTest, JoinedRowsAreThoseOfSqliteOnRandomTables) {
  struct TCase {
    const char* ours;
    const char* theirs;  // selects the RecordIDs of the tables in order
  };
  // The two texts of a case are not always word for word the same. In "a LEFT OUTER JOIN b ...
  // INNER JOIN c ON b.v = c.v" the engine joins b and c beneath the outer join and keeps each row
  // of a, which SQLite has to be told with parentheses. For UPDATE and DELETE the second text is a
  // SELECT over the same joins, since only the joined rows are compared and nothing is changed.
  const TCase cases[] = {
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k", "SELECT a.rid, b.rid FROM a JOIN b ON a.k = b.k"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.v > 1",
       "SELECT a.rid, b.rid FROM a LEFT JOIN b ON a.k = b.k AND b.v > 1"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND a.v < 2",
       "SELECT a.rid, b.rid FROM a LEFT JOIN b ON a.k = b.k AND a.v < 2"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON a.k = c.k",
       "SELECT a.rid, b.rid, c.rid FROM a LEFT JOIN b ON a.k = b.k LEFT JOIN c ON a.k = c.k"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k INNER JOIN c ON b.v = c.v",
       "SELECT a.rid, b.rid, c.rid FROM a JOIN b ON a.k = b.k JOIN c ON b.v = c.v"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k INNER JOIN c ON b.v = c.v",
       "SELECT a.rid, b.rid, c.rid FROM a LEFT JOIN (b JOIN c ON b.v = c.v) ON a.k = b.k"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON a.v = c.v AND c.k <> b.v",
       "SELECT a.rid, b.rid, c.rid FROM a JOIN b ON a.k = b.k LEFT JOIN c ON a.v = c.v AND c.k <> b.v"},
      {"SELECT * FROM a, b WHERE a.k = b.k", "SELECT a.rid, b.rid FROM a, b WHERE a.k = b.k"},
      {"SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k AND a.v > 1",
       "SELECT a.rid, b.rid FROM a RIGHT JOIN b ON a.k = b.k AND a.v > 1"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k RIGHT OUTER JOIN c ON b.v = c.v",
       "SELECT a.rid, b.rid, c.rid FROM a JOIN b ON a.k = b.k RIGHT JOIN c ON b.v = c.v"},
      {"SELECT * FROM a, b, c WHERE a.k = b.k AND b.v = c.v AND a.v < 3",
       "SELECT a.rid, b.rid, c.rid FROM a, b, c WHERE a.k = b.k AND b.v = c.v AND a.v < 3"},
      {"SELECT * FROM a, b, c WHERE c.k = b.k AND a.v = c.v",
       "SELECT a.rid, b.rid, c.rid FROM a, b, c WHERE c.k = b.k AND a.v = c.v"},
      {"SELECT * FROM a, b WHERE a.k = b.k + 1 OR a.v = b.v",
       "SELECT a.rid, b.rid FROM a, b WHERE a.k = b.k + 1 OR a.v = b.v"},
      {"SELECT * FROM a, b WHERE a.k = b.k NOWHEREJOINS", "SELECT a.rid, b.rid FROM a, b WHERE a.k = b.k"},
      {"SELECT * FROM a, b, c", "SELECT a.rid, b.rid, c.rid FROM a, b, c"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.v = 1", "SELECT a.rid, b.rid FROM a LEFT JOIN b ON b.v = 1"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.k = 1", "SELECT a.rid, b.rid FROM a LEFT JOIN b ON b.k = 1"},
      {"SELECT * FROM a INNER JOIN b ON a.k < b.k", "SELECT a.rid, b.rid FROM a JOIN b ON a.k < b.k"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND a.v = 1",
       "SELECT a.rid, b.rid FROM a JOIN b ON a.k = b.k AND a.v = 1"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND b.v + a.v = 3",
       "SELECT a.rid, b.rid FROM a JOIN b ON a.k = b.k AND b.v + a.v = 3"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.v + a.v = 3",
       "SELECT a.rid, b.rid FROM a LEFT JOIN b ON a.k = b.k AND b.v + a.v = 3"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND 2 < a.v",
       "SELECT a.rid, b.rid FROM a LEFT JOIN b ON a.k = b.k AND 2 < a.v"},
      // A WHERE join into a table reached by a JOIN: re-rooted, no cycle.
      {"SELECT * FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k",
       "SELECT a.rid, c.rid, b.rid FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k"},
      {"UPDATE a SET v = 1 FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k",
       "SELECT a.rid, c.rid, b.rid FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k"},
      {"DELETE FROM a, b WHERE b.k = a.k", "SELECT a.rid, b.rid FROM a, b WHERE b.k = a.k"},
      {"SELECT * FROM d, a, c JOIN b ON c.k = b.k WHERE a.k = b.k",
       "SELECT d.rid, a.rid, c.rid, b.rid FROM d, a, c JOIN b ON c.k = b.k WHERE a.k = b.k"},
      {"UPDATE d SET v = 1 FROM d, a, c JOIN b ON c.k = b.k WHERE d.k = b.k",
       "SELECT d.rid, a.rid, c.rid, b.rid FROM d, a, c JOIN b ON c.k = b.k WHERE d.k = b.k"},
      {"SELECT * FROM d, a, b, c WHERE c.k = b.k AND a.v = c.v",
       "SELECT d.rid, a.rid, b.rid, c.rid FROM d, a, b, c WHERE c.k = b.k AND a.v = c.v"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k, c INNER JOIN d ON c.k = d.k WHERE a.v = d.v",
       "SELECT a.rid, b.rid, c.rid, d.rid FROM a JOIN b ON a.k = b.k, c JOIN d ON c.k = d.k WHERE a.v = d.v"},
  };
  std::mt19937 random(57);
  auto table = [&] {
    // Zero to six rows with K and V from 0 to 3: small enough for empty tables and unmatched rows,
    // narrow enough for repeated keys.
    std::vector<TRow> rows(random() % 7);
    for (TRow& r : rows) r = {static_cast<int32_t>(random() % 4), static_cast<int32_t>(random() % 4)};
    return rows;
  };
  int nonEmpty = 0, indexedPlans = 0, scannedPlans = 0;
  for (int round = 0; round < 12; ++round) {
    // Odd rounds index K in a, b and c, even rounds in d alone. A join between c and d therefore
    // has an index on exactly one side in each round.
    const bool indexed = round % 2 == 1;
    const std::vector<TRow> a = table(), b = table(), c = table(), d = table();
    MakeTable("a", a, indexed);
    MakeTable("b", b, indexed);
    MakeTable("c", c, indexed);
    MakeTable("d", d, !indexed);
    TSqlite lite;
    lite.MakeTable("a", a);
    lite.MakeTable("b", b);
    lite.MakeTable("c", c);
    lite.MakeTable("d", d);
    for (const TCase& k : cases) {
      SCOPED_TRACE(std::string(k.ours) + " round " + std::to_string(round));
      TOVDBQueryManager& q = PrepareGraph(k.ours);
      // Must be set before the first walk, because the walk builds the join filters and they write
      // the plan lines.
      statement_->GeneratePlan = true;
      const auto want = lite.Rows(k.theirs);
      nonEmpty += want.empty() ? 0 : 1;
      EXPECT_EQ(Walk(q), want);
      // Walking from the last joined row to the first must pass the same rows, including those
      // with a missing side.
      EXPECT_EQ(Walk(q, true), want) << "backwards";
      if (q.StatementKind != STMT_SELECT) {
        EXPECT_EQ(q.DrivingTable()->TableNumber, 1) << "the changed table drives";
      }
      // The equality on K is answered by the index where there is one.
      if (&k == &cases[0]) {
        // Looked at for the first case alone, a plain equality on K, where the presence of the
        // index on b decides the plan.
        const std::vector<std::string>& plan = *statement_->PlanLines();
        const bool optimized = std::find(plan.begin(), plan.end(), "is OPTIMIZED") != plan.end();
        const bool scanned = std::find(plan.begin(), plan.end(), "is UN-OPTIMIZED") != plan.end();
        // This also passes when the plan has neither line, as can happen when a table is empty.
        // The two counters, checked after the loops, make sure that both kinds of plan did turn
        // up.
        EXPECT_FALSE(indexed ? scanned : optimized);
        (indexed ? indexedPlans : scannedPlans) += optimized || scanned ? 1 : 0;
      }
      q.CloseSourceTables();
    }
  }
  // Guards against tables so sparse that the comparisons would mostly set one empty list against
  // another.
  EXPECT_GT(nonEmpty, 60) << "the random tables give joined rows";
  EXPECT_GT(indexedPlans, 0);
  EXPECT_GT(scannedPlans, 0);
}

// ---- The graph's decisions ----

TEST_F(SourceTableTest, ConditionsGoToJoinsWhereOrTheJoinedRowCondition) {
  // The tables stay empty, because these cases look at the graph and not at rows. Only the index
  // on b matters, as it decides what becomes of "b.k = 1" in an outer join.
  MakeTable("a", {});
  MakeTable("b", {}, true);  // K indexed
  MakeTable("c", {});
  MakeTable("d", {});
  MakeTable("e", {});
  struct TCase {
    const char* sql;
    const char* distribution;  // or the message
  };
  // Comparisons are turned so that the join's left table stands on the left, and the operator
  // turns with them: "b.v > a.v" in the join a>b reads "a.v < b.v". A case that begins with 11949
  // expects an error with that code, and the rest of the string is a part of its text.
  const TCase cases[] = {
      {"SELECT * FROM a, b WHERE a.k = b.k", "a>b inner: a.k = b.k; "},
      {"SELECT * FROM a, b WHERE b.k = a.k", "a>b inner: a.k = b.k; "},
      {"SELECT * FROM a, b WHERE a.k = b.k NOWHEREJOINS", "a>b chain; joined: a.k = b.k; "},
      {"SELECT * FROM a, b WHERE a.k = b.k + 1", "a>b chain; joined: a.k = b.k + 1; "},
      {"SELECT * FROM a, b WHERE a.k = b.k AND a.v = 1 AND b.v > a.v",
       "a>b inner: a.k = b.k AND a.v < b.v; where a: a.v = 1; "},
      {"SELECT * FROM a, b WHERE a.k = b.k OR a.v = 1", "a>b chain; joined: a.k = b.k OR a.v = 1; "},
      {"SELECT * FROM a, b WHERE NOT (a.k = b.k)", "a>b chain; joined: NOT a.k = b.k; "},
      {"SELECT * FROM a, b WHERE 1 = a.k", "a>b chain; where a: a.k = 1; "},
      {"SELECT * FROM a, b WHERE a.k = 1 AND a.v = 2 AND b.v = 3 AND 1 = 1",
       "a>b chain; where a: a.k = 1 AND a.v = 2; where b: b.v = 3; where a: 1 = 1; "},
      {"SELECT * FROM a, b WHERE (a.k = 1 OR a.v = 2) AND b.v = 3",
       "a>b chain; where a: a.k = 1 OR a.v = 2; where b: b.v = 3; "},
      {"SELECT * FROM a, b, c WHERE a.k = b.k AND b.v = c.v", "a>b inner: a.k = b.k; b>c inner: b.v = c.v; "},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.v = 1", "a>b left: a.k = b.k AND b.v = 1; "},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE a.v = b.v",
       "a>b left: a.k = b.k; joined: a.v = b.v; "},
      {"SELECT * FROM a INNER JOIN b ON b.k = a.k", "a>b inner: a.k = b.k; "},
      // A condition on the joined table alone stays for the index only.
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.v = 1", "a>b left; row b: b.v = 1; "},
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.k = 1", "a>b left: b.k = 1; "},
      // INNER joins keep only what compares two tables.
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND a.v = 1 AND NOT b.v = 2",
       "a>b inner: a.k = b.k; where a: a.v = 1; where b: NOT b.v = 2; "},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND (a.v = 1 OR a.v = b.v)",
       "a>b inner: a.k = b.k AND a.v = 1 OR a.v = b.v; "},  // the text adds no parentheses
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND b.v + a.v = 1", "a>b inner: a.k = b.k; row b: b.v + a.v = 1; "},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND 2 < a.v", "a>b left: a.k = b.k AND a.v > 2; "},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON a.k = c.k",
       "a>b left: a.k = b.k; a>c left: a.k = c.k; "},
      {"SELECT * FROM a RIGHT OUTER JOIN b ON a.k < b.k", "b>a left: b.k > a.k; "},
      {"UPDATE a SET v = 1 FROM a RIGHT OUTER JOIN b ON a.k = b.k",
       "11949 b table cannot be the target of a RIGHT OUTER JOIN"},
      {"SELECT * FROM a JOIN b ON b.k = b.v + a.k", "11949 JOIN clause expression for table b is invalid"},
      {"SELECT * FROM a JOIN b ON b.k = c.k JOIN c ON c.v = a.v",
       "11949 Table correlation name c in JOIN clause expression is invalid"},
      {"SELECT * FROM c, a LEFT OUTER JOIN b ON a.k = b.k WHERE c.v = b.v",
       "11949 Table correlation name b is the target of multiple join conditions in the WHERE or JOIN clause"},
      {"SELECT * FROM a, b, c WHERE (a.k = b.k) = (c.k = 1)",
       "11949 Internal error: cannot validate table correlation names involved in join"},
      // UPDATE and DELETE keep the changed table first.
      {"DELETE FROM a, b WHERE b.k = a.k", "a>b inner: a.k = b.k; "},
      {"UPDATE a SET v = 1 FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k",
       "a>b inner: a.k = b.k; b>c inner: b.k = c.k; "},
      {"SELECT * FROM a, c JOIN b ON c.k = b.k WHERE a.k = b.k", "c>b inner: c.k = b.k; b>a inner: b.k = a.k; "},
      // The table moved below leaves the chain of tables: no cycle, no
      // table cut off.
      {"SELECT * FROM d, a, c JOIN b ON c.k = b.k WHERE a.k = b.k",
       "d>c chain; c>b inner: c.k = b.k; b>a inner: b.k = a.k; "},
      {"UPDATE d SET v = 1 FROM d, a, c JOIN b ON c.k = b.k WHERE d.k = b.k",
       "d>a chain; d>b inner: d.k = b.k; b>c inner: b.k = c.k; "},
      // A table with joins of its own is not moved: tested per joined row.
      {"SELECT * FROM e, a JOIN b ON a.k = b.k, c JOIN d ON c.k = d.k WHERE a.v = d.v",
       "e>a chain; a>b inner: a.k = b.k; b>c chain; c>d inner: c.k = d.k; joined: a.v = d.v; "},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string got;
    try {
      got = Distribution(PrepareGraph(k.sql));
    } catch (const EOVDBEngineError& e) {
      const std::string text = e.ErrorText();
      // Skips the five digits of the code and the space after them.
      const std::string message = std::string(k.distribution).substr(6);
      // A message that contains the expected part is reduced to it, so the comparison below
      // succeeds; any other message is kept whole, so that the failure shows it.
      got = std::to_string(e.Code()) + " " + (text.find(message) != std::string::npos ? message : text);
    }
    EXPECT_EQ(got, k.distribution);
  }
}

// ---- The join filter ----

TEST_F(SourceTableTest, TheJoinFilterIsRefreshedPerLeftRowWithTheLeftValueConverted) {
  // INTEGER values against an indexed SMALLINT column: the ones beyond its
  // range match nothing (they must not become its bounds), and every row
  // of a only refreshes the filter built for the first one.
  MakeTypedTable("a", FIELD_INTEGER, {2, 100000, -100000, 3}, false);
  // The column's extreme values are present on purpose: if 100000 were cut down to 32767, row 2 of
  // a would wrongly join row 2 of b.
  MakeTypedTable("b", FIELD_SMALLINT, {2, 32767, -32768, 3}, true);
  struct TCase {
    const char* sql;
    std::vector<std::vector<int32_t>> rows;
  };
  // For a.k > b.k, the value 2 exceeds only -32768 (row 3 of b), 100000 exceeds all four, -100000
  // none, and 3 exceeds 2 and -32768. In the outer join the two values beyond the range keep their
  // rows, with 0 for b.
  const TCase cases[] = {
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k", {{1, 1}, {4, 4}}},
      {"SELECT * FROM a INNER JOIN b ON a.k > b.k", {{1, 3}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {4, 1}, {4, 3}}},
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.k = a.k", {{1, 1}, {2, 0}, {3, 0}, {4, 4}}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.sql);
    TOVDBQueryManager& q = PrepareGraph(k.sql);
    TOVDBCursor& right = *q.SourceTables[1]->Cursor;
    EXPECT_EQ(Walk(q), k.rows);
    TOVDBJoin* join = q.DrivingTable()->Joins[0];
    const int32_t handle = join->FilterHandle;
    // Handle 0 would mean that no filter was set on the right table's cursor, and the counts below
    // would prove nothing.
    ASSERT_NE(handle, 0);
    EXPECT_EQ(right.FilterCount(), 1);
    EXPECT_EQ(right.FilterRefreshCount() + q.JoinKeySearches, 3)
        << "built for the first row of a, refreshed (or its key searched) for the three others";
    EXPECT_EQ(Walk(q, true), k.rows);
    // The backward walk must reuse the filter of the forward one; a new handle or a second filter
    // would mean that it was built again.
    EXPECT_EQ(join->FilterHandle, handle);
    EXPECT_EQ(right.FilterCount(), 1);
    q.CloseSourceTables();
  }
  // A fraction is no whole number of the column's type.
  MakeTypedTable("f", FIELD_FLOAT, {2.0, 3.5, 4.0}, false);
  MakeTypedTable("i", FIELD_INTEGER, {3, 4, 2}, true);
  TOVDBQueryManager& q = PrepareGraph("SELECT * FROM f INNER JOIN i ON f.k = i.k");
  // 2.0 meets row 3 of i and 4.0 meets row 2, while 3.5 meets nothing; rounding it would have
  // joined it to 3 or 4.
  EXPECT_EQ(Walk(q), (std::vector<std::vector<int32_t>>{{1, 3}, {3, 2}}));
  q.CloseSourceTables();
}

// Keys of several records, one and none, met again: both ways round the
// walk gives every joined row once, with the right table's keyed rows.
TEST_F(SourceTableTest, KeysOfSeveralRecordsAreWalkedBothWays) {
  MakeTypedTable("a", FIELD_INTEGER, {2, 3, 2, 5}, false);
  MakeTypedTable("b", FIELD_INTEGER, {2, 2, 3, 2, 9}, true);
  // Rows 1 and 3 of a share the key 2 and each meets rows 1, 2 and 4 of b. The 5 in a and the 9 in
  // b have no partner, so neither row appears.
  const std::vector<std::vector<int32_t>> rows = {{1, 1}, {1, 2}, {1, 4}, {2, 3}, {3, 1}, {3, 2}, {3, 4}};
  for (const char* sql : {"SELECT * FROM a INNER JOIN b ON a.k = b.k", "SELECT * FROM a INNER JOIN b ON b.k = a.k"}) {
    SCOPED_TRACE(sql);
    TOVDBQueryManager& q = PrepareGraph(sql);
    EXPECT_EQ(Walk(q), rows);
    EXPECT_EQ(Walk(q, true), rows);
    // Without this the test could pass on refreshed filters alone and leave the key search
    // untried.
    EXPECT_GT(q.JoinKeySearches, 0);
    q.CloseSourceTables();
  }
}

TEST_F(SourceTableTest, TheJoinFilterWritesItsPlanLinesOnce) {
  MakeTable("a", {{1, 1}, {2, 2}, {3, 3}});
  MakeTable("b", {{1, 1}, {2, 2}, {2, 3}}, true);
  // Costs differ from table to table: they are masked.
  auto masked = [&] {
    std::vector<std::string> lines = *statement_->PlanLines();
    for (std::string& l : lines) {
      const size_t at = l.find("cost ");
      // Replaces the text between "cost " and the next space, so "cost 120 bytes" becomes "cost #
      // bytes". The search for the space starts after "cost " itself, at + 5.
      if (at != std::string::npos) l = l.substr(0, at + 5) + "#" + l.substr(l.find(' ', at + 5));
    }
    return lines;
  };
  TOVDBQueryManager& q = PrepareGraph("SELECT * FROM a INNER JOIN b ON a.k = b.k JOINOPTIMIZECOSTS");
  statement_->GeneratePlan = true;
  // Row 1 of a meets one row of b, row 2 meets two and row 3 none. The filter served three left
  // rows, yet the plan below holds its lines once.
  EXPECT_EQ(Walk(q).size(), 3u);
  EXPECT_EQ(masked(), (std::vector<std::string>{"The expression:", "", "a.k = b.k", "",
                                               "is OPTIMIZED and is estimated to cost # bytes per candidate row",
                                               ""}));
  q.CloseSourceTables();

  TOVDBQueryManager& r =
      PrepareGraph("SELECT * FROM a LEFT OUTER JOIN b ON NOT (b.k = a.k) AND a.v < 3 AND b.v + a.v > 0");
  statement_->GeneratePlan = true;
  // Row 1 of a meets the two rows of b with another key, row 2 meets one, and row 3 fails a.v < 3
  // and is kept without a partner: 2 + 1 + 1 = 4.
  EXPECT_EQ(Walk(r).size(), 4u);
  EXPECT_EQ(*statement_->PlanLines(),
            (std::vector<std::string>{
                "NOTE: Using a NOT operator will force an optimized condition to be partially-\r\noptimized due to "
                "the need for an additional record scan to remove deleted \r\nrecords",
                "", "The expression:", "", "NOT a.k = b.k AND a.v < 3", "",
                "has been rewritten and is PARTIALLY-OPTIMIZED", "",
                "The expression:", "", "b.v + a.v > 0", "", "is UN-OPTIMIZED", ""}));
  r.CloseSourceTables();
}

// ---- Join ordering ----

TEST_F(SourceTableTest, ASmallerInnerJoinedTableCanDrive) {
  // Four rows here against two each in b and c, so either of those is the cheaper table to start
  // from when the join allows it.
  MakeTable("a", {{1, 1}, {2, 2}, {3, 3}, {2, 4}});
  MakeTable("b", {{2, 1}, {3, 2}}, true);
  MakeTable("c", {{2, 0}, {3, 0}});
  struct TCase {
    const char* sql;
    const char* driver;  // after SelectBetterDriver, "" when none is better
  };
  // An outer join keeps its left table in front, since starting from the other side would lose the
  // rows without a partner. DELETE keeps the table that it changes in front.
  const TCase cases[] = {
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k", "b"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k NOJOINOPTIMIZE", ""},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k", ""},
      {"SELECT * FROM a LEFT OUTER JOIN c ON a.k = c.k INNER JOIN b ON c.k = b.k", ""},
      {"SELECT * FROM a INNER JOIN c ON a.k = c.k INNER JOIN b ON a.k = b.k", "c"},  // equal counts: the first
      {"DELETE FROM a, b WHERE a.k = b.k", ""},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.sql);
    TOVDBQueryManager& q = PrepareGraph(k.sql);
    // Taken with the original driver, as the reference for the walks after the tables have been
    // reordered.
    const auto before = Walk(q);
    // The walk's join filters dropped, as an execution drops them before it
    // orders the joins: the tables' own counts are compared.
    q.ResetSources();
    const bool better = q.BetterDriverExists();
    // An empty driver string, whose first character is 0, stands for a case in which no better
    // driver is expected.
    EXPECT_EQ(better, *k.driver != 0);
    // Execution asks BetterDriverExists first; the selection itself does
    // not look at NOJOINOPTIMIZE.
    TOVDBSourceTable* old = q.NoJoinOptimize ? q.DrivingTable() : q.SelectBetterDriver();
    // SelectBetterDriver returns the table that drove before the call, whether or not it changed
    // anything; that pointer is what MakeDriver needs to go back.
    EXPECT_EQ(old->CorrelationName, "a");
    EXPECT_EQ(q.DrivingTable()->CorrelationName, better ? k.driver : "a");
    EXPECT_TRUE(q.JoinConditionsInOrder());
    EXPECT_EQ(Walk(q), before) << "the same rows from the new driver";
    if (better) {
      // Undoes the selection. The joins have to be turned round again as well, which the walk
      // after it confirms.
      q.MakeDriver(old);
      EXPECT_EQ(q.DrivingTable(), old);
      EXPECT_EQ(Walk(q), before);
    }
    q.CloseSourceTables();
  }
  // A table that carries a row condition keeps the order.
  TOVDBQueryManager& q = PrepareGraph("SELECT * FROM a INNER JOIN b ON a.k = b.k AND b.v + a.v > 0");
  // b has fewer rows than a, but "b.v + a.v > 0" becomes a row condition on b, and that alone
  // rules out the swap.
  EXPECT_FALSE(q.BetterDriverExists());
  EXPECT_EQ(q.GetJoinOptimizeLevel(), 2) << "b.k is indexed";
  q.CloseSourceTables();
  TOVDBQueryManager& r = PrepareGraph("SELECT * FROM a INNER JOIN b ON a.k = b.k INNER JOIN c ON b.v = c.v");
  // The statement gets the lower of its joins' levels here: the join to b has 2 through its index,
  // the join to c has 1.
  EXPECT_EQ(r.GetJoinOptimizeLevel(), 1) << "c.v is not indexed";
  EXPECT_EQ(r.DrivingTable()->Joins[0]->OptimizeLevel, 2);
  r.CloseSourceTables();
}

TEST_F(SourceTableTest, InternalErrorsOfTheGraph) {
  MakeTable("a", {});
  MakeTable("b", {});
  // Runs a step and returns the code and text of the engine error it raises, or "no error", so
  // that the checks can search one string.
  auto message = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const EOVDBEngineError& e) {
      return std::to_string(e.Code()) + " " + e.ErrorText();
    }
    return std::string("no error");
  };
  {
    // These cases call the preparation steps by hand, because PrepareGraph would extract the
    // condition before it got to the stage under test.
    TOVDBQueryManager& q = Prepare("SELECT * FROM a, b WHERE a.k IN (b.k, 1)");
    q.OpenSourceTables();
    q.VerifyCondition(q.WhereCondition, true);
    // Not extracted first: the spanning IN reaches the distribution.
    EXPECT_NE(message([&] { q.DistributeWhereConditions(true, [](bool, TOVDBExprToken*, TOVDBSourceTable*) {}); })
                  .find("11950 SQL execution error - Internal error: table filter error"),
              std::string::npos);
  }
  {
    TOVDBQueryManager& q = Prepare("SELECT * FROM a, b WHERE (a.k = b.k) = (a.v = b.v)");
    q.OpenSourceTables();
    q.VerifyCondition(q.WhereCondition, true);
    // Extraction runs here but finds no join it can use in a comparison of two comparisons, so the
    // condition stays in WHERE and names both tables. The error text shows such a set as "a;b".
    q.ExtractWhereJoins(false);
    EXPECT_NE(message([&] { q.DistributeWhereConditions(true, [](bool, TOVDBExprToken*, TOVDBSourceTable*) {}); })
                  .find("Internal error: table correlation name a;b referenced in WHERE clause is not defined in "
                        "the FROM clause"),
              std::string::npos);
  }
  {
    TOVDBQueryManager& q = Prepare("SELECT LASTAUTOINC('a') FROM a, b");
    q.OpenSourceTables();
    // Made for the query but not one of its source tables, so there is no place in the graph to
    // move a table to.
    TOVDBSourceTable stray(&q);
    EXPECT_NE(message([&] { q.MoveSourceTable(q.SourceTables[0], &stray, true); })
                  .find("Internal error: join optimization error"),
              std::string::npos);
  }
}

// ---- Rows ----

TEST_F(SourceTableTest, DeletedRecordsAndFailingRowsArePassedOverBothWays) {
  MakeTable("t", {{1, 0}, {2, 5}, {3, 0}, {4, 5}, {5, 0}, {6, 5}});
  {
    TOVDBCursor c(*db_);
    c.SetTableName("t");
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    for (const int32_t id : {2, 4}) {
      c.SetToBegin();
      // The empty loop leaves the wanted record in r for DeleteRecord. The result of GetNextRecord
      // is tested first, so r is not examined after a failed read.
      while (c.GetNextRecord(r.data()) == 0 && TOVDBCursor::GetRecordID(r.data()) != id) {
      }
      c.DeleteRecord(r.data());
    }
    c.Close(false);
  }
  TOVDBQueryManager& q = Prepare("SELECT * FROM t WHERE v = 0");
  q.OpenSourceTables();
  q.AllocateRecordBuffers();
  auto ids = [&](bool backwards) {
    std::vector<int32_t> out;
    TOVDBSourceTable* t = q.DrivingTable();
    for (backwards ? t->LastRow() : t->FirstRow(); t->HasRow(); backwards ? t->PriorRow() : t->NextRow())
      out.push_back(TOVDBCursor::GetRecordID(t->RecordBuffer));
    return out;
  };
  // WHERE plays no part yet: row 6 with v = 5 is still delivered, and only the deleted records 2
  // and 4 are passed over.
  EXPECT_EQ(ids(false), (std::vector<int32_t>{1, 3, 5, 6}));
  EXPECT_EQ(ids(true), (std::vector<int32_t>{6, 5, 3, 1}));
  // The row condition: v = 0.
  TOVDBExprToken* where = nullptr;
  // Takes the tree out of the query before it is given to the table, so that it has one holder at
  // a time.
  std::swap(where, q.WhereCondition);
  Bind(q, where);
  q.DrivingTable()->AddRowCondition(where);
  // With the condition in place row 6 drops out too, so the first row of the backward walk has to
  // be searched for.
  EXPECT_EQ(ids(false), (std::vector<int32_t>{1, 3, 5}));
  EXPECT_EQ(ids(true), (std::vector<int32_t>{5, 3, 1}));
}

// ---- Binding ----

TEST_F(SourceTableTest, ColumnsBindByTheStatementsNames) {
  MakeTable("t1", {});
  MakeTable("t2", {});
  TOVDBQueryManager& q = Prepare("SELECT * FROM t1 x, t2");
  q.OpenSourceTables();
  TOVDBSourceTable* t1 = q.SourceTables[0];
  TOVDBSourceTable* t2 = q.SourceTables[1];
  struct TCase {
    const char* qualifier;
    const char* column;
    TOVDBSourceTable* table;
    int16_t number;
  };
  // Column numbers count from 1, and the pseudo-columns have negative ones. A 99 expected for a
  // star is the value that number had before the call.
  const TCase cases[] = {
      {"", "v", t1, 2},            // both tables hold v: the first one
      {"T2", "V", t2, 2},          // qualifier and name in another case
      {"x", "k", t1, 1},           // by the correlation name
      {"t1", "k", nullptr, 0},     // the table name is no longer a qualifier
      {"y", "k", nullptr, 0},      // an unknown qualifier, though both have k
      {"", "recordid", t1, -1},    // pseudo-columns of the first table
      {"t2", "RECORDHASH", t2, -2},
      {"", "nosuch", nullptr, 0},
      {"t2", "*", t2, 99},         // a star leaves the number as it was
      {"", "", nullptr, 99},       // an empty name is no star unless allowed
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.qualifier) + "." + k.column);
    int16_t number = 99;
    EXPECT_EQ(q.FindSourceColumn(k.qualifier, k.column, number, false), k.table);
    // The number is compared only when a table is found; the last field of the other cases is not
    // checked.
    if (k.table) {
      EXPECT_EQ(number, k.number);
    }
  }
  int16_t number = 7;
  // With the last argument true an empty name is accepted like a star: it gives the first table
  // and leaves the 7 untouched.
  EXPECT_EQ(q.FindSourceColumn("", "", number, true), t1);
  EXPECT_EQ(number, 7);
  EXPECT_EQ(q.FindSourceTable(""), t1);
  EXPECT_EQ(q.FindSourceTable("X"), t1);
  EXPECT_EQ(q.FindSourceTable("t1"), nullptr);

  // A bound node takes the table, its correlation name and the type.
  TOVDBExprToken node;
  // Built by hand with the least that binding needs here: the kind, a name and the owning query.
  // The lookup has to fill in the rest.
  node.Kind = EXPR_COLUMN;
  node.Name = "k";
  node.Owner = &q;
  ASSERT_TRUE(TOVDBQueryManager::ResolveSourceColumn(&q, &node));
  EXPECT_EQ(node.SourceTable, t1);
  EXPECT_EQ(node.Qualifier, "x");
  EXPECT_EQ(node.DataType, FIELD_INTEGER);
  node.Qualifier = "nosuch";
  // An unknown qualifier makes the resolver return false and not throw; the error message comes
  // later, from the verifier.
  EXPECT_FALSE(TOVDBQueryManager::ResolveConditionColumn(&q, &node));
}

TEST_F(SourceTableTest, AnUnknownColumnStopsTheVerifierAtTheColumn) {
  MakeTable("t1", {});
  // t1.k binds, so the error must name the second column and show that verification got that far.
  TOVDBQueryManager& q = Prepare("SELECT * FROM t1 WHERE t1.k = 1 AND zz = 2");
  q.OpenSourceTables();
  try {
    Bind(q, q.WhereCondition);
    ADD_FAILURE() << "bound an unknown column";
  } catch (const EOVDBEngineError& e) {
    EXPECT_NE(std::string(e.ErrorText()).find("Expected column name but instead found zz"), std::string::npos)
        << e.ErrorText();
  }
}

// ---- Locale, plan and identity tables ----

TEST_F(SourceTableTest, TheFirstTableGivesTheLocaleUnlessTheStatementNamesOne) {
  MakeTable("t1", {});
  TOVDBQueryManager& q = Prepare("SELECT * FROM t1");
  q.LocaleCode = 12345;
  q.OpenSourceTables();
  // Opening replaces the 12345 with the locale of the first table, because LocaleGiven is not set
  // in this statement.
  EXPECT_EQ(static_cast<uint32_t>(q.LocaleCode), q.DrivingTable()->Cursor->GetLocaleID());
  TOVDBQueryManager& r = Prepare("SELECT * FROM t1");
  r.LocaleCode = 12345;
  r.LocaleGiven = true;
  r.OpenSourceTables();
  EXPECT_EQ(r.LocaleCode, 12345);
}

TEST_F(SourceTableTest, TablesInvolvedNameEachTableItsOpeningAndItsRows) {
  MakeTable("orders", std::vector<TRow>(120));
  MakeTable("lines", std::vector<TRow>(3));
  TOVDBQueryManager& q = Prepare("SELECT * FROM orders o, lines");
  // Has to be set before the tables are opened, because it decides how the cursor opens this one;
  // the plan line reports it as "opened exclusive".
  q.SourceTables[1]->Exclusive = true;
  q.OpenSourceTables();
  q.WriteTablesInvolved();
  EXPECT_TRUE(statement_->PlanLines()->empty()) << "no plan unless asked";
  statement_->GeneratePlan = true;
  q.WriteTablesInvolved();
  EXPECT_EQ(*statement_->PlanLines(),
            (std::vector<std::string>{"Tables Involved", "---------------", "", "orders (o) table opened shared, has 120 rows",
                                      "lines (lines) table opened exclusive, has 3 rows", ""}));
}

TEST_F(SourceTableTest, PlanLinesWrapAtEightyColumnsOutsideQuotes) {
  std::string words;
  while (words.size() < 200) words += "column" + std::to_string(words.size()) + " ";
  // Cut to exactly 200 characters, so that at most 80 on a line need at least three lines.
  words.resize(200);
  const std::string wrapped = WrapPlanText(words);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = wrapped.find("\r\n", start);
    // At the last line end is npos, and the count npos - start is then large enough for substr to
    // take the rest.
    lines.push_back(wrapped.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 3u) << wrapped;
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 80u);
    joined += l;
  }
  // The break falls after the space and removes nothing, so the pieces put together give back the
  // original text.
  EXPECT_EQ(joined, words) << "only line breaks were added";
  EXPECT_EQ(lines[0].back(), ' ');

  // The literal is 93 characters long with its quotes, more than a whole line, and the space
  // inside it is the tempting place for a break.
  const std::string literal = "WHERE Name = '" + std::string(50, 'x') + " " + std::string(40, 'y') + "', next";
  const std::string kept = WrapPlanText(literal);
  EXPECT_NE(kept.find("'" + std::string(50, 'x') + " " + std::string(40, 'y') + "'"), std::string::npos) << kept;
  EXPECT_EQ(WrapPlanText("a,b-c"), "a,b-c");
  // 31 characters come before the line end and 72 after it. Counted as one line they would pass 80
  // and be wrapped; counted apart, neither part does.
  EXPECT_EQ(WrapPlanText(std::string(30, 'a') + ",\n" + std::string(70, 'b') + " c"),
            std::string(30, 'a') + ",\n" + std::string(70, 'b') + " c")
      << "a line end already in the text starts a new line";
}

TEST_F(SourceTableTest, LastAutoIncReadsTheNamedTableThroughItsIdentityTable) {
  // The fax server's tables end in ".ovdata".
  engine_.Settings.TableDataExtension = ".ovdata";
  MakeTable("ovssent", {{1, 1}, {2, 2}, {3, 3}}, false, true);
  TOVDBQueryManager& q = Prepare("SELECT LASTAUTOINC('ovssent.ovdata') FROM ovssent");
  // The call itself is verified and evaluated directly, without running the SELECT.
  TOVDBExprToken* e = q.ResultFields[0]->Expression;
  q.OpenSourceTables();
  q.InstallColumnResolver(&TOVDBQueryManager::ResolveSourceColumn);
  statement_->Verifier()->Verify(e, false, false);
  // Verifying the call registers the table it names. The name is kept without its extension, so
  // "ovssent.ovdata" and "ovssent" mean the same table.
  ASSERT_EQ(q.IdentityTables.Count(), 1);
  EXPECT_EQ(q.IdentityTables[0]->TableName, "ovssent");
  try {
    // The identity table is registered but not open yet, and the check must say so before an
    // evaluation tries to read it.
    q.CheckIdentityTables();
    ADD_FAILURE() << "an identity table that was not opened";
  } catch (const EOVDBEngineError& err) {
    EXPECT_EQ(err.Code(), 11950);
    EXPECT_NE(std::string(err.ErrorText()).find("Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions"),
              std::string::npos);
  }
  q.OpenIdentityTables();
  q.CheckIdentityTables();
  q.EvaluateSourceTree(e);
  EXPECT_EQ(e->ValueAs<int32_t>(), 3);
  MakeTable("other", {}, false, true);
  TOVDBCursor c(*db_);
  c.SetTableName("ovssent");
  c.Open();
  std::vector<uint8_t> r(c.GetRecordSize());
  // No field is written, so N of the new record comes from the autoincrement and becomes 4.
  c.InitRecord(r.data());
  c.AppendRecord(r.data());
  c.Close(false);
  // The append went through another cursor. The check brings the identity table up to date, so the
  // evaluation after it sees 4 and not the earlier 3.
  q.CheckIdentityTables();
  q.EvaluateSourceTree(e);
  EXPECT_EQ(e->ValueAs<int32_t>(), 4) << "refreshed before execution";
}

TEST_F(SourceTableTest, ACustomFunctionInAJoinConditionSeesTheTableNameInItsParameters) {
  MakeTable("a", {{1, 0}, {2, 0}});
  MakeTable("b", {{2, 0}, {3, 0}});
  TOVDBQueryManager& q = PrepareGraph("SELECT * FROM a INNER JOIN b bb ON a.k = Pick(bb.k)");
  // Pick returns its argument, so this is the join a.k = b.k: only the 2 is in both tables, in row
  // 2 of a and row 1 of b.
  EXPECT_EQ(Walk(q), (std::vector<std::vector<int32_t>>{{2, 1}}));
  ASSERT_FALSE(paramNames_.empty());
  EXPECT_EQ(paramNames_[0], "b_k_1") << "the table's name, not its correlation name";
}

TEST_F(SourceTableTest, ATableThatCannotBeOpenedLeavesNoCursorOpen) {
  MakeTable("a", {});
  TOVDBQueryManager& q = Prepare("SELECT * FROM a, missing");
  try {
    q.OpenSourceTables();
    ADD_FAILURE() << "opened a missing table";
  } catch (const EOVDBEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  // The table that failed must not keep a cursor, while the first table may stay open until
  // CloseSourceTables is called.
  EXPECT_EQ(q.SourceTables[1]->Cursor, nullptr);
  q.CloseSourceTables();
  EXPECT_EQ(q.SourceTables[0]->Cursor, nullptr);
  EXPECT_TRUE(db_->Cursors().empty());
}

// ---- A long chain on a small stack ----

TEST_F(SourceTableTest, TwentyThousandOredEqualitiesRunOnASmallStack) {
  std::vector<TRow> rows;
  // K runs from 0 to 29000 in steps of 1000. The chain below covers 0 to 19999, so the first
  // twenty rows match and the last ten do not.
  for (int i = 0; i < 30; ++i) rows.push_back({i * 1000, 0});
  MakeTable("t", rows);
  std::string sql = "SELECT * FROM t WHERE k = 0";
  for (int i = 1; i < 20000; ++i) sql += " OR k = " + std::to_string(i);
  // 0 and 1000 have a partner in t. 5 is among the values of the chain but not in t, so its row
  // must come back without a partner.
  MakeTable("a", {{0, 0}, {1000, 0}, {5, 0}});
  std::string joinSql = "SELECT * FROM a LEFT OUTER JOIN t ON a.k = t.k AND (t.k = 0";
  for (int i = 1; i < 20000; ++i) joinSql += " OR t.k = " + std::to_string(i);
  joinSql += ")";
  // Carries the input and the results, since a thread gets a single pointer. Failures are kept as
  // text and checked after the thread has ended.
  struct TWork {
    SourceTableTest* test;
    std::string sql;
    std::string joinSql;
    std::vector<int32_t> ids;
    std::string error;
  } work{this, sql, joinSql, {}, {}};
  // Captures nothing, so that it converts to the plain function pointer that pthread_create takes.
  // It catches standard exceptions because one that escaped a thread function would end the
  // process.
  auto run = [](void* p) -> void* {
    auto* w = static_cast<TWork*>(p);
    try {
      TOVDBQueryManager& q = w->test->Prepare(w->sql);
      q.OpenSourceTables();
      q.AllocateRecordBuffers();
      q.VerifyCondition(q.WhereCondition, true);
      // One table: the chain stays in WHERE whole.
      q.ExtractWhereJoins(false);
      if (q.JoinedRowCondition || !q.WhereCondition) w->error = "the chain left WHERE";
      std::string set;
      if (TableSetOf(q.WhereCondition, set) || set != "t") w->error = "table set " + set;
      int placed = 0;
      q.DistributeWhereConditions(true, [&](bool, TOVDBExprToken* part, TOVDBSourceTable*) {
        // The whole chain counts 1 and a part of it 100, so a total of 1 means exactly one call,
        // with the tree undivided.
        placed += part == q.WhereCondition ? 1 : 100;
      });
      if (placed != 1) w->error = "the chain was not handed out whole";
      TOVDBExprToken* where = nullptr;
      std::swap(where, q.WhereCondition);
      TOVDBSourceTable* t = q.DrivingTable();
      t->AddRowCondition(where);
      for (t->FirstRow(); t->HasRow(); t->NextRow()) w->ids.push_back(TOVDBCursor::GetRecordID(t->RecordBuffer));
      q.CloseSourceTables();
      // The same chain in a join condition stays in the join and its
      // filter is built from it (the cursor's optimiser, which looks 200
      // levels deep, then runs on the caller's stack below).
      TOVDBQueryManager& j = w->test->PrepareGraph(w->joinSql);
      // PrepareGraph has replaced the statement, so q and t from the first half must not be used
      // from here on.
      TOVDBJoin* join = j.DrivingTable()->Joins[0];
      TOVDBExprToken* filter = join->BuildJoinFilter(join->Condition);
      // Each further term, such as " OR t.k = 1", has at least 11 characters, so the full text is
      // longer than 200000; a shorter one has lost terms.
      if (!filter || ExprToText(filter).size() < 20000 * 10) w->error = "the filter lost the chain";
      // BuildJoinFilter returns a tree that belongs to the caller, separate from the condition
      // that stays in the join.
      FreeExprTree(filter);
    } catch (const std::exception& e) {
      w->error = e.what();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KB for 20000 terms is about 13 bytes a term, so a function that called itself once for
  // each term would overflow the stack.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  // The results in work may be read only after this, when the thread has finished writing them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(work.error, "");
  std::vector<int32_t> want;
  for (int i = 1; i <= 20; ++i) want.push_back(i);  // k = 0 ... 19000
  EXPECT_EQ(work.ids, want);
  // The fixture still holds the join statement that the thread prepared, so it can be walked here
  // on the larger stack.
  EXPECT_EQ(Walk(*statement_->QueryManager()), (std::vector<std::vector<int32_t>>{{1, 1}, {2, 2}, {3, 0}}));
  statement_->QueryManager()->CloseSourceTables();
}

}  // namespace
}  // namespace ov::dbengine
