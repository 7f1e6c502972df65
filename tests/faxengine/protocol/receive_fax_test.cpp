// Receiving faxes end to end: one table over the fax peers (spandsp's T.30
// terminal behind its emulated class 1 modem, the class 2 and 2.0 front),
// efax through a second class 1 modem, caller ID and distinctive ring, and
// the time-outs of a silent line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/protocol/receive_fax.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/faxengine/protocol/receive_session.h"
#include "tests/support/class2_modem.h"
#include "tests/support/efax_peer.h"
#include "tests/support/fax_peers.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine::test {
namespace {

using ov::test::FaxPage;
using ov::test::Millis;
using ov::test::TempDir;

constexpr uint32_t kCallBoundMs = 90000;
constexpr const char* kFarIdent = "+49 30 1234567";
// Class 1 answering runs the line in real time: the caller's training check
// follows its DCS 75 ms later, and our AT+FRM, after its fixed pause, must
// meet the start of that carrier, which a faster line would leave behind.
constexpr double kClass1AnswerSpeed = 1;


std::string RemoteIdOf(const std::string& path) {
  TOvxFileHeader h{};
  return ReadOvxFileHeader(path, h) == 0 ? TrimText(OvxSenderId(h)) : std::string("?");
}

bool Has(const std::vector<int32_t>& codes, int32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The scripted modem answers what the preparation sends.
void AnswerInit(ov::test::ScriptedModem& m) {
  m.On("ATH*", {"OK"});
  m.On("ATE0*", {"OK"});
  m.On("AT+FCLASS=*", {"OK"});
  m.On("AT+F*", {"OK"});
}

// A scripted modem with the preparation answered, a port on it, a window
// and a receive session, torn down in the reverse order.
struct ScriptedLine {
  ScriptedLine(const std::string& folder, TFaxClass faxClass, const std::string& transcript)
      : port(m.SlavePath()), rx(port, window, folder, faxClass) {
    AnswerInit(m);
    if (!transcript.empty()) m.LoadTranscript(transcript);
    m.Start();
  }
  ov::test::ScriptedModem m;
  SessionPort port;
  TestFaxWindow window;
  ReceiveSession rx;
};

class FaxReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(inbox()); }
  std::string inbox() const { return tmp_ / "in"; }
  TempDir tmp_;
};

// ---------------------------------------------------------------------------
// From the fax peers: a real fax machine calls through an emulated modem and
// sends three pages; every peer announces its rings with "DRON=9", which the
// distinctive ring check takes for the expected "10" (within one).

// The far machine of each peer, sending `tiff`.
using PeerMaker = std::unique_ptr<ov::test::FaxPeer> (*)(const std::string& tiff);

std::unique_ptr<ov::test::FaxPeer> SpandspTerminal(const std::string& tiff) {
  ov::test::T31PeerOptions o;
  o.sendFile = tiff;
  o.ident = kFarIdent;
  o.dron = "9";
  o.ringInterval = Millis(1000);
  o.speed = kClass1AnswerSpeed;
  return std::make_unique<ov::test::T31Peer>(o);
}

std::unique_ptr<ov::test::FaxPeer> Class2Front(const std::string& tiff) {
  ov::test::Class2ModemOptions o;
  o.sendFile = tiff;
  o.farIdent = kFarIdent;
  o.linesBeforeRing = {"DRON=9"};
  o.ringInterval = Millis(2000);
  return std::make_unique<ov::test::Class2Modem>(o);
}

