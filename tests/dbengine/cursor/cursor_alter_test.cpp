// Alter table: which column and index differences count, and the three
// paths of an alter with their losses, backups and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/value_conversion.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

// Column 1 is Code and column 2 is Name. The vector counts from zero, so Base()[1] is Name, while
// key fields and field numbers count from one.
std::vector<TOVDBFieldInfo> Base() {
  return test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}});
}

// Runs one edit at a time on a copy of the Name column, so a wrong answer points at a single
// property. The rows marked true are the differences that make an alter rewrite the records; the
// false ones can be handled by updating the description alone.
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
    // The default has to be non-empty before the edit. Otherwise the "default case only" row would
    // compare "ABC" with nothing instead of with "abc", and would not show that case is ignored.
    SetShortText(before.DefaultValue, 100, "abc");
    TOVDBFieldInfo after = before;
    c.edit(after);
    EXPECT_EQ(TOVDBCursor::FieldDescriptorChanged(before, after), c.changed);
  }
  // Away from auto-increment is no change.
  TOVDBFieldInfo autoInc = Base()[0];
  // The comparison has a direction. Plain to auto-increment is the last row of the table above and
  // counts as a change; here the old column is auto-increment and the new one is plain, which does
  // not.
  autoInc.SubType = SUBTYPE_AUTOINC;
  TOVDBFieldInfo plain = Base()[0];
  EXPECT_FALSE(TOVDBCursor::FieldDescriptorChanged(autoInc, plain));
}

// Uses a real table because the starting descriptor has to carry the values that creation fills
// in, such as the key length. The edits then touch either the descriptor or the column list, since
// a change in a key column alone can also make the index out of date.
TEST(CursorAlterChangeTest, IndexDescriptorChanged) {
  TOVDBEngineManager engine;
  test::TempDir tmp;
  test::TTestCursorDatabase db(tmp.path());
  TOVDBCursor c(db);
  c.SetTableName("t");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d;
  d.Columns = Base();
  // Two key fields, Name then Code, give the field count, field order and descending cases
  // something to change.
  d.Indexes[1] = test::IndexOn("ByName", {2, 1}, false);
  d.SecondaryIndexCount = 1;
  c.CreateTable(d, true, false);
  // Read back after creation, with no Open between, because CreateTable leaves the cursor open. It
  // is kept as a copy, so the edits below start from the same descriptor.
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
         // Turns the key from columns 2, 1 into 1, 2. The same fields are covered, but the keys
         // would sort differently, so the index has to be built again.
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
    // Both the descriptor and the columns are fresh copies, so no case sees the edit of an earlier
    // one. The key column cases leave the descriptor equal to the current one and rely on the
    // third argument alone.
    I next = current;
    C columns = Base();
    k.edit(next, columns);
    EXPECT_EQ(c.IndexDescriptorChanged(current, next, columns), k.changed);
  }
  // A key column that the new table has not.
  C fewer = {Base()[0]};
  std::string text;
  // The descriptor is compared with itself, so the error can come only from looking up the key
  // columns. Key field 2 has no match in a list that holds just Code, and the message has to name
  // that number in quotes.
  EXPECT_EQ(ErrorOf([&] { c.IndexDescriptorChanged(current, current, fewer); }, &text), OVDB_OUTOFRANGE);
  EXPECT_NE(text.find("'2'"), std::string::npos) << text;
  c.Close(false);
}

// ---- AlterTable ----

namespace fs = std::filesystem;

// The tests tell the paths apart by what survives on disk. Describe keeps the data file, the
// record slots and the index roots; Reindex keeps the data file and slots; Restructure ends with a
// different data file.
enum class TPath { Describe, Reindex, Restructure };

// Equality over both members lets a test compare whole lists, which checks the number and order of
// the reports as well as their content.
struct TLoss {
  TDataLossCause Cause;
  std::string Text;
  bool operator==(const TLoss&) const = default;
};
// GoogleTest finds this function by argument-dependent lookup and uses it in failure messages, so
// it has to stay in the namespace of TLoss.
void PrintTo(const TLoss& l, std::ostream* out) { *out << "cause " << static_cast<int>(l.Cause) << " '" << l.Text << "'"; }

// One row as texts, column by column ("-" for null), with its RecordID first.
using TRow = std::vector<std::string>;

