// Alter table: the change tests of column and index descriptions, and the
// three ways an alter goes, cheapest first:
//   - description update: only names, descriptions, subtypes or header
//     values changed; the descriptions are stored, no record is touched;
//   - re-index: only indexes or full-text parameters changed; the index file
//     is copied aside, the changed slots are emptied and rebuilt, and the
//     copy comes back when the build is stopped or fails;
//   - restructure: columns or table options changed; every record is copied
//     into a work table of the new definition, which then takes the table's
//     place by the safe swap of table_file_swap.h.
// Values that cannot follow go to the data-lost callback, whose cleared
// Continue ends the alter with the table as it was.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/value_carry.h"
#include "dbengine/cursor/work_table.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

bool SameTextNoCase(const uint8_t* a, const uint8_t* b) {
  return CompareTextIgnoreCase(ShortText(a, 100), ShortText(b, 100)) == 0;
}

int32_t RoundUpTo8(int32_t n) { return n <= 0 ? n : (n + 7) / 8 * 8; }

bool IsValidityError(uint16_t code) {
  return code == OVDB_MINVALERR || code == OVDB_MAXVALERR || code == OVDB_REQDERR;
}

}  // namespace

// One alter: the new definition, the new full-text parameters and the
// answers of the data-lost callback so far.
struct TOVDBCursor::TAlterRun {
  TOVDBCursorTableDefinition Definition;
  TOVDBLocaleStringList StopWords;
  TOVDBCharSet SpaceChars{};
  TOVDBCharSet IncludeChars{};
  bool TextParamsChanged = false;
  bool SuppressBackups = false;
  bool InMemory = false;
  bool Continue = true;
  bool StopAsking = false;
  int LastPercent = 0;
};

// ---- Change tests ----

bool TOVDBCursor::FieldDescriptorChanged(const TOVDBFieldDescriptor& before, const TOVDBFieldDescriptor& after) {
  if (before.FieldNumber != after.FieldNumber || before.DataType != after.DataType ||
      before.StoredSize != after.StoredSize || before.StoredScale != after.StoredScale ||
      before.Required != after.Required || before.CharCase != after.CharCase ||
      before.Compression != after.Compression)
    return true;
  if (!SameTextNoCase(before.DefaultValue, after.DefaultValue) || !SameTextNoCase(before.MinValue, after.MinValue) ||
      !SameTextNoCase(before.MaxValue, after.MaxValue))
    return true;
  return after.SubType == SUBTYPE_AUTOINC && before.SubType == 0;
}

bool TOVDBCursor::IndexDescriptorChanged(const TOVDBIndexDescriptor& current, const TOVDBIndexDescriptor& next,
                                         const std::vector<TOVDBFieldInfo>& newColumns) {
  if (current.KeyLength != next.KeyLength || current.KeyFieldCount != next.KeyFieldCount ||
      current.CaseInsensitive != next.CaseInsensitive || current.Unique != next.Unique ||
      current.Compression != next.Compression || current.NoKeyStatistics != next.NoKeyStatistics)
    return true;
  const int count = std::min<int>(next.KeyFieldCount, 128);
  for (int i = 0; i < count; ++i) {
    if (current.KeyFields[i] != next.KeyFields[i] || current.DescendingFields[i] != next.DescendingFields[i])
      return true;
    const int16_t number = next.KeyFields[i];
    if (number <= 0) continue;  // RecordID and hash keys
    const auto byNumber = [&](const TOVDBFieldInfo& f) { return f.FieldNumber == number; };
    const auto after = std::find_if(newColumns.begin(), newColumns.end(), byNumber);
    if (after == newColumns.end()) Raise(OVDB_OUTOFRANGE, std::to_string(number));
    const auto before = std::find_if(columns_.begin(), columns_.end(), byNumber);
    if (before == columns_.end() || FieldDescriptorChanged(*before, *after)) return true;
  }
  return false;
}

// ---- Numbers and header values ----

