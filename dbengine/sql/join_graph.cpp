// The join graph of a query: the tables an expression reads, the joins of
// JOIN ... ON and of WHERE comparisons between two tables, and the start of
// the walk over it. Chains of AND and OR are walked without recursion, so a
// WHERE of many thousand terms prepares on a small stack.
#include <algorithm>
#include <vector>

#include "dbengine/core/text/locale_text.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

bool IsComparison(const TOVDBExprToken* n) {
  if (!n || n->Kind != EXPR_BINARY) return false;
  switch (n->OpCode) {
    case OP_EQUAL:
    case OP_NOT_EQUAL:
    case OP_LESS:
    case OP_GREATER:
    case OP_LESS_EQUAL:
    case OP_GREATER_EQUAL:
      return true;
    default:
      return false;
  }
}

bool IsAndOr(const TOVDBExprToken* n) {
  return n && n->Kind == EXPR_BINARY && (n->OpCode == OP_AND || n->OpCode == OP_OR);
}

// The operands of the chain of Op nodes at Node, left to right; the chain's
// own nodes go to Links when given.
std::vector<TOVDBExprToken*> ChainOperands(TOVDBExprToken* node, int op,
                                           std::vector<TOVDBExprToken*>* links = nullptr) {
  std::vector<TOVDBExprToken*> out;
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (n && n->Kind == EXPR_BINARY && n->OpCode == op) {
      if (links) links->push_back(n);
      pending.push_back(n->Right);
      pending.push_back(n->Left);
    } else {
      out.push_back(n);
    }
  }
  return out;
}

void Reverse(TOVDBExprToken& node) { ReverseComparisonText(node); }

bool SameName(std::string_view a, std::string_view b) { return CompareTextIgnoreCase(a, b) == 0; }

std::vector<std::string> SplitSet(const std::string& set) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = set.find(';', start);
    out.push_back(set.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return CompareTextIgnoreCase(a, b) < 0;
  });
  return out;
}

bool ContainsAll(const std::vector<std::string>& big, const std::vector<std::string>& small) {
  return std::all_of(small.begin(), small.end(), [&](const std::string& s) {
    return std::any_of(big.begin(), big.end(), [&](const std::string& b) { return SameName(b, s); });
  });
}

TOVDBSourceTable* TableOfColumn(TOVDBExprToken* side) {
  TOVDBExprToken* c = FirstColumnNode(side);
  return c ? dynamic_cast<TOVDBSourceTable*>(c->SourceTable) : nullptr;
}

bool IsInSubQueryNode(const TOVDBExprToken* n) {
  return n->Kind == EXPR_EXTENDED && (n->OpCode == OP_IN_SUBQUERY || n->OpCode == OP_NOT_IN_SUBQUERY);
}

}  // namespace

// ---- Table sets ----

bool MergeTableSets(const std::string& a, const std::string& b, std::string& merged) {
  if (a.empty() || b.empty()) {
    merged = a.empty() ? b : a;
    return false;
  }
  const bool singleA = a.find(';') == std::string::npos, singleB = b.find(';') == std::string::npos;
  if (singleA && singleB) {
    if (SameName(a, b)) {
      merged = a;
      return false;
    }
    merged = a + ";" + b;
    return true;
  }
  const std::vector<std::string> la = SplitSet(a), lb = SplitSet(b);
  if (ContainsAll(la, lb)) {
    merged = a;
    return false;
  }
  if (ContainsAll(lb, la)) {
    merged = b;
    return false;
  }
  merged.clear();
  return true;
}

bool TableSetOf(TOVDBExprToken* node, std::string& set) {
  set.clear();
  while (node && node->Kind == EXPR_UNARY) node = node->Left;
  if (!node) return false;
  switch (node->Kind) {
    case EXPR_BINARY:
    case EXPR_COMPARE: {
      if (IsAndOr(node)) {
        bool spans = false;
        bool first = true;
        for (TOVDBExprToken* operand : ChainOperands(node, node->OpCode)) {
          std::string s;
          spans = TableSetOf(operand, s) || spans;
          if (first) {
            set = s;
            first = false;
            continue;
          }
          std::string merged;
          spans = MergeTableSets(set, s, merged) || spans;
          set = merged;
        }
        return spans;
      }
      std::string l, r;
      const bool spansL = TableSetOf(node->Left, l);
      const bool spansR = TableSetOf(node->Right, r);
      if (spansL || spansR) return true;
      const bool different = MergeTableSets(l, r, set);
      if (IsComparison(node) && ExprReferencesColumn(node->Left) && ExprReferencesColumn(node->Right)) return false;
      return different;
    }
    case EXPR_EXTENDED:
    case EXPR_FUNCTION: {
      if (IsInSubQueryNode(node)) return true;
      for (TOVDBExprToken* a : node->Arguments) {
        std::string s, merged;
        if (TableSetOf(a, s)) return true;
        if (MergeTableSets(set, s, merged)) return true;
        if (set.empty()) set = s;
      }
      return false;
    }
    case EXPR_COLUMN: {
      // UPDATE and DELETE ask before their WHERE is verified: the column
      // is bound here as the verifier would bind it.
      if (!node->SourceTable) {
        const auto* q = dynamic_cast<const TOVDBQueryManager*>(node->Owner);
        if (q && !(q->QueryRole == ROLE_IN_SUBQUERY && !q->LiveResult)) {
          int16_t number = 0;
          if (TOVDBSourceTable* t = q->FindSourceColumn(node->Qualifier, node->Name, number, false); t && number) {
            node->SourceTable = t;
            node->Qualifier = t->CorrelationName;
            node->FieldNumber = number;
          }
        }
      }
      const auto* t = dynamic_cast<const TOVDBSourceTable*>(node->SourceTable);
      set = t ? t->CorrelationName : std::string();
      return false;
    }
    case EXPR_CONSTANT:
      set = node->Qualifier;
      return false;
    default:
      return false;
  }
}

