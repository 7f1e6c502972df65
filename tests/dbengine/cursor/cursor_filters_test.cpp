// Cursor filters: random filters on random tables against a record-by-record
// evaluation of the same condition, the optimisation levels and counts, the
// error cases, record changes under active filters, and Locate's scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/expr/expr_token.h"
#include "tests/dbengine/core/storage/child_process.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/cursor/random_condition.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::DayNumber;
using test::DayText;
using test::ErrorOf;
using test::kBaseDay;
using test::RandomCondition;
using test::IndexOn;
using test::TTestCursorDatabase;

// Columns of "faxes".
constexpr int kId = 1, kNum = 2, kDay = 3, kName = 4, kOther = 5, kWords = 6, kNote = 7, kPic = 8;

struct TRow {
  int32_t Id = 0;
  std::optional<int32_t> Num;
  std::optional<int32_t> Day;
  std::string Name;  // "" is NULL
  std::optional<int32_t> Other;
  std::string Words;                // "" is NULL; in the full-text index
  std::optional<std::string> Note;  // memo, in the full-text index
  std::string Pic;                  // binary BLOB; "" is NULL
};

struct TTreeFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};
using TTree = std::unique_ptr<TOVDBExprToken, TTreeFree>;

class CursorFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_.Startup("ovdb.lck", {}); }
  void TearDown() override {
    cursor_.reset();
    db_.reset();
    engine_.Settings = TOVDBEngineSettings();
  }
  TTestCursorDatabase& Db() {
    if (!db_) db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    return *db_;
  }

  // "faxes": Id (unique index), Num (index), Day (descending index), Name
  // (case-sensitive and case-insensitive indexes), Other (no index), Words
  // and the memo Note (the full-text index), the binary BLOB Pic.
  // Caches of a few buffers each: the rows and pages pass through them many
  // times over, and the cache's own checks stay cheap.
  // An exclusive table keeps its changes cached until a flush, so Make
  // writes them out every few rows.
  void SmallCaches() {
    engine_.Settings.MaxTableDataBufferSize = 4096;
    engine_.Settings.MaxTableIndexBufferSize = 16384;
    engine_.Settings.MaxTableBlobBufferSize = 4096;
    smallCaches_ = true;
  }
  // Small caches, filters taken from indexes however many records pass, and
  // a table of Count random rows made from Seed (kept in Rows).
  TOVDBCursor& MakeRandom(std::vector<TRow>& rows, uint32_t seed, int count) {
    SmallCaches();
    engine_.Settings.TableFilterIndexThreshhold = 100;
    std::mt19937 rng(seed);
    rows = RandomRows(rng, count);
    return Make(rows);
  }
  static void FlushAndTrim(TOVDBCursor& c) {
    c.FlushBuffers({.Force = true, .TrimCache = true, .ForceBlob = true, .ForceIndex = true, .ForceData = true});
  }
  TOVDBCursor& Make(const std::vector<TRow>& rows, bool encrypted = false) {
    TOVDBTableDefinition d;
    d.Encrypted = encrypted;
    if (encrypted) d.Password = "pw";
    d.Fields = test::Columns({{"Id", FIELD_INTEGER, 0},
                              {"Num", FIELD_INTEGER, 0},
                              {"Day", FIELD_DATE, 0},
                              {"Name", FIELD_STRING, 10},
                              {"Other", FIELD_INTEGER, 0},
                              {"Words", FIELD_STRING, 40},
                              {"Note", FIELD_BLOB, 0},
                              {"Pic", FIELD_BLOB, 0}});
    d.Fields[kNote - 1].SubType = SUBTYPE_MEMO;
    d.TextIndex.KeyFields[0] = kWords;
    d.TextIndex.KeyFields[1] = kNote;
    {
      TOVDBTableManager t(Db().Files(), "faxes");
      t.CreateFiles(d);
      t.Close(false, false);
    }
    cursor_ = std::make_unique<TOVDBCursor>(Db());
    TOVDBCursor& c = *cursor_;
    c.SetTableName("faxes");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ById", {kId}, true), false);
    c.AddIndex(IndexOn("ByNum", {kNum}, false), false);
    TOVDBIndexDescriptor day = IndexOn("ByDay", {kDay}, false);
    day.Descending = 1;
    day.DescendingFields[0] = 1;
    c.AddIndex(day, false);
    c.AddIndex(IndexOn("ByName", {kName}, false), false);
    TOVDBIndexDescriptor ci = IndexOn("ByNameCI", {kName}, false);
    ci.CaseInsensitive = 1;
    c.AddIndex(ci, false);
    for (const TRow& r : rows) {
      Append(c, r);
      if (smallCaches_ && r.Id % 50 == 0) FlushAndTrim(c);
    }
    if (smallCaches_) FlushAndTrim(c);
    c.SetToBegin();
    return c;
  }
  static std::vector<uint8_t> Record(TOVDBCursor& c, const TRow& r) {
    std::vector<uint8_t> b(c.GetRecordSize(), 0);
    c.InitRecord(b.data());
    c.PutField(kId, b.data(), false, false, &r.Id);
    c.PutField(kNum, b.data(), !r.Num, false, r.Num ? &*r.Num : nullptr);
    c.PutField(kDay, b.data(), !r.Day, false, r.Day ? &*r.Day : nullptr);
    c.PutField(kName, b.data(), r.Name.empty(), false, r.Name.c_str());
    c.PutField(kOther, b.data(), !r.Other, false, r.Other ? &*r.Other : nullptr);
    c.PutField(kWords, b.data(), r.Words.empty(), false, r.Words.c_str());
    for (const auto& [column, value] : {std::pair{kNote, r.Note}, std::pair{kPic, std::optional<std::string>(r.Pic)}}) {
      if (!value || (column == kPic && value->empty())) continue;
      c.OpenBlob(column, b.data(), false, true, 2);
      c.WriteBlob(column, b.data(), false, 0, static_cast<int32_t>(value->size()), value->data());
    }
    return b;
  }
  // Another cursor on "faxes", on the Id index.
  static void OpenById(TOVDBCursor& o) {
    o.SetTableName("faxes");
    o.Open();
    o.SetIndexName("ById");
  }
  static void Append(TOVDBCursor& c, const TRow& r) {
    std::vector<uint8_t> b = Record(c, r);
    c.AppendRecord(b.data());
  }
  static int32_t Id(TOVDBCursor& c, const uint8_t* record) {
    bool isNull = true;
    int32_t id = 0;
    c.GetField(kId, record, isNull, &id);
    return isNull ? -1 : id;
  }
  static std::string NameOf(TOVDBCursor& c, const uint8_t* record) {
    bool isNull = true;
    char name[16] = {};
    c.GetField(kName, record, isNull, name);
    return isNull ? std::string() : std::string(name);
  }
  // Puts C (on the Id index) on row Id, its record into R (locked for a
  // change when Lock); false when the key is not found.
  static bool FindId(TOVDBCursor& c, int32_t id, std::vector<uint8_t>& r, bool lock) {
    TRow key;
    key.Id = id;
    r = Record(c, key);
    std::vector<uint8_t> k(kKeyBufferSize);
    c.BuildKey(r.data(), k.data());
    if (!c.FindKey(true, k.data(), r.data(), 0, false, 0)) return false;
    if (lock) c.GetCurrentRecord(r.data(), true);
    return true;
  }
  // Row ID's Other set through cursor C (Rows, the model, with it), or the
  // row deleted when Value is empty.
  static void SetOther(TOVDBCursor& c, std::vector<TRow>& rows, int32_t id, std::optional<int32_t> value) {
    std::vector<uint8_t> r;
    ASSERT_TRUE(FindId(c, id, r, true)) << id;
    TRow& m = rows[static_cast<size_t>(id - 1)];
    if (!value) {
      c.DeleteRecord(r.data());
      m.Id = 0;
      return;
    }
    c.PutField(kOther, r.data(), false, false, &*value);
    c.ModifyRecord(r.data(), {.Unlock = true});
    m.Other = value;
  }
  using TFetched = std::vector<std::pair<int32_t, std::string>>;
  // The IDs and names a walk from the beginning (Forward) or the end
  // fetches, in navigation order from the beginning; Each sees every ID
  // while the cursor is on its row.
  static TFetched Fetched(TOVDBCursor& c, bool forward, const std::function<void(int32_t)>& each = {}) {
    TFetched out;
    std::vector<uint8_t> b(c.GetRecordSize());
    if (forward)
      c.SetToBegin();
    else
      c.SetToEnd();
    while ((forward ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data())) == 0) {
      out.emplace_back(Id(c, b.data()), NameOf(c, b.data()));
      if (each) each(out.back().first);
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }
  // The IDs in navigation order from the beginning.
  static std::vector<int32_t> Walk(TOVDBCursor& c) {
    std::vector<int32_t> out;
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) out.push_back(Id(c, b.data()));
    return out;
  }
  // What one step of a navigation script gave.
  struct TSeen {
    int kind;  // 0 next, 1 prior, 2 SetToRecordNumber
    uint16_t code;
    int32_t id, number;
    bool bof, eof, reached;
    bool operator==(const TSeen&) const = default;
  };
  // Random next and prior steps from both ends and jumps to record numbers,
  // each checked against the walk Expected; the trace of what the cursor
  // reported (record numbers included) for a comparison between two runs.
  static std::vector<TSeen> Navigate(TOVDBCursor& c, const std::vector<int32_t>& expected, uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t size = static_cast<int32_t>(expected.size());
    std::vector<TSeen> trace;
    std::vector<uint8_t> b(c.GetRecordSize());
    // -1 before the first record, Size after the last, else on that entry.
    int32_t at = -1;
    c.SetToBegin();
    for (int step = 0; step < 60; ++step) {
      if (step == 30) {
        c.SetToEnd();
        at = size;
      }
      const bool next = rng() % 5 < 3;
      const uint16_t code = next ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data());
      int32_t want = -1;
      if (next) {
        at = at < 0 ? (size > 0 ? 0 : size) : std::min(at + 1, size);
        if (at < size) want = expected[static_cast<size_t>(at)];
      } else {
        at = at >= size ? size - 1 : std::max(at - 1, -1);
        if (at >= 0) want = expected[static_cast<size_t>(at)];
      }
      EXPECT_EQ(code, want >= 0 ? 0 : (next ? OVDB_EOF : OVDB_BOF)) << "step " << step;
      const int32_t id = code == 0 ? Id(c, b.data()) : -1;
      EXPECT_EQ(id, want) << "step " << step;
      trace.push_back({next ? 0 : 1, code, id, c.GetRecordNumber(), c.BOF(), c.EOF_(), false});
      if (want < 0) at = next ? size : -1;
    }
    for (int32_t k : {1, size / 2 + 1, size, size + 1}) {
      if (size == 0) break;
      const bool reached = c.SetToRecordNumber(k);
      const uint16_t code = c.GetCurrentRecord(b.data());
      const int32_t id = code == 0 ? Id(c, b.data()) : -1;
      if (k <= size) {
        EXPECT_EQ(code, 0) << "record number " << k;
        EXPECT_EQ(id, expected[static_cast<size_t>(k - 1)]) << "record number " << k;
      } else {
        EXPECT_EQ(code, OVDB_EOF) << "record number " << k;
      }
      trace.push_back({2, code, id, c.GetRecordNumber(), c.BOF(), c.EOF_(), reached});
    }
    return trace;
  }
  // The IDs the condition passes, record by record over the unfolded tree,
  // in the order of the cursor's active index (no filter active).
  static std::vector<int32_t> BruteForce(TOVDBCursor& c, const std::string& text,
                                         const std::function<bool(const uint8_t*)>& extra = nullptr) {
    TTree tree(c.ParseFilterExpression(text));
    c.VerifyFilterExpression(tree.get());
    std::vector<int32_t> out;
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0)
      if (c.EvaluateForFilter(tree.get(), b.data()) && (!extra || extra(b.data()))) out.push_back(Id(c, b.data()));
    return out;
  }
  // Words, Note and Pic of a row, from a generator of their own (the other
  // columns stay those of the seed).
  static void RandomTexts(TRow& r) {
    static const char* vocabulary[] = {"fax", "Faxes", "FAX", "modem", "paper", "the", "line", "page", "pages", "e-mail"};
    std::mt19937 rng(static_cast<uint32_t>(r.Id) * 7919u + 17u);
    auto text = [&](int most) {
      std::string t;
      for (int k = static_cast<int>(rng() % static_cast<unsigned>(most + 1)); k > 0; --k)
        t += (t.empty() ? "" : (rng() % 4 ? " " : "  ")) + std::string(vocabulary[rng() % 10]);
      return t;
    };
    r.Words = text(4);
    if (rng() % 4) {
      r.Note = text(6);
      // Some memos span several BLOB blocks.
      if (rng() % 5 == 0)
        for (int k = 0; k < 60; ++k) *r.Note += " pages";
    }
    if (rng() % 3 == 0) r.Pic = std::string("\x01\x00\xFFpic", 6);
  }
  static std::vector<TRow> RandomRows(std::mt19937& rng, int n) {
    static const char* names[] = {"", "ab", "Ab", "abc", "b", "B", "bc", "xyz", "ABD", "a"};
    std::vector<TRow> rows;
    for (int i = 1; i <= n; ++i) {
      TRow r;
      r.Id = i;
      if (rng() % 7) r.Num = static_cast<int32_t>(rng() % 20);
      if (rng() % 6) r.Day = kBaseDay + static_cast<int32_t>(rng() % 60);
      r.Name = names[rng() % 10];
      if (rng() % 5) r.Other = static_cast<int32_t>(rng() % 10);
      RandomTexts(r);
      rows.push_back(r);
    }
    return rows;
  }
  enum class TChange { Keep, Delete, SetOther };
  // Each row in physical order as Change says: deleted, or its Other set to
  // what Change put in the row's model.
  static void ChangeRows(TOVDBCursor& c, std::vector<TRow>& rows, const std::function<TChange(TRow&)>& change) {
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SwitchToIndexNumber(kPhysicalOrder);
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) {
      TRow& r = rows[static_cast<size_t>(Id(c, b.data()) - 1)];
      switch (change(r)) {
        case TChange::Delete:
          c.DeleteRecord(b.data());
          r.Id = 0;
          break;
        case TChange::SetOther:
          c.PutField(kOther, b.data(), !r.Other, false, r.Other ? &*r.Other : nullptr);
          c.ModifyRecord(b.data());
          break;
        case TChange::Keep:
          break;
      }
    }
  }
  // Deletes every record whose Id the predicate names.
  static void DeleteWhere(TOVDBCursor& c, const std::function<bool(int32_t)>& which) {
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0)
      if (which(Id(c, b.data()))) c.DeleteRecord(b.data());
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
  bool smallCaches_ = false;
};

