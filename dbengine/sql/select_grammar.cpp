// Statement classification, the readers every statement grammar shares, and
// the SELECT grammar with its joins, set operations and trailing options.
//
// Every reader starts at the parser's current token and leaves the parser
// on the first token it did not take. Errors are raised at the offending
// token in the parser's forms ("Expected ... but instead found ... in C",
// "Missing ... in C", "Invalid expression ... found  in C"), or through the
// statement's checks for errors that belong to a tree node.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_text.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// The first words of a statement and what they classify.
struct TClassifier {
  const char* First;
  const char* Second;      // nullptr: one word
  uint8_t Kind;
};

// One-word statements: the parser stays on the word, so the loop over this table can match no more
// than one entry.
constexpr TClassifier kOneWord[] = {
    {"SELECT", nullptr, STMT_SELECT}, {"INSERT", nullptr, STMT_INSERT},   {"UPDATE", nullptr, STMT_UPDATE},
    {"DELETE", nullptr, STMT_DELETE}, {"ROLLBACK", nullptr, STMT_ROLLBACK}, {"COMMIT", nullptr, STMT_COMMIT},
};
// START TRANSACTION sits here too, since the table is read as a first word and a required second
// word. CREATE and DROP are left out because their second word decides the kind.
constexpr TClassifier kTableWord[] = {
    {"ALTER", "TABLE", STMT_ALTER_TABLE},       {"EMPTY", "TABLE", STMT_EMPTY_TABLE},
    {"OPTIMIZE", "TABLE", STMT_OPTIMIZE_TABLE}, {"EXPORT", "TABLE", STMT_EXPORT_TABLE},
    {"IMPORT", "TABLE", STMT_IMPORT_TABLE},     {"VERIFY", "TABLE", STMT_VERIFY_TABLE},
    {"REPAIR", "TABLE", STMT_REPAIR_TABLE},     {"UPGRADE", "TABLE", STMT_UPGRADE_TABLE},
    {"RENAME", "TABLE", STMT_RENAME_TABLE},     {"START", "TRANSACTION", STMT_START_TRANSACTION},
};

// Has to be kept in step with the two tables above and with CREATE and DROP, which ParseStatement
// tests by hand.
constexpr std::string_view kFirstWords =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, "
    "REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";

// Words that end a FROM entry of a SELECT instead of naming it. FULL is
// among them so that a FULL JOIN is refused, not read as a correlation name
// followed by an inner join.
#define OV_SELECT_FROM_STOP_WORDS                                                                           \
  "EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "ORDER", "GROUP", "HAVING", "TOP", "RANGE",       \
      "ENCRYPTED", "LOCALE", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", "NOWHEREJOINS", "UNION", "INTERSECT", \
      "EXCEPT", "FULL"

}  // namespace

// Searches the whole tree, arguments of functions included, with a stack of its own instead of
// recursion. Null branches are pushed and skipped on the way out, so a null root gives false.
bool ContainsAggregate(const TOVDBExprToken* root) {
  std::vector<const TOVDBExprToken*> pending{root};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (n->Kind == EXPR_FUNCTION && IsAggregateCode(n->OpCode)) return true;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    for (const TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return false;
}

// Walks left to right and stops at an aggregate: for SUM(a) + b, onAggregate gets the SUM node and
// onColumn gets b, while a is not reported. Either callback may be empty. A star does not count as
// a column.
void VisitOutsideAggregates(TOVDBExprToken* root, const std::function<void(TOVDBExprToken*)>& onAggregate,
                            const std::function<void(TOVDBExprToken*)>& onColumn) {
  std::vector<TOVDBExprToken*> pending{root};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    switch (n->Kind) {
      case EXPR_UNARY: pending.push_back(n->Left); break;
      case EXPR_BINARY:
      case EXPR_COMPARE:
        pending.push_back(n->Right);
        pending.push_back(n->Left);
        break;
      case EXPR_COLUMN:
        if (onColumn && n->Name != "*") onColumn(n);
        break;
      case EXPR_FUNCTION:
        if (IsAggregateCode(n->OpCode)) {
          if (onAggregate) onAggregate(n);
          break;
        }
        [[fallthrough]];
      case EXPR_EXTENDED:
        for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it) pending.push_back(*it);
        break;
      default: break;
    }
  }
}

