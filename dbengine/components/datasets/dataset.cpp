/*
 * Puts a dataset on top of an engine cursor: opening reads the columns and keys and lays out the
 * buffers, and reading, editing and posting are passed to the cursor. A record buffer holds the
 * raw record, 8 bytes of record number and flag, then the cursor's bookmark. The dataset's state
 * selects the buffer that field access works on, so filters, keys and Locate switch the state for
 * a while and reuse the ordinary fields. Methods that move the cursor themselves call
 * CursorPosChanged, and ResyncCurrent when the record shown must follow.
 */
#include "dbengine/components/datasets/dataset.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

constexpr uint8_t kBookmarkFlagOffset = 4;
constexpr size_t kStampSize = sizeof(uint64_t);

// One counter serves all datasets of the process, so a bookmark from another dataset or an earlier
// opening carries another stamp. It is incremented before use, which keeps 0 free to mean no valid
// stamp.
std::atomic<uint64_t> gBookmarkStamps{0};

// Writes all 8 bytes: the record number in 0 to 3, the flag in 4 and zeros in the rest.
void SetRecordInfo(uint8_t* info, int32_t recNo, TBookmarkFlag flag) {
  std::memcpy(info, &recNo, 4);
  info[kBookmarkFlagOffset] = flag;
  info[5] = info[6] = info[7] = 0;
}

}  // namespace

TOVDBDataSet::TOVDBDataSet() = default;

TOVDBDataSet::~TOVDBDataSet() {
  try {
    Close();
  } catch (...) {
    // A dataset being destroyed lets go of what it can.
  }
}

void TOVDBDataSet::SetBlockReadSize(int32_t value) {
  if (value <= 0 || value == remoteReadSize_) return;
  remoteReadSize_ = value;
}

// ---- Opening and closing ----

void TOVDBDataSet::OpenCursor() {
  const TCursorHandle h = CreateHandle();
  if (!h.Cursor) DatabaseError("Error creating table handle");
  cursor_ = h.Cursor;
  ownsCursor_ = h.Owned;
  InternalOpen();
}

// The order matters: the definitions come from the cursor, the fields from the definitions, and
// the labels need the fields. The buffer sizes must be known before the old values and the key
// buffers are allocated.
void TOVDBDataSet::InternalOpen() {
  recordSize_ = cursor_->GetRecordSize();
  bookmarkSize_ = static_cast<uint16_t>(cursor_->GetBookmarkSize());
  canModify_ = !cursor_->ReadOnly;
  InternalInitFieldDefs();
  ReadKeyFields();
  CreateFields();
  ApplyDisplayLabels();
  // With a record of 100 bytes and a bookmark of 20, the record information starts at 100, the
  // bookmark at 108, and the buffer takes 128 bytes.
  recordInfoOffset_ = recordSize_;
  bookmarkOffset_ = static_cast<uint16_t>(recordInfoOffset_ + 8);
  recordBufferSize_ = static_cast<size_t>(bookmarkOffset_) + bookmarkSize_;
  bookmarkStamp_ = ++gBookmarkStamps;
  oldValues_.assign(recordBufferSize_, 0);
  // A key buffer is an 8-byte header followed by a record image. Byte 0 of the header tells
  // whether a key was given, and bytes 4 to 7 hold the number of key fields to use.
  for (int i = 0; i < kKeyBufferCount; ++i) {
    keyBuffers_[static_cast<size_t>(i)].assign(recordSize_ + 8u, 0);
    savedKeyBuffers_[static_cast<size_t>(i)].assign(recordSize_ + 8u, 0);
    InitKeyBuffer(KeyBuffer(i));
  }
  AfterOpenHandle();
  // The filters are switched on before the cursor goes to the beginning, so the first record read
  // already has to pass them.
  if (filtered_) ActivateFilters();
  cursor_->SetToBegin();
}

void TOVDBDataSet::InternalInitFieldDefs() {
  ClearFieldDefs();
  // Columns are numbered from 1, so entry 0 is a spare; the entry of a hidden column keeps its
  // default.
  engineColumns_.assign(cursor_->GetFieldCount() + 1u, TEngineColumn{});
  for (int n = 1; n <= cursor_->GetFieldCount(); ++n) {
    const TOVDBFieldInfo& d = cursor_->GetFieldDefinition(n);
    // A hidden column gets no field but still uses up its number: if column 3 of 4 is hidden, the
    // fields are numbered 1, 2 and 4.
    if (d.Hidden) continue;
    engineColumns_[static_cast<size_t>(n)] = {d.DataType, d.SubType, d.StoredSize};
    TOVDBFieldDefValues v = FieldDescriptorToFieldDef(d);
    // The view's own numbering addresses the column.
    v.FieldNumber = static_cast<uint16_t>(n);
    AddFieldDefinition(v);
  }
}

void TOVDBDataSet::ReadKeyFields() {
  keyFieldCount_ = 0;
  const int index = cursor_->ActiveIndex();
  // Here the count stays 0, so SetKeyFields raises and SetFieldData does not restrict key editing
  // to certain fields.
  if (index == kPhysicalOrder || index > kTextIndex) return;
  const TOVDBIndexDescriptor& d = cursor_->GetIndexDefinition(index);
  keyFieldCount_ = std::min<int>(d.KeyFieldCount, kMaxKeyFields);
  for (int i = 0; i < keyFieldCount_; ++i)
    keyFieldNumbers_[static_cast<size_t>(i)] = static_cast<uint16_t>(d.KeyFields[i]);
}