// Every node of a tree.
std::vector<TOVDBExprToken*> ConditionNodes(TOVDBExprToken* root) {
  std::vector<TOVDBExprToken*> out, pending{root};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    out.push_back(n);
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return out;
}

// Every filtered walk, count and key list equals the record-by-record
// evaluation of the unfolded condition, in each order, with and without a
// range, with and without a second RefineEarlier filter and the key list.
TEST_F(CursorFiltersTest, RandomFiltersEqualARecordByRecordEvaluation) {
  constexpr int kRounds = 48;
  std::mt19937 rng(4545);
  TOVDBCursor& c = Make(RandomRows(rng, 80));
  DeleteWhere(c, [](int32_t id) { return id % 9 == 4; });
  const std::vector<std::string> orders = {"", "ByNum", "ByDay", "ByName", "ByNameCI", "ById"};
  int checked = 0, indexed = 0, navigated = 0, textIndexed = 0;
  // Two passes over every order and variant; the filter fuzz target and the
  // condition tests take the generator further.
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = RandomCondition(rng, 2);
    const std::string order = orders[static_cast<size_t>(round) % orders.size()];
    const int variant = round / static_cast<int>(orders.size()) % 4;
    SCOPED_TRACE(text + " on '" + order + "' variant " + std::to_string(variant));
    const bool range = variant == 1, refine = variant == 2;
    engine_.Settings.TableFilterIndexThreshhold = variant == 3 ? 100 : 1;
    if (order.empty())
      c.SwitchToIndexNumber(kPhysicalOrder);
    else
      c.SetIndexName(order);
    if (range && order == "ByNum") {
      TRow lo, hi;
      lo.Num = 5;
      hi.Num = 15;
      const std::vector<uint8_t> a = Record(c, lo), b = Record(c, hi);
      c.SetRange(false, a.data(), 1, b.data(), 1);
    }
    auto third = [&](const uint8_t* r) { return Id(c, r) % 3 != 0; };
    // With the range on, the plain walk is the range's records.
    const std::vector<int32_t> expected =
        BruteForce(c, text, [&](const uint8_t* r) { return !refine || third(r); });
    const int32_t handle = c.AddFilter(nullptr, text, false, false, true, false);
    if (c.GetFilter(handle).OptimizeLevel() > 0) ++indexed;
    if (refine) {
      c.AddFilter(nullptr, {}, false, false, true, true,
                           [&](void*, TOVDBCursor& cur, uint16_t, int32_t, const uint8_t* r) {
                             return Id(cur, r) % 3 != 0;
                           });
    }
    c.ActivateFilter(0);
    EXPECT_EQ(Walk(c), expected);
    EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
    if (variant == 3 && !order.empty() && !expected.empty()) {
      ASSERT_NE(c.FilterKeyList(), nullptr);
      EXPECT_EQ(c.FilterKeyList()->Count(), static_cast<int32_t>(expected.size()));
    }
    // The same navigation through the key list and through the index.
    const uint32_t seed = static_cast<uint32_t>(rng());
    const std::vector<TSeen> first = Navigate(c, expected, seed);
    const bool listed = c.FilterKeyList() != nullptr;
    engine_.Settings.TableFilterIndexThreshhold = variant == 3 ? 0 : 100;
    c.ActivateFilter(0);
    if (!order.empty() && !(range && order == "ByNum") && !expected.empty()) {
      EXPECT_NE(c.FilterKeyList() != nullptr, listed);
      ++navigated;
    }
    EXPECT_EQ(Navigate(c, expected, seed), first);
    for (TOVDBExprToken* n : ConditionNodes(c.GetFilter(handle).Expression()))
      if (n->Kind == EXPR_BINARY && IsTextSearchToken(n->Left) && n->OptimizeLevel == 2) ++textIndexed;
    c.DropFilter(0);
    if (range) c.ResetRange();
    ASSERT_EQ(c.FilterCount(), 0);
    ++checked;
  }
  EXPECT_EQ(checked, kRounds);
  // The generator reaches the index forms, not only scans, the full-text
  // index among them, and both navigations.
  EXPECT_GT(indexed, kRounds / 4);
  EXPECT_GT(textIndexed, 5);
  EXPECT_GT(navigated, kRounds / 2);
}

// One-column conditions and their levels: the index answers (NULL rows
// included where the record test passes them) equal the record test.
TEST_F(CursorFiltersTest, ConditionLevelsAndIndexAnswers) {
  std::mt19937 rng(77);
  TOVDBCursor& c = Make(RandomRows(rng, 80));
  DeleteWhere(c, [](int32_t id) { return id % 10 == 3; });
  struct TCase {
    const char* text;
    uint8_t level;
  };
  const TCase cases[] = {
      {"Num <> 10", 2},
      {"Num = 10", 2},
      {"10 = Num", 2},  // turned round first
      {"Num > NULL", 2},
      {"Num NOT BETWEEN 5 AND 10", 2},
      {"Day BETWEEN '2026-01-10' AND '2026-01-20'", 2},
      {"Day NOT BETWEEN '2026-01-10' AND '2026-01-20'", 2},
      {"Name <> 'ab'", 2},
      {"Name < 'b'", 2},
      {"Name LIKE 'a%'", 2},
      {"UPPER(Name) = UPPER('ab')", 2},
      {"Num NOT IN (3, 4)", 2},
      {"Num IN (3, 4, 19)", 2},
      {"NOT (Num = 3)", 1},
      {"Num = 3 AND Other = 2", 1},
      {"Num = 3 OR Other = 2", 0},
      {"Num = 3 OR Day > '2026-02-01'", 2},
      {"Other = 2", 0},
      {"Num = Other", 0},
      {"1 = 1", 2},
      {"1 = 0", 2},
      // A constant of another type stays a record test: its key would not order.
      {"Num = 2.5", 0},
      {"Num < 2.5", 0},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.text);
    const std::vector<int32_t> expected = BruteForce(c, k.text);
    const int32_t h = c.AddFilter(nullptr, k.text, false, false, true, false);
    EXPECT_EQ(c.GetFilter(h).OptimizeLevel(), k.level);
    c.ActivateFilter(h);
    EXPECT_EQ(Walk(c), expected);
    EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
    c.DropFilter(h);
  }
}

