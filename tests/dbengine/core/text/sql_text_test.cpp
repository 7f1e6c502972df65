// SQL text forms, format-driven readers, stored forms and the locale string
// list.
#include "dbengine/core/text/sql_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_string_list.h"
#include "tests/support/locales.h"

namespace ov::dbengine {
namespace {

using platform::EConvertError;
using platform::EncodeDate;
using platform::EncodeTime;

std::string ErrorOf(void (*f)(std::string_view), std::string_view text) {
  try {
    f(text);
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "no error";
}

TEST(SqlText, DatesAndTimesAsText) {
  EXPECT_EQ(DateToSqlText(EncodeDate(5, 1, 9)), "0005-01-09");
  EXPECT_EQ(DateToSqlText(EncodeDate(2024, 3, 7) + 0.9), "2024-03-07");
  struct Case {
    int h, m, s, ms;
    const char* h24;
    const char* h12;
  } cases[] = {
      {7, 5, 0, 0, "07:05", "07:05 AM"},
      {7, 5, 9, 0, "07:05:09", "07:05:09 AM"},
      {7, 5, 9, 7, "07:05:09.7", "07:05:09.7 AM"},
      {7, 5, 9, 700, "07:05:09.700", "07:05:09.700 AM"},
      {7, 5, 0, 250, "07:05:00.250", "07:05:00.250 AM"},  // milliseconds kept
      {0, 30, 0, 0, "00:30", "12:30 AM"},
      {12, 0, 0, 0, "12:00", "12:00 PM"},
      {13, 0, 0, 0, "13:00", "01:00 PM"},
      {23, 59, 59, 999, "23:59:59.999", "11:59:59.999 PM"},
  };
  for (const auto& c : cases) {
    const TDateTime t = EncodeTime(c.h, c.m, c.s, c.ms);
    EXPECT_EQ(TimeToSqlText(true, t), c.h24);
    EXPECT_EQ(TimeToSqlText(false, t), c.h12);
    // Every form reads back as the same time.
    EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime(c.h24)), DateTimeToStoredTime(t)) << c.h24;
    EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime(c.h12)), DateTimeToStoredTime(t)) << c.h12;
  }
  const TDateTime stamp = EncodeDate(2024, 3, 7) + EncodeTime(13, 0, 0, 0);
  EXPECT_EQ(DateTimeToSqlText(true, stamp), "2024-03-07 13:00");
  EXPECT_EQ(DateTimeToSqlText(false, stamp), "2024-03-07 01:00 PM");
  EXPECT_DOUBLE_EQ(SqlTextToDateTime(DateTimeToSqlText(false, stamp)), stamp);
}

TEST(SqlText, ReadingDatesAndTimes) {
  EXPECT_EQ(SqlTextToDate("2024-3-7"), EncodeDate(2024, 3, 7));
  EXPECT_EQ(SqlTextToDate("0005-01-09"), EncodeDate(5, 1, 9));
  EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime("12:30 am")), 30 * 60000);
  EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime("12:30 PM")), 750 * 60000);
  EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime("1:02:03.4")), 3723004);
  EXPECT_EQ(DateTimeToStoredTime(SqlTextToTime("10:15")), 615 * 60000);
  EXPECT_DOUBLE_EQ(SqlTextToDateTime("10:15"), EncodeTime(10, 15, 0, 0));  // day 0
  EXPECT_DOUBLE_EQ(SqlTextToDateTime("2024-03-07"), EncodeDate(2024, 3, 7));
  EXPECT_DOUBLE_EQ(SqlTextToDateTime("1850-06-01 06:00"),  // before 1899 the time counts forward
                   EncodeDate(1850, 6, 1) - EncodeTime(6, 0, 0, 0));

  auto date = [](std::string_view t) { SqlTextToDate(t); };
  auto time = [](std::string_view t) { SqlTextToTime(t); };
  auto dateTime = [](std::string_view t) { SqlTextToDateTime(t); };
  EXPECT_EQ(ErrorOf(date, "2024/03/07"), "'2024/03/07' is not a valid date");
  EXPECT_EQ(ErrorOf(date, "2024-02-30"), "'2024-02-30' is not a valid date");
  EXPECT_EQ(ErrorOf(date, "2024-x-07"), "'2024-x-07' is not a valid date");
  EXPECT_EQ(ErrorOf(time, "1015"), "'1015' is not a valid time");
  EXPECT_EQ(ErrorOf(time, "24:00"), "'24:00' is not a valid time");
  EXPECT_EQ(ErrorOf(dateTime, "2024-03-07 25:00"), "'2024-03-07 25:00' is not a valid date and time");
  EXPECT_EQ(ErrorOf(dateTime, "yesterday"), "'yesterday' is not a valid date and time");
}

