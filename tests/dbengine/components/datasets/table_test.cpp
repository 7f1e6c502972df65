// The table dataset: the fax server's tables made from field and index
// definitions, table maintenance, database binding by name, index
// selection and key searches.
#include "dbengine/components/datasets/table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/text_utils.h"
#include "tests/dbengine/components/datasets/datasets_support.h"
#include "tests/dbengine/cursor/table_definitions.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;
using test::EngineCodeOf;

// What the engine keeps of a column and an index, for comparing tables.
struct TTableShape {
  // The raw bytes of each column descriptor in column order, so that two tables can be compared
  // whole without naming every member.
  std::vector<std::vector<uint8_t>> Columns;
  std::vector<std::vector<uint8_t>> Indexes;
  std::vector<std::string> StopWords;
  TOVDBCharSet Space{}, Include{};
  int32_t BlobBlockSize = 0;
};

// Opens a cursor of its own on the named table and copies out what the engine reports. The result
// holds copies, so it stays valid after the cursor is gone.
TTableShape ShapeOf(TOVDBDatabaseManager& db, const std::string& name) {
  TOVDBCursor c(db);
  c.SetTableName(name);
  c.Open();
  TTableShape s;
  // The cursor numbers fields from 1, so column n lands at position n - 1 of Columns.
  for (int n = 1; n <= c.GetFieldCount(); ++n) {
    TOVDBFieldDescriptor d = c.GetFieldDefinition(n);
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    s.Columns.emplace_back(p, p + sizeof d);
  }
  // Slots 0 to 5 take in the six indexes of the received-faxes table, and slot 31 is compared as
  // well. The list is fixed, so Indexes has seven entries for every table.
  for (int i : {0, 1, 2, 3, 4, 5, 31}) {
    TOVDBIndexDescriptor d = c.GetIndexDefinition(i);
    // Bytes after the end of the name carry no meaning but would make a byte comparison fail, so
    // they are zeroed. strnlen stops at the array's size, and a name that fills the array leaves
    // nothing to clear.
    const size_t used = strnlen(reinterpret_cast<const char*>(d.Name), sizeof d.Name);
    std::memset(d.Name + used, 0, sizeof d.Name - used);
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    s.Indexes.emplace_back(p, p + sizeof d);
  }
  const TOVDBLocaleStringList& words = c.GetTextIndexStopWords();
  for (int i = 0; i < words.Count(); ++i) s.StopWords.push_back(words.Strings(i));
  s.Space = c.GetTextIndexSpaceChars();
  s.Include = c.GetTextIndexIncludeChars();
  s.BlobBlockSize = c.GetBlobBlockSize();
  return s;
}

