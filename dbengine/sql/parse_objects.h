// The parse objects of an SQL statement: the small records that the
// statement grammars fill and that preparation and execution read.
//
// Each belongs to one query manager (query_manager.h), which keeps it in a
// typed list and frees it with the list. A parse object owns the expression
// trees it holds (freed through FreeExprTree) and nothing else: Owner,
// SourceTable, Database, Cursor and the join tables are references. A
// source table owns its joins; a join owns its condition.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/object_list.h"
#include "dbengine/core/text/locale_string_list.h"
#include "dbengine/expr/expr_functions.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/sql/key_table.h"

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBDatabaseManager;
class TOVDBFilter;
class TOVDBQueryManager;

// A TOVDBObjectList of one class. Owning or not as the query manager's
// member table says.
template <class T>
class TOVDBTypedList : public TOVDBObjectList {
 public:
  explicit TOVDBTypedList(bool ownsObjects) : TOVDBObjectList(ownsObjects) {}
  T* Get(int32_t i) const { return static_cast<T*>(GetItem(i)); }
  T* operator[](int32_t i) const { return Get(i); }
  T* FirstItem() const { return static_cast<T*>(First()); }
  T* LastItem() const { return static_cast<T*>(Last()); }
  // Appends and returns the object.
  T* Append(T* obj) {
    Add(obj);
    return obj;
  }
};

// Aggregate kinds of a result entry.
enum : uint8_t {
  AGGREGATE_NONE = 0, AGGREGATE_SUM = 1, AGGREGATE_RUNSUM = 2, AGGREGATE_MIN = 3, AGGREGATE_MAX = 4,
  AGGREGATE_AVG = 5, AGGREGATE_STDDEV = 6, AGGREGATE_COUNT = 8, AGGREGATE_LIST = 9,
};

// One select-list entry.
class TOVDBResultField : public TOVDBBaseObject {
 public:
  explicit TOVDBResultField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBResultField() override;

  TOVDBQueryManager* Owner;
  TOVDBBaseObject* SourceTable = nullptr;  // TOVDBSourceTable of a plain column

 private:
  std::string columnName_;  // column name, or "*"

 public:
  int16_t ColumnNumber = 0;
  std::string TableQualifier;
  uint8_t SourceType = 0;
  uint8_t SourceSubType = 0;
  int16_t SourceSize = 0;
  uint8_t SourceScale = 0;
  std::string ResultName;  // the alias, else the column name
  bool NameIsDefault = true;
  int16_t ResultColumnNumber = 0;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  int16_t ResultSize = 0;
  uint8_t ResultScale = 0;
  bool Computed = false;
  uint8_t AggregateKind = AGGREGATE_NONE;
  int16_t CountColumnNumber = 0;
  int16_t SumColumnNumber = 0;
  bool CountStar = false;
  std::string ListSeparator = ",";
  bool HiddenAggregate = false;
  bool ContainsAggregates = false;
  std::string SourceText;
  TOVDBExprToken* Expression = nullptr;
  TOVDBExprToken* AliasToken = nullptr;

  const std::string& ColumnName() const { return columnName_; }
  // Stores a name that differs; ResultName takes it too while empty, unless
  // the name is "*".
  void SetColumnName(std::string_view name);
};

// An INSERT column or an UPDATE SET target.
class TOVDBUpdateField : public TOVDBBaseObject {
 public:
  explicit TOVDBUpdateField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBUpdateField() override { FreeExprTree(ColumnToken); }

  TOVDBQueryManager* Owner;
  TOVDBBaseObject* SourceTable = nullptr;
  std::string ColumnName;
  int16_t ColumnNumber = 0;
  std::string TableQualifier;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int16_t Size = 0;
  uint8_t Scale = 0;
  std::string SourceText;
  TOVDBExprToken* ColumnToken = nullptr;  // a column node
};

