// Searches and ranges of the cursor (FindKey, FindRecordByKey,
// FindNearestRecord, Locate through an index, SetRange), the keys of a
// condition's range with their stepping and completion, and record scans.
// Case tables on a small table, then random tables held against a model
// written from the values (not from their key bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/range_keys.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::IndexOn;
using test::TTestCursorDatabase;

constexpr uint32_t kGerman = 0x0407;
// Column numbers count from 1 in the order in which Make lists the fields. They go to PutField and
// GetField and into the index and Locate field lists, so they must change together with that list.
enum : int16_t { kId = 1, kName = 2, kNum = 3 };
constexpr int32_t kNameKeySize = 13;  // 12 characters and the terminator
// The value bytes alone. In a key a flag byte comes before them, so the part that holds Num takes
// 5 bytes and the part that holds Name takes 14.
constexpr int32_t kNumKeySize = 4;

// Serves both as a stored row and as search values. An empty optional means NULL, so {0, {}, 20}
// is a search for Num 20 in which ID and Name are only filler that an index on Num does not look
// at.
struct TRowValues {
  int32_t id;
  std::optional<std::string> name;
  std::optional<int32_t> num;
};

// Only the first field can be made descending here: the flags of further fields stay as IndexOn
// leaves them. An index on Num and Name with descending set therefore has Num descending and Name
// ascending.
TOVDBIndexDescriptor Index(const char* name, std::initializer_list<int16_t> fields, bool unique,
                           bool descending = false, bool caseInsensitive = false) {
  TOVDBIndexDescriptor d = IndexOn(name, fields, unique);
  d.DescendingFields[0] = descending ? 1 : 0;
  d.CaseInsensitive = caseInsensitive ? 1 : 0;
  return d;
}

// Members are destroyed in reverse order, so the database goes before its directory and before the
// engine. Cursors refer to the database and must be gone earlier, which holds for locals of a test
// and for members of a derived fixture.
class CursorSearchTest : public ::testing::Test {
 protected:
  // The locales' character orders come with the engine's start.
  void SetUp() override { engine_.Startup("ovdb.lck", {}); }
  // Opened at the first call, which comes after SetUp has started the engine. A test that resets
  // db_ gets a new database over the same directory at the next call.
  TTestCursorDatabase& Db() {
    if (!db_) db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    return *db_;
  }
  // "items": ID, Name (12), Num, with the indexes added and the rows
  // appended (RecordIDs ascend with the rows), open exclusively.
  std::unique_ptr<TOVDBCursor> Make(uint32_t locale, const std::vector<TOVDBIndexDescriptor>& indexes,
                                    const std::vector<TRowValues>& rows, const std::string& table = "items") {
    TOVDBTableDefinition d;
    d.Fields = test::Columns({{"ID", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 12}, {"Num", FIELD_INTEGER, 0}});
    d.LocaleID = locale;
    {
      // The manager lives in its own block and is closed there, because the cursor below opens the
      // same table exclusively.
      TOVDBTableManager t(Db().Files(), table);
      t.CreateFiles(d);
      t.Close(false, false);
    }
    auto c = std::make_unique<TOVDBCursor>(Db());
    c->SetTableName(table);
    c->Exclusive = true;
    c->Open();
    // The indexes come before the rows, so each append has to enter its keys in them. Their
    // position in the vector, counted from 1, is the number that SwitchToIndexNumber takes.
    for (const TOVDBIndexDescriptor& i : indexes) c->AddIndex(i, false);
    for (const TRowValues& r : rows) {
      std::vector<uint8_t> b = Record(*c, r);
      c->AppendRecord(b.data());
    }
    c->SetToBegin();
    return c;
  }
  // The ID is written even when it is just filler, so a search record has ID 0 and not NULL. For
  // Name and Num an empty optional turns into the null flag with a null data pointer.
  static void Fill(TOVDBCursor& c, uint8_t* b, const TRowValues& r) {
    c.PutField(kId, b, false, false, &r.id);
    c.PutField(kName, b, !r.name, false, r.name ? r.name->c_str() : nullptr);
    c.PutField(kNum, b, !r.num, false, r.num ? &*r.num : nullptr);
  }
  static std::vector<uint8_t> Record(TOVDBCursor& c, const TRowValues& r) {
    std::vector<uint8_t> b(c.GetRecordSize(), 0);
    Fill(c, b.data(), r);
    return b;
  }
  // The key of the values in the active index.
  static std::vector<uint8_t> Key(TOVDBCursor& c, const TRowValues& r) {
    // Record starts from zeroed bytes and sets no RecordID, so a key built here carries RecordID
    // 0. It sorts before the stored keys of the same value, which is why a search lands on the
    // first of several equal rows.
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    c.BuildKey(Record(c, r).data(), key.data());
    return key;
  }
  static int32_t Id(const uint8_t* record, TOVDBCursor& c) {
    bool isNull = true;
    int32_t id = 0;
    c.GetField(kId, record, isNull, &id);
    return isNull ? -1 : id;
  }
  static int32_t CurrentId(TOVDBCursor& c) { return Id(c.CurrentRecord(), c); }
  // The IDs from the cursor's position on, as GetNextRecord gives them.
  static std::vector<int32_t> Walk(TOVDBCursor& c) {
    std::vector<int32_t> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    // Any earlier position is given up: the walk begins at the first record of the active order,
    // or of the range when one is set. The limit of 5000 ends the loop should GetNextRecord never
    // stop giving records.
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0 && out.size() < 5000) out.push_back(Id(r.data(), c));
    return out;
  }
  static std::vector<int32_t> Members(const TOVDBSparseBitmap& set) {
    std::vector<int32_t> out;
    // FindNext moves n on to the next member after it and returns false when there is none.
    // Starting from 0 works because record numbers begin at 1.
    for (int32_t n = 0; set.FindNext(n);) out.push_back(n);
    return out;
  }
  // Translates record numbers into row IDs by reading each slot, so expectations can be written in
  // IDs. Every slot taken is released before the next one is fetched.
  static std::set<int32_t> Ids(TOVDBCursor& c, const TOVDBSparseBitmap& set) {
    std::set<int32_t> out;
    for (int32_t n = 0; set.FindNext(n);) {
      TOVDBBuffer* b = nullptr;
      EXPECT_TRUE(c.GetRecordSlot(n, false, false, b, kDirectionNone));
      out.insert(Id(b->Data(), c));
      c.ReleaseRecordSlot(b);
    }
    return out;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
};

// The small table of the case tables. RecordIDs follow the IDs.
const std::vector<TRowValues> kRows = {
    {1, "apple", 10}, {2, "banana", 20}, {3, "cherry", 20},     {4, "date", 20},
    {5, "apricot", 30}, {6, std::nullopt, 40}, {7, "cherryade", 50},
};
// These are the positions in kIndexes counted from 1; the two lists must keep the same order.
// Number 0 is the primary index.
enum : int { kByName = 1, kByNum = 2, kByNumDesc = 3, kByNameCI = 4 };
const std::vector<TOVDBIndexDescriptor> kIndexes = {
    Index("ByName", {kName}, true), Index("ByNum", {kNum}, false), Index("ByNumDesc", {kNum}, false, true),
    Index("ByNameCI", {kName}, false, false, true)};

