// Table definitions and their checks, creating, deleting and renaming
// tables through a cursor, header facts and positioning on another cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/cursor/table_definitions.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;
namespace fs = std::filesystem;

// Every test gets its own engine, temporary folder and list of databases. Members are destroyed in
// reverse order of declaration, so the databases go first, then the folder with its files, then
// the engine; keep that order when adding members. Cursors are locals of the test bodies and so
// are gone before the database they refer to.
class CursorTablesTest : public ::testing::Test {
 protected:
  // A second call gives a second database object on the same folder, which the tests use as
  // another session. The list holds pointers, so a reference returned earlier stays valid when the
  // vector grows.
  TTestCursorDatabase& NewDatabase() {
    databases_.push_back(std::make_unique<TTestCursorDatabase>(tmp_.path()));
    return *databases_.back();
  }
  // The cursor comes back closed, with its name and mode set, and a test must open it or create
  // the table. Exclusive is the default because CreateTable refuses a shared cursor with
  // OVDB_NEEDEXCLACCESS; a test that wants several users on one table passes false.
  std::unique_ptr<TOVDBCursor> Cursor(TTestCursorDatabase& db, const std::string& name, bool exclusive = true) {
    auto c = std::make_unique<TOVDBCursor>(db);
    c->SetTableName(name);
    c->Exclusive = exclusive;
    return c;
  }
  std::string Path(const std::string& file) const { return tmp_ / file; }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::vector<std::unique_ptr<TTestCursorDatabase>> databases_;
};

