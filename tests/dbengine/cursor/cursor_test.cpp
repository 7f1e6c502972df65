// The cursor over real table files: opening the script-written fixture and
// walking it by both indexes and physically, the table without (or with a
// cut) index file, damaged files, names, header values and record slots,
// field access, and another session's changes.
#include "dbengine/cursor/cursor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/key_encoding.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

namespace fs = std::filesystem;

// Reads the whole file, replaces four bytes in the machine's byte order and writes it back. The
// offset must have four bytes behind it in the file.
void PatchInt32(const std::string& path, long offset, int32_t value) {
  std::string bytes = test::ReadFile(path);
  std::memcpy(bytes.data() + offset, &value, 4);
  test::WriteFile(path, bytes);
}

// Works on a fresh copy of the people table in a temporary folder. Slot 1 holds ID 30, slot 2 is a
// deleted record, slot 3 holds ID 10 and slot 4 ID 20, and the RecordIDs equal the slot numbers.
// By ID, by name and by slot the rows come in three different orders, which is what the expected
// walks rest on.
class CursorFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshCopies(); }
  // The fixture's files in the folder, as the script wrote them.
  void FreshCopies() {
    // The old copy is removed first, because copy_file fails when the target exists. Tests with
    // several cases call this again to undo what the last case did to the files.
    for (const char* f : {"people.dat", "people.idx"}) {
      fs::remove(Path(f));
      fs::copy_file(fs::path(OV_CURSOR_FIXTURES) / f, fs::path(tmp_.path()) / f);
    }
  }
  // A test may change the engine's settings, as the key list walk does with its threshold, so they
  // are put back to their defaults.
  void TearDown() override { engine_.Settings = TOVDBEngineSettings(); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // Each call adds a database object on the same folder, and two of them stand for two sessions.
  // The list keeps them alive until the fixture ends.
  TTestCursorDatabase& NewDatabase() {
    databases_.push_back(std::make_unique<TTestCursorDatabase>(tmp_.path()));
    return *databases_.back();
  }
  // Shared unless asked otherwise, so that two databases can have the table open at the same time.
  std::unique_ptr<TOVDBCursor> OpenPeople(TTestCursorDatabase& db, bool exclusive = false) {
    auto c = std::make_unique<TOVDBCursor>(db);
    c->SetTableName("people");
    c->Exclusive = exclusive;
    c->Open();
    return c;
  }
  // (ID, record number, physical record number) of each record in turn.
  static std::vector<std::array<int32_t, 3>> Walk(TOVDBCursor& c) {
    std::vector<std::array<int32_t, 3>> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    // SetToBegin stands before the first record, so the first GetNextRecord delivers that one.
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t id = 0;
      c.GetField(1, r.data(), isNull, &id);
      out.push_back({id, c.GetRecordNumber(), c.GetPhysicalRecordNumber()});
      // No table walked with this helper comes near 1000 rows, so the limit ends a walk that would
      // otherwise go round for ever.
      if (out.size() > 1000) break;
    }
    return out;
  }
  // The mirror of the forward walk: SetToEnd stands behind the last record, and GetPriorRecord
  // delivers that one first.
  static std::vector<int32_t> WalkBack(TOVDBCursor& c) {
    std::vector<int32_t> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToEnd();
    while (c.GetPriorRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t id = 0;
      c.GetField(1, r.data(), isNull, &id);
      out.push_back(id);
      if (out.size() > 1000) break;
    }
    return out;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::vector<std::unique_ptr<TTestCursorDatabase>> databases_;
};

using Rows = std::vector<std::array<int32_t, 3>>;

// One cursor is taken through its three orders in turn: primary index, ByName and physical. Each
// is walked in both directions or checked by its numbers, and switching must not need a new open.
TEST_F(CursorFixtureTest, OpensTheFixtureAndWalksItByBothIndexesAndPhysically) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  ASSERT_TRUE(c->IsOpen());
  EXPECT_EQ(c->ActiveIndex(), kPrimaryIndex);
  EXPECT_TRUE(c->BOF());
  EXPECT_FALSE(c->EOF_());
  EXPECT_EQ(c->GetRecordCount(), 3);
  EXPECT_EQ(c->GetTotalRecordCount(), 3);
  // Slots are counted here, the deleted one included, so there are 4 for 3 records.
  EXPECT_EQ(c->GetPhysicalRecordCount(), 4);
  // In ID order the records lie in slots 3, 4 and 1. The middle number is the place in the active
  // order, the last one the slot.
  EXPECT_EQ(Walk(*c), (Rows{{10, 1, 3}, {20, 2, 4}, {30, 3, 1}}));
  EXPECT_EQ(WalkBack(*c), (std::vector<int32_t>{30, 20, 10}));

  c->SetIndexName("byname");
  EXPECT_EQ(c->ActiveIndex(), 1);
  // A null flag, 21 bytes of name and a RecordID of 4 bytes, since the index is not unique, make
  // 26. A bookmark under this index has the key's length.
  EXPECT_EQ(c->ActiveIndexInfo().KeyLength, 26);
  EXPECT_EQ(c->GetBookmarkSize(), 26);
  EXPECT_EQ(Walk(*c), (Rows{{20, 1, 4}, {30, 2, 1}, {10, 3, 3}}));

  c->SwitchToIndexNumber(kPhysicalOrder);
  // Physical order goes through a bitmap of the records, so the deleted slot is left out and a
  // bookmark needs no more than 4 bytes.
  EXPECT_TRUE(c->BitmapActive());
  EXPECT_EQ(c->GetBookmarkSize(), 4);
  EXPECT_EQ(c->GetRecordCount(), 3);
  // Record numbers count the live records: slot 3 is the second one because slot 2 is skipped.
  EXPECT_EQ(Walk(*c), (Rows{{30, 1, 1}, {10, 2, 3}, {20, 3, 4}}));
  EXPECT_EQ(WalkBack(*c), (std::vector<int32_t>{20, 10, 30}));

  // The empty name stands for the primary index. A name that no index has is refused in the line
  // after next.
  c->SetIndexName("");
  EXPECT_EQ(c->ActiveIndex(), kPrimaryIndex);
  EXPECT_EQ(ErrorOf([&] { c->SetIndexName("ByScore"); }), OVDB_INVALIDINDEXNAME);
  c->Close(false);
  EXPECT_FALSE(c->IsOpen());
  // The cursor was the table's one user, so closing it closes the table as well.
  EXPECT_EQ(db.OpenTables(), 0u);
}

TEST_F(CursorFixtureTest, SourceOrderOpensInPhysicalOrder) {
  TTestCursorDatabase& db = NewDatabase();
  TOVDBCursor c(db);
  c.SetTableName("people");
  // Has to be set before Open, which picks the starting order.
  c.SourceOrder = true;
  c.Open();
  EXPECT_EQ(c.ActiveIndex(), kPhysicalOrder);
  EXPECT_EQ(Walk(c), (Rows{{30, 1, 1}, {10, 2, 3}, {20, 3, 4}}));
}

