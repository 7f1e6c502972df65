/*
 * Covers the in-memory settings records and the loading of selective forwarding rules. The first
 * half compares, copies and frees records without a store: which modem fields count as a change,
 * which modem numbers are reported as changed, and which copies replace, keep or add to what the
 * target holds. The second half builds a registry tree of rule, recipient and modem keys, loads it
 * into nested records and checks that loading writes no defaults back.
 */
#include "foundation/settings/settings_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/format.h"
#include "platform/registry.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using test::Key;
using test::Stored;

// A case with same = true changes a field that the comparison leaves out, or changes only the case
// of a printer name. Printer lists are compared in order, and a list that is absent differs from
// one that is present, even from an empty one. Command texts, unlike printer names, are compared
// with their case.
TEST(SettingsRecords, SameModemRecordIgnoresOnlyTheListedFields) {
  // The base has an incoming list but no outgoing one, so the cases can both take a list away and
  // add one.
  const TModemRecord base = [] {
    TModemRecord r = DefaultModemRecord();
    r.IncomingPrinters = StringList{"Laser", "Ink"};
    return r;
  }();
  struct Case {
    const char* change;
    std::function<void(TModemRecord&)> apply;
    bool same;
  } cases[] = {
      {"nothing", [](TModemRecord&) {}, true},
      {"station id", [](TModemRecord& r) { r.StationID = "+1 555"; }, true},
      {"reset flag", [](TModemRecord& r) { r.ResetModem = false; }, true},
      {"receive at start-up", [](TModemRecord& r) { r.ReceiveModeAtStartup = false; }, true},
      {"real-time printing", [](TModemRecord& r) { r.PrintRealTime = true; }, true},
      {"progress window", [](TModemRecord& r) { r.SuppressProgressWindow = true; }, true},
      {"DTR control", [](TModemRecord& r) { r.ForceDTRControl = false; }, true},
      {"save folders", [](TModemRecord& r) { r.SaveFolderIn = "/in", r.SaveFolderOut = "/out"; }, true},
      {"device id and tapi", [](TModemRecord& r) { r.MatchingDeviceID = "x", r.UseTapi = true; }, true},
      {"printer case", [](TModemRecord& r) { r.IncomingPrinters = StringList{"LASER", "ink"}; }, true},
      {"com port", [](TModemRecord& r) { r.ComPort = 4; }, false},
      {"init text case", [](TModemRecord& r) { r.ResetCommand = "atz"; }, false},
      {"dial prefix", [](TModemRecord& r) { r.DialPrefix = "9,"; }, false},
      {"use ECM", [](TModemRecord& r) { r.UseECM = true; }, false},
      {"printer order", [](TModemRecord& r) { r.IncomingPrinters = StringList{"Ink", "Laser"}; }, false},
      {"printer list missing", [](TModemRecord& r) { r.IncomingPrinters.reset(); }, false},
      {"other list present", [](TModemRecord& r) { r.OutgoingPrinters = StringList{}; }, false},
  };
  for (const auto& c : cases) {
    TModemRecord changed = base;
    c.apply(changed);
    // Compared in both directions, since the answer must not depend on which record comes first.
    EXPECT_EQ(SameModemRecord(base, changed), c.same) << c.change;
    EXPECT_EQ(SameModemRecord(changed, base), c.same) << c.change;
  }
}

// Builds modems numbered from 1, so the modem at index i has the number i + 1: a change to l[1]
// below is reported as "2".
std::vector<TModemRecord> Modems(int count) {
  std::vector<TModemRecord> list;
  for (int i = 1; i <= count; ++i) {
    TModemRecord m = DefaultModemRecord();
    m.ModemNumber = i;
    m.ModemName = "Modem " + std::to_string(i);
    m.IncomingPrinters = StringList{"Laser"};
    list.push_back(m);
  }
  return list;
}

