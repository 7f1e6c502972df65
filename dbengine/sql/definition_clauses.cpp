// The small readers the statement grammars share: a column definition with
// its clauses, one index column, the literal values of DEFAULT, MIN and MAX,
// the constant texts and characters of table and transfer options, and the
// ON, WHERE and HAVING conditions with their parser options.
#include <cstring>
#include <vector>

#include "dbengine/expr/expr_parser.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

constexpr uint8_t kJoinConditionOptions = PARSE_PREDICATES | PARSE_PARAMETERS | PARSE_QUALIFIERS;  // 44
// Adds the 16 of PARSE_SUBQUERIES to the join options, 44 + 16 = 60, so a subquery is an option of
// WHERE but not of ON.
constexpr uint8_t kWhereOptions = kJoinConditionOptions | PARSE_SUBQUERIES;                        // 60
// Aggregates are allowed here, but neither parameters nor subqueries: 1 + 4 + 32 = 37.
constexpr uint8_t kHavingOptions = PARSE_AGGREGATES | PARSE_PREDICATES | PARSE_QUALIFIERS;        // 37
// A one-character option and a constant text: plain String values.
constexpr TOVDBTypeSet kConstantTextTypes{{FIELD_STRING}, {0}};

// Frees a tree when the reader that made it leaves, also by an error.
struct TreeGuard {
  // A reference to the reader's own pointer, so the guard must be declared after that pointer and
  // is destroyed before it.
  TOVDBExprToken*& node;
  ~TreeGuard() { FreeExprTree(node); }
};

}  // namespace

// May run twice on one field. The first call fills NameToken; a call that finds it filled reads a
// second name into NewNameToken. The data type goes onto NameToken in both cases. When no type is
// read, the field's type, size and scale stay as they were.
void TOVDBQueryManager::ParseColumnDefinition(TOVDBCreateField* field, bool typeOptional) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  const bool second = field->NameToken != nullptr;
  // A reference into the field, so the node already belongs to it when the check for a column name
  // raises an error.
  TOVDBExprToken*& slot = second ? field->NewNameToken : field->NameToken;
  slot = p.ParsePrimary(0);
  field->SourceText = p.ClauseText();
  if (slot->Kind != EXPR_COLUMN) Verifier().RaiseExpectedAt(slot, "column name");
  if (!second) field->ColumnName = field->NameToken->Name;
  TOVDBExprToken* type = field->NameToken;
  if (p.ParseDataTypeName(type, 0, typeOptional)) {
    Verifier().CheckTypeParameters(type);
    field->DataType = type->DataType;
    field->SubType = type->SubType;
    // A String's DataSize has one byte more than its length: 21 gives Size 20. Byte columns take
    // DataSize unchanged.
    if (type->DataType == FIELD_STRING)
      field->Size = static_cast<int16_t>(type->DataSize - 1);
    else if (type->DataType == FIELD_BYTES || type->DataType == FIELD_VARBYTES)
      field->Size = static_cast<int16_t>(type->DataSize);
    else if (type->DataType == FIELD_BCD)
      field->Scale = type->Scale;
  }
  // Outside a redefinition the second name stays in its node and NewColumnName is not set.
  if (second && field->RedefineColumn) field->NewColumnName = field->NewNameToken->Name;
}

// Every clause is optional, but each is tested once and in this order: after DEFAULT 1, a NOT NULL
// is left unread for the caller. The Given flags tell a written clause from an omitted one, as
// with NULLABLE, which sets Required to false and RequiredGiven to true.
void TOVDBQueryManager::ParseColumnClauses(TOVDBCreateField* field) {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    field->Description = p.TokenValue();
    field->DescriptionGiven = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOT")) {
    p.NextToken();
    p.ExpectKeyword("NULL");
    p.NextToken();
    field->Required = true;
    field->RequiredGiven = true;
  } else if (p.IsKeyword("NULLABLE")) {
    p.NextToken();
    field->Required = false;
    field->RequiredGiven = true;
  }
  if (IsAnyKeyword({"PRIMARY", "UNIQUE"})) {
    // A column's own PRIMARY KEY or UNIQUE becomes a one-column entry in CreateIndexes. UNIQUE on
    // column Code names the index Code; PRIMARY KEY sets neither a name nor the Unique flag here.
    auto* index = CreateIndexes.Append(new TOVDBCreateIndex(this));
    index->Line = p.CurrentLine();
    index->Column = p.CurrentColumn();
    if (p.IsKeyword("PRIMARY")) {
      p.NextToken();
      p.ExpectKeyword("KEY");
    } else {
      index->Unique = true;
      index->IndexName = field->ColumnName;
    }
    // Steps over KEY or UNIQUE, whichever branch ran.
    p.NextToken();
    auto* column = index->Fields.Append(new TOVDBCreateIndexField(this));
    // The index column gets a node of its own instead of sharing the field's. It keeps the name's
    // line and column, so a message about the index can point at the column.
    auto* copy = new TOVDBExprToken();
    copy->Assign(*field->NameToken);
    copy->Arguments.clear();
    copy->SourceLine = field->NameToken->SourceLine;
    copy->SourceColumn = field->NameToken->SourceColumn;
    column->ColumnToken = copy;
    column->ColumnName = copy->Name;
    column->SourceText = copy->Text;
  }
  if (p.IsKeyword("DEFAULT")) {
    p.NextToken();
    field->DefaultValue = ParseClauseValue(0);
    field->DefaultValueGiven = true;
  }
  if (IsAnyKeyword({"MIN", "MINIMUM"})) {
    p.NextToken();
    field->MinValue = ParseClauseValue(1);
    field->MinValueGiven = true;
  }
  if (IsAnyKeyword({"MAX", "MAXIMUM"})) {
    p.NextToken();
    field->MaxValue = ParseClauseValue(2);
    field->MaxValueGiven = true;
  }
  if (p.IsKeyword("CHARCASE")) {
    p.NextToken();
    if (p.IsKeyword("UPPER"))
      field->CharCase = CHARCASE_UPPER;
    else if (p.IsKeyword("LOWER"))
      field->CharCase = CHARCASE_LOWER;
    else if (p.IsKeyword("NOCHANGE"))
      field->CharCase = CHARCASE_NOCHANGE;
    else
      p.ExpectedError("UPPER, LOWER, or NOCHANGE", false);
    p.NextToken();
    field->CharCaseGiven = true;
  }
  if (p.IsKeyword("COMPRESS")) {
    p.NextToken();
    field->Compression = static_cast<uint8_t>(ExpectInteger());
    field->CompressionGiven = true;
  }
}

