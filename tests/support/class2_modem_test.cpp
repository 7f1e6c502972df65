// The class 2 front, driven by a plain AT client (a real T.30 session runs
// behind it), and by efax as an independent class 2 DTE.
#include "tests/support/class2_modem.h"

#include <gtest/gtest.h>

#include "tests/support/at_client.h"
#include "tests/support/efax_peer.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/t4_codec.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using Lines = std::vector<std::string>;
// Longest wait for the far machine's result, not a delay.
constexpr Millis kCallBound{60000};

// The tests call this once for the source TIFF and again for the expected pages, so it must give
// the same pages every time.
std::vector<FaxPage> TwoPages() { return {PatternPage(1), PatternPage(2)}; }

// Page data up to DLE ETX, DLE-undoubled.
std::string ReadPage(AtClient& at) {
  std::string raw = at.ReadFor(20000, "\x10\x03");
  std::string page;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A DLE right before ETX ends the page; with any other DLE the first byte is dropped and the
    // second kept. The bytes 41 10 10 42 10 03 thus give 41 10 42.
    if (raw[i] == 0x10) {
      if (i + 1 < raw.size() && raw[i + 1] == 0x03) break;
      ++i;  // a doubled DLE
    }
    page += raw[i];
  }
  return page;
}

TEST(Class2Modem, AnswersItsCommandSet) {
  Class2Modem modem({});
  modem.Start();
  AtClient at(modem.SlavePath());
  struct Case {
    const char* command;
    Lines reply;
  } cases[] = {
      {"ATE0Q0V1X4S0=0S2=43", {"ATE0Q0V1X4S0=0S2=43", "OK"}},  // echoed while echo was on
      {"AT+FCLASS=?", {"0,2,2.0,2.1", "OK"}},
      {"AT+FCLASS=1", {"ERROR"}},
      {"AT+FCLASS=2.0", {"OK"}},
      {"AT+FCLASS?", {"2.0", "OK"}},
      {"AT+FLI=\"+49 40 555\"", {"OK"}},
      {"AT+FLO=2", {"OK"}},
      {"AT+FNR=1,1,1,0", {"OK"}},
      {"AT+FCC=1,5,0,2,0,0,0,0", {"OK"}},
      {"AT+FMI?", {"EMULATED", "OK"}},
      {"AT+FDT", {"ERROR"}},  // no call
      {"AT+FDR", {"ERROR"}},
      {"ATA", {"NO CARRIER"}},  // nothing rings
  };
  // One client runs the table in order, since cases build on earlier ones: ATE0 turns echo off for
  // all later replies, and the 2.0 that AT+FCLASS? reports was set just before.
  for (const auto& c : cases) EXPECT_EQ(at.Command(c.command), c.reply) << c.command;
}

TEST(Class2Modem, Class20ReceiveOfTwoPagesFromARealCaller) {
  TempDir tmp;
  WriteFaxTiff(tmp / "tx.tif", TwoPages());
  Class2ModemOptions o;
  o.sendFile = tmp / "tx.tif";
  o.linesBeforeRing = {"NMBR = 0301234567"};
  Class2Modem modem(o);
  modem.Start();
  AtClient at(modem.SlavePath());
  EXPECT_EQ(at.Command("ATE0"), (Lines{"ATE0", "OK"}));
  EXPECT_EQ(at.Command("AT+FCLASS=2.0"), (Lines{"OK"}));
  EXPECT_EQ(at.Command("AT+FCR=1"), (Lines{"OK"}));
  // The call comes after the setup commands, so that the caller ID and RING lines cannot land
  // among their replies.
  modem.Call();
  EXPECT_EQ(at.Line(5000), "NMBR = 0301234567");
  EXPECT_EQ(at.Line(5000), "RING");
  EXPECT_EQ(at.Command("ATA", 20000), (Lines{"+FCO", "+FTI:\"+49 30 1234567\"", "+FCS:0,5,0,2,0,0,0,0", "OK"}));
  std::vector<std::string> pages;
  for (int p = 0; p < 2; ++p) {
    // An assertion that stops the test here, because without CONNECT there is no page data for
    // ReadPage to wait for.
    ASSERT_EQ(at.Command("AT+FDR", 30000), (Lines{"CONNECT"})) << "page " << p + 1;
    // DC2 starts the data. ReadPage then takes everything through DLE ETX, which leaves the status
    // lines for Lines().
    at.Write("\x12");
    pages.push_back(ReadPage(at));
    EXPECT_EQ(at.Lines(5000), (Lines{"+FPS:1,0,0,0,0", p == 0 ? "+FET:0" : "+FET:2", "OK"}));
  }
  // One request more than there are pages: after +FET:2 the modem answers with the hang-up report
  // instead of CONNECT.
  EXPECT_EQ(at.Command("AT+FDR", 10000), (Lines{"+FHS:00", "OK"}));
  ASSERT_TRUE(modem.WaitForResult(kCallBound));
  EXPECT_TRUE(modem.Result().ok()) << modem.Result().completionText;
  EXPECT_EQ(modem.Result().pagesTx, 2);
  // Class 2.0 data is in line order.
  ASSERT_TRUE(T4ToTiff(pages, false, tmp / "got.tif"));
  EXPECT_EQ(ComparePages(TwoPages(), ReadFaxTiff(tmp / "got.tif")), "");
}

