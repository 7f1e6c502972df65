// Execution of prepared statements on a session's database: parameters
// bound per execution, WHERE parts placed as filters or per-row conditions,
// live and canned results, the single grouped row of aggregates, INTO, the
// transaction statements, the plan with its masked text, the SQL trigger
// and an abort through the progress callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

using test::kItems;

class QueryExecutionTest : public test::QueryFixture {
 protected:
  // Integer parameters, laid out as the query component lays them out.
  std::string Run(const std::vector<int32_t>& params = {}, bool plan = false) {
    return RunOn(*statement_, params, plan);
  }
  std::string RunOn(TOVDBStatementManager& statement, const std::vector<int32_t>& params, bool plan = false) {
    return RunNullable(statement, std::vector<std::optional<int32_t>>(params.begin(), params.end()), plan);
  }
  // A missing value is bound as NULL.
  std::string RunNullable(TOVDBStatementManager& statement, const std::vector<std::optional<int32_t>>& params,
                          bool plan = false) {
    std::vector<TOVDBFieldDescriptor> d(params.size());
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < params.size(); ++i) {
      d[i] = TOVDBFieldDescriptor{};
      d[i].FieldNumber = static_cast<uint16_t>(i + 1);
      d[i].DataType = FIELD_INTEGER;
      d[i].Size = 4;
      d[i].Offset = static_cast<uint16_t>(buffer.size());
      buffer.push_back(params[i] ? 1 : 0);
      const int32_t v = params[i].value_or(0);
      buffer.resize(buffer.size() + 4);
      std::memcpy(buffer.data() + d[i].Offset + 1, &v, 4);
    }
    result_ = nullptr;
    return statement.Execute(result_, static_cast<uint16_t>(params.size()), d.data(), 1023, buffer, {}, plan);
  }

  // The result rows, each as its columns' texts joined by "|" ("-" for
  // NULL), in the cursor's order.
  std::vector<std::string> Rows() { return RowLines(result_); }

  // A row of items appended through a cursor of its own (Price NULL when
  // not given).
  void AddItem(int32_t qty, std::optional<int32_t> price, const char* name) {
    TOVDBCursor c(*db_);
    c.SetTableName("items");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.InitRecord(b.data());
    c.PutField(1, b.data(), false, false, &qty);
    if (price) c.PutField(2, b.data(), false, false, &*price);
    c.PutField(3, b.data(), false, false, name);
    c.AppendRecord(b.data());
    c.Close(false);
  }

  // The two integers of a result of one row (a count and a sum); zeros,
  // and a failure, for any other result.
  std::pair<int64_t, int64_t> CountAndSum() {
    const std::vector<std::string> rows = Rows();
    const size_t bar = rows.size() == 1 ? rows[0].find('|') : std::string::npos;
    if (bar == std::string::npos) {
      ADD_FAILURE() << "not one row of two values";
      return {0, 0};
    }
    return {std::stoll(rows[0].substr(0, bar)), std::stoll(rows[0].substr(bar + 1))};
  }

  // A table of k = 1..Rows and x = 10 k, k indexed when asked.
  void MakeKeyTable(const std::string& name, int rows, bool indexed) {
    MakeTable(name, {{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}},
              indexed ? std::vector<TIndex>{{"ByK", {1}}} : std::vector<TIndex>{},
              [&](TOVDBCursor& c, uint8_t* b, int row) {
                if (row >= rows) return false;
                const int32_t k = row + 1, x = k * 10;
                c.PutField(1, b, false, false, &k);
                c.PutField(2, b, false, false, &x);
                return true;
              });
  }

  std::string ExecutionError(const std::vector<int32_t>& params = {}) {
    try {
      Run(params);
      return "";
    } catch (const EOVDBEngineError& e) {
      return e.ErrorText();
    }
  }

  // The plan with its wrapped lines joined again.
  static std::string Unwrapped(const std::string& plan) {
    std::string out;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan.compare(i, 2, "\r\n") == 0 && i > 0 && plan[i - 1] == ' ') {
        ++i;
        continue;
      }
      out += plan[i];
    }
    return out;
  }

  // The files in the session's private folder but its own lock file, sorted.
  std::vector<std::string> PrivateFiles() const {
    const std::string dir = session_->GetSessionPrivateDir();
    std::vector<std::string> names;
    if (std::filesystem::exists(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() != ".lck") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TOVDBCursor* result_ = nullptr;
};

using RowList = std::vector<std::string>;

// Another cursor adds a record of two integer columns to TABLE.
void AddKeyRecord(TOVDBDatabaseManager& db, const char* table, int32_t key, int32_t value) {
  TOVDBCursor c(db);
  c.SetTableName(table);
  c.Open();
  std::vector<uint8_t> b(c.GetRecordSize());
  c.InitRecord(b.data());
  c.PutField(1, b.data(), false, false, &key);
  c.PutField(2, b.data(), false, false, &value);
  c.AppendRecord(b.data());
  c.Close(false);
}

// Another cursor sets the second column of the first record of TABLE whose
// first column is KEY; whether it found one.
bool SetValueOfKey(TOVDBDatabaseManager& db, const char* table, int32_t key, int32_t value) {
  TOVDBCursor c(db);
  c.SetTableName(table);
  c.Open();
  std::vector<uint8_t> b(c.GetRecordSize());
  bool found = false;
  c.SetToBegin();
  while (!found && c.GetNextRecord(b.data()) == 0) {
    bool isNull = false;
    int32_t k = 0;
    c.GetField(1, b.data(), isNull, &k);
    if (isNull || k != key) continue;
    c.GetCurrentRecord(b.data(), true);
    c.PutField(2, b.data(), false, false, &value);
    c.ModifyRecord(b.data());
    found = true;
  }
  c.Close(false);
  return found;
}

TEST_F(QueryExecutionTest, ACannedSelectTakesNewParametersAndIsEmptiedBeforeEachExecution) {
  Prepare("SELECT Name, Qty FROM items WHERE Qty > ? AND Price < ? ORDER BY Name", false);
  ASSERT_EQ(statement_->ParamCount, 2);
  ASSERT_FALSE(statement_->ResultIsLive);
  Run({1, 10});
  EXPECT_EQ(Rows(), (RowList{"cup|2", "lamp|7", "pen|4"}));
  EXPECT_EQ(statement_->RowsAffected, 3);
  Run({3, 10});
  EXPECT_EQ(Rows(), (RowList{"lamp|7", "pen|4"}));
  EXPECT_EQ(statement_->RowsAffected, 2);
  // A computed column and a WHERE without an index.
  Prepare("SELECT Name, Qty * Price AS Total FROM items WHERE Name LIKE '%e%' ORDER BY Total DESC", false);
  Run();
  EXPECT_EQ(Rows(), (RowList{"desk|40", "pen|16"}));
}

// A second session of the engine with a database of its own on DIR,
// running statements there.
class TOtherSession {
 public:
  TOtherSession(TOVDBEngineManager& engine, const std::string& dir)
      : engine_(engine), session_(engine.CreateSession()), db_(session_->OpenDatabase("", dir, false, false, false)),
        host_(std::make_unique<TOVDBCursorStatementHost>(*db_)) {}
  ~TOtherSession() {
    host_.reset();
    session_->CloseDatabase(db_, false);
    engine_.RemoveSession(session_);
  }
  void Run(const char* sql) {
    TOVDBStatementManager s(*host_);
    s.SetMaxRowCount(-1);
    s.Prepare(sql, 1, 1);
    TOVDBCursor* c = nullptr;
    s.Execute(c, 0, nullptr, 0, {}, {}, false);
  }

 private:
  TOVDBEngineManager& engine_;
  TOVDBSessionManager* session_;
  TOVDBDatabaseManager* db_;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
};

// A lookup prepared once and executed again sees what another session,
// through a database of its own, changed between the executions.
TEST_F(QueryExecutionTest, AnotherSessionsChangesAreSeenByTheNextExecution) {
  TOtherSession other(engine_, tmp_.path());
  const auto change = [&](const char* sql) { other.Run(sql); };
  Prepare("SELECT Name, Price FROM items WHERE Qty = ?", false);
  struct Case {
    const char* what;
    std::vector<const char*> sql;
    int32_t qty;
    RowList before, after;
  } cases[] = {
      {"a change", {"UPDATE items SET Price = 30 WHERE Qty = 7"}, 7, {"lamp|3"}, {"lamp|30"}},
      {"an append", {"INSERT INTO items (Qty, Price, Name) VALUES (9, 1, 'vase')"}, 9, {}, {"vase|1"}},
      {"a delete", {"DELETE FROM items WHERE Qty = 2"}, 2, {"cup|5"}, {}},
      {"a transaction's commit",
       {"START TRANSACTION", "UPDATE items SET Price = 41 WHERE Qty = 1", "COMMIT"},
       1,
       {"desk|40"},
       {"desk|41"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run({c.qty});
    EXPECT_EQ(Rows(), c.before);
    Run({c.qty});
    EXPECT_EQ(Rows(), c.before) << "unchanged";
    for (const char* sql : c.sql) change(sql);
    Run({c.qty});
    EXPECT_EQ(Rows(), c.after);
  }
}

// A keyed join prepared once and executed again sees what another session
// changed, added or deleted in its right table between the executions.
// The right table's key indexed, and without an index (its records then
// come from the values of one scan, kept while the table is unchanged).
TEST_F(QueryExecutionTest, AKeyedJoinSeesAnotherSessionsChangesAtItsNextExecution) {
  MakeTable("lj", {{"g", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= 12) return false;
    const int32_t g = row % 4;
    c.PutField(1, b, false, false, &g);
    return true;
  });
  TOtherSession other(engine_, tmp_.path());
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "no index");
    const std::string rj = indexed ? "rji" : "rju";
    const auto named = [&](const char* sql) { return std::regex_replace(sql, std::regex("rj"), rj); };
    MakeKeyTable(rj, 3, indexed);
    Prepare(named("SELECT SUM(rj.x), COUNT(*) FROM lj INNER JOIN rj ON lj.g = rj.k"), false);
    struct Case {
      const char* sql;
      const char* rows;  // each of keys 0 to 3 three times
    } cases[] = {
        {nullptr, "180|9"},
        {"UPDATE rj SET x = 50 WHERE k = 2", "270|9"},
        {"INSERT INTO rj (k, x) VALUES (0, 7)", "291|12"},
        {"INSERT INTO rj (k, x) VALUES (3, 1)", "294|15"},
        {"DELETE FROM rj WHERE k = 1", "264|12"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql ? c.sql : "as made");
      if (c.sql) other.Run(named(c.sql).c_str());
      const int64_t before = statement_->QueryManager()->JoinKeySearches;
      Run();
      EXPECT_GT(statement_->QueryManager()->JoinKeySearches, before);
      EXPECT_EQ(Rows(), RowList{c.rows});
      Run();
      EXPECT_EQ(Rows(), RowList{c.rows}) << "unchanged";
    }
  }
}

// COUNT(*) statements made, run and freed one after another and side by
// side: each has its own one-row result, right after every execution and
// after another session's append between executions; a fill that fails
// leaves the statement ready for the next execution, and freed statements
// leave no file in the private folder, also when a new statement takes a
// freed one's name.
TEST_F(QueryExecutionTest, CountStatementsKeepTheirOwnResultsAndLeaveNoFiles) {
  TOVDBSessionManager* other = engine_.CreateSession();
  TOVDBDatabaseManager* otherDb = other->OpenDatabase("", tmp_.path(), false, false, false);
  int32_t nextPrice = 100;
  const auto append = [&](int32_t qty) {
    TOVDBCursor c(*otherDb);
    c.SetTableName("items");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.InitRecord(b.data());
    const int32_t price = nextPrice++;
    c.PutField(1, b.data(), false, false, &qty);
    c.PutField(2, b.data(), false, false, &price);
    c.PutField(3, b.data(), false, false, "new");
    c.AppendRecord(b.data());
    c.Close(false);
  };
  // The rows of items as the model knows them: (Qty, Price).
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (const test::TItem& it : kItems) rows.emplace_back(it.Qty, it.Price);
  const auto expected = [&](bool byPrice, int32_t bound) {
    return std::to_string(std::count_if(rows.begin(), rows.end(), [&](const auto& r) {
      return byPrice ? r.second > bound : r.first < bound;
    }));
  };
  struct TCounter {
    std::unique_ptr<TOVDBStatementManager> Statement;
    bool ByPrice;  // the unindexed column, else the indexed one
  };
  const auto make = [&](bool byPrice) {
    TCounter c{std::make_unique<TOVDBStatementManager>(*host_), byPrice};
    c.Statement->SetMaxRowCount(-1);
    c.Statement->RequestLive = false;
    c.Statement->Prepare(byPrice ? "SELECT COUNT(*) FROM items WHERE Price > ?"
                                 : "SELECT COUNT(*) FROM items WHERE Qty < ?",
                         1, 1);
    return c;
  };
  const auto check = [&](TCounter& c, int32_t bound) {
    SCOPED_TRACE(std::string(c.ByPrice ? "Price > " : "Qty < ") + std::to_string(bound));
    RunOn(*c.Statement, {bound});
    ASSERT_NE(result_, nullptr);
    EXPECT_EQ(result_, c.Statement->GetResultCursor());
    EXPECT_EQ(result_->GetTotalRecordCount(), 1);
    EXPECT_EQ(Rows(), RowList{expected(c.ByPrice, bound)});
  };
  const std::vector<std::string> before = PrivateFiles();
  {
    TCounter a = make(true), b = make(false);
    for (const int32_t bound : {4, 0, 50}) {
      check(a, bound);
      check(b, bound);
    }
    append(3);
    rows.emplace_back(3, nextPrice - 1);
    check(a, 4);
    check(b, 4);
    check(a, 4);  // a re-execution after the other statement's
    // A new statement of the same shape while b is alive takes a's name.
    a.Statement.reset();
    TCounter c = make(true);
    check(c, 4);
    check(b, 10);
    append(1);
    rows.emplace_back(1, nextPrice - 1);
    check(c, 99);
    check(b, 2);
    // A fill that fails raises the error; the next execution counts again.
    bool fail = true;
    engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void*, void*, int32_t,
                                      TOVDBCursor* cursor, TOVDBDatabaseManager*) {
      if (fail && kind == TRIGGER_BEFORE_INSERT && cursor && cursor->ResultTable)
        GetEngineManager()->RaiseError(OVDB_WRITEERR, "query");
    };
    EXPECT_EQ(::ov::test::ErrorOf([&] { RunOn(*c.Statement, {4}); }), OVDB_WRITEERR);
    fail = false;
    check(c, 4);
    check(b, 4);
    engine_.Hooks.RecordTrigger = nullptr;
    EXPECT_NE(PrivateFiles(), before);
  }
  EXPECT_EQ(PrivateFiles(), before);
  other->CloseDatabase(otherDb, false);
  engine_.RemoveSession(other);
}

