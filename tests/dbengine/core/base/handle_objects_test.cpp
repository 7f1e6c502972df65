/*
 * Exercises the table that gives objects numeric handles, from registration and lookup to removal
 * and destruction. Handles start at 1, and the table frees whatever is still registered when it is
 * destroyed. The tests therefore delete only heap objects they have taken out, and take stack
 * objects out before the table goes. The constructor's second argument turns on a lock per handle;
 * those of Add and Remove take and release it.
 */
#include "dbengine/core/base/handle_objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/dbengine/core/base/tracked_object.h"

namespace ov::dbengine {
namespace {

using test::Tracked;

// The fallback text matches no expected message, so a call that fails to throw fails the
// comparison. Exceptions not derived from std::runtime_error pass through.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(HandleObjects, TakesTheLowestFreeNumberAndReusesFreedOnes) {
  TOVDBHandleObjects table(64, false);
  auto* a = new Tracked(1, nullptr);
  auto* b = new Tracked(2, nullptr);
  table.Add(a, false);
  table.Add(b, false);
  EXPECT_EQ(a->Handle(), 1);
  EXPECT_EQ(b->Handle(), 2);

  EXPECT_TRUE(table.Remove(a, false));
  EXPECT_EQ(a->Handle(), 0);
  EXPECT_FALSE(table.IsValidHandle(1));
  EXPECT_EQ(table.GetObject(1), nullptr);

  auto* c = new Tracked(3, nullptr);
  table.Add(c, false);
  EXPECT_EQ(c->Handle(), 1) << "a freed low number is reused first";
  EXPECT_EQ(table.GetObject(1), c);
  EXPECT_EQ(table.GetObject(2), b);
  // Only a has left the table; b and c are still registered and go with it.
  delete a;
}

TEST(HandleObjects, CapacityLimitRaisesWithTheCapacityInTheMessage) {
  // 64 is a multiple of 32, 100 is not: no handle beyond the capacity either way.
  for (int32_t capacity : {64, 100, 5}) {
    TOVDBHandleObjects table(capacity, false);
    for (int32_t i = 1; i <= capacity; ++i) {
      auto* obj = new Tracked(i, nullptr);
      table.Add(obj, false);
      ASSERT_EQ(obj->Handle(), i);
    }
    // The refused object never enters the table, so the test keeps ownership of it.
    auto extra = std::make_unique<Tracked>(0, nullptr);
    EXPECT_EQ(MessageOf([&] { table.Add(extra.get(), false); }),
              "Handle objects container capacity (" + std::to_string(capacity) + ") exceeded");
    EXPECT_EQ(extra->Handle(), 0);
    EXPECT_FALSE(table.IsValidHandle(capacity + 1));
    EXPECT_FALSE(table.IsValidHandle(0));
    EXPECT_FALSE(table.IsValidHandle(-1));
  }
}

TEST(HandleObjects, RemoveTwiceAndRemoveOfAnUnregisteredObject) {
  TOVDBHandleObjects table(64, false);
  Tracked obj(1, nullptr);
  table.Add(&obj, false);
  EXPECT_TRUE(table.Remove(&obj, true));
  EXPECT_FALSE(table.Remove(&obj, true));
  EXPECT_EQ(obj.Handle(), 0);
}

TEST(HandleObjects, FindNextWalksInHandleOrder) {
  TOVDBHandleObjects table(64, false);
  int32_t n = 0;
  // A non-null start value, there only to show that a failed FindNext sets obj to null.
  TOVDBHandleObject* obj = reinterpret_cast<TOVDBHandleObject*>(&n);
  EXPECT_FALSE(table.FindNext(n, obj));
  EXPECT_EQ(obj, nullptr);

  Tracked* items[5];
  for (int i = 0; i < 5; ++i) table.Add(items[i] = new Tracked(i, nullptr), false);
  // Items 1 and 3 hold handles 2 and 4, which leaves 1, 3 and 5 to be walked.
  table.Remove(items[1], false);
  table.Remove(items[3], false);
  std::vector<int32_t> seen;
  // n is both the handle to search after and the one found; starting at 0 puts the first search
  // before handle 1.
  for (n = 0; table.FindNext(n, obj);) {
    EXPECT_EQ(obj, table.GetObject(n));
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 5}));
  delete items[1];
  delete items[3];
}

