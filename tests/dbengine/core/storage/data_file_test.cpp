// The data file against fixtures that a script wrote from the file layouts:
// header, descriptions and records read and written byte for byte, record
// slots, locks, header checks and their findings, damaged files.
#include "dbengine/core/storage/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "platform/format.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::Column;
using test::ErrorOf;

// Returns the raw bytes of a file in the fixture directory, whose path comes in as the macro
// OV_TABLE_FIXTURES. Fixtures are only read here; a test that changes one works on the copy that
// Install puts in the temporary directory.
std::string Fixture(const std::string& name) { return test::ReadFile(std::string(OV_TABLE_FIXTURES) + "/" + name); }

// Reads four bytes in the machine's own byte order. The copy through memcpy matters because file
// fields sit at odd places, such as the value at 26 in a record. There is no range check, so the
// caller must make sure that at + 4 lies within the bytes.
int32_t Int32At(const std::string& bytes, size_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// directory and its own settings, table and cursor stubs. Data files are locals of the test bodies
// and are therefore gone before these members are destroyed.
class DataFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name = "orders.dat") const { return tmp_ / name; }
  // The fixture, changed by Patch, as orders.dat.
  void Install(const std::function<void(std::string&)>& patch = nullptr) {
    std::string bytes = Fixture("orders.dat");
    if (patch) patch(bytes);
    test::WriteFile(Path(), bytes);
  }
  // The name has to be set before Open. Errors are not caught here, so tests that expect a refusal
  // wrap the call in ErrorOf.
  void Open(TOVDBDataFile& f) {
    f.FileName = Path();
    f.Open();
  }
  // Copies record n out of its buffer and gives the buffer back, so the result stays valid after
  // the file is closed or the buffer is reused. Records count from 1. A failed read leaves as an
  // exception, which the truncation test relies on.
  std::string RecordBytes(TOVDBDataFile& f, int32_t n) {
    TOVDBBuffer* b = nullptr;
    EXPECT_TRUE(f.GetBuffer(nullptr, 0, b, kDirectionNone, false, n));
    std::string out(reinterpret_cast<const char*>(b->Data()), static_cast<size_t>(b->DataSize()));
    f.ReleaseBuffer(b);
    return out;
  }

  // Declared first, so it is constructed before the other members and destroyed after them. A test
  // that wants other cache limits changes Settings here before it creates its file.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  test::TTestTable table_;
  test::TTestCursor cursor_;
};

TEST_F(DataFileTest, ReadsTheFixtureAsItsLayoutSays) {
  Install();
  const std::string bytes = Fixture("orders.dat");
  TOVDBDataFile f(&table_);
  Open(f);
  EXPECT_EQ(f.FieldCount(), 4);
  EXPECT_EQ(f.BlobFieldCount(), 1);
  // The unary plus hands the macro a promoted copy of the value. EXPECT_EQ takes its arguments by
  // reference, and a reference cannot bind to a packed member.
  EXPECT_EQ(+f.Header().RecordSize, 72);
  // Three slots but two live records: the buffer count includes the deleted slot, the record count
  // does not.
  EXPECT_EQ(f.BufferCount(), 3);
  EXPECT_EQ(f.RecordCount(), 2);
  EXPECT_EQ(f.LastRecordID(), 3);
  EXPECT_EQ(f.BlobBlockSize(), 512);
  EXPECT_EQ(f.IndexPageSize(), 1024);
  EXPECT_EQ(f.Description(), "Orders of the day");
  EXPECT_DOUBLE_EQ(f.LastUpdated(), 45000.25);
  EXPECT_EQ(f.UserMajorVersion(), 3);
  EXPECT_EQ(f.UserMinorVersion(), 1);
  EXPECT_EQ(f.FirstBufferOffset(), 512 + 4 * 768);

  // Names are matched without regard to case: the column is stored as "Amount".
  const TOVDBFieldInfo* amount = f.FieldByName("AMOUNT");
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(amount->Position, 3);
  EXPECT_EQ(amount->DataType, FIELD_FLOAT);
  EXPECT_EQ(+amount->Offset, 52);
  EXPECT_EQ(ShortText(amount->MinValue, 100), "0");
  EXPECT_EQ(ShortText(amount->DefaultValue, 100), "1.5");
  EXPECT_EQ(f.FieldByName("Note")->Compression, 6);
  EXPECT_EQ(f.FieldByNumber(1)->Required, 1);
  // The record's own ID and hash can be looked up by name like columns, but they have no place
  // among the four real ones: the position is -1, while FieldByName still gives a description with
  // offset and size.
  EXPECT_EQ(f.FieldPosition("recordid"), -1);
  EXPECT_EQ(+f.FieldByName("recordid")->Offset, kRecordIdOffset);
  EXPECT_EQ(+f.FieldByName("RECORDHASH")->StoredSize, 16);
  EXPECT_EQ(f.FieldByName("missing"), nullptr);

  for (int32_t n = 1; n <= 3; ++n) {
    // Records start at 3584, which is 512 for the header plus four descriptions of 768. Record 3
    // therefore begins at 3584 + 2 * 72 = 3728.
    const std::string record = RecordBytes(f, n);
    EXPECT_EQ(test::FirstDifference(record, bytes.substr(3584 + (n - 1) * 72, 72)), -1) << "record " << n;
  }
  // The hash of the fixture's records is the one the layout defines.
  const std::string live = RecordBytes(f, 1);
  // With true, the bytes of the BLOB column count as zero, and this is the form stored in the
  // record head. With false they are hashed as they stand, so the result must differ.
  const auto hash = f.RecordHash(reinterpret_cast<const uint8_t*>(live.data()), true);
  EXPECT_EQ(std::memcmp(hash.data(), live.data() + kRecordHashOffset, 16), 0);
  EXPECT_NE(f.RecordHash(reinterpret_cast<const uint8_t*>(live.data()), false), hash);
  EXPECT_NO_THROW(f.VerifyHeader());
}

