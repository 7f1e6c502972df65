// Class 1 phase B against a real T.30 fax terminal (spandsp's, behind its
// T.31 modem on a pty): the DIS it sends is read to the capabilities it
// announced, the TSI/DCS and training check we send are accepted with CFR,
// our CSI/DIS are accepted and its DCS read, and its fall-back after FTT is
// followed on the modulation each DCS selects.
//
// The steps are driven one command at a time through the command layer, as
// the state machines will drive them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/protocol/modem_commands.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/support/fax_peers.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using ov::test::Millis;
using test::SessionPort;
using test::TestFaxWindow;
using test::TestSession;

constexpr int kStepMs = 15000;  // bound of one protocol step

class Class1Peer : public ::testing::Test {
 protected:
  void Open(const std::string& device) {
    port = std::make_unique<SessionPort>(device);
    ASSERT_TRUE(port->ok());
    session = std::make_unique<TestSession>(*port, window, "+49 30 7654321");
    bool error, timedOut;
    ASSERT_TRUE(ExecModemCommand(*session, "ATE0", error, timedOut));
    ASSERT_EQ(SetClassType(*session, fcDetect), fcClass1);
    SetStandardCapabilities(*session, true);
  }
  TModemClassData& cd() { return session->cd(); }

  // The next reply line or frame, within `ms`.
  TReplyKind Next(int ms = kStepMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const TReplyKind kind = caCollectReply(*session);
      if (kind != TReplyKind::kNone) return kind;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return TReplyKind::kNone;
  }
  // Waits for a line containing `text`, skipping others; false on time-out.
  bool Line(const std::string& text, int ms = kStepMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const TReplyKind kind = Next(10);
      if (kind == TReplyKind::kLine && cd().cResponse.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Receives frames (AT+FRH=3 after each but the final one) up to the final
  // frame's OK; returns the control fields seen.
  std::vector<uint8_t> ReceiveFrames() {
    std::vector<uint8_t> fcfs;
    while (true) {
      const TReplyKind kind = Next();
      if (kind == TReplyKind::kNone) return fcfs;
      if (kind == TReplyKind::kFrame) {
        const TFrameResult r = HandleClass1Frame(*session);
        cd().cLastFrame = r.last;
        fcfs.push_back(static_cast<uint8_t>(cd().cLastFCF & ~fcfX));
      } else if (IsOKResponse(cd())) {
        if (cd().cLastFrame) return fcfs;
        caPutFrameR(*session);
      } else if (!IsConnectResponse(cd())) {
        ADD_FAILURE() << "unexpected reply " << cd().cResponse;
        return fcfs;
      }
    }
  }
  // AT+FTH=3, then each frame after its CONNECT, the last one final.
  void SendFrames(const std::vector<std::function<int32_t()>>& frames) {
    caPutFrameT(*session);
    for (const auto& put : frames) {
      ASSERT_TRUE(Line("CONNECT")) << cd().cResponse;
      ASSERT_EQ(put(), 0);
    }
    ASSERT_TRUE(Line("OK")) << cd().cResponse;
  }
  // The training check on the session's modulation; true when the far
  // modem's carrier was found (CONNECT).
  bool ReceiveTraining() {
    PutFaxCommand(*session, "AT+FRM=" + LongTrainCode(cd()));
    const bool connected = Line("CONNECT", 8000);
    Line("NO CARRIER", 8000);
    return connected;
  }
  void HangUp(uint8_t dcn) {
    DelayMs(kTurnaroundPauseMs);
    SendFrames({[&] { return PutShortFrame(*session, dcn, true); }});
    bool error, timedOut;
    ExecModemCommand(*session, "ATH0", error, timedOut);
  }

  ov::test::TempDir tmp;
  TestFaxWindow window;
  std::unique_ptr<SessionPort> port;
  std::unique_ptr<TestSession> session;
};

TEST_F(Class1Peer, CallingReadsTheDisAndTrainsOnTheDcsWeSend) {
  struct Case {
    const char* name;
    bool peerV17;
    int32_t maxBPS;
    int32_t index;
    const char* modCode;
  } cases[] = {
      {"V.17 peer, 14400 wanted", true, 14400, 6, "145"},
      {"V.17 peer, 12000 wanted", true, 12000, 5, "121"},
      {"V.29 peer", false, 14400, 4, "96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::test::T31PeerOptions o;
    o.receiveFile = tmp / "in.tif";
    o.v17 = c.peerV17;
    ov::test::T31Peer peer(o);
    peer.Start();
    Open(peer.SlavePath());
    cd().cMaxFaxBPS = c.maxBPS;
    cd().cResC = '1';  // the first page is fine, normal width

    PutModemCommand(*session, BuildDialCommand(cd(), "5551234"));
    ASSERT_TRUE(Line("CONNECT"));
    const std::vector<uint8_t> fcfs = ReceiveFrames();
    ASSERT_FALSE(fcfs.empty());
    EXPECT_EQ(fcfs.back(), fcfDIS);
    EXPECT_EQ(TrimText(session->data().aRemoteID), "+49 30 1234567") << "its CSI";
    EXPECT_TRUE(cd().canDoHighRes);
    EXPECT_FALSE(cd().cCanDoWide) << "the terminal offers 215 mm only";
    EXPECT_EQ(cd().cBPSIndex, c.index);
    EXPECT_EQ(cd().cSessionBPS, SpeedOfIndex(c.index));
    EXPECT_EQ(session->data().aFaxError, 0);

    DelayMs(kTurnaroundPauseMs);
    SendFrames({[&] { return PutTSIFrame(*session); }, [&] { return caPutDCSDISFrame(*session, false); }});
    EXPECT_EQ(cd().cModCode, c.modCode);
    PutFaxCommand(*session, "AT+FTM=" + cd().cModCode);
    ASSERT_TRUE(Line("CONNECT"));
    ASSERT_EQ(PutTrainingCheck(*session), 0);
    ASSERT_TRUE(Line("OK"));
    caPutFrameR(*session);
    const std::vector<uint8_t> answer = ReceiveFrames();
    EXPECT_EQ(answer, (std::vector<uint8_t>{fcfCFR})) << "the terminal accepted our DCS and training";
    EXPECT_TRUE(cd().cGotCFR);
    HangUp(fcfDCN | fcfX);

    ASSERT_TRUE(peer.WaitForResult(Millis(30000)));
    EXPECT_EQ(TrimText(peer.Result().remoteIdent), "+49 30 7654321") << "our TSI";
    session.reset();
    port.reset();
  }
}

TEST_F(Class1Peer, AnsweringOffersOurDisAndFollowsTheFallBackTheDcsSelects) {
  const std::string sendFile = tmp / "out.tif";
  ov::test::WriteFaxTiff(sendFile, {ov::test::PatternPage(1)});
  ov::test::T31PeerOptions o;
  o.sendFile = sendFile;
  o.ringInterval = Millis(1000);
  // Real time: the training check follows the DCS 75 ms later, and our
  // AT+FRM (with its fixed 80 ms pause) must meet the start of its carrier,
  // which a faster line would leave behind.
  o.speed = 1;
  ov::test::T31Peer peer(o);
  peer.Start();
  Open(peer.SlavePath());
  peer.Call();
  ASSERT_TRUE(Line("RING"));
  PutModemCommand(*session, "ATA");
  ASSERT_TRUE(Line("CONNECT"));
  ASSERT_EQ(PutCSIFrame(*session), 0);
  ASSERT_TRUE(Line("CONNECT"));
  ASSERT_EQ(caPutDCSDISFrame(*session, true), 0);
  ASSERT_TRUE(Line("OK"));

  // The terminal's DCS at each step; we answer the first two with FTT.
  struct Step {
    int32_t index;
    bool v17;
    const char* longCode;
  } steps[] = {{6, true, "145"}, {5, true, "121"}, {4, true, "97"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.longCode);
    caPutFrameR(*session);
    const std::vector<uint8_t> fcfs = ReceiveFrames();
    ASSERT_FALSE(fcfs.empty());
    EXPECT_EQ(fcfs.back(), fcfDCS);
    EXPECT_EQ(TrimText(session->data().aRemoteID), "+49 30 1234567") << "its TSI";
    EXPECT_EQ(cd().cBPSIndex, s.index);
    EXPECT_EQ(cd().cSessionV17, s.v17);
    EXPECT_EQ(cd().cModCode, s.longCode);
    EXPECT_TRUE(ReceiveTraining()) << "the modem found the far carrier on " << s.longCode;
    DelayMs(kTurnaroundPauseMs);
    if (s.index == 4) break;
    SendFrames({[&] { return PutShortFrame(*session, fcfFTT, true); }});
  }
  HangUp(fcfDCN);
  ASSERT_TRUE(peer.WaitForResult(Millis(30000)));
  EXPECT_EQ(TrimText(peer.Result().remoteIdent), "+49 30 7654321") << "our CSI";
}

}  // namespace
}  // namespace ov::faxengine
