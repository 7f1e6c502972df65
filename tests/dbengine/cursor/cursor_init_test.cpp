// New records: column defaults by type and keyword, value constraints and
// their comparison per type, auto-increment values and RecordIDs.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/sql_text.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

// Runs a cursor against a real table written to a temporary directory and checks what it puts into
// new records. Each test describes columns, has Make create and open the table "rows", and then
// works on raw record buffers. InitRecord fills a buffer, PutField changes single columns,
// AppendRecord stores it, and the result is read back from the buffer or from CurrentRecord.
// Column numbers passed to GetField and PutField start at 1, while the vectors of column
// definitions are indexed from 0.
class CursorInitTest : public ::testing::Test {
 protected:
  // The cursor was built on a reference to the database, so it has to go first.
  void TearDown() override {
    cursor_.reset();
    db_.reset();
  }
  // Created on first use and then shared: Make writes the table and opens the cursor through the
  // same object whose lastAutoInc the tests read later.
  TTestCursorDatabase& Db() {
    if (!db_) db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    return *db_;
  }
  // Writes the table through a table manager, then opens it by name through a cursor. The
  // definition is not handed to the cursor, so defaults, bounds and the counter seeded by
  // lastAutoInc reach it through the table. The returned reference is good until the next Make or
  // TearDown replaces the cursor.
  TOVDBCursor& Make(std::vector<TOVDBFieldInfo> fields, int32_t lastAutoInc = 0) {
    TOVDBTableDefinition d;
    d.Fields = std::move(fields);
    d.LastAutoIncValue = lastAutoInc;
    TOVDBTableManager t(Db().Files(), "rows");
    t.CreateFiles(d);
    // The manager lets go of the table before the cursor opens the same one.
    t.Close(false, false);
    cursor_ = std::make_unique<TOVDBCursor>(Db());
    cursor_->SetTableName("rows");
    cursor_->Open();
    return *cursor_;
  }
  // T has to match the in-memory type of column n, because GetField receives only an untyped
  // pointer and cannot check the size. Null is reported through isNull, not through the returned
  // value.
  template <class T>
  static T Value(TOVDBCursor& c, int n, const uint8_t* r, bool& isNull) {
    T v{};
    c.GetField(n, r, isNull, &v);
    return v;
  }

  // Members are destroyed in reverse order, so the engine manager outlives everything else and the
  // directory outlives the database that works in it.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::unique_ptr<TOVDBCursor> cursor_;
};

