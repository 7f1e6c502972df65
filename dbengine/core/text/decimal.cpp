/*
 * Converts amounts between the 64-bit currency integer, the 34-byte decimal record and the older
 * packed decimal, and rounds or truncates currency and doubles. Currency results are worked out in
 * 128-bit integers and narrowed only at the end, so scaling by a power of ten cannot overflow
 * midway. What happens outside the 64-bit range differs: record reading and currency rounding
 * saturate, while the packed decimal gives 0.
 */
#include "dbengine/core/text/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace ov::dbengine {
namespace {

constexpr int kEnginePrecision = 32;

// The callers here pass 0 to 5, far below the 38 digits a signed 128-bit integer can hold.
__int128 Pow10(int n) {
  __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

Currency Saturate(__int128 v) {
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  return static_cast<Currency>(v > hi ? hi : v < lo ? lo : v);
}

}  // namespace

int TOVDBBcd::Digit(int position) const {
  uint8_t b = Digits[position / 2];
  return position % 2 == 0 ? b >> 4 : b & 0x0F;
}

void TOVDBBcd::SetDigit(int position, int digit) {
  uint8_t& b = Digits[position / 2];
  b = position % 2 == 0 ? static_cast<uint8_t>((b & 0x0F) | (digit << 4))
                        : static_cast<uint8_t>((b & 0xF0) | (digit & 0x0F));
}

void CurrencyToBcd(int decimals, TOVDBBcd& bcd, Currency value) {
  const int places = std::clamp(decimals, 0, kEnginePrecision);
  std::memset(&bcd, 0, sizeof bcd);
  bcd.Precision = kEnginePrecision;
  bcd.SignPlaces = static_cast<uint8_t>(places);
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude has no
  // signed 64-bit form.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // At least five digits leave one before the four fixed places: 25 (0.0025) becomes "00025",
  // split into "0" and "0025".
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  // Four fixed places become `places` places: cut or pad on the right.
  std::string fraction = digits.substr(digits.size() - 4);
  digits.resize(digits.size() - 4);
  if (places <= 4)
    fraction.resize(static_cast<size_t>(places));
  else
    fraction.append(static_cast<size_t>(places - 4), '0');
  digits += fraction;
  // Right-aligned in positions 0..31; digits beyond the area are cut at the top.
  for (int i = 0; i < kEnginePrecision && i < static_cast<int>(digits.size()); ++i)
    bcd.SetDigit(kEnginePrecision - 1 - i, digits[digits.size() - 1 - static_cast<size_t>(i)] - '0');
  if (value < 0) bcd.SignPlaces |= 0x80;
}

Currency BcdToCurrency(const TOVDBBcd& bcd) {
  // The digit area holds 64 digits, so a larger precision byte must not lead the reads past it.
  const int precision = std::min<int>(bcd.Precision, 64);
  if (precision == 0) return 0;
  const int places = bcd.Places();
  // Positions 0..units-1 make the value in ten-thousandths.
  const int units = precision - places + 4;
  constexpr __int128 cap = static_cast<__int128>(std::numeric_limits<int64_t>::max()) * 10;
  __int128 acc = 0;
  // With precision 32 and 2 places, units is 34 and two zeros are appended; with 6 places it is
  // 30, and the digit at position 30 decides the rounding. Leaving the loop above cap keeps acc
  // from overflowing, and such a value saturates anyway.
  for (int k = 0; k < units && acc <= cap; ++k) acc = acc * 10 + (k < precision ? bcd.Digit(k) : 0);
  if (places > 4 && units >= 0 && units < precision && bcd.Digit(units) >= 5) ++acc;
  return Saturate(bcd.Negative() ? -acc : acc);
}

Currency ScaledDigitsToCurrency(int64_t value) {
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const int places = static_cast<int>(magnitude % 10);
  const __int128 digits = magnitude / 10;
  __int128 result;
  if (places <= 4) {
    result = digits * Pow10(4 - places);
  } else {
    const __int128 div = Pow10(places - 4);
    // 12345676 means 1.234567: 1234567 / 100 is 12345 remainder 67, and 134 >= 100 rounds it up to
    // 12346 (1.2346).
    result = digits / div + (digits % div * 2 >= div ? 1 : 0);
  }
  if (result > std::numeric_limits<int64_t>::max()) return 0;  // no currency text
  return static_cast<Currency>(value < 0 ? -result : result);
}

double RoundFloatTo(int places, double x) {
  if (x == 0) return 0;
  const double f = std::pow(10.0, std::clamp(places, 0, 20));
  // The half carries the sign of x, so truncation rounds away from zero: -1.25 to one place goes
  // through -13 to -1.3.
  return x > 0 ? std::trunc(x * f + 0.5) / f : std::trunc(x * f - 0.5) / f;
}

double TruncFloatTo(int places, double x) {
  if (x == 0) return 0;
  const double f = std::pow(10.0, std::clamp(places, 0, 20));
  return std::trunc(x * f) / f;
}

// On the scaled integer C: R = (C * 10^P +- 5,000) / 10,000 truncated, the
// result R * 10^(4 - P).
Currency RoundCurrencyTo(int places, Currency c) {
  if (c == 0) return 0;
  const int p = std::clamp(places, 0, 4);
  const __int128 scaled = static_cast<__int128>(c) * Pow10(p);
  const __int128 r = (scaled + (c > 0 ? 5000 : -5000)) / 10000;
  // Rounding up can leave the 64-bit range: the highest currency value, rounded to 0 places, would
  // exceed it by 2,419 units, hence Saturate.
  return Saturate(r * Pow10(4 - p));
}

Currency TruncCurrencyTo(int places, Currency c) {
  if (c == 0) return 0;
  const int p = std::clamp(places, 0, 4);
  const __int128 r = static_cast<__int128>(c) * Pow10(p) / 10000;
  return Saturate(r * Pow10(4 - p));
}

}  // namespace ov::dbengine