// Tests here follow one pattern: Make builds a table, Rows and Image record its state, Current
// gives a definition to edit, Alter applies it, and the state is read again. The helpers open a
// cursor of their own and close it before they return, so that the next one can get exclusive
// access.
class CursorAlterTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<test::TTestCursorDatabase>(tmp_.path()); }

  // The cursor comes back closed. Exclusive is the default because AlterTable refuses a cursor
  // without it; a null db means the fixture's own database.
  std::unique_ptr<TOVDBCursor> Cursor(const std::string& name, bool exclusive = true,
                                      test::TTestCursorDatabase* db = nullptr) {
    auto c = std::make_unique<TOVDBCursor>(db ? *db : *db_);
    c->SetTableName(name);
    c->Exclusive = exclusive;
    return c;
  }

  // Code (auto-increment), Name (20), Memo (memo), Picture (BLOB); ByName on
  // Name (and ByCode on Code when asked); four rows, the last two with the
  // names of the first two.
  void Make(const std::string& name, TOVDBCursor* on = nullptr, bool byCode = false) {
    // Owns the cursor only when the caller gave none. The reference below is bound to the object
    // after the assignment, so it stays valid to the end of the function in both cases.
    std::unique_ptr<TOVDBCursor> own;
    TOVDBCursor& c = on ? *on : *(own = Cursor(name));
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns(
        {{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}, {"Picture", FIELD_BLOB, 0}});
    // No row below sets Code, so the four appends number themselves 1 to 4. The auto-increment
    // test depends on that.
    d.Columns[0].SubType = SUBTYPE_AUTOINC;
    d.Columns[2].SubType = SUBTYPE_MEMO;
    d.Indexes[1] = test::IndexOn("ByName", {2}, false);
    d.SecondaryIndexCount = 1;
    if (byCode) {
      d.Indexes[2] = test::IndexOn("ByCode", {1}, true);
      d.SecondaryIndexCount = 2;
    }
    d.IndexPageSize = 1024;
    d.Description = "jobs";
    // The cursor stays open after creation, so the rows can be appended at once.
    c.CreateTable(d, true, true);
    const char* names[] = {"alpha", "beta", "alpha", "beta"};
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(2, r.data(), false, false, names[i]);
      const std::string memo = "memo number " + std::to_string(i + 1) + " that is longer than twenty";
      c.OpenBlob(3, r.data(), false, false, 2);
      c.WriteBlob(3, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
      // Pictures go into the first two rows only and stay null in rows 3 and 4. That separates a
      // loss reported per value (two) from one reported per row (four).
      if (i < 2) {
        const std::string picture = "\x01\x02picture" + std::to_string(i);
        c.OpenBlob(4, r.data(), false, false, 2);
        c.WriteBlob(4, r.data(), false, 0, static_cast<int32_t>(picture.size()), picture.data());
      }
      c.AppendRecord(r.data());
      // The BLOBs were opened against this row's buffer, which goes out of scope at the end of the
      // loop pass. They are released after the append, which still needs them.
      c.FreeAllBlobs(true);
    }
    c.Close(false);
  }

  // The table's definition as an alter starts from it.
  TOVDBCursorTableDefinition Current(const std::string& name, test::TTestCursorDatabase* db = nullptr) {
    auto c = Cursor(name, true, db);
    c->Open();
    TOVDBCursorTableDefinition d;
    // Field numbers start at 1, so field n ends up at Columns[n - 1].
    for (int n = 1; n <= c->GetFieldCount(); ++n) d.Columns.push_back(c->GetFieldDefinition(n));
    d.SecondaryIndexCount = static_cast<uint8_t>(c->GetSecondaryIndexCount());
    // Index 0 is the primary index, so the loop runs up to and including the secondary count: with
    // one secondary index it copies slots 0 and 1. The full-text index has a slot of its own and
    // is not part of that count.
    for (int i = 0; i <= d.SecondaryIndexCount; ++i) d.Indexes[static_cast<size_t>(i)] = c->GetIndexDefinition(i);
    d.Indexes[kTextIndex] = c->GetIndexDefinition(kTextIndex);
    d.BlobBlockSize = c->GetBlobBlockSize();
    d.IndexPageSize = c->GetIndexPageSize();
    d.Description = c->GetTableDescription();
    d.UserMajorVersion = static_cast<uint16_t>(c->GetUserMajorVersion());
    // -1 asks the alter to keep the table's last auto-increment value, so tests that do not care
    // about it leave it undisturbed.
    d.LastAutoIncValue = -1;
    c->Close(false);
    return d;
  }

  // Rows in physical order.
  std::vector<TRow> Rows(const std::string& name, test::TTestCursorDatabase* db = nullptr) {
    auto c = Cursor(name, false, db);
    c->Open();
    // Physical order makes the result independent of the indexes, so rows can be compared across
    // an alter that adds, drops or rebuilds them.
    c->SwitchToIndexNumber(kPhysicalOrder);
    std::vector<TRow> out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) {
      // The RecordID takes position 0, so column n of the table is found at row[n].
      TRow row{std::to_string(TOVDBCursor::GetRecordID(r.data()))};
      for (int n = 1; n <= c->GetFieldCount(); ++n) {
        const TOVDBFieldInfo& f = c->GetFieldDefinition(n);
        bool isNull = true;
        // With a null target the call serves only to get the null flag. The value is fetched
        // further down, once the type has decided what kind of buffer it needs.
        c->GetField(n, r.data(), isNull, nullptr);
        if (isNull) {
          row.push_back("-");
          continue;
        }
        // Zero-filled, so a text read into it ends with a zero. Types other than BLOB and INTEGER
        // are all read as text here, so a table with, say, a FLOAT column would need a branch of
        // its own.
        std::vector<char> value(600, 0);
        if (f.DataType == FIELD_BLOB) {
          // OpenBlob returns the length, which sizes the string before the read. The BLOB is freed
          // again before the row buffer is reused for the next record.
          const int32_t size = c->OpenBlob(n, r.data(), false, false, 1);
          std::string bytes(static_cast<size_t>(size), '\0');
          c->ReadBlob(n, r.data(), false, 0, size, bytes.data());
          c->FreeBlob(n, r.data(), false);
          row.push_back(bytes);
        } else if (f.DataType == FIELD_INTEGER) {
          int32_t v = 0;
          c->GetField(n, r.data(), isNull, &v);
          row.push_back(std::to_string(v));
        } else {
          c->GetField(n, r.data(), isNull, value.data());
          row.emplace_back(value.data());
        }
      }
      out.push_back(row);
    }
    c->Close(false);
    return out;
  }

  // The raw record slots and each index's root page, with the data file's
  // identity: what an alter that rewrites nothing leaves as it was.
  struct TImage {
    // Slots holds record r at position r - 1, and Roots holds index i at position i. The full-text
    // index is not covered, so equal roots say nothing about it.
    std::vector<std::vector<uint8_t>> Slots;
    std::vector<std::vector<uint8_t>> Roots;
    ino_t DataInode = 0;
  };
  TImage Image(const std::string& name) {
    TImage m;
    struct stat st {};
    // The inode identifies the file and not its content: writing in place keeps it, while putting
    // another file under the same name changes it. It stays 0 if the file cannot be read.
    if (::stat(File(name, ".dat").c_str(), &st) == 0) m.DataInode = st.st_ino;
    auto c = Cursor(name);
    c->Open();
    for (int32_t r = 1; r <= c->GetPhysicalRecordCount(); ++r) {
      TOVDBBuffer* b = nullptr;
      // A false result means that no buffer was handed over yet, so the call is repeated until it
      // succeeds. The slot is then held and has to be released after copying.
      while (!c->GetRecordSlot(r, false, false, b, 1)) {
      }
      m.Slots.emplace_back(b->Data(), b->Data() + b->DataSize());
      c->ReleaseRecordSlot(b);
    }
    const TOVDBIndexHeader h = c->GetIndexHeader();
    for (int i = 0; i <= c->GetSecondaryIndexCount(); ++i) {
      TOVDBPage* page = nullptr;
      // An index without a root page still adds an empty entry. Skipping it would shift the later
      // roots, and tests that look at Roots[1] would compare the wrong index.
      if (h.RootPages[i] == 0 || !c->GetPage(i, h.RootPages[i], page)) {
        m.Roots.emplace_back();
        continue;
      }
      m.Roots.emplace_back(page->Data(), page->Data() + page->DataSize());
      c->ReleasePage(page);
    }
    c->Close(false);
    return m;
  }

  // The table's file with the extension (file names are lower case).
  fs::path File(const std::string& name, const std::string& extension) const {
    std::string lower = name + extension;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return tmp_ / lower;
  }

  // The definition with a new column (a number no column has): a restructure.
  static TOVDBCursorTableDefinition WithExtraColumn(TOVDBCursorTableDefinition d) {
    // Starts from a copy of Name, so type and size are valid. Changing only the name would not do:
    // the field number is what ties a new column to an old one, and a second column with Name's
    // number would not count as new.
    TOVDBFieldInfo f = d.Columns[1];
    SetShortText(f.Name, 60, "Extra");
    f.FieldNumber = 9;
    d.Columns.push_back(f);
    return d;
  }

  // Only checks, without repairing, so a damaged table cannot be mended before the test sees it.
  // The tests expect 1 for a table that passes.
  uint8_t Verify(const std::string& name, test::TTestCursorDatabase* db = nullptr) {
    auto c = Cursor(name, true, db);
    return c->RepairTable({.VerifyOnly = true});
  }

  // AlterTable with a data-lost callback that records each loss and gives
  // the answers in turn (Continue after the last one).
  void Alter(const std::string& name, TOVDBCursorTableDefinition d, bool suppressBackups = true,
             std::vector<TLoss>* losses = nullptr, std::vector<bool> answers = {},
             test::TTestCursorDatabase* db = nullptr) {
    auto c = Cursor(name, true, db);
    // With no list no callback is set at all, which is how a test gets the behavior of an alter
    // that nobody listens to.
    if (losses)
      c->SetDataLostCallback(nullptr, [=](void*, TDataLossCause cause, const std::string& text, bool& go, bool&) {
        // The answer is picked before the loss is recorded, so the list size is the index of the
        // current loss. With answers {true, false} the first loss sees size 0 and continues, the
        // second sees size 1 and stops. The answers are captured by value; the list is reached
        // through its pointer and has to outlive the alter.
        go = losses->size() < answers.size() ? answers[losses->size()] : true;
        losses->push_back({cause, text});
      });
    c->AlterTable(d, suppressBackups);
  }

  // Members are destroyed in reverse order: first the database, then the temporary directory, then
  // the engine. Keep this order, so the database closes while its directory and the engine still
  // exist.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<test::TTestCursorDatabase> db_;
};

