// Preparation of queries and data changes on a session's database: result
// names, types and sizes; which results are live; the result tables of a
// grouped and of a DISTINCT query and those named by INTO; a live view
// that reorders columns and computes one; failed preparations; the column
// lists of INSERT and UPDATE; the column limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/sql/query_fixture.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using QueryPreparationTest = test::QueryFixture;
using test::kItems;
using test::TItem;

// ---- Names, types and sizes ----

TEST_F(QueryPreparationTest, ResultColumnsAreNamedTypedAndSized) {
  // An alias of 70 characters is cut to 60 by dropping characters from the front: the ten a's go
  // and the sixty b's stay as the result name.
  const std::string alias70 = std::string(10, 'a') + std::string(60, 'b');
  // The literal holds 510 characters and Name adds up to 10, so the concatenation could reach 520;
  // the expected size stops at 512.
  const std::string long512 = "'" + std::string(510, 'x') + "' || Name";
  const struct {
    std::string Sql;
    // The expected columns in result order, as name, type and, for strings, size. A leading ~
    // marks a hidden column, such as the SUM that the expression SUM(Qty) * 2 reads. A name
    // already taken gets the suffix _1; RecordID gets it even as the sole column.
    std::string Columns;
  } kCases[] = {
      {"SELECT * FROM items, other", "Qty INTEGER, Price INTEGER, Name VARCHAR(10), x INTEGER, y INTEGER"},
      {"SELECT * FROM items a, items b", "Qty INTEGER, Price INTEGER, Name VARCHAR(10), Qty_1 INTEGER, "
                                         "Price_1 INTEGER, Name_1 VARCHAR(10)"},
      {"SELECT COUNT(*) FROM items", "Count Of * INTEGER"},
      {"SELECT SUM(Qty), SUM(Qty) FROM items", "Sum Of Qty LARGEINT, Sum Of Qty_1 LARGEINT"},
      {"SELECT Qty * 2 FROM items", "Expression INTEGER"},
      {"SELECT Qty AS RecordID FROM items", "RecordID_1 INTEGER"},
      {"SELECT Qty AS " + alias70 + " FROM items", std::string(60, 'b') + " INTEGER"},
      {"SELECT " + long512 + " FROM items", "Expression VARCHAR(512)"},
      {"SELECT LIST(Name), LIST(Name || 'x') FROM items", "List Of Name MEMO, List of Expr MEMO"},
      {"SELECT SUM(Qty) * 2 FROM items", "Expression LARGEINT, ~Sum Of Qty LARGEINT"},
      {"SELECT MIN(Price), MAX(Price), AVG(Price) FROM items",
       "Min Of Price INTEGER, Max Of Price INTEGER, Average Of Price LARGEINT"},
      {"SELECT Dept, COUNT(*) AS N, SUM(Salary), MAX(Salary) AS Top, EXTRACT(YEAR FROM Sent) AS Yr FROM emp "
       "GROUP BY Dept, Yr ORDER BY Yr, N",
       "Dept VARCHAR(10), N INTEGER, Sum Of Salary LARGEINT, Top INTEGER, Yr INTEGER"},
      {"SELECT LASTAUTOINC('items') AS Last, Qty FROM items", "Last INTEGER, Qty INTEGER"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Sql);
    // An empty text means that the statement was prepared. A failure ends the test here, because
    // the next line reads the columns of statement_, which would then hold no usable result.
    ASSERT_EQ(PrepareError(c.Sql), "");
    EXPECT_EQ(Columns(*statement_->QueryManager()), c.Columns);
  }
}

// LIST keeps its separator per result field, with a comma when none is given. A selected RecordID
// becomes a column named RecordID_1 in a live result as well as in a canned one.
TEST_F(QueryPreparationTest, ListTakesItsSeparatorAndRecordIDItsOwnColumn) {
  TOVDBQueryManager& q = *Prepare("SELECT LIST(Name, '; '), LIST(Name) FROM items").QueryManager();
  EXPECT_EQ(q.ResultFields[0]->ListSeparator, "; ");
  EXPECT_EQ(q.ResultFields[1]->ListSeparator, ",");

  // This prepares on the same statement_, so q above is not used from here on; in the same way c
  // is not used after the DISTINCT query is prepared.
  TOVDBCursor& c = *Prepare("SELECT RecordID, Name FROM items").GetResultCursor();
  ASSERT_TRUE(statement_->ResultIsLive);
  EXPECT_EQ(FieldName(c.GetFieldDefinition(1)), "RecordID_1");
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  for (int32_t id = 1; c.GetNextRecord(r.data()) == 0; ++id) {
    int32_t value = 0;
    bool isNull = true;
    c.GetField(1, r.data(), isNull, &value);
    // The column must agree with the ID that GetRecordID takes out of the same record buffer, so
    // no numbering of the rows is assumed.
    EXPECT_EQ(value, TOVDBCursor::GetRecordID(r.data()));
  }
  TOVDBCursor& canned = *Prepare("SELECT DISTINCT RecordID, Name FROM items").GetResultCursor();
  EXPECT_EQ(CursorColumns(canned), "RecordID_1 INTEGER, Name VARCHAR(10)");
}