// Makes and fills the tables for these tests by way of the table component itself. The helpers
// leave a table closed, so each test decides how it is opened, and db_->UserCount() can be checked
// for operations that fail to let go of the database.
class TableTest : public test::DataSetTest {
 protected:
  // A table of the test database, named as the fax server names them.
  void Bind(TOVDBTable& t, const std::string& name) {
    // Session and database go first and the table name last. A table name with a path replaces the
    // database name, while a plain one keeps it.
    t.SetSessionName("data");
    t.SetDatabaseName("data");
    t.SetTableName(name);
  }
  // The received-faxes table as the fax data store makes it.
  void CreateOvsrecv(TOVDBTable& t) {
    TOVDBFieldDefs& f = t.FieldDefs;
    // Cleared first, so that definitions already in the component do not end up in the new table.
    f.Clear();
    f.Add("RF_INDEX", ftAutoInc, 0, false);
    f.Add("RF_DATERECV", ftDate, 0, false);
    f.Add("RF_TIMERECV", ftTime, 0, false);
    f.Add("RF_RECVFROM", ftString, 60, false);
    f.Add("RF_OVXBLOB", ftBlob, 0, false);
    f.Add("RF_PAGESINFAX", ftInteger, 0, false);
    f.Add("RF_RESULT", ftString, 60, false);
    f.Add("RF_DURATION", ftTime, 0, false);
    f.Add("RF_RECEIPTBLOB", ftBlob, 0, false);
    f.Add("RF_RECEIPT", ftMemo, 0, false);
    f.Add("RF_STATUS", ftString, 1, false, "R");
    f.Add("RF_FWD2EMAILLASTDATETIME", ftString, 40, false);
    f.Add("RF_FWD2EMAIL", ftBoolean, 0, false, "False");
    f.Add("RF_FWD2EMAILRESULT", ftString, 40, false);
    f.Add("RF_FWD2EMAILRECIPIENTLIST", ftMemo, 0, false);
    f.Add("RF_MODEMRECEIVER", ftInteger, 0, false, "1");
    f.Add("RF_READBY", ftMemo, 0, false);
    f.Add("RF_LOG", ftBlob, 0, false);
    f.Add("FOLDER", ftString, 250, false);
    // The default is given as text and worked out for each new row: CURRENT_GUID yields a value at
    // append time, not one fixed when the table is made.
    f.Add("RF_UNIQUEID", ftGuid, 38, false, "CURRENT_GUID");
    f.Add("RF_CHECKEDOUT", ftBoolean, 0, false, "False");
    f.Add("RF_CHECKEDOUTBY", ftString, 40, false);
    TOVDBIndexDefs& x = t.IndexDefs;
    x.Clear();
    // The primary index has no name. It is added first because the stored table lists its primary
    // first, and the tests compare the definitions position by position.
    x.Add("", "RF_INDEX", ixPrimary | ixUnique);
    x.Add("BYDATE", "RF_DATERECV;RF_TIMERECV", 0);
    x.Add("BYFOLDER", "FOLDER", 0, {}, icFull);
    x.Add("BYUNIQUEID", "RF_UNIQUEID", 0, {}, icDuplicateByte);
    x.Add("BYCHECKEDOUT", "RF_CHECKEDOUT", 0);
    x.Add("BYCHECKEDOUTBY", "RF_CHECKEDOUTBY", 0, {}, icDuplicateByte);
    TOVDBCreateTableOptions o;
    o.BlobBlockSize = 2048;
    // The text index covers one memo column. The 22 stop words below are stored with the table and
    // are compared with the reference table's list.
    o.TextIndexFields = "RF_READBY";
    o.StopWords = std::vector<std::string>{"A",  "AN", "AND",  "BE",   "FOR",  "HOW",   "IN", "IS",
                                           "IT", "OF", "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                           "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
    t.CreateTable(o);
  }
  // Rows through the table: Key 1..N, Name "n<i>".
  static void Fill(TOVDBTable& t, int n) {
    // Needs a closed table with Key, Name and Auto columns and leaves it closed. Auto is not set
    // here: the engine numbers it, so after three rows its last value is 3.
    t.Open();
    for (int i = 1; i <= n; ++i) {
      t.Append();
      t.FieldByName("Key").SetAsInteger(i);
      t.FieldByName("Name").SetAsString("n" + std::to_string(i));
      t.Post();
    }
    t.Close();
  }
  // Key integer (primary), Name string 20 (index ByName), Auto autoinc.
  void CreateSmall(TOVDBTable& t, const std::string& name) {
    Bind(t, name);
    t.FieldDefs.Clear();
    t.FieldDefs.Add("Key", ftInteger, 0, true);
    t.FieldDefs.Add("Name", ftString, 20, false);
    t.FieldDefs.Add("Auto", ftAutoInc, 0, false);
    t.IndexDefs.Clear();
    t.IndexDefs.Add("", "Key", ixPrimary | ixUnique);
    t.IndexDefs.Add("ByName", "Name", 0);
    t.CreateTable({});
  }
  // Walks in the order of the current index and within any filter or range, so the result shows
  // their effect. It moves the table: afterwards the last record of the walk is the current one.
  static std::vector<std::string> Names(TOVDBTable& t) {
    std::vector<std::string> v;
    for (t.First(); !t.Eof(); t.Next()) v.push_back(t.FieldByName("Name").AsString());
    return v;
  }
};

// Makes the same table twice, once from field and index definitions and once directly through a
// cursor, and compares what the engine stored. Then it reads the definitions back and compares
// them with the ones the table was made from.
TEST_F(TableTest, OvsrecvFromDefinitionsEqualsTheCursorLevelTableAndReopensWithTheSameDefinitions) {
  TOVDBTable t;
  Bind(t, "ovsrecv");
  t.SetExclusive(true);
  EXPECT_FALSE(t.Exists());
  CreateOvsrecv(t);
  EXPECT_TRUE(t.Exists());
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(db_->UserCount(), 0) << "the database is held only during the operation";

  {
    // The reference table is built from a cursor-level definition, so a mistake in how the
    // component turns its definitions into descriptors shows as a difference.
    TOVDBCursorTableDefinition d = test::OvsrecvDefinition();
    TOVDBCursor c(*db_->EngineDatabase());
    c.SetTableName("reference");
    c.Exclusive = true;
    c.CreateTable(d, false, false);
  }
  const TTableShape mine = ShapeOf(*db_->EngineDatabase(), "ovsrecv");
  const TTableShape ref = ShapeOf(*db_->EngineDatabase(), "reference");
  // The sizes are asserted and not just expected, because the loop below indexes both lists with
  // one counter and would run past the end of a shorter one.
  ASSERT_EQ(mine.Columns.size(), 22u);
  ASSERT_EQ(mine.Columns.size(), ref.Columns.size());
  for (size_t i = 0; i < mine.Columns.size(); ++i) EXPECT_EQ(mine.Columns[i], ref.Columns[i]) << "column " << i + 1;
  for (size_t i = 0; i < mine.Indexes.size(); ++i) EXPECT_EQ(mine.Indexes[i], ref.Indexes[i]) << "index slot " << i;
  EXPECT_EQ(mine.StopWords, ref.StopWords);
  EXPECT_EQ(mine.StopWords.size(), 22u);
  EXPECT_EQ(mine.Space, ref.Space);
  EXPECT_EQ(mine.Include, ref.Include);
  EXPECT_EQ(mine.BlobBlockSize, 2048);

  // Reopened, the table gives back the definitions it was made from.
  TOVDBTable again;
  Bind(again, "ovsrecv");
  // The component starts with no definitions, so everything compared below comes from the stored
  // table. The table stays closed, and the user count of 0 at the end shows that the database was
  // let go again.
  again.FieldDefs.Update();
  ASSERT_EQ(again.FieldDefs.Count(), 22);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(again.FieldDefs.GetItem(i), t.FieldDefs.GetItem(i)) << i;
  again.IndexDefs.Update();
  // Six is the unnamed primary index plus the five named ones.
  ASSERT_EQ(again.IndexDefs.Count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(again.IndexDefs.GetItem(i), t.IndexDefs.GetItem(i)) << i;
  EXPECT_EQ(again.IndexDefs.GetItem(2).Name, "BYFOLDER");
  EXPECT_EQ(again.IndexDefs.GetItem(2).Compression, icFull);
  EXPECT_EQ(db_->UserCount(), 0);
}

TEST_F(TableTest, TheJobsTableAsTheFaxDataStoreMakesItReopensWithEqualDefinitions) {
  // One row of the column list. The same list makes the table and labels the failures of the
  // comparison below.
  struct Column {
    const char* name;
    TFieldType type;
    int32_t size;
    const char* defaultValue;
  };
  const Column columns[] = {
      {"JOB_INDEX", ftAutoInc, 0, ""},          {"JOB_SUBMITTER", ftString, 50, ""},
      {"JOB_SUBMITTERCOMPUTERNAME", ftString, 100, ""}, {"JOB_DATESUBMITTED", ftDate, 0, ""},
      {"JOB_TIMESUBMITTED", ftTime, 0, ""},     {"JOB_DATETOSEND", ftDate, 0, ""},
      {"JOB_TIMETOSEND", ftTime, 0, ""},        {"JOB_SENDTO", ftString, 60, ""},
      {"JOB_FAXPHONE", ftString, 100, ""},      {"JOB_PAGESINFAX", ftInteger, 0, ""},
      {"JOB_COVERACTION", ftString, 250, ""},   {"JOB_COVERMESSAGE", ftMemo, 0, ""},
      {"JOB_COVERTITLE", ftString, 250, ""},    {"JOB_OVXBLOB", ftBlob, 0, ""},
      {"JOB_SENDIMMEDIATELY", ftBoolean, 0, ""}, {"JOB_RETURNFAXNUMBER", ftString, 100, ""},
      {"JOB_ISCOVERONLY", ftBoolean, 0, ""},    {"JOB_ISINPROGRESS", ftBoolean, 0, "False"},
      {"JOB_COVERBLOB", ftBlob, 0, ""},         {"JOB_COVERFROMCOMPANY", ftString, 50, ""},
      {"JOB_COVERTOCOMPANY", ftString, 50, ""}, {"JOB_OMITHEADER", ftBoolean, 0, "False"},
      {"JOB_MEMO", ftString, 60, ""},           {"JOB_COMPANY", ftString, 40, ""},
      {"JOB_BILLCODE", ftString, 40, ""},       {"JOB_ONHOLD", ftBoolean, 0, "False"},
      {"JOB_RAJOB", ftBoolean, 0, "False"},     {"JOB_CUSTOMHEADER", ftString, 150, ""},
      {"JOB_RAJOBID", ftString, 100, ""},       {"JOB_RAEMAIL", ftString, 100, ""},
      {"SUBMIT_ID", ftGuid, 38, "CURRENT_GUID"},
  };
  // One secondary index. The primary is added separately, because it alone needs the primary and
  // unique options.
  struct Index {
    const char* name;
    const char* fields;
    TIndexCompression compression;
  };
  const Index indexes[] = {
      {"BySubmitter", "JOB_SUBMITTER", icFull},
      {"ByDateByTimeSubmitted", "JOB_DATESUBMITTED;JOB_TIMESUBMITTED", icNone},
      {"BySendTo", "JOB_SENDTO", icFull},
      {"ByScheduledDateTime", "JOB_DATETOSEND;JOB_TIMETOSEND", icNone},
      {"BYINPROGRESS", "JOB_ISINPROGRESS", icNone},
      {"BYSENDIMMEDIATELY", "JOB_SENDIMMEDIATELY", icNone},
      {"BYDATETOSEND", "JOB_DATETOSEND", icNone},
      {"BYTIMETOSEND", "JOB_TIMETOSEND", icNone},
      {"BYMACHINE", "JOB_SUBMITTERCOMPUTERNAME", icFull},
      {"BYRAJOBID", "JOB_RAJOBID", icTrailingByte},
      {"BYSUBMITID", "SUBMIT_ID", icTrailingByte},
  };
  TOVDBTable t;
  Bind(t, "jobs");
  t.SetExclusive(true);
  ASSERT_FALSE(t.Exists());
  t.FieldDefs.Clear();
  for (const Column& c : columns) t.FieldDefs.Add(c.name, c.type, c.size, false, c.defaultValue);
  t.IndexDefs.Clear();
  // Added before the others so that the order here equals the order read back, with the primary
  // first. With the 11 entries of the list this gives the 12 definitions checked below.
  t.IndexDefs.Add("", "JOB_INDEX", ixPrimary | ixUnique);
  for (const Index& x : indexes) t.IndexDefs.Add(x.name, x.fields, 0, {}, x.compression);
  TOVDBCreateTableOptions o;
  o.BlobBlockSize = 2048;
  t.CreateTable(o);

  TOVDBTable again;
  Bind(again, "jobs");
  again.FieldDefs.Update();
  again.IndexDefs.Update();
  ASSERT_EQ(again.FieldDefs.Count(), 31);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(again.FieldDefs.GetItem(i), t.FieldDefs.GetItem(i)) << columns[i].name;
  ASSERT_EQ(again.IndexDefs.Count(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(again.IndexDefs.GetItem(i), t.IndexDefs.GetItem(i)) << i;
  EXPECT_EQ(ShapeOf(*db_->EngineDatabase(), "jobs").BlobBlockSize, 2048);

  // A job appended takes its defaults; the last number is read closed.
  again.SetIndexName("BYINPROGRESS");
  again.Open();
  again.Append();
  again.FieldByName("JOB_SENDTO").SetAsString("Someone");
  again.Post();
  EXPECT_FALSE(again.FieldByName("JOB_ISINPROGRESS").AsBoolean());
  // SUBMIT_ID was never set, so its text comes from the CURRENT_GUID default, and it fills the
  // declared size of 38.
  EXPECT_EQ(again.FieldByName("SUBMIT_ID").AsString().size(), 38u);
  again.Close();
  // One row was appended to a new table, so the last number is 1. It is read after Close, without
  // opening the table again.
  EXPECT_EQ(again.GetLastAutoIncValue(), 1);
}

TEST_F(TableTest, WhatTheFaxServerUsesExclusiveIndexNameFindKeyLastAutoIncCopyAndDelete) {
  TOVDBTable t;
  CreateSmall(t, "small");
  Fill(t, 3);
  EXPECT_EQ(t.GetLastAutoIncValue(), 3) << "read from the closed table's header";
  EXPECT_FALSE(t.Active());

  // Exclusive use has to be chosen while the table is closed. The attempt to change it after Open
  // is refused below.
  t.SetExclusive(true);
  t.SetIndexName("ByName");
  t.Open();
  EXPECT_EQ(db_->UserCount(), 1);
  EXPECT_EQ(RefusalOf([&] { t.SetExclusive(false); }), "Cannot perform this operation on an open dataset");
  {
    // A second component in the same session is refused too, so exclusive use is held against
    // other tables and not just other sessions.
    TOVDBTable other;
    Bind(other, "small");
    EXPECT_NE(EngineCodeOf([&] { other.Open(); }), 0) << "held exclusively";
    EXPECT_FALSE(other.Active());
  }
  // The search uses the current index, ByName, so its one value is a name and not a key.
  EXPECT_TRUE(t.FindKey({TOVDBValue(std::string("n2"))}));
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 2);
  EXPECT_FALSE(t.FindKey({TOVDBValue(std::string("zz"))}));
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 2) << "not found: the record stays";
  EXPECT_EQ(t.GetTotalRecordCount(), 3);
  EXPECT_EQ(t.GetLastAutoIncValue(), 3);
  t.Close();
  EXPECT_EQ(db_->UserCount(), 0);

  t.SetExclusive(false);
  t.SetReadOnly(true);
  t.Open();
  EXPECT_FALSE(t.CanModify());
  t.Close();
  t.SetReadOnly(false);
  // The target folder is made before any copy is written into it.
  std::filesystem::create_directories(dir_.path() + "/copies");
  t.Open();
  // Puts the table on its second record, so that the check after the copy can tell whether copying
  // moved it.
  t.SetRecNo(2);
  // Copied open: the table stays open where it was.
  t.CopyTable(dir_.path() + "/copies", "openCopy", true);
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 2);
  t.Close();

  // Copied closed, into another folder: the source stays closed.
  t.CopyTable(dir_.path() + "/copies", "small", true);
  EXPECT_FALSE(t.Active());
  TOVDBTable copy;
  // No session or database is set here. The full path is split into folder and file name, and the
  // folder serves as the database.
  copy.SetTableName(dir_.path() + "/copies/small.dat");
  copy.Open();
  EXPECT_EQ(Names(copy), (std::vector<std::string>{"n1", "n2", "n3"}));
  copy.Close();
  copy.DeleteTable();
  EXPECT_FALSE(copy.Exists());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/copies/small.dat"));

  // An in-memory result table goes the same way.
  TOVDBTable mem;
  // The database name Memory selects tables held in memory. Create, Exists and Delete are called
  // just as for a table on disk.
  mem.SetDatabaseName("Memory");
  mem.SetTableName("MEM");
  mem.FieldDefs.Add("A", ftInteger, 0, false);
  mem.CreateTable({});
  EXPECT_TRUE(mem.Exists());
  mem.DeleteTable();
  EXPECT_FALSE(mem.Exists());
}

// Each block uses a table name of its own, so the cases do not depend on each other. They cover
// how definitions are renumbered and reordered, what is refused, and which data an alteration
// keeps.
TEST_F(TableTest, CreateAndAlterTableCases) {
  // Numbers 5, 9, 2 become positions.
  {
    TOVDBTable t;
    Bind(t, "numbered");
    t.FieldDefs.Add(5, "A", ftInteger, 0, false);
    t.FieldDefs.Add(9, "B", ftInteger, 0, false);
    t.FieldDefs.Add(2, "C", ftInteger, 0, false);
    t.CreateTable({});
    // The order in the list decides, not the number given: A goes from 5 to 1, B from 9 to 2 and C
    // from 2 to 3, although C had the smallest number.
    EXPECT_EQ(t.FieldDefs.GetItem(0).FieldNo, 1);
    EXPECT_EQ(t.FieldDefs.GetItem(2).FieldNo, 3);
  }
  // The primary listed second becomes the primary index and comes first.
  {
    TOVDBTable t;
    Bind(t, "second");
    t.FieldDefs.Add("K", ftInteger, 0, true);
    t.FieldDefs.Add("N", ftString, 10, false);
    t.IndexDefs.Add("ByN", "N", 0);
    t.IndexDefs.Add("", "K", ixPrimary | ixUnique);
    t.CreateTable({});
    // CreateTable has reordered the component's own definitions. The second component then
    // confirms the same order in the stored table.
    EXPECT_EQ(t.IndexDefs.GetItem(0).Options() & ixPrimary, ixPrimary);
    TOVDBTable r;
    Bind(r, "second");
    r.IndexDefs.Update();
    ASSERT_EQ(r.IndexDefs.Count(), 2);
    EXPECT_EQ(r.IndexDefs.GetItem(0).Fields(), "K");
    EXPECT_EQ(r.IndexDefs.GetItem(1).Name, "ByN");
  }
  // No index definition: the engine's primary index on RecordID.
  {
    TOVDBTable t;
    Bind(t, "noindex");
    t.FieldDefs.Add("N", ftString, 10, false);
    t.CreateTable({});
    t.IndexDefs.Update();
    ASSERT_EQ(t.IndexDefs.Count(), 1);
    EXPECT_EQ(t.IndexDefs.GetItem(0).Fields(), "RecordID");
  }
  // Refusals that touch no file.
  struct Case {
    const char* what;
    // How many fields, secondary indexes and primary indexes the loop defines for the case.
    int fields, secondary, primaries;
    // An engine error code, or 0 when the refusal comes with a message and no engine code. It
    // selects which of the two checks the loop runs.
    uint16_t code;
    const char* message;
  };
  const Case cases[] = {
      {"two primaries", 2, 0, 2, 0, "Only one primary index allowed per table"},
      {"1,025 fields", 1025, 0, 0, OVDB_FLDLIMIT, ""},
      {"31 secondary indexes", 31, 31, 1, OVDB_INDEXLIMIT, ""},
  };
  for (const Case& c : cases) {
    TOVDBTable t;
    Bind(t, "refused");
    for (int i = 0; i < c.fields; ++i) t.FieldDefs.Add("F" + std::to_string(i), ftInteger, 0, false);
    for (int i = 0; i < c.primaries; ++i) t.IndexDefs.Add("P" + std::to_string(i), "F0", ixPrimary | ixUnique);
    // Index S<i> is laid on field F<i>, so the case with 31 secondary indexes needs at least 31
    // fields.
    for (int i = 0; i < c.secondary; ++i) t.IndexDefs.Add("S" + std::to_string(i), "F" + std::to_string(i), 0);
    if (c.code)
      EXPECT_EQ(EngineCodeOf([&] { t.CreateTable({}); }), c.code) << c.what;
    else
      EXPECT_EQ(RefusalOf([&] { t.CreateTable({}); }), c.message) << c.what;
    // A refused table must leave no file behind. This also lets the next case use the same name
    // again.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/refused.dat")) << c.what;
    EXPECT_EQ(db_->UserCount(), 0) << c.what;
  }
  // An existing table: 13060, its rows untouched.
  {
    TOVDBTable t;
    CreateSmall(t, "existing");
    Fill(t, 2);
    // The new definitions differ from the stored table on purpose: had the create gone through,
    // the rows n1 and n2 read below would be gone.
    t.FieldDefs.Clear();
    t.FieldDefs.Add("Other", ftInteger, 0, false);
    t.IndexDefs.Clear();
    EXPECT_EQ(EngineCodeOf([&] { t.CreateTable({}); }), OVDB_TABLEEXISTS);
    t.FieldDefs.Clear();
    t.Open();
    EXPECT_EQ(Names(t), (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(RefusalOf([&] { t.CreateTable({}); }), "Cannot perform this operation on an open dataset");
  }
  // Alter keeps 5, 9, 2 (their data goes with them), numbers a new one 10
  // and keeps the last auto-increment value with -1.
  {
    TOVDBTable t;
    Bind(t, "altered");
    for (int i = 1; i <= 8; ++i) t.FieldDefs.Add("F" + std::to_string(i), ftInteger, 0, false);
    t.FieldDefs.Add("F9", ftAutoInc, 0, false);
    t.CreateTable({});
    t.Open();
    for (int row = 0; row < 2; ++row) {
      t.Append();
      // The value tells its row and column: row 1 of F5 holds 105 and row 1 of F2 holds 102, so a
      // mix-up of columns during the alteration would show.
      for (int i = 1; i <= 8; ++i) t.FieldByName("F" + std::to_string(i)).SetAsInteger(row * 100 + i);
      t.Post();
    }
    t.Close();
    t.FieldDefs.Clear();
    // In an alteration the number names the old column whose data is kept: E takes over F5, Auto
    // takes F9 and B takes F2. The column without a number gets the next one after 9, which is 10.
    t.FieldDefs.Add(5, "E", ftInteger, 0, false);
    t.FieldDefs.Add(9, "Auto", ftAutoInc, 0, false);
    t.FieldDefs.Add(2, "B", ftInteger, 0, false);
    t.FieldDefs.Add("New", ftInteger, 0, false);
    TOVDBCreateTableOptions o;
    o.LastAutoInc = -1;
    // A refusal goes back to the engine: the table stays as it was.
    t.OnDataLost = [&](TOVDBTable&, TDataLossCause, const std::string&, bool& go, bool&) { go = false; };
    t.AlterTable(o, true);
    {
      // The stored table still has its nine columns after the refusal. A separate component reads
      // them, so the definitions in t stay ready for the second attempt.
      TOVDBTable before;
      Bind(before, "altered");
      before.FieldDefs.Update();
      EXPECT_EQ(before.FieldDefs.Count(), 9);
    }
    int lostAsked = 0;
    t.OnDataLost = [&](TOVDBTable&, TDataLossCause, const std::string&, bool& go, bool&) {
      ++lostAsked;
      go = true;
    };
    // Same definitions and options as before; this time the handler lets the loss of data go
    // ahead.
    t.AlterTable(o, true);
    EXPECT_EQ(t.FieldDefs.GetItem(3).FieldNo, 10);
    EXPECT_GT(lostAsked, 0) << "dropping six columns asks first";
    EXPECT_EQ(t.GetLastAutoIncValue(), 2);
    t.Open();
    // The last record is row 1, so E must be 100 + 5 and B 100 + 2. Auto keeps 2, the number that
    // row was given before the alteration.
    t.Last();
    EXPECT_EQ(t.FieldByName("E").AsInteger(), 105);
    EXPECT_EQ(t.FieldByName("B").AsInteger(), 102);
    EXPECT_EQ(t.FieldByName("Auto").AsInteger(), 2);
    EXPECT_TRUE(t.FieldByName("New").IsNull());
    t.Close();
    t.FieldDefs.Update();
    ASSERT_EQ(t.FieldDefs.Count(), 4);
    // E comes first although its old number was higher than B's, because the new columns follow
    // the order of the list.
    EXPECT_EQ(t.FieldDefs.GetItem(0).Name, "E");
  }
}

TEST_F(TableTest, BindingNamesIndexesAndKeySearches) {
  // A POSIX path splits into folder and name; "/" is kept as "\".
  {
    TOVDBTable t;
    // This table is never opened with success, so these checks concern the names alone and what a
    // refused Open leaves behind.
    t.SetDatabaseName("data");
    t.SetTableName("plain");
    EXPECT_EQ(t.DatabaseName(), "data") << "a plain name keeps the database";
    t.SetTableName(dir_.path() + "/sub/jobs.ovdata");
    EXPECT_EQ(t.TableName(), "jobs.ovdata");
    EXPECT_EQ(t.DatabaseName(), ForwardSlashesToBackslashes(dir_.path() + "/sub/"));
    t.SetDatabaseName("/a/b");
    EXPECT_EQ(t.DatabaseName(), "\\a\\b");
    t.SetTableName("");
    EXPECT_FALSE(t.Exists()) << "no name: no table";
    EXPECT_EQ(RefusalOf([&] { t.Open(); }), "Missing table name");
    EXPECT_EQ(t.Database(), nullptr);
    EXPECT_EQ(t.DatabaseFlags(), 0);
    // The session is looked up when the table is opened. Setting an unknown name is accepted, and
    // the refusal comes from Open.
    t.SetSessionName("nobody");
    t.SetTableName("x");
    EXPECT_EQ(RefusalOf([&] { t.Open(); }), "Session name 'nobody' is not valid");
    EXPECT_EQ(t.Database(), nullptr) << "a failed binding leaves nothing set";
    EXPECT_EQ(t.DatabaseFlags(), 0);
  }
  TOVDBTable t;
  CreateSmall(t, "keys");
  Fill(t, 4);
  // Two tables on one database component share its user count.
  TOVDBTable second;
  // A second component on the same table. Each open table counts once, so the user count goes from
  // 1 to 2 and back while both share one database object.
  Bind(second, "keys");
  t.Open();
  EXPECT_EQ(db_->UserCount(), 1);
  second.Open();
  EXPECT_EQ(db_->UserCount(), 2);
  EXPECT_EQ(t.Database(), second.Database());
  EXPECT_EQ(RefusalOf([&] { second.SetDatabaseName("other"); }), "Cannot perform this operation on an open dataset");
  second.Close();
  EXPECT_EQ(db_->UserCount(), 1);
  EXPECT_TRUE(t.Exists()) << "open: true without asking";

  // Index switch on an open table keeps the record.
  t.SetRecNo(3);
  t.SetIndexFieldNames("Name");
  EXPECT_EQ(t.IndexName(), "");
  EXPECT_EQ(t.IndexFieldNames(), "Name");
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 3);
  // Moves in name order now: n4 follows n3, so the key goes from 3 to 4.
  t.Next();
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 4);
  // Auto has no index. The refused switch leaves the former index in use, as the next check shows.
  EXPECT_EQ(RefusalOf([&] { t.SetIndexFieldNames("Auto"); }), "No index for fields 'Auto'");
  EXPECT_EQ(t.IndexFieldNames(), "Name");
  // The index on Name has one field, so a second search value has no field to go to.
  EXPECT_EQ(RefusalOf([&] { t.FindKey({TOVDBValue(std::string("a")), TOVDBValue(std::string("b"))}); }),
            "Field index out of range");

  // GotoKey: BeforeScroll always, AfterScroll when found; GotoNearest:
  // AfterScroll only.
  int before = 0, after = 0;
  t.BeforeScroll = [&](TOVDBBaseDataSet&) { ++before; };
  t.AfterScroll = [&](TOVDBBaseDataSet&) { ++after; };
  // After SetKey, field writes go into a key buffer and not into a record. GotoKey then searches
  // with it and leaves the key state.
  t.SetKey();
  t.FieldByName("Name").SetAsString("n2");
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 2);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  t.SetKey();
  t.FieldByName("Name").SetAsString("zz");
  EXPECT_FALSE(t.GotoKey());
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 1);
  t.SetKey();
  // No record has this name. In text order n25 lies between n2 and n3, so the nearest search stops
  // at the next higher one, n3 with key 3.
  t.FieldByName("Name").SetAsString("n25");
  t.GotoNearest();
  EXPECT_EQ(t.FieldByName("Key").AsInteger(), 3);
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 2);
  // The counting is over, and the range walks below scroll as well, so both handlers are dropped.
  t.BeforeScroll = t.AfterScroll = nullptr;

  // Ranges on the key buffers.
  t.SetRangeStart();
  t.FieldByName("Name").SetAsString("n2");
  t.SetRangeEnd();
  t.FieldByName("Name").SetAsString("n3");
  // Both ends belong to the range: from n2 to n3 shows exactly these two of the four records.
  t.ApplyRange();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"n2", "n3"}));
  t.CancelRange();
  // The walk in Names ended on n3, the last record of the range. Cancelling keeps that position,
  // and n4 can be reached again.
  EXPECT_EQ(t.FieldByName("Name").AsString(), "n3") << "the record shown stays";
  t.Next();
  EXPECT_EQ(t.FieldByName("Name").AsString(), "n4");
  EXPECT_EQ(Names(t).size(), 4u);
  t.Close();

  // A field list without an index refuses at Open on a closed table.
  t.SetIndexFieldNames("Auto");
  EXPECT_EQ(RefusalOf([&] { t.Open(); }), "No index for fields 'Auto'");
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(db_->UserCount(), 0);
  // Replaces the field list as the way the index is chosen. An unknown index name is reported with
  // an engine code, where the field list gave a message.
  t.SetIndexName("Nope");
  EXPECT_EQ(EngineCodeOf([&] { t.Open(); }), OVDB_INVALIDINDEXNAME);
  // Both failed opens gave the database back; a count left over here would keep it marked as in
  // use.
  EXPECT_EQ(db_->UserCount(), 0);
}

