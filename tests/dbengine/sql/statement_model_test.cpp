// The statement model and the engine statement's frame: table names and
// paths, rights and kind names, the release of what a statement holds, the
// callbacks, Prepare's settings and positions, and the two seams through
// which the parser hands "?" markers and IN (SELECT ...) to the statement.
#include <gtest/gtest.h>

#include <stdexcept>

#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine {
namespace {

using test::FakeHost;
using test::PrepareError;

// The engine supplies the table extension and the server flag, the host the database name. The
// host also records the calls made on it, in order, and can be told to fail; most of the checks on
// releases and rights read that record.
class StatementModel : public ::testing::Test {
 protected:
  StatementModel() { engine_.Settings.TableDataExtension = ".ovdata"; }

  TOVDBEngineManager engine_;
  FakeHost host_;
};

// An explicit folder in the name wins over the statement's database, and the separators before the
// file name are dropped, except for the root "/". Without a server a bare name goes to the folder
// of the host's database, here /srv/fax/Data for "Data". On a server the part in front is a
// database name: "/Archive/ovsrecv.ovdata" gives Archive.
TEST_F(StatementModel, SetTableNameResolvesPathsAndMemoryTables) {
  struct Case {
    const char* name;
    bool server;
    const char* databaseName;  // the statement's database
    const char* table;
    const char* tableName;
    const char* database;
  };
  const Case cases[] = {
      {"memory, backslash", false, "Data", "memory\\orders", "orders", "Memory"},
      {"memory, upper case", false, "Data", "MEMORY\\MEM", "MEM", "Memory"},
      {"memory, slash", false, "Data", "memory/orders", "orders", "Memory"},
      {"memory database", false, "memory", "orders", "orders", "Memory"},
      {"POSIX path, extension stripped", false, "Data", "/srv/fax/Data/jobs.ovdata", "jobs", "/srv/fax/Data"},
      {"drive path with slashes", false, "Data", "C:/data/orders.ovdata", "orders", "C:/data"},
      {"drive path with backslashes", false, "Data", "C:\\data\\orders.ovdata", "orders", "C:\\data"},
      {"doubled separator", false, "Data", "/srv/fax//jobs.ovdata", "jobs", "/srv/fax"},
      {"root folder", false, "Data", "/jobs.ovdata", "jobs", "/"},
      {"file name", false, "Data", "jobs.ovdata", "jobs", "/srv/fax/Data"},
      {"extension in any case", false, "Data", "jobs.OVData", "jobs", "/srv/fax/Data"},
      {"another extension kept", false, "Data", "jobs.dat", "jobs.dat", "/srv/fax/Data"},
      {"bare name", false, "Data", "ovsrecv", "ovsrecv", "/srv/fax/Data"},
      {"server: database of the server", true, "Data", "/Archive/ovsrecv.ovdata", "ovsrecv", "Archive"},
      {"server: statement's database", true, "Data", "ovsrecv.ovdata", "ovsrecv", "Data"},
      {"server: memory is a name", true, "Data", "Memory\\t", "t", "Memory"},
  };
  for (const Case& c : cases) {
    // The flag and the host's name are both set before the statement and the table are built, so
    // that name resolution sees this row's setting from the start.
    engine_.IsServerEngine = c.server;
    host_.Name = c.databaseName;
    TOVDBStatementManager statement(host_);
    TOVDBSourceTable table(statement.QueryManager());
    table.SetTableName(c.table);
    EXPECT_EQ(table.TableName, c.tableName) << c.name;
    EXPECT_EQ(table.DatabaseName, c.database) << c.name;
    // No correlation name was set, so it follows the table name with folder and extension already
    // removed.
    EXPECT_EQ(table.CorrelationName, c.tableName) << c.name;
  }
  engine_.IsServerEngine = false;
}

TEST_F(StatementModel, CorrelationNameIsKeptOnceSet) {
  TOVDBStatementManager statement(host_);
  TOVDBSourceTable table(statement.QueryManager());
  // Set before the table name on purpose: the later SetTableName would otherwise fill it with
  // "orders".
  table.SetCorrelationName("o");
  table.SetTableName("MEMORY\\orders");
  EXPECT_EQ(table.CorrelationName, "o");
  EXPECT_EQ(table.DatabaseName, "Memory");
  table.SetTableName("orders");  // the same as the table name: nothing changes
  // A full resolution of the bare name would have given /srv/fax/Data here, so "Memory" shows that
  // setting an equal name returns early.
  EXPECT_EQ(table.DatabaseName, "Memory");
}

// Each kind that works on data asks the host for exactly one right; the transaction kinds ask for
// none. 0 and 23 are not kinds at all: they must give "UNKNOWN" and no call instead of reading
// past a table.
TEST_F(StatementModel, RightsAndNamesOfTheKinds) {
  struct Case {
    uint8_t kind;
    const char* name;
    int right;  // -1: none
  };
  const Case cases[] = {
      {STMT_SELECT, "SELECT", RIGHT_READ},           {STMT_INSERT, "INSERT", RIGHT_INSERT},
      {STMT_UPDATE, "UPDATE", RIGHT_UPDATE},         {STMT_DELETE, "DELETE", RIGHT_DELETE},
      {STMT_CREATE_TABLE, "CREATE TABLE", RIGHT_CREATE}, {STMT_ALTER_TABLE, "ALTER TABLE", RIGHT_ALTER},
      {STMT_EMPTY_TABLE, "EMPTY TABLE", RIGHT_DELETE}, {STMT_OPTIMIZE_TABLE, "OPTIMIZE TABLE", RIGHT_MAINTAIN},
      {STMT_EXPORT_TABLE, "EXPORT TABLE", RIGHT_READ}, {STMT_IMPORT_TABLE, "IMPORT TABLE", RIGHT_INSERT},
      {STMT_VERIFY_TABLE, "VERIFY TABLE", RIGHT_MAINTAIN}, {STMT_REPAIR_TABLE, "REPAIR TABLE", RIGHT_MAINTAIN},
      {STMT_UPGRADE_TABLE, "UPGRADE TABLE", RIGHT_MAINTAIN}, {STMT_DROP_TABLE, "DROP TABLE", RIGHT_DROP},
      {STMT_RENAME_TABLE, "RENAME TABLE", RIGHT_RENAME}, {STMT_CREATE_INDEX, "CREATE INDEX", RIGHT_CREATE},
      {STMT_DROP_INDEX, "DROP INDEX", RIGHT_DROP},   {STMT_START_TRANSACTION, "START TRANSACTION", -1},
      {STMT_ROLLBACK, "ROLLBACK", -1},               {STMT_COMMIT, "COMMIT", -1},
      {STMT_BACKUP, "BACKUP", RIGHT_BACKUP},         {STMT_RESTORE, "RESTORE", RIGHT_RESTORE},
      {0, "UNKNOWN", -1},                            {23, "UNKNOWN", -1},
  };
  TOVDBStatementManager statement(host_);
  for (const Case& c : cases) {
    EXPECT_STREQ(TOVDBQueryManager::StatementKindName(c.kind), c.name);
    // The record grows with each call, so it is emptied to compare this kind's request alone.
    host_.Calls.clear();
    // Set directly, without a parse, so that the mapping is tested for numbers no SQL text here
    // would produce.
    statement.QueryManager()->StatementKind = c.kind;
    statement.QueryManager()->CheckStatementRight(nullptr);
    if (c.right < 0)
      EXPECT_TRUE(host_.Calls.empty()) << c.name;
    else
      EXPECT_EQ(host_.Calls, std::vector<std::string>{"right " + std::to_string(c.right)}) << c.name;
  }
}

// The address of an int serves as a distinct, non-null handle. It may be compared and passed on
// but not dereferenced, and the int has to outlive whatever holds the pointer.
TOVDBCursor* FakeCursor(int& slot) { return reinterpret_cast<TOVDBCursor*>(&slot); }
TOVDBDatabaseManager* FakeDatabase(int& slot) { return reinterpret_cast<TOVDBDatabaseManager*>(&slot); }

// The cursor is closed before its database is released. A failure to close must neither skip the
// release nor leave a pointer behind, since a later CloseTarget would then release the same object
// again; the exception still reaches the caller.
TEST_F(StatementModel, CloseTargetReleasesBothEvenWhenClosingFails) {
  int cursor = 0, database = 0;
  TOVDBStatementManager statement(host_);
  TOVDBQueryManager& q = *statement.QueryManager();

  q.TargetCursor = FakeCursor(cursor);
  q.TargetDatabase = FakeDatabase(database);
  // Makes the host throw from its close call after recording it.
  host_.FailClose = true;
  EXPECT_THROW(q.CloseTarget(), std::runtime_error);
  EXPECT_EQ(host_.Calls, (std::vector<std::string>{"close cursor", "release database"}));
  EXPECT_EQ(q.TargetCursor, nullptr);
  EXPECT_EQ(q.TargetDatabase, nullptr);

  // A source table's cursor is left to the source table.
  host_.Calls.clear();
  host_.FailClose = false;
  q.TargetCursor = FakeCursor(cursor);
  // Marks the target as borrowed from a source table. CloseTarget then leaves the pointer in place
  // and makes no call on the host.
  q.ResultIsSourceCursor = true;
  q.CloseTarget();
  EXPECT_TRUE(host_.Calls.empty());
  EXPECT_EQ(q.TargetCursor, FakeCursor(cursor));
  // Cleared by hand, so that no fake handle is left when the statement is destroyed.
  q.TargetCursor = nullptr;
}

TEST_F(StatementModel, DestroyingReleasesTablesCursorsAndFiltersOnce) {
  // Declared outside the block, because the statement's destructor still passes these addresses to
  // the host.
  int cursorA = 0, cursorB = 0, database = 0;
  {
    TOVDBStatementManager statement(host_);
    TOVDBQueryManager& q = *statement.QueryManager();
    // The list takes the table over: the test does not delete it, and destroying the statement
    // releases it.
    auto* a = q.SourceTables.Append(new TOVDBSourceTable(&q));
    auto* b = q.SourceTables.Append(new TOVDBSourceTable(&q));
    a->Cursor = FakeCursor(cursorA);
    b->Cursor = FakeCursor(cursorB);
    b->Database = FakeDatabase(database);
    // Filter 7 sits on b's cursor, the joined table, and b's cursor is closed, so it needs no call
    // of its own. Filter 9 below is on a's cursor, which is also the live result, and is therefore
    // dropped explicitly.
    a->Joins.Append(new TOVDBJoin(a, b, nullptr, JOIN_LEFT_OUTER))->FilterHandle = 7;
    b->Joins.Append(new TOVDBJoin(b, a, nullptr, JOIN_INNER))->FilterHandle = 9;
    // Joins go first, then the tables from the last; the live result is the
    // first table's cursor, closed once, with it. A filter on a cursor that
    // closes goes with it; the live result's is dropped.
    q.TargetCursor = a->Cursor;
    q.ResultIsSourceCursor = true;
    host_.FailRelease = true;  // a failing release does not stop the others
  }
  // In order: the filter on the live result, then b with its cursor and database, then a with its
  // cursor only, as it has no database. A second "close cursor" for a would mean that the target
  // was not recognized as borrowed.
  EXPECT_EQ(host_.Calls,
            (std::vector<std::string>{"drop filter 9", "close cursor", "release database", "close cursor"}));
}

// A null condition changes nothing, not even the kind, which stays JOIN_CHAIN. The first real
// condition is stored as it is, and each further one becomes the right side of an AND over what
// was there, so the order of the text is kept. The kind passed with the last condition wins.
TEST_F(StatementModel, JoinConditionsAreAndedTogether) {
  TOVDBStatementManager statement(host_);
  TOVDBSourceTable a(statement.QueryManager()), b(statement.QueryManager());
  // Declared after both tables, so it is destroyed before the tables it points to.
  TOVDBJoin join(&a, &b, nullptr, JOIN_CHAIN);
  join.AddCondition(JOIN_INNER, nullptr);
  EXPECT_EQ(join.JoinKind, JOIN_CHAIN);
  // Handed over to the join below; the test does not delete either node.
  auto* first = new TOVDBExprToken();
  auto* second = new TOVDBExprToken();
  join.AddCondition(JOIN_INNER, first);
  EXPECT_EQ(join.Condition, first);
  join.AddCondition(JOIN_LEFT_OUTER, second);
  EXPECT_EQ(join.JoinKind, JOIN_LEFT_OUTER);
  ASSERT_EQ(join.Condition->OpCode, OP_AND);
  EXPECT_EQ(join.Condition->Left, first);
  EXPECT_EQ(join.Condition->Right, second);
}

TEST_F(StatementModel, SourceTablesSortAsWrittenOrByPosition) {
  TOVDBStatementManager statement(host_);
  // Parsed rather than built by hand, so that the tables get their numbers in the order of the
  // text.
  ASSERT_EQ(PrepareError(statement, "SELECT * FROM a, b, c"), "");
  auto& tables = statement.QueryManager()->SourceTables;
  // a gets 2, b gets 3 and c gets 1, so sorting by position gives c, a, b. The second sort goes
  // back to the text's order, which shows that the positions leave the table numbers alone.
  const uint16_t positions[] = {2, 3, 1};
  for (int32_t i = 0; i < 3; ++i) tables[i]->OrderNumber = positions[i];
  // Captures the list by reference and reads it anew at each call, so it shows the order after the
  // latest sort.
  auto names = [&] { return tables[0]->TableName + tables[1]->TableName + tables[2]->TableName; };
  tables.Sort(CompareOrderNumbers);
  EXPECT_EQ(names(), "cab");
  tables.Sort(CompareTableNumbers);
  EXPECT_EQ(names(), "abc");
}

TEST_F(StatementModel, ExecutionErrorsCarryTheDatabaseName) {
  TOVDBStatementManager statement(host_);
  try {
    statement.QueryManager()->RaiseExecutionError("Internal error: boom");
    // Reached only when nothing was thrown. FAIL returns from the test and throws nothing itself,
    // so the handler below does not see it.
    FAIL();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), OVDB_SQLEXEC);
    EXPECT_EQ(e.ErrorText(), "SQL execution error - Internal error: boom");
    EXPECT_EQ(e.Context().DatabaseName, "Data");
  }
}

