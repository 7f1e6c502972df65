// Navigation at the edges of a set, bookmarks in index and physical order,
// the server's position sync, copies of the current record, the counts and
// the read-ahead sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_page.h"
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

// Fixture with one database and one cursor on the table "jobs". The helpers work on that cursor
// and move it, so a test has to set its position again after calling them.
class CursorBookmarkTest : public ::testing::Test {
 protected:
  // The cursor goes before the database object it was built on; Jobs keeps the same order.
  void TearDown() override {
    cursor_.reset();
    db_.reset();
  }
  // "jobs": Code with the unique index ByCode (1), Auto an auto-increment
  // column; rows with the codes given, appended in that order.
  TOVDBCursor& Jobs(const std::vector<int32_t>& codes) {
    // A test may call Jobs more than once. The old cursor and database are closed before their
    // files are removed, so a reference returned by an earlier call must not be used afterwards.
    cursor_.reset();
    db_.reset();
    for (const char* ext : {".dat", ".idx"}) std::filesystem::remove(tmp_ / (std::string("jobs") + ext));
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Auto", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 10}});
    // Auto is column 2 in the cursor calls. The rows below leave it unset and the append fills it
    // in.
    fields[1].SubType = SUBTYPE_AUTOINC;
    test::CreateTable(*db_, "jobs", fields);
    cursor_ = std::make_unique<TOVDBCursor>(*db_);
    TOVDBCursor& c = *cursor_;
    c.SetTableName("jobs");
    c.Open();
    c.Close(false);
    // The index is added on an exclusive open; the table is then closed and opened shared for the
    // rows.
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    c.Close(false);
    c.Exclusive = false;
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    for (int32_t code : codes) {
      c.InitRecord(r.data());
      // The codes must differ from one another, since ByCode is unique.
      c.PutField(1, r.data(), false, false, &code);
      c.PutField(3, r.data(), false, false, "n");
      c.AppendRecord(r.data(), {.Reposition = false});
    }
    // Tests start in code order; those about record numbers switch to kPhysicalOrder themselves.
    c.SwitchToIndexNumber(1);
    return c;
  }
  // Returns -1 for a null code, which cannot be mistaken for a row as the tests use positive
  // codes.
  static int32_t Code(TOVDBCursor& c, const uint8_t* r) {
    bool isNull = true;
    int32_t v = 0;
    c.GetField(1, r, isNull, &v);
    return isNull ? -1 : v;
  }
  // Reads the cursor's own record buffer, not GetCurrentRecord, so it still shows the last row
  // when the cursor stands at the end and GetCurrentRecord returns OVDB_EOF.
  int32_t Here() { return Code(*cursor_, cursor_->CurrentRecord()); }
  // The bookmark of the row with the code, the cursor left on it.
  std::vector<uint8_t> BookmarkOf(int32_t code) {
    TOVDBCursor& c = *cursor_;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    // Stops on the match or on the first result other than 0; for a code that does not exist the
    // cursor ends up past the last row.
    while (c.GetNextRecord(r.data()) == 0 && Code(c, r.data()) != code) {
    }
    // Sized for at least the 4 bytes of a physical record number.
    std::vector<uint8_t> bm(static_cast<size_t>(std::max(c.GetBookmarkSize(), 4)));
    c.GetBookmark(bm.data());
    return bm;
  }
  void DeleteCode(int32_t code) {
    TOVDBCursor& c = *cursor_;
    // Called for its side effect of placing the cursor on the row; the bookmark is not needed.
    BookmarkOf(code);
    std::vector<uint8_t> r(c.GetRecordSize());
    ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
    c.DeleteRecord(r.data());
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
};

TEST_F(CursorBookmarkTest, TheEdgesOfEmptyAndOneRowSets) {
  std::vector<uint8_t> r;
  // The same expectations hold in index order and in physical order.
  for (const int index : {1, static_cast<int>(kPhysicalOrder)}) {
    SCOPED_TRACE("index " + std::to_string(index));
    TOVDBCursor& c = Jobs({});
    c.SwitchToIndexNumber(index);
    // Filled with 0xEE, so the 0 found after the failed read shows that GetNextRecord writes to
    // the buffer even at the end.
    r.assign(c.GetRecordSize(), 0xEE);
    c.SetToBegin();
    EXPECT_TRUE(c.BOF() && c.EOF_());
    EXPECT_EQ(c.GetNextRecord(r.data()), OVDB_EOF);
    EXPECT_EQ(r[30], 0);
    // With no rows the current record is "none", whereas moving gives the end or the beginning as
    // its result.
    EXPECT_EQ(c.GetCurrentRecord(r.data()), OVDB_NOCURRREC);
    EXPECT_EQ(c.GetPriorRecord(r.data()), OVDB_BOF);
    c.SetToEnd();
    EXPECT_TRUE(c.BOF() && c.EOF_());
    EXPECT_EQ(c.CloneCurrentRecord(r.data()), OVDB_NOCURRREC);

    TOVDBCursor& one = Jobs({7});
    one.SwitchToIndexNumber(index);
    one.SetToBegin();
    ASSERT_EQ(one.GetNextRecord(r.data()), 0);
    EXPECT_EQ(Code(one, r.data()), 7);
    // Running past the last row sets the end state but keeps that row in the cursor's buffer.
    // Stepping back from there returns row 7 itself, it is not skipped.
    EXPECT_EQ(one.GetNextRecord(r.data()), OVDB_EOF);
    EXPECT_TRUE(one.EOF_());
    EXPECT_EQ(Here(), 7);
    EXPECT_EQ(one.GetCurrentRecord(r.data()), OVDB_EOF);
    ASSERT_EQ(one.GetPriorRecord(r.data()), 0);
    EXPECT_EQ(Code(one, r.data()), 7);
    EXPECT_EQ(one.GetPriorRecord(r.data()), OVDB_BOF);
  }
}

TEST_F(CursorBookmarkTest, RecordNumbersPastTheEnd) {
  TOVDBCursor& c = Jobs({10, 20, 30, 40, 50});
  std::vector<uint8_t> r(c.GetRecordSize());
  EXPECT_TRUE(c.SetToRecordNumber(3));
  EXPECT_EQ(Here(), 30);
  // Number 8 of 5 rows: the result is false, and the cursor stands at the end with the last row,
  // 50, in its buffer.
  EXPECT_FALSE(c.SetToRecordNumber(8));
  EXPECT_TRUE(c.EOF_());
  EXPECT_EQ(c.GetCurrentRecord(r.data()), OVDB_EOF);
  EXPECT_EQ(Here(), 50);
}

TEST_F(CursorBookmarkTest, BookmarksOfIndexKeys) {
  TOVDBCursor& c = Jobs({10, 20, 30, 40});
  // In index order a bookmark is the index key, so it has the key's length.
  EXPECT_EQ(c.GetBookmarkSize(), c.ActiveIndexInfo().KeyLength);
  const std::vector<uint8_t> b20 = BookmarkOf(20), b30 = BookmarkOf(30);
  EXPECT_EQ(c.CompareBookmarks(b20.data(), b30.data()), -1);
  EXPECT_EQ(c.CompareBookmarks(b30.data(), b20.data()), 1);
  EXPECT_EQ(c.CompareBookmarks(b30.data(), b30.data()), 0);
  c.SetToBegin();
  EXPECT_TRUE(c.SetToBookmark(b30.data(), false));
  EXPECT_EQ(Here(), 30);
  // A deleted row: the next one, true only with nearest.
  DeleteCode(30);
  c.SetToBegin();
  // Both calls land on 40, the next key after the deleted 30; the nearest flag changes the result,
  // not the position.
  EXPECT_FALSE(c.SetToBookmark(b30.data(), false));
  EXPECT_EQ(Here(), 40);
  c.SetToBegin();
  EXPECT_TRUE(c.SetToBookmark(b30.data(), true));
  EXPECT_EQ(Here(), 40);
  // The server's sync: nothing while in step, else the client's position.
  c.SetToBegin();
  c.SyncPosition(b20.data(), false, false);
  // Still on 10: the cursor counts as in step, so the bookmark for 20 is ignored until
  // SetInStep(false).
  EXPECT_EQ(Here(), 10);
  c.SetInStep(false);
  c.SyncPosition(b20.data(), false, false);
  EXPECT_TRUE(c.InStep());
  EXPECT_EQ(Here(), 20);
  // An empty page copy gives an empty bookmark.
  TOVDBCursor& empty = Jobs({});
  // Starts as 0xFF, so that the zeros must have been written by GetBookmark.
  std::vector<uint8_t> bm(static_cast<size_t>(empty.GetBookmarkSize()), 0xFF);
  empty.GetBookmark(bm.data());
  EXPECT_EQ(bm, std::vector<uint8_t>(bm.size(), 0));
}

TEST_F(CursorBookmarkTest, PhysicalBookmarksAreRecordNumbers) {
  TOVDBCursor& c = Jobs({10, 20, 30, 40});
  // Code 10 was record 1. The slot stays in the file, so records 2, 3 and 4 hold 20, 30 and 40.
  DeleteCode(10);
  c.SwitchToIndexNumber(kPhysicalOrder);
  EXPECT_EQ(c.GetBookmarkSize(), 4);
  struct TCase {
    int32_t bookmark;
    bool nearest;
    bool result;
    int32_t code;
  };
  // Numbers before the first live record lead to 20 and numbers past the last to 40, with true
  // just when nearest is set; 3 is an exact hit on 30.
  for (const TCase k : {TCase{0, false, false, 20}, TCase{-5, false, false, 20}, TCase{-5, true, true, 20},
                        TCase{3, false, true, 30}, TCase{99, false, false, 40}, TCase{99, true, true, 40}}) {
    SCOPED_TRACE(k.bookmark);
    c.SetToBegin();
    EXPECT_EQ(c.SetToBookmark(reinterpret_cast<const uint8_t*>(&k.bookmark), k.nearest), k.result);
    EXPECT_EQ(Here(), k.code);
  }
  // Physical bookmarks compare as signed numbers; compared as unsigned, -1 would come after 2.
  const int32_t a = -1, b = 2;
  EXPECT_EQ(c.CompareBookmarks(reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&b)), -1);
  // The physical count includes the slot of the deleted row, the total does not.
  EXPECT_EQ(c.GetPhysicalRecordCount(), 4);
  EXPECT_EQ(c.GetTotalRecordCount(), 3);
  EXPECT_GT(c.GetIndexPageCount(), 0);
  EXPECT_EQ(c.GetBlobBlockCount(), 0);
}

