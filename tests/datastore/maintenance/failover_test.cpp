// The failover store: its two tables, the alert at start, and the replay of
// their rows into the main tables: idempotent after a kill at any moment,
// a main row counted only when its BLOBs read back, an unreadable failover
// row kept, and the road of results while the main tables cannot be written.
#include "datastore/maintenance/failover_replay.h"
#include "datastore/maintenance/failover_tables.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datastore/access/sql_text.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/outbox_table.h"
#include "foundation/utils/text_utils.h"
#include "tests/datastore/tables/fax_box_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

// 4 KB that differ from row to row, with a marker at the start.
std::string Content(const std::string& tag, int row) {
  std::string s = tag + "-" + std::to_string(row) + "#";
  std::mt19937 rng(static_cast<uint32_t>(row * 7919 + static_cast<int>(tag.size())));
  while (s.size() < 4096) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// What a failover row was written with, by its identity.
struct TExpected {
  std::map<std::string, std::vector<std::string>> Received;  // RF_UNIQUEID: image, log
  std::map<std::string, std::vector<std::string>> Sent;      // SUBMIT_ID|job|date|time: image, receipt, log
};

// A main table's rows by identity, with their BLOBs (or the read error).
std::multimap<std::string, std::vector<std::string>> RowsByIdentity(const std::string& folder, TFailoverBox box) {
  const bool in = box == TFailoverBox::InBox;
  dbengine::TOVDBQuery q;
  q.SetDatabaseName(folder);
  q.SQL.Add(in ? "SELECT RF_UNIQUEID, RF_OVXBLOB, RF_LOG FROM \"ovsrecv.ovdata\""
               : "SELECT SUBMIT_ID, FS_JOB_KEY, FS_DATESENT, FS_TIMESENT, FS_OVXBLOB, FS_RECEIPTBLOB, FS_LOG "
                 "FROM \"ovssent.ovdata\"");
  q.Open();
  std::multimap<std::string, std::vector<std::string>> rows;
  for (q.First(); !q.Eof(); q.Next()) {
    std::string id = q.Fields(0).AsString();
    const int firstBlob = in ? 1 : 4;
    if (!in)
      id += "|" + q.Fields(1).AsString() + "|" + std::to_string(q.Fields(2).AsDateTime()) + "|" +
            std::to_string(q.Fields(3).AsDateTime());
    std::vector<std::string> blobs;
    for (int i = firstBlob; i < q.FieldCount(); ++i) {
      try {
        blobs.push_back(q.Fields(i).AsString());
      } catch (const std::exception& e) {
        blobs.push_back(std::string("unreadable: ") + e.what());
      }
    }
    rows.emplace(id, blobs);
  }
  q.Close();
  return rows;
}

class FailoverTest : public test::FaxBoxTest {
 protected:
  void SetUp() override {
    FaxBoxTest::SetUp();
    std::string error;
    ASSERT_TRUE(PrepareFailoverTables(0, error)) << error;
  }

  std::string Failover() const { return TFailOVERTableManager::FailoverPath(); }

  std::string RowFile(const std::string& tag, int row) {
    const std::string file = tmp_ / ("src/" + tag + std::to_string(row));
    test::WriteFile(file, Content(tag, row));
    return file;
  }

  // A received result stored where AddInBoxRecord's callers put it.
  TInBoxRecord Received(int row) {
    TInBoxRecord r;
    r.DateReceived = 46000 + row % 3;
    r.TimeReceived = 0.25 + row / 10000.0;
    r.RecvFrom = "Station " + std::to_string(row);
    r.Result = "OK";
    r.Pages = 1 + row % 4;
    r.Modem = 1 + row % 2;
    r.DocumentFile = RowFile("in-ovx", row);
    r.LogFile = RowFile("in-log", row);
    return r;
  }
  TOutBoxRecord Sent(int row) {
    TOutBoxRecord r;
    r.DateSent = 46000 + row % 3;
    r.TimeSent = 0.5 + row / 10000.0;
    r.SentTo = "Recipient " + std::to_string(row);
    r.FaxNumber = "555-" + std::to_string(1000 + row);
    r.Result = "OK";
    r.JobKey = 100 + row;
    r.SubmitID = ParseGuidText(foundation::NewGuidString()).value();
    r.DocumentFile = RowFile("out-ovx", row);
    r.ReceiptFile = RowFile("out-rct", row);
    r.LogFile = RowFile("out-log", row);
    return r;
  }
  static std::string SentIdentity(const TOutBoxRecord& r) {
    // As the main table gives them back: the date and the time of day.
    return r.SubmitID + "|" + std::to_string(r.JobKey) + "|" + std::to_string(std::floor(r.DateSent)) + "|" +
           std::to_string(TimeOfDay(r.TimeSent));
  }

  // `rows` results of each kind into the failover copy.
  TExpected WriteFailoverRows(int rows, int first = 0) {
    TExpected expected;
    for (int i = first; i < first + rows; ++i) {
      TInBoxRecord in = Received(i);
      std::string error;
      EXPECT_TRUE(TInBoxClass::AddInBoxRecord(in, error, true)) << error;
      expected.Received[in.UniqueID] = {Content("in-ovx", i), Content("in-log", i)};
      TOutBoxRecord out = Sent(i);
      EXPECT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error, true)) << error;
      expected.Sent[SentIdentity(out)] = {Content("out-ovx", i), Content("out-rct", i), Content("out-log", i)};
    }
    return expected;
  }

  // Each identity exactly once in the main tables of `folder`, with its
  // BLOBs; nothing else there.
  static void ExpectEachOnce(const std::string& folder, const TExpected& expected) {
    for (const auto& [box, want] : {std::pair{TFailoverBox::InBox, &expected.Received},
                                    std::pair{TFailoverBox::OutBox, &expected.Sent}}) {
      const auto rows = RowsByIdentity(folder, box);
      EXPECT_EQ(rows.size(), want->size());
      for (const auto& [id, blobs] : *want) {
        EXPECT_EQ(rows.count(id), 1u) << id;
        const auto row = rows.find(id);
        if (row != rows.end()) {
          EXPECT_TRUE(row->second == blobs) << id;
        }
      }
    }
  }

  static bool Replay(TFailoverBox box, int32_t* copied = nullptr, std::string* error = nullptr) {
    TFailoverReplay replay(box);
    const bool ok = replay.ReplayFailoverRows();
    if (copied) *copied = replay.CopiedRows();
    if (error) *error = replay.ErrorText();
    return ok;
  }
};

