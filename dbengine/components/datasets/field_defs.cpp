/*
 * Keeps lists of column and index definitions, and converts them to and from the descriptor
 * structs of the engine. Key columns travel as numbers: building an index descriptor turns names
 * into numbers through the field list, and reading one turns numbers back into names, so the
 * fields must be loaded and numbered before the indexes. The setters of a definition act on each
 * other, a type resetting the size and a descending list setting an option bit, so the order of
 * calls matters. Both collections own their items through unique_ptr and can be refilled by an
 * Updater callback.
 */
#include "dbengine/components/datasets/field_defs.h"

#include <algorithm>
#include <cstring>

#include "dbengine/components/datasets/dataset_kit.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"

namespace ov::dbengine {

namespace {

// The length test means that texts of different length do not match, whatever the text comparison
// makes of them.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextIgnoreCase(a, b) == 0;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

struct TTypeCode {
  TFieldType Type;
  uint8_t Engine;
  uint8_t Sub;
};

// Searched by the first column. Some pairs repeat, such as ftString with ftWideString and ftMemo
// with ftFmtMemo, so engine code and subtype alone cannot tell those types apart when a descriptor
// is read back.
constexpr TTypeCode kTypeCodes[] = {
    {ftString, FIELD_STRING, 0},
    {ftWideString, FIELD_STRING, 0},
    {ftFixedChar, FIELD_STRING, SUBTYPE_FIXED},
    {ftGuid, FIELD_STRING, SUBTYPE_GUID},
    {ftDate, FIELD_DATE, 0},
    {ftBlob, FIELD_BLOB, 0},
    {ftTypedBinary, FIELD_BLOB, 0},
    {ftMemo, FIELD_BLOB, SUBTYPE_MEMO},
    {ftFmtMemo, FIELD_BLOB, SUBTYPE_MEMO},
    {ftGraphic, FIELD_BLOB, SUBTYPE_GRAPHIC},
    {ftBoolean, FIELD_BOOLEAN, 0},
    {ftSmallint, FIELD_SMALLINT, 0},
    {ftInteger, FIELD_INTEGER, 0},
    {ftAutoInc, FIELD_INTEGER, SUBTYPE_AUTOINC},
    {ftFloat, FIELD_FLOAT, 0},
    {ftCurrency, FIELD_FLOAT, SUBTYPE_MONEY},
    {ftBCD, FIELD_BCD, 0},
    {ftBytes, FIELD_BYTES, 0},
    {ftTime, FIELD_TIME, 0},
    {ftDateTime, FIELD_TIMESTAMP, 0},
    {ftWord, FIELD_WORD, 0},
    {ftVarBytes, FIELD_VARBYTES, 0},
    {ftLargeint, FIELD_LARGEINT, 0},
    {ftADT, 20, 0},
    {ftArray, 21, 0},
    {ftReference, 22, 0},
    {ftDataSet, 23, 0},
};

// The key field's column number for a name of a field list.
uint16_t KeyColumn(std::string_view name, const TOVDBFieldDefs& fields) {
  // The pseudo-columns are tested before the list, so a real field with one of these names cannot
  // be reached as a key.
  if (CompareTextIgnoreCase(name, "RecordID") == 0 && name.size() == 8) return kRecordIdColumn;
  if (CompareTextIgnoreCase(name, "RecordHash") == 0 && name.size() == 10) return kRecordHashColumn;
  // Yields the FieldNo of the definition, not its position; a field still numbered 0 gives key
  // column 0.
  for (int i = 0; i < fields.Count(); ++i)
    if (SameName(fields.GetItem(i).Name, name)) return static_cast<uint16_t>(fields.GetItem(i).FieldNo);
  DatabaseErrorFmt("Field '%s' not found", name);
}

// The way back from KeyColumn, but by position: column n is read from index n - 1. The two agree
// when the list is in column order without gaps. The known flag separates a missing column from a
// field whose name is empty.
std::string KeyName(uint16_t column, const TOVDBFieldDefs& fields, bool& known) {
  known = true;
  if (column == kRecordIdColumn) return "RecordID";
  if (column == kRecordHashColumn) return "RecordHash";
  if (column >= 1 && column <= fields.Count()) return fields.GetItem(column - 1).Name;
  known = false;
  return {};
}

}  // namespace

int32_t DefaultFieldSize(TFieldType type) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return 20;
    case ftBCD:
      return 4;
    case ftBytes:
    case ftVarBytes:
      return 16;
    case ftArray:
      return 10;
    case ftGuid:
      return 38;
    default:
      return 0;
  }
}

