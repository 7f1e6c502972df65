// The table definition grammars: CREATE TABLE, CREATE INDEX, ALTER TABLE,
// DROP TABLE, DROP INDEX and RENAME TABLE, with the primary-key and index
// clauses and the table options, which are accepted only in their fixed
// order.
#include "dbengine/core/text/text_utils.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

// Does nothing unless the current token is IF, so callers can invoke it unconditionally. The flag
// is raised here and never lowered, so it has to be false before the statement is parsed. Once IF
// has been read, EXISTS is mandatory.
void TOVDBQueryManager::ParseIfExists() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("IF")) return;
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  IfExists = true;
}

// Follows the same contract as ParseIfExists. In CREATE TABLE IF NOT EXISTS T the parser is left
// on T, ready for the name to be read.
void TOVDBQueryManager::ParseIfNotExists() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("IF")) return;
  p.NextToken();
  p.ExpectKeyword("NOT");
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  IfNotExists = true;
}

// The two tests run once and in this order, so UNIQUE NOCASE is taken whole, while in NOCASE
// UNIQUE the second word stays current and meets the caller's next check. An absent attribute
// leaves its flag alone, which lets ParseCreateIndex preset both.
void TOVDBQueryManager::ParseIndexAttributes(TOVDBCreateIndex* index) {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("UNIQUE")) {
    index->Unique = true;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    index->NoCase = true;
    p.NextToken();
  }
}

void TOVDBQueryManager::ParseIndexColumnList(TOVDBCreateIndex* index) {
  TOVDBExprParser& p = Parser();
  p.SkipToken('(');
  // The body runs before a comma is looked for, so an index needs at least one column.
  do {
    ParseIndexColumn(index->Fields.Append(new TOVDBCreateIndexField(this)));
  } while (p.SkipIfToken(','));
  p.SkipToken(')');
}

void TOVDBQueryManager::ParseIndexCompression(TOVDBCreateIndex* index) {
  TOVDBExprParser& p = Parser();
  // Without the keyword the index keeps the Compression it was constructed with.
  if (!p.IsKeyword("COMPRESS")) return;
  p.NextToken();
  if (p.IsKeyword("FULL"))
    index->Compression = INDEX_COMPRESS_FULL;
  else if (p.IsKeyword("DUPBYTE"))
    index->Compression = INDEX_COMPRESS_DUPBYTE;
  else if (p.IsKeyword("TRAILBYTE"))
    index->Compression = INDEX_COMPRESS_TRAILBYTE;
  else if (p.IsKeyword("NONE"))
    index->Compression = INDEX_COMPRESS_NONE;
  else
    p.ExpectedError("FULL, DUPBYTE, TRAILBYTE, or NONE", false);
  // One shared step past the mode word is enough because the branches above test the token without
  // consuming it.
  p.NextToken();
}

void TOVDBQueryManager::ParseNoKeyStats(TOVDBCreateIndex* index) {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("NOKEYSTATS")) return;
  index->NoKeyStats = true;
  p.NextToken();
}

// Serves CREATE TABLE as well as ADD and REDEFINE in ALTER TABLE. The returned pointer is the
// entry already appended to CreateIndexes, so the caller may set flags on it but must not append
// it again.
TOVDBCreateIndex* TOVDBQueryManager::ParsePrimaryKeyClause() {
  TOVDBExprParser& p = Parser();
  auto* index = CreateIndexes.Append(new TOVDBCreateIndex(this));
  // The position is taken before any token is consumed, so it marks the start of the clause, which
  // may be CONSTRAINT rather than PRIMARY.
  index->Line = p.CurrentLine();
  index->Column = p.CurrentColumn();
  if (p.IsKeyword("CONSTRAINT")) {
    // The first step passes CONSTRAINT and the second passes the name after it, which is not
    // stored.
    p.NextToken();
    p.NextToken();
  }
  ParseIndexAttributes(index);
  p.ExpectKeyword("PRIMARY");
  p.NextToken();
  p.ExpectKeyword("KEY");
  p.NextToken();
  ParseIndexColumnList(index);
  ParseIndexCompression(index);
  ParseNoKeyStats(index);
  return index;
}