// The OrderByFields hold positions in the result, whichever way the query names the column. The
// later queries check when an index can answer an aggregate without a scan being needed for it.
TEST_F(QueryPreparationTest, OrderByAndGroupByFindTheirColumnsByNameAliasOrPosition) {
  TOVDBQueryManager& q = *Prepare("SELECT Name, Qty * Price AS Total FROM items ORDER BY Total DESC, 1").QueryManager();
  ASSERT_EQ(q.OrderByFields.Count(), 2);
  EXPECT_EQ(q.OrderByFields[0]->ColumnNumber, 2) << "the alias of a computed column";
  // The plain 1 in ORDER BY is a position, so it stands for Name, the first result column.
  EXPECT_EQ(q.OrderByFields[1]->ColumnNumber, 1);
  EXPECT_TRUE(q.OrderByHasExpressions);
  EXPECT_FALSE(statement_->ResultIsLive) << "no index gives the order of an expression";
  // The index on Qty gives MIN(Qty); nothing gives MIN(Price).
  EXPECT_TRUE(Prepare("SELECT MIN(Qty) FROM items").QueryManager()->AggregateFromIndex);
  // statement_ still holds the MIN(Qty) query here, since the fixture's Prepare leaves its
  // statement there; the checks after COUNT(*) below lean on the same order.
  EXPECT_EQ(statement_->QueryManager()->AggregateIndexNumber, 1);
  EXPECT_FALSE(Prepare("SELECT MIN(Price) FROM items").QueryManager()->AggregateFromIndex);
  EXPECT_TRUE(Prepare("SELECT COUNT(*) FROM items").QueryManager()->AggregateFromIndex);
  EXPECT_TRUE(statement_->QueryManager()->AggregateOnly) << "a one-row grouped query";
  // The query has no GROUP BY clause, yet it counts as grouped, with the whole table as its one
  // group.
  EXPECT_TRUE(statement_->QueryManager()->HasGroupBy);
  // DISTINCT under GROUP BY is the grouping alone.
  EXPECT_FALSE(Prepare("SELECT DISTINCT Dept FROM emp GROUP BY Dept").QueryManager()->Distinct);
}

TEST_F(QueryPreparationTest, HavingReadsTheGroupsAggregatesAlsoInsideBetweenAndFunctions) {
  // The aggregate stands as a direct operand, as the tested value of BETWEEN and as a function's
  // argument, so the rewriting has to reach Left, Right and Arguments alike.
  for (const char* having : {"SUM(Salary) > 100", "SUM(Salary) BETWEEN 100 AND 200", "ABS(SUM(Salary)) > 100"}) {
    SCOPED_TRACE(having);
    TOVDBQueryManager& q =
        *Prepare(std::string("SELECT Dept, SUM(Salary) FROM emp GROUP BY Dept HAVING ") + having).QueryManager();
    // The call became a read of result column 2.
    std::vector<const TOVDBExprToken*> pending{q.HavingCondition};
    int reads = 0;
    // Walks the condition depth first with a stack of its own. Missing children are pushed as null
    // pointers and skipped when popped, so the pushes below need no test.
    while (!pending.empty()) {
      const TOVDBExprToken* n = pending.back();
      pending.pop_back();
      if (!n) continue;
      EXPECT_FALSE(n->Kind == EXPR_FUNCTION && IsAggregateCode(n->OpCode)) << "an aggregate left";
      if (n->Kind == EXPR_COLUMN) {
        EXPECT_EQ(n->FieldNumber, 2);
        EXPECT_EQ(n->Name, "Sum Of Salary");
        ++reads;
      }
      pending.insert(pending.end(), {n->Left, n->Right});
      pending.insert(pending.end(), n->Arguments.begin(), n->Arguments.end());
    }
    // One read means that the SUM already in the select list is used again. It also holds for
    // BETWEEN, where the tested value stands once in the tree and not once per bound.
    EXPECT_EQ(reads, 1);
  }
}

// ---- Live or canned ----

