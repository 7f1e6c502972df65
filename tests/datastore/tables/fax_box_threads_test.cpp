// Eight threads at once on the job path: each inserts jobs with BLOBs,
// marks them in progress, stores their sent rows with BLOBs, deletes the
// jobs, and stores and checks out received rows. Afterwards every row is
// there once with its own thread's values and BLOB, every key a call
// returned is its own row's, and the engine finds the tables sound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "datastore/access/one_shot_query.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "foundation/conversions/zip_files.h"
#include "tests/datastore/tables/fax_box_support.h"
#include "tests/support/time_zone.h"

namespace ov::datastore {
namespace {

// Each worker runs its rounds in a folder of its own and notes the key, name and BLOB bytes of
// every row it stored. Only after all threads are joined does the test read the tables with its
// own queries and compare them with those notes, row by row. The workers share the data folder's
// tables but no test data, so the test itself needs no lock. 8 threads of 60 rounds must leave 480
// sent and 480 received rows.
constexpr int kThreads = 8;
constexpr int kRounds = 60;

// What a worker expects to find later under the key a call gave it. UniqueID stays empty for sent
// rows, where it is not compared.
struct TWritten {
  int32_t Key = 0;
  std::string Name;  // FS_SENTTO or RF_RECVFROM
  std::string Blob;  // the zip's bytes
  std::string UniqueID;
};

// One thread's work; a failed step ends it with a line in `failures`.
class TWorker {
 public:
  TWorker(int thread, std::string folder) : thread_(thread), folder_(std::move(folder)) {}
  void Run() {
    std::filesystem::create_directories(folder_);
    // An exception that leaves a thread's function would terminate the whole process, so it
    // becomes a failure line. It ends the loop, while a step that returns through Fail ends only
    // its round.
    try {
      for (int round = 0; round < kRounds; ++round) Round(round);
    } catch (const std::exception& e) {
      Failures.push_back(std::string("raised: ") + e.what());
    }
  }
  std::vector<TWritten> Sent, Received;
  std::vector<std::string> Failures;
  std::string User() const { return "U" + std::to_string(thread_); }

 private:
  // A zip of one file of distinct content; its path.
  std::string Zip(const std::string& name, const std::string& content) {
    const std::string file = folder_ + "/" + name, zip = file + ".zip";
    test::WriteFile(file, content);
    std::string error;
    // The throw is caught in Run and so stops this worker's remaining rounds.
    if (!foundation::ZipFile(file, zip, error)) throw std::runtime_error("zip: " + error);
    return zip;
  }
  static int32_t JobIndexOf(const std::string& submitId) {
    TSqlText sql;
    sql.Line("SELECT JOB_INDEX FROM \"jobs.ovdata\" WHERE SUBMIT_ID = :pId");
    TOneShotQuery q(sql, [&](dbengine::TOVDBQuery& p) { p.ParamByName("pId").SetAsString(submitId); });
    q.Query.Open();
    // 0 stands for no row and also for more than one, so a SUBMIT_ID given twice counts as a
    // failure too.
    return q.Query.RecordCount() == 1 ? q.Query.Fields(0).AsInteger() : 0;
  }
  void Fail(const std::string& tag, const std::string& what) { Failures.push_back(tag + ": " + what); }

  void Round(int round) {
    const std::string tag = "T" + std::to_string(thread_) + "R" + std::to_string(round);
    // Length and letter depend on the thread: thread 3 in round 7 gets 200 + 111 + 7 = 318 times
    // "d". A BLOB mixed up between threads therefore cannot pass as the right one.
    const std::string filler(200 + 37 * thread_ + round, static_cast<char>('a' + thread_));

    TResubmitRecord job;
    job.SendTo = tag;
    job.DocumentFile = Zip(tag + ".job.ovx", "job " + tag + filler);
    TJobsTableClass::AddJob(job);
    // SubmitID is not set above: the lookup relies on AddJob having written it into the record.
    const int32_t jobIndex = JobIndexOf(job.SubmitID);
    if (jobIndex == 0) return Fail(tag, "its job is not found by its SUBMIT_ID");
    TJobsTableClass::SetInProgress(jobIndex, true);
    TJobsTableRecord marked;
    marked.JobIndex = jobIndex;
    // SendTo is compared as well, which shows that the index leads to this worker's job and not to
    // another thread's.
    if (!TJobsTableClass::ReadJob(marked) || !marked.InProgress || marked.SendTo != tag)
      return Fail(tag, "its job is not marked in progress");

    TOutBoxRecord out;
    out.SentTo = tag;
    out.JobKey = jobIndex;
    out.Result = "OK";
    out.SubmitID = job.SubmitID;
    out.DocumentFile = Zip(tag + ".sent.ovx", "sent " + tag + filler);
    std::string error;
    if (!TOutBoxClass::AddOutBoxRecord(out, error) || !error.empty()) return Fail(tag, "sent row: " + error);
    // The Index is the one the call left in the record. If two threads were given each other's
    // keys, the comparison of names after the join would show it.
    Sent.push_back({out.Index, tag, test::ReadFile(out.DocumentFile), ""});
    if (!TJobsTableClass::DeleteJob(jobIndex)) return Fail(tag, "its job is not deleted");

    TInBoxRecord in;
    in.RecvFrom = tag;
    in.Result = "OK";
    in.DocumentFile = Zip(tag + ".recv.ovx", "received " + tag + filler);
    if (!TInBoxClass::AddInBoxRecord(in, error)) return Fail(tag, "received row: " + error);
    Received.push_back({in.Index, tag, test::ReadFile(in.DocumentFile), in.UniqueID});
    // The count must be 1, and the user name differs per thread, so the final check can tell whose
    // checkout reached the row.
    if (TInBoxClass::CheckOutList(User(), {std::to_string(in.Index)}) != 1)
      return Fail(tag, "its received row is not checked out");
  }

