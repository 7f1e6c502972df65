// Verify and repair of whole tables, damaged through their record slots and
// headers; the table file swap.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_file_swap.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::IndexOn;
using test::TTestCursorDatabase;
namespace fs = std::filesystem;

// What one RepairTable call gave back: its result, the log lines and the progress steps with their
// percentages. A result of 1 means nothing wrong was found; 0 means there were findings, even if
// all of them were fixed. Run fills it, Findings picks the lines that report damage, and the tests
// compare these with what they broke.
struct TRun {
  uint8_t Result = 0;
  std::vector<std::string> Lines;
  std::vector<std::pair<std::string, uint16_t>> Steps;
};

// The pattern of these tests: SetUp makes a sound table, Damage breaks it through a cursor, and
// Run verifies or repairs it. The derived fixtures replace SetUp with tables of their own but keep
// the name "jobs", so the helpers here work on them too.
class CursorRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    test::CreateTable(*db_, "jobs", test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}}), 1024);
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    c.AddIndex(IndexOn("ByName", {2}, false), false);
    // Codes rise while names fall, n6 to n1, so the two indexes have opposite orders. No row is
    // deleted, so slot n holds RecordID n, which the expected log lines rely on.
    for (int32_t code = 1; code <= 6; ++code) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &code);
      const std::string name = "n" + std::to_string(7 - code);
      c.PutField(2, r.data(), false, false, name.c_str());
      c.AppendRecord(r.data());
    }
    c.Close(false);
  }
  // The cursor is not opened first: RepairTable does its own opening, which is how it gets at
  // tables that a plain Open refuses. The callbacks write into run, which is declared before the
  // cursor and so outlives it.
  TRun Run(TOVDBCursor::TRepairOptions o) {
    TRun run;
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.SetLogCallback(nullptr, [&](void*, const std::string& line) { run.Lines.push_back(line); });
    c.SetSteppedProgressCallback(nullptr, [&](void*, const std::string& s, uint16_t p) { run.Steps.push_back({s, p}); });
    run.Result = c.RepairTable(o);
    return run;
  }
  // The fixture's table made afresh (SetUp of the fixture in hand).
  void Remake() {
    // The database is closed before its files are removed. SetUp is virtual, so a derived fixture
    // gets its own table back here.
    db_.reset();
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
    SetUp();
  }
  // Body gets the open exclusive cursor; the changes are flushed after it.
  void Damage(const std::function<void(TOVDBCursor&)>& body) {
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.Open();
    body(c);
    // Marks the data and index headers as changed, so that counters altered by the body reach the
    // files. The third flag, for the BLOB header, stays false; bodies that change BLOB data set it
    // themselves.
    c.TableManager()->MarkHeadersDirty(true, true, false);
    c.FlushBuffers({});
    c.Close(false);
  }
  // Changes the raw bytes of record slot n, counted from 1. Marking the buffer as modified gets
  // the change written by the flush in Damage; the slot must be released again before that.
  static void Slot(TOVDBCursor& c, int32_t n, const std::function<void(uint8_t*)>& change) {
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c.GetRecordSlot(n, false, false, b, 1));
    change(b->Data());
    b->Modified = true;
    c.ReleaseRecordSlot(b);
  }
  // Verify logs exactly the lines and gives 0, repair fixes them, and a
  // second verify logs nothing between its start and end and gives 1.
  void VerifyRepairVerify(const std::vector<std::string>& lines) {
    const TRun v = Run({.VerifyOnly = true});
    EXPECT_EQ(v.Result, 0);
    EXPECT_EQ(Findings(v), lines);
    const TRun r = Run({});
    // Repair also answers 0 when it has fixed everything; only the verify after it can give 1.
    EXPECT_EQ(r.Result, 0);
    ASSERT_FALSE(Findings(r).empty());
    // ", error fixed", or the index line ", starting to fix indexes".
    EXPECT_NE(Findings(r)[0].find("fix"), std::string::npos) << Findings(r)[0];
    const TRun again = Run({.VerifyOnly = true});
    EXPECT_EQ(again.Result, 1);
    EXPECT_TRUE(Findings(again).empty()) << Findings(again)[0];
  }
  // The lines for start and end carry the time, so they are left out and the rest can be compared
  // exactly.
  static std::vector<std::string> Findings(const TRun& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.Lines)
      if (l.find(" started at ") == std::string::npos && l.find(" completed at ") == std::string::npos)
        out.push_back(l);
    return out;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
};

TEST_F(CursorRepairTest, SoundTableVerifiesWithEveryStepAndForcedRebuildKeepsOne) {
  const TRun v = Run({.VerifyOnly = true});
  EXPECT_EQ(v.Result, 1);
  ASSERT_EQ(v.Lines.size(), 2u);
  // Finding the text at position 0 means the line starts with it; what follows is the time.
  EXPECT_EQ(v.Lines[0].rfind("Verification of table jobs started at ", 0), 0u) << v.Lines[0];
  EXPECT_EQ(v.Lines[1].rfind("Verification of table jobs completed at ", 0), 0u) << v.Lines[1];
  ASSERT_FALSE(v.Steps.empty());
  EXPECT_EQ(v.Steps.front(), (std::pair<std::string, uint16_t>{"Verifying headers", 0}));
  EXPECT_EQ(v.Steps.back().second, 100);
  // Looks for the step anywhere in the list, since only the first step and the final 100 are
  // checked by position.
  bool recordsDone = false;
  for (const auto& s : v.Steps) recordsDone |= s.first == "Verifying record, index, and BLOB data" && s.second == 100;
  EXPECT_TRUE(recordsDone);

  // A rebuild that was asked for is no finding: the table was sound, so the result stays 1 and
  // nothing is logged.
  const TRun f = Run({.ForceIndexRebuild = true});
  EXPECT_EQ(f.Result, 1);
  EXPECT_TRUE(Findings(f).empty()) << Findings(f)[0];
  bool rebuilt = false;
  for (const auto& s : f.Steps) rebuilt |= s.first == "Rebuilding indexes" && s.second == 100;
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
}

