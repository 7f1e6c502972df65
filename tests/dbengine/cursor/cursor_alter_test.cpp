// The change tests of an alter: which column and index differences count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

std::vector<TOVDBFieldInfo> Base() {
  return test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
}

TEST(CursorAlterChangeTest, FieldDescriptorChanged) {
  struct Case {
    const char* what;
    std::function<void(TOVDBFieldInfo&)> edit;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](TOVDBFieldInfo&) {}, false},
      {"name", [](TOVDBFieldInfo& f) { SetShortText(f.Name, 60, "Other"); }, false},
      {"description", [](TOVDBFieldInfo& f) { SetShortText(f.Description, 100, "words"); }, false},
      {"memo subtype", [](TOVDBFieldInfo& f) { f.SubType = SUBTYPE_MEMO; }, false},
      {"default case only", [](TOVDBFieldInfo& f) { SetShortText(f.DefaultValue, 100, "ABC"); }, false},
      {"number", [](TOVDBFieldInfo& f) { f.FieldNumber = 9; }, true},
      {"type", [](TOVDBFieldInfo& f) { f.DataType = FIELD_BCD; }, true},
      {"stored size", [](TOVDBFieldInfo& f) { f.StoredSize = 31; }, true},
      {"scale", [](TOVDBFieldInfo& f) { f.StoredScale = 2; }, true},
      {"required", [](TOVDBFieldInfo& f) { f.Required = 1; }, true},
      {"case", [](TOVDBFieldInfo& f) { f.CharCase = 2; }, true},
      {"compression", [](TOVDBFieldInfo& f) { f.Compression = 6; }, true},
      {"default", [](TOVDBFieldInfo& f) { SetShortText(f.DefaultValue, 100, "xyz"); }, true},
      {"minimum", [](TOVDBFieldInfo& f) { SetShortText(f.MinValue, 100, "a"); }, true},
      {"maximum", [](TOVDBFieldInfo& f) { SetShortText(f.MaxValue, 100, "z"); }, true},
      {"auto-increment", [](TOVDBFieldInfo& f) { f.SubType = SUBTYPE_AUTOINC; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOVDBFieldInfo before = Base()[1];
    SetShortText(before.DefaultValue, 100, "abc");
    TOVDBFieldInfo after = before;
    c.edit(after);
    EXPECT_EQ(TOVDBCursor::FieldDescriptorChanged(before, after), c.changed);
  }
  // Away from auto-increment is no change.
  TOVDBFieldInfo autoInc = Base()[0];
  autoInc.SubType = SUBTYPE_AUTOINC;
  TOVDBFieldInfo plain = Base()[0];
  EXPECT_FALSE(TOVDBCursor::FieldDescriptorChanged(autoInc, plain));
}

TEST(CursorAlterChangeTest, IndexDescriptorChanged) {
  TOVDBEngineManager engine;
  test::TempDir tmp;
  test::TTestCursorDatabase db(tmp.path());
  TOVDBCursor c(db);
  c.SetTableName("t");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d;
  d.Columns = Base();
  d.Indexes[1] = test::IndexOn("ByName", {2, 1}, false);
  d.SecondaryIndexCount = 1;
  c.CreateTable(d, true, false);
  const TOVDBIndexDescriptor current = c.GetIndexDefinition(1);
  struct Case {
    const char* what;
    std::function<void(TOVDBIndexDescriptor&, std::vector<TOVDBFieldInfo>&)> edit;
    bool changed;
  };
  using I = TOVDBIndexDescriptor;
  using C = std::vector<TOVDBFieldInfo>;
  const Case cases[] = {
      {"nothing", [](I&, C&) {}, false},
      {"name", [](I& i, C&) { SetIndexName(i, "Renamed"); }, false},
      {"key column renamed", [](I&, C& cols) { SetShortText(cols[1].Name, 60, "Title"); }, false},
      {"key size", [](I& i, C&) { ++i.KeyLength; }, true},
      {"field count", [](I& i, C&) { i.KeyFieldCount = 1; }, true},
      {"case-insensitive", [](I& i, C&) { i.CaseInsensitive = 1; }, true},
      {"unique", [](I& i, C&) { i.Unique = 1; }, true},
      {"compression", [](I& i, C&) { i.Compression = 3; }, true},
      {"no statistics", [](I& i, C&) { i.NoKeyStatistics = 1; }, true},
      {"field order",
       [](I& i, C&) {
         const int16_t first = i.KeyFields[0];
         i.KeyFields[0] = i.KeyFields[1];
         i.KeyFields[1] = first;
       },
       true},
      {"descending field", [](I& i, C&) { i.DescendingFields[1] = 1; }, true},
      {"key column resized", [](I&, C& cols) { cols[1].StoredSize = 41; }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    I next = current;
    C columns = Base();
    k.edit(next, columns);
    EXPECT_EQ(c.IndexDescriptorChanged(current, next, columns), k.changed);
  }
  // A key column that the new table has not.
  C fewer = {Base()[0]};
  std::string text;
  EXPECT_EQ(ErrorOf([&] { c.IndexDescriptorChanged(current, current, fewer); }, &text), OVDB_OUTOFRANGE);
  EXPECT_NE(text.find("'2'"), std::string::npos) << text;
  c.Close(false);
}

}  // namespace
}  // namespace ov::dbengine
