// TOVDBDataSet: the dataset over the records of one engine cursor. It reads
// records, bookmarks and record numbers from the cursor, counts records,
// edits, appends and deletes through it, turns Filter and OnFilterRecord
// into the cursor's filters, keeps the key buffers behind key searches and
// ranges, and locates records.
//
// Where the cursor comes from is the descendant's business (CreateHandle):
// a table opens one and owns it; a query's result cursor belongs to its
// statement and is only borrowed.
//
// Buffer layout: the engine record (RecordSize bytes), 8 bytes of record
// information (32-bit record number, the bookmark flag, 3 zero bytes), then
// the cursor's bookmark (BookmarkSize bytes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/components/datasets/dataset_kit.h"

namespace ov::dbengine {

enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

// Key buffer indexes.
enum TKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
inline constexpr int kKeyBufferCount = 6;
inline constexpr int kMaxLocateKeyFields = 128;

class TOVDBDataSet : public TOVDBBaseDataSet {
 public:
  TOVDBDataSet();
  ~TOVDBDataSet() override;

  // ---- Settings ----
  bool CopyOnAppend = false;
  bool AutoDisplayLabels = false;
  int32_t RemoteReadSize() const { return remoteReadSize_; }
  void SetBlockReadSize(int32_t value);

  // ---- Layout ----
  uint16_t RecordSize() const { return recordSize_; }
  uint16_t BookmarkSize() const { return bookmarkSize_; }
  uint16_t RecordInfoOffset() const { return recordInfoOffset_; }
  uint16_t BookmarkOffset() const { return bookmarkOffset_; }
  size_t RecordBufferSize() const override { return recordBufferSize_; }

  // ---- Counting and positions ----
  int32_t RecordCount() override;
  int32_t GetExactRecordCount();
  bool IsSequenced();
  int32_t RecNo() override;
  void SetRecNo(int32_t value) override;
  // A bookmark names its dataset: one of another dataset is refused.
  TBookmark GetBookmark() override;
  void GotoBookmark(const TBookmark& bookmark) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark* a, const TBookmark* b) override;
  // The active record read again into Buffer (RecordSize bytes).
  bool GetCurrentRecord(uint8_t* buffer);
  // Writes the table's buffered changes (exclusive, outside a transaction)
  // and has the system flush its files.
  void FlushBuffers();

  // ---- Filters ----
  int32_t ExpressionFilterHandle() const { return expressionFilter_; }
  int32_t CallbackFilterHandle() const { return callbackFilter_; }
  double FilterActivationTime() const { return filterActivationTime_; }

