// The sent faxes: insertion with its own key and the failover copy, the
// two transactions, the reads, updates and lists on rows the tests write.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datastore/tables/main_tables.h"
#include "datastore/tables/online_service_tables.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/settings/modem_settings.h"
#include "platform/format.h"
#include "tests/datastore/tables/fax_box_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

class OutBoxTest : public test::FaxBoxTest {
 protected:
  // Dates are day numbers with the time of day as the fraction. The default 46100 is 2026-03-19,
  // and TimeSent adds half a day, which makes it noon.
  TOutBoxRecord Sent(const std::string& to, foundation::TDateTime date = 46100) {
    TOutBoxRecord r;
    r.DateSent = date;
    r.TimeSent = date + 0.5;
    r.SentTo = to;
    r.FaxNumber = "555-0100";
    r.Result = "OK";
    r.Modem = 1;
    return r;
  }
  // The record is taken by value and handed back because the insertion writes the new key into it.
  // A caller that needs Index must use the returned copy; its own record is unchanged.
  TOutBoxRecord Stored(TOutBoxRecord r) {
    std::string error;
    EXPECT_TRUE(TOutBoxClass::AddOutBoxRecord(r, error)) << error;
    EXPECT_EQ(error, "");
    return r;
  }
  // The condition is joined with AND and gets no parentheses, so one containing OR must bring its
  // own, or it would match rows other than `index`.
  static std::string Where(int32_t index, const std::string& condition) {
    return "FS_INDEX = " + std::to_string(index) + " AND " + condition;
  }
};

TEST_F(OutBoxTest, AnInsertStoresEveryFieldCutToItsColumnAndGivesItsOwnKey) {
  TOutBoxRecord r = Sent("Recipient");
  r.SentFrom = "Sender";
  r.DocumentFile = SourceZip("sent.ovx", "sent image");
  r.LogFile = SourceZip("sent.log", "session log");
  // This file is never created. A missing attachment doesn't fail the insertion; its BLOB column
  // just stays NULL, as checked below.
  r.ReceiptFile = tmp_ / "src/missing.tif";
  // 8 + 70 makes 78 characters, more than the 60 that the result column keeps. The computer name
  // and the company below are cut to 40 in the same way.
  r.Result = "Failed: " + std::string(70, 'r');
  r.Pages = 3;
  r.JobKey = 17;
  r.Duration = 0.001;
  r.SubmitterComputer = std::string(100, 'C');  // a job's column is 100 wide
  r.Company = std::string(45, 'K');
  r.BillCode = "B-1";
  r.Memo = "memo";
  r.Receipt = "receipt\r\ntext";
  r.Folder = "Outgoing";
  r.RAJob = true;
  r.RAJobID = "RA-7";
  r.RAEmail = "reply@example.com";
  r.SubmitID = "{00000000-0000-0000-0000-0000000000A1}";
  r = Stored(r);
  EXPECT_EQ(r.Index, 1);
  const TOutBoxRecord bare = Stored(Sent("No files"));
  EXPECT_EQ(bare.Index, 2);
  EXPECT_EQ(TOutBoxClass::GetLastIndex(), 2);

  TOutBoxRecord back;
  std::string error;
  ASSERT_TRUE(TOutBoxClass::GetOutBoxRecord(back, 1, error)) << error;
  EXPECT_EQ(back.Index, 1);
  EXPECT_DOUBLE_EQ(back.DateSent, 46100);
  // Only the time of day survives: 46100.5 went in and 0.5 comes back. The tolerance allows for
  // the coarser resolution of a stored time.
  EXPECT_NEAR(back.TimeSent, 0.5, 1e-6);
  EXPECT_EQ(back.SentTo, "Recipient");
  EXPECT_EQ(back.SentFrom, "Sender");
  EXPECT_EQ(back.Result, r.Result.substr(0, 60));
  EXPECT_EQ(back.SubmitterComputer, std::string(40, 'C'));
  EXPECT_EQ(back.Company, std::string(40, 'K'));
  EXPECT_EQ(back.Pages, 3);
  EXPECT_EQ(back.JobKey, 17);
  EXPECT_NEAR(back.Duration, 0.001, 1e-6);
  EXPECT_EQ(back.Receipt, "receipt\r\ntext");
  EXPECT_EQ(back.Folder, "Outgoing");
  EXPECT_TRUE(back.RAJob);
  EXPECT_EQ(back.RAJobID, "RA-7");
  EXPECT_EQ(back.RAEmail, "");  // not read back
  EXPECT_EQ(back.SubmitID, r.SubmitID);
  // BLOBs aren't part of the record that is read back, so their presence is checked in SQL. Row 1
  // has an image and a log but no receipt, and row 2 has none of the three.
  EXPECT_EQ(Count("ovssent", Where(1, "FS_OVXBLOB IS NOT NULL AND FS_LOG IS NOT NULL AND FS_RECEIPTBLOB IS NULL")), 1);
  EXPECT_EQ(Count("ovssent", Where(2, "FS_OVXBLOB IS NULL AND FS_LOG IS NULL AND FS_RECEIPTBLOB IS NULL")), 1);
  std::string log;
  // The call answers with the path of a file it wrote, not with the text itself, so the file is
  // read afterwards.
  ASSERT_TRUE(TOutBoxClass::ExtractLogToText(1, log, error)) << error;
  EXPECT_EQ(test::ReadFile(log), "session log");

  ASSERT_TRUE(TOutBoxClass::GetOutBoxRecordBySubmitID(back, "{00000000-0000-0000-0000-0000000000A1}", error));
  EXPECT_EQ(back.Index, 1);
}

