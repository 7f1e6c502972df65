// Sending faxes end to end: our send machine on a pseudo-terminal modem,
// against spandsp's T.30 receiver behind its emulated class 1 modem, efax on
// a second modem, the class 2 front, and scripted modems for the failures.
//
// The machine's pauses (turning the line round, waiting for XON) are fixed
// in wall time, so the emulated line runs at most twice as fast as a real
// one: faster, the far end's frames go by before we listen.
#include "faxengine/protocol/send_fax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/image/text_reader.h"
#include "tests/faxengine/protocol/send_session.h"
#include "tests/support/class2_modem.h"
#include "tests/support/efax_peer.h"
#include "tests/support/fax_peers.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace faxengine;
using std::chrono::milliseconds;

constexpr milliseconds kCallBound{100000};
constexpr const char* kHeader = "Page $P of $N from $I";
constexpr int kHeaderTextRows = 16;  // the small font at fine resolution

// Table cases name their tests, and print, by their `name`.
constexpr auto CaseName = [](const auto& info) { return std::string(info.param.name); };

double LineSpeed() { return std::min(DefaultFaxSpeed(), 2.0); }

std::vector<FaxPage> TwoFinePages(int rows) { return {PatternPage(1, rows, true), PatternPage(2, rows, true)}; }

// The rows our header line puts above page `page` of 2: 8 blank rows, then
// the text in the small font at fine resolution, 50 pixels from the left.
std::vector<std::string> HeaderRows(int page) {
  auto conv = CreateTextReader();
  EXPECT_EQ(LoadFaxFont(*conv, "", kSmallFontBytes, true), 0);
  const std::string text = "Page " + std::to_string(page) + " of 2 from " + kOurStationID;
  std::vector<std::string> rows(kHeaderBlankRows, std::string(216, '\0'));
  for (int r = 1; r <= kHeaderTextRows; ++r) {
    std::vector<uint8_t> raster(4096, 0);
    RasterizeTextRow(*conv, text, r, raster.data());
    std::string row(216, '\0');
    for (int px = 0; px + 50 < 1728; ++px)
      if (raster[px / 8] & (0x80 >> (px % 8))) row[(px + 50) / 8] |= static_cast<char>(0x80 >> ((px + 50) % 8));
    rows.push_back(row);
  }
  return rows;
}

// The pages as the receiver must get them: header line, then the page.
std::vector<FaxPage> AsReceived(std::vector<FaxPage> pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<std::string> header = HeaderRows(static_cast<int>(i) + 1);
    pages[i].rows.insert(pages[i].rows.begin(), header.begin(), header.end());
  }
  return pages;
}

// --- Class 1 to spandsp's T.30 receiver --------------------------------------

