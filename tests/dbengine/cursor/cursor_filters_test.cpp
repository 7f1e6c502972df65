// Cursor filters: random filters on random tables against a record-by-record
// evaluation of the same condition, the optimisation levels and counts, the
// error cases, record changes under active filters, and Locate's scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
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
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/expr/expr_token.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::IndexOn;
using test::TTestCursorDatabase;

// Columns of "faxes".
constexpr int kId = 1, kNum = 2, kDay = 3, kName = 4, kOther = 5;

int32_t DayNumber(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{m} / d};
  const sys_days first{year{1} / January / 1};
  return static_cast<int32_t>((day - first).count()) + 1;
}

std::string DayText(int32_t number) {
  using namespace std::chrono;
  const sys_days first{year{1} / January / 1};
  const year_month_day ymd{first + days{number - 1}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

const int32_t kBaseDay = DayNumber(2026, 1, 1);

struct TRow {
  int32_t Id = 0;
  std::optional<int32_t> Num;
  std::optional<int32_t> Day;
  std::string Name;  // "" is NULL
  std::optional<int32_t> Other;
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
  // (case-sensitive and case-insensitive indexes), Other (no index).
  TOVDBCursor& Make(const std::vector<TRow>& rows) {
    TOVDBTableDefinition d;
    d.Fields = test::Columns({{"Id", FIELD_INTEGER, 0},
                              {"Num", FIELD_INTEGER, 0},
                              {"Day", FIELD_DATE, 0},
                              {"Name", FIELD_STRING, 10},
                              {"Other", FIELD_INTEGER, 0}});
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
    for (const TRow& r : rows) Append(c, r);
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
    return b;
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
  // The IDs in navigation order from the beginning.
  static std::vector<int32_t> Walk(TOVDBCursor& c) {
    std::vector<int32_t> out;
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) out.push_back(Id(c, b.data()));
    return out;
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
      rows.push_back(r);
    }
    return rows;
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
};

// A random condition of the small grammar the property test uses.
std::string RandomCondition(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* ops[] = {"=", "<>", ">", "<", ">=", "<="};
  static const char* mirrored[] = {"=", "<>", "<", ">", "<=", ">="};
  static const char* names[] = {"'ab'", "'b'", "'Ab'", "'xyz'", "'a'"};
  auto day = [&] { return "'" + DayText(kBaseDay + pick(64) - 2) + "'"; };
  if (depth > 0 && pick(3) == 0) {
    switch (pick(3)) {
      case 0: return "(" + RandomCondition(rng, depth - 1) + ") AND (" + RandomCondition(rng, depth - 1) + ")";
      case 1: return "(" + RandomCondition(rng, depth - 1) + ") OR (" + RandomCondition(rng, depth - 1) + ")";
      default: return "NOT (" + RandomCondition(rng, depth - 1) + ")";
    }
  }
  const int op = pick(6);
  switch (pick(12)) {
    case 0: return "Num " + std::string(ops[op]) + " " + std::to_string(pick(22) - 1);
    case 1: return std::to_string(pick(22) - 1) + " " + mirrored[op] + " Num";
    case 2: return "Other " + std::string(ops[op]) + " " + std::to_string(pick(11));
    case 3: return "Day BETWEEN " + day() + " AND " + day();
    case 4: return "Day NOT BETWEEN " + day() + " AND " + day();
    case 5: return "Day " + std::string(ops[op]) + " " + day();
    case 6: return "Num IN (" + std::to_string(pick(20)) + ", " + std::to_string(pick(20)) + ", " +
                   std::to_string(pick(20)) + ")";
    case 7: return "Num NOT IN (" + std::to_string(pick(20)) + ", " + std::to_string(pick(20)) + ")";
    case 8: return "Name " + std::string(ops[op]) + " " + names[pick(5)];
    case 9: return std::string("Name LIKE '") + (pick(2) ? "a" : "A") + "%'";
    case 10: return std::string("UPPER(Name) = UPPER(") + names[pick(5)] + ")";
    default: return "Id " + std::string(ops[op]) + " " + std::to_string(pick(90));
  }
}

// Every filtered walk, count and key list equals the record-by-record
// evaluation of the unfolded condition, in each order, with and without a
// range, with and without a second RefineEarlier filter and the key list.
TEST_F(CursorFiltersTest, RandomFiltersEqualARecordByRecordEvaluation) {
  std::mt19937 rng(4545);
  TOVDBCursor& c = Make(RandomRows(rng, 80));
  DeleteWhere(c, [](int32_t id) { return id % 9 == 4; });
  const std::vector<std::string> orders = {"", "ByNum", "ByDay", "ByName", "ByNameCI", "ById"};
  int checked = 0, indexed = 0;
  for (int round = 0; round < 160; ++round) {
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
    c.DropFilter(0);
    if (range) c.ResetRange();
    ASSERT_EQ(c.FilterCount(), 0);
    ++checked;
  }
  EXPECT_EQ(checked, 160);
  // The generator reaches the index forms, not only scans.
  EXPECT_GT(indexed, 40);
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

}  // namespace
}  // namespace ov::dbengine
