// OVX byte layouts of both writers, header and page queries, the bounded
// walk, and the join.
#include "faxengine/image/ovx_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "faxengine/image/t4_coding.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/fax_pages.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace ov::faxengine;

// Reads low byte first. The casts to uint8_t matter where char is signed: a byte of 0x88 would
// otherwise widen to a negative number and set the upper byte as well.
uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t U32(const std::string& s, size_t at) { return U16(s, at) | static_cast<uint32_t>(U16(s, at + 2)) << 16; }

class OvxFileTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(OvxFileTest, OneRowPageHasTheConverterLayout) {
  struct Case {
    bool fine, wide;
    // The expected page flags add up: 4 for rows with length words, 1 for fine, 2 for wide.
    uint16_t flags;
  };
  for (const Case c : {Case{false, false, 4}, Case{true, false, 5}, Case{false, true, 6}, Case{true, true, 7}}) {
    const std::string path = tmp_ / "one.ovx";
    const int width = c.wide ? 2048 : 1728;
    Raster rows = BlankPage(width, 1);
    SetBlack(rows[0], 10, 5);
    WriteRowFile(path, {{rows, c.fine, c.wide}}, "STATION");
    const std::string f = ReadFile(path);
    const size_t rowBytes = CodeRow(rows[0], width).size();
    // File header 64, page header 16, then a 2-byte length before the row and another before the
    // 12-byte end-of-page block.
    ASSERT_EQ(f.size(), 64 + 16 + 2 + rowBytes + 2 + 12) << c.flags;
    EXPECT_EQ(f.substr(0, 6), std::string("OVX10\x1a"));
    EXPECT_NE(U32(f, 6), 0u);                     // FileDate
    // The station ID is a length byte followed by 20 characters filled up with blanks, 21 bytes in
    // all.
    EXPECT_EQ(f.substr(10, 21), "\x07STATION             ");
    EXPECT_EQ(f[31], 0);
    EXPECT_EQ(U16(f, 32), 1);                     // PageCount
    EXPECT_EQ(U32(f, 34), 64u);                   // FirstPageOffset
    EXPECT_EQ(f.substr(38, 26), std::string(26, '\0'));
    // ImgLength counts what follows the page header, including the length words and the
    // end-of-page block, so adding it to the end of the header leads to the next page.
    EXPECT_EQ(U32(f, 64), 2 + rowBytes + 2 + 12);  // ImgLength
    EXPECT_EQ(U16(f, 68), c.flags);
    EXPECT_EQ(f.substr(70, 10), std::string(10, '\0'));
    EXPECT_EQ(U16(f, 80), rowBytes);
    EXPECT_EQ(U16(f, 82 + rowBytes), 12);
    EXPECT_EQ(f.substr(84 + rowBytes), std::string(reinterpret_cast<const char*>(EndOfPageBlock.data()), 12));
  }
}

TEST_F(OvxFileTest, PageWithoutRowsIsHeaderAndEndOfPage) {
  const std::string path = tmp_ / "empty.ovx";
  WriteRowFile(path, {{{}, true, false}, {{}, false, true}});
  const std::string f = ReadFile(path);
  // Each empty page still has its 16-byte header and 2 + 12 bytes of end of page, so the second
  // header starts at 64 + 16 + 14 = 94.
  ASSERT_EQ(f.size(), 64u + 2 * (16 + 14));
  EXPECT_EQ(U16(f, 32), 2);
  EXPECT_EQ(U32(f, 64), 14u);
  EXPECT_EQ(U16(f, 68), 5);
  EXPECT_EQ(U32(f, 94), 14u);
  EXPECT_EQ(U16(f, 98), 6);
  EXPECT_EQ(f[10], 0);  // no station ID
}

