// Record blocks on the cursor's own table: many rows read in one call from
// an end, a record number, a bookmark or the position, and rows refreshed,
// added, updated or deleted with an outcome per row. The database server
// runs these for its clients' block requests; a remote cursor sends them
// (remote_record_blocks.cpp).
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/blob_column.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

constexpr uint8_t kModeWrite = 2;

// The outcome of a row in its record buffer.
void MarkRow(uint8_t* record, size_t size, uint8_t status, int32_t code, bool clear) {
  // A cleared row always gets its code, even 0. Without clearing, a code of 0 leaves bytes 1 to 4
  // of the record as they were, and the rest of the row survives in either case.
  if (clear) std::memset(record, 0, size);
  record[kRecordStatus] = status;
  if (clear || code != 0) std::memcpy(record + 1, &code, 4);
}

}  // namespace

// Reads back the code that MarkRow put in the four bytes after the first one. The copy avoids an
// unaligned access, since rows lie back to back at any record size.
int32_t TOVDBCursor::RowCode(const uint8_t* record) {
  int32_t code;
  std::memcpy(&code, record + 1, 4);
  return code;
}

// ---- The shared readers ----

uint16_t TOVDBCursor::ReadRecordsForward(int32_t first, int32_t& last, uint8_t* bookmarks, uint8_t* records) {
  // Slots count from 1 and last is both the limit and the result. An empty range reports first -
  // 1, so a call with first 1 yields 0 filled rows and no end of file.
  if (last < first) {
    last = first - 1;
    return 0;
  }
  const auto bs = static_cast<size_t>(GetBookmarkSize());
  for (int32_t slot = first; slot <= last; ++slot) {
    uint8_t* record = records + static_cast<size_t>(slot - 1) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot - 1) * bs;
    // Each slot steps before it reads, so the cursor must stand one row ahead of the first wanted
    // one. If slots 1 to 10 are asked for and the step for slot 4 fails, last becomes 3, the
    // fourth bookmark is zeroed and OVDB_EOF is returned.
    if (StepRecord(true, record) != 0) {
      std::memset(bookmark, 0, bs);
      last = slot - 1;
      return OVDB_EOF;
    }
    GetBookmark(bookmark);
  }
  return 0;
}

// Fills from the highest slot down, so that rows met in backward order end up in forward order in
// the buffers. The cursor must stand one row behind the last wanted one, and a negative count is
// treated as 0.
uint16_t TOVDBCursor::ReadRecordsBackward(int32_t& count, uint8_t* records, bool compact, uint8_t* bookmarks) {
  const auto bs = static_cast<size_t>(GetBookmarkSize());
  const int32_t wanted = std::max(count, 0);
  uint16_t result = 0;
  int32_t slot = wanted;
  for (; slot >= 1; --slot) {
    uint8_t* record = records + static_cast<size_t>(slot - 1) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot - 1) * bs;
    if (StepRecord(false, record) != 0) {
      std::memset(bookmark, 0, bs);
      result = OVDB_BOF;
      break;
    }
    GetBookmark(bookmark);
  }
  // The filled slots are slot + 1 to Wanted.
  const int32_t filled = result == 0 ? wanted : wanted - slot;
  // A short read leaves its rows at the top of the buffers. With 5 wanted and the step for slot 3
  // failing, 2 rows sit in slots 4 and 5 and move to 1 and 2. The two areas can overlap, hence
  // memmove.
  if (compact && filled < wanted) {
    const int32_t from = wanted - filled;
    std::memmove(records, records + static_cast<size_t>(from) * recordSize_, static_cast<size_t>(filled) * recordSize_);
    std::memmove(bookmarks, bookmarks + static_cast<size_t>(from) * bs, static_cast<size_t>(filled) * bs);
  }
  count = filled;
  return result;
}

// ---- Reads ----

namespace {

// Slots past the count hold nothing.
void ClearRest(int32_t count, int32_t wanted, uint8_t* records, size_t recordSize, uint8_t* bookmarks,
               size_t bookmarkSize) {
  if (count >= wanted) return;
  std::memset(records + static_cast<size_t>(count) * recordSize, 0, static_cast<size_t>(wanted - count) * recordSize);
  std::memset(bookmarks + static_cast<size_t>(count) * bookmarkSize, 0,
              static_cast<size_t>(wanted - count) * bookmarkSize);
}

}  // namespace