bool HasCrossTableComparison(TOVDBExprToken* node) {
  std::vector<TOVDBExprToken*> pending{node};
  auto differ = [](TOVDBExprToken* a, TOVDBExprToken* b) {
    std::string sa, sb, merged;
    TableSetOf(a, sa);
    TableSetOf(b, sb);
    return MergeTableSets(sa, sb, merged);
  };
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    while (n && n->Kind == EXPR_UNARY) n = n->Left;
    if (!n) continue;
    if (IsAndOr(n)) {
      pending.push_back(n->Left);
      pending.push_back(n->Right);
    } else if (IsComparison(n)) {
      if (ExprReferencesColumn(n->Left) && ExprReferencesColumn(n->Right) && differ(n->Left, n->Right)) return true;
    } else if (n->Kind == EXPR_EXTENDED && n->Arguments.size() >= 2 && ExprReferencesColumn(n->Arguments[0])) {
      if (n->OpCode == OP_LIKE) {
        if (ExprReferencesColumn(n->Arguments[1]) && differ(n->Arguments[0], n->Arguments[1])) return true;
      } else if (n->OpCode != OP_NOT_LIKE) {
        for (size_t i = 1; i < n->Arguments.size(); ++i)
          if (ExprReferencesColumn(n->Arguments[i]) && differ(n->Arguments[0], n->Arguments[i])) return true;
      }
    }
  }
  return false;
}

// ---- Graph queries ----

TOVDBSourceTable* TOVDBQueryManager::FindJoinParent(uint8_t kind, const TOVDBSourceTable* table) const {
  for (int32_t i = 0; i < SourceTables.Count(); ++i)
    if (SourceTables[i]->HasJoin(kind, table)) return SourceTables[i];
  return nullptr;
}

bool TOVDBQueryManager::IsJoinDescendant(TOVDBSourceTable* table, const TOVDBSourceTable* other) const {
  std::vector<TOVDBSourceTable*> pending{table};
  std::vector<TOVDBSourceTable*> seen;
  while (!pending.empty()) {
    TOVDBSourceTable* t = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    for (int32_t i = 0; i < t->Joins.Count(); ++i) {
      TOVDBJoin* j = t->Joins[i];
      if (j->JoinKind == JOIN_CHAIN) continue;
      if (j->RightTable == other) return true;
      pending.push_back(j->RightTable);
    }
  }
  return false;
}

void TOVDBQueryManager::SortSourceTables() { SourceTables.Sort(CompareOrderNumbers); }

void TOVDBQueryManager::RenumberSourceTables() {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->OrderNumber = static_cast<uint16_t>(i + 1);
}

void TOVDBQueryManager::ChainSourceTables() {
  for (int32_t i = 0; i + 1 < SourceTables.Count(); ++i)
    SourceTables[i]->AddJoin(JOIN_CHAIN, nullptr, SourceTables[i + 1]);
}

// ---- Conditions ----

void TOVDBQueryManager::VerifyCondition(TOVDBExprToken* node, bool allowNull) {
  TOVDBExprVerifier& verifier = Verifier();
  InstallColumnResolver(&TOVDBQueryManager::ResolveConditionColumn);
  verifier.Verify(node, true, allowNull);
  verifier.CheckType(node, kBooleanTypes, allowNull);
}

void TOVDBQueryManager::AddJoinedRowCondition(TOVDBExprToken* node) {
  AndCombine(JoinedRowCondition, node);
  HasJoinedRowCondition = true;
}

void TOVDBQueryManager::AddCandidateRowCondition(TOVDBExprToken* node) {
  AndCombine(CandidateRowCondition, node);
  HasCandidateRowCondition = true;
}

