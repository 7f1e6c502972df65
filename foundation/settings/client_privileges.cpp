/*
 * Converts a client's privilege record to and from its fixed 52-byte stored form. Both directions
 * limit the name length to 40, so a wrong length byte cannot make a copy run past the name field.
 */
#include "foundation/settings/client_privileges.h"

#include <algorithm>
#include <cstring>

namespace ov::foundation {

std::string TClientPrivilegeRecord::ClientName() const {
  return std::string(Name, std::min<size_t>(NameLength, kClientNameLength));
}

void TClientPrivilegeRecord::SetClientName(std::string_view name) {
  // Clearing the whole field first keeps the tail of a longer earlier name out of the record.
  std::memset(Name, 0, sizeof Name);
  NameLength = static_cast<uint8_t>(std::min(name.size(), kClientNameLength));
  std::memcpy(Name, name.data(), NameLength);
}

TClientPrivilegeBytes ClientPrivilegesToBytes(const TClientPrivilegeRecord& r) {
  TClientPrivilegeBytes b{};
  b[0] = static_cast<uint8_t>(std::min<size_t>(r.NameLength, kClientNameLength));
  std::memcpy(&b[1], r.Name, b[0]);
  const auto n = static_cast<uint32_t>(r.ModemNumber);
  // Going through uint32_t makes the shifts well defined for negative numbers too: 258 is stored
  // as 2, 1, 0, 0 and -1 as four bytes of 255.
  for (size_t i = 0; i < 4; ++i) b[44 + i] = static_cast<uint8_t>(n >> (8 * i));
  b[48] = static_cast<uint8_t>(r.Privileges & DefaultClientPrivileges);
  return b;
}

TClientPrivilegeRecord ClientPrivilegesFromBytes(const TClientPrivilegeBytes& b) {
  TClientPrivilegeRecord r;
  r.NameLength = static_cast<uint8_t>(std::min<size_t>(b[0], kClientNameLength));
  std::memcpy(r.Name, &b[1], r.NameLength);
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= static_cast<uint32_t>(b[44 + i]) << (8 * i);
  r.ModemNumber = static_cast<int32_t>(n);
  r.Privileges = b[48];
  return r;
}

}  // namespace ov::foundation