// The error cases; each leaves the filter list as it was.
TEST_F(CursorFiltersTest, ErrorCasesLeaveTheListUnchanged) {
  TOVDBCursor& c = Make({{1, 2, kBaseDay, "ab", 3, "", std::nullopt, ""}});
  auto handles = [&] {
    std::vector<int32_t> out;
    for (int i = 0; i < c.FilterCount(); ++i) out.push_back(c.FilterAt(i).Handle);
    return out;
  };
  std::vector<int32_t> made;
  for (int i = 0; i < TOVDBCursor::kMaxFilters; ++i) made.push_back(c.AddFilter(nullptr, "Num > 0", false, false, true, false));
  std::set<int32_t> unique(made.begin(), made.end());
  EXPECT_EQ(unique.size(), made.size());
  const std::vector<int32_t> full = handles();
  std::string text;
  EXPECT_EQ(ErrorOf([&] { c.AddFilter(nullptr, "Num > 1", false, false, true, false); }, &text), OVDB_INTERNALLIMIT);
  EXPECT_NE(text.find("Too many filters"), std::string::npos) << text;
  EXPECT_EQ(handles(), full);
  c.DropFilter(made[10]);
  EXPECT_EQ(ErrorOf([&] { c.AddFilter(nullptr, "Num > 1", false, false, true, false); }), 0);
  EXPECT_EQ(ErrorOf([&] { c.AddFilter(nullptr, "Num > 1", false, false, true, false); }), OVDB_INTERNALLIMIT);
  c.DropFilter(0);
  ASSERT_EQ(c.FilterCount(), 0);

  const int32_t kept = c.AddFilter(nullptr, "Num > 0", false, false, true, false);
  const std::vector<int32_t> one = handles();
  struct TCase {
    const char* what;
    std::function<void()> call;
    uint16_t code;
    const char* message;
  };
  const TCase cases[] = {
      {"unknown handle", [&] { c.GetFilter(kept + 7); }, OVDB_NOSUCHFILTER, "Invalid filter handle"},
      {"drop unknown", [&] { c.DropFilter(kept + 7); }, OVDB_NOSUCHFILTER, "Invalid filter handle"},
      {"activate unknown", [&] { c.ActivateFilter(kept + 7); }, OVDB_NOSUCHFILTER, "Invalid filter handle"},
      {"syntax", [&] { c.AddFilter(nullptr, "Num >", false, false, true, false); }, OVDB_INVALIDFILTER, "Filter error"},
      {"unknown column", [&] { c.AddFilter(nullptr, "Nope = 1", false, false, true, false); }, OVDB_INVALIDFILTER,
       "Filter error"},
      {"not boolean", [&] { c.AddFilter(nullptr, "Num + 1", false, false, true, false); }, OVDB_INVALIDFILTER,
       "filter expression must be a boolean expression"},
      {"nothing", [&] { c.AddFilter(nullptr, {}, false, false, true, false); }, OVDB_INVALIDFILTER,
       "invalid filter specified"},
      {"trailing text", [&] { c.AddFilter(nullptr, "Num > 1 Num", false, false, true, false); }, OVDB_INVALIDFILTER,
       "Filter error"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::string message;
    EXPECT_EQ(ErrorOf(k.call, &message), k.code);
    EXPECT_NE(message.find(k.message), std::string::npos) << message;
    EXPECT_EQ(handles(), one);
  }
}

// A callback filter added before an expression filter is evaluated after
// it, on its records only.
TEST_F(CursorFiltersTest, RefineEarlierOrderAndTheCallbackSeesOnlyEarlierRecords) {
  std::mt19937 rng(5);
  TOVDBCursor& c = Make(RandomRows(rng, 60));
  const std::vector<int32_t> dayRows = BruteForce(c, "Day BETWEEN '2026-01-05' AND '2026-01-20'");
  std::set<int32_t> seen;
  const int32_t cb = c.AddFilter(nullptr, {}, false, false, true, true,
                                 [&](void*, TOVDBCursor& cur, uint16_t, int32_t, const uint8_t* r) {
                                   seen.insert(Id(cur, r));
                                   return Id(cur, r) % 2 == 0;
                                 });
  const int32_t ex = c.AddFilter(nullptr, "Day BETWEEN '2026-01-05' AND '2026-01-20'", false, false, true, false);
  ASSERT_EQ(c.FilterCount(), 2);
  EXPECT_EQ(c.FilterAt(0).Handle, ex);
  EXPECT_EQ(c.FilterAt(1).Handle, cb);
  EXPECT_EQ(c.GetFilter(ex).OptimizeLevel(), 2);
  // On a record of the date range: the re-test of the current record at the
  // repositioning stays inside it.
  ASSERT_TRUE(c.SetToRecordNumber(dayRows[0]));
  c.ActivateFilter(0);
  EXPECT_TRUE(c.HasActiveCallbackFilter());
  // Only the date range's records were tested (navigation tests each visit again).
  std::vector<int32_t> expected;
  for (int32_t id : dayRows)
    if (id % 2 == 0) expected.push_back(id);
  for (int32_t id : seen) EXPECT_EQ(std::count(dayRows.begin(), dayRows.end(), id), 1) << id;
  EXPECT_EQ(seen.size(), dayRows.size());
  EXPECT_EQ(Walk(c), expected);
  c.DeactivateFilter(cb);
  EXPECT_FALSE(c.HasActiveCallbackFilter());
  EXPECT_EQ(Walk(c), dayRows);
  c.DeactivateFilter(0);
  EXPECT_EQ(c.GetRecordCount(), 60);
  // Activating all with no filters leaves the record set only in physical order.
  c.DropFilter(0);
  c.ActivateFilter(0);
  EXPECT_FALSE(c.BitmapActive());
  c.SwitchToIndexNumber(kPhysicalOrder);
  c.ActivateFilter(0);
  EXPECT_TRUE(c.BitmapActive());
}

// A callback filter answers from the caller's state: Refresh of a shared
// cursor runs it again, in the index order and in physical order, with no
// change to the table between.
TEST_F(CursorFiltersTest, RefreshRunsAnActiveCallbackFilterAgain) {
  std::mt19937 rng(11);
  Make(RandomRows(rng, 12));
  cursor_->Close(false);
  TOVDBCursor c(Db());
  c.SetTableName("faxes");
  c.Open();
  int32_t most = 5;
  c.AddFilter(nullptr, {}, false, false, true, true,
              [&](void*, TOVDBCursor& cur, uint16_t, int32_t, const uint8_t* r) { return Id(cur, r) <= most; });
  c.ActivateFilter(0);
  ASSERT_EQ(c.GetRecordCount(), 5);
  for (const int order : {1, kPhysicalOrder}) {
    SCOPED_TRACE(order == kPhysicalOrder ? "physical order" : "index order");
    c.SwitchToIndexNumber(order);
    for (const int32_t limit : {8, 3, 12, 0, 5}) {
      SCOPED_TRACE("up to " + std::to_string(limit));
      most = limit;
      c.Refresh();
      EXPECT_EQ(c.GetRecordCount(), limit);
      std::vector<int32_t> ids = Walk(c);
      std::sort(ids.begin(), ids.end());
      std::vector<int32_t> expected(static_cast<size_t>(limit));
      std::iota(expected.begin(), expected.end(), 1);
      EXPECT_EQ(ids, expected);
    }
  }
  c.Close(false);
}

// Appends, modifies and deletes under active filters: the walk, the count
// and the key list equal a rebuild from scratch after every change.
TEST_F(CursorFiltersTest, RecordChangesKeepEverySetCurrent) {
  std::mt19937 rng(99);
  TOVDBCursor& c = Make(RandomRows(rng, 40));
  engine_.Settings.TableFilterIndexThreshhold = 100;
  const char* text = "(Num BETWEEN 3 AND 12 OR Other = 4) AND NOT (Name = 'b')";
  int32_t nextId = 1000;
  for (const std::string order : {"ByDay", "", "ByNum"}) {
    SCOPED_TRACE("order '" + order + "'");
    if (order.empty())
      c.SwitchToIndexNumber(kPhysicalOrder);
    else
      c.SetIndexName(order);
    c.AddFilter(nullptr, text, false, false, true, false);
    c.AddFilter(nullptr, {}, false, false, true, true,
                [](void*, TOVDBCursor& cur, uint16_t, int32_t, const uint8_t* r) { return Id(cur, r) % 5 != 1; });
    c.ActivateFilter(0);
    std::vector<uint8_t> b(c.GetRecordSize());
    for (int step = 0; step < 25; ++step) {
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0 || c.GetRecordCount() == 0) {
        TRow r = RandomRows(rng, 1)[0];
        r.Id = nextId++;
        Append(c, r);
      } else {
        c.SetToRecordNumber(static_cast<int32_t>(1 + rng() % static_cast<uint32_t>(c.GetRecordCount())));
        ASSERT_EQ(c.GetCurrentRecord(b.data(), kind == 1), 0);
        if (kind == 1) {
          const int32_t num = static_cast<int32_t>(rng() % 20), other = static_cast<int32_t>(rng() % 10);
          c.PutField(kNum, b.data(), false, false, &num);
          c.PutField(kOther, b.data(), false, false, &other);
          c.ModifyRecord(b.data());
        } else {
          c.DeleteRecord(b.data());
        }
      }
      const std::vector<int32_t> walked = Walk(c);
      const int32_t count = c.GetRecordCount();
      const int32_t keys = c.FilterKeyList() ? c.FilterKeyList()->Count() : -1;
      c.DeactivateFilter(0);
      const std::vector<int32_t> brute =
          BruteForce(c, text, [&](const uint8_t* r) { return Id(c, r) % 5 != 1; });
      c.ActivateFilter(0);
      ASSERT_EQ(walked, brute) << "step " << step;
      ASSERT_EQ(count, static_cast<int32_t>(brute.size())) << "step " << step;
      ASSERT_EQ(Walk(c), brute);
      // A kept key list follows the set; the rebuilt one holds every key.
      if (keys >= 0) {
        ASSERT_EQ(keys, static_cast<int32_t>(brute.size())) << "step " << step;
      }
      if (!order.empty() && !brute.empty()) {
        ASSERT_NE(c.FilterKeyList(), nullptr);
        ASSERT_EQ(c.FilterKeyList()->Count(), static_cast<int32_t>(brute.size())) << "step " << step;
      }
    }
    c.DropFilter(0);
  }
}

// Locate on columns that lead no index scans through a temporary filter,
// finds the row and leaves no filter, also when nothing is found or it fails.
TEST_F(CursorFiltersTest, LocateScansThroughATemporaryFilter) {
  std::vector<TRow> rows;
  for (int i = 1; i <= 30; ++i) rows.push_back({i, i % 7, kBaseDay + i, i % 2 ? "ab" : "Xy", i % 4, "", std::nullopt, ""});
  TOVDBCursor& c = Make(rows);
  c.SetIndexName("ByDay");
  c.SetToRecordNumber(5);
  std::vector<uint8_t> here(c.CurrentRecord(), c.CurrentRecord() + c.GetRecordSize());
  const uint16_t fields[] = {kOther, kNum};
  struct TCase {
    int32_t other, num;
    int32_t id;  // 0: not found
  };
  // Other = Id % 4, Num = Id % 7; the descending date order puts the highest Id first.
  const TCase cases[] = {{3, 4, 11}, {2, 6, 6}, {1, 1, 29}, {0, 7, 0}, {3, 5, 19}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.other) + "/" + std::to_string(k.num));
    TRow v;
    v.Other = k.other;
    v.Num = k.num;
    const std::vector<uint8_t> values = Record(c, v);
    std::vector<uint8_t> out(c.GetRecordSize());
    const bool found = c.Locate(2, fields, out.data(), 0, false, values.data());
    EXPECT_EQ(found, k.id != 0);
    EXPECT_EQ(c.FilterCount(), 0);
    EXPECT_FALSE(c.BitmapActive());
    if (found) {
      EXPECT_EQ(Id(c, out.data()), k.id);
      EXPECT_EQ(Id(c, c.CurrentRecord()), k.id);
      EXPECT_EQ(c.GetRecordCount(), 30);
    } else {
      EXPECT_EQ(Id(c, c.CurrentRecord()), Id(c, here.data()));
    }
    here.assign(c.CurrentRecord(), c.CurrentRecord() + c.GetRecordSize());
  }
  // Case-insensitive text with a partial length, on a column pair no index leads.
  const uint16_t textFields[] = {kOther, kName};
  TRow v;
  v.Other = 2;
  v.Name = "x";
  const std::vector<uint8_t> values = Record(c, v);
  std::vector<uint8_t> out(c.GetRecordSize());
  EXPECT_TRUE(c.Locate(2, textFields, out.data(), 1, true, values.data()));
  EXPECT_EQ(Id(c, out.data()), 30);
  const uint16_t bad[] = {kOther, 77};
  EXPECT_NE(ErrorOf([&] { c.Locate(2, bad, out.data(), 0, false, values.data()); }), 0);
  EXPECT_EQ(c.FilterCount(), 0);
}

