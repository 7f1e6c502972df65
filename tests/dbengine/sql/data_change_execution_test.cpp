// INSERT, UPDATE and DELETE on a session's database: parameters and the
// value rules, the statement's own transaction and its interval commits as
// another session sees them, aborts and failures part way, the walks that
// must not change a row twice, and the rows that a killed process leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/text/field_descriptor.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/dbengine/sql/query_fixture.h"

namespace ov::dbengine {
namespace {

using TParam = std::variant<int32_t, std::string>;

// Column N of every record of the table in physical order, as text ("-"
// for NULL).
std::vector<std::string> ColumnTexts(TOVDBDatabaseManager& db, const std::string& table, int n) {
  TOVDBCursor c(db);
  c.SetTableName(table);
  c.Open();
  c.SwitchToIndexNumber(kPhysicalOrder);
  c.SetToBegin();
  std::vector<std::string> out;
  std::vector<uint8_t> r(c.GetRecordSize());
  const TOVDBFieldInfo& f = c.GetFieldDefinition(n);
  std::vector<uint8_t> v(std::max<size_t>(f.StoredSize, 8) + 1);
  while (c.GetNextRecord(r.data()) == 0) {
    std::fill(v.begin(), v.end(), 0);
    bool isNull = false;
    c.GetField(n, r.data(), isNull, v.data());
    if (isNull)
      out.push_back("-");
    else if (f.DataType == FIELD_STRING)
      out.push_back(reinterpret_cast<const char*>(v.data()));
    else if (f.DataType == FIELD_BOOLEAN)
      out.push_back(v[0] ? "T" : "F");
    else {
      int32_t x = 0;
      std::memcpy(&x, v.data(), 4);
      out.push_back(std::to_string(x));
    }
  }
  c.Close(false);
  return out;
}

// Counts the flushes to the device; fails every write once armed.
class TSyncWatch : public TOVDBFileSyncObserver {
 public:
  TSyncWatch() { SetFileSyncObserver(this); }
  ~TSyncWatch() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override { ++Flushes; }
  void OnDirectorySync(const std::string&) override {}
  bool FailWrite(TOVDBFileHandle, int64_t, int32_t) override { return Failing; }
  int Flushes = 0;
  bool Failing = false;
};

class DataChangeTest : public test::QueryFixture {
 protected:
  // Runs the prepared statement with its parameters (texts as strings,
  // numbers as integers) and returns RowsAffected.
  int32_t Execute(const std::vector<TParam>& params = {}) {
    std::vector<TOVDBFieldDescriptor> d(params.size());
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < params.size(); ++i) {
      d[i] = TOVDBFieldDescriptor{};
      d[i].FieldNumber = static_cast<uint16_t>(i + 1);
      d[i].Offset = static_cast<uint16_t>(buffer.size());
      buffer.push_back(1);
      if (const auto* n = std::get_if<int32_t>(&params[i])) {
        d[i].DataType = FIELD_INTEGER;
        d[i].Size = 4;
        buffer.resize(buffer.size() + 4);
        std::memcpy(buffer.data() + d[i].Offset + 1, n, 4);
      } else {
        const std::string& s = std::get<std::string>(params[i]);
        d[i].DataType = FIELD_STRING;
        d[i].Size = static_cast<uint16_t>(s.size() + 1);
        buffer.insert(buffer.end(), s.begin(), s.end());
        buffer.push_back(0);
      }
    }
    TOVDBCursor* result = nullptr;
    statement_->Execute(result, static_cast<uint16_t>(params.size()), d.data(), 1023, buffer, {}, false);
    return statement_->RowsAffected;
  }

  int32_t Run(const std::string& sql, const std::vector<TParam>& params = {}) {
    Prepare(sql);
    return Execute(params);
  }

  std::string RunError(const std::string& sql, const std::vector<TParam>& params = {}) {
    try {
      Run(sql, params);
      return "";
    } catch (const EOVDBEngineError& e) {
      return e.ErrorText();
    }
  }

  std::vector<std::string> Column(const std::string& table, int n) { return ColumnTexts(*db_, table, n); }

  // The database closed and opened again: what its files hold.
  void Reopen() {
    statement_.reset();
    session_->CloseDatabase(db_, false);
    db_ = session_->OpenDatabase("", tmp_.path(), false, false, false);
    host_ = std::make_unique<TOVDBCursorStatementHost>(*db_);
  }

  // A table "big" of Rows rows (k 1.., v 0) whose records are exactly
  // Size bytes.
  void MakeBig(int rows, int size = 200) {
    auto pad = static_cast<uint16_t>(size / 2);
    // The first (empty) table measures what the other columns take.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int n = attempt == 0 ? 0 : rows;
      MakeTable("big", {{"k", FIELD_INTEGER, 0}, {"v", FIELD_INTEGER, 0}, {"pad", FIELD_STRING, pad}}, {{"ByK", {1}}},
                [n](TOVDBCursor& c, uint8_t* b, int row) {
                  if (row >= n) return false;
                  const int32_t k = row + 1, v = 0;
                  c.PutField(1, b, false, false, &k);
                  c.PutField(2, b, false, false, &v);
                  return true;
                });
      TOVDBCursor c(*db_);
      c.SetTableName("big");
      c.Open();
      const int made = c.GetRecordSize();
      c.Close(false);
      if (attempt == 1) {
        ASSERT_EQ(made, size);
        return;
      }
      pad = static_cast<uint16_t>(pad + size - made);
    }
  }

