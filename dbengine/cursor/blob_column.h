// The value of a BLOB column in a record buffer, after its null byte: a
// signed 32-bit reference (>= 0 the chain's first block, < 0 minus the
// handle of an open buffer) and a 32-bit stamp.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine::blob_column {

inline int32_t Reference(const TOVDBFieldDescriptor& f, const uint8_t* record) {
  int32_t v;
  std::memcpy(&v, record + f.Offset + 1, 4);
  return v;
}

inline void SetReference(const TOVDBFieldDescriptor& f, uint8_t* record, int32_t v) {
  std::memcpy(record + f.Offset + 1, &v, 4);
}

inline int32_t Stamp(const TOVDBFieldDescriptor& f, const uint8_t* record) {
  int32_t v;
  std::memcpy(&v, record + f.Offset + 5, 4);
  return v;
}

inline void SetStamp(const TOVDBFieldDescriptor& f, uint8_t* record, int32_t v) {
  std::memcpy(record + f.Offset + 5, &v, 4);
}

// The null byte tells whether the BLOB has data.
inline void SetNullFlag(const TOVDBFieldDescriptor& f, uint8_t* record, int32_t size) {
  record[f.Offset] = size > 0 ? 1 : 0;
}

}  // namespace ov::dbengine::blob_column
