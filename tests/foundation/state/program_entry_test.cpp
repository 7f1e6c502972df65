/*
 * Tests how a program start reads its parameters and whether a downloaded installer gets run. The
 * first two tests are tables over parameter lists. The others share a fixture that stores an
 * install type and an installer path in the settings, then hands PendingUpdateInstaller a check
 * object whose two callbacks give the latest build and the proof of the file. The outcome is
 * judged by the return value, the path handed back, and whether the key and the file are still
 * there.
 */
#include "foundation/state/program_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;
using Params = std::vector<std::string>;

// A command counts only as the sole parameter, in upper or lower case: {"Stop"} gives STOP and
// 34832, while {"QUIT", "x"} falls back to SHOW and 34175, as an empty list does.
TEST(ProgramEntry, WhatASecondStartRelays) {
  struct Case {
    Params params;
    const char* command;
    platform::UINT message;
  } cases[] = {
      {{"QUIT"}, "QUIT", 34830}, {{"quit"}, "QUIT", 34830},  {{"Stop"}, "STOP", 34832},
      {{"QUIT", "x"}, "SHOW", 34175}, {{"-startup"}, "SHOW", 34175}, {{}, "SHOW", 34175},
      {{"/QUIT"}, "SHOW", 34175},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayCommandOf(c.params), c.command) << JoinCommandLine(c.params);
    EXPECT_EQ(RelayMessageOf(RelayCommandOf(c.params)), c.message);
  }
  // RelayMessageOf matches exactly, because RelayCommandOf has already folded the case: a
  // lower-case quit gives 0 here although it relays as QUIT above.
  for (const char* unknown : {"", "quit", "REBOOT", "QUIT\n"}) EXPECT_EQ(RelayMessageOf(unknown), 0u) << unknown;
}

// The switch needs its - or / and no further letters. Joining trims the outer ends only: " a " and
// "b " make " a  b ", which becomes "a  b" with both inner blanks kept.
TEST(ProgramEntry, TheStartupSwitchAndTheCommandLine) {
  struct Case {
    Params params;
    bool startup;
    const char* line;
  } cases[] = {
      {{"-startup"}, true, "-startup"},
      {{"x", "/STARTUP"}, true, "x /STARTUP"},
      {{"startup"}, false, "startup"},
      {{"-startupx"}, false, "-startupx"},
      {{" a ", "b "}, false, "a  b"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasStartupSwitch(c.params), c.startup) << c.line;
    EXPECT_EQ(JoinCommandLine(c.params), c.line);
  }
}

class PendingInstallerTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    installer_ = tmp_ / "OrvaneFaxServer-3.1.0.0-setup.bin";
  }
  // A check that counts its fetches and proves what `genuine` says.
  TUpdateCheck Check(std::string latest, bool genuine) {
    // Both arguments are copied into the callbacks, but the counter is reached through this, so a
    // check must not outlive the fixture.
    return TUpdateCheck{[this, latest] {
                          ++fetches_;
                          return latest;
                        },
                        [genuine](const std::string&) { return genuine; }};
  }
  void Pending(bool withFile) {
    test::Put("Last Version Update", "File", installer_);
    if (withFile) test::WriteFile(installer_, "installer");
  }
  bool KeyExists() {
    platform::Registry reg;
    return reg.KeyExists(test::Key("Last Version Update"));
  }
  std::string installer_;
  int fetches_ = 0;
};

TEST_F(PendingInstallerTest, TheInstallTypeDecidesWhetherToLook) {
  EXPECT_EQ(ReadUpdateInstallType(), 2) << "no General key";
  test::PutInt("General", "Other", 1);
  EXPECT_EQ(ReadUpdateInstallType(), 2);
  EXPECT_EQ(test::Stored(test::Key("General"), "Update Install Type"), "<none>") << "nothing written back";
  Pending(true);
  std::string installer;
  for (int kind : {2, 3}) {
    test::PutInt("General", "Update Install Type", kind);
    EXPECT_FALSE(PendingUpdateInstaller(Check("3.1.0.0", true), "3.0.0.0", installer));
  }
  EXPECT_EQ(fetches_, 0) << "no request for types 2 and 3";
  // Type 7 behaves like 0 and 1, so an unlisted type still looks for an installer.
  for (int kind : {0, 1, 7}) {
    test::PutInt("General", "Update Install Type", kind);
    EXPECT_TRUE(PendingUpdateInstaller(Check("3.1.0.0", true), "3.0.0.0", installer)) << kind;
    EXPECT_EQ(installer, installer_);
  }
}

TEST_F(PendingInstallerTest, TheRulesOfAPendingInstaller) {
  test::PutInt("General", "Update Install Type", 0);
  struct Case {
    const char* name;
    bool file;
    const char* latest;
    bool genuine;
    bool run;
    bool kept;  // the file and the key stay
  } cases[] = {
      {"newer and proven", true, "3.1.0.0", true, true, true},
      {"newer but unproven", true, "3.1.0.0", false, false, true},
      {"name without the build text", true, "3.2.0.0", true, false, true},
      {"no latest build known", true, "", true, false, true},
      {"not newer than the running program", true, "3.1.0.0", true, false, false},
      {"missing file", false, "3.1.0.0", true, false, false},
  };
  for (const auto& c : cases) {
    const std::string own = std::string(c.name) == "not newer than the running program" ? "3.1.0.0" : "3.0.0.0";
    Pending(c.file);
    std::string installer;
    EXPECT_EQ(PendingUpdateInstaller(Check(c.latest, c.genuine), own, installer), c.run) << c.name;
    EXPECT_EQ(installer, installer_) << c.name;
    EXPECT_EQ(KeyExists(), c.kept) << c.name;
    EXPECT_EQ(fs::exists(installer_), c.kept && c.file) << c.name;
    // Clears what a kept case leaves behind; the key needs no clearing, as Pending overwrites it.
    fs::remove(installer_);
  }
}

}  // namespace
}  // namespace ov::foundation