void TOVDBQueryManager::AddWhereCondition(TOVDBExprToken* node) {
  AndCombine(WhereCondition, node);
  HasWhere = true;
}

// ---- JOIN ... ON ----

namespace {

// The table on the other side of a join condition from Target (a
// comparison that reads Target on its left is mirrored on the way).
TOVDBSourceTable* FindJoinSourceTable(TOVDBExprToken* node, const TOVDBSourceTable* target) {
  while (node && node->Kind == EXPR_UNARY) node = node->Left;
  if (!node) return nullptr;
  if (IsAndOr(node)) {
    TOVDBSourceTable* found = nullptr;
    for (TOVDBExprToken* operand : ChainOperands(node, node->OpCode)) {
      TOVDBSourceTable* t = FindJoinSourceTable(operand, target);
      if (t && (!found || t->OrderNumber >= found->OrderNumber)) found = t;
    }
    return found;
  }
  if (IsComparison(node)) {
    const bool left = ExprReferencesColumn(node->Left), right = ExprReferencesColumn(node->Right);
    if (left && right) {
      TOVDBSourceTable* l = TableOfColumn(node->Left);
      TOVDBSourceTable* r = TableOfColumn(node->Right);
      if (l && l != target) return l;
      if (!r || r == target) return nullptr;
      if (l == target) Reverse(*node);
      return r;
    }
    // A comparison of the joined table with a constant names no other table.
    TOVDBSourceTable* t = left ? TableOfColumn(node->Left) : right ? TableOfColumn(node->Right) : nullptr;
    return t == target ? nullptr : t;
  }
  if ((node->Kind == EXPR_EXTENDED || node->Kind == EXPR_FUNCTION) && !node->Arguments.empty() &&
      ExprReferencesColumn(node->Arguments[0])) {
    TOVDBSourceTable* q = TableOfColumn(node->Arguments[0]);
    for (size_t i = 1; i < node->Arguments.size(); ++i) {
      if (!ExprReferencesColumn(node->Arguments[i])) continue;
      TOVDBSourceTable* r = TableOfColumn(node->Arguments[i]);
      if (q && q != target) return q;
      if (r && r != target) return r;
    }
  }
  return nullptr;
}

// Every column reads a table no later than Order (a column of a sub-query's
// result counts as within).
bool ColumnsWithinOrder(TOVDBExprToken* node, uint16_t order, const TOVDBQueryManager* q) {
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_COLUMN) {
      const auto* t = dynamic_cast<const TOVDBSourceTable*>(n->SourceTable);
      if (t ? t->OrderNumber > order : n->Owner == q) return false;
      continue;
    }
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return true;
}

bool ReadsOnly(TOVDBExprToken* node, const TOVDBSourceTable* table) {
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_COLUMN && n->SourceTable && n->SourceTable != table) return false;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return true;
}

}  // namespace

void TOVDBQueryManager::ApplyJoinExpressions(bool allowNull) {
  for (int32_t i = 0; i < JoinExpressions.Count(); ++i) {
    TOVDBJoinExpression* e = JoinExpressions[i];
    VerifyCondition(e->Condition, allowNull);
    TOVDBSourceTable* source = FindJoinSourceTable(e->Condition, e->Table);
    // A condition on the joined table alone joins it to the table before it.
    if (!source && ReadsOnly(e->Condition, e->Table) && e->Table->OrderNumber > 1)
      source = SourceTables[e->Table->OrderNumber - 2];
    if (!source)
      Verifier().RaiseAtNode(e->Condition, "JOIN clause expression for table " + e->Table->CorrelationName +
                                               " is invalid");
    if (source->OrderNumber >= e->Table->OrderNumber ||
        !ColumnsWithinOrder(e->Condition, e->Table->OrderNumber, this))
      Verifier().RaiseAtNode(e->Condition, "Table correlation name " + source->CorrelationName +
                                               " in JOIN clause expression is invalid");
    source->AddJoin(e->JoinKind, e->Condition, e->Table);
    e->Condition = nullptr;
  }
}

// ---- RIGHT OUTER joins ----

bool TOVDBQueryManager::HasJoinAncestorOfKind(uint8_t kind, TOVDBSourceTable* table) const {
  for (int32_t steps = 0; table && steps <= SourceTables.Count(); ++steps) {
    if (FindJoinParent(kind, table)) return true;
    table = FindJoinParent(JOIN_INNER, table);
  }
  return false;
}

TOVDBSourceTable* TOVDBQueryManager::FindJoinRoot(TOVDBSourceTable* table) const {
  for (int32_t steps = 0; steps <= SourceTables.Count(); ++steps) {
    TOVDBSourceTable* parent = nullptr;
    for (const uint8_t kind : {JOIN_INNER, JOIN_LEFT_OUTER, JOIN_RIGHT_OUTER})
      if (!parent) parent = FindJoinParent(kind, table);
    if (!parent) break;
    table = parent;
  }
  return table;
}

