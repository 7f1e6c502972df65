// The configuration's checks, lists and changes: the login and connection
// rules, first-match rights in list order, address lists, directories,
// the false answers of every operation, and the password of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dbengine/core/storage/os_file_access.h"
#include "tests/dbengine/server/server_test_support.h"

namespace ov::dbengine {
namespace {

namespace fs = std::filesystem;
using test::ServerConfigTest;

using Names = std::vector<std::string>;

// Exercises the configuration in memory: how names are ordered and matched, who may log in or
// connect, which rights a user gets, and what the operations answer when they refuse. The first
// tests use the list and the name functions directly; the others use the fixture's configuration,
// whose changes are written to its file at once. MakeConfig opens that file again, which shows
// what was saved, and an empty log shows that it could be read. Rights depend on the sorted order
// of the masks, so the ordering test is the ground for the later ones.
TEST(ServerConfigNames, SortedListsUseTheUpperCasedByteOrder) {
  TOVDBConfigList<int> list;
  // "bob" and "Bob" are the same name to the list; the first spelling is kept, and the loop does
  // not look at the refusal.
  for (const char* name : {"bob", "_under", "Alice", "*", "zed", "Bob"}) list.Add(name, 1);
  Names order;
  for (const auto& e : list.Entries()) order.push_back(e.Name);
  // "*" before letters, "_" after "Z" (upper-cased bytes), "Bob" refused as a
  // second "bob".
  EXPECT_EQ(order, (Names{"*", "Alice", "bob", "zed", "_under"}));
  // Lookups ignore the letter case but need the whole name, so "Alic" does not find "Alice".
  EXPECT_NE(list.Find("ALICE"), nullptr);
  EXPECT_EQ(list.Find("Alic"), nullptr);
  // A zero byte does not end a name.
  EXPECT_TRUE(list.Add(std::string("bob\0x", 5), 2));
  // The explicit length 5 keeps the zero and the X behind it, which a plain literal would cut off.
  // The entry stands beside "bob" as a name of its own.
  EXPECT_EQ(*list.Find(std::string("BOB\0X", 5)), 2);
  EXPECT_EQ(*list.Find("bob"), 1);
}

TEST(ServerConfigNames, MasksAndFileNames) {
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  };
  const Case cases[] = {
      {"", "*", true},           {"", "", false},           {"", "**", false},
      {"anything", "*", true},   {"Admin2", "ADMIN*", true}, {"xadmin", "ADMIN*", false},
      {"a.b.c", "a*c", true},    {"abd", "a*c", false},      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.50", "192.168.1.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.mask);
    EXPECT_EQ(MatchesNameMask(c.name, c.mask), c.matches);
  }
  EXPECT_EQ(ServerConfigFileName(""), "ovdbsrvr.scf");
  // An extension equal to ".scf" except for its letter case is put into lower case, while a
  // different one is kept and ".scf" is added after it.
  EXPECT_EQ(ServerConfigFileName("conf.SCF"), "conf.scf");
  EXPECT_EQ(ServerConfigFileName("conf.cfg"), "conf.cfg.scf");
  EXPECT_EQ(ServerConfigBackupFileName("/d/ovdbsrvr.scf"), "/d/ovdbsrvr.scb");
  // The backup's extension replaces ".scf", and is simply added where there is none.
  EXPECT_EQ(ServerConfigBackupFileName("/d/conf"), "/d/conf.scb");
  const std::string cwd = GetCurrentDirectoryText();
  EXPECT_EQ(ExpandServerDirectory("/srv/db/"), "/srv/db");
  // Backslashes count as separators, and a relative path is placed under the current directory. An
  // empty one gives that directory itself.
  EXPECT_EQ(ExpandServerDirectory("data\\sub"), cwd + "/data/sub");
  EXPECT_EQ(ExpandServerDirectory("./a/../b"), cwd + "/b");
  EXPECT_EQ(ExpandServerDirectory(""), cwd);
}

