// Disjoint exclusive byte ranges in order of their first byte; the overlap
// test looks only at the neighbours of the insertion place, which suffices
// because held ranges never overlap.
#include "dbengine/core/storage/range_lock_list.h"

#include <iterator>
#include <limits>

namespace ov::dbengine {

// Keeps exclusive byte ranges in a map keyed by first byte, with a small pool of released map
// nodes beside it. Lock checks for overlap and inserts through Add, which reuses a pooled node;
// releases end in Remove, which refills the pool. LockBytes stores a run of one-byte locks as one
// flagged entry, which UnlockBytes later splits.
bool TOVDBRangeLockList::Lock(int64_t offset, int64_t length) {
  if (!ValidRange(offset, length)) return false;
  const int64_t end = offset + (length - 1);
  const auto at = entries_.lower_bound(offset);
  if (at != entries_.end() && at->second.Start <= end) return false;         // starts inside the new range
  // With 10 to 19 held, a request for 15 to 24 is refused here, since 19 >= 15.
  if (at != entries_.begin() && std::prev(at)->second.End >= offset) return false;  // the one before reaches into it
  Add(at, TEntry{offset, end, length});
  return true;
}

TOVDBRangeLockList::TMap::iterator TOVDBRangeLockList::Add(TMap::const_iterator hint, const TEntry& e) {
  if (spare_.empty()) return entries_.emplace_hint(hint, e.Start, e);
  TMap::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = e.Start;
  // Assigning the whole entry also resets the Bytes flag left from the node's earlier use.
  node.mapped() = e;
  return entries_.insert(hint, std::move(node));
}

void TOVDBRangeLockList::Remove(TMap::const_iterator at) {
  if (spare_.size() >= kSpareNodes) {
    entries_.erase(at);
    return;
  }
  // Reserved before the extraction, so the push cannot fail and lose a node already taken out.
  if (spare_.capacity() == 0) spare_.reserve(kSpareNodes);
  spare_.push_back(entries_.extract(at));
}

bool TOVDBRangeLockList::Holds(int64_t offset, int64_t length, bool matchLength) const {
  return RangeAt(offset, length, matchLength) != entries_.end() || (length == 1 && HoldsBytes(offset, 1));
}

bool TOVDBRangeLockList::Unlock(int64_t offset, int64_t length, bool matchLength) {
  return UnlockWith(offset, length, matchLength, [] { return true; }) > 0;
}

TOVDBRangeLockList::TMap::const_iterator TOVDBRangeLockList::ByteEntry(int64_t b) const {
  auto at = entries_.upper_bound(b);
  if (at == entries_.begin()) return entries_.end();
  --at;
  const TEntry& e = at->second;
  // A plain range of length 1 counts too.
  return e.End >= b && (e.Bytes || e.Length == 1) ? at : entries_.end();
}

bool TOVDBRangeLockList::LockBytes(int64_t offset, int64_t count) {
  if (!Lock(offset, count)) return false;
  entries_.at(offset).Bytes = true;
  return true;
}

bool TOVDBRangeLockList::HoldsBytes(int64_t offset, int64_t count) const {
  if (!ValidRange(offset, count)) return false;
  const int64_t last = offset + (count - 1);
  // Steps from entry to entry, so adjoining entries can cover the request together.
  for (int64_t b = offset;;) {
    const auto at = ByteEntry(b);
    if (at == entries_.end()) return false;
    if (at->second.End >= last) return true;
    b = at->second.End + 1;
  }
}

bool TOVDBRangeLockList::UnlockBytes(int64_t offset, int64_t count) {
  if (!HoldsBytes(offset, count)) return false;
  const int64_t last = offset + (count - 1);
  for (int64_t b = offset; b <= last;) {
    const auto at = ByteEntry(b);
    // Copied because Remove gives up the node and LockBytes may refill it.
    const TEntry e = at->second;
    Remove(at);
    // What lies outside the released bytes stays held, byte by byte.
    if (e.Start < offset) LockBytes(e.Start, offset - e.Start);
    // Releasing 13 to 14 from 10 to 19 relocks 10 to 12 and 15 to 19.
    if (e.End > last) LockBytes(last + 1, e.End - last);
    // Leaves before End + 1 could overflow at the largest offset.
    if (e.End >= last) break;
    b = e.End + 1;
  }
  return true;
}

}  // namespace ov::dbengine
