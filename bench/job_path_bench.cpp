// The job path of one outgoing fax through the table classes, each call on
// a session of its own, beside SQLite doing the same statements in the
// same process, interleaved call by call:
//   add job     AddJob with a 4 KB document
//   due scan    the job manager's scan of 50 waiting jobs
//   in progress SetInProgress of one job
//   sent row    AddOutBoxRecord with a 4 KB image, then DeleteJob
//   whole path  the four above for one new job
// SQLite opens a connection per call (prepare, bind, step, finalize,
// close) with synchronous=FULL and its rollback journal; beside it, WAL
// with one connection kept open. Each benchmark prints the medians per
// call and the speed ratios (SQLite's time over ours: above 1.0 we are
// faster).
// Argument: --dir=FOLDER for the files (default: the system's temporary
// folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "datastore/access/data_engine.h"
#include "datastore/access/one_shot_query.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/engine/engine_component.h"
#include "foundation/conversions/zip_files.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace ov;
using namespace ov::datastore;

// The due-scan step throws unless a scan returns exactly this many rows, so every step that adds a
// job must remove it again before the next step begins.
constexpr int kWaitingJobs = 50;
std::string g_root;
std::string g_data;
// Holds the path of the zip, not its bytes: our record is given the path, while the SQLite side
// reads the file with Bytes inside its timed insert. The same holds for g_image.
std::string g_document;  // a zip of 4 KB
std::string g_image;     // a zip of 4 KB

// The job manager's due scan.
const char* kDueScanSql =
    "SELECT JOB_SENDIMMEDIATELY, JOB_DATETOSEND, JOB_TIMETOSEND, JOB_INDEX, JOB_SUBMITTERCOMPUTERNAME, SUBMIT_ID, "
    "JOB_FAXPHONE FROM \"jobs.ovdata\" WHERE (JOB_ISINPROGRESS <> True) AND (JOB_ONHOLD <> True) ORDER BY JOB_INDEX "
    "ASC";

// Reads in pieces of up to 8192 bytes until fread returns 0. A file that cannot be opened gives an
// empty string, because the loop tests f before it reads.
std::string Bytes(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  std::string s;
  char buf[8192];
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  if (f) std::fclose(f);
  return s;
}

// Needs g_root to be set. The plain file stays beside the zip, and the returned path is the zip's:
// "document.ovx" gives ".../document.ovx.zip".
std::string MakeZip(const std::string& name) {
  const std::string file = g_root + "/" + name;
  std::string content(4096, '\0');
  // Keeps bits 13 to 20 of the product, so a byte depends on its position alone and all runs store
  // the same content. Position 0 gives 0; position 1 gives 2654435761 >> 13 = 324027, whose low
  // byte is 187.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  std::string error;
  if (!foundation::ZipFile(file, file + ".zip", error)) throw std::runtime_error(error);
  return file + ".zip";
}

// ---- Ours ----

// The new job's SUBMIT_ID; the job manager learns its number from the scan.
std::string OurAddJob() {
  TResubmitRecord job;
  job.SendTo = "Recipient";
  job.FaxNumber = "555-0100";
  job.SubmitterComputer = "WORKSTATION-1";
  job.DocumentFile = g_document;
  TJobsTableClass::AddJob(job);
  return job.SubmitID;
}

// Where the scan's time goes: the session and its binding, preparing and
// opening the statement, walking the rows.
std::vector<double> g_scanSession, g_scanOpen, g_scanWalk;

