/*
 * Checks hidden message windows that several threads create at the same moment. A message sent
 * from the test thread is handled on the thread that allocated the window, and the handler's
 * Result travels back as the return value of SendMessage. HiddenWindowCount is compared with its
 * value at the start of each test, so windows that already existed do not disturb the result.
 */
#include "foundation/utils/hidden_windows.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync.h"
#include "tests/support/test_thread.h"

namespace ov::foundation {
namespace {

using platform::HWND;

constexpr platform::UINT kAsk = platform::WM_APP + 10;

TEST(HiddenWindows, TwoThreadsAllocateAtOnceAndEachServesItsOwn) {
  const int32_t before = HiddenWindowCount();
  platform::EventPtr go = platform::CreateEvent("", true);
  std::atomic<HWND> windows[2] = {0, 0};
  std::atomic<platform::ThreadId> servedBy[2] = {0, 0};
  std::atomic<int> made{0};
  std::atomic<bool> stop{false};
  auto body = [&](int i) {
    platform::WaitForSingleObject(*go, 5000);
    windows[i] = ThreadSafeAllocateHWnd([&, i](TMessage& m) {
      servedBy[i] = platform::CurrentThreadId();
      // Both the parameter and the window's index go into the answer, so 4 gives 40 from window 0
      // and 41 from window 1, and mixed-up handlers would show.
      m.Result = static_cast<platform::LRESULT>(m.WParam) * 10 + i;
    });
    ++made;
    // A message from another thread is answered only while this one pumps, so the worker keeps
    // pumping until the test has asked its questions.
    platform::PumpMessagesUntil([&] { return stop.load(); }, 10000);
    ThreadSafeDeallocateHWnd(windows[i]);
  };
  test::TestThread a([&] { body(0); }), b([&] { body(1); });
  // One Set releases both threads, which brings their allocations close together.
  go->Set();
  for (int i = 0; i < 1000 && made < 2; ++i) platform::SleepMs(5);
  ASSERT_EQ(made, 2);
  EXPECT_EQ(HiddenWindowCount(), before + 2);
  EXPECT_NE(windows[0], windows[1]);
  // The handler's result goes back to the sender.
  EXPECT_EQ(platform::SendMessage(windows[0], kAsk, 4, 0), 40);
  EXPECT_EQ(platform::SendMessage(windows[1], kAsk, 4, 0), 41);
  // SendMessage returned only after the handler had run, so servedBy is already written here.
  EXPECT_EQ(servedBy[0], a.ThreadID());
  EXPECT_EQ(servedBy[1], b.ThreadID());
  stop = true;
  // The workers release their windows on the way out, so the count is final only after both have
  // ended.
  a.WaitFor();
  b.WaitFor();
  EXPECT_EQ(HiddenWindowCount(), before);
}

TEST(HiddenWindows, ReleaseRules) {
  const int32_t before = HiddenWindowCount();
  ThreadSafeDeallocateHWnd(0);
  EXPECT_EQ(HiddenWindowCount(), before);
  HWND w = ThreadSafeAllocateHWnd(nullptr);  // no handler: every answer is 0
  EXPECT_EQ(platform::SendMessage(w, kAsk, 4, 0), 0);
  EXPECT_EQ(HiddenWindowCount(), before + 1);
  ThreadSafeDeallocateHWnd(w);
  EXPECT_FALSE(platform::IsWindow(w));
  EXPECT_EQ(HiddenWindowCount(), before);
  // Allocating again after the count went back works as the first time.
  HWND again = ThreadSafeAllocateHWnd([](TMessage& m) { m.Result = 7; });
  EXPECT_EQ(platform::SendMessage(again, kAsk, 0, 0), 7);
  ThreadSafeDeallocateHWnd(again);
  EXPECT_EQ(HiddenWindowCount(), before);
}

}  // namespace
}  // namespace ov::foundation