TEST(SqlText, BooleansAndNumbers) {
  EXPECT_EQ(BoolToSqlText(true), "True");
  EXPECT_EQ(BoolToSqlText(false), "False");
  EXPECT_TRUE(SqlTextToBool("true"));
  EXPECT_FALSE(SqlTextToBool("FaLsE"));
  auto boolean = [](std::string_view t) { SqlTextToBool(t); };
  EXPECT_EQ(ErrorOf(boolean, "yes"), "'yes' is not a valid boolean");

  struct Case {
    double value;
    const char* text;
  } floats[] = {
      {1.5, "1.5"}, {-0.25, "-0.25"}, {0, "0"}, {1e20, "1E20"}, {1.5e-10, "1.5E-10"},
      {123456789012345.0, "123456789012345"}, {1.0 / 3, "0.333333333333333"},
  };
  for (const auto& c : floats) {
    EXPECT_EQ(FloatToSqlText(c.value), c.text);
    EXPECT_DOUBLE_EQ(SqlTextToFloat(c.text), std::stod(FloatToSqlText(c.value)));
  }
  EXPECT_DOUBLE_EQ(SqlTextToFloat(" -1.5e3 "), -1500);
  EXPECT_DOUBLE_EQ(SqlTextToFloat(".5"), 0.5);
  auto flt = [](std::string_view t) { SqlTextToFloat(t); };
  EXPECT_EQ(ErrorOf(flt, "1,5"), "'1,5' is not a valid floating point value");
  EXPECT_EQ(ErrorOf(flt, "1e999"), "'1e999' is not a valid floating point value");

  struct CurrencyCase {
    Currency value;
    const char* text;
  } currencies[] = {{15000, "1.5"}, {-1, "-0.0001"}, {0, "0"}, {12345678900000, "1234567890"}};
  for (const auto& c : currencies) {
    EXPECT_EQ(CurrencyToSqlText(c.value), c.text);
    EXPECT_EQ(SqlTextToCurrency(c.text), c.value) << c.text;
  }
  EXPECT_EQ(SqlTextToCurrency("1.23456"), 12346);   // rounded to four places
  EXPECT_EQ(SqlTextToCurrency("-1.23455"), -12346);
  EXPECT_EQ(SqlTextToCurrency("1.5E2"), 1500000);
  EXPECT_EQ(SqlTextToCurrency("922337203685477.5807"), std::numeric_limits<Currency>::max());
  EXPECT_THROW(SqlTextToCurrency("922337203685477.5808"), EConvertError);
}

TEST(SqlText, NumberFormsIgnoreTheRegionalDecimalSeparator) {
  test::UseTestLocales();
  {
    test::ScopedLocale german(test::kGermanLocale);
    ASSERT_TRUE(german.ok());
    platform::LoadGlobalFormatSettings();
    ASSERT_EQ(platform::GlobalFormatSettings().DecimalSeparator, ',');
    EXPECT_EQ(FloatToSqlText(1.5), "1.5");
    EXPECT_DOUBLE_EQ(SqlTextToFloat("1.5"), 1.5);
    EXPECT_EQ(CurrencyToSqlText(15000), "1.5");
  }
  platform::LoadGlobalFormatSettings();
}