TEST_F(TableTest, StreamsAndTextTransferReproduceTheRows) {
  TOVDBTable t;
  CreateSmall(t, "source");
  Fill(t, 3);
  std::vector<uint8_t> stream;
  // Saving works on a closed table and leaves it closed.
  t.SaveToStream(stream);
  EXPECT_FALSE(t.Active());
  t.ExportTable(dir_.path() + "/rows.txt", ',', true, nullptr, "yyyy-mm-dd", "hh:mm:ss", '.');

  TOVDBTable s;
  CreateSmall(s, "fromStream");
  s.Open();
  s.LoadFromStream(stream);
  EXPECT_TRUE(s.Active()) << "an open table stays open";
  EXPECT_EQ(Names(s), (std::vector<std::string>{"n1", "n2", "n3"}));
  // Forty bytes of 7 are no saved table, so loading is refused with an engine code, and the table
  // that was open stays open.
  EXPECT_EQ(EngineCodeOf([&] { s.LoadFromStream(std::vector<uint8_t>(40, 7)); }), OVDB_LOADSTREAMERROR);
  EXPECT_TRUE(s.Active());
  s.Close();

  TOVDBTable x;
  CreateSmall(x, "fromText");
  int progress = 0;
  x.OnImportProgress = [&](TOVDBTable&, uint16_t) { ++progress; };
  // Separator, header flag and date and time formats repeat those of the export. With different
  // ones the text would not be read back as it was written.
  x.ImportTable(dir_.path() + "/rows.txt", ',', true, nullptr, "yyyy-mm-dd", "hh:mm:ss", '.');
  x.Open();
  EXPECT_EQ(Names(x), (std::vector<std::string>{"n1", "n2", "n3"}));
  x.Last();
  EXPECT_EQ(x.FieldByName("Key").AsInteger(), 3);
  x.Close();
  EXPECT_EQ(db_->UserCount(), 0);
}

