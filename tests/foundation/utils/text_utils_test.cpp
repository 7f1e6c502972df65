/*
 * Checks the text helpers: count suffixes, joins, serial numbers, GUIDs, colours, versions, SQL
 * literals and date parsing. Some results follow the process locale through the global format
 * settings, so those tests switch the locale first, then load the settings, and only then call the
 * helper. SQL literals and ISO dates must come out the same whatever the locale, and one test also
 * calls them from several threads at once. Helpers report bad input in different ways, by an empty
 * text, false, 0 or an EConvertError, and the expectations fix which one applies.
 */
#include "foundation/utils/text_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/format.h"
#include "tests/support/locales.h"

namespace ov::foundation {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;

TEST(Counts, SuffixAndItsRemoval) {
  platform::LoadGlobalFormatSettings();
  const char sep = platform::GlobalFormatSettings().ThousandSeparator;
  // The separator may be the zero character, meaning none. Building the text from it directly
  // would put a NUL between the digits, so the expected text then has no separator at all.
  const std::string thousand = sep ? std::string(1, sep) : std::string();
  EXPECT_EQ(CountSuffix(0), "");
  EXPECT_EQ(CountSuffix(-5), "");
  EXPECT_EQ(CountSuffix(7), " (7)");
  EXPECT_EQ(CountSuffix(1234567), " (1" + thousand + "234" + thousand + "567)");

  // The last bracketed part goes together with the space before it, and it need not be a number:
  // "a (b) (c)" loses "(c)". Empty brackets, or a space after the closing one, leave the text as
  // it is.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Inbox (12)", "Inbox"}, {"(3)", ""},          {"()", "()"},
      {"Inbox", "Inbox"},      {" Out (1) ", " Out (1) "}, {"a (b) (c)", "a (b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripCountSuffix(c.text), c.expected) << c.text;
}

TEST(Counts, SuffixUsesTheLocaleThousandsSeparator) {
  test::ScopedLocale english(test::kEnglishLocale);
  ASSERT_TRUE(english.ok());
  platform::LoadGlobalFormatSettings();
  EXPECT_EQ(CountSuffix(1234), " (1,234)");
  EXPECT_EQ(CountSuffix(1234567), " (1,234,567)");
  test::ScopedLocale german(test::kGermanLocale);
  // Loaded again after the switch, so that the global settings take the German point in place of
  // the English comma.
  platform::LoadGlobalFormatSettings();
  EXPECT_EQ(CountSuffix(1234567), " (1.234.567)");
}

TEST(Texts, BooleanTexts) {
  EXPECT_EQ(BoolToOkFailed(true) + BoolToOkFailed(false), "OKFailed");
  EXPECT_EQ(BoolToOnOff(true) + BoolToOnOff(false), "OnOff");
  EXPECT_EQ(BoolToYesNo(true) + BoolToYesNo(false), "YesNo");
  EXPECT_EQ(BoolToTrueFalse(true) + BoolToTrueFalse(false), "TrueFalse");
  // One number checks both values: 1 * 10 + 0 is 10, while swapped results would give 1.
  EXPECT_EQ(BoolToInt(true) * 10 + BoolToInt(false), 10);
}

TEST(Texts, ArraysAndJoins) {
  EXPECT_EQ(RemoveChar("a-b-c", '-'), "abc");
  // With no texts at all, "all are empty" holds and "one is empty" does not.
  EXPECT_TRUE(AllTextsEmpty({}));
  EXPECT_TRUE(AllTextsEmpty({"", ""}));
  EXPECT_FALSE(AllTextsEmpty({"", "x"}));
  EXPECT_FALSE(AnyTextEmpty({}));
  EXPECT_TRUE(AnyTextEmpty({"x", ""}));
  // The last argument turns case sensitivity on: "ab" starts "ABC" only while it is false.
  EXPECT_TRUE(AnyStartsWith("ab", {"x", "ABC"}, false));
  EXPECT_FALSE(AnyStartsWith("ab", {"x", "ABC"}, true));
  EXPECT_TRUE(AnyStartsWith("ab", {"abc"}, true));
  EXPECT_FALSE(AnyStartsWith("abcd", {"abc"}, false));
  // The index counts from 0 and the first match wins with case ignored, so "Modem" at 1 is found
  // before the exact "modem" at 2.
  EXPECT_EQ(IndexOfText("MODEM", {"fax", "Modem", "modem"}), 1);
  EXPECT_EQ(IndexOfText("none", {"fax"}), -1);
  EXPECT_EQ(JoinWithCommas({"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(JoinWithCommas({}), "");
  EXPECT_EQ(JoinQuotedArray({"O'Neil", "x"}), "'O''Neil','x'");
  EXPECT_EQ(JoinQuotedArray({"a", "b'c"}), "'a','b''c'");
  EXPECT_EQ(NumberRangeText(1, 3), "1,2,3");
  EXPECT_EQ(NumberRangeText(5, 5), "5");
  // A range whose start lies above its end is empty; it is not counted downwards.
  EXPECT_EQ(NumberRangeText(3, 1), "");
  EXPECT_EQ(EscapeSqlQuotes("it's 'x'"), "it''s ''x''");
}

TEST(Texts, SerialNumbersAndGuids) {
  EXPECT_EQ(ZeroPad10(102), "0000000102");
  EXPECT_EQ(StripZeros(ZeroPad10(102)), "102");
  EXPECT_EQ(ZeroPad10(2147483647), "2147483647");
  // Ten digits is a minimum width. This eleven-digit number, too large for 32 bits, is neither
  // padded nor cut.
  EXPECT_EQ(ZeroPad10(12345678901), "12345678901");
  // Zero does not survive the round trip, because stripping takes every digit.
  EXPECT_EQ(StripZeros("0000000000"), "");
  EXPECT_EQ(StripGuidPunctuation("{1A2B-3C4D}"), "1A2B3C4D");

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string g = NewGuidString();
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    // Without punctuation the version digit follows the first 8 + 4 digits, at index 12.
    EXPECT_EQ(g[12], '4') << g;  // random GUID
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Texts, ModemSets) {
  TModemSet set;
  EXPECT_EQ(ModemSetToText(set), "[]");
  set.set(1).set(3).set(32);
  EXPECT_EQ(ModemSetToText(set), "[1,3,32]");
  TModemSet outside;
  outside.set(0).set(33);  // the virtual modem and the spare bits are not modems 1 to 32
  EXPECT_EQ(ModemSetToText(outside), "[]");
}

TEST(Texts, Colours) {
  // The text runs red, green, blue, while the number keeps red in its lowest byte: FF, 80, 00
  // becomes 0x0080FF.
  EXPECT_EQ(HtmlColorToColor("#FF8000"), 0x0080FFu);
  EXPECT_EQ(HtmlColorToColor("0000ff"), 0xFF0000u);
  EXPECT_THROW(HtmlColorToColor("#GG0000"), platform::EConvertError);
  EXPECT_THROW(HtmlColorToColor("#FFF"), platform::EConvertError);
  EXPECT_THROW(HtmlColorToColor(""), platform::EConvertError);
  EXPECT_EQ(ColorToHtml(0x0080FF), "#FF8000");
  EXPECT_EQ(ColorToHtml(HtmlColorToColor("#a1b2c3")), "#A1B2C3");
  // The high byte FF marks an index into the system colours, not a colour. Read as plain bytes,
  // index 5 would give "#050000".
  EXPECT_EQ(ColorToHtml(0xFF000005), "#FFFFFF");  // the window colour of the scheme
  EXPECT_EQ(ColorToHtml(0xFF000008), "#000000");  // window text
}

TEST(Texts, CoverActions) {
  TCoverActions set = CoverActionsFromText("CAURGENT,caComment");
  EXPECT_TRUE(set.test(caUrgent));
  EXPECT_TRUE(set.test(caComment));
  EXPECT_EQ(set.count(), 2u);
  // The text is written in a fixed order and spelling, however the input was spelled.
  EXPECT_EQ(CoverActionsToText(set), "caUrgent,caComment");
  EXPECT_EQ(CoverActionsToText(TCoverActions().set()), "caUrgent,caReview,caReply,caRecycle,caComment");
  EXPECT_EQ(CoverActionsToText(TCoverActions()), "");
  EXPECT_EQ(CoverActionsFromText(CoverActionsToText(TCoverActions().set())).count(), 5u);
}

TEST(Texts, VersionComparison) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"3.9.0.0", "4.1.0.0", false}, {"4.1.0.0", "3.9.0.0", true},  {"4.1.0.0", "4.1.0.0", false},
      {"4.1.0.10", "4.1.0.9", true},  {"4.1.2", "4.1.0.0", false},  {"4.1.x.0", "4.1.0.0", false},
      {"4.1.0.0", "4.1", false},      {"5.0.0.0.0", "4.0.0.0", false}, {"4..0.0", "3.0.0.0", false},
      {"10.0.0.0", "9.9.9.9", true},  {"4.1.0.0", "4.1.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsVersionNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(SqlLiterals, DatesAndTimes) {
  // The clock has twelve hours, so midnight is 12 am and noon is 12 pm. A value with only a time
  // falls on day zero, 1899-12-30.
  struct Case {
    platform::TDateTime value;
    const char* date;
    const char* time;
  } cases[] = {
      {EncodeDate(2024, 3, 7) + EncodeTime(14, 5, 9, 120), "'2024-03-07'", "'02:05:09.120 pm'"},
      {EncodeDate(2024, 3, 7), "'2024-03-07'", "'12:00:00.000 am'"},
      {EncodeDate(1999, 12, 31) + EncodeTime(12, 0, 0, 0), "'1999-12-31'", "'12:00:00.000 pm'"},
      {EncodeTime(23, 59, 59, 999), "'1899-12-30'", "'11:59:59.999 pm'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SqlDate(c.value), c.date);
    EXPECT_EQ(SqlTime(c.value), c.time);
  }
}

TEST(SqlLiterals, SameUnderEveryProcessLocale) {
  const platform::TDateTime t = EncodeDate(2024, 3, 7) + EncodeTime(14, 5, 9, 120);
  std::set<std::string> shortDates;
  for (const char* name : {test::kGermanLocale, test::kEnglishLocale, "C"}) {
    test::ScopedLocale locale(name);
    ASSERT_TRUE(locale.ok()) << name;
    platform::LoadGlobalFormatSettings();
    // The switch is real: the locale's own short date differs each time.
    shortDates.insert(platform::FormatDateTime("ddddd", t));
    EXPECT_EQ(SqlDate(t), "'2024-03-07'") << name;
    EXPECT_EQ(SqlTime(t), "'02:05:09.120 pm'") << name;
    EXPECT_DOUBLE_EQ(ParseIsoDateTime("2024-03-07 14:05:09"), EncodeDate(2024, 3, 7) + EncodeTime(14, 5, 9, 0))
        << name;
  }
  // Three different short dates are needed; otherwise equal literals would say nothing about the
  // locale.
  EXPECT_EQ(shortDates.size(), 3u);
}

TEST(SqlLiterals, ConcurrentCallersAgree) {
  const platform::TDateTime t = EncodeDate(2024, 3, 7) + EncodeTime(1, 2, 3, 4);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // 0 is the parser's failure result, and 01:02:03 can never yield it properly. Mismatches are
      // only counted here and asserted once after the join.
      for (int k = 0; k < 500; ++k)
        if (SqlTime(t) != "'01:02:03.004 am'" || ParseIsoTime("01:02:03") == 0) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DateParsing, IsoFormsAndLocaleTexts) {
  EXPECT_DOUBLE_EQ(ParseIsoDateTime("2024-03-07 14:05:09"), EncodeDate(2024, 3, 7) + EncodeTime(14, 5, 9, 0));
  EXPECT_EQ(ParseIsoDateTime("not a date"), 0);
  // A day the month does not have is refused, not carried over into March.
  EXPECT_EQ(ParseIsoDateTime("2024-02-30 10:00:00"), 0);
  EXPECT_EQ(ParseIsoDateTime(""), 0);
  EXPECT_DOUBLE_EQ(ParseIsoTime("14:05:09"), EncodeTime(14, 5, 9, 0));
  EXPECT_EQ(ParseIsoTime("24:00:00"), 0);
  EXPECT_EQ(ParseIsoTime("2024-03-07"), 0);

  test::ScopedLocale german(test::kGermanLocale);
  ASSERT_TRUE(german.ok());
  platform::LoadGlobalFormatSettings();
  EXPECT_DOUBLE_EQ(TextToDateTime("07.03.2024 14:30:00"), EncodeDate(2024, 3, 7) + EncodeTime(14, 30, 0, 0));
  EXPECT_DOUBLE_EQ(TextToDateTime("2024-03-07 14:05:09"), EncodeDate(2024, 3, 7) + EncodeTime(14, 5, 9, 0));
  // Unlike the ISO parsers, which return 0, this one raises for text it cannot read, the empty
  // text included.
  EXPECT_THROW(TextToDateTime("kein Datum"), platform::EConvertError);
  EXPECT_THROW(TextToDateTime(""), platform::EConvertError);
}

}  // namespace
}  // namespace ov::foundation
