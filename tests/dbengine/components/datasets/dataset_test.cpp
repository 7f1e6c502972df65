// The cursor dataset: a scan of a table written through the cursor, record
// numbers, bookmarks, record counts under a filter, editing between two
// sessions, filters, Locate and Lookup, keys and ranges, and bad input.
#include "dbengine/components/datasets/dataset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/components/datasets/blob_stream.h"
#include "dbengine/core/engine/engine_errors.h"
#include "tests/dbengine/components/datasets/datasets_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;
using test::EngineCodeOf;
using test::TTableDataSet;

// Drives a dataset over a real table in a temporary folder and compares what it shows with a
// second dataset, an engine code or a refusal text. Each fixture test starts from an open database
// with an empty jobs table; FillJobs then posts rows through a dataset of its own, which closes
// before the test opens another. Most expected values follow from its rule that row i has ID i,
// Name job<i> and Pages i * 10, so Pages 30 means row 3. After a refusal the tests usually look at
// the state and the visible record as well. The helper here dereferences the dataset's cursor, so
// the dataset has to be open.
TOVDBCursor& Cursor(TOVDBDataSet& d) { return *d.Cursor(); }

class CursorDataSetTest : public test::DataSetTest {
 protected:
  // The base SetUp has to run first: it opens db_, and CreateJobs creates its table through that
  // database.
  void SetUp() override {
    test::DataSetTest::SetUp();
    CreateJobs();
  }
  // The IDs of a scan from First to Eof.
  static std::vector<int> Scan(TOVDBDataSet& t) {
    // First rewinds, so the result does not depend on where the dataset stood. Afterwards the
    // dataset is left at Eof.
    std::vector<int> ids;
    for (t.First(); !t.Eof(); t.Next()) ids.push_back(t.FieldByName("ID").AsInteger());
    return ids;
  }
};

TEST_F(CursorDataSetTest, ScansTheRowsWrittenThroughTheCursorWithRecordNumbersAndTheBufferLayout) {
  {
    // Rows written by the cursor alone, out of key order.
    TOVDBCursor c(*db_->EngineDatabase());
    c.SetTableName("jobs");
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    // The IDs go in as 3, 1, 2 and must come out as 1, 2, 3, which shows that the scan follows the
    // primary index on ID and not the order of writing.
    for (int32_t id : {3, 1, 2}) {
      c.InitRecord(r.data());
      // Fields are addressed by number, in the order CreateJobs adds them: 1 is ID, 2 is Name. The
      // value is passed by address, an int32_t here and the characters of the string below.
      c.PutField(1, r.data(), false, false, &id);
      const std::string name = "row" + std::to_string(id);
      c.PutField(2, r.data(), false, false, name.c_str());
      c.AppendRecord(r.data());
    }
  }
  TTableDataSet t(*db_, "jobs");
  // The dataset is constructed but not yet open, so asking for a count is refused instead of
  // giving 0.
  EXPECT_EQ(RefusalOf([&] { t.RecordCount(); }), "Cannot perform this operation on a closed dataset");
  t.Open();
  EXPECT_EQ(t.RecordBufferSize(), t.RecordSize() + 8u + t.BookmarkSize()) << "no calculated fields";
  EXPECT_TRUE(t.Bof());
  EXPECT_EQ(t.FieldByName("name").AsString(), "row1") << "field names ignore case";
  std::vector<int> ids, recNos;
  for (t.First(); !t.Eof(); t.Next()) {
    ids.push_back(t.FieldByName("ID").AsInteger());
    recNos.push_back(t.RecNo());
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(recNos, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3) << "EOF keeps the last record";
  t.Prior();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2) << "Prior after EOF moves from the last record";
  t.Last();
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);
  // Record 2 is made current so that the Cancel below has a known record to return to.
  t.SetRecNo(2);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2);
  t.Append();
  EXPECT_EQ(t.RecNo(), 0) << "a new buffer has no record number";
  t.Cancel();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2) << "Cancel shows the record again";
  EXPECT_EQ(RefusalOf([&] { t.FieldByName("Nope"); }), "Field 'Nope' not found");
}