// The edge cases of the configuration, one block each.
TEST_F(ServerConfigTest, EdgeCases) {
  // The blocks share one configuration and run in order: the last one deletes the database that
  // the third one fills, so they cannot be moved freely.
  TOVDBServerConfiguration& c = *config_;
  {
    SCOPED_TRACE("letter case of user name and password");
    // User names ignore the letter case, passwords do not.
    EXPECT_TRUE(c.CheckLogin("admin", "Start-Pw1"));
    EXPECT_TRUE(c.CheckLogin("ADMIN", "Start-Pw1"));
    EXPECT_FALSE(c.CheckLogin("Admin", "start-pw1"));
    EXPECT_FALSE(c.CheckLogin("Admin", "Start-Pw"));
    EXPECT_FALSE(c.CheckLogin("Admin", "Start-Pw1 "));
    EXPECT_FALSE(c.CheckLogin("Admin", ""));
    // Ten bytes, the right password plus a zero. A comparison that stops at the zero would let it
    // in.
    EXPECT_FALSE(c.CheckLogin("Admin", std::string("Start-Pw1\0", 10)));
    EXPECT_FALSE(c.CheckLogin("nobody", "Start-Pw1"));
  }
  {
    SCOPED_TRACE("maximum connections 1");
    ASSERT_TRUE(c.AddUser("solo", "pw", 1, false, ""));
    EXPECT_TRUE(c.AddUserConnection("SOLO"));
    EXPECT_FALSE(c.AddUserConnection("solo"));
    // The first release takes the count from 1 to 0 and the second must leave it there. At -1, two
    // more connections would fit under the limit of 1, and the refusal after the next add would
    // fail.
    c.ReleaseUserConnection("solo");
    c.ReleaseUserConnection("solo");  // never below 0
    EXPECT_TRUE(c.AddUserConnection("solo"));
    EXPECT_FALSE(c.AddUserConnection("solo"));
    EXPECT_FALSE(c.AddUserConnection("nobody"));
  }
  {
    SCOPED_TRACE("first matching mask in list order");
    // Starts as true, so that the false below proves that the call has set it.
    bool failed = true;
    ASSERT_TRUE(c.AddDatabase("Faxes", "", "", failed));
    EXPECT_FALSE(failed);
    // Added first, yet listed second: "*" sorts before "ADMIN*" and therefore decides for Admin2
    // as well, who gets read and not the full rights.
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "ADMIN*", TOVDBServerConfiguration::AllRights));
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "*", RightRead));
    Names masks;
    ASSERT_TRUE(c.GetDatabaseUserNames("faxes", masks));
    EXPECT_EQ(masks, (Names{"*", "ADMIN*"}));
    EXPECT_EQ(c.GetDatabaseRights("Admin2", "Faxes"), RightRead);
    ASSERT_TRUE(c.DeleteDatabaseUser("Faxes", "*"));
    // With "*" gone, the next mask that fits takes over. clerk fits none and is left with 0.
    EXPECT_EQ(c.GetDatabaseRights("Admin2", "Faxes"), TOVDBServerConfiguration::AllRights);
    EXPECT_EQ(c.GetDatabaseRights("clerk", "Faxes"), 0u);
    // "*A" sorts before "*_A" only when the bytes are upper-cased.
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "*_A", RightBackup));
    ASSERT_TRUE(c.AddDatabaseUser("Faxes", "*A", RightInsert));
    // Both masks fit "x_a". Upper-cased, A is 0x41 and "_" is 0x5F, so "*A" comes first and gives
    // insert; with a lower-case a, 0x61, the order would turn round and give backup.
    EXPECT_EQ(c.GetDatabaseRights("x_a", "Faxes"), RightInsert);
  }
  {
    SCOPED_TRACE("allowed 192.168.*, blocked 192.168.1.5");
    TOVDBConfigSettings s = c.GetSettings();
    s.AllowedAddresses = {"192.168.*"};
    s.BlockedAddresses = {"192.168.1.5"};
    c.SetSettings(s);
    EXPECT_TRUE(c.IsAddressAllowed("192.168.1.6"));
    EXPECT_FALSE(c.IsAddressAllowed("192.168.1.5"));
    EXPECT_FALSE(c.IsAddressAllowed("10.0.0.1"));
    s.AllowedAddresses.clear();
    c.SetSettings(s);
    EXPECT_FALSE(c.IsAddressAllowed("192.168.1.6"));  // an empty allowed list admits nobody
  }
  {
    SCOPED_TRACE("a directory with forward slashes");
    const std::string dir = tmp_.path() + "/data/of/db";
    bool failed = true;
    ASSERT_TRUE(c.AddDatabase("Slashes", "", dir, failed));
    EXPECT_FALSE(failed);
    // Adding a database also creates its directory, with the missing folders above it.
    EXPECT_TRUE(fs::is_directory(dir));
    std::string description, stored, expanded;
    ASSERT_TRUE(c.GetDatabase("slashes", description, stored));
    EXPECT_EQ(stored, dir);
    ASSERT_TRUE(c.GetDatabaseDirectory("Admin", "Slashes", expanded));
    EXPECT_EQ(expanded, dir);
    // Written with backslashes: stored so, created and used with "/".
    const std::string windowsForm = tmp_.path() + "\\win\\db";
    ASSERT_TRUE(c.AddDatabase("Backslashes", "", windowsForm, failed));
    EXPECT_TRUE(fs::is_directory(tmp_.path() + "/win/db"));
    ASSERT_TRUE(c.GetDatabase("Backslashes", description, stored));
    EXPECT_EQ(stored, windowsForm);
    ASSERT_TRUE(c.GetDatabaseDirectory("Admin", "Backslashes", expanded));
    EXPECT_EQ(expanded, tmp_.path() + "/win/db");
    // Below a plain file no directory can be made: nothing changes.
    ov::test::WriteFile(Path("plain"), "x");
    // The flag tells the two refusals apart: true when the directory could not be made, false when
    // the name was already taken.
    EXPECT_FALSE(c.AddDatabase("Blocked", "", Path("plain") + "/db", failed));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(c.GetDatabase("Blocked", description, stored));
    EXPECT_FALSE(c.ModifyDatabase("Slashes", "new", Path("plain") + "/db", failed));
    EXPECT_TRUE(failed);
    // The failed modify must not have taken over the new description while leaving the directory
    // alone.
    ASSERT_TRUE(c.GetDatabase("Slashes", description, stored));
    EXPECT_EQ(stored, dir);
    EXPECT_EQ(description, "");
  }
  {
    SCOPED_TRACE("a deleted database takes its users");
    // The name is given in capitals, which deletes "Faxes" all the same.
    ASSERT_TRUE(c.DeleteDatabase("FAXES"));
    bool failed;
    ASSERT_TRUE(c.AddDatabase("Faxes", "", "", failed));
    // Filled beforehand, so that the empty result shows that the call clears the list and does not
    // just add to it.
    Names masks{"stale"};
    ASSERT_TRUE(c.GetDatabaseUserNames("Faxes", masks));
    EXPECT_TRUE(masks.empty());
    // If the old masks had stayed with the name, "*A" would still give insert here.
    EXPECT_EQ(c.GetDatabaseRights("x_a", "Faxes"), 0u);
  }
}