// Freeing clears all three pointers, and a second call has to cope with that; the destructor runs
// after it as well. Prepare on a freed statement reports engine error 11950 instead of using the
// null parser.
TEST_F(StatementModel, FreeStatementTwiceAndPrepareAfterwards) {
  TOVDBStatementManager statement(host_);
  statement.FreeStatement();
  EXPECT_EQ(statement.QueryManager(), nullptr);
  EXPECT_EQ(statement.Parser(), nullptr);
  EXPECT_EQ(statement.ParamTokens(), nullptr);
  statement.FreeStatement();
  EXPECT_EQ(PrepareError(statement, "SELECT * FROM t"),
            "11950 SQL execution error - Internal error: the statement has been freed");
}

// The receiver handed to the callbacks. Two of them show which one a call reached.
struct Recorder {
  std::vector<std::string> calls;
};

TEST_F(StatementModel, CallbacksAndRebinding) {
  TOVDBStatementManager statement(host_);
  // Start values opposite to what the callbacks below assign, so that an unchanged flag and a
  // written one can be told apart.
  bool abort = false, go = true, stop = false;
  // Nothing installed: nothing happens.
  statement.DoQueryProgress(5, abort);
  statement.DoProgress(5);
  statement.DoSteppedProgress("x", 5);
  statement.DoDataLost(1, "x", go, stop);
  statement.DoLog("x");
  EXPECT_FALSE(abort);

  Recorder first, second;
  // The lambda captures nothing, so it can be a plain function pointer; its state comes in through
  // the void pointer, which must be the Recorder registered with it.
  statement.SetQueryProgressCallback(&first, [](void* r, uint16_t p, bool& a) {
    static_cast<Recorder*>(r)->calls.push_back("query " + std::to_string(p));
    a = true;
  });
  statement.SetDataLostCallback(&first, [](void* r, uint8_t cause, const std::string& c, bool& cont, bool& s) {
    static_cast<Recorder*>(r)->calls.push_back("lost " + std::to_string(cause) + " " + c);
    cont = false;
    s = true;
  });
  statement.SetLogCallback(&first, [](void* r, const std::string& m) {
    static_cast<Recorder*>(r)->calls.push_back("log " + m);
  });
  statement.DoQueryProgress(40, abort);
  statement.DoDataLost(1, "key", go, stop);
  statement.DoProgress(50);  // still none
  EXPECT_TRUE(abort);
  EXPECT_FALSE(go);
  EXPECT_TRUE(stop);

  // Replaces the receiver and keeps the installed functions: the same log function now writes to
  // the second recorder, and the first gets nothing more.
  statement.RebindCallbacks(&second);
  statement.DoLog("after");
  // A null function uninstalls, or here keeps uninstalled, the progress callback, so the call with
  // 60 leaves no entry.
  statement.SetProgressCallback(nullptr, nullptr);
  statement.DoProgress(60);
  EXPECT_EQ(first.calls, (std::vector<std::string>{"query 40", "lost 1 key"}));
  EXPECT_EQ(second.calls, (std::vector<std::string>{"log after"}));
}

