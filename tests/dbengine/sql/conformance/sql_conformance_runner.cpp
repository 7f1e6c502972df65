// Runs conformance files in the sqllogictest format against the engine
// statement (sql_conformance_runner.h).
//
// Records are separated by blank lines; "#" starts a comment line.
//   statement ok                     the text prepares
//   statement error <code> <text>    preparing raises engine error <code>
//                                    whose message is exactly <text>
//   mode parse | mode prepare | mode execute
//                                    the statement records after it are only
//                                    parsed, or parsed and prepared (the
//                                    default), or prepared and executed;
//                                    under standard an executed statement
//                                    that succeeds runs on the SQLite twin
//                                    too
//   table <name>                     makes a table through the cursor and
//                                    the same table in the SQLite twin
//                                    (twin.sqlite beside the tables); its
//                                    lines are "<column> <type>" (INTEGER,
//                                    SMALLINT, LARGEINT, FLOAT, BOOLEAN,
//                                    DATE, BLOB, MEMO, VARCHAR(n)),
//                                    "index <name> <column>[,<column>...]",
//                                    and "row <value>, ..." with integers,
//                                    'texts' and NULL
//   query <types> rowsort|valuesort|nosort
//                                    the SELECT executes; after its SQL a
//                                    "----" line and the expected values,
//                                    one a line: types I (integer), R
//                                    (real, three decimals) and T (text,
//                                    "(empty)" for ''), NULL as "NULL"
//   standard                         every later query also runs on the
//                                    SQLite twin (with case-sensitive LIKE)
//                                    and must give the same values there
//   plan                             the SELECT executes with its plan;
//                                    after "----" the plan's physical
//                                    lines, numbers masked as "#" and an
//                                    empty line written as "."
//   hash-threshold <n>               a query with more than n values
//                                    expects "<k> values hashing to
//                                    <md5>" (each value and a line feed)
//   params                           the statement or query record that
//                                    follows it (blank line or not)
//                                    names its parameters (":name") and
//                                    they take these values, one a line:
//                                    "<name> <type> <value>", types named
//                                    as after "::" (VARCHAR, MEMO, BLOB,
//                                    INTEGER, SMALLINT, LARGEINT, FLOAT,
//                                    MONEY, BOOLEAN, DATE, TIME,
//                                    TIMESTAMP); values 'texts', numbers
//                                    (days for dates and times), TRUE or
//                                    FALSE, and NULL. The runner's binder
//                                    makes the buffers; a binder's refusal
//                                    that is no engine error reads as its
//                                    message alone. The twin binds the
//                                    same values by name
// MEMO and BLOB values read as texts. The SQL follows on the next lines, up
// to the blank line. halt is understood; any other record fails the file,
// so that nothing is skipped unseen. Each record runs on a new statement of a
// database in a new folder, with the data extension ".ovdata"; the folder
// reads "DB" in error texts.
#include "tests/dbengine/sql/conformance/sql_conformance_runner.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "tests/dbengine/sql/statement_test_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine::test {
namespace {

struct Record {
  int line = 0;
  std::vector<std::string> head;  // words of the first line
  std::string firstLine;
  std::vector<std::string> body;
  std::string sql;
  std::vector<std::string> expected;  // after a "----" line
  bool separated = false;
};

std::vector<Record> ReadRecords(std::istream& in) {
  std::vector<Record> records;
  Record current;
  std::string line;
  int number = 0;
  auto flush = [&] {
    if (!current.firstLine.empty()) records.push_back(current);
    current = Record{};
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    // A "params" record ends at the statement or query it stands before.
    if (!current.firstLine.empty() && current.head[0] == "params" &&
        (line.rfind("statement ", 0) == 0 || line.rfind("query ", 0) == 0))
      flush();
    if (current.firstLine.empty()) {
      current.line = number;
      current.firstLine = line;
      std::istringstream words(line);
      for (std::string w; words >> w;) current.head.push_back(w);
    } else if (current.separated) {
      current.expected.push_back(line);
    } else if (line == "----") {
      current.separated = true;
    } else {
      current.body.push_back(line);
      current.sql += (current.sql.empty() ? "" : "\n") + line;
    }
  }
  flush();
  return records;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  const size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> SplitValues(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(Trim(cur));
  return out;
}

struct TType {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint16_t Size = 0;
};

bool TypeOf(std::string word, TType& t) {
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word.rfind("VARCHAR(", 0) == 0) {
    t = {FIELD_STRING, 0, static_cast<uint16_t>(std::stoi(word.substr(8)))};
    return true;
  }
  const struct {
    const char* Word;
    TType Type;
  } kTypes[] = {{"INTEGER", {FIELD_INTEGER, 0, 0}},  {"SMALLINT", {FIELD_SMALLINT, 0, 0}},
                {"LARGEINT", {FIELD_LARGEINT, 0, 0}}, {"FLOAT", {FIELD_FLOAT, 0, 0}},
                {"BOOLEAN", {FIELD_BOOLEAN, 0, 0}},   {"DATE", {FIELD_DATE, 0, 0}},
                {"BLOB", {FIELD_BLOB, 0, 0}},         {"MEMO", {FIELD_BLOB, SUBTYPE_MEMO, 0}}};
  for (const auto& k : kTypes)
    if (word == k.Word) {
      t = k.Type;
      return true;
    }
  return false;
}

// A value as the files write it.
std::string Render(char type, bool isNull, double number, const std::string& text) {
  if (isNull) return "NULL";
  char out[64];
  switch (type) {
    case 'I': std::snprintf(out, sizeof out, "%lld", static_cast<long long>(number)); return out;
    case 'R': std::snprintf(out, sizeof out, "%.3f", number); return out;
    default: return text.empty() ? "(empty)" : text;
  }
}

// The engine, a session and a database in a folder of its own, with the
// SQLite twin of every table made there.
class TWorkplace {
 public:
  TWorkplace() {
    engine_.Settings.TableDataExtension = ".ovdata";
    engine_.Startup("conformance.lck");
    session_ = engine_.CreateSession();
    db_ = session_->OpenDatabase("", dir_.path(), false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
    sqlite3_open((dir_.path() + "/twin.sqlite").c_str(), &twin_);
  }
  ~TWorkplace() {
    sqlite3_close(twin_);
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
    engine_.Shutdown();
  }
  TOVDBStatementHost& Host() { return *host_; }
  // The text with the database's folder written as "DB".
  std::string Placed(std::string text) const {
    for (size_t at; (at = text.find(dir_.path())) != std::string::npos;) text.replace(at, dir_.path().size(), "DB");
    return text;
  }

  // The same statement on the twin: "" or SQLite's message.
  std::string TwinExecute(const std::string& sql, const std::vector<TParamRecordValue>* params = nullptr) {
    if (params) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(twin_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(twin_);
      std::string wrong = TwinBind(st, *params);
      if (wrong.empty() && sqlite3_step(st) != SQLITE_DONE) wrong = sqlite3_errmsg(twin_);
      sqlite3_finalize(st);
      return wrong;
    }
    char* error = nullptr;
    if (sqlite3_exec(twin_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    std::string text = error ? error : "failed";
    sqlite3_free(error);
    return text;
  }

  // "" or what is wrong with the record.
  std::string MakeTable(const Record& r) {
    if (r.head.size() != 2) return "table wants one name";
    TOVDBCursorTableDefinition d;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
    std::string twin = "CREATE TABLE " + r.head[1] + " (";
    uint16_t number = 1;
    for (const std::string& line : r.body) {
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      if (first == "row") {
        rows.push_back(SplitValues(line.substr(4)));
        continue;
      }
      if (first == "index") {
        std::string columns;
        words >> columns;
        TOVDBIndexDescriptor& x = d.Indexes[static_cast<size_t>(++d.SecondaryIndexCount)];
        SetIndexName(x, second);
        for (const std::string& part : SplitValues(columns)) {
          int16_t at = 0;
          for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == part) at = static_cast<int16_t>(k + 1);
          if (!at) return "index on an unknown column " + part;
          x.KeyFields[x.KeyFieldCount++] = at;
        }
        continue;
      }
      TType t;
      if (!TypeOf(second, t)) return "unknown type " + second;
      TOVDBFieldInfo f;
      std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
      f.FieldNumber = number++;
      SetShortText(f.Name, 60, first);
      f.DataType = t.Type;
      f.SubType = t.SubType;
      f.Size = t.Size;
      SetFieldPhysicalSize(f);
      d.Columns.push_back(f);
      twin += (names.empty() ? "" : ", ") + first + " " + second;
      names.push_back(first);
    }
    TOVDBCursor c(*db_);
    c.SetTableName(r.head[1]);
    c.Exclusive = true;
    c.CreateTable(d, true, true);
    Exec(twin + ")");
    for (const auto& values : rows) {
      if (values.size() != names.size()) return "a row of another width";
      std::vector<uint8_t> buffer(c.GetRecordSize());
      c.InitRecord(buffer.data());
      std::string insert = "INSERT INTO " + r.head[1] + " VALUES (";
      for (size_t k = 0; k < values.size(); ++k) {
        const std::string& v = values[k];
        const int n = static_cast<int>(k + 1);
        insert += (k ? ", " : "") + v;
        const TOVDBFieldInfo& f = c.GetFieldDefinition(n);
        if (v == "NULL") continue;
        if (f.DataType == FIELD_BLOB) {
          const std::string text = v.substr(1, v.size() - 2);
          c.OpenBlob(n, buffer.data(), false, true, 2);
          c.WriteBlob(n, buffer.data(), false, 0, static_cast<int32_t>(text.size()), text.data());
        } else if (v.front() == '\'') {
          const std::string text = v.substr(1, v.size() - 2);
          c.PutField(n, buffer.data(), false, false, text.c_str());
        } else if (f.DataType == FIELD_FLOAT) {
          const double x = std::stod(v);
          c.PutField(n, buffer.data(), false, false, &x);
        } else if (f.DataType == FIELD_LARGEINT) {
          const int64_t x = std::stoll(v);
          c.PutField(n, buffer.data(), false, false, &x);
        } else if (f.DataType == FIELD_SMALLINT || f.DataType == FIELD_BOOLEAN) {
          const int16_t x = static_cast<int16_t>(std::stoi(v));
          c.PutField(n, buffer.data(), false, false, &x);
        } else {
          const int32_t x = std::stoi(v);
          c.PutField(n, buffer.data(), false, false, &x);
        }
      }
      c.AppendRecord(buffer.data());
      Exec(insert + ")");
    }
    c.Close(false);
    return "";
  }

  // The statement's rows, rendered by Types, or an error text; the plan
  // text when Plan is given.
  std::string Query(const std::string& sql, const std::string& types, std::vector<std::vector<std::string>>& rows,
                    std::string* plan = nullptr, const TBoundStatement* bound = nullptr) {
    TOVDBStatementManager statement(*host_);
    TOVDBCursor* c = nullptr;
    const std::string wrong = Execute(statement, sql, c, plan, bound);
    if (!wrong.empty()) return wrong;
    if (!c) return "no result";
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(record.data()) == 0) {
      std::vector<std::string> row;
      for (int n = 1; n <= c->GetFieldCount(); ++n) {
        const TOVDBFieldInfo& f = c->GetFieldDefinition(n);
        if (f.Hidden) continue;
        const char type = row.size() < types.size() ? types[row.size()] : 'T';
        std::vector<uint8_t> v(std::max<size_t>(f.StoredSize, 8) + 1, 0);
        bool isNull = false;
        c->GetField(n, record.data(), isNull, v.data());
        double number = 0;
        std::string text;
        switch (f.DataType) {
          case FIELD_STRING: text = reinterpret_cast<const char*>(v.data()); break;
          case FIELD_BLOB:
            if (!isNull) {
              text.assign(static_cast<size_t>(c->OpenBlob(n, record.data(), false, false, 1)), '\0');
              if (!text.empty()) c->ReadBlob(n, record.data(), false, 0, static_cast<int32_t>(text.size()), text.data());
              c->FreeBlob(n, record.data(), false);
            }
            break;
          case FIELD_FLOAT: std::memcpy(&number, v.data(), 8); break;
          case FIELD_LARGEINT: {
            int64_t x = 0;
            std::memcpy(&x, v.data(), 8);
            number = static_cast<double>(x);
            break;
          }
          case FIELD_SMALLINT:
          case FIELD_BOOLEAN: {
            int16_t x = 0;
            std::memcpy(&x, v.data(), 2);
            number = x;
            break;
          }
          default: {
            int32_t x = 0;
            std::memcpy(&x, v.data(), 4);
            number = x;
          }
        }
        if (f.DataType != FIELD_STRING && f.DataType != FIELD_BLOB) {
          char out[64];
          std::snprintf(out, sizeof out, "%.15g", number);
          text = out;
        }
        row.push_back(Render(type, isNull, number, text));
      }
      rows.push_back(row);
    }
    return "";
  }

  // The same on the SQLite twin.
  std::string TwinQuery(const std::string& sql, const std::string& types, std::vector<std::vector<std::string>>& rows,
                        const std::vector<TParamRecordValue>* params = nullptr) {
    Exec("PRAGMA case_sensitive_like=ON");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(twin_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(twin_);
    if (params) {
      const std::string wrong = TwinBind(st, *params);
      if (!wrong.empty()) {
        sqlite3_finalize(st);
        return wrong;
      }
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int k = 0; k < sqlite3_column_count(st); ++k) {
        const char type = static_cast<size_t>(k) < types.size() ? types[static_cast<size_t>(k)] : 'T';
        const bool isNull = sqlite3_column_type(st, k) == SQLITE_NULL;
        const unsigned char* t = sqlite3_column_text(st, k);
        row.push_back(Render(type, isNull, sqlite3_column_double(st, k), t ? reinterpret_cast<const char*>(t) : ""));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return "";
  }

 private:
  static std::string Execute(TOVDBStatementManager& statement, const std::string& sql, TOVDBCursor*& result,
                             std::string* plan = nullptr, const TBoundStatement* bound = nullptr) {
    statement.SetMaxRowCount(-1);
    try {
      statement.Prepare(bound ? bound->Text : sql, 1, 1);
      const std::string text =
          bound ? statement.Execute(result, bound->Count, bound->Descriptors.data(), bound->Capacity, bound->Buffer,
                                    bound->Blobs, plan != nullptr)
                : statement.Execute(result, 0, nullptr, 0, {}, {}, plan != nullptr);
      if (plan) *plan = text;
    } catch (const EOVDBEngineError& e) {
      return test::EngineErrorLine(e);
    }
    return "";
  }
  // Each value by its name; "" or what SQLite or the record got wrong.
  std::string TwinBind(sqlite3_stmt* st, const std::vector<TParamRecordValue>& params) {
    for (const TParamRecordValue& p : params) {
      const int at = sqlite3_bind_parameter_index(st, (":" + p.Name).c_str());
      if (at == 0) return "the twin has no parameter " + p.Name;
      int rc = SQLITE_OK;
      const bool quoted = p.Value.size() >= 2 && p.Value.front() == '\'' && p.Value.back() == '\'';
      const std::string text = quoted ? p.Value.substr(1, p.Value.size() - 2) : p.Value;
      if (p.Value == "NULL")
        rc = sqlite3_bind_null(st, at);
      else if (p.Type == "BLOB")
        rc = sqlite3_bind_blob(st, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      else if (quoted)
        rc = sqlite3_bind_text(st, at, text.c_str(), -1, SQLITE_TRANSIENT);
      else if (p.Value == "TRUE" || p.Value == "FALSE")
        rc = sqlite3_bind_int(st, at, p.Value == "TRUE");
      else if (p.Type == "FLOAT" || p.Type == "MONEY" || p.Value.find('.') != std::string::npos)
        rc = sqlite3_bind_double(st, at, std::stod(p.Value));
      else
        rc = sqlite3_bind_int64(st, at, std::stoll(p.Value));
      if (rc != SQLITE_OK) return sqlite3_errmsg(twin_);
    }
    return "";
  }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(twin_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::cerr << "twin: " << (error ? error : "") << " in " << sql << "\n";
      sqlite3_free(error);
    }
  }

  TOVDBEngineManager engine_;
  ov::test::TempDir dir_;
  TOVDBSessionManager* session_ = nullptr;
  TOVDBDatabaseManager* db_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  sqlite3* twin_ = nullptr;
};

// The values in the record's order: rows sorted as texts for rowsort, all
// values sorted for valuesort.
std::vector<std::string> Flatten(std::vector<std::vector<std::string>> rows, const std::string& sort) {
  if (sort == "rowsort") std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  if (sort == "valuesort") std::sort(values.begin(), values.end());
  return values;
}

// More than Threshold values become their count and digest.
std::vector<std::string> Hashed(const std::vector<std::string>& values, size_t threshold) {
  if (threshold == 0 || values.size() <= threshold) return values;
  std::string all;
  for (const std::string& v : values) all += v + "\n";
  const TOVDBDigest d = Md5OfText(all);
  std::string hex;
  char two[3];
  for (uint8_t b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return {std::to_string(values.size()) + " values hashing to " + hex};
}

// The plan's physical lines with every number masked.
std::vector<std::string> MaskedPlan(const std::string& plan) {
  std::vector<std::string> lines;
  std::string line;
  const auto flush = [&] {
    std::string masked;
    for (size_t i = 0; i < line.size();) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
        masked += line[i++];
        continue;
      }
      while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) ||
                                 (line[i] == '.' && i + 1 < line.size() &&
                                  std::isdigit(static_cast<unsigned char>(line[i + 1])))))
        ++i;
      if (i + 1 < line.size() && line[i] == 'E' && (line[i + 1] == '-' || line[i + 1] == '+')) {
        i += 2;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
      }
      masked += '#';
    }
    while (!masked.empty() && masked.back() == ' ') masked.pop_back();
    lines.push_back(masked.empty() ? "." : masked);
    line.clear();
  };
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan.compare(i, 2, "\r\n") == 0) {
      flush();
      ++i;
    } else {
      line += plan[i];
    }
  }
  flush();
  return lines;
}

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += "\n    " + v;
  return out;
}