TEST_F(QueryPreparationTest, TheResultIsLiveOnlyWhereTheSourceCursorCanShowIt) {
  // A single-table query stays live with a WHERE, a computed column or an order that an index
  // gives. Name has such an index, but not descending or without case, and Price has none.
  // DISTINCT, TOP, joins, grouping, INTO, a sub-query and UNION each need a result table.
  const struct {
    const char* Sql;
    bool Live;
  } kCases[] = {
      {"SELECT * FROM items", true},
      {"SELECT Name, Qty * Price FROM items", true},
      {"SELECT * FROM items WHERE Qty > 1", true},
      {"SELECT * FROM items ORDER BY Name", true},
      {"SELECT * FROM items ORDER BY Name DESC", false},
      {"SELECT * FROM items ORDER BY Name NOCASE", false},
      {"SELECT * FROM items ORDER BY Price", false},
      {"SELECT DISTINCT Name FROM items", false},
      {"SELECT * FROM items TOP 5", false},
      {"SELECT * FROM items, other", false},
      {"SELECT * FROM items JOIN other ON items.Qty = other.x", false},
      {"SELECT Name, COUNT(*) FROM items GROUP BY Name", false},
      {"SELECT COUNT(*) FROM items", false},
      {"SELECT * INTO res FROM items", false},
      {"SELECT * FROM items WHERE Qty IN (SELECT x FROM other)", false},
      {"SELECT Qty FROM items UNION SELECT x FROM other", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Sql);
    ASSERT_EQ(PrepareError(c.Sql), "");
    TOVDBQueryManager& q = *statement_->QueryManager();
    EXPECT_EQ(statement_->ResultIsLive, c.Live);
    EXPECT_EQ(statement_->ResultIsSourceCursor, c.Live);
    TOVDBCursor* cursor = statement_->GetResultCursor();
    ASSERT_NE(cursor, nullptr);
    if (c.Live) {
      // A live result is the driving table's own cursor, not a copy, so the pointers must be
      // equal. A canned result is a separate, open cursor that the statement owns.
      EXPECT_EQ(cursor, q.DrivingTable()->Cursor);
      EXPECT_TRUE(cursor->LiveResult && cursor->SourceTableCursor);
    } else {
      EXPECT_NE(cursor, q.DrivingTable()->Cursor);
      EXPECT_TRUE(cursor->StatementOwned && cursor->IsOpen());
    }
  }
  // Not asked for: canned.
  Prepare("SELECT * FROM items", false);
  // The same query was live in the table above; here the false passed to Prepare is what makes it
  // canned.
  EXPECT_FALSE(statement_->ResultIsLive);
  // An IN sub-query reads its table live when an index gives its order
  // and it computes nothing.
  Prepare("SELECT * FROM other WHERE x IN (SELECT Qty FROM items)");
  EXPECT_TRUE(statement_->QueryManager()->SubQueries[0]->LiveResult);
  Prepare("SELECT * FROM other WHERE x IN (SELECT Qty * 2 FROM items)");
  EXPECT_FALSE(statement_->QueryManager()->SubQueries[0]->LiveResult);
  // INSERT ... SELECT reads its own table through a canned copy.
  Prepare("INSERT INTO items SELECT * FROM items");
  EXPECT_FALSE(statement_->QueryManager()->SubQueries[0]->LiveResult);
  // The source and the changed table differ here, so rows added to other cannot turn up in the
  // scan of items, and the sub-query may read its table directly.
  Prepare("INSERT INTO other SELECT Qty, Price FROM items");
  EXPECT_TRUE(statement_->QueryManager()->SubQueries[0]->LiveResult);
}

// ---- Result tables ----