// Covers how a cursor counts as a user of the table. The normal cursor stays open throughout, so
// its manager can be watched while others come and go.
TEST_F(CursorFixtureTest, OpenOptions) {
  TTestCursorDatabase& db = NewDatabase();
  auto counted = OpenPeople(db);
  // Valid as long as the first cursor keeps the table open, which it does until the end of the
  // test.
  TOVDBTableManager& t = *counted->TableManager();
  EXPECT_EQ(t.OpenCount(), 1);

  TOVDBCursor uncounted(db);
  uncounted.SetTableName("people");
  // Such a cursor shares the manager that is already there without raising its count, so it would
  // not keep the table open by itself.
  uncounted.Uncounted = true;
  uncounted.Open();
  EXPECT_EQ(uncounted.TableManager(), &t);
  EXPECT_EQ(t.OpenCount(), 1) << "an uncounted cursor is no user of the table";
  uncounted.Close(false);

  TOVDBCursor repair(db);
  repair.SetTableName("people");
  // For a repair the table is opened but no index is loaded, so the cursor has no position and
  // must not be expected to deliver records yet.
  repair.RepairOpen = true;
  repair.Open();
  EXPECT_TRUE(repair.IsOpen());
  EXPECT_EQ(repair.ActiveIndex(), kNoIndexLoaded) << "left unpositioned";
  repair.Close(false);

  // A cursor on a table manager its caller holds gives it back to nobody.
  TOVDBCursor held(db);
  held.SetTableName("people");
  // The manager is handed in instead of being asked for at the database. Closing the cursor
  // therefore leaves both the manager and its count as they were.
  held.Open(&t);
  EXPECT_EQ(Walk(held).size(), 3u);
  held.Close(false);
  EXPECT_TRUE(t.IsOpen());
  EXPECT_EQ(t.OpenCount(), 1);
  counted->Close(false);
  EXPECT_EQ(db.OpenTables(), 0u);
}

// Reads facts that the open table keeps in its headers and descriptors and compares them with what
// the fixture holds, then asks a closed cursor for some of them.
TEST_F(CursorFixtureTest, HeaderValuesColumnsAndTableFacts) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  EXPECT_EQ(c->GetLastAutoIncValue(), 7);
  EXPECT_EQ(c->GetLastRecordID(), 4);
  EXPECT_EQ(c->GetBlobBlockSize(), 1024);
  // Of a block's 1024 bytes 18 are its own header, and of an index page's 1024 bytes 13 are, which
  // leaves 1006 and 1011 for content.
  EXPECT_EQ(c->GetUsableBlobBlockSize(), 1006);
  EXPECT_EQ(c->GetIndexPageSize(), 1024);
  EXPECT_EQ(c->GetUsableIndexPageSize(), 1011);
  EXPECT_EQ(c->GetLocaleID(), 0u);
  EXPECT_EQ(c->GetUserMajorVersion(), 2);
  // The deleted record's slot heads the chain of free slots.
  EXPECT_EQ(c->GetFreeSlotHead(), 2);
  EXPECT_EQ(c->GetFieldCount(), 3);
  EXPECT_EQ(c->GetRecordSize(), 64);
  EXPECT_EQ(c->GetBlobFieldCount(), 0);
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
  EXPECT_FALSE(c->UsesDefaultPrimaryIndex());
  EXPECT_EQ(c->GetTableDescription(), "People");
  EXPECT_DOUBLE_EQ(c->GetLastUpdated(), 45000.5);
  EXPECT_FALSE(c->GetEncrypted());
  EXPECT_EQ(c->GetIndexPageCount(), 2);
  const TOVDBFieldInfo& name = c->GetFieldDefinition(2);
  EXPECT_EQ(FieldName(name), "Name");
  // The origin names table and column. It is filled in by opening the table, without a call to
  // SetFieldOrigins as a cursor without a file needs.
  EXPECT_EQ(name.Origin, "people.Name");
  EXPECT_EQ(name.OriginFieldNumber, 2);
  EXPECT_EQ(name.OriginDatabase, "testdb");
  EXPECT_EQ(IndexName(c->GetIndexDefinition(1)), "ByName");
  c->Close(false);

  // A closed cursor reads the named table's header.
  TOVDBCursor closed(db);
  closed.SetTableName("people");
  EXPECT_EQ(closed.GetBlobBlockSize(), 1024);
  EXPECT_EQ(closed.GetIndexPageSize(), 1024);
  EXPECT_EQ(closed.GetLocaleID(), 0u);
  EXPECT_EQ(closed.GetUserMajorVersion(), 2);
  EXPECT_EQ(closed.GetLastAutoIncValue(), 7);
  // Reading header values through a closed cursor leaves no table open behind it.
  EXPECT_EQ(db.OpenTables(), 0u);
}

// The rows are in the data file, so a lost or shortened index file costs the indexes but no
// record. The table falls back to the default primary index on the RecordID.
TEST_F(CursorFixtureTest, WithoutOrWithACutIndexFileEveryRowIsReachedThroughThePrimaryIndex) {
  struct Case {
    const char* name;
    bool remove;
    size_t keep;  // bytes kept when cut
  } cases[] = {{"index file missing", true, 0}, {"index file cut inside its header", false, 100},
               {"index file cut inside its descriptions", false, 5000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The case before rebuilt the index file, so each case starts from a new copy.
    FreshCopies();
    if (k.remove)
      fs::remove(Path("people.idx"));
    else
      fs::resize_file(Path("people.idx"), k.keep);
    // A new database as well, so nothing known about the table comes from the case before.
    TTestCursorDatabase& db = NewDatabase();
    auto c = OpenPeople(db);
    EXPECT_TRUE(c->UsesDefaultPrimaryIndex());
    EXPECT_EQ(c->GetTotalRecordCount(), 3);
    EXPECT_EQ(c->GetRecordCount(), 3);
    // The descriptions of ByName were in the index file, so that index is gone and is not invented
    // anew.
    EXPECT_EQ(c->GetSecondaryIndexCount(), 0);
    // The default primary index orders by RecordID, here the slot numbers.
    EXPECT_EQ(Walk(*c), (Rows{{30, 1, 1}, {10, 2, 3}, {20, 3, 4}}));
    c->Close(false);
    // The rebuilt keys were written: a second open finds them.
    auto again = OpenPeople(NewDatabase());
    EXPECT_EQ(Walk(*again), (Rows{{30, 1, 1}, {10, 2, 3}, {20, 3, 4}}));
    again->Close(false);
  }
}

// Each case spoils one place of the index file and expects the matching error, with cursor and
// table closed afterwards, so that a failed read leaves nothing open.
TEST_F(CursorFixtureTest, DamagedFilesGiveTheEnginesErrorAndLeaveTheCursorClosed) {
  struct Case {
    const char* name;
    const char* file;
    // A negative offset is a mark and no place in the file: the value is then the size the file is
    // cut to.
    long offset;
    // Written at the offset for most cases. For the key count it is ignored, since that field is
    // two bytes wide and is patched separately.
    int32_t value;
    uint16_t code;
  } cases[] = {
      {"primary leaf pointing past the data file", "people.idx", 25088 + 13 + 5, 99, OVDB_INDEXCORRUPT},
      {"primary leaf pointing at record 0", "people.idx", 25088 + 13 + 5, 0, OVDB_INDEXCORRUPT},
      {"root page outside the index file", "people.idx", 34, 77, OVDB_HEADERCORRUPT},
      {"key count beyond the page", "people.idx", 25088 + 1, 0x7FFF, OVDB_INDEXCORRUPT},
      {"index file cut inside its pages", "people.idx", -1, 25088 + 500, OVDB_READERR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FreshCopies();
    if (k.offset < 0) {
      fs::resize_file(Path(k.file), static_cast<uintmax_t>(k.value));
    } else if (std::string(k.name) == "key count beyond the page") {
      // The count is two bytes wide. PatchInt32 would write four and damage what follows it too.
      std::string bytes = test::ReadFile(Path(k.file));
      const uint16_t count = 0x7FFF;
      std::memcpy(bytes.data() + k.offset, &count, 2);
      test::WriteFile(Path(k.file), bytes);
    } else {
      PatchInt32(Path(k.file), k.offset, k.value);
    }
    TTestCursorDatabase& db = NewDatabase();
    TOVDBCursor c(db);
    c.SetTableName("people");
    // The record size of the fixture, given as a number because a cursor that may fail to open
    // cannot be asked for it.
    std::vector<uint8_t> r(64);
    // Open and walk are measured together, as some damage shows on opening and some not before a
    // page is read. Either way the first error is the one compared.
    const uint16_t code = ErrorOf([&] {
      c.Open();
      while (c.GetNextRecord(r.data()) == 0) {
      }
    });
    EXPECT_EQ(code, k.code);
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(db.OpenTables(), 0u);
  }
}

// Names may be given as paths with either kind of slash. The file name part is kept, a dat
// extension in any letter case is dropped, another extension stays, and 60 characters is the
// longest name: "C:\data\Faxes.DAT" becomes "Faxes", while "faxes.idx" is kept whole.
TEST_F(CursorFixtureTest, TableNamesKeepTheirFileNamePartWithoutTheDataExtension) {
  TTestCursorDatabase& db = NewDatabase();
  struct Case {
    std::string given, kept;
  } cases[] = {{"/var/data/faxes.dat", "faxes"},
               {"C:\\data\\Faxes.DAT", "Faxes"},
               {"faxes.idx", "faxes.idx"},
               {"dir.dat/faxes", "faxes"},
               {std::string(70, 'a'), std::string(60, 'a')}};
  for (const Case& k : cases) {
    TOVDBCursor c(db);
    c.SetTableName(k.given);
    EXPECT_EQ(c.TableName(), k.kept) << k.given;
    // The name shown in messages gets the same treatment and is kept apart from the table's name.
    c.SetMessageTableName("Shown.dat");
    EXPECT_EQ(c.GetMessageTableName(), "Shown");
  }
  auto c = OpenPeople(db);
  // The name cannot change under an open table; the refusal leaves the old name in place.
  EXPECT_EQ(ErrorOf([&] { c->SetTableName("other"); }), OVDB_TABLEOPEN);
  EXPECT_EQ(c->TableName(), "people");
  // The cursors of the loop have taken themselves off the database's list when they were
  // destroyed, so one is left.
  EXPECT_EQ(db.cursors.size(), 1u);
  c.reset();
  EXPECT_TRUE(db.cursors.empty());
}

// Going to the nth record counts in the active order, so the same number leads to different slots:
// number 2 is slot 1 by name and slot 3 in physical order.
TEST_F(CursorFixtureTest, RecordNumbersCountsAndGoingToTheNthRecord) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  struct Case {
    int index;
    int32_t n;
    // False when there are fewer records than asked for. The cursor then stands on the last one,
    // so number 4 of 3 ends on slot 1 by ID, and number 9 in physical order on slot 4.
    bool reached;
    int32_t physical;
  } cases[] = {{kPrimaryIndex, 1, true, 3}, {kPrimaryIndex, 3, true, 1}, {kPrimaryIndex, 4, false, 1},
               {1, 2, true, 1},             {kPhysicalOrder, 2, true, 3}, {kPhysicalOrder, 3, true, 4},
               {kPhysicalOrder, 9, false, 4}};
  for (const Case& k : cases) {
    c->SwitchToIndexNumber(k.index);
    EXPECT_EQ(c->SetToRecordNumber(k.n), k.reached) << k.index << " " << k.n;
    EXPECT_EQ(c->GetPhysicalRecordNumber(), k.physical) << k.index << " " << k.n;
  }
  c->SwitchToIndexNumber(kPhysicalOrder);
  c->GoToPhysicalRecordNumber(2);  // the deleted slot: on to the next record
  c->ReadCurrentRecord(kDirectionNone);
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 3);
  // Numbers below 1 are taken as 1.
  c->GoToPhysicalRecordNumber(-5);
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 1);
  c->ReadPhysicalRecord(4);
  EXPECT_EQ(TOVDBCursor::GetRecordID(c->CurrentRecord()), 4);
  // One past the last slot raises no error; the record that comes back is empty, with a RecordID
  // of 0.
  c->ReadPhysicalRecord(5);
  EXPECT_EQ(TOVDBCursor::GetRecordID(c->CurrentRecord()), 0);
}