TEST_F(CursorAlterTest, EachChangeTakesItsPath) {
  using D = TOVDBCursorTableDefinition;
  struct Case {
    const char* what;
    std::function<void(D&)> edit;
    TPath path;
  };
  // The edits mirror the two change tests above: a property that does not count there leads to
  // Describe here, a column property that counts leads to Restructure, and index work leads to
  // Reindex. "index dropped" lowers only the count; the descriptor left in slot 1 is then ignored.
  const Case cases[] = {
      {"column renamed", [](D& d) { SetShortText(d.Columns[1].Name, 60, "Title"); }, TPath::Describe},
      {"column description", [](D& d) { SetShortText(d.Columns[1].Description, 100, "words"); }, TPath::Describe},
      {"string subtype", [](D& d) { d.Columns[1].SubType = SUBTYPE_FIXED; }, TPath::Describe},
      {"table description", [](D& d) { d.Description = "other"; }, TPath::Describe},
      {"index renamed", [](D& d) { SetIndexName(d.Indexes[1], "ByTitle"); }, TPath::Describe},
      {"default", [](D& d) { SetShortText(d.Columns[1].DefaultValue, 100, "x"); }, TPath::Restructure},
      {"minimum", [](D& d) { SetShortText(d.Columns[1].MinValue, 100, "a"); }, TPath::Restructure},
      {"maximum", [](D& d) { SetShortText(d.Columns[1].MaxValue, 100, "zzz"); }, TPath::Restructure},
      {"required", [](D& d) { d.Columns[1].Required = 1; }, TPath::Restructure},
      {"index added",
       [](D& d) {
         // Filling slot 2 is not enough. The count says how many slots are in use, so it has to be
         // raised as well.
         d.Indexes[2] = test::IndexOn("ByCode", {1}, true);
         d.SecondaryIndexCount = 2;
       },
       TPath::Reindex},
      {"index dropped", [](D& d) { d.SecondaryIndexCount = 0; }, TPath::Reindex},
      {"stop words", [](D& d) { d.StopWords = std::vector<std::string>{"memo"}; }, TPath::Reindex},
      {"full-text index", [](D& d) { d.Indexes[kTextIndex].KeyFields[0] = 3; }, TPath::Reindex},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "t" + std::to_string(n++);
    Make(name);
    const std::vector<TRow> rows = Rows(name);
    // Taken before Current and the alter, as the comparison needs the slots and roots of the
    // untouched table.
    const TImage before = Image(name);
    D d = Current(name);
    k.edit(d);
    std::vector<TLoss> losses;
    Alter(name, d, true, &losses);
    EXPECT_TRUE(losses.empty());
    const TImage after = Image(name);
    EXPECT_EQ(Rows(name), rows);
    EXPECT_EQ(Verify(name), 1);
    // The inode is the deciding test for a restructure. For the other two paths it must stay, and
    // the slots must match byte for byte, which also rules out records rewritten in place.
    if (k.path == TPath::Restructure) {
      EXPECT_NE(after.DataInode, before.DataInode) << "a new data file";
    } else {
      EXPECT_EQ(after.DataInode, before.DataInode);
      EXPECT_EQ(after.Slots, before.Slots) << "no record rewritten";
    }
    const D now = Current(name);
    EXPECT_EQ(now.SecondaryIndexCount, d.SecondaryIndexCount);
    for (int i = 0; i <= now.SecondaryIndexCount; ++i)
      EXPECT_EQ(IndexName(now.Indexes[static_cast<size_t>(i)]), IndexName(d.Indexes[static_cast<size_t>(i)]));
    EXPECT_EQ(FieldName(now.Columns[1]), FieldName(d.Columns[1]));
    EXPECT_EQ(ShortText(now.Columns[1].DefaultValue, 100), ShortText(d.Columns[1].DefaultValue, 100));
    EXPECT_EQ(now.Columns[1].Required, d.Columns[1].Required);
    EXPECT_EQ(now.Description, d.Description);
    if (k.path == TPath::Describe) {
      EXPECT_EQ(after.Roots, before.Roots) << "no index rebuilt";
    }
    // Holds only for the "index added" case, the one re-index case here with two secondary
    // indexes. Three roots are expected: primary, ByName and ByCode. The first two must be
    // untouched, so only the new index was built, and counting through ByCode shows that it took
    // in the four rows.
    if (k.path == TPath::Reindex && d.SecondaryIndexCount == 2) {
      ASSERT_EQ(after.Roots.size(), 3u);
      EXPECT_EQ(after.Roots[0], before.Roots[0]) << "the primary index is not rebuilt";
      EXPECT_EQ(after.Roots[1], before.Roots[1]) << "ByName is not rebuilt";
      auto c = Cursor(name, false);
      c->Open();
      c->SetIndexName("ByCode");
      EXPECT_EQ(c->GetRecordCount(), 4);
      c->Close(false);
    }
  }
}

