// Execution of INSERT, UPDATE and DELETE: the values stored into the target
// row, the statement's own transaction over the target table with its
// interval commits, and the walks over the candidate rows.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dbengine/core/base/sparse_bitmap.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/value_conversion.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// The most bytes of a value stored into a column that is no BLOB.
constexpr int32_t kMaxStoredValueSize = 513;

// The statement's own transaction on the target table, or the caller's, and
// the commit rules applied after each changed row.
class TImplicitTransaction {
 public:
  explicit TImplicitTransaction(TOVDBQueryManager& q) : q_(q), db_(q.DrivingTable()->Database) {
    own_ = db_ && !db_->InTransaction();
    if (!own_) {
      // Inside the caller's transaction only a written interval commits.
      interval_ = q.CommitIntervalGiven ? q.CommitInterval : 0;
      return;
    }
    if (!q.CommitIntervalGiven) {
      TOVDBSessionManager* session = q.Session();
      const int32_t size = session ? session->Engine().Settings.MaxTableDataBufferSize : 32768;
      const int32_t count = session ? session->Engine().Settings.MaxTableDataBufferCount : 8192;
      const int32_t record = std::max<int32_t>(q.DrivingTable()->Cursor->GetRecordSize(), 1);
      // A record larger than twice the buffer size still commits every row.
      q.CommitInterval = std::max(1, std::min(size * 2 / record, count));
    }
    // An interval of 0 written in the statement commits only at the end.
    interval_ = q.CommitInterval;
    if (!q.TransactionTables) q.TransactionTables = std::make_unique<std::vector<std::string>>();
    q.TransactionTables->clear();
    q.TransactionTables->push_back(q.DrivingTable()->TableName);
    db_->StartTransaction(false, q.TransactionTables.get());
  }
  TImplicitTransaction(const TImplicitTransaction&) = delete;
  TImplicitTransaction& operator=(const TImplicitTransaction&) = delete;
  // An exception passing through rolls the statement's own transaction back.
  ~TImplicitTransaction() {
    if (!own_ || finished_) return;
    try {
      db_->Rollback(false);
    } catch (...) {
    }
  }

  void RowChanged(int32_t count) {
    const bool due = interval_ > 0 && count % interval_ == 0;
    if (!own_) {
      q_.RowCount = count;
      if (due) Commit(count);
      return;
    }
    if (!due) return;
    Commit(count);
    q_.RowCount = count;
  }

  // Completed: committed and ended; aborted: rolled back to the last
  // interval commit.
  void Finish(bool completed, int32_t count) {
    if (!own_) {
      finished_ = true;
      return;
    }
    finished_ = true;
    if (!completed) {
      db_->Rollback(false);
      return;
    }
    // Rows that the last interval commit flushed need no second flush.
    db_->Commit(q_.CommitFlush && count != committed_, true, false);
    q_.RowCount = count;
  }

 private:
  void Commit(int32_t count) {
    db_->Commit(q_.CommitFlush, false, false);
    committed_ = count;
    q_.DrivingTable()->Cursor->TakeChangeSnapshot();
  }

  TOVDBQueryManager& q_;
  TOVDBDatabaseManager* db_;
  bool own_ = false;
  bool finished_ = false;
  int32_t interval_ = 0;
  int32_t committed_ = -1;
};

// Progress of a walk in steps of the target cursor's step.
class TWalkProgress {
 public:
  TWalkProgress(TOVDBQueryManager& q, int32_t total) : q_(q), total_(total), step_(q.ProgressStepPercent()) {}
  // One more source row (or target record); false when the user aborted.
  bool Advance() {
    if (total_ <= 0) return true;
    const auto percent = static_cast<int32_t>(static_cast<double>(++done_) / total_ * 100.0 + 0.5);
    if (percent < reported_ + std::max<int32_t>(step_, 1)) return true;
    reported_ = percent;
    bool abort = false;
    q_.ReportQueryProgress(static_cast<uint16_t>(std::min(percent, 100)), abort);
    return !abort;
  }
  // The walk stands on a target record; only a record not met just before
  // counts (a join can give one record several rows in a run).
  bool AdvanceAt(int32_t record) {
    if (record == lastRecord_) return true;
    lastRecord_ = record;
    return Advance();
  }
  void Finish() {
    if (reported_ == 100) return;
    bool abort = false;
    q_.ReportQueryProgress(100, abort);
  }