uint8_t AggregateKindOf(uint8_t code) {
  switch (code) {
    case FUNC_SUM: return AGGREGATE_SUM;
    case FUNC_RUNSUM: return AGGREGATE_RUNSUM;
    case FUNC_MIN: return AGGREGATE_MIN;
    case FUNC_MAX: return AGGREGATE_MAX;
    case FUNC_AVG: return AGGREGATE_AVG;
    case FUNC_STDDEV: return AGGREGATE_STDDEV;
    case FUNC_COUNT: return AGGREGATE_COUNT;
    case FUNC_LIST: return AGGREGATE_LIST;
    default: return AGGREGATE_NONE;
  }
}

namespace {

// The integer value of a SmallInt, Integer, Word or LargeInt constant (the
// low 32 bits of a LargeInt), 0 for any other.
int32_t IntegerConstantValue(const TOVDBExprToken& n) {
  const uint8_t* v = n.Value();
  switch (n.DataType) {
    case FIELD_SMALLINT: {
      int16_t x;
      std::memcpy(&x, v, sizeof x);
      return x;
    }
    case FIELD_WORD: {
      uint16_t x;
      std::memcpy(&x, v, sizeof x);
      return x;
    }
    case FIELD_INTEGER: {
      int32_t x;
      std::memcpy(&x, v, sizeof x);
      return x;
    }
    case FIELD_LARGEINT: {
      int64_t x;
      std::memcpy(&x, v, sizeof x);
      // Goes through unsigned types so that the cut keeps the low 32 bits: 4294967297 gives 1.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
    }
    default: return 0;
  }
}

std::string UpperText(std::string text) {
  LocaleUpperCase(0, text.data());
  return text;
}

}  // namespace

// ---- Shared readers ---------------------------------------------------------------------

bool TOVDBQueryManager::IsAnyKeyword(std::initializer_list<std::string_view> words) const {
  for (std::string_view w : words)
    if (Parser().IsKeyword(w)) return true;
  return false;
}

std::string TOVDBQueryManager::ExpectName(std::string_view words) {
  TOVDBExprParser& p = Parser();
  if (!p.IsNameToken()) p.ExpectedError(words, false);
  std::string name = p.TokenValue();
  p.NextToken();
  return name;
}

int32_t TOVDBQueryManager::ExpectInteger(std::string_view words) {
  TOVDBExprParser& p = Parser();
  if (!p.IsToken(TOKEN_INTEGER)) p.ExpectedError(words, false);
  const std::string text = p.TokenText();
  // strtoll sets errno on overflow but does not clear it, so it is cleared first. A literal of
  // 3000000000 fits 64 bits and fails the range test below; one too long for 64 bits fails through
  // errno.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // A literal beyond 32 bits is not an integer here.
  if (errno != 0 || value < INT32_MIN || value > INT32_MAX) p.ExpectedError(words, false);
  p.NextToken();
  return static_cast<int32_t>(value);
}

void TOVDBQueryManager::ParseTableName(std::string& name) {
  TOVDBExprParser& p = Parser();
  name = ExpectName("table name");
  // Takes at most one database part: db\orders is stored with its backslash, and a second
  // backslash would be left as the current token.
  if (p.IsToken('\\')) {
    p.NextToken();
    name += "\\" + ExpectName("table name");
  }
}

void TOVDBQueryManager::ParseEndOfStatement() {
  TOVDBExprParser& p = Parser();
  // Text after a semicolon is left unread, so the next statement of a script can start there.
  if (p.SkipIfToken(';')) return;
  if (!p.IsToken(TOKEN_END)) p.ExpectedError("end of statement", false);
}

void TOVDBQueryManager::CountOpenParentheses(int& count) {
  while (Parser().SkipIfToken('(')) ++count;
}

