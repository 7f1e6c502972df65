// Table-level operations of the cursor: checking a table definition,
// creating, deleting and renaming tables, the maintenance preconditions,
// header facts, the table's size and positioning on another cursor's record.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/text_index_words.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

namespace {

// Names are cut to this length, not refused, so two names that differ only past the 60th character
// count as the same name.
constexpr int kMaxNameLength = 60;
constexpr int kMaxColumns = 1024;
constexpr int32_t kMinPageSize = 1024;
constexpr int32_t kMaxPageSize = 16384;
constexpr int32_t kMaxKeySize = 4106;
constexpr int kMaxPasswordLength = 128;

// Zero and negative sizes pass through unchanged, so the range checks that follow still refuse
// them. 4097 becomes 4104, and 4096 stays as it is.
int32_t RoundUp8(int32_t n) { return n <= 0 ? n : (n + 7) / 8 * 8; }

std::string TrimmedCut(std::string_view text) {
  std::string s(TrimBlanks(text));
  if (s.size() > kMaxNameLength) s.resize(kMaxNameLength);
  return s;
}

bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

void RaiseAccessDenied(std::string_view table) { GetEngineManager()->RaiseError(OVDB_OSEACCES, table); }

// A copy of the tree for the cursor alone, with parent links of its own.
std::shared_ptr<TOVDBExprToken> OwnExpressionCopy(const TOVDBExprToken* tree) {
  // A column without an expression gets an empty pointer. Otherwise the shared pointer frees the
  // whole tree through FreeExprTree once its last holder lets go.
  if (!tree) return {};
  std::shared_ptr<TOVDBExprToken> copy(CopyExprTree(tree), [](TOVDBExprToken* n) { FreeExprTree(n); });
  SetExprParents(copy.get());
  return copy;
}

}  // namespace

// ---- The host's table files (hosts that make no tables) ----

bool TOVDBCursorDatabase::TableExists(std::string_view, bool) { return false; }

TOVDBTableManager& TOVDBCursorDatabase::CreateTableFiles(std::string_view name, bool, const TOVDBTableDefinition&) {
  RaiseAccessDenied(name);
  throw;  // not reached
}

void TOVDBCursorDatabase::DeleteTable(std::string_view name) { RaiseAccessDenied(name); }

void TOVDBCursorDatabase::RenameTable(std::string_view oldName, std::string_view, bool) { RaiseAccessDenied(oldName); }

void TOVDBCursorDatabase::MoveTable(std::string_view name, TOVDBCursorDatabase&, std::string_view) {
  RaiseAccessDenied(name);
}

// ---- Errors ----

void TOVDBCursor::RaiseNamed(uint16_t code, std::string_view field, std::string_view index) const {
  TOVDBErrorContext context;
  context.TableName = GetMessageTableName();
  context.DatabaseName = database_.GetDatabaseName();
  context.FieldName = std::string(field);
  context.IndexName = std::string(index);
  GetEngineManager()->RaiseError(code, context);
}

// ---- Preconditions ----

void TOVDBCursor::CommitBeforeMaintenance() {
  // A result table without SourceOrder leaves the active transaction alone. CreateTable marks the
  // files of such a table as Scratch by the same condition.
  if (ResultTable && !SourceOrder) return;
  database_.CommitIfActive();
}

void TOVDBCursor::CheckClosed() const {
  if (isOpen_) Raise(OVDB_TABLEOPEN);
}

void TOVDBCursor::CheckExclusive() const {
  if (!Exclusive) Raise(OVDB_NEEDEXCLACCESS);
}

void TOVDBCursor::CheckWritable() const {
  if (ReadOnly) Raise(OVDB_OSEACCES);
}

// ---- Validation ----

