/*
 * Checks the calendar, the text formatting and parsing, and the locale settings that together turn
 * date-time numbers into text and back. A date-time is a double: whole days from 30 December 1899,
 * with the time of day as the fraction. Most tests are tables of input and expected result run
 * through one loop, with the failing row's input in the message. Separators, names and default
 * patterns come from a settings object passed in, and the locale tests fill such objects from
 * POSIX locales or reload the global one. The last test compares local time with the C library's
 * answer around daylight saving changes.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/locales.h"

namespace ov::platform {
namespace {

// Builds a date-time from its parts; parts left out mean midnight.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// Day 0 is 30 December 1899, so 1 January 1900 is 2 and the day before the origin is -1. The table
// runs from year 1 to year 9999, and each row is checked in both directions.
TEST(Calendar, EncodesAndDecodesDayCountsSince1899) {
  struct Case {
    int y, m, d;
    double days;
  } cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2},        {2000, 2, 29, 36585},
      {2024, 3, 7, 45358}, {1899, 12, 29, -1},   {1, 1, 1, -693593},
      {9999, 12, 31, 2958465},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    DateTimeParts p = DecodeDateTime(c.days);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.m);
    EXPECT_EQ(p.day, c.d);
  }
  // Days are numbered from Sunday as 1, so Thursday is 5 and Saturday 7.
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 3, 7)), 5);   // a Thursday
  EXPECT_EQ(DayOfWeek(EncodeDate(1899, 12, 30)), 7); // a Saturday
}

// Before the origin the whole part picks the day, and the size of the fraction still counts
// forward from that day's midnight. So -1.25 is day -1 plus a quarter of a day, not a quarter of a
// day before it.
TEST(Calendar, TimeOfDayRoundsToTheMillisecondAndCountsForwardBefore1899) {
  DateTimeParts p = DecodeDateTime(At(2024, 3, 7, 14, 5, 9, 120));
  EXPECT_EQ(p.hour, 14);
  EXPECT_EQ(p.minute, 5);
  EXPECT_EQ(p.second, 9);
  EXPECT_EQ(p.msec, 120);
  // 23:59:59.9996 rounds up to the next midnight.
  p = DecodeDateTime(EncodeDate(2024, 3, 7) + (86399999.6 / 86400000.0));
  EXPECT_EQ(p.day, 8);
  EXPECT_EQ(p.hour, 0);
  // -1.25 is 29 December 1899 at 06:00.
  p = DecodeDateTime(-1.25);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 6);
  EXPECT_EQ(At(1899, 12, 29, 6), -1.25);
}

TEST(Calendar, RejectsImpossibleDatesAndTimes) {
  // An arbitrary starting value: a refused conversion must leave the output as it was, which the
  // check for 42 below confirms.
  TDateTime out = 42;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, out));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, out));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, out));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, out));
  EXPECT_EQ(out, 42);
  EXPECT_TRUE(TryEncodeDate(1900, 2, 28, out));
  // 1900 divides by 100 but not by 400, so it has no 29 February; 2000, in the table further up,
  // does.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, out));  // no leap day in 1900
  EXPECT_THROW(EncodeDate(2024, 2, 30), EConvertError);
}

TEST(FormatDateTime, FollowsTheRunTimeTokens) {
  // The separators are chosen to differ from the pattern characters, so the results show which
  // characters are replaced: "/" becomes "." and ":" becomes "-", while a "-" or "." written in
  // the pattern is copied as it is.
  TFormatSettings s;  // English defaults
  s.DateSeparator = '.';
  s.TimeSeparator = '-';
  s.ShortDateFormat = "dd/mm/yyyy";
  s.LongTimeFormat = "hh:nn:ss";
  s.TimeAMString = "vorm.";
  s.TimePMString = "nachm.";
  const TDateTime pm = At(2024, 3, 7, 14, 5, 9, 120);
  const TDateTime midnight = At(2024, 3, 7);
  // With an am/pm token the hours run on the 12-hour clock, so 14:05 prints as 02-05 and midnight
  // as 12-00. The tokens am/pm and a/p print their own letters in the case they were written, but
  // ampm prints the strings from the settings. Quoted text passes through untouched, and an empty
  // pattern gives the same result as "c": short date, then long time.
  struct Case {
    const char* format;
    TDateTime value;
    const char* expected;
  } cases[] = {
      {"yyyy-mm-dd", pm, "2024-03-07"},
      {"hh:nn:ss.zzz am/pm", pm, "02-05-09.120 pm"},
      {"hh:nn:ss.zzz am/pm", midnight, "12-00-00.000 am"},
      {"HH:NN AM/PM", pm, "02-05 PM"},
      {"h:mm a/p", At(2024, 3, 7, 9, 30), "9-30 a"},
      {"h ampm", pm, "2 nachm."},
      {"hh:mm", pm, "14-05"},              // m right after h is minutes
      {"hh mm", pm, "14 05"},
      {"mm/dd/yy", pm, "03.07.24"},        // separators from the settings
      {"d m yyyy", At(5, 1, 2), "2 1 0005"},
      {"ddd dddd mmm mmmm", pm, "Thu Thursday Mar March"},
      {"ddddd", pm, "07.03.2024"},
      {"c", midnight, "07.03.2024"},       // no time at midnight
      {"c", pm, "07.03.2024 14-05-09"},
      {"'yyyy' \"hh\" yyyy", pm, "yyyy hh 2024"},
      {"z zz zzzz", At(2024, 1, 1, 0, 0, 0, 5), "5 05 005"},
      {"hh", pm, "14"},                    // no am/pm: 24-hour clock
      {"", pm, "07.03.2024 14-05-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.value, s), c.expected) << c.format;
}

TEST(FormatFloat, PlacesDigitsSeparatorsAndSections) {
  TFormatSettings en;
  TFormatSettings de;
  de.DecimalSeparator = ',';
  de.ThousandSeparator = '.';
  TFormatSettings none;
  // A zero character as thousand separator turns grouping off.
  none.ThousandSeparator = '\0';
  // The digit placeholders set a minimum, not a limit: integer digits beyond them are still
  // printed, and a comma anywhere among them turns on grouping by three. Up to three sections
  // separated by semicolons serve positive, negative and zero values. The negative section prints
  // no sign of its own, so -5 through "(0)" is "(5)". A value that rounds to zero, such as -0.04
  // with one decimal, loses its minus.
  struct Case {
    const char* format;
    double value;
    // Only a reference, so the settings objects must be declared before the table and outlive it.
    const TFormatSettings& settings;
    const char* expected;
  } cases[] = {
      {"###,###,##0", 0, en, "0"},
      {"###,###,##0", 999, en, "999"},
      {"###,###,##0", 1234, en, "1,234"},
      {"###,###,##0", 1234567, en, "1,234,567"},
      {"###,###,##0", 1234567890, en, "1,234,567,890"},  // more digits than placeholders
      {"###,###,##0", -1234, en, "-1,234"},
      {"###,###,##0", 1234567, de, "1.234.567"},
      {"###,###,##0", 1234567, none, "1234567"},
      {"###.#0", 12.345, en, "12.35"},                   // half away from zero
      {"###.#0", 12.3, en, "12.30"},
      {"###.#0", 12.3, de, "12,30"},
      {"0", 2.5, en, "3"},
      {"0.00", 2.5, en, "2.50"},
      {"#.##", 0.5, en, ".5"},
      {".00", 12.5, en, "12.50"},                       // integer digits without a placeholder
      {"0.##", 1, en, "1"},
      {"0.0", -0.04, en, "0.0"},                         // no sign on a zero
      {"0;(0);zero", -5, en, "(5)"},
      {"0;(0);zero", 0, en, "zero"},
      {"\"n=\"0", 7, en, "n=7"},
      {"", 0.25, de, "0,25"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFloat(c.format, c.value, c.settings), c.expected) << c.format << " " << c.value;
}

// For integers the precision is a minimum number of digits that leaves out the sign, so -7 with
// ".3" is "-007"; for strings it is a maximum length. Hexadecimal follows the argument's width: an
// int of -1 gives eight Fs, an int64_t sixteen. An index such as "1:" also moves the position for
// what follows, so after "%0:s" a plain "%s" takes argument 1.
TEST(Format, WidthPrecisionAndTypes) {
  struct Case {
    // The results are computed while the table is being built, so an exception from one of them
    // ends the test before any row is compared.
    std::string got;
    const char* expected;
  } cases[] = {
      {Format("%d", {-42}), "-42"},
      {Format("%5d|%-5d|", {42, 42}), "   42|42   |"},
      {Format("%.3d", {7}), "007"},
      {Format("%.3d", {-7}), "-007"},
      {Format("%07.7d", {123}), "0000123"},
      {Format("%08.8x", {255}), "000000FF"},
      {Format("%x", {-1}), "FFFFFFFF"},
      {Format("%u", {-1}), "4294967295"},
      {Format("%x", {int64_t{-1}}), "FFFFFFFFFFFFFFFF"},
      {Format("%-8s|%8s|", {"ab", "cd"}), "ab      |      cd|"},
      {Format("%.2s", {"abcdef"}), "ab"},
      {Format("%*d", {4, 1}), "   1"},
      {Format("%1:s %0:s %s", {"a", "b"}), "b a b"},
      {Format("%s%s_%d%s", {"/in/", "name", 1, ".tif"}), "/in/name_1.tif"},
      {Format("100%% %s", {'x'}), "100% x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  // Five ways to fail: text for a number, a number for text, too few arguments, an unknown letter,
  // and a percent sign with nothing after it.
  EXPECT_THROW(Format("%d", {"text"}), EConvertError);
  EXPECT_THROW(Format("%s", {5}), EConvertError);
  EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
  EXPECT_THROW(Format("%q", {1}), EConvertError);
  EXPECT_THROW(Format("%", {1}), EConvertError);
}

// Hexadecimal input fills all 32 bits, so $FFFFFFFF reads as -1, while decimal 2147483648 is one
// too large and refused. Leading blanks are accepted, trailing ones are not.
TEST(TryStrToInt, ReadsDecimalAndHexadecimalIn32Bits) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"42", true, 42},        {"  -17", true, -17},   {"+5", true, 5},
      {"$1F", true, 31},       {"0x10", true, 16},     {"$FFFFFFFF", true, -1},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0}, {"", false, 0},        {"12 ", false, 0},
      {"x", false, 0},         {"1.5", false, 0},      {"-", false, 0},
  };
  for (const auto& c : cases) {
    int v = 99;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    // The value is compared only on success; this test sets no rule for what a failure leaves in
    // it.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The day and month order comes from ShortDateFormat, so 03/07/2024 and 07.03.2024 are the same
// day under the two settings. A date that starts with the year is read the same way under both.
TEST(TryStrToDateTime, ReadsDatesInTheOrderOfTheSettingsAndIsoDates) {
  TFormatSettings us;  // M/d/yyyy
  TFormatSettings german;
  german.DateSeparator = '.';
  german.ShortDateFormat = "dd/mm/yyyy";
  // A time without a date lands on day 0, so "12:00:00 am" is exactly 0. The digits after the
  // seconds are a decimal fraction: ".12" is 120 milliseconds, not 12. An hour above 12 with PM is
  // refused, and so is a lone number.
  struct Case {
    const char* text;
    const TFormatSettings& settings;
    bool ok;
    TDateTime expected;
  } cases[] = {
      {"03/07/2024", us, true, At(2024, 3, 7)},
      {"07.03.2024", german, true, At(2024, 3, 7)},
      {"07.03.2024 14:30", german, true, At(2024, 3, 7, 14, 30)},
      {"2024-03-07 14:05:09", german, true, At(2024, 3, 7, 14, 5, 9)},
      {" 2024-03-07  14:05:09.12 ", us, true, At(2024, 3, 7, 14, 5, 9, 120)},
      {"2:05 PM", us, true, At(1899, 12, 30, 14, 5)},
      {"12:00:00 am", us, true, 0},
      {"12:30 pm", us, true, At(1899, 12, 30, 12, 30)},
      {"2024-02-30", us, false, 0},
      {"13:00 PM", us, false, 0},
      {"25:00", us, false, 0},
      {"2024-03-07 x", us, false, 0},
      {"12", us, false, 0},
      {"", us, false, 0},
      {"no date", us, false, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = -1;
    EXPECT_EQ(TryStrToDateTime(c.text, c.settings, v), c.ok) << c.text;
    if (c.ok) {
      // Allows a difference in the last few bits, since day fractions are rarely exact in binary.
      EXPECT_DOUBLE_EQ(v, c.expected) << c.text;
    }
  }
}

// Unlike the date-time reader, this one refuses any text with a date in it, even when a valid time
// follows.
TEST(TryStrToTime, ReadsATimeOfDayAlone) {
  TDateTime v = -1;
  EXPECT_TRUE(TryStrToTime("14:05:09", InvariantFormatSettings(), v));
  EXPECT_DOUBLE_EQ(v, EncodeTime(14, 5, 9, 0));
  EXPECT_FALSE(TryStrToTime("2024-03-07", InvariantFormatSettings(), v));
  EXPECT_FALSE(TryStrToTime("2024-03-07 14:05:09", InvariantFormatSettings(), v));
  EXPECT_FALSE(TryStrToTime("14:60", InvariantFormatSettings(), v));
}

TEST(LocaleSettings, ComeFromTheNamedPosixLocale) {
  test::UseTestLocales();
  TFormatSettings de, en, c;
  // These are assertions because everything below reads the three objects.
  ASSERT_TRUE(TryFormatSettingsFromLocale(test::kGermanLocale, de)) << "generated locale missing";
  ASSERT_TRUE(TryFormatSettingsFromLocale(test::kEnglishLocale, en));
  ASSERT_TRUE(TryFormatSettingsFromLocale("C", c));

  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.ShortDateFormat, "dd/mm/yyyy");
  EXPECT_EQ(de.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(de.DecimalSeparator, ',');
  EXPECT_EQ(de.ThousandSeparator, '.');
  // The name arrays count from 0, so index 2 is March and day 0 is Sunday. The umlaut must come
  // out as the single byte E4, not as the two bytes of UTF-8.
  EXPECT_EQ(de.LongMonthNames[2], "M\xE4rz");  // UTF-8 from the locale, Windows-1252 here
  EXPECT_EQ(de.LongDayNames[0], "Sonntag");
  const TDateTime t = At(2024, 3, 7, 14, 5, 9);
  // "ddddd" stands for the short date, "tt" for the long time and "dddddd" for the long date, so
  // these lines check the patterns taken from the locale as well as the formatter.
  EXPECT_EQ(FormatDateTime("ddddd tt", t, de), "07.03.2024 14:05:09");
  EXPECT_EQ(FormatDateTime("dddddd", t, de), "Donnerstag, 7 M\xE4rz 2024");

  EXPECT_EQ(en.ShortDateFormat, "mm/dd/yyyy");
  EXPECT_EQ(en.LongTimeFormat, "hh:mm:ss AMPM");
  EXPECT_EQ(en.TimePMString, "PM");
  EXPECT_EQ(en.ThousandSeparator, ',');
  // The AMPM in the English long time pattern switches to the 12-hour clock, hence 02 for 14.
  EXPECT_EQ(FormatDateTime("ddddd tt", t, en), "03/07/2024 02:05:09 PM");
  EXPECT_EQ(FormatFloat("###,###,##0", 1234567, en), "1,234,567");

  EXPECT_EQ(c.ShortDateFormat, "mm/dd/yy");
  EXPECT_EQ(c.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(c.ThousandSeparator, '\0');

  TFormatSettings missing;
  EXPECT_FALSE(TryFormatSettingsFromLocale("xx_NOWHERE.UTF-8", missing));
}

// The global settings are loaded again after each change of locale, and read while the changed
// locale is still in force.
TEST(LocaleSettings, GlobalSettingsFollowTheEnvironmentWhenReloaded) {
  {
    test::ScopedLocale german(test::kGermanLocale);
    ASSERT_TRUE(german.ok());
    LoadGlobalFormatSettings();
    EXPECT_EQ(GlobalFormatSettings().DateSeparator, '.');
    // The process locale's decimal comma never leaks into our numbers.
    EXPECT_EQ(FormatFloat("0.00", 2.5, InvariantFormatSettings()), "2.50");
  }
  {
    test::ScopedLocale english(test::kEnglishLocale);
    LoadGlobalFormatSettings();
    EXPECT_EQ(GlobalFormatSettings().DateSeparator, '/');
    EXPECT_EQ(GlobalFormatSettings().TimeAMString, "AM");
  }
  ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  LoadGlobalFormatSettings();  // an uninstalled locale falls back to C
  EXPECT_EQ(GlobalFormatSettings().ShortDateFormat, "mm/dd/yy");
  ::unsetenv("LC_ALL");
}

// TZ set for a test's life, and back.
class TTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset is
  // called because localtime_r isn't required to look at TZ by itself.
  explicit TTimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TTimeZone() {
    if (had_)
      ::setenv("TZ", was_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string was_;
  // Tells a TZ that was unset from one that was set but empty, so the destructor restores the
  // right one of the two.
  bool had_ = false;
};

// The reference answer, taken from the C library. tm counts years from 1900 and months from 0,
// hence the additions. Nanoseconds are cut, not rounded, to milliseconds: 999999999 gives 999, so
// the last instant of a second stays in that second.
TDateTime LocalTimeOf(const timespec& at) {
  tm local{};
  localtime_r(&at.tv_sec, &local);
  return EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                         local.tm_sec, static_cast<int>(at.tv_nsec / 1000000)});
}

TEST(LocalTimeAt, IsTheZonesTimeForEverySecondAcrossDaylightSavingChanges) {
  struct TCase {
    const char* Zone;
    // The first second under the new offset; the second before it still has the old one.
    time_t Change;  // UTC
  };
  const TCase cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000},    // 2026-03-29, forward
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000},    // 2026-10-25, back
      {"EST5EDT,M3.2.0,M11.1.0", 1772953200},        // 2026-03-08
      {"EST5EDT,M3.2.0,M11.1.0", 1793512800},        // 2026-11-01
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1775318400},  // 2026-04-05, back
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1791043200},  // 2026-10-04, forward
  };
  constexpr double kSecond = 1.0 / 86400;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Zone) + " at " + std::to_string(c.Change));
    // Lives for one pass of the loop, so the previous TZ is back before the next case sets its
    // own.
    const TTimeZone zone(c.Zone);
    // The zone's clock jumps there, an hour on or back.
    const double jump = LocalTimeOf({c.Change, 0}) - LocalTimeOf({c.Change - 1, 0});
    ASSERT_GT(std::abs(std::abs(jump) - 3600 * kSecond), 0) << "no change at this second";
    // The two readings are one second apart, so the difference is 3601 seconds when the clock goes
    // forward and -3599 when it goes back. Without a change it would be 1 second and fail here.
    ASSERT_NEAR(std::abs(jump), 3600 * kSecond, 2 * kSecond);
    // Every second of two hours around it, forward, then back, each asked
    // at three points of the second.
    int wrong = 0;
    // Walking the same seconds in both directions shows that an answer doesn't depend on which
    // moment was asked for before it. Each direction covers 7201 seconds at three points, 21603
    // comparisons.
    for (const int step : {1, -1})
      for (time_t s = step > 0 ? c.Change - 3600 : c.Change + 3600; s >= c.Change - 3600 && s <= c.Change + 3600;
           s += step)
        for (const long ns : {999999999L, 0L, 500000000L}) {
          const timespec at{s, ns};
          // The doubles must be identical, not just close. Only the first three mismatches are
          // printed, while the rest are still counted.
          if (LocalTimeAt(at) != LocalTimeOf(at) && ++wrong <= 3)
            ADD_FAILURE() << "second " << s << " ns " << ns << ": " << LocalTimeAt(at) << " against "
                          << LocalTimeOf(at);
        }
    EXPECT_EQ(wrong, 0);
  }
  // Now is the zone's time of this moment.
  const TTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Now() has to fall between two readings of the clock taken around it, with one millisecond of
  // slack on either side because the reference cuts to whole milliseconds.
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const TDateTime now = Now();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, LocalTimeOf(before) - kSecond / 1000);
  EXPECT_LE(now, LocalTimeOf(after) + kSecond / 1000);
}


}  // namespace
}  // namespace ov::platform
