// Modem class probing against emulated modems on pseudo-terminals: the
// scripted modem for echoes and line ends, spandsp's T.31 class 1 modem, the
// class 2 front for the detection that stores class 2.1, and a silent
// terminal. Each AT command waits about a second on the wall clock.
#include "foundation/modems/modem_probe.h"

#include <gtest/gtest.h>

#include <memory>

#include "faxengine/components/com_port.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_finder.h"
#include "foundation/settings/options.h"
#include "platform/com_ports.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/class2_modem.h"
#include "tests/support/com_map.h"
#include "tests/support/fax_peers.h"
#include "tests/support/pty_pair.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using test::Key;
using test::ModemReply;
using test::PutInt;
using test::Stored;

// The COM number that Ask maps to the device under test. The mapping stays after Ask returns, so a
// later ProbeModemClass(kCom) in the same test reaches the same device.
constexpr int kCom = 7;

class ModemProbeTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Until a test maps a port itself, COM numbers lead to a path below the temporary folder and
    // not to the machine's own serial devices.
    test::MapComPortsAway(tmp_ / "absent");
  }
  void TearDown() override {
    // Only the last test creates GlobalOptions; for the others this deletes a null pointer, which
    // does nothing. Resetting the pointer keeps the next test from seeing a freed object.
    delete GlobalOptions;
    GlobalOptions = nullptr;
    TempEnvTest::TearDown();
  }
  // SendAtCommand on an open port of the device.
  void Ask(const std::string& device, const std::string& command, std::string& reply, bool& timedOut) {
    platform::MapComPort(kCom, device);
    faxengine::TFxComPort port(nullptr);
    port.SetComNumber(kCom);
    port.SetAutoOpen(false);
    port.SetPromptForPort(false);
    port.SetOpen(true);
    SendAtCommand(port, command, reply, timedOut, 3);
    port.SetOpen(false);
  }
};

// The expected text is the modem's lines joined without their line ends: "0,1,2" and "OK" give
// "0,1,2OK". Bare line ends still count as an answer, so that case yields an empty reply without a
// timeout; only a modem that sends nothing times out.
TEST_F(ModemProbeTest, RepliesWithEchoesAndLineEnds) {
  struct Case {
    const char* what;
    bool echo;
    std::string command;
    ModemReply reply;
    std::string expected;
    bool timedOut;
  } cases[] = {
      {"echo removed at the start", true, "AT+FCLASS=?", ModemReply{"0,1,2", "OK"}, "0,1,2OK", false},
      {"no echo", false, "AT+FCLASS=?", ModemReply{"0,1,2", "OK"}, "0,1,2OK", false},
      {"the command elsewhere stays", false, "ATI3", ModemReply{"model ATI3 v2", "OK"}, "model ATI3 v2OK", false},
      {"only line ends", false, "ATZ", ModemReply().Raw("\r\n\r\n"), "", false},
      {"nothing at all", false, "AT&V", ModemReply(), "", true},
  };
  for (const Case& c : cases) {
    test::ScriptedModem modem;
    modem.SetEcho(c.echo);
    modem.On(c.command, c.reply);
    modem.Start();
    // Both outputs start with a wrong value, so a case passes only if SendAtCommand writes them.
    // "left over" must vanish even where the expected reply is empty.
    std::string reply = "left over";
    bool timedOut = !c.timedOut;
    Ask(modem.SlavePath(), c.command, reply, timedOut);
    EXPECT_EQ(reply, c.expected) << c.what;
    EXPECT_EQ(timedOut, c.timedOut) << c.what;
    // The command must arrive exactly once, with no other command before it and no retry after a
    // timeout.
    EXPECT_EQ(modem.Commands(), std::vector<std::string>{c.command}) << c.what;
  }
}

TEST_F(ModemProbeTest, PortErrorsLeaveTheReplyAsItWas) {
  faxengine::TFxComPort port(nullptr);
  port.SetComNumber(40);  // mapped to a missing device
  port.SetAutoOpen(false);
  port.SetPromptForPort(false);
  std::string reply = "kept";
  bool timedOut = false;
  // The port was never opened here. A port error differs from a silent modem: the reply keeps its
  // text and timedOut stays false, where silence empties the reply and sets timedOut.
  SendAtCommand(port, "AT", reply, timedOut, 1);
  EXPECT_EQ(reply, "kept");
  EXPECT_FALSE(timedOut);
  // Starting from -1 shows that a failed probe still fills in all three results: 8, 8 and 0.
  int in = -1, out = -1, setting = -1;
  EXPECT_FALSE(ProbeModemClass(40, in, out, setting));
  EXPECT_EQ(in, 8);
  EXPECT_EQ(out, 8);
  EXPECT_EQ(setting, 0);
}

// The terminal exists but nobody answers on its other end. The caller gets the same results as for
// a missing device.
TEST_F(ModemProbeTest, SilentTerminalTimesOut) {
  test::PtyPair silent;
  platform::MapComPort(kCom, silent.SlavePath());
  int in = -1, out = -1, setting = -1;
  EXPECT_FALSE(ProbeModemClass(kCom, in, out, setting));
  EXPECT_EQ(in, 8);
  EXPECT_EQ(out, 8);
  EXPECT_EQ(setting, 0);
}

