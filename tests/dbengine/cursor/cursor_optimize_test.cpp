// Optimize, copy and empty of whole tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::IndexOn;
using test::TTestCursorDatabase;
namespace fs = std::filesystem;

// One live row as Rows reads it back, with ID holding the RecordID. The defaulted equality
// compares all three members, so comparing two vectors of rows checks values, RecordIDs and order
// at once; the tests take such a vector before an optimize or copy and hold it against the table
// read afterwards.
struct TRow {
  int32_t ID;
  int32_t Code;
  std::string Name;
  bool operator==(const TRow&) const = default;
};

// Gives each test a "jobs" table with 7 live rows in 8 record slots and two secondary indexes: 1
// is the unique ByCode, 2 is ByName. Tests change the table through one cursor and check it with
// Rows, which opens a cursor of its own.
class CursorOptimizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    Make("jobs");
  }
  void Make(const std::string& name) {
    test::CreateTable(*db_, name, test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}}), 1024);
    TOVDBCursor c(*db_);
    c.SetTableName(name);
    c.Exclusive = true;
    c.Open();
    // A code may occur once only; the test of EmptyTable relies on this for its key violation. The
    // order of the two AddIndex calls gives the index numbers 1 and 2 that the tests use.
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    c.AddIndex(IndexOn("ByName", {2}, false), false);
    // Names run against the codes, so the two orders differ.
    for (int32_t code = 1; code <= 8; ++code) Append(c, code, "n" + std::to_string(9 - code));
    // A deleted slot in the middle.
    c.SwitchToIndexNumber(1);
    std::vector<uint8_t> r(c.GetRecordSize());
    // The third row in code order is code 3 with the name "n6". Deleting it leaves codes 1, 2, 4,
    // 5, 6, 7 and 8, while its slot still counts as a physical record until the table is
    // optimized.
    c.SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    c.DeleteRecord(r.data());
    c.Close(false);
  }
  // Fields are numbered from 1 in the order of the column list. The RecordID is not set here: the
  // cursor gives it out, so the rows of Make get 1 to 8.
  static void Append(TOVDBCursor& c, int32_t code, const std::string& name) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, &code);
    c.PutField(2, r.data(), false, false, name.c_str());
    c.AppendRecord(r.data());
  }
  // The cursor comes back unopened: tests call OptimizeTable on it as it is and call Open
  // themselves for other work. Exclusive is the default because OptimizeTable refuses a shared
  // cursor with error 10253.
  std::unique_ptr<TOVDBCursor> Cursor(const std::string& name = "jobs", bool exclusive = true) {
    auto c = std::make_unique<TOVDBCursor>(*db_);
    c->SetTableName(name);
    c->Exclusive = exclusive;
    return c;
  }
  // Rows in the order of the index (or physical order), with live slots only.
  std::vector<TRow> Rows(const std::string& name, int index, int32_t* physical = nullptr) {
    // The fields' null flags are not looked at, so this helper suits tables whose Code and Name
    // are filled in every row.
    auto c = Cursor(name, false);
    c->Open();
    c->SwitchToIndexNumber(index);
    std::vector<TRow> out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      TRow row{TOVDBCursor::GetRecordID(r.data()), 0, ""};
      bool isNull = true;
      c->GetField(1, r.data(), isNull, &row.Code);
      // Name is declared with 20 characters, so 32 bytes leave room for the longest value and its
      // terminator.
      char text[32] = {};
      c->GetField(2, r.data(), isNull, text);
      row.Name = text;
      out.push_back(row);
    }
    // The physical count includes deleted slots, which the loop above does not return: after Make
    // it is 8 while 7 rows come out.
    if (physical) *physical = c->GetPhysicalRecordCount();
    c->Close(false);
    return out;
  }

  // Members are destroyed in reverse order: the database goes first, then its directory, then the
  // engine. Keep this order, or the database would outlive the directory its files are in.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
};

