// The data share tool against `net usershare` under a private smb.conf: the
// share created, moved and its access list reset, the failures, the log.
#include "sharetool/share_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "platform/format.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shares.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_shares.h"

namespace ov::sharetool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One share as `net usershare info` prints it. The access list stays in its printed form, such as
// "S-1-1-0:F,", with the comma at the end, and guests is "y" or "n".
struct NetShare {
  std::string path, acl, guests;
};

// A line feed at the end of the text adds no empty last line, so the line counts checked below are
// counts of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can match at the front alone, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

void SetDataPath(const std::string& path) {
  platform::Registry registry;
  // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  ASSERT_TRUE(registry.OpenKey("\\Software\\Orvane Software\\Orvane Fax Server\\Version 3\\General", true));
  registry.WriteString("Data Path", path);
  registry.CloseKey();
}

// One run's world: its own temporary folder, settings store, state folder,
// default data folder and private Samba configuration.
class Scene {
 public:
  // The members are built in the order of their declaration, so `tmp_` exists before the
  // environment variables that point into it. Keep it first.
  Scene()
      : config_("OV_CONFIG_DIR", (tmp_ / "config").c_str()),
        root_("OV_ROOT", (tmp_ / "root").c_str()),
        state_("XDG_STATE_HOME", (tmp_ / "state").c_str()),
        data_(tmp_ / "Data") {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(data_);
    // The tool command is set through a free function and outlives the scene. The destructor
    // therefore puts plain "net" back, or later code would run with a configuration whose scene is
    // gone.
    platform::SetShareTool(shares_.Tool());
  }
  ~Scene() { platform::SetShareTool({"net"}); }

  // The third element of the tool's argument vector is the path of the private smb.conf, after the
  // program and its -s option.
  std::string Conf() const { return shares_.Tool()[2]; }
  // The folder with the share definitions lies beside the configuration file. Removing it is how a
  // test provokes a failure of net.
  std::string ShareFolder() const { return fs::path(Conf()).parent_path() / "usershares"; }
  std::string LogFolder() const { return tmp_ / "state/orvane-fax-server"; }
  std::string LogFile() const { return LogFolder() + "/sharetoolInstallLog.txt"; }
  std::vector<std::string> Log() const { return Lines(test::ReadFile(LogFile())); }
  // Every store file of the settings, by name (the lock files that readers
  // map are no settings).
  std::map<std::string, std::string> Settings() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(tmp_ / "config"))
      if (e.path().extension() == ".reg") files[e.path().filename()] = test::ReadFile(e.path());
    return files;
  }


  // The shares as net reports them, read without the code under test; names
  // in capitals.
  std::map<std::string, NetShare> NetShares() const {
    // Works on a copy of the tool's vector, so the added arguments stay out of later calls.
    auto argv = shares_.Tool();
    argv.insert(argv.end(), {"usershare", "info"});
    const auto run = platform::RunProcess(argv, 20s);
    EXPECT_EQ(run.exitCode, 0);
    std::map<std::string, NetShare> shares;
    std::string current;
    // A line is either a "[name]" section or one of three known entries. Other lines that net
    // prints match neither pattern and are passed over.
    const std::regex section(R"(^\[(.+)\]$)"), entry(R"(^(path|usershare_acl|guest_ok)=(.*)$)");
    for (const auto& line : Lines(run.output)) {
      std::smatch m;
      if (std::regex_match(line, m, section)) {
        current = m[1];
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 0x7F can be where char is signed.
        for (auto& c : current) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Naming the key creates the entry, so a section with no readable entries still counts as
        // a share.
        shares[current];
      } else if (std::regex_match(line, m, entry) && !current.empty()) {
        // Entries belong to the last section seen; those before the first section are dropped by
        // the test for an empty name.
        NetShare& share = shares[current];
        (m[1] == "path" ? share.path : m[1] == "guest_ok" ? share.guests : share.acl) = m[2];
      }
    }
    return shares;
  }

  test::TempDir tmp_;
  test::ScopedEnv config_, root_, state_;
  test::PrivateUserShares shares_;
  std::string data_;
};

class ShareToolTest : public ::testing::Test, public Scene {};