TEST_F(FailoverTest, TheTablesAreTheMainTablesInTheFailoverFolder) {
  // The folder came from a missing "Failover Path" and was written back.
  EXPECT_EQ(Failover(), data_ + "/FailOverData");
  EXPECT_EQ(test::Stored(test::Key("General"), "Failover Path"), data_ + "/FailOverData");
  for (const TTableSchema* schema : {&TInBoxClass::Schema(), &TOutBoxClass::Schema()}) {
    SCOPED_TRACE(schema->Name);
    for (const std::string& folder : {data_, Failover()}) {
      dbengine::TOVDBTable t;
      t.SetDatabaseName(folder);
      t.SetTableName(schema->Name);
      t.Open();
      EXPECT_EQ(t.FieldCount(), static_cast<int>(schema->Columns.size()));
      t.UpdateIndexDefs();
      EXPECT_EQ(t.IndexDefs.Count(), static_cast<int>(schema->Indexes.size()));
      t.Close();
    }
  }
  EXPECT_EQ(TFailOVERTableManager::InboxRecordCount(), 0);
  EXPECT_EQ(TFailOVERTableManager::OutboxRecordCount(), 0);
}

TEST_F(FailoverTest, TheAlertAtStartIsPostedOnlyWhileRowsWait) {
  std::vector<platform::UINT> posted;
  const platform::HWND hub = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT message, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        posted.push_back(message);
        return 0;
      });
  auto start = [&] {
    posted.clear();
    std::string error;
    EXPECT_TRUE(PrepareFailoverTables(hub, error)) << error;
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
    return posted;
  };
  EXPECT_EQ(start(), std::vector<platform::UINT>{});
  TOutBoxRecord out = Sent(1);
  std::string error;
  ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error, true)) << error;
  EXPECT_EQ(start(), std::vector<platform::UINT>{WM_FAILOVER_ALERT});
  platform::DestroyMessageWindow(hub);
}