void TOVDBCursor::MapIndexFieldNumbers(TOVDBIndexDescriptor& index,
                                       const std::vector<std::pair<uint16_t, uint16_t>>& numbers) {
  for (int k = 0; k < kMaxKeyFields && index.KeyFields[k] != 0; ++k) {
    const int16_t number = index.KeyFields[k];
    if (number == kRecordIdField || number == kRecordHashField) continue;
    for (const auto& [from, to] : numbers)
      if (from == static_cast<uint16_t>(number)) {
        index.KeyFields[k] = static_cast<int16_t>(to);
        break;
      }
  }
}

void TOVDBCursor::RenumberFields(TOVDBCursorTableDefinition& d) {
  std::vector<std::pair<uint16_t, uint16_t>> numbers;
  for (size_t i = 0; i < d.Columns.size(); ++i) {
    numbers.emplace_back(d.Columns[i].FieldNumber, static_cast<uint16_t>(i + 1));
    d.Columns[i].FieldNumber = static_cast<uint16_t>(i + 1);
  }
  for (int i = 0; i <= d.SecondaryIndexCount; ++i) MapIndexFieldNumbers(d.Indexes[static_cast<size_t>(i)], numbers);
  MapIndexFieldNumbers(d.Indexes[kTextIndex], numbers);
}

void TOVDBCursor::SetTableHeaderValues(const TOVDBCursorTableDefinition& d) {
  TOVDBDataFile& data = Data();
  const TOVDBDataHeader header = data.Header();
  data.SetHeaderInfo(d.LocaleID, static_cast<int16_t>(d.UserMajorVersion), d.LastAutoIncValue, d.BlobBlockSize,
                     d.IndexPageSize, d.Description, header.PasswordCheck, d.Encrypted,
                     static_cast<int16_t>(d.UserMinorVersion));
  Table().MarkHeadersDirty(true, true, Table().HasBlobFields());
}

void TOVDBCursor::StoreNewDescriptions(const TOVDBCursorTableDefinition& d) {
  for (size_t p = 0; p < d.Columns.size(); ++p) SetTableFieldDefinition(static_cast<int>(p + 1), d.Columns[p]);
  TOVDBIndexFile& file = Table().IndexFile();
  for (int i = 0; i <= d.SecondaryIndexCount; ++i) file.UpdateIndexDescriptor(i, d.Indexes[static_cast<size_t>(i)]);
  SetTableHeaderValues(d);
  // The new descriptions are on the device before the alter returns.
  Table().FlushBuffers(
      {.ForceData = true, .OSFlush = true, .ForceBlob = Table().HasBlobFields(), .ForceIndex = true});
}

int32_t TOVDBCursor::HighestAutoIncInUse() {
  int32_t highest = 0;
  const int32_t physical = GetPhysicalRecordCount();
  for (int32_t r = 1; r <= physical; ++r) {
    TOVDBBuffer* b = nullptr;
    while (!GetRecordSlot(r, true, false, b, kDirectionForward)) {
    }
    const uint8_t* record = b->Data();
    if (record[kRecordStatus] != kRecordDeleted)
      for (const TOVDBFieldInfo& f : columns_) {
        if (f.Calculated || f.DataType != FIELD_INTEGER || f.SubType != SUBTYPE_AUTOINC || record[f.Offset] == 0)
          continue;
        int32_t v;
        std::memcpy(&v, record + f.Offset + 1, sizeof v);
        highest = std::max(highest, v);
      }
    ReleaseRecordSlot(b);
  }
  return highest;
}

// ---- Alter ----

void TOVDBCursor::AskDataLost(TAlterRun& run, TDataLossCause cause, const std::string& text, bool evenWhenStopped) {
  if (run.StopAsking && !evenWhenStopped) return;
  run.Continue = true;
  DoDataLost(cause, text, run.Continue, run.StopAsking);
}