// A table several times the data cache, counted again and again by one
// statement: the counts keep what fits of the table in the cache's free
// room, and each count still sees what changed since the last: another
// session's change of a record the cache kept, of one it did not, and rows
// added since. Within the cache's memory throughout.
TEST_F(QueryExecutionTest, RepeatedCountsOfATableLargerThanTheCacheSeeEveryChange) {
  const auto value = [](int32_t k) { return k * 37 % 1000; };
  int32_t rows = 0;
  int32_t perWindow = 0;
  // Wide records, so that a few hundred fill several read windows.
  MakeTable("big", {{"K", FIELD_INTEGER, 0}, {"V", FIELD_INTEGER, 0}, {"Pad", FIELD_STRING, 400}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
    perWindow = 65536 / c.GetRecordSize();
    rows = 3 * perWindow + 77;
    if (row >= rows) return false;
    const int32_t k = row + 1, v = value(k);
    c.PutField(1, b, false, false, &k);
    c.PutField(2, b, false, false, &v);
    return true;
  });
  std::vector<int32_t> model(static_cast<size_t>(rows));
  for (int32_t k = 1; k <= rows; ++k) model[static_cast<size_t>(k - 1)] = value(k);
  // One and a half windows of records.
  const int32_t cacheBytes = 3 * 65536 / 2;
  engine_.Settings.MaxTableDataBufferSize = cacheBytes;
  TOVDBSessionManager* other = engine_.CreateSession();
  TOVDBDatabaseManager* otherDb = other->OpenDatabase("", tmp_.path(), false, false, false);
  const auto setValue = [&](int32_t k, int32_t v) {
    TOVDBCursor c(*otherDb);
    c.SetTableName("big");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) {
      int32_t key = 0;
      bool isNull = true;
      c.GetField(1, b.data(), isNull, &key);
      if (key != k) continue;
      ASSERT_EQ(c.GetCurrentRecord(b.data(), true), 0);
      c.PutField(2, b.data(), false, false, &v);
      c.ModifyRecord(b.data());
      break;
    }
    c.Close(false);
    model[static_cast<size_t>(k - 1)] = v;
  };
  const auto append = [&](int32_t n) {
    TOVDBCursor c(*otherDb);
    c.SetTableName("big");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    for (int32_t i = 0; i < n; ++i) {
      c.InitRecord(b.data());
      const int32_t k = static_cast<int32_t>(model.size()) + 1, v = value(k);
      c.PutField(1, b.data(), false, false, &k);
      c.PutField(2, b.data(), false, false, &v);
      c.AppendRecord(b.data());
      model.push_back(v);
    }
    c.Close(false);
  };
  // The count scans the table; the sum walks it.
  TOVDBStatementManager& count = Prepare("SELECT COUNT(*) FROM big WHERE V > ?", false);
  TOVDBStatementManager sum(*host_);
  sum.SetMaxRowCount(-1);
  sum.RequestLive = false;
  sum.Prepare("SELECT SUM(V) FROM big", 1, 1);
  // The same WHERE walked row by row (its filter placed once).
  TOVDBStatementManager walk(*host_);
  walk.SetMaxRowCount(-1);
  walk.RequestLive = false;
  walk.Prepare("SELECT K FROM big WHERE V > ?", 1, 1);
  const auto check = [&](const char* what, int32_t bound) {
    SCOPED_TRACE(what);
    const auto passing = std::count_if(model.begin(), model.end(), [&](int32_t v) { return v > bound; });
    RunOn(count, {bound});
    EXPECT_EQ(Rows(), RowList{std::to_string(passing)});
    RunOn(walk, {bound});
    EXPECT_EQ(static_cast<int64_t>(Rows().size()), static_cast<int64_t>(passing));
    RunOn(sum, {});
    EXPECT_EQ(Rows(), RowList{std::to_string(std::accumulate(model.begin(), model.end(), int64_t{0}))});
    const TOVDBDataFile& data = db_->FindTable("big")->DataFile();
    EXPECT_GT(data.HeldBytes(), 0) << "the free room holds part of the table";
    EXPECT_LE(data.HeldBytes() + int64_t{data.CachedCount()} * data.BufferDataSize(), cacheBytes);
  };
  check("first", 500);
  check("again", 500);
  check("another bound", 100);
  // Record 10 lies in the first window, which the cache keeps; the last
  // record in one it cannot.
  setValue(10, 999);
  check("a kept record changed", 500);
  setValue(rows, 1);
  setValue(11, 0);
  check("both changed", 500);
  append(perWindow + 5);
  check("the table grew", 500);
  setValue(rows + 3, 998);
  check("an added record changed", 500);
  other->CloseDatabase(otherDb, false);
  engine_.RemoveSession(other);
}

// Rows appended while the statement fills its result take new RecordIDs;
// a row that brings an ID already stored still meets the unique key, also
// in a result of one row and after re-executions.
TEST_F(QueryExecutionTest, ACannedResultRefusesAStoredRecordIDAndTakesANewOne) {
  struct Case {
    const char* sql;
    std::vector<int32_t> params;
    int runs;
    RowList rows, withCopy;
  } cases[] = {
      {"SELECT Name, Qty FROM items WHERE Qty > ? ORDER BY Name",
       {1},
       1,
       {"cup|2", "lamp|7", "pen|4"},
       {"cup|2", "cup|2", "lamp|7", "pen|4"}},
      {"SELECT Name, Qty FROM items WHERE Qty = ?", {7}, 3, {"lamp|7"}, {"lamp|7", "lamp|7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Prepare(c.sql, false);
    for (int i = 0; i < c.runs; ++i) Run(c.params);
    ASSERT_EQ(Rows(), c.rows);
    ASSERT_TRUE(result_->ResultTable);
    std::vector<uint8_t> row(result_->GetRecordSize());
    result_->SetToBegin();
    ASSERT_EQ(result_->GetNextRecord(row.data()), 0);
    result_->KeepRecordIDs = true;
    uint16_t code = 0;
    try {
      result_->AppendRecord(row.data());
    } catch (const EOVDBEngineError& e) {
      code = e.ErrorCode();
    }
    result_->KeepRecordIDs = false;
    EXPECT_EQ(code, OVDB_KEYVIOL);
    EXPECT_EQ(Rows(), c.rows);
    result_->AppendRecord(row.data());
    EXPECT_EQ(Rows(), c.withCopy);
    // The next execution starts from an empty result again.
    Run(c.params);
    EXPECT_EQ(Rows(), c.rows);
  }
}

TEST_F(QueryExecutionTest, AReExecutionRefreshesItsFiltersAndGivesTheRowsOfAFreshStatement) {
  const std::string sql = "SELECT Name, Qty FROM items WHERE Qty >= ? AND Qty <= ? AND Name <> 'pen' ORDER BY Name";
  const auto freshRows = [&](const std::vector<int32_t>& params) {
    TOVDBStatementManager fresh(*host_);
    fresh.SetMaxRowCount(-1);
    fresh.RequestLive = false;
    fresh.Prepare(sql, 1, 1);
    RunOn(fresh, params);
    return Rows();
  };
  const auto addItem = [&](int32_t qty, const char* name) { AddItem(qty, std::nullopt, name); };
  Prepare(sql, false);
  const TOVDBQueryManager& q = *statement_->QueryManager();
  // Each step: the parameters, a plan wanted, a row added first, whether
  // the filters of the step before are refreshed.
  struct TStep {
    std::vector<int32_t> Params;
    bool Plan;
    const char* Added;
    bool Refreshed;
  };
  const TStep steps[] = {
      {{1, 4}, false, nullptr, false},  // the first execution places the conditions
      {{2, 7}, false, nullptr, true},   {{7, 2}, false, nullptr, true},  // none
      {{0, 9}, false, "vase", true},    // a row added since counts
      {{3, 9}, true, nullptr, false},   // a plan places and costs them again
      {{4, 4}, false, nullptr, false},  // after a plan they are placed anew
      {{1, 2}, false, nullptr, true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(std::to_string(step.Params[0]) + ".." + std::to_string(step.Params[1]));
    if (step.Added) addItem(5, step.Added);
    const int64_t before = q.WhereFilterRefreshes;
    const std::string plan = Run(step.Params, step.Plan);
    const RowList rows = Rows();
    EXPECT_EQ(q.WhereFilterRefreshes - before, step.Refreshed ? 1 : 0);
    if (step.Plan) {
      EXPECT_NE(plan.find("The expression:"), std::string::npos);
    }
    EXPECT_EQ(rows, freshRows(step.Params));
  }
  // The last rows, spelled out: Qty 1 or 2 and not the pen.
  Run({1, 2});
  EXPECT_EQ(Rows(), (RowList{"cup|2", "desk|1"}));
}

// An equality on an indexed column whose key range holds one record or
// none is answered by one key search: every case gives the rows the placed
// filter gives (a plan places it), and the lookup is taken only where its
// range holds at most one record.
TEST_F(QueryExecutionTest, AnEqualityOnAKeyIsOneKeySearchWithTheRowsOfThePlacedFilter) {
  // k unique but for two NULLs, g with repeats, (a, b) a composite index
  // whose order is not the rows' for a = 1, s a text; id unindexed.
  struct TRow {
    int32_t Id;
    std::optional<int32_t> K;
    int32_t G, A, B;
    const char* S;
  };
  const TRow rows[] = {{1, 10, 1, 1, 2, "x"},      {2, 20, 2, 1, 1, "y"}, {3, std::nullopt, 2, 2, 1, "z"},
                       {4, 40, 3, 3, 1, nullptr}, {5, std::nullopt, 4, 4, 1, "w"}, {6, 60, 5, 4, 2, "v"}};
  MakeTable("keyed",
            {{"id", FIELD_INTEGER, 0}, {"k", FIELD_INTEGER, 0}, {"g", FIELD_INTEGER, 0}, {"a", FIELD_INTEGER, 0},
             {"b", FIELD_INTEGER, 0}, {"s", FIELD_STRING, 4}},
            {{"ByK", {2}}, {"ByG", {3}}, {"ByAB", {4, 5}}, {"ByS", {6}}}, [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(rows))) return false;
              const TRow& r = rows[row];
              c.PutField(1, b, false, false, &r.Id);
              c.PutField(2, b, !r.K, false, r.K ? &*r.K : nullptr);
              c.PutField(3, b, false, false, &r.G);
              c.PutField(4, b, false, false, &r.A);
              c.PutField(5, b, false, false, &r.B);
              c.PutField(6, b, r.S == nullptr, false, r.S);
              return true;
            });
  const auto runWith = [&](const std::vector<std::optional<int32_t>>& params, bool plan) {
    RunNullable(*statement_, params, plan);
    return Rows();
  };
  struct TCase {
    const char* Sql;
    std::vector<std::optional<int32_t>> Params;
    bool Lookup;
  };
  const TCase cases[] = {
      {"SELECT id, s FROM keyed WHERE k = ?", {20}, true},
      {"SELECT id, s FROM keyed WHERE k = ?", {40}, true},  // a NULL text in the row
      {"SELECT id, s FROM keyed WHERE k = ?", {30}, true},  // no row
      {"SELECT id, s FROM keyed WHERE k = ?", {std::nullopt}, false},  // two NULL keys
      {"SELECT id FROM keyed WHERE k = NULL", {}, false},
      {"SELECT id, k FROM keyed WHERE g = ?", {2}, false},  // two rows of a non-unique index
      {"SELECT id, k FROM keyed WHERE g = ?", {3}, true},   // one row of it
      {"SELECT id, b FROM keyed WHERE a = ?", {4}, false},  // a composite key's prefix, two rows
      {"SELECT id, b FROM keyed WHERE a = ?", {2}, true},
      {"SELECT id FROM keyed WHERE s = 'y'", {}, true},
      {"SELECT id FROM keyed WHERE s = 'Y'", {}, true},
      {"SELECT id FROM keyed WHERE UPPER(s) = 'Y'", {}, false},
      {"SELECT id FROM keyed WHERE k = 2.5", {}, false},
      {"SELECT id FROM keyed WHERE id = 2", {}, false},  // no index
      {"SELECT id FROM keyed WHERE k = ? AND g = 2", {20}, false},
      {"SELECT id FROM keyed WHERE k = ? OR k = 10", {20}, false},
      {"SELECT COUNT(*) FROM keyed WHERE k = ?", {20}, false},
      {"SELECT id, k + 1 AS n FROM keyed WHERE k = ? + 10", {50}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Prepare(c.Sql, false);
    const TOVDBQueryManager& q = *statement_->QueryManager();
    const RowList placed = runWith(c.Params, true);
    const int64_t before = q.KeyLookups;
    EXPECT_EQ(runWith(c.Params, false), placed);
    EXPECT_EQ(q.KeyLookups - before, c.Lookup ? 1 : 0);
    EXPECT_EQ(statement_->RowsAffected, static_cast<int64_t>(placed.size()));
  }
  // One statement between both paths, each execution against a fresh
  // statement (the lookup leaves the source cursor on its index; the
  // placed filters take it back, as TOP takes the first row in the table's
  // order), and no row at all under a row limit.
  const std::string sql = "SELECT id, k, b FROM keyed WHERE a = ? TOP 1";
  const auto freshRows = [&](int32_t a) {
    TOVDBStatementManager fresh(*host_);
    fresh.SetMaxRowCount(-1);
    fresh.RequestLive = false;
    fresh.Prepare(sql, 1, 1);
    RunOn(fresh, {a}, true);
    return Rows();
  };
  Prepare(sql, false);
  for (const int32_t a : {2, 1, 3, 1, 4, 9, 1}) {
    SCOPED_TRACE(a);
    const RowList expected = freshRows(a);
    EXPECT_EQ(runWith({a}, false), expected);
  }
  statement_->SetMaxRowCount(0);
  EXPECT_EQ(runWith({3}, false), RowList{});
}

// A lookup executed again with other parameters, the same, NULL, a type
// that converts, one that keeps its own type and one that does not convert
// gives each time the rows (or the error) of a fresh statement.
TEST_F(QueryExecutionTest, ALookupExecutedAgainGivesTheRowsAndErrorsOfAFreshStatement) {
  MakeTable("ledger", {{"id", FIELD_INTEGER, 0}, {"big", FIELD_LARGEINT, 0}, {"s", FIELD_STRING, 4}},
            {{"ByBig", {2}}}, [](TOVDBCursor& c, uint8_t* b, int row) {
              const std::optional<int64_t> bigs[] = {10, 20, std::nullopt, std::nullopt, 30};
              const char* const texts[] = {"a", "b", "c", "d", "e"};
              if (row >= 5) return false;
              const int32_t id = row + 1;
              c.PutField(1, b, false, false, &id);
              c.PutField(2, b, !bigs[row], false, bigs[row] ? &*bigs[row] : nullptr);
              c.PutField(3, b, false, false, texts[row]);
              return true;
            });
  struct TValue {
    const char* What;
    uint8_t Type;
    int64_t Whole;
    double Real;
    bool Null;
  };
  const auto runValue = [&](TOVDBStatementManager& statement, const TValue& v, bool plan) -> RowList {
    TOVDBFieldDescriptor d{};
    d.FieldNumber = 1;
    d.DataType = v.Type;
    d.Size = v.Type == FIELD_INTEGER ? 4 : 8;
    std::vector<uint8_t> buffer(1 + d.Size, 0);
    buffer[0] = v.Null ? 0 : 1;
    if (v.Type == FIELD_FLOAT) {
      std::memcpy(buffer.data() + 1, &v.Real, 8);
    } else {
      std::memcpy(buffer.data() + 1, &v.Whole, d.Size);
    }
    result_ = nullptr;
    try {
      statement.Execute(result_, 1, &d, 1023, buffer, {}, plan);
    } catch (const std::exception& e) {
      return {std::string("raised ") + e.what()};
    }
    return Rows();
  };
  const std::string sql = "SELECT id, s FROM ledger WHERE big = ?";
  Prepare(sql, false);
  const TOVDBQueryManager& q = *statement_->QueryManager();
  const TValue values[] = {
      {"20", FIELD_LARGEINT, 20, 0, false},        {"20 again", FIELD_LARGEINT, 20, 0, false},
      {"10", FIELD_LARGEINT, 10, 0, false},        {"no row", FIELD_LARGEINT, 99, 0, false},
      {"an integer", FIELD_INTEGER, 30, 0, false}, {"NULL", FIELD_LARGEINT, 0, 0, true},
      {"20 after NULL", FIELD_LARGEINT, 20, 0, false}, {"a whole float", FIELD_FLOAT, 0, 10.0, false},
      {"a fraction", FIELD_FLOAT, 0, 20.5, false}, {"10 after it", FIELD_LARGEINT, 10, 0, false},
      {"beyond 64 bits", FIELD_FLOAT, 0, 1e30, false}, {"30 after it", FIELD_LARGEINT, 30, 0, false},
  };
  int lookups = 0;
  for (const TValue& v : values) {
    SCOPED_TRACE(v.What);
    TOVDBStatementManager fresh(*host_);
    fresh.SetMaxRowCount(-1);
    fresh.RequestLive = false;
    fresh.Prepare(sql, 1, 1);
    // The plan keeps the fresh statement on its placed filters.
    const RowList expected = runValue(fresh, v, true);
    const int64_t before = q.KeyLookups;
    EXPECT_EQ(runValue(*statement_, v, false), expected);
    lookups += static_cast<int>(q.KeyLookups - before);
  }
  EXPECT_EQ(runValue(*statement_, values[0], false), RowList{"2|b"});
  EXPECT_EQ(runValue(*statement_, values[10], false), RowList{"raised Invalid floating point operation"});
  // Each value that converts to the key's type is one key search.
  EXPECT_EQ(lookups, 9);
}

// A canned result as the execution leaves it reads from its first row on,
// without a move to its start first.
TEST_F(QueryExecutionTest, ACannedResultIsLeftAtItsStart) {
  const auto walked = [&] {
    RowList out;
    if (!result_) return out;
    std::vector<uint8_t> record(result_->GetRecordSize());
    while (result_->GetNextRecord(record.data()) == 0) {
      bool isNull = false;
      int32_t qty = 0;
      result_->GetField(1, record.data(), isNull, &qty);
      out.push_back(isNull ? "-" : std::to_string(qty));
    }
    return out;
  };
  struct TCase {
    const char* Sql;
    std::vector<int32_t> Params;
    RowList Rows;
    bool Ordered;
  };
  const TCase cases[] = {
      {"SELECT Qty FROM items WHERE Qty = ?", {7}, {"7"}, false},
      {"SELECT Qty FROM items WHERE Qty > ?", {2}, {"4", "7"}, false},
      {"SELECT Qty FROM items WHERE Qty > ? ORDER BY Qty DESC", {2}, {"7", "4"}, true},
      {"SELECT Qty FROM items WHERE Qty < ? UNION SELECT Qty FROM items WHERE Qty = 7", {3}, {"1", "2", "7"}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Prepare(c.Sql, false);
    for (int round = 0; round < 2; ++round) {
      Run(c.Params);
      RowList rows = walked();
      if (!c.Ordered) std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Rows);
    }
  }
}

// A join on an equality with an indexed column of the right table finds
// the right table's row by one key search where its key range holds one
// record or none; the rows are those of the same join on a range that
// selects the same keys through the filter.
TEST_F(QueryExecutionTest, AnEqualityJoinOnAKeyGivesTheRowsOfTheFilteredWalk) {
  struct TPart {
    std::optional<int32_t> Code;
    const char* Name;
    int32_t Qty;
  };
  // Code 2 twice, 3 missing, a NULL code.
  const TPart parts[] = {{2, "b", 1}, {1, "a", 5}, {std::nullopt, "n", 2}, {4, "d", 3}, {2, "c", 4}, {5, "e", 1}};
  MakeTable("parts", {{"code", FIELD_INTEGER, 0}, {"name", FIELD_STRING, 6}, {"qty", FIELD_INTEGER, 0}},
            {{"ByCode", {1}}}, [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(parts))) return false;
              const TPart& r = parts[row];
              c.PutField(1, b, !r.Code, false, r.Code ? &*r.Code : nullptr);
              c.PutField(2, b, false, false, r.Name);
              c.PutField(3, b, false, false, &r.Qty);
              return true;
            });
  const std::optional<int32_t> refs[] = {1, 2, 3, std::nullopt, 4, 1, 2, 5};
  MakeTable("orders", {{"id", FIELD_INTEGER, 0}, {"ref", FIELD_INTEGER, 0}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(refs))) return false;
              const int32_t id = row + 1;
              c.PutField(1, b, false, false, &id);
              c.PutField(2, b, !refs[row], false, refs[row] ? &*refs[row] : nullptr);
              return true;
            });
  const auto rowsOf = [&](const std::string& sql, int64_t* searches) {
    Prepare(sql, false);
    const TOVDBQueryManager& q = *statement_->QueryManager();
    const int64_t before = q.JoinKeySearches;
    Run();
    if (searches) *searches = q.JoinKeySearches - before;
    return Rows();
  };
  struct TCase {
    const char* Join;   // with "=" where the key search may serve it
    const char* Twin;   // the same keys through a range
    const char* Where;  // after both
    bool Searched;
  };
  const TCase cases[] = {
      {"INNER JOIN parts ON parts.code = orders.ref", "INNER JOIN parts ON parts.code >= orders.ref AND "
                                                      "parts.code <= orders.ref", "", true},
      {"INNER JOIN parts ON orders.ref = parts.code", "INNER JOIN parts ON orders.ref >= parts.code AND "
                                                      "orders.ref <= parts.code", "", true},
      {"LEFT OUTER JOIN parts ON parts.code = orders.ref", "LEFT OUTER JOIN parts ON parts.code >= orders.ref AND "
                                                           "parts.code <= orders.ref", "", true},
      // Another filter on the right table: the joined filter selects.
      {"INNER JOIN parts ON parts.code = orders.ref", "INNER JOIN parts ON parts.code >= orders.ref AND "
                                                      "parts.code <= orders.ref", " WHERE parts.qty > 1", false},
      // A row condition on the right table.
      {"LEFT OUTER JOIN parts ON parts.code = orders.ref AND parts.name <> 'a'",
       "LEFT OUTER JOIN parts ON parts.code >= orders.ref AND parts.code <= orders.ref AND parts.name <> 'a'", "",
       false},
  };
  for (const TCase& c : cases) {
    const std::string head = "SELECT orders.id, parts.name, parts.qty FROM orders ";
    SCOPED_TRACE(std::string(c.Join) + c.Where);
    int64_t searches = 0;
    const RowList rows = rowsOf(head + c.Join + c.Where, &searches);
    EXPECT_EQ(rows, rowsOf(head + c.Twin + c.Where, nullptr));
    if (c.Searched) {
      EXPECT_GT(searches, 0);
    } else {
      EXPECT_EQ(searches, 0);
    }
  }
  // Spelled out: the two parts of code 2 for both orders of it, no part of
  // code 3, order 4's NULL meeting the NULL code (NULLs are equal here).
  EXPECT_EQ(rowsOf("SELECT orders.id, parts.name FROM orders LEFT OUTER JOIN parts ON parts.code = orders.ref",
                   nullptr),
            (RowList{"1|a", "2|b", "2|c", "3|-", "4|n", "5|d", "6|a", "7|b", "7|c", "8|e"}));
}