TEST_F(CursorAlterTest, ValuesThatCannotFollowAreReportedAndLost) {
  using D = TOVDBCursorTableDefinition;
  struct Case {
    const char* what;
    std::function<void(D&)> edit;
    std::vector<TLoss> losses;
    // Column 3 or 4 of the first row afterwards.
    int column;
    std::string first;
  };
  // This text has 40 characters; its first 20 are "memo number 1 that i". Cutting it to fit a
  // shorter text column is not reported as a loss.
  const std::string memo1 = "memo number 1 that is longer than twenty";
  const Case cases[] = {
      {"memo to VARCHAR(20) keeps 20 characters",
       [](D& d) {
         d.Columns[2].DataType = FIELD_STRING;
         d.Columns[2].SubType = 0;
         d.Columns[2].Size = 20;
       },
       {}, 3, memo1.substr(0, 20)},
      {"BLOB to INTEGER loses the values",
       [](D& d) {
         // Conversion losses are reported per value. Only rows 1 and 2 hold a picture, so two
         // reports are expected. Dropping the column in the next case reports four, as it counts
         // the rows with a null picture too.
         d.Columns[3].DataType = FIELD_INTEGER;
         d.Columns[3].SubType = 0;
       },
       {{dlFieldConversion, "Picture"}, {dlFieldConversion, "Picture"}}, 4, "-"},
      {"a dropped column",
       [](D& d) { d.Columns.erase(d.Columns.begin() + 3); },
       {{dlFieldDeletion, "Picture"}, {dlFieldDeletion, "Picture"}, {dlFieldDeletion, "Picture"},
        {dlFieldDeletion, "Picture"}},
       3, memo1},
      {"a string into a new BLOB column",
       [](D& d) {
         // ByName has to go in the same edit, because its key column becomes a BLOB. The index
         // slot is given to Code instead.
         d.Columns[1].DataType = FIELD_BLOB;
         d.Columns[1].Size = 0;
         d.Indexes[1] = test::IndexOn("ByCode", {1}, false);
       },
       {}, 2, "alpha"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "v" + std::to_string(n++);
    Make(name);
    D d = Current(name);
    k.edit(d);
    std::vector<TLoss> losses;
    Alter(name, d, true, &losses);
    // Compares the full list, so an extra, missing or reordered report fails, including in the
    // cases that expect none.
    EXPECT_EQ(losses, k.losses);
    const std::vector<TRow> rows = Rows(name);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][static_cast<size_t>(k.column)], k.first);
    EXPECT_EQ(rows[0][0], "1") << "RecordIDs kept";
    EXPECT_EQ(Verify(name), 1);
  }
}

