// Index management: the active index, keys of records, adding and removing
// indexes with their keys, and the alter-table routines that adding an
// index uses (index file backup, dropping a record that violates a key).
//
// Key of a record (KeyLength bytes, zero-filled first): per key field a
// null-flag byte (1 = a value) and the value's key form, text upper-cased
// by the table's locale in a case-insensitive index; a key that is not
// unique ends with the RecordID in the key form of a 32-bit integer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/key_encoding.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

// Manages the indexes of a cursor: which one is active, how a record's key is formed, and how
// indexes are added and removed together with their keys. SelectIndex loads an index into the
// tree, and BuildKey and the tree's insert and delete calls then work on that index. It returns at
// once for the number already active, so code that has changed the index file first sets
// activeIndex_ to kNoIndexLoaded to force a reload. Adding an index saves a copy of the index
// file, scans the record slots, and then keeps the result or restores the copy. Removing one frees
// its pages and, for the primary index, can rebuild the keys.
void TOVDBCursor::SelectIndex(int n) {
  if (n == activeIndex_) return;
  // Runs while activeIndex_ still holds the order being left.
  PlaceListStep();
  activeIndex_ = n;
  tree_->LoadActiveIndex(n);
  if (n == kPhysicalOrder) tree_->Position.BitmapNavigation = true;
}

// Differs from SelectIndex in loading through LoadKeyIndex and in leaving bitmap navigation alone.
// Both share activeIndex_, so a following SelectIndex with the same number loads nothing.
void TOVDBCursor::SelectKeyIndex(int n) {
  if (n == activeIndex_) return;
  PlaceListStep();
  activeIndex_ = n;
  tree_->LoadKeyIndex(n);
}

void TOVDBCursor::SwitchToIndexNumber(int n) {
  if (n == activeIndex_) return;
  // Valid numbers run from 0, the primary index, through the secondary count, plus physical order.
  // With two secondary indexes 2 is accepted and 3 raises.
  if (n != kPhysicalOrder && (n < 0 || n > GetSecondaryIndexCount())) Raise(OVDB_INVALIDINDEXNAME, std::to_string(n));
  InReadBracket([&] {
    // The range belongs to the order being left, so it goes before the switch; filters and
    // position are renewed only once the new index is loaded.
    tree_->RangeOff();
    SelectIndex(n);
    // The record set is used in physical order and with active filters.
    UpdateSetNavigation();
    RefreshRangeAndFilters();
    Reposition();
  });
}

// Returns the lowest matching number, or -1 if no name matches. Trimming applies to both names, so
// blanks around either are ignored.
int TOVDBCursor::FindIndexByName(std::string_view name, bool trimmed) const {
  const std::string_view wanted = trimmed ? TrimBlanks(name) : name;
  const TOVDBIndexFile& file = TableIndexFile();
  for (int i = 0; i <= file.SecondaryIndexCount(); ++i) {
    // Kept in a variable because the view on the next line points into it.
    const std::string own = IndexName(file.Descriptor(i));
    const std::string_view have = trimmed ? TrimBlanks(own) : std::string_view(own);
    if (CompareTextIgnoreCase(have, wanted) == 0) return i;
  }
  return -1;
}

void TOVDBCursor::SetIndexName(std::string_view name) {
  if (remote_) return RemoteSetIndexName(name);
  // Physical order is excluded since it is not one of the named indexes; the search then runs even
  // if the name is that of the index used before.
  if (activeIndex_ != kPhysicalOrder && CompareTextIgnoreCase(tree_->ActiveIndex().Name, name) == 0) return;
  const int n = FindIndexByName(name, false);
  if (n < 0) Raise(OVDB_INVALIDINDEXNAME, name);
  SwitchToIndexNumber(n);
}

void TOVDBCursor::SetSecondaryIndexCount(int n) { Table().IndexFile().SetSecondaryIndexCount(n); }

bool TOVDBCursor::UsesDefaultPrimaryIndex() const { return Table().IndexFile().PrimaryIsDefault(); }

int32_t TOVDBCursor::GetBookmarkSize() const {
  if (activeIndex_ == kPhysicalOrder) return 4;
  // A remote cursor takes the length from the table's descriptor instead of the tree, and gets 0
  // when the active number lies outside the descriptors.
  if (remote_) return activeIndex_ >= 0 && activeIndex_ < kIndexCount ? TableIndexFile().Descriptor(activeIndex_).KeyLength : 0;
  return tree_->ActiveIndex().KeyLength;
}