void TOVDBCursor::AlterTable(TOVDBCursorTableDefinition& definition, bool suppressBackups, bool /*progressAssigned*/,
                             bool /*dataLostAssigned*/) {
  CommitBeforeMaintenance();
  CheckClosed();
  CheckExclusive();
  CheckWritable();
  definition.IndexPageSize = RoundUpTo8(definition.IndexPageSize);
  definition.BlobBlockSize = RoundUpTo8(definition.BlobBlockSize);
  ValidateTableDefinition(definition, true, false);
  if (remote_) return RemoteAlterTable(definition, suppressBackups);
  // Closing the cursor lets its callbacks go; the last report comes after.
  const TOVDBProgressCallback progress = progress_;
  void* const progressContext = progressContext_;
  TAlterRun run;
  run.Definition = definition;
  run.SuppressBackups = suppressBackups;
  TOVDBCursorTableDefinition& d = run.Definition;
  Open();
  bool restructured = false;
  try {
    SwitchToIndexNumber(kPhysicalOrder);
    TOVDBDataFile& data = Data();
    run.InMemory = data.InMemory;
    if (d.LastAutoIncValue == -1) d.LastAutoIncValue = data.LastAutoIncValue();
    run.StopWords.SetLocale(d.LocaleID);
    const TOVDBLocaleStringList& stopWords = GetTextIndexStopWords();
    if (d.StopWords) {
      for (const std::string& w : *d.StopWords) run.StopWords.Add(w);
    } else {
      for (int i = 0; i < stopWords.Count(); ++i) run.StopWords.Add(stopWords.Strings(i));
    }
    const TOVDBCharSet none{};
    run.SpaceChars = d.SpaceChars != none ? d.SpaceChars : GetTextIndexSpaceChars();
    run.IncludeChars = d.IncludeChars != none ? d.IncludeChars : GetTextIndexIncludeChars();
    run.TextParamsChanged = !SameLocaleStringLists(d.LocaleID, &run.StopWords, &stopWords) ||
                            run.SpaceChars != GetTextIndexSpaceChars() ||
                            run.IncludeChars != GetTextIndexIncludeChars();

    bool restructure = d.Encrypted != data.Encrypted() || d.Password != GetTablePassword() ||
                       d.IndexPageSize != data.IndexPageSize() || d.BlobBlockSize != data.BlobBlockSize() ||
                       d.LocaleID != data.LocaleID() || d.Columns.size() != columns_.size();
    for (size_t i = 0; !restructure && i < d.Columns.size(); ++i)
      restructure = FieldDescriptorChanged(columns_[i], d.Columns[i]);
    bool reindex = false;
    if (!restructure) {
      reindex = run.TextParamsChanged || d.SecondaryIndexCount != GetSecondaryIndexCount();
      for (int i = 0; !reindex && i <= d.SecondaryIndexCount; ++i)
        reindex = IndexDescriptorChanged(GetIndexDefinition(i), d.Indexes[static_cast<size_t>(i)], d.Columns);
      const TOVDBIndexDescriptor& text = GetIndexDefinition(kTextIndex);
      reindex = reindex || IndexDescriptorChanged(text, d.Indexes[kTextIndex], d.Columns) ||
                std::memcmp(text.KeyFields, d.Indexes[kTextIndex].KeyFields, sizeof text.KeyFields) != 0;
    }
    // The table keeps its records: a lower counter must still pass every
    // value in use, as the restructure's appends make it.
    if (!restructure && d.LastAutoIncValue < data.LastAutoIncValue() && hasAutoInc_)
      d.LastAutoIncValue = std::max(d.LastAutoIncValue, HighestAutoIncInUse());
    if (restructure) {
      RestructureTable(run);
      restructured = true;
    } else if (reindex) {
      RebuildChangedIndexes(run);
    } else {
      StoreNewDescriptions(d);
    }
  } catch (...) {
    try {
      if (isOpen_) Close(true);
    } catch (const EOVDBEngineError&) {
      // The alter's error is the one that counts.
    }
    throw;
  }
  if (isOpen_) Close(false);
  if (restructured && run.LastPercent != 100 && progress) progress(progressContext, 100);
}

