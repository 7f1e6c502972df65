// Index management through the cursor (adding indexes with their keys,
// the dropped duplicates, interrupted builds, key-length limits, progress,
// deleting indexes) and the full-text index parameters in the index file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/text_index_words.h"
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

// Adds, deletes and walks indexes on a small table named staff, and stores full-text parameters in
// its index file. Staff() creates the table, appends the rows and returns an exclusively opened
// cursor; the test then changes indexes and looks at the order through Ids().
// ExpectIndexesMatchRecords() compares the records in the data file with what every index
// delivers, which reveals keys lost or left over by a change. Engine settings and progress steps
// have to be set before Staff() where a test depends on them. Loops over cases remove the two
// table files at the end of a round, because the next Staff() creates them anew.
class CursorIndexTest : public ::testing::Test {
 protected:
  void TearDown() override { engine_.Settings = TOVDBEngineSettings(); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // Created on first use, which lets a test change the engine settings beforehand; later calls
  // return the same database.
  TTestCursorDatabase& Db() {
    if (!db_) db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    return *db_;
  }
  // "staff": ID, Name (20) and texts of the Extra sizes; one record per
  // (id, name), then opened exclusively.
  std::unique_ptr<TOVDBCursor> Staff(const std::vector<std::pair<int32_t, std::string>>& rows,
                                     int32_t pageSize = 1024, uint16_t nameSize = 20,
                                     const std::vector<uint16_t>& extra = {}) {
    auto fields = test::Columns({{"ID", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, nameSize}});
    for (uint16_t size : extra) {
      // Starts as a copy of the field before it, so the new offset is reckoned from that field's
      // offset and stored size. SetFieldPhysicalSize replaces the stored size and therefore has to
      // come after. The names run S3, S4 and so on.
      TOVDBFieldInfo f = fields.back();
      f.FieldNumber = static_cast<uint16_t>(f.FieldNumber + 1);
      SetShortText(f.Name, 60, "S" + std::to_string(f.FieldNumber));
      f.Offset = static_cast<uint16_t>(f.Offset + 1 + f.StoredSize);
      f.Size = size;
      SetFieldPhysicalSize(f);
      fields.push_back(f);
    }
    test::CreateTable(Db(), "staff", fields, pageSize);
    auto c = std::make_unique<TOVDBCursor>(Db());
    c->SetTableName("staff");
    // Index changes are refused on a shared cursor, as KeyLengthsAndRefusedChanges shows.
    c->Exclusive = true;
    c->Open();
    for (const auto& [id, name] : rows)
      test::AppendThrough(*c, [&](uint8_t* r) {
        c->PutField(1, r, false, false, &id);
        c->PutField(2, r, false, false, name.c_str());
      });
    c->SetToBegin();
    return c;
  }
  // The IDs in the active order.
  static std::vector<int32_t> Ids(TOVDBCursor& c) {
    std::vector<int32_t> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    // The limit ends the walk after 2001 IDs, so a damaged tree that leads in a circle fails a
    // comparison instead of hanging the test.
    while (c.GetNextRecord(r.data()) == 0 && out.size() <= 2000) {
      bool isNull = true;
      int32_t id = 0;
      c.GetField(1, r.data(), isNull, &id);
      out.push_back(id);
    }
    return out;
  }
  // Every index holds exactly the live records, each once, and its tree is
  // sound.
  static void ExpectIndexesMatchRecords(TOVDBCursor& c) {
    // Taken from the record slots, without any index, to have an independent measure for the
    // trees. Slots are numbered from 1, and deleted ones stay in the file and are passed over.
    std::set<int32_t> live;
    for (int32_t i = 1; i <= c.GetPhysicalRecordCount(); ++i) {
      TOVDBBuffer* b = nullptr;
      ASSERT_TRUE(c.GetRecordSlot(i, false, false, b, kDirectionNone));
      if (TOVDBCursor::GetRecordStatus(b->Data()) != kRecordDeleted) live.insert(i);
      // A slot obtained by GetRecordSlot is held until it is released, so its status is read
      // before this call.
      c.ReleaseRecordSlot(b);
    }
    EXPECT_EQ(static_cast<int32_t>(live.size()), c.GetTotalRecordCount());
    // Number 0 is the primary index and the secondary ones follow from 1, hence the bound that
    // includes the count.
    for (int n = 0; n <= c.GetSecondaryIndexCount(); ++n) {
      SCOPED_TRACE("index " + std::to_string(n));
      c.SwitchToIndexNumber(n);
      const int32_t root = c.IndexFile().GetRootPage(n);
      // Without live records there may be no root page, so the tree is verified only when some
      // exist.
      if (!live.empty()) {
        ASSERT_NE(root, 0);
        EXPECT_TRUE(c.Tree().VerifySubtree(root, nullptr, static_cast<int32_t>(live.size())));
      }
      std::set<int32_t> seen;
      std::vector<uint8_t> r(c.GetRecordSize());
      c.SetToBegin();
      while (c.GetNextRecord(r.data()) == 0 && seen.size() <= live.size()) seen.insert(c.GetPhysicalRecordNumber());
      EXPECT_EQ(seen, live);
    }
    // The cursor ends on the primary index, whichever was active before; a caller that goes on
    // with another index must select it again.
    c.SwitchToIndexNumber(kPrimaryIndex);
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
};

// Ann is in rows 1 and 3, Zoe in 2 and 4. A unique index on the name keeps the first row of either
// name and drops 3 and 4, one report for each. If the callback declines at the second report, row
// 3, already given up at the first, has to be back as well: four records, no new index.
TEST_F(CursorIndexTest, AddIndexCases) {
  struct Case {
    const char* name;
    bool unique;
    bool callback;
    std::vector<bool> answers;  // the callback's Continue, in turn
    std::vector<int32_t> idsByName;
    int32_t records;
    int secondaryIndexes;
    int reports;  // data-lost calls
  } cases[] = {
      {"not unique keeps the duplicates", false, false, {}, {1, 3, 2, 4}, 4, 1, 0},
      {"unique without a callback drops the later rows", true, false, {}, {1, 2}, 2, 1, 0},
      {"unique, the callback continues: dropped", true, true, {true, true}, {1, 2}, 2, 1, 2},
      {"unique, the callback stops: nothing changes", true, true, {false}, {}, 4, 0, 1},
      {"stopped after a drop: nothing changes either", true, true, {true, false}, {}, 4, 0, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Staff({{1, "Ann"}, {2, "Zoe"}, {3, "Ann"}, {4, "Zoe"}});
    c->Close(false);
    c->Open();
    // Read after closing and reopening, so that the bytes include what the appends wrote; a
    // stopped build must leave exactly these.
    const std::string before = test::ReadFile(Path("staff.idx"));
    int reports = 0;
    TDataLossCause cause = dlUnknown;
    std::string context;
    if (k.callback)
      c->SetDataLostCallback(nullptr, [&](void*, TDataLossCause why, const std::string& text, bool& go, bool&) {
        cause = why;
        context = text;
        // at() throws when more reports arrive than the case has answers, so a surplus call cannot
        // pass unnoticed.
        go = k.answers.at(static_cast<size_t>(reports++));
      });
    c->AddIndex(IndexOn("ByName", {2}, k.unique), false);
    EXPECT_EQ(reports, k.reports);
    if (k.reports > 0) {
      EXPECT_EQ(cause, dlKeyViolation);
      EXPECT_EQ(context, "ByName");
    }
    EXPECT_EQ(c->GetSecondaryIndexCount(), k.secondaryIndexes);
    EXPECT_EQ(c->GetTotalRecordCount(), k.records);
    if (k.secondaryIndexes > 0) {
      // A name of 20 makes 20 + 2 = 22 bytes; an index that is not unique takes four more, 26.
      EXPECT_EQ(c->GetIndexDefinition(1).KeyLength, k.unique ? 22 : 26);
      c->SetIndexName("ByName");
      EXPECT_EQ(Ids(*c), k.idsByName);
      ExpectIndexesMatchRecords(*c);
    } else {
      EXPECT_EQ(test::ReadFile(Path("staff.idx")), before) << "the index file as it was";
      EXPECT_EQ(Ids(*c), (std::vector<int32_t>{1, 2, 3, 4}));
      ExpectIndexesMatchRecords(*c);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("staff.ibk"))) << "no backup left behind";
    c->Close(false);
    // The next case creates staff again and must not find the old files.
    std::filesystem::remove(Path("staff.dat"));
    std::filesystem::remove(Path("staff.idx"));
  }
}

TEST_F(CursorIndexTest, KeyLengthsAndRefusedChanges) {
  // Keys of texts: each field takes its size + 2 bytes (terminator, null flag).
  const std::vector<uint16_t> seven(7, 512);
  // Seven texts of 512 take 7 * 514 = 3598 bytes; a last one of 506 adds 508 and gives 4106, one
  // of 507 gives 4107. That limit comes into play on the large page, where a third would be over
  // 5000 bytes. On a page of 1024 the third decides: 1011 / 3 = 337, which is 335 + 2, while 336 +
  // 2 = 338 is too long.
  struct Case {
    const char* name;
    int32_t pageSize;
    uint16_t nameSize;
    uint16_t last;  // a last text column after seven of 512 (0: none)
    bool primary;
    uint16_t code;
  } cases[] = {
      {"4106 bytes fit a 16384 page", 16384, 20, 506, false, 0},
      {"4107 bytes are refused", 16384, 20, 507, false, OVDB_INVALIDKEY},
      {"a third of the usable 1011 bytes fits", 1024, 335, 0, false, 0},
      {"one byte above a third is refused", 1024, 336, 0, false, OVDB_INVALIDKEY},
      {"the primary index has the same limit", 1024, 336, 0, true, OVDB_INVALIDKEY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint16_t> extra;
    if (k.last) {
      extra = seven;
      extra.push_back(k.last);
    }
    auto c = Staff({{1, "Ann"}}, k.pageSize, k.nameSize, extra);
    TOVDBIndexDescriptor d = IndexOn("ByName", {2}, true);
    if (k.last) {
      // Fields 3 to 10 are the eight extra texts, behind ID and Name.
      d = IndexOn("ByTexts", {3, 4, 5, 6, 7, 8, 9, 10}, true);
    }
    const auto add = [&] {
      if (k.primary)
        c->AddPrimaryIndex(d, false);
      else
        c->AddIndex(d, false);
    };
    EXPECT_EQ(ErrorOf(add), k.code);
    // A primary index is not counted among the secondary ones, and a refused index must not be
    // counted either.
    EXPECT_EQ(c->GetSecondaryIndexCount(), k.code == 0 && !k.primary ? 1 : 0);
    c->Close(false);
    std::filesystem::remove(Path("staff.dat"));
    std::filesystem::remove(Path("staff.idx"));
  }
  auto c = Staff({{1, "Ann"}});
  c->AddIndex(IndexOn("ById", {1}, true), false);
  // An integer takes 4 bytes and its null flag 1; the index that is not unique below comes to 5 +
  // 4 = 9.
  EXPECT_EQ(c->GetIndexDefinition(1).KeyLength, 5);
  c->AddIndex(IndexOn("ByIdToo", {1}, false), false);
  EXPECT_EQ(c->GetIndexDefinition(2).KeyLength, 9);
  EXPECT_EQ(ErrorOf([&] { c->AddIndex(IndexOn("Empty", {}, false), false); }), OVDB_INVALIDKEY);
  c->Close(false);
  // Access is checked before anything else, the index name included.
  struct Refusal {
    bool exclusive, readOnly;
    uint16_t code;
  };
  // The lambdas hold c by reference, so the same four changes run against the cursor however the
  // loop below has reopened it.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"add", [&] { c->AddIndex(IndexOn("ByName", {2}, false), false); }},
      {"delete", [&] { c->DeleteIndex("ById"); }},
      {"delete an unknown name", [&] { c->DeleteIndex("Nope"); }},
      {"delete all", [&] { c->DeleteAllIndexes(); }},
  };
  // A shared cursor lacks exclusive access; an exclusive one opened read-only gets past that and
  // fails on writing. The unknown name gives the same two codes instead of OVDB_INVALIDINDEXNAME,
  // which shows that the name is looked up later.
  for (const Refusal& k : {Refusal{false, false, OVDB_NEEDEXCLACCESS}, Refusal{true, true, OVDB_OSEACCES}}) {
    c->Exclusive = k.exclusive;
    c->ReadOnly = k.readOnly;
    c->Open();
    for (const auto& [what, change] : changes) {
      SCOPED_TRACE(std::string(what) + (k.readOnly ? ", read-only" : ", shared"));
      EXPECT_EQ(ErrorOf(change), k.code);
    }
    EXPECT_EQ(c->GetSecondaryIndexCount(), 2);
    c->Close(false);
  }
}

TEST_F(CursorIndexTest, ProgressInStepsOverAThousandRows) {
  // A small cache: the rows pass through it many times over.
  engine_.Settings.MaxTableDataBufferSize = 2048;
  engine_.Settings.MaxTableIndexBufferSize = 8192;
  std::vector<std::pair<int32_t, std::string>> rows;
  // The IDs fall from 1000 to 1 while the rows are appended, so the primary index built on them
  // later really has to sort. The 37 different names give many equal keys.
  for (int32_t i = 1; i <= 1000; ++i) rows.emplace_back(1001 - i, "n" + std::to_string(i % 37));
  // Ten steps make 10 percent each; set before Staff() so that the cursor is created with it.
  Db().progressSteps = 10;
  auto c = Staff(rows);
  EXPECT_EQ(c->GetProgressStepPercent(), 10);
  std::vector<uint16_t> reported;
  c->SetProgressCallback(nullptr, [&](void*, uint16_t p) { reported.push_back(p); });
  c->AddIndex(IndexOn("ByName", {2}, false), false);
  EXPECT_EQ(reported, (std::vector<uint16_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  ExpectIndexesMatchRecords(*c);
  // Drops the reports of the first build, so that the final 100 must come from the primary index.
  reported.clear();
  c->AddPrimaryIndex(IndexOn("", {1}, true), false);
  EXPECT_EQ(reported.back(), 100);
  const std::vector<int32_t> ids = Ids(*c);
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  ExpectIndexesMatchRecords(*c);
}

// A walk through more leaves than the index cache holds takes the leaves
// it has passed for the next ones: the pages of another index read before
// it stay cached.
TEST_F(CursorIndexTest, AScanPastTheIndexCacheKeepsThePagesCachedBeforeIt) {
  engine_.Settings.MaxTableIndexBufferSize = 8192;
  std::vector<std::pair<int32_t, std::string>> rows;
  for (int32_t i = 1; i <= 3000; ++i) rows.emplace_back(i, "n" + std::to_string(i % 37));
  auto c = Staff(rows);
  c->AddIndex(IndexOn("ByName", {2}, false), false);
  c->AddPrimaryIndex(IndexOn("", {1}, true), false);
  TOVDBIndexFile& file = c->IndexFile();
  // Without this margin the leaves could all stay cached and the test would show nothing about
  // replacement.
  ASSERT_GT(c->GetIndexPageCount(), 4 * file.MaxBuffers()) << "the leaves exceed the cache";
  file.FlushWrites();  // every page clean: any may be replaced
  std::vector<uint8_t> r(c->GetRecordSize());
  // The second pass starts with a cache already filled by the leaves of the first, a different
  // state from a fresh one.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    c->SetIndexName("ByName");
    // This root is read, and so cached, before the long walk over the primary index; whether it is
    // still there afterwards is the point of the test.
    const int32_t other = file.GetRootPage(c->ActiveIndex());
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    ASSERT_NE(file.CachedBuffer(other), nullptr);
    c->SetIndexName("");
    int32_t expected = 0;
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t id = 0;
      c->GetField(1, r.data(), isNull, &id);
      // Counts along with the walk: a buffer reused too early would show up here as a wrong or
      // repeated ID.
      ASSERT_EQ(id, ++expected);
    }
    EXPECT_EQ(expected, 3000);
    EXPECT_NE(file.CachedBuffer(other), nullptr) << "the other index's root went with the leaves";
    EXPECT_LE(file.CachedCount(), file.CacheCapacity());
  }
}

TEST_F(CursorIndexTest, APrimaryIndexThatDropsRowsTakesTheirKeysOutOfEveryIndex) {
  // Cid repeats the 7 of Ann and is the row to go. The index on the name exists already when the
  // primary one is built, so the key for Cid must leave that tree too.
  auto c = Staff({{7, "Ann"}, {8, "Bob"}, {7, "Cid"}, {9, "Dan"}});
  c->AddIndex(IndexOn("ByName", {2}, false), false);
  c->AddPrimaryIndex(IndexOn("", {1}, true), false);
  EXPECT_FALSE(c->UsesDefaultPrimaryIndex());
  EXPECT_EQ(c->GetTotalRecordCount(), 3);
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{7, 8, 9}));
  c->SetIndexName("ByName");
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{7, 8, 9})) << "Cid's key went with its row";
  ExpectIndexesMatchRecords(*c);
  // Cid was the third record appended, and its slot now heads the list of free ones.
  EXPECT_EQ(c->GetFreeSlotHead(), 3);
}

