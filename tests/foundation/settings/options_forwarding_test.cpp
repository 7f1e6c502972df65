/*
 * Checks the forwarding rules, general and selective, to email and to fax, as they travel between
 * the registry and the lists of the options object. Tests seed rule keys and modem keys, load, and
 * compare both the lists and the keys, because loading may delete keys and write defaults back.
 * General email rules are matched against the modems that can receive; general fax rules take
 * their own modem keys as they are. Saving replaces the stored rules with those in the lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "foundation/settings/options.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "tests/foundation/options_fixture.h"

namespace ov::foundation {
namespace {

using test::Key;
using test::Put;
using test::PutInt;
using test::Stored;
using test::SubKeys;

class ForwardingTest : public test::SettingsTest {
 protected:
  // A modem key of the Modems section.
  static void PutModem(int n, int usedFor, const std::string& name) {
    const std::string k = "Modems\\Modem " + std::to_string(n);
    PutInt(k, "Used For", usedFor);
    Put(k, "Modem Name", name);
  }
  // The modem key is passed as a full name, not a number, so tests can also use names without one,
  // such as "Modem X".
  static void PutRuleModem(const std::string& recipientKey, const std::string& modemKey, bool selected) {
    PutInt(recipientKey + "\\" + modemKey, "Selected", selected ? 1 : 0);
  }
};

// Formats through the same global settings as the application, so the expected text follows the
// locale of the machine running the test.
std::string ShortDate(TDateTime d) {
  const auto& settings = platform::GlobalFormatSettings();
  return platform::FormatDateTime(settings.ShortDateFormat, d, settings);
}

constexpr const char* kToEmail = "Forwarding\\General\\ToEmail";
constexpr const char* kToFax = "Forwarding\\General\\ToFax";
constexpr const char* kSelToFax = "Forwarding\\Selective\\ToFax";

TEST_F(ForwardingTest, EmailRulesKeepOnlyReceivingModemsAndGainTheMissingOnes) {
  // Modem 1 keeps its own key, Modem 2 receives and is added, and Modem 3 is skipped because it
  // only sends. Modem 4 is named by the rule but can't receive, so the rule should end with two
  // entries.
  PutInt("Modems", "Modems Configured", 3);
  PutModem(1, 1, "One");
  PutModem(2, 2, "Two");
  PutModem(3, 0, "Three sends only");
  PutModem(4, 0, "Four sends only");
  PutInt(kToEmail, "Enabled", 1);
  const std::string r = std::string(kToEmail) + "\\a@example.org";
  Put(r, "Name", "Ann");
  PutRuleModem(r, "Modem 1", true);
  PutRuleModem(r, "Modem 4", true);
  auto o = Loaded();
  // Modem 2 appears in the list below but not here: a gained modem lives in memory and gets no key
  // from the load.
  EXPECT_EQ(SubKeys(Key(r)), StringList{"Modem 1"});  // Modem 4 receives nothing: its key went
  ASSERT_EQ(o->Forward_ToEmailList.size(), 1u);
  const auto& rec = o->Forward_ToEmailList[0];
  EXPECT_EQ(rec.EmailAddress, "a@example.org");
  EXPECT_EQ(rec.Name, "Ann");
  ASSERT_EQ(rec.Modems.size(), 2u);
  EXPECT_EQ(rec.Modems[0].ModemNumber, 1);
  EXPECT_EQ(rec.Modems[0].ModemName, "One");
  EXPECT_TRUE(rec.Modems[0].Selected);
  // The per-modem defaults are written back to the rule's key.
  EXPECT_TRUE(rec.Modems[0].Always);
  // A TDateTime counts days, with the time of day as its fraction. The floor is therefore the
  // start of the fixture's fixed day, without its time.
  EXPECT_EQ(rec.Modems[0].BeginDate, std::floor(test::kFixedClock));
  EXPECT_EQ(Stored(Key(r + "\\Modem 1"), "Always"), "1");
  // Modem 2 receives too and is added, unselected, with no dates.
  EXPECT_EQ(rec.Modems[1].ModemNumber, 2);
  EXPECT_EQ(rec.Modems[1].ModemName, "Two");
  EXPECT_FALSE(rec.Modems[1].Selected || rec.Modems[1].Always);
  EXPECT_EQ(rec.Modems[1].BeginDate, 0);
}

TEST_F(ForwardingTest, OnlineServiceModeGivesEveryEmailRuleTheVirtualModemOnce) {
  PutInt("General", "Use iFax", 1);
  PutInt(kToEmail, "Enabled", 1);
  const std::string a = std::string(kToEmail) + "\\a@example.org";
  const std::string b = std::string(kToEmail) + "\\b@example.org";
  // Rule a has two modem keys and rule b one without a number. Each must still end up with exactly
  // one virtual modem, not one per key.
  PutRuleModem(a, "Modem 1", true);
  PutRuleModem(a, "Modem 2", false);
  PutRuleModem(b, "Modem X", true);
  auto o = Loaded();
  ASSERT_EQ(o->Forward_ToEmailList.size(), 2u);
  for (const auto& rec : o->Forward_ToEmailList) {
    ASSERT_EQ(rec.Modems.size(), 1u) << rec.EmailAddress;
    EXPECT_EQ(rec.Modems[0].ModemNumber, 0);
    EXPECT_EQ(rec.Modems[0].ModemName, "Fax Service Virtual Modem");
  }
  EXPECT_EQ(SubKeys(Key(a)), (StringList{"Modem 1", "Modem 2"}));  // nothing deleted online
}

TEST_F(ForwardingTest, SwitchedOffRulesAreNeitherLoadedNorTouched) {
  // All four kinds are switched off explicitly, so the test doesn't depend on the default of a
  // missing "Enabled".
  for (const char* kind : {kToEmail, kToFax, "Forwarding\\Selective\\ToEmail", kSelToFax}) {
    SCOPED_TRACE(kind);
    PutInt(kind, "Enabled", 0);
  }
  // There is no Modem 9 in the Modems section, so it could not pass as a receiving modem. Its key
  // surviving shows that the rule was not examined.
  PutRuleModem(std::string(kToEmail) + "\\x@example.org", "Modem 9", true);
  PutRuleModem(std::string(kToFax) + "\\555", "Modem 1", true);
  auto o = NewOptions();
  // The lists are filled before the load to tell "left alone" from "cleared": a switched-off kind
  // must keep its entries.
  o->Forward_ToEmailList = {{"kept@example.org", "Kept", {}}};
  o->Forward_ToFaxList = {{"777", "Kept", {}}};
  o->Forward_SelToEmailList = {{"P*", {}}};
  o->Forward_SelToFaxList = {{"Q*", {}}};
  o->LoadAllOptions(false);
  EXPECT_EQ(o->Forward_ToEmailList[0].EmailAddress, "kept@example.org");
  EXPECT_EQ(o->Forward_ToFaxList[0].FaxNumber, "777");
  EXPECT_EQ(o->Forward_SelToEmailList[0].Pattern, "P*");
  EXPECT_EQ(o->Forward_SelToFaxList[0].Pattern, "Q*");
  EXPECT_EQ(SubKeys(Key(std::string(kToEmail) + "\\x@example.org")), StringList{"Modem 9"});
}

TEST_F(ForwardingTest, FaxRulesReadTheirOwnModemKeys) {
  PutInt(kToFax, "Enabled", 1);
  const std::string a = std::string(kToFax) + "\\5550001";
  // The name is stored in the rule's own key and there is no such modem in the Modems section, so
  // "Seven" can only come from the rule.
  Put(a + "\\Modem 7", "Modem Name", "Seven");
  test::MakeKey(Key(a + "\\Modem X"));
  test::MakeKey(Key(std::string(kToFax) + "\\5550002"));  // no modem keys: no record
  auto o = Loaded();
  ASSERT_EQ(o->Forward_ToFaxList.size(), 1u);
  const auto& rec = o->Forward_ToFaxList[0];
  EXPECT_EQ(rec.FaxNumber, "5550001");
  ASSERT_EQ(rec.Modems.size(), 2u);
  EXPECT_EQ(rec.Modems[0].ModemNumber, 7);
  EXPECT_EQ(rec.Modems[0].ModemName, "Seven");
  EXPECT_EQ(rec.Modems[1].ModemNumber, 0);  // "Modem X" is no number
  EXPECT_EQ(test::SubKeys(Key("Modems")), StringList{});  // nothing compared with the Modems section
}

TEST_F(ForwardingTest, SelectiveFaxRulesSurviveASaveAndKeepTheirOddDateNames) {
  PutInt(kSelToFax, "Enabled", 1);
  Put(std::string(kSelToFax) + "\\ACME*\\5550003", "Name", "Branch");
  test::MakeKey(Key(std::string(kSelToFax) + "\\Empty*"));  // no recipients: no record
  auto o = Loaded();
  ASSERT_EQ(o->Forward_SelToFaxList.size(), 1u);
  // A reference into the options object: the modem added below has to reach the save, which a copy
  // would not do.
  auto& rule = o->Forward_SelToFaxList[0];
  ASSERT_EQ(rule.Recipients.size(), 1u);
  EXPECT_TRUE(rule.Recipients[0].Modems.empty());  // a recipient without modems is kept
  rule.Recipients[0].Modems.push_back({2, "Two", true, 45001, 45002, false});
  o->Forward_EnableToEmail = true;
  // A general email rule with the same dates joins the same save, so the value names of the two
  // kinds can be compared.
  o->Forward_ToEmailList = {{"g@example.org", "Gen", {{2, "Two", true, 45001, 45002, true}}}};
  o->SaveAllOptions();

  const std::string sel = Key(std::string(kSelToFax) + "\\ACME*\\5550003\\Modem 2");
  // The selective fax names lack the closing parenthesis, and this is part of the stored format.
  // Correcting the spelling would write the dates under names that existing settings don't have.
  EXPECT_EQ(Stored(sel, "Beg Date (Alpha"), ShortDate(45001));
  EXPECT_EQ(Stored(sel, "End Date (Alpha"), ShortDate(45002));
  EXPECT_EQ(Stored(sel, "Beg Date (Alpha)"), "<none>");
  const std::string gen = Key(std::string(kToEmail) + "\\g@example.org\\Modem 2");
  EXPECT_EQ(Stored(gen, "Beg Date (Alpha)"), ShortDate(45001));
  // "Empty*" had no recipients and so never became a record; the save then removes its key.
  EXPECT_EQ(test::SubKeys(Key(kSelToFax)), StringList{"ACME*"});
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKeyReadOnly(sel));
  // Order is compared as well as names. The selective rule starts with "Modem Name" and ends with
  // "Selected", while the general one starts with "Modem Number" and has "Selected" third.
  EXPECT_EQ(reg.GetValueNames(), (StringList{"Modem Name", "Modem Number", "Always", "Beg Date", "End Date",
                                             "Beg Date (Alpha", "End Date (Alpha", "Selected"}));
  ASSERT_TRUE(reg.OpenKeyReadOnly(gen));
  EXPECT_EQ(reg.GetValueNames(), (StringList{"Modem Number", "Modem Name", "Selected", "Always", "Beg Date", "End Date",
                                             "Beg Date (Alpha)", "End Date (Alpha)"}));

  // A fresh object sees only the store, so these checks cover the whole round trip, not values
  // left in memory.
  auto other = Loaded();
  ASSERT_EQ(other->Forward_SelToFaxList.size(), 1u);
  EXPECT_EQ(other->Forward_SelToFaxList[0].Recipients[0].Name, "Branch");
  EXPECT_EQ(other->Forward_SelToFaxList[0].Recipients[0].Modems[0].EndDate, 45002);
}

TEST_F(ForwardingTest, ModemLookupsWriteBackTheirDefaults) {
  test::MakeKey(Key("Modems\\Modem 5"));
  // A missing "Used For" counts as 2, both ways, and is stored as such. The missing name is
  // likewise stored as empty text.
  EXPECT_TRUE(TOptions::IsReceivingModem("Modem 5"));
  EXPECT_EQ(Stored(Key("Modems\\Modem 5"), "Used For"), "2");
  EXPECT_EQ(TOptions::ModemNameOfKey("Modem 5"), "");
  EXPECT_EQ(Stored(Key("Modems\\Modem 5"), "Modem Name"), "");
  // The lookups write defaults only into a key that exists. Asking about Modem 6 must not create
  // one, or it would later look like an installed modem.
  EXPECT_FALSE(TOptions::IsReceivingModem("Modem 6"));
  EXPECT_EQ(TOptions::ModemNameOfKey("Modem 6"), "");
  EXPECT_EQ(SubKeys(Key("Modems")), StringList{"Modem 5"});
  // Receiving is not simply "anything but 0": a value outside the known ones is refused.
  PutInt("Modems\\Modem 5", "Used For", 3);
  EXPECT_FALSE(TOptions::IsReceivingModem("Modem 5"));
}

TEST_F(ForwardingTest, ADeletedRuleIsGoneAfterTheSave) {
  PutInt(kToFax, "Enabled", 1);
  PutRuleModem(std::string(kToFax) + "\\111", "Modem 1", true);
  PutRuleModem(std::string(kToFax) + "\\222", "Modem 1", true);
  auto o = Loaded();
  ASSERT_EQ(o->Forward_ToFaxList.size(), 2u);
  // The first entry is rule 111. Erasing it changes only memory until SaveForwardingFax runs.
  o->Forward_ToFaxList.erase(o->Forward_ToFaxList.begin());
  o->SaveForwardingFax();
  EXPECT_EQ(SubKeys(Key(kToFax)), StringList{"222"});
  // The save removes the old rule but must keep the switch, or the remaining rule 222 would be
  // ignored at the next load.
  EXPECT_EQ(Stored(Key(kToFax), "Enabled"), "1");
  o->ClearForwardToFaxRules();
  EXPECT_TRUE(o->Forward_ToFaxList.empty());
}

}  // namespace
}  // namespace ov::foundation