// Call it before reading the name: Line and Column are taken from the parser's current token, and
// later errors about the table point there. TableNumber counts from 1.
TOVDBSourceTable* TOVDBQueryManager::NewSourceTable() {
  TOVDBExprParser& p = Parser();
  auto* table = SourceTables.Append(new TOVDBSourceTable(this));
  table->TableNumber = static_cast<int16_t>(SourceTables.Count());
  table->Line = p.CurrentLine();
  table->Column = p.CurrentColumn();
  return table;
}

void TOVDBQueryManager::CheckDuplicateCorrelationName(const std::string& name, const TOVDBSourceTable* table) {
  // Skips the table itself, which is in the list already, and reports at the place of the other
  // one: FROM a x, b x is refused at the entry a x.
  for (int32_t i = 0; i < SourceTables.Count(); ++i) {
    const TOVDBSourceTable* other = SourceTables[i];
    if (other != table && CompareTextIgnoreCase(other->CorrelationName, name) == 0)
      Verifier().RaiseAt(other->Line, other->Column, "Duplicate table or table correlation name " + name);
  }
}

void TOVDBQueryManager::ParseCorrelationName(TOVDBSourceTable* table,
                                             std::initializer_list<std::string_view> stopWords) {
  TOVDBExprParser& p = Parser();
  // After AS the stop words are not looked at; without AS they end the entry. EXCLUSIVE has to be
  // among them, or it would be taken as the correlation name before the test below sees it.
  if (p.IsKeyword("AS")) {
    p.NextToken();
    table->SetCorrelationName(ExpectName("table correlation name"));
  } else if (p.IsNameToken() && !IsAnyKeyword(stopWords)) {
    table->SetCorrelationName(ExpectName("table correlation name"));
  }
  if (p.IsKeyword("EXCLUSIVE")) {
    table->Exclusive = true;
    p.NextToken();
  }
}

// The parser's CurrentOwner has to be the member while the member is read, so it is switched for
// the call and put back on an exception too.
void TOVDBQueryManager::ParseMember(TOVDBQueryManager* member) {
  TOVDBExprParser& p = Parser();
  TOVDBBaseObject* saved = p.CurrentOwner;
  p.CurrentOwner = member;
  try {
    member->ParseStatement(this);
  } catch (...) {
    p.CurrentOwner = saved;
    throw;
  }
  p.CurrentOwner = saved;
}

// ---- Classification ---------------------------------------------------------------------

