// Object list and stack. Slots at and above Count are always nullptr, so a
// vacated slot never holds a stale reference.
#include "dbengine/core/base/object_list.h"

#include <cassert>
#include <utility>

namespace ov::dbengine {

TOVDBObjectList::TOVDBObjectList(bool ownsObjects) : ownsObjects_(ownsObjects) {}

TOVDBObjectList::~TOVDBObjectList() { Clear(); }

void TOVDBObjectList::Reserve(int32_t count) {
  // With the default GrowBy, a 257th item takes the length from 256 to 512. Filling with nullptr
  // keeps the rule for slots at and above Count.
  if (count > Capacity()) items_.resize(static_cast<size_t>(RoundUpToMultiple(count, GrowBy())), nullptr);
}

void TOVDBObjectList::Add(TOVDBBaseObject* obj) {
  Reserve(count_ + 1);
  items_[count_++] = obj;
}

void TOVDBObjectList::Insert(int32_t i, TOVDBBaseObject* obj) {
  assert(i >= 0 && i <= count_);
  Reserve(count_ + 1);
  // Runs from the top down, so each item is copied up before its slot is overwritten.
  for (int32_t k = count_; k > i; --k) items_[k] = items_[k - 1];
  items_[i] = obj;
  ++count_;
}

TOVDBBaseObject* TOVDBObjectList::Extract(int32_t i) {
  assert(i >= 0 && i < count_);
  TOVDBBaseObject* obj = items_[i];
  for (int32_t k = i; k < count_ - 1; ++k) items_[k] = items_[k + 1];
  items_[--count_] = nullptr;
  return obj;
}

void TOVDBObjectList::Delete(int32_t i) {
  assert(i >= 0 && i < count_);
  if (ownsObjects_) delete items_[i];
  Extract(i);
}

bool TOVDBObjectList::Remove(TOVDBBaseObject* obj) {
  const int32_t i = IndexOf(obj);
  if (i < 0) return false;
  Delete(i);
  return true;
}

int32_t TOVDBObjectList::IndexOf(TOVDBBaseObject* obj) const {
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i] == obj) return i;
  return -1;
}

// The target index counts after the removal, so the item ends up exactly at it: in A B C D,
// Move(0, 2) extracts A, leaving B C D, and inserts it at 2, giving B C A D.
void TOVDBObjectList::Move(int32_t from, int32_t to) {
  if (from == to) return;
  TOVDBBaseObject* obj = Extract(from);
  Insert(to, obj);
}

void TOVDBObjectList::SetCount(int32_t n) {
  assert(n >= 0);
  if (n < count_) {
    while (count_ > n) {
      // Count drops before the delete, so while the object's destructor runs the list no longer
      // counts it.
      --count_;
      if (ownsObjects_) delete items_[count_];
      items_[count_] = nullptr;
    }
  } else if (n > count_) {
    Reserve(n);  // the new slots are already nullptr
    count_ = n;
  }
}

void TOVDBObjectList::Sort(const TCompare& compare) {
  if (count_ > 1) QuickSort(0, count_ - 1, compare);
}

// Hoare partition around the middle item; recursion on the left part, a loop
// on the right one.
void TOVDBObjectList::QuickSort(int32_t lo, int32_t hi, const TCompare& compare) {
  int32_t i = 0;
  do {
    i = lo;
    int32_t j = hi;
    // The pivot is kept as a pointer, not an index, because the swaps may move its slot. The sum
    // is formed unsigned so that two large indexes cannot overflow.
    TOVDBBaseObject* pivot = items_[(static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) >> 1];
    do {
      while (compare(items_[i], pivot) == -1) ++i;
      while (compare(items_[j], pivot) == 1) --j;
      if (i <= j) {
        // Items equal to the pivot stop both scans and are swapped too, which keeps the scans
        // inside lo..hi. For 3 1 2 the pivot is 1: the first pass swaps 3 and 1, and the loop goes
        // on with 3 2.
        if (i != j) std::swap(items_[i], items_[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (lo < j) QuickSort(lo, j, compare);
    lo = i;
  } while (i < hi);
}

void TOVDBObjectList::Clear() { SetCount(0); }

void TOVDBObjectList::Assign(const TOVDBObjectList& other) {
  // Without this test, Clear would empty the source before it is read.
  if (&other == this) return;
  Clear();
  for (int32_t i = 0; i < other.count_; ++i) Add(other.items_[i]);
}

TOVDBObjectStack::~TOVDBObjectStack() { Clear(); }

void TOVDBObjectStack::Push(TOVDBBaseObject* obj) {
  if (count_ + 1 > Capacity()) items_.resize(static_cast<size_t>(RoundUpToMultiple(count_ + 1, GrowBy())), nullptr);
  items_[count_++] = obj;
}

TOVDBBaseObject* TOVDBObjectStack::Pop() {
  if (count_ == 0) return nullptr;
  TOVDBBaseObject* obj = items_[--count_];
  // Keeps the vacated slot from holding on to an object that now belongs to the caller.
  items_[count_] = nullptr;
  return obj;
}

void TOVDBObjectStack::Clear() {
  while (count_ > 0) delete Pop();
}

}  // namespace ov::dbengine