// ---- Table options ------------------------------------------------------------------------

void TOVDBQueryManager::ParseTextIndexClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("TEXT")) return;
  p.NextToken();
  p.ExpectKeyword("INDEX");
  p.NextToken();
  TextIndex = std::make_unique<TOVDBCreateIndex>(this);
  p.SkipToken('(');
  // Unlike an ordinary index, the column list may be empty: TEXT INDEX () still creates TextIndex,
  // but with no fields.
  if (!p.IsToken(')')) {
    do {
      ParseIndexColumn(TextIndex->Fields.Append(new TOVDBCreateIndexField(this)));
    } while (p.SkipIfToken(','));
  }
  p.SkipToken(')');
  // The three word and character clauses can be reached only after TEXT INDEX, because the method
  // has returned by now if TEXT was missing. They are tried once each, in the order STOP, SPACE,
  // INCLUDE.
  if (p.IsKeyword("STOP")) {
    p.NextToken();
    p.ExpectKeyword("WORDS");
    p.NextToken();
    std::vector<std::string> words;
    // Consecutive blanks produce empty pieces, which the loop below drops: a text of "a", two
    // blanks and "the" yields the two words a and the. The new list replaces the old one instead
    // of extending it.
    SplitText(ParseConstantText(), " ", words);
    StopWords.clear();
    for (std::string& w : words)
      if (!w.empty()) StopWords.push_back(std::move(w));
    // Set even when the list ends up empty, so that a deliberately cleared list differs from an
    // omitted clause. The execution code tests this flag, not the list.
    StopWordsGiven = true;
  }
  if (p.IsKeyword("SPACE")) {
    p.NextToken();
    p.ExpectKeyword("CHARS");
    p.NextToken();
    SpaceChars = TextToCharSet(ParseConstantCharText());
    SpaceCharsGiven = true;
  }
  if (p.IsKeyword("INCLUDE")) {
    p.NextToken();
    p.ExpectKeyword("CHARS");
    p.NextToken();
    IncludeChars = TextToCharSet(ParseConstantCharText());
    IncludeCharsGiven = true;
  }
}

void TOVDBQueryManager::ParseDescriptionClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("DESCRIPTION")) return;
  p.NextToken();
  Description = p.TokenValue();
  DescriptionGiven = true;
  p.NextToken();
}

void TOVDBQueryManager::ParseIndexPageSizeClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("INDEX")) return;
  p.NextToken();
  p.ExpectKeyword("PAGE");
  p.NextToken();
  p.ExpectKeyword("SIZE");
  p.NextToken();
  IndexPageSize = ExpectInteger();
  // The flag tells a stated size from a value IndexPageSize already held.
  IndexPageSizeGiven = true;
}

void TOVDBQueryManager::ParseBlobBlockSizeClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("BLOB")) return;
  p.NextToken();
  p.ExpectKeyword("BLOCK");
  p.NextToken();
  p.ExpectKeyword("SIZE");
  p.NextToken();
  BlobBlockSize = ExpectInteger();
  BlobBlockSizeGiven = true;
}

// Handles one USER clause per call, so a statement that gives both numbers needs two calls. The
// choice between MAJOR and MINOR is remembered in a local because the token is gone by the time
// the number is read.
void TOVDBQueryManager::ParseUserVersionClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("USER")) return;
  p.NextToken();
  const bool major = p.IsKeyword("MAJOR");
  if (!major && !p.IsKeyword("MINOR")) p.ExpectedError("MAJOR or MINOR", false);
  p.NextToken();
  p.ExpectKeyword("VERSION");
  p.NextToken();
  const auto version = static_cast<uint16_t>(ExpectInteger());
  if (major) {
    UserMajorVersion = version;
    UserMajorVersionGiven = true;
  } else {
    UserMinorVersion = version;
    UserMinorVersionGiven = true;
  }
}

void TOVDBQueryManager::ParseLastAutoIncClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("LAST")) return;
  p.NextToken();
  p.ExpectKeyword("AUTOINC");
  p.NextToken();
  LastAutoInc = ExpectInteger();
  // This option has no Given flag of its own. Raising StructureChanged is what keeps
  // ExecuteAlterTable from returning early when LAST AUTOINC is the sole change.
  StructureChanged = true;
}

