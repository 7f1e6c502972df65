/*
 * Converts field values between C++ types and the engine's stored bytes, and runs the open, move,
 * edit and close sequences that engine datasets share. A field holds no value of its own: its
 * getters and setters pass stored bytes through the dataset's GetFieldData and SetFieldData.
 * Records are read into a scratch buffer that is swapped with the active one after a successful
 * read, and cursorOnActive_ tells whether the cursor has to be put back before the next step.
 * Before a move, state_ and modified_ decide whether a pending change is posted or cancelled; the
 * descendant's Internal... operations do the cursor work.
 */
#include "dbengine/components/datasets/dataset_kit.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dbengine/components/datasets/blob_stream.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

constexpr const char* kClosedDataSet = "Cannot perform this operation on a closed dataset";
constexpr const char* kOpenDataSet = "Cannot perform this operation on an open dataset";
constexpr const char* kEmptyDataSet = "Cannot perform this operation on an empty dataset";
constexpr const char* kReadOnlyDataSet = "Cannot modify a read-only dataset";
constexpr const char* kFieldNotFound = "Field '%s' not found";
constexpr const char* kFieldRequired = "Field '%s' must have a value";

// Fills the first two "%s" marks in order. A text with one mark ignores b, so callers with a
// single value may pass an empty one.
std::string Format2(const char* text, std::string_view a, std::string_view b) {
  std::string out(text);
  const size_t p = out.find("%s");
  if (p != std::string::npos) out.replace(p, 2, a);
  // The second search starts behind the inserted text, so a "%s" inside a, such as in a user's
  // value, is kept as it is and not filled with b.
  const size_t q = out.find("%s", p == std::string::npos ? 0 : p + a.size());
  if (q != std::string::npos) out.replace(q, 2, b);
  return out;
}

// Accepts a decimal integer with blanks on either side and nothing else: " 42 " gives 42, while
// "42x", "4.2" and all-blank text return false. On false, value is left untouched.
bool ParseInteger(std::string_view text, int64_t& value) {
  std::string s(text);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str() + i, &end, 10);
  // strtoll reports a number beyond 64 bits only through errno, which is why errno is zeroed
  // before the call; a leftover character shows up as a nonzero *end.
  if (errno != 0 || *end != 0) return false;
  value = v;
  return true;
}

// Takes a comma as the decimal point, so "1,5" gives 1.5. A thousands separator is not understood:
// "1,234.5" becomes "1.234.5", strtod stops at the second point and the result is false. Unlike in
// ParseInteger, a trailing blank also makes it fail.
bool ParseFloat(std::string_view text, double& value) {
  std::string s(text);
  for (char& c : s)
    if (c == ',') c = '.';
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || errno != 0 || *end != 0) return false;
  value = v;
  return true;
}

// Fifteen significant digits hide binary rounding noise: the sum of 0.1 and 0.2 prints as "0.3".
// Reading the text back may therefore give a slightly different double.
std::string FloatText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// TDateTime of an engine date, time or timestamp value.
double EngineToDateTime(uint8_t type, const uint8_t* bytes) {
  // Dates are stored as a 32-bit day number, times as 32-bit milliseconds since midnight,
  // timestamps as a double of milliseconds that includes the days. Day 693595 gives 1.0, and
  // 21600000 ms of time gives 0.25. The values are copied with memcpy because the byte buffer has
  // no alignment guarantee.
  if (type == FIELD_DATE) {
    int32_t day;
    std::memcpy(&day, bytes, 4);
    return static_cast<double>(day - kDateDelta);
  }
  if (type == FIELD_TIME) {
    int32_t ms;
    std::memcpy(&ms, bytes, 4);
    return ms / kMSecsPerDay;
  }
  double ms;
  std::memcpy(&ms, bytes, 8);
  return ms / kMSecsPerDay - kDateDelta;
}

// Splits dt into a whole day and milliseconds of that day, then formats the part that the type
// calls for. The small addition before floor lets a value a hair below midnight count as the next
// day; the slightly negative rest then rounds to 0 ms.
std::string DateTimeText(uint8_t type, double dt) {
  // Civil date from the day count (1899-12-30 = 0).
  const double whole = std::floor(dt + 1e-9);
  // Years are counted from 1 March so that a leap day falls at the end of its year. For day 0, z
  // is 693899, era 4, doe 109511, yoe 299, doy 304 and mp 9, which gives 30 December 1899.
  int64_t z = static_cast<int64_t>(whole) + 693594 + 306 - 1;  // days since 0000-03-01
  // An era is 400 years or 146097 days. Integer division truncates toward zero, so negative z is
  // shifted first to get the floor and keep doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the calendar year before,
  // hence the extra 1.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  int64_t ms = std::llround((dt - whole) * kMSecsPerDay);
  // A fraction just under a full day can round up to 86400000 ms, for example 0.999999995. The cap
  // prints 23:59:59 where the hour would otherwise read 24.
  if (ms >= 86400000) ms = 86399999;
  char buf[160];
  if (type == FIELD_DATE) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
  } else if (type == FIELD_TIME) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60));
  }
  return buf;
}

}  // namespace

// ---- TField ----

TField::TField(TOVDBBaseDataSet& dataSet, const TOVDBFieldDefValues& def, uint8_t engineType, uint8_t engineSubType,
               uint16_t storedSize)
    : dataSet_(dataSet),
      name_(def.Name),
      fieldNo_(def.FieldNumber),
      dataType_(def.DataType),
      size_(def.Size),
      engineType_(engineType),
      engineSubType_(engineSubType),
      storedSize_(storedSize),
      required_(def.Required) {}

