// An index page: the buffer class of the index file. It turns a page between
// its compressed disk form and an in-memory form of one fixed-size entry per
// key, and offers the page operations that the cursor's B-tree calls.
//
// Disk form (PageSize bytes):
//   0   TOVDBPageHeader (13 bytes)
//   13  the entries without gaps; the bytes after the last one mean nothing
// Entry on disk, by page:
//   branch (types 0, 1)       key, pointer (child page), subtree key count
//                             (left out when the index has NoKeyStatistics)
//   leaf, no compression      key, pointer (record number)
//   leaf, duplicate-byte      d, key[d ..], pointer
//   leaf, trailing-byte       t, the key without its last t bytes, pointer
//   leaf, full                d, t, key[d ..] without its last t bytes, pointer
//   data page (type 4)        no entries: PageSize - 13 bytes of data
// d is the number of leading bytes shared with the previous key (0 on the
// first entry), t the number of zero bytes at the end of the key, each at
// most 254. On an index that is not unique the key's last 4 bytes (the
// RecordID) are never cut: t counts the zeros just before them, the 4 bytes
// follow the shortened key, and with fewer than 5 bytes left behind the
// shared prefix nothing is cut at the end.
//
// In memory every entry is KeyLength + 10 bytes: the key, the pointer, the
// subtree count (branch pages with key statistics), d and t. A leaf that is
// compressed keeps CompressedSize, the bytes its entries take on disk;
// every other page has 0 there.
//
// A page read from the disk is checked before anything of it is used: the
// page type, the entries against the page size, d against the previous key,
// t against the key length, child and sibling pointers against the file. A
// failure raises 8965 and leaves the page marked Damaged.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dbengine/core/storage/buffer_cache.h"
#include "dbengine/core/storage/index_file.h"

namespace ov::dbengine {

#pragma pack(push, 1)
struct TOVDBPageHeader {
  uint8_t PageType;         //  0  TOVDBPageType
  uint16_t KeyCount;        //  1  entries on the page
  int32_t PriorPage;        //  3  previous page of the level, 0 = none
  int32_t NextPage;         //  7  next page of the level, next data page or next free page
  uint16_t CompressedSize;  // 11  compressed leaves: bytes of the entries; else 0
};
#pragma pack(pop)
static_assert(sizeof(TOVDBPageHeader) == 13);
static_assert(offsetof(TOVDBPageHeader, KeyCount) == 1);
static_assert(offsetof(TOVDBPageHeader, NextPage) == 7);
static_assert(offsetof(TOVDBPageHeader, CompressedSize) == 11);

enum TOVDBPageType : uint8_t {
  kRootBranchPage = 0,
  kBranchPage = 1,
  kLeafPage = 2,
  kRootLeafPage = 3,
  kDataPage = 4,
};

inline constexpr int kPageHeaderSize = 13;
inline constexpr int kPageEntryExtra = 10;  // pointer, subtree count, d, t
inline constexpr int kMaxCompressCount = 254;

class TOVDBPage final : public TOVDBBuffer {
 public:
  // REQUIRES: Owner is a TOVDBIndexFile.
  explicit TOVDBPage(TOVDBBufferedFile& owner);

  // Also the data size, header and key geometry of the other page.
  void Assign(const TOVDBBuffer& other) override;
  // Zero header and no entries; the key geometry of index IndexNumber (0 to
  // 31), or zeros for 128 and 255.
  void Clear(int indexNumber) override;
  void LoadFromDisk(uint8_t* image) override;
  // Raises 8965 when the entries do not fit the page.
  void SaveToDisk(uint8_t* image) override;

  // ---- Geometry ----
  int32_t KeyLength() const { return keyLength_; }
  bool Unique() const { return unique_; }
  uint8_t Compression() const { return compression_; }
  bool NoKeyStatistics() const { return noKeyStatistics_; }
  int32_t EntrySize() const { return keyLength_ + kPageEntryExtra; }
  // Types 0 and 1; a type above 1 is a leaf.
  bool IsBranch() const { return header_.PageType <= kBranchPage; }
  bool IsCompressedLeaf() const;
  // Set when the last load found the image damaged.
  bool Damaged() const { return damaged_; }
  bool MarksDamage() const override { return true; }
  size_t SavepointHeaderSize() const override { return sizeof header_; }
  void SaveSavepointHeader(std::vector<uint8_t>& out) const override;
  void RestoreSavepointHeader(const uint8_t* image) override;
  // Key pages: each change names the entries it rewrites or moves.
  bool DefersSavepointImage() const override;

  // ---- Header ----
  const TOVDBPageHeader& Header() const { return header_; }
  uint8_t PageType() const { return header_.PageType; }
  void SetPageType(uint8_t type);
  int32_t KeyCount() const { return header_.KeyCount; }
  // Resizes the data to Count entries.
  void SetKeyCount(int32_t count);
  int32_t PriorPage() const { return header_.PriorPage; }
  void SetPriorPage(int32_t page);
  int32_t NextPage() const { return header_.NextPage; }
  void SetNextPage(int32_t page);
  int32_t CompressedSize() const { return header_.CompressedSize; }