// Frame shared by the local block reads. On entry count is the capacity of both buffers, and body
// lowers it to the rows it filled while the read bracket is held. The slots beyond that are then
// zeroed, including the one a failed step may have touched. An exception from body passes through
// before this clearing.
uint16_t TOVDBCursor::LocalBlockRead(int32_t& count, uint8_t* records, uint8_t* bookmarks,
                                     const std::function<uint16_t(int32_t& filled)>& body) {
  const int32_t wanted = std::max(count, 0);
  uint16_t result = 0;
  count = wanted;
  InReadBracket([&] { result = body(count); });
  ClearRest(count, wanted, records, recordSize_, bookmarks, static_cast<size_t>(GetBookmarkSize()));
  return result;
}

uint16_t TOVDBCursor::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_) return RemoteReadBlock(REQUEST_READFIRSTRECORDBLOCK, {}, count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    MoveToFirst();
    // Steps off the first row to the place before it, because the forward reader moves on before
    // it reads and would otherwise skip that row.
    MoveBy(-1);
    return ReadRecordsForward(1, filled, bookmarks, records);
  });
}

// Does no positioning of its own: reading goes on after the current row, so repeated calls page
// through the table.
uint16_t TOVDBCursor::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_) return RemoteReadBlock(REQUEST_READNEXTRECORDBLOCK, {}, count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    return ReadRecordsForward(1, filled, bookmarks, records);
  });
}

// Starts with the row before the current one. Compaction puts the rows in slots 1 to count even
// when the beginning of the table cuts the block short.
uint16_t TOVDBCursor::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_) return RemoteReadBlock(REQUEST_READPRIORRECORDBLOCK, {}, count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    return ReadRecordsBackward(filled, records, true, bookmarks);
  });
}

uint16_t TOVDBCursor::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_) return RemoteReadBlock(REQUEST_READLASTRECORDBLOCK, {}, count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    MoveToLast();
    // Goes past the last row, so that the first backward step lands on it.
    MoveBy(1);
    return ReadRecordsBackward(filled, records, true, bookmarks);
  });
}

void TOVDBCursor::PositionBeforeRecord(int32_t n) {
  // Standing on record N - 1, the forward read starts with record N.
  const int32_t before = n - 1;
  if (before < 1) {
    MoveToFirst();
    MoveBy(-1);
    return;
  }
  // Such a result table is positioned by counting rows from the nearer end instead of by record
  // number. Of 100 rows, n = 31 gives before = 30 and moves 29 on from the first row; n = 81 gives
  // before = 80 and moves 20 back from the last.
  if (ResultTable && SourceTableCursor) {
    const int32_t total = GetRecordCount();
    if (before <= total / 2) {
      MoveToFirst();
      MoveBy(before - 1);
    } else {
      MoveToLast();
      MoveBy(before - total);
    }
    ReadCurrentRecord(kDirectionNone);
    return;
  }
  GoToRecordNumber(before);
  ReadCurrentRecord(kDirectionForward);
  SettleOnPassingRecord(kDirectionForward);
}

uint16_t TOVDBCursor::ReadAbsoluteRecordBlock(int32_t n, int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_)
    return RemoteReadBlock(
        REQUEST_READABSOLUTERECORDBLOCK, [&] { PutRemoteValue<int32_t>(Frame(), n); }, count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    PositionBeforeRecord(n);
    return ReadRecordsForward(1, filled, bookmarks, records);
  });
}