 private:
  TOVDBQueryManager& q_;
  int32_t total_;
  int32_t step_;
  int32_t done_ = 0;
  int32_t reported_ = 0;
  int32_t lastRecord_ = -1;
};

// The length of a value's bytes: a text without its terminating zero.
int32_t ValueLength(const TOVDBExprToken& v) {
  int32_t length = std::max<int32_t>(v.DataSize, 0);
  if (v.DataType == FIELD_STRING || (v.DataType == FIELD_BLOB && v.SubType == SUBTYPE_MEMO))
    length = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(v.Value()), static_cast<size_t>(length)));
  return length;
}

// A failed append lets go of the BLOBs its values opened.
void AppendTargetRow(TOVDBCursor& cursor, uint8_t* record, bool durable = false) {
  try {
    cursor.AppendRecord(record, {.Durable = durable});
  } catch (...) {
    cursor.FreeAllBlobs(true);
    throw;
  }
}

}  // namespace

// The evaluated value of entry I into the target row.
void TOVDBQueryManager::StoreUpdateValue(int32_t i, uint8_t* record, bool update) {
  TOVDBUpdateField& field = *UpdateFields[i];
  const TOVDBExprToken& value = *UpdateValues[i]->Expression;
  TOVDBCursor& cursor = *DrivingTable()->Cursor;
  const int column = field.ColumnNumber;
  if (field.DataType == FIELD_BLOB) {
    if (value.IsNull && !update) {
      cursor.PutTableField(column, record, true, nullptr);
      return;
    }
    // An appended row lets go of its BLOB once the append has written it,
    // before the next row of an INSERT ... SELECT takes the record buffer.
    cursor.OpenBlob(column, record, true, !update, 2);
    if (update) cursor.TruncateBlob(column, record, true, 0);
    if (!value.IsNull) cursor.WriteBlob(column, record, true, 0, ValueLength(value), value.Value());
    return;
  }
  if (value.IsNull) {
    cursor.PutTableField(column, record, true, nullptr);
    return;
  }
  const TOVDBFieldInfo& f = cursor.GetTableFieldDefinition(column);
  const auto size = static_cast<uint16_t>(std::clamp<int32_t>(value.DataSize, 0, kMaxStoredValueSize));
  std::vector<uint8_t> buffer(std::max<size_t>({kConvertBufferSize, f.StoredSize, size}) + 1, 0);
  if (value.Value() && size > 0) std::memcpy(buffer.data(), value.Value(), size);
  if (value.DataType != f.DataType &&
      !ConvertFieldValue(value.DataType, size, value.Scale, f.DataType, f.StoredSize, f.StoredScale, buffer.data()))
    RaiseExecutionError("Internal error: type mismatch between column " + field.ColumnName + " and constant value " +
                        UpdateValues[i]->SourceText + (update ? " in UPDATE statement" : " in INSERT statement"));
  cursor.PutTableField(column, record, false, buffer.data());
}

void TOVDBQueryManager::MarkTargetCursors(bool on) {
  const TOVDBSourceTable* target = DrivingTable();
  if (!target) return;
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    if (!t->Cursor || t->Database != target->Database || CompareTextIgnoreCase(t->TableName, target->TableName) != 0)
      continue;
    t->Cursor->SuspendRefresh = on;
  }
}