void TOVDBCursor::RestructureTable(TAlterRun& run) {
  TOVDBCursorTableDefinition& d = run.Definition;
  // Old position -> new position of the column with its field number (0:
  // the column is dropped), before the new columns are renumbered.
  std::vector<int> target(static_cast<size_t>(fieldCount_) + 1, 0);
  for (int p = 1; p <= fieldCount_; ++p)
    for (size_t j = 0; j < d.Columns.size(); ++j)
      if (d.Columns[j].FieldNumber == columns_[static_cast<size_t>(p - 1)].FieldNumber)
        target[static_cast<size_t>(p)] = static_cast<int>(j + 1);
  // The work table is made with the final numbers (positions), so that
  // its keys and full-text words never name the callers' numbers.
  TOVDBCursorTableDefinition made = d;
  RenumberFields(made);
  made.StopWords.emplace();
  for (int i = 0; i < run.StopWords.Count(); ++i) made.StopWords->push_back(run.StopWords.Strings(i));
  made.SpaceChars = run.SpaceChars;
  made.IncludeChars = run.IncludeChars;

  TOVDBSessionManager* session = database_.Session();
  const std::string password(TrimBlanks(d.Password));
  const bool addPassword = d.Encrypted && session && !session->HasPassword(password);
  if (addPassword) session->AddPassword(password);
  TOVDBWorkTable workTable(*this, "_alt");
  TOVDBCursor& work = workTable.Cursor();
  work.AlterWorkCursor = true;
  work.KeepTrailingBlanks = true;
  try {
    work.CreateTable(made, true, true);
    work.SwitchToIndexNumber(kPhysicalOrder);
    const int32_t physical = GetPhysicalRecordCount();
    const uint16_t step = GetProgressStepPercent();
    std::vector<uint8_t> source(recordSize_);
    std::vector<uint8_t> record(work.GetRecordSize());
    for (int32_t r = 1; r <= physical && run.Continue; ++r) {
      TOVDBBuffer* b = nullptr;
      while (!GetRecordSlot(r, true, false, b, kDirectionForward)) {
      }
      std::memcpy(source.data(), b->Data(), std::min<size_t>(source.size(), static_cast<size_t>(b->DataSize())));
      ReleaseRecordSlot(b);
      if (source[kRecordStatus] != kRecordDeleted) CopyRecordForAlter(run, work, target, source.data(), record.data());
      FreeAllBlobs(true);
      const int p = static_cast<int>(static_cast<int64_t>(r) * 100 / physical);
      if (p >= run.LastPercent + step) {
        DoProgress(static_cast<uint16_t>(p));
        run.LastPercent = p;
      }
    }
    if (run.Continue) {
      if (work.GetLastAutoIncValue() < d.LastAutoIncValue) work.SetLastAutoIncValue(d.LastAutoIncValue);
      work.SetLastRecordID(Data().LastRecordID());
      SwapInWorkTable(workTable, !run.SuppressBackups && !run.InMemory);
    } else {
      workTable.Discard();
    }
  } catch (...) {
    workTable.Discard();
    if (addPassword) session->RemovePassword(password);
    throw;
  }
  if (addPassword) session->RemovePassword(password);
}

