// One SQL statement from parsing to the end of its execution.
//
// TOVDBQueryManager holds the parsed representation of a statement (kind,
// tables, joins, result columns, conditions, clauses and options), the
// descriptors that preparation builds from it and the state that
// optimisation and execution keep. The statement grammars fill it: the
// classifier and the SELECT grammar (select_grammar.cpp), INSERT, UPDATE
// and DELETE (data_change_grammar.cpp), the table definition statements
// (table_grammar.cpp), the maintenance and transaction statements
// (maintenance_grammar.cpp) and the column and index clauses
// (definition_clauses.cpp).
//
// Ownership: the engine statement owns its top-level query manager; a query
// manager owns its sub-queries (the INSERT ... SELECT source and every IN
// (SELECT ...)), its set members (UNION, INTERSECT, EXCEPT), its parse
// objects, descriptors, string lists and trees. HiddenAggregateFields and
// VisitedDrivers only refer to objects held elsewhere.
//
// Life: created empty, filled once by ParseStatement (a second call after
// execution does nothing), prepared, executed, destroyed with its owner.
// Used by one thread at a time.
//
// Grammar errors are engine error 11949 raised by the statement's parser or
// checks at the offending token; execution errors are 11950
// (RaiseExecutionError).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/parse_objects.h"

namespace ov::dbengine {

class TOVDBExprParser;
class TOVDBExprVerifier;
class TOVDBStatementHost;
class TOVDBStatementManager;
class TOVDBSessionManager;
class TOVDBFilter;

// One node of a WHERE filter as its folding made it, with its operands
// then: a re-execution compares its own folding with these and writes its
// constants' values into them.
struct TOVDBPlacedNode {
  TOVDBExprToken* Node;
  bool Left, Right;
  size_t Arguments;
};
// The nodes of a folded condition, each before its operands.
std::vector<TOVDBPlacedNode> PlacedShape(const TOVDBExprToken* folded);

// Statement kinds.
enum : uint8_t {
  STMT_SELECT = 1, STMT_INSERT = 2, STMT_UPDATE = 3, STMT_DELETE = 4, STMT_CREATE_TABLE = 5,
  STMT_ALTER_TABLE = 6, STMT_EMPTY_TABLE = 7, STMT_OPTIMIZE_TABLE = 8, STMT_EXPORT_TABLE = 9,
  STMT_IMPORT_TABLE = 10, STMT_VERIFY_TABLE = 11, STMT_REPAIR_TABLE = 12, STMT_UPGRADE_TABLE = 13,
  STMT_DROP_TABLE = 14, STMT_RENAME_TABLE = 15, STMT_CREATE_INDEX = 16, STMT_DROP_INDEX = 17,
  STMT_START_TRANSACTION = 18, STMT_ROLLBACK = 19, STMT_COMMIT = 20, STMT_BACKUP = 21, STMT_RESTORE = 22,
};

// CREATE TABLE to DROP INDEX: the kinds that are one call of the table's
// cursor.
inline bool IsTableStatementKind(uint8_t kind) { return kind >= STMT_CREATE_TABLE && kind <= STMT_DROP_INDEX; }

// Query roles.
enum : uint8_t { ROLE_STATEMENT = 0, ROLE_INSERT_SOURCE = 1, ROLE_IN_SUBQUERY = 2 };

// How a set member joins the query before it.
enum : uint8_t {
  SETOP_NONE = 0, SETOP_UNION = 1, SETOP_UNION_ALL = 2, SETOP_INTERSECT = 3, SETOP_INTERSECT_ALL = 4,
  SETOP_EXCEPT = 5, SETOP_EXCEPT_ALL = 6,
};

constexpr int kMaxColumnDescriptors = 1024;
constexpr int kMaxIndexDescriptors = 32;

// The tables an expression reads as correlation names joined by ";", and
// whether it mixes them where no single table or join can test it.
bool TableSetOf(TOVDBExprToken* node, std::string& set);
// The union of two table sets; true when they differ.
bool MergeTableSets(const std::string& a, const std::string& b, std::string& merged);
// A comparison between two different tables somewhere in the tree.
bool HasCrossTableComparison(TOVDBExprToken* node);

// The table-condition step that takes a single-table part of WHERE, with
// the flag the distribution was given.
using TWhereConditionPlacer = std::function<void(bool flag, TOVDBExprToken* condition, TOVDBSourceTable* table)>;

// The plan's wrapping of one entry (80 columns, CR LF between lines).
std::string WrapPlanText(std::string_view text);

// Whether a tree holds an aggregate call (SUM, RUNSUM, COUNT, MIN, MAX, AVG,
// STDDEV, LIST); the aggregate kind of a function code.
bool ContainsAggregate(const TOVDBExprToken* root);

// Writes a value (or NULL) into a result column, converted to the column's
// type; a value that does not convert is NULL.
void PutConvertedValue(TOVDBCursor& cursor, uint8_t* record, int column, uint8_t type, uint16_t size, uint8_t scale,
                       bool isNull, const void* value);
uint8_t AggregateKindOf(uint8_t functionCode);
// A result column's value as a node of the column's type.
void ReadResultValue(TOVDBCursor& cursor, const uint8_t* row, int column, TOVDBExprToken& value);
// A value written into a BLOB result column of the row; the BLOB goes with
// the row's append.
void WriteBlobValue(TOVDBCursor& cursor, uint8_t* record, int column, const TOVDBExprToken& value);
// A name a server-side session gave for a table the engine writes (INTO,
// SaveResult): a database name that is no path and a table name without
// folders; anything else raises 11013. Local sessions are not confined.
void ConfineServerTableName(TOVDBSessionManager* session, std::string_view databaseName, std::string_view tableName);
// Walks the tree left to right through operators and the arguments of
// functions that are no aggregates: every aggregate call met goes to
// OnAggregate (its arguments are not walked), every column node but "*" to
// OnColumn. Either may be empty.
void VisitOutsideAggregates(TOVDBExprToken* root, const std::function<void(TOVDBExprToken*)>& onAggregate,
                            const std::function<void(TOVDBExprToken*)>& onColumn);

// The records of `column = constant` in the cursor's active index (the
// column's), as the filter of that node selects them: the first Max at most
// into Records, in key order; how many. Start and End are kept key buffers.
int32_t EqualKeyRecords(TOVDBCursor& cursor, const TOVDBExprToken& column, const TOVDBExprToken& constant,
                        std::vector<uint8_t>& start, std::vector<uint8_t>& end, int32_t* records, int32_t max = 2);

class TOVDBQueryManager : public TOVDBBaseObject, public TOVDBInSubQuery {
 public:
  explicit TOVDBQueryManager(TOVDBStatementManager* statement);
  ~TOVDBQueryManager() override;

