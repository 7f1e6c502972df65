// Computed columns: the calculated columns of a cursor's column list (an SQL
// result's view of its table) hold the values of their expressions over the
// record's stored columns, in an area behind the stored record. They are
// evaluated whenever a record comes into the current record buffer and
// whenever a stored column of a record buffer is written.
#include <algorithm>
#include <cstring>

#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"

namespace ov::dbengine {

namespace {

// The flag set while the guard lives, then put back as it was.
class TComputingGuard {
 public:
  explicit TComputingGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
  ~TComputingGuard() { flag_ = old_; }
  TComputingGuard(const TComputingGuard&) = delete;
  TComputingGuard& operator=(const TComputingGuard&) = delete;

 private:
  bool& flag_;
  bool old_;
};

const TOVDBColumnValueCallback& ComputedColumnReader() {
  static const TOVDBColumnValueCallback reader = [](TOVDBBaseObject* owner, void* record, TOVDBExprToken& column) {
    static_cast<TOVDBCursor*>(owner)->ReadColumnForExpression(static_cast<uint8_t*>(record), column);
  };
  return reader;
}

// A value of N bytes; the buffer stays allocated also for N = 0.
void SizeValue(TOVDBExprToken& node, int32_t n) {
  node.SetBufferSize(std::max(n, 1));
  node.DataSize = n;
}

}  // namespace

void TOVDBCursor::ComputeColumns(uint8_t* record) {
  if (!hasComputedColumns_ || computing_) return;
  TComputingGuard guard(computing_);
  for (const TOVDBFieldInfo& f : columns_) {
    if (!f.Calculated || !f.Expression) continue;
    TOVDBExprToken& e = *f.Expression;
    EvaluateExpr(&e, record, this, locale_, ComputedColumnReader());
    WriteValue(f, record, e.IsNull, true, e.IsNull ? nullptr : e.Value());
  }
}

bool TOVDBCursor::ReadColumnForExpression(uint8_t* record, TOVDBExprToken& column) {
  TComputingGuard guard(computing_);
  const int n = column.FieldNumber;
  const TOVDBFieldInfo& f = GetTableFieldDefinition(n);
  if (f.DataType == FIELD_BLOB) {
    // Already inside the caller's read bracket, or outside any table read.
    ReadBlobForExpression(f, record, column, true);
    return true;
  }
  bool isNull = false;
  if (f.DataType == FIELD_STRING) {
    SizeValue(column, f.StoredSize);
    ReadValue(f, record, isNull, column.Value());
    // The value area ends in a zero; a damaged one is cut there.
    const size_t length = strnlen(reinterpret_cast<const char*>(column.Value()), f.StoredSize);
    column.Value()[length] = 0;
    SizeValue(column, static_cast<int32_t>(length) + 1);
  } else {
    SizeValue(column, f.StoredSize);
    ReadValue(f, record, isNull, column.Value());
  }
  column.IsNull = isNull;
  return true;
}

}  // namespace ov::dbengine
