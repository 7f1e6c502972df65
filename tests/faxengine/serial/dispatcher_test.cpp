// The dispatcher over a pseudo-terminal pair: its threads, both rings with
// wrap-around and a full input ring, open errors, and closing while
// handlers run or are blocked.
#include "faxengine/serial/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "faxengine/base/fx_errors.h"
#include "faxengine/serial/serial_device.h"
#include "platform/messages.h"
#include "platform/serial.h"
#include "tests/support/pty_io.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_thread.h"

namespace ov::faxengine {
namespace {

using namespace std::chrono_literals;

// Fills a string from a linear congruential generator, taking bits 16 to 23 of each state. The
// same size and seed give the same bytes again, so a lost, doubled or swapped byte shows up in a
// plain string comparison.
std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Waits for `pred` while pumping this thread's messages; false on time-out.
bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 5000) { return platform::PumpMessagesUntil(pred, ms); }

// Waits for `pred` without pumping (so a window of this thread is not served).
bool WaitWithoutPumping(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // The predicate is checked before the clock, so it runs at least once even with a limit of zero.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns the pseudo-terminal pair and a dispatcher for its slave end. `pty` is declared before `d`,
// so the dispatcher is destroyed first, while its device still exists.
class DispatcherPty : public ::testing::Test {
 protected:
  // Asks for 4096 bytes of input, yet the input ring holds kInputRingSize whatever is asked here;
  // the tests on a full ring rely on that.
  int32_t Open(uint32_t outSize = 4096) {
    return d->OpenDevice(pty.SlavePath(), 19200, kOpenRaiseDtr | kOpenRaiseRts, outSize, 4096, 1, 8, 0);
  }
  // Reads `n` bytes from the input ring, waiting for them at most 10 s.
  std::string ReadBytes(size_t n) {
    // The predicate empties the ring on each call and stops at `n`, leaving later bytes unread. On
    // a time-out the bytes read so far are returned, so the caller's comparison fails with a
    // visible difference.
    std::string out;
    WaitFor(
        [&] {
          uint8_t b;
          while (out.size() < n && d->ReadByte(b) == 0) out.push_back(static_cast<char>(b));
          return out.size() >= n;
        },
        10000);
    return out;
  }

  test::PtyPair pty;
  std::unique_ptr<TFxWin32Dispatcher> d = std::make_unique<TFxWin32Dispatcher>(nullptr);
};

TEST_F(DispatcherPty, OpensWithThreeThreadsAndClosesWithoutThem) {
  ASSERT_EQ(Open(), 0);
  EXPECT_TRUE(d->IsOpen());
  EXPECT_TRUE(d->Started());
  EXPECT_EQ(d->RunningThreads(), 3);
  EXPECT_EQ(pty.SlaveBaud(), 19200) << "the line settings reached the device";
  // Only std::runtime_error is caught. If StartDispatcher returned normally, ADD_FAILURE would
  // report it.
  try {
    d->StartDispatcher();
    ADD_FAILURE() << "a second start must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dispatcher already started");
  }
  d->CloseDevice();
  EXPECT_FALSE(d->IsOpen());
  // The count is polled because the threads may still be ending when CloseDevice returns.
  EXPECT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }));
  EXPECT_FALSE(d->Started());
  // A port that is still open refuses a second open with "in use", so this open succeeds only if
  // the dispatcher let go of it.
  platform::SerialDevice again;
  platform::SerialError err;
  EXPECT_TRUE(again.Open(pty.SlavePath(), &err)) << "closing gives the device back: " << err.reason;
}

TEST_F(DispatcherPty, MovesBytesBothWaysInOrderAcrossRingWraps) {
  ASSERT_EQ(Open(1000), 0);
  // In: 30000 bytes through the 8192-byte ring, sent while we read.
  const std::string in = Pattern(30000, 7);
  // Sending needs its own thread: 30000 bytes are more than the ring holds, so a send on this
  // thread could stall before the first read. 30000 / 8192 is more than 3, so the ring wraps at
  // least three times.
  test::TestThread sender([&] { test::SendAll(pty, in, 20s); });
  EXPECT_EQ(ReadBytes(in.size()), in);

  // Out: 7000 bytes through a 1000-byte output buffer, in blocks of 700.
  const std::string out = Pattern(7000, 9);
  std::string received;
  // `received` is written on the other thread and has no lock. It may be read only after
  // receiver.WaitFor() below.
  test::TestThread receiver([&] { received = test::ReceiveBytes(pty, out.size(), 20s); });
  // 700 does not divide 1000, so blocks cross the end of the buffer: the second one puts 300 bytes
  // up to the end and 400 at the start. Each block waits for its room first, since a block that
  // does not fit is refused.
  for (size_t at = 0; at < out.size(); at += 700) {
    ASSERT_TRUE(WaitFor([&] { return d->OutputFree() >= 700; })) << "output drained";
    ASSERT_EQ(d->WriteBlock(out.data() + at, 700), 0);
  }
  receiver.WaitFor();
  EXPECT_EQ(received, out);
}

