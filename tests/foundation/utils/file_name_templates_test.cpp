/*
 * Checks how fax files get their names from templates: which characters are removed, which tokens
 * each direction accepts, and how a real file is renamed without leaving its folder or replacing
 * another. The rename tests run on files in a temporary folder under a fixed locale, date and
 * time, so the resulting names can be written out in full. The rest covers the removal of
 * temporary table files and small text filters.
 */
#include "foundation/utils/file_name_templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "tests/support/locales.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {
namespace fs = std::filesystem;

// Everything up to the last slash is left alone, which is why the colon in "/fa:xes/" survives
// while the one in "a:b?.tif" goes.
TEST(FileNames, InvalidCharacters) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/faxes/a:b?.tif", "/faxes/ab.tif"},       // only the name part is cleaned
      {"/fa:xes/a<b>|\"c*.tif", "/fa:xes/abc.tif"},
      {"a\\b.tif", "ab.tif"},                      // a backslash is no separator here
      {"/in/", "/in/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripInvalidFileNameChars(c.path), c.expected) << c.path;

  char found = 0;
  // The text holds two invalid characters, and the first of them is the one reported.
  EXPECT_TRUE(FindInvalidFileNameChar("ab*c?", found));
  EXPECT_EQ(found, '*');
  EXPECT_FALSE(FindInvalidFileNameChar("", found));
  EXPECT_FALSE(FindInvalidFileNameChar("plain name.tif", found));
}

TEST(FileNames, TemplateChecks) {
  // The directions accept different tokens: $N passes for outgoing names and is refused for
  // incoming ones, and $R is the other way round.
  enum Direction { In, Out };
  struct Case {
    Direction dir;
    const char* tmpl;
    bool ok;
    // 1 stands for an invalid character and 2 for a word that is no accepted token, with the
    // culprit in offending. An empty template is refused with kind 0 and no culprit, the same
    // values as success, so only the return value tells whether a template is valid.
    int kind;
    const char* offending;
  } cases[] = {
      {Out, "$D $T $N", true, 0, ""},
      {Out, "$D $X", false, 2, "$X"},
      {Out, "Fax*$D", false, 1, "*"},
      {Out, "", false, 0, ""},
      {In, "$N", false, 2, "$N"},
      {In, "$C", false, 2, "$C"},
      {Out, "$R", false, 2, "$R"},
      {In, "$R $Y $E $P", true, 0, ""},
      {In, "Fax$D", true, 0, ""},          // a glued token passes unexamined
      {In, "$D-$T", false, 2, "$D-$T"},    // one unknown word
      {In, "$d", false, 2, "$d"},          // tokens are case-sensitive
      {In, "$F  $D", true, 0, ""},         // two blanks give an empty word
      {Out, "a/b $F", false, 1, "/"},
  };
  for (const auto& c : cases) {
    // Neither start value occurs in the table, so a row fails if the check leaves one of its
    // outputs unwritten.
    int kind = -1;
    std::string offending = "x";
    const bool ok = c.dir == In ? ValidateIncomingNameTemplate(c.tmpl, kind, offending)
                                : ValidateOutgoingNameTemplate(c.tmpl, kind, offending);
    EXPECT_EQ(ok, c.ok) << c.tmpl;
    EXPECT_EQ(kind, c.kind) << c.tmpl;
    EXPECT_EQ(offending, c.offending) << c.tmpl;
  }
}

class RenameByTemplateTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The locale has to be in place before the settings are loaded, because the date pattern is
    // taken from it at that moment.
    locale_ = std::make_unique<test::ScopedLocale>(test::kGermanLocale);  // short date dd/mm/yyyy
    ASSERT_TRUE(locale_->ok());
    platform::LoadGlobalFormatSettings();
    folder_ = tmp_ / "In";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The locale goes first. Loading the settings while it is still active would carry the German
    // formats into later tests.
    locale_.reset();
    platform::LoadGlobalFormatSettings();
    TempEnvTest::TearDown();
  }
  // The content lets a test see that the fax itself was moved and not an empty file created under
  // the new name.
  std::string NewFax(const std::string& name) {
    std::string file = folder_ + "/" + name;
    test::WriteFile(file, "fax");
    return file;
  }
  std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
  // Here f fills $F and y fills $Y. The start value "unset" shows that RenameByTemplate reports a
  // path even when it cannot rename.
  std::string Rename(const std::string& file, std::string_view tmpl, std::string_view f, std::string_view y = "",
                     int pages = 1) {
    std::string newName = "unset";
    RenameByTemplate(file, tmpl, "", newName, pages, y, f, "", time_, date_);
    return newName;
  }

  std::unique_ptr<test::ScopedLocale> locale_;
  std::string folder_;
  platform::TDateTime date_ = platform::EncodeDate(2024, 12, 31);
  // The seconds never show: $T turns 14:05:09 into 14-05. As in the date, the usual separator is
  // replaced by a hyphen.
  platform::TDateTime time_ = platform::EncodeTime(14, 5, 9, 0);
};

// Three faxes lead to the same name. The first gets it plain, the next ones get _1 and _2 before
// the extension, so no earlier fax is overwritten.
TEST_F(RenameByTemplateTest, FillsTheTokensAndCountsUpExistingNames) {
  const std::string expected = folder_ + "/555 0100 31-12-2024.tif";
  EXPECT_EQ(Rename(NewFax("0001.tif"), "$F $D", "555 0100"), expected);
  EXPECT_EQ(test::ReadFile(expected), "fax");
  EXPECT_EQ(Rename(NewFax("0002.tif"), "$F $D", "555 0100"), folder_ + "/555 0100 31-12-2024_1.tif");
  EXPECT_EQ(Rename(NewFax("0003.tif"), "$F $D", "555 0100"), folder_ + "/555 0100 31-12-2024_2.tif");

  EXPECT_EQ(Rename(NewFax("0004.tif"), "$Y $N $P $T", "", "Station", 3), folder_ + "/Station 3 3 14-05.tif");
  // $E is not replaced by RenameByTemplate and stays in the name as text.
  EXPECT_EQ(Rename(NewFax("0005.tif"), "Fax $E", ""), folder_ + "/Fax $E.tif");
  EXPECT_EQ(Rename(NewFax("0006.tif"), "$F", "M\xFCller"), folder_ + "/M\xC3\xBCller.tif");  // UTF-8 on disk
  // Six faxes went in and six names are there, so no rename replaced another file.
  EXPECT_EQ(Names(folder_).size(), 6u);
}

// On failure the reported name is the old path, so the caller still holds a path that fits the
// state on disk.
TEST_F(RenameByTemplateTest, AFileThatCannotBeRenamedKeepsItsName) {
  const std::string missing = folder_ + "/missing.tif";
  EXPECT_EQ(Rename(missing, "$F", "x"), missing);
  const std::string noExt = NewFax("fax");
  // The missing extension matters: with .tif the name would be "...tif", which is an ordinary file
  // name and no way to the parent folder.
  EXPECT_EQ(Rename(noExt, "$F", ".."), noExt);  // ".." would name the parent folder
  EXPECT_TRUE(fs::exists(noExt));
}

// Values filled into a template come from outside, so separators, dots and control characters in
// them must not steer the path. Each result has to exist, lie directly in the folder and hold none
// of the listed characters.
TEST_F(RenameByTemplateTest, HostileValuesStayInsideTheFolder) {
  const std::set<std::string> parentBefore = Names(tmp_.path());
  const char* hostile[] = {
      "/../../escape", "..\\..\\escape", "../escape", "..", "a/b", "sub/../../x", "line\nbreak\r", "\x01..\x7F/",
  };
  int n = 0;
  for (const char* f : hostile) {
    const std::string file = NewFax("h" + std::to_string(n++) + ".tif");
    const std::string result = Rename(file, "$F", f);
    EXPECT_EQ(fs::path(result).parent_path().string(), folder_) << f;
    EXPECT_TRUE(fs::exists(result)) << f;
    EXPECT_EQ(fs::path(result).filename().string().find_first_of("/\\:\n\r\x01"), std::string::npos) << f;
  }
  // Also a template with separators of its own cannot leave the folder.
  const std::string result = Rename(NewFax("t.tif"), "../../$F", "x");
  EXPECT_EQ(fs::path(result).parent_path().string(), folder_);
  EXPECT_EQ(Names(tmp_.path()), parentBefore);  // nothing appeared beside the folder
  // One file for each value plus t.tif: even a value such as ".." that leaves little to build a
  // name from loses no fax and overwrites none.
  EXPECT_EQ(Names(folder_).size(), std::size(hostile) + 1);
}