// Each case makes a change to the small definition and names the code the validation must give.
// Limits are tested in pairs, the last accepted value and the first refused one, such as 512 and
// 513 for a string. A wide string stops at 256 characters, which is the same 512 bytes.
TEST_F(CursorTablesTest, ValidationRulesInTheirOrder) {
  struct Case {
    // Printed with a failed check, since the cases run in one loop and share its line.
    const char* what;
    std::function<void(TOVDBCursorTableDefinition&)> change;
    // 0 stands for an accepted definition, because ErrorOf yields 0 when the call raises nothing.
    uint16_t code;
  };
  // Here n counts from 0, while FieldNumber and KeyFields count from 1: col(d, 2) is the BLOB
  // column that the key field cases call 3. In KeyFields a 0 ends the list, so 1, 0, 2 has a gap
  // and is refused, and -1 and -2 name RecordID and RecordHash.
  auto col = [](TOVDBCursorTableDefinition& d, int n) -> TOVDBFieldInfo& { return d.Columns[static_cast<size_t>(n)]; };
  // The order of the checks shows where a definition has two faults. A definition without columns
  // gives OVDB_FLDLIMIT, but with encryption asked for and no password it gives
  // OVDB_INVALIDPASSWORD, so the password is looked at first.
  const Case cases[] = {
      {"the plain definition", [](auto&) {}, 0},
      {"recordid with blanks", [&](auto& d) { SetShortText(col(d, 0).Name, 60, " recordid "); }, OVDB_INVALIDFIELDNAME},
      {"RecordHash in another case", [&](auto& d) { SetShortText(col(d, 0).Name, 60, "RECORDHASH"); },
       OVDB_INVALIDFIELDNAME},
      {"_RecordID is a name", [&](auto& d) { SetShortText(col(d, 0).Name, 60, "_RecordID"); }, 0},
      {"empty name", [&](auto& d) { SetShortText(col(d, 0).Name, 60, "   "); }, OVDB_INVALIDFIELDNAME},
      {"name starts with a digit", [&](auto& d) { SetShortText(col(d, 0).Name, 60, "1st"); }, OVDB_INVALIDFIELDNAME},
      {"name with code 200 first", [&](auto& d) { SetShortText(col(d, 0).Name, 60, "\xC8tat"); }, 0},
      {"duplicate name after trimming", [&](auto& d) { SetShortText(col(d, 1).Name, 60, " title "); },
       OVDB_INVALIDFIELDNAME},
      {"duplicate field number", [&](auto& d) { col(d, 1).FieldNumber = 1; }, OVDB_INVALIDFLDTYPE},
      {"type 0", [&](auto& d) { col(d, 1).DataType = 0; }, OVDB_INVALIDFLDTYPE},
      {"string of 512", [&](auto& d) { col(d, 0).Size = 512; }, 0},
      {"string of 513", [&](auto& d) { col(d, 0).Size = 513; }, OVDB_INVALIDFLDTYPE},
      {"string of 0", [&](auto& d) { col(d, 0).Size = 0; }, OVDB_INVALIDFLDTYPE},
      {"wide string of 256", [&](auto& d) { col(d, 0).SubType = SUBTYPE_WIDE, col(d, 0).Size = 256; }, 0},
      {"wide string of 257", [&](auto& d) { col(d, 0).SubType = SUBTYPE_WIDE, col(d, 0).Size = 257; },
       OVDB_INVALIDFLDTYPE},
      {"bytes of 513", [&](auto& d) { col(d, 0).DataType = FIELD_BYTES, col(d, 0).Size = 513; }, OVDB_INVALIDFLDTYPE},
      {"level 5 on a memo", [&](auto& d) { col(d, 2).Compression = 5; }, 0},
      {"level 9 on a BLOB", [&](auto& d) { col(d, 2).Compression = 9; }, 0},
      {"level 10 on a BLOB", [&](auto& d) { col(d, 2).Compression = 10; }, OVDB_INVALIDFLDTYPE},
      {"level 1 on a string", [&](auto& d) { col(d, 0).Compression = 1; }, OVDB_INVALIDFLDTYPE},
      {"default text on a BLOB", [&](auto& d) { SetShortText(col(d, 2).DefaultValue, 100, "x"); },
       OVDB_INVALIDVCHKSTRUCT},
      {"maximum text on an integer", [&](auto& d) { SetShortText(col(d, 1).MaxValue, 100, "abc"); },
       OVDB_INVALIDVCHKSTRUCT},
      {"computed column", [&](auto& d) { col(d, 1).Calculated = true; }, OVDB_INVALIDFLDTYPE},
      {"encrypted without password", [](auto& d) { d.Encrypted = true, d.Password = "  "; }, OVDB_INVALIDPASSWORD},
      {"encrypted with 128 characters", [](auto& d) { d.Encrypted = true, d.Password = std::string(128, 'p'); }, 0},
      {"encrypted with 129 characters", [](auto& d) { d.Encrypted = true, d.Password = std::string(129, 'p'); },
       OVDB_INVALIDPASSWORD},
      {"password checked before the columns", [](auto& d) { d.Encrypted = true, d.Columns.clear(); },
       OVDB_INVALIDPASSWORD},
      {"unknown locale", [](auto& d) { d.LocaleID = 0x7FFF1234; }, OVDB_CANNOTLOADLDDRV},
      {"no columns", [](auto& d) { d.Columns.clear(); }, OVDB_FLDLIMIT},
      {"1025 columns", [](auto& d) { d.Columns.resize(1025, d.Columns[1]); }, OVDB_FLDLIMIT},
      {"page 1016", [](auto& d) { d.IndexPageSize = 1016; }, OVDB_INDEXLIMIT},
      {"page 16392", [](auto& d) { d.IndexPageSize = 16392; }, OVDB_INDEXLIMIT},
      {"31 secondary indexes", [](auto& d) { d.SecondaryIndexCount = 31; }, OVDB_INDEXLIMIT},
      {"BLOB block 56", [](auto& d) { d.BlobBlockSize = 56; }, OVDB_BLOBLIMIT},
      {"BLOB block 65544", [](auto& d) { d.BlobBlockSize = 65544; }, OVDB_BLOBLIMIT},
      {"key fields 1, 0, 2", [](auto& d) { d.Indexes[1].KeyFields[1] = 0, d.Indexes[1].KeyFields[2] = 2; },
       OVDB_INVALIDIDXDESC},
      {"key field 99", [](auto& d) { d.Indexes[1].KeyFields[0] = 99; }, OVDB_INVALIDIDXDESC},
      {"BLOB key field", [](auto& d) { d.Indexes[1].KeyFields[0] = 3; }, OVDB_SEARCHCOLREQD},
      {"RecordID and RecordHash key fields", [](auto& d) { d.Indexes[1].KeyFields[0] = -1, d.Indexes[1].KeyFields[1] = -2; },
       0},
      {"secondary without a name", [](auto& d) { SetIndexName(d.Indexes[1], " "); }, OVDB_INVALIDINDEXNAME},
      {"secondary named 9x", [](auto& d) { SetIndexName(d.Indexes[1], "9x"); }, OVDB_INVALIDINDEXNAME},
      {"two secondaries of one name",
       [](auto& d) {
         // The count goes up together with the copy, so that slot 2 is one of the secondary
         // indexes the definition declares.
         d.SecondaryIndexCount = 2;
         d.Indexes[2] = d.Indexes[1];
         // The copy's name differs from the first one in blanks and letter case alone. The clash
         // reported shows that index names are compared trimmed and without regard to case.
         SetIndexName(d.Indexes[2], " BYTITLE ");
       },
       OVDB_INDEXEXISTS},
      {"text index on an integer", [](auto& d) { d.Indexes[31].KeyFields[0] = 2; }, OVDB_SEARCHCOLREQD},
      {"text index on a non-memo BLOB", [&](auto& d) { col(d, 2).SubType = SUBTYPE_GRAPHIC; }, OVDB_SEARCHCOLREQD},
      {"text index on column 7", [](auto& d) { d.Indexes[31].KeyFields[1] = 7; }, OVDB_INVALIDIDXDESC},
      {"text index fields 1, 0, 3", [](auto& d) { d.Indexes[31].KeyFields[1] = 0, d.Indexes[31].KeyFields[2] = 3; },
       OVDB_INVALIDIDXDESC},
  };
  // The cursor is never opened and no table is created: validation needs the definition and a
  // closed cursor.
  TTestCursorDatabase& db = NewDatabase();
  auto c = Cursor(db, "t");
  for (const Case& k : cases) {
    // A fresh definition for each case, because the validation writes its corrections back into
    // its argument and one case would otherwise leak into the next.
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    k.change(d);
    EXPECT_EQ(ErrorOf([&] { c->ValidateTableDefinition(d, true, false); }), k.code) << k.what;
  }
}

