// The small dataset kit the engine's datasets stand on: the dataset states,
// one value type, field objects with typed accessors, and the frame of a
// dataset (open, close, navigation, edit, insert, post, cancel, delete)
// around the operations each kind of dataset supplies.
//
// A dataset keeps one active record buffer (the record the fields show)
// and knows whether its cursor still stands on it; operations that need the
// cursor on the active record put it back there first.
//
//   data.Open();
//   for (data.First(); !data.Eof(); data.Next()) total += data.FieldByName("Pages").AsInteger();
//   data.Append(); data.FieldByName("Name").SetAsString("x"); data.Post();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dbengine/components/engine/code_mappings.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/cursor/record_change_options.h"

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBBaseDataSet;
class TOVDBBlobStream;

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TBlobStreamMode : uint8_t { bmRead = 0, bmWrite = 1, bmReadWrite = 2 };

using TBookmark = std::vector<uint8_t>;
using TBytes = std::vector<uint8_t>;

// NULL, as against a value that was never given (std::monostate).
struct TNullValue {
  bool operator==(const TNullValue&) const { return true; }
};

// A field's value, a Locate key, a Lookup result. Dates and times are
// TDateTime doubles (days since 30 December 1899).
using TOVDBValue = std::variant<std::monostate, TNullValue, bool, int32_t, int64_t, double, std::string, TBytes>;

inline bool IsUnassigned(const TOVDBValue& v) { return std::holds_alternative<std::monostate>(v); }
inline bool IsNullValue(const TOVDBValue& v) { return std::holds_alternative<TNullValue>(v); }

// Days between 1 January 0001 (engine day 1) and 30 December 1899.
inline constexpr int32_t kDateDelta = 693594;
inline constexpr double kMSecsPerDay = 86400000.0;

// One column of a dataset. Reads and writes go through the dataset, which
// applies its state rules; a setter that cannot take its value raises
// EDatabaseError and changes nothing.
class TField {
 public:
  TField(TOVDBBaseDataSet& dataSet, const TOVDBFieldDefValues& def, uint8_t engineType, uint8_t engineSubType,
         uint16_t storedSize);

  TOVDBBaseDataSet& DataSet() const { return dataSet_; }
  const std::string& FieldName() const { return name_; }
  const std::string& DisplayName() const { return displayLabel_.empty() ? name_ : displayLabel_; }
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(std::string_view text) { displayLabel_ = std::string(text); }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string_view text) { origin_ = std::string(text); }
  int FieldNo() const { return fieldNo_; }
  TFieldType DataType() const { return dataType_; }
  int32_t Size() const { return size_; }
  uint8_t EngineType() const { return engineType_; }
  uint8_t EngineSubType() const { return engineSubType_; }
  // Bytes of the value as the cursor stores and copies it.
  uint16_t DataSize() const { return storedSize_; }
  bool Required() const { return required_; }
  void SetRequired(bool on) { required_ = on; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  bool IsBlob() const;
  bool IsText() const;
  // BLOB fields: changed through a stream since the record was read.
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }

  bool IsNull() const;
  void Clear();

  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsLargeint() const;
  double AsFloat() const;
  // Ten-thousandths.
  int64_t AsCurrency() const;
  bool AsBoolean() const;
  double AsDateTime() const;
  TBytes AsBytes() const;
  TOVDBValue Value() const;
  // The value in state dsOldValue (the record before the change).
  TOVDBValue OldValue() const;

  void SetAsString(std::string_view text);
  void SetAsInteger(int32_t value);
  void SetAsLargeint(int64_t value);
  void SetAsFloat(double value);
  void SetAsCurrency(int64_t value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(double value);
  void SetAsBytes(const TBytes& value);
  // Unassigned does nothing; Null clears.
  void SetValue(const TOVDBValue& value);
  // Another field's value (or null).
  void Assign(const TField& source);

  // BLOB fields.
  void SaveToFile(const std::string& fileName) const;
  void LoadFromFile(const std::string& fileName);
  void SaveToStream(std::ostream& out) const;
  void LoadFromStream(std::istream& in);

 private:
  // The stored bytes into Buffer (DataSize bytes); false for NULL.
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);
  [[noreturn]] void AccessError(const char* typeName) const;
  void CheckNotBlob(const char* typeName) const;
  int64_t IntegerValue(const char* typeName) const;
  void SetIntegerValue(int64_t value, const char* typeName);
  std::string BlobText() const;
  void SetBlobBytes(const void* data, size_t size);

  TOVDBBaseDataSet& dataSet_;
  std::string name_;
  std::string displayLabel_;
  std::string origin_;
  int fieldNo_;
  TFieldType dataType_;
  int32_t size_;
  uint8_t engineType_;
  uint8_t engineSubType_;
  uint16_t storedSize_;
  bool required_;
  bool readOnly_ = false;
  bool modified_ = false;
};

