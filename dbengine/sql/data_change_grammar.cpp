// The INSERT, UPDATE and DELETE grammars, their commit options, and the
// readers of one column target and one value.
//
// The changed table is the first source table. INSERT and UPDATE keep
// their targets in UpdateFields and their values in UpdateValues in the
// same order; an INSERT without a column list has the single target "*".
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// UPDATE values take the same options plus the 32 of PARSE_QUALIFIERS, 12 + 32 = 44, so a value
// such as t.Price is read as a qualified column only there. A VALUES list reads its expressions
// without qualifiers.
constexpr uint8_t kInsertValueOptions = PARSE_PREDICATES | PARSE_PARAMETERS;                     // 12
constexpr uint8_t kUpdateValueOptions = PARSE_PREDICATES | PARSE_PARAMETERS | PARSE_QUALIFIERS;  // 44

// Words that end an UPDATE or DELETE FROM entry instead of naming it.
#define OV_CHANGE_FROM_STOP_WORDS                                                                       \
  "EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE", "JOINOPTIMIZECOSTS", \
      "NOWHEREJOINS", "FULL"

// With no engine manager, the extension comes from default-built settings, so ParseUpdate can
// still compare table names.
std::string DataExtension() {
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine ? engine->Settings.TableDataExtension : TOVDBEngineSettings{}.TableDataExtension;
}

}  // namespace

void TOVDBQueryManager::ParseUpdateField(TOVDBUpdateField* field) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  // ParsePrimary takes one operand and leaves the "=" of a SET pair for ParseUpdate to skip; a
  // full condition reader would take a = 1 as a comparison. MarkClause has to come first, as
  // ClauseText gives the text read since the mark.
  field->ColumnToken = p.ParsePrimary(PARSE_QUALIFIERS);
  if (field->ColumnToken->Kind != EXPR_COLUMN) Verifier().RaiseExpectedAt(field->ColumnToken, "column name");
  field->SourceText = p.ClauseText();
  field->TableQualifier = field->ColumnToken->Qualifier;
  field->ColumnName = field->ColumnToken->Name;
}

void TOVDBQueryManager::ParseUpdateValue(TOVDBUpdateValue* value, uint8_t options) {
  TOVDBExprParser& p = Parser();
  p.MarkClause();
  value->Expression = p.ParseOr(options);
  value->SourceText = p.ClauseText();
}

// Accepts COMMIT INTERVAL n, COMMIT INTERVAL n FLUSH and COMMIT FLUSH. Without COMMIT nothing is
// consumed, so callers need not test for it. COMMIT FLUSH leaves CommitInterval and
// CommitIntervalGiven as they were.
void TOVDBQueryManager::ParseCommitOptions() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("COMMIT")) return;
  p.NextToken();
  if (p.IsKeyword("INTERVAL")) {
    p.NextToken();
    CommitInterval = ExpectInteger();
    CommitIntervalGiven = true;
    if (p.IsKeyword("FLUSH")) {
      CommitFlush = true;
      p.NextToken();
    }
  } else if (p.IsKeyword("FLUSH")) {
    CommitFlush = true;
    p.NextToken();
  } else {
    p.ExpectedError("INTERVAL and/or FLUSH", false);
  }
}

// The readers run once each in this order, so a COMMIT written after the join options is not read
// here and stays for ParseEndOfStatement.
void TOVDBQueryManager::ParseUpdateOptions() {
  ParseCommitOptions();
  ParseNoJoinOptimize();
  ParseJoinOptimizeCosts();
  ParseNoWhereJoins();
}

