/*
 * Checks the conversions between Windows code page 1252, UTF-8 and UTF-16, and the case folding
 * over that code page. The round trips run over all byte values but zero, and tables pin single
 * characters in both directions. What the code page cannot hold must turn into a replacement
 * character, '?' unless the caller names another.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace ov::platform {
namespace {

TEST(Cp1252, EveryByteSurvivesTheRoundTripThroughUtf8) {
  // The 255 bytes include the five that code page 1252 leaves unassigned, such as 0x81, so these
  // too must come back unchanged.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
}

TEST(Cp1252, ConvertsToAndFromUtf8) {
  struct Case {
    const char* cp1252;
    const char* utf8;
  } cases[] = {
      {"plain", "plain"},
      {"M\xFC" "ller", "M\xC3\xBC" "ller"},    // u with diaeresis
      {"\x80 5", "\xE2\x82\xAC 5"},            // euro sign
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
  }
}

TEST(Cp1252, UnmappableAndMalformedUtf8BecomeTheReplacement) {
  EXPECT_EQ(Utf8ToCp1252("a\xE4\xB8\xAD" "b"), "a?b");  // a CJK character
  EXPECT_EQ(Utf8ToCp1252("a\xC3"), "a?");               // cut sequence
  // An overlong form costs one replacement for each of its two bytes, whereas the well-formed
  // three-byte character above costs one in all.
  EXPECT_EQ(Utf8ToCp1252("\xC0\xAF", '_'), "__");       // overlong slash
}

TEST(Cp1252, UpperAndLowerAreInversePairs) {
  // A byte that a conversion leaves alone is skipped; the rule is that each change can be undone
  // by the opposite conversion.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (UpperCp1252(c) != c) {
      EXPECT_EQ(LowerCp1252(UpperCp1252(c)), c) << b;
    }
    if (LowerCp1252(c) != c) {
      EXPECT_EQ(UpperCp1252(LowerCp1252(c)), c) << b;
    }
  }
}

TEST(Cp1252, FoldsCaseOverTheCodePage) {
  EXPECT_TRUE(SameTextCp1252("MODEM 1", "modem 1"));
  EXPECT_TRUE(SameTextCp1252("\xC4\xD6\xDC", "\xE4\xF6\xFC"));  // umlauts
  EXPECT_TRUE(SameTextCp1252("\x8A\x9F", "\x9A\xFF"));         // S caron, Y diaeresis
  EXPECT_FALSE(SameTextCp1252("\xD7", "\xF7"));                // times and divide are not a pair
  EXPECT_LT(CompareTextCp1252("abc", "ABD"), 0);
  EXPECT_EQ(UpperCp1252("m\xFC" "ller \x9A\xFF\xE6"), "M\xDC" "LLER \x8A\x9F\xC6");
  EXPECT_EQ(UpperCp1252("\xDF\xB5\xF7"), "\xDF\xB5\xF7");  // no capitals in the code page
  // When one text is the beginning of the other apart from case, the longer one sorts later.
  EXPECT_GT(CompareTextCp1252("abcd", "ABC"), 0);
}

TEST(Cp1252, Utf16RoundTripsEveryByteAndReplacesTheRest) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf16ToCp1252(Cp1252ToUtf16(all)), all);
  EXPECT_EQ(Cp1252ToUtf16("\x80\x9F"), u"\u20AC\u0178");
  EXPECT_EQ(Utf16ToCp1252(u"a\u4E2Db"), "a?b");              // not in the code page
  // A surrogate pair is one character and gives one replacement, and a surrogate without its
  // partner gives one of its own.
  EXPECT_EQ(Utf16ToCp1252(u"\U0001F600|\xD800", '_'), "_|_");  // pair, lone surrogate
}

}  // namespace
}  // namespace ov::platform