// The key search takes each left row's value whatever the one before it
// was: texts long and short, a float, a smallint and NULLs in turn (a NULL
// meets a NULL here) find the right table's record of the same value.
TEST_F(QueryExecutionTest, AKeyedJoinTakesEachRowsValueOfEveryType) {
  struct TKey {
    const char* Text;  // nullptr: NULL
    std::optional<double> Real;
    std::optional<int16_t> Small;
    const char* Shown;
  };
  const TKey keys[] = {{"a long text of a key", 2.5, 3, "a long text of a key|2.5|3"},
                       {"b", std::nullopt, 1, "b|-|1"},
                       {nullptr, -1.0, std::nullopt, "-|-1|-"},
                       {"c", 0.25, -2, "c|0.25|-2"},
                       {"a long", 2.5, 3, "a long|2.5|3"}};
  const auto put = [&](TOVDBCursor& c, uint8_t* b, const TKey& k) {
    c.PutField(1, b, !k.Text, false, k.Text);
    c.PutField(2, b, !k.Real, false, k.Real ? &*k.Real : nullptr);
    c.PutField(3, b, !k.Small, false, k.Small ? &*k.Small : nullptr);
  };
  constexpr int kRightRows = 4;
  MakeTable("kv", {{"s", FIELD_STRING, 24}, {"r", FIELD_FLOAT, 0}, {"w", FIELD_SMALLINT, 0}},
            {{"ByS", {1}}, {"ByR", {2}}, {"ByW", {3}}}, [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= kRightRows) return false;
              put(c, b, keys[row]);
              return true;
            });
  // The left rows alternate long and short values, NULLs between them.
  const int order[] = {0, 1, 4, 2, 0, 3, 1, 2, 4};
  MakeTable("lk", {{"s", FIELD_STRING, 24}, {"r", FIELD_FLOAT, 0}, {"w", FIELD_SMALLINT, 0}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(order))) return false;
              put(c, b, keys[order[row]]);
              return true;
            });
  using TSame = bool (*)(const TKey&, const TKey&);
  const std::pair<const char*, TSame> columns[] = {
      {"s",
       [](const TKey& a, const TKey& b) {
         return !a.Text || !b.Text ? a.Text == b.Text : std::strcmp(a.Text, b.Text) == 0;
       }},
      {"r", [](const TKey& a, const TKey& b) { return a.Real == b.Real; }},
      {"w", [](const TKey& a, const TKey& b) { return a.Small == b.Small; }},
  };
  for (const auto& [column, same] : columns) {
    SCOPED_TRACE(column);
    RowList expected;
    for (const int left : order)
      for (int right = 0; right < kRightRows; ++right)
        if (same(keys[left], keys[right]))
          expected.push_back(std::string(keys[left].Shown) + "|" + keys[right].Shown);
    const std::string c = column;
    Prepare("SELECT lk.s, lk.r, lk.w, kv.s, kv.r, kv.w FROM lk INNER JOIN kv ON kv." + c + " = lk." + c, false);
    const int64_t before = statement_->QueryManager()->JoinKeySearches;
    Run();
    EXPECT_GT(statement_->QueryManager()->JoinKeySearches, before);
    EXPECT_EQ(Rows(), expected);
  }
}

// A canned result filled row by row reads as one whose rows each took their
// place at once (TOP's path): its count, both ways in its order, and in
// physical order, also after a second execution.
TEST_F(QueryExecutionTest, ACannedResultReadsAlikeHoweverItsRowsWereAdded) {
  const auto factsOf = [&](const std::string& sql) {
    Prepare(sql, false);
    std::vector<std::string> facts;
    for (int pass = 0; pass < 2; ++pass) {
      Run();
      facts.push_back("count " + std::to_string(result_->GetRecordCount()));
      for (const std::string& line : Rows()) facts.push_back(line);
      std::vector<uint8_t> r(result_->GetRecordSize());
      result_->SetToEnd();
      while (result_->GetPriorRecord(r.data()) == 0) facts.push_back("back " + std::to_string(TOVDBCursor::GetRecordID(r.data())));
      result_->SwitchToIndexNumber(kPhysicalOrder);
      result_->SetToBegin();
      while (result_->GetNextRecord(r.data()) == 0)
        facts.push_back("physical " + std::to_string(result_->GetPhysicalRecordNumber()));
      result_->SwitchToIndexNumber(0);
    }
    return facts;
  };
  const char* queries[] = {
      "SELECT Name, Qty FROM items",
      "SELECT Name, Price FROM items WHERE Price > 3 ORDER BY Price DESC",
      "SELECT a.Name, b.Name FROM items a INNER JOIN items b ON a.Qty >= b.Qty",
      "SELECT a.Name, b.Qty FROM items a INNER JOIN items b ON b.Qty = a.Qty",
  };
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const std::vector<std::string> facts = factsOf(sql);
    ASSERT_GT(facts.size(), 4u);
    EXPECT_EQ(facts, factsOf(std::string(sql) + " TOP 1000"));
  }
}

