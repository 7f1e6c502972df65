// Conversion of a value between field types, and the small value routines
// that the operators and the evaluator share.
//
// ConvertFieldValue rewrites a value buffer in place by one fixed rule
// matrix (source type by destination type). CAST and the conditional
// functions reach it through AssignConvertedValue, which turns a failed
// conversion into a NULL target; INSERT and UPDATE values, set operations,
// import and ALTER TABLE call it directly and report their own error on
// false. The stored forms are those of field_types.h. Text to integer
// accepts what platform::TryStrToInt does ("$10" and "0x10" are 16); text
// to BCD reads the user's decimal separator (GlobalFormatSettings), text to
// float always ".". Nothing here raises.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// The first sizeof(T) bytes at P as a T, and back: values in plain buffers
// (a node's own value has TOVDBExprToken::ValueAs).
template <typename T>
T ReadStored(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void WriteStored(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Text results are written whole before they are cut, so the buffer of a
// conversion holds at least this many bytes.
constexpr int32_t kConvertBufferSize = 513;

// The value in Buffer from the source type, size and scale to the
// destination's; true when it was converted. Equal types are left alone
// (a string is only cut to DestSize - 1 characters); a pair the matrix does
// not name zero-fills DestSize bytes and gives false; a source type without
// a row (BLOB, unknown codes) is left as it is and gives true. After false
// the buffer holds nothing meaningful.
// REQUIRES: Buffer holds max(kConvertBufferSize, DestSize) bytes.
bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                       uint8_t destType, uint16_t destSize, uint8_t destScale, void* buffer);

// Target keeps its type, subtype, size and scale and takes Source's value
// converted to them; a NULL source or a failed conversion makes it NULL
// (zero-filled). A successful assignment leaves IsNull as it was. A Boolean
// target ends as 0 or 1.
void AssignConvertedValue(TOVDBExprToken& target, const TOVDBExprToken& source);

// 0 and 1 unchanged, every other value 1.
int16_t NormalizeBoolean(int16_t value);
// 1, -1 or 0.
int32_t SignOf(int32_t value);
// SmallInt, Integer, Word, LargeInt and Float as their value, BCD as its
// currency / 10,000; every other type 0.
long double NumericValueAsFloat(uint8_t dataType, const void* value);
// SmallInt, Integer, Word and the low 32 bits of LargeInt; every other type
// (Float and BCD included) 0.
int32_t NumericValueAsInteger(uint8_t dataType, const void* value);

}  // namespace ov::dbengine