void TOVDBDataSet::ApplyDisplayLabels() {
  for (int i = 0; i < FieldCount(); ++i) {
    TField& f = Fields(i);
    const TOVDBFieldInfo& d = cursor_->GetFieldDefinition(f.FieldNo());
    f.SetOrigin(d.Origin);
    if (AutoDisplayLabels) {
      const std::string description = ShortText(d.Description, 100);
      if (!description.empty()) f.SetDisplayLabel(description);
    }
  }
}

void TOVDBDataSet::CloseCursor() {
  if (!cursor_) return;
  // The fields and buffers go while the cursor still exists; the pointer is cleared last, which
  // makes a second call do nothing.
  InternalClose();
  DestroyHandle();
  cursor_ = nullptr;
}

void TOVDBDataSet::InternalClose() {
  // The cursor's filters go with the cursor.
  expressionFilter_ = callbackFilter_ = 0;
  findFiltersActive_ = false;
  for (auto& b : keyBuffers_) b.clear();
  for (auto& b : savedKeyBuffers_) b.clear();
  currentKeyBuffer_ = nullptr;
  oldValues_.clear();
  DestroyFields();
  keyFieldCount_ = 0;
  canModify_ = false;
}

void TOVDBDataSet::DestroyHandle() {
  // A cursor that CreateHandle only lent is left alive for its owner.
  if (ownsCursor_) delete cursor_;
}

// ---- Reading ----

void TOVDBDataSet::InternalFirst() { cursor_->SetToBegin(); }

void TOVDBDataSet::InternalLast() { cursor_->SetToEnd(); }

// Engine exceptions are turned into a code and a message first, so returned and thrown failures
// take the same way out. The beginning and the end are ordinary answers; other codes give grError,
// or raise when doCheck is set.
TGetResult TOVDBDataSet::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  if (!cursor_) return grError;
  uint16_t code = 0;
  std::string message;
  try {
    if (mode == gmCurrent)
      code = cursor_->GetCurrentRecord(buffer, false);
    else if (mode == gmNext)
      code = cursor_->GetNextRecord(buffer);
    else
      code = cursor_->GetPriorRecord(buffer);
  } catch (const std::exception& e) {
    code = ErrorCodeOf(e);
    message = e.what();
  }
  uint8_t* info = buffer + recordInfoOffset_;
  switch (code) {
    case 0:
      SetRecordInfo(info, cursor_->GetRecordNumber(), bfCurrent);
      cursor_->GetBookmark(buffer + bookmarkOffset_);
      return grOK;
    case OVDB_BOF:
      SetRecordInfo(info, cursor_->GetRecordNumber(), bfBOF);
      return grBOF;
    case OVDB_EOF:
      SetRecordInfo(info, cursor_->GetRecordNumber(), bfEOF);
      return grEOF;
    case OVDB_NOCURRREC:
      SetRecordInfo(info, cursor_->GetRecordNumber(), bfCurrent);
      [[fallthrough]];
    default:
      if (doCheck) cursor_->CheckResult(code, message);
      return grError;
  }
}

void TOVDBDataSet::InternalSetToRecord(const uint8_t* buffer) {
  // Works from the bookmark part of the buffer, so the buffer must have been filled by a GetRecord
  // that returned grOK.
  cursor_->SetToBookmark(buffer + bookmarkOffset_, false);
}

// Gives the record image that fields read and write in the present state, and false when there is
// none. The field access below and the blob streams depend on this choice.
bool TOVDBDataSet::GetActiveRecordBuffer(uint8_t*& buffer) {
  buffer = nullptr;
  switch (State()) {
    case dsSetKey:
      // Steps over the 8-byte header, so callers see a plain record image as in the other states.
      buffer = currentKeyBuffer_ ? currentKeyBuffer_ + 8 : nullptr;
      break;
    case dsFilter:
      // Set only for the duration of a filter call, a Locate or a Lookup. The constness is dropped
      // because LocateRecord fills its own key buffer through the fields.
      buffer = const_cast<uint8_t*>(filterBuffer_);
      break;
    case dsOldValue:
      buffer = oldValues_.empty() ? nullptr : oldValues_.data();
      break;
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      buffer = ActiveBuffer();
      break;
    case dsInactive:
    case dsBrowse:
    case dsBlockRead:
      // An empty dataset has an active buffer but no record in it, so the result is false here.
      if (HasRecord()) buffer = ActiveBuffer();
      break;
    default:
      break;
  }
  return buffer != nullptr;
}

bool TOVDBDataSet::GetFieldData(const TField& field, void* buffer) {
  uint8_t* record = nullptr;
  if (!cursor_ || !GetActiveRecordBuffer(record)) return false;
  // The caller sees a null value and a missing record alike, as false.
  bool isNull = true;
  cursor_->GetField(field.FieldNo(), record, isNull, buffer);
  return !isNull;
}

bool TOVDBDataSet::IsKeyField(const TField& field) const {
  for (int i = 0; i < keyFieldCount_; ++i)
    if (keyFieldNumbers_[static_cast<size_t>(i)] == field.FieldNo()) return true;
  return false;
}