// A value that a new column type would change, not just round (an integer
// out of the new range, a text cut short), is lost: reported through the
// data-lost callback and stored as null, by alter and by stream loading.
TEST_F(CursorAlterTest, NarrowedValuesAreReportedAndStoredAsNull) {
  // Copies the value's own bytes, so the width comes from the argument's type. The explicit
  // int32_t and int64_t in the table below therefore have to match the column type of their case.
  auto bytes = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // The extra byte takes in the terminating zero, which the text needs as a stored value.
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
  struct Case {
    const char* what;
    uint8_t from;
    uint16_t fromSize;
    std::vector<uint8_t> value;
    uint8_t to;
    uint16_t toSize;
    std::string after;  // "-": null, and one loss reported
  };
  // Pairs sit on both sides of a limit: 65535 is the largest WORD and 32767 the largest SMALLINT,
  // so both survive, while 70000 does not. Dropping a fraction is no loss, so -3.99 becomes -3. A
  // number or date that does not fit as text is lost whole: 12345 needs five characters and -12
  // exactly three. A text moved into a shorter text is only cut. Day 738890 is 2024-01-05 when 1
  // January of year 1 is day 1, and takes ten characters.
  const Case cases[] = {
      {"LARGEINT 5,000,000,000 into INTEGER", FIELD_LARGEINT, 0, bytes(int64_t{5000000000}), FIELD_INTEGER, 0, "-"},
      {"LARGEINT -2^31 into INTEGER", FIELD_LARGEINT, 0, bytes(int64_t{-2147483648LL}), FIELD_INTEGER, 0,
       "-2147483648"},
      {"FLOAT 1e12 into INTEGER", FIELD_FLOAT, 0, bytes(1e12), FIELD_INTEGER, 0, "-"},
      {"FLOAT -3.99 into INTEGER", FIELD_FLOAT, 0, bytes(-3.99), FIELD_INTEGER, 0, "-3"},
      {"INTEGER 12345 into VARCHAR(3)", FIELD_INTEGER, 0, bytes(int32_t{12345}), FIELD_STRING, 3, "-"},
      {"INTEGER -12 into VARCHAR(3)", FIELD_INTEGER, 0, bytes(int32_t{-12}), FIELD_STRING, 3, "-12"},
      {"INTEGER 70000 into SMALLINT", FIELD_INTEGER, 0, bytes(int32_t{70000}), FIELD_SMALLINT, 0, "-"},
      {"INTEGER -1 into WORD", FIELD_INTEGER, 0, bytes(int32_t{-1}), FIELD_WORD, 0, "-"},
      {"INTEGER 65535 into WORD", FIELD_INTEGER, 0, bytes(int32_t{65535}), FIELD_WORD, 0, "65535"},
      {"text 70000 into SMALLINT", FIELD_STRING, 10, text("70000"), FIELD_SMALLINT, 0, "-"},
      {"text 32767 into SMALLINT", FIELD_STRING, 10, text("32767"), FIELD_SMALLINT, 0, "32767"},
      {"a text into a shorter text is cut", FIELD_STRING, 10, text("abcdef"), FIELD_STRING, 3, "abc"},
      {"DATE 2024-01-05 into VARCHAR(5)", FIELD_DATE, 0, bytes(int32_t{738890}), FIELD_STRING, 5, "-"},
      {"DATE 2024-01-05 into VARCHAR(10)", FIELD_DATE, 0, bytes(int32_t{738890}), FIELD_STRING, 10, "2024-01-05"},
  };
  // The value of V as text.
  auto valueOf = [&](const std::string& name) {
    // Reads the single row back whichever type V now has, and gives "-" for null. It also checks
    // the Name column, because a value that cannot follow must cost only its own field and not the
    // row.
    auto c = Cursor(name);
    c->Open();
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    EXPECT_EQ(c->GetNextRecord(r.data()), 0);
    const TOVDBFieldInfo& f = c->GetFieldDefinition(1);
    std::vector<uint8_t> v(600, 0);
    bool isNull = true;
    c->GetField(1, r.data(), isNull, v.data());
    std::vector<char> other(20, 0);
    bool otherNull = true;
    c->GetField(2, r.data(), otherNull, other.data());
    EXPECT_EQ(std::string(other.data()), "kept") << "the rest of the row";
    c->Close(false);
    if (isNull) return std::string("-");
    // The integer types differ in width, so each is read with its own type; reading a SMALLINT as
    // four bytes would take in bytes that are not part of the value.
    switch (f.DataType) {
      case FIELD_INTEGER: return std::to_string(ReadStored<int32_t>(v.data()));
      case FIELD_SMALLINT: return std::to_string(ReadStored<int16_t>(v.data()));
      case FIELD_WORD: return std::to_string(ReadStored<uint16_t>(v.data()));
      default: return std::string(reinterpret_cast<const char*>(v.data()));
    }
  };
  auto create = [](TOVDBCursor& c, uint8_t type, uint16_t size) {
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"V", type, size}, {"Name", FIELD_STRING, 10}});
    c.CreateTable(d, true, true);
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "n" + std::to_string(n++);
    {
      // The block ends the cursor's life before the next one asks for exclusive access to the same
      // table.
      auto c = Cursor(name);
      create(*c, k.from, k.fromSize);
      std::vector<uint8_t> r(c->GetRecordSize());
      c->InitRecord(r.data());
      std::vector<uint8_t> value = k.value;
      // PutField gets a bare pointer and no length. Padding with zeros keeps a read of the
      // column's full width inside the vector.
      value.resize(600, 0);
      c->PutField(1, r.data(), false, false, value.data());
      c->PutField(2, r.data(), false, false, "kept");
      c->AppendRecord(r.data());
      c->Close(false);
    }
    // A "-" stands for one report about V, and any other result for none. Both routes are held to
    // this same list, so the stream load and the alter have to agree on what a loss is.
    const std::vector<TLoss> lost = k.after == "-" ? std::vector<TLoss>{{dlFieldConversion, "V"}}
                                                   : std::vector<TLoss>{};
    // Loaded from a stream into a table of the new type.
    std::vector<uint8_t> block;
    {
      auto c = Cursor(name);
      c->Open();
      // Has to be saved before the alter further down, while the table still has its old type; the
      // same source row then serves both routes.
      block = c->SaveToStream(0);
      c->Close(false);
    }
    const std::string loaded = name + "s";
    {
      auto c = Cursor(loaded);
      create(*c, k.to, k.toSize);
      std::vector<TLoss> losses;
      // This callback leaves the continue flag as it arrives. The row is still expected afterwards
      // with a null V, so continuing is the preset answer.
      c->SetDataLostCallback(nullptr, [&](void*, TDataLossCause cause, const std::string& t, bool&, bool&) {
        losses.push_back({cause, t});
      });
      c->LoadFromStream(block.data(), block.size(), 0, 0);
      c->Close(false);
      EXPECT_EQ(losses, lost) << "stream";
    }
    EXPECT_EQ(valueOf(loaded), k.after) << "stream";
    // Altered to the new type.
    TOVDBCursorTableDefinition d = Current(name);
    // Type and size change together, since the size belongs to the new type: 3 for VARCHAR(3), 0
    // for the numeric types. The field number stays, so the old value is carried over and
    // converted.
    d.Columns[0].DataType = k.to;
    d.Columns[0].Size = k.toSize;
    std::vector<TLoss> losses;
    Alter(name, d, true, &losses);
    EXPECT_EQ(losses, lost) << "alter";
    EXPECT_EQ(valueOf(name), k.after) << "alter";
  }
  // A stopped stream load ends with the error of a value that cannot follow.
  auto c = Cursor("stopped");
  create(*c, FIELD_INTEGER, 0);
  std::vector<uint8_t> r(c->GetRecordSize());
  c->InitRecord(r.data());
  // 100000 fits INTEGER but is above 32767, the largest SMALLINT, so loading this row has to
  // report a loss.
  const int32_t big = 100000;
  c->PutField(1, r.data(), false, false, &big);
  c->AppendRecord(r.data());
  const std::vector<uint8_t> block = c->SaveToStream(0);
  c->Close(false);
  auto into = Cursor("stoppedinto");
  create(*into, FIELD_SMALLINT, 0);
  // Answering false turns the loss into an error that ends the load. The row that caused it must
  // not be stored either, hence the count of 0 below.
  into->SetDataLostCallback(nullptr, [](void*, TDataLossCause, const std::string&, bool& go, bool&) { go = false; });
  std::string message;
  EXPECT_EQ(ErrorOf([&] { into->LoadFromStream(block.data(), block.size(), 0, 0); }, &message),
            OVDB_LOADSTREAMERROR);
  EXPECT_NE(message.find("Invalid data value in stream data"), std::string::npos) << message;
  EXPECT_EQ(into->GetRecordCount(), 0);
}

