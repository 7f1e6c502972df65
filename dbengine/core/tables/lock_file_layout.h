// The content of a database folder's lock file "ovdb.lck": its table slot
// list. The locks themselves lie far beyond the file's end
// (database_lock_manager.h).
//
// Layout (little-endian):
//   0   4   change counter, raised before every write (2^31 - 1 wraps to 1;
//           a new file has 1)
//   4   4   list size N = 4 + the sum of (1 + name length) over the entries
//   8   N-4 entries in slot order, slot 1 first: a length byte (names are
//           cut to 255 characters), then the characters of the table name
// The list is 4 + N bytes long. Entries are only ever appended.
//
// A file this version makes also holds, past the longest list, the change
// sequences of the slots, which every opener maps shared:
//   kSequenceAreaOffset        8   "OVDBSEQ1"
//   kSequenceAreaOffset + 64   8   the sequence of slot 1, then slot 2, ...
// A writer of a table makes its slot's sequence odd before it writes any
// table file and even again (and larger) before it lets the write lock go,
// so a reader that saw an even value under its read lock knows the files
// as it read them while the value stays. A file without the area (an older
// one) is never given one: its tables are checked under the read lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

#pragma pack(push, 1)
struct TOVDBLockFileHeader {
  int32_t ChangeCount;  // 0
  int32_t ListSize;     // 4  N
};
#pragma pack(pop)
static_assert(sizeof(TOVDBLockFileHeader) == 8);

inline constexpr int64_t kLockFileHeaderSize = sizeof(TOVDBLockFileHeader);
inline constexpr size_t kMaxSlotNameLength = 255;

inline constexpr int64_t kSequenceAreaOffset = 0x110000;  // a multiple of any page size
inline constexpr int64_t kSequenceSlotsOffset = 64;
inline constexpr int32_t kSequenceSlots = 4096;
inline constexpr int64_t kSequenceAreaSize = kSequenceSlotsOffset + 8 * int64_t{kSequenceSlots};
inline constexpr char kSequenceAreaSignature[8] = {'O', 'V', 'D', 'B', 'S', 'E', 'Q', '1'};
// The longest list ends before the area.
static_assert(kLockFileHeaderSize + int64_t{kSequenceSlots} * (1 + kMaxSlotNameLength) < kSequenceAreaOffset);

// Whether a list size N suits a lock file of FileSize bytes.
bool ValidSlotListSize(int32_t listSize, int64_t fileSize);
// The names of the N - 4 entry bytes; false (Names as far as it got) when an
// entry runs past the end or there are more than MaxSlots entries.
bool ParseSlotEntries(const uint8_t* data, size_t size, size_t maxSlots, std::vector<std::string>& names);
// The whole file for a counter and the names in slot order: a header, then
// each entry appended, then the header filled in.
std::vector<uint8_t> EncodeSlotList(int32_t changeCount, const std::vector<std::string>& names);
void StartSlotList(std::vector<uint8_t>& out);
void AppendSlotEntry(std::vector<uint8_t>& out, std::string_view name);
void FinishSlotList(std::vector<uint8_t>& out, int32_t changeCount);

}  // namespace ov::dbengine