// A read that takes the records after it into the cache gives each record
// as a read of it alone does, in any order, up to the file's end.
TEST_F(CursorFixtureTest, AWindowedPhysicalReadGivesTheRecordOfAPlainOne) {
  // The same slots are read with windows of several sizes and the results compared with those of
  // window 1, which reads a record alone.
  TTestCursorDatabase& db = NewDatabase();
  // Goes forwards, backwards and to the same slot twice, past the end with 5, and to the deleted
  // slot 2, so a window is asked for records before, inside and behind it.
  const int32_t order[] = {3, 1, 4, 5, 2, 4, 1};
  const auto idsOf = [&](int32_t ahead) {
    // Opened anew for each window size. The cursor is closed at the end of the call, so one run
    // does not serve the next from its cache.
    auto c = OpenPeople(db);
    std::vector<std::pair<int32_t, uint8_t>> out;
    for (int32_t n : order) {
      c->ReadPhysicalRecord(n, ahead);
      // The status is compared too, as the deleted slot is delivered like any other and must still
      // be marked as deleted.
      out.emplace_back(TOVDBCursor::GetRecordID(c->CurrentRecord()), TOVDBCursor::GetRecordStatus(c->CurrentRecord()));
    }
    return out;
  };
  const auto plain = idsOf(1);
  ASSERT_EQ(plain[2].first, 4);
  ASSERT_EQ(plain[3].first, 0) << "past the last record";
  // A window of 100 reaches far beyond the 4 records there are.
  for (int32_t ahead : {2, 3, 100}) EXPECT_EQ(idsOf(ahead), plain) << ahead;
}

TEST_F(CursorFixtureTest, ARangeCountsFromItsFirstKey) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  // Keys of ID 20 and 30: a null flag and the key form of the integer.
  uint8_t start[5] = {1}, end[5] = {1};
  // The key form is used because keys are compared byte by byte, which the plain bytes of an
  // integer would not allow.
  Int32ToKey(20, start + 1);
  Int32ToKey(30, end + 1);
  // Both ends belong to the range: 20 and 30 are the limits and both rows are in it.
  c->SetRange(start, end);
  EXPECT_EQ(c->GetRecordCount(), 2);
  // Record numbers start again at the first key of the range, so ID 20 is number 1 here and not
  // number 2 as in the whole table.
  EXPECT_EQ(Walk(*c), (Rows{{20, 1, 4}, {30, 2, 1}}));
  // A record that moved outside the range is no longer visible.
  std::vector<uint8_t> r(c->GetRecordSize());
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  const int32_t outside = 5;
  // PutField changes the buffer and not the table. FilterRecordChanged is then asked whether the
  // record in slot 4 would still be visible with these values: 5 lies outside 20 to 30, 25 lies
  // inside.
  c->PutField(1, r.data(), false, false, &outside);
  EXPECT_FALSE(c->FilterRecordChanged(4, r.data()));
  const int32_t inside = 25;
  c->PutField(1, r.data(), false, false, &inside);
  EXPECT_TRUE(c->FilterRecordChanged(4, r.data()));
  // The ID is still 25 and in range, so the deleted mark alone makes the record invisible.
  r[kRecordStatus] = kRecordDeleted;
  EXPECT_FALSE(c->FilterRecordChanged(4, r.data()));
  c->ResetRange();
  EXPECT_EQ(c->GetRecordCount(), 3);
}

