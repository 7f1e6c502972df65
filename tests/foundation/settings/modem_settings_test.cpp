#include "foundation/settings/modem_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/utils/path_utils.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using platform::Registry;
using test::Key;
using test::MakeKey;
using test::Put;
using test::PutInt;
using test::Stored;
using test::SubKeys;

class ModemSettingsTest : public test::TempEnvTest {};

TEST_F(ModemSettingsTest, FailoverPathIsMadeBesideTheData) {
  const std::string data = tmp_ / "faxserver3/Data";
  const std::string failover = data + "/FailOverData";
  Put("General", "Data Path", data);
  // A missing value is derived from the data path by adding "/FailOverData", stored, and the
  // folder is created. All three effects are checked, since later calls read the stored value.
  EXPECT_EQ(GetFailoverPath(), failover);
  EXPECT_EQ(Stored(Key("General"), "Failover Path"), failover);
  EXPECT_TRUE(std::filesystem::is_directory(failover));

  // Present but empty: the same folder, not written.
  std::filesystem::remove(failover);
  Put("General", "Failover Path", "");
  EXPECT_EQ(GetFailoverPath(), failover);
  EXPECT_EQ(Stored(Key("General"), "Failover Path"), "");
  EXPECT_TRUE(std::filesystem::is_directory(failover));

  Put("General", "Failover Path", tmp_ / "elsewhere/fo");
  EXPECT_EQ(GetFailoverPath(), tmp_ / "elsewhere/fo");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "elsewhere/fo"));
}

TEST_F(ModemSettingsTest, NoFailoverFolderWithoutADataPath) {
  Put("General", "Data Path", "");
  // With no data path there is nothing to derive from. The answer is empty and no value is stored,
  // so a data path set later can still produce the default.
  EXPECT_EQ(GetFailoverPath(), "");
  EXPECT_EQ(Stored(Key("General"), "Failover Path"), "<none>");
}

TEST_F(ModemSettingsTest, CountingModemsThatSend) {
  EXPECT_EQ(CountSendOnlyModems(), 0);
  EXPECT_EQ(CountSendingModems(), 0);
  // "Used For" 0 sends only, 1 does not send, and 2 does both. Modem 1 counts as send-only; Modems
  // 1 and 2 count as sending, which gives 1 and 2. Modem 5 would raise both counts if the limit of
  // 4 were ignored.
  PutInt("Modems", "Modems Configured", 4);
  PutInt("Modems\\Modem 1", "Used For", 0);
  MakeKey(Key("Modems\\Modem 2"));  // no "Used For": both ways
  PutInt("Modems\\Modem 3", "Used For", 1);
  // Modem 4 has no key.
  PutInt("Modems\\Modem 5", "Used For", 0);  // beyond "Modems Configured"
  EXPECT_EQ(CountSendOnlyModems(), 1);
  EXPECT_EQ(Stored(Key("Modems\\Modem 2"), "Used For"), "<none>");
  EXPECT_EQ(CountSendingModems(), 2);
  EXPECT_EQ(Stored(Key("Modems\\Modem 2"), "Used For"), "2");
  EXPECT_EQ(Stored(Key("Modems\\Modem 4"), "Used For"), "<no key>");
}

TEST_F(ModemSettingsTest, DialingOverrideNumbers) {
  // Both start values are the opposite of a fresh result, so the test can tell a cleared flag from
  // an ignored one and a kept list from an emptied one.
  StringList list = {"untouched"};
  bool override = true;
  ReadDialingOverride(list, override);
  EXPECT_FALSE(override);
  EXPECT_EQ(list, StringList{"untouched"});
  EXPECT_EQ(Stored(Key("Dialing"), "Override"), "0");

  // Saved in descending order and expected back ascending: callers can't rely on the order they
  // passed in.
  SaveDialingOverride({"555-0199", "555-0100"}, true);
  ReadDialingOverride(list, override);
  EXPECT_TRUE(override);
  EXPECT_EQ(list, (StringList{"555-0100", "555-0199"}));

  // An empty list with the override on is a valid state, distinct from override off: the stored
  // numbers go, the flag stays, and the read empties the caller's list.
  SaveDialingOverride({}, true);
  EXPECT_EQ(SubKeys(Key("Dialing\\Numbers")), StringList{});
  ReadDialingOverride(list, override);
  EXPECT_TRUE(override);
  EXPECT_TRUE(list.empty());
}

TEST_F(ModemSettingsTest, NumbersOfOlderVersionsAreMoved) {
  MakeKey("\\Numbers\\555-0100");
  MakeKey("\\Numbers\\555-0101");
  // With the override off a read leaves the list as it was, so the flag has to be on for the moved
  // numbers to show.
  PutInt("Dialing", "Override", 1);
  StringList list;
  bool override = false;
  ReadDialingOverride(list, override);
  EXPECT_EQ(list, (StringList{"555-0100", "555-0101"}));
  EXPECT_EQ(SubKeys("\\Numbers"), StringList{"<no key>"});
}

TEST_F(ModemSettingsTest, LastArchiveIsWrittenOnlyToAnExistingGeneralKey) {
  WriteLastArchiveSelected("2023");
  EXPECT_EQ(Stored(Key("General"), "Last Archive Selected"), "<no key>");
  MakeKey(Key("General"));
  // Empty text is not stored even though the key now exists, so the value stays missing instead of
  // becoming blank.
  WriteLastArchiveSelected("");
  EXPECT_EQ(Stored(Key("General"), "Last Archive Selected"), "<none>");
  WriteLastArchiveSelected("2023");
  EXPECT_EQ(Stored(Key("General"), "Last Archive Selected"), "2023");
}

// A panel without a window. It counts calls to its setters, which lets a test tell "set to the
// same size" from "not set at all".
class FakePanel : public TSizePanel {
 public:
  FakePanel(std::string name, int w, int h) : name_(std::move(name)), w_(w), h_(h) {}
  std::string Name() const override { return name_; }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  void SetWidth(int w) override { w_ = w, ++sets; }
  void SetHeight(int h) override { h_ = h, ++sets; }
  int sets = 0;

 private:
  std::string name_;
  int w_, h_;
};

TEST_F(ModemSettingsTest, PanelSizes) {
  FakePanel nav("NavPanel", 200, 100), detail("DetailPanel", 300, 50);
  RestoreSizePanelStates({&nav, &detail});
  EXPECT_EQ(nav.sets + detail.sets, 0);
  EXPECT_EQ(Stored(Key("Panel States\\NavPanel"), "Width"), "200");  // the current size, written back
  EXPECT_EQ(Stored(Key("Panel States\\DetailPanel"), "Height"), "50");

  // Only the width now differs from the panel: 350 against 200. The stored height is still the 100
  // written back by the restore above, so one setter call is expected, not two.
  PutInt("Panel States\\NavPanel", "Width", 350);
  RestorePanelState(nav);
  EXPECT_EQ(nav.Width(), 350);
  EXPECT_EQ(nav.Height(), 100);
  EXPECT_EQ(nav.sets, 1);  // only what differs

  detail.SetHeight(80);
  SaveSizePanelStates({&nav, &detail});
  EXPECT_EQ(Stored(Key("Panel States\\DetailPanel"), "Height"), "80");
  EXPECT_EQ(Stored(Key("Panel States\\NavPanel"), "Width"), "350");
}

}  // namespace
}  // namespace ov::foundation