  // What a second session sees of the rows of "big" whose v is Value, at
  // every progress report of the statement (distinct counts in order).
  struct TWatch {
    std::unique_ptr<TOVDBCursor> Cursor;
    int32_t Value = 1;
    std::vector<int> Seen;
    int AbortAtPercent = 1000;
    // Reports that found the statement's database outside a transaction.
    TOVDBDatabaseManager* Db = nullptr;
    int ReportsOutsideTransaction = 0;
  };
  void Watch(TWatch& w) {
    if (!w.Cursor) {
      other_ = engine_.CreateSession();
      TOVDBDatabaseManager* db = other_->OpenDatabase("", tmp_.path(), false, false, false);
      w.Cursor = std::make_unique<TOVDBCursor>(*db);
      w.Cursor->SetTableName("big");
      w.Cursor->Open();
      w.Cursor->SwitchToIndexNumber(kPhysicalOrder);
    }
    w.Db = db_;
    statement_->SetQueryProgressCallback(&w, [](void* receiver, uint16_t percent, bool& abort) {
      auto& watch = *static_cast<TWatch*>(receiver);
      TOVDBCursor& c = *watch.Cursor;
      c.Refresh();
      c.SetToBegin();
      std::vector<uint8_t> r(c.GetRecordSize());
      int n = 0;
      while (c.GetNextRecord(r.data()) == 0) {
        int32_t v = 0;
        bool isNull = false;
        c.GetField(2, r.data(), isNull, &v);
        n += v == watch.Value ? 1 : 0;
      }
      if (watch.Seen.empty() || watch.Seen.back() != n) watch.Seen.push_back(n);
      if (!watch.Db->InTransaction()) ++watch.ReportsOutsideTransaction;
      if (percent >= watch.AbortAtPercent) abort = true;
    });
  }
  void TearDown() override {
    if (other_) engine_.RemoveSession(other_);
    QueryFixture::TearDown();
  }

  TOVDBSessionManager* other_ = nullptr;
};

TEST_F(DataChangeTest, InsertValuesTakesParametersDefaultsAndNulls) {
  EXPECT_EQ(Run("INSERT INTO other (x, y) VALUES (?, ?) COMMIT INTERVAL 1 FLUSH", {5, 6}), 1);
  EXPECT_EQ(Run("INSERT INTO other (y) VALUES (7)"), 1);
  EXPECT_EQ(Run("INSERT INTO other VALUES (NULL, NULL)"), 1);
  EXPECT_EQ(Column("other", 1), (std::vector<std::string>{"5", "-", "-"}));
  EXPECT_EQ(Column("other", 2), (std::vector<std::string>{"6", "7", "-"}));
  // One statement executed again takes its new values.
  Prepare("INSERT INTO other (x, y) VALUES (?, ?) COMMIT INTERVAL 1 FLUSH");
  for (int32_t i = 10; i < 13; ++i) EXPECT_EQ(Execute({i, i * 2}), 1);
  EXPECT_EQ(Column("other", 1).size(), 6u);
  EXPECT_EQ(Column("other", 2).back(), "24");
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(DataChangeTest, FlushPutsTheInsertedRowOnTheDevice) {
  Prepare("INSERT INTO other (x) VALUES (1)");
  TSyncWatch plain;
  Execute();
  EXPECT_EQ(plain.Flushes, 0);
  Prepare("INSERT INTO other (x) VALUES (2) COMMIT INTERVAL 1 FLUSH");
  TSyncWatch flushed;
  Execute();
  EXPECT_GT(flushed.Flushes, 0);
}

TEST_F(DataChangeTest, AValueOfTheWrongTypeIsRefusedAsTheSameLiteralIs) {
  const std::string integers =
      "SQL parsing error - Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
      "expression but instead found ";
  EXPECT_EQ(RunError("INSERT INTO other (x) VALUES (?)", {std::string("abc")}), integers + "? in INSERT SQL statement at line 1, column 31");
  EXPECT_EQ(RunError("INSERT INTO other (x) VALUES ('abc')"), integers + "'abc' in INSERT SQL statement at line 1, column 31");
  // A text that holds a number too.
  EXPECT_EQ(RunError("UPDATE items SET Qty = ?", {std::string("12")}), integers + "? in UPDATE SQL statement at line 1, column 24");
  EXPECT_EQ(RunError("UPDATE items SET Qty = '12'"), integers + "'12' in UPDATE SQL statement at line 1, column 24");
  EXPECT_TRUE(Column("other", 1).empty());
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"2", "7", "1", "4"}));
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(DataChangeTest, MarkersInsideExpressionsTakeTheTypesOfEachExecutionsValues) {
  Prepare("UPDATE items SET Qty = Qty + ?, Price = Price * ? WHERE Qty > ? - 1");
  EXPECT_EQ(Execute({2, 3, 2}), 3);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"4", "9", "1", "6"}));
  EXPECT_EQ(Column("items", 2), (std::vector<std::string>{"15", "9", "40", "12"}));
  // The same statement with a text beside the number, then numbers again.
  EXPECT_THROW(Execute({std::string("x"), 1, 0}), EOVDBEngineError);
  EXPECT_EQ(Execute({-1, 1, 0}), 4);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"3", "8", "0", "5"}));

  EXPECT_EQ(Run("INSERT INTO other (x, y) VALUES (? * 3 + 1, -?)", {2, 5}), 1);
  EXPECT_EQ(Run("INSERT INTO other (x, y) VALUES (?, ? + NULL)", {1, 5}), 1);
  EXPECT_EQ(Column("other", 1), (std::vector<std::string>{"7", "1"}));
  EXPECT_EQ(Column("other", 2), (std::vector<std::string>{"-5", "-"}));
  EXPECT_EQ(Run("DELETE FROM other WHERE x = ? + 1", {6}), 1);
  EXPECT_EQ(Column("other", 1), (std::vector<std::string>{"1"}));
}