struct SpeedCase {
  const char* name;
  int offer;
  int rows;
  int expectedRate;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class SendClass1 : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SendClass1, TwoFinePagesReachTheSpandspReceiver) {
  const SpeedCase& c = GetParam();
  TempDir tmp;
  const std::vector<FaxPage> pages = TwoFinePages(c.rows);
  WriteOvxPages(tmp / "fax.ovx", pages);
  T31PeerOptions o;
  o.speed = LineSpeed();
  o.receiveFile = tmp / "rx.tif";
  o.modems = c.offer;
  T31Peer peer(o);
  peer.Start();
  SendSession session(peer.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.fp.ClassData->cMaxFaxBPS = 14400;
  session.fp.HeaderLine = kHeader;
  session.SetFax("555-1234", tmp / "fax");  // the name without its extension, the number with a dash

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Run(kCallBound), 0);
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("[ %s: 2 fine pages in class 1 took %lld ms at line speed %.0f ]\n", c.name,
              static_cast<long long>(took.count()), o.speed);

  ASSERT_TRUE(peer.WaitForResult(milliseconds(10000)));
  const FaxResult r = peer.Result();
  EXPECT_TRUE(r.ok()) << r.completionText;
  EXPECT_EQ(r.pagesRx, 2);
  EXPECT_EQ(TrimText(r.remoteIdent), kOurStationID);
  EXPECT_EQ(r.bitRate, c.expectedRate);
  EXPECT_EQ(ComparePages(AsReceived(pages), ReadFaxTiff(tmp / "rx.tif")), "");
  EXPECT_EQ(session.window.logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
  EXPECT_NE(peer.DteSent().find("ATDT5551234\r"), std::string::npos) << "only dialling characters are dialled";
}

INSTANTIATE_TEST_SUITE_P(Offers, SendClass1,
                         ::testing::Values(SpeedCase{"V17", kOfferV27ter | kOfferV29 | kOfferV17, 240, 14400},
                                           SpeedCase{"V29Only", kOfferV27ter | kOfferV29, 120, 9600},
                                           SpeedCase{"V27terOnly", kOfferV27ter, 80, 4800}),
                         CaseName);

TEST(SendClass1Cancel, ACancelDuringThePageEndsTheSession) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", TwoFinePages(240));
  T31PeerOptions o;
  o.speed = LineSpeed();
  o.receiveFile = tmp / "rx.tif";
  T31Peer peer(o);
  peer.Start();
  SendSession session(peer.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  session.Start();
  ASSERT_TRUE(session.WaitForProgress(fpSendPage, kCallBound));
  session.Cancel();
  ASSERT_TRUE(session.Wait(milliseconds(10000)));
  EXPECT_EQ(*session.window.finishCode, ecCancelRequested);
  EXPECT_EQ(session.window.statuses.back().progress, fpCancel);
  EXPECT_TRUE(session.window.statuses.back().last);
  EXPECT_EQ(session.window.logs.back(), lfaxTransmitFail);
  EXPECT_FALSE(session.fp.fFaxFile.IsOpen());
  EXPECT_FALSE(session.fp.aPData->aInProgress);
  // A pseudo-terminal has no DTR to drop: the hang-up shows as ATH0 alone.
  EXPECT_NE(peer.DteSent().find("ATH0\r"), std::string::npos) << "hung up";
}

// --- Class 1 to efax on a second modem ---------------------------------------

TEST(SendClass1ToEfax, TwoFinePagesReachEfax) {
  TempDir tmp;
  const std::vector<FaxPage> pages = TwoFinePages(120);
  WriteOvxPages(tmp / "fax.ovx", pages);
  BackToBackOptions bo;
  bo.speed = LineSpeed();
  BackToBackT31 line(bo);
  line.Start();
  EfaxPeer rx = EfaxPeer::Receiver(line.SlavePathB(), tmp / "rx", tmp / "rx.log");
  rx.Start();
  ASSERT_TRUE(rx.WaitForCall(milliseconds(15000))) << rx.Log();
  SendSession session(line.SlavePathA(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.fp.HeaderLine = kHeader;
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(kCallBound), 0);
  ASSERT_TRUE(rx.Wait(milliseconds(20000))) << rx.Log();
  EXPECT_EQ(rx.ExitCode(), 0) << rx.Log();
  EXPECT_EQ(ComparePages(AsReceived(pages), ReadFaxFiles(rx.ReceivedFiles())), "");
  EXPECT_NE(rx.Log().find(kOurStationID), std::string::npos) << "efax saw our station ID\n" << rx.Log();
}

// --- Class 2 and 2.0 through the class 2 front ------------------------------

struct Class2Case {
  const char* name;
  TFaxClass faxClass;
};
void PrintTo(const Class2Case& c, std::ostream* os) { *os << c.name; }

class SendClass2 : public ::testing::TestWithParam<Class2Case> {};

TEST_P(SendClass2, TwoFinePagesReachTheFarFax) {
  TempDir tmp;
  const std::vector<FaxPage> pages = TwoFinePages(120);
  WriteOvxPages(tmp / "fax.ovx", pages);
  Class2ModemOptions o;
  o.speed = LineSpeed();
  o.receiveFile = tmp / "rx.tif";
  Class2Modem modem(o);
  modem.Start();
  SendSession session(modem.SlavePath(), GetParam().faxClass);
  ASSERT_TRUE(session.ok());
  session.fp.HeaderLine = kHeader;
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(kCallBound), 0);
  ASSERT_TRUE(modem.WaitForResult(milliseconds(10000)));
  const FaxResult r = modem.Result();
  EXPECT_TRUE(r.ok()) << r.completionText;
  EXPECT_EQ(r.pagesRx, 2);
  EXPECT_EQ(TrimText(r.remoteIdent), kOurStationID);
  EXPECT_EQ(ComparePages(AsReceived(pages), ReadFaxTiff(tmp / "rx.tif")), "");
  EXPECT_EQ(session.window.logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitOk}));
}

INSTANTIATE_TEST_SUITE_P(Classes, SendClass2,
                         ::testing::Values(Class2Case{"Class2", fcClass2}, Class2Case{"Class2_0", fcClass2_0},
                                           Class2Case{"Class2_1", fcClass2_1}),
                         CaseName);