TEST_F(CursorInitTest, DefaultsByTypeAndKeyword) {
  auto fields = test::Columns({{"Guid", FIELD_STRING, 40},
                               {"Blank", FIELD_STRING, 40},
                               {"Text", FIELD_STRING, 10},
                               {"Day", FIELD_DATE, 0},
                               {"Today", FIELD_DATE, 0},
                               {"At", FIELD_TIME, 0},
                               {"Midnight", FIELD_TIMESTAMP, 0},
                               {"TimeOnly", FIELD_TIMESTAMP, 0},
                               {"Stamp", FIELD_TIMESTAMP, 0},
                               {"Flag", FIELD_BOOLEAN, 0},
                               {"Small", FIELD_SMALLINT, 0},
                               {"Int", FIELD_INTEGER, 0},
                               {"Word", FIELD_WORD, 0},
                               {"Large", FIELD_LARGEINT, 0},
                               {"Float", FIELD_FLOAT, 0},
                               {"Money", FIELD_BCD, 0},
                               {"Auto", FIELD_INTEGER, 0},
                               {"NoDefault", FIELD_INTEGER, 0}});
  // Paired with the columns by position. Keywords match in any letter case, but the leading blank
  // in " CURRENT_GUID" turns it into plain text. The trailing blanks of "plain  " are expected to
  // be gone in the record.
  const char* defaults[] = {"current_guid", " CURRENT_GUID", "plain  ",  "2024-02-29",       "Current_Date",
                            "08:30",        "CURRENT_DATE",  "CURRENT_TIME", "2024-02-29 10:15", "true",
                            "-5",           "42",            "65535",    "9000000000",       "2.5",
                            "12.34",        "7",             ""};
  for (size_t i = 0; i < fields.size(); ++i) SetShortText(fields[i].DefaultValue, 100, defaults[i]);
  // Index 16 is column 17, "Auto". It also has the default "7", so the null expected below shows
  // that the default is ignored.
  fields[16].SubType = SUBTYPE_AUTOINC;
  fields[15].Decimals = fields[15].StoredScale = 2;
  TOVDBCursor& c = Make(fields);
  // The clock is read on both sides of InitRecord because the date may change in between; today's
  // value may match either reading.
  const TDateTime before = platform::Now();
  // Filled with a non-zero pattern so that the zeros checked at the end must come from InitRecord
  // and not from a fresh buffer.
  std::vector<uint8_t> r(c.GetRecordSize(), 0xAB);
  c.InitRecord(r.data());
  const TDateTime after = platform::Now();
  bool isNull = true;
  char text[64] = {};

  c.GetField(1, r.data(), isNull, text);
  EXPECT_FALSE(isNull);
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(std::strlen(text), 38u);
  EXPECT_EQ(text[0], '{');
  c.GetField(2, r.data(), isNull, text);
  EXPECT_STREQ(text, " CURRENT_GUID");
  c.GetField(3, r.data(), isNull, text);
  EXPECT_STREQ(text, "plain");
  EXPECT_EQ(Value<int32_t>(c, 4, r.data(), isNull), DateTimeToStoredDate(SqlTextToDate("2024-02-29")));
  const int32_t today = Value<int32_t>(c, 5, r.data(), isNull);
  EXPECT_TRUE(today == DateTimeToStoredDate(std::floor(before)) || today == DateTimeToStoredDate(std::floor(after)));
  // Times are stored as milliseconds since midnight: 08:30 is 510 minutes, or 30600000.
  EXPECT_EQ(Value<int32_t>(c, 6, r.data(), isNull), (8 * 60 + 30) * 60000);
  const double midnight = Value<double>(c, 7, r.data(), isNull);
  // Timestamps are milliseconds held in a double. A whole multiple of a day means there is no time
  // of day, and the quotient is the same day number that a date column stores.
  EXPECT_EQ(std::fmod(midnight, static_cast<double>(kMSecsPerDay)), 0.0);
  EXPECT_EQ(static_cast<int32_t>(midnight / kMSecsPerDay), today);
  const double timeOnly = Value<double>(c, 8, r.data(), isNull);
  // The cast drops the time of day. A default with only a time gets the fixed day kDateDelta
  // instead of today.
  EXPECT_EQ(static_cast<int64_t>(timeOnly / kMSecsPerDay), kDateDelta);
  EXPECT_EQ(Value<double>(c, 9, r.data(), isNull), DateTimeToStoredTimeStamp(SqlTextToDateTime("2024-02-29 10:15")));
  EXPECT_EQ(Value<uint16_t>(c, 10, r.data(), isNull), 1);
  EXPECT_EQ(Value<int16_t>(c, 11, r.data(), isNull), -5);
  EXPECT_EQ(Value<int32_t>(c, 12, r.data(), isNull), 42);
  EXPECT_EQ(Value<uint16_t>(c, 13, r.data(), isNull), 65535);
  EXPECT_EQ(Value<int64_t>(c, 14, r.data(), isNull), 9000000000LL);
  EXPECT_EQ(Value<double>(c, 15, r.data(), isNull), 2.5);
  const TOVDBBcd bcd = Value<TOVDBBcd>(c, 16, r.data(), isNull);
  // The currency integer counts ten-thousandths, so 12.34 becomes 123400.
  EXPECT_EQ(BcdToCurrency(bcd), 123400);
  // No default for auto-increment columns; a column without a default and
  // the system part are zero.
  Value<int32_t>(c, 17, r.data(), isNull);
  EXPECT_TRUE(isNull);
  Value<int32_t>(c, 18, r.data(), isNull);
  EXPECT_TRUE(isNull);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], 0) << i;
}

// One comparison: the bound as text, as a column definition holds it, and the value as the raw
// bytes a record would hold. The expected result is true when the value keeps to the bound.
struct TBoundCase {
  const char* name;
  uint8_t type;
  const char* bound;
  int kind;  // 1 minimum, 2 maximum
  std::vector<uint8_t> value;
  bool respected;
};

