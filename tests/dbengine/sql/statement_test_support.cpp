/*
 * Turns a parsed statement into one line of text that a test can compare with an expected string.
 * Summary walks the statement's members in a fixed order, collects an item for each one that was
 * given or differs from its default, and joins the items with spaces. Lists go through Join or
 * JoinTexts and come out in brackets, and single characters go through CharText. Sub-queries and
 * set members are summarized by recursion, so a nested statement appears in parentheses inside its
 * parent's line.
 */
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine::test {

namespace {

// Takes any list with Count() and an index operator. The item function must return a std::string,
// as a separator literal is added in front of it. Two entries give "[a,b]", an empty list "[]".
template <class List, class F>
std::string Join(const List& list, F&& item) {
  std::string out = "[";
  for (int32_t i = 0; i < list.Count(); ++i) out += (i ? "," : "") + item(list[i]);
  return out + "]";
}

// The same form for plain strings. Nothing is escaped, so an entry that contains a comma looks
// like two.
std::string JoinTexts(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]";
}

std::string CharText(char c) {
  // Space, control characters and bytes from 127 up fall through to the numeric form, whether char
  // is signed or not: a tab becomes "#9", a space "#32".
  if (c > ' ' && c < 127) return std::string(1, c);
  // Without the cast, byte 0x80 would print as -128 where char is signed.
  return "#" + std::to_string(static_cast<unsigned char>(c));
}

}  // namespace

