// Upgrade of tables of the older formats: the files converted one by one,
// the old ones kept, the log, damaged old files, and the old-header facts of
// a closed table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/engine_file.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/old_table_formats.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;
namespace fs = std::filesystem;

// Copies the value out with memcpy because the stored layouts put multi-byte values at odd
// offsets, such as the first column's value at record byte 26, where a cast pointer would be
// misaligned. There is no bounds check, so callers must know that offset plus sizeof T lies inside
// the bytes; the tests assert the file size first where they read many offsets.
template <typename T>
T At(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}
// The explicit template argument decides how many bytes are overwritten: PutAt<uint16_t> changes
// two, PutAt<int32_t> four. Like At it trusts the offset and does not grow the string.
template <typename T>
void PutAt(std::string& bytes, size_t offset, T v) {
  std::memcpy(bytes.data() + offset, &v, sizeof v);
}

// The generator's values (make_old_table_fixtures.py).
constexpr int32_t kRows = 2;
// Names expected after the upgrade. The second column is stored as 'recordid' in the old files and
// comes out as '_recordid', because the plain name is reserved.
const char* const kNames[] = {"ID", "_recordid", "Name", "Amount", "Due", "At", "Stamp", "Memo"};
// Value sizes without the null flag. Each column takes one byte more in the record, which is why
// the offset loop adds StoredSize + 1.
const uint16_t kStoredSizes[] = {4, 4, 21, 34, 4, 4, 8, 8};

// Each test copies fixture tables into a temporary folder, runs UpgradeTable through a fresh
// cursor and then compares raw file bytes, log lines and the folder listing. The log and the steps
// gather over all cursors of a test, so a test that loops over tables has to clear them between
// rounds.
class CursorUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<TTestCursorDatabase>(tmp_.path()); }
  // An extension the fixture lacks is skipped, so a table without a BLOB file can be copied by the
  // same call. Existing targets are overwritten, which lets a loop reset a table to its old state.
  void Copy(const std::string& table, const std::string& as = {}) {
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const std::string from = std::string(OV_OLD_TABLE_FIXTURES) + "/" + table + ext;
      if (fs::exists(from)) fs::copy_file(from, Path((as.empty() ? table : as) + ext), fs::copy_options::overwrite_existing);
    }
  }
  // Returns a closed cursor in exclusive mode with both callbacks wired to the fixture. The cursor
  // holds a reference to the current database object, so it must be gone before a test replaces
  // db_.
  std::unique_ptr<TOVDBCursor> Cursor(const std::string& name) {
    auto c = std::make_unique<TOVDBCursor>(*db_);
    c->SetTableName(name);
    c->Exclusive = true;
    c->SetLogCallback(nullptr, [this](void*, const std::string& line) { log_.push_back(line); });
    // A step is kept as its text, a space and the percentage, for example "Upgrading records for
    // old3 100". The tests search for these joined strings.
    c->SetSteppedProgressCallback(nullptr, [this](void*, const std::string& step, uint16_t percent) {
      steps_.push_back(step + " " + std::to_string(percent));
    });
    return c;
  }
  std::string Path(const std::string& file) const { return tmp_ / file; }
  std::string Original(const std::string& file) const { return test::ReadFile(std::string(OV_OLD_TABLE_FIXTURES) + "/" + file); }
  // The lock file is left out because it belongs to the session and not to a table. Directory
  // iteration has no defined order, so the names are sorted before they are compared with the
  // literal lists.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename() != "ovdb.lck") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Log lines with the times of the first and last cut off.
  std::vector<std::string> LogWithoutTimes() const {
    std::vector<std::string> out = log_;
    for (std::string& line : out)
      if (const size_t at = line.find(" at ");
          at != std::string::npos && (line.rfind("Upgrade of table ", 0) == 0 || line.rfind("Repair of table ", 0) == 0)) {
        EXPECT_GT(line.size(), at + 4) << line;
        line.resize(at + 3);
      }
    return out;
  }

  // Through a cursor: both records of the generator in the rebuilt primary
  // index and the memo; WithStopWords the text-index parameters of the old
  // page chain. A verify then finds the table valid.
  void ExpectGeneratorTable(const std::string& table, bool withStopWords) {
    {
      auto c = Cursor(table);
      c->Open();
      EXPECT_EQ(c->GetRecordCount(), kRows);
      std::vector<uint8_t> record(c->GetRecordSize());
      std::vector<std::string> names;
      // Zero means a record was delivered; any other result ends the loop. The order Alice, Bob is
      // part of the check, as it comes from the rebuilt index.
      while (c->GetNextRecord(record.data()) == 0) {
        bool isNull = true;
        char name[32] = {};
        c->GetField(3, record.data(), isNull, name);
        names.push_back(name);
        // Only the first record has a memo; the second one's is null. OpenBlob gives the length
        // that sizes the buffer, and ReadBlob must return the same number of bytes.
        if (names.size() == 1) {
          const int32_t size = c->OpenBlob(8, record.data(), false, false, 1);
          std::string read(static_cast<size_t>(size), '\0');
          EXPECT_EQ(c->ReadBlob(8, record.data(), false, 0, size, read.data()), size);
          c->FreeBlob(8, record.data(), false);
          EXPECT_EQ(read, Original("memo.bin"));
        }
      }
      EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob"}));
      if (withStopWords) {
        // The old chain (pages 3, then 2) read in its order: otherwise the
        // repair would have reset the damaged parameters to the 22 defaults.
        EXPECT_EQ(c->GetTextIndexStopWords().Count(), 500);
        // Guarded by the count, so that a wrong list fails the expectation above and is not also
        // indexed out of range.
        if (c->GetTextIndexStopWords().Count() == 500) {
          EXPECT_EQ(c->GetTextIndexStopWords().Strings(499), "WORD499");
        }
      }
      c->Close(false);
    }
    // VerifyOnly checks the table without repairing it, and the result 1 stands for a valid table.
    // Since UpgradeTable ends with its own repair, this proves that the repair left nothing to
    // fix.
    TOVDBCursor::TRepairOptions verify;
    verify.VerifyOnly = true;
    EXPECT_EQ(Cursor(table)->RepairTable(verify), 1);
  }
  // The old files under the upgrade extensions, byte for byte.
  void ExpectUpgradeBackups(const std::string& table) {
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const std::string up = std::string(ext) == ".dat" ? ".dup" : std::string(ext) == ".idx" ? ".iup" : ".bup";
      EXPECT_EQ(test::ReadFile(Path(table + up)), Original(table + ext)) << ext;
    }
  }

  // Members are destroyed in reverse order: the database goes before the temporary folder it works
  // in, and the engine manager goes last.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::vector<std::string> log_;
  std::vector<std::string> steps_;
};

