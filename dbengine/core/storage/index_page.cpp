// Index pages: the disk form and the in-memory entries.
//
// Invariants (CheckInvariants): a tree page (types 0 to 3) holds exactly
// KeyCount entries of KeyLength + 10 bytes; a page without key geometry
// holds none; d and t are at most 254 and at most KeyLength; CompressedSize
// is 0 unless the page is a compressed leaf. Once a change is settled (after
// a load, before a save, after AdjustKeyCompression of an insert), every
// entry of a compressed leaf repeats exactly d bytes of the previous key,
// ends with t zero bytes (before the RecordID of a key that is not unique)
// and CompressedSize is the sum of their disk sizes.
#include "dbengine/core/storage/index_page.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/storage/index_file.h"

namespace ov::dbengine {
namespace {

constexpr int kCountAt = 4;  // offsets behind the key, after the pointer
constexpr int kDupAt = 8;
constexpr int kTrailAt = 9;

int32_t GetInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutInt32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// Short runs in 8-byte moves: up to 7 bytes past N are read and written,
// so callers leave that room behind both.
void CopyInWords(uint8_t* to, const uint8_t* from, int32_t n) {
  for (int32_t i = 0; i < n; i += 8) std::memcpy(to + i, from + i, 8);
}

void ZeroInWords(uint8_t* to, int32_t n) {
  const uint64_t zero = 0;
  for (int32_t i = 0; i < n; i += 8) std::memcpy(to + i, &zero, 8);
}

// Count entries of Size bytes between their disk form, one after the
// other, and memory, Step bytes apart; into the disk form when ToDisk. The
// common sizes (an integer or date key, with a RecordID or without, as a
// leaf's key and pointer or a branch's with its count) copy with a fixed size.
template <bool ToDisk>
void CopyEntries(uint8_t* to, const uint8_t* from, size_t step, int32_t count, size_t size) {
  auto copy = [&]<size_t N>() {
    for (int32_t k = 1; k <= count; ++k, to += ToDisk ? N : step, from += ToDisk ? step : N) std::memcpy(to, from, N);
  };
  switch (size) {
    case 9: copy.template operator()<9>(); break;
    case 13: copy.template operator()<13>(); break;
    case 17: copy.template operator()<17>(); break;
    case 21: copy.template operator()<21>(); break;
    default:
      for (int32_t k = 1; k <= count; ++k, to += ToDisk ? size : step, from += ToDisk ? step : size)
        std::memcpy(to, from, size);
  }
}

// CopyEntries into the disk form from memory. The short common sizes go
// as one 16-byte move an entry but the last: what a move puts past an entry
// (at most 7 bytes) the next one overwrites, and what it reads past one
// lies in it and the next (entries are at least 11 bytes apart).
void SaveEntries(uint8_t* to, const uint8_t* from, size_t step, int32_t count, size_t size) {
  if ((size == 9 || size == 13) && count > 1) {
    // Two a step, in order.
    int32_t k = 1;
    for (; k + 1 < count; k += 2, to += 2 * size, from += 2 * step) {
      std::memcpy(to, from, 16);
      std::memcpy(to + size, from + step, 16);
    }
    if (k < count) {
      std::memcpy(to, from, 16);
      to += size;
      from += step;
    }
    count = 1;
  }
  CopyEntries<true>(to, from, step, count, size);
}

bool HasDup(uint8_t compression) { return (compression & kCompressDuplicate) != 0; }
bool HasTrail(uint8_t compression) { return (compression & kCompressTrailing) != 0; }

}  // namespace

// Empty until a page is loaded or copied: no page-sized block made and
// dropped again.
TOVDBPage::TOVDBPage(TOVDBBufferedFile& owner) : TOVDBBuffer(owner, 0) {}

TOVDBIndexFile& TOVDBPage::File() const { return static_cast<TOVDBIndexFile&>(Owner()); }

int32_t TOVDBPage::PageDataSize() const { return Owner().BufferDataSize(); }

void TOVDBPage::RaiseCorrupt() { Owner().Raise(OVDB_INDEXCORRUPT); }

bool TOVDBPage::IsCompressedLeaf() const {
  return compression_ != kCompressNone && (header_.PageType == kLeafPage || header_.PageType == kRootLeafPage);
}

// ---- Buffer slots ----

void TOVDBPage::Assign(const TOVDBBuffer& other) {
  KeepBytesBelow(0);
  if (const auto* page = dynamic_cast<const TOVDBPage*>(&other)) {
    header_ = page->header_;
    keyLength_ = page->keyLength_;
    unique_ = page->unique_;
    compression_ = page->compression_;
    noKeyStatistics_ = page->noKeyStatistics_;
    damaged_ = page->damaged_;
    SetDataSize(page->DataSize());
  }
  TOVDBBuffer::Assign(other);
  CheckInvariants(false);
}

// The header lives beside the entries: a change's key count, links and
// page type go back with them.
void TOVDBPage::SaveSavepointHeader(std::vector<uint8_t>& out) const {
  const auto* h = reinterpret_cast<const uint8_t*>(&header_);
  out.insert(out.end(), h, h + sizeof header_);
}

void TOVDBPage::RestoreSavepointHeader(const uint8_t* image) { std::memcpy(&header_, image, sizeof header_); }

// A data page of the full-text index is written through its bytes.
bool TOVDBPage::DefersSavepointImage() const { return header_.PageType != kDataPage && !damaged_; }

void TOVDBPage::Clear(int indexNumber) {
  KeepBytesBelow(0);
  // The entries go first: the base would zero the block before it is dropped.
  SetDataSize(0);
  TOVDBBuffer::Clear(indexNumber);
  header_ = {};
  damaged_ = false;
  keyLength_ = 0;
  unique_ = false;
  compression_ = kCompressNone;
  noKeyStatistics_ = false;
  if (indexNumber >= 0 && indexNumber < kIndexCount) {
    const TOVDBIndexDescriptor& d = File().Descriptor(indexNumber);
    keyLength_ = d.KeyLength;
    unique_ = d.Unique != 0;
    compression_ = d.Compression <= kCompressFull ? d.Compression : uint8_t{kCompressNone};
    noKeyStatistics_ = d.NoKeyStatistics != 0;
  }
  CheckInvariants(false);
}

void TOVDBPage::LoadFromDisk(uint8_t* image) {
  KeepBytesBelow(0);
  if (!TakesImage()) return;
  DecryptImage(image);
  TOVDBPageHeader h;
  std::memcpy(&h, image, kPageHeaderSize);
  const TOVDBPageHeader before = header_;
  header_ = h;
  if (!Expand(image)) {
    header_ = before;
    SetDataSize(0);
    header_.KeyCount = 0;
    damaged_ = true;
    RaiseCorrupt();
  }
  damaged_ = false;
  Modified = false;
  CheckInvariants(true);
}

bool TOVDBPage::Expand(const uint8_t* image) {
  const TOVDBIndexFile& file = File();
  const int32_t pageData = PageDataSize();
  if (header_.PageType > kDataPage) return false;
  if (!file.ValidPagePointer(header_.PriorPage) || !file.ValidPagePointer(header_.NextPage)) return false;
  if (header_.PageType == kDataPage) {
    SetDataSize(pageData);
    std::memcpy(Data(), image + kPageHeaderSize, static_cast<size_t>(pageData));
    return true;
  }
  const int32_t count = header_.KeyCount;
  const int32_t kl = keyLength_;
  if (count > 0 && kl <= 0) return false;  // no geometry to read the entries with
  const bool compressed = IsCompressedLeaf();
  if (!compressed && header_.CompressedSize != 0) return false;
  // The smallest entry bounds the count before anything is allocated.
  const int32_t smallest = compressed ? (compression_ == kCompressFull ? 6 : 5) : DiskEntrySize(1);
  if (count > pageData / smallest) return false;
  // A leaf read in gets the room InsertKey would give it: the key an
  // insert adds next needs no new block.
  if (count > 0 && !IsBranch()) ReserveData(LeafRoom(count));
  SetDataSize(count * EntrySize());
  if (count == 0) return !compressed || header_.CompressedSize == 0;

  const uint8_t* in = image + kPageHeaderSize;
  const uint8_t* end = in + pageData;
  if (!compressed && !IsBranch()) {
    // A leaf entry on disk is the key and its record pointer, laid out as
    // the start of the entry in memory.
    static_assert(kPointerAt == 0);
    const size_t stored = static_cast<size_t>(kl) + 4;
    CopyEntries<false>(Entry(1), in, static_cast<size_t>(EntrySize()), count, stored);
    return true;
  }
  if (!compressed) {
    const int32_t size = DiskEntrySize(1);
    const int32_t pages = file.BufferCount();
    for (int32_t n = 1; n <= count; ++n, in += size) {
      uint8_t* e = Entry(n);
      // Word moves while the image holds 7 bytes past the key; the entry's
      // count is written again below (on a leaf it stays zero).
      if (end - in >= kl + 8) {
        CopyInWords(e, in, kl);
        PutInt32(e + kl + kCountAt, 0);
      } else {
        std::memcpy(e, in, static_cast<size_t>(kl));
      }
      const int32_t pointer = GetInt32(in + kl);
      PutInt32(e + kl + kPointerAt, pointer);
      if (IsBranch()) {
        if (pointer < 1 || pointer > pages) return false;
        if (!noKeyStatistics_) {
          const int32_t subtree = GetInt32(in + kl + 4);
          if (subtree < 0) return false;
          PutInt32(e + kl + kCountAt, subtree);
        }
      }
    }
    return true;
  }

  for (int32_t n = 1; n <= count; ++n) {
    int32_t d = 0, t = 0;
    if (HasDup(compression_)) {
      if (in >= end) return false;
      d = *in++;
    }
    if (HasTrail(compression_)) {
      if (in >= end) return false;
      t = *in++;
    }
    if ((n == 1 && d != 0) || d > kl || t > kl) return false;
    // Where the cut bytes sit: at the very end, or before the RecordID.
    const bool beforeId = !unique_ && t > 0;
    if (beforeId ? (kl - d < 5 || d + t > kl - kRecordIdKeySize) : d + t > kl) return false;
    const int32_t stored = kl - d - t;
    if (end - in < stored + 4) return false;
    uint8_t* e = Entry(n);
    // Room for the word moves: the entry's 10 bytes behind its key, and
    // the image's bytes behind the stored ones (the pointer and 4 more).
    if (end - in >= stored + 8) {
      if (d > 0) CopyInWords(e, e - EntrySize(), d);
      if (beforeId) {
        const int32_t head = stored - kRecordIdKeySize;
        CopyInWords(e + d, in, head);
        ZeroInWords(e + d + head, t);
        std::memcpy(e + kl - kRecordIdKeySize, in + head, kRecordIdKeySize);
      } else {
        CopyInWords(e + d, in, stored);
        ZeroInWords(e + d + stored, t);
      }
      in += stored;
      PutInt32(e + kl + kPointerAt, GetInt32(in));
      PutInt32(e + kl + kCountAt, 0);
      in += 4;
      e[kl + kDupAt] = static_cast<uint8_t>(d);
      e[kl + kTrailAt] = static_cast<uint8_t>(t);
      continue;
    }
    if (d > 0) std::memcpy(e, Entry(n - 1), static_cast<size_t>(d));
    if (beforeId) {
      const int32_t head = stored - kRecordIdKeySize;
      std::memcpy(e + d, in, static_cast<size_t>(head));
      std::memset(e + d + head, 0, static_cast<size_t>(t));
      std::memcpy(e + kl - kRecordIdKeySize, in + head, kRecordIdKeySize);
    } else {
      std::memcpy(e + d, in, static_cast<size_t>(stored));
      std::memset(e + d + stored, 0, static_cast<size_t>(t));
    }
    in += stored;
    PutInt32(e + kl + kPointerAt, GetInt32(in));
    in += 4;
    e[kl + kDupAt] = static_cast<uint8_t>(d);
    e[kl + kTrailAt] = static_cast<uint8_t>(t);
  }
  return header_.CompressedSize == in - (image + kPageHeaderSize);
}

void TOVDBPage::SaveToDisk(uint8_t* image) {
  CheckInvariants(true);
  const int32_t pageData = PageDataSize();
  uint8_t* out = image + kPageHeaderSize;
  if (header_.PageType == kDataPage) {
    const int32_t size = std::min(DataSize(), pageData);
    std::memcpy(out, Data(), static_cast<size_t>(size));
    out += size;
  } else if (!IsCompressedLeaf()) {
    // An entry on disk is the start of the entry in memory: the key, the
    // pointer, and on a branch with key statistics the count behind it.
    static_assert(kPointerAt == 0 && kCountAt == 4);
    const int32_t count = header_.KeyCount;
    const int32_t size = DiskEntrySize(1);
    if (count > pageData / size) RaiseCorrupt();
    SaveEntries(out, Data(), static_cast<size_t>(EntrySize()), count, static_cast<size_t>(size));
    out += static_cast<std::ptrdiff_t>(count) * size;
  } else {
    int32_t total = 0;
    for (int32_t n = 1; n <= header_.KeyCount; ++n) total += DiskEntrySize(n);
    if (total > pageData) RaiseCorrupt();
    const int32_t kl = keyLength_;
    // The stored size is what the entries take, whatever the bookkeeping said.
    header_.CompressedSize = static_cast<uint16_t>(total);
    for (int32_t n = 1; n <= header_.KeyCount; ++n) {
      const uint8_t* e = Entry(n);
      const int32_t d = e[kl + kDupAt], t = e[kl + kTrailAt];
      if (HasDup(compression_)) *out++ = static_cast<uint8_t>(d);
      if (HasTrail(compression_)) *out++ = static_cast<uint8_t>(t);
      if (!unique_ && t > 0) {
        const int32_t head = kl - kRecordIdKeySize - t - d;
        std::memcpy(out, e + d, static_cast<size_t>(head));
        std::memcpy(out + head, e + kl - kRecordIdKeySize, kRecordIdKeySize);
        out += head + kRecordIdKeySize;
      } else {
        std::memcpy(out, e + d, static_cast<size_t>(kl - d - t));
        out += kl - d - t;
      }
      std::memcpy(out, e + kl + kPointerAt, 4);
      out += 4;
    }
  }
  // The bytes past the entries are zero.
  std::memset(out, 0, static_cast<size_t>(image + Owner().BufferDiskSize() - out));
  std::memcpy(image, &header_, kPageHeaderSize);
  Queued = false;
  Modified = false;
  EncryptImage(image);
}

// ---- Header ----

void TOVDBPage::SetPageType(uint8_t type) {
  if (header_.PageType == type) return;
  if (type == kDataPage || header_.PageType == kDataPage) KeepBytesBelow(0);
  header_.PageType = type;
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::SetKeyCount(int32_t count) {
  assert(count >= 0 && count <= 0xFFFF);
  if (header_.PageType != kDataPage) {
    KeepBytesBelow(count * EntrySize());
    SetDataSize(count * EntrySize());
  }
  if (header_.KeyCount != count) Modified = true;
  header_.KeyCount = static_cast<uint16_t>(count);
  CheckInvariants(false);
}

void TOVDBPage::SetPriorPage(int32_t page) {
  if (header_.PriorPage == page) return;
  header_.PriorPage = page;
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::SetNextPage(int32_t page) {
  if (header_.NextPage == page) return;
  header_.NextPage = page;
  Modified = true;
  CheckInvariants(false);
}

// ---- Entries ----

void TOVDBPage::SetKeyPointer(int32_t n, int32_t value) {
  if (header_.KeyCount == 0) return;
  assert(ValidEntry(n));
  if (!ValidEntry(n)) return;
  KeepEntriesFrom(n);
  PutInt32(Entry(n) + keyLength_ + kPointerAt, value);
  Modified = true;
  CheckInvariants(false);
}

uint8_t* TOVDBPage::GetKeyData(int32_t n) {
  assert(ValidEntry(n));
  // The caller may write the key.
  KeepEntriesFrom(n);
  return Entry(n);
}

void TOVDBPage::InsertKey(const uint8_t* key, int32_t& position) {
  const int32_t count = header_.KeyCount;
  assert(keyLength_ > 0 && position >= 0 && position <= count && count < 0xFFFF);
  position = std::clamp(position, 0, count);
  const size_t size = static_cast<size_t>(EntrySize());
  ReserveData(LeafRoom(count));
  SetDataSize((count + 1) * EntrySize());
  KeepEntriesFrom(position + 1);
  uint8_t* at = Data() + static_cast<size_t>(position) * size;
  std::memmove(at + size, at, static_cast<size_t>(count - position) * size);
  std::memcpy(at, key, static_cast<size_t>(keyLength_));
  std::memset(at + keyLength_, 0, kPageEntryExtra);
  header_.KeyCount = static_cast<uint16_t>(count + 1);
  ++position;
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::AppendEntries(const TOVDBPage& from, int32_t first, int32_t last) {
  if (last < first) return;
  const int32_t count = header_.KeyCount, n = last - first + 1;
  assert(from.keyLength_ == keyLength_ && from.ValidEntry(first) && from.ValidEntry(last) && count + n <= 0xFFFF);
  if (from.keyLength_ != keyLength_ || !from.ValidEntry(first) || !from.ValidEntry(last) || count + n > 0xFFFF)
    RaiseCorrupt();
  const size_t size = static_cast<size_t>(EntrySize());
  ReserveData(std::max(count + n, PageDataSize() / std::max(keyLength_ + 4, 1) + 1) * EntrySize());
  SetDataSize((count + n) * EntrySize());
  KeepEntriesFrom(count + 1);
  uint8_t* at = Entry(count + 1);
  std::memcpy(at, from.Entry(first), static_cast<size_t>(n) * size);
  if (!IsBranch() || noKeyStatistics_)
    for (int32_t i = 0; i < n; ++i) PutInt32(at + static_cast<size_t>(i) * size + keyLength_ + kCountAt, 0);
  header_.KeyCount = static_cast<uint16_t>(count + n);
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::ReplaceKey(const uint8_t* key, int32_t n) {
  assert(ValidEntry(n));
  if (!ValidEntry(n)) return;
  KeepEntriesFrom(n);
  std::memmove(Entry(n), key, static_cast<size_t>(keyLength_));
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::DeleteKey(int32_t& position) {
  const int32_t count = header_.KeyCount;
  assert(ValidEntry(position));
  if (!ValidEntry(position)) return;
  const size_t size = static_cast<size_t>(EntrySize());
  KeepEntriesFrom(position);
  uint8_t* at = Entry(position);
  std::memmove(at, at + size, static_cast<size_t>(count - position) * size);
  header_.KeyCount = static_cast<uint16_t>(count - 1);
  SetDataSize((count - 1) * EntrySize());
  position = std::min(position, count - 1);
  Modified = true;
  CheckInvariants(false);
}

int32_t TOVDBPage::GetSubtreeKeyCount(int32_t n) const {
  if (header_.KeyCount == 0) return 0;
  if (!IsBranch()) return 1;
  assert(ValidEntry(n));
  if (!ValidEntry(n)) return 0;
  return GetInt32(Entry(n) + keyLength_ + kCountAt);
}

void TOVDBPage::SetSubtreeKeyCount(int32_t n, int32_t value) {
  if (!IsBranch() || noKeyStatistics_ || !ValidEntry(n)) return;
  uint8_t* count = Entry(n) + keyLength_ + kCountAt;
  KeepWordAt(static_cast<int32_t>(count - Data()));
  PutInt32(count, value);
  Modified = true;
  CheckInvariants(false);
}

void TOVDBPage::IncSubtreeKeyCount(int32_t n) {
  if (IsBranch() && !noKeyStatistics_ && ValidEntry(n)) SetSubtreeKeyCount(n, GetSubtreeKeyCount(n) + 1);
}

void TOVDBPage::DecSubtreeKeyCount(int32_t n) {
  if (IsBranch() && !noKeyStatistics_ && ValidEntry(n)) SetSubtreeKeyCount(n, GetSubtreeKeyCount(n) - 1);
}

int32_t TOVDBPage::TotalKeyCount() const {
  if (!IsBranch()) return header_.KeyCount;
  int32_t total = 0;
  for (int32_t n = 1; n <= header_.KeyCount; ++n) total += GetInt32(Entry(n) + keyLength_ + kCountAt);
  return total;
}

int32_t TOVDBPage::KeysBefore(int32_t n) const {
  if (!IsBranch()) return std::max(n - 1, 0);
  const int32_t last = std::min<int32_t>(n - 1, header_.KeyCount);
  if (last < 1) return 0;
  // Two sums over every other entry, in the page's own words.
  const size_t stride = static_cast<size_t>(EntrySize());
  const uint8_t* at = Data() + static_cast<size_t>(keyLength_ + kCountAt);
  uint32_t even = 0, odd = 0;
  int32_t i = 0;
  for (; i + 2 <= last; i += 2, at += 2 * stride) {
    even += static_cast<uint32_t>(GetInt32(at));
    odd += static_cast<uint32_t>(GetInt32(at + stride));
  }
  if (i < last) even += static_cast<uint32_t>(GetInt32(at));
  return static_cast<int32_t>(even + odd);
}

uint8_t TOVDBPage::GetDupCount(int32_t n) const { return ValidEntry(n) ? Entry(n)[keyLength_ + kDupAt] : 0; }

void TOVDBPage::SetDupCount(int32_t n, uint8_t d) {
  if (!ValidEntry(n)) return;
  KeepEntriesFrom(n);
  Entry(n)[keyLength_ + kDupAt] = d;
  Modified = true;
  CheckInvariants(false);
}

uint8_t TOVDBPage::GetTrailCount(int32_t n) const { return ValidEntry(n) ? Entry(n)[keyLength_ + kTrailAt] : 0; }

void TOVDBPage::SetTrailCount(int32_t n, uint8_t t) {
  if (!ValidEntry(n)) return;
  KeepEntriesFrom(n);
  Entry(n)[keyLength_ + kTrailAt] = t;
  Modified = true;
  CheckInvariants(false);
}

// ---- Compression ----

int32_t TOVDBPage::DiskEntrySize(int32_t n) const {
  const int32_t kl = keyLength_;
  if (IsBranch()) return kl + (noKeyStatistics_ ? 4 : 8);
  if (!IsCompressedLeaf() || !ValidEntry(n)) return kl + 4;
  const int32_t d = GetDupCount(n), t = GetTrailCount(n);
  switch (compression_) {
    case kCompressDuplicate: return kl - d + 5;
    case kCompressTrailing: return kl - t + 5;
    default: return kl - d - t + 6;
  }
}

// d of entry E against Prior (none for a first entry), and t behind it.
void TOVDBPage::CompressAgainst(uint8_t* e, const uint8_t* prior) const {
  const int32_t kl = keyLength_;
  int32_t d = 0, t = 0;
  if (HasDup(compression_) && prior)
    while (d < kl && d < kMaxCompressCount && e[d] == prior[d]) ++d;
  if (HasTrail(compression_)) {
    int32_t end = kl, limit = kl - d;
    if (!unique_) {
      end = kl - kRecordIdKeySize;
      limit = kl - d >= 5 ? end - d : 0;
    }
    while (t < limit && t < kMaxCompressCount && e[end - 1 - t] == 0) ++t;
  }
  e[kl + kDupAt] = static_cast<uint8_t>(d);
  e[kl + kTrailAt] = static_cast<uint8_t>(t);
}

void TOVDBPage::AdjustKeyCompression(int32_t n, bool inserted, bool noSizeBookkeeping) {
  if (!IsCompressedLeaf()) {
    if (header_.CompressedSize != 0) Modified = true;
    header_.CompressedSize = 0;
    return;
  }
  assert(ValidEntry(n));
  if (!ValidEntry(n)) return;
  const int32_t count = header_.KeyCount;
  KeepEntriesFrom(inserted ? n : n + 1);
  const uint8_t* prior = n > 1 ? Entry(n - 1) : nullptr;
  int32_t delta = 0;
  if (inserted) {
    CompressAgainst(Entry(n), prior);
    delta += DiskEntrySize(n);
  } else {
    delta -= DiskEntrySize(n);
  }
  if (n < count) {
    // The successor against the key that will stand before it.
    const int32_t old = DiskEntrySize(n + 1);
    CompressAgainst(Entry(n + 1), inserted ? Entry(n) : prior);
    delta += DiskEntrySize(n + 1) - old;
  }
  if (!noSizeBookkeeping) {
    const int32_t size = std::clamp(header_.CompressedSize + delta, 0, 0xFFFF);
    header_.CompressedSize = static_cast<uint16_t>(size);
  }
  Modified = true;
  CheckInvariants(inserted && !noSizeBookkeeping);
}

void TOVDBPage::RecomputeCompressedSize() {
  int32_t total = 0;
  if (IsCompressedLeaf())
    for (int32_t n = 1; n <= header_.KeyCount; ++n) total += DiskEntrySize(n);
  if (header_.CompressedSize != total) Modified = true;
  header_.CompressedSize = static_cast<uint16_t>(std::min(total, 0xFFFF));
  CheckInvariants(false);
}

// A page that takes keys one at a time gets room at once for as many
// entries as a leaf holds before it splits.
int32_t TOVDBPage::LeafRoom(int32_t count) const {
  return std::max(count + 1, PageDataSize() / std::max(keyLength_ + 4, 1) + 1) * EntrySize();
}

int32_t TOVDBPage::Capacity() const {
  const int32_t per = keyLength_ + (IsBranch() && !noKeyStatistics_ ? 8 : 4);
  return per > 0 ? PageDataSize() / per : 0;
}

bool TOVDBPage::IsFull() const {
  if (IsCompressedLeaf()) return header_.CompressedSize > PageDataSize();
  return header_.KeyCount > Capacity();
}

void TOVDBPage::ResetToPageSize() {
  KeepBytesBelow(PageDataSize());
  SetDataSize(PageDataSize());
  CheckInvariants(false);
}

#ifndef NDEBUG
void TOVDBPage::CheckInvariants(bool settled) const {
  assert(header_.PageType <= kDataPage);
  if (header_.PageType == kDataPage) return;
  const int32_t count = header_.KeyCount;
  const int32_t kl = keyLength_;
  assert(kl > 0 || count == 0);
  assert(DataSize() == count * EntrySize());
  const bool compressed = IsCompressedLeaf();
  assert(compressed || header_.CompressedSize == 0);
  int32_t total = 0;
  for (int32_t n = 1; n <= count; ++n) {
    const uint8_t* e = Entry(n);
    const int32_t d = e[kl + kDupAt], t = e[kl + kTrailAt];
    assert(d <= kMaxCompressCount && t <= kMaxCompressCount && d <= kl && t <= kl);
    if (!compressed || !settled) continue;
    assert(n > 1 || d == 0);
    assert(d == 0 || std::memcmp(e, Entry(n - 1), static_cast<size_t>(d)) == 0);
    const bool beforeId = !unique_ && t > 0;
    assert(beforeId ? kl - d >= 5 && d + t <= kl - kRecordIdKeySize : d + t <= kl);
    const int32_t zerosEnd = beforeId ? kl - kRecordIdKeySize : kl;
    for (int32_t i = zerosEnd - t; i < zerosEnd; ++i) assert(e[i] == 0);
    total += DiskEntrySize(n);
  }
  assert(!compressed || !settled || total == header_.CompressedSize);
  (void)total;
}
#endif

}  // namespace ov::dbengine