void TOVDBQueryManager::MoveSourceTable(TOVDBSourceTable* parent, TOVDBSourceTable* table, bool insert) {
  const int32_t i = SourceTables.IndexOf(parent), j = SourceTables.IndexOf(table);
  if (i < 0 || j < 0) RaiseExecutionError("Internal error: join optimization error");
  if (insert) {
    SourceTables.Insert(i, SourceTables.Extract(j));
  } else {
    SourceTables.Insert(j, SourceTables.Extract(i));
  }
}

void TOVDBQueryManager::ReverseJoinPath(uint8_t kind, TOVDBSourceTable* table, bool throughChains) {
  // Along the path to the root first, which is at most as long as the
  // list of tables.
  std::vector<TOVDBSourceTable*> path{table};
  for (;;) {
    TOVDBSourceTable* t = path.back();
    TOVDBSourceTable* parent = FindJoinParent(kind, t);
    if (!parent && kind == JOIN_RIGHT_OUTER) parent = FindJoinParent(JOIN_INNER, t);
    if (!parent && throughChains) parent = FindJoinParent(JOIN_CHAIN, t);
    if (!parent) break;
    if (std::find(path.begin(), path.end(), parent) != path.end() ||
        path.size() > static_cast<size_t>(SourceTables.Count()))
      RaiseExecutionError("Internal error: join optimization error");
    path.push_back(parent);
  }
  // From the top down: each parent's join to its child turns round.
  for (size_t k = path.size() - 1; k > 0; --k) {
    TOVDBSourceTable* p = path[k];
    TOVDBSourceTable* t = path[k - 1];
    const int32_t n = p->Joins.Count();
    int32_t at = -1;
    for (int32_t i = 0; i < n && at < 0; ++i)
      if (p->Joins[i]->RightTable == t) at = i;
    if (at < 0) RaiseExecutionError("Internal error: join optimization error");
    auto* j = static_cast<TOVDBJoin*>(p->Joins.Extract(at));
    // Its filter is the old right table's.
    try {
      j->DropFilter();
    } catch (...) {
      p->Joins.Insert(at, j);
      throw;
    }
    j->LeftTable = t;
    j->RightTable = p;
    j->MirrorComparisons();
    t->Joins.Insert(t->FindJoinInsertPosition(*j), j);
    if (j->JoinKind == JOIN_RIGHT_OUTER) j->JoinKind = JOIN_LEFT_OUTER;
    MoveSourceTable(p, t, n > 1);
    if (n >= 2)
      for (int32_t i = 0; i < t->Joins.Count(); ++i)
        if (t->Joins[i]->RightTable != p) MoveSourceTable(p, t->Joins[i]->RightTable, true);
  }
}

void TOVDBQueryManager::RewriteRightOuterJoins() {
  for (int32_t rounds = 0; rounds <= SourceTables.Count(); ++rounds) {
    TOVDBSourceTable* target = nullptr;
    for (int32_t i = 0; i < SourceTables.Count() && !target; ++i)
      if (HasJoinAncestorOfKind(JOIN_RIGHT_OUTER, SourceTables[i])) target = SourceTables[i];
    if (!target) return;
    if (StatementKind != STMT_SELECT && FindJoinRoot(target) == SourceTables.FirstItem())
      Verifier().RaiseAt(target->Line, target->Column,
                         target->TableName + " table cannot be the target of a RIGHT OUTER JOIN");
    ReverseJoinPath(JOIN_RIGHT_OUTER, target);
    RenumberSourceTables();
  }
  RaiseExecutionError("Internal error: join optimization error");
}

// ---- WHERE comparisons between two tables ----

namespace {

// Comparisons with the column on the right only turn round, down through
// NOT, AND and OR.
void TurnOneColumnComparisons(TOVDBExprToken* node) {
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_UNARY) {
      pending.push_back(n->Left);
    } else if (IsAndOr(n)) {
      pending.push_back(n->Left);
      pending.push_back(n->Right);
    } else if (IsComparison(n) && !ExprReferencesColumn(n->Left) && ExprReferencesColumn(n->Right)) {
      Reverse(*n);
    }
  }
}

}  // namespace

