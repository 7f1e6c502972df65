// Moving through the table: the internal movement routines (first, last,
// by a count, re-finding the position after a change), reading the record
// at the position and settling on one that passes, the record numbers and
// counts of the active order, and the record set without filters.
//
// In index order the position is a key of the active index (a copy of its
// leaf page and a slot, index_tree.h); in physical order it is a record
// number, and the walk follows the record set: every live record, or what
// the range and filters leave. BOF and EOF: (false, false) on a record,
// (true, false) on the first, (false, true) on the last, (true, true) no
// current record.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

// ---- Numbers and counts ----

int32_t TOVDBCursor::GetRecordNumber() const {
  if (remote_) return remote_->RecordNumber;
  if (!tree_ || GetRecordCount() == 0) return 0;
  if (activeIndex_ == kPhysicalOrder) {
    // The members of the record set up to the current record.
    if (physicalRecordNumber_ <= 0) return 0;
    const_cast<TOVDBCursor*>(this)->EnsureRecordSet();
    int32_t n = physicalRecordNumber_ + 1;
    int32_t passed = 0;
    tree_->Position.RecordBitmap.SkipBackward(n, passed, INT_MAX);
    return tree_->Position.RecordBitmap.IsSet(physicalRecordNumber_) ? passed : 0;
  }
  if (listStep_) const_cast<TOVDBCursor*>(this)->PlaceListStep();
  const TOVDBCursorPosition& p = tree_->Position;
  return p.RecordNumber > 0 ? p.RecordNumber - p.RangeFirst + 1 : 0;
}

int32_t TOVDBCursor::GetPhysicalRecordNumber() const {
  if (remote_) return remote_->PhysicalRecordNumber;
  if (!tree_ || GetRecordCount() == 0) return 0;
  if (activeIndex_ == kPhysicalOrder) return physicalRecordNumber_;
  if (listStep_) return listRecord_;
  const TOVDBCursorPosition& p = tree_->Position;
  if (p.KeySlot < 1 || p.KeySlot > p.PageBuffer->KeyCount()) return 0;
  return p.PageBuffer->GetKeyPointer(p.KeySlot);
}

int32_t TOVDBCursor::GetRecordCount() const {
  if (remote_) return remote_->RemoteRecordCount;
  if (!tree_) return 0;
  const TOVDBCursorPosition& p = tree_->Position;
  if (p.BitmapNavigation) return filteredCount_;
  if (p.RangeFirst <= 0 || p.RangeLast <= 0) return 0;
  return std::max(p.RangeLast - p.RangeFirst + 1, 0);
}

void TOVDBCursor::SetTotalRecordCount(int32_t n) { Data().SetRecordCount(n); }

void TOVDBCursor::IncTotalRecordCount() { Data().IncRecordCount(); }

void TOVDBCursor::DecTotalRecordCount() { Data().DecRecordCount(); }

const uint8_t* TOVDBCursor::CurrentRecord() const {
  if (remote_) return remote_->Record.empty() ? nullptr : remote_->Record.data();
  SettleCurrentHash();
  return records_[0] ? records_[0]->Data() : nullptr;
}

// ---- The record set ----

// The set is read only where physical order walks it without a filter: an
// active filter's set replaces it (CombineFilterSets), so a statement that
// counts through its filters never reads the table for it.
void TOVDBCursor::RebuildRecordSet() {
  TOVDBSparseBitmap& set = tree_->Position.RecordBitmap;
  set.Clear();
  set.Size = GetPhysicalRecordCount();
  recordSetDue_ = true;
}

bool TOVDBCursor::RecordSetDue() const {
  return recordSetDue_ && tree_ && activeIndex_ == kPhysicalOrder && tree_->Position.BitmapNavigation &&
         std::none_of(filters_.begin(), filters_.end(), [](const auto& f) { return f->Active(); });
}

void TOVDBCursor::EnsureRecordSet() {
  if (!RecordSetDue()) return;
  // Outside a read bracket the scan's read lock must not outlive the call.
  if (readBrackets_ == 0)
    InReadBracket([&] {
      if (RecordSetDue()) BuildRecordSet();
    });
  else
    BuildRecordSet();
}