// Tells apart the codes for an empty set, for standing before the first record and for having
// passed the last one.
TEST_F(CursorFixtureTest, EmptySetsAndTheEndsOfTheWalk) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  // Filled with a pattern, so the zeros found after a failed read must have been written by it.
  std::vector<uint8_t> r(c->GetRecordSize(), 0xEE);
  uint8_t start[5] = {1}, end[5] = {1};
  // No ID lies between 11 and 19, which makes the range empty without touching the table.
  Int32ToKey(11, start + 1);
  Int32ToKey(19, end + 1);
  c->SetRange(start, end);
  EXPECT_EQ(c->GetRecordCount(), 0);
  c->SetToBegin();
  EXPECT_TRUE(c->BOF() && c->EOF_());
  EXPECT_EQ(c->GetNextRecord(r.data()), OVDB_EOF);
  EXPECT_EQ(r[5], 0) << "the buffer is zero-filled";
  // In an empty set there is no current record at all. In a filled one a cursor still before the
  // first record gives OVDB_BOF instead, as checked below.
  EXPECT_EQ(c->GetCurrentRecord(r.data()), OVDB_NOCURRREC);
  c->ResetRange();
  c->SetToBegin();
  EXPECT_EQ(c->GetCurrentRecord(r.data()), OVDB_BOF);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(c->GetNextRecord(r.data()), OVDB_EOF);
  EXPECT_TRUE(c->EOF_());
  EXPECT_FALSE(c->BOF());
  // From behind the end, going back delivers the last record and not the one before it.
  EXPECT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(TOVDBCursor::GetRecordID(r.data()), 1) << "the last record (ID 30) again";
}

TEST_F(CursorFixtureTest, RecordsDeletedUnderTheCursorAreSkippedInEitherOrder) {
  TTestCursorDatabase& db = NewDatabase();
  for (const int order : {kPrimaryIndex, kPhysicalOrder}) {
    SCOPED_TRACE(order);
    FreshCopies();
    // Exclusive, because the test changes a record slot directly.
    auto c = OpenPeople(db, true);
    c->SwitchToIndexNumber(order);
    // Bob's slot (4) is freed while its keys stay, as another cursor's
    // unfinished delete would leave it.
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c->GetRecordSlot(4, false, false, b, kDirectionNone));
    // Frees the slot and leaves the index alone, so the primary index still has a key that points
    // to a deleted record. A walk has to skip it instead of delivering it or stopping there.
    c->FreeRecordSlot(*b);
    c->ReleaseRecordSlot(b);
    std::vector<int32_t> ids;
    for (const auto& row : Walk(*c)) ids.push_back(row[0]);
    EXPECT_EQ(ids, order == kPrimaryIndex ? (std::vector<int32_t>{10, 30}) : (std::vector<int32_t>{30, 10}));
    c->Close(true);
  }
}

// Checks the keys made from the current record and the turning of result codes into errors.
TEST_F(CursorFixtureTest, KeysOfTheCurrentRecordAndResultCodes) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenPeople(db);
  std::vector<uint8_t> r(c->GetRecordSize());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  // A key of the primary index: the flag 1 for a value that is there and four bytes for the ID.
  uint8_t key[5] = {1};
  Int32ToKey(10, key + 1);
  EXPECT_TRUE(c->CurrentKeyMatches(key, 5));
  Int32ToKey(11, key + 1);
  EXPECT_FALSE(c->CurrentKeyMatches(key, 5));
  c->SetIndexName("BYNAME");
  std::vector<uint8_t> nameKey(kKeyBufferSize);
  // The cursor keeps its record when the index changes, so the key is built for ID 10, whose name
  // is Dave.
  c->BuildKey(c->CurrentRecord(), nameKey.data());
  EXPECT_EQ(nameKey[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(nameKey.data() + 1), "Dave");
  uint8_t rid[4];
  Int32ToKey(3, rid);
  // Flag and name take 1 + 21 = 22 bytes, so the RecordID starts at 22. It is 3, the slot of this
  // record, and stands there in key form.
  EXPECT_EQ(std::memcmp(nameKey.data() + 22, rid, 4), 0) << "a key that is not unique ends with the RecordID";
  EXPECT_EQ(ErrorOf([&] { c->CheckResult(0, "x"); }), 0);
  std::string text;
  // A code other than 0 is raised as an error whose text names the table.
  EXPECT_EQ(ErrorOf([&] { c->CheckResult(OVDB_EOF, "reading"); }, &text), OVDB_EOF);
  EXPECT_NE(text.find("people"), std::string::npos) << text;
}

// Uses the orders table beside the people files, as it has a BLOB column and stored blocks: two of
// its three blocks form the chain looked at here.
TEST_F(CursorFixtureTest, BlobBlocksOfTheStorageFixture) {
  for (const char* f : {"orders.dat", "orders.idx", "orders.blb"})
    fs::copy_file(fs::path(OV_TABLE_FIXTURES) / f, fs::path(tmp_.path()) / f);
  TTestCursorDatabase& db = NewDatabase();
  TOVDBCursor c(db);
  c.SetTableName("orders");
  c.Exclusive = true;
  c.Open();
  EXPECT_EQ(c.GetBlobFieldCount(), 1);
  EXPECT_EQ(c.GetBlobBlockCount(), 3);
  std::vector<uint8_t> r(c.GetRecordSize());
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(c.GetBlobRevision(4, r.data(), false), 1);
  c.SetBlobRevision(4, r.data(), true, 9);
  EXPECT_EQ(c.GetBlobRevision(4, r.data(), true), 9);
  // Asking for a revision makes sense for a BLOB column alone; column 2 is not one and is refused.
  EXPECT_EQ(ErrorOf([&] { c.GetBlobRevision(2, r.data(), false); }), OVDB_NOTABLOB);
  TOVDBBlock* block = nullptr;
  ASSERT_TRUE(c.GetBlobBlock(1, true, block, 3));
  // The first block links to block 2 and carries the size of the whole value, here that of the
  // stored file, and not that of its own part.
  EXPECT_EQ(block->NextBlock(), 2);
  EXPECT_EQ(block->BlobSize(), static_cast<int32_t>(fs::file_size(fs::path(OV_TABLE_FIXTURES) / "note.zlib")));
  c.ReleaseBlobBlock(block);
  // Block 4 lies behind the last of the 3 blocks, so a reference to it counts as damage. After the
  // allocation below the same number is valid.
  EXPECT_EQ(ErrorOf([&] { c.GetBlobBlock(4, false, block, 1); }), OVDB_MEMOCORRUPT);
  // With no free block chained, the head is the next new one, which is 4 after 3 blocks.
  EXPECT_EQ(c.GetFreeBlockHead(), 4);
  ASSERT_TRUE(c.AllocateBlobBlock(block));
  EXPECT_EQ(block->BufferNumber, 4);
  // A new block comes without content, although the file has grown by it.
  EXPECT_EQ(block->UsedBytes(), 0);
  c.ReleaseBlobBlock(block);
  EXPECT_EQ(c.GetBlobBlockCount(), 4);
}

// ---- Another session's changes ----

TEST_F(CursorFixtureTest, AFetchThatMissesTheCacheAfterAnotherSessionsChangeIsRepeated) {
  // Reader and writer use separate databases, so each has its own table manager and cache, and the
  // reader learns of the change from the file.
  TTestCursorDatabase& readerDb = NewDatabase();
  auto reader = OpenPeople(readerDb);
  TTestCursorDatabase& writerDb = NewDatabase();
  auto writer = OpenPeople(writerDb);
  TOVDBTableManager& t = *writer->TableManager();
  // The order matters: the lock comes before the change, and the buffers are flushed before the
  // lock is released. Another session could otherwise get the lock and still read the old header.
  t.WriteLockRefresh();
  writer->SetLastAutoIncValue(8);
  t.FlushBuffers({});
  t.WriteUnlock();

  // With the records cached, the fetch would be answered from memory and the change would go
  // unnoticed. Dropping the buffers forces it to the file.
  reader->TableManager()->DataFile().DropAllBuffers();
  TOVDBBuffer* b = nullptr;
  // False means that nothing was fetched and the caller has to begin the read again; the buffer
  // pointer stays null and there is nothing to release.
  EXPECT_FALSE(reader->GetRecordSlot(1, false, false, b, kDirectionNone)) << "the table changed: repeat";
  EXPECT_EQ(b, nullptr);
  // Ends the read that was interrupted. The second attempt then works on the new state and
  // succeeds.
  reader->EndRead();
  EXPECT_TRUE(reader->GetRecordSlot(1, false, false, b, kDirectionNone));
  reader->ReleaseRecordSlot(b);
  EXPECT_EQ(reader->GetLastAutoIncValue(), 8);
  // The repeated fetch has brought the new header, yet the cursor's own position still counts as
  // out of date until BeginRead brings it in line.
  EXPECT_TRUE(reader->HasTableChanged());
  reader->BeginRead();
  EXPECT_FALSE(reader->HasTableChanged()) << "resynchronised";
  reader->EndRead();
}