void TOVDBDataSet::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    DatabaseError("Dataset is not in edit or insert mode");
  // While a key is edited only the fields of the active index may be set, since the search would
  // not look at others.
  if (s == dsSetKey && (field.FieldNo() < 0 || (keyFieldCount_ > 0 && !IsKeyField(field))))
    DatabaseErrorFmt("Field '%s' is not in the current index", field.DisplayName());
  if (s == dsCalcFields) DatabaseError("Dataset is not in edit or insert mode");
  // Read-only fields can still be given values in a key or filter buffer, because those hold what
  // is searched for and are not posted.
  if (field.ReadOnly() && s != dsSetKey && s != dsFilter)
    DatabaseErrorFmt("Field '%s' cannot be modified", field.DisplayName());
  uint8_t* record = nullptr;
  if (!GetActiveRecordBuffer(record)) DatabaseError("Dataset is not in edit or insert mode");
  cursor_->PutField(field.FieldNo(), record, buffer == nullptr, false, buffer);
  // Values written for a filter or as new values raise no change notification, so setting up a
  // Locate does not look like an edit.
  if (s != dsFilter && s != dsNewValue) FieldChanged(field);
}

// ---- Counting and positions ----

bool TOVDBDataSet::UseFilterRecordCounts() const {
  const TOVDBEngineInstance* e = GetEngineInstance();
  // Without an engine instance the filtered counts are taken as wanted.
  return e ? e->FilterRecordCounts() : true;
}

bool TOVDBDataSet::RestrictedView() const {
  return cursor_->BitmapActive() || cursor_->ActiveIndex() == kPhysicalOrder;
}

int32_t TOVDBDataSet::RecordCount() {
  CheckActive();
  if (!cursor_) return 0;
  // With the setting on, the cursor counts the view itself. With it off, a filtered table of 1000
  // rows reports 1000 however few are shown; GetExactRecordCount goes past this choice.
  if (UseFilterRecordCounts()) return cursor_->GetRecordCount();
  // The header's count: a restricted view is never counted record by record.
  if (RestrictedView() || IsLiveResult()) return cursor_->GetTotalRecordCount();
  return cursor_->GetRecordCount();
}

int32_t TOVDBDataSet::GetExactRecordCount() {
  CheckActive();
  return cursor_ ? cursor_->GetRecordCount() : 0;
}

bool TOVDBDataSet::IsSequenced() {
  if (!cursor_) return false;
  // With filtered counts on, a restricted view or live result is reported as not sequenced; with
  // them off the answer is true for any open cursor.
  if (UseFilterRecordCounts()) return !RestrictedView() && !IsLiveResult();
  return true;
}

int32_t TOVDBDataSet::RecNo() {
  CheckActive();
  // During an insert the number is read from the buffer, where InitRecord put 0.
  if (!HasRecord() && State() != dsInsert) return 0;
  int32_t n;
  std::memcpy(&n, ActiveBuffer() + recordInfoOffset_, 4);
  return n;
}

void TOVDBDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  // Asking for the present number is no move: neither scroll event fires and the cursor is left
  // alone.
  if (value == RecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  cursor_->SetToRecordNumber(value);
  ResyncCurrent();
  if (AfterScroll) AfterScroll(*this);
}

TBookmark TOVDBDataSet::GetBookmark() {
  CheckActive();
  if (!HasRecord() || State() == dsInsert) return {};
  // Only a buffer read from the table has a bookmark; InitRecord clears that part and flags the
  // buffer bfInserted.
  if (ActiveBuffer()[recordInfoOffset_ + kBookmarkFlagOffset] != bfCurrent) return {};
  // The stamp takes 8 bytes in front of the cursor's own bookmark, so a cursor bookmark of 20
  // bytes gives one of 28. The code that hands it back to the cursor skips those 8.
  TBookmark b(kStampSize + bookmarkSize_);
  std::memcpy(b.data(), &bookmarkStamp_, kStampSize);
  std::memcpy(b.data() + kStampSize, ActiveBuffer() + bookmarkOffset_, bookmarkSize_);
  return b;
}

void TOVDBDataSet::CheckBookmark(const TBookmark& bookmark) const {
  uint64_t stamp = 0;
  // A bookmark of the wrong length leaves the stamp at 0, which no opened dataset carries, so one
  // comparison refuses both cases.
  if (bookmark.size() == kStampSize + bookmarkSize_) std::memcpy(&stamp, bookmark.data(), kStampSize);
  if (stamp != bookmarkStamp_) DatabaseError("Bookmark is not valid for this dataset");
}

void TOVDBDataSet::GotoBookmark(const TBookmark& bookmark) {
  CheckBrowseMode();
  if (bookmark.empty()) return;
  CheckBookmark(bookmark);
  if (BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  if (!cursor_->SetToBookmark(bookmark.data() + kStampSize, false)) {
    // Puts the cursor back on the record shown before raising, so a failed jump does not leave the
    // two apart.
    UpdateCursorPos();
    DatabaseError("Record not found");
  }
  ResyncCurrent();
  if (AfterScroll) AfterScroll(*this);
}

bool TOVDBDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (!cursor_ || bookmark.empty()) return false;
  // A bookmark with a foreign stamp raises here; false is kept for an empty one or a record that
  // can no longer be reached. The test itself moves the cursor, hence the call after it.
  CheckBookmark(bookmark);
  CursorPosChanged();
  return cursor_->SetToBookmark(bookmark.data() + kStampSize, false);
}