struct PeerCase {
  const char* name;
  TFaxClass faxClass;
  PeerMaker peer;
  // Page 2 is fine; the class 2 front's caller ends the normal pages before
  // it with EOM, and each EOM starts a new document in a new file.
  bool mixedResolution;
  int documents;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class FaxReceivePeerTest : public FaxReceiveTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(FaxReceivePeerTest, ThreePagesWithTheExpectedRingPattern) {
  const PeerCase c = GetParam();
  const std::vector<FaxPage> pages{ov::test::PatternPage(1), ov::test::PatternPage(2, 160, c.mixedResolution),
                                   ov::test::PatternPage(3)};
  ov::test::WriteFaxTiff(tmp_ / "tx.tif", pages);
  const std::unique_ptr<ov::test::FaxPeer> peer = c.peer(tmp_ / "tx.tif");
  peer->Start();
  SessionPort port(peer->SlavePath());
  ASSERT_TRUE(port.ok());
  TestFaxWindow window;
  ReceiveSession rx(port, window, inbox(), c.faxClass);
  rx.cd().cUseDistinctiveRing = true;
  rx.cd().cDistinctiveRingCheck = true;
  rx.cd().cDRModemInit = "ATS0=0";
  rx.cd().cDRDronValue = "10";
  rx.cd().cAnswerOnRing = 2;
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  peer->Call();
  ASSERT_TRUE(window.WaitFinished(kCallBoundMs)) << rx.Log(tmp_ / "d.log");
  ASSERT_TRUE(peer->WaitForResult(Millis(20000)));

  EXPECT_EQ(*window.finishCode, 0) << rx.Log(tmp_ / "d.log");
  EXPECT_TRUE(window.errors.empty()) << window.errors.front();
  EXPECT_TRUE(peer->Result().ok()) << peer->Result().completionText;
  EXPECT_EQ(peer->Result().pagesTx, 3);
  EXPECT_TRUE(rx.cd().cSupportsDR);
  EXPECT_TRUE(Has(window.ProgressTrail(), fpDronMatch));
  std::vector<int32_t> logs;
  for (int d = 0; d < c.documents; ++d) logs.insert(logs.end(), {lfaxReceiveStart, lfaxReceiveOk});
  EXPECT_EQ(window.logs, logs);
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), static_cast<size_t>(c.documents));
  EXPECT_EQ(std::filesystem::path(files[0]).filename(), "FAX0001.OVX");
  for (const std::string& file : files) {
    EXPECT_EQ(RemoteIdOf(file), kFarIdent) << file;
    EXPECT_EQ(ov::test::CheckReceivedPages(file), "") << file;
  }
  if (c.documents == 1) {
    EXPECT_EQ(ov::test::ComparePages(pages, ov::test::ReadOvxPages(files[0])), "");
    return;
  }
  ASSERT_EQ(files.size(), pages.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The front reports the session parameters once per call, so a later
    // document keeps the first one's resolution flag: compare the rows.
    FaxPage want = pages[i];
    want.fine = false;
    EXPECT_EQ(ov::test::ComparePages({want}, ov::test::ReadOvxPages(files[i])), "") << files[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, FaxReceivePeerTest,
                         ::testing::Values(PeerCase{"Class1FromTheSpandspTerminal", fcClass1, SpandspTerminal, true, 1},
                                           PeerCase{"Class2FromTheFront", fcClass2, Class2Front, false, 1},
                                           PeerCase{"Class2_0FromTheFrontDocumentPerEOM", fcClass2_0, Class2Front,
                                                    true, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Caller ID and a wrong ring pattern on the scripted modem; efax as the caller

TEST_F(FaxReceiveTest, CallerIdArrivesAndAWrongRingPatternIsNotAnswered) {
  ScriptedLine line(inbox(), fcClass1, "");
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  m.On("AT+VCID=1", {"OK"});
  m.On("AT+VDR=1,0", {"OK"});
  rx.cd().cUseCallerID = true;
  rx.cd().cCallerIDInit = "AT+VCID";
  rx.cd().cUseDistinctiveRing = true;
  rx.cd().cDistinctiveRingCheck = true;
  rx.cd().cDRModemInit = "AT+VDR=1,0";
  rx.cd().cDRDronValue = "1";  // a substring of "12", but not its number
  ASSERT_TRUE(rx.StartWaiting());
  EXPECT_TRUE(rx.cd().cSupportsCallerID);
  EXPECT_TRUE(rx.cd().cSupportsDR);
  ov::test::RingSpec ring;
  ring.count = 4;
  ring.interval = Millis(300);
  ring.linesBeforeRing = {"DRON=12", "NMBR = 0301234567", "NAME=ACME"};
  m.Ring(ring);
  // Every ring comes and goes; the first caller-ID values of the call stay.
  ASSERT_TRUE(m.WaitForIdle(Millis(10000)));
  platform::PumpMessagesUntil([] { return false; }, 500);
  EXPECT_FALSE(m.WaitForCommand("ATA", Millis(0)));
  EXPECT_TRUE(Has(window.ProgressTrail(), fpDronMismatch));
  EXPECT_FALSE(Has(window.ProgressTrail(), fpAnswer));
  {
    auto machine = afLockMachine(rx);  // the session still runs
    EXPECT_EQ(rx.cd().cCIDNumber, "0301234567");
    EXPECT_EQ(rx.cd().cCIDName, "ACME");
  }
  rx.Cancel();
  ASSERT_TRUE(window.WaitFinished(10000));
  EXPECT_EQ(*window.finishCode, ecCancelRequested);
  EXPECT_TRUE(FilesIn(inbox()).empty());
}

TEST_F(FaxReceiveTest, Class1FromEfax) {
  const std::vector<FaxPage> pages{ov::test::PatternPage(1, 150), ov::test::PatternPage(2, 150),
                                   ov::test::PatternPage(3, 150)};
  ov::test::WriteFaxTiff(tmp_ / "efax.tif", pages);
  ov::test::BackToBackOptions o;
  o.speed = kClass1AnswerSpeed;
  o.ringInterval = Millis(3000);
  ov::test::BackToBackT31 line(o);
  line.Start();
  SessionPort port(line.SlavePathA());
  ASSERT_TRUE(port.ok());
  TestFaxWindow window;
  ReceiveSession rx(port, window, inbox(), fcClass1);
  rx.cd().cMaxFaxBPS = 9600;
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  ov::test::EfaxOptions eo;
  eo.caps = "1,3,0,2,0,0,0,0";
  ov::test::EfaxPeer efax = ov::test::EfaxPeer::Sender(line.SlavePathB(), {tmp_ / "efax.tif"}, tmp_ / "efax.log", eo);
  efax.Start();
  ASSERT_TRUE(window.WaitFinished(kCallBoundMs)) << efax.Log();
  ASSERT_TRUE(efax.Wait(Millis(20000))) << efax.Log();
  EXPECT_EQ(*window.finishCode, 0) << efax.Log();
  EXPECT_EQ(efax.ExitCode(), 0) << efax.Log();
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(RemoteIdOf(files[0]), eo.ident);
  EXPECT_EQ(ov::test::ComparePages(pages, ov::test::ReadOvxPages(files[0]), 20), "");
  EXPECT_EQ(ov::test::CheckReceivedPages(files[0]), "");
}

// ---------------------------------------------------------------------------
// A caller that misses our CFR: the line is dead for 3 s right after we
// send it, so the caller repeats its DCS and training check where we wait
// for its page. The call recovers with the sender's pages, or fails; it is
// never a success with a page the sender did not send.

TEST_F(FaxReceiveTest, Class1SenderThatMissesOurCfr) {
  const std::vector<FaxPage> pages{ov::test::PatternPage(1, 120), ov::test::PatternPage(2, 120)};
  ov::test::WriteFaxTiff(tmp_ / "tx.tif", pages);
  ov::test::T31PeerOptions o;
  o.sendFile = tmp_ / "tx.tif";
  o.ident = kFarIdent;
  o.ringInterval = Millis(1000);
  o.speed = kClass1AnswerSpeed;
  o.muteAfterDte = std::string("\xff\x13\x84", 3);  // our CFR frame
  o.muteFor = Millis(3000);
  ov::test::T31Peer peer(o);
  peer.Start();
  SessionPort port(peer.SlavePath());
  ASSERT_TRUE(port.ok());
  TestFaxWindow window;
  ReceiveSession rx(port, window, inbox(), fcClass1);
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  peer.Call();
  ASSERT_TRUE(window.WaitFinished(kCallBoundMs)) << rx.Log(tmp_ / "d.log");
  ASSERT_TRUE(peer.WaitForResult(Millis(20000)));
  int dcs = 0;
  for (const auto& f : peer.TerminalFrames()) dcs += f.sent && f.fcf == 0x82;
  EXPECT_GE(dcs, 2) << "the caller missed the CFR and sent its DCS again";

  std::printf("[ after the lost CFR the call ended with %d ]\n", *window.finishCode);
  const auto files = FilesIn(inbox());
  if (*window.finishCode == 0) {
    EXPECT_TRUE(peer.Result().ok()) << peer.Result().completionText;
    EXPECT_EQ(peer.Result().pagesTx, 2);
    EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ov::test::ComparePages(pages, ov::test::ReadOvxPages(files[0])), "") << rx.Log(tmp_ / "d.log");
    EXPECT_EQ(ov::test::CheckReceivedPages(files[0]), "");
  } else {
    EXPECT_FALSE(Has(window.logs, lfaxReceiveOk)) << rx.Log(tmp_ / "d.log");
    EXPECT_TRUE(Has(window.errors, *window.finishCode));
  }
}

// Scripted class 1 calls: the caller's DCS (V.29 9600, fine) and its
// training check, which we answer with CFR.
const std::string kScriptDcs = "<raw \\xff\\x13\\x83\\x00\\x46\\x88\\x00\\x10\\x03\n";
const std::string kScriptTrain =
    "> AT+FRM=96\n< CONNECT\n~ 50\n<data tcf\n< NO CARRIER\n> AT+FTH=3\n< CONNECT\n>data\n< OK\n";
// Answering, and the caller's first DCS.
const std::string kScriptPhaseB = "> ATA\n< CONNECT\n>data\n< CONNECT\n>data\n< OK\n> AT+FRH=3\n< CONNECT\n" +
                                  kScriptDcs + "< OK\n";
// The page carrier with the data blob `name`, then the post-page message
// `frame` (escaped) and our answer to it.
std::string ScriptPage(const std::string& name, const std::string& frame) {
  return "> AT+FRM=96\n< CONNECT\n~ 50\n<data " + name + "\n< NO CARRIER\n> AT+FRH=3\n< CONNECT\n<raw " + frame +
         "\n< OK\n> AT+FTH=3\n< CONNECT\n>data\n< OK\n";
}
const std::string kScriptEop = "\\xff\\x13\\x2f\\x10\\x03";
const std::string kScriptDcn = "> AT+FRH=3\n< CONNECT\n<raw \\xff\\x13\\xfb\\x10\\x03\n< OK\n";

// A fine page of 40 rows as a modem delivers it: the modem's fill before
// it, noise after it.
struct ScriptedPage {
  ScriptedPage() {
    for (const std::string& row : page.rows) raster.emplace_back(row.begin(), row.end());
    const ov::test::Bytes coded = ov::test::CodePage(raster, 1728);
    std::string d(300, '\xff');
    d.append(400, '\0');
    d.append(coded.begin(), coded.end());
    d.append("\x5a\xc3\xff\x01");
    data = d;
  }
  FaxPage page = ov::test::PatternPage(1, 40, true);
  ov::test::Raster raster;
  std::string data;
};

// The same on a scripted modem: after our CFR the modem answers the page's
// AT+FRM with +FCERROR (the caller's DCS again). We take its frames, train
// again, and the page that follows is the one kept, without the fill
// before it and the noise after it.
TEST_F(FaxReceiveTest, FcerrorWhereThePageShouldStartTrainsAgain) {
  const ScriptedPage page;
  ScriptedLine line(inbox(), fcClass1,
                    kScriptPhaseB + kScriptTrain + "> AT+FRM=96\n< +FCERROR\n> AT+FRH=3\n< CONNECT\n" + kScriptDcs +
                        "< OK\n" + kScriptTrain + ScriptPage("page", kScriptEop) + kScriptDcn);
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  m.SetData("tcf", std::string(1700, '\0'));
  m.SetData("page", page.data);
  ASSERT_TRUE(rx.StartWaiting());
  m.Ring({});
  ASSERT_TRUE(window.WaitFinished(30000)) << rx.Log(tmp_ / "d.log");
  EXPECT_EQ(*window.finishCode, 0) << rx.Log(tmp_ / "d.log");
  EXPECT_TRUE(m.TranscriptDone());
  EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
  const auto frames = m.ReceivedData();
  ASSERT_EQ(frames.size(), 5u) << "CSI, DIS, CFR, CFR again, MCF";
  EXPECT_EQ(frames[2], std::string("\xff\x13\x84\x10\x03", 5));
  EXPECT_EQ(frames[3], frames[2]);
  EXPECT_EQ(frames[4], std::string("\xff\x13\x8c\x10\x03", 5));
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart, lfaxReceiveOk}));
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ov::test::ComparePages({page.page}, ov::test::ReadOvxPages(files[0])), "");
  EXPECT_EQ(ov::test::CheckReceivedPages(files[0]), "");
}

