// Computed columns of a cursor's column list: two calculated columns behind
// the stored record of "items", one over two stored columns and one over a
// memo, checked after every kind of read, after writes of their sources,
// under a filter and a Locate on them, and in a copy of the table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_verifier.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

// Stored columns of "items", then the two computed ones of the view.
constexpr int kQty = 1, kPrice = 2, kName = 3, kNotes = 4, kTotal = 5, kHead = 6;
constexpr uint8_t kBlobWrite = 2;

struct TItem {
  int32_t Qty = 0;
  std::optional<int32_t> Price;
  std::string Name;
  std::optional<std::string> Notes;  // none: a null memo
};

// The expected values: Qty * Price, and the memo's first 8 characters in
// capitals, "-" for a null memo (an empty one is null).
std::optional<int32_t> TotalOf(const TItem& r) {
  if (!r.Price) return std::nullopt;
  return r.Qty * *r.Price;
}
std::string HeadOf(const TItem& r) {
  if (!r.Notes || r.Notes->empty()) return "-";
  std::string s = r.Notes->substr(0, 8);
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The rows differ in data only; Qty is unique, and so is every Total.
const std::vector<TItem> kItems = {
    {2, 5, "pen", std::string("blue ink")},
    {3, 7, "cup", std::nullopt},
    {1, std::nullopt, "box", std::string("cardboard box")},
    {4, 1, "lamp", std::string("")},
    {5, 9, "desk", std::string("oak")},
};

class CursorComputedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Startup("ovdb.lck", {});
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  }

  // "items" with an index on Qty, open on a cursor that shows the computed
  // columns; the rows appended through that cursor.
  TOVDBCursor& Make() {
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Qty", FIELD_INTEGER, 0},
                               {"Price", FIELD_INTEGER, 0},
                               {"Name", FIELD_STRING, 10},
                               {"Notes", FIELD_BLOB, 0}});
    d.Columns[3].SubType = SUBTYPE_MEMO;
    d.Indexes[1] = test::IndexOn("byQty", {kQty}, true);
    d.SecondaryIndexCount = 1;
    cursor_ = std::make_unique<TOVDBCursor>(*db_);
    TOVDBCursor& c = *cursor_;
    c.SetTableName("items");
    c.Exclusive = true;
    c.CreateTable(d, true, true);
    std::vector<TOVDBFieldInfo> view;
    for (int n = 1; n <= c.GetFieldCount(); ++n) view.push_back(c.GetFieldDefinition(n));
    view.push_back(Computed(c, "Total", kTotal, "Qty * Price"));
    view.push_back(Computed(c, "Head", kHead, "COALESCE(CAST(UPPER(Notes) AS VARCHAR(8)), '-')"));
    c.SetFieldDescriptors(view);
    // The cursor evaluates trees of its own.
    for (int n : {kTotal, kHead}) {
      const TOVDBExprToken* own = c.GetFieldDefinition(n).Expression.get();
      EXPECT_NE(own, view[static_cast<size_t>(n - 1)].Expression.get());
      const TOVDBExprToken* child = own->Left ? own->Left : own->GetArgument(0);
      EXPECT_TRUE(child && child->Parent == own);
    }
    for (const TItem& r : kItems) Append(c, r);
    return c;
  }

  // A calculated column of the expression's type over the table's columns.
  static TOVDBFieldInfo Computed(TOVDBCursor& c, const char* name, uint16_t number, const char* text) {
    struct TFree {
      void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
    };
    std::unique_ptr<TOVDBExprToken, TFree> tree(c.ParseFilterExpression(text));
    TOVDBExprVerifier verifier(&c);
    verifier.ErrorCode = OVDB_INVALIDFILTER;
    verifier.SetColumnResolver(&c, [&c](TOVDBBaseObject*, TOVDBExprToken* node) {
      const int n = c.FindTableFieldNumber(node->Name);
      if (n < 1) return false;
      const TOVDBFieldInfo& f = c.GetTableFieldDefinition(n);
      node->FieldNumber = static_cast<int16_t>(n);
      node->DataType = f.DataType;
      node->SubType = f.SubType;
      node->SetDataSize(f.StoredSize);
      node->Scale = f.StoredScale;
      return true;
    });
    verifier.Verify(tree.get(), false, true);
    const uint16_t size = tree->DataType == FIELD_STRING ? 8 : 0;
    TOVDBFieldInfo f = test::Columns({{name, tree->DataType, size}})[0];
    f.SubType = tree->SubType;
    f.FieldNumber = number;
    f.Calculated = true;
    f.Expression = std::shared_ptr<TOVDBExprToken>(tree.release(), TFree());
    return f;
  }

  static void Append(TOVDBCursor& c, const TItem& r) {
    std::vector<uint8_t> b(c.GetRecordSize(), 0);
    c.InitRecord(b.data());
    c.PutField(kQty, b.data(), false, false, &r.Qty);
    c.PutField(kPrice, b.data(), !r.Price, false, r.Price ? &*r.Price : nullptr);
    c.PutField(kName, b.data(), false, false, r.Name.c_str());
    if (r.Notes) {
      c.OpenBlob(kNotes, b.data(), false, false, kBlobWrite);
      c.WriteBlob(kNotes, b.data(), false, 0, static_cast<int32_t>(r.Notes->size()), r.Notes->data());
    }
    c.AppendRecord(b.data());
    c.FreeAllBlobs(true);
  }

  static std::optional<int32_t> Total(TOVDBCursor& c, const uint8_t* record, int column = kTotal) {
    bool isNull = true;
    int32_t v = 0;
    c.GetField(column, record, isNull, &v);
    if (isNull) return std::nullopt;
    return v;
  }
  static std::string Text(TOVDBCursor& c, const uint8_t* record, int column) {
    std::vector<char> v(c.GetFieldDefinition(column).StoredSize + 1, '\0');
    bool isNull = true;
    c.GetField(column, record, isNull, v.data());
    return isNull ? "(null)" : std::string(v.data());
  }
  static const TItem& ItemOf(TOVDBCursor& c, const uint8_t* record) {
    int32_t qty = 0;
    bool isNull = true;
    c.GetField(kQty, record, isNull, &qty);
    for (const TItem& r : kItems)
      if (r.Qty == qty) return r;
    ADD_FAILURE() << "no item " << qty;
    return kItems[0];
  }
  // The computed values of a record are those of its stored columns.
  static void ExpectComputed(TOVDBCursor& c, const uint8_t* record) {
    const TItem& r = ItemOf(c, record);
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(Total(c, record), TotalOf(r));
    EXPECT_EQ(Text(c, record, kHead), HeadOf(r));
  }

  // Gone in the reverse order: the cursor, its database, the engine.
  test::TempDir tmp_;
  TOVDBEngineManager engine_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
};