// A join key of many records: their rows come in the right table's physical
// order, as the filtered walk gives them, also where the key index orders
// them otherwise; a value met again and a record added between two
// executions give the rows of the filtered walk too.
TEST_F(QueryExecutionTest, AJoinKeyOfManyRecordsGivesTheRowsOfTheFilteredWalk) {
  // Code 7 twelve times, its tags falling as the records rise, so that the
  // (code, tag) index lists them backwards; code 3 three times, 9 once.
  const auto codeOf = [](int row) { return row < 12 ? 7 : row < 15 ? 3 : 9; };
  MakeTable("lines", {{"code", FIELD_INTEGER, 0}, {"tag", FIELD_STRING, 4}}, {{"ByCodeTag", {1, 2}}},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 16) return false;
              const int32_t code = codeOf(row);
              const std::string tag(1, static_cast<char>('z' - row));
              c.PutField(1, b, false, false, &code);
              c.PutField(2, b, false, false, tag.c_str());
              return true;
            });
  const int32_t refs[] = {7, 3, 7, 9, 1, 3, 7};
  MakeTable("refs", {{"id", FIELD_INTEGER, 0}, {"ref", FIELD_INTEGER, 0}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(refs))) return false;
              const int32_t id = row + 1;
              c.PutField(1, b, false, false, &id);
              c.PutField(2, b, false, false, &refs[row]);
              return true;
            });
  const std::string head = "SELECT refs.id, lines.tag FROM refs ";
  const std::string joins[][2] = {
      {"INNER JOIN lines ON lines.code = refs.ref",
       "INNER JOIN lines ON lines.code >= refs.ref AND lines.code <= refs.ref"},
      {"LEFT OUTER JOIN lines ON refs.ref = lines.code",
       "LEFT OUTER JOIN lines ON refs.ref >= lines.code AND refs.ref <= lines.code"},
  };
  const auto twinRows = [&](const std::string& join) {
    Prepare(head + join, false);
    Run();
    return Rows();
  };
  // With a data cache too small for lines, a key of several records is
  // walked through the filter: only codes 9 and 1 are searched.
  const int32_t cacheCount = engine_.Settings.MaxTableDataBufferCount;
  for (const int32_t buffers : {cacheCount, 4}) {
    engine_.Settings.MaxTableDataBufferCount = buffers;
    for (const auto& [join, twin] : joins) {
      SCOPED_TRACE(join + " " + std::to_string(buffers));
      const RowList expected = twinRows(twin);
      ASSERT_EQ(expected.size(), 3 * 12 + 2 * 3 + 1 + (join.rfind("LEFT", 0) == 0 ? 1 : 0));
      Prepare(head + join, false);
      Run();
      EXPECT_EQ(Rows(), expected);
      // The first row builds the filter; each later one is a key search.
      EXPECT_EQ(statement_->QueryManager()->JoinKeySearches,
                buffers == cacheCount ? static_cast<int64_t>(std::size(refs)) - 1 : 2);
    }
  }
  engine_.Settings.MaxTableDataBufferCount = cacheCount;
  // Another cursor adds a code 7 record while the statement stays
  // prepared: the next execution finds it for each of the three refs.
  const std::string& join = joins[0][0];
  const RowList before = twinRows(joins[0][1]);
  Prepare(head + join, false);
  Run();
  EXPECT_EQ(Rows(), before);
  {
    TOVDBCursor c(*db_);
    c.SetTableName("lines");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.InitRecord(b.data());
    const int32_t code = 7;
    c.PutField(1, b.data(), false, false, &code);
    c.PutField(2, b.data(), false, false, "a");
    c.AppendRecord(b.data());
    c.Close(false);
  }
  Run();
  const RowList after = Rows();
  EXPECT_EQ(after.size(), before.size() + 3);
  EXPECT_EQ(after, twinRows(joins[0][1]));
}

// A join that reads no column of its right table but through its key
// equality counts the records the key search finds without reading them,
// also for keys of many records and a cache too small for the table; any
// other use of a right-table column reads them. Both give the rows of the
// same join through the filter walk, also after another session changed,
// added and deleted right-table records between two executions.
TEST_F(QueryExecutionTest, AJoinReadingNoRightColumnCountsItsKeyRecordsUnread) {
  // Code 7 twelve times, 3 three times, 9 once and NULL twice; note is in
  // no index.
  const auto codeOf = [](int row) -> std::optional<int32_t> {
    if (row >= 16) return std::nullopt;
    return row < 12 ? 7 : row < 15 ? 3 : 9;
  };
  MakeTable("lines", {{"code", FIELD_INTEGER, 0}, {"tag", FIELD_STRING, 4}, {"note", FIELD_INTEGER, 0}},
            {{"ByCodeTag", {1, 2}}}, [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 18) return false;
              const std::optional<int32_t> code = codeOf(row);
              const std::string tag(1, static_cast<char>('z' - row));
              const int32_t note = row * 10;
              c.PutField(1, b, !code, false, code ? &*code : nullptr);
              c.PutField(2, b, false, false, tag.c_str());
              c.PutField(3, b, false, false, &note);
              return true;
            });
  const std::optional<int32_t> refs[] = {7, 3, std::nullopt, 7, 9, 1, 3, 7};
  MakeTable("refs", {{"id", FIELD_INTEGER, 0}, {"ref", FIELD_INTEGER, 0}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(std::size(refs))) return false;
              const int32_t id = row + 1;
              const std::optional<int32_t>& ref = refs[row];
              c.PutField(1, b, false, false, &id);
              c.PutField(2, b, !ref, false, ref ? &*ref : nullptr);
              return true;
            });
  struct TCase {
    const char* head;
    const char* join;  // "%" stands for the join condition
    const char* tail;
    bool unread;
  } cases[] = {
      {"SELECT refs.id FROM refs ", "INNER JOIN lines ON %", "", true},
      {"SELECT refs.id FROM refs ", "LEFT OUTER JOIN lines ON %", "", true},
      {"SELECT COUNT(*) FROM refs ", "INNER JOIN lines ON %", "", true},
      {"SELECT refs.id, lines.note FROM refs ", "INNER JOIN lines ON %", "", false},
      {"SELECT refs.id, lines.note FROM refs ", "LEFT OUTER JOIN lines ON %", "", false},
      {"SELECT refs.id, refs.ref + lines.note FROM refs ", "INNER JOIN lines ON %", "", false},
      {"SELECT refs.id, lines.code FROM refs ", "INNER JOIN lines ON %", "", false},
      {"SELECT refs.id FROM refs ", "INNER JOIN lines ON %", " WHERE lines.note > 20 OR refs.id = 1", false},
      {"SELECT refs.id, SUM(lines.note) FROM refs ", "INNER JOIN lines ON %", " GROUP BY refs.id", false},
      // lines is read for the next join's key.
      {"SELECT refs.id, other.id FROM refs ", "INNER JOIN lines ON % INNER JOIN refs other ON other.ref = lines.code",
       "", false},
  };
  const auto text = [](const TCase& c, const char* condition) {
    std::string join = c.join;
    join.replace(join.find('%'), 1, condition);
    return c.head + join + c.tail;
  };
  const auto twinRows = [&](const TCase& c) {
    Prepare(text(c, "lines.code >= refs.ref AND lines.code <= refs.ref"), false);
    Run();
    return Rows();
  };
  const int32_t cacheCount = engine_.Settings.MaxTableDataBufferCount;
  for (const int32_t buffers : {cacheCount, 4}) {
    engine_.Settings.MaxTableDataBufferCount = buffers;
    for (const TCase& c : cases) {
      const std::string sql = text(c, "refs.ref = lines.code");
      SCOPED_TRACE(sql + " " + std::to_string(buffers));
      const RowList expected = twinRows(c);
      ASSERT_FALSE(expected.empty());
      Prepare(sql, false);
      for (int run = 0; run < 2; ++run) {
        Run();
        EXPECT_EQ(Rows(), expected);
      }
      const TOVDBQueryManager& q = *statement_->QueryManager();
      if (c.unread) {
        // Every row after the first (which builds the filter), each run.
        EXPECT_EQ(q.JoinKeySearches, 2 * (static_cast<int64_t>(std::size(refs)) - 1));
        EXPECT_EQ(q.UnreadJoinSearches, q.JoinKeySearches);
      } else {
        EXPECT_EQ(q.UnreadJoinSearches, 0);
      }
    }
  }
  engine_.Settings.MaxTableDataBufferCount = cacheCount;
  // Another session changes lines while the statement stays prepared.
  TOtherSession other(engine_, tmp_.path());
  TOVDBStatementManager counted(*host_);
  counted.SetMaxRowCount(-1);
  counted.RequestLive = false;
  counted.Prepare(text(cases[0], "refs.ref = lines.code"), 1, 1);
  RunOn(counted, {});
  for (const char* change :
       {"DELETE FROM lines WHERE tag = 'y'", "INSERT INTO lines (code, tag, note) VALUES (3, 'b', 1)",
        "UPDATE lines SET code = 1 WHERE tag = 'x'", "UPDATE lines SET code = 9 WHERE code IS NULL"}) {
    SCOPED_TRACE(change);
    other.Run(change);
    const int64_t before = counted.QueryManager()->UnreadJoinSearches;
    RunOn(counted, {});
    const RowList got = Rows();
    EXPECT_GT(counted.QueryManager()->UnreadJoinSearches, before);
    EXPECT_EQ(got, twinRows(cases[0]));
  }
}

// Group sums and counts of whole numbers: NULLs left out, a group of NULLs
// NULL, a SUM of INTEGER values past INTEGER's range (SUM is LARGEINT).
// Results whose keys come in key order (an index walk, repeated values),
// against it (descending) and scattered; wide text keys split the result's
// leaves many times. Every row in its place, read forward, backward and by
// record number, on a first and a second execution.
TEST_F(QueryExecutionTest, AResultFilledInAnyKeyOrderHoldsEveryRowInItsPlace) {
  constexpr int kRowCount = 150;
  struct TRow {
    int32_t G, V;
    std::string S;  // V's order, wide and without a zero tail
  };
  std::vector<TRow> table;
  for (int row = 0; row < kRowCount; ++row) {
    const int32_t v = row * 7919 % kRowCount;
    table.push_back({row * 37 % 20, v, std::to_string(1000 + v) + std::string(150, static_cast<char>('a' + v % 26))});
  }
  MakeTable("t", {{"g", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}, {"s", FIELD_STRING, 200}}, {{"ig", {1}}, {"is", {3}}},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= kRowCount) return false;
              const TRow& r = table[static_cast<size_t>(row)];
              c.PutField(1, b, false, false, &r.G);
              c.PutField(2, b, false, false, &r.V);
              c.PutField(3, b, false, false, r.S.c_str());
              return true;
            });
  using TBefore = std::function<bool(const TRow&, const TRow&)>;
  const auto lines = [&](const TBefore& before, bool texts) {
    std::vector<TRow> rows = table;
    if (before) std::stable_sort(rows.begin(), rows.end(), before);
    RowList out;
    for (const TRow& r : rows) out.push_back(texts ? std::to_string(r.V) + "|" + r.S : std::to_string(r.G) + "|" + std::to_string(r.V));
    return out;
  };
  RowList groups, distinct;
  for (int32_t g = 0; g < 20; ++g) {
    int64_t count = 0, sum = 0;
    for (const TRow& r : table)
      if (r.G == g) ++count, sum += r.V;
    groups.push_back(std::to_string(g) + "|" + std::to_string(count) + "|" + std::to_string(sum));
    distinct.push_back(std::to_string(g));
  }
  const TBefore byG = [](const TRow& a, const TRow& b) { return a.G < b.G; };
  const TBefore byV = [](const TRow& a, const TRow& b) { return a.V < b.V; };
  const TBefore byVDown = [](const TRow& a, const TRow& b) { return a.V > b.V; };
  struct TCase {
    const char* sql;
    RowList expected;
  };
  const std::vector<TCase> cases = {
      {"SELECT g, v FROM t", lines(nullptr, false)},
      {"SELECT g, v FROM t ORDER BY g", lines(byG, false)},
      {"SELECT v, s FROM t ORDER BY s", lines(byV, true)},
      {"SELECT v, s FROM t ORDER BY s DESC", lines(byVDown, true)},
      {"SELECT g, v FROM t ORDER BY v DESC", lines(byVDown, false)},
      {"SELECT DISTINCT g FROM t ORDER BY g", distinct},
      {"SELECT g, COUNT(*), SUM(v) FROM t GROUP BY g", groups},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    Prepare(c.sql, false);
    for (int pass = 0; pass < 2; ++pass) {
      Run();
      ASSERT_EQ(Rows(), c.expected);
      ASSERT_EQ(result_->GetRecordCount(), static_cast<int32_t>(c.expected.size()));
      std::vector<uint8_t> r(result_->GetRecordSize());
      const auto line = [&] { return RowLine(*result_, r.data()); };
      RowList back;
      result_->SetToEnd();
      while (result_->GetPriorRecord(r.data()) == 0) back.push_back(line());
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, c.expected);
      for (const int32_t n : {1, 2, 77, 101, static_cast<int32_t>(c.expected.size())}) {
        if (n > static_cast<int32_t>(c.expected.size())) continue;
        ASSERT_TRUE(result_->SetToRecordNumber(n)) << n;
        ASSERT_EQ(result_->GetCurrentRecord(r.data()), 0);
        EXPECT_EQ(line(), c.expected[static_cast<size_t>(n - 1)]) << n;
        EXPECT_EQ(result_->GetRecordNumber(), n);
      }
    }
  }
}

TEST_F(QueryExecutionTest, GroupSumsAddAsTheOperatorAdds) {
  struct TRow {
    int32_t G;
    std::optional<int32_t> V;
  };
  const TRow rows[] = {{1, std::nullopt}, {1, 2147483647}, {2, std::nullopt}, {1, 1},       {3, -5},
                       {3, 7},            {2, std::nullopt}, {1, 3},          {4, -2147483647 - 1}, {4, -1}};
  MakeTable("big", {{"g", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= static_cast<int>(std::size(rows))) return false;
    c.PutField(1, b, false, false, &rows[row].G);
    c.PutField(2, b, !rows[row].V, false, rows[row].V ? &*rows[row].V : nullptr);
    return true;
  });
  Prepare("SELECT g, SUM(v), COUNT(v), COUNT(*) FROM big GROUP BY g", false);
  Run();
  EXPECT_EQ(Rows(), (RowList{"1|2147483651|3|4", "2|-|0|2", "3|2|2|2", "4|-2147483649|2|2"}));
}

// Many groups met in a scattered order, a NULL group among them: each
// group's count and sum as a model counts them, none lost or split.
TEST_F(QueryExecutionTest, ManyGroupsKeepEachRowInItsOwnGroup) {
  constexpr int kRowCount = 220, kGroupCount = 101;
  const auto groupOf = [](int row) {
    return row % 97 == 0 ? std::optional<int32_t>() : (row * 37) % kGroupCount - 50;
  };
  std::map<std::optional<int32_t>, std::pair<int64_t, int64_t>> model;  // count, sum
  for (int row = 0; row < kRowCount; ++row) {
    auto& [count, sum] = model[groupOf(row)];
    ++count;
    sum += row;
  }
  MakeTable("spread", {{"g", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= kRowCount) return false;
    const std::optional<int32_t> g = groupOf(row);
    c.PutField(1, b, !g, false, g ? &*g : nullptr);
    c.PutField(2, b, false, false, &row);
    return true;
  });
  Prepare("SELECT g, COUNT(*), SUM(v) FROM spread GROUP BY g ORDER BY g", false);
  Run();
  RowList expected;
  for (const auto& [g, totals] : model)
    expected.push_back((g ? std::to_string(*g) : "-") + "|" + std::to_string(totals.first) + "|" +
                       std::to_string(totals.second));
  EXPECT_EQ(Rows(), expected);
}

