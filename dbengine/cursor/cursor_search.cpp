// Searches on the active index: a key exactly or the nearest one (with fewer
// key fields or a partial last field, the key completed with the lowest
// values), a record by the key of another, column values through an index
// that fits them, and the range of keys the cursor is restricted to.
//
// A search key is read over the active index's key length only, into a key
// buffer of the cursor's own. Every search leaves the cursor on a record of
// its set or with no current record, and the tree walks below restart when
// another session changed the table.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {
constexpr int kMaxLocateFields = 128;
}

// ---- Key lengths and completion ----

int32_t TOVDBCursor::ComparedKeyLength(int32_t fieldCount, uint16_t partialLength) const {
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const int32_t fields = static_cast<int32_t>(index.Fields.size());
  const int32_t n = std::clamp(fieldCount, 0, fields);
  int32_t length = 0;
  for (int32_t j = 0; j < n; ++j) length += index.Fields[static_cast<size_t>(j)].KeySize + 1;
  // The characters of the next field, after its null flag.
  if (partialLength != 0 && n < fields)
    length += std::min<int32_t>(partialLength, index.Fields[static_cast<size_t>(n)].KeySize) + 1;
  return std::min(length, index.KeyLength);
}

// Steps 2 and 3 of a key search: with fewer fields, a partial length or on
// an index that is not unique, the key is completed with the lowest values
// after the compared length and searched nearest; found when the key there
// equals it over that length. Else a search of the full key.
bool TOVDBCursor::SearchCompletedKey(uint8_t* key, int32_t fieldCount, uint16_t partialLength, bool nearest,
                                     int32_t& compared) {
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const int32_t fields = static_cast<int32_t>(index.Fields.size());
  const bool fewer = fieldCount > 0 && fieldCount < fields;
  if (!fewer && index.Unique && !(fieldCount == 0 && partialLength != 0)) {
    compared = index.KeyLength;
    return tree_->FindKeyPosition(key, nearest, false);
  }
  // A field count of 0 without a partial length means every field.
  const int32_t n = fieldCount <= 0 ? (partialLength != 0 ? 0 : fields) : std::min(fieldCount, fields);
  compared = ComparedKeyLength(n, partialLength);
  PadKeyLow(key, compared);
  tree_->FindKeyPosition(key, true, false);
  const uint8_t* at = tree_->GetCurrentKey();
  return GetRecordCount() != 0 && !(BOF() && EOF_()) && at && tree_->CompareKeys(at, key, compared) == 0;
}

// Reads the record found and settles forward; past the end, on the last
// record of the set (EOF set) settled backward. A key found exactly is read
// alone: a lookup would pay for the records a forward read-ahead brings.
void TOVDBCursor::SettleAfterSearch(bool exact) {
  ReadCurrentRecord(exact ? kDirectionNone : kDirectionForward);
  SettleOnPassingRecord(kDirectionForward);
  TOVDBCursorPosition& p = tree_->Position;
  if (!p.EOF_ || p.BOF) return;
  MoveToLast();
  ReadCurrentRecord(kDirectionBackward);
  SettleOnPassingRecord(kDirectionBackward);
  if (!p.BOF) p.EOF_ = true;
}

// ---- FindKey and its relatives ----

