// The class 1 receiver against callers that keep to T.30's timing and
// callers that never end a page: when our "AT+FRM=" reaches the modem
// compared with the caller's carrier, on a line run in real time; and the
// row and size limits on a page of fill or of endless rows.
#include <gtest/gtest.h>

#include <filesystem>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/receive_data_rules.h"
#include "faxengine/protocol/receive_fax.h"
#include "faxengine/serial/dispatcher.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/faxengine/protocol/receive_session.h"
#include "tests/support/fax_peers.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine::test {
namespace {

using ov::test::Millis;
using ov::test::TempDir;

constexpr int64_t kSamplesPerMs = 8;

// The scanner reads the stored bit order: least significant bit first.
TEST(RowEndScanner, FindsEndOfLineCodesAcrossBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<bool> ends;  // per byte: an end-of-line code ends in it
  } cases[] = {
      {"eleven zeros then a one", {0x00, 0x08}, {false, true}},
      {"ten zeros then a one", {0x00, 0x04}, {false, false}},
      {"fill before the code", {0x00, 0x00, 0x00, 0x80}, {false, false, false, true}},
      {"eleven zeros across three bytes", {0x20, 0x00, 0x02}, {false, false, true}},
      {"ten zeros across three bytes", {0x20, 0x00, 0x01}, {false, false, false}},
      {"a one restarts the count", {0x00, 0x04, 0x10}, {false, false, false}},
      {"zero fill alone", {0x00, 0x00, 0x00, 0x00}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    TRowEndScanner s;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(s.Feed(c.bytes[i]), c.ends[i]) << c.name << ", byte " << i;
  }
  TRowEndScanner s;
  s.Feed(0x00);
  s.Reset();
  EXPECT_FALSE(s.Feed(0x08)) << "a reset forgets the zeros";
}


// Pumps this thread's messages until the window heard `count` reports of
// progress `code`, or the bound ran out.
bool WaitForReports(TestFaxWindow& window, int32_t code, int count, uint32_t ms) {
  return platform::PumpMessagesUntil(
      [&] {
        int n = 0;
        for (const auto& st : window.statuses) n += st.progress == code;
        return n >= count;
      },
      ms);
}

// A caller on spandsp's terminal and our class 1 receiver on its modem,
// torn down in the reverse order.
struct Class1Call {
  Class1Call(const ov::test::T31PeerOptions& o, const std::string& folder)
      : peer(o), port((peer.Start(), peer.SlavePath())), rx(port, window, folder, fcClass1) {}
  ov::test::T31Peer peer;
  SessionPort port;
  TestFaxWindow window;
  ReceiveSession rx;
};

class ReceiveLineLimits : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(inbox()); }
  std::string inbox() const { return tmp_ / "in"; }
  // A caller with two short pages, on a line run in real time, as the
  // caller's timing is.
  ov::test::T31PeerOptions Caller() {
    ov::test::WriteFaxTiff(tmp_ / "tx.tif", {ov::test::PatternPage(1, 40), ov::test::PatternPage(2, 40)});
    ov::test::T31PeerOptions o;
    o.sendFile = tmp_ / "tx.tif";
    o.speed = 1;
    o.ringInterval = Millis(1000);
    return o;
  }
  TempDir tmp_;
};

// A V.29 caller (spandsp's terminal) starts its training check after the
// DCS, and each page after our CFR or MCF, with the pause T.30 asks for.
TEST_F(ReceiveLineLimits, Class1ListensBeforeTheCallersCarrierArrives) {
  ov::test::T31PeerOptions o = Caller();
  o.modems = ov::test::kOfferV27ter | ov::test::kOfferV29;
  o.lineDelay = Millis(100);
  Class1Call call(o, inbox());
  auto& [peer, port, window, rx] = call;
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  peer.Call();
  ASSERT_TRUE(window.WaitFinished(90000));
  EXPECT_EQ(*window.finishCode, 0) << rx.Log(tmp_ / "d.log");

  // The caller's first training check was taken: one DCS, then our CFR.
  int dcsBeforeCfr = 0;
  bool cfr = false, ftt = false;
  for (const auto& f : peer.TerminalFrames()) {
    if (f.sent && f.fcf == (fcfDCS & 0xFE) && !cfr) ++dcsBeforeCfr;
    if (!f.sent && f.fcf == (fcfCFR & 0xFE)) cfr = true;
    if (!f.sent && f.fcf == (fcfFTT & 0xFE)) ftt = true;
  }
  EXPECT_TRUE(cfr);
  EXPECT_FALSE(ftt);
  EXPECT_EQ(dcsBeforeCfr, 1);

  // Each of our receive-carrier commands (training check, page 1, page 2)
  // reached the modem no later than the caller's carrier did.
  std::vector<ov::test::TimedCommand> listens;
  for (const auto& c : peer.DteCommands())
    if (c.text.rfind("AT+FRM=", 0) == 0) listens.push_back(c);
  const auto carriers = peer.TerminalCarrierStarts();
  ASSERT_EQ(listens.size(), 3u);
  ASSERT_EQ(carriers.size(), 3u);
  const int64_t delay = o.lineDelay.count() * kSamplesPerMs;
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    const int64_t arrives = carriers[i].sample + delay;
    EXPECT_LE(listens[i].sample, arrives)
        << listens[i].text << " came " << (listens[i].sample - arrives) / kSamplesPerMs
        << " ms after the carrier; the caller paused " << carriers[i].silence / kSamplesPerMs << " ms";
  }
}

