// Rows that AddJob, AddReject, AddOutBoxRecord and AddInBoxRecord report are on disk when they return: a
// second process opens the data folder right afterwards, while this one
// keeps its engine and tables, and reads every one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/tables/inbox_table.h"
#include "datastore/tables/jobs_table.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/reject_table.h"
#include "tests/datastore/tables/job_tables_support.h"
#include "tests/support/child_process.h"

namespace ov::datastore {
namespace {

// Proves that added rows can be read from outside while the adding process is still running. Each
// test adds rows one by one and, after an add, has a child process run a SELECT on the same data
// folder, whose output comes back as lines to compare. Nothing is closed in between, so a row held
// just in this process's memory would be missing. The expected list grows with the adds, so
// earlier rows are checked again each time.
class ForcedFlushTest : public test::JobTablesTest {
 protected:
  // The rows the second process reads, one line each.
  std::vector<std::string> ReadInAnotherProcess(const std::string& select) {
    test::ChildProcess reader({OV_ROW_READER, data_, select}, tmp_ / "reader.log");
    reader.Start();
    // A reader that hangs fails the test after 60 seconds. These are EXPECTs because the helper
    // returns a value, and a fatal ASSERT needs a void function.
    EXPECT_TRUE(reader.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(reader.ExitCode(), 0) << reader.Log();
    std::vector<std::string> lines;
    std::istringstream in(reader.Log());
    // The newline that ends the last row adds no empty line, and an empty log gives an empty list,
    // so the vector holds just the rows.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(ForcedFlushTest, ASecondProcessReadsEveryReportedJobAndReject) {
  std::vector<std::string> expected;
  for (int i = 1; i <= 3; ++i) {
    TResubmitRecord job;
    job.SendTo = "Recipient " + std::to_string(i);
    job.DocumentFile = SourceZip("doc" + std::to_string(i) + ".ovx", std::string(5000 * i, 'd'));
    ASSERT_TRUE(TJobsTableClass::AddJob(job));
    // Built after AddJob, because the call fills in the SUBMIT_ID that the line ends with.
    expected.push_back(std::to_string(i) + "|" + job.SendTo + "|" + job.SubmitID);
    // Reading inside the loop tests each add by itself; a single read at the end could not tell
    // whether a later add had written out an earlier row.
    EXPECT_EQ(ReadInAnotherProcess("SELECT JOB_INDEX, JOB_SENDTO, SUBMIT_ID FROM \"jobs.ovdata\" ORDER BY JOB_INDEX"),
              expected);
  }

  foundation::TRFaxUpdateRecord call;
  call.Date = 46100;
  call.Time = 0.25;
  call.From = "JUNK FAX";
  TRejectTableClass::AddReject(call);
  EXPECT_EQ(ReadInAnotherProcess("SELECT RJ_INDEX, RJ_CSID FROM \"rejects.ovdata\""),
            std::vector<std::string>{"1|JUNK FAX"});
}

TEST_F(ForcedFlushTest, ASecondProcessReadsEverySentAndReceivedRowAtOnce) {
  std::vector<std::string> sent, received;
  for (int i = 1; i <= 2; ++i) {
    TOutBoxRecord out;
    out.SentTo = "Sent " + std::to_string(i);
    out.DocumentFile = SourceZip("sent.ovx", std::string(3000 * i, 's'));
    std::string error;
    ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error)) << error;
    // The index is the one the add put into the record, so the reader must find the row under the
    // number the caller was told.
    sent.push_back(std::to_string(out.Index) + "|" + out.SentTo);
    EXPECT_EQ(ReadInAnotherProcess("SELECT FS_INDEX, FS_SENTTO FROM \"ovssent.ovdata\" ORDER BY FS_INDEX"), sent);

    TInBoxRecord in;
    in.RecvFrom = "Station " + std::to_string(i);
    in.DocumentFile = SourceZip("recv.ovx", std::string(3000 * i, 'r'));
    ASSERT_TRUE(TInBoxClass::AddInBoxRecord(in, error)) << error;
    received.push_back(std::to_string(in.Index) + "|" + in.RecvFrom + "|" + in.UniqueID);
    EXPECT_EQ(ReadInAnotherProcess("SELECT RF_INDEX, RF_RECVFROM, RF_UNIQUEID FROM \"ovsrecv.ovdata\" ORDER BY RF_INDEX"),
              received);
  }
}

}  // namespace
}  // namespace ov::datastore
