// A set of record numbers as a four-level tree of 256-bit nodes, small when
// the set is sparse in a table of millions of records.
//
// The root spans record numbers 1 to 2^31 in 128 children of 16,777,216; a
// level-1 node has 256 children of 65,536, a level-2 node 256 leaves of 256
// numbers, and a leaf's 256 bits are the members. A node exists only for a
// range that holds a member (apart from the root): a child that loses its last
// member is given back at once to the set's own free list, from which the
// set's new nodes come; node memory is taken in blocks and released with
// the set.
//
// Size is the owner's bound (the table's record count, say): forward searches
// and skips start only below it, and the whole-set operations (IntersectWith,
// UnionWith, Invert, IncludeAll) leave no member above it. Include, Exclude
// and IsSet do not look at it. 0 and negative numbers are never members.
// Not thread-safe: a set belongs to one cursor, filter or query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBSparseBitmapTree;

class TOVDBSparseBitmap : public TOVDBBaseObject {
 public:
  TOVDBSparseBitmap();
  ~TOVDBSparseBitmap() override;

  // Written directly by the owner; a new set has 0.
  int32_t Size = 0;

  bool IsSet(int32_t n) const;
  void Include(int32_t n);
  // Include for each of numbers[0..count); runs that fall in one leaf, as
  // ascending record numbers do, go down the tree once.
  void IncludeMany(const int32_t* numbers, size_t count);
  // Removes n; true when the whole set has become empty by it.
  bool Exclude(int32_t n);
  int32_t Count() const;
  // Count() == 0, without counting.
  bool Empty() const;

  // Smallest member greater than n (start with 0); false when n >= Size or
  // there is none. n changes only on success.
  bool FindNext(int32_t& n) const;
  // Largest member smaller than n; false when n <= 0 or there is none. To
  // search from the end, pass a number above the highest member (Size + 1).
  bool FindPrior(int32_t& n) const;
  // Walk forward from n (n < Size) over the members; each one passed adds 1
  // to passed and becomes n. True as soon as passed equals target; false when
  // the members run out first, passed then telling how many were passed.
  bool SkipForward(int32_t& n, int32_t& passed, int32_t target) const;
  // The same walking backwards from n (n > 0).
  bool SkipBackward(int32_t& n, int32_t& passed, int32_t target) const;
  // Numbers from n on that a forward walk covers while the next member
  // (FindNext) lies at most maxGap numbers past the last one: 1 for n alone,
  // at most limit. How far a scan from n reads ahead.
  int32_t SpanAhead(int32_t n, int32_t limit, int32_t maxGap) const;

  // Each makes this set the result limited to 1..Size; true when a member remains.
  bool IntersectWith(const TOVDBSparseBitmap& other);
  bool UnionWith(const TOVDBSparseBitmap& other);
  bool Invert();  // 1..Size minus the members
  void IncludeAll();  // exactly 1..Size
  void Clear();
  // Copies other's Size and members.
  void Assign(const TOVDBSparseBitmap& other);
  // Exchanges Size and members with other.
  void Swap(TOVDBSparseBitmap& other) noexcept;

  // Number of tree nodes, the root included: what the set costs in memory.
  int32_t NodeCount() const;

 private:
  std::unique_ptr<TOVDBSparseBitmapTree> tree_;  // the root and its node store
};

}  // namespace ov::dbengine
