/*
 * Tests the traces by which the server shows and reads its run state: its marker file, the log-in
 * files and sessions that tell who is online, settings taken over from a prior version, orphan
 * client objects, the lock shortcut and the workers' busy flags. Most tests put files under tmp_,
 * call one function and check its result or the files left. The database server state, the
 * installed sessions, GlobalOptions and the worker flags are global, so the tests that set them
 * also put them back.
 */
#include "foundation/state/run_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/pass_man.h"
#include "foundation/utils/device_facts.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

class RunStateTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The functions under test are not given this folder; they find it through the stored Data
    // Path, which one test below blanks.
    data_ = test::MakeDataFolder(tmp_);
  }
  std::string data_;
};

TEST_F(RunStateTest, TheMarkerLine) {
  // 17 December 2026, 08:30:05: minutes after the hours, months first.
  const TDateTime when = platform::EncodeDate(2026, 12, 17) + platform::EncodeTime(8, 30, 5, 0);
  // The parts all differ, so a swap shows: month 12 cannot pass for day 17 or for minute 30.
  EXPECT_EQ(ServerLoginLine(when), "Created: 12-17-2026 08:30:05");
}

TEST_F(RunStateTest, TheMarkerFileIsNamedByTheWorkstation) {
  const std::string file = data_ + "/" + GetWorkstationName() + "HOST.login";
  EXPECT_EQ(ServerLoginFileName(), file);
  CreateServerLoginFile();
  const std::string text = test::ReadFile(file);
  // The time is the current one, so only its shape can be tested. regex_match must fit the whole
  // text, which also proves that there is one line and that it ends in CR LF.
  EXPECT_TRUE(std::regex_match(text, std::regex("Created: \\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\r\n"))) << text;
  DeleteServerLoginFile();
  EXPECT_FALSE(fs::exists(file));
  DeleteServerLoginFile();  // a missing marker is no error
}

TEST_F(RunStateTest, WithoutADataPathThereIsNoMarker) {
  // Joined to an empty path, the marker name would land in the root of the file system, which is
  // where the last check looks.
  test::Put("General", "Data Path", "");
  EXPECT_EQ(ServerLoginFileName(), "");
  CreateServerLoginFile();
  EXPECT_FALSE(fs::exists("/" + GetWorkstationName() + "HOST.login"));
}

class FakeSessions : public TDBServerSessions {
 public:
  int SessionCount() override { return static_cast<int>(sessions.size()); }
  // Session numbers start at 1, so number n reads entry n - 1. Outside 1 to SessionCount() it
  // returns false and leaves user and address untouched.
  bool SessionInfo(int n, std::string& user, std::string& address) override {
    if (n < 1 || n > SessionCount()) return false;
    user = sessions[static_cast<size_t>(n - 1)].first;
    address = sessions[static_cast<size_t>(n - 1)].second;
    return true;
  }
  std::vector<std::pair<std::string, std::string>> sessions;
};

