/*
 * Tests the COM port check whose answer decides whether modems may start, with pseudo-terminals
 * mapped to COM numbers and modem rows written to the registry. Each case of the table lays out
 * ports, locks and rows, refreshes the modem list and then checks twice: through RunComPortCheck,
 * whose callback plays the operator, and through a separate TComStatusMan, whose records are
 * compared one by one. The second test covers an operator who refuses and a callback that is null.
 */
#include "jobs/modem/com_status_man.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "foundation/settings/modem_finder.h"
#include "foundation/settings/settings_reader.h"
#include "platform/com_ports.h"
#include "platform/registry.h"
#include "tests/support/com_map.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

// A pseudo-terminal standing in for a serial device.
class Pty {
 public:
  // The slave side can be opened only after grantpt and unlockpt. EXPECT is used because the
  // ASSERT macros return from the function, which a constructor does not allow.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
  }
  ~Pty() {
    if (holder_ >= 0) ::close(holder_);
    ::close(master_);
  }
  std::string Path() const { return ::ptsname(master_); }
  // Another program takes the port the way the serial layer does.
  void Hold() {
    // A flock belongs to the open file description, so this descriptor conflicts with a later open
    // of the same path even within one process. It stays open until the destructor, which thereby
    // releases the lock.
    holder_ = ::open(Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder_, 0);
    ASSERT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0);
  }

 private:
  int master_ = -1;
  int holder_ = -1;
};

struct ModemRow {
  const char* name;
  int comPort;
};

class ComStatusTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    test::MapComPortsAway(tmp_.path());
  }
  // Row 0 goes to the key "Modem 1". Keys of earlier rows are not removed, so a caller that
  // configures again must delete "Modems" first.
  static void Configure(const std::vector<ModemRow>& modems) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems"), true));
    reg.WriteInteger("Modems Configured", static_cast<int32_t>(modems.size()));
    for (size_t i = 0; i < modems.size(); ++i) {
      platform::Registry m;
      ASSERT_TRUE(m.OpenKey(foundation::SettingsKey("Modems\\Modem " + std::to_string(i + 1)), true));
      m.WriteString("Modem Name", modems[i].name);
      m.WriteInteger("Com Port", modems[i].comPort);
    }
  }
};

TEST_F(ComStatusTest, TheCheckOverPseudoTerminals) {
  struct Case {
    const char* name;
    std::vector<ModemRow> modems;
    std::vector<int> held;  // COM numbers another program holds
    // Whether the callback must run: a held or vanished port asks, a modem without a port does
    // not.
    bool asked;
    int available;
    std::vector<std::string> texts;
    // The port expected afterwards in both the record and the registry; it can differ from the
    // configured one, as where 3 becomes 5.
    std::vector<int> ports;
  } cases[] = {
      {"all free", {{"Modem A", 3}, {"Modem B", 4}}, {}, false, 2, {"Available (OK)", "Available (OK)"}, {3, 4}},
      {"one held", {{"Modem A", 3}, {"Modem B", 4}}, {4}, true, 1,
       {"Available (OK)", "(In use by another process)"}, {3, 4}},
      {"all held", {{"Modem A", 3}, {"Modem B", 4}}, {3, 4}, true, 0,
       {"(In use by another process)", "(In use by another process)"}, {3, 4}},
      {"configured on 3, installed on COM5", {{"Modem on COM5", 3}}, {}, false, 1, {"Available (OK)"}, {5}},
      {"a portless modem among free ports", {{"Modem A", 3}, {"Modem B", 0}}, {}, false, 1,
       {"Available (OK)", "No Com Port Configured"}, {3, 0}},
      {"a device that is gone", {{"Modem A", 3}, {"Modem C", 6}}, {}, true, 1,
       {"Available (OK)", std::strerror(ENOENT)}, {3, 6}},
      {"no modems", {}, {}, false, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the locks of one case are gone before the next.
    std::map<int, Pty> ptys;
    for (int n : {3, 4, 5}) platform::MapComPort(n, ptys[n].Path());
    // Nothing creates this path, so opening it fails with ENOENT, whose message the table expects.
    platform::MapComPort(6, tmp_ / "gone");
    for (int n : c.held) ptys[n].Hold();
    {
      platform::Registry reg;
      reg.DeleteKey(foundation::SettingsKey("Modems"));
    }
    Configure(c.modems);
    foundation::TModemFinder::RefreshModemList();

    int asked = 0;
    const bool start = RunComPortCheck([&](const TComStatusMan& man) {
      ++asked;
      EXPECT_TRUE(man.HasErrors);
      EXPECT_EQ(man.AvailableCount, c.available);
      return true;  // the operator continues
    });
    EXPECT_EQ(asked > 0, c.asked);
    EXPECT_TRUE(start);

    TComStatusMan man;
    man.CheckPorts();
    EXPECT_EQ(man.AvailableCount, c.available);
    ASSERT_EQ(man.Records.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(man.Records[i].ModemNumber, static_cast<int>(i + 1));
      EXPECT_EQ(man.Records[i].StatusText, c.texts[i]) << i;
      EXPECT_EQ(man.Records[i].ComPort, c.ports[i]) << i;
      EXPECT_EQ(man.Records[i].Available, c.texts[i] == "Available (OK)") << i;
      platform::Registry reg(platform::KEY_READ);
      ASSERT_TRUE(reg.OpenKeyReadOnly(foundation::SettingsKey("Modems\\Modem " + std::to_string(i + 1))));
      EXPECT_EQ(reg.ReadInteger("Com Port"), c.ports[i]) << "the registry holds the port tested";
    }
  }
}

TEST_F(ComStatusTest, TheOperatorsAnswerDecidesAfterAFailure) {
  Pty pty;
  platform::MapComPort(3, pty.Path());
  pty.Hold();
  Configure({{"Modem A", 3}});
  foundation::TModemFinder::RefreshModemList();
  EXPECT_FALSE(RunComPortCheck([](const TComStatusMan&) { return false; })) << "cancelled: no modem starts";
  // With a null callback a failed check counts as a refusal.
  EXPECT_FALSE(RunComPortCheck(nullptr));
}

}  // namespace
}  // namespace ov::jobs
