// Triggers, handler passes and line control of the dispatcher, on the
// in-memory device so that modem lines, line errors and a stalled output can
// be set.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "tests/faxengine/serial/fake_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_thread.h"

namespace ov::faxengine {
namespace {

// Pumps this thread's messages while it waits. Checks that something does not happen call it with
// a short limit and expect false.
bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 5000) { return platform::PumpMessagesUntil(pred, ms); }

// What procedure handlers saw; one test at a time.
struct Seen {
  // The parameters as the handler got them. For avail messages wParam is the number of unread
  // bytes and the high word of lParam the dispatcher's handle. For status and timer messages
  // wParam is the trigger's handle.
  uint32_t msg;
  platform::WPARAM wParam;
  platform::LPARAM lParam;
};
// Guards `seen`, which the dispatch thread appends to while the test reads it.
std::mutex seenLock;
std::vector<Seen> seen;
// The dispatcher under test, for handlers that have to call back into it; a plain function has no
// other way to find it.
std::atomic<TFxBaseDispatcher*> current{nullptr};
std::atomic<int> readPerCall{0};

// Returns a copy, so the caller can index it without the lock. Two calls may differ if a handler
// ran in between.
std::vector<Seen> SeenNow() {
  std::lock_guard<std::mutex> lock(seenLock);
  return seen;
}

// Records the message, then reads `readPerCall` bytes. The lock is released before the reads, so
// SeenNow is not held up by them. With a count of 0 `current` is not touched.
void Recorder(uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
  {
    std::lock_guard<std::mutex> lock(seenLock);
    seen.push_back({msg, w, l});
  }
  uint8_t b;
  for (int i = 0; i < readPerCall; ++i) current.load()->ReadByte(b);
}

// Removes itself while the pass that called it is still going on.
void RemovesItself(uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
  Recorder(msg, w, l);
  current.load()->RemoveProcHandler(&RemovesItself);
}

class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Done before Open, while no dispatcher thread runs yet, so the lock is not needed.
    seen.clear();
    readPerCall = 0;
    current = &d;
    ASSERT_EQ(d.Open(), 0);
  }
  void TearDown() override {
    d.CloseDevice();  // the handlers are done before `current` goes
    current = nullptr;
  }
  FakeDevice d;
};

TEST_F(Triggers, HandlesCountInEightsAndStatusHandlesCarryTheirType) {
  EXPECT_EQ(d.AddTimerTrigger(), 8);
  EXPECT_EQ(d.AddTimerTrigger(), 16);
  EXPECT_EQ(d.AddTimerTrigger(), 24);
  // The fourth handle is 4 * 8 = 32, with the trigger type 3 added in the low three bits: 35.
  EXPECT_EQ(d.AddStatusTrigger(stOutBuffFree), 35);
  EXPECT_EQ(TFxBaseDispatcher::StatusTriggerType(35), stOutBuffFree);
  EXPECT_EQ(d.AddStatusTrigger(6), ecBadArgument);

  // Handle 1 belongs to the avail trigger. Removing it sets the avail length back to 0, while 0 is
  // not a handle at all.
  d.SetAvailLength(5);
  EXPECT_EQ(d.RemoveTrigger(1), 0);
  EXPECT_EQ(d.AvailLength(), 0);
  EXPECT_EQ(d.RemoveTrigger(0), ecBadTriggerHandle);
  EXPECT_EQ(d.RemoveTrigger(16), 0);
  EXPECT_EQ(d.RemoveTrigger(16), ecBadTriggerHandle);
  EXPECT_EQ(d.SetTimerTrigger(16, 1, true), ecBadTriggerHandle);
  EXPECT_EQ(d.SetStatusTrigger(8, 0, true), ecBadTriggerHandle) << "a timer is not a status trigger";

  // Restored triggers keep their handles, and new ones never collide with them.
  std::unique_ptr<TSavedTriggers> saved;
  d.SaveTriggers(saved);
  d.ClearTriggers();
  d.RestoreTriggers(saved);
  // Handles 8, 24 and 35 are in use again after the restore. 16 was removed before the save, so it
  // may be given out anew. `h & ~7` strips the type bits, which makes 35 and a plain 32 count as
  // the same handle.
  for (int i = 0; i < 3; ++i) {
    int32_t h = d.AddTimerTrigger();
    EXPECT_NE(h, 8);
    EXPECT_NE(h, 24);
    EXPECT_NE(h & ~7, 32);
  }
}