void TOVDBQueryManager::ExecuteInsertValues() {
  ResetDataStatement();
  WriteTablesInvolved();
  CheckIdentityTables();
  TOVDBSourceTable& target = *DrivingTable();
  TOVDBCursor& cursor = *target.Cursor;
  uint8_t* record = target.RecordBuffer;
  cursor.InitRecord(record);
  for (int32_t i = 0; i < UpdateFields.Count() && i < UpdateValues.Count(); ++i) {
    EvaluateConstantTree(UpdateValues[i]->Expression);
    StoreUpdateValue(i, record, false);
  }
  // No transaction of its own: FLUSH puts the row on the device before the
  // statement returns. A statement executed again goes through one durable
  // journal record (its table's files follow at a checkpoint, at the latest
  // when the table closes); a first execution flushes the table's files
  // themselves, fewer flushes when the table closes right after.
  const bool flush = CommitFlush && target.Database && !target.Database->InTransaction();
  const bool again = ++ValueInsertsExecuted > 1;
  AppendTargetRow(cursor, record, flush && again);
  if (flush && !again) {
    cursor.FlushBuffers({.Force = true});
    cursor.FlushOSBuffers();
  }
  RowCount = 1;
}

bool TOVDBQueryManager::ExecuteInsertSelect() {
  ResetDataStatement();
  TOVDBQueryManager& source = *SubQueries.FirstItem();
  // Executed before this statement, into its result cursor.
  TOVDBCursor* rows = source.TargetCursor;
  if (!rows) return false;
  WriteTablesInvolved();
  CheckIdentityTables();
  TOVDBSourceTable& target = *DrivingTable();
  TOVDBCursor& cursor = *target.Cursor;
  uint8_t* record = target.RecordBuffer;
  // A live source is read through its driving table's buffer, which the
  // values' columns read; a canned one through the result row.
  TOVDBSourceTable* live = source.ResultIsSourceCursor ? source.DrivingTable() : nullptr;
  if (live && !live->RecordBuffer) live->AllocRecordBuffer();
  std::vector<uint8_t> canned(live ? 0 : rows->GetRecordSize());
  uint8_t* row = live ? live->RecordBuffer : canned.data();
  if (live) live->AtStart = live->AtEnd = false;

  RowCount = 0;
  TImplicitTransaction transaction(*this);
  TWalkProgress progress(*this, rows->GetRecordCount());
  int32_t count = 0;
  bool completed = true;
  rows->SetToBegin();
  while (rows->GetNextRecord(row) == 0) {
    if (!progress.Advance()) {
      completed = false;
      break;
    }
    if (TOVDBCursor::GetRecordStatus(row) != 0) continue;
    cursor.InitRecord(record);
    for (int32_t i = 0; i < UpdateFields.Count() && i < UpdateValues.Count(); ++i) {
      TOVDBExprToken* e = UpdateValues[i]->Expression;
      if (live)
        EvaluateSourceTree(e);
      else
        EvaluateResultTree(&source, row, e);
      StoreUpdateValue(i, record, false);
    }
    AppendTargetRow(cursor, record);
    transaction.RowChanged(++count);
  }
  transaction.Finish(completed, count);
  if (completed) progress.Finish();
  return completed;
}

namespace {

// The change detection of the target's cursors is off for the walk.
class TTargetMark {
 public:
  explicit TTargetMark(TOVDBQueryManager& q) : q_(q) { q_.MarkTargetCursors(true); }
  ~TTargetMark() { q_.MarkTargetCursors(false); }
  TTargetMark(const TTargetMark&) = delete;
  TTargetMark& operator=(const TTargetMark&) = delete;

 private:
  TOVDBQueryManager& q_;
};

}  // namespace

void TOVDBQueryManager::PlanDataChangeWalk() {
  ResetDataStatement();
  WriteTablesInvolved();
  CheckIdentityTables();
  if (WhereCondition) {
    WriteWhereHeader();
    PlaceWhereConditions(true);
  }
  // Between the passes, so that the filtered counts are compared.
  if (MultipleTables) OptimizeJoinOrder();
  if (WhereCondition) PlaceWhereConditions(false);
  if (PlanEnabled() && HasJoinedRowCondition && JoinedRowCondition)
    for (const std::string& t :
         {std::string("Scan Expression Execution"), std::string("-------------------------"), std::string(),
          std::string("The expression:"), std::string(), ExprToText(JoinedRowCondition), std::string(),
          std::string("is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set "
                      "is generated"),
          std::string()})
      WritePlanLine(t);
}

