// The engine's locale list and character order tables.
#include "dbengine/core/text/locales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "dbengine/core/text/locale_text.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// Loads the locale list once and checks its order, its names and codes, and the character order
// tables built from it. The LocaleListTest cases share that one list through a static pointer,
// from SetUpTestSuite to TearDownTestSuite. ByCode scans it and returns null for a code that is
// not listed, which lets the tests skip checks whose locale data the machine lacks. The last test
// asks a list that was never loaded.
class LocaleListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    list_ = new TOVDBLocaleList;
    list_->LoadLocales();
  }
  static void TearDownTestSuite() {
    delete list_;
    list_ = nullptr;
  }
  static const TOVDBLocale* ByCode(uint32_t code) {
    for (int i = 0; i < list_->Count(); ++i)
      if (list_->Items(i).LocaleCode() == code) return &list_->Items(i);
    return nullptr;
  }
  static TOVDBLocaleList* list_;
};
TOVDBLocaleList* LocaleListTest::list_ = nullptr;

TEST_F(LocaleListTest, AnsiStandardComesFirstAndTheRestIsSortedByName) {
  ASSERT_GE(list_->Count(), 1);
  const TOVDBLocale& first = list_->Items(0);
  EXPECT_EQ(first.LocaleCode(), 0u);
  EXPECT_EQ(first.LocaleName(), "ANSI Standard");
  EXPECT_EQ(first.LocaleAbbreviation(), "ANSI");
  std::set<uint32_t> codes;
  for (int i = 1; i < list_->Count(); ++i) {
    const TOVDBLocale& l = list_->Items(i);
    EXPECT_NE(l.LocaleCode(), 0u);
    EXPECT_FALSE(l.LocaleAbbreviation().empty()) << l.LocaleName();
    EXPECT_TRUE(codes.insert(l.LocaleCode()).second) << "listed twice: " << l.LocaleName();
    // Entry 0 stands outside the name order, so comparison starts with the pair 1 and 2. A name
    // such as "Afrikaans" sorts before "ANSI Standard" and would fail against it.
    if (i > 1) {
      EXPECT_LE(platform::CompareTextCp1252(list_->Items(i - 1).LocaleName(), l.LocaleName()), 0);
    }
  }
}

TEST_F(LocaleListTest, GermanBringsThePhoneBookEntry) {
  const TOVDBLocale* german = ByCode(0x0407);
  if (!german) GTEST_SKIP() << "no German (Germany) locale data";
  EXPECT_EQ(german->LocaleName(), "German (Germany)");
  EXPECT_EQ(german->LocaleAbbreviation(), "DEU");
  // 0x10407 is the language 0x0407 with sort order 1 in the bits above the low sixteen.
  const TOVDBLocale* phone = ByCode(0x10407);
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(phone->LocaleName(), "German (German Phone Book)");
  EXPECT_EQ(phone->LocaleAbbreviation(), "DEP");
  EXPECT_TRUE(list_->LocaleNameExists("GERMAN (GERMANY)"));
  EXPECT_EQ(list_->LocaleCodeOfName("german (german phone book)"), 0x10407u);
}

TEST_F(LocaleListTest, NamesAndCodes) {
  EXPECT_EQ(list_->LocaleCodeOfName("ansi STANDARD"), 0u);
  // An unknown name gives 0, which is also the code of "ANSI Standard"; only LocaleNameExists
  // tells the two apart.
  EXPECT_EQ(list_->LocaleCodeOfName("No Such Language"), 0u);
  EXPECT_FALSE(list_->LocaleNameExists("No Such Language"));
  EXPECT_TRUE(list_->IsValidLocaleCode(0));
  EXPECT_FALSE(list_->IsValidLocaleCode(0x7F7F));
  if (ByCode(0x0409)) {
    EXPECT_TRUE(list_->IsValidLocaleCode(0x0409));
    EXPECT_EQ(ByCode(0x0409)->LocaleAbbreviation(), "ENU");
  }
}

TEST_F(LocaleListTest, OrderTables) {
  const TOVDBCharOrderTable& identity = list_->FindLocale(0);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(identity[i], i);
  EXPECT_EQ(&list_->FindLocale(0x7F7F), &identity);  // unknown code: entry 0's table

  const TOVDBLocale* german = ByCode(0x0407);
  if (!german) GTEST_SKIP() << "no German (Germany) locale data";
  const TOVDBCharOrderTable& order = list_->FindLocale(0x0407);
  EXPECT_EQ(&order, &TOVDBLocaleList::GetCharOrderTable(*german));  // built once, kept
  for (int i = 0; i < 32; ++i) EXPECT_EQ(order[i], i);
  // A permutation of 32..255 in the locale's order.
  std::vector<uint8_t> rest(order.begin() + 32, order.end());
  std::vector<uint8_t> sorted = rest;
  std::sort(sorted.begin(), sorted.end());
  // 224 is 256 - 32. Once sorted, each value from 32 to 255 must appear exactly once, so no
  // character is lost or doubled.
  for (int i = 0; i < 224; ++i) ASSERT_EQ(sorted[i], i + 32);
  for (size_t i = 1; i < rest.size(); ++i)
    EXPECT_LE(LocaleCompareChar(0x0407, static_cast<char>(rest[i - 1]), static_cast<char>(rest[i])), 0);
  // order[i] holds the character at place i, not the place of character i, so a character's place
  // has to be searched for.
  auto place = [&](uint8_t c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
  EXPECT_LT(place(0xE4), place('b'));  // a umlaut before b
  EXPECT_LT(place('a'), place('b'));
}

TEST(LocaleList, EmptyListStillAnswers) {
  TOVDBLocaleList empty;
  EXPECT_EQ(empty.Count(), 0);
  // Even without entries FindLocale returns a usable table, in which each byte keeps its own
  // place.
  EXPECT_EQ(empty.FindLocale(0x0407)[200], 200);
  EXPECT_EQ(empty.LocaleCodeOfName("ANSI Standard"), 0u);
}

}  // namespace
}  // namespace ov::dbengine