TEST_F(CursorAlterTest, AUniqueViolationDropsTheRowOrLeavesTheTable) {
  using D = TOVDBCursorTableDefinition;
  struct Case {
    const char* what;
    bool restructure;
    std::vector<bool> answers;
    bool changed;
  };
  // Rows 3 and 4 break the new unique index. A stop at the second leaves
  // the first row too: nothing is dropped before the whole build is done.
  const Case cases[] = {{"re-index, Continue", false, {true, true}, true},
                        {"re-index, not Continue", false, {false}, false},
                        {"re-index, Continue then not", false, {true, false}, false},
                        {"restructure, Continue", true, {true, true}, true},
                        {"restructure, not Continue", true, {false}, false},
                        {"restructure, Continue then not", true, {true, false}, false}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "u" + std::to_string(n++);
    // ByCode, above the index that fails, keeps its keys through the build.
    Make(name, nullptr, true);
    const std::vector<TRow> rows = Rows(name);
    const TImage before = Image(name);
    D d = Current(name);
    // The names are alpha, beta, alpha, beta, so the first two rows are accepted and the last two
    // are repeats.
    d.Indexes[1].Unique = 1;
    // A changed default counts as a column change and forces the restructure path, so the same
    // violation is met while rows are copied and not while an index is rebuilt.
    if (k.restructure) SetShortText(d.Columns[1].DefaultValue, 100, "none");
    std::vector<TLoss> losses;
    Alter(name, d, true, &losses, k.answers);
    // One report per given answer: {false} stops at the first repeat and yields one, {true, true}
    // and {true, false} reach the second and yield two.
    EXPECT_EQ(losses, std::vector<TLoss>(k.answers.size(), {dlKeyViolation, "ByName"}));
    std::vector<TRow> expected = rows;
    // The repeats are the last two rows in physical order, so the survivors are simply the first
    // two.
    if (k.changed) expected.resize(2);
    EXPECT_EQ(Rows(name), expected) << "the rows of repeated names go, or nothing";
    EXPECT_EQ(Current(name).Indexes[1].Unique, k.changed ? 1 : 0);
    if (!k.changed) {
      const TImage after = Image(name);
      EXPECT_EQ(after.DataInode, before.DataInode);
      EXPECT_EQ(after.Slots, before.Slots);
      EXPECT_EQ(after.Roots, before.Roots);
    }
    EXPECT_EQ(Verify(name), 1);
    // Without a callback the violating row is dropped by design.
  }
  Make("quiet");
  D d = Current("quiet");
  d.Indexes[1].Unique = 1;
  Alter("quiet", d);
  EXPECT_EQ(Rows("quiet").size(), 2u);
}