// Takes the columns and records out of the fixture, builds a second file from them through the
// writing calls, and compares the two files. A layout mistake that reading and writing share would
// pass a plain round trip, but not a comparison with bytes written by a separate script.
TEST_F(DataFileTest, WritesTheFixtureByteForByte) {
  const std::string fixture = Fixture("orders.dat");
  std::vector<TOVDBFieldInfo> fields(4);
  std::vector<std::string> records;
  {
    Install();
    TOVDBDataFile source(&table_);
    Open(source);
    // Positions count from 1 and the vector from 0. The descriptions are copied by value because
    // the source file object ends with this block.
    for (int p = 1; p <= 4; ++p) fields[p - 1] = *source.FieldByPosition(p);
    for (int32_t n = 1; n <= 3; ++n) records.push_back(RecordBytes(source, n));
  }
  TOVDBDataFile f(&table_);
  f.FileName = Path("copy.dat");
  f.CreateFile();
  const uint8_t noCheck[16] = {};
  f.SetHeaderInfo(0, 3, 0, 512, 1024, "Orders of the day", noCheck, false, 1);
  f.SetDescriptors(fields);
  f.ResetCache();
  EXPECT_EQ(+f.Header().RecordSize, 72);
  for (const std::string& r : records) {
    TOVDBBuffer* b = nullptr;
    // Asking for the number just past the last slot appends a new one, so the three records land
    // in slots 1 to 3 in order.
    ASSERT_TRUE(f.GetBuffer(nullptr, 0, b, kDirectionNone, false, f.BufferCount() + 1));
    b->SetData(r.data());
    f.ReleaseBuffer(b);
  }
  // Puts the header counters where the fixture has them: slot 2 heads the chain of deleted
  // records, 3 is the last ID given out, and two records are live. Copying the record bytes alone
  // does not set these.
  f.SetNextFreeRecord(2);
  f.SetLastRecordID(3);
  f.SetRecordCount(2);
  f.NextBlobChangeNumber();
  EXPECT_TRUE(f.WriteHeader(true));
  EXPECT_TRUE(f.WriteDescriptors());
  EXPECT_FALSE(f.WriteDescriptors()) << "written only when changed";
  f.FlushWrites();
  f.Close();

  const std::string written = test::ReadFile(Path("copy.dat"));
  ASSERT_EQ(written.size(), fixture.size());
  // Everything but the write time matches; a fresh file's first write gives change count 1.
  EXPECT_EQ(test::FirstDifference(written.substr(0, 63), fixture.substr(0, 63)), -1);
  EXPECT_EQ(test::FirstDifference(written.substr(71), fixture.substr(71)), -1);
  EXPECT_EQ(Int32At(written, 0), 1);
  double stored;
  std::memcpy(&stored, written.data() + 63, 8);
  EXPECT_NEAR(stored + 693594, platform::Now(), 60.0 / 86400) << "local time of the write, less 693594";
}