TEST_F(CursorComputedTest, EveryReadInEveryOrderAndDirectionComputesTheColumns) {
  TOVDBCursor& c = Make();
  ASSERT_TRUE(c.HasComputedColumns());
  EXPECT_GT(c.GetRecordSize(), c.TableManager()->RecordSize()) << "the computed columns follow the stored record";
  std::vector<uint8_t> r(c.GetRecordSize());
  for (int order : {0, 1, kPhysicalOrder}) {
    SCOPED_TRACE(order);
    c.SwitchToIndexNumber(order);
    size_t n = 0;
    c.SetToBegin();
    for (; c.GetNextRecord(r.data()) == 0; ++n) {
      ExpectComputed(c, r.data());
      ExpectComputed(c, c.CurrentRecord());
    }
    EXPECT_EQ(n, kItems.size());
    n = 0;
    c.SetToEnd();
    for (; c.GetPriorRecord(r.data()) == 0; ++n) ExpectComputed(c, r.data());
    EXPECT_EQ(n, kItems.size());
  }
  for (int32_t p = 1; p <= static_cast<int32_t>(kItems.size()); ++p) {
    c.ReadPhysicalRecord(p);
    ExpectComputed(c, c.CurrentRecord());
  }
  // A search on the Qty index lands on each item in turn.
  c.SwitchToIndexNumber(1);
  std::vector<uint8_t> key(c.GetRecordSize());
  for (const TItem& item : kItems) {
    SCOPED_TRACE(item.Name);
    c.PutField(kQty, key.data(), false, false, &item.Qty);
    ASSERT_TRUE(c.FindKey(false, key.data(), r.data(), 0, false, 1));
    EXPECT_EQ(&ItemOf(c, r.data()), &item);
    ExpectComputed(c, r.data());
  }
}

