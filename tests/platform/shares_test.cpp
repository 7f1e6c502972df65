#include "platform/shares.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"
#include "tests/support/user_shares.h"

namespace ov::platform {
namespace {

TEST(ShareInfo, ParsesEveryShareOfTheListing) {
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
  const auto shares = ParseUserShareInfo("[a]\nno equals sign\npath=/x=y\n[\n");
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].Path, "/x=y");
}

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
  for (const char* bad : {"", "-s", "a/b", "a\\b", "x;y", "a:b", "tab\there", "\xe4"})
    EXPECT_FALSE(IsValidShareName(bad)) << bad;
  EXPECT_FALSE(IsValidShareName(std::string(81, 'a')));
}

class UserSharesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetShareTool(shares_.Tool()); }
  void TearDown() override { SetShareTool({"net"}); }
  test::PrivateUserShares shares_;
  test::TempDir folder_;
};

TEST_F(UserSharesTest, ListsAndDeletesThroughNet) {
  ASSERT_TRUE(shares_.Add("OVSERVER3", folder_.path(), "S-1-1-0:F"));
  ASSERT_TRUE(shares_.Add("Second", folder_.path(), "S-1-1-0:R"));
  std::vector<UserShare> list;
  ASSERT_TRUE(ListUserShares(list));
  ASSERT_EQ(list.size(), 2u);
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
  EXPECT_FALSE(DeleteUserShare("--help"));
}

TEST_F(UserSharesTest, NoSharesIsAnEmptyList) {
  std::vector<UserShare> list{UserShare{"stale", "", "", ""}};
  ASSERT_TRUE(ListUserShares(list));
  EXPECT_TRUE(list.empty());
}

TEST(UserSharesWithoutNet, NothingCanBeListedOrDeleted) {
  test::TempDir dir;
  SetShareTool({dir / "no-such-net"});
  std::vector<UserShare> list;
  EXPECT_FALSE(ListUserShares(list));
  EXPECT_FALSE(DeleteUserShare("OVSERVER3"));
  SetShareTool({"net"});
}

}  // namespace
}  // namespace ov::platform