void TOVDBCursor::CopyRecordForAlter(TAlterRun& run, TOVDBCursor& work, const std::vector<int>& target,
                                     const uint8_t* source, uint8_t* record) {
  work.InitRecord(record);
  std::vector<uint8_t> value;
  for (int p = 1; p <= fieldCount_; ++p) {
    const TOVDBFieldInfo& f = columns_[static_cast<size_t>(p - 1)];
    if (f.Hidden) continue;
    const std::string name = FieldName(f);
    const int to = target[static_cast<size_t>(p)];
    if (to == 0) {
      AskDataLost(run, dlFieldDeletion, name);
      continue;
    }
    const TOVDBFieldInfo& g = work.GetFieldDefinition(to);
    bool isNull = true;
    GetField(p, source, isNull, nullptr);
    if (isNull) {
      work.PutField(to, record, true, true, nullptr);
      continue;
    }
    if (f.DataType == FIELD_BLOB) {
      const std::vector<uint8_t> bytes = ReadWholeBlob(p, source);
      const auto size = static_cast<int32_t>(bytes.size());
      if (g.DataType == FIELD_BLOB) {
        work.OpenBlob(to, record, false, false, 2);
        if (size > 0) work.WriteBlob(to, record, false, 0, size, bytes.data());
      } else if (g.DataType == FIELD_STRING && f.SubType == SUBTYPE_MEMO) {
        const std::string text(bytes.begin(), bytes.begin() + std::min<int32_t>(size, 512));
        work.PutField(to, record, false, true, text.c_str());
      } else {
        AskDataLost(run, dlFieldConversion, name);
      }
      continue;
    }
    value.assign(static_cast<size_t>(std::max<int32_t>({kConvertBufferSize, f.StoredSize, g.StoredSize})) + 8, 0);
    GetField(p, source, isNull, value.data());
    if (g.DataType == FIELD_BLOB) {
      const size_t length = f.DataType == FIELD_STRING
                                ? strnlen(reinterpret_cast<const char*>(value.data()), f.StoredSize)
                                : f.StoredSize;
      work.OpenBlob(to, record, false, false, 2);
      if (length > 0) work.WriteBlob(to, record, false, 0, static_cast<int32_t>(length), value.data());
    } else if (CarryFieldValue(f.DataType, f.StoredSize, f.StoredScale, g.DataType, g.StoredSize, g.StoredScale,
                               value.data()) == TCarry::Kept) {
      work.PutField(to, record, false, true, value.data());
    } else {
      AskDataLost(run, dlFieldConversion, name);
    }
  }
  if (!run.Continue) {
    work.FreeAllBlobs(true);
    return;
  }
  SetRecordID(GetRecordID(source), record);
  try {
    work.AppendRecord(record);
    // Left open, the new record's BLOB buffers would be taken by the next.
    work.FreeAllBlobs(true);
  } catch (const EOVDBEngineError& e) {
    // Unique and value checks refuse a record before anything of it is
    // written; any other failure may have left part of it in the work
    // table, which therefore must not take the table's place.
    work.FreeAllBlobs(true);
    if (e.Code() != OVDB_KEYVIOL && !IsValidityError(e.Code())) throw;
    if (e.Code() == OVDB_KEYVIOL)
      AskDataLost(run, dlKeyViolation, e.Context().IndexName);
    else
      AskDataLost(run, dlValidityCheckFail, e.Context().FieldName);
  }
}