// A string column takes its size plus two bytes, and the record is the 25-byte head plus all
// columns, rounded up to a multiple of eight. Size 29 gives 25 + 31 = 56 and stays; one character
// more gives 57 and becomes 64.
TEST_F(DataFileTest, RecordSizesRoundUpToEight) {
  struct Case {
    std::vector<uint16_t> stringSizes;  // FIELD_STRING columns: stored size + 1 each
    int32_t recordSize;
  } cases[] = {
      {{29}, 56},      // 25 + 31 bytes
      {{30}, 64},      // 25 + 32 bytes
      {{3, 3}, 40},    // 25 + 5 + 5
  };
  for (const Case& c : cases) {
    TOVDBDataFile f(&table_);
    f.FileName = Path("sizes.dat");
    f.CreateFile();
    std::vector<TOVDBFieldInfo> fields;
    uint16_t offset = kRecordFieldsOffset;
    for (size_t i = 0; i < c.stringSizes.size(); ++i) {
      fields.push_back(Column(static_cast<uint16_t>(i + 1), "C", FIELD_STRING, c.stringSizes[i], offset));
      // StoredSize leaves out the one byte in front of each value, hence the + 1. For size 3 it is
      // 4, so the second column starts at 25 + 4 + 1 = 30.
      offset = static_cast<uint16_t>(offset + fields.back().StoredSize + 1);
    }
    f.SetDescriptors(fields);
    EXPECT_EQ(+f.Header().RecordSize, c.recordSize);
  }
  TOVDBDataFile f(&table_);
  f.FileName = Path("big.dat");
  f.CreateFile();
  // Each column takes 514 bytes, so 130 of them come to 66820 and the record is refused. The
  // copies share one number and offset, as only the total matters here.
  std::vector<TOVDBFieldInfo> wide(130, Column(1, "W", FIELD_STRING, 512, 25));
  EXPECT_EQ(ErrorOf([&] { f.SetDescriptors(wide); }), OVDB_RECTOOBIG);
  std::vector<TOVDBFieldInfo> blobs(257, Column(1, "B", FIELD_BLOB, 0, 25));
  EXPECT_EQ(ErrorOf([&] { f.SetDescriptors(blobs); }), OVDB_BLOBLIMIT);
}