// Copies the memory of a value, so T must be trivially copyable. This lets values of different
// types share one table of cases.
template <class T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The extra byte keeps the terminating zero, so "" gives one byte and "BA" three. The braces pick
// the vector's range constructor, since pointers cannot become byte elements.
std::vector<uint8_t> Text(const char* s) { return {s, s + std::strlen(s) + 1}; }

TEST_F(CursorInitTest, ConstraintComparisonPerType) {
  // The table's own column plays no part, as each call to CompareConstraint names the type to
  // compare by.
  TOVDBCursor& c = Make(test::Columns({{"X", FIELD_INTEGER, 0}}));
  const int32_t nineThirty = (9 * 60 + 30) * 60000, sevenFiftyNine = (7 * 60 + 59) * 60000;
  TOVDBBcd money{};
  // 123400 ten-thousandths with 2 decimals is 12.34, which lies just above the bound 12.3399 and
  // exactly on 12.34.
  CurrencyToBcd(2, money, 123400);
  // Bounds are inclusive. Several values guard against a narrower or signed reading: 50000 taken
  // as a signed 16-bit number would be -15536 and slip under 40000, and 2999999999 and 3000000000
  // both lie beyond 32-bit signed integers while differing by only one.
  const std::vector<TBoundCase> cases = {
      {"integer at the maximum", FIELD_INTEGER, "100", 2, Bytes<int32_t>(100), true},
      {"integer above the maximum", FIELD_INTEGER, "100", 2, Bytes<int32_t>(101), false},
      {"integer below the minimum", FIELD_INTEGER, "-3", 1, Bytes<int32_t>(-4), false},
      {"large integer one below a 64-bit minimum", FIELD_LARGEINT, "3000000000", 1, Bytes<int64_t>(2999999999),
       false},
      {"large integer at a 64-bit minimum", FIELD_LARGEINT, "3000000000", 1, Bytes<int64_t>(3000000000), true},
      {"small integer", FIELD_SMALLINT, "-10", 1, Bytes<int16_t>(-11), false},
      {"word above 32767", FIELD_WORD, "40000", 2, Bytes<uint16_t>(50000), false},
      {"word below its maximum", FIELD_WORD, "40000", 2, Bytes<uint16_t>(39999), true},
      {"time after eight", FIELD_TIME, "08:00", 1, Bytes<int32_t>(nineThirty), true},
      {"time one minute before eight", FIELD_TIME, "08:00", 1, Bytes<int32_t>(sevenFiftyNine), false},
      {"date before the minimum", FIELD_DATE, "2024-01-02", 1,
       Bytes<int32_t>(DateTimeToStoredDate(SqlTextToDate("2024-01-01"))), false},
      {"date on the maximum", FIELD_DATE, "2024-01-02", 2,
       Bytes<int32_t>(DateTimeToStoredDate(SqlTextToDate("2024-01-02"))), true},
      {"timestamp after the maximum", FIELD_TIMESTAMP, "2024-01-02 10:00", 2,
       Bytes<double>(DateTimeToStoredTimeStamp(SqlTextToDateTime("2024-01-02 10:00:01"))), false},
      {"float", FIELD_FLOAT, "1.5", 2, Bytes<double>(1.25), true},
      {"float above", FIELD_FLOAT, "1.5", 2, Bytes<double>(1.75), false},
      {"bcd above", FIELD_BCD, "12.3399", 2, Bytes(money), false},
      {"bcd on", FIELD_BCD, "12.34", 2, Bytes(money), true},
      {"text below", FIELD_STRING, "B", 1, Text("A"), false},
      {"empty text below", FIELD_STRING, "B", 1, Text(""), false},
      {"text above the minimum", FIELD_STRING, "B", 1, Text("BA"), true},
      {"text above the maximum", FIELD_STRING, "M", 2, Text("N"), false},
      // Booleans: a true value breaks a false minimum, a false value a
      // true maximum; nothing else fails.
      {"true below a false minimum", FIELD_BOOLEAN, "False", 1, Bytes<uint16_t>(1), false},
      {"false under a true minimum", FIELD_BOOLEAN, "True", 1, Bytes<uint16_t>(0), true},
      {"false under a true maximum", FIELD_BOOLEAN, "TRUE", 2, Bytes<uint16_t>(0), false},
      {"true under a false maximum", FIELD_BOOLEAN, "false", 2, Bytes<uint16_t>(1), true},
      {"bytes are never compared", FIELD_BYTES, "zz", 1, Text("a"), true},
  };
  for (const TBoundCase& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.CompareConstraint(k.bound, k.kind, k.type, k.value.data()), k.respected);
  }
  const int32_t one = 1;
  // A bound that is not a number raises a conversion error instead of counting as kept or broken.
  EXPECT_THROW(c.CompareConstraint("ten", 1, FIELD_INTEGER, &one), platform::EConvertError);
}