TEST_F(ServerConfigTest, SetPasswordIgnoresACaseOnlyChange) {
  config_->SetPassword("FILE PASSWORD");  // the current one in capitals
  ASSERT_TRUE(config_->AddUser("u1", "p", 5, false, ""));
  // The file opens with the lower-case spelling, so the change to capitals had no effect on it.
  // The user added in between proves that this is the newly written file and not an older one.
  auto same = MakeConfig("file password");
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_TRUE(same->CheckLogin("u1", "p"));

  config_->SetPassword("another one");
  ASSERT_TRUE(config_->AddUser("u2", "p", 5, false, ""));
  // The later add wrote the file under the new password. The same object moves from one key to the
  // other without being loaded again.
  auto other = MakeConfig("another one");
  EXPECT_TRUE(other->CheckLogin("u2", "p"));
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServerConfigTest, RightsDirectoriesAndProcedures) {
  TOVDBServerConfiguration& c = *config_;
  bool failed;
  ASSERT_TRUE(c.AddUser("clerk", "pw", 10, false, "front desk"));
  ASSERT_TRUE(c.AddDatabase("Open", "", tmp_.path(), failed));
  // Both databases use the same directory, so the differing answers below come from the rights
  // alone.
  ASSERT_TRUE(c.AddDatabase("Closed", "", tmp_.path(), failed));
  ASSERT_TRUE(c.AddDatabaseUser("Open", "clerk", RightRead | RightInsert));
  ASSERT_TRUE(c.AddDatabaseUser("Closed", "clerk", RightInsert));  // no RightRead
  std::string dir;
  EXPECT_TRUE(c.GetDatabaseDirectory("CLERK", "open", dir));
  EXPECT_EQ(dir, tmp_.path());
  dir = "untouched";
  // Insert without read is not enough to learn the directory, and a refusal leaves the caller's
  // text as it was.
  EXPECT_FALSE(c.GetDatabaseDirectory("clerk", "Closed", dir));
  EXPECT_EQ(dir, "untouched");
  EXPECT_TRUE(c.GetDatabaseDirectory("Admin", "Closed", dir));
  EXPECT_FALSE(c.GetDatabaseDirectory("Admin", "Missing", dir));
  EXPECT_EQ(c.GetDatabaseRights("clerk", "Closed"), RightInsert);
  EXPECT_EQ(c.GetDatabaseRights("clerk", "Missing"), 0u);
  // An administrator's rights are answered without looking for the database, so a missing one
  // still gives them all. GetDatabaseDirectory above does look, and refuses.
  EXPECT_EQ(c.GetDatabaseRights("admin", "Missing"), TOVDBServerConfiguration::AllRights);

  Names names;
  c.GetDatabaseNames("clerk", false, names);
  EXPECT_EQ(names, (Names{"Closed", "Open"}));
  // With true, the list holds just the databases the user may read, so "Closed" drops out for
  // clerk; an administrator sees both. Each call replaces the names of the one before.
  c.GetDatabaseNames("clerk", true, names);
  EXPECT_EQ(names, (Names{"Open"}));
  c.GetDatabaseNames("Admin", true, names);
  EXPECT_EQ(names, (Names{"Closed", "Open"}));

  ASSERT_TRUE(c.AddProcedure("Purge", "old rows"));
  ASSERT_TRUE(c.AddProcedure("Archive", ""));
  ASSERT_TRUE(c.AddProcedureUser("Purge", "cl*", ProcedureRightExecute));
  ASSERT_TRUE(c.AddProcedureUser("Archive", "*", 2));  // bit 1 is no execute right
  EXPECT_TRUE(c.CanExecuteProcedure("clerk", "purge"));
  EXPECT_FALSE(c.CanExecuteProcedure("clerk", "Archive"));
  EXPECT_TRUE(c.CanExecuteProcedure("Admin", "Archive"));
  // Being an administrator passes over the rights, but the procedure still has to exist.
  EXPECT_FALSE(c.CanExecuteProcedure("Admin", "Missing"));
  c.GetProcedureNames("clerk", true, names);
  EXPECT_EQ(names, (Names{"Purge"}));
  c.GetProcedureNames("clerk", false, names);
  EXPECT_EQ(names, (Names{"Archive", "Purge"}));

  EXPECT_TRUE(c.IsAdministrator("admin"));
  EXPECT_FALSE(c.IsAdministrator("clerk"));
  EXPECT_FALSE(c.IsAdministrator("nobody"));
  c.GetUserNames(names);
  EXPECT_EQ(names, (Names{"Admin", "clerk"}));
}

