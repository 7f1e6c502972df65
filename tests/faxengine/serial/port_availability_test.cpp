// Port availability from the COM map and the devices behind it.
#include "faxengine/serial/port_availability.h"

#include <gtest/gtest.h>

#include "platform/com_ports.h"
#include "platform/serial.h"
#include "tests/support/com_map.h"
#include "tests/support/pty_io.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// The fixture maps the COM ports away into the temporary folder, so a test sees only the ports it
// maps itself. The machine's own serial ports cannot change the results.
class PortAvailability : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    test::MapComPortsAway(tmp_.path());
  }
};

TEST_F(PortAvailability, APortExistsWhenItsDeviceOpensOrIsHeld) {
  test::PtyPair free, held;
  platform::MapComPort(3, held.SlavePath());
  platform::MapComPort(12, free.SlavePath());
  platform::SerialDevice otherProgram;
  platform::SerialError err;
  // Keeping this device open for the rest of the test is what makes COM3 a held port. Closing it
  // early would leave two free ports, and the held case would go unchecked.
  ASSERT_TRUE(otherProgram.Open(held.SlavePath(), &err));

  EXPECT_EQ(ComPortDeviceName(12), free.SlavePath());
  EXPECT_FALSE(IsPortAvailable(0));
  EXPECT_TRUE(IsPortAvailable(3)) << "held by another program";
  EXPECT_TRUE(IsPortAvailable(12));
  EXPECT_FALSE(IsPortAvailable(4)) << "no device";
  EXPECT_EQ(AvailableComPorts(), (std::vector<int>{3, 12}));

  // The test opened and closed COM12 again: it is free for the next user.
  platform::SerialDevice next;
  EXPECT_TRUE(next.Open(free.SlavePath(), &err)) << err.reason;
}

TEST_F(PortAvailability, NoUsablePortGivesAnEmptyList) { EXPECT_TRUE(AvailableComPorts().empty()); }

TEST_F(PortAvailability, TheSelectorIsAskedWhenInstalled) {
  EXPECT_EQ(SelectComPort(), 0);
  SetPortSelector([] { return 7; });
  EXPECT_EQ(SelectComPort(), 7);
  // An empty selector brings back the answer 0. The selector outlives the test body, so leaving it
  // installed would hand 7 to later callers in this process.
  SetPortSelector({});
  EXPECT_EQ(SelectComPort(), 0);
}

}  // namespace
}  // namespace ov::faxengine