  // ---- Representation, in its order ----
  TOVDBStatementManager* const Statement;
  TOVDBQueryManager* Owner = nullptr;
  TOVDBTypedList<TOVDBQueryManager> SubQueries{true};
  TOVDBTypedList<TOVDBQueryManager> SetMembers{true};
  bool Executed = false;
  uint8_t StatementKind = 0;
  bool CreateIndexNoCase = false;
  bool CreateIndexUnique = false;
  bool Parenthesized = false;
  double ExecutionSeconds = 0;
  bool RequestLive = false;
  int32_t RowCount = 0;
  int32_t MaxRowCount = -1;
  bool Distinct = false;
  bool HasNestedAggregates = false;
  bool HasAvg = false;
  bool HasStdDev = false;
  bool HasRunSum = false;
  bool HasComputedColumns = false;
  bool HasComputedBlobColumns = false;
  bool HasJoinedRowCondition = false;
  bool HasCandidateRowCondition = false;
  bool MultipleTables = false;
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  bool NoWhereJoins = false;
  bool HasWhere = false;
  bool HasHaving = false;
  bool HasOrderBy = false;
  bool ImplicitOrderBy = false;
  bool OrderByIndexUsable = false;
  uint8_t OrderByIndexNumber = 0;
  bool OrderByHasExpressions = false;
  TOVDBTypedList<TOVDBOrderByField> OrderByFields{true};
  bool OrderByNoCase = false;
  bool HasGroupBy = false;
  TOVDBTypedList<TOVDBGroupByField> GroupByFields{true};
  uint8_t AggregateOnly = 0;
  uint8_t AggregateFromIndex = 0;
  uint8_t AggregateIndexNumber = 0;
  bool HavingGiven = false;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  uint8_t QueryRole = ROLE_STATEMENT;
  uint8_t SetOperation = SETOP_NONE;
  std::string TargetTableName;
  std::string NewTableName;
  bool ExclusiveTransfer = false;
  std::string IndexName;
  std::string FileName;
  char Delimiter = ',';
  bool WithHeaders = false;
  std::unique_ptr<std::vector<std::string>> TransferColumns;  // made on first use
  std::string DateFormat = "yyyy-mm-dd";
  std::string TimeFormat = "hh:mm:ss.zzz ampm";
  char DecimalSeparator = '.';
  bool ForceIndexRebuild = false;
  TOVDBDatabaseManager* TargetDatabase = nullptr;
  TOVDBCursor* TargetCursor = nullptr;
  bool HasBlobColumns = false;
  TOVDBTypedList<TOVDBSourceTable> SourceTables{true};
  TOVDBTypedList<TOVDBSourceTable> IdentityTables{true};
  TOVDBTypedList<TOVDBSourceTable> VisitedDrivers{false};
  TOVDBTypedList<TOVDBJoinExpression> JoinExpressions{true};
  TOVDBTypedList<TOVDBResultField> ResultFields{true};
  TOVDBTypedList<TOVDBResultField> HiddenAggregateFields{false};
  TOVDBTypedList<TOVDBUpdateField> UpdateFields{true};
  TOVDBTypedList<TOVDBUpdateValue> UpdateValues{true};
  TOVDBTypedList<TOVDBCreateField> CreateFields{true};
  TOVDBTypedList<TOVDBCreateIndex> CreateIndexes{true};
  std::unique_ptr<TOVDBCreateIndex> TextIndex;
  bool CostRecorded = false;
  int64_t TotalCost = 0;
  // The filters PlaceWhereCondition installed, in their order: each a part
  // of the WHERE clause, its table and the filter's handle. Kept after a
  // SELECT that RefreshWhereFilters may follow (WhereFiltersKept).
  struct TPlacedWhereFilter {
    TOVDBExprToken* Part;
    TOVDBSourceTable* Table;
    int32_t Handle;
    const TOVDBFilter* Filter;
    // The filter's nodes as the folding made them (PlacedShape).
    std::vector<TOVDBPlacedNode> Shape;
  };
  std::vector<TPlacedWhereFilter> PlacedWhereFilters;
  bool WhereFiltersKept = false;
  // How many executions refreshed the kept filters.
  int64_t WhereFilterRefreshes = 0;
  // How many executions took their row by one key search (FindLookupRecord).
  int64_t KeyLookups = 0;
  // How many joined rows of a right table one key search found.
  int64_t JoinKeySearches = 0;
  // How many of those searches left the found records unread.
  int64_t UnreadJoinSearches = 0;
  TOVDBExprToken* WhereCondition = nullptr;
  TOVDBExprToken* HavingCondition = nullptr;
  TOVDBExprToken* JoinedRowCondition = nullptr;
  TOVDBExprToken* CandidateRowCondition = nullptr;
  int32_t SubQueryFilterHandle = 0;
  bool Encrypted = false;
  std::string Password;
  int32_t LocaleCode = 0;
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  std::string Description;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  int32_t LastAutoInc = -1;
  bool NoBackup = false;
  int32_t CommitInterval = 0;
  bool CommitFlush = false;
  // Executions of an INSERT ... VALUES so far.
  int32_t ValueInsertsExecuted = 0;
  bool EncryptedGiven = false;
  bool LocaleGiven = false;
  bool IndexPageSizeGiven = false;
  bool BlobBlockSizeGiven = false;
  bool DescriptionGiven = false;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  bool CommitIntervalGiven = false;
  int32_t TopCount = -1;
  bool IfExists = false;
  bool IfNotExists = false;
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  TOVDBCharSet SpaceChars{};
  bool SpaceCharsGiven = false;
  TOVDBCharSet IncludeChars{};
  bool IncludeCharsGiven = false;
  bool SelectStar = false;
  std::unique_ptr<std::vector<std::string>> TransactionTables;  // made on first use
  uint16_t ColumnDescriptorCount = 0;
  std::array<TOVDBFieldDescriptor*, kMaxColumnDescriptors> ColumnDescriptors{};
  uint8_t IndexDescriptorCount = 0;
  std::array<TOVDBIndexDescriptor*, kMaxIndexDescriptors> IndexDescriptors{};
  TOVDBIndexDescriptor* TextIndexDescriptor = nullptr;
  std::string StatementText;
  bool SelectIdentity = false;
  bool StructureChanged = false;
  bool HasPlainColumns = false;
  bool HasAggregateColumns = false;

