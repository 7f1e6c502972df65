// Bookmarks, copies of the current record, the server's position sync and
// the BLOB read-ahead sizes.
//
// A bookmark is the physical record number (4 bytes) in physical order and
// the full key of the current record (key length bytes, ending with the
// RecordID when the index is not unique) in index order.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

void TOVDBCursor::GetBookmark(uint8_t* bookmark) {
  // The caller's buffer must hold GetBookmarkSize() bytes, as every path may fill that many.
  const auto size = static_cast<size_t>(GetBookmarkSize());
  if (remote_) {
    // Zeroed first, so a server bookmark shorter than size leaves a zero tail. The min keeps a
    // longer one from overrunning the buffer.
    std::memset(bookmark, 0, size);
    std::memcpy(bookmark, remote_->Bookmark.data(), std::min(size, remote_->Bookmark.size()));
    return;
  }
  if (activeIndex_ == kPhysicalOrder) {
    const int32_t n = physicalRecordNumber_;
    std::memcpy(bookmark, &n, 4);
    return;
  }
  const uint8_t* key = CurrentPositionKey();
  if (key)
    std::memcpy(bookmark, key, size);
  else
    std::memset(bookmark, 0, size);
}

// With nearest the result is true wherever the cursor lands. Otherwise the position reached is
// turned back into a bookmark and must equal the one asked for. The cursor has moved even when the
// result is false.
bool TOVDBCursor::SetToBookmark(const uint8_t* bookmark, bool nearest, bool alreadyReading) {
  if (remote_) return RemoteSetToBookmark(bookmark, nearest, alreadyReading);
  auto body = [&] {
    TOVDBCursorPosition& p = tree_->Position;
    if (activeIndex_ == kPhysicalOrder) {
      int32_t n;
      std::memcpy(&n, bookmark, 4);
      // With 10 records, 0 becomes 1 and 15 becomes 10. In an empty table the outer min wins and
      // gives 0.
      n = std::min(std::max(n, 1), GetPhysicalRecordCount());
      p.BOF = p.EOF_ = false;
      p.RecordNumber = 0;
      physicalRecordNumber_ = n;
      ResyncPhysicalPosition();
    } else {
      tree_->FindKeyPosition(bookmark, true, false);
    }
    ReadCurrentRecord(kDirectionForward);
    SettleOnPassingRecord(kDirectionForward);
  };
  // A caller already inside a read bracket runs the body directly instead of opening another.
  if (alreadyReading)
    body();
  else
    InReadBracket(body);
  if (nearest) return true;
  std::array<uint8_t, kKeyBufferSize> own;
  GetBookmark(own.data());
  return CompareBookmarks(own.data(), bookmark) == 0;
}

// Both bookmarks must come from the order now active: the bytes carry no mark of whether they hold
// a number or a key.
int TOVDBCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (activeIndex_ == kPhysicalOrder) {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = tree_->CompareKeys(a, b, tree_->ActiveIndex().KeyLength);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void TOVDBCursor::SyncPosition(const uint8_t* bookmark, bool bof, bool eof) {
  if (inStep_) return;
  tree_->Position.BOF = bof;
  tree_->Position.EOF_ = eof;
  // Set before the move, so a further call returns at once while the flag stands.
  inStep_ = true;
  // At least 4 bytes, because physical order copies and compares a 32-bit number.
  std::vector<uint8_t> own(static_cast<size_t>(std::max(GetBookmarkSize(), 4)));
  GetBookmark(own.data());
  if (CompareBookmarks(own.data(), bookmark) != 0) SetToBookmark(bookmark, true, false);
}

uint16_t TOVDBCursor::CloneCurrentRecord(uint8_t* record) {
  if (remote_) return RemoteCloneCurrentRecord(record);
  uint16_t result = 0;
  InReadBracket([&] {
    ReadCurrentRecord(kDirectionNone);
    SettleOnPassingRecord(kDirectionForward);
    const TOVDBCursorPosition& p = tree_->Position;
    // Without a caller's buffer the copy is built in the work record.
    uint8_t* out = record ? record : records_[2]->Data();
    if (p.BOF && p.EOF_) {
      result = OVDB_NOCURRREC;
      if (record) std::memset(record, 0, recordSize_);
      return;
    }
    SettleCurrentHash();
    const uint8_t* current = records_[0]->Data();
    std::memset(out, 0, recordSize_);
    std::vector<uint8_t> value;
    for (int n = 1; n <= fieldCount_; ++n) {
      const TOVDBFieldInfo& f = GetFieldDefinition(n);
      if (f.DataType == FIELD_BLOB) continue;
      // Skipped columns keep the zeros from the memset, so the copy doesn't carry the source row's
      // number.
      if (f.DataType == FIELD_INTEGER && f.SubType == SUBTYPE_AUTOINC) continue;
      value.assign(static_cast<size_t>(f.StoredSize) + 1, 0);
      bool isNull = true;
      GetField(n, current, isNull, value.data());
      PutField(n, out, isNull, false, value.data());
    }
    CloneRecordBlobs(current, out);
  });
  return result;
}

// Never below 1, even for a limit of 0.
int32_t TOVDBCursor::BlobReadAheadCount(int32_t limit) const { return std::max(1, std::min(blobBlocksWanted_, limit)); }

int32_t TOVDBCursor::BlobBlocksNeeded(int64_t total, int64_t done) {
  if (total <= 0 || done >= total) return 1;
  const int64_t usable = GetUsableBlobBlockSize();
  if (usable <= 0) return 1;
  // Rounds up: with 500 usable bytes, total 1200 and done 100 give 1599 / 500 = 3 blocks.
  const int64_t blocks = (total - done + usable - 1) / usable;
  return static_cast<int32_t>(std::min<int64_t>(blocks, INT32_MAX));
}

}  // namespace ov::dbengine