TEST_F(Triggers, OneAvailMessagePerArrivalAnnouncingEveryUnreadByte) {
  d.AddProcHandler(&Recorder);
  d.SetAvailLength(1);
  // The handler leaves bytes behind on purpose: 10 arrive, 4 are read, 6 stay. The next arrival
  // then has to announce 6 + 1 = 7, not just the new byte.
  readPerCall = 4;
  d.Feed("0123456789");
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 1; }));
  EXPECT_EQ(SeenNow()[0].msg, kMsgTriggerAvail);
  EXPECT_EQ(SeenNow()[0].wParam, 10u);
  EXPECT_EQ(SeenNow()[0].lParam, static_cast<platform::LPARAM>(d.Handle()) << 16);
  EXPECT_TRUE(WaitFor([&] { return d.InputCount() == 6; }));
  platform::SleepMs(120);  // two polls: nothing new arrived, nothing is sent
  EXPECT_EQ(SeenNow().size(), 1u);
  d.Feed("A");
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 2; }));
  EXPECT_EQ(SeenNow()[1].wParam, 7u);
}

TEST_F(Triggers, HandlersOfOnePassReadTheSameBytes) {
  std::vector<std::string> got(2);
  std::vector<platform::HWND> windows;
  // Both windows belong to this thread, so their procedures run only while it pumps messages, and
  // `got` needs no lock.
  for (int i = 0; i < 2; ++i) {
    windows.push_back(platform::CreateMessageWindow(
        [&, i](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
          if (msg != kMsgTriggerAvail) return 0;
          uint8_t b;
          for (int n = 0; n < 3 && d.ReadByte(b) == 0; ++n) got[i].push_back(static_cast<char>(b));
          return 0;
        }));
    d.AddWindowHandler(windows.back());
  }
  d.SetAvailLength(1);
  d.Feed("abcdefghij");
  // Waits for the second window only, relying on the first, added before it, having been served by
  // then.
  ASSERT_TRUE(WaitFor([&] { return got[1].size() == 3; }));
  EXPECT_EQ(got[0], "abc");
  EXPECT_EQ(got[1], "abc");
  EXPECT_TRUE(WaitFor([&] { return d.InputCount() == 7; })) << "the tail moved by 3, not 6";
  uint8_t b;
  // "abc" was consumed once for the pass, so the next read from outside a pass starts at 'd'.
  ASSERT_EQ(d.ReadByte(b), 0);
  EXPECT_EQ(b, 'd');
  for (auto w : windows) platform::DestroyMessageWindow(w);
}

TEST_F(Triggers, OnlyThePortsOwnWindowWithoutEventsIsNotSentAnything) {
  // A plain int is enough, as the window procedure runs on this thread while it pumps.
  int calls = 0;
  platform::HWND w = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        ++calls;
        return 0;
      });
  d.AddWindowHandler(w);
  d.UpdateHandlerFlags(2);  // the port has no trigger event assigned
  d.SetAvailLength(1);
  d.Feed("x");
  // First make sure that the byte is in the ring; otherwise the silence checked next could just
  // mean that nothing had arrived yet.
  EXPECT_TRUE(WaitFor([&] { return d.InputCount() == 1; }));
  EXPECT_FALSE(WaitFor([&] { return calls > 0; }, 150));
  d.UpdateHandlerFlags(1);  // now it has
  d.Feed("y");
  EXPECT_TRUE(WaitFor([&] { return calls > 0; }));
  platform::DestroyMessageWindow(w);
}