// The hash covers the bytes past the record head; asked to, it counts the
// bytes of BLOB and hidden columns as zero and nothing else.
TEST_F(DataFileTest, TheRecordHashCoversTheColumnsWithBlobAndHiddenBytesAsZero) {
  struct Case {
    const char* what;
    bool blob, hidden, zeroing;
    bool zeroed;  // the middle column's bytes count as zero
  } cases[] = {
      {"plain columns", false, false, true, false},
      {"a BLOB column, kept", true, false, false, false},
      {"a BLOB column, zeroed", true, false, true, true},
      {"a hidden column, zeroed", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOVDBDataFile f(&table_);
    f.FileName = Path("hash.dat");
    f.CreateFile();
    std::vector<TOVDBFieldInfo> fields{Column(1, "A", FIELD_STRING, 9, kRecordFieldsOffset)};
    // Gives the offset right after the last column added so far, so it must be called before the
    // next one is pushed. Column A takes 9 + 2 bytes, which puts M at 25 + 11 = 36.
    const auto next = [&] { return static_cast<uint16_t>(fields.back().Offset + fields.back().StoredSize + 1); };
    fields.push_back(Column(2, "M", c.blob ? FIELD_BLOB : FIELD_INTEGER, 0, next()));
    fields.back().Hidden = c.hidden;
    fields.push_back(Column(3, "Z", FIELD_STRING, 5, next()));
    f.SetDescriptors(fields);
    const int32_t size = f.Header().RecordSize;
    std::vector<uint8_t> record(static_cast<size_t>(size));
    // The pattern leaves no zero byte in the middle column, so zeroing it does change the hash.
    // Byte 36, for example, is 36 * 7 + 1 = 253.
    for (int32_t i = 0; i < size; ++i) record[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    // The expected input runs to the end of the record, so the padding that rounds the size up to
    // eight is hashed too.
    std::vector<uint8_t> hashed(record.begin() + kRecordFieldsOffset, record.end());
    if (c.zeroed) {
      const size_t from = fields[1].Offset - kRecordFieldsOffset;
      // The byte in front of the value is zeroed along with it, hence StoredSize + 1 bytes. In
      // this record they begin at 36 - 25 = 11 of the hashed part.
      std::fill_n(hashed.begin() + static_cast<std::ptrdiff_t>(from), fields[1].StoredSize + 1, 0);
    }
    EXPECT_EQ(f.RecordHash(record.data(), c.zeroing), Md5OfBuffer(hashed.data(), hashed.size()));
    // The record head (status, link, hash, ID) is not hashed.
    std::vector<uint8_t> head = record;
    std::fill_n(head.begin(), kRecordFieldsOffset, 0xEE);
    EXPECT_EQ(f.RecordHash(head.data(), c.zeroing), f.RecordHash(record.data(), c.zeroing));
    f.Close();
  }
}

// Whatever changes the column descriptions takes a stamp no file had before;
// reading them keeps it (a cursor's index keys are built from the columns
// again only when it moved).
TEST_F(DataFileTest, EveryChangeOfTheColumnsTakesANewStamp) {
  Install();
  TOVDBDataFile f(&table_);
  TOVDBDataFile other(&table_);
  EXPECT_NE(f.FieldsStamp(), other.FieldsStamp());
  // Holds every stamp met so far, including that of the second file. A step that changes the
  // columns must give a stamp outside this set, which is stricter than merely differing from the
  // one before.
  std::set<uint64_t> seen = {other.FieldsStamp()};
  const std::vector<TOVDBFieldInfo> columns = {Column(1, "ID", FIELD_INTEGER, 0, 25)};
  struct TStep {
    const char* What;
    std::function<void()> Do;
    bool Changes;
  };
  // The steps run in order on the same file object, and each needs the state left by the one
  // before: the update needs an open file, and "created" needs the old one closed. Moving a step
  // can break those after it.
  const std::vector<TStep> steps = {
      {"opened", [&] { Open(f); }, true},
      {"read", [&] { f.FieldByNumber(1); f.FieldByPosition(-1); }, false},
      {"a column updated", [&] { TOVDBFieldDescriptor d = *f.FieldByPosition(1); d.Name[1] = 'X'; f.UpdateDescriptor(1, d); }, true},
      {"written", [&] { f.WriteDescriptors(); }, false},
      {"repaired", [&] { f.CheckHeader(&cursor_, false); }, true},
      {"closed", [&] { f.Close(); }, true},
      {"opened again", [&] { Open(f); }, true},
      {"the columns set", [&] { f.SetDescriptors(columns); }, true},
      {"a remote header", [&] { f.ReadRemoteHeader(f.GetHeader(), columns); }, true},
      {"closed again", [&] { f.Close(); }, true},
      {"created", [&] { f.FileName = Path("new.dat"); f.CreateFile(); }, true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const uint64_t before = f.FieldsStamp();
    seen.insert(before);
    step.Do();
    if (step.Changes) {
      EXPECT_FALSE(seen.count(f.FieldsStamp()));
    } else {
      EXPECT_EQ(f.FieldsStamp(), before);
    }
  }
}

TEST_F(DataFileTest, DeletedRecordsAreReusedLastInFirstOut) {
  TOVDBDataFile f(&table_);
  f.FileName = Path("slots.dat");
  f.CreateFile();
  f.SetDescriptors({Column(1, "ID", FIELD_INTEGER, 0, 25)});
  f.ResetCache();
  TOVDBBuffer* r = nullptr;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(f.AllocateRecord(&cursor_, r));
    f.ReleaseBuffer(r);
  }
  EXPECT_EQ(f.BufferCount(), 8);
  // Slot 7 is freed first and 3 second, so 3 heads the chain and leads on to 7. Allocation then
  // gives 3, 7 and, with the chain used up, the new slot 9.
  for (int32_t n : {7, 3}) {
    ASSERT_TRUE(f.GetBuffer(&cursor_, 0, r, 0, false, n));
    f.FreeRecord(*r, false);
    f.ReleaseBuffer(r);
  }
  std::vector<int32_t> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.AllocateRecord(&cursor_, r));
    got.push_back(r->BufferNumber);
    // A slot in use links to its own number. While it is free, the link carries the chain instead,
    // so allocation has to reset it.
    EXPECT_EQ(Int32At(std::string(reinterpret_cast<const char*>(r->Data()), 8), kRecordLink), r->BufferNumber);
    r->Data()[kRecordStatus] = 0;  // the cursor writes a live record
    f.ReleaseBuffer(r);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{3, 7, 9}));
  EXPECT_EQ(f.FirstFreeOrNextRecord(), 10);

  // A chain head that is a live record is damage, not a free slot.
  f.SetNextFreeRecord(2);
  EXPECT_EQ(ErrorOf([&] { f.AllocateRecord(&cursor_, r); }), OVDB_FILECORRUPT);
  // Only nine slots exist, so a chain head of 50 points outside the file and is refused just like
  // a live one.
  f.SetNextFreeRecord(50);
  EXPECT_EQ(ErrorOf([&] { f.AllocateRecord(&cursor_, r); }), OVDB_FILECORRUPT);
  // In maintenance mode a deleted record is not chained.
  f.SetNextFreeRecord(0);
  ASSERT_TRUE(f.GetBuffer(&cursor_, 0, r, 0, false, 5));
  f.FreeRecord(*r, true);
  EXPECT_EQ(r->Data()[kRecordStatus], kRecordDeleted);
  f.ReleaseBuffer(r);
  // Were slot 5 chained, this would give 5. The chain is still empty, so the answer is the slot
  // after the ninth.
  EXPECT_EQ(f.FirstFreeOrNextRecord(), 10);
}