TEST_F(DataChangeTest, UpdateFormsOfTheFaxServer) {
  MakeTable("flags", {{"k", FIELD_INTEGER, 0}, {"f", FIELD_BOOLEAN, 0}, {"g", FIELD_STRING, 40}, {"t", FIELD_STRING, 10}},
            {}, [](TOVDBCursor& c, uint8_t* b, int row) {
              if (row >= 3) return false;
              const int32_t k = row + 1;
              const int16_t f = row == 1 ? 1 : 0;
              c.PutField(1, b, false, false, &k);
              c.PutField(2, b, false, false, &f);
              c.PutField(4, b, false, false, "x");
              return true;
            });
  EXPECT_EQ(Run("UPDATE flags SET f = NOT f COMMIT INTERVAL 1 FLUSH"), 3);
  EXPECT_EQ(Column("flags", 2), (std::vector<std::string>{"T", "F", "T"}));
  EXPECT_EQ(Run("UPDATE flags SET g = CURRENT_GUID, t = NULL WHERE k IN (1, 3) COMMIT FLUSH"), 2);
  const std::vector<std::string> g = Column("flags", 3);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[1], "-");
  EXPECT_EQ(g[0].size(), 38u);
  EXPECT_NE(g[0], g[2]);
  EXPECT_EQ(Column("flags", 4), (std::vector<std::string>{"-", "x", "-"}));
  EXPECT_EQ(Run("UPDATE flags SET t = ? WHERE k = ? COMMIT INTERVAL 10 FLUSH", {std::string("sent"), 2}), 1);
  EXPECT_EQ(Column("flags", 4)[1], "sent");
  EXPECT_EQ(Run("DELETE FROM flags WHERE k IN (1, 3) COMMIT INTERVAL 50 FLUSH"), 2);
  EXPECT_EQ(Column("flags", 1), (std::vector<std::string>{"2"}));
}

TEST_F(DataChangeTest, ARowIsChangedOnceAndACopyOfTheTableDoublesItOnce) {
  // The filter follows the index on Qty that the SET changes.
  EXPECT_EQ(Run("UPDATE items SET Qty = Qty + 1 WHERE Qty > 0"), 4);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"3", "8", "2", "5"}));
  EXPECT_EQ(Run("UPDATE items SET Qty = Qty + 10 WHERE Qty >= 2 AND Qty < 100"), 4);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"13", "18", "12", "15"}));
  // A row that two joined rows name is changed once.
  Run("INSERT INTO other (x, y) VALUES (12, 1)");
  Run("INSERT INTO other (x, y) VALUES (12, 2)");
  EXPECT_EQ(Run("UPDATE items SET Qty = Qty + 1 FROM items INNER JOIN other ON items.Qty = other.x"), 1);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"13", "18", "13", "15"}));
  EXPECT_EQ(Run("INSERT INTO items SELECT * FROM items"), 4);
  EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"13", "18", "13", "15", "13", "18", "13", "15"}));
}