// For 10 characters the unique key is 10 + 1 + 1 = 12 bytes, and the other one adds a RecordID of
// 4 bytes to make 16. With 335 characters the unique key is exactly 337 and passes, with 336 it is
// 338 and fails. The last case passes with 341 bytes, so the limit is held against the key without
// its RecordID.
TEST_F(CursorTablesTest, KeySizesAgainstThePage) {
  struct Case {
    uint16_t stringSize;
    bool unique;
    uint16_t code;
    // Compared for accepted definitions alone; the 0 of the refused case is a filler.
    uint16_t keyLength;
  };
  // A string of n characters keys as n + 1 bytes and a null flag; a page of
  // 1024 bytes holds three keys of at most 337 bytes.
  const Case cases[] = {
      {10, false, 0, 16}, {10, true, 0, 12}, {335, true, 0, 337}, {336, true, OVDB_INVALIDKEY, 0},
      {335, false, 0, 341},
  };
  TTestCursorDatabase& db = NewDatabase();
  auto c = Cursor(db, "t");
  for (const Case& k : cases) {
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    // The smallest page of these tests, so that the key limit is reached with a string the column
    // check still accepts.
    d.IndexPageSize = 1024;
    d.Columns[0].Size = k.stringSize;
    d.Indexes[1].Unique = k.unique;
    ASSERT_EQ(ErrorOf([&] { c->ValidateTableDefinition(d, true, false); }), k.code) << k.stringSize;
    if (k.code == 0) {
      // The unary plus hands the macro a promoted copy of the member, so no reference is bound to
      // it and a byte-sized member would print as a number. The same form is used for the other
      // descriptor members.
      EXPECT_EQ(+d.Indexes[1].KeyLength, k.keyLength) << k.stringSize;
    }
  }
}

// The definition goes in with values that are wrong or meaningless on purpose, and the same object
// is checked afterwards, since ValidateTableDefinition corrects its argument in place.
TEST_F(CursorTablesTest, ValidationNormalisesTheDescriptors) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Cursor(db, "t");
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  SetShortText(d.Columns[0].Name, 60, "  Title ");
  // An integer column has no length and no decimals, so both values must come back as 0 instead of
  // being refused.
  d.Columns[1].Size = 77;
  d.Columns[1].Decimals = 3;
  // Offsets are worked out from the column order and the stored sizes; whatever the caller put
  // there is overwritten.
  d.Columns[0].Offset = 999;
  c->ValidateTableDefinition(d, true, false);
  EXPECT_EQ(FieldName(d.Columns[0]), "Title");
  EXPECT_EQ(+d.Columns[1].Size, 0);
  EXPECT_EQ(+d.Columns[1].Decimals, 0);
  // Offsets from 25, each column a null byte and its stored size.
  EXPECT_EQ(+d.Columns[0].Offset, 25);
  // The title starts at 25 and takes a null byte and 21 stored bytes, so the integer starts at 47.
  // The integer takes 1 + 4 bytes, which puts the BLOB column at 52.
  EXPECT_EQ(+d.Columns[1].Offset, 25 + 1 + 21);
  EXPECT_EQ(+d.Columns[2].Offset, 25 + 1 + 21 + 1 + 4);
  // The primary without fields becomes the unique RecordID index.
  EXPECT_EQ(+d.Indexes[0].KeyLength, 5);
  // Field -1 is the RecordID. Its key is a null flag and four bytes, which gives the length of 5
  // above.
  EXPECT_EQ(+d.Indexes[0].KeyFields[0], -1);
  EXPECT_EQ(+d.Indexes[0].Unique, 1);
  // Slot 31 is the text index's place, apart from the secondary indexes that follow the primary in
  // slot 0.
  EXPECT_EQ(IndexName(d.Indexes[31]), "Sys Text");
  EXPECT_EQ(+d.Indexes[31].KeyLength, 68);
  EXPECT_EQ(+d.Indexes[31].Compression, 3);
  EXPECT_EQ(+d.Indexes[31].NoKeyStatistics, 1);
}

// The page grows with the longest key: up to 256 bytes give 4096, up to 512 give 8192 and longer
// ones 16384. A unique string of 254 characters keys as 256 bytes and keeps the small page, one of
// 255 keys as 257 and moves to the next.
TEST_F(CursorTablesTest, DefaultIndexPageSizeByTheLargestKey) {
  struct Case {
    uint16_t size;  // string column: key part size + 2
    int32_t page;
  };
  const Case cases[] = {{254, 4096}, {255, 8192}, {510, 8192}, {511, 16384}};
  for (const Case& k : cases) {
    std::vector<TOVDBFieldInfo> columns = test::Columns({{"S", FIELD_STRING, k.size}});
    // The index is unique so that its key is the key part alone, without a RecordID behind it. The
    // primary index's key is far shorter, so the string decides the page.
    std::vector<TOVDBIndexDescriptor> indexes{DefaultPrimaryIndex(), test::IndexOn("s", {1}, true)};
    EXPECT_EQ(TOVDBCursor::DefaultIndexPageSize(columns, indexes), k.page) << k.size;
  }
  // A key that is not unique carries its RecordID: 252 + 4 = 256 fits, 253 + 4 does not.
  for (auto [size, page] : {std::pair<uint16_t, int32_t>{250, 4096}, {251, 8192}}) {
    std::vector<TOVDBFieldInfo> columns = test::Columns({{"S", FIELD_STRING, size}});
    std::vector<TOVDBIndexDescriptor> indexes{DefaultPrimaryIndex(), test::IndexOn("s", {1}, false)};
    EXPECT_EQ(TOVDBCursor::DefaultIndexPageSize(columns, indexes), page) << size;
  }
}

