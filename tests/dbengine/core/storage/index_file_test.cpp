// The index file against the fixture that a script wrote from the layout:
// header and descriptions, what Open refuses, writing and enciphering, the
// index definitions with each of their errors, the header checks with their
// report and repair lines, and emptying the file.
#include "dbengine/core/storage/index_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/index_fixture.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

// The header takes 512 bytes and each description 768. The key length of index 1, at byte 61 of
// its description, is thus at 512 + 768 + 61 = 1341.
size_t DescriptorByte(int i, size_t at) { return 512 + 768 * static_cast<size_t>(i) + at; }

// Copied with memcpy because the fields patched here start at unaligned offsets such as 25 and 29.
void PutInt32(std::string& bytes, size_t at, int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// A name is a length byte followed by its characters. A shorter name leaves the tail of the old
// one behind it, and a name above 60 characters runs into the key length at byte 61.
void PutName(std::string& bytes, int i, const std::string& name) {
  bytes[DescriptorByte(i, 0)] = static_cast<char>(name.size());
  std::memcpy(bytes.data() + DescriptorByte(i, 1), name.data(), name.size());
}

// A description on the fixture's columns: 1 ID, 2 Name, 3 Amount, 4 Note
// (BLOB), with the key length of its fields.
TOVDBIndexDescriptor Index(const std::string& name, std::vector<int16_t> fields, bool unique = false) {
  TOVDBIndexDescriptor d{};
  SetIndexName(d, name);
  d.Unique = unique ? 1 : 0;
  d.KeyFieldCount = static_cast<uint8_t>(fields.size());
  // A key that need not be unique takes 4 bytes more: ByName on column 2 has 4 + 22 = 26, while a
  // unique key on column 1 has 5.
  int length = unique ? 0 : 4;
  // KeyFields has 128 places, so a list of 129 stores the first 128 but still states 129 as its
  // count. The limit tests rely on this.
  for (size_t j = 0; j < fields.size() && j < 128; ++j) {
    d.KeyFields[j] = fields[j];
    length += fields[j] == 2 ? 22 : fields[j] == kRecordHashField ? 17 : fields[j] == 1 || fields[j] == -1 ? 5 : 9;
  }
  d.KeyLength = static_cast<uint16_t>(length);
  return d;
}

// A test normally goes one of two ways: it installs the fixture file, patched or not, and opens it
// with OpenIndex, or it builds a new file with Create and opens that again through Aim.
class IndexFileTest : public test::TIndexFixture {
 protected:
  // A new file with the default primary index and the text index.
  void Create(TOVDBIndexFile& f, const std::string& name = "new.idx") {
    f.FileName = tmp_ / name;
    f.PageSize = test::kFixturePageSize;
    f.DataFile = &data_;
    f.CreateFile();
    // Deleting the primary index is what puts the default one in place, so a new file needs this
    // call before its index can be replaced by AddPrimaryIndex.
    f.DeleteIndex(0, true);
    f.SetIndexDescriptor(kTextIndex, DefaultTextIndex());
  }
  // Body on a plain table and on an enciphered one.
  static void PlainAndEnciphered(const std::function<void(test::TTestTable&, bool)>& body) {
    // Each round gets a new table, so the password and the written flag of one do not carry over
    // to the other.
    for (const bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted ? "enciphered" : "plain");
      test::TTestTable table;
      if (encrypted) table.UsePassword("pw");
      body(table, encrypted);
    }
  }
  // Create, with the primary index on ID and ByName.
  void CreateWithName(TOVDBIndexFile& f) {
    Create(f);
    f.AddPrimaryIndex(Index("", {1}, true));
    f.AddIndex(Index("ByName", {2}));
  }
  // Set to open the new file again.
  void Aim(TOVDBIndexFile& f) {
    // Page size and data file are set by the caller before Open; a wrong page size makes Open
    // raise OVDB_HEADERCORRUPT.
    f.FileName = tmp_ / "new.idx";
    f.PageSize = test::kFixturePageSize;
    f.DataFile = &data_;
  }
  // The cursor gathers lines over several checks, so they are cleared first and the result holds
  // this check's findings alone.
  std::vector<std::string> Report(TOVDBIndexFile& f, bool reportOnly) {
    cursor_.lines.clear();
    f.CheckHeader(&cursor_, reportOnly);
    return cursor_.lines;
  }
};

