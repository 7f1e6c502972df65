/*
 * Checks the engine's locking primitives and its millisecond tick counter, mostly with real
 * threads. Waits that must fail have short bounds, while the one event wait that must succeed has
 * a long one. Where the order of two threads matters, promises, flags or joins fix it, so the
 * checks don't rest on sleeping long enough.
 */
#include "dbengine/core/base/synchronisation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <thread>

#include "dbengine/core/base/ticks.h"

namespace ov::dbengine {
namespace {

// A bound for waits that must succeed.
constexpr uint32_t kLongWaitMs = 10000;

TEST(Event, AutoResetsAfterOneWaiterAndTimesOut) {
  TOVDBEvent event;
  EXPECT_EQ(event.WaitFor(10), wrTimeout);
  event.Signal();
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout) << "the wait reset it";

  // The signal may come before or after the new thread starts waiting. Both orders pass, because a
  // signal that nobody has taken stays set until a wait consumes it.
  auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(kLongWaitMs); });
  event.Signal();
  EXPECT_EQ(waiter.get(), wrSignaled);
}

TEST(Semaphore, CountsUpToItsMaximum) {
  // Starts at 1 with a maximum of 2. One Release reaches 2, the next is refused, two waits bring
  // the count to 0 and the third times out.
  TOVDBSemaphore semaphore(1, 2);
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release()) << "already at the maximum";
  EXPECT_EQ(semaphore.WaitFor(0), wrSignaled);
  EXPECT_EQ(semaphore.WaitFor(0), wrSignaled);
  EXPECT_EQ(semaphore.WaitFor(10), wrTimeout);
}

TEST(CriticalSection, IsReentrantForItsOwnerAndExcludesOthers) {
  TOVDBCriticalSection section;
  section.Enter();
  section.Enter();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Enter();
    entered = true;
    section.Leave();
  });
  // Two Enter calls need two Leave calls, so one hold is left after this one and the other thread
  // must stay blocked.
  section.Leave();
  YieldThread();
  EXPECT_FALSE(entered.load()) << "still held once";
  section.Leave();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(ReadWriteLock, ReadersShareAndExcludeAWriter) {
  TOVDBReadWriteLock lock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each reader reports once it holds the lock, so the write attempt below surely meets two
  // readers. They keep the lock until that attempt has timed out.
  std::promise<void> firstIn, secondIn;
  auto reader = [&](std::promise<void>& in) {
    EXPECT_TRUE(lock.ReadLock(OVDB_INFINITE));
    in.set_value();
    released.wait();
    EXPECT_TRUE(lock.ReadUnlock());
  };
  std::thread r1(reader, std::ref(firstIn));
  std::thread r2(reader, std::ref(secondIn));
  firstIn.get_future().wait();
  secondIn.get_future().wait();
  EXPECT_EQ(lock.ReaderCount(), 2);
  EXPECT_FALSE(lock.WriteLock(10)) << "two readers hold the lock";
  release.set_value();
  r1.join();
  r2.join();
  EXPECT_EQ(lock.ReaderCount(), 0);
  EXPECT_TRUE(lock.WriteLock(10));
  EXPECT_TRUE(lock.WriteUnlock());
}

TEST(ReadWriteLock, AWriterExcludesReadersAndOtherWriters) {
  TOVDBReadWriteLock lock;
  ASSERT_TRUE(lock.WriteLock(10));
  bool read = true;
  bool wrote = true;
  // Joining at once orders the writes to the two plain flags before the checks that read them.
  std::thread([&] {
    read = lock.ReadLock(10);
    wrote = lock.WriteLock(10);
  }).join();
  EXPECT_FALSE(read);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(lock.ReaderCount(), 0) << "a failed read lock restores the count";

  // Any thread may release it: there is no owner.
  std::thread([&] { lock.WriteUnlock(); }).join();
  EXPECT_TRUE(lock.ReadLock(10));
  EXPECT_TRUE(lock.ReadLock(10)) << "a second reader is admitted at once";
  EXPECT_EQ(lock.ReaderCount(), 2);
  lock.ReadUnlock();
  lock.ReadUnlock();
  EXPECT_TRUE(lock.WriteLock(0));
  lock.WriteUnlock();
}

TEST(SpinLock, TimesOutOnAHeldWordAndUnlocksOnlyAHeldOne) {
  std::atomic<int32_t> state{-1};  // held by someone else
  const uint32_t start = GetTicks();
  EXPECT_FALSE(SpinLockWrite(state, 10));
  EXPECT_GE(TicksBetween(start, GetTicks()), 10u);
  EXPECT_EQ(state.load(), -1);

  EXPECT_TRUE(SpinUnlockWrite(state));
  EXPECT_EQ(state.load(), 0);
  EXPECT_FALSE(SpinUnlockWrite(state)) << "a free word";
  EXPECT_EQ(state.load(), 0);
  EXPECT_TRUE(SpinLockWrite(state, 10));
  EXPECT_EQ(state.load(), -1);
  state = 0;
  EXPECT_FALSE(SpinLockWrite(state, 0)) << "a time-out of 0 never tries";

  TOVDBReadWriteSpinLock lock;
  EXPECT_FALSE(lock.UnlockWrite());
  lock.LockWrite();
  EXPECT_EQ(lock.State(), -1);
  EXPECT_TRUE(lock.UnlockWrite());
}

TEST(SpinLock, SerialisesThreads) {
  TOVDBReadWriteSpinLock lock;
  std::atomic<int32_t> counter{0};
  int32_t guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.LockWrite();
        // A plain integer, so only the lock keeps increments from being lost: 4 threads times 2000
        // rounds give 8000.
        ++guarded;
        lock.UnlockWrite();
        AtomicIncrement(counter);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(guarded, 8000);
  EXPECT_EQ(counter.load(), 8000);
  EXPECT_EQ(AtomicDecrement(counter), 7999);
}

TEST(Ticks, MeasureAcrossAWrapAndGiveUtc) {
  // Unsigned subtraction carries across the wrap: 16 ticks up to it and 16 after it make 0x20.
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(TicksBetween(5, 5), 0u);
  const uint32_t before = GetTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(TicksBetween(before, GetTicks()), 5u);

  // 25569 is the day number of the Unix epoch on UtcNow's scale of days; the tolerance is two
  // seconds.
  const double expected = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(UtcNow(), expected, 2.0 / 86400.0);
}

}  // namespace
}  // namespace ov::dbengine
