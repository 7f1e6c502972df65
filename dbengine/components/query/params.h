// Named, typed parameter values of a query, of a custom function's call and
// of a single SQL text a database runs; the scanner that cuts the next
// statement out of a script and turns its ":name" markers into "?"; and the
// binary form in which the values travel to an engine statement.
//
//   TOVDBParams params;
//   std::string text = params.ParseSQL("SELECT * FROM t WHERE a = :a", pos, line, col, true);
//   params.ParamByName("a").SetAsInteger(7);
//   TOVDBParamBuffers b;
//   params.BuildParamBuffers(b);          // b.Descriptors, b.Buffer, b.BlobCopies
//
// Parameters of one name share one value and one type: every read and write
// of DataType or the value goes to the first parameter of that name (its
// ParamRef). A collection belongs to its owner's thread.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/datasets/dataset_kit.h"
#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

class TOVDBParams;

// Texts of the refusals.
namespace dberr {
inline constexpr const char* kParamNotFound = "Parameter '%s' not found";
inline constexpr const char* kUnknownFieldType = "Field '%s' is of an unknown type";
inline constexpr const char* kUnsupportedFieldType = "Field '%s' is of an unsupported type";
inline constexpr const char* kTooManyParams = "Too many parameters";
inline constexpr const char* kParamDataTooLarge = "Parameter data too large";
}  // namespace dberr

// The type named after "::" in a marker (case ignored); ftUnknown for an
// unknown name or none.
TFieldType TypeNameToFieldType(std::string_view name);
// The engine type and sub-type of a field type; 0 for a type without an
// engine form (ftUnknown, the object types).
uint8_t FieldTypeToEngineType(TFieldType type);
uint8_t FieldTypeToEngineSubType(TFieldType type);
// The field type of an engine type and sub-type (the dataset mapping).
TFieldType EngineTypeToFieldType(uint8_t type, uint8_t subType);
// The types with a binary form of BLOB bytes.
bool IsBlobFieldType(TFieldType type);

// Whether a statement text holds only blanks and comments.
bool IsBlankSQL(std::string_view text);

// A string longer than this travels as a memo BLOB.
inline constexpr size_t kMaxInlineStringLength = 512;
// The descriptor array of one statement, and its buffer's reach.
inline constexpr uint16_t kMaxParams = 1023;
inline constexpr size_t kMaxParamBufferSize = 65535;

class TOVDBParam {
 public:
  explicit TOVDBParam(TOVDBParams* collection = nullptr) : collection_(collection) {}