TEST_F(Triggers, AHandlerThatRemovesItselfIsNotCalledAgain) {
  d.AddProcHandler(&RemovesItself);
  d.AddProcHandler(&Recorder);
  d.SetAvailLength(1);
  d.Feed("1");
  // The removal during the pass must not make the dispatcher skip the handler behind it. Two
  // records from the first byte and one from the second make three.
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 2; })) << "both ran in the pass";
  d.Feed("2");
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 3; }));
  // Gives a wrong fourth call time to show up.
  platform::SleepMs(100);
  EXPECT_EQ(SeenNow().size(), 3u) << "only the one that stayed";
}

TEST_F(Triggers, OutputUsedFiresWhenTheBufferEmpties) {
  d.AddProcHandler(&Recorder);
  int32_t h = d.AddStatusTrigger(stOutBuffUsed);
  // Holds the four bytes in the buffer, so the trigger is armed while its condition, 0 bytes used,
  // is still false.
  d.BlockWrites(true);
  ASSERT_EQ(d.WriteText("ATZ\r"), 0);
  ASSERT_EQ(d.SetStatusTrigger(h, 0, true), 0);
  EXPECT_FALSE(WaitFor([] { return !SeenNow().empty(); }, 150)) << "4 bytes are still waiting";
  d.BlockWrites(false);
  ASSERT_TRUE(WaitFor([] { return !SeenNow().empty(); }));
  EXPECT_EQ(SeenNow()[0].msg, kMsgTriggerStatus);
  EXPECT_EQ(SeenNow()[0].wParam, static_cast<platform::WPARAM>(h));
  EXPECT_EQ(SeenNow()[0].lParam & 0xFFFF, 0) << "bytes used";
  EXPECT_EQ(d.Sent(), "ATZ\r");
  platform::SleepMs(100);
  // The buffer stays empty, so a trigger that was still armed could fire again in this time.
  EXPECT_EQ(SeenNow().size(), 1u) << "firing disarms";
}

TEST_F(Triggers, OutputFreeAndOutputSent) {
  d.AddProcHandler(&Recorder);
  int32_t free = d.AddStatusTrigger(stOutBuffFree);
  int32_t sent = d.AddStatusTrigger(stOutSent);
  ASSERT_EQ(d.SetStatusTrigger(sent, 0, true), 0);
  ASSERT_EQ(d.WriteText("AT"), 0);
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 1; }));
  EXPECT_EQ(SeenNow()[0].wParam, static_cast<platform::WPARAM>(sent));
  // The buffer must be empty first, so that the free count reported below is the full 4096.
  ASSERT_TRUE(WaitFor([&] { return d.OutputUsed() == 0; }));
  // The condition already holds when the trigger is armed, as 4096 is above 4000, and it still
  // fires.
  ASSERT_EQ(d.SetStatusTrigger(free, 4000, true), 0);
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 2; }));
  EXPECT_EQ(SeenNow()[1].wParam, static_cast<platform::WPARAM>(free));
  EXPECT_EQ(SeenNow()[1].lParam & 0xFFFF, 4096) << "bytes free";
}

TEST_F(Triggers, AModemStatusTriggerFiresWhenAWatchedLineChanges) {
  d.AddProcHandler(&Recorder);
  d.SetLines(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
  // The dispatcher must have taken the rising carrier before the trigger is armed, or that change
  // could fire it.
  ASSERT_TRUE(WaitFor([&] { return d.CarrierDetect(); }));
  int32_t h = d.AddStatusTrigger(stModem);
  ASSERT_EQ(d.SetStatusTrigger(h, MS_RLSD_ON, true), 0);  // armed while the carrier is on
  d.SetLines(MS_DSR_ON | MS_RLSD_ON);                      // CTS drops: not watched
  // The CTS change does reach the dispatcher, but the trigger's mask holds only the carrier bit.
  EXPECT_FALSE(WaitFor([] { return !SeenNow().empty(); }, 150));
  d.SetLines(MS_DSR_ON);  // the carrier drops
  ASSERT_TRUE(WaitFor([] { return !SeenNow().empty(); }));
  EXPECT_EQ(SeenNow()[0].wParam, static_cast<platform::WPARAM>(h));
}

// Timers run on a fake clock, made before the dispatcher that reads it.
class TimerTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    current = &d;
    ASSERT_EQ(d.Open(), 0);
  }
  void TearDown() override {
    d.CloseDevice();
    current = nullptr;
  }
  // One tick is 55 ms, so the clock starts at tick 1000. Declared before `d`, it also outlives the
  // dispatcher that reads it.
  platform::FakeClock clock{55 * 1000};
  FakeDevice d;
};