// Levels, key counts and costs of the optimisation pass, from the table's
// facts: N slots, record size R, key length K of the chosen index.
TEST_F(CursorFiltersTest, CountsAndCostsOfConditions) {
  std::mt19937 rng(31);
  TOVDBCursor& c = Make(RandomRows(rng, 70));
  c.AddIndex(IndexOn("ByNumDay", {kNum, kDay}, false), false);
  const int64_t n = c.GetPhysicalRecordCount(), r = c.GetRecordSize();
  auto keyLength = [&](const char* name) {
    for (int i = 0; i <= c.GetSecondaryIndexCount(); ++i)
      if (IndexName(c.GetIndexDefinition(i)) == name) return static_cast<int64_t>(c.GetIndexDefinition(i).KeyLength);
    return int64_t{-1};
  };
  const int64_t kNumKey = keyLength("ByNum"), kDayKey = keyLength("ByDay");
  ASSERT_GT(kNumKey, 0);
  auto indexCost = [](int64_t keys, int64_t k) { return keys * k + keys * k * 40 / 100; };
  auto rows = [&](const char* text) { return static_cast<int64_t>(BruteForce(c, text).size()); };
  const int64_t eq = rows("Num = 10"), days = rows("Day BETWEEN '2026-01-05' AND '2026-01-09'");
  const int64_t ge = rows("Day >= '2026-01-05'"), le = rows("Day <= '2026-01-09'");
  struct TCase {
    const char* text;
    uint8_t level;
    int64_t keys, cost;
  };
  const TCase cases[] = {
      {"Num = 10", 2, eq, indexCost(eq, kNumKey)},
      {"10 = Num", 2, eq, indexCost(eq, kNumKey)},
      {"Num > NULL", 2, 0, 0},
      {"Num < 5", 2, rows("Num < 5"), indexCost(rows("Num < 5"), kNumKey)},
      {"Num <> 10", 2, rows("Num <> 10"), indexCost(rows("Num <> 10"), kNumKey)},
      {"Num IN (1, 10)", 2, rows("Num = 1") + eq, indexCost(rows("Num = 1") + eq, kNumKey)},
      {"Day BETWEEN '2026-01-05' AND '2026-01-09'", 2, std::min(ge, le), indexCost(std::min(ge, le), kDayKey)},
      {"Other = 2", 0, n, n * r},
      {"NOT (Num = 10)", 1, eq, indexCost(eq, kNumKey) + eq * r},
      // The dearer side is demoted to a test of the cheaper side's records.
      {"Num = 10 AND Other = 2", 1, eq, indexCost(eq, kNumKey) + eq * r},
      {"Num = 10 OR Other = 2", 0, n, n * r},
      {"Num = 10 OR Num = 1", 2, eq + rows("Num = 1"), indexCost(eq, kNumKey) + indexCost(rows("Num = 1"), kNumKey)},
      {"1 = 1", 2, n, n * r},
      // The full-text index counts no keys (it has no key statistics): the
      // search is the cheaper side and the other one is demoted.
      {"TEXTSEARCH('fax' IN Words)", 2, 0, 0},
      {"TEXTSEARCH('fax' IN Words) AND Other = 2", 1, 0, 0},
      {"Num = 10 AND TEXTSEARCH('pag*' IN Note)", 2, 0, 0},
      {"TEXTSEARCH('fax' IN Words) OR Other = 2", 0, n, n * r},
  };
  (void)days;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.text);
    const int32_t h = c.AddFilter(nullptr, k.text, false, false, true, false);
    const TOVDBExprToken* root = c.GetFilter(h).Expression();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(c.GetFilter(h).OptimizeLevel(), k.level);
    EXPECT_EQ(root->EstimatedKeys, k.keys);
    EXPECT_EQ(root->EstimatedCost, k.cost);
    c.DropFilter(h);
  }
  // Level combination.
  struct TLevels {
    uint8_t op, a, b, out;
  };
  const TLevels levels[] = {{OP_AND, 2, 2, 2}, {OP_AND, 0, 0, 0}, {OP_AND, 2, 0, 1}, {OP_AND, 1, 2, 1},
                            {OP_OR, 2, 2, 2},  {OP_OR, 1, 2, 1},  {OP_OR, 2, 0, 0},  {OP_OR, 0, 0, 0}};
  for (const TLevels& l : levels) EXPECT_EQ(TOVDBCursor::CombineOptimizeLevels(l.op, l.a, l.b), l.out);
  // Two indexes lead with Num: the shorter key wins; the active index is kept.
  c.SetIndexName("ById");
  EXPECT_TRUE(c.SelectIndexForColumn(kNum, false, false));
  EXPECT_EQ(c.ActiveIndexInfo().Name, "ByNum");
  EXPECT_FALSE(c.SelectIndexForColumn(kOther, false, false));
  c.SetIndexName("ById");
  const int32_t h = c.AddFilter(nullptr, "Num = 3 AND Day > '2026-01-10'", false, false, true, false);
  EXPECT_EQ(c.ActiveIndexInfo().Name, "ById");
  c.DropFilter(h);
}

// Conditions on the full-text columns and on BLOBs: each case's records,
// level, key count and cost, against rows whose answers are written out.
TEST_F(CursorFiltersTest, TextSearchAndBlobConditions) {
  std::string lines = "faxes and pages pages";
  for (int k = 0; k < 100; ++k) lines += " line";
  std::vector<TRow> rows = {
      {1, 1, kBaseDay, "ab", 2, "fax modem", "The fax arrived", "pic"},
      {2, 2, kBaseDay, "ab", 2, "Faxes paper", std::nullopt, ""},
      {3, 3, kBaseDay, "ab", 1, "", lines, ""},
      {4, 4, kBaseDay, "ab", 1, "line page", "modem", ""},
      {5, 5, kBaseDay, "ab", 2, "the", "paper fax FAX", ""},
      {6, 6, kBaseDay, "ab", 2, "fax", "fax", "x"},
  };
  TOVDBCursor& c = Make(rows);
  DeleteWhere(c, [](int32_t id) { return id == 6; });
  int at = 0;
  ASSERT_TRUE(c.GetTextIndexStopWords().Find("the", at));
  const int64_t n = c.GetPhysicalRecordCount(), r = c.GetRecordSize();
  struct TCase {
    const char* text;
    uint8_t level;
    std::vector<int32_t> ids;
    int64_t keys = -1, cost = -1;  // -1: the scan's N and N x R
  };
  const TCase cases[] = {
      // The full-text index has no key statistics: no keys counted, no cost.
      {"TEXTSEARCH('fax' IN Words)", 2, {1}, 0, 0},
      {"TEXTSEARCH('FAX*' IN Words)", 2, {1, 2}, 0, 0},
      {"TEXTSEARCH('fax paper' IN Note)", 2, {5}},
      {"TEXTSEARCH('line' IN Note)", 2, {3}},
      // Stop words only: true for every record, as the record test has it.
      {"TEXTSEARCH('the' IN Words)", 2, {1, 2, 3, 4, 5}},
      {"TEXTSEARCH('' IN Note)", 2, {1, 2, 3, 4, 5}},
      {"TEXTSEARCH('zebra fax' IN Words)", 2, {}},
      // A stem matches no stop word: the index holds none. "*" alone is any word.
      {"TEXTSEARCH('the*' IN Note)", 2, {}},
      {"TEXTSEARCH('*' IN Note)", 2, {1, 3, 4, 5}},
      // Only the TRUE form is the index's; the others are tested.
      {"TEXTSEARCH('fax' IN Words) = FALSE", 0, {2, 3, 4, 5}},
      {"TEXTSEARCH('fax' IN Words) <> TRUE", 0, {2, 3, 4, 5}},
      {"NOT TEXTSEARCH('fax*' IN Note)", 1, {2, 4}, 0, 0},
      {"TEXTSEARCH('fax' IN Words) AND Other = 2", 1, {1}, 0, 0},
      {"TEXTSEARCH('fax' IN Name)", 0, {}},
      // A NULL search text or one of stop words only is true.
      {"TEXTSEARCH(Words IN Note)", 0, {3, 5}},
      {"TEXTOCCURS('line' IN Note) = 100", 0, {3}},
      {"TEXTOCCURS('fax*' IN Note) >= 2", 0, {5}},
      {"Note = 'modem'", 0, {4}},
      {"Note LIKE '%fax%'", 0, {1, 3, 5}},
      {"UPPER(Note) = 'MODEM'", 0, {4}},
      {"Note IS NULL", 0, {2}},
      {"Note IS NOT NULL AND Words IS NULL", 0, {3}},
      {"Pic IS NULL", 0, {2, 3, 4, 5}},
      {"Pic IS NOT NULL", 0, {1}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(BruteForce(c, k.text), k.ids);
    const int32_t h = c.AddFilter(nullptr, k.text, false, false, true, false);
    EXPECT_EQ(c.GetFilter(h).OptimizeLevel(), k.level);
    const TOVDBExprToken* root = c.GetFilter(h).Expression();
    EXPECT_EQ(root->EstimatedKeys, k.keys >= 0 ? k.keys : (k.level == 2 ? 0 : n));
    EXPECT_EQ(root->EstimatedCost, k.cost >= 0 ? k.cost : (k.level == 2 ? 0 : n * r));
    c.ActivateFilter(h);
    EXPECT_EQ(Walk(c), k.ids);
    EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(k.ids.size()));
    c.DropFilter(h);
    EXPECT_EQ(c.OpenBlobCount(), 0);
  }
  // Keys of the search words, as the optimisation pass would count them.
  struct TCount {
    int column;
    const char* search;
    int32_t keys;
  };
  const TCount counts[] = {{kWords, "fax", 1},      {kWords, "fax*", 2},      {kNote, "fax paper", 1},
                           {kNote, "fax*", 3},      {kNote, "the", 0},        {kWords, "zebra", 0},
                           {kNote, "pages line", 1}};
  for (const TCount& k : counts)
    EXPECT_EQ(c.CountTextSearchKeys(k.column, k.search), k.keys) << k.column << " " << k.search;
  // A memo held in an open buffer is read from it; the buffer stays open.
  c.SetToRecordNumber(4);
  std::vector<uint8_t> b(c.GetRecordSize());
  ASSERT_EQ(c.GetCurrentRecord(b.data()), 0);
  c.OpenBlob(kNote, b.data(), false, false, 2);
  const std::string edited = "edited text";
  c.TruncateBlob(kNote, b.data(), false, 0);
  c.WriteBlob(kNote, b.data(), false, 0, static_cast<int32_t>(edited.size()), edited.data());
  TTree tree(c.ParseFilterExpression("Note = 'edited text' AND TEXTSEARCH('edited' IN Note)"));
  c.VerifyFilterExpression(tree.get());
  EXPECT_TRUE(c.EvaluateForFilter(tree.get(), b.data()));
  EXPECT_EQ(c.OpenBlobCount(), 1);
  c.FreeBlob(kNote, b.data(), false);
  // What stays an error is the verifier's: a binary BLOB is only NULL or not.
  for (const char* text : {"Pic = 'x'", "Pic LIKE 'x%'", "UPPER(Pic) = 'X'", "TEXTSEARCH('x' IN Pic)", "Note + 1 = 2"}) {
    std::string message;
    EXPECT_EQ(ErrorOf([&] { c.AddFilter(nullptr, text, false, false, true, false); }, &message), OVDB_INVALIDFILTER)
        << text;
    EXPECT_NE(message.find("Filter error"), std::string::npos) << message;
  }
  EXPECT_EQ(c.FilterCount(), 0);
}