// Groups met first in group order, then scattered, NULL keys and values
// among them: every aggregate as a model computes it, on each execution of
// one prepared statement with another parameter, in groups and without
// GROUP BY in one row.
TEST_F(QueryExecutionTest, GroupAggregatesFollowTheirRowsOnEachExecution) {
  constexpr int kRowCount = 300;
  struct TRow {
    std::optional<int32_t> G, V;
  };
  std::vector<TRow> data;
  for (int row = 0; row < kRowCount; ++row) {
    const int32_t g = row < kRowCount / 2 ? row / 10 : (row * 37) % 23;
    data.push_back({row % 41 == 0 ? std::nullopt : std::optional<int32_t>(g - 5),
                    row % 7 == 3 ? std::nullopt : std::optional<int32_t>((row * 7919) % 2001 - 1000)});
  }
  MakeTable("folds", {{"g", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= kRowCount) return false;
    const TRow& r = data[static_cast<size_t>(row)];
    c.PutField(1, b, !r.G, false, r.G ? &*r.G : nullptr);
    c.PutField(2, b, !r.V, false, r.V ? &*r.V : nullptr);
    return true;
  });
  for (const bool grouped : {true, false}) {
    SCOPED_TRACE(grouped);
    Prepare(grouped ? "SELECT g, SUM(v), COUNT(v), COUNT(*), MIN(v), MAX(v), AVG(v) FROM folds "
                      "WHERE v IS NULL OR v > ? GROUP BY g ORDER BY g"
                    : "SELECT SUM(v), COUNT(v), COUNT(*), MIN(v), MAX(v), AVG(v) FROM folds WHERE v > ?",
            false);
    for (const int32_t above : {-2000, 250, 2000, -1000, 990}) {
      SCOPED_TRACE(above);
      struct TGroup {
        int64_t Rows = 0, Values = 0, Sum = 0;
        int32_t Min = 0, Max = 0;
      };
      std::map<std::optional<int32_t>, TGroup> model;
      // Without groups there is one row, also of no rows.
      if (!grouped) model[std::nullopt];
      for (const TRow& r : data) {
        if (r.V ? *r.V <= above : !grouped) continue;
        TGroup& group = model[grouped ? r.G : std::nullopt];
        ++group.Rows;
        if (!r.V) continue;
        group.Min = group.Values == 0 ? *r.V : std::min(group.Min, *r.V);
        group.Max = group.Values == 0 ? *r.V : std::max(group.Max, *r.V);
        ++group.Values;
        group.Sum += *r.V;
      }
      RowList expected;
      for (const auto& [g, group] : model) {
        const bool none = group.Values == 0;
        const auto text = [&](int64_t v) { return none ? std::string("-") : std::to_string(v); };
        expected.push_back((grouped ? (g ? std::to_string(*g) : "-") + "|" : std::string()) + text(group.Sum) +
                           "|" + std::to_string(group.Values) + "|" + std::to_string(group.Rows) + "|" +
                           text(group.Min) + "|" + text(group.Max) + "|" +
                           text(none ? 0 : group.Sum / group.Values));
      }
      Run({above});
      EXPECT_EQ(Rows(), expected);
    }
  }
}

// Aggregates without GROUP BY over a join on the right table's indexed
// key, each left value met many times, one key of two records, NULLs on
// both sides: as a model computes them, on each execution of one prepared
// statement with another parameter, the key searched each time.
TEST_F(QueryExecutionTest, AggregatesOverAKeyedJoinFollowTheirRowsOnEachExecution) {
  constexpr int kLeftRows = 200;
  const auto groupOf = [](int row) { return row % 17 == 5 ? std::nullopt : std::optional<int32_t>(row % 13); };
  const auto valueOf = [](int row) { return static_cast<int32_t>((row * 37) % 101); };
  MakeTable("lt", {{"g", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= kLeftRows) return false;
    const std::optional<int32_t> g = groupOf(row);
    const int32_t v = valueOf(row);
    c.PutField(1, b, !g, false, g ? &*g : nullptr);
    c.PutField(2, b, false, false, &v);
    return true;
  });
  // Keys 0..9, key 4 twice, key 7's value NULL.
  struct TRight {
    int32_t K;
    std::optional<int32_t> X;
  };
  std::vector<TRight> right;
  for (int32_t k = 0; k < 10; ++k) right.push_back({k, k == 7 ? std::nullopt : std::optional<int32_t>(k * 11 - 40)});
  right.push_back({4, 1000});
  MakeTable("rt", {{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}}, {{"ByK", {1}}},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(right.size())) return false;
              const TRight& r = right[static_cast<size_t>(row)];
              c.PutField(1, b, false, false, &r.K);
              c.PutField(2, b, !r.X, false, r.X ? &*r.X : nullptr);
              return true;
            });
  for (const bool outer : {false, true}) {
    SCOPED_TRACE(outer);
    Prepare(std::string("SELECT COUNT(*), COUNT(rt.x), SUM(rt.x), MIN(rt.x), MAX(rt.x), SUM(lt.v) FROM lt ") +
                (outer ? "LEFT OUTER" : "INNER") + " JOIN rt ON lt.g = rt.k WHERE lt.v > ?",
            false);
    for (const int32_t above : {-1, 50, 95, 200}) {
      SCOPED_TRACE(above);
      int64_t rows = 0, values = 0, sum = 0, leftSum = 0;
      int32_t low = 0, high = 0;
      for (int row = 0; row < kLeftRows; ++row) {
        if (valueOf(row) <= above) continue;
        bool met = false;
        for (const TRight& r : right) {
          if (!groupOf(row) || *groupOf(row) != r.K) continue;
          met = true;
          ++rows;
          leftSum += valueOf(row);
          if (!r.X) continue;
          low = values == 0 ? *r.X : std::min(low, *r.X);
          high = values == 0 ? *r.X : std::max(high, *r.X);
          ++values;
          sum += *r.X;
        }
        if (!met && outer) {
          ++rows;
          leftSum += valueOf(row);
        }
      }
      const auto text = [](bool none, int64_t v) { return none ? std::string("-") : std::to_string(v); };
      const std::string expected = std::to_string(rows) + "|" + std::to_string(values) + "|" +
                                   text(values == 0, sum) + "|" + text(values == 0, low) + "|" +
                                   text(values == 0, high) + "|" + text(rows == 0, leftSum);
      const int64_t before = statement_->QueryManager()->JoinKeySearches;
      Run({above});
      EXPECT_EQ(Rows(), RowList{expected});
      if (rows > 0) {
        EXPECT_GT(statement_->QueryManager()->JoinKeySearches, before);
      }
    }
  }
}

// A record of the right table added or changed while the join scans, the
// change also by another session under strict change detection: the left
// rows after it meet it as it is then, those before it as it was; with the
// right table's key indexed and without an index.
TEST_F(QueryExecutionTest, AKeyedJoinSeesARecordAddedOrChangedDuringItsScan) {
  constexpr int kLeftRows = 400;
  enum TKind { kAdded, kChanged, kChangedElsewhere };
  TOtherSession other(engine_, tmp_.path());
  for (const bool indexed : {true, false})
  for (const TKind kind : {kAdded, kChanged, kChangedElsewhere}) {
    SCOPED_TRACE(std::to_string(kind) + (indexed ? " indexed" : " no index"));
    const std::string n = std::to_string(kind) + (indexed ? "i" : "u"), lt = "lt" + n, rt = "rt" + n;
    MakeTable(lt, {{"g", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
      if (row >= kLeftRows) return false;
      const int32_t g = row % 2 + 1;
      c.PutField(1, b, false, false, &g);
      return true;
    });
    MakeKeyTable(rt, 2, indexed);
    session_->SetStrictChangeDetection(kind == kChangedElsewhere);
    // Without the index the two records of the right table would drive.
    Prepare("SELECT COUNT(*), SUM(" + rt + ".x) FROM " + lt + " INNER JOIN " + rt + " ON " + lt + ".g = " + rt + ".k" +
                (indexed ? "" : " NOJOINOPTIMIZE"),
            false);
    // Key 1 gets a record of 100, or its record's 10 becomes 100.
    struct TChange {
      TOVDBDatabaseManager* Db;
      TOtherSession* Other;
      std::string Table;
      TKind Kind;
      bool Done = false;
    } change{db_, &other, rt, kind};
    statement_->SetQueryProgressCallback(&change, [](void* receiver, uint16_t percent, bool&) {
      auto& a = *static_cast<TChange*>(receiver);
      if (a.Done || percent < 50 || percent >= 100) return;
      a.Done = true;
      if (a.Kind == kAdded) AddKeyRecord(*a.Db, a.Table.c_str(), 1, 100);
      if (a.Kind == kChanged) a.Done = SetValueOfKey(*a.Db, a.Table.c_str(), 1, 100);
      if (a.Kind == kChangedElsewhere) a.Other->Run(("UPDATE " + a.Table + " SET x = 100 WHERE k = 1").c_str());
    });
    Run();
    session_->SetStrictChangeDetection(false);
    ASSERT_TRUE(change.Done);
    const auto [count, sum] = CountAndSum();
    // N rows of key 1 after it, of the 200 of each key.
    const int64_t before = (10 + 20) * (kLeftRows / 2);
    int64_t after = 0;
    if (kind == kAdded) {
      after = count - kLeftRows;
      EXPECT_EQ(sum, before + 100 * after);
    } else {
      EXPECT_EQ(count, kLeftRows);
      EXPECT_EQ((sum - before) % 90, 0);
      after = (sum - before) / 90;
    }
    EXPECT_GT(after, 0);
    EXPECT_LT(after, kLeftRows / 2);
  }
}

// A keyed join over hundreds of left values spread over the integers, in
// runs, alternating and scattered, NULLs among them, some without a record
// and one with two: each left row meets exactly the records of its value,
// inner and outer, with the right table's cache holding it or not, again
// on a second execution and after another cursor adds a record.
TEST_F(QueryExecutionTest, AKeyedJoinOverManyValuesMeetsEachValuesOwnRecords) {
  constexpr int kLeftRows = 300;
  constexpr int32_t kKeys = 160;
  // Key N's value: distinct for each N, scattered over the whole range.
  const auto keyOf = [](int32_t n) { return static_cast<int32_t>((static_cast<uint32_t>(n) * 0x2C1B3C6Du) ^ 0x297A2D39u); };
  const auto leftKey = [&](int row) -> std::optional<int32_t> {
    if (row % 11 == 5) return std::nullopt;
    if (row < 90) return keyOf((row / 3) % 2 == 0 ? 13 : 14);  // runs of three, alternating
    return keyOf(row * 7919 % (kKeys + 30));
  };
  MakeTable("lq", {{"id", FIELD_INTEGER, 0}, {"g", FIELD_INTEGER, 0}}, {},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= kLeftRows) return false;
              const std::optional<int32_t> g = leftKey(row);
              c.PutField(1, b, false, false, &row);
              c.PutField(2, b, !g, false, g ? &*g : nullptr);
              return true;
            });
  // Every seventh key missing, key 13 twice, one NULL key.
  struct TRight {
    std::optional<int32_t> K;
    int32_t X;
  };
  std::vector<TRight> right;
  for (int32_t n = 0; n < kKeys; ++n)
    if (n % 7 != 3) right.push_back({keyOf(n), n + 1});
  right.push_back({keyOf(13), -13});
  right.push_back({std::nullopt, -7});
  const auto putRight = [](TOVDBCursor& c, uint8_t* b, const TRight& r) {
    c.PutField(1, b, !r.K, false, r.K ? &*r.K : nullptr);
    c.PutField(2, b, false, false, &r.X);
  };
  MakeTable("rk", {{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}}, {{"ByK", {1}}},
            [&](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= static_cast<int>(right.size())) return false;
              putRight(c, b, right[static_cast<size_t>(row)]);
              return true;
            });
  // COUNT(*), COUNT(rk.x), SUM(rk.x), SUM(lq.id * rk.x) as the join's rows give them.
  const auto expected = [&](bool outer) {
    std::multimap<std::optional<int32_t>, int32_t> xs;  // a NULL meets a NULL here
    for (const TRight& r : right) xs.emplace(r.K, r.X);
    int64_t rows = 0, values = 0, sum = 0, weighed = 0;
    for (int row = 0; row < kLeftRows; ++row) {
      const auto [first, last] = xs.equal_range(leftKey(row));
      for (auto x = first; x != last; ++x) {
        ++rows;
        ++values;
        sum += x->second;
        weighed += int64_t{row} * x->second;
      }
      if (first == last && outer) ++rows;
    }
    return std::to_string(rows) + "|" + std::to_string(values) + "|" + std::to_string(sum) + "|" +
           std::to_string(weighed);
  };
  const auto check = [&](bool outer) {
    const int64_t before = statement_->QueryManager()->JoinKeySearches;
    Run();
    EXPECT_GT(statement_->QueryManager()->JoinKeySearches, before);
    EXPECT_EQ(Rows(), RowList{expected(outer)});
  };
  const int32_t cacheCount = engine_.Settings.MaxTableDataBufferCount;
  for (const int32_t buffers : {cacheCount, 4}) {
    engine_.Settings.MaxTableDataBufferCount = buffers;
    for (const bool outer : {false, true}) {
      SCOPED_TRACE(std::to_string(buffers) + (outer ? " outer" : " inner"));
      Prepare(std::string("SELECT COUNT(*), COUNT(rk.x), SUM(rk.x), SUM(lq.id * rk.x) FROM lq ") +
                  (outer ? "LEFT OUTER JOIN rk ON lq.g = rk.k" : "INNER JOIN rk ON rk.k = lq.g"),
              false);
      check(outer);
      check(outer);
      // Another cursor's record for a value met before and one met never.
      for (const TRight& added : {TRight{keyOf(14), 1400}, TRight{keyOf(kKeys + 20), 77}}) {
        AddKeyRecord(*db_, "rk", *added.K, added.X);
        right.push_back(added);
        check(outer);
      }
      // Another cursor's change of a record's value; the record of key 13
      // met first takes it.
      const int32_t x = outer ? 555 : 444;
      ASSERT_TRUE(SetValueOfKey(*db_, "rk", keyOf(13), x));
      std::find_if(right.begin(), right.end(), [&](const TRight& r) { return r.K == keyOf(13); })->X = x;
      check(outer);
    }
  }
  engine_.Settings.MaxTableDataBufferCount = cacheCount;
}