TEST_F(CursorComputedTest, WritesOfStoredColumnsRecomputeAndComputedOnesNeedForce) {
  TOVDBCursor& c = Make();
  std::vector<uint8_t> pen(c.GetRecordSize());
  c.SwitchToIndexNumber(1);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(pen.data()), 0);
  ASSERT_EQ(c.GetNextRecord(pen.data()), 0);
  ASSERT_EQ(ItemOf(c, pen.data()).Name, "pen");
  struct Case {
    const char* what;
    int column;
    bool isNull, force;
    int32_t value;
    std::optional<int32_t> total;
  };
  const Case cases[] = {
      {"a new price", kPrice, false, false, 6, 12},
      {"no quantity", kQty, true, false, 0, std::nullopt},
      {"the total itself", kTotal, false, false, 99, 10},
      {"the total forced", kTotal, false, true, 99, 99},
      {"the total forced to null", kTotal, true, true, 0, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> r = pen;
    c.PutField(k.column, r.data(), k.isNull, k.force, &k.value);
    EXPECT_EQ(Total(c, r.data()), k.total);
    EXPECT_EQ(Text(c, r.data(), kHead), "BLUE INK");
  }
  // A forced value lasts until a stored column is written again.
  std::vector<uint8_t> r = pen;
  const int32_t forced = 99, price = 8;
  c.PutField(kTotal, r.data(), false, true, &forced);
  c.PutField(kName, r.data(), false, false, "quill");
  EXPECT_EQ(Total(c, r.data()), 10);
  // A changed row keeps its stored columns only; reading it computes again.
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.PutField(kPrice, r.data(), false, false, &price);
  c.PutField(kTotal, r.data(), false, true, &forced);
  c.ModifyRecord(r.data());
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Total(c, r.data()), 16);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(Total(c, r.data()), 16);
}

TEST_F(CursorComputedTest, FiltersAndLocateSeeTheComputedValues) {
  TOVDBCursor& c = Make();
  struct Case {
    const char* filter;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"Total > 10", {"cup", "desk"}},
      {"Total IS NULL", {"box"}},
      {"Head = '-'", {"cup", "lamp"}},
      {"Head = 'BLUE INK' OR Total = 4", {"pen", "lamp"}},
  };
  std::vector<uint8_t> r(c.GetRecordSize());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter);
    const int32_t handle = c.AddFilter(nullptr, k.filter, false, false, true, false);
    c.ActivateFilter(handle);
    std::set<std::string> seen;
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) seen.insert(ItemOf(c, r.data()).Name);
    EXPECT_EQ(seen, k.names);
    c.DropFilter(handle);
  }
  // Locate by a computed value: there is no index to use, so it scans.
  std::vector<uint8_t> values(c.GetRecordSize());
  const uint16_t total[] = {kTotal, 0}, head[] = {kHead, 0};
  const int32_t twentyOne = 21, twentyTwo = 22;
  c.PutField(kTotal, values.data(), false, true, &twentyOne);
  ASSERT_TRUE(c.Locate(1, total, r.data(), 0, false, values.data()));
  EXPECT_EQ(ItemOf(c, r.data()).Name, "cup");
  c.PutField(kTotal, values.data(), false, true, &twentyTwo);
  EXPECT_FALSE(c.Locate(1, total, r.data(), 0, false, values.data()));
  c.PutField(kHead, values.data(), false, true, "OAK");
  ASSERT_TRUE(c.Locate(1, head, r.data(), 0, false, values.data()));
  EXPECT_EQ(ItemOf(c, r.data()).Name, "desk");
  // A change that takes a row out of the filter's set.
  const int32_t handle = c.AddFilter(nullptr, "Total > 10", false, false, true, false);
  c.ActivateFilter(handle);
  c.SwitchToIndexNumber(1);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  ASSERT_EQ(ItemOf(c, r.data()).Name, "cup");
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  const int32_t three = 3;
  c.PutField(kPrice, r.data(), false, false, &three);
  c.ModifyRecord(r.data());
  EXPECT_EQ(c.GetRecordCount(), 1);
  std::set<std::string> seen;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) seen.insert(ItemOf(c, r.data()).Name);
  EXPECT_EQ(seen, std::set<std::string>{"desk"});
  c.DropFilter(handle);
}