// The training check's data that comes in the same read as its CONNECT is
// counted (it was left unread until the training timer ran out: FTT).
TEST_F(FaxReceiveTest, TrainingDataInTheReadOfItsConnectIsCounted) {
  const ScriptedPage page;
  ScriptedLine line(inbox(), fcClass1,
                    kScriptPhaseB + "> AT+FRM=96\n<data connect_tcf\n< NO CARRIER\n> AT+FTH=3\n< CONNECT\n>data\n< OK\n" +
                        ScriptPage("page", kScriptEop) + kScriptDcn);
  auto& m = line.m;
  auto& window = line.window;
  m.SetData("connect_tcf", "\r\nCONNECT\r\n" + std::string(1700, '\0'));
  m.SetData("page", page.data);
  ASSERT_TRUE(line.rx.StartWaiting());
  m.Ring({});
  ASSERT_TRUE(window.WaitFinished(30000)) << line.rx.Log(tmp_ / "d.log");
  EXPECT_EQ(*window.finishCode, 0) << line.rx.Log(tmp_ / "d.log");
  EXPECT_TRUE(m.TranscriptDone());
  EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
  const auto frames = m.ReceivedData();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[2], std::string("\xff\x13\x84\x10\x03", 5)) << "CFR, not FTT";
}

// A page that decodes to no valid row is answered with RTN, never MCF, and
// is not kept. The caller then trains again and sends it once more, or
// gives up with DCN.
TEST_F(FaxReceiveTest, APageWithoutAValidRowIsAnsweredWithRtn) {
  const ScriptedPage page;
  ov::test::T4BitWriter noise;  // end-of-line codes, but no row of 1728 pixels
  for (int r = 0; r < 30; ++r) noise.Row({100, 27, 3});
  const std::string rejected = kScriptPhaseB + kScriptTrain + ScriptPage("noise", kScriptEop);
  struct Case {
    const char* name;
    std::string afterRtn;
    int32_t result;
    std::vector<int32_t> logs;
  } cases[] = {
      {"sent again", "> AT+FRH=3\n< CONNECT\n" + kScriptDcs + "< OK\n" + kScriptTrain +
                         ScriptPage("page", kScriptEop) + kScriptDcn,
       0, {lfaxReceiveStart, lfaxReceiveOk}},
      {"given up", kScriptDcn, ecUnexpectedDCN, {lfaxReceiveStart, lfaxReceiveFail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScriptedLine line(tmp.path(), fcClass1, rejected + c.afterRtn);
    auto& m = line.m;
    auto& window = line.window;
    m.SetData("tcf", std::string(1700, '\0'));
    m.SetData("noise", std::string(noise.bytes().begin(), noise.bytes().end()));
    m.SetData("page", page.data);
    ASSERT_TRUE(line.rx.StartWaiting());
    m.Ring({});
    ASSERT_TRUE(window.WaitFinished(30000)) << line.rx.Log(tmp / "d.log");
    EXPECT_EQ(*window.finishCode, c.result) << line.rx.Log(tmp / "d.log");
    EXPECT_TRUE(m.TranscriptDone());
    EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
    const auto frames = m.ReceivedData();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[3], std::string("\xff\x13\x4c\x10\x03", 5)) << "RTN after the unreadable page";
    EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string("\xff\x13\x8c\x10\x03", 5)), c.result == 0)
        << "MCF only for the page sent again";
    EXPECT_EQ(window.logs, c.logs);
    const auto files = FilesIn(tmp.path());
    if (c.result != 0) {
      EXPECT_TRUE(files.empty()) << "a file left without a page is removed";
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ov::test::ComparePages({page.page}, ov::test::ReadOvxPages(files[0])), "");
    EXPECT_EQ(ov::test::CheckReceivedPages(files[0]), "");
  }
}