// An INSERT value or an UPDATE SET value.
class TOVDBUpdateValue : public TOVDBBaseObject {
 public:
  explicit TOVDBUpdateValue(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBUpdateValue() override { FreeExprTree(Expression); }

  TOVDBQueryManager* Owner;
  std::string SourceText;
  TOVDBExprToken* Expression = nullptr;
};

// Character case of a column.
enum : uint8_t { CHARCASE_NOCHANGE = 0, CHARCASE_LOWER = 1, CHARCASE_UPPER = 2 };

// A column of CREATE TABLE or a column action of ALTER TABLE.
class TOVDBCreateField : public TOVDBBaseObject {
 public:
  explicit TOVDBCreateField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBCreateField() override;

  TOVDBQueryManager* Owner;
  std::string ColumnName;
  std::string NewColumnName;  // REDEFINE old new
  int16_t ColumnNumber = 0;
  uint8_t DataType = 0;  // 0: none given
  uint8_t SubType = 0;
  int16_t Size = 0;
  uint8_t Scale = 0;
  std::string Description;
  bool DescriptionGiven = false;
  bool Required = false;
  bool RequiredGiven = false;
  uint8_t CharCase = CHARCASE_NOCHANGE;
  bool CharCaseGiven = false;
  uint8_t Compression = 0;
  bool CompressionGiven = false;
  std::string MinValue;
  bool MinValueGiven = false;
  std::string MaxValue;
  bool MaxValueGiven = false;
  std::string DefaultValue;
  bool DefaultValueGiven = false;
  bool AddColumn = false;
  bool RedefineColumn = false;
  bool DropColumn = false;
  uint16_t AtPosition = 0;  // 0: none
  bool AtGiven = false;
  std::string SourceText;
  TOVDBExprToken* NameToken = nullptr;     // positions errors; holds the type read
  TOVDBExprToken* NewNameToken = nullptr;
  bool IfExists = false;
  bool IfNotExists = false;
};

// A column of an index.
class TOVDBCreateIndexField : public TOVDBBaseObject {
 public:
  explicit TOVDBCreateIndexField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBCreateIndexField() override { FreeExprTree(ColumnToken); }

  TOVDBQueryManager* Owner;
  std::string ColumnName;
  bool Descending = false;
  std::string SourceText;
  TOVDBExprToken* ColumnToken = nullptr;
};

// Index key compression as written.
enum : uint8_t { INDEX_COMPRESS_NONE = 0, INDEX_COMPRESS_DUPBYTE = 1, INDEX_COMPRESS_TRAILBYTE = 2,
                 INDEX_COMPRESS_FULL = 3 };

// A primary key, a UNIQUE column, a CREATE INDEX, an ALTER primary-key
// action or the columns of a TEXT INDEX.
class TOVDBCreateIndex : public TOVDBBaseObject {
 public:
  explicit TOVDBCreateIndex(TOVDBQueryManager* owner) : Owner(owner), Fields(true) {}

  TOVDBQueryManager* Owner;
  std::string IndexName;
  TOVDBTypedList<TOVDBCreateIndexField> Fields;
  bool Unique = false;
  bool NoCase = false;
  uint8_t Compression = INDEX_COMPRESS_NONE;
  bool NoKeyStats = false;
  bool AddIndex = false;
  bool RedefineIndex = false;
  bool DropIndex = false;
  int32_t Line = 0;  // where the index clause starts
  int32_t Column = 0;
};

// One ORDER BY entry.
class TOVDBOrderByField : public TOVDBBaseObject {
 public:
  explicit TOVDBOrderByField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBOrderByField() override { FreeExprTree(Expression); }

  TOVDBQueryManager* Owner;
  std::string ColumnName;
  std::string TableQualifier;
  int16_t ColumnNumber = 0;  // the select-list position of an integer entry
  bool Descending = false;
  std::string SourceText;
  TOVDBExprToken* Expression = nullptr;
};

// One GROUP BY entry.
class TOVDBGroupByField : public TOVDBBaseObject {
 public:
  explicit TOVDBGroupByField(TOVDBQueryManager* owner) : Owner(owner) {}
  ~TOVDBGroupByField() override { FreeExprTree(Expression); }

