// A network client's privileges on one modem: the 52-byte binary value
// Network Clients\<client>\Modem <n> "Privileges".
//
// Layout (integers little-endian):
//   offset  size  field
//        0     1  length of the client name, 0 to 40
//        1    40  the client name's characters, the rest zero
//       41     3  zero
//       44     4  modem number, signed 32-bit
//       48     1  privilege set: bit i is ClientPrivilegeNames[i] (0 Administrator,
//                 1 Can Send, 2 See All Outgoing, 3 Incoming Visible,
//                 4 Can Auto Import, 5 Check Faxes In/Out); bits 6 and 7 zero
//       49     3  zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::foundation {

inline constexpr size_t kClientNameLength = 40;

// Every privilege: the set of clients without a stored record.
inline constexpr uint8_t DefaultClientPrivileges = 0x3F;

struct TClientPrivilegeRecord {
  uint8_t NameLength = 0;
  char Name[kClientNameLength] = {};
  uint8_t Reserved1[3] = {};
  int32_t ModemNumber = 0;
  uint8_t Privileges = 0;
  uint8_t Reserved2[3] = {};

  std::string ClientName() const;
  // Cut to 40 characters.
  void SetClientName(std::string_view name);
};
static_assert(sizeof(TClientPrivilegeRecord) == 52);
static_assert(offsetof(TClientPrivilegeRecord, Name) == 1);
static_assert(offsetof(TClientPrivilegeRecord, ModemNumber) == 44);
static_assert(offsetof(TClientPrivilegeRecord, Privileges) == 48);

using TClientPrivilegeBytes = std::array<uint8_t, sizeof(TClientPrivilegeRecord)>;

// The stored form and back. A name length above 40 reads as 40.
TClientPrivilegeBytes ClientPrivilegesToBytes(const TClientPrivilegeRecord& record);
TClientPrivilegeRecord ClientPrivilegesFromBytes(const TClientPrivilegeBytes& bytes);

}  // namespace ov::foundation