  // ---- Keys and ranges ----
  int KeyFieldCount() const { return keyFieldCount_; }
  TField& GetIndexField(int index);
  void AssignIndexField(int index, const TField& source);
  void SetKeyFields(TKeyIndex keyIndex, const std::vector<TOVDBValue>& values);
  void SetKeyFieldsFromFields(const std::vector<TField*>& fields);
  void BeginKeyEdit(TKeyIndex keyIndex, bool clear);
  void EndKeyEdit(bool commit);
  bool SetCursorRange();
  bool ResetCursorRange();
  // The key operations a table offers on top of these.
  void SetKey() { BeginKeyEdit(kiLookup, true); }
  void EditKey() { BeginKeyEdit(kiLookup, false); }
  bool GotoKey() { return SeekKey(false); }
  void GotoNearest() { SeekKey(true); }
  bool FindKey(const std::vector<TOVDBValue>& values);
  void FindNearest(const std::vector<TOVDBValue>& values);
  void SetRangeStart() { BeginKeyEdit(kiRangeStart, true); }
  void SetRangeEnd() { BeginKeyEdit(kiRangeEnd, true); }
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<TOVDBValue>& startValues, const std::vector<TOVDBValue>& endValues);

  // ---- Filter state ----
  // Save takes the filters and key buffers aside without touching the
  // cursor; Clear drops the filters and the range; Restore puts the saved
  // state back and applies the range again.
  virtual void SaveFilterState();
  virtual void ClearFilterState();
  virtual void RestoreFilterState();

  // ---- Locate ----
  bool Locate(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues, TLocateOptions options);
  bool Locate(std::string_view keyFields, const TOVDBValue& keyValue, TLocateOptions options) {
    return Locate(keyFields, std::vector<TOVDBValue>{keyValue}, options);
  }
  // One value per result field; a single Null when no record matches. The
  // visible record stays.
  std::vector<TOVDBValue> Lookup(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues,
                                 std::string_view resultFields);

  // ---- Frame ----
  void Post() override;
  void Cancel() override;
  bool GetActiveRecordBuffer(uint8_t*& buffer) override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;

 protected:
  // The cursor to open on, and whether the dataset owns it; null: none.
  struct TCursorHandle {
    TOVDBCursor* Cursor = nullptr;
    bool Owned = true;
  };
  virtual TCursorHandle CreateHandle() { return {}; }
  virtual void DestroyHandle();
  virtual void AfterOpenHandle() {}
  // A live query result over a source table counts as a restricted view.
  virtual bool IsLiveResult() const { return false; }

  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen();
  void InternalClose();
  void InternalFirst() override;
  void InternalLast() override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalSetToRecord(const uint8_t* buffer) override;
  void InitRecord(uint8_t* buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  bool GetCanModify() override { return canModify_; }
  void DoOnNewRecord() override;
  void DoBeforeDelete() override;
  bool FindRecord(bool restart, bool goForward) override;
  void SetFilterText(std::string_view text) override;
  void SetFiltered(bool on) override;
  void SetFilterOptionsData(bool caseInsensitive, bool noPartialCompare) override;
  void SetFilterHandler(TFilterRecordEvent handler) override;

  void ActivateFilters();
  void DeactivateFilters();
  // The open dataset moves to the named index and keeps its record; the
  // range is dropped and the buffers follow the new bookmark size.
  void SwitchIndex(std::string_view name);

 private:
  void InternalInitFieldDefs();
  void ReadKeyFields();
  void ApplyDisplayLabels();
  void SetFilterData(std::string_view text, bool caseInsensitive, bool noPartialCompare);
  int32_t AddExpressionFilter(const std::string& text, bool caseInsensitive, bool noPartialCompare);
  int32_t AddCallbackFilter();
  void ReplaceFilterHandle(int32_t& slot, int32_t handle);
  bool FilterRecordCallback(const uint8_t* record);
  bool RestrictedView() const;
  bool UseFilterRecordCounts() const;
  // Key buffers: modified flag, field count, record.
  uint8_t* KeyBuffer(int i) { return keyBuffers_[static_cast<size_t>(i)].data(); }
  void InitKeyBuffer(uint8_t* buffer);
  static bool KeyModified(const uint8_t* buffer) { return buffer[0] != 0; }
  static int32_t KeyFieldCountOf(const uint8_t* buffer);
  static void SetKeyFieldCountOf(uint8_t* buffer, int32_t n);
  bool SeekKey(bool nearest);
  bool LocateRecord(std::string_view keyFields, const std::vector<TOVDBValue>& keyValues, TLocateOptions options,
                    std::vector<uint8_t>& found);
  bool IsKeyField(const TField& field) const;
  void CheckBookmark(const TBookmark& bookmark) const;

  bool ownsCursor_ = true;
  bool canModify_ = false;
  uint16_t recordSize_ = 0;
  uint16_t bookmarkSize_ = 0;
  uint16_t recordInfoOffset_ = 0;
  uint16_t bookmarkOffset_ = 0;
  size_t recordBufferSize_ = 0;
  int32_t remoteReadSize_ = 1;
  // Bookmarks carry this number: a new one at every open.
  uint64_t bookmarkStamp_ = 0;
  std::vector<uint8_t> oldValues_;
  std::array<std::vector<uint8_t>, kKeyBufferCount> keyBuffers_;
  std::array<std::vector<uint8_t>, kKeyBufferCount> savedKeyBuffers_;
  uint8_t* currentKeyBuffer_ = nullptr;
  std::array<uint16_t, 128> keyFieldNumbers_{};
  int keyFieldCount_ = 0;
  int32_t expressionFilter_ = 0;
  int32_t callbackFilter_ = 0;
  bool findFiltersActive_ = false;
  double filterActivationTime_ = 0;
  struct TSavedFilterState {
    bool Filtered = false;
    bool FindFiltersActive = false;
    std::string Filter;
    bool CaseInsensitive = false;
    bool NoPartialCompare = false;
    int32_t ExpressionFilter = 0;
    int32_t CallbackFilter = 0;
    double ActivationTime = 0;
  } savedFilterState_;
  const uint8_t* filterBuffer_ = nullptr;
};

}  // namespace ov::dbengine
