// Preparation of the table statements: the target table's database and
// cursor, and for CREATE TABLE, CREATE INDEX and ALTER TABLE the column and
// index descriptors that their execution hands to the cursor.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// The text index has a slot number of its own, above the ordinary ones. The limits derived from it
// keep ordinary indexes in slots 0 to 30, so they can't run into it.
constexpr int kTextIndexSlot = 31;

// Column lookups and the duplicate test ignore case: "Total" and "TOTAL" name the same column.
bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

// The column's type, size and scale as the descriptor keeps them.
void SetColumnType(TOVDBFieldDescriptor& d, const TOVDBCreateField& f) {
  // Size is kept for the string and byte types alone, with a negative parsed size becoming 0, and
  // Decimals for BCD alone. Both are cleared first because ALTER TABLE calls this on a filled
  // descriptor: a string column of size 20 redefined as an integer must not keep the 20.
  d.DataType = f.DataType;
  d.SubType = f.SubType;
  d.Size = 0;
  d.Decimals = 0;
  if (f.DataType == FIELD_STRING || f.DataType == FIELD_BYTES || f.DataType == FIELD_VARBYTES)
    d.Size = static_cast<uint16_t>(std::max<int16_t>(f.Size, 0));
  if (f.DataType == FIELD_BCD) d.Decimals = f.Scale;
}

// Returns a raw pointer that the caller stores in ColumnDescriptors, which owns it from then on.
// The number is the column's field number, the value index keys refer to; it need not match the
// slot the descriptor stands in.
TOVDBFieldDescriptor* NewColumnDescriptor(const TOVDBCreateField& f, uint16_t number) {
  auto* d = new TOVDBFieldDescriptor();
  std::memset(d, 0, sizeof *d);
  d->FieldNumber = number;
  SetShortText(d->Name, 60, f.ColumnName);
  SetShortText(d->Description, 100, f.Description);
  SetColumnType(*d, f);
  d->Required = f.Required ? 1 : 0;
  d->CharCase = f.CharCase;
  SetShortText(d->MinValue, 100, f.MinValue);
  SetShortText(d->MaxValue, 100, f.MaxValue);
  SetShortText(d->DefaultValue, 100, f.DefaultValue);
  d->Compression = f.Compression;
  return d;
}

// A zeroed descriptor has no key fields, so each caller fills it or copies a definition over it.
TOVDBIndexDescriptor* NewIndexDescriptor() {
  auto* d = new TOVDBIndexDescriptor();
  std::memset(d, 0, sizeof *d);
  return d;
}

}  // namespace

// Returns the field number that an index key stores, not the column's position. The first column
// is tried before the two built-in names, so a first column that is itself called RecordID is
// found as that column; a later column of that name loses to the built-in field. Null entries are
// passed over.
int16_t TOVDBQueryManager::ResolveIndexField(const TOVDBCreateIndexField& field,
                                             const std::vector<const TOVDBFieldDescriptor*>& columns) const {
  const std::string& name = field.ColumnName;
  const auto matches = [&](size_t i) { return columns[i] && SameName(FieldName(*columns[i]), name); };
  int16_t number = 0;
  if (!columns.empty() && matches(0))
    number = static_cast<int16_t>(columns[0]->FieldNumber);
  else if (SameName(name, "RecordID"))
    number = kRecordIdField;
  else if (SameName(name, "RecordHash"))
    number = kRecordHashField;
  else
    for (size_t i = 1; i < columns.size() && number == 0; ++i)
      if (matches(i)) number = static_cast<int16_t>(columns[i]->FieldNumber);
  // 0 serves as "not found" throughout the search, so an unknown name ends in an error placed at
  // the column's token and 0 never reaches a key.
  if (number == 0) Verifier().RaiseExpectedAt(field.ColumnToken, "column name");
  return number;
}