// The key is built for the active index, so callers select that index first and supply room for
// its KeyLength bytes. With no valid index active the buffer is left untouched.
void TOVDBCursor::BuildKey(const uint8_t* record, uint8_t* key) {
  SettleCurrentHashOf(record);
  const TOVDBIndexFile& file = TableIndexFile();
  if (activeIndex_ < 0 || activeIndex_ >= kIndexCount) return;
  const TOVDBIndexDescriptor& d = file.Descriptor(activeIndex_);
  const int32_t kl = d.KeyLength;
  const bool unique = d.Unique != 0;
  // Null fields rely on this: they write only a zero flag, so their value bytes must be equal in
  // every key and free of remains from the previous one.
  std::memset(key, 0, static_cast<size_t>(kl));
  // Field parts must stop where the RecordID begins. For a key that is not unique, with one field
  // of key size 4, KeyLength is 5 plus kRecordIdKeySize and end is 5.
  const int32_t end = unique ? kl : kl - kRecordIdKeySize;
  int32_t at = 0;
  for (int j = 0; j < std::min<int>(d.KeyFieldCount, kMaxKeyFields) && d.KeyFields[j] != 0; ++j) {
    const TOVDBFieldDescriptor* column = file.KeyColumn(d.KeyFields[j]);
    if (!column) RaiseIndexCorrupt();
    const int32_t size = FieldKeySize(*column);
    // Checks both sides before a byte is converted: the part must end before the RecordID, and the
    // field's flag and value must lie inside the record.
    if (at + 1 + size > end || column->Offset + 1 + column->StoredSize > recordSize_) RaiseIndexCorrupt();
    // A negative field number names a column without a null flag: it counts as present, and its
    // value starts at the offset itself and not one byte later.
    const bool pseudo = d.KeyFields[j] < 0;
    const bool present = pseudo || record[column->Offset] != 0;
    key[at] = present ? 1 : 0;
    if (present)
      FieldValueToKey(*column, record + column->Offset + (pseudo ? 0 : 1), key + at, d.CaseInsensitive != 0,
                      locale_);
    at += 1 + size;
  }
  // Gives records with equal field values distinct keys, and lets DeleteIndexKey name exactly one
  // of them.
  if (!unique && kl >= kRecordIdKeySize) Int32ToKey(GetRecordID(record), key + kl - kRecordIdKeySize);
}

// ---- Adding indexes ----

void TOVDBCursor::CheckIndexChange() const {
  if (!Exclusive) Raise(OVDB_NEEDEXCLACCESS);
  if (ReadOnly) Raise(OVDB_OSEACCES);
}

void TOVDBCursor::AddPrimaryIndex(const TOVDBIndexDescriptor& description, bool dropDuplicates, bool relayProgress,
                                  bool relayDataLost) {
  AddIndexCommon(description, true, dropDuplicates, relayProgress, relayDataLost);
}

void TOVDBCursor::AddIndex(const TOVDBIndexDescriptor& description, bool dropDuplicates, bool relayProgress,
                           bool relayDataLost) {
  AddIndexCommon(description, false, dropDuplicates, relayProgress, relayDataLost);
}

