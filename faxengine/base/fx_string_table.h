// The string-table resource format, written by the build's resource
// generator and read by TAdStringResource.
//
// Layout (little-endian):
//   offset 0   4 bytes     signature "STR0"
//   offset 4   4 bytes     entry count N (unsigned)
//   offset 8   12 x N      entries sorted by id, ascending: id (signed 32-bit),
//                          offset of the text from the start (unsigned 32-bit),
//                          length of the text in UTF-16 units (unsigned 32-bit)
//   ...                    texts, UTF-16LE, not terminated
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::faxengine {

inline constexpr char kStringTableSignature[4] = {'S', 'T', 'R', '0'};
inline constexpr std::size_t kStringTableHeaderSize = 8;
inline constexpr std::size_t kStringTableEntrySize = 12;

// Builds a resource from Windows-1252 texts; the entries are sorted by id.
std::vector<uint8_t> BuildStringTable(std::vector<std::pair<int32_t, std::string>> entries);

// True when the blob starts with the signature and its entry array fits.
bool IsStringTable(const uint8_t* data, std::size_t size);

// The text of `id` as Windows-1252, by binary search; nullopt when the id is
// missing or its text lies outside the blob. REQUIRES: IsStringTable.
std::optional<std::string> FindStringTableText(const uint8_t* data, std::size_t size, int32_t id);

}  // namespace ov::faxengine