  // ---- Model operations ----
  void AddSubQuery(TOVDBQueryManager* query) { SubQueries.Add(query); }
  void AddSetMember(TOVDBQueryManager* query) { SetMembers.Add(query); }
  // Frees the target cursor unless it is a source table's, and releases the
  // target database; both references are cleared even when that raises.
  void CloseTarget();
  // Deletes the canned result table of a SELECT without INTO (its cursor
  // closed first); nothing for any other target.
  void DropResultTable();
  void FreeColumnDescriptors();
  void FreeIndexDescriptors();
  // Engine error 11950, "SQL execution error - %s", with the database name.
  [[noreturn]] void RaiseExecutionError(std::string_view message) const;
  // The session's check of the kind's right on the database; nothing for
  // the transaction statements.
  void CheckStatementRight(TOVDBDatabaseManager* database) const;
  // The right a kind needs; none for the transaction statements and unknown
  // kinds.
  static std::optional<uint8_t> StatementRight(uint8_t kind);
  static const char* StatementKindName(uint8_t kind);

  TOVDBSessionManager* Session() const;
  TOVDBDatabaseManager* Database() const;
  bool PlanEnabled() const;
  uint8_t ProgressStepPercent() const;
  TOVDBSourceTable* DrivingTable() const { return SourceTables.FirstItem(); }
  TOVDBStatementHost& Host() const;

