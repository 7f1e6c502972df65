// efax as the independent class 1 DTE: against the spandsp terminal behind
// the T.31 peer, and against itself over two T.31 modems back to back.
#include "tests/support/efax_peer.h"

#include <gtest/gtest.h>

#include "tests/support/fax_peers.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

constexpr Millis kCallBound{90000};

std::vector<FaxPage> TwoPages() { return {PatternPage(1), PatternPage(2)}; }
// Pages efax sends: at 9600 bit/s and SPEED 2 each takes it about two
// seconds, safely over the one second it needs.
std::vector<FaxPage> EfaxPages() { return {PatternPage(1, 150), PatternPage(2, 150)}; }
EfaxOptions EfaxAt9600() {
  EfaxOptions o;
  o.caps = "1,3,0,2,0,0,0,0";
  return o;
}
constexpr int kEfaxHeaderRows = 20;
// efax is slow to turn the line round (header drawing, its own pauses); at
// SPEED 4 under a loaded CI machine the far terminal's T2 can run out.
double EfaxSpeed() { return std::min(DefaultFaxSpeed(), 2.0); }

TEST(EfaxPeer, SendsTwoPagesToTheSpandspTerminal) {
  TempDir tmp;
  WriteFaxTiff(tmp / "tx.tif", EfaxPages());
  T31PeerOptions o;
  o.speed = EfaxSpeed();
  o.receiveFile = tmp / "rx.tif";
  T31Peer peer(o);
  peer.Start();
  EfaxPeer efax = EfaxPeer::Sender(peer.SlavePath(), {tmp / "tx.tif"}, tmp / "efax.log", EfaxAt9600());
  efax.Start();
  ASSERT_TRUE(peer.WaitForResult(kCallBound)) << efax.Log();
  ASSERT_TRUE(efax.Wait(Millis(20000))) << efax.Log();
  FaxResult r = peer.Result();
  EXPECT_TRUE(r.ok()) << r.completionText;
  EXPECT_EQ(r.pagesRx, 2);
  EXPECT_EQ(r.remoteIdent, "+49 40 7654321");
  EXPECT_EQ(r.bitRate, 9600);
  EXPECT_EQ(efax.ExitCode(), 0) << efax.Log();
  EXPECT_EQ(ComparePages(EfaxPages(), ReadFaxTiff(tmp / "rx.tif"), kEfaxHeaderRows), "");
}

TEST(EfaxPeer, ReceivesTwoPagesFromTheSpandspTerminal) {
  TempDir tmp;
  WriteFaxTiff(tmp / "tx.tif", TwoPages());
  T31PeerOptions o;
  o.sendFile = tmp / "tx.tif";
  o.ringInterval = Millis(3000);
  T31Peer peer(o);
  peer.Start();
  EfaxPeer efax = EfaxPeer::Receiver(peer.SlavePath(), tmp / "rx", tmp / "efax.log");
  efax.Start();
  ASSERT_TRUE(efax.WaitForCall(Millis(15000))) << efax.Log();
  peer.Call();
  ASSERT_TRUE(peer.WaitForResult(kCallBound)) << efax.Log();
  FaxResult r = peer.Result();
  EXPECT_TRUE(r.ok()) << r.completionText << "\n" << peer.ModemSent();
  ASSERT_TRUE(efax.Wait(Millis(20000))) << efax.Log();
  EXPECT_EQ(r.pagesTx, 2);
  EXPECT_EQ(efax.ExitCode(), 0) << efax.Log();
  EXPECT_EQ(ComparePages(TwoPages(), ReadFaxFiles(efax.ReceivedFiles())), "");
}

TEST(EfaxPeer, TwoEfaxOverBackToBackModems) {
  TempDir tmp;
  WriteFaxTiff(tmp / "tx.tif", EfaxPages());
  BackToBackOptions bo;
  bo.speed = EfaxSpeed();
  BackToBackT31 line(bo);
  line.Start();
  EfaxPeer rx = EfaxPeer::Receiver(line.SlavePathB(), tmp / "rx", tmp / "rx.log");
  rx.Start();
  ASSERT_TRUE(rx.WaitForCall(Millis(15000))) << rx.Log();
  EfaxPeer tx = EfaxPeer::Sender(line.SlavePathA(), {tmp / "tx.tif"}, tmp / "tx.log", EfaxAt9600());
  tx.Start();
  ASSERT_TRUE(tx.Wait(kCallBound)) << tx.Log();
  ASSERT_TRUE(rx.Wait(Millis(20000))) << rx.Log();
  EXPECT_EQ(tx.ExitCode(), 0) << tx.Log();
  EXPECT_EQ(rx.ExitCode(), 0) << rx.Log();
  EXPECT_EQ(ComparePages(EfaxPages(), ReadFaxFiles(rx.ReceivedFiles()), kEfaxHeaderRows), "");
}

}  // namespace
}  // namespace ov::test