TEST_F(CursorOptimizeTest, SecondaryIndexOrderBecomesThePhysicalOrder) {
  // By name the rows are n1, n2, n3, n4, n5, n7, n8, that is codes 8, 7, 6, 5, 4, 2, 1: nearly the
  // reverse of the order they were appended in, so an optimize that ignored the index would be
  // noticed.
  const std::vector<TRow> byName = Rows("jobs", 2);
  ASSERT_EQ(byName.size(), 7u);
  std::vector<uint16_t> progress;
  auto c = Cursor();
  // The callback holds a reference to the vector, which is therefore declared before the cursor
  // and outlives it.
  c->SetProgressCallback(nullptr, [&](void*, uint16_t p) { progress.push_back(p); });
  // The result is the number of rows kept. With the second argument true no backup files remain;
  // the next test passes false and finds them.
  EXPECT_EQ(c->OptimizeTable("ByName", true, false), 7);
  int32_t physical = 0;
  // RecordIDs take part in the comparison, so the rows must move to new slots and keep their old
  // IDs.
  EXPECT_EQ(Rows("jobs", kPhysicalOrder, &physical), byName);
  // The slot of the deleted row is gone: 8 physical records have become 7.
  EXPECT_EQ(physical, 7);
  EXPECT_EQ(Rows("jobs", 1).size(), 7u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_FALSE(fs::exists(tmp_ / "jobs.dbk"));
  // Lock files may remain under whatever name; every other file left in the directory has to
  // belong to "jobs".
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    if (e.path().extension() != ".lck") {
      EXPECT_EQ(e.path().stem(), "jobs") << "work file left: " << e.path();
    }
  // The counters came along: a new row gets the next RecordID.
  auto n = Cursor("jobs", false);
  n->Open();
  Append(*n, 50, "z");
  n->Close(false);
  // Code 50 is the highest, so the new row is last in ByCode. IDs 1 to 8 were used, which makes it
  // 9; a counter restarted from the 7 rows would give 8, an ID that the row with code 8 still has.
  EXPECT_EQ(Rows("jobs", 1).back().ID, 9);
}

TEST_F(CursorOptimizeTest, BackupsByTheFlagAndEmptyTableGivesZero) {
  auto c = Cursor();
  EXPECT_EQ(c->OptimizeTable("", false, false), 7);
  EXPECT_TRUE(fs::exists(tmp_ / "jobs.dbk"));
  EXPECT_TRUE(fs::exists(tmp_ / "jobs.ibk"));

  test::CreateTable(*db_, "none", test::Columns({{"Code", FIELD_INTEGER, 0}}), 1024);
  std::vector<uint16_t> progress;
  auto e = Cursor("none");
  e->SetProgressCallback(nullptr, [&](void*, uint16_t p) { progress.push_back(p); });
  // With no rows to copy the result is 0, and progress is still reported, as a single call with
  // 100.
  EXPECT_EQ(e->OptimizeTable("", true, false), 0);
  EXPECT_EQ(progress, std::vector<uint16_t>{100});
  // ErrorOf turns the raised engine error into its code: 10022 for an index the table does not
  // have, 10253 for a cursor that is not exclusive.
  EXPECT_EQ(ErrorOf([&] { Cursor()->OptimizeTable("NoSuchIndex", true, false); }), 10022);
  EXPECT_EQ(ErrorOf([&] { Cursor("jobs", false)->OptimizeTable("", true, false); }), 10253);
}

TEST_F(CursorOptimizeTest, FailuresInTheSwapLeaveTheOldTable) {
  const std::vector<TRow> before = Rows("jobs", 1);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    auto c = Cursor();
    // The hook is called with the step and the number of a file. It throws in steps 1, 2 and 3 in
    // turn, and the exception has to reach the caller after the old files are back.
    c->SwapStepHook = [&](int at, int file) {
      if (at == step && file == 1) throw std::runtime_error("injected");
    };
    EXPECT_THROW(c->OptimizeTable("ByName", true, false), std::runtime_error);
    EXPECT_EQ(Rows("jobs", 1), before);
    // The row comparison alone could not tell an optimized table from the old one, since both read
    // the same in code order. The physical count can: 8 is the old file, 7 would be the new one.
    int32_t physical = 0;
    Rows("jobs", kPhysicalOrder, &physical);
    EXPECT_EQ(physical, 8) << "the old data file with its deleted slot";
  }
}