TEST_F(DataChangeTest, AChangeThatTakesARowOutOfTheWalksFilterSkipsNoOtherRow) {
  MakeTable("other", {{"x", FIELD_INTEGER, 0}}, {}, [](TOVDBCursor& c, uint8_t* b, int row) {
    const int32_t x[] = {1, 2, 2, 4};
    if (row >= 4) return false;
    c.PutField(1, b, false, false, &x[row]);
    return true;
  });
  struct TCase {
    const char* Sql;
    int32_t Rows;
    std::vector<std::string> Qty;  // in physical order, from 2, 7, 1, 4
  } cases[] = {
      {"UPDATE t SET Qty = 100 WHERE Qty IN (1, 2)", 2, {"100", "7", "100", "4"}},
      {"UPDATE t SET Qty = 100 WHERE Qty < 8", 4, {"100", "100", "100", "100"}},
      {"UPDATE t SET Qty = 0 WHERE Qty > 3", 2, {"2", "0", "1", "0"}},
      {"UPDATE t SET Name = 'zzz' WHERE Name IN ('cup', 'desk')", 2, {"2", "7", "1", "4"}},
      // Row 2 is named by two joined rows.
      {"UPDATE t SET Qty = 100 FROM t INNER JOIN other ON t.Qty = other.x WHERE t.Qty < 5", 3,
       {"100", "7", "100", "100"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    statement_.reset();
    MakeTable("t", {{"Qty", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 10}}, {{"ByQty", {1}}, {"ByName", {2}}},
              [](TOVDBCursor& cursor, uint8_t* b, int row) {
                if (row >= 4) return false;
                cursor.PutField(1, b, false, false, &test::kItems[row].Qty);
                cursor.PutField(2, b, false, false, test::kItems[row].Name);
                return true;
              });
    EXPECT_EQ(Run(c.Sql), c.Rows);
    EXPECT_EQ(Column("t", 1), c.Qty);
  }
}

TEST_F(DataChangeTest, InsertSelectBetweenFoldersTakesTheNamedColumns) {
  ::ov::test::TempDir archive;
  TOVDBDatabaseManager* second = session_->OpenDatabase("", archive.path(), false, false, false);
  MakeTable("kept", {{"Name", FIELD_STRING, 10}, {"Qty", FIELD_INTEGER, 0}}, {}, nullptr, second);
  const std::string target = (std::filesystem::path(archive.path()) / "kept").string();
  EXPECT_EQ(Run("INSERT INTO \"" + target + "\" (Qty, Name) SELECT Qty, Name FROM items WHERE Qty IN (1, 7)"), 2);
  EXPECT_EQ(ColumnTexts(*second, "kept", 1), (std::vector<std::string>{"lamp", "desk"}));
  EXPECT_EQ(ColumnTexts(*second, "kept", 2), (std::vector<std::string>{"7", "1"}));
  // A canned source (an ORDER BY that no index gives) gives the same rows.
  EXPECT_EQ(Run("INSERT INTO \"" + target + "\" (Qty, Name) SELECT Qty * 2, Name FROM items WHERE Qty = 4 ORDER BY Name DESC"), 1);
  EXPECT_EQ(ColumnTexts(*second, "kept", 2).back(), "8");
  session_->CloseDatabase(second, false);
}

TEST_F(DataChangeTest, AValueThatCannotBeStoredFailsTheStatementAndUndoesItsRows) {
  struct TCase {
    const char* Sql;
    std::vector<TParam> Params;
    const char* Error;
  } cases[] = {
      {"INSERT INTO other (x) VALUES (1.0E300)", {},
       "SQL execution error - Internal error: type mismatch between column x and constant value 1.0E300 in INSERT "
       "statement"},
      // The third row (Qty 1) fails after two were changed.
      {"UPDATE items SET Qty = IF(Qty = 1 THEN Price * 1.0E300 ELSE Qty + 1)", {},
       "SQL execution error - Internal error: type mismatch between column Qty and constant value IF(Qty = 1 THEN "
       "Price * 1.0E300 ELSE Qty + 1) in UPDATE statement"},
      {"UPDATE items SET Qty = ? * 1.0E300", {5},
       "SQL execution error - Internal error: type mismatch between column Qty and constant value ? * 1.0E300 in "
       "UPDATE statement"},
      {"INSERT INTO other (x) SELECT Qty * 1.0E300 FROM items", {},
       "SQL execution error - Internal error: type mismatch between column x and constant value Qty * 1.0E300 in "
       "INSERT statement"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      Run(c.Sql, c.Params);
      ADD_FAILURE() << "no error";
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), 11950);
      EXPECT_EQ(e.ErrorText(), c.Error);
    }
    EXPECT_TRUE(Column("other", 1).empty());
    EXPECT_EQ(Column("items", 1), (std::vector<std::string>{"2", "7", "1", "4"}));
    EXPECT_FALSE(db_->InTransaction());
  }
}

TEST_F(DataChangeTest, ARecordLockedByAnotherSessionFailsTheStatementAfterTheCommittedRows) {
  session_->SetLockRetryCount(1);
  session_->SetLockWaitTime(10);
  other_ = engine_.CreateSession();
  TOVDBCursor locker(*other_->OpenDatabase("", tmp_.path(), false, false, false));
  locker.SetTableName("items");
  locker.Open();
  locker.SwitchToIndexNumber(kPhysicalOrder);
  std::vector<uint8_t> r(locker.GetRecordSize());
  locker.SetToBegin();
  for (int i = 0; i < 3; ++i) locker.GetNextRecord(r.data());
  locker.GetCurrentRecord(r.data(), true);
  // Rows 1 and 2 were committed one by one; row 4 was not reached.
  EXPECT_EQ(RunError("UPDATE items SET Price = 0 COMMIT INTERVAL 1"), "Cannot lock record in the table 'items'");
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(Column("items", 2), (std::vector<std::string>{"0", "0", "40", "4"}));
  locker.CancelRecord();
  locker.Close(false);
}