// NewRecordID only previews the next ID, NextRecordID also stores it, and NoteRecordID raises the
// stored value but never lowers it: 5 followed by 4 stays 5. After the largest 32-bit value the
// count starts again at 1, not at zero or a negative number.
TEST_F(DataFileTest, RecordIdsCountOnAndWrap) {
  TOVDBDataFile f(&table_);
  f.FileName = Path("ids.dat");
  f.CreateFile();
  EXPECT_EQ(f.NewRecordID(), 1);
  EXPECT_EQ(f.LastRecordID(), 0) << "a new record's id is not stored";
  f.NoteRecordID(5);
  f.NoteRecordID(4);
  EXPECT_EQ(f.LastRecordID(), 5);
  f.SetLastRecordID(2147483647);
  EXPECT_EQ(f.NextRecordID(), 1);
  EXPECT_EQ(f.LastRecordID(), 1);
}

TEST_F(DataFileTest, OpeningRefusesHeadersOutsideTheLayout) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> patch;
    uint16_t code;
  } cases[] = {
      {"version 5", [](std::string& b) { b[8] = 5; }, OVDB_OLDVERSION},
      {"version 9", [](std::string& b) { b[8] = 9; }, OVDB_BADSIGNATURE},
      {"another signature", [](std::string& b) { b[9] ^= 1; }, OVDB_BADSIGNATURE},
      {"1025 fields", [](std::string& b) { b[47] = 0x01; b[48] = 0x04; }, OVDB_HEADERCORRUPT},
      {"no fields", [](std::string& b) { b[47] = 0; b[48] = 0; }, OVDB_HEADERCORRUPT},
      {"record size not a multiple of 8", [](std::string& b) { b[45] = 70; }, OVDB_HEADERCORRUPT},
      {"a column beyond the record", [](std::string& b) { b[512 + 768 * 3 + 172] = 70; }, OVDB_HEADERCORRUPT},
      {"cut inside the descriptions", [](std::string& b) { b.resize(2000); }, OVDB_READERR},
      {"cut inside the header", [](std::string& b) { b.resize(300); }, OVDB_READERR},
      {"encrypted without a password", [](std::string& b) { b[172] = 1; }, OVDB_NOTSUFFTABLERIGHTS},
  };
  for (const Case& c : cases) {
    Install(c.patch);
    TOVDBDataFile f(&table_);
    f.FileName = Path();
    std::string text;
    EXPECT_EQ(ErrorOf([&] { f.Open(); }, &text), c.code) << c.what;
    EXPECT_FALSE(f.Opened()) << c.what;
    // After a refusal the object must still agree with itself: the number of columns it gives is
    // the one in the header it holds.
    EXPECT_EQ(f.FieldCount(), +f.Header().FieldCount);
    if (c.code == OVDB_HEADERCORRUPT) {
      EXPECT_EQ(text, "Header information corrupt in the table 'orders'");
    }
  }
  // The in-memory flag at byte 197 is ignored when read.
  Install([](std::string& b) { b[197] = 1; });
  TOVDBDataFile f(&table_);
  Open(f);
  // Ignoring the flag must not mark the header as changed, or merely opening a table would cause a
  // write.
  EXPECT_FALSE(f.HeaderChanged());
}

TEST_F(DataFileTest, TruncatedFilesGiveTheirErrorsAndTheRepairCutsTheRest) {
  Install([](std::string& b) { b.append(10, 'x'); });
  TOVDBDataFile f(&table_);
  Open(f);
  // Open accepts the ten stray bytes, since it does not compare the file length with the records.
  // VerifyHeader does, and throws.
  EXPECT_EQ(ErrorOf([&] { f.VerifyHeader(); }), OVDB_HEADERCORRUPT);
  EXPECT_FALSE(f.CheckHeader(&cursor_, true));
  EXPECT_EQ(cursor_.lines, std::vector<std::string>{"Physical records not aligned on even record size boundaries"});
  cursor_.lines.clear();
  // Passing false repairs as well as reports. The result is still false, because it tells whether
  // anything was found, not whether the file is good now; only the next check returns true.
  EXPECT_FALSE(f.CheckHeader(&cursor_, false));
  EXPECT_EQ(cursor_.lines,
            std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed"});
  // The file had 3810 bytes: 3584 before the records, three records of 72, and ten left over. Only
  // the ten are cut.
  EXPECT_EQ(f.GetFileSize(), 3800);
  cursor_.lines.clear();
  EXPECT_TRUE(f.CheckHeader(&cursor_, true));
  EXPECT_TRUE(cursor_.lines.empty());
  f.Close();

  // Records missing at the end: the header claims three, the file holds two.
  Install([](std::string& b) { b.resize(b.size() - 72); });
  TOVDBDataFile g(&table_);
  Open(g);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { RecordBytes(g, 3); }, &text), OVDB_READERR);
  EXPECT_EQ(text, "Error reading from the table or backup file 'orders'");
  EXPECT_EQ(ErrorOf([&] { g.VerifyHeader(); }), OVDB_HEADERCORRUPT);
  EXPECT_FALSE(g.CheckHeader(&cursor_, true));
  EXPECT_EQ(cursor_.lines.back(), "Physical record count not correct");
}