TEST_F(TimerTriggers, ArmingWithZeroTicksReusesTheLastLength) {
  d.AddProcHandler(&Recorder);
  int32_t h = d.AddTimerTrigger();
  // Armed at tick 1000 for 3 ticks, so the expiry is 1003. At 1003 nothing fires; at 1004 the
  // expiry is past and it does.
  ASSERT_EQ(d.SetTimerTrigger(h, 3, true), 0);
  clock.Advance(55 * 3);
  // The 120 ms are real time, in which the dispatch thread can poll while the fake clock stands
  // still.
  EXPECT_FALSE(WaitFor([] { return !SeenNow().empty(); }, 120)) << "three ticks are not past the expiry";
  clock.Advance(55);
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 1; }));
  EXPECT_EQ(SeenNow()[0].msg, kMsgTriggerTimer);
  EXPECT_EQ(SeenNow()[0].wParam, static_cast<platform::WPARAM>(h));

  // Armed at tick 1004, so the expiry is 1007. The clock goes to 1006, where nothing may fire, and
  // then to 1008.
  ASSERT_EQ(d.SetTimerTrigger(h, 0, true), 0);  // again with the last length, 3
  clock.Advance(55 * 2);
  EXPECT_FALSE(WaitFor([] { return SeenNow().size() > 1; }, 120));
  clock.Advance(55 * 2);
  EXPECT_TRUE(WaitFor([] { return SeenNow().size() == 2; }));

  ASSERT_EQ(d.SetTimerTrigger(h, 1, true), 0);
  // Disarmed before the clock moves, so even ten ticks bring no message.
  ASSERT_EQ(d.SetTimerTrigger(h, 0, false), 0);  // disarmed
  clock.Advance(55 * 10);
  EXPECT_FALSE(WaitFor([] { return SeenNow().size() > 2; }, 120));
}

// Records before it decides, so the list holds one entry on the first call and the exception is
// thrown. On the second call it holds two and the handler returns normally.
void ThrowsOnTimer(uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
  Recorder(msg, w, l);
  if (msg == kMsgTriggerTimer && SeenNow().size() == 1) throw EFaxBadFormat(ecFaxBadFormat);
}