TEST_F(QueryPreparationTest, AGroupedResultTableHasItsHiddenCountAndTheGroupingIndexes) {
  // An average cannot be carried on from the average alone, so AVG gets a hidden count. The 3 that
  // ends the hidden name is that column's own number, the same one that CountColumnNumber gives.
  TOVDBCursor& c = *Prepare("SELECT Dept, AVG(Salary) FROM emp GROUP BY Dept").GetResultCursor();
  EXPECT_EQ(CursorColumns(c), "Dept VARCHAR(10), Average Of Salary LARGEINT, ~Sys__Avg__Count3 INTEGER");
  EXPECT_EQ(statement_->QueryManager()->ResultFields[1]->CountColumnNumber, 3);
  ASSERT_EQ(c.GetSecondaryIndexCount(), 1);
  EXPECT_EQ(Keys(c.GetIndexDefinition(1)), "GroupBy(1) c3");
  // Without ORDER BY the primary index leads with the grouping column; compare the next query,
  // where it follows ORDER BY instead.
  EXPECT_EQ(Keys(c.GetIndexDefinition(0)), "(1,-1) unique c3");
  EXPECT_TRUE(c.Exclusive);
  EXPECT_EQ(c.GetMessageTableName(), "query (" + std::as_const(c).TableName() + ")");

  // STDDEV needs a count and a sum beside its own value, so two hidden columns follow the three
  // visible ones, as columns 4 and 5.
  TOVDBCursor& s = *Prepare("SELECT Dept, STDDEV(Salary), Name FROM emp GROUP BY Dept, Name ORDER BY Name DESC")
                        .GetResultCursor();
  EXPECT_EQ(CursorColumns(s), "Dept VARCHAR(10), StdDev Of Salary FLOAT, Name VARCHAR(20), "
                              "~Sys__StdDev__Count4 INTEGER, ~Sys__StdDev__Sum5 FLOAT");
  // Index keys use result column numbers: Dept is column 1 and Name column 3, with the aggregate
  // between them left out.
  EXPECT_EQ(Keys(s.GetIndexDefinition(1)), "GroupBy(1,3) c3");
  EXPECT_EQ(Keys(s.GetIndexDefinition(0)), "(3 desc,-1) unique c3") << "ORDER BY keeps the primary index";

  TOVDBCursor& d = *Prepare("SELECT DISTINCT Dept, Salary * 2 FROM emp").GetResultCursor();
  EXPECT_EQ(CursorColumns(d), "Dept VARCHAR(10), Expression INTEGER");
  EXPECT_EQ(d.GetFieldDefinition(1).Origin, "emp.Dept") << "a source column's origin";
  // Dept is column 1 of the result but column 2 of emp; the origin keeps the number in the source
  // table.
  EXPECT_EQ(d.GetFieldDefinition(1).OriginFieldNumber, 2);
  EXPECT_EQ(d.GetFieldDefinition(1).OriginDatabase, db_->Directory());
  EXPECT_TRUE(d.GetFieldDefinition(2).Origin.empty()) << "an expression has none";
  EXPECT_EQ(Keys(d.GetIndexDefinition(1)), "Distinct(-2) c1");

  // INTERSECT adds a hidden BOOLEAN mark to the first query's columns; the names come from that
  // first query, so the column is Qty and not x.
  TOVDBCursor& m = *Prepare("SELECT Qty FROM items INTERSECT SELECT x FROM other").GetResultCursor();
  EXPECT_EQ(CursorColumns(m), "Qty INTEGER, ~Sys__Intersect__Mark2 BOOLEAN");
}

// The result table lives as files in the session's private folder for as long as the statement
// needs it. Preparing again replaces it, and destroying the statement removes it.
TEST_F(QueryPreparationTest, TheResultTableOfAStatementGoesWithIt) {
  const std::string folder = session_->GetSessionPrivateDir();
  // Counts tables by their .idx files. The checks compare with the count taken beforehand, so
  // files that were there already do not disturb them.
  auto tables = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".idx") ++n;
    return n;
  };
  const size_t before = tables();
  Prepare("SELECT DISTINCT Name FROM items");
  EXPECT_EQ(tables(), before + 1);
  // Prepared again, the statement gives the first result back.
  statement_->Prepare("SELECT DISTINCT Qty FROM items", 1, 1);
  // Still one more than before, not two: the table of the first query was removed when the second
  // was prepared on the same statement.
  EXPECT_EQ(tables(), before + 1);
  EXPECT_EQ(CursorColumns(*statement_->GetResultCursor()), "Qty INTEGER");
  statement_.reset();
  EXPECT_EQ(tables(), before);
}

TEST_F(QueryPreparationTest, IntoMemoryAndIntoAPathReplaceAnOlderTable) {
  // The part before the backslash names the in-memory database and the part after it the table, as
  // the next two checks show.
  TOVDBCursor& m = *Prepare("SELECT * INTO \"MEMORY\\MEM\" FROM items").GetResultCursor();
  EXPECT_EQ(std::as_const(m).TableName(), "MEM");
  EXPECT_TRUE(IsMemoryDatabaseName(m.Database().GetDatabaseName())) << m.Database().GetDatabaseName();
  EXPECT_EQ(CursorColumns(m), "Qty INTEGER, Price INTEGER, Name VARCHAR(10)");

  const std::string out = tmp_.path() + "/out";
  std::filesystem::create_directory(out);
  TOVDBDatabaseManager* outDb = session_->OpenDatabase("", out, false, false, false);
  // Puts a table with a different column under the target name first, so that the column check
  // below can tell a replaced table from one that was kept.
  MakeTable("res", {{"Old", FIELD_INTEGER, 0}}, {}, nullptr, outDb);
  Prepare("SELECT Name, Qty INTO \"" + out + "/res\" FROM items");
  // The statement holds a cursor on its result table; it goes first so that the table can be
  // opened afresh from the disk.
  statement_.reset();
  {
    // The block ends this cursor's life before CloseDatabase below, as the cursor refers to the
    // database.
    TOVDBCursor c(*outDb);
    c.SetTableName("res");
    c.Open();
    EXPECT_EQ(CursorColumns(c), "Name VARCHAR(10), Qty INTEGER");
    c.Close(false);
  }
  session_->CloseDatabase(outDb, false);
}