std::string PrepareError(TOVDBStatementManager& statement, const std::string& sql) {
  try {
    statement.Prepare(sql, 1, 1);
    return "";
  } catch (const EOVDBEngineError& e) {
    return test::EngineErrorLine(e);
  }
}

std::string ExecuteError(TOVDBStatementManager& statement, const std::string& sql,
                         const TBoundStatement* bound = nullptr) {
  try {
    statement.Prepare(bound ? bound->Text : sql, 1, 1);
    TOVDBCursor* c = nullptr;
    if (bound)
      statement.Execute(c, bound->Count, bound->Descriptors.data(), bound->Capacity, bound->Buffer, bound->Blobs,
                        false);
    else
      statement.Execute(c, 0, nullptr, 0, {}, {}, false);
    return "";
  } catch (const EOVDBEngineError& e) {
    return test::EngineErrorLine(e);
  }
}

// The lines of a "params" record; "" or what is wrong with one.
std::string ReadParams(const Record& r, std::vector<TParamRecordValue>& out) {
  out.clear();
  if (r.head.size() != 1) return "params takes no words";
  for (const std::string& line : r.body) {
    std::istringstream words(line);
    TParamRecordValue v;
    words >> v.Name >> v.Type;
    std::getline(words >> std::ws, v.Value);
    if (v.Name.empty() || v.Type.empty() || v.Value.empty()) return "a parameter wants a name, a type and a value";
    out.push_back(v);
  }
  return "";
}

}  // namespace

