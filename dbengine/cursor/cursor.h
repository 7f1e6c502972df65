// TOVDBCursor: one open view on one table of a local database. Every record
// read or written passes through a cursor: it opens the table through its
// database's shared table manager, keeps its own copies of the column
// descriptors, an active index (or physical record order) with a position,
// a key range and a record set, and four record buffers, the first of which
// holds the current record.
//
//   TOVDBCursor c(database);
//   c.SetTableName("orders");
//   c.Open();                          // on the primary index, before the first record
//   while (c.GetNextRecord(buffer) == 0) c.GetField(2, buffer, isNull, value);
//   c.Close(false);
//
// Record reads return 0, 8705 (BOF), 8706 (EOF) or 8709 (no current record);
// everything else that fails raises EOVDBEngineError. Values read from the
// files (record numbers, links, lengths, counts) are checked before use: a
// damaged table raises the engine's corruption errors, never reads outside
// a buffer. A cursor is used by one thread at a time.
//
// On a remote session every operation is a request to the database
// server's twin cursor (remote_cursor.cpp): the cursor then holds only what
// the replies carry, and the table's description is shared by the
// session's cursors on the table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/handle_objects.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/tables/database_objects.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/locale_string_list.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor_database.h"
#include "dbengine/cursor/index_page_source.h"
#include "dbengine/cursor/index_tree.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/cursor/text_transfer.h"
#include "dbengine/cursor/range_keys.h"
#include "dbengine/cursor/record_change_options.h"
#include "dbengine/cursor/remote_cursor.h"
#include "dbengine/cursor/filter.h"
#include "dbengine/cursor/table_file_swap.h"
#include "dbengine/expr/expr_functions.h"