TEST(SqlText, DecimalCharacterForms) {
  EXPECT_EQ(FloatToTextWithChar(',', 2.5), "2,5");
  EXPECT_DOUBLE_EQ(ParseFloatWithChar("2,5", ','), 2.5);
  EXPECT_THROW(ParseFloatWithChar("2.5", ','), EConvertError);
  EXPECT_EQ(CurrencyToTextWithChar(',', -12500), "-1,25");
  EXPECT_EQ(ParseCurrencyWithChar("-1,25", ','), -12500);
}

TEST(FormatReaders, DatesByFormat) {
  EXPECT_EQ(ParseDateByFormat("07.03.24", "dd.mm.yy", 2024), EncodeDate(2024, 3, 7));
  EXPECT_EQ(ParseDateByFormat("07.03.75", "dd.mm.yy", 2024), EncodeDate(1975, 3, 7));
  EXPECT_EQ(ParseDateByFormat("07.03.73", "dd.mm.yy", 2024), EncodeDate(2073, 3, 7));
  EXPECT_EQ(ParseDateByFormat("3/7/2024", "m/d/yyyy", 2024), EncodeDate(2024, 3, 7));
  EXPECT_EQ(ParseDateByFormat("2024-03-07", "YYYY-MM-DD", 2024), EncodeDate(2024, 3, 7));
  EXPECT_EQ(ParseDateByFormat("07/03/0024", "dd/mm/yyyy", 2024), EncodeDate(24, 3, 7));  // four digits
  EXPECT_THROW(ParseDateByFormat("07/03", "dd/mm/yyyy", 2024), EConvertError);
  EXPECT_THROW(ParseDateByFormat("31/02/2024", "dd/mm/yyyy", 2024), EConvertError);
  try {
    ParseDateByFormat("7-3-24", "dd/mm/yy", 2024);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'7-3-24' is not a valid date");
  }
}

TEST(FormatReaders, TimesByFormat) {
  auto ms = [](TDateTime t) { return DateTimeToStoredTime(t); };
  EXPECT_EQ(ms(ParseTimeByFormat("10:15:30", "hh:mm:ss")), 36930000);
  EXPECT_EQ(ms(ParseTimeByFormat("10:15:30.250", "hh:mm:ss.zzz")), 36930250);
  EXPECT_EQ(ms(ParseTimeByFormat("10.15", "hh.mm")), 36900000);
  EXPECT_EQ(ms(ParseTimeByFormat("10:15 pm", "hh:mm AM/PM")), 80100000);
  EXPECT_EQ(ms(ParseTimeByFormat("12:15 AM", "h:mm ampm")), 900000);
  EXPECT_EQ(ms(ParseTimeByFormat("12:15 PM", "h:mm ampm")), 44100000);
  EXPECT_THROW(ParseTimeByFormat("10:15 pm", "hh:mm"), EConvertError);  // 24-hour input
  EXPECT_THROW(ParseTimeByFormat("25:00", "hh:mm"), EConvertError);

  const TDateTime v = ParseDateTimeByFormat("07/03/2024 10:15", "dd/mm/yyyy", "hh:mm", 2024);
  EXPECT_DOUBLE_EQ(v, EncodeDate(2024, 3, 7) + EncodeTime(10, 15, 0, 0));
  for (const char* bad : {"07/03/2024", " 10:15", "07/03/2024 "})
    EXPECT_THROW(ParseDateTimeByFormat(bad, "dd/mm/yyyy", "hh:mm", 2024), EConvertError) << bad;
  EXPECT_THROW(ParseDateTimeByFormat("07/03/2024 10:15", "", "hh:mm", 2024), EConvertError);
  try {
    ParseDateTimeByFormat("07/03/2024 99:15", "dd/mm/yyyy", "hh:mm", 2024);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'07/03/2024 99:15' is not a valid date and time");
  }
}