TEST_F(RunStateTest, AClientIsOnlineByItsLogInFile) {
  test::WriteFile(data_ + "/ALPHA.login", "");
  test::WriteFile(tmp_ / "outside.login", "");
  // This file does exist below the data folder, so the false for sub/inner shows that a name with
  // a folder part is refused, not merely that nothing was found.
  test::WriteFile(data_ + "/sub/inner.login", "");
  struct Case {
    const char* client;
    bool online;
  } cases[] = {
      {"ALPHA", true},
      {"beta", false},
      {"../outside", false},
      {"sub/inner", false},
      {"sub\\inner", false},
      {"..", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsClientOnline(c.client), c.online) << c.client;
}

TEST_F(RunStateTest, AClientIsOnlineByItsDatabaseServerSession) {
  FakeSessions sessions;
  // The client name is matched without regard to case, so "fax client on gamma" answers for GAMMA.
  // DELTA has a session too, but its empty address keeps it offline.
  sessions.sessions = {{"FAX SERVER ON HOST", "10.0.0.1"}, {"fax client on gamma", "10.0.0.7"}, {"FAX CLIENT ON DELTA", ""}};
  SetDBServerSessions(&sessions);
  DBServerState = 1;
  EXPECT_TRUE(IsClientOnline("GAMMA"));
  EXPECT_FALSE(IsClientOnline("DELTA")) << "a session without an address";
  DBServerState = 2;
  EXPECT_FALSE(IsClientOnline("GAMMA")) << "the local data folder is used";
  // sessions is a local of this test, so the installed pointer must be cleared before it goes out
  // of scope.
  DBServerState = 0;
  SetDBServerSessions(nullptr);
}

TEST_F(RunStateTest, TheVersion2SettingsFileInTheDataFolders) {
  const std::string first = tmp_ / "share1", second = tmp_ / "share2";
  // The text is full of near misses: a comment, a DataPath in another section, and the right key
  // in lower case with blanks around key and value. Only the trimmed value under [Settings] may
  // come back.
  test::WriteFile(second + "/Orvane Fax Server/ovserver2.ini",
                  "; written by version 2\r\n[Other]\r\nDataPath=wrong\r\n[Settings]\r\n  datapath = D:\\Fax\\Data \r\n");
  {
    // The variable is a colon-separated list searched in order. share1 holds no such file and
    // "relative" is no absolute path, so the search has to go on to share2.
    ScopedEnv dirs("XDG_DATA_DIRS", (first + ":relative:" + second).c_str());
    EXPECT_EQ(FindPriorVersionIni(), second + "/Orvane Fax Server/ovserver2.ini");
    EXPECT_EQ(ReadPriorVersionDataPath(), "D:\\Fax\\Data");
  }
  ScopedEnv dirs("XDG_DATA_DIRS", first.c_str());
  EXPECT_EQ(FindPriorVersionIni(), "");
  EXPECT_EQ(ReadPriorVersionDataPath(), "");
}

// The first match in the section wins, outer blanks are trimmed and inner ones kept, and whatever
// is not found gives the default "-". A header without its closing bracket opens no section, so
// the key below it is not found.
TEST(IniValues, SectionsAndKeysIgnoreCase) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[settings]\nDataPath=C:\\Data", "C:\\Data"},
      {"[SETTINGS]\nDATAPATH = x y \n", "x y"},
      {"[settings]\nOther=1\n[more]\nDataPath=no", "-"},
      {"DataPath=before any section", "-"},
      {"[settings\nDataPath=unclosed", "-"},
      {"[settings]\n;DataPath=comment", "-"},
      {"[settings]\nDataPath=first\nDataPath=second", "first"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(IniValue(c.text, "settings", "DataPath", "-"), c.expected) << c.text;
}

TEST_F(RunStateTest, AnImportedPasswordIsEncipheredAgainWithTheCurrentKey) {
  TPassMan version2;
  // With no cipher key stored in the registry yet, this is the key that ReencipherImportedPassword
  // has to fall back on for the first password.
  version2.SetCipherKey("{pxwo}");
  const std::string stored = version2.EncryptPassword("secret pw");
  EXPECT_EQ(ReencipherImportedPassword(stored), "") << "no settings object";
  TOptions options;
  GlobalOptions = &options;
  const std::string now = ReencipherImportedPassword(stored);
  EXPECT_NE(now, stored);
  EXPECT_EQ(options.PassMan.DecryptPassword(now), "secret pw");

  // The old key is a setting of the installation.
  {
    platform::Registry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(InstallationKey, true));
    reg.WriteString(kPriorVersionCipherKeyValue, "other-key");
  }
  TPassMan other;
  other.SetCipherKey("other-key");
  // The first call above ran before the registry value existed. This one must use other-key, so
  // the key is read again for each call and not kept from the first.
  EXPECT_EQ(options.PassMan.DecryptPassword(ReencipherImportedPassword(other.EncryptPassword("second"))), "second");
  // options ends with this test, so the global pointer must not keep its address.
  GlobalOptions = nullptr;
}

TEST_F(RunStateTest, OrphanClientObjectsAreDeleted) {
  for (const char* f : {"alpha.obj", "beta.obj", "GAMMA.OBJ", "notes.txt"}) test::WriteFile(data_ + "/" + f, "x");
  test::WriteFile(data_ + "/sub/delta.obj", "x");
  // The list names the objects to keep. Only the file name counts, after either kind of slash and
  // without regard to case: ALPHA.obj keeps alpha.obj and gamma.obj keeps GAMMA.OBJ, so beta.obj
  // is the one to go. Other extensions and subfolders stay untouched.
  DeleteOrphanClientObjects(data_, {"C:\\Data\\ALPHA.obj", data_ + "/gamma.obj"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data_)) left.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted before comparing; upper
  // case comes first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"GAMMA.OBJ", "alpha.obj", "notes.txt", "sub"}));
  EXPECT_TRUE(fs::exists(data_ + "/sub/delta.obj"));
}

class LockShortcutTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The folder is only named here, not created. Making it is up to the shortcut code, and its
    // absence in the second test proves that nothing was written.
    desktop_ = tmp_ / "Desktop";
    ::setenv("XDG_DESKTOP_DIR", desktop_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DESKTOP_DIR");
    TempEnvTest::TearDown();
  }
  std::string desktop_;
};