// A filtered cursor copies only the rows that pass.
TEST_F(CursorFiltersTest, CopyTableOfAFilteredCursorCopiesThePassingRows) {
  std::mt19937 rng(8);
  TOVDBCursor& c = Make(RandomRows(rng, 50));
  const char* text = "Num BETWEEN 4 AND 9 OR Other = 1";
  const std::vector<int32_t> expected = BruteForce(c, text);
  ASSERT_FALSE(expected.empty());
  c.ActivateFilter(c.AddFilter(nullptr, text, false, false, true, false));
  c.CopyTable("", "faxcopy", true, false, true);
  TOVDBCursor copy(Db());
  copy.SetTableName("faxcopy");
  copy.Open();
  std::vector<int32_t> copied = Walk(copy);
  std::vector<int32_t> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, sorted);
  EXPECT_EQ(copy.GetRecordCount(), static_cast<int32_t>(expected.size()));
  copy.Close(false);
}

// Scans of a table many times the data cache read ahead window by window,
// past deleted slots and changed records the cache still holds unwritten:
// alone, within a range and within an earlier filter's set they give the
// rows' own answer. A small set re-finds the position and fills its key
// list from the same rows.
TEST_F(CursorFiltersTest, ScansLargerThanTheCacheGiveTheRowsAnswer) {
  SmallCaches();
  std::mt19937 rng(777);
  std::vector<TRow> rows = RandomRows(rng, 700);
  TOVDBCursor& c = Make(rows);
  // Past the cache and past one read-ahead window of a scan (64 KB).
  ASSERT_GT(static_cast<int64_t>(rows.size()) * c.GetRecordSize(), 64 * 1024);
  std::vector<uint8_t> b(c.GetRecordSize());
  ChangeRows(c, rows, [](TRow& r) {
    if (r.Id % 11 == 5) return TChange::Delete;
    if (r.Id % 13 != 7) return TChange::Keep;
    r.Other = r.Id % 10 == 0 ? std::nullopt : std::optional<int32_t>(r.Id % 10);
    return TChange::SetOther;
  });
  struct TCase {
    const char* text;
    std::function<bool(const TRow&)> passes;
  };
  const TCase cases[] = {
      {"Other = 3", [](const TRow& r) { return r.Other == 3; }},
      {"Other <> 3", [](const TRow& r) { return r.Other != 3; }},  // NULL passes "<>"
      {"Num = 4 AND Other > 5", [](const TRow& r) { return r.Num == 4 && r.Other > 5; }},
      {"Other >= 8 OR Num = 2", [](const TRow& r) { return (r.Other && *r.Other >= 8) || r.Num == 2; }},
  };
  struct TVariant {
    const char* name;
    bool range, refine;
  };
  const TVariant variants[] = {{"alone", false, false}, {"range", true, false}, {"refine", false, true}};
  for (const TCase& k : cases) {
    for (const auto& [variant, range, refine] : variants) {
      SCOPED_TRACE(std::string(k.text) + ", " + variant);
      std::vector<int32_t> expected;
      for (const TRow& r : rows)
        if (r.Id != 0 && k.passes(r) && (!range || (r.Num && *r.Num >= 5 && *r.Num <= 15)) &&
            (!refine || (r.Num && *r.Num >= 3)))
          expected.push_back(r.Id);
      if (range) {
        c.SetIndexName("ByNum");
        TRow lo, hi;
        lo.Num = 5;
        hi.Num = 15;
        const std::vector<uint8_t> from = Record(c, lo), to = Record(c, hi);
        c.SetRange(false, from.data(), 1, to.data(), 1);
      } else {
        c.SwitchToIndexNumber(kPhysicalOrder);
      }
      if (refine) c.AddFilter(nullptr, "Num >= 3", false, false, true, false);
      c.AddFilter(nullptr, k.text, false, false, true, refine);
      c.ActivateFilter(0);
      std::vector<int32_t> walked = Walk(c);
      std::sort(walked.begin(), walked.end());
      EXPECT_EQ(walked, expected);
      EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
      c.DropFilter(0);
      if (range) c.ResetRange();
    }
  }
  // A set small enough for a key list: activation lands on the first
  // passing record at or after the current one.
  engine_.Settings.TableFilterIndexThreshhold = 100;
  c.SetIndexName("ById");
  for (const int32_t at : {1, 350, 600}) {
    SCOPED_TRACE("at " + std::to_string(at));
    c.SetToRecordNumber(at);
    ASSERT_EQ(c.GetCurrentRecord(b.data(), false), 0);
    const int32_t from = Id(c, b.data());
    std::vector<int32_t> expected;
    for (const TRow& r : rows)
      if (r.Id != 0 && r.Other == 3) expected.push_back(r.Id);
    const auto next = std::lower_bound(expected.begin(), expected.end(), from);
    const int32_t landing = next != expected.end() ? *next : expected.back();
    const int32_t h = c.AddFilter(nullptr, "Other = 3", false, false, true, false);
    c.ActivateFilter(h);
    ASSERT_EQ(c.GetCurrentRecord(b.data(), false), 0);
    EXPECT_EQ(Id(c, b.data()), landing);
    EXPECT_EQ(Walk(c), expected);
    ASSERT_NE(c.FilterKeyList(), nullptr);
    EXPECT_EQ(c.FilterKeyList()->Count(), static_cast<int32_t>(expected.size()));
    c.DropFilter(h);
  }
}

// A fetch through a filter's key list gives the rows of the record-by-record
// walk in the index's order, forward and backward: with deleted rows, rows
// changed in the cache and not yet written, a range beside the filter, and
// another session's change between two fetches.
TEST_F(CursorFiltersTest, FilteredFetchesGiveTheRecordByRecordRowsInBothDirections) {
  std::vector<TRow> rows;
  TOVDBCursor& c = MakeRandom(rows, 4242, 600);
  std::vector<uint8_t> b(c.GetRecordSize());
  // Exclusive: the changes stay in the cache.
  ChangeRows(c, rows, [](TRow& r) {
    if (r.Id % 17 == 3) return TChange::Delete;
    if (r.Id % 9 != 0) return TChange::Keep;
    r.Other = (r.Id / 9) % 4 + 2;
    return TChange::SetOther;
  });
  // Each record number is the row's place in the index without the filter.
  std::vector<int32_t> places;
  auto numbered = [&](int32_t id) {
    const auto at = std::find(places.begin(), places.end(), id);
    EXPECT_EQ(c.GetRecordNumber(), at - places.begin() + 1) << "row " << id;
  };
  auto check = [&](int32_t id) {
    if (!places.empty()) numbered(id);
  };
  auto backward = [&] {
    std::vector<int32_t> out;
    for (const auto& f : Fetched(c, false, check)) out.push_back(f.first);
    return out;
  };
  // The IDs and names a forward walk fetches.
  auto fetched = [&] { return Fetched(c, true, check); };
  struct TCase {
    const char* index;
    const char* filter;
    bool range;   // Num 5 to 15
    bool refine;  // after "Num = 4": the filter tests that few records
  };
  const TCase cases[] = {
      {"ById", "Other = 3", false, false},
      {"ByNum", "Other = 3", false, false},  // the keys' records far apart
      {"ByDay", "Other = 3 AND Num < 10", false, false},  // descending
      {"ById", "Id < 40 OR Id > 560", false, false},      // runs of neighbours
      {"ByNum", "Other = 3", true, false},
      {"ById", "Other <> 3", false, true},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(std::string(k.index) + ", " + k.filter + (k.range ? ", range" : "") + (k.refine ? ", refine" : ""));
    c.SetIndexName(k.index);
    if (k.range) {
      TRow lo, hi;
      lo.Num = 5;
      hi.Num = 15;
      const std::vector<uint8_t> from = Record(c, lo), to = Record(c, hi);
      c.SetRange(false, from.data(), 1, to.data(), 1);
    }
    const std::vector<int32_t> expected = BruteForce(c, k.filter, [&](const uint8_t* record) {
      bool isNull = true;
      int32_t num = 0;
      c.GetField(kNum, record, isNull, &num);
      return !k.refine || (!isNull && num == 4);
    });
    ASSERT_GT(expected.size(), 2u);
    // A few passing rows renamed just before: their changes are still cached.
    const std::set<int32_t> renamed{expected.front(), expected[expected.size() / 2], expected.back()};
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) {
      const int32_t id = Id(c, b.data());
      if (!renamed.count(id)) continue;
      TRow& r = rows[static_cast<size_t>(id - 1)];
      r.Name = "n" + std::to_string(id) + k.index;
      r.Name.resize(std::min<size_t>(r.Name.size(), 10));
      c.GetCurrentRecord(b.data(), true);
      c.PutField(kName, b.data(), false, false, r.Name.c_str());
      c.ModifyRecord(b.data(), {.Unlock = true});
    }
    if (!k.range) places = BruteForce(c, "Id > 0");
    std::vector<std::pair<int32_t, std::string>> named;
    for (const int32_t id : expected) named.emplace_back(id, rows[static_cast<size_t>(id - 1)].Name);
    if (k.refine) c.AddFilter(nullptr, "Num = 4", false, false, true, false);
    c.AddFilter(nullptr, k.filter, false, false, true, k.refine);
    c.ActivateFilter(0);
    EXPECT_EQ(c.FilterKeyList() != nullptr, !k.range) << "a key list without a range";
    EXPECT_EQ(fetched(), named);
    EXPECT_EQ(backward(), expected);
    EXPECT_EQ(Walk(c), expected) << "again";
    c.DropFilter(0);
    if (k.range) c.ResetRange();
    places.clear();
  }
  // Shared, with another session changing rows between two fetches.
  c.Close(false);
  c.Exclusive = false;
  c.Open();
  c.SetIndexName("ById");
  auto model = [&] {
    std::vector<int32_t> out;
    for (const TRow& r : rows)
      if (r.Id != 0 && r.Other == 3) out.push_back(r.Id);
    return out;
  };
  const int32_t h = c.AddFilter(nullptr, "Other = 3", false, false, true, false);
  c.ActivateFilter(h);
  const std::vector<int32_t> first = model();
  ASSERT_GT(first.size(), 10u);
  EXPECT_EQ(Walk(c), first);
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor other(otherDb);
  other.SetTableName("faxes");
  other.Open();
  other.SetIndexName("ById");
  auto change = [&](int32_t id, std::optional<int32_t> value) { SetOther(other, rows, id, value); };
  // Without strict detection the reader sees them after a refresh.
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    Db().Files().settings.StrictChangeDetection = strict;
    const std::vector<int32_t> before = model();
    change(before[0], 4);
    change(before[5], std::nullopt);
    for (const TRow& r : rows)
      if (r.Id != 0 && r.Other != 3 && r.Id > before[7]) {
        change(r.Id, 3);
        break;
      }
    if (!strict) c.Refresh();
    EXPECT_EQ(Walk(c), model());
    EXPECT_EQ(backward(), model());
  }
  other.Close(false);
  c.DropFilter(h);
}