void TOVDBCursor::ValidateTableDefinition(TOVDBCursorTableDefinition& d, bool assignOffsets, bool allowComputed) {
  // Length is judged after trimming, so a password of blanks is refused. CreateTable hands on the
  // password trimmed in the same way.
  if (d.Encrypted) {
    const std::string_view pw = TrimBlanks(d.Password);
    if (pw.empty() || pw.size() > kMaxPasswordLength) Raise(OVDB_INVALIDPASSWORD);
  }
  // Locale 0 is accepted without asking the engine; other codes must be known to it.
  if (d.LocaleID != 0 && !GetEngineManager()->IsValidLocaleCode(d.LocaleID)) Raise(OVDB_CANNOTLOADLDDRV);
  if (d.Columns.empty() || d.Columns.size() > kMaxColumns) Raise(OVDB_FLDLIMIT);
  if (d.IndexPageSize < kMinPageSize || d.IndexPageSize > kMaxPageSize) Raise(OVDB_INDEXLIMIT);
  if (d.SecondaryIndexCount > kMaxSecondaryIndexes) Raise(OVDB_INDEXLIMIT);
  if (d.BlobBlockSize < kMinBlobBlockSize || d.BlobBlockSize > kMaxBlobBlockSize) Raise(OVDB_BLOBLIMIT);
  // Columns come first: the index check looks them up by number and sums their key sizes, so
  // types, sizes and numbers must already be settled.
  ValidateColumns(d, assignOffsets, allowComputed);
  ValidateIndexes(d);
}

// Checks each column and normalizes the definition in place: names trimmed and cut, sizes and
// decimals cleared where the type has none, physical sizes filled in. The first bad column raises,
// and the changes made up to then stay in the caller's definition.
void TOVDBCursor::ValidateColumns(TOVDBCursorTableDefinition& d, bool assignOffsets, bool allowComputed) const {
  const size_t count = d.Columns.size();
  uint16_t offset = kRecordFieldsOffset;
  for (size_t j = 0; j < count; ++j) {
    TOVDBFieldInfo& f = d.Columns[j];
    const std::string name = TrimmedCut(FieldName(f));
    SetShortText(f.Name, kMaxNameLength, name);
    // RecordID and RecordHash are reserved in any letter case. The empty test must stay first,
    // since name[0] is read only when it fails.
    bool bad = name.empty() || SameName(name, "RecordID") || SameName(name, "RecordHash") || !IsIdentStartChar(name[0]);
    for (size_t k = 0; !bad && k < count; ++k)
      if (k != j && SameName(name, TrimmedCut(FieldName(d.Columns[k])))) bad = true;
    if (bad) RaiseNamed(OVDB_INVALIDFIELDNAME, name, {});
    // These two numbers may occur on several columns; other numbers must be unique, because index
    // keys refer to columns by number.
    if (f.FieldNumber != 0xFFFF && f.FieldNumber != 0xFFFE)
      for (size_t k = 0; k < count; ++k)
        if (k != j && d.Columns[k].FieldNumber == f.FieldNumber) RaiseNamed(OVDB_INVALIDFLDTYPE, name, {});
    if (f.DataType == 0) RaiseNamed(OVDB_INVALIDFLDTYPE, name, {});
    if (f.DataType == FIELD_STRING || f.DataType == FIELD_BYTES || f.DataType == FIELD_VARBYTES) {
      // Wide columns may have a Size of 1 to 256, the others here 1 to 512.
      const uint16_t most = f.SubType == SUBTYPE_WIDE ? 256 : 512;
      if (f.Size < 1 || f.Size > most) RaiseNamed(OVDB_INVALIDFLDTYPE, name, {});
    } else {
      // Other types take no size from the caller, so a leftover value is cleared, not refused.
      f.Size = 0;
    }
    for (const uint8_t* text : {f.DefaultValue, f.MinValue, f.MaxValue})
      if (!IsValidDefaultText(ShortText(text, 100), f.DataType)) RaiseNamed(OVDB_INVALIDVCHKSTRUCT, name, {});
    if (f.Compression != 0 && (f.DataType != FIELD_BLOB || f.Compression > 9))
      RaiseNamed(OVDB_INVALIDFLDTYPE, name, {});
    // CreateTable refuses computed columns; SetFieldDescriptors lets them in.
    if (f.Calculated && !allowComputed) RaiseNamed(OVDB_INVALIDFLDTYPE, name, {});
    if (f.DataType != FIELD_BCD) f.Decimals = 0;
    // StoredSize must be settled before the offset below advances by it.
    SetFieldPhysicalSize(f);
    SetFieldPhysicalScale(f);
    if (assignOffsets && !f.Calculated) {
      // Offset points at the column's null flag and the value starts one byte later. A column with
      // StoredSize 4 at offset 40 puts the next one at 45. Computed columns take no room in the
      // stored record.
      f.Offset = offset;
      offset = static_cast<uint16_t>(offset + f.StoredSize + 1);
    }
  }
}