bool TField::IsBlob() const { return engineType_ == FIELD_BLOB; }

bool TField::IsText() const { return engineType_ == FIELD_STRING; }

bool TField::GetData(void* buffer) const { return dataSet_.GetFieldData(*this, buffer); }

void TField::SetData(const void* buffer) { dataSet_.SetFieldData(*this, buffer); }

// A null buffer asks GetFieldData only whether there is a value, so no bytes are copied and no
// buffer of the right size is needed.
bool TField::IsNull() const { return !GetData(nullptr); }

// A null pointer is the sign for NULL on the write path, which is why setters pass nullptr to
// SetData where they mean "no value".
void TField::Clear() { SetData(nullptr); }

void TField::AccessError(const char* typeName) const {
  DatabaseError(Format2("Cannot access field '%s' as type %s", DisplayName(), typeName));
}

void TField::CheckNotBlob(const char* typeName) const {
  if (IsBlob()) AccessError(typeName);
}

int64_t TField::IntegerValue(const char* typeName) const {
  uint8_t v[8] = {};
  if (!GetData(v)) return 0;
  // Each width is read back with its own signedness before it widens to 64 bits: the bytes FF FF
  // give -1 as FIELD_SMALLINT and 65535 as FIELD_WORD.
  switch (engineType_) {
    case FIELD_SMALLINT: {
      int16_t x;
      std::memcpy(&x, v, 2);
      return x;
    }
    case FIELD_WORD: {
      uint16_t x;
      std::memcpy(&x, v, 2);
      return x;
    }
    case FIELD_INTEGER: {
      int32_t x;
      std::memcpy(&x, v, 4);
      return x;
    }
    case FIELD_LARGEINT: {
      int64_t x;
      std::memcpy(&x, v, 8);
      return x;
    }
    default:
      break;
  }
  if (engineType_ == FIELD_STRING || engineType_ == FIELD_FLOAT || engineType_ == FIELD_BCD) {
    // Text and decimal fields convert.
    if (engineType_ == FIELD_FLOAT) return std::llround(AsFloat());
    // AsCurrency counts ten-thousandths, and llround rounds halves away from zero: 25000 is 2.5
    // and gives 3.
    if (engineType_ == FIELD_BCD) return std::llround(static_cast<double>(AsCurrency()) / 10000.0);
    int64_t x = 0;
    const std::string s = AsString();
    if (!ParseInteger(s, x))
      DatabaseError(Format2("'%s' is not a valid integer value for field '%s'", s, DisplayName()));
    return x;
  }
  AccessError(typeName);
}

int32_t TField::AsInteger() const {
  // The common case first: a 32-bit column read straight.
  if (engineType_ == FIELD_INTEGER) {
    int32_t x = 0;
    return GetData(&x) ? x : 0;
  }
  return static_cast<int32_t>(IntegerValue("Integer"));
}

int64_t TField::AsLargeint() const { return IntegerValue("Largeint"); }

// NULL and empty text read as 0, so a caller who must tell them from a real zero asks IsNull
// first. A decimal field passes through AsCurrency and so arrives with four decimal places.
double TField::AsFloat() const {
  switch (engineType_) {
    case FIELD_FLOAT: {
      double x = 0;
      return GetData(&x) ? x : 0.0;
    }
    case FIELD_BCD:
      return static_cast<double>(AsCurrency()) / 10000.0;
    case FIELD_DATE:
    case FIELD_TIME:
    case FIELD_TIMESTAMP:
      return AsDateTime();
    case FIELD_STRING: {
      const std::string s = AsString();
      if (s.empty()) return 0.0;
      double x = 0;
      if (!ParseFloat(s, x))
        DatabaseError(Format2("'%s' is not a valid floating point value for field '%s'", s, DisplayName()));
      return x;
    }
    case FIELD_SMALLINT:
    case FIELD_WORD:
    case FIELD_INTEGER:
    case FIELD_LARGEINT:
      return static_cast<double>(IntegerValue("Float"));
    default:
      AccessError("Float");
  }
}

// AsFloat and AsCurrency call each other without looping, since AsFloat comes here only for
// FIELD_BCD and that type is answered directly from its record. For other types 12.34 becomes
// 123400.
int64_t TField::AsCurrency() const {
  if (engineType_ == FIELD_BCD) {
    TOVDBBcd bcd{};
    if (!GetData(&bcd)) return 0;
    return BcdToCurrency(bcd);
  }
  return std::llround(AsFloat() * 10000.0);
}

// Text fields accept True, T and 1 or False, F and 0, letters in either case; other text raises an
// error. NULL and empty text read as false.
bool TField::AsBoolean() const {
  if (engineType_ == FIELD_BOOLEAN) {
    uint16_t x = 0;
    return GetData(&x) && x != 0;
  }
  if (engineType_ == FIELD_STRING) {
    const std::string s = AsString();
    if (s.empty()) return false;
    if (CompareTextIgnoreCase(s, "True") == 0 || CompareTextIgnoreCase(s, "T") == 0 || s == "1") return true;
    if (CompareTextIgnoreCase(s, "False") == 0 || CompareTextIgnoreCase(s, "F") == 0 || s == "0") return false;
    DatabaseError(Format2("'%s' is not a valid boolean value for field '%s'", s, DisplayName()));
  }
  AccessError("Boolean");
}