// Physical order: every live record of the data file as it is now, read
// past the cache a window at a time (cached slots from their buffers, which
// may hold changes not yet written), so that the cache neither fills with
// the slots nor pays for their upkeep.
void TOVDBCursor::BuildRecordSet() {
  TOVDBSparseBitmap& set = tree_->Position.RecordBitmap;
  set.Clear();
  const int32_t physical = GetPhysicalRecordCount();
  set.Size = physical;
  recordSetDue_ = false;
  if (GetTotalRecordCount() == 0) return;
  // A scan that fails leaves the set due.
  struct TDue {
    bool& due;
    bool done = false;
    ~TDue() {
      if (!done) due = true;
    }
  } due{recordSetDue_};
  struct TRebuilding {
    bool& on;
    explicit TRebuilding(bool& flag) : on(flag) { on = true; }
    ~TRebuilding() { on = false; }
  } rebuilding(rebuildingRecordSet_);
  TOVDBDataFile& data = Data();
  TOVDBUnitScan scan(data, this, std::max(kScanWindowBytes / std::max(data.BufferDiskSize(), 1), 1));
  // What fits of the file stays in the cache's free room for the next scan.
  scan.HoldWindows(true);
  std::vector<int32_t> deleted;
  for (int32_t i = 1; i <= physical; ++i) {
    if (i > data.BufferCount()) data.RaiseBuffersCorrupt();
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    // A read that met another's change is asked again, as a cache read is.
    while (!scan.Read(i, bytes, size)) {
    }
    if (bytes[kRecordStatus] == kRecordDeleted) deleted.push_back(i);
  }
  set.IncludeAll();
  for (const int32_t n : deleted) set.Exclude(n);
  rangeSet_.Assign(set);
  due.done = true;
}

void TOVDBCursor::RefreshRangeAndFilters() {
  tree_->ComputeRangeBounds();
  if (tree_->Position.BitmapNavigation) {
    if (activeIndex_ == kPhysicalOrder) RebuildRecordSet();
    BuildRangeBitmap();
    EvaluateAllFilters();
    CombineFilterSets();
  }
  BuildFilterKeyList();
}

bool TOVDBCursor::InRangeKeys(const uint8_t* record) {
  const TOVDBCursorPosition& p = tree_->Position;
  std::vector<uint8_t> key(kKeyBufferSize);
  BuildKey(record, key.data());
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  return tree_->CompareKeys(key.data(), p.RangeStartKey.data(), kl) >= 0 &&
         tree_->CompareKeys(key.data(), p.RangeEndKey.data(), kl) <= 0;
}

bool TOVDBCursor::FilterRecordChanged(int32_t recordNumber, const uint8_t* record) {
  TOVDBCursorPosition& p = tree_->Position;
  const bool deleted = record[kRecordStatus] == kRecordDeleted;
  if (deleted) {
    // A slot freed under the cursor is no record, in physical order too.
    rangeSet_.Exclude(recordNumber);
    if (p.BitmapNavigation || activeIndex_ == kPhysicalOrder) p.RecordBitmap.Exclude(recordNumber);
    for (auto& f : filters_)
      if (f->Active()) f->ExcludeRecord(recordNumber);
    return false;
  }
  bool visible = true;
  if (p.RangeActive && activeIndex_ != kPhysicalOrder) {
    visible = InRangeKeys(record);
    if (p.BitmapNavigation) {
      if (visible) {
        rangeSet_.Include(recordNumber);
      } else {
        rangeSet_.Exclude(recordNumber);
        p.RecordBitmap.Exclude(recordNumber);
      }
    }
  }
  if (!p.BitmapNavigation || GetTotalRecordCount() == 0) return visible;
  bool filtered = false;
  for (auto& f : filters_) {
    if (!f->Active()) continue;
    filtered = true;
    visible = f->RecordMatches(recordNumber, record) && visible;
  }
  if (filtered) {
    // The set follows the record's new state, and the count with it.
    const bool was = p.RecordBitmap.IsSet(recordNumber);
    if (visible && !was) {
      p.RecordBitmap.Include(recordNumber);
      ++filteredCount_;
    } else if (!visible && was) {
      p.RecordBitmap.Exclude(recordNumber);
      if (filteredCount_ > 0) --filteredCount_;
    }
  }
  return visible;
}

void TOVDBCursor::UpdateRecordInFilters(int32_t recordNumber, const uint8_t* record) {
  TOVDBCursorPosition& p = tree_->Position;
  if (!p.BitmapNavigation || GetTotalRecordCount() == 0) return;
  if (!p.RangeActive || activeIndex_ == kPhysicalOrder)
    rangeSet_.Include(recordNumber);
  else if (InRangeKeys(record))
    rangeSet_.Include(recordNumber);
  else
    rangeSet_.Exclude(recordNumber);
  for (auto& f : filters_)
    if (f->Active()) f->UpdateRecord(recordNumber, record);
}

void TOVDBCursor::FilterRecordDeleted(int32_t recordNumber) {
  TOVDBCursorPosition& p = tree_->Position;
  if (!p.BitmapNavigation) return;
  rangeSet_.Exclude(recordNumber);
  p.RecordBitmap.Exclude(recordNumber);
  for (auto& f : filters_)
    if (f->Active()) f->ExcludeRecord(recordNumber);
  if (filteredCount_ > 0) --filteredCount_;
}

void TOVDBCursor::SetRange(const uint8_t* startKey, const uint8_t* endKey) { SetRange(true, startKey, 0, endKey, 0); }