// ---------------------------------------------------------------------------
// Silent lines, on the scripted modem


TEST_F(FaxReceiveTest, SenderSilentMidPageEndsWithTheTimeOut) {
  ScriptedLine line(inbox(), fcClass2, R"(
    > ATA
    < +FCON
    < +FTSI:"+49 30 1234567"
    < +FDCS:0,3,0,2,0,0,0,0
    < OK
    > AT+FDR
    < +FDCS:0,3,0,2,0,0,0,0
    < CONNECT
    >raw \x12
    <raw \x00\x01\x4d\x9a\x80\x00\x01
  )");
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  rx.cd().cReplyWait = SecsToTicks(1);
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  m.Ring({});
  const int64_t start = TickNow();
  ASSERT_TRUE(window.WaitFinished(30000));
  EXPECT_EQ(*window.finishCode, ecTimeout);
  EXPECT_TRUE(Has(window.errors, ecTimeout));
  EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
  // The wait was the reply time-out, not more (hanging up takes 2.5 s).
  EXPECT_LT(TicksToSecs(static_cast<int32_t>(TickNow() - start)), 10);
  // The partial page (an end-of-line code and the start of a row, sent
  // in the class 2 bit order) stays in the file, and the abort was logged.
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart, lfaxReceiveFail})) << rx.Log(tmp_ / "d.log");
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), 1u);
  TOvxPageHeader ph{};
  ASSERT_EQ(ReadOvxPageHeader(files[0], 1, ph), 0);
  EXPECT_EQ(ph.ImgLength, 7u);
}