// NULL gives 0.0, which is also the valid date 30 December 1899; AsString therefore tests IsNull
// before it formats a date.
double TField::AsDateTime() const {
  if (engineType_ != FIELD_DATE && engineType_ != FIELD_TIME && engineType_ != FIELD_TIMESTAMP) AccessError("DateTime");
  uint8_t v[8] = {};
  if (!GetData(v)) return 0.0;
  return EngineToDateTime(engineType_, v);
}

std::string TField::BlobText() const {
  const TBytes bytes = dataSet_.GetBlobFieldData(*this);
  return std::string(bytes.begin(), bytes.end());
}

std::string TField::AsString() const {
  switch (engineType_) {
    case FIELD_STRING: {
      // The two spare zero bytes leave room for a terminator behind a value that fills the column.
      // The narrow branch also bounds its length by storedSize_, so it does not depend on one
      // being there.
      std::vector<uint8_t> v(storedSize_ + 2u, 0);
      if (!GetData(v.data())) return {};
      if (engineSubType_ == SUBTYPE_WIDE) {
        std::string out;
        const std::u16string units = WideUnits(v.data(), WideTextCapacity(storedSize_));
        for (char16_t u : units) out.push_back(u < 256 ? static_cast<char>(u) : '?');
        return out;
      }
      return std::string(reinterpret_cast<const char*>(v.data()),
                         strnlen(reinterpret_cast<const char*>(v.data()), storedSize_));
    }
    case FIELD_BLOB:
      return BlobText();
    case FIELD_BOOLEAN:
      // The typed getters turn NULL into false or zero, so NULL is tested first in this and the
      // following cases and comes out as empty text, not as "False" or "0".
      if (IsNull()) return {};
      return AsBoolean() ? "True" : "False";
    case FIELD_FLOAT:
      if (IsNull()) return {};
      return FloatText(AsFloat());
    case FIELD_BCD:
      if (IsNull()) return {};
      return FloatText(static_cast<double>(AsCurrency()) / 10000.0);
    case FIELD_DATE:
    case FIELD_TIME:
    case FIELD_TIMESTAMP:
      if (IsNull()) return {};
      return DateTimeText(engineType_, AsDateTime());
    case FIELD_BYTES:
    case FIELD_VARBYTES: {
      const TBytes b = AsBytes();
      return std::string(b.begin(), b.end());
    }
    case FIELD_SMALLINT:
    case FIELD_WORD:
    case FIELD_INTEGER:
    case FIELD_LARGEINT:
      if (IsNull()) return {};
      return std::to_string(IntegerValue("String"));
    default:
      AccessError("String");
  }
}