TEST_F(DataFileTest, HeaderFindingsHaveTheirExactLines) {
  Install([](std::string& b) {
    // Start of the nth description, counted from 1. Within it the patches use 0 for the number, 2
    // for the name with its length byte, 166 for the size, 168 for the decimals, 172 for the
    // offset and 378 for the default value.
    auto d = [&](int n) { return 512 + 768 * (n - 1); };
    b[d(1) + 2] = 0;                                   // ID: blank name
    std::memcpy(&b[d(2) + 2], "\x04" "9abc", 5);       // "9abc": bad first character
    b[d(2) + 166] = 0x58;                              // size 600 (0x258)
    b[d(2) + 167] = 0x02;
    b[d(3) + 168] = 2;                                 // decimals on a float
    std::memcpy(&b[d(3) + 378], "\x03" "abc", 4);      // default not a float
    b[d(4) + 172] = 99;                                // wrong offset
    b[d(4) + 0] = 7;                                   // wrong field number
    b[49] = 2;                                         // BLOB count
  });
  TOVDBDataFile f(&table_);
  f.FileName = Path();
  EXPECT_EQ(ErrorOf([&] { f.Open(); }), OVDB_HEADERCORRUPT) << "a column beyond the record";
  // Lets Open accept a header it would otherwise refuse, so that CheckHeader can get at the
  // damage.
  f.RepairOpen = true;
  f.Open();
  EXPECT_FALSE(f.CheckHeader(&cursor_, true));
  // Repairing column 2's size moves every later column: their offsets follow.
  const std::vector<std::string> report = {
      "Invalid field name (blank) for field # 1 in table header",
      "Invalid field name (first character) for field 9abc in table header",
      "Invalid field length for field 9abc in table header (600)",
      "Invalid default value for field Amount in table header",
      "Invalid field decimals for field Amount in table header",
      "Invalid field offset for field Amount in table header",
      "Invalid field offset for field Note in table header",
      "Invalid field number for field Note in table header",
      "Invalid physical record length in table header",
      "Physical records not aligned on even record size boundaries",
      "Physical record count not correct",
      "Invalid next free record pointer",
      "Invalid BLOB field count in table header",
  };
  EXPECT_EQ(cursor_.lines, report);
  EXPECT_EQ(FieldName(*f.FieldByPosition(1)), "") << "a report changes nothing";

  cursor_.lines.clear();
  EXPECT_FALSE(f.CheckHeader(&cursor_, false));
  ASSERT_EQ(cursor_.lines.size(), report.size());
  EXPECT_EQ(cursor_.lines[0], report[0] + ", error fixed");
  EXPECT_EQ(cursor_.lines[2], "Invalid field length for field 9abc in table header (600), error fixed");
  EXPECT_EQ(FieldName(*f.FieldByPosition(1)), "Repaired_Fld1");
  EXPECT_EQ(FieldName(*f.FieldByPosition(2)), "_9abc");
  EXPECT_EQ(+f.FieldByPosition(2)->Size, 512);
  EXPECT_EQ(ShortText(f.FieldByPosition(3)->DefaultValue, 100), "");
  EXPECT_EQ(+f.FieldByPosition(3)->Decimals, 0);
  EXPECT_EQ(+f.FieldByPosition(4)->FieldNumber, 4);
  // The head, ID at 5 bytes, the string cut to 512 at 514 and the float at 9 give 553.
  EXPECT_EQ(+f.FieldByPosition(4)->Offset, 25 + 5 + 514 + 9);
  EXPECT_EQ(+f.Header().BlobFieldCount, 1);
  EXPECT_EQ(+f.Header().NextFreeRecord, 0);
  EXPECT_TRUE(f.HeaderChanged());
  EXPECT_TRUE(f.DescriptorsChanged());
  // The records no longer fit the new geometry and were cut; what is left passes.
  EXPECT_EQ(f.GetFileSize(), 3584);
  cursor_.lines.clear();
  EXPECT_TRUE(f.CheckHeader(&cursor_, true));
  EXPECT_TRUE(cursor_.lines.empty()) << cursor_.lines.front();
}