TEST_F(CursorSearchTest, FindKeyCases) {
  struct Case {
    const char* what;
    int index;
    TRowValues key;
    // A field count of 0 stands for all fields of the index, and a partial length of 0 for the
    // whole text.
    int32_t fieldCount;
    uint16_t partial;
    bool nearest;
    bool found;
    // The position is checked after a failed search too. On ByName the order is NULL, apple,
    // apricot, banana, cherry, cherryade, date, so the missing "az" leaves the cursor on banana
    // (2), the first key above it.
    int32_t id;  // where the cursor stands
    bool eof;
  } cases[] = {
      {"the first of equal keys on an index that is not unique", kByNum, {0, {}, 20}, 0, 0, false, true, 2, false},
      {"nearest between two keys: the higher, not found", kByNum, {0, {}, 25}, 0, 0, true, false, 5, false},
      {"nearest above every key: the last record, EOF set", kByNum, {0, {}, 60}, 0, 0, true, false, 7, true},
      {"exact and missing: on the first key above", kByNum, {0, {}, 25}, 0, 0, false, false, 5, false},
      {"exact on a unique text index", kByName, {0, "cherry", {}}, 0, 0, false, true, 3, false},
      {"a partial length of 2 finds a text beginning with it", kByName, {0, "ap", {}}, 0, 2, false, true, 1, false},
      {"a partial prefix that no text has", kByName, {0, "az", {}}, 0, 2, false, false, 2, false},
      {"nearest on a unique index: the next text", kByName, {0, "b", {}}, 0, 0, true, false, 2, false},
      {"a shorter text is no exact match: on the last key below", kByName, {0, "cherr", {}}, 0, 0, false, false, 2,
       false},
      {"equal keys on a descending index: the lowest RecordID", kByNumDesc, {0, {}, 20}, 0, 0, false, true, 2, false},
      {"nearest on a descending index: the next lower value", kByNumDesc, {0, {}, 25}, 0, 0, true, false, 2, false},
      {"a NULL key finds the NULL row", kByName, {0, std::nullopt, {}}, 0, 0, false, true, 6, false},
  };
  auto c = Make(0, kIndexes, kRows);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->SwitchToIndexNumber(k.index);
    // Filled with a pattern so that a record FindKey did not write cannot pass for the expected
    // row.
    std::vector<uint8_t> out(c->GetRecordSize(), 0xEE);
    const std::vector<uint8_t> key = Key(*c, k.key);
    EXPECT_EQ(c->FindKey(true, key.data(), out.data(), k.partial, k.nearest, k.fieldCount), k.found);
    EXPECT_EQ(CurrentId(*c), k.id);
    EXPECT_EQ(Id(out.data(), *c), k.id) << "the out record is the current one";
    EXPECT_EQ(c->EOF_(), k.eof);
    // The same search from the record instead of a ready key.
    const std::vector<uint8_t> values = Record(*c, k.key);
    // With false as the first argument FindKey builds the key itself from the record. The out
    // record is optional, and both ways must end on the same row.
    EXPECT_EQ(c->FindKey(false, values.data(), nullptr, k.partial, k.nearest, k.fieldCount), k.found);
    EXPECT_EQ(CurrentId(*c), k.id);
  }
  // No key: false, and the cursor does not move.
  c->SwitchToIndexNumber(kByNum);
  const std::vector<uint8_t> key = Key(*c, {0, {}, 30});
  // The cursor is first put on a known row, ID 5 with Num 30, so that the failed call below can be
  // seen to leave it there.
  ASSERT_TRUE(c->FindKey(true, key.data(), nullptr, 0, false, 0));
  EXPECT_FALSE(c->FindKey(true, nullptr, nullptr, 0, false, 0));
  EXPECT_EQ(CurrentId(*c), 5);
}