TEST_F(CursorRepairTest, DamagedTablesAreReportedFixedAndVerifyCleanAfter) {
  // One way to damage the table, with the exact lines a verify must log for it, in order.
  struct Case {
    const char* what;
    std::function<void(TOVDBCursor&)> damage;
    std::vector<std::string> verifyLines;
  };
  const Case cases[] = {
      {"repeated RecordID", [](TOVDBCursor& c) { Slot(c, 4, [](uint8_t* r) { TOVDBCursor::SetRecordID(2, r); }); },
       // The primary index is on the RecordID: its key for the row is gone too.
       {"Record ID 2 for physical record # 4 is invalid", "Indexes do not match record data and are invalid"}},
      {"wrong hash", [](TOVDBCursor& c) { Slot(c, 3, [](uint8_t* r) { r[12] ^= 0x5a; }); },
       {"Checksum for physical record # 3 (logical record ID of 3) is invalid and the data is most likely corrupted"}},
      {"wrong record count", [](TOVDBCursor& c) { c.SetTotalRecordCount(9); }, {"Invalid total record count of 9"}},
      {"next RecordID below the highest", [](TOVDBCursor& c) { c.SetLastRecordID(3); },
       {"Invalid next available record ID of 3"}},
      // The row given a new RecordID gets one above those seen, not one the
      // damaged counter would give (negative, or taken by row 2).
      {"RecordID 0 and the next one negative",
       [](TOVDBCursor& c) {
         Slot(c, 4, [](uint8_t* r) { TOVDBCursor::SetRecordID(0, r); });
         // The log names -4, one above the counter set here, whereas the case above without a row
         // to renumber logs its counter 3 as 3.
         c.SetLastRecordID(-5);
       },
       {"Record ID 0 for physical record # 4 is invalid", "Indexes do not match record data and are invalid",
        "Invalid next available record ID of -4"}},
      {"RecordID 0 and the next one taken",
       [](TOVDBCursor& c) {
         Slot(c, 4, [](uint8_t* r) { TOVDBCursor::SetRecordID(0, r); });
         // One above this counter is 2, which the second row already has, so the repaired row must
         // not take it.
         c.SetLastRecordID(1);
       },
       {"Record ID 0 for physical record # 4 is invalid", "Indexes do not match record data and are invalid",
        "Invalid next available record ID of 2"}},
      {"status byte 2", [](TOVDBCursor& c) { Slot(c, 4, [](uint8_t* r) { r[kRecordStatus] = 2; }); },
       {"Invalid record status 2 for physical record # 4 (logical record ID of 4)"}},
      {"status byte 255", [](TOVDBCursor& c) { Slot(c, 1, [](uint8_t* r) { r[kRecordStatus] = 255; }); },
       {"Invalid record status 255 for physical record # 1 (logical record ID of 1)"}},
      {"missing index key",
       [](TOVDBCursor& c) {
         // Takes the key of the first row, code 1, out of ByCode. Switching to the index comes
         // first because BuildKey and Tree work on the active one; the record itself is untouched,
         // so only the index comparison can notice.
         c.SwitchToIndexNumber(1);
         std::vector<uint8_t> r(c.GetRecordSize());
         c.SetToBegin();
         ASSERT_EQ(c.GetNextRecord(r.data()), 0);
         std::vector<uint8_t> key(kKeyBufferSize);
         c.BuildKey(r.data(), key.data());
         c.Tree().DeleteIndexKey(key.data());
       },
       {"Indexes do not match record data and are invalid"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case starts from a new table; otherwise it would inherit what the repair before it
    // changed.
    Remake();
    Damage(k.damage);
    VerifyRepairVerify(k.verifyLines);
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Open();
    // None of these damages may cost a row. The case that sets the count to 9 has to come back to
    // 6 as well.
    EXPECT_EQ(c.GetRecordCount(), 6);
    for (int32_t n = 1; n <= c.GetPhysicalRecordCount(); ++n) {
      TOVDBBuffer* b = nullptr;
      ASSERT_TRUE(c.GetRecordSlot(n, false, false, b, 1));
      // Status 0 is a live row. The loop goes by slot, not through an index, so it also sees slots
      // that no index would return.
      EXPECT_EQ(TOVDBCursor::GetRecordStatus(b->Data()), 0) << "record " << n;
      c.ReleaseRecordSlot(b);
    }
    c.Close(false);
  }
  // The maintenance mark is a live row's.
  Damage([](TOVDBCursor& c) { Slot(c, 2, [](uint8_t* r) { r[kRecordStatus] = kRecordMaintenance; }); });
  // Unlike the status values 2 and 255 above, this mark is accepted, so the verify finds nothing.
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
}

// Verify and repair make the open's locale check: a table whose locale is
// not installed is invalid, and repair gives it the default locale.
TEST_F(CursorRepairTest, ALocaleTheOpenRefusesIsInvalidAndRepairedToTheDefault) {
  // The header is changed in the file itself, so the database is closed before and made again
  // after. That way no header kept in memory hides the change.
  db_.reset();
  {
    std::fstream f(tmp_ / "jobs.dat", std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t locale = 0x3FF;  // no language
    f.seekp(189);  // LocaleID
    f.write(reinterpret_cast<const char*>(&locale), 4);
  }
  db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  // Gives 0 if the table opens with its six rows, otherwise the code of the error raised.
  const auto open = [&] {
    return test::ErrorOf([&] {
      TOVDBCursor c(*db_);
      c.SetTableName("jobs");
      c.Open();
      EXPECT_EQ(c.GetRecordCount(), 6);
    });
  };
  // A plain open refuses the table, yet the verify and repair below must be able to work on it.
  EXPECT_EQ(open(), OVDB_CANNOTLOADLDDRV);
  const TRun v = Run({.VerifyOnly = true});
  EXPECT_EQ(v.Result, 0);
  ASSERT_FALSE(Findings(v).empty());
  EXPECT_EQ(Findings(v)[0], "Invalid locale 1023 in table header");
  const TRun r = Run({});
  EXPECT_EQ(r.Result, 0);
  ASSERT_FALSE(Findings(r).empty());
  EXPECT_EQ(Findings(r)[0], "Invalid locale 1023 in table header, error fixed");
  // The repair has to write the new locale to the file: this open reads the table through a new
  // cursor.
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
}

TEST_F(CursorRepairTest, AutoIncAtTheTopIsAlwaysInvalid) {
  // This is the largest 32-bit signed value, so no higher number could follow it. The check does
  // not depend on an auto-increment column, as the table here was made without one.
  Damage([](TOVDBCursor& c) { c.SetLastAutoIncValue(2147483647); });
  EXPECT_EQ(Findings(Run({.VerifyOnly = true})),
            std::vector<std::string>{"Invalid next available auto-increment value of 2147483647"});
}

TEST_F(CursorRepairTest, RecoverDeletedBringsRowsBackAndDropsDuplicateKeys) {
  Damage([](TOVDBCursor& c) {
    c.SwitchToIndexNumber(0);
    std::vector<uint8_t> r(c.GetRecordSize());
    // Each round deletes the row that is first by then, so RecordIDs 1, 2 and 3 go, with the codes
    // 1, 2 and 3.
    for (int i = 0; i < 3; ++i) {
      c.SetToBegin();
      ASSERT_EQ(c.GetNextRecord(r.data()), 0);
      c.DeleteRecord(r.data());
    }
    // A live row (in the third slot) that takes the unique code of the first.
    std::vector<uint8_t> n(c.GetRecordSize());
    c.InitRecord(n.data());
    int32_t code = 1;
    c.PutField(1, n.data(), false, false, &code);
    c.PutField(2, n.data(), false, false, "dup");
    c.AppendRecord(n.data());
  });
  // Slots 1 and 2 come back to life with the codes 1 and 2. Code 1 is now there twice, once in the
  // live "dup" row, and the unique ByCode can take only one of them; the other is deleted again
  // and logged.
  const TRun r = Run({.RecoverDeleted = true});
  EXPECT_EQ(r.Result, 0);
  const std::vector<std::string> lines = Findings(r);
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  // Only the beginning is compared, so the test does not settle which of the two rows loses.
  EXPECT_EQ(lines[0].rfind("Error rebuilding index keys for physical record # ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("error fixed but physical record deleted"), std::string::npos);
  EXPECT_EQ(lines[1], "Record count adjusted to reflect undeleted records");
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
  TOVDBCursor c(*db_);
  c.SetTableName("jobs");
  c.Open();
  // Three live rows, the "dup" row and two recovered ones make six, less the one dropped: five.
  // The old row with code 3 cannot return, because the new row took its slot.
  EXPECT_EQ(c.GetRecordCount(), 5);
  c.Close(false);
}

// ---- An index file cut short ----

// "jobs": Code, Name, Place; its own primary index on Code, ByName and the
// unique ByPlace. Index descriptions 0 to 2 lie at 512, 1280 and 2048, the
// text index's at 24320, the pages from 25088.
class CursorRepairCutIndexTest : public CursorRepairTest {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    test::CreateTable(*db_, "jobs",
                      test::Columns({{"Code", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Place", FIELD_STRING, 10}}),
                      1024);
    Fill();
    // The database is closed so that the files are complete on disk. Their bytes are then kept as
    // the pristine copies from which Cut makes each damaged table.
    db_.reset();
    data_ = test::ReadFile(tmp_ / "jobs.dat");
    index_ = test::ReadFile(tmp_ / "jobs.idx");
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  }
  void Fill() {
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.Open();
    // The primary index is on Code instead of the RecordID, so a repair that falls back to the
    // default one can be told apart by Indexes.
    c.AddPrimaryIndex(IndexOn("", {1}, true), false);
    c.AddIndex(IndexOn("ByName", {2}, false), false);
    c.AddIndex(IndexOn("ByPlace", {3}, true), false);
    for (int32_t code = 1; code <= 6; ++code) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &code);
      // Places run with the codes and names against them: code 1 is "n6" and "p1", code 6 is "n1"
      // and "p6". ByPlace must therefore read ascending codes, ByName descending ones.
      const std::string name = "n" + std::to_string(7 - code), place = "p" + std::to_string(code);
      c.PutField(2, r.data(), false, false, name.c_str());
      c.PutField(3, r.data(), false, false, place.c_str());
      c.AppendRecord(r.data());
    }
    c.Close(false);
  }
  // The table as made, its index file cut after AT bytes.
  void Cut(size_t at) {
    db_.reset();
    test::WriteFile(tmp_ / "jobs.dat", data_);
    test::WriteFile(tmp_ / "jobs.idx", index_.substr(0, at));
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  }
  // The secondary index names, and whether the primary index is on Code.
  std::pair<std::vector<std::string>, bool> Indexes() {
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Open();
    std::vector<std::string> names;
    const TOVDBIndexFile& file = c.TableManager()->IndexFile();
    for (int i = 1; i <= c.GetSecondaryIndexCount(); ++i) names.push_back(IndexName(file.Descriptor(i)));
    // Both conditions are needed: the index must not be the default one, and its first key field
    // must be Code.
    const bool own = !c.UsesDefaultPrimaryIndex() && file.Descriptor(0).KeyFields[0] == 1;
    c.Close(false);
    return {names, own};
  }
  // The codes in the order of the index (empty name: the primary one).
  std::vector<int32_t> Codes(const std::string& index) {
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Open();
    c.SetIndexName(index);
    c.SetToBegin();
    std::vector<uint8_t> r(c.GetRecordSize());
    std::vector<int32_t> codes;
    while (c.GetNextRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t code = 0;
      c.GetField(1, r.data(), isNull, &code);
      codes.push_back(code);
    }
    c.Close(false);
    return codes;
  }

  std::string data_, index_;
};

TEST_F(CursorRepairCutIndexTest, EveryLossIsLoggedAndTheIndexesLeftReadAllRows) {
  const std::string invalidName = "Invalid index name for index , error fixed";
  const std::string textIndex = "Invalid index definition for index , error fixed";
  const std::string lostFile = "Missing or unreadable index file rebuilt, its index definitions are lost";
  // A place to cut the index file, the lines a forced repair logs, and what is left afterwards:
  // the secondary indexes and whether the primary one is still on Code.
  struct Case {
    const char* what;
    size_t at;
    std::vector<std::string> lines;  // of a repair with a forced rebuild
    std::vector<std::string> left;   // secondary indexes kept
    bool ownPrimary;
  };
  const std::vector<std::string> both = {"ByName", "ByPlace"};
  // The cuts move through the file from start to end. Descriptions are 768 bytes apart, so 1300
  // falls 20 bytes into ByName, behind its name but before its key data, and 2200 falls 152 bytes
  // into ByPlace, before its key fields at 259. At 2816 all three descriptions are whole (512 + 3
  // * 768), so only the text index's is lost. From 25088 on just pages are missing, and no
  // definition is reported.
  const Case cases[] = {
      {"empty file", 0, {lostFile}, {}, false},
      {"within the index count", 36, {lostFile}, {}, false},
      {"after the header", 512,
       {invalidName, "Duplicate index name for index , error fixed", invalidName,
        "Invalid primary index definition, error fixed",
        "Invalid key size of 0 for index __, error fixed and index removed",
        "Invalid key size of 0 for index _, error fixed and index removed", textIndex},
       {}, false},
      {"inside ByName after its name", 1300,
       {invalidName, "Invalid key size of 0 for index ByName, error fixed and index removed",
        "Invalid key size of 0 for index _, error fixed and index removed", textIndex},
       {}, true},
      {"after ByName", 2048,
       {invalidName, "Invalid key size of 0 for index _, error fixed and index removed", textIndex}, {"ByName"}, true},
      {"inside the key fields of ByPlace", 2200,
       {"Invalid field number 0 in index ByPlace, error fixed and field removed from index",
        "Invalid key size of 0 for index ByPlace, error fixed and index removed",
        "Invalid key field count of 1 for index ByPlace, error fixed", textIndex},
       {"ByName"}, true},
      {"after the descriptions in use", 2816, {textIndex}, both, true},
      {"at half its size", index_.size() / 2, {textIndex}, both, true},
      {"after the text index description", 25088, {}, both, true},
      {"inside the second page", 25088 + 1024 + 512, {}, both, true},
  };
  // The last cut, at 25088 + 1536, must lie inside the file, or that case would test an undamaged
  // index.
  ASSERT_GT(index_.size(), 25088u + 2048);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // With less than a full header the index file is made anew. The findings then differ: one line
    // for the lost file, and none about indexes that do not match.
    const bool madeAnew = k.lines == std::vector<std::string>{lostFile};
    // Verify: the same findings without their fixes, and nothing written.
    Cut(k.at);
    const TRun v = Run({.VerifyOnly = true});
    EXPECT_EQ(v.Result, 0);
    std::vector<std::string> reported;
    // Cuts the line at ", error fixed", which also drops endings such as "and index removed". The
    // line for the lost file has no such part and stays whole, because substr takes the npos that
    // find returns as "to the end".
    for (const std::string& line : k.lines) reported.push_back(line.substr(0, line.find(", error fixed")));
    if (!madeAnew) reported.push_back("Indexes do not match record data and are invalid");
    EXPECT_EQ(Findings(v), reported);
    if (!madeAnew) {
      // A verify must not write: the file keeps exactly the length it was cut to.
      EXPECT_EQ(fs::file_size(tmp_ / "jobs.idx"), k.at);
    }

    // Both kinds of repair start from the same cut. The forced one rebuilds the indexes in any
    // case; the other must first notice that they do not match.
    for (const bool forced : {true, false}) {
      SCOPED_TRACE(forced ? "forced rebuild" : "repair");
      Cut(k.at);
      const TRun r = Run({.ForceIndexRebuild = forced});
      std::vector<std::string> lines = k.lines;
      // Only the repair that was not forced logs the mismatch and its fix; a file made anew has no
      // mismatch to log.
      if (!forced && !madeAnew) {
        lines.push_back("Indexes do not match record data and are invalid, starting to fix indexes");
        lines.push_back("Invalid indexes fixed");
      }
      EXPECT_EQ(Findings(r), lines);
      // The one way to get 1 here is a forced rebuild with nothing to log, which happens when only
      // index pages were cut off.
      EXPECT_EQ(r.Result, forced && k.lines.empty() ? 1 : 0);
      const auto [left, ownPrimary] = Indexes();
      EXPECT_EQ(left, k.left);
      EXPECT_EQ(ownPrimary, k.ownPrimary);
      // An empty name reads the primary index. It gives ascending codes whether it is still on
      // Code or has fallen back to the RecordID, because the rows were appended in code order.
      const std::vector<int32_t> ascending = {1, 2, 3, 4, 5, 6}, descending = {6, 5, 4, 3, 2, 1};
      EXPECT_EQ(Codes(""), ascending);
      for (const std::string& index : left) EXPECT_EQ(Codes(index), index == "ByName" ? descending : ascending) << index;
      const TRun again = Run({.VerifyOnly = true});
      EXPECT_EQ(again.Result, 1);
      EXPECT_EQ(Findings(again), std::vector<std::string>{});
    }
  }
}

// Damage that the open refuses reaches the repair's header check.
TEST_F(CursorRepairCutIndexTest, ADescriptionTheOpenRefusesIsFoundAndFixedByTheRepair) {
  // Start of the description of index 2, ByPlace: 512 for the header and two descriptions of 768
  // bytes, 2048 in all. The cases add 61 for the key length and 259 for the first key field.
  const size_t byPlace = 512 + 2 * 768;
  struct Case {
    const char* what;
    size_t at;
    char value;
    std::vector<std::string> lines;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"key length", byPlace + 61, 8, {"Invalid key size of 8 for index ByPlace, error fixed"}, {"ByName", "ByPlace"}},
      {"unknown key field", byPlace + 259, 9,
       {"Invalid field number 9 in index ByPlace, error fixed and field removed from index",
        "Invalid key size of 0 for index ByPlace, error fixed and index removed",
        "Invalid key field count of 1 for index ByPlace, error fixed"},
       {"ByName"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string bytes = index_;
    bytes[k.at] = k.value;
    Cut(bytes.size());
    // Cut has put both pristine files back and made the database; the changed index replaces the
    // good one before a cursor opens the table.
    test::WriteFile(tmp_ / "jobs.idx", bytes);
    // Shows that the damage really stops a plain open, so the repair below cannot have relied on
    // one.
    EXPECT_EQ(test::ErrorOf([&] { Indexes(); }), OVDB_HEADERCORRUPT);
    const TRun r = Run({.ForceIndexRebuild = true});
    EXPECT_EQ(r.Result, 0);
    EXPECT_EQ(Findings(r), k.lines);
    EXPECT_EQ(Indexes().first, k.left);
    // ByName was not touched and must read every row after either fix.
    EXPECT_EQ(Codes("ByName"), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
  }
}

// ---- Tables with BLOBs ----

class CursorRepairBlobTest : public CursorRepairTest {
 protected:
  // "docs": Code, Memo; every memo 1,200 bytes over three blocks of 512
  // (494 usable), record n holding blocks 3n-2 .. 3n.
  void SetUp() override {
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    auto fields = test::Columns({{"Code", FIELD_INTEGER, 0}, {"Memo", FIELD_BLOB, 0}});
    fields[1].SubType = SUBTYPE_MEMO;
    test::CreateTable(*db_, "jobs", fields, 1024);
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(IndexOn("ByCode", {1}, true), false);
    for (int32_t code = 1; code <= 4; ++code) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &code);
      // Each memo repeats one letter, "b" for code 1 up to "e" for code 4. Its 1200 bytes fill two
      // blocks with 494 each and leave 212 for the third.
      std::vector<uint8_t> memo(1200, static_cast<uint8_t>('a' + code));
      c.OpenBlob(2, r.data(), false, false, 2);
      c.WriteBlob(2, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
      c.AppendRecord(r.data());
      c.FreeAllBlobs(true);
    }
    c.Close(false);
  }
  // Changes the header of BLOB block n, counted from 1. The BLOB file is marked as changed here
  // because Damage marks only the data and index headers.
  static void Block(TOVDBCursor& c, int32_t n, const std::function<void(TOVDBBlock&)>& change) {
    TOVDBBlock* b = nullptr;
    ASSERT_TRUE(c.GetBlobBlock(n, false, b, 1));
    change(*b);
    b->Modified = true;
    c.ReleaseBlobBlock(b);
    c.TableManager()->MarkHeadersDirty(false, false, true);
  }
  // Points the memo of record n at another first block. The block number follows the null byte of
  // the field, hence the offset plus 1.
  static void Reference(TOVDBCursor& c, int32_t n, int32_t value) {
    Slot(c, n, [&](uint8_t* r) { std::memcpy(r + c.GetFieldDefinition(2).Offset + 1, &value, 4); });
  }
  // Changes the bytes of one of the table's files while the database is closed.
  void PatchFile(const char* name, const std::function<void(std::string&)>& change) {
    db_.reset();
    std::string bytes = test::ReadFile(tmp_ / name);
    change(bytes);
    test::WriteFile(tmp_ / name, bytes);
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  }
  // The memo size of each row in physical order, -1 for a NULL memo, -2 for
  // one that cannot be read.
  std::vector<int32_t> MemoSizes() {
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    std::vector<int32_t> sizes;
    while (c.GetNextRecord(r.data()) == 0) {
      // The first byte of the field tells NULL from a value, so a reference that a repair has
      // cleared counts as -1 and is never opened.
      if (r[c.GetFieldDefinition(2).Offset] == 0) {
        sizes.push_back(-1);
        continue;
      }
      int32_t size = -2;
      // An error while opening the memo becomes -2 and the loop goes on, so one unreadable memo
      // does not hide the sizes of the others.
      if (test::ErrorOf([&] { size = c.OpenBlob(2, r.data(), false, false, 1); }) != 0) size = -2;
      sizes.push_back(size);
      c.FreeAllBlobs(true);
    }
    c.Close(false);
    return sizes;
  }
};

TEST_F(CursorRepairBlobTest, DamagedChainsAreReportedAndFixed) {
  // The common ending of the expected lines: most cases damage the memo of record 1, whose blocks
  // are 1 to 3.
  const std::string of = " for physical record # 1 (logical record ID of 1)";
  struct Case {
    const char* what;
    std::function<void(TOVDBCursor&)> damage;
    std::vector<std::string> verifyLines;
  };
  // Several cases cut blocks off from their memo, and the number logged tells how many: a bad link
  // in block 2 strands block 3 alone, a bad reference in the record strands all three.
  const Case cases[] = {
      {"chain back to its first block", [](TOVDBCursor& c) { Block(c, 3, [](TOVDBBlock& b) { b.SetNextBlock(1); }); },
       {"Recursive intra-block pointer in BLOB file" + of}},
      // Block 3 then expects 494 bytes too, since only 594 are counted before it.
      {"wrong UsedBytes", [](TOVDBCursor& c) { Block(c, 2, [](TOVDBBlock& b) { b.SetUsedBytes(100); }); },
       {"Invalid block size in BLOB file" + of, "Invalid block size in BLOB file" + of,
        "BLOB size mismatch in BLOB file" + of}},
      {"size mismatch", [](TOVDBCursor& c) { Block(c, 1, [](TOVDBBlock& b) { b.SetBlobSize(1000); }); },
       {"Invalid block size in BLOB file" + of, "BLOB size mismatch in BLOB file" + of}},
      // The blocks a damage cuts off belong to no BLOB: repair frees them.
      {"pointer beyond the file", [](TOVDBCursor& c) { Block(c, 2, [](TOVDBBlock& b) { b.SetNextBlock(999); }); },
       {"Invalid intra-block pointer in BLOB file" + of, "BLOB size mismatch in BLOB file" + of,
        "1 BLOB blocks belong to no BLOB and are not free"}},
      {"offset beyond the file", [](TOVDBCursor& c) { Reference(c, 1, 999); },
       {"Invalid BLOB offset into BLOB file" + of, "3 BLOB blocks belong to no BLOB and are not free"}},
      {"other change number", [](TOVDBCursor& c) { Block(c, 1, [](TOVDBBlock& b) { b.SetBlobChangeNumber(77); }); },
       {"Invalid BLOB offset in BLOB file" + of, "3 BLOB blocks belong to no BLOB and are not free"}},
      // The next write would take a block of record 1's memo.
      {"free chain into a BLOB",
       [](TOVDBCursor& c) {
         // Block 2 is the middle of record 1's memo. A free chain starting there would hand out a
         // block still in use.
         c.TableManager()->BlobFile().SetFirstFreeBlock(2);
         c.TableManager()->MarkHeadersDirty(false, false, true);
       },
       {"Invalid free BLOB block chain"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Remake();
    Damage(k.damage);
    VerifyRepairVerify(k.verifyLines);
  }
}

// A damaged link into another record's chain costs only the damaged
// record's memo: the other chain keeps every block and link, and the table
// verifies valid afterwards.
TEST_F(CursorRepairBlobTest, RepairNeverCutsAHealthyRecordsChain) {
  // Sets the change number in the record's BLOB reference. It follows the null byte and the four
  // bytes of the block number, hence the offset plus 5.
  const auto stamp = [](TOVDBCursor& c, int32_t n, int32_t value) {
    Slot(c, n, [&](uint8_t* r) { std::memcpy(r + c.GetFieldDefinition(2).Offset + 5, &value, 4); });
  };
  // Sizes are the memo sizes expected after the repair, -1 where the reference had to be cleared.
  struct Case {
    const char* what;
    std::function<void(TOVDBCursor&)> damage;
    bool setBlockChangeNumbers;
    std::vector<int32_t> sizes;
  };
  // In the first two cases a record refers into another record's chain and loses its own memo. In
  // the last two the final block of record 1 links on into record 2's blocks 4 to 6; the 1200
  // bytes before that link are sound, so cutting the link costs neither record anything.
  const Case cases[] = {
      // Record 1's chain is walked first; block 2 is in its middle.
      {"a later reference into a walked chain", [](TOVDBCursor& c) { Reference(c, 2, 2); }, true,
       {1200, -1, 1200, 1200}},
      // Middle blocks carry no change number.
      {"an earlier reference into a chain not yet walked",
       [&](TOVDBCursor& c) {
         // Block 5 is the middle of record 2's chain. The change number is set to 0 as well, to
         // match a middle block, so the comparison of change numbers does not give the bad
         // reference away.
         Reference(c, 1, 5);
         stamp(c, 1, 0);
       },
       false, {-1, 1200, 1200, 1200}},
      {"a next link into the middle of a chain not yet walked",
       [](TOVDBCursor& c) { Block(c, 3, [](TOVDBBlock& b) { b.SetNextBlock(5); }); }, false,
       {1200, 1200, 1200, 1200}},
      {"a next link to the first block of a chain not yet walked",
       [](TOVDBCursor& c) { Block(c, 3, [](TOVDBBlock& b) { b.SetNextBlock(4); }); }, false,
       {1200, 1200, 1200, 1200}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Remake();
    Damage(k.damage);
    EXPECT_EQ(Run({.VerifyOnly = true, .SetBlockChangeNumbers = k.setBlockChangeNumbers}).Result, 0);
    EXPECT_EQ(Run({.SetBlockChangeNumbers = k.setBlockChangeNumbers}).Result, 0);
    const TRun again = Run({.VerifyOnly = true});
    EXPECT_EQ(again.Result, 1);
    EXPECT_TRUE(Findings(again).empty()) << Findings(again)[0];
    // That the table verifies is not enough, since clearing both memos would do that too. The
    // sizes show that the record which was not damaged kept its memo.
    EXPECT_EQ(MemoSizes(), k.sizes);
  }
}

// Verify follows the prior links as a read does: a read of this memo fails.
TEST_F(CursorRepairBlobTest, ADamagedPriorLinkIsReportedAndFixed) {
  // The prior link of block 2 should name block 1. Its next link still leads to block 3, so
  // following the chain forwards alone would show nothing.
  Damage([](TOVDBCursor& c) { Block(c, 2, [](TOVDBBlock& b) { b.SetPriorBlock(3); }); });
  EXPECT_EQ(MemoSizes(), (std::vector<int32_t>{-2, 1200, 1200, 1200}));
  VerifyRepairVerify({"Invalid intra-block pointer in BLOB file for physical record # 1 (logical record ID of 1)"});
  // The link can be restored from the walk through the chain, so no memo loses a byte.
  EXPECT_EQ(MemoSizes(), std::vector<int32_t>(4, 1200));
}

// A negative size walks nothing: the size becomes what was walked.
TEST_F(CursorRepairBlobTest, ANegativeBlobSizeIsAMismatch) {
  // Block 4 is the first block of record 2's memo and the one that holds its size.
  Damage([](TOVDBCursor& c) { Block(c, 4, [](TOVDBBlock& b) { b.SetBlobSize(-5); }); });
  VerifyRepairVerify({"BLOB size mismatch in BLOB file for physical record # 2 (logical record ID of 2)"});
  // The repaired memo is empty, 0, and not NULL, which would be -1.
  EXPECT_EQ(MemoSizes(), (std::vector<int32_t>{1200, 0, 1200, 1200}));
}

// A block header that claims more bytes than a block holds cannot be
// loaded: inside a chain it ends the chain, as a first block it is an
// offset to nothing.
TEST_F(CursorRepairBlobTest, ABlockThatCannotBeLoadedEndsItsChain) {
  PatchFile("jobs.blb", [](std::string& blob) {
    // Block 2 lies inside record 1's chain, block 7 is the first of record 3's.
    for (const int32_t block : {2, 7}) {
      const uint16_t used = 0xFFFF;
      // A header of 512 bytes comes first and each block takes 512, so block 2 starts at 1024 and
      // its used-bytes count is at 1032. The value written, 65535, is far above the 494 a block
      // can hold.
      std::memcpy(blob.data() + 512 + (block - 1) * 512 + 8, &used, 2);
    }
  });
  const std::string of1 = " for physical record # 1 (logical record ID of 1)";
  // Blocks 3, 8 and 9 are cut off; 2 and 7 cannot be loaded, so not freed.
  VerifyRepairVerify({"Invalid intra-block pointer in BLOB file" + of1, "BLOB size mismatch in BLOB file" + of1,
                      "Invalid BLOB offset in BLOB file for physical record # 3 (logical record ID of 3)",
                      "3 BLOB blocks belong to no BLOB and are not free"});
  // Record 1 keeps the one block before the break, 494 bytes. Record 3 has lost its first block
  // and with it the whole memo, so it becomes NULL.
  EXPECT_EQ(MemoSizes(), (std::vector<int32_t>{494, 1200, -1, 1200}));
}

// A word key left pointing at a deleted record, and the blocks of a memo
// whose reference was lost: verify reports both, repair removes the key and
// frees the blocks, and the next memo written takes them instead of growing
// the file.
TEST_F(CursorRepairBlobTest, AStaleWordKeyAndBlocksOfNoBlobAreFoundAndFreed) {
  // The fixture's table has no text index, so it is removed and another "jobs" is made in its
  // place.
  db_.reset();
  for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
  db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
  {
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Title", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}});
    d.Columns[1].SubType = SUBTYPE_MEMO;
    // Puts field 1, Title, into the text index, so each word of a title gets a key.
    d.Indexes[kTextIndex].KeyFields[0] = 1;
    TOVDBCursor c(*db_);
    c.SetTableName("jobs");
    c.Exclusive = true;
    // The cursor is open after this call, and the rows are appended at once.
    c.CreateTable(d, true, false);
    for (const char* title : {"alpha fax", "beta modem", "gamma page"}) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, title);
      const std::string memo(1200, title[0]);
      c.OpenBlob(2, r.data(), false, false, 2);
      c.WriteBlob(2, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
      c.AppendRecord(r.data());
      c.FreeAllBlobs(true);
    }
    c.Close(false);
  }
  std::vector<uint8_t> stale(kKeyBufferSize);
  Damage([&](TOVDBCursor& c) {
    // Row 2 deleted, then its word key put back as a cut delete leaves it.
    c.SwitchToIndexNumber(kPhysicalOrder);
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    // The ID is part of the word key, so it is taken from the row before the delete.
    const int32_t id = TOVDBCursor::GetRecordID(r.data());
    c.DeleteRecord(r.data());
    c.SelectIndex(kTextIndex);
    c.BuildWordKey(1, "BETA", id, stale.data());
    // The key points to slot 2, where the deleted row was. The tree is written directly, past the
    // delete that had just removed the row's keys.
    c.Tree().InsertIndexKey(stale.data(), 2);
    // Row 3 loses its memo reference: blocks 7 to 9 belong to no BLOB.
    Slot(c, 3, [&](uint8_t* row) { std::memset(row + c.GetFieldDefinition(2).Offset, 0, 9); });
  });
  const TRun v = Run({.VerifyOnly = true});
  EXPECT_EQ(v.Result, 0);
  // Three blocks and not six: the memo of row 2 was freed by the proper delete, so only row 3's
  // blocks are stranded.
  EXPECT_EQ(Findings(v), (std::vector<std::string>{"3 BLOB blocks belong to no BLOB and are not free",
                                                   "Indexes do not match record data and are invalid"}));
  const TRun r = Run({});
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(Findings(r), (std::vector<std::string>{"3 BLOB blocks belong to no BLOB and are not free, error fixed",
                                                   "Indexes do not match record data and are invalid, starting to fix indexes",
                                                   "Invalid indexes fixed"}));
  const TRun again = Run({.VerifyOnly = true});
  EXPECT_EQ(again.Result, 1);
  EXPECT_TRUE(Findings(again).empty()) << Findings(again)[0];

  // Taken after the repair and before the next write, to show below that the new memo does not
  // make the file longer.
  const int64_t blobBytes = static_cast<int64_t>(fs::file_size(tmp_ / "jobs.blb"));
  TOVDBCursor c(*db_);
  c.SetTableName("jobs");
  c.Open();
  c.SelectIndex(kTextIndex);
  // Looks for the very key that was inserted, with its slot, so other keys in the text index do
  // not matter.
  EXPECT_FALSE(c.Tree().KeyPointsToRecord(stale.data(), 2)) << "the stale word key is gone";
  c.SwitchToIndexNumber(kPhysicalOrder);
  const int32_t blocks = c.GetBlobBlockCount();
  std::vector<uint8_t> row(c.GetRecordSize());
  c.InitRecord(row.data());
  c.PutField(1, row.data(), false, false, "delta");
  // The same length as the memos before, so it needs three blocks.
  const std::string memo(1200, 'd');
  c.OpenBlob(2, row.data(), false, false, 2);
  c.WriteBlob(2, row.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
  c.AppendRecord(row.data(), {.Reposition = false});
  c.FreeAllBlobs(true);
  EXPECT_EQ(c.GetBlobBlockCount(), blocks) << "the freed blocks are taken again";
  c.Close(false);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(tmp_ / "jobs.blb")), blobBytes);
  // Row 3 stays without its memo: the repair frees stranded blocks but does not give them back to
  // the row.
  EXPECT_EQ(MemoSizes(), (std::vector<int32_t>{1200, -1, 1200}));
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
}

// A column whose type was damaged makes the repaired header lay the record
// out anew; the records are then checked and fixed in that layout, so the
// table verifies afterwards.
TEST_F(CursorRepairBlobTest, RecordsAreFixedInTheRepairedColumnLayout) {
  // The type of Code.
  PatchFile("jobs.dat", [](std::string& data) { data[512 + 164] = static_cast<char>(data[512 + 164] ^ 1); });
  const TRun r = Run({});
  EXPECT_EQ(r.Result, 0);
  ASSERT_FALSE(Findings(r).empty());
  // The finding names Memo, the column after Code: the changed type alters the room Code takes, so
  // the stored offset of the next column no longer fits.
  EXPECT_EQ(Findings(r)[0], "Invalid field offset for field Memo in table header, error fixed");
  const TRun v = Run({.VerifyOnly = true});
  EXPECT_EQ(v.Result, 1) << (Findings(v).empty() ? "" : Findings(v)[0]);
}

// A BLOB column count of 0 opens the table without its BLOB file; once the
// header repair has counted the columns again, the BLOB file is opened and
// checked too, and the memos stay.
TEST_F(CursorRepairBlobTest, ARepairedBlobColumnCountBringsTheBlobFileIn) {
  PatchFile("jobs.dat", [](std::string& data) { data[49] = 0; });  // BlobFieldCount, 1
  EXPECT_EQ(Run({}).Result, 0);
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
  // All four memos must survive at full length. A repair that took the missing BLOB file for lost
  // BLOBs would clear them.
  EXPECT_EQ(MemoSizes(), std::vector<int32_t>(4, 1200));
}

TEST_F(CursorRepairBlobTest, RepairOpensABlobFileWhoseHeaderTheOpenRefuses) {
  // NextBlockNumber 0 (offset 29 of the BLOB header) makes the plain open fail.
  {
    std::fstream f(tmp_ / "jobs.blb", std::ios::in | std::ios::out | std::ios::binary);
    const int32_t zero = 0;
    f.seekp(29);
    f.write(reinterpret_cast<const char*>(&zero), 4);
  }
  // Makes sure a plain open fails on this header, so the repair has to bring the BLOB file in by
  // another way.
  EXPECT_EQ(test::ErrorOf([&] {
              TOVDBCursor c(*db_);
              c.SetTableName("jobs");
              c.Open();
            }),
            8961);
  const TRun r = Run({});
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(Findings(r).at(0), "Physical BLOB block count not correct, error fixed");
  EXPECT_EQ(Run({.VerifyOnly = true}).Result, 1);
}

TEST_F(CursorRepairBlobTest, RandomByteDamageNeverCrashesAndRepairLeavesAValidTable) {
  const std::vector<std::string> files = {"jobs.dat", "jobs.idx", "jobs.blb"};
  // The sound files are kept in a folder inside the temporary directory, and each run starts from
  // them.
  const fs::path keep = fs::path(tmp_.path()) / "pristine";
  fs::create_directories(keep);
  for (const std::string& f : files) fs::copy_file(tmp_ / f, keep / f);
  // The seed is fixed, so every run of the test damages the same places and a failure can be
  // repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator that relies on 32-bit overflow wrapping around. The lowest
    // eight bits are dropped because they repeat after few steps.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int raised = 0, runs = 0;
  for (const std::string& f : files)
    for (int i = 0; i < 25; ++i) {
      // The database has to let go of the files before they are overwritten.
      db_.reset();
      for (const std::string& g : files) fs::copy_file(keep / g, tmp_ / g, fs::copy_options::overwrite_existing);
      db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
      // The position depends on the file's size: every fifth run hits the first 512 bytes, the
      // others the last half of the file.
      const auto size = static_cast<uint32_t>(fs::file_size(tmp_ / f));
      // Mostly past the header (512 bytes) and descriptors, sometimes in it.
      const uint32_t at = i % 5 == 0 ? next() % 512 : size - 1 - next() % (size / 2);
      {
        std::fstream s(tmp_ / f, std::ios::in | std::ios::out | std::ios::binary);
        s.seekg(at);
        char b = 0;
        s.read(&b, 1);
        // The mask is between 1 and 255, never 0, so the byte always changes.
        b = static_cast<char>(b ^ static_cast<char>(1 + next() % 255));
        // Besides going back to the byte, this seek is needed between a read and a write on the
        // same stream.
        s.seekp(at);
        s.write(&b, 1);
      }
      SCOPED_TRACE(f + " at " + std::to_string(at));
      ++runs;
      try {
        // The result is not looked at, as the damage may or may not be noticed. An engine error is
        // allowed; any other exception fails the test.
        Run({});
      } catch (const EOVDBEngineError&) {
        ++raised;  // header damage may raise
        // When the repair gave up there is no repaired table to verify.
        continue;
      }
      const TRun v = Run({.VerifyOnly = true});
      EXPECT_EQ(v.Result, 1) << (Findings(v).empty() ? "" : Findings(v)[0]);
    }
  // At least one of the 75 runs must have got as far as the verify; if all raised, the test would
  // have shown nothing.
  EXPECT_LT(raised, runs);
}

// ---- The swap ----

class TableFileSwapTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) { std::ofstream(tmp_ / name, std::ios::binary) << text; }
  // A file that does not exist reads as an empty string, so tests use fs::exists where the
  // difference matters.
  std::string Read(const std::string& name) {
    std::ifstream in(tmp_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Sets up one swap with new file contents on both sides. The old table has data and index files
  // only, while the new one also has a BLOB file, so the swap must handle a file with no
  // predecessor. Backup is left unset when no backups are wanted.
  TOVDBTableSwap Swap(bool backups) {
    TOVDBEngineSettings s;
    TOVDBTableSwap w;
    w.Table = TableFilesOf(tmp_.path(), "t", s, TOVDBTableFileKind::Table);
    fs::create_directories(tmp_ / "work");
    w.Work = TableFilesOf((tmp_ / "work"), "0001", s, TOVDBTableFileKind::Table);
    if (backups) w.Backup = TableFilesOf(tmp_.path(), "t", s, TOVDBTableFileKind::Backup);
    Write("t.dat", "old data");
    Write("t.idx", "old index");
    Write("work/0001.dat", "new data");
    Write("work/0001.idx", "new index");
    Write("work/0001.blb", "new blobs");
    return w;
  }
  test::TempDir tmp_;
};

TEST_F(TableFileSwapTest, NewFilesInPlaceBackupsByTheFlag) {
  for (bool backups : {false, true}) {
    SCOPED_TRACE(backups);
    SwapTableFiles(Swap(backups));
    EXPECT_EQ(Read("t.dat"), "new data");
    EXPECT_EQ(Read("t.idx"), "new index");
    EXPECT_EQ(Read("t.blb"), "new blobs");
    EXPECT_EQ(fs::exists(tmp_ / "t.dbk"), backups);
    EXPECT_EQ(fs::exists(tmp_ / "t.ibk"), backups);
    if (backups) {
      EXPECT_EQ(Read("t.dbk"), "old data");
    }
    // The names ending in ".old" and ".swp" are used only on the way; a finished swap leaves none
    // of them.
    EXPECT_FALSE(fs::exists(tmp_ / "t.dat.old"));
    EXPECT_FALSE(fs::exists(tmp_ / "t.dat.swp"));
    // Takes away what Swap does not write again, so the next round starts without a BLOB file and
    // without backups. Removing a file that is not there is no error.
    fs::remove(tmp_ / "t.blb");
    fs::remove(tmp_ / "t.dbk");
    fs::remove(tmp_ / "t.ibk");
  }
}

TEST_F(TableFileSwapTest, AFailureAtAnyStepLeavesTheOldFiles) {
  for (int step = 1; step <= 3; ++step)
    for (int file = 0; file < 2; ++file) {
      SCOPED_TRACE(std::to_string(step) + "/" + std::to_string(file));
      TOVDBTableSwap s = Swap(false);
      // Called before a step is done for a file, so the exception leaves that step undone and
      // those before it to be taken back.
      s.BeforeStep = [&](int at, int f) {
        if (at == step && f == file) throw std::runtime_error("injected");
      };
      EXPECT_THROW(SwapTableFiles(s), std::runtime_error);
      EXPECT_EQ(Read("t.dat"), "old data");
      EXPECT_EQ(Read("t.idx"), "old index");
      // The old table had no BLOB file. Taking the swap back therefore means removing the new one,
      // not just restoring the old files.
      EXPECT_FALSE(fs::exists(tmp_ / "t.blb"));
      for (const char* stray : {"t.dat.old", "t.idx.old", "t.dat.swp", "t.idx.swp", "t.blb.swp"})
        EXPECT_FALSE(fs::exists(tmp_ / stray)) << stray;
    }
}

}  // namespace
}  // namespace ov::dbengine
