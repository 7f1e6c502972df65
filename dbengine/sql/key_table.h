// Byte keys numbered in the order they were added, for the group rows of
// GROUP BY and the records a join's key search found per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ov::dbengine {

// A key ends in zeros up to a whole number of 8-byte words, so that
// hashing and comparing read words only; whoever builds keys makes sure
// those zeros make no two keys alike.
inline constexpr size_t kKeyWord = 8;

inline void EndKey(std::string& key) { key.resize((key.size() + kKeyWord - 1) / kKeyWord * kKeyWord, '\0'); }

inline uint64_t KeyWord(const std::string& key, size_t at) {
  uint64_t w = 0;
  std::memcpy(&w, key.data() + at, kKeyWord);
  return w;
}

// The key's words mixed one by one; the last step spreads every bit into
// the low ones the table's slots are taken from.
inline size_t HashKey(const std::string& key) {
  constexpr uint64_t kMultiplier = 0xBF58476D1CE4E5B9ull;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  for (size_t i = 0; i < key.size(); i += kKeyWord) {
    h = (h ^ KeyWord(key, i)) * kMultiplier;
    h ^= h >> 31;
  }
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

inline bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i += kKeyWord)
    if (KeyWord(a, i) != KeyWord(b, i)) return false;
  return true;
}

// Key numbers by key, open-addressed: a probe costs no division and no
// node chase. Keys are numbered 0, 1, ... in the order they were added.
class TKeyTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The key's number, and whether it was added now.
  std::pair<size_t, bool> Find(const std::string& key) {
    const size_t hash = HashKey(key);
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const size_t at = slots_[i];
      if (at == kNone) {
        const size_t number = keys_.size();
        keys_.push_back(key);
        hashes_.push_back(hash);
        slots_[i] = number;
        if (keys_.size() * 2 > slots_.size()) Grow();
        return {number, true};
      }
      if (hashes_[at] == hash && SameKey(keys_[at], key)) return {at, false};
    }
  }
  // The key's number, kNone when it was not added.
  size_t Lookup(const std::string& key) const {
    const size_t hash = HashKey(key);
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const size_t at = slots_[i];
      if (at == kNone || (hashes_[at] == hash && SameKey(keys_[at], key))) return at;
    }
  }
  const std::string& Key(size_t number) const { return keys_[number]; }
  size_t Size() const { return keys_.size(); }
  void Clear() {
    slots_.assign(kFirstSlots, kNone);
    keys_.clear();
    hashes_.clear();
  }

 private:
  static constexpr size_t kFirstSlots = 64;
  void Grow() {
    slots_.assign(slots_.size() * 2, kNone);
    for (size_t number = 0; number < hashes_.size(); ++number) {
      size_t i = hashes_[number] & (slots_.size() - 1);
      while (slots_[i] != kNone) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = number;
    }
  }
  std::vector<size_t> slots_ = std::vector<size_t>(kFirstSlots, kNone);
  std::vector<std::string> keys_;
  std::vector<size_t> hashes_;
};

}  // namespace ov::dbengine