// ---- A live view ----

// The view shows the table's third column first, and a product that is no
// column of the table; both an index on the table's column 1 (Qty) and
// one on its column 3 (Name) exist, so that a search by view number
// would take the wrong one.
TEST_F(QueryPreparationTest, ALiveViewFiltersLocatesAndEditsThroughTheMovedColumn) {
  TOVDBCursor& c = *Prepare("SELECT Name, Qty, Price, Qty * Price AS Total FROM items").GetResultCursor();
  ASSERT_TRUE(statement_->ResultIsLive);
  EXPECT_EQ(CursorColumns(c), "Name VARCHAR(10), Qty INTEGER, Price INTEGER, Total INTEGER");
  EXPECT_TRUE(c.GetFieldDefinition(4).Calculated);
  // The view numbers 1, 2, 3 and 4 stand for the table's columns 3, 1, 2 and none; a computed
  // column answers 0.
  EXPECT_EQ(c.TableFieldNumberOf(1), 3);
  EXPECT_EQ(c.TableFieldNumberOf(4), 0);
  EXPECT_EQ(c.GetFieldDefinition(1).Origin, "items.Name");
  EXPECT_EQ(c.GetFieldDefinition(1).OriginFieldNumber, 3);
  EXPECT_TRUE(c.GetFieldDefinition(4).Origin.empty());
  EXPECT_FALSE(c.RestrictedView());
  std::vector<uint8_t> r(c.GetRecordSize());
  auto name = [&] {
    // Name is a VARCHAR(10), so its text and the closing zero fit in 16 bytes. The lambda reads
    // whatever row r holds at the time of the call.
    char text[16] = {};
    bool isNull = false;
    c.GetField(1, r.data(), isNull, text);
    return std::string(text);
  };
  auto integer = [&](int n) {
    int32_t v = 0;
    bool isNull = false;
    c.GetField(n, r.data(), isNull, &v);
    return v;
  };
  size_t rows = 0;
  c.SetToBegin();
  for (; c.GetNextRecord(r.data()) == 0; ++rows) EXPECT_EQ(integer(4), integer(2) * integer(3)) << name();
  // Without this count the loop above would also pass on an empty view.
  EXPECT_EQ(rows, std::size(kItems));

  // A filter on view column 1 reads Name, through the index on Name.
  const int32_t filter = c.AddFilter(nullptr, "Name = 'lamp'", false, false, false, false);
  c.ActivateFilter(filter);
  // The view was unrestricted before; an active filter changes that, and the record count below
  // follows the filter too.
  EXPECT_TRUE(c.RestrictedView());
  EXPECT_EQ(c.GetFilter(filter).OptimizeLevel(), 2);
  EXPECT_EQ(c.GetRecordCount(), 1);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(name(), "lamp");
  // The computed column is also filled for a filtered row: 21 is the lamp's Qty times its Price.
  EXPECT_EQ(integer(4), 21);
  // Dropped before the searches below, which must be able to find rows other than the lamp.
  c.DropFilter(filter);

  // Locate by view column 1 finds the row by its Name.
  const uint16_t byName[] = {1};
  // sought carries the value to look for and r receives the row found, so the two buffers stay
  // apart. sought is cleared before each search so that nothing of the previous one is left in it.
  std::vector<uint8_t> sought(c.GetRecordSize());
  for (const TItem& it : kItems) {
    SCOPED_TRACE(it.Name);
    c.ClearRecordBuffer(sought.data());
    c.PutField(1, sought.data(), false, true, it.Name);
    ASSERT_TRUE(c.Locate(1, byName, r.data(), 0, false, sought.data()));
    EXPECT_EQ(name(), it.Name);
    // Checking a second column shows that the whole row was loaded, not just the sought name
    // copied over.
    EXPECT_EQ(integer(2), it.Qty);
  }

  // An edit of the desk's price through the view reaches the table.
  c.ClearRecordBuffer(sought.data());
  c.PutField(1, sought.data(), false, true, "desk");
  ASSERT_TRUE(c.Locate(1, byName, r.data(), 0, false, sought.data()));
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  const int32_t price = 50;
  // Column 3 of the view is Price, which is column 2 of the table.
  c.PutField(3, r.data(), false, false, &price);
  // The desk's Qty is 1, so a price of 50 gives 1 * 50 = 50. The check comes before ModifyRecord:
  // PutField alone refreshes the computed column in the buffer.
  EXPECT_EQ(integer(4), 50) << "recomputed at once";
  c.ModifyRecord(r.data());
  statement_.reset();
  // A plain cursor on the table, opened once the statement is gone, shows that the change was
  // stored and not merely kept in the view. It uses the table's own numbering: Name is 3 and Price
  // is 2.
  TOVDBCursor t(*db_);
  t.SetTableName("items");
  t.Open();
  std::vector<uint8_t> row(t.GetRecordSize());
  bool seen = false;
  t.SetToBegin();
  while (t.GetNextRecord(row.data()) == 0) {
    char text[16] = {};
    int32_t p = 0;
    bool isNull = false;
    t.GetField(3, row.data(), isNull, text);
    t.GetField(2, row.data(), isNull, &p);
    if (std::string(text) == "desk") {
      EXPECT_EQ(p, 50);
      seen = true;
    }
  }
  // Guards against a pass in which no row named desk was met and the price was never compared.
  EXPECT_TRUE(seen);
  t.Close(false);
}