TEST_F(OvxFileTest, LongPagesPassThroughTheWriteBuffer) {
  // Rows far longer than the 4096-byte buffer and many short ones.
  const std::string path = tmp_ / "long.ovx";
  // The writer's calls go in this order: header, rows, end of page, close. ImgLength is known only
  // once the page ends, after its header has its place in the file.
  OvxRowWriter w;
  ASSERT_EQ(w.WriteOvxHeader(path), 0);
  Bytes big(9000);
  // Consecutive bytes differ, so data lost, repeated or moved at a buffer boundary shows up in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(w.WriteRow(0, big.data(), big.size()), 0);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(w.WriteRow(0, BlankRowCode.data(), BlankRowCode.size()), 0);
  ASSERT_EQ(w.EndPage(0), 0);
  ASSERT_EQ(w.CloseOvxOutput(""), 0);
  const std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 64 + 16 + 2 + 9000 + 500 * 8 + 14u);
  EXPECT_EQ(U32(f, 64), 2 + 9000 + 500 * 8 + 14u);
  EXPECT_EQ(std::memcmp(f.data() + 82, big.data(), big.size()), 0);
  // The long row ends at 9082 and every blank row takes 2 + 6 bytes, so this is the length word of
  // the last of the 500. It is right only if nothing before it slipped.
  EXPECT_EQ(U16(f, 82 + 9000 + 499 * 8), 6);
}

