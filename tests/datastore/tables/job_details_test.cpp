// Job details and resubmissions: the operator's resubmission in its order
// (details read with their BLOBs, turned into a job, inserted, stored again
// under the new SUBMIT_ID, recorded), and missing and refused SUBMIT_IDs.
#include <gtest/gtest.h>

#include <string>

#include "datastore/access/sql_text.h"
#include "datastore/tables/job_details.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/resubmit_table.h"
#include "dbengine/core/engine/engine_errors.h"
#include "tests/datastore/tables/job_tables_support.h"

namespace ov::datastore {
namespace {

// Bytes of every value, so that a BLOB that is cut or re-encoded shows.
std::string Binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 131 is odd, so a run of 256 bytes takes on all 256 values, and i >> 8 shifts each further run
  // by one so that runs differ. With seed 1, byte 0 is 7, byte 1 is 138 and byte 256 is 8, so a
  // missing or repeated run shows up too.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

class JobDetailsTest : public test::JobTablesTest {
 protected:
  // Gives the first row that matches, so the condition has to single out one row.
  std::string Blob(const std::string& table, const std::string& column, const std::string& where) {
    return Scalar("SELECT " + column + " FROM \"" + table + ".ovdata\" WHERE " + where);
  }
  // A job with a document and a cover, and its details under its SUBMIT_ID.
  TResubmitRecord StoreJobWithDetails() {
    TResubmitRecord job;
    job.Submitter = "alice";
    job.SubmitterComputer = "PC-7";
    job.SendTo = "Bob's Office";
    job.FaxNumber = "555-2000";
    job.Pages = 2;
    job.CoverAction = "caReview";
    job.CoverMessage = "Please call\r\nback";
    job.CoverTitle = "Quote";
    job.SendImmediately = true;
    job.Company = "Orvane";
    // Different seeds for document and cover, so that swapping the two columns would not go
    // unnoticed.
    job.DocumentFile = SourceZip("doc.ovx", Binary(70000, 1));
    job.CoverFile = SourceZip("cover.fct", Binary(3000, 2));
    EXPECT_TRUE(TJobsTableClass::AddJob(job));
    // Has to follow AddJob, which puts the SUBMIT_ID into the record; the details are stored under
    // that id.
    TJobDetailsClass::AddJobDetails(job);
    return job;
  }
};

TEST_F(JobDetailsTest, AResubmittedJobHasTheFirstJobsDocumentAndCover) {
  const TResubmitRecord first = StoreJobWithDetails();

  TJobDetailsRecord details;
  details.SubmitID = first.SubmitID;
  // GetJobDetails writes the BLOBs to these two paths and puts the paths into the record. The
  // files have to stay until the job and its details are stored again, since both are read from
  // them.
  const std::string doc = tmp_ / "resubmit_doc.zip", cover = tmp_ / "resubmit_cover.zip";
  ASSERT_TRUE(TJobDetailsClass::GetJobDetails(details, true, doc, cover));
  EXPECT_EQ(details.DocumentFile, doc);
  EXPECT_EQ(details.CoverFile, cover);
  TResubmitRecord again;
  JobDetailsToResubmitRecord(details, again);
  EXPECT_TRUE(again.Loaded);
  // The conversion still carries the first job's id; it is AddJob that replaces it.
  EXPECT_EQ(again.SubmitID, first.SubmitID);
  ASSERT_TRUE(TJobsTableClass::AddJob(again));
  // Fatal, because everything below looks rows up by the new id. With the old one, the checks
  // would find the first job's details and prove nothing.
  ASSERT_NE(again.SubmitID, first.SubmitID);
  TJobDetailsClass::AddJobDetails(again);
  TResubmitTableClass::AddResubmit({again.SubmitID, again.Submitter, again.SubmitterComputer});

  ASSERT_EQ(Count("jobs"), 2);
  for (const char* column : {"JOB_OVXBLOB", "JOB_COVERBLOB"}) {
    const std::string original = Blob("jobs", column, "JOB_INDEX = 1");
    // Rules out two empty values comparing as equal in the lines that follow.
    EXPECT_FALSE(original.empty()) << column;
    EXPECT_EQ(Blob("jobs", column, "JOB_INDEX = 2"), original) << column;
    // The details of the resubmission must hold the same bytes too, so that it can itself be
    // resubmitted later.
    EXPECT_EQ(Blob("jobdetails", column, "SUBMIT_ID = '" + again.SubmitID + "'"), original) << column;
  }
  TJobsTableRecord second;
  second.JobIndex = 2;
  ASSERT_TRUE(TJobsTableClass::ReadJob(second));
  EXPECT_EQ(second.Submitter, "alice");
  EXPECT_EQ(second.SendTo, "Bob's Office");
  EXPECT_EQ(second.CoverMessage, "Please call\r\nback");
  EXPECT_EQ(second.Pages, 2);
  EXPECT_TRUE(second.SendImmediately);
  EXPECT_EQ(second.Company, "Orvane");
  EXPECT_EQ(Count("ServerResubmits", "SUBMIT_ID = '" + again.SubmitID + "' AND JOB_SUBMITTER = 'alice'"), 1);
}

TEST_F(JobDetailsTest, AMissingSubmitIdIsFalseAndNothingIsResubmitted) {
  StoreJobWithDetails();
  // A well-formed GUID without a row, a text that is no GUID and an empty id: all three give
  // false, and none of them throws.
  for (const std::string id : {"{0A1B2C3D-0000-4000-8000-000000000001}", "no guid", ""}) {
    TJobDetailsRecord details;
    details.SubmitID = id;
    details.SendTo = "kept";
    const std::string doc = tmp_ / "d.zip";
    EXPECT_FALSE(TJobDetailsClass::GetJobDetails(details, true, doc, tmp_ / "c.zip")) << id;
    // A failed read leaves the record as the caller filled it, and creates no document file.
    EXPECT_EQ(details.SendTo, "kept");
    EXPECT_FALSE(std::filesystem::exists(doc));
  }
  EXPECT_EQ(Count("jobs"), 1);
}

TEST_F(JobDetailsTest, ANullCoverWritesNoCoverFile) {
  TResubmitRecord job;
  // No cover is set, so the cover BLOB is null in the job and in its details.
  job.DocumentFile = SourceZip("doc.ovx", "document");
  ASSERT_TRUE(TJobsTableClass::AddJob(job));
  TJobDetailsClass::AddJobDetails(job);
  TJobDetailsRecord details;
  details.SubmitID = job.SubmitID;
  const std::string cover = tmp_ / "c.zip";
  ASSERT_TRUE(TJobDetailsClass::GetJobDetails(details, true, tmp_ / "d.zip", cover));
  // The path passed in is not echoed back: an empty CoverFile tells the caller that there was no
  // cover.
  EXPECT_EQ(details.CoverFile, "");
  EXPECT_FALSE(std::filesystem::exists(cover));
  TResubmitRecord again;
  JobDetailsToResubmitRecord(details, again);
  EXPECT_EQ(again.DocumentFile, tmp_ / "d.zip");
  // The empty path carries over to the new job, so resubmitting does not refer to a cover file
  // that was never written.
  EXPECT_EQ(again.CoverFile, "");
}

TEST_F(JobDetailsTest, DeleteJobDetailsRemovesTheListedRowsAndRefusesAListThatIsNotGuids) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(StoreJobWithDetails().SubmitID);
  // The second list starts with an id that exists. All three rows must still be there afterwards,
  // so the list is checked as a whole before anything is deleted.
  for (const foundation::StringList& refused :
       {foundation::StringList{"x') OR ('1'='1"}, foundation::StringList{ids[0], "x') OR ('1'='1"}}) {
    EXPECT_THROW(TJobDetailsClass::DeleteJobDetails(refused), ESqlValue);
    EXPECT_EQ(Count("jobdetails"), 3);
    // The documents must be untouched as well, not just the number of rows.
    EXPECT_EQ(Count("jobdetails", "JOB_OVXBLOB IS NULL"), 0);
  }
  // Lower case and without braces is the same GUID.
  std::string lower = ids[1].substr(1, 36);
  // The cast keeps the argument in the range std::tolower accepts; a negative char would be
  // undefined behaviour.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TJobDetailsClass::DeleteJobDetails({ids[0], lower});
  EXPECT_EQ(Count("jobdetails"), 1);
  // The row left over is the one that was not listed, and it still has its document.
  EXPECT_EQ(Count("jobdetails", "SUBMIT_ID = '" + ids[2] + "' AND JOB_OVXBLOB IS NOT NULL"), 1);
}

TEST_F(JobDetailsTest, AResubmissionNeedsAGuid) {
  // The column is required: the engine refuses the row.
  try {
    // An empty id gets as far as the engine, which reports a missing required value. A text that
    // is not a GUID, as below, is refused earlier with ESqlValue.
    TResubmitTableClass::AddResubmit({"", "alice", "PC"});
    ADD_FAILURE() << "stored without a SUBMIT_ID";
  } catch (const dbengine::EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 9732) << e.what();
  }
  EXPECT_THROW(TResubmitTableClass::AddResubmit({"'); DELETE FROM x; --", "alice", "PC"}), ESqlValue);
  EXPECT_EQ(Count("ServerResubmits"), 0);
  // 32 bare hex digits are accepted too, and are stored in one form: upper case with dashes and
  // braces. That lets a lookup by text find the row however the id was written.
  TResubmitTableClass::AddResubmit({"0a1b2c3d00004000800000000000000f", std::string(60, 'a'), "PC"});
  EXPECT_EQ(Scalar("SELECT SUBMIT_ID FROM \"ServerResubmits.ovdata\""), "{0A1B2C3D-0000-4000-8000-00000000000F}");
  // Sixty letters in, fifty stored: the submitter is cut to the column width instead of being
  // refused.
  EXPECT_EQ(Scalar("SELECT JOB_SUBMITTER FROM \"ServerResubmits.ovdata\""), std::string(50, 'a'));
}

}  // namespace
}  // namespace ov::datastore