TEST(Class2Modem, Class2SendOfTwoPagesToARealReceiver) {
  TempDir tmp;
  WriteFaxTiff(tmp / "pages.tif", TwoPages());
  Class2ModemOptions o;
  o.receiveFile = tmp / "rx.tif";
  Class2Modem modem(o);
  modem.Start();
  AtClient at(modem.SlavePath());
  EXPECT_EQ(at.Command("ATE0"), (Lines{"ATE0", "OK"}));
  EXPECT_EQ(at.Command("AT+FCLASS=2"), (Lines{"OK"}));
  EXPECT_EQ(at.Command("AT+FLID=\"+49 40 555\""), (Lines{"OK"}));
  EXPECT_EQ(at.Command("AT+FDIS=0,5,0,2,0,0,0,0"), (Lines{"OK"}));
  EXPECT_EQ(at.Command("ATDT5551234", 20000),
            (Lines{"+FCON", "+FCSI:\"+49 30 1234567\"", "+FDIS:1,5,0,2,0,0,0,0", "OK"}));
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(at.Command("AT+FDT", 5000), (Lines{"+FDCS:0,5,0,2,0,0,0,0", "CONNECT"}));
    EXPECT_EQ(at.ReadFor(2000, "\x11"), "\x11");  // XON: send the data
    // In class 2 the modem answers the page data with OK alone; the page status has to be fetched
    // with AT+FET.
    at.Write(DleStuff(TiffPageToT4(tmp / "pages.tif", p)));
    EXPECT_EQ(at.Lines(5000), (Lines{"OK"}));
    // Only the first page is closed here. The last one needs AT+FET=2, whose answer waits for the
    // real session and so gets 30 seconds instead of 5.
    if (p == 0) {
      EXPECT_EQ(at.Command("AT+FET=0", 5000), (Lines{"+FPTS:1", "OK"}));
    }
  }
  // The last page's status and the hang-up come from the real session.
  EXPECT_EQ(at.Command("AT+FET=2", 30000), (Lines{"+FPTS:1", "+FHNG:0", "OK"}));
  ASSERT_TRUE(modem.WaitForResult(kCallBound));
  FaxResult r = modem.Result();
  EXPECT_TRUE(r.ok()) << r.completionText;
  EXPECT_EQ(r.pagesRx, 2);
  // The identity set with AT+FLID must have crossed the real session to show up in the receiver's
  // result.
  EXPECT_EQ(r.remoteIdent, "+49 40 555");
  EXPECT_EQ(r.bitRate, 14400);
  EXPECT_EQ(ComparePages(TwoPages(), ReadFaxTiff(tmp / "rx.tif")), "");
  // Counts the pages the DTE handed over, separately from the pages the far machine received.
  EXPECT_EQ(modem.PagesFromDte().size(), 2u);
}

}  // namespace
}  // namespace ov::test

namespace ov::test {
namespace {

TEST(Class2Modem, EfaxSendsInClass2ThroughTheFront) {
  TempDir tmp;
  std::vector<FaxPage> pages{PatternPage(1, 150), PatternPage(2, 150)};
  WriteFaxTiff(tmp / "tx.tif", pages);
  Class2ModemOptions o;
  // Caps the speed without raising it: a default of 8 becomes 2, a default of 1 stays 1.
  o.speed = std::min(DefaultFaxSpeed(), 2.0);  // efax is slow to turn the line round
  o.receiveFile = tmp / "rx.tif";
  Class2Modem modem(o);
  modem.Start();
  EfaxOptions eo;
  eo.modemClass = '2';
  EfaxPeer efax = EfaxPeer::Sender(modem.SlavePath(), {tmp / "tx.tif"}, tmp / "efax.log", eo);
  efax.Start();
  ASSERT_TRUE(modem.WaitForResult(Millis(60000))) << efax.Log();
  // The far machine's result comes first, then the end of efax, whose exit code is read only after
  // this wait succeeds.
  ASSERT_TRUE(efax.Wait(Millis(20000))) << efax.Log();
  FaxResult r = modem.Result();
  EXPECT_TRUE(r.ok()) << r.completionText;
  EXPECT_EQ(r.pagesRx, 2);
  EXPECT_EQ(efax.ExitCode(), 0) << efax.Log();
  EXPECT_EQ(ComparePages(pages, ReadFaxTiff(tmp / "rx.tif"), 20), "");
}

}  // namespace
}  // namespace ov::test
