// The scripted modem, driven by a plain AT client on its pty slave.
#include "tests/support/scripted_modem.h"

#include <gtest/gtest.h>

#include "tests/support/at_client.h"

namespace ov::test {
namespace {

using Lines = std::vector<std::string>;

// Each test gets its own modem, already running when the body loads its script. No TearDown is
// needed, as the modem's destructor stops the thread.
class ScriptedModemTest : public ::testing::Test {
 protected:
  void SetUp() override { modem_.Start(); }
  ScriptedModem modem_;
};

TEST_F(ScriptedModemTest, TranscriptAnswersInOrderAndRecordsMismatches) {
  // The '?' that ends the first pattern is itself a glob for one character, so it accepts the
  // literal '?' the client sends.
  modem_.LoadTranscript(R"(
    # class detection and class 1 selection
    > AT+FCLASS=?
    < 0,1,2,2.0
    < OK
    > AT+FCLASS=1
    ~ 50
    < OK
  )");
  AtClient at(modem_.SlavePath());
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.Command("at+fclass=?"), (Lines{"0,1,2,2.0", "OK"}));  // case-insensitive
  // A mismatch leaves the transcript where it was, so the AT+FCLASS=1 step still matches
  // afterwards.
  EXPECT_EQ(at.Command("ATZ"), (Lines{"ERROR"}));                    // not the next step
  EXPECT_EQ(at.Command("AT+FCLASS=1"), (Lines{"OK"}));
  EXPECT_TRUE(modem_.WaitForTranscript(Millis(2000)));
  EXPECT_EQ(modem_.Commands(), (Lines{"at+fclass=?", "ATZ", "AT+FCLASS=1"}));
  ASSERT_EQ(modem_.Mismatches().size(), 1u);
  EXPECT_NE(modem_.Mismatches()[0].find("ATZ"), std::string::npos);
  EXPECT_EQ(modem_.Received(), "at+fclass=?\rATZ\rAT+FCLASS=1\r");
}

TEST_F(ScriptedModemTest, StandingRulesGlobsAndEcho) {
  modem_.On("AT+FTM=*", {"CONNECT"});
  // Needs at least one character after ATE: for ATE0Q0V1 the '?' takes 0 and the '*' takes Q0V1.
  modem_.On("ATE?*", {"OK"});
  AtClient at(modem_.SlavePath());
  EXPECT_EQ(at.Command("AT+FTM=146"), (Lines{"CONNECT"}));
  EXPECT_EQ(at.Command("AT+FTM=96"), (Lines{"CONNECT"}));
  modem_.SetEcho(true);
  EXPECT_EQ(at.Command("ATE0Q0V1"), (Lines{"ATE0Q0V1", "OK"}));
  EXPECT_TRUE(modem_.Mismatches().empty());
}

TEST_F(ScriptedModemTest, RingsWithCallerIdAndDistinctiveRingUntilAnswered) {
  modem_.On("ATA", {"CONNECT"});
  AtClient at(modem_.SlavePath());
  modem_.Ring({5, Millis(300), {"NMBR = 0301234567", "DRON=9"}, "RING"});
  EXPECT_EQ(at.Line(2000), "NMBR = 0301234567");
  EXPECT_EQ(at.Line(2000), "DRON=9");
  EXPECT_EQ(at.Line(2000), "RING");
  EXPECT_EQ(at.Line(2000), "NMBR = 0301234567");
  // Four lines read means the second of five rings is under way, so the answer must cut off the
  // remaining ones.
  at.Write("ATA\r");
  // Whatever ring lines were already under way, CONNECT ends them.
  std::string l;
  while (!(l = at.Line(2000)).empty() && l != "CONNECT") {
  }
  EXPECT_EQ(l, "CONNECT");
  // No ring after the answer.
  EXPECT_EQ(at.ReadFor(400), "");
}

TEST_F(ScriptedModemTest, RingCidTextAndDropCarrier) {
  AtClient at(modem_.SlavePath());
  modem_.Ring({1, Millis(0), {}, "RING CID: 5551234"});
  EXPECT_EQ(at.Line(2000), "RING CID: 5551234");
  modem_.DropCarrier();
  EXPECT_EQ(at.Lines(2000), (Lines{"NO CARRIER"}));
}

TEST_F(ScriptedModemTest, PageDataBothWaysWithDleHandling) {
  const std::string page("\x01\x10\x02\x10", 4);
  modem_.SetData("page1", page);
  modem_.LoadTranscript(R"(
    > AT+FDR
    < CONNECT
    >raw \x12
    <data page1
    < OK
    > AT+FDT
    < CONNECT
    >data
    < OK
  )");
  AtClient at(modem_.SlavePath());
  EXPECT_EQ(at.Command("AT+FDR"), (Lines{"CONNECT"}));
  EXPECT_EQ(at.ReadFor(300), "");  // page data waits for DC2
  at.Write("\x12");
  // The page ends in a DLE, the hard case: it is doubled and the closing DLE ETX follows directly,
  // giving 10 10 10 03. Two doubled DLEs and two closing bytes turn 4 bytes into 8.
  EXPECT_EQ(at.ReadFor(2000, "\x10\x03"), std::string("\x01\x10\x10\x02\x10\x10\x10\x03", 8));
  EXPECT_EQ(at.Lines(2000), (Lines{"OK"}));
  EXPECT_EQ(at.Command("AT+FDT"), (Lines{"CONNECT"}));
  at.Write(std::string("\xAA\x10\x10\x55\x10.", 6));  // class 2.0 end of document
  EXPECT_EQ(at.Lines(2000), (Lines{"OK"}));
  ASSERT_EQ(modem_.ReceivedData().size(), 1u);
  // The doubled DLE shrinks to one, but the closing DLE '.' stays in the recorded page, so 6 bytes
  // sent become 5.
  EXPECT_EQ(modem_.ReceivedData()[0], std::string("\xAA\x10\x55\x10.", 5));
  EXPECT_TRUE(modem_.Mismatches().empty());
}

TEST_F(ScriptedModemTest, SpeedChangeOfTheDteIsSeen) {
  AtClient at(modem_.SlavePath());
  ASSERT_TRUE(at.ok());
  termios t{};
  ASSERT_EQ(::tcgetattr(at.fd(), &t), 0);
  ::cfsetispeed(&t, B57600);
  ::cfsetospeed(&t, B57600);
  ASSERT_EQ(::tcsetattr(at.fd(), TCSANOW, &t), 0);
  EXPECT_TRUE(modem_.WaitForBaud(57600, Millis(1000)));
  ::cfsetospeed(&t, B19200);
  ::tcsetattr(at.fd(), TCSANOW, &t);
  // Only the output speed changed this time; the input speed in t is still 57600, so the modem has
  // to go by the output speed.
  EXPECT_TRUE(modem_.WaitForBaud(19200, Millis(1000)));
}

TEST_F(ScriptedModemTest, SurvivesTheDteClosingAndReopening) {
  modem_.On("AT", {"OK"});
  {
    AtClient first(modem_.SlavePath());
    EXPECT_EQ(first.Command("AT"), (Lines{"OK"}));
  }
  std::this_thread::sleep_for(Millis(50));
  AtClient second(modem_.SlavePath());
  EXPECT_EQ(second.Command("AT"), (Lines{"OK"}));
  EXPECT_EQ(modem_.Commands().size(), 2u);
}

TEST(TranscriptText, RejectsLinesItCannotRead) {
  // Not started, as parsing happens in the calling thread. The first text fails on an unknown line
  // mark, the second on \q, which is no supported escape.
  ScriptedModem modem;
  EXPECT_THROW(modem.LoadTranscript("> AT\n? what\n"), std::invalid_argument);
  EXPECT_THROW(modem.LoadTranscript("> AT\n<raw \\q\n"), std::invalid_argument);
}

}  // namespace
}  // namespace ov::test
