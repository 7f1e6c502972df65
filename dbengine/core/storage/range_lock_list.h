// A set of exclusive byte-range locks, kept as disjoint ranges sorted by
// their first byte.
//
// In-memory files hold their locks in one of these, and the operating-system
// file layer keeps one per open descriptor, because every session of the
// process shares one descriptor per file and the kernel never lets a lock
// conflict with another lock of the same descriptor. A range is Length bytes
// from Offset, Offset >= 0, Length > 0, ending at most at 2^63 - 1; ranges
// outside that are refused. Not thread-safe: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace ov::dbengine {

class TOVDBRangeLockList {
 public:
  struct TEntry {
    int64_t Start;
    int64_t End;  // Start + Length - 1
    int64_t Length;
    bool Bytes = false;  // one-byte locks taken together: each goes on its own
  };

  // Whether [offset, offset + length - 1] is a range this list can hold.
  static bool ValidRange(int64_t offset, int64_t length) {
    return offset >= 0 && length > 0 && offset <= std::numeric_limits<int64_t>::max() - (length - 1);
  }

  // True and the range added when it overlaps no held range; false otherwise.
  bool Lock(int64_t offset, int64_t length);
  // Removes the range that starts at Offset; false when none does. With
  // MatchLength its length must equal Length as well.
  bool Unlock(int64_t offset, int64_t length, bool matchLength);
  // True when a held range starts at Offset (and has Length when MatchLength).
  // A one-byte lock taken by LockBytes is held as such, wherever it lies.
  bool Holds(int64_t offset, int64_t length, bool matchLength) const;
  // Unlock(Offset, Length, MatchLength) once Release, called only when the
  // list holds that range, agrees: 1 released, 0 not held, -1 refused.
  template <class F>
  int UnlockWith(int64_t offset, int64_t length, bool matchLength, F&& release);

  // Count one-byte locks from Offset kept as one entry (a transaction's
  // appends take hundreds at once); false (none taken) on an overlap.
  bool LockBytes(int64_t offset, int64_t count);
  // Whether each byte from Offset on is held as a one-byte lock.
  bool HoldsBytes(int64_t offset, int64_t count) const;
  // Releases them, splitting the entries they lie in; false (none
  // released) unless HoldsBytes.
  bool UnlockBytes(int64_t offset, int64_t count);

  size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  using TMap = std::map<int64_t, TEntry>;
  // A single change takes and gives back the same few ranges: that many
  // released nodes are kept for the next locks.
  static constexpr size_t kSpareNodes = 4;

  // By first byte: a batch of appends locks ever lower record bytes, which a
  // sorted array would shift on every insert.
  TMap entries_;
  std::vector<TMap::node_type> spare_;

  // The range (not a one-byte lock) that starts at Offset, of Length when
  // MatchLength, or end().
  TMap::const_iterator RangeAt(int64_t offset, int64_t length, bool matchLength) const {
    const auto at = entries_.find(offset);
    return at != entries_.end() && !at->second.Bytes && (!matchLength || at->second.Length == length) ? at
                                                                                                      : entries_.end();
  }
  // The entry that holds byte B as a one-byte lock, or end().
  TMap::const_iterator ByteEntry(int64_t b) const;
  // Adds an entry (in a kept node when there is one) before Hint.
  TMap::iterator Add(TMap::const_iterator hint, const TEntry& e);
  void Remove(TMap::const_iterator at);
};

template <class F>
int TOVDBRangeLockList::UnlockWith(int64_t offset, int64_t length, bool matchLength, F&& release) {
  const auto at = RangeAt(offset, length, matchLength);
  if (at != entries_.end()) {
    if (!release()) return -1;
    Remove(at);
    return 1;
  }
  if (length != 1 || !HoldsBytes(offset, 1)) return 0;
  if (!release()) return -1;
  UnlockBytes(offset, 1);
  return 1;
}

}  // namespace ov::dbengine