TEST(HandleObjects, DestroyingFreesRegisteredObjectsOnceEvenWhenTheyRemoveThemselves) {
  std::vector<int> log;
  {
    TOVDBHandleObjects table(64, true);
    for (int i = 1; i <= 3; ++i) {
      auto* obj = new Tracked(i, &log);
      table.Add(obj, true);
      // Remove returns false here because the table has already let go of the object before
      // deleting it, so an object that unregisters itself while dying does no harm.
      obj->onDestroy = [&table](Tracked* self) { EXPECT_FALSE(table.Remove(self, true)); };
    }
    auto* removed = new Tracked(9, &log);
    table.Add(removed, false);
    table.Remove(removed, false);
    delete removed;
    // Drops the 9 just logged; were the table to free the removed object again, a new 9 would show
    // up below.
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(HandleObjects, ClearHandleKeepsTheObjectsHandle) {
  TOVDBHandleObjects table(64, false);
  Tracked obj(1, nullptr);
  table.Add(&obj, false);
  // Unlike Remove, which resets the object's handle to 0, this empties only the table's side. The
  // stack object is then no longer the table's to free.
  table.ClearHandle(&obj);
  EXPECT_EQ(obj.Handle(), 1);
  EXPECT_FALSE(table.IsValidHandle(1));
  EXPECT_EQ(table.GetObject(1), nullptr);
}

TEST(HandleObjects, PerHandleLocks) {
  TOVDBHandleObjects plain(64, false);
  Tracked loose(1, nullptr);
  plain.Add(&loose, false);
  EXPECT_FALSE(plain.LockObject(&loose, 1)) << "a table without locks";
  EXPECT_FALSE(plain.UnlockObject(&loose));
  plain.Remove(&loose, false);

  TOVDBHandleObjects table(64, true);
  auto* a = new Tracked(1, nullptr);
  table.Add(a, true);  // locked at once
  bool lockedElsewhere = true;
  // Tried from a second thread while this one holds the lock. The flag starts true, so a false can
  // only come from the call, and join finishes the write before it is read.
  std::thread([&] { lockedElsewhere = table.LockObject(a, 10); }).join();
  EXPECT_FALSE(lockedElsewhere) << "the new handle's write lock is held";
  EXPECT_TRUE(table.UnlockObject(a));
  // This thread ends without unlocking, so the Remove below releases a lock that another thread
  // took.
  std::thread([&] { lockedElsewhere = table.LockObject(a, 10); }).join();
  EXPECT_TRUE(lockedElsewhere);
  EXPECT_TRUE(table.Remove(a, true));  // releases the lock taken above
  EXPECT_FALSE(table.LockObject(a, 1)) << "an unregistered object";
  delete a;

  // Remove without unlock leaves handle 1 locked, so its next holder cannot
  // get the lock: it stays registered and the table raises.
  auto* b = new Tracked(2, nullptr);
  table.Add(b, true);
  ASSERT_EQ(b->Handle(), 1);
  table.Remove(b, false);
  auto* c = new Tracked(3, nullptr);
  // The same thread locked handle 1 for b, yet it is refused here: the lock does not let its
  // holder in twice.
  EXPECT_EQ(MessageOf([&] { table.Add(c, true); }), "Cannot lock new handle object (1)");
  EXPECT_EQ(c->Handle(), 1);
  EXPECT_EQ(table.GetObject(1), c);
  // c is not deleted here, because it stayed registered despite the exception and the table frees
  // it.
  delete b;
}

}  // namespace
}  // namespace ov::dbengine