// Checks the primary index in slot 0, the secondary ones from slot 1 on and the text index in its
// own slot, and derives KeyFieldCount and, for all but the text index, KeyLength. Whatever the
// caller put in those two is overwritten, except in a defaulted primary index, which is taken
// whole.
void TOVDBCursor::ValidateIndexes(TOVDBCursorTableDefinition& d) const {
  // Key fields are signed and column numbers unsigned, so both are compared as int16_t. An unknown
  // number gives null, which the callers turn into an error.
  auto column = [&](int16_t number) -> const TOVDBFieldInfo* {
    for (const TOVDBFieldInfo& f : d.Columns)
      if (static_cast<int16_t>(f.FieldNumber) == number) return &f;
    return nullptr;
  };
  // A key may fill at most a third of the page behind its header. With 4096-byte pages that is
  // below 1366 bytes; the fixed cap matters only for the largest pages.
  const int32_t largest = std::min(kMaxKeySize, (d.IndexPageSize - kPageHeaderSize) / 3);
  for (int i = 0; i <= d.SecondaryIndexCount; ++i) {
    TOVDBIndexDescriptor& x = d.Indexes[static_cast<size_t>(i)];
    std::string name;
    if (i > 0) {
      name = TrimmedCut(IndexName(x));
      ::ov::dbengine::SetIndexName(x, name);
      if (name.empty() || !IsIdentStartChar(name[0])) RaiseNamed(OVDB_INVALIDINDEXNAME, {}, name);
      // Only secondary names are compared with each other; the primary index is stored with an
      // empty name.
      for (int k = 1; k <= d.SecondaryIndexCount; ++k)
        if (k != i && SameName(name, TrimmedCut(IndexName(d.Indexes[static_cast<size_t>(k)]))))
          RaiseNamed(OVDB_INDEXEXISTS, {}, name);
    } else {
      ::ov::dbengine::SetIndexName(x, "");
      // The primary index is unique whatever the caller asked, so its key never gets the 4 extra
      // bytes below.
      x.Unique = 1;
      // Without key fields the whole descriptor is replaced by the default one, and the checks
      // below are skipped.
      if (x.KeyFields[0] == 0) {
        x = DefaultPrimaryIndex();
        continue;
      }
      // Used in error messages only; the stored name stays empty.
      name = "Primary";
    }
    int32_t size = 0;
    int k = 0;
    bool ended = false;
    // All slots are walked, not just those up to the first 0, so that a gap is noticed: fields 3,
    // 0, 5 raise an error naming 5.
    for (int n = 0; n < kMaxKeyFields; ++n) {
      const int16_t number = x.KeyFields[n];
      if (number == 0) {
        ended = true;
        continue;
      }
      if (ended) RaiseNamed(OVDB_INVALIDIDXDESC, std::to_string(static_cast<uint16_t>(number)), name);
      ++k;
      if (number == kRecordIdField) {
        size += 5;
      } else if (number == kRecordHashField) {
        // The 16-byte record hash and one flag byte, in line with the size plus 1 counted for
        // ordinary columns.
        size += 17;
      } else {
        const TOVDBFieldInfo* f = column(number);
        if (!f) RaiseNamed(OVDB_INVALIDIDXDESC, std::to_string(static_cast<uint16_t>(number)), name);
        if (f->DataType == FIELD_BLOB) RaiseNamed(OVDB_SEARCHCOLREQD, FieldName(*f), name);
        size += FieldKeySize(*f) + 1;
      }
    }
    // A secondary index without key fields has size 0 and is refused here. The limit applies to
    // the fields alone, before the 4 bytes below are added.
    if (size < 1 || size > largest) RaiseNamed(OVDB_INVALIDKEY, {}, name);
    // A key that is not unique has 4 more bytes behind its fields. Key sizes 4 and 20 give 5 + 21
    // = 26, and 30 with this tail. Searches and ranges compare the first 26 and pad the rest.
    if (!x.Unique) size += 4;
    x.KeyFieldCount = static_cast<uint8_t>(k);
    x.KeyLength = static_cast<uint16_t>(size);
  }
  // The caller chooses only which columns the text index covers; its name, key length, compression
  // and statistics setting come from the defaults.
  TOVDBIndexDescriptor& text = d.Indexes[kTextIndex];
  const TOVDBIndexDescriptor defaults = DefaultTextIndex();
  std::memcpy(text.Name, defaults.Name, sizeof text.Name);
  text.KeyLength = defaults.KeyLength;
  text.Compression = defaults.Compression;
  text.NoKeyStatistics = defaults.NoKeyStatistics;
  const std::string textName = IndexName(text);
  bool ended = false;
  int count = 0;
  for (int n = 0; n < kMaxKeyFields; ++n) {
    const int16_t number = text.KeyFields[n];
    if (number == 0) {
      ended = true;
      continue;
    }
    if (ended) RaiseNamed(OVDB_INVALIDIDXDESC, std::to_string(static_cast<uint16_t>(number)), textName);
    const TOVDBFieldInfo* f = column(number);
    if (!f) RaiseNamed(OVDB_INVALIDIDXDESC, std::to_string(static_cast<uint16_t>(number)), textName);
    // Unlike the other indexes, this one accepts a BLOB column, provided it is a memo.
    if (!(f->DataType == FIELD_STRING || (f->DataType == FIELD_BLOB && f->SubType == SUBTYPE_MEMO)))
      RaiseNamed(OVDB_SEARCHCOLREQD, FieldName(*f), textName);
    ++count;
  }
  // No columns at all is valid here and gives a count of 0.
  text.KeyFieldCount = static_cast<uint8_t>(count);
}