TEST_F(CursorComputedTest, ACopyStoresTheComputedColumns) {
  TOVDBCursor& c = Make();
  struct Case {
    const char* filter;  // "" none
    std::set<std::string> names;
  };
  const Case cases[] = {{"", {"pen", "cup", "box", "lamp", "desk"}}, {"Total > 10", {"cup", "desk"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.filter);
    const int32_t handle = *k.filter ? c.AddFilter(nullptr, k.filter, false, false, true, false) : 0;
    if (handle) c.ActivateFilter(handle);
    c.CopyTable("", "copy", true, false, true);
    if (handle) c.DropFilter(handle);
    TOVDBCursor copy(*db_);
    copy.SetTableName("copy");
    copy.Open();
    EXPECT_FALSE(copy.HasComputedColumns());
    ASSERT_EQ(copy.GetFieldCount(), 6);
    EXPECT_EQ(copy.GetRecordSize(), copy.TableManager()->RecordSize());
    EXPECT_EQ(FieldName(copy.GetFieldDefinition(kTotal)), "Total");
    EXPECT_FALSE(copy.GetFieldDefinition(kHead).Calculated);
    std::vector<uint8_t> r(copy.GetRecordSize());
    std::set<std::string> names;
    copy.SetToBegin();
    while (copy.GetNextRecord(r.data()) == 0) {
      names.insert(ItemOf(copy, r.data()).Name);
      ExpectComputed(copy, r.data());
    }
    EXPECT_EQ(names, k.names);
    copy.Close(false);
  }
}

// A result's column list numbers its columns itself: here the computed
// Total is column 1 and Name column 2, while column 1 of the table is Qty,
// which leads an index. The expression still reads the table's columns.
TEST_F(CursorComputedTest, AColumnListNumberedOtherwiseThanTheTable) {
  TOVDBCursor& c = Make();
  std::vector<TOVDBFieldInfo> view;
  view.push_back(Computed(c, "Total", 1, "Qty * Price"));
  TOVDBFieldInfo name = c.GetTableFieldDefinition(kName);
  name.FieldNumber = 2;
  view.push_back(name);
  c.SetFieldDescriptors(view);
  EXPECT_EQ(c.GetRecordSize(), c.TableManager()->RecordSize() + 5) << "behind the stored record, not the last list";
  auto itemNamed = [](const std::string& n) -> const TItem& {
    for (const TItem& r : kItems)
      if (r.Name == n) return r;
    ADD_FAILURE() << "no item " << n;
    return kItems[0];
  };
  std::vector<uint8_t> r(c.GetRecordSize());
  size_t n = 0;
  c.SetToBegin();
  for (; c.GetNextRecord(r.data()) == 0; ++n) EXPECT_EQ(Total(c, r.data(), 1), TotalOf(itemNamed(Text(c, r.data(), 2))));
  EXPECT_EQ(n, kItems.size());
  std::vector<uint8_t> values(c.GetRecordSize());
  const uint16_t total[] = {1, 0};
  const int32_t twentyOne = 21;
  c.PutField(1, values.data(), false, true, &twentyOne);
  ASSERT_TRUE(c.Locate(1, total, r.data(), 0, false, values.data()));
  EXPECT_EQ(Text(c, r.data(), 2), "cup");
}

// The memo as the expressions read it: its text with a zero after it, and
// an empty text for a null memo (also after a longer one).
TEST_F(CursorComputedTest, TheColumnReaderGivesAMemoWholeAndANullMemoAsEmptyText) {
  TOVDBCursor& c = Make();
  TOVDBExprToken node;
  node.Kind = EXPR_COLUMN;
  node.FieldNumber = kNotes;
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SwitchToIndexNumber(kPhysicalOrder);
  c.SetToBegin();
  for (const TItem& item : kItems) {
    SCOPED_TRACE(item.Name);
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    EXPECT_TRUE(c.ReadColumnForExpression(r.data(), node));
    const std::string text = item.Notes.value_or("");
    EXPECT_EQ(node.IsNull, text.empty());
    ASSERT_EQ(node.DataSize, static_cast<int32_t>(text.size()) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.Value())), text);
  }
  EXPECT_EQ(c.OpenBlobCount(), 0);
}