// The rows a filter let through, fetched after rows changed since the filter
// was activated (or since the last fetch through the same condition): each
// row with its values as they are now, a row that no longer passes or was
// deleted left out, in both directions. The changes come from a second
// cursor of the same session (kept in the shared cache, not written) or
// from another session; the conditions are tested by a scan ("Other = 3")
// or answered by an index ("Num = 4").
TEST_F(CursorFiltersTest, AFetchSeesTheRowsAsChangedSinceTheFilterWasActivated) {
  std::vector<TRow> rows;
  TOVDBCursor& c = MakeRandom(rows, 977, 600);
  c.SetIndexName("ById");
  std::vector<uint8_t> b(c.GetRecordSize());
  auto forward = [&] { return Fetched(c, true); };
  auto backward = [&] { return Fetched(c, false); };
  auto passingNow = [&] {
    TFetched out;
    for (const TRow& r : rows)
      if (r.Id != 0 && r.Other == 3) out.emplace_back(r.Id, r.Name);
    return out;
  };
  {
    // Exclusive: a passing row renamed before the activation (the change
    // cached, not written) and again after it, in the same buffer.
    SCOPED_TRACE("exclusive");
    // A cache that holds the table: nothing enters it while the rows are
    // fetched.
    engine_.Settings.MaxTableDataBufferSize = 1 << 20;
    const TFetched before = passingNow();
    ASSERT_GT(before.size(), 8u);
    const int32_t id = before[4].first;
    auto rename = [&](const char* name) {
      c.GetCurrentRecord(b.data(), true);
      ASSERT_EQ(Id(c, b.data()), id);
      c.PutField(kName, b.data(), false, false, name);
      c.ModifyRecord(b.data(), {.Unlock = true});
      rows[static_cast<size_t>(id - 1)].Name = name;
    };
    std::vector<uint8_t> r;
    ASSERT_TRUE(FindId(c, id, r, false));
    rename("first");
    const int32_t h = c.AddFilter(nullptr, "Other = 3", false, false, true, false);
    c.ActivateFilter(h);
    rename("second");
    EXPECT_EQ(forward(), passingNow());
    EXPECT_EQ(backward(), passingNow());
    c.DropFilter(h);
    engine_.Settings.MaxTableDataBufferSize = 4096;
  }
  c.Close(false);
  c.Exclusive = false;
  c.Open();
  c.SetIndexName("ById");
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor sameSession(Db()), otherSession(otherDb);
  OpenById(sameSession);
  OpenById(otherSession);
  // Row id changed by cursor o: deleted, renamed, or its Num and Other set.
  enum class TEdit { Delete, Rename, Move };
  int renames = 0;
  auto edit = [&](TOVDBCursor& o, int32_t id, TEdit what) {
    std::vector<uint8_t> r;
    ASSERT_TRUE(FindId(o, id, r, true)) << id;
    TRow& m = rows[static_cast<size_t>(id - 1)];
    if (what == TEdit::Delete) {
      o.DeleteRecord(r.data());
      m.Id = 0;
      return;
    }
    if (what == TEdit::Rename) {
      m.Name = "r" + std::to_string(id) + "-" + std::to_string(++renames);
      o.PutField(kName, r.data(), false, false, m.Name.c_str());
    } else {
      m.Num = 5;
      m.Other = 4;
      o.PutField(kNum, r.data(), false, false, &*m.Num);
      o.PutField(kOther, r.data(), false, false, &*m.Other);
    }
    o.ModifyRecord(r.data(), {.Unlock = true});
  };
  struct TCase {
    const char* filter;
    bool passes(const TRow& r) const {
      if (r.Id == 0) return false;
      if (filter[0] == 'O') return r.Other == 3;
      if (filter[4] == '=') return r.Num == 4;
      return r.Num && *r.Num <= 1 && r.Other && *r.Other <= 4;
    }
  };
  // The last: the unindexed part tested on the members of the indexed one.
  for (const TCase k : {TCase{"Other = 3"}, TCase{"Num = 4"}, TCase{"Num <= 1 AND Other <= 4"}}) {
    for (TOVDBCursor* o : {&sameSession, &otherSession}) {
      SCOPED_TRACE(std::string(k.filter) + (o == &sameSession ? ", same session" : ", other session"));
      std::vector<int32_t> set;
      for (const TRow& r : rows)
        if (k.passes(r)) set.push_back(r.Id);
      ASSERT_GT(set.size(), 8u);
      // The rows of the set as they are now.
      auto expected = [&] {
        TFetched out;
        for (const int32_t id : set)
          if (const TRow& r = rows[static_cast<size_t>(id - 1)]; k.passes(r)) out.emplace_back(id, r.Name);
        return out;
      };
      // Row set[7] is cached before the activation and changed in its
      // buffer after it.
      edit(*o, set[7], TEdit::Rename);
      const int32_t h = c.AddFilter(nullptr, k.filter, false, false, true, false);
      c.ActivateFilter(h);
      ASSERT_NE(c.FilterKeyList(), nullptr);
      edit(*o, set[7], TEdit::Rename);
      edit(*o, set[1], TEdit::Rename);
      edit(*o, set[3], TEdit::Move);
      edit(*o, set[5], TEdit::Delete);
      EXPECT_EQ(forward(), expected());
      EXPECT_EQ(backward(), expected());
      c.DropFilter(h);
      // Between two fetches through the same condition.
      set.clear();
      for (const TRow& r : rows)
        if (k.passes(r)) set.push_back(r.Id);
      c.ActivateFilter(c.AddFilter(nullptr, k.filter, false, false, true, false));
      EXPECT_EQ(forward(), expected()) << "before";
      c.DropFilter(0);
      edit(*o, set[0], TEdit::Rename);
      edit(*o, set[2], TEdit::Move);
      // Rows appended: the leaves the first fetch walked split and link on
      // to new ones.
      for (int i = 0; i < 120; ++i) {
        TRow r;
        r.Id = static_cast<int32_t>(rows.size()) + 1;
        r.Num = i % 3 ? 4 : 6;
        r.Other = i % 2 ? 3 : 5;
        r.Name = "a" + std::to_string(r.Id);
        Append(*o, r);
        rows.push_back(r);
        set.push_back(r.Id);
      }
      c.ActivateFilter(c.AddFilter(nullptr, k.filter, false, false, true, false));
      EXPECT_EQ(forward(), expected()) << "after";
      EXPECT_EQ(backward(), expected()) << "after";
      c.DropFilter(0);
    }
  }
  sameSession.Close(false);
  otherSession.Close(false);
}

// A condition tested on the members of an indexed part takes the records
// the last such scan read, passing or not, while the table is unchanged.
// Rows changed between two activations by another cursor of the session, by
// another session and by another process are seen by the second: a member
// that now passes, one that no longer does, one renamed, one deleted, one
// appended. The rows and their order are those of the unfiltered walk.
TEST_F(CursorFiltersTest, AMembersScanSeesTheRowsChangedSinceTheLastOne) {
  std::vector<TRow> rows;
  TOVDBCursor& c = MakeRandom(rows, 4111, 600);
  c.Close(false);
  c.Exclusive = false;
  c.Open();
  c.SetIndexName("ById");
  const char* const filter = "Num <= 1 AND Other <= 4";
  auto passes = [](const TRow& r) { return r.Id != 0 && r.Num && *r.Num <= 1 && r.Other && *r.Other <= 4; };
  auto expected = [&] {
    TFetched out;
    for (const TRow& r : rows)
      if (passes(r)) out.emplace_back(r.Id, r.Name);
    return out;
  };
  auto fetch = [&] {
    c.ActivateFilter(c.AddFilter(nullptr, filter, false, false, true, false));
    EXPECT_NE(c.FilterKeyList(), nullptr);
    TFetched out = Fetched(c, true);
    c.DropFilter(0);
    return out;
  };
  // The IDs of a fetch, for the record-by-record walk with no filter.
  auto ids = [](const TFetched& f) {
    std::vector<int32_t> out;
    for (const auto& [id, name] : f) out.push_back(id);
    return out;
  };
  // The changes: Other of a failing member set so that it passes, of a
  // passing one so that it fails, a passing one renamed and one deleted,
  // and a passing row appended. Planned on the model, made through a
  // cursor, then taken into the model.
  struct TPlan {
    int32_t nowPasses = 0, nowFails = 0, renamed = 0, deleted = 0;
    TRow added;
  };
  auto plan = [&] {
    TPlan p;
    std::vector<int32_t> passing;
    for (const TRow& r : rows) {
      if (passes(r))
        passing.push_back(r.Id);
      else if (r.Id != 0 && r.Num && *r.Num <= 1 && r.Other && p.nowPasses == 0)
        p.nowPasses = r.Id;
    }
    EXPECT_NE(p.nowPasses, 0);
    EXPECT_GT(passing.size(), 3u);
    if (p.nowPasses == 0 || passing.size() <= 3) return p;
    p.nowFails = passing[0];
    p.renamed = passing[1];
    p.deleted = passing[2];
    p.added.Id = static_cast<int32_t>(rows.size()) + 1;
    p.added.Num = 0;
    p.added.Other = 1;
    p.added.Name = "a" + std::to_string(p.added.Id);
    return p;
  };
  auto make = [](TOVDBCursor& o, const TPlan& p) {
    std::vector<uint8_t> r;
    auto put = [&](int32_t id, int column, const void* value) {
      ASSERT_TRUE(FindId(o, id, r, true)) << id;
      o.PutField(column, r.data(), false, false, value);
      o.ModifyRecord(r.data(), {.Unlock = true});
    };
    const int32_t two = 2, seven = 7;
    put(p.nowPasses, kOther, &two);
    put(p.nowFails, kOther, &seven);
    put(p.renamed, kName, "renamed");
    ASSERT_TRUE(FindId(o, p.deleted, r, true));
    o.DeleteRecord(r.data());
    Append(o, p.added);
  };
  auto takeIn = [&](const TPlan& p) {
    rows[static_cast<size_t>(p.nowPasses - 1)].Other = 2;
    rows[static_cast<size_t>(p.nowFails - 1)].Other = 7;
    rows[static_cast<size_t>(p.renamed - 1)].Name = "renamed";
    rows[static_cast<size_t>(p.deleted - 1)].Id = 0;
    rows.push_back(p.added);
  };
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor sameSession(Db()), otherSession(otherDb);
  OpenById(sameSession);
  OpenById(otherSession);
  const std::string dir = tmp_.path();
  // Exit code 0 once the changes are made.
  auto inChild = [&](const TPlan& p) {
    return test::RunInChild([&] {
      GetEngineManager()->Files().Clear();
      try {
        TTestCursorDatabase db(dir, true);  // the parent holds locks in real time
        TOVDBCursor o(db);
        OpenById(o);
        make(o, p);
        o.Close(false);
        return ::testing::Test::HasFailure() ? 2 : 0;
      } catch (...) {
        return 3;
      }
    });
  };
  struct TCase {
    const char* who;
    std::function<void(const TPlan&)> change;
  };
  const TCase cases[] = {
      {"another cursor of the session", [&](const TPlan& p) { make(sameSession, p); }},
      {"another session", [&](const TPlan& p) { make(otherSession, p); }},
      {"another process", [&](const TPlan& p) { EXPECT_EQ(inChild(p), 0); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.who);
    EXPECT_EQ(fetch(), expected()) << "before";
    // Again on the table unchanged: from the records kept.
    EXPECT_EQ(fetch(), expected()) << "unchanged";
    const TPlan p = plan();
    ASSERT_NE(p.deleted, 0);
    k.change(p);
    takeIn(p);
    const TFetched after = fetch();
    EXPECT_EQ(after, expected()) << "after";
    EXPECT_EQ(ids(after), BruteForce(c, filter)) << "the unfiltered walk";
  }
  // The filter dropped after a few steps: the walk goes on over every row,
  // the members that did not pass among them, and shows a member that did
  // not pass renamed by another session since the activation.
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "dropped mid-walk, a member renamed" : "dropped mid-walk");
    c.ActivateFilter(c.AddFilter(nullptr, filter, false, false, true, false));
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.GetNextRecord(b.data()), 0);
    const int32_t from = Id(c, b.data());
    if (renamed) {
      const auto failing = std::find_if(rows.begin(), rows.end(), [&](const TRow& r) {
        return r.Id > from && r.Num && *r.Num <= 1 && !passes(r);
      });
      ASSERT_NE(failing, rows.end());
      std::vector<uint8_t> r;
      ASSERT_TRUE(FindId(otherSession, failing->Id, r, true));
      failing->Name = "renamed";
      otherSession.PutField(kName, r.data(), false, false, failing->Name.c_str());
      otherSession.ModifyRecord(r.data(), {.Unlock = true});
    }
    c.DropFilter(0);
    TFetched rest, want;
    while (c.GetNextRecord(b.data()) == 0) rest.emplace_back(Id(c, b.data()), NameOf(c, b.data()));
    for (const TRow& r : rows)
      if (r.Id > from) want.emplace_back(r.Id, r.Name);
    EXPECT_EQ(rest, want);
  }
  sameSession.Close(false);
  otherSession.Close(false);
}

