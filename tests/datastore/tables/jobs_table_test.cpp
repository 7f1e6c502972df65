// The jobs table against a model of its rows: random sequences of the
// operations that change jobs, each followed by a check of every row, the
// record count and the counts the operations return; then the edges of
// AddJob (missing files, over-long texts, the SUBMIT_ID of the posted row)
// and of the job records.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datastore/access/sql_text.h"
#include "datastore/tables/job_data.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/reject_table.h"
#include "foundation/settings/global_state.h"
#include "dbengine/components/query/query.h"
#include "platform/format.h"
#include "tests/datastore/tables/job_tables_support.h"

namespace ov::datastore {
namespace {

// What the model knows of one row.
struct TModelJob {
  // Copied from the record after AddJob, since the table layer makes it and the model cannot
  // predict it.
  std::string SubmitID;
  std::string Submitter;
  std::string SendTo;
  std::string FaxNumber;
  bool SendImmediately = false;
  // Zero is also what a new job has in the table, so AddJob needs no line for it in the model.
  double DateToSend = 0;
  double TimeToSend = 0;
  bool InProgress = false;
  bool OnHold = false;
  // Not looked at by Compare, because the plain job record is not checked for BLOBs; the random
  // test verifies it at its end through GetJobRecord.
  bool HasDocument = false;
};

class JobsTableTest : public test::JobTablesTest {
 protected:
  std::string RandomText(std::mt19937& rng, size_t maxLength) {
    // Includes quotes, a dash and a blank, so that texts which could upset an SQL statement or be
    // trimmed turn up often.
    static const std::string alphabet = "abcXYZ019 '-\"";
    std::uniform_int_distribution<size_t> length(0, maxLength), pick(0, alphabet.size() - 1);
    std::string text(length(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    // A text of its own never starts or ends with a blank, so a trailing blank can only come from
    // cutting it to a column width. Empty texts stay empty and are tested too.
    if (!text.empty()) text.front() = text.back() = 'x';
    return text;
  }
  // A text as a string column keeps it: cut to the width, without the
  // blanks that then end it.
  static std::string Stored(const std::string& text, size_t width) {
    // With a width of 3, "xa b" is first cut to "xa " and then stored as "xa". The cut has to come
    // first, because it is what exposes the blank.
    std::string s = text.substr(0, width);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  static void Compare(const TJobsTableRecord& r, const TModelJob& m) {
    SCOPED_TRACE("job " + std::to_string(r.JobIndex));
    EXPECT_EQ(r.SubmitID, m.SubmitID);
    EXPECT_EQ(r.Submitter, m.Submitter);
    EXPECT_EQ(r.SendTo, m.SendTo);
    EXPECT_EQ(r.FaxNumber, m.FaxNumber);
    EXPECT_EQ(r.SendImmediately, m.SendImmediately);
    // The tolerances allow for rounding in storage: 1e-7 of a day is about 9 milliseconds, far
    // less than the whole seconds the test uses.
    EXPECT_NEAR(r.DateToSend, m.DateToSend, 1e-9);
    EXPECT_NEAR(r.TimeToSend, m.TimeToSend, 1e-7);
    EXPECT_EQ(r.InProgress, m.InProgress);
    EXPECT_EQ(r.OnHold, m.OnHold);
  }

  // ReadJob of the jobs a step touched, then every row of
  // the table (read by the test's own query) and the record count.
  void CheckAgainst(const std::map<int32_t, TModelJob>& model, const std::set<int32_t>& touched,
                    const std::string& step) {
    SCOPED_TRACE(step);
    // The touched numbers may include jobs that were deleted or never existed; for those ReadJob
    // has to answer false.
    for (const int32_t job : touched) {
      TJobsTableRecord r;
      r.JobIndex = job;
      const auto it = model.find(job);
      ASSERT_EQ(TJobsTableClass::ReadJob(r), it != model.end()) << "job " << job;
      if (it != model.end()) Compare(r, it->second);
    }
    ASSERT_EQ(TJobsTableClass::RecordCount(), static_cast<int32_t>(model.size()));
    // Goes through the whole table, so a statement that changed a row it was not meant to is
    // caught even when that row is not among the touched ones.
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(data_);
    q.SQL.Add("SELECT * FROM \"jobs.ovdata\" ORDER BY JOB_INDEX");
    q.Open();
    // The map is ordered by job number and the query sorts by JOB_INDEX, so the two can be walked
    // side by side.
    auto it = model.begin();
    for (q.First(); !q.Eof(); q.Next(), ++it) {
      // Must stop here when the table has more rows than the model, since the iterator is
      // dereferenced next.
      ASSERT_NE(it, model.end());
      TJobsTableRecord r;
      ReadJobFields(q, r);
      ASSERT_EQ(r.JobIndex, it->first);
      Compare(r, it->second);
    }
    // The opposite case: entries left in the model are rows that the table has lost.
    EXPECT_EQ(it, model.end());
  }
};

TEST_F(JobsTableTest, RandomOperationsAgreeWithAModelOfTheRows) {
  // A new seed on each run; the trace prints it with a failure, and putting that number here
  // repeats the same sequence.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string document = SourceZip("doc.ovx", "OVX document");
  std::map<int32_t, TModelJob> model;
  // Not lowered by deletions, because the table does not give a number out again. After adding 1
  // to 4 and deleting 4, the next job is 5.
  int32_t nextIndex = 0;  // the last number handed out

  // Goes two past the last number and also hits deleted ones, so operations on missing jobs are
  // part of the mix. Before the first insertion it gives 1 or 2.
  auto anyJob = [&] { return std::uniform_int_distribution<int32_t>(1, nextIndex + 2)(rng); };
  // The list may name a job twice while the set keeps it once. The expected counts and changes use
  // the set, so a repeated number must count and act one time.
  auto someJobs = [&](std::set<int32_t>& picked) {
    foundation::StringList list;
    const int n = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int i = 0; i < n; ++i) {
      const int32_t job = anyJob();
      picked.insert(job);
      list.push_back(std::to_string(job));
    }
    return list;
  };
  auto existing = [&](const std::set<int32_t>& jobs) {
    int32_t n = 0;
    for (const int32_t j : jobs) n += model.count(j) ? 1 : 0;
    return n;
  };

  for (int step = 0; step < 32; ++step) {
    std::string what;
    // One more job at random, which the operation may have nothing to do with, is read through
    // ReadJob after the step.
    std::set<int32_t> touched{anyJob()};
    // The first four steps always add a job, so the other operations have rows to work on.
    const int op = step < 4 ? 0 : std::uniform_int_distribution<int>(0, 6)(rng);
    switch (op) {
      case 0: {
        TResubmitRecord r;
        r.Submitter = RandomText(rng, 70);
        r.SendTo = RandomText(rng, 80);
        r.FaxNumber = RandomText(rng, 20);
        const bool withDocument = rng() % 2 == 0;
        // A document file that does not exist is no reason to refuse the job; the row is stored
        // without a document.
        r.DocumentFile = withDocument ? document : tmp_ / "src/missing.zip";
        ASSERT_TRUE(TJobsTableClass::AddJob(r));
        // The 36 characters of a GUID and its two braces.
        ASSERT_EQ(r.SubmitID.size(), 38u);
        TModelJob m;
        m.SubmitID = r.SubmitID;
        m.Submitter = Stored(r.Submitter, 50);
        m.SendTo = Stored(r.SendTo, 60);
        m.FaxNumber = r.FaxNumber;
        m.HasDocument = withDocument;
        // Adds the row under the next number. The comparison after the step fails if the table
        // chose a different one.
        model[++nextIndex] = m;
        touched.insert(nextIndex);
        what = "AddJob " + std::to_string(nextIndex);
        break;
      }
      case 1: {
        const int32_t job = anyJob();
        const bool flag = rng() % 2 == 0;
        TJobsTableClass::SetInProgress(job, flag);
        touched.insert(job);
        // The check is needed because model[job] would otherwise create an entry for a job that
        // does not exist.
        if (model.count(job)) model[job].InProgress = flag;
        what = "SetInProgress " + std::to_string(job);
        break;
      }
      case 2: {
        std::set<int32_t> jobs;
        const foundation::StringList list = someJobs(jobs);
        // No valid count is negative, so a call that forgot to set it would fail the comparison.
        int32_t count = -1;
        TJobsTableClass::ToggleOnHold(list, count);
        // For the list 2, 2, 9 with no job 9, the count is 1 and job 2 is turned over once;
        // turning it over per mention would leave it unchanged.
        EXPECT_EQ(count, existing(jobs));
        touched.insert(jobs.begin(), jobs.end());
        for (const int32_t j : jobs)
          if (model.count(j)) model[j].OnHold = !model[j].OnHold;
        what = "ToggleOnHold";
        break;
      }
      case 3: {
        std::set<int32_t> jobs;
        const foundation::StringList list = someJobs(jobs);
        int32_t count = -1;
        TJobsTableClass::ClearInProgressList(list, count);
        // Counts the listed jobs that exist, whether or not they were marked as in progress.
        EXPECT_EQ(count, existing(jobs));
        touched.insert(jobs.begin(), jobs.end());
        for (const int32_t j : jobs)
          if (model.count(j)) model[j].InProgress = false;
        what = "ClearInProgressList";
        break;
      }
      case 4: {
        const int32_t job = anyJob();
        const std::string sendTo = RandomText(rng, 70), fax = RandomText(rng, 20);
        const bool now = rng() % 2 == 0;
        const double date = 46000 + static_cast<int>(rng() % 400);
        // A whole second as a fraction of a day: 21600 / 86400 is 0.25, six in the morning.
        const double time = static_cast<int>(rng() % 86400) / 86400.0;
        std::string error;
        // A missing job gives false with an empty error text, so the text is what separates "no
        // such job" from a real failure.
        EXPECT_EQ(TJobDataClass::EditJob(job, sendTo, fax, now, date, time, error), model.count(job) == 1) << error;
        touched.insert(job);
        EXPECT_EQ(error, "");
        if (model.count(job)) {
          TModelJob& m = model[job];
          m.SendTo = Stored(sendTo, 60);
          m.FaxNumber = fax;
          m.SendImmediately = now;
          m.DateToSend = date;
          m.TimeToSend = time;
        }
        what = "EditJob " + std::to_string(job);
        break;
      }
      case 5: {
        const int32_t job = anyJob();
        // The expectation also updates the model: erase removes the entry and returns 1 if there
        // was one, which is when the deletion must report true.
        EXPECT_EQ(TJobsTableClass::DeleteJob(job), model.erase(job) == 1);
        touched.insert(job);
        what = "DeleteJob " + std::to_string(job);
        break;
      }
      case 6: {
        const int32_t job = anyJob();
        std::string error;
        EXPECT_EQ(TJobDataClass::DeleteJobRecord(job, error), model.erase(job) == 1) << error;
        touched.insert(job);
        what = "DeleteJobRecord " + std::to_string(job);
        break;
      }
    }
    // An ASSERT that fails inside CheckAgainst only leaves that function. This wrapper ends the
    // test as well, so later steps do not run against a model that no longer fits.
    ASSERT_NO_FATAL_FAILURE(CheckAgainst(model, touched, "step " + std::to_string(step) + ": " + what));
  }

  // Turned over twice, the marks are back as they were; the counts agree.
  foundation::StringList all;
  for (const auto& [job, m] : model) all.push_back(std::to_string(job));
  int32_t first = -1, second = -1;
  TJobsTableClass::ToggleOnHold(all, first);
  TJobsTableClass::ToggleOnHold(all, second);
  EXPECT_EQ(first, static_cast<int32_t>(model.size()));
  // The second pass has to reach as many rows as the first, or the marks would not be back where
  // they were.
  EXPECT_EQ(second, first);
  std::set<int32_t> jobs;
  for (const auto& [job, m] : model) jobs.insert(job);
  CheckAgainst(model, jobs, "toggled twice");

  // The start-up clears every mark.
  int32_t marked = 0;
  // Counted before the call, because the result must be the number of jobs that were marked,
  // unlike ClearInProgressList, which counts unmarked ones too.
  for (const auto& [job, m] : model) marked += m.InProgress ? 1 : 0;
  EXPECT_EQ(TJobsTableClass::ClearAllInProgress(), marked);
  for (auto& [job, m] : model) m.InProgress = false;
  CheckAgainst(model, jobs, "ClearAllInProgress");

  for (const auto& [job, m] : model) {
    TJobDataRecord d;
    std::string error;
    ASSERT_TRUE(TJobDataClass::GetJobRecord(job, d, error)) << error;
    EXPECT_EQ(d.HasOvxBlob, m.HasDocument) << job;
    EXPECT_FALSE(d.HasCoverBlob);
    // The copy must follow later edits: it is compared with the model's current recipient, not
    // with the one the job was added with.
    EXPECT_EQ(d.SendToCopy, m.SendTo);
  }
}

TEST_F(JobsTableTest, ToggleOnHoldOfThreeJobsOneHeldReleasesItAndHoldsTheOthers) {
  for (int i = 0; i < 3; ++i) {
    TResubmitRecord r;
    ASSERT_TRUE(TJobsTableClass::AddJob(r));
  }
  int32_t count = -1;
  // Puts job 2 on hold first, so the next call meets both states: 1 and 3 become held and 2 is
  // released, with a count of 3.
  TJobsTableClass::ToggleOnHold({"2"}, count);
  TJobsTableClass::ToggleOnHold({"1", "2", "3"}, count);
  EXPECT_EQ(count, 3);
  for (const auto& [job, held] : std::vector<std::pair<int32_t, bool>>{{1, true}, {2, false}, {3, true}}) {
    TJobsTableRecord r;
    r.JobIndex = job;
    ASSERT_TRUE(TJobsTableClass::ReadJob(r));
    EXPECT_EQ(r.OnHold, held) << job;
  }
}

TEST_F(JobsTableTest, ClearAllInProgressClearsEveryMark) {
  for (int i = 1; i <= 6; ++i) {
    TResubmitRecord r;
    ASSERT_TRUE(TJobsTableClass::AddJob(r));
    // Job 4 stays unmarked, so the result of 5 shows that rows without a mark are not counted.
    if (i != 4) TJobsTableClass::SetInProgress(i, true);
  }
  EXPECT_EQ(TJobsTableClass::ClearAllInProgress(), 5);
  EXPECT_EQ(Count("jobs", "JOB_ISINPROGRESS = True"), 0);
  // With no marks left the same call must report 0, not the number of rows.
  EXPECT_EQ(TJobsTableClass::ClearAllInProgress(), 0);
}

TEST_F(JobsTableTest, ListsThatAreNotJobNumbersChangeNothing) {
  TResubmitRecord r;
  ASSERT_TRUE(TJobsTableClass::AddJob(r));
  // A text that would close the IN list and widen it, a valid number followed by a bad one, and an
  // entry that is empty.
  for (const foundation::StringList& list :
       {foundation::StringList{"1) OR (1=1"}, foundation::StringList{"1", "x"}, foundation::StringList{""}}) {
    int32_t count = -1;
    EXPECT_THROW(TJobsTableClass::ToggleOnHold(list, count), ESqlValue);
    // The count is reset before the list is refused, so a caller that catches the exception does
    // not see an old value.
    EXPECT_EQ(count, 0);
    EXPECT_THROW(TJobsTableClass::ClearInProgressList(list, count), ESqlValue);
  }
  TJobsTableRecord job;
  job.JobIndex = 1;
  ASSERT_TRUE(TJobsTableClass::ReadJob(job));
  // Job 1 was named in the second list. It is still not on hold, so nothing is changed when a
  // later entry is refused.
  EXPECT_FALSE(job.OnHold);
  int32_t count = -1;
  // An empty list is allowed and means no jobs, unlike a list with an empty entry, which is
  // refused above.
  TJobsTableClass::ToggleOnHold({}, count);
  EXPECT_EQ(count, 0);
}

TEST_F(JobsTableTest, AddJobStoresTheRowAsTheRecordSaysAndTakesTheSubmitIdOfThePostedRow) {
  TResubmitRecord r;
  r.Submitter = std::string(55, 's');          // column of 50
  r.SubmitterComputer = "PC-1";
  r.SendTo = "O'Brien";
  r.FaxNumber = "555-1234";
  r.Pages = 3;
  r.CoverName = "never stored";
  r.CoverAction = "caUrgent";
  // Memo columns have no width to be cut to, so the long text and its line break must come back
  // whole.
  r.CoverMessage = std::string(3000, 'm') + "\r\nend";  // a memo
  r.CoverTitle = "Title";
  r.SendImmediately = true;
  r.ReturnFaxNumber = "555-0000";
  r.CoverOnly = true;
  r.CoverFromCompany = std::string(70, 'f');   // column of 50
  r.CoverToCompany = "To Co";
  r.OmitHeader = true;
  r.Memo = "memo";
  r.Company = std::string(45, 'c');            // column of 40
  r.BillCode = "B1";
  r.CustomHeader = "header";
  r.DocumentFile = tmp_ / "src/none.zip";
  r.CoverFile = SourceZip("cover.fct", "cover template");
  // The two clock readings enclose the insertion; the submission time in the row has to lie
  // between them.
  const double before = platform::Now();
  ASSERT_TRUE(TJobsTableClass::AddJob(r));
  const double after = platform::Now();

  // The record's SUBMIT_ID is the one of the row it inserted, not of another.
  TResubmitRecord other;
  ASSERT_TRUE(TJobsTableClass::AddJob(other));
  EXPECT_NE(other.SubmitID, r.SubmitID);
  // Looks the row up by the id the first call returned, after a second insertion, so an id taken
  // from the newest row at the wrong moment would not pass.
  EXPECT_EQ(Scalar("SELECT JOB_INDEX FROM \"jobs.ovdata\" WHERE SUBMIT_ID = '" + r.SubmitID + "'"), "1");

  TJobDataRecord d;
  std::string error;
  ASSERT_TRUE(TJobDataClass::GetJobRecord(1, d, error)) << error;
  EXPECT_EQ(d.Submitter, std::string(50, 's'));
  EXPECT_EQ(d.SubmitterComputer, "PC-1");
  EXPECT_EQ(d.SendTo, "O'Brien");
  EXPECT_EQ(d.FaxNumber, "555-1234");
  EXPECT_EQ(d.Pages, 3);
  EXPECT_EQ(d.CoverAction, "caUrgent");
  EXPECT_EQ(d.CoverMessage, r.CoverMessage);
  EXPECT_EQ(d.CoverTitle, "Title");
  EXPECT_TRUE(d.SendImmediately);
  EXPECT_EQ(d.ReturnFaxNumber, "555-0000");
  EXPECT_TRUE(d.CoverOnly);
  EXPECT_EQ(d.CoverFromCompany, std::string(50, 'f'));
  EXPECT_EQ(d.CoverToCompany, "To Co");
  EXPECT_TRUE(d.OmitHeader);
  EXPECT_EQ(d.Memo, "memo");
  EXPECT_EQ(d.Company, std::string(40, 'c'));
  EXPECT_EQ(d.BillCode, "B1");
  EXPECT_EQ(d.CustomHeader, "header");
  EXPECT_FALSE(d.InProgress);
  EXPECT_FALSE(d.OnHold);
  EXPECT_FALSE(d.RAJob);
  EXPECT_EQ(d.RAJobID, "");
  EXPECT_EQ(d.DateToSend, 0);
  EXPECT_EQ(d.SubmitID, r.SubmitID);
  // Submitted now: the date and the time of day of the insertion.
  const double submitted = d.DateSubmitted + d.TimeSubmitted;
  // Date and time are stored separately and added again here; 2e-8 of a day, under 2 milliseconds,
  // absorbs the rounding.
  EXPECT_GE(submitted, before - 2e-8);
  EXPECT_LE(submitted, after + 2e-8);
  // The date column holds whole days, with the time of day kept apart from it.
  EXPECT_EQ(d.DateSubmitted, std::floor(d.DateSubmitted));
  // A document file that does not exist leaves its BLOB null.
  EXPECT_FALSE(d.HasOvxBlob);
  EXPECT_TRUE(d.HasCoverBlob);
  EXPECT_EQ(d.SubmitterCopy, d.Submitter);
  EXPECT_EQ(d.FaxNumberCopy, "555-1234");
}

TEST_F(JobsTableTest, GetJobRecordOfAMissingJobIsFalseWithoutTextAndAnErrorIsReported) {
  TJobDataRecord d;
  d.SendTo = "stale";
  // Both the text and the record start out stale: a job that is not there clears them and is not
  // an error.
  std::string error = "stale";
  EXPECT_FALSE(TJobDataClass::GetJobRecord(7, d, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(d.SendTo, "");

  // Without the table: every soft operation answers false with the text.
  for (const char* ext : {".ovdata", ".ovidx", ".ovblb"}) std::filesystem::remove(data_ + "/jobs" + ext);
  EXPECT_FALSE(TJobDataClass::GetJobRecord(1, d, error));
  // rfind with position 0 matches at the start alone, so this tests the prefix; the next line
  // requires some text after it.
  EXPECT_EQ(error.rfind("GetJobRecord Exception: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("GetJobRecord Exception: ").size());
  EXPECT_FALSE(TJobDataClass::EditJob(1, "a", "b", false, 0, 0, error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(TJobDataClass::DeleteJobRecord(1, error));
  EXPECT_NE(error, "");
  TJobsTableRecord r;
  // ReadJob has no error text to return, so here a table that cannot be opened has to throw; false
  // would look like a missing job.
  EXPECT_ANY_THROW(TJobsTableClass::ReadJob(r));
}

TEST_F(JobsTableTest, SetJobInProgressMarksOneJob) {
  for (int i = 0; i < 2; ++i) {
    TResubmitRecord r;
    ASSERT_TRUE(TJobsTableClass::AddJob(r));
  }
  TJobDataClass::SetJobInProgress(2, true);
  EXPECT_EQ(Count("jobs", "JOB_ISINPROGRESS = True"), 1);
  // A count of 1 could also be the wrong job, so the marked row's number is checked as well.
  EXPECT_EQ(Scalar("SELECT JOB_INDEX FROM \"jobs.ovdata\" WHERE JOB_ISINPROGRESS = True"), "2");
  TJobDataClass::SetJobInProgress(2, false);
  EXPECT_EQ(Count("jobs", "JOB_ISINPROGRESS = True"), 0);
}

TEST_F(JobsTableTest, RecordCountReadsTheDataFolderWhileTheDatabaseServerIsInUse) {
  for (int i = 0; i < 2; ++i) {
    TResubmitRecord r;
    ASSERT_TRUE(TJobsTableClass::AddJob(r));
  }
  test::PutInt("General", "Use Database Server", 1);
  test::PutInt("General", "Main Port", 1);  // nothing answers there
  // Together with the two settings above, this makes the process look as if it works through a
  // server, although none can be reached.
  foundation::DBServerState = 1;
  EXPECT_EQ(TJobsTableClass::RecordCount(), 2);
  // The reject table's count is read from the folder in the same way, and an empty table gives 0.
  EXPECT_EQ(TRejectTableClass::RecordCount(), 0);
  // A binding would have tried the server, failed, and moved to 2.
  EXPECT_EQ(static_cast<int>(foundation::DBServerState), 1);
}

TEST_F(JobsTableTest, DefaultFoldersComeFromTheFaxSection) {
  // Stale values show that folders without a setting are overwritten with an empty name rather
  // than left alone.
  TDefaultFolderRecord folders{"stale", "stale"};
  ReadDefaultFolders(folders);
  EXPECT_EQ(folders.DefaultFolderIn, "");
  EXPECT_EQ(folders.DefaultFolderOut, "");
  test::Put("Fax", "Default Folder IN", std::string("Incoming"));
  test::Put("Fax", "Default Folder Out", std::string("Outgoing"));
  ReadDefaultFolders(folders);
  EXPECT_EQ(folders.DefaultFolderIn, "Incoming");
  EXPECT_EQ(folders.DefaultFolderOut, "Outgoing");
}

}  // namespace
}  // namespace ov::datastore
