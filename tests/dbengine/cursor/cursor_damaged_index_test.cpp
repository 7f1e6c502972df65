// Walks and searches over a table whose index file was damaged on disk: each
// ends, by its end or by the corrupt-index error, and never runs in a circle.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::TTestCursorDatabase;

constexpr int32_t kRows = 216;
constexpr int32_t kPageSize = 1024;

// "t": Code 1..216 with the unique index ByCode (index 1), three leaves of it.
class CursorDamagedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    test::CreateTable(*db_, "t", test::Columns({{"Code", FIELD_INTEGER, 0}}), kPageSize);
    TOVDBCursor c(*db_);
    c.SetTableName("t");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(test::IndexOn("ByCode", {1}, true), false);
    test::AppendIntegerRows(c, 1, 1, kRows);
    c.Close(false);
  }
  // The table made afresh.
  void Remake() {
    db_.reset();
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) std::filesystem::remove_all(e.path());
    SetUp();
  }
  void TearDown() override { engine_.Settings.TableFilterIndexThreshhold = threshold_; }

  // The page of ByCode that holds Code's key, and the file offset of the key.
  std::pair<int32_t, int64_t> KeyOf(int32_t code) {
    TOVDBCursor c(*db_);
    c.SetTableName("t");
    c.Open();
    c.SwitchToIndexNumber(1);
    std::vector<uint8_t> r(c.GetRecordSize()), key(kKeyBufferSize);
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, &code);
    c.BuildKey(r.data(), key.data());
    EXPECT_TRUE(c.Tree().PositionOnKey(key.data()));
    const int32_t page = c.Tree().Position.PageBuffer->BufferNumber;
    const int32_t length = c.Tree().ActiveIndex().KeyLength;
    c.Close(false);
    const std::string file = test::ReadFile(tmp_ / "t.idx");
    const int64_t at = kFirstPageOffset + static_cast<int64_t>(page - 1) * kPageSize;
    const std::string bytes(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(length));
    const size_t found = file.find(bytes, static_cast<size_t>(at));
    EXPECT_LT(found, static_cast<size_t>(at + kPageSize));
    return {page, static_cast<int64_t>(found)};
  }
  // The changes, (offset, value) each, made to the index file.
  void Patch(const std::vector<std::pair<int64_t, uint8_t>>& changes) {
    db_.reset();
    std::string bytes = test::ReadFile(tmp_ / "t.idx");
    for (const auto& [at, value] : changes) bytes[static_cast<size_t>(at)] = static_cast<char>(value);
    test::WriteFile(tmp_ / "t.idx", bytes);
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  }
  static void PutLink(std::vector<std::pair<int64_t, uint8_t>>& changes, int32_t page, int field, int32_t value) {
    const int64_t at = kFirstPageOffset + static_cast<int64_t>(page - 1) * kPageSize + field;
    for (int i = 0; i < 4; ++i) changes.push_back({at + i, static_cast<uint8_t>(value >> (8 * i))});
  }
  // Rows read by a walk over ByCode in the direction from its end, at most
  // 10 times the table's rows; the walk's engine error, 0 when it ended.
  // Filter, when given, is the filter of the walk; Numbered asks for the
  // record number at every row.
  std::pair<int32_t, int> Walk(bool forward, const char* filter = nullptr, bool numbered = false) {
    int32_t rows = 0;
    int error = 0;
    TOVDBCursor c(*db_);
    c.SetTableName("t");
    c.Open();
    try {
      c.SwitchToIndexNumber(1);
      if (filter) {
        c.ActivateFilter(c.AddFilter(nullptr, filter, false, false, true, false));
        EXPECT_NE(c.FilterKeyList(), nullptr);
      }
      if (forward)
        c.SetToBegin();
      else
        c.SetToEnd();
      while (rows <= 10 * kRows && (forward ? c.GetNextRecord(nullptr) : c.GetPriorRecord(nullptr)) == 0) {
        ++rows;
        if (numbered) c.GetRecordNumber();
      }
    } catch (const EOVDBEngineError& e) {
      error = e.Code();
    }
    c.Close(false);
    return {rows, error};
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  const uint8_t threshold_ = engine_.Settings.TableFilterIndexThreshhold;
};