TEST_F(CursorDataSetTest, BookmarksOrderAndReturnAndRefuseThoseOfAnotherDataSet) {
  FillJobs(5);
  TTableDataSet t(*db_, "jobs"), other(*db_, "jobs");
  t.Open();
  other.Open();
  t.SetRecNo(2);
  const TBookmark b2 = t.GetBookmark();
  t.SetRecNo(4);
  const TBookmark b4 = t.GetBookmark();
  // The sign follows the record order: record 2 lies before record 4, so the result is -1, and 1
  // with the arguments swapped. A null bookmark sorts after a real one, and two nulls are equal.
  EXPECT_EQ(t.CompareBookmarks(&b2, &b4), -1);
  EXPECT_EQ(t.CompareBookmarks(&b4, &b2), 1);
  EXPECT_EQ(t.CompareBookmarks(&b2, &b2), 0);
  EXPECT_EQ(t.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(t.CompareBookmarks(&b2, nullptr), -1);
  EXPECT_EQ(t.CompareBookmarks(nullptr, &b2), 1);
  t.GotoBookmark(b2);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2);
  EXPECT_TRUE(t.BookmarkValid(b4));
  // Record 4 was checked just before, so a position left there would make Next show 5. The
  // expected 3 proves that the check did not move the dataset.
  t.Next();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3) << "the cursor went back to the active record first";

  other.SetRecNo(5);
  // Both datasets are open on the same table and record 5 exists in both, so the refusal turns on
  // which dataset made the bookmark, not on a missing record.
  const TBookmark foreign = other.GetBookmark();
  EXPECT_EQ(RefusalOf([&] { t.GotoBookmark(foreign); }), "Bookmark is not valid for this dataset");
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3);
  EXPECT_EQ(t.State(), dsBrowse);
}

TEST_F(CursorDataSetTest, RecordCountUnderAFilterFollowsFilterRecordCounts) {
  FillJobs(6);
  TTableDataSet t(*db_, "jobs");
  // Pages is ID * 10, so of six rows the filter passes 40, 50 and 60, the IDs 4 to 6.
  t.SetFilter("Pages > 30");
  t.SetFilteredOn(true);
  t.Open();
  EXPECT_EQ(Scan(t), (std::vector<int>{4, 5, 6}));
  // The setting belongs to the engine, not to the dataset, and takes effect on the open dataset:
  // the count goes from 3 to 6 below without a reopen or a new filter.
  GetEngineInstance()->SetFilterRecordCounts(true);
  EXPECT_EQ(t.RecordCount(), 3);
  // Of the combinations tried here, the dataset is unsequenced just where the filter and the
  // setting are both on. With either of them off it is sequenced.
  EXPECT_FALSE(t.IsSequenced());
  GetEngineInstance()->SetFilterRecordCounts(false);
  EXPECT_EQ(t.RecordCount(), 6) << "off: the table's total, even when filtered";
  EXPECT_TRUE(t.IsSequenced());
  t.SetFilteredOn(false);
  GetEngineInstance()->SetFilterRecordCounts(true);
  EXPECT_EQ(t.RecordCount(), 6);
  EXPECT_TRUE(t.IsSequenced());
}

TEST_F(CursorDataSetTest, AppendEditPostAndDeleteReachTheTable) {
  FillJobs(3);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.SetRecNo(2);
  t.Edit();
  EXPECT_EQ(t.State(), dsEdit);
  t.FieldByName("Pages").SetAsInteger(99);
  EXPECT_TRUE(t.Modified());
  // Row 2 was filled with Pages 20. The old value must still give that while the buffer already
  // holds 99.
  EXPECT_EQ(std::get<int32_t>(t.FieldByName("Pages").OldValue()), 20) << "old values are the record before the edit";
  t.Post();
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2) << "Post stays on the changed record";
  t.Delete();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 3) << "the next record is current after a delete";
  // A second dataset opens a cursor of its own, so the scan shows what reached the table and not
  // what t holds in its buffers.
  TTableDataSet check(*db_, "jobs");
  check.Open();
  EXPECT_EQ(Scan(check), (std::vector<int>{1, 3}));
  EXPECT_EQ(RefusalOf([&] { check.FieldByName("ID").SetAsInteger(5); }), "Dataset is not in edit or insert mode");
}