TEST_F(CursorSearchTest, FindRecordByKeyAndFindNearestRecord) {
  auto c = Make(0, kIndexes, kRows);
  c->SwitchToIndexNumber(kByNum);
  // The record of ID 4 (Num 20) is found by its own key, RecordID and all,
  // and also by another record's with the same value (the RecordID is left out).
  std::vector<uint8_t> out(c->GetRecordSize(), 0);
  TRowValues row4 = kRows[3];
  std::vector<uint8_t> r = Record(*c, row4);
  // The RecordID is set by hand because Record leaves it 0. Rows are appended in ID order, so the
  // row with ID 4 also has RecordID 4.
  TOVDBCursor::SetRecordID(4, r.data());
  ASSERT_TRUE(c->FindRecordByKey(r.data(), out.data()));
  bool isNull = true;
  int32_t num = 0;
  c->GetField(kNum, out.data(), isNull, &num);
  // IDs 2, 3 and 4 all have Num 20, so the check is on the value and on agreement with the cursor,
  // not on one particular ID.
  EXPECT_EQ(num, 20) << "a record with the value";
  EXPECT_EQ(Id(out.data(), *c), CurrentId(*c));
  r = Record(*c, {0, {}, 35});
  EXPECT_FALSE(c->FindRecordByKey(r.data(), out.data()));

  struct Case {
    const char* what;
    TRowValues values;
    int32_t fieldCount;
    // The value FindNearestRecord returns, which does not mean "an equal value exists": Num 20 is
    // in the table and still gives false with RecordID 0, while 99, above every key, gives true
    // with the cursor on the last record.
    bool positioned;
    int32_t id;
  } cases[] = {
      {"a value between keys: the higher", {0, {}, 25}, 0, false, 5},
      {"an equal value with a RecordID below every one", {0, {}, 20}, 0, false, 2},
      {"above every key: the last record", {0, {}, 99}, 0, true, 7},
      {"below every key: the first record", {0, {}, 5}, 0, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    r = Record(*c, k.values);
    EXPECT_EQ(c->FindNearestRecord(r.data(), k.fieldCount), k.positioned);
    EXPECT_EQ(CurrentId(*c), k.id);
  }
  // Fewer fields than the index has: the rest completed low.
  auto two = Make(0, {Index("NumName", {kNum, kName}, false)}, kRows, "pairs");
  two->SwitchToIndexNumber(1);
  // With a field count of 1 the Name is ignored: {"zzz", 20} lands on banana (2), the first row
  // with Num 20. Were "zzz" compared as well, the search would pass date (4) and stop at ID 5.
  const Case fewer[] = {
      {"the first field equal: positioned, on its first record", {0, "zzz", 20}, 1, true, 2},
      {"the first field between keys: the next, not positioned", {0, "a", 25}, 1, false, 5},
      {"both fields: the full key nearest", {0, "cherry", 20}, 0, false, 3},
  };
  for (const Case& k : fewer) {
    SCOPED_TRACE(k.what);
    r = Record(*two, k.values);
    EXPECT_EQ(two->FindNearestRecord(r.data(), k.fieldCount), k.positioned);
    EXPECT_EQ(CurrentId(*two), k.id);
  }
}

TEST_F(CursorSearchTest, SetRangeCases) {
  struct Case {
    const char* what;
    int index;
    // An empty optional is handed to SetRange as a null pointer. A missing end becomes the zero
    // key, which sorts below "date", so that range is empty rather than open to the top.
    std::optional<TRowValues> start, end;
    // In the order the walk gives them, not merely as a set. Among equal keys the RecordIDs ascend
    // even on a descending index, so Num 40 down to 20 reads 6, 5, 2, 3, 4.
    std::vector<int32_t> ids;
  } cases[] = {
      {"text from x to y keeps both ends, not a longer text beginning with y", kByName, TRowValues{0, "banana", {}},
       TRowValues{0, "cherry", {}}, {2, 3}},
      {"an index that is not unique keeps every RecordID of the ends", kByNum, TRowValues{0, {}, 20},
       TRowValues{0, {}, 30}, {2, 3, 4, 5}},
      {"start above end: empty", kByNum, TRowValues{0, {}, 30}, TRowValues{0, {}, 20}, {}},
      {"start and end between two keys: empty", kByNum, TRowValues{0, {}, 21}, TRowValues{0, {}, 29}, {}},
      {"a descending index runs from the higher value", kByNumDesc, TRowValues{0, {}, 40}, TRowValues{0, {}, 20},
       {6, 5, 2, 3, 4}},
      {"no start: from the NULL keys", kByName, std::nullopt, TRowValues{0, "apricot", {}}, {6, 1, 5}},
      {"no end: the zero key ends it", kByName, TRowValues{0, "date", {}}, std::nullopt, {}},
  };
  auto c = Make(0, kIndexes, kRows);
  // Without a range a descending index runs from its highest value, NULL last.
  c->SwitchToIndexNumber(kByNumDesc);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{7, 6, 5, 2, 3, 4, 1}));
  c->SwitchToIndexNumber(kByName);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{6, 1, 5, 2, 3, 7, 4}));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->SwitchToIndexNumber(k.index);
    std::vector<uint8_t> start, end;
    if (k.start) start = Record(*c, *k.start);
    if (k.end) end = Record(*c, *k.end);
    c->SetRange(false, k.start ? start.data() : nullptr, 0, k.end ? end.data() : nullptr, 0);
    EXPECT_EQ(c->GetRecordCount(), static_cast<int32_t>(k.ids.size()));
    if (k.ids.empty()) {
      // An empty range shows both flags at once, since there is no record to stand on.
      EXPECT_TRUE(c->BOF() && c->EOF_());
    }
    EXPECT_EQ(Walk(*c), k.ids);
    // Record numbers count from the range's first record.
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    for (int32_t n = 1; c->GetNextRecord(r.data()) == 0 && n < 10; ++n) EXPECT_EQ(c->GetRecordNumber(), n);
    // The cursor is shared by all cases, so the range is dropped before the next one. The count of
    // 7 shows that the whole table is visible again.
    c->ResetRange();
    EXPECT_EQ(c->GetRecordCount(), 7);
  }
  // Ready keys with fewer fields: completed low and high.
  c->SwitchToIndexNumber(kByName);
  // Only banana lies between the bare keys "b" and "c". The end is not stretched to texts that
  // begin with "c", so cherry, which sorts above "c", stays outside.
  std::vector<uint8_t> a = Key(*c, {0, "b", {}}), b = Key(*c, {0, "c", {}});
  c->SetRange(true, a.data(), 0, b.data(), 0);
  EXPECT_EQ(Walk(*c), (std::vector<int32_t>{2})) << "a unique index with every field: the keys as given";

  // Searches inside a range stay in it.
  c->SwitchToIndexNumber(kByNum);
  a = Record(*c, {0, {}, 20});
  b = Record(*c, {0, {}, 30});
  c->SetRange(false, a.data(), 0, b.data(), 0);
  // The range holds Num 20, 20, 20 and 30, that is IDs 2 to 5. Values 10 and 40 are in the table
  // but outside the range, so they count as not found and the cursor stops at the nearer end: ID 2
  // for 10, ID 5 for 40.
  struct Search {
    int32_t num;
    bool found;
    int32_t id;
  } searches[] = {{10, false, 2}, {40, false, 5}, {30, true, 5}, {20, true, 2}};
  for (const Search& k : searches) {
    SCOPED_TRACE(k.num);
    const std::vector<uint8_t> key = Key(*c, {0, {}, k.num});
    EXPECT_EQ(c->FindKey(true, key.data(), nullptr, 0, true, 0), k.found);
    EXPECT_EQ(CurrentId(*c), k.id);
  }
  c->ResetRange();
}

