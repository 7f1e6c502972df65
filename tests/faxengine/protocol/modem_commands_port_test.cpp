// The command layer on a real port: the synchronous command against a
// scripted modem (OK, ERROR, time-out, echo), class detection against the
// scripted replies and spandsp's class 1 modem and the class 2 front, baud
// switching, hang-up, and the frames put on the line, byte for byte.
#include <gtest/gtest.h>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/class2_commands.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/protocol/modem_commands.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/support/class2_modem.h"
#include "tests/support/fax_peers.h"
#include "tests/support/scripted_modem.h"

namespace ov::faxengine {
namespace {

using ov::test::Millis;
using ov::test::ModemReply;
using ov::test::ScriptedModem;
using test::SessionPort;
using test::TestFaxWindow;
using test::TestSession;

// A record on a port opened on `device`, for commands outside any session.
struct PortRecord {
  // Members are built in the order they are declared, so the port and the window exist before the
  // session takes references to them. Moving the session up would hand it objects that are not
  // built yet.
  explicit PortRecord(const std::string& device) : port(device), session(port, window) {}
  SessionPort port;
  TestFaxWindow window;
  TestSession session;
  TModemClassData& cd() { return session.cd(); }
};

// Exactly one of result, error and timedOut is set in each row. A reply that is neither OK nor
// ERROR does not end the command: +FCERROR and a lone "0,1,2" both run into the time-out.
// cResponse keeps the last line before OK, so the caller reads the information line and sees a
// bare "OK" only when nothing else came.
TEST(ExecModemCommand, ClassifiesRepliesEchoesAndTimeOuts) {
  struct Case {
    const char* name;
    const char* command;
    ModemReply reply;
    bool echo;
    bool result, error, timedOut;
    const char* response;  // cResponse afterwards
  } cases[] = {
      {"OK", "ATE0", {"OK"}, false, true, false, false, "OK"},
      {"information line kept", "AT+FCLASS=?", {"0,1,2,2.0", "OK"}, false, true, false, false, "0,1,2,2.0"},
      {"echo skipped", "AT+FCLASS=?", {"0,1,1.0", "OK"}, true, true, false, false, "0,1,1.0"},
      {"ERROR", "AT+FCLASS=2.1", {"ERROR"}, false, false, true, false, "ERROR"},
      {"ERROR after the echo", "AT+FCLASS=2.1", {"ERROR"}, true, false, true, false, "ERROR"},
      {"FCERROR is no ERROR", "AT+FRM=96", {"+FCERROR"}, false, false, false, true, "+FCERROR"},
      {"no reply", "ATZ", ModemReply(), false, false, false, true, ""},
      {"no OK after the line", "AT+FCLASS=?", {"0,1,2"}, false, false, false, true, "0,1,2"},
      {"a late reply", "ATI", ModemReply().Pause(Millis(2000)).Line("OK"), false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    ScriptedModem modem;
    modem.SetEcho(c.echo);
    modem.On(c.command, c.reply);
    modem.Start();
    PortRecord r(modem.SlavePath());
    ASSERT_TRUE(r.port.ok()) << c.name;
    // The wait must stay below the 2000 ms pause of the late-reply row, or that row would come
    // back as OK.
    r.cd().cReplyWait = 18;  // 1 s
    bool error = false, timedOut = false;
    EXPECT_EQ(ExecModemCommand(r.session, c.command, error, timedOut), c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(timedOut, c.timedOut) << c.name;
    EXPECT_EQ(r.cd().cResponse, c.response) << c.name;
    // One entry means the command went out once: neither ERROR nor a time-out makes
    // ExecModemCommand send it again.
    EXPECT_EQ(modem.Commands(), (std::vector<std::string>{c.command})) << c.name;
    EXPECT_FALSE(r.port.port().InService()) << "the dispatcher gets its bytes back";
  }
}

// A control character is refused before any byte is written, and the refusal is reported as an
// error, not as a time-out. A carriage return inside the text would otherwise end the first
// command and start a second one, here a dial command.
TEST(ExecModemCommand, NeverPutsACommandWithAControlCharacter) {
  ScriptedModem modem;
  modem.On("AT*", {"OK"});
  modem.Start();
  PortRecord r(modem.SlavePath());
  bool error = false, timedOut = false;
  EXPECT_FALSE(ExecModemCommand(r.session, "ATZ\rATDT0190123", error, timedOut));
  EXPECT_TRUE(error);
  EXPECT_FALSE(timedOut);
  // The put routine makes the check too, with its own error code, so commands sent without waiting
  // for a reply are covered as well.
  EXPECT_EQ(PutModemCommand(r.session, "AT+FLI=\"\x10\""), ecBadArgument);
  // This good command shows that the port still works after the refusals. Its OK also proves that
  // the modem has read everything sent before it, so the comparison below cannot miss a stray byte
  // that is still on its way.
  EXPECT_TRUE(ExecModemCommand(r.session, "ATI", error, timedOut));
  EXPECT_EQ(modem.Received(), "ATI\r") << "only the clean command went out";
}

// The choice goes by rank and not by the order in the list: 2.1 beats 2.0 although it is named
// last. The last two rows both end in fcUnknown, and only cCmdERROR and cCmdTimedOut tell a
// refusal from silence.
TEST(ClassDetection, ChoosesFromScriptedReplies) {
  struct Case {
    const char* name;
    ModemReply reply;
    TFaxClass choice;
    bool error, timedOut;
  } cases[] = {
      {"class 2.0 preferred over 2 and 1", {"0,1,2,2.0", "OK"}, fcClass2_0, false, false},
      {"class 1 when 1.0 is offered", {"0,1,1.0,2", "OK"}, fcClass1, false, false},
      {"class 2.1 first", {"0,2,2.0,2.1", "OK"}, fcClass2_1, false, false},
      {"a parenthesised list finds class 1 only", {"(0,1,2)", "OK"}, fcClass1, false, false},
      {"refused", {"ERROR"}, fcUnknown, true, false},
      {"silent", ModemReply(), fcUnknown, false, true},
  };
  for (const auto& c : cases) {
    ScriptedModem modem;
    modem.On("AT+FCLASS=?", c.reply);
    modem.Start();
    PortRecord r(modem.SlavePath());
    r.cd().cReplyWait = 18;
    EXPECT_EQ(SetClassType(r.session, fcDetect), c.choice) << c.name;
    EXPECT_EQ(r.session.data().aFaxClass, c.choice) << c.name;
    EXPECT_EQ(r.cd().cCmdERROR, c.error) << c.name;
    EXPECT_EQ(r.cd().cCmdTimedOut, c.timedOut) << c.name;
  }
  ScriptedModem modem;
  modem.Start();
  PortRecord r(modem.SlavePath());
  // No reply is scripted for this modem, so a query here would end in fcUnknown. The class passed
  // in comes straight back.
  EXPECT_EQ(SetClassType(r.session, fcClass2), fcClass2);
  EXPECT_TRUE(modem.Commands().empty()) << "a given class is not detected";
}

TEST(ClassDetection, FindsClass1OnSpandspsModemAndSelectsIt) {
  ov::test::T31Peer peer({});
  peer.Start();
  PortRecord r(peer.SlavePath());
  ASSERT_TRUE(r.port.ok());
  bool error, timedOut;
  ASSERT_TRUE(ExecModemCommand(r.session, "ATE0", error, timedOut)) << "the modem echoes until ATE0";
  TFaxClassSupport classes;
  ASSERT_TRUE(DetectFaxClasses(r.session, classes));
  EXPECT_EQ(r.cd().cResponse, "0,1,1.0");
  EXPECT_TRUE(classes.Class1);
  EXPECT_TRUE(classes.Class1_0);
  EXPECT_FALSE(classes.Class2 || classes.Class2_0 || classes.Class2_1);
  // Slot 0 holds the plain class 1 command after detection, even though the modem offers 1.0 as
  // well.
  EXPECT_EQ(r.cd().cCommands[0], "AT+FCLASS=1");
  EXPECT_EQ(SetClassType(r.session, fcDetect), fcClass1);
  SetStandardCapabilities(r.session, true);
  // Index 6 is the top of the modulation entries 1 to 6, and the loop below checks that each of
  // them is enabled.
  EXPECT_EQ(r.cd().cBPSIndex, 6);
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(r.cd().cLocalMods[i]) << i;
  // Class 1.0 is selected with its own command, which this modem takes.
  r.cd().cCommands[0].clear();
  // Slot 0 was emptied just before, so the command found there afterwards must come from
  // SelectClass1, which goes by aFaxClass.
  r.session.data().aFaxClass = fcClass1_0;
  EXPECT_TRUE(SelectClass1(r.session));
  EXPECT_EQ(r.cd().cCommands[0], "AT+FCLASS=1.0");
  // Asking the modem for its current class proves that the command was sent and accepted, not just
  // stored in the slot.
  ASSERT_TRUE(ExecModemCommand(r.session, "AT+FCLASS?", error, timedOut));
  EXPECT_EQ(r.cd().cResponse, "1.0");
  // The call stands left of && because it writes error, which is read only afterwards.
  EXPECT_TRUE(ExecModemCommand(r.session, "AT+FCLASS=2", error, timedOut) == false && error)
      << "this modem has no class 2";
}

TEST(ClassDetection, FindsClass21OnTheClass2FrontAndSelectsIt) {
  ov::test::Class2Modem modem({});
  modem.Start();
  PortRecord r(modem.SlavePath());
  ASSERT_TRUE(r.port.ok());
  EXPECT_EQ(SetClassType(r.session, fcDetect), fcClass2_1);
  // The command table has to be built for the detected class before an entry such as c2ClassCmd is
  // read from it.
  BuildClassCommands(r.cd(), false, true, false);
  bool error, timedOut;
  EXPECT_TRUE(ExecModemCommand(r.session, r.cd().cCommands[c2ClassCmd], error, timedOut));
  SwitchBaud(r.session, true);
  EXPECT_EQ(r.port.port().LastBaud(), 57600u);
}

// Reads reply lines until OK (true) or `ms` passed, each into `lines`.
bool LinesUntilOK(TestSession& s, std::vector<std::string>& lines, int ms) {
  // Each poll drains the lines that are complete and then gives up its turn until more arrive.
  // cResponse is overwritten by the next line, so each one is copied at once. The final OK is
  // stored too, and after a time-out the lines read so far remain in the vector.
  return ov::test::WaitUntil(
      [&] {
        while (caCollectReply(s) == TReplyKind::kLine) {
          lines.push_back(s.cd().cResponse);
          if (IsOKResponse(s.cd())) return true;
        }
        return false;
      },
      Millis(ms));
}

TEST(Class2Reports, ReadTheFarMachinesCapabilitiesFromTheClass2Front) {
  struct Case {
    const char* name;
    bool class20;
    bool farV17;
    int32_t bps;
  } cases[] = {{"class 2, V.17 far end", false, true, 14400}, {"class 2.0, V.29 far end", true, false, 9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::test::Class2ModemOptions o;
    o.v17 = c.farV17;
    ov::test::Class2Modem modem(o);
    modem.Start();
    PortRecord r(modem.SlavePath());
    // Class 2 and class 2.0 name their reports differently. The table built here supplies the
    // names, so one loop below serves both cases.
    BuildClassCommands(r.cd(), c.class20, false, false);
    bool error, timedOut;
    ASSERT_TRUE(ExecModemCommand(r.session, r.cd().cCommands[c2ClassCmd], error, timedOut));
    // The dial command is only put, not executed: ExecModemCommand would read the replies up to OK
    // itself and leave just one of the report lines in cResponse.
    PutModemCommand(r.session, BuildDialCommand(r.cd(), "5551234"));
    std::vector<std::string> lines;
    ASSERT_TRUE(LinesUntilOK(r.session, lines, 20000));
    bool sawCapabilities = false, sawID = false, sawConnect = false;
    for (const std::string& line : lines) {
      // The connect report is matched by its name alone. The two reports below carry a value, so
      // the colon belongs to the match.
      if (line.rfind(r.cd().cCommands[c2ConnectReport], 0) == 0) sawConnect = true;
      if (line.rfind(r.cd().cCommands[c2RemoteCapabilityReport] + ":", 0) == 0) {
        sawCapabilities = true;
        caExtractClass2Params(r.cd(), line);
      }
      if (line.rfind(r.cd().cCommands[c2CalledIDReport] + ":", 0) == 0) {
        sawID = true;
        EXPECT_EQ(CleanStationID(StripResponsePrefix(line)), "+49 30 1234567") << line;
      }
    }
    EXPECT_TRUE(sawConnect);
    ASSERT_TRUE(sawCapabilities);
    EXPECT_TRUE(sawID);
    // The session speed follows the far end's modulation: 14400 with V.17, 9600 with V.29.
    EXPECT_EQ(r.cd().cSessionBPS, c.bps);
    EXPECT_TRUE(r.cd().canDoHighRes);
    EXPECT_FALSE(r.cd().cSessionECM);
    ExecModemCommand(r.session, "AT+FKS", error, timedOut);
  }
}

TEST(ModemPort, SwitchesBaudRatesAndHangsUp) {
  ScriptedModem modem;
  modem.On("ATH0", {"OK"});
  modem.Start();
  PortRecord r(modem.SlavePath());
  r.session.data().aFaxClass = fcClass2_1;
  SwitchBaud(r.session, false);
  EXPECT_TRUE(modem.WaitForBaud(57600, Millis(2000)));
  r.session.data().aFaxClass = fcClass1;
  // A normal speed of 0 means the port's present speed, which is 57600 after the switch above. The
  // call also moves the line to 38400 and sets cAtInitBaud, which the switch back to the normal
  // speed clears.
  SetInitBaudRate(r.session, 38400, 0, true);
  EXPECT_EQ(r.cd().cNormalBaud, 57600) << "the port's speed when no normal speed is given";
  EXPECT_TRUE(modem.WaitForBaud(38400, Millis(2000)));
  EXPECT_TRUE(r.cd().cAtInitBaud);
  SwitchBaud(r.session, true);
  EXPECT_TRUE(modem.WaitForBaud(57600, Millis(2000)));
  EXPECT_FALSE(r.cd().cAtInitBaud);
  HangupAndDropDTR(r.session);
  EXPECT_TRUE(modem.WaitForCommand("ATH0", Millis(2000)));
  EXPECT_FALSE(r.port.port().DTRState());
}

TEST(ModemPort, PutsFramesAndTheTrainingCheckByteForByte) {
  ScriptedModem modem;
  modem.Start();
  PortRecord r(modem.SlavePath());
  TModemClassData& cd = r.cd();
  // The identification ends in a DLE byte, to show that data equal to the escape character is
  // doubled on the line.
  r.session.data().aStationID = std::string("12") + '\x10';
  cd.cBPSIndex = 4;
  cd.cResC = '1';
  cd.cScanCode = 5;
  cd.cSessionBPS = 9600;
  ASSERT_EQ(PutTSIFrame(r.session), 0);
  ASSERT_EQ(caPutDCSDISFrame(r.session, false), 0);
  EXPECT_EQ(cd.cModCode, "96");
  ASSERT_EQ(PutShortFrame(r.session, fcfEOP | fcfX, true), 0);
  ASSERT_EQ(PutTrainingCheck(r.session), 0);
  // At 9600 bps the line carries 1200 bytes a second, so a training check of 1.5 s is 1800 zero
  // bytes. The minimum of 1620 is nine tenths of that.
  EXPECT_EQ(cd.cMinTrainChars, 1620);
  // The identification goes out backwards and padded to 20 characters: 17 spaces, the DLE
  // (doubled), then "21". The digits are a separate literal because "\x1021" would be read as one
  // long hex escape. DLE ETX closes the frame.
  const std::string tsi = std::string("\xFF\x03\x43", 3) + std::string(17, ' ') + "\x10\x10" + "21" + "\x10\x03";
  // The explicit length is needed because the frame contains zero bytes; without it the string
  // would stop after 0x83. The control byte is 0x13 in a final frame and 0x03 in the TSI, which
  // another frame follows.
  const std::string dcs("\xFF\x13\x83\x00\x46\x88\x00\x10\x03", 9);
  const std::string eop("\xFF\x13\x2F\x10\x03", 5);
  const std::string tcf = std::string(1800, '\0') + "\x10\x03";
  const std::string expected = tsi + dcs + eop + tcf;
  // The bytes reach the scripted modem with a delay, so the test waits for the full length before
  // it compares.
  ASSERT_TRUE(ov::test::WaitUntil([&] { return modem.Received().size() >= expected.size(); }, Millis(5000)));
  EXPECT_EQ(modem.Received(), expected);
}

}  // namespace
}  // namespace ov::faxengine
