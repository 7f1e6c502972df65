/*
 * Converts a field value in place and reports whether it survived the change of type.
 * CarryFieldValue saves the source first, lets ConvertFieldValue overwrite the buffer, then judges
 * the result from the saved copy: integer targets by range, string targets by text length.
 */
#include "dbengine/cursor/value_carry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

bool IsIntegerType(uint8_t type) {
  return type == FIELD_SMALLINT || type == FIELD_WORD || type == FIELD_INTEGER || type == FIELD_LARGEINT;
}

bool InRange(uint8_t type, long double v) {
  switch (type) {
    case FIELD_SMALLINT: return v >= -32768.0L && v <= 32767.0L;
    case FIELD_WORD: return v >= 0.0L && v <= 65535.0L;
    case FIELD_INTEGER: return v >= -2147483648.0L && v <= 2147483647.0L;
    // The upper bound is exclusive because 2^63 is one more than the largest 64-bit integer.
    default: return v >= -9223372036854775808.0L && v < 9223372036854775808.0L;
  }
}

// The whole number a source value stands for, truncated as the conversion
// truncates; false when the value has none that can be told.
bool WholeNumber(uint8_t type, uint16_t size, uint8_t scale, const std::vector<uint8_t>& source, long double& v) {
  if (IsIntegerType(type) || type == FIELD_FLOAT || type == FIELD_BCD) {
    v = std::trunc(NumericValueAsFloat(type, source.data()));
    // Infinity and NaN give false, so the caller does not count them as narrowed.
    return std::isfinite(v);
  }
  if (type != FIELD_STRING) return false;
  std::vector<uint8_t> copy = source;
  if (!ConvertFieldValue(type, size, scale, FIELD_LARGEINT, 8, 0, copy.data())) return false;
  v = static_cast<long double>(ReadStored<int64_t>(copy.data()));
  return true;
}

}  // namespace

TCarry CarryFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale, uint8_t destType,
                       uint16_t destSize, uint8_t destScale, void* buffer) {
  const size_t room = std::max<size_t>({kConvertBufferSize, sourceSize, destSize}) + 8;
  std::vector<uint8_t> source(room, 0);
  // Reads at least 8 bytes, so the buffer must hold that many even for a smaller source type.
  std::memcpy(source.data(), buffer, std::max<size_t>(sourceSize, 8));
  if (!ConvertFieldValue(sourceType, sourceSize, sourceScale, destType, destSize, destScale, buffer))
    return TCarry::Failed;
  // Equal types skip the checks below, even when their sizes differ.
  if (sourceType == destType) return TCarry::Kept;
  if (IsIntegerType(destType)) {
    long double v = 0;
    // 70000 carried into a SMALLINT lies above 32767 and is Narrowed; 32767.9 truncates to 32767
    // and is Kept.
    if (WholeNumber(sourceType, sourceSize, sourceScale, source, v) && !InRange(destType, v)) return TCarry::Narrowed;
  } else if (destType == FIELD_STRING && sourceType != FIELD_BLOB && destSize > 0) {
    // The whole text, written into a copy large enough for any.
    std::vector<uint8_t> text = source;
    // destSize includes the terminator: a size of 5 holds four characters, so the text 12345 is
    // Narrowed.
    if (ConvertFieldValue(sourceType, sourceSize, sourceScale, FIELD_STRING, kConvertBufferSize, 0, text.data()) &&
        strnlen(reinterpret_cast<const char*>(text.data()), text.size()) > static_cast<size_t>(destSize - 1))
      return TCarry::Narrowed;
  }
  return TCarry::Kept;
}

}  // namespace ov::dbengine