void TOVDBQueryManager::Unchain(TOVDBSourceTable* table) {
  TOVDBSourceTable* previous = FindJoinParent(JOIN_CHAIN, table);
  for (int32_t i = table->Joins.Count() - 1; i >= 0; --i) {
    if (table->Joins[i]->JoinKind != JOIN_CHAIN) continue;
    TOVDBSourceTable* next = table->Joins[i]->RightTable;
    table->Joins.Delete(i);
    if (previous) previous->AddJoin(JOIN_CHAIN, nullptr, next);
  }
  if (!previous) return;
  for (int32_t i = previous->Joins.Count() - 1; i >= 0; --i)
    if (previous->Joins[i]->JoinKind == JOIN_CHAIN && previous->Joins[i]->RightTable == table) previous->Joins.Delete(i);
}

bool TOVDBQueryManager::ExtractJoinComparison(TOVDBExprToken* node, bool noWhereJoins) {
  std::string set;
  if (TableSetOf(node, set)) {
    AddJoinedRowCondition(node);
    return true;
  }
  std::string ls, rs;
  TableSetOf(node->Left, ls);
  TableSetOf(node->Right, rs);
  if (SameName(ls, rs)) return false;
  if (noWhereJoins) {
    AddJoinedRowCondition(node);
    return true;
  }
  TOVDBSourceTable* a = FindSourceTable(ls);
  TOVDBSourceTable* b = FindSourceTable(rs);
  if (!a || !b) Verifier().RaiseAtNode(node, "Internal error: cannot validate table correlation names involved in join");
  auto exchange = [&] {
    Reverse(*node);
    std::swap(a, b);
  };
  if (b->OrderNumber < a->OrderNumber) exchange();
  bool add = false;
  if (a->HasJoin(JOIN_INNER, b)) {
    add = true;
  } else if (a->HasJoin(JOIN_LEFT_OUTER, b) || b->HasJoin(JOIN_LEFT_OUTER, a)) {
    add = false;
  } else if (b->HasJoin(JOIN_INNER, a)) {
    exchange();
    add = true;
  } else if (!FindJoinParent(JOIN_INNER, b)) {
    add = true;
  } else if (IsJoinDescendant(a, b) || FindJoinParent(JOIN_INNER, a)) {
    add = false;
  } else if (StatementKind != STMT_SELECT && a->OrderNumber == 1) {
    // The changed table stays the driver: B's tree is re-rooted on B and
    // hung below it. The chain joins that lead up to the changed table
    // stay as they are: turned round they would put it below B and close
    // a cycle through the new join (the chain into B's old root goes as
    // redundant).
    ReverseJoinPath(JOIN_INNER, b, false);
    RenumberSourceTables();
    add = true;
  } else {
    exchange();
    // B goes below A's tree: it leaves the chain of tables, which closes
    // round it; its chain on would lead back into A's tree, and the chain
    // into it would go as redundant, cutting the tables before it off.
    // A B with joins of its own would take its tree's chains along, which
    // can lead anywhere: the comparison is tested per joined row instead.
    bool ownJoins = false;
    for (int32_t i = 0; i < b->Joins.Count(); ++i) ownJoins = ownJoins || b->Joins[i]->JoinKind != JOIN_CHAIN;
    if (ownJoins) {
      exchange();
    } else {
      Unchain(b);
      b->OrderNumber = static_cast<uint16_t>(a->OrderNumber + 1);
      b->SetJoinLevels();
      add = true;
    }
  }
  if (add && !ExprContainsConstant(node->Right)) {
    a->AddJoin(JOIN_INNER, node, b);
    MultipleTables = true;
  } else {
    AddJoinedRowCondition(node);
  }
  return true;
}

bool TOVDBQueryManager::ExtractJoinOperand(TOVDBExprToken* node, bool noWhereJoins) {
  if (!node) return false;
  std::string set;
  if (node->Kind == EXPR_UNARY) {
    if (node->OpCode == OP_NOT && (TableSetOf(node, set) || HasCrossTableComparison(node->Left))) {
      AddJoinedRowCondition(node);
      return true;
    }
    if (node->OpCode == OP_NOT) TurnOneColumnComparisons(node->Left);
    return false;
  }
  if (IsAndOr(node)) {
    // An OR here (an AND chain was taken apart by the caller).
    if (TableSetOf(node, set) || HasCrossTableComparison(node)) {
      AddJoinedRowCondition(node);
      return true;
    }
    TurnOneColumnComparisons(node);
    return false;
  }
  if (IsComparison(node)) {
    const bool left = ExprReferencesColumn(node->Left), right = ExprReferencesColumn(node->Right);
    if (left && right) return ExtractJoinComparison(node, noWhereJoins);
    if (left || right) {
      if (right) Reverse(*node);
      if (TableSetOf(node, set)) {
        AddJoinedRowCondition(node);
        return true;
      }
    }
    return false;
  }
  if ((node->Kind == EXPR_EXTENDED || node->Kind == EXPR_FUNCTION) && TableSetOf(node, set)) {
    AddJoinedRowCondition(node);
    return true;
  }
  return false;
}