// A stored record near the engine's limit: computed columns that would
// carry the record past it are refused, and the list stays as it was.
TEST_F(CursorComputedTest, ComputedColumnsNeverCarryTheRecordPastTheLimit) {
  TOVDBCursorTableDefinition d;
  // 127 texts of 512 characters: 25 + 127 * 514 bytes, 65,304 with padding.
  for (int i = 1; i <= 127; ++i) {
    const std::string name = "S" + std::to_string(i);
    TOVDBFieldInfo f = test::Columns({{name.c_str(), FIELD_STRING, 512}})[0];
    f.FieldNumber = static_cast<uint16_t>(i);
    d.Columns.push_back(f);
  }
  TOVDBCursor c(*db_);
  c.SetTableName("wide");
  c.Exclusive = true;
  c.CreateTable(d, true, true);
  const uint16_t stored = c.GetRecordSize();
  ASSERT_EQ(stored, 65304);
  auto computed = [&](const std::string& name, uint16_t size) {
    TOVDBFieldInfo f = Computed(c, name.c_str(), static_cast<uint16_t>(c.GetFieldCount() + 1), "UPPER(S127)");
    f.Size = size;
    SetFieldPhysicalSize(f);
    return f;
  };
  struct Case {
    std::vector<uint16_t> sizes;  // texts of these lengths computed
    bool fits;
  };
  // Each computed text takes its length + 2 bytes.
  const Case cases[] = {{{200}, true},           {{228}, true},           {{229}, false}, {{512}, false},
                        {{100, 100}, true},      {{100, 100, 100}, false}, {{1}, true}};
  const std::string text(512, 'q');
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.sizes.size()) + " computed, the first of " + std::to_string(k.sizes[0]));
    std::vector<TOVDBFieldInfo> view;
    for (int n = 1; n <= 127; ++n) view.push_back(c.GetTableFieldDefinition(n));
    for (size_t i = 0; i < k.sizes.size(); ++i) {
      TOVDBFieldInfo f = computed("C" + std::to_string(i), k.sizes[i]);
      f.FieldNumber = static_cast<uint16_t>(view.size() + 1);
      view.push_back(f);
    }
    const uint16_t before = c.GetRecordSize();
    const int fieldsBefore = c.GetFieldCount();
    if (!k.fits) {
      EXPECT_EQ(ErrorOf([&] { c.SetFieldDescriptors(view); }), OVDB_RECTOOBIG);
      EXPECT_EQ(c.GetRecordSize(), before);
      EXPECT_EQ(c.GetFieldCount(), fieldsBefore);
      continue;
    }
    c.SetFieldDescriptors(view);
    int32_t expected = stored;
    for (const uint16_t size : k.sizes) expected += size + 2;
    EXPECT_EQ(c.GetRecordSize(), expected);
    // Every computed value is written inside the record.
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(127, r.data(), false, false, text.c_str());
    for (size_t i = 0; i < k.sizes.size(); ++i)
      EXPECT_EQ(Text(c, r.data(), 128 + static_cast<int>(i)), std::string(k.sizes[i], 'Q'));
  }
}

}  // namespace
}  // namespace ov::dbengine