// Checks the result at byte level first and only then through a cursor, so that a converter and a
// reader sharing the same mistake cannot hide it from the test.
TEST_F(CursorUpgradeTest, VersionThreeAndFiveTablesConvertFileByFile) {
  for (const std::string table : {"old3", "old5"}) {
    SCOPED_TRACE(table);
    log_.clear();
    steps_.clear();
    Copy(table);
    Cursor(table)->UpgradeTable(false, false);
    // Taken before ExpectGeneratorTable, whose cursors write to the same log through their verify
    // run.
    const std::vector<std::string> upgradeLog = LogWithoutTimes();

    const std::string data = test::ReadFile(Path(table + ".dat"));
    TOVDBDataHeader h;
    std::memcpy(&h, data.data(), sizeof h);
    // The unary plus turns a header member into a promoted temporary. Byte-sized members then
    // print as numbers in a failure message, and gtest does not have to bind a reference to a
    // member of a file structure.
    EXPECT_EQ(+h.Version, 6);
    EXPECT_TRUE(std::memcmp(h.SignatureDigest, engine_.SignatureDigest().data(), 16) == 0);
    EXPECT_EQ(+h.FieldCount, 8);
    EXPECT_EQ(+h.BlobFieldCount, 1);
    EXPECT_EQ(+h.NextRecordNumber, kRows + 1);
    EXPECT_EQ(+h.LastRecordID, 2);
    EXPECT_EQ(+h.LastAutoIncValue, 2);
    EXPECT_EQ(+h.BlobBlockSize, 104);  // 100 rounded up to 8
    EXPECT_EQ(+h.IndexPageSize, 4096);
    EXPECT_GE(+h.ChangeCount, 9);  // kept, then counted on by the repair
    EXPECT_EQ(+h.UserMajorVersion, 3);
    EXPECT_EQ(+h.UserMinorVersion, 4);
    EXPECT_EQ(+h.LastBlobChangeNumber, table == "old3" ? 2 : 1);  // below version 4: BLOB columns x records
    EXPECT_EQ(ShortText(h.Description, 100), "Orders of version " + table.substr(3));
    // Offsets computed anew from 25, record size rounded to 8.
    uint16_t offset = 25;
    std::vector<TOVDBFieldDescriptor> cols(8);
    // Column descriptions are 768 bytes each and start after the 512-byte header. With the sizes
    // above, the offsets come to 25, 30, 35, 57, 92, 97, 102 and 111, and the running offset ends
    // at 120.
    for (int j = 0; j < 8; ++j) {
      std::memcpy(&cols[static_cast<size_t>(j)], data.data() + 512 + 768 * j, 768);
      const TOVDBFieldDescriptor& f = cols[static_cast<size_t>(j)];
      EXPECT_EQ(FieldName(f), kNames[j]);
      EXPECT_EQ(+f.FieldNumber, j + 1);
      EXPECT_EQ(+f.StoredSize, kStoredSizes[j]) << kNames[j];
      EXPECT_EQ(+f.Offset, offset) << kNames[j];
      offset = static_cast<uint16_t>(offset + f.StoredSize + 1);
    }
    // The end offset 120 is already a multiple of 8, so rounding adds nothing: (120 + 7) / 8 * 8
    // is 120.
    EXPECT_EQ(+h.RecordSize, (offset + 7) / 8 * 8);
    EXPECT_EQ(ShortText(cols[4].DefaultValue, 100), "CURRENT_DATE");
    EXPECT_EQ(ShortText(cols[5].DefaultValue, 100), "CURRENT_TIME");
    EXPECT_EQ(ShortText(cols[6].DefaultValue, 100), "CURRENT_TIMESTAMP");
    EXPECT_EQ(+cols[7].SubType, SUBTYPE_MEMO);
    EXPECT_EQ(+cols[3].Decimals, 2);
    // An assertion and not an expectation, because the reads below use fixed offsets. The size is
    // 512 + 6144 + 2 * 120 = 6896 bytes, with no gap or trailer.
    ASSERT_EQ(data.size(), 512u + 768u * 8 + static_cast<size_t>(+h.RecordSize) * kRows);

    // Records: the generator's values at the new offsets.
    const size_t r1 = 512 + 768 * 8, r2 = r1 + h.RecordSize;
    // Gives the position of a column's null flag; the value starts one byte later. A flag of 1
    // means a value is present, 0 means null.
    auto col = [&](size_t record, int j) { return record + cols[static_cast<size_t>(j)].Offset; };
    EXPECT_EQ(At<int32_t>(data, r1 + 5), 1);
    EXPECT_EQ(data[col(r1, 0)], 1);  // the auto-increment column gained its null flag
    EXPECT_EQ(At<int32_t>(data, col(r1, 0) + 1), 1);
    EXPECT_EQ(At<int32_t>(data, col(r2, 0) + 1), 2);
    EXPECT_EQ(At<int32_t>(data, col(r1, 1) + 1), 100);
    EXPECT_EQ(std::string(data.data() + col(r1, 2) + 1), "Alice");
    TOVDBBcd bcd;
    std::memcpy(&bcd, data.data() + col(r1, 3) + 1, sizeof bcd);
    // The currency value carries four decimals, so 1234500 is 123.45, which fits the two places
    // checked next.
    EXPECT_EQ(BcdToCurrency(bcd), 1234500);
    EXPECT_EQ(bcd.Places(), 2);
    EXPECT_EQ(data[col(r2, 3)], 0);  // null stays null
    EXPECT_EQ(At<int32_t>(data, col(r1, 4) + 1), 737000);
    EXPECT_EQ(At<int32_t>(data, col(r1, 5) + 1), 3600000);
    EXPECT_EQ(At<double>(data, col(r1, 6) + 1), 63680000000000.0);
    EXPECT_EQ(data[col(r1, 7)], 1);
    EXPECT_EQ(At<int32_t>(data, col(r1, 7) + 1), 1);  // byte offset 512 became block 1
    EXPECT_EQ(At<int32_t>(data, col(r1, 7) + 5), 1);
    EXPECT_EQ(data[col(r2, 7)], 0);
    // The record hash covers bytes 25.. with the BLOB column zeroed.
    for (size_t r : {r1, r2}) {
      // The digest occupies bytes 9 to 24 of the record, directly before the hashed part, so it
      // does not cover itself. The nine zeroed bytes are the memo's null flag and its eight stored
      // bytes. Working on a copy keeps the file bytes intact for the comparison.
      std::string copy = data.substr(r, h.RecordSize);
      std::memset(copy.data() + cols[7].Offset, 0, 9);
      const TOVDBDigest hash = Md5OfBuffer(copy.data() + 25, copy.size() - 25);
      EXPECT_TRUE(std::memcmp(data.data() + r + 9, hash.data(), 16) == 0);
    }

    // Index file: version 6, definitions carried over, text index in slot 31.
    const std::string idx = test::ReadFile(Path(table + ".idx"));
    TOVDBIndexHeader ih;
    std::memcpy(&ih, idx.data(), sizeof ih);
    EXPECT_EQ(+ih.Version, 6);
    EXPECT_EQ(+ih.SecondaryIndexCount, 1);
    TOVDBIndexDescriptor primary, byName, text;
    // Index definitions sit in fixed 768-byte slots after the 512-byte header: slot 0 is the
    // primary index, secondary ones follow from slot 1, and slot 31 is the text index however many
    // secondary indexes exist.
    std::memcpy(&primary, idx.data() + 512, 768);
    std::memcpy(&byName, idx.data() + 512 + 768, 768);
    std::memcpy(&text, idx.data() + 512 + 768 * 31, 768);
    EXPECT_EQ(IndexName(byName), "ByName");
    EXPECT_EQ(+byName.KeyLength, 26);
    EXPECT_EQ(+byName.Unique, 0);
    EXPECT_EQ(+byName.KeyFields[0], 3);
    EXPECT_EQ(IndexName(text), "Sys Text");
    EXPECT_EQ(+text.KeyLength, 68);
    EXPECT_EQ(+text.Compression, 3);
    EXPECT_EQ(+text.NoKeyStatistics, 1);
    // The two fixtures differ on purpose in these definitions: old3 has a primary index on column
    // 1 and no text-indexed column, while old5 uses the record ID as primary key and indexes
    // column 3 for text.
    if (table == "old3") {
      EXPECT_EQ(+primary.KeyFields[0], 1);
      EXPECT_EQ(+text.KeyFieldCount, 0);
    } else {
      // The default primary index and the full-text field.
      EXPECT_EQ(+primary.KeyFields[0], kRecordIdField);
      EXPECT_EQ(+primary.KeyLength, 5);
      EXPECT_EQ(+text.KeyFieldCount, 1);
      EXPECT_EQ(+text.KeyFields[0], 3);
    }

    // BLOB file: blocks of 104 bytes, the memo laid out anew so that every
    // block but the last is full (86 bytes each).
    const std::string blb = test::ReadFile(Path(table + ".blb"));
    TOVDBBlobHeader bh;
    std::memcpy(&bh, blb.data(), sizeof bh);
    EXPECT_EQ(+bh.Version, 6);
    // Block numbers start at 1, so a next number of 4 means three blocks in use, and the file must
    // be 512 + 3 * 104 = 824 bytes long.
    EXPECT_EQ(+bh.NextBlockNumber, 4);
    ASSERT_EQ(blb.size(), 512u + 3 * 104u);
    const std::string memo = Original("memo.bin");
    std::string joined;
    // Follows the chain in file order and checks both links, with 0 marking either end. An 18-byte
    // block header leaves 86 of 104 bytes for data, so the 250-byte memo fills two blocks and puts
    // 78 bytes in the third.
    for (int b = 1; b <= 3; ++b) {
      TOVDBBlockHeader k;
      std::memcpy(&k, blb.data() + 512 + 104 * (b - 1), 18);
      EXPECT_EQ(+k.PriorBlock, b - 1);
      EXPECT_EQ(+k.NextBlock, b == 3 ? 0 : b + 1);
      EXPECT_EQ(+k.UsedBytes, b == 3 ? 250 - 2 * 86 : 86);
      if (b == 1) {
        EXPECT_EQ(+k.BlobChangeNumber, 1);  // the record's, set by the repair
      }
      joined += blb.substr(512 + 104 * static_cast<size_t>(b - 1) + 18, k.UsedBytes);
    }
    EXPECT_EQ(joined, memo);

    // Only old5 has a text-indexed column, and only its stop words are checked against the old
    // page chain.
    ExpectGeneratorTable(table, table == "old5");
    ExpectUpgradeBackups(table);

    // The order is part of the contract: data file, index file, BLOB file, then the repair. The
    // messages about invalid indexes and a record count of 0 belong to a successful upgrade,
    // because the conversion leaves both for the repair to rebuild. The block line counts the 4
    // old blocks, not the 3 new ones.
    const std::vector<std::string> expected = {
        "Upgrade of table " + table + " to version 4.00 started at",
        "Field name 'recordid' is a reserved field name and has been changed to '_recordid'",
        "Field definitions of " + table + " upgraded to latest table version 4.00",
        "2 records of " + table + " upgraded to latest table version 4.00",
        "Index definitions of " + table + " upgraded to latest table version 4.00",
        "BLOB header of " + table + " upgraded to latest table version 4.00",
        "4 BLOB blocks of " + table + " upgraded to latest table version 4.00",
        "Repair of table " + table + " started at",
        "Indexes do not match record data and are invalid, starting to fix indexes",
        "Invalid indexes fixed",
        "Invalid total record count of 0, error fixed",
        "Repair of table " + table + " completed at",
        "Upgrade of table " + table + " to version 4.00 completed at"};
    EXPECT_EQ(upgradeLog, expected);
    ASSERT_FALSE(steps_.empty());
    // The first step reports one of eight columns done: 12.5 percent, cut to 12.
    EXPECT_EQ(steps_.front(), "Upgrading field definitions for " + table + " 12");
    for (const char* step : {"Upgrading field definitions for ", "Upgrading records for ", "Upgrading index definitions for ",
                             "Upgrading BLOB blocks for "})
      EXPECT_NE(std::find(steps_.begin(), steps_.end(), step + table + " 100"), steps_.end()) << step;
  }
}