TEST_F(OutBoxTest, MissingRowsAndSubmitIDsAreNotFound) {
  TOutBoxRecord twice = Sent("A");
  twice.SubmitID = "{00000000-0000-0000-0000-0000000000B2}";
  // Both calls insert the same unchanged record, which gives two rows with one SubmitID.
  Stored(twice);
  Stored(twice);
  TOutBoxRecord once = Sent("B");
  once.SubmitID = "{00000000-0000-0000-0000-0000000000C3}";
  once = Stored(once);

  TOutBoxRecord back;
  std::string error;
  EXPECT_FALSE(TOutBoxClass::GetOutBoxRecord(back, 9, error));
  EXPECT_EQ(error, "Key 9 not found in Outbox");
  EXPECT_EQ(back.Index, 0);
  // A SubmitID shared by two rows is treated like an unknown one: the lookup wants exactly one
  // match and doesn't choose between several. IndexOfSubmitID answers -1 in both situations.
  EXPECT_FALSE(TOutBoxClass::GetOutBoxRecordBySubmitID(back, twice.SubmitID, error));
  EXPECT_EQ(error, "SubmitID " + twice.SubmitID + " not found in Outbox");
  EXPECT_EQ(TOutBoxClass::IndexOfSubmitID(twice.SubmitID), -1);
  EXPECT_EQ(TOutBoxClass::IndexOfSubmitID("{00000000-0000-0000-0000-0000000000D4}"), -1);
  EXPECT_EQ(TOutBoxClass::IndexOfSubmitID(once.SubmitID), once.Index);
}

