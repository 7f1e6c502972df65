/*
 * Checks the functions that read and write shared settings straight in the registry: the sending
 * window, ports, modem values, printer lists, archives, the installation ID and the version
 * history. Most cases prepare a key, call one function and then look at the store as well as the
 * result, because the functions differ in whether they write a missing default back or create a
 * key. The moment is passed in wherever a result depends on the date or time, so the tests do not
 * follow the system clock.
 */
#include "foundation/settings/shared_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "foundation/settings/modem_settings.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;
using platform::Registry;

using test::Key;
using test::MakeKey;
using test::Put;
using test::PutInt;
using test::Stored;
using test::SubKeys;

// Fixes the locale for each test, because several tests compare date texts character by character.
class SharedRegistryTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ::setenv("LC_ALL", "C", 1);
    // Comes after the locale is set, so that the loaded date and time formats follow the C locale.
    platform::LoadGlobalFormatSettings();
  }
  void TearDown() override {
    ::unsetenv("LC_ALL");
    TempEnvTest::TearDown();
  }
  // The Fax section's window, stored with dates unlike the day asked about.
  void SetWindow(bool on, int startHour, int startMinute, int endHour, int endMinute) {
    Registry reg;
    ASSERT_TRUE(reg.OpenKey(Key("Fax"), true));
    reg.WriteBool("Restrict Transmissions", on);
    // The two dates differ from each other, and the end even lies before the start. A comparison
    // of the full values would go wrong; the time of day alone must count.
    reg.WriteDateTime("Restrict Start Time", EncodeDate(2001, 2, 3) + EncodeTime(startHour, startMinute, 0, 0));
    reg.WriteDateTime("Restrict End Time", EncodeDate(1999, 9, 9) + EncodeTime(endHour, endMinute, 0, 0));
  }
};