void TOVDBCursor::RebuildChangedIndexes(TAlterRun& run) {
  const TOVDBCursorTableDefinition& d = run.Definition;
  TOVDBIndexFile& file = Table().IndexFile();
  const int current = file.SecondaryIndexCount();
  const int count = d.SecondaryIndexCount;
  std::array<bool, kIndexCount> marked{};
  for (int i = 0; i <= std::min(current, count); ++i)
    marked[static_cast<size_t>(i)] = IndexDescriptorChanged(file.Descriptor(i), d.Indexes[static_cast<size_t>(i)],
                                                            d.Columns);
  const TOVDBIndexDescriptor& text = file.Descriptor(kTextIndex);
  marked[kTextIndex] = run.TextParamsChanged || IndexDescriptorChanged(text, d.Indexes[kTextIndex], d.Columns) ||
                       std::memcmp(text.KeyFields, d.Indexes[kTextIndex].KeyFields, sizeof text.KeyFields) != 0;
  auto empty = [&](int i) {
    activeIndex_ = kNoIndexLoaded;
    SelectIndex(i);
    if (const int32_t root = file.GetRootPage(i); root != 0) FreeIndexPages(root);
    file.SetIndexDescriptor(i, d.Indexes[static_cast<size_t>(i)]);
  };
  BackupIndexFile();
  try {
    for (int i = current; i > count; --i) RemoveIndex(i, false, true);
    for (int i = count; i > current; --i) {
      file.SetIndexDescriptor(i, d.Indexes[static_cast<size_t>(i)]);
      marked[static_cast<size_t>(i)] = true;
    }
    for (int i = 0; i <= std::min(current, count); ++i)
      if (marked[static_cast<size_t>(i)]) empty(i);
    if (marked[kTextIndex]) empty(kTextIndex);
    file.SetSecondaryIndexCount(count);
    Table().MarkHeadersDirty(false, true, false);
    if (marked[kTextIndex]) SetTextIndexParams(&run.StopWords, run.SpaceChars, run.IncludeChars);
    activeIndex_ = kNoIndexLoaded;

    std::vector<int32_t> drops;
    const bool any = std::find(marked.begin(), marked.end(), true) != marked.end();
    const int32_t physical = any ? GetPhysicalRecordCount() : 0;
    const uint16_t step = GetProgressStepPercent();
    std::vector<uint8_t> record(recordSize_);
    std::vector<uint8_t> key(kKeyBufferSize);
    for (int32_t r = 1; r <= physical && run.Continue; ++r) {
      TOVDBBuffer* b = nullptr;
      while (!GetRecordSlot(r, true, false, b, kDirectionForward)) {
      }
      std::memcpy(record.data(), b->Data(), std::min<size_t>(record.size(), static_cast<size_t>(b->DataSize())));
      ReleaseRecordSlot(b);
      if (record[kRecordStatus] != kRecordDeleted) {
        try {
          // Every unique check before any key goes in: a refused record
          // holds keys only in the slots that were not rebuilt.
          for (int i = 0; i <= count; ++i) {
            if (!marked[static_cast<size_t>(i)] || !d.Indexes[static_cast<size_t>(i)].Unique) continue;
            SelectIndex(i);
            BuildKey(record.data(), key.data());
            if (tree_->IndexKeyExists(key.data())) tree_->RaiseDuplicateKey();
          }
          for (int i = 0; i <= count; ++i) {
            if (!marked[static_cast<size_t>(i)]) continue;
            SelectIndex(i);
            BuildKey(record.data(), key.data());
            tree_->InsertIndexKey(key.data(), r);
          }
          // Memo texts come from the BLOB file: the record has no open buffers.
          if (marked[kTextIndex]) {
            SetSlotLink(r, record.data());
            RebuildRecordWords(record.data());
            FreeAllBlobs(true);
          }
        } catch (const EOVDBEngineError& e) {
          if (e.Code() == OVDB_KEYVIOL) {
            if (!run.StopAsking) AskDataLost(run, dlKeyViolation, e.Context().IndexName);
            if (run.Continue) drops.push_back(r);
          } else {
            AskDataLost(run, dlUnknown, "");
          }
        } catch (const std::exception&) {
          AskDataLost(run, dlUnknown, "", true);
        }
      }
      const int p = static_cast<int>(static_cast<int64_t>(r) * 100 / physical);
      if (p >= run.LastPercent + step) {
        DoProgress(static_cast<uint16_t>(p));
        run.LastPercent = p;
      }
    }
    if (any && run.LastPercent != 100) DoProgress(100);
    if (!run.Continue) {
      FinishIndexBackup(false);
      // The full-text parameters are read again from the restored file.
      textParamsLoaded_ = textParamsChanged_ = false;
      activeIndex_ = kNoIndexLoaded;
      SelectIndex(kPhysicalOrder);
      return;
    }
    // Dropped once the build has run to its end: a stopped build restores
    // the index file, and the data file must then hold every row it names.
    std::vector<int> holders;
    for (int i = 0; i <= count; ++i)
      if (!marked[static_cast<size_t>(i)]) holders.push_back(i);
    for (const int32_t r : drops) DropRecordFromIndexes(r, holders, !marked[kTextIndex]);
    if (marked[kTextIndex]) SaveTextIndexParams();
    StoreNewDescriptions(d);
  } catch (...) {
    try {
      FinishIndexBackup(false);
      textParamsLoaded_ = textParamsChanged_ = false;
    } catch (const EOVDBEngineError&) {
      // The build's error is the one that counts.
    }
    throw;
  }
  // The new index file is on the device: the copy may go (or stay as the
  // table's index backup).
  FinishIndexBackup(true, !run.SuppressBackups && !run.InMemory);
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(kPhysicalOrder);
}

}  // namespace ov::dbengine