TEST_F(DataFileTest, DuplicateAndOverlongNamesAndTypeZero) {
  Install([](std::string& b) {
    auto d = [&](int n) { return 512 + 768 * (n - 1); };
    std::memcpy(&b[d(3) + 2], "\x04" "name", 5);  // same as column 2 ("Name"), ignoring case
    b[d(4) + 2] = 70;                              // a length byte above 60
    b[d(1) + 164] = 0;                             // ID: no type
  });
  TOVDBDataFile f(&table_);
  Open(f);
  f.CheckHeader(&cursor_, false);
  // True when some line begins with the prefix; rfind with position 0 looks only at the start. The
  // match is case-sensitive, which keeps the lines for "Name" and "name" apart.
  auto logged = [&](const std::string& prefix) {
    for (const std::string& line : cursor_.lines)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_EQ(cursor_.lines.front(),
            "Invalid field data type (Unknown) for field ID in table header, error cannot be fixed");
  EXPECT_TRUE(logged("Invalid field name (duplicate) for field Name in table header, error fixed"));
  EXPECT_FALSE(logged("Invalid field name (duplicate) for field name")) << "once renamed it is no duplicate";
  // The earlier of the two columns is renamed, by putting its position in front. Column 3 keeps
  // "name" and no longer clashes when its turn comes.
  EXPECT_EQ(FieldName(*f.FieldByPosition(2)), "2Name");
  EXPECT_TRUE(logged("Invalid field name (too long) for field Note"));
  EXPECT_EQ(FieldName(*f.FieldByPosition(4)).size(), 60u);
}

// Both objects live in one process and still shut each other out, so the locks must belong to each
// open file. Classic POSIX record locks belong to the process and would let the second object
// through.
TEST_F(DataFileTest, RecordTableAndSemaphoreLocks) {
  Install();
  TOVDBDataFile a(&table_), b(&table_);
  Open(a);
  Open(b);
  EXPECT_TRUE(a.LockRecordByte(5));
  EXPECT_FALSE(b.LockRecordByte(5));
  EXPECT_TRUE(b.LockRecordByte(6));
  EXPECT_FALSE(b.LockTableRange()) << "the table range meets every record byte";
  EXPECT_TRUE(a.LockSemaphoreByte(1));
  EXPECT_FALSE(b.LockSemaphoreByte(1));
  EXPECT_TRUE(b.LockSemaphoreByte(1024));
  EXPECT_TRUE(a.UnlockRecordByte(5));
  EXPECT_TRUE(b.UnlockRecordByte(6));
  // The range can be taken only now that neither object holds a record byte. While b has it, a
  // cannot lock even a record number far beyond the records in the file.
  EXPECT_TRUE(b.LockTableRange());
  EXPECT_FALSE(a.LockRecordByte(1000000000));
  EXPECT_TRUE(a.LockSemaphoreByte(2)) << "semaphores lie below the table range";
  EXPECT_TRUE(b.UnlockTableRange());
}

TEST_F(DataFileTest, EncryptedTablesKeepOnlyTheHeaderPlain) {
  std::vector<TOVDBFieldInfo> fields = {Column(1, "ID", FIELD_INTEGER, 0, 25),
                                        Column(2, "Name", FIELD_STRING, 20, 30)};
  // The digest goes into the header with the encrypted flag. A later open checks the passwords it
  // is offered against it.
  const dbengine::TOVDBDigest check = table_.UsePassword("secret");
  {
    TOVDBDataFile f(&table_);
    f.FileName = Path("secret.dat");
    f.CreateFile();
    f.SetHeaderInfo(0, 0, 0, 0, 1024, "", check.data(), true, 0);
    f.SetDescriptors(fields);
    f.ResetCache();
    TOVDBBuffer* r = nullptr;
    ASSERT_TRUE(f.AllocateRecord(nullptr, r));
    // Name starts at 30, and the byte there comes before the value, so the text begins at 31.
    std::memcpy(r->Data() + 31, "Plain Name", 10);
    f.ReleaseBuffer(r);
    f.WriteHeader(true);
    f.WriteDescriptors();
    f.FlushWrites();
  }
  const std::string bytes = test::ReadFile(Path("secret.dat"));
  EXPECT_EQ(bytes[8], 6) << "the header is plain";
  EXPECT_EQ(bytes.find("Name"), std::string::npos) << "descriptions and records are enciphered";
  EXPECT_EQ(bytes.find("Plain Name"), std::string::npos);

  test::TTestTable other;
  TOVDBDataFile locked(&other);
  locked.FileName = Path("secret.dat");
  EXPECT_EQ(ErrorOf([&] { locked.Open(); }), OVDB_NOTSUFFTABLERIGHTS);
  // The passwords are tried in turn and a wrong one does not end the search. The object that was
  // refused above can be opened again.
  other.passwords = {"wrong", "secret"};
  locked.Open();
  EXPECT_EQ(FieldName(*locked.FieldByPosition(2)), "Name");
  TOVDBBuffer* r = nullptr;
  ASSERT_TRUE(locked.GetBuffer(nullptr, 0, r, 0, false, 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Data()) + 31, 10), "Plain Name");
  locked.ReleaseBuffer(r);
}