void TOVDBQueryManager::ExtractWhereJoins(bool noWhereJoins) {
  if (!WhereCondition) return;
  std::vector<TOVDBExprToken*> links;
  const std::vector<TOVDBExprToken*> operands = ChainOperands(WhereCondition, OP_AND, &links);
  // The AND nodes let go of their operands first: a consumed operand moves
  // to a join or to the joined-row condition; the kept ones form the new
  // WHERE, also when the extraction raises.
  for (TOVDBExprToken* link : links) {
    link->Left = link->Right = nullptr;
    FreeExprTree(link);
  }
  WhereCondition = nullptr;
  size_t next = 0;
  try {
    for (; next < operands.size(); ++next) {
      TOVDBExprToken* operand = operands[next];
      operand->Parent = nullptr;
      if (!ExtractJoinOperand(operand, noWhereJoins)) AndCombine(WhereCondition, operand);
    }
  } catch (...) {
    for (; next < operands.size(); ++next) AndCombine(WhereCondition, operands[next]);
    HasWhere = WhereCondition != nullptr;
    throw;
  }
  HasWhere = WhereCondition != nullptr;
}

void TOVDBQueryManager::CheckJoinTargets() {
  for (int32_t t = 0; t < SourceTables.Count(); ++t) {
    TOVDBSourceTable* table = SourceTables[t];
    for (int32_t i = table->Joins.Count() - 1; i >= 0; --i) {
      TOVDBJoin* j = table->Joins[i];
      bool targetOfOther = false;
      for (int32_t u = 0; u < SourceTables.Count() && !targetOfOther; ++u) {
        const TOVDBSourceTable* other = SourceTables[u];
        for (int32_t k = 0; k < other->Joins.Count(); ++k) {
          const TOVDBJoin* o = other->Joins[k];
          if (o != j && o->JoinKind != JOIN_CHAIN && o->RightTable == j->RightTable) targetOfOther = true;
        }
      }
      if (targetOfOther && j->JoinKind != JOIN_CHAIN)
        Verifier().RaiseAtNode(j->Condition, "Table correlation name " + j->RightTable->CorrelationName +
                                                 " is the target of multiple join conditions in the WHERE or "
                                                 "JOIN clause");
      if (j->JoinKind == JOIN_CHAIN && (targetOfOther || j->RightTable->OrderNumber == 1)) table->Joins.Delete(i);
    }
  }
  // The walk follows every join from the driving table: it must meet each
  // table once, or it would loop or leave a table behind.
  std::vector<const TOVDBSourceTable*> seen;
  std::vector<const TOVDBSourceTable*> pending;
  if (DrivingTable()) pending.push_back(DrivingTable());
  while (!pending.empty()) {
    const TOVDBSourceTable* t = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), t) != seen.end())
      RaiseExecutionError("Internal error: join optimization error");
    seen.push_back(t);
    for (int32_t i = 0; i < t->Joins.Count(); ++i) pending.push_back(t->Joins[i]->RightTable);
  }
  if (seen.size() != static_cast<size_t>(SourceTables.Count()))
    RaiseExecutionError("Internal error: join optimization error");
}

// ---- Splitting join conditions ----

namespace {

// SplitJoinCondition for one join: what stays is returned, what moves is
// handed to WHERE or to the right table's row condition. Chains of AND and
// OR are taken as lists of their operands.
class TJoinSplitter {
 public:
  explicit TJoinSplitter(TOVDBJoin& join) : j_(join), q_(*join.LeftTable->Owner) {}

  TOVDBExprToken* Split(TOVDBExprToken* node, TOVDBExprToken* parent, bool forced) {
    if (!node) return nullptr;
    node->Parent = parent;
    std::string set;
    const bool spans = TableSetOf(node, set);
    if (node->Kind == EXPR_UNARY && node->OpCode == OP_NOT) {
      if (spans) return ToRowCondition(node);
      return ByKind(node, parent, forced);
    }
    if (IsComparison(node)) {
      const bool left = ExprReferencesColumn(node->Left), right = ExprReferencesColumn(node->Right);
      if (left && right) return spans ? ToRowCondition(node) : node;
      if (!left && !right) return node;
      if (right) Reverse(*node);
      if (spans) return ToRowCondition(node);
      return ByKind(node, parent, forced);
    }
    if (IsAndOr(node)) {
      if (node->OpCode == OP_OR && spans) return ToRowCondition(node);
      if (!HasCrossTableComparison(node)) {
        if (j_.JoinKind == JOIN_INNER || j_.JoinKind == JOIN_LEFT_OUTER) return ByKind(node, parent, forced);
      }
      return SplitChain(node, forced || node->OpCode == OP_OR);
    }
    if (node->Kind == EXPR_EXTENDED || node->Kind == EXPR_FUNCTION) {
      if (spans) return ToRowCondition(node);
      return ByKind(node, parent, forced);
    }
    return node;
  }