TEST_F(TimerTriggers, AHandlerThatRaisesIsLoggedAndTheDispatcherGoesOn) {
  ASSERT_EQ(d.InitLogging(10000), 0);
  d.AddProcHandler(&ThrowsOnTimer);
  const int32_t h = d.AddTimerTrigger();
  ASSERT_EQ(d.SetTimerTrigger(h, 1, true), 0);
  // Two ticks for a one-tick timer, because the clock has to be past the expiry and not just at
  // it.
  clock.Advance(55 * 2);
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 1; }));
  // Firing disarmed the trigger, so it is armed again. A second message can come only if the
  // dispatch thread survived the exception.
  ASSERT_EQ(d.SetTimerTrigger(h, 1, true), 0);  // the next expiry still reaches the handlers
  clock.Advance(55 * 2);
  ASSERT_TRUE(WaitFor([] { return SeenNow().size() == 2; }));
  test::TempDir dir;
  ASSERT_EQ(d.DumpDispatchLog(dir / "log.txt", false, false), 0);
  const std::string log = test::ReadFile(dir / "log.txt");
  // The log entry names the class of the exception, so an ignored error can still be traced.
  EXPECT_NE(log.find("User                    00000000  Exception ignored in a timer trigger handler: EFaxBadFormat:"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// The output thread

TEST(OutputThread, DataQueuedWhileTheBufferWrapsGoesOutInOrderAsOneWrite) {
  FakeDevice d;
  // An output buffer of 10 bytes, small enough for a few short texts to wrap and fill it.
  ASSERT_EQ(d.Open(10), 0);
  d.BlockWrites(true);
  ASSERT_EQ(d.WriteText("12345678"), 0);
  // Set before the writes are released: the output thread may already be waiting inside
  // WriteDevice, and the limit is read when that wait ends.
  d.LimitNextWrite(6, true);  // "123456" goes, then the device stalls on "78"
  d.BlockWrites(false);
  ASSERT_TRUE(WaitFor([&] { return d.OutputUsed() == 2; }));
  // Offsets 8, 9, 0 and 1 are filled. With "78" still waiting, 6 bytes are used and 4 are free.
  ASSERT_EQ(d.WriteText("9ABC"), 0);  // wraps: head 8 -> 2
  // A text that does not fit is refused as a whole. If part of it had been queued, the next text
  // would not fit and the sent string would differ.
  EXPECT_EQ(d.WriteText("DEFGH"), ecOutputBufferTooSmall) << "4 bytes of room";
  EXPECT_EQ(d.WriteText("DEFG"), 0) << "exactly the room: the buffer is full";
  EXPECT_EQ(d.OutputFree(), 0u);
  d.BlockWrites(false);
  ASSERT_TRUE(WaitFor([&] { return d.Sent() == "123456789ABCDEFG"; })) << d.Sent();
  // "78" was already handed to the stalled device, so it goes out alone. The 8 bytes queued behind
  // it lie on both sides of the buffer's end and still reach the device as one write.
  EXPECT_EQ(d.Writes(), (std::vector<std::string>{"123456", "78", "9ABCDEFG"}));
  EXPECT_EQ(d.WriteBlock("", 0), 0);
}

TEST(OutputThread, AFlushEndsAPendingWriteAndDropsWhatWaits) {
  FakeDevice d;
  ASSERT_EQ(d.Open(), 0);
  d.BlockWrites(true);
  ASSERT_EQ(d.WriteText("stale"), 0);
  platform::SleepMs(30);  // the output thread waits in its device write
  // The device is still blocked here, so it is the flush that ends the waiting write. Unblocking
  // first would let "stale" out.
  ASSERT_EQ(d.FlushOutput(), 0);
  EXPECT_EQ(d.OutputUsed(), 0u);
  d.BlockWrites(false);
  ASSERT_EQ(d.WriteText("fresh"), 0);
  ASSERT_TRUE(WaitFor([&] { return d.Sent() == "fresh"; })) << d.Sent();
}

// ---------------------------------------------------------------------------
// Line control and status

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    current = &d;
  }
  void TearDown() override {
    d.CloseDevice();
    current = nullptr;
  }
  FakeDevice d;
};

TEST_F(Line, SettingTheValuesInEffectWritesNothing) {
  ASSERT_EQ(d.Open(), 0);
  // Opening the device may write its state too, so the count is taken afterwards and compared with
  // itself.
  int writes = d.StateWrites();
  EXPECT_EQ(d.SetLineParams(9600, 0, 1, 8), 0);
  // Speed 0, parity 5, 3 stop bits and 9 data bits are out of range, and each leaves the value in
  // effect as it is.
  EXPECT_EQ(d.SetLineParams(0, 5, 3, 9), 0);
  EXPECT_EQ(d.StateWrites(), writes);
  EXPECT_EQ(d.SetLineParams(0, 5, 1, 5), 0);
  EXPECT_EQ(d.DeviceState().ByteSize, 5);
  EXPECT_EQ(d.DeviceState().StopBits, ONE5STOPBITS) << "five data bits take one and a half stop bits";
  EXPECT_EQ(d.SetLineParams(0, 2, 2, 7), 0);
  EXPECT_EQ(d.DeviceState().StopBits, TWOSTOPBITS);
  EXPECT_EQ(d.DeviceState().Parity, 2);
}

