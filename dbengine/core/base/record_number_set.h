// A set of record numbers that mostly holds a few: up to kFew of them in a
// sorted array, and all of them in a sparse bitmap once one more comes, until
// the set is cleared. A few numbers are kept and given back without making
// and freeing bitmap nodes each time. 0 and negative numbers are never
// members. Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dbengine/core/base/sparse_bitmap.h"

namespace ov::dbengine {

class TOVDBRecordNumberSet {
 public:
  static constexpr size_t kFew = 8;

  TOVDBRecordNumberSet() { many_.Size = std::numeric_limits<int32_t>::max(); }

  bool IsSet(int32_t n) const {
    if (spilled_) return many_.IsSet(n);
    return std::binary_search(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(count_), n);
  }
  void Include(int32_t n) {
    if (n <= 0) return;
    if (!spilled_) {
      int32_t* end = few_.data() + count_;
      int32_t* at = std::lower_bound(few_.data(), end, n);
      if (at != end && *at == n) return;
      if (count_ < kFew) {
        std::copy_backward(at, end, end + 1);
        *at = n;
        ++count_;
        return;
      }
      Spill();
    }
    many_.Include(n);
  }
  // Include for each of numbers[0..count).
  void IncludeMany(const int32_t* numbers, size_t count) {
    if (!spilled_ && count_ + count <= kFew) {
      for (size_t i = 0; i < count; ++i) Include(numbers[i]);
      return;
    }
    if (!spilled_) Spill();
    many_.IncludeMany(numbers, count);
  }
  void Exclude(int32_t n) {
    if (spilled_) {
      many_.Exclude(n);
      return;
    }
    int32_t* end = few_.data() + count_;
    int32_t* at = std::lower_bound(few_.data(), end, n);
    if (at == end || *at != n) return;
    std::copy(at + 1, end, at);
    --count_;
  }
  // Smallest member greater than n (start with 0); n changes only on success.
  bool FindNext(int32_t& n) const {
    if (spilled_) return many_.FindNext(n);
    const int32_t* end = few_.data() + count_;
    const int32_t* at = std::upper_bound(few_.data(), end, n);
    if (at == end) return false;
    n = *at;
    return true;
  }
  // How many members follow one another from member n on (n, n + 1, ...):
  // 1 for n alone, at most limit.
  int32_t RunFrom(int32_t n, int32_t limit) const {
    if (spilled_) return many_.SpanAhead(n, limit, 0);
    const int32_t* end = few_.data() + count_;
    const int32_t* at = std::lower_bound(few_.data(), end, n);
    int32_t count = 1;
    while (count < limit && at + count < end && at[count] == n + count) ++count;
    return count;
  }
  void Clear() {
    if (spilled_) {
      many_.Clear();
      spilled_ = false;
    }
    count_ = 0;
  }

 private:
  void Spill() {
    many_.IncludeMany(few_.data(), count_);
    count_ = 0;
    spilled_ = true;
  }

  std::array<int32_t, kFew> few_{};  // ascending, count_ of them
  size_t count_ = 0;
  bool spilled_ = false;
  // Searched whole: its Size bounds no search.
  TOVDBSparseBitmap many_;
};

}  // namespace ov::dbengine