TEST_F(CursorDataSetTest, EditingBetweenTwoSessions) {
  FillJobs(2);
  TOVDBSession otherSession;
  otherSession.SetSessionName("other");
  // The second database component belongs to another session but points at the same folder, so
  // both sessions work on the same jobs table.
  TOVDBDatabase otherDb(&otherSession);
  otherDb.SetDatabaseName("data");
  otherDb.SetDirectory(dir_.path());
  otherDb.Open();
  // Both datasets stand on the first record after Open, so the edits below compete for the same
  // row, ID 1.
  TTableDataSet mine(*db_, "jobs"), theirs(otherDb, "jobs");
  mine.Open();
  theirs.Open();

  // A record changed by the other session since it was read: 8708, browse.
  theirs.Edit();
  theirs.FieldByName("Pages").SetAsInteger(11);
  theirs.Post();
  // The copy in mine dates from before the other session's Post, so Edit is refused to keep that
  // change from being overwritten. Refresh reads the row again, and the same Edit succeeds further
  // down.
  EXPECT_EQ(EngineCodeOf([&] { mine.Edit(); }), OVDB_KEYORRECDELETED);
  EXPECT_EQ(mine.State(), dsBrowse);
  mine.Refresh();
  EXPECT_EQ(mine.FieldByName("Pages").AsInteger(), 11);

  // An edit holds the record; Cancel lets the other session have it.
  mine.Edit();
  // Any engine error code is accepted here; what matters is that the second Edit fails and leaves
  // its dataset browsing.
  EXPECT_NE(EngineCodeOf([&] { theirs.Edit(); }), 0) << "the record is locked";
  EXPECT_EQ(theirs.State(), dsBrowse);
  mine.Cancel();
  theirs.Edit();
  EXPECT_EQ(theirs.State(), dsEdit);
  theirs.Cancel();

  // A duplicate key at Post keeps insert and the buffer for a corrected post.
  mine.Append();
  // ID 1 already exists and ID is the primary, unique key, so Post must fail. Changing just the ID
  // to 7 is then enough, because the rest of the buffer is still there.
  mine.FieldByName("ID").SetAsInteger(1);
  mine.FieldByName("Name").SetAsString("again");
  EXPECT_EQ(EngineCodeOf([&] { mine.Post(); }), 9729);
  EXPECT_EQ(mine.State(), dsInsert);
  EXPECT_EQ(mine.FieldByName("Name").AsString(), "again");
  mine.FieldByName("ID").SetAsInteger(7);
  mine.Post();
  EXPECT_EQ(mine.FieldByName("ID").AsInteger(), 7);
  theirs.Refresh();
  EXPECT_EQ(Scan(theirs), (std::vector<int>{1, 2, 7}));
  // The datasets are closed before their database because their cursors were opened on it. Leaving
  // this to the destructors would be too late, as otherDb is closed explicitly first.
  mine.Close();
  theirs.Close();
  otherDb.Close();
}

TEST_F(CursorDataSetTest, RequiredFieldsAreCheckedBeforeThePost) {
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Append();
  // ID is the one field that CreateJobs defines as required, and it is left unset here.
  t.FieldByName("Name").SetAsString("no id");
  EXPECT_EQ(RefusalOf([&] { t.Post(); }), "Field 'ID' must have a value");
  EXPECT_EQ(t.State(), dsInsert);
  t.Cancel();
  EXPECT_TRUE(t.IsEmpty());
}

