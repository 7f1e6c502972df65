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

// Subtracting 1 first keeps the last bit of a word in that word: n = 32 gives 0, n = 33 gives 1.
inline int32_t WordOf(int32_t n) { return (n - 1) >> 5; }

// Without a population-count instruction in the target the library call
// costs more than this.
inline int32_t PopCount(uint32_t w) {
  // Adjacent counts are summed in fields of 2, 4, then 8 bits, and the multiplication adds the
  // four byte counts into the top byte. For 0xFF the steps give 0xAA, 0x44, 0x08 and the result 8.
  w = w - ((w >> 1) & 0x55555555u);
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  return static_cast<int32_t>((w * 0x01010101u) >> 24);
}

}  // namespace

// With no tail bits the last word is full and all its bits are valid. Size 40 has 8 tail bits,
// giving 0xFF.
uint32_t TOVDBBitmap::TailMask() const {
  return tailBits_ == 0 ? ~uint32_t{0} : (uint32_t{1} << tailBits_) - 1;
}

// Kept words stay, new ones are 0.
void TOVDBBitmap::Reallocate(int32_t allocated) {
  if (allocated <= kInlineWords) {
    if (allocated_ > kInlineWords) {
      std::copy_n(heap_.begin(), allocated, inline_.begin());
      std::vector<uint32_t>().swap(heap_);
    }
    std::fill(inline_.begin() + allocated, inline_.end(), 0);
  } else {
    // allocated_ still holds the old count here, which tells where the kept words are; it may
    // change only after the move.
    if (allocated_ <= kInlineWords) heap_.assign(inline_.begin(), inline_.begin() + allocated_);
    heap_.resize(static_cast<size_t>(allocated), 0);
  }
  allocated_ = allocated;
}

void TOVDBBitmap::SetSize(int32_t n) {
  assert(n >= 0);
  if (n == size_) return;
  const int32_t oldWordCount = wordCount_;
  size_ = n;
  tailBits_ = n % 32;
  roundedSize_ = RoundUpToMultiple(n, 32);
  wordCount_ = roundedSize_ / 32;
  // Size 300 has 12 tail bits, rounds to 320 and uses 10 words, so 16 are allocated.
  const int32_t allocated = RoundUpToMultiple(wordCount_, 8);
  if (allocated != allocated_) Reallocate(allocated);
  uint32_t* words = Words();
  // Shrinking within the same allocation leaves old words behind. Going from 256 to 32 and back to
  // 64 would otherwise bring back the old bits 33 to 64.
  if (wordCount_ > oldWordCount) std::fill(words + oldWordCount, words + wordCount_, 0);
  if (tailBits_ != 0) words[wordCount_ - 1] &= TailMask();
}

int32_t TOVDBBitmap::Count() const {
  const uint32_t* words = Words();
  int32_t count = 0;
  for (int32_t i = 0; i < wordCount_; ++i) {
    const uint32_t w = words[i];
    if (w == ~uint32_t{0})
      count += 32;
    else if (w != 0)
      count += PopCount(w);
  }
  return count;
}

bool TOVDBBitmap::FindNextSet(int32_t& n) const {
  const int32_t from = std::max(n, 0) + 1;  // first candidate bit
  if (from > size_) return false;
  const uint32_t* words = Words();
  int32_t i = WordOf(from);
  // Drops the candidates below from in its word: from = 35 shifts by 2, which hides bits 33 and
  // 34.
  uint32_t w = words[i] & (~uint32_t{0} << ((from - 1) & 31));
  while (w == 0) {
    if (++i >= wordCount_) return false;
    w = words[i];
  }
  const int32_t bit = i * 32 + std::countr_zero(w) + 1;
  if (bit > size_) return false;
  n = bit;
  return true;
}

bool TOVDBBitmap::FindNextClear(int32_t& n) const {
  const int32_t from = std::max(n, 0) + 1;
  if (from > size_) return false;
  const uint32_t* words = Words();
  int32_t i = WordOf(from);
  // Inverting each word turns the search for a clear bit into the one for a set bit.
  uint32_t w = ~words[i] & (~uint32_t{0} << ((from - 1) & 31));
  while (w == 0) {
    if (++i >= wordCount_) return false;
    w = ~words[i];
  }
  const int32_t bit = i * 32 + std::countr_zero(w) + 1;
  if (bit > size_) return false;  // only the invalid bits of the last word are clear
  n = bit;
  return true;
}

bool TOVDBBitmap::FindPriorSet(int32_t& n) const {
  if (n <= 1 || size_ == 0) return false;
  // An n above Size is allowed and starts the search at the last bit.
  const int32_t from = std::min(n - 1, size_);  // last candidate bit
  const uint32_t* words = Words();
  int32_t i = WordOf(from);
  const int shift = 31 - ((from - 1) & 31);
  // Keeps bits up to from: 35 gives a shift of 29 and the mask 7, leaving bits 33 to 35.
  uint32_t w = words[i] & (~uint32_t{0} >> shift);
  while (w == 0) {
    if (--i < 0) return false;
    w = words[i];
  }
  n = i * 32 + (31 - std::countl_zero(w)) + 1;
  return true;
}

// passed continues from the caller's count and is compared only after a step, so a target already
// reached on entry does not stop the walk.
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
  uint32_t* words = Words();
  const uint32_t* theirs = other.Words();
  for (int32_t i = 0; i < wordCount_; ++i) words[i] &= theirs[i];
}

void TOVDBBitmap::OrWith(const TOVDBBitmap& other) {
  assert(other.size_ == size_);
  uint32_t* words = Words();
  const uint32_t* theirs = other.Words();
  for (int32_t i = 0; i < wordCount_; ++i) words[i] |= theirs[i];
}

void TOVDBBitmap::Invert() {
  uint32_t* words = Words();
  for (int32_t i = 0; i < wordCount_; ++i) words[i] = ~words[i];
  // Inversion sets the unused high bits, which Count would then include. An empty vector has no
  // last word to mask.
  if (wordCount_ > 0) words[wordCount_ - 1] &= TailMask();
}

void TOVDBBitmap::ClearAll() { std::fill(Words(), Words() + wordCount_, 0); }

void TOVDBBitmap::SetAll() {
  uint32_t* words = Words();
  std::fill(words, words + wordCount_, ~uint32_t{0});
  if (wordCount_ > 0) words[wordCount_ - 1] &= TailMask();
}

void TOVDBBitmap::Assign(const TOVDBBitmap& other) {
  if (&other == this) return;
  // The size is set first so that this vector has room for every word copied.
  SetSize(other.size_);
  std::copy(other.Words(), other.Words() + wordCount_, Words());
}

}  // namespace ov::dbengine