TEST_F(CursorInitTest, ValidateConstraintsNamesTheFirstColumnThatBreaksARule) {
  auto fields = test::Columns({{"Name", FIELD_STRING, 10}, {"Code", FIELD_STRING, 4}, {"Count", FIELD_INTEGER, 0},
                               {"Free", FIELD_INTEGER, 0}});
  fields[0].Required = 1;
  SetShortText(fields[1].MinValue, 100, "B");
  SetShortText(fields[2].MinValue, 100, "1");
  SetShortText(fields[2].MaxValue, 100, "100");
  TOVDBCursor& c = Make(fields);
  // A null pointer stands for a null column. An error of 0 means the record passes, and column is
  // then unused.
  struct TCase {
    const char* name;
    const char* text;
    const char* code;
    const int32_t* count;
    uint16_t error;
    const char* column;
  };
  const int32_t zero = 0, hundred = 100, hundredOne = 101;
  // Each failing row breaks exactly one rule, so the code and the name in the message can only
  // come from that column. Nulls differ by type: a null "Code" fails its minimum "B", while a null
  // "Count" passes although its minimum is 1.
  const std::vector<TCase> cases = {
      {"all good", "a", "C", &hundred, 0, ""},
      {"required text null", nullptr, "C", &hundred, OVDB_REQDERR, "Name"},
      {"null text under a minimum", "a", nullptr, &hundred, OVDB_MINVALERR, "Code"},
      {"null number is not compared", "a", "C", nullptr, 0, ""},
      {"below", "a", "C", &zero, OVDB_MINVALERR, "Count"},
      {"above", "a", "C", &hundredOne, OVDB_MAXVALERR, "Count"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), k.text == nullptr, false, k.text);
    c.PutField(2, r.data(), k.code == nullptr, false, k.code);
    c.PutField(3, r.data(), k.count == nullptr, false, k.count);
    std::string text;
    EXPECT_EQ(ErrorOf([&] { c.ValidateConstraints(r.data()); }, &text), k.error);
    if (k.error) {
      // The quotes are part of the search, so the message must carry the column name as a quoted
      // whole.
      EXPECT_NE(text.find(std::string("'") + k.column + "'"), std::string::npos) << text;
    }
  }
}

