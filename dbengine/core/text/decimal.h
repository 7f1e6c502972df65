// Decimal records, currency values and rounding.
//
// A currency value is a signed 64-bit integer holding the value times
// 10,000 (four fixed decimal places). The 34-byte decimal record is the
// stored form of FIELD_BCD values:
//   byte 0      precision: decimal digits held in the digit area (the engine
//               writes 32); 0 means no value, which reads as 0
//   byte 1      bit 7 the sign (1 negative), bit 6 zero, bits 0-5 the places
//   bytes 2-33  64 digits, two per byte, the first in the high half-byte;
//               positions 0 to precision-1 hold the number right-aligned, its
//               last `places` digits being the fraction; all others are 0
#pragma once

#include <cstdint>

namespace ov::dbengine {

using Currency = int64_t;  // value * 10,000
constexpr Currency kCurrencyScale = 10000;

#pragma pack(push, 1)
struct TOVDBBcd {
  uint8_t Precision;
  uint8_t SignPlaces;
  uint8_t Digits[32];

  int Places() const { return SignPlaces & 0x3F; }
  bool Negative() const { return (SignPlaces & 0x80) != 0; }
  // Digit position 0..63.
  int Digit(int position) const;
  void SetDigit(int position, int digit);
};
#pragma pack(pop)
static_assert(sizeof(TOVDBBcd) == 34);

// Clears the record, writes precision 32 and Decimals places, then the
// digits of |Value| with Decimals places (further places are cut toward
// zero, missing ones are 0) and the sign. Decimals above 32 count as 32.
void CurrencyToBcd(int decimals, TOVDBBcd& bcd, Currency value);
// 0 for precision 0; places beyond the fourth round half away from zero;
// a value beyond the currency range saturates at its limit.
Currency BcdToCurrency(const TOVDBBcd& bcd);
// The older packed decimal: the last decimal digit is the number of places,
// the other digits the value (123452 is 123.45); 0 when no value results.
Currency ScaledDigitsToCurrency(int64_t value);

// Places 0 to 20 (more counts as 20): half away from zero / toward zero.
double RoundFloatTo(int places, double x);
double TruncFloatTo(int places, double x);
// Places 0 to 4 (more counts as 4).
Currency RoundCurrencyTo(int places, Currency c);
Currency TruncCurrencyTo(int places, Currency c);

}  // namespace ov::dbengine