TEST_F(CursorIndexTest, DeletingIndexes) {
  auto c = Staff({{3, "Cy"}, {1, "Al"}, {2, "Bo"}});
  c->AddIndex(IndexOn("ByName", {2}, false), false);
  c->AddIndex(IndexOn("ById", {1}, true), false);
  // Measured with both secondary indexes in place, as the yardstick for the reuse of pages at the
  // end.
  const int32_t pages = c->GetIndexPageCount();

  // The default primary index stays as it is.
  c->DeleteIndex("");
  EXPECT_TRUE(c->UsesDefaultPrimaryIndex());
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{3, 1, 2}));

  // Blanks around the name and its case do not matter.
  c->DeleteIndex("  byname ");
  // ById was number 2 and moves up to 1, so index numbers must not be kept across a deletion.
  EXPECT_EQ(c->GetSecondaryIndexCount(), 1);
  EXPECT_EQ(IndexName(c->GetIndexDefinition(1)), "ById");
  c->SetIndexName("ById");
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(ErrorOf([&] { c->DeleteIndex("ByName"); }), OVDB_INVALIDINDEXNAME);
  EXPECT_EQ(ErrorOf([&] { c->SetIndexName("ByName"); }), OVDB_INVALIDINDEXNAME);

  // By name the order is Al, Bo, Cy, that is 1, 2, 3. Deleting this index brings back the default
  // one and with it the order of appending, 3, 1, 2.
  c->AddPrimaryIndex(IndexOn("", {2}, true), false);
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{1, 2, 3}));
  c->DeleteIndex("");
  EXPECT_TRUE(c->UsesDefaultPrimaryIndex());
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{3, 1, 2})) << "rebuilt on RecordID";
  ExpectIndexesMatchRecords(*c);

  // Gives DeleteAllIndexes a primary index of the table's own to remove beside ById, so that it
  // has to rebuild the default one as well.
  c->AddPrimaryIndex(IndexOn("", {1}, true), false);
  c->DeleteAllIndexes();
  EXPECT_EQ(c->GetSecondaryIndexCount(), 0);
  EXPECT_TRUE(c->UsesDefaultPrimaryIndex());
  EXPECT_EQ(Ids(*c), (std::vector<int32_t>{3, 1, 2}));
  ExpectIndexesMatchRecords(*c);
  EXPECT_LE(c->GetIndexPageCount(), pages + 2) << "freed pages are reused";
}