TEST_F(FaxReceiveTest, LineWithoutFaxTonesEndsAfterTheFrameRetries) {
  // The modem answers and carries our CSI and DIS, but no caller ever sends
  // a frame back: each AT+FRH=3 ends in NO CARRIER. The first round and five
  // retries, each phase B again.
  const std::string phaseB = "< CONNECT\n>data\n< CONNECT\n>data\n< OK\n> AT+FRH=3\n~ 100\n< NO CARRIER\n";
  std::string script = "> ATA\n" + phaseB;
  for (int retry = 0; retry < 5; ++retry) script += "> AT\n< OK\n> AT+FTH=3\n" + phaseB;
  ScriptedLine line(inbox(), fcClass1, script);
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  rx.cd().cReplyWait = SecsToTicks(1);
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  m.Ring({});
  ASSERT_TRUE(window.WaitFinished(60000));
  EXPECT_EQ(*window.finishCode, ecFaxNoCarrier);
  EXPECT_TRUE(m.TranscriptDone());
  EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
  // Our answer went out as CSI and DIS frames each time.
  const auto frames = m.ReceivedData();
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames[0].substr(0, 3), "\xff\x03\x40");
  EXPECT_EQ(frames[1].substr(0, 3), "\xff\x13\x80");
  EXPECT_TRUE(window.logs.empty());  // no file was opened
  EXPECT_TRUE(FilesIn(inbox()).empty());
}