TBytes TField::AsBytes() const {
  if (IsBlob()) return dataSet_.GetBlobFieldData(*this);
  TBytes v(storedSize_, 0);
  if (!GetData(v.data())) return {};
  if (engineType_ == FIELD_STRING) v.resize(strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
  return v;
}

// Picks the variant type that holds the column's value. NULL is settled first because the getters
// below would report it as false, 0 or empty. Dates, times and decimals travel as double, and a
// BLOB comes as text only when its data type is a memo.
TOVDBValue TField::Value() const {
  if (IsNull()) return TNullValue{};
  switch (engineType_) {
    case FIELD_BOOLEAN:
      return AsBoolean();
    case FIELD_SMALLINT:
    case FIELD_WORD:
    case FIELD_INTEGER:
      return AsInteger();
    case FIELD_LARGEINT:
      return AsLargeint();
    case FIELD_FLOAT:
    case FIELD_BCD:
    case FIELD_DATE:
    case FIELD_TIME:
    case FIELD_TIMESTAMP:
      return AsFloat();
    case FIELD_BYTES:
    case FIELD_VARBYTES:
      return AsBytes();
    case FIELD_BLOB:
      if (dataType_ == ftMemo || dataType_ == ftFmtMemo) return AsString();
      return AsBytes();
    default:
      return AsString();
  }
}

TOVDBValue TField::OldValue() const {
  // The returned value is built before scope is destroyed, so the whole read runs in dsOldValue
  // and the former state comes back even if a conversion throws.
  const auto scope = dataSet_.TempState(dsOldValue);
  return Value();
}

// Integer columns are range-checked and written in their own width; decimal, float and text
// columns are handed on to their own setters.
void TField::SetIntegerValue(int64_t value, const char* typeName) {
  uint8_t v[8] = {};
  auto outOfRange = [&] {
    DatabaseError(Format2("%s is not a valid value for field '%s'", std::to_string(value), DisplayName()));
  };
  switch (engineType_) {
    case FIELD_SMALLINT: {
      // The test has to come before the cast, which would wrap silently: 40000 cast to 16 bits
      // becomes -25536.
      if (value < INT16_MIN || value > INT16_MAX) outOfRange();
      const auto x = static_cast<int16_t>(value);
      std::memcpy(v, &x, 2);
      break;
    }
    case FIELD_WORD: {
      if (value < 0 || value > UINT16_MAX) outOfRange();
      const auto x = static_cast<uint16_t>(value);
      std::memcpy(v, &x, 2);
      break;
    }
    case FIELD_INTEGER: {
      if (value < INT32_MIN || value > INT32_MAX) outOfRange();
      const auto x = static_cast<int32_t>(value);
      std::memcpy(v, &x, 4);
      break;
    }
    case FIELD_LARGEINT:
      std::memcpy(v, &value, 8);
      break;
    case FIELD_FLOAT:
    case FIELD_BCD:
      SetAsFloat(static_cast<double>(value));
      return;
    case FIELD_STRING:
      SetAsString(std::to_string(value));
      return;
    default:
      AccessError(typeName);
  }
  SetData(v);
}

void TField::SetAsInteger(int32_t value) { SetIntegerValue(value, "Integer"); }

void TField::SetAsLargeint(int64_t value) { SetIntegerValue(value, "Largeint"); }

// For integer columns the value is rounded, halves away from zero, so 2.5 stores 3 and -2.5 stores
// -3; SetIntegerValue then applies the column's range. For text columns SetAsString applies the
// length limit.
void TField::SetAsFloat(double value) {
  switch (engineType_) {
    case FIELD_FLOAT:
      SetData(&value);
      return;
    case FIELD_BCD:
      SetAsCurrency(std::llround(value * 10000.0));
      return;
    case FIELD_DATE:
    case FIELD_TIME:
    case FIELD_TIMESTAMP:
      SetAsDateTime(value);
      return;
    case FIELD_STRING:
      SetAsString(FloatText(value));
      return;
    case FIELD_SMALLINT:
    case FIELD_WORD:
    case FIELD_INTEGER:
    case FIELD_LARGEINT:
      SetIntegerValue(std::llround(value), "Float");
      return;
    default:
      AccessError("Float");
  }
}

// The value is in ten-thousandths, so 123400 means 12.34. As with the getters, SetAsFloat returns
// here only for FIELD_BCD, which this method stores itself, so the two cannot loop.
void TField::SetAsCurrency(int64_t value) {
  if (engineType_ != FIELD_BCD) {
    SetAsFloat(static_cast<double>(value) / 10000.0);
    return;
  }
  // The decimal record is zero-filled first and takes the field's scale.
  TOVDBBcd bcd{};
  std::memset(&bcd, 0, sizeof bcd);
  CurrencyToBcd(size_, bcd, value);
  SetData(&bcd);
}

void TField::SetAsBoolean(bool value) {
  if (engineType_ == FIELD_STRING) {
    SetAsString(value ? "True" : "False");
    return;
  }
  if (engineType_ != FIELD_BOOLEAN) AccessError("Boolean");
  // The engine keeps a boolean in 16 bits, so a plain C++ bool would hand SetData too few bytes.
  const uint16_t x = value ? 1 : 0;
  SetData(&x);
}

// A date column drops the time of day, a time column drops the day, and a timestamp keeps both.
// For 1.25 these store day 693595, 21600000 ms and 59926629600000 ms, the inverse of what
// EngineToDateTime reads.
void TField::SetAsDateTime(double value) {
  uint8_t v[8] = {};
  const double whole = std::floor(value + 1e-9);
  switch (engineType_) {
    case FIELD_DATE: {
      const auto day = static_cast<int32_t>(whole) + kDateDelta;
      std::memcpy(v, &day, 4);
      break;
    }
    case FIELD_TIME: {
      auto ms = static_cast<int32_t>(std::llround((value - whole) * kMSecsPerDay));
      // Rounding can reach a full day, which is outside the range of a time of day, so the last
      // millisecond is stored instead.
      if (ms >= 86400000) ms = 86399999;
      std::memcpy(v, &ms, 4);
      break;
    }
    case FIELD_TIMESTAMP: {
      const double ms = std::round((value + kDateDelta) * kMSecsPerDay);
      std::memcpy(v, &ms, 8);
      break;
    }
    default:
      AccessError("DateTime");
  }
  SetData(v);
}

// Empty text stores NULL in text, number, boolean and date columns. BLOB and byte columns are
// handled before that rule: there empty text is an empty value. Dates and times cannot be set from
// text, so other text raises an access error for them.
void TField::SetAsString(std::string_view text) {
  switch (engineType_) {
    case FIELD_STRING: {
      if (text.size() > static_cast<size_t>(size_))
        DatabaseError(
            Format2("Value too long for field '%s' (at most %s characters)", DisplayName(), std::to_string(size_)));
      // Reading a narrow column stops at the first zero byte, so text containing one would come
      // back shortened; it is refused here.
      if (text.find('\0') != std::string_view::npos) AccessError("String");
      if (engineSubType_ == SUBTYPE_WIDE) {
        std::vector<uint8_t> v(storedSize_ + 2u, 0);
        WriteWideText(Cp1252ToWide(text), v.data(), storedSize_);
        SetData(text.empty() ? nullptr : v.data());
        return;
      }
      std::string v(text);
      SetData(v.empty() ? nullptr : v.c_str());
      return;
    }
    case FIELD_BLOB:
      SetBlobBytes(text.data(), text.size());
      return;
    case FIELD_BYTES:
    case FIELD_VARBYTES:
      SetAsBytes(TBytes(text.begin(), text.end()));
      return;
    default:
      break;
  }
  if (text.empty()) {
    Clear();
    return;
  }
  switch (engineType_) {
    case FIELD_SMALLINT:
    case FIELD_WORD:
    case FIELD_INTEGER:
    case FIELD_LARGEINT: {
      int64_t x = 0;
      if (!ParseInteger(text, x))
        DatabaseError(Format2("'%s' is not a valid integer value for field '%s'", text, DisplayName()));
      SetIntegerValue(x, "String");
      return;
    }
    case FIELD_FLOAT:
    case FIELD_BCD: {
      double x = 0;
      if (!ParseFloat(text, x))
        DatabaseError(Format2("'%s' is not a valid floating point value for field '%s'", text, DisplayName()));
      SetAsFloat(x);
      return;
    }
    case FIELD_BOOLEAN: {
      if (CompareTextIgnoreCase(text, "True") == 0 || CompareTextIgnoreCase(text, "T") == 0 || text == "1") {
        SetAsBoolean(true);
      } else if (CompareTextIgnoreCase(text, "False") == 0 || CompareTextIgnoreCase(text, "F") == 0 || text == "0") {
        SetAsBoolean(false);
      } else {
        DatabaseError(Format2("'%s' is not a valid boolean value for field '%s'", text, DisplayName()));
      }
      return;
    }
    default:
      AccessError("String");
  }
}

// A short value is padded with zeros to the column's full size, so three bytes stored in an
// eight-byte column read back through AsBytes as eight. An empty value stores all zeros, not NULL.
void TField::SetAsBytes(const TBytes& value) {
  if (IsBlob()) {
    SetBlobBytes(value.data(), value.size());
    return;
  }
  if (engineType_ != FIELD_BYTES && engineType_ != FIELD_VARBYTES) AccessError("Bytes");
  if (value.size() > static_cast<size_t>(storedSize_))
    DatabaseError(
        Format2("Value too long for field '%s' (at most %s bytes)", DisplayName(), std::to_string(storedSize_)));
  TBytes v(storedSize_, 0);
  std::copy(value.begin(), value.end(), v.begin());
  SetData(v.data());
}

// Each alternative of the variant goes to the setter of the same type, which then converts to the
// column's type or raises. A new alternative in TOVDBValue needs its own overload here unless an
// implicit conversion picks one.
void TField::SetValue(const TOVDBValue& value) {
  struct TVisit {
    TField& f;
    void operator()(const std::monostate&) const {}
    void operator()(const TNullValue&) const { f.Clear(); }
    void operator()(bool v) const { f.SetAsBoolean(v); }
    void operator()(int32_t v) const { f.SetAsInteger(v); }
    void operator()(int64_t v) const { f.SetAsLargeint(v); }
    void operator()(double v) const { f.SetAsFloat(v); }
    void operator()(const std::string& v) const { f.SetAsString(v); }
    void operator()(const TBytes& v) const { f.SetAsBytes(v); }
  };
  std::visit(TVisit{*this}, value);
}

// The copy goes through the variant, so the two columns may differ in type as long as the setter
// can convert. NULL in the source arrives as TNullValue and clears this field.
void TField::Assign(const TField& source) { SetValue(source.Value()); }

// The stream is owned here and destroyed on return. With size 0 it is still opened for writing,
// but Write is not called.
void TField::SetBlobBytes(const void* data, size_t size) {
  std::unique_ptr<TOVDBBlobStream> s = dataSet_.CreateBlobStream(*this, bmWrite);
  if (size > 0) s->Write(data, static_cast<int32_t>(size));
}

void TField::SaveToStream(std::ostream& out) const {
  if (!IsBlob()) AccessError("Blob");
  const TBytes bytes = dataSet_.GetBlobFieldData(*this);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TField::LoadFromStream(std::istream& in) {
  if (!IsBlob()) AccessError("Blob");
  std::unique_ptr<TOVDBBlobStream> s = dataSet_.CreateBlobStream(*this, bmWrite);
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    const std::streamsize n = in.gcount();
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived. A source of 100000 bytes is written as 65536 and then 34464;
    // the failed state ends the loop afterwards.
    if (n > 0) s->Write(chunk, static_cast<int32_t>(n));
  }
}

void TField::SaveToFile(const std::string& fileName) const {
  // The type is tested before the file is opened, because opening truncates: a wrong field type
  // must not empty an existing file.
  if (!IsBlob()) AccessError("Blob");
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out) DatabaseError(Format2("Cannot create file \"%s\"", fileName, ""));
  SaveToStream(out);
  // Closing flushes the buffered bytes, so a full disk may show only now. Testing the stream
  // before the close could miss that failure.
  out.close();
  if (!out) DatabaseError(Format2("Cannot write file \"%s\"", fileName, ""));
}