TEST_F(CursorIndexTest, GoingToTheNthRecordOfATreeWithBranchPagesWithAndWithoutKeyCounts) {
  std::vector<std::pair<int32_t, std::string>> rows;
  // Appended from 300 down to 1, so the order of the records is the reverse of the order by name.
  // The leading zeros make text order equal to number order: n007 comes before n010, and the nth
  // name belongs to ID n.
  for (int32_t i = 300; i >= 1; --i) {
    char name[8];
    std::snprintf(name, sizeof name, "n%03d", i);
    rows.emplace_back(i, name);
  }
  auto c = Staff(rows);
  c->AddIndex(IndexOn("Counted", {2}, false), false);
  TOVDBIndexDescriptor uncounted = IndexOn("Uncounted", {2}, false);
  // The same keys, but without key counts in the tree; the record numbers must come out the same
  // on either index.
  uncounted.NoKeyStatistics = 1;
  c->AddIndex(uncounted, false);
  for (const char* index : {"Counted", "Uncounted"}) {
    SCOPED_TRACE(index);
    c->SetIndexName(index);
    ASSERT_NE(c->IndexFile().GetRootPage(c->ActiveIndex()), 0);
    for (const int32_t n : {1, 150, 300}) {
      EXPECT_TRUE(c->SetToRecordNumber(n)) << n;
      EXPECT_EQ(c->GetRecordNumber(), n);
      bool isNull = true;
      int32_t id = 0;
      c->GetField(1, c->CurrentRecord(), isNull, &id);
      EXPECT_EQ(id, n);
    }
    // One past the last record is refused and leaves the cursor at the end of the file.
    EXPECT_FALSE(c->SetToRecordNumber(301));
    EXPECT_TRUE(c->EOF_());
    const std::vector<int32_t> ids = Ids(*c);
    ASSERT_EQ(ids.size(), 300u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  }
  ExpectIndexesMatchRecords(*c);
}

TEST_F(CursorIndexTest, RangesCountsAndRecordNumbersWithAndWithoutKeyCounts) {
  // IDs 1 to 400: leaves under a root branch page.
  std::vector<std::pair<int32_t, std::string>> rows;
  for (int32_t i = 1; i <= 400; ++i) rows.emplace_back(i, "n");
  auto c = Staff(rows);
  c->AddIndex(IndexOn("Counted", {1}, true), false);
  TOVDBIndexDescriptor uncounted = IndexOn("Uncounted", {1}, true);
  uncounted.NoKeyStatistics = 1;
  c->AddIndex(uncounted, false);
  std::vector<uint8_t> from(c->GetRecordSize()), to(c->GetRecordSize()), r(c->GetRecordSize());
  auto id = [&](const uint8_t* record) {
    bool isNull = true;
    int32_t v = 0;
    c->GetField(1, record, isNull, &v);
    return v;
  };
  struct Range {
    int32_t start, end;
    int32_t count, first;  // the first ID walked (0: none)
  };
  // Both bounds belong to the range: 100 to 400 holds 301 IDs. Bounds outside the data are cut to
  // what exists, so 399 to 5000 finds 2 and -5 to 3 finds 3; a start above the end finds none.
  const Range ranges[] = {{100, 400, 301, 100}, {1, 400, 400, 1},  {399, 5000, 2, 399}, {-5, 3, 3, 1},
                          {250, 250, 1, 250},   {500, 600, 0, 0}, {300, 200, 0, 0}};
  for (const char* index : {"Counted", "Uncounted"}) {
    SCOPED_TRACE(index);
    c->SetIndexName(index);
    TOVDBPage* root = nullptr;
    ASSERT_TRUE(c->GetPage(c->ActiveIndex(), c->IndexFile().GetRootPage(c->ActiveIndex()), root));
    const bool branch = root->IsBranch();
    // The page is released before the assertion, which would otherwise leave the test with the
    // page still held.
    c->ReleasePage(root);
    ASSERT_TRUE(branch) << "the keys fill more than one page";
    for (const int32_t key : {1, 21, 250, 399, 400}) {
      SCOPED_TRACE("key " + std::to_string(key));
      c->InitRecord(from.data());
      c->PutField(1, from.data(), false, false, &key);
      ASSERT_TRUE(c->FindKey(false, from.data(), r.data(), 0, false, 0));
      EXPECT_EQ(id(r.data()), key);
      // IDs run from 1 to 400 without a gap, so the record number in this index equals the ID.
      EXPECT_EQ(c->GetRecordNumber(), key);
    }
    for (const Range& k : ranges) {
      SCOPED_TRACE(std::to_string(k.start) + " to " + std::to_string(k.end));
      c->InitRecord(from.data());
      c->PutField(1, from.data(), false, false, &k.start);
      c->InitRecord(to.data());
      c->PutField(1, to.data(), false, false, &k.end);
      c->SetRange(false, from.data(), 0, to.data(), 0);
      EXPECT_EQ(c->GetRecordCount(), k.count);
      // Its first and last rows, with their numbers.
      c->SetToBegin();
      if (k.count == 0) {
        EXPECT_NE(c->GetNextRecord(r.data()), 0);
      } else {
        ASSERT_EQ(c->GetNextRecord(r.data()), 0);
        EXPECT_EQ(id(r.data()), k.first);
        // Numbers count from the start of the range: with 100 to 400, ID 100 is record 1 and ID
        // 400 is record 301.
        EXPECT_EQ(c->GetRecordNumber(), 1);
        c->SetToEnd();
        ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
        EXPECT_EQ(id(r.data()), k.first + k.count - 1);
        EXPECT_EQ(c->GetRecordNumber(), k.count);
        // For 301 records the middle is 302 / 2 = 151, which is ID 100 + 151 - 1 = 250. For a
        // single record it is 1.
        const int32_t middle = (k.count + 1) / 2;
        EXPECT_TRUE(c->SetToRecordNumber(middle));
        EXPECT_EQ(id(c->CurrentRecord()), k.first + middle - 1);
      }
      c->ResetRange();
    }
    // With the range gone the count covers the whole table again.
    EXPECT_EQ(c->GetRecordCount(), 400);
  }
}

// ---- Full-text parameters ----

class TextParamsTest : public CursorIndexTest {};

TEST_F(TextParamsTest, DefaultsChangesThatSurviveReopeningAndCutWords) {
  // A new table already answers with the default words and character sets. The sets are compared
  // over their 32 bytes, one bit for each of 256 characters.
  auto c = Staff({{1, "Ann"}});
  TOVDBLocaleStringList defaults;
  TOVDBCharSet space{}, include{};
  GetDefaultTextIndexParams(defaults, space, include);
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), 22);
  EXPECT_EQ(c->GetTextIndexStopWords().Strings(0), defaults.Strings(0));
  EXPECT_EQ(std::memcmp(&space, c->GetTextIndexSpaceChars().data(), 32), 0);
  EXPECT_EQ(std::memcmp(&include, c->GetTextIndexIncludeChars().data(), 32), 0);

  TOVDBLocaleStringList words;
  words.Add("fax");
  words.Add(std::string(1500, 'w'));
  TOVDBCharSet newSpace{}, newInclude{};
  IncludeInCharSet(newSpace, ' ');
  IncludeInCharSet(newInclude, 'a');
  c->SetTextIndexParams(&words, newSpace, newInclude);
  // Reopening makes the values come from the index file and not from the cursor's memory.
  c->Close(false);
  c->Open();
  const TOVDBLocaleStringList& got = c->GetTextIndexStopWords();
  ASSERT_EQ(got.Count(), 2);
  EXPECT_EQ(got.IndexOf("fax") >= 0, true);
  EXPECT_EQ(got.IndexOf(std::string(1011, 'w')) >= 0, true) << "cut to the usable page size";
  EXPECT_EQ(c->GetTextIndexSpaceChars(), newSpace);
  EXPECT_EQ(c->GetTextIndexIncludeChars(), newInclude);

  // A second save reuses the chain.
  const int32_t pages = c->GetIndexPageCount();
  words.Clear();
  words.Add("one");
  c->SetTextIndexParams(&words, newSpace, newInclude);
  c->Close(false);
  c->Open();
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), 1);
  // The shorter list fits the pages already there, so saving must not lengthen the file.
  EXPECT_EQ(c->GetIndexPageCount(), pages);
  // A null list stands for no words at all; the defaults do not return after reopening.
  c->SetTextIndexParams(nullptr, {}, {});
  c->Close(false);
  c->Open();
  EXPECT_EQ(c->GetTextIndexStopWords().Count(), 0);
}