TEST_F(CursorFixtureTest, AnotherSessionsChangeIsSeenAtTheNextRead) {
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    FreshCopies();
    TTestCursorDatabase& readerDb = NewDatabase();
    // Set before the table is opened, so the reader works with it from the start.
    readerDb.Files().settings.StrictChangeDetection = strict;
    auto reader = OpenPeople(readerDb);
    // The first walk fills the reader's cache, which is what makes the difference between the two
    // modes show.
    EXPECT_EQ(Walk(*reader).size(), 3u);

    TTestCursorDatabase& writerDb = NewDatabase();
    auto writer = OpenPeople(writerDb);
    TOVDBTableManager& t = *writer->TableManager();
    t.WriteLockRefresh();
    // The new record takes the freed slot 2. With ID 15 it comes second in the walk, between 10
    // and 20, and the record count rises to 4.
    test::AppendThrough(*writer, [&](uint8_t* rec) {
      const int32_t id = 15;
      writer->PutField(1, rec, false, false, &id);
      writer->PutField(2, rec, false, false, "Eve");
    });
    t.FlushBuffers({});
    t.WriteUnlock();

    if (!strict) {
      // Without strict detection a cursor whose pages are all cached sees
      // the change when it refreshes (or at its next cache miss).
      reader->Refresh();
    }
    EXPECT_EQ(Walk(*reader), (Rows{{10, 1, 3}, {15, 2, 2}, {20, 3, 4}, {30, 4, 1}}));
    EXPECT_EQ(reader->GetTotalRecordCount(), 4);
    // Both are closed so that the next round can replace the files.
    reader->Close(false);
    writer->Close(false);
  }
}

// A forward walk reads its rows past the cache, a window of them at a time
// (in key order: consecutive records; through an index whose keys lie
// apart: the records of the leaf's next keys); a row changed meanwhile, by
// the walk's own session or (once seen) by another, is read as changed.
TEST_F(CursorFixtureTest, AForwardWalkReadsPastTheCacheAndMeetsRowsChangedMeanwhile) {
  // Enough rows that a window covers a small part of them and the changed ones lie ahead of the
  // walk. The K values are distinct because 37 and 301 have no common factor; IDs 1, 2 and 9 get
  // 37, 74 and 32.
  constexpr int32_t kRows = 300;
  // K = ID * 37 mod 301: distinct, and far apart for neighbouring IDs.
  const auto keyOf = [](int32_t id) { return id * 37 % 301; };
  // Four runs: with and without strict change detection, in key order and through the index whose
  // neighbours lie far apart in the file.
  for (const auto& [strict, scattered] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                          std::pair{true, true}}) {
    SCOPED_TRACE(std::string(strict ? "strict" : "not strict") + (scattered ? ", index on K" : ", key order"));
    // A folder for each run, so each builds its own table and none meets another's files.
    const std::string folder = tmp_ / (std::string(strict ? "strict" : "plain") + (scattered ? "-k" : ""));
    fs::create_directories(folder);
    databases_.push_back(std::make_unique<TTestCursorDatabase>(folder));
    TTestCursorDatabase& readerDb = *databases_.back();
    readerDb.Files().settings.StrictChangeDetection = strict;
    test::CreateTable(readerDb, "walk",
                      test::Columns({{"ID", FIELD_INTEGER, 0}, {"V", FIELD_INTEGER, 0}, {"K", FIELD_INTEGER, 0}}));
    {
      TOVDBCursor c(readerDb);
      c.SetTableName("walk");
      // Indexes are added and rows loaded by a single user; the cursors of the walk open the table
      // shared.
      c.Exclusive = true;
      c.Open();
      c.AddPrimaryIndex(test::IndexOn("", {1}, true), false);
      c.AddIndex(test::IndexOn("ByK", {3}, true), false);
      std::vector<uint8_t> row(c.GetRecordSize());
      for (int32_t id = 1; id <= kRows; ++id) {
        const int32_t k = keyOf(id);
        c.InitRecord(row.data());
        // V is left without a value, so a row with a number in it must have been changed during
        // the walk.
        c.PutField(1, row.data(), false, false, &id);
        c.PutField(3, row.data(), false, false, &k);
        c.AppendRecord(row.data());
      }
      c.Close(false);
    }
    // The IDs in the walk's order.
    std::vector<int32_t> order(kRows);
    for (int32_t id = 1; id <= kRows; ++id) order[static_cast<size_t>(id - 1)] = id;
    // The expected order is worked out from the numbers themselves and not read from the index, so
    // the walk is checked against something independent of it.
    if (scattered)
      std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return keyOf(a) < keyOf(b); });
    auto open = [](TTestCursorDatabase& db) {
      auto c = std::make_unique<TOVDBCursor>(db);
      c->SetTableName("walk");
      c->Open();
      return c;
    };
    // V := ID * 10 of the row with the ID.
    auto setV = [](TOVDBCursor& c, int32_t id, int32_t v) {
      // The key is built by the cursor's active index. That is the primary one for both cursors
      // this is used with, so the ID is all the record needs.
      std::vector<uint8_t> r(c.GetRecordSize()), key(kKeyBufferSize);
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &id);
      c.BuildKey(r.data(), key.data());
      // With true as its first argument FindKey takes a finished key instead of a record.
      ASSERT_TRUE(c.FindKey(true, key.data(), r.data(), 0, false, 0));
      // Brings the complete row into the buffer, so that ModifyRecord writes the other columns
      // back as they were.
      c.GetCurrentRecord(r.data(), true);
      c.PutField(2, r.data(), false, false, &v);
      c.ModifyRecord(r.data(), {.Unlock = true});
    };
    auto reader = open(readerDb);
    if (scattered) reader->SetIndexName("ByK");
    // The walk's 10th and 20th rows are changed while it passes earlier ones.
    const int32_t tenth = order[9], twentieth = order[19];
    std::vector<uint8_t> r(reader->GetRecordSize());
    // Delivers one row and checks it against its expected place. V is looked at for the two
    // changed rows alone; in key order these are IDs 10 and 20, with 100 and 200.
    auto next = [&](size_t at) {
      const int32_t id = order[at];
      ASSERT_EQ(reader->GetNextRecord(r.data()), 0);
      bool isNull = true;
      int32_t got = 0, v = 0;
      reader->GetField(1, r.data(), isNull, &got);
      ASSERT_EQ(got, id);
      reader->GetField(2, r.data(), isNull, &v);
      if (id == tenth || id == twentieth) {
        EXPECT_EQ(v, id * 10) << "row " << id;
      }
    };
    reader->SetToBegin();
    // Three rows are enough for the walk to have read a window ahead, before any change is made.
    for (size_t at = 0; at < 3; ++at) next(at);
    const int32_t cached = reader->TableManager()->DataFile().CachedCount();
    // Only what the walk's start settled on is cached (through an index: its
    // first key's row as well).
    EXPECT_LE(cached, scattered ? 2 : 1) << "the walk's rows stay out of the cache";

    auto mine = open(readerDb);
    // The same session changes a row the walk may already hold in its window. The old copy must
    // not be delivered when the walk gets there.
    setV(*mine, tenth, tenth * 10);
    for (size_t at = 3; at < 10; ++at) next(at);

    databases_.push_back(std::make_unique<TTestCursorDatabase>(folder));
    auto writer = open(*databases_.back());
    // Now the change comes from another database, so the reader finds out about it from the file.
    // Without strict detection it has to be told by Refresh.
    setV(*writer, twentieth, twentieth * 10);
    if (!strict) reader->Refresh();
    for (size_t at = 10; at < static_cast<size_t>(kRows); ++at) next(at);
    EXPECT_NE(reader->GetNextRecord(r.data()), 0);
    // The remaining 297 rows may add no more than one record to the cache.
    EXPECT_LE(reader->TableManager()->DataFile().CachedCount(), cached + 1);
    writer->Close(false);
    mine->Close(false);
    reader->Close(false);
  }
}