int TOVDBDataSet::CompareBookmarks(const TBookmark* a, const TBookmark* b) {
  // Null and empty bookmarks count as missing: two of them are equal, and a missing one sorts
  // after a present one.
  const bool noA = !a || a->empty(), noB = !b || b->empty();
  if (noA && noB) return 0;
  if (noB) return -1;
  if (noA) return 1;
  if (!cursor_) return 0;
  CheckBookmark(*a);
  CheckBookmark(*b);
  return cursor_->CompareBookmarks(a->data() + kStampSize, b->data() + kStampSize);
}

bool TOVDBDataSet::GetCurrentRecord(uint8_t* buffer) {
  if (!cursor_ || !HasRecord() || ActiveBuffer()[recordInfoOffset_ + kBookmarkFlagOffset] != bfCurrent) return false;
  // Declaring the position changed first makes UpdateCursorPos really place the cursor on the
  // record shown, even if it was thought to be there.
  CursorPosChanged();
  UpdateCursorPos();
  return cursor_->GetCurrentRecord(buffer, false) == 0;
}

void TOVDBDataSet::FlushBuffers() {
  CheckActive();
  if (!cursor_) return;
  // The engine's own buffers are forced out only for an exclusive cursor outside a transaction;
  // the operating system's buffers are flushed in either case.
  if (cursor_->Exclusive && !cursor_->InTransaction()) {
    TOVDBCursorFlushOptions o;
    o.Force = true;
    cursor_->FlushBuffers(o);
  }
  cursor_->FlushOSBuffers();
}

void TOVDBDataSet::InternalRefresh() { cursor_->Refresh(); }

// ---- Editing ----

void TOVDBDataSet::InitRecord(uint8_t* buffer) {
  std::memset(buffer, 0, recordBufferSize_);
  cursor_->InitRecord(buffer);
  SetRecordInfo(buffer + recordInfoOffset_, 0, bfInserted);
}

void TOVDBDataSet::InternalEdit() {
  // Reads the record anew into the active buffer, so the edit starts from the table's contents and
  // not from the copy that was on show.
  const uint16_t code = cursor_->GetCurrentRecord(ActiveBuffer(), true);
  std::memcpy(oldValues_.data(), ActiveBuffer(), recordSize_);
  if (code != 0) cursor_->CheckResult(code, {});
}

void TOVDBDataSet::InternalPost() {
  // Comes before the cursor is touched, so a missing required value leaves the record in editing
  // and the table unchanged.
  CheckRequiredFields();
  if (State() == dsEdit) {
    TOVDBModifyOptions o;
    o.Unlock = true;
    o.Reposition = true;
    cursor_->ModifyRecord(ActiveBuffer(), o);
  } else {
    TOVDBAppendOptions o;
    o.Reposition = true;
    cursor_->AppendRecord(ActiveBuffer(), o);
  }
}

void TOVDBDataSet::InternalCancel() {
  if (!cursor_) return;
  if (State() == dsEdit) cursor_->CancelRecord();
  // An open BLOB of the buffer lets go of its unsaved changes.
  cursor_->ReleaseBlobHandles(ActiveBuffer(), false);
}

void TOVDBDataSet::InternalDelete() {
  // Releases the BLOB handles of the buffer while the record still exists; only then is it
  // deleted.
  InternalCancel();
  FreeFieldBuffers();
  cursor_->DeleteRecord(ActiveBuffer(), true);
}

void TOVDBDataSet::DoBeforeDelete() {
  // Taken before the base class goes on, so the dsOldValue state can still give the values of the
  // record about to go.
  std::memcpy(oldValues_.data(), ActiveBuffer(), recordSize_);
  TOVDBBaseDataSet::DoBeforeDelete();
}

void TOVDBDataSet::DoOnNewRecord() {
  if (CopyOnAppend && HadRecordBeforeInsert()) {
    // The cursor still stands on the record that was shown.
    const uint16_t code = cursor_->CloneCurrentRecord(ActiveBuffer());
    if (code != 0) cursor_->CheckResult(code, {});
    std::memcpy(oldValues_.data(), ActiveBuffer(), recordSize_);
  } else {
    // A plain new record has empty old values; a copied one has the values of its source.
    cursor_->ClearRecordBuffer(oldValues_.data());
  }
  TOVDBBaseDataSet::DoOnNewRecord();
}

void TOVDBDataSet::Post() {
  // In key editing there is no record to write: Post keeps the key and Cancel, below, brings the
  // former one back.
  if (State() == dsSetKey) {
    EndKeyEdit(true);
    return;
  }
  TOVDBBaseDataSet::Post();
}

void TOVDBDataSet::Cancel() {
  if (State() == dsSetKey) {
    EndKeyEdit(false);
    return;
  }
  TOVDBBaseDataSet::Cancel();
}

// ---- Filters ----

int32_t TOVDBDataSet::AddExpressionFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  // A handle of 0 stands for no filter, and ReplaceFilterHandle neither drops nor activates it.
  if (text.empty()) return 0;
  return cursor_->AddFilter(this, text, noPartialCompare, caseInsensitive, true, false);
}