// ---- Row values ----

// What execution asks of the result columns for one source row and for a
// grouped row, and the aggregate calls inside expressions, each reading a
// hidden column of its own.
TEST_F(QueryPreparationTest, ComputedAndGroupedColumnsAreFilledIntoTheResultRecord) {
  TOVDBQueryManager& q =
      *Prepare("SELECT MAX(Price) + SUM(Qty), SUM(Qty) * 2, AVG(Qty * Price), STDDEV(Qty * 1) FROM items").QueryManager();
  // Columns 1 to 4 are the select list and 5 to 7 the hidden aggregates. SUM(Qty) appears in two
  // expressions and gets a hidden column for each. The counts and the sum for AVG and STDDEV
  // follow as columns 8 to 10 of the result table, outside this list.
  EXPECT_EQ(Columns(q), "Expression LARGEINT, Expression_1 LARGEINT, Average Of Expr LARGEINT, StdDev Of Expr FLOAT, "
                        "~Max Of Price INTEGER, ~Sum Of Qty LARGEINT, ~Sum Of Qty_1 LARGEINT");
  // Lists the column numbers an expression reads, from left to right. Right is pushed before Left
  // so that Left is popped first: MAX(Price) + SUM(Qty) gives "5 6 " and not "6 5 ".
  auto reads = [](const TOVDBExprToken* root) {
    std::string out;
    std::vector<const TOVDBExprToken*> pending{root};
    while (!pending.empty()) {
      const TOVDBExprToken* n = pending.back();
      pending.pop_back();
      if (!n) continue;
      if (n->Kind == EXPR_COLUMN) out += std::to_string(n->FieldNumber) + " ";
      pending.insert(pending.end(), {n->Right, n->Left});
    }
    return out;
  };
  EXPECT_EQ(reads(q.ResultFields[0]->Expression), "5 6 ");
  EXPECT_EQ(reads(q.ResultFields[1]->Expression), "7 ");
  EXPECT_EQ(q.ResultFields[2]->CountColumnNumber, 8);
  EXPECT_EQ(q.ResultFields[3]->CountColumnNumber, 9);
  EXPECT_EQ(q.ResultFields[3]->SumColumnNumber, 10);

  // The first row of items (Qty 2, Price 5) as a candidate row.
  TOVDBSourceTable& items = *q.DrivingTable();
  // Moves to the first source row; the computed columns below take their values from the row the
  // source table stands on.
  ASSERT_TRUE(items.FirstJoined());
  TOVDBCursor& result = *q.TargetCursor;
  std::vector<uint8_t> row(result.GetRecordSize());
  result.InitRecord(row.data());
  q.FillComputedColumns(row.data());
  // Reads a result column of any of the three types used here as a double. NULL comes back as -1,
  // a value that none of the expected results has.
  auto number = [&](int n) {
    bool isNull = false;
    const TOVDBFieldInfo& f = result.GetFieldDefinition(n);
    if (f.DataType == FIELD_FLOAT) {
      double x = 0;
      result.GetField(n, row.data(), isNull, &x);
      return isNull ? -1.0 : x;
    }
    if (f.DataType == FIELD_LARGEINT) {
      int64_t x = 0;
      result.GetField(n, row.data(), isNull, &x);
      return isNull ? -1.0 : static_cast<double>(x);
    }
    int32_t x = 0;
    result.GetField(n, row.data(), isNull, &x);
    return isNull ? -1.0 : x;
  };
  EXPECT_EQ(number(3), 10) << "AVG's value";
  EXPECT_EQ(number(8), 1) << "and its count";
  // Qty * 1 is 2 for this row: the STDDEV column starts as the square, 2 * 2 = 4, while the hidden
  // sum takes the 2 itself and the hidden count takes 1.
  EXPECT_EQ(number(4), 4) << "STDDEV's square";
  EXPECT_EQ(number(10), 2) << "its sum";
  EXPECT_EQ(number(9), 1) << "its count";
  EXPECT_EQ(number(1), -1) << "nested aggregates wait for the grouped row";
  // The grouped row: MAX(Price) 40, SUM(Qty) 14.
  const int32_t maxPrice = 40;
  const int64_t sum = 14;
  // Sets the hidden aggregates by hand in place of a grouping run. Both copies of SUM(Qty),
  // columns 6 and 7, need the value, since each expression reads its own.
  result.PutField(5, row.data(), false, false, &maxPrice);
  result.PutField(6, row.data(), false, false, &sum);
  result.PutField(7, row.data(), false, false, &sum);
  q.FillGroupedColumns(row.data());
  // 40 + 14 = 54, and the next column gives 14 * 2 = 28. Both were NULL until FillGroupedColumns
  // ran.
  EXPECT_EQ(number(1), 54);
  EXPECT_EQ(number(2), 28);
}