TEST_F(OvxFileTest, DiscardRemovesTheFile) {
  const std::string path = tmp_ / "gone.ovx";
  OvxRowWriter w;
  ASSERT_EQ(w.WriteOvxHeader(path), 0);
  ASSERT_EQ(w.WriteRow(pfFine, BlankRowCode.data(), BlankRowCode.size()), 0);
  // The page is still open here, so discarding must work without EndPage or CloseOvxOutput.
  w.Discard();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(OvxFileTest, ReceivedFileHeaderAndPages) {
  const std::string path = tmp_ / "rx.ovx";
  OvxReceivedFileWriter w;
  ASSERT_EQ(w.Create(path, "REMOTE 1"), 0);
  std::string f = ReadFile(path);
  ASSERT_EQ(f.size(), 64u);
  // Until a page is complete the length byte is 20, the whole field, although the ID has 8
  // characters; EndPage puts in the real length.
  EXPECT_EQ(f.substr(10, 21), "\x14REMOTE 1            ");
  EXPECT_NE(U32(f, 6), 0u);
  const Bytes a(100, 0x11), b(7000, 0x22);
  ASSERT_EQ(w.StartPage(true, false), 0);
  ASSERT_EQ(w.WriteData(a.data(), a.size()), 0);
  ASSERT_EQ(w.EndPage(1, "REMOTE 1"), 0);
  // Read while the writer is still open: the header on disk has to be up to date after each page,
  // not just after Close.
  f = ReadFile(path);
  EXPECT_EQ(f.substr(10, 21), "\x08REMOTE 1            ");
  ASSERT_EQ(w.StartPage(false, true), 0);
  // Two writes without a new StartPage add up to one page of 7000 bytes.
  ASSERT_EQ(w.WriteData(b.data(), 3000), 0);
  ASSERT_EQ(w.WriteData(b.data() + 3000, 4000), 0);
  ASSERT_EQ(w.EndPage(2, "XY"), 0);
  // A page count of 0 is refused, and the header keeps the count of 2 checked below.
  EXPECT_EQ(w.EndPage(0, "XY"), -100);
  w.Close();

  f = ReadFile(path);
  // Received data is stored as it came, with no length words and no end-of-page block, so each
  // page adds just 16 bytes to its data.
  ASSERT_EQ(f.size(), 64 + 16 + 100 + 16 + 7000u);
  EXPECT_EQ(f.substr(10, 21), "\x02XYMOTE 1            ");  // positions after the ID keep their bytes
  EXPECT_EQ(U16(f, 32), 2);
  EXPECT_EQ(U32(f, 64), 100u);
  EXPECT_EQ(U16(f, 68), pfFine);
  // The second page header is at 64 + 16 + 100 = 180, with its flags 4 bytes further on.
  EXPECT_EQ(U32(f, 180), 7000u);
  EXPECT_EQ(U16(f, 184), pfWide);

  TOvxFileHeader h{};
  ASSERT_EQ(ReadOvxFileHeader(path, h), 0);
  EXPECT_EQ(OvxSenderId(h), "XY");
  TOvxPageHeader p{};
  ASSERT_EQ(ReadOvxPageHeader(path, 2, p), 0);
  EXPECT_EQ(p.ImgLength, 7000u);
  EXPECT_EQ(p.PageFlags, pfWide);
}

TEST_F(OvxFileTest, SenderIdTakesItsLengthByte) {
  TOvxFileHeader h = NewOvxFileHeader();
  std::memcpy(h.SenderID, "\x03XYZjunkjunkjunkjunkj", 21);
  EXPECT_EQ(OvxSenderId(h), "XYZ");
  // A damaged length byte must not lead past the field, so the result is limited to its 20
  // characters.
  h.SenderID[0] = 200;  // more than the field holds
  EXPECT_EQ(OvxSenderId(h).size(), 20u);
  SetOvxSenderId(h, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", TSenderIdFill::Blanks);
  EXPECT_EQ(OvxSenderId(h), "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(OvxFileTest, HeaderQueriesAndTheirErrors) {
  const std::string good = tmp_ / "good.ovx";
  WriteRowFile(good, {{BlankPage(1728, 2), true, false}, {BlankPage(2048, 1), false, true}, {{}, true, false}});
  TOvxFileHeader h{};
  ASSERT_EQ(ReadOvxFileHeader(good, h), 0);
  EXPECT_EQ(h.PageCount, 3);

  const uint16_t flags[] = {5, 6, 5};
  // A blank row codes to 6 bytes after its 2-byte length, and each page ends with 14: two rows
  // give 30, one gives 22, none gives 14.
  const uint32_t lengths[] = {2 * (2 + 6) + 14, 2 + 6 + 14, 14};
  for (int page = 1; page <= 3; ++page) {
    TOvxPageHeader p{};
    ASSERT_EQ(ReadOvxPageHeader(good, page, p), 0) << page;
    EXPECT_EQ(p.PageFlags, flags[page - 1]);
    EXPECT_EQ(p.ImgLength, lengths[page - 1]);
  }
  TOvxPageHeader p{};
  EXPECT_EQ(ReadOvxPageHeader(good, 4, p), -8001);
  // Page 0 is accepted and stands for the first page, while a number past the last page is an
  // error.
  EXPECT_EQ(ReadOvxPageHeader(good, 0, p), 0);

  WriteFile(tmp_ / "text.ovx", "This is not a fax file, but it is long enough to hold a header.......");
  WriteFile(tmp_ / "short.ovx", "OVX10\x1a");
  std::string other = ReadFile(good);
  other[0] = 'A';
  WriteFile(tmp_ / "other.ovx", other);
  std::string noPages = ReadFile(good).substr(0, 64);
  // Clearing the low byte is enough, because the count was 3. The header alone is then still
  // valid, but asking it for page 1 fails.
  noPages[32] = 0;
  WriteFile(tmp_ / "nopages.ovx", noPages);

  struct Case {
    const char* name;
    std::string file;
    int header, page1;
  };
  const Case cases[] = {
      {"empty name", "", -2, -2},
      {"missing file", tmp_ / "missing.ovx", -2, -2},
      {"text file", tmp_ / "text.ovx", -8001, -8001},
      {"shorter than a header", tmp_ / "short.ovx", -8001, -8001},
      {"other signature", tmp_ / "other.ovx", -8001, -8001},
      {"page count 0", tmp_ / "nopages.ovx", 0, -8001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadOvxFileHeader(c.file, h), c.header) << c.name;
    EXPECT_EQ(ReadOvxPageHeader(c.file, 1, p), c.page1) << c.name;
  }
}

TEST_F(OvxFileTest, WalkStaysInsideTheFile) {
  const std::string path = tmp_ / "walk.ovx";
  WriteRowFile(path, {{BlankPage(1728, 3), true, false}, {BlankPage(1728, 3), true, false}});
  std::string f = ReadFile(path);
  struct Case {
    const char* name;
    size_t size;       // file cut to this size
    uint32_t length1;  // ImgLength of page 1 (0 = as written)
  };
  // Computed in 32 bits, the end of page 1 would wrap: 80 + 0xFFFFFFF0 comes to 64, which is page
  // 1's own header. The walk would then report a second page that does not exist.
  const Case cases[] = {
      {"page 1 claims far more data", f.size(), 0xFFFFFFF0u},
      {"page 2 header cut short", 64 + 16 + U32(f, 64) + 8, 0},
      {"file ends at page 2", 64 + 16 + U32(f, 64), 0},
  };
  for (const Case& c : cases) {
    // Cut from the string read at the start, since the file itself is overwritten in each case.
    std::string g = f.substr(0, c.size);
    if (c.length1) std::memcpy(g.data() + 64, &c.length1, 4);
    WriteFile(path, g);
    TOvxPageHeader p{};
    // Page 1 is still found, because its own header is whole; a wrong length matters only for
    // reaching the page after it.
    EXPECT_EQ(ReadOvxPageHeader(path, 1, p), 0) << c.name;
    EXPECT_EQ(ReadOvxPageHeader(path, 2, p), -8001) << c.name;
  }
}

// Pages located in any order through one open file are where a walk from
// the first page finds them.
TEST_F(OvxFileTest, LocatedPagesInAnyOrderAreWhereTheWalkFindsThem) {
  const std::string path = tmp_ / "order.ovx";
  std::vector<PageRows> pages;
  // Each page has one row more than the last and fine alternates, so a wrong page shows in both
  // its offset and its flags.
  for (int p = 0; p < 6; ++p) pages.push_back({BlankPage(1728, 2 + p), p % 2 == 0, false});
  WriteRowFile(path, pages);
  std::vector<int64_t> fresh(7);
  for (int p = 1; p <= 6; ++p) {
    // Opening the file anew for each page leaves no remembered position, which makes these offsets
    // the reference for the shared file below.
    OvxInputFile one;
    ASSERT_EQ(one.Open(path), 0);
    TOvxPageHeader h{};
    ASSERT_EQ(one.LocatePage(p, h, fresh[size_t(p)]), 0);
  }
  OvxInputFile file;
  ASSERT_EQ(file.Open(path), 0);
  // The order covers a step forward, a repeat, jumps both ways and page 0, which must give the
  // offset of page 1.
  for (const int p : {1, 2, 2, 5, 3, 6, 0, 4, 6, 1}) {
    TOvxPageHeader h{};
    int64_t at = 0;
    ASSERT_EQ(file.LocatePage(p, h, at), 0) << p;
    EXPECT_EQ(at, fresh[size_t(std::max(p, 1))]) << p;
    EXPECT_EQ(h.PageFlags & pfFine, (std::max(p, 1) - 1) % 2 == 0 ? pfFine : 0) << p;
  }
  TOvxPageHeader h{};
  int64_t at = 0;
  EXPECT_EQ(file.LocatePage(7, h, at), -8001);
}

// Reads through the input file's buffer, at any offset and of any size, give
// the file's bytes: small reads, reads across the buffer's ends, reads longer
// than the buffer, reads backwards, and reads cut at the end of the file.
TEST_F(OvxFileTest, InputReadsGiveTheFileBytesAtAnyOffset) {
  const std::string path = tmp_ / "reads.ovx";
  WriteRowFile(path, {{PhotoLikePage(2048, 600, 3), true, true}});
  const std::string whole = ReadFile(path);
  // The file has to be longer than several of the reads below, so that they cannot all be served
  // from one filling of the buffer.
  ASSERT_GT(whole.size(), 3u * 65536);
  // Files ending around the first read at opening, and one far beyond it.
  const size_t first = OvxInputFile::kFirstFill;
  for (const size_t size : {size_t{200}, first - 1, first, first + 1, whole.size()}) {
    SCOPED_TRACE(size);
    const std::string f = whole.substr(0, size);
    const std::string cut = tmp_ / "cut.ovx";
    {
      // The inner block closes the stream, and so flushes it, before the file is opened for
      // reading.
      std::ofstream out(cut, std::ios::binary | std::ios::trunc);
      out.write(f.data(), static_cast<std::streamsize>(f.size()));
    }
    OvxInputFile file;
    ASSERT_EQ(file.Open(size == whole.size() ? path : cut), 0);
    struct Case {
      size_t offset, count;
    };
    // For the short files size - 70000 wraps around and becomes a negative offset in the cast at
    // ReadAt; the expected count is then 0, as it is past the end.
    const Case cases[] = {{0, 2}, {64, 4096}, {4000, 200}, {4096, 65536}, {65530, 20}, {1, 200000}, {size - 10, 100},
                          {size - 1, 1}, {100, 3}, {70000, 65535}, {size - 70000, 70000}, {5, 4090}, {first - 2, 4}};
    std::mt19937 rng(9);
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (int i = 0; i < 300; ++i) all.push_back({rng() % size, 1 + rng() % (rng() % 2 ? 100 : 80000)});
    for (const Case& c : all) {
      std::string got(c.count, '\0');
      size_t n = 0;
      ASSERT_EQ(file.ReadAt(static_cast<int64_t>(c.offset), got.data(), c.count, n), 0);
      const size_t want = c.offset >= size ? 0 : std::min(c.count, size - c.offset);
      ASSERT_EQ(n, want) << c.offset << " " << c.count;
      // The offset is limited to the size because substr throws when its start lies beyond the
      // string.
      EXPECT_EQ(got.substr(0, n), f.substr(std::min(c.offset, size), want)) << c.offset << " " << c.count;
    }
    // Starts at 1 so that a read which left the count untouched would be noticed.
    size_t n = 1;
    char byte = 0;
    EXPECT_EQ(file.ReadAt(static_cast<int64_t>(size), &byte, 1, n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(file.ReadAt(-1, &byte, 1, n), 0);
    EXPECT_EQ(n, 0u);
  }
}

TEST_F(OvxFileTest, JoinSumsPagesAndKeepsTheFirstHeader) {
  const std::string a = tmp_ / "a.ovx", b = tmp_ / "b.ovx", d = tmp_ / "d.ovx";
  WriteRowFile(a, {{BlankPage(1728, 2), true, false}, {BlankPage(1728, 1), false, false}}, "FIRST");
  WriteDataFile(b, {{CodePage(BlankPage(2048, 2), 2048), false, true}}, "SECOND");
  const std::string fa = ReadFile(a), fb = ReadFile(b);

  ASSERT_EQ(JoinOvxFiles({a, a}, d), 0);
  std::string fd = ReadFile(d);
  // Only the first file header is kept, so each further file adds its size less 64.
  EXPECT_EQ(fd.size(), 2 * fa.size() - 64);
  EXPECT_EQ(U16(fd, 32), 4);
  EXPECT_EQ(fd.substr(0, 32), fa.substr(0, 32));
  // Together with the line above, this leaves bytes 32 and 33, the page count, as the only ones
  // that may differ from the plain concatenation.
  EXPECT_EQ(fd.substr(34), fa.substr(34) + fa.substr(64));

  ASSERT_EQ(JoinOvxFiles({a, b, a}, d), 0);
  fd = ReadFile(d);
  EXPECT_EQ(U16(fd, 32), 5);
  EXPECT_EQ(fd.substr(10, 21), fa.substr(10, 21));
  EXPECT_EQ(fd.substr(64), fa.substr(64) + fb.substr(64) + fa.substr(64));
  TOvxPageHeader p{};
  // Pages keep the format of their source: page 3 comes from the second file and has no row
  // lengths, page 5 comes from the last one and has them.
  ASSERT_EQ(ReadOvxPageHeader(d, 3, p), 0);
  EXPECT_EQ(p.PageFlags, pfWide);
  ASSERT_EQ(ReadOvxPageHeader(d, 5, p), 0);
  EXPECT_EQ(p.PageFlags, pfRowLengths);
}

TEST_F(OvxFileTest, JoinStopsAtAFileThatIsNotOvx) {
  const std::string a = tmp_ / "a.ovx", t = tmp_ / "t.txt", d = tmp_ / "d.ovx";
  WriteRowFile(a, {{BlankPage(1728, 2), true, false}});
  WriteFile(t, std::string(100, 'x'));
  EXPECT_EQ(JoinOvxFiles({a, t, a}, d), -8001);
  // The result is a valid file with the pages joined so far and a matching page count; the third
  // file is never reached.
  EXPECT_EQ(ReadFile(d), ReadFile(a));  // the first file was copied before the stop
  EXPECT_EQ(JoinOvxFiles({a, tmp_ / "missing.ovx"}, d), -2);
  EXPECT_EQ(JoinOvxFiles({}, d), -1002);
}

TEST_F(OvxFileTest, JoinRefusesMoreThan65535Pages) {
  // Headers that claim many pages are enough for the sum.
  const std::string a = tmp_ / "a.ovx", d = tmp_ / "d.ovx";
  TOvxFileHeader h = NewOvxFileHeader();
  h.PageCount = 40000;
  WriteFile(a, std::string(reinterpret_cast<const char*>(&h), sizeof h));
  // The count field has 16 bits: 80000 would wrap to 14464, so the join is refused. The 60000
  // below fits, and also shows that the field is read as unsigned.
  EXPECT_EQ(JoinOvxFiles({a, a}, d), -1002);
  h.PageCount = 30000;
  WriteFile(a, std::string(reinterpret_cast<const char*>(&h), sizeof h));
  ASSERT_EQ(JoinOvxFiles({a, a}, d), 0);
  EXPECT_EQ(U16(ReadFile(d), 32), 60000);
}

}  // namespace
}  // namespace ov::test
