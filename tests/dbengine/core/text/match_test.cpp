// Wildcard matching, locale comparison and case mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbengine/core/text/locale_text.h"

namespace ov::dbengine {
namespace {

// Runs tables of texts and patterns through the two wildcard matchers, then checks comparison,
// case mapping and character stepping under locale 0 and under real locales. Results for locale 0
// follow byte order and Windows-1252 case rules and need no locale data. The German, phone-book
// and Turkish checks that rely on such data first ask IsInstalledLocale and are passed over where
// it is absent. Bytes above 0x7F in the literals are Windows-1252 characters.
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kGermanPhoneBook = 0x10407;
constexpr uint32_t kTurkish = 0x041F;

TEST(MatchesMask, CaseTable) {
  // The sql flag turns percent and underscore into wildcards, and an empty escape means there is
  // none. Stars are not interchangeable with a single star: "*" matches an empty name, but "a**"
  // needs something after the a, so "a" fails and "ab" passes. Merging neighbouring stars in the
  // matcher would change that.
  struct Case {
    const char* name;
    const char* mask;
    bool sql, caseSensitive;
    const char* escape;
    bool match;
    const char* why;
  } cases[] = {
      {"orders", "ord*", false, false, "", true, "trailing star"},
      {"orders", "o?ders", false, false, "", false, "no single-character wildcard"},
      {"o?ders", "o?ders", false, false, "", true, "? is an ordinary character"},
      {"orders", "o_ders", true, false, "", true, "underscore with SQL wildcards"},
      {"orders", "o_ders", false, false, "", false, "underscore is ordinary without them"},
      {"orders", "ord%", true, false, "", true, "percent with SQL wildcards"},
      {"orders", "ord%", false, false, "", false, "percent is ordinary without them"},
      {"a%b", "a\\%b", true, false, "\\", true, "escaped percent"},
      {"axb", "a\\%b", true, false, "\\", false, "escaped percent is literal"},
      {"ORDERS", "ord*", false, false, "", true, "case ignored"},
      {"ORDERS", "ord*", false, true, "", false, "case counts"},
      {"", "*", false, false, "", true, "the wildcard alone matches the empty name"},
      {"", "", false, false, "", true, "empty matches empty"},
      {"", "a*", false, false, "", false, "empty name, other mask"},
      {"a", "a**", false, false, "", false, "two stars do not match nothing"},
      {"ab", "a**", false, false, "", true, "two stars match something"},
      {"abcabd", "*ab?", false, false, "", false, "? still literal after a star"},
      {"xaxbxc", "*a*b*c", false, false, "", true, "several stars"},
      {"xaxbx", "*a*b*c", false, false, "", false, "several stars, missing end"},
      {"name", "nam", false, false, "", false, "mask too short"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask, c.sql, c.caseSensitive, c.escape), c.match) << c.why;
}

TEST(MatchesMask, ManyStarsStayFast) {
  // A mask that makes plain back-tracking exponential.
  std::string name(200, 'a');
  // The mask asks for thirty a's and a final b, which the name of 200 a's lacks. Trying every
  // placement of the stars would not end in reasonable time, and as no time limit is set, a
  // regression shows as a test that hangs.
  std::string mask;
  for (int i = 0; i < 30; ++i) mask += "*a";
  mask += "b";
  EXPECT_FALSE(MatchesMask(name, mask, false, false, ""));
}

TEST(LikeMatch, CaseTable) {
  // An escape of 0 means none. In "abcbc" against "a%bc" the percent first takes nothing and bc
  // matches at index 1, but text is left over; the percent then has to grow over "bc" so that the
  // match falls at index 3. Unlike the double star of MatchesMask, "%%" also matches an empty
  // text.
  struct Case {
    const char* text;
    const char* pattern;
    char escape;
    bool match;
    const char* why;
  } cases[] = {
      {"abc", "a%c", 0, true, "percent in the middle"},
      {"abc", "a_", 0, false, "underscore takes exactly one"},
      {"ab", "a_", 0, true, "underscore"},
      {"a%c", "a!%c", '!', true, "escaped percent"},
      {"abc", "a!%c", '!', false, "escaped percent is literal"},
      {"abcbc", "a%bc", 0, true, "back-tracking"},
      {"abcbd", "a%bc", 0, false, "back-tracking fails"},
      {"ab", "%c", 0, false, "no match ends (no endless loop)"},
      {"", "%", 0, true, "percent matches empty"},
      {"", "%%", 0, true, "two percents match empty"},
      {"abc", "abc%%", 0, true, "trailing percents"},
      {"abc", "ABC", 0, false, "case counts"},
      {"abc", "abc", 0, true, "exact"},
      {"abcd", "abc", 0, false, "text longer"},
      {"abc", "abcd", 0, false, "pattern longer"},
      {"a_c", "a!_c", '!', true, "escaped underscore"},
      {"abc", "a!_c", '!', false, "escaped underscore is literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(LikeMatch(0, c.text, c.pattern, c.escape), c.match) << c.why;
}

TEST(LocaleCompare, LocaleZeroIsByteOrder) {
  // The last argument limits how many characters are compared, and 0 means the whole texts.
  EXPECT_EQ(LocaleCompareText(0, "abc", "abd", false, 0), -1);
  EXPECT_EQ(LocaleCompareText(0, "abc", "ABC", false, 0), 1);
  EXPECT_EQ(LocaleCompareText(0, "abc", "ABC", true, 0), 0);
  EXPECT_EQ(LocaleCompareText(0, "ab", "abc", false, 0), -1);
  EXPECT_EQ(LocaleCompareText(0, "abc", "ab", false, 0), 1);
  EXPECT_EQ(LocaleCompareText(0, "abcX", "abcY", false, 3), 0);   // prefix
  EXPECT_EQ(LocaleCompareText(0, "ab", "ab", false, 50), 0);      // stops where both end
  EXPECT_EQ(LocaleCompareText(0, "\xE4", "\xC4", true, 0), 0);   // a umlaut, Windows-1252 case rules
  // Bytes count as unsigned: 0xE4 is above the 0x62 of b, while as a signed char it would be
  // negative and sort first.
  EXPECT_EQ(LocaleCompareText(0, "\xE4", "b", false, 0), 1);     // above ASCII in byte order
  EXPECT_EQ(LocaleCompareChar(0, 'a', 'B'), 1);
  EXPECT_EQ(CompareTextIgnoreCase("Orders", "ORDERS"), 0);
  EXPECT_EQ(CompareTextIgnoreCase("a", "B"), -1);
}

TEST(LocaleCompare, ALocaleCollatesLinguistically) {
  if (!IsInstalledLocale(kGerman)) GTEST_SKIP() << "no German locale data";
  // a umlaut sorts with a, before b, unlike byte order.
  EXPECT_EQ(LocaleCompareText(kGerman, "\xE4", "b", false, 0), -1);
  // Non-spacing marks are ignored, case counts unless ignored.
  EXPECT_EQ(LocaleCompareChar(kGerman, '\xE4', 'a'), 0);
  EXPECT_NE(LocaleCompareChar(kGerman, 'a', 'A'), 0);
  // The literal is split because a hex escape takes every hex digit that follows, and "\xDFe"
  // would read the e as part of the number.
  EXPECT_EQ(LocaleCompareText(kGerman, "Stra\xDF" "e", "STRASSE", true, 0), 0);
  EXPECT_EQ(LocaleCompareText(kGerman, "abcX", "abcY", false, 3), 0);
  // LIKE under the locale compares characters by it.
  EXPECT_TRUE(LikeMatch(kGerman, "M\xFCller", "Mu%", 0));
  // Locale 0 compares plain bytes, so 0xFC is not a u and the same pattern fails.
  EXPECT_FALSE(LikeMatch(0, "M\xFCller", "Mu%", 0));
}

TEST(LocaleCompare, PhoneBookOrderIsItsOwn) {
  if (!IsInstalledLocale(kGermanPhoneBook)) GTEST_SKIP() << "no German phone-book data";
  // The phone book spells a umlaut as ae.
  EXPECT_EQ(LocaleCompareText(kGermanPhoneBook, "M\xE4rz", "Maerz", true, 0), 0);
  // The same pair differs under plain German, which shows that the sort bits of the code reach the
  // collation.
  EXPECT_NE(LocaleCompareText(kGerman, "M\xE4rz", "Maerz", true, 0), 0);
}

TEST(LocaleCase, UpperAndLowerInPlace) {
  char buf[32];
  // 0x9C lies in the range where Windows-1252 has letters and Latin-1 has control codes, so a
  // Latin-1 case mapping would leave it unchanged.
  std::strcpy(buf, "m\xFCller \x9C");
  LocaleUpperCase(0, buf);
  EXPECT_STREQ(buf, "M\xDCLLER \x8C");
  LocaleLowerCase(0, buf);
  EXPECT_STREQ(buf, "m\xFCller \x9C");
  std::strcpy(buf, "\xDF");
  LocaleUpperCase(0, buf);
  EXPECT_STREQ(buf, "\xDF");  // sharp s has no capital in the code page
  if (IsInstalledLocale(kTurkish)) {
    std::strcpy(buf, "I");
    LocaleLowerCase(kTurkish, buf);
    EXPECT_STREQ(buf, "I");  // dotless i is not in the code page: unchanged
    std::strcpy(buf, "abc");
    LocaleUpperCase(kTurkish, buf);
    EXPECT_STREQ(buf, "ABC");
  }
}

TEST(LocaleCase, NextCharNeverPassesTheTerminator) {
  const char* text = "a";
  const char* p = NextChar(0, text);
  EXPECT_EQ(p, text + 1);
  // At the terminator the pointer does not move, so a loop over NextChar has to test for the zero
  // itself or it never ends.
  EXPECT_EQ(NextChar(0, p), p);
  EXPECT_EQ(NextChar(kGerman, p), p);
  // Locale 0 does not count as installed although the comparison and case functions accept it, so
  // a false answer here does not mean the code is unusable.
  EXPECT_FALSE(IsInstalledLocale(0));
  EXPECT_FALSE(IsInstalledLocale(0x7F7F));
}

}  // namespace
}  // namespace ov::dbengine