  // ---- Source tables and column references (column_references.cpp) ----
  // Opens the source tables in order (writable when RequestLive); the
  // statement locale is the first table's unless LOCALE was given.
  void OpenSourceTables();
  void OpenIdentityTables();
  void AllocateRecordBuffers();
  // Cursors of the source and identity tables closed, their databases given
  // back; every one even when one raises (the first error then passes on).
  void CloseSourceTables();
  TOVDBSourceTable* FindSourceTable(std::string_view correlationName) const;
  // The table of the column (nil: none) and its column number, left as it
  // was for "*" (or an empty name with StarAllowed). An unqualified name
  // several tables hold binds to the first of them.
  TOVDBSourceTable* FindSourceColumn(std::string_view qualifier, std::string_view columnName, int16_t& columnNumber,
                                     bool starAllowed) const;
  // Column resolvers of the verifier (Owner is the resolving query manager).
  static bool ResolveSourceColumn(TOVDBBaseObject* owner, TOVDBExprToken* column);
  static bool ResolveConditionColumn(TOVDBBaseObject* owner, TOVDBExprToken* column);
  static bool ResolveAggregateArgumentColumn(TOVDBBaseObject* owner, TOVDBExprToken* column);
  // Value callbacks: a column of a source table from its record buffer
  // (NULL without a table, or on the missing side of an outer join).
  static void FetchSourceColumnValue(TOVDBBaseObject* owner, void* record, TOVDBExprToken& column);
  static void FetchFilterColumnValue(TOVDBBaseObject* owner, void* record, TOVDBExprToken& column) {
    FetchSourceColumnValue(owner, record, column);
  }
  bool EvaluateJoinedRowCondition();
  bool EvaluateCandidateRowCondition();
  void EvaluateConstantTree(TOVDBExprToken* tree);
  void EvaluateSourceTree(TOVDBExprToken* tree);
  // The verifier's resolver, owner and identity table seam for this query.
  void InstallColumnResolver(TOVDBColumnResolver resolver);
  void WriteTablesInvolved();
  void CheckIdentityTables();

  // ---- The join graph (join_graph.cpp) ----
  void ChainSourceTables();
  // Each JOIN ... ON becomes a join from the table its condition names
  // beside the joined one (the table before it for a condition on the
  // joined table alone).
  void ApplyJoinExpressions(bool allowNull);
  // WHERE comparisons between two tables become INNER joins (unless
  // NoWhereJoins) or joined-row conditions; the rest stays in WHERE.
  void ExtractWhereJoins(bool noWhereJoins);
  void CheckJoinTargets();
  void VerifyJoinConditions(bool allowNull);
  void SplitJoinConditions();
  // Every single-table part left in WHERE goes to Place with its table
  // (the driving table for a part that reads none); the tree stays whole.
  void DistributeWhereConditions(bool flag, const TWhereConditionPlacer& place);
  // The combined level of every join condition on its right table's
  // indexes (2 without conditions); each join keeps its own.
  uint8_t GetJoinOptimizeLevel();
  // A table that had better drive: a smaller one reached by an INNER join
  // outside any LEFT OUTER join, not tried yet, never the changed table's
  // tree in UPDATE and DELETE.
  bool BetterDriverExists() const;
  // Makes that table the driver; the driver before.
  TOVDBSourceTable* SelectBetterDriver();
  void MakeDriver(TOVDBSourceTable* table);
  // Every join condition reads only tables up to its right table.
  bool JoinConditionsInOrder() const;
  // The graph re-rooted so that no table is reached through a RIGHT OUTER
  // join; refused for the changed table of UPDATE and DELETE.
  void RewriteRightOuterJoins();
  // Table becomes the root of its path: the joins from it up to the root
  // turn round (up chain joins too unless ThroughChains is off).
  void ReverseJoinPath(uint8_t kind, TOVDBSourceTable* table, bool throughChains = true);
  void MoveSourceTable(TOVDBSourceTable* parent, TOVDBSourceTable* table, bool insert);
  bool HasJoinAncestorOfKind(uint8_t kind, TOVDBSourceTable* table) const;
  TOVDBSourceTable* FindJoinRoot(TOVDBSourceTable* table) const;
  void VerifyCondition(TOVDBExprToken* node, bool allowNull);
  void AddJoinedRowCondition(TOVDBExprToken* node);
  void AddCandidateRowCondition(TOVDBExprToken* node);
  void AddWhereCondition(TOVDBExprToken* node);
  TOVDBSourceTable* FindJoinParent(uint8_t kind, const TOVDBSourceTable* table) const;
  bool IsJoinDescendant(TOVDBSourceTable* table, const TOVDBSourceTable* other) const;
  void SortSourceTables();
  void RenumberSourceTables();
  bool FirstJoinedRow();
  bool LastJoinedRow();
  bool NextJoinedRow();
  bool PriorJoinedRow();
  bool NextDriverRow();

  // ---- Plan lines and callbacks (plan_lines.cpp) ----
  // One plan entry, wrapped at 80 columns (never inside a quoted literal);
  // nothing unless the plan is enabled.
  void WritePlanLine(std::string_view text);
  void ReportQueryProgress(uint16_t percent, bool& abort) const;
  static void ForwardProgress(void* owner, uint16_t percent);
  static void ForwardSteppedProgress(void* owner, const std::string& step, uint16_t percent);
  static void ForwardDataLost(void* owner, uint8_t cause, const std::string& text, bool& continueIt,
                              bool& stopAsking);
  static void ForwardLog(void* owner, const std::string& line);