// The names of a ";"-separated field list, blanks around each removed,
// empty ones skipped.
std::vector<std::string> SplitFieldList(std::string_view list);

// Puts a value back when the scope ends, also on an exception.
template <class T>
class TRestoreOnExit {
 public:
  TRestoreOnExit(T& slot, T value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~TRestoreOnExit() { slot_ = saved_; }
  TRestoreOnExit(const TRestoreOnExit&) = delete;
  TRestoreOnExit& operator=(const TRestoreOnExit&) = delete;

 private:
  T& slot_;
  T saved_;
};

// The frame every engine dataset shares. A descendant supplies the cursor
// and the Internal... operations; the frame keeps state, the active buffer,
// BOF and EOF, the fields and the events.
class TOVDBBaseDataSet {
 public:
  using TDataSetNotifyEvent = std::function<void(TOVDBBaseDataSet& dataSet)>;
  using TDataSetErrorEvent =
      std::function<void(TOVDBBaseDataSet& dataSet, const std::exception& error, TOVDBErrorAction& action)>;
  using TFilterRecordEvent = std::function<void(TOVDBBaseDataSet& dataSet, bool& accept)>;

  TOVDBBaseDataSet();
  virtual ~TOVDBBaseDataSet();
  TOVDBBaseDataSet(const TOVDBBaseDataSet&) = delete;
  TOVDBBaseDataSet& operator=(const TOVDBBaseDataSet&) = delete;

  TOVDBCursor* Cursor() const { return cursor_; }
  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool on);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // ---- Navigation ----
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves up to Distance records (negative: back); the count moved.
  int32_t MoveBy(int32_t distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return !hasRecord_; }
  virtual int32_t RecordCount();
  virtual int32_t RecNo();
  virtual void SetRecNo(int32_t value);
  // The active record's bookmark (empty when none).
  virtual TBookmark GetBookmark();
  virtual void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  virtual int CompareBookmarks(const TBookmark* a, const TBookmark* b);
  void Refresh();

  // ---- Editing ----
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  bool Modified() const { return modified_; }
  bool CanModify() { return GetCanModify(); }

