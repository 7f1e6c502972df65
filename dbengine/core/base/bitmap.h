// The flat bit vector of the engine: the used-handle map of a handle table and
// the 256 member bits of every sparse bitmap node.
//
// Bits are numbered from 1: bit n is bit (n-1) mod 32, counted from the least
// significant, of word (n-1) div 32. Invariant: bits above Size in the last
// word are 0, and words that come back into use when the size grows are 0.
// Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBBitmap : public TOVDBBaseObject {
 public:
  TOVDBBitmap() = default;

  int32_t Size() const { return size_; }
  int32_t WordCount() const { return wordCount_; }
  int32_t AllocatedWords() const { return allocated_; }
  int32_t RoundedSize() const { return roundedSize_; }
  int32_t TailBits() const { return tailBits_; }
  // REQUIRES: n >= 0.
  void SetSize(int32_t n);

  // REQUIRES: n in 1..Size (not tested).
  bool IsSet(int32_t n) const { return (Words()[(n - 1) >> 5] & (uint32_t{1} << ((n - 1) & 31))) != 0; }
  void Include(int32_t n) { Words()[(n - 1) >> 5] |= uint32_t{1} << ((n - 1) & 31); }
  void Exclude(int32_t n) { Words()[(n - 1) >> 5] &= ~(uint32_t{1} << ((n - 1) & 31)); }
  // ORs Bits into word Word (0-based): bits 32 * Word + 1 .. 32 * Word + 32.
  // REQUIRES: Word < WordCount, no bit above Size.
  void IncludeWord(int32_t word, uint32_t bits) { Words()[word] |= bits; }

  int32_t Count() const;

  // Smallest set (clear) bit above n and not above Size; n = 0 searches from
  // bit 1. On success n is that bit; otherwise n is unchanged.
  bool FindNextSet(int32_t& n) const;
  bool FindNextClear(int32_t& n) const;
  // Largest set bit below n; false when n <= 1.
  bool FindPriorSet(int32_t& n) const;
  // From n+1 upwards every set bit becomes n and adds 1 to passed; true at
  // once when passed equals target, otherwise whether any bit was passed.
  bool SkipForward(int32_t& n, int32_t& passed, int32_t target) const;

  // REQUIRES: other has the same Size.
  void AndWith(const TOVDBBitmap& other);
  void OrWith(const TOVDBBitmap& other);
  void Invert();
  void ClearAll();
  void SetAll();
  void Assign(const TOVDBBitmap& other);

 private:
  uint32_t TailMask() const;  // valid bits of the last word
  uint32_t* Words() { return allocated_ > kInlineWords ? heap_.data() : inline_.data(); }
  const uint32_t* Words() const { return allocated_ > kInlineWords ? heap_.data() : inline_.data(); }
  void Reallocate(int32_t allocated);

  // AllocatedWords words, a multiple of 8: up to 8 (the 256 bits of a sparse
  // bitmap node) in place, more on the heap.
  static constexpr int32_t kInlineWords = 8;
  std::array<uint32_t, kInlineWords> inline_{};
  std::vector<uint32_t> heap_;
  int32_t allocated_ = 0;
  int32_t wordCount_ = 0;
  int32_t size_ = 0;
  int32_t roundedSize_ = 0;
  int32_t tailBits_ = 0;
};

}  // namespace ov::dbengine