void TOVDBQueryManager::ParseStatement(TOVDBQueryManager* owner) {
  if (Executed) return;
  Owner = owner;
  TOVDBExprParser& p = Parser();
  size_t start = 0;
  if (p.IsToken('(')) {
    p.NextToken();
    start = p.TokenStartOffset();
    p.MarkClause2();
    Parenthesized = true;
    p.ExpectKeyword("SELECT");
    StatementKind = STMT_SELECT;
  } else {
    start = p.TokenStartOffset();
    p.MarkClause2();
    // 0 means not classified yet; the later steps test it, so that once a kind is found they do
    // not try the parser's new token as a first word.
    StatementKind = 0;
    for (const TClassifier& c : kOneWord)
      if (p.IsKeyword(c.First)) StatementKind = c.Kind;
    for (const TClassifier& c : kTableWord) {
      if (StatementKind || !p.IsKeyword(c.First)) continue;
      p.NextToken();
      p.ExpectKeyword(c.Second);
      StatementKind = c.Kind;
    }
    if (!StatementKind && p.IsKeyword("CREATE")) {
      p.NextToken();
      if (p.IsKeyword("TABLE")) {
        StatementKind = STMT_CREATE_TABLE;
      } else if (p.IsKeyword("INDEX")) {
        StatementKind = STMT_CREATE_INDEX;
      } else if (p.IsKeyword("UNIQUE")) {
        StatementKind = STMT_CREATE_INDEX;
        // The parser still stands on UNIQUE; whatever follows it is unread when ParseCreateIndex
        // starts.
        CreateIndexUnique = true;
      } else if (p.IsKeyword("NOCASE")) {
        StatementKind = STMT_CREATE_INDEX;
        CreateIndexNoCase = true;
      } else {
        p.ExpectedError("TABLE, INDEX, UNIQUE, or NOCASE", false);
      }
    }
    if (!StatementKind && p.IsKeyword("DROP")) {
      p.NextToken();
      if (p.IsKeyword("TABLE"))
        StatementKind = STMT_DROP_TABLE;
      else if (p.IsKeyword("INDEX"))
        StatementKind = STMT_DROP_INDEX;
      else
        p.ExpectedError("TABLE or INDEX", false);
    }
    if (!StatementKind) p.ExpectedError(kFirstWords, false);
  }
  // Every branch above leaves the parser on the last word it used for classifying; one step passes
  // it.
  p.NextToken();

  // For alter table this gives ALTER TABLE SQL statement, the C in the parser's messages. It is
  // set before the grammar runs, so errors found there carry it.
  const std::string context = UpperText(p.ClauseTextJoined()) + " SQL statement";
  ErrorContext = context;
  p.Context = context;
  Verifier().Context = context;

  switch (StatementKind) {
    case STMT_SELECT: ParseSelect(); break;
    case STMT_INSERT: ParseInsert(); break;
    case STMT_UPDATE: ParseUpdate(); break;
    case STMT_DELETE: ParseDelete(); break;
    case STMT_CREATE_TABLE: ParseCreateTable(); break;
    case STMT_ALTER_TABLE: ParseAlterTable(); break;
    case STMT_CREATE_INDEX: ParseCreateIndex(); break;
    case STMT_DROP_TABLE: ParseDropTable(); break;
    case STMT_RENAME_TABLE: ParseRenameTable(); break;
    case STMT_DROP_INDEX: ParseDropIndex(); break;
    case STMT_START_TRANSACTION: ParseStartTransaction(); break;
    case STMT_ROLLBACK: ParseRollback(); break;
    case STMT_COMMIT: ParseCommit(); break;
    default: ParseMaintenanceStatement(); break;
  }
  StatementText = p.TextFrom(start);
}

// ---- SELECT -------------------------------------------------------------------------------

void TOVDBQueryManager::ParseSelect() {
  TOVDBExprParser& p = Parser();
  // SELECT @@IDENTITY: the two signs come as two tokens, and the statement ends without a FROM.
  if (p.IsToken('@')) {
    p.NextToken();
    p.SkipToken('@');
    p.ExpectKeyword("IDENTITY");
    p.NextToken();
    SelectIdentity = true;
    ParseEndOfStatement();
    return;
  }
  if (p.IsKeyword("ALL")) p.NextToken();
  if (p.IsKeyword("DISTINCT")) {
    Distinct = true;
    p.NextToken();
  }
  do {
    ParseSelectItem(ResultFields.Append(new TOVDBResultField(this)));
  } while (p.SkipIfToken(','));
  if (ResultFields.Count() == 1) {
    const TOVDBResultField* only = ResultFields[0];
    // COUNT(*) also ends up with the column name *, through SetAggregate, so the aggregate test is
    // what tells it from SELECT *.
    SelectStar = only->ColumnName() == "*" && only->AggregateKind == AGGREGATE_NONE;
  }
  ParseIntoClause();

  p.ExpectKeyword("FROM");
  p.NextToken();
  for (;;) {
    // In INSERT ... SELECT ... FROM t COMMIT, the COMMIT belongs to the INSERT and must not become
    // a correlation name of t.
    if (QueryRole == ROLE_INSERT_SOURCE)
      ParseFromEntry({OV_SELECT_FROM_STOP_WORDS, "COMMIT"});
    else
      ParseFromEntry({OV_SELECT_FROM_STOP_WORDS});
    if (!p.SkipIfToken(',')) break;
    MultipleTables = true;
  }
  ParseWhereClause();
  ParseGroupByClause();
  ParseHavingClause();
  // A set member leaves ORDER unread, since the sort belongs to the whole set and is read by the
  // owner in ParseSetOperation. A written ORDER BY here also closes the query to UNION and the
  // like.
  const bool orderByWritten = !IsSetMember() && ParseOrderByClause();
  ParseSelectOptions();
  // The parenthesis closes before a set operation is looked for, so (SELECT ...) UNION SELECT ...
  // is accepted.
  if (Parenthesized) p.SkipToken(')');
  if (!IsSetMember()) {
    if (!orderByWritten) ParseSetOperation();
    if (QueryRole == ROLE_STATEMENT) ParseEndOfStatement();
  }
}