TEST_F(CursorOptimizeTest, CopiesWithAndWithoutRecordsAndIndexesAndRanges) {
  struct Case {
    const char* what;
    bool records, indexes;
    size_t rows;
    int indexCount;
  };
  // Each case gives the records and indexes flags for CopyTable, then the rows and secondary
  // indexes expected in the copy. All cases write to the same name, so from the second on an
  // existing table is replaced.
  const Case cases[] = {{"all", true, true, 7, 2}, {"no records", false, true, 0, 2}, {"no indexes", true, false, 7, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = Cursor("jobs", false);
    c->Open();
    c->CopyTable("", "copy", k.records, false, k.indexes);
    c->Close(false);
    EXPECT_EQ(Rows("copy", kPhysicalOrder).size(), k.rows);
    if (k.records) {
      // Index 0 is the primary one, which the copy has even when the secondary indexes were left
      // out. The comparison covers the RecordIDs too.
      EXPECT_EQ(Rows("copy", 0), Rows("jobs", 0));
    }
    auto t = Cursor("copy", false);
    t->Open();
    EXPECT_EQ(t->GetSecondaryIndexCount(), k.indexCount);
    t->Close(false);
  }
  // A range copies only its rows, over the existing copy.
  auto c = Cursor("jobs", false);
  c->Open();
  c->SwitchToIndexNumber(1);
  std::vector<uint8_t> low(c->GetRecordSize()), high(c->GetRecordSize());
  int32_t from = 3, to = 5;
  c->PutField(1, low.data(), false, false, &from);
  c->PutField(1, high.data(), false, false, &to);
  // The range is on the active index, ByCode, with one key field given at each end. Only field 1
  // of the two record buffers matters.
  c->SetRange(false, low.data(), 1, high.data(), 1);
  c->CopyTable("", "copy", true, false, true);
  c->Close(false);
  std::vector<int32_t> codes;
  for (const TRow& r : Rows("copy", 1)) codes.push_back(r.Code);
  // The expected codes come from the source table and not from a fixed list: code 3 was deleted by
  // Make, so the range 3 to 5 holds just 4 and 5.
  const std::vector<int32_t> inRange = [&] {
    std::vector<int32_t> v;
    for (const TRow& r : Rows("jobs", 1))
      if (r.Code >= 3 && r.Code <= 5) v.push_back(r.Code);
    return v;
  }();
  EXPECT_EQ(codes, inRange);
  // Without this, an empty copy would match an empty expectation.
  EXPECT_FALSE(inRange.empty());
}

// Copies keep auto-increment values, a null one included, and the counter:
// the next append after a copy takes a number no row has.
TEST_F(CursorOptimizeTest, CopiesKeepAutoIncrementValuesAndTheCounter) {
  // Makes a table whose rows read a=1, b=2, c=null, d=3. Code is never put, so the numbers come
  // from AppendRecord; KeepAutoInc leaves the null of "c" alone and uses up no number, which is
  // why "d" gets 3.
  auto make = [&](const std::string& table) {
    auto c = Cursor(table);
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
    d.Columns[0].SubType = SUBTYPE_AUTOINC;
    d.IndexPageSize = 1024;
    c->CreateTable(d, true, true);
    for (const char* name : {"a", "b", "c", "d"}) {
      std::vector<uint8_t> r(c->GetRecordSize());
      c->InitRecord(r.data());
      c->PutField(2, r.data(), false, false, name);
      // The row "c" comes as a statement may write it: its number left null.
      c->AppendRecord(r.data(), {.KeepAutoInc = std::string(name) == "c"});
    }
    c->Close(false);
  };
  // Names with their numbers in RecordID order; "-" for null.
  auto codes = [&](const std::string& table) {
    auto c = Cursor(table, false);
    c->Open();
    std::string out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t code = 0;
      char name[21] = {};
      c->GetField(1, r.data(), isNull, &code);
      // The number is settled before the next GetField, which overwrites isNull with the state of
      // the name.
      const std::string number = isNull ? "-" : std::to_string(code);
      c->GetField(2, r.data(), isNull, name);
      out += std::string(name) + "=" + number + " ";
    }
    c->Close(false);
    return out;
  };
  // One way of rewriting a table, with the table to look at afterwards. OptimizeTable gets the
  // cursor unopened, CopyTable needs it opened first.
  struct Case {
    const char* what;
    std::function<void(TOVDBCursor&)> copy;
    const char* target;  // null: the table itself
  };
  const Case cases[] = {
      {"optimize", [](TOVDBCursor& c) { c.OptimizeTable("", true, false); }, nullptr},
      {"copy",
       [](TOVDBCursor& c) {
         c.Open();
         c.CopyTable("", "numbered2", true, false, true);
       },
       "numbered2"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string source = "source" + std::to_string(n++);
    make(source);
    ASSERT_EQ(codes(source), "a=1 b=2 c=- d=3 ");
    {
      // The block ends the exclusive cursor before the target is read; the copy case leaves it
      // open.
      auto c = Cursor(source);
      k.copy(*c);
    }
    const std::string target = k.target ? k.target : source;
    EXPECT_EQ(codes(target), "a=1 b=2 c=- d=3 ");
    auto t = Cursor(target);
    t->Open();
    // The counter is 3 although there are four rows. The row "e" below must then get 4: a counter
    // reset to 0 would give 1, one taken from the row count would give 5.
    EXPECT_EQ(t->GetLastAutoIncValue(), 3);
    std::vector<uint8_t> r(t->GetRecordSize());
    t->InitRecord(r.data());
    t->PutField(2, r.data(), false, false, "e");
    t->AppendRecord(r.data());
    t->Close(false);
    EXPECT_EQ(codes(target), "a=1 b=2 c=- d=3 e=4 ");
  }
}

TEST_F(CursorOptimizeTest, AFailureInTheRecordLoopLeavesTheOldTable) {
  auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Memo", FIELD_BLOB, 0}});
  fields[1].SubType = SUBTYPE_MEMO;
  test::CreateTable(*db_, "docs", fields, 1024);
  auto c = Cursor("docs");
  c->Open();
  for (int32_t code = 1; code <= 3; ++code) {
    std::vector<uint8_t> r(c->GetRecordSize());
    c->InitRecord(r.data());
    c->PutField(1, r.data(), false, false, &code);
    const std::string memo(700, 'm');
    // The last argument is 2 where a BLOB is opened to be written and 1 where it is read. The BLOB
    // is written before AppendRecord and released after it.
    c->OpenBlob(2, r.data(), false, false, 2);
    c->WriteBlob(2, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
    c->AppendRecord(r.data());
    c->FreeAllBlobs(true);
  }
  // Record 2 refers to a block beyond the BLOB file: reading it fails.
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(c->GetRecordSlot(2, false, false, b, 1));
  const int32_t beyond = 999;
  // In the record a BLOB field starts with a byte that is 0 for null; the four bytes after it are
  // the number of the BLOB's first block, which is what gets overwritten here.
  std::memcpy(b->Data() + c->GetFieldDefinition(2).Offset + 1, &beyond, 4);
  // The change is made in the buffer only. It has to be marked and released before FlushBuffers,
  // so that the cursor opened by the optimize reads it from the file.
  b->Modified = true;
  c->ReleaseRecordSlot(b);
  c->FlushBuffers({});
  c->Close(false);
  const uint16_t code = ErrorOf([&] { Cursor("docs")->OptimizeTable("", true, false); });
  EXPECT_NE(code, 0);
  auto again = Cursor("docs", false);
  again->Open();
  // The damaged record still counts: the old table stays in place whole, with its damage, and no
  // shortened table replaces it.
  EXPECT_EQ(again->GetRecordCount(), 3);
  again->Close(false);
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    const std::string stem = e.path().stem().string();
    if (e.path().extension() != ".lck") {
      EXPECT_TRUE(stem == "jobs" || stem == "docs") << "work file left: " << e.path();
    }
  }
}

TEST_F(CursorOptimizeTest, OptimizeAndCopyKeepEveryBlob) {
  auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Memo", FIELD_BLOB, 0}, {"Picture", FIELD_BLOB, 0}});
  fields[1].SubType = SUBTYPE_MEMO;
  test::CreateTable(*db_, "docs", fields, 1024);
  // Returns the BLOBs as one flat list, row by row, field 2 before field 3. Three rows give six
  // strings, so a BLOB lost, swapped or given to another row changes the list.
  auto blobs = [&](const std::string& name) {
    auto c = Cursor(name, false);
    c->Open();
    std::vector<std::string> out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0)
      for (int n = 2; n <= 3; ++n) {
        const int32_t size = c->OpenBlob(n, r.data(), false, false, 1);
        std::string bytes(static_cast<size_t>(size), '\0');
        c->ReadBlob(n, r.data(), false, 0, size, bytes.data());
        c->FreeBlob(n, r.data(), false);
        out.push_back(bytes);
      }
    c->Close(false);
    return out;
  };
  auto c = Cursor("docs");
  c->Open();
  for (int32_t code = 1; code <= 3; ++code) {
    std::vector<uint8_t> r(c->GetRecordSize());
    c->InitRecord(r.data());
    c->PutField(1, r.data(), false, false, &code);
    for (int n = 2; n <= 3; ++n) {
      // Each text names its row and field, "blob 2.3" for field 3 of row 2, so no two BLOBs are
      // equal.
      const std::string text = "blob " + std::to_string(code) + "." + std::to_string(n);
      c->OpenBlob(n, r.data(), false, false, 2);
      c->WriteBlob(n, r.data(), false, 0, static_cast<int32_t>(text.size()), text.data());
    }
    c->AppendRecord(r.data());
    c->FreeAllBlobs(true);
  }
  c->Close(false);
  const std::vector<std::string> before = blobs("docs");
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(Cursor("docs")->OptimizeTable("", true, false), 3);
  EXPECT_EQ(blobs("docs"), before);
  auto source = Cursor("docs", false);
  source->Open();
  source->CopyTable("", "copy", true, false, true);
  source->Close(false);
  EXPECT_EQ(blobs("copy"), before);
}