TEST_F(CursorDataSetTest, ABlobWrittenInAnEditReadsBackBeforeAndAfterThePost) {
  FillJobs(1);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  t.FieldByName("Image").SetAsBytes({1, 2, 3, 4});
  // The BLOB is read while the edit is still open, so the bytes must come from the pending write
  // and not from the posted record.
  EXPECT_EQ(t.FieldByName("Image").AsBytes(), (TBytes{1, 2, 3, 4}));
  t.Post();
  EXPECT_FALSE(t.FieldByName("Image").IsNull());
  {
    // The block ends the stream's life before the field is read again below.
    auto s = t.CreateBlobStream(t.FieldByName("Image"), bmRead);
    EXPECT_EQ(s->Size(), 4);
  }
  EXPECT_EQ(t.FieldByName("Image").AsBytes(), (TBytes{1, 2, 3, 4}));
}

TEST_F(CursorDataSetTest, CopyOnAppendStartsFromTheCurrentRecordBlobIncluded) {
  FillJobs(1);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  t.FieldByName("Image").SetAsBytes({1, 2, 3, 4});
  t.FieldByName("Note").SetAsString("remark");
  t.Post();
  // The source record needs a BLOB and a memo before this point, since the test is about carrying
  // those along with the plain fields.
  t.CopyOnAppend = true;
  t.Append();
  // ID is left out of the list because the new row needs a key of its own; it is set to 2 before
  // the Post.
  for (const char* name : {"Name", "Pages", "IFT_DATE", "Image", "Note"}) {
    SCOPED_TRACE(name);
    // The old values of the new row start out as the copied ones, so nothing counts as changed
    // yet.
    EXPECT_TRUE(t.FieldByName(name).Value() == t.FieldByName(name).OldValue());
    EXPECT_FALSE(t.FieldByName(name).IsNull());
  }
  EXPECT_EQ(t.FieldByName("Image").AsBytes(), (TBytes{1, 2, 3, 4}));
  t.FieldByName("ID").SetAsInteger(2);
  t.Post();
  TTableDataSet check(*db_, "jobs");
  check.Open();
  check.Last();
  EXPECT_EQ(check.FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(check.FieldByName("Image").AsBytes(), (TBytes{1, 2, 3, 4}));
  EXPECT_EQ(check.FieldByName("Note").AsString(), "remark");
  // The first row is read again because a copy that took over the BLOB instead of duplicating it
  // would show up here.
  check.First();
  EXPECT_EQ(check.FieldByName("Image").AsBytes(), (TBytes{1, 2, 3, 4})) << "the original keeps its BLOB";
}

TEST_F(CursorDataSetTest, FiltersByExpressionAndCallbackTogether) {
  FillJobs(40);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  // FillJobs repeats its dates every 31 rows: row 34 gets (34 - 1) % 31 = 2 days after 1 January,
  // which is 3 January, the same as row 3. Hence two runs of IDs, 3 to 8 and 34 to 39.
  t.SetFilter("IFT_DATE BETWEEN '2026-01-03' AND '2026-01-08'");
  t.SetFilteredOn(true);
  EXPECT_EQ(Scan(t), (std::vector<int>{3, 4, 5, 6, 7, 8, 34, 35, 36, 37, 38, 39}));
  EXPECT_NE(t.ExpressionFilterHandle(), 0);
  // While the callback runs, the dataset is in dsFilter and its fields read the record being
  // tested. Both filters have to accept a row, so the even IDs of the two runs remain.
  t.SetOnFilterRecord([](TOVDBBaseDataSet& d, bool& accept) {
    EXPECT_EQ(d.State(), dsFilter);
    accept = d.FieldByName("ID").AsInteger() % 2 == 0;
  });
  EXPECT_NE(t.CallbackFilterHandle(), 0);
  EXPECT_EQ(Scan(t), (std::vector<int>{4, 6, 8, 34, 36, 38}));
  EXPECT_EQ(t.State(), dsBrowse);

  // A bad text raises and the filter in force stays.
  EXPECT_EQ(EngineCodeOf([&] { t.SetFilter("Pages >"); }), 10051);
  EXPECT_EQ(t.Filter(), "IFT_DATE BETWEEN '2026-01-03' AND '2026-01-08'");
  EXPECT_EQ(Scan(t), (std::vector<int>{4, 6, 8, 34, 36, 38}));

  // Removing the callback leaves the expression as the sole filter for the checks that follow.
  t.SetOnFilterRecord(nullptr);
  EXPECT_EQ(t.CallbackFilterHandle(), 0);
  t.SetFilter("name = 'JOB2'");
  EXPECT_TRUE(Scan(t).empty()) << "texts compare with case by default";
  // The first option makes the compare ignore case, so 'JOB2' now finds job2.
  t.SetFilterOptions(true, false);
  EXPECT_EQ(Scan(t), (std::vector<int>{2}));
  // Names job10 to job19 begin with job1 too, yet row 1 alone matches, whichever way the second
  // option is set.
  t.SetFilter("Name = 'job1'");
  t.SetFilterOptions(false, false);
  EXPECT_EQ(Scan(t), (std::vector<int>{1})) << "a partial compare is the default";
  t.SetFilterOptions(false, true);
  EXPECT_EQ(Scan(t), (std::vector<int>{1}));
  t.SetFilteredOn(false);
  EXPECT_EQ(Scan(t).size(), 40u);
}

TEST_F(CursorDataSetTest, FindFirstHonoursTheFilterWithoutSwitchingItOn) {
  FillJobs(10);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  // The filter text is set but not switched on. Pages >= 70 passes rows 7 to 10, so FindFirst
  // lands on 7 and FindLast on 10.
  t.SetFilter("Pages >= 70");
  ASSERT_FALSE(t.Filtered());
  EXPECT_TRUE(t.FindFirst());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 7);
  EXPECT_TRUE(t.FindNext());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 8);
  EXPECT_TRUE(t.FindLast());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 10);
  EXPECT_TRUE(t.FindPrior());
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 9);
  EXPECT_FALSE(t.Filtered());
  t.Next();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 10);
  EXPECT_EQ(Scan(t).size(), 10u) << "the filter is off again";
}