  // ---- Preparation (statement_preparation.cpp) ----
  // Sub-queries, then set members, then this query by kind. A failure
  // leaves the query as far as it got; the statement discards it.
  void PrepareStatement();
  void PrepareSelect();
  void PrepareInsert();
  void PrepareUpdate();
  void PrepareDelete();
  // What preparation opened given back: the result table (a canned one is
  // deleted with its files), its database, the source tables' filters,
  // cursors and databases, in the sub-queries and set members too.
  void ReleasePreparation();
  // The context of the statement's messages ("SELECT SQL statement").
  std::string ErrorContext;

  // ---- Result columns (result_columns.cpp) ----
  void BuildResultColumns();
  void ExpandTableColumns(TOVDBSourceTable* table, int32_t& count, int32_t line, int32_t column);
  // The naming rule: the alias's last 60 characters, else a name made from
  // the kind and the source name, made unique among the earlier entries.
  std::string NameColumn(const std::string* sourceName, std::string_view alias, const TOVDBResultField* field,
                         uint8_t kind) const;
  TOVDBResultField* FindResultColumn(bool includeAggregates, std::string_view name, int16_t& resultColumnNumber,
                                     std::string_view qualifier) const;
  // Aggregate calls inside an expression become reads of their hidden
  // result columns.
  void ReplaceNestedAggregates(TOVDBExprToken* node);
  static bool ResolveResultColumnReference(TOVDBBaseObject* owner, TOVDBExprToken* column);
  // A result column of the record buffer handed to the evaluator.
  static void FetchResultColumnValue(TOVDBBaseObject* owner, void* record, TOVDBExprToken& column);
  void EvaluateResultTree(TOVDBBaseObject* owner, uint8_t* record, TOVDBExprToken* tree);
  bool EvaluateHavingCondition(uint8_t* record);
  // Per candidate row: the computed columns without aggregates.
  void FillComputedColumns(uint8_t* record);
  // Per grouped row: the columns whose expressions hold aggregates.
  void FillGroupedColumns(uint8_t* record);

  // ---- Aggregates, grouping and ordering (grouping.cpp) ----
  void VerifyHavingCondition(bool secondPass);
  void RewriteHavingAggregates();
  void ValidateOrderBy();
  void ValidateGroupBy();
  void ValidateDistinct();
  bool IsAggregateOnly() const { return HasAggregateColumns && !HasPlainColumns; }
  bool CanAnswerAggregateFromTable();
  void FindOrderByIndex();

  // ---- Live results and the result table (result_table.cpp) ----
  bool IsLiveResultPossible() const;
  bool IsSourceOfStatement(const TOVDBSourceTable* table) const;
  void SetLiveColumnView();
  // A live cursor's filters read its view's columns: the table's column
  // numbers of Tree become view positions (a WHERE column the result does
  // not show has a hidden view column of its own).
  void MapLiveFilterColumns(TOVDBExprToken* tree) const;
  // By table column number: the view position filters read it at.
  std::vector<int16_t> LiveFilterColumns;
  void OpenResultTarget();
  void CreateResultTable();

  // ---- UPDATE and INSERT columns (update_columns.cpp) ----
  void ResolveUpdateFields(bool allowStar);
  void ExpandUpdateTableColumns(TOVDBSourceTable* table, int32_t line, int32_t column);
  void BuildInsertSelectValues();
  void VerifyUpdateValues(bool allowNull);
  // With parameters, the values and conditions are typed again once the
  // markers hold the types of their bound values.
  void VerifyBoundValues();

  // ---- Statement grammars ----
  // Classifies and parses one statement from the parser's current token and
  // leaves the parser on the first token after it (past its ";").
  void ParseStatement(TOVDBQueryManager* owner);