// The waiting jobs the scan finds; `last` the highest job number.
int OurDueScan(int32_t* last = nullptr) {
  // The three shares run from t0 to t3. Building the text comes before t0 and destroying q comes
  // after t3, so both count in the time of the whole call but in none of the shares.
  TSqlText sql;
  sql.Line(kDueScanSql);
  const auto t0 = std::chrono::steady_clock::now();
  TOneShotQuery q(sql, {});
  const auto t1 = std::chrono::steady_clock::now();
  q.Query.Open();
  const auto t2 = std::chrono::steady_clock::now();
  int n = 0;
  // Field numbers count from 0 in the order of the SELECT list: 3 is JOB_INDEX, 5 is SUBMIT_ID.
  // The rows come in ascending JOB_INDEX, so the last one assigned is the highest; with no rows
  // `last` keeps the caller's value.
  for (q.Query.First(); !q.Query.Eof(); q.Query.Next()) {
    const int32_t job = q.Query.Fields(3).AsInteger();
    if (last) *last = job;
    benchmark::DoNotOptimize(q.Query.Fields(5).AsString());
    ++n;
  }
  const auto t3 = std::chrono::steady_clock::now();
  // Untimed scans made through OurNewJob and OurDropNewJob add samples here too, which is why the
  // due-scan step clears the three lists before it measures.
  g_scanSession.push_back(std::chrono::duration<double>(t1 - t0).count());
  g_scanOpen.push_back(std::chrono::duration<double>(t2 - t1).count());
  g_scanWalk.push_back(std::chrono::duration<double>(t3 - t2).count());
  return n;
}

// A new job's number, found untimed.
int32_t OurNewJob() {
  // Taking the highest number as the new job's holds as long as nothing else adds jobs between the
  // two calls and the new job meets the scan's condition.
  OurAddJob();
  int32_t last = 0;
  OurDueScan(&last);
  return last;
}

// The sent row is written before the job is deleted, so a failure of the first call throws while
// the job is still there.
void OurSentRow(int32_t job) {
  TOutBoxRecord r;
  r.DateSent = r.TimeSent = platform::Now();
  r.SentTo = "Recipient";
  r.FaxNumber = "555-0100";
  r.Result = "OK";
  r.JobKey = job;
  r.DocumentFile = g_image;
  std::string error;
  if (!TOutBoxClass::AddOutBoxRecord(r, error)) throw std::runtime_error(error);
  if (!TJobsTableClass::DeleteJob(job)) throw std::runtime_error("job not deleted");
}

// ---- SQLite ----

class TSqlite {
 public:
  // Creates the tables without IF NOT EXISTS, so the file must be new. With WAL the connection
  // that made them is kept for all later calls; otherwise it is closed and Call opens a fresh one
  // for each piece of work.
  TSqlite(std::string file, bool wal) : file_(std::move(file)), wal_(wal) {
    sqlite3* db = Open();
    Exec(db,
         "CREATE TABLE jobs (JOB_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, JOB_SUBMITTER TEXT, "
         "JOB_SUBMITTERCOMPUTERNAME TEXT, JOB_DATESUBMITTED REAL, JOB_TIMESUBMITTED REAL, JOB_DATETOSEND REAL, "
         "JOB_TIMETOSEND REAL, JOB_SENDTO TEXT, JOB_FAXPHONE TEXT, JOB_PAGESINFAX INTEGER, JOB_OVXBLOB BLOB, "
         "JOB_COVERBLOB BLOB, JOB_COVERMESSAGE TEXT, JOB_SENDIMMEDIATELY INTEGER, JOB_ISINPROGRESS INTEGER, "
         "JOB_ONHOLD INTEGER, SUBMIT_ID TEXT DEFAULT (lower(hex(randomblob(16)))));"
         "CREATE INDEX BYINPROGRESS ON jobs (JOB_ISINPROGRESS); CREATE INDEX BYSUBMITID ON jobs (SUBMIT_ID);"
         "CREATE TABLE ovssent (FS_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, FS_DATESENT REAL, FS_TIMESENT REAL, "
         "FS_SENTTO TEXT, FS_FAXNUMBER TEXT, FS_OVXBLOB BLOB, FS_RESULT TEXT, FS_JOB_KEY INTEGER, "
         "FS_SUBMITTERCOMPUTERNAME TEXT, FOLDER TEXT, SUBMIT_ID TEXT);"
         "CREATE INDEX ByJobNumber ON ovssent (FS_JOB_KEY); CREATE INDEX BYDATE ON ovssent (FS_DATESENT, FS_TIMESENT);");
    if (wal)
      kept_ = db;
    else
      sqlite3_close(db);
  }
  ~TSqlite() {
    if (kept_) sqlite3_close(kept_);
  }
  const char* Name() const { return wal_ ? "WAL, kept open" : "rollback journal"; }

