/*
 * These tests pin down how modem lists from several sources become one list, and how lookups
 * answer from it. The merge tests feed hand-made records through sort, merge and a last sort, with
 * no devices involved. The fixture tests map COM numbers to pseudo terminals, call
 * RefreshModemList and then query the list. That list is static state shared by the lookups and
 * changes only on a refresh, while IsSerialPortPresent looks at the ports themselves.
 * ComPortOfModemName reads the stored settings instead.
 */
#include "foundation/settings/modem_finder.h"

#include <gtest/gtest.h>

#include "platform/com_ports.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/com_map.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

// The port text is derived from the number, so E("A", 3) carries "COM3" even when its name is a
// device path.
TModemFinderRecord E(const char* name, int com, bool present = true) {
  return {name, com, "COM" + std::to_string(com), present};
}

// Flattens a list to text such as "A@1,B@4", so a single comparison checks content and order, and
// a failed test prints the whole list.
std::string Names(const TModemFinderList& list) {
  std::string s;
  for (const auto& r : list) s += (s.empty() ? "" : ",") + r.Name + "@" + std::to_string(r.ComNumber);
  return s;
}

// Each source is sorted and merged in turn, as the build does.
TModemFinderList Build(std::initializer_list<TModemFinderList> sources) {
  TModemFinderList installed;
  // The loop variable is a copy on purpose: elements of an initializer_list are const, and the
  // sort works in place.
  for (auto source : sources) {
    TModemFinder::SortByComNumber(source);
    // An entry is left out when its name or its port is already taken. For Same@7, Same@2, Other@7
    // the sort puts Same@2 first, Same@7 then falls to the repeated name, and Other@7 enters.
    TModemFinder::MergeInto(installed, source);
  }
  TModemFinder::SortByComNumber(installed);
  return installed;
}

TEST(ModemFinderMergeTest, Cases) {
  struct Case {
    const char* what;
    std::initializer_list<TModemFinderList> sources;
    const char* expected;
  } cases[] = {
      {"a class modem on COM3 is also a serial device on COM3: once, by its friendly name",
       {{E("US Modem", 3)}, {E("/dev/ttyUSB0", 3), E("/dev/ttyS0", 1)}},
       "/dev/ttyS0@1,US Modem@3"},
      {"two modems on one port: the earlier source wins",
       {{E("First", 4)}, {}, {E("Second", 4)}},
       "First@4"},
      {"within one source the one sorted first wins",
       {{E("Same", 7), E("Same", 2), E("Other", 7)}},
       "Same@2,Other@7"},
      {"an entry numbered 0 is dropped when one with 0 exists",
       {{E("A", 0)}, {E("B", 0)}},
       "A@0"},
      {"names that differ only in case both enter on different ports",
       {{E("Fax Modem", 5), E("FAX MODEM", 6)}},
       "Fax Modem@5,FAX MODEM@6"},
      {"sorted by number at the end",
       {{E("C", 9)}, {E("A", 1)}, {E("B", 4)}},
       "A@1,B@4,C@9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Names(Build(c.sources)), c.expected);
  }
}

TEST(ModemFinderMergeTest, ComNumberOfPortText) {
  EXPECT_EQ(TModemFinder::ComNumberOf("COM12"), 12);
  EXPECT_EQ(TModemFinder::ComNumberOf("com3"), 3);
  EXPECT_EQ(TModemFinder::ComNumberOf("COM"), 0);
  EXPECT_EQ(TModemFinder::ComNumberOf("COMx"), 0);
  // Trailing text voids the whole number instead of being cut off, so the result is 0 and not 3.
  // Zero therefore means "no usable number" to callers.
  EXPECT_EQ(TModemFinder::ComNumberOf("COM3a"), 0);
}

class ModemFinderTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The tests below count modems exactly, so ports of the host must not get into the list. The
    // base SetUp goes first because tmp_ belongs to it.
    test::MapComPortsAway(tmp_ / "absent");
  }
};

TEST_F(ModemFinderTest, FindsTheModemsOfTheComMap) {
  test::PtyPair five, seven;
  platform::MapComPort(5, five.SlavePath());
  platform::MapComPort(7, seven.SlavePath());
  TModemFinder::RefreshModemList();
  const auto installed = TModemFinder::InstalledModems();
  ASSERT_EQ(installed.size(), 2u) << Names(installed);
  EXPECT_EQ(installed[0].Name, "Modem on COM5");
  EXPECT_EQ(installed[0].PortText, "COM5");
  EXPECT_TRUE(installed[0].PortPresent);
  EXPECT_EQ(installed[1].ComNumber, 7);

  // Lookup by name ignores case, unlike the merge, which lets "Fax Modem" and "FAX MODEM" in side
  // by side.
  EXPECT_TRUE(TModemFinder::IsModemInstalled("modem on com5"));
  EXPECT_FALSE(TModemFinder::IsModemInstalled("Modem on COM6"));
  EXPECT_EQ(TModemFinder::ComPortOfInstalledModem("MODEM ON COM7"), 7);
  EXPECT_EQ(TModemFinder::ComPortOfInstalledModem("Nothing"), 0);
  // The result is a code, not a flag: 0 when the modem sits on that port, 1 when the name is
  // unknown, 3 when the modem is known but on another port.
  EXPECT_EQ(TModemFinder::CheckModemPort("Modem on COM5", "Com5"), 0);
  EXPECT_EQ(TModemFinder::CheckModemPort("Modem on COM5", "Com7"), 3);
  EXPECT_EQ(TModemFinder::CheckModemPort("Unknown", "Com5"), 1);
  EXPECT_TRUE(TModemFinder::IsSerialPortPresent("com7"));
  EXPECT_FALSE(TModemFinder::IsSerialPortPresent("COM6"));

  // The list is kept until it is built again.
  platform::MapComPort(7, "");
  EXPECT_TRUE(TModemFinder::IsModemInstalled("Modem on COM7"));
  EXPECT_FALSE(TModemFinder::IsSerialPortPresent("COM7"));  // read anew
  TModemFinder::RefreshModemList();
  EXPECT_FALSE(TModemFinder::IsModemInstalled("Modem on COM7"));
}

TEST_F(ModemFinderTest, ComPortOfModemNameReadsTheConfiguredModems) {
  test::Put("Modems\\Modem 0", "Modem Name", "Virtual");
  test::PutInt("Modems\\Modem 0", "Com Port", 9);
  test::Put("Modems\\Modem 1", "Modem Name", "First");
  test::PutInt("Modems\\Modem 1", "Com Port", 3);
  test::Put("Modems\\Modem 2", "Modem Name", "Second");
  test::Put("Modems\\Modem 2", "Com Port", "not a number");
  EXPECT_EQ(ComPortOfModemName("first"), 3);
  EXPECT_EQ(ComPortOfModemName("Virtual"), 0);  // Modem 0 is never examined
  EXPECT_EQ(ComPortOfModemName("Nobody"), 0);
  // The search for "Nobody" has to pass Modem 2, whose port is unreadable. It must not leave a
  // "Modem Number" value there.
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 2"), "Modem Number"), "<none>");
}

}  // namespace
}  // namespace ov::foundation