// ---- Create, delete, rename ----

void TOVDBCursor::CreateTable(TOVDBCursorTableDefinition& d, bool openAfter, bool overwrite) {
  CheckClosed();
  CommitBeforeMaintenance();
  CheckExclusive();
  CheckWritable();
  // Rounding comes before the range checks, so they judge the final size: 16380 becomes 16384 and
  // passes, while 16385 becomes 16392 and is refused.
  d.IndexPageSize = RoundUp8(d.IndexPageSize);
  d.BlobBlockSize = RoundUp8(d.BlobBlockSize);
  ValidateTableDefinition(d, true, false);
  if (remote_) {
    // The server makes the files, with its own check of an existing table.
    RemoteCreateTable(d, overwrite);
    if (openAfter) Open();
    return;
  }
  if (database_.TableExists(tableName_, Temporary) && !overwrite) Raise(OVDB_TABLEEXISTS);

  TOVDBTableDefinition files;
  files.Description = d.Description.substr(0, 100);
  files.Fields = d.Columns;
  // Slot 0 is the primary index, hence one entry more than the secondary count. Unused slots are
  // left out.
  files.Indexes.assign(d.Indexes.begin(), d.Indexes.begin() + d.SecondaryIndexCount + 1);
  files.TextIndex = d.Indexes[kTextIndex];
  files.LocaleID = d.LocaleID;
  files.UserMajorVersion = static_cast<int16_t>(d.UserMajorVersion);
  files.UserMinorVersion = static_cast<int16_t>(d.UserMinorVersion);
  files.LastAutoIncValue = d.LastAutoIncValue < 0 ? 0 : d.LastAutoIncValue;
  files.BlobBlockSize = d.BlobBlockSize;
  files.IndexPageSize = d.IndexPageSize;
  files.Encrypted = d.Encrypted;
  files.Password = std::string(TrimBlanks(d.Password));
  files.Scratch = ResultTable && !SourceOrder;
  TOVDBTableManager& made = database_.CreateTableFiles(tableName_, Temporary, files);
  // Tells the cleanup who must release the table: until Open has succeeded it is closed through
  // the database, afterwards by closing the cursor.
  bool cursorHoldsTable = false;
  try {
    Open(&made);
    ownsTableUse_ = true;
    cursorHoldsTable = true;
    TOVDBLocaleStringList stop;
    TOVDBCharSet space{}, include{};
    GetDefaultTextIndexParams(stop, space, include);
    stop.SetLocale(d.LocaleID);
    // A list given by the caller replaces the default stop words entirely, so an empty list means
    // no stop words.
    if (d.StopWords) {
      stop.Clear();
      for (const std::string& w : *d.StopWords) stop.Add(w);
    }
    // An empty character set in the definition means the default is kept.
    const TOVDBCharSet none{};
    if (d.SpaceChars != none) space = d.SpaceChars;
    if (d.IncludeChars != none) include = d.IncludeChars;
    SetTextIndexParams(&stop, space, include);
    // The table is whole on the device, then its name in the folder, before
    // it counts as made.
    SaveTextIndexParams();
    made.FlushBuffers({.ForceData = true, .OSFlush = true, .ForceBlob = made.HasBlobFields(), .ForceIndex = true});
    // Tables in memory and scratch tables skip this step, since their folder entry need not
    // outlast a crash.
    if (!made.DataFile().InMemory && !made.Scratch) SyncDirectoryOf(made.DataFile().FileName);
    if (!openAfter) Close(false);
  } catch (...) {
    // The half-made table is closed before it is deleted. An engine error during this is
    // swallowed, and the throw below passes on the creation's own error.
    try {
      if (isOpen_) Close(true);
      if (!cursorHoldsTable) database_.CloseTable(made, true, false);
      database_.DeleteTable(tableName_);
    } catch (const EOVDBEngineError&) {
      // The creation's error is the one that counts.
    }
    throw;
  }
}

