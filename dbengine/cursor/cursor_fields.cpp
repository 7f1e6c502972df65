// Field access: column values between record buffers and callers, the
// descriptor lookups by number and by name, the table facts and the
// callback slots.
//
// A column value in a record buffer is a null byte at the column's offset
// (0 = null) and the stored value after it; the pseudo-columns -1 (RecordID,
// 4 bytes at 5) and -2 (RecordHash, 16 bytes at 9) have no null byte.
#include <algorithm>
#include <cstring>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

// FieldNumber is unsigned, so the pseudo-columns -1 and -2 show up here as 0xFFFF and 0xFFFE;
// TableFieldNumberOf casts them back to int16_t.
bool IsPseudoColumn(const TOVDBFieldInfo& f) { return f.FieldNumber == 0xFFFF || f.FieldNumber == 0xFFFE; }

bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

}  // namespace

// A column number means different things on the two sides: GetTableFieldDefinition looks in the
// table's fields, GetFieldDefinition in the cursor's column list, which can hold calculated
// columns and another order.
const TOVDBFieldInfo* TOVDBCursor::ColumnOf(int n, bool tableColumn) {
  return tableColumn ? &GetTableFieldDefinition(n) : &GetFieldDefinition(n);
}

// Value may be null when only the null flag is wanted; otherwise it needs room for StoredSize
// bytes, or 4 for a BLOB. The value bytes are copied even when the null byte is 0, so callers must
// look at isNull.
void TOVDBCursor::ReadValue(const TOVDBFieldInfo& f, const uint8_t* record, bool& isNull, void* value) const {
  if (IsPseudoColumn(f)) {
    isNull = false;
    if (value) std::memcpy(value, record + f.Offset, f.StoredSize);
    return;
  }
  isNull = record[f.Offset] == 0;
  if (value && IsWideField(f)) {
    // The value is the text's units and zeros, whichever form is stored.
    const std::u16string units = ReadWideText(record + f.Offset + 1, f.StoredSize);
    auto* out = static_cast<uint8_t*>(value);
    WriteWideText(units, out, f.StoredSize);
    out[f.StoredSize - 1] = 0;
    return;
  }
  // A BLOB column gives its 4-byte reference, not its data.
  if (value) std::memcpy(value, record + f.Offset + 1, f.DataType == FIELD_BLOB ? 4 : f.StoredSize);
}

// A null pointer and isNull both store a null. Pseudo-columns are skipped silently, and so are
// calculated columns unless force is set, as ComputeColumns does when it stores its results. Value
// must not point into the column's own area of the record: for narrow text that area is zeroed
// before the text is read.
void TOVDBCursor::WriteValue(const TOVDBFieldInfo& f, uint8_t* record, bool isNull, bool force, const void* value) {
  if (IsPseudoColumn(f)) return;
  if (f.Calculated && !force) return;
  uint8_t* flag = record + f.Offset;
  uint8_t* area = flag + 1;
  if (isNull) value = nullptr;
  if (value) {
    switch (f.DataType) {
      case FIELD_STRING: {
        if (f.SubType == SUBTYPE_WIDE) {
          std::u16string units = WideUnits(static_cast<const uint8_t*>(value), WideTextCapacity(f.StoredSize));
          if (!KeepTrailingBlanks)
            while (!units.empty() && units.back() == u' ') units.pop_back();
          if (f.CharCase == 1 || f.CharCase == 2) LocaleMapCaseWide(locale_, units.data(), units.size(), f.CharCase == 2);
          WriteWideText(units, area, f.StoredSize);
          *flag = units.empty() ? 0 : 1;
          break;
        }
        // Zeroing first leaves nothing of a longer earlier value behind the new text. Text is cut
        // at StoredSize - 1 bytes, so the area still ends in a zero.
        std::memset(area, 0, f.StoredSize);
        const auto* text = static_cast<const char*>(value);
        const size_t declared = f.StoredSize > 0 ? f.StoredSize - 1u : 0u;
        const size_t n = strnlen(text, declared);
        std::memcpy(area, text, n);
        auto* s = reinterpret_cast<char*>(area);
        // Fixed text keeps its trailing blanks. Other text loses them: for "ab  " n is 4, the loop
        // zeroes bytes 3 and 2, and "ab" remains. Text of blanks only becomes empty, and the flag
        // set below then makes the column null.
        if (f.SubType != SUBTYPE_FIXED && !KeepTrailingBlanks) {
          size_t end = n;
          while (end > 0 && s[end - 1] == ' ') s[--end] = 0;
        }
        if (f.CharCase == 1)
          LocaleLowerCase(locale_, s);
        else if (f.CharCase == 2)
          LocaleUpperCase(locale_, s);
        *flag = s[0] != 0 ? 1 : 0;
        break;
      }
      case FIELD_BLOB: {
        int32_t reference;
        std::memcpy(&reference, value, 4);
        std::memcpy(area, &reference, 4);
        // A negative reference is an open BLOB handle: the null flag given
        // decides; a stored reference keeps the flag.
        if (reference < 0) *flag = isNull ? 0 : 1;
        break;
      }
      case FIELD_BOOLEAN: {
        uint16_t b;
        std::memcpy(&b, value, 2);
        // Any nonzero input is stored as 1, so equal truth values also have equal bytes.
        b = b == 0 ? 0 : 1;
        std::memcpy(area, &b, 2);
        *flag = 1;
        break;
      }
      default:
        std::memcpy(area, value, f.StoredSize);
        *flag = 1;
    }
  } else {
    // The BLOB reference is not zeroed here, so DropColumnBlob receives the record with its
    // reference and null flag still as they were.
    if (f.DataType != FIELD_BLOB) std::memset(area, 0, f.StoredSize);
    // Left open, the buffer would write its data back over the null.
    if (f.DataType == FIELD_BLOB) DropColumnBlob(f, record);
    *flag = 0;
  }
  // This does not recurse: ComputeColumns writes only calculated columns, which fail the first
  // test, and its computing_ flag stops a nested call.
  if (!f.Calculated && hasComputedColumns_) ComputeColumns(record);
}