// Sorts an entry into plain column, bare aggregate, expression over aggregates, or other computed
// expression. Flags it sets on the query, such as HasComputedColumns, are read later by
// IsLiveResultPossible.
void TOVDBQueryManager::ParseSelectItem(TOVDBResultField* field) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  field->Expression = p.ParseOr(PARSE_AGGREGATES | PARSE_STAR | PARSE_PREDICATES | PARSE_QUALIFIERS);
  // Taken before the alias is read, so SourceText holds the expression alone.
  const std::string text = p.ClauseText();
  // Without AS, the words INTO and FROM must be ruled out, or SELECT a FROM t would name the
  // column FROM.
  if (p.IsKeyword("AS")) {
    p.NextToken();
    field->AliasToken = p.ParsePrimary(PARSE_QUALIFIERS);
  } else if (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM")) {
    field->AliasToken = p.ParsePrimary(PARSE_QUALIFIERS);
  }
  TOVDBExprToken* e = field->Expression;
  field->SourceText = text;
  if (e->Kind == EXPR_COLUMN) {
    field->Computed = false;
    field->TableQualifier = e->Qualifier;
    field->SetColumnName(e->Name);
  } else if (ContainsAggregate(e)) {
    if (e->Kind == EXPR_FUNCTION && IsAggregateCode(e->OpCode)) {
      SetAggregate(field, text);
    } else {
      // SUM(a) / COUNT(b) gets two hidden aggregate columns, and the division is then computed
      // from them.
      ExtractNestedAggregates(e);
      field->Computed = true;
      field->ContainsAggregates = true;
      HasComputedColumns = true;
      HasNestedAggregates = true;
    }
  } else {
    field->Computed = true;
    HasComputedColumns = true;
  }
  // Runs after the cases above, because SetAggregate clears ResultName and would wipe out the
  // alias. The alias is parsed as an expression so that an error can point at its node; anything
  // but a column node is refused.
  if (field->AliasToken) {
    if (field->AliasToken->Kind != EXPR_COLUMN) Verifier().RaiseExpectedAt(field->AliasToken, "column name");
    field->ResultName = field->AliasToken->Name;
    field->NameIsDefault = false;
  }
}

// Serves both the bare aggregates of the select list and the hidden ones from
// ExtractNestedAggregates. HasAvg and HasStdDev, raised here, make CreateResultTable append its
// hidden count and sum columns.
void TOVDBQueryManager::SetAggregate(TOVDBResultField* field, const std::string& text) {
  TOVDBExprToken* call = field->Expression;
  TOVDBExprToken* first = call->GetArgument(0);
  if (first && ContainsAggregate(first)) Verifier().RaiseAtNode(call, "Invalid nesting of aggregate functions");
  field->AggregateKind = AggregateKindOf(call->OpCode);
  if (field->AggregateKind == AGGREGATE_RUNSUM) HasRunSum = true;
  if (field->AggregateKind == AGGREGATE_AVG) HasAvg = true;
  if (field->AggregateKind == AGGREGATE_STDDEV) HasStdDev = true;
  if (first) {
    if (first->Kind == EXPR_COLUMN) {
      field->Computed = false;
      field->TableQualifier = first->Qualifier;
      field->SetColumnName(first->Name);
      // Cleared so that SUM(a) does not go by the name a.
      field->ResultName.clear();
    } else {
      field->Computed = true;
      HasComputedColumns = true;
    }
  }
  field->SourceText = text;
}