void TOVDBCursor::DeleteTable() {
  CommitBeforeMaintenance();
  CheckClosed();
  GetDataHeader();
  if (remote_) return RemoteTableCall(REQUEST_DELETETABLE);
  database_.DeleteTable(tableName_);
}

void TOVDBCursor::RenameTable(std::string_view newName) {
  CommitBeforeMaintenance();
  CheckClosed();
  GetDataHeader();
  if (remote_) return RemoteTableCall(REQUEST_RENAMETABLE, newName);
  database_.RenameTable(tableName_, newName, false);
}

void TOVDBCursor::RenameToBackup() {
  CheckClosed();
  database_.RenameTable(tableName_, tableName_, true);
}

void TOVDBCursor::MoveTableTo(TOVDBCursorDatabase& target, std::string_view newName) {
  CheckClosed();
  database_.MoveTable(tableName_, target, newName);
}

// ---- Header facts ----

TOVDBIndexHeader TOVDBCursor::GetIndexHeader() const {
  if (!table_) return TOVDBIndexHeader{};
  return table_->IndexFile().GetHeader();
}

TOVDBBlobHeader TOVDBCursor::GetBlobHeader() const {
  if (!table_ || !table_->HasBlobFields()) return TOVDBBlobHeader{};
  return table_->BlobFile().GetHeader();
}

uint16_t TOVDBCursor::GetUserMinorVersion() { return static_cast<uint16_t>(GetDataHeader().UserMinorVersion); }

bool TOVDBCursor::IndexExists(std::string_view name) const {
  return (table_ || (remote_ && remote_->Table)) && TableIndexFile().IndexExists(name);
}

uint64_t TOVDBCursor::GetTableSize() const {
  // The remote request is not a const operation, hence the cast.
  if (remote_ && remote_->Table) return const_cast<TOVDBCursor*>(this)->RemoteGetTableSize();
  if (!table_) return 0;
  return static_cast<uint64_t>(table_->DataFileSize() + table_->IndexFileSize() + table_->BlobFileSize());
}

// Builds the other cursor's record into a key of this cursor's active index, searches nearest and
// then demands the same key. Both cursors must therefore share a record layout. The search has
// already moved this cursor when the record turns out to be absent and the call raises.
void TOVDBCursor::SetToCursor(TOVDBCursor& other) {
  if (remote_ && other.remote_) return RemoteSetToCursor(other);
  const uint8_t* source = other.CurrentRecord();
  std::vector<uint8_t> record(source, source + other.GetRecordSize());
  InReadBracket([&] {
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    BuildKey(record.data(), key.data());
    const int32_t length = ActiveIndexInfo().KeyLength;
    Tree().FindKeyPosition(key.data(), true, false);
    const uint8_t* found = Tree().GetCurrentKey();
    // A nearest search may stop on a neighbouring key, so the full key is compared; having no
    // current key counts as not found.
    if (!found || std::memcmp(found, key.data(), static_cast<size_t>(length)) != 0) Raise(OVDB_RECNOTFOUND);
    ReadCurrentRecord(0);
  });
}

// ---- Sizes and descriptors ----