// Reads the table, then its targets, then one source of values. INSERT INTO t (a, b) VALUES (1, 2)
// leaves two fields and two values, paired by position. INSERT INTO t (SELECT ...) leaves the star
// target and a subquery, with UpdateValues empty.
void TOVDBQueryManager::ParseInsert() {
  TOVDBExprParser& p = Parser();
  RequestLive = true;
  p.ExpectKeyword("INTO");
  p.NextToken();
  TOVDBSourceTable* table = NewSourceTable();
  std::string name;
  ParseTableName(name);
  table->SetTableName(name);
  // The listed words may follow the table name directly; without them VALUES in INSERT INTO t
  // VALUES (1) could be taken for a correlation name.
  ParseCorrelationName(table, {"EXCLUSIVE", "VALUES", "SELECT"});

  bool parenthesizedSource = false;
  // The star column does not stand in the statement's text, so its field and node are filled by
  // hand instead of by ParseUpdateField.
  auto starTarget = [&] {
    auto* field = UpdateFields.Append(new TOVDBUpdateField(this));
    field->ColumnName = "*";
    field->SourceText = "*";
    p.MarkToken();
    TOVDBExprToken* star = p.NewNode();
    star->Kind = EXPR_COLUMN;
    star->Text = "*";
    star->Name = "*";
    field->ColumnToken = star;
  };
  // An opening parenthesis starts either a column list or a SELECT, and only the token after it
  // tells which.
  if (p.IsToken('(')) {
    p.NextToken();
    if (p.IsKeyword("SELECT")) {
      parenthesizedSource = true;
      starTarget();
    } else {
      do {
        ParseUpdateField(UpdateFields.Append(new TOVDBUpdateField(this)));
      } while (p.SkipIfToken(','));
      p.SkipToken(')');
    }
  } else {
    starTarget();
  }

  // A parenthesized SELECT is accepted only in place of a column list. After a list the SELECT
  // must stand bare, since another "(" ends in the error below.
  if (parenthesizedSource || p.IsKeyword("SELECT")) {
    auto* source = new TOVDBQueryManager(Statement);
    AddSubQuery(source);
    // The role and the live request are set before ParseMember, so they already hold while the
    // source is parsed.
    source->RequestLive = true;
    source->QueryRole = ROLE_INSERT_SOURCE;
    ParseMember(source);
    if (parenthesizedSource) p.SkipToken(')');
  } else if (p.IsKeyword("VALUES")) {
    p.NextToken();
    p.SkipToken('(');
    // One row of values is read; after its closing parenthesis only the insert options may follow.
    do {
      ParseUpdateValue(UpdateValues.Append(new TOVDBUpdateValue(this)), kInsertValueOptions);
    } while (p.SkipIfToken(','));
    p.SkipToken(')');
  } else {
    p.ExpectedError("VALUES or SELECT", false);
  }
  ParseInsertOptions();
  ParseEndOfStatement();
}

// Each turn of the SET loop appends one field and one value, so equal positions in the two lists
// belong together. An optional FROM must start with the changed table itself, and only its later
// tables become further sources.
void TOVDBQueryManager::ParseUpdate() {
  TOVDBExprParser& p = Parser();
  RequestLive = true;
  if (!p.IsNameToken()) p.ExpectedError("table name", false);
  TOVDBSourceTable* target = NewSourceTable();
  std::string name;
  ParseTableName(name);
  target->SetTableName(name);
  ParseCorrelationName(target, {"EXCLUSIVE", "SET"});

  p.ExpectKeyword("SET");
  p.NextToken();
  do {
    ParseUpdateField(UpdateFields.Append(new TOVDBUpdateField(this)));
    p.SkipToken('=');
    ParseUpdateValue(UpdateValues.Append(new TOVDBUpdateValue(this)), kUpdateValueOptions);
  } while (p.SkipIfToken(','));

  if (p.IsKeyword("FROM")) {
    p.NextToken();
    // The first entry names the UPDATE table again.
    int open = 0;
    // The parentheses opened before the first entry are counted here and handed to
    // ParseJoinClauses, which reads on from inside them.
    CountOpenParentheses(open);
    p.MarkToken();
    std::string again;
    ParseTableName(again);
    // The repeated name is brought to its file name with the data extension and compared without
    // regard to case, so T and t match.
    if (CompareTextIgnoreCase(TableFileName(again, DataExtension()), target->TableName) != 0)
      p.ExpectedError("UPDATE table name", true);
    // A bare name counts as a correlation name unless it is a stop word; in FROM t WHERE the WHERE
    // must stay for ParseWhereClause.
    const bool named = p.IsKeyword("AS") || (p.IsNameToken() && !IsAnyKeyword({OV_CHANGE_FROM_STOP_WORDS}));
    if (named) {
      if (p.IsKeyword("AS")) p.NextToken();
      if (!p.IsNameToken()) p.ExpectedError("table correlation name", false);
      if (CompareTextIgnoreCase(p.TokenValue(), target->CorrelationName) != 0)
        p.ExpectedError("UPDATE table correlation name", false);
      p.NextToken();
    }
    // The repeated entry makes no source table of its own, so EXCLUSIVE goes to the table already
    // made for UPDATE.
    if (p.IsKeyword("EXCLUSIVE")) {
      target->Exclusive = true;
      p.NextToken();
    }
    CheckDuplicateCorrelationName(target->CorrelationName, target);
    ParseJoinClauses(open);
    while (p.SkipIfToken(',')) {
      MultipleTables = true;
      ParseFromEntry({OV_CHANGE_FROM_STOP_WORDS});
    }
  }
  ParseWhereClause();
  ParseUpdateOptions();
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseDelete() {
  TOVDBExprParser& p = Parser();
  RequestLive = true;
  p.ExpectKeyword("FROM");
  p.NextToken();
  // At least one entry is required. For DELETE FROM t, u the flag is set after the comma, before u
  // is read.
  for (;;) {
    ParseFromEntry({OV_CHANGE_FROM_STOP_WORDS});
    if (!p.SkipIfToken(',')) break;
    MultipleTables = true;
  }
  ParseWhereClause();
  ParseDeleteOptions();
  ParseEndOfStatement();
}

}  // namespace ov::dbengine