// Prepare copies the limit and the live request to the new query manager. For a SELECT they arrive
// as set. For an UPDATE the limit of 3 becomes -1 and the live request is turned on although
// nobody asked for it, as a limit on rows would leave part of them unchanged.
TEST_F(StatementModel, PrepareSetsTheQueryManagersLimits) {
  TOVDBStatementManager statement(host_);
  EXPECT_EQ(statement.MaxRowCount(), 0);
  statement.SetMaxRowCount(25);
  statement.RequestLive = true;
  ASSERT_EQ(PrepareError(statement, "SELECT * FROM \"jobs.ovdata\""), "");
  EXPECT_EQ(statement.StatementKind, STMT_SELECT);
  EXPECT_EQ(statement.QueryManager()->MaxRowCount, 25);
  EXPECT_TRUE(statement.QueryManager()->RequestLive);
  EXPECT_TRUE(statement.SelectStar);
  // Stays empty for a SELECT, even one with a single table; the UPDATE below fills it with the
  // resolved name, without folder and extension.
  EXPECT_EQ(statement.TableName, "");
  statement.SetMaxRowCount(-1);  // after Prepare: for the next execution
  EXPECT_EQ(statement.QueryManager()->MaxRowCount, -1);

  TOVDBStatementManager update(host_);
  update.SetMaxRowCount(3);
  ASSERT_EQ(PrepareError(update, "UPDATE \"/srv/fax/Data/jobs.ovdata\" SET a = 1"), "");
  EXPECT_EQ(update.StatementKind, STMT_UPDATE);
  EXPECT_EQ(update.QueryManager()->MaxRowCount, -1);
  EXPECT_TRUE(update.QueryManager()->RequestLive);
  EXPECT_EQ(update.TableName, "jobs");
}

