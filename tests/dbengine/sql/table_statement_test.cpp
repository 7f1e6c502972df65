// The table definition and maintenance statements: the descriptors that
// CREATE TABLE, CREATE INDEX and ALTER TABLE prepare, their messages, the
// IF [NOT] EXISTS cases, and each statement's effect on the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dbengine/cursor/table_definitions.h"
#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

namespace fs = std::filesystem;

// Every test works through the fixture's one statement_, and the Prepared helpers describe
// whatever was prepared last, so they belong between a Prepare and the next Prepare or Run. The
// table helpers look at the other side, the stored table, through a cursor of their own.
class TableStatementTest : public test::QueryFixture {
 protected:
  // An error of either step, preparing or executing, leaves as an exception. The return value is
  // the statement's own row count, which several maintenance statements leave at 0.
  int32_t Run(const std::string& sql) {
    Prepare(sql);
    TOVDBCursor* result = nullptr;
    statement_->Execute(result, 0, nullptr, 1023, {}, {}, false);
    return statement_->RowsAffected;
  }
  // An empty string means success. Only engine errors become text; an exception of another type
  // escapes and fails the test.
  std::string RunError(const std::string& sql) {
    try {
      Run(sql);
      return "";
    } catch (const EOVDBEngineError& e) {
      return e.ErrorText();
    }
  }
  TOVDBQueryManager& Query() { return *statement_->QueryManager(); }

  // The prepared columns as "number name TYPE", the indexes as Keys().
  std::string PreparedColumns() {
    // The order of the text is the order of the slots, while the number is the field number a
    // column carries. A new column placed first therefore reads "3 c INTEGER, 1 x INTEGER".
    std::string out;
    for (int i = 0; i < Query().ColumnDescriptorCount; ++i) {
      const TOVDBFieldDescriptor& d = *Query().ColumnDescriptors[static_cast<size_t>(i)];
      if (!out.empty()) out += ", ";
      // A string's size goes to SqlTypeName with one added, other sizes as they are; a column
      // declared VARCHAR(20) is expected to print as just that.
      out += std::to_string(d.FieldNumber) + " " + FieldName(d) + " " + SqlTypeName(d.DataType, d.SubType, static_cast<uint16_t>(d.Size + (d.DataType == FIELD_STRING ? 1 : 0)), d.Decimals);
    }
    return out;
  }
  std::string PreparedIndexes() {
    std::string out;
    // The bound is inclusive: slots 0 to IndexDescriptorCount are looked at, and the empty ones
    // are passed over without a separator.
    for (int i = 0; i <= Query().IndexDescriptorCount; ++i) {
      if (!Query().IndexDescriptors[static_cast<size_t>(i)]) continue;
      if (!out.empty()) out += "; ";
      out += Keys(*Query().IndexDescriptors[static_cast<size_t>(i)]);
    }
    return out;
  }

  // The table's columns and its rows' first column as the cursor sees them.
  std::string TableColumns(const std::string& table) {
    TOVDBCursor c(*db_);
    c.SetTableName(table);
    c.Open();
    std::string out = CursorColumns(c);
    // Closed before returning, because a cursor left open on the table would make a later
    // statement fail, as the open cursor in IfExistsAndIfNotExistsDoNothing shows for CREATE
    // INDEX.
    c.Close(false);
    return out;
  }
  int32_t Rows(const std::string& table) {
    TOVDBCursor c(*db_);
    c.SetTableName(table);
    c.Open();
    const int32_t n = c.GetRecordCount();
    c.Close(false);
    return n;
  }
};