// ---- TOVDBFieldDef ----

void TOVDBFieldDef::SetDataType(TFieldType type) {
  // Overwrites any size set before, so the type has to be set ahead of the size.
  dataType_ = type;
  size_ = DefaultFieldSize(type);
}

void TOVDBFieldDef::SetSize(int32_t size) {
  size_ = size;
  // Size 0 and an unknown type skip the check, which lets types without a size be stored with 0.
  if (dataType_ != ftUnknown && size != 0) CheckFieldSize(dataType_, size);
}

void TOVDBFieldDef::Assign(const TOVDBFieldDef& source) {
  if (&source == this) return;
  FieldNo = source.FieldNo;
  Name = source.Name;
  // The type goes in directly and before the size, because SetSize checks against the current
  // type. If that check raises, number, name, type and size are already replaced while the members
  // below keep their old values.
  dataType_ = source.dataType_;
  SetSize(source.size_);
  required_ = source.required_;
  DefaultValue = source.DefaultValue;
  MinValue = source.MinValue;
  MaxValue = source.MaxValue;
  Description = source.Description;
  CharCase = source.CharCase;
  Compression = source.Compression;
}

// Stricter than the lookups: names are compared with case, and two definitions that differ just in
// FieldNo are unequal.
bool TOVDBFieldDef::operator==(const TOVDBFieldDef& o) const {
  return Name == o.Name && dataType_ == o.dataType_ && size_ == o.size_ && required_ == o.required_ &&
         DefaultValue == o.DefaultValue && MinValue == o.MinValue && MaxValue == o.MaxValue &&
         Description == o.Description && CharCase == o.CharCase && Compression == o.Compression && FieldNo == o.FieldNo;
}

// ---- TOVDBFieldDefs ----

TOVDBFieldDef& TOVDBFieldDefs::Add(std::string_view name, TFieldType dataType, int32_t size, bool required,
                                   std::string_view defaultValue, std::string_view minValue, std::string_view maxValue,
                                   std::string_view description, TFieldCharCase charCase, uint8_t compression) {
  // Number 0 stands for a column not yet assigned. An index descriptor built in that state stores
  // 0 for the field, and ReadIndexDescriptor drops such a key.
  return Add(0, name, dataType, size, required, defaultValue, minValue, maxValue, description, charCase, compression);
}

TOVDBFieldDef& TOVDBFieldDefs::Add(int32_t fieldNo, std::string_view name, TFieldType dataType, int32_t size,
                                   bool required, std::string_view defaultValue, std::string_view minValue,
                                   std::string_view maxValue, std::string_view description, TFieldCharCase charCase,
                                   uint8_t compression) {
  if (name.empty()) DatabaseError("Field name missing");
  // Built aside: a step that raises leaves the collection as it was.
  auto def = std::make_unique<TOVDBFieldDef>();
  def->FieldNo = fieldNo;
  def->Name = std::string(name);
  def->SetDataType(dataType);
  // Replaces the default that SetDataType has just stored, even when the size passed is 0.
  def->SetSize(size);
  def->SetRequired(required);
  def->DefaultValue = std::string(defaultValue);
  def->MinValue = std::string(minValue);
  def->MaxValue = std::string(maxValue);
  def->Description = std::string(description);
  def->CharCase = charCase;
  def->Compression = compression;
  // The list holds pointers, so the returned reference survives later growth of the vector and
  // ends when the item is removed, as by Clear. Names are not tested for duplicates; a lookup
  // gives the first match.
  items_.push_back(std::move(def));
  return *items_.back();
}

TOVDBFieldDef* TOVDBFieldDefs::FindOrNull(std::string_view name) {
  for (const auto& d : items_)
    if (SameName(d->Name, name)) return d.get();
  return nullptr;
}

TOVDBFieldDef& TOVDBFieldDefs::Find(std::string_view name) {
  TOVDBFieldDef* d = FindOrNull(name);
  if (!d) DatabaseErrorFmt("Field '%s' not found", name);
  return *d;
}