// Overwrites the whole key description, because ALTER TABLE refills a descriptor copied from the
// table: without the two clears, entries of a longer old key would remain behind the new ones. An
// unknown column raises from the middle of the loop.
void TOVDBQueryManager::FillIndexDescriptor(TOVDBIndexDescriptor& d, const TOVDBCreateIndex& index,
                                            const std::vector<const TOVDBFieldDescriptor*>& columns) const {
  SetIndexName(d, index.IndexName);
  d.Unique = index.Unique ? 1 : 0;
  d.CaseInsensitive = index.NoCase ? 1 : 0;
  d.Compression = index.Compression;
  d.NoKeyStatistics = index.NoKeyStats ? 1 : 0;
  d.Descending = 0;
  std::memset(d.KeyFields, 0, sizeof d.KeyFields);
  std::memset(d.DescendingFields, 0, sizeof d.DescendingFields);
  // At most 128 key columns are taken, and KeyFieldCount is cut to the same number, so it matches
  // the entries written below.
  const int32_t count = std::min<int32_t>(index.Fields.Count(), 128);
  d.KeyFieldCount = static_cast<uint8_t>(count);
  for (int32_t k = 0; k < count; ++k) {
    const TOVDBCreateIndexField& f = *index.Fields[k];
    d.KeyFields[k] = ResolveIndexField(f, columns);
    d.DescendingFields[k] = f.Descending ? 1 : 0;
    // One descending column marks the whole index: for the key (A, B descending) DescendingFields
    // begins 0, 1 and Descending is 1.
    if (f.Descending) d.Descending = 1;
  }
}

void TOVDBQueryManager::FillTextIndexDescriptor(const std::vector<const TOVDBFieldDescriptor*>& columns) {
  // CREATE TABLE arrives here without a descriptor and gets a zeroed one, which stays blank when
  // no text index was given. ALTER TABLE has already stored a copy of the table's definition,
  // which is then changed in place.
  if (!TextIndexDescriptor) TextIndexDescriptor = NewIndexDescriptor();
  if (!TextIndex) return;
  TOVDBIndexDescriptor& d = *TextIndexDescriptor;
  SetIndexName(d, kTextIndexName);
  d.Unique = 0;
  d.CaseInsensitive = 0;
  d.Descending = 0;
  std::memset(d.DescendingFields, 0, sizeof d.DescendingFields);
  std::memset(d.KeyFields, 0, sizeof d.KeyFields);
  d.Compression = INDEX_COMPRESS_FULL;
  d.NoKeyStatistics = 1;
  const int32_t count = std::min<int32_t>(TextIndex->Fields.Count(), 128);
  d.KeyFieldCount = static_cast<uint8_t>(count);
  // Just the column of each field is used; a descending mark on it has no effect, as
  // DescendingFields was cleared above.
  for (int32_t k = 0; k < count; ++k) d.KeyFields[k] = ResolveIndexField(*TextIndex->Fields[k], columns);
}

// The pointers are borrowed from ColumnDescriptors, in slot order. They go stale once a descriptor
// is deleted, so callers take this list after their last column change.
std::vector<const TOVDBFieldDescriptor*> TOVDBQueryManager::PreparedColumns() const {
  std::vector<const TOVDBFieldDescriptor*> out;
  for (int i = 0; i < ColumnDescriptorCount; ++i) out.push_back(ColumnDescriptors[static_cast<size_t>(i)]);
  return out;
}

// The callers below dereference TargetCursor right after this call, so it has to come before any
// use of the cursor.
void TOVDBQueryManager::PrepareTableStatement() { OpenResultTarget(); }

void TOVDBQueryManager::PrepareCreateTable() {
  // A repeated preparation starts from empty slots; the descriptors of the previous one are
  // released before new pointers overwrite them.
  FreeColumnDescriptors();
  FreeIndexDescriptors();
  PrepareTableStatement();
  const int32_t columns = std::min<int32_t>(CreateFields.Count(), kMaxColumnDescriptors);
  for (int32_t i = 0; i < columns; ++i) {
    TOVDBCreateField& f = *CreateFields[i];
    // Positions count from 1 and slots from 0: the first column has number 1 and stands in slot 0.
    // In a new table the field number equals the position.
    f.ColumnNumber = static_cast<int16_t>(i + 1);
    ColumnDescriptors[static_cast<size_t>(i)] = NewColumnDescriptor(f, static_cast<uint16_t>(i + 1));
    ColumnDescriptorCount = static_cast<uint16_t>(i + 1);
  }
  const std::vector<const TOVDBFieldDescriptor*> prepared = PreparedColumns();
  // A table declared without indexes still gets a primary one in slot 0, keyed on the record ID.
  if (CreateIndexes.Count() == 0) {
    IndexDescriptors[0] = NewIndexDescriptor();
    IndexDescriptors[0]->KeyFieldCount = 1;
    IndexDescriptors[0]->KeyFields[0] = kRecordIdField;
  }
  const int32_t indexes = std::min<int32_t>(CreateIndexes.Count(), kTextIndexSlot);
  for (int32_t i = 0; i < indexes; ++i) {
    IndexDescriptors[static_cast<size_t>(i)] = NewIndexDescriptor();
    // The count is the highest slot in use, not the number of indexes: three indexes fill slots 0,
    // 1 and 2 and leave 2 here. ALTER TABLE reads it the same way, with slot 0 as the primary
    // index.
    IndexDescriptorCount = static_cast<uint8_t>(i);
    FillIndexDescriptor(*IndexDescriptors[static_cast<size_t>(i)], *CreateIndexes[i], prepared);
  }
  FillTextIndexDescriptor(prepared);
}