// The stored times bound the period in which sending is allowed, so "under" is true outside it.
// Both ends belong to the window: with 8 to 17, sending is still allowed at 17:00:00 and barred at
// 17:00:01. A start later than the end means that the window runs over midnight: with 22 to 6,
// both 23:30 and 05:00 lie inside and 12:00 lies outside.
TEST_F(SharedRegistryTest, CurfewWindowWithAnInjectedClock) {
  struct Case {
    const char* name;
    int startH, endH, h, m, s;
    bool under;
  } cases[] = {
      {"day window, a second before it opens", 8, 17, 7, 59, 59, true},
      {"day window, as it opens", 8, 17, 8, 0, 0, false},
      {"day window, midday", 8, 17, 12, 0, 0, false},
      {"day window, as it closes", 8, 17, 17, 0, 0, false},
      {"day window, a second after", 8, 17, 17, 0, 1, true},
      {"night window, before midnight", 22, 6, 23, 30, 0, false},
      {"night window, early morning", 22, 6, 5, 0, 0, false},
      {"night window, as it closes", 22, 6, 6, 0, 0, false},
      {"night window, a second after it closes", 22, 6, 6, 0, 1, true},
      {"night window, midday", 22, 6, 12, 0, 0, true},
      {"night window, a second before it opens", 22, 6, 21, 59, 59, true},
      {"night window, as it opens", 22, 6, 22, 0, 0, false},
      {"night window, at midnight", 22, 6, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindow(true, c.startH, 0, c.endH, 0);
    std::string start, end, now;
    EXPECT_EQ(IsUnderCurfew(start, end, now, EncodeDate(2024, 3, 15) + EncodeTime(c.h, c.m, c.s, 0)), c.under);
  }
}

TEST_F(SharedRegistryTest, CurfewTextsShowTheWindowAskedAbout) {
  SetWindow(true, 22, 0, 6, 0);
  std::string start, end, now;
  // At 23:30 the window has opened today, so its end falls on the next day.
  EXPECT_FALSE(IsUnderCurfew(start, end, now, EncodeDate(2024, 3, 15) + EncodeTime(23, 30, 0, 0)));
  EXPECT_EQ(start, "03/15/2024 10:00:00 PM");
  EXPECT_EQ(end, "03/16/2024 06:00:00 AM");
  EXPECT_EQ(now, "03/15/2024 11:30:00 PM");
  // Early in the morning the window is the one that opened the evening before.
  EXPECT_FALSE(IsUnderCurfew(start, end, now, EncodeDate(2024, 3, 16) + EncodeTime(5, 0, 0, 0)));
  EXPECT_EQ(start, "03/15/2024 10:00:00 PM");
  EXPECT_EQ(end, "03/16/2024 06:00:00 AM");
  EXPECT_EQ(now, "03/16/2024 05:00:00 AM");
}

// The three text outputs are set only when the restriction is on. Without a Fax key, or with the
// restriction off, they keep what the caller put in.
TEST_F(SharedRegistryTest, CurfewOffOrUnsetAllowsSendingAndLeavesTheTexts) {
  std::string start = "s", end = "e", now = "n";
  const double at = EncodeDate(2024, 3, 15) + EncodeTime(3, 0, 0, 0);
  EXPECT_FALSE(IsUnderCurfew(start, end, now, at));  // no Fax key
  SetWindow(false, 8, 0, 17, 0);
  EXPECT_FALSE(IsUnderCurfew(start, end, now, at));
  // Joins the three starting letters; any output that was touched would change the text.
  EXPECT_EQ(start + end + now, "sen");
  // On, but without times: both default to the moment asked about.
  Registry reg;
  ASSERT_TRUE(reg.OpenKey(Key("Fax"), true));
  // SetWindow stored times above, so they are removed to get a restriction without a window.
  reg.DeleteValue("Restrict Start Time");
  reg.DeleteValue("Restrict End Time");
  reg.WriteBool("Restrict Transmissions", true);
  reg.CloseKey();
  // Start, end and the moment asked about are now the same. As both ends belong to the window,
  // sending is allowed.
  EXPECT_FALSE(IsUnderCurfew(start, end, now, at));
  EXPECT_EQ(start, now);
  EXPECT_EQ(end, now);
  EXPECT_EQ(Stored(Key("Fax"), "Restrict Start Time"), "<none>");  // read-only: nothing written
}

// Each accessor on a store prepared as the case says: its result, and what
// the store holds afterwards (read-only accessors write nothing, read-write
// ones write a missing value's default back, none creates a key it should not).
TEST_F(SharedRegistryTest, DefaultsAndWriteBacks) {
  // Both texts start as "keep" to show whether the function touched them. Without a modem key they
  // stay as they are; with a key, a missing suffix is overwritten with an empty text, giving
  // "9,|".
  auto affixes = [](int modem) {
    std::string prefix = "keep", suffix = "keep";
    ReadModemDialAffixes(modem, prefix, suffix);
    return prefix + "|" + suffix;
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::string()> call;
    std::string result;
    std::string section, value, stored;
  } cases[] = {
      {"server IPC port on a fresh store", [] {}, [] { return std::to_string(GetServerIpcPort()); }, "12007", "General",
       "Server IPC Port", "12007"},
      {"stored server IPC port", [] { PutInt("General", "Server IPC Port", 15000); },
       [] { return std::to_string(GetServerIpcPort()); }, "15000", "General", "Server IPC Port", "15000"},
      {"client IPC port on a fresh store", [] {}, [] { return std::to_string(GetClientIpcPort()); }, "12008", "General",
       "Client IPC Port", "12008"},
      {"set client IPC port", [] {}, [] { SetClientIpcPort(13000); return std::to_string(GetClientIpcPort()); }, "13000",
       "General", "Client IPC Port", "13000"},
      {"use iFax, no General", [] {}, [] { return std::to_string(ReadUseIFax()); }, "0", "General", "Use iFax", "<no key>"},
      {"use iFax, General without it", [] { MakeKey(Key("General")); }, [] { return std::to_string(ReadUseIFax()); }, "0", "General",
       "Use iFax", "<none>"},
      {"database server in use", [] { PutInt("General", "Use Database Server", 1); },
       [] { return std::to_string(UseDatabaseServer()); }, "1", "General", "Use Database Server", "1"},
      {"iFax domain SRFax", [] { PutInt("General", "iFax Domain Type", 1); },
       [] { return std::to_string(int(ReadIFaxDomainType())); }, "1", "General", "iFax Domain Type", "1"},
      {"iFax domain default", [] { MakeKey(Key("General")); }, [] { return std::to_string(int(ReadIFaxDomainType())); }, "0",
       "General", "iFax Domain Type", "<none>"},
      {"default folder in", [] { MakeKey(Key("Fax")); }, [] { return ReadDefaultFolderIn(); }, "", "Fax", "Default Folder IN",
       "<none>"},
      {"station ID of a modem key without it", [] { MakeKey(Key("Modems\\Modem 2")); }, [] { return ReadModemStationID(2); }, "",
       "Modems\\Modem 2", "Station ID", ""},
      {"station ID of a modem without a key", [] {}, [] { return ReadModemStationID(3); }, "", "Modems\\Modem 3", "Station ID",
       "<no key>"},
      {"station ID stored", [] { Put("Modems\\Modem 1", "Station ID", "+1 555 0100"); }, [] { return ReadModemStationID(1); },
       "+1 555 0100", "Modems\\Modem 1", "Station ID", "+1 555 0100"},
      {"virtual modem folder", [] {}, [] { WriteVirtualModemSaveFolderIn("/srv/in"); return ReadVirtualModemSaveFolderIn(); },
       "/srv/in", "Modems\\Modem 0", "Save folder In", "/srv/in"},
      {"virtual modem folder out unset", [] { MakeKey(Key("Modems\\Modem 0")); }, [] { return ReadVirtualModemSaveFolderOut(); }, "",
       "Modems\\Modem 0", "Save Folder Out", "<none>"},
      {"last serial of received files", [] {}, [] { WriteIncomingLastSerial(77); return std::string("done"); }, "done",
       "File Storage\\Incoming", "Last Serial", "77"},
      {"installation id unset", [] {}, [] { return GetInstallationId(); }, "", "Hardware ID", "Hardware Id", "<no key>"},
      {"archive path", [] { Put("Archives\\2023", "Archive Path", "/srv/arch/2023"); }, [] { return GetArchivePath("2023"); },
       "/srv/arch/2023", "Archives\\2023", "Archive Path", "/srv/arch/2023"},
      {"data path on a first run", [] {}, [] { return GetDataPath(); }, "", "General", "Data Path", "<no key>"},
      {"data path unset", [] { MakeKey(Key("General")); }, [] { return GetDataPath(); }, GetDefaultDataPath(), "General",
       "Data Path", "<none>"},
      {"data path empty", [] { Put("General", "Data Path", ""); }, [] { return GetDataPath(); }, "", "General", "Data Path", ""},
      {"dial affixes without a modem key", [] {}, [=] { return affixes(1); }, "keep|keep", "Modems\\Modem 1", "Dial Prefix",
       "<no key>"},
      {"dial affixes, suffix unset", [] { Put("Modems\\Modem 1", "Dial Prefix", "9,"); }, [=] { return affixes(1); }, "9,|",
       "Modems\\Modem 1", "Dial Suffix", ""},
      {"wait on busy without a modem key", [] {}, [] { return std::to_string(ReadModemWaitOnBusy(2)); }, "0",
       "Modems\\Modem 2", "Wait On Busy", "<no key>"},
      {"wait on busy unset", [] { MakeKey(Key("Modems\\Modem 2")); }, [] { return std::to_string(ReadModemWaitOnBusy(2)); },
       "0", "Modems\\Modem 2", "Wait On Busy", "0"},
      {"wait on busy set", [] { PutInt("Modems\\Modem 2", "Wait On Busy", 1); },
       [] { return std::to_string(ReadModemWaitOnBusy(2)); }, "1", "Modems\\Modem 2", "Wait On Busy", "1"},
      {"used for without a modem key", [] {}, [] { return std::to_string(ReadModemUsedFor(5)); }, "3", "Modems\\Modem 5",
       "Used For", "<no key>"},
      {"used for unset: the settings default", [] { MakeKey(Key("Modems\\Modem 5")); },
       [] { return std::to_string(ReadModemUsedFor(5)); }, "2",
       "Modems\\Modem 5", "Used For", "<none>"},
      {"used for receiving", [] { PutInt("Modems\\Modem 5", "Used For", 1); }, [] { return std::to_string(ReadModemUsedFor(5)); },
       "1", "Modems\\Modem 5", "Used For", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the whole settings tree, so that a case cannot see what the case before it wrote.
    Registry().DeleteKey(RegistryRoot);
    c.prepare();
    // The call must come before the look at the store, as the next check is about what the call
    // left behind.
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(Stored(Key(c.section), c.value), c.stored);
  }
}

// Unlike the dial affixes, these outputs are reset when the key is missing: true and "old" become
// false and an empty text.
TEST_F(SharedRegistryTest, AutoCheckOutOutputsAreClearedWithoutAKey) {
  bool enabled = true;
  std::string client = "old";
  ReadAutoCheckOut(enabled, client);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(client, "");
  PutInt("General", "Auto CheckOut", 1);
  Put("General", "Auto CheckOut To", "FRONTDESK");
  ReadAutoCheckOut(enabled, client);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(client, "FRONTDESK");
}

TEST_F(SharedRegistryTest, IFaxPrinterLists) {
  SaveIFaxPrinterList({"P1", "P2", "P3", "P4", "P5"});
  // Saving a shorter list must also remove the surplus entries. Five names were stored before, and
  // the value names below show that printers 3 to 5 are gone.
  SaveIFaxPrinterList({"Front", "Back"});
  {
    Registry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(Key("General")));
    EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"iFax Printer Count", "iFax Printer1", "iFax Printer2"}));
  }
  EXPECT_EQ(Stored(Key("General"), "iFax Printer Count"), "2");
  StringList list = {"stale"};
  // Replaces the caller's list, so "stale" disappears, whereas GetIFaxPrinters adds to the list it
  // is given and leaves "kept" in front.
  EXPECT_EQ(LoadIFaxPrinterList(list), 2);
  EXPECT_EQ(list, (StringList{"Front", "Back"}));

  StringList incoming;
  GetIFaxPrinters(incoming);
  EXPECT_TRUE(incoming.empty());  // "iFax Print Incoming" is off
  PutInt("General", "iFax Print Incoming", 1);
  // Makes the count larger than the number of names stored, to see how both readers treat the gap.
  PutInt("General", "iFax Printer Count", 3);  // the third is missing
  incoming = {"kept"};
  GetIFaxPrinters(incoming);
  EXPECT_EQ(incoming, (StringList{"kept", "Front", "Back"}));
  EXPECT_EQ(Stored(Key("General"), "iFax Printer3"), "<none>");  // read-only
  // The result is the stored count, 3, although the list receives only the two names that exist.
  // Callers cannot take the result as the size of the list.
  EXPECT_EQ(LoadIFaxPrinterList(list), 3);
  EXPECT_EQ(list, (StringList{"Front", "Back"}));
  EXPECT_EQ(Stored(Key("General"), "iFax Printer3"), "");  // written back empty
}