// --- Dial outcomes over scripted modems --------------------------------------

// A modem that answers every command OK and the dial with `dialReply`.
void ScriptDial(ScriptedModem& m, const ModemReply& dialReply) {
  m.On("ATD*", dialReply);
  m.On("AT*", {"OK"});
}

struct DialCase {
  const char* name;
  TFaxClass faxClass;
  ModemReply reply;
  int32_t result;
  bool cancel = false;
  int32_t dialWait = 1092;  // ticks
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class SendDialOutcomes : public ::testing::TestWithParam<DialCase> {};

TEST_P(SendDialOutcomes, GiveTheirResultCodes) {
  const DialCase& c = GetParam();
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  ScriptDial(modem, c.reply);
  modem.Start();
  SendSession session(modem.SlavePath(), c.faxClass);
  ASSERT_TRUE(session.ok());
  session.fp.ClassData->cDialWait = c.dialWait;
  session.SetFax("5551234", tmp / "fax.ovx");
  if (c.cancel) {
    session.Start();
    ASSERT_TRUE(modem.WaitForCommand("ATD*", milliseconds(10000)));
    session.Cancel();
    session.Wait(milliseconds(10000));
  } else {
    session.Run(milliseconds(20000));
  }
  ASSERT_TRUE(session.Finished());
  EXPECT_EQ(*session.window.finishCode, c.result);
  const auto commands = modem.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATDT5551234"), 1) << "no second dial";
  EXPECT_TRUE(modem.WaitForCommand("ATH0", milliseconds(5000))) << "hung up";
  EXPECT_EQ(session.window.logs.back(), lfaxTransmitFail);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SendDialOutcomes,
    ::testing::Values(DialCase{"BusyClass1", fcClass1, {"BUSY"}, ecFaxBusy},
                      DialCase{"BusyClass2", fcClass2, {"BUSY"}, ecFaxBusy},
                      DialCase{"NoAnswerClass1IsNotRetried", fcClass1, {"NO ANSWER"}, ecFaxNoAnswer},
                      DialCase{"NoAnswerClass2_0CountsAsBusy", fcClass2_0, {"NO ANSWER"}, ecFaxBusy},
                      DialCase{"NoDialTone", fcClass1, {"NO DIALTONE"}, ecFaxNoDialTone},
                      DialCase{"Voice", fcClass2, {"VOICE"}, ecFaxVoiceCall},
                      DialCase{"NoCarrierIgnoredUntilTheDialTimer", fcClass1, {"NO CARRIER"}, ecFaxNoAnswer, false, 36},
                      DialCase{"CancelWhileDialling", fcClass1, ModemReply(), ecCancelRequested, true}),
    CaseName);

// The modem set-up before the machine runs: a refused or unanswered
// initialisation ends the session before anything is dialled.
TEST(SendPreparation, AFailedInitialisationEndsTheSessionBeforeDialling) {
  struct Case {
    const char* name;
    ModemReply reply;
    int32_t result;
  } cases[] = {
      {"ERROR", {"ERROR"}, ecFaxInitError},
      {"no reply", ModemReply(), ecFaxInitTimedOut},
  };
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModem modem;
    modem.On("ATE0Q0V1X4S0=0S2=43", c.reply);
    modem.On("AT*", {"OK"});
    modem.Start();
    SendSession session(modem.SlavePath(), fcClass1);
    ASSERT_TRUE(session.ok());
    session.fp.ClassData->cReplyWait = SecsToTicks(1);
    session.SetFax("5551234", tmp / "fax.ovx");
    EXPECT_EQ(session.Run(milliseconds(10000)), c.result);
    EXPECT_EQ(session.window.errors, std::vector<int32_t>{c.result});
    EXPECT_EQ(session.window.nextFaxQuestions, 0) << "the machine never ran";
    EXPECT_TRUE(session.window.statuses.back().last);
    const auto commands = modem.Commands();
    EXPECT_TRUE(
        std::none_of(commands.begin(), commands.end(), [](const std::string& s) { return s.rfind("ATD", 0) == 0; }));
  }
}

TEST(SendDialRetries, BusyIsRetriedUntilTheLastAttempt) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  ScriptDial(modem, {"BUSY"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass1);
  session.fp.aPData->aDialAttempts = 3;
  session.fp.aPData->aDialRetryWait = 9;  // ticks
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(milliseconds(30000)), ecFaxBusy);
  const auto commands = modem.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATDT5551234"), 3);
  const auto trail = session.window.ProgressTrail();
  EXPECT_NE(std::find(trail.begin(), trail.end(), fpBusyWait), trail.end());
}