TEST_F(CursorDataSetTest, LocateAndLookupCases) {
  FillJobs(5);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Append();
  t.FieldByName("ID").SetAsInteger(6);
  // Row 6 shares Pages 20 with row 2 but has no Name. That makes it the one match when Name is
  // sought as null.
  t.FieldByName("Pages").SetAsInteger(20);
  t.Post();
  struct TCase {
    const char* fields;
    std::vector<TOVDBValue> values;
    TLocateOptions options;
    int found;  // ID, 0 none
  };
  const TCase cases[] = {
      {"ID", {int32_t{3}}, 0, 3},
      {"Name", {std::string("job4")}, 0, 4},
      {"Name", {std::string("JOB4")}, 0, 0},
      {"Name", {std::string("JOB4")}, loCaseInsensitive, 4},
      {"Name", {std::string("jo")}, loPartialKey, 1},
      {"Name", {std::string("jo")}, 0, 0},
      {"Pages;Name", {int32_t{50}, std::string("job5")}, 0, 5},
      {"Pages;Name", {int32_t{50}, std::string("job4")}, 0, 0},
      // A single value goes to the first field; the second is sought null.
      {"Pages;Name", {int32_t{20}}, 0, 6},
      {"ID", {int32_t{42}}, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.fields);
    // Each case starts from row 1, so a search that fails must still show ID 1.
    t.First();
    const bool found = t.Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.found != 0);
    EXPECT_EQ(t.FieldByName("ID").AsInteger(), c.found != 0 ? c.found : 1) << "not found keeps the record";
  }
  std::string many;
  // The list repeats one valid name 129 times, so the refusal can come from the count alone and
  // not from an unknown field.
  for (int i = 0; i < 129; ++i) many += (i ? ";" : "") + std::string("ID");
  EXPECT_EQ(RefusalOf([&] { t.Locate(many, TOVDBValue(int32_t{1}), 0); }), "Too many fields for locate");
  EXPECT_EQ(RefusalOf([&] { t.Locate("", TOVDBValue(int32_t{1}), 0); }), "No fields specified for locate");
  EXPECT_EQ(RefusalOf([&] { t.Locate("Image", TOVDBValue(int32_t{1}), 0); }),
            "Blob field 'Image' not allowed in locate or lookup");

  // The last case found nothing, so row 1 is current here and the checks below can tell whether
  // Lookup moved it.
  const std::vector<TOVDBValue> v = t.Lookup("Name", {std::string("job3")}, "ID;Pages");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(std::get<int32_t>(v[0]), 3);
  EXPECT_EQ(std::get<int32_t>(v[1]), 30);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 1) << "Lookup leaves the visible record";
  t.Next();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2) << "and the cursor comes back to it";
  // A lookup without a match returns a list whose first element is null, not an empty list; at(0)
  // would throw on an empty one.
  EXPECT_TRUE(IsNullValue(t.Lookup("Name", {std::string("none")}, "ID").at(0)));
}