// The definition is read back three ways: from the cursor that CreateTable leaves open, from the
// same cursor closed, and after it has been opened again.
TEST_F(CursorTablesTest, CreateTableWritesTheDefinitionAndOpens) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Cursor(db, "notes");
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  d.IndexPageSize = 1030;  // rounded up to 1032
  d.BlobBlockSize = 100;   // rounded up to 104
  d.UserMajorVersion = 3;
  d.UserMinorVersion = 7;
  d.Description = "Notes";
  // Given out of order on purpose: the list read back below starts with "alpha".
  d.StopWords = std::vector<std::string>{"zeta", "alpha"};
  // The second argument asks for the cursor to be left open on the new table, the third for an
  // existing table to be overwritten.
  c->CreateTable(d, true, false);
  ASSERT_TRUE(c->IsOpen());
  EXPECT_EQ(c->GetIndexPageSize(), 1032);
  EXPECT_EQ(c->GetBlobBlockSize(), 104);
  EXPECT_EQ(c->GetUserMajorVersion(), 3);
  EXPECT_EQ(c->GetUserMinorVersion(), 7);
  EXPECT_EQ(c->GetRecordSize(), 64);  // 25 + 22 + 5 + 9 = 61, rounded up to 8
  // The table's size is the sum of its data, index and BLOB files, so the three are measured on
  // disk and added up.
  const uint64_t size = fs::file_size(Path("notes.dat")) + fs::file_size(Path("notes.idx")) + fs::file_size(Path("notes.blb"));
  EXPECT_EQ(c->GetTableSize(), size);
  // The index is found although the letter case differs from the name it was created with.
  EXPECT_TRUE(c->IndexExists("BYTITLE"));
  EXPECT_FALSE(c->IndexExists("other"));
  c->Close(false);
  // The size is a fact of the open table and is 0 for a closed cursor, unlike the header values
  // asked for next.
  EXPECT_EQ(c->GetTableSize(), 0u);
  // The closed cursor reads the header values from the file.
  EXPECT_EQ(c->GetUserMinorVersion(), 7);
  c->Open();
  // The stop words now come from the stored table, as the cursor has been closed in between.
  const TOVDBLocaleStringList& stop = c->GetTextIndexStopWords();
  ASSERT_EQ(stop.Count(), 2);
  EXPECT_EQ(stop.Strings(0), "alpha");
  EXPECT_TRUE(c->IsTextIndexedField(1));
  EXPECT_TRUE(c->IsTextIndexedField(3));
  EXPECT_FALSE(c->IsTextIndexedField(2));
  c->Close(false);
}

// A refused creation must leave an existing table as it is and must not start a new one. The
// conditions are tried one at a time on closed cursors, followed by an open cursor and a permitted
// overwrite.
TEST_F(CursorTablesTest, CreateTablePreconditionsTouchNoFile) {
  TTestCursorDatabase& db = NewDatabase();
  {
    auto c = Cursor(db, "t");
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    // With false as the second argument the table is created and the cursor ends closed, which
    // leaves the files free to be read below.
    c->CreateTable(d, false, false);
    EXPECT_FALSE(c->IsOpen());
  }
  const std::string before = test::ReadFile(Path("t.dat")) + test::ReadFile(Path("t.idx")) + test::ReadFile(Path("t.blb"));
  // The write time catches what comparing the contents cannot: a file rewritten with the same
  // bytes.
  const auto stamp = fs::last_write_time(Path("t.dat"));
  struct Case {
    const char* what;
    bool exclusive, readOnly;
    std::string name;
    uint16_t code;
  };
  // The files are named t, yet "T" is refused as well, so the search for an existing table ignores
  // letter case. The other two cases use the free name "u", so their codes cannot come from a
  // table that is already there.
  const Case cases[] = {
      {"exists, no overwrite", true, false, "t", OVDB_TABLEEXISTS},
      {"exists in another case", true, false, "T", OVDB_TABLEEXISTS},
      {"not exclusive", false, false, "u", OVDB_NEEDEXCLACCESS},
      {"read-only", true, true, "u", OVDB_OSEACCES},
  };
  for (const Case& k : cases) {
    auto c = Cursor(db, k.name, k.exclusive);
    c->ReadOnly = k.readOnly;
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    EXPECT_EQ(ErrorOf([&] { c->CreateTable(d, true, false); }), k.code) << k.what;
    EXPECT_FALSE(c->IsOpen()) << k.what;
  }
  EXPECT_FALSE(fs::exists(Path("u.dat")));
  EXPECT_EQ(test::ReadFile(Path("t.dat")) + test::ReadFile(Path("t.idx")) + test::ReadFile(Path("t.blb")), before);
  EXPECT_EQ(fs::last_write_time(Path("t.dat")), stamp);
  // A cursor that is open creates nothing.
  auto open = Cursor(db, "t");
  open->Open();
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  // Overwrite is asked for here and does not help: a cursor that is open is refused first.
  EXPECT_EQ(ErrorOf([&] { open->CreateTable(d, false, true); }), OVDB_TABLEOPEN);
  // Overwrite replaces a closed table.
  open->Close(false);
  d = test::SmallDefinition();
  // With the title as the only column left, the text index would name a field that no longer
  // exists and be refused. Both indexes are therefore cleared and the secondary count is set to 0
  // before the call.
  d.Columns.resize(1);
  d.Indexes[1] = {};
  d.SecondaryIndexCount = 0;
  d.Indexes[31] = {};
  open->CreateTable(d, true, true);
  EXPECT_EQ(open->GetFieldCount(), 1);
  EXPECT_FALSE(fs::exists(Path("t.blb")) && open->GetBlobFieldCount() > 0);
}