TEST(StoredForms, SqlTextInPlace) {
  union {
    char text[64];
    int32_t i32;
    double f64;
  } buf;
  std::strcpy(buf.text, "2024-03-07");
  EXPECT_TRUE(SqlTextToStoredDateTime(&buf, FIELD_DATE));
  EXPECT_EQ(buf.i32, DateTimeToStoredDate(EncodeDate(2024, 3, 7)));
  std::strcpy(buf.text, "2024-13-01");
  EXPECT_FALSE(SqlTextToStoredDateTime(&buf, FIELD_DATE));
  EXPECT_EQ(buf.i32, 693594);
  std::strcpy(buf.text, "10:15:00.5");
  EXPECT_TRUE(SqlTextToStoredDateTime(&buf, FIELD_TIME));
  EXPECT_EQ(buf.i32, 36900005);
  std::strcpy(buf.text, "2024-03-07 10:15");
  EXPECT_TRUE(SqlTextToStoredDateTime(&buf, FIELD_TIMESTAMP));
  EXPECT_DOUBLE_EQ(buf.f64, DateTimeToStoredTimeStamp(EncodeDate(2024, 3, 7) + EncodeTime(10, 15, 0, 0)));
  std::strcpy(buf.text, "nonsense");
  EXPECT_FALSE(SqlTextToStoredDateTime(&buf, FIELD_TIMESTAMP));
  EXPECT_DOUBLE_EQ(buf.f64, 693594.0 * 86400000.0);
  std::strcpy(buf.text, "keep");
  EXPECT_TRUE(SqlTextToStoredDateTime(&buf, FIELD_STRING));
  EXPECT_STREQ(buf.text, "keep");
}

TEST(StoredForms, UserFormatsInPlaceAndBack) {
  char buf[64];
  std::strcpy(buf, "07/03/2024");
  ASSERT_TRUE(TextToStoredDateTime(buf, FIELD_DATE, "dd/mm/yyyy", "hh:mm"));
  ASSERT_TRUE(StoredDateTimeToText(buf, sizeof buf, FIELD_DATE, "yyyy-mm-dd", "hh:nn"));
  EXPECT_STREQ(buf, "2024-03-07");

  std::strcpy(buf, "10:15:30");
  ASSERT_TRUE(TextToStoredDateTime(buf, FIELD_TIME, "dd/mm/yyyy", "hh:mm:ss"));
  ASSERT_TRUE(StoredDateTimeToText(buf, sizeof buf, FIELD_TIME, "dd/mm/yyyy", "hh:nn:ss"));
  EXPECT_STREQ(buf, "10:15:30");

  std::strcpy(buf, "07/03/2024 10:15");
  ASSERT_TRUE(TextToStoredDateTime(buf, FIELD_TIMESTAMP, "dd/mm/yyyy", "hh:mm"));
  ASSERT_TRUE(StoredDateTimeToText(buf, sizeof buf, FIELD_TIMESTAMP, "yyyy-mm-dd", "hh:nn"));
  EXPECT_STREQ(buf, "2024-03-07 10:15");

  std::strcpy(buf, "2024-03-07");
  EXPECT_FALSE(TextToStoredDateTime(buf, FIELD_DATE, "dd/mm/yyyy", "hh:mm"));
  int32_t day;
  std::memcpy(&day, buf, 4);
  EXPECT_EQ(day, 693594);

  char tiny[4];
  int32_t stored = DateTimeToStoredDate(EncodeDate(2024, 3, 7));
  std::memcpy(tiny, &stored, 4);
  EXPECT_FALSE(StoredDateTimeToText(tiny, sizeof tiny, FIELD_DATE, "yyyy-mm-dd", ""));  // no room
  EXPECT_STREQ(tiny, "");
}