// The first text leaves a kind, a marker and a star behind. The failing second one has to reset
// all three, or a caller that ignored the error would see the earlier statement's values. The
// third text shows that Prepare still works after an error and that no WHERE or field carries
// over.
TEST_F(StatementModel, ASecondPrepareParsesIntoANewQueryManager) {
  TOVDBStatementManager statement(host_);
  statement.SetMaxRowCount(-1);
  ASSERT_EQ(PrepareError(statement, "SELECT * FROM t WHERE a = ?"), "");
  EXPECT_NE(PrepareError(statement, "SELECT a FROM t WHERE"), "");
  EXPECT_EQ(statement.StatementKind, 0);
  EXPECT_EQ(statement.ParamCount, 0);
  EXPECT_FALSE(statement.SelectStar);
  ASSERT_EQ(PrepareError(statement, "DELETE FROM u"), "");
  EXPECT_EQ(test::Summary(*statement.QueryManager()), "DELETE tables=[u@/srv/fax/Data]");
}

TEST_F(StatementModel, ErrorPositionsCountFromThePreparePosition) {
  struct Case {
    const char* sql;
    int32_t line, column;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE", 3, 7, "Missing expression in SELECT SQL statement at line 3, column 28"},
      {"SELECT a\r\nFROM t x y", 3, 7, "Expected end of statement but instead found y in SELECT SQL statement at line 4, column 10"},
      {"SELECT a FROM t;\nSELECT b FROM u", 1, 1, ""},
  };
  for (const Case& c : cases) {
    TOVDBStatementManager statement(host_);
    const std::string error = PrepareError(statement, c.sql, c.line, c.column);
    // Compares only what follows the code and the general text. The empty case is taken out first:
    // find would return npos, npos + 3 wraps around to 2, and substr(2) of an empty string throws.
    EXPECT_EQ(error.empty() ? "" : error.substr(error.find(" - ") + 3), c.error) << c.sql;
  }
}