// An empty name takes the default, .lnk is added unless it is there in either case, and the final
// name comes back through the argument. The launcher has .desktop in place of .lnk, so "Lock" and
// "Lock.LNK" both write Lock.desktop.
TEST_F(LockShortcutTest, TheNamesAndTheLauncher) {
  struct Case {
    const char* given;
    const char* name;
    const char* file;
  } cases[] = {
      {"", "LOCK MY WORKSTATION.lnk", "LOCK MY WORKSTATION.desktop"},
      {"Lock", "Lock.lnk", "Lock.desktop"},
      {"Lock.LNK", "Lock.LNK", "Lock.desktop"},
  };
  for (const auto& c : cases) {
    std::string name = c.given;
    ASSERT_TRUE(CreateLockWorkstationShortcut(name)) << c.given;
    EXPECT_EQ(name, c.name);
    const std::string file = desktop_ + "/" + c.file;
    ASSERT_TRUE(fs::exists(file)) << file;
    // The validator is an outside program that has to be installed where the tests run. started is
    // checked apart from the exit code, so a missing tool is not mistaken for a bad launcher.
    const auto check = platform::RunProcess({"desktop-file-validate", file}, std::chrono::seconds(20));
    EXPECT_TRUE(check.started);
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const std::string text = test::ReadFile(file);
    // The quote is followed at once by a slash, so the command must be a quoted absolute path; the
    // next check wants loginctl as its last part.
    EXPECT_NE(text.find("\nExec=\"/"), std::string::npos) << text;
    EXPECT_NE(text.find("/loginctl\" lock-session\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  }
}

TEST_F(LockShortcutTest, NothingIsWrittenWithoutLoginctlOrForANameWithAFolder) {
  std::string name = "a/b";
  EXPECT_FALSE(CreateLockWorkstationShortcut(name));
  {
    // The whole search path is one folder that was never created, so loginctl cannot be found.
    ScopedEnv path("PATH", (tmp_ / "empty-bin").c_str());
    name = "Lock";
    EXPECT_FALSE(CreateLockWorkstationShortcut(name));
  }
  EXPECT_FALSE(fs::exists(desktop_));
}

// ---- busy workers and markers --------------------------------------------------------

// The flags and events come from the global state, made and ended per test.
class BusyWorkersTest : public test::TempEnvTest {
 protected:
  void TearDown() override {
    FinishGlobalState();
    TempEnvTest::TearDown();
  }
};

TEST_F(BusyWorkersTest, WorkerBusyMaskHasABitPerWorker) {
  InitGlobalState();
  // UpdateInBusy gives 0x01 and IFaxOutBusy 0x40, together 0x41. IFaxInBusy shares the bit 0x40,
  // so both Internet fax flags still give 0x40. The two flags of the last case have no bit at all.
  struct Case {
    std::vector<ByteFlag*> busy;
    uint8_t mask;
  } cases[] = {
      {{}, 0x00},
      {{&UpdateInBusy, &IFaxOutBusy}, 0x41},
      {{&UpdateInBusy, &IFaxInBusy}, 0x41},
      {{&IFaxInBusy, &IFaxOutBusy}, 0x40},
      {{&UpdateOutBusy, &JobManBusy, &AutoPurgeBusy}, 0x0E},
      {{&AutoArchiveBusy, &NormalizerBusy, &FailManBusy}, 0xB0},
      {{&FaxAgeTrackingBusy, &SettingsChangeInProgress}, 0x00},
  };
  for (const auto& c : cases) {
    for (ByteFlag* f : c.busy) *f = true;
    EXPECT_EQ(WorkerBusyMask(), c.mask) << c.busy.size();
    // The flags are global, so one left set would show up in the mask of the next case.
    for (ByteFlag* f : c.busy) *f = false;
  }
}

TEST_F(BusyWorkersTest, AskingForAnOperationInProgressLeavesItsMarkerSet) {
  EXPECT_FALSE(IsAutoArchiveInProgress()) << "no events before the start-up";
  InitGlobalState();
  GetNamedEvent(TNamedEvent::ArchiveAutoInProgress)->Set();
  EXPECT_TRUE(IsAutoArchiveInProgress());
  // The second call catches a question that uses up the event, as a wait on an auto-reset event
  // would; it would then answer false.
  EXPECT_TRUE(IsAutoArchiveInProgress());
  EXPECT_FALSE(IsPurgeAutoInProgress());
  EXPECT_FALSE(IsArchiveManualInProgress());
  GetNamedEvent(TNamedEvent::ArchiveAutoInProgress)->Reset();
  GetNamedEvent(TNamedEvent::PurgeAutoInProgress)->Set();
  GetNamedEvent(TNamedEvent::ArchiveManualInProgress)->Set();
  // Now the three events are the reverse of the first half, so a function that looks at the wrong
  // event fails in one half or the other.
  EXPECT_FALSE(IsAutoArchiveInProgress());
  EXPECT_TRUE(IsPurgeAutoInProgress());
  EXPECT_TRUE(IsArchiveManualInProgress());
  GetNamedEvent(TNamedEvent::PurgeAutoInProgress)->Reset();
  GetNamedEvent(TNamedEvent::ArchiveManualInProgress)->Reset();
}

}  // namespace
}  // namespace ov::foundation