TEST_F(Line, ASpeedChangeWaitsForTheOutputToDrain) {
  ASSERT_EQ(d.Open(), 0);
  d.BlockWrites(true);
  ASSERT_EQ(d.WriteText("data"), 0);
  std::atomic<bool> done{false};
  // SetBaudRate blocks until the output has drained, so it runs on another thread while this one
  // holds the output back and later releases it.
  test::TestThread change([&] {
    d.SetBaudRate(19200);
    done = true;
  });
  platform::SleepMs(100);
  EXPECT_FALSE(done.load());
  // The old speed must still be in effect, or the waiting bytes would go out at the wrong one.
  EXPECT_EQ(d.DeviceState().BaudRate, 9600u);
  d.BlockWrites(false);
  change.WaitFor();
  EXPECT_EQ(d.Sent(), "data");
  TFxDCB dcb = d.DeviceState();
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fParity);
  EXPECT_FALSE(dcb.fDsrSensitivity);
  EXPECT_TRUE(dcb.fTXContinueOnXoff);
  EXPECT_FALSE(dcb.fNull);
  EXPECT_EQ(d.LastBaud(), 19200u);
}

TEST_F(Line, ReportedSpeedCodes) {
  ASSERT_EQ(d.Open(), 0);
  // Codes such as 0xFF1B stand for a speed. A value that is a speed already, like 57600, and a
  // code without a known speed, like 0xFF19, come back unchanged.
  struct {
    uint32_t code, baud;
  } cases[] = {{0xFF1B, 38400}, {0xFEFF, 115200}, {57600, 57600}, {0xFF10, 110}, {0xFF27, 256000}, {0xFF19, 0xFF19}};
  for (auto c : cases) {
    // Changes the device directly and not through the dispatcher, so the speed returned must have
    // been read from the device.
    d.SetDeviceBaud(c.code);
    uint32_t baud;
    uint16_t parity;
    uint8_t stop, data;
    d.GetLineParams(baud, parity, stop, data);
    EXPECT_EQ(baud, c.baud) << std::hex << c.code;
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(data, 8);
  }
}

TEST_F(Line, LineErrorsAreTakenOnceAndTheBreakSeparately) {
  ASSERT_EQ(d.Open(), 0);
  d.AddProcHandler(&Recorder);
  int32_t h = d.AddStatusTrigger(stLine);
  ASSERT_EQ(d.SetStatusTrigger(h, 1 | 8, true), 0);  // overrun and break
  d.InjectErrors(CE_OVERRUN | CE_BREAK);
  ASSERT_TRUE(WaitFor([] { return !SeenNow().empty(); }));
  // Two errors were injected, so two calls take one each and the third finds none. The break is
  // still reported by TakeLineBreak afterwards, once.
  EXPECT_EQ(d.TakeLineError(), 2);
  EXPECT_EQ(d.TakeLineError(), 9);
  EXPECT_EQ(d.TakeLineError(), 0);
  EXPECT_TRUE(d.TakeLineBreak());
  EXPECT_FALSE(d.TakeLineBreak());
}

