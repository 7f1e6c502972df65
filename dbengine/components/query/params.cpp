/*
 * Holds the values bound to an SQL statement and moves them between variants and the engine's
 * binary record. ParseSQL cuts one statement out of a script, puts '?' in place of its named
 * markers and can create the matching parameters. Parameters of one name share the type and value
 * of the first of them, which ParamRef finds and caches until the collection's Update.
 * BuildParamBuffers lays the values out as descriptors and slots, with BLOBs and long texts in
 * separate copies, and LoadFromDescriptors reads that layout back while checking its bounds. Slots
 * point into the copies, so both must stay alive together.
 */
#include "dbengine/components/query/params.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dbengine/components/engine/code_mappings.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/expr/expr_token.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace {

// Field types the enumeration does not name but the ordinals keep.
constexpr uint8_t kParadoxOle = 19;
constexpr uint8_t kDBaseOle = 20;
constexpr uint8_t kCursor = 22;
constexpr uint8_t kIDispatch = 34;
constexpr uint8_t kTimeStamp = 36;

bool IsStringType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

// Works on ordinals, since some of these types have no name in the enumeration. The value 35,
// between the two ranges, counts as supported.
bool IsUnsupportedType(TFieldType t) {
  const auto n = static_cast<uint8_t>(t);
  return n == kCursor || (n >= ftADT && n <= kIDispatch) || n >= kTimeStamp;
}

[[noreturn]] void RaiseBadBuffer() { RaiseEngineError(OVDB_UNCOMPRESS); }

// Compares by subtraction because offset + size could wrap around. For a buffer of 8 bytes, offset
// 5 with size 3 fits (3 <= 3) and size 4 does not. The first test keeps length - offset from going
// below zero.
bool Inside(size_t offset, size_t size, size_t length) { return offset <= length && size <= length - offset; }

// ---- Values of the variant ----

double NumberOf(const TOVDBValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  if (const auto* l = std::get_if<int64_t>(&v)) return static_cast<double>(*l);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string text(TrimBlanks(*s));
    if (text.empty()) return 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The number must take up the whole trimmed text: "12.5" gives 12.5, while "12x" stops at the
    // x and raises. The first comparison catches text in which no number was found at all.
    if (end == text.c_str() || *end != 0) DatabaseErrorFmt("'%s' is not a valid number", text);
    return d;
  }
  return 0;
}

// Integers and whole-number text are read without passing through a double, which would lose
// digits beyond 2^53. Other text falls through to NumberOf and is rounded, so "1.6" gives 2 and
// "1e3" gives 1000.
int64_t WholeOf(const TOVDBValue& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  if (const auto* l = std::get_if<int64_t>(&v)) return *l;
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string text(TrimBlanks(*s));
    if (text.empty()) return 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == 0) return n;
  }
  const double d = NumberOf(v);
  // Written as a negated comparison so that NaN, for which each comparison is false, is refused
  // too. The limit lies just under the int64 range, since llround has no defined result beyond it.
  if (!(std::fabs(d) < 9.2e18)) DatabaseError("Integer value out of range");
  return std::llround(d);
}

std::string TextOf(const TOVDBValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (const auto* l = std::get_if<int64_t>(&v)) return std::to_string(*l);
  if (const auto* d = std::get_if<double>(&v)) {
    char text[40];
    // Fifteen digits keep binary noise out of the text: 0.1 prints as "0.1", where seventeen
    // digits would give 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.15G", *d);
    return text;
  }
  if (const auto* bytes = std::get_if<TBytes>(&v)) return std::string(bytes->begin(), bytes->end());
  return {};
}

TFieldType TypeOfValue(const TOVDBValue& v) {
  if (std::holds_alternative<bool>(v)) return ftBoolean;
  if (std::holds_alternative<int32_t>(v)) return ftInteger;
  if (std::holds_alternative<int64_t>(v)) return ftLargeint;
  if (std::holds_alternative<double>(v)) return ftFloat;
  if (std::holds_alternative<std::string>(v)) return ftString;
  return ftUnknown;
}

// TDateTime to the engine's day number and milliseconds of the day.
int32_t DayOf(double dt) { return static_cast<int32_t>(std::floor(dt + 1e-9)) + kDateDelta; }
// The small addition matches DayOf, so a time a hair before midnight counts as the next day in
// both. The difference can then be slightly negative, which the clamp turns into 0. At the other
// end, 0.999999998 rounds to 86400000 and is held at 86399999, the last millisecond of the day.
int32_t MSecsOf(double dt) {
  const double whole = std::floor(dt + 1e-9);
  auto ms = static_cast<int32_t>(std::llround((dt - whole) * kMSecsPerDay));
  return std::clamp(ms, 0, 86399999);
}