// Both operations need the table to be free of users. The test tries them while another session
// holds it, then while the same session does, and lastly when nobody does, and compares the file
// contents in between.
TEST_F(CursorTablesTest, DeleteAndRenameRefuseATableOpenElsewhere) {
  TTestCursorDatabase& db = NewDatabase();
  TTestCursorDatabase& other = NewDatabase();
  {
    // The block ends the cursor's life, which gives the table up before the files are read and
    // another session opens it.
    auto c = Cursor(db, "t");
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    c->CreateTable(d, false, false);
    // A change leaves the table's journal, which goes with a delete or a
    // rename of the table.
    c->Open();
    test::AppendIntegerRows(*c, 2, 1, 1);
  }
  // Without a journal at this point the later checks that it has gone would pass for no reason, so
  // the test stops here if there is none.
  ASSERT_TRUE(fs::exists(Path("t.jnl")));
  const std::string before = test::ReadFile(Path("t.dat")) + test::ReadFile(Path("t.idx")) + test::ReadFile(Path("t.blb"));
  // This cursor belongs to the second database on the folder and so plays the other session. It
  // opens shared, and even that keeps the table from being deleted or renamed.
  auto holder = Cursor(other, "t", false);
  holder->Open();
  auto c = Cursor(db, "t");
  EXPECT_EQ(ErrorOf([&] { c->DeleteTable(); }), OVDB_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { c->RenameTable("u"); }), OVDB_OSEACCES);
  EXPECT_EQ(test::ReadFile(Path("t.dat")) + test::ReadFile(Path("t.idx")) + test::ReadFile(Path("t.blb")), before);
  EXPECT_FALSE(fs::exists(Path("u.dat")));
  // The same session's own open cursor.
  holder->Close(false);
  auto mine = Cursor(db, "t", false);
  mine->Open();
  // The code tells who is in the way: the cursor asked to delete is open itself here, which gives
  // OVDB_TABLEOPEN. In the next line a closed cursor meets another one's open table and gives
  // OVDB_OSEACCES.
  EXPECT_EQ(ErrorOf([&] { mine->DeleteTable(); }), OVDB_TABLEOPEN);
  EXPECT_EQ(ErrorOf([&] { c->DeleteTable(); }), OVDB_OSEACCES);
  mine->Close(false);

  c->RenameTable("u");
  for (const char* f : {"t.dat", "t.idx", "t.blb", "t.jnl"}) EXPECT_FALSE(fs::exists(Path(f))) << f;
  // The bytes are those taken before the first attempt, so a rename changes the names and nothing
  // inside the files.
  EXPECT_EQ(test::ReadFile(Path("u.dat")) + test::ReadFile(Path("u.idx")) + test::ReadFile(Path("u.blb")), before);
  auto u = Cursor(db, "u");
  // The backup keeps the table's name and changes the extensions: dat becomes dbk, idx becomes ibk
  // and blb becomes bbk. No table called "u" is left after that.
  u->RenameToBackup();
  for (const char* f : {"u.dbk", "u.ibk", "u.bbk"}) EXPECT_TRUE(fs::exists(Path(f))) << f;
  // Deleting a missing table fails as reading its header does. Comparing the two calls avoids
  // fixing the code, and the next line rules out that both simply gave 0.
  EXPECT_EQ(ErrorOf([&] { u->DeleteTable(); }), ErrorOf([&] { u->GetDataHeader(); }));
  EXPECT_NE(ErrorOf([&] { u->DeleteTable(); }), 0);

  {
    auto again = Cursor(db, "t");
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    again->CreateTable(d, false, false);
    again->Open();
    // The rows are appended so that there is a journal again for DeleteTable to take along.
    test::AppendIntegerRows(*again, 2, 1, 1);
    again->Close(false);
    ASSERT_TRUE(fs::exists(Path("t.jnl")));
    again->DeleteTable();
  }
  for (const char* f : {"t.dat", "t.idx", "t.blb", "t.jnl"}) EXPECT_FALSE(fs::exists(Path(f))) << f;
}