bool TOVDBDataSet::FilterRecordCallback(const uint8_t* record) {
  // For the length of the call the fields read from the record being tested, not from the one on
  // show; state and buffer are put back on every way out. If the handler throws, accept keeps what
  // it last set, or true.
  const auto state = TempState(dsFilter);
  const TRestoreOnExit<const uint8_t*> buffer(filterBuffer_, record);
  bool accept = true;
  try {
    if (onFilterRecord_) onFilterRecord_(*this, accept);
  } catch (...) {
    // A handler's failure neither stops the scan nor changes the answer.
  }
  return accept;
}

int32_t TOVDBDataSet::AddCallbackFilter() {
  return cursor_->AddFilter(
      this, {}, false, false, true, false,
      [this](void*, TOVDBCursor&, uint16_t, int32_t, const uint8_t* record) { return FilterRecordCallback(record); });
}

void TOVDBDataSet::ReplaceFilterHandle(int32_t& slot, int32_t handle) {
  // Callers create the new filter before coming here, so if that fails the old one is still in
  // place. While filtering is off the handle is only stored, and the cursor need not be
  // repositioned.
  if (filtered_ || findFiltersActive_) {
    CursorPosChanged();
    if (slot != 0) cursor_->DropFilter(slot);
    slot = handle;
    if (slot != 0) cursor_->ActivateFilter(slot);
  } else {
    if (slot != 0) cursor_->DropFilter(slot);
    slot = handle;
  }
}

void TOVDBDataSet::ActivateFilters() {
  filterActivationTime_ = 0;
  if (!cursor_) return;
  ReplaceFilterHandle(expressionFilter_,
                      AddExpressionFilter(filterText_, filterCaseInsensitive_, filterNoPartialCompare_));
  filterActivationTime_ += cursor_->FilterTime();
  if (onFilterRecord_) {
    ReplaceFilterHandle(callbackFilter_, AddCallbackFilter());
    filterActivationTime_ += cursor_->FilterTime();
  }
}

void TOVDBDataSet::DeactivateFilters() {
  if (!cursor_) return;
  // Handle 0 would mean every filter of the cursor.
  if (callbackFilter_ != 0) cursor_->DeactivateFilter(callbackFilter_);
  if (expressionFilter_ != 0) cursor_->DeactivateFilter(expressionFilter_);
}

void TOVDBDataSet::SetFiltered(bool on) {
  // On a closed dataset the wish is only remembered; InternalOpen acts on it.
  if (!Active()) {
    filtered_ = on;
    return;
  }
  CheckBrowseMode();
  if (on != filtered_) {
    filtered_ = on;
    if (on)
      ActivateFilters();
    else
      DeactivateFilters();
    CursorPosChanged();
  }
  // Outside the test, so setting the value it already has still goes to the first record.
  First();
}

void TOVDBDataSet::SetFilterData(std::string_view text, bool caseInsensitive, bool noPartialCompare) {
  // If the dataset is closed or not filtered, the text is only stored. A bad expression then
  // raises later, when ActivateFilters compiles it.
  const bool live = Active() && filtered_;
  if (live) {
    CheckBrowseMode();
    if (text != filterText_ || caseInsensitive != filterCaseInsensitive_ ||
        noPartialCompare != filterNoPartialCompare_) {
      // A bad expression raises here, before anything is stored.
      const int32_t handle = AddExpressionFilter(std::string(text), caseInsensitive, noPartialCompare);
      filterActivationTime_ = 0;
      ReplaceFilterHandle(expressionFilter_, handle);
      filterActivationTime_ = cursor_->FilterTime();
    }
  }
  filterText_ = std::string(text);
  filterCaseInsensitive_ = caseInsensitive;
  filterNoPartialCompare_ = noPartialCompare;
  if (live) First();
}

void TOVDBDataSet::SetFilterText(std::string_view text) {
  SetFilterData(text, filterCaseInsensitive_, filterNoPartialCompare_);
}

void TOVDBDataSet::SetFilterOptionsData(bool caseInsensitive, bool noPartialCompare) {
  SetFilterData(filterText_, caseInsensitive, noPartialCompare);
}

void TOVDBDataSet::SetFilterHandler(TFilterRecordEvent handler) {
  if (!Active() || !filtered_) {
    onFilterRecord_ = std::move(handler);
    return;
  }
  CheckBrowseMode();
  onFilterRecord_ = std::move(handler);
  // A null handler gives handle 0, so the call below drops the old callback filter and puts none
  // in its place.
  const int32_t handle = onFilterRecord_ ? AddCallbackFilter() : 0;
  filterActivationTime_ = 0;
  ReplaceFilterHandle(callbackFilter_, handle);
  filterActivationTime_ = cursor_->FilterTime();
  First();
}

