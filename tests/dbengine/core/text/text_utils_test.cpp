#include "dbengine/core/text/text_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {
namespace {

TEST(CountedText, SubstringsAndSearches) {
  EXPECT_EQ(LeftText("abcdef", 3), "abc");
  EXPECT_EQ(LeftText("ab", 5), "ab");
  EXPECT_EQ(RightText("abcdef", 2), "ef");
  EXPECT_EQ(RightText("ab", 5), "ab");
  EXPECT_EQ(CopyText("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyText("abcdef", 5, 10), "ef");
  EXPECT_EQ(CopyText("abc", 4, 1), "");
  EXPECT_EQ(PosText("cd", "abcdcd"), 3);
  EXPECT_EQ(PosText("x", "abc"), 0);
  EXPECT_EQ(LastPos(".", "a.b.c"), 4);
  EXPECT_EQ(LastPos("x", "abc"), 0);
  EXPECT_EQ(LastPos("cd", "abcdcd"), 5);
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(RepeatText("ab", 3), "ababab");
  EXPECT_EQ(RepeatText("ab", 0), "");
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
}

TEST(CountedText, SplitKeepsInnerEmptyItemsButNoTrailingOne) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"a,,b", {"a", "", "b"}},
      {"a,b,", {"a", "b"}},
      {"", {}},
      {"single", {"single"}},
      {",x", {"", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list{"stale"};
    SplitText(c.text, ",", list);
    EXPECT_EQ(list, c.items) << c.text;
  }
  std::string text = "head::tail::more", head;
  SplitFirst(text, "::", head);
  EXPECT_EQ(head, "head");
  EXPECT_EQ(text, "tail::more");
  text = "nodelimiter";
  SplitFirst(text, "::", head);
  EXPECT_EQ(head, "nodelimiter");
  EXPECT_EQ(text, "");
}

TEST(CountedText, UnquoteMakesDoubledQuotesSingle) {
  EXPECT_EQ(UnquoteText('\'', "it''s"), "it's");
  EXPECT_EQ(UnquoteText('\'', "''''"), "''");
  EXPECT_EQ(UnquoteText('\'', "'''"), "''");
  EXPECT_EQ(UnquoteText('\'', "say \"\"hi\"\""), "say \"\"hi\"\"");  // other kind untouched
  EXPECT_EQ(UnquoteText('"', "say \"\"hi\"\""), "say \"hi\"");
  EXPECT_EQ(UnquoteText(0, "a''b\"\"c"), "a'b\"c");  // any other value: both kinds
}

TEST(Buffers, TrimCopyAndRepeat) {
  char buf[32];
  std::strcpy(buf, "xxabcxx");
  TrimLeadingChar(buf, 'x');
  EXPECT_STREQ(buf, "abcxx");
  TrimTrailingChar(buf, 'x');
  EXPECT_STREQ(buf, "abc");
  std::strcpy(buf, "  a  ");
  TrimChar(buf, ' ');
  EXPECT_STREQ(buf, "a");
  std::strcpy(buf, "xxx");
  TrimChar(buf, 'x');
  EXPECT_STREQ(buf, "");

  CopyHeadBuffer("abcdef", 3, buf);
  EXPECT_STREQ(buf, "abc");
  CopyHeadBuffer("ab", 3, buf);
  EXPECT_STREQ(buf, "ab");
  CopyTailBuffer("abcdef", 2, buf);
  EXPECT_STREQ(buf, "ef");
  CopyTailBuffer("ab", 3, buf);
  EXPECT_STREQ(buf, "");  // shorter than N gives nothing
  RepeatBuffer("ab", 3, buf);
  EXPECT_STREQ(buf, "ababab");
  RepeatBuffer("ab", 0, buf);
  EXPECT_STREQ(buf, "ab");  // at least once
}

TEST(Buffers, SearchCountAndReplace) {
  EXPECT_EQ(PosBuffer("lo", "hello"), 4);
  EXPECT_EQ(PosBuffer("z", "hello"), 0);
  EXPECT_EQ(CountOccurrences("aa", "aaaaa"), 2);  // non-overlapping
  EXPECT_EQ(CountOccurrences("", "abc"), 0);

  const char* src = "a-b-c";
  EXPECT_EQ(ReplacedLength("-", "--", src), 7);
  std::vector<char> dest(static_cast<size_t>(ReplacedLength("-", "--", src)) + 1);
  ReplaceAllBuffer("-", "--", src, dest.data());
  EXPECT_STREQ(dest.data(), "a--b--c");

  char small[8];
  ReplaceAllBuffer("-", "", src, small);
  EXPECT_STREQ(small, "abc");
  ReplaceAllBuffer("-", "-", src, small);
  EXPECT_STREQ(small, "a-b-c");
}

TEST(Paths, DelimitersAreAddedTrimmedAndStripped) {
  EXPECT_STREQ(GetPathDelimiter(), "/");
  EXPECT_STREQ(GetAltPathDelimiter(), "\\");
  struct Case {
    const char* in;
    std::string add, removeTrailing, removeLeading, stripTrailing, stripLeading, trim;
  } cases[] = {
      {" /data ", "/data/", "/data", "data", " /data ", " /data ", " /data "},
      {"/data//", "/data//", "/data/", "data//", "/data", "data//", "data"},
      {"c:\\data\\", "c:\\data\\", "c:\\data", "c:\\data\\", "c:\\data", "c:\\data\\", "c:\\data"},
      {"", "", "", "", "", "", ""},
      {"\\\\MEMORY\\", "\\\\MEMORY\\", "\\\\MEMORY", "\\MEMORY\\", "\\\\MEMORY", "MEMORY\\", "MEMORY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddTrailingPathDelimiter(c.in), c.add) << c.in;
    EXPECT_EQ(RemoveTrailingPathDelimiter(c.in), c.removeTrailing) << c.in;
    EXPECT_EQ(RemoveLeadingPathDelimiter(c.in), c.removeLeading) << c.in;
    EXPECT_EQ(StripTrailingPathDelimiters(c.in), c.stripTrailing) << c.in;
    EXPECT_EQ(StripLeadingPathDelimiters(c.in), c.stripLeading) << c.in;
    EXPECT_EQ(TrimPathDelimiters(c.in), c.trim) << c.in;
  }
  EXPECT_EQ(ForwardSlashesToBackslashes("a/b/c"), "a\\b\\c");
}

TEST(Paths, ExtensionsAndTableNames) {
  EXPECT_EQ(StripFileExt("data\\orders.dat", ""), "data\\orders");
  EXPECT_EQ(StripFileExt("data\\orders.dat", ".DAT"), "data\\orders");
  EXPECT_EQ(StripFileExt("data\\orders.dat", ".idx"), "data\\orders.dat");
  EXPECT_EQ(StripFileExt("dir.old\\orders", ""), "dir.old\\orders");
  EXPECT_EQ(StripFileExt("dir.old/orders", ""), "dir.old/orders");
  EXPECT_EQ(TableFileName("/srv/db/Orders.dat", ".dat"), "Orders");
  EXPECT_EQ(TableFileName("c:customer.DAT", ".dat"), "customer");
  EXPECT_EQ(TableFileName("../escape", ".dat"), "escape");  // no directory survives
  EXPECT_EQ(EnsureFileExt("customer", ".dat", ".idx"), "customer.idx");
  EXPECT_EQ(EnsureFileExt(" customer.DAT ", ".dat", ".idx"), "customer.idx");
  EXPECT_EQ(EnsureFileExt("customer.txt", ".dat", ".idx"), "customer.txt.idx");
  EXPECT_EQ(EnsureFileExt("dir.dat/customer", ".dat", ".idx"), "dir.dat/customer.idx");
}

TEST(Paths, PathTextAndMemoryDatabase) {
  EXPECT_FALSE(IsPathText("Sales"));
  EXPECT_TRUE(IsPathText("c:data"));
  EXPECT_TRUE(IsPathText("\\\\server\\share"));
  EXPECT_TRUE(IsPathText("/srv/data"));
  EXPECT_TRUE(IsMemoryDatabaseName("\\MEMORY\\"));
  EXPECT_TRUE(IsMemoryDatabaseName("memory"));
  EXPECT_FALSE(IsMemoryDatabaseName("Memory2"));
  EXPECT_FALSE(IsMemoryDatabaseName(" Memory"));
}

TEST(Identifiers, CharacterClasses) {
  EXPECT_FALSE(IsIdentStartChar(static_cast<char>(255)));
  EXPECT_TRUE(IsIdentStartChar(static_cast<char>(128)));
  EXPECT_TRUE(IsIdentStartChar('_'));
  EXPECT_FALSE(IsIdentStartChar('5'));
  EXPECT_TRUE(IsIdentChar('5'));
  EXPECT_FALSE(IsIdentChar('-'));
  EXPECT_TRUE(IsExtraIdentChar('@'));
  EXPECT_FALSE(IsExtraIdentChar('#'));
  std::string separators;
  for (int c = 1; c < 256; ++c)
    if (IsTextSeparatorChar(static_cast<char>(c))) separators += static_cast<char>(c);
  EXPECT_EQ(separators, "*+,-./:;<=>\\`");
}

TEST(CharSets, BitLayoutAndText) {
  TOVDBCharSet set = TextToCharSet("cab\x01\xFF");
  EXPECT_EQ(set['a' >> 3], (1 << ('a' & 7)) | (1 << ('b' & 7)) | (1 << ('c' & 7)));
  EXPECT_EQ(set[0], 0x02);  // code 1 is bit 1 of byte 0
  EXPECT_EQ(set[31], 0x80);
  EXPECT_EQ(CharSetToText(set), "\x01" "abc\xFF");
  TOVDBCharSet withZero{};
  IncludeInCharSet(withZero, 0);
  EXPECT_EQ(CharSetToText(withZero), "");  // code 0 is never written
}

TEST(DisplayNames, PlanTermsAndSqlTypes) {
  EXPECT_EQ(OptimizeLevelName(1), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizeLevelName(3), "");
  EXPECT_EQ(JoinTypeName(2), "LEFT OUTER JOIN");
  EXPECT_EQ(SetOperationName(6), "EXCEPT ALL");
  EXPECT_EQ(SetOperationName(0), "");
  struct Case {
    int type, sub, size, scale;
    const char* name;
  } cases[] = {
      {FIELD_STRING, 0, 31, 0, "VARCHAR(30)"},
      {FIELD_STRING, SUBTYPE_FIXED, 11, 0, "CHAR(10)"},
      {FIELD_STRING, SUBTYPE_WIDE, 41, 0, "WIDECHAR(40)"},
      {FIELD_STRING, SUBTYPE_GUID, 39, 0, "GUID"},
      {FIELD_BLOB, SUBTYPE_MEMO, 8, 0, "MEMO"},
      {FIELD_BLOB, 0, 8, 0, "BLOB"},
      {FIELD_INTEGER, SUBTYPE_AUTOINC, 4, 0, "AUTOINC"},
      {FIELD_FLOAT, SUBTYPE_MONEY, 8, 0, "MONEY"},
      {FIELD_BCD, 0, 34, 2, "DECIMAL(0,2)"},
      {FIELD_BYTES, 0, 16, 0, "BYTES(16)"},
      {FIELD_VARBYTES, 0, 100, 0, "VARBYTES(100)"},
      {FIELD_LARGEINT, 0, 8, 0, "LARGEINT"},
      {13, 0, 8, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlTypeName(c.type, c.sub, c.size, c.scale), c.name) << c.name;
}

TEST(LangIds, PackAndUnpack) {
  EXPECT_EQ(MakeLangID(7, 1), 0x0407);
  EXPECT_EQ(PrimaryLangID(0x0807), 7);
  EXPECT_EQ(SubLangID(0x0807), 2);
}

TEST(Guid, RegistryFormAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 38u);
    EXPECT_THAT(g, testing::MatchesRegex("[{][0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}[}]"));
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace ov::dbengine