TEST_F(DispatcherPty, AFullInputRingStopsFillingUntilABytesIsRead) {
  ASSERT_EQ(Open(), 0);
  // 9000 bytes are 808 more than the ring takes, so the surplus has to wait outside it.
  const std::string in = Pattern(9000, 3);
  ASSERT_TRUE(test::SendAll(pty, in));
  ASSERT_TRUE(WaitFor([&] { return d->InputCount() == kInputRingSize; }));
  EXPECT_TRUE(d->DataWaiting());
  std::this_thread::sleep_for(150ms);  // three polls of the dispatch thread
  EXPECT_EQ(d->InputCount(), kInputRingSize);
  uint8_t b;
  // Peek positions count from 1, so position kInputRingSize is the newest byte in the full ring,
  // at index kInputRingSize - 1 of the pattern.
  ASSERT_EQ(d->PeekByte(b, kInputRingSize), 0);
  EXPECT_EQ(b, static_cast<uint8_t>(in[kInputRingSize - 1]));
  // Reading makes room, and the rest arrives after the bytes already there.
  EXPECT_EQ(ReadBytes(in.size()), in);
}

TEST_F(DispatcherPty, AFillWrapsAtTheEndOfTheRing) {
  ASSERT_EQ(Open(), 0);
  const std::string in = Pattern(8500, 5);
  // The first part is sent alone and awaited, so that the head stands at a known place before the
  // tail is moved.
  ASSERT_TRUE(test::SendAll(pty, in.substr(0, 8000)));
  ASSERT_TRUE(WaitFor([&] { return d->InputCount() == 8000; }));
  ASSERT_EQ(ReadBytes(1000), in.substr(0, 1000));
  // Head at 8000, tail at 1000: 500 bytes go 192 to the end and 308 to the start.
  ASSERT_TRUE(test::SendAll(pty, in.substr(8000)));
  // 8000 - 1000 + 500 = 7500 unread bytes. Reading them crosses the end as well: 7192 from offset
  // 1000 to the end, then 308 from the start.
  ASSERT_TRUE(WaitFor([&] { return d->InputCount() == 7500; }));
  EXPECT_EQ(ReadBytes(7500), in.substr(1000));
  EXPECT_FALSE(d->DataWaiting());
}

TEST_F(DispatcherPty, PeekAndReadBeyondTheUnreadBytesFail) {
  ASSERT_EQ(Open(), 0);
  uint8_t b = 0;
  EXPECT_EQ(d->ReadByte(b), ecBufferIsEmpty);
  ASSERT_TRUE(test::SendAll(pty, "AB"));
  ASSERT_TRUE(WaitFor([&] { return d->InputCount() == 2; }));
  // Position 1 would be 'A', position 2 is 'B', and position 3 lies past the last unread byte.
  ASSERT_EQ(d->PeekByte(b, 2), 0);
  EXPECT_EQ(b, 'B');
  EXPECT_EQ(d->PeekByte(b, 3), ecBufferIsEmpty);
  EXPECT_EQ(d->InputCount(), 2u) << "a failed peek leaves the ring";
  ASSERT_EQ(d->FlushInput(), 0);
  EXPECT_FALSE(d->DataWaiting());
}

// Two of the cases share the code -2, so the reason text is what tells them apart. `holder` keeps
// the busy port open during the whole loop.
TEST(DispatcherOpen, ErrorsGiveTheSystemCodeAndTheReason) {
  test::TempDir dir;
  test::WriteFile(dir / "file", "x");
  test::PtyPair busy;
  platform::SerialDevice holder;
  platform::SerialError err;
  ASSERT_TRUE(holder.Open(busy.SlavePath(), &err));
  struct Case {
    const char* name;
    std::string path;
    int32_t code;
    const char* says;
  } cases[] = {
      {"missing device", "/dev/ttyNoSuchPort", -2, "No such file"},
      {"device in use", busy.SlavePath(), -5, "in use"},
      {"not a serial device", dir / "file", -2, "not a serial device"},
  };
  for (const auto& c : cases) {
    // A new dispatcher for each case, so a reason left over from the case before cannot satisfy
    // the check.
    TFxWin32Dispatcher d(nullptr);
    EXPECT_EQ(d.OpenDevice(c.path, 19200, 3, 4096, 4096, 1, 8, 0), c.code) << c.name;
    EXPECT_NE(d.OpenFailureReason().find(c.says), std::string::npos) << c.name << ": " << d.OpenFailureReason();
    EXPECT_FALSE(d.IsOpen()) << c.name;
    EXPECT_EQ(d.RunningThreads(), 0) << c.name;
  }
}