// The table must not keep a pointer to a database that has gone. Both ways of losing it are tried:
// Close on the database, after which the table can open again, and the end of the component
// itself.
TEST_F(TableTest, ADatabaseThatDisconnectsOrGoesClosesItsTablesFirst) {
  TOVDBTable t;
  CreateSmall(t, "clients");
  Fill(t, 2);
  t.Open();
  // The open table is registered with the database as a client, and this is how the database knows
  // which tables to close.
  EXPECT_EQ(db_->ClientCount(), 1u);
  db_->Close();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Database(), nullptr);
  EXPECT_EQ(t.DatabaseFlags(), 0);
  t.Open();
  EXPECT_TRUE(db_->Connected()) << "opening again connects again";
  EXPECT_EQ(Names(t), (std::vector<std::string>{"n1", "n2"}));
  // The component itself goes while the table is open: the table is left
  // closed and holds nothing of it.
  db_.reset();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Database(), nullptr);
  // Closing a table that its database has already closed must do nothing, even though that
  // database no longer exists.
  t.Close();
}

TEST_F(TableTest, FilterStateIsSavedClearedAndRestored) {
  TOVDBTable t;
  CreateSmall(t, "filters");
  Fill(t, 4);
  t.SetFilter("Key > 2");
  // Filter and switch are set on the closed table and take effect at Open, so the first walk
  // already shows just n3 and n4.
  t.SetFilteredOn(true);
  t.Open();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"n3", "n4"}));
  // The handle is kept to compare it after the restore: the same number means the old filter came
  // back and no new one was made.
  const int32_t handle = t.ExpressionFilterHandle();
  EXPECT_NE(handle, 0);
  // Saving also empties the visible state: handle 0, filter off and no filter text.
  t.SaveFilterState();
  EXPECT_EQ(t.ExpressionFilterHandle(), 0);
  EXPECT_FALSE(t.Filtered());
  EXPECT_EQ(t.Filter(), "");
  t.ClearFilterState();
  EXPECT_EQ(t.OnFilterRecord(), nullptr);
  t.RestoreFilterState();
  EXPECT_EQ(t.ExpressionFilterHandle(), handle);
  EXPECT_TRUE(t.Filtered());
  // The text returns together with the handle and the switch, so all three agree again after the
  // restore.
  EXPECT_EQ(t.Filter(), "Key > 2");
  EXPECT_EQ(Names(t), (std::vector<std::string>{"n3", "n4"})) << "the cursor's filter was never dropped";
}

}  // namespace
}  // namespace ov::dbengine