TEST_F(CursorAlterTest, BackupsByTheFlagAndNeverInMemory) {
  auto index = [](TOVDBCursorTableDefinition d) {
    d.Indexes[2] = test::IndexOn("ByCode", {1}, true);
    d.SecondaryIndexCount = 2;
    return d;
  };
  struct Case {
    const char* what;
    bool restructure;
    bool suppress;
    std::vector<const char*> backups;
  };
  // The backups match the files that a path replaces: a restructure keeps old data, index and BLOB
  // files, a re-index only the index file.
  const Case cases[] = {{"restructure", true, false, {".dbk", ".ibk", ".bbk"}},
                        {"restructure, suppressed", true, true, {}},
                        {"re-index", false, false, {".ibk"}},
                        {"re-index, suppressed", false, true, {}}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "b" + std::to_string(n++);
    Make(name);
    const TOVDBCursorTableDefinition d = k.restructure ? WithExtraColumn(Current(name)) : index(Current(name));
    Alter(name, d, k.suppress);
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      const std::string ext = e.path().extension().string();
      // The table's journal stays with its files; a work table's goes.
      if (e.path().stem() == name && ext != ".dat" && ext != ".idx" && ext != ".blb" && ext != ".jnl")
        found.push_back(ext);
      EXPECT_EQ(e.path().string().find("_alt"), std::string::npos) << "work file left: " << e.path();
    }
    // A directory is listed in no fixed order, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::string> want(k.backups.begin(), k.backups.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    EXPECT_EQ(Rows(name).size(), 4u);
  }

  // In memory: neither path leaves a backup.
  TOVDBSessionManager* session = engine_.CreateSession();
  TOVDBDatabaseManager* memory = session->OpenDatabase("Memory", "Temp", false, true, false);
  for (bool restructure : {true, false}) {
    SCOPED_TRACE(restructure);
    auto c = std::make_unique<TOVDBCursor>(*memory);
    c->SetTableName("m");
    c->Exclusive = true;
    // Make is given the cursor because it would otherwise create the table in the fixture's
    // database on disk. For the same reason the definition is read by hand below instead of
    // through Current.
    Make("m", c.get());
    c->Open();
    TOVDBCursorTableDefinition d;
    for (int f = 1; f <= c->GetFieldCount(); ++f) d.Columns.push_back(c->GetFieldDefinition(f));
    d.SecondaryIndexCount = 1;
    d.Indexes[1] = c->GetIndexDefinition(1);
    d.IndexPageSize = 1024;
    d.Description = "jobs";
    c->Close(false);
    d = restructure ? WithExtraColumn(d) : index(d);
    // Backups are asked for here, so their absence comes from the table being in memory and not
    // from the flag.
    c->AlterTable(d, false);
    const std::string dir = AddTrailingPathDelimiter(memory->Directory());
    const TOVDBEngineSettings& s = engine_.Settings;
    // The lookup goes through the engine's own file layer, since a table in memory would not show
    // up in a directory listing.
    for (const std::string& ext : {s.TableDataBackupExtension, s.TableIndexBackupExtension, s.TableBlobBackupExtension})
      EXPECT_FALSE(engine_.Files().FileExists(dir + "m" + ext, true)) << ext;
    c->Open();
    EXPECT_EQ(c->GetRecordCount(), 4);
    EXPECT_EQ(c->GetFieldCount(), restructure ? 5 : 4);
    c->Close(false);
    // The next pass creates a table of the same name, so this one has to be gone first.
    c->DeleteTable();
  }
  session->CloseDatabase(memory, false);
  engine_.RemoveSession(session);
}

TEST_F(CursorAlterTest, TheLastAutoIncrementValueIsKeptOrRaised) {
  struct Case {
    const char* what;
    int32_t requested;
    int32_t after;
  };
  // Four rows took 1 to 4.
  const Case cases[] = {{"-1 keeps it", -1, 4},         {"a low value is raised", 2, 4},
                        {"0 is raised", 0, 4},          {"a high value stays", 50, 50}};
  using D = TOVDBCursorTableDefinition;
  // One edit for each path, because each has to carry the value over by its own means. Turning key
  // statistics off counts as an index change and so leads to a re-index.
  const std::pair<const char*, std::function<void(D&)>> paths[] = {
      {"restructure", [](D& d) { SetShortText(d.Columns[1].DefaultValue, 100, "x"); }},
      {"re-index", [](D& d) { d.Indexes[1].NoKeyStatistics = 1; }},
      {"description update", [](D& d) { d.Description = "other jobs"; }},
  };
  int n = 0;
  for (const auto& [path, edit] : paths) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(path) + ": " + k.what);
      const std::string name = "a" + std::to_string(n++);
      Make(name);
      TOVDBCursorTableDefinition d = Current(name);
      edit(d);
      d.LastAutoIncValue = k.requested;
      Alter(name, d);
      auto c = Cursor(name);
      c->Open();
      EXPECT_EQ(c->GetLastAutoIncValue(), k.after);
      // The new row leaves Code unset, so the table has to number it itself. This shows that the
      // value is really used and not just reported.
      std::vector<uint8_t> r(c->GetRecordSize());
      c->InitRecord(r.data());
      c->AppendRecord(r.data());
      c->Close(false);
      const std::vector<TRow> rows = Rows(name);
      ASSERT_EQ(rows.size(), 5u);
      // RecordIDs and auto-increment values are separate counters. With 50 requested, the fifth
      // row has RecordID 5 and Code 51; in the other cases both are 5.
      EXPECT_EQ(rows.back()[0], "5") << "the next RecordID follows the old table's";
      EXPECT_EQ(rows.back()[1], std::to_string(k.after + 1));
    }
  }
}

TEST_F(CursorAlterTest, FailuresLeaveTheOldTableOrTheNewOne) {
  struct Case {
    const char* what;
    // Swap step and file to fail at, or 0: the record loop fails.
    int step, file;
    bool suppress;
  };
  // Steps 1 to 3 fail before the swap is complete and must restore the old table. Step 4 fails
  // when the new files are already in place, so the new table stays. Keeping the old files is
  // tried with backups on.
  const Case cases[] = {{"record loop", 0, 0, true},       {"bringing the work files", 1, 1, true},
                        {"keeping the old files", 2, 1, false}, {"replacing the files", 3, 1, true},
                        {"replacing the BLOB file", 3, 2, false}, {"removing the old files", 4, 0, true}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "f" + std::to_string(n++);
    Make(name);
    const std::vector<TRow> rows = Rows(name);
    // Makes progress calls frequent enough for a table of four rows to reach the second one, where
    // the failure is raised. It is set back to 0 after the alter, before the rows are read again.
    db_->progressSteps = 100;
    auto c = Cursor(name);
    int calls = 0;
    if (k.step == 0)
      c->SetProgressCallback(nullptr, [&](void*, uint16_t) {
        if (++calls == 2) throw std::runtime_error("injected");
      });
    c->SwapStepHook = [&](int at, int file) {
      if (at == k.step && file == k.file) throw std::runtime_error("injected");
    };
    TOVDBCursorTableDefinition d = WithExtraColumn(Current(name));
    // The injected exception has to come out with its own type, so the cleanup may neither swallow
    // it nor replace it with an engine error.
    EXPECT_THROW(c->AlterTable(d, k.suppress), std::runtime_error);
    db_->progressSteps = 0;
    const std::vector<TRow> now = Rows(name);
    ASSERT_EQ(now.size(), rows.size());
    // The new table is recognized by its shape: its rows have one value more, for Extra.
    const bool isNew = now[0].size() == rows[0].size() + 1;
    EXPECT_EQ(isNew, k.step == 4) << "only a failure after the swap keeps the new table";
    for (size_t i = 0; i < rows.size(); ++i) {
      TRow old = now[i];
      // Extra is the last column, so removing the last value leaves a row that can be compared
      // with the old one.
      if (isNew) old.pop_back();
      EXPECT_EQ(old, rows[i]);
    }
    EXPECT_EQ(Verify(name), 1);
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      EXPECT_EQ(e.path().string().find("_alt"), std::string::npos) << "work file left: " << e.path();
  }
}