// A filter's walk through its key list moves along the leaf it stands on
// and reads the next rows of its set ahead; rows that enter or leave the
// set meanwhile (changed by another cursor of the session, by another
// session, or by the walk itself, between two rows) and rows deleted or
// appended ahead are met as they now are, in both directions, with the
// record numbers of the index.
TEST_F(CursorFixtureTest, AKeyListWalkMeetsTheSetAsItIsBetweenTwoRows) {
  // With every fifth of 700 rows in the set, 140 rows pass the filter and lie spread over the
  // index.
  constexpr int32_t kRows = 700;
  // Far below the number of rows, so that the filter uses a key list. The check on FilterKeyList
  // below makes sure that it did.
  engine_.Settings.TableFilterIndexThreshhold = 100;
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    const std::string folder = tmp_ / (strict ? "keys-strict" : "keys-plain");
    fs::create_directories(folder);
    databases_.push_back(std::make_unique<TTestCursorDatabase>(folder));
    TTestCursorDatabase& readerDb = *databases_.back();
    // Set before the first cursor opens the table, so each of them works with it.
    readerDb.Files().settings.StrictChangeDetection = strict;
    test::CreateTable(readerDb, "keys", test::Columns({{"ID", FIELD_INTEGER, 0}, {"V", FIELD_INTEGER, 0}}));
    // V = 1 on every fifth row: the set, a few rows on each of many leaves.
    std::map<int32_t, int32_t> rows;
    {
      TOVDBCursor c(readerDb);
      c.SetTableName("keys");
      c.Exclusive = true;
      c.Open();
      c.AddPrimaryIndex(test::IndexOn("", {1}, true), false);
      // The map is the test's own model of the table, from ID to V. Being sorted by ID, it has the
      // order of the primary index, and every later change is made to both.
      for (int32_t id = 1; id <= kRows; ++id) rows[id] = id % 5 == 0 ? 1 : 0;
      for (const auto& [id, v] : rows)
        test::AppendThrough(c, [&](uint8_t* r) {
          c.PutField(1, r, false, false, &id);
          c.PutField(2, r, false, false, &v);
        });
      c.Close(false);
    }
    auto open = [](TTestCursorDatabase& db) {
      auto c = std::make_unique<TOVDBCursor>(db);
      c->SetTableName("keys");
      c->Open();
      return c;
    };
    // Through the cursor: V of a row set, a row deleted or appended.
    auto change = [&](TOVDBCursor& c, int32_t id, int32_t v) {
      // Does one of three things, depending on the model and the value: an ID it does not have is
      // appended, a negative value deletes the row, and anything else sets V. The model is updated
      // with it, since the next step is predicted from it.
      std::vector<uint8_t> r(c.GetRecordSize()), key(kKeyBufferSize);
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &id);
      c.BuildKey(r.data(), key.data());
      // An append returns here, before the search, as there is no key to find yet.
      if (!rows.count(id)) {
        c.PutField(2, r.data(), false, false, &v);
        c.AppendRecord(r.data());
        rows[id] = v;
        return;
      }
      ASSERT_TRUE(c.FindKey(true, key.data(), r.data(), 0, false, 0)) << id;
      c.GetCurrentRecord(r.data(), true);
      if (v < 0) {
        c.DeleteRecord(r.data());
        rows.erase(id);
        return;
      }
      c.PutField(2, r.data(), false, false, &v);
      c.ModifyRecord(r.data(), {.Unlock = true});
      rows[id] = v;
    };
    auto reader = open(readerDb);
    // The condition is given as text. The filter is the first one of this cursor, so it is
    // activated by the number 0.
    reader->AddFilter(nullptr, "V = 1", false, false, true, false);
    reader->ActivateFilter(0);
    std::vector<uint8_t> r(reader->GetRecordSize());
    // The ID of the row met last. 0 stands for a place before the first row.
    int32_t at = 0;
    // The next (prior) row: the first passing ID after (before) the last,
    // numbered by its place among all rows.
    auto step = [&](bool forward) {
      // Both searches leave out the row the walk stands on: upper_bound starts behind it, and a
      // reverse iterator made from lower_bound starts before it. They work from the number alone,
      // so the row may have left the set or the table meanwhile.
      int32_t expected = 0;
      if (forward) {
        for (auto it = rows.upper_bound(at); it != rows.end() && !expected; ++it)
          if (it->second == 1) expected = it->first;
      } else {
        for (auto it = std::make_reverse_iterator(rows.lower_bound(at)); it != rows.rend() && !expected; ++it)
          if (it->second == 1) expected = it->first;
      }
      const uint16_t got = forward ? reader->GetNextRecord(r.data()) : reader->GetPriorRecord(r.data());
      // When the model has no further row the cursor must not deliver one either. False is then
      // the regular end of the walk.
      if (!expected) {
        EXPECT_NE(got, 0) << "after " << at;
        return false;
      }
      EXPECT_EQ(got, 0) << "after " << at;
      if (got != 0) return false;
      bool isNull = true;
      int32_t id = 0, v = 0;
      reader->GetField(1, r.data(), isNull, &id);
      reader->GetField(2, r.data(), isNull, &v);
      EXPECT_EQ(id, expected) << "after " << at;
      EXPECT_EQ(v, 1) << "row " << id;
      // The number counts all rows of the index and not those of the set: at first ID 40 has
      // number 40, although it is the eighth row delivered.
      EXPECT_EQ(reader->GetRecordNumber(), std::distance(rows.begin(), rows.find(id)) + 1) << "row " << id;
      at = id;
      return id == expected;
    };
    reader->SetToBegin();
    // Takes the walk over 5, 10 and so on to 40. The changes that follow are given relative to
    // that row.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(true));
    ASSERT_NE(reader->FilterKeyList(), nullptr) << "the walk goes through the key list";
    // Another cursor of the session: the next row leaves the set, two
    // after it enter, one is deleted further on, one appended at the end.
    auto mine = open(readerDb);
    // From 40 on, 45 leaves the set, 46 and 47 enter it, 55 is deleted and 701 is added behind the
    // last row. The next eight rows are therefore 46, 47, 50, 60, 65, 70, 75 and 80, and 60 has
    // number 59, as one row before it is gone.
    change(*mine, at + 5, 0);
    change(*mine, at + 6, 1);
    change(*mine, at + 7, 1);
    change(*mine, at + 15, -1);
    change(*mine, kRows + 1, 1);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(true));
    // Another session, the same kinds of change.
    databases_.push_back(std::make_unique<TTestCursorDatabase>(folder));
    auto writer = open(*databases_.back());
    // From 80 on, 85 leaves, 83 enters, 100 is deleted and 101 enters. The walk goes on with 83,
    // 90, 95, 101, 105, 110, 115 and 120.
    change(*writer, at + 5, 0);
    change(*writer, at + 3, 1);
    change(*writer, at + 20, -1);
    change(*writer, at + 21, 1);
    // In the strict mode the walk has to notice the other session's change unaided.
    if (!strict) reader->Refresh();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(step(true));
    // The walk's own row leaves the set, then the walk goes back past rows
    // changed behind it.
    change(*reader, at, 0);
    // Standing on 120, which has just left the set, the walk turns back. With 110 out and 111 in,
    // it meets 115, 111, 105, 101, 95 and 90.
    change(*mine, at - 10, 0);
    change(*mine, at - 9, 1);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(step(false));
    // From 90 forwards to the end, once more over rows changed in either direction of the walk. It
    // must end on 701, the row appended while the walk was under way.
    while (step(true)) {
    }
    EXPECT_EQ(at, kRows + 1);
    writer->Close(false);
    mine->Close(false);
    reader->Close(false);
  }
}