// A single grouped row of COUNT(*) alone only counts the candidate rows:
// the same counts as beside another aggregate, none under a row limit of 0.
TEST_F(QueryExecutionTest, CountsAloneCountTheRowsTheOtherAggregatesSee) {
  const char* const joins[] = {
      "FROM items a INNER JOIN items b ON a.Qty >= b.Qty",
      "FROM items a INNER JOIN items b ON a.Qty >= b.Qty WHERE a.Price + b.Price > 8",
      "FROM items a INNER JOIN items b ON a.Qty >= b.Qty WHERE a.Price < 0",
      "FROM items a LEFT OUTER JOIN items b ON a.Qty > b.Qty + 4",
  };
  for (const int32_t limit : {-1, 0}) {
    for (const char* from : joins) {
      SCOPED_TRACE(std::string(from) + " limit " + std::to_string(limit));
      Prepare(std::string("SELECT COUNT(*), COUNT(*) ") + from, false);
      statement_->SetMaxRowCount(limit);
      Run();
      const RowList counts = Rows();
      Prepare(std::string("SELECT COUNT(*), COUNT(a.Qty), SUM(a.Qty) ") + from, false);
      statement_->SetMaxRowCount(limit);
      Run();
      RowList beside = Rows();
      for (std::string& row : beside) row = row.substr(0, row.rfind('|'));
      EXPECT_EQ(counts, beside);
    }
  }
  Prepare("SELECT COUNT(*) FROM items a INNER JOIN items b ON a.Qty >= b.Qty", false);
  Run();
  EXPECT_EQ(Rows(), RowList{"10"});
}

TEST_F(QueryExecutionTest, ParametersBoundWithAnotherTypeAreVerifiedAgain) {
  // One value per marker, each of its own type, as the query component
  // lays them out.
  struct TValue {
    uint8_t Type;
    std::vector<uint8_t> Bytes;
  };
  const auto runValues = [&](const std::vector<TValue>& values) {
    std::vector<TOVDBFieldDescriptor> d(values.size());
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < values.size(); ++i) {
      d[i] = TOVDBFieldDescriptor{};
      d[i].FieldNumber = static_cast<uint16_t>(i + 1);
      d[i].DataType = values[i].Type;
      d[i].Size = static_cast<uint16_t>(values[i].Bytes.size());
      d[i].Offset = static_cast<uint16_t>(buffer.size());
      buffer.push_back(1);
      buffer.insert(buffer.end(), values[i].Bytes.begin(), values[i].Bytes.end());
    }
    result_ = nullptr;
    statement_->Execute(result_, static_cast<uint16_t>(values.size()), d.data(), 1023, buffer, {}, false);
  };
  const auto real = [](double x) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &x, 8);
    return TValue{FIELD_FLOAT, b};
  };
  const auto text = [](const std::string& t) {
    std::vector<uint8_t> b(t.begin(), t.end());
    b.push_back(0);
    return TValue{FIELD_STRING, b};
  };
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "canned");
    Prepare("SELECT Name, Qty FROM items WHERE Qty >= ? AND Price < ? ORDER BY Name", live);
    runValues({real(1.5), real(10.5)});
    EXPECT_EQ(Rows(), (RowList{"cup|2", "lamp|7", "pen|4"}));
    Run({4, 10});
    EXPECT_EQ(Rows(), (RowList{"lamp|7", "pen|4"}));
    runValues({real(6.5), real(3.5)});
    EXPECT_EQ(Rows(), (RowList{"lamp|7"}));
    // A text where a number is compared is refused, not compared as bytes.
    EXPECT_THROW(runValues({text("2"), real(10)}), EOVDBEngineError);
  }
}

TEST_F(QueryExecutionTest, ALiveResultIsTheFilteredSourceCursor) {
  Prepare("SELECT * FROM items WHERE Qty >= ? AND Name <> 'pen'");
  ASSERT_TRUE(statement_->ResultIsLive);
  Run({2});
  EXPECT_EQ(statement_->RowsAffected, 2);
  EXPECT_EQ(Rows(), (RowList{"2|5|cup", "7|3|lamp"}));
  Run({0});
  EXPECT_EQ(statement_->RowsAffected, 3);
  // Columns in another order than the table's, and a WHERE column the
  // result does not show.
  Prepare("SELECT Name, Qty FROM items WHERE Qty >= ? AND Price < 10 ORDER BY Name");
  ASSERT_TRUE(statement_->ResultIsLive);
  Run({2});
  EXPECT_EQ(Rows(), (RowList{"cup|2", "lamp|7", "pen|4"}));
  Run({5});
  EXPECT_EQ(Rows(), (RowList{"lamp|7"}));
}

// Rows another cursor appends or deletes between the preparation and the
// execution, or after it, are in the next count, the rows of a SELECT
// without a WHERE and the next walk of its live result; a COUNT executed again with other parameters
// counts the rows as they are then. Each step is held against a model.
TEST_F(QueryExecutionTest, CountsAndLiveWalksSeeTheRowsChangedSinceThePreparation) {
  struct TModelRow {
    int32_t Qty, Price;
    std::string Name;
  };
  std::vector<TModelRow> model;
  for (const test::TItem& it : kItems) model.push_back({it.Qty, it.Price, it.Name});
  const auto add = [&](int32_t qty, int32_t price, const char* name) {
    AddItem(qty, price, name);
    model.push_back({qty, price, name});
  };
  const auto drop = [&](const std::string& name) {
    TOVDBCursor c(*db_);
    c.SetTableName("items");
    c.Open();
    std::vector<uint8_t> b(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(b.data()) == 0) {
      bool isNull = false;
      char text[16] = {};
      c.GetField(3, b.data(), isNull, text);
      if (name == text) c.DeleteRecord(b.data());
    }
    c.Close(false);
    std::erase_if(model, [&](const TModelRow& r) { return r.Name == name; });
  };
  const auto names = [&] {
    RowList out;
    for (const TModelRow& r : model) out.push_back(r.Name + "|" + std::to_string(r.Qty));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto countAbove = [&](int32_t price) {
    return std::to_string(std::count_if(model.begin(), model.end(), [&](const TModelRow& r) { return r.Price > price; }));
  };

  TOVDBStatementManager live(*host_), canned(*host_);
  for (TOVDBStatementManager* s : {&live, &canned}) {
    s->SetMaxRowCount(-1);
    s->RequestLive = s == &live;
    s->Prepare("SELECT Name, Qty FROM items", 1, 1);
  }
  Prepare("SELECT COUNT(*) FROM items WHERE Price > ?", false);
  struct TStep {
    const char* what;
    std::function<void()> change;
    int32_t price;
  };
  const TStep steps[] = {
      {"as filled", [] {}, 4},
      {"an append", [&] { add(3, 9, "vase"); }, 4},
      {"a delete", [&] { drop("cup"); }, 3},
      {"a delete and an append", [&] { drop("desk"), add(8, 50, "sofa"); }, 8},
      {"every row deleted", [&] { drop("lamp"), drop("pen"), drop("vase"), drop("sofa"); }, 0},
      {"a row again", [&] { add(6, 1, "mug"); }, 0},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    Run({step.price});
    EXPECT_EQ(Rows(), RowList{countAbove(step.price)});
    result_ = nullptr;
    canned.Execute(result_, 0, nullptr, 0, {}, {}, false);
    EXPECT_EQ(SortedRows(result_), names());
    result_ = nullptr;
    live.Execute(result_, 0, nullptr, 0, {}, {}, false);
    ASSERT_TRUE(live.ResultIsLive);
    EXPECT_EQ(result_->GetRecordCount(), static_cast<int32_t>(model.size()));
    EXPECT_EQ(SortedRows(result_), names());
    // Changed under the open live result: its next walk sees it.
    add(10, 10, "tray");
    EXPECT_EQ(SortedRows(result_), names());
    drop("tray");
    EXPECT_EQ(SortedRows(result_), names());
  }
}

// The live cursor shows only the selected columns, renumbered; its WHERE
// still tests the table's columns, selected or not.
TEST_F(QueryExecutionTest, ALiveResultWithAColumnViewFiltersOnTheTablesColumns) {
  struct Case {
    const char* sql;
    RowList rows;
  };
  const Case cases[] = {
      // Unselected, through the index on Qty and by a scan.
      {"SELECT Name FROM items WHERE Qty > 1", {"cup", "lamp", "pen"}},
      {"SELECT Name FROM items WHERE Price > 4", {"cup", "desk"}},
      {"SELECT Name FROM items WHERE Qty + Price = 8", {"pen"}},
      {"SELECT Name FROM items WHERE Qty + Price = 9", {}},
      {"SELECT Name FROM items WHERE Qty + Price = 10", {"lamp"}},
      // Selected, at another position than in the table.
      {"SELECT Price, Name FROM items WHERE Name <> 'pen'", {"3|lamp", "40|desk", "5|cup"}},
      {"SELECT Name, Qty FROM items WHERE Name LIKE 'd%'", {"desk|1"}},
      // Both, and a computed column beside them.
      {"SELECT Name, Price FROM items WHERE Qty >= 2 AND Price < 5", {"lamp|3", "pen|4"}},
      {"SELECT Name, Qty * Price AS Total FROM items WHERE Price < 5 OR Qty = 1", {"desk|40", "lamp|21", "pen|16"}},
      {"SELECT Qty * Price AS Total, Name FROM items WHERE Name = 'cup' AND Qty = 2", {"10|cup"}},
  };
  const auto sorted = [](RowList rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Prepare(c.sql, false);
    Run();
    const RowList canned = sorted(Rows());
    Prepare(c.sql);
    ASSERT_TRUE(statement_->ResultIsLive);
    ASSERT_EQ(ExecutionError(), "");
    EXPECT_EQ(sorted(Rows()), canned);
    EXPECT_EQ(sorted(Rows()), sorted(c.rows));
    EXPECT_EQ(statement_->RowsAffected, static_cast<int32_t>(c.rows.size()));
  }
}

// A dataset's Locate names the view's columns while the WHERE's filter
// names the table's: both hold on the same cursor.
TEST_F(QueryExecutionTest, ALocateOnALiveResultUsesTheViewsNumbersBesideTheWhere) {
  Prepare("SELECT Price, Name FROM items WHERE Qty > 1");
  Run();
  ASSERT_TRUE(statement_->ResultIsLive);
  TOVDBCursor& c = *result_;
  std::vector<uint8_t> values(c.GetRecordSize()), r(c.GetRecordSize());
  const auto locate = [&](uint16_t column, const void* value) {
    c.InitRecord(values.data());
    c.PutField(column, values.data(), false, false, value);
    if (!c.Locate(1, &column, r.data(), 0, false, values.data())) return std::string("-");
    bool isNull = false;
    char name[16] = {};
    c.GetField(2, r.data(), isNull, name);
    return std::string(name);
  };
  const int32_t three = 3, forty = 40;
  EXPECT_EQ(locate(1, &three), "lamp");
  EXPECT_EQ(locate(1, &forty), "-") << "desk's Qty is 1";
  EXPECT_EQ(locate(2, "pen"), "pen");
  EXPECT_EQ(locate(2, "desk"), "-");
}

TEST_F(QueryExecutionTest, AggregatesMakeOneGroupedRow) {
  struct Case {
    const char* sql;
    RowList rows;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM items", {"4"}},
      {"SELECT COUNT(*) FROM items WHERE Price < 5", {"2"}},
      {"SELECT COUNT(*), SUM(Qty), MAX(Price), MIN(Name) FROM items WHERE Price > 3", {"3|7|40|cup"}},
      {"SELECT COUNT(*), SUM(Salary), MAX(Name) FROM emp", {"0|-|-"}},
      {"SELECT COUNT(*) FROM items WHERE Name LIKE '%z%'", {"0"}},
      // AVG of integers is truncated in its integer result.
      {"SELECT AVG(Qty), COUNT(Qty) FROM items WHERE Qty < 3", {"1|2"}},
      {"SELECT AVG(Qty * 1.0) FROM items WHERE Qty < 3", {"1.5"}},
      {"SELECT STDDEV(Qty), COUNT(*) FROM items WHERE Qty IN (2, 4)", {"1.41421|2"}},
      {"SELECT STDDEV(Qty) FROM items WHERE Qty = 7", {"0"}},
      {"SELECT SUM(Qty) AS Total FROM items WHERE Qty BETWEEN 2 AND 7", {"13"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Prepare(c.sql, false);
    Run();
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(statement_->RowsAffected, 1);
  }
}

TEST_F(QueryExecutionTest, GroupedRowsByAliasWithHavingAndOrder) {
  MakeTable("jobs", {{"Dept", FIELD_STRING, 10}, {"Pages", FIELD_INTEGER, 0}}, {},
            [](TOVDBCursor& c, uint8_t* b, int row) {
              static const std::pair<const char*, int32_t> rows[] = {
                  {"fax", 3}, {"mail", 1}, {"fax", 5}, {"print", 2}, {"mail", 4}, {"fax", 1}};
              if (row >= 6) return false;
              c.PutField(1, b, false, false, rows[row].first);
              c.PutField(2, b, false, false, &rows[row].second);
              return true;
            });
  struct Case {
    const char* sql;
    RowList rows;
  };
  const Case cases[] = {
      {"SELECT Dept AS D, COUNT(*), SUM(Pages) FROM jobs GROUP BY D", {"fax|3|9", "mail|2|5", "print|1|2"}},
      {"SELECT Dept AS D, SUM(Pages) AS Total FROM jobs GROUP BY D ORDER BY Total DESC",
       {"fax|9", "mail|5", "print|2"}},
      {"SELECT Dept, MAX(Pages), COUNT(*) FROM jobs WHERE Pages > ? GROUP BY Dept HAVING COUNT(*) > 1", {"fax|5|2"}},
      {"SELECT Dept, AVG(Pages), SUM(Pages) FROM jobs GROUP BY Dept HAVING SUM(Pages) > 100", {}},
      {"SELECT Dept, AVG(Pages), SUM(Pages) FROM jobs GROUP BY Dept HAVING SUM(Pages) > 4", {"fax|3|9", "mail|2|5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Prepare(c.sql, false);
    Run({1});
    EXPECT_EQ(Rows(), c.rows);
  }
}

TEST_F(QueryExecutionTest, AResultTableInThePrivateFolderKeepsNoJournalAndATableMadeByIntoDoes) {
  const auto journals = [&](const std::string& folder) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".jnl") ++n;
    return n;
  };
  Prepare("SELECT Name, Qty FROM items WHERE Qty > ? ORDER BY Name", false);
  Run({1});
  EXPECT_EQ(Rows(), (RowList{"cup|2", "lamp|7", "pen|4"}));
  Run({3});
  EXPECT_EQ(Rows(), (RowList{"lamp|7", "pen|4"}));
  ASSERT_NE(result_->TableManager(), nullptr);
  EXPECT_TRUE(result_->TableManager()->Scratch);
  // Its rows written out: straight into its files.
  result_->TableManager()->FlushBuffers({.OSFlush = true});
  EXPECT_EQ(journals(session_->GetSessionPrivateDir()), 0u);
  // A table the statement names is a table like any other.
  Prepare("SELECT Name, Qty INTO saved FROM items WHERE Qty > 1", false);
  Run();
  ASSERT_NE(result_, nullptr);
  ASSERT_NE(result_->TableManager(), nullptr);
  EXPECT_FALSE(result_->TableManager()->Scratch);
  EXPECT_EQ(Rows().size(), 3u);
}

// A join's canned result ends with its statement: its rows right on every
// execution (also inside a transaction of the statement's database), no
// file of it left in the private folder; a table named by INTO keeps every
// row after its statement ended.
TEST_F(QueryExecutionTest, AJoinResultEndsWithItsStatementAndATableMadeByIntoKeepsItsRows) {
  constexpr int32_t kRows = 120, kKeys = 12;
  MakeTable("facts", {{"a", FIELD_INTEGER, 0}, {"k", FIELD_INTEGER, 0}}, {{"ByK", {2}}},
            [](TOVDBCursor& c, uint8_t* r, int row) {
              if (row >= kRows) return false;
              const int32_t a = row, k = row % kKeys;
              c.PutField(1, r, false, false, &a);
              c.PutField(2, r, false, false, &k);
              return true;
            });
  MakeTable("names", {{"k", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}}, {{"ByK", {1}}},
            [](TOVDBCursor& c, uint8_t* r, int row) {
              if (row >= kKeys) return false;
              const int32_t k = row, v = row * 10;
              c.PutField(1, r, false, false, &k);
              c.PutField(2, r, false, false, &v);
              return true;
            });
  // Every fact once, with its key's value: "a|v".
  RowList expected;
  for (int32_t a = 0; a < kRows; ++a) expected.push_back(std::to_string(a) + "|" + std::to_string(a % kKeys * 10));
  std::sort(expected.begin(), expected.end());
  const auto rows = [&] {
    RowList r = Rows();
    std::sort(r.begin(), r.end());
    return r;
  };
  const std::vector<std::string> before = PrivateFiles();
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "no transaction");
    if (inTransaction) db_->StartTransaction(false, nullptr);
    Prepare("SELECT facts.a, names.v FROM names INNER JOIN facts ON names.k = facts.k", false);
    Run();
    EXPECT_EQ(rows(), expected);
    Run();
    EXPECT_EQ(rows(), expected);
    EXPECT_NE(PrivateFiles(), before);
    statement_.reset();
    EXPECT_EQ(PrivateFiles(), before);
    if (inTransaction) db_->Rollback(false);
  }
  // A fill that fails, or is aborted, keeps whole rows only; the next
  // execution gives every row again and the end leaves no file behind.
  int appends = 0, failAt = 0;
  engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager*, const void*, void*, int32_t, TOVDBCursor* cursor,
                                    TOVDBDatabaseManager*) {
    if (kind == TRIGGER_BEFORE_INSERT && cursor && cursor->ResultTable && ++appends == failAt)
      GetEngineManager()->RaiseError(OVDB_WRITEERR, "query");
  };
  const auto partOfExpected = [&](size_t count) {
    const RowList got = rows();
    EXPECT_EQ(got.size(), count);
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  };
  Prepare("SELECT facts.a, names.v FROM names INNER JOIN facts ON names.k = facts.k", false);
  failAt = 50;
  EXPECT_EQ(::ov::test::ErrorOf([&] { Run(); }), OVDB_WRITEERR);
  result_ = statement_->GetResultCursor();
  partOfExpected(49);
  failAt = 0;
  Run();
  EXPECT_EQ(rows(), expected);
  bool abortNow = true;
  statement_->SetQueryProgressCallback(&abortNow, [](void* receiver, uint16_t percent, bool& abort) {
    abort = *static_cast<bool*>(receiver) && percent > 0;
  });
  Run();
  EXPECT_LT(Rows().size(), expected.size());
  partOfExpected(Rows().size());
  abortNow = false;
  Run();
  EXPECT_EQ(rows(), expected);
  statement_.reset();
  engine_.Hooks.RecordTrigger = nullptr;
  EXPECT_EQ(PrivateFiles(), before);
  Prepare("SELECT facts.a, names.v INTO joined FROM names INNER JOIN facts ON names.k = facts.k", false);
  Run();
  statement_.reset();
  TOVDBCursor saved(*db_);
  saved.SetTableName("joined");
  saved.Open();
  result_ = &saved;
  EXPECT_EQ(rows(), expected);
  result_ = nullptr;
  saved.Close(false);
}