// A filter whose records are reached through their keys: the key built from
// a record whose key byte was damaged is not in the tree. A walk placed on
// the index at each row (its record number asked) meets it; a plain walk
// over the key list reads the index only at its start, and gives every
// passing row once.
TEST_F(CursorDamagedIndexTest, AFilteredWalkOverADamagedKeyRaisesTheCorruptIndexError) {
  engine_.Settings.TableFilterIndexThreshhold = 100;
  for (const int32_t code : {1, 100, 150, 216}) {
    SCOPED_TRACE(code);
    Remake();
    const int64_t at = KeyOf(code).second;
    const std::string before = test::ReadFile(tmp_ / "t.idx");
    // The key's last byte: the lowest byte of Code.
    Patch({{at + 4, static_cast<uint8_t>(before[static_cast<size_t>(at + 4)] ^ 0x40)}});
    for (const bool forward : {true, false}) {
      // Evaluated on the records (no index range), so that the damaged
      // record is in the set.
      const char* filter = "Code * 2 <= 2 OR Code * 2 >= 200";
      const auto [rows, error] = Walk(forward, filter, true);
      EXPECT_EQ(error, OVDB_INDEXCORRUPT) << "forward " << forward << ", rows " << rows;
      const bool atStart = code == (forward ? 1 : kRows);
      EXPECT_EQ(Walk(forward, filter), std::make_pair(atStart ? 0 : 118, atStart ? OVDB_INDEXCORRUPT : 0))
          << "forward " << forward;
    }
  }
}

TEST_F(CursorDamagedIndexTest, LeavesLinkedInARingRaiseTheCorruptIndexError) {
  const int32_t first = KeyOf(1).first, last = KeyOf(kRows).first;
  ASSERT_NE(first, last);
  ASSERT_NE(KeyOf(kRows / 2).first, first);
  struct Case {
    const char* what;
    bool next, prior;  // the last leaf's next names the first, the first leaf's prior the last
  };
  const Case cases[] = {{"the last leaf's next link", true, false},
                        {"the first leaf's prior link", false, true},
                        {"both, a ring whose links agree", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Remake();
    std::vector<std::pair<int64_t, uint8_t>> changes;
    if (k.next) PutLink(changes, last, offsetof(TOVDBPageHeader, NextPage), first);
    if (k.prior) PutLink(changes, first, offsetof(TOVDBPageHeader, PriorPage), last);
    Patch(changes);
    for (const bool forward : {true, false}) {
      // Either walk meets the damaged link: the one from the first row
      // looks before it, the one from the last row past it.
      const auto [rows, error] = Walk(forward);
      EXPECT_EQ(error, OVDB_INDEXCORRUPT) << "forward " << forward << ", rows " << rows;
    }
  }
}

// Walks in both directions in turn, and long walks to and fro over a page
// boundary, are no circle.
TEST_F(CursorDamagedIndexTest, LongWalksOverASoundIndexAreNoCircle) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Walk(true), std::make_pair(kRows, 0));
    EXPECT_EQ(Walk(false), std::make_pair(kRows, 0));
  }
  TOVDBCursor c(*db_);
  c.SetTableName("t");
  c.Open();
  c.SwitchToIndexNumber(1);
  // From the last row of the first leaf on and back, many times.
  c.SetToBegin();
  int32_t boundary = 0;
  const int32_t firstLeaf = [&] {
    c.GetNextRecord(nullptr);
    return c.Tree().Position.PageBuffer->BufferNumber;
  }();
  while (c.Tree().Position.PageBuffer->BufferNumber == firstLeaf) {
    ASSERT_EQ(c.GetNextRecord(nullptr), 0);
    ++boundary;
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(c.GetPriorRecord(nullptr), 0);
    ASSERT_EQ(c.GetNextRecord(nullptr), 0);
  }
  EXPECT_EQ(c.GetRecordNumber(), boundary + 1);
  c.Close(false);
}

}  // namespace
}  // namespace ov::dbengine