// Without BLOB columns the BLOB stage has to drop out entirely: no file, no backup and neither of
// the two BLOB lines in the log.
TEST_F(CursorUpgradeTest, AVersionFiveTableWithoutBlobColumnsGetsNoBlobFile) {
  Copy("old5plain");
  Cursor("old5plain")->UpgradeTable(false, false);
  EXPECT_FALSE(fs::exists(Path("old5plain.blb")));
  EXPECT_FALSE(fs::exists(Path("old5plain.bup")));
  const std::vector<std::string> expected = {
      "Upgrade of table old5plain to version 4.00 started at",
      "Field name 'recordid' is a reserved field name and has been changed to '_recordid'",
      "Field definitions of old5plain upgraded to latest table version 4.00",
      "2 records of old5plain upgraded to latest table version 4.00",
      "Index definitions of old5plain upgraded to latest table version 4.00",
      "Repair of table old5plain started at",
      "Indexes do not match record data and are invalid, starting to fix indexes",
      "Invalid indexes fixed",
      "Invalid total record count of 0, error fixed",
      "Repair of table old5plain completed at",
      "Upgrade of table old5plain to version 4.00 completed at"};
  EXPECT_EQ(LogWithoutTimes(), expected);
  // The journal is the new table's, from the repair.
  EXPECT_EQ(Files(), (std::vector<std::string>{"old5plain.dat", "old5plain.dup", "old5plain.idx", "old5plain.iup",
                                               "old5plain.jnl"}));
}