// Values in a slot follow a one-byte indicator and may lie at odd addresses, so they are copied
// bytewise instead of through a typed pointer.
template <class T>
void Put(void* out, T v) {
  std::memcpy(out, &v, sizeof v);
}
template <class T>
T Get(const void* in) {
  T v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

}  // namespace

// ---- Type tables ----

TFieldType TypeNameToFieldType(std::string_view name) {
  struct TName {
    const char* Text;
    TFieldType Type;
  };
  static constexpr TName kNames[] = {
      {"SMALLINT", ftSmallint},   {"WORD", ftWord},          {"INTEGER", ftInteger},   {"INT", ftInteger},
      {"LARGEINT", ftLargeint},   {"AUTOINC", ftAutoInc},    {"DECIMAL", ftBCD},       {"NUMERIC", ftBCD},
      {"FLOAT", ftFloat},         {"MONEY", ftCurrency},     {"CHARACTER", ftFixedChar}, {"CHAR", ftFixedChar},
      {"VARCHAR", ftString},      {"WIDECHAR", ftWideString}, {"GUID", ftGuid},        {"BYTES", ftBytes},
      {"BINARY", ftBytes},        {"VARBYTES", ftVarBytes},  {"VARBINARY", ftVarBytes}, {"DATE", ftDate},
      {"TIME", ftTime},           {"TIMESTAMP", ftDateTime}, {"BOOLEAN", ftBoolean},   {"BOOL", ftBoolean},
      {"BIT", ftBoolean},         {"LONGVARBINARY", ftBlob}, {"BLOB", ftBlob},         {"LONGVARCHAR", ftMemo},
      {"MEMO", ftMemo},           {"GRAPHIC", ftGraphic},
  };
  // Names match without regard to case, and an unknown or empty name gives ftUnknown.
  for (const TName& n : kNames)
    if (platform::SameTextCp1252(name, n.Text)) return n.Type;
  return ftUnknown;
}

bool IsBlobFieldType(TFieldType type) {
  // Relies on the BLOB types lying next to each other in the enumeration, with ftBlob first and
  // ftTypedBinary last.
  const auto n = static_cast<uint8_t>(type);
  return n >= ftBlob && n <= ftTypedBinary;
}

uint8_t FieldTypeToEngineType(TFieldType type) {
  // BLOB types are settled first, so the switch does not list them. A result of 0 means that the
  // engine has no counterpart for the type.
  if (IsBlobFieldType(type)) return FIELD_BLOB;
  switch (type) {
    case ftString: case ftWideString: case ftFixedChar: case ftGuid: return FIELD_STRING;
    case ftDate: return FIELD_DATE;
    case ftBoolean: return FIELD_BOOLEAN;
    case ftSmallint: return FIELD_SMALLINT;
    case ftInteger: case ftAutoInc: return FIELD_INTEGER;
    case ftFloat: case ftCurrency: return FIELD_FLOAT;
    case ftBCD: return FIELD_BCD;
    case ftBytes: return FIELD_BYTES;
    case ftTime: return FIELD_TIME;
    case ftDateTime: return FIELD_TIMESTAMP;
    case ftWord: return FIELD_WORD;
    case ftVarBytes: return FIELD_VARBYTES;
    case ftLargeint: return FIELD_LARGEINT;
    default: return 0;
  }
}

uint8_t FieldTypeToEngineSubType(TFieldType type) {
  switch (type) {
    case ftMemo: case ftFmtMemo: return SUBTYPE_MEMO;
    case ftGraphic: return SUBTYPE_GRAPHIC;
    case ftCurrency: return SUBTYPE_MONEY;
    case ftAutoInc: return SUBTYPE_AUTOINC;
    case ftFixedChar: return SUBTYPE_FIXED;
    case ftGuid: return SUBTYPE_GUID;
    default: return 0;
  }
}

TFieldType EngineTypeToFieldType(uint8_t type, uint8_t subType) {
  // Reuses the mapping for table columns by filling a descriptor with just the two type bytes. The
  // lines after it then set the autoincrement and money types from the sub-type.
  TOVDBFieldDescriptor d{};
  d.DataType = type;
  d.SubType = subType;
  TFieldType t = FieldDescriptorToFieldDef(d).DataType;
  if (type == FIELD_INTEGER && subType == SUBTYPE_AUTOINC) t = ftAutoInc;
  if (type == FIELD_FLOAT && subType == SUBTYPE_MONEY) t = ftCurrency;
  return t;
}