void TOVDBCursor::AddIndexCommon(TOVDBIndexDescriptor d, bool primary, bool dropDuplicates, bool relayProgress,
                                 bool relayDataLost) {
  // Comes before the access checks, so an open transaction is committed even if they then refuse
  // the change.
  if (!(ResultTable && !SourceOrder)) database_.CommitIfActive();
  CheckIndexChange();
  TOVDBIndexFile& file = TableIndexFile();
  const std::string name = primary ? std::string("Primary") : IndexName(d);
  int32_t length = 0;
  int count = 0;
  // The field list ends at the first 0 or at kMaxKeyFields. Each field costs its key size and a
  // flag byte: sizes 4 and 20 give 5 + 21 = 26.
  while (count < kMaxKeyFields && d.KeyFields[count] != 0) {
    const TOVDBFieldDescriptor* column = file.KeyColumn(d.KeyFields[count]);
    if (!column) Raise(OVDB_INVALIDKEY, name);
    length += FieldKeySize(*column) + 1;
    ++count;
  }
  // The limits apply to the field parts alone, as the RecordID is added afterwards. Only a primary
  // index may have no fields.
  if (length > kMaxKeyLength || length > GetUsableIndexPageSize() / 3 || (!primary && length <= 0))
    Raise(OVDB_INVALIDKEY, name);
  if (!primary && !d.Unique) length += kRecordIdKeySize;
  d.KeyLength = static_cast<uint16_t>(length);
  d.KeyFieldCount = static_cast<uint8_t>(count);
  if (remote_) return RemoteAddIndex(d, primary, relayProgress, relayDataLost);

  const int remembered = activeIndex_;
  // Must precede the first change to the index file, because both a raised error and a stopped
  // build return to this copy.
  BackupIndexFile();
  bool continueOn = true;
  try {
    int newIndex = kPrimaryIndex;
    if (primary) {
      // The default primary index's pages go back to the free list.
      if (file.PrimaryIsDefault() && file.GetRootPage(kPrimaryIndex) != 0) {
        // Forces the load, so that the tree works on the primary index while its pages are freed.
        activeIndex_ = kNoIndexLoaded;
        SelectIndex(kPrimaryIndex);
        FreeIndexPages(file.GetRootPage(kPrimaryIndex));
        file.SetRootPage(kPrimaryIndex, 0);
      }
      file.AddPrimaryIndex(d);
    } else {
      file.AddIndex(d);
      // A new index is the last one, so the numbers of the existing indexes do not shift.
      newIndex = file.SecondaryIndexCount();
    }
    activeIndex_ = kNoIndexLoaded;
    if (GetTotalRecordCount() > 0) {
      SelectIndex(newIndex);
      const bool unique = primary || d.Unique;
      const int32_t physical = GetPhysicalRecordCount();
      const uint16_t step = GetProgressStepPercent();
      int last = 0;
      // Set through DoDataLost. From then on rows that violate the key are dropped without another
      // question.
      bool stopAsking = false;
      std::vector<uint8_t> record(recordSize_);
      std::vector<uint8_t> key(kKeyBufferSize);
      // Rows to drop are dropped once the build has run to its end: a build
      // stopped later restores the index file, and the data file must then
      // still hold every row its keys name.
      std::vector<int32_t> drops;
      for (int32_t i = 1; i <= physical && continueOn; ++i) {
        TOVDBBuffer* b = nullptr;
        while (!GetRecordSlot(i, true, false, b, kDirectionForward)) {
        }
        // Copied so that the slot can be released before the key work starts.
        std::memcpy(record.data(), b->Data(), std::min<size_t>(record.size(), static_cast<size_t>(b->DataSize())));
        ReleaseRecordSlot(b);
        if (record[kRecordStatus] != kRecordDeleted) {
          try {
            BuildKey(record.data(), key.data());
            // The first row with a key keeps it. If rows 3 and 7 have the same key, 3 is inserted
            // and 7 is noted for dropping, or reported as a violation when dropDuplicates is off.
            if (unique && tree_->IndexKeyExists(key.data())) {
              if (dropDuplicates)
                drops.push_back(i);
              else
                tree_->RaiseDuplicateKey();
            } else {
              tree_->InsertIndexKey(key.data(), i);
            }
          } catch (const EOVDBEngineError& e) {
            if (e.Code() == OVDB_KEYVIOL) {
              if (stopAsking) {
                drops.push_back(i);
              } else {
                // Continuing gives up the row; clearing continueOn ends the scan and leads to the
                // restore below.
                DoDataLost(dlKeyViolation, e.Context().IndexName, continueOn, stopAsking);
                if (continueOn) drops.push_back(i);
              }
            } else if (!stopAsking) {
              DoDataLost(dlUnknown, "", continueOn, stopAsking);
            }
          } catch (const std::exception&) {
            DoDataLost(dlUnknown, "", continueOn, stopAsking);
          }
          // The calls above may have left another index selected, and the next key must be built
          // for and inserted into the new one.
          if (activeIndex_ != newIndex) SelectIndex(newIndex);
        }
        if (!continueOn) break;
        const int p = static_cast<int>(static_cast<int64_t>(i) * 100 / physical);
        // With a step of 5 and 200 slots the first report comes at slot 10, the next at 20.
        if (p >= last + step) {
          DoProgress(static_cast<uint16_t>(p));
          last = p;
        }
      }
      if (continueOn) {
        for (const int32_t i : drops) DropRecordAfterKeyViolation(i, newIndex);
        if (last != 100) DoProgress(100);
      }
    }
  } catch (...) {
    // The copy is restored before an index is selected again, so that the descriptor loaded is the
    // old one.
    FinishIndexBackup(false);
    activeIndex_ = kNoIndexLoaded;
    SelectIndex(remembered == kNoIndexLoaded ? kPrimaryIndex : std::min(remembered, kPhysicalOrder));
    throw;
  }
  // A build stopped through DoDataLost ends here with the old index file restored and no error
  // raised.
  FinishIndexBackup(continueOn);
  activeIndex_ = kNoIndexLoaded;
  const int back = remembered == kPhysicalOrder || remembered <= GetSecondaryIndexCount() ? remembered : 0;
  SelectIndex(back);
  UpdateSetNavigation();
  RefreshRangeAndFilters();
  SetToBegin();
}

