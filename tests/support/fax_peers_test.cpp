// The spandsp class 1 peer, probed with a plain AT client.
#include <gtest/gtest.h>

#include "tests/support/at_client.h"
#include "tests/support/fax_peers.h"

namespace ov::test {
namespace {

using Lines = std::vector<std::string>;

// The rows share one modem and run in order, so they cannot be shuffled: ATE0 must come first or
// each later reply would begin with the echoed command, and AT+FCLASS? answers 1 only because the
// class was set two rows earlier.
TEST(T31Peer, AnswersTheClass1CommandSet) {
  T31Peer peer({});
  peer.Start();
  AtClient at(peer.SlavePath());
  ASSERT_TRUE(at.ok());
  struct Case {
    const char* command;
    Lines reply;
  } cases[] = {
      {"ATE0", {"ATE0", "OK"}},  // echo is on until ATE0
      {"ATI", {"spandsp", "OK"}},
      {"AT+FCLASS=?", {"0,1,1.0", "OK"}},
      {"AT+FCLASS=1", {"OK"}},
      {"AT+FCLASS?", {"1", "OK"}},
      {"AT+FTM=?", {"24,48,72,73,74,96,97,98,121,122,145,146", "OK"}},
      {"AT+FRH=?", {"3", "OK"}},
      {"AT+FCLASS=2", {"ERROR"}},
      {"AT+FCLASS=2.0", {"ERROR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(at.Command(c.command), c.reply) << c.command;
}

TEST(T31Peer, RingsTheDteWithCallerIdAndDistinctiveRing) {
  T31PeerOptions o;
  o.callerNumber = "0301234567";
  o.callerName = "ACME";
  o.dron = "9";
  // Well below the 5000 ms that the read after Call() allows.
  o.ringInterval = Millis(2000);
  T31Peer peer(o);
  peer.Start();
  AtClient at(peer.SlavePath());
  EXPECT_EQ(at.Command("ATE0"), (Lines{"ATE0", "OK"}));
  // Caller ID is off until the DTE asks for it, so this has to precede Call() for the NMBR and
  // NAME lines to appear.
  EXPECT_EQ(at.Command("AT+VCID=1"), (Lines{"OK"}));
  EXPECT_EQ(at.Command("AT+FCLASS=1"), (Lines{"OK"}));
  peer.Call();
  std::string ring = at.ReadFor(5000, "RING\r\n");
  EXPECT_NE(ring.find("DRON=9"), std::string::npos) << ring;
  EXPECT_NE(ring.find("NMBR=0301234567"), std::string::npos) << ring;
  EXPECT_NE(ring.find("NAME=ACME"), std::string::npos) << ring;
  EXPECT_LT(ring.find("DRON=9"), ring.find("RING\r\n"));
  // The modem answers and starts phase B: CONNECT for the DIS.
  EXPECT_EQ(at.Command("ATA", 5000), (Lines{"CONNECT"}));
}

// The refusal takes the place of CONNECT as the final reply to the dial, so no frame follows.
TEST(T31Peer, ReportsBusyToADial) {
  T31PeerOptions o;
  o.dialOutcome = DialOutcome::kBusy;
  T31Peer peer(o);
  peer.Start();
  AtClient at(peer.SlavePath());
  EXPECT_EQ(at.Command("ATE0"), (Lines{"ATE0", "OK"}));
  EXPECT_EQ(at.Command("AT+FCLASS=1"), (Lines{"OK"}));
  EXPECT_EQ(at.Command("ATDT5551234", 5000), (Lines{"BUSY"}));
}

TEST(T31Peer, AnswersADialWithTheFaxTerminal) {
  T31PeerOptions o;
  o.answerDelay = Millis(500);
  T31Peer peer(o);
  peer.Start();
  AtClient at(peer.SlavePath());
  EXPECT_EQ(at.Command("ATE0"), (Lines{"ATE0", "OK"}));
  EXPECT_EQ(at.Command("AT+FCLASS=1"), (Lines{"OK"}));
  // The caller receives the terminal's phase B frames: CONNECT, a frame,
  // OK, and AT+FRH=3 for each next one, up to the final DIS.
  EXPECT_EQ(at.Command("ATDT5551234", 10000), (Lines{"CONNECT"}));
  std::string frames = at.ReadFor(10000, "\r\nOK\r\n");
  // The dial itself delivers the first frame and each pass asks for one more, four at most. If CSI
  // comes first and DIS second, one pass is enough. The bytes are the HDLC address 0xff, the
  // control field (0x13 on the final frame, 0x03 on earlier ones) and the frame type.
  for (int i = 0; i < 3 && frames.find("\xff\x13\x80", 0, 3) == std::string::npos; ++i) {
    at.Write("AT+FRH=3\r");
    frames += at.ReadFor(10000, "\r\nOK\r\n");
  }
  // CSI is looked for in all the text gathered, since it comes before the DIS that ended the loop.
  EXPECT_NE(frames.find("\xff\x03\x40", 0, 3), std::string::npos) << "no CSI frame";
  EXPECT_NE(frames.find("\xff\x13\x80", 0, 3), std::string::npos) << "no final DIS frame";
}

}  // namespace
}  // namespace ov::test
