// Bytes as lower-case hex, for golden-bytes comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ov::test {

inline std::string HexOf(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

}  // namespace ov::test