void TOVDBCursor::ResetRange() {
  if (remote_) {
    RemoteStateCall(REQUEST_RESETRANGE, true);
    remote_->RangeActive = false;
    return;
  }
  InReadBracket([&] {
    tree_->RangeOff();
    RefreshRangeAndFilters();
    Reposition();
  });
}

// ---- The filter key list ----

const TOVDBFilterKeyList* TOVDBCursor::NavigationKeyList() const {
  const TOVDBCursorPosition& p = tree_->Position;
  const TOVDBFilterKeyList* list = p.FilterKeys;
  if (!list || !p.BitmapNavigation || activeIndex_ == kPhysicalOrder) return nullptr;
  return list->IndexNumber() == activeIndex_ && list->Count() > 0 ? list : nullptr;
}

void TOVDBCursor::PositionInKeyList(int32_t at) {
  listStep_ = false;
  for (int attempt = 0;; ++attempt) {
    const TOVDBFilterKeyList* list = NavigationKeyList();
    if (!list) return;
    const int32_t entry = std::clamp(at, 0, list->Count() - 1);
    if (tree_->PositionOnKey(list->Key(entry + 1))) return;
    // A key built from a record of the set that the index does not hold,
    // even in a list made afresh: a walk would stay where it is for ever.
    if (attempt > 0) RaiseIndexCorrupt();
    // A key the index no longer holds: the list again from the record set.
    BuildFilterKeyList();
  }
}

// The entry of the key, or where it would go (its found flag clear).
// Hint: the entry a move last reached, taken when it still holds the key
// and the entry before it is lower.
static int32_t PlaceInKeyList(const TOVDBIndexTree& tree, const TOVDBFilterKeyList& list, const uint8_t* key,
                              bool& found, int32_t hint) {
  found = false;
  if (!key) return 0;
  const int32_t kl = tree.ActiveIndex().KeyLength;
  if (hint >= 0 && hint < list.Count() && tree.CompareKeys(list.Key(hint + 1), key, kl) == 0 &&
      (hint == 0 || tree.CompareKeys(list.Key(hint), key, kl) < 0)) {
    found = true;
    return hint;
  }
  // The first entry not below the key, by halving.
  int32_t at = 0;
  for (int32_t high = list.Count(); at < high;) {
    const int32_t middle = at + (high - at) / 2;
    if (tree.CompareKeys(list.Key(middle + 1), key, kl) < 0)
      at = middle + 1;
    else
      high = middle;
  }
  found = at < list.Count() && tree.CompareKeys(list.Key(at + 1), key, kl) == 0;
  return at;
}

const uint8_t* TOVDBCursor::CurrentPositionKey() const {
  return listStep_ ? listKey_.data() : tree_->GetCurrentKey();
}

void TOVDBCursor::PlaceListStep() {
  if (!listStep_ || !tree_) return;
  // The read bracket's start places it, under the read lock.
  if (readBrackets_ == 0) return InReadBracket([] {});
  TOVDBCursorPosition& p = tree_->Position;
  const bool bof = p.BOF, eof = p.EOF_;
  // The entry as the step would have searched it; a key that a change of
  // this session took out of the list since, where it would be.
  bool found = false;
  const TOVDBFilterKeyList* list = NavigationKeyList();
  const int32_t entry = list ? PlaceInKeyList(*tree_, *list, listKey_.data(), found, keyListHint_) : 0;
  listStep_ = false;
  if (found)
    PositionInKeyList(entry);
  else
    tree_->PositionOnKey(listKey_.data());
  listSteps_ = false;
  if (p.PageBuffer->KeyCount() == 0) return ResetPosition();
  p.BOF = bof;
  p.EOF_ = eof;
}

// ---- Movement routines ----

void TOVDBCursor::ResetPosition() {
  listStep_ = false;
  TOVDBCursorPosition& p = tree_->Position;
  p.PageBuffer->Clear(activeIndex_ == kNoIndexLoaded ? kPhysicalOrder : activeIndex_);
  tree_->ForgetCopyStamp();
  p.KeySlot = 0;
  p.RecordNumber = 0;
  p.RangeFirst = p.RangeLast = 0;
  filteredCount_ = 0;
  p.BOF = p.EOF_ = true;
  physicalRecordNumber_ = 0;
}

void TOVDBCursor::MoveToFirst() {
  listStep_ = false;
  if (GetRecordCount() == 0) {
    ResetPosition();
    return;
  }
  TOVDBCursorPosition& p = tree_->Position;
  if (activeIndex_ == kPhysicalOrder) {
    EnsureRecordSet();
    int32_t n = 0;
    if (!p.RecordBitmap.FindNext(n)) {
      ResetPosition();
      return;
    }
    p.BOF = p.EOF_ = false;
    p.RecordNumber = 0;
    physicalRecordNumber_ = n;
    return;
  }
  if (NavigationKeyList()) {
    PositionInKeyList(0);
    if (p.PageBuffer->KeyCount() == 0) {
      ResetPosition();
      return;
    }
    p.BOF = p.EOF_ = false;
    return;
  }
  // The first key not below the lowest key there is (or the range start);
  // on a descending field the lowest key is not made of zero bytes. Key
  // buffers of a move live on the stack: a move is made per execution.
  std::array<uint8_t, kKeyBufferSize> lowest{};
  SetLowestKey(lowest.data());
  tree_->FindKeyPosition(lowest.data(), true, false);
  if (p.PageBuffer->KeyCount() == 0) {
    ResetPosition();
    return;
  }
  p.BOF = p.EOF_ = false;
}