// Gives each aggregate inside a larger expression a hidden result field of its own and ties the
// call to it through SourceTable. A column outside the aggregates is refused, as b in SUM(a) + b,
// even if the query groups by b.
void TOVDBQueryManager::ExtractNestedAggregates(TOVDBExprToken* root) {
  VisitOutsideAggregates(
      root,
      [this](TOVDBExprToken* n) {
        auto* hidden = new TOVDBResultField(this);
        HiddenAggregateFields.Add(hidden);
        hidden->HiddenAggregate = true;
        // A copy, since the call node itself stays in the outer expression and is bound to the
        // hidden field.
        hidden->Expression = CopyExprTree(n);
        SetAggregate(hidden, ExprToText(n));
        // The call reads its hidden column once the columns are numbered.
        n->SourceTable = hidden;
      },
      [this](TOVDBExprToken* n) {
        Verifier().RaiseAt(n->SourceLine, n->SourceColumn, "Invalid use of non-aggregated column in expression");
      });
}

void TOVDBQueryManager::ParseIntoClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("INTO")) return;
  // INTO is refused below the top level. A name read here makes IsLiveResultPossible answer false
  // and sends OpenResultTarget to the named database.
  if (!IsTopLevel()) p.InvalidExpressionError(false);
  p.NextToken();
  ParseTableName(TargetTableName);
}

void TOVDBQueryManager::ParseFromEntry(std::initializer_list<std::string_view> stopWords) {
  // Parentheses are counted before the table and closed after the joins: in ((a JOIN b ON ...)
  // JOIN c ON ...) open goes 2, 1, 0.
  int open = 0;
  CountOpenParentheses(open);
  TOVDBSourceTable* table = NewSourceTable();
  std::string name;
  ParseTableName(name);
  table->SetTableName(name);
  ParseCorrelationName(table, stopWords);
  CheckDuplicateCorrelationName(table->CorrelationName, table);
  ParseJoinClauses(open);
}

void TOVDBQueryManager::ParseJoinClauses(int& openParentheses) {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("FULL")) p.InvalidExpressionError(false);
  if (!IsAnyKeyword({"JOIN", "INNER", "LEFT", "RIGHT"})) return;
  while (IsAnyKeyword({"JOIN", "INNER", "LEFT", "RIGHT"})) {
    uint8_t kind = JOIN_INNER;
    if (p.IsKeyword("LEFT")) kind = JOIN_LEFT_OUTER;
    if (p.IsKeyword("RIGHT")) kind = JOIN_RIGHT_OUTER;
    if (!p.IsKeyword("JOIN")) {
      // OUTER is optional after LEFT or RIGHT, while INNER OUTER JOIN fails because JOIN is
      // expected right after INNER.
      const bool outerAllowed = kind != JOIN_INNER;
      p.NextToken();
      if (outerAllowed && p.IsKeyword("OUTER")) p.NextToken();
      p.ExpectKeyword("JOIN");
    }
    p.NextToken();
    MultipleTables = true;
    TOVDBSourceTable* table = NewSourceTable();
    std::string name;
    ParseTableName(name);
    table->SetTableName(name);
    ParseCorrelationName(table, {"EXCLUSIVE", "ON"});
    CheckDuplicateCorrelationName(table->CorrelationName, table);
    p.ExpectKeyword("ON");
    p.NextToken();
    TOVDBExprToken* condition = ParseJoinCondition();
    JoinExpressions.Add(new TOVDBJoinExpression(this, table, condition, kind));
    // Closes no more than this FROM entry opened; a further parenthesis belongs to an enclosing
    // query and is left there.
    while (openParentheses > 0 && p.IsToken(')')) {
      p.NextToken();
      --openParentheses;
    }
  }
  if (p.IsKeyword("FULL")) p.InvalidExpressionError(false);
  if (openParentheses > 0) p.ExpectedCharError(')');
}