namespace ov::dbengine {

class TOVDBBlock;
class TOVDBDatabaseManager;
class TOVDBPassword;
class TOVDBTableManager;
class TOVDBWorkTable;

// Causes of the data-lost callback.
enum TDataLossCause : uint8_t {
  dlUnknown = 0,
  dlKeyViolation = 1,
  dlValidityCheckFail = 2,
  dlFieldDeletion = 3,
  dlFieldConversion = 4,
};

using TOVDBProgressCallback = std::function<void(void* context, uint16_t percent)>;
using TOVDBSteppedProgressCallback = std::function<void(void* context, const std::string& step, uint16_t percent)>;
using TOVDBLogCallback = std::function<void(void* context, const std::string& line)>;
using TOVDBDataLostCallback = std::function<void(void* context, TDataLossCause cause, const std::string& text,
                                                 bool& continueOn, bool& stopAsking)>;
// A record of a cached-updates stream that could not be applied. Action
// comes in as 0 (fail); 1 aborts silently, 2 retries with the values now in
// Record, any other value skips the record. Update type 0 insert, 1
// modification, 2 deletion.
using TOVDBCachedUpdateErrorCallback =
    std::function<void(void* context, int32_t physicalRecordNumber, uint16_t recordSize, uint8_t& action,
                       bool retrying, uint8_t updateType, const std::exception& error, uint8_t* errorRecord,
                       uint8_t* record)>;

// The record object that the components hand to trigger and error handlers
// for a cursor: made by them on first use, kept and freed by the cursor.
class TOVDBCursorRecordObject {
 public:
  virtual ~TOVDBCursorRecordObject() = default;
};

class TOVDBCursor : public TOVDBDatabaseCursor,
                    public TOVDBIndexPageSource,
                    public TOVDBFileCursor,
                    public TOVDBFunctionTable {
 public:
  // A closed cursor, registered in the database's cursor list. The database
  // frees the cursors still in its list when it goes: REQUIRES a cursor
  // made with new, or one freed before its database. A remote cursor that
  // the server made already (a statement's result) sends no request: its
  // handle comes with ReadRemoteDescription.
  explicit TOVDBCursor(TOVDBDatabaseManager& database, bool createdOnServer = false);
  // The same on another host of tables (tests).
  explicit TOVDBCursor(TOVDBCursorDatabase& database);
  // Removes the cursor from the list, then FreeCursor.
  ~TOVDBCursor() override;
  TOVDBCursor(const TOVDBCursor&) = delete;
  TOVDBCursor& operator=(const TOVDBCursor&) = delete;

  // ---- Life ----
  void FreeCursor();
  // 10031 while open. Keeps the file-name part without the data extension,
  // at most 60 characters.
  void SetTableName(std::string_view name);
  const std::string& TableName() const { return tableName_; }
  void SetMessageTableName(std::string_view name);
  std::string GetMessageTableName() const;
  // Opens on index 0 (index 255 with SourceOrder) before the first record.
  // With Table given the caller already holds the table manager. A failure
  // closes the cursor again and passes on.
  void Open(TOVDBTableManager* table = nullptr);
  void Close(bool release) override;
  // Close for a statement's own result table that is deleted next: what
  // its caches hold is not written first. Otherwise as Close(false).
  void CloseDiscarding();
  bool IsOpen() const { return isOpen_; }
  // ---- TOVDBDatabaseCursor ----
  int32_t RemoteCursorHandle() const override { return remote_ ? remote_->Handle : 0; }
  void SetCallbackThread(void* thread) override;
  bool IsRemote() const { return remote_ != nullptr; }

  // ---- The remote request frame (remote_cursor.cpp) ----
  void BeginRequest(uint16_t code);
  uint16_t GetReplyCode() const;
  uint16_t GetLastRequestCode() const { return remote_ ? remote_->LastRequestHeader.Code : 0; }
  // Sends the built request; outside the exempt list its header becomes
  // the last request header.
  void TransmitRequest(uint16_t code);
  // TransmitRequest and ProcessReply; the exchange resends once after a
  // reconnect.
  void SendRequest(uint16_t code);
  // Serves the server's callbacks (Kind: the first reply's) until the
  // final reply.
  void ProcessReply(uint16_t kind);
  // The position prefix: handle, bookmark, BOF, EOF.
  void PutPositionPrefix();
  // The state suffix from the session's reply; BookmarkSize -1 takes the
  // bookmark as long as it comes (the open, before the index is known).
  void ReadCursorState(int32_t bookmarkSize = -2);
  void KeepReply();
  // The next block of the kept reply into Width bytes; its length. 15002
  // for a block past the copy's end or wider than Width.
  uint32_t GetKeptBlock(void* destination, uint32_t width);
  uint32_t SkipKeptBlock();
  uint32_t KeptBytesLeft() const;
  void ReadKeptCursorState();
  // The result cursor of a remote statement: its identity and columns
  // (ReadColumnDescriptors takes at most 1023, else 15002).
  void ReadCursorDescription();
  void ReadColumnDescriptors();
  // ---- The result cursor of a remote statement (remote_result_cursor.cpp) ----
  // Read from the statement's reply in this order: the identity, then
  // OpenRemoteResult (the table description when DescribeAlways or when
  // this is the database's first cursor on the table, the state, the
  // active index), then for a live result either SetColumnOrigins or
  // ReadRemoteFieldDefinitions. Each raises 15002 for a reply that does
  // not hold what it reads.
  void ReadRemoteDescription();
  void OpenRemoteResult(bool describeAlways);
  // The column view of a live result: its descriptors, the record growing
  // to hold the columns the server computes.
  void ReadRemoteFieldDefinitions();
  void ReadRemoteState();
  // Every column's origin: its table and name, and the database.
  void SetColumnOrigins();
  // Before an execution's state: no BLOBs, no filters, no pending key or
  // index change, all without a request.
  void ResetRemoteResult();
  int64_t GetServerVersion() const;
  // Records one 250 or 260 asks for ahead (at least 1).
  int32_t RemoteReadSize = 1;
  int32_t RemoteRecordCount() const { return remote_ ? remote_->RemoteRecordCount : 0; }
  // Brings the cursor up to date with the table: changes of other sessions,
  // and its own changes made without reposition.
  void Refresh();
  void Resynchronize();
  // Resynchronize for a cursor whose next move puts it at its start: the
  // set and the filters brought up to date, the position left to that move.
  void ResynchronizeSet();
  void TakeChangeSnapshot();
  // The read bracket of every local read.
  void BeginRead();
  void EndRead();
  uint16_t GetProgressStepPercent() const;
  TOVDBCursorDatabase& Database() const { return database_; }
  TOVDBTableManager* TableManager() const { return table_; }

  // Open options (set before Open; ReadOnly and NoLocks are also outputs).
  bool Exclusive = false;
  bool ReadOnly = false;
  bool NoLocks = false;
  bool Temporary = false;
  bool ResultTable = false;
  bool SourceOrder = false;
  bool Uncounted = false;
  bool RepairOpen = false;
  bool AlterWorkCursor = false;
  bool NoFreeChain = false;
  // PutField keeps trailing blanks of texts.
  bool KeepTrailingBlanks = false;
  // Columns are addressed by their field numbers (alter table).
  bool FieldNumberAddressing = false;
  // Set by maintenance operations: BeginRead does not look for changes.
  bool SuspendRefresh = false;
  // Marks that SQL sets: the driving cursor of a live result, a
  // statement's result cursor (its statement frees it), a cursor opened on
  // a source table of a statement.
  bool LiveResult = false;
  bool StatementOwned = false;
  bool SourceTableCursor = false;
  // An active filter, or the physical record order.
  bool RestrictedView() const;
  // The table's field number of a column of the view (its own number), 0
  // for a calculated one; the pseudo-columns keep theirs.
  int TableFieldNumberOf(int column);

  // ---- Full-text index parameters ----
  void LoadTextIndexParams();
  const TOVDBLocaleStringList& GetTextIndexStopWords();
  TOVDBCharSet GetTextIndexSpaceChars();
  TOVDBCharSet GetTextIndexIncludeChars();
  // Null stop words clears the list.
  void SetTextIndexParams(const TOVDBLocaleStringList* stopWords, const TOVDBCharSet& spaceChars,
                          const TOVDBCharSet& includeChars);
  void SaveTextIndexParams();

  // ---- Record system fields (a record buffer of at least 25 bytes) ----
  static uint8_t GetRecordStatus(const uint8_t* record) { return record[kRecordStatus]; }
  static void SetRecordStatus(uint8_t value, uint8_t* record) { record[kRecordStatus] = value; }
  static int32_t GetSlotLink(const uint8_t* record);
  static void SetSlotLink(int32_t value, uint8_t* record);
  static int32_t GetRecordID(const uint8_t* record);
  static void SetRecordID(int32_t value, uint8_t* record);
  static void GetRecordHash(const uint8_t* record, uint8_t* hash16);
  static void SetRecordHash(const uint8_t* hash16, uint8_t* record);
  int32_t GetBlobRevision(int column, const uint8_t* record, bool tableColumn);
  void SetBlobRevision(int column, uint8_t* record, bool tableColumn, int32_t value);

  // ---- Header values (the closed ones read the named table's header) ----
  int32_t GetLastAutoIncValue();
  void SetLastAutoIncValue(int32_t value);
  int32_t GetLastRecordID();
  void SetLastRecordID(int32_t value);
  int32_t NewRecordID();
  int32_t NewBlobChangeNumber();
  int32_t GetBlobBlockSize();
  int32_t GetUsableBlobBlockSize() { return GetBlobBlockSize() - 18; }
  int32_t GetIndexPageSize();
  int32_t GetUsableIndexPageSize() { return GetIndexPageSize() - 13; }
  uint32_t GetLocaleID();
  int16_t GetUserMajorVersion();
  bool InTransaction() const;
  // The data file header of the open table, or of the named one.
  TOVDBDataHeader GetDataHeader();

  // ---- Record slots and BLOB blocks ----
  std::unique_ptr<TOVDBBuffer> NewRecordBuffer();
  // False: the table changed since the cursor's last look; start over.
  // Raises 8962 for a number outside the data file.
  bool GetRecordSlot(int32_t number, bool readAhead, bool stamp, TOVDBBuffer*& buffer, int direction);
  void ReleaseRecordSlot(TOVDBBuffer* buffer);
  bool AllocateRecordSlot(TOVDBBuffer*& buffer);
  void FreeRecordSlot(TOVDBBuffer& buffer);
  int32_t GetFreeSlotHead() const;
  void SetFreeSlotHead(int32_t value);
  // Raises 8963 for a number outside the BLOB file.
  bool GetBlobBlock(int32_t number, bool readAhead, TOVDBBlock*& block, int32_t blocksWanted);
  void ReleaseBlobBlock(TOVDBBlock* block);
  bool AllocateBlobBlock(TOVDBBlock*& block);
  int32_t GetFreeBlockHead() const;
  void SetFreeBlockHead(int32_t value);
  // Evaluates each calculated column's expression over the record (a
  // buffer of RecordSize bytes) and stores the result into the column.
  // Nothing while a computation runs already.
  void ComputeColumns(uint8_t* record);
  // The column reader of those expressions: the value of the node's column
  // (by the table's column number) from the record; a BLOB is read whole,
  // a null memo as an empty text. Always true (continue).
  bool ReadColumnForExpression(uint8_t* record, TOVDBExprToken& column);
  bool HasComputedColumns() const { return hasComputedColumns_; }

  // ---- Field access ----
  uint16_t GetRecordSize() const { return recordSize_; }
  uint16_t GetFieldCount() const { return fieldCount_; }
  uint16_t GetBlobFieldCount() const;
  // Value may be null (only the null flag is wanted).
  void GetField(int n, const uint8_t* record, bool& isNull, void* value) {
    ReadValue(GetFieldDefinition(n), record, isNull, value);
  }
  void PutField(int n, uint8_t* record, bool isNull, bool force, const void* value) {
    WriteValue(GetFieldDefinition(n), record, isNull, force, value);
  }
  void GetTableField(int n, const uint8_t* record, bool& isNull, void* value);
  void PutTableField(int n, uint8_t* record, bool isNull, const void* value);
  const TOVDBFieldInfo& GetFieldDefinition(int n) {
    if (!FieldNumberAddressing && n >= 1 && n <= static_cast<int>(columns_.size()))
      return columns_[static_cast<size_t>(n - 1)];
    return FieldDefinitionOutOfLine(n);
  }
  const TOVDBFieldInfo& GetTableFieldDefinition(int n);
  const TOVDBFieldInfo& FieldDefinitionByNumber(int n) {
    if (n < 1 || n > static_cast<int>(columns_.size())) RaiseNoSuchColumn(n);
    return columns_[static_cast<size_t>(n - 1)];
  }
  const TOVDBFieldInfo& FieldDefinitionByName(std::string_view name);
  bool HasField(std::string_view name) const;
  const TOVDBFieldInfo* GetOriginFieldDefinition(std::string_view name);
  const TOVDBFieldInfo* FindTableFieldDefinition(std::string_view name);
  int FindTableFieldNumber(std::string_view name);
  void SetTableFieldDefinition(int position, const TOVDBFieldDescriptor& definition);
  const TOVDBIndexDescriptor& GetIndexDefinition(int n) const;
  void WriteTableHeaders(bool data, bool index, bool blob);
  std::string GetTableDescription();
  double GetLastUpdated();
  bool GetEncrypted();
  std::string GetTablePassword();
  int32_t GetPhysicalRecordCount() const;
  int32_t GetIndexPageCount() const;
  int32_t GetBlobBlockCount() const;

  void SetProgressCallback(void* context, TOVDBProgressCallback routine);
  void SetSteppedProgressCallback(void* context, TOVDBSteppedProgressCallback routine);
  void SetLogCallback(void* context, TOVDBLogCallback routine);
  void SetDataLostCallback(void* context, TOVDBDataLostCallback routine);
  void DoProgress(uint16_t percent);
  void DoSteppedProgress(const std::string& step, uint16_t percent);
  void DoLog(const std::string& line);
  // Continue and StopAsking stay as they are without a callback.
  void DoDataLost(TDataLossCause cause, const std::string& text, bool& continueOn, bool& stopAsking);

  // ---- Indexes ----
  int ActiveIndex() const { return activeIndex_; }
  const TOVDBActiveIndex& ActiveIndexInfo() const { return tree_->ActiveIndex(); }
  void SelectIndex(int n);
  // SelectIndex in a tree of the key upkeep (TKeyTreeScope), which never
  // navigates.
  void SelectKeyIndex(int n);
  void SwitchToIndexNumber(int n);
  void SetIndexName(std::string_view name);
  int GetSecondaryIndexCount() const;
  void SetSecondaryIndexCount(int n);
  bool UsesDefaultPrimaryIndex() const;
  int32_t GetBookmarkSize() const;
  // KeyBufferSize bytes are always enough.
  void BuildKey(const uint8_t* record, uint8_t* key);
  void AddPrimaryIndex(const TOVDBIndexDescriptor& description, bool dropDuplicates, bool relayProgress = false,
                       bool relayDataLost = false);
  void AddIndex(const TOVDBIndexDescriptor& description, bool dropDuplicates, bool relayProgress = false,
                bool relayDataLost = false);
  void DeleteIndex(std::string_view name);
  void DeleteAllIndexes();
  void RemoveIndex(int n, bool rebuild, bool remove);
  void FreeIndexPages(int32_t page);
  void RebuildPrimaryKeys();

  // ---- Positions, numbers, counts ----
  int32_t GetRecordNumber() const;
  int32_t GetPhysicalRecordNumber() const;
  int32_t GetRecordCount() const;
  int32_t GetTotalRecordCount() const;
  void SetTotalRecordCount(int32_t n);
  void IncTotalRecordCount();
  void DecTotalRecordCount();
  void GoToRecordNumber(int32_t n);
  void GoToPhysicalRecordNumber(int32_t n);
  // walk_, made for the data file's window size.
  TOVDBUnitScan& WalkScan();
  void ReadCurrentRecord(int direction);
  // ReadCurrentRecord without the check of a list step's record.
  void ReadRecordAtPosition(int direction);
  // The record of a forward walk into Current through walk_; false when
  // the change check of a window found the table changed.
  bool ReadWalkedRecord(int32_t number, TOVDBBuffer& current);
  // Ahead: a cache miss reads that many records from N on (bounded by the
  // cache's reserve), for a caller that will want the ones after it.
  void ReadPhysicalRecord(int32_t n, int32_t ahead = 1);
  bool CurrentKeyMatches(const uint8_t* key, int32_t length);
  void SettleOnPassingRecord(int direction);
  void CheckResult(uint16_t code, std::string_view text);
  bool BOF() const { return remote_ ? remote_->BOF : !tree_ || tree_->Position.BOF; }
  bool EOF_() const { return remote_ ? remote_->EOF_ : !tree_ || tree_->Position.EOF_; }
  // The current record buffer (RecordSize bytes).
  const uint8_t* CurrentRecord() const;

  // ---- Navigation ----
  void SetToBegin();
  void SetToEnd();
  bool SetToRecordNumber(int32_t n);
  // Record may be null. 0, 8705, 8706 or 8709.
  uint16_t GetNextRecord(uint8_t* record);
  uint16_t GetPriorRecord(uint8_t* record);
  // Lock: keep a before-image and (pessimistic) lock the record; 8708 when
  // Record (bytes 9-24) is not the stored row any more.
  uint16_t GetCurrentRecord(uint8_t* record, bool lock = false);

  // ---- Searches on the active index ----
  // KeyOrRecord is a ready key (KeyLength bytes, read no further) when
  // KeyReady, else a record whose key is built. FieldCount 0 means every key
  // field; PartialLength characters of the field after the counted ones take
  // part. Record, when given, receives the current record. Found or not, the
  // cursor stays where the search left it: on the key, on the first key
  // above it, or on the last record with EOF set. No key: false, no move.
  bool FindKey(bool keyReady, const uint8_t* keyOrRecord, uint8_t* record, uint16_t partialLength, bool nearest,
               int32_t fieldCount);
  // The record's key in the active index (RecordID left out); reads the
  // found record into Found. No read bracket: the caller holds the table.
  bool FindRecordByKey(const uint8_t* record, uint8_t* found);
  // Nearest search for the record's key (its first FieldCount fields when
  // fewer than all); true when the key found is not above it.
  bool FindNearestRecord(const uint8_t* record, int32_t fieldCount);
  // FieldNumbers: FieldCount (1 to 128) column numbers of the cursor (those
  // of its column descriptors: the table's own unless a column view
  // renumbers them); Values: a record holding the sought values. Searches
  // through the first index led by those columns; raises 10051 when none
  // fits (the scan needs filters).
  bool Locate(int fieldCount, const uint16_t* fieldNumbers, uint8_t* record, uint16_t partialLength,
              bool caseInsensitive, const uint8_t* values);
  bool FindIndexForLocate(int fieldCount, const uint16_t* fieldNumbers, int& index, bool compareDescending,
                          bool caseInsensitive);
  // Whether Index serves a search on Search's key fields (its leading
  // fields; all of them unless AllowMoreFields).
  bool IndexMatchesLocate(const TOVDBIndexDescriptor& search, const TOVDBIndexDescriptor& index,
                          bool compareDescending, bool allowMoreFields) const;
  // Keys from the records unless KeysReady; a field count of 0 means every
  // key field; keys are completed low (start) and high (end) beyond the
  // counted fields. Null gives a key of zero bytes. Both ends inclusive.
  void SetRange(bool keysReady, const uint8_t* start, int32_t endFieldCount, const uint8_t* end,
                int32_t startFieldCount);

  // ---- Key ranges and record scans (keys of the active index; a closed
  // cursor leaves the keys and sets as they are) ----
  // StartKey arrives holding the value's key in the first key field (and
  // EndKey the second value's for the two BETWEEN forms); both leave as the
  // inclusive ends of the keys the condition selects.
  void BuildRangeKeys(int op, uint8_t columnType, bool keepNulls, bool valueIsNull, uint8_t* endKey,
                      uint8_t* startKey, uint16_t partialLength, int32_t keySize);
  void SetLowestKey(uint8_t* key) const;
  void SetHighestKey(uint8_t* key) const;
  // The bytes from FromLength to the key's end.
  void PadKeyLow(uint8_t* key, int32_t fromLength) const;
  void PadKeyHigh(uint8_t* key, int32_t fromLength) const;
  // The next (previous) key over the first Length bytes, null flag included.
  // Scratch holds KeyLength bytes. A text under a collating locale steps to
  // the next (previous) key of the active index.
  void IncrementKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type);
  void DecrementKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type);
  // Includes the record number of every key from Start to End.
  void BuildKeyRangeBitmap(const uint8_t* startKey, const uint8_t* endKey, TOVDBSparseBitmap& set);
  // The record numbers of the first keys from Start to End, at most Max of
  // them, in key order into Records: how many (a key search without a set).
  int32_t FirstKeyRangeRecords(const uint8_t* startKey, const uint8_t* endKey, int32_t* records, int32_t max);
  // Tests records with the callback, or else with the condition Expression.
  // Mode kScanMembers tests the members, any other mode every record number
  // from 1 to the set's size.
  void ScanFilterIntoBitmap(TOVDBSparseBitmap& set, const TOVDBExprToken* expression,
                            const TOVDBRecordFilterCallback& callback, void* context, int mode);
  bool FilterRecordIntoBitmap(const uint8_t* record, int32_t recordNumber, const TOVDBRecordFilterCallback& callback,
                              void* context, const TOVDBExprToken* expression, TOVDBSparseBitmap& set);
  bool RecordPassesFilter(const uint8_t* record, int32_t recordNumber, const TOVDBRecordFilterCallback& callback,
                          void* context, const TOVDBExprToken* expression);
  void RemoveDeletedFromBitmap(TOVDBSparseBitmap& set);
  // The members' records (RecordSize bytes) in ascending order, read past
  // the cache; a small set is read into walk_, which then serves the walk
  // over the same records.
  void ReadSetRecords(const TOVDBSparseBitmap& set, const std::function<void(int32_t, const uint8_t*)>& visit);

  // ---- Ranges and the record set ----
  void Reposition();
  // SetToBegin and SetToEnd inside a read bracket: on the first (last)
  // passing record with BOF (EOF) set, or both flags with none.
  void PositionAtBegin();
  void PositionAtEnd();
  void RefreshRangeAndFilters();
  void CombineFilterSets();
  // Whether the record is still visible to the cursor.
  bool FilterRecordChanged(int32_t recordNumber, const uint8_t* record);
  void UpdateRecordInFilters(int32_t recordNumber, const uint8_t* record);
  void FilterRecordDeleted(int32_t recordNumber);
  bool BitmapActive() const { return tree_ && tree_->Position.BitmapNavigation; }
  int32_t FilteredRecordCount() const { return filteredCount_; }
  // Restricts the active index to [start, end] (keys of KeyLength bytes).
  void SetRange(const uint8_t* startKey, const uint8_t* endKey);
  void ResetRange();

  // ---- Filters (cursor_filters.cpp, filter_optimizer.cpp; filter.h) ----
  // At most kMaxFilters; handle 0 means every filter for drop, activate and
  // deactivate. Errors: 9482 for one too many, 10050 for an unknown handle,
  // 10051 for a bad expression or neither expression nor callback.
  static constexpr int kMaxFilters = 64;
  // The filter's tree, owned by the caller; raises 10051 on a syntax error.
  TOVDBExprToken* ParseFilterExpression(std::string_view text);
  // Resolves the columns and checks the tree; a result that is not Boolean
  // raises 10051.
  void VerifyFilterExpression(TOVDBExprToken* tree);
  // A comparison at the root (under NOTs) with the column on the right is
  // turned round.
  static void NormalizeFilterComparisons(TOVDBExprToken* tree);
  // Text, or a pre-built Expression (taken over when OwnsExpression), or a
  // callback. The new filter is inactive; a failure leaves the list as it was.
  int32_t AddFilter(void* context, std::string_view text, bool noPartialCompare, bool caseInsensitive,
                    bool computeCosts, bool refineEarlier, TOVDBRecordFilterCallback callback = nullptr,
                    bool ownsExpression = true, TOVDBExprToken* expression = nullptr);
  TOVDBFilter& GetFilter(int32_t handle);
  // The filter's optimisation level (a remote filter's as its server
  // answered when it was added).
  uint8_t GetFilterOptimizeLevel(int32_t handle) { return GetFilter(handle).OptimizeLevel(); }
  void DropFilter(int32_t handle);
  void ActivateFilter(int32_t handle);
  void DeactivateFilter(int32_t handle);
  // Every constant of the filter made from a sub-tree (FoldedSource) takes
  // that sub-tree's value again, evaluated with the caller's Owner, Locale
  // and Callback (the sub-tree reads the caller's rows, not this cursor's)
  // and converted to the type it is compared with where that keeps the
  // value; then the filter is applied again.
  void RefreshFilterSubQueries(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                               TOVDBBaseObject* owner);
  // The same refresh for the filtered count alone: the position is left as
  // a refresh that finds no record leaves it (reset), not searched again.
  void RefreshFilterCount(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                          TOVDBBaseObject* owner);
  // For an active filter "column = constant" alone at its level 0 (no
  // index serves it) over a stored small-integer column, whose non-NULL
  // constant is made from a sub-tree and refreshed: the live records holding
  // the constant, ascending, from the filter's value map. A scan makes the
  // map (and the filter's set) when there is none for the table as it now
  // is. Null for any other filter, a range, a remote cursor, or a map that
  // would not fit the table's data cache. Valid until the filter's next
  // refresh or drop; the filter's set is not changed by a map lookup.
  const std::vector<int32_t>* ValueMapRecords(TOVDBFilter& filter);
  // How many times filter constants were refreshed.
  int64_t FilterRefreshCount() const { return filterRefreshes_; }
  // How many filter sets were evaluated (not taken from an equal filter's).
  int64_t FilterEvaluationCount() const { return filterEvaluations_; }
  bool HasActiveCallbackFilter() const;
  int FilterCount() const { return static_cast<int>(filters_.size()); }
  // The filters in evaluation order.
  const TOVDBFilter& FilterAt(int i) const { return *filters_[static_cast<size_t>(i)]; }
  // Seconds the last activation took.
  double FilterTime() const { return filterTime_; }
  void ApplyFilter(TOVDBFilter& filter);
  void EvaluateAllFilters();
  void BuildFilterKeyList();
  // The key list navigation and searches use; null when there is none.
  const TOVDBFilterKeys* FilterKeyList() const { return filterKeys_.get(); }
  // The range's records from its keys into the range set.
  void BuildRangeBitmap();
  // The evaluator's column reader: the value of the node's column from a
  // record of this cursor (computed columns read through it as well).
  void GetFilterColumnValue(const void* record, TOVDBExprToken& column);
  // True when the condition holds for the record (null: a constant tree).
  bool EvaluateForFilter(TOVDBExprToken* condition, const uint8_t* record);
  // ---- Filter optimisation ----
  // The node's level (0 none, 1 partial, 2 full), count and cost, all nodes
  // below it too; the active index is put back, also on failure.
  uint8_t GetConditionOptimizeLevel(TOVDBExprToken* node, bool computeCosts);
  bool ReorderAndChains(TOVDBExprToken* node, bool computeCosts);
  static TOVDBExprToken* ChooseBetterCondition(TOVDBExprToken* a, TOVDBExprToken* b, bool computeCosts);
  // The level of an AND (OP_AND) or OR (OP_OR) of two levels.
  static uint8_t CombineOptimizeLevels(uint8_t op, uint8_t left, uint8_t right);
  // Column: the cursor's column number. The index becomes the active one
  // (range and filters are not applied again).
  bool SelectIndexForColumn(int column, bool caseInsensitive, bool anyCase);
  // The index SelectIndexForColumn would choose, or -1; nothing changes.
  int IndexForColumn(int column, bool caseInsensitive, bool anyCase);
  int32_t CountKeysForOperator(int op, const TOVDBExprToken& column, uint16_t partialLength,
                               const TOVDBExprToken* constant);
  int32_t CountKeysInRange(const uint8_t* startKey, const uint8_t* endKey);
  // The keys of a condition on the column's index (active): false when no
  // record can pass (no range). Constant2: BETWEEN's upper bound.
  bool BuildConditionKeys(int op, const TOVDBExprToken& column, uint16_t partialLength,
                          const TOVDBExprToken* constant, const TOVDBExprToken* constant2, uint8_t* startKey,
                          uint8_t* endKey, bool keepNulls = false);
  // Body(found) with the index for the column active; the cursor's index,
  // position and range are put back afterwards, also on failure.
  void WithConditionIndex(int column, bool caseInsensitive, const std::function<void(bool found)>& body);

  // ---- Bookmarks, copies, read-ahead ----
  // Record may be null: the copy is made in the work buffer.
  uint16_t CloneCurrentRecord(uint8_t* record);
  // GetBookmarkSize() bytes.
  void GetBookmark(uint8_t* bookmark);
  bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool alreadyReading = false);
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  // Server side: puts the cursor where its client believes it stands.
  void SyncPosition(const uint8_t* bookmark, bool bof, bool eof);
  bool InStep() const { return inStep_; }
  void SetInStep(bool on) { inStep_ = on; }
  int32_t BlobReadAheadCount(int32_t limit) const;
  int32_t BlobBlocksNeeded(int64_t total, int64_t done);
  // The least local read-ahead answer, and the read statistics.
  int32_t MinimumReadSize = 1;
  int64_t ReadCount() const { return readCount_; }
  int64_t RecordsReadTotal() const { return recordsRead_; }

  // ---- Record initialisation ----
  void ClearRecordBuffer(uint8_t* record) const;
  void InitRecord(uint8_t* record);
  // 9732, 9730 or 9731 for the first column that breaks a rule.
  void ValidateConstraints(const uint8_t* record);
  // Bound 1 = minimum, 2 = maximum. True when the value respects it.
  bool CompareConstraint(std::string_view constraint, int bound, uint8_t fieldType, const void* value) const;
  void AssignAutoIncValues(uint8_t* record, bool afterWrite);
  void AssignRecordID(uint8_t* record, bool afterWrite);
  void ComputeRecordHash(const uint8_t* record, uint8_t* digest16);
  // Settings of copying and repairing cursors.
  bool NoTriggers = false;
  bool KeepRecordIDs = false;
  bool RepairMark = false;

  // ---- Record changes ----
  // Bytes 1-4 of Record receive the new record number.
  void AppendRecord(uint8_t* record, const TOVDBAppendOptions& options = {});
  void ModifyRecord(uint8_t* record, const TOVDBModifyOptions& options = {});
  void CancelRecord();
  // Record: the row as the caller read it.
  void DeleteRecord(uint8_t* record, bool reposition = true);
  // The row the current edit began from (RecordSize bytes).
  const uint8_t* BeforeImage() const;

  // ---- Record blocks (record_blocks.cpp, remote_record_blocks.cpp) ----
  // A block is Count record buffers (RecordSize bytes each, back to back)
  // with Count bookmarks (BookmarkSize bytes each). Reads take the slots
  // wanted in Count and leave the number filled there; slots past it are
  // zero-filled. They return 0 when every slot was filled, 8706 when a
  // forward read ran out, 8705 when a backward one did.
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The rows in ascending order from slot 1.
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The block starts with record N of the current order (N below 1 as 1),
  // on every cursor: a result cursor that is also a source cursor goes
  // there from the nearer end, every other one by its record number.
  uint16_t ReadAbsoluteRecordBlock(int32_t n, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The block starts Offset records after the bookmarked one (1: the next
  // one); a bookmarked row that is gone gives a count of 0 and 8706.
  // Restore puts the cursor back on the bookmark afterwards, also when the
  // read fails.
  uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restore, int32_t& count,
                                   uint8_t* records, uint8_t* bookmarks);
  // Row operations report each row in its record buffer: byte 0 is 0 when
  // the row was read or written, 1 when it is gone (or, for a delete, was
  // deleted), 2 when the operation failed; bytes 1-4 then hold the engine
  // error code (8708 for a bookmarked row that is gone). A row's failure
  // never stops the other rows.
  static constexpr uint8_t kRowDone = 0;
  static constexpr uint8_t kRowGone = 1;
  static constexpr uint8_t kRowFailed = 2;
  static int32_t RowCode(const uint8_t* record);
  // Each row read again by its bookmark; the bookmarks are rewritten.
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  // Packed column values, for each column of the cursor in its order: a
  // presence byte (0 = null) and the value (stored size bytes); a BLOB
  // column the presence byte, the 32-bit length and a pointer to the bytes
  // (PackedValueSize bytes in all). Record: the buffer the row is built in
  // (an initialised record); Bookmark receives the new row's. Count: 1 when
  // the row was added, else 0.
  static constexpr uint32_t kPackedBlobSize = 1 + 4 + sizeof(const uint8_t*);
  uint32_t PackedValueSize(int column);
  uint32_t PackedValuesSize();
  void AddRecordBlock(int32_t& count, const uint8_t* values, uint8_t* bookmark, uint8_t* record);
  // Record: the row as the caller read it (a changed row fails with
  // 8708); the bookmark is rewritten.
  void UpdateRecordBlock(int32_t& count, const uint8_t* values, uint8_t* bookmark, uint8_t* record);
  // Records: the rows as the caller read them. Deleted: how many went.
  void DeleteRecordBlock(int32_t count, int32_t& deleted, const uint8_t* bookmarks, uint8_t* records);
  // The shared readers: slots First to Last (from 1) forward, Last left at
  // the last slot filled; Count slots backward from the last one, the
  // filled ones moved to the front when Compact.
  uint16_t ReadRecordsForward(int32_t first, int32_t& last, uint8_t* bookmarks, uint8_t* records);
  uint16_t ReadRecordsBackward(int32_t& count, uint8_t* records, bool compact, uint8_t* bookmarks);

  // ---- Locks and flushing ----
  void FlushBuffers(const TOVDBCursorFlushOptions& options);
  void FlushOSBuffers();
  // N = 0: the current record. Raises 10258.
  void LockCurrentRecord(int32_t n = 0);
  void UnlockRecord(int32_t n, bool localOnly = false);
  void LockTable();
  void UnlockTable();
  void BeginWrite();
  void EndWrite();
  bool LockSemaphore(int32_t n);
  bool UnlockSemaphore(int32_t n);
  // The session's record and table locks on the table: the table manager's
  // locally, the notes of what the server granted remotely.
  bool IsRecordLocked(int32_t n) const;
  bool IsTableLocked() const;

  // ---- Locks of the read bracket ----
  void ReadLockWithRefresh();
  bool CheckForChanges();
  // Whether the table manager's change counters differ from the snapshot.
  bool HasTableChanged() const;
  // Moves the snapshot past the table's last commit when it held the
  // counts that commit began with; whether it did.
  [[gnu::noinline]] bool PassOwnCommit() const;
  // The table manager's change counters (data, index, BLOB): other values
  // once this process changed the table or saw another's change.
  std::array<int32_t, 3> ChangeCounts() const;

  // ---- Alter-table routines that adding an index uses ----
  void BackupIndexFile();
  // Keep: the new index stays; else the index file is as before. KeepCopy
  // (with Keep): the copy stays as the table's index backup file.
  void FinishIndexBackup(bool keep, bool keepCopy = false);
  void DropRecordAfterKeyViolation(int32_t recordNumber, int newIndex);

  // ---- Alter table: change tests (cursor_alter.cpp) ----
  // Number, type, stored size and scale, required, case, compression, the
  // default, minimum and maximum texts (without regard to case), or a new
  // auto-increment subtype; the name and description are no change.
  static bool FieldDescriptorChanged(const TOVDBFieldDescriptor& before, const TOVDBFieldDescriptor& after);
  // Current against Next, the key fields' columns taken from this open
  // table and from NewColumns; the name is no change. A key field that no
  // new column has raises 9985.
  bool IndexDescriptorChanged(const TOVDBIndexDescriptor& current, const TOVDBIndexDescriptor& next,
                              const std::vector<TOVDBFieldInfo>& newColumns);

  // ---- Alter table (cursor_alter.cpp) ----
  // The closed named table takes the definition (checked and normalised in
  // place; LastAutoIncValue -1 keeps the table's, StopWords unset and empty
  // sets keep its full-text parameters). A new column takes the values of
  // the old column with its field number. Rewritten into a new table when
  // columns or table options change (the old files deleted, or kept with
  // the backup extensions unless SuppressBackups or in memory), else the
  // changed indexes rebuilt, else the descriptions stored. Lost values go
  // to the data-lost callback; a cleared Continue leaves the table as it
  // was and returns normally. The two relay flags are for a server.
  void AlterTable(TOVDBCursorTableDefinition& definition, bool suppressBackups, bool progressAssigned = false,
                  bool dataLostAssigned = false);
  // Each column's field number becomes its position; the key fields of
  // slots 0..SecondaryIndexCount and 31 follow through MapIndexFieldNumbers.
  static void RenumberFields(TOVDBCursorTableDefinition& definition);
  // Key fields by the pairs (old number, new number); RecordID and
  // RecordHash stay.
  static void MapIndexFieldNumbers(TOVDBIndexDescriptor& index,
                                   const std::vector<std::pair<uint16_t, uint16_t>>& numbers);
  // Locale, user versions, last auto-increment value, BLOB block size, index
  // page size, description and encrypted flag into the open table's header.
  // REQUIRES: the table's own password (another one restructures).
  void SetTableHeaderValues(const TOVDBCursorTableDefinition& definition);

  // ---- Delimited text (cursor_import_export.cpp) ----
  // Appends the file's lines as records; the count appended. Raises 11309
  // (records appended before stay), 9985 for an unknown column name.
  int32_t ImportTable(const TOVDBTextTransfer& transfer);
  // Writes the current set in its current order; the count written. 11310.
  int32_t ExportTable(const TOVDBTextTransfer& transfer);

  // ---- Table streams (cursor_streams.cpp, layout in table_stream.h) ----
  // Mode 0: the current set's records; 1: with their headers (RecordID,
  // hash, physical record number); 2: every slot of the data file whose
  // status is not 0, with its header (the changes of a cached-updates
  // copy). The block, which the caller keeps.
  std::vector<uint8_t> SaveToStream(uint8_t mode);
  // Modes 0 and 1 append the block's records (mode 1 keeps RecordIDs,
  // hashes and the physical record numbers in the slot links); mode 2
  // applies them as inserts, modifications and deletions, asking the
  // cached-update error callback about each that fails. A bad block raises
  // 11312 (records loaded before stay), 9985 for an unknown column name.
  // The further byte is 0 from every caller.
  void LoadFromStream(const uint8_t* data, size_t size, uint8_t further, uint8_t mode);

  // ---- Cached-updates copy (cursor_streams.cpp) ----
  // Takes over a private session, a database of it and a cursor there (made
  // with new) on a copy of this table, open exclusively with NoFreeChain
  // set; freed by FreeCachedCopy or Close. Null parts are allowed.
  void SetCachedCopy(TOVDBSessionManager* session, TOVDBDatabaseManager* database, TOVDBCursor* copy);
  TOVDBCursor* CachedCopy() const { return cachedCopy_; }
  // The copy emptied and loaded again from this cursor's set (mode 1), with
  // this table's last auto-increment value.
  void RefreshCachedCopy();
  void SetCachedUpdateErrorCallback(void* context, TOVDBCachedUpdateErrorCallback callback);
  // Action stays as it is without a callback. The BLOBs the callback opened
  // on ErrorRecord are freed afterwards (not those of Record itself, which
  // a retry still writes).
  void DoCachedUpdateError(int32_t physicalRecordNumber, uint8_t* record, uint8_t& action, bool retrying,
                           uint8_t updateType, const std::exception& error, uint8_t* errorRecord);
  void FreeCachedCopy();

  // ---- Tables: create, delete, rename (cursor_tables.cpp) ----
  // Checks and normalises a definition in place (names trimmed, sizes set,
  // key sizes and offsets assigned); the first broken rule raises.
  void ValidateTableDefinition(TOVDBCursorTableDefinition& definition, bool assignOffsets, bool allowComputed);
  // The named table made from the definition; OpenAfter leaves the cursor
  // open on it. Files and folder are on the device before it returns.
  void CreateTable(TOVDBCursorTableDefinition& definition, bool openAfter, bool overwrite);
  void DeleteTable();
  void RenameTable(std::string_view newName);
  void RenameToBackup();
  void MoveTableTo(TOVDBCursorDatabase& target, std::string_view newName);
  TOVDBIndexHeader GetIndexHeader() const;
  TOVDBBlobHeader GetBlobHeader() const;
  uint16_t GetUserMinorVersion();
  bool IndexExists(std::string_view name) const;
  uint64_t GetTableSize() const;
  void SetToCursor(TOVDBCursor& other);
  static int32_t DefaultIndexPageSize(const std::vector<TOVDBFieldInfo>& columns,
                                      const std::vector<TOVDBIndexDescriptor>& indexes);
  // The cursor's columns from here on; calculated columns are allowed and
  // placed behind the stored record, each with its own copy of its
  // expression (the caller keeps its trees).
  void SetFieldDescriptors(std::vector<TOVDBFieldInfo> descriptors);
  void SetFieldOrigins();
  void CommitBeforeMaintenance();
  void CheckClosed() const;
  void CheckExclusive() const;
  void CheckWritable() const;

  // ---- Upgrade of tables of the older formats (cursor_upgrade.cpp) ----
  // The closed named table of version 0 to 5 converted to the current
  // version, file by file; the old files stay under the upgrade extensions.
  // A table of version 6 or above only gets its log line.
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  // An old default, minimum or maximum text in its SQL form, read with the
  // system's local formats.
  std::string UpgradeDefaultText(std::string_view text, uint8_t fieldType) const;
  // Tests: called before each file of an upgrade is put in place (0 data, 1
  // index, 2 BLOB); what it throws fails the upgrade there.
  std::function<void(int file)> BeforeUpgradeSwap;

  // ---- BLOB columns of record buffers (cursor_blobs.cpp) ----
  // Mode 1 read, 2 read and write, 3 trigger access. The BLOB's size.
  // NoRequest (remote): the BLOB's size and bytes are read from the reply
  // being read instead of a request of its own.
  int32_t OpenBlob(int column, uint8_t* record, bool byTable, bool releaseAfterWrite, uint8_t mode,
                   bool noRequest = false);
  // ServerFlag travels with the remote request.
  void FreeBlob(int column, uint8_t* record, bool byTable, uint8_t serverFlag = 0);
  int32_t ReadBlob(int column, const uint8_t* record, bool byTable, int32_t offset, int32_t count, void* target);
  void WriteBlob(int column, uint8_t* record, bool byTable, int32_t offset, int32_t count, const void* source);
  void TruncateBlob(int column, uint8_t* record, bool byTable, int32_t size);
  int32_t GetBlobSize(int column, const uint8_t* record, bool byTable);
  TOVDBBlobBuffer& GetBlobBuffer(int32_t handle);
  void FreeAllBlobs(bool all, bool noRequest = false);
  void FreeUnchangedBlobs(uint8_t* record);
  void UpdateBlobReferences(uint8_t* record, bool takeMissing, bool byTable);
  void AssignBlobStamps(uint8_t* record, bool byTable);
  bool WriteBlobs();
  void TruncateAllBlobs(uint8_t* record);
  void TakeSlotBlobReferences(const uint8_t* slot, uint8_t* work);
  void OpenAllBlobsForTrigger(uint8_t* record, bool byTable);
  void ReleaseBlobHandles(uint8_t* record, bool byTable);
  int32_t OpenBlobCount() const;
  // The open BLOB buffers in handle order.
  std::vector<const TOVDBBlobBuffer*> OpenBlobs() const;
  // The open buffer a BLOB column of the record names, or none.
  const TOVDBBlobBuffer* BlobOfRecordColumn(int column, const uint8_t* record, bool byTable);

  // ---- Full-text index words (cursor_words.cpp) ----
  bool IsTextIndexedField(int column);
  void SplitWords(const std::string& fieldName, const char* text, int length, bool wildcards, bool counts,
                  TOVDBLocaleStringList& words);
  // RecordNumber 0: the number in bytes 1-4 of the record.
  void AddRecordWords(const uint8_t* record, int32_t recordNumber = 0);
  bool UpdateRecordWords(const uint8_t* record, const uint8_t* oldRecord, int32_t recordNumber = 0);
  void RemoveRecordWords(const uint8_t* record);
  void RebuildRecordWords(uint8_t* record);
  bool CheckRecordWords(uint8_t* record, int32_t recordNumber = 0);
  int32_t CountWordOccurrences(const std::string& fieldName, std::string_view columnText, std::string_view search);
  bool TextSearch(const std::string& fieldName, std::string_view columnText, std::string_view search);
  // The 68-byte key of a word (KeyBufferSize bytes written).
  void BuildWordKey(uint16_t column, std::string_view word, int32_t recordID, uint8_t* key) const;
  // ---- TOVDBFunctionTable: TEXTSEARCH and TEXTOCCURS of filter conditions ----
  bool TextSearch(const TOVDBExprToken& column, std::string_view search) override;
  int32_t TextOccurs(const TOVDBExprToken& column, std::string_view search) override;
  int32_t LastAutoIncValue() override { return GetLastAutoIncValue(); }
  // The text of an evaluated string or memo node (a memo whole); NULL is empty.
  static std::string_view ExprText(const TOVDBExprToken& n);
  // The key ranges of one search word: one per form of the column
  // identifier a word key may hold.
  struct TWordKeyRanges {
    std::vector<uint8_t> Start[2], End[2];
  };
  // Range(ranges) of the full-text keys of each search word that is no
  // stop word (a word ending in "*" is a prefix), with index 31 active;
  // Column is the cursor's column number. Nothing when no word is left.
  void ForEachTextSearchRange(int column, std::string_view search,
                              const std::function<void(const TWordKeyRanges& ranges)>& range);
  // The smallest key count of the search words (0 when no word is left).
  int32_t CountTextSearchKeys(int column, std::string_view search);

  // ---- Repair, verify, optimize, copy, empty (cursor_repair.cpp, cursor_optimize.cpp) ----
  struct TRepairOptions {
    // Report only, change nothing.
    bool VerifyOnly = false;
    // A first BLOB block whose change number differs takes its record's, silently.
    bool SetBlockChangeNumbers = false;
    // Deleted records become live again; implies ForceIndexRebuild.
    bool RecoverDeleted = false;
    bool ForceIndexRebuild = false;
    // Carried to a server so that it relays the callbacks; unused locally.
    bool RelaySteppedProgress = false;
    bool RelayLog = false;
  };
  // The closed named table checked (and fixed unless VerifyOnly); findings
  // go to the log callback. 1 when the table was valid, 0 otherwise.
  uint8_t RepairTable(const TRepairOptions& options);
  // One BLOB column's chain from FirstBlock (set to 0 when repair clears the
  // reference). True when valid. REQUIRES: inside RepairTable.
  bool VerifyBlobChain(bool verifyOnly, int32_t& firstBlock, bool setBlockChangeNumbers, int32_t recordID,
                       int32_t recordNumber, int32_t changeNumber);
  // The closed named table rebuilt in the order of the named index (empty:
  // the primary one). The number of records copied.
  int32_t OptimizeTable(std::string_view indexName, bool suppressBackups, bool progressAssigned);
  // The open cursor's table (its range) copied as TargetName into the target
  // database (name or directory; empty: the cursor's own).
  void CopyTable(std::string_view targetDatabase, std::string_view targetName, bool copyRecords,
                 bool progressAssigned, bool copyIndexes);
  // Every record of the open exclusive table removed; 10253 when shared.
  void EmptyTable();
  // Tests: the swap's step hook of the next OptimizeTable or restructuring
  // AlterTable (table_file_swap.h).
  std::function<void(int step, int file)> SwapStepHook;

  // ---- TOVDBIndexPageSource ----
  TOVDBIndexFile& IndexFile() override;
  bool GetPage(int indexNumber, int32_t number, TOVDBPage*& page) override;
  bool GetLinkedPage(int indexNumber, int32_t number, TOVDBPage*& page) override;
  bool GetWalkedPage(int indexNumber, int32_t number, TOVDBPage*& page) override;
  void ReleasePage(TOVDBPage* page) override;
  bool TableChanged() override;
  int32_t PhysicalRecordCount() override { return GetPhysicalRecordCount(); }
  int32_t RecordCount() override { return GetTotalRecordCount(); }
  uint32_t LocaleID() override { return locale_; }
  std::string TableName() override { return GetMessageTableName(); }
  std::string DatabaseName() override { return database_.GetDatabaseName(); }

  // ---- TOVDBFileCursor ----
  int32_t RecordReadAheadCount(int direction, int32_t limit) override;
  int32_t BlobBlocksToRead() override { return blobBlocksWanted_; }
  void LogLine(const std::string& line) override { DoLog(line); }

  // The cursor's index tree (position, range, record set); REQUIRES: open.
  TOVDBIndexTree& Tree() { return *tree_; }

  // The handlers' record object (null until the components make one).
  TOVDBCursorRecordObject* RecordObject() const { return recordObject_.get(); }
  void SetRecordObject(std::unique_ptr<TOVDBCursorRecordObject> object) { recordObject_ = std::move(object); }

 private:
  TOVDBTableManager& Table() const;
  TOVDBDataFile& Data() const;
  // Body between BeginRead and EndRead; EndRead also when it raises.
  template <class F>
  void InReadBracket(F&& body) {
    ++readBrackets_;
    struct TLeave {
      int& brackets;
      ~TLeave() { --brackets; }
    } leave{readBrackets_};
    BeginRead();
    try {
      body();
    } catch (...) {
      EndRead();
      throw;
    }
    EndRead();
  }
  [[noreturn]] void Raise(uint16_t code, std::string_view detail = {}) const;
  [[noreturn]] void RaiseIndexCorrupt() const;
  void LoadColumnDescriptors();
  void RebuildPrimaryIndexAtOpen();
  void ReadTextIndexParams();
  void WriteTextIndexParams();
  void RaiseNamed(uint16_t code, std::string_view field, std::string_view index) const;
  void ValidateColumns(TOVDBCursorTableDefinition& d, bool assignOffsets, bool allowComputed) const;
  void ValidateIndexes(TOVDBCursorTableDefinition& d) const;
  // ---- Upgrade ----
  // The files of the closed named table with the extensions of Kind, and
  // whether they are in memory; empty names without table files.
  TOVDBTableFiles ClosedTableFiles(TOVDBTableFileKind kind, bool& inMemory) const;
  // The header of a closed table of an older version; false for another.
  bool ReadOldClosedDataHeader(TOVDBDataHeader& header);
  // Until the session holds the old password (10498 when declined); sets
  // the header's current password check and gives the session's password.
  const TOVDBPassword& RequireOldPassword(const std::string& password, TOVDBDataHeader& header);
  const TOVDBFieldInfo& BlobColumn(int column, bool byTable);
  TOVDBBlobBuffer* BlobOfColumn(const TOVDBFieldInfo& f, const uint8_t* record);
  void LoadBlob(TOVDBBlobBuffer& b, const TOVDBFieldInfo& f, uint8_t* record);
  void FreeBlobBuffer(TOVDBBlobBuffer* b);
  // A buffer in the handle list for the column of the record, not loaded.
  TOVDBBlobBuffer* NewBlobBuffer(const TOVDBFieldInfo& f, const uint8_t* record, uint8_t mode, bool releaseAfterWrite);
  // A column set null lets go of its open buffer: the column takes back
  // the reference it was opened from.
  void DropColumnBlob(const TOVDBFieldInfo& f, uint8_t* record);
  // Texts of an indexed column: the string value, or the memo texts of its
  // modified open buffers (Saved: the copies taken at open).
  std::vector<std::string> ColumnTexts(const TOVDBFieldInfo& f, const uint8_t* record, bool saved);
  uint16_t WordColumnId(const TOVDBFieldInfo& f) const;
  bool IsStopWord(const std::string& word);
  void SplitColumnText(const TOVDBFieldInfo& f, const std::string& text, bool counts, TOVDBLocaleStringList& words);
  void AddWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordNumber, int32_t recordID);
  bool UpdateWords(uint16_t id, const std::string& name, int32_t recordNumber, int32_t oldID, int32_t newID,
                   const std::string& oldText, const std::string& newText);
  // Builds the word's key in the form the index holds it in; false (key
  // built plain) when it holds neither.
  bool FindWordKey(uint16_t id, std::string_view word, int32_t recordID, uint8_t* key);
  void RemoveWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordID);
  bool CheckWords(uint16_t id, const TOVDBLocaleStringList& words, int32_t recordNumber, int32_t recordID);
  std::string MemoTextFromFile(int position, uint8_t* record);
  // Body on a tree of its own with index 31 active; the cursor's position stays.
  void InTextIndexTree(const std::function<void()>& body);
  // Every BLOB of the record emptied (the chains stay with the slot) and its
  // words out of the full-text index: the record is about to be freed.
  void RemoveRecordBlobsAndWords(uint8_t* stored, int32_t recordNumber, bool words = true);
  // The changed buffers of the record written, references and stamps into it.
  bool WriteChangedBlobs(uint8_t* stored);
  // Each non-null BLOB of Source copied into a new open buffer of Target.
  void CloneRecordBlobs(const uint8_t* source, uint8_t* target);
  // Whether a buffer may belong to the record (opened on it or on a new one).
  static bool BlobOfRecord(const TOVDBBlobBuffer& b, const uint8_t* record);
  // OpenBlob; Bracket false inside a read bracket or a change already.
  int32_t OpenBlobIn(int column, uint8_t* record, bool byTable, bool releaseAfterWrite, uint8_t mode, bool bracket);
  // The descriptor and its record offset for a column of the cursor or the table.
  const TOVDBFieldInfo* ColumnOf(int n, bool tableColumn);
  void ReadValue(const TOVDBFieldInfo& f, const uint8_t* record, bool& isNull, void* value) const;
  void WriteValue(const TOVDBFieldInfo& f, uint8_t* record, bool isNull, bool force, const void* value);
  const TOVDBFieldInfo& FieldDefinitionOutOfLine(int n);
  [[noreturn]] void RaiseNoSuchColumn(int n);
  void AddIndexCommon(TOVDBIndexDescriptor description, bool primary, bool dropDuplicates, bool relayProgress,
                      bool relayDataLost);
  void CheckIndexChange() const;
  // The file to open for a client's import or export file name.
  std::string TextTransferPath(const std::string& name, bool forExport);
  [[noreturn]] void RaiseStreamError(std::string_view message) const;
  // One record of a mode-2 stream applied to the table (update type 0, 1, 2).
  void ApplyCachedUpdate(uint8_t updateType, int32_t physicalRecordNumber, uint8_t* record);
  int FindIndexByName(std::string_view name, bool trimmed) const;
  // Searches: the compared length of FieldCount fields and a partial
  // length; the search of a completed key and the settle after it.
  int32_t ComparedKeyLength(int32_t fieldCount, uint16_t partialLength) const;
  bool SearchCompletedKey(uint8_t* key, int32_t fieldCount, uint16_t partialLength, bool nearest,
                          int32_t& compared);
  void SettleAfterSearch(bool exact);
  // A BLOB column's value for an expression: the whole BLOB, a memo as text.
  void ReadBlobForExpression(const TOVDBFieldInfo& f, const uint8_t* record, TOVDBExprToken& column,
                             bool byTable = false);
  // Whether a TEXTSEARCH comparison can be answered from the full-text index.
  bool TextSearchIndexUsable(const TOVDBExprToken& comparison);
  // Navigation through the filter key list: the list when navigation uses
  // it (else null), and the position on its entry At (0 the first, clamped).
  const TOVDBFilterKeyList* NavigationKeyList() const;
  void PositionInKeyList(int32_t at);
  // A step of GetNextRecord or GetPriorRecord over the cursor's own key list
  // keeps its place on the list (listStep_: the key and its record) and
  // leaves the leaf copy as it was; PlaceListStep makes the place on the
  // index (leaf copy, slot, logical record number, the end flags kept) for
  // whatever reads more of the position.
  void PlaceListStep();
  // The key of the current position: the list's while a list step holds it.
  const uint8_t* CurrentPositionKey() const;
  // Filters: the set-navigation flag from the order and the active filters;
  // the filter of a handle (null when none); the refresh after a change of
  // the filters.
  void UpdateSetNavigation();
  TOVDBFilter* FindFilter(int32_t handle) const;
  void ApplyFilterWith(TOVDBFilter& filter, bool rangeReady);
  // The column of a condition "stored small-integer column op non-NULL
  // small-integer constant", which the scans test on the record's bytes;
  // null for every other condition.
  const TOVDBFieldInfo* SmallIntegerComparisonColumn(const TOVDBExprToken* condition) const;
  // Applies a refreshed equality filter of ValueMapRecords' form from its
  // value map; false (nothing done) when ValueMapRecords gives null.
  bool ApplyFilterFromValueMap(TOVDBFilter& filter);
  // ValueMapRecords inside the caller's read bracket; IntoSet also makes
  // them the filter's set.
  const std::vector<int32_t>* TakeValueMapRecords(TOVDBFilter& filter, bool intoSet);
  void RecombineFilterSets();
  // The refresh of both public forms; CountOnly: RefreshFilterCount's.
  void RefreshFilter(int32_t handle, uint32_t locale, const TOVDBColumnValueCallback& callback,
                     TOVDBBaseObject* owner, bool countOnly);
  bool KeyIndexUsable(int column, const TOVDBExprToken* constant, bool caseInsensitive);
  // A cursor column's value (by its position) into a node.
  void ReadFilterColumn(const uint8_t* record, TOVDBExprToken& column);
  uint8_t OptimizeLevelOf(TOVDBExprToken* node, bool computeCosts);
  // Locate through a temporary filter on the sought values.
  bool LocateByScan(int fieldCount, const uint16_t* fieldNumbers, uint16_t partialLength, bool caseInsensitive,
                    const uint8_t* values, uint8_t* record);
  bool LocateThroughIndex(int index, int fieldCount, const uint16_t* fieldNumbers, uint16_t partialLength,
                          const uint8_t* values, uint8_t* record);
  // Range keys: the lowest and highest byte at a key position, and one step.
  uint8_t LowKeyByte(int32_t position) const;
  uint8_t HighKeyByte(int32_t position) const;
  void StepKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type, bool increment);
  bool NeighbourKeyInIndex(const uint8_t* key, int32_t length, bool increment, uint8_t* out);
  template <class F>
  void WithIndexWalk(F&& walk);
  // A page and range keys that a walk keeps the position in while it
  // moves; kept for the next walk (a filter refreshed per joined row walks
  // twice per row), one per nesting level.
  struct TSavedWalk {
    std::unique_ptr<TOVDBPage> Page;
    std::vector<uint8_t> Start, End;
  };
  class TSavedWalkLease {
   public:
    explicit TSavedWalkLease(TOVDBCursor& cursor);
    ~TSavedWalkLease() { --cursor_.savedWalksInUse_; }
    TSavedWalkLease(const TSavedWalkLease&) = delete;
    TSavedWalkLease& operator=(const TSavedWalkLease&) = delete;
    TSavedWalk& operator*() const { return walk_; }
    TSavedWalk* operator->() const { return &walk_; }

   private:
    TOVDBCursor& cursor_;
    TSavedWalk& walk_;
  };
  TSavedWalk& LeaseSavedWalk();
  bool StepKeyOnce(uint8_t* key, int32_t position, bool increment) const;
  void ReleaseReadAccess();
  template <class F>
  void ForEachScannedRecord(const TOVDBSparseBitmap& set, bool members, int32_t last, bool releaseReads, F&& visit);
  // Makes the set the live records of a scan over it (members) or over the
  // whole file that Keep(number, bytes, size) accepts.
  template <class F>
  void KeepScannedRecords(TOVDBSparseBitmap& set, bool members, F&& keep);
  void FitSlotToRecordSize(TOVDBBuffer& slot) const;
  // ---- Repair and optimize ----
  struct TRepairRun;
  void RepairRecord(TRepairRun& run, int32_t n);
  void RepairCheckIndexTrees(TRepairRun& run);
  // Whether every key of the full-text index points at a live record and
  // carries its RecordID.
  bool RepairCheckWordKeys(TRepairRun& run);
  // The free block chain checked (cut where it leaves the file, runs into
  // itself or into a BLOB), and the blocks of no BLOB found; repair puts
  // them into the free chain.
  void RepairFreeBlobBlocks(TRepairRun& run);
  void RepairRebuildIndexes(TRepairRun& run, bool forced);
  void RepairBlobColumns(TRepairRun& run, int32_t n, uint8_t* record, bool& write);
  void CopyRecordInto(TOVDBCursor& target, const uint8_t* source, int32_t recordID, const uint8_t* hash);
  // The whole value of a BLOB column of the record (read through a buffer
  // of its own, freed again).
  std::vector<uint8_t> ReadWholeBlob(int column, const uint8_t* record);
  // The open table's options (no columns, no indexes) for a work table.
  TOVDBCursorTableDefinition DefinitionForCopy();
  // Flushes the work table, closes it and this cursor, and puts the work
  // files in the table's place, the old ones kept as backups when asked.
  void SwapInWorkTable(TOVDBWorkTable& work, bool keepBackups);
  // ---- Alter table ----
  struct TAlterRun;
  void AskDataLost(TAlterRun& run, TDataLossCause cause, const std::string& text, bool evenWhenStopped = false);
  void RestructureTable(TAlterRun& run);
  void CopyRecordForAlter(TAlterRun& run, TOVDBCursor& work, const std::vector<int>& target, const uint8_t* source,
                          uint8_t* record);
  void RebuildChangedIndexes(TAlterRun& run);
  void StoreNewDescriptions(const TOVDBCursorTableDefinition& definition);
  // The largest auto-increment value that a live record holds (0: none).
  int32_t HighestAutoIncInUse();
  // The record's keys out of the Holders' indexes, its BLOBs (and its words
  // unless WordsHeld is false) released, its slot freed.
  void DropRecordFromIndexes(int32_t recordNumber, const std::vector<int>& holders, bool wordsHeld);
  // Movement routines.
  void ResetPosition();
  void MoveToFirst();
  void MoveToLast();
  void MoveBy(int32_t n);
  void ResyncPhysicalPosition();
  void ResyncIndexPosition();
  bool RecordPasses(int32_t recordNumber, const uint8_t* record);
  bool InRangeKeys(const uint8_t* record);
  void CopyCurrentRecord(uint8_t* record) const;
  uint16_t ReadStep(bool forward, uint8_t* record);
  // ReadStep without the read bracket.
  uint16_t StepRecord(bool forward, uint8_t* record);
  // Record blocks: positioning for an absolute block, the values filled
  // into a record, the remote forms.
  void PositionBeforeRecord(int32_t n);
  // Body(filled) inside the read bracket, the slots past the count cleared.
  uint16_t LocalBlockRead(int32_t& count, uint8_t* records, uint8_t* bookmarks,
                          const std::function<uint16_t(int32_t& filled)>& body);
  void FillFromPackedValues(const uint8_t* values, uint8_t* record);
  void TakeStoredRow(uint8_t* record, uint8_t* bookmark, int32_t& count);
  void FailWrittenRow(uint8_t* record, uint16_t code, bool cancel);
  uint16_t RemoteReadBlock(uint16_t code, const std::function<void()>& put, int32_t& count, uint8_t* records,
                           uint8_t* bookmarks);
  void RemoteWriteBlock(uint16_t code, int32_t& count, const uint8_t* values, uint8_t* bookmark, uint8_t* record);
  void RemoteRowsBlock(uint16_t code, int32_t count, int32_t* deleted, uint8_t* records, const uint8_t* bookmarks,
                       uint8_t* bookmarksOut);
  // Puts the server's cursor back on the client's record after reading ahead.
  void RemoteStepBack();
  // Physical order's record set is built when first read: RebuildRecordSet
  // marks it due (an active filter's set stands for it), EnsureRecordSet
  // builds it then.
  void RebuildRecordSet();
  void EnsureRecordSet();
  bool RecordSetDue() const;
  void BuildRecordSet();
  // ---- Record changes ----
  enum class TChange { Append, Modify, Delete };
  // Runs Body once; false when the error hook asks for a retry.
  template <class F>
  bool WithErrorHook(int kind, uint8_t* record, int32_t recordNumber, F&& body);
  void FireTrigger(int kind, const void* beforeImage, void* record, int32_t recordNumber);
  // Write lock of one change: false when the session held it already.
  bool TakeChangeWriteLock();
  // BLOB write-back of a change (Stored: the pinned record slot).
  void WriteRecordBlobs(TChange change, uint8_t* stored, int32_t recordNumber);
  // Full-text words of a change: OldRecord null on append, NewRecord on delete.
  void UpdateWordsForChange(TChange change, const uint8_t* oldRecord, const uint8_t* newRecord,
                            int32_t recordNumber);
  // Open BLOB handles of the before-image.
  void ReleaseBeforeImageBlobs();
  // The index the key tree holds after a unique check, with the index
  // file's cache generation and change count then: the key upkeep of the
  // same change starts on it while neither moved.
  struct TKeyTreeLoad {
    int Index = kNoIndexLoaded;
    uint64_t Generation = 0;
    int32_t ChangeCount = 0;
    // The index whose key the check inserted already (InsertAs).
    int Inserted = kNoIndexLoaded;
  };
  // Whether the key of Record in every unique index is free (9729 if not).
  // InsertAs: a new record's number, whose key in the primary index, when
  // that is the only one searched, goes in with its check.
  TKeyTreeLoad CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, int32_t insertAs = 0);
  void InsertKeys(const uint8_t* record, int32_t recordNumber, const TKeyTreeLoad* loaded = nullptr);
  // Whether a key changed.
  bool ReplaceKeys(const uint8_t* oldRecord, const uint8_t* newRecord, int32_t recordNumber,
                   const TKeyTreeLoad* loaded = nullptr);
  // Loaded's index when the index file is as the check left it.
  int KeyTreeIndexLoaded(const TKeyTreeLoad* loaded) const;
  // Whether a key of some index of the table holds the RecordHash column.
  bool KeysHoldRecordHash() const;
  // Whether two records hold the same bytes in every column of index N's
  // key (and the same RecordID where the key ends with it): then their keys
  // are equal without building them. False for a key it cannot read.
  bool SameKeyColumns(int n, const uint8_t* a, const uint8_t* b) const;
  // Found: the descent of the cursor's own last search on index FoundIndex,
  // which that index's delete follows while it still leads to the key.
  void DeleteKeys(const uint8_t* record, int foundIndex = kNoIndexLoaded, const TOVDBDescentPath* found = nullptr);
  // What a record change gives back when it fails part-way: the table's
  // units and headers as cached (savepoints of buffer_cache.h), the current
  // record and the state of the open BLOBs (cursor_changes.cpp).
  struct TChangeSavepoint;
  void BeginChangeSavepoint(TChangeSavepoint& savepoint);
  void EndChangeSavepoint(TChangeSavepoint& savepoint);
  void RollbackChangeSavepoint(TChangeSavepoint& savepoint);
  void KeepSavepointRecord(TChangeSavepoint& savepoint);
  void AppendOnce(uint8_t* record, const TOVDBAppendOptions& options);
  void ModifyOnce(uint8_t* record, const TOVDBModifyOptions& options);
  void DeleteOnce(uint8_t* record, bool reposition);
  void ApplyDefaultValue(const TOVDBFieldInfo& f, int position, uint8_t* record, const std::string& text);
  // Caller hash (bytes 9-24) against the stored record, or a deleted one.
  bool HashDiffers(const uint8_t* callerRecord, const uint8_t* stored) const;
  // GetCurrentRecord with lock: the before-image, the pessimistic lock, the
  // check of the caller's copy (8708).
  void BeginEdit(const uint8_t* callerRecord);
  // A copy of the stored slot (RecordSize bytes).
  void ReadSlot(int32_t number, uint8_t* out);
  // The record entered into or taken out of the cursor's set.
  void NoteRecordInSet(int32_t number, const uint8_t* record, bool present);

  // ---- Remote forms (remote_cursor.cpp) ----
  TOVDBRemoteRequestFrame& Frame() const;
  // One request of the frame: Put builds the arguments after the code, Get
  // reads the reply after the error check, inside the request lock.
  void RemoteCall(uint16_t code, const std::function<void()>& put, const std::function<void()>& get = {});
  // A block of exactly Width bytes from the reply (15002 otherwise).
  void GetExact(void* destination, uint32_t width);
  // The state suffix read through Get (the live reply or the kept copy).
  // KeepPosition: only the counts are taken (the server's cursor may stand
  // where it read ahead to).
  void ReadStateWith(const std::function<uint32_t(void*, uint32_t)>& get, int32_t bookmarkSize,
                     bool keepPosition = false);
  void RemoteCreate();
  void RemoteOpen();
  // The table shared by the database's cursors on it, its open count raised.
  void JoinRemoteTable();
  // What an open takes from its reply after the state.
  void FinishRemoteOpen(int index);
  void RemoteClose();
  void RemoteFree();
  void ReadTableDescription(TOVDBRemoteTable& table);
  void ReleaseRemoteTable();
  // A request with the prefix (or the handle alone) whose reply is the state.
  void RemoteStateCall(uint16_t code, bool prefix, const std::function<void()>& more = {});
  uint16_t RemoteReadStep(uint16_t code, uint8_t* record);
  uint16_t ConsumeKeptRecord(uint8_t* record);
  uint16_t RemoteGetCurrentRecord(uint8_t* record, bool lock);
  bool RemoteSetToBookmark(const uint8_t* bookmark, bool nearest, bool alreadyReading);
  bool RemoteSearch(uint16_t code, const std::function<void()>& put, uint8_t* record);
  void RemoteSetIndexName(std::string_view name);
  void RemoteSetRange(bool keysReady, const uint8_t* start, int32_t endFieldCount, const uint8_t* end,
                      int32_t startFieldCount);
  void RemoteRecordChange(uint16_t code, uint8_t* record, const std::function<void()>& flags);
  bool RemoteSemaphore(uint16_t code, int32_t n);
  void RemoteLockTable();
  // The pessimistic protocol's note of record N held (or given back).
  void NoteRemoteRecordLock(int32_t n, bool held);
  void RemoteSetToCursor(TOVDBCursor& other);
  uint16_t RemoteCloneCurrentRecord(uint8_t* record);
  // Tables and indexes (remote_cursor_tables.cpp).
  void RemoteCreateTable(const TOVDBCursorTableDefinition& d, bool overwrite);
  void RemoteTableCall(uint16_t code, std::string_view newName = {});
  TOVDBDataHeader RemoteGetDataHeader();
  uint64_t RemoteGetTableSize();
  void RemoteAddIndex(const TOVDBIndexDescriptor& d, bool primary, bool relayProgress, bool relayDataLost);
  void RemoteDeleteIndex(uint16_t code, std::string_view name);
  // Table maintenance (remote_maintenance.cpp).
  void PutTableSettings(const TOVDBCursorTableDefinition& d);
  void PutTableLayout(const TOVDBCursorTableDefinition& d);
  void RemoteAlterTable(const TOVDBCursorTableDefinition& d, bool suppressBackups);
  uint8_t RemoteRepairTable(const TRepairOptions& options);
  void RemoteUpgradeTable();
  // The state that ends a maintenance reply; the kept records are dropped.
  void ReadMaintainedState();
  // The server's state once more after a failed import or load.
  void RefreshAfterFailure();
  void RemoteEmptyTable();
  void RemoteOptimizeTable(std::string_view indexName, bool suppressBackups);
  void RemoteCopyTable(std::string_view targetDatabase, std::string_view targetName, bool copyRecords,
                       bool copyIndexes);
  void RemoteTextTransfer(uint16_t code, const TOVDBTextTransfer& transfer);
  void RemoteLoadFromStream(const uint8_t* data, size_t size, uint8_t mode);
  std::vector<uint8_t> RemoteSaveToStream(uint8_t mode);
  // Callback kind 8: the record-error handler's action (0 without one).
  uint8_t AnswerRecordError();
  TOVDBIndexFile& TableIndexFile() const;
  // BLOBs and the full-text parameters (remote_cursor_blobs.cpp).
  int32_t RemoteOpenBlob(int column, const TOVDBFieldInfo& f, uint8_t* record, bool byTable, bool releaseAfterWrite,
                         uint8_t mode, bool noRequest);
  void RemoteFreeBlob(int column, const uint8_t* record, bool byTable, uint8_t serverFlag);
  // The record as the server knows it: open BLOB columns name its handles.
  std::vector<uint8_t> ServerRecord(const uint8_t* record);
  // The changed BLOBs of an append or modify, and what follows its reply.
  void PutChangedBlobs();
  void ChangedBlobsWritten();
  // The BLOBs the server opened for a copy of a record, read from the reply.
  void ReadClonedBlobs(uint8_t* record);
  void RemoteLoadTextIndexParams();
  // Filters (remote_filters.cpp): 720 or 730 for a new filter; 740, 750
  // and 760 with the server's filter handle (0 for all).
  void RemoteAddFilter(TOVDBFilter& filter, bool ownsExpression, bool computeCosts);
  void RemoteFilterCall(uint16_t code, int32_t serverHandle);
  // Callback kind 1: the pass byte of the callback filter the question names.
  uint8_t AnswerFilterQuestion();
  void PutTextIndexParams(const std::vector<std::string>* stopWords, const TOVDBCharSet& spaceChars,
                          const TOVDBCharSet& includeChars);
  void GetTextIndexParams();
  std::unique_ptr<TOVDBRemoteCursorState> remote_;

  // The host made for a database manager (database_ refers to it).
  std::unique_ptr<TOVDBCursorDatabase> ownHost_;
  TOVDBCursorDatabase& database_;
  TOVDBTableManager* table_ = nullptr;
  bool ownsTableUse_ = false;
  std::string tableName_;
  std::string messageTableName_;
  bool isOpen_ = false;
  uint32_t locale_ = 0;
  uint16_t fieldCount_ = 0;
  uint16_t recordSize_ = 0;
  std::vector<TOVDBFieldInfo> columns_;
  bool hasValueChecks_ = false;
  bool hasDefaults_ = false;
  bool hasComputedColumns_ = false;
  bool hasAutoInc_ = false;
  bool computing_ = false;
  std::array<std::unique_ptr<TOVDBBuffer>, 4> records_;
  // The number of the appended record that records_[0] holds without its
  // hash (the data file puts the stored one's in with others), or 0.
  // SettleCurrentHash puts it in before anything reads records_[0].
  mutable int32_t unsettledCurrent_ = 0;
  void SettleCurrentHash() const;
  // SettleCurrentHash when Record is records_[0]'s bytes.
  void SettleCurrentHashOf(const void* record) const {
    if (unsettledCurrent_ && record == records_[0]->Data()) SettleCurrentHash();
  }
  int activeIndex_ = kNoIndexLoaded;
  int32_t physicalRecordNumber_ = 0;
  // The set and slot of a scan's read (read-ahead), null outside it.
  const TOVDBSparseBitmap* scanSet_ = nullptr;
  int32_t scanNumber_ = 0;
  int32_t filteredCount_ = 0;
  TOVDBSparseBitmap rangeSet_;
  // Moved on by HasTableChanged past this session's own commits.
  mutable std::array<int32_t, 3> changeSnapshot_{};
  // The table's HeaderRereads at the snapshot: counts met again after a
  // rollback say nothing of what the cursor saw.
  uint32_t snapshotRereads_ = 0;
  // A change of this cursor without reposition left its range and set
  // behind the table; the next Refresh resynchronises.
  bool setBehindTable_ = false;
  bool readLocked_ = false;
  int32_t blobBlocksWanted_ = 1;
  bool inStep_ = true;
  int64_t readCount_ = 0;
  int64_t recordsRead_ = 0;
  // Locks taken by the cursor's own changes.
  bool writeLocked_ = false;
  int32_t editLock_ = 0;
  // The run of RepairTable (null outside it).
  TRepairRun* repairRun_ = nullptr;
  // Made at Open over the table's index file, gone at Close.
  std::unique_ptr<TOVDBIndexTree> tree_;
  // The data file's window of a forward walk (read past the cache).
  std::unique_ptr<TOVDBUnitScan> walk_;
  std::vector<int32_t> walkAhead_;  // the records an index walk reads next
  int32_t keyListHint_ = -1;         // the key list entry a move last reached
  // The place of a list step (PlaceListStep); listSteps_: steps may keep
  // it, cleared for the list once a caller asked for the index position
  // between steps (it would pay a descent per step).
  bool listStep_ = false;
  bool listSteps_ = true;
  bool stepping_ = false;  // inside ReadStep
  int32_t listRecord_ = 0;
  std::vector<uint8_t> listKey_ = std::vector<uint8_t>(kKeyBufferSize, 0);
  // The bytes a scan or a walk reads past the cache in one transfer.
  static constexpr int32_t kScanWindowBytes = 64 * 1024;
  // A filter's set read whole for its key list and walk, at most.
  static constexpr int64_t kKeptSetBytes = 16 * kScanWindowBytes;
  // Passing records beyond one in eight scanned (plus this many) are not kept.
  static constexpr size_t kKeptDenseSlack = 64;
  // The tree of key upkeep, kept between changes; made anew with tree_.
  std::unique_ptr<TOVDBIndexTree> keyTree_;
  // Two key buffers of the key upkeep, kept between changes.
  std::vector<uint8_t> keyScratch_;
  uint8_t* KeyScratch();
  // The stored record a modify, delete or edit check reads, kept between
  // changes (RecordSize bytes).
  std::vector<uint8_t> storedScratch_;
  uint8_t* StoredScratch();
  // The buffer of a change's savepoint copy of the current record, kept
  // between changes.
  std::vector<uint8_t> savepointRecord_;
  // The key after a deleted row's on the cursor's leaf copy (kKeyBufferSize
  // bytes), kept between deletes.
  std::vector<uint8_t> followingKey_;
  std::vector<std::unique_ptr<TOVDBFilter>> filters_;
  int64_t filterRefreshes_ = 0;
  int64_t filterEvaluations_ = 0;
  std::vector<std::unique_ptr<TSavedWalk>> savedWalks_;
  std::vector<uint8_t> conditionValue_;
  size_t savedWalksInUse_ = 0;
  std::unique_ptr<TOVDBFilterKeys> filterKeys_;
  double filterTime_ = 0;

  TOVDBLocaleStringList stopWords_;
  TOVDBCharSet spaceChars_{};
  TOVDBCharSet includeChars_{};
  bool textParamsLoaded_ = false;
  bool textParamsChanged_ = false;
  // Open BLOB buffers by handle.
  TOVDBHandleObjects blobs_{64, false};
  // A delete's BLOBs are open and emptied (its words went first).
  bool deleteBlobsOpen_ = false;

  void* progressContext_ = nullptr;
  TOVDBProgressCallback progress_;
  void* steppedContext_ = nullptr;
  TOVDBSteppedProgressCallback stepped_;
  void* logContext_ = nullptr;
  TOVDBLogCallback log_;
  void* dataLostContext_ = nullptr;
  TOVDBDataLostCallback dataLost_;

  TOVDBSessionManager* cachedSession_ = nullptr;
  TOVDBDatabaseManager* cachedDatabase_ = nullptr;
  TOVDBCursor* cachedCopy_ = nullptr;
  // Reads leave the slot links as stored (a copy while it is refreshed).
  bool keepSlotLinks_ = false;
  void* cachedUpdateContext_ = nullptr;
  TOVDBCachedUpdateErrorCallback cachedUpdateError_;

  bool indexBackupActive_ = false;
  // The physical-order set is being rebuilt: every slot is read in turn.
  bool rebuildingRecordSet_ = false;
  bool recordSetDue_ = false;
  int readBrackets_ = 0;
  // Set while a walk reads its window past the cache.
  bool walkReading_ = false;
  // Set while ReadPhysicalRecord reads with a window of its caller's.
  int32_t physicalReadAhead_ = 1;
  // Key buffers of the searches, kept between calls (no allocation per search).
  std::vector<uint8_t> searchKey_ = std::vector<uint8_t>(kKeyBufferSize, 0);
  std::vector<uint8_t> ownKey_ = std::vector<uint8_t>(kKeyBufferSize, 0);
  std::unique_ptr<TOVDBCursorRecordObject> recordObject_;
};