// ---- On the session's database manager ----

TEST_F(CursorFixtureTest, OnADatabaseManagerTheDatabaseSharesTablesAndFreesItsCursors) {
  // Uses the session's real database manager in place of the test database, to check how it shares
  // tables and looks after cursors.
  TOVDBSessionManager* session = engine_.CreateSession();
  // Four steps make 25 percent each, which the cursor reports below.
  session->SetProgressSteps(4);
  TOVDBDatabaseManager* db = session->OpenDatabase("", tmp_.path(), false, false, false);
  // Plain pointers, because a cursor enters itself in the database's list and is freed with the
  // database if it is still there. Holding them in a smart pointer as well would free one twice.
  auto* first = new TOVDBCursor(*db);
  auto* second = new TOVDBCursor(*db);
  ASSERT_EQ(db->Cursors().size(), 2u);
  for (TOVDBCursor* c : {first, second}) {
    // The table is found although its files are named in lower case.
    c->SetTableName("People");
    c->Open();
  }
  EXPECT_EQ(db->TableCount(), 1) << "one table manager for both cursors";
  EXPECT_EQ(first->TableManager(), second->TableManager());
  EXPECT_EQ(first->GetProgressStepPercent(), 25);
  EXPECT_EQ(Walk(*first), (Rows{{10, 1, 3}, {20, 2, 4}, {30, 3, 1}}));
  // The cursors share the table but not the order: the first walks by ID, the second by name.
  second->SetIndexName("ByName");
  EXPECT_EQ(Walk(*second), (Rows{{20, 1, 4}, {30, 2, 1}, {10, 3, 3}}));
  EXPECT_EQ(first->GetFieldDefinition(1).OriginDatabase, db->GetDatabaseName());
  // Deleting a cursor takes it off the list. The table stays open, since the second cursor still
  // uses it.
  delete first;
  EXPECT_EQ(db->Cursors().size(), 1u);
  EXPECT_EQ(db->TableCount(), 1);
  // The database closes and frees the cursor still open on it.
  session->CloseDatabase(db, false);
  engine_.RemoveSession(session);
}

// ---- Field access ----

class CursorTableTest : public CursorFixtureTest {
 protected:
  // Replaces the copying of the people files, so these tests start in an empty folder and build
  // their own table. The clean-up of the base class still applies.
  void SetUp() override {}
  // A table "items" of ID, Name (10), Code (10, fixed), Lower (10, lower
  // case), Upper (10, upper case), Flag (boolean), Note (BLOB).
  std::unique_ptr<TOVDBCursor> OpenItems(TTestCursorDatabase& db) {
    auto fields = test::Columns({{"ID", FIELD_INTEGER, 0},
                                 {"Name", FIELD_STRING, 10},
                                 {"Code", FIELD_STRING, 10},
                                 {"Lower", FIELD_STRING, 10},
                                 {"Upper", FIELD_STRING, 10},
                                 {"Flag", FIELD_BOOLEAN, 0},
                                 {"Note", FIELD_BLOB, 0}});
    // Subtype and letter case are set on the finished columns, before the table is created from
    // them. 1 converts to lower case and 2 to upper case when a value is put.
    fields[2].SubType = SUBTYPE_FIXED;
    fields[3].CharCase = 1;
    fields[4].CharCase = 2;
    test::CreateTable(db, "items", fields);
    auto c = std::make_unique<TOVDBCursor>(db);
    c->SetTableName("items");
    c->Exclusive = true;
    c->Open();
    return c;
  }
};

// Goes through what PutField does to a value on its way into the record and what GetField gives
// back, by column type.
TEST_F(CursorTableTest, PutFieldAndGetFieldCases) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenItems(db);
  struct Case {
    const char* name;
    int column;
    // A null pointer is passed on with the null flag set, which is a different way to no value
    // than an empty text.
    const char* text;  // null: no value
    const char* stored;
    bool isNull;
  } cases[] = {
      {"trailing blanks removed", 2, "Widget  ", "Widget", false},
      {"empty text is null", 2, "", "", true},
      {"blanks only are null", 2, "   ", "", true},
      {"cut to the declared length", 2, "ABCDEFGHIJK", "ABCDEFGHIJ", false},
      {"fixed keeps its blanks", 3, "AB  ", "AB  ", false},
      {"lower-case column", 4, "MiXeD", "mixed", false},
      {"upper-case column", 5, "MiXeD", "MIXED", false},
      {"no value", 2, nullptr, "", true},
  };
  std::vector<uint8_t> r(c->GetRecordSize(), 0);
  // The cases share one record, so each value is put over the one before: the empty text has to
  // clear the "Widget" left in the same column.
  for (const Case& k : cases) {
    c->PutField(k.column, r.data(), k.text == nullptr, false, k.text);
    bool isNull = false;
    // Ten characters and the terminator. The case with eleven letters would overrun it if the
    // value were not cut to the declared length.
    char value[11] = {};
    c->GetField(k.column, r.data(), isNull, value);
    EXPECT_STREQ(value, k.stored) << k.name;
    EXPECT_EQ(isNull, k.isNull) << k.name;
  }

  // Booleans: 0 and 1 stay, anything else is 1.
  for (const auto& [given, stored] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 0}, {1, 1}, {255, 1}}) {
    c->PutField(6, r.data(), false, false, &given);
    // Both results start with a value that is not expected, so GetField must have set them. A
    // boolean is handed over as a 16-bit number.
    uint16_t value = 9;
    bool isNull = true;
    c->GetField(6, r.data(), isNull, &value);
    EXPECT_EQ(value, stored) << given;
    EXPECT_FALSE(isNull);
  }

  // A BLOB column: a stored reference keeps the flag, no value clears it
  // and keeps the reference; an open handle (negative) takes the flag given.
  const int32_t reference = 12;
  const TOVDBFieldInfo& note = c->GetFieldDefinition(7);
  // The flag is set by hand, because putting a stored reference leaves it as it finds it.
  r[note.Offset] = 1;
  c->PutField(7, r.data(), false, false, &reference);
  c->PutField(7, r.data(), true, false, nullptr);
  bool isNull = false;
  int32_t got = 0;
  c->GetField(7, r.data(), isNull, &got);
  // The column now reads as null, yet the reference 12 is still in the record, so the stored BLOB
  // is not lost from sight.
  EXPECT_TRUE(isNull);
  EXPECT_EQ(got, 12);
  const int32_t handle = -3;
  c->PutField(7, r.data(), false, false, &handle);
  c->GetField(7, r.data(), isNull, &got);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(got, -3);

  // The pseudo-columns: RecordID at byte 5, never null; writing them does nothing.
  TOVDBCursor::SetRecordID(4711, r.data());
  int32_t id = 0;
  // The table-field calls accept the numbers -1 for the RecordID and -2 for the hash beside those
  // of the real columns.
  c->GetTableField(-1, r.data(), isNull, &id);
  EXPECT_EQ(id, 4711);
  EXPECT_FALSE(isNull);
  const int32_t other = 5;
  c->PutTableField(-1, r.data(), false, &other);
  EXPECT_EQ(TOVDBCursor::GetRecordID(r.data()), 4711);
  uint8_t hash[16];
  c->GetTableField(-2, r.data(), isNull, hash);
  EXPECT_FALSE(isNull);
}