// TemplatePath keeps folder and extension of the first path and swaps the name between them.
// FileBaseName cuts at the last dot of the name part only, so "a.b.tif" gives "a.b" and the dot in
// the folder "/in.x" does not count.
TEST(FileNames, TemplatePathAndBaseName) {
  EXPECT_EQ(TemplatePath("/in/0001.tif", "new"), "/in/new.tif");
  EXPECT_EQ(TemplatePath("0001.tif", "new"), "new.tif");  // no folder: none is added
  EXPECT_EQ(TemplatePath("/in/0001", "new"), "/in/new");
  EXPECT_EQ(FileBaseName("/in/a.b.tif"), "a.b");
  EXPECT_EQ(FileBaseName("12345.ovdata"), "12345");
  EXPECT_EQ(FileBaseName("/in/.ovdata"), "");
  EXPECT_EQ(FileBaseName("/in.x/name"), "name");
}

class DeleteTemporaryTableFilesTest : public test::TempEnvTest {};

// A file goes only if its name is all digits and its extension is one of the table extensions in
// any case, as "3.OVIDX" shows. "12a.ovidx" fails the first condition and "99.txt" the second.
TEST_F(DeleteTemporaryTableFilesTest, DeletesOnlyAllDigitTables) {
  for (const char* name : {"12345.ovdata", "77.ovblb", "3.OVIDX", "jobs.ovdata", "12a.ovidx", "99.txt", "ovsrecv.ovblb"})
    test::WriteFile(tmp_ / name, "x");
  DeleteTemporaryTableFiles(tmp_.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp_.path()))
    if (e.is_regular_file()) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"jobs.ovdata", "12a.ovidx", "99.txt", "ovsrecv.ovblb"}));
  DeleteTemporaryTableFiles(tmp_ / "no such folder");  // nothing to do, no error
}

TEST(SmallTexts, FiltersAndMarkers) {
  EXPECT_EQ(DigitsOnly("+1 (555) 0100-x"), "15550100");
  // The lower-case w is dropped although the capital W in the next line is kept, so the filter
  // distinguishes case.
  EXPECT_EQ(DialStringChars("9,(555) 0100w"), "9,5550100");
  EXPECT_EQ(DialStringChars("!;@W\r\nATH"), "!;@W");
  EXPECT_TRUE(TextInArray("modem", {"Fax", "MODEM"}));
  EXPECT_FALSE(TextInArray("mod", {"Fax", "MODEM"}));
  EXPECT_FALSE(TextInArray("\xE4", {"\xC4"}));  // only A to Z fold
  EXPECT_TRUE(TextInArrayExact("MODEM", {"Fax", "MODEM"}));
  EXPECT_FALSE(TextInArrayExact("modem", {"Fax", "MODEM"}));
  // A marker starts with "<fwd_" in any case and ends with its first ">", which must be the last
  // character. Nothing is required between the two, as "<FWD_>" shows.
  EXPECT_TRUE(IsForwardedMarker("<fwd_123>"));
  EXPECT_TRUE(IsForwardedMarker("<FWD_>"));
  EXPECT_FALSE(IsForwardedMarker("<fwd_123>x"));
  EXPECT_FALSE(IsForwardedMarker("<fwd_123>>"));
  EXPECT_FALSE(IsForwardedMarker("<fwd_123"));
  EXPECT_FALSE(IsForwardedMarker("fwd_1>"));
  TModemSet set;
  set.set(2).set(5);
  EXPECT_EQ(ModemSetToText(set), "[2,5]");
  EXPECT_EQ(ModemSetToText(TModemSet().set(32)), "[32]");
  EXPECT_EQ(IntToFloat(7), 7.0);
}

}  // namespace
}  // namespace ov::foundation