// The caller's program dies after page 1 while its modem goes on: fill
// without an end of row, for as long as the call would last.
TEST_F(ReceiveLineLimits, FillWithoutEndOfRowEndsTheCallWithTheTimeOut) {
  ov::test::T31PeerOptions o = Caller();
  o.fillAfterFirstPage = true;
  Class1Call call(o, inbox());
  auto& [peer, port, window, rx] = call;
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  peer.Call();
  // Page 2 begins (its header is written when the carrier comes).
  ASSERT_TRUE(WaitForReports(window, fpHandShakeOk, 2, 90000)) << rx.Log(tmp_ / "d.log");
  const int64_t pageStart = TickNow();
  ASSERT_TRUE(window.WaitFinished(60000)) << rx.Log(tmp_ / "d.log");
  const int32_t waitedSecs = TicksToSecs(static_cast<int32_t>(TickNow() - pageStart));

  EXPECT_EQ(*window.finishCode, ecTimeout) << rx.Log(tmp_ / "d.log");
  EXPECT_EQ(window.errors, std::vector<int32_t>{ecTimeout});
  // The row limit, then the hang-up (about 2.6 s); not the reply time-out.
  EXPECT_GE(waitedSecs, kRowTimeLimitSecs - 1);
  EXPECT_LE(waitedSecs, kRowTimeLimitSecs + 5);
  // The file is closed with page 1 and what came of page 2.
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart, lfaxReceiveFail}));
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), 1u);
  TOvxFileHeader h{};
  ASSERT_EQ(ReadOvxFileHeader(files[0], h), 0);
  EXPECT_EQ(h.PageCount, 2);
  // Page 2 never had a row: the fill is not kept.
  TOvxPageHeader ph{};
  ASSERT_EQ(ReadOvxPageHeader(files[0], 2, ph), 0);
  EXPECT_EQ(ph.ImgLength, 0u);
  EXPECT_LT(std::filesystem::file_size(files[0]), static_cast<uintmax_t>(kMaxPageDataBytes));
  // The modem was taken out of its data reception and hung up: the caller's
  // call ended.
  bool hungUp = false;
  for (const auto& c : peer.DteCommands()) hungUp = hungUp || c.text == "ATH0";
  EXPECT_TRUE(hungUp);
  EXPECT_TRUE(peer.WaitForResult(Millis(10000)));
  platform::PumpMessagesUntil([] { return false; }, 500);
  EXPECT_EQ(window.finishMessages, 1);
}

// A caller that sends rows without end: the page stops at the size cap.
TEST_F(ReceiveLineLimits, RowsWithoutEndOfPageStopAtTheSizeCap) {
  ov::test::ScriptedModem m;
  m.On("ATH*", {"OK"});
  m.On("ATE0*", {"OK"});
  m.On("AT+FCLASS=*", {"OK"});
  m.On("AT+F*", {"OK"});
  m.Expect("ATA", ov::test::ModemReply{"+FCON", "+FTSI:\"+49 30 1234567\"", "+FDCS:0,3,0,2,0,0,0,0", "OK"});
  // White rows (fill, an end-of-line code, 1728 white), as class 2 sends
  // them: bit order reversed, so 00 02 9B 35 is stored as 00 40 D9 AC. Far
  // more than the cap, in pieces, and never the six codes of a page's end.
  std::string chunk;
  for (int i = 0; i < 16 * 1024; ++i) chunk += std::string("\x00\x02\x9b\x35", 4);
  ov::test::ModemReply page = ov::test::ModemReply().Line("+FDCS:0,3,0,2,0,0,0,0").Line("CONNECT").WaitBytes("\x12");
  constexpr int32_t kCap = 512 * 1024;  // the default is far larger; only the rule is tried here
  const std::size_t chunks = kCap / chunk.size() + 8;
  for (std::size_t i = 0; i < chunks; ++i) page.Raw(chunk).Pause(Millis(5));
  m.Expect("AT+FDR", page);
  m.Start();
  SessionPort port(m.SlavePath());
  ASSERT_TRUE(port.ok());
  TestFaxWindow window;
  ReceiveSession rx(port, window, inbox(), fcClass2);
  rx.MaxPageBytes = kCap;
  ASSERT_TRUE(rx.StartWaiting()) << rx.Log(tmp_ / "d.log");
  m.Ring({});
  ASSERT_TRUE(window.WaitFinished(60000));
  EXPECT_EQ(*window.finishCode, ecTimeout);
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart, lfaxReceiveFail}));
  const auto files = FilesIn(inbox());
  ASSERT_EQ(files.size(), 1u);
  TOvxPageHeader ph{};
  ASSERT_EQ(ReadOvxPageHeader(files[0], 1, ph), 0);
  EXPECT_EQ(ph.ImgLength, static_cast<uint32_t>(kCap));
  EXPECT_LT(std::filesystem::file_size(files[0]), static_cast<uintmax_t>(kCap) + 4096);
}

}  // namespace
}  // namespace ov::faxengine::test