  // ---- Execution (statement_execution.cpp) ----
  // Runs the prepared statement; false when the user aborted through the
  // query-progress callback. Result: the live source cursor or the result
  // table of a SELECT, else nil.
  bool ExecuteStatement(TOVDBCursor*& result);
  // Drops every filter an earlier execution placed on the source cursors;
  // KeepWhereFilters keeps the WHERE filters that RefreshWhereFilters may
  // use again.
  void ResetSources(bool keepWhereFilters = false);
  void WriteWhereHeader();
  // One single-table part of the WHERE clause: a filter on its table's
  // cursor or a part of the candidate-row condition, by the cost rule.
  void PlaceWhereCondition(bool firstPass, TOVDBExprToken* condition, TOVDBSourceTable* table);
  bool GenerateRows();
  bool GenerateSingleGroupedRow();
  // The single grouped row folded in place as a group's later rows are
  // (grouped_rows.cpp): whether the scan completed, or nothing when some
  // aggregate needs every row built and merged.
  std::optional<bool> FoldSingleGroupedRow(uint8_t* accumulated, bool& any);
  // Groups found by their key bytes; a later row of a group whose
  // aggregates are all whole-number sums, counts, minima or maxima of
  // plain columns adds to the group's row straight from its source
  // columns (grouped_rows.cpp).
  bool GenerateGroupedRows();
  bool GenerateIdentityRow();
  // Rows told apart by the digest of their bytes through the "Distinct"
  // index (distinct_rows.cpp).
  bool GenerateDistinctRows();
  // A row added under TOP in result order: the result table never holds
  // more than TopCount rows.
  void AddTopRow(uint8_t* row, uint8_t* scratch);
  // The rows beyond TopCount in result order deleted (no set members).
  void TrimToTopCount();
  // Floats and BCD values rewritten in their one form (-0.0 as 0.0), so
  // that equal values hash alike.
  void MakeRowCanonical(uint8_t* row);
  // Running sums laid over the result rows in result order
  // (running_sums.cpp).
  void StartRunningSums();
  void AddRunningSums(uint8_t* row, uint8_t* running, bool first);
  // LIST values stay beside their group's row while it fills, one per LIST
  // field (none for a null), and go into its BLOBs before it is added
  // (list_values.cpp).
  using TListValues = std::vector<std::optional<std::string>>;
  bool HasListFields() const;
  // The row's LIST values taken out of its BLOBs (the columns left null).
  TListValues TakeListValues(uint8_t* row);
  // Each value of Row appended to Into's, after the field's separator.
  void MergeListValues(TListValues& into, const TListValues& row) const;
  void PutListValues(uint8_t* row, const TListValues& values);
  // The MIN or MAX of the only result field read from its index.
  bool AggregateFromIndexRow(uint8_t* row);
  // The current result set copied into a new table (result_saving.cpp).
  void SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag);
  bool RowLimitReached(int32_t rows) const;
  void FillResultRow(uint8_t* row);
  // One field of FillResultRow: its column (and hidden columns) of Row.
  void FillResultField(const TOVDBResultField& f, uint8_t* row);
  // The BLOB handles the current candidate opened on the source cursors.
  void ReleaseRowBlobs();
  // Into takes the aggregates of Row: sums and counts added, the lower or
  // higher value kept.
  void MergeAggregateRow(uint8_t* into, uint8_t* row);
  // AVG and STDDEV from their hidden count and sum columns.
  void FinishAggregates(uint8_t* row);

  // ---- INSERT, UPDATE and DELETE (data_change_execution.cpp) ----
  // RowCount: the rows inserted, updated or deleted; false when the user
  // aborted (the rows of the interval commits before stay).
  void ExecuteInsertValues();
  bool ExecuteInsertSelect();
  bool ExecuteUpdate();
  bool ExecuteDelete();
  // The target table's cursors stop looking for changes of others (on) or
  // look again (off).
  void MarkTargetCursors(bool on);
  // The evaluated value of entry I into the target row; 11950 for a value
  // that does not convert to its column.
  void StoreUpdateValue(int32_t i, uint8_t* record, bool update);

  // ---- Table statements (table_definition_preparation.cpp,
  // table_statement_execution.cpp) ----
  // The target table's database and an unopened cursor on it.
  void PrepareTableStatement();
  void PrepareCreateTable();
  void PrepareCreateIndex();
  void PrepareAlterTable();
  // The field number of an index column among Columns: the first column,
  // then RecordID (-1) and RecordHash (-2), then the later columns; the
  // verifier's "Expected column name" when none matches.
  int16_t ResolveIndexField(const TOVDBCreateIndexField& field,
                            const std::vector<const TOVDBFieldDescriptor*>& columns) const;
  // One cursor call for kinds 5 to 17 other than SELECT and the data
  // changes; RowCount for EMPTY, OPTIMIZE, EXPORT and IMPORT.
  void ExecuteTableStatement();
  void ExecuteCreateTable();
  void ExecuteCreateIndex();
  void ExecuteAlterTable();
  void ExecuteDropTable();
  void ExecuteRenameTable();
  void ExecuteDropIndex();
  void ExecuteEmptyTable();
  void ExecuteOptimizeTable();
  void ExecuteExportTable();
  void ExecuteImportTable();
  void ExecuteVerifyTable();
  void ExecuteRepairTable();
  void ExecuteUpgradeTable();

  // ---- Join ordering (join_ordering.cpp) ----
  // A smaller INNER-joined table made the driver when the joins stay at
  // least as well optimised; the "Join Ordering" plan section.
  void OptimizeJoinOrder();
  // The driver sentence and one sentence per join, in the current order.
  std::string JoinOrderText() const;
  void WriteJoinExecutionHeader();

  // ---- IN sub-queries (sub_query_execution.cpp) ----
  // Called on the sub-query for every test of its IN node, after the
  // tested value was evaluated: the first call installs "column = value"
  // on the result cursor, every later one refreshes the value.
  void ApplySubQueryFilter(TOVDBExprToken& inNode) override;
  int64_t SubQueryRecordCount() override;
  // The sub-query's first result column = the tested value as a constant
  // of that column's type, remembering the tested expression.
  TOVDBExprToken* BuildSubQueryFilterExpression(TOVDBExprToken& inNode, uint32_t locale);