void TOVDBCursor::MoveToLast() {
  listStep_ = false;
  if (GetRecordCount() == 0) {
    ResetPosition();
    return;
  }
  TOVDBCursorPosition& p = tree_->Position;
  if (activeIndex_ == kPhysicalOrder) {
    EnsureRecordSet();
    int32_t n = GetPhysicalRecordCount() + 1;
    if (!p.RecordBitmap.FindPrior(n)) {
      ResetPosition();
      return;
    }
    p.BOF = p.EOF_ = false;
    p.RecordNumber = 0;
    physicalRecordNumber_ = n;
    return;
  }
  if (NavigationKeyList()) {
    PositionInKeyList(INT32_MAX);
  } else {
    std::array<uint8_t, kKeyBufferSize> highest;
    highest.fill(0xFF);
    SetHighestKey(highest.data());
    tree_->FindKeyPosition(highest.data(), true, false);
  }
  if (p.PageBuffer->KeyCount() == 0 || (p.BOF && p.EOF_)) {
    ResetPosition();
    return;
  }
  p.BOF = p.EOF_ = false;
}

void TOVDBCursor::MoveBy(int32_t n) {
  if (n == 0) return;
  TOVDBCursorPosition& p = tree_->Position;
  const bool forward = n > 0;
  const int32_t steps = forward ? n : -n;
  if (activeIndex_ == kPhysicalOrder) {
    EnsureRecordSet();
    const TOVDBSparseBitmap& set = p.RecordBitmap;
    int32_t at = physicalRecordNumber_;
    int32_t passed = 0;
    bool reached = false;
    if (forward && steps == 1) {
      // The next member, found from the leaf of the last one.
      reached = set.FindNext(at);
      passed = reached ? 1 : 0;
    } else if (forward ? at < set.Size : at > 0) {
      reached = forward ? set.SkipForward(at, passed, steps) : set.SkipBackward(at, passed, steps);
    }
    if (passed > 0) physicalRecordNumber_ = at;
    p.RecordNumber = 0;
    p.BOF = !reached && !forward;
    p.EOF_ = !reached && forward;
    return;
  }
  // A list place without the list (gone since the last step): on the index.
  if (listStep_ && !NavigationKeyList()) PlaceListStep();
  if (!listStep_ && p.PageBuffer->KeyCount() == 0) {
    ResetPosition();
    return;
  }
  if (const TOVDBFilterKeyList* list = NavigationKeyList()) {
    // From the current key's entry (or the gap where it would be) by N
    // entries, held at the list's ends.
    bool found = false;
    const int64_t place = PlaceInKeyList(*tree_, *list, CurrentPositionKey(), found, keyListHint_);
    const int64_t count = list->Count();
    const int64_t target = place + n - (found || !forward ? 0 : 1);
    const int32_t entry = static_cast<int32_t>(std::clamp<int64_t>(target, 0, count - 1));
    // A step of a read keeps its place on the cursor's own list, whose
    // entries name their records: no leaf is read for it.
    if (stepping_ && listSteps_ && list == filterKeys_.get()) {
      if (const int32_t record = filterKeys_->Record(entry + 1); record > 0) {
        std::memcpy(listKey_.data(), list->Key(entry + 1), static_cast<size_t>(filterKeys_->KeyLength()));
        listRecord_ = record;
        listStep_ = true;
        keyListHint_ = entry;
        p.BOF = target < 0;
        p.EOF_ = target >= count;
        return;
      }
    }
    // From a list step's place the leaf copy is older than the place.
    const bool fromListStep = listStep_;
    listStep_ = false;
    // The entry's key on the leaf the position stands on is where a descent
    // would end while that leaf is as the cache holds it; so is the key on
    // its neighbour, tried when the list holds a key or more per leaf.
    const uint8_t* key = list->Key(entry + 1);
    const bool ahead = entry > place;
    const bool dense = static_cast<int64_t>(list->Count()) * p.PageBuffer->KeyCount() >= GetTotalRecordCount();
    if (fromListStep || !found || entry == place ||
        (!tree_->StepToKeyOnCopy(key, ahead) && !(dense && std::abs(entry - place) == 1 &&
                                                  tree_->StepToKeyOnLinkedLeaf(key, ahead))))
      PositionInKeyList(entry);
    keyListHint_ = entry;
    p.BOF = target < 0;
    p.EOF_ = target >= count;
    return;
  }
  for (int attempt = 0;; ++attempt) {
    int32_t done = 0;
    TOVDBIndexTree::TStep s = TOVDBIndexTree::TStep::Moved;
    while (done < steps) {
      s = forward ? tree_->StepForward(true, true) : tree_->StepBackward(true, true);
      if (s != TOVDBIndexTree::TStep::Moved) break;
      ++done;
    }
    if (s == TOVDBIndexTree::TStep::Repeat) {
      // The index changed under the walk: find the current record again
      // and repeat the whole move from there.
      if (attempt > 64) RaiseIndexCorrupt();
      ResyncIndexPosition();
      if (p.BOF && p.EOF_) return;
      continue;
    }
    p.BOF = s == TOVDBIndexTree::TStep::End && !forward;
    p.EOF_ = s == TOVDBIndexTree::TStep::End && forward;
    return;
  }
}