// With a handle of 0 there is no device to take over, and the open reports ecCommNotOpen.
TEST(DispatcherOpen, AHandedOverDeviceWithoutHandleFails) {
  TFxTAPI32Dispatcher d(nullptr, 0);
  EXPECT_EQ(d.OpenDevice("", 19200, 3, 4096, 4096, 1, 8, 0), ecCommNotOpen);
  EXPECT_FALSE(d.IsOpen());
}

TEST(DispatcherList, AFreedHandleIsTakenByTheNextDispatcher) {
  auto a = std::make_unique<TFxWin32Dispatcher>(nullptr);
  auto b = std::make_unique<TFxWin32Dispatcher>(nullptr);
  // Counted with both dispatchers alive. Valid handles lie below this count, so `slots` itself and
  // -1 find nothing.
  int32_t slots = DispatcherListCount();
  int32_t handleOfA = a->Handle();
  EXPECT_NE(handleOfA, b->Handle());
  // The lookups run under the list lock, which keeps the list from changing between them.
  LockDispatcherList();
  EXPECT_EQ(DispatcherOfHandle(handleOfA), a.get());
  EXPECT_EQ(DispatcherOfHandle(slots), nullptr);
  EXPECT_EQ(DispatcherOfHandle(-1), nullptr);
  UnlockDispatcherList();
  a.reset();
  TFxWin32Dispatcher c(nullptr);
  // `b` still holds its slot, so `c` can only reuse the one `a` left or add a new one. The
  // unchanged count shows that the list did not grow.
  EXPECT_EQ(c.Handle(), handleOfA);
  EXPECT_EQ(DispatcherListCount(), slots);
}

TEST(DispatcherUserData, OnlySlotsOneToThreeExist) {
  TFxWin32Dispatcher d(nullptr);
  int x = 0;
  void* got = nullptr;
  EXPECT_EQ(d.SetUserData(&x, 0), ecBadArgument);
  EXPECT_EQ(d.SetUserData(&x, 4), ecBadArgument);
  EXPECT_EQ(d.GetUserData(got, 4), ecBadArgument);
  ASSERT_EQ(d.SetUserData(&x, 2), 0);
  ASSERT_EQ(d.GetUserData(got, 2), 0);
  EXPECT_EQ(got, &x);
  // An unset slot is read successfully as null. `got` still points to `x` before this call, so the
  // null must come from the call itself.
  ASSERT_EQ(d.GetUserData(got, 1), 0);
  EXPECT_EQ(got, nullptr);
}

// ---------------------------------------------------------------------------
// Closing while handlers run

// What the procedure handlers of these tests see and do; one test at a time.
struct HandlerProbe {
  // The handlers write these fields on the dispatch thread while the test thread reads them, hence
  // the atomics.
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  platform::Event release{true};
  TFxBaseDispatcher* dispatcher = nullptr;
  // Starts at 1, which differs from the success code 0, so a 0 in the test proves that the peek
  // was made after the close.
  std::atomic<int32_t> peekAfterClose{1};
  std::atomic<uint32_t> countAfterClose{0};
};
// Procedure handlers are plain function pointers and cannot capture, so they reach the fixture's
// probe through this global.
HandlerProbe* probe = nullptr;

// Sets `entered` before it waits, so a test that sees the flag knows the pass is held up here. The
// wait ends after 10 s at the latest, so a failing test does not hang for good.
void BlockingHandler(uint32_t, platform::WPARAM, platform::LPARAM) {
  ++probe->calls;
  probe->entered = true;
  platform::WaitForSingleObject(probe->release, 10000);
}

// Closes the device from within a handler pass, then uses the ring on the same thread.
void ClosingHandler(uint32_t, platform::WPARAM, platform::LPARAM) {
  ++probe->calls;
  probe->dispatcher->CloseDevice();
  // The pass is not over: the ring must still be there.
  uint8_t b;
  probe->peekAfterClose = probe->dispatcher->PeekByte(b, 1);
  probe->countAfterClose = probe->dispatcher->InputCount();
}

void ThrowingHandler(uint32_t, platform::WPARAM, platform::LPARAM) {
  ++probe->calls;
  throw std::runtime_error("handler failed");
}

