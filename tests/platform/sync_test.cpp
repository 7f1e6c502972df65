/*
 * Checks events with Win32-style waits, a reentrant lock and a lock for many readers or one
 * writer. Events are either manual-reset, staying set until Reset, or auto-reset, where a
 * successful wait uses up the signal; the waits on several events build on that difference. Tests
 * with a second thread use short sleeps to let it block first, then a long limit for the wait that
 * should succeed.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/test_thread.h"

namespace ov::platform {
namespace {

using test::TestThread;

TEST(Events, ANameThatExistsOpensTheSameEventUnchanged) {
  EventPtr a = CreateEvent("EvtPurgeManualInProgress", true);
  EXPECT_EQ(WaitForSingleObject(*a, 0), WAIT_TIMEOUT);  // created non-signalled
  a->Set();
  // Asks for auto-reset, but the existing event wins: it stays manual-reset and keeps its signal.
  EventPtr b = CreateEvent("EvtPurgeManualInProgress", false);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b->ManualReset());
  EXPECT_TRUE(b->IsSet());
  EXPECT_NE(CreateEvent("evtpurgemanualinprogress", true), a);  // names keep their case
  // An empty name is not shared. Both events live until the comparison is done, so their addresses
  // cannot coincide by reuse.
  EXPECT_NE(CreateEvent("", true), CreateEvent("", true));
}

TEST(Events, ANameIsFreeAgainWhenTheLastHolderLetsGo) {
  EventPtr a = CreateEvent("EvtOnce", true);
  a->Set();
  a.reset();
  // The new event starts unset, so whatever keeps track of the names must not keep the old event
  // alive.
  EXPECT_FALSE(CreateEvent("EvtOnce", true)->IsSet());
}

TEST(Events, AutoResetIsConsumedByOneWaitManualStaysSet) {
  Event autoEvent(false), manual(true);
  autoEvent.Set();
  manual.Set();
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // a zero wait leaves a marker set
  manual.Reset();
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
}

// The shape of the result-hand-over threads: a quit event and 32 per-modem
// events, the index being the modem number.
class QuitAndModemEvents : public ::testing::Test {
 protected:
  // The quit event goes in first and takes index 0, which puts modem n, stored in modems_[n - 1],
  // at index n.
  QuitAndModemEvents() : quit_(false) {
    waits_.push_back(&quit_);
    for (auto& e : modems_) {
      e = std::make_unique<Event>(true);
      waits_.push_back(e.get());
    }
  }
  Event quit_;
  std::unique_ptr<Event> modems_[32];
  std::vector<Event*> waits_;
};

TEST_F(QuitAndModemEvents, ReturnsTheLowestSignalledIndexAndLeavesManualEventsSet) {
  EXPECT_EQ(WaitAny(waits_, 0), WAIT_TIMEOUT);
  modems_[6]->Set();   // modem 7
  modems_[2]->Set();   // modem 3
  modems_[31]->Set();  // modem 32
  // modems_[2] is at index 3, below the 7 and 32 that are also set, and the second wait finds it
  // again because a wait does not reset it.
  EXPECT_EQ(WaitAny(waits_, 1000), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitAny(waits_, 1000), WAIT_OBJECT_0 + 3);
  EXPECT_TRUE(modems_[6]->IsSet());
  modems_[2]->Reset();
  EXPECT_EQ(WaitAny(waits_, 1000), WAIT_OBJECT_0 + 7);
  // Index 0 comes before any modem, so quitting wins even with results pending. Being auto-reset,
  // it is used up by that one wait, and modem 7 is next again.
  quit_.Set();
  EXPECT_EQ(WaitAny(waits_, 1000), WAIT_OBJECT_0);
  EXPECT_FALSE(quit_.IsSet());  // consumed
  EXPECT_EQ(WaitAny(waits_, 1000), WAIT_OBJECT_0 + 7);
  EXPECT_TRUE(modems_[31]->IsSet());
}

TEST_F(QuitAndModemEvents, WakesWhenAnotherThreadSetsAnEvent) {
  TestThread setter([&] {
    SleepMs(30);
    modems_[19]->Set();
  });
  EXPECT_EQ(WaitAny(waits_, 10000), WAIT_OBJECT_0 + 20);
}

TEST(Events, OneSetOfAnAutoResetEventReleasesOneOfTwoWaiters) {
  Event e(false);
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) ++released;
  };
  TestThread a(waiter), b(waiter);
  SleepMs(20);
  e.Set();
  // Waits up to a second for the first release; the 30 ms after it give a wrongly released second
  // waiter time to show up.
  for (int i = 0; i < 500 && released < 1; ++i) SleepMs(2);
  SleepMs(30);
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(e.IsSet());
  // Lets the remaining waiter go, so that both threads end well before their ten-second limit.
  e.Set();
  a.WaitFor();
  b.WaitFor();
  EXPECT_EQ(released, 2);
}

TEST(Events, WaitAllNeedsEveryEventAndConsumesTheAutoResetOnes) {
  Event autoEvent(false), manual(true);
  Event* both[] = {&autoEvent, &manual};
  // Only one of the two is set, so the wait must time out without taking that signal.
  autoEvent.Set();
  EXPECT_EQ(WaitForMultipleObjects(both, true, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(autoEvent.IsSet());  // not consumed by a wait that failed
  manual.Set();
  EXPECT_EQ(WaitForMultipleObjects(both, true, 10), WAIT_OBJECT_0);
  EXPECT_FALSE(autoEvent.IsSet());
  EXPECT_TRUE(manual.IsSet());
}

TEST(Locks, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  // Starts as true, so a false result can only come from the other thread's attempt.
  bool otherGotIt = true;
  { TestThread other([&] { otherGotIt = cs.TryEnter(); }); }
  EXPECT_FALSE(otherGotIt);
  // Entered twice, so it takes two calls to Leave before another thread can get in.
  cs.Leave();
  cs.Leave();
  { TestThread other([&] { otherGotIt = cs.TryEnter(); if (otherGotIt) cs.Leave(); }); }
  EXPECT_TRUE(otherGotIt);
}

TEST(Locks, ReadersShareAndAWriterWaitsForThem) {
  ReadWriteLock rw;
  rw.BeginRead();
  bool secondReader = false;
  { TestThread reader([&] { rw.BeginRead(); secondReader = true; rw.EndRead(); }); }
  EXPECT_TRUE(secondReader);
  // Atomic because it is read while the writer thread is still running.
  std::atomic<bool> wrote{false};
  TestThread writer([&] { rw.BeginWrite(); wrote = true; rw.EndWrite(); });
  SleepMs(30);
  EXPECT_FALSE(wrote);
  rw.EndRead();
  writer.WaitFor();
  EXPECT_TRUE(wrote);
}

}  // namespace
}  // namespace ov::platform