// --- The last page, confirmed or not ------------------------------------------

// A class 1 receiver scripted frame by frame: DIS and CSI, CFR after the
// training, and after the last page's EOP either MCF or a hang-up.
std::string Frame(std::initializer_list<uint8_t> octets) {
  std::string f;
  for (uint8_t o : octets) {
    if (o == DLE) f += static_cast<char>(DLE);
    f += static_cast<char>(o);
  }
  return f + "\x10\x03";
}

struct EopCase {
  const char* name;
  ModemReply answerToEop;
  int32_t result;
};
void PrintTo(const EopCase& c, std::ostream* os) { *os << c.name; }

// The receiver's side up to our first page: DIS after the dial, the TSI and
// DCS taken, the training check taken, CFR, the page taken.
void ScriptUpToFirstPage(ScriptedModem& modem) {
  const std::string dis = Frame({0xFF, 0x13, 0x80, 0x00, 0x46, 0xF8, 0x00});  // V.29, fine, 0 ms
  modem.On("ATD*", ModemReply().Line("CONNECT").Raw(dis).Line("OK"));
  modem.Expect("AT+FTH=3", ModemReply().Line("CONNECT").ReceiveData().Line("CONNECT").ReceiveData().Line("OK"));
  modem.Expect("AT+FTM=96", ModemReply().Line("CONNECT").ReceiveData().Line("OK"));
  modem.Expect("AT+FRH=3", ModemReply().Line("CONNECT").Raw(Frame({0xFF, 0x13, 0x84})).Line("OK"));
  modem.Expect("AT+FTM=96", ModemReply().Line("CONNECT").ReceiveData().Line("OK"));
}
// A frame we sent, as the modem took it.
const ModemReply kTakeFrame = ModemReply().Line("CONNECT").ReceiveData().Line("OK");
const std::string kMps("\xFF\x13\x4F\x10\x03", 5);

class SendClass1Scripted : public ::testing::TestWithParam<EopCase> {};