  // ---- Entries, numbered from 1 ----
  // 0 and no change on an empty page.
  int32_t GetKeyPointer(int32_t n) const {
    if (header_.KeyCount == 0) return 0;
    assert(ValidEntry(n));
    if (!ValidEntry(n)) return 0;
    int32_t v;
    std::memcpy(&v, Entry(n) + keyLength_ + kPointerAt, 4);
    return v;
  }
  void SetKeyPointer(int32_t n, int32_t value);
  // REQUIRES: 1 <= n <= KeyCount.
  uint8_t* GetKeyData(int32_t n);
  const uint8_t* GetKeyData(int32_t n) const {
    assert(ValidEntry(n));
    return Entry(n);
  }
  // A new entry after the first Position entries, holding KeyLength bytes
  // of Key; Position then names it.
  void InsertKey(const uint8_t* key, int32_t& position);
  void ReplaceKey(const uint8_t* key, int32_t n);
  // Entries First to Last of From, a page of the same index and kind, after
  // the last entry: keys, pointers, d and t, and the subtree counts where
  // this page keeps them (zero elsewhere), as InsertKey and the setters
  // would leave them one by one.
  void AppendEntries(const TOVDBPage& from, int32_t first, int32_t last);
  // Removes entry Position; Position := min(Position, KeyCount).
  void DeleteKey(int32_t& position);
  // Branch pages: the stored count; leaves: 1; an empty page: 0.
  int32_t GetSubtreeKeyCount(int32_t n) const;
  // Branch pages with key statistics only; others stay unchanged.
  void SetSubtreeKeyCount(int32_t n, int32_t value);
  void IncSubtreeKeyCount(int32_t n);
  void DecSubtreeKeyCount(int32_t n);
  // Leaves: KeyCount; branch pages: the sum of the subtree counts.
  int32_t TotalKeyCount() const;
  // Leaves: n - 1; branch pages: the counts of entries 1 to n - 1.
  int32_t KeysBefore(int32_t n) const;
  uint8_t GetDupCount(int32_t n) const;
  void SetDupCount(int32_t n, uint8_t d);
  uint8_t GetTrailCount(int32_t n) const;
  void SetTrailCount(int32_t n, uint8_t t);
  // After inserting entry n (Inserted): n is compressed against n - 1 and
  // n + 1 against n. Before deleting entry n: n's disk size is dropped and
  // n + 1 is compressed against n - 1. CompressedSize follows the
  // differences unless NoSizeBookkeeping; a page that is not a compressed
  // leaf gets CompressedSize 0.
  void AdjustKeyCompression(int32_t n, bool inserted, bool noSizeBookkeeping);
  // CompressedSize := the disk sizes of all entries (compressed leaves).
  void RecomputeCompressedSize();
  // The bytes entry n takes on disk.
  int32_t DiskEntrySize(int32_t n) const;
  // Entries a page can hold: page data size / (KeyLength + 8) on branch
  // pages with key statistics, / (KeyLength + 4) on the others.
  int32_t Capacity() const;
  // KeyCount above Capacity; compressed leaves: CompressedSize above the
  // page data size.
  bool IsFull() const;
  // Data pages: the data size is the page data size.
  void ResetToPageSize();

  // Debug builds: asserts the page's invariants (geometry and entry sizes;
  // with Settled also that every d and t matches the bytes and that
  // CompressedSize is their sum). Nothing in release builds.
#ifdef NDEBUG
  void CheckInvariants(bool /*settled*/) const {}
#else
  void CheckInvariants(bool settled) const;
#endif

 private:
  TOVDBIndexFile& File() const;
  int32_t PageDataSize() const;
  // The data room for Count entries and one more, at least a full leaf's.
  int32_t LeafRoom(int32_t count) const;
  uint8_t* Entry(int32_t n) { return Data() + static_cast<size_t>(n - 1) * static_cast<size_t>(EntrySize()); }
  const uint8_t* Entry(int32_t n) const {
    return Data() + static_cast<size_t>(n - 1) * static_cast<size_t>(EntrySize());
  }
  bool ValidEntry(int32_t n) const { return n >= 1 && n <= header_.KeyCount; }
  static constexpr int kPointerAt = 0;  // offset of the pointer behind the key
  // Before entry N and those after it change.
  void KeepEntriesFrom(int32_t n) { KeepBytesBelow((n - 1) * EntrySize()); }
  // d and t of entry E against Prior (null for a first entry).
  void CompressAgainst(uint8_t* e, const uint8_t* prior) const;
  // Decodes the entries of an image; false when the image is damaged.
  bool Expand(const uint8_t* image);
  [[noreturn]] void RaiseCorrupt();

  TOVDBPageHeader header_{};
  int32_t keyLength_ = 0;
  bool unique_ = false;
  uint8_t compression_ = kCompressNone;
  bool noKeyStatistics_ = false;
  bool damaged_ = false;
};

}  // namespace ov::dbengine