TEST_F(DataChangeTest, TheTargetsChangeCheckPausesForTheWalkOnly) {
  struct TCase {
    const char* Sql;
    bool Fails;
  } cases[] = {
      {"UPDATE items SET Price = Price + 1", false},
      {"DELETE FROM items WHERE Qty = 7", false},
      {"UPDATE items SET Qty = IF(Qty = 1 THEN Price * 1.0E300 ELSE Qty + 1)", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    Prepare(c.Sql);
    TOVDBCursor& target = *statement_->QueryManager()->DrivingTable()->Cursor;
    std::vector<bool> paused;
    std::pair<TOVDBCursor*, std::vector<bool>*> watch{&target, &paused};
    statement_->SetQueryProgressCallback(&watch, [](void* receiver, uint16_t, bool&) {
      auto& w = *static_cast<std::pair<TOVDBCursor*, std::vector<bool>*>*>(receiver);
      w.second->push_back(w.first->SuspendRefresh);
    });
    if (c.Fails)
      EXPECT_THROW(Execute(), EOVDBEngineError);
    else
      Execute();
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(std::count(paused.begin(), paused.end(), true), static_cast<long>(paused.size()));
    EXPECT_FALSE(target.SuspendRefresh);
  }
}

// A durable statement outside a transaction flushes its table's journal
// once per commit and nothing else; the table files follow at a checkpoint.
// An INSERT ... VALUES executed once flushes the table's files instead (no
// journal record is left for the table's close to settle).
TEST_F(DataChangeTest, ADurableStatementFlushesOnlyItsTableJournalOncePerCommit) {
  Run("INSERT INTO other (x, y) VALUES (7, 0)");
  Run("INSERT INTO other (x, y) VALUES (8, 0)");
  using TFiles = std::vector<std::string>;
  // The flushes of each execution.
  const auto flushed = [&](const std::string& sql, int executions) {
    Prepare(sql);
    std::vector<TFiles> all;
    for (int i = 0; i < executions; ++i) {
      ::ov::test::TSyncLog log;
      Execute();
      TFiles out;
      for (const std::string& e : log.Only("fdatasync ")) out.push_back(e.substr(e.find(' ') + 1));
      for (const std::string& e : log.Only("fsync ")) out.push_back(e.substr(e.find(' ') + 1));
      all.push_back(out);
    }
    return all;
  };
  const TFiles once{"other.jnl"}, files{"other.dat", "other.idx"};
  struct TCase {
    const char* Sql;
    std::vector<TFiles> Flushed;
  } cases[] = {
      {"INSERT INTO other (x, y) VALUES (1, 2) COMMIT INTERVAL 1 FLUSH", {files, once, once}},
      {"INSERT INTO other (x, y) VALUES (1, 3) COMMIT FLUSH", {files, once}},
      // The exclusive table's append is left buffered until the flush.
      {"INSERT INTO other EXCLUSIVE (x, y) VALUES (2, 2) COMMIT INTERVAL 1 FLUSH", {files, once}},
      {"INSERT INTO other (x, y) VALUES (3, 3)", {{}}},
      {"UPDATE other SET y = 5 WHERE x = 7 COMMIT INTERVAL 1 FLUSH", {once}},
      {"UPDATE other SET y = 6 COMMIT FLUSH", {once}},
      {"DELETE FROM other WHERE x = 3 COMMIT INTERVAL 1 FLUSH", {once}},
      {"INSERT INTO other (x) SELECT Qty FROM items WHERE Qty = 7 COMMIT INTERVAL 1 FLUSH", {once}},
      // Commits after rows 2 and 4 of items' 4; the final one has nothing new.
      {"UPDATE items SET Price = 6 COMMIT INTERVAL 2 FLUSH", {{"items.jnl", "items.jnl"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(flushed(c.Sql, static_cast<int>(c.Flushed.size())), c.Flushed);
  }
  EXPECT_EQ(Column("other", 1), (std::vector<std::string>{"7", "8", "1", "1", "1", "1", "1", "2", "2", "7"}));
  EXPECT_EQ(Column("other", 2), (std::vector<std::string>{"6", "6", "6", "6", "6", "6", "6", "6", "6", "-"}));
}

TEST_F(DataChangeTest, ACommitWithNothingNewToWriteIsNotFlushedAgain) {
  Run("INSERT INTO other (x) VALUES (7)");
  const auto flushes = [&](const std::string& sql) {
    Prepare(sql);
    TSyncWatch w;
    Execute();
    return w.Flushes;
  };
  const int one = flushes("UPDATE items SET Price = 8 WHERE Qty = 7 COMMIT FLUSH");
  ASSERT_GT(one, 0);
  struct TCase {
    const char* Sql;
    int FlushedCommits;
  } cases[] = {
      // One interval commit; the final commit finds nothing new.
      {"UPDATE items SET Price = 9 WHERE Qty = 7 COMMIT INTERVAL 1 FLUSH", 1},
      {"INSERT INTO other (x) SELECT Qty FROM items WHERE Qty = 7 COMMIT INTERVAL 1 FLUSH", 1},
      // Two rows: the one inserted above and the copy.
      {"DELETE FROM other WHERE x = 7 COMMIT INTERVAL 1 FLUSH", 2},
      // After rows 2 and 4 of 4.
      {"UPDATE items SET Price = 6 COMMIT INTERVAL 2 FLUSH", 2},
      // After rows 2 and 3 of 3: the final commit writes row 3.
      {"UPDATE items SET Price = 5 WHERE Qty < 5 COMMIT INTERVAL 2 FLUSH", 2},
      {"UPDATE items SET Price = 1 WHERE Qty = 99 COMMIT FLUSH", 0},
      {"UPDATE items SET Price = 9 WHERE Qty = 7 COMMIT INTERVAL 1", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(flushes(c.Sql), c.FlushedCommits * one);
  }
}

// Small buffers, so that 200 rows of 200 bytes commit every 81 rows.
class IntervalTest : public DataChangeTest {
 public:
  void SetUp() override {
    engine_.Settings.MaxTableDataBufferSize = 8192;
    DataChangeTest::SetUp();
    session_->SetProgressSteps(100);
    MakeBig(200);
  }
};

TEST_F(IntervalTest, CommitsFollowTheIntervalInTheStatementsTransactionAndInTheCallers) {
  session_->SetProgressSteps(10);
  struct TCase {
    const char* Name;
    bool CallersTransaction;
    int32_t Value;  // what the statement sets v to
    const char* Sql;
    std::vector<int> Seen;      // rows of that value another session sees at the reports
    int32_t KeptAfterRollback;  // with the caller's transaction
  } cases[] = {
      {"own, computed interval", false, 1, "UPDATE big SET v = 1", {0, 81, 162}, 0},
      {"own, written as 0: at the end only", false, 2, "UPDATE big SET v = 2 COMMIT INTERVAL 0", {0}, 0},
      {"own, written with FLUSH", false, 3, "UPDATE big SET v = 3 COMMIT INTERVAL 60 FLUSH", {0, 60, 120, 180}, 0},
      {"caller's, none written: no commit", true, 4, "UPDATE big SET v = 4", {0}, 0},
      {"caller's, written", true, 5, "UPDATE big SET v = 5 COMMIT INTERVAL 60", {0, 60, 120, 180}, 180},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.CallersTransaction) Run("START TRANSACTION");
    TWatch w;
    w.Value = c.Value;
    Prepare(c.Sql);
    Watch(w);
    EXPECT_EQ(Execute(), 200);
    EXPECT_EQ(w.Seen, c.Seen);
    // Every interval commit kept the transaction open.
    EXPECT_EQ(w.ReportsOutsideTransaction, 0);
    EXPECT_EQ(db_->InTransaction(), c.CallersTransaction);
    if (c.CallersTransaction) Run("ROLLBACK");
    const std::vector<std::string> v = Column("big", 2);
    EXPECT_EQ(std::count(v.begin(), v.end(), std::to_string(c.Value)), c.CallersTransaction ? c.KeptAfterRollback : 200);
    w.Cursor.reset();
    engine_.RemoveSession(other_);
    other_ = nullptr;
  }
}

TEST_F(IntervalTest, ARecordLargerThanTwiceTheBufferCommitsEveryRow) {
  // 40 texts of 500 characters: more than 2 x 8192 bytes a record.
  std::string sql = "CREATE TABLE wide (k INTEGER";
  for (int i = 0; i < 40; ++i) sql += ", t" + std::to_string(i) + " VARCHAR(500)";
  Run(sql + ")");
  Run("INSERT INTO wide (k) VALUES (1)");
  EXPECT_EQ(Run("UPDATE wide SET k = 2"), 1);
  EXPECT_EQ(statement_->QueryManager()->CommitInterval, 1);
  EXPECT_EQ(Column("wide", 1), (std::vector<std::string>{"2"}));
}

TEST_F(IntervalTest, AUniqueKeyMetPartWayLeavesTheCommittedIntervalsAfterReopening) {
  MakeTable("keys", {{"k", FIELD_INTEGER, 0}}, {}, [](TOVDBCursor& c, uint8_t* b, int row) {
    if (row > 0) return false;
    const int32_t k = 150;
    c.PutField(1, b, false, false, &k);
    return true;
  });
  {
    TOVDBCursor c(*db_);
    c.SetTableName("keys");
    c.Exclusive = true;
    c.Open();
    TOVDBIndexDescriptor unique{};
    SetIndexName(unique, "UK");
    unique.Unique = true;
    unique.KeyFields[unique.KeyFieldCount++] = 1;
    c.AddIndex(unique, false);
    c.Close(false);
  }
  // Row 150 meets the unique key: rows 1 to 100 were committed.
  const std::string error = RunError("INSERT INTO keys SELECT k FROM big COMMIT INTERVAL 50");
  EXPECT_EQ(error, "Duplicate key found in the index 'UK' of the table 'keys'");
  EXPECT_FALSE(db_->InTransaction());
  Reopen();
  const std::vector<std::string> k = Column("keys", 1);
  ASSERT_EQ(k.size(), 101u);
  EXPECT_EQ(k[1], "1");
  EXPECT_EQ(k.back(), "100");
}

TEST_F(IntervalTest, AWriteFailurePartWayLeavesTheCommittedIntervalsAfterReopening) {
  struct TCase {
    const char* Sql;
    int FailFromReport;  // every write fails from this report on
    size_t Rows;          // after reopening
    int32_t Ones;         // rows whose v is 1
    const char* FirstK;
  } cases[] = {
      // From row 119 on (60 %): the commit after row 150 fails, rows 1 to
      // 100 stay.
      {"UPDATE big SET v = 1 COMMIT INTERVAL 50", 60, 200, 100, "1"},
      // Before the first commit: nothing stays.
      {"UPDATE big SET v = 1 COMMIT INTERVAL 50", 20, 200, 0, "1"},
      {"DELETE FROM big COMMIT INTERVAL 50", 60, 100, 0, "101"},
      // The source query's 100 reports come first.
      {"INSERT INTO big (k, v) SELECT k + 1000, 1 FROM big COMMIT INTERVAL 50", 160, 300, 100, "1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Sql) + " failing from report " + std::to_string(c.FailFromReport));
    MakeBig(200);
    struct TArm {
      TSyncWatch Sync;
      int From;
      int Reports = 0;
    } arm{{}, c.FailFromReport};
    Prepare(c.Sql);
    statement_->SetQueryProgressCallback(&arm, [](void* receiver, uint16_t, bool&) {
      auto& a = *static_cast<TArm*>(receiver);
      if (++a.Reports >= a.From) a.Sync.Failing = true;
    });
    EXPECT_THROW(Execute(), EOVDBEngineError);
    arm.Sync.Failing = false;
    EXPECT_FALSE(db_->InTransaction());
    Reopen();
    const std::vector<std::string> k = Column("big", 1);
    const std::vector<std::string> v = Column("big", 2);
    EXPECT_EQ(k.size(), c.Rows);
    EXPECT_EQ(std::count(v.begin(), v.end(), "1"), c.Ones);
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(k.front(), c.FirstK);
    // Committed rows are the first ones the walk met.
    if (c.Ones > 0 && c.Rows == 200) {
      EXPECT_EQ(v[static_cast<size_t>(c.Ones) - 1], "1");
    }
  }
}

// The cases of 1,000 records of 200 bytes with the default buffers, one
// table for both (debug builds check the cache on every access).
TEST_F(DataChangeTest, AThousandRowsCommitAfterRows327And654And981AndAnAbortKeepsTheCommittedHundreds) {
  MakeBig(1000);
  // The device flushes of one commit.
  int flushesOfOneCommit = 0;
  {
    TSyncWatch sync;
    EXPECT_EQ(Run("UPDATE big SET v = 2 WHERE k = 1 COMMIT FLUSH"), 1);
    flushesOfOneCommit = sync.Flushes;
  }
  ASSERT_GT(flushesOfOneCommit, 0);
  session_->SetProgressSteps(10);
  TWatch w;
  // FLUSH without an interval: the computed one, each commit flushed.
  Prepare("UPDATE big SET v = 1 COMMIT FLUSH");
  Watch(w);
  TSyncWatch sync;
  EXPECT_EQ(Execute(), 1000);
  // min(65536 div 200, 8192).
  EXPECT_EQ(statement_->QueryManager()->CommitInterval, 327);
  // Commits after rows 327, 654 and 981 and the final one.
  EXPECT_EQ(sync.Flushes, 4 * flushesOfOneCommit);
  EXPECT_EQ(w.Seen, (std::vector<int>{0, 327, 654, 981}));
  EXPECT_EQ(w.ReportsOutsideTransaction, 0);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(Column("big", 2), std::vector<std::string>(1000, "1"));

  session_->SetProgressSteps(100);
  Prepare("DELETE FROM big COMMIT INTERVAL 100");
  int reports = 0;
  // The report of 54 % comes before row 535: 534 deleted, 34 undone.
  statement_->SetQueryProgressCallback(&reports, [](void* receiver, uint16_t percent, bool& abort) {
    ++*static_cast<int*>(receiver);
    abort = percent >= 54;
  });
  EXPECT_EQ(Execute(), 500);
  EXPECT_EQ(reports, 54);
  EXPECT_FALSE(db_->InTransaction());
  const std::vector<std::string> k = Column("big", 1);
  ASSERT_EQ(k.size(), 500u);
  EXPECT_EQ(k.front(), "501");
}

// At a simulated power cut, undoes every write that no later flush of its
// file covered (the bytes each write replaces are read before it), and cuts
// each such file back to its size before them. Files are known by path: a
// descriptor may be closed and its number reused meanwhile.
class TPowerCut : public TOVDBFileSyncObserver {
 public:
  TPowerCut() { SetFileSyncObserver(this); }
  ~TPowerCut() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle h, int64_t offset, int32_t count) override {
    TFile& f = files_[PathOf(h)];
    if (f.Undo.empty()) {
      struct stat st {};
      f.Size = ::fstat(h, &st) == 0 ? st.st_size : 0;
    }
    std::vector<uint8_t> old(static_cast<size_t>(std::max(count, 0)));
    const ssize_t n = old.empty() ? 0 : ::pread(h, old.data(), old.size(), offset);
    old.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    f.Undo.emplace_back(offset, std::move(old));
  }
  void OnFlush(TOVDBFileHandle h, bool) override { files_.erase(PathOf(h)); }
  void OnDirectorySync(const std::string&) override {}
  // False when the files could not be put back.
  bool Cut() {
    SetFileSyncObserver(nullptr);
    bool ok = true;
    for (auto& [path, f] : files_) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;  // deleted since
      for (auto it = f.Undo.rbegin(); it != f.Undo.rend(); ++it)
        if (!it->second.empty())
          ok = ::pwrite(fd, it->second.data(), it->second.size(), it->first) ==
                   static_cast<ssize_t>(it->second.size()) &&
               ok;
      ok = ::ftruncate(fd, f.Size) == 0 && ok;
      ::close(fd);
    }
    return ok;
  }

 private:
  static std::string PathOf(TOVDBFileHandle h) {
    std::error_code e;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(h), e).string();
  }
  struct TFile {
    off_t Size = 0;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> Undo;
  };
  std::map<std::string, TFile> files_;
};

// The machine started again: the boot id in each journal's header (bytes 8
// to 47) is no longer this boot's, so what it says was applied is not
// trusted.
void Reboot(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".jnl" && ext != ".tjnl") continue;
    const int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char other[40] = "another boot";
    if (e.file_size() >= 64) {
      EXPECT_EQ(::pwrite(fd, other, sizeof other, 8), static_cast<ssize_t>(sizeof other));
    }
    ::close(fd);
  }
}

