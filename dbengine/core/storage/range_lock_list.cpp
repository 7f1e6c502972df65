// Disjoint exclusive byte ranges in order of their first byte; the overlap
// test looks only at the neighbours of the insertion place, which suffices
// because held ranges never overlap.
#include "dbengine/core/storage/range_lock_list.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace ov::dbengine {

bool TOVDBRangeLockList::ValidRange(int64_t offset, int64_t length) {
  return offset >= 0 && length > 0 && offset <= std::numeric_limits<int64_t>::max() - (length - 1);
}

size_t TOVDBRangeLockList::LowerBound(int64_t offset) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const TEntry& e, int64_t o) { return e.Start < o; });
  return static_cast<size_t>(it - entries_.begin());
}

bool TOVDBRangeLockList::Lock(int64_t offset, int64_t length) {
  if (!ValidRange(offset, length)) return false;
  const int64_t end = offset + (length - 1);
  const size_t at = LowerBound(offset);
  if (at < entries_.size() && entries_[at].Start <= end) return false;  // starts inside the new range
  if (at > 0 && entries_[at - 1].End >= offset) return false;           // the one before reaches into it
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), TEntry{offset, end, length});
  assert(at + 1 >= entries_.size() || entries_[at].End < entries_[at + 1].Start);
  return true;
}

bool TOVDBRangeLockList::Holds(int64_t offset, int64_t length, bool matchLength) const {
  const size_t at = LowerBound(offset);
  return at < entries_.size() && entries_[at].Start == offset &&
         (!matchLength || entries_[at].Length == length);
}

bool TOVDBRangeLockList::Unlock(int64_t offset, int64_t length, bool matchLength) {
  if (!Holds(offset, length, matchLength)) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(LowerBound(offset)));
  return true;
}

}  // namespace ov::dbengine