 private:
  TOVDBExprToken* ToRowCondition(TOVDBExprToken* node) {
    node->Parent = nullptr;
    j_.RightTable->AddRowCondition(node);
    return nullptr;
  }

  // A part that reads one table: INNER joins hand it to WHERE; LEFT OUTER
  // joins keep it unless it stands alone and no index serves it.
  TOVDBExprToken* ByKind(TOVDBExprToken* node, TOVDBExprToken* parent, bool forced) {
    if (forced) return node;
    if (j_.JoinKind == JOIN_INNER) {
      node->Parent = nullptr;
      q_.AddWhereCondition(node);
      return nullptr;
    }
    if (j_.JoinKind != JOIN_LEFT_OUTER || parent) return node;
    bool optimisable = false;
    try {
      optimisable = j_.CanOptimize(node);
    } catch (...) {
      Rescue(node);
      throw;
    }
    return optimisable ? node : ToRowCondition(node);
  }

 public:
  // What a failed split held, for the join to keep.
  TOVDBExprToken* rescued = nullptr;

 private:
  void Rescue(TOVDBExprToken* node) {
    if (node) AndCombine(rescued, node);
  }

  // The operands of the chain split one by one; the kept ones form the
  // chain again with its own nodes.
  TOVDBExprToken* SplitChain(TOVDBExprToken* node, bool forced) {
    const uint8_t op = node->OpCode;
    std::vector<TOVDBExprToken*> links;
    std::vector<TOVDBExprToken*> operands = ChainOperands(node, op, &links);
    for (TOVDBExprToken* link : links) link->Left = link->Right = nullptr;
    std::vector<TOVDBExprToken*> kept;
    size_t next = 0;
    try {
      for (; next < operands.size(); ++next)
        if (TOVDBExprToken* k = Split(operands[next], node, forced)) kept.push_back(k);
    } catch (...) {
      // Nothing is lost: the kept operands and those not yet split are
      // rescued (the failing one rescued itself).
      for (++next; next < operands.size(); ++next) kept.push_back(operands[next]);
      Rescue(Rebuild(kept, links));
      throw;
    }
    return Rebuild(kept, links);
  }

  static TOVDBExprToken* Rebuild(const std::vector<TOVDBExprToken*>& kept, std::vector<TOVDBExprToken*>& links) {
    TOVDBExprToken* root = kept.empty() ? nullptr : kept[0];
    size_t used = 0;
    for (size_t i = 1; i < kept.size(); ++i) {
      TOVDBExprToken* link = links[used++];
      link->Left = root;
      link->Right = kept[i];
      root->Parent = link;
      kept[i]->Parent = link;
      root = link;
    }
    for (; used < links.size(); ++used) FreeExprTree(links[used]);
    if (root) root->Parent = nullptr;
    return root;
  }

  TOVDBJoin& j_;
  TOVDBQueryManager& q_;
};

}  // namespace

void TOVDBJoin::SplitJoinCondition() {
  TOVDBExprToken* condition = Condition;
  Condition = nullptr;
  TJoinSplitter splitter(*this);
  try {
    Condition = splitter.Split(condition, nullptr, false);
  } catch (...) {
    Condition = splitter.rescued;
    throw;
  }
}

void TOVDBQueryManager::VerifyJoinConditions(bool allowNull) {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->VerifyJoinConditions(allowNull);
}

void TOVDBQueryManager::SplitJoinConditions() {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) SourceTables[i]->SplitJoinConditions();
}

// ---- WHERE parts of one table ----

void TOVDBQueryManager::DistributeWhereConditions(bool flag, const TWhereConditionPlacer& place) {
  if (!WhereCondition) return;
  auto tableOf = [&](const std::string& set) {
    TOVDBSourceTable* t = set.empty() ? DrivingTable() : FindSourceTable(set);
    if (!t)
      RaiseExecutionError("Internal error: table correlation name " + set +
                          " referenced in WHERE clause is not defined in the FROM clause");
    return t;
  };
  std::vector<TOVDBExprToken*> pending{WhereCondition};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_UNARY || n->Kind == EXPR_BINARY || n->Kind == EXPR_COMPARE) {
      // Down a chain of the same operator its table sets are merged from
      // the bottom up once, not again for every node of it.
      std::vector<TOVDBExprToken*> spine{n};
      if (IsAndOr(n))
        while (IsAndOr(spine.back()->Left) && spine.back()->Left->OpCode == n->OpCode) spine.push_back(spine.back()->Left);
      std::vector<std::string> sets(spine.size());
      std::vector<bool> spans(spine.size());
      if (spine.size() == 1) {
        spans[0] = TableSetOf(n, sets[0]);
      } else {
        std::string set;
        bool spanning = TableSetOf(spine.back()->Left, set);
        for (size_t i = spine.size(); i-- > 0;) {
          std::string right, merged;
          spanning = TableSetOf(spine[i]->Right, right) || spanning;
          spanning = MergeTableSets(set, right, merged) || spanning;
          set = merged;
          sets[i] = set;
          spans[i] = spanning;
        }
      }
      size_t i = 0;
      for (; i < spine.size() && spans[i]; ++i) pending.push_back(spine[i]->Right);
      if (i == spine.size()) {
        if (n->Kind == EXPR_UNARY) {
          pending.back() = n->Left;
        } else {
          pending.push_back(spine.back()->Left);
        }
        continue;
      }
      place(flag, spine[i], tableOf(sets[i]));
    } else if (n->Kind == EXPR_EXTENDED) {
      std::string set;
      if (TableSetOf(n, set)) RaiseExecutionError("Internal error: table filter error");
      place(flag, n, tableOf(set));
    }
  }
}

