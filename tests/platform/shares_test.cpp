#include "platform/shares.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"
#include "tests/support/user_shares.h"

namespace ov::platform {
namespace {

TEST(ShareInfo, ParsesEveryShareOfTheListing) {
  // The sample mixes the shapes to be accepted: an empty comment, a path with a space, and one
  // line ending in CR LF, whose CR must not end up in the path. The access list is kept as text,
  // with its trailing comma.
  const auto shares = ParseUserShareInfo(
      "[OVSERVER3]\npath=/srv/fax/Data\ncomment=fax data\nusershare_acl=S-1-1-0:F,S-1-5-32-544:R,\nguest_ok=n\n\n"
      "[other]\npath=/home/a b\r\ncomment=\nusershare_acl=S-1-1-0:D,\n");
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].Name, "OVSERVER3");
  EXPECT_EQ(shares[0].Path, "/srv/fax/Data");
  EXPECT_EQ(shares[0].Comment, "fax data");
  EXPECT_EQ(shares[0].Acl, "S-1-1-0:F,S-1-5-32-544:R,");
  EXPECT_EQ(shares[1].Name, "other");
  EXPECT_EQ(shares[1].Path, "/home/a b");
  EXPECT_EQ(shares[1].Acl, "S-1-1-0:D,");
}

TEST(ShareInfo, SkipsWhatItDoesNotUnderstand) {
  EXPECT_TRUE(ParseUserShareInfo("path=/before/any/section\n").empty());
  // Only the first equals sign separates key and value, so "path=/x=y" gives "/x=y". The line
  // without one is skipped, and the lone "[" neither starts a share nor disturbs the one before
  // it.
  const auto shares = ParseUserShareInfo("[a]\nno equals sign\npath=/x=y\n[\n");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Path, "/x=y");
}

// Access letters come back in upper case, and a trailing comma adds no entry. In the fourth row
// every entry is malformed and dropped: an unknown letter, an empty account, no access at all, and
// two letters where one is due.
TEST(ShareInfo, AccessListEntries) {
  struct Case {
    const char* acl;
    std::vector<std::pair<std::string, char>> expected;
  } cases[] = {
      {"S-1-1-0:F,", {{"S-1-1-0", 'F'}}},
      {"S-1-1-0:r,S-1-5-32-544:d", {{"S-1-1-0", 'R'}, {"S-1-5-32-544", 'D'}}},
      {"DOMAIN\\user:F,Everyone:R,", {{"DOMAIN\\user", 'F'}, {"Everyone", 'R'}}},
      {"S-1-1-0:X,:F,S-1-1-0,S-1-1-0:FF,", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, char>> got;
    for (const auto& ace : ParseShareAcl(c.acl)) got.emplace_back(ace.Account, ace.Access);
    EXPECT_EQ(got, c.expected) << c.acl;
  }
}

TEST(ShareInfo, ShareNamesNetMayBeGiven) {
  for (const char* good : {"OVSERVER3", "fax data", "a-b_c.d"}) EXPECT_TRUE(IsValidShareName(good)) << good;
  // Refused are the empty name, a leading dash that `net` would take for an option, separators, a
  // control character and a byte outside ASCII.
  for (const char* bad : {"", "-s", "a/b", "a\\b", "x;y", "a:b", "tab\there", "\xe4"})
    EXPECT_FALSE(IsValidShareName(bad)) << bad;
  EXPECT_FALSE(IsValidShareName(std::string(81, 'a')));
}

// Both members are built before SetUp and destroyed after TearDown, so the tool never refers to a
// private setup that is already gone.
class UserSharesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShareTool(shares_.Tool()); }
  void TearDown() override { SetShareTool({"net"}); }
  test::PrivateUserShares shares_;
  test::TempDir folder_;
};