// Every operation that can answer false, each with its reason.
TEST_F(ServerConfigTest, FalseCases) {
  TOVDBServerConfiguration& c = *config_;
  bool failed;
  // One entry of each kind, so that the calls below can fail for a name already taken as well as
  // for a missing one. The duplicates are written in another letter case.
  ASSERT_TRUE(c.AddDatabase("Db", "", "", failed));
  ASSERT_TRUE(c.AddDatabaseUser("Db", "m", 1));
  ASSERT_TRUE(c.AddProcedure("P", ""));
  ASSERT_TRUE(c.AddProcedureUser("P", "m", 1));
  ASSERT_TRUE(c.AddEvent("E", "", {}));
  log_.Clear();
  // Taken after the setup; comparing it at the end shows that none of the refused calls left a
  // trace.
  const TOVDBConfigData before = c.Snapshot();

  std::string text, text2;
  bool flag;
  uint16_t number;
  uint32_t rights;
  Names list;
  TOVDBEventSchedule schedule;
  TDateTime lastRun;
  EXPECT_FALSE(c.AddUser("ADMIN", "x", 1, false, "")) << "the user exists";
  EXPECT_FALSE(c.ModifyUser("nobody", "x", 1, false, "")) << "no such user";
  EXPECT_FALSE(c.SetUserPassword("nobody", "x"));
  EXPECT_FALSE(c.DeleteUser("nobody"));
  EXPECT_FALSE(c.GetUser("nobody", text, text2, flag, number));
  EXPECT_FALSE(c.AddDatabase("db", "", "", failed)) << "the database exists";
  // A name already taken is no directory error, so the flag must stay false.
  EXPECT_FALSE(failed);
  EXPECT_FALSE(c.ModifyDatabase("Missing", "", "", failed));
  EXPECT_FALSE(c.DeleteDatabase("Missing"));
  EXPECT_FALSE(c.GetDatabase("Missing", text, text2));
  EXPECT_FALSE(c.AddDatabaseUser("Missing", "m", 1));
  EXPECT_FALSE(c.AddDatabaseUser("Db", "M", 1)) << "the mask exists";
  EXPECT_FALSE(c.ModifyDatabaseUser("Missing", "m", 1));
  // The database exists here and the mask does not, the second way in which the calls for database
  // users can fail.
  EXPECT_FALSE(c.ModifyDatabaseUser("Db", "other", 1));
  EXPECT_FALSE(c.DeleteDatabaseUser("Missing", "m"));
  EXPECT_FALSE(c.DeleteDatabaseUser("Db", "other"));
  EXPECT_FALSE(c.GetDatabaseUserRights("Missing", "m", rights));
  EXPECT_FALSE(c.GetDatabaseUserRights("Db", "other", rights));
  EXPECT_FALSE(c.GetDatabaseUserNames("Missing", list));
  EXPECT_FALSE(c.AddProcedure("p", ""));
  EXPECT_FALSE(c.ModifyProcedure("Missing", ""));
  EXPECT_FALSE(c.DeleteProcedure("Missing"));
  EXPECT_FALSE(c.GetProcedure("Missing", text));
  EXPECT_FALSE(c.AddProcedureUser("Missing", "m", 1));
  EXPECT_FALSE(c.AddProcedureUser("P", "M", 1));
  EXPECT_FALSE(c.ModifyProcedureUser("P", "other", 1));
  EXPECT_FALSE(c.DeleteProcedureUser("P", "other"));
  EXPECT_FALSE(c.GetProcedureUserRights("P", "other", rights));
  EXPECT_FALSE(c.GetProcedureUserNames("Missing", list));
  EXPECT_FALSE(c.AddEvent("e", "", {}));
  EXPECT_FALSE(c.ModifyEvent("Missing", "", {}));
  EXPECT_FALSE(c.DeleteEvent("Missing"));
  EXPECT_FALSE(c.GetEvent("Missing", text, schedule, lastRun, flag));
  EXPECT_FALSE(c.SetEventRunning("Missing", true));
  EXPECT_FALSE(c.SetEventCompleted("Missing"));
  EXPECT_EQ(c.Snapshot(), before);
  // A refused call leaves nothing to save and, by the next check, nothing in the log.
  EXPECT_FALSE(c.Changed());
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServerConfigTest, ChangesAreSavedAndReadBack) {
  TOVDBServerConfiguration& c = *config_;
  ASSERT_TRUE(c.AddUser("clerk", "pw", 10, false, "front desk"));
  ASSERT_TRUE(c.ModifyUser("clerk", "pw2", 3, true, "back office"));
  // Changes the password and nothing else: the limit of 3, the administrator flag and the
  // description below still come from ModifyUser.
  ASSERT_TRUE(c.SetUserPassword("CLERK", "pw3"));
  std::string password, description;
  bool admin = false;
  uint16_t max = 0;
  ASSERT_TRUE(c.GetUser("clerk", password, description, admin, max));
  EXPECT_EQ(password, "pw3");
  EXPECT_EQ(description, "back office");
  EXPECT_TRUE(admin);
  EXPECT_EQ(max, 3);

  TOVDBEventSchedule s;
  s.Kind = 5;
  s.Interval = 15;
  ASSERT_TRUE(c.AddEvent("Tick", "every quarter", s));
  const TDateTime start = platform::EncodeDateTime({2026, 5, 4, 10, 30, 0, 0});
  c.SetClock([&] { return start; });
  ASSERT_TRUE(c.SetEventRunning("tick", true));
  // Running is a run-time state, so starting an event leaves nothing to be saved.
  EXPECT_FALSE(c.Changed());
  // The clock moves on by one day before the event completes, so that the last run can be told
  // apart: it must be the start and not the end.
  c.SetClock([&] { return start + 1.0; });
  ASSERT_TRUE(c.SetEventCompleted("Tick"));
  ASSERT_TRUE(c.SetEventRunning("tick", false));
  s.Interval = 30;
  ASSERT_TRUE(c.ModifyEvent("Tick", "every half hour", s));
  TOVDBEventSchedule got;
  TDateTime lastRun = 0;
  // Set to the opposite of the expected answers, so that the checks cannot pass on values GetEvent
  // never wrote.
  bool running = true;
  ASSERT_TRUE(c.GetEvent("TICK", description, got, lastRun, running));
  EXPECT_EQ(got, s);
  EXPECT_EQ(description, "every half hour");
  EXPECT_EQ(lastRun, start);  // the start of the run, kept by the modify
  EXPECT_FALSE(running);

  auto reloaded = MakeConfig();
  EXPECT_TRUE(reloaded->CheckLogin("clerk", "pw3"));
  ASSERT_TRUE(reloaded->GetEvent("Tick", description, got, lastRun, running));
  // Compared for equality, since the time must come back from the file without rounding.
  EXPECT_EQ(lastRun, start);
  ASSERT_TRUE(c.DeleteUser("clerk"));
  // Every change is saved as it is made, the deletion too, so a fresh configuration no longer
  // knows the user.
  EXPECT_FALSE(MakeConfig()->CheckLogin("clerk", "pw3"));
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(ServerConfigTest, CheckTempDirectory) {
  TOVDBConfigSettings s = config_->GetSettings();
  EXPECT_EQ(s.TempDirectory, GetTempDirectory());
  s.TempDirectory = tmp_.path() + "/scratch/area";
  config_->SetSettings(s);
  // The missing directory is created with its parent, and the setting stays as it was.
  config_->CheckTempDirectory();
  EXPECT_TRUE(fs::is_directory(s.TempDirectory));
  EXPECT_EQ(config_->GetSettings().TempDirectory, s.TempDirectory);

  ov::test::WriteFile(Path("plain"), "x");
  // A path below a plain file, where no directory can be made. SetSettings takes it without
  // complaint; the check comes later.
  s.TempDirectory = Path("plain") + "/scratch";
  config_->SetSettings(s);
  config_->CheckTempDirectory();
  // The system's directory stands in for the unusable one in memory alone. The file keeps the
  // configured path, so the directory can be used again at a later start once it can be created.
  EXPECT_EQ(config_->GetSettings().TempDirectory, GetTempDirectory());
  EXPECT_FALSE(config_->Changed());
  EXPECT_EQ(MakeConfig()->GetSettings().TempDirectory, Path("plain") + "/scratch");  // not saved
}

}  // namespace
}  // namespace ov::dbengine