TEST_F(CursorOptimizeTest, EmptyTableNeedsExclusiveAndClearsEverything) {
  auto shared = Cursor("jobs", false);
  shared->Open();
  EXPECT_EQ(ErrorOf([&] { shared->EmptyTable(); }), 10253);
  shared->Close(false);
  auto c = Cursor();
  c->Open();
  c->SwitchToIndexNumber(1);
  // Emptied again and again, after changes of its own: the keys of the rows
  // before are gone and the unique index still holds for the new ones.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    c->EmptyTable();
    EXPECT_EQ(c->GetRecordCount(), 0);
    EXPECT_EQ(c->ActiveIndex(), 1) << "the order stays";
    // Code 2 goes in before code 1, so reading 1 first below shows that the cursor follows ByCode
    // and not the order of appending.
    Append(*c, 2, "again");
    Append(*c, 1, "first");
    // The refused row must leave nothing behind: the final check finds two rows, also through
    // ByName.
    EXPECT_EQ(ErrorOf([&] { Append(*c, 2, "twice"); }), OVDB_KEYVIOL);
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    int32_t code = 0;
    bool isNull = true;
    ASSERT_EQ(c->GetNextRecord(r.data()), 0) << "the cursor reads what follows";
    c->GetField(1, r.data(), isNull, &code);
    EXPECT_EQ(code, 1);
  }
  c->Close(false);
  const std::vector<TRow> byCode = Rows("jobs", 1);
  ASSERT_EQ(byCode.size(), 2u);
  EXPECT_EQ(byCode[0].Code, 1);
  EXPECT_EQ(byCode[1].Code, 2);
  EXPECT_EQ(Rows("jobs", 2).size(), 2u);
}

}  // namespace
}  // namespace ov::dbengine