void TField::LoadFromFile(const std::string& fileName) {
  if (!IsBlob()) AccessError("Blob");
  std::ifstream in(fileName, std::ios::binary);
  // The file is tested before LoadFromStream opens the BLOB for writing, so a missing file leaves
  // the field as it was.
  if (!in) DatabaseError(Format2("Cannot open file \"%s\"", fileName, ""));
  LoadFromStream(in);
}

// ---- TOVDBBaseDataSet ----

TOVDBBaseDataSet::TOVDBBaseDataSet() = default;

// The descendant's part is already destroyed at this point, so its CloseCursor can no longer be
// reached from here. Closing has to happen in the descendant's destructor or earlier.
TOVDBBaseDataSet::~TOVDBBaseDataSet() = default;

void TOVDBBaseDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(kClosedDataSet);
}

void TOVDBBaseDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError(kOpenDataSet);
}

// Opening or closing twice does nothing. Active is already true in dsOpening, so a nested Open
// during the open returns at once. The After events run outside the try block: an exception from
// AfterOpen leaves the dataset open.
void TOVDBBaseDataSet::SetActive(bool on) {
  if (on == Active()) return;
  if (on) {
    if (BeforeOpen) BeforeOpen(*this);
    state_ = dsOpening;
    try {
      OpenCursor();
      // The buffers are sized after OpenCursor so that RecordBufferSize can depend on the opened
      // cursor, and before ReadFirst, which reads into scratch_.
      active_.assign(RecordBufferSize(), 0);
      scratch_.assign(RecordBufferSize(), 0);
      state_ = dsBrowse;
      ReadFirst(gmNext);
    } catch (...) {
      state_ = dsInactive;
      try {
        // This also runs when OpenCursor itself failed, so a descendant's CloseCursor must cope
        // with a cursor that is only partly open or not there.
        CloseCursor();
      } catch (...) {
        // The open's own error is the one that counts.
      }
      hasRecord_ = false;
      throw;
    }
    if (AfterOpen) AfterOpen(*this);
    return;
  }
  if (BeforeClose) BeforeClose(*this);
  // A pending edit is cancelled while the state still says edit; once state_ is dsInactive, Cancel
  // would return without doing anything. The state changes before CloseCursor, so the dataset
  // counts as closed even if that call throws.
  DoBeforeClose();
  state_ = dsInactive;
  hasRecord_ = false;
  bof_ = eof_ = true;
  CloseCursor();
  active_.clear();
  scratch_.clear();
  if (AfterClose) AfterClose(*this);
}