TEST_F(CursorInitTest, AutoIncrementValuesWrapAndFollowTheLargest) {
  auto fields = test::Columns({{"A", FIELD_INTEGER, 0}, {"B", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 10}});
  fields[0].SubType = fields[1].SubType = SUBTYPE_AUTOINC;
  // The counter starts at its largest value, so the very first append has to wrap.
  TOVDBCursor& c = Make(fields, INT32_MAX);
  std::vector<uint8_t> r(c.GetRecordSize());
  bool isNull = true;
  // 2147483647 is followed by 1; both null columns get the same number.
  c.InitRecord(r.data());
  c.AppendRecord(r.data());
  EXPECT_EQ(Value<int32_t>(c, 1, c.CurrentRecord(), isNull), 1);
  EXPECT_EQ(Value<int32_t>(c, 2, c.CurrentRecord(), isNull), 1);
  EXPECT_EQ(c.GetLastAutoIncValue(), 1);
  // The database object is told the new value too, not just the cursor.
  EXPECT_EQ(Db().lastAutoInc, 1);
  // A given value is kept; the last value follows the largest.
  c.InitRecord(r.data());
  const int32_t fifty = 50;
  // Only the second column is given. The first is still null and takes the next number, 2, while
  // the counter moves to 50, the larger of the two.
  c.PutField(2, r.data(), false, false, &fifty);
  c.AppendRecord(r.data());
  EXPECT_EQ(Value<int32_t>(c, 1, c.CurrentRecord(), isNull), 2);
  EXPECT_EQ(Value<int32_t>(c, 2, c.CurrentRecord(), isNull), 50);
  EXPECT_EQ(c.GetLastAutoIncValue(), 50);
  // The SQL engine's appends keep the given values, nulls included.
  c.InitRecord(r.data());
  c.AppendRecord(r.data(), {.KeepAutoInc = true});
  Value<int32_t>(c, 1, c.CurrentRecord(), isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(c.GetLastAutoIncValue(), 50);
  // The append before this one used up no number, so the next value is 51.
  c.InitRecord(r.data());
  c.AppendRecord(r.data());
  EXPECT_EQ(Value<int32_t>(c, 1, c.CurrentRecord(), isNull), 51);
  EXPECT_EQ(Db().lastAutoInc, 51);
}

TEST_F(CursorInitTest, RecordIDsAreConsecutiveOrKeptByCopies) {
  TOVDBCursor& c = Make(test::Columns({{"Name", FIELD_STRING, 10}}));
  std::vector<uint8_t> r(c.GetRecordSize());
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    c.InitRecord(r.data());
    c.AppendRecord(r.data());
    ids.push_back(TOVDBCursor::GetRecordID(c.CurrentRecord()));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  // From here on an append takes the RecordID found in the buffer instead of the next number.
  c.KeepRecordIDs = true;
  for (int32_t id : {40, 20}) {
    c.InitRecord(r.data());
    // Set after InitRecord, which zeroes the system part and would wipe the ID out.
    TOVDBCursor::SetRecordID(id, r.data());
    c.AppendRecord(r.data());
    EXPECT_EQ(TOVDBCursor::GetRecordID(c.CurrentRecord()), id);
  }
  // The smaller ID 20, appended last, does not pull the counter back from 40.
  EXPECT_EQ(c.GetLastRecordID(), 40);
  // After 2147483647 the counter starts again from 1 and goes on from there
  // (the rows that held 1 and 2 are gone first: the RecordID is a key).
  c.KeepRecordIDs = false;
  c.SetToBegin();
  // Going back to the beginning after each deletion makes the next read return the new first row,
  // so the two passes remove the rows with 1 and 2.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    c.DeleteRecord(r.data());
    c.SetToBegin();
  }
  // The counter is changed and flushed inside one write section, before the appends below draw
  // from it.
  c.BeginWrite();
  c.SetLastRecordID(INT32_MAX);
  c.FlushBuffers({.ForceData = true});
  c.EndWrite();
  // The remaining rows hold 3, 40 and 20, so only 1 and 2 can be handed out here before the
  // counter meets a used ID.
  for (int32_t want : {1, 2}) {
    c.InitRecord(r.data());
    c.AppendRecord(r.data());
    EXPECT_EQ(TOVDBCursor::GetRecordID(c.CurrentRecord()), want);
  }
}

TEST_F(CursorInitTest, TheRecordHashCoversTheColumnsOnly) {
  TOVDBCursor& c = Make(test::Columns({{"Name", FIELD_STRING, 10}, {"N", FIELD_INTEGER, 0}}));
  std::vector<uint8_t> a(c.GetRecordSize()), b(c.GetRecordSize());
  c.InitRecord(a.data());
  c.PutField(1, a.data(), false, false, "x");
  // The copy differs from its source only in RecordID and slot link, so equal hashes show that
  // neither is included.
  b = a;
  TOVDBCursor::SetRecordID(77, b.data());
  TOVDBCursor::SetSlotLink(5, b.data());
  uint8_t ha[16], hb[16];
  c.ComputeRecordHash(a.data(), ha);
  c.ComputeRecordHash(b.data(), hb);
  EXPECT_EQ(std::memcmp(ha, hb, 16), 0);
  const int32_t one = 1;
  // Changing "N" from null to 1 is a change of column data and must alter the hash.
  c.PutField(2, b.data(), false, false, &one);
  c.ComputeRecordHash(b.data(), hb);
  EXPECT_NE(std::memcmp(ha, hb, 16), 0);
  // An appended record carries its hash.
  c.AppendRecord(a.data());
  uint8_t stored[16];
  // The append gave the record a RecordID after ha was computed. The stored hash still matches
  // because the ID is not hashed.
  TOVDBCursor::GetRecordHash(c.CurrentRecord(), stored);
  EXPECT_EQ(std::memcmp(ha, stored, 16), 0);
}

}  // namespace
}  // namespace ov::dbengine