TEST_F(CursorTablesTest, DeletingAFileThatIsNoTableGives12036) {
  TTestCursorDatabase& db = NewDatabase();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the cursor looks at the file.
  std::ofstream(Path("junk.dat"), std::ios::binary) << std::string(600, 'x');
  auto c = Cursor(db, "junk");
  // The signature is checked before anything is removed, so a file that merely has a table's name
  // stays where it is.
  EXPECT_EQ(ErrorOf([&] { c->DeleteTable(); }), OVDB_BADSIGNATURE);
  EXPECT_TRUE(fs::exists(Path("junk.dat")));
}

TEST_F(CursorTablesTest, MoveTableToAnotherFolder) {
  TTestCursorDatabase& db = NewDatabase();
  test::TempDir elsewhere;
  // Declared after the folder it works in, so that the database is destroyed before the folder is
  // removed.
  TTestCursorDatabase target(elsewhere.path());
  {
    auto c = Cursor(db, "t");
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    c->CreateTable(d, false, false);
  }
  const std::string before = test::ReadFile(Path("t.dat"));
  auto c = Cursor(db, "t");
  // The move takes the database to go to and the name to have there, so it can change folder and
  // name in one step. Data, index and BLOB file go together.
  c->MoveTableTo(target, "moved");
  EXPECT_FALSE(fs::exists(Path("t.dat")));
  EXPECT_EQ(test::ReadFile(elsewhere / "moved.dat"), before);
  EXPECT_TRUE(fs::exists(elsewhere / "moved.idx"));
  EXPECT_TRUE(fs::exists(elsewhere / "moved.blb"));
  // The moved table is opened through the target database, which shows that it is complete there
  // and not just a set of copied files.
  TOVDBCursor there(target);
  there.SetTableName("moved");
  there.Open();
  EXPECT_EQ(there.GetFieldCount(), 3);
  there.Close(false);
}

// A creation that fails on its last file removes only the files it made.
TEST_F(CursorTablesTest, AFailedCreateLeavesOtherFilesAlone) {
  TTestCursorDatabase& db = NewDatabase();
  fs::create_directory(Path("u.blb"));  // a name the BLOB file cannot take
  auto c = Cursor(db, "u");
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  // The code is left open, because what matters is that the call fails and what it leaves behind.
  EXPECT_NE(ErrorOf([&] { c->CreateTable(d, true, false); }), 0);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_FALSE(fs::exists(Path("u.dat")));
  EXPECT_FALSE(fs::exists(Path("u.idx")));
  EXPECT_TRUE(fs::is_directory(Path("u.blb")));
}

// One cursor walks by RecordID and the other by title over the same four rows. Their RecordIDs are
// delta 1, alpha 2, charlie 3 and bravo 4, so the two orders differ and a wrong one shows at once.
TEST_F(CursorTablesTest, SetToCursorFindsTheOtherCursorsRecord) {
  TTestCursorDatabase& db = NewDatabase();
  auto a = Cursor(db, "t");
  TOVDBCursorTableDefinition d = test::SmallDefinition();
  d.Columns[2].DataType = FIELD_INTEGER;  // no BLOB, no words
  d.Columns[2].SubType = 0;
  // The text index has to go with the memo column, since an integer cannot be text-indexed.
  d.Indexes[31] = {};
  a->CreateTable(d, true, false);
  std::vector<uint8_t> r(a->GetRecordSize());
  for (const char* title : {"delta", "alpha", "charlie", "bravo"}) {
    std::fill(r.begin(), r.end(), 0);
    a->InitRecord(r.data());
    a->PutField(1, r.data(), false, false, title);
    a->AppendRecord(r.data(), {});
  }
  auto b = std::make_unique<TOVDBCursor>(db);
  b->SetTableName("t");
  b->Exclusive = true;
  b->Open();
  b->SwitchToIndexNumber(1);  // by title
  a->SetToBegin();
  ASSERT_EQ(a->GetNextRecord(r.data()), 0);
  ASSERT_EQ(a->GetNextRecord(r.data()), 0);  // RecordID 2, "alpha"
  // This cursor is put on the record the other one stands on, while its own index stays active.
  // After alpha comes bravo by title; by RecordID it would have been charlie.
  b->SetToCursor(*a);
  std::vector<uint8_t> mine(b->GetRecordSize());
  ASSERT_EQ(b->GetCurrentRecord(mine.data()), 0);
  EXPECT_EQ(TOVDBCursor::GetRecordID(mine.data()), 2);
  ASSERT_EQ(b->GetNextRecord(mine.data()), 0);
  // The title's text starts at 26: the first column begins at 25 with its null byte.
  EXPECT_STREQ(reinterpret_cast<const char*>(mine.data() + 26), "bravo") << "b keeps its own order";
  // The other cursor's record gone from the table: 8710.
  a->DeleteRecord(r.data(), true);
  a->SetToBegin();
  ASSERT_EQ(a->GetNextRecord(r.data()), 0);
  std::vector<uint8_t> gone = r;
  TOVDBCursor::SetRecordID(99, gone.data());
  // The cursor's own current record is replaced by one with RecordID 99, which no row has. That
  // gives the state of a cursor standing on a vanished record, and the cast is needed because
  // CurrentRecord hands out a read-only view.
  std::memcpy(const_cast<uint8_t*>(a->CurrentRecord()), gone.data(), gone.size());
  EXPECT_EQ(ErrorOf([&] { b->SetToCursor(*a); }), OVDB_RECNOTFOUND);
  b->Close(false);
}