bool TOVDBDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  bool found = false;
  CursorPosChanged();
  // Brings the cursor to the record shown, so that without restart the search goes on from there
  // to the next or previous match.
  UpdateCursorPos();
  // With filtering off, the filters are switched on just for this search. All records stay visible
  // afterwards, and the dataset merely stands on the match.
  const bool switchOn = !filtered_;
  auto search = [&] {
    uint16_t code;
    if (goForward) {
      if (restart) cursor_->SetToBegin();
      code = cursor_->GetNextRecord(nullptr);
    } else {
      if (restart) cursor_->SetToEnd();
      code = cursor_->GetPriorRecord(nullptr);
    }
    // The record is taken while the filters that found it are on.
    if (code == 0) found = ResyncCurrent();
  };
  if (switchOn) {
    findFiltersActive_ = true;
    try {
      ActivateFilters();
      search();
    } catch (...) {
      // The temporary filters must go on failure too, or later reads would skip records although
      // filtered_ is false.
      DeactivateFilters();
      findFiltersActive_ = false;
      CursorPosChanged();
      throw;
    }
    DeactivateFilters();
    findFiltersActive_ = false;
  } else {
    search();
  }
  CursorPosChanged();
  if (found && AfterScroll) AfterScroll(*this);
  return found;
}

// ---- Keys and ranges ----

int32_t TOVDBDataSet::KeyFieldCountOf(const uint8_t* buffer) {
  int32_t n;
  std::memcpy(&n, buffer + 4, 4);
  return n;
}

void TOVDBDataSet::SetKeyFieldCountOf(uint8_t* buffer, int32_t n) { std::memcpy(buffer + 4, &n, 4); }

void TOVDBDataSet::InitKeyBuffer(uint8_t* buffer) {
  std::memset(buffer, 0, recordSize_ + 8u);
  // Only the part after the header is a record, so the cursor clears it from byte 8 on.
  cursor_->ClearRecordBuffer(buffer + 8);
}

TField& TOVDBDataSet::GetIndexField(int index) {
  if (index < 0 || index >= keyFieldCount_) DatabaseError("Field index out of range");
  const uint16_t number = keyFieldNumbers_[static_cast<size_t>(index)];
  // A key column can lack a field, for instance when it is hidden. The rest of the method only
  // finds a name for the error message.
  if (TField* f = FieldByNumber(number)) return *f;
  std::string name;
  if (number == 65535)
    name = "RecordID";
  else if (number == 65534)
    name = "RecordHash";
  else if (number >= 1 && number <= FieldDefs().size())
    name = FieldDefs()[number - 1u].Name;
  DatabaseErrorFmt("Cannot access index field '%s'", name);
}

void TOVDBDataSet::AssignIndexField(int index, const TField& source) { GetIndexField(index).Assign(source); }

void TOVDBDataSet::SetKeyFields(TKeyIndex keyIndex, const std::vector<TOVDBValue>& values) {
  if (keyFieldCount_ == 0) DatabaseError("No fields defined for the current index");
  const auto state = TempState(dsSetKey);
  const TRestoreOnExit<uint8_t*> key(currentKeyBuffer_, KeyBuffer(keyIndex));
  InitKeyBuffer(currentKeyBuffer_);
  // Fields are set through the ordinary checks, with the key buffer as their record. More values
  // than key fields raise in GetIndexField.
  for (size_t i = 0; i < values.size(); ++i) GetIndexField(static_cast<int>(i)).SetValue(values[i]);
  // Fewer values than key fields make a partial key: two values on an index of three fields store
  // 2, and the search uses just those two.
  SetKeyFieldCountOf(currentKeyBuffer_, static_cast<int32_t>(values.size()));
  currentKeyBuffer_[0] = 1;
}

void TOVDBDataSet::SetKeyFieldsFromFields(const std::vector<TField*>& fields) {
  {
    const auto state = TempState(dsSetKey);
    const TRestoreOnExit<uint8_t*> key(currentKeyBuffer_, KeyBuffer(kiRangeStart));
    InitKeyBuffer(currentKeyBuffer_);
    currentKeyBuffer_[0] = 1;
    for (size_t i = 0; i < fields.size(); ++i) GetIndexField(static_cast<int>(i)).Assign(*fields[i]);
    SetKeyFieldCountOf(currentKeyBuffer_, static_cast<int32_t>(fields.size()));
  }
  // Start and end become the same key, header included, so the range holds just the records that
  // match these values.
  std::memcpy(KeyBuffer(kiRangeEnd), KeyBuffer(kiRangeStart), recordSize_ + 8u);
}

void TOVDBDataSet::BeginKeyEdit(TKeyIndex keyIndex, bool clear) {
  CheckBrowseMode();
  currentKeyBuffer_ = KeyBuffer(keyIndex);
  // Kept so that EndKeyEdit can restore the key on Cancel. There is a single save buffer, which is
  // enough because only one key is edited at a time.
  std::memcpy(KeyBuffer(kiSave), currentKeyBuffer_, recordSize_ + 8u);
  if (clear) InitKeyBuffer(currentKeyBuffer_);
  SetState(dsSetKey);
  // A key that was given before and not cleared starts as modified, so a Post without further
  // changes keeps it in force.
  SetModified(KeyModified(currentKeyBuffer_));
}

void TOVDBDataSet::EndKeyEdit(bool commit) {
  if (commit) {
    // A field count of 0 asks for every key field.
    currentKeyBuffer_[0] = Modified() ? 1 : 0;
  } else {
    std::memcpy(currentKeyBuffer_, KeyBuffer(kiSave), recordSize_ + 8u);
  }
  SetState(dsBrowse);
  SetModified(false);
}

