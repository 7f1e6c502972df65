// The security record: the enciphered settings password and the lock
// options, kept by the settings object and stored unchanged as the binary
// value Modem Driver "Signature" (72 bytes).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::foundation {

struct TSecurityRecord {
  static constexpr int kMaxPasswordLength = 60;

  uint8_t PasswordLength = 0;                 // 0 to 60; a larger stored byte counts as 60
  char Password[kMaxPasswordLength] = {};     // base64 characters, the rest zero
  uint8_t Reserved1 = 0;                      // kept as stored
  uint8_t LockAfterInactivity = 0;            // Boolean
  uint8_t StartLocked = 0;                    // Boolean
  int32_t InactivityMinutes = 0;              // little-endian in the stored value
  uint8_t Reserved2 = 0;                      // kept as stored
  uint8_t Padding[3] = {};

  std::string PasswordText() const {
    return std::string(Password, PasswordLength > kMaxPasswordLength ? kMaxPasswordLength : PasswordLength);
  }
  // Cut to 60 characters; the rest of the field is zeroed.
  void SetPasswordText(std::string_view text);
};

static_assert(std::endian::native == std::endian::little, "the stored record is little-endian");
static_assert(sizeof(TSecurityRecord) == 72);
static_assert(offsetof(TSecurityRecord, Password) == 1 && offsetof(TSecurityRecord, Reserved1) == 61 &&
              offsetof(TSecurityRecord, LockAfterInactivity) == 62 && offsetof(TSecurityRecord, StartLocked) == 63 &&
              offsetof(TSecurityRecord, InactivityMinutes) == 64 && offsetof(TSecurityRecord, Reserved2) == 68);

inline void TSecurityRecord::SetPasswordText(std::string_view text) {
  const size_t n = text.size() < kMaxPasswordLength ? text.size() : kMaxPasswordLength;
  for (size_t i = 0; i < kMaxPasswordLength; ++i) Password[i] = i < n ? text[i] : '\0';
  PasswordLength = static_cast<uint8_t>(n);
}

}  // namespace ov::foundation