// Two families of lookups are compared: one knows the table's own columns and raises an error for
// others, the other also knows the pseudo-columns and answers with a value.
TEST_F(CursorTableTest, DescriptorLookups) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenItems(db);
  EXPECT_EQ(FieldName(c->FieldDefinitionByName("name")), "Name");
  EXPECT_TRUE(c->HasField("NOTE"));
  EXPECT_FALSE(c->HasField("RecordID"));
  std::string text;
  EXPECT_EQ(ErrorOf([&] { c->FieldDefinitionByName("recordid"); }, &text), OVDB_OUTOFRANGE);
  EXPECT_NE(text.find("recordid"), std::string::npos) << text;
  // Negative numbers stand for pseudo-columns, and 0 says that there is no such field, so a caller
  // must test for 0 and not for a negative result.
  EXPECT_EQ(c->FindTableFieldNumber("recordid"), -1);
  EXPECT_EQ(c->FindTableFieldNumber("RECORDHASH"), -2);
  EXPECT_EQ(c->FindTableFieldNumber("upper"), 5);
  EXPECT_EQ(c->FindTableFieldNumber("missing"), 0);
  EXPECT_EQ(c->FindTableFieldDefinition("nothing"), nullptr);
  // Valid numbers are 1 to 7 for the seven columns. -1 is refused here, although the table-field
  // calls take it.
  for (int n : {0, 8, -1}) EXPECT_EQ(ErrorOf([&] { c->FieldDefinitionByNumber(n); }), OVDB_OUTOFRANGE) << n;
  // The same object and not an equal copy: for a table's own cursor the column is its own origin.
  EXPECT_EQ(c->GetOriginFieldDefinition("Code"), c->FindTableFieldDefinition("Code"));

  // This is a copy, so a change to it takes effect when it is handed back.
  TOVDBFieldDescriptor d = c->GetTableFieldDefinition(2);
  SetShortText(d.Description, 100, "Label");
  c->SetTableFieldDefinition(2, d);
  EXPECT_EQ(ShortText(c->GetTableFieldDefinition(2).Description, 100), "Label");
  EXPECT_EQ(ErrorOf([&] { c->SetTableFieldDefinition(9, d); }), OVDB_OUTOFRANGE);
}

// ---- Record slots and counters ----

TEST_F(CursorTableTest, FreedSlotsChainAndAreReusedLastFreedFirst) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenItems(db);
  // Ten rows fill slots 1 to 10, so the next new slot is 11.
  for (int i = 1; i <= 10; ++i) test::AppendThrough(*c, [&](uint8_t* r) { c->PutField(1, r, false, false, &i); });
  // A slot that was fetched has to be released after use, here after it has been put into the free
  // chain.
  auto free = [&](int32_t n) {
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c->GetRecordSlot(n, false, false, b, kDirectionNone));
    c->FreeRecordSlot(*b);
    c->ReleaseRecordSlot(b);
  };
  // The link of a freed slot names the next free one, and 0 ends the chain.
  auto link = [&](int32_t n) {
    TOVDBBuffer* b = nullptr;
    EXPECT_TRUE(c->GetRecordSlot(n, false, false, b, kDirectionNone));
    const int32_t l = TOVDBCursor::GetSlotLink(b->Data());
    EXPECT_EQ(TOVDBCursor::GetRecordStatus(b->Data()), kRecordDeleted);
    c->ReleaseRecordSlot(b);
    return l;
  };
  EXPECT_EQ(c->GetFreeSlotHead(), 11) << "an empty chain: the next new slot";
  free(5);
  EXPECT_EQ(link(5), 0);
  free(3);
  EXPECT_EQ(c->GetFreeSlotHead(), 3);
  // The last freed slot comes first: the head is 3, which leads to 5, which ends the chain.
  EXPECT_EQ(link(3), 5);
  std::vector<int32_t> taken;
  for (int i = 0; i < 3; ++i) {
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c->AllocateRecordSlot(b));
    taken.push_back(b->BufferNumber);
    EXPECT_EQ(TOVDBCursor::GetSlotLink(b->Data()), b->BufferNumber) << "stamped with its own number";
    // Clears the status so that the slot no longer counts as deleted.
    b->Data()[kRecordStatus] = 0;
    c->ReleaseRecordSlot(b);
  }
  // The chain is used up in its order, 3 and then 5, and after that the file grows by slot 11.
  EXPECT_EQ(taken, (std::vector<int32_t>{3, 5, 11}));
  // The file now has 11 slots, so number 12 is outside it. A request for it is treated as damage
  // to the file.
  EXPECT_EQ(ErrorOf([&] {
              TOVDBBuffer* b = nullptr;
              c->GetRecordSlot(12, false, false, b, kDirectionNone);
            }),
            OVDB_FILECORRUPT);
}

TEST_F(CursorTableTest, StampsAndChainsFollowNoFreeChain) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenItems(db);
  for (int i = 1; i <= 3; ++i) test::AppendThrough(*c, [&](uint8_t* r) { c->PutField(1, r, false, false, &i); });
  for (const bool noFreeChain : {true, false}) {
    SCOPED_TRACE(noFreeChain ? "NoFreeChain" : "chained");
    // The flag is switched on the open cursor and takes effect at the next call.
    c->NoFreeChain = noFreeChain;
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c->GetRecordSlot(2, false, false, b, kDirectionNone));
    // The link is cleared by hand, so a stamp made by the next fetch can be told from one that was
    // already there.
    TOVDBCursor::SetSlotLink(0, b->Data());
    c->ReleaseRecordSlot(b);
    // With true as the third argument the fetch stamps the slot with its own number, here 2,
    // unless NoFreeChain forbids it.
    ASSERT_TRUE(c->GetRecordSlot(2, false, true, b, kDirectionNone));
    EXPECT_EQ(TOVDBCursor::GetSlotLink(b->Data()), noFreeChain ? 0 : 2) << "stamped with its number";
    c->ReleaseRecordSlot(b);
  }
  c->NoFreeChain = true;
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(c->GetRecordSlot(3, false, false, b, kDirectionNone));
  c->FreeRecordSlot(*b);
  EXPECT_EQ(TOVDBCursor::GetRecordStatus(b->Data()), kRecordDeleted);
  c->ReleaseRecordSlot(b);
  // Slot 3 is marked as deleted but no head points to it, so the head is still the next new slot
  // after three rows.
  EXPECT_EQ(c->GetFreeSlotHead(), 4) << "not chained";
  c->NoFreeChain = false;
  c->SetFreeSlotHead(3);
  EXPECT_EQ(c->GetFreeSlotHead(), 3);
  c->SetFreeSlotHead(4);  // the never-used slot: an empty chain
  const int32_t head = c->TableManager()->DataFile().Header().NextFreeRecord;
  // Slot 4 does not exist yet, so naming it as the head means that nothing is free, and the header
  // stores 0 for that. GetFreeSlotHead turns the 0 back into the next new number.
  EXPECT_EQ(head, 0);
}

TEST_F(CursorTableTest, CountersWrapToOne) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = OpenItems(db);
  // The largest value the counter can hold. The next ID must be 1 and neither 0 nor a negative
  // number.
  c->SetLastRecordID(INT_MAX);
  EXPECT_EQ(c->NewRecordID(), 1);
  EXPECT_EQ(c->NewRecordID(), 2);
  EXPECT_EQ(c->GetLastRecordID(), 2);
  c->SetLastAutoIncValue(41);
  EXPECT_EQ(c->GetLastAutoIncValue(), 41);
  // The starting value is not fixed here, only that the next number is one higher.
  const int32_t before = c->NewBlobChangeNumber();
  EXPECT_EQ(c->NewBlobChangeNumber(), before + 1);
}

}  // namespace
}  // namespace ov::dbengine