void TOVDBFieldDefs::Update() {
  if (Updater) Updater(*this);
  // Set even without an updater, but not reached when the updater raises.
  Updated = true;
}

// ---- TOVDBIndexDef ----

std::string TOVDBIndexDef::Fields() const { return (options_ & ixExpression) ? std::string() : fields_; }

void TOVDBIndexDef::SetFields(std::string_view fields) {
  // The same list still has to go through while ixExpression is set, since assigning fields is
  // what turns an expression index back into a field index.
  if (fields == fields_ && !(options_ & ixExpression)) return;
  options_ = static_cast<TIndexOptions>(options_ & ~ixExpression);
  fields_ = std::string(fields);
}

void TOVDBIndexDef::SetDescFields(std::string_view fields) {
  if (fields == descFields_) return;
  // Works in one direction: clearing the list leaves ixDescending set.
  if (!fields.empty()) options_ = static_cast<TIndexOptions>(options_ | ixDescending);
  descFields_ = std::string(fields);
}

void TOVDBIndexDef::SetOptions(TIndexOptions options) {
  if (options == options_) return;
  options_ = options;
  // Fills from the current field list, so fields must be set first. With fields "A;B", no
  // descending list and ixDescending, the descending list becomes "A;B". Taking the option away
  // later does not empty it.
  if ((options & ixDescending) && descFields_.empty()) descFields_ = fields_;
}

std::string TOVDBIndexDef::DisplayName() const {
  if (Name.empty() && (options_ & ixPrimary)) return "<Primary>";
  return Name;
}

// Copies the members without the setters, so a state they would alter, such as a descending list
// without ixDescending, arrives unchanged.
void TOVDBIndexDef::Assign(const TOVDBIndexDef& source) {
  if (&source == this) return;
  Name = source.Name;
  fields_ = source.fields_;
  descFields_ = source.descFields_;
  options_ = source.options_;
  Compression = source.Compression;
  NoKeyStatistics = source.NoKeyStatistics;
}

bool TOVDBIndexDef::operator==(const TOVDBIndexDef& o) const {
  // Compares the stored field text, including one that Fields() hides behind ixExpression.
  return Name == o.Name && fields_ == o.fields_ && descFields_ == o.descFields_ && options_ == o.options_ &&
         Compression == o.Compression && NoKeyStatistics == o.NoKeyStatistics;
}

// ---- TOVDBIndexDefs ----

TOVDBIndexDef& TOVDBIndexDefs::Add(std::string_view name, std::string_view fields, TIndexOptions options,
                                   std::string_view descFields, TIndexCompression compression, bool noKeyStatistics) {
  for (const auto& d : items_)
    if (SameName(d->Name, name)) DatabaseErrorFmt("Duplicate index name '%s'", name);
  return AddIndexDefinition(name, fields, noKeyStatistics, compression, descFields, options);
}

TOVDBIndexDef& TOVDBIndexDefs::AddIndexDefinition(std::string_view name, std::string_view fields, bool noKeyStatistics,
                                                  TIndexCompression compression, std::string_view descFields,
                                                  TIndexOptions options) {
  // Options go in last: SetFields would clear an ixExpression set earlier, and SetOptions needs
  // the fields to fill an empty descending list. For fields "A;B", descending "B" and options 1,
  // SetDescFields adds 4, SetOptions gets 5, and the list stays "B".
  auto def = std::make_unique<TOVDBIndexDef>();
  def->Name = std::string(name);
  def->SetFields(fields);
  def->SetDescFields(descFields);
  // The ixDescending that DescFields has just set stays.
  def->SetOptions(static_cast<TIndexOptions>(options | (def->Options() & ixDescending)));
  def->Compression = compression;
  def->NoKeyStatistics = noKeyStatistics;
  items_.push_back(std::move(def));
  return *items_.back();
}

// Searches the list as it stands, without the Update that FindIndexForFields runs first.
TOVDBIndexDef& TOVDBIndexDefs::Find(std::string_view name) {
  for (const auto& d : items_)
    if (SameName(d->Name, name)) return *d;
  DatabaseErrorFmt("Index '%s' not found", name);
}

void TOVDBIndexDefs::Update() {
  if (Updater) Updater(*this);
}