// ---- Removing indexes ----

void TOVDBCursor::DeleteIndex(std::string_view name) {
  CheckIndexChange();
  const int n = FindIndexByName(name, true);
  if (n < 0) Raise(OVDB_INVALIDINDEXNAME, name);
  if (remote_) return RemoteDeleteIndex(REQUEST_DELETEINDEX, name);
  tree_->RangeOff();
  RemoveIndex(n, true, true);
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(kPrimaryIndex);
  UpdateSetNavigation();
  RefreshRangeAndFilters();
  SetToBegin();
}

void TOVDBCursor::DeleteAllIndexes() {
  CheckIndexChange();
  if (remote_) return RemoteDeleteIndex(REQUEST_DELETEALLINDEXES, {});
  tree_->RangeOff();
  // Downwards, because a removal lowers the numbers of the indexes behind it. The primary index
  // comes last, so its rebuild happens once.
  for (int n = GetSecondaryIndexCount(); n >= 0; --n) RemoveIndex(n, true, true);
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(kPrimaryIndex);
  UpdateSetNavigation();
  RefreshRangeAndFilters();
  SetToBegin();
}

// With remove set, higher indexes move down one number. A number outside the existing indexes is
// ignored.
void TOVDBCursor::RemoveIndex(int n, bool rebuild, bool remove) {
  TOVDBIndexFile& file = Table().IndexFile();
  if (n < 0 || n > file.SecondaryIndexCount()) return;
  const bool wasDefault = file.PrimaryIsDefault();
  // The default primary index stays as it is: taking it out would leave
  // the table's records without keys.
  if (n == kPrimaryIndex && wasDefault) return;
  const int remembered = activeIndex_;
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(n);
  // Pages go before the descriptor, since their root is found through it. A root of 0 means that
  // there is no tree to free.
  if (const int32_t root = file.GetRootPage(n); root != 0) FreeIndexPages(root);
  file.DeleteIndex(n, remove);
  activeIndex_ = kNoIndexLoaded;
  // With its tree gone, the primary index has no keys, so the records must be entered again under
  // the key that now applies.
  if (n == kPrimaryIndex && rebuild) {
    SelectIndex(kPrimaryIndex);
    RebuildPrimaryKeys();
    activeIndex_ = kNoIndexLoaded;
  }
  Table().MarkHeadersDirty(true, true, false);
  int back = remembered;
  if (back != kPhysicalOrder && (back == n || back > file.SecondaryIndexCount() || back == kNoIndexLoaded))
    back = kPrimaryIndex;
  else if (back != kPhysicalOrder && remove && back > n)
    --back;
  SelectIndex(back);
}

void TOVDBCursor::FreeIndexPages(int32_t page) {
  // Pages of the subtree, children before their parent; the walk is bounded
  // by the depth of a tree and the pages of the file.
  struct TFrame {
    int32_t Page;
    std::vector<int32_t> Children;
    // Index of the child to enter next; once it reaches the end of Children, the page itself is
    // freed.
    size_t Next = 0;
  };
  std::vector<TFrame> stack;
  int32_t visited = 0;
  auto enter = [&](int32_t number) {
    // Damaged pointers that form a cycle raise here instead of keeping the walk going forever.
    if (++visited > GetIndexPageCount() || stack.size() >= static_cast<size_t>(kMaxTreeDepth)) RaiseIndexCorrupt();
    TOVDBPage* p = nullptr;
    while (!tree_->GetIndexPage(number, p)) {
    }
    TFrame f{number, {}, 0};
    if (p->IsBranch())
      for (int32_t k = 1; k <= p->KeyCount(); ++k) f.Children.push_back(p->GetKeyPointer(k));
    // The child numbers have been copied, so the page need not be held while its subtree is
    // walked.
    tree_->ReleaseIndexPage(p);
    stack.push_back(std::move(f));
  };
  enter(page);
  while (!stack.empty()) {
    // Valid only until enter pushes a frame, which may move the stack; the loop therefore fetches
    // it anew each time. A root 10 with leaves 11 and 12 is freed in the order 11, 12, 10.
    TFrame& top = stack.back();
    if (top.Next < top.Children.size()) {
      enter(top.Children[top.Next++]);
      continue;
    }
    TOVDBPage* p = nullptr;
    while (!tree_->GetIndexPage(top.Page, p)) {
    }
    tree_->FreeIndexPage(p);
    tree_->ReleaseIndexPage(p);
    stack.pop_back();
  }
}