  TOVDBParams* Collection() const { return collection_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  // The first parameter of the collection with this name; itself when it
  // is the first or has no name.
  TOVDBParam& ParamRef();
  const TOVDBParam& ParamRef() const { return const_cast<TOVDBParam*>(this)->ParamRef(); }

  TFieldType DataType() const { return ParamRef().dataType_; }
  // The type of the value's holder; its value is cleared.
  void SetDataType(TFieldType type);
  const TOVDBValue& Value() const { return ParamRef().value_; }
  // Bound when V is assigned; an ftUnknown type follows V's kind.
  void SetValue(const TOVDBValue& value);
  bool IsNull() const;
  void Clear();
  bool Bound() const { return bound_; }
  void SetBound(bool on) { bound_ = on; }

  // Typed setters: the type first, then the value. Dates and times are
  // TDateTime days since 30 December 1899; currency and BCD amounts plain
  // numbers (kept to four decimals in their binary form).
  void SetAsBoolean(bool value) { SetTyped(ftBoolean, value); }
  void SetAsFloat(double value) { SetTyped(ftFloat, value); }
  void SetAsCurrency(double value) { SetTyped(ftCurrency, value); }
  void SetAsBCD(double value) { SetTyped(ftBCD, value); }
  void SetAsInteger(int32_t value) { SetTyped(ftInteger, value); }
  void SetAsLargeInt(int64_t value) { SetTyped(ftLargeint, value); }
  void SetAsWord(uint16_t value) { SetTyped(ftWord, static_cast<int32_t>(value)); }
  void SetAsSmallInt(int16_t value) { SetTyped(ftSmallint, static_cast<int32_t>(value)); }
  void SetAsString(std::string_view value) { SetTyped(ftString, std::string(value)); }
  void SetAsDate(double value) { SetTyped(ftDate, value); }
  void SetAsTime(double value) { SetTyped(ftTime, value); }
  void SetAsDateTime(double value) { SetTyped(ftDateTime, value); }
  void SetAsMemo(std::string_view value) { SetTyped(ftMemo, std::string(value)); }
  void SetAsBlob(std::string_view bytes) { SetTyped(ftBlob, std::string(bytes)); }
  void SetBlobData(const void* bytes, size_t count) {
    SetAsBlob(std::string_view(static_cast<const char*>(bytes), count));
  }

  // Typed getters: 0, false or "" for NULL.
  bool AsBoolean() const;
  double AsFloat() const;
  double AsBCD() const { return AsFloat(); }
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsDateTime() const { return AsFloat(); }
  // A Boolean gives "True" or "False".
  std::string AsString() const;

  // The whole file (or stream from its start) as a value of BlobType.
  // A file that cannot be opened: "Cannot open file "%s"".
  void LoadFromFile(const std::string& fileName, TFieldType blobType);
  void LoadFromStream(std::istream& stream, TFieldType blobType);

  // The binary value (the engine's value bytes of DataType).
  int32_t GetDataSize() const;
  void GetData(void* buffer) const;
  // The value of DataType read back from its bytes (byte types ignored).
  void SetData(const void* buffer);
  uint8_t EngineType() const { return FieldTypeToEngineType(DataType()); }
  uint8_t EngineSubType() const { return FieldTypeToEngineSubType(DataType()); }

  // Type, value (or clear), Bound and Name.
  void Assign(const TOVDBParam& source);
  // The field's value and type, Name the field's.
  void AssignField(const TField& field);
  void AssignFieldValue(const TField& field, const TOVDBValue& value);
  bool IsEqual(const TOVDBParam& other) const;

 private:
  friend class TOVDBParams;
  void SetTyped(TFieldType type, TOVDBValue value);
  void ForgetRef() { ref_ = nullptr; }

  TOVDBParams* collection_;
  TOVDBParam* ref_ = nullptr;
  TOVDBValue value_;
  bool null_ = true;
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  bool bound_ = false;
};

// What BuildParamBuffers makes for an engine statement: one descriptor per
// parameter, the buffer of indicator-and-value slots, and the copies of
// the BLOB values whose references the slots hold.
struct TOVDBParamBuffers {
  std::vector<TOVDBFieldDescriptor> Descriptors;
  std::vector<uint8_t> Buffer;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> BlobCopies;
  // The copies as the statement takes them.
  std::vector<std::span<const uint8_t>> BlobSpans() const;
};

class TOVDBParams {
 public:
  TOVDBParams() = default;
  TOVDBParams(const TOVDBParams&) = delete;
  TOVDBParams& operator=(const TOVDBParams&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // The I-th parameter's holder (its ParamRef).
  TOVDBParam& GetItem(int i);
  // The I-th parameter itself.
  TOVDBParam& Items(int i) { return *items_.at(static_cast<size_t>(i)); }
  TOVDBParam& Add(std::string_view name = {}, TFieldType type = ftUnknown);
  void Clear();
  // The same-named parameter of this collection takes each of Other's.
  void AssignValues(TOVDBParams& other);
  // This collection becomes a copy of Other.
  void Assign(TOVDBParams& other);
  bool IsEqual(TOVDBParams& other);
  // Every cached ParamRef is forgotten (names changed, items added).
  void Update();

  // First of that name, case ignored; nullptr when none.
  TOVDBParam* FindParam(std::string_view name);
  // "Parameter '%s' not found" when none.
  TOVDBParam& ParamByName(std::string_view name);

  // Scans one statement of Text from Position (0-based) and returns it
  // with every marker replaced by "?"; Position, Line and Column move past
  // it, StartLine and StartColumn tell where it began. With CreateParams
  // the collection is cleared and takes one parameter per named marker.
  std::string ParseSQL(std::string_view text, size_t& position, int32_t& line, int32_t& column, bool createParams,
                       int32_t* startLine = nullptr, int32_t* startColumn = nullptr);

  // The descriptors and the buffer of the values; the parameter count.
  // Refuses more than 1023 parameters ("Too many parameters") and more
  // than 65,535 bytes of slots ("Parameter data too large"), and the type
  // errors, before anything is built.
  uint16_t BuildParamBuffers(TOVDBParamBuffers& out);
  // The collection becomes the parameters the descriptors and the buffer
  // describe (value size at StoredSize). A slot outside the buffer raises
  // engine error 15002. A BLOB slot's reference must be one of KnownBlobs
  // with its length inside it; with KnownBlobs null the references are
  // the caller's own memory (the engine's evaluator calling a function).
  void LoadFromDescriptors(uint16_t count, const TOVDBFieldDescriptor* descriptors, std::span<const uint8_t> buffer,
                           const std::vector<std::span<const uint8_t>>* knownBlobs = nullptr);

 private:
  std::vector<std::unique_ptr<TOVDBParam>> items_;
};

}  // namespace ov::dbengine