TOVDBIndexDef* TOVDBIndexDefs::FindIndexForFields(std::string_view fields, bool caseInsensitive) {
  // An updater that clears and refills the list destroys the old items, so pointers and references
  // taken before this call may dangle.
  Update();
  // Expression indexes have no field list to compare. The case flag restricts one way: true
  // demands ixCaseInsensitive, false accepts either kind.
  auto eligible = [&](const TOVDBIndexDef& d) {
    if (d.Options() & ixExpression) return false;
    return !caseInsensitive || (d.Options() & ixCaseInsensitive);
  };
  // A full pass for an exact match comes first, so a longer index earlier in the list does not win
  // over it.
  for (const auto& d : items_)
    if (eligible(*d) && SameName(d->Fields(), fields)) return d.get();
  for (const auto& d : items_) {
    if (!eligible(*d)) continue;
    const std::string f = d->Fields();
    if (f.size() < fields.size() || CompareTextIgnoreCase(std::string_view(f).substr(0, fields.size()), fields) != 0)
      continue;
    // The prefix must end at a field boundary. For "ID", the list "ID;Name" has ';' at position 2
    // and matches, while "IDNumber" has 'N' there and does not.
    if (f.size() == fields.size() || f[fields.size()] == ';') return d.get();
  }
  return nullptr;
}

TOVDBIndexDef& TOVDBIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) {
  TOVDBIndexDef* d = FindIndexForFields(fields, caseInsensitive);
  if (!d) DatabaseErrorFmt("No index for fields '%s'", fields);
  return *d;
}

// ---- Descriptors ----

void BuildFieldDescriptor(TOVDBFieldDescriptor& d, const TOVDBFieldDef& def, int32_t fieldNo) {
  // Must come first: a type missing from kTypeCodes, and sizes the switch below does not set, rely
  // on these zeros.
  std::memset(&d, 0, sizeof d);
  SetShortText(d.Name, 60, def.Name);
  // Taken from the argument; the FieldNo of the definition is not consulted.
  d.FieldNumber = static_cast<uint16_t>(fieldNo);
  for (const TTypeCode& c : kTypeCodes)
    if (c.Type == def.DataType()) {
      d.DataType = c.Engine;
      d.SubType = c.Sub;
    }
  // The size means different things by type: a length for texts and bytes, the number of decimals
  // for ftBCD. A GUID gets 38 whatever its definition says, and for the remaining types the size
  // is not stored.
  switch (def.DataType()) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
      d.Size = static_cast<uint16_t>(def.Size());
      break;
    case ftBCD:
      d.Decimals = static_cast<uint8_t>(def.Size());
      break;
    case ftGuid:
      d.Size = 38;
      break;
    default:
      break;
  }
  d.Required = def.Required() ? 1 : 0;
  SetShortText(d.DefaultValue, 100, def.DefaultValue);
  SetShortText(d.MinValue, 100, def.MinValue);
  SetShortText(d.MaxValue, 100, def.MaxValue);
  SetShortText(d.Description, 100, def.Description);
  d.CharCase = def.CharCase;
  d.Compression = def.Compression;
}

void BuildIndexDescriptor(TOVDBIndexDescriptor& d, const TOVDBIndexDef& def, const TOVDBFieldDefs& fields) {
  std::memset(&d, 0, sizeof d);
  SetShortText(d.Name, 60, def.Name);
  // Three options have a flag here. Primary is not written, as the reader takes it from index
  // number 0.
  d.Descending = (def.Options() & ixDescending) ? 1 : 0;
  d.CaseInsensitive = (def.Options() & ixCaseInsensitive) ? 1 : 0;
  d.Unique = (def.Options() & ixUnique) ? 1 : 0;
  int n = 0;
  for (const std::string& name : SplitFieldList(def.Fields())) {
    // Further key fields are dropped without an error, which keeps the writes within the key
    // array.
    if (n == kMaxKeyFields) break;
    // The cast turns 65535 for RecordID into -1 and 65534 into -2; the reader casts back to
    // uint16_t to recover them.
    d.KeyFields[n++] = static_cast<int16_t>(KeyColumn(name, fields));
  }
  d.KeyFieldCount = static_cast<uint8_t>(n);
  // Marks the matching key positions: with keys in columns 1 and 2 and a descending list naming
  // column 2, DescendingFields[1] becomes 1. A table field outside the key marks nothing, but an
  // unknown name raises. The marks are written whether or not ixDescending is set.
  for (const std::string& name : SplitFieldList(def.DescFields())) {
    const auto column = static_cast<int16_t>(KeyColumn(name, fields));
    for (int i = 0; i < n; ++i)
      if (d.KeyFields[i] == column) d.DescendingFields[i] = 1;
  }
  d.Compression = def.Compression;
  d.NoKeyStatistics = def.NoKeyStatistics ? 1 : 0;
}