// Expects an empty primary tree, as RemoveIndex leaves it, since keys are only inserted.
void TOVDBCursor::RebuildPrimaryKeys() {
  const int remembered = activeIndex_;
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(kPrimaryIndex);
  // The count is rebuilt along with the keys: each slot that is not deleted adds one.
  SetTotalRecordCount(0);
  const int32_t physical = GetPhysicalRecordCount();
  std::vector<uint8_t> record(recordSize_);
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int32_t i = 1; i <= physical; ++i) {
    TOVDBBuffer* b = nullptr;
    while (!GetRecordSlot(i, true, false, b, kDirectionForward)) {
    }
    std::memcpy(record.data(), b->Data(), std::min<size_t>(record.size(), static_cast<size_t>(b->DataSize())));
    ReleaseRecordSlot(b);
    if (record[kRecordStatus] == kRecordDeleted) continue;
    IncTotalRecordCount();
    BuildKey(record.data(), key.data());
    tree_->InsertIndexKey(key.data(), i);
  }
  // Makes the following SelectIndex reload even when the primary index was active before.
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(remembered == kNoIndexLoaded ? kPrimaryIndex : remembered);
}

// ---- Alter-table routines ----

void TOVDBCursor::BackupIndexFile() {
  Table().SaveIndexCopy(Table().Database());
  indexBackupActive_ = true;
}

void TOVDBCursor::FinishIndexBackup(bool keep, bool keepCopy) {
  if (!indexBackupActive_) return;
  // Cleared before the work, so a second call does nothing, even after a failed restore. keepCopy
  // matters only when the new state is kept.
  indexBackupActive_ = false;
  if (keep) {
    Table().RestoreIndexCopy(Table().Database(), true, !keepCopy);
    return;
  }
  Table().RestoreIndexCopy(Table().Database(), false, true);
  // The restored headers are the current ones: written only when changed.
  Table().FlushBuffers({});
}

void TOVDBCursor::DropRecordAfterKeyViolation(int32_t recordNumber, int newIndex) {
  // Every index that already holds the record's key loses it: the older
  // ones of a new secondary index, the secondary ones of a new primary.
  std::vector<int> holders;
  // The new index is not listed, because the violating row never got a key in it. For new index 3
  // the holders are 0, 1 and 2.
  if (newIndex == kPrimaryIndex)
    for (int j = 1; j <= GetSecondaryIndexCount(); ++j) holders.push_back(j);
  else
    for (int j = 0; j < newIndex; ++j) holders.push_back(j);
  DropRecordFromIndexes(recordNumber, holders, true);
}

// The order matters: the keys are computed from the stored record, and its blobs and words are
// found through it, so the slot is freed last.
void TOVDBCursor::DropRecordFromIndexes(int32_t recordNumber, const std::vector<int>& holders, bool wordsHeld) {
  std::vector<uint8_t> record(recordSize_);
  TOVDBBuffer* b = nullptr;
  while (!GetRecordSlot(recordNumber, false, false, b, kDirectionNone)) {
  }
  std::memcpy(record.data(), b->Data(), std::min<size_t>(record.size(), static_cast<size_t>(b->DataSize())));
  ReleaseRecordSlot(b);
  const int remembered = activeIndex_;
  std::vector<uint8_t> key(kKeyBufferSize);
  for (int j : holders) {
    // Forces a load for each holder, as BuildKey and DeleteIndexKey both depend on the selected
    // index.
    activeIndex_ = kNoIndexLoaded;
    SelectIndex(j);
    BuildKey(record.data(), key.data());
    tree_->DeleteIndexKey(key.data());
  }
  DecTotalRecordCount();
  // The slot was released during the key work and is fetched again, this time to be changed.
  while (!GetRecordSlot(recordNumber, false, false, b, kDirectionNone)) {
  }
  RemoveRecordBlobsAndWords(b->Data(), recordNumber, wordsHeld);
  FreeRecordSlot(*b);
  ReleaseRecordSlot(b);
  activeIndex_ = kNoIndexLoaded;
  SelectIndex(remembered == kNoIndexLoaded ? kPrimaryIndex : remembered);
}

// ---- Result codes ----

void TOVDBCursor::CheckResult(uint16_t code, std::string_view text) {
  if (code == 0) return;
  TOVDBErrorContext context;
  context.RemoteAddress = "";
  context.Message = std::string(text);
  context.TableName = GetMessageTableName();
  context.DatabaseName = database_.GetDatabaseName();
  GetEngineManager()->RaiseError(code, context);
}

}  // namespace ov::dbengine