// Lists of equal length are compared pair by pair and the numbers of the differing modems are
// joined with commas. When the lengths differ or the new list is absent, all numbers of the old
// list are reported: three against four gives "1,2,3", four against three "1,2,3,4". Without an
// old list, or with an empty one and no new list, there is no number to report and the result is
// false.
TEST(ChangedModemNumbers, ComparesTheListsPairwiseOrWhole) {
  struct Case {
    const char* name;
    int oldCount;  // -1: no list
    int newCount;
    std::function<void(std::vector<TModemRecord>&)> change;
    bool changed;
    const char* numbers;
  } cases[] = {
      {"equal lists", 3, 3, {}, false, ""},
      {"the second modem's retry attempts", 3, 3, [](auto& l) { l[1].RetryAttempts = 9; }, true, "2"},
      {"first and third", 3, 3, [](auto& l) { l[0].DialPrefix = "9"; l[2].FaxClass = 4; }, true, "1,3"},
      {"a printer list lost", 3, 3, [](auto& l) { l[2].IncomingPrinters.reset(); }, true, "3"},
      {"a printer name in other case", 3, 3, [](auto& l) { l[0].IncomingPrinters = StringList{"LASER"}; }, false, ""},
      {"the station ID does not count", 3, 3, [](auto& l) { l[0].StationID = "other"; }, false, ""},
      {"three against four", 3, 4, {}, true, "1,2,3"},
      {"four against three", 4, 3, {}, true, "1,2,3,4"},
      {"no new list", 3, -1, {}, true, "1,2,3"},
      {"no old list", -1, 3, {}, false, ""},
      {"neither list", -1, -1, {}, false, ""},
      {"empty old list, no new list", 0, -1, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A count of -1 still builds an empty list here, but the call below then passes a null pointer
    // in its place.
    std::vector<TModemRecord> oldList = Modems(std::max(c.oldCount, 0));
    std::vector<TModemRecord> newList = Modems(std::max(c.newCount, 0));
    // Rows with {} hold an empty std::function, and calling one would throw.
    if (c.change) c.change(newList);
    // Starts with a leftover text to show that the function sets its output even when it finds no
    // change.
    std::string numbers = "stale";
    EXPECT_EQ(ChangedModemNumbers(c.oldCount < 0 ? nullptr : &oldList, c.newCount < 0 ? nullptr : &newList, numbers),
              c.changed);
    EXPECT_EQ(numbers, c.numbers);
  }
}

// The six fields are the station ID, the incoming print options, real-time printing, the progress
// window setting and the two save folders. The plain copy leaves them as the target had them; the
// deep copy takes them over as well.
TEST(CopyModemRecord, KeepsSixFieldsOfTheTargetUnlessDeep) {
  TModemRecord source = DefaultModemRecord();
  source.ModemName = "US Robotics";
  source.StationID = "SOURCE ID";
  source.PrintIncomingFaxOptions = 3;
  source.PrintRealTime = true;
  source.SuppressProgressWindow = true;
  source.SaveFolderIn = "/src/in";
  source.SaveFolderOut = "/src/out";
  source.RetryAttempts = 7;
  source.IncomingPrinters = StringList{"A", "B"};

  struct Case {
    const char* name;
    bool deep;
    bool targetHasLists;
  } cases[] = {{"plain, target with lists", false, true},
               {"plain, target without lists", false, false},
               {"deep, target with lists", true, true},
               {"deep, target without lists", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields not set here keep the record's initial values. The two flags among the six are
    // expected to stay false after a plain copy.
    TModemRecord target;
    target.StationID = "TARGET ID";
    target.PrintIncomingFaxOptions = 1;
    target.SaveFolderIn = "/dst/in";
    target.SaveFolderOut = "/dst/out";
    if (c.targetHasLists) {
      target.IncomingPrinters = StringList{"old"};
      target.OutgoingPrinters = StringList{"kept"};
    }
    c.deep ? CopyModemRecordDeep(source, target) : CopyModemRecord(source, target);

    EXPECT_EQ(target.ModemName, "US Robotics");
    EXPECT_EQ(target.RetryAttempts, 7);
    // A list that the source has is copied in both modes, whether or not the target had one to
    // begin with.
    EXPECT_EQ(target.IncomingPrinters, (StringList{"A", "B"}));
    EXPECT_EQ(target.StationID, c.deep ? "SOURCE ID" : "TARGET ID");
    EXPECT_EQ(target.PrintIncomingFaxOptions, c.deep ? 3 : 1);
    EXPECT_EQ(target.PrintRealTime, c.deep);
    EXPECT_EQ(target.SuppressProgressWindow, c.deep);
    EXPECT_EQ(target.SaveFolderIn, c.deep ? "/src/in" : "/dst/in");
    EXPECT_EQ(target.SaveFolderOut, c.deep ? "/src/out" : "/dst/out");
    // The source has no outgoing list: the target keeps its own; the deep copy makes one when it has none.
    if (c.targetHasLists)
      EXPECT_EQ(target.OutgoingPrinters, StringList{"kept"});
    else
      EXPECT_EQ(target.OutgoingPrinters, c.deep ? std::optional<StringList>{StringList{}} : std::nullopt);
  }
}

// The copies treat the target's lists differently. Copying a whole email rule replaces the
// recipients, while copying a single email recipient adds the source's modems behind those already
// there. A caller who wants an exact copy of a recipient must start with an empty one.
TEST(ForwardingCopies, CopyTheNestedLists) {
  TModemForwardRecord m1{1, "One", true, 10, 20, true}, m2{2, "Two", false, 11, 21, false};
  TSelForwardToEmailRecord rule{"Sales", {{"a@x", "A", {m1, m2}}, {"b@x", "B", {}}}};
  TSelForwardToEmailRecord copy{"old", {{"gone@x", "", {}}}};
  CopySelForwardToEmailRecord(rule, copy);
  ASSERT_EQ(copy.Recipients.size(), 2u) << "the target's recipients are replaced";
  EXPECT_EQ(copy.Pattern, "Sales");
  EXPECT_EQ(copy.Recipients[0].Modems[1].ModemName, "Two");
  // Changing the source after the copy shows that the modem lists inside the recipients were
  // copied too, not shared.
  rule.Recipients[0].Modems[0].ModemName = "changed";
  EXPECT_EQ(copy.Recipients[0].Modems[0].ModemName, "One") << "the copy is its own";

  TForwardToEmailRecord recipient{"old@x", "Old", {m2}};
  // The recipient already holds m2, so m1 lands at index 1.
  CopyForwardToEmailRecord({"new@x", "New", {m1}}, recipient);
  EXPECT_EQ(recipient.EmailAddress, "new@x");
  ASSERT_EQ(recipient.Modems.size(), 2u) << "copies are added to the target's list";
  EXPECT_EQ(recipient.Modems[1].ModemNumber, 1);

  TSelForwardToFaxRecord faxRule{"Night", {{"5551234", "Desk", {m1}}}}, faxCopy;
  CopySelForwardToFaxRecord(faxRule, faxCopy);
  EXPECT_EQ(faxCopy.Recipients[0].FaxNumber, "5551234");
  EXPECT_EQ(faxCopy.Recipients[0].Modems.size(), 1u);

  TNotifyOptionsRecord opt;
  opt.EmailAddress = "c@x";
  TClientNotifyRecord client{"PC1", {}};
  CopyClientNotifyRecord({"PC2", {opt}}, client);
  EXPECT_EQ(client.ClientName, "PC2");
  ASSERT_EQ(client.Options.size(), 1u);

  FreeSelForwardToEmailRecord(nullptr);  // nothing for a null record
  // The record is a local variable: the function empties it but does not delete it, and it can
  // still be read afterwards.
  FreeSelForwardToEmailRecord(&copy);
  EXPECT_TRUE(copy.Recipients.empty());
}

TEST(GroupRecord, NumbersStaySortedWithoutDuplicatesAndTextsAreShort) {
  TCSIDGroupRecord group = NewGroupRecord();
  EXPECT_EQ(group.GroupName.str(), "");
  EXPECT_EQ(group.Numbers.Count(), 0);
  // Six additions leave four entries. The second "5552" is a duplicate, and "acme" counts as one
  // of "ACME", whose spelling stays because it came first.
  for (const char* n : {"5552", "5551", "ACME", "5552", "acme", "4000"}) group.Numbers.Add(n);
  EXPECT_EQ(group.Numbers.Items(), (StringList{"4000", "5551", "5552", "ACME"}));
  // Assign cuts a longer text to 255 characters without an error.
  group.GroupName.Assign(std::string(300, 'g'));
  EXPECT_EQ(group.GroupName.str().size(), 255u);

  std::vector<TCSIDGroupRecord> list{group, NewGroupRecord()};
  ClearGroupList(list);
  EXPECT_TRUE(list.empty());

  auto config = NewDBConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->MaxConnections, 0);
  EXPECT_TRUE(config->AuthorizedAddresses.empty() && config->BlockedAddresses.empty());
  // Takes the caller's pointer itself and resets it, so the second call finds a null pointer and
  // does nothing.
  FreeDBConfig(config);
  EXPECT_FALSE(config);
  FreeDBConfig(config);  // nothing for a null record
}

// Writes the layout the loader expects: a key per rule, below it a key per recipient named by the
// email address, and below that a key per modem.
class SelectiveRules : public test::TempEnvTest {
 protected:
  // A modem entry under Forwarding\Selective\ToEmail\<path>.
  static void PutModem(const std::string& path, const std::string& name, int32_t always) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(Key("Forwarding\\Selective\\ToEmail\\" + path), true));
    reg.WriteString("Modem Name", name);
    // A negative argument leaves the value out, so that the loader's default shows.
    if (always >= 0) reg.WriteBool("Always", always != 0);
    // End Date and Selected are not written at all; the tests rely on the loader to fill them in.
    reg.WriteDate("Beg Date", platform::EncodeDate(2024, 1, 2));
  }
  static void PutRecipient(const std::string& path, const std::string& name) {
    test::Put("Forwarding\\Selective\\ToEmail\\" + path, "Name", name);
  }
};