bool TOVDBCursor::FindKey(bool keyReady, const uint8_t* keyOrRecord, uint8_t* record, uint16_t partialLength,
                          bool nearest, int32_t fieldCount) {
  if (remote_ && keyOrRecord && activeIndex_ != kPhysicalOrder) {
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    const int32_t length = GetBookmarkSize();
    if (keyReady)
      std::memcpy(key.data(), keyOrRecord, static_cast<size_t>(length));
    else
      BuildKey(keyOrRecord, key.data());
    return RemoteSearch(REQUEST_FIND, [&] {
      TOVDBRemoteRequestFrame& f = Frame();
      f.PutBuffer(key.data(), static_cast<uint32_t>(length));
      PutRemoteValue<int32_t>(f, fieldCount);
      PutRemoteValue<uint8_t>(f, nearest);
      PutRemoteValue<uint16_t>(f, partialLength);
      PutRemoteValue<uint8_t>(f, record != nullptr);
    }, record);
  }
  if (!keyOrRecord || !tree_ || activeIndex_ == kPhysicalOrder) return false;
  bool found = false;
  InReadBracket([&] {
    const int32_t kl = tree_->ActiveIndex().KeyLength;
    // Read over the key length only: bytes past it are never looked at.
    std::vector<uint8_t>& key = searchKey_;
    std::fill_n(key.begin(), kl, 0);
    if (keyReady)
      std::memcpy(key.data(), keyOrRecord, static_cast<size_t>(kl));
    else
      BuildKey(keyOrRecord, key.data());
    int32_t compared = kl;
    found = SearchCompletedKey(key.data(), fieldCount, partialLength, nearest, compared);
    SettleAfterSearch(found && !nearest);
    if (found && !nearest) {
      // The record the cursor settled on must carry the key.
      BuildKey(records_[0]->Data(), ownKey_.data());
      found = !(BOF() && EOF_()) && tree_->CompareKeys(ownKey_.data(), key.data(), compared) == 0;
    }
    CopyCurrentRecord(record);
  });
  return found;
}

bool TOVDBCursor::FindRecordByKey(const uint8_t* record, uint8_t* found) {
  if (!record || !tree_ || activeIndex_ == kPhysicalOrder) return false;
  std::vector<uint8_t> key(kKeyBufferSize, 0);
  BuildKey(record, key.data());
  if (!tree_->FindExactKey(key.data())) return false;
  ReadCurrentRecord(kDirectionNone);
  CopyCurrentRecord(found);
  return true;
}

bool TOVDBCursor::FindNearestRecord(const uint8_t* record, int32_t fieldCount) {
  if (!record || !tree_ || activeIndex_ == kPhysicalOrder) return false;
  bool positioned = false;
  InReadBracket([&] {
    const TOVDBActiveIndex& index = tree_->ActiveIndex();
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    BuildKey(record, key.data());
    int32_t compared = index.KeyLength;
    if (fieldCount > 0 && fieldCount < static_cast<int32_t>(index.Fields.size())) {
      compared = ComparedKeyLength(fieldCount, 0);
      PadKeyLow(key.data(), compared);
    }
    tree_->FindKeyPosition(key.data(), true, false);
    if (tree_->Position.EOF_ && !tree_->Position.BOF) MoveToLast();
    const uint8_t* at = tree_->GetCurrentKey();
    positioned = !(BOF() && EOF_()) && at && tree_->CompareKeys(at, key.data(), compared) <= 0;
    ReadCurrentRecord(kDirectionNone);
  });
  return positioned;
}

// ---- Locate ----

bool TOVDBCursor::IndexMatchesLocate(const TOVDBIndexDescriptor& search, const TOVDBIndexDescriptor& index,
                                     bool compareDescending, bool allowMoreFields) const {
  const int n = search.KeyFieldCount;
  if (n < 1 || index.KeyFieldCount < n || (!allowMoreFields && index.KeyFieldCount != n)) return false;
  const TOVDBIndexFile& file = Table().IndexFile();
  bool text = false;
  for (int j = 0; j < n; ++j) {
    if (index.KeyFields[j] != search.KeyFields[j]) return false;
    const TOVDBFieldDescriptor* column = file.KeyColumn(search.KeyFields[j]);
    if (column && column->DataType == FIELD_STRING) text = true;
  }
  if (text && (index.CaseInsensitive != 0) != (search.CaseInsensitive != 0)) return false;
  if (compareDescending) {
    if ((index.Descending != 0) != (search.Descending != 0)) return false;
    for (int j = 0; j < n; ++j)
      if ((index.DescendingFields[j] != 0) != (search.DescendingFields[j] != 0)) return false;
  }
  return true;
}