TEST_F(IndexFileTest, ReadsTheHeaderAndDescriptionsAsWritten) {
  TOVDBIndexFile f(&table_);
  OpenIndex(f);
  EXPECT_EQ(f.SecondaryIndexCount(), 5);
  EXPECT_EQ(f.BufferCount(), 11);
  EXPECT_EQ(f.FirstFreePage(), test::kPageFree);
  EXPECT_EQ(f.FirstFreeOrNextPage(), test::kPageFree);
  // Position in this list is the index number, with the primary index at 0. Later tests use these
  // roots to follow an index that changes its place.
  const int32_t roots[] = {1, 2, 3, 4, 5, 8};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(f.GetRootPage(i), roots[i]);
  EXPECT_EQ(f.GetRootPage(kTextIndex), 0);
  EXPECT_FALSE(f.HeaderChanged());
  EXPECT_FALSE(f.PrimaryIsDefault());
  // Names are compared without regard to case or surrounding blanks. The empty name stands for the
  // primary index, and the text index is not found by its name.
  EXPECT_TRUE(f.IndexExists(" bynamenostats "));
  EXPECT_TRUE(f.IndexExists(""));
  EXPECT_FALSE(f.IndexExists("Sys Text"));
  // The key length rule: one integer column is 5 bytes, 9 when not unique.
  EXPECT_EQ(+f.Descriptor(1).KeyLength, 5);
  EXPECT_EQ(f.ComputedKeyLength(f.Descriptor(1)), 5);
  // The unary plus makes an int copy. KeyLength starts at the odd offset 61, where EXPECT_EQ could
  // not bind a reference to it, and byte fields would print as characters.
  EXPECT_EQ(+f.Descriptor(2).KeyLength, 9);
  // The computed length covers the key fields alone. The stored 9 is these 5 bytes plus the 4 of
  // an index that is not unique.
  EXPECT_EQ(f.ComputedKeyLength(f.Descriptor(2)), 5);
  EXPECT_EQ(f.ComputedKeyLength(Index("X", {kRecordIdField, kRecordHashField, 2})), 5 + 17 + 22);
  // The table has no column 9, and one unknown column makes the whole length -1.
  EXPECT_EQ(f.ComputedKeyLength(Index("X", {9})), -1);
  EXPECT_EQ(IndexName(f.Descriptor(5)), "ByNameNoStats");
  EXPECT_EQ(+f.Descriptor(5).NoKeyStatistics, 1);
  const TOVDBIndexDescriptor& text = f.Descriptor(kTextIndex);
  EXPECT_EQ(IndexName(text), "Sys Text");
  EXPECT_EQ(+text.KeyLength, 68);
  EXPECT_EQ(+text.Compression, kCompressFull);
  EXPECT_EQ(+text.Unique, 0);
  f.VerifyHeader();
  EXPECT_TRUE(f.CheckHeader(&cursor_, true));
  EXPECT_TRUE(cursor_.lines.empty());
}

