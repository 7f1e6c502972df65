/*
 * Checks how a fax data folder is prepared and how shares on it are looked up, listed and removed.
 * The first fixture gives PrepareDataFolder a recording table object and its own options, then
 * compares the recorded calls, the files on disk and the ACLs that getfacl reports. The share
 * fixture adds three user shares through a private share tool. Both fixtures plug into
 * process-wide hooks, so what SetUp installs has to come out again in TearDown before the members
 * are destroyed.
 */
#include "foundation/state/data_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/using_ifax_table.h"
#include "platform/process.h"
#include "platform/shares.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_shares.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

// The text serves both as the entry in the call list and as the stem of the table file:
// TDataTable::Jobs gives jobs.ovdata.
const char* TableName(TDataTable t) {
  switch (t) {
    case TDataTable::IFaxLog: return "Table_iFaxLog";
    case TDataTable::FaxAgeTracking: return "Table_FaxAgeTracking";
    case TDataTable::RecvMemo: return "ovsrecvmemo";
    case TDataTable::CallerID: return "callerid";
    case TDataTable::IFaxJobs: return "iFaxJobs";
    case TDataTable::SRFaxOutTracking: return "ifax_srfax_outboxitemsupdated";
    case TDataTable::UsingIFax: return "USINGIFAX";
    case TDataTable::FailTable: return "Table_FailTable";
    case TDataTable::JobDetails: return "jobdetails";
    case TDataTable::ServerResubmits: return "ServerResubmits";
    case TDataTable::InBox: return "ovsrecv";
    case TDataTable::OutBox: return "ovssent";
    case TDataTable::Jobs: return "jobs";
    case TDataTable::Rejects: return "rejects";
    case TDataTable::Stats: return "ovstats";
    case TDataTable::Clients: return "clients";
    case TDataTable::ClientObj: return "clientobj";
    case TDataTable::SRFaxInRetrieved: return "ifax_srfax_inboxitemsretrieved";
  }
  return "?";
}

// Table classes that make a table file when it is missing and record each
// call, with the state of the folder's access at that moment where it matters.
class RecordingTables : public TDataFolderTables, public TUsingIFaxTable {
 public:
  explicit RecordingTables(std::string folder) : folder_(std::move(folder)) {}
  // The call is recorded before the file check, so calls grows on each run while created grows
  // just when the file was missing. That tells a repeated call from a new table.
  void CreateTable(TDataTable t) override {
    const std::string file = folder_ + "/" + TableName(t) + ".ovdata";
    calls.push_back(std::string(TableName(t)));
    if (!fs::exists(file)) {
      test::WriteFile(file, "table");
      created.push_back(TableName(t));
    }
  }
  void CreateArchiveInBox(const std::string& folder) override { calls.push_back("RecvArchive in " + folder); }
  void CreateArchiveOutBox(const std::string& folder) override { calls.push_back("SentArchive in " + folder); }
  void SyncClientsFromRegistry() override { calls.push_back("clients from the registry"); }
  void SyncDBServerUsers() override { calls.push_back("database server users"); }
  void SetIFaxEnabled(bool enabled) override {
    calls.push_back(enabled ? "IFAX_ENABLED true" : "IFAX_ENABLED false");
    if (failIFax) throw std::runtime_error("connection refused");
  }
  std::vector<std::string> calls;
  std::vector<std::string> created;
  bool failIFax = false;

 private:
  std::string folder_;
};

// getfacl's numeric listing; "" when it fails.
std::string Acl(const std::string& path) {
  const auto run = platform::RunProcess({"/usr/bin/getfacl", "--omit-header", "--numeric", "--absolute-names", path},
                                        std::chrono::seconds(10));
  return run.exitCode == 0 ? run.output : std::string();
}
// Looks for a named entry of the process's group, such as "group:1000:rw-" for gid 1000. The
// owning group's line is "group::" and default entries start with "default:", so neither matches.
// A failed getfacl gives an empty text and counts as not granted.
bool GroupGranted(const std::string& path) {
  return Acl(path).find("\ngroup:" + std::to_string(::getgid()) + ":rw") != std::string::npos;
}