int RunConformanceFiles(int argc, char** argv, TParamBinder* binder) {
  int failures = 0, run = 0;
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a]);
    if (!in) {
      std::cerr << argv[a] << ": cannot read\n";
      return 2;
    }
    TWorkplace place;
    bool parseOnly = false;
    bool execute = false;
    bool standard = false;
    size_t threshold = 0;
    // The values of the last "params" record, for the record after it.
    std::vector<TParamRecordValue> params;
    bool hasParams = false;
    for (const Record& r : ReadRecords(in)) {
      const std::string where = std::string(argv[a]) + ":" + std::to_string(r.line);
      if (r.head[0] == "params") {
        const std::string wrong = !binder ? "parameters are bound by the query component's runner" : ReadParams(r, params);
        if (!wrong.empty()) {
          std::cerr << where << ": " << wrong << "\n";
          ++failures;
          continue;
        }
        hasParams = true;
        continue;
      }
      // This record's parameters, bound; a refusal is this record's result.
      const bool withParams = std::exchange(hasParams, false);
      TBoundStatement bound;
      std::string bindError;
      if (withParams) bindError = binder->Bind(r.sql, params, bound);
      const TBoundStatement* boundStatement = withParams && bindError.empty() ? &bound : nullptr;
      const std::vector<TParamRecordValue>* twinParams = withParams ? &params : nullptr;
      if (withParams && r.head[0] != "statement" && r.head[0] != "query") {
        std::cerr << where << ": parameters stand before a statement or a query\n";
        ++failures;
        continue;
      }
      if (r.head[0] == "hash-threshold" && r.head.size() == 2) {
        threshold = static_cast<size_t>(std::stoul(r.head[1]));
        continue;
      }
      if (r.head[0] == "plan" && r.head.size() == 1) {
        ++run;
        std::vector<std::vector<std::string>> rows;
        std::string plan;
        const std::string wrong = place.Query(r.sql, "", rows, &plan);
        const std::vector<std::string> got = MaskedPlan(plan);
        if (!wrong.empty() || got != r.expected) {
          std::cerr << where << ": " << r.sql << "\n  expected:" << Joined(r.expected) << "\n  got:     "
                    << (wrong.empty() ? Joined(got) : wrong) << "\n";
          ++failures;
        }
        continue;
      }
      if (r.head[0] == "halt") break;
      if (r.head[0] == "mode" && r.head.size() == 2 &&
          (r.head[1] == "parse" || r.head[1] == "prepare" || r.head[1] == "execute")) {
        parseOnly = r.head[1] == "parse";
        execute = r.head[1] == "execute";
        continue;
      }
      if (r.head[0] == "table") {
        const std::string wrong = place.MakeTable(r);
        if (!wrong.empty()) {
          std::cerr << where << ": " << wrong << "\n";
          ++failures;
        }
        continue;
      }
      if (r.head[0] == "standard") {
        standard = true;
        continue;
      }
      if (r.head[0] == "query" && r.head.size() == 3 &&
          (r.head[2] == "rowsort" || r.head[2] == "valuesort" || r.head[2] == "nosort")) {
        ++run;
        std::vector<std::vector<std::string>> rows;
        const std::string wrong =
            !bindError.empty() ? bindError : place.Query(r.sql, r.head[1], rows, nullptr, boundStatement);
        const std::vector<std::string> got = Hashed(Flatten(rows, r.head[2]), threshold);
        if (!wrong.empty() || got != r.expected) {
          std::cerr << where << ": " << r.sql << "\n  expected:" << Joined(r.expected) << "\n  got:     "
                    << (wrong.empty() ? Joined(got) : wrong) << "\n";
          ++failures;
        }
        if (standard) {
          std::vector<std::vector<std::string>> twinRows;
          const std::string twinWrong = place.TwinQuery(r.sql, r.head[1], twinRows, twinParams);
          const std::vector<std::string> twin = Hashed(Flatten(twinRows, r.head[2]), threshold);
          if (!twinWrong.empty() || twin != got) {
            std::cerr << where << ": " << r.sql << "\n  SQLite: " << (twinWrong.empty() ? Joined(twin) : twinWrong)
                      << "\n  engine:" << Joined(got) << "\n";
            ++failures;
          }
        }
        continue;
      }
      if (r.head[0] != "statement" || r.head.size() < 2 || (r.head[1] != "ok" && r.head[1] != "error")) {
        std::cerr << where << ": unsupported record: " << r.firstLine << "\n";
        ++failures;
        continue;
      }
      ++run;
      TOVDBStatementManager statement(place.Host());
      statement.SetMaxRowCount(-1);
      const std::string& text = boundStatement ? boundStatement->Text : r.sql;
      const std::string got = place.Placed(!bindError.empty() ? bindError
                                           : parseOnly          ? test::PrepareError(statement, text)
                                           : execute            ? ExecuteError(statement, text, boundStatement)
                                                                : PrepareError(statement, text));
      std::string expected;
      if (r.head[1] == "error") {
        const size_t at = r.firstLine.find("error") + 6;
        expected = at < r.firstLine.size() ? r.firstLine.substr(at) : "";
      }
      if (got != expected) {
        std::cerr << where << ": " << r.sql << "\n  expected: " << (expected.empty() ? "ok" : expected)
                  << "\n  got:      " << (got.empty() ? "ok" : got) << "\n";
        ++failures;
      }
      if (execute && standard && r.head[1] == "ok") {
        const std::string twin = place.TwinExecute(r.sql, twinParams);
        if (!twin.empty()) {
          std::cerr << where << ": " << r.sql << "\n  SQLite: " << twin << "\n";
          ++failures;
        }
      }
    }
  }
  std::printf("%d records, %d failed\n", run, failures);
  return failures ? 1 : 0;
}

}  // namespace ov::dbengine::test