TEST_P(SendClass1Scripted, TheLastPageCountsOnlyWhenConfirmed) {
  const EopCase& c = GetParam();
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  ScriptUpToFirstPage(modem);
  modem.Expect("AT+FTH=3", kTakeFrame);
  modem.Expect("AT+FRH=3", c.answerToEop);
  modem.Expect("AT+FTH=3", kTakeFrame);
  modem.On("AT*", {"OK"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(milliseconds(30000)), c.result);
  EXPECT_TRUE(modem.TranscriptDone()) << "DCN sent after the last page";
  EXPECT_TRUE(modem.Mismatches().empty()) << modem.Mismatches().front();
  const auto data = modem.ReceivedData();
  ASSERT_EQ(data.size(), 6u) << "TSI, DCS, training, page, EOP, DCN";
  EXPECT_EQ(data[4], std::string("\xFF\x13\x2F\x10\x03", 5)) << "EOP after the only page";
  EXPECT_EQ(data[5], std::string("\xFF\x13\xFB\x10\x03", 5)) << "the DCN frame";
  EXPECT_EQ(session.window.logs.back(), c.result == 0 ? lfaxTransmitOk : lfaxTransmitFail);
}

INSTANTIATE_TEST_SUITE_P(
    AnswersToEop, SendClass1Scripted,
    ::testing::Values(EopCase{"Mcf", ModemReply().Line("CONNECT").Raw(Frame({0xFF, 0x13, 0x8C})).Line("OK"), 0},
                      EopCase{"NoCarrierInsteadOfMcf", ModemReply().Line("NO CARRIER"), ecNoMCF}),
    CaseName);

// A receiver that never confirms page 1 of 2: its modem answers every frame
// reception after MPS with NO CARRIER. MPS goes out again each time, and
// after the last attempt the send fails; page 2 is never sent.
TEST(SendClass1PostPage, NoCarrierAfterMpsEndsTheSendAfterTheAttempts) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true), PatternPage(2, 20, true)});
  ScriptedModem modem;
  ScriptUpToFirstPage(modem);
  modem.On("AT+FTH=3", kTakeFrame);
  modem.On("AT+FRH=3", ModemReply().Pause(milliseconds(200)).Line("NO CARRIER"));
  modem.On("AT*", {"OK"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(milliseconds(40000)), ecTimeout);
  EXPECT_TRUE(modem.TranscriptDone());
  const auto data = modem.ReceivedData();
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(std::count(data.begin() + 4, data.end(), kMps), kPostPageAttempts);
  EXPECT_EQ(data.size(), 4u + kPostPageAttempts) << "nothing but MPS after page 1";
  const auto commands = modem.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+FTM=96"), 2) << "page 2 never started";
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATH0"), 1);
  EXPECT_EQ(session.window.logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
}

// The 4-second time-out after EOP cancels the frame reception; the modem's
// OK that closes it arrives as the answer to the next AT+FTH=3, and no
// CONNECT follows. That OK must not leave the state without its time-out.
TEST(SendClass1PostPage, ALateOkToTheFrameCommandDoesNotStopTheTimeOut) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  ScriptUpToFirstPage(modem);
  modem.Expect("AT+FTH=3", kTakeFrame);
  modem.Expect("AT+FRH=3", ModemReply());  // the far end is gone
  modem.Expect("AT+FTH=3", {"OK"});
  modem.On("AT*", {"OK"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  session.Start();
  ASSERT_TRUE(session.WaitForProgress(fpNoMorePages, milliseconds(20000)));
  const auto eop = std::chrono::steady_clock::now();
  ASSERT_TRUE(session.Wait(milliseconds(30000))) << "the send never ended";
  EXPECT_EQ(*session.window.finishCode, ecTimeout);
  // Two 4-second time-outs and the hang-up's pauses.
  EXPECT_LT(std::chrono::steady_clock::now() - eop, milliseconds(15000));
  EXPECT_TRUE(modem.TranscriptDone());
  EXPECT_TRUE(modem.Mismatches().empty()) << modem.Mismatches().front();
  EXPECT_EQ(session.window.logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
}

// Without ExitOnError a failed fax goes back for the next one; when there is
// none the session ends. The failed fax still counts once: one failure log,
// one error report, one hang-up.
TEST(SendFailure, AFailedFaxIsOneFailureAndOneHangup) {
  struct Case {
    const char* name;
    ModemReply dialReply;
    int32_t result;
  } cases[] = {
      {"no dial tone", {"NO DIALTONE"}, ecFaxNoDialTone},
      {"busy", {"BUSY"}, ecFaxBusy},
  };
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModem modem;
    ScriptDial(modem, c.dialReply);
    modem.Start();
    SendSession session(modem.SlavePath(), fcClass1);
    ASSERT_TRUE(session.ok());
    session.fp.aPData->aFlags &= ~afExitOnError;
    session.SetFax("5551234", tmp / "fax.ovx");
    EXPECT_EQ(session.Run(milliseconds(20000)), c.result);
    EXPECT_EQ(session.window.nextFaxQuestions, 2) << "asked again after the failed fax";
    EXPECT_EQ(session.window.logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
    EXPECT_EQ(session.window.errors, std::vector<int32_t>{c.result});
    ASSERT_TRUE(modem.WaitForCommand("ATH0", milliseconds(5000)));
    platform::PumpMessagesUntil([] { return false; }, 300);
    const auto commands = modem.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATH0"), 1);
  }
}

// --- Class 2 page retransmission --------------------------------------------

TEST(SendClass2Scripted, ARejectedPageIsSentAgainUntilTheRetriesRunOut) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  modem.On("ATD*", {"+FCON", "+FCSI: \"+49 30 1234567\"", "+FDIS:1,3,0,2,0,0,0,0", "OK"});
  modem.On("AT+FDT", ModemReply().Line("+FDCS:1,3,0,2,0,0,0,0").Line("CONNECT").Raw("\x11").ReceiveData().Line("OK"));
  modem.On("AT+FET=*", {"+FPTS:2", "OK"});
  modem.On("AT+FKS", {"+FHNG:50", "OK"});
  modem.On("AT*", {"OK"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass2);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  EXPECT_EQ(session.Run(milliseconds(30000)), ecFaxSessionError);
  const auto commands = modem.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+FDT"), 3) << "the page and two retransmissions";
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+FKS"), 1);
  const auto pages = modem.ReceivedData();
  ASSERT_EQ(pages.size(), 3u);
  // The same page again from its start: the same coded rows, whatever the fill.
  auto rows = [](std::string data) {
    data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
    return data;
  };
  EXPECT_EQ(rows(pages[1]), rows(pages[0]));
  EXPECT_EQ(rows(pages[2]), rows(pages[0]));
  EXPECT_EQ(session.fp.aPData->aRemoteID, "+49 30 1234567");
}

// --- The dispatch log of a class 2 session ------------------------------------

// An entry of a dispatch log file: its type and subtype names, its data
// column and its text.
struct LogEntry {
  std::string type, subtype;
  uint32_t data = 0;
  std::string text;
};

// The entries of a dispatch log file; the continuation of a long entry's
// text is left out.
std::vector<LogEntry> ReadDispatchLog(const std::string& path) {
  std::vector<LogEntry> entries;
  std::istringstream in(ReadFile(path));
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!body) {
      body = line.rfind("--------  ", 0) == 0;  // the rule under the column heads
      continue;
    }
    if (line.size() < 44 || line[0] == ' ') continue;
    entries.push_back({TrimText(line.substr(10, 8)), TrimText(line.substr(20, 12)),
                       static_cast<uint32_t>(std::stoul(line.substr(34, 8), nullptr, 16)), line.substr(44)});
  }
  return entries;
}

struct LoggedSession {
  int32_t result;
  std::vector<LogEntry> log;
};

// One page in class 2 to a modem that answers AT+FET with `pageStatus` and
// OK, with the dispatch log on.
LoggedSession SendOneClass2Page(const std::string& pageStatus) {
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {PatternPage(1, 20, true)});
  ScriptedModem modem;
  modem.On("ATD*", {"+FCON", "+FDIS:1,3,0,2,0,0,0,0", "OK"});
  modem.On("AT+FDT", ModemReply().Line("CONNECT").Raw("\x11").ReceiveData().Line("OK"));
  modem.On("AT+FET=*", {pageStatus, "OK"});
  modem.On("AT+FKS", {"+FHNG:50", "OK"});
  modem.On("AT*", {"OK"});
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass2);
  EXPECT_TRUE(session.ok());
  TFxBaseDispatcher& port = *session.fp.aPData->aPort;
  port.InitLogging(1 << 20);
  port.StartLogging();
  session.SetFax("5551234", tmp / "fax.ovx");
  LoggedSession out{session.Run(milliseconds(30000)), {}};
  EXPECT_EQ(port.DumpDispatchLog(tmp / "fax.log", false, false), 0);
  out.log = ReadDispatchLog(tmp / "fax.log");
  return out;
}