namespace {

// The target cursor opened only to read the table's definitions: shared,
// so that a statement that then does nothing locks nothing.
void OpenForDefinitions(TOVDBCursor& cursor) {
  cursor.Exclusive = false;
  cursor.ReadOnly = true;
  cursor.Uncounted = true;
  cursor.LiveResult = false;
  cursor.Open();
}

// Closed again when preparation ends, also on failure.
class TDefinitionsOpen {
 public:
  // Scope guard around the definition read: the cursor is open from here to the end of the
  // enclosing function, including an exit by a raised name error.
  explicit TDefinitionsOpen(TOVDBCursor& cursor) : cursor_(cursor) { OpenForDefinitions(cursor_); }
  ~TDefinitionsOpen() {
    // Errors of the close are swallowed, because an exception leaving a destructor during
    // unwinding would end the process and hide the first error.
    try {
      if (cursor_.IsOpen()) cursor_.Close(false);
    } catch (...) {
    }
    // The cursor outlives the guard as the statement's TargetCursor, so the two flags set for
    // reading are taken back.
    cursor_.ReadOnly = false;
    cursor_.Uncounted = false;
  }
  // A copy would close the same cursor a second time.
  TDefinitionsOpen(const TDefinitionsOpen&) = delete;
  TDefinitionsOpen& operator=(const TDefinitionsOpen&) = delete;

 private:
  TOVDBCursor& cursor_;
};

}  // namespace

void TOVDBQueryManager::PrepareCreateIndex() {
  FreeColumnDescriptors();
  FreeIndexDescriptors();
  PrepareTableStatement();
  TOVDBCursor& cursor = *TargetCursor;
  TDefinitionsOpen open(cursor);
  std::vector<const TOVDBFieldDescriptor*> columns;
  // These point at the cursor's own definitions, not at copies, so they are used while the guard
  // still holds the cursor open.
  for (int n = 1; n <= cursor.GetFieldCount(); ++n) columns.push_back(&cursor.GetTableFieldDefinition(n));
  if (CreateIndexes.Count() == 0) return;
  IndexDescriptors[IndexDescriptorCount] = NewIndexDescriptor();
  FillIndexDescriptor(*IndexDescriptors[IndexDescriptorCount], *CreateIndexes[0], columns);
}