// ---- TOVDBParam ----

void TOVDBParam::SetName(std::string_view name) {
  if (name == name_) return;
  name_ = std::string(name);
  if (collection_) collection_->Update();
}

TOVDBParam& TOVDBParam::ParamRef() {
  // The cached reference is valid until Update forgets it. FindParam compares the stored names
  // directly, so the search does not come back into this method.
  if (ref_) return *ref_;
  ref_ = this;
  if (collection_ && !name_.empty()) {
    TOVDBParam* first = collection_->FindParam(name_);
    if (first) ref_ = first;
  }
  return *ref_;
}

void TOVDBParam::SetDataType(TFieldType type) {
  TOVDBParam& holder = ParamRef();
  // The change goes to the first parameter of the name, so others of that name see the new type
  // and lose the old value too.
  holder.dataType_ = type;
  holder.value_ = std::monostate{};
  holder.null_ = true;
}

void TOVDBParam::SetValue(const TOVDBValue& value) {
  TOVDBParam& holder = ParamRef();
  // The value is stored with the first parameter of the name. That one refers to itself, so the
  // call is passed on once at most.
  if (&holder != this) {
    holder.SetValue(value);
    return;
  }
  // An unassigned value leaves the parameter unbound, while an explicit NULL counts as bound and
  // null. The value decides the type only while none is set, so an integer stored in an ftFloat
  // parameter leaves it ftFloat.
  bound_ = !IsUnassigned(value);
  null_ = IsUnassigned(value) || IsNullValue(value);
  if (dataType_ == ftUnknown) dataType_ = TypeOfValue(value);
  value_ = value;
}

bool TOVDBParam::IsNull() const {
  const TOVDBParam& holder = ParamRef();
  return holder.null_ || IsUnassigned(holder.value_) || IsNullValue(holder.value_);
}

void TOVDBParam::Clear() {
  TOVDBParam& holder = ParamRef();
  holder.null_ = true;
  holder.value_ = std::monostate{};
}

void TOVDBParam::SetTyped(TFieldType type, TOVDBValue value) {
  // SetDataType clears the value, which the assignment then gives back.
  SetDataType(type);
  SetValue(value);
  // SetValue marks the holder as bound, which may be another parameter of the same name. This
  // marks the one the caller used.
  bound_ = true;
}

bool TOVDBParam::AsBoolean() const {
  if (IsNull()) return false;
  const TOVDBValue& v = Value();
  // Text is matched against the two words that TextOf writes for a boolean. Other text has to be a
  // number, so "1" is true and "yes" raises an error.
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (platform::SameTextCp1252(*s, "True")) return true;
    if (platform::SameTextCp1252(*s, "False")) return false;
  }
  return NumberOf(v) != 0;
}

double TOVDBParam::AsFloat() const { return IsNull() ? 0 : NumberOf(Value()); }

int32_t TOVDBParam::AsInteger() const {
  if (IsNull()) return 0;
  const int64_t n = WholeOf(Value());
  // Raises instead of wrapping: 2147483648 is refused, not turned into a negative number.
  if (n < INT32_MIN || n > INT32_MAX) DatabaseError("Integer value out of range");
  return static_cast<int32_t>(n);
}

int64_t TOVDBParam::AsLargeInt() const { return IsNull() ? 0 : WholeOf(Value()); }

std::string TOVDBParam::AsString() const { return IsNull() ? std::string() : TextOf(Value()); }

void TOVDBParam::LoadFromFile(const std::string& fileName, TFieldType blobType) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) DatabaseErrorFmt("Cannot open file \"%s\"", fileName);
  LoadFromStream(in, blobType);
}

void TOVDBParam::LoadFromStream(std::istream& stream, TFieldType blobType) {
  // A stream read to its end would refuse to seek until its state flags are cleared. The content
  // is taken from the start, whatever position the caller left.
  stream.clear();
  stream.seekg(0);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  SetTyped(blobType, std::move(bytes));
}