// Without a PRIMARY KEY clause the key is field -1, the same number RecordID gives; RecordHash
// gives -2. The last case declares a column RecordID as field 2, yet the key still reads (-1,1):
// the name in the key means the built-in field, in any letter case. COMPRESS FULL shows as c3, no
// clause as c0.
TEST_F(TableStatementTest, CreateTableDescriptors) {
  struct TCase {
    const char* Sql;
    const char* Columns;
    const char* Indexes;
  } cases[] = {
      {"CREATE TABLE t (a INTEGER)", "1 a INTEGER", "(-1) c0"},
      {"CREATE TABLE t (a INTEGER, PRIMARY KEY (RecordHash))", "1 a INTEGER", "(-2) c0"},
      {"CREATE TABLE t (a INTEGER UNIQUE, b VARCHAR(20), PRIMARY KEY (b DESC) COMPRESS FULL)",
       "1 a INTEGER, 2 b VARCHAR(20)", "a(1) unique c0; (2 desc) c3"},
      {"CREATE TABLE t (x INTEGER, RecordID INTEGER, PRIMARY KEY (recordid, x))", "1 x INTEGER, 2 RecordID INTEGER",
       "(-1,1) c0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Prepare(c.Sql);
    EXPECT_EQ(PreparedColumns(), c.Columns);
    EXPECT_EQ(PreparedIndexes(), c.Indexes);
  }
  Prepare("CREATE TABLE t (a MEMO, b INTEGER, TEXT INDEX (a) STOP WORDS 'the a')");
  // The text index has a descriptor of its own, apart from the array that PreparedIndexes walks.
  // It comes out with compression 3 although the statement asks for none.
  const TOVDBIndexDescriptor& text = *Query().TextIndexDescriptor;
  EXPECT_EQ(Keys(text), "Sys Text(1) c3");
  EXPECT_EQ(text.NoKeyStatistics, 1);
  // The position is that of the unknown name itself, counted from 1: 16 characters up to the first
  // bracket, 11 for the column, 13 for "PRIMARY KEY (", so b stands at 41.
  EXPECT_EQ(PrepareError("CREATE TABLE t (a INTEGER, PRIMARY KEY (b))"),
            "SQL parsing error - Expected column name but instead found b in CREATE TABLE SQL statement at line 1, "
            "column 41");
}

TEST_F(TableStatementTest, CreateTableMakesATableThatInsertFills) {
  EXPECT_EQ(RunError("CREATE TABLE jobs (k INTEGER NOT NULL, state VARCHAR(10) DEFAULT 'new', PRIMARY KEY (k) "
                     "DESCRIPTION 'Jobs' USER MAJOR VERSION 2)"),
            "");
  EXPECT_EQ(TableColumns("jobs"), "k INTEGER, state VARCHAR(10)");
  Run("INSERT INTO jobs (k) VALUES (1)");
  // The second insert gives the same k, so it shows that the PRIMARY KEY clause reached the stored
  // table and not just the descriptors.
  EXPECT_EQ(RunError("INSERT INTO jobs (k) VALUES (1)"), "Duplicate key found in the index 'Primary' of the table 'jobs'");
  // Untouched by IF NOT EXISTS; refused by the cursor without it.
  EXPECT_EQ(RunError("CREATE TABLE IF NOT EXISTS jobs (other INTEGER)"), "");
  // One row proves two things: the refused duplicate added nothing, and IF NOT EXISTS did not make
  // the table anew.
  EXPECT_EQ(Rows("jobs"), 1);
  EXPECT_NE(RunError("CREATE TABLE jobs (other INTEGER)"), "");
  EXPECT_EQ(TableColumns("jobs"), "k INTEGER, state VARCHAR(10)");
}

// Existing columns keep their field numbers, and added ones take the next free number in the order
// they are written; AT only moves the slot. With x = 1 and y = 2, "ADD c, ADD d AT 2" gives c 3
// and d 4, and d lands between x and y. A position past the end, such as 9, appends. REDEFINE y to
// z keeps number 2, which ties the new column to the old one's data.
TEST_F(TableStatementTest, AlterTableSlotsAndMessages) {
  MakeTable("xy", {{"x", FIELD_INTEGER, 0}, {"y", FIELD_INTEGER, 0}}, {}, nullptr);
  struct TCase {
    const char* Sql;
    const char* Columns;  // nullptr: the error below
    const char* Error;
  } cases[] = {
      {"ALTER TABLE xy ADD c INTEGER AT 1", "3 c INTEGER, 1 x INTEGER, 2 y INTEGER", ""},
      {"ALTER TABLE xy ADD c INTEGER AT 9", "1 x INTEGER, 2 y INTEGER, 3 c INTEGER", ""},
      {"ALTER TABLE xy ADD c INTEGER, ADD d SMALLINT AT 2", "1 x INTEGER, 4 d SMALLINT, 2 y INTEGER, 3 c INTEGER", ""},
      {"ALTER TABLE xy REDEFINE y z VARCHAR(5) AT 1, DROP x", "2 z VARCHAR(5)", ""},
      {"ALTER TABLE xy ADD IF NOT EXISTS x INTEGER", "1 x INTEGER, 2 y INTEGER", ""},
      {"ALTER TABLE xy ADD c INTEGER AT 0", nullptr,
       "SQL parsing error - AT column position must be greater than or equal to 1 in ALTER TABLE SQL statement at "
       "line 1, column 20"},
      {"ALTER TABLE xy ADD x INTEGER", nullptr,
       "SQL parsing error - Duplicate x column not allowed in ALTER TABLE SQL statement at line 1, column 20"},
      {"ALTER TABLE xy DROP q", nullptr,
       "SQL parsing error - Expected column name but instead found q in ALTER TABLE SQL statement at line 1, column 21"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    // A null Columns marks a statement that must fail while it is prepared. The columns reported
    // are those of the name after ADD or DROP: for "AT 0" that is c at 20, not the 0.
    if (!c.Columns) {
      EXPECT_EQ(PrepareError(c.Sql), c.Error);
      continue;
    }
    // The statements are prepared but not executed, so xy has its two columns again for the next
    // case.
    Prepare(c.Sql);
    EXPECT_EQ(PreparedColumns(), c.Columns);
  }
  Prepare("ALTER TABLE xy ADD IF NOT EXISTS x INTEGER");
  // ADD IF NOT EXISTS of a present column asks for no change, so the flag stays false. A
  // DESCRIPTION alone sets it although the columns are the same, so the flag can't be derived from
  // comparing columns.
  EXPECT_FALSE(Query().StructureChanged);
  Prepare("ALTER TABLE xy DESCRIPTION 'x'");
  EXPECT_TRUE(Query().StructureChanged);
  EXPECT_EQ(PreparedColumns(), "1 x INTEGER, 2 y INTEGER");
  Prepare("ALTER TABLE IF EXISTS missing ADD c INTEGER");
  EXPECT_FALSE(Query().StructureChanged);
  EXPECT_EQ(Run("ALTER TABLE IF EXISTS missing ADD c INTEGER"), 0);

  // The primary-key actions.
  Run("ALTER TABLE xy ADD PRIMARY KEY (x)");
  EXPECT_EQ(PrepareError("ALTER TABLE xy ADD PRIMARY KEY (y)"),
            "SQL parsing error - Cannot REDEFINE an existing primary index using the ADD keyword in ALTER TABLE SQL "
            "statement at line 1, column 20");
  // Dropping the key earlier in the same statement makes the ADD legal: the actions are judged in
  // sequence, not each against the stored table.
  Prepare("ALTER TABLE xy DROP PRIMARY KEY, ADD PRIMARY KEY (y)");
  EXPECT_EQ(Keys(*Query().IndexDescriptors[0]), "(2) c0");
  Prepare("ALTER TABLE xy REDEFINE PRIMARY KEY (y, x)");
  EXPECT_EQ(Keys(*Query().IndexDescriptors[0]), "(2,1) c0");
}

TEST_F(TableStatementTest, AlterTableKeepsTheRowsAndAsksAboutLostData) {
  // No data-lost callback is set in this test yet, and the loss of Price does not hold the
  // statement up.
  Run("ALTER TABLE items ADD Note VARCHAR(10) AT 1, DROP Price");
  EXPECT_EQ(TableColumns("items"), "Note VARCHAR(10), Qty INTEGER, Name VARCHAR(10)");
  EXPECT_EQ(Rows("items"), 4);
  // A dropped column loses its values: the question comes, and "stop"
  // leaves the table as it was.
  Run("UPDATE items SET Note = 'n'");
  Prepare("ALTER TABLE items DROP Note");
  std::vector<uint8_t> causes;
  // The callback goes in between Prepare and Execute, which is why Run, doing both at once, is not
  // used here. The receiver pointer is the causes vector, handed back untyped.
  statement_->SetDataLostCallback(&causes, [](void* receiver, uint8_t cause, const std::string&, bool& continueIt,
                                              bool&) {
    static_cast<std::vector<uint8_t>*>(receiver)->push_back(cause);
    continueIt = false;
  });
  TOVDBCursor* result = nullptr;
  // Stopping is not an error: Execute must return normally, as an exception here would fail the
  // test.
  statement_->Execute(result, 0, nullptr, 1023, {}, {}, false);
  // Without this check the unchanged columns below could also mean that the statement never got as
  // far as asking.
  EXPECT_FALSE(causes.empty());
  EXPECT_EQ(TableColumns("items"), "Note VARCHAR(10), Qty INTEGER, Name VARCHAR(10)");
  EXPECT_EQ(Rows("items"), 4);
}

TEST_F(TableStatementTest, IfExistsAndIfNotExistsDoNothing) {
  for (const char* statement : {"DROP TABLE", "EMPTY TABLE", "OPTIMIZE TABLE", "VERIFY TABLE", "REPAIR TABLE",
                                "UPGRADE TABLE"}) {
    SCOPED_TRACE(statement);
    // The same statement runs with and without IF EXISTS, so the silence of the first is due to
    // the clause and not to a statement that ignores missing tables.
    EXPECT_EQ(RunError(std::string(statement) + " IF EXISTS missing"), "");
    // The cursor's own error (UPGRADE names the data file).
    EXPECT_NE(RunError(std::string(statement) + " missing").find("' does not exist"), std::string::npos);
  }
  const std::string file = (fs::path(tmp_.path()) / "missing.txt").string();
  EXPECT_EQ(RunError("EXPORT TABLE IF EXISTS missing TO \"" + file + "\""), "");
  // The export must give up before it creates its target. The import below then names a file that
  // doesn't exist either, and still reports nothing.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(RunError("IMPORT TABLE IF EXISTS missing FROM \"" + file + "\""), "");
  EXPECT_EQ(RunError("RENAME TABLE IF EXISTS missing TO other2"), "");
  EXPECT_EQ(RunError("DROP INDEX IF EXISTS items.Nothing"), "");
  EXPECT_EQ(RunError("DROP INDEX items.Nothing"), "Invalid secondary index name 'Nothing' specified for the table 'items'");
  EXPECT_EQ(RunError("DROP INDEX IF EXISTS items.PRIMARY"), "");
  {
    // Another user keeps the table open: an index that exists needs no lock.
    TOVDBCursor other(*db_);
    other.SetTableName("items");
    other.Open();
    // The existing ByQty is matched by name alone; that the statement names another column, Price,
    // makes no difference.
    EXPECT_EQ(RunError("CREATE INDEX IF NOT EXISTS ByQty ON items (Price)"), "");
    // The counterpart: a new index does need the table to itself, so it fails while the other
    // cursor is open. The close that follows lets the same index name succeed further down.
    EXPECT_NE(RunError("CREATE INDEX ByPrice ON items (Price)"), "");
    other.Close(false);
  }
  EXPECT_EQ(RunError("CREATE INDEX ByPrice ON items (Price DESC)"), "");
  EXPECT_EQ(RunError("DROP INDEX items.ByQty"), "");
  TOVDBCursor c(*db_);
  c.SetTableName("items");
  c.Open();
  EXPECT_TRUE(c.IndexExists("ByPrice"));
  EXPECT_FALSE(c.IndexExists("ByQty"));
  c.Close(false);
}

// OPTIMIZE and EMPTY report the 4 rows they handled; REPAIR, VERIFY and RENAME report 0 although
// rows were there for the first two. The order matters: EMPTY takes the rows away, and after
// RENAME the table answers only to goods.
TEST_F(TableStatementTest, MaintenanceStatementsCountTheirRows) {
  EXPECT_EQ(Run("OPTIMIZE TABLE items ON ByName NOBACKUP"), 4);
  EXPECT_EQ(Run("REPAIR TABLE items FORCEINDEXREBUILD"), 0);
  EXPECT_EQ(Run("VERIFY TABLE items"), 0);
  EXPECT_EQ(Run("EMPTY TABLE items"), 4);
  EXPECT_EQ(Rows("items"), 0);
  EXPECT_EQ(Run("RENAME TABLE items TO goods"), 0);
  EXPECT_EQ(Rows("goods"), 0);
  Run("SELECT Salary INTO \"MEMORY\\MEM\" FROM emp");
  EXPECT_EQ(RunError("DROP TABLE MEMORY\\MEM"), "");
  // The second drop must fail, which proves that the first one removed the in-memory table and did
  // not merely pass.
  EXPECT_NE(RunError("DROP TABLE MEMORY\\MEM"), "");
  EXPECT_EQ(RunError("DROP TABLE goods"), "");
  EXPECT_FALSE(db_->TableExists("goods", false, false));
}

// The cases run in order on one table: IMPORT reads the file that EXPORT wrote just before it.
TEST_F(TableStatementTest, TheCursorsProgressReachesTheStatement) {
  const std::string file = (fs::path(tmp_.path()) / "items.txt").string();
  struct TCase {
    std::string Sql;
    bool Stepped;  // step progress and log lines, else percent progress
  } cases[] = {
      {"CREATE INDEX ByPrice ON items (Price)", false},
      {"ALTER TABLE items ADD Note VARCHAR(10)", false},
      {"OPTIMIZE TABLE items", false},
      {"EXPORT TABLE items TO \"" + file + "\"", false},
      {"IMPORT TABLE items FROM \"" + file + "\"", false},
      {"VERIFY TABLE items", true},
      {"REPAIR TABLE items", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    struct TSeen {
      int Percent = 0, Steps = 0, Lines = 0;
    } seen;
    // The callbacks are set again in every pass, since seen lives for one pass only and they hold
    // its address.
    Prepare(c.Sql);
    statement_->SetProgressCallback(&seen, [](void* r, uint16_t) { ++static_cast<TSeen*>(r)->Percent; });
    statement_->SetSteppedProgressCallback(&seen, [](void* r, const std::string&, uint16_t) {
      ++static_cast<TSeen*>(r)->Steps;
    });
    statement_->SetLogCallback(&seen, [](void* r, const std::string&) { ++static_cast<TSeen*>(r)->Lines; });
    TOVDBCursor* result = nullptr;
    statement_->Execute(result, 0, nullptr, 1023, {}, {}, false);
    // Comparing truth values checks both directions: a percent statement must report at least once
    // and send no steps or lines, a stepped one the reverse. The number of reports is left open.
    EXPECT_EQ(seen.Percent > 0, !c.Stepped);
    EXPECT_EQ(seen.Steps > 0, c.Stepped);
    EXPECT_EQ(seen.Lines > 0, c.Stepped);
  }
  // Four rows at the start plus the same four imported again.
  EXPECT_EQ(Rows("items"), 8);
}

TEST_F(TableStatementTest, ExportWritesTheGoldenFileAndImportReadsItBack) {
  const std::string file = (fs::path(tmp_.path()) / "items.txt").string();
  EXPECT_EQ(Run("EXPORT TABLE items TO \"" + file + "\" DELIMITER #44 COLUMNS (Name, Qty)"), 4);
  // Read in binary, so that line ends are compared byte for byte and not translated.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream golden(std::string(OV_SQL_GOLDEN_DIR) + "/items_export.txt", std::ios::binary);
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(text.str(), expected.str());
  EXPECT_EQ(RunError("EXPORT TABLE items TO \"" + file + "\" COLUMNS (Nothing)"),
            "Invalid field number or name 'Nothing' specified for the table 'items'");
  MakeTable("back", {{"Name", FIELD_STRING, 10}, {"Qty", FIELD_INTEGER, 0}}, {}, nullptr);
  // The import reads the golden file, not the one just exported, so a mistake made alike in both
  // directions can't cancel itself out.
  EXPECT_EQ(Run("IMPORT TABLE back FROM \"" + std::string(OV_SQL_GOLDEN_DIR) + "/items_export.txt\" DELIMITER #44"), 4);
  EXPECT_EQ(Rows("back"), 4);
  // Every column in table order without a list.
  EXPECT_EQ(Run("EXPORT TABLE back TO \"" + file + "\""), 4);
  std::ifstream again(file, std::ios::binary);
  std::stringstream all;
  all << again.rdbuf();
  // The columns of back are Name and Qty in that order, so an export without COLUMNS or DELIMITER
  // must give the same bytes as the first one, which named both.
  EXPECT_EQ(all.str(), expected.str());
}

TEST_F(TableStatementTest, UpgradeConvertsAnOldFormatTable) {
  // The upgrade rewrites the table, so it works on copies in the temporary directory and the
  // fixture files stay in the old format for the next run.
  for (const char* ext : {".dat", ".idx", ".blb"})
    fs::copy_file(fs::path(OV_OLD_TABLE_FIXTURES) / (std::string("old3") + ext),
                  fs::path(tmp_.path()) / (std::string("old3") + ext));
  struct TSeen {
    std::vector<std::string> Log, Steps;
  } seen;
  Prepare("UPGRADE TABLE old3");
  statement_->SetLogCallback(&seen, [](void* receiver, const std::string& line) {
    static_cast<TSeen*>(receiver)->Log.push_back(line);
  });
  statement_->SetSteppedProgressCallback(&seen, [](void* receiver, const std::string& step, uint16_t percent) {
    static_cast<TSeen*>(receiver)->Steps.push_back(step + " " + std::to_string(percent));
  });
  TOVDBCursor* result = nullptr;
  statement_->Execute(result, 0, nullptr, 1023, {}, {}, false);
  ASSERT_FALSE(seen.Log.empty());
  // rfind with position 0 tests for a prefix; the rest of the line is a time that changes with
  // each run.
  EXPECT_EQ(seen.Log.front().rfind("Upgrade of table old3 to version 4.00 started at", 0), 0u);
  EXPECT_NE(std::find(seen.Log.begin(), seen.Log.end(), "2 records of old3 upgraded to latest table version 4.00"),
            seen.Log.end());
  // Each entry is the step's name, a blank and the percentage, so this looks for the report that
  // the record step reached 100.
  EXPECT_NE(std::find(seen.Steps.begin(), seen.Steps.end(), "Upgrading records for old3 100"), seen.Steps.end());
  // The old rows, read and changed through SQL.
  EXPECT_EQ(Run("UPDATE old3 SET Name = 'x' WHERE Name IN ('Alice', 'Bob') AND ID IN (1, 2)"), 2);
  EXPECT_EQ(Run("VERIFY TABLE old3"), 0);
  // Already current: only its log line.
  EXPECT_EQ(RunError("UPGRADE TABLE old3"), "");
  EXPECT_EQ(Rows("old3"), 2);
}

// The CREATE statements of a conformance file, in order.
std::vector<std::string> CreateStatements(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  bool statement = false;
  while (std::getline(in, line)) {
    if (statement && line.rfind("CREATE ", 0) == 0) out.push_back(line);
    // Set after the test above, so the flag always speaks of the line before. A CREATE counts only
    // directly below "statement ok", which leaves out those expected to fail, and just that one
    // line is taken. A file that can't be opened gives an empty list, which the caller's count
    // catches.
    statement = line == "statement ok";
  }
  return out;
}

// The received-faxes table that the conformance file makes in SQL is the
// table the fax data store makes through the cursor.
TEST_F(TableStatementTest, TheReceivedFaxesTableInSqlIsTheCursorsDefinition) {
  const std::vector<std::string> creates = CreateStatements(std::string(OV_SQL_CONFORMANCE_DIR) + "/fax_received.test");
  // The table, its five secondary indexes and the archive table.
  ASSERT_EQ(creates.size(), 7u);
  for (std::string sql : creates) {
    // Passes over the archive table's statement, which does not contain this quoted name.
    if (sql.find("\"ovsrecv.ovdata\"") == std::string::npos) continue;
    // 16 is the length of the name with both quotes: 14 characters and 2. The plain name makes
    // both databases hold a table called ovsrecv.
    sql.replace(sql.find("\"ovsrecv.ovdata\""), 16, "ovsrecv");
    Run(sql);
  }
  ::ov::test::TempDir other;
  TOVDBDatabaseManager* second = session_->OpenDatabase("", other.path(), false, false, false);
  {
    // The inner block ends the exclusive cursor's life before describe opens the same table.
    TOVDBCursor c(*second);
    c.SetTableName("ovsrecv");
    c.Exclusive = true;
    TOVDBCursorTableDefinition d = ::ov::test::OvsrecvDefinition();
    c.CreateTable(d, false, true);
  }
  // Turns a whole definition into lines of text, so that one comparison covers it and a failure
  // shows which property differs.
  const auto describe = [](TOVDBDatabaseManager& db) {
    TOVDBCursor c(db);
    c.SetTableName("ovsrecv");
    c.Open();
    std::vector<std::string> out;
    for (int n = 1; n <= c.GetFieldCount(); ++n) {
      const TOVDBFieldInfo& f = c.GetTableFieldDefinition(n);
      out.push_back(FieldName(f) + " " + std::to_string(f.DataType) + "/" + std::to_string(f.SubType) + "/" +
                    std::to_string(f.Size) + " default " + ShortText(f.DefaultValue, 100) +
                    (f.Required ? " required" : ""));
    }
    // Starts at 0 and includes the secondary count, so one more definition than there are
    // secondary indexes is listed. The text index is not among them and is fetched by its own
    // number, 31.
    for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) out.push_back(Keys(c.GetIndexDefinition(n)));
    const TOVDBIndexDescriptor& text = c.GetIndexDefinition(31);
    out.push_back("text " + std::to_string(text.KeyFields[0]));
    std::string words;
    const TOVDBLocaleStringList& stop = c.GetTextIndexStopWords();
    for (int32_t i = 0; i < stop.Count(); ++i) words += stop.Strings(i) + " ";
    out.push_back("stop " + words);
    const auto bytes = [](const TOVDBCharSet& set) { return std::string(set.begin(), set.end()); };
    out.push_back("space " + bytes(c.GetTextIndexSpaceChars()) + " include " + bytes(c.GetTextIndexIncludeChars()));
    out.push_back("blob " + std::to_string(c.GetBlobBlockSize()) + " page " + std::to_string(c.GetIndexPageSize()) +
                  " locale " + std::to_string(c.GetLocaleID()) + " version " + std::to_string(c.GetUserMajorVersion()) +
                  "." + std::to_string(c.GetUserMinorVersion()));
    c.Close(false);
    return out;
  };
  EXPECT_EQ(describe(*db_), describe(*second));
  // Closed while other, whose path it uses, is still alive.
  session_->CloseDatabase(second, false);
}

}  // namespace
}  // namespace ov::dbengine