// Each case prepares the rows and the settings, runs one operation and
// answers what it returned; the check counts the rows that must hold.
TEST_F(OutBoxTest, EachStatementChangesAndReadsExactlyItsRows) {
  // Floored to a whole day, so that today - 1 and today - 2 are exact calendar dates.
  const foundation::TDateTime today = std::floor(platform::Now());
  test::Put("Fax", "Default Folder Out", "Outgoing");
  auto row = [&](const std::string& to, foundation::TDateTime date, const std::string& folder,
                 const std::string& computer, const std::string& result) {
    TOutBoxRecord r = Sent(to, date);
    r.Folder = folder;
    r.SubmitterComputer = computer;
    r.Result = result;
    r.FaxNumber = "555-" + to;
    return Stored(r).Index;
  };
  // `returned` is what the operation answers, with a bool cast to 1 or 0. `check` is counted over
  // the whole table, so it also catches changes to rows that the operation should have left alone.
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    int32_t returned;
    std::string check;  // a condition that exactly `rows` rows meet afterwards
    int rows;
  };
  const std::vector<Case> cases{
      {"today's fax stays in the default folder, yesterday's and the day before's go to the root",
       [&] {
         // Rows 2 and 3 lose their folder, hence the 2 returned. Row 1 stays because it is from
         // today, and row 4 because Kept isn't the default folder, so two rows still match the
         // check.
         row("1", today, "Outgoing", "PC", "OK");
         row("2", today - 1, "Outgoing", "PC", "OK");
         row("3", today - 2, "Outgoing", "PC", "OK");
         row("4", today - 1, "Kept", "PC", "OK");
         return TOutBoxClass::ReleaseDefaultFolder();
       },
       2, "FOLDER = 'Outgoing' OR FOLDER = 'Kept'", 2},
      {"a computer's rows renamed, a longer name cut to the column",
       [&] {
         row("1", today, "", "OLD-PC", "OK");
         row("2", today, "", "OTHER", "OK");
         row("3", today, "", "OLD-PC", "OK");
         return TOutBoxClass::RenameSubmitterComputer("OLD-PC", std::string(50, 'N'));
       },
       2, "FS_SUBMITTERCOMPUTERNAME = '" + std::string(40, 'N') + "'", 2},
      {"the same result changes nothing",
       [&] {
         // UpdateResult gets a fresh record with only the key and the new text. Since the stored
         // text is already the same, it answers false, just as it does for a missing row.
         TOutBoxRecord r;
         r.Index = row("1", today, "", "PC", "OK");
         r.Result = "OK";
         return static_cast<int32_t>(TOutBoxClass::UpdateResult(r));
       },
       0, "FS_RESULT = 'OK'", 1},
      {"another result changes only its row",
       [&] {
         row("1", today, "", "PC", "OK");
         TOutBoxRecord r;
         // The key comes from the insertion rather than being written as a number, so the case
         // doesn't depend on whether keys start again after the table is emptied.
         r.Index = row("2", today, "", "PC", "OK");
         r.Result = "Failed: busy";
         return static_cast<int32_t>(TOutBoxClass::UpdateResult(r));
       },
       1, "FS_RESULT = 'Failed: busy'", 1},
      {"a missing row's result is false",
       [&] {
         TOutBoxRecord r;
         r.Index = 99;
         r.Result = "Failed";
         return static_cast<int32_t>(TOutBoxClass::UpdateResult(r));
       },
       0, "FS_RESULT = 'Failed'", 0},
      {"pages of one row",
       [&] {
         row("1", today, "", "PC", "OK");
         TOutBoxClass::SetPages(row("2", today, "", "PC", "OK"), 12);
         return 0;
       },
       0, "FS_PAGESINFAX = 12", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks count across the whole table, so rows left by an earlier case would spoil them.
    EmptyTable("ovssent");
    EXPECT_EQ(c.run(), c.returned);
    EXPECT_EQ(Count("ovssent", c.check), c.rows);
  }
}

