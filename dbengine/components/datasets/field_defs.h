// Field and index definitions of a table: the two collections a table
// fills before it creates or restructures its table, and reads back from
// the engine's 768-byte column and index descriptors when it opens.
//
//   TOVDBFieldDefs fields("Jobs");
//   fields.Add("ID", ftAutoInc, 0, true);
//   fields.Add("Name", ftString, 40, false);
//   TOVDBIndexDefs indexes("Jobs");
//   indexes.Add("", "ID", ixPrimary);
//   BuildFieldDescriptor(d, fields.GetItem(1));   // what CreateTable takes
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/engine/code_mappings.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

enum TFieldCharCase : uint8_t { fcNoChange, fcLowerCase, fcUpperCase };

enum TIndexOption : uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
  ixNonMaintained = 32,
};
using TIndexOptions = uint8_t;

enum TIndexCompression : uint8_t { icNone, icDuplicateByte, icTrailingByte, icFull };

// Column numbers of the two pseudo-columns in key field lists.
inline constexpr uint16_t kRecordIdColumn = 65535;
inline constexpr uint16_t kRecordHashColumn = 65534;

// The default size of a type: 20 for the texts, 4 for ftBCD, 16 for the
// byte types, 10 for ftArray, 38 for ftGuid, else 0.
int32_t DefaultFieldSize(TFieldType type);

class TOVDBFieldDefs;

class TOVDBFieldDef {
 public:
  std::string Name;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  TFieldCharCase CharCase = fcNoChange;
  uint8_t Compression = 0;
  // The engine's 1-based column number; 0 until the table assigns one.
  int32_t FieldNo = 0;

  TFieldType DataType() const { return dataType_; }
  // Size becomes the type's default (unchecked).
  void SetDataType(TFieldType type);
  int32_t Size() const { return size_; }
  // Stores, then checks the size rule ("Invalid field size"); the stored
  // size stays as set when the check fails.
  void SetSize(int32_t size);
  bool Required() const { return required_; }
  void SetRequired(bool on) { required_ = on; }
  void Assign(const TOVDBFieldDef& source);
  bool operator==(const TOVDBFieldDef& other) const;

 private:
  friend class TOVDBFieldDefs;
  friend TOVDBFieldDef& AddFieldDefFromDescriptor(TOVDBFieldDefs& fields, const TOVDBFieldDescriptor& descriptor);
  TFieldType dataType_ = ftUnknown;
  int32_t size_ = 0;
  bool required_ = false;
};

class TOVDBFieldDefs {
 public:
  // Owner: the table's name for messages.
  explicit TOVDBFieldDefs(std::string owner = {}) : owner_(std::move(owner)) {}

  // "Field name missing" for an empty name; a failed Add leaves the
  // collection as it was.
  TOVDBFieldDef& Add(std::string_view name, TFieldType dataType, int32_t size, bool required,
                     std::string_view defaultValue = {}, std::string_view minValue = {}, std::string_view maxValue = {},
                     std::string_view description = {}, TFieldCharCase charCase = fcNoChange, uint8_t compression = 0);
  TOVDBFieldDef& Add(int32_t fieldNo, std::string_view name, TFieldType dataType, int32_t size, bool required,
                     std::string_view defaultValue = {}, std::string_view minValue = {}, std::string_view maxValue = {},
                     std::string_view description = {}, TFieldCharCase charCase = fcNoChange, uint8_t compression = 0);
  // Case ignored; "Field '%s' not found".
  TOVDBFieldDef& Find(std::string_view name);
  TOVDBFieldDef* FindOrNull(std::string_view name);
  TOVDBFieldDef& GetItem(int index) { return *items_.at(static_cast<size_t>(index)); }
  const TOVDBFieldDef& GetItem(int index) const { return *items_.at(static_cast<size_t>(index)); }
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }
  // Refilled from the table when it has an updater (Part of the table).
  void Update();
  bool Updated = false;
  std::function<void(TOVDBFieldDefs&)> Updater;
  const std::string& Owner() const { return owner_; }

 private:
  friend TOVDBFieldDef& AddFieldDefFromDescriptor(TOVDBFieldDefs& fields, const TOVDBFieldDescriptor& descriptor);
  std::string owner_;
  std::vector<std::unique_ptr<TOVDBFieldDef>> items_;
};