int32_t TOVDBCursor::DefaultIndexPageSize(const std::vector<TOVDBFieldInfo>& columns,
                                         const std::vector<TOVDBIndexDescriptor>& indexes) {
  // Finds the longest key, counting field sizes as ValidateIndexes does, and picks a page by it:
  // up to 256 bytes gives 4096, 257 to 512 gives 8192, more gives 16384.
  int32_t largest = 0;
  for (size_t i = 0; i < indexes.size(); ++i) {
    const TOVDBIndexDescriptor& x = indexes[i];
    int32_t size = 0;
    // An empty primary index is counted as a record ID key of 5 bytes, and the 4-byte tail is not
    // added to it below.
    if (i == 0 && x.KeyFields[0] == 0) size = 5;
    for (int n = 0; n < kMaxKeyFields && x.KeyFields[n] != 0; ++n) {
      const int16_t number = x.KeyFields[n];
      if (number == kRecordIdField) {
        size += 5;
      } else if (number == kRecordHashField) {
        size += 17;
      } else {
        // A number that matches no column adds nothing; refusing it is left to ValidateIndexes.
        for (const TOVDBFieldInfo& f : columns)
          if (static_cast<int16_t>(f.FieldNumber) == number) size += FieldKeySize(f) + 1;
      }
    }
    if (!x.Unique && !(i == 0 && x.KeyFields[0] == 0)) size += 4;
    largest = std::max(largest, size);
  }
  if (largest <= 256) return 4096;
  if (largest > 512) return 16384;
  return 8192;
}

// Replaces the column list, with computed columns laid out behind the stored record. Validation
// and the size check work on a local copy, so a refused list leaves the cursor's columns and
// record size as they were.
void TOVDBCursor::SetFieldDescriptors(std::vector<TOVDBFieldInfo> descriptors) {
  TOVDBCursorTableDefinition d;
  d.Columns = std::move(descriptors);
  ValidateColumns(d, false, true);
  // Behind the stored record, not behind an earlier column list's columns.
  int32_t size = table_ ? static_cast<int32_t>(table_->RecordSize()) : recordSize_;
  for (const TOVDBFieldInfo& f : d.Columns)
    if (f.Calculated) size += f.StoredSize + 1;
  // The sum is kept in 32 bits and checked here because recordSize_ has only 16 and would wrap.
  if (size > kMaxRecordSize) Raise(OVDB_RECTOOBIG);
  for (TOVDBFieldInfo& f : d.Columns)
    f.Expression = f.Calculated ? OwnExpressionCopy(f.Expression.get()) : nullptr;
  columns_ = std::move(d.Columns);
  fieldCount_ = static_cast<uint16_t>(columns_.size());
  // Back to the stored size first, so that repeated calls do not pile up the room of earlier
  // computed columns.
  if (table_) recordSize_ = static_cast<uint16_t>(table_->RecordSize());
  hasComputedColumns_ = false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    TOVDBFieldInfo& f = columns_[i];
    f.Position = static_cast<int16_t>(i + 1);
    if (!f.Calculated) continue;
    // With a stored record of 100 bytes, a computed column of StoredSize 8 gets offset 100 and the
    // record grows to 109.
    f.Offset = recordSize_;
    recordSize_ = static_cast<uint16_t>(recordSize_ + f.StoredSize + 1);
    hasComputedColumns_ = true;
  }
  // The record buffers follow only now, when recordSize_ has its final value.
  for (auto& r : records_)
    if (r) r->SetDataSize(recordSize_);
}

// Places computed columns that have no offset yet and notes for each column the table, database
// and number it comes from. Offset 0 marks a column as not placed, so a second call does not
// enlarge the record again.
void TOVDBCursor::SetFieldOrigins() {
  int32_t size = recordSize_;
  for (const TOVDBFieldInfo& f : columns_)
    if (f.Calculated && f.Offset == 0) size += f.StoredSize + 1;
  if (size > kMaxRecordSize) Raise(OVDB_RECTOOBIG);
  for (TOVDBFieldInfo& f : columns_) {
    if (f.Calculated && f.Offset == 0) {
      f.Offset = recordSize_;
      recordSize_ = static_cast<uint16_t>(recordSize_ + f.StoredSize + 1);
    }
    f.Origin = GetMessageTableName() + "." + FieldName(f);
    if (f.Origin.size() > 100) f.Origin.resize(100);
    f.OriginFieldNumber = f.FieldNumber;
    f.OriginDatabase = database_.GetDatabaseName();
  }
}

}  // namespace ov::dbengine