TEST_F(CursorUpgradeTest, CurrentAndNewerTablesOnlyLogTheirAbortLines) {
  struct Case {
    uint8_t version;
    std::string line;
  };
  for (const Case& k : {Case{6, "people is already at the highest table version of 4.00, upgrade aborted"},
                        Case{7, "people is already at a higher table version then the current engine version, "
                                "upgrade aborted"}}) {
    SCOPED_TRACE(k.version);
    log_.clear();
    std::string dat = test::ReadFile(std::string(OV_CURSOR_FIXTURES) + "/people.dat");
    // Byte 8 holds the version in the header, so changing it alone turns the current-format
    // fixture into a table of a newer version.
    dat[8] = static_cast<char>(k.version);
    test::WriteFile(Path("people.dat"), dat);
    fs::copy_file(std::string(OV_CURSOR_FIXTURES) + "/people.idx", Path("people.idx"), fs::copy_options::overwrite_existing);
    Cursor("people")->UpgradeTable(false, false);
    // The log is compared as it is, since an abort line carries no time. The single line also
    // proves that no start line was written before the version was checked.
    EXPECT_EQ(log_, std::vector<std::string>{k.line});
    EXPECT_EQ(test::ReadFile(Path("people.dat")), dat);
    EXPECT_EQ(Files(), (std::vector<std::string>{"people.dat", "people.idx"}));
  }
}