std::string Summary(const TOVDBQueryManager& q) {
  // The statement kind is the one item that is present for every statement.
  std::vector<std::string> items{TOVDBQueryManager::StatementKindName(q.StatementKind)};
  // The text argument is built before the call even when the condition is false. Items that read
  // through a pointer which may be null therefore repeat the null check inside the text.
  auto add = [&](bool on, const std::string& text) {
    if (on) items.push_back(text);
  };
  add(q.Parenthesized, "paren");
  add(q.CreateIndexUnique, "unique");
  add(q.CreateIndexNoCase, "nocase");
  add(q.SelectIdentity, "identity");
  add(q.Distinct, "distinct");
  add(q.SelectStar, "star");
  add(q.QueryRole != 0, "role=" + std::to_string(q.QueryRole));
  add(q.SetOperation != 0, "setop=" + std::to_string(q.SetOperation));
  add(!q.TargetTableName.empty(), "target=" + q.TargetTableName);
  add(!q.NewTableName.empty(), "new=" + q.NewTableName);
  add(!q.IndexName.empty(), "index=" + q.IndexName);
  add(q.ExclusiveTransfer, "exclusive");
  add(!q.FileName.empty(), "file=" + q.FileName);
  // Compared with the default, not with a "given" flag, so a statement that names the comma
  // explicitly adds no item. The date, time and decimal items work the same way.
  add(q.Delimiter != ',', "delimiter=" + CharText(q.Delimiter));
  add(q.WithHeaders, "headers");
  add(q.TransferColumns != nullptr, "columns=" + (q.TransferColumns ? JoinTexts(*q.TransferColumns) : ""));
  add(q.DateFormat != "yyyy-mm-dd", "date=" + q.DateFormat);
  add(q.TimeFormat != "hh:mm:ss.zzz ampm", "time=" + q.TimeFormat);
  add(q.DecimalSeparator != '.', "decimal=" + CharText(q.DecimalSeparator));
  add(q.ForceIndexRebuild, "forceindexrebuild");
  // Source text "a" with result name "x" and aggregate kind 2 gives "a>x(agg2)"; a result name
  // equal to the source text is left out.
  add(q.ResultFields.Count() > 0, "fields=" + Join(q.ResultFields, [](const TOVDBResultField* f) {
        std::string s = f->SourceText;
        if (!f->ResultName.empty() && f->ResultName != f->SourceText) s += ">" + f->ResultName;
        if (f->AggregateKind) s += "(agg" + std::to_string(f->AggregateKind) + ")";
        return s;
      }));
  add(q.HiddenAggregateFields.Count() > 0, "hidden=" + std::to_string(q.HiddenAggregateFields.Count()));
  // Table t in database Data with correlation name x, opened exclusively, gives "t@Data/x!".
  add(q.SourceTables.Count() > 0, "tables=" + Join(q.SourceTables, [](const TOVDBSourceTable* t) {
        std::string s = t->TableName + "@" + t->DatabaseName;
        if (t->CorrelationName != t->TableName) s += "/" + t->CorrelationName;
        if (t->Exclusive) s += "!";
        return s;
      }));
  add(q.MultipleTables, "multiple");
  // Gives the join kind as a number and the joined table's correlation name, such as "1:u". Table
  // is read unchecked, so each join must have one.
  add(q.JoinExpressions.Count() > 0, "joins=" + Join(q.JoinExpressions, [](const TOVDBJoinExpression* j) {
        return std::to_string(j->JoinKind) + ":" + j->Table->CorrelationName;
      }));
  add(q.HasWhere, "where");
  // An entry without a column name was given by position and prints as "#2"; ORDER BY entries
  // follow the same rule.
  add(q.HasGroupBy, "group=" + Join(q.GroupByFields, [](const TOVDBGroupByField* g) {
        return g->ColumnName.empty() ? "#" + std::to_string(g->ColumnNumber) : g->ColumnName;
      }));
  add(q.HavingGiven, "having");
  add(q.HasOrderBy, std::string(q.ImplicitOrderBy ? "implicit-" : "") + "order=" +
                        Join(q.OrderByFields, [](const TOVDBOrderByField* o) {
                          return (o->ColumnName.empty() ? "#" + std::to_string(o->ColumnNumber) : o->ColumnName) +
                                 (o->Descending ? " desc" : "");
                        }));
  add(q.OrderByNoCase, "ordernocase");
  // The default is -1, so a count of 0 still shows as "top=0".
  add(q.TopCount != -1, "top=" + std::to_string(q.TopCount));
  add(q.LocaleGiven, "locale=" + std::to_string(q.LocaleCode));
  add(q.EncryptedGiven, std::string(q.Encrypted ? "encrypted" : "unencrypted") + "=" + q.Password);
  add(q.NoJoinOptimize, "nojoinoptimize");
  add(q.JoinOptimizeCosts, "joinoptimizecosts");
  add(q.NoWhereJoins, "nowherejoins");
  add(q.UpdateFields.Count() > 0, "targets=" + Join(q.UpdateFields, [](const TOVDBUpdateField* f) {
        return (f->TableQualifier.empty() ? "" : f->TableQualifier + ".") + f->ColumnName;
      }));
  add(q.UpdateValues.Count() > 0,
      "values=" + Join(q.UpdateValues, [](const TOVDBUpdateValue* v) { return v->SourceText; }));
  add(q.CommitIntervalGiven, "interval=" + std::to_string(q.CommitInterval));
  add(q.CommitFlush, "flush");
  add(q.CreateFields.Count() > 0, "columns=" + Join(q.CreateFields, [](const TOVDBCreateField* f) {
        // The sign tells the action: "+" adds, "~" redefines, "-" drops, and no sign is a plain
        // column definition.
        std::string s = f->AddColumn ? "+" : f->RedefineColumn ? "~" : f->DropColumn ? "-" : "";
        s += f->ColumnName;
        if (!f->NewColumnName.empty()) s += ">" + f->NewColumnName;
        // Type, subtype and size, then the scale if it is not 0: type 1, subtype 0, size 10 and
        // scale 2 give ":1/0/10.2". A column with type 0, one that states no type, omits the whole
        // part.
        if (f->DataType)
          s += ":" + std::to_string(f->DataType) + "/" + std::to_string(f->SubType) + "/" + std::to_string(f->Size) +
               (f->Scale ? "." + std::to_string(f->Scale) : "");
        if (f->IfExists) s += " ifexists";
        if (f->IfNotExists) s += " ifnotexists";
        if (f->AtPosition) s += " at" + std::to_string(f->AtPosition);
        if (f->DescriptionGiven) s += " desc'" + f->Description + "'";
        // Three outcomes: nothing when the statement is silent, else "notnull" or "nullable".
        if (f->RequiredGiven) s += f->Required ? " notnull" : " nullable";
        // The flag, not the text, decides, so an empty default still shows as "default''".
        if (f->DefaultValueGiven) s += " default'" + f->DefaultValue + "'";
        if (f->MinValueGiven) s += " min'" + f->MinValue + "'";
        if (f->MaxValueGiven) s += " max'" + f->MaxValue + "'";
        if (f->CharCaseGiven) s += " case" + std::to_string(f->CharCase);
        if (f->CompressionGiven) s += " compress" + std::to_string(f->Compression);
        return s;
      }));
  add(q.CreateIndexes.Count() > 0, "indexes=" + Join(q.CreateIndexes, [](const TOVDBCreateIndex* x) {
        std::string s = x->AddIndex ? "+" : x->RedefineIndex ? "~" : x->DropIndex ? "-" : "";
        s += x->IndexName;
        if (x->Unique) s += " unique";
        if (x->NoCase) s += " nocase";
        // Unlike a column's compression, which shows even as "compress0" when given, an index
        // shows only a nonzero value.
        if (x->Compression) s += " compress" + std::to_string(x->Compression);
        if (x->NoKeyStats) s += " nokeystats";
        // The field list follows without a space, as in "+i unique[a desc,b]".
        s += Join(x->Fields, [](const TOVDBCreateIndexField* f) { return f->ColumnName + (f->Descending ? " desc" : ""); });
        return s;
      }));
  add(q.TextIndex != nullptr, "textindex=" + (q.TextIndex ? Join(q.TextIndex->Fields, [](const TOVDBCreateIndexField* f) {
                                 return f->ColumnName;
                               })
                                                        : ""));
  add(q.StopWordsGiven, "stopwords=" + JoinTexts(q.StopWords));
  add(q.SpaceCharsGiven, "spacechars=" + CharSetToText(q.SpaceChars));
  add(q.IncludeCharsGiven, "includechars=" + CharSetToText(q.IncludeChars));
  add(q.DescriptionGiven, "description=" + q.Description);
  add(q.IndexPageSizeGiven, "page=" + std::to_string(q.IndexPageSize));
  add(q.BlobBlockSizeGiven, "block=" + std::to_string(q.BlobBlockSize));
  add(q.UserMajorVersionGiven, "major=" + std::to_string(q.UserMajorVersion));
  add(q.UserMinorVersionGiven, "minor=" + std::to_string(q.UserMinorVersion));
  add(q.LastAutoInc != -1, "lastautoinc=" + std::to_string(q.LastAutoInc));
  add(q.IfExists, "ifexists");
  add(q.IfNotExists, "ifnotexists");
  add(q.NoBackup, "nobackup");
  add(q.TransactionTables != nullptr, "with=" + (q.TransactionTables ? JoinTexts(*q.TransactionTables) : ""));
  // Each sub-query's full summary sits in its own parentheses, which keeps its items apart from
  // those of the parent.
  add(q.SubQueries.Count() > 0, "subqueries=" + Join(q.SubQueries, [](const TOVDBQueryManager* s) {
        return "(" + Summary(*s) + ")";
      }));
  add(q.SetMembers.Count() > 0, "members=" + Join(q.SetMembers, [](const TOVDBQueryManager* s) {
        return "(" + Summary(*s) + ")";
      }));
  // Items are joined as they are, so a text with spaces in it runs into its neighbours; expected
  // strings have to match the whole line.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out;
}

}  // namespace ov::dbengine::test
