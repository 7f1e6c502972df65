/*
 * Moves modem records between the registry and TOptions and checks both ends: loading with its
 * defaults and derived fields, saving, moving old printer keys on construction, the modem type
 * table and the modem count. The fixture puts pseudo-terminals behind COM3 and COM4, so a stored
 * modem name matches an installed modem for those two ports. A test typically writes raw values,
 * calls TOptions, then compares the records in memory with what is left in the registry. Order
 * matters: the ports are mapped before the finder refreshes its list, and values are stored before
 * the options are loaded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_finder.h"
#include "foundation/settings/options.h"
#include "platform/com_ports.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/com_map.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using test::Key;
using test::Put;
using test::PutInt;
using test::Stored;

// Modems on COM3 and COM4 (pseudo-terminals in the COM map), found by the
// real finder.
class ModemConfigTest : public test::TempEnvTest {
 protected:
  // The base class runs first because tmp_ is used right after it.
  void SetUp() override {
    TempEnvTest::SetUp();
    // The blanket mapping goes before the two specific ones, which then stand on top of it. A path
    // inside the test's own folder keeps the result independent of the serial ports of the
    // machine.
    test::MapComPortsAway(tmp_ / "absent");
    platform::MapComPort(3, three_.SlavePath());
    platform::MapComPort(4, four_.SlavePath());
    // The finder keeps a shared list, so it has to be rebuilt after the mapping. With a stale list
    // the names on COM3 and COM4 would count as not installed, and the loader gives no record for
    // such modems.
    TModemFinder::RefreshModemList();
  }
  void TearDown() override {
    // SaveModems raises this global flag. Lowering it here too covers a test that ends between
    // raising and lowering it; left up, it would turn the saves of later tests into no-ops.
    ShutdownInProgress = false;
    TempEnvTest::TearDown();
  }
  // A configured modem key for the modem on `com`.
  static void PutModem(int key, int number, int com) {
    // The key number and the stored modem number are independent: PutModem(3, 13, 4) writes number
    // 13 under "Modems\Modem 3" with the name "Modem on COM4". That name is what the loader
    // matches against the installed modems.
    const std::string k = "Modems\\Modem " + std::to_string(key);
    Put(k, "Modem Name", "Modem on COM" + std::to_string(com));
    PutInt(k, "Modem Number", number);
  }
  // Held as members so that the terminals live for the whole test; the COM map is given just their
  // paths.
  test::PtyPair three_, four_;
};

// Each case wipes the settings, stores its own values, loads a new TOptions and checks the list.
// An ASSERT inside a check lambda leaves that lambda alone, so the remaining cases still run;
// SCOPED_TRACE names the case that failed.
TEST_F(ModemConfigTest, LoadRules) {
  struct Case {
    const char* what;
    std::function<void()> store;
    std::function<void(const std::vector<TModemRecord>&)> check;
  } cases[] = {
      {"three configured, keys 1 and 3 only: two records numbered by their values",
       [] {
         // The count bounds the key numbers that are tried, not the records that result. Key 2 is
         // missing, and the scan must pass over it to reach key 3.
         PutInt("Modems", "Modems Configured", 3);
         PutModem(1, 11, 3);
         PutModem(3, 13, 4);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[0].ModemNumber, 11);
         EXPECT_EQ(list[1].ModemNumber, 13);
         EXPECT_EQ(list[1].ComPort, 4);
       }},
      {"class 3 with send index 0: index 8; the stored port is replaced by the installed one",
       [] {
         // A send index of 0 becomes 8 for this class, while the receive index 9 stays. The stored
         // port 9 loses to the port of the installed modem that carries the name, which is 3.
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         PutInt("Modems\\Modem 1", "Fax Class", 3);
         PutInt("Modems\\Modem 1", "Baud Rate Out", 0);
         PutInt("Modems\\Modem 1", "Baud Rate In", 9);
         PutInt("Modems\\Modem 1", "Com Port", 9);
         PutInt("Modems\\Modem 1", "Use ECM", 1);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].BaudRateOut, 8);
         EXPECT_EQ(list[0].BaudRateIn, 9);
         EXPECT_TRUE(list[0].UseECM);  // class 3 keeps it
         // The stored class is an index, not the class number in the name: 3 reads "Class 2" here,
         // and 0 reads "Detect" in a later case.
         EXPECT_EQ(list[0].FaxClassName, "Class 2");
         EXPECT_EQ(list[0].ComPort, 3);
       }},
      {"class 5 with send index 0: kept, and ECM on",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         PutInt("Modems\\Modem 1", "Fax Class", 5);
         // No "Use ECM" is stored. The send index 0 is below 8, and that is enough for ECM to end
         // up on although the receive index is 8.
         PutInt("Modems\\Modem 1", "Baud Rate Out", 0);
         PutInt("Modems\\Modem 1", "Baud Rate In", 8);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].BaudRateOut, 0);
         EXPECT_TRUE(list[0].UseECM);
       }},
      {"class 5, both indexes 8 or higher, ECM stored on: off",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         PutInt("Modems\\Modem 1", "Fax Class", 5);
         // 8 sits exactly on the boundary: with 8 and 12 neither index is below 8, so the stored
         // ECM flag of 1 is overruled.
         PutInt("Modems\\Modem 1", "Baud Rate Out", 8);
         PutInt("Modems\\Modem 1", "Baud Rate In", 12);
         PutInt("Modems\\Modem 1", "Use ECM", 1);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_FALSE(list[0].UseECM);
       }},
      {"class 1 clears ECM; class 0 keeps fast speeds",
       [] {
         PutInt("Modems", "Modems Configured", 2);
         PutModem(1, 1, 3);
         PutInt("Modems\\Modem 1", "Fax Class", 1);
         PutInt("Modems\\Modem 1", "Use ECM", 1);
         PutModem(2, 2, 4);
         PutInt("Modems\\Modem 2", "Fax Class", 0);
         PutInt("Modems\\Modem 2", "Baud Rate In", 0);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 2u);
         EXPECT_FALSE(list[0].UseECM);
         EXPECT_EQ(list[1].BaudRateIn, 0);
         EXPECT_EQ(list[1].FaxClassName, "Detect");
       }},
      {"storage type 0 with a folder: empty save folders stay empty",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 2, 3);
         // Type 0 means that the folder below is not used to derive save folders, in contrast to
         // type 1 in the next case.
         PutInt("File Storage\\Incoming", "Type", 0);
         Put("File Storage\\Incoming", "Folder", "/faxes/in");
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].SaveFolderIn, "");
         EXPECT_EQ(list[0].SaveFolderOut, "");
       }},
      {"storage type 1: the folder and Modem <number>; a stored save folder is kept",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         // Key 1 carries number 2 so that the two can be told apart: the derived folder is
         // "/faxes/in" plus "/Modem 2", from the stored number and not from the key.
         PutModem(1, 2, 3);
         PutInt("File Storage\\Incoming", "Type", 1);
         Put("File Storage\\Incoming", "Folder", "/faxes/in");
         PutInt("File Storage\\Outgoing", "Type", 3);
         Put("File Storage\\Outgoing", "Folder", "/faxes/out");
         Put("Modems\\Modem 1", "Save folder Out", "/mine");
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].SaveFolderIn, "/faxes/in/Modem 2");
         EXPECT_EQ(list[0].SaveFolderOut, "/mine");
       }},
      {"an empty name, a modem not installed and a missing key give no record",
       [] {
         // Keys 1 to 3 fail in three different ways: an empty name, a name on the unmapped COM9,
         // and no key at all. Key 4 shows that none of them ends the scan.
         PutInt("Modems", "Modems Configured", 4);
         Put("Modems\\Modem 1", "Modem Name", "");
         Put("Modems\\Modem 2", "Modem Name", "Modem on COM9");
         PutModem(4, 4, 4);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].ModemNumber, 4);
       }},
      {"defaults of a bare key, the fixed flags and the derived ones",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         // These three are stored as the opposite of what the record must hold: TAPI 1 loads as
         // false, DTR control 0 and fast page 0 load as true. The loader fixes them whatever the
         // registry says.
         PutInt("Modems\\Modem 1", "Use Tapi", 1);
         PutInt("Modems\\Modem 1", "Force DTR Control", 0);
         PutInt("Modems\\Modem 1", "Use Fast Page", 0);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         const TModemRecord& r = list[0];
         EXPECT_TRUE(r.InUse);
         EXPECT_FALSE(r.UseTapi);
         EXPECT_TRUE(r.ForceDTRControl);
         EXPECT_TRUE(r.UseFastPage);
         EXPECT_EQ(r.UsedFor, 2);
         EXPECT_TRUE(r.CanSend && r.CanReceive);
         EXPECT_EQ(r.FaxClass, 2);
         EXPECT_EQ(r.ResetCommand, "ATZ");
         EXPECT_EQ(r.S11Register, 120);
         EXPECT_EQ(r.AnswerOnRing, 2);
         EXPECT_EQ(r.WaitOnBusy, 30);
         EXPECT_EQ(r.AbortInterval, 5);
         EXPECT_FALSE(r.ReceiveModeAtStartup);
         EXPECT_EQ(r.DRModemInit, "AT+VDR=1,10");
         // Presence is tested before emptiness because an absent list is a state of its own, for
         // which SaveModems writes no printer key.
         EXPECT_TRUE(r.IncomingPrinters && r.IncomingPrinters->empty());
         EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "Used For"), "2");  // written back
         EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "Caller ID Modem Init"), "AT+VCID");
       }},
      {"S11 is read only when dialing speed is adjusted; receive-only modem",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         PutInt("Modems\\Modem 1", "Adjust Dialing Speed", 0);
         // 70 must not show up in the record: with the adjustment off the register keeps its
         // default of 120.
         PutInt("Modems\\Modem 1", "S11 Register", 70);
         PutInt("Modems\\Modem 1", "Used For", 1);
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].S11Register, 120);
         EXPECT_FALSE(list[0].CanSend);
         EXPECT_TRUE(list[0].CanReceive);
       }},
      {"a value of the wrong type counts as its default and is kept",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         // A missing value gets its default written back, but one of the wrong type must survive
         // the load untouched, so the text is still there afterwards.
         Put("Modems\\Modem 1", "Retry Attempts", "three");
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].RetryAttempts, 2);
         EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "Retry Attempts"), "three");
       }},
      {"printers that are not installed are dropped and stay in the registry",
       [] {
         PutInt("Modems", "Modems Configured", 1);
         PutModem(1, 1, 3);
         // A printer is stored as a value whose name is the printer and whose data is empty.
         // Reading back "" therefore proves that the entry still exists.
         Put("Modems\\Modem 1\\Printers\\Incoming", "No Such Printer", "");
       },
       [](const auto& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_TRUE(list[0].IncomingPrinters->empty());
         EXPECT_EQ(Stored(Key("Modems\\Modem 1\\Printers\\Incoming"), "No Such Printer"), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope ends this registry object before the case stores its values through the
      // helpers.
      platform::Registry reg;
      reg.DeleteKey(RegistryRoot);
    }
    c.store();
    // Built after the store because the constructor itself works on the registry: it converts old
    // printer keys.
    TOptions o;
    o.LoadModems(o.Modem_List);
    c.check(o.Modem_List);
  }
}

// Loading into the object's own list clears it first, so two loads still give one record. A
// foreign list is appended to: its one blank element plus the loaded modem make two.
TEST_F(ModemConfigTest, LoadingIntoOwnListReplacesAndAnotherListAdds) {
  PutInt("Modems", "Modems Configured", 1);
  PutModem(1, 1, 3);
  TOptions o;
  o.LoadModems(o.Modem_List);
  o.LoadModems(o.Modem_List);
  EXPECT_EQ(o.Modem_List.size(), 1u);
  std::vector<TModemRecord> other(1);
  o.LoadModems(other);
  EXPECT_EQ(other.size(), 2u);
}

TEST_F(ModemConfigTest, SaveModems) {
  // Key 0 is outside the numbered modems that a save rewrites, so it has to come through both
  // saves and the clearing below.
  Put("Modems\\Modem 0", "Modem Name", "Fax Service Virtual Modem");
  PutModem(5, 5, 3);  // rewritten away
  TOptions o;
  std::vector<TModemRecord> list(2);
  for (int i = 0; i < 2; ++i) {
    // Element 0 becomes modem 1 on COM3 and element 1 becomes modem 2 on COM4. Both names must
    // match installed modems, or the reload after the save would not find two records.
    list[static_cast<size_t>(i)].InUse = true;
    list[static_cast<size_t>(i)].ModemNumber = i + 1;
    list[static_cast<size_t>(i)].ModemName = "Modem on COM" + std::to_string(i + 3);
    list[static_cast<size_t>(i)].ForceDTRControl = true;
    list[static_cast<size_t>(i)].OutgoingPrinters = StringList{"Printer " + std::to_string(i + 1)};
  }
  list[0].MatchingDeviceID = "not kept by the loader";
  o.SaveModems(list);
  // Key 5 was not in the list and is gone; the new keys are numbered from 1.
  EXPECT_EQ(test::SubKeys(Key("Modems")), (StringList{"Modem 0", "Modem 1", "Modem 2"}));
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "2");
  EXPECT_EQ(Stored(Key("Modems\\Modem 0"), "Modem Name"), "Fax Service Virtual Modem");
  EXPECT_EQ(Stored(Key("Modems\\Modem 2\\Printers\\Outgoing"), "Printer 2"), "");
  EXPECT_EQ(Stored(Key("Modems\\Modem 1\\Printers\\Outgoing"), "Printer 1"), "");
  EXPECT_EQ(test::SubKeys(Key("Modems\\Modem 1\\Printers")), StringList{"Outgoing"});  // no list, no key
  EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "Include Page in Log"), "0");
  EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "Force DTR Control"), "1");
  // Another list was written: the own list is reloaded, and a save of what
  // the loader made writes an empty device id.
  ASSERT_EQ(o.Modem_List.size(), 2u);
  o.SaveModems(o.Modem_List);
  EXPECT_EQ(Stored(Key("Modems\\Modem 1"), "MatchingDeviceID"), "");
  EXPECT_EQ(Stored(Key("Modems\\Modem 2"), "MatchingDeviceID"), "");

  // Nothing at all during the orderly quit.
  ShutdownInProgress = true;
  // The empty list is the harshest probe: without the flag the same call removes the modems, as
  // the last step shows. An unchanged count and three remaining subkeys prove that nothing was
  // written.
  o.SaveModems({});
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "2");
  EXPECT_EQ(test::SubKeys(Key("Modems")).size(), 3u);
  ShutdownInProgress = false;
  // An empty list clears every modem but Modem 0.
  o.SaveModems({});
  EXPECT_EQ(test::SubKeys(Key("Modems")), StringList{"Modem 0"});
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "0");
}

// The old layout has a subkey for each printer, the new one a value with empty data. Building the
// object is enough to convert it; no load is called.
TEST_F(ModemConfigTest, ConstructionMigratesOldPrinterKeys) {
  test::MakeKey(Key("Modems\\Modem 1\\Printers\\Incoming\\Front Desk"));
  test::MakeKey(Key("Modems\\Modem 1\\Printers\\Incoming\\Back Office"));
  Put("Modems\\Modem 2\\Printers\\Outgoing", "Kept", "");
  test::MakeKey(Key("Modems\\Modem 2\\Printers\\Outgoing\\Sub"));
  TOptions o;
  EXPECT_EQ(Stored(Key("Modems\\Modem 1\\Printers\\Incoming"), "Front Desk"), "");
  EXPECT_EQ(Stored(Key("Modems\\Modem 1\\Printers\\Incoming"), "Back Office"), "");
  EXPECT_TRUE(test::SubKeys(Key("Modems\\Modem 1\\Printers\\Incoming")).empty());
  // A key that has values already is left as it is.
  EXPECT_EQ(test::SubKeys(Key("Modems\\Modem 2\\Printers\\Outgoing")), StringList{"Sub"});
}

TEST_F(ModemConfigTest, ModemTypes) {
  // Seeding is static and works on the registry directly, so no TOptions object is needed.
  TOptions::SeedModemTypes();
  ASSERT_EQ(test::SubKeys(Key("Modem Types")).size(), 16u);
  const struct {
    int n;
    const char* description;
    const char* init;
  } rows[] = {
      {0, "Default (no init string required)", ""},
      {2, "Generic / Hayes Compatible", "AT&F&C1&D2&K3S7=90"},
      {7, "Cirrus Logic", "AT&F&C1&D2\\Q3S7=90"},
      {9, "PC-Tel (HSP and Micromodem", "AT&F&C1&D2&K3W1S7=90"},
      {11, "Lucent Winmodem", "AT&FE0&C1&D2V1S0=0\\V1"},
      {12, "Other \"Software modem\" (No on-board controller)", "AT&F&C1&D2&K3S7=90S10=100S25=100"},
      {15, "US Robotics Model 5637 USB", "AT&F1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(TOptions::ModemTypeDescription(r.n), r.description);
    EXPECT_EQ(TOptions::ModemTypeSendInit(r.n), r.init);
    EXPECT_EQ(TOptions::ModemTypeReceiveInit(r.n), r.init);
  }
  StringList descriptions;
  TOptions::GetModemTypeDescriptions(descriptions);
  ASSERT_EQ(descriptions.size(), 16u);
  // Position 4 tells numeric order from text order. Sorted as text the keys run 0, 1, 10, 11, 12,
  // and type 12 would stand here instead.
  EXPECT_EQ(descriptions[4], "3Com / US Robotics Sportster 28.8 or 33.6 (Early model)");

  // Type 3 is edited and type 5 deleted before the second seeding, which must fill the gap at 5
  // and leave the edited entry alone.
  TOptions::WriteModemType(3, "Edited", "ATE1", "ATE2");
  {
    platform::Registry reg;
    reg.DeleteKey(Key("Modem Types\\5"));
  }
  TOptions::SeedModemTypes();
  EXPECT_EQ(TOptions::ModemTypeSendInit(3), "ATE1");
  EXPECT_EQ(TOptions::ModemTypeReceiveInit(3), "ATE2");
  EXPECT_EQ(TOptions::ModemTypeSendInit(5), "AT&F&H3&I2&R2S7=90S36=8");
  // The seeded numbers run from 0 to 15, so 16 is the first one without an entry and gives an
  // empty text.
  EXPECT_EQ(TOptions::ModemTypeSendInit(16), "");
}

// The count is a plain stored number here: a load without a value yields 0 and writes it, and 4
// can be saved although no modem key exists.
TEST_F(ModemConfigTest, ModemsConfigured) {
  TOptions o;
  o.LoadModemsConfigured();
  EXPECT_EQ(o.Modem_ModemsConfigured, 0);
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "0");
  o.Modem_ModemsConfigured = 4;
  o.SaveModemsConfigured();
  EXPECT_EQ(Stored(Key("Modems"), "Modems Configured"), "4");
}

}  // namespace
}  // namespace ov::foundation