// ---- Join ordering ----

uint8_t TOVDBQueryManager::GetJoinOptimizeLevel() {
  uint8_t level = 2;
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    for (int32_t k = 0; k < t->Joins.Count(); ++k) {
      TOVDBJoin* j = t->Joins[k];
      if (!j->Condition) continue;
      const uint8_t joinLevel = j->ConditionOptimizeLevel();
      level = level == 2 && joinLevel == 2 ? 2 : level == 0 && joinLevel == 0 ? 0 : 1;
    }
  }
  return level;
}

TOVDBSourceTable* TOVDBQueryManager::BestDriverCandidate() const {
  // An UPDATE or DELETE changes the rows of its driver, which must stay its
  // target. Every table is joined to the target (by a chain join where
  // nothing else joins it), and re-rooting moves the new driver to the
  // front through chain joins too: no table is a candidate there.
  if (StatementKind != STMT_SELECT) return nullptr;
  TOVDBSourceTable* first = DrivingTable();
  TOVDBSourceTable* best = nullptr;
  int32_t bestCount = 0;
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    TOVDBSourceTable* t = SourceTables[i];
    TOVDBSourceTable* parent = FindJoinParent(JOIN_INNER, t);
    if (!parent || HasJoinAncestorOfKind(JOIN_LEFT_OUTER, parent)) continue;
    if (VisitedDrivers.IndexOf(t) >= 0) continue;
    const int32_t count = t->Cursor->GetRecordCount();
    if (!best || count < bestCount) {
      best = t;
      bestCount = count;
    }
  }
  if (!best || best == first || bestCount >= first->Cursor->GetRecordCount()) return nullptr;
  return best;
}

bool TOVDBQueryManager::BetterDriverExists() const {
  if (NoJoinOptimize) return false;
  for (int32_t i = 0; i < SourceTables.Count(); ++i)
    if (SourceTables[i]->RowCondition) return false;
  return BestDriverCandidate() != nullptr;
}

TOVDBSourceTable* TOVDBQueryManager::SelectBetterDriver() {
  TOVDBSourceTable* old = DrivingTable();
  if (TOVDBSourceTable* best = BestDriverCandidate()) MakeDriver(best);
  return old;
}

void TOVDBQueryManager::MakeDriver(TOVDBSourceTable* table) {
  ReverseJoinPath(JOIN_INNER, table);
  RenumberSourceTables();
}

bool TOVDBQueryManager::JoinConditionsInOrder() const {
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    const TOVDBSourceTable* t = SourceTables[i];
    for (int32_t k = 0; k < t->Joins.Count(); ++k) {
      const TOVDBJoin* j = t->Joins[k];
      if (j->Condition && !ColumnsWithinOrder(j->Condition, j->RightTable->OrderNumber, this)) return false;
    }
  }
  return true;
}

// ---- The walk from the driving table ----

bool TOVDBQueryManager::FirstJoinedRow() {
  if (HasJoinedRowCondition && JoinedRowCondition && !ExprReferencesColumn(JoinedRowCondition) &&
      !EvaluateJoinedRowCondition())
    return false;
  if (HasCandidateRowCondition && CandidateRowCondition && !ExprReferencesColumn(CandidateRowCondition) &&
      !EvaluateCandidateRowCondition())
    return false;
  return DrivingTable()->FirstJoined();
}

bool TOVDBQueryManager::LastJoinedRow() { return DrivingTable()->LastJoined(); }
bool TOVDBQueryManager::NextJoinedRow() { return DrivingTable()->NextJoined(); }
bool TOVDBQueryManager::PriorJoinedRow() { return DrivingTable()->PriorJoined(); }
bool TOVDBQueryManager::NextDriverRow() { return DrivingTable()->ContinueJoined(); }

}  // namespace ov::dbengine