// Gives the number of bytes GetData writes for the current value, without the slot's indicator
// byte. It raises for an unset or unsupported type, which is how BuildParamBuffers finds such
// parameters before it builds anything.
int32_t TOVDBParam::GetDataSize() const {
  const TFieldType t = DataType();
  if (t == ftUnknown) DatabaseErrorFmt(dberr::kUnknownFieldType, name_);
  if (IsUnsupportedType(t)) DatabaseErrorFmt(dberr::kUnsupportedFieldType, name_);
  switch (t) {
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return static_cast<int32_t>(sizeof(TOVDBBcd));
    case ftBytes: case ftVarBytes: {
      const auto* bytes = std::get_if<TBytes>(&Value());
      return bytes ? static_cast<int32_t>(bytes->size()) : 0;
    }
    default: break;
  }
  const auto size = static_cast<int32_t>(AsString().size());
  // Text and memos count a closing zero byte, other BLOBs do not: "abc" needs 4 bytes as ftString
  // and 3 as ftBlob.
  return IsBlobFieldType(t) && t != ftMemo && t != ftFmtMemo ? size : size + 1;
}

// The buffer must have room for GetDataSize bytes, since nothing is checked here. For text, the
// terminator goes right behind the last character and is the extra byte counted there.
void TOVDBParam::GetData(void* buffer) const {
  const TFieldType t = DataType();
  switch (t) {
    case ftSmallint: Put(buffer, static_cast<int16_t>(AsInteger())); return;
    case ftWord: Put(buffer, static_cast<uint16_t>(AsInteger())); return;
    case ftBoolean: Put(buffer, static_cast<uint16_t>(AsBoolean() ? 1 : 0)); return;
    case ftInteger: case ftAutoInc: Put(buffer, AsInteger()); return;
    case ftDate: Put(buffer, DayOf(AsFloat())); return;
    case ftTime: Put(buffer, MSecsOf(AsFloat())); return;
    case ftFloat: case ftCurrency: Put(buffer, AsFloat()); return;
    // Timestamps are milliseconds counted from the engine's day zero, so the day offset is added
    // before scaling. SetData undoes this in the opposite order, dividing first and then
    // subtracting the offset.
    case ftDateTime: Put(buffer, std::round((AsFloat() + kDateDelta) * kMSecsPerDay)); return;
    case ftLargeint: Put(buffer, AsLargeInt()); return;
    case ftBCD: {
      TOVDBBcd bcd{};
      CurrencyToBcd(4, bcd, std::llround(AsFloat() * kCurrencyScale));
      std::memcpy(buffer, &bcd, sizeof bcd);
      return;
    }
    case ftBytes: case ftVarBytes: {
      if (const auto* bytes = std::get_if<TBytes>(&Value()); bytes && !bytes->empty())
        std::memcpy(buffer, bytes->data(), bytes->size());
      return;
    }
    default: break;
  }
  const std::string text = AsString();
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  if (!IsBlobFieldType(t) || t == ftMemo || t == ftFmtMemo) static_cast<uint8_t*>(buffer)[text.size()] = 0;
}

void TOVDBParam::SetData(const void* buffer) {
  const TFieldType t = DataType();
  switch (t) {
    case ftSmallint: SetTyped(t, static_cast<int32_t>(Get<int16_t>(buffer))); return;
    case ftWord: SetTyped(t, static_cast<int32_t>(Get<uint16_t>(buffer))); return;
    case ftBoolean: SetTyped(t, Get<uint16_t>(buffer) != 0); return;
    case ftInteger: case ftAutoInc: SetTyped(t, Get<int32_t>(buffer)); return;
    case ftDate: SetTyped(t, static_cast<double>(Get<int32_t>(buffer) - kDateDelta)); return;
    case ftTime: SetTyped(t, Get<int32_t>(buffer) / kMSecsPerDay); return;
    case ftFloat: SetTyped(t, Get<double>(buffer)); return;
    case ftCurrency: SetTyped(t, std::round(Get<double>(buffer) * kCurrencyScale) / kCurrencyScale); return;
    case ftDateTime: SetTyped(t, Get<double>(buffer) / kMSecsPerDay - kDateDelta); return;
    case ftLargeint: SetTyped(t, Get<int64_t>(buffer)); return;
    case ftBCD: {
      TOVDBBcd bcd;
      std::memcpy(&bcd, buffer, sizeof bcd);
      SetTyped(t, static_cast<double>(BcdToCurrency(bcd)) / kCurrencyScale);
      return;
    }
    case ftBytes: case ftVarBytes: return;
    default: break;
  }
  // Reads up to the first zero byte, so the caller has to make sure there is one.
  // LoadFromDescriptors searches the slot for it before coming here.
  if (IsStringType(t) || t == ftGuid) SetTyped(t, std::string(static_cast<const char*>(buffer)));
}

