// Record scans into record sets: every record (or every member of a set)
// read in physical order through the data file's cache and tested by a
// callback or a filter condition, failing and deleted records taken out of
// the set.
//
// A scan gives the table's read access back every max(1, n / the engine's
// TableMaxReadLockCount) records and at its end, so that writers of other
// sessions and processes get the table between its steps; with strict
// change detection the caller's read lock is kept for the whole scan.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {
namespace {

// Calls Visit(number) for the scan's record numbers in ascending order; the
// set may lose the visited number meanwhile.
template <class F>
void ForEachScanned(const TOVDBSparseBitmap& set, bool members, int32_t last, F&& visit) {
  if (members) {
    for (int32_t n = 0; set.FindNext(n) && n <= last;) visit(n);
    return;
  }
  for (int32_t n = 1; n <= last; ++n) visit(n);
}

}  // namespace

// A read that meets a change is tried again; one that keeps meeting changes
// gives up rather than loop.
TOVDBBuffer* TOVDBCursor::ReadScannedSlot(int32_t number, const TOVDBSparseBitmap* ahead) {
  struct Scan {
    TOVDBCursor& c;
    ~Scan() { c.scanSet_ = nullptr; }
  } scan{*this};
  scanSet_ = ahead;
  scanNumber_ = number;
  TOVDBBuffer* b = nullptr;
  for (int attempt = 0; attempt < kMaxTreeDepth; ++attempt)
    if (GetRecordSlot(number, ahead != nullptr, false, b, kDirectionForward)) return b;
  Raise(OVDB_FILECORRUPT);
}

bool TOVDBCursor::FilterRecordIntoBitmap(const uint8_t* record, int32_t recordNumber,
                                         const TOVDBRecordFilterCallback& callback, void* context,
                                         const TOVDBExprToken* expression, TOVDBSparseBitmap& set) {
  bool passes = false;
  if (callback)
    passes = callback(context, *this, recordSize_, recordNumber, record);
  else if (expression)
    passes = EvaluateForFilter(const_cast<TOVDBExprToken*>(expression), record);
  if (!passes) set.Exclude(recordNumber);
  return passes;
}

void TOVDBCursor::ScanFilterIntoBitmap(TOVDBSparseBitmap& set, const TOVDBExprToken* expression,
                                       const TOVDBRecordFilterCallback& callback, void* context, int mode) {
  if (!tree_) return;
  const bool members = mode == kScanMembers;
  if (!members) set.IncludeAll();
  const int32_t n = members ? set.Count() : set.Size;
  const int32_t lockCount = std::max<int32_t>(GetEngineManager()->Settings.TableMaxReadLockCount, 1);
  const int32_t every = std::max<int32_t>(1, n / lockCount);
  // Numbers past the data file are no records.
  const int32_t physical = GetPhysicalRecordCount();
  for (int32_t k = physical; set.FindNext(k);) set.Exclude(k);
  std::vector<uint8_t> record(recordSize_);
  int32_t done = 0;
  ForEachScanned(set, members, std::min(set.Size, physical), [&](int32_t number) {
    TOVDBBuffer* b = ReadScannedSlot(number, &set);
    const bool deleted = b->Data()[kRecordStatus] == kRecordDeleted;
    std::memcpy(record.data(), b->Data(), std::min<size_t>(recordSize_, static_cast<size_t>(b->DataSize())));
    ReleaseRecordSlot(b);
    if (deleted) {
      set.Exclude(number);
    } else {
      try {
        ComputeColumns(record.data());
        FilterRecordIntoBitmap(record.data(), number, callback, context, expression, set);
      } catch (const EOVDBEngineError& e) {
        if (e.Code() != OVDB_KEYORRECDELETED) throw;
        set.Exclude(number);
      }
    }
    if (++done % every == 0) ReleaseReadAccess();
  });
  ReleaseReadAccess();
}

void TOVDBCursor::RemoveDeletedFromBitmap(TOVDBSparseBitmap& set) {
  if (!tree_) return;
  const int32_t n = set.Count();
  const int32_t lockCount = std::max<int32_t>(GetEngineManager()->Settings.TableMaxReadLockCount, 1);
  const int32_t every = std::max<int32_t>(1, n / lockCount);
  const int32_t physical = GetPhysicalRecordCount();
  int32_t done = 0;
  ForEachScanned(set, true, set.Size, [&](int32_t number) {
    if (number > physical) {
      set.Exclude(number);
      return;
    }
    TOVDBBuffer* b = ReadScannedSlot(number, &set);
    const bool deleted = b->Data()[kRecordStatus] == kRecordDeleted;
    ReleaseRecordSlot(b);
    if (deleted) set.Exclude(number);
    if (++done % every == 0) ReleaseReadAccess();
  });
  ReleaseReadAccess();
}

}  // namespace ov::dbengine
