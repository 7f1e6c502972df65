/*
 * Checks a list of object pointers and a stack of them: editing, ownership, growth, sorting and
 * the order in which items are freed. The test items carry an id and can append it to a vector
 * when deleted, so contents and frees are both compared as plain integer sequences. Tests empty
 * that vector between phases, so that an expectation sees only the frees of the calls just before
 * it.
 */
#include "dbengine/core/base/object_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/dbengine/core/base/tracked_object.h"

namespace ov::dbengine {
namespace {

using test::Tracked;

// The cast is unchecked, so the pointer must be a non-null Tracked; slots that SetCount padded
// with null must not reach this.
int IdOf(TOVDBBaseObject* obj) { return static_cast<Tracked*>(obj)->id(); }

std::vector<int> Ids(const TOVDBObjectList& list) {
  std::vector<int> ids;
  for (int32_t i = 0; i < list.Count(); ++i) ids.push_back(IdOf(list.GetItem(i)));
  return ids;
}

TEST(ObjectList, EditingOperations) {
  // Declared before the list so that it outlives it: the items still held at the end write their
  // ids here when the list is destroyed.
  std::vector<int> freed;
  TOVDBObjectList list(true);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  for (int i = 0; i < 5; ++i) list.Add(new Tracked(i, &freed));
  list.Insert(0, new Tracked(10, &freed));
  // Six items are in the list by now, so index 6 is one past the last and the insert appends.
  list.Insert(6, new Tracked(11, &freed));
  EXPECT_EQ(Ids(list), (std::vector<int>{10, 0, 1, 2, 3, 4, 11}));

  // The target is the index the item ends up at: 10 is taken out first, then put at index 3 of
  // what remains, behind 0, 1 and 2.
  list.Move(0, 3);
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 1, 2, 10, 3, 4, 11}));
  list.Move(6, 0);
  EXPECT_EQ(Ids(list), (std::vector<int>{11, 0, 1, 2, 10, 3, 4}));

  TOVDBBaseObject* extracted = list.Extract(4);
  EXPECT_EQ(IdOf(extracted), 10);
  EXPECT_TRUE(freed.empty()) << "Extract does not free";
  EXPECT_EQ(list.IndexOf(extracted), -1);
  EXPECT_FALSE(list.Remove(extracted));
  delete extracted;
  freed.clear();

  list.Delete(0);
  EXPECT_EQ(freed, std::vector<int>{11});
  EXPECT_TRUE(list.Remove(list.GetItem(2)));
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(IdOf(list.First()), 0);
  EXPECT_EQ(IdOf(list.Last()), 4);
  EXPECT_EQ(list.IndexOf(list.GetItem(3)), 3);
}

TEST(ObjectList, ShrinkingAndClearingFreeFromTheLastItemDown) {
  std::vector<int> freed;
  TOVDBObjectList list(true);
  for (int i = 0; i < 5; ++i) list.Add(new Tracked(i, &freed));
  list.SetCount(2);
  EXPECT_EQ(freed, (std::vector<int>{4, 3, 2}));
  list.SetCount(4);
  EXPECT_EQ(list.GetItem(2), nullptr);
  EXPECT_EQ(list.GetItem(3), nullptr);
  freed.clear();
  // Slots 2 and 3 hold null and log nothing, so only 1 and 0 appear.
  list.Clear();
  EXPECT_EQ(freed, (std::vector<int>{1, 0}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(ObjectList, ANonOwningListFreesNothingAndAssignSharesObjects) {
  std::vector<int> freed;
  TOVDBObjectList owner(true);
  for (int i = 0; i < 3; ++i) owner.Add(new Tracked(i, &freed));
  {
    TOVDBObjectList view(false);
    view.Add(owner.GetItem(0));
    // Assign replaces what the view held: item 0 was already in it, yet appears once afterwards.
    view.Assign(owner);
    EXPECT_EQ(Ids(view), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(view.GetItem(1), owner.GetItem(1));
    view.Delete(0);
    view.SetCount(0);
  }
  // The owner is still alive here, so an id in the vector could only have come from the view.
  EXPECT_TRUE(freed.empty());
}

TEST(ObjectList, GrowsInStepsOf256) {
  TOVDBObjectList list(false);
  Tracked item(0, nullptr);
  list.Add(&item);
  EXPECT_EQ(list.Capacity(), 256);
  // Brings the count to 257, one more than the first 256 slots hold. The same stack object can
  // fill them all because the list does not own it.
  for (int i = 1; i < 257; ++i) list.Add(&item);
  EXPECT_EQ(list.Capacity(), 512);
  list.SetCount(1);
  EXPECT_EQ(list.Capacity(), 512) << "never shrinks";
}

TEST(ObjectList, SortOrdersLikeStdSortAndTreatsOddResultsAsEqual) {
  std::mt19937 rng(42);
  for (int count : {0, 1, 2, 3, 17, 300}) {
    TOVDBObjectList list(true);
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
      // Only 50 distinct ids, so 300 items must contain duplicates and the equal case is reached.
      const int id = static_cast<int>(rng() % 50);
      list.Add(new Tracked(id, nullptr));
      expected.push_back(id);
    }
    int calls = 0;
    list.Sort([&](TOVDBBaseObject* a, TOVDBBaseObject* b) {
      ++calls;
      return IdOf(a) < IdOf(b) ? -1 : IdOf(a) > IdOf(b) ? 1 : 0;
    });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Ids(list), expected) << count << " items";
    if (count < 2) {
      EXPECT_EQ(calls, 0) << "Compare is not called for " << count << " items";
    }
  }

  // Results other than -1 and 1 count as 0: with "less" spelled -5 every item
  // is equal to the pivot, and the partition only swaps the outer pair.
  TOVDBObjectList list(true);
  for (int id : {3, 1, 2}) list.Add(new Tracked(id, nullptr));
  list.Sort([](TOVDBBaseObject* a, TOVDBBaseObject* b) {
    return IdOf(a) < IdOf(b) ? -5 : IdOf(a) > IdOf(b) ? 5 : 0;
  });
  EXPECT_EQ(Ids(list), (std::vector<int>{2, 1, 3}));
}

TEST(ObjectStack, PushPopAndClearFromTheTopDown) {
  std::vector<int> freed;
  TOVDBObjectStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  for (int i = 0; i < 4; ++i) stack.Push(new Tracked(i, &freed));
  TOVDBBaseObject* top = stack.Pop();
  EXPECT_EQ(IdOf(top), 3);
  delete top;
  freed.clear();
  stack.Clear();
  EXPECT_EQ(freed, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(stack.Count(), 0);
  stack.Push(new Tracked(5, &freed));  // freed by the destructor
}

}  // namespace
}  // namespace ov::dbengine