bool TOVDBCursor::FindIndexForLocate(int fieldCount, const uint16_t* fieldNumbers, int& index, bool compareDescending,
                                     bool caseInsensitive) {
  index = -1;
  if (!fieldNumbers || fieldCount < 1 || fieldCount > kMaxLocateFields) return false;
  TOVDBIndexDescriptor search{};
  for (int j = 0; j < fieldCount; ++j) {
    if (fieldNumbers[j] == 0 || fieldNumbers[j] > INT16_MAX) return false;
    // The cursor's column numbers (as the scan reads them); the keys hold
    // the table's, which a column view may renumber.
    int table = 0;
    for (size_t p = 0; p < columns_.size(); ++p)
      if (columns_[p].FieldNumber == fieldNumbers[j]) table = TableFieldNumberOf(static_cast<int>(p + 1));
    if (table == 0) return false;
    search.KeyFields[j] = static_cast<int16_t>(table);
  }
  search.KeyFieldCount = static_cast<uint8_t>(fieldCount);
  search.CaseInsensitive = caseInsensitive ? 1 : 0;
  const TOVDBIndexFile& file = Table().IndexFile();
  for (int i = 0; i <= file.SecondaryIndexCount(); ++i) {
    if (IndexMatchesLocate(search, file.Descriptor(i), compareDescending, true)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool TOVDBCursor::Locate(int fieldCount, const uint16_t* fieldNumbers, uint8_t* record, uint16_t partialLength,
                         bool caseInsensitive, const uint8_t* values) {
  if (remote_ && values && fieldNumbers && fieldCount >= 1 && fieldCount <= kMaxLocateFields) {
    std::array<uint16_t, 128> numbers{};
    std::copy_n(fieldNumbers, fieldCount, numbers.begin());
    return RemoteSearch(REQUEST_LOCATE, [&] {
      TOVDBRemoteRequestFrame& f = Frame();
      PutRemoteValue<uint16_t>(f, static_cast<uint16_t>(fieldCount));
      f.PutBuffer(numbers.data(), sizeof numbers);
      f.PutBuffer(values, recordSize_);
      PutRemoteValue<uint8_t>(f, caseInsensitive);
      PutRemoteValue<uint16_t>(f, partialLength);
      PutRemoteValue<uint8_t>(f, record != nullptr);
    }, record);
  }
  if (!values || !fieldNumbers || !tree_ || fieldCount < 1 || fieldCount > kMaxLocateFields) return false;
  int index = -1;
  // No index holds a computed column.
  bool computed = false;
  for (int j = 0; j < fieldCount; ++j)
    for (const TOVDBFieldInfo& f : columns_)
      if (f.Calculated && f.FieldNumber == fieldNumbers[j]) computed = true;
  const bool fits = !computed && FindIndexForLocate(fieldCount, fieldNumbers, index, false, caseInsensitive);
  if (fits && (!tree_->Position.RangeActive || index == activeIndex_))
    return LocateThroughIndex(index, fieldCount, fieldNumbers, partialLength, values, record);
  return LocateByScan(fieldCount, fieldNumbers, partialLength, caseInsensitive, values, record);
}

bool TOVDBCursor::LocateThroughIndex(int index, int fieldCount, const uint16_t*, uint16_t partialLength,
                                     const uint8_t* values, uint8_t* record) {
  const int remembered = activeIndex_;
  bool found = false;
  InReadBracket([&] {
    TOVDBCursorPosition& p = tree_->Position;
    const bool bitmap = p.BitmapNavigation;
    // The current record, to come back to when the search through another
    // index finds nothing.
    SettleCurrentHash();
    std::vector<uint8_t> before(records_[0]->Data(), records_[0]->Data() + recordSize_);
    auto selectBack = [&] {
      if (activeIndex_ == remembered) return;
      SelectIndex(remembered);
      p.BitmapNavigation = bitmap;
      RefreshRangeAndFilters();
    };
    std::vector<uint8_t> key(kKeyBufferSize, 0);
    int32_t compared = 0;
    try {
      if (index != activeIndex_) {
        SelectIndex(index);
        p.BitmapNavigation = false;
        RefreshRangeAndFilters();
      }
      BuildKey(values, key.data());
      const bool nearest = partialLength != 0;
      found = SearchCompletedKey(key.data(), nearest ? fieldCount - 1 : fieldCount, partialLength, nearest, compared);
      SettleAfterSearch(found && !nearest);
      if (found && index == remembered && !nearest) {
        std::vector<uint8_t> own(kKeyBufferSize, 0);
        BuildKey(records_[0]->Data(), own.data());
        found = !(BOF() && EOF_()) && tree_->CompareKeys(own.data(), key.data(), compared) == 0;
      }
      found = found && !(BOF() && EOF_());
      const int32_t slot = GetPhysicalRecordNumber();
      selectBack();
      if (index != remembered) {
        if (found && remembered == kPhysicalOrder) {
          // The same record in physical order.
          physicalRecordNumber_ = slot;
          p.BOF = p.EOF_ = false;
          ReadCurrentRecord(kDirectionNone);
          EnsureRecordSet();
          found = p.RecordBitmap.IsSet(slot) && GetPhysicalRecordNumber() == slot;
        } else if (found) {
          // The same record in the active order: its full key there.
          BuildKey(records_[0]->Data(), key.data());
          tree_->FindKeyPosition(key.data(), true, false);
          ReadCurrentRecord(kDirectionNone);
          std::vector<uint8_t> own(kKeyBufferSize, 0);
          BuildKey(records_[0]->Data(), own.data());
          found = !(BOF() && EOF_()) &&
                  tree_->CompareKeys(own.data(), key.data(), tree_->ActiveIndex().KeyLength) == 0;
        }
        if (!found) {
          std::memcpy(records_[0]->Data(), before.data(), before.size());
          p.BOF = p.EOF_ = false;
          Reposition();
        }
      }
    } catch (...) {
      selectBack();
      throw;
    }
    if (found) CopyCurrentRecord(record);
  });
  return found;
}

// ---- Ranges ----

void TOVDBCursor::SetRange(bool keysReady, const uint8_t* start, int32_t endFieldCount, const uint8_t* end,
                           int32_t startFieldCount) {
  if (remote_) return RemoteSetRange(keysReady, start, endFieldCount, end, startFieldCount);
  if (!tree_ || activeIndex_ == kPhysicalOrder) return;
  InReadBracket([&] {
    const TOVDBActiveIndex& index = tree_->ActiveIndex();
    const int32_t kl = index.KeyLength;
    const int32_t fields = static_cast<int32_t>(index.Fields.size());
    auto make = [&](const uint8_t* source, int32_t fieldCount, bool low) {
      std::vector<uint8_t> key(kKeyBufferSize, 0);
      if (!source) return key;  // every field NULL, RecordID 0
      if (keysReady)
        std::memcpy(key.data(), source, static_cast<size_t>(kl));
      else
        BuildKey(source, key.data());
      if ((fieldCount > 0 && fieldCount < fields) || !index.Unique) {
        const int32_t n = fieldCount <= 0 ? fields : std::min(fieldCount, fields);
        const int32_t compared = ComparedKeyLength(n, 0);
        if (low)
          PadKeyLow(key.data(), compared);
        else
          PadKeyHigh(key.data(), compared);
      }
      return key;
    };
    const std::vector<uint8_t> startKey = make(start, startFieldCount, true);
    const std::vector<uint8_t> endKey = make(end, endFieldCount, false);
    tree_->SetRangeStartKey(startKey.data());
    tree_->SetRangeEndKey(endKey.data());
    tree_->RangeOn();
    RefreshRangeAndFilters();
    Reposition();
  });
}

}  // namespace ov::dbengine
