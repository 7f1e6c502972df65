// The stored description of one table column.
//
// A data file holds one 768-byte TOVDBFieldDescriptor per column after its
// header (the N-th at offset 512 + (N - 1) * 768), little-endian and packed
// as laid out below. Short texts are a length byte followed by up to the
// stated number of characters. The bytes marked reserved are zero on disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::dbengine {

#pragma pack(push, 1)
struct TOVDBFieldDescriptor {
  uint16_t FieldNumber;       //   0  1-based, equal to the position
  uint8_t Name[61];           //   2  length byte + up to 60 characters
  uint8_t Description[101];   //  63  length byte + up to 100 characters
  uint8_t DataType;           // 164  engine field type (field_types.h); 0 is invalid
  uint8_t SubType;            // 165  engine field subtype; 0 none
  uint16_t Size;              // 166  declared size of texts and byte columns, else 0
  uint8_t Decimals;           // 168  scale of FIELD_BCD, else 0
  uint16_t StoredSize;        // 169  bytes of the value in a record
  uint8_t StoredScale;        // 171  equal to Decimals
  uint16_t Offset;            // 172  position of the column's null byte in the record
  uint8_t Required;           // 174  1: a value must be given
  uint8_t CharCase;           // 175  0 unchanged, 1 lower, 2 upper
  uint8_t MinValue[101];      // 176  texts of up to 100 characters, empty = none
  uint8_t MaxValue[101];      // 277
  uint8_t DefaultValue[101];  // 378
  uint8_t Compression;        // 479  zlib level 0 to 9 of BLOB columns
  uint8_t Reserved1[5];       // 480
  uint8_t Hidden;             // 485  1: an internal column, left out of the record hash
  uint8_t Reserved2[282];     // 486
};
#pragma pack(pop)

static_assert(sizeof(TOVDBFieldDescriptor) == 768);
static_assert(offsetof(TOVDBFieldDescriptor, DataType) == 164);
static_assert(offsetof(TOVDBFieldDescriptor, StoredSize) == 169);
static_assert(offsetof(TOVDBFieldDescriptor, Offset) == 172);
static_assert(offsetof(TOVDBFieldDescriptor, MinValue) == 176);
static_assert(offsetof(TOVDBFieldDescriptor, DefaultValue) == 378);
static_assert(offsetof(TOVDBFieldDescriptor, Compression) == 479);
static_assert(offsetof(TOVDBFieldDescriptor, Hidden) == 485);

}  // namespace ov::dbengine