// The kind, 0 to 2, only picks the words of the error message. The value comes back as text, with
// a leading sign joined to it: - 5 gives "-5".
std::string TOVDBQueryManager::ParseClauseValue(int kind) {
  static const char* const kWords[] = {"default expression", "minimum expression", "maximum expression"};
  TOVDBExprParser& p = Parser();
  const bool accepted = IsAnyKeyword({"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_GUID", "TRUE",
                                      "FALSE"}) ||
                        p.IsStringToken() || p.IsToken(TOKEN_INTEGER) || p.IsToken(TOKEN_REAL) || p.IsToken('-') ||
                        p.IsToken('+');
  if (!accepted) p.ExpectedError(kWords[kind], false);
  std::string value;
  if (p.IsToken('-') || p.IsToken('+')) {
    value = p.TokenText();
    p.NextToken();
  }
  value += p.IsStringToken() ? p.TokenValue() : p.TokenText();
  p.NextToken();
  return value;
}

void TOVDBQueryManager::ParseIndexColumn(TOVDBCreateIndexField* field) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  field->ColumnToken = p.ParsePrimary(0);
  // The direction is read before ClauseText is taken, so SourceText covers it as well as the
  // column.
  ParseSortDirection(field->Descending);
  field->SourceText = p.ClauseText();
  if (field->ColumnToken->Kind != EXPR_COLUMN) Verifier().RaiseExpectedAt(field->ColumnToken, "column name");
  field->ColumnName = field->ColumnToken->Name;
}

// The text of a constant additive expression: String constants joined with
// + or ||. NULL is the empty text.
std::string TOVDBQueryManager::EvaluateConstantText(TOVDBExprToken* node) {
  // Left-deep chains: walk down the left side, then join on the way up.
  std::vector<TOVDBExprToken*> rights;
  // For 'a' + 'b' + 'c' the walk collects c, then b, and stops at a; appending in reverse gives
  // abc. Only right operands recurse, so a long chain does not deepen the stack.
  while (node->Kind == EXPR_BINARY && node->OpCode == OP_ADD && node->Left && node->Right) {
    rights.push_back(node->Right);
    node = node->Left;
  }
  // Other operators and operators lacking an operand end the walk too, and are refused here.
  if (node->Kind != EXPR_CONSTANT) Verifier().RaiseKindError(node, KIND_BIT_CONSTANT);
  if (!node->IsNull && node->DataType != FIELD_STRING) Verifier().RaiseTypeError(node, kConstantTextTypes);
  // The length is bounded by the buffer size, so a value that fills its buffer without a
  // terminator is not read past its end.
  std::string text =
      node->IsNull ? std::string()
                   : std::string(reinterpret_cast<const char*>(node->Value()),
                                 strnlen(reinterpret_cast<const char*>(node->Value()),
                                         static_cast<size_t>(node->BufferSize())));
  for (auto it = rights.rbegin(); it != rights.rend(); ++it) text += EvaluateConstantText(*it);
  return text;
}

// The text is built as a separate string before the guard frees the tree, so nothing returned
// points into it.
std::string TOVDBQueryManager::ParseConstantText() {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  TOVDBExprToken* node = p.ParseAdditive(0);
  TreeGuard guard{node};
  return EvaluateConstantText(node);
}

// Reads a single operand, so constants joined with + are not taken. Both checks must pass before
// Value is read, and only the first byte of the text is used.
char TOVDBQueryManager::ParseDelimiterChar() {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  TOVDBExprToken* node = p.ParsePrimary(0);
  TreeGuard guard{node};
  Verifier().CheckType(node, kConstantTextTypes, false);
  Verifier().CheckConstantNode(node);
  return static_cast<char>(node->Value()[0]);
}

TOVDBExprToken* TOVDBQueryManager::ParseJoinCondition() { return Parser().ParseOr(kJoinConditionOptions); }

// With isWhere false the condition gets the join options, hence no subqueries.
TOVDBExprToken* TOVDBQueryManager::ParseWhereCondition(bool isWhere) {
  return Parser().ParseOr(isWhere ? kWhereOptions : kJoinConditionOptions);
}

// Unlike the two readers above, this one stores its tree in the query manager, where the row
// generators look for it.
void TOVDBQueryManager::ParseHavingCondition() { HavingCondition = Parser().ParseOr(kHavingOptions); }

}  // namespace ov::dbengine
