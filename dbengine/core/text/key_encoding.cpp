/*
 * Turns numbers into fixed-width keys for bytewise comparison: one shared helper lays the bits out
 * big-endian, and the signed and floating-point forms then adjust them so that negatives sort
 * first.
 */
#include "dbengine/core/text/key_encoding.h"

#include <cstring>

namespace ov::dbengine {
namespace {

void BigEndian(uint64_t v, int bytes, uint8_t* dest) {
  for (int i = bytes - 1; i >= 0; --i) {
    dest[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

void Int32ToKey(int32_t value, uint8_t* dest) {
  BigEndian(static_cast<uint32_t>(value), 4, dest);
  dest[0] ^= 0x80;
}

void Int64ToKey(int64_t value, uint8_t* dest) {
  BigEndian(static_cast<uint64_t>(value), 8, dest);
  dest[0] ^= 0x80;
}

void CurrencyToKey(Currency value, uint8_t* dest) { Int64ToKey(value, dest); }

void SmallIntToKey(int16_t value, uint8_t* dest) {
  BigEndian(static_cast<uint16_t>(value), 2, dest);
  dest[0] ^= 0x80;
}

void WordToKey(uint16_t value, uint8_t* dest) { BigEndian(value, 2, dest); }

void FloatToKey(double value, uint8_t* dest) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Negative doubles grow in bit pattern as they fall in value, so inverting reverses them: -2.0
  // starts 3F FF, -1.0 starts 40 0F, and 0.0 starts 80 00.
  if (value < 0)
    bits = ~bits;
  else
    bits |= uint64_t{1} << 63;  // also clears the difference of -0.0 and 0.0
  BigEndian(bits, 8, dest);
}

}  // namespace ov::dbengine
