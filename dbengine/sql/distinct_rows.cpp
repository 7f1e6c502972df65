// DISTINCT rows and TOP in result order: rows told apart by the digest of
// their bytes, and a result table that never holds more than TOP rows.
#include <cmath>
#include <cstring>
#include <vector>

#include "dbengine/core/text/decimal.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

// Gives equal values equal bytes, without which the digest would tell them apart. BCD values are
// written again with the column's number of decimals; NULLs and other types stay untouched.
void TOVDBQueryManager::MakeRowCanonical(uint8_t* row) {
  TOVDBCursor& target = *TargetCursor;
  uint8_t value[64];
  for (int n = 1; n <= target.GetFieldCount(); ++n) {
    const TOVDBFieldInfo& f = target.GetFieldDefinition(n);
    if (f.DataType != FIELD_FLOAT && f.DataType != FIELD_TIMESTAMP && f.DataType != FIELD_BCD) continue;
    bool isNull = false;
    std::memset(value, 0, sizeof value);
    target.GetField(n, row, isNull, value);
    if (isNull) continue;
    if (f.DataType == FIELD_BCD) {
      TOVDBBcd bcd;
      std::memcpy(&bcd, value, sizeof bcd);
      const Currency amount = BcdToCurrency(bcd);
      CurrencyToBcd(f.Decimals, bcd, amount);
      target.PutField(n, row, false, false, &bcd);
      continue;
    }
    double d = 0;
    std::memcpy(&d, value, sizeof d);
    // Only negative zero gets past this test: it equals 0.0 but differs in its sign bit.
    if (d != 0 || !std::signbit(d)) continue;
    d = 0.0;
    target.PutField(n, row, false, false, &d);
  }
}

// Appends without a limit when there is no TOP, when set members exist, or when a usable index
// serves ORDER BY. Otherwise AddTopRow holds the table to TopCount.
void TOVDBQueryManager::AddResultRow(uint8_t* row, uint8_t* scratch, bool reposition) {
  if (TopCount == -1 || SetMembers.Count() > 0 || (HasOrderBy && OrderByIndexUsable))
    TargetCursor->AppendRecord(row, {.Reposition = reposition});
  else
    AddTopRow(row, scratch);
}

// With TOP 3 and three rows held, the new row makes four and the last in index 0 is deleted,
// possibly the new one. The active index is restored because GenerateDistinctRows searches by it
// between rows.
void TOVDBQueryManager::AddTopRow(uint8_t* row, uint8_t* scratch) {
  TOVDBCursor& target = *TargetCursor;
  const int active = target.ActiveIndex();
  target.SwitchToIndexNumber(0);
  target.AppendRecord(row);
  // A new row that sorts last among equals is the one that goes: its
  // RecordID is the highest.
  if (target.GetRecordCount() > TopCount) {
    target.SetToEnd();
    if (target.GetPriorRecord(scratch) == 0) target.DeleteRecord(scratch);
  }
  target.SwitchToIndexNumber(active);
}

void TOVDBQueryManager::TrimToTopCount() {
  TOVDBCursor& target = *TargetCursor;
  if (SetMembers.Count() > 0 || TopCount == -1) return;
  std::vector<uint8_t> row(target.GetRecordSize());
  target.SwitchToIndexNumber(0);
  // Thirteen rows under TOP 10 lose the last three. A failed read ends the loop, which could
  // otherwise repeat without deleting anything.
  while (target.GetRecordCount() > TopCount) {
    target.SetToEnd();
    if (target.GetPriorRecord(row.data()) != 0) break;
    target.DeleteRecord(row.data());
  }
}

// The "Distinct" index must be active during the scan, as FindRecordByKey looks rows up in it.
// Trimming and the return to index 0 happen even when the scan did not complete.
bool TOVDBQueryManager::GenerateDistinctRows() {
  TOVDBCursor& target = *TargetCursor;
  std::vector<uint8_t> found(target.GetRecordSize());
  std::vector<uint8_t> scratch(target.GetRecordSize());
  uint8_t digest[16];
  target.SetIndexName("Distinct");
  const bool completed = ScanCandidates([&](uint8_t* row) {
    // The order matters: the digest is taken from the canonical bytes and stored in the row before
    // the search uses it.
    MakeRowCanonical(row);
    target.ComputeRecordHash(row, digest);
    TOVDBCursor::SetRecordHash(digest, row);
    if (target.FindRecordByKey(row, found.data())) return false;
    AddResultRow(row, scratch.data());
    return true;
  }, true);
  TrimToTopCount();
  target.SwitchToIndexNumber(0);
  return completed;
}

}  // namespace ov::dbengine
