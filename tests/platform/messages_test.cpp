/*
 * Tests message windows and queues that belong to threads: a window's handler runs on the thread
 * that created it, when that thread pumps messages or waits in a send of its own. Sends wait for
 * the handler's result, while posts are queued and may carry a heap block that must be freed
 * exactly once, whatever becomes of the message. The tests pair the main thread with a worker and
 * use events and atomic flags to fix the order of steps. Limits of a few seconds turn a deadlock
 * into a failure instead of a hang.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <climits>
#include <memory>

#include "platform/sync.h"
#include "tests/support/test_thread.h"

namespace ov::platform {
namespace {

using test::TestThread;

constexpr UINT kMsgPing = WM_APP + 1;
constexpr UINT kMsgBlock = WM_APP + 2;

// Counts live blocks, so a test sees a leak or a double free directly.
struct Block {
  // Atomic because blocks can be freed on a thread other than the one that made them.
  static inline std::atomic<int> live{0};
  Block() { ++live; }
  ~Block() { --live; }
  int payload = 0;
};

// Remembers the windows a test makes, destroys them afterwards, empties the main thread's queue
// and then requires that no block is left. Destroying a window the test has already destroyed
// merely returns false.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { Block::live = 0; }
  void TearDown() override {
    for (HWND h : windows_) DestroyMessageWindow(h);
    MSG m;
    while (PeekMessage(m)) DispatchMessage(m);
    EXPECT_EQ(Block::live, 0) << "a posted block was leaked";
  }
  HWND MakeWindow(WindowProc proc) {
    HWND h = CreateMessageWindow(std::move(proc));
    windows_.push_back(h);
    return h;
  }
  std::vector<HWND> windows_;
};

TEST_F(MessagesTest, SendFromAWorkerIsServedOnTheOwnerThreadWhilePumping) {
  const ThreadId mainId = CurrentThreadId();
  std::atomic<ThreadId> ranOn{0};
  // The handler answers 42 only if both extreme values arrive uncut; a parameter narrowed to 32
  // bits on the way would give -1.
  HWND w = MakeWindow([&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    ranOn = CurrentThreadId();
    return msg == kMsgPing && wp == UINTPTR_MAX && lp == INTPTR_MIN ? 42 : -1;
  });
  EXPECT_EQ(GetWindowThreadId(w), mainId);
  std::atomic<bool> done{false};
  bool ok = false;
  LRESULT result = 0;
  TestThread worker([&] {
    ok = SendMessageTimeout(w, kMsgPing, UINTPTR_MAX, INTPTR_MIN, SMTO_ABORTIFHUNG | SMTO_BLOCK, 5000, &result);
    done = true;
  });
  // The main thread must pump here, or the worker's send would wait out its 5 seconds. The worker
  // sets done last, so once it is seen, ok and result can be read.
  ASSERT_TRUE(PumpMessagesUntil([&] { return done.load(); }, 10000));
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, 42);  // pointer-sized parameters arrive whole
  EXPECT_EQ(ranOn, mainId);
}

TEST_F(MessagesTest, AHandlerKnowsWhichThreadWaitsForItsSend) {
  const ThreadId mainId = CurrentThreadId();
  std::atomic<ThreadId> workerId{0};
  // Both flags start as the opposite of what is expected, so a handler that never ran would fail
  // the test.
  bool duringFromWorker = false, duringFromMain = true;
  HWND w = MakeWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    duringFromWorker = InSendMessageFrom(workerId);
    duringFromMain = InSendMessageFrom(mainId);
    return 0;
  });
  std::atomic<bool> done{false};
  TestThread worker([&] {
    // Stored before the send, because the handler compares the waiting thread with this id.
    workerId = CurrentThreadId();
    LRESULT r = 0;
    SendMessageTimeout(w, kMsgPing, 0, 0, SMTO_NORMAL, 5000, &r);
    done = true;
  });
  ASSERT_TRUE(PumpMessagesUntil([&] { return done.load(); }, 10000));
  EXPECT_TRUE(duringFromWorker);
  EXPECT_FALSE(duringFromMain) << "the serving thread sent nothing";
  EXPECT_FALSE(InSendMessageFrom(workerId)) << "the send was served";
}

TEST_F(MessagesTest, SendTimesOutWhenTheOwnerIsNotPumpingAndIsWithdrawn) {
  int calls = 0;
  HWND w = MakeWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++calls; });
  // The starting values differ from the expected ones, so the checks show that the timed-out call
  // itself reported failure and set the result to 0.
  bool ok = true;
  LRESULT result = -1;
  {
    TestThread worker([&] { ok = SendMessageTimeout(w, kMsgPing, 0, 0, SMTO_NORMAL, 100, &result); });
  }  // the main thread only waits for the worker here: it does not pump
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, 0);
  MSG m;
  while (PeekMessage(m)) DispatchMessage(m);
  EXPECT_EQ(calls, 0) << "a timed-out send must not run late";
}

// Each thread sends to the other's window at the same moment and pumps only
// after its own send has returned, so the first send to finish was served by
// a thread blocked in its own send.
TEST_F(MessagesTest, ThreadsSendingToEachOtherDoNotDeadlock) {
  HWND mainWindow = MakeWindow([](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT { return wp + 1; });
  EventPtr ready = CreateEvent("", true);
  EventPtr go = CreateEvent("", true);
  std::atomic<HWND> workerWindow{0};
  std::atomic<bool> mainDone{false}, workerDone{false};
  bool workerOk = false;
  LRESULT workerResult = 0;
  TestThread worker([&] {
    workerWindow = CreateMessageWindow([](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT { return wp * 10; });
    ready->Set();
    WaitForSingleObject(*go, 5000);
    workerOk = SendMessageTimeout(mainWindow, kMsgPing, 1, 0, SMTO_NORMAL, 5000, &workerResult);
    workerDone = true;
    // Keeps serving until the main thread's send has returned; destroying the window earlier could
    // make that send fail.
    PumpMessagesUntil([&] { return mainDone.load(); }, 5000);
    DestroyMessageWindow(workerWindow);
  });
  // The worker's window handle is valid only after this event, so the main thread must not send
  // before it.
  ASSERT_EQ(WaitForSingleObject(*ready, 5000), WAIT_OBJECT_0);
  go->Set();
  LRESULT mainResult = 0;
  bool mainOk = SendMessageTimeout(workerWindow, kMsgPing, 7, 0, SMTO_NORMAL, 5000, &mainResult);
  mainDone = true;
  PumpMessagesUntil([&] { return workerDone.load(); }, 5000);
  // The worker's results are plain variables, so they are read only after the thread has ended.
  worker.WaitFor();
  EXPECT_TRUE(mainOk);
  EXPECT_EQ(mainResult, 70);
  EXPECT_TRUE(workerOk);
  EXPECT_EQ(workerResult, 2);
}

// A handler that sends back to the caller's window while the caller waits.
TEST_F(MessagesTest, NestedSendBackToTheWaitingSenderIsServed) {
  HWND mainWindow = MakeWindow([](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT { return wp + 100; });
  std::atomic<HWND> workerWindow{0};
  EventPtr ready = CreateEvent("", true);
  TestThread worker([&] {
    workerWindow = CreateMessageWindow([&](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT {
      // The inner send targets the main thread, which is itself waiting in a send. It is served
      // there: 1 + 100 = 101, doubled here to 202.
      return SendMessage(mainWindow, kMsgPing, wp, 0) * 2;
    });
    ready->Set();
    RunMessageLoop();
    DestroyMessageWindow(workerWindow);
  });
  ASSERT_EQ(WaitForSingleObject(*ready, 5000), WAIT_OBJECT_0);
  LRESULT r = 0;
  EXPECT_TRUE(SendMessageTimeout(workerWindow, kMsgPing, 1, 0, SMTO_NORMAL, 5000, &r));
  EXPECT_EQ(r, 202);
  // Ends the worker's message loop, so the worker can destroy its window and finish.
  EXPECT_TRUE(PostThreadMessage(worker.ThreadID(), WM_QUIT, 0, 0));
}

TEST_F(MessagesTest, PostToADestroyedWindowFailsAndTheBlockIsFreed) {
  HWND w = MakeWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  ASSERT_TRUE(DestroyMessageWindow(w));
  EXPECT_FALSE(IsWindow(w));
  // The failed post still takes ownership of the block and frees it, so the caller has nothing to
  // clean up.
  EXPECT_FALSE(PostMessageOwned(w, kMsgBlock, 0, std::make_unique<Block>()));
  EXPECT_EQ(Block::live, 0);
  EXPECT_FALSE(PostMessage(0, kMsgBlock, 0, 0));
  EXPECT_FALSE(DestroyMessageWindow(w));
  LRESULT r = 5;
  EXPECT_FALSE(SendMessageTimeout(w, kMsgPing, 0, 0, SMTO_NORMAL, 100, &r));
  EXPECT_EQ(SendMessage(w, kMsgPing, 0, 0), 0);
}

TEST_F(MessagesTest, ReceiverOwnsDeliveredBlocksAndBlocksOfADestroyedWindowAreDropped) {
  int seen = 0;
  HWND keep = MakeWindow([&](HWND, UINT msg, WPARAM, LPARAM lp) -> LRESULT {
    // TakeBlock hands the block over as an owning temporary, which frees it at the end of the
    // statement. The payloads 1, 2 and 3 add up to the 6 checked below.
    if (msg == kMsgBlock) seen += TakeBlock<Block>(lp)->payload;
    return 0;
  });
  HWND gone = MakeWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    ADD_FAILURE() << "handler of a destroyed window ran";
    return 0;
  });
  for (int i = 1; i <= 3; ++i) {
    auto b = std::make_unique<Block>();
    b->payload = i;
    ASSERT_TRUE(PostMessageOwned(keep, kMsgBlock, 0, std::move(b)));
    ASSERT_TRUE(PostMessageOwned(gone, kMsgBlock, 0, std::make_unique<Block>()));
  }
  EXPECT_EQ(Block::live, 6);
  DestroyMessageWindow(gone);
  EXPECT_EQ(Block::live, 3);  // dropped at once, not at the next pump
  MSG m;
  while (PeekMessage(m)) DispatchMessage(m);
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(Block::live, 0);
  // A thread message that reaches DispatchMessage is dropped too.
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), kMsgBlock, 0, reinterpret_cast<LPARAM>(new Block),
                                &DeleteBlock<Block>));
  ASSERT_TRUE(PeekMessage(m));
  EXPECT_EQ(m.hwnd, 0u);
  DispatchMessage(m);
  EXPECT_EQ(Block::live, 0);
}

TEST_F(MessagesTest, AnEndingThreadTakesItsWindowsAndFreesWhatWasQueued) {
  std::atomic<HWND> w{0};
  EventPtr made = CreateEvent("", true);
  EventPtr leave = CreateEvent("", true);
  ThreadId id;
  {
    TestThread worker([&] {
      w = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
      made->Set();
      WaitForSingleObject(*leave, 5000);  // never pumps
    });
    id = worker.ThreadID();
    ASSERT_EQ(WaitForSingleObject(*made, 5000), WAIT_OBJECT_0);
    // One block is queued for the window and one for the thread itself. The worker never pumps, so
    // both are still waiting when it ends, and its ending must free them.
    ASSERT_TRUE(PostMessageOwned(w, kMsgBlock, 0, std::make_unique<Block>()));
    ASSERT_TRUE(PostThreadMessage(id, kMsgBlock, 0, reinterpret_cast<LPARAM>(new Block), &DeleteBlock<Block>));
    EXPECT_EQ(Block::live, 2);
    leave->Set();
  }
  EXPECT_EQ(Block::live, 0);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostThreadMessage(id, kMsgPing, 0, 0));
}

// The queue exists as soon as the thread object does, so messages posted before the start aren't
// lost. GetMessage returns false on WM_QUIT, which ends the loop after the first message was read.
TEST_F(MessagesTest, ASuspendedThreadAlreadyTakesThreadMessages) {
  std::atomic<WPARAM> got{0};
  TestThread worker(
      [&] {
        MSG m;
        while (GetMessage(m)) got = m.wParam;
      },
      /*start=*/false);
  ASSERT_TRUE(PostThreadMessage(worker.ThreadID(), kMsgPing, 9, 0));
  ASSERT_TRUE(PostThreadMessage(worker.ThreadID(), WM_QUIT, 0, 0));
  worker.Start();
  worker.WaitFor();
  EXPECT_EQ(got, 9u);
}