void TOVDBParam::Assign(const TOVDBParam& source) {
  SetDataType(source.DataType());
  if (source.IsNull()) {
    Clear();
  } else {
    SetValue(source.Value());
  }
  // Set after SetValue and Clear, so that the source's own flag wins over the one they leave
  // behind.
  bound_ = source.bound_;
  // The name comes last. A newly added parameter is still unnamed above and keeps type and value
  // in its own fields; with a name already in the list, they would go to the first parameter of
  // that name.
  SetName(source.name_);
}

void TOVDBParam::AssignField(const TField& field) {
  AssignFieldValue(field, field.Value());
  SetName(field.FieldName());
}

void TOVDBParam::AssignFieldValue(const TField& field, const TOVDBValue& value) {
  TFieldType type = field.DataType();
  // The field's own type does not tell fixed-length text apart, so the engine sub-type decides. It
  // matters later, because BuildParamBuffers keeps the trailing blanks of fixed-length text.
  if (field.EngineType() == FIELD_STRING && field.EngineSubType() == SUBTYPE_FIXED) type = ftFixedChar;
  if (field.DataType() == ftMemo && field.Size() > static_cast<int32_t>(kMaxInlineStringLength)) type = ftString;
  SetDataType(type);
  if (IsUnassigned(value) || IsNullValue(value)) {
    Clear();
  } else {
    SetValue(value);
  }
  bound_ = true;
}

// Stricter than a comparison of values: an integer 1 differs from a float 1 because the variants
// hold different kinds, and names must agree in case as well. Two unassigned values count as
// equal.
bool TOVDBParam::IsEqual(const TOVDBParam& other) const {
  const TOVDBValue& a = Value();
  const TOVDBValue& b = other.Value();
  return a.index() == b.index() && (IsUnassigned(a) || a == b) && name_ == other.name_ &&
         DataType() == other.DataType() && IsNull() == other.IsNull() && bound_ == other.bound_;
}

// ---- TOVDBParams ----

std::vector<std::span<const uint8_t>> TOVDBParamBuffers::BlobSpans() const {
  // The spans point into the copies and are valid while this object keeps them.
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(BlobCopies.size());
  for (const auto& copy : BlobCopies) spans.emplace_back(copy->data(), copy->size());
  return spans;
}

TOVDBParam& TOVDBParams::GetItem(int i) { return Items(i).ParamRef(); }

TOVDBParam& TOVDBParams::Add(std::string_view name, TFieldType type) {
  items_.push_back(std::make_unique<TOVDBParam>(this));
  TOVDBParam& p = *items_.back();
  p.name_ = std::string(name);
  // References are forgotten before the test below, so that ParamRef searches with the new name in
  // place. If it finds the parameter itself, the name is new or empty and the given type applies.
  Update();
  // A parameter of a name already present shares that one's type.
  if (&p.ParamRef() == &p) p.dataType_ = type;
  return p;
}

void TOVDBParams::Clear() { items_.clear(); }

void TOVDBParams::Update() {
  for (auto& p : items_) p->ForgetRef();
}

// The first match in list order is the parameter that holds the type and value for its name. Case
// is ignored, so :ID and :id share one value.
TOVDBParam* TOVDBParams::FindParam(std::string_view name) {
  for (auto& p : items_)
    if (platform::SameTextCp1252(p->name_, name)) return p.get();
  return nullptr;
}

TOVDBParam& TOVDBParams::ParamByName(std::string_view name) {
  TOVDBParam* p = FindParam(name);
  if (!p) DatabaseErrorFmt(dberr::kParamNotFound, name);
  return *p;
}

void TOVDBParams::AssignValues(TOVDBParams& other) {
  for (auto& source : other.items_)
    if (TOVDBParam* mine = FindParam(source->name_)) mine->Assign(*source);
}

void TOVDBParams::Assign(TOVDBParams& other) {
  if (&other == this) return;
  Clear();
  // Each parameter is added without a name and gets it at the end of Assign, so each copy receives
  // the value in its own fields.
  for (auto& source : other.items_) Add().Assign(*source);
}

bool TOVDBParams::IsEqual(TOVDBParams& other) {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!Items(i).IsEqual(other.Items(i))) return false;
  return true;
}

// ---- The scanner ----

namespace {

// Letters, digits, "_", "!", "$", "@" and the codes 128 to 254.
bool IsIdentChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '!' ||
         c == '$' || c == '@' || (c >= 128 && c <= 254);
}

