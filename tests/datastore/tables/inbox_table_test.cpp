// The received faxes: insertion with its own key and unique id, the
// missing row, the check-out statements with names that hold quotes, the
// duplicate test of the online services and the lists.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "datastore/access/sql_text.h"
#include "datastore/tables/main_tables.h"
#include "platform/format.h"
#include "tests/datastore/tables/fax_box_support.h"

namespace ov::datastore {
namespace {

// Checks received faxes end to end: Received fills a typical record, Stored inserts it and hands
// back the copy that now holds its index and unique id, and the tests then look at the table by
// SQL counts or by reading the row again. A test's rows are numbered from 1 in the order they are
// stored, which is why literal row numbers appear in the expectations. The check-out cases are the
// exception: they empty the table repeatedly and collect the numbers as they go.
class InBoxTest : public test::FaxBoxTest {
 protected:
  static TInBoxRecord Received(const std::string& from, const std::string& result = "OK",
                               foundation::TDateTime date = 46100) {
    TInBoxRecord r;
    r.DateReceived = date;
    r.TimeReceived = 0.25;
    r.RecvFrom = from;
    r.Result = result;
    r.Status = "R";
    r.Modem = 2;
    return r;
  }
  // Takes its record by value: AddInBoxRecord writes the new Index and UniqueID into this copy, so
  // a caller that needs them must use the returned record.
  static TInBoxRecord Stored(TInBoxRecord r) {
    std::string error;
    EXPECT_TRUE(TInBoxClass::AddInBoxRecord(r, error)) << error;
    return r;
  }
  // Ties a condition to one row, so that a count of 1 means that very row meets it. A condition
  // with a bare OR would need its own parentheses, since AND binds tighter.
  static std::string Row(int32_t index, const std::string& condition) {
    return "RF_INDEX = " + std::to_string(index) + " AND " + condition;
  }
};

TEST_F(InBoxTest, AnInsertGivesItsOwnKeyAndUniqueIdAndReadsBack) {
  // Ten characters more than the sender column keeps; the row reads back with 60. ForwardResult
  // and CheckedOutBy below are over-long in the same way, and both are cut to 40.
  TInBoxRecord r = Received(std::string(70, 'S'));
  r.DocumentFile = SourceZip("recv.ovx", "received image");
  r.LogFile = SourceZip("recv.log", "received log");
  // Never created on disk: the insert must still succeed and leave the receipt BLOB null.
  r.ReceiptFile = tmp_ / "src/missing.tif";
  r.Pages = 2;
  r.Duration = 0.003;
  r.ForwardDateTime = "2026-03-19 10:00";
  r.Forwarded = true;
  r.ForwardResult = std::string(50, 'F');
  r.ForwardRecipients = "a@example.com;b@example.com";
  r.ReadBy = "ANN BOB";
  r.Folder = "Incoming";
  r.CheckedOut = true;
  r.CheckedOutBy = std::string(45, 'U');
  r = Stored(r);
  const TInBoxRecord bare = Stored(Received("No files"));
  EXPECT_EQ(r.Index, 1);
  EXPECT_EQ(bare.Index, 2);
  EXPECT_EQ(TInBoxClass::GetLastIndex(), 2);
  ASSERT_TRUE(ParseGuidText(r.UniqueID)) << r.UniqueID;
  ASSERT_TRUE(ParseGuidText(bare.UniqueID)) << bare.UniqueID;
  EXPECT_NE(r.UniqueID, bare.UniqueID);
  // The id handed back to the caller must be the one in the row, not merely some valid GUID.
  EXPECT_EQ(Count("ovsrecv", Row(1, "RF_UNIQUEID = '" + r.UniqueID + "'")), 1);
  EXPECT_EQ(Count("ovsrecv", Row(1, "RF_OVXBLOB IS NOT NULL AND RF_LOG IS NOT NULL AND RF_RECEIPTBLOB IS NULL")), 1);
  EXPECT_EQ(Count("ovsrecv", Row(2, "RF_OVXBLOB IS NULL AND RF_LOG IS NULL AND RF_RECEIPTBLOB IS NULL")), 1);
  std::string log, error;
  ASSERT_TRUE(TInBoxClass::ExtractLogToText(1, log, error)) << error;
  EXPECT_EQ(test::ReadFile(log), "received log");

  // Just the key is set, so whatever the other fields hold afterwards came from the row.
  TInBoxRecord back;
  back.Index = 1;
  ASSERT_TRUE(TInBoxClass::GetInBoxRecord(back));
  EXPECT_EQ(back.Index, 1);
  EXPECT_DOUBLE_EQ(back.DateReceived, 46100);
  // Times are fractions of a day, so 0.25 is six in the morning and a tolerance of 1e-6 is under a
  // tenth of a second.
  EXPECT_NEAR(back.TimeReceived, 0.25, 1e-6);
  EXPECT_EQ(back.RecvFrom, std::string(60, 'S'));
  EXPECT_EQ(back.Pages, 2);
  EXPECT_EQ(back.Result, "OK");
  EXPECT_NEAR(back.Duration, 0.003, 1e-6);
  EXPECT_EQ(back.Status, "R");
  EXPECT_EQ(back.ForwardDateTime, "2026-03-19 10:00");
  EXPECT_TRUE(back.Forwarded);
  EXPECT_EQ(back.ForwardResult, std::string(40, 'F'));
  EXPECT_EQ(back.ForwardRecipients, "a@example.com;b@example.com");
  EXPECT_EQ(back.Modem, 2);
  EXPECT_EQ(back.ReadBy, "ANN BOB");
  EXPECT_EQ(back.Folder, "Incoming");
  EXPECT_EQ(back.UniqueID, r.UniqueID);
  EXPECT_TRUE(back.CheckedOut);
  EXPECT_EQ(back.CheckedOutBy, std::string(40, 'U'));
  // Reading a row hands out no path for the stored image; getting at the BLOBs takes a separate
  // extraction call.
  EXPECT_EQ(back.DocumentFile, "");

  // Made from the record that was stored, not from the one read back, because that one still has
  // the paths of the source files and the uncut sender.
  const auto fax = TInBoxClass::MakeRFaxUpdateRecord(r);
  EXPECT_EQ(fax->OvxFile, r.DocumentFile);
  EXPECT_EQ(fax->LogFile, r.LogFile);
  EXPECT_EQ(fax->From, r.RecvFrom);
  EXPECT_EQ(fax->ResultText, "OK");
  EXPECT_EQ(fax->Pages, 2);
  EXPECT_EQ(fax->Modem, 2);
  EXPECT_EQ(fax->InboxIndex, 1);
  EXPECT_DOUBLE_EQ(fax->Date, 46100);
  EXPECT_EQ(fax->Result, 0);
}

TEST_F(InBoxTest, AMissingRowIsFalseWithEmptyFields) {
  Stored(Received("Someone"));
  // Filled beforehand, so that the empty fields below prove the failed read cleared them.
  TInBoxRecord back = Received("left over");
  back.Index = 5;
  EXPECT_FALSE(TInBoxClass::GetInBoxRecord(back));
  EXPECT_EQ(back.Index, 0);
  EXPECT_EQ(back.RecvFrom, "");
  EXPECT_EQ(back.Result, "");
}

TEST_F(InBoxTest, TheFailoverFlagStoresInTheFailoverCopyOnly) {
  const std::string failover = tmp_ / "failover";
  test::Put("General", "Failover Path", failover);
  TInBoxRecord r = Received("Failover");
  std::string error;
  // The failover folder has no table at this point. The call must report that through its result
  // and text, and CreateTable below is what makes the same call succeed.
  EXPECT_FALSE(TInBoxClass::AddInBoxRecord(r, error, true));  // no copy made yet
  EXPECT_NE(error, "");
  TInBoxClass::CreateTable(failover);
  ASSERT_TRUE(TInBoxClass::AddInBoxRecord(r, error, true)) << error;
  // The variable still held the text of the failed call, so a successful insert also has to empty
  // it.
  EXPECT_EQ(error, "");
  // The failover table numbers its own rows, starting at 1 independently of the main one.
  EXPECT_EQ(r.Index, 1);
  EXPECT_EQ(CountIn(failover, "ovsrecv", "RF_RECVFROM = 'Failover'"), 1);
  EXPECT_EQ(Count("ovsrecv"), 0);

  // No fallback inside: a main table that cannot be written is false.
  test::HeldTable held(data_, "ovsrecv");
  // Same record without the flag, while the main table is held.
  EXPECT_FALSE(TInBoxClass::AddInBoxRecord(r, error));
  EXPECT_NE(error, "");
  // Still the one row from before, so the failed insert was not diverted to the failover copy.
  EXPECT_EQ(CountIn(failover, "ovsrecv"), 1);
}

// Rows 1 to 5: results OK, ok, Failed, OK, OK; checked out by nobody,
// "Ann", "Ann", the quoted name and "Bob". Each case runs on a fresh copy
// and says which rows must be checked out by whom afterwards.
TEST_F(InBoxTest, CheckOutStatementsChangeExactlyTheirRows) {
  // Put between quotes without doubling its own, this name would turn a condition into = 'x' OR
  // '1'='1', which is true for every row. The exact change counts and the untouched rows below
  // show that it is compared as plain text.
  const std::string quoted = "x' OR '1'='1";
  struct Case {
    const char* name;
    // Takes the keys as an argument because they are known only after the rows of the case have
    // been stored.
    std::function<int32_t(const foundation::StringList& keys)> run;  // keys of rows 1..5
    int32_t changed;
    std::vector<std::string> owners;  // RF_CHECKEDOUTBY of rows 1..5, "-" when not checked out
  };
  // Some counts need a second look. Checking in rows 2, 4 and 999999 gives 2, since no row has the
  // last number. Checking out rows 1 and 5 also takes row 5 from Bob, so an existing owner does
  // not block it. Checking out by result over rows 1 to 3 gives 2: "OK" and "ok" both match, so
  // case is ignored, and "Failed" is left with Ann.
  const std::vector<Case> cases{
      {"rename a user", [](const foundation::StringList&) { return TInBoxClass::RenameCheckOutUser("Ann", "Cy"); }, 2,
       {"-", "Cy", "Cy", quoted, "Bob"}},
      {"rename the quoted user", [&](const foundation::StringList&) { return TInBoxClass::RenameCheckOutUser(quoted, "Di"); }, 1,
       {"-", "Ann", "Ann", "Di", "Bob"}},
      {"reassign every checked-out row", [](const foundation::StringList&) { return TInBoxClass::ReassignCheckedOut("Eve"); }, 4,
       {"-", "Eve", "Eve", "Eve", "Eve"}},
      {"clear all", [](const foundation::StringList&) { return TInBoxClass::ClearAllCheckOuts(); }, 4, {"-", "-", "-", "-", "-"}},
      {"clear one user's", [](const foundation::StringList&) { return TInBoxClass::ClearCheckOutsOfUser("Ann"); }, 2,
       {"-", "-", "-", quoted, "Bob"}},
      {"clear the quoted user's", [&](const foundation::StringList&) { return TInBoxClass::ClearCheckOutsOfUser(quoted); }, 1,
       {"-", "Ann", "Ann", "-", "Bob"}},
      {"check in a list", [](const foundation::StringList& k) { return TInBoxClass::CheckInList({k[1], k[3], "999999"}); }, 2,
       {"-", "-", "Ann", "-", "Bob"}},
      {"check out a list", [&](const foundation::StringList& k) { return TInBoxClass::CheckOutList(quoted, {k[0], k[4]}); }, 2,
       {quoted, "Ann", "Ann", quoted, quoted}},
      {"check out only OK rows of a list", [](const foundation::StringList& k) { return TInBoxClass::CheckOutByResult(true, "Fay", {k[0], k[1], k[2]}); },
       2, {"Fay", "Fay", "Ann", quoted, "Bob"}},
      {"an empty list changes nothing", [](const foundation::StringList&) { return TInBoxClass::CheckOutList("Fay", {}); }, 0,
       {"-", "Ann", "Ann", quoted, "Bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are stored again for each case, so no case sees the changes of the one before.
    // Their numbers are collected rather than assumed to restart at 1.
    EmptyTable("ovsrecv");
    std::vector<int32_t> rows;
    foundation::StringList keys;
    const std::vector<std::string> results{"OK", "ok", "Failed", "OK", "OK"};
    const std::vector<std::string> owners{"-", "Ann", "Ann", quoted, "Bob"};
    for (size_t i = 0; i < results.size(); ++i) {
      TInBoxRecord r = Received("Row " + std::to_string(i + 1), results[i]);
      r.CheckedOut = owners[i] != "-";
      if (r.CheckedOut) r.CheckedOutBy = owners[i];
      rows.push_back(Stored(r).Index);
      keys.push_back(std::to_string(rows.back()));
    }
    EXPECT_EQ(c.run(keys), c.changed);
    for (size_t i = 0; i < rows.size(); ++i) {
      TInBoxRecord back;
      back.Index = rows[i];
      ASSERT_TRUE(TInBoxClass::GetInBoxRecord(back));
      // Maps a row that is not checked out to "-", the same mark the expected lists use, so one
      // comparison covers both the flag and the name.
      EXPECT_EQ(back.CheckedOut ? back.CheckedOutBy : std::string("-"), c.owners[i]) << "row " << i + 1;
      EXPECT_EQ(back.CheckedOut, c.owners[i] != "-") << "row " << i + 1;
    }
  }
}

TEST_F(InBoxTest, ListsThatAreNotRowNumbersAreRefused) {
  Stored(Received("Someone"));
  // Inside the parentheses of an IN list this text would close the list and add a condition that
  // is true for every row.
  EXPECT_THROW(TInBoxClass::CheckOutList("Ann", {"1) OR (1=1"}), ESqlValue);
  // One bad entry refuses the whole list, even though the entry before it names an existing row.
  EXPECT_THROW(TInBoxClass::CheckInList({"1", "x"}), ESqlValue);
  // The stored row started out not checked out, so zero shows that the refused check-out left it
  // alone.
  EXPECT_EQ(Count("ovsrecv", "RF_CHECKEDOUT = True"), 0);
}

TEST_F(InBoxTest, TheDuplicateTestMatchesItsSenderLiterally) {
  const foundation::TDateTime date = 46100, time = 0.25;
  auto stored = [&](const std::string& from, const std::string& result) {
    TInBoxRecord r = Received(from, result, date);
    r.TimeReceived = time;
    return Stored(r).Index;
  };
  // Has the same sender, date and time as the next row but a failed result, and comes first in the
  // table. The search has to pass over it and report the second row.
  stored("O'Neil", "Failed");
  const int32_t oneil = stored("O'Neil", "OK");
  const int32_t second = stored("5550100", "OK");
  // Gives the widening case below a sender with quotes that really is stored, so finding nothing
  // there is not just due to a lack of similar names.
  stored("O' OR '1'='1", "OK");
  struct Case {
    const char* name;
    std::string station, secondSender;
    foundation::TDateTime date, time;
    bool found;
    int32_t index;
  };
  // The second sender counts only when the station is empty or "unavailable". The widening case
  // would, between unescaped quotes, read 'O' OR '1'='1' OR 'a'='' and match any row; compared
  // literally it equals no stored sender.
  for (const Case& c : {Case{"the station with a quote", "O'Neil", "5550100", date, time, true, oneil},
                        Case{"unavailable station: the second sender", "unavailable", "5550100", date, time, true, second},
                        Case{"empty station: the second sender", "", "5550100", date, time, true, second},
                        Case{"another day", "O'Neil", "", date + 1, time, false, -7},
                        Case{"another time", "O'Neil", "", date, 0.5, false, -7},
                        Case{"a quote that would widen the test", "O' OR '1'='1' OR 'a'='", "", date, time, false, -7},
                        Case{"only a failed row", "Nobody", "", date, time, false, -7}}) {
    SCOPED_TRACE(c.name);
    // A value no row can have: where nothing is found it must still be there, which shows that the
    // call leaves the index alone.
    int32_t index = -7;
    EXPECT_EQ(TInBoxClass::IsDuplicateServiceFax(c.station, c.secondSender, c.date, c.time, index), c.found);
    EXPECT_EQ(index, c.index);
  }
}

TEST_F(InBoxTest, FoldersDatesAndUniqueIds) {
  // With no rows the last date is 0, not an error.
  EXPECT_EQ(TInBoxClass::LastDateReceived(), 0);
  // Cut to the whole day, because received dates are stored without a time and the tests count
  // back from it in days.
  const foundation::TDateTime today = std::floor(platform::Now());
  test::Put("Fax", "Default Folder In", "Incoming");
  auto stored = [&](foundation::TDateTime date, const std::string& folder) {
    TInBoxRecord r = Received("S", "OK", date);
    r.Folder = folder;
    return Stored(r).Index;
  };
  // These become rows 1 to 5; the lists and counts below depend on this order.
  stored(today, "Incoming");
  stored(today - 1, "Incoming");
  stored(today - 3, "Incoming");
  stored(today - 1, "Kept");
  stored(today - 2, "");
  EXPECT_DOUBLE_EQ(TInBoxClass::LastDateReceived(), today);

  foundation::StringList indexes;
  TInBoxClass::GetIndexesByDateReceived(indexes, today - 2, today - 1);
  // Both ends of the range belong to it: rows 2 and 4 are from yesterday and row 5 from the day
  // before. Row 1 is too new and row 3 too old.
  EXPECT_EQ(indexes, (foundation::StringList{"2", "4", "5"}));

  TFolderCounts counts;
  TInBoxClass::GetFolderCounts(counts);
  EXPECT_EQ(counts, (TFolderCounts{{"", 1}, {"Incoming", 3}, {"Kept", 1}}));
  // Rows 2 and 3 lie in the default folder and are from earlier days, so they lose their folder.
  // Row 1 is from today and stays, and row 4 is old but in another folder. That moves the counts
  // from 1 and 3 to 3 and 1.
  EXPECT_EQ(TInBoxClass::ReleaseDefaultFolder(), 2);
  counts.clear();
  TInBoxClass::GetFolderCounts(counts);
  EXPECT_EQ(counts, (TFolderCounts{{"", 3}, {"Incoming", 1}, {"Kept", 1}}));
  EXPECT_EQ(Count("ovsrecv", Row(1, "FOLDER = 'Incoming'")), 1);

  TInBoxClass::SetPages(3, 9);
  EXPECT_EQ(Count("ovsrecv", "RF_PAGESINFAX = 9"), 1);

  // Inserts assign a unique id themselves, so rows without one have to be made by hand.
  Execute("UPDATE \"ovsrecv.ovdata\" SET RF_UNIQUEID = NULL WHERE RF_INDEX IN (2, 4)");
  EXPECT_EQ(TInBoxClass::AssignMissingUniqueIDs(), 2);
  EXPECT_EQ(Count("ovsrecv", "RF_UNIQUEID IS NULL"), 0);
  std::set<std::string> ids;
  for (int32_t index = 1; index <= 5; ++index) {
    TInBoxRecord back;
    back.Index = index;
    ASSERT_TRUE(TInBoxClass::GetInBoxRecord(back));
    ids.insert(back.UniqueID);
  }
  // A set drops duplicates, so five entries mean that the two new ids differ from each other and
  // from the three that were there.
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(InBoxTest, AReplacedImageRemovesTheCallersFileOnlyOnSuccess) {
  const int32_t index = Stored(Received("Image")).Index;
  std::string error;
  const std::string kept = SourceTiff("kept.tif");
  // There is one row, so the next number has none. The update then changes nothing, which must
  // count as a failure and not as a silent success.
  EXPECT_FALSE(TInBoxClass::ReplaceOvxBlob(index + 1, kept, error));
  EXPECT_EQ(error, "No Rows Affected in SQL");
  // A file whose content was not stored must survive, or the caller would lose the image; the
  // successful call below removes its file instead.
  EXPECT_TRUE(std::filesystem::exists(kept));
  const std::string taken = SourceTiff("taken.tif");
  EXPECT_TRUE(TInBoxClass::ReplaceOvxBlob(index, taken, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(taken));
  // The intermediate files beside the source must be gone after the failed call as well as after
  // the successful one.
  for (const char* work : {"src/kept.ovx", "src/kept.zip", "src/taken.ovx", "src/taken.zip"})
    EXPECT_FALSE(std::filesystem::exists(tmp_ / work)) << work;
  std::string tiff;
  // Turning the BLOB back into a TIFF shows that a usable image was stored, not just that a row
  // changed.
  ASSERT_TRUE(TInBoxClass::ExtractFaxToTif(index, tiff, error)) << error;
}

}  // namespace
}  // namespace ov::datastore
