// Disjoint exclusive byte ranges in order of their first byte; the overlap
// test looks only at the neighbours of the insertion place, which suffices
// because held ranges never overlap.
#include "dbengine/core/storage/range_lock_list.h"

#include <iterator>
#include <limits>

namespace ov::dbengine {

bool TOVDBRangeLockList::ValidRange(int64_t offset, int64_t length) {
  return offset >= 0 && length > 0 && offset <= std::numeric_limits<int64_t>::max() - (length - 1);
}

bool TOVDBRangeLockList::Lock(int64_t offset, int64_t length) {
  if (!ValidRange(offset, length)) return false;
  const int64_t end = offset + (length - 1);
  const auto at = entries_.lower_bound(offset);
  if (at != entries_.end() && at->second.Start <= end) return false;         // starts inside the new range
  if (at != entries_.begin() && std::prev(at)->second.End >= offset) return false;  // the one before reaches into it
  entries_.emplace_hint(at, offset, TEntry{offset, end, length});
  return true;
}

bool TOVDBRangeLockList::Holds(int64_t offset, int64_t length, bool matchLength) const {
  const auto at = entries_.find(offset);
  return at != entries_.end() && (!matchLength || at->second.Length == length);
}

bool TOVDBRangeLockList::Unlock(int64_t offset, int64_t length, bool matchLength) {
  if (!Holds(offset, length, matchLength)) return false;
  entries_.erase(offset);
  return true;
}

}  // namespace ov::dbengine