  TOVDBQueryManager* Owner;
  std::string ColumnName;
  std::string TableQualifier;
  int16_t ColumnNumber = 0;
  std::string SourceText;
  TOVDBExprToken* Expression = nullptr;
};

class TOVDBSourceTable;

// Join kinds.
enum : uint8_t { JOIN_CHAIN = 0, JOIN_INNER = 1, JOIN_LEFT_OUTER = 2, JOIN_RIGHT_OUTER = 3 };

// A join from the table whose Joins hold it to another table.
class TOVDBJoin : public TOVDBBaseObject {
 public:
  TOVDBJoin(TOVDBSourceTable* leftTable, TOVDBSourceTable* rightTable, TOVDBExprToken* condition,
            uint8_t kind)
      : LeftTable(leftTable), JoinKind(kind), RightTable(rightTable), Condition(condition) {}
  ~TOVDBJoin() override;

  TOVDBSourceTable* LeftTable;
  uint8_t JoinKind;
  TOVDBSourceTable* RightTable;
  TOVDBExprToken* Condition;
  int32_t FilterHandle = 0;  // the filter on the right table's cursor, 0: none
  uint8_t OptimizeLevel = 0;
  bool PlanWritten = false;
  // Whether the filter is an equality on a column of the right table that
  // one key search may answer (-1: not known yet).
  int8_t KeySearchable = -1;
  // Whether the statement reads no column of the right table but through
  // this join's condition, so that the records a key search finds need
  // not be read (-1: not known yet).
  int8_t RightRowsUnread = -1;

  // Takes the kind and ANDs the condition to the one there is (nothing for
  // nil).
  void AddCondition(uint8_t kind, TOVDBExprToken* condition);
  // Drops the filter from the right table's cursor and clears the handle.
  void DropFilter();
  // Whether the condition, or one of the joins below the right table,
  // compares a column of Table.
  bool ReferencesTable(const TOVDBSourceTable* table) const;
  // Every comparison at the top of the condition (through NOT and the
  // operators that are no comparison) turns round.
  void MirrorComparisons();
  // Moves the right table to its first row that meets the condition (and
  // the tables below it along); a LEFT OUTER join holds without one.
  bool CheckJoin();
  // The same from the right table's last row.
  bool CheckJoinBackwards();

  // ---- The filter on the right table's cursor (join_filter.cpp) ----
  // A new tree the right table's cursor can evaluate: the columns of the
  // other tables become constants of their current values that remember
  // their source, typed as what they are compared with.
  TOVDBExprToken* BuildJoinFilter(TOVDBExprToken* node) const;
  // Whether the right table's indexes serve Node at all.
  bool CanOptimize(TOVDBExprToken* node) const;
  // The right table's level for the whole condition, kept in
  // OptimizeLevel.
  uint8_t ConditionOptimizeLevel();
  // The filter is built and activated at the first call (with its plan
  // lines), and only refreshed for the current rows at every later one.
  void ApplyJoinFilter();
  // For a filter `column = value` of a SELECT alone on the right table's
  // cursor, fully optimised: the records of its key range by one key
  // search, the right table's only rows (its KeyedRows) when there is at
  // most one or the cursor walks in physical order, or when nothing reads
  // them (RightRowsUnread) in any order. A value searched before
  // is answered without a search while the table stays unchanged. A filter
  // that no index serves takes the same rows from the cursor's value map
  // (TOVDBCursor::ValueMapRecords) where it has one. False when the filter
  // must select them.
  bool SearchJoinKey();
  // The right table's row condition in the plan, once per join.
  void WriteRowConditionPlan();
  // What reads one table leaves the condition: to WHERE for an INNER
  // join; for a LEFT OUTER join a top-level part no index serves goes to
  // the right table's row condition. Nil when nothing stays.
  void SplitJoinCondition();

 private:
  // The records of the value's key range, ascending, with their copies;
  // null when they are more than one, are to be read, and the cursor walks
  // in an index's order or its data cache cannot keep the table, or when no
  // index serves the column.
  struct TKeyRecords;
  // Unread: the records are only counted (every one is searched).
  TKeyRecords* KeyRecords(TOVDBCursor& cursor, const TOVDBExprToken& equality, bool unread);
  // Whether a tree of the statement other than this join's condition
  // reads the right table, or it has a row condition or joins of its own.
  bool RightTableReadElsewhere() const;
  // SearchJoinKey for a filter no index serves: its records from the
  // cursor's value map; false when the cursor has none for it.
  bool TakeValueMapRows(TOVDBCursor& cursor, TOVDBFilter& filter, bool unread);