TEST_F(DataFileTest, EmptyFileCutsBackToTheDescriptions) {
  Install();
  TOVDBDataFile f(&table_);
  Open(f);
  f.EmptyFile();
  EXPECT_EQ(f.GetFileSize(), 3584);
  EXPECT_EQ(f.BufferCount(), 0);
  EXPECT_EQ(f.RecordCount(), 0);
  EXPECT_EQ(f.FirstFreeOrNextRecord(), 1);
  EXPECT_TRUE(f.HeaderChanged());
  // The table is told that it was written, apart from the file's own changed header.
  EXPECT_TRUE(table_.written);
}

// A shared table outside a transaction: appending far more records than the
// cache holds keeps the cache within its buffers and dirty reserve, and every
// record reads back after a flush and a reopen.
TEST_F(DataFileTest, AppendingToASharedTableKeepsTheCacheBounded) {
  constexpr int32_t kRecords = 5000;
  // The limit is in bytes. One integer column makes 25 + 5 = 30, rounded up to 32, so 2048 bytes
  // hold 64 buffers. It is set before the file is created, so that ResetCache works with it.
  engine_.Settings.MaxTableDataBufferSize = 64 * 32;  // 64 buffers of 32-byte records
  int32_t bound = 0, peak = 0;
  {
    TOVDBDataFile f(&table_);
    f.FileName = Path("many.dat");
    f.CreateFile();
    f.SetDescriptors({Column(1, "N", FIELD_INTEGER, 0, 25)});
    f.WriteDescriptors();
    f.ResetCache();
    ASSERT_EQ(f.MaxBuffers(), 64);
    bound = f.MaxBuffers() + f.DirtyReserve();
    // Makes sure the test means something: 5000 records must be more than fifty times the bound,
    // or an unbounded cache might go unnoticed.
    ASSERT_LT(bound * 50, kRecords);
    for (int32_t i = 1; i <= kRecords; ++i) {
      TOVDBBuffer* r = nullptr;
      ASSERT_TRUE(f.AllocateRecord(&cursor_, r));
      r->Data()[kRecordStatus] = 0;
      r->Data()[25] = 1;
      std::memcpy(r->Data() + 26, &i, 4);
      // Each buffer is released before the next is allocated, so the cache is free to write it out
      // and reuse it. The peak is taken after every release, as a count at the end could miss
      // growth in between.
      f.ReleaseBuffer(r);
      peak = std::max(peak, f.CachedCount());
    }
    f.FlushWrites();
    // The header carries the number of slots, so without this write the reopened file would not
    // know of the 5000 records.
    f.WriteHeader(true);
    f.Close();
  }
  EXPECT_LE(peak, bound);
  TOVDBDataFile g(&table_);
  g.FileName = Path("many.dat");
  g.Open();
  ASSERT_EQ(g.BufferCount(), kRecords);
  for (int32_t i = 1; i <= kRecords; ++i) {
    const std::string bytes = RecordBytes(g, i);
    ASSERT_EQ(Int32At(bytes, kRecordLink), i);
    ASSERT_EQ(Int32At(bytes, 26), i);
  }
}

TEST_F(DataFileTest, FullTablesRefuseToGrow) {
  // Byte 29 holds the number of the next new slot and byte 25 the head of the free chain. The
  // chain must be emptied as well, or allocation would reuse the deleted slot 2 and never reach
  // the limit. The file itself stays small, which Open accepts.
  Install([](std::string& b) {
    const int32_t next = MaxTableRecords + 1, none = 0;
    std::memcpy(&b[29], &next, 4);
    std::memcpy(&b[25], &none, 4);
  });
  TOVDBDataFile f(&table_);
  Open(f);
  TOVDBBuffer* r = nullptr;
  std::string text;
  EXPECT_EQ(ErrorOf([&] { f.AllocateRecord(nullptr, r); }, &text), OVDB_TABLEFULL);
  EXPECT_EQ(text, "The table 'orders' is full and cannot contain any more data");
}

}  // namespace
}  // namespace ov::dbengine
