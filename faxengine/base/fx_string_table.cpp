// Writing and searching string-table resources (format in the header).
#include "faxengine/base/fx_string_table.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace ov::faxengine {
namespace {

// Writes string tables into a byte vector and looks texts up in them by id. The builder lays out
// the header, then the fixed-size entries, then the texts in the same order, and the search relies
// on the sorted entries for its halving steps. Numbers go through PutU32 and GetU32 byte by byte,
// so neither the host's byte order nor alignment matters. A blob has to pass IsStringTable before
// FindStringTableText reads it, since the search does not check the entry array again.
void PutU32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> BuildStringTable(std::vector<std::pair<int32_t, std::string>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t n = entries.size();
  std::vector<uint8_t> out(kStringTableHeaderSize + kStringTableEntrySize * n);
  std::memcpy(out.data(), kStringTableSignature, 4);
  PutU32(out, 4, static_cast<uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string text = platform::Cp1252ToUtf16(entries[i].second);
    const std::size_t entry = kStringTableHeaderSize + kStringTableEntrySize * i;
    PutU32(out, entry, static_cast<uint32_t>(entries[i].first));
    // The text is appended right after this, so the current size is its offset: with two entries
    // the first text starts at 8 + 12 * 2 = 32.
    PutU32(out, entry + 4, static_cast<uint32_t>(out.size()));
    PutU32(out, entry + 8, static_cast<uint32_t>(text.size()));
    for (char16_t u : text) {
      out.push_back(static_cast<uint8_t>(u & 0xFF));
      out.push_back(static_cast<uint8_t>(u >> 8));
    }
  }
  return out;
}

bool IsStringTable(const uint8_t* data, std::size_t size) {
  if (!data || size < kStringTableHeaderSize || std::memcmp(data, kStringTableSignature, 4) != 0) return false;
  const uint64_t n = GetU32(data + 4);
  // Computed in 64 bits, so a huge count cannot wrap round and pass.
  return kStringTableHeaderSize + kStringTableEntrySize * n <= size;
}

std::optional<std::string> FindStringTableText(const uint8_t* data, std::size_t size, int32_t id) {
  int64_t low = 0;
  // An empty table gives -1, so the loop does not run.
  int64_t high = int64_t(GetU32(data + 4)) - 1;
  while (low <= high) {
    const int64_t middle = (low + high) / 2;
    const uint8_t* entry = data + kStringTableHeaderSize + kStringTableEntrySize * middle;
    const auto entryId = static_cast<int32_t>(GetU32(entry));
    if (entryId < id) {
      low = middle + 1;
    } else if (entryId > id) {
      high = middle - 1;
    } else {
      const uint64_t offset = GetU32(entry + 4);
      const uint64_t units = GetU32(entry + 8);
      if (offset + 2 * units > size) return std::nullopt;
      std::u16string text(units, u'\0');
      for (uint64_t i = 0; i < units; ++i)
        text[i] = static_cast<char16_t>(data[offset + 2 * i] | data[offset + 2 * i + 1] << 8);
      return platform::Utf16ToCp1252(text);
    }
  }
  return std::nullopt;
}

}  // namespace ov::faxengine