TEST_F(OutBoxTest, ListsByDateFolderNumberAndPendingResult) {
  auto row = [&](foundation::TDateTime date, const std::string& folder, const std::string& to,
                 const std::string& result, const std::string& submitId) {
    TOutBoxRecord r = Sent(to, date);
    r.Folder = folder;
    // Ann and Anne share one number and Bob has the other, so a lookup by number can meet two
    // different names.
    r.FaxNumber = to == "Ann" || to == "Anne" ? "555-0001" : "555-0002";
    r.Result = result;
    r.SubmitID = submitId;
    return Stored(r).Index;
  };
  // The rows get keys 1 to 5 in this order, with dates one day apart. The expected lists below are
  // written in terms of these keys.
  row(46099, "B", "Ann", "Submitted to Fax Service", "{00000000-0000-0000-0000-000000000001}");
  row(46100, "", "Anne", "PENDING", "{00000000-0000-0000-0000-000000000002}");
  row(46101, "B", "Bob", "OK", "{00000000-0000-0000-0000-000000000003}");
  row(46102, "A", "Bob", "pending", "{00000000-0000-0000-0000-000000000004}");
  row(46103, "B", "Bob", "pending", "");

  foundation::StringList indexes;
  // Both ends of the range are included: 46100 and 46102 belong to keys 2 and 4.
  TOutBoxClass::GetIndexesByDateSent(indexes, 46100, 46102);
  EXPECT_EQ(indexes, (foundation::StringList{"2", "3", "4"}));

  TFolderCounts counts;
  TOutBoxClass::GetFolderCounts(counts);
  EXPECT_EQ(counts, (TFolderCounts{{"", 1}, {"A", 1}, {"B", 3}}));

  // A number that no row has leaves the caller's string as it was, so it can be preset with a
  // fallback.
  std::string name = "unchanged";
  TOutBoxClass::SentToOfFaxNumber("555-0009", name);
  EXPECT_EQ(name, "unchanged");
  TOutBoxClass::SentToOfFaxNumber("555-0001", name);
  // Either name is accepted because the test fixes no choice between rows that share a number.
  EXPECT_TRUE(name == "Ann" || name == "Anne") << name;

  // The lookup knows no service id for the fourth row.
  foundation::StringList ids;
  std::string error;
  // Rows 1 and 2 qualify by their result, and PENDING in capitals counts. Row 3 is finished, row 4
  // is left out because the lookup answers an empty string, and row 5 has no SubmitID.
  ASSERT_TRUE(TOutBoxClass::GetPendingSubmitIDs(
      [](const std::string& submitId) {
        // With its braces an id has 38 characters, so position 36 is its last digit. An empty id
        // would make substr throw, so the call must not pass row 5's id to the lookup.
        return submitId.find("4}") != std::string::npos ? std::string() : "svc-" + submitId.substr(36, 1);
      },
      ids, error))
      << error;
  EXPECT_EQ(ids, (foundation::StringList{"svc-1", "svc-2"}));
}