class PrepareDataFolderTest : public test::TempEnvTest {
 protected:
  // The two folders are just paths here; PrepareDataFolder has to make them. One tables_ object is
  // installed for both interfaces, so their calls land in one list and the order between them can
  // be compared.
  void SetUp() override {
    TempEnvTest::SetUp();
    data_ = tmp_ / "Data";
    archive_ = tmp_ / "Archive";
    tables_ = std::make_unique<RecordingTables>(data_);
    SetDataFolderTables(tables_.get());
    SetUsingIFaxTable(tables_.get());
    options_.General_ArchivePath = archive_;
    options_.General_UseIFax = true;
    GlobalOptions = &options_;
    // A second archive path, apart from General_ArchivePath: the expected calls put the archive
    // tables in DefaultArchive, while the folder checked on disk is Archive.
    test::Put("Archives\\Default", "Archive Path", tmp_ / "DefaultArchive");
  }
  // The hooks hold plain pointers to tables_ and options_, which die with the fixture, so they are
  // cleared first.
  void TearDown() override {
    GlobalOptions = nullptr;
    SetDataFolderTables(nullptr);
    SetUsingIFaxTable(nullptr);
    TempEnvTest::TearDown();
  }
  std::string data_, archive_;
  std::unique_ptr<RecordingTables> tables_;
  TOptions options_;
};

TEST_F(PrepareDataFolderTest, CreatesFoldersAndTablesInItsOrder) {
  ASSERT_TRUE(PrepareDataFolder(data_));
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_TRUE(fs::is_directory(archive_));
  const std::vector<std::string> expected = {
      "Table_iFaxLog", "Table_FaxAgeTracking", "ovsrecvmemo", "callerid", "iFaxJobs",
      "ifax_srfax_outboxitemsupdated", "USINGIFAX", "Table_FailTable", "jobdetails", "ServerResubmits",
      "IFAX_ENABLED true", "ovsrecv", "ovssent", "jobs", "rejects",
      "RecvArchive in " + (tmp_ / "DefaultArchive"), "SentArchive in " + (tmp_ / "DefaultArchive"),
      "ovstats", "clients", "clients from the registry", "database server users", "clientobj",
      "ifax_srfax_inboxitemsretrieved"};
  EXPECT_EQ(tables_->calls, expected);
  // Of the 23 calls, five make no table file here: the flag, the two archive tables and the two
  // syncs.
  EXPECT_EQ(tables_->created.size(), 18u);
  EXPECT_TRUE(GroupGranted(data_));
  EXPECT_TRUE(GroupGranted(archive_));
  EXPECT_TRUE(GroupGranted(data_ + "/jobs.ovdata")) << "the files of the folder";
}

TEST_F(PrepareDataFolderTest, ACompleteFolderGetsNothingNew) {
  ASSERT_TRUE(PrepareDataFolder(data_));
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(data_)) before.push_back(e.path().filename());
  tables_->created.clear();
  ASSERT_TRUE(PrepareDataFolder(data_));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(data_)) after.push_back(e.path().filename());
  EXPECT_TRUE(tables_->created.empty());
  // directory_iterator gives no fixed order, so both lists are sorted before they are compared.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(PrepareDataFolderTest, NoSetPermissionsSparesOnlyTheDataFolderItself) {
  options_.Permissions_NoSetPermissions = true;
  ASSERT_TRUE(PrepareDataFolder(data_));
  EXPECT_FALSE(GroupGranted(data_));
  EXPECT_TRUE(GroupGranted(archive_)) << "the archive folder in the first step";
  EXPECT_TRUE(GroupGranted(data_ + "/clients.ovdata")) << "the files in the last step";
}

// SetIFaxEnabled throws at the 11th of the 23 calls. Reaching the last table shows that the
// exception is caught inside PrepareDataFolder and later steps still run.
TEST_F(PrepareDataFolderTest, AFailingOnlineServiceFlagIsLoggedAndTheRestIsDone) {
  tables_->failIFax = true;
  ASSERT_TRUE(PrepareDataFolder(data_));
  ASSERT_FALSE(tables_->calls.empty());
  EXPECT_EQ(tables_->calls.back(), "ifax_srfax_inboxitemsretrieved");
  EXPECT_TRUE(GroupGranted(data_));
}

// Just the TDataFolderTables hook is cleared; the TUsingIFaxTable hook still points at the same
// object, which is why the flag call remains in the list.
TEST_F(PrepareDataFolderTest, WithoutTableClassesOnlyTheFoldersAreMade) {
  SetDataFolderTables(nullptr);
  ASSERT_TRUE(PrepareDataFolder(data_));
  EXPECT_TRUE(fs::is_directory(data_));
  EXPECT_TRUE(fs::is_directory(archive_));
  EXPECT_EQ(tables_->calls, std::vector<std::string>{"IFAX_ENABLED true"});
}

// ---- shares ---------------------------------------------------------------------

