// The maintenance grammars (EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR
// and UPGRADE TABLE) with the transfer options of EXPORT and IMPORT, and the
// transaction grammars (START TRANSACTION, ROLLBACK, COMMIT). They only
// fill the representation; the work is done when the statement runs.
#include "dbengine/expr/expr_parser.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

// Reads these statements token by token from one shared parser, where each clause method takes up
// at the token the previous one stopped at. The target table's name comes before the options that
// StatementKind selects. Optional clauses are tried in a fixed order, and ParseEndOfStatement
// comes last to meet whatever no clause took.
void TOVDBQueryManager::ParseMaintenanceStatement() {
  TOVDBExprParser& p = Parser();
  ParseIfExists();
  ParseTableName(TargetTableName);
  switch (StatementKind) {
    case STMT_OPTIMIZE_TABLE:
      // Cleared so that without ON no earlier index name remains.
      IndexName.clear();
      if (p.IsKeyword("ON")) {
        p.NextToken();
        IndexName = ExpectName("index name");
      }
      ParseNoBackupClause();
      break;
    case STMT_EXPORT_TABLE: ParseTransfer(true); break;
    case STMT_IMPORT_TABLE: ParseTransfer(false); break;
    case STMT_REPAIR_TABLE:
      if (p.IsKeyword("FORCEINDEXREBUILD")) {
        ForceIndexRebuild = true;
        p.NextToken();
      }
      break;
    default: break;  // EMPTY, VERIFY, UPGRADE: nothing more
  }
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseTransfer(bool isExport) {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("EXCLUSIVE")) {
    ExclusiveTransfer = true;
    p.NextToken();
  }
  p.ExpectKeyword(isExport ? "TO" : "FROM");
  p.NextToken();
  FileName = ExpectName("file name");
  // The order of these calls is part of the grammar: a DELIMITER written after COLUMNS has been
  // passed by and is left for ParseEndOfStatement.
  ParseDelimiterClause();
  ParseWithHeaders();
  ParseColumnsClause();
  ParseFormatClauses();
}

void TOVDBQueryManager::ParseDelimiterClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("DELIMITER")) return;
  p.NextToken();
  Delimiter = ParseDelimiterChar();
}

void TOVDBQueryManager::ParseWithHeaders() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("WITH")) return;
  p.NextToken();
  // WITH is already consumed here, so HEADERS must follow.
  p.ExpectKeyword("HEADERS");
  p.NextToken();
  WithHeaders = true;
}

void TOVDBQueryManager::ParseColumnsClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("COLUMNS")) return;
  p.NextToken();
  p.SkipToken('(');
  // Names are kept in the order written, duplicates included. At least one is needed, because the
  // loop reads a name before it tests for a comma.
  if (!TransferColumns) TransferColumns = std::make_unique<std::vector<std::string>>();
  do {
    TransferColumns->push_back(ExpectName("column name"));
  } while (p.SkipIfToken(','));
  p.SkipToken(')');
}

// The three clauses are independent, but a DATE written after TIME is left unread. The format
// strings are stored as written, without a check of their content.
void TOVDBQueryManager::ParseFormatClauses() {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("DATE")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("date format string", false);
    DateFormat = p.TokenValue();
    p.NextToken();
  }
  if (p.IsKeyword("TIME")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("time format string", false);
    TimeFormat = p.TokenValue();
    p.NextToken();
  }
  if (p.IsKeyword("DECIMAL")) {
    p.NextToken();
    DecimalSeparator = ParseDecimalChar();
  }
}

void TOVDBQueryManager::ParseStartTransaction() {
  TOVDBExprParser& p = Parser();
  // The list exists from here on even without WITH, and is then empty; clearing it keeps out names
  // from an earlier parse.
  if (TransactionTables)
    TransactionTables->clear();
  else
    TransactionTables = std::make_unique<std::vector<std::string>>();
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    do {
      std::string name;
      ParseTableName(name);
      TransactionTables->push_back(name);
    } while (p.SkipIfToken(','));
  }
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseRollback() {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("WORK")) p.NextToken();
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseCommit() {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("WORK")) p.NextToken();
  // FLUSH is looked for after WORK: COMMIT WORK FLUSH sets the flag, while in COMMIT FLUSH WORK
  // the last word is left for ParseEndOfStatement.
  if (p.IsKeyword("FLUSH")) {
    CommitFlush = true;
    p.NextToken();
  }
  ParseEndOfStatement();
}

}  // namespace ov::dbengine