TEST_F(SelectiveRules, LoadsRulesRecipientsAndModemsReadOnly) {
  // A rule key without recipients. The list of rule names includes it, but loading the rules skips
  // it.
  test::MakeKey(Key("Forwarding\\Selective\\ToEmail\\Empty Rule"));
  PutRecipient("Sales\\sales@example.com", "Sales Desk");
  PutModem("Sales\\sales@example.com\\Modem 7", "Line Seven", 0);
  PutModem("Sales\\sales@example.com\\Fax Line", "Named", -1);
  PutRecipient("Sales\\boss@example.com", "");
  test::MakeKey(Key("Forwarding\\Selective\\ToEmail\\Support\\help@example.com"));

  StringList names;
  GetSelForwardRuleNames(names);
  EXPECT_EQ(names, (StringList{"Empty Rule", "Sales", "Support"}));

  // The stale entry must be gone after loading, so the function replaces the list and does not add
  // to it.
  std::vector<TSelForwardToEmailRecord> rules{{"stale", {}}};
  LoadSelForwardToEmailRules(rules);
  ASSERT_EQ(rules.size(), 2u) << "a rule without recipients is left out";
  EXPECT_EQ(rules[0].Pattern, "Sales");
  EXPECT_EQ(rules[1].Pattern, "Support");
  ASSERT_EQ(rules[0].Recipients.size(), 2u);
  // The order is that of the registry names and not of creation: "boss" comes before "sales"
  // although it was written later.
  const TForwardToEmailRecord& boss = rules[0].Recipients[0];
  const TForwardToEmailRecord& sales = rules[0].Recipients[1];
  EXPECT_EQ(boss.EmailAddress, "boss@example.com");
  EXPECT_TRUE(boss.Modems.empty());
  EXPECT_EQ(sales.Name, "Sales Desk");
  ASSERT_EQ(sales.Modems.size(), 2u);
  // Registry order: "Fax Line" before "Modem 7".
  EXPECT_EQ(sales.Modems[0].ModemNumber, 1) << "no number in the name: its position";
  EXPECT_EQ(sales.Modems[0].ModemName, "Named");
  EXPECT_TRUE(sales.Modems[0].Always) << "default True";
  EXPECT_EQ(sales.Modems[1].ModemNumber, 7);
  EXPECT_FALSE(sales.Modems[1].Always);
  EXPECT_EQ(sales.Modems[1].BeginDate, platform::EncodeDate(2024, 1, 2));
  // Dates are day counts with the time of day as the fraction, so the floor of the current moment
  // is today's date.
  EXPECT_EQ(sales.Modems[1].EndDate, std::floor(platform::Now())) << "default today";
  EXPECT_TRUE(sales.Modems[1].Selected);
  EXPECT_EQ(rules[1].Recipients[0].Name, "");

  const std::string modem7 = Key("Forwarding\\Selective\\ToEmail\\Sales\\sales@example.com\\Modem 7");
  EXPECT_EQ(Stored(modem7, "End Date"), "<none>") << "no default is written";
  EXPECT_EQ(Stored(modem7, "Selected"), "<none>");
  EXPECT_EQ(Stored(Key("Forwarding\\Selective\\ToEmail\\Support\\help@example.com"), "Name"), "<none>");
}