  // ---- Fields ----
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int i) const { return *fields_.at(static_cast<size_t>(i)); }
  // Case ignored; "Field '%s' not found" when there is none.
  TField& FieldByName(std::string_view name) const;
  TField* FindField(std::string_view name) const;
  TField* FieldByNumber(int fieldNo) const;
  const std::vector<TOVDBFieldDefValues>& FieldDefs() const { return fieldDefs_; }
  // ";"-separated names; "Field '%s' not found" for an unknown one.
  std::vector<TField*> GetFieldList(std::string_view names) const;

  // ---- Filters (the engine dataset maps them onto its cursor) ----
  const std::string& Filter() const { return filterText_; }
  void SetFilter(std::string_view text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  void SetFilteredOn(bool on) { SetFiltered(on); }
  bool FilterCaseInsensitive() const { return filterCaseInsensitive_; }
  bool FilterNoPartialCompare() const { return filterNoPartialCompare_; }
  void SetFilterOptions(bool caseInsensitive, bool noPartialCompare) {
    SetFilterOptionsData(caseInsensitive, noPartialCompare);
  }
  void SetOnFilterRecord(TFilterRecordEvent handler) { SetFilterHandler(std::move(handler)); }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }

  // ---- BLOBs ----
  virtual std::unique_ptr<TOVDBBlobStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  // The record dataset of trigger handlers opens BLOBs for writing only in
  // edit states and addresses columns by the table's numbers.
  virtual bool IsRecordDataSet() const { return false; }
  virtual bool UsesTableColumnNumbers() const { return false; }

  // ---- The record buffer of the current state (engine record layout) ----
  virtual bool GetActiveRecordBuffer(uint8_t*& buffer) = 0;
  // Reads a field's stored bytes (Buffer may be null); false for NULL.
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  // Stores (null Buffer: NULL) under the state rules.
  virtual void SetFieldData(TField& field, const void* buffer) = 0;
  // The whole BLOB of a field of the active buffer.
  virtual TBytes GetBlobFieldData(const TField& field);
  // The state a read or write of fields runs in for a moment (dsOldValue
  // for OldValue, dsFilter for a filter's record); the previous one comes
  // back when the scope ends.
  TRestoreOnExit<TDataSetState> TempState(TDataSetState state) { return {state_, state}; }
  // Announces a changed field (sets Modified).
  virtual void FieldChanged(TField& field);

  // ---- Events ----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  // "Cannot perform this operation on a closed dataset".
  void CheckActive() const;
  void CheckInactive() const;

 protected:
  // ---- What a descendant supplies ----
  virtual void OpenCursor() = 0;
  virtual void CloseCursor() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalSetToRecord(const uint8_t* buffer) = 0;
  virtual void InitRecord(uint8_t* buffer) = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() {}
  virtual bool GetCanModify() = 0;
  virtual void DoOnNewRecord();
  virtual void DoBeforeDelete();
  virtual void DoBeforeClose();
  virtual bool FindRecord(bool restart, bool goForward);
  virtual void SetFilterText(std::string_view text) { filterText_ = std::string(text); }
  virtual void SetFiltered(bool on) { filtered_ = on; }
  virtual void SetFilterOptionsData(bool caseInsensitive, bool noPartialCompare) {
    filterCaseInsensitive_ = caseInsensitive;
    filterNoPartialCompare_ = noPartialCompare;
  }
  virtual void SetFilterHandler(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }
  // Bytes of the active buffer.
  virtual size_t RecordBufferSize() const = 0;

  // ---- Frame helpers for descendants ----
  // Fields made from the definitions (FieldNo, engine type and size of each).
  void AddFieldDefinition(const TOVDBFieldDefValues& def);
  void CreateFields();
  void DestroyFields();
  void ClearFieldDefs() { fieldDefs_.clear(); }
  uint8_t* ActiveBuffer() { return active_.data(); }
  bool HasRecord() const { return hasRecord_; }
  // Inside an insert: whether a record was shown when it began.
  bool HadRecordBeforeInsert() const { return beforeInsertHadRecord_; }
  // The cursor goes back to the active record when it may have moved.
  void UpdateCursorPos();
  void CursorPosChanged() { cursorOnActive_ = false; }
  // The active and scratch buffers take the current RecordBufferSize,
  // keeping what they hold.
  void ResizeBuffers() {
    active_.resize(RecordBufferSize(), 0);
    scratch_.resize(RecordBufferSize(), 0);
  }
  // The record the cursor now stands on becomes the active one; false
  // (dataset empty there) when it has none.
  bool ResyncCurrent();
  // "Field '%s' must have a value" for the first required field left null.
  void CheckRequiredFields();
  // Lets go of the open BLOB of a field in the active buffer, keeping its
  // changes (nothing when it is not open).
  virtual void CloseBlob(TField& field);
  // The open BLOBs of modified fields let go of, the modified flags cleared.
  void FreeFieldBuffers();
  template <class F>
  void CheckOperation(F&& operation, const TDataSetErrorEvent& onError);
  void SetState(TDataSetState state) { state_ = state; }
  void SetModified(bool on) { modified_ = on; }

  TOVDBCursor* cursor_ = nullptr;
  std::string filterText_;
  bool filtered_ = false;
  bool filterCaseInsensitive_ = false;
  bool filterNoPartialCompare_ = false;
  TFilterRecordEvent onFilterRecord_;
  // The engine's view of each field: type, subtype, stored size (by FieldNo).
  struct TEngineColumn {
    uint8_t Type = 0;
    uint8_t SubType = 0;
    uint16_t StoredSize = 0;
  };
  std::vector<TEngineColumn> engineColumns_;

 private:
  void ReadFirst(TGetMode mode);
  void StartInsert(bool append);

  TDataSetState state_ = dsInactive;
  std::vector<uint8_t> active_;
  std::vector<uint8_t> scratch_;
  // The active buffer before an insert began (given back by Cancel).
  std::vector<uint8_t> beforeInsert_;
  bool beforeInsertHadRecord_ = false;
  bool hasRecord_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool cursorOnActive_ = false;
  std::vector<TOVDBFieldDefValues> fieldDefs_;
  std::vector<std::unique_ptr<TField>> fields_;
};

}  // namespace ov::dbengine
