// Flat bit vector. Whole words are handled at once wherever the bits allow:
// searches skip all-zero (or all-one) words, counts add full words as 32, and
// the whole-vector operations mask the partial last word so that bits above
// Size stay 0.
#include "dbengine/core/base/bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace ov::dbengine {
namespace {

inline int32_t WordOf(int32_t n) { return (n - 1) >> 5; }
inline uint32_t BitOf(int32_t n) { return uint32_t{1} << ((n - 1) & 31); }

}  // namespace

uint32_t TOVDBBitmap::TailMask() const {
  return tailBits_ == 0 ? ~uint32_t{0} : (uint32_t{1} << tailBits_) - 1;
}

void TOVDBBitmap::SetSize(int32_t n) {
  assert(n >= 0);
  if (n == size_) return;
  const int32_t oldWordCount = wordCount_;
  size_ = n;
  tailBits_ = n % 32;
  roundedSize_ = RoundUpToMultiple(n, 32);
  wordCount_ = roundedSize_ / 32;
  const auto allocated = static_cast<size_t>(RoundUpToMultiple(wordCount_, 8));
  if (allocated != words_.size()) words_.resize(allocated, 0);
  if (wordCount_ > oldWordCount)
    std::fill(words_.begin() + oldWordCount, words_.begin() + wordCount_, 0);
  if (tailBits_ != 0) words_[wordCount_ - 1] &= TailMask();
}

bool TOVDBBitmap::IsSet(int32_t n) const {
  assert(n >= 1 && n <= size_);
  return (words_[WordOf(n)] & BitOf(n)) != 0;
}

void TOVDBBitmap::Include(int32_t n) {
  assert(n >= 1 && n <= size_);
  words_[WordOf(n)] |= BitOf(n);
}

void TOVDBBitmap::Exclude(int32_t n) {
  assert(n >= 1 && n <= size_);
  words_[WordOf(n)] &= ~BitOf(n);
}

int32_t TOVDBBitmap::Count() const {
  int32_t count = 0;
  for (int32_t i = 0; i < wordCount_; ++i) {
    const uint32_t w = words_[i];
    if (w == ~uint32_t{0})
      count += 32;
    else if (w != 0)
      count += std::popcount(w);
  }
  return count;
}

bool TOVDBBitmap::FindNextSet(int32_t& n) const {
  const int32_t from = std::max(n, 0) + 1;  // first candidate bit
  if (from > size_) return false;
  int32_t i = WordOf(from);
  uint32_t w = words_[i] & (~uint32_t{0} << ((from - 1) & 31));
  while (w == 0) {
    if (++i >= wordCount_) return false;
    w = words_[i];
  }
  const int32_t bit = i * 32 + std::countr_zero(w) + 1;
  if (bit > size_) return false;
  n = bit;
  return true;
}

bool TOVDBBitmap::FindNextClear(int32_t& n) const {
  const int32_t from = std::max(n, 0) + 1;
  if (from > size_) return false;
  int32_t i = WordOf(from);
  uint32_t w = ~words_[i] & (~uint32_t{0} << ((from - 1) & 31));
  while (w == 0) {
    if (++i >= wordCount_) return false;
    w = ~words_[i];
  }
  const int32_t bit = i * 32 + std::countr_zero(w) + 1;
  if (bit > size_) return false;  // only the invalid bits of the last word are clear
  n = bit;
  return true;
}

bool TOVDBBitmap::FindPriorSet(int32_t& n) const {
  if (n <= 1 || size_ == 0) return false;
  const int32_t from = std::min(n - 1, size_);  // last candidate bit
  int32_t i = WordOf(from);
  const int shift = 31 - ((from - 1) & 31);
  uint32_t w = words_[i] & (~uint32_t{0} >> shift);
  while (w == 0) {
    if (--i < 0) return false;
    w = words_[i];
  }
  n = i * 32 + (31 - std::countl_zero(w)) + 1;
  return true;
}

bool TOVDBBitmap::SkipForward(int32_t& n, int32_t& passed, int32_t target) const {
  bool any = false;
  int32_t bit = n;
  while (FindNextSet(bit)) {
    n = bit;
    any = true;
    if (++passed == target) return true;
  }
  return any;
}

void TOVDBBitmap::AndWith(const TOVDBBitmap& other) {
  assert(other.size_ == size_);
  for (int32_t i = 0; i < wordCount_; ++i) words_[i] &= other.words_[i];
}

void TOVDBBitmap::OrWith(const TOVDBBitmap& other) {
  assert(other.size_ == size_);
  for (int32_t i = 0; i < wordCount_; ++i) words_[i] |= other.words_[i];
}

void TOVDBBitmap::Invert() {
  for (int32_t i = 0; i < wordCount_; ++i) words_[i] = ~words_[i];
  if (wordCount_ > 0) words_[wordCount_ - 1] &= TailMask();
}

void TOVDBBitmap::ClearAll() { std::fill(words_.begin(), words_.begin() + wordCount_, 0); }

void TOVDBBitmap::SetAll() {
  std::fill(words_.begin(), words_.begin() + wordCount_, ~uint32_t{0});
  if (wordCount_ > 0) words_[wordCount_ - 1] &= TailMask();
}

void TOVDBBitmap::Assign(const TOVDBBitmap& other) {
  if (&other == this) return;
  SetSize(other.size_);
  std::copy(other.words_.begin(), other.words_.begin() + wordCount_, words_.begin());
}

}  // namespace ov::dbengine