void TOVDBBaseDataSet::DoBeforeClose() {
  if (state_ == dsEdit || state_ == dsInsert || state_ == dsSetKey) Cancel();
}

// Definitions of unknown type are dropped, so a field's index in the list can differ from its
// FieldNo. Look columns up with FieldByNumber, not by position.
void TOVDBBaseDataSet::AddFieldDefinition(const TOVDBFieldDefValues& def) {
  if (def.DataType == ftUnknown) return;
  TOVDBFieldDefValues d = def;
  // An auto-increment value is the engine's to give.
  if (d.DataType == ftAutoInc) d.Required = false;
  fieldDefs_.push_back(std::move(d));
}

// Builds the fields anew, which destroys the earlier ones: a TField pointer or reference obtained
// before this call is no longer valid. FieldNumber is the index into engineColumns_, which must be
// filled first; a number beyond its end gets a column with zero type and size.
void TOVDBBaseDataSet::CreateFields() {
  fields_.clear();
  for (const TOVDBFieldDefValues& d : fieldDefs_) {
    TEngineColumn c;
    if (d.FieldNumber < engineColumns_.size()) c = engineColumns_[d.FieldNumber];
    auto f = std::make_unique<TField>(*this, d, c.Type, c.SubType, c.StoredSize);
    if (d.DataType == ftAutoInc) f->SetReadOnly(true);
    fields_.push_back(std::move(f));
  }
}

void TOVDBBaseDataSet::DestroyFields() { fields_.clear(); }

// The exact pass runs over all fields first, so with both "ID" and "id" defined each is found by
// its own spelling. The second pass ignores case and skips names of another length. Returns null
// when neither pass finds one.
TField* TOVDBBaseDataSet::FindField(std::string_view name) const {
  // Callers mostly write the name as defined: that is found without folding.
  for (const auto& f : fields_)
    if (f->FieldName() == name) return f.get();
  for (const auto& f : fields_)
    if (f->FieldName().size() == name.size() && CompareTextIgnoreCase(f->FieldName(), name) == 0) return f.get();
  return nullptr;
}

TField& TOVDBBaseDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseErrorFmt(kFieldNotFound, name);
  return *f;
}

TField* TOVDBBaseDataSet::FieldByNumber(int fieldNo) const {
  for (const auto& f : fields_)
    if (f->FieldNo() == fieldNo) return f.get();
  return nullptr;
}

std::vector<TField*> TOVDBBaseDataSet::GetFieldList(std::string_view names) const {
  std::vector<TField*> out;
  for (const std::string& n : SplitFieldList(names)) out.push_back(&FieldByName(n));
  return out;
}

std::vector<std::string> SplitFieldList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test allows start to equal the size, where substr still gives an empty part; the next
  // start is one past the end and stops the loop. "Name; ;Age" gives Name and Age, and an empty
  // list gives no names.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view n = list.substr(start, end - start);
    while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
    while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
    if (!n.empty()) out.emplace_back(n);
    start = end + 1;
  }
  return out;
}

void TOVDBBaseDataSet::FieldChanged(TField&) { modified_ = true; }

// Reads the field's BLOB reference from the active record buffer and frees it only if the BLOB is
// open. The column is addressed in the same numbering for the read and for FreeBlob; mixing the
// two would reach another column.
void TOVDBBaseDataSet::CloseBlob(TField& field) {
  uint8_t* record = nullptr;
  if (!cursor_ || !field.IsBlob() || !GetActiveRecordBuffer(record) || !record) return;
  bool isNull = true;
  int32_t reference = 0;
  if (UsesTableColumnNumbers())
    cursor_->GetTableField(field.FieldNo(), record, isNull, &reference);
  else
    cursor_->GetField(field.FieldNo(), record, isNull, &reference);
  // The record holds an open BLOB as its negative handle.
  if (reference < 0) cursor_->FreeBlob(field.FieldNo(), record, UsesTableColumnNumbers());
}

// Has to run while the active buffer still holds the edited record, since the open BLOB handles
// are stored in it. Post, Cancel and Delete therefore call it before they restore or reread the
// record. The flag is cleared after CloseBlob because it selects the fields to close.
void TOVDBBaseDataSet::FreeFieldBuffers() {
  for (const auto& f : fields_) {
    if (f->Modified()) CloseBlob(*f);
    f->SetModified(false);
  }
}