TEST_F(SharedRegistryTest, VirtualModemKeyReplacesAModemListWithoutIt) {
  PutInt("Modems", "Modems Configured", 3);
  for (int n = 1; n <= 3; ++n) Put("Modems\\Modem " + std::to_string(n), "Modem Name", "Modem");
  // There is no "Modem 0" yet, so the three modem keys and the configured count are removed and
  // the virtual modem is left as the sole entry.
  EnsureVirtualModemKey();
  StringList modems;
  GetSubKeyNames(Key("Modems"), modems);
  EXPECT_EQ(modems, StringList{"Modem 0"});
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "<none>");
  EXPECT_EQ(Stored(Key("Modems\\Modem 0"), "Modem Name"), "Fax Service Virtual Modem");

  Put("Modems\\Modem 1", "Modem Name", "Modem");
  Put("Modems\\Modem 0", "Modem Name", "renamed");
  // With "Modem 0" present the other modems stay, and only the virtual modem's name is put back.
  EnsureVirtualModemKey();
  modems.clear();
  GetSubKeyNames(Key("Modems"), modems);
  EXPECT_EQ(modems, (StringList{"Modem 0", "Modem 1"}));
  EXPECT_EQ(Stored(Key("Modems\\Modem 0"), "Modem Name"), "Fax Service Virtual Modem");
}