  // SearchJoinKey's key bounds, kept across rows.
  std::vector<uint8_t> keyStart_, keyEnd_;
  // The records found per value (its NULL flag, type, size and bytes: the
  // key of its number in keyValues_), while the right table's change
  // counters are keyRowsStamp_; only the first two when not Complete.
  // Copies (one per record) where the table's data cache keeps it all.
  struct TKeyRecords {
    std::vector<int32_t> Records;
    std::vector<std::vector<uint8_t>> Copies;
    bool Complete = true;
  };
  // The records given copies since the keys were last forgotten: no more
  // than the table holds.
  int64_t copiedRecords_ = 0;
  TKeyTable keyValues_;
  std::deque<TKeyRecords> keyRows_;
  std::array<int32_t, 3> keyRowsStamp_{};
  std::string keyProbe_;
  std::vector<int32_t> keyScratch_;
  // Values of at most 8 bytes (and NULLs) found before, by their bytes
  // alone, one slot per bits' hash: the same key as keyProbe_'s without
  // building and hashing it. Emptied with keyRows_.
  struct TShortKey {
    uint64_t Bits = 0;
    uint8_t Type = 0;
    uint8_t Size = 0;
    bool IsNull = false;
    TKeyRecords* Rows = nullptr;
  };
  std::vector<TShortKey> shortKeys_;
  void ForgetKeys();
};

// A table of FROM, INSERT INTO, UPDATE or DELETE, or one named by
// LASTAUTOINC and IDENT_CURRENT.
class TOVDBSourceTable : public TOVDBBaseObject, public TOVDBFunctionTable {
 public:
  explicit TOVDBSourceTable(TOVDBQueryManager* owner) : Owner(owner), Joins(true) {}
  ~TOVDBSourceTable() override;

  TOVDBQueryManager* Owner;
  TOVDBDatabaseManager* Database = nullptr;
  TOVDBCursor* Cursor = nullptr;
  uint16_t OrderNumber = 0;
  int16_t TableNumber = 0;  // 1 for the first table written
  std::string DatabaseName;  // database name, directory, or "Memory"
  std::string TableName;     // without path and data-file extension
  std::string CorrelationName;
  bool Exclusive = false;
  // Only written (an INSERT's target): opened in its primary index's order,
  // without the record set a walk in physical order needs.
  bool WriteOnly = false;
  uint16_t RecordBufferSize = 0;
  uint8_t* RecordBuffer = nullptr;
  TOVDBTypedList<TOVDBJoin> Joins;
  bool AtStart = false;
  bool AtEnd = false;
  TOVDBExprToken* RowCondition = nullptr;
  // When set, the table's rows are these records alone, in this order
  // (none: no row), found by a join's key search instead of its filter
  // (TOVDBJoin::SearchJoinKey); KeyedAt is the current one's place, -1
  // before the first, their count past the last.
  const std::vector<int32_t>* KeyedRows = nullptr;
  int32_t KeyedAt = -1;
  // When set with KeyedRows, each record's bytes as read once (empty before
  // that), kept by the join while the table stays unchanged.
  std::vector<std::vector<uint8_t>>* KeyedCopies = nullptr;
  // When set with KeyedRows, nothing reads the records: they are passed
  // over unread and RecordBuffer keeps what it held.
  bool KeyedUnread = false;
  // The records a cache miss of the keyed rows reads at once: more than
  // one while the table's data cache keeps all its records.
  int32_t KeyedReadAhead = 1;
  int32_t Line = 0;  // of the table name
  int32_t Column = 0;

  // The path and in-memory rules below; ignored while the cursor is open.
  //   "/" and "\" both separate (a "/" is kept as written in the directory).
  //   A name with ":" or a separator is a path: TableName is its file part
  //   without the data-file extension, DatabaseName its directory: in a
  //   server engine trimmed of separators (a database of the server), else
  //   "Memory" when it is Memory in any case, else without trailing
  //   separators. Any other name is a table of the statement's database.
  //   CorrelationName takes the table name while empty.
  void SetTableName(std::string_view name);
  void SetCorrelationName(std::string_view name);
  void ClearJoins() { Joins.Clear(); }
  void FreeRecordBuffer();