bool TOVDBQueryManager::CandidateQualifies() {
  if (HasJoinedRowCondition && JoinedRowCondition && !EvaluateJoinedRowCondition()) return false;
  return !(HasCandidateRowCondition && CandidateRowCondition && !EvaluateCandidateRowCondition());
}

bool TOVDBQueryManager::ExecuteUpdate() {
  PlanDataChangeWalk();
  TOVDBSourceTable& target = *DrivingTable();
  TOVDBCursor& cursor = *target.Cursor;
  uint8_t* record = target.RecordBuffer;
  RowCount = 0;
  TImplicitTransaction transaction(*this);
  TTargetMark mark(*this);
  TWalkProgress progress(*this, cursor.GetRecordCount());
  // Every record changed so far: a walk along an index that the SET
  // changes, or a joined row met again, never changes one twice.
  TOVDBSparseBitmap updated;
  updated.Size = std::max<int32_t>(cursor.GetPhysicalRecordCount(), 0) + 1;
  int32_t count = 0;
  bool completed = true;
  bool more = FirstJoinedRow();
  while (more) {
    const int32_t number = cursor.GetPhysicalRecordNumber();
    if (!progress.AdvanceAt(number)) {
      completed = false;
      break;
    }
    if (!CandidateQualifies() || (number > 0 && number < updated.Size && updated.IsSet(number)) ||
        cursor.GetCurrentRecord(record, true) != 0) {
      more = NextJoinedRow();
      continue;
    }
    try {
      for (int32_t i = 0; i < UpdateValues.Count(); ++i) EvaluateSourceTree(UpdateValues[i]->Expression);
      for (int32_t i = 0; i < UpdateFields.Count() && i < UpdateValues.Count(); ++i) StoreUpdateValue(i, record, true);
      cursor.ModifyRecord(record);
    } catch (...) {
      cursor.CancelRecord();
      cursor.FreeAllBlobs(true);
      throw;
    }
    // A change that takes the record out of the walk's filter leaves the
    // cursor on the next record that passes it: one step back, so that the
    // driver's next row is that record and not the one after it.
    const bool leftFilter = cursor.GetPhysicalRecordNumber() != number;
    if (number >= updated.Size) updated.Size = number + 1;
    if (number > 0) updated.Include(number);
    transaction.RowChanged(++count);
    if (!leftFilter) {
      more = NextJoinedRow();
      continue;
    }
    cursor.GetPriorRecord(record);
    more = NextDriverRow();
  }
  transaction.Finish(completed, count);
  if (completed) progress.Finish();
  return completed;
}

bool TOVDBQueryManager::ExecuteDelete() {
  PlanDataChangeWalk();
  TOVDBSourceTable& target = *DrivingTable();
  TOVDBCursor& cursor = *target.Cursor;
  RowCount = 0;
  TImplicitTransaction transaction(*this);
  TTargetMark mark(*this);
  TWalkProgress progress(*this, cursor.GetRecordCount());
  int32_t count = 0;
  bool completed = true;
  bool more = FirstJoinedRow();
  while (more) {
    const int32_t number = cursor.GetPhysicalRecordNumber();
    if (!progress.AdvanceAt(number)) {
      completed = false;
      break;
    }
    if (!CandidateQualifies()) {
      more = NextJoinedRow();
      continue;
    }
    cursor.DeleteRecord(target.RecordBuffer);
    transaction.RowChanged(++count);
    // The cursor now stands on the record after the deleted one: one step
    // back, so that the driver's next row is that record.
    cursor.GetPriorRecord(target.RecordBuffer);
    more = NextDriverRow();
  }
  transaction.Finish(completed, count);
  if (completed) progress.Finish();
  return completed;
}

}  // namespace ov::dbengine