// Opens the port with an avail length of 1, so a single received byte is enough to start a handler
// pass.
class DispatcherClose : public DispatcherPty {
 protected:
  void SetUp() override {
    probe = &probe_;
    probe_.dispatcher = d.get();
    ASSERT_EQ(Open(), 0);
    d->SetAvailLength(1);
  }
  void TearDown() override {
    // The order matters. The event frees a handler that is still blocked, then the dispatcher
    // goes, and only then is `probe` cleared, because a running handler dereferences it. `d` is
    // reset here because probe_, a member of the derived class, would otherwise be destroyed
    // before it.
    probe_.release.Set();
    d.reset();
    probe = nullptr;
  }
  HandlerProbe probe_;
};

TEST_F(DispatcherClose, WhileAWindowHandlerOfThisThreadIsBeingSent) {
  std::atomic<int> served{0};
  platform::HWND window = platform::CreateMessageWindow([&](platform::HWND, platform::UINT msg, platform::WPARAM,
                                                            platform::LPARAM) -> platform::LRESULT {
    if (msg == kMsgTriggerAvail) ++served;
    return 0;
  });
  d->AddWindowHandler(window);
  // With the flag value 1 the window is sent trigger messages; with 2 it would get none.
  d->UpdateHandlerFlags(1);
  ASSERT_TRUE(test::SendAll(pty, "RING\r\n"));
  // The dispatch thread now waits for this thread to take its message.
  ASSERT_TRUE(WaitWithoutPumping([&] { return d->InService(); }));
  d->CloseDevice();
  EXPECT_TRUE(d->ClosePending()) << "a close during a pass is finished by the dispatch thread";
  d.reset();  // pumps: the waiting message is served, the pass ends, the threads end
  EXPECT_EQ(served.load(), 1);
  // The window goes last, so the dispatcher has a live window to send to until it is gone itself.
  platform::DestroyMessageWindow(window);
}

TEST_F(DispatcherClose, WhileAProcedureHandlerIsBlocked) {
  d->AddProcHandler(&BlockingHandler);
  ASSERT_TRUE(test::SendAll(pty, "X"));
  ASSERT_TRUE(WaitWithoutPumping([&] { return probe_.entered.load(); }));
  d->CloseDevice();  // returns at once: the handler still runs
  EXPECT_FALSE(d->IsOpen());
  // The dispatch thread is still inside the blocked handler, so the count cannot be 0 yet.
  EXPECT_EQ(d->RunningThreads() > 0, true);
  probe_.release.Set();
  EXPECT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }));
  EXPECT_EQ(probe_.calls.load(), 1);
}

TEST_F(DispatcherClose, FromInsideAProcedureHandlerKeepsTheBuffersUntilThePassEnds) {
  d->AddProcHandler(&ClosingHandler);
  ASSERT_TRUE(test::SendAll(pty, "OK"));
  // Once no thread runs, the handler has returned and the probe's values are final.
  ASSERT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }));
  EXPECT_EQ(probe_.calls.load(), 1);
  EXPECT_EQ(probe_.peekAfterClose.load(), 0);
  EXPECT_GE(probe_.countAfterClose.load(), 1u);
  EXPECT_FALSE(d->IsOpen());
  EXPECT_EQ(d->InputCount(), 0u) << "released after the pass";
}

TEST_F(DispatcherClose, AHandlerThatThrowsEndsItsThreadAndTheCountStillReachesZero) {
  d->AddProcHandler(&ThrowingHandler);
  ASSERT_TRUE(test::SendAll(pty, "X"));
  // Of the three threads only the dispatch thread is gone. An avail handler that throws ends it,
  // unlike a timer handler, whose exception is logged and ignored.
  ASSERT_TRUE(WaitFor([&] { return d->RunningThreads() == 2; })) << "the dispatch thread ended";
  EXPECT_FALSE(d->InService()) << "the pass was ended";
  d->CloseDevice();
  EXPECT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }));
}

TEST_F(DispatcherClose, UnderTrafficWithLoggingOn) {
  ASSERT_EQ(d->InitLogging(100000), 0);
  ASSERT_EQ(d->InitTracing(10000), 0);
  std::atomic<bool> stop{false};
  // The 100 ms limit on each send lets the loop see `stop` even when nobody reads the line any
  // more.
  test::TestThread blaster([&] {
    const std::string chunk = Pattern(512);
    while (!stop.load()) test::SendAll(pty, chunk, 100ms);
  });
  test::TestThread writer([&] {
    // Goes on writing after the close, so the result of WriteText is not checked.
    while (!stop.load()) {
      d->WriteText("AT\r");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  d->CloseDevice();
  // Set after CloseDevice, so both threads are still busy while the device is closing.
  stop = true;
  writer.WaitFor();
  blaster.WaitFor();
  EXPECT_TRUE(WaitFor([&] { return d->RunningThreads() == 0; }));
}

}  // namespace
}  // namespace ov::faxengine