  // ---- UNION, INTERSECT and EXCEPT (set_operations.cpp) ----
  // The members' rows merged into the result table in statement order;
  // TOP then cuts it. The "Merge" index (and an INTERSECT ALL range) goes
  // also on an error.
  void MergeSetMembers();
  // The "Merge" index on the record hash, unique for the distinct
  // operations, made active.
  void AddMergeIndex(uint8_t operation);
  void DropMergeIndex();

 private:
  friend class TOVDBSourceTable;

  // The value an IN sub-query tests, as the evaluator left it (NULL flag
  // included): the filter's constant is taken from it.
  TOVDBExprToken testedValue_;

  TOVDBExprParser& Parser() const;
  TOVDBExprVerifier& Verifier() const;
  bool IsTopLevel() const { return Owner == nullptr && QueryRole == ROLE_STATEMENT && SetOperation == SETOP_NONE; }
  bool IsSetMember() const { return SetOperation != SETOP_NONE; }

  bool ExecuteSelect(TOVDBCursor*& result);
  void ResetDataStatement(bool keepWhereFilters = false);
  // A re-execution of a single-table canned SELECT without a plan whose
  // WHERE filters fold as before but for the values of their constants
  // takes the new constants into the filters of the last execution and
  // applies them again, instead of placing the conditions anew (folding,
  // costing and installing each). False, every filter dropped, when the
  // conditions must be placed again.
  bool RefreshWhereFilters();
  bool WhereFiltersReusable() const;
  // A canned SELECT of one local table without a plan whose WHERE clause is
  // one equality on an indexed column: the record the filter for it would
  // select, found by one key search (0 when there is none), or -1 when its
  // key range holds more than one record or the statement is another kind
  // (the conditions are then placed).
  int32_t FindLookupRecord();
  // Every result column a COUNT(*): the single grouped row only counts.
  bool CountsOnly() const;
  // The source cursor's own index back after lookups moved it.
  void RestoreLookupIndex();
  void PlaceWhereConditions(bool firstPass);
  // The common scan: every candidate row that passes the conditions, built
  // and handed to Add, until the row limit or an abort (false).
  // Add tells whether the row counts toward the row limit. With
  // SourceRecordIDs a result in RecordID order of one table gives each row
  // its source row's RecordID.
  // LookupRecord (FindLookupRecord) is the only candidate when not -1.
  // Without FillRows Add gets a row left as it was (it counts the rows).
  bool ScanCandidates(const std::function<bool(uint8_t* row)>& add, bool sourceRecordIDs = false,
                      bool fillRows = true);
  int32_t LookupRecord = -1;
  // Plain rows: appended, or kept under TOP in result order.
  // Reposition false: the row does not enter the result's set yet (the
  // caller resynchronises the result once).
  void AddResultRow(uint8_t* row, uint8_t* scratch, bool reposition = true);
  void PutAggregateContribution(const TOVDBResultField& f, uint8_t* row, TOVDBExprToken& value);
  // The sources reset and listed, the WHERE placement and the joined-row
  // plan lines of UPDATE and DELETE.
  void PlanDataChangeWalk();
  bool CandidateQualifies();
  // Table statements.
  void FillIndexDescriptor(TOVDBIndexDescriptor& d, const TOVDBCreateIndex& index,
                           const std::vector<const TOVDBFieldDescriptor*>& columns) const;
  void FillTextIndexDescriptor(const std::vector<const TOVDBFieldDescriptor*>& columns);
  std::vector<const TOVDBFieldDescriptor*> PreparedColumns() const;
  // IF EXISTS is off, or the table exists.
  bool TargetAllowed() const;
  TOVDBCursorTableDefinition PreparedDefinition() const;
  std::vector<TOVDBFieldDescriptor> TransferDescriptors(TOVDBCursor& cursor, bool& filled);
  int32_t ExecuteTransfer(bool isExport);
  void ExecuteRepair(bool verifyOnly);

  TOVDBSourceTable* BestDriverCandidate() const;
  // The table leaves the chain joins: the table chained to it is chained
  // to the one it was chained to.
  void Unchain(TOVDBSourceTable* table);
  bool ExtractJoinOperand(TOVDBExprToken* node, bool noWhereJoins);
  bool ExtractJoinComparison(TOVDBExprToken* node, bool noWhereJoins);

  // Shared readers.
  void ParseTableName(std::string& name);
  void ParseEndOfStatement();
  void CountOpenParentheses(int& count);
  // A name token's value, or Words expected.
  std::string ExpectName(std::string_view words);
  // An integer literal's value (else Words expected); advances.
  int32_t ExpectInteger(std::string_view words = "Integer");
  // A new source table with the next table number at the current token.
  TOVDBSourceTable* NewSourceTable();
  void CheckDuplicateCorrelationName(const std::string& name, const TOVDBSourceTable* table);
  // AS name, or a bare name that is none of the stop words.
  void ParseCorrelationName(TOVDBSourceTable* table, std::initializer_list<std::string_view> stopWords);
  bool IsAnyKeyword(std::initializer_list<std::string_view> words) const;
  // The sub-query of a parse, with this query manager as the parser's
  // current owner meanwhile (restored also on failure).
  void ParseMember(TOVDBQueryManager* member);