TEST_F(SharedRegistryTest, InstallationIdIsMadeOnce) {
  EnsureInstallationId();
  const std::string id = GetInstallationId();
  // The pattern is a random UUID in braces and capitals: the third group starts with the version
  // digit 4, the fourth with 8, 9, A or B.
  EXPECT_THAT(id, testing::MatchesRegex("[{][0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}[}]"));
  // A second call must keep the ID that is already stored.
  EnsureInstallationId();
  EXPECT_EQ(GetInstallationId(), id);
}

TEST_F(SharedRegistryTest, NetworkClientNamesInCapitals) {
  MakeKey(Key("Network Clients\\Front Desk"));
  MakeKey(Key("Network Clients\\back office"));
  StringList names = {"earlier"};
  GetNetworkClientNames(names);
  // Names already in the list are turned into capitals as well, and the clients follow in registry
  // order and not in order of creation.
  EXPECT_EQ(names, (StringList{"EARLIER", "BACK OFFICE", "FRONT DESK"}));
  EXPECT_TRUE(HasClientPriority({{"Reception", 1}, {"Front Desk", 2}}, "FRONT desk"));
  EXPECT_FALSE(HasClientPriority({{"Reception", 1}}, "Front Desk"));
}

// The number of a modem type is the name of its subkey, found by comparing descriptions without
// regard to case. Zero stands for no match, and also for a match whose key name is no number, as
// with "abc".
TEST_F(SharedRegistryTest, ModemTypeOfDescription) {
  EXPECT_EQ(ModemTypeOfDescription("generic"), 0);  // no Modem Types
  Put("Modem Types\\3", "Description", "USRobotics Courier");
  MakeKey(Key("Modem Types\\7"));
  Put("Modem Types\\abc", "Description", "Generic");
  EXPECT_EQ(ModemTypeOfDescription("usrobotics courier"), 3);
  EXPECT_EQ(ModemTypeOfDescription("generic"), 0);  // the key name is no number
  EXPECT_EQ(ModemTypeOfDescription("other"), 0);
  EXPECT_EQ(Stored(Key("Modem Types\\7"), "Description"), "");  // written back
}