TEST_F(CursorAlterTest, AFailedIndexBuildPutsTheIndexFileBack) {
  Make("r");
  const TImage before = Image("r");
  db_->progressSteps = 100;
  auto c = Cursor("r");
  int calls = 0;
  c->SetProgressCallback(nullptr, [&](void*, uint16_t) {
    if (++calls == 2) throw std::runtime_error("injected");
  });
  TOVDBCursorTableDefinition d = Current("r");
  // Replacing ByName and changing the stop words both call for a re-index, while the columns stay
  // the same. The failure therefore falls into an index build and not into a restructure.
  d.Indexes[1] = test::IndexOn("ByCode", {1}, true);
  d.StopWords = std::vector<std::string>{"memo"};
  EXPECT_THROW(c->AlterTable(d, false), std::runtime_error);
  db_->progressSteps = 0;
  const TImage after = Image("r");
  EXPECT_EQ(after.Roots, before.Roots);
  EXPECT_EQ(after.Slots, before.Slots);
  EXPECT_EQ(IndexName(Current("r").Indexes[1]), "ByName");
  // Backups were not suppressed, yet none may remain: after a failure the old index file belongs
  // back in its place, not beside the table under another extension.
  EXPECT_FALSE(fs::exists(File("r", ".ibk")));
  EXPECT_EQ(Verify("r"), 1);
}

TEST_F(CursorAlterTest, Preconditions) {
  Make("p");
  TOVDBCursorTableDefinition d = Current("p");
  auto open = Cursor("p");
  open->Open();
  EXPECT_EQ(ErrorOf([&] { open->AlterTable(d, true); }), OVDB_TABLEOPEN);
  // Closed first, so that the second error is about the cursor's missing exclusive access and not
  // about a table still held by this one.
  open->Close(false);
  EXPECT_EQ(ErrorOf([&] { Cursor("p", false)->AlterTable(d, true); }), OVDB_NEEDEXCLACCESS);
}

// The online fax services' alter: their job table gains its BySubmitID
// index, the other options as the component layer passes them.
TEST_F(CursorAlterTest, TheFaxServiceJobTableGainsItsSubmitIndex) {
  auto c = Cursor("iFaxJobs");
  TOVDBCursorTableDefinition d;
  d.Columns = test::Columns({{"iFax_JOBID", FIELD_STRING, 30}, {"SUBMIT_ID", FIELD_STRING, 38}});
  d.Columns[1].SubType = SUBTYPE_GUID;
  // The primary index is set on the job ID. The later definition has to repeat it exactly, or the
  // primary index would count as changed too.
  d.Indexes[0] = test::IndexOn("", {1}, true);
  d.Description = "iFax Table";
  c->CreateTable(d, true, false);
  for (int i = 1; i <= 3; ++i) {
    std::vector<uint8_t> r(c->GetRecordSize());
    c->InitRecord(r.data());
    const std::string job = "job" + std::to_string(i);
    // The index completes the first group to eight digits, so the text has 38 characters with its
    // braces, exactly the size of the column.
    const std::string submit = "{0000000" + std::to_string(i) + "-0000-0000-0000-000000000000}";
    c->PutField(1, r.data(), false, false, job.c_str());
    c->PutField(2, r.data(), false, false, submit.c_str());
    c->AppendRecord(r.data());
  }
  c->Close(false);
  const std::vector<TRow> rows = Rows("iFaxJobs");
  const TImage before = Image("iFaxJobs");

  TOVDBCursorTableDefinition next;
  // The columns are taken from the stored table, so that none of them counts as changed. Most of
  // the rest is set afresh and not copied, and the slot comparison below shows that these options
  // do not force a restructure.
  next.Columns = Current("iFaxJobs").Columns;
  next.Indexes[0] = test::IndexOn("", {1}, true);
  next.Indexes[1] = test::IndexOn("BySubmitID", {2}, false);
  next.SecondaryIndexCount = 1;
  next.LocaleID = 0;
  next.UserMajorVersion = 1;
  next.UserMinorVersion = 0;
  next.IndexPageSize = 4096;
  next.BlobBlockSize = 512;
  next.LastAutoIncValue = -1;
  // Backups are on, so the old index file must be found as .ibk afterwards.
  Alter("iFaxJobs", next, false);

  EXPECT_EQ(Rows("iFaxJobs"), rows);
  const TImage after = Image("iFaxJobs");
  EXPECT_EQ(after.Slots, before.Slots) << "only indexes are rebuilt";
  EXPECT_EQ(after.Roots[0], before.Roots[0]);
  EXPECT_TRUE(fs::exists(File("iFaxJobs", ".ibk")));
  auto t = Cursor("iFaxJobs", false);
  t->Open();
  EXPECT_TRUE(t->IndexExists("BySubmitID"));
  t->SetIndexName("BySubmitID");
  EXPECT_EQ(t->GetRecordCount(), 3);
  t->Close(false);
  EXPECT_EQ(Verify("iFaxJobs"), 1);
}

}  // namespace
}  // namespace ov::dbengine
