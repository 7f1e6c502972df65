// Integer texts, value validators, bytes and bits, counters and scrambling.
//
// The validators tell whether a text converts to a column's type; every
// failure of the conversion, an exception included, gives false. Only
// TextToInt raises (platform::EConvertError). Every function is reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/text/decimal.h"

namespace ov::dbengine {

// ---- Integer and number texts ------------------------------------------------

std::string IntToText(int32_t n);
std::string Int64ToText(int64_t n);
// Blanks before it, a sign, decimal digits or "$"/"0x" and hexadecimal
// digits. Raises platform::EConvertError "'%s' is not a valid integer value".
int32_t TextToInt(std::string_view text);
// The general number text (15 significant digits) with the user's decimal
// separator.
std::string FloatToText(double x);

// ---- Validators ----------------------------------------------------------------

bool IsIntegerText(std::string_view text);
bool IsSmallIntText(std::string_view text);
bool IsWordText(std::string_view text);
bool IsLargeIntText(std::string_view text);
bool IsBooleanText(std::string_view text);
bool IsFloatText(std::string_view text);
bool IsCurrencyText(std::string_view text);
bool IsDateText(std::string_view text);
bool IsTimeText(std::string_view text);
bool IsDateTimeText(std::string_view text);
// In the user's regional format.
bool IsLocaleDateText(std::string_view text);
bool IsLocaleTimeText(std::string_view text);
bool IsLocaleDateTimeText(std::string_view text);

// ---- Smaller and larger of two values --------------------------------------------

inline int32_t MaxInt32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t MinInt32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int64_t MaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t MinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
inline uint16_t MaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint16_t MinWord(uint16_t a, uint16_t b) { return a < b ? a : b; }
inline int16_t MaxSmallInt(int16_t a, int16_t b) { return a > b ? a : b; }
inline int16_t MinSmallInt(int16_t a, int16_t b) { return a < b ? a : b; }
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline uint8_t MinByte(uint8_t a, uint8_t b) { return a < b ? a : b; }
inline Currency MaxCurrency(Currency a, Currency b) { return a > b ? a : b; }
inline Currency MinCurrency(Currency a, Currency b) { return a < b ? a : b; }
inline double MaxFloat(double a, double b) { return a > b ? a : b; }
inline double MinFloat(double a, double b) { return a < b ? a : b; }

// ---- Bytes and bits ------------------------------------------------------------

// Count bytes as unsigned values: the first difference decides (A's byte
// larger gives 1, or -1 when Descending); a null A gives 1.
int CompareBytes(const void* a, const void* b, int count, bool descending);
// Equal leading bytes, at most Count and at most 254.
int CommonPrefixLength(const void* a, const void* b, int count);
// Zero bytes counting backwards from LastByte, at most Count and at most 254.
int TrailingZeroCount(const void* lastByte, int count);
// REQUIRES: count < 256.
void ZeroBytes(void* p, int count);
int32_t MakeInt32(uint16_t low, uint16_t high);
bool IsBitSet(uint32_t set, int n);
void SetBitState(uint32_t& set, int n, bool on);
int32_t NegateInt(int32_t n);
// N + 1, but 2,147,483,647 is followed by 1.
int32_t IncCounterWrap(int32_t n);

// XORs each byte with B and A, then A += 1 and B -= 1 (mod 256); nothing
// when the low 16 bits of Length are 0. The same call undoes it.
void XorScrambleBuffer(void* buffer, uint32_t length, uint8_t seedA, uint8_t seedB);

}  // namespace ov::dbengine