TEST_F(CursorBookmarkTest, ARangeThatStartsAfterTheLastKeyOfALeaf) {
  std::vector<int32_t> codes;
  // Even codes from 2 to 800, so an odd key falls between two rows.
  for (int32_t i = 1; i <= 400; ++i) codes.push_back(2 * i);
  TOVDBCursor& c = Jobs(codes);
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  // The number of keys on the first index page. The assertion below makes sure that there is a
  // second one to cross into.
  const int32_t firstLeaf = c.Tree().Position.PageBuffer->KeyCount();
  ASSERT_LT(firstLeaf, 400);
  // Builds a key for the active index from a scratch record holding the code, so the bounds have
  // the format of the stored keys.
  auto key = [&](int32_t code) {
    std::vector<uint8_t> rec(c.GetRecordSize()), k(kKeyBufferSize);
    c.InitRecord(rec.data());
    c.PutField(1, rec.data(), false, false, &code);
    c.BuildKey(rec.data(), k.data());
    return k;
  };
  // If the page held 100 keys, its last would be 200 and the start 201: above all keys of that
  // page, below 202 on the next. The range then has 400 - 100 = 300 rows and begins with 202,
  // numbered 1.
  const std::vector<uint8_t> start = key(2 * firstLeaf + 1), end = key(100000);
  c.SetRange(start.data(), end.data());
  EXPECT_EQ(c.GetRecordCount(), 400 - firstLeaf);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(Code(c, r.data()), 2 * firstLeaf + 2);
  EXPECT_EQ(c.GetRecordNumber(), 1);
}