// Members are read one after another into this query's own list: a member does not look for set
// operations itself, so a UNION b EXCEPT c gives two members side by side, not one inside the
// other.
void TOVDBQueryManager::ParseSetOperation() {
  TOVDBExprParser& p = Parser();
  bool any = false;
  while (IsAnyKeyword({"UNION", "INTERSECT", "EXCEPT"})) {
    auto* member = new TOVDBQueryManager(Statement);
    // Done before ParseMember, since the member's ParseSelect asks IsSetMember.
    AddSetMember(member);
    member->RequestLive = true;
    uint8_t op = p.IsKeyword("UNION") ? SETOP_UNION : p.IsKeyword("INTERSECT") ? SETOP_INTERSECT : SETOP_EXCEPT;
    p.NextToken();
    if (p.IsKeyword("ALL")) {
      // Relies on the ALL codes being one above their plain ones. DISTINCT is accepted and changes
      // nothing.
      ++op;
      p.NextToken();
    } else if (p.IsKeyword("DISTINCT")) {
      p.NextToken();
    }
    member->SetOperation = op;
    // A member is a query: any other statement there would run with the
    // right of the SELECT.
    if (!p.IsToken('(')) p.ExpectKeyword("SELECT");
    ParseMember(member);
    any = true;
  }
  if (any) {
    ParseOrderByClause();
    ParseSelectOptions();
  }
}

void TOVDBQueryManager::ParseWhereClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("WHERE")) return;
  p.NextToken();
  HasWhere = true;
  WhereCondition = ParseWhereCondition(true);
}

void TOVDBQueryManager::ParseGroupByClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("GROUP")) return;
  p.NextToken();
  p.ExpectKeyword("BY");
  p.NextToken();
  HasGroupBy = true;
  do {
    ParseGroupByItem(GroupByFields.Append(new TOVDBGroupByField(this)));
  } while (p.SkipIfToken(','));
}

void TOVDBQueryManager::ParseHavingClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("HAVING")) return;
  p.NextToken();
  HasHaving = true;
  HavingGiven = true;
  ParseHavingCondition();
}

bool TOVDBQueryManager::ParseOrderByClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("ORDER")) {
    // An IN subquery without an ORDER BY gets one on its first column, as if ORDER BY 1 had been
    // written. The result is still false, so a set operation may follow; HasOrderBy keeps the
    // second call, from ParseSetOperation, from adding another entry.
    if (QueryRole == ROLE_IN_SUBQUERY && !HasOrderBy) {
      HasOrderBy = true;
      ImplicitOrderBy = true;
      OrderByNoCase = false;
      auto* entry = OrderByFields.Append(new TOVDBOrderByField(this));
      entry->SourceText = "1";
      entry->ColumnNumber = 1;
      auto* one = new TOVDBExprToken();
      one->Kind = EXPR_CONSTANT;
      one->Text = "1";
      one->Owner = this;
      one->DataType = FIELD_INTEGER;
      one->SetDataSize(4);
      const int32_t value = 1;
      std::memcpy(one->Value(), &value, sizeof value);
      entry->Expression = one;
    }
    return false;
  }
  p.NextToken();
  p.ExpectKeyword("BY");
  p.NextToken();
  HasOrderBy = true;
  do {
    ParseOrderByItem(OrderByFields.Append(new TOVDBOrderByField(this)));
  } while (p.SkipIfToken(','));
  // Written once after the last entry, NOCASE holds for the whole key.
  if (p.IsKeyword("NOCASE")) {
    OrderByNoCase = true;
    p.NextToken();
  }
  return true;
}

namespace {

// An ORDER BY or GROUP BY entry: a column, or the integer position of a
// select-list entry.
template <class Field>
void DescribeClauseEntry(Field* field, TOVDBExprToken* e, TOVDBExprVerifier& checks) {
  if (e->Kind != EXPR_COLUMN && e->Kind != EXPR_CONSTANT) checks.RaiseExpectedAt(e, "column name or constant value");
  if (e->Kind == EXPR_COLUMN) {
    field->TableQualifier = e->Qualifier;
    field->ColumnName = e->Name;
  } else {
    field->ColumnNumber = static_cast<int16_t>(IntegerConstantValue(*e));
  }
}

}  // namespace

