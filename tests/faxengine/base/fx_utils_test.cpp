/*
 * Tests the path routines, InvertBuffer and TLineReader, which splits a stream into lines. The
 * path routines take both DOS and Linux separators. The reader works in chunks of 4096 bytes, so
 * its tests place line ends and long lines across a chunk border.
 */
#include "faxengine/base/fx_utils.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// A separator is dropped from the path part unless it marks a root: "C:\DIR\FILE.OVX" gives
// "C:\DIR", but "C:\FILE" keeps "C:\" and "/a.ovx" keeps "/".
TEST(PathRoutines, SplitDosAndLinuxPaths) {
  struct { const char* src; const char* path; const char* name; } cases[] = {
      {"C:\\DIR\\FILE.OVX", "C:\\DIR", "FILE.OVX"},
      {"C:\\FILE", "C:\\", "FILE"},
      {"C:FILE", "C:", "FILE"},
      {"C:\\", "C:\\", ""},
      {"\\FILE", "\\", "FILE"},
      {"FILE", "", "FILE"},
      {"/var/fax/in/a.ovx", "/var/fax/in", "a.ovx"},
      {"/a.ovx", "/", "a.ovx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathOfName(c.src), c.path) << c.src;
    EXPECT_EQ(NameOfPath(c.src), c.name) << c.src;
  }
  // Names are cut at 255 characters.
  EXPECT_EQ(NameOfPath("/x/" + std::string(300, 'n')).size(), 255u);
}

TEST(PathRoutines, PartsSeparatorsAndExtensions) {
  // The second argument is an index from 0, the third a count, not an end. A count past the end is
  // cut.
  EXPECT_EQ(CopyPart("abcdef", 2, 3), "cde");
  EXPECT_EQ(CopyPart("abc", 1, 10), "bc");
  EXPECT_EQ(CopyPart("abc", 3, 1), "");
  EXPECT_EQ(AddTrailingBackslash(""), "");
  // A bare drive stays as it is, because "C:\" would name the root instead of the drive's current
  // directory.
  EXPECT_EQ(AddTrailingBackslash("C:"), "C:");
  EXPECT_EQ(AddTrailingBackslash("C:\\DIR\\"), "C:\\DIR\\");
  EXPECT_EQ(AddTrailingBackslash("/var/fax"), "/var/fax/");
  EXPECT_EQ(ChangeExtension("/a/b.tif", "ovx"), "/a/b.ovx");
  // The dot in "a.d" belongs to a directory and is not taken for an extension.
  EXPECT_EQ(ChangeExtension("/a.d/b", "ovx"), "/a.d/b.ovx");
  EXPECT_EQ(EnsureExtension("x.tif", "ovx"), "x.tif");
  EXPECT_EQ(EnsureExtension("/a.d/x", "ovx"), "/a.d/x.ovx");
  EXPECT_EQ(AddBackslashInQuotes(""), "");
  EXPECT_EQ(AddBackslashInQuotes("\"/var/fax\""), "\"/var/fax/\"");
  EXPECT_EQ(AddBackslashInQuotes("/var/fax"), "/var/fax/");
  EXPECT_EQ(AddBackslashInQuotes("\"C:\\DIR\\\""), "\"C:\\DIR\\\"");
}

TEST(PathRoutines, FileExistsMeansAFile) {
  test::TempDir dir;
  test::WriteFile(dir / "f.ovx", "x");
  EXPECT_TRUE(ZFileExists(dir / "f.ovx"));
  EXPECT_FALSE(ZFileExists(dir.path()));
  EXPECT_FALSE(ZFileExists(dir / "missing"));
}

TEST(InvertBuffer, InvertsExactlyCountBytes) {
  for (std::size_t n : {5u, 6u, 7u, 0u, 8u}) {
    // One byte more than the largest count, so a write past the end shows up.
    uint8_t buf[9];
    std::fill(std::begin(buf), std::end(buf), 0x0F);
    InvertBuffer(buf, n);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(buf[i], i < n ? 0xF0 : 0x0F) << n << " at " << i;
  }
}

std::unique_ptr<TLineReader> Reader(const std::string& text) {
  return std::make_unique<TLineReader>(std::make_unique<std::istringstream>(text));
}

TEST(LineReader, ACrLfSplitBetweenChunksEndsOneLine) {
  const std::string first(4095, 'a');  // its CR is byte 4096, the LF byte 4097
  auto r = Reader(first + "\r\nnext\r\n");
  EXPECT_EQ(r->FileSize(), 4103u);
  EXPECT_EQ(r->ReadLine(), first);
  EXPECT_EQ(r->ReadLine(), "next");
  // All bytes belong to lines already returned, yet the empty line after the last CR LF is still
  // due, so the end is not reported yet.
  EXPECT_FALSE(r->Eof());
  EXPECT_EQ(r->ReadLine(), "");  // the line end at the end gives a last, empty line
  EXPECT_TRUE(r->Eof());
  EXPECT_EQ(r->BytesRead(), 4103u);
}

TEST(LineReader, LinesLongerThanAChunkAndLoneLineFeeds) {
  const std::string longLine(5000, 'x');
  // The CR before "last" has no LF after it and still ends the line.
  auto r = Reader("a\nb\r\n" + longLine + "\rlast");
  EXPECT_EQ(r->ReadLine(), "a\nb");  // LF alone does not end a line
  EXPECT_EQ(r->ReadLine(), longLine);
  EXPECT_EQ(r->ReadLine(), "last");
  EXPECT_TRUE(r->Eof());
}

TEST(LineReader, CtrlZEndsTheText) {
  auto r = Reader("abc\x1A");
  EXPECT_EQ(r->ReadLine(), "abc");
  EXPECT_TRUE(r->Eof());
  auto empty = Reader("");
  EXPECT_EQ(empty->ReadLine(), "");
  EXPECT_TRUE(empty->Eof());
}

}  // namespace
}  // namespace ov::faxengine