TEST_F(UserSharesTest, ListsAndDeletesThroughNet) {
  // These shares are made through the test helper, so listing and deleting are checked without
  // relying on AddUserShare.
  ASSERT_TRUE(shares_.Add("OVSERVER3", folder_.path(), "S-1-1-0:F"));
  ASSERT_TRUE(shares_.Add("Second", folder_.path(), "S-1-1-0:R"));
  std::vector<UserShare> list;
  ASSERT_TRUE(ListUserShares(list));
  ASSERT_EQ(list.size(), 2u);
  // Collected by name because the order of the listing is not part of what is checked. The comma
  // at the end of each list is not in the text given to Add.
  std::map<std::string, std::string> acls;
  for (const auto& share : list) {
    EXPECT_EQ(share.Path, folder_.path());
    acls[share.Name] = share.Acl;
  }
  EXPECT_EQ(acls, (std::map<std::string, std::string>{{"OVSERVER3", "S-1-1-0:F,"}, {"Second", "S-1-1-0:R,"}}));

  EXPECT_TRUE(DeleteUserShare("Second"));
  ASSERT_TRUE(ListUserShares(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "OVSERVER3");
  EXPECT_FALSE(DeleteUserShare("nosuch"));
  // Starts with a dash, so it could be read as an option instead of a share to delete.
  EXPECT_FALSE(DeleteUserShare("--help"));
}

TEST_F(UserSharesTest, NoSharesIsAnEmptyList) {
  // The old entry shows that the list is replaced, not appended to, even when there is nothing to
  // put in it.
  std::vector<UserShare> list{UserShare{"stale", "", "", ""}};
  ASSERT_TRUE(ListUserShares(list));
  EXPECT_TRUE(list.empty());
}

TEST_F(UserSharesTest, AddingReplacesTheShareOfThatName) {
  test::TempDir other;
  // Added in lower case with another path and access list. The later call in upper case must
  // replace all of that and leave a single share, since share names ignore case; the file keeps
  // its lower-case name.
  ASSERT_TRUE(shares_.Add("ovserver3", other.path(), "S-1-1-0:R,S-1-5-32-544:F"));
  std::string error;
  ASSERT_TRUE(AddUserShare("OVSERVER3", folder_.path(), "fax data", {{"S-1-1-0", 'F'}}, false, &error)) << error;
  std::vector<UserShare> list;
  ASSERT_TRUE(ListUserShares(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, folder_.path());
  EXPECT_EQ(list[0].Comment, "fax data");
  EXPECT_EQ(list[0].Acl, "S-1-1-0:F,");
  EXPECT_EQ(shares_.ShareFiles(), std::vector<std::string>{"ovserver3"});

  // The private smb.conf allows no guests, so asking for them reaches net and is refused.
  EXPECT_FALSE(AddUserShare("Second", folder_.path(), "", {{"S-1-1-0", 'R'}}, true, &error));
  EXPECT_NE(error.find("guest_ok=y requested"), std::string::npos) << error;
  ASSERT_TRUE(AddUserShare("Second", folder_.path(), "", {{"S-1-1-0", 'R'}, {"S-1-5-32-544", 'D'}}, false, &error))
      << error;
  ASSERT_TRUE(ListUserShares(list));
  ASSERT_EQ(list.size(), 2u);
  // Either entry may come first, so the one named "Second" is picked before its access list is
  // compared.
  EXPECT_EQ(list[0].Name == "Second" ? list[0].Acl : list[1].Acl, "S-1-1-0:R,S-1-5-32-544:D,");
}

TEST_F(UserSharesTest, NetsReasonIsGivenWhenItRefuses) {
  std::string error;
  // The folder does not exist, so the command runs and refuses; its message must reach the caller
  // as a single line.
  EXPECT_FALSE(AddUserShare("OVSERVER3", folder_ / "missing", "", {{"S-1-1-0", 'F'}}, false, &error));
  EXPECT_NE(error.find("cannot stat path " + (folder_ / "missing")), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  // Names need smbd to become SIDs.
  EXPECT_FALSE(AddUserShare("OVSERVER3", folder_.path(), "", {{"Everyone", 'F'}}, false, &error));
  EXPECT_NE(error.find("Everyone"), std::string::npos) << error;
  EXPECT_TRUE(shares_.ShareFiles().empty());

  // The third word of the tool's command line is a path, and the usershares folder lies next to
  // it. Removing that folder makes both adding and listing fail.
  const std::string shareFolder = std::filesystem::path(shares_.Tool()[2]).parent_path() / "usershares";
  std::filesystem::remove_all(shareFolder);
  EXPECT_FALSE(AddUserShare("OVSERVER3", folder_.path(), "", {{"S-1-1-0", 'F'}}, false, &error));
  // net gives this reason on two lines; it comes back as one.
  EXPECT_NE(error.find("cannot open usershare directory " + shareFolder +
                       ". Error No such file or directory Please ask"),
            std::string::npos)
      << error;
  std::vector<UserShare> list;
  EXPECT_FALSE(ListUserShares(list, &error));
  EXPECT_NE(error.find("cannot open usershare directory"), std::string::npos) << error;
}

TEST(UserSharesArguments, WhatNetCouldMisreadIsRefusedBeforeItRuns) {
  test::TempDir dir;
  // With `sh -c`, the first word after the script becomes $0, here the marker. Whatever
  // AddUserShare appends arrives as $1 and up, which the script ignores.
  const std::string marker = dir / "ran";
  // Stands in for net: any run leaves the marker.
  SetShareTool({"sh", "-c", "touch \"$0\"", marker});
  const std::vector<ShareAce> everyone{{"S-1-1-0", 'F'}};
  // Each row spoils one argument: the name, the path, the comment or the access list. An account
  // such as "S-1-1-0:F,S-1-5-32-544" would turn one entry into two once written into the list, and
  // a line break in the path could start a section of its own.
  struct Case {
    std::string name, path, comment;
    std::vector<ShareAce> access;
  } refused[] = {
      {"", dir.path(), "", everyone},
      {"-s", dir.path(), "", everyone},
      {"a/b", dir.path(), "", everyone},
      {"x;y", dir.path(), "", everyone},
      {"OVSERVER3", "-s/etc/smb.conf", "", everyone},
      {"OVSERVER3", "--help", "", everyone},
      {"OVSERVER3", "", "", everyone},
      {"OVSERVER3", dir.path() + "\n[global]", "", everyone},
      {"OVSERVER3", dir.path(), "-d10", everyone},
      {"OVSERVER3", dir.path(), "", {}},
      {"OVSERVER3", dir.path(), "", {{"S-1-1-0", 'X'}}},
      {"OVSERVER3", dir.path(), "", {{"S-1-1-0:F,S-1-5-32-544", 'F'}}},
      {"OVSERVER3", dir.path(), "", {{"-S-1-1-0", 'F'}}},
  };
  for (const auto& c : refused) {
    std::string error;
    EXPECT_FALSE(AddUserShare(c.name, c.path, c.comment, c.access, false, &error)) << c.name << " " << c.path;
    EXPECT_FALSE(error.empty());
    // Checked after every row, so the first one that gets as far as running the tool is the one
    // named in the failure.
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name << " " << c.path << " " << c.comment;
  }
  // The same tool does run for a sound call.
  EXPECT_TRUE(AddUserShare("OVSERVER3", dir.path(), "fax data", everyone, false));
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Set back by hand, as this test does not use the fixture whose TearDown does it.
  SetShareTool({"net"});
}

TEST(UserSharesWithoutNet, NothingCanBeListedOrDeleted) {
  test::TempDir dir;
  SetShareTool({dir / "no-such-net"});
  std::vector<UserShare> list;
  // Called here without an error string, which is optional; the later calls pass one and compare
  // the text.
  EXPECT_FALSE(ListUserShares(list));
  EXPECT_FALSE(DeleteUserShare("OVSERVER3"));
  std::string error;
  EXPECT_FALSE(ListUserShares(list, &error));
  EXPECT_EQ(error, "cannot start net usershare info");
  EXPECT_FALSE(AddUserShare("OVSERVER3", dir.path(), "", {{"S-1-1-0", 'F'}}, false, &error));
  EXPECT_EQ(error, "cannot start net usershare add");
  SetShareTool({"net"});
}

}  // namespace
}  // namespace ov::platform