void TOVDBQueryManager::ParseNoBackupClause() {
  TOVDBExprParser& p = Parser();
  if (!p.IsKeyword("NOBACKUP")) return;
  NoBackup = true;
  p.NextToken();
}

// Each clause parser looks at the current token once and returns if it is not its keyword, so the
// call order here is the grammar's order. With LOCALE written before DESCRIPTION, DESCRIPTION is
// no longer looked for and stays unread for the caller to meet.
void TOVDBQueryManager::ParseCreateTableOptions() {
  ParseTextIndexClause();
  ParseDescriptionClause();
  ParseIndexPageSizeClause();
  ParseBlobBlockSizeClause();
  ParseLocaleClause();
  ParseEncryptedClause();
  // MAJOR and MINOR, in either order.
  ParseUserVersionClause();
  ParseUserVersionClause();
  ParseLastAutoIncClause();
}

// NOBACKUP belongs to ALTER TABLE alone and has to be the last option.
void TOVDBQueryManager::ParseAlterTableOptions() {
  ParseCreateTableOptions();
  ParseNoBackupClause();
}

// ---- Statements ------------------------------------------------------------------------------

void TOVDBQueryManager::ParseCreateTable() {
  TOVDBExprParser& p = Parser();
  ParseIfNotExists();
  ParseTableName(TargetTableName);
  p.SkipToken('(');
  // A definition that starts with one of these keywords is not read as a column. In (ID INTEGER,
  // PRIMARY KEY (ID)) the comma is consumed by the loop, then PRIMARY stops it and goes to
  // ParsePrimaryKeyClause.
  while (!p.IsToken(')') && !IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT", "DESCRIPTION",
                                            "BLOB", "LOCALE", "ENCRYPTED", "USER"})) {
    auto* field = CreateFields.Append(new TOVDBCreateField(this));
    ParseColumnDefinition(field, false);
    if (!p.IsToken(',')) ParseColumnClauses(field);
    // No comma means the columns are finished; whatever follows must be the key clause, an option
    // or the closing parenthesis.
    if (!p.IsToken(',')) break;
    p.NextToken();
  }
  if (IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) ParsePrimaryKeyClause();
  ParseCreateTableOptions();
  p.SkipToken(')');
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseCreateIndex() {
  TOVDBExprParser& p = Parser();
  auto* index = CreateIndexes.Append(new TOVDBCreateIndex(this));
  index->Line = p.CurrentLine();
  index->Column = p.CurrentColumn();
  // Attributes recognised before entry arrive in these two members; ParseIndexAttributes can then
  // add to them but not clear them.
  index->Unique = CreateIndexUnique;
  index->NoCase = CreateIndexNoCase;
  ParseIndexAttributes(index);
  // With an attribute present, INDEX still lies ahead and is consumed here. Without one it is not
  // looked for, so it must have been consumed before entry.
  if (index->Unique || index->NoCase) {
    p.ExpectKeyword("INDEX");
    p.NextToken();
  }
  ParseIfNotExists();
  index->IndexName = ExpectName("index name");
  p.ExpectKeyword("ON");
  p.NextToken();
  ParseTableName(TargetTableName);
  ParseIndexColumnList(index);
  ParseIndexCompression(index);
  ParseNoKeyStats(index);
  ParseEndOfStatement();
}

