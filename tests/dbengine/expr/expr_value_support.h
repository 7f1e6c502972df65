// Helpers of the value tests: typed values in nodes and in plain buffers,
// and one text form of a stored value so that tables of cases can name
// their expected results.
//
// Text form by type: NULL; strings and memos 'text'; Booleans true/false
// (any other 16-bit value as bool(n)); integers in decimal; floats with 15
// significant digits; BCD as its currency text and "/places"; dates
// yyyy-mm-dd; times hh:mm:ss.zzz; timestamps date and time; bytes in hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/expr_token.h"
#include "platform/format.h"

namespace ov::dbengine::test {

// Copies the bytes out because a plain buffer need not be aligned for T. The caller must provide
// at least sizeof(T) bytes.
template <typename T>
T ReadAs(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Goes through the engine's own conversion, so expected dates use the same day numbering as stored
// ones.
inline int32_t DayNumber(int y, int m, int d) {
  return DateTimeToStoredDate(platform::EncodeDate(y, m, d));
}
// Milliseconds since midnight: 10:30:00.500 gives ((10 * 60 + 30) * 60 + 0) * 1000 + 500 =
// 37800500. The last one of a day, 86399999, still fits in 32 bits.
inline int32_t TimeMs(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

inline std::string CurrencyText(Currency c) {
  // The sign is removed in unsigned arithmetic, since negating the lowest 64-bit value as a signed
  // number would overflow.
  const uint64_t m = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  std::string out = c < 0 ? "-" : "";
  out += std::to_string(m / 10000);
  // Adding 10000 and dropping the leading 1 keeps the zeros of the fraction: 50 becomes 10050 and
  // then "0050". So -12345 prints as "-1.2345".
  out += "." + std::to_string(m % 10000 + 10000).substr(1);
  return out;
}

// Expects a value that is not NULL; ValueText deals with NULL before calling. The size counts for
// byte types alone, as strings and memos are read up to their terminator and the other types have
// a fixed width.
inline std::string StoredValueText(uint8_t type, uint8_t subType, int32_t size, uint8_t scale,
                                   const void* v) {
  char buf[64];
  switch (type) {
    case FIELD_STRING: return "'" + std::string(static_cast<const char*>(v)) + "'";
    // A BLOB that is not a memo leaves the switch and prints as "?".
    case FIELD_BLOB:
      if (subType == SUBTYPE_MEMO) return "'" + std::string(static_cast<const char*>(v)) + "'";
      break;
    case FIELD_BOOLEAN: {
      const int16_t b = ReadAs<int16_t>(v);
      return b == 1 ? "true" : b == 0 ? "false" : "bool(" + std::to_string(b) + ")";
    }
    case FIELD_SMALLINT: return std::to_string(ReadAs<int16_t>(v));
    case FIELD_WORD: return std::to_string(ReadAs<uint16_t>(v));
    case FIELD_INTEGER: return std::to_string(ReadAs<int32_t>(v));
    case FIELD_LARGEINT: return std::to_string(ReadAs<int64_t>(v));
    case FIELD_FLOAT:
      std::snprintf(buf, sizeof buf, "%.15g", ReadAs<double>(v));
      return buf;
    case FIELD_BCD: {
      // The places come from the BCD value itself and not from the scale passed in, so the text
      // shows what the value really carries.
      const auto bcd = ReadAs<TOVDBBcd>(v);
      (void)scale;
      return CurrencyText(BcdToCurrency(bcd)) + "/" + std::to_string(bcd.Places());
    }
    case FIELD_DATE: {
      const auto p = platform::DecodeDateTime(StoredDateToDateTime(ReadAs<int32_t>(v)));
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
      return buf;
    }
    case FIELD_TIME: {
      const int32_t ms = ReadAs<int32_t>(v);
      // 37800500 splits into 10 hours, 630 % 60 = 30 minutes, 37800 % 60 = 0 seconds and 500
      // milliseconds, giving "10:30:00.500".
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                    ms % 1000);
      return buf;
    }
    case FIELD_TIMESTAMP: {
      const double stamp = ReadAs<double>(v);
      // The cast cuts off the day's fraction and the remainder is the time, which suits stamps
      // that are not negative. 63000000000000 gives day 729166 and 57600000 ms, so the time part
      // reads "16:00:00.000".
      const auto day = static_cast<int32_t>(stamp / kMSecsPerDay);
      const auto ms = static_cast<int32_t>(stamp - static_cast<double>(day) * kMSecsPerDay);
      return StoredValueText(FIELD_DATE, 0, 4, 0, &day) + " " + StoredValueText(FIELD_TIME, 0, 4, 0, &ms);
    }
    case FIELD_BYTES: case FIELD_VARBYTES: {
      std::string out = "x";
      for (int32_t i = 0; i < size; ++i) {
        // Two digits a byte keep leading zeros, so bytes 0x0a and 0xff print as "x0aff".
        std::snprintf(buf, sizeof buf, "%02x", static_cast<const uint8_t*>(v)[i]);
        out += buf;
      }
      return out;
    }
    default: break;
  }
  return "?";
}

inline std::string ValueText(const TOVDBExprToken& n) {
  // IsNull must be asked first: the bytes of a NULL are zero here and would print like a real 0 or
  // an empty string.
  if (n.IsNull) return "NULL";
  return StoredValueText(n.DataType, n.SubType, n.DataSize, n.Scale, n.Value());
}

// ---- Typed nodes ----------------------------------------------------------------

using NodePtr = std::shared_ptr<TOVDBExprToken>;

// The buffer of a new node is zeroed, so whatever a helper does not write stays zero. The string
// helpers get their terminator from this.
inline NodePtr Typed(uint8_t type, int32_t size, uint8_t subType = 0, uint8_t scale = 0) {
  auto n = std::make_shared<TOVDBExprToken>();
  n->Kind = EXPR_CONSTANT;
  n->DataType = type;
  n->SubType = subType;
  n->Scale = scale;
  n->SetDataSize(size);
  return n;
}

// The data size is sizeof(T), so T must have the width of the field type. The one-line helpers
// below fix it through their parameter types.
template <typename T>
NodePtr Number(uint8_t type, T v, uint8_t scale = 0) {
  auto n = Typed(type, sizeof v, 0, scale);
  std::memcpy(n->Value(), &v, sizeof v);
  return n;
}

// A NULL of a type: its value bytes are zero.
inline NodePtr Null(uint8_t type, int32_t size, uint8_t subType = 0) {
  auto n = Typed(type, size, subType);
  n->IsNull = true;
  return n;
}

// A string of the given size, at least the text and its terminator.
inline NodePtr Str(std::string_view text, int32_t size = 0) {
  // Size 0 means "just fits": "ab" gets 3 bytes. A larger size leaves zeros behind the text, as in
  // a column wider than its value.
  auto n = Typed(FIELD_STRING, size > 0 ? size : static_cast<int32_t>(text.size()) + 1);
  std::memcpy(n->Value(), text.data(), text.size());
  return n;
}
inline NodePtr Memo(std::string_view text) {
  auto n = Typed(FIELD_BLOB, static_cast<int32_t>(text.size()) + 1, SUBTYPE_MEMO);
  std::memcpy(n->Value(), text.data(), text.size());
  return n;
}
inline NodePtr Bytes(std::string_view bytes, uint8_t type = FIELD_BYTES) {
  // Bytes have no terminator, so the size is the exact count and zeros within the value are kept.
  auto n = Typed(type, static_cast<int32_t>(bytes.size()));
  std::memcpy(n->Value(), bytes.data(), bytes.size());
  return n;
}
inline NodePtr Small(int16_t v) { return Number(FIELD_SMALLINT, v); }
inline NodePtr Word(uint16_t v) { return Number(FIELD_WORD, v); }
inline NodePtr Int(int32_t v) { return Number(FIELD_INTEGER, v); }
inline NodePtr Large(int64_t v) { return Number(FIELD_LARGEINT, v); }
inline NodePtr Float(double v) { return Number(FIELD_FLOAT, v); }
inline NodePtr Bool(int16_t v) { return Number(FIELD_BOOLEAN, v); }
inline NodePtr Date(int y, int m, int d) { return Number(FIELD_DATE, DayNumber(y, m, d)); }
inline NodePtr Time(int h, int m, int s, int ms) { return Number(FIELD_TIME, TimeMs(h, m, s, ms)); }
inline NodePtr Stamp(int y, int m, int d, int h, int mi, int s, int ms) {
  // Day times milliseconds a day plus the time of day. Such whole numbers stay far below 2^53, so
  // the double holds them exactly.
  return Number(FIELD_TIMESTAMP, static_cast<double>(DayNumber(y, m, d)) * kMSecsPerDay + TimeMs(h, mi, s, ms));
}
// Currency in ten-thousandths, held with Places decimals.
inline NodePtr Bcd(Currency c, uint8_t places) {
  TOVDBBcd bcd;
  // The places go into the BCD value here and into the node's Scale below, so the two agree. 25000
  // with 2 places prints as "2.5000/2".
  CurrencyToBcd(places, bcd, c);
  auto n = Number(FIELD_BCD, bcd, places);
  return n;
}

}  // namespace ov::dbengine::test
