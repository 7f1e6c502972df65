// Carrying a stored value into a column of another type, as alter table and
// stream loading do. The conversion is the expression layer's
// (value_conversion.h); on top of it a value that arrives changed, not just
// rounded, counts as lost: a number outside the new integer type's range
// (whose low bits the conversion would keep) and a number, date or time
// whose text does not fit the new string column. CAST keeps its own rules.
#pragma once

#include <cstdint>

namespace ov::dbengine {

enum class TCarry : uint8_t {
  Kept,      // Buffer holds the converted value
  Failed,    // the conversion refused the value
  Narrowed,  // converted, but not the same value
};

// As ConvertFieldValue, with the same REQUIRES on Buffer.
TCarry CarryFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale, uint8_t destType,
                       uint16_t destSize, uint8_t destScale, void* buffer);

}  // namespace ov::dbengine
