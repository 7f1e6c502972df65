// Record scans into record sets: every record (or every member of a set)
// read in physical order past the data file's cache (TOVDBUnitScan: a
// window of records per transfer, cached ones from their buffers) and tested
// by a callback or a filter condition; the passing records make the new set.
//
// A scan gives the table's read access back every max(1, n / the engine's
// TableMaxReadLockCount) records and at its end, so that writers of other
// sessions and processes get the table between its steps; with strict
// change detection the caller's read lock is kept for the whole scan.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter_value_map.h"

namespace ov::dbengine {

namespace {

// A read past the cache that meets a change is tried again; one that keeps
// meeting changes gives up (false) rather than loop.
template <class F>
bool ReadRetried(F&& read) {
  for (int attempt = 0; attempt < kMaxTreeDepth; ++attempt)
    if (read()) return true;
  return false;
}

// A condition "column op constant" over a stored integer column and a
// non-NULL integer constant (v > 500), the common scan: tested straight on
// the record's bytes. Records whose value is NULL, and every other
// condition, go through the evaluator.
struct TColumnBound {
  const TOVDBExprToken* Column = nullptr;  // null: not this form
  int32_t Offset = 0;                      // of the column's NULL byte
  int32_t Size = 0;
  uint8_t Type = 0;
  uint8_t Op = 0;
  int32_t Bound = 0;