// Handles one ADD or REDEFINE column action, entered with the verb already consumed. The word
// COLUMN is optional.
void TOVDBQueryManager::ParseAlterColumnAction(bool redefine) {
  TOVDBExprParser& p = Parser();
  if (p.IsKeyword("COLUMN")) p.NextToken();
  auto* field = CreateFields.Append(new TOVDBCreateField(this));
  (redefine ? field->RedefineColumn : field->AddColumn) = true;
  // ADD takes IF NOT EXISTS and REDEFINE takes IF EXISTS. The condition is stored on this field,
  // separate from the statement-wide flags that guard the table.
  if (p.IsKeyword("IF")) {
    p.NextToken();
    if (!redefine) {
      p.ExpectKeyword("NOT");
      p.NextToken();
    }
    p.ExpectKeyword("EXISTS");
    p.NextToken();
    (redefine ? field->IfExists : field->IfNotExists) = true;
  }
  if (!redefine) {
    ParseColumnDefinition(field, false);
  } else {
    ParseColumnDefinition(field, true);
    // After the first definition a REDEFINE may end or go on with a clause. Any other token starts
    // a second definition, read into the same field. A keyword that may follow a column here has
    // to be in this list, or it would be parsed as that second definition.
    const bool ends = p.IsToken(TOKEN_END) || p.IsToken(';') || p.IsToken(',') ||
                      IsAnyKeyword({"AT", "DESCRIPTION", "NOT", "NULLABLE", "DEFAULT", "MIN", "MINIMUM", "MAX",
                                    "MAXIMUM", "CHARCASE", "COMPRESS", "TEXT", "STOP", "SPACE", "INCLUDE", "INDEX",
                                    "BLOB", "LOCALE", "ENCRYPTED", "USER", "LAST", "NOBACKUP"});
    if (!ends) ParseColumnDefinition(field, true);
  }
  // The comma is left in place, since ParseAlterTable uses it to decide whether another action
  // follows.
  if (p.IsToken(',')) return;
  if (p.IsKeyword("AT")) {
    p.NextToken();
    field->AtPosition = static_cast<uint16_t>(ExpectInteger());
    field->AtGiven = true;
  }
  ParseColumnClauses(field);
}

void TOVDBQueryManager::ParseAlterTable() {
  TOVDBExprParser& p = Parser();
  ParseIfExists();
  ParseTableName(TargetTableName);
  while (IsAnyKeyword({"ADD", "REDEFINE", "DROP"})) {
    if (p.IsKeyword("DROP")) {
      p.NextToken();
      if (IsAnyKeyword({"CONSTRAINT", "PRIMARY"})) {
        // Dropping the primary key is recorded as an index entry with DropIndex set and no
        // columns. The constraint name, if given, is passed over.
        auto* index = CreateIndexes.Append(new TOVDBCreateIndex(this));
        index->DropIndex = true;
        index->Line = p.CurrentLine();
        index->Column = p.CurrentColumn();
        if (p.IsKeyword("CONSTRAINT")) {
          p.NextToken();
          p.NextToken();
        }
        p.ExpectKeyword("PRIMARY");
        p.NextToken();
        p.ExpectKeyword("KEY");
        p.NextToken();
      } else {
        if (p.IsKeyword("COLUMN")) p.NextToken();
        // A dropped column shares CreateFields with added and redefined ones; the flags on the
        // entry tell the actions apart.
        auto* field = CreateFields.Append(new TOVDBCreateField(this));
        field->DropColumn = true;
        if (p.IsKeyword("IF")) {
          p.NextToken();
          p.ExpectKeyword("EXISTS");
          p.NextToken();
          field->IfExists = true;
        }
        ParseColumnDefinition(field, true);
      }
    } else {
      const bool redefine = p.IsKeyword("REDEFINE");
      p.NextToken();
      if (IsAnyKeyword({"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"})) {
        TOVDBCreateIndex* index = ParsePrimaryKeyClause();
        (redefine ? index->RedefineIndex : index->AddIndex) = true;
      } else {
        ParseAlterColumnAction(redefine);
      }
    }
    // Actions are separated by commas, while the table options follow the last action without one.
    if (!p.IsToken(',')) break;
    p.NextToken();
  }
  ParseAlterTableOptions();
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseDropTable() {
  ParseIfExists();
  ParseTableName(TargetTableName);
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseDropIndex() {
  TOVDBExprParser& p = Parser();
  ParseIfExists();
  ParseTableName(TargetTableName);
  // Without the dot IndexName keeps the value it had.
  if (p.SkipIfToken('.')) IndexName = ExpectName("index name");
  ParseEndOfStatement();
}

void TOVDBQueryManager::ParseRenameTable() {
  TOVDBExprParser& p = Parser();
  ParseIfExists();
  ParseTableName(TargetTableName);
  p.ExpectKeyword("TO");
  p.NextToken();
  ParseTableName(NewTableName);
  ParseEndOfStatement();
}

}  // namespace ov::dbengine