TEST_F(CursorDataSetTest, KeysAndRanges) {
  FillJobs(9);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  ASSERT_EQ(t.KeyFieldCount(), 1);
  EXPECT_EQ(t.GetIndexField(0).FieldName(), "ID");
  EXPECT_EQ(RefusalOf([&] { t.GetIndexField(1); }), "Field index out of range");
  EXPECT_TRUE(t.FindKey({int32_t{6}}));
  EXPECT_EQ(t.FieldByName("Name").AsString(), "job6");
  EXPECT_FALSE(t.FindKey({int32_t{60}}));
  // SetKey opens a key buffer in which fields of the current index may be written. Name is refused
  // because the primary index holds ID alone, and GotoKey then searches and returns to browse.
  t.SetKey();
  EXPECT_EQ(t.State(), dsSetKey);
  EXPECT_EQ(RefusalOf([&] { t.FieldByName("Name").SetAsString("x"); }), "Field 'Name' is not in the current index");
  t.FieldByName("ID").SetAsInteger(4);
  EXPECT_TRUE(t.GotoKey());
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.FieldByName("Name").AsString(), "job4");
  // Both ends belong to the range, so 3 to 5 gives three rows, and RecordCount counts within the
  // range.
  t.SetRange({int32_t{3}}, {int32_t{5}});
  EXPECT_EQ(Scan(t), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(t.RecordCount(), 3);
  t.CancelRange();
  EXPECT_EQ(Scan(t).size(), 9u);

  TTableDataSet byName(*db_, "jobs");
  // The name is set before Open because CreateHandle applies it to the new cursor. FindKey then
  // takes a Name value instead of an ID.
  byName.IndexName = "ByName";
  byName.Open();
  EXPECT_TRUE(byName.FindKey({std::string("job7")}));
  EXPECT_EQ(byName.FieldByName("ID").AsInteger(), 7);
}

TEST_F(CursorDataSetTest, BadInputLeavesBufferAndStateAsTheyWere) {
  FillJobs(1);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  // Name holds 20 characters, so 21 is the shortest text that is too long.
  const std::string tooLong(21, 'x');
  struct TCase {
    const char* what;
    std::function<void()> call;
    const char* refusal;
  } cases[] = {
      {"too long", [&] { t.FieldByName("Name").SetAsString(tooLong); },
       "Value too long for field 'Name' (at most 20 characters)"},
      {"boolean into a date", [&] { t.FieldByName("IFT_DATE").SetAsBoolean(true); },
       "Cannot access field 'IFT_DATE' as type Boolean"},
      {"text into an integer", [&] { t.FieldByName("Pages").SetAsString("ten"); },
       "'ten' is not a valid integer value for field 'Pages'"},
      {"integer into a BLOB", [&] { t.FieldByName("Image").SetAsInteger(1); },
       "Cannot access field 'Image' as type Integer"},
  };
  // The cases share one open edit, so a refused write that left a trace would also upset the
  // checks of the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RefusalOf(c.call), c.refusal);
    EXPECT_EQ(t.State(), dsEdit);
    EXPECT_FALSE(t.Modified());
    EXPECT_EQ(t.FieldByName("Name").AsString(), "job1");
    EXPECT_EQ(t.FieldByName("Pages").AsInteger(), 10);
  }
  t.Cancel();
}