TEST(StoredForms, NumbersInPlace) {
  char buf[64];
  std::strcpy(buf, "1234,5");
  ASSERT_TRUE(TextToStoredNumber(buf, FIELD_FLOAT, 0, ','));
  double d;
  std::memcpy(&d, buf, 8);
  EXPECT_DOUBLE_EQ(d, 1234.5);
  ASSERT_TRUE(StoredNumberToText(buf, sizeof buf, FIELD_FLOAT, ';'));
  EXPECT_STREQ(buf, "1234;5");

  std::strcpy(buf, "-12,345");
  ASSERT_TRUE(TextToStoredNumber(buf, FIELD_BCD, 2, ','));
  TOVDBBcd bcd;
  std::memcpy(&bcd, buf, sizeof bcd);
  EXPECT_EQ(bcd.Places(), 2);
  EXPECT_EQ(BcdToCurrency(bcd), -123400);  // the scale cuts the third place
  ASSERT_TRUE(StoredNumberToText(buf, sizeof buf, FIELD_BCD, ','));
  EXPECT_STREQ(buf, "-12,34");

  std::strcpy(buf, "twelve");
  EXPECT_FALSE(TextToStoredNumber(buf, FIELD_FLOAT, 0, '.'));
  std::memcpy(&d, buf, 8);
  EXPECT_EQ(d, 0.0);
}

TEST(LocaleStringList, SortedCaseInsensitiveAndSearches) {
  TOVDBLocaleStringList list;
  EXPECT_EQ(list.GetLocale(), 0u);
  list.Add("banana");
  list.Add("Apple");
  EXPECT_EQ(list.Add("APPLE"), 0);  // duplicate ignored
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "Apple");
  int index = -1;
  EXPECT_TRUE(list.Find("BANANA", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find("avocado", index));
  EXPECT_EQ(index, 1);  // where it would go
  EXPECT_EQ(list.IndexOf("apple"), 0);
  EXPECT_EQ(list.IndexOf("cherry"), -1);

  index = 0;
  EXPECT_TRUE(list.FindPartial("ba", index, 2));
  EXPECT_EQ(index, 1);
  index = 0;
  EXPECT_FALSE(list.FindPartial("ch", index, 2));

  TOVDBLocaleStringList patterns;
  patterns.Add("Apple");
  patterns.Add("ban*");
  patterns.Add("cherry");
  EXPECT_TRUE(patterns.FindWildcard("bandage", index));
  EXPECT_EQ(patterns.Strings(index), "ban*");
  EXPECT_FALSE(patterns.FindWildcard("bread", index));
  EXPECT_FALSE(patterns.Find("bandage", index));

  list.SetDuplicateMode(TOVDBLocaleStringList::Duplicates::Error);
  EXPECT_THROW(list.Add("banana"), std::runtime_error);
}

TEST(LocaleStringList, FindPartialWalksAllWordsWithAPrefix) {
  TOVDBLocaleStringList words;
  for (const char* w : {"fax", "faxes", "faxing", "fast", "modem", "fa"}) words.Add(w);
  std::vector<std::string> found;
  int index = 0;
  while (words.FindPartial("fax", index, 3)) {
    found.push_back(words.Strings(index));
    ++index;
  }
  EXPECT_EQ(found, (std::vector<std::string>{"fax", "faxes", "faxing"}));
}

TEST(LocaleStringList, SameListsAndSorting) {
  TOVDBLocaleStringList a, b;
  for (const char* w : {"one", "two"}) {
    a.Add(w);
    b.Add(w);
  }
  EXPECT_TRUE(SameLocaleStringLists(0, &a, &b));
  b.Add("three");
  EXPECT_FALSE(SameLocaleStringLists(0, &a, &b));
  EXPECT_TRUE(SameLocaleStringLists(0, nullptr, nullptr));
  EXPECT_FALSE(SameLocaleStringLists(0, &a, nullptr));

  TOVDBLocaleStringList unsorted;
  unsorted.SetSorted(false);
  unsorted.Add("b");
  unsorted.Add("A");
  unsorted.Add("c");
  EXPECT_EQ(unsorted.Strings(0), "b");
  unsorted.SetSorted(true);
  EXPECT_EQ(unsorted.Strings(0), "A");
  EXPECT_EQ(unsorted.Strings(2), "c");
}

}  // namespace
}  // namespace ov::dbengine