TEST_F(IndexFileTest, OpenRefusesWhatTheLayoutCannotHold) {
  struct TCase {
    const char* what;
    std::function<void(std::string&)> patch;
    uint16_t code;
    bool repairOpens;  // a repair open takes it, for CheckHeader to fix
  };
  // The first five patches are refused even by a repair open; the other five it accepts. The file
  // has 11 pages, so free page 12 is the first one outside. The bytes 0x90 and 1 form the key
  // length 400, above 1011 / 3 = 337. Index 2 needs a key length of 9 and gets 8.
  const TCase cases[] = {
      {"version 5", [](std::string& b) { b[8] = 5; }, OVDB_OLDVERSION, false},
      {"version 9", [](std::string& b) { b[8] = 9; }, OVDB_BADSIGNATURE, false},
      {"unknown signature", [](std::string& b) { b[9] ^= 1; }, OVDB_BADSIGNATURE, false},
      {"31 secondary indexes", [](std::string& b) { b[33] = 31; }, OVDB_HEADERCORRUPT, false},
      {"no page count", [](std::string& b) { PutInt32(b, 29, 0); }, OVDB_HEADERCORRUPT, false},
      {"free page outside the file", [](std::string& b) { PutInt32(b, 25, 12); }, OVDB_HEADERCORRUPT, true},
      {"key length above a third of the page", [](std::string& b) { b[DescriptorByte(1, 61)] = char(0x90); b[DescriptorByte(1, 62)] = 1; },
       OVDB_HEADERCORRUPT, true},
      {"129 key fields", [](std::string& b) { b[DescriptorByte(1, 130)] = char(129); }, OVDB_HEADERCORRUPT, true},
      {"compression 4", [](std::string& b) { b[DescriptorByte(1, 129)] = 4; }, OVDB_HEADERCORRUPT, true},
      {"key length not that of the fields", [](std::string& b) { b[DescriptorByte(2, 61)] = 8; }, OVDB_HEADERCORRUPT, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    InstallIndex(c.patch);
    TOVDBIndexFile f(&table_);
    EXPECT_EQ(ErrorOf([&] { OpenIndex(f); }), c.code);
    EXPECT_FALSE(f.Opened());
    // The same object is tried again, so a refused open has to leave it fit for another attempt.
    // ErrorOf gives 0 when nothing was raised.
    f.RepairOpen = true;
    EXPECT_EQ(ErrorOf([&] { OpenIndex(f); }), c.repairOpens ? 0 : c.code);
  }
  // Without a patch this puts the sound fixture back, so the error below comes from the page size
  // alone.
  InstallIndex();
  TOVDBIndexFile f(&table_);
  f.FileName = IndexPath();
  f.DataFile = &data_;
  f.PageSize = 512;
  EXPECT_EQ(ErrorOf([&] { f.Open(); }), OVDB_HEADERCORRUPT);
  f.PageSize = 32768;
  EXPECT_EQ(ErrorOf([&] { f.CreateFile(); }), OVDB_INDEXLIMIT);
}

TEST_F(IndexFileTest, AFileAtTheSizeLimitCannotGrow) {
  // Offset 29 holds the next page number. At the largest int32 there is no number for a further
  // page, so asking for one must raise and not wrap to a negative number.
  InstallIndex([](std::string& b) { PutInt32(b, 29, 0x7FFFFFFF); });
  TOVDBIndexFile f(&table_);
  OpenIndex(f);
  TOVDBBuffer* page = nullptr;
  EXPECT_EQ(ErrorOf([&] { f.GetBuffer(&cursor_, 0, page, kDirectionNone, false, 0x7FFFFFFF); }), OVDB_TABLEFULL);
}

TEST_F(IndexFileTest, WritesAndRereadsHeaderAndDescriptions) {
  PlainAndEnciphered([&](test::TTestTable& table, bool encrypted) {
    TOVDBIndexFile f(&table);
    CreateWithName(f);
    f.SetRootPage(1, 0);
    f.SetDataRootPage(kTextIndex, 0);
    EXPECT_TRUE(f.WriteHeader(true));
    EXPECT_TRUE(f.WriteDescriptors(false));
    // Passing false writes only when something changed. The call before has just written the
    // descriptions, so this one has nothing to do and returns false.
    EXPECT_FALSE(f.WriteDescriptors(false));
    EXPECT_TRUE(table.written);
    // A copy, taken after writing and before the file closes, to compare with the bytes on disk.
    const TOVDBIndexHeader header = f.GetHeader();
    f.Close();

    const std::string raw = test::ReadFile(tmp_ / "new.idx");
    // No page has been added, so the file ends where the first page would begin.
    ASSERT_EQ(raw.size(), static_cast<size_t>(kFirstPageOffset));
    std::string plainHeader(reinterpret_cast<const char*>(&header), 512);
    // The header is enciphered as a unit of its own 512 bytes, so enciphering the copy the same
    // way must give the bytes on disk.
    if (encrypted) table.Encrypt(plainHeader.data(), 512);
    EXPECT_EQ(raw.substr(0, 512), plainHeader);
    // One check for both tables: the index name is readable in the plain file and must not be
    // found in the enciphered one.
    EXPECT_EQ(raw.find("ByName") == std::string::npos, encrypted);

    TOVDBIndexFile g(&table);
    Aim(g);
    g.Open();
    EXPECT_EQ(+g.Header().ChangeCount, 1);
    EXPECT_EQ(g.SecondaryIndexCount(), 1);
    EXPECT_EQ(IndexName(g.Descriptor(1)), "ByName");
    EXPECT_EQ(+g.Descriptor(0).KeyFields[0], 1);
    EXPECT_EQ(+g.Descriptor(0).Unique, 1);
    EXPECT_EQ(IndexName(g.Descriptor(kTextIndex)), "Sys Text");
    // Page numbers start at 1, so a file without pages has 1 as its next number.
    EXPECT_EQ(+g.Header().NextPageNumber, 1);
    g.VerifyHeader();
  });
}

// A file cut short fails the open with 9217; a repair's open reads what is
// left and takes the rest as zero, down to a cipher block cut in two.
TEST_F(IndexFileTest, ARepairOpenReadsAFileCutShortAsFarAsItGoes) {
  PlainAndEnciphered([&](test::TTestTable& table, bool encrypted) {
    {
      TOVDBIndexFile f(&table);
      CreateWithName(f);
      // A third description in use, so that a cut can fall before, inside or behind a description
      // that has content.
      f.AddIndex(Index("ByAmount", {3}));
      f.WriteHeader(true);
      f.WriteDescriptors(true);
      f.Close();
    }
    const std::string whole = test::ReadFile(tmp_ / "new.idx");
    // Opened while the file is still whole. Its descriptions stay in memory as the expected bytes
    // while the file on disk is replaced by shorter ones.
    TOVDBIndexFile sound(&table);
    Aim(sound);
    sound.Open();
    struct TCase {
      size_t at;
      int kept;  // descriptions 0 to 2 read whole
    };
    // 1293 ends 13 bytes into ByName's description: one cipher block whole.
    for (const TCase c : {TCase{0, -1}, {39, -1}, {40, -1}, {512, -1}, {1280, 0}, {1293, 0}, {2816, 2}, {25087, 2}}) {
      SCOPED_TRACE(c.at);
      test::WriteFile(tmp_ / "new.idx", whole.substr(0, c.at));
      TOVDBIndexFile f(&table);
      Aim(f);
      EXPECT_EQ(ErrorOf([&] { f.Open(); }), OVDB_READERR);
      f.RepairOpen = true;
      // The next page number at 29 and the index count at 33 are within the first 40 bytes, which
      // are five whole cipher blocks. Below that even a repair has too little to work with.
      EXPECT_EQ(ErrorOf([&] { f.Open(); }), c.at < 40 ? OVDB_READERR : 0);
      if (!f.Opened()) continue;
      EXPECT_EQ(f.SecondaryIndexCount(), 2);
      EXPECT_EQ(+f.Header().NextPageNumber, 1);
      for (int i = 0; i <= 2; ++i) {
        const auto* got = reinterpret_cast<const uint8_t*>(&f.Descriptor(i));
        const auto* was = reinterpret_cast<const uint8_t*>(&sound.Descriptor(i));
        const size_t start = 512 + 768 * static_cast<size_t>(i);
        // Bytes of this description that are still in the file. For the cut at 1293, description 0
        // has all 768, description 1 has 1293 - 1280 = 13 and description 2 has none.
        size_t left = c.at > start ? std::min<size_t>(c.at - start, 768) : 0;
        // A cipher block of 8 bytes can be deciphered only as a whole, so 13 bytes left count as 8
        // and the other 5 must read as zero.
        if (encrypted) left -= left % 8;
        EXPECT_EQ(std::memcmp(got, was, left), 0) << i;
        EXPECT_EQ(std::vector<uint8_t>(got + left, got + 768), std::vector<uint8_t>(768 - left, 0)) << i;
        EXPECT_EQ(left == 768, i <= c.kept) << i;
      }
      // The name takes 9 bytes with its length byte, which needs two whole cipher blocks when
      // enciphered, hence 16. Of the cuts above, 25087 is the one that reaches this far.
      EXPECT_EQ(IndexName(f.Descriptor(kTextIndex)), c.at >= DescriptorByte(kTextIndex, 16) ? "Sys Text" : "");
      // Read again (as a verify does at its end) the same way.
      f.ReadHeader();
      f.ReadDescriptors();
      EXPECT_EQ(f.SecondaryIndexCount(), 2);
      EXPECT_EQ(IndexName(f.Descriptor(2)), c.kept >= 2 ? "ByAmount" : "");
    }
  });
}

TEST_F(IndexFileTest, IndexDefinitionsAndTheirErrors) {
  struct TCase {
    const char* what;
    std::function<void(TOVDBIndexFile&)> call;
    uint16_t code;
    const char* text;  // part of the message, when given
  };
  // Code 0 marks the one call that must succeed: the default primary index may be replaced, but
  // one that was defined may not. The loop to 31 fails on its last step, as 30 secondary indexes
  // fit. "byname " counts as a duplicate of "ByName", yet the message quotes it as given.
  const std::vector<TCase> cases = {
      {"a primary index on the default one", [](TOVDBIndexFile& f) { f.AddPrimaryIndex(Index("", {1})); }, 0, nullptr},
      {"a second primary index",
       [](TOVDBIndexFile& f) {
         f.AddPrimaryIndex(Index("", {1}));
         f.AddPrimaryIndex(Index("", {2}));
       },
       OVDB_PRIMARYKEYREDEFINE, "orders"},
      {"a primary index of 129 fields",
       [](TOVDBIndexFile& f) { f.AddPrimaryIndex(Index("", std::vector<int16_t>(129, 1))); }, OVDB_INDEXLIMIT,
       nullptr},
      {"a primary index on a BLOB", [](TOVDBIndexFile& f) { f.AddPrimaryIndex(Index("", {1, 4})); },
       OVDB_SEARCHCOLREQD, "'Note' specified for the index 'Primary'"},
      {"a 31st secondary index",
       [](TOVDBIndexFile& f) {
         for (int i = 1; i <= 31; ++i) f.AddIndex(Index("I" + std::to_string(i), {1}));
       },
       OVDB_INDEXLIMIT, nullptr},
      {"a secondary index of 129 fields",
       [](TOVDBIndexFile& f) { f.AddIndex(Index("Wide", std::vector<int16_t>(129, 2))); }, OVDB_INDEXLIMIT, nullptr},
      {"an empty name", [](TOVDBIndexFile& f) { f.AddIndex(Index("", {1})); }, OVDB_INDEXNAMEREQUIRED, nullptr},
      {"a blank name", [](TOVDBIndexFile& f) { f.AddIndex(Index("   ", {1})); }, OVDB_INDEXNAMEREQUIRED, nullptr},
      {"a name starting with a digit", [](TOVDBIndexFile& f) { f.AddIndex(Index("1st", {1})); },
       OVDB_INVALIDINDEXNAME, "'1st'"},
      {"a name a secondary index has",
       [](TOVDBIndexFile& f) {
         f.AddIndex(Index("ByName", {2}));
         f.AddIndex(Index("byname ", {1}));
       },
       OVDB_INDEXEXISTS, "'byname '"},
      {"a BLOB key field", [](TOVDBIndexFile& f) { f.AddIndex(Index("ByNote", {2, 4})); }, OVDB_SEARCHCOLREQD,
       "'Note' specified for the index 'ByNote'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each case, so that definitions made by one do not cause the error of the
    // next.
    TOVDBIndexFile f(&table_);
    Create(f);
    std::string text;
    EXPECT_EQ(ErrorOf([&] { c.call(f); }, &text), c.code);
    if (c.text) {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }

  // A secondary index goes behind the others with empty roots.
  TOVDBIndexFile f(&table_);
  Create(f);
  f.AddIndex(Index("A", {1}));
  // Given a root before the second index is added, to show that adding B leaves the pages of A
  // alone.
  f.SetRootPage(1, 7);
  f.AddIndex(Index("B", {2}));
  EXPECT_EQ(f.SecondaryIndexCount(), 2);
  EXPECT_EQ(IndexName(f.Descriptor(2)), "B");
  EXPECT_EQ(f.GetRootPage(1), 7);
  EXPECT_EQ(f.GetRootPage(2), 0);
  EXPECT_TRUE(f.DescriptorsChanged());
}

TEST_F(IndexFileTest, DeletingIndexTwoOfFourMovesThreeAndFourDownWithTheirRoots) {
  TOVDBIndexFile f(&table_);
  Create(f);
  f.AddPrimaryIndex(Index("", {1}));
  for (int i = 1; i <= 4; ++i) {
    // The fields run 2, 3, 1, 2. The formula stays within columns 1 to 3 because column 4 is a
    // BLOB, which AddIndex refuses as a key field.
    f.AddIndex(Index("I" + std::to_string(i), {static_cast<int16_t>(i % 3 + 1)}));
    // The two roots encode the index number, 30 and 31 for index 3, so a description that moved
    // without its pages would be noticed.
    f.SetRootPage(i, 10 * i);
    f.SetDataRootPage(i, 10 * i + 1);
  }
  f.DeleteIndex(2, true);
  EXPECT_EQ(f.SecondaryIndexCount(), 3);
  const char* names[] = {"I1", "I3", "I4"};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(IndexName(f.Descriptor(i)), names[i - 1]);
    // Maps the new place to the old one: 1 stays 1, 2 was 3 and 3 was 4, so the roots must read
    // 10, 30 and 40.
    const int old = i == 1 ? 1 : i + 1;
    EXPECT_EQ(f.GetRootPage(i), 10 * old);
    EXPECT_EQ(f.GetDataRootPage(i), 10 * old + 1);
  }
  // The place freed at the end must be cleared, or its old roots would pass to the next index
  // added there.
  EXPECT_EQ(f.GetRootPage(4), 0);
  EXPECT_EQ(f.GetDataRootPage(4), 0);
  EXPECT_EQ(+f.Descriptor(4).KeyFieldCount, 0);

  // Without remove the index stays, emptied.
  f.DeleteIndex(3, false);
  EXPECT_EQ(f.SecondaryIndexCount(), 3);
  EXPECT_EQ(IndexName(f.Descriptor(3)), "I4");
  EXPECT_EQ(f.GetRootPage(3), 0);
  // The primary index becomes the default one on RecordID.
  f.SetRootPage(0, 5);
  // Even with remove set, index 0 is replaced and not taken out, so the secondary indexes keep
  // their numbers.
  f.DeleteIndex(0, true);
  EXPECT_TRUE(f.PrimaryIsDefault());
  EXPECT_EQ(+f.Descriptor(0).KeyLength, 5);
  EXPECT_EQ(+f.Descriptor(0).Unique, 1);
  EXPECT_EQ(f.GetRootPage(0), 0);
  EXPECT_EQ(f.SecondaryIndexCount(), 3);
}

TEST_F(IndexFileTest, SetTakesTheWholeDefinitionAndUpdateOnlyNameAndFields) {
  TOVDBIndexFile f(&table_);
  Create(f);
  f.AddIndex(Index("A", {1}));
  f.SetRootPage(1, 9);
  TOVDBIndexDescriptor d = Index("B", {2, 3});
  d.KeyLength = 35;
  d.Compression = kCompressTrailing;
  d.CaseInsensitive = 1;
  d.NoKeyStatistics = 1;
  d.DescendingFields[1] = 1;
  // Set must not take over these two: both the reserved byte and the RemoveIndex mark have to be 0
  // in the stored description.
  d.Reserved0[0] = 7;
  d.RemoveIndex = 1;
  f.SetIndexDescriptor(1, d);
  // A reference into the file's own descriptions, so the checks after the update below see the new
  // values through it.
  const TOVDBIndexDescriptor& s = f.Descriptor(1);
  EXPECT_EQ(IndexName(s), "B");
  EXPECT_EQ(+s.KeyLength, 35);
  EXPECT_EQ(+s.Compression, kCompressTrailing);
  EXPECT_EQ(+s.CaseInsensitive, 1);
  EXPECT_EQ(+s.NoKeyStatistics, 1);
  EXPECT_EQ(+s.DescendingFields[1], 1);
  EXPECT_EQ(+s.Reserved0[0], 0);
  EXPECT_EQ(+s.RemoveIndex, 0);
  // A whole new definition makes the old pages meaningless, so the root is reset. The update
  // further down keeps root 9.
  EXPECT_EQ(f.GetRootPage(1), 0);

  f.SetRootPage(1, 9);
  TOVDBIndexDescriptor u = Index("C", {3});
  // A length and a compression that the update has to ignore: 35 and kCompressTrailing must remain
  // from the earlier definition. The descending flag does belong to the fields and is cleared.
  u.KeyLength = 99;
  u.Compression = kCompressNone;
  f.UpdateIndexDescriptor(1, u);
  EXPECT_EQ(IndexName(s), "C");
  EXPECT_EQ(+s.KeyFieldCount, 1);
  EXPECT_EQ(+s.KeyFields[0], 3);
  EXPECT_EQ(+s.DescendingFields[1], 0);
  EXPECT_EQ(+s.KeyLength, 35);
  EXPECT_EQ(+s.Compression, kCompressTrailing);
  EXPECT_EQ(f.GetRootPage(1), 9);

  const TOVDBIndexDescriptor p = DefaultPrimaryIndex();
  EXPECT_EQ(+p.KeyLength, 5);
  EXPECT_EQ(+p.KeyFields[0], kRecordIdField);
  EXPECT_EQ(+p.Unique, 1);
  const TOVDBIndexDescriptor t = DefaultTextIndex();
  EXPECT_EQ(IndexName(t), "Sys Text");
  EXPECT_EQ(+t.KeyLength, 68);
  EXPECT_EQ(+t.NoKeyStatistics, 1);
  EXPECT_EQ(+t.Unique, 0);
}

TEST_F(IndexFileTest, HeaderFindingsInReportAndRepairForm) {
  // Sixty-four characters, four more than the name has room for. The last four fall on bytes 61 to
  // 64 of the description, so 0x05 and 0 land on the key length and keep it at 5. The name is then
  // the one finding.
  const std::string longName = std::string(60, 'N') + "\x05" + std::string(1, '\0') + "XY";
  struct TCase {
    const char* what;
    std::function<void(std::string&)> patch;
    std::vector<std::string> lines;  // report form; the repair form adds the fix text
    std::vector<std::string> fixes;
  };
  const std::string fixed = ", error fixed";
  const std::string fieldOut = ", error fixed and field removed from index";
  // Root pages start at offset 34 and data root pages at 162 = 34 + 4 * 32, with 4 bytes for each
  // index. One patch may give several lines: an unknown field leaves no valid key field, which
  // makes the key size 0 and the field count of 1 wrong. The report names these follow-on errors
  // too, although it changes nothing.
  const std::vector<TCase> cases = {
      {"free page pointer", [](std::string& b) { PutInt32(b, 25, 12); }, {"Invalid free index page pointer"}, {fixed}},
      {"bad first character", [](std::string& b) { PutName(b, 1, "1Dup"); }, {"Invalid index name for index 1DUP"},
       {fixed}},
      {"name too long",
       [&](std::string& b) {
         PutName(b, 1, longName);
         b[DescriptorByte(1, 61)] = 5;
       },
       {"Invalid index name (too long) for index " + std::string(60, 'N') + "\x05" + std::string(1, '\0') + "XY"},
       {fixed}},
      {"duplicate name", [](std::string& b) { PutName(b, 2, "BYIDDUP"); }, {"Duplicate index name for index BYIDDUP"},
       {fixed}},
      {"named primary index", [](std::string& b) { PutName(b, 0, "P"); }, {"Invalid primary index definition"}, {fixed}},
      {"primary index without key", [](std::string& b) { b[DescriptorByte(0, 130)] = 0; },
       {"Invalid primary index definition"}, {fixed}},
      {"unknown key field",
       [](std::string& b) { b[DescriptorByte(1, 259)] = 9; },
       {"Invalid field number 9 in index ByIdDup", "Invalid key size of 0 for index ByIdDup",
        "Invalid key field count of 1 for index ByIdDup"},
       {fieldOut, ", error fixed and index removed", fixed}},
      {"BLOB key field", [](std::string& b) { b[DescriptorByte(1, 259)] = 4; },
       {"Invalid field number 4 in index ByIdDup", "Invalid key size of 0 for index ByIdDup",
        "Invalid key field count of 1 for index ByIdDup"},
       {fieldOut, ", error fixed and index removed", fixed}},
      {"stored key length", [](std::string& b) { b[DescriptorByte(1, 61)] = 6; },
       {"Invalid key size of 6 for index ByIdDup"}, {fixed}},
      {"key length out of range",
       [](std::string& b) {
         b[DescriptorByte(3, 130)] = 17;  // 17 name fields: 374 bytes, above 1011 / 3
         // Key fields are two bytes each from offset 259. Setting the low byte to 2 makes each of
         // them the name column, and 17 * 22 gives the 374 reported.
         for (int j = 0; j < 17; ++j) b[DescriptorByte(3, 259 + 2 * static_cast<size_t>(j))] = 2;
       },
       {"Invalid key size of 374 for index ByName"}, {", error fixed and index removed"}},
      {"root page", [](std::string& b) { PutInt32(b, 34 + 4 * 2, 12); },
       {"Invalid root page pointer for index ByIdTrail"}, {fixed}},
      {"data root page", [](std::string& b) { PutInt32(b, 162 + 4 * 3, 99); },
       {"Invalid data root page pointer for index ByName"}, {fixed}},
      {"text index definition", [](std::string& b) { PutName(b, kTextIndex, "Text"); },
       {"Invalid index definition for index Text"}, {fixed}},
      {"text index on an integer",
       [](std::string& b) {
         // Two fields, ID and Name. The integer column is not allowed here, and with it taken out
         // the stored count of 2 no longer fits.
         b[DescriptorByte(kTextIndex, 130)] = 2;
         b[DescriptorByte(kTextIndex, 259)] = 1;
         b[DescriptorByte(kTextIndex, 261)] = 2;
       },
       {"Invalid field type INTEGER in index Sys Text", "Invalid key field count of 2 for index Sys Text"},
       {fieldOut, fixed}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    InstallIndex(c.patch);
    TOVDBIndexFile f(&table_);
    // Several of these patches would stop a normal open before the header could be checked.
    f.RepairOpen = true;
    OpenIndex(f);
    // VerifyHeader raises on a bad header, while CheckHeader collects its findings as lines and
    // returns whether there were none.
    EXPECT_EQ(ErrorOf([&] { f.VerifyHeader(); }), OVDB_HEADERCORRUPT);
    EXPECT_EQ(Report(f, true), c.lines);
    // The report before must have repaired nothing, so a second one still fails.
    EXPECT_FALSE(f.CheckHeader(&cursor_, true));
    std::vector<std::string> repaired;
    // Lines and fixes are paired by position, so every case needs as many fixes as lines.
    for (size_t i = 0; i < c.lines.size(); ++i) repaired.push_back(c.lines[i] + c.fixes[i]);
    EXPECT_EQ(Report(f, false), repaired);
    // Repaired, the header passes.
    EXPECT_TRUE(f.DescriptorsChanged());
    EXPECT_TRUE(f.HeaderChanged());
    f.VerifyHeader();
    EXPECT_TRUE(f.CheckHeader(&cursor_, true));
  }
}

// Whatever changes the index descriptions takes a stamp no file had before;
// reading or writing them keeps it (a cursor's loaded indexes are built
// again only when it moved).
TEST_F(IndexFileTest, EveryChangeOfTheDescriptionsTakesANewStamp) {
  const std::string golden = Golden();
  // The reply is the header, descriptions 0 to 5 and then directly the text index, without the
  // unused places between them: 512 + 7 * 768 = 5888 bytes.
  std::string reply = golden.substr(0, 512);
  for (int i = 0; i <= 5; ++i) reply += golden.substr(DescriptorByte(i, 0), 768);
  reply += golden.substr(DescriptorByte(kTextIndex, 0), 768);
  InstallIndex();
  TOVDBIndexFile f(&table_);
  TOVDBIndexFile other(&table_);
  EXPECT_NE(f.DescriptorStamp(), other.DescriptorStamp());
  // Starts with the stamp of another file object, since stamps must differ between files and not
  // just within one.
  std::set<uint64_t> seen = {other.DescriptorStamp()};
  struct TStep {
    const char* What;
    std::function<void()> Do;
    bool Changes;
  };
  // The steps build on each other. A primary index can be added only after the reset before it.
  // The update leaves index 1 with a stored key length of 26 although its new field calls for 9,
  // which gives the repair something to fix.
  const std::vector<TStep> steps = {
      {"opened", [&] { OpenIndex(f); }, true},
      {"read", [&] { f.Descriptor(1); f.IndexExists("ByName"); f.KeyColumn(1); }, false},
      {"added", [&] { f.AddIndex(Index("ByOther", {1})); }, true},
      {"set", [&] { f.SetIndexDescriptor(1, Index("B", {2})); }, true},
      {"updated", [&] { f.UpdateIndexDescriptor(1, Index("C", {1})); }, true},
      {"written", [&] { f.WriteDescriptors(true); }, false},
      {"a secondary one removed", [&] { f.DeleteIndex(2, true); }, true},
      {"the primary one reset", [&] { f.DeleteIndex(0, false); }, true},
      {"a primary one added", [&] { f.AddPrimaryIndex(Index("", {1}, true)); }, true},
      {"repaired", [&] { f.CheckHeader(&cursor_, false); }, true},
      {"closed", [&] { f.Close(); }, true},
      {"a remote header", [&] { f.ReadRemoteHeader(test::Bytes(reply), reply.size()); }, true},
      {"created",
       [&] {
         Aim(f);
         f.FileName = tmp_ / "other.idx";
         f.CreateFile();
       },
       true},
      {"descriptions read", [&] { f.WriteDescriptors(true); f.ReadDescriptors(); }, true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const uint64_t before = f.DescriptorStamp();
    // The stamp goes into the set before the step runs, so a change is compared with every earlier
    // stamp and a return to an old value would fail.
    seen.insert(before);
    step.Do();
    if (step.Changes) {
      EXPECT_FALSE(seen.count(f.DescriptorStamp()));
    } else {
      EXPECT_EQ(f.DescriptorStamp(), before);
    }
  }
}

TEST_F(IndexFileTest, RepairsRenameRemoveAndReset) {
  // Opens the patched fixture for repair and leaves f open with the repaired descriptions in
  // memory, where the blocks below read them.
  auto repaired = [&](const std::function<void(std::string&)>& patch, TOVDBIndexFile& f) {
    InstallIndex(patch);
    f.RepairOpen = true;
    OpenIndex(f);
    f.CheckHeader(&cursor_, false);
  };
  {
    TOVDBIndexFile f(&table_);
    repaired([](std::string& b) { PutName(b, 2, "BYIDDUP"); }, f);
    // Of two indexes with the same name, the one with the lower number is renamed with an
    // underscore and the later one keeps its name.
    EXPECT_EQ(IndexName(f.Descriptor(1)), "_ByIdDup");
    EXPECT_EQ(IndexName(f.Descriptor(2)), "BYIDDUP");
  }
  {
    // Index 1 goes, those above it move down with their roots.
    TOVDBIndexFile f(&table_);
    repaired([](std::string& b) { b[DescriptorByte(1, 259)] = 9; }, f);
    EXPECT_EQ(f.SecondaryIndexCount(), 4);
    EXPECT_EQ(IndexName(f.Descriptor(1)), "ByIdTrail");
    // ByIdTrail was index 2 with root 3. It is now index 1 and must still have that root.
    EXPECT_EQ(f.GetRootPage(1), 3);
  }
  {
    TOVDBIndexFile f(&table_);
    repaired([](std::string& b) { b[DescriptorByte(0, 130)] = 0; }, f);
    EXPECT_TRUE(f.PrimaryIsDefault());
  }
  {
    TOVDBIndexFile f(&table_);
    repaired([](std::string& b) { b[DescriptorByte(1, 61)] = 6; }, f);
    // The stored length is worked out again from the fields: 5 for one integer column of a unique
    // index.
    EXPECT_EQ(+f.Descriptor(1).KeyLength, 5);
  }
}

TEST_F(IndexFileTest, EmptyingCutsBackToTheFirstPageAndKeepsTheDescriptions) {
  TOVDBIndexFile f(&table_);
  OpenIndex(f);
  f.EmptyFile();
  EXPECT_EQ(test::ReadFile(IndexPath()).size(), static_cast<size_t>(kFirstPageOffset));
  EXPECT_EQ(f.BufferCount(), 0);
  EXPECT_EQ(f.FirstFreePage(), 0);
  EXPECT_EQ(+f.Header().ChangeCount, 0);
  // Covers every place, the text index included: a root left behind would point to a page that was
  // cut off.
  for (int i = 0; i < kIndexCount; ++i) EXPECT_EQ(f.GetRootPage(i), 0);
  // The header stays marked as changed after the file was emptied, so the values checked above
  // still count as something to write.
  EXPECT_TRUE(f.HeaderChanged());
  EXPECT_EQ(f.SecondaryIndexCount(), 5);
  EXPECT_EQ(IndexName(f.Descriptor(3)), "ByName");
}

TEST_F(IndexFileTest, RemoteHeaderTakesTheDescriptionsInUse) {
  const std::string golden = Golden();
  std::string reply = golden.substr(0, 512);
  for (int i = 0; i <= 5; ++i) reply += golden.substr(DescriptorByte(i, 0), 768);
  reply += golden.substr(DescriptorByte(kTextIndex, 0), 768);
  TOVDBIndexFile f(&table_);
  // No file is opened here, so the page size must be set before the header is taken in.
  f.PageSize = test::kFixturePageSize;
  // One byte short is refused by the result and not by an error, and the object must still accept
  // the full reply afterwards.
  EXPECT_FALSE(f.ReadRemoteHeader(test::Bytes(reply), reply.size() - 1));
  ASSERT_TRUE(f.ReadRemoteHeader(test::Bytes(reply), reply.size()));
  EXPECT_EQ(f.SecondaryIndexCount(), 5);
  EXPECT_EQ(IndexName(f.Descriptor(4)), "ByAmount");
  // In the reply the text index comes right behind description 5, yet it has to end up in its own
  // fixed place.
  EXPECT_EQ(IndexName(f.Descriptor(kTextIndex)), "Sys Text");
  EXPECT_EQ(f.GetRootPage(5), 8);
}

}  // namespace
}  // namespace ov::dbengine