  // The row id is read inside the same Call because sqlite3_last_insert_rowid belongs to the
  // connection, which the rollback variant closes right afterwards.
  int64_t AddJob() {
    return Call([&](sqlite3* db) {
      Step(db,
           "INSERT INTO jobs (JOB_SENDTO, JOB_FAXPHONE, JOB_SUBMITTERCOMPUTERNAME, JOB_DATESUBMITTED, "
           "JOB_TIMESUBMITTED, JOB_OVXBLOB, JOB_ISINPROGRESS, JOB_ONHOLD) VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
           [&](sqlite3_stmt* s) {
             const double now = platform::Now();
             sqlite3_bind_text(s, 1, "Recipient", -1, SQLITE_STATIC);
             sqlite3_bind_text(s, 2, "555-0100", -1, SQLITE_STATIC);
             sqlite3_bind_text(s, 3, "WORKSTATION-1", -1, SQLITE_STATIC);
             // Splits one reading into its whole part and its fraction, so 45000.25 is stored as
             // 45000 and 0.25. Reading Now() once keeps the two columns consistent.
             sqlite3_bind_double(s, 4, std::floor(now));
             sqlite3_bind_double(s, 5, now - std::floor(now));
             const std::string blob = Bytes(g_document);
             // SQLITE_TRANSIENT makes SQLite copy the bytes: blob dies when this lambda returns,
             // before Step runs the statement. The string literals above live on, so SQLITE_STATIC
             // is enough for them.
             sqlite3_bind_blob(s, 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
           });
      return sqlite3_last_insert_rowid(db);
    });
  }
  int DueScan() {
    return static_cast<int>(Call([&](sqlite3* db) {
      sqlite3_stmt* s = Prepare(db,
                                "SELECT JOB_SENDIMMEDIATELY, JOB_DATETOSEND, JOB_TIMETOSEND, JOB_INDEX, "
                                "JOB_SUBMITTERCOMPUTERNAME, SUBMIT_ID, JOB_FAXPHONE FROM jobs WHERE "
                                "(JOB_ISINPROGRESS <> 1) AND (JOB_ONHOLD <> 1) ORDER BY JOB_INDEX ASC");
      int64_t n = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int(s, 3));
        benchmark::DoNotOptimize(sqlite3_column_text(s, 5));
        ++n;
      }
      // Must come before Call closes the connection, since sqlite3_close refuses while a statement
      // is still open.
      sqlite3_finalize(s);
      return n;
    }));
  }
  // An UPDATE that matches no row also ends in SQLITE_DONE, so a job number that does not exist
  // raises no error here.
  void SetInProgress(int64_t job, bool on) {
    Call([&](sqlite3* db) {
      Step(db, "UPDATE jobs SET JOB_ISINPROGRESS = ? WHERE JOB_INDEX = ?", [&](sqlite3_stmt* s) {
        sqlite3_bind_int(s, 1, on);
        sqlite3_bind_int64(s, 2, job);
      });
      return 0;
    });
  }
  // Works in two Calls, as our side makes two separate table calls; the rollback variant therefore
  // pays for two opens and two commits.
  void SentRow(int64_t job) {
    Call([&](sqlite3* db) {
      Step(db,
           "INSERT INTO ovssent (FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_OVXBLOB, FS_RESULT, "
           "FS_JOB_KEY) VALUES (?, ?, ?, ?, ?, ?, ?)",
           [&](sqlite3_stmt* s) {
             const double now = platform::Now();
             sqlite3_bind_double(s, 1, std::floor(now));
             sqlite3_bind_double(s, 2, now - std::floor(now));
             sqlite3_bind_text(s, 3, "Recipient", -1, SQLITE_STATIC);
             sqlite3_bind_text(s, 4, "555-0100", -1, SQLITE_STATIC);
             const std::string blob = Bytes(g_image);
             sqlite3_bind_blob(s, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
             sqlite3_bind_text(s, 6, "OK", -1, SQLITE_STATIC);
             sqlite3_bind_int64(s, 7, job);
           });
      return 0;
    });
    // DeleteJob: one script of two statements.
    Call([&](sqlite3* db) {
      // Without the explicit transaction each of the two statements would commit, and sync, on its
      // own.
      Exec(db, "BEGIN");
      for (const char* sql : {"UPDATE jobs SET JOB_OVXBLOB = NULL, JOB_COVERBLOB = NULL, JOB_COVERMESSAGE = '' "
                              "WHERE JOB_INDEX = ?",
                              "DELETE FROM jobs WHERE JOB_INDEX = ?"})
        Step(db, sql, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, job); });
      Exec(db, "COMMIT");
      return 0;
    });
  }

 private:
  // The synchronous setting belongs to the connection and is not stored in the file, so it is set
  // at every open.
  sqlite3* Open() {
    sqlite3* db = nullptr;
    if (sqlite3_open(file_.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    Exec(db, wal_ ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL" : "PRAGMA synchronous=FULL");
    return db;
  }
  int64_t Call(const std::function<int64_t(sqlite3*)>& work) {
    if (kept_) return work(kept_);
    sqlite3* db = Open();
    const int64_t result = work(db);
    sqlite3_close(db);
    return result;
  }
  // Runs all statements in the string, which the schema script relies on. The message is allocated
  // by SQLite, so it is copied before being freed and then thrown.
  static void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(text);
    }
  }
  // Compiles just the first statement of the text, so a script of several has to go through Exec
  // or several Steps. The caller must finalize the result.
  static sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
  // For statements that return no rows: SQLITE_ROW would count as a failure too. The statement is
  // finalized before the check so that it is released on both outcomes; the message is kept by the
  // connection.
  static void Step(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* s = Prepare(db, sql);
    bind(s);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  }
  std::string file_;
  bool wal_;
  sqlite3* kept_ = nullptr;
};