void TOVDBCursor::ResyncPhysicalPosition() {
  const TOVDBSparseBitmap& set = tree_->Position.RecordBitmap;
  if (GetRecordCount() == 0) {
    ResetPosition();
    return;
  }
  if (RecordSetDue() && physicalRecordNumber_ <= GetPhysicalRecordCount()) {
    // Without the set every slot is taken as a member: a deleted one fails
    // the settling step, whose move reads the set.
    physicalRecordNumber_ = std::max(physicalRecordNumber_, 1);
    tree_->Position.BOF = tree_->Position.EOF_ = false;
    return;
  }
  EnsureRecordSet();
  int32_t n = physicalRecordNumber_ - 1;
  if (n < 0) n = 0;
  if (!set.FindNext(n)) {
    n = physicalRecordNumber_;
    if (!set.FindPrior(n)) {
      ResetPosition();
      return;
    }
  }
  physicalRecordNumber_ = n;
  tree_->Position.BOF = tree_->Position.EOF_ = false;
}

void TOVDBCursor::ResyncIndexPosition() {
  if (GetRecordCount() == 0) {
    ResetPosition();
    return;
  }
  std::array<uint8_t, kKeyBufferSize> key{};
  BuildKey(records_[0]->Data(), key.data());
  // A change that left the record's key and the index as they were.
  if (tree_->PositionHoldsKey(key.data())) return;
  // A key list not read yet is not read for this: the index with the record
  // set gives the same position.
  TOVDBCursorPosition& p = tree_->Position;
  struct Hide {
    TOVDBCursorPosition& p;
    const TOVDBFilterKeyList* list;
    ~Hide() {
      if (list && !p.FilterKeys) p.FilterKeys = list;
    }
  } hide{p, filterKeys_ && !filterKeys_->Filled() && p.FilterKeys == filterKeys_.get() ? p.FilterKeys : nullptr};
  if (hide.list) p.FilterKeys = nullptr;
  tree_->FindKeyPosition(key.data(), true, true);
}

void TOVDBCursor::Reposition() {
  if (activeIndex_ == kPhysicalOrder)
    ResyncPhysicalPosition();
  else
    ResyncIndexPosition();
  ReadCurrentRecord(kDirectionNone);
  SettleOnPassingRecord(kDirectionForward);
}

// ---- Reading at the position ----

void TOVDBCursor::ReadCurrentRecord(int direction) {
  ReadRecordAtPosition(direction);
  if (!listStep_) return;
  // A freed record (or one not read) fails the settling step as it would
  // on the leaf. A live one that no longer builds the list's key (changed
  // since the list was read) is placed by the index, as a step without the
  // list's place is.
  const TOVDBBuffer& current = *records_[0];
  if (current.BufferNumber != listRecord_ || current.Data()[kRecordStatus] == kRecordDeleted) return;
  std::array<uint8_t, kKeyBufferSize> key;
  BuildKey(current.Data(), key.data());
  if (std::memcmp(key.data(), listKey_.data(), static_cast<size_t>(tree_->ActiveIndex().KeyLength)) == 0) return;
  TOVDBCursorPosition& p = tree_->Position;
  const bool bof = p.BOF, eof = p.EOF_;
  if (const TOVDBFilterKeyList* list = NavigationKeyList()) {
    bool found = false;
    PositionInKeyList(PlaceInKeyList(*tree_, *list, listKey_.data(), found, keyListHint_));
  } else {
    listStep_ = false;
    tree_->PositionOnKey(listKey_.data());
  }
  p.BOF = bof;
  p.EOF_ = eof;
  ReadRecordAtPosition(direction);
}