bool TOVDBDataSet::SetCursorRange() {
  if (!cursor_) return false;
  const size_t size = recordSize_ + 8u;
  // The wanted range is compared with the one last set, headers included. False tells ApplyRange
  // that nothing changed, and the record shown then stays.
  if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), size) == 0 &&
      std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), size) == 0)
    return false;
  // A bound that was never given is passed as null and not as an image of empty fields, which
  // would be a key of its own.
  const uint8_t* start = KeyModified(KeyBuffer(kiRangeStart)) ? KeyBuffer(kiRangeStart) + 8 : nullptr;
  const uint8_t* end = KeyModified(KeyBuffer(kiRangeEnd)) ? KeyBuffer(kiRangeEnd) + 8 : nullptr;
  CursorPosChanged();
  cursor_->SetRange(false, start, KeyFieldCountOf(KeyBuffer(kiRangeEnd)), end,
                    KeyFieldCountOf(KeyBuffer(kiRangeStart)));
  // Recorded only after the cursor took the range, so a failure leaves the difference and the next
  // call tries again.
  std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), size);
  std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), size);
  return true;
}

bool TOVDBDataSet::ResetCursorRange() {
  if (!cursor_ || !cursor_->Tree().Position.RangeActive) return false;
  CursorPosChanged();
  cursor_->ResetRange();
  // Both the wanted and the recorded bounds are cleared. If the recorded ones stayed, asking for
  // the same range again would look like no change.
  for (int i : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd}) InitKeyBuffer(KeyBuffer(i));
  return true;
}

bool TOVDBDataSet::SeekKey(bool nearest) {
  CheckBrowseMode();
  // A nearest search always lands somewhere, so only the exact one
  // announces the move beforehand.
  if (!nearest && BeforeScroll) BeforeScroll(*this);
  CursorPosChanged();
  uint8_t* key = KeyBuffer(kiLookup);
  bool found = cursor_->FindKey(false, key + 8, nullptr, 0, nearest, KeyFieldCountOf(key));
  // The nearest search shows whatever record it stopped on.
  if (found || nearest) {
    try {
      ResyncCurrent();
    } catch (const EOVDBEngineError& e) {
      // No record to show, as in an empty table, counts as not found; any other engine error goes
      // on to the caller.
      if (e.ErrorCode() != OVDB_NOCURRREC) throw;
      found = false;
    }
  }
  if ((found || nearest) && AfterScroll) AfterScroll(*this);
  return found;
}

void TOVDBDataSet::SwitchIndex(std::string_view name) {
  // A range is made of keys of the old index, so it has to go before the index changes.
  ResetCursorRange();
  // Puts the cursor on the record shown, so that the same record can be shown again in the new
  // order at the end.
  UpdateCursorPos();
  cursor_->SetIndexName(name);
  // The bookmark's size can change with the index. With its offset at 108, a change from 20 to 36
  // bytes takes the buffer from 128 to 144, so the buffers are resized before any record is read
  // into them.
  bookmarkSize_ = static_cast<uint16_t>(cursor_->GetBookmarkSize());
  recordBufferSize_ = static_cast<size_t>(bookmarkOffset_) + bookmarkSize_;
  oldValues_.assign(recordBufferSize_, 0);
  ResizeBuffers();
  ReadKeyFields();
  for (int i = 0; i < kKeyBufferCount; ++i) InitKeyBuffer(KeyBuffer(i));
  ResyncCurrent();
}

void TOVDBDataSet::SaveFilterState() {
  // There is one place for a saved state, so a second save before the restore overwrites the
  // first.
  TSavedFilterState& s = savedFilterState_;
  s = {filtered_, findFiltersActive_, filterText_, filterCaseInsensitive_, filterNoPartialCompare_,
       expressionFilter_, callbackFilter_, filterActivationTime_};
  // The handles are cleared, not dropped: the filters stay with their cursor, and
  // RestoreFilterState takes the handles up again.
  expressionFilter_ = callbackFilter_ = 0;
  filterActivationTime_ = 0;
  findFiltersActive_ = false;
  // Set directly, because SetFiltered would deactivate the saved filters and move to the first
  // record.
  filtered_ = false;
  filterText_.clear();
  filterCaseInsensitive_ = filterNoPartialCompare_ = false;
  for (int i = 0; i < kKeyBufferCount; ++i) {
    auto& key = keyBuffers_[static_cast<size_t>(i)];
    savedKeyBuffers_[static_cast<size_t>(i)] = key;
    std::fill(key.begin(), key.end(), uint8_t{0});
  }
}

void TOVDBDataSet::ClearFilterState() {
  // Unlike SaveFilterState, this goes through the setter, so the cursor's filters are really
  // switched off.
  SetFiltered(false);
  findFiltersActive_ = false;
  onFilterRecord_ = nullptr;
  filterText_.clear();
  filterCaseInsensitive_ = filterNoPartialCompare_ = false;
  ResetCursorRange();
}

void TOVDBDataSet::RestoreFilterState() {
  const TSavedFilterState& s = savedFilterState_;
  expressionFilter_ = s.ExpressionFilter;
  callbackFilter_ = s.CallbackFilter;
  findFiltersActive_ = s.FindFiltersActive;
  filterActivationTime_ = s.ActivationTime;
  filterText_ = s.Filter;
  filterCaseInsensitive_ = s.CaseInsensitive;
  filterNoPartialCompare_ = s.NoPartialCompare;
  filtered_ = s.Filtered;
  for (int i = 0; i < kKeyBufferCount; ++i) keyBuffers_[static_cast<size_t>(i)] = savedKeyBuffers_[static_cast<size_t>(i)];
  // The recorded bounds are wiped after the copy so that a saved range differs from them and
  // SetCursorRange sets it on the cursor again.
  for (int i : {kiCurRangeStart, kiCurRangeEnd}) {
    auto& key = keyBuffers_[static_cast<size_t>(i)];
    std::fill(key.begin(), key.end(), uint8_t{0});
  }
  SetCursorRange();
}