// A walk through a filter's key list gives the index walk's rows in its
// order, forward and backward. The record number and the bookmark asked for
// after some steps are those of the row reached, and the walk goes on from
// it. Rows deleted, changed so that they pass or no longer pass, or appended
// between two steps, by another cursor of the session or by another session,
// are seen from the next step on.
TEST_F(CursorFiltersTest, AKeyListWalkStepsAsTheIndexWalkDoes) {
  std::vector<TRow> rows;
  TOVDBCursor& c = MakeRandom(rows, 5151, 500);
  std::vector<uint8_t> b(c.GetRecordSize());
  const char* filter = "Other = 3";
  // The ID of the row one step reaches, 0 past the end.
  auto step = [&](bool forward) {
    return (forward ? c.GetNextRecord(b.data()) : c.GetPriorRecord(b.data())) == 0 ? Id(c, b.data()) : 0;
  };
  auto activate = [&](bool forward) {
    c.ActivateFilter(c.AddFilter(nullptr, filter, false, false, true, false));
    ASSERT_NE(c.FilterKeyList(), nullptr);
    if (forward)
      c.SetToBegin();
    else
      c.SetToEnd();
  };
  for (const char* index : {"ById", "ByNum", "ByDay"}) {
    SCOPED_TRACE(index);
    c.SetIndexName(index);
    const std::vector<int32_t> places = BruteForce(c, "Id > 0");
    const std::vector<int32_t> expected = BruteForce(c, filter);
    ASSERT_GT(expected.size(), 12u);
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      std::vector<int32_t> order = expected;
      if (!forward) std::reverse(order.begin(), order.end());
      for (const size_t asked : {size_t{0}, size_t{5}, order.size() - 1}) {
        SCOPED_TRACE(asked);
        activate(forward);
        std::vector<int32_t> walked;
        std::vector<uint8_t> bookmark(static_cast<size_t>(c.GetBookmarkSize()));
        for (int32_t id = step(forward); id != 0; id = step(forward)) {
          walked.push_back(id);
          if (walked.size() != asked + 1) continue;
          c.GetBookmark(bookmark.data());
          const auto at = std::find(places.begin(), places.end(), id);
          EXPECT_EQ(c.GetRecordNumber(), at - places.begin() + 1) << "row " << id;
        }
        EXPECT_EQ(walked, order);
        ASSERT_TRUE(c.SetToBookmark(bookmark.data(), false));
        ASSERT_EQ(c.GetCurrentRecord(b.data(), false), 0);
        EXPECT_EQ(Id(c, b.data()), order[asked]);
        c.DropFilter(0);
      }
    }
  }
  c.Close(false);
  c.Exclusive = false;
  c.Open();
  c.SetIndexName("ById");
  Db().Files().settings.StrictChangeDetection = true;
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor sameSession(Db()), otherSession(otherDb);
  OpenById(sameSession);
  OpenById(otherSession);
  // The passing IDs beyond From in the walk's direction, in its order.
  auto passing = [&](bool forward, int32_t from) {
    std::vector<int32_t> out;
    for (const TRow& r : rows)
      if (r.Id != 0 && r.Other == 3 && (forward ? r.Id > from : r.Id < from)) out.push_back(r.Id);
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  };
  auto set = [&](TOVDBCursor& o, int32_t id, std::optional<int32_t> other) { SetOther(o, rows, id, other); };
  for (TOVDBCursor* o : {&sameSession, &otherSession}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(o == &sameSession ? "same session" : "other session") +
                   (forward ? ", forward" : ", backward"));
      const std::vector<int32_t> before = passing(forward, forward ? 0 : INT32_MAX);
      ASSERT_GT(before.size(), 8u);
      activate(forward);
      std::vector<int32_t> walked;
      for (int i = 0; i < 3; ++i) walked.push_back(step(forward));
      ASSERT_EQ(walked, std::vector<int32_t>(before.begin(), before.begin() + 3));
      set(*o, before[4], std::nullopt);
      set(*o, before[6], 4);
      for (const TRow& r : rows)
        if (r.Id != 0 && r.Other != 3 && (forward ? r.Id > before[7] : r.Id < before[7])) {
          set(*o, r.Id, 3);
          break;
        }
      TRow added;
      added.Id = static_cast<int32_t>(rows.size()) + 1;
      added.Num = 1;
      added.Other = 3;
      added.Name = "added";
      Append(*o, added);
      rows.push_back(added);
      std::vector<int32_t> after;
      for (int32_t id = step(forward); id != 0; id = step(forward)) after.push_back(id);
      EXPECT_EQ(after, passing(forward, walked.back()));
      c.DropFilter(0);
    }
  }
  // Rows made to pass between two steps take the set past the list's
  // threshold: the list goes, and the walk goes on through the index.
  {
    const std::vector<int32_t> before = passing(true, 0);
    const int32_t physical = c.GetPhysicalRecordCount();
    const auto percent = static_cast<uint8_t>((static_cast<int32_t>(before.size()) * 100 + physical - 1) / physical);
    engine_.Settings.TableFilterIndexThreshhold = percent;
    activate(true);
    std::vector<int32_t> walked;
    for (int i = 0; i < 3; ++i) walked.push_back(step(true));
    ASSERT_EQ(walked, std::vector<int32_t>(before.begin(), before.begin() + 3));
    int32_t made = 0;
    for (const TRow& r : rows)
      if (r.Id > walked.back() && r.Other != 3 && made * 100 <= physical) {
        set(sameSession, r.Id, 3);
        ++made;
      }
    std::vector<int32_t> after;
    for (int32_t id = step(true); id != 0; id = step(true)) after.push_back(id);
    EXPECT_EQ(after, passing(true, walked.back()));
    EXPECT_EQ(c.FilterKeyList(), nullptr);
    c.DropFilter(0);
  }
  sameSession.Close(false);
  otherSession.Close(false);
}

// A scan deciphers the records it reads past the cache: with a cache far
// smaller than the table, a condition and a callback see every live row's
// own values.
TEST_F(CursorFiltersTest, AnEncryptedTableIsScannedThroughItsCipher) {
  SmallCaches();
  std::mt19937 rng(31);
  std::vector<TRow> rows = RandomRows(rng, 600);
  TOVDBCursor& c = Make(rows, true);
  ASSERT_TRUE(c.GetEncrypted());
  ASSERT_GT(static_cast<int64_t>(rows.size()) * c.GetRecordSize(), 64 * 1024);  // more than one scan window
  DeleteWhere(c, [](int32_t id) { return id % 7 == 2; });
  std::vector<int32_t> expected, live;
  for (const TRow& r : rows) {
    if (r.Id % 7 == 2) continue;
    live.push_back(r.Id);
    if (r.Other == 3 && r.Num) expected.push_back(r.Id);
  }
  c.SwitchToIndexNumber(kPhysicalOrder);
  const int32_t h = c.AddFilter(nullptr, "Other = 3 AND Num IS NOT NULL", false, false, true, false);
  c.ActivateFilter(h);
  EXPECT_EQ(Walk(c), expected);
  EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
  c.DropFilter(h);
  std::vector<int32_t> seen;
  c.AddFilter(nullptr, {}, false, false, true, false,
              [&](void*, TOVDBCursor& cur, uint16_t, int32_t number, const uint8_t* r) {
                seen.push_back(Id(cur, r));
                return number % 2 == 0;
              });
  c.ActivateFilter(0);
  // Each live row once, in order; the activation may test the current row again.
  ASSERT_GE(seen.size(), live.size());
  ASSERT_LE(seen.size(), live.size() + 1);
  seen.resize(live.size());
  EXPECT_EQ(seen, live);
}

// BETWEEN with two NULL bounds through an index: a NULL value alone passes
// (NULL >= NULL and NULL <= NULL), NOT BETWEEN passes every other value.
TEST_F(CursorFiltersTest, NullBoundsOfBetweenThroughAnIndex) {
  std::mt19937 rng(8);
  const std::vector<TRow> rows = RandomRows(rng, 60);
  TOVDBCursor& c = Make(rows);
  std::vector<int32_t> nulls, values;
  for (const TRow& r : rows) (r.Num ? values : nulls).push_back(r.Id);
  ASSERT_FALSE(nulls.empty());
  c.SetIndexName("ById");
  const std::pair<const char*, const std::vector<int32_t>&> cases[] = {{"Num BETWEEN NULL AND NULL", nulls},
                                                                        {"Num NOT BETWEEN 1/0 AND NULL", values}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BruteForce(c, text), expected);
    const int32_t h = c.AddFilter(nullptr, text, false, false, true, false);
    EXPECT_EQ(c.GetFilter(h).OptimizeLevel(), 2);
    c.ActivateFilter(h);
    EXPECT_EQ(Walk(c), expected);
    c.DropFilter(h);
  }
}

// Long chains from outside are levelled, reordered and evaluated without
// running out of stack; the deep part is tested record by record.
TEST_F(CursorFiltersTest, LongChainsGiveTheRecordByRecordResult) {
  std::mt19937 rng(12);
  TOVDBCursor& c = Make(RandomRows(rng, 30));
  for (const char* joiner : {" OR Num = ", " AND Num <> "}) {
    std::string text = "Num = 3";
    for (int i = 0; i < 3000; ++i) text += joiner + std::to_string(i % 19 + 1);
    SCOPED_TRACE(joiner);
    const std::vector<int32_t> expected = BruteForce(c, text);
    const int32_t h = c.AddFilter(nullptr, text, false, false, true, false);
    c.ActivateFilter(h);
    EXPECT_EQ(Walk(c), expected);
    c.DropFilter(h);
  }
}