TEST_F(SelectiveRules, OnlineServiceModeReadsOnlyTheFirstModem) {
  // This setting turns on the online mode, in which one modem per recipient is loaded: "Modem 0"
  // is taken and "Modem 3" passed over.
  test::PutInt("General", "Use iFax", 1);
  PutRecipient("Rule\\r@example.com", "R");
  PutModem("Rule\\r@example.com\\Modem 0", "Virtual", 1);
  PutModem("Rule\\r@example.com\\Modem 3", "Three", 1);
  std::vector<TSelForwardToEmailRecord> rules;
  LoadSelForwardToEmailRules(rules);
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].Recipients[0].Modems.size(), 1u);
  EXPECT_EQ(rules[0].Recipients[0].Modems[0].ModemName, "Virtual");

  std::vector<TModemForwardRecord> modems;
  // Here the subkey names and the mode are passed in directly. "Missing" has no key, so the search
  // goes on to "Modem 3" and takes its number, 3, from the name.
  LoadRecipientModems(modems, Key("Forwarding\\Selective\\ToEmail\\Rule\\r@example.com"), {"Missing", "Modem 3"},
                      true);
  ASSERT_EQ(modems.size(), 1u) << "the first subkey that opens";
  EXPECT_EQ(modems[0].ModemNumber, 3);
  modems.clear();
  PutModem("Rule\\r@example.com\\Service", "S", 1);
  // "Service" has no number in its name either, like "Fax Line" above, which was given its
  // position, 1, outside the online mode.
  LoadRecipientModems(modems, Key("Forwarding\\Selective\\ToEmail\\Rule\\r@example.com"), {"Service"}, true);
  ASSERT_EQ(modems.size(), 1u);
  EXPECT_EQ(modems[0].ModemNumber, 0) << "no number in the name: 0 in online mode";
}

}  // namespace
}  // namespace ov::foundation