TEST_F(QueryExecutionTest, SelectIntoMemoryFillsTheNamedTable) {
  Prepare("SELECT Name, Price INTO \"MEMORY\\MEM\" FROM items WHERE Qty < 5 ORDER BY Price", false);
  Run();
  EXPECT_EQ(Rows(), (RowList{"pen|4", "cup|5", "desk|40"}));
  Run();
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(QueryExecutionTest, ThePlanAndTheTriggerShowTheMaskedText) {
  std::vector<std::string> triggered;
  engine_.Hooks.SQLTrigger = [&](TOVDBSessionManager*, TOVDBDatabaseManager*, int kind, const std::string& sql,
                                 double seconds, int64_t rows) {
    EXPECT_EQ(kind, STMT_SELECT);
    EXPECT_GE(seconds, 0);
    triggered.push_back(sql + " -> " + std::to_string(rows));
  };
  Prepare("SELECT Name INTO enc FROM items WHERE Qty = 7 ENCRYPTED WITH 'secret'", false);
  std::string plan = Unwrapped(Run({}, true));
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0], "SELECT Name INTO enc FROM items WHERE Qty = 7 ENCRYPTED WITH '********' -> 1");
  EXPECT_EQ(plan.find("secret"), std::string::npos);
  for (const char* line : {
           "SQL statement (Executed with 4.45 Build 5)",
           "ENCRYPTED WITH '********'",
           "Result set will be canned",
           "is OPTIMIZED, covers 1 rows or index keys, costs ",
           "bytes, and will be applied to the items table (items) before any joins",
           ">>>>> 1 rows affected in ",
       })
    EXPECT_NE(plan.find(line), std::string::npos) << line << "\n" << plan;
  // An un-optimised condition of a single table is tested per row.
  Prepare("SELECT Name FROM items WHERE Name LIKE '%a%'", false);
  plan = Unwrapped(Run({}, true));
  EXPECT_NE(plan.find("is UN-OPTIMIZED and will be applied to each candidate row in the items table (items) as the "
                      "result set is generated"),
            std::string::npos)
      << plan;
  EXPECT_EQ(Rows(), (RowList{"lamp"}));
  EXPECT_EQ(Run(), "");
}

TEST_F(QueryExecutionTest, TransactionStatementsFollowTheDatabasesState) {
  const std::string name = db_->GetDatabaseName();
  Prepare("COMMIT");
  EXPECT_EQ(ExecutionError(), "SQL execution error - No transaction in progress for " + name + " database");
  Prepare("START TRANSACTION");
  EXPECT_EQ(ExecutionError(), "");
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_EQ(ExecutionError(), "SQL execution error - Transaction already in progress for " + name + " database");
  Prepare("ROLLBACK");
  EXPECT_EQ(ExecutionError(), "");
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(ExecutionError(), "SQL execution error - No transaction in progress for " + name + " database");
}

TEST_F(QueryExecutionTest, AnUnpreparedStatementDoesNotExecute) {
  statement_ = std::make_unique<TOVDBStatementManager>(*host_);
  EXPECT_NE(ExecutionError().find("SQL execution error"), std::string::npos);
  EXPECT_NE(PrepareError("SELECT Nothing FROM items"), "");
  EXPECT_NE(ExecutionError().find("SQL execution error"), std::string::npos);
}

TEST_F(QueryExecutionTest, TheProgressCallbackCanAbortTheScan) {
  Prepare("SELECT Name FROM items", false);
  int calls = 0;
  statement_->SetQueryProgressCallback(&calls, [](void* receiver, uint16_t, bool& abort) {
    ++*static_cast<int*>(receiver);
    abort = true;
  });
  Run();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(statement_->RowsAffected, static_cast<int32_t>(std::size(kItems)));
}

TEST_F(QueryExecutionTest, TopOverATemporaryOrderHoldsNoMoreThanTopRowsWhileItScans) {
  MakeTable("many", {{"a", FIELD_INTEGER, 0}, {"b", FIELD_INTEGER, 0}}, {}, [](TOVDBCursor& c, uint8_t* r, int row) {
    if (row >= 60) return false;
    const int32_t a = row, b = (row * 37) % 60;
    c.PutField(1, r, false, false, &a);
    c.PutField(2, r, false, false, &b);
    return true;
  });
  Prepare("SELECT a, b FROM many ORDER BY b TOP 3", false);
  struct TWatch {
    TOVDBQueryManager* Query;
    int Calls = 0;
    int32_t Most = 0;
  } watch{statement_->QueryManager()};
  statement_->SetQueryProgressCallback(&watch, [](void* receiver, uint16_t, bool&) {
    auto& w = *static_cast<TWatch*>(receiver);
    ++w.Calls;
    w.Most = std::max(w.Most, w.Query->TargetCursor->GetRecordCount());
  });
  Run();
  EXPECT_GT(watch.Calls, 3);
  EXPECT_LE(watch.Most, 3);
  // b = 37a mod 60 is 0, 1, 2 for a = 0, 13, 26.
  EXPECT_EQ(Rows(), (RowList{"0|0", "13|1", "26|2"}));
  // A second execution starts from an empty result again.
  Run();
  EXPECT_EQ(Rows(), (RowList{"0|0", "13|1", "26|2"}));
}

TEST_F(QueryExecutionTest, ACannedResultInRecordIDOrderKeepsTheSourceRowsRecordIDs) {
  const auto recordIDs = [&] {
    std::vector<int32_t> ids;
    std::vector<uint8_t> r(result_->GetRecordSize());
    result_->SetToBegin();
    while (result_->GetNextRecord(r.data()) == 0) ids.push_back(TOVDBCursor::GetRecordID(r.data()));
    return ids;
  };
  for (const char* sql : {"SELECT Name FROM items WHERE Price <> 3", "SELECT DISTINCT Price FROM items WHERE Price <> 3"}) {
    SCOPED_TRACE(sql);
    Prepare(sql, false);
    Run();
    ASSERT_NE(result_, nullptr);
    EXPECT_EQ(recordIDs(), (std::vector<int32_t>{1, 3, 4}));
  }
}

TEST_F(QueryExecutionTest, BlobColumnsAndListsFillTheResultAndLeaveNoBlobOpen) {
  MakeTable("docs", {{"Name", FIELD_STRING, 10}, {"Body", FIELD_BLOB, 0}}, {},
            [](TOVDBCursor& c, uint8_t* r, int row) {
              static const char* const kNames[] = {"b", "a", "c"};
              static const char* const kBodies[] = {"second body", "first", nullptr};
              if (row >= 3) return false;
              c.PutField(1, r, false, false, kNames[row]);
              if (kBodies[row]) {
                c.OpenBlob(2, r, false, true, 2);
                c.WriteBlob(2, r, false, 0, static_cast<int32_t>(std::strlen(kBodies[row])), kBodies[row]);
              }
              return true;
            });
  const auto blobText = [](TOVDBCursor& c, uint8_t* r, int column) {
    bool isNull = false;
    int32_t reference = 0;
    c.GetField(column, r, isNull, &reference);
    if (isNull) return std::string("-");
    std::string text(static_cast<size_t>(c.OpenBlob(column, r, false, false, 1)), '\0');
    if (!text.empty()) c.ReadBlob(column, r, false, 0, static_cast<int32_t>(text.size()), text.data());
    c.FreeBlob(column, r, false);
    return text;
  };
  Prepare("SELECT Name, Body FROM docs ORDER BY Name", false);
  Run();
  ASSERT_NE(result_, nullptr);
  TOVDBQueryManager& q = *statement_->QueryManager();
  EXPECT_EQ(result_->OpenBlobCount(), 0);
  EXPECT_EQ(q.SourceTables[0]->Cursor->OpenBlobCount(), 0);
  std::vector<std::string> got;
  std::vector<uint8_t> r(result_->GetRecordSize());
  result_->SetToBegin();
  while (result_->GetNextRecord(r.data()) == 0) got.push_back(blobText(*result_, r.data(), 2));
  EXPECT_EQ(got, (RowList{"first", "second body", "-"}));

  Prepare("SELECT LIST(Name, '+') FROM docs", false);
  Run();
  ASSERT_NE(result_, nullptr);
  EXPECT_EQ(result_->OpenBlobCount(), 0);
  result_->SetToBegin();
  ASSERT_EQ(result_->GetNextRecord(r.data()), 0);
  EXPECT_EQ(blobText(*result_, r.data(), 1), "b+a+c");
}

TEST_F(QueryExecutionTest, SaveResultStoresTheColumnsTheResultShows) {
  const auto columnsOf = [&](const std::string& table) {
    TOVDBCursor c(*db_);
    c.SetTableName(table);
    c.Open();
    std::string out = CursorColumns(c) + " rows " + std::to_string(c.GetRecordCount());
    for (int n = 1; n <= c.GetFieldCount(); ++n)
      if (c.GetFieldDefinition(n).Calculated) out += " calculated";
    c.Close(false);
    return out;
  };
  Prepare("SELECT Name, Qty * Price AS Total FROM items", true);
  Run();
  ASSERT_TRUE(statement_->ResultIsSourceCursor);
  statement_->SaveResult("", "saved", false);
  EXPECT_EQ(columnsOf("saved"), "Name VARCHAR(10), Total INTEGER rows 4");
  Prepare("SELECT Name, Qty * Price AS Total FROM items WHERE Price > 4", true);
  Run();
  ASSERT_TRUE(statement_->ResultIsSourceCursor);
  statement_->SaveResult("", "filtered", false);
  EXPECT_EQ(columnsOf("filtered"), "Name VARCHAR(10), Total INTEGER rows 2");

  Prepare("SELECT Qty, AVG(Price) FROM items GROUP BY Qty", false);
  Run();
  int progress = 0;
  statement_->SetProgressCallback(&progress, [](void* receiver, uint16_t) { ++*static_cast<int*>(receiver); });
  // A canned result's own database is the private folder: named here.
  statement_->SaveResult(tmp_.path(), "averages", false);
  EXPECT_GT(progress, 0);
  EXPECT_EQ(columnsOf("averages").find("Sys__"), std::string::npos);
  EXPECT_NE(columnsOf("averages").find("rows 4"), std::string::npos);
}

