// The fax server's path for one database operation beside SQLite's. Ours,
// per operation: an auto-named session, a query bound to the data folder
// with its parameters, ExecSQL (or Open and a read), everything freed.
// SQLite's, per operation: open, prepare, bind, step, finalize, close,
// with synchronous=FULL. Two rows on the same disk, in the same run:
//   - the durable insert: INSERT ... VALUES (:a, ...) COMMIT INTERVAL 1
//     FLUSH against an INSERT in SQLite's own transaction (goal: at least
//     1.0x SQLite's rate);
//   - a SELECT by key of one row, read back: canned (the query's default,
//     a result table in the session's folder) and live.
// Each timed run does kOps operations on the wall clock (the flushes wait
// on the disk). The ratio is our rate over SQLite's. The folder is the first
// argument (default: the current one).
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/bench_timing.h"
#include "dbengine/components/datasets/field_defs.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/engine_errors.h"

namespace {

using namespace ov::dbengine;

constexpr int kOps = 200;
constexpr int kRows = 1000;

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The jobs table of both sides: JOB_ID integer key, NAME text, PAGES integer.
void CreateOurs(const std::string& dir) {
  TOVDBTable t;
  t.SetDatabaseName(dir);
  t.SetTableName("jobs");
  t.FieldDefs.Add("JOB_ID", ftInteger, 0, true);
  t.FieldDefs.Add("NAME", ftString, 40, false);
  t.FieldDefs.Add("PAGES", ftInteger, 0, false);
  t.IndexDefs.Add("", "JOB_ID", ixPrimary | ixUnique);
  t.CreateTable(TOVDBCreateTableOptions{});
  t.Open();
  for (int i = 1; i <= kRows; ++i) {
    t.Append();
    t.FieldByName("JOB_ID").SetAsInteger(i);
    t.FieldByName("NAME").SetAsString("job " + std::to_string(i));
    t.FieldByName("PAGES").SetAsInteger(i % 9);
    t.Post();
  }
  t.Close();
}

void CreateTheirs(const std::string& file) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  Check(sqlite3_exec(db, "CREATE TABLE jobs (JOB_ID INTEGER PRIMARY KEY, NAME TEXT, PAGES INTEGER)", nullptr, nullptr,
                     nullptr),
        db);
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (int i = 1; i <= kRows; ++i) {
    const std::string sql = "INSERT INTO jobs VALUES (" + std::to_string(i) + ", 'job " + std::to_string(i) + "', " +
                            std::to_string(i % 9) + ")";
    Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  }
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// One operation of ours: the session, the query and the database come and go.
template <class F>
void OurOperation(const std::string& dir, const char* sql, F&& fill) {
  TOVDBSession session;
  session.SetAutoSessionName(true);
  TOVDBQuery q;
  q.SetSessionName(session.SessionName());
  q.SetDatabaseName(dir);
  q.SQL.Add(sql);
  fill(q);
}

template <class F>
void TheirOperation(const std::string& file, const char* sql, F&& step) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(file.c_str(), &db), db);
  Check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
  step(db, s);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = std::string(argc > 1 ? argv[1] : ".") + "/query_path";
  std::filesystem::remove_all(root);
  const std::string dir = root + "/ours";
  const std::string file = root + "/theirs.db";
  std::filesystem::create_directories(dir);
  GetEngine();
  int status = 0;
  try {
    CreateOurs(dir);
    CreateTheirs(file);
    int nextOurs = kRows + 1;
    int nextTheirs = kRows + 1;
    bool insertRuns = true;
    try {
      OurOperation(dir, "INSERT INTO jobs (JOB_ID, NAME, PAGES) VALUES (:id, :name, :pages) COMMIT INTERVAL 1 FLUSH",
                   [&](TOVDBQuery& q) {
                     q.ParamByName("id").SetAsInteger(nextOurs++);
                     q.ParamByName("name").SetAsString("probe");
                     q.ParamByName("pages").SetAsInteger(1);
                     q.ExecSQL();
                   });
    } catch (const EOVDBEngineError& e) {
      std::printf("durable insert: not measured, the engine refuses it: %s\n", e.what());
      insertRuns = false;
    }
    if (insertRuns) {
      const ov::bench::PairResult r = ov::bench::TimePair(
          [&] {
            for (int i = 0; i < kOps; ++i)
              OurOperation(dir,
                           "INSERT INTO jobs (JOB_ID, NAME, PAGES) VALUES (:id, :name, :pages) COMMIT INTERVAL 1 FLUSH",
                           [&](TOVDBQuery& q) {
                             q.ParamByName("id").SetAsInteger(nextOurs++);
                             q.ParamByName("name").SetAsString("fax to 0123 456789");
                             q.ParamByName("pages").SetAsInteger(3);
                             q.ExecSQL();
                           });
          },
          [&] {
            for (int i = 0; i < kOps; ++i)
              TheirOperation(file, "INSERT INTO jobs (JOB_ID, NAME, PAGES) VALUES (?, ?, ?)",
                             [&](sqlite3* db, sqlite3_stmt* s) {
                               sqlite3_bind_int(s, 1, nextTheirs++);
                               sqlite3_bind_text(s, 2, "fax to 0123 456789", -1, SQLITE_STATIC);
                               sqlite3_bind_int(s, 3, 3);
                               Check(sqlite3_step(s), db);
                             });
          },
          5);
      ov::bench::PrintPair("durable insert x200", r, "sqlite");
      std::printf("%-34s goal: ratio >= 1.0\n", "");
    }

    // The SELECT by key, canned (the default) and live.
    for (const bool live : {false, true}) {
      int64_t oursSum = 0;
      int64_t theirsSum = 0;
      int key = 0;
      const ov::bench::PairResult r = ov::bench::TimePair(
          [&] {
            for (int i = 0; i < kOps; ++i)
              OurOperation(dir, "SELECT PAGES FROM jobs WHERE JOB_ID = :id", [&](TOVDBQuery& q) {
                q.RequestLive = live;
                q.ParamByName("id").SetAsInteger(1 + (key++ * 7) % kRows);
                q.Open();
                oursSum += q.FieldByName("PAGES").AsInteger();
              });
          },
          [&] {
            for (int i = 0; i < kOps; ++i)
              TheirOperation(file, "SELECT PAGES FROM jobs WHERE JOB_ID = ?", [&](sqlite3* db, sqlite3_stmt* s) {
                sqlite3_bind_int(s, 1, 1 + (key++ * 7) % kRows);
                const int rc = sqlite3_step(s);
                Check(rc, db);
                if (rc == SQLITE_ROW) theirsSum += sqlite3_column_int(s, 0);
              });
          },
          5);
      ov::bench::PrintPair(live ? "select by key x200, live" : "select by key x200, canned", r, "sqlite");
      if (oursSum <= 0 || theirsSum <= 0) {
        std::printf("a side read nothing: %lld against %lld\n", static_cast<long long>(oursSum),
                    static_cast<long long>(theirsSum));
        status = 1;
      }
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    status = 1;
  }
  ReleaseEngine();
  std::filesystem::remove_all(root);
  return status;
}