class DataSharesTest : public ::testing::Test {
 protected:
  // Two shares lie on one path, and Elsewhere is stored with a trailing slash, so several hits and
  // slash differences are covered. In the access texts F and R grant and d denies.
  void SetUp() override {
    platform::SetShareTool(shares_.Tool());
    ASSERT_TRUE(shares_.Add("OVSERVER3", data_.path(), "S-1-1-0:F,S-1-5-32-544:R"));
    ASSERT_TRUE(shares_.Add("Elsewhere", other_.path() + "/", "S-1-1-0:d"));
    ASSERT_TRUE(shares_.Add("second", data_.path(), "S-1-1-0:R"));
  }
  void TearDown() override { platform::SetShareTool({"net"}); }
  test::PrivateUserShares shares_;
  test::TempDir data_, other_;
};

TEST_F(DataSharesTest, NamesIgnoreCaseAndPathsDoNot) {
  EXPECT_TRUE(ShareExists("ovserver3"));
  EXPECT_TRUE(ShareExists("OVSERVER3"));
  EXPECT_FALSE(ShareExists("nosuch"));
  EXPECT_EQ(SharePath("Ovserver3"), data_.path());
  EXPECT_EQ(SharePath("nosuch"), "");
  EXPECT_TRUE(ShareIsOnPath("ovserver3", data_.path() + "/"));
  EXPECT_TRUE(ShareIsOnPath("elsewhere", other_.path()));
  std::string upper = data_.path();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(ShareIsOnPath("OVSERVER3", upper)) << "Linux paths are case-sensitive";
  EXPECT_FALSE(ShareIsOnPath("OVSERVER3", other_.path()));

  // The old entry shows that the list is replaced, not added to. Sorting removes the listing order
  // from the comparison; capitals sort before small letters.
  StringList list{"stale"};
  ListSharesOfPath(data_.path() + "/", list);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (StringList{"OVSERVER3", "second"}));
  ListSharesOfPath("/nowhere", list);
  EXPECT_TRUE(list.empty());
}

// Removing an unknown share counts as success and leaves the three share files alone.
TEST_F(DataSharesTest, RemoveShareDeletesOnlyThatShare) {
  EXPECT_TRUE(RemoveShare("nosuch"));
  EXPECT_EQ(shares_.ShareFiles().size(), 3u) << "nothing changed";
  EXPECT_TRUE(RemoveShare("ELSEWHERE"));
  EXPECT_FALSE(ShareExists("Elsewhere"));
  EXPECT_TRUE(ShareExists("OVSERVER3"));
  EXPECT_TRUE(ShareExists("second"));
}

TEST_F(DataSharesTest, AccessEntriesOfAShare) {
  std::vector<TShareAccessEntry> list;
  bool allocated = false;
  // The result carries the share's stored spelling, not the one asked for. S-1-1-0 comes back as
  // Everyone, while S-1-5-32-544 stays a SID.
  ListShareAccess("ovserver3", list, allocated);
  EXPECT_TRUE(allocated);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Account, "Everyone");
  EXPECT_EQ(list[0].SecurityObjectName, "OVSERVER3");
  EXPECT_EQ(list[0].AccessType, "atAllowed");
  EXPECT_EQ(list[0].Group, "");
  EXPECT_EQ(list[0].Owner, "");
  EXPECT_EQ(list[1].Account, "S-1-5-32-544");
  EXPECT_EQ(list[1].AccessType, "atAllowed");

  // ListShareAccess appends, unlike ListSharesOfPath: two entries from before plus one make three.
  // A caller that wants one share's entries starts with an empty list.
  ListShareAccess("Elsewhere", list, allocated);
  ASSERT_EQ(list.size(), 3u) << "added to the list";
  EXPECT_EQ(list[2].AccessType, "atDenied");

  allocated = false;
  ListShareAccess("nosuch", list, allocated);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_FALSE(allocated);
}

// The tool path names a file that does not exist, so listing fails. RemoveShare then returns
// false, though an unknown share gives true when listing works. ListSharesOfPath still empties its
// list, but ListShareAccess leaves allocated alone, hence its start value true.
TEST(DataSharesWithoutNet, TheAnswersWhenSharesCannotBeListed) {
  test::TempDir dir;
  platform::SetShareTool({dir / "net"});
  EXPECT_FALSE(ShareExists("OVSERVER3"));
  EXPECT_EQ(SharePath("OVSERVER3"), "");
  EXPECT_FALSE(ShareIsOnPath("OVSERVER3", dir.path()));
  EXPECT_FALSE(RemoveShare("OVSERVER3"));
  StringList list{"stale"};
  ListSharesOfPath(dir.path(), list);
  EXPECT_TRUE(list.empty());
  std::vector<TShareAccessEntry> access;
  bool allocated = true;
  ListShareAccess("OVSERVER3", access, allocated);
  EXPECT_TRUE(access.empty());
  EXPECT_TRUE(allocated) << "left untouched";
  platform::SetShareTool({"net"});
}

}  // namespace
}  // namespace ov::foundation