class TOVDBIndexDef {
 public:
  std::string Name;
  TIndexCompression Compression = icNone;
  bool NoKeyStatistics = false;

  // Empty while ixExpression is set.
  std::string Fields() const;
  void SetFields(std::string_view fields);
  const std::string& DescFields() const { return descFields_; }
  // A non-empty value adds ixDescending.
  void SetDescFields(std::string_view fields);
  TIndexOptions Options() const { return options_; }
  // With ixDescending and no DescFields, DescFields becomes Fields.
  void SetOptions(TIndexOptions options);
  // The name, or "<Primary>" for an unnamed primary index.
  std::string DisplayName() const;
  void Assign(const TOVDBIndexDef& source);
  bool operator==(const TOVDBIndexDef& other) const;

 private:
  std::string fields_;
  std::string descFields_;
  TIndexOptions options_ = 0;
};

class TOVDBIndexDefs {
 public:
  explicit TOVDBIndexDefs(std::string owner = {}) : owner_(std::move(owner)) {}

  // "Duplicate index name '%s'" (two unnamed indexes count as the same).
  TOVDBIndexDef& Add(std::string_view name, std::string_view fields, TIndexOptions options,
                     std::string_view descFields = {}, TIndexCompression compression = icNone,
                     bool noKeyStatistics = false);
  // Appends without the duplicate test (definitions read from a table).
  TOVDBIndexDef& AddIndexDefinition(std::string_view name, std::string_view fields, bool noKeyStatistics,
                                    TIndexCompression compression, std::string_view descFields, TIndexOptions options);
  // "Index '%s' not found".
  TOVDBIndexDef& Find(std::string_view name);
  TOVDBIndexDef& GetItem(int index) { return *items_.at(static_cast<size_t>(index)); }
  const TOVDBIndexDef& GetItem(int index) const { return *items_.at(static_cast<size_t>(index)); }
  int Count() const { return static_cast<int>(items_.size()); }
  void Clear() { items_.clear(); }
  void Update();
  std::function<void(TOVDBIndexDefs&)> Updater;
  // An index on exactly Fields first, else one whose fields begin with
  // them; null when none.
  TOVDBIndexDef* FindIndexForFields(std::string_view fields, bool caseInsensitive);
  // "No index for fields '%s'".
  TOVDBIndexDef& GetIndexForFields(std::string_view fields, bool caseInsensitive);

 private:
  std::string owner_;
  std::vector<std::unique_ptr<TOVDBIndexDef>> items_;
};

// ---- The engine's descriptors ----

// Zero-filled, then name (60), number, type and subtype, size or scale,
// required, the four texts (100 each), case and compression.
void BuildFieldDescriptor(TOVDBFieldDescriptor& descriptor, const TOVDBFieldDef& def, int32_t fieldNo);
// Key fields by name ("RecordID" 65535, "RecordHash" 65534, others the
// FieldNo of their definition, "Field '%s' not found"); at most 128.
void BuildIndexDescriptor(TOVDBIndexDescriptor& descriptor, const TOVDBIndexDef& def, const TOVDBFieldDefs& fields);
// The full-text index: "Sys Text" on the text-index fields, no options,
// full key compression, no key statistics.
void BuildTextIndexDescriptor(TOVDBIndexDescriptor& descriptor, std::string_view textIndexFields,
                              const TOVDBFieldDefs& fields);
// The definition an index descriptor gives (index 0 is the primary one).
TOVDBIndexDef ReadIndexDescriptor(const TOVDBIndexDescriptor& descriptor, int indexNumber,
                                  const TOVDBFieldDefs& fields);
// A column descriptor as a definition, added to Fields without the size check.
TOVDBFieldDef& AddFieldDefFromDescriptor(TOVDBFieldDefs& fields, const TOVDBFieldDescriptor& descriptor);

}  // namespace ov::dbengine