// Reads as the dataset's frame makes them.
class TReadingDataSet : public TTableDataSet {
 public:
  using TTableDataSet::TTableDataSet;
  // Reads into a buffer of its own, of the full RecordBufferSize, so the record on show is not
  // overwritten, and hands back the raw result for the tests to compare.
  TGetResult Read(TGetMode mode, bool doCheck) {
    std::vector<uint8_t> b(RecordBufferSize());
    return GetRecord(b.data(), mode, doCheck);
  }
};

TEST_F(CursorDataSetTest, ReadsOutsideTheRecordsAndAReadOnlyTable) {
  FillJobs(2);
  TReadingDataSet t(*db_, "jobs");
  // CreateHandle copies this flag to the cursor, so it has to be set before Open.
  t.ReadOnly = true;
  // The IDs are 1 and 2, so no row passes. This gives an open dataset without a current record,
  // where doCheck decides between a result code and an exception.
  t.SetFilter("ID > 100");
  t.SetFilteredOn(true);
  t.Open();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.Read(gmCurrent, false), grError) << "no current record, no check: no exception";
  EXPECT_EQ(EngineCodeOf([&] { t.Read(gmCurrent, true); }), OVDB_NOCURRREC);
  t.SetFilteredOn(false);
  // The cursor is placed directly, past the dataset's own navigation. The filter is off by now and
  // two rows exist, so grBOF and grEOF come from the position and not from an empty table.
  Cursor(t).SetToBegin();
  EXPECT_EQ(t.Read(gmPrior, true), grBOF);
  Cursor(t).SetToEnd();
  EXPECT_EQ(t.Read(gmNext, true), grEOF);
  EXPECT_FALSE(t.CanModify());
  EXPECT_EQ(RefusalOf([&] { t.Edit(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(RefusalOf([&] { t.Append(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(RefusalOf([&] { t.Delete(); }), "Cannot modify a read-only dataset");
  EXPECT_EQ(t.State(), dsBrowse);
  t.First();
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 1);
  EXPECT_NO_THROW(t.FlushBuffers());
}

TEST_F(CursorDataSetTest, APostErrorHandlerMayCorrectAndRetry) {
  FillJobs(1);
  TTableDataSet t(*db_, "jobs");
  t.Open();
  int calls = 0;
  t.OnPostError = [&](TOVDBBaseDataSet& d, const std::exception& e, TOVDBErrorAction& action) {
    ++calls;
    EXPECT_EQ(ErrorCodeOf(e), 9729);
    // The handler corrects the buffer being posted, and daRetry posts it again. ID 2 is free, so
    // the second attempt succeeds and the handler runs once.
    d.FieldByName("ID").SetAsInteger(2);
    action = daRetry;
  };
  t.Append();
  t.FieldByName("ID").SetAsInteger(1);
  t.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 2);
  // This handler corrects nothing. Post then ends with EOVDBAbort and the insert stays open until
  // Cancel.
  t.OnPostError = [](TOVDBBaseDataSet&, const std::exception&, TOVDBErrorAction& action) { action = daAbort; };
  t.Append();
  t.FieldByName("ID").SetAsInteger(1);
  EXPECT_THROW(t.Post(), EOVDBAbort);
  EXPECT_EQ(t.State(), dsInsert);
  t.Cancel();
}

TEST_F(CursorDataSetTest, OpeningWithoutACursorFails) {
  // The plain class is used without the CreateHandle override of TTableDataSet, so there is no
  // cursor to open on.
  TOVDBDataSet plain;
  EXPECT_EQ(RefusalOf([&] { plain.Open(); }), "Error creating table handle");
  EXPECT_FALSE(plain.Active());
  EXPECT_EQ(RefusalOf([&] { plain.FlushBuffers(); }), "Cannot perform this operation on a closed dataset");
}

}  // namespace
}  // namespace ov::dbengine
