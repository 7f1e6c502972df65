// UNION, INTERSECT and EXCEPT: each member's rows merged into the first
// query's result table in statement order, rows identified by their record
// hash through the temporary "Merge" index.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/value_conversion.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

constexpr const char* kMergeIndex = "Merge";
constexpr const char* kTypeMismatch =
    "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation";

bool IsIntersect(uint8_t op) { return op == SETOP_INTERSECT || op == SETOP_INTERSECT_ALL; }

bool IsMarked(TOVDBCursor& cursor, const uint8_t* record, int mark) {
  int16_t value = 0;
  bool isNull = true;
  cursor.GetField(mark, record, isNull, &value);
  return !isNull;
}

// The whole BLOB of a member's row into the new row, written by its
// append.
void CopyBlob(TOVDBCursor& source, uint8_t* record, TOVDBCursor& target, uint8_t* row, int column) {
  std::string bytes(static_cast<size_t>(std::max(source.OpenBlob(column, record, false, false, 1), 0)), '\0');
  try {
    if (!bytes.empty()) source.ReadBlob(column, record, false, 0, static_cast<int32_t>(bytes.size()), bytes.data());
  } catch (...) {
    source.FreeBlob(column, record, false);
    throw;
  }
  source.FreeBlob(column, record, false);
  target.OpenBlob(column, row, false, true, 2);
  target.WriteBlob(column, row, false, 0, static_cast<int32_t>(bytes.size()), bytes.data());
}

}  // namespace

void TOVDBQueryManager::AddMergeIndex(uint8_t operation) {
  TOVDBIndexDescriptor d{};
  ::ov::dbengine::SetIndexName(d, kMergeIndex);
  d.Unique = operation == SETOP_UNION || operation == SETOP_INTERSECT || operation == SETOP_EXCEPT ? 1 : 0;
  d.Compression = INDEX_COMPRESS_DUPBYTE;
  d.KeyFields[0] = -2;
  d.KeyFieldCount = 1;
  d.NoKeyStatistics = 1;
  // A unique index drops the later of equal rows: a distinct operation
  // removes the first query's own duplicates too.
  TargetCursor->AddIndex(d, d.Unique != 0);
  TargetCursor->SetIndexName(kMergeIndex);
}

void TOVDBQueryManager::DropMergeIndex() {
  TOVDBCursor& cursor = *TargetCursor;
  for (int n = 1; n <= cursor.GetSecondaryIndexCount(); ++n) {
    if (::ov::dbengine::IndexName(cursor.GetIndexDefinition(n)) != kMergeIndex) continue;
    cursor.SetIndexName("");
    cursor.DeleteIndex(kMergeIndex);
    return;
  }
}

