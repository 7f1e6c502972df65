// Record-level rules of new and changed records: column defaults, value
// constraints, auto-increment values, RecordIDs and the record hash.
//
// Default and bound texts are SQL literals (sql_text.h) read by the column's
// type; the keywords CURRENT_GUID, CURRENT_DATE, CURRENT_TIME and
// CURRENT_TIMESTAMP count only as the whole text (blanks around them make a
// plain text). Stored forms: a date as its day number, a time as the
// milliseconds since midnight, a timestamp as milliseconds since the start
// of the calendar. Counters wrap from 2147483647 to 1.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/sql_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

// The whole text must match, in any letter case, so a keyword inside a longer text stays plain
// text.
bool IsKeyword(std::string_view text, std::string_view keyword) { return CompareTextIgnoreCase(text, keyword) == 0; }

// Reads every integer width as 64 bits and throws EConvertError when the text is no integer, so a
// malformed default or bound stops the operation instead of counting as 0.
int64_t ReadInteger(std::string_view text) {
  int64_t v = 0;
  if (!platform::TryStrToInt64(text, v))
    throw platform::EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

template <class T>
T Load(const void* p) {
  // Copied out rather than read through a cast pointer, because a field's bytes follow a one-byte
  // null flag and need not be aligned for T.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool IsAutoInc(const TOVDBFieldInfo& f) { return f.DataType == FIELD_INTEGER && f.SubType == SUBTYPE_AUTOINC; }

// The test comes before the addition, since INT32_MAX + 1 would overflow a signed integer.
int32_t Following(int32_t n) { return n == INT32_MAX ? 1 : n + 1; }

}  // namespace

void TOVDBCursor::ClearRecordBuffer(uint8_t* record) const { std::memset(record, 0, recordSize_); }

// Zeroing comes first: a flag byte of 0 marks a column as null, so each column that gets no
// default below stays null.
void TOVDBCursor::InitRecord(uint8_t* record) {
  ClearRecordBuffer(record);
  if (!hasDefaults_) return;
  const int count = Data().FieldCount();
  for (int p = 1; p <= count; ++p) {
    const TOVDBFieldInfo& f = GetTableFieldDefinition(p);
    const std::string text = ShortText(f.DefaultValue, 100);
    // An auto-increment column must stay null here, because AssignAutoIncValues numbers only
    // columns whose null flag is still 0.
    if (text.empty() || f.DataType == FIELD_BLOB || IsAutoInc(f)) continue;
    ApplyDefaultValue(f, p, record, text);
  }
}

void TOVDBCursor::ApplyDefaultValue(const TOVDBFieldInfo& f, int position, uint8_t* record, const std::string& text) {
  // Passes only the address of the value, so its static type has to be the column's stored form.
  // That is why the cases below cast, to the same widths that CompareConstraint loads back.
  auto put = [&](const auto& v) { PutTableField(position, record, false, &v); };
  // Read once, so that now - floor(now) takes both parts from one instant; two readings could fall
  // on either side of midnight.
  const TDateTime now = platform::Now();
  switch (f.DataType) {
    case FIELD_STRING: {
      // The GUID is made per call, so each new record gets its own.
      const std::string value = IsKeyword(text, "CURRENT_GUID") ? NewGuidText() : text;
      PutTableField(position, record, false, value.c_str());
      return;
    }
    case FIELD_DATE:
      // The whole part of a TDateTime is the day and the fraction the time: 45000.75 gives day
      // 45000 here, and 0.75, or 64800000 milliseconds, for a time column.
      put(DateTimeToStoredDate(IsKeyword(text, "CURRENT_DATE") ? std::floor(now) : SqlTextToDate(text)));
      return;
    case FIELD_TIME:
      put(DateTimeToStoredTime(IsKeyword(text, "CURRENT_TIME") ? now - std::floor(now) : SqlTextToTime(text)));
      return;
    case FIELD_TIMESTAMP: {
      TDateTime v;
      // A timestamp column takes all three clock keywords: CURRENT_DATE gives today at midnight,
      // CURRENT_TIME only the fraction, with a day part of zero.
      if (IsKeyword(text, "CURRENT_TIMESTAMP"))
        v = now;
      else if (IsKeyword(text, "CURRENT_DATE"))
        v = std::floor(now);
      else if (IsKeyword(text, "CURRENT_TIME"))
        v = now - std::floor(now);
      else
        v = SqlTextToDateTime(text);
      put(DateTimeToStoredTimeStamp(v));
      return;
    }
    case FIELD_BOOLEAN:
      put(static_cast<uint16_t>(SqlTextToBool(text) ? 1 : 0));
      return;
    case FIELD_SMALLINT:
      put(static_cast<int16_t>(ReadInteger(text)));
      return;
    case FIELD_WORD:
      put(static_cast<uint16_t>(ReadInteger(text)));
      return;
    case FIELD_INTEGER:
      put(static_cast<int32_t>(ReadInteger(text)));
      return;
    case FIELD_LARGEINT:
      put(ReadInteger(text));
      return;
    case FIELD_FLOAT:
      put(SqlTextToFloat(text));
      return;
    case FIELD_BCD: {
      TOVDBBcd bcd{};
      // The literal goes through currency and is then stored at the column's own scale.
      CurrencyToBcd(f.StoredScale, bcd, SqlTextToCurrency(text));
      put(bcd);
      return;
    }
    default:
      // Byte columns take no default.
      return;
  }
}

// Raises at the first column that breaks a rule, testing required, then minimum, then maximum. The
// record itself is not changed.
void TOVDBCursor::ValidateConstraints(const uint8_t* record) {
  if (!hasValueChecks_) return;
  const int count = Data().FieldCount();
  for (int p = 1; p <= count; ++p) {
    const TOVDBFieldInfo& f = GetTableFieldDefinition(p);
    const std::string min = ShortText(f.MinValue, 100);
    const std::string max = ShortText(f.MaxValue, 100);
    if (!f.Required && min.empty() && max.empty()) continue;
    const bool isNull = record[f.Offset] == 0;
    const std::string name = FieldName(f);
    if (f.Required && isNull) Raise(OVDB_REQDERR, name);
    // A null passes the bounds, except in a text column, where it is compared as the empty text; a
    // minimum of 'A' therefore refuses a null text even when the column is not required.
    if (isNull && f.DataType != FIELD_STRING) continue;
    // A null text is the empty text.
    std::vector<uint8_t> value(record + f.Offset + 1, record + f.Offset + 1 + f.StoredSize);
    // Bytes behind a cleared null flag may still hold an old value, so they are blanked in the
    // copy.
    if (isNull) std::fill(value.begin(), value.end(), 0);
    // A text that fills its whole stored size has no terminator of its own; this extra zero ends
    // it for the comparison.
    value.push_back(0);
    if (!min.empty() && !CompareConstraint(min, 1, f.DataType, value.data())) Raise(OVDB_MINVALERR, name);
    if (!max.empty() && !CompareConstraint(max, 2, f.DataType, value.data())) Raise(OVDB_MAXVALERR, name);
  }
}

// Returns true when the value keeps the bound. Bound 1 is the minimum, 2 the maximum, and order is
// the value's place relative to the bound.
bool TOVDBCursor::CompareConstraint(std::string_view constraint, int bound, uint8_t fieldType,
                                    const void* value) const {
  const std::string text(constraint);
  int order = 0;
  switch (fieldType) {
    case FIELD_STRING: {
      const int c = LocaleCompareText(locale_, static_cast<const char*>(value), text.c_str(), false, 0);
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      break;
    }
    case FIELD_DATE:
      order = Order(StoredDateToDateTime(Load<int32_t>(value)), SqlTextToDate(text));
      break;
    case FIELD_TIME: {
      const TDateTime b = SqlTextToTime(text);
      // Only the fraction of the bound counts, so a day part in it cannot outweigh the time.
      order = Order(StoredTimeToDateTime(Load<int32_t>(value)), b - std::floor(b));
      break;
    }
    case FIELD_TIMESTAMP:
      order = Order(StoredTimeStampToDateTime(Load<double>(value)), SqlTextToDateTime(text));
      break;
    case FIELD_SMALLINT:
      // Compared as 64 bits so that a bound outside the column's range keeps its value: 32767
      // against 40000 gives -1, whereas 40000 narrowed to 16 bits would be -25536.
      order = Order<int64_t>(Load<int16_t>(value), ReadInteger(text));
      break;
    case FIELD_WORD:
      order = Order<int64_t>(Load<uint16_t>(value), ReadInteger(text));
      break;
    case FIELD_INTEGER:
      order = Order<int64_t>(Load<int32_t>(value), ReadInteger(text));
      break;
    case FIELD_LARGEINT:
      order = Order<int64_t>(Load<int64_t>(value), ReadInteger(text));
      break;
    case FIELD_FLOAT:
      order = Order(Load<double>(value), SqlTextToFloat(text));
      break;
    case FIELD_BCD:
      order = Order(BcdToCurrency(Load<TOVDBBcd>(value)), SqlTextToCurrency(text));
      break;
    case FIELD_BOOLEAN: {
      // The reverse of false < true: a true value breaks a false minimum,
      // a false value a true maximum.
      const bool v = Load<uint16_t>(value) != 0;
      const bool b = SqlTextToBool(text);
      return bound == 1 ? !(v && !b) : !(!v && b);
    }
    default:
      // Types without a comparison here pass any bound.
      return true;
  }
  // Both bounds are inclusive: an order of 0 passes either one.
  return bound == 1 ? order >= 0 : order <= 0;
}

// Called in two phases. Before the write it fills null columns from the counter without moving it;
// after the write it moves the counter according to the values the record holds.
void TOVDBCursor::AssignAutoIncValues(uint8_t* record, bool afterWrite) {
  const int count = Data().FieldCount();
  if (!afterWrite) {
    // Every null auto-increment column of the record gets the same number.
    const int32_t next = Following(Data().LastAutoIncValue());
    for (int p = 1; p <= count; ++p) {
      const TOVDBFieldInfo& f = GetTableFieldDefinition(p);
      if (IsAutoInc(f) && record[f.Offset] == 0) PutTableField(p, record, false, &next);
    }
    return;
  }
  for (int p = 1; p <= count; ++p) {
    const TOVDBFieldInfo& f = GetTableFieldDefinition(p);
    // Values supplied by the caller count too, so later numbers follow them.
    if (!IsAutoInc(f) || record[f.Offset] == 0) continue;
    const int32_t v = Load<int32_t>(record + f.Offset + 1);
    const int32_t last = Data().LastAutoIncValue();
    // With the counter at 10, a value of 7 leaves it at 10 and 25 raises it to 25. At INT32_MAX
    // the value itself is taken, since the larger of the two would keep the counter there and give
    // 1 to every later record.
    const int32_t now = last == INT32_MAX ? v : std::max(last, v);
    Data().SetLastAutoIncValue(now);
    database_.SetLastAutoIncValue(now);
  }
}

void TOVDBCursor::AssignRecordID(uint8_t* record, bool afterWrite) {
  if (!afterWrite) {
    // With KeepRecordIDs the record keeps the ID it already carries, and the phase after the write
    // still notes that ID.
    if (!KeepRecordIDs) SetRecordID(Data().NewRecordID(), record);
    return;
  }
  // After the wrap the counter starts again from the new record, as the
  // auto-increment counter does; "the larger" would hand out 1 for ever.
  const int32_t id = GetRecordID(record);
  if (Data().LastRecordID() == INT32_MAX)
    Data().SetLastRecordID(id);
  else
    Data().NoteRecordID(id);
}

void TOVDBCursor::SettleCurrentHash() const {
  const int32_t number = unsettledCurrent_;
  // Cleared before the check, so a request is served at most once and is dropped when the buffer
  // has since moved to another record.
  unsettledCurrent_ = 0;
  if (number == 0 || !records_[0] || records_[0]->BufferNumber != number) return;
  uint8_t* current = records_[0]->Data();
  const std::array<uint8_t, 16> d = Data().RecordHash(current, false);
  SetRecordHash(d.data(), current);
}

// Writes 16 bytes to the caller's buffer and leaves the record alone, whereas SettleCurrentHash
// stores the hash in the current record.
void TOVDBCursor::ComputeRecordHash(const uint8_t* record, uint8_t* digest16) {
  const std::array<uint8_t, 16> d = Data().RecordHash(record, GetBlobFieldCount() > 0 || ResultTable);
  std::memcpy(digest16, d.data(), 16);
}

}  // namespace ov::dbengine