TEST_F(TextParamsTest, DamagedChainsGive8965) {
  // Chain page layout in the file: page N at 25088 + (N - 1) * 1024; its
  // data from 13 on.
  struct Case {
    // The offsets follow the stored order: the word count at 13, the first word's length at 17,
    // its text at 21. The word is abc, so the length of the set behind it lies at 13 + 4 + 4 + 3 =
    // 24. Numbers have their low byte first: 00 04 00 00 is 1024, above the usable 1011.
    const char* name;
    long offset;  // from the first chain page's start
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not a data page", 0, {2}},
      {"negative word count", 13, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"negative length", 17, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"length above the usable page", 17, {0x00, 0x04, 0x00, 0x00}},
      {"a value beyond the last page", 13, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"a set longer than 32 bytes", 13 + 4 + 4 + 3, {40, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Staff({{1, "Ann"}});
    TOVDBLocaleStringList words;
    words.Add("abc");
    c->SetTextIndexParams(&words, {}, {});
    c->Close(false);
    c->Open();
    const int32_t first = c->IndexFile().GetDataRootPage(kTextIndex);
    ASSERT_GT(first, 0);
    // Closed before the file is changed, so that the cursor cannot write its own pages over the
    // damage; the stream in turn is closed by its block before the table is opened again.
    c->Close(false);
    {
      std::fstream f(Path("staff.idx"), std::ios::binary | std::ios::in | std::ios::out);
      // With first at 5 and an offset of 13 the bytes go to 25088 + 4 * 1024 + 13 = 29197.
      f.seekp(25088 + (first - 1) * 1024L + k.offset);
      f.write(reinterpret_cast<const char*>(k.bytes.data()), static_cast<std::streamsize>(k.bytes.size()));
    }
    c->Open();
    std::string text;
    // Opening succeeds despite the damage; the parameters are read, and the error raised, when the
    // words are first asked for.
    EXPECT_EQ(ErrorOf([&] { c->GetTextIndexStopWords(); }, &text), OVDB_INDEXCORRUPT);
    EXPECT_NE(text.find("staff"), std::string::npos) << text;
    // Saving over the chain: a link to a page that is not a data page is
    // never written over.
    c->SetTextIndexParams(&words, {}, {});
    // The new parameters are written on closing, so that is where the damaged first page is
    // refused. In the other cases the page is still a data page and is simply overwritten. Either
    // way the cursor ends up closed.
    EXPECT_EQ(ErrorOf([&] { c->Close(false); }), k.offset == 0 ? OVDB_INDEXCORRUPT : 0);
    EXPECT_FALSE(c->IsOpen());
    std::filesystem::remove(Path("staff.dat"));
    std::filesystem::remove(Path("staff.idx"));
  }
}

}  // namespace
}  // namespace ov::dbengine