  // Whether the bytes decide the record, with Passes its result.
  bool Decides(const uint8_t* record, bool& passes) const {
    // The evaluator settles the column node on its first read.
    if (!Column || record[Offset] == 0 || !Column->SourceTable || Column->DataSize != Size) return false;
    const int32_t a = SmallIntegerAt(Type, record + Offset + 1);
    switch (Op) {
      case OP_EQUAL: passes = a == Bound; return true;
      case OP_NOT_EQUAL: passes = a != Bound; return true;
      case OP_GREATER: passes = a > Bound; return true;
      case OP_LESS: passes = a < Bound; return true;
      case OP_GREATER_EQUAL: passes = a >= Bound; return true;
      case OP_LESS_EQUAL: passes = a <= Bound; return true;
      default: return false;
    }
  }
};

}  // namespace

// Visits the records of a scan in ascending order, each with its stored
// bytes (deleted ones too): every number 1..last, or the set's members up to
// last. The set must not change meanwhile; the cache reads ahead over it.
template <class F>
void TOVDBCursor::ForEachScannedRecord(const TOVDBSparseBitmap& set, bool members, int32_t last, bool releaseReads,
                                       F&& visit) {
  struct Scan {
    TOVDBCursor& c;
    ~Scan() { c.scanSet_ = nullptr; }
  } guard{*this};
  scanSet_ = &set;
  TOVDBDataFile& data = Data();
  const int32_t window = std::max(kScanWindowBytes / std::max(data.BufferDiskSize(), 1), 1);
  TOVDBUnitScan scan(data, this, window);
  const int32_t n = members ? set.Count() : last;
  // Members fewer than one in eight are named to the scan a window's worth
  // at a time: it reads them, not the records between.
  const bool sparse = members && static_cast<int64_t>(n) * 8 < last;
  // A scan reading whole windows keeps what fits in the cache's free room
  // for the next one.
  scan.HoldWindows(!sparse);
  // The members an earlier scan or walk of the cursor kept, the table
  // unchanged since: they are not read again.
  TOVDBUnitScan kept(data, this, window);
  const bool fromKept = sparse && walk_ && kept.TakeHeldUnits(*walk_);
  std::vector<int32_t> ahead;
  const int32_t lockCount = std::max<int32_t>(GetEngineManager()->Settings.TableMaxReadLockCount, 1);
  const int32_t every = std::max<int32_t>(1, n / lockCount);
  int32_t untilRelease = every;
  auto one = [&](int32_t number) {
    scanNumber_ = number;
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    ahead.clear();
    if (fromKept && kept.Holds(number)) {
      if (!kept.Read(number, bytes, size)) Raise(OVDB_FILECORRUPT);
    } else {
      if (sparse && !scan.Holds(number))
        for (int32_t k = number - 1; static_cast<int32_t>(ahead.size()) < window && set.FindNext(k) && k <= last;)
          if (k == number || !fromKept || !kept.Holds(k)) ahead.push_back(k);
      if (!ReadRetried([&] { return scan.Read(number, bytes, size, ahead); })) Raise(OVDB_FILECORRUPT);
    }
    visit(number, bytes, size);
    if (releaseReads && --untilRelease == 0) {
      ReleaseReadAccess();
      untilRelease = every;
    }
  };
  if (members) {
    for (int32_t k = 0; set.FindNext(k) && k <= last;) one(k);
  } else {
    for (int32_t k = 1; k <= last;) {
      // The window's run of records from k, while it stands (a visit may
      // change the cache or a record); the others one at a time.
      const uint8_t* run = nullptr;
      int32_t stride = 0, size = 0;
      const int32_t count = scan.Span(k, std::min(last - k + 1, releaseReads ? untilRelease : last), run, stride, size);
      if (count == 0) {
        one(k++);
        continue;
      }
      int32_t done = 0;
      while (done < count) {
        scanNumber_ = k + done;
        visit(k + done, run + static_cast<size_t>(done) * static_cast<size_t>(stride), size);
        ++done;
        if (!scan.RunsStand()) break;
      }
      k += done;
      if (releaseReads && (untilRelease -= done) == 0) {
        ReleaseReadAccess();
        untilRelease = every;
      }
    }
  }
  if (releaseReads) ReleaseReadAccess();
}

void TOVDBCursor::ReadSetRecords(const TOVDBSparseBitmap& set,
                                 const std::function<void(int32_t, const uint8_t*)>& visit) {
  std::vector<uint8_t> record(recordSize_);
  const int64_t members = set.Count();
  if (members > 0 && members * Data().BufferDiskSize() <= kKeptSetBytes) {
    // Only the members, close ones together; the walk that follows finds
    // them read.
    std::vector<int32_t> numbers;
    numbers.reserve(static_cast<size_t>(members));
    const int32_t physical = GetPhysicalRecordCount();
    for (int32_t k = 0; set.FindNext(k) && k <= physical;) numbers.push_back(k);
    TOVDBUnitScan& walk = WalkScan();
    // The scan that made the set may have kept them.
    if (!ReadRetried([&] { return walk.HoldsCurrent(numbers) || walk.ReadUnits(numbers); }))
      Raise(OVDB_FILECORRUPT);
    for (const int32_t number : numbers) {
      const uint8_t* bytes = nullptr;
      int32_t size = 0;
      // Read again should a read of the walk's meet a change in between.
      if (!ReadRetried([&] { return walk.Read(number, bytes, size, numbers); })) Raise(OVDB_FILECORRUPT);
      std::memcpy(record.data(), bytes, std::min<size_t>(recordSize_, static_cast<size_t>(size)));
      visit(number, record.data());
    }
    return;
  }
  ForEachScannedRecord(set, true, GetPhysicalRecordCount(), false,
                       [&](int32_t number, const uint8_t* bytes, int32_t size) {
                         std::memcpy(record.data(), bytes, std::min<size_t>(recordSize_, static_cast<size_t>(size)));
                         visit(number, record.data());
                       });
}

bool TOVDBCursor::RecordPassesFilter(const uint8_t* record, int32_t recordNumber,
                                     const TOVDBRecordFilterCallback& callback, void* context,
                                     const TOVDBExprToken* expression) {
  if (callback) return callback(context, *this, recordSize_, recordNumber, record);
  if (expression) return EvaluateForFilter(const_cast<TOVDBExprToken*>(expression), record);
  return false;
}

bool TOVDBCursor::FilterRecordIntoBitmap(const uint8_t* record, int32_t recordNumber,
                                         const TOVDBRecordFilterCallback& callback, void* context,
                                         const TOVDBExprToken* expression, TOVDBSparseBitmap& set) {
  const bool passes = RecordPassesFilter(record, recordNumber, callback, context, expression);
  if (!passes) set.Exclude(recordNumber);
  return passes;
}

template <class F>
void TOVDBCursor::KeepScannedRecords(TOVDBSparseBitmap& set, bool members, F&& keep) {
  // Numbers past the data file are no records.
  const int32_t physical = GetPhysicalRecordCount();
  for (int32_t k = physical; set.FindNext(k);) set.Exclude(k);
  // The set stays as it is while it is read over; the kept records make the
  // new one at the end.
  std::vector<int32_t> kept;
  // While the kept records are few, their bytes too: the walk reader serves
  // them to the key list and the walk of the new set, which then need not
  // read them a second time. A sparse set's records that do not pass are
  // kept with them while all its members fit: a scan of the same members
  // that follows (the next activation of the condition) then reads none of
  // them, the table unchanged.
  TOVDBDataFile& data = Data();
  const uint64_t generation = data.CacheGeneration();
  const int32_t disk = data.BufferDiskSize();
  const int32_t last = std::min(set.Size, physical);
  const int64_t count = members ? set.Count() : 0;
  const bool keepAll = members && count * 8 < last && count * disk <= kKeptSetBytes;
  TOVDBUnitScan::TKeptUnits images;
  bool keeping = true;
  size_t imaged = 0;
  ForEachScannedRecord(set, members, last, true, [&](int32_t number, const uint8_t* bytes, int32_t size) {
    if (bytes[kRecordStatus] == kRecordDeleted) return;
    const uint64_t before = data.CacheGeneration();
    const bool passes = keep(number, bytes, size);
    if (passes) kept.push_back(number);
    // A callback that moved the cache (another cursor's reads) may have freed
    // the buffer the bytes are in; the images would not be kept anyway.
    if (keeping && data.CacheGeneration() != before) {
      keeping = false;
      images = TOVDBUnitScan::TKeptUnits();
    }
    if (!keeping || (!passes && !keepAll)) return;
    // Only a sparse set: a dense one's walk reads close records together
    // anyway, and a count never walks it.
    if (kept.size() > static_cast<size_t>(number / 8) + kKeptDenseSlack) {
      keeping = false;
      images = TOVDBUnitScan::TKeptUnits();
      return;
    }
    // A cached record is kept as its buffer, which later changes reach, also
    // where the scan read it from its window (it was unchanged there).
    keeping = images.Add(number, bytes, size, data.CachedBuffer(number), disk, kKeptSetBytes);
    ++imaged;
  });
  if (keeping && imaged > 0 && data.CacheGeneration() == generation)
    WalkScan().KeepUnits(std::move(images), generation);
  set.Clear();
  set.IncludeMany(kept.data(), kept.size());
}

void TOVDBCursor::ScanFilterIntoBitmap(TOVDBSparseBitmap& set, const TOVDBExprToken* expression,
                                       const TOVDBRecordFilterCallback& callback, void* context, int mode) {
  if (!tree_) return;
  const bool members = mode == kScanMembers;
  // Every number, so that the scan reads ahead over the whole file.
  if (!members) set.IncludeAll();
  std::vector<uint8_t> copy(recordSize_);
  // A stored integer column against an integer constant is tested on the
  // bytes; the column must be the one the evaluator would read.
  TColumnBound bound;
  if (const TOVDBFieldInfo* f = callback ? nullptr : SmallIntegerComparisonColumn(expression))
    bound = {expression->Left, f->Offset, f->StoredSize, f->DataType, expression->OpCode,
             SmallIntegerAt(expression->Right->DataType, expression->Right->Value())};
  KeepScannedRecords(set, members, [&](int32_t number, const uint8_t* bytes, int32_t size) {
    bool passes;
    if (size >= recordSize_ && bound.Decides(bytes, passes)) return passes;
    // Computed columns need room behind the stored ones, and a callback may
    // use the cache the bytes are in.
    const uint8_t* record = bytes;
    if (callback || hasComputedColumns_ || size < recordSize_) {
      std::memcpy(copy.data(), bytes, std::min<size_t>(recordSize_, static_cast<size_t>(size)));
      record = copy.data();
    }
    try {
      if (hasComputedColumns_) ComputeColumns(copy.data());
      return RecordPassesFilter(record, number, callback, context, expression);
    } catch (const EOVDBEngineError& e) {
      if (e.Code() != OVDB_KEYORRECDELETED) throw;
      return false;
    }
  });
}

void TOVDBCursor::RemoveDeletedFromBitmap(TOVDBSparseBitmap& set) {
  if (!tree_) return;
  KeepScannedRecords(set, true, [](int32_t, const uint8_t*, int32_t) { return true; });
}

}  // namespace ov::dbengine