TEST_F(QueryPreparationTest, HavingIsEvaluatedOnTheGroupedRow) {
  TOVDBQueryManager& q =
      *Prepare("SELECT Dept, SUM(Salary) AS Total FROM emp GROUP BY Dept HAVING ABS(SUM(Salary)) BETWEEN 100 AND 200")
           .QueryManager();
  TOVDBCursor& result = *q.TargetCursor;
  std::vector<uint8_t> row(result.GetRecordSize());
  // Both bounds belong to the range, so 100 and 200 pass while 99 and 201 fail; -150 passes
  // because ABS is applied before the comparison.
  for (const int64_t total : {-150, 99, 100, 200, 201}) {
    SCOPED_TRACE(total);
    result.InitRecord(row.data());
    // HAVING repeats SUM(Salary) instead of using the alias, yet it reads result column 2, so
    // setting Total is enough to drive it.
    result.PutField(2, row.data(), false, false, &total);
    EXPECT_EQ(q.EvaluateHavingCondition(row.data()), std::abs(total) >= 100 && std::abs(total) <= 200);
  }
}

// The password from ENCRYPTED WITH must not stay on the session, whether the creation succeeds or
// fails.
TEST_F(QueryPreparationTest, AnEncryptedResultTableLendsTheSessionItsPasswordOnlyForTheCreation) {
  Prepare("SELECT * INTO enc FROM items ENCRYPTED WITH 'secret'");
  EXPECT_TRUE(statement_->GetResultCursor()->GetEncrypted());
  EXPECT_FALSE(session_->HasPassword("secret"));
  // Lets go of the statement's own cursor on enc, so that the exclusive open below can succeed.
  statement_.reset();
  // A table held exclusively elsewhere cannot be replaced.
  TOVDBCursor busy(*db_);
  busy.SetTableName("enc");
  busy.Exclusive = true;
  // Opening the encrypted table needs its password on the session. It is taken off again right
  // after the open, so the later check concerns the failed statement alone.
  session_->AddPassword("secret");
  busy.Open();
  session_->RemovePassword("secret");
  EXPECT_NE(PrepareError("SELECT * INTO enc FROM items ENCRYPTED WITH 'other'"), "");
  EXPECT_FALSE(session_->HasPassword("other")) << "removed on failure too";
  busy.Close(false);
}

// ---- Failures ----

TEST_F(QueryPreparationTest, AFailedPreparationLeavesNothingOpenAndTheNextStartsClean) {
  // The test keeps a statement of its own, because it looks at the same object after the failure
  // and then prepares on it again.
  TOVDBStatementManager statement(*host_);
  statement.SetMaxRowCount(-1);
  statement.RequestLive = true;
  const std::string folder = session_->GetSessionPrivateDir();
  auto files = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".dat" || e.path().extension() == ".idx" || e.path().extension() == ".blb") ++n;
    return n;
  };
  const size_t before = files();
  // Fails after its result table was made: the identity table is missing.
  EXPECT_THROW(statement.Prepare("SELECT DISTINCT Name, LASTAUTOINC('missing') FROM items", 1, 1), EOVDBEngineError);
  // After the error the statement is back to its empty state: no result cursor, no kind, no source
  // tables, and as many files in the folder as before.
  EXPECT_EQ(statement.GetResultCursor(), nullptr);
  EXPECT_EQ(statement.StatementKind, 0);
  EXPECT_EQ(statement.QueryManager()->SourceTables.Count(), 0);
  EXPECT_EQ(files(), before) << "the result table is gone";
  // Nothing holds items: an exclusive open succeeds.
  {
    TOVDBCursor t(*db_);
    t.SetTableName("items");
    // An exclusive open fails while another cursor has the table open, so it shows that the failed
    // statement released its source.
    t.Exclusive = true;
    EXPECT_NO_THROW(t.Open());
    t.Close(false);
  }
  statement.Prepare("SELECT Name FROM items WHERE Qty = ?", 1, 1);
  EXPECT_EQ(statement.ParamCount, 1);
  EXPECT_TRUE(statement.ResultIsLive);
  // One field, with nothing left over from the two columns of the failed query.
  EXPECT_EQ(statement.QueryManager()->ResultFields.Count(), 1);
}