void TOVDBQueryManager::MergeSetMembers() {
  if (SetMembers.Count() == 0 || !TargetCursor) return;
  TOVDBCursor& target = *TargetCursor;
  target.Resynchronize();
  const uint8_t lastOperation = SetMembers.LastItem()->SetOperation;
  const int mark = target.GetFieldCount();
  std::vector<uint8_t> row(target.GetRecordSize());
  std::vector<uint8_t> found(target.GetRecordSize());
  std::vector<uint8_t> value;
  bool ranged = false;
  const auto setHash = [&] {
    uint8_t digest[16];
    target.ComputeRecordHash(row.data(), digest);
    TOVDBCursor::SetRecordHash(digest, row.data());
  };
  const auto find = [&] { return target.FindKey(false, row.data(), found.data(), 0, false, 1); };
  // The rows whose mark is (or is not) set, then Change on each of them:
  // a change in the middle of the walk would move the walk itself.
  const auto forRows = [&](bool marked, const auto& change) {
    std::vector<int32_t> numbers;
    target.SwitchToIndexNumber(kPhysicalOrder);
    target.SetToBegin();
    while (target.GetNextRecord(found.data()) == 0)
      if (IsMarked(target, found.data(), mark) == marked) numbers.push_back(target.GetPhysicalRecordNumber());
    for (const int32_t n : numbers) {
      target.GoToPhysicalRecordNumber(n);
      target.ReadPhysicalRecord(n);
      if (target.GetCurrentRecord(found.data(), true) == 0) change();
    }
  };

  try {
    for (int32_t m = 0; m < SetMembers.Count(); ++m) {
      TOVDBQueryManager& member = *SetMembers[m];
      const uint8_t op = member.SetOperation;
      const bool indexed = !(op == SETOP_UNION_ALL && lastOperation == SETOP_UNION_ALL);
      if (indexed) AddMergeIndex(op);
      TOVDBCursor& source = *member.TargetCursor;
      const int columns = member.ResultFields.Count() - member.HiddenAggregateFields.Count();
      std::vector<uint8_t> record(source.GetRecordSize());
      source.SetToBegin();
      while (source.GetNextRecord(record.data()) == 0) {
        if (TOVDBCursor::GetRecordStatus(record.data()) & kRecordDeleted) continue;
        target.InitRecord(row.data());
        for (int k = 1; k <= columns; ++k) {
          const TOVDBFieldInfo& from = source.GetFieldDefinition(k);
          const TOVDBFieldInfo& to = target.GetFieldDefinition(k);
          value.assign(std::max<size_t>({kConvertBufferSize, from.StoredSize, to.StoredSize}) + 1, 0);
          bool isNull = false;
          source.GetField(k, record.data(), isNull, value.data());
          if (isNull) {
            target.PutField(k, row.data(), true, false, nullptr);
            continue;
          }
          // Preparation pairs a BLOB only with a BLOB, and only an ALL
          // member may have one. Only an appended row needs the value; the
          // others are looked up by their hash alone.
          if (from.DataType == FIELD_BLOB || to.DataType == FIELD_BLOB) {
            if (from.DataType != to.DataType) RaiseExecutionError(kTypeMismatch);
            if (op == SETOP_UNION_ALL) CopyBlob(source, record.data(), target, row.data(), k);
            continue;
          }
          if (!ConvertFieldValue(from.DataType, from.StoredSize, from.StoredScale, to.DataType, to.StoredSize,
                                 to.StoredScale, value.data()))
            RaiseExecutionError(kTypeMismatch);
          target.PutField(k, row.data(), false, false, value.data());
        }
        switch (op) {
          case SETOP_UNION:
            setHash();
            if (!find()) target.AppendRecord(row.data());
            break;
          case SETOP_UNION_ALL: target.AppendRecord(row.data()); break;
          case SETOP_INTERSECT:
            setHash();
            if (find() && target.GetCurrentRecord(found.data(), true) == 0 && !IsMarked(target, found.data(), mark)) {
              const int16_t yes = 1;
              target.PutField(mark, found.data(), false, false, &yes);
              target.ModifyRecord(found.data());
            }
            break;
          case SETOP_INTERSECT_ALL: {
            setHash();
            if (!find()) break;
            // One mark per member row: the first unmarked row of the hash.
            target.SetRange(false, row.data(), 1, row.data(), 1);
            ranged = true;
            target.SetToBegin();
            while (target.GetNextRecord(found.data()) == 0) {
              if (IsMarked(target, found.data(), mark)) continue;
              if (target.GetCurrentRecord(found.data(), true) != 0) break;
              const int16_t yes = 1;
              target.PutField(mark, found.data(), false, false, &yes);
              target.ModifyRecord(found.data());
              break;
            }
            target.ResetRange();
            ranged = false;
            break;
          }
          default:  // EXCEPT and EXCEPT ALL: one equal row goes per member row
            setHash();
            if (find() && target.GetCurrentRecord(found.data(), false) == 0) target.DeleteRecord(found.data());
            break;
        }
      }
      if (IsIntersect(op)) {
        forRows(false, [&] { target.DeleteRecord(found.data()); });
        if (m + 1 < SetMembers.Count() && IsIntersect(SetMembers[m + 1]->SetOperation))
          forRows(true, [&] {
            target.PutField(mark, found.data(), true, false, nullptr);
            target.ModifyRecord(found.data());
          });
      }
      if (indexed) DropMergeIndex();
    }
  } catch (...) {
    try {
      // A BLOB opened for the row that was being built.
      target.FreeAllBlobs(true);
      if (ranged) target.ResetRange();
      DropMergeIndex();
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }

  if (TopCount != -1) {
    target.SetIndexName("");
    // From the end each time: a delete leaves the cursor on a neighbour
    // of the deleted row, and a step back from there would skip a row.
    while (target.GetRecordCount() > TopCount) {
      target.SetToEnd();
      if (target.GetPriorRecord(found.data()) != 0) break;
      target.DeleteRecord(found.data());
    }
  }
}

}  // namespace ov::dbengine