TEST_F(CursorSearchTest, RangeKeysOfConditions) {
  struct Case {
    const char* what;
    uint32_t locale;
    int index;
    int op;
    TRowValues value;
    uint16_t partial;
    // Only Name has a NULL, in row 6. No Num is NULL, so a condition on numbers that comes down to
    // "= NULL" gives the empty set, and "> NULL" gives all seven rows.
    std::set<int32_t> ids;
  } cases[] = {
      {"> on a descending index: the keys sorting before the value", 0, kByNumDesc, kOpGreater, {0, {}, 20}, 0,
       {5, 6, 7}},
      {"< on a descending index", 0, kByNumDesc, kOpLess, {0, {}, 30}, 0, {1, 2, 3, 4}},
      {"> on text steps past the equal key (byte order)", 0, kByName, kOpGreater, {0, "cherry", {}}, 0, {4, 7}},
      {"> on text steps past the equal key (a locale)", kGerman, kByName, kOpGreater, {0, "cherry", {}}, 0, {4, 7}},
      {">= on text", kGerman, kByName, kOpGreaterOrEqual, {0, "cherry", {}}, 0, {3, 4, 7}},
      {"< on text includes the NULL key", 0, kByName, kOpLess, {0, "apricot", {}}, 0, {1, 6}},
      {"= with a partial length", kGerman, kByName, kOpEqual, {0, "ap", {}}, 2, {1, 5}},
      {"> with a partial length passes every text with the prefix", 0, kByName, kOpGreater, {0, "ch", {}}, 2, {4}},
      {"<= NULL on numbers is = NULL", 0, kByNum, kOpLessOrEqual, {0, {}, std::nullopt}, 0, {}},
      {"> NULL on numbers: every value", 0, kByNum, kOpGreater, {0, {}, std::nullopt}, 0, {1, 2, 3, 4, 5, 6, 7}},
      {"< on numbers leaves NULL out", 0, kByNum, kOpLess, {0, {}, 20}, 0, {1}},
      {"< NULL on numbers: nothing", 0, kByNum, kOpLess, {0, {}, std::nullopt}, 0, {}},
      {"> the highest integer: nothing", 0, kByNum, kOpGreater, {0, {}, INT32_MAX}, 0, {}},
      {"< the lowest integer: nothing", 0, kByNum, kOpLess, {0, {}, INT32_MIN}, 0, {}},
      {"> the highest integer, descending: nothing", 0, kByNumDesc, kOpGreater, {0, {}, INT32_MAX}, 0, {}},
      {"< the lowest integer, descending: nothing", 0, kByNumDesc, kOpLess, {0, {}, INT32_MIN}, 0, {}},
      {">= the lowest integer: every value", 0, kByNum, kOpGreaterOrEqual, {0, {}, INT32_MIN}, 0,
       {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The cursor of the previous case went out of scope with its iteration, so nothing refers to
    // the database any more. Make then opens a new one and creates the table again, with the
    // locale of this case.
    db_.reset();
    auto c = Make(k.locale, kIndexes, kRows, k.locale ? "witems" : "items");
    c->SwitchToIndexNumber(k.index);
    // BuildRangeKeys works in place: start goes in holding the key of the value, and both buffers
    // come back as the bounds of the range. In the call the end buffer stands before the start
    // buffer, which is easy to swap by mistake.
    std::vector<uint8_t> start = Key(*c, k.value), end(kKeyBufferSize, 0);
    const bool isNull = k.index == kByName ? !k.value.name : !k.value.num;
    const uint8_t type = k.index == kByName ? FIELD_STRING : FIELD_INTEGER;
    const int32_t size = k.index == kByName ? kNameKeySize : kNumKeySize;
    c->BuildRangeKeys(k.op, type, false, isNull, end.data(), start.data(), k.partial, size);
    TOVDBSparseBitmap set;
    // The size has to be set before the set is filled; it covers the physical record numbers,
    // because these are what BuildKeyRangeBitmap puts in.
    set.Size = c->GetPhysicalRecordCount();
    c->BuildKeyRangeBitmap(start.data(), end.data(), set);
    EXPECT_EQ(Ids(*c, set), k.ids);
    c->Close(false);
  }
}

TEST_F(CursorSearchTest, LowestAndHighestKeysAndTheirCompletion) {
  auto c = Make(kGerman, {Index("NumName", {kNum, kName}, false, true)}, kRows, "witems");
  // The table's entries for the bytes 0 and 255 are the values expected as lowest and highest fill
  // of text bytes. If the last one were 255, text and number bytes would be filled alike and the
  // test could not tell one rule from the other.
  const TOVDBCharOrderTable& order = engine_.FindLocale(kGerman);
  const uint8_t first = order[0], last = order[255];
  ASSERT_NE(last, 255) << "the locale's order, not the byte order";
  // Writes a key as runs of equal bytes: {{1, 1}, {4, 255}} is one byte 1 followed by four bytes
  // 255.
  auto bytes = [](std::initializer_list<std::pair<int, uint8_t>> runs) {
    std::vector<uint8_t> out;
    for (const auto& [n, b] : runs) out.insert(out.end(), static_cast<size_t>(n), b);
    return out;
  };
  struct Case {
    const char* what;
    int index;
    // Full keys including the RecordID: 23 bytes for the first index (1 + 4 + 1 + 13 + 4) and 68
    // for the full-text key (3 + 61 + 4). A descending field has its extremes turned round, so its
    // lowest key is flag 1 with bytes 255.
    std::vector<uint8_t> lowest, highest;
  } cases[] = {
      // Num descending (flag, 4 bytes), Name ascending (flag, 13 bytes), RecordID.
      {"a descending number before an ascending text", 1,
       bytes({{1, 1}, {4, 255}, {1, 0}, {13, first}, {4, 0}}), bytes({{1, 0}, {4, 0}, {1, 1}, {13, last}, {4, 255}})},
      // Column and field (3 bytes), the word (61), the RecordID (4).
      {"the full-text key", kTextIndex, bytes({{3, 0}, {61, first}, {4, 0}}), bytes({{3, 255}, {61, last}, {4, 255}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c->SelectIndex(k.index);
    const size_t kl = static_cast<size_t>(c->ActiveIndexInfo().KeyLength);
    ASSERT_EQ(kl, k.lowest.size());
    std::vector<uint8_t> key(kl, 0xAA);
    c->SetLowestKey(key.data());
    EXPECT_EQ(key, k.lowest);
    // Runs on the buffer that still holds the lowest key, so a byte that SetHighestKey skipped
    // would show up as a leftover.
    c->SetHighestKey(key.data());
    EXPECT_EQ(key, k.highest);
    // Completion keeps the bytes before its start; on the full-text key it
    // fills only the word.
    for (const int32_t from : {0, 3, 6, 40, 64}) {
      SCOPED_TRACE(from);
      std::vector<uint8_t> low(kl, 0xAA), high(kl, 0xAA);
      c->PadKeyLow(low.data(), from);
      c->PadKeyHigh(high.data(), from);
      for (size_t i = 0; i < kl; ++i) {
        // On the full-text key a start of 40 fills bytes 40 to 63 and a start of 64 fills none,
        // since the RecordID begins there; a start of 0 leaves the first 3 bytes alone. In the
        // 23-byte key the starts 40 and 64 lie past the end and nothing may change.
        const bool filled = static_cast<int32_t>(i) >= from && (k.index != kTextIndex || (i >= 3 && i < 64));
        ASSERT_EQ(low[i], filled ? k.lowest[i] : 0xAA) << i;
        ASSERT_EQ(high[i], filled ? k.highest[i] : 0xAA) << i;
      }
    }
  }
  // The loop ends on the full-text index, so an ordinary index is made active again before the
  // cursor goes away.
  c->SelectIndex(1);
}

TEST_F(CursorSearchTest, LocateThroughAFittingIndex) {
  std::vector<TRowValues> rows = kRows;
  // Without regard to case this row equals ID 3, so "CHERRY" has two matches. The tests below
  // expect the one with the lower RecordID.
  rows.push_back({8, "Cherry", 60});
  // Name leads only the case-insensitive index: the unique one goes.
  std::vector<TOVDBIndexDescriptor> indexes = {Index("ByNum", {kNum}, false),
                                               Index("ByNameCI", {kName}, false, false, true),
                                               Index("ByNumName", {kNum, kName}, false)};
  auto c = Make(0, indexes, rows);
  // The lists end with a 0, but the count passed beside them decides how many columns are
  // searched.
  const uint16_t name[] = {kName, 0};
  const uint16_t numName[] = {kNum, kName, 0};
  const uint16_t idName[] = {kId, kName, 0};
  int index = -1;
  EXPECT_TRUE(c->FindIndexForLocate(1, name, index, false, true));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(c->FindIndexForLocate(1, name, index, false, false)) << "case counts: the index does not fit";
  EXPECT_FALSE(c->FindIndexForLocate(2, idName, index, false, false)) << "two columns that lead no index";
  // With a count of 1 only Num is looked for, though the list goes on. Both ByNum (1) and
  // ByNumName (3) begin with it, and the first is taken.
  EXPECT_TRUE(c->FindIndexForLocate(1, numName, index, false, false)) << "more key fields are allowed";
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(c->FindIndexForLocate(2, numName, index, false, false));
  EXPECT_EQ(index, 3);
  // Descending flags count only when asked for.
  TOVDBIndexDescriptor search = Index("", {kNum}, false, true);
  // The third argument says whether the descending flags must agree, the fourth whether the index
  // may have more fields than the search. The same pair fits or fails by the third argument alone.
  EXPECT_TRUE(c->IndexMatchesLocate(search, c->GetIndexDefinition(1), false, true));
  EXPECT_FALSE(c->IndexMatchesLocate(search, c->GetIndexDefinition(1), true, true));
  EXPECT_FALSE(c->IndexMatchesLocate(Index("", {kNum}, false), c->GetIndexDefinition(3), false, false))
      << "more key fields not allowed";

  // Active order: the primary index (RecordIDs). "CHERRY" case-insensitively
  // is found through the other index and again in the active order.
  c->SwitchToIndexNumber(0);
  std::vector<uint8_t> values = Record(*c, {0, "CHERRY", {}});
  std::vector<uint8_t> out(c->GetRecordSize(), 0);
  ASSERT_TRUE(c->Locate(1, name, out.data(), 0, true, values.data()));
  EXPECT_EQ(Id(out.data(), *c), 3);
  EXPECT_EQ(c->ActiveIndex(), 0) << "the active index is put back";
  EXPECT_EQ(c->GetRecordNumber(), 3) << "the cursor stands on the row in the active order";
  std::vector<uint8_t> r(c->GetRecordSize());
  // Reading on proves which order the cursor is in: after ID 3 the primary index gives ID 4,
  // whereas the name index would give ID 8, the other "cherry".
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  EXPECT_EQ(Id(r.data(), *c), 4);
  // A partial length of 3: the first text beginning with "CHE" in that index.
  values = Record(*c, {0, "CHE", {}});
  ASSERT_TRUE(c->Locate(1, name, out.data(), 3, true, values.data()));
  EXPECT_EQ(Id(out.data(), *c), 3);
  // Not found: false, the cursor back on the record it stood on.
  c->SetToRecordNumber(5);
  values = Record(*c, {0, "fig", {}});
  EXPECT_FALSE(c->Locate(1, name, out.data(), 0, true, values.data()));
  EXPECT_EQ(CurrentId(*c), 5);
  // Two fields through the two-field index, while it is the active one.
  c->SwitchToIndexNumber(3);
  values = Record(*c, {0, "date", 20});
  ASSERT_TRUE(c->Locate(2, numName, out.data(), 0, false, values.data()));
  EXPECT_EQ(Id(out.data(), *c), 4);
  // From physical order.
  c->SwitchToIndexNumber(kPhysicalOrder);
  values = Record(*c, {0, {}, 50});
  const uint16_t num[] = {kNum, 0};
  ASSERT_TRUE(c->Locate(1, num, out.data(), 0, false, values.data()));
  // The rows were appended in order to a new table, so the row with Num 50 lies in slot 7.
  EXPECT_EQ(c->GetPhysicalRecordNumber(), 7);
  EXPECT_EQ(c->ActiveIndex(), kPhysicalOrder);
  // Without a fitting index (case-sensitive, and only a case-insensitive
  // index leads with the name) the records are scanned.
  c->SwitchToIndexNumber(0);
  values = Record(*c, {0, "cherry", {}});
  // The scan compares with case, so ID 3 matches and "Cherry" in row 8 does not.
  ASSERT_TRUE(c->Locate(1, name, out.data(), 0, false, values.data()));
  EXPECT_EQ(Id(out.data(), *c), 3);
  // A range on another index also means a scan, inside the range only.
  c->SwitchToIndexNumber(1);
  std::vector<uint8_t> a = Record(*c, {0, {}, 10}), b = Record(*c, {0, {}, 20});
  // The range covers Num 10 to 20, that is IDs 1 to 4. Of the two rows that match "CHERRY" only ID
  // 3 is inside; ID 8 has Num 60.
  c->SetRange(false, a.data(), 0, b.data(), 0);
  values = Record(*c, {0, "CHERRY", {}});
  ASSERT_TRUE(c->Locate(1, name, out.data(), 0, true, values.data()));
  EXPECT_EQ(Id(out.data(), *c), 3);
  values = Record(*c, {0, "CHERRYADE", {}});
  EXPECT_FALSE(c->Locate(1, name, out.data(), 0, true, values.data())) << "50 is outside the range";
  EXPECT_EQ(CurrentId(*c), 3);
  EXPECT_EQ(c->ActiveIndex(), 1);
  EXPECT_FALSE(c->Locate(1, name, out.data(), 0, true, nullptr)) << "no values record";
}

// The callback's view of a scan: the record numbers it was called with.
struct TScanLog {
  std::vector<int32_t> numbers;
  // Row IDs start at 1, so 0 in this field or the next means that no row raises an error.
  int32_t failId = 0;    // this row fails by raising 8708
  int32_t raiseId = 0;   // this row raises 9729
  bool evenOnly = false; // only even IDs pass
};

bool ScanCallback(void* context, TOVDBCursor& c, uint16_t size, int32_t number, const uint8_t* record) {
  auto& log = *static_cast<TScanLog*>(context);
  EXPECT_EQ(size, c.GetRecordSize());
  // The number is logged before either error can be raised, so a failing row still counts as
  // tested. That is why the 8708 case expects 1, 3 and 5 as tested but only 1 and 5 as left.
  log.numbers.push_back(number);
  bool isNull = true;
  int32_t id = 0;
  c.GetField(kId, record, isNull, &id);
  if (id == log.failId) GetEngineManager()->RaiseError(OVDB_KEYORRECDELETED, TOVDBErrorContext{});
  if (id == log.raiseId) GetEngineManager()->RaiseError(OVDB_KEYVIOL, TOVDBErrorContext{});
  return !log.evenOnly || id % 2 == 0;
}

TEST_F(CursorSearchTest, ScansTestTheirRecordsWithTheCallback) {
  auto c = Make(0, {}, kRows);
  // Slot 4 is deleted under the scans.
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(c->GetRecordSlot(4, false, false, b, kDirectionNone));
  // The status byte is changed in the buffer itself, without a delete call on the cursor. The slot
  // still counts as a physical record, so the scans meet it and have to skip it themselves.
  b->Data()[kRecordStatus] = kRecordDeleted;
  b->Modified = true;
  c->ReleaseRecordSlot(b);
  struct Case {
    const char* what;
    int mode;
    // What the set holds before the scan. Mode 0 starts from an empty set and adds the rows that
    // pass; kScanMembers only takes rows away.
    std::vector<int32_t> members;
    TScanLog log;
    std::vector<int32_t> tested, left;
  } cases[] = {
      {"mode 10 over three members tests exactly those", kScanMembers, {1, 3, 5}, {}, {1, 3, 5}, {1, 3, 5}},
      {"8708 takes the record out and the scan goes on", kScanMembers, {1, 3, 5}, {{}, 3}, {1, 3, 5}, {1, 5}},
      {"another mode tests every record; the deleted one leaves", 0, {}, {{}, 0, 0, true}, {1, 2, 3, 5, 6, 7},
       {2, 6}},
      {"a deleted member leaves without a test", kScanMembers, {2, 4}, {}, {2}, {2}},
  };
  // Not const, because ScanCallback writes to the log of the case through the context pointer.
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    TOVDBSparseBitmap set;
    set.Size = c->GetPhysicalRecordCount();
    for (int32_t n : k.members) set.Include(n);
    c->ScanFilterIntoBitmap(set, nullptr, ScanCallback, &k.log, k.mode);
    EXPECT_EQ(k.log.numbers, k.tested);
    EXPECT_EQ(Members(set), k.left);
  }
  // Any other error passes on.
  TScanLog raising{{}, 0, 2};
  TOVDBSparseBitmap set;
  set.Size = c->GetPhysicalRecordCount();
  EXPECT_EQ(ErrorOf([&] { c->ScanFilterIntoBitmap(set, nullptr, ScanCallback, &raising, 0); }), OVDB_KEYVIOL);
  // Deleted members leave the set; numbers past the file too.
  TOVDBSparseBitmap all;
  // Seven physical records plus 3 make a set of the numbers 1 to 10. Slot 4 has to go as deleted,
  // and 8 to 10 because the file has no such records.
  all.Size = c->GetPhysicalRecordCount() + 3;
  all.IncludeAll();
  c->RemoveDeletedFromBitmap(all);
  EXPECT_EQ(Members(all), (std::vector<int32_t>{1, 2, 3, 5, 6, 7}));
}

TEST_F(CursorSearchTest, AScanGivesTheTableToAWriterInAnotherProcessBetweenItsSteps) {
  // Creates the table and closes it again, so that both processes can open it shared.
  Make(0, {}, kRows)->Close(false);
  const std::string dir = tmp_.path();
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    auto childDb = std::make_shared<test::TTestDatabase>(dir);
    // A refused lock has to be reported at once. The parent waits for the answer in the middle of
    // its scan, so a lock it holds could not be released while the child tried again.
    childDb->settings.LockRetryCount = 0;
    auto clock = std::make_shared<test::TFakeClock>();
    childDb->Open(clock.get());
    auto table = std::make_shared<TOVDBTableManager>(*childDb, "items");
    table->Open(false, false);
    // The handler outlives the function that builds it, so it holds the database, the clock and
    // the table by shared pointers. The database was given only the bare clock pointer.
    return [childDb, clock, table](const std::string&) -> std::string {
      // The reply is the error number as text; "0" means that the write lock was granted and given
      // back.
      return std::to_string(ErrorOf([&] {
        table->WriteLockRefresh();
        table->WriteUnlock();
      }));
    };
  });
  struct Case {
    const char* what;
    uint16_t maxReadLocks;
    bool strict;
    // With a limit of 2 the first step covers records 1 to 3: a request at record 2 falls inside
    // it and is refused, one at record 5 comes after the lock has been given up once and succeeds.
    int32_t askAt;  // the writer tries while this record is tested
    bool writerGetsIn;
  } cases[] = {
      {"every record a step: the writer gets in", 100, false, 3, true},
      {"steps of 3 records: not inside the first step", 2, false, 2, false},
      {"steps of 3 records: after the first step", 2, false, 5, true},
      {"strict change detection keeps the read lock", 100, true, 5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    engine_.Settings.TableMaxReadLockCount = k.maxReadLocks;
    Db().Files().settings.StrictChangeDetection = k.strict;
    TOVDBCursor c(Db());
    c.SetTableName("items");
    c.Open();
    // The records in the cache first: a cache miss takes the read lock again
    // (the change check), which would hide the scan's own steps.
    EXPECT_EQ(Walk(c).size(), 7u);
    // Shows that the child can get the lock at all, so a refusal further down comes from the read
    // lock of this cursor.
    ASSERT_EQ(child.Ask("write"), "0") << "nothing holds the table yet";
    c.ReadLockWithRefresh();  // the caller's read access, as a filter takes it
    std::string reply;
    auto ask = [&](void*, TOVDBCursor& cur, uint16_t, int32_t number, const uint8_t*) {
      if (number == k.askAt) reply = child.Ask("write");
      (void)cur;
      return true;
    };
    TOVDBSparseBitmap set;
    set.Size = c.GetPhysicalRecordCount();
    c.ScanFilterIntoBitmap(set, nullptr, ask, nullptr, 0);
    EXPECT_EQ(reply == "0", k.writerGetsIn) << reply;
    // All seven rows pass, so the set must be complete even when a writer has come in between two
    // steps. The EndRead below pairs with ReadLockWithRefresh above.
    EXPECT_EQ(set.Count(), 7);
    c.EndRead();
    c.Close(false);
  }
  engine_.Settings.TableMaxReadLockCount = 100;
}

// ---- Random tables against a model ----

struct TPropertyConfig {
  const char* what;
  uint32_t locale;
};

// GoogleTest finds this by argument-dependent lookup and prints the description in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TPropertyConfig& c, std::ostream* out) { *out << c.what; }

// Keeps the rows twice: in the table and as plain values in rows_. Build has to run first in each
// test; after that the expected results come from CompareValue and Selects over rows_, so a fault
// in the key bytes cannot hide in both sides.
class CursorSearchPropertyTest : public CursorSearchTest, public ::testing::WithParamInterface<TPropertyConfig> {
 protected:
  // The number must equal the position in models_ counted from 1, because Build adds the indexes
  // in that order.
  struct TIndexModel {
    int number;
    int16_t column;
    bool descending;
    bool unique;
  };
  // Name and Num twice each (ascending, descending, not unique), ID unique.
  const std::vector<TIndexModel> models_ = {
      {1, kNum, false, false}, {2, kNum, true, false}, {3, kName, false, false}, {4, kName, true, false},
      {5, kId, false, true}};

  void Build(uint32_t locale) {
    locale_ = locale;
    // IDs run from -100 to 99 in random order, and 160 of the 200 are used. They cannot collide on
    // the unique index, some searches miss, and ID order differs from RecordID order.
    std::vector<int32_t> ids(200);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(i) - 100;
    std::shuffle(ids.begin(), ids.end(), rng_);
    for (size_t i = 0; i < 160; ++i) rows_.push_back({ids[i], RandomName(), RandomNum()});
    std::vector<TOVDBIndexDescriptor> indexes;
    for (const TIndexModel& m : models_)
      indexes.push_back(Index(("I" + std::to_string(m.number)).c_str(), {m.column}, m.unique, m.descending));
    c_ = Make(locale, indexes, rows_);
    // Each record's ID, read once: the sets below are many.
    const int32_t physical = c_->GetPhysicalRecordCount();
    // One entry more than there are records: numbers start at 1, so entry 0 is not used.
    idOfRecord_.assign(static_cast<size_t>(physical) + 1, 0);
    for (int32_t n = 1; n <= physical; ++n) {
      TOVDBBuffer* b = nullptr;
      ASSERT_TRUE(c_->GetRecordSlot(n, false, false, b, kDirectionNone));
      idOfRecord_[static_cast<size_t>(n)] = Id(b->Data(), *c_);
      c_->ReleaseRecordSlot(b);
    }
  }
  std::set<int32_t> SetIds(const TOVDBSparseBitmap& set) const {
    std::set<int32_t> out;
    for (int32_t n = 0; set.FindNext(n);) {
      EXPECT_LT(static_cast<size_t>(n), idOfRecord_.size());
      if (static_cast<size_t>(n) < idOfRecord_.size()) out.insert(idOfRecord_[static_cast<size_t>(n)]);
    }
    return out;
  }
  std::optional<std::string> RandomName() {
    if (rng_() % 8 == 0) return std::nullopt;
    // Letters whose order differs between byte order and the locale.
    static const char* const letters[] = {"a", "B", "\xE4", "c", "Z", "\xE9", "e", "b"};
    // An empty text is stored as NULL: at least one letter.
    std::string s;
    // One to three letters out of eight give many equal texts and many that are the beginning of
    // others, such as "a" and "ab", where partial lengths and neighbouring keys matter.
    const size_t n = 1 + rng_() % 3;
    for (size_t i = 0; i < n; ++i) s += letters[rng_() % 8];
    return s;
  }
  std::optional<int32_t> RandomNum() {
    if (rng_() % 8 == 0) return std::nullopt;
    // Only 31 values, -15 to 15, for 160 rows, so equal keys are sure to occur and their RecordID
    // order gets tested.
    return static_cast<int32_t>(rng_() % 31) - 15;
  }
  // IDs from -110 to 109 reach past both ends of the stored ones, so searches below the first and
  // above the last key come up as well.
  TRowValues RandomValues() { return {static_cast<int32_t>(rng_() % 220) - 110, RandomName(), RandomNum()}; }

  // NULL below every value; texts by the table's collation, over the first
  // Partial characters when that is not 0.
  int CompareValue(int16_t column, const TRowValues& a, const TRowValues& b, uint16_t partial = 0) const {
    if (column == kId) return (a.id > b.id) - (a.id < b.id);
    if (column == kNum) {
      // Reached when at least one side is NULL: both NULL give 0, a NULL against a value gives -1,
      // a value against NULL gives 1.
      if (!a.num || !b.num) return (a.num.has_value() ? 1 : 0) - (b.num.has_value() ? 1 : 0);
      return (*a.num > *b.num) - (*a.num < *b.num);
    }
    if (!a.name || !b.name) return (a.name.has_value() ? 1 : 0) - (b.name.has_value() ? 1 : 0);
    if (locale_ != 0) return LocaleCompareText(locale_, a.name->c_str(), b.name->c_str(), false, partial);
    std::string x = *a.name, y = *b.name;
    if (partial != 0) {
      x = x.substr(0, std::min<size_t>(x.size(), partial));
      y = y.substr(0, std::min<size_t>(y.size(), partial));
    }
    // memcmp compares bytes as unsigned, so letters above 127 come after the ASCII ones. When the
    // common part is equal the shorter text is lower: "a" comes before "ab".
    const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return (x.size() > y.size()) - (x.size() < y.size());
  }
  // In the index's order (RecordIDs follow the rows).
  int CompareInIndex(const TIndexModel& m, const TRowValues& a, const TRowValues& b) const {
    const int c = CompareValue(m.column, a, b);
    // Turning the sign round also moves NULL from the first place to the last, as in a descending
    // index.
    return m.descending ? -c : c;
  }
  std::vector<size_t> ModelOrder(const TIndexModel& m) const {
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable: equal values keep the order of the rows, which is that of their
    // RecordIDs. This holds for descending indexes too, since 0 stays 0 when negated.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return CompareInIndex(m, rows_[a], rows_[b]) < 0; });
    return order;
  }
  static bool IsNull(int16_t column, const TRowValues& v) {
    return column == kName ? !v.name : column == kNum ? !v.num : false;
  }
  // What a condition selects, from the values.
  bool Selects(int op, int16_t column, bool keepNulls, const TRowValues& r, const TRowValues& v,
               const TRowValues& v2, uint16_t partial) const {
    const bool text = column == kName;
    const bool vNull = IsNull(column, v), rNull = IsNull(column, r);
    const int c = CompareValue(column, r, v, partial);
    // A NULL compares below every value and would pass each "less" test. On numbers it is left out
    // unless keepNulls asks for it; texts keep it, as in the case "< on text includes the NULL
    // key".
    const bool dropNulls = !text && !keepNulls;
    switch (op) {
      case kOpEqual:
        return c == 0;
      case kOpNotEqual:
        // For a value the range holds the equal rows, the very ones "not equal" excludes, so a
        // caller has to take the complement. For NULL it holds the rows that have a value.
        return vNull ? !rNull : c == 0;
      case kOpGreater:
        return c > 0;
      case kOpGreaterOrEqual:
        // On numbers ">= NULL" selects the NULL rows only. On texts NULL is the lowest value, so
        // every row is at or above it.
        return vNull && !text ? rNull : c >= 0;
      case kOpLess:
        if (vNull) return !dropNulls && rNull;
        return c < 0 && !(dropNulls && rNull);
      case kOpLessOrEqual:
        if (vNull) return rNull;
        return c <= 0 && !(dropNulls && rNull);
      case kOpBetween:
        return c >= 0 && CompareValue(column, r, v2, partial) <= 0;
    }
    return false;
  }
  int32_t KeySizeOf(int16_t column) const { return column == kName ? kNameKeySize : kNumKeySize; }

  uint32_t locale_ = 0;
  // A fixed seed makes a failing round come up again on the next run with the same library.
  std::mt19937 rng_{20261217};
  std::vector<TRowValues> rows_;
  std::vector<int32_t> idOfRecord_;  // by record number
  // As a member of the derived class it is destroyed before db_ in the base class, which it refers
  // to.
  std::unique_ptr<TOVDBCursor> c_;
};

TEST_P(CursorSearchPropertyTest, RangeKeysAndRangeSetsEqualABruteForceScan) {
  Build(GetParam().locale);
  const int ops[] = {kOpEqual, kOpNotEqual, kOpGreater, kOpLess, kOpGreaterOrEqual, kOpLessOrEqual, kOpBetween};
  for (const TIndexModel& m : models_) {
    c_->SwitchToIndexNumber(m.number);
    const bool text = m.column == kName;
    for (int round = 0; round < 60; ++round) {
      const int op = ops[rng_() % 7];
      TRowValues v = RandomValues(), v2 = RandomValues();
      // The model and the range keys are compared for BETWEEN only with two real values; a NULL at
      // either end is passed over.
      if (op == kOpBetween && (IsNull(m.column, v) || IsNull(m.column, v2))) continue;
      const bool keepNulls = rng_() % 2 == 0;
      // Under a collating locale a prefix is no key interval (case ranks below
      // the letters after it): partial lengths are held against byte order.
      const uint16_t partial =
          text && !IsNull(m.column, v) && locale_ == 0 ? static_cast<uint16_t>(rng_() % 3) : 0;
      SCOPED_TRACE("index " + std::to_string(m.number) + " op " + std::to_string(op) + " partial " +
                   std::to_string(partial) + " keep " + std::to_string(keepNulls) + " value " +
                   (m.column == kNum ? (v.num ? std::to_string(*v.num) : "NULL")
                                     : m.column == kId ? std::to_string(v.id) : v.name.value_or("NULL")));
      // The end buffer holds the key of v2 for every operator, though only BETWEEN uses it. For
      // the others this also shows that the old content of the buffer has no effect on the result.
      std::vector<uint8_t> start = Key(*c_, v), end = Key(*c_, v2);
      c_->BuildRangeKeys(op, text ? FIELD_STRING : FIELD_INTEGER, keepNulls, IsNull(m.column, v), end.data(),
                         start.data(), partial, KeySizeOf(m.column));
      TOVDBSparseBitmap set;
      set.Size = c_->GetPhysicalRecordCount();
      c_->BuildKeyRangeBitmap(start.data(), end.data(), set);
      std::set<int32_t> expected;
      for (const TRowValues& r : rows_)
        if (Selects(op, m.column, keepNulls, r, v, v2, partial)) expected.insert(r.id);
      const std::set<int32_t> got = SetIds(set);
      // Names each differing row with its values first, because the assertion below ends the test
      // and prints only the two ID sets.
      if (got != expected)
        for (const TRowValues& r : rows_)
          if (got.count(r.id) != expected.count(r.id))
            ADD_FAILURE() << "row " << r.id << " name " << r.name.value_or("NULL") << " num "
                          << (r.num ? std::to_string(*r.num) : "NULL") << (got.count(r.id) ? " extra" : " missing");
      ASSERT_EQ(got, expected);
    }
  }
}

TEST_P(CursorSearchPropertyTest, StepsFindKeyAndRangesFollowTheSortedModel) {
  Build(GetParam().locale);
  for (const TIndexModel& m : models_) {
    SCOPED_TRACE("index " + std::to_string(m.number));
    c_->SwitchToIndexNumber(m.number);
    const std::vector<size_t> order = ModelOrder(m);
    const int32_t kl = c_->ActiveIndexInfo().KeyLength;
    // The flag byte and the value, without the RecordID that follows. Stepping and comparing over
    // this length treats all rows with the same value as one key.
    const int32_t length = KeySizeOf(m.column) + 1;
    const uint8_t type = m.column == kName ? FIELD_STRING : FIELD_INTEGER;
    for (int round = 0; round < 16; ++round) {
      // Half of the searches take a stored row and so hit a value that exists; the others are
      // random and often fall between keys or outside them.
      const TRowValues v = rng_() % 2 ? rows_[rng_() % rows_.size()] : RandomValues();
      // The next key: the keys not below it are exactly those above the value.
      std::vector<uint8_t> key = Key(*c_, v), next = key, prior = key, scratch(kKeyBufferSize);
      // On ascending Num the step from 7 gives the key of 8: rows with 8 or more are not below it,
      // rows with 7 are. On the descending index the next key after 7 is that of 6, which is why
      // the comparison with the model goes by index order.
      c_->IncrementKey(next.data(), scratch.data(), length, type);
      c_->DecrementKey(prior.data(), scratch.data(), length, type);
      for (const TRowValues& r : rows_) {
        const std::vector<uint8_t> k = Key(*c_, r);
        const int c = CompareInIndex(m, r, v);
        // NULL is the lowest value: no key comes before it (after it, in a
        // descending index), and the step gives the extreme key, equal to NULL's.
        if (!(m.descending && IsNull(m.column, v))) {
          ASSERT_EQ(c_->Tree().CompareKeys(k.data(), next.data(), length) >= 0, c > 0) << "next, row " << r.id;
        }
        if (!(!m.descending && IsNull(m.column, v))) {
          ASSERT_EQ(c_->Tree().CompareKeys(k.data(), prior.data(), length) <= 0, c < 0) << "prior, row " << r.id;
        }
      }
      // FindKey nearest: the model's lower bound (RecordID 0 comes first).
      size_t lower = 0;
      while (lower < order.size() && CompareInIndex(m, rows_[order[lower]], v) < 0) ++lower;
      const bool found = c_->FindKey(true, key.data(), nullptr, 0, true, 0);
      if (lower == order.size()) {
        EXPECT_TRUE(c_->EOF_());
        EXPECT_EQ(CurrentId(*c_), rows_[order.back()].id);
      } else {
        EXPECT_EQ(CurrentId(*c_), rows_[order[lower]].id);
        // Record numbers count from 1 and the model's positions from 0, so position 0 is record 1.
        EXPECT_EQ(c_->GetRecordNumber(), static_cast<int32_t>(lower) + 1);
        EXPECT_EQ(found, CompareInIndex(m, rows_[order[lower]], v) == 0) << "found: the value is there";
      }
      (void)kl;
    }
    for (int round = 0; round < 6; ++round) {
      // The two are not put in order, so some ranges start above their end. The model gives no
      // rows for these, and SetRange has to give an empty range as well.
      const TRowValues a = RandomValues(), b = RandomValues();
      std::vector<uint8_t> ra = Record(*c_, a), rb = Record(*c_, b);
      c_->SetRange(false, ra.data(), 0, rb.data(), 0);
      std::vector<int32_t> expected;
      for (size_t i : order)
        if (CompareInIndex(m, rows_[i], a) >= 0 && CompareInIndex(m, rows_[i], b) <= 0) expected.push_back(rows_[i].id);
      ASSERT_EQ(c_->GetRecordCount(), static_cast<int32_t>(expected.size()));
      ASSERT_EQ(Walk(*c_), expected);
      if (!expected.empty()) {
        // Drawn from 1 up to the size of the range, since SetToRecordNumber counts from the first
        // record of the range.
        const int32_t n = static_cast<int32_t>(rng_() % expected.size()) + 1;
        ASSERT_TRUE(c_->SetToRecordNumber(n));
        EXPECT_EQ(CurrentId(*c_), expected[static_cast<size_t>(n - 1)]);
      }
      c_->ResetRange();
    }
  }
}

// The suffixes come from the locale and not from the description, because GoogleTest allows only
// letters, digits and underscores in these names and "byte order" has a space.
INSTANTIATE_TEST_SUITE_P(Locales, CursorSearchPropertyTest,
                         ::testing::Values(TPropertyConfig{"byte order", 0}, TPropertyConfig{"a locale", kGerman}),
                         [](const auto& p) { return std::string(p.param.locale ? "Locale" : "ByteOrder"); });

}  // namespace
}  // namespace ov::dbengine