TBytes TOVDBBaseDataSet::GetBlobFieldData(const TField& field) {
  std::unique_ptr<TOVDBBlobStream> s = CreateBlobStream(const_cast<TField&>(field), bmRead);
  TBytes out(static_cast<size_t>(std::max<int32_t>(s->GetBlobSize(), 0)));
  // The result shrinks to the bytes actually read, so a short read does not leave zeros at the
  // end.
  if (!out.empty()) out.resize(static_cast<size_t>(s->Read(out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

std::unique_ptr<TOVDBBlobStream> TOVDBBaseDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TOVDBBlobStream>(field, mode);
}

// ---- Navigation ----

void TOVDBBaseDataSet::ReadFirst(TGetMode mode) {
  if (mode == gmNext)
    InternalFirst();
  else
    InternalLast();
  // Reading into scratch_ keeps the shown record whole if the read fails. After First on a single
  // record, Bof is true and Eof still false; Eof becomes true only when a later Next finds nothing
  // more. An empty dataset has both set.
  const TGetResult r = GetRecord(scratch_.data(), mode, true);
  if (r == grOK) {
    std::swap(active_, scratch_);
    hasRecord_ = true;
    bof_ = mode == gmNext;
    eof_ = mode == gmPrior;
    cursorOnActive_ = true;
  } else {
    hasRecord_ = false;
    bof_ = eof_ = true;
    cursorOnActive_ = false;
  }
}

// Descendant operations act on the record under the cursor, so this precedes each one that must
// hit the shown record. The flag saves the repositioning when nothing has moved the cursor.
void TOVDBBaseDataSet::UpdateCursorPos() {
  if (cursorOnActive_ || !hasRecord_) return;
  InternalSetToRecord(active_.data());
  cursorOnActive_ = true;
}

bool TOVDBBaseDataSet::ResyncCurrent() {
  // The current record is tried first, then the one after it, then the one before. If a deleted
  // record can no longer be read, its successor is shown, or its predecessor when it was the last.
  // If all three reads fail, the dataset counts as empty.
  for (TGetMode mode : {gmCurrent, gmNext, gmPrior}) {
    if (GetRecord(scratch_.data(), mode, false) == grOK) {
      std::swap(active_, scratch_);
      hasRecord_ = true;
      bof_ = eof_ = false;
      cursorOnActive_ = true;
      return true;
    }
  }
  hasRecord_ = false;
  bof_ = eof_ = true;
  cursorOnActive_ = false;
  return false;
}

void TOVDBBaseDataSet::First() {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  ReadFirst(gmNext);
  if (AfterScroll) AfterScroll(*this);
}

void TOVDBBaseDataSet::Last() {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  ReadFirst(gmPrior);
  if (AfterScroll) AfterScroll(*this);
}

// The result carries the direction's sign. From the third of five records, MoveBy(10) reads two
// more, fails on the next, sets Eof and returns 2, with the fifth record still shown. A following
// MoveBy(-1) first sets the cursor back on the fifth and then shows the fourth.
int32_t TOVDBBaseDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  // Tested after CheckBrowseMode, because posting or cancelling there can change whether a record
  // is shown and where Bof and Eof stand.
  if (distance == 0 || !hasRecord_) return 0;
  if ((distance > 0 && eof_) || (distance < 0 && bof_)) return 0;
  if (BeforeScroll) BeforeScroll(*this);
  UpdateCursorPos();
  const TGetMode mode = distance > 0 ? gmNext : gmPrior;
  int32_t moved = 0;
  int32_t left = distance > 0 ? distance : -distance;
  bof_ = eof_ = false;
  while (left-- > 0) {
    if (GetRecord(scratch_.data(), mode, true) != grOK) {
      if (mode == gmNext)
        eof_ = true;
      else
        bof_ = true;
      // The cursor stands beyond the end; the active record stays.
      cursorOnActive_ = false;
      break;
    }
    std::swap(active_, scratch_);
    ++moved;
  }
  if (AfterScroll) AfterScroll(*this);
  return distance > 0 ? moved : -moved;
}

void TOVDBBaseDataSet::Next() { MoveBy(1); }

void TOVDBBaseDataSet::Prior() { MoveBy(-1); }

// This and the following defaults serve a descendant that cannot number its records: the count
// only tells empty from not empty, RecNo is -1, and bookmarks are empty and never valid.
int32_t TOVDBBaseDataSet::RecordCount() { return hasRecord_ ? 1 : 0; }

int32_t TOVDBBaseDataSet::RecNo() { return -1; }

void TOVDBBaseDataSet::SetRecNo(int32_t) {}

TBookmark TOVDBBaseDataSet::GetBookmark() { return {}; }

void TOVDBBaseDataSet::GotoBookmark(const TBookmark&) {}

bool TOVDBBaseDataSet::BookmarkValid(const TBookmark&) { return false; }

int TOVDBBaseDataSet::CompareBookmarks(const TBookmark*, const TBookmark*) { return 0; }

// The cursor goes to the shown record before the refresh, so the reread starts there. If that
// record cannot be read afterwards, ResyncCurrent moves to a neighbour.
void TOVDBBaseDataSet::Refresh() {
  CheckBrowseMode();
  UpdateCursorPos();
  InternalRefresh();
  ResyncCurrent();
}

bool TOVDBBaseDataSet::FindRecord(bool, bool) { return false; }

// ---- Editing ----

template <class F>
void TOVDBBaseDataSet::CheckOperation(F&& operation, const TDataSetErrorEvent& onError) {
  for (;;) {
    try {
      operation();
      return;
    } catch (const std::exception& e) {
      TOVDBErrorAction action = daFail;
      if (onError) onError(*this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EOVDBAbort();
    }
  }
}

// Settles pending work before a move or a new edit. A changed record is posted and an untouched
// one cancelled, so Append followed at once by First leaves no blank record. If Post throws, the
// caller's move does not take place.
void TOVDBBaseDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_)
      Post();
    else
      Cancel();
  } else if (state_ == dsSetKey) {
    // Post in this class does nothing in dsSetKey, so leaving that state is the work of an
    // override.
    Post();
  }
}

void TOVDBBaseDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // With no record there is nothing to edit, so an insert begins instead. A closed dataset also
  // takes this path and gets its error from CheckBrowseMode in StartInsert.
  if (!hasRecord_) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kReadOnlyDataSet);
  if (BeforeEdit) BeforeEdit(*this);
  UpdateCursorPos();
  // InternalEdit may change the active buffer before it fails, so a copy is kept. The state turns
  // to dsEdit only after success.
  const std::vector<uint8_t> before = active_;
  try {
    CheckOperation([&] { InternalEdit(); }, OnEditError);
  } catch (...) {
    // A failed edit stays in browse with the record as it was shown.
    active_ = before;
    throw;
  }
  state_ = dsEdit;
  modified_ = false;
  if (AfterEdit) AfterEdit(*this);
}

void TOVDBBaseDataSet::StartInsert(bool append) {
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kReadOnlyDataSet);
  if (BeforeInsert) BeforeInsert(*this);
  // Cancel gives this copy back. Both the copy and UpdateCursorPos must come before InitRecord,
  // which overwrites the active record the cursor would be positioned by.
  beforeInsert_ = active_;
  beforeInsertHadRecord_ = hasRecord_;
  UpdateCursorPos();
  InitRecord(active_.data());
  // The state is set before the new-record event so that its handlers can already assign field
  // values as part of an insert.
  state_ = dsInsert;
  try {
    DoOnNewRecord();
  } catch (...) {
    active_ = beforeInsert_;
    state_ = dsBrowse;
    throw;
  }
  // Defaults set by OnNewRecord do not count as a change. Reset any earlier, the flag would be set
  // again by the handler, and an untouched new record would be posted on the next move.
  modified_ = false;
  if (append) {
    bof_ = false;
    eof_ = true;
  }
  if (AfterInsert) AfterInsert(*this);
}

void TOVDBBaseDataSet::Insert() { StartInsert(false); }

void TOVDBBaseDataSet::Append() { StartInsert(true); }

void TOVDBBaseDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(*this);
}

void TOVDBBaseDataSet::Post() {
  if (state_ != dsEdit && state_ != dsInsert) {
    CheckActive();
    return;
  }
  if (BeforePost) BeforePost(*this);
  // Taken after BeforePost, so values that the handler filled in survive a failed post. The state
  // also stays edit or insert, and the record can be posted again.
  const std::vector<uint8_t> before = active_;
  try {
    CheckOperation([&] { InternalPost(); }, OnPostError);
  } catch (...) {
    // The caller may correct the values and post again, or cancel.
    active_ = before;
    throw;
  }
  FreeFieldBuffers();
  state_ = dsBrowse;
  modified_ = false;
  // Rereads from where InternalPost left the cursor, so the fields show the record as stored.
  ResyncCurrent();
  if (AfterPost) AfterPost(*this);
}

// Stops at the first missing value. Read-only fields are passed over because the user cannot fill
// them; CreateFields makes auto-increment fields read-only.
void TOVDBBaseDataSet::CheckRequiredFields() {
  for (const auto& f : fields_)
    if (f->Required() && !f->ReadOnly() && f->IsNull()) DatabaseErrorFmt(kFieldRequired, f->DisplayName());
}

void TOVDBBaseDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (BeforeCancel) BeforeCancel(*this);
  const bool inserting = state_ == dsInsert;
  InternalCancel();
  FreeFieldBuffers();
  state_ = dsBrowse;
  modified_ = false;
  if (inserting) {
    // After an insert the former record comes back from the saved copy without a read. The cursor
    // is marked as elsewhere, so the next operation that needs it positions it again.
    active_ = beforeInsert_;
    hasRecord_ = beforeInsertHadRecord_;
    if (!hasRecord_) bof_ = eof_ = true;
    cursorOnActive_ = false;
  } else {
    cursorOnActive_ = false;
    // After an edit the cursor is put back on the record, and ResyncCurrent replaces the edited
    // values with the stored ones.
    UpdateCursorPos();
    ResyncCurrent();
  }
  if (AfterCancel) AfterCancel(*this);
}

void TOVDBBaseDataSet::DoBeforeDelete() {
  if (BeforeDelete) BeforeDelete(*this);
}

void TOVDBBaseDataSet::Delete() {
  CheckActive();
  // A record still being inserted has not been stored, so deleting it means dropping the insert;
  // no delete events fire.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (!hasRecord_) DatabaseError(kEmptyDataSet);
  if (!GetCanModify()) DatabaseError(kReadOnlyDataSet);
  DoBeforeDelete();
  if (BeforeScroll) BeforeScroll(*this);
  UpdateCursorPos();
  CheckOperation([&] { InternalDelete(); }, OnDeleteError);
  // The BLOB handles are released before ResyncCurrent swaps another record into the active
  // buffer. AfterDelete and AfterScroll then already see the neighbouring record, or an empty
  // dataset.
  FreeFieldBuffers();
  state_ = dsBrowse;
  modified_ = false;
  ResyncCurrent();
  if (AfterDelete) AfterDelete(*this);
  if (AfterScroll) AfterScroll(*this);
}

}  // namespace ov::dbengine
