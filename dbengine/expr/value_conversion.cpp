// The conversion matrix. Each source family has one routine that reads the
// source value, then writes the destination's stored form or answers
// Unnamed for a pair the matrix does not list.
#include "dbengine/expr/value_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/sql_text.h"
#include "platform/format.h"

namespace ov::dbengine {

namespace {

// ConvertFieldValue treats Failed and Unnamed alike: the buffer is zeroed and the result is false.
enum class Outcome { Done, Failed, Unnamed };

bool IsIntegerSource(uint8_t t) { return IsIntegerLikeType(t); }

// A source type missing here, such as FIELD_BLOB, makes ConvertFieldValue answer true with the
// buffer unchanged, unless source and destination types are equal.
bool HasRow(uint8_t t) {
  switch (t) {
    case FIELD_STRING: case FIELD_DATE: case FIELD_BOOLEAN: case FIELD_SMALLINT:
    case FIELD_INTEGER: case FIELD_FLOAT: case FIELD_BCD: case FIELD_BYTES: case FIELD_TIME:
    case FIELD_TIMESTAMP: case FIELD_WORD: case FIELD_VARBYTES: case FIELD_LARGEINT:
      return true;
    default:
      return false;
  }
}

// A text result, written whole (the caller cuts it to its size).
Outcome PutText(void* buffer, const std::string& text) {
  // The 1 counts the terminating zero. The limit is the work buffer's size, not the destination's,
  // so a text longer than the destination still passes here.
  if (text.size() + 1 > static_cast<size_t>(kConvertBufferSize)) return Outcome::Failed;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return Outcome::Done;
}

void PutBcd(void* buffer, int scale, Currency c) {
  TOVDBBcd bcd;
  CurrencyToBcd(scale, bcd, c);
  std::memcpy(buffer, &bcd, sizeof bcd);
}

// An integer written as the destination integer type: its low 16, 32 or
// 64 bits.
bool PutInteger(void* buffer, uint8_t destType, int64_t v) {
  // There is no range check: 70000 written as FIELD_SMALLINT reads back as 4464 (70000 - 65536),
  // and -1 written as FIELD_WORD reads back as 65535.
  switch (destType) {
    case FIELD_SMALLINT: case FIELD_WORD: WriteStored(buffer, static_cast<uint16_t>(v)); return true;
    case FIELD_INTEGER: WriteStored(buffer, static_cast<uint32_t>(v)); return true;
    case FIELD_LARGEINT: WriteStored(buffer, v); return true;
    default: return false;
  }
}

// Currency of a whole number; false outside the currency range.
bool IntegerToCurrency(int64_t v, Currency& out) {
  // The builtin reports whether the product left 64 bits. With a scale of 10000, 922337203685477
  // still fits and 922337203685478 does not.
  return !__builtin_mul_overflow(v, kCurrencyScale, &out);
}

// Rounded to a whole number of ten-thousandths, ties to even; false outside
// the currency range (NaN included).
bool FloatToCurrency(long double x, Currency& out) {
  // In the default rounding mode 0.03125 scales to 312.5 and becomes 312, while 0.09375 scales to
  // 937.5 and becomes 938.
  const long double scaled = std::nearbyint(x * kCurrencyScale);
  // 2^63 is exact in a long double; anything at or above it does not fit.
  constexpr long double kLimit = 9223372036854775808.0L;
  // The test is written as a negated "in range" because NaN fails every comparison and so ends up
  // refused. It must come before the cast, which is undefined for a value that does not fit.
  if (!(scaled < kLimit && scaled >= -kLimit)) return false;
  out = static_cast<Currency>(scaled);
  return true;
}

// Truncated toward zero to 64 bits; false outside them (NaN included).
bool FloatToInt64(double x, int64_t& out) {
  // 2.9 becomes 2 and -2.9 becomes -2.
  const double t = std::trunc(x);
  constexpr double kLimit = 9223372036854775808.0;
  // The upper bound is strict because the largest 64-bit integer, 2^63 - 1, has no exact double;
  // -2^63 has one and fits.
  if (!(t < kLimit && t >= -kLimit)) return false;
  out = static_cast<int64_t>(t);
  return true;
}

Currency ReadCurrency(const void* buffer) { return BcdToCurrency(ReadStored<TOVDBBcd>(buffer)); }

// The fixed-point text of a currency with Places decimals (rounded half
// away from zero when fewer than four), no thousands separators.
std::string FixedCurrencyText(Currency c, int places, char decimalChar) {
  // A currency has four decimals at most, so further places are filled with zeros: -12345 gives
  // "-1.23" for 2 places and "-1.234500" for 6.
  const int kept = std::min(places, 4);
  c = RoundCurrencyTo(kept, c);
  // The sign is taken after rounding, so -0.001 with 2 places gives "0.00" without a minus.
  // Negating as unsigned keeps the smallest 64-bit value from overflowing.
  const uint64_t magnitude = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  std::string out = c < 0 ? "-" : "";
  out += std::to_string(magnitude / kCurrencyScale);
  if (places > 0) {
    // Adding the scale and dropping the first digit keeps leading zeros: a remainder of 50 becomes
    // 10050 and then "0050".
    std::string fraction = std::to_string(magnitude % kCurrencyScale + kCurrencyScale).substr(1);
    fraction.resize(static_cast<size_t>(kept));
    fraction.append(static_cast<size_t>(places - kept), '0');
    out += decimalChar;
    out += fraction;
  }
  return out;
}

std::string_view BufferText(const void* buffer) {
  const char* p = static_cast<const char*>(buffer);
  // The bound ends a text that has no zero byte at the work buffer's size.
  return std::string_view(p, strnlen(p, kConvertBufferSize));
}

Outcome FromString(uint8_t destType, uint16_t sourceSize, uint16_t destSize, uint8_t destScale,
                   void* buffer) {
  // The view points into the buffer that receives the result, so the number cases parse into a
  // local variable first and write only afterwards.
  const std::string_view text = BufferText(buffer);
  switch (destType) {
    case FIELD_DATE: case FIELD_TIME: case FIELD_TIMESTAMP:
      return SqlTextToStoredDateTime(buffer, destType) ? Outcome::Done : Outcome::Failed;
    case FIELD_BOOLEAN:
      WriteStored<int16_t>(buffer, SqlTextToBool(text) ? 1 : 0);
      return Outcome::Done;
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: {
      int v = 0;
      if (!platform::TryStrToInt(text, v)) return Outcome::Failed;
      PutInteger(buffer, destType, v);
      return Outcome::Done;
    }
    case FIELD_LARGEINT: {
      int64_t v = 0;
      if (!platform::TryStrToInt64(text, v)) return Outcome::Failed;
      WriteStored(buffer, v);
      return Outcome::Done;
    }
    case FIELD_FLOAT: {
      double v = 0;
      // Float text takes a dot whatever the settings, whereas BCD text below takes the global
      // decimal separator, the one FromBcd writes.
      if (!TryParseFloat(text, '.', v)) return Outcome::Failed;
      WriteStored(buffer, v);
      return Outcome::Done;
    }
    case FIELD_BCD: {
      Currency c = 0;
      if (!TryParseCurrency(text, platform::GlobalFormatSettings().DecimalSeparator, c))
        return Outcome::Failed;
      PutBcd(buffer, destScale, c);
      return Outcome::Done;
    }
    case FIELD_BYTES: case FIELD_VARBYTES: {
      // The characters stay where they are and only the rest is cleared: "abc" with source size 4
      // and destination size 8 keeps 3 bytes and zeroes 5.
      const size_t n = std::min(sourceSize, destSize);
      const size_t used = std::min(text.size(), n);
      std::memset(static_cast<uint8_t*>(buffer) + used, 0, destSize - used);
      return Outcome::Done;
    }
    default:
      return Outcome::Unnamed;
  }
}

Outcome FromDate(uint8_t destType, void* buffer) {
  const int32_t day = ReadStored<int32_t>(buffer);
  switch (destType) {
    case FIELD_STRING:
      // A day outside the years 1 to 9999 has no date text.
      if (!IsCalendarDate(StoredDateToDateTime(day))) return Outcome::Failed;
      return PutText(buffer, DateToSqlText(StoredDateToDateTime(day)));
    // The day goes to double before the multiplication because the millisecond count of a
    // present-day date needs more than 32 bits.
    case FIELD_TIMESTAMP: WriteStored(buffer, static_cast<double>(day) * kMSecsPerDay); return Outcome::Done;
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

Outcome FromTime(uint8_t destType, void* buffer) {
  const int32_t ms = ReadStored<int32_t>(buffer);
  switch (destType) {
    case FIELD_STRING: return PutText(buffer, TimeToSqlText(true, StoredTimeToDateTime(ms)));
    case FIELD_TIMESTAMP: {
      // A time alone has no day, so the current date is added: the same time converted on another
      // day gives another timestamp.
      const int32_t today = DateTimeToStoredDate(platform::Now());
      WriteStored(buffer, static_cast<double>(today) * kMSecsPerDay + ms);
      return Outcome::Done;
    }
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

// Far beyond the last calendar day (9999-12-31 ends near 3.2e14 ms).
constexpr double kTimestampLimit = 1e15;

Outcome FromTimestamp(uint8_t destType, void* buffer) {
  // Rounding to whole milliseconds first lets the day and time parts below come from the same
  // whole number.
  const double stamp = std::nearbyint(ReadStored<double>(buffer));
  switch (destType) {
    case FIELD_STRING:
      // Nor has a timestamp outside them (the bound keeps the reader in range).
      if (!(std::fabs(stamp) < kTimestampLimit) || !IsCalendarDate(StoredTimeStampToDateTime(stamp)))
        return Outcome::Failed;
      return PutText(buffer, DateTimeToSqlText(true, StoredTimeStampToDateTime(stamp)));
    case FIELD_DATE: case FIELD_TIME: {
      // NaN would slip through the range test below, since both of its comparisons would be false.
      if (!std::isfinite(stamp)) return Outcome::Failed;
      // Floor, not truncation, keeps the time part positive before day 0: a stamp of -1 gives day
      // -1 and the last millisecond of that day.
      const double day = std::floor(stamp / kMSecsPerDay);
      if (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max())
        return Outcome::Failed;
      if (destType == FIELD_DATE) {
        WriteStored(buffer, static_cast<int32_t>(day));
      } else {
        // Far from 0 a double no longer holds every millisecond: the rest of
        // the day may fall outside it.
        const double ms = stamp - day * kMSecsPerDay;
        if (!(ms >= 0 && ms < kMSecsPerDay)) return Outcome::Failed;
        WriteStored(buffer, static_cast<int32_t>(ms));
      }
      return Outcome::Done;
    }
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

Outcome FromBoolean(uint8_t destType, uint8_t destScale, void* buffer) {
  const bool v = ReadStored<int16_t>(buffer) != 0;
  switch (destType) {
    case FIELD_STRING: return PutText(buffer, v ? "True" : "False");
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT:
      PutInteger(buffer, destType, v ? 1 : 0);
      return Outcome::Done;
    case FIELD_FLOAT: WriteStored(buffer, v ? 1.0 : 0.0); return Outcome::Done;
    // One as a currency is kCurrencyScale, because currencies count ten-thousandths.
    case FIELD_BCD: PutBcd(buffer, destScale, v ? kCurrencyScale : 0); return Outcome::Done;
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

// The type decides the sign: two bytes of FF are -1 as FIELD_SMALLINT and 65535 as FIELD_WORD. A
// type outside the switch reads as 0.
int64_t ReadInteger(uint8_t type, const void* buffer) {
  switch (type) {
    case FIELD_SMALLINT: return ReadStored<int16_t>(buffer);
    case FIELD_WORD: return ReadStored<uint16_t>(buffer);
    case FIELD_INTEGER: return ReadStored<int32_t>(buffer);
    case FIELD_LARGEINT: return ReadStored<int64_t>(buffer);
    default: return 0;
  }
}

Outcome FromInteger(uint8_t sourceType, uint8_t destType, uint8_t destScale, void* buffer) {
  const int64_t v = ReadInteger(sourceType, buffer);
  switch (destType) {
    case FIELD_STRING: return PutText(buffer, std::to_string(v));
    // Number sources write -1 for true, while text writes 1. AssignConvertedValue folds both to 1;
    // a direct caller of ConvertFieldValue sees the difference and should test for nonzero.
    case FIELD_BOOLEAN: WriteStored<int16_t>(buffer, v != 0 ? -1 : 0); return Outcome::Done;
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT:
      PutInteger(buffer, destType, v);
      return Outcome::Done;
    // Beyond 2^53 a double no longer holds every integer: 9007199254740993 becomes
    // 9007199254740992.
    case FIELD_FLOAT: WriteStored(buffer, static_cast<double>(v)); return Outcome::Done;
    case FIELD_BCD: {
      Currency c = 0;
      if (!IntegerToCurrency(v, c)) return Outcome::Failed;
      PutBcd(buffer, destScale, c);
      return Outcome::Done;
    }
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

Outcome FromFloat(uint8_t destType, uint8_t destScale, void* buffer) {
  const double x = ReadStored<double>(buffer);
  switch (destType) {
    case FIELD_STRING: return PutText(buffer, FloatToSqlText(x == 0.0 ? 0.0 : x));  // no "-0"
    // NaN differs from 0 and so counts as true.
    case FIELD_BOOLEAN: WriteStored<int16_t>(buffer, x != 0.0 ? -1 : 0); return Outcome::Done;
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT: {
      int64_t v = 0;
      // The fraction goes first and the width is cut afterwards in PutInteger, so only values
      // outside 64 bits fail here.
      if (!FloatToInt64(x, v)) return Outcome::Failed;
      PutInteger(buffer, destType, v);
      return Outcome::Done;
    }
    case FIELD_BCD: {
      Currency c = 0;
      if (!FloatToCurrency(x, c)) return Outcome::Failed;
      PutBcd(buffer, destScale, c);
      return Outcome::Done;
    }
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

Outcome FromBcd(uint8_t sourceScale, uint8_t destType, void* buffer) {
  const Currency c = ReadCurrency(buffer);
  switch (destType) {
    case FIELD_STRING:
      // The source's scale sets the number of decimals: 12.5 with scale 2 gives "12.50" where the
      // separator is a dot.
      return PutText(buffer,
                     FixedCurrencyText(c, sourceScale, platform::GlobalFormatSettings().DecimalSeparator));
    case FIELD_BOOLEAN: WriteStored<int16_t>(buffer, c != 0 ? -1 : 0); return Outcome::Done;
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT:
      // Integer division drops the fraction toward zero: 1.9999 is stored as 19999 and gives 1,
      // -1.9999 gives -1.
      PutInteger(buffer, destType, c / kCurrencyScale);
      return Outcome::Done;
    case FIELD_FLOAT:
      WriteStored(buffer, static_cast<double>(c) / kCurrencyScale);
      return Outcome::Done;
    case FIELD_BYTES: case FIELD_VARBYTES: return Outcome::Done;
    default: return Outcome::Unnamed;
  }
}

Outcome Convert(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale, uint8_t destType,
                uint16_t destSize, uint8_t destScale, void* buffer) {
  switch (sourceType) {
    case FIELD_STRING: return FromString(destType, sourceSize, destSize, destScale, buffer);
    case FIELD_DATE: return FromDate(destType, buffer);
    case FIELD_TIME: return FromTime(destType, buffer);
    case FIELD_TIMESTAMP: return FromTimestamp(destType, buffer);
    case FIELD_BOOLEAN: return FromBoolean(destType, destScale, buffer);
    case FIELD_FLOAT: return FromFloat(destType, destScale, buffer);
    case FIELD_BCD: return FromBcd(sourceScale, destType, buffer);
    default: break;
  }
  if (IsIntegerSource(sourceType)) return FromInteger(sourceType, destType, destScale, buffer);
  // Bytes and varbytes keep their bytes for every destination but a BLOB.
  if (destType == FIELD_BLOB) return Outcome::Failed;
  // When the destination is shorter its last byte becomes zero: from 10 bytes to 4, byte 3 is
  // cleared. The test for 0 avoids writing before the buffer.
  if (destSize < sourceSize && destSize > 0) static_cast<uint8_t*>(buffer)[destSize - 1] = 0;
  return Outcome::Done;
}

}  // namespace

// Converts in place. Whatever destSize says, the buffer needs room for kConvertBufferSize bytes,
// since a text source is read and a text result written up to that limit; the caller then cuts the
// result to its own size. Equal types skip the matrix and at most get a new end for a shortened
// string.
bool ConvertFieldValue(uint8_t sourceType, uint16_t sourceSize, uint8_t sourceScale,
                       uint8_t destType, uint16_t destSize, uint8_t destScale, void* buffer) {
  if (sourceType == destType) {
    if (sourceType == FIELD_STRING && destSize < sourceSize && destSize > 0)
      static_cast<uint8_t*>(buffer)[destSize - 1] = 0;
    return true;
  }
  if (!HasRow(sourceType)) return true;
  Outcome outcome;
  try {
    // A standard exception thrown by a parsing or formatting helper counts as a failed conversion
    // and does not reach the caller.
    outcome = Convert(sourceType, sourceSize, sourceScale, destType, destSize, destScale, buffer);
  } catch (const std::exception&) {
    outcome = Outcome::Failed;
  }
  if (outcome == Outcome::Done) return true;
  std::memset(buffer, 0, destSize);
  return false;
}

// Takes one of three ways: a null source gives a zeroed null target, two non-BLOB types go through
// ConvertFieldValue in a work buffer, and anything with a BLOB copies bytes. A failed conversion
// also ends as a zeroed null. This routine sets IsNull only to true, so a caller reusing a target
// that was null must clear the flag itself.
void AssignConvertedValue(TOVDBExprToken& target, const TOVDBExprToken& source) {
  // A Boolean target ends normalised whichever way the routine is left.
  struct Normalizer {
    TOVDBExprToken& t;
    // As a destructor this also runs on the early returns and on an exception, so a stored -1
    // becomes 1 on each way out.
    ~Normalizer() {
      if (t.DataType == FIELD_BOOLEAN && t.Value())
        WriteStored(t.Value(), NormalizeBoolean(ReadStored<int16_t>(t.Value())));
    }
  } normalizer{target};

  // Grows the buffer before clearing it, and clears the whole DataSize so that a shorter new value
  // leaves no old bytes behind it.
  auto zeroFill = [&target] {
    if (target.BufferSize() < target.DataSize) target.SetBufferSize(target.DataSize);
    if (target.DataSize > 0) std::memset(target.Value(), 0, static_cast<size_t>(target.DataSize));
  };
  if (source.IsNull) {
    // A null BLOB shrinks to a single zero byte; other types keep their size.
    if (target.DataType == FIELD_BLOB) target.SetDataSize(1);
    zeroFill();
    target.IsNull = true;
    return;
  }
  const bool sourceBlob = source.DataType == FIELD_BLOB;
  const bool targetBlob = target.DataType == FIELD_BLOB;
  // Bounds the copies from the source by both its stated size and its real buffer, with a negative
  // size counting as 0.
  const int32_t sourceBytes = std::min(std::max(source.DataSize, 0), source.BufferSize());
  if (!sourceBlob && !targetBlob) {
    // Room for the largest text result and for the target's whole size; on
    // the stack unless the target is larger than any text result.
    uint8_t local[kConvertBufferSize + 1] = {};
    std::vector<uint8_t> large;
    uint8_t* work = local;
    if (target.DataSize > kConvertBufferSize) {
      large.assign(static_cast<size_t>(target.DataSize) + 1, 0);
      work = large.data();
    }
    // The conversion overwrites its input, so it works on a copy and the source token stays as it
    // was.
    std::memcpy(work, source.Value(), static_cast<size_t>(std::min(sourceBytes, kConvertBufferSize)));
    // Token sizes have 32 bits and the conversion takes 16. Clamping turns 70000 into 65535, where
    // a plain cast would give 4464.
    const auto clampSize = [](int32_t n) { return static_cast<uint16_t>(std::clamp(n, 0, 65535)); };
    if (!ConvertFieldValue(source.DataType, clampSize(source.DataSize), source.Scale, target.DataType,
                           clampSize(target.DataSize), target.Scale, work)) {
      zeroFill();
      target.IsNull = true;
      return;
    }
    zeroFill();
    // The work buffer holds at least DataSize bytes: the local array serves up to
    // kConvertBufferSize, the vector anything larger.
    std::memcpy(target.Value(), work, static_cast<size_t>(std::max(target.DataSize, 0)));
    // A text cut to the target's size has lost its terminating zero, so the last byte is given up
    // for one.
    if (target.DataType == FIELD_STRING && target.DataSize > 0) target.Value()[target.DataSize - 1] = 0;
    return;
  }
  // Here the source must be a BLOB. The string keeps its declared size and takes as many bytes as
  // fit before its final zero.
  if (target.DataType == FIELD_STRING) {
    zeroFill();
    std::memcpy(target.Value(), source.Value(),
                static_cast<size_t>(std::min(sourceBytes, std::max(target.DataSize, 0))));
    if (target.DataSize > 0) target.Value()[target.DataSize - 1] = 0;
    return;
  }
  const bool memoTarget = targetBlob && target.SubType == SUBTYPE_MEMO;
  int32_t size = source.DataSize;
  // A BLOB that is not a memo need not end in a zero byte, so the memo gets one more: 5 source
  // bytes make a memo of 6. Other sources keep their size, and their last byte is overwritten with
  // the zero below.
  if (memoTarget && sourceBlob && source.SubType != SUBTYPE_MEMO) ++size;
  target.SetDataSize(size);
  zeroFill();
  std::memcpy(target.Value(), source.Value(), static_cast<size_t>(std::min(sourceBytes, size)));
  if (memoTarget && size > 0) target.Value()[size - 1] = 0;
}

// Any value but 0 and 1 becomes 1, including the -1 that number sources write.
int16_t NormalizeBoolean(int16_t value) { return value == 0 || value == 1 ? value : 1; }

int32_t SignOf(int32_t value) { return value > 0 ? 1 : value < 0 ? -1 : 0; }

long double NumericValueAsFloat(uint8_t dataType, const void* value) {
  switch (dataType) {
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT:
      return static_cast<long double>(ReadInteger(dataType, value));
    case FIELD_FLOAT: return ReadStored<double>(value);
    // The stored count of ten-thousandths is scaled back: 12500 gives 1.25.
    case FIELD_BCD: return static_cast<long double>(ReadCurrency(value)) / kCurrencyScale;
    default: return 0;
  }
}

int32_t NumericValueAsInteger(uint8_t dataType, const void* value) {
  // Float and BCD values give 0 here, not their whole part.
  if (!IsIntegerLikeType(dataType)) return 0;
  // Keeps the low 32 bits of a larger integer: 4294967297 gives 1.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(dataType, value)));
}

}  // namespace ov::dbengine