void BuildTextIndexDescriptor(TOVDBIndexDescriptor& descriptor, std::string_view textIndexFields,
                              const TOVDBFieldDefs& fields) {
  TOVDBIndexDef def;
  def.Name = kTextIndexName;
  def.SetFields(textIndexFields);
  def.Compression = icFull;
  def.NoKeyStatistics = true;
  // Sharing the general builder means that an unknown text-index field raises here too.
  BuildIndexDescriptor(descriptor, def, fields);
}

TOVDBIndexDef ReadIndexDescriptor(const TOVDBIndexDescriptor& d, int indexNumber, const TOVDBFieldDefs& fields) {
  TOVDBIndexDef def;
  def.Name = ShortText(d.Name, 60);
  std::vector<std::string> keys, desc;
  // Bounds the stored count, so a descriptor with too large a value cannot lead the loop past the
  // key array.
  const int count = std::min<int>(d.KeyFieldCount, kMaxKeyFields);
  for (int i = 0; i < count; ++i) {
    bool known = false;
    const std::string name = KeyName(static_cast<uint16_t>(d.KeyFields[i]), fields, known);
    // A number outside the field list is skipped and the keys after it move up: columns 1, 9, 2 in
    // a three-field table give the names of columns 1 and 2.
    if (!known) continue;
    keys.push_back(name);
    if (d.DescendingFields[i]) desc.push_back(name);
  }
  TIndexOptions options = 0;
  if (indexNumber == 0) options |= ixPrimary;
  if (d.Descending) options |= ixDescending;
  if (d.CaseInsensitive) options |= ixCaseInsensitive;
  if (d.Unique) options |= ixUnique;
  def.SetFields(JoinNames(keys));
  def.SetDescFields(JoinNames(desc));
  // When the index flag is set but no key was marked descending, this call makes the whole key
  // list the descending list.
  def.SetOptions(options);
  // The flags as stored: a descending list without the index flag stays so.
  if (!d.Descending && (def.Options() & ixDescending))
    def.SetOptions(static_cast<TIndexOptions>(def.Options() & ~ixDescending));
  // Bytes above icFull become icFull, so the cast yields a named value: 7 is read as 3.
  def.Compression = static_cast<TIndexCompression>(std::min<uint8_t>(d.Compression, icFull));
  def.NoKeyStatistics = d.NoKeyStatistics != 0;
  return def;
}

TOVDBFieldDef& AddFieldDefFromDescriptor(TOVDBFieldDefs& fields, const TOVDBFieldDescriptor& descriptor) {
  const TOVDBFieldDefValues v = FieldDescriptorToFieldDef(descriptor);
  auto def = std::make_unique<TOVDBFieldDef>();
  def->FieldNo = v.FieldNumber;
  def->Name = v.Name;
  // Type and size are written straight to the members, since SetSize would raise on a stored size
  // that breaks the rule and the table's columns could not be listed.
  def->dataType_ = v.DataType;
  def->size_ = v.DataType == ftGuid ? 38 : v.Size;
  def->required_ = v.Required;
  def->DefaultValue = v.DefaultValue;
  def->MinValue = v.MinValue;
  def->MaxValue = v.MaxValue;
  def->Description = v.Description;
  // Limits an out-of-range byte to fcUpperCase, so 9 is read as 2.
  def->CharCase = static_cast<TFieldCharCase>(std::min<uint8_t>(v.CharCase, fcUpperCase));
  def->Compression = v.Compression;
  // Appended at the end with no test of the name. Descriptors should be added in column order,
  // because KeyName finds a column by its position.
  fields.items_.push_back(std::move(def));
  return *fields.items_.back();
}

}  // namespace ov::dbengine