TEST_F(StatementModel, AScriptIsLeftAtTheNextStatement) {
  TOVDBStatementManager statement(host_);
  ASSERT_EQ(PrepareError(statement, "SELECT a FROM t; DELETE FROM u"), "");
  EXPECT_EQ(statement.QueryManager()->StatementText, "SELECT a FROM t;");
  EXPECT_TRUE(statement.Parser()->IsKeyword("DELETE"));
  // The statement with its semicolon takes columns 1 to 16 and the blank column 17, so DELETE,
  // already read as the current token, starts at 18.
  EXPECT_EQ(statement.Parser()->CurrentColumn(), 18);
}

// Every "?" joins ParamTokens in text order, also inside sub-queries and set
// members; a marker of a partial tree that an error freed leaves again.
TEST_F(StatementModel, ParameterMarkersJoinTheStatement) {
  struct Case {
    const char* sql;
    int markers;
  };
  const Case cases[] = {
      {"INSERT INTO \"rejects.ovdata\" (RJ_DATE,RJ_TIME,RJ_CSID) VALUES(?,?,?)\nCOMMIT INTERVAL 1 FLUSH", 3},
      {"UPDATE \"ovstats.ovdata\" SET STATS_FAXESSUBMITTED=STATS_FAXESSUBMITTED + ? WHERE STATS_MACHINENAME=? "
       "COMMIT INTERVAL 1 FLUSH", 2},
      {"SELECT a FROM t WHERE a = ? AND b IN (SELECT c FROM u WHERE d = ?) UNION SELECT a FROM v WHERE e IN (?, ?)", 4},
      {"DELETE FROM \"ovsrecv.ovdata\" WHERE RF_INDEX IN (?, ?) COMMIT FLUSH", 2},
      {"SELECT a FROM t", 0},
  };
  for (const Case& c : cases) {
    TOVDBStatementManager statement(host_);
    ASSERT_EQ(PrepareError(statement, c.sql), "") << c.sql;
    EXPECT_EQ(statement.ParamCount, c.markers) << c.sql;
    // ASSERT, because the loop below indexes the list up to the expected count.
    ASSERT_EQ(statement.ParamTokens()->Count(), c.markers) << c.sql;
    int32_t lastColumn = 0;
    for (int32_t i = 0; i < c.markers; ++i) {
      auto* marker = static_cast<TOVDBExprToken*>(statement.ParamTokens()->GetItem(i));
      EXPECT_EQ(marker->Kind, EXPR_CONSTANT);
      // Until a value is supplied, a marker is a null constant.
      EXPECT_TRUE(marker->IsNull);
      EXPECT_EQ(marker->Text, "?");
      // Columns start again on each line, so they are comparable only within the first; 0 above
      // lies before any column, which start at 1.
      if (marker->SourceLine == 1) {
        EXPECT_GT(marker->SourceColumn, lastColumn) << c.sql;
      }
      lastColumn = marker->SourceColumn;
    }
  }
  TOVDBStatementManager failed(host_);
  // The first "?" is a finished value when the error comes. The second belongs to the unfinished
  // sum, whose tree is freed, so it has to leave the list or the list would point to a deleted
  // node.
  EXPECT_NE(PrepareError(failed, "INSERT INTO t VALUES (?, ? + ("), "");
  ASSERT_EQ(failed.ParamTokens()->Count(), 1);
  // The same pointer, not an equal node: the list refers to the markers inside the expression
  // trees.
  EXPECT_EQ(failed.ParamTokens()->GetItem(0), failed.QueryManager()->UpdateValues[0]->Expression);
  // A new Prepare starts a new list.
  ASSERT_EQ(PrepareError(failed, "SELECT a FROM t"), "");
  EXPECT_EQ(failed.ParamTokens()->Count(), 0);
}