TEST_F(FailoverTest, AReplayMovesEveryRowOnceAndReportsItsProgress) {
  const TExpected expected = WriteFailoverRows(3);
  for (const TFailoverBox box : {TFailoverBox::InBox, TFailoverBox::OutBox}) {
    TFailoverReplay replay(box);
    EXPECT_EQ(replay.FailoverRowCount(), 3);
    std::vector<int32_t> progress;
    replay.OnProgress = [&](int32_t percent) { progress.push_back(percent); };
    EXPECT_TRUE(replay.ReplayFailoverRows()) << replay.ErrorText();
    EXPECT_EQ(replay.CopiedRows(), 3);
    EXPECT_EQ(progress, (std::vector<int32_t>{33, 66, 100}));
    EXPECT_EQ(replay.FailoverRowCount(), 0);
  }
  ExpectEachOnce(data_, expected);
  // Every other column came along; the key is the main table's own.
  EXPECT_EQ(Count("ovsrecv", "RF_RECVFROM = 'Station 2' AND RF_PAGESINFAX = 3 AND RF_MODEMRECEIVER = 1"), 1);
  EXPECT_EQ(Count("ovssent", "FS_SENTTO = 'Recipient 1' AND FS_FAXNUMBER = '555-1001' AND FS_RESULT = 'OK'"), 1);
  int32_t copied = -1;
  EXPECT_TRUE(Replay(TFailoverBox::InBox, &copied));
  EXPECT_EQ(copied, 0);
}