// Both are null until SetUp points them at its static objects, and the steps use them without a
// check.
TSqlite* g_rollback = nullptr;
TSqlite* g_wal = nullptr;

// Our jobs and SQLite's: the waiting jobs every step starts from.
std::vector<int32_t> g_ourJobs;
// Each database numbers its own jobs, so the lists are kept apart and a number is valid only on
// its own side.
std::vector<int64_t> g_rollbackJobs, g_walJobs;

// The values are the benchmark's arguments and also index kNames in RunPair; the legend printed by
// main repeats them. A new or moved step has to be changed in all of these places.
enum TStep { kAddJob, kDueScan, kInProgress, kSentRow, kWholePath };

// One call of the step on each side, timed; `prepare` work is untimed.
struct TSide {
  // Prepare may be empty, and RunPair then skips it; Work must be set.
  std::function<void()> Prepare, Work;
};

// Takes one sample per side in every iteration, so a change in the machine's load during the run
// touches all three alike, and then compares the medians.
void RunPair(benchmark::State& state, const TSide& ours, const TSide& rollback, const TSide& wal) {
  std::vector<double> o, r, w;
  for (auto _ : state) {
    // The order is fixed: ours, rollback, WAL. The in-progress step depends on it, because our
    // Prepare flips the flag that all three Work functions then read.
    for (auto [side, times] : {std::pair{&ours, &o}, std::pair{&rollback, &r}, std::pair{&wal, &w}}) {
      if (side->Prepare) side->Prepare();
      times->push_back(bench::Seconds(side->Work));
    }
    // The library's own time column thus shows our side alone; SQLite's times appear in the
    // counters and the printed line.
    state.SetIterationTime(o.back());
  }
  const double mo = bench::Median(o), mr = bench::Median(r), mw = bench::Median(w);
  state.counters["ours_ms"] = mo * 1e3;
  state.counters["rollback_ms"] = mr * 1e3;
  state.counters["wal_ms"] = mw * 1e3;
  // SQLite's median over ours: 6 ms against 2 ms gives 3.0.
  state.counters["speed_vs_rollback"] = mr / mo;
  state.counters["speed_vs_wal"] = mw / mo;
  static const char* const kNames[] = {"add job", "due scan", "in progress", "sent row", "whole path"};
  std::printf("%-12s ours %.3f ms, SQLite rollback %.3f ms (ratio %.2fx), SQLite WAL kept open %.3f ms (%.2fx)\n",
              kNames[state.range(0)], mo * 1e3, mr * 1e3, mr / mo, mw * 1e3, mw / mo);
}

