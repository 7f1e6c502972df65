// Key encodings, decimals, rounding, validators, bytes and dates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/key_encoding.h"
#include "dbengine/core/text/number_utils.h"

namespace ov::dbengine {
namespace {

template <size_t N>
using Key = std::array<uint8_t, N>;

template <size_t N, class T, class Enc>
Key<N> Encode(T v, Enc enc) {
  Key<N> k{};
  enc(v, k.data());
  return k;
}

// Sorting the values and sorting their keys as unsigned bytes give the same
// order; equal keys only for equal values.
template <size_t N, class T, class Enc>
void ExpectKeyOrderIsValueOrder(std::vector<T> values, Enc enc) {
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); ++i) {
    const Key<N> a = Encode<N>(values[i - 1], enc), b = Encode<N>(values[i], enc);
    const int c = std::memcmp(a.data(), b.data(), N);
    if (values[i - 1] == values[i])
      EXPECT_EQ(c, 0);
    else
      EXPECT_LT(c, 0) << +values[i - 1] << " vs " << +values[i];
  }
}

template <class T>
std::vector<T> RandomIntegers(std::mt19937_64& rng) {
  std::vector<T> v{std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), T(-1)};
  std::uniform_int_distribution<int64_t> any(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::uniform_int_distribution<int64_t> near(-300, 300);
  for (int i = 0; i < 2000; ++i) v.push_back(static_cast<T>(i % 2 ? any(rng) : near(rng)));
  return v;
}