void TOVDBQueryManager::ParseSortDirection(bool& descending) {
  TOVDBExprParser& p = Parser();
  // Without a direction word, descending keeps the value that the field came with.
  if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
    descending = false;
    p.NextToken();
  } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
    descending = true;
    p.NextToken();
  }
}

void TOVDBQueryManager::ParseOrderByItem(TOVDBOrderByField* field) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  field->Expression = p.ParsePrimary(PARSE_QUALIFIERS);
  ParseSortDirection(field->Descending);
  // Taken after the direction, so here SourceText includes a written DESC.
  field->SourceText = p.ClauseText();
  DescribeClauseEntry(field, field->Expression, Verifier());
}

void TOVDBQueryManager::ParseGroupByItem(TOVDBGroupByField* field) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  field->Expression = p.ParsePrimary(PARSE_QUALIFIERS);
  field->SourceText = p.ClauseText();
  DescribeClauseEntry(field, field->Expression, Verifier());
}

void TOVDBQueryManager::ParseTopClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("TOP")) return;
  p.NextToken();
  TopCount = ExpectInteger();
}

void TOVDBQueryManager::ParseLocaleClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("LOCALE")) return;
  p.NextToken();
  const TOVDBEngineManager* engine = GetEngineManager();
  if (p.IsKeyword("CODE")) {
    p.NextToken();
    if (!p.IsToken(TOKEN_INTEGER)) p.ExpectedError("locale code", false);
    const int64_t code = std::strtoll(p.TokenText().c_str(), nullptr, 10);
    // 0 is accepted without asking the engine; other codes must fit 32 bits without sign and be
    // known to it. The code is read as 64 bits, so that 4294967296 fails the limit instead of
    // wrapping to 0.
    const bool known = code == 0 || (code > 0 && code <= UINT32_MAX && engine &&
                                     engine->IsValidLocaleCode(static_cast<uint32_t>(code)));
    if (!known) p.ExpectedError("locale code", false);
    LocaleCode = static_cast<int32_t>(code);
    p.NextToken();
  } else {
    if (!p.IsNameToken() || !engine || !engine->LocaleNameExists(p.TokenValue()))
      p.ExpectedError("locale constant", false);
    LocaleCode = static_cast<int32_t>(engine->LocaleCodeOfName(p.TokenValue()));
    p.NextToken();
  }
  LocaleGiven = true;
}

void TOVDBQueryManager::ParseEncryptedClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("ENCRYPTED")) return;
  p.NextToken();
  p.ExpectKeyword("WITH");
  p.NextToken();
  if (!p.IsStringToken()) p.ExpectedError("String", false);
  Password = p.TokenValue();
  // The literal's start is noted before NextToken and its end after, so the span in PasswordSpans
  // covers the password's literal in the statement text. An empty password leaves Encrypted false,
  // yet EncryptedGiven still records that the clause was there.
  const size_t start = p.TokenStartOffset();
  p.NextToken();
  Statement->PasswordSpans.push_back({start, p.PreviousTokenEnd()});
  Encrypted = !Password.empty();
  EncryptedGiven = true;
}

void TOVDBQueryManager::ParseNoJoinOptimize() {
  if (!Parser().IsKeyword("NOJOINOPTIMIZE")) return;
  NoJoinOptimize = true;
  Parser().NextToken();
}

void TOVDBQueryManager::ParseJoinOptimizeCosts() {
  if (!Parser().IsKeyword("JOINOPTIMIZECOSTS")) return;
  JoinOptimizeCosts = true;
  Parser().NextToken();
}

void TOVDBQueryManager::ParseNoWhereJoins() {
  if (!Parser().IsKeyword("NOWHEREJOINS")) return;
  NoWhereJoins = true;
  Parser().NextToken();
}

// The options have one fixed order, and a reader whose word is absent leaves the parser in place.
// TOP written after LOCALE is therefore left unread, and at the top level ParseEndOfStatement
// refuses it.
void TOVDBQueryManager::ParseSelectOptions() {
  ParseTopClause();
  ParseLocaleClause();
  ParseEncryptedClause();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  ParseNoWhereJoins();
}

}  // namespace ov::dbengine
