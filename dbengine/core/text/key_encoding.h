// Index-key byte encodings of numbers.
//
// Each function writes a fixed number of bytes so that comparing two keys as
// unsigned bytes, first byte first, orders the values numerically:
//   Int32ToKey, Int64ToKey, CurrencyToKey, SmallIntToKey
//           big-endian, then bit 7 of the first byte inverted (4, 8, 8, 2 bytes)
//   WordToKey   big-endian, unchanged (2 bytes)
//   FloatToKey  a value >= 0 (negative zero too): big-endian with bit 7 of the
//               first byte set; a value < 0: big-endian with every bit
//               inverted (8 bytes)
#pragma once

#include <cstdint>

#include "dbengine/core/text/decimal.h"

namespace ov::dbengine {

void Int32ToKey(int32_t value, uint8_t* dest);
void Int64ToKey(int64_t value, uint8_t* dest);
void CurrencyToKey(Currency value, uint8_t* dest);
void SmallIntToKey(int16_t value, uint8_t* dest);
void WordToKey(uint16_t value, uint8_t* dest);
void FloatToKey(double value, uint8_t* dest);

}  // namespace ov::dbengine