TEST(KeyEncoding, VectorsFromTheFormat) {
  EXPECT_EQ(Encode<4>(-1, Int32ToKey), (Key<4>{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Encode<4>(0, Int32ToKey), (Key<4>{0x80, 0, 0, 0}));
  EXPECT_EQ(Encode<4>(1, Int32ToKey), (Key<4>{0x80, 0, 0, 1}));
  EXPECT_EQ(Encode<2>(int16_t(-32768), SmallIntToKey), (Key<2>{0, 0}));
  EXPECT_EQ(Encode<2>(uint16_t(258), WordToKey), (Key<2>{1, 2}));
  EXPECT_EQ(Encode<8>(int64_t(-2), Int64ToKey), (Key<8>{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(Encode<8>(0.0, FloatToKey), (Key<8>{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode<8>(-0.0, FloatToKey), (Key<8>{0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode<8>(-1.0, FloatToKey), (Key<8>{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Encode<8>(1.0, FloatToKey), (Key<8>{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode<8>(Currency(5), CurrencyToKey), Encode<8>(int64_t(5), Int64ToKey));
}

TEST(KeyEncoding, ByteOrderEqualsValueOrder) {
  std::mt19937_64 rng(20240307);
  ExpectKeyOrderIsValueOrder<4>(RandomIntegers<int32_t>(rng), Int32ToKey);
  ExpectKeyOrderIsValueOrder<8>(RandomIntegers<int64_t>(rng), Int64ToKey);
  ExpectKeyOrderIsValueOrder<2>(RandomIntegers<int16_t>(rng), SmallIntToKey);
  ExpectKeyOrderIsValueOrder<2>(RandomIntegers<uint16_t>(rng), WordToKey);

  std::vector<double> doubles{-std::numeric_limits<double>::max(), -1e300, -2.5, -1.0, -1e-300,
                              -std::numeric_limits<double>::denorm_min(), 0.0,
                              std::numeric_limits<double>::denorm_min(), 1e-300, 1.0, 2.5,
                              std::numeric_limits<double>::max(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
  std::uniform_real_distribution<double> small(-1000, 1000);
  std::uniform_int_distribution<int> exp(-300, 300);
  for (int i = 0; i < 2000; ++i)
    doubles.push_back(i % 2 ? small(rng) : small(rng) * std::pow(10.0, exp(rng)));
  ExpectKeyOrderIsValueOrder<8>(doubles, FloatToKey);
}

TEST(Bcd, CurrencyToBcdLayout) {
  TOVDBBcd bcd;
  CurrencyToBcd(2, bcd, 1234567);  // 123.4567
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.Places(), 2);
  EXPECT_FALSE(bcd.Negative());
  for (int i = 0; i < 27; ++i) EXPECT_EQ(bcd.Digit(i), 0) << i;
  EXPECT_EQ(bcd.Digit(27), 1);
  EXPECT_EQ(bcd.Digit(28), 2);
  EXPECT_EQ(bcd.Digit(29), 3);
  EXPECT_EQ(bcd.Digit(30), 4);
  EXPECT_EQ(bcd.Digit(31), 5);
  EXPECT_EQ(bcd.Digits[15], 0x45);  // digits 30 and 31, the first in the high half
  for (int i = 32; i < 64; ++i) EXPECT_EQ(bcd.Digit(i), 0) << i;

  CurrencyToBcd(6, bcd, -15000);  // -1.5 with six places: 1500000
  EXPECT_TRUE(bcd.Negative());
  EXPECT_EQ(bcd.SignPlaces, 0x86);
  EXPECT_EQ(BcdToCurrency(bcd), -15000);

  CurrencyToBcd(3, bcd, 0);
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.SignPlaces, 3);
  for (uint8_t b : bcd.Digits) EXPECT_EQ(b, 0);
}

TEST(Bcd, RoundTripsAndRounding) {
  TOVDBBcd bcd{};
  EXPECT_EQ(BcdToCurrency(bcd), 0);  // precision 0 holds no value
  for (Currency v : {Currency(0), Currency(1), Currency(-1), Currency(123456789), Currency(-99990000),
                     std::numeric_limits<Currency>::max(), std::numeric_limits<Currency>::min()}) {
    CurrencyToBcd(4, bcd, v);
    EXPECT_EQ(BcdToCurrency(bcd), v) << v;
  }
  CurrencyToBcd(2, bcd, 1239999);  // places beyond Decimals are cut toward zero
  EXPECT_EQ(BcdToCurrency(bcd), 1239900);
  CurrencyToBcd(2, bcd, -1239999);
  EXPECT_EQ(BcdToCurrency(bcd), -1239900);

  // Five places: the fifth rounds into the fourth.
  auto fivePlaces = [](int64_t digits, bool negative) {
    TOVDBBcd b{};
    b.Precision = 32;
    b.SignPlaces = static_cast<uint8_t>(5 | (negative ? 0x80 : 0));
    for (int pos = 31; digits > 0; --pos, digits /= 10) b.SetDigit(pos, static_cast<int>(digits % 10));
    return b;
  };
  EXPECT_EQ(BcdToCurrency(fivePlaces(123456, false)), 12346);  // 1.23456
  EXPECT_EQ(BcdToCurrency(fivePlaces(123454, false)), 12345);
  EXPECT_EQ(BcdToCurrency(fivePlaces(123456, true)), -12346);
}

TEST(Bcd, ScaledDigits) {
  EXPECT_EQ(ScaledDigitsToCurrency(123452), 1234500);  // 123.45
  EXPECT_EQ(ScaledDigitsToCurrency(5), 0);
  EXPECT_EQ(ScaledDigitsToCurrency(-52), -500);        // -0.05: digits 5, two places
  EXPECT_EQ(ScaledDigitsToCurrency(-502), -5000);      // digits 50, two places: -0.50
  EXPECT_EQ(ScaledDigitsToCurrency(120), 120000);      // 12, no places
  EXPECT_EQ(ScaledDigitsToCurrency(1234566), 1235);    // 0.123456 rounds to 0.1235
}

TEST(Rounding, FloatAndCurrency) {
  EXPECT_DOUBLE_EQ(RoundFloatTo(1, 2.25), 2.3);
  EXPECT_DOUBLE_EQ(RoundFloatTo(1, -2.25), -2.3);
  EXPECT_DOUBLE_EQ(TruncFloatTo(2, 1.239), 1.23);
  EXPECT_DOUBLE_EQ(TruncFloatTo(2, -1.239), -1.23);
  EXPECT_DOUBLE_EQ(RoundFloatTo(0, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(RoundFloatTo(25, 1.0 / 3), RoundFloatTo(20, 1.0 / 3));
  EXPECT_EQ(RoundCurrencyTo(0, 25000), 30000);    // 2.5 -> 3
  EXPECT_EQ(RoundCurrencyTo(0, -25000), -30000);  // -2.5 -> -3
  EXPECT_EQ(RoundCurrencyTo(2, 12399), 12400);    // 1.2399 -> 1.24
  EXPECT_EQ(RoundCurrencyTo(2, 12349), 12300);
  EXPECT_EQ(TruncCurrencyTo(2, 12399), 12300);    // 1.2399 -> 1.23
  EXPECT_EQ(TruncCurrencyTo(0, -25000), -20000);
  EXPECT_EQ(RoundCurrencyTo(9, 12345), 12345);    // more than 4 places counts as 4
  EXPECT_EQ(RoundCurrencyTo(4, std::numeric_limits<Currency>::max()),
            std::numeric_limits<Currency>::max());
}

TEST(Validators, IntegerRanges) {
  struct Case {
    const char* text;
    bool integer, smallInt, word, largeInt;
  } cases[] = {
      {"32767", true, true, true, true},
      {"32768", true, false, true, true},
      {"-32768", true, true, false, true},
      {"-1", true, true, false, true},
      {"65536", true, false, false, true},
      {"2147483648", false, false, false, true},
      {"9223372036854775807", false, false, false, true},
      {"9223372036854775808", false, false, false, false},
      {"-9223372036854775808", false, false, false, true},
      {"$FFFFFFFFFFFFFFFF", false, false, false, true},
      {"$FF", true, true, true, true},
      {"  12", true, true, true, true},
      {"12 ", false, false, false, false},
      {"1.5", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIntegerText(c.text), c.integer) << c.text;
    EXPECT_EQ(IsSmallIntText(c.text), c.smallInt) << c.text;
    EXPECT_EQ(IsWordText(c.text), c.word) << c.text;
    EXPECT_EQ(IsLargeIntText(c.text), c.largeInt) << c.text;
  }
  EXPECT_EQ(TextToInt("-42"), -42);
  EXPECT_THROW(TextToInt("x"), platform::EConvertError);
  EXPECT_TRUE(IsBooleanText("false"));
  EXPECT_FALSE(IsBooleanText("yes"));
  EXPECT_TRUE(IsFloatText("-1.5E3"));
  EXPECT_FALSE(IsFloatText("1,5"));
  EXPECT_TRUE(IsCurrencyText("12.3456"));
  EXPECT_TRUE(IsDateText("2024-3-7"));
  EXPECT_FALSE(IsDateText("2024-02-30"));
  EXPECT_TRUE(IsTimeText("10:15"));
  EXPECT_TRUE(IsDateTimeText("2024-03-07 10:15"));
}

TEST(Bytes, CompareAndPrefixes) {
  const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_EQ(CompareBytes(a, b, 3, false), -1);
  EXPECT_EQ(CompareBytes(a, b, 3, true), 1);
  EXPECT_EQ(CompareBytes(a, b, 2, false), 0);
  EXPECT_EQ(CompareBytes(nullptr, b, 3, false), 1);
  const uint8_t hi[] = {0xFF}, lo[] = {0x01};
  EXPECT_EQ(CompareBytes(hi, lo, 1, false), 1);  // unsigned
  std::vector<uint8_t> x(300, 7), y(300, 7);
  EXPECT_EQ(CommonPrefixLength(x.data(), y.data(), 300), 254);
  y[10] = 8;
  EXPECT_EQ(CommonPrefixLength(x.data(), y.data(), 300), 10);
  EXPECT_EQ(CommonPrefixLength(x.data(), y.data(), 5), 5);
  std::vector<uint8_t> z(300, 0);
  z[0] = 1;
  EXPECT_EQ(TrailingZeroCount(&z[299], 300), 254);
  EXPECT_EQ(TrailingZeroCount(&z[3], 10), 3);
  ZeroBytes(x.data(), 255);
  EXPECT_EQ(x[254], 0);
  EXPECT_EQ(x[255], 7);
}

TEST(Bits, SetsCountersAndScrambling) {
  EXPECT_EQ(MakeInt32(0x5678, 0x1234), 0x12345678);
  uint32_t set = 0;
  SetBitState(set, 0, true);
  SetBitState(set, 31, true);
  EXPECT_EQ(set, 0x80000001u);
  EXPECT_TRUE(IsBitSet(set, 31));
  SetBitState(set, 31, false);
  EXPECT_FALSE(IsBitSet(set, 31));
  EXPECT_EQ(NegateInt(5), -5);
  EXPECT_EQ(IncCounterWrap(2147483647), 1);
  EXPECT_EQ(IncCounterWrap(41), 42);

  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> copy = data;
  XorScrambleBuffer(data.data(), 1000, 0x12, 0x34);
  EXPECT_NE(data, copy);
  EXPECT_EQ(data[0], copy[0] ^ 0x12 ^ 0x34);
  EXPECT_EQ(data[1], copy[1] ^ 0x13 ^ 0x33);
  XorScrambleBuffer(data.data(), 1000, 0x12, 0x34);
  EXPECT_EQ(data, copy);
  std::vector<uint8_t> big(65536, 9);
  XorScrambleBuffer(big.data(), 65536, 0x12, 0x34);
  EXPECT_EQ(big, std::vector<uint8_t>(65536, 9));  // low 16 bits 0: unchanged
}

TEST(MinMax, PickTheRightOne) {
  EXPECT_EQ(MaxInt64(-1, 1), 1);
  EXPECT_EQ(MinInt64(std::numeric_limits<int64_t>::min(), 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MaxWord(65535, 1), 65535);
  EXPECT_EQ(MinSmallInt(-5, 3), -5);
  EXPECT_EQ(MaxCurrency(-10000, -20000), -10000);
  EXPECT_DOUBLE_EQ(MinFloat(1.5, -2.5), -2.5);
}

TEST(DateDifferences, TruncatedWholeUnits) {
  const TDateTime day = platform::EncodeDate(2024, 3, 7);
  const TDateTime t0830 = day + platform::EncodeTime(8, 30, 0, 0);
  const TDateTime t1029 = day + platform::EncodeTime(10, 29, 0, 0);
  EXPECT_EQ(HoursBetweenTimes(t0830, t1029), 1);
  EXPECT_EQ(HoursBetweenTimes(t1029, t0830), -1);
  EXPECT_EQ(MinutesBetweenTimes(t0830, t1029), 119);
  EXPECT_EQ(SecondsBetweenTimes(t0830, t1029), 7140);
  // Across midnight the whole difference counts: 23:30 to 00:15 is 45 minutes.
  const TDateTime late = day + platform::EncodeTime(23, 30, 0, 0);
  const TDateTime early = day + 1 + platform::EncodeTime(0, 15, 0, 0);
  EXPECT_EQ(HoursBetweenTimes(late, early), 0);
  EXPECT_EQ(DaysBetweenTimes(late, early), 0);
  EXPECT_EQ(DaysBetweenTimes(day, day + 15), 15);
  EXPECT_EQ(WeeksBetweenTimes(day, day + 15), 2);
  EXPECT_EQ(WeeksBetweenTimes(day + 15, day), -2);
}

// A stored date outside the years 1 to 9999 (a damaged table) has no week
// and no day of the year; the first and last days of the calendar have both.
TEST(Calendar, DatesOutsideTheCalendarHaveNoWeekOrDayOfYear) {
  struct Case {
    const char* what;
    TDateTime date;
    std::optional<int> dayOfYear, week;
  } cases[] = {
      {"0001-01-01, a Monday", StoredDateToDateTime(1), 1, 1},
      {"0001-12-31, in week 1 of year 2", StoredDateToDateTime(365), 365, 1},
      {"9999-01-01, in week 53 of 9998", platform::EncodeDate(9999, 1, 1), 1, 53},
      {"9999-12-31 at noon", StoredDateToDateTime(3652059) + 0.5, 365, 52},
      {"stored day 0", StoredDateToDateTime(0), std::nullopt, std::nullopt},
      {"stored day -1", StoredDateToDateTime(-1), std::nullopt, std::nullopt},
      {"stored day after 9999-12-31", StoredDateToDateTime(3652060), std::nullopt, std::nullopt},
      {"the largest stored day", StoredDateToDateTime(INT32_MAX), std::nullopt, std::nullopt},
      {"the smallest stored day", StoredDateToDateTime(INT32_MIN), std::nullopt, std::nullopt},
      {"far beyond the time-stamp range", 1.0e8, std::nullopt, std::nullopt},
      {"not a number", std::nan(""), std::nullopt, std::nullopt},
      {"infinity", -HUGE_VAL, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCalendarDate(c.date), c.week.has_value()) << c.what;
    EXPECT_EQ(DayOfYear(c.date), c.dayOfYear) << c.what;
    EXPECT_EQ(IsoWeekNumber(c.date), c.week) << c.what;
  }
}

TEST(Calendar, IsoWeeksAndWeekdays) {
  using platform::EncodeDate;
  EXPECT_EQ(IsoDayOfWeek(EncodeDate(2024, 9, 30)), 1);  // Monday
  EXPECT_EQ(IsoDayOfWeek(EncodeDate(2024, 9, 29)), 7);  // Sunday
  EXPECT_EQ(DayOfYear(EncodeDate(2024, 1, 1)), 1);
  EXPECT_EQ(DayOfYear(EncodeDate(2024, 12, 31)), 366);
  EXPECT_EQ(DayOfYear(EncodeDate(2024, 3, 1) + 0.75), 61);
  EXPECT_EQ(IsoWeek1Start(2021), EncodeDate(2021, 1, 4));
  EXPECT_EQ(IsoWeek1Start(2020), EncodeDate(2019, 12, 30));
  EXPECT_EQ(IsoWeekNumber(EncodeDate(2021, 1, 3)), 53);
  EXPECT_EQ(IsoWeekNumber(EncodeDate(2021, 1, 4)), 1);
  EXPECT_EQ(IsoWeekNumber(EncodeDate(2019, 12, 30)), 1);  // belongs to 2020's week 1
  EXPECT_EQ(IsoWeekNumber(EncodeDate(2024, 12, 31)), 1);
  EXPECT_EQ(IsoWeekNumber(EncodeDate(2024, 6, 15)), 24);

  EXPECT_TRUE(IsWeekdayOccurrence(36, 2, EncodeDate(2024, 9, 30)));   // last Monday
  EXPECT_FALSE(IsWeekdayOccurrence(32, 2, EncodeDate(2024, 9, 30)));
  EXPECT_TRUE(IsWeekdayOccurrence(32, 2, EncodeDate(2024, 9, 2)));    // first Monday
  EXPECT_TRUE(IsWeekdayOccurrence(35, 2, EncodeDate(2024, 9, 23)));   // fourth Monday
  EXPECT_FALSE(IsWeekdayOccurrence(33, 3, EncodeDate(2024, 9, 2)));   // a Monday is no Tuesday
  EXPECT_FALSE(IsWeekdayOccurrence(37, 2, EncodeDate(2024, 9, 30)));
}

TEST(Intervals, PartsFromRemainders) {
  const int64_t ms = 2 * 31536000000LL + 3 * 86400000LL + 4 * 3600000LL + 5 * 60000LL + 6 * 1000LL + 7;
  EXPECT_EQ(IntervalYears(ms), 2);
  EXPECT_EQ(IntervalDays(ms), 3);
  EXPECT_EQ(IntervalHours(ms), 4);
  EXPECT_EQ(IntervalMinutes(ms), 5);
  EXPECT_EQ(IntervalSeconds(ms), 6);
  EXPECT_EQ(IntervalMilliseconds(ms), 7);
}

TEST(StoredForms, DayNumbersAndMilliseconds) {
  EXPECT_EQ(DateTimeToStoredDate(0), 693594);
  EXPECT_EQ(DateTimeToStoredDate(platform::EncodeDate(1, 1, 1)), 1);
  const TDateTime noon = platform::EncodeDate(2024, 3, 7) + 0.5;
  EXPECT_EQ(DateTimeToStoredTime(noon), 43200000);
  EXPECT_DOUBLE_EQ(DateTimeToStoredTimeStamp(noon),
                   static_cast<double>(DateTimeToStoredDate(noon)) * 86400000.0 + 43200000.0);
  EXPECT_DOUBLE_EQ(StoredTimeStampToDateTime(DateTimeToStoredTimeStamp(noon)), noon);
  // Before 1899 the time still counts forward from midnight.
  const TDateTime old = -1.25;  // 1899-12-29 06:00
  EXPECT_EQ(DateTimeToStoredDate(old), 693593);
  EXPECT_EQ(DateTimeToStoredTime(old), 21600000);
  EXPECT_DOUBLE_EQ(StoredTimeStampToDateTime(DateTimeToStoredTimeStamp(old)), old);
}

}  // namespace
}  // namespace ov::dbengine