// Walks the text one character at a time, keeping the line and column and
// copying what it passes unless told not to.
class TScan {
 public:
  // Position, line and column are references to the caller's variables, so a later scan can go on
  // where this one stopped.
  TScan(std::string_view text, size_t& position, int32_t& line, int32_t& column)
      : text_(text), pos_(position), line_(line), column_(column) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void Pass(bool copy = true) {
    const char c = text_[pos_++];
    if (copy) out.push_back(c);
    if (c == '\n') {
      // The LF of a CR LF pair belongs to the CR's line break.
      if (!afterCR_) ++line_;
      column_ = 1;
      afterCR_ = false;
    } else if (c == '\r') {
      // The CR counts the line at once and sets the flag that makes a following LF add nothing.
      // "a\r\nb" and "a\nb" therefore both put b on the second line.
      ++line_;
      column_ = 1;
      afterCR_ = true;
    } else {
      ++column_;
      afterCR_ = false;
    }
  }

  // Blanks and comments, copied.
  void SkipBlanks() {
    // Loops until a character is neither blank nor the start of a comment, since the two can
    // alternate. A block comment without its end runs to the end of the text.
    for (;;) {
      if (AtEnd()) return;
      const auto c = static_cast<unsigned char>(Peek());
      if (c <= 32) {
        Pass();
      } else if (c == '-' && Peek(1) == '-') {
        while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Pass();
      } else if (c == '/' && Peek(1) == '*') {
        Pass();
        Pass();
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Pass();
        if (!AtEnd()) {
          Pass();
          Pass();
        }
      } else {
        return;
      }
    }
  }

  std::string out;

 private:
  std::string_view text_;
  size_t& pos_;
  int32_t& line_;
  int32_t& column_;
  bool afterCR_ = false;
};

}  // namespace

bool IsBlankSQL(std::string_view text) {
  size_t position = 0;
  int32_t line = 1;
  int32_t column = 1;
  TScan s(text, position, line, column);
  s.SkipBlanks();
  return s.AtEnd();
}

// Takes one statement from position and leaves position, line and column at the start of the next,
// so repeated calls walk through a script. The start line and column are noted before leading
// blanks and comments are skipped. With createParams the existing parameters are dropped first;
// without it the markers are still replaced, but the list is left alone.
std::string TOVDBParams::ParseSQL(std::string_view text, size_t& position, int32_t& line, int32_t& column,
                                  bool createParams, int32_t* startLine, int32_t* startColumn) {
  if (createParams) Clear();
  if (startLine) *startLine = line;
  if (startColumn) *startColumn = column;
  TScan s(text, position, line, column);
  for (;;) {
    s.SkipBlanks();
    if (s.AtEnd()) break;
    const char c = s.Peek();
    // Quoted text is copied as it stands, so a colon or semicolon inside it is no marker or end of
    // statement.
    if (c == '\'' || c == '"') {
      s.Pass();
      while (!s.AtEnd()) {
        if (s.Peek() == c) {
          // A doubled quote stands for one quote inside the text. In 'it''s' the first of the pair
          // is passed here and the second by the line below, and the text goes on.
          if (s.Peek(1) != c) break;
          s.Pass();
        }
        s.Pass();
      }
      if (!s.AtEnd()) s.Pass();
    } else if (c == '[') {
      while (!s.AtEnd() && s.Peek() != ']') s.Pass();
      if (!s.AtEnd()) s.Pass();
    } else if (c == ';') {
      // The semicolon is left out of the statement. Blanks and comments behind it are taken along,
      // so that a script ending in "; " leaves nothing for another call.
      s.Pass(false);
      s.SkipBlanks();
      break;
    } else if (c == ':') {
      // A marker is passed without copying, and a single '?' takes its place. The name may be
      // quoted, bracketed or plain, and in the quoted form a doubled quote gives one: :"a""b"
      // names a"b.
      s.Pass(false);
      std::string name;
      if (s.Peek() == '"') {
        s.Pass(false);
        while (!s.AtEnd()) {
          if (s.Peek() == '"') {
            if (s.Peek(1) != '"') break;
            s.Pass(false);
          }
          name.push_back(s.Peek());
          s.Pass(false);
        }
        if (!s.AtEnd()) s.Pass(false);
      } else if (s.Peek() == '[') {
        s.Pass(false);
        while (!s.AtEnd() && s.Peek() != ']') {
          name.push_back(s.Peek());
          s.Pass(false);
        }
        if (!s.AtEnd()) s.Pass(false);
      } else {
        while (!s.AtEnd() && IsIdentChar(static_cast<unsigned char>(s.Peek()))) {
          name.push_back(s.Peek());
          s.Pass(false);
        }
      }
      std::string typeName;
      // An optional type follows two colons: :Price::MONEY becomes '?' and adds a parameter Price
      // of type ftCurrency. Without a type the parameter is ftUnknown, to be settled by the first
      // value given to it.
      if (s.Peek() == ':' && s.Peek(1) == ':') {
        s.Pass(false);
        s.Pass(false);
        while (!s.AtEnd() && IsIdentChar(static_cast<unsigned char>(s.Peek()))) {
          typeName.push_back(s.Peek());
          s.Pass(false);
        }
      }
      if (createParams && !name.empty()) Add(name, TypeNameToFieldType(typeName));
      s.out.push_back('?');
    } else {
      s.Pass();
    }
  }
  return std::move(s.out);
}