inline TOVDBTableManager& TOVDBCursor::Table() const {
  if (!table_) GetEngineManager()->RaiseError(OVDB_NOCURRREC, GetMessageTableName());
  return *table_;
}

inline TOVDBDataFile& TOVDBCursor::Data() const {
  return remote_ && remote_->Table ? remote_->Table->Data : Table().DataFile();
}

inline TOVDBIndexFile& TOVDBCursor::TableIndexFile() const {
  return remote_ && remote_->Table ? remote_->Table->Index : Table().IndexFile();
}

inline void TOVDBCursor::EndRead() {
  if (!readLocked_) return;
  readLocked_ = false;
  if (!Exclusive && !NoLocks && table_) table_->ReadUnlock();
}

inline int32_t TOVDBCursor::GetSlotLink(const uint8_t* record) {
  int32_t v;
  std::memcpy(&v, record + kRecordLink, 4);
  return v;
}

inline void TOVDBCursor::SetSlotLink(int32_t value, uint8_t* record) { std::memcpy(record + kRecordLink, &value, 4); }

inline int32_t TOVDBCursor::GetRecordID(const uint8_t* record) {
  int32_t v;
  std::memcpy(&v, record + kRecordIdOffset, 4);
  return v;
}

inline void TOVDBCursor::SetRecordID(int32_t value, uint8_t* record) { std::memcpy(record + kRecordIdOffset, &value, 4); }

inline uint16_t TOVDBCursor::GetBlobFieldCount() const { return static_cast<uint16_t>(Data().BlobFieldCount()); }
inline int TOVDBCursor::GetSecondaryIndexCount() const { return TableIndexFile().SecondaryIndexCount(); }
inline int32_t TOVDBCursor::GetTotalRecordCount() const { return Data().RecordCount(); }

}  // namespace ov::dbengine