// Derives the counts from the length of the archive name, so the test can tell that the right name
// was passed and which count went where: "2023" gives 4 for the inbox and 104 for the outbox.
class FakeArchiveTables : public TArchiveTables {
 public:
  int InBoxRecordCount(std::string_view archive) override { return static_cast<int>(archive.size()); }
  int OutBoxRecordCount(std::string_view archive) override { return 100 + static_cast<int>(archive.size()); }
};

TEST_F(SharedRegistryTest, ArchivesSortedByTheirFolders) {
  const char* files[] = {"RecvArchive.ovdata", "RecvArchive.ovidx", "RecvArchive.ovblb",
                         "SentArchive.ovdata", "SentArchive.ovidx", "SentArchive.ovblb"};
  // Creates the first fileCount of the six files and registers the archive in any case. Five files
  // make it incomplete, as the last one is missing; none at all leaves only the registry entry.
  auto archive = [&](const std::string& name, const std::string& folder, int fileCount) {
    for (int i = 0; i < fileCount; ++i) test::WriteFile(folder + "/" + files[i], "");
    Put("Archives\\" + name, "Archive Path", folder);
  };
  const std::string base = tmp_ / "archives";
  archive("2023", base + "/2023", 6);
  archive("Old", tmp_ / "elsewhere/Old", 6);
  archive("Broken", base + "/Broken", 5);
  archive("Gone", base + "/Gone", 0);
  Put("Auto Archive", "Base Folder", base);

  EXPECT_TRUE(ArchiveFilesExist("2023"));
  EXPECT_FALSE(ArchiveFilesExist("Broken"));
  EXPECT_FALSE(ArchiveFilesExist("Gone"));
  EXPECT_FALSE(ArchiveFilesExist("Missing"));

  FakeArchiveTables tables;
  std::vector<TArchivePlans> atBase, elsewhere;
  // Complete archives are divided by whether their folder lies in the base folder. "Broken" and
  // "Gone" are registered there too but lack files, so they appear in neither list.
  ListArchivesByBaseFolder(tables, atBase, elsewhere);
  ASSERT_EQ(atBase.size(), 1u);
  EXPECT_EQ(atBase[0].Text1, "2023");
  EXPECT_EQ(atBase[0].Text2, base + "/2023");
  EXPECT_EQ(atBase[0].Value1, 4);
  EXPECT_EQ(atBase[0].Value2, 104);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].Text1, "Old");

  // With an empty base folder nothing is listed, not even the complete archives that are still
  // registered.
  Put("Auto Archive", "Base Folder", "");
  atBase.clear();
  elsewhere.clear();
  ListArchivesByBaseFolder(tables, atBase, elsewhere);
  EXPECT_TRUE(atBase.empty() && elsewhere.empty());
}

TEST_F(SharedRegistryTest, VersionHistoryKeepsTheFirstDay) {
  // The entry is named after the version of the running executable, here the test program itself.
  const std::string key = "Version History\\" + GetFileVersionText(platform::ExecutablePath());
  RecordVersionHistory(EncodeDate(2024, 3, 15));
  const std::string first = Stored(Key(key), "Date");
  EXPECT_EQ(first, platform::FormatDateTime(platform::GlobalFormatSettings().ShortDateFormat, EncodeDate(2024, 3, 15)));
  // Makes sure that the stored text really contains the day, which the comparison with another
  // formatted text alone would not show.
  EXPECT_NE(first.find("15"), std::string::npos);
  // The version is already recorded, so the later day must not replace the first one.
  RecordVersionHistory(EncodeDate(2024, 4, 20));
  EXPECT_EQ(Stored(Key(key), "Date"), first);
  EXPECT_TRUE(RegistryKeyExists(Key(key)));
  EXPECT_FALSE(RegistryKeyExists(Key("Version History\\0.0.0.0")));
}

}  // namespace
}  // namespace ov::foundation