// Drops the newest of our jobs when more than the waiting ones are there.
void OurDropNewJob() {
  // With 50 jobs waiting it deletes nothing, so it can run before the first job is added; with 51
  // it deletes the one with the highest number.
  int32_t last = 0;
  if (OurDueScan(&last) > kWaitingJobs) TJobsTableClass::DeleteJob(last);
}

// Each median is taken on its own, so the three need not add up to the median of the whole scan.
void PrintScanShares() {
  const double session = bench::Median(g_scanSession), open = bench::Median(g_scanOpen),
               walk = bench::Median(g_scanWalk);
  std::printf("             our scan: session and binding %.3f ms, prepare and open %.3f ms, walk of the rows %.3f ms\n",
              session * 1e3, open * 1e3, walk * 1e3);
}

void BM_JobPath(benchmark::State& state) {
  const auto step = static_cast<TStep>(state.range(0));
  // These outlive the iterations: they carry a job's number from Prepare to Work, or, in the
  // add-job step, from Work to the next Prepare. Zero means no job yet, as AUTOINCREMENT starts at
  // 1.
  int32_t ourJob = 0;
  int64_t rollbackJob = 0, walJob = 0;
  bool on = false;
  switch (step) {
    // TSqlite has no separate delete, so its added job is removed through SentRow, which also
    // leaves a row in ovssent.
    case kAddJob:
      // The job added is dropped untimed before the next, so that 50 stay waiting.
      RunPair(state, {OurDropNewJob, [] { OurAddJob(); }},
              {[&] { if (rollbackJob) g_rollback->SentRow(rollbackJob); }, [&] { rollbackJob = g_rollback->AddJob(); }},
              {[&] { if (walJob) g_wal->SentRow(walJob); }, [&] { walJob = g_wal->AddJob(); }});
      // The last iteration's job has had no Prepare after it, so it is removed here on all three
      // sides to bring the count back to 50.
      OurDropNewJob();
      if (rollbackJob) g_rollback->SentRow(rollbackJob);
      if (walJob) g_wal->SentRow(walJob);
      break;
    case kDueScan:
      g_scanSession.clear();
      g_scanOpen.clear();
      g_scanWalk.clear();
      RunPair(state, {nullptr, [] { if (OurDueScan() != kWaitingJobs) throw std::runtime_error("scan"); }},
              {nullptr, [] { if (g_rollback->DueScan() != kWaitingJobs) throw std::runtime_error("scan"); }},
              {nullptr, [] { if (g_wal->DueScan() != kWaitingJobs) throw std::runtime_error("scan"); }});
      PrintScanShares();
      break;
    case kInProgress:
      // The flag goes true, false, true and so on, so successive updates always change the stored
      // value.
      RunPair(state, {[&] { on = !on; }, [&] { TJobsTableClass::SetInProgress(g_ourJobs[0], on); }},
              {nullptr, [&] { g_rollback->SetInProgress(g_rollbackJobs[0], on); }},
              {nullptr, [&] { g_wal->SetInProgress(g_walJobs[0], on); }});
      // Clears the mark whatever the number of iterations; a job left in progress would be missing
      // from later scans, which would then find 49.
      TJobsTableClass::SetInProgress(g_ourJobs[0], false);
      g_rollback->SetInProgress(g_rollbackJobs[0], false);
      g_wal->SetInProgress(g_walJobs[0], false);
      break;
    case kSentRow:
      // Prepare adds the job that Work then deletes, so the waiting jobs return to 50 after each
      // sample while the sent tables keep growing.
      RunPair(state, {[&] { ourJob = OurNewJob(); }, [&] { OurSentRow(ourJob); }},
              {[&] { rollbackJob = g_rollback->AddJob(); }, [&] { g_rollback->SentRow(rollbackJob); }},
              {[&] { walJob = g_wal->AddJob(); }, [&] { g_wal->SentRow(walJob); }});
      break;
    case kWholePath:
      // The scans here see 51 jobs. On our side the number must be taken from the scan before
      // SetInProgress, since the scan leaves out jobs in progress; SQLite knows it from the insert
      // and runs the scan for its cost alone.
      RunPair(state,
              {nullptr,
               [] {
                 OurAddJob();
                 int32_t job = 0;
                 OurDueScan(&job);
                 TJobsTableClass::SetInProgress(job, true);
                 OurSentRow(job);
               }},
              {nullptr,
               [] {
                 const int64_t job = g_rollback->AddJob();
                 g_rollback->DueScan();
                 g_rollback->SetInProgress(job, true);
                 g_rollback->SentRow(job);
               }},
              {nullptr, [] {
                 const int64_t job = g_wal->AddJob();
                 g_wal->DueScan();
                 g_wal->SetInProgress(job, true);
                 g_wal->SentRow(job);
               }});
      break;
  }
}