void TOVDBCursor::GetTableField(int n, const uint8_t* record, bool& isNull, void* value) {
  ReadValue(GetTableFieldDefinition(n), record, isNull, value);
}

// Force is false, so a caller cannot overwrite a calculated column this way; the call simply has
// no effect.
void TOVDBCursor::PutTableField(int n, uint8_t* record, bool isNull, const void* value) {
  WriteValue(GetTableFieldDefinition(n), record, isNull, false, value);
}

// ---- Descriptors ----

// Addressing by field number, or a number out of range.
const TOVDBFieldInfo& TOVDBCursor::FieldDefinitionOutOfLine(int n) {
  // The search covers the cursor's own columns, and their place in the list plays no part.
  if (FieldNumberAddressing) {
    for (const TOVDBFieldInfo& c : columns_)
      if (c.FieldNumber == n) return c;
    Raise(OVDB_OUTOFRANGE, std::to_string(n));
  }
  return FieldDefinitionByNumber(n);
}

void TOVDBCursor::RaiseNoSuchColumn(int n) { Raise(OVDB_OUTOFRANGE, std::to_string(n)); }

// Maps a 1-based column of the cursor to the table's field number. 0 means no such field: the
// column is out of range, calculated, or has no table field at its offset. Pseudo-columns return
// -1 or -2.
int TOVDBCursor::TableFieldNumberOf(int column) {
  if (column < 1 || column > static_cast<int>(columns_.size())) return 0;
  const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column - 1)];
  if (f.Calculated) return 0;
  if (IsPseudoColumn(f)) return static_cast<int16_t>(f.FieldNumber);
  // A plain column of a view reads the table's bytes at their offset.
  TOVDBDataFile& data = Data();
  // Matching goes by offset because the view's own numbering need not be the table's.
  for (int p = 1; p <= data.FieldCount(); ++p) {
    const TOVDBFieldInfo* t = data.FieldByPosition(p);
    if (t && t->Offset == f.Offset) return t->FieldNumber;
  }
  return 0;
}

// Physical order counts as restricted even with no active filter, the same condition under which
// UpdateSetNavigation turns on navigation by record set.
bool TOVDBCursor::RestrictedView() const {
  if (activeIndex_ == kPhysicalOrder) return true;
  return std::any_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active(); });
}

// With FieldNumberAddressing a positive n is a field number; otherwise, and for the
// pseudo-columns' negative numbers, it goes to the lookup by position. The result refers to the
// data file's own descriptor, not to a copy.
const TOVDBFieldInfo& TOVDBCursor::GetTableFieldDefinition(int n) {
  TOVDBDataFile& data = Data();
  TOVDBFieldInfo* f = nullptr;
  if (FieldNumberAddressing && n > 0) {
    f = data.FieldByNumber(n);
    // The descriptor's Position is set to the place where the field is found now, so a caller that
    // reads it gets a value that FieldByPosition accepts.
    if (f)
      for (int p = 1; p <= data.FieldCount(); ++p)
        if (data.FieldByPosition(p) == f) f->Position = static_cast<int16_t>(p);
  } else {
    f = data.FieldByPosition(n);
  }
  if (!f) Raise(OVDB_OUTOFRANGE, std::to_string(n));
  return *f;
}

