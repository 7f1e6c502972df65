/*
 * Checks how stored field values change type, by comparing the text of each result with a literal.
 * Most conversion cases copy a node's bytes into a buffer, convert them there in place and print
 * them as the destination type. The assignment cases work on whole nodes instead, so they also
 * cover the null flag and the data size. The last test covers the routines that normalise
 * Booleans, take signs and read numbers. Text and BCD conversions depend on the global decimal
 * separator, so the locale test has to load the format settings again once its locale is gone.
 */
#include "dbengine/expr/value_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/format.h"
#include "tests/dbengine/expr/expr_value_support.h"
#include "tests/support/locales.h"

namespace ov::dbengine {
namespace {

using namespace test;

// The source node's value converted in a 513-byte buffer: the value text in
// the destination type, or "false".
std::string Converted(const TOVDBExprToken& source, uint8_t destType, uint16_t destSize, uint8_t destScale) {
  // Source and result share this buffer, so it must hold the larger of the two: a 4-byte integer
  // can grow into a 34-byte BCD value.
  std::vector<uint8_t> buffer(kConvertBufferSize, 0);
  std::memcpy(buffer.data(), source.Value(), static_cast<size_t>(source.DataSize));
  // Type, size and scale are passed separately because the buffer holds only raw value bytes.
  if (!ConvertFieldValue(source.DataType, static_cast<uint16_t>(source.DataSize), source.Scale, destType,
                         destSize, destScale, buffer.data()))
    return "false";
  return StoredValueText(destType, 0, destSize, destScale, buffer.data());
}

TEST(ConvertFieldValue, RuleMatrix) {
  // Integer destinations keep the low bits without a range check: 70000 - 65536 = 4464 as a
  // smallint. A float is first truncated to 64 bits, so 70000.7 also ends as 4464, while 1e30 does
  // not fit 64 bits and fails. Text is stricter: 4294967296 is refused for a 32-bit integer,
  // though the largeint 4294967297 converts to 1.
  struct Case {
    const char* name;
    // Timestamps are milliseconds in a double and days are 32-bit. The stamp -2e17 lies about 2.3
    // billion days before day 0, beyond what 32 bits hold, so it yields no time of day. The stamp
    // -1.0 is one millisecond before day 0 and reads as 23:59:59.999.
    NodePtr source;
    uint8_t destType;
    // For strings the size includes the terminating zero, so size 11 keeps ten characters.
    uint16_t destSize;
    // Decimals beyond the scale are cut, not rounded: 1.239 at scale 2 becomes 1.23. Rounding
    // happens only at the fourth decimal, where 1.23456 at scale 4 becomes 1.2346.
    uint8_t destScale;
    // Strings print in quotes, bytes as x and hex digits, and BCD with four decimals and its
    // scale, so 1.2300/2 is 1.23 at scale 2. A number converted to Boolean is stored as -1 and
    // prints as bool(-1), which keeps it apart from the "true" of a stored 1.
    const char* expected;
  } cases[] = {
      // Text sources.
      {"an impossible date", Str("2024-02-30"), FIELD_DATE, 4, 0, "false"},
      {"a leap day", Str("2024-02-29"), FIELD_DATE, 4, 0, "2024-02-29"},
      {"a date without dashes", Str("20240229"), FIELD_DATE, 4, 0, "false"},
      {"a time with AM/PM", Str("12:30 PM"), FIELD_TIME, 4, 0, "12:30:00.000"},
      {"milliseconds are a whole number", Str("10:30:15.5"), FIELD_TIME, 4, 0, "10:30:15.005"},
      {"a time that is none", Str("25:00"), FIELD_TIME, 4, 0, "false"},
      {"a timestamp", Str("2024-03-07 13:05:09"), FIELD_TIMESTAMP, 8, 0, "2024-03-07 13:05:09.000"},
      {"a timestamp text with a time only", Str("13:05"), FIELD_TIMESTAMP, 8, 0, "1899-12-30 13:05:00.000"},
      {"a timestamp text with a date only", Str("2024-03-07"), FIELD_TIMESTAMP, 8, 0, "2024-03-07 00:00:00.000"},
      {"TRUE in any case", Str("true"), FIELD_BOOLEAN, 2, 0, "true"},
      {"FALSE in any case", Str("False"), FIELD_BOOLEAN, 2, 0, "false"},
      {"no other Boolean text", Str("yes"), FIELD_BOOLEAN, 2, 0, "false"},
      {"no integer text", Str("abc"), FIELD_INTEGER, 4, 0, "false"},
      {"the low 16 bits, no range check", Str("70000"), FIELD_SMALLINT, 2, 0, "4464"},
      {"the low 16 bits as a word", Str("-1"), FIELD_WORD, 2, 0, "65535"},
      {"a dollar sign is hexadecimal", Str("$10"), FIELD_INTEGER, 4, 0, "16"},
      {"so is 0x", Str("0x10"), FIELD_INTEGER, 4, 0, "16"},
      {"leading blanks", Str("  42"), FIELD_INTEGER, 4, 0, "42"},
      {"a trailing blank", Str("42 "), FIELD_INTEGER, 4, 0, "false"},
      {"beyond 32 bits", Str("4294967296"), FIELD_INTEGER, 4, 0, "false"},
      {"64 bits", Str("-9223372036854775808"), FIELD_LARGEINT, 8, 0, "-9223372036854775808"},
      {"a float with a point", Str("1.5"), FIELD_FLOAT, 8, 0, "1.5"},
      {"a float never takes a comma", Str("1,5"), FIELD_FLOAT, 8, 0, "false"},
      {"a float with an exponent", Str("-2.5E3"), FIELD_FLOAT, 8, 0, "-2500"},
      {"BCD in the locale's separator", Str("1.239"), FIELD_BCD, 34, 2, "1.2300/2"},
      {"text into bytes, zeros after its end", Str("ab"), FIELD_BYTES, 4, 0, "x61620000"},
      {"text into a BLOB is no pair", Str("ab"), FIELD_BLOB, 8, 0, "false"},
      // Dates, times, timestamps.
      {"a date as text", Date(5, 1, 9), FIELD_STRING, 11, 0, "'0005-01-09'"},
      {"a date at midnight", Date(2024, 3, 7), FIELD_TIMESTAMP, 8, 0, "2024-03-07 00:00:00.000"},
      {"a date is no number", Date(2024, 3, 7), FIELD_INTEGER, 4, 0, "false"},
      {"a date is no time", Date(2024, 3, 7), FIELD_TIME, 4, 0, "false"},
      {"a time is no date", Time(10, 0, 0, 0), FIELD_DATE, 4, 0, "false"},
      {"a time is no Boolean", Time(10, 0, 0, 0), FIELD_BOOLEAN, 2, 0, "false"},
      {"a time with seconds and milliseconds", Time(10, 30, 15, 5), FIELD_STRING, 20, 0, "'10:30:15.5'"},
      {"a time without seconds", Time(10, 30, 0, 0), FIELD_STRING, 20, 0, "'10:30'"},
      {"milliseconds without seconds are kept", Time(10, 30, 0, 500), FIELD_STRING, 20, 0, "'10:30:00.500'"},
      {"a timestamp as text", Stamp(2024, 3, 7, 13, 5, 9, 0), FIELD_STRING, 30, 0, "'2024-03-07 13:05:09'"},
      {"a timestamp's day", Stamp(2024, 3, 7, 13, 5, 9, 0), FIELD_DATE, 4, 0, "2024-03-07"},
      {"a timestamp's time of day", Stamp(2024, 3, 7, 13, 5, 9, 7), FIELD_TIME, 4, 0, "13:05:09.007"},
      {"a timestamp beyond the calendar has no text", Number(FIELD_TIMESTAMP, 1e300), FIELD_STRING, 30, 0, "false"},
      {"nor a time of day", Number(FIELD_TIMESTAMP, 1e300), FIELD_TIME, 4, 0, "false"},
      {"nor has a stamp whose day passes the date range", Number(FIELD_TIMESTAMP, -2e17), FIELD_TIME, 4, 0, "false"},
      {"a stamp before day 0 keeps its time of day", Number(FIELD_TIMESTAMP, -1.0), FIELD_TIME, 4, 0, "23:59:59.999"},
      {"nor has day 0", Number(FIELD_DATE, int32_t{0}), FIELD_STRING, 11, 0, "false"},
      {"a timestamp is no float", Stamp(2024, 3, 7, 13, 5, 9, 7), FIELD_FLOAT, 8, 0, "false"},
      // Booleans.
      {"true as text", Bool(1), FIELD_STRING, 6, 0, "'True'"},
      {"any nonzero is true", Bool(-1), FIELD_INTEGER, 4, 0, "1"},
      {"false as a float", Bool(0), FIELD_FLOAT, 8, 0, "0"},
      {"true as BCD", Bool(1), FIELD_BCD, 34, 2, "1.0000/2"},
      {"a Boolean is no date", Bool(1), FIELD_DATE, 4, 0, "false"},
      // Integers.
      {"-1 to a word", Int(-1), FIELD_WORD, 2, 0, "65535"},
      {"a word to a smallint", Word(65535), FIELD_SMALLINT, 2, 0, "-1"},
      {"a word zero-extended", Word(65535), FIELD_LARGEINT, 8, 0, "65535"},
      {"a smallint sign-extended", Small(-1), FIELD_LARGEINT, 8, 0, "-1"},
      {"a largeint's low 32 bits", Large(4294967297), FIELD_INTEGER, 4, 0, "1"},
      {"a word as unsigned text", Word(65535), FIELD_STRING, 10, 0, "'65535'"},
      {"a largeint as text", Large(-9000000000), FIELD_STRING, 20, 0, "'-9000000000'"},
      {"an integer to Boolean is -1", Small(5), FIELD_BOOLEAN, 2, 0, "bool(-1)"},
      {"a largeint to a float", Large(9007199254740993), FIELD_FLOAT, 8, 0, "9.00719925474099e+15"},
      {"an integer to BCD", Int(-12), FIELD_BCD, 34, 1, "-12.0000/1"},
      {"a largeint beyond the currency range", Large(5000000000000000000), FIELD_BCD, 34, 2, "false"},
      {"an integer is no time", Int(5), FIELD_TIME, 4, 0, "false"},
      // Floats.
      {"3.99 truncated", Float(3.99), FIELD_INTEGER, 4, 0, "3"},
      {"-3.99 truncated toward zero", Float(-3.99), FIELD_INTEGER, 4, 0, "-3"},
      {"1e30 leaves 64 bits", Float(1e30), FIELD_INTEGER, 4, 0, "false"},
      {"a float's low 16 bits", Float(70000.7), FIELD_SMALLINT, 2, 0, "4464"},
      {"12.5 through currency", Float(12.5), FIELD_BCD, 34, 2, "12.5000/2"},
      {"1.239 loses its third decimal", Float(1.239), FIELD_BCD, 34, 2, "1.2300/2"},
      {"rounded to the nearest ten-thousandth", Float(1.23456), FIELD_BCD, 34, 4, "1.2346/4"},
      {"1e30 leaves the currency range", Float(1e30), FIELD_BCD, 34, 2, "false"},
      {"a float as text", Float(0.1), FIELD_STRING, 30, 0, "'0.1'"},
      {"a float to Boolean is -1", Float(0.5), FIELD_BOOLEAN, 2, 0, "bool(-1)"},
      {"a float is no date", Float(1.0), FIELD_DATE, 4, 0, "false"},
      // BCD.
      {"BCD as fixed text with its places", Bcd(15000, 2), FIELD_STRING, 20, 0, "'1.50'"},
      {"BCD without places", Bcd(-20000, 0), FIELD_STRING, 20, 0, "'-2'"},
      {"BCD truncated to an integer", Bcd(-39900, 2), FIELD_INTEGER, 4, 0, "-3"},
      {"BCD as a float", Bcd(12345, 4), FIELD_FLOAT, 8, 0, "1.2345"},
      {"BCD zero is false", Bcd(0, 2), FIELD_BOOLEAN, 2, 0, "false"},
      {"BCD is no timestamp", Bcd(10000, 2), FIELD_TIMESTAMP, 8, 0, "false"},
      // Bytes.
      {"bytes cut to a smaller size", Bytes("abc", FIELD_VARBYTES), FIELD_BYTES, 2, 0, "x6100"},
      {"bytes into a BLOB fail", Bytes("abc"), FIELD_BLOB, 8, 0, "false"},
      // Equal types and sources without a row.
      {"a string cut to ten characters", Str("abcdefghijklmnopqrst"), FIELD_STRING, 11, 0, "'abcdefghij'"},
      {"equal types untouched", Int(7), FIELD_INTEGER, 4, 0, "7"},
      {"a BLOB source is left alone", Memo("memo"), FIELD_INTEGER, 4, 0, "1869440365"},
  };
  for (const Case& c : cases) {
    // The BLOB row succeeds with its bytes unchanged: "memo" is 6D 65 6D 6F, which read as a
    // little-endian integer is 0x6F6D656D, or 1869440365.
    EXPECT_EQ(Converted(*c.source, c.destType, c.destSize, c.destScale), c.expected) << c.name;
  }
}

// A refused pair does not leave the source bytes behind: the destination's full size is cleared,
// here 8 bytes although the date filled only 4.
TEST(ConvertFieldValue, AnUnnamedPairZeroFillsTheDestination) {
  // The nonzero fill shows which bytes the call writes: zeros in 0 to 7 must come from it, and
  // byte 8 must keep its 0xAB.
  std::vector<uint8_t> buffer(kConvertBufferSize, 0xAB);
  const int32_t day = DayNumber(2024, 3, 7);
  std::memcpy(buffer.data(), &day, sizeof day);
  EXPECT_FALSE(ConvertFieldValue(FIELD_DATE, 4, 0, FIELD_FLOAT, 8, 0, buffer.data()));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[8], 0xAB);  // nothing beyond the destination size
}

TEST(ConvertFieldValue, ATimeBecomesATimestampOnTheCurrentDate) {
  // The date is read before and after the conversion, so a run that crosses midnight still passes
  // with either day.
  const int32_t before = DateTimeToStoredDate(platform::Now());
  std::vector<uint8_t> buffer(kConvertBufferSize, 0);
  const int32_t ms = TimeMs(10, 30, 0, 0);
  std::memcpy(buffer.data(), &ms, sizeof ms);
  ASSERT_TRUE(ConvertFieldValue(FIELD_TIME, 4, 0, FIELD_TIMESTAMP, 8, 0, buffer.data()));
  const int32_t after = DateTimeToStoredDate(platform::Now());
  const double stamp = ReadAs<double>(buffer.data());
  // The cast drops the time of day: 10:30 is 37,800,000 ms, less than the 86,400,000 of a whole
  // day.
  const auto day = static_cast<int32_t>(stamp / kMSecsPerDay);
  EXPECT_TRUE(day == before || day == after) << day;
  // An exact comparison works because present-day stamps are whole milliseconds far below 2^53,
  // which a double holds without rounding.
  EXPECT_EQ(stamp - static_cast<double>(day) * kMSecsPerDay, ms);
}

TEST(ConvertFieldValue, TextToBcdReadsTheLocaleDecimalSeparator) {
  {
    ov::test::ScopedLocale german(ov::test::kGermanLocale);
    ASSERT_TRUE(german.ok());
    // Changing the locale alone is not enough: the conversions use the loaded settings, so these
    // must be read again before the comma applies.
    platform::LoadGlobalFormatSettings();
    ASSERT_EQ(platform::GlobalFormatSettings().DecimalSeparator, ',');
    EXPECT_EQ(Converted(*Str("1,5"), FIELD_BCD, 34, 2), "1.5000/2");
    EXPECT_EQ(Converted(*Str("1.5"), FIELD_BCD, 34, 2), "false");
    // A float keeps "." whatever the locale, and BCD text takes the comma.
    std::vector<uint8_t> buffer(kConvertBufferSize, 0);
    // Four bytes take the terminating zero along with the three characters, matching the size 4
    // passed below.
    std::memcpy(buffer.data(), "1.5", 4);
    ASSERT_TRUE(ConvertFieldValue(FIELD_STRING, 4, 0, FIELD_FLOAT, 8, 0, buffer.data()));
    // The double is read straight from the buffer, so no formatting of the result can influence
    // the check.
    EXPECT_EQ(ReadAs<double>(buffer.data()), 1.5);
    EXPECT_EQ(Converted(*Bcd(15000, 2), FIELD_STRING, 20, 0), "'1,50'");
  }
  // This must come after the inner block, where the German locale has ended; loaded any earlier,
  // the comma would stay in force for later tests.
  platform::LoadGlobalFormatSettings();
}

// ---- AssignConvertedValue -----------------------------------------------------------

TEST(AssignConvertedValue, ConvertsToTheTargetOrMakesItNull) {
  // A conversion that ConvertFieldValue refuses shows here as a NULL target rather than as a
  // return value. Booleans differ too: the integer 5, stored as -1 by the plain conversion,
  // arrives as 1 and prints as "true".
  struct Case {
    const char* name;
    NodePtr source;
    // The target supplies the destination type, size and scale. Its starting value matters only as
    // something to be replaced, such as the 99 that must not survive a failed cast.
    NodePtr target;
    const char* expected;
  } cases[] = {
      {"CAST('abc' AS INTEGER)", Str("abc"), Int(99), "NULL"},
      {"CAST('2024-02-30' AS DATE)", Str("2024-02-30"), Date(2000, 1, 1), "NULL"},
      {"CAST('true' AS BOOLEAN)", Str("true"), Bool(0), "true"},
      {"CAST(5 AS BOOLEAN) is the normalised 1", Small(5), Bool(0), "true"},
      {"CAST(-1 AS BOOLEAN)", Int(-1), Bool(0), "true"},
      {"CAST(12.5 AS DECIMAL(10,2))", Float(12.5), Bcd(0, 2), "12.5000/2"},
      {"a string of size 21 into size 11", Str("abcdefghijklmnopqrst", 21), Str("", 11), "'abcdefghij'"},
      {"a NULL source", Null(FIELD_INTEGER, 4), Int(7), "NULL"},
      {"a memo into a string is cut", Memo("abcdef"), Str("", 4), "'abc'"},
      {"a string into a memo", Str("xyz"), Memo(""), "'xyz'"},
  };
  for (const Case& c : cases) {
    AssignConvertedValue(*c.target, *c.source);
    EXPECT_EQ(ValueText(*c.target), c.expected) << c.name;
  }
}

TEST(AssignConvertedValue, BlobTargetsTakeTheSourceSize) {
  // These three bytes have no terminator, unlike the text of a memo.
  auto blob = Typed(FIELD_BLOB, 3);
  std::memcpy(blob->Value(), "xyz", 3);
  auto memo = Memo("old text");
  AssignConvertedValue(*memo, *blob);
  // Three bytes plus the terminator make 4, and the size of the memo's old text no longer counts.
  EXPECT_EQ(memo->DataSize, 4);  // a binary BLOB gains the terminator
  EXPECT_EQ(ValueText(*memo), "'xyz'");

  auto nullBlob = Null(FIELD_BLOB, 3);
  auto target = Memo("text");
  AssignConvertedValue(*target, *nullBlob);
  EXPECT_TRUE(target->IsNull);
  // A NULL source also empties the memo: only the terminator is left, so its size is 1 and not 0.
  EXPECT_EQ(target->DataSize, 1);
  EXPECT_EQ(target->Value()[0], 0);
}

// The flag is set on failure but not cleared on success, so code that reuses a NULL node must
// clear IsNull itself or the new value stays hidden behind it.
TEST(AssignConvertedValue, SuccessLeavesTheNullFlagAsItWas) {
  auto target = Int(0);
  target->IsNull = true;
  AssignConvertedValue(*target, *Str("12"));
  EXPECT_TRUE(target->IsNull);
  EXPECT_EQ(ReadAs<int32_t>(target->Value()), 12);
}

// ---- Small value routines ----------------------------------------------------------

TEST(ValueRoutines, BooleansSignsAndNumbers) {
  // Any nonzero value becomes 1, including the -1 that number conversions store for true.
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  EXPECT_EQ(NormalizeBoolean(-1), 1);
  EXPECT_EQ(NormalizeBoolean(2), 1);
  EXPECT_EQ(SignOf(-7), -1);
  EXPECT_EQ(SignOf(0), 0);
  EXPECT_EQ(SignOf(2147483647), 1);

  struct Case {
    NodePtr value;
    // The comparison is exact, so -1.2345 needs its L suffix: where long double is wider than
    // double, a plain literal would be a slightly different number.
    long double asFloat;
    // Only integer types have an integer reading, cut to the low 32 bits: 4294967297 is 2^32 + 1
    // and gives 1. Floats and BCD give 0 instead of a truncated value, so 2.75 reads as 0 and not
    // 2. Dates and Booleans give 0 in both readings.
    int32_t asInteger;
  } cases[] = {
      {Small(-2), -2, -2},
      {Word(65535), 65535, 65535},
      {Int(-7), -7, -7},
      {Large(4294967297), 4294967297.0L, 1},
      {Float(2.75), 2.75, 0},
      {Bcd(-12345, 4), -1.2345L, 0},
      {Date(2024, 1, 1), 0, 0},
      {Bool(1), 0, 0},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the value's own text identifies a failing one.
    EXPECT_EQ(NumericValueAsFloat(c.value->DataType, c.value->Value()), c.asFloat) << ValueText(*c.value);
    EXPECT_EQ(NumericValueAsInteger(c.value->DataType, c.value->Value()), c.asInteger) << ValueText(*c.value);
  }
}

}  // namespace
}  // namespace ov::dbengine