// Descriptors can be set on a cursor that has no table file, and computed columns are allowed
// there, although ValidateTableDefinition refuses them for a stored table.
TEST_F(CursorTablesTest, FieldDescriptorsOfACursorWithoutFile) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Cursor(db, "result");
  std::vector<TOVDBFieldInfo> columns = test::Columns({{"A", FIELD_INTEGER, 0}, {"B", FIELD_STRING, 10}});
  // Copied from the integer column, so type and sizes are filled in and number, name and the
  // computed mark are all that has to change.
  TOVDBFieldInfo computed = columns[0];
  computed.FieldNumber = 3;
  SetShortText(computed.Name, 60, "Sum");
  computed.Calculated = true;
  columns.push_back(computed);
  c->SetFieldDescriptors(columns);
  ASSERT_EQ(c->GetFieldCount(), 3);
  EXPECT_EQ(+c->GetFieldDefinition(3).Offset, 0) << "a computed column sits behind the stored record";
  c->SetFieldOrigins();
  // The origin is made of the cursor's table name and the column's name, and the database's name
  // is kept beside it.
  EXPECT_EQ(c->GetFieldDefinition(2).Origin, "result.B");
  EXPECT_EQ(c->GetFieldDefinition(2).OriginDatabase, "testdb");
  // "A" and "a" count as the same name here too.
  std::vector<TOVDBFieldInfo> bad = test::Columns({{"A", FIELD_INTEGER, 0}, {"a", FIELD_STRING, 10}});
  EXPECT_EQ(ErrorOf([&] { c->SetFieldDescriptors(bad); }), OVDB_INVALIDFIELDNAME);
}