// Takes the first column whose name matches without regard to case, and raises when there is none.
// HasField answers the same question without raising.
const TOVDBFieldInfo& TOVDBCursor::FieldDefinitionByName(std::string_view name) {
  for (const TOVDBFieldInfo& c : columns_)
    if (SameName(FieldName(c), name)) return c;
  Raise(OVDB_OUTOFRANGE, name);
}

bool TOVDBCursor::HasField(std::string_view name) const {
  return std::any_of(columns_.begin(), columns_.end(), [&](const TOVDBFieldInfo& c) { return SameName(FieldName(c), name); });
}

// OriginFieldNumber is used as a position in the table, and 0 means the column has no origin
// field, which gives null. An unknown name raises instead.
const TOVDBFieldInfo* TOVDBCursor::GetOriginFieldDefinition(std::string_view name) {
  const TOVDBFieldInfo& c = FieldDefinitionByName(name);
  if (c.OriginFieldNumber == 0) return nullptr;
  return Data().FieldByPosition(c.OriginFieldNumber);
}

// Searches the table's fields, so it can find a field that the cursor's column list leaves out,
// and it does not find calculated columns by their names in that list.
const TOVDBFieldInfo* TOVDBCursor::FindTableFieldDefinition(std::string_view name) { return Data().FieldByName(name); }

int TOVDBCursor::FindTableFieldNumber(std::string_view name) { return Data().FieldPosition(name); }

// Positions run from 1 to FieldCount and are checked before the descriptor is touched, so a
// refused call changes nothing.
void TOVDBCursor::SetTableFieldDefinition(int position, const TOVDBFieldDescriptor& definition) {
  if (position < 1 || position > Data().FieldCount()) Raise(OVDB_OUTOFRANGE, std::to_string(position));
  Data().UpdateDescriptor(position, definition);
  Data().MarkHeaderChanged();
}

const TOVDBIndexDescriptor& TOVDBCursor::GetIndexDefinition(int n) const {
  if (n < 0 || n >= kIndexCount) Raise(OVDB_INVALIDINDEXNAME, std::to_string(n));
  return TableIndexFile().Descriptor(n);
}

void TOVDBCursor::WriteTableHeaders(bool data, bool index, bool blob) {
  Table().FlushBuffers({.ForceData = data, .ForceBlob = blob, .ForceIndex = index});
}

// ---- Table facts ----

std::string TOVDBCursor::GetTableDescription() { return ShortText(GetDataHeader().Description, 100); }

double TOVDBCursor::GetLastUpdated() { return GetDataHeader().LastUpdated + kLastUpdatedBias; }

bool TOVDBCursor::GetEncrypted() { return GetDataHeader().Encrypted != 0; }

std::string TOVDBCursor::GetTablePassword() { return table_ ? table_->GetPasswordText() : std::string(); }

// The filter code sizes its record sets by this count, not by the count of live records.
int32_t TOVDBCursor::GetPhysicalRecordCount() const { return Data().BufferCount(); }

int32_t TOVDBCursor::GetIndexPageCount() const { return Table().IndexFile().BufferCount(); }

// The BLOB file is asked only when the table has BLOB fields; other tables report 0.
int32_t TOVDBCursor::GetBlobBlockCount() const {
  return Table().HasBlobFields() ? Table().BlobFile().BufferCount() : 0;
}

// ---- Callbacks ----

void TOVDBCursor::SetProgressCallback(void* context, TOVDBProgressCallback routine) {
  progressContext_ = context;
  progress_ = std::move(routine);
}

void TOVDBCursor::SetSteppedProgressCallback(void* context, TOVDBSteppedProgressCallback routine) {
  steppedContext_ = context;
  stepped_ = std::move(routine);
}

void TOVDBCursor::SetLogCallback(void* context, TOVDBLogCallback routine) {
  logContext_ = context;
  log_ = std::move(routine);
}

void TOVDBCursor::SetDataLostCallback(void* context, TOVDBDataLostCallback routine) {
  dataLostContext_ = context;
  dataLost_ = std::move(routine);
}

void TOVDBCursor::DoProgress(uint16_t percent) {
  if (progress_) progress_(progressContext_, percent);
}

void TOVDBCursor::DoSteppedProgress(const std::string& step, uint16_t percent) {
  if (stepped_) stepped_(steppedContext_, step, percent);
}

void TOVDBCursor::DoLog(const std::string& line) {
  if (log_) log_(logContext_, line);
}

// With no callback set, continueOn and stopAsking keep the values they came with, so the caller
// must fill in its default answers first.
void TOVDBCursor::DoDataLost(TDataLossCause cause, const std::string& text, bool& continueOn, bool& stopAsking) {
  if (dataLost_) dataLost_(dataLostContext_, cause, text, continueOn, stopAsking);
}

}  // namespace ov::dbengine