// A child changes rows with FLUSH (two appends, an update), then appends one
// row without, says so and ends: killed, or by a power
// cut that loses every write not flushed. The flushed changes are in the
// table afterwards.
TEST(DataChangeCrashTest, FlushedChangesSurviveAKillAndAPowerCut) {
  for (const bool powerCut : {false, true}) {
    SCOPED_TRACE(powerCut ? "power cut" : "kill");
    ::ov::test::TempDir dir;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(done[0]);
      try {
        TOVDBEngineManager engine;
        engine.Startup("crash.lck");
        TOVDBSessionManager* session = engine.CreateSession();
        TOVDBDatabaseManager* db = session->OpenDatabase("", dir.path(), false, false, false);
        TOVDBCursorStatementHost host(*db);
        // Executed again, an INSERT goes through the journal.
        const auto run = [&](const std::string& sql, int times = 1) {
          TOVDBStatementManager s(host);
          s.Prepare(sql, 1, 1);
          for (int i = 0; i < times; ++i) {
            TOVDBCursor* result = nullptr;
            s.Execute(result, 0, nullptr, 1023, {}, {}, false);
          }
        };
        {
          TOVDBCursor c(*db);
          c.SetTableName("jobs");
          c.Exclusive = true;
          TOVDBCursorTableDefinition d;
          d.Columns = ::ov::test::Columns({{"k", FIELD_INTEGER, 0}, {"state", FIELD_STRING, 10}});
          c.CreateTable(d, false, true);
        }
        // The table's files as made are on the device.
        for (const char* name : {"jobs.dat", "jobs.idx"}) {
          const int fd = ::open((dir.path() + "/" + name).c_str(), O_RDWR);
          if (fd < 0 || ::fsync(fd) != 0) _exit(4);
          ::close(fd);
        }
        // Open throughout, so that no close of the table flushes its files.
        TOVDBCursor keep(*db);
        keep.SetTableName("jobs");
        keep.Open();
        auto cut = std::make_unique<TPowerCut>();
        run("INSERT INTO jobs VALUES (1, 'new') COMMIT INTERVAL 1 FLUSH");
        run("INSERT INTO jobs VALUES (2, 'new') COMMIT FLUSH", 2);
        run("UPDATE jobs SET state = 'sent' WHERE k = 1 COMMIT INTERVAL 1 FLUSH");
        run("INSERT INTO jobs VALUES (3, 'new')");
        // Ended with everything still open.
        if (powerCut && !cut->Cut()) _exit(5);
        const char ok = 1;
        if (write(done[1], &ok, 1) != 1) _exit(2);
        if (powerCut) _exit(0);
        for (;;) pause();
      } catch (const std::exception& e) {
        fprintf(stderr, "child: %s\n", e.what());
        _exit(3);
      }
    }
    close(done[1]);
    char ok = 0;
    ASSERT_EQ(read(done[0], &ok, 1), 1);
    close(done[0]);
    if (!powerCut) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(powerCut ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : WIFSIGNALED(status));
    if (powerCut) Reboot(dir.path());

    TOVDBEngineManager engine;
    engine.Startup("crash.lck");
    TOVDBSessionManager* session = engine.CreateSession();
    TOVDBDatabaseManager* db = session->OpenDatabase("", dir.path(), false, false, false);
    std::vector<std::string> states = ColumnTexts(*db, "jobs", 2);
    // The row written without FLUSH may be lost to the power cut.
    if (powerCut && states.size() == 3) states.push_back("new");
    EXPECT_EQ(states, (std::vector<std::string>{"sent", "new", "new", "new"}));
    session->CloseDatabase(db, false);
    engine.RemoveSession(session);
    engine.Shutdown();
  }
}

}  // namespace
}  // namespace ov::dbengine