  int thread_;
  std::string folder_;
};

class FaxBoxThreads : public test::JobTablesTest {
 protected:
  struct TRow {
    std::string Name, Blob, UniqueID, User;
  };
  // key -> row, read by a query of the test's own.
  static std::map<int32_t, TRow> ReadRows(const std::string& select) {
    std::map<int32_t, TRow> rows;
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(foundation::GetDataPath());
    q.SQL.Add(select);
    q.Open();
    for (q.First(); !q.Eof(); q.Next()) {
      TRow row{q.Fields(1).AsString(), q.Fields(2).AsString(), "", ""};
      // Columns are read by position. The query on sent rows selects three, so UniqueID and User
      // stay empty there.
      if (q.FieldCount() > 3) row.UniqueID = q.Fields(3).AsString();
      if (q.FieldCount() > 4) row.User = q.Fields(4).AsString();
      // A map would silently drop a second row with the same key; the result of emplace makes it a
      // failure.
      EXPECT_TRUE(rows.emplace(q.Fields(0).AsInteger(), row).second) << "key twice";
    }
    q.Close();
    return rows;
  }
  void Verify(const std::string& table) { test::ExpectTableSound(data_, table); }
};

TEST_F(FaxBoxThreads, EightThreadsStoreTheirOwnRowsAndKeys) {
  // All workers are in place before the first thread starts, because the threads hold references
  // to the elements and a growing vector would move them.
  std::vector<TWorker> workers;
  for (int t = 0; t < kThreads; ++t) workers.emplace_back(t, tmp_ / ("src/t" + std::to_string(t)));
  test::KeepTimeZoneName();
  std::vector<std::thread> threads;
  for (TWorker& w : workers) threads.emplace_back([&w] { w.Run(); });
  for (std::thread& t : threads) t.join();

  const auto sent = ReadRows("SELECT FS_INDEX, FS_SENTTO, FS_OVXBLOB FROM \"ovssent.ovdata\"");
  // Only checked out rows are selected, so the count of 480 also proves that no checkout was lost.
  const auto received = ReadRows(
      "SELECT RF_INDEX, RF_RECVFROM, RF_OVXBLOB, RF_UNIQUEID, RF_CHECKEDOUTBY FROM \"ovsrecv.ovdata\" "
      "WHERE RF_CHECKEDOUT = True");
  EXPECT_EQ(sent.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(received.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(Count("jobs"), 0);
  for (TWorker& w : workers) {
    EXPECT_EQ(w.Failures, std::vector<std::string>{});
    for (const TWritten& s : w.Sent) {
      const auto row = sent.find(s.Key);
      // ASSERT ends the test here, since the lines below would otherwise dereference the end
      // iterator.
      ASSERT_NE(row, sent.end()) << s.Name;
      EXPECT_EQ(row->second.Name, s.Name) << "key " << s.Key;
      // Comparing inside EXPECT_TRUE keeps the zip's binary bytes out of the failure message.
      EXPECT_TRUE(row->second.Blob == s.Blob) << s.Name;
    }
    for (const TWritten& r : w.Received) {
      const auto row = received.find(r.Key);
      ASSERT_NE(row, received.end()) << r.Name;
      EXPECT_EQ(row->second.Name, r.Name) << "key " << r.Key;
      EXPECT_EQ(row->second.UniqueID, r.UniqueID) << r.Name;
      EXPECT_EQ(row->second.User, w.User()) << r.Name;
      EXPECT_TRUE(row->second.Blob == r.Blob) << r.Name;
    }
  }
  // The check opens each table exclusively, so it has to come after the threads have finished.
  for (const char* table : {"ovssent", "ovsrecv", "jobs"}) Verify(table);
}

}  // namespace
}  // namespace ov::datastore