// The sub-query's manager has the outer one as its Owner and is reached in two ways: through
// SubQueries and as the Owner of the second argument of the IN node. Nodes belong to the query
// they were written in, so x keeps the outer manager while y has the sub-query's. The text of the
// sub-query leaves out the parentheses.
TEST_F(StatementModel, InSubQueriesGetAQueryManagerOfTheirOwn) {
  TOVDBStatementManager statement(host_);
  ASSERT_EQ(PrepareError(statement, "DELETE FROM t WHERE x NOT IN (SELECT y FROM u)"), "");
  TOVDBQueryManager& q = *statement.QueryManager();
  ASSERT_EQ(q.SubQueries.Count(), 1);
  TOVDBQueryManager* sub = q.SubQueries[0];
  EXPECT_EQ(sub->Owner, &q);
  EXPECT_EQ(sub->QueryRole, ROLE_IN_SUBQUERY);
  EXPECT_TRUE(sub->RequestLive);
  EXPECT_EQ(sub->StatementText, "SELECT y FROM u");
  TOVDBExprToken* in = q.WhereCondition;
  ASSERT_EQ(in->OpCode, OP_NOT_IN_SUBQUERY);
  ASSERT_EQ(in->ArgumentCount(), 2);
  EXPECT_EQ(in->Arguments[1]->Owner, sub);
  EXPECT_EQ(in->Arguments[1]->Text, "SELECT y FROM u");
  EXPECT_EQ(sub->ResultFields[0]->Expression->Owner, sub);
  EXPECT_EQ(in->Arguments[0]->Owner, &q);
}