// The main ovssent cannot be written: held exclusively by another session,
// or its data file turned into a folder (which stops root too).
TEST_F(OutBoxTest, AFailedInsertGoesOnceIntoTheFailoverCopy) {
  struct Case {
    const char* name;
    bool folderInPlaceOfFile;  // else held by another session
    bool failoverCopy;         // the failover folder holds ovssent
    bool stored;
  };
  int n = 0;
  // The case that turns the data file into a folder comes last, because nothing in the loop puts
  // the file back and the held cases need a working main table.
  for (const Case& c : {Case{"held, failover copy there", false, true, true},
                        Case{"held, no failover copy", false, false, false},
                        Case{"data file is a folder, failover copy there", true, true, true}}) {
    SCOPED_TRACE(c.name);
    // A failover folder of each case's own.
    const std::string failover = tmp_ / ("failover" + std::to_string(++n));
    test::Put("General", "Failover Path", failover);
    ASSERT_EQ(foundation::GetFailoverPath(), failover);
    // Only this call puts an ovssent into the failover folder. Without it the failover insertion
    // has no table to go to, and the whole call answers false.
    if (c.failoverCopy) TOutBoxClass::CreateTable(failover);
    std::optional<test::HeldTable> held;
    if (c.folderInPlaceOfFile)
      ReplaceDataFileByFolder("ovssent");
    else
      held.emplace(data_, "ovssent");
    TOutBoxRecord r = Sent("Failover");
    std::string error;
    // Success and an error text can come together: the row went into the failover copy while
    // `error` still tells why the main table refused it. Callers must go by the result, not by an
    // empty text.
    EXPECT_EQ(TOutBoxClass::AddOutBoxRecord(r, error), c.stored);
    EXPECT_NE(error, "");  // the main insertion's failure
    if (held) {
      // The exclusive hold has to end before the main table can be counted. A count of 0 shows
      // that the row didn't go into both places.
      held->Release();
      EXPECT_EQ(Count("ovssent"), 0);
    }
    if (!c.failoverCopy) continue;
    EXPECT_EQ(CountIn(failover, "ovssent", "FS_SENTTO = 'Failover'"), 1);
    // The failover copy hands out keys of its own, starting at 1, so such a key says nothing about
    // rows in the main table.
    EXPECT_EQ(r.Index, 1);

    // Asked for the failover copy, only that is tried.
    TOutBoxRecord direct = Sent("Direct");
    // In the held case the main table is free again by now and could take the row. That the copy
    // grows to 2 shows that the flag bypasses the main table, and `error` is cleared since nothing
    // failed.
    EXPECT_TRUE(TOutBoxClass::AddOutBoxRecord(direct, error, true)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(direct.Index, 2);
    EXPECT_EQ(CountIn(failover, "ovssent"), 2);
  }
}

TEST_F(OutBoxTest, AnOnlineResultReplacesResultDatesImageAndLog) {
  TOutBoxRecord r = Sent("Online");
  r.SubmitID = "{00000000-0000-0000-0000-0000000000E5}";
  r.Result = "Submitted to Fax Service";
  r.DocumentFile = SourceZip("first.ovx", "first image");
  r.ReceiptFile = SourceZip("receipt.tif", "receipt");
  r = Stored(r);
  Stored(Sent("Other"));

  // The row is found by SubmitID alone; the record carries no key.
  TOutBoxRecord result;
  result.SubmitID = r.SubmitID;
  result.Result = "OK";
  result.DateSent = 46200.75;  // only the date part goes in
  result.TimeSent = 46200.25;  // only the time of day
  result.Duration = 0.002;
  result.Pages = 4;
  std::string error;
  ASSERT_TRUE(TOutBoxClass::UpdateFromFaxService(result, SourceZip("final.ovx", "final image"),
                                                 SourceZip("final.log", "final log"), error))
      << error;
  // 46200.75 is stored as the plain date 2026-06-27. The receipt given at insertion is gone, since
  // it belonged to the earlier state of the fax.
  EXPECT_EQ(Count("ovssent", Where(r.Index, "FS_RESULT = 'OK' AND FS_DATESENT = '2026-06-27' AND FS_PAGESINFAX = 4 "
                                            "AND FS_RECEIPTBLOB IS NULL")),
            1);
  std::string file;
  ASSERT_TRUE(TOutBoxClass::ExtractBlobToFile(r.Index, "FS_OVXBLOB", error, file)) << error;
  EXPECT_EQ(test::ReadFile(file), "final image");
  ASSERT_TRUE(TOutBoxClass::ExtractLogToText(r.Index, file, error)) << error;
  EXPECT_EQ(test::ReadFile(file), "final log");
  // One is the updated row and the other is the row that was OK from the start, so the update
  // added exactly one.
  EXPECT_EQ(Count("ovssent", "FS_RESULT = 'OK'"), 2);

  // Without files the BLOBs stay.
  result.Result = "Failed: no answer";
  // An empty path and a path to a missing file both mean that there is nothing to replace. The
  // call still succeeds and updates the result.
  ASSERT_TRUE(TOutBoxClass::UpdateFromFaxService(result, "", tmp_ / "src/none.log", error)) << error;
  EXPECT_EQ(Count("ovssent", Where(r.Index, "FS_RESULT = 'Failed: no answer' AND FS_OVXBLOB IS NOT NULL")), 1);
}

TEST_F(OutBoxTest, AHandOverStoresTheSentRowTracksItAndDeletesTheJobInOneTransaction) {
  test::Put("Fax", "Default Folder Out", "Online");
  auto job = [&](const std::string& to) {
    TResubmitRecord j;
    j.SendTo = to;
    j.FaxNumber = "555-0123";
    // A job's columns are wider than those of the sent fax, so the hand-over has to cut both texts
    // to 40 characters instead of failing on them.
    j.SubmitterComputer = std::string(100, 'S');
    j.Company = std::string(50, 'Q');
    j.DocumentFile = SourceZip("job.ovx", "job image");
    EXPECT_TRUE(TJobsTableClass::AddJob(j));
    return j;
  };
  const TResubmitRecord first = job("First");
  const std::string ovx = Source("prepared.ovx", "prepared image");
  std::string error;
  // The first argument is the job's key. The empty text makes the result default to 'Submitted to
  // Fax Service', while the folder comes from the setting above.
  ASSERT_TRUE(TOutBoxClass::AddSubmittedToFaxService(1, ovx, "", error, "SR-1")) << error;
  EXPECT_EQ(Count("jobs"), 0);
  EXPECT_EQ(Count("ovssent", "FS_RESULT = 'Submitted to Fax Service' AND FS_JOB_KEY = 1 AND FS_MODEMSENDER = 0 AND "
                             "FOLDER = 'Online' AND FS_SENTTO = 'First' AND FS_COMPANY = '" + std::string(40, 'Q') +
                             "' AND FS_SUBMITTERCOMPUTERNAME = '" + std::string(40, 'S') + "' AND SUBMIT_ID = '" +
                             first.SubmitID + "'"),
            1);
  // The sent row and the tracking row carry the job's SubmitID, which ties the service's id SR-1
  // to the fax after the job itself is gone.
  EXPECT_EQ(Count("ifax_srfax_outboxitemsupdated", "SRFax_OUTBOX_ID = 'SR-1' AND SUBMIT_ID = '" + first.SubmitID + "'"),
            1);

  // A missing job writes nothing and gives no text.
  EXPECT_FALSE(TOutBoxClass::AddSubmittedToFaxService(7, ovx, "Queued", error, "SR-7"));
  // Here false comes with an empty text, so a caller can't recognise a missing job from `error`.
  EXPECT_EQ(error, "");

  // The tracking insert fails (the item is tracked already) after the sent
  // row went in: everything is rolled back.
  job("Second");
  EXPECT_FALSE(TOutBoxClass::AddSubmittedToFaxService(2, ovx, "Queued", error, "SR-1"));
  EXPECT_NE(error, "");
  // The one sent row is that of the first hand-over. The second job must still be there with its
  // image, so that it can be handed over again.
  EXPECT_EQ(Count("ovssent"), 1);
  EXPECT_EQ(Count("ovssent", "FS_RESULT = 'Queued'"), 0);
  EXPECT_EQ(Count("ifax_srfax_outboxitemsupdated"), 1);
  EXPECT_EQ(Count("jobs", "JOB_INDEX = 2 AND JOB_OVXBLOB IS NOT NULL"), 1);
}

TEST_F(OutBoxTest, AReplacedImageRemovesTheCallersFileOnlyWhenTheRowTookIt) {
  const int32_t index = Stored(Sent("Image")).Index;
  struct Case {
    const char* name;
    int32_t index;
    bool image;  // a TIFF, else text
    bool stored;
    // A null pointer means that the wording isn't fixed; the text must then merely be non-empty.
    const char* error;
  };
  for (const Case& c : {Case{"a missing row", 42, true, false, "No Rows Affected in SQL"},
                        Case{"not an image", index, false, false, nullptr},
                        Case{"stored", index, true, true, ""}}) {
    SCOPED_TRACE(c.name);
    // The file is made anew for each case, because a successful call removes it.
    const std::string file = c.image ? SourceTiff("replace.tif") : Source("replace.tif", "no image");
    std::string error;
    EXPECT_EQ(TOutBoxClass::ReplaceOvxBlob(c.index, file, error), c.stored);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
    if (!c.stored) {
      EXPECT_NE(error, "");
    }
    // The caller's file exists afterwards exactly when the row didn't take it, so a failed
    // replacement loses no image. The files beside it that share its name must be absent after
    // success and failure alike.
    EXPECT_EQ(fs::exists(file), !c.stored);
    EXPECT_FALSE(fs::exists(tmp_ / "src/replace.ovx"));
    EXPECT_FALSE(fs::exists(tmp_ / "src/replace.zip"));
  }
  // The two failed attempts left the row usable, and the last one gave it its image.
  EXPECT_EQ(Count("ovssent", Where(index, "FS_OVXBLOB IS NOT NULL")), 1);
}

}  // namespace
}  // namespace ov::datastore