// ---- The binary form ----
//
// Descriptor of parameter i (768 bytes, the engine's column descriptor;
// every byte not named is 0):
//   0-1      i + 1
//   2        name length (at most 60), 3-62 the name
//   164/165  engine type and sub-type
//   166-167  value size (the engine statement reads it here)
//   168      decimal places: 4 for BCD (read here too)
//   169-170  value size
//   171      decimal places
//   172-173  offset of the slot
// Buffer: per parameter a slot of value size + 1 bytes: the indicator (1
// value, 0 NULL), then the value. A BLOB slot holds the 32-bit length and
// a reference to a separate copy of the bytes (kExportReferenceSlotSize).

uint16_t TOVDBParams::BuildParamBuffers(TOVDBParamBuffers& out) {
  out.Descriptors.clear();
  out.Buffer.clear();
  out.BlobCopies.clear();
  const size_t count = items_.size();
  if (count == 0) return 0;
  if (count > kMaxParams) DatabaseError(dberr::kTooManyParams);

  // Sizes first: the type errors and the limits before anything is built.
  std::vector<int32_t> sizes(count);
  std::vector<bool> byReference(count);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // Type and value come from the first parameter of the name, but each occurrence gets a slot,
    // matching the '?' markers one by one.
    const TOVDBParam& p = GetItem(static_cast<int>(i));
    const TFieldType t = p.DataType();
    const bool reference =
        IsBlobFieldType(t) || (IsStringType(t) && !p.IsNull() && p.AsString().size() > kMaxInlineStringLength);
    byReference[i] = reference;
    // A value sent by reference takes the same slot size whatever its length, as the slot holds
    // just a length and an address.
    sizes[i] = reference ? kExportReferenceSlotSize : p.GetDataSize();
    total += static_cast<size_t>(sizes[i]) + 1;
    if (total > kMaxParamBufferSize) DatabaseError(dberr::kParamDataTooLarge);
  }

  out.Descriptors.resize(count);
  std::memset(out.Descriptors.data(), 0, count * sizeof(TOVDBFieldDescriptor));
  // Zero filling makes each slot NULL at the start, as the indicator is the first byte. A null
  // parameter thus needs no further writing.
  out.Buffer.assign(total, 0);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    TOVDBParam& p = GetItem(static_cast<int>(i));
    TOVDBFieldDescriptor& d = out.Descriptors[i];
    d.FieldNumber = static_cast<uint16_t>(i + 1);
    // The name is read through Items because it belongs to this entry, while the value above comes
    // from the shared holder.
    const std::string& name = Items(static_cast<int>(i)).Name();
    const size_t nameLength = std::min<size_t>(name.size(), 60);
    d.Name[0] = static_cast<uint8_t>(nameLength);
    std::memcpy(d.Name + 1, name.data(), nameLength);
    d.DataType = byReference[i] ? uint8_t{FIELD_BLOB} : p.EngineType();
    // Text too long for a slot travels as a memo BLOB, although its parameter is of a string type.
    d.SubType = byReference[i] && !IsBlobFieldType(p.DataType()) ? uint8_t{SUBTYPE_MEMO} : p.EngineSubType();
    d.Size = d.StoredSize = static_cast<uint16_t>(sizes[i]);
    d.Decimals = d.StoredScale = d.DataType == FIELD_BCD ? 4 : 0;
    d.Offset = static_cast<uint16_t>(offset);
    uint8_t* slot = out.Buffer.data() + offset;
    if (!p.IsNull()) {
      if (byReference[i]) {
        const std::string bytes = p.AsString();
        out.BlobCopies.push_back(std::make_unique<std::vector<uint8_t>>(bytes.begin(), bytes.end()));
        const auto length = static_cast<uint32_t>(bytes.size());
        // The address stays good while more copies are added, because each vector is held by its
        // own pointer and is not changed again.
        const uint8_t* reference = out.BlobCopies.back()->data();
        std::memcpy(slot + 1, &length, sizeof length);
        std::memcpy(slot + 1 + sizeof length, static_cast<const void*>(&reference), sizeof reference);
        slot[0] = 1;
      } else {
        p.GetData(slot + 1);
        slot[0] = 1;
        if (d.DataType == FIELD_STRING) {
          // An empty or blank text goes as NULL; only a fixed-length text
          // keeps its trailing blanks.
          char* value = reinterpret_cast<char*>(slot + 1);
          size_t n = std::strlen(value);
          size_t kept = n;
          while (kept > 0 && value[kept - 1] == ' ') --kept;
          // For "ab  " n is 4 and kept is 2, so the last two bytes become zero while the slot
          // keeps its size. Text of blanks alone gives kept = 0 and goes as NULL, even with a
          // fixed length.
          if (d.SubType != SUBTYPE_FIXED) std::memset(value + kept, 0, n - kept);
          if (kept == 0) slot[0] = 0;
        }
      }
    }
    // The next slot starts right behind this one, without alignment. An ftInteger followed by an
    // ftSmallint gets offsets 0 and 5, 8 bytes in total.
    offset += static_cast<size_t>(sizes[i]) + 1;
  }
  return static_cast<uint16_t>(count);
}