TEST(SendClass2Log, APassPerStateAlongTheClass2Path) {
  const LoggedSession s = SendOneClass2Page("+FPTS:1,2200,0,0");
  EXPECT_EQ(s.result, 0);
  // Each pass of the machine writes a Fax entry of subtype 1 (which the log
  // names "ReadCom") with the state's ordinal; repeats are the same state
  // called again.
  std::vector<std::string> path;
  for (const LogEntry& e : s.log) {
    if (e.type != "Fax" || e.subtype != "ReadCom") continue;
    const std::string name(SendStateName(static_cast<int>(e.data)));
    if (path.empty() || path.back() != name) path.push_back(name);
  }
  EXPECT_EQ(path, (std::vector<std::string>{"tfGetEntry", "tfInit", "tf2Init1", "tf2Init2", "tf2Init3", "tfDial",
                                            "tf2Connect", "tf2GetParams", "tfWaitXon", "tfWaitFreeHeader",
                                            "tfSendPageHeader", "tfPrepPage", "tfSendPage", "tfDrainPage",
                                            "tf2SendEOP", "tf2WaitFPTS", "tf2WaitFET", "tf2NextPage", "tfClose",
                                            "tfCompleteOK"}));
}

TEST(SendClass2Log, ThePageStatusFollowsThePageResponseLine) {
  struct Case {
    const char* reply;
    const char* token;
    const char* digit;
    int32_t result;
  } cases[] = {
      {"+FPTS:1,2200,0,0", "1,2200,0,0", "1", 0},
      {"+FPTS:2", "2", "2", ecFaxSessionError},  // sent again until the retries run out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const LoggedSession s = SendOneClass2Page(c.reply);
    EXPECT_EQ(s.result, c.result);
    std::vector<std::string> lines;
    for (const LogEntry& e : s.log)
      if (e.type == "User") lines.push_back(e.text);
    const auto at = std::find(lines.begin(), lines.end(), "Page Response...");
    ASSERT_GE(std::distance(at, lines.end()), 3);
    EXPECT_EQ(at[1], std::string("Token1: ") + c.token);
    EXPECT_EQ(at[2], std::string("Token1[1]: ") + c.digit);
  }
}

}  // namespace
}  // namespace ov::test