// The block starts offset rows from the bookmarked one. With restore set, the cursor returns to
// the bookmark after success, failure or a bookmark that was not found. It is read again after the
// rows are stored, so it must not lie inside the bookmarks buffer.
uint16_t TOVDBCursor::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restore, int32_t& count,
                                              uint8_t* records, uint8_t* bookmarks) {
  if (remote_)
    return RemoteReadBlock(
        REQUEST_READBOOKMARKRECORDBLOCK,
        [&] {
          TOVDBRemoteRequestFrame& f = Frame();
          PutRemoteValue<int32_t>(f, offset);
          f.PutBuffer(bookmark, static_cast<uint32_t>(GetBookmarkSize()));
          PutRemoteValue<uint8_t>(f, restore);
        },
        count, records, bookmarks);
  return LocalBlockRead(count, records, bookmarks, [&](int32_t& filled) -> uint16_t {
    // Stays the result when the bookmark cannot be found, together with a count of 0.
    uint16_t result = OVDB_EOF;
    try {
      if (!SetToBookmark(bookmark, false, true)) {
        filled = 0;
      } else {
        // One less than the offset, as the reader steps first: offset 0 moves back one row and
        // fills slot 1 with the bookmarked row, offset 1 does not move and starts with the row
        // after it.
        MoveBy(offset - 1);
        // The move may have run into the end, so the flag is cleared before the reader starts
        // stepping.
        tree_->Position.EOF_ = false;
        result = ReadRecordsForward(1, filled, bookmarks, records);
      }
    } catch (...) {
      if (restore) SetToBookmark(bookmark, true, true);
      throw;
    }
    if (restore) SetToBookmark(bookmark, true, true);
    return result;
  });
}

// ---- Row operations ----

void TOVDBCursor::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
  if (remote_) return RemoteRowsBlock(REQUEST_REFRESHRECORDBLOCK, count, nullptr, records, bookmarks, bookmarks);
  if (!database_.StrictChangeDetection()) Refresh();
  const auto bs = static_cast<size_t>(GetBookmarkSize());
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* record = records + static_cast<size_t>(i) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(i) * bs;
    // An engine error is recorded in its own row and the loop goes on with the next. Other
    // exceptions end the whole call.
    try {
      if (!SetToBookmark(bookmark, false, false)) {
        MarkRow(record, recordSize_, kRowGone, OVDB_KEYORRECDELETED, true);
        continue;
      }
      GetCurrentRecord(record, false);
      // Set after the read, which fills the same buffer.
      record[kRecordStatus] = kRowDone;
      GetBookmark(bookmark);
    } catch (const EOVDBEngineError& e) {
      MarkRow(record, recordSize_, kRowFailed, e.ErrorCode(), false);
    }
  }
}

// A packed value is a presence byte followed by the stored bytes, so a column of StoredSize 4
// takes 5. A BLOB takes a fixed size, as it carries a length and a pointer instead of its data.
uint32_t TOVDBCursor::PackedValueSize(int column) {
  const TOVDBFieldInfo& f = GetFieldDefinition(column);
  return f.DataType == FIELD_BLOB ? kPackedBlobSize : f.StoredSize + 1u;
}

uint32_t TOVDBCursor::PackedValuesSize() {
  uint32_t size = 0;
  for (int n = 1; n <= fieldCount_; ++n) size += PackedValueSize(n);
  return size;
}

// Walks the values in column order without gaps, so the buffer must hold PackedValuesSize bytes.
// The BLOBs opened here stay open for the append or update that follows; FailWrittenRow releases
// them if that fails.
void TOVDBCursor::FillFromPackedValues(const uint8_t* values, uint8_t* record) {
  for (int n = 1; n <= fieldCount_; ++n) {
    const TOVDBFieldInfo& f = GetFieldDefinition(n);
    const bool present = values[0] != 0;
    if (f.DataType == FIELD_BLOB) {
      int32_t length = 0;
      const uint8_t* data = nullptr;
      std::memcpy(&length, values + 1, 4);
      // The packed value holds an address in this process, so the data must stay valid during the
      // call. At offset 5 it may be unaligned and is copied out.
      std::memcpy(&data, values + 5, sizeof data);
      OpenBlob(n, record, false, false, kModeWrite);
      // Emptied first, so that a shorter value keeps no tail of the old one. A null value or a
      // length of 0 or less leaves the BLOB empty.
      TruncateBlob(n, record, false, 0);
      if (present && length > 0) WriteBlob(n, record, false, 0, length, data);
    } else {
      PutField(n, record, !present, false, values + 1);
    }
    values += PackedValueSize(n);
  }
}