void TOVDBCursor::ReadRecordAtPosition(int direction) {
  TOVDBBuffer& current = *records_[0];
  const int32_t number = GetPhysicalRecordNumber();
  const TOVDBCursorPosition& p = tree_->Position;
  // A key in the leaf that names no record.
  if (number == 0 && activeIndex_ != kPhysicalOrder && p.KeySlot >= 1 && p.KeySlot <= p.PageBuffer->KeyCount() &&
      GetRecordCount() > 0)
    RaiseIndexCorrupt();
  if (number == 0) {
    std::memset(current.Data(), 0, static_cast<size_t>(current.DataSize()));
    current.BufferNumber = 0;
    ComputeColumns(current.Data());
    return;
  }
  // A record number from an index leaf that is not a slot of the data file.
  if (number < 0 || number > GetPhysicalRecordCount()) RaiseIndexCorrupt();
  // A cached record is read from the cache, without the change check of a
  // miss, as any other read (a walk's window holds the cached records it
  // met as their buffers).
  if (direction == kDirectionForward &&
      ((walk_ && &walk_->File() == &Data() && walk_->Holds(number)) || !Data().CachedBuffer(number))) {
    if (!ReadWalkedRecord(number, current) && !ReadWalkedRecord(number, current)) {
      std::memset(current.Data(), 0, static_cast<size_t>(current.DataSize()));
      current.BufferNumber = 0;
      return;
    }
    ComputeColumns(current.Data());
    return;
  }
  TOVDBBuffer* b = nullptr;
  if (!GetRecordSlot(number, direction != kDirectionNone, true, b, direction) &&
      !GetRecordSlot(number, direction != kDirectionNone, true, b, direction)) {
    std::memset(current.Data(), 0, static_cast<size_t>(current.DataSize()));
    current.BufferNumber = 0;
    return;
  }
  current.SetDataSize(recordSize_);
  std::memcpy(current.Data(), b->Data(), std::min<size_t>(recordSize_, static_cast<size_t>(b->DataSize())));
  current.BufferNumber = number;
  ReleaseRecordSlot(b);
  ComputeColumns(current.Data());
}

// A forward walk reads its records past the cache, a window of them per
// transfer, so the cache neither fills with them nor pays for their upkeep;
// whole windows stay in the cache's free room for the next walk or scan.
// An index walk whose next keys name records apart reads the records of
// the leaf's next keys (those of a filter's set) after one change check.
TOVDBUnitScan& TOVDBCursor::WalkScan() {
  TOVDBDataFile& data = Data();
  const int32_t window = std::max({data.DirtyReserve(), kScanWindowBytes / std::max(data.BufferDiskSize(), 1), 1});
  if (!walk_ || &walk_->File() != &data || walk_->WindowUnits() != window) {
    walk_ = std::make_unique<TOVDBUnitScan>(data, this, window);
    walk_->HoldWindows(true);
  }
  return *walk_;
}

bool TOVDBCursor::ReadWalkedRecord(int32_t number, TOVDBBuffer& current) {
  const int32_t window = WalkScan().WindowUnits();
  walkAhead_.clear();
  if (tree_ && tree_->Position.PageBuffer && activeIndex_ != kPhysicalOrder && !scanSet_ && !rebuildingRecordSet_ &&
      !walk_->Holds(number)) {
    const TOVDBCursorPosition& p = tree_->Position;
    const TOVDBPage& page = *p.PageBuffer;
    const int32_t keys = page.KeyCount();
    // A key list not read yet is not read for this.
    const TOVDBFilterKeyList* list =
        filterKeys_ && filterKeys_->Filled() && p.FilterKeys == filterKeys_.get() ? NavigationKeyList() : nullptr;
    bool listed = false;
    const int32_t entry = list ? PlaceInKeyList(*tree_, *list, CurrentPositionKey(), listed, keyListHint_) : 0;
    const bool onLeaf = listStep_ || (!page.IsBranch() && p.KeySlot >= 1 && p.KeySlot <= keys &&
                                      page.GetKeyPointer(p.KeySlot) == number);
    const bool onKey = !listStep_ && onLeaf && p.KeySlot < keys;
    if (onLeaf && listed) {
      // The records of the key list's next entries, across leaves, unless
      // the next lies close behind this one (a window serves both). A record
      // named wrongly is only read ahead: the walk asks by number.
      walkAhead_.push_back(number);
      for (int32_t e = entry + 2; e <= list->Count() && static_cast<int32_t>(walkAhead_.size()) < window; ++e)
        if (const int32_t r = filterKeys_->Record(e); r > 0) walkAhead_.push_back(r);
      if (walkAhead_.size() > 1 && walkAhead_[1] > number && walkAhead_[1] - number - 1 <= kFilterWindowGap)
        walkAhead_.clear();
    } else if (onKey && page.GetKeyPointer(p.KeySlot + 1) != number + 1) {
      for (int32_t j = p.KeySlot; j <= keys && static_cast<int32_t>(walkAhead_.size()) < window; ++j) {
        const int32_t r = page.GetKeyPointer(j);
        if (j == p.KeySlot || !p.BitmapNavigation || p.RecordBitmap.IsSet(r)) walkAhead_.push_back(r);
      }
    }
  }
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  struct TWalking {
    bool& on;
    explicit TWalking(bool& flag) : on(flag) { on = true; }
    ~TWalking() { on = false; }
  } walking(walkReading_);
  if (!walk_->Read(number, bytes, size, walkAhead_)) return false;
  current.SetDataSize(recordSize_);
  const size_t n = std::min<size_t>(recordSize_, static_cast<size_t>(std::max(size, 0)));
  std::memcpy(current.Data(), bytes, n);
  if (n < recordSize_) std::memset(current.Data() + n, 0, recordSize_ - n);
  if (!NoFreeChain && !keepSlotLinks_ && current.Data()[kRecordStatus] != kRecordDeleted)
    SetSlotLink(number, current.Data());
  current.BufferNumber = number;
  return true;
}