bool TOVDBDataSet::FindKey(const std::vector<TOVDBValue>& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  return GotoKey();
}

void TOVDBDataSet::FindNearest(const std::vector<TOVDBValue>& values) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, values);
  GotoNearest();
}

void TOVDBDataSet::ApplyRange() {
  CheckBrowseMode();
  if (SetCursorRange()) First();
}

void TOVDBDataSet::CancelRange() {
  CheckBrowseMode();
  // The record shown stays shown, now among all the others.
  UpdateCursorPos();
  if (ResetCursorRange()) ResyncCurrent();
}

void TOVDBDataSet::SetRange(const std::vector<TOVDBValue>& startValues, const std::vector<TOVDBValue>& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues);
  SetKeyFields(kiRangeEnd, endValues);
  ApplyRange();
}

// ---- Locate and Lookup ----

bool TOVDBDataSet::LocateRecord(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues,
                                TLocateOptions options, std::vector<uint8_t>& found) {
  CheckBrowseMode();
  CursorPosChanged();
  const std::vector<TField*> fields = GetFieldList(keyFields);
  if (fields.empty()) DatabaseError("No fields specified for locate");
  if (fields.size() > static_cast<size_t>(kMaxLocateKeyFields)) DatabaseError("Too many fields for locate");
  for (TField* f : fields)
    if (f->IsBlob()) DatabaseErrorFmt("Blob field '%s' not allowed in locate or lookup", f->FieldName());
  // The sought values are written through the fields into this private buffer, as the state below
  // directs, so they get the fields' own conversion and the record shown is not touched.
  std::vector<uint8_t> key(recordBufferSize_, 0);
  const auto state = TempState(dsFilter);
  const TRestoreOnExit<const uint8_t*> buffer(filterBuffer_, key.data());
  // Blanks of the sought texts count while a partial key is compared.
  const TRestoreOnExit<bool> blanks(cursor_->KeepTrailingBlanks, (options & loPartialKey) != 0);
  cursor_->ClearRecordBuffer(key.data());
  // A single value goes to the first field; the others stay null.
  for (size_t i = 0; i < fields.size(); ++i) {
    // With fields "A;B" and one value, only A is set; with three fields and two values, the third
    // stays null. All the listed fields still take part in the search.
    if (i >= keyValues.size() || (keyValues.size() == 1 && i > 0)) break;
    const TOVDBValue& v = keyValues[i];
    if (IsNullValue(v) || IsUnassigned(v))
      fields[i]->Clear();
    else
      fields[i]->SetValue(v);
  }
  uint16_t partial = 0;
  // Only the last field can match in part, and only if it is a string: a sought "Smi" gives a
  // length of 3.
  if ((options & loPartialKey) && fields.back()->DataType() == ftString)
    partial = static_cast<uint16_t>(fields.back()->AsString().size());
  std::vector<uint16_t> numbers;
  for (TField* f : fields) {
    // The cursor searches by the table's numbering, which need not be that of the view, so each
    // number is looked up by name.
    const int n = cursor_->FindTableFieldNumber(f->FieldName());
    if (n <= 0) DatabaseErrorFmt("Field '%s' not found", f->FieldName());
    numbers.push_back(static_cast<uint16_t>(n));
  }
  found.assign(recordBufferSize_, 0);
  const bool result = cursor_->Locate(static_cast<int>(numbers.size()), numbers.data(), found.data(), partial,
                                      (options & loCaseInsensitive) != 0, key.data());
  return result;
}

bool TOVDBDataSet::Locate(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues,
                          TLocateOptions options) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  std::vector<uint8_t> found;
  const bool ok = LocateRecord(keyFields, keyValues, options, found);
  if (!ok) {
    // The cursor may stand anywhere now; the visible record stays.
    CursorPosChanged();
    return false;
  }
  // The cursor stands on the match; success is reported only if that record could also be read
  // into the active buffer.
  if (!ResyncCurrent()) return false;
  if (AfterScroll) AfterScroll(*this);
  return true;
}

std::vector<TOVDBValue> TOVDBDataSet::Lookup(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues,
                                             std::string_view resultFields) {
  std::vector<uint8_t> found;
  const bool ok = LocateRecord(keyFields, keyValues, 0, found);
  CursorPosChanged();
  // A miss gives one null value, however many result fields were asked for.
  if (!ok) return {TNullValue{}};
  const std::vector<TField*> fields = GetFieldList(resultFields);
  const auto state = TempState(dsFilter);
  // The result fields read from the found record's own buffer, so the record on show and its
  // events are left alone. The buffer must live until the loop is done.
  const TRestoreOnExit<const uint8_t*> buffer(filterBuffer_, found.data());
  std::vector<TOVDBValue> out;
  for (TField* f : fields) out.push_back(f->Value());
  return out;
}

}  // namespace ov::dbengine