// Wide texts are UTF-16LE on disk, keyed and found by their characters;
// values written as 8-bit text before still read.
TEST_F(CursorTablesTest, WideTextsAreStoredAsUtf16) {
  TTestCursorDatabase& db = NewDatabase();
  TOVDBCursorTableDefinition d;
  d.Columns = test::Columns({{"Id", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 201}});
  d.Columns[1].SubType = SUBTYPE_WIDE;
  // The subtype was changed after the columns were built, so the stored size has to be worked out
  // again: 201 characters of two bytes and one byte more make 403.
  SetFieldPhysicalSize(d.Columns[1]);
  ASSERT_EQ(static_cast<int>(d.Columns[1].StoredSize), 403);
  d.Indexes[1] = test::IndexOn("byName", {2}, false);
  d.SecondaryIndexCount = 1;
  auto c = Cursor(db, "w");
  c->CreateTable(d, true, false);

  // A text of 200 characters, one short of the column's 201, mixing one-byte, Latin and Japanese
  // characters so that a key built from anything but whole characters would go wrong.
  std::u16string longText;
  for (int i = 0; longText.size() < 200; ++i) longText += i % 3 == 0 ? u"ß" : i % 3 == 1 ? u"ファ" : u"x";
  longText.resize(200);
  std::vector<std::u16string> texts{u"modem", u"Grüße", u"ファクス", longText};
  // Neighbours that differ from them in one character, either way.
  for (const std::u16string& t : std::vector<std::u16string>(texts)) {
    // The loop runs over a copy of the list, as adding to the list itself could move the elements
    // under the loop. "modem" gives "model" and "moden", and a search must tell these apart.
    std::u16string below = t, above = t;
    below.back() = static_cast<char16_t>(below.back() - 1);
    above.back() = static_cast<char16_t>(above.back() + 1);
    texts.push_back(below);
    texts.push_back(above);
  }
  texts.push_back(u"Ωmega");
  const uint16_t stored = d.Columns[1].StoredSize;
  auto put = [&](uint8_t* record, const std::u16string& t) {
    // The buffer has the column's full stored size and starts as zeros, so the text is terminated
    // and PutField can read the whole width.
    std::vector<uint8_t> v(stored, 0);
    std::memcpy(v.data(), t.data(), 2 * t.size());
    c->PutField(2, record, false, false, v.data());
  };
  auto get = [&](const uint8_t* record) {
    // Filled with a value other than zero, so that a text GetField left without its terminator
    // would come back too long.
    std::vector<uint8_t> v(stored, 0xEE);
    bool null = true;
    c->GetField(2, record, null, v.data());
    std::u16string out;
    // Characters are put together from two bytes, the low one first, up to a pair of zeros. The
    // stored size is odd, and the bound i + 1 keeps the last single byte from being read as half a
    // pair.
    for (size_t i = 0; i + 1 < v.size() && (v[i] | v[i + 1]); i += 2) out.push_back(static_cast<char16_t>(v[i] | v[i + 1] << 8));
    return out;
  };
  std::vector<uint8_t> record(c->GetRecordSize());
  int32_t id = 0;
  for (const std::u16string& t : texts) {
    std::fill(record.begin(), record.end(), 0);
    c->InitRecord(record.data());
    // IDs follow the order of the list, so the text at place i has ID i + 1. The searches below
    // rely on it.
    ++id;
    c->PutField(1, record.data(), false, false, &id);
    put(record.data(), t);
    c->AppendRecord(record.data(), {});
  }
  // Two rows as the engine wrote 8-bit text into wide columns before.
  const std::vector<std::pair<std::string, std::u16string>> old{{"omicron beta521", u"omicron beta521"},
                                                                {"Stra\xDF" "e", u"Straße"}};
  // These rows bypass PutField, which would store them in the wide form. The literal with the byte
  // DF is split before the "e", because the hex escape would otherwise take that letter as one
  // more digit.
  for (const auto& [bytes, text] : old) {
    std::fill(record.begin(), record.end(), 0);
    c->InitRecord(record.data());
    ++id;
    c->PutField(1, record.data(), false, false, &id);
    const TOVDBFieldInfo& f = c->GetFieldDefinition(2);
    // The byte before the value is its null flag, and 1 means that there is a value. The zeros
    // already in the record terminate the text copied behind it.
    record[f.Offset] = 1;
    std::memcpy(record.data() + f.Offset + 1, bytes.data(), bytes.size());
    c->AppendRecord(record.data(), {});
    // The list gets the wide reading of the old bytes, so the later loops treat these rows like
    // the others.
    texts.push_back(text);
  }
  c->Close(false);

  const std::string dat = test::ReadFile(Path("w.dat"));
  // The last two rows are left out, as they were stored as single bytes and cannot be found in the
  // wide form.
  for (size_t i = 0; i < texts.size() - old.size(); ++i) {
    std::string bytes;
    for (char16_t u : texts[i]) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    EXPECT_NE(dat.find(bytes + std::string(2, '\0')), std::string::npos) << i;
  }
  EXPECT_NE(dat.find("omicron beta521"), std::string::npos) << "old values are left as they are";

  c->Open();
  // Index 0 is the default primary index in RecordID order, which is the order of appending and so
  // that of the list.
  c->SelectIndex(0);
  std::vector<uint8_t> found(c->GetRecordSize());
  c->SetToBegin();
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(c->GetNextRecord(found.data()), 0);
    EXPECT_EQ(get(found.data()) == texts[i], true) << i;
  }
  c->SelectIndex(1);
  // With false as its first argument FindKey takes a record and uses the values in it. The row it
  // finds lands in the shared buffer, which the changes further down depend on, and -1 says that
  // there is no such row.
  auto findId = [&](const std::u16string& t) {
    std::fill(record.begin(), record.end(), 0);
    c->InitRecord(record.data());
    put(record.data(), t);
    if (!c->FindKey(false, record.data(), found.data(), 0, false, 0)) return int32_t{-1};
    bool null = true;
    int32_t got = 0;
    c->GetField(1, found.data(), null, &got);
    return got;
  };
  // Every text must lead to its own row, the close neighbours and the two old values included.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(findId(texts[i]), static_cast<int32_t>(i + 1)) << i;
  // The index walks in character order: "Grüße" before "modem" before "Ωmega".
  std::vector<std::u16string> walked;
  // The searches have moved the cursor, so the walk needs to be set to the start again.
  c->SetToBegin();
  while (c->GetNextRecord(found.data()) == 0) walked.push_back(get(found.data()));
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  // Being sorted is not enough: the count shows that the index has lost no row.
  EXPECT_EQ(walked.size(), texts.size());

  // Changes keep the index: a modify and a delete find their keys.
  ASSERT_EQ(findId(u"modem"), 1);
  // The search just before left the complete row in the buffer, so the ID stays and the name alone
  // changes. The index must drop the key of "modem" and gain that of "modems".
  put(found.data(), u"modems");
  ASSERT_EQ(ErrorOf([&] { c->ModifyRecord(found.data(), {}); }), 0);
  ASSERT_EQ(findId(u"ファクス"), 3);
  ASSERT_EQ(ErrorOf([&] { c->DeleteRecord(found.data(), true); }), 0);
  // This row has the last ID and holds 8-bit text, so finding and then deleting it shows that its
  // key is built from the characters and not from the stored bytes.
  ASSERT_EQ(findId(u"Straße"), static_cast<int32_t>(texts.size()));
  ASSERT_EQ(ErrorOf([&] { c->DeleteRecord(found.data(), true); }), 0);
  // The changed row keeps ID 1 under its new name, the old name and the deleted row are gone, and
  // an untouched row is still found.
  EXPECT_EQ(findId(u"modems"), 1);
  EXPECT_EQ(findId(u"modem"), -1);
  EXPECT_EQ(findId(u"ファクス"), -1);
  EXPECT_EQ(findId(longText), 4);
  c->Close(false);
  uint8_t result = 0;
  // The table's own verification has the last word on whether data and index still agree. When the
  // log is longer or shorter than two lines, the message shows its second line.
  const std::vector<std::string> log = test::VerifyLog(db, "w", result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log.size(), 2u) << (log.size() > 1 ? log[1] : "");
}

}  // namespace
}  // namespace ov::dbengine
