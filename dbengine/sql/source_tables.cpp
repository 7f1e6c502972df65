// Source tables of a statement: opening, row movement and the nested-loop
// walk over the join graph.
#include <algorithm>
#include <cstring>
#include <exception>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_host.h"

namespace ov::dbengine {

namespace {

constexpr uint16_t kEndOfTable = 8706;
constexpr uint16_t kBeginningOfTable = 8705;

bool ServerEngine() {
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine && engine->IsServerEngine;
}

}  // namespace

// ---- Opening ----

void TOVDBSourceTable::Open(bool writable) {
  // A second call returns at once, so a cursor that is already open keeps its access mode whatever
  // the new writable argument says.
  if (Cursor) return;
  TOVDBStatementHost& host = Owner->Host();
  TOVDBSessionManager* session = host.Session();
  if (!session) Owner->RaiseExecutionError("Table " + TableName + " has no session to open it");
  const bool memory = IsMemoryDatabaseName(DatabaseName);
  TOVDBDatabaseManager* database = nullptr;
  // The server test comes first, so on a server-side session even a memory database goes through
  // the directory lookup by name. Otherwise a memory database is opened under the fixed name
  // Memory, and for any other one DatabaseName itself is passed where the other calls pass the
  // directory.
  if (ServerEngine() && session->IsServerSide()) {
    const std::string directory = session->DoGetDatabaseDirectory(DatabaseName);
    const TOVDBDatabaseManager* statementDb = host.Database();
    database = session->OpenDatabase(DatabaseName, directory, true, false,
                                     statementDb && statementDb->KeepTablesOpenFlag);
  } else if (memory) {
    database = session->OpenDatabase("Memory", session->DoGetDatabaseDirectory("Memory"), true, true, false);
  } else {
    database = session->OpenDatabase("", DatabaseName, false, false, false);
  }
  Database = database;
  auto* cursor = new TOVDBCursor(*database);
  try {
    if (ServerEngine() && session->IsServerSide()) session->CheckDatabaseRight(database, RIGHT_READ);
    cursor->SetTableName(TableName);
    cursor->ReadOnly = !writable;
    cursor->Exclusive = Exclusive;
    cursor->Open();
    if (!WriteOnly) cursor->SwitchToIndexNumber(kPhysicalOrder);
  } catch (...) {
    // The failure is held while the cursor and the database are given back. Each cleanup step
    // swallows its own error, so a failing CloseCursor neither hides the first error nor keeps
    // ReleaseDatabase from running.
    const std::exception_ptr failure = std::current_exception();
    Database = nullptr;
    // The open's error is the one to report.
    try {
      host.CloseCursor(cursor);
    } catch (...) {
    }
    try {
      host.ReleaseDatabase(database);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  // The member is set only after everything above succeeded, so a failed open leaves it null and
  // Open can be tried again. The old record buffer goes because its size belonged to an earlier
  // cursor; AllocRecordBuffer has to run before rows are read.
  Cursor = cursor;
  FreeRecordBuffer();
}

int16_t TOVDBSourceTable::FieldNumberByName(std::string_view name) const {
  if (!Cursor) return 0;
  return static_cast<int16_t>(Cursor->FindTableFieldNumber(name));
}

void TOVDBSourceTable::AllocRecordBuffer() {
  FreeRecordBuffer();
  RecordBufferSize = Cursor->GetRecordSize();
  RecordBuffer = new uint8_t[RecordBufferSize]();
}

// ---- Rows ----

void TOVDBSourceTable::AddRowCondition(TOVDBExprToken* node) { AndCombine(RowCondition, node); }

namespace {
// A NULL result counts as not true, as in an SQL WHERE clause: only a non-null, non-zero value
// lets the row through.
bool Holds(TOVDBExprToken* tree, TOVDBQueryManager* owner) {
  owner->EvaluateSourceTree(tree);
  return !tree->IsNull && tree->ValueAs<int16_t>() != 0;
}
}  // namespace

bool TOVDBSourceTable::EvaluateRowCondition() { return Holds(RowCondition, Owner); }

// The status is tested first, so a record with any status bit set is dropped without its condition
// being evaluated.
bool TOVDBSourceTable::RowQualifies() {
  if (TOVDBCursor::GetRecordStatus(RecordBuffer) != 0) return false;
  return !RowCondition || EvaluateRowCondition();
}

void TOVDBSourceTable::NextRow() {
  AtEnd = false;
  AtStart = false;
  if (KeyedRows) {
    // The position stops one past the last row. With three rows it goes 0, 1, 2, 3 and stays at 3,
    // so a single PriorRow from there is back on row 2. PriorRow stops at -1 in the same way.
    KeyedAt = std::min(KeyedAt + 1, static_cast<int32_t>(KeyedRows->size()));
    return StepKeyedRows(true);
  }
  for (;;) {
    if (Cursor->GetNextRecord(RecordBuffer) == kEndOfTable) {
      AtEnd = true;
      return;
    }
    if (RowQualifies()) return;
  }
}

void TOVDBSourceTable::PriorRow() {
  AtStart = false;
  AtEnd = false;
  if (KeyedRows) {
    KeyedAt = std::max(KeyedAt - 1, -1);
    return StepKeyedRows(false);
  }
  for (;;) {
    if (Cursor->GetPriorRecord(RecordBuffer) == kBeginningOfTable) {
      AtStart = true;
      return;
    }
    if (RowQualifies()) return;
  }
}

bool TOVDBSourceTable::ReadRow(int32_t n, int32_t ahead) {
  AtStart = AtEnd = false;
  Cursor->ReadPhysicalRecord(n, ahead);
  // The row is copied out of the cursor because RowQualifies looks at RecordBuffer, not at the
  // cursor's current record.
  std::memcpy(RecordBuffer, Cursor->CurrentRecord(), RecordBufferSize);
  return RowQualifies();
}

// Past the keyed rows, as past the cursor's last record: a zeroed buffer.
void TOVDBSourceTable::StepKeyedRows(bool forward) {
  const auto count = static_cast<int32_t>(KeyedRows->size());
  // In this mode a position inside the list already counts as a row: nothing is read, RecordBuffer
  // is left as it was and the row condition is not tested. A position outside the list still falls
  // through to the end handling below.
  if (KeyedUnread && KeyedAt >= 0 && KeyedAt < count) {
    AtStart = AtEnd = false;
    return;
  }
  // KeyedAt moves on only past rows that fail, so on return it stands on the row that qualified,
  // or just outside the list.
  for (; !KeyedUnread && KeyedAt >= 0 && KeyedAt < count; KeyedAt += forward ? 1 : -1) {
    const auto at = static_cast<size_t>(KeyedAt);
    std::vector<uint8_t>* copy = KeyedCopies ? &(*KeyedCopies)[at] : nullptr;
    // KeyedCopies runs parallel to KeyedRows. An entry of exactly the record size is a row read
    // earlier and saves the physical read; any other size means it still has to be read.
    if (copy && copy->size() == RecordBufferSize) {
      AtStart = AtEnd = false;
      std::memcpy(RecordBuffer, copy->data(), RecordBufferSize);
      if (RowQualifies()) return;
      continue;
    }
    const bool qualifies = ReadRow((*KeyedRows)[at], KeyedReadAhead);
    // The copy is kept even for a row that fails, since only the bytes are cached. The condition
    // is evaluated anew on each pass and may let the same row through later.
    if (copy) copy->assign(RecordBuffer, RecordBuffer + RecordBufferSize);
    if (qualifies) return;
  }
  (forward ? AtEnd : AtStart) = true;
  std::memset(RecordBuffer, 0, RecordBufferSize);
}

void TOVDBSourceTable::FirstRow() {
  if (KeyedRows) {
    AtStart = AtEnd = false;
    // The position is set directly, as NextRow would add one first and skip row 0. With an empty
    // list, 0 is already outside and the step sets AtEnd; LastRow starts at -1 and gets AtStart.
    KeyedAt = 0;
    return StepKeyedRows(true);
  }
  Cursor->SetToBegin();
  NextRow();
}

void TOVDBSourceTable::LastRow() {
  if (KeyedRows) {
    AtStart = AtEnd = false;
    KeyedAt = static_cast<int32_t>(KeyedRows->size()) - 1;
    return StepKeyedRows(false);
  }
  Cursor->SetToEnd();
  PriorRow();
}

// ---- The join graph ----

void TOVDBSourceTable::AddJoin(uint8_t kind, TOVDBExprToken* condition, TOVDBSourceTable* right) {
  for (int32_t i = 0; i < Joins.Count(); ++i) {
    TOVDBJoin* j = Joins[i];
    // One link to a right table collects its conditions instead of being added twice. A chain link
    // takes a condition of any kind, and the kind is handed on with it.
    if (j->RightTable == right && (j->JoinKind == kind || j->JoinKind == JOIN_CHAIN)) {
      j->AddCondition(kind, condition);
      return;
    }
  }
  Joins.Append(new TOVDBJoin(this, right, condition, kind));
}

bool TOVDBSourceTable::HasJoin(uint8_t kind, const TOVDBSourceTable* right) const {
  for (int32_t i = 0; i < Joins.Count(); ++i)
    if (Joins[i]->JoinKind == kind && Joins[i]->RightTable == right) return true;
  return false;
}

void TOVDBSourceTable::SetJoinLevels() {
  // Along the tree without recursion: a deep chain of joins stays flat.
  std::vector<TOVDBSourceTable*> pending{this};
  while (!pending.empty()) {
    TOVDBSourceTable* t = pending.back();
    pending.pop_back();
    for (int32_t i = 0; i < t->Joins.Count(); ++i) {
      TOVDBJoin* j = t->Joins[i];
      if (j->JoinKind == JOIN_CHAIN) continue;
      // Each level is one more than its parent: from a starting table numbered 1, its right tables
      // get 2 and theirs get 3. The starting table's own number must be set beforehand. Chain
      // links are neither numbered nor followed.
      j->RightTable->OrderNumber = static_cast<uint16_t>(t->OrderNumber + 1);
      pending.push_back(j->RightTable);
    }
  }
}

void ReverseComparisonText(TOVDBExprToken& node) {
  ReverseComparison(node);
  // The text has to follow the opcode after the reversal. Operators that read the same both ways,
  // such as equality, keep theirs.
  switch (node.OpCode) {
    case OP_GREATER: node.Text = ">"; break;
    case OP_LESS: node.Text = "<"; break;
    case OP_GREATER_EQUAL: node.Text = ">="; break;
    case OP_LESS_EQUAL: node.Text = "<="; break;
    default: break;
  }
}

namespace {

bool IsComparisonNode(const TOVDBExprToken* n) {
  // The range test relies on the comparison opcodes lying together from OP_EQUAL to OP_LESS_EQUAL.
  return n && n->Kind == EXPR_BINARY && n->OpCode >= OP_EQUAL && n->OpCode <= OP_LESS_EQUAL;
}

bool ConditionReferences(const TOVDBExprToken* condition, const TOVDBSourceTable* table) {
  std::vector<const TOVDBExprToken*> pending{condition};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_UNARY) {
      pending.push_back(n->Left);
    } else if (n->Kind == EXPR_BINARY && (n->OpCode == OP_AND || n->OpCode == OP_OR)) {
      pending.push_back(n->Left);
      pending.push_back(n->Right);
    } else if (IsComparisonNode(n)) {
      for (TOVDBExprToken* side : {n->Left, n->Right}) {
        // Each side of a comparison is judged only by the column FirstColumnNode returns for it.
        const TOVDBExprToken* c = FirstColumnNode(side);
        if (c && c->SourceTable == table) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Searches this join's condition and those of all joins below its right table. The step limit ends
// the search even if the links form a cycle; the answer is then false.
bool TOVDBJoin::ReferencesTable(const TOVDBSourceTable* table) const {
  std::vector<const TOVDBJoin*> pending{this};
  for (size_t steps = 0; !pending.empty() && steps < 100000; ++steps) {
    const TOVDBJoin* j = pending.back();
    pending.pop_back();
    if (ConditionReferences(j->Condition, table)) return true;
    for (int32_t i = 0; i < j->RightTable->Joins.Count(); ++i) pending.push_back(j->RightTable->Joins[i]);
  }
  return false;
}

void TOVDBJoin::MirrorComparisons() {
  std::vector<TOVDBExprToken*> pending{Condition};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (IsComparisonNode(n)) {
      ReverseComparisonText(*n);
    } else if (n->Kind == EXPR_UNARY) {
      pending.push_back(n->Left);
    } else if (n->Kind == EXPR_BINARY) {
      pending.push_back(n->Left);
      pending.push_back(n->Right);
    }
  }
}

// The place is just after the last join whose right table the link depends on. With joins to A, B
// and C and a link that refers to A and B, the result is 2; with no reference it is 0. CheckJoins
// runs in index order, so a table must be positioned before a join that filters by it.
int32_t TOVDBSourceTable::FindJoinInsertPosition(const TOVDBJoin& link) const {
  int32_t position = 0;
  for (int32_t i = 0; i < Joins.Count(); ++i)
    if (link.ReferencesTable(Joins[i]->RightTable)) position = i + 1;
  return position;
}

// ---- The walk ----

bool TOVDBJoin::CheckJoin() {
  // The filter must be in place before FirstJoined, which positions the right table under it. A
  // left outer join reports success even without a match, so the left row survives.
  ApplyJoinFilter();
  WriteRowConditionPlan();
  const bool found = RightTable->FirstJoined();
  return found || JoinKind == JOIN_LEFT_OUTER;
}

bool TOVDBJoin::CheckJoinBackwards() {
  ApplyJoinFilter();
  WriteRowConditionPlan();
  const bool found = RightTable->LastJoined();
  return found || JoinKind == JOIN_LEFT_OUTER;
}

void TOVDBSourceTable::VerifyJoinConditions(bool allowNull) {
  for (int32_t i = 0; i < Joins.Count(); ++i)
    if (Joins[i]->Condition) Owner->VerifyCondition(Joins[i]->Condition, allowNull);
}

void TOVDBSourceTable::SplitJoinConditions() {
  for (int32_t i = 0; i < Joins.Count(); ++i)
    if (Joins[i]->Condition) Joins[i]->SplitJoinCondition();
}

bool TOVDBSourceTable::IsDriver() const { return Owner->DrivingTable() == this; }

// With all set, every join is positioned even after one has failed; without it the first failure
// ends the work, enough when the caller is going to drop the row anyway.
bool TOVDBSourceTable::CheckJoins(bool all) {
  bool found = true;
  for (int32_t i = 0; i < Joins.Count(); ++i) {
    if (!Joins[i]->CheckJoin()) {
      found = false;
      if (!all) break;
    }
  }
  return found;
}

bool TOVDBSourceTable::FirstJoined() {
  FirstRow();
  if (AtEnd) {
    // With no row here, the tables below are still run through their joins, so they do not stay on
    // rows of an earlier combination. The driving table is exempt, as without its row there is no
    // result at all.
    if (Joins.Count() > 0 && !IsDriver()) CheckJoins(true);
    return false;
  }
  if (Joins.Count() == 0) return true;
  while (!AtEnd) {
    if (CheckJoins(true)) return true;
    NextRow();
  }
  return false;
}

bool TOVDBSourceTable::LastJoined() {
  LastRow();
  if (AtStart) {
    for (int32_t i = 0; i < Joins.Count(); ++i) Joins[i]->CheckJoinBackwards();
    return false;
  }
  if (Joins.Count() == 0) return true;
  while (!AtStart) {
    bool found = true;
    for (int32_t i = 0; i < Joins.Count(); ++i)
      if (!Joins[i]->CheckJoinBackwards()) found = false;
    if (found) return true;
    PriorRow();
  }
  return false;
}

bool TOVDBSourceTable::NextJoined() {
  if (Joins.Count() == 0) {
    NextRow();
    return !AtEnd;
  }
  // Combinations below the current row are used up first; only then does this table step to its
  // next row.
  bool found = AdvanceJoin(Joins.Count() - 1);
  while (!found) {
    NextRow();
    if (AtEnd) return false;
    found = CheckJoins(false);
  }
  return true;
}

bool TOVDBSourceTable::AdvanceJoin(int i) {
  // The odometer without recursion: the last join at or before K that can
  // still move moves; the joins after it restart from their first row.
  // When one of those has no row for the new combination, K moves again.
  int k = i;
  // Take two joins with two rows each, standing on (1,1). The last moves to give (1,2); then it is
  // exhausted, so the first moves and the last restarts, giving (2,1). After (2,2) neither can
  // move and the result is false. K is not lowered when a restart fails, so the same join is tried
  // again.
  while (k >= 0) {
    if (!Joins[k]->RightTable->NextJoined()) {
      --k;
      continue;
    }
    bool found = true;
    for (int m = k + 1; m <= i && found; ++m) found = Joins[m]->CheckJoin();
    if (found) return true;
  }
  return false;
}

bool TOVDBSourceTable::PriorJoined() {
  if (Joins.Count() == 0) {
    PriorRow();
    return !AtStart;
  }
  bool found = RetreatJoin(Joins.Count() - 1);
  while (!found) {
    PriorRow();
    if (AtStart) return false;
    found = true;
    for (int32_t i = 0; i < Joins.Count() && found; ++i) found = Joins[i]->CheckJoinBackwards();
  }
  return true;
}

// The mirror of AdvanceJoin: the joins after K restart from their last row, so (2,1) steps back to
// (1,2).
bool TOVDBSourceTable::RetreatJoin(int i) {
  int k = i;
  while (k >= 0) {
    if (!Joins[k]->RightTable->PriorJoined()) {
      --k;
      continue;
    }
    bool found = true;
    for (int m = k + 1; m <= i && found; ++m) found = Joins[m]->CheckJoinBackwards();
    if (found) return true;
  }
  return false;
}

bool TOVDBSourceTable::ContinueJoined() {
  // This table moves at once, leaving any remaining combinations of its current row unvisited,
  // unlike NextJoined. At the end the joins are still run, to position the tables below for the
  // missing row.
  NextRow();
  if (AtEnd) {
    CheckJoins(true);
    return false;
  }
  if (Joins.Count() == 0) return true;
  while (!AtEnd) {
    if (CheckJoins(false)) return true;
    NextRow();
  }
  return false;
}

// ---- Functions that reach the table ----

bool TOVDBSourceTable::TextSearch(const TOVDBExprToken& column, std::string_view search) {
  // Before the table is open the search finds nothing rather than failing; TextOccurs and
  // LastAutoIncValue answer 0 likewise.
  return Cursor && static_cast<TOVDBFunctionTable*>(Cursor)->TextSearch(column, search);
}

int32_t TOVDBSourceTable::TextOccurs(const TOVDBExprToken& column, std::string_view search) {
  return Cursor ? static_cast<TOVDBFunctionTable*>(Cursor)->TextOccurs(column, search) : 0;
}

int32_t TOVDBSourceTable::LastAutoIncValue() { return Cursor ? Cursor->GetLastAutoIncValue() : 0; }

}  // namespace ov::dbengine
