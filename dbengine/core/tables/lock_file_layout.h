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
// The file is 4 + N bytes long. Entries are only ever appended.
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