  // SELECT.
  void ParseSelect();
  void ParseSelectItem(TOVDBResultField* field);
  void ParseIntoClause();
  void ParseFromEntry(std::initializer_list<std::string_view> stopWords);
  void ParseJoinClauses(int& openParentheses);
  void SetAggregate(TOVDBResultField* field, const std::string& text);
  void ExtractNestedAggregates(TOVDBExprToken* node);
  void ParseSetOperation();
  void ParseWhereClause();
  void ParseGroupByClause();
  void ParseHavingClause();
  // Whether ORDER BY was written.
  bool ParseOrderByClause();
  void ParseGroupByItem(TOVDBGroupByField* field);
  // ASC, ASCENDING, DESC or DESCENDING, when one follows.
  void ParseSortDirection(bool& descending);
  void ParseOrderByItem(TOVDBOrderByField* field);
  void ParseTopClause();
  void ParseLocaleClause();
  void ParseEncryptedClause();
  void ParseNoJoinOptimize();
  void ParseJoinOptimizeCosts();
  void ParseNoWhereJoins();
  void ParseSelectOptions();

  // INSERT, UPDATE, DELETE.
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseCommitOptions();
  void ParseInsertOptions() { ParseCommitOptions(); }
  void ParseUpdateOptions();
  void ParseDeleteOptions() { ParseUpdateOptions(); }
  void ParseUpdateField(TOVDBUpdateField* field);
  void ParseUpdateValue(TOVDBUpdateValue* value, uint8_t options);

  // Table definition.
  void ParseCreateTable();
  void ParseCreateIndex();
  void ParseAlterTable();
  void ParseDropTable();
  void ParseDropIndex();
  void ParseRenameTable();
  void ParseIfExists();
  void ParseIfNotExists();
  void ParseIndexAttributes(TOVDBCreateIndex* index);
  void ParseIndexColumnList(TOVDBCreateIndex* index);
  void ParseIndexCompression(TOVDBCreateIndex* index);
  void ParseNoKeyStats(TOVDBCreateIndex* index);
  TOVDBCreateIndex* ParsePrimaryKeyClause();
  void ParseTextIndexClause();
  void ParseDescriptionClause();
  void ParseIndexPageSizeClause();
  void ParseBlobBlockSizeClause();
  void ParseUserVersionClause();
  void ParseLastAutoIncClause();
  void ParseNoBackupClause();
  void ParseCreateTableOptions();
  void ParseAlterTableOptions();
  void ParseAlterColumnAction(bool redefine);

  // Maintenance and transactions.
  void ParseMaintenanceStatement();
  void ParseTransfer(bool isExport);
  void ParseDelimiterClause();
  void ParseWithHeaders();
  void ParseColumnsClause();
  void ParseFormatClauses();
  void ParseStartTransaction();
  void ParseRollback();
  void ParseCommit();

  // Column and index definition clauses.
  void ParseColumnDefinition(TOVDBCreateField* field, bool typeOptional);
  void ParseColumnClauses(TOVDBCreateField* field);
  std::string ParseClauseValue(int kind);
  void ParseIndexColumn(TOVDBCreateIndexField* field);
  std::string ParseConstantText();
  std::string EvaluateConstantText(TOVDBExprToken* node);
  std::string ParseConstantCharText() { return ParseConstantText(); }
  char ParseDelimiterChar();
  char ParseDecimalChar() { return ParseDelimiterChar(); }
  TOVDBExprToken* ParseJoinCondition();
  TOVDBExprToken* ParseWhereCondition(bool isWhere);
  void ParseHavingCondition();

  // Values of the row being built and merged, kept from row to row so
  // that no value buffer is allocated per row.
  TOVDBExprToken rowValue_, mergeInto_, mergeRow_, mergeSum_;
  // FindLookupRecord's key bounds, kept across executions.
  std::vector<uint8_t> lookupStart_, lookupEnd_;
  // The index that serves the lookup of a column and a constant's type
  // (-1 none), and the source cursor's index before a lookup moved it.
  struct TLookupIndex {
    bool Known = false;
    int16_t Field = 0;
    bool IgnoreCase = false;
    uint8_t Type = 0;
    uint8_t SubType = 0;
    bool IsNull = false;
    int Index = -1;
    // Whether it was found for this column and constant's type.
    bool Matches(const TOVDBExprToken& comparison, const TOVDBExprToken& constant) const {
      return Known && Field == comparison.Left->FieldNumber && IgnoreCase == comparison.IgnoreCase &&
             Type == constant.DataType && SubType == constant.SubType && IsNull == constant.IsNull;
    }
  } lookupIndex_;
  bool lookupMovedIndex_ = false;
  int lookupOwnIndex_ = 0;
};

}  // namespace ov::dbengine