// A main row of the same identity: kept when its BLOBs read back equal,
// deleted and copied again otherwise (a changed or missing BLOB, a row
// twice); a received row without an id gets one and is not duplicated.
TEST_F(FailoverTest, AMainRowCountsAsTheFaxOnlyWhenItsBlobsReadBackEqual) {
  const TExpected expected = WriteFailoverRows(4);
  ASSERT_TRUE(Replay(TFailoverBox::InBox));
  ASSERT_TRUE(Replay(TFailoverBox::OutBox));
  // The failover copy again, as a replay cut short after its appends leaves it.
  WriteFailoverRows(4);
  // WriteFailoverRows makes new ids: put the first ones back.
  {
    std::vector<std::string> inIds;
    for (const auto& [id, blobs] : expected.Received) inIds.push_back(id);
    std::vector<std::string> outIds;
    for (const auto& [id, blobs] : expected.Sent) outIds.push_back(id.substr(0, id.find('|')));
    dbengine::TOVDBTable in, out;
    for (auto [t, name] : {std::pair{&in, "ovsrecv"}, std::pair{&out, "ovssent"}}) {
      t->SetDatabaseName(Failover());
      t->SetTableName(name);
      t->Open();
    }
    // Received rows are written in the order of their map of ids: match
    // them by their BLOB instead.
    for (in.First(); !in.Eof(); in.Next()) {
      const std::string image = in.FieldByName("RF_OVXBLOB").AsString();
      for (const auto& [id, blobs] : expected.Received)
        if (blobs[0] == image) {
          in.Edit();
          in.FieldByName("RF_UNIQUEID").SetAsString(id);
          in.Post();
        }
    }
    for (out.First(); !out.Eof(); out.Next()) {
      const std::string image = out.FieldByName("FS_OVXBLOB").AsString();
      for (const auto& [id, blobs] : expected.Sent)
        if (blobs[0] == image) {
          out.Edit();
          out.FieldByName("SUBMIT_ID").SetAsString(id.substr(0, id.find('|')));
          out.Post();
        }
    }
  }
  // Main: one image emptied, one log emptied, one row twice.
  Execute("UPDATE \"ovsrecv.ovdata\" SET RF_OVXBLOB = NULL WHERE RF_RECVFROM = 'Station 1'");
  Execute("UPDATE \"ovssent.ovdata\" SET FS_LOG = NULL WHERE FS_SENTTO = 'Recipient 2'");
  Execute("INSERT INTO \"ovssent.ovdata\" (FS_DATESENT, FS_TIMESENT, FS_JOB_KEY, SUBMIT_ID, FS_SENTTO) "
          "SELECT FS_DATESENT, FS_TIMESENT, FS_JOB_KEY, SUBMIT_ID, FS_SENTTO FROM \"ovssent.ovdata\" "
          "WHERE FS_SENTTO = 'Recipient 3'");
  // A received row without an id.
  {
    dbengine::TOVDBTable in;
    in.SetDatabaseName(Failover());
    in.SetTableName("ovsrecv");
    in.Open();
    in.Append();
    in.FieldByName("RF_RECVFROM").SetAsString("No id");
    in.Post();
    in.Edit();
    in.FieldByName("RF_UNIQUEID").Clear();
    in.Post();
    in.Close();
  }
  ASSERT_EQ(CountIn(Failover(), "ovsrecv", "RF_UNIQUEID IS NULL"), 1);
  int32_t copied = 0;
  std::string error;
  EXPECT_TRUE(Replay(TFailoverBox::InBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 2);  // station 1 again, and the row without an id
  EXPECT_TRUE(Replay(TFailoverBox::OutBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 1);  // recipient 2 again; recipient 3's second row only deleted
  TExpected all = expected;
  EXPECT_EQ(Count("ovsrecv", "RF_RECVFROM = 'No id' AND RF_UNIQUEID IS NOT NULL"), 1);
  EXPECT_EQ(Count("ovsrecv"), 5);
  Execute("DELETE FROM \"ovsrecv.ovdata\" WHERE RF_RECVFROM = 'No id'");
  ExpectEachOnce(data_, all);
  EXPECT_EQ(CountIn(Failover(), "ovsrecv"), 0);
  EXPECT_EQ(CountIn(Failover(), "ovssent"), 0);
  for (const char* table : {"ovsrecv", "ovssent"}) test::ExpectTableSound(data_, table);
}

// The BLOB of the second of three failover rows made unreadable (its first
// block claims more bytes than a block holds): the other two are moved,
// that row stays whole in the copy, and the replay answers false.
TEST_F(FailoverTest, AnUnreadableFailoverRowStaysAndTheReplayAnswersFalse) {
  const TExpected expected = WriteFailoverRows(3);
  ASSERT_TRUE(test::MakeBlobUnreadable(Failover() + "/ovsrecv.ovblb", "in-ovx-1#"));
  int32_t copied = 0;
  std::string error;
  EXPECT_FALSE(Replay(TFailoverBox::InBox, &copied, &error));
  EXPECT_EQ(copied, 2);
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  EXPECT_EQ(CountIn(Failover(), "ovsrecv"), 1);
  EXPECT_EQ(CountIn(Failover(), "ovsrecv", "RF_RECVFROM = 'Station 1'"), 1);
  EXPECT_EQ(Count("ovsrecv"), 2);
  EXPECT_EQ(Count("ovsrecv", "RF_RECVFROM = 'Station 1'"), 0);
  // Again: the same answer, nothing copied twice.
  EXPECT_FALSE(Replay(TFailoverBox::InBox, &copied, &error));
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(Count("ovsrecv"), 2);
}

// Without a SUBMIT_ID a sent row is known by its job, date and time alone.
TEST_F(FailoverTest, ASentRowWithoutSubmitIdIsKnownByItsJobDateAndTime) {
  TOutBoxRecord out = Sent(7);
  out.SubmitID.clear();
  std::string error;
  ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error, true)) << error;
  int32_t copied = 0;
  EXPECT_TRUE(Replay(TFailoverBox::OutBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 1);
  ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error, true)) << error;  // as a replay cut short leaves it
  EXPECT_TRUE(Replay(TFailoverBox::OutBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 0);
  out.TimeSent += 1.0 / 86400;  // another fax of the same job
  ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error, true)) << error;
  EXPECT_TRUE(Replay(TFailoverBox::OutBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(Count("ovssent", "SUBMIT_ID IS NULL AND FS_JOB_KEY = 107"), 2);
}

// A main row of the fax whose image cannot be read (as an append cut short
// by a kill can leave it) and which the engine cannot delete: the fax stays
// in the failover copy and the replay answers false; once the repair has
// mended the main table, the next replay puts the fax there once.
TEST_F(FailoverTest, AMainRowThatCannotBeReadOrDeletedWaitsForTheRepair) {
  const TExpected expected = WriteFailoverRows(2);
  ASSERT_TRUE(Replay(TFailoverBox::InBox));
  WriteFailoverRows(1, 1);
  // The new failover row is the same fax as main's station 1.
  Execute("DELETE FROM \"ovsrecv.ovdata\" WHERE RF_RECVFROM = 'Station 0'");
  {
    dbengine::TOVDBTable in;
    in.SetDatabaseName(Failover());
    in.SetTableName("ovsrecv");
    in.Open();
    in.First();
    in.Edit();
    in.FieldByName("RF_UNIQUEID").SetAsString(Scalar("SELECT RF_UNIQUEID FROM \"ovsrecv.ovdata\""));
    in.Post();
  }
  ASSERT_TRUE(test::MakeBlobUnreadable(data_ + "/ovsrecv.ovblb", "in-ovx-1#"));
  int32_t copied = 0;
  std::string error;
  EXPECT_FALSE(Replay(TFailoverBox::InBox, &copied, &error));
  EXPECT_NE(error.find("cannot be deleted"), std::string::npos) << error;
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(CountIn(Failover(), "ovsrecv"), 1);
  {
    dbengine::TOVDBEngineManager& engine = *dbengine::GetEngineManager();
    dbengine::TOVDBSessionManager* session = engine.CreateSession();
    dbengine::TOVDBDatabaseManager* db = session->OpenDatabase("", data_, false, false, false);
    {
      dbengine::TOVDBCursor repair(*db);
      repair.SetTableName("ovsrecv");
      repair.Exclusive = true;
      repair.RepairTable({});
    }
    engine.RemoveSession(session);
  }
  EXPECT_TRUE(Replay(TFailoverBox::InBox, &copied, &error)) << error;
  EXPECT_EQ(copied, 1);
  EXPECT_EQ(CountIn(Failover(), "ovsrecv"), 0);
  TExpected one;
  for (const auto& [id, blobs] : expected.Received)
    if (blobs[0] == Content("in-ovx", 1)) one.Received[id] = blobs;
  EXPECT_EQ(RowsByIdentity(data_, TFailoverBox::InBox).size(), 1u);
  const auto rows = RowsByIdentity(data_, TFailoverBox::InBox);
  EXPECT_TRUE(rows.begin()->second == one.Received.begin()->second);
  test::ExpectTableSound(data_, "ovsrecv");
}

// While the main tables cannot be written, every result goes to the
// failover copy: AddOutBoxRecord by itself, AddInBoxRecord through its
// caller's second call. A replay then fails and keeps them; once the main
// tables are back, one replay moves them all and the next copies nothing.
TEST_F(FailoverTest, ResultsWhileTheMainTablesCannotBeWrittenComeBackWithOneReplay) {
  struct TCase {
    const char* Name;
    bool HeldExclusively;  // else the data files are folders
  };
  for (const TCase& c : {TCase{"held exclusively", true}, TCase{"data files unusable", false}}) {
    SCOPED_TRACE(c.Name);
    EmptyTable("ovsrecv");
    EmptyTable("ovssent");
    std::unique_ptr<test::HeldTable> held[2];
    if (c.HeldExclusively) {
      held[0] = std::make_unique<test::HeldTable>(data_, "ovsrecv");
      held[1] = std::make_unique<test::HeldTable>(data_, "ovssent");
    } else {
      ReplaceDataFileByFolder("ovsrecv");
      ReplaceDataFileByFolder("ovssent");
    }
    TExpected expected;
    for (int i = 0; i < 20; ++i) {
      TInBoxRecord in = Received(i);
      std::string error;
      ASSERT_FALSE(TInBoxClass::AddInBoxRecord(in, error));
      ASSERT_TRUE(TInBoxClass::AddInBoxRecord(in, error, true)) << error;
      expected.Received[in.UniqueID] = {Content("in-ovx", i), Content("in-log", i)};
      TOutBoxRecord out = Sent(i);
      ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(out, error)) << error;
      EXPECT_FALSE(error.empty());  // the main table's failure
      expected.Sent[SentIdentity(out)] = {Content("out-ovx", i), Content("out-rct", i), Content("out-log", i)};
    }
    EXPECT_EQ(TFailOVERTableManager::InboxRecordCount(), 20);
    EXPECT_EQ(TFailOVERTableManager::OutboxRecordCount(), 20);
    std::string error;
    EXPECT_FALSE(Replay(TFailoverBox::InBox, nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Replay(TFailoverBox::OutBox));
    EXPECT_EQ(TFailOVERTableManager::InboxRecordCount(), 20);
    EXPECT_EQ(TFailOVERTableManager::OutboxRecordCount(), 20);

    if (c.HeldExclusively) {
      held[0]->Release();
      held[1]->Release();
    } else {
      // Made anew, as the repair tool would leave them.
      for (const char* table : {"ovsrecv", "ovssent"})
        for (const char* ext : {".ovdata", ".ovidx", ".ovblb"}) fs::remove(fs::path(data_) / (table + std::string(ext)));
      TInBoxClass::CreateTable(data_);
      TOutBoxClass::CreateTable(data_);
    }
    int32_t copied = 0;
    EXPECT_TRUE(Replay(TFailoverBox::InBox, &copied, &error)) << error;
    EXPECT_EQ(copied, 20);
    EXPECT_TRUE(Replay(TFailoverBox::OutBox, &copied, &error)) << error;
    EXPECT_EQ(copied, 20);
    ExpectEachOnce(data_, expected);
    for (const TFailoverBox box : {TFailoverBox::InBox, TFailoverBox::OutBox}) {
      EXPECT_TRUE(Replay(box, &copied));
      EXPECT_EQ(copied, 0);
    }
  }
}

// A child process that replays both tables and reports each row done.
class TReplayChild {
 public:
  TReplayChild() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      dbengine::GetEngineManager()->Files().Clear();  // the parent's file objects are not the child's
      const int out = fds[1];
      bool ok = true;
      for (const TFailoverBox box : {TFailoverBox::InBox, TFailoverBox::OutBox}) {
        TFailoverReplay replay(box);
        replay.OnProgress = [out](int32_t) {
          if (::write(out, "r", 1) != 1) ::_exit(1);
        };
        ok = replay.ReplayFailoverRows() && ok;
        if (!ok) std::cerr << "child: " << replay.ErrorText() << "\n";
      }
      ::_exit(ok ? 0 : 3);
    }
    ::close(fds[1]);
    in_ = fds[0];
  }
  ~TReplayChild() {
    Kill();
    if (in_ >= 0) ::close(in_);
  }
  // Waits for `rows` reports; false when the child ended first. `perRow`
  // becomes the mean time between reports (zero below two reports).
  bool WaitForRows(int rows, std::chrono::microseconds& perRow) {
    perRow = {};
    std::chrono::steady_clock::time_point first;
    for (int got = 0; got < rows; ++got) {
      pollfd p{in_, POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 30000) <= 0 || ::read(in_, &c, 1) != 1) return false;
      if (got == 0) first = std::chrono::steady_clock::now();
    }
    if (rows >= 2)
      perRow = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first) /
               (rows - 1);
    return true;
  }
  // Whether the child had ended by itself, with success.
  bool Kill() {
    if (pid_ <= 0) return endedWell_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    endedWell_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return endedWell_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool endedWell_ = false;
};