TEST_F(QueryExecutionTest, ServerSideIntoAndSaveResultNamesStayInTheirDatabases) {
  engine_.IsServerEngine = true;
  TOVDBSessionManager* server = engine_.CreateSession();
  ASSERT_TRUE(server->IsServerSide());
  const std::string folder = tmp_.path();
  server->DatabaseDirectoryHandler = {[](void* context, const std::string& name, std::string& directory) {
                                        if (name == "main") directory = *static_cast<const std::string*>(context);
                                      },
                                      const_cast<std::string*>(&folder)};
  TOVDBDatabaseManager* main = server->OpenDatabase("main", folder, true, false, false);
  TOVDBCursorStatementHost host(*main);
  const auto errorOf = [&](const std::function<void(TOVDBStatementManager&)>& step, const std::string& sql) {
    TOVDBStatementManager statement(host);
    statement.SetMaxRowCount(-1);
    try {
      statement.Prepare(sql, 1, 1);
      TOVDBCursor* c = nullptr;
      statement.Execute(c, 0, nullptr, 0, {}, {}, false);
      if (step) step(statement);
      return 0;
    } catch (const EOVDBEngineError& e) {
      return static_cast<int>(e.Code());
    }
  };
  for (const char* into : {"..\\outside", "/tmp/outside", "main/../../outside", "C:outside"}) {
    SCOPED_TRACE(into);
    EXPECT_EQ(errorOf(nullptr, std::string("SELECT Name INTO \"") + into + "\" FROM items"), OVDB_OSEACCES);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder).parent_path() / "outside.dat"));
  EXPECT_FALSE(std::filesystem::exists("outside.dat"));
  EXPECT_EQ(errorOf(nullptr, "SELECT Name INTO \"kept\" FROM items"), 0);
  for (const auto& [database, table] : std::vector<std::pair<std::string, std::string>>{
           {"", "../outside"}, {"", "sub/outside"}, {"..", "outside"}, {"/tmp", "outside"}}) {
    SCOPED_TRACE(database + " " + table);
    EXPECT_EQ(errorOf([&](TOVDBStatementManager& s) { s.SaveResult(database, table, false); },
                      "SELECT Name FROM items"),
              OVDB_OSEACCES);
  }
  EXPECT_EQ(errorOf([](TOVDBStatementManager& s) { s.SaveResult("main", "copied", false); }, "SELECT Name FROM items"),
            0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "copied.dat"));
  server->CloseDatabase(main, false);
  engine_.RemoveSession(server);
  engine_.IsServerEngine = false;
}

// ---- Joins on a column without an index ----

// Random tables (duplicates, NULLs, deleted records) joined in random
// INNER chains on columns without an index, some with a WHERE part on a
// table, give the rows of a nested-loop model, with and without join
// ordering; a NULL meets a NULL, as the engine's equality has it.
TEST_F(QueryExecutionTest, JoinsOnColumnsWithoutAnIndexGiveTheModelsRows) {
  std::mt19937 random(20261220);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  using TValues = std::array<std::optional<int32_t>, 3>;  // k, v, w
  struct TCondition {
    int LeftTable, LeftColumn, RightTable, RightColumn;
  };
  struct TBound {
    int Table, Column;
    bool Less;  // col < Value, else col >= Value
    int32_t Value;
  };
  int64_t searches = 0;
  const int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    const int tables = 2 + pick(2);
    std::vector<TCondition> joins;
    for (int t = 1; t < tables; ++t) joins.push_back({pick(t), pick(3), t, pick(3)});
    std::vector<TBound> bounds;
    for (int t = 0; t < tables; ++t)
      if (pick(3) == 0) bounds.push_back({t, pick(3), pick(2) == 0, pick(5)});
    // Tables: the rows kept, after some were deleted; an index only on a
    // column no join compares.
    std::vector<std::vector<TValues>> live(static_cast<size_t>(tables));
    std::vector<std::string> names;
    for (int t = 0; t < tables; ++t) {
      const std::string name = "n" + std::to_string(round) + "_" + std::to_string(t);
      names.push_back(name);
      std::vector<TValues> rows(static_cast<size_t>(pick(6) == 0 ? pick(3) : 5 + pick(30)));
      for (TValues& r : rows)
        for (auto& v : r) v = pick(6) == 0 ? std::nullopt : std::optional<int32_t>(pick(5));
      std::vector<TIndex> indexes;
      static const char* kIndexNames[] = {"ByK", "ByV", "ByW"};
      for (int16_t c = 0; c < 3; ++c) {
        const bool joined = std::any_of(joins.begin(), joins.end(), [&](const TCondition& j) {
          return (j.LeftTable == t && j.LeftColumn == c) || (j.RightTable == t && j.RightColumn == c);
        });
        if (!joined && pick(2)) indexes.push_back({kIndexNames[c], {static_cast<int16_t>(c + 1)}});
      }
      MakeTable(name, {{"k", FIELD_INTEGER, 0}, {"v", FIELD_SMALLINT, 0}, {"w", FIELD_INTEGER, 0}}, indexes,
                [&](TOVDBCursor& c, uint8_t* b, int row) {
                  if (row >= static_cast<int>(rows.size())) return false;
                  const TValues& r = rows[static_cast<size_t>(row)];
                  const int16_t v = static_cast<int16_t>(r[1].value_or(0));
                  c.PutField(1, b, !r[0], false, r[0] ? &*r[0] : nullptr);
                  c.PutField(2, b, !r[1], false, r[1] ? &v : nullptr);
                  c.PutField(3, b, !r[2], false, r[2] ? &*r[2] : nullptr);
                  return true;
                });
      // Every fourth record, on average, deleted.
      TOVDBCursor c(*db_);
      c.SetTableName(name);
      c.Open();
      c.SwitchToIndexNumber(kPhysicalOrder);
      std::vector<uint8_t> b(c.GetRecordSize());
      for (size_t i = 0; i < rows.size(); ++i) {
        if (pick(4) != 0) {
          live[static_cast<size_t>(t)].push_back(rows[i]);
          continue;
        }
        // Row i has RecordID i + 1.
        c.SetToBegin();
        while (c.GetNextRecord(b.data()) == 0 && TOVDBCursor::GetRecordID(b.data()) != static_cast<int32_t>(i + 1)) {
        }
        ASSERT_EQ(TOVDBCursor::GetRecordID(b.data()), static_cast<int32_t>(i + 1));
        c.DeleteRecord(b.data());
      }
      c.Close(false);
    }
    // The statement: each join as JOIN ... ON, or all of them in WHERE.
    const bool comma = pick(3) == 0;
    const bool count = pick(3) == 0;
    auto column = [](int t, int c) { return "t" + std::to_string(t) + "." + "kvw"[c]; };
    std::string select = "SELECT ", from = names[0] + " t0", where;
    for (int t = 0; t < tables; ++t)
      select += std::string(t ? ", " : "") + column(t, 0) + ", " + column(t, 1) + ", " + column(t, 2);
    if (count) select = "SELECT COUNT(*)";
    for (const TCondition& j : joins) {
      const std::string on = column(j.LeftTable, j.LeftColumn) + " = " + column(j.RightTable, j.RightColumn);
      const std::string table = names[static_cast<size_t>(j.RightTable)] + " t" + std::to_string(j.RightTable);
      if (comma) {
        from += ", " + table;
        where += (where.empty() ? "" : " AND ") + on;
      } else {
        from += " INNER JOIN " + table + " ON " + on;
      }
    }
    for (const TBound& w : bounds)
      where += (where.empty() ? "" : " AND ") + column(w.Table, w.Column) + (w.Less ? " < " : " >= ") +
               std::to_string(w.Value);
    const std::string sql = select + " FROM " + from + (where.empty() ? "" : " WHERE " + where);
    SCOPED_TRACE(sql);
    // The model: every combination of live rows that meets the conditions.
    RowList expected;
    std::vector<size_t> at(static_cast<size_t>(tables), 0);
    const auto text = [](const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    const auto value = [&](int t, int c) { return live[static_cast<size_t>(t)][at[static_cast<size_t>(t)]][c]; };
    std::function<void(int)> combine = [&](int t) {
      if (t == tables) {
        for (const TCondition& j : joins)
          if (value(j.LeftTable, j.LeftColumn) != value(j.RightTable, j.RightColumn)) return;
        for (const TBound& w : bounds) {
          const std::optional<int32_t> v = value(w.Table, w.Column);
          if (!v || (w.Less ? *v >= w.Value : *v < w.Value)) return;
        }
        std::string line;
        for (int u = 0; u < tables; ++u)
          for (int c = 0; c < 3; ++c) line += (line.empty() ? "" : "|") + text(value(u, c));
        expected.push_back(line);
        return;
      }
      for (at[static_cast<size_t>(t)] = 0; at[static_cast<size_t>(t)] < live[static_cast<size_t>(t)].size();
           ++at[static_cast<size_t>(t)])
        combine(t + 1);
    };
    combine(0);
    std::sort(expected.begin(), expected.end());
    if (count) expected = RowList{std::to_string(expected.size())};
    for (const char* clause : {"", " NOJOINOPTIMIZE"}) {
      SCOPED_TRACE(clause);
      Prepare(sql + clause, false);
      Run();
      EXPECT_EQ(SortedRows(result_), expected);
      Run();
      EXPECT_EQ(SortedRows(result_), expected) << "a second execution";
      searches += statement_->QueryManager()->JoinKeySearches;
    }
  }
  // The rows came from the records kept per value, not only from scans.
  EXPECT_GT(searches, 0);
}

// A right record's join value changed while the join runs, by another
// cursor of this session or by another session (also under strict change
// detection): the left rows after the change meet it, those before did
// not; the values kept from the scan before are not used again.
TEST_F(QueryExecutionTest, AJoinWithoutAnIndexSeesAJoinValueChangedDuringItsScan) {
  constexpr int kLeftRows = 400;
  struct TCase {
    const char* what;
    bool elsewhere;
    bool strict;
  };
  const TCase cases[] = {
      {"another cursor", false, false},
      {"another session", true, false},
      {"another session, strict change detection", true, true},
  };
  TOtherSession other(engine_, tmp_.path());
  int round = 0;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string n = std::to_string(round++), lt = "lc" + n, rt = "rc" + n;
    MakeTable(lt, {{"g", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
      if (row >= kLeftRows) return false;
      const int32_t g = 1;
      c.PutField(1, b, false, false, &g);
      return true;
    });
    // (1, 10), (2, 20), (NULL, 5): each left row meets the first alone.
    MakeTable(rt, {{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
      if (row >= 3) return false;
      const int32_t key = row + 1, x = row < 2 ? key * 10 : 5;
      c.PutField(1, b, row == 2, false, &key);
      c.PutField(2, b, false, false, &x);
      return true;
    });
    session_->SetStrictChangeDetection(k.strict);
    Prepare("SELECT COUNT(*), SUM(" + rt + ".x) FROM " + lt + " INNER JOIN " + rt + " ON " + lt + ".g = " + rt +
                ".k NOJOINOPTIMIZE",
            false);
    // Halfway, the record of 20 takes key 1.
    const std::string change = "UPDATE " + rt + " SET k = 1 WHERE x = 20";
    struct TChange {
      QueryExecutionTest* Test;
      TOtherSession* Other;
      const std::string* Sql;
      bool Elsewhere;
      bool Done = false;
    } step{this, &other, &change, k.elsewhere};
    statement_->SetQueryProgressCallback(&step, [](void* receiver, uint16_t percent, bool&) {
      auto& a = *static_cast<TChange*>(receiver);
      if (a.Done || percent < 50 || percent >= 100) return;
      a.Done = true;
      if (a.Elsewhere) {
        a.Other->Run(a.Sql->c_str());
        return;
      }
      TOVDBStatementManager own(*a.Test->host_);
      own.Prepare(*a.Sql, 1, 1);
      TOVDBCursor* none = nullptr;
      own.Execute(none, 0, nullptr, 0, {}, {}, false);
    });
    Run();
    session_->SetStrictChangeDetection(false);
    ASSERT_TRUE(step.Done);
    const auto [count, sum] = CountAndSum();
    const int64_t after = count - kLeftRows;
    EXPECT_EQ(sum, 10 * kLeftRows + 20 * after);
    EXPECT_GT(after, 0);
    EXPECT_LT(after, kLeftRows);
    EXPECT_GT(statement_->QueryManager()->JoinKeySearches, 0);
  }
}

// The rows of a join of 1,000 left rows to a right table whose join column
// has no index scan the right table once for all later left rows: through
// the rows the join takes alone, or through the right cursor's filter
// refreshed beside a WHERE filter; every left row scans it again when its
// data cache cannot hold the map of its values.
TEST_F(QueryExecutionTest, AThousandLeftRowsScanTheRightTableWithoutAnIndexOnce) {
  constexpr int kLeftRows = 1000, kRightRows = 100;
  MakeTable("lm", {{"g", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= kLeftRows) return false;
    const int32_t g = row % 50;
    c.PutField(1, b, false, false, &g);
    return true;
  });
  MakeTable("rm", {{"k", FIELD_INTEGER, 0}, {"x", FIELD_INTEGER, 0}}, {}, [&](TOVDBCursor& c, uint8_t* b, int row) {
    if (row >= kRightRows) return false;
    const int32_t k = row % 40;
    c.PutField(1, b, row % 13 == 0, false, &k);
    c.PutField(2, b, false, false, &row);
    return true;
  });
  // Each left value g below 40 meets the right rows of k = g but every
  // thirteenth (NULL): rows 0..99 with row % 40 == g.
  int64_t rows = 0, sum = 0;
  for (int l = 0; l < kLeftRows; ++l)
    for (int r = 0; r < kRightRows; ++r)
      if (r % 13 != 0 && r % 40 == l % 50) {
        ++rows;
        sum += r;
      }
  const RowList expected{std::to_string(rows) + "|" + std::to_string(sum)};
  struct TCase {
    const char* what;
    const char* where;
    int32_t cacheBytes;     // 0: as set up
    int64_t evaluations;    // of the right cursor's filters
    int64_t refreshes;      // of its join filter
    int64_t searches;       // rows the join took alone
  };
  const TCase cases[] = {
      {"the join's own rows", "", 0, 2, 0, kLeftRows - 1},
      {"the refreshed filter", " WHERE rm.x >= 0", 0, 3, kLeftRows - 1, 0},
      {"a cache too small for the map", "", 1024, kLeftRows, kLeftRows - 1, 0},
  };
  const int32_t cache = engine_.Settings.MaxTableDataBufferSize;
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.cacheBytes) engine_.Settings.MaxTableDataBufferSize = k.cacheBytes;
    Prepare(std::string("SELECT COUNT(*), SUM(rm.x) FROM lm INNER JOIN rm ON lm.g = rm.k") + k.where +
                " NOJOINOPTIMIZE",
            false);
    Run();
    EXPECT_EQ(Rows(), expected);
    TOVDBQueryManager& q = *statement_->QueryManager();
    ASSERT_EQ(q.SourceTables[1]->TableName, "rm");
    const TOVDBCursor& right = *q.SourceTables[1]->Cursor;
    EXPECT_EQ(right.FilterEvaluationCount(), k.evaluations);
    EXPECT_EQ(right.FilterRefreshCount(), k.refreshes);
    EXPECT_EQ(q.JoinKeySearches, k.searches);
    engine_.Settings.MaxTableDataBufferSize = cache;
  }
}

}  // namespace
}  // namespace ov::dbengine