  // ---- Preparation (source_tables.cpp) ----
  // Opens the table's database through the session and a cursor on the
  // table in physical order (unless WriteOnly), read-only unless Writable.
  // A failure raises the cursor's error and leaves no cursor or database
  // behind.
  void Open(bool writable);
  // The cursor's column number of the name: -1 RecordID, -2 RecordHash (any
  // case), 0 none.
  int16_t FieldNumberByName(std::string_view name) const;
  // A new zero-filled buffer of the cursor's record size.
  void AllocRecordBuffer();

  // ---- Rows ----
  void AddRowCondition(TOVDBExprToken* node);
  bool EvaluateRowCondition();
  // Records marked deleted and rows failing the row condition are passed
  // over; the cursor's filters (the join's among them) choose the rest.
  void FirstRow();
  void LastRow();
  void NextRow();
  void PriorRow();
  // The record of physical number N as the current row: whether it
  // qualifies (the cursor's filters not asked).
  bool ReadRow(int32_t n, int32_t ahead = 1);

  // ---- The join graph and its walk ----
  void AddJoin(uint8_t kind, TOVDBExprToken* condition, TOVDBSourceTable* right);
  bool HasJoin(uint8_t kind, const TOVDBSourceTable* right) const;
  void SetJoinLevels();
  // Where a re-rooted join goes among this table's joins: after the last
  // one whose right table the join references.
  int32_t FindJoinInsertPosition(const TOVDBJoin& link) const;
  void VerifyJoinConditions(bool allowNull);
  void SplitJoinConditions();
  bool FirstJoined();
  bool LastJoined();
  bool NextJoined();
  bool PriorJoined();
  bool ContinueJoined();
  // Whether the walk's current row of this table is a real one (false for
  // the missing side of an outer join).
  bool HasRow() const { return !AtEnd && !AtStart; }

  // ---- TOVDBFunctionTable ----
  bool TextSearch(const TOVDBExprToken& column, std::string_view search) override;
  int32_t TextOccurs(const TOVDBExprToken& column, std::string_view search) override;
  int32_t LastAutoIncValue() override;
  std::string FunctionTableName() const override { return TableName; }

 private:
  friend class TOVDBJoin;
  bool CursorOpen() const { return Cursor != nullptr; }
  bool IsDriver() const;
  bool RowQualifies();
  // Moves to the next (previous) keyed row that qualifies, from KeyedAt.
  void StepKeyedRows(bool forward);
  // CheckJoin on the joins in order; every one when All, else up to the
  // first that fails.
  bool CheckJoins(bool all);
  bool AdvanceJoin(int i);
  bool RetreatJoin(int i);
};

// The two orders of source tables, for TOVDBObjectList::Sort: as written
// (TableNumber) and by position (OrderNumber).
int CompareTableNumbers(TOVDBBaseObject* a, TOVDBBaseObject* b);
int CompareOrderNumbers(TOVDBBaseObject* a, TOVDBBaseObject* b);

// One JOIN ... ON as written.
class TOVDBJoinExpression : public TOVDBBaseObject {
 public:
  TOVDBJoinExpression(TOVDBQueryManager* owner, TOVDBSourceTable* table, TOVDBExprToken* condition,
                      uint8_t kind)
      : Owner(owner), JoinKind(kind), Table(table), Condition(condition) {}
  ~TOVDBJoinExpression() override { FreeExprTree(Condition); }

  TOVDBQueryManager* Owner;
  uint8_t JoinKind;  // 1 [INNER] JOIN, 2 LEFT [OUTER], 3 RIGHT [OUTER]
  TOVDBSourceTable* Table;
  TOVDBExprToken* Condition;  // handed over when it becomes a join
};

// ReverseComparison with the operator's text kept in step: plans print
// the text.
void ReverseComparisonText(TOVDBExprToken& node);

// The correlation names of an expression: sorted and searched without case.
class TOVDBSourceAliasStringList : public TOVDBLocaleStringList {
 public:
  TOVDBSourceAliasStringList() {
    SetSorted(false);
    SetDuplicateMode(Duplicates::Accept);
  }
};

}  // namespace ov::dbengine
