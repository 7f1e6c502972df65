/*
 * Converts and checks number texts, and works on raw bytes, bits and counters. The validators run
 * a conversion and keep only whether it succeeded: the integer ones test a returned flag and, for
 * narrower types, the range, while the SQL ones turn an exception into false. The byte helpers
 * take bare pointers and counts, so the caller answers for the memory being that long.
 */
#include "dbengine/core/text/number_utils.h"

#include <cstring>

#include "dbengine/core/text/sql_text.h"
#include "platform/format.h"

namespace ov::dbengine {
namespace {

// A validator: true when the conversion succeeds, false on any failure.
template <class F>
bool Converts(F&& convert) {
  try {
    convert();
    return true;
  } catch (...) {
    return false;  // whatever a conversion raises means the text is not valid
  }
}

}  // namespace

std::string IntToText(int32_t n) { return std::to_string(n); }
std::string Int64ToText(int64_t n) { return std::to_string(n); }

int32_t TextToInt(std::string_view text) {
  int v;
  if (!platform::TryStrToInt(text, v))
    throw platform::EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

std::string FloatToText(double x) { return platform::FormatFloat("", x); }

bool IsIntegerText(std::string_view text) {
  int v;
  return platform::TryStrToInt(text, v);
}

// Reads a full int first and then checks the range: "40000" is a valid integer but gives false
// here and true in IsWordText.
bool IsSmallIntText(std::string_view text) {
  int v;
  return platform::TryStrToInt(text, v) && v >= -32768 && v <= 32767;
}

bool IsWordText(std::string_view text) {
  int v;
  return platform::TryStrToInt(text, v) && v >= 0 && v <= 65535;
}

bool IsLargeIntText(std::string_view text) {
  int64_t v;
  return platform::TryStrToInt64(text, v);
}

bool IsBooleanText(std::string_view text) { return Converts([&] { SqlTextToBool(text); }); }
bool IsFloatText(std::string_view text) { return Converts([&] { SqlTextToFloat(text); }); }
bool IsCurrencyText(std::string_view text) { return Converts([&] { SqlTextToCurrency(text); }); }
bool IsDateText(std::string_view text) { return Converts([&] { SqlTextToDate(text); }); }
bool IsTimeText(std::string_view text) { return Converts([&] { SqlTextToTime(text); }); }
bool IsDateTimeText(std::string_view text) { return Converts([&] { SqlTextToDateTime(text); }); }

bool IsLocaleDateText(std::string_view text) {
  // A date alone: it reads, and a time can still follow it.
  const platform::TFormatSettings& s = platform::GlobalFormatSettings();
  platform::TDateTime v;
  return platform::TryStrToDateTime(text, s, v) &&
         platform::TryStrToDateTime(std::string(text) + " 00:00", s, v);
}

bool IsLocaleTimeText(std::string_view text) {
  platform::TDateTime v;
  return platform::TryStrToTime(text, platform::GlobalFormatSettings(), v);
}

bool IsLocaleDateTimeText(std::string_view text) {
  platform::TDateTime v;
  return platform::TryStrToDateTime(text, platform::GlobalFormatSettings(), v);
}

int CompareBytes(const void* a, const void* b, int count, bool descending) {
  // This holds for descending order too, and B is not read.
  if (!a) return 1;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (int i = 0; i < count; ++i) {
    if (x[i] != y[i]) {
      const int r = x[i] > y[i] ? 1 : -1;
      return descending ? -r : r;
    }
  }
  return 0;
}

int CommonPrefixLength(const void* a, const void* b, int count) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // A run of 300 equal bytes gives 254, so the result fits in one byte; a count of 0 or less reads
  // nothing.
  const int limit = count < 254 ? count : 254;
  int n = 0;
  while (n < limit && x[n] == y[n]) ++n;
  return n;
}

int TrailingZeroCount(const void* lastByte, int count) {
  // The walk goes towards lower addresses: for the bytes 05 00 00 and a count of 3, the pointer is
  // at the last 00 and the result is 2.
  const auto* p = static_cast<const uint8_t*>(lastByte);
  const int limit = count < 254 ? count : 254;
  int n = 0;
  while (n < limit && *(p - n) == 0) ++n;
  return n;
}

void ZeroBytes(void* p, int count) {
  // A negative count would turn into a huge size_t.
  if (count > 0) std::memset(p, 0, static_cast<size_t>(count));
}

int32_t MakeInt32(uint16_t low, uint16_t high) {
  // Widened to unsigned before the shift, since a high word of 0x8000 or more would overflow a
  // signed int. Low 1 and high 2 give 131073.
  return static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | low);
}

// The range is tested first because shifting by a negative amount or by 32 or more is undefined.
bool IsBitSet(uint32_t set, int n) { return n >= 0 && n < 32 && ((set >> n) & 1u) != 0; }

void SetBitState(uint32_t& set, int n, bool on) {
  if (n < 0 || n >= 32) return;
  if (on)
    set |= 1u << n;
  else
    set &= ~(1u << n);
}

// Unsigned arithmetic wraps, so INT32_MIN comes back as itself instead of overflowing.
int32_t NegateInt(int32_t n) { return static_cast<int32_t>(0u - static_cast<uint32_t>(n)); }

int32_t IncCounterWrap(int32_t n) { return n == INT32_MAX ? 1 : n + 1; }

void XorScrambleBuffer(void* buffer, uint32_t length, uint8_t seedA, uint8_t seedB) {
  if ((length & 0xFFFF) == 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  uint8_t a = seedA, b = seedB;
  for (uint32_t i = 0; i < length; ++i) {
    // The mask depends on the seeds and the position, not on the data, so a second pass with the
    // same seeds restores the bytes. Seeds 1 and 5 give the masks 4, 6, 0.
    p[i] = static_cast<uint8_t>(p[i] ^ b ^ a);
    ++a;
    --b;
  }
}

}  // namespace ov::dbengine