TEST_F(ModemProbeTest, SpandspT31ModemIsClass1) {
  test::T31PeerOptions options;
  test::T31Peer peer(options);
  peer.Start();
  std::string reply;
  bool timedOut = true;
  Ask(peer.SlavePath(), "AT+FCLASS=?", reply, timedOut);
  EXPECT_EQ(reply, "0,1,1.0OK");
  EXPECT_FALSE(timedOut);
  int in = -1, out = -1, setting = -1;
  // The two rates are 8 here as they are after a failed probe, so only the return value and the
  // setting tell success from failure.
  ASSERT_TRUE(ProbeModemClass(kCom, in, out, setting));
  EXPECT_EQ(setting, 1);
  EXPECT_EQ(in, 8);
  EXPECT_EQ(out, 8);

  faxengine::TFxComPort port(nullptr);
  port.SetComNumber(kCom);
  port.SetAutoOpen(false);
  port.SetPromptForPort(false);
  // The port is passed in closed; the query opens it and does not close it again. It is closed
  // below before SendModemCommand uses the same COM number.
  EXPECT_EQ(FaxClassFlagsText(QueryModemFaxClasses(port)), "Class 1");
  EXPECT_TRUE(port.Open()) << "the port is left open";
  port.SetOpen(false);
  SendModemCommand(kCom, "ATI");
  EXPECT_NE(peer.DteSent().find("ATI\r"), std::string::npos);
}

TEST_F(ModemProbeTest, DetectionStoresClass21AndReloadsTheSettings) {
  test::Class2ModemOptions options;
  // Of the classes offered, 2.1 is the one detection picks; it is stored as "Fax Class" 5.
  options.classes = "0,2,2.0,2.1";
  test::Class2Modem class2(options);
  class2.Start();
  test::ScriptedModem unset;  // its modem key has no "Fax Class": not probed
  unset.On("*", ModemReply{"0,1", "OK"});
  unset.Start();
  platform::MapComPort(5, class2.SlavePath());
  platform::MapComPort(6, unset.SlavePath());
  TModemFinder::RefreshModemList();
  PutInt("Modems", "Modems Configured", 3);
  for (int n : {1, 2, 3}) {
    const std::string k = "Modems\\Modem " + std::to_string(n);
    test::Put(k, "Modem Name", "Modem on COM" + std::to_string(n == 2 ? 6 : 5));
    PutInt(k, "Modem Number", n);
  }
  PutInt("Modems\\Modem 1", "Com Port", 5);
  // A stored 0 asks for detection. Modems 1 and 3 have it, but only modem 1 also has a port, so it
  // is the only one whose values change.
  PutInt("Modems\\Modem 1", "Fax Class", 0);
  PutInt("Modems\\Modem 1", "Baud Rate In", 10);
  PutInt("Modems\\Modem 2", "Com Port", 6);
  PutInt("Modems\\Modem 3", "Com Port", 0);  // detect, but no port
  PutInt("Modems\\Modem 3", "Fax Class", 0);
  // Without GlobalOptions nothing writes the settings object's defaults back.
  AutoDetectModemFaxClasses();
  const std::string m1 = Key("Modems\\Modem 1");
  EXPECT_EQ(Stored(m1, "Fax Class"), "5");
  // Detection also rewrites the neighbouring values: the incoming rate goes from 10 to 0, and the
  // outgoing rate and "Use ECM" appear although the test never stored them.
  EXPECT_EQ(Stored(m1, "Baud Rate In"), "0");
  EXPECT_EQ(Stored(m1, "Baud Rate Out"), "0");
  EXPECT_EQ(Stored(m1, "Use ECM"), "1");
  EXPECT_EQ(Stored(Key("Modems\\Modem 2"), "Fax Class"), "<none>");
  EXPECT_EQ(Stored(Key("Modems\\Modem 3"), "Fax Class"), "0");
  EXPECT_TRUE(unset.Commands().empty()) << "a modem without the value is not probed";

  // Set to detect again, with GlobalOptions: it is reloaded after the store.
  PutInt("Modems\\Modem 1", "Fax Class", 0);
  // Cleared so that the true read from the reloaded settings can only come from the second
  // detection.
  PutInt("Modems\\Modem 1", "Use ECM", 0);
  GlobalOptions = new TOptions();
  // A new TOptions has no modems, so the three entries found afterwards prove that
  // AutoDetectModemFaxClasses loaded the settings again.
  ASSERT_TRUE(GlobalOptions->Modem_List.empty());
  AutoDetectModemFaxClasses();
  EXPECT_EQ(Stored(m1, "Fax Class"), "5");
  ASSERT_EQ(GlobalOptions->Modem_List.size(), 3u);
  EXPECT_EQ(GlobalOptions->Modem_List[0].FaxClass, 5);
  EXPECT_TRUE(GlobalOptions->Modem_List[0].UseECM);
  EXPECT_EQ(GlobalOptions->Modem_List[0].BaudRateIn, 0);
}

}  // namespace
}  // namespace ov::foundation