// An integer column against an integer constant, which a scan tests on the
// record's bytes: every operator, in both operand orders, over NULL values,
// deleted records and the type's limits, equals the record-by-record
// evaluation and, for a non-NULL constant, the model on the records that
// hold a value.
TEST_F(CursorFiltersTest, AnIntegerColumnAgainstAConstantGivesTheRecordByRecordAnswer) {
  const int32_t values[] = {INT32_MIN, -501, -1, 0, 1, 499, 500, 501, INT32_MAX};
  std::vector<TRow> rows;
  for (int32_t id = 1; id <= 90; ++id) {
    TRow r;
    r.Id = id;
    if (id % 7 != 0) r.Other = values[static_cast<size_t>(id) % std::size(values)];
    rows.push_back(r);
  }
  TOVDBCursor& c = Make(rows);
  DeleteWhere(c, [](int32_t id) { return id % 11 == 3; });
  c.SwitchToIndexNumber(kPhysicalOrder);
  const std::pair<const char*, std::optional<int64_t>> bounds[] = {
      {"500", 500}, {"-1", -1}, {"0", 0}, {"2147483647", INT32_MAX}, {"-2147483647", -INT32_MAX}, {"NULL", {}}};
  const std::pair<const char*, const char*> ops[] = {{"=", "="}, {"<>", "<>"}, {">", "<"},
                                                     {"<", ">"}, {">=", "<="}, {"<=", ">="}};
  auto holds = [](const std::string& op, int64_t a, int64_t b) {
    if (op == "=") return a == b;
    if (op == "<>") return a != b;
    if (op == ">") return a > b;
    if (op == "<") return a < b;
    return op == ">=" ? a >= b : a <= b;
  };
  int modelled = 0;
  for (const auto& [bound, value] : bounds) {
    for (const auto& [op, mirrored] : ops) {
      for (const std::string& text : {std::string("Other ") + op + " " + bound,
                                      std::string(bound) + " " + mirrored + " Other"}) {
        SCOPED_TRACE(text);
        const std::vector<int32_t> expected = BruteForce(c, text);
        if (value) {
          std::vector<int32_t> model, valued;
          for (const TRow& r : rows)
            if (r.Id % 11 != 3 && r.Other && holds(op, *r.Other, *value)) model.push_back(r.Id);
          for (const int32_t id : expected)
            if (id % 7 != 0) valued.push_back(id);
          EXPECT_EQ(valued, model);
          ++modelled;
        }
        const int32_t h = c.AddFilter(nullptr, text, false, false, true, false);
        c.ActivateFilter(h);
        // The walk tests each record again, so the set itself is checked
        // for records that should not be in it.
        EXPECT_EQ(c.GetFilter(h).Set.Count(), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(Walk(c), expected);
        EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
        c.DropFilter(h);
      }
    }
  }
  EXPECT_EQ(modelled, 60);
}

// A filter equal to an active one takes that one's set while the table is as
// it was; another constant, another condition, or a change in between (this
// session's or another's) has it scan, and every walk gives the model's rows.
TEST_F(CursorFiltersTest, AnEqualFilterTakesTheActiveOnesSetUntilTheTableChanges) {
  std::mt19937 rng(4242);
  std::vector<TRow> rows = RandomRows(rng, 120);
  TOVDBCursor& c = Make(rows);
  c.Close(false);
  c.Exclusive = false;
  c.Open();
  c.SwitchToIndexNumber(kPhysicalOrder);
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor other(otherDb), same(Db());
  OpenById(other);
  OpenById(same);
  struct TCase {
    const char* column;  // Other has no index, Num has one
    int field;
  };
  int32_t flip = 0;
  for (const TCase k : {TCase{"Other", kOther}, TCase{"Num", kNum}}) {
    SCOPED_TRACE(k.column);
    auto value = [&](const TRow& r) { return k.field == kOther ? r.Other : r.Num; };
    auto passing = [&](int32_t above, const char* name = nullptr) {
      std::vector<int32_t> out;
      for (const TRow& r : rows)
        if (r.Id != 0 && value(r) && *value(r) > above && (!name || r.Name == name)) out.push_back(r.Id);
      return out;
    };
    // Row Id's column set through cursor O, in the model too.
    auto set = [&](TOVDBCursor& o, int32_t id, int32_t v) {
      std::vector<uint8_t> r;
      ASSERT_TRUE(FindId(o, id, r, true)) << id;
      o.PutField(k.field, r.data(), false, false, &v);
      o.ModifyRecord(r.data(), {.Unlock = true});
      (k.field == kOther ? rows[static_cast<size_t>(id - 1)].Other : rows[static_cast<size_t>(id - 1)].Num) = v;
    };
    const std::string above4 = std::string(k.column) + " > 4";
    const int32_t first = c.AddFilter(nullptr, above4, false, false, true, false);
    c.ActivateFilter(first);
    ASSERT_EQ(Walk(c), passing(4));
    ASSERT_GT(passing(4).size(), 10u);
    int64_t scans = c.FilterEvaluationCount();
    const int32_t equal = c.AddFilter(nullptr, above4, false, false, true, false);
    c.ActivateFilter(equal);
    EXPECT_EQ(c.FilterEvaluationCount(), scans) << "an equal filter scanned again";
    EXPECT_EQ(Walk(c), passing(4));
    EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(passing(4).size()));
    // Another constant, then another condition: both scan.
    const int32_t above5 = c.AddFilter(nullptr, std::string(k.column) + " > 5", false, false, true, false);
    c.ActivateFilter(above5);
    EXPECT_EQ(c.FilterEvaluationCount(), scans + 1);
    EXPECT_EQ(Walk(c), passing(5));
    const int32_t named = c.AddFilter(nullptr, "Name = 'ab'", false, false, true, false);
    c.ActivateFilter(named);
    EXPECT_EQ(c.FilterEvaluationCount(), scans + 2);
    EXPECT_EQ(Walk(c), passing(5, "ab"));
    c.DropFilter(named);
    c.DropFilter(above5);
    EXPECT_EQ(Walk(c), passing(4));

    // Another session's change between the first activation and the second,
    // then this session's own: each time the filters are evaluated again.
    for (TOVDBCursor* o : {&other, &same}) {
      SCOPED_TRACE(o == &other ? "other session" : "this session");
      c.DeactivateFilter(equal);
      const std::vector<int32_t> now = passing(4);
      const int32_t id = now[static_cast<size_t>(flip++ % 5)];
      set(*o, id, 1);
      ASSERT_NE(passing(4), now);
      scans = c.FilterEvaluationCount();
      c.ActivateFilter(equal);
      EXPECT_GT(c.FilterEvaluationCount(), scans) << "a set from before the change was taken";
      EXPECT_EQ(Walk(c), passing(4));
      EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(passing(4).size()));
      c.ActivateFilter(0);
      EXPECT_EQ(Walk(c), passing(4));
      // Both again with no change since: each takes the other's set.
      scans = c.FilterEvaluationCount();
      c.ActivateFilter(0);
      EXPECT_EQ(c.FilterEvaluationCount(), scans);
      EXPECT_EQ(Walk(c), passing(4));
    }
    // A refresh of the first filter after a change of another session.
    set(other, passing(4)[0], 0);
    scans = c.FilterEvaluationCount();
    c.RefreshFilterSubQueries(first, 0, {}, nullptr);
    EXPECT_GT(c.FilterEvaluationCount(), scans);
    EXPECT_EQ(Walk(c), passing(4));
    c.DropFilter(0);
  }
}

// A callback that reads other records of the table through another cursor
// of the session moves the records the scan is on out of the small shared
// cache; once, after another session's change, that read drops the whole
// cache. The walks of the filter and of its next activation still give the
// rows the callback passes, from a full scan and from a members scan.
TEST_F(CursorFiltersTest, ACallbackThatMovesTheCacheLeavesTheScannedRowsIntact) {
  SmallCaches();
  std::mt19937 rng(4242);
  const std::vector<TRow> rows = RandomRows(rng, 160);
  Make(rows);
  cursor_->Close(false);
  TOVDBCursor c(Db());
  c.SetTableName("faxes");
  c.Open();
  TOVDBCursor other(Db());
  other.SetTableName("faxes");
  other.Open();
  other.SwitchToIndexNumber(kPhysicalOrder);
  TTestCursorDatabase otherDb(tmp_.path());
  TOVDBCursor otherSession(otherDb);
  OpenById(otherSession);
  const int32_t physical = c.GetPhysicalRecordCount();
  ASSERT_EQ(physical, 160);
  std::vector<uint8_t> b(c.GetRecordSize());
  // Backward reads go through the cache (forward ones read past it).
  auto readBefore = [&](int32_t from, int32_t count) {
    ASSERT_TRUE(other.SetToRecordNumber(from));
    for (int32_t k = 0; k < count; ++k) ASSERT_EQ(other.GetPriorRecord(b.data()), 0);
  };
  int32_t calls = 0, changeAt = 0;
  // The records far from N take the whole cache, then the next ones, which
  // the scan then meets there.
  auto readAround = [&](int32_t n) {
    if (++calls == changeAt) {
      std::vector<uint8_t> r;
      ASSERT_TRUE(FindId(otherSession, 7, r, true));
      const std::string name = "r" + std::to_string(calls);
      otherSession.PutField(kName, r.data(), false, false, name.c_str());
      otherSession.ModifyRecord(r.data(), {.Unlock = true});
    }
    readBefore((n + physical / 2) % (physical - 60) + 50, 40);
    const int32_t to = std::min(n + 16, physical);
    if (to > n) readBefore(to, to - n);
  };
  struct TCase {
    const char* what;
    const char* first;  // an expression filter the callback refines, or null
    std::function<bool(const TRow&)> firstPasses;
    int32_t every;  // the callback passes Id % every == 0
  };
  const TCase cases[] = {
      {"every record", nullptr, [](const TRow&) { return true; }, 5},
      {"the members of a sparse set", "Other = 3", [](const TRow& r) { return r.Other == 3; }, 2},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<int32_t> expected;
    for (const TRow& r : rows)
      if (k.firstPasses(r) && r.Id % k.every == 0) expected.push_back(r.Id);
    ASSERT_FALSE(expected.empty());
    c.SwitchToIndexNumber(kPhysicalOrder);
    if (k.first) c.AddFilter(nullptr, k.first, false, false, true, false);
    const int32_t every = k.every;
    c.AddFilter(nullptr, {}, false, false, true, k.first != nullptr,
                [&](void*, TOVDBCursor& cur, uint16_t, int32_t number, const uint8_t* r) {
                  readAround(number);
                  return Id(cur, r) % every == 0;
                });
    for (const char* activation : {"the first activation", "the second activation"}) {
      SCOPED_TRACE(activation);
      calls = 0;
      changeAt = 3;
      c.ActivateFilter(0);
      EXPECT_GE(calls, changeAt);
      EXPECT_EQ(Walk(c), expected);
      EXPECT_EQ(c.GetRecordCount(), static_cast<int32_t>(expected.size()));
      c.DeactivateFilter(0);
    }
    c.DropFilter(0);
  }
  otherSession.Close(false);
  other.Close(false);
  c.Close(false);
}

}  // namespace
}  // namespace ov::dbengine