// A child replays 60 rows of each table with 4 KB BLOBs and is killed after
// a random number of rows and a random delay; a second replay follows.
// Every identity is then in the main tables once with its BLOBs, the
// failover copy is empty and the engine finds all four tables sound. Three
// groups of trials, so that each stays short under a loaded machine;
// OV_FAILOVER_TRIALS sets the trials of a group, OV_FAILOVER_SEED the seed.
class FailoverKillTest : public FailoverTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailoverKillTest, AReplayKilledAtAnyMomentAndRunAgainLeavesEveryRowOnce) {
  constexpr int kRows = 60;
  const TExpected expected = WriteFailoverRows(kRows);
  const fs::path templateFolder = tmp_ / "template";
  fs::create_directories(templateFolder / "Data");
  fs::copy(Failover(), templateFolder / "FailOver");
  TInBoxClass::CreateTable((templateFolder / "Data").string());
  TOutBoxClass::CreateTable((templateFolder / "Data").string());

  const char* trialsText = std::getenv("OV_FAILOVER_TRIALS");
  const int trials = trialsText ? std::atoi(trialsText) : 4;
  const char* seedText = std::getenv("OV_FAILOVER_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10) + static_cast<uint32_t>(GetParam()))
                                 : std::random_device{}();
  SCOPED_TRACE("OV_FAILOVER_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int killed = 0, run = 0;
  for (int trial = 0; trial < trials; ++trial, ++run) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path folder = tmp_ / ("trial" + std::to_string(trial));
    fs::copy(templateFolder, folder, fs::copy_options::recursive);
    test::Put("General", "Data Path", (folder / "Data").string());
    test::Put("General", "Failover Path", (folder / "FailOver").string());
    // After a random row, at a random moment of the next one.
    const int rows = static_cast<int>(rng() % (2 * kRows));
    const double share = static_cast<double>(rng() % 1000) / 1000.0;
    {
      TReplayChild child;
      std::chrono::microseconds perRow{};
      if (child.WaitForRows(rows, perRow)) {
        const auto row = perRow.count() > 0 ? perRow.count() : 20000;
        ::usleep(static_cast<useconds_t>(share * static_cast<double>(row)));
        if (!child.Kill()) ++killed;
      }
    }
    for (const TFailoverBox box : {TFailoverBox::InBox, TFailoverBox::OutBox}) {
      std::string error;
      EXPECT_TRUE(Replay(box, nullptr, &error)) << error;
    }
    ExpectEachOnce((folder / "Data").string(), expected);
    EXPECT_EQ(CountIn((folder / "FailOver").string(), "ovsrecv"), 0);
    EXPECT_EQ(CountIn((folder / "FailOver").string(), "ovssent"), 0);
    for (const fs::path& f : {folder / "Data", folder / "FailOver"})
      for (const char* table : {"ovsrecv", "ovssent"}) test::ExpectTableSound(f.string(), table);
    if (HasFailure()) break;
    fs::remove_all(folder);
  }
  // Most trials must really have been cut short.
  EXPECT_GE(killed, run / 2);
}

INSTANTIATE_TEST_SUITE_P(TrialGroups, FailoverKillTest, ::testing::Range(0, 3));

}  // namespace
}  // namespace ov::datastore