TEST_F(FaxReceiveTest, RefusedCallLeavesNoFile) {
  ScriptedLine line(inbox(), fcClass2, R"(
    > ATA
    < +FCON
    < +FTSI:"JUNK 0900"
    > AT+FKS
    < +FHNG:0
    < OK
  )");
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  window.accept = false;
  ASSERT_TRUE(rx.StartWaiting());
  m.Ring({});
  ASSERT_TRUE(window.WaitFinished(20000));
  EXPECT_EQ(*window.finishCode, ecFileRejected);
  EXPECT_EQ(window.acceptQuestions, 1);
  EXPECT_EQ(rx.data().aRemoteID, "JUNK 0900");
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveSkip}));
  EXPECT_TRUE(m.WaitForTranscript(Millis(2000)));
  EXPECT_TRUE(FilesIn(inbox()).empty());
}

TEST_F(FaxReceiveTest, TrainingCheckWithoutDataIsAnsweredWithFTT) {
  // The caller's DCS selects V.29 9600 fine; then no training data comes.
  ScriptedLine line(inbox(), fcClass1, R"(
    > ATA
    < CONNECT
    >data
    < CONNECT
    >data
    < OK
    > AT+FRH=3
    < CONNECT
    <raw \xff\x13\x83\x00\x46\x88\x00\x10\x03
    < OK
    > AT+FRM=96
    < CONNECT
    > AT+FTH=3
    < CONNECT
    >data
    < OK
    > AT+FRH=3
  )");
  auto& m = line.m;
  auto& window = line.window;
  auto& rx = line.rx;
  ASSERT_TRUE(rx.StartWaiting());
  m.Ring({});
  ASSERT_TRUE(m.WaitForTranscript(Millis(20000))) << rx.Log(tmp_ / "d.log");
  EXPECT_TRUE(m.Mismatches().empty()) << m.Mismatches().front();
  {
    auto machine = afLockMachine(rx);  // the session still runs
    EXPECT_EQ(rx.cd().cSessionBPS, 9600);
    EXPECT_EQ(rx.data().aDataCount, 0);
  }
  const auto frames = m.ReceivedData();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], std::string("\xff\x13\x44\x10\x03", 5));  // FTT, final, X = 0
  // The caller would now send a new DCS; end the call here.
  rx.Cancel();
  ASSERT_TRUE(window.WaitFinished(10000));
  EXPECT_EQ(*window.finishCode, ecCancelRequested);
  EXPECT_TRUE(FilesIn(inbox()).empty());
}

}  // namespace
}  // namespace ov::faxengine::test