// Each row sets up a starting state, and all rows must reach the same end: one share named
// OVSERVER3 on the expected folder, with full access for Everyone (S-1-1-0) as the sole entry and
// no guests. The log tells which way led there.
TEST(ShareTool, TheShareEndsOnTheDataPathWithEveryoneAlone) {
  const std::vector<std::string> created{
      "ShareValid: No",
      "Calling: MadSecurity.NewShare(sPathToShare,SERVER_SHARE_NAME).Acl.SetFileAccess(Everyone,true)",
      "VerifyAndSharetool result: True"};
  // The steps expected when the share exists on another path. The path is corrected first and the
  // access list is set afterwards.
  const std::vector<std::string> moved{"ShareValid: Yes", "IsTextEqual(sSharePath,sPathToShare): No",
                                       "Setting share path to: @DATA",
                                       "Calling: Share.Acl.SetFileAccess(Everyone,true)",
                                       "VerifyAndSharetool result: True"};
  // The data folder in the settings and a share `name` on `folder` (under
  // the scene's folder) with `acl` before the run.
  const auto existing = [](const char* name, const char* folder, const char* acl) {
    // The closure runs later, from the table loop, so it copies its three pointers. They point to
    // string literals, which stay valid.
    return [=](Scene& t) {
      SetDataPath(t.data_);
      fs::create_directories(t.tmp_ / folder);
      EXPECT_TRUE(t.shares_.Add(name, t.tmp_ / folder, acl));
      return t.data_;
    };
  };
  // No share, and the default data folder, with `value` as "Data Path"
  // unless it is null.
  const auto defaultFolder = [](const char* value) {
    return [=](Scene& t) {
      if (value) SetDataPath(value);
      // With no usable setting the data folder falls back to a path under OV_ROOT. It is created
      // here because net refuses to share a folder that it cannot stat.
      const std::string fallback = t.tmp_ / "root/faxserver3/Data";
      fs::create_directories(fallback);
      return fallback;
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(Scene&)> arrange;  // gives the path that must be shared
    std::vector<std::string> steps;  // the log after "sPathToShare: ..."; @DATA is the data folder
  } cases[] = {
      {"no share", [](Scene& t) { SetDataPath(t.data_); return t.data_; }, created},
      {"a share on another folder", existing("OVSERVER3", "Other", "S-1-1-0:F"), moved},
      {"the same path with other access entries", existing("OVSERVER3", "Data", "S-1-1-0:R,S-1-5-32-544:F,S-1-5-32-545:d"),
       {"ShareValid: Yes", "IsTextEqual(sSharePath,sPathToShare): Yes",
        "Calling: Share.Acl.SetFileAccess(Everyone,true)", "VerifyAndSharetool result: True"}},
      {"the same path in other letter case, another folder here", existing("OVSERVER3", "DATA", "S-1-1-0:F"), moved},
      {"the share's name in other letter case", existing("ovServer3", "Other", "S-1-1-0:R"), moved},
      {"no Data Path", defaultFolder(nullptr), created},
      {"an empty Data Path", defaultFolder(""), created},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scene for each row keeps settings and shares of one row out of the next.
    Scene scene;
    const std::string shared = c.arrange(scene);
    // The snapshot is taken after the row has written its own settings, so a difference later can
    // come from the run alone.
    const auto settings = scene.Settings();
    std::vector<std::string> log;
    EXPECT_TRUE(VerifyAndSharetool(log));
    EXPECT_EQ(scene.Settings(), settings) << "the settings are only read";
    std::vector<std::string> expected{"function VerifyAndSharetool", "sPathToShare: " + shared};
    // The scene's folder is not known when the table is written, so the placeholder is filled in
    // here.
    for (const auto& step : c.steps) expected.push_back(std::regex_replace(step, std::regex("@DATA"), scene.data_));
    EXPECT_EQ(log, expected);
    const auto net = scene.NetShares();
    // The total matters as well as the name: a share found as "ovServer3" must be reused and not
    // joined by a second one.
    ASSERT_EQ(net.size(), 1u);
    ASSERT_EQ(net.count("OVSERVER3"), 1u);
    EXPECT_EQ(net.at("OVSERVER3").path, shared);
    // The whole list is compared, so entries the row started with, such as the one for
    // S-1-5-32-544, must be gone.
    EXPECT_EQ(net.at("OVSERVER3").acl, "S-1-1-0:F,");
    EXPECT_EQ(net.at("OVSERVER3").guests, "n");
  }
}

// Each row breaks a different condition that net depends on. The run must return 1, and the log
// must end with an exception line that carries net's own reason.
TEST(ShareTool, AFailureEndsTheStepsWithItsException) {
  struct Case {
    const char* what;
    std::function<void(Scene&)> arrange;
    const char* reason;  // part of the "Exception: " line
  } cases[] = {
      {"no net", [](Scene& t) { platform::SetShareTool({t.tmp_ / "no-net"}); }, "cannot start net"},
      {"no usershare folder", [](Scene& t) { fs::remove_all(t.ShareFolder()); },
       "cannot open usershare directory"},
      {"usershare max shares = 0",
       [](Scene& t) {
         // Rewrites the limit in the scene's private configuration. A limit of 0 makes net report
         // user shares as disabled.
         std::string conf = test::ReadFile(t.Conf());
         conf = std::regex_replace(conf, std::regex("usershare max shares = [0-9]+"), "usershare max shares = 0");
         test::WriteFile(t.Conf(), conf);
       },
       "usershares are currently disabled"},
      {"a data folder that does not exist", [](Scene& t) { SetDataPath(t.tmp_ / "absent"); },
       "cannot stat path"},
      {"a moved share whose new folder does not exist",
       [](Scene& t) {
         SetDataPath(t.tmp_ / "absent");
         EXPECT_TRUE(t.shares_.Add("OVSERVER3", t.data_, "S-1-1-0:R"));
       },
       "cannot stat path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    c.arrange(scene);
    EXPECT_EQ(RunShareTool(), 1);
    const auto log = scene.Log();
    // The least a failed run logs is the time, the version, the function's name and the exception,
    // which makes four lines.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2], "function VerifyAndSharetool");
    EXPECT_TRUE(StartsWith(log.back(), "Exception: ")) << log.back();
    EXPECT_NE(log.back().find(c.reason), std::string::npos) << log.back();
    // A result line would mean that the steps went on after the failure.
    for (const auto& line : log) EXPECT_FALSE(StartsWith(line, "VerifyAndSharetool result")) << line;
  }
}

// The hour is on a twelve-hour clock with two digits: 13:05:09 becomes 01:05:09 pm, and seven
// minutes past midnight shows hour 12 with am, not 00.
TEST(ShareToolLog, TheRunTimeShowsHoursMinutesAndSeconds) {
  EXPECT_EQ(RunTimeLine(platform::EncodeDateTime({2026, 3, 4, 13, 5, 9, 0})), "03/04/2026 01:05:09 pm");
  EXPECT_EQ(RunTimeLine(platform::EncodeDateTime({2025, 12, 31, 0, 7, 58, 0})), "12/31/2025 12:07:58 am");
}

TEST_F(ShareToolTest, TheLogHoldsEveryLineInOrderAndIsReplaced) {
  SetDataPath(data_);
  // The times before and after the run enclose the moment that the log's first line must show.
  const platform::TDateTime before = platform::Now();
  ASSERT_EQ(RunShareTool(), 0);
  const platform::TDateTime after = platform::Now();
  auto log = Log();
  // Seven lines: the time, the version and the five steps of creating a share.
  ASSERT_EQ(log.size(), 7u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[0], m, std::regex(R"((\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) (am|pm))")))
      << log[0];
  // Twelve modulo 12 is 0, so 12 am becomes hour 0 and 12 pm becomes 12; 01 pm becomes 13.
  int hour = std::stoi(m[4]) % 12 + (m[7] == "pm" ? 12 : 0);
  const platform::TDateTime logged =
      platform::EncodeDateTime({std::stoi(m[3]), std::stoi(m[1]), std::stoi(m[2]), hour, std::stoi(m[5]),
                                std::stoi(m[6]), 0});
  // The date value counts in days, so one second is 1/86400. The log shows whole seconds and can
  // lie up to a second off the real time, which the margin of 1.5 seconds covers.
  const double second = 1.0 / 86400;
  EXPECT_GE(logged, before - 1.5 * second) << log[0];
  EXPECT_LE(logged, after + 1.5 * second) << log[0];
  EXPECT_TRUE(std::regex_match(std::string(OV_FILE_VERSION), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  EXPECT_EQ(log[1], std::string("Version: ") + OV_FILE_VERSION);
  const std::vector<std::string> steps(log.begin() + 2, log.end());
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "function VerifyAndSharetool", "sPathToShare: " + data_, "ShareValid: No",
                       "Calling: MadSecurity.NewShare(sPathToShare,SERVER_SHARE_NAME).Acl.SetFileAccess(Everyone,true)",
                       "VerifyAndSharetool result: True"}));
  struct stat st {};
  ASSERT_EQ(::stat(LogFolder().c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next run writes its own log in place of this one.
  ASSERT_EQ(RunShareTool(), 0);
  log = Log();
  // One line more than before: the share now exists, so the comparison of the two paths is logged
  // after "ShareValid: Yes".
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[2], "function VerifyAndSharetool");
  EXPECT_EQ(log[4], "ShareValid: Yes");
  // A log that was appended to would hold this line twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "function VerifyAndSharetool"), 1);
  // Nothing but the log stays in the folder.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(LogFolder())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"sharetoolInstallLog.txt"});
}

// A link planted at the log's path must be replaced by a real file and not written through, and a
// folder with wider permissions must be narrowed to 0700.
TEST_F(ShareToolTest, NoLinkIsFollowedAndTheFolderIsPrivate) {
  SetDataPath(data_);
  const std::string victim = tmp_ / "victim.txt";
  test::WriteFile(victim, "keep\n");
  fs::create_directories(LogFolder());
  ::chmod(LogFolder().c_str(), 0755);
  // The link stands before the run, at the very path where the log will be written.
  fs::create_symlink(victim, LogFile());
  ASSERT_EQ(RunShareTool(), 0);
  EXPECT_EQ(test::ReadFile(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(LogFile()));
  EXPECT_EQ(Log().back(), "VerifyAndSharetool result: True");
  struct stat st {};
  ASSERT_EQ(::stat(LogFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link in place of the folder: the log is skipped, the run still succeeds.
  fs::remove_all(LogFolder());
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, LogFolder());
  // The share is still made and the status is 0: losing the log is not a failure of the run. The
  // link's target must stay empty.
  EXPECT_EQ(RunShareTool(), 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(LogFolder()));
}

TEST_F(ShareToolTest, WithoutXdgStateHomeTheLogGoesUnderTheHomeFolder) {
  test::ScopedEnv home("HOME", tmp_.path().c_str());
  // A relative XDG_STATE_HOME counts as unset, as the XDG base directory rules have it, so the
  // folder under HOME is used in both cases.
  test::ScopedEnv relative("XDG_STATE_HOME", "relative/state");
  EXPECT_EQ(GetLogFolder(), tmp_ / ".local/state/orvane-fax-server");
  test::ScopedEnv none("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(GetLogFolder(), tmp_ / ".local/state/orvane-fax-server");
}

// Gives the first executable of that name along PATH, or an empty string when there is none. Empty
// PATH entries, which a shell would read as the current folder, are skipped.
std::string FindInPath(const std::string& program) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return {};
}

TEST_F(ShareToolTest, TheProgramSharesTheDataFolderAndSaysSoByItsExitStatus) {
  SetDataPath(data_);
  // The real program is looked up before PATH changes, and its full path goes into the wrapper
  // script. By bare name the wrapper would find itself again.
  const std::string net = FindInPath("net");
  ASSERT_FALSE(net.empty());
  const std::string bin = tmp_ / "bin";
  test::WriteFile(bin + "/net", "#!/bin/sh\nexec " + net + " -s '" + Conf() + "' \"$@\"\n");
  fs::permissions(bin + "/net", fs::perms::owner_all);
  {
    test::ScopedEnv path("PATH", (bin + ":" + std::getenv("PATH")).c_str());
    const auto run = platform::RunProcess({SHARETOOL_PROGRAM}, 60s);
    EXPECT_EQ(run.exitCode, 0);
  }
  const auto shares = NetShares();
  ASSERT_EQ(shares.count("OVSERVER3"), 1u);
  EXPECT_EQ(shares.at("OVSERVER3").path, data_);
  EXPECT_EQ(shares.at("OVSERVER3").acl, "S-1-1-0:F,");
  EXPECT_EQ(Log().back(), "VerifyAndSharetool result: True");

  // No net to be found: the log says why, and so does the status.
  const std::string empty = tmp_ / "empty";
  fs::create_directories(empty);
  {
    // PATH now holds one empty folder, so neither the wrapper nor the real net can be found.
    test::ScopedEnv path("PATH", empty.c_str());
    const auto run = platform::RunProcess({SHARETOOL_PROGRAM}, 60s);
    EXPECT_EQ(run.exitCode, 1);
  }
  EXPECT_EQ(Log().back(), "Exception: cannot start net usershare info");
}

}  // namespace
}  // namespace ov::sharetool
