// What the cursor's key ranges and record scans share with the filters that
// call them: the comparison operators of a filter condition (the codes of
// the expression tree's nodes), the scan modes and the per-record callback.
#pragma once

#include <cstdint>
#include <functional>

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBExprToken;

// Operators of a condition on one key column.
enum TOVDBRangeOperator : int {
  kOpEqual = 3,
  kOpNotEqual = 4,
  kOpGreater = 5,
  kOpLess = 6,
  kOpGreaterOrEqual = 7,
  kOpLessOrEqual = 8,
  kOpBetween = 33,
  kOpNotBetween = 34,
};

// ScanFilterIntoBitmap tests only the members of the set in this mode;
// every other mode first fills the set with 1 to its size.
inline constexpr int kScanMembers = 10;

// Whether the record (RecordSize bytes, record number) passes. Raising engine
// error 8708 takes the record out of the set as a failing one.
using TOVDBRecordFilterCallback = std::function<bool(void* context, TOVDBCursor& cursor, uint16_t recordSize,
                                                     int32_t recordNumber, const uint8_t* record)>;

}  // namespace ov::dbengine