TEST_F(MessagesTest, AFullQueueRefusesPosts) {
  HWND w = MakeWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  for (std::size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(PostMessage(w, kMsgPing, 0, 0));
  // With the queue full the post is refused, and the block is freed just as for a destroyed
  // window.
  EXPECT_FALSE(PostMessageOwned(w, kMsgBlock, 0, std::make_unique<Block>()));
  EXPECT_EQ(Block::live, 0);
}

TEST_F(MessagesTest, TimersPostTheirTicksWithAtMostOnePending) {
  int ticks = 0;
  HWND w = MakeWindow([&](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
    if (msg == WM_TIMER && wp == 7) ++ticks;
    return 0;
  });
  ASSERT_EQ(SetTimer(w, 7, 5), 7u);
  ASSERT_TRUE(PumpMessagesUntil([&] { return ticks >= 3; }, 5000));
  // Without pumping, ticks do not pile up; a killed timer posts no more.
  SleepMs(100);
  EXPECT_TRUE(KillTimer(w, 7));
  EXPECT_FALSE(KillTimer(w, 7));
  int queued = 0;
  MSG m;
  while (PeekMessage(m)) queued += m.message == WM_TIMER;
  // 100 ms at a 5 ms period is about 20 ticks, yet just one is waiting. Killing the timer doesn't
  // take back a tick already queued.
  EXPECT_EQ(queued, 1);
  SleepMs(30);
  // Several periods later nothing has arrived, so the killed timer is really off.
  EXPECT_FALSE(PeekMessage(m));
  EXPECT_EQ(SetTimer(0xDEAD, 1, 10), 0u);
}

TEST_F(MessagesTest, EventFdSignalsWorkForTheOwnersLoop) {
  // The descriptor lets a foreign event loop wait for messages with poll; asking again on the same
  // thread returns the same one.
  int fd = MessageQueueEventFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(MessageQueueEventFd(), fd);
  int calls = 0;
  HWND w = MakeWindow([&](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++calls; });
  auto readable = [fd](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  };
  // Empties the queue first, so that a signal seen later can only come from the post under test.
  ProcessPendingMessages();
  EXPECT_FALSE(readable(0));
  { TestThread poster([&] { PostMessage(w, kMsgPing, 0, 0); }); }
  EXPECT_TRUE(readable(5000));
  EXPECT_TRUE(ProcessPendingMessages());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(readable(0));
  PostQuitMessage(3);
  // A quit request also wakes the loop. ProcessPendingMessages then returns false and hands over
  // the exit code.
  EXPECT_TRUE(readable(0));
  int code = 0;
  EXPECT_FALSE(ProcessPendingMessages(&code));
  EXPECT_EQ(code, 3);
}

TEST_F(MessagesTest, QuitComesAfterPostedMessagesAndEndsTheLoop) {
  std::vector<WPARAM> order;
  HWND w = MakeWindow([&](HWND, UINT, WPARAM wp, LPARAM) -> LRESULT {
    order.push_back(wp);
    return 0;
  });
  PostMessage(w, kMsgPing, 1, 0);
  PostQuitMessage(5);
  PostMessage(w, kMsgPing, 2, 0);
  // The quit was requested between the two posts, but both are delivered before the loop returns
  // its code.
  EXPECT_EQ(RunMessageLoop(), 5);
  EXPECT_EQ(order, (std::vector<WPARAM>{1, 2}));
  // The test pump puts a quit back for the loop further out.
  PostQuitMessage(6);
  // The condition is never true, so the pump returns false. The quit it met must still be in the
  // queue, with its code 6, for the check below.
  EXPECT_FALSE(PumpMessagesUntil([] { return false; }, 1000));
  MSG m;
  ASSERT_TRUE(PeekMessage(m));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 6u);
}

}  // namespace
}  // namespace ov::platform