TEST_F(Line, ModemStatusChangesAndRings) {
  ASSERT_EQ(d.Open(), 0);
  EXPECT_TRUE(d.ModemLinesKnown());
  // A trigger on CTS tells when the dispatch thread has taken the change.
  d.AddProcHandler(&Recorder);
  int32_t h = d.AddStatusTrigger(stModem);
  // All three lines change in one step, so once the trigger on CTS has fired, the DSR and carrier
  // changes are in as well.
  ASSERT_EQ(d.SetStatusTrigger(h, MS_CTS_ON, true), 0);
  d.SetLines(MS_RLSD_ON);  // CTS and DSR drop, the carrier rises
  ASSERT_TRUE(WaitFor([] { return !SeenNow().empty(); }));
  EXPECT_EQ(d.ReadModemStatus(255), MS_RLSD_ON | kCtsChanged | kDsrChanged | kCarrierChanged);
  EXPECT_TRUE(d.CarrierDetect());
  // The read with 255 before this one left the CTS and DSR changes standing. The carrier change is
  // gone after the CarrierDetect call.
  EXPECT_EQ(d.ReadModemStatus(255) & 0x0F, kCtsChanged | kDsrChanged) << "only the carrier change is taken";
  // 240 is 0xF0, a mask without the four change bits in 0x0F.
  d.ReadModemStatus(240);
  d.SetLines(MS_RLSD_ON | MS_RING_ON);  // a ring between two reads
  // SetLines raises the ring event when the line comes on, and the dispatcher reports it as
  // kRingTrailingEdge although the line does not drop here.
  ASSERT_TRUE(WaitFor([&] { return (d.ReadModemStatus(255) & kRingTrailingEdge) != 0; }));
}

TEST_F(Line, FlowControlMarksAreChecked) {
  ASSERT_EQ(d.Open(4096, 8192), 0);
  // Refused because the resume mark, 4000, lies above the stop mark, 3000. The next call fails
  // because 9000 is more than the 8192-byte input buffer.
  EXPECT_EQ(d.SetHardwareFlow(3000, 4000, 2), ecBadArgument);
  EXPECT_EQ(d.SetHardwareFlow(9000, 100, 2), ecBadArgument);
  EXPECT_EQ(d.SetSoftwareFlow(3000, 4000, 3), ecBadArgument);
  ASSERT_EQ(d.SetHardwareFlow(7000, 800, 2 | 8), 0);
  TFxDCB dcb = d.DeviceState();
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_HANDSHAKE);
  EXPECT_TRUE(dcb.fOutxCtsFlow);
  // XoffLim counts the free space left when the sender is stopped: 8192 - 7000 = 1192. XonLim is
  // the number of waiting bytes at which it may go on, so 800 is stored as it is.
  EXPECT_EQ(dcb.XoffLim, 8192 - 7000);
  EXPECT_EQ(dcb.XonLim, 800);
  ASSERT_EQ(d.SetSoftwareFlow(6000, 2000, 3), 0);
  uint32_t hw, sw;
  uint8_t xon, xoff;
  ASSERT_EQ(d.GetFlowOptions(hw, sw, xon, xoff), 0);
  // Hardware flow stays on when software flow is added. Both are in effect until ClearSoftwareFlow
  // takes one away.
  EXPECT_EQ(hw, 2u | 8u);
  EXPECT_EQ(sw, 3u);
  // 17 and 19 are the usual XON and XOFF characters, DC1 and DC3.
  EXPECT_EQ(xon, 17);
  EXPECT_EQ(xoff, 19);
  ASSERT_EQ(d.ClearSoftwareFlow(), 0);
  ASSERT_EQ(d.GetFlowOptions(hw, sw, xon, xoff), 0);
  EXPECT_EQ(sw, 0u);
}

TEST_F(Line, ALineUnderHandshakeIsNotSet) {
  ASSERT_EQ(d.Open(4096, 4096, kOpenDtrHandshake | kOpenRaiseRts), 0);
  // The open may have sent escapes of its own, so only the growth after this point counts.
  size_t escapes = d.Escapes().size();
  EXPECT_EQ(d.SetDTRLine(1), 1);
  // RTS is free to be set, but DTR is under handshake. The call is refused before either line
  // changes, so the two are not left half set.
  EXPECT_EQ(d.SetModemLines(0, 0), 1);
  EXPECT_EQ(d.Escapes().size(), escapes) << "neither DTR nor RTS was touched";
  EXPECT_EQ(d.SetRTSLine(0), 0);
  EXPECT_EQ(d.Escapes().back(), CLRRTS);
  EXPECT_FALSE(d.RTSState());
}

}  // namespace
}  // namespace ov::faxengine