void TOVDBParams::LoadFromDescriptors(uint16_t count, const TOVDBFieldDescriptor* descriptors,
                                      std::span<const uint8_t> buffer,
                                      const std::vector<std::span<const uint8_t>>* knownBlobs) {
  Clear();
  if (count > 0 && !descriptors) RaiseBadBuffer();
  for (uint16_t i = 0; i < count; ++i) {
    const TOVDBFieldDescriptor& d = descriptors[i];
    const size_t nameLength = std::min<size_t>(d.Name[0], 60);
    TOVDBParam& p = Add(std::string_view(reinterpret_cast<const char*>(d.Name + 1), nameLength));
    // The type as the descriptor gives it, even for a second of one name.
    p.dataType_ = EngineTypeToFieldType(d.DataType, d.SubType);
    const size_t at = d.Offset;
    // The slot must lie inside the buffer with its indicator byte included, before any of it is
    // read.
    if (!Inside(at, size_t{1} + d.StoredSize, buffer.size())) RaiseBadBuffer();
    const uint8_t* value = buffer.data() + at + 1;
    if (buffer[at] == 0) {
      p.Clear();
      continue;
    }
    if (d.DataType == FIELD_BLOB) {
      if (d.StoredSize < kExportReferenceSlotSize) RaiseBadBuffer();
      uint32_t length = 0;
      const uint8_t* bytes = nullptr;
      std::memcpy(&length, value, sizeof length);
      std::memcpy(static_cast<void*>(&bytes), value + sizeof length, sizeof bytes);
      if (knownBlobs) {
        // The address must be the start of one of the given copies, and the length must not exceed
        // that copy. An address into the middle of one is refused.
        const bool known = std::any_of(knownBlobs->begin(), knownBlobs->end(), [&](std::span<const uint8_t> copy) {
          return copy.data() == bytes && length <= copy.size();
        });
        if (!known) RaiseBadBuffer();
      }
      // An empty BLOB may come with a null address, but a length above zero needs bytes behind it.
      if (length > 0 && !bytes) RaiseBadBuffer();
      p.SetBlobData(bytes, length);
      continue;
    }
    // A text must end inside its slot.
    if (d.DataType == FIELD_STRING && !std::memchr(value, 0, d.StoredSize)) RaiseBadBuffer();
    // A parameter of such a type stays in the list without a value, so the others keep their
    // positions. Skipping also avoids the error that GetDataSize would raise for it.
    if (p.DataType() == ftUnknown || IsUnsupportedType(p.DataType())) continue;
    // SetData reads as many bytes as the type needs, whatever the descriptor says, so a slot too
    // small for its type is refused here. Text was checked by its terminator above.
    const int32_t need = p.DataType() == ftBytes || p.DataType() == ftVarBytes ? 0 : p.GetDataSize();
    if (d.DataType != FIELD_STRING && need > d.StoredSize) RaiseBadBuffer();
    p.SetData(value);
  }
}

}  // namespace ov::dbengine