TEST_F(QueryPreparationTest, ResultColumnsStopAt1024) {
  // 342 columns three times: 1026.
  TOVDBCursor c(*db_);
  c.SetTableName("wide");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d;
  std::vector<std::string> names;
  for (int i = 0; i < 342; ++i) names.push_back("c" + std::to_string(i));
  for (const std::string& n : names) {
    auto col = ::ov::test::Columns({{n.c_str(), FIELD_SMALLINT, 0}})[0];
    // Numbers start at 1 and are taken before the push, so the first column, added to an empty
    // list, gets 0 + 1 = 1 and the last gets 342.
    col.FieldNumber = static_cast<uint16_t>(d.Columns.size() + 1);
    d.Columns.push_back(col);
  }
  c.CreateTable(d, false, true);
  // Two stars give 684 columns, which is below the limit.
  EXPECT_EQ(PrepareError("SELECT *, * FROM wide"), "");
  // The limit is noticed while the third star is expanded, at 684 + 342 = 1026. In the text the
  // stars stand at columns 8, 11 and 14, hence the 14.
  EXPECT_EQ(PrepareError("SELECT *, *, * FROM wide"),
            "SQL parsing error - Maximum number of columns (1024) exceeded in SELECT SQL statement at line 1, column "
            "14") << "at the third star, whose columns pass the limit";
}

// ---- Column lists ----

TEST_F(QueryPreparationTest, InsertAndUpdateTargetsBindToTheChangedTable) {
  // Column names match without regard to case. The fields keep the order of the statement's list,
  // so Name, column 3 of the table, comes first and Qty, column 1, second.
  TOVDBQueryManager& i = *Prepare("INSERT INTO items (name, QTY) VALUES (?, ?)").QueryManager();
  EXPECT_EQ(statement_->ParamCount, 2);
  EXPECT_EQ(statement_->TableName, "items");
  ASSERT_EQ(i.UpdateFields.Count(), 2);
  EXPECT_EQ(i.UpdateFields[0]->ColumnName, "Name") << "as the table defines it";
  EXPECT_EQ(i.UpdateFields[0]->ColumnNumber, 3);
  EXPECT_EQ(i.UpdateFields[1]->ColumnNumber, 1);

  TOVDBQueryManager& s = *Prepare("INSERT INTO items VALUES (1, 2, 'x')").QueryManager();
  ASSERT_EQ(s.UpdateFields.Count(), 3) << "the star expanded";
  EXPECT_EQ(s.UpdateFields[2]->ColumnName, "Name");

  TOVDBQueryManager& u = *Prepare("UPDATE items SET Price = ?, Name = 'y' WHERE Qty = ?").QueryManager();
  // Parameters are counted over the whole statement: one in SET and one in WHERE.
  EXPECT_EQ(statement_->ParamCount, 2);
  ASSERT_EQ(u.UpdateFields.Count(), 2);
  EXPECT_EQ(u.UpdateFields[0]->ColumnNumber, 2);
  EXPECT_EQ(u.UpdateFields[1]->DataType, FIELD_STRING);

  // The values of INSERT ... SELECT: a canned source is read by result
  // column; hidden aggregate columns give no value.
  TOVDBQueryManager& g = *Prepare("INSERT INTO other SELECT Qty, SUM(Price) * 2 FROM items GROUP BY Qty").QueryManager();
  // The grouped source has a third, hidden column for SUM(Price), but the two visible ones alone
  // supply values.
  ASSERT_EQ(g.UpdateValues.Count(), 2);
  // The product was already worked out in the grouped result, so the value is a read of column 2
  // and not the expression again.
  EXPECT_EQ(g.UpdateValues[1]->Expression->Kind, EXPR_COLUMN);
  EXPECT_EQ(g.UpdateValues[1]->Expression->FieldNumber, 2);

  EXPECT_EQ(PrepareError("UPDATE items SET d = 'tomorrow' FROM items"),
            "SQL parsing error - Expected column name but instead found d in UPDATE SQL statement at line 1, column 18");
  // The date literal is checked during preparation, before any row is touched; the error points to
  // its opening quote at column 23. The valid date below passes the same check.
  const std::string date = PrepareError("UPDATE emp SET Sent = 'tomorrow'");
  EXPECT_NE(date.find("'tomorrow' in UPDATE SQL statement at line 1, column 23"), std::string::npos) << date;
  EXPECT_EQ(PrepareError("UPDATE emp SET Sent = '2024-02-28'"), "");
}

}  // namespace
}  // namespace ov::dbengine