// A damaged file must be found before the first file is replaced. That is why the test also
// demands an untouched data file when the damage is in the index or BLOB file, which are converted
// later.
TEST_F(CursorUpgradeTest, DamagedOldFilesGiveTheEnginesErrorAndStayAsTheyWere) {
  struct Case {
    const char* what;
    const char* table;
    const char* file;
    // Changes the bytes of the one file named above, after the undamaged table was copied.
    std::function<void(std::string&)> damage;
    uint16_t code;
  };
  const size_t desc = 127;  // column descriptions follow the old header
  // Examples of the damage: offset 70 leaves the Name column no room in a 73-byte record; 40
  // records are claimed where two are stored; link 3 leads a chain that starts at page 3 back to
  // its start; and BLOB links are byte positions in the old format, so 512 + 100 * 9 points past
  // the four 100-byte blocks.
  const std::vector<Case> cases = {
      {"column count beyond the file", "old3", ".dat", [](std::string& b) { PutAt<uint16_t>(b, 23, 700); },
       OVDB_HEADERCORRUPT},
      {"offset beyond the record", "old3", ".dat",
       [&](std::string& b) { PutAt<uint16_t>(b, desc + 768 * 2 + 90, 70); }, OVDB_HEADERCORRUPT},
      {"text length beyond its field", "old5", ".dat", [&](std::string& b) { b[desc + 768 + 2] = 31; },
       OVDB_HEADERCORRUPT},
      {"records beyond the file", "old5", ".dat", [](std::string& b) { PutAt<int32_t>(b, 13, 40); },
       OVDB_FILECORRUPT},
      {"looping page chain", "old5", ".idx", [](std::string& b) { PutAt<int32_t>(b, 2 * 4096 + 7, 3); },
       OVDB_INDEXCORRUPT},
      {"page beyond the file", "old5", ".idx", [](std::string& b) { PutAt<int32_t>(b, 3950, 9); },
       OVDB_INDEXCORRUPT},
      {"BLOB link beyond the file", "old3", ".blb", [](std::string& b) { PutAt<int32_t>(b, 512 + 4, 512 + 100 * 9); },
       OVDB_MEMOCORRUPT},
      {"BLOB used bytes beyond the block", "old3", ".blb", [](std::string& b) { PutAt<uint16_t>(b, 512 + 8, 90); },
       OVDB_MEMOCORRUPT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove(e.path());
    Copy(k.table);
    std::string bytes = test::ReadFile(Path(std::string(k.table) + k.file));
    k.damage(bytes);
    test::WriteFile(Path(std::string(k.table) + k.file), bytes);
    // Listed after the damage and before the upgrade, so an equal list afterwards means no backup
    // and no staged file was left behind.
    const std::vector<std::string> before = Files();
    EXPECT_EQ(ErrorOf([&] { Cursor(k.table)->UpgradeTable(false, false); }), k.code);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(test::ReadFile(Path(std::string(k.table) + k.file)), bytes);
    EXPECT_EQ(test::ReadFile(Path(std::string(k.table) + ".dat")),
              std::string(k.file) == ".dat" ? bytes : Original(std::string(k.table) + ".dat"));
  }
}

// Fails the N-th folder flush of the file layer.
class TFolderSyncFault final : public TOVDBFileSyncObserver {
 public:
  explicit TFolderSyncFault(int failing) : failing_(failing) { SetFileSyncObserver(this); }
  ~TFolderSyncFault() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override { ++syncs_; }
  bool FailDirectorySync(const std::string&) override { return syncs_ == failing_; }

 private:
  int failing_;
  int syncs_ = 0;
};

// A failing file leaves the files before it upgraded with their backups,
// itself and those after it old, and no staged file.
TEST_F(CursorUpgradeTest, AFailureWhileReplacingAFileLeavesTheEarlierOnesUpgraded) {
  struct Case {
    const char* what;
    int failingSync;      // 0: none
    int failingFile;      // -1: none
    uint16_t code;
    int upgraded;         // files 0 .. upgraded - 1 are at version 6
    std::vector<std::string> files;
  };
  // File numbers are 0 for .dat, 1 for .idx and 2 for .blb. In the last case .dup exists while
  // .dat is still old, which shows that the backup is made without taking the original away. No
  // case lists a journal, because the repair is not reached.
  const std::vector<Case> cases = {
      {"the BLOB file refused", 0, 2, OVDB_OSEACCES, 2,
       {"old3.blb", "old3.dat", "old3.dup", "old3.idx", "old3.iup"}},
      {"the folder flush after the data file's rename", 2, -1, OVDB_WRITEERR, 1,
       {"old3.blb", "old3.dat", "old3.dup", "old3.idx"}},
      {"the folder flush before the data file's rename", 1, -1, OVDB_WRITEERR, 0,
       {"old3.blb", "old3.dat", "old3.dup", "old3.idx"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename() != "ovdb.lck") fs::remove(e.path());
    Copy("old3");
    auto c = Cursor("old3");
    // The hook runs before the file with the given number is swapped in, so an error raised for
    // file 2 finds .dat and .idx already replaced and no .bup yet.
    c->BeforeUpgradeSwap = [&](int file) {
      if (file == k.failingFile) GetEngineManager()->RaiseError(OVDB_OSEACCES, "old3.blb");
    };
    // Created after the files are copied and the cursor is set up, so its count begins with the
    // upgrade. It is destroyed before the cursor and so does not disturb the cursor's own cleanup.
    TFolderSyncFault fault(k.failingSync);
    EXPECT_EQ(ErrorOf([&] { c->UpgradeTable(false, false); }), k.code);
    EXPECT_EQ(Files(), k.files);
    const char* const exts[] = {".dat", ".idx", ".blb"};
    for (int file = 0; file < 3; ++file) {
      const std::string now = test::ReadFile(Path(std::string("old3") + exts[file]));
      if (file < k.upgraded) {
        // The version byte is at offset 8 in all three file headers, so one check serves every
        // extension.
        EXPECT_EQ(now[8], 6) << exts[file];
      } else {
        EXPECT_EQ(now, Original(std::string("old3") + exts[file])) << exts[file];
      }
    }
    if (fs::exists(Path("old3.dup"))) {
      EXPECT_EQ(test::ReadFile(Path("old3.dup")), Original("old3.dat"));
    }
  }
}

// Enciphered area by area with the engine's current table encryption, an
// upgraded encrypted table must hold the bytes of the plain table's upgrade.
TEST_F(CursorUpgradeTest, EncryptedOldTablesBecomeCurrentEncryptedTables) {
  TOVDBPassword secret(nullptr);
  secret.SetPassword("secret");
  // Differs from the real password only in case, to show that the stored check is case-sensitive.
  TOVDBPassword otherCase(nullptr);
  otherCase.SetPassword("Secret");
  // Returns nothing because ASSERT_LE may only be used in a void function. The range is checked
  // before the bytes are deciphered in place.
  auto decrypt = [&](std::string& bytes, size_t at, size_t size) {
    ASSERT_LE(at + size, bytes.size());
    engine_.DecryptBuffer(secret.KeyContext(), bytes.data() + at, static_cast<int64_t>(size));
  };
  // Areas in front, then units of one size to the end.
  auto decryptFile = [&](std::string bytes, std::vector<size_t> areas, size_t unit) {
    size_t at = areas.front();
    for (size_t k = 1; k < areas.size(); ++k) {
      decrypt(bytes, at, areas[k]);
      at += areas[k];
    }
    EXPECT_EQ((bytes.size() - at) % unit, 0u);
    for (; at < bytes.size(); at += unit) decrypt(bytes, at, unit);
    return bytes;
  };
  for (const std::string plain : {"old3", "old5"}) {
    const std::string table = plain + "enc";
    SCOPED_TRACE(table);
    log_.clear();
    Copy(plain);
    Cursor(plain)->UpgradeTable(false, false);
    std::vector<std::string> expectedLog = LogWithoutTimes();
    // The new name contains the old one, so the search resumes behind the inserted text. Starting
    // again at the same place would find "old3" inside "old3enc" without end.
    for (std::string& line : expectedLog)
      for (size_t at = line.find(plain); at != std::string::npos; at = line.find(plain, at + table.size()))
        line.replace(at, plain.size(), table);
    log_.clear();
    steps_.clear();
    Copy(table);
    // The password reaches the engine only through the session's handler, which the upgrade asks
    // when it needs one.
    db_->Files().handlerAnswers = {"secret"};
    Cursor(table)->UpgradeTable(false, false);
    EXPECT_EQ(LogWithoutTimes(), expectedLog);

    const std::string data = test::ReadFile(Path(table + ".dat"));
    const std::string plainData = test::ReadFile(Path(plain + ".dat"));
    TOVDBDataHeader h;
    std::memcpy(&h, data.data(), sizeof h);
    EXPECT_EQ(+h.Version, 6);
    EXPECT_EQ(+h.Encrypted, 1);
    EXPECT_TRUE(secret.MatchesCheck(h.PasswordCheck));
    EXPECT_FALSE(otherCase.MatchesCheck(h.PasswordCheck));
    EXPECT_EQ(ShortText(h.Description, 100), "Orders of version " + plain.substr(3));
    ASSERT_EQ(data.size(), plainData.size());
    EXPECT_EQ(data.find("Alice"), std::string::npos);
    // The 512-byte data header is left out of this comparison because it differs by design, for
    // instance in the Encrypted flag and the password check. The index and BLOB headers are
    // enciphered as well and are compared whole.
    EXPECT_EQ(decryptFile(data, {512, 768u * h.FieldCount}, h.RecordSize).substr(512), plainData.substr(512));
    const std::string index = test::ReadFile(Path(table + ".idx"));
    const std::string plainIndex = test::ReadFile(Path(plain + ".idx"));
    ASSERT_EQ(index.size(), plainIndex.size());
    EXPECT_EQ(decryptFile(index, {0, 512, 768u * 32}, h.IndexPageSize), plainIndex);
    const std::string blob = test::ReadFile(Path(table + ".blb"));
    const std::string plainBlob = test::ReadFile(Path(plain + ".blb"));
    ASSERT_EQ(blob.size(), plainBlob.size());
    EXPECT_EQ(decryptFile(blob, {0, 512}, h.BlobBlockSize), plainBlob);
    ExpectUpgradeBackups(table);
    // With the password in the session: the generator's values.
    ExpectGeneratorTable(table, plain == "old5");
    // A session without it is refused, as for any encrypted table.
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    EXPECT_EQ(ErrorOf([&] { Cursor(table)->Open(); }), OVDB_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(ErrorOf([&] { Cursor(table)->GetDataHeader(); }), OVDB_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(db_->Files().passwordRequests, 2);
    for (const std::vector<std::string>* lines : {&log_, &steps_})
      for (const std::string& line : *lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(CursorUpgradeTest, AnEncryptedOldTableWithoutItsPasswordIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
  };
  const Case cases[] = {{"none given", {}}, {"a wrong one", {"wrong"}}, {"the right one in another case", {"Secret"}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_.clear();
    // Renewed in each round so that neither a password nor the request count carries over from the
    // previous case.
    db_ = std::make_unique<TTestCursorDatabase>(tmp_.path());
    Copy("old3enc");
    db_->Files().handlerAnswers = k.answers;
    EXPECT_EQ(ErrorOf([&] { Cursor("old3enc")->UpgradeTable(false, false); }), OVDB_NOTSUFFTABLERIGHTS);
    // A wrong answer leads to another question, and the refusal comes when the handler has no more
    // answers: one request for an empty list, two for a single wrong answer.
    EXPECT_EQ(db_->Files().passwordRequests, static_cast<int>(k.answers.size()) + 1);
    EXPECT_EQ(Files(), (std::vector<std::string>{"old3enc.blb", "old3enc.dat", "old3enc.idx"}));
    for (const char* ext : {".dat", ".idx", ".blb"})
      EXPECT_EQ(test::ReadFile(Path(std::string("old3enc") + ext)), Original(std::string("old3enc") + ext)) << ext;
    // Searching for "ecret" finds the password in either case.
    for (const std::string& line : log_) EXPECT_EQ(line.find("ecret"), std::string::npos) << line;
  }
}

TEST_F(CursorUpgradeTest, GetDataHeaderOfAClosedEncryptedOldTableNeedsItsPassword) {
  Copy("old3enc");
  db_->Files().handlerAnswers = {"wrong"};
  EXPECT_EQ(ErrorOf([&] { Cursor("old3enc")->GetDataHeader(); }), OVDB_NOTSUFFTABLERIGHTS);
  db_->Files().handlerAnswers = {"secret"};
  const TOVDBDataHeader h = Cursor("old3enc")->GetDataHeader();
  EXPECT_EQ(+h.Encrypted, 1);
  EXPECT_EQ(ShortText(h.Description, 100), "Orders of version 3");
  // A matching password adds 1 if its text is right and 100 otherwise. A total of 1 therefore
  // means that exactly one password in the session fits the header and that it is the right one.
  int matching = 0;
  for (const TOVDBPassword* p : db_->Files().Passwords())
    if (p->MatchesCheck(h.PasswordCheck)) matching += p->SameText("secret") ? 1 : 100;
  EXPECT_EQ(matching, 1);
  EXPECT_EQ(Files(), (std::vector<std::string>{"old3enc.blb", "old3enc.dat", "old3enc.idx"}));
}

// An in-memory database gets old tables from a restored backup, whose files
// are written as stored.
TEST_F(CursorUpgradeTest, AnOldTableOfAnInMemoryDatabaseIsUpgradedInMemory) {
  // Replaces the folder-based database of SetUp. The temporary folder stays in use only to prove
  // that nothing reaches the disk.
  db_ = std::make_unique<TTestCursorDatabase>("Memory");
  const std::string dir = db_->Files().Directory();
  // Builds an unopened file object. InMemory has to be set before it is opened, created or asked
  // for existence, since it selects where the name is looked up.
  auto file = [&](const std::string& name) {
    auto f = std::make_unique<TOVDBEngineFile>();
    f->InMemory = true;
    f->FileName = dir + name;
    return f;
  };
  auto read = [&](const std::string& name) {
    auto f = file(name);
    f->Open();
    std::string bytes(static_cast<size_t>(f->GetFileSize()), '\0');
    f->ReadAt(0, bytes.data(), static_cast<int32_t>(bytes.size()), false);
    f->Close();
    return bytes;
  };
  for (const char* ext : {".dat", ".idx", ".blb"}) {
    auto f = file(std::string("old3") + ext);
    f->CreateFile();
    const std::string bytes = Original(std::string("old3") + ext);
    f->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    f->Close();
  }
  Cursor("old3")->UpgradeTable(false, false);
  for (const char* ext : {".dat", ".idx", ".blb"}) EXPECT_EQ(read(std::string("old3") + ext)[8], 6) << ext;
  EXPECT_EQ(read("old3.dup"), Original("old3.dat"));
  EXPECT_EQ(read("old3.iup"), Original("old3.idx"));
  EXPECT_EQ(read("old3.bup"), Original("old3.blb"));
  // Each new file is staged under its name plus .swp before it replaces the old one, and none of
  // these may remain after success.
  for (const char* staged : {"old3.dat.swp", "old3.idx.swp", "old3.blb.swp"}) EXPECT_FALSE(file(staged)->Exists()) << staged;
  EXPECT_TRUE(Files().empty());  // nothing on disk
  ExpectGeneratorTable("old3", false);
}

// Reading the header must not upgrade anything. The version is reported as 6 because the facts are
// handed out in the current header form, while sizes stay those of the old file: record size 73
// here against 120 after an upgrade.
TEST_F(CursorUpgradeTest, GetDataHeaderOfAClosedOldTableReportsItsFacts) {
  Copy("old3");
  auto c = Cursor("old3");
  const TOVDBDataHeader h = c->GetDataHeader();
  EXPECT_EQ(+h.Version, 6);
  EXPECT_EQ(+h.RecordSize, 73);       // as stored
  EXPECT_EQ(+h.BlobBlockSize, 100);   // as stored
  EXPECT_EQ(+h.FieldCount, 8);
  EXPECT_EQ(+h.BlobFieldCount, 1);
  EXPECT_EQ(+h.NextRecordNumber, 3);
  EXPECT_EQ(+h.LastRecordID, 2);
  EXPECT_EQ(+h.LastAutoIncValue, 2);
  EXPECT_EQ(+h.IndexPageSize, 4096);
  EXPECT_EQ(+h.Encrypted, 0);
  EXPECT_EQ(+h.LastUpdated, 45000.5);
  EXPECT_EQ(c->GetUserMinorVersion(), 4);
  EXPECT_EQ(c->GetUserMajorVersion(), 3);
  EXPECT_EQ(c->GetTableDescription(), "Orders of version 3");
  EXPECT_EQ(Files(), (std::vector<std::string>{"old3.blb", "old3.dat", "old3.idx"}));
}

// Old default texts were written in a local format, and the upgrade turns them into forms that do
// not depend on it. The same text can thus give two results: "3/4/2021" is March 4 under the first
// settings and April 3 under the second.
TEST(UpgradeDefaultTextTest, OldTextsUnderTwoLocalFormats) {
  platform::TFormatSettings us;  // M/d/yyyy, '.'
  platform::TFormatSettings de;
  de.DateSeparator = '.';
  de.DecimalSeparator = ',';
  de.ThousandSeparator = '.';
  de.ShortDateFormat = "dd.MM.yyyy";
  de.ShortTimeFormat = "HH:mm";
  de.LongTimeFormat = "HH:mm:ss";
  struct Case {
    const char* text;
    uint8_t type;
    const char* us;
    const char* de;
  };
  // A text that cannot be read as its type is returned unchanged, such as February 31 or "1,5"
  // where the comma is not the decimal separator. The words for the current date and time are
  // replaced only in date and time columns, so "DATE" stays in a string column. A timestamp
  // default may hold a date or a time alone, and the missing half is not added.
  const Case cases[] = {
      {"date", FIELD_DATE, "CURRENT_DATE", "CURRENT_DATE"},
      {"TIME", FIELD_TIME, "CURRENT_TIME", "CURRENT_TIME"},
      {"Now", FIELD_TIMESTAMP, "CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"},
      {"DATE", FIELD_TIMESTAMP, "CURRENT_DATE", "CURRENT_DATE"},
      {"TIME", FIELD_TIMESTAMP, "CURRENT_TIME", "CURRENT_TIME"},
      // Either reader takes "/", "-" and "."; the locale gives the order.
      {"3/4/2021", FIELD_DATE, "2021-03-04", "2021-04-03"},
      {"04.03.2021", FIELD_DATE, "2021-04-03", "2021-03-04"},
      {"13:05:10", FIELD_TIME, "13:05:10", "13:05:10"},
      {"3/4/2021 13:05:10", FIELD_TIMESTAMP, "2021-03-04 13:05:10", "2021-04-03 13:05:10"},
      {"04.03.2021", FIELD_TIMESTAMP, "2021-04-03", "2021-03-04"},
      {"7:30", FIELD_TIMESTAMP, "07:30", "07:30"},
      {"31.02.2021", FIELD_DATE, "31.02.2021", "31.02.2021"},
      {"1,5", FIELD_FLOAT, "1,5", "1.5"},
      {"2.25", FIELD_FLOAT, "2.25", "2.25"},
      {"12,34", FIELD_BCD, "12,34", "12.34"},
      {"abc", FIELD_DATE, "abc", "abc"},
      {"", FIELD_DATE, "", ""},
      {"DATE", FIELD_STRING, "DATE", "DATE"},
      {"1,5", FIELD_INTEGER, "1,5", "1,5"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(UpgradeDefaultText(k.text, k.type, us), k.us) << k.text << " " << int(k.type);
    EXPECT_EQ(UpgradeDefaultText(k.text, k.type, de), k.de) << k.text << " " << int(k.type);
  }
}

}  // namespace
}  // namespace ov::dbengine