// UseManualTime makes the library take the time RunPair reports instead of timing the loop, which
// includes the untimed preparation and the other two sides. The fixed 40 iterations give 40
// samples per side.
BENCHMARK(BM_JobPath)
    ->ArgName("step")
    ->Arg(kAddJob)
    ->Arg(kDueScan)
    ->Arg(kInProgress)
    ->Arg(kSentRow)
    ->Arg(kWholePath)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// The order matters: folder, settings, engine, tables, zips, SQLite files and last the waiting
// jobs, which need all of the others.
void SetUp(const std::string& parent) {
  std::string pattern = parent + "/job_path_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the name of a new folder of this
  // run's own.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder in " + parent);
  g_root = pattern;
  g_data = g_root + "/Data";
  fs::create_directories(g_data);
  ::setenv("OV_CONFIG_DIR", (g_root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_root + "/appdata").c_str(), 1);
  platform::Registry reg;
  if (!reg.OpenKey(std::string(foundation::RegistryRoot) + "\\General", true)) throw std::runtime_error("settings");
  reg.WriteString("Data Path", g_data);
  dbengine::TOVDBEngine& engine = *dbengine::GetEngine();
  // The settings are applied while the engine is inactive, after the data path has been written
  // and before any table is created.
  engine.SetActive(false);
  ApplyDataEngineSettings(engine);
  engine.SetActive(true);
  TJobsTableClass::CreateTable(g_data);
  TOutBoxClass::CreateTable(g_data);
  g_document = MakeZip("document.ovx");
  g_image = MakeZip("image.ovx");
  // Static, so that the objects outlive this function and the global pointers stay valid through
  // the benchmarks.
  static TSqlite rollback(g_root + "/rollback.db", false), wal(g_root + "/wal.db", true);
  g_rollback = &rollback;
  g_wal = &wal;
  for (int i = 0; i < kWaitingJobs; ++i) {
    g_ourJobs.push_back(OurNewJob());
    g_rollbackJobs.push_back(g_rollback->AddJob());
    g_walJobs.push_back(g_wal->AddJob());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = fs::temp_directory_path().string();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Our own option is taken out before the library sees the arguments; "--dir=/tmp/x" leaves
    // "/tmp/x" after its six characters. If it is given twice, the last one wins.
    if (std::strncmp(argv[i], "--dir=", 6) == 0)
      dir = argv[i] + 6;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  SetUp(dir);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("load average %.1f; steps: 0 add job, 1 due scan, 2 in progress, "
                                            "3 sent row and delete job, 4 whole path\n", load[0]);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine is released before the folder with its tables is deleted.
  dbengine::ReleaseEngine();
  fs::remove_all(g_root);
  return 0;
}