void TOVDBCursor::ReadPhysicalRecord(int32_t n, int32_t ahead) {
  TOVDBBuffer& current = *records_[0];
  if (n > 0 && n <= GetPhysicalRecordCount()) {
    InReadBracket([&] {
      physicalRecordNumber_ = n;
      TOVDBBuffer* b = nullptr;
      const bool window = ahead > 1;
      const int direction = window ? kDirectionForward : kDirectionNone;
      physicalReadAhead_ = ahead;
      struct TAheadReset {
        int32_t& ahead;
        ~TAheadReset() { ahead = 1; }
      } reset{physicalReadAhead_};
      if (GetRecordSlot(n, window, true, b, direction) || GetRecordSlot(n, window, true, b, direction)) {
        std::memcpy(current.Data(), b->Data(), std::min<size_t>(recordSize_, static_cast<size_t>(b->DataSize())));
        current.BufferNumber = n;
        ReleaseRecordSlot(b);
      }
      tree_->Position.BOF = tree_->Position.EOF_ = false;
    });
  } else {
    std::memset(current.Data(), 0, static_cast<size_t>(current.DataSize()));
    current.BufferNumber = 0;
  }
  ComputeColumns(current.Data());
}

bool TOVDBCursor::CurrentKeyMatches(const uint8_t* key, int32_t length) {
  std::vector<uint8_t> own(kKeyBufferSize);
  BuildKey(records_[0]->Data(), own.data());
  return std::memcmp(own.data(), key, static_cast<size_t>(std::min(length, kKeyBufferSize))) == 0;
}

bool TOVDBCursor::RecordPasses(int32_t recordNumber, const uint8_t* record) {
  if (recordNumber == 0) return false;
  SettleCurrentHashOf(record);
  return FilterRecordChanged(recordNumber, record);
}

void TOVDBCursor::SettleOnPassingRecord(int direction) {
  TOVDBCursorPosition& p = tree_->Position;
  auto passes = [&] { return RecordPasses(GetPhysicalRecordNumber(), records_[0]->Data()); };
  // Each loop ends: every step moves or sets the flag of its end.
  const bool backward = direction == kDirectionBackward;
  const int first = backward ? -1 : 1;
  const int firstRead = backward ? kDirectionBackward : direction;
  auto atEnd = [&](bool forwardEnd) { return forwardEnd ? p.EOF_ : p.BOF; };
  while (!atEnd(!backward)) {
    if (passes()) return;
    MoveBy(first);
    ReadCurrentRecord(firstRead);
  }
  while (!atEnd(backward)) {
    if (passes()) {
      if (backward)
        p.BOF = true;
      else
        p.EOF_ = true;
      return;
    }
    MoveBy(-first);
    ReadCurrentRecord(backward ? kDirectionForward : kDirectionBackward);
  }
  p.BOF = p.EOF_ = true;
}

void TOVDBCursor::GoToRecordNumber(int32_t n) {
  TOVDBCursorPosition& p = tree_->Position;
  if (activeIndex_ == kPhysicalOrder) {
    if (GetRecordCount() == 0) {
      ResetPosition();
      return;
    }
    EnsureRecordSet();
    p.BOF = p.EOF_ = false;
    p.RecordNumber = 0;
    physicalRecordNumber_ = 0;
    int32_t at = 0, passed = 0;
    const bool reached = n > 0 && p.RecordBitmap.SkipForward(at, passed, n);
    physicalRecordNumber_ = passed > 0 ? at : 0;
    if (!reached) p.EOF_ = true;
    if (physicalRecordNumber_ == 0) MoveToFirst();
    return;
  }
  if (GetRecordCount() == 0) {
    ResetPosition();
    return;
  }
  MoveToFirst();
  if (n < 1) {
    p.BOF = true;
    p.EOF_ = false;
    return;
  }
  if (n > GetRecordCount()) {
    MoveToLast();
    p.EOF_ = true;
    p.BOF = false;
    return;
  }
  if (tree_->ActiveIndex().NoKeyStatistics || p.BitmapNavigation) {
    // Without subtree counts, or with a record set, the keys are counted one by one.
    MoveBy(n - 1);
    return;
  }
  tree_->PositionOnRecordNumber(n);
  if (p.PageBuffer->KeyCount() == 0) ResetPosition();
}