TEST_F(CursorBookmarkTest, ClonesLeaveTheAutoIncrementColumnNull) {
  TOVDBCursor& c = Jobs({5});
  c.SetToBegin();
  // The copy starts as 0xCC, so the nulls and the record ID of 0 checked below come from the
  // clone.
  std::vector<uint8_t> r(c.GetRecordSize()), copy(c.GetRecordSize(), 0xCC);
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  ASSERT_EQ(c.CloneCurrentRecord(copy.data()), 0);
  bool isNull = false;
  int32_t v = 0;
  c.GetField(2, r.data(), isNull, &v);
  EXPECT_FALSE(isNull);
  c.GetField(2, copy.data(), isNull, &v);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(Code(c, copy.data()), 5);
  EXPECT_EQ(TOVDBCursor::GetRecordID(copy.data()), 0);
  // The copy appends as a new row (the unique code changed first).
  const int32_t six = 6;
  // Appending code 5 again would break the unique index.
  c.PutField(1, copy.data(), false, false, &six);
  c.AppendRecord(copy.data());
  EXPECT_EQ(c.GetTotalRecordCount(), 2);
}

TEST_F(CursorBookmarkTest, ReadAheadSizes) {
  TOVDBCursor& c = Jobs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The codes equal the record numbers here, so records 6, 7 and 9 become gaps.
  for (int32_t code : {6, 7, 9}) DeleteCode(code);
  c.SwitchToIndexNumber(kPhysicalOrder);
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  ASSERT_EQ(c.GetPhysicalRecordNumber(), 1);
  // Taken after the positioning, so the differences below belong to the four calls alone.
  const int64_t reads = c.ReadCount(), total = c.RecordsReadTotal();
  // From 1: 2-5 set, 6-7 a gap of two (at most 16 / 4), 8, 9 a gap, 10-12.
  EXPECT_EQ(c.RecordReadAheadCount(kDirectionForward, 16), 12);
  // A limit of 4 allows a gap of one: 1-5, then the gap 6-7 stops.
  EXPECT_EQ(c.RecordReadAheadCount(kDirectionForward, 4), 4);
  // Record 1 has nothing before it, so the result is 1 until MinimumReadSize raises it to 3.
  EXPECT_EQ(c.RecordReadAheadCount(kDirectionBackward, 16), 1);
  c.MinimumReadSize = 3;
  EXPECT_EQ(c.RecordReadAheadCount(kDirectionBackward, 16), 3);
  // Each call counts as one read and adds its result to the total: 12 + 4 + 1 + 3 = 20 records.
  EXPECT_EQ(c.ReadCount(), reads + 4);
  EXPECT_EQ(c.RecordsReadTotal(), total + 12 + 4 + 1 + 3);
  // Index order: the keys of the page that point to consecutive records.
  c.MinimumReadSize = 1;
  c.SwitchToIndexNumber(1);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  // Codes 1 to 5 point to records 1 to 5; the next key, 8, points to record 8 and ends the run
  // below the limit of 10.
  EXPECT_EQ(c.RecordReadAheadCount(kDirectionForward, 10), 5);
  // BLOB sizes: usable block size 512 - 18.
  EXPECT_EQ(c.BlobBlocksNeeded(1000, 0), 3);
  // Counts what is left from the offset: 1000 bytes need 3 blocks of 494, as two hold 988, and the
  // last 400 need one. With nothing left the answer is still 1.
  EXPECT_EQ(c.BlobBlocksNeeded(1000, 600), 1);
  EXPECT_EQ(c.BlobBlocksNeeded(0, 0), 1);
  EXPECT_EQ(c.BlobBlocksNeeded(1000, 1000), 1);
  EXPECT_EQ(c.BlobReadAheadCount(5), 1);
}

}  // namespace
}  // namespace ov::dbengine