// Edits copies of the table's definitions, one action after another, without touching the table.
// At the end the slot order is the new column order, while FieldNumber still tells which existing
// column a descriptor came from. StructureChanged records whether anything asked for a change.
void TOVDBQueryManager::PrepareAlterTable() {
  FreeColumnDescriptors();
  FreeIndexDescriptors();
  StructureChanged = false;
  PrepareTableStatement();
  TOVDBCursor& cursor = *TargetCursor;
  // This must precede the open, which needs the table. With IF EXISTS a missing table ends
  // preparation with StructureChanged false and no descriptors.
  if (IfExists && !TargetDatabase->TableExists(cursor.TableName(), false, false)) return;
  TDefinitionsOpen open(cursor);
  TOVDBExprVerifier& verifier = Verifier();

  // Table options: given ones change the structure, the rest stay.
  if (EncryptedGiven) StructureChanged = true;
  else {
    // One flag governs both values, so the table's encryption setting and its password are taken
    // over together.
    Encrypted = cursor.GetEncrypted();
    Password = cursor.GetTablePassword();
  }
  if (LocaleGiven) StructureChanged = true;
  else LocaleCode = static_cast<int32_t>(cursor.GetLocaleID());
  if (IndexPageSizeGiven) StructureChanged = true;
  else IndexPageSize = cursor.GetIndexPageSize();
  if (BlobBlockSizeGiven) StructureChanged = true;
  else BlobBlockSize = cursor.GetBlobBlockSize();
  if (DescriptionGiven) StructureChanged = true;
  else Description = cursor.GetTableDescription();
  if (UserMajorVersionGiven) StructureChanged = true;
  else UserMajorVersion = static_cast<uint16_t>(cursor.GetUserMajorVersion());
  if (UserMinorVersionGiven) StructureChanged = true;
  else UserMinorVersion = cursor.GetUserMinorVersion();
  if (StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven) StructureChanged = true;

  // The current columns up to the first hidden one.
  int count = 0;
  // Highest field number among the copied columns. New columns are numbered from here and a drop
  // does not lower it: with columns 1 to 3, dropping 3 and then adding one gives the new column 4,
  // so it can't be mistaken for the dropped one.
  uint16_t highest = 0;
  for (int n = 1; n <= cursor.GetFieldCount() && count < kMaxColumnDescriptors; ++n) {
    const TOVDBFieldInfo& f = cursor.GetTableFieldDefinition(n);
    if (f.Hidden) break;
    auto* d = new TOVDBFieldDescriptor();
    // Copies just the descriptor part of the cursor's field information, so the copy can be edited
    // and outlives the close.
    std::memcpy(d, static_cast<const TOVDBFieldDescriptor*>(&f), sizeof *d);
    ColumnDescriptors[static_cast<size_t>(count++)] = d;
    ColumnDescriptorCount = static_cast<uint16_t>(count);
    highest = std::max(highest, d->FieldNumber);
  }
  // Searches the working slots, so each action sees the result of those before it: a column
  // renamed earlier in the statement is found under its new name. Returns a 0-based slot, or -1.
  const auto find = [&](const std::string& name) {
    for (int i = 0; i < count; ++i)
      if (SameName(FieldName(*ColumnDescriptors[static_cast<size_t>(i)]), name)) return i;
    return -1;
  };
  // Moves the descriptor in slot From to slot To (0-based), the slots
  // between shifting.
  const auto move = [&](int from, int to) {
    // Only pointers move. From slot 3 to slot 1, the order A B C D becomes A D B C.
    TOVDBFieldDescriptor* d = ColumnDescriptors[static_cast<size_t>(from)];
    if (from < to)
      for (int i = from; i < to; ++i) ColumnDescriptors[static_cast<size_t>(i)] = ColumnDescriptors[static_cast<size_t>(i + 1)];
    else
      for (int i = from; i > to; --i) ColumnDescriptors[static_cast<size_t>(i)] = ColumnDescriptors[static_cast<size_t>(i - 1)];
    ColumnDescriptors[static_cast<size_t>(to)] = d;
  };

  for (int32_t i = 0; i < CreateFields.Count(); ++i) {
    TOVDBCreateField& f = *CreateFields[i];
    if (f.AtGiven && f.AtPosition == 0)
      verifier.RaiseAtNode(f.NameToken, "AT column position must be greater than or equal to 1");
    const int slot = find(f.ColumnName);
    if (f.AddColumn) {
      f.ColumnNumber = static_cast<int16_t>(count + 1);
      if (slot >= 0) {
        // Leaves before anything is marked, so a statement whose additions all exist already does
        // not count as a change.
        if (f.IfNotExists) continue;
        verifier.RaiseAtNode(f.NameToken, "Duplicate " + f.ColumnName + " column not allowed");
      }
      if (count >= kMaxColumnDescriptors) continue;
      StructureChanged = true;
      ++count;
      ColumnDescriptors[static_cast<size_t>(count - 1)] = NewColumnDescriptor(f, ++highest);
      ColumnDescriptorCount = static_cast<uint16_t>(count);
      // The new column is appended first and then moved. Added to four columns AT 2, it goes into
      // slot 4 and moves to slot 1; a position past the end leaves it last.
      if (f.AtPosition >= 1 && f.AtPosition <= count) move(count - 1, f.AtPosition - 1);
    } else if (f.RedefineColumn) {
      if (slot < 0) {
        if (f.IfExists) continue;
        verifier.RaiseExpectedAt(f.NameToken, "column name");
      }
      // The pointer stays valid across the move below, whereas slot may then hold another column;
      // the later edits therefore go through d.
      TOVDBFieldDescriptor* d = ColumnDescriptors[static_cast<size_t>(slot)];
      f.ColumnNumber = static_cast<int16_t>(d->FieldNumber);
      if (f.AtPosition >= 1 && f.AtPosition <= count)
        move(slot, f.AtPosition - 1);
      else if (f.AtPosition > count)
        move(slot, count - 1);
      // Type 0 means that no new type was written: type, size and decimals stay as they are.
      if (f.DataType != 0) {
        SetColumnType(*d, f);
        StructureChanged = true;
      }
      if (!f.NewColumnName.empty()) {
        SetShortText(d->Name, 60, f.NewColumnName);
        StructureChanged = true;
      }
      // The flag decides, not the value: a clause given with an empty text still overwrites the
      // old text, and an omitted one leaves it.
      const auto text = [&](bool given, uint8_t* field, int capacity, const std::string& value) {
        if (!given) return;
        SetShortText(field, capacity, value);
        StructureChanged = true;
      };
      const auto byte = [&](bool given, uint8_t& field, uint8_t value) {
        if (!given) return;
        field = value;
        StructureChanged = true;
      };
      text(f.DescriptionGiven, d->Description, 100, f.Description);
      byte(f.RequiredGiven, d->Required, f.Required ? 1 : 0);
      byte(f.CharCaseGiven, d->CharCase, f.CharCase);
      text(f.DefaultValueGiven, d->DefaultValue, 100, f.DefaultValue);
      text(f.MinValueGiven, d->MinValue, 100, f.MinValue);
      text(f.MaxValueGiven, d->MaxValue, 100, f.MaxValue);
      byte(f.CompressionGiven, d->Compression, f.Compression);
    } else if (f.DropColumn) {
      if (slot < 0) {
        if (f.IfExists) continue;
        verifier.RaiseExpectedAt(f.NameToken, "column name");
      }
      StructureChanged = true;
      delete ColumnDescriptors[static_cast<size_t>(slot)];
      for (int k = slot; k < count - 1; ++k) ColumnDescriptors[static_cast<size_t>(k)] = ColumnDescriptors[static_cast<size_t>(k + 1)];
      // After the shift the last slot repeats its neighbour's pointer; it is cleared so that no
      // descriptor is owned twice.
      ColumnDescriptors[static_cast<size_t>(count - 1)] = nullptr;
      ColumnDescriptorCount = static_cast<uint16_t>(--count);
    }
  }

  // The current indexes, then the primary-key actions.
  IndexDescriptorCount = static_cast<uint8_t>(std::min(cursor.GetSecondaryIndexCount(), kTextIndexSlot - 1));
  // Slot 0 is the primary index, hence the inclusive bound: two secondary indexes fill slots 0 to
  // 2.
  for (int n = 0; n <= IndexDescriptorCount; ++n) {
    IndexDescriptors[static_cast<size_t>(n)] = NewIndexDescriptor();
    *IndexDescriptors[static_cast<size_t>(n)] = cursor.GetIndexDefinition(n);
  }
  // Taken after the column actions, so keys can name added or renamed columns, and a dropped name
  // is rejected.
  const std::vector<const TOVDBFieldDescriptor*> columns = PreparedColumns();
  bool ownPrimary = !cursor.UsesDefaultPrimaryIndex();
  for (int32_t i = 0; i < CreateIndexes.Count(); ++i) {
    const TOVDBCreateIndex& index = *CreateIndexes[i];
    StructureChanged = true;
    TOVDBIndexDescriptor& primary = *IndexDescriptors[0];
    if (index.DropIndex) {
      // Dropping the primary index puts back the default key on the record ID. Clearing ownPrimary
      // lets a later ADD in the same statement pass the check below.
      std::memset(&primary, 0, sizeof primary);
      primary.KeyFieldCount = 1;
      primary.KeyFields[0] = kRecordIdField;
      ownPrimary = false;
      continue;
    }
    // Only ADD is refused over an existing primary index; without that keyword the definition
    // replaces it.
    if (index.AddIndex && ownPrimary)
      verifier.RaiseAt(index.Line, index.Column, "Cannot REDEFINE an existing primary index using the ADD keyword");
    FillIndexDescriptor(primary, index, columns);
    ownPrimary = true;
  }

  // The table's present text index is the starting point and stays when the statement defines
  // none.
  TextIndexDescriptor = NewIndexDescriptor();
  *TextIndexDescriptor = cursor.GetIndexDefinition(kTextIndexSlot);
  if (TextIndex) {
    StructureChanged = true;
    FillTextIndexDescriptor(columns);
  }
}

}  // namespace ov::dbengine