// While a member is parsed, the parser's current owner is the member's manager. The three texts
// break off inside an IN sub-query, a UNION member and the SELECT of an INSERT, and each time the
// error has to pass through code that sets the owner back to the outermost query.
TEST_F(StatementModel, TheCurrentQueryIsRestoredWhenAMemberFails) {
  const char* const texts[] = {
      "SELECT a FROM t WHERE a IN (SELECT b FROM",
      "SELECT a FROM t UNION SELECT b FROM u WHERE",
      "INSERT INTO t SELECT b FROM u WHERE",
  };
  for (const char* sql : texts) {
    TOVDBStatementManager statement(host_);
    EXPECT_NE(PrepareError(statement, sql), "") << sql;
    EXPECT_EQ(statement.Parser()->CurrentOwner, statement.QueryManager()) << sql;
  }
}

// The select list keeps its one field, marked as computed, and each aggregate inside it gets a
// hidden entry in text order: SUM(Amount) first, then MAX(Tax). The column name of such an entry
// comes from the aggregate's argument.
TEST_F(StatementModel, AggregatesInsideExpressionsBecomeHiddenEntries) {
  TOVDBStatementManager statement(host_);
  ASSERT_EQ(PrepareError(statement, "SELECT SUM(Amount) * 1.1 + MAX(Tax) AS Gross FROM t"), "");
  TOVDBQueryManager& q = *statement.QueryManager();
  ASSERT_EQ(q.ResultFields.Count(), 1);
  EXPECT_TRUE(q.ResultFields[0]->Computed);
  EXPECT_TRUE(q.ResultFields[0]->ContainsAggregates);
  EXPECT_TRUE(q.HasNestedAggregates);
  ASSERT_EQ(q.HiddenAggregateFields.Count(), 2);
  EXPECT_EQ(q.HiddenAggregateFields[0]->SourceText, "SUM(Amount)");
  EXPECT_EQ(q.HiddenAggregateFields[0]->AggregateKind, AGGREGATE_SUM);
  EXPECT_EQ(q.HiddenAggregateFields[0]->ColumnName(), "Amount");
  EXPECT_EQ(q.HiddenAggregateFields[1]->SourceText, "MAX(Tax)");
  EXPECT_TRUE(q.HiddenAggregateFields[1]->HiddenAggregate);
}

TEST_F(StatementModel, EncryptionPasswordsAreMaskedInTheStatementText) {
  TOVDBStatementManager statement(host_);
  ASSERT_EQ(PrepareError(statement, "CREATE TABLE t (a INTEGER ENCRYPTED WITH 'it''s secret' USER MAJOR VERSION 2)"), "");
  // The doubled quote in the literal stands for one quote in the password.
  EXPECT_EQ(statement.QueryManager()->Password, "it's secret");
  ASSERT_EQ(statement.PasswordSpans.size(), 1u);
  // The mask has eight asterisks although the password has eleven characters, so the masked text
  // does not give its length away.
  EXPECT_EQ(statement.MaskedStatementText(),
            "CREATE TABLE t (a INTEGER ENCRYPTED WITH '********' USER MAJOR VERSION 2)");
  // The spans are positions in the text of one Prepare; kept for the next one, they would mask the
  // wrong part of a shorter statement.
  ASSERT_EQ(PrepareError(statement, "SELECT a FROM t"), "");
  EXPECT_EQ(statement.MaskedStatementText(), "SELECT a FROM t");
}

}  // namespace
}  // namespace ov::dbengine
