/*
 * Converts between slot names and the bytes of the lock file. Writing goes StartSlotList,
 * AppendSlotEntry for each name, FinishSlotList, because the list size is known only at the end;
 * parsing takes the entry bytes alone, without the header.
 */
#include "dbengine/core/tables/lock_file_layout.h"

#include <algorithm>
#include <cstring>

namespace ov::dbengine {

bool ValidSlotListSize(int32_t listSize, int64_t fileSize) {
  // Adding in 64 bits keeps a huge list size read from a damaged file from overflowing past the
  // check.
  return listSize >= 4 && fileSize >= kLockFileHeaderSize && int64_t{4} + listSize <= fileSize;
}

bool ParseSlotEntries(const uint8_t* data, size_t size, size_t maxSlots, std::vector<std::string>& names) {
  names.clear();
  size_t at = 0;
  while (at < size) {
    const size_t length = data[at];
    // Cannot wrap below zero, since at < size here.
    if (length > size - at - 1 || names.size() >= maxSlots) return false;
    names.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
  }
  return true;
}

void StartSlotList(std::vector<uint8_t>& out) { out.assign(kLockFileHeaderSize, 0); }

void AppendSlotEntry(std::vector<uint8_t>& out, std::string_view name) {
  const size_t length = std::min(name.size(), kMaxSlotNameLength);
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
}

void FinishSlotList(std::vector<uint8_t>& out, int32_t changeCount) {
  // Names "ab" and "c" give 8 + 3 + 2 = 13 bytes, so N is 9; no names give N = 4.
  const TOVDBLockFileHeader header{changeCount, static_cast<int32_t>(out.size() - 4)};
  std::memcpy(out.data(), &header, sizeof header);
}

std::vector<uint8_t> EncodeSlotList(int32_t changeCount, const std::vector<std::string>& names) {
  std::vector<uint8_t> out;
  StartSlotList(out);
  for (const std::string& name : names) AppendSlotEntry(out, name);
  FinishSlotList(out, changeCount);
  return out;
}

}  // namespace ov::dbengine