// The row written, as stored (its RecordID, hash and BLOB stamps), so
// that the caller's copy serves a later update or delete.
void TOVDBCursor::TakeStoredRow(uint8_t* record, uint8_t* bookmark, int32_t& count) {
  FreeUnchangedBlobs(record);
  // The slot number is taken from the buffer before ReadSlot overwrites it, and is put back
  // afterwards.
  const int32_t number = GetSlotLink(record);
  InReadBracket([&] { ReadSlot(number, record); });
  SetSlotLink(number, record);
  record[kRecordStatus] = kRowDone;
  GetBookmark(bookmark);
  // Comes last, so that an error in the steps above leaves the caller's count at 0.
  count = 1;
}

// The row not written: its edit given up, the BLOBs opened for it freed.
void TOVDBCursor::FailWrittenRow(uint8_t* record, uint16_t code, bool cancel) {
  if (cancel) CancelRecord();
  ReleaseBlobHandles(record, false);
  // Done last and without clearing: the caller keeps the row's contents apart from the status and
  // the four code bytes.
  MarkRow(record, recordSize_, kRowFailed, code, false);
}

void TOVDBCursor::AddRecordBlock(int32_t& count, const uint8_t* values, uint8_t* bookmark, uint8_t* record) {
  if (remote_) return RemoteWriteBlock(REQUEST_ADDRECORDBLOCK, count, values, bookmark, record);
  count = 0;
  // A new row owns no BLOB chain yet.
  for (const TOVDBFieldInfo& f : columns_)
    if (f.DataType == FIELD_BLOB && blob_column::Reference(f, record) >= 0) blob_column::SetReference(f, record, 0);
  try {
    FillFromPackedValues(values, record);
    TOVDBAppendOptions options;
    options.Reposition = true;
    AppendRecord(record, options);
    TakeStoredRow(record, bookmark, count);
  } catch (const EOVDBEngineError& e) {
    FailWrittenRow(record, e.ErrorCode(), true);
  }
}

void TOVDBCursor::UpdateRecordBlock(int32_t& count, const uint8_t* values, uint8_t* bookmark, uint8_t* record) {
  if (remote_) return RemoteWriteBlock(REQUEST_UPDATERECORDBLOCK, count, values, bookmark, record);
  count = 0;
  bool locked = false;
  try {
    if (!SetToBookmark(bookmark, false, false)) {
      MarkRow(record, recordSize_, kRowGone, OVDB_KEYORRECDELETED, true);
      return;
    }
    // The stored row replaces what the caller passed in record, and the packed values then go on
    // top of it.
    const uint16_t read = GetCurrentRecord(record, true);
    // Set before the result is checked, so that a read returning an error code is also cancelled.
    // If the call itself throws, there is no edit to give up.
    locked = true;
    if (read != 0) Raise(read);
    FillFromPackedValues(values, record);
    TOVDBModifyOptions options;
    options.Unlock = true;
    options.Reposition = true;
    ModifyRecord(record, options);
    TakeStoredRow(record, bookmark, count);
  } catch (const EOVDBEngineError& e) {
    FailWrittenRow(record, e.ErrorCode(), locked);
  }
}

void TOVDBCursor::DeleteRecordBlock(int32_t count, int32_t& deleted, const uint8_t* bookmarks, uint8_t* records) {
  if (remote_) return RemoteRowsBlock(REQUEST_DELETERECORDBLOCK, count, &deleted, records, bookmarks, nullptr);
  deleted = 0;
  const auto bs = static_cast<size_t>(GetBookmarkSize());
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* record = records + static_cast<size_t>(i) * recordSize_;
    try {
      if (!SetToBookmark(bookmarks + static_cast<size_t>(i) * bs, false, false)) {
        MarkRow(record, recordSize_, kRowGone, OVDB_KEYORRECDELETED, true);
        continue;
      }
      DeleteRecord(record, true);
      // Where a next read continues from the row after it.
      InReadBracket([&] {
        MoveBy(-1);
        ReadCurrentRecord(kDirectionNone);
      });
      // Rows deleted here and rows already missing share this status. Only the latter are zeroed,
      // get OVDB_KEYORRECDELETED and stay out of the deleted count.
      record[kRecordStatus] = kRowGone;
      ++deleted;
    } catch (const EOVDBEngineError& e) {
      MarkRow(record, recordSize_, kRowFailed, e.ErrorCode(), false);
    }
  }
}

}  // namespace ov::dbengine