void TOVDBCursor::GoToPhysicalRecordNumber(int32_t n) {
  if (activeIndex_ != kPhysicalOrder || n == 0) return;
  TOVDBCursorPosition& p = tree_->Position;
  p.BOF = p.EOF_ = false;
  p.RecordNumber = 0;
  if (n < 0) n = 1;
  n = std::min(n, GetPhysicalRecordCount());
  physicalRecordNumber_ = n;
  ResyncPhysicalPosition();
}

// ---- Operations ----

void TOVDBCursor::PositionAtBegin() {
  MoveToFirst();
  ReadCurrentRecord(kDirectionForward);
  SettleOnPassingRecord(kDirectionForward);
  MoveBy(-1);
  ReadCurrentRecord(kDirectionBackward);
  SettleOnPassingRecord(kDirectionBackward);
}

void TOVDBCursor::PositionAtEnd() {
  MoveToLast();
  ReadCurrentRecord(kDirectionBackward);
  SettleOnPassingRecord(kDirectionBackward);
  MoveBy(1);
  ReadCurrentRecord(kDirectionForward);
  SettleOnPassingRecord(kDirectionForward);
}

void TOVDBCursor::SetToBegin() {
  if (remote_) return RemoteStateCall(REQUEST_SETTOBEGIN, false);
  InReadBracket([&] { PositionAtBegin(); });
}

void TOVDBCursor::SetToEnd() {
  if (remote_) return RemoteStateCall(REQUEST_SETTOEND, false);
  InReadBracket([&] { PositionAtEnd(); });
}

bool TOVDBCursor::SetToRecordNumber(int32_t n) {
  if (remote_) {
    RemoteStateCall(REQUEST_SETTORECNO, false, [&] { PutRemoteValue<int32_t>(Frame(), n); });
    return true;
  }
  InReadBracket([&] {
    GoToRecordNumber(n);
    ReadCurrentRecord(kDirectionForward);
    SettleOnPassingRecord(kDirectionForward);
  });
  return GetRecordNumber() == n;
}

void TOVDBCursor::CopyCurrentRecord(uint8_t* record) const {
  SettleCurrentHash();
  if (record) std::memcpy(record, records_[0]->Data(), recordSize_);
}

// One record on in the direction: from the end's flag the first (last)
// record, else the next (prior) one; 8706 (8705) past the end.
uint16_t TOVDBCursor::ReadStep(bool forward, uint8_t* record) {
  uint16_t result = 0;
  struct TStepping {
    bool& on;
    explicit TStepping(bool& flag) : on(flag) { on = true; }
    ~TStepping() { on = false; }
  } stepping(stepping_);
  InReadBracket([&] { result = StepRecord(forward, record); });
  return result;
}

uint16_t TOVDBCursor::StepRecord(bool forward, uint8_t* record) {
  TOVDBCursorPosition& p = tree_->Position;
  if (forward ? p.BOF : p.EOF_) {
    if (forward)
      MoveToFirst();
    else
      MoveToLast();
  } else {
    MoveBy(forward ? 1 : -1);
  }
  const int direction = forward ? kDirectionForward : kDirectionBackward;
  ReadCurrentRecord(direction);
  SettleOnPassingRecord(direction);
  if (forward ? p.EOF_ : p.BOF) {
    if (record) std::memset(record, 0, recordSize_);
    return forward ? OVDB_EOF : OVDB_BOF;
  }
  CopyCurrentRecord(record);
  return 0;
}

uint16_t TOVDBCursor::GetNextRecord(uint8_t* record) {
  return remote_ ? RemoteReadStep(REQUEST_GETNEXTRECORD, record) : ReadStep(true, record);
}

uint16_t TOVDBCursor::GetPriorRecord(uint8_t* record) {
  return remote_ ? RemoteReadStep(REQUEST_GETPRIORRECORD, record) : ReadStep(false, record);
}

uint16_t TOVDBCursor::GetCurrentRecord(uint8_t* record, bool lock) {
  if (remote_) return RemoteGetCurrentRecord(record, lock);
  uint16_t result = 0;
  InReadBracket([&] {
    if (lock && records_[0]->BufferNumber != 0) BeginEdit(record);
    const TOVDBCursorPosition& p = tree_->Position;
    if (p.BOF && p.EOF_)
      result = OVDB_NOCURRREC;
    else if (p.BOF)
      result = OVDB_BOF;
    else if (p.EOF_)
      result = OVDB_EOF;
    if (result != 0) {
      if (record) std::memset(record, 0, recordSize_);
    } else {
      CopyCurrentRecord(record);
    }
  });
  return result;
}

}  // namespace ov::dbengine
