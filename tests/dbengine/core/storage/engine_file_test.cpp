// Engine files: open and create with their engine errors, positioned
// transfers, short strings and the five copies, for disk and in-memory files.
#include "dbengine/core/storage/engine_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/file_objects.h"
#include "tests/dbengine/core/storage/child_process.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// A table file names its table in messages.
class TTableFile : public TOVDBEngineFile {
 public:
  // The error messages checked below quote this name and not the file's: a file named t.dat is
  // still reported as 'orders'.
  std::string GetName() const override { return "orders"; }
};

using test::ErrorOf;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The term i / 251 shifts the sequence, because i * 7 alone repeats after 256 bytes: byte 0 is 0
  // and byte 256 is 1793 & 0xFF = 1. A block restored at the wrong 256-byte step therefore shows
  // up in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The parameter picks the kind of file: false for disk, true for memory. Tests declared with
// TEST_F have no parameter, and GetParam aborts there, so they must not call M, Name, Make or
// Content and set FileName themselves.
class EngineFileTest : public ::testing::TestWithParam<bool> {
 protected:
  bool M() const { return GetParam(); }
  void Name(TOVDBEngineFile& f, const std::string& file) {
    f.InMemory = M();
    f.FileName = tmp_ / file;
  }
  // Seek and Write work on the file's current position, so the pair stays between EnterFile and
  // LeaveFile. Data must not be empty, since a write of no bytes cuts the file off at that
  // position.
  void Put(TOVDBEngineFile& f, int64_t at, const std::string& data) {
    f.EnterFile();
    f.Seek(0, at);
    f.Write(data.data(), static_cast<int32_t>(data.size()));
    f.LeaveFile();
  }
  // Returns what was really read: the buffer starts with n bytes and is cut to the count from
  // Read, so asking for 5 bytes at 8 in a ten-byte file gives 2. With shortAllowed false the same
  // request raises OVDB_READERR.
  std::string Get(TOVDBEngineFile& f, int64_t at, int32_t n, bool shortAllowed = true) {
    std::string out(static_cast<size_t>(n), '\0');
    f.EnterFile();
    f.Seek(0, at);
    const int32_t got = f.Read(out.data(), n, shortAllowed);
    f.LeaveFile();
    out.resize(static_cast<size_t>(got));
    return out;
  }
  // A file holding Content, left open.
  void Make(TOVDBEngineFile& f, const std::string& file, const std::string& content) {
    Name(f, file);
    f.CreateFile();
    if (!content.empty()) Put(f, 0, content);
  }
  // Reads through a second file object, so the bytes have to be found by name, for memory files
  // too, and not in the object that wrote them.
  std::string Content(const std::string& file) {
    TOVDBEngineFile f;
    Name(f, file);
    f.Open();
    return Get(f, 0, static_cast<int32_t>(f.GetFileSize()));
  }

  // Files declared in a test body are destroyed before the fixture's members, so the manager
  // outlives them.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, EngineFileTest, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "Memory" : "Disk"; });

TEST_P(EngineFileTest, OpeningAMissingFileRaisesNotFoundWithTheName) {
  TTableFile f;
  Name(f, "orders.dat");
  std::string text;
  EXPECT_EQ(ErrorOf([&] { f.Open(); }, &text), OVDB_OSENOENT);
  EXPECT_EQ(text, "Table or backup file 'orders' does not exist");
  EXPECT_FALSE(f.Opened());
  // A failed open must not leave a shared file object registered.
  EXPECT_EQ(engine_.Files().Count(M()), 0u);
}

TEST_P(EngineFileTest, SecondOpenOfAnExclusiveFileIsDenied) {
  TTableFile a, b;
  Make(a, "t.dat", "x");
  // Make has opened the file without Exclusive, and the flag counts when opening, so the file is
  // closed and opened again with it.
  a.Close();
  a.Exclusive = true;
  a.Open();
  Name(b, "t.dat");
  std::string text;
  EXPECT_EQ(ErrorOf([&] { b.Open(); }, &text), OVDB_OSEACCES);
  EXPECT_EQ(text, "Access denied to table or backup file 'orders'");
  EXPECT_FALSE(b.Opened());
  // After a failed open the handle holds the negated error code, so the reason can still be read
  // from the object.
  EXPECT_EQ(b.Handle(), -static_cast<int32_t>(OVDB_OSEACCES));
  // The exclusive holder also blocks deletion. After it closes, the same object b opens without
  // being set up again.
  EXPECT_EQ(ErrorOf([&] { b.Delete(); }), OVDB_OSEACCES);
  a.Close();
  b.Open();
  EXPECT_TRUE(b.Opened());
}

TEST_P(EngineFileTest, SizeLeavesThePositionAndShortReadsRaise) {
  TTableFile f;
  // A file that was not opened answers size and seek with 0 and does not raise, unlike Read and
  // Write on a closed file below.
  EXPECT_EQ(f.GetFileSize(), 0);
  EXPECT_EQ(f.Seek(2, 0), 0);
  Make(f, "t.dat", "0123456789");
  EXPECT_EQ(f.Seek(0, 4), 4);
  EXPECT_EQ(f.GetFileSize(), 10);
  // Origin 1 with distance 0 reports the current position: still 4, so asking for the size has not
  // moved it to the end.
  EXPECT_EQ(f.Seek(1, 0), 4);
  EXPECT_EQ(Get(f, 8, 5), "89");
  std::string text;
  EXPECT_EQ(ErrorOf([&] { Get(f, 8, 5, false); }, &text), OVDB_READERR);
  EXPECT_EQ(text, "Error reading from the table or backup file 'orders'");
  // The table files cut themselves short with a seek and an empty write.
  f.EnterFile();
  // Position 3 with an empty write shortens the ten bytes to 3.
  f.Seek(0, 3);
  f.Write(nullptr, 0);
  f.LeaveFile();
  EXPECT_EQ(f.GetFileSize(), 3);
  f.Close();
  char c;
  // Allowing short reads does not excuse a closed file: Read still raises, while LockRange reports
  // failure by its result.
  EXPECT_EQ(ErrorOf([&] { f.Read(&c, 1, true); }), OVDB_READERR);
  EXPECT_EQ(ErrorOf([&] { f.Write(&c, 1); }), OVDB_WRITEERR);
  EXPECT_FALSE(f.LockRange(true, 1, 10));
}

TEST_P(EngineFileTest, TransfersAtAnOffsetRaiseOnShortReadsAndAnEmptyWriteEndsTheFile) {
  TTableFile f;
  Make(f, "a.dat", "0123456789");
  // Writing at 12 in a ten-byte file leaves a gap at 10 and 11 that must read as zeros, giving 14
  // bytes in total.
  f.WriteAt(12, "ab", 2);
  std::string out(14, '\0');
  EXPECT_EQ(f.ReadAt(0, out.data(), 14, false), 14);
  EXPECT_EQ(out, std::string("0123456789\0\0ab", 14));
  // Bytes 11 to 13 remain, one gap byte and "ab", so 3 of the 5 are returned. The same request
  // with short reads forbidden raises below.
  EXPECT_EQ(f.ReadAt(11, out.data(), 5, true), 3);
  EXPECT_EQ(out.substr(0, 3), std::string("\0ab", 3));
  EXPECT_EQ(ErrorOf([&] { f.ReadAt(11, out.data(), 5, false); }), OVDB_READERR);
  // The offset form of the empty write sets the end at its own offset, here 5, which leaves bytes
  // 3 and 4 for the read that follows.
  f.WriteAt(5, nullptr, 0);
  EXPECT_EQ(f.GetFileSize(), 5);
  EXPECT_EQ(f.ReadAt(3, out.data(), 4, true), 2);
  EXPECT_EQ(out.substr(0, 2), "34");
  f.Close();
  char c = 0;
  EXPECT_EQ(ErrorOf([&] { f.ReadAt(0, &c, 1, true); }), OVDB_READERR);
  EXPECT_EQ(ErrorOf([&] { f.WriteAt(0, &c, 1); }), OVDB_WRITEERR);
}

TEST_P(EngineFileTest, ShortStringsAreCutAt255) {
  TOVDBEngineFile f;
  Make(f, "s.dat", "");
  f.EnterFile();
  f.Seek(0, 0);
  // One length byte precedes the text, so 255 is the most it can state, and the other 45
  // characters are dropped. The next string must start right behind the cut one, at 256.
  f.WriteShortString(std::string(300, 'a'));
  f.WriteShortString("tail");
  f.LeaveFile();
  EXPECT_EQ(f.GetFileSize(), 1 + 255 + 1 + 4);
  std::string first, second, none;
  f.EnterFile();
  f.Seek(0, 0);
  f.ReadShortString(first, false);
  f.ReadShortString(second, false);
  // Nothing is left to read, not even a length byte. With short reads allowed this gives an empty
  // string.
  f.ReadShortString(none, true);
  f.LeaveFile();
  EXPECT_EQ(first, std::string(255, 'a'));
  EXPECT_EQ(second, "tail");
  EXPECT_EQ(none, "");
}

TEST_P(EngineFileTest, LocksGoThroughTheSharedObject) {
  TOVDBEngineFile a, b;
  Make(a, "t.dat", "x");
  Name(b, "t.dat");
  a.Close();
  a.Open();
  b.Open();
  EXPECT_TRUE(a.LockRange(true, 1, RecordLockTop - 5));
  // Both objects are in one process, yet the range a holds is refused to b until a gives it up.
  EXPECT_FALSE(b.LockRange(true, 1, RecordLockTop - 5));
  EXPECT_TRUE(a.LockRange(false, 1, RecordLockTop - 5));
  EXPECT_TRUE(b.LockRange(true, 1, RecordLockTop - 5));
}

TEST_P(EngineFileTest, PlainCopyIsTheBytesAndCompressedCopyRoundTrips) {
  const std::string data = Pattern(150000);
  TOVDBEngineFile source;
  Make(source, "src.dat", data);
  // Level 0 writes the bytes without any header, so the copy equals its source.
  source.CopyToFile(tmp_ / "plain.bak", 0, 10, nullptr);
  EXPECT_EQ(Content("plain.bak"), data);

  std::vector<int> percents;
  source.CopyToFile(tmp_ / "packed.bak", 6, 25, [&](const std::string& name, int percent) {
    EXPECT_EQ(name, tmp_ / "src.dat");
    percents.push_back(percent);
  });
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  const std::string packed = Content("packed.bak");
  EXPECT_LT(packed.size(), data.size());
  // A compressed copy starts with the 16-byte MD5 digest of this text, followed by the level in
  // byte 16. The length is passed explicitly because a digest may contain zero bytes.
  EXPECT_EQ(packed.compare(0, 16, std::string(reinterpret_cast<const char*>(Md5OfText("OVDB_COMP").data()), 16)), 0);
  EXPECT_EQ(packed[16], 6);

  // Both forms restore; a longer old content does not survive.
  TOVDBEngineFile target;
  // The old content is 50000 bytes longer than the data. Reading with room for 300000 would show
  // any '#' that the restore failed to cut off.
  Make(target, "restored.dat", std::string(200000, '#'));
  // The call is not told which form the file has; the same call restores the compressed copy and
  // the plain one.
  target.CopyFromFile(tmp_ / "packed.bak", 10, nullptr);
  EXPECT_EQ(Get(target, 0, 300000), data);
  target.CopyFromFile(tmp_ / "plain.bak", 10, nullptr);
  EXPECT_EQ(Get(target, 0, 300000), data);
}

TEST_P(EngineFileTest, CopiesInsideAnotherFileAreSkippedAndRestored) {
  const std::string first = Pattern(70000), second = "second table";
  TOVDBEngineFile a, b, backup;
  Make(a, "a.dat", first);
  Make(b, "b.dat", second);
  Make(backup, "all.bak", "HEAD");
  // Copies go in at the current position, so the backup is first moved behind "HEAD", to offset 4.
  backup.Seek(2, 0);
  a.CopyToEngineFile(backup, 9, 50, nullptr);
  b.CopyToEngineFile(backup, 0, 50, nullptr);

  TOVDBEngineFile restored;
  Make(restored, "r.dat", "");
  backup.Seek(0, 4);
  // SkipCopy gets the size before compression, 70000, and must itself find where the packed copy
  // ends. One byte off, and the second table would read wrongly.
  restored.SkipCopy(backup, static_cast<int64_t>(first.size()));
  restored.CopyFromEngineFile(backup, 50, nullptr, static_cast<int64_t>(second.size()));
  EXPECT_EQ(Get(restored, 0, 1000), second);
  EXPECT_EQ(backup.Seek(1, 0), backup.GetFileSize()) << "the reader stops exactly after the copy";
  backup.Seek(0, 4);
  restored.CopyFromEngineFile(backup, 50, nullptr, static_cast<int64_t>(first.size()));
  EXPECT_EQ(Get(restored, 0, 100000), first);
}

// A rename of a closed file also updates FileName, so later calls follow the file. While the file
// is open the rename is refused.
TEST_P(EngineFileTest, DeleteAndRenameRaiseTheirCodes) {
  TOVDBEngineFile f;
  Name(f, "gone.dat");
  EXPECT_EQ(ErrorOf([&] { f.Delete(); }), OVDB_OSENOENT);
  Make(f, "a.dat", "A");
  f.Close();
  f.Rename(tmp_ / "b.dat");
  EXPECT_EQ(f.FileName, tmp_ / "b.dat");
  EXPECT_TRUE(f.Exists());
  f.Open();
  EXPECT_EQ(ErrorOf([&] { f.Rename(tmp_ / "c.dat"); }), OVDB_OSEACCES);
  f.Close();
  f.Delete();
  EXPECT_FALSE(f.Exists());
}

// ---- Disk only ----

using EngineDiskFileTest = EngineFileTest;

TEST_F(EngineDiskFileTest, JobsOpensTheLowerCaseFile) {
  test::WriteFile(tmp_ / "jobs.ovdata", "job rows");
  TOVDBEngineFile f;
  // The name differs from the file on disk in two ways: a backslash as separator and a capital J.
  f.FileName = tmp_.path() + "\\Jobs.ovdata";
  f.Open();
  EXPECT_EQ(Get(f, 0, 100), "job rows");
  EXPECT_FALSE(f.ReadOnly);
}

TEST_F(EngineDiskFileTest, ExclusiveOpenKeepsOtherProcessesOut) {
  test::WriteFile(tmp_ / "t.dat", "x");
  TOVDBEngineFile f;
  f.FileName = tmp_ / "t.dat";
  f.Exclusive = true;
  f.Open();
  const std::string path = f.FileName;
  // Bit 0: the child could open the file; bit 1: it could delete it.
  auto probe = [&] {
    const TOVDBFileHandle h = OpenFileHandle(path, true, false, false, false);
    const bool opened = h != INVALID_FILE_HANDLE;
    if (opened) CloseFileHandle(h);
    // The child closes its own handle before trying to delete, so that handle cannot be what
    // blocks the deletion.
    return (opened ? 1 : 0) | (DeleteFileText(path) ? 2 : 0);
  };
  EXPECT_EQ(test::RunInChild(probe), 0);
  f.Close();
  // The result 3 means opened and deleted, so the child has really removed the file by now. This
  // probe has to come last.
  EXPECT_EQ(test::RunInChild(probe), 3);
  EXPECT_FALSE(FileExistsText(path));
}

std::string Bytes(const TOVDBCapturedWrite& w) { return std::string(w.Bytes.begin(), w.Bytes.end()); }

TEST_P(EngineFileTest, CapturedWritesRefillTheBlocksOfEarlierOnesAndHoldOnlyTheirOwnBytes) {
  TTableFile f;
  Make(f, "t.dat", "");
  TOVDBCaptureSpares spares;
  std::vector<TOVDBCapturedWrite> captured;
  f.Capture = &captured;
  f.CaptureSpares = &spares;
  const std::string long1 = Pattern(600), long2 = Pattern(300);
  f.WriteAt(10, long1.data(), static_cast<int32_t>(long1.size()));
  iovec parts[] = {{const_cast<char*>(long2.data()), 200}, {const_cast<char*>(long2.data() + 200), 100}};
  f.WriteGatheredAt(4096, parts, 2);
  ASSERT_EQ(captured.size(), 2u);
  // The addresses are noted before the list is given away, to recognise the same blocks when they
  // are used again.
  std::vector<const uint8_t*> blocks{captured[0].Bytes.data(), captured[1].Bytes.data()};
  spares.Keep(std::move(captured));
  // The new list is assigned to the same variable, because f.Capture still points to it.
  captured = spares.List();
  EXPECT_TRUE(captured.empty());
  // Shorter writes into the kept blocks: each holds its own bytes alone.
  f.WriteAt(20, "xy", 2);
  iovec again[] = {{const_cast<char*>("abc"), 3}, {const_cast<char*>("de"), 2}};
  f.WriteGatheredAt(30, again, 2);
  f.Capture = nullptr;
  f.CaptureSpares = nullptr;
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].Offset, 20);
  EXPECT_EQ(Bytes(captured[0]), "xy");
  EXPECT_EQ(captured[1].Offset, 30);
  EXPECT_EQ(Bytes(captured[1]), "abcde");
  for (const TOVDBCapturedWrite& w : captured)
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), w.Bytes.data()), blocks.end()) << "a new block at " << w.Offset;
  // Nothing reached the file.
  EXPECT_EQ(f.GetFileSize(), 0);
}

// The cases compare capacity, not size, because blocks are handed out empty with their room kept.
TEST(CaptureSpares, KeepBlocksWithinTheirBoundsAndGiveTheSmallestThatHoldsASize) {
  TOVDBCaptureSpares spares;
  const auto block = [](size_t room) {
    std::vector<uint8_t> b(room, 0x5A);
    return b;
  };
  // Too large to keep, and nothing to give back.
  spares.Keep(block(TOVDBCaptureSpares::kMostBlockBytes + 1));
  spares.Keep(std::vector<uint8_t>{});
  EXPECT_EQ(spares.KeptBytes(), 0u);
  EXPECT_EQ(spares.Block(1).capacity(), 0u);
  spares.Keep(block(4096));
  spares.Keep(block(120));
  spares.Keep(block(1024));
  struct TCase {
    size_t Size, Room;  // Room 0: none kept holds it
  };
  // The order matters, since a block handed out is no longer kept. From 120, 1024 and 4096, size
  // 100 takes 120, 2000 takes 4096, and 5000 finds nothing. Size 1 then takes the remaining 1024,
  // and the last request finds none.
  for (const TCase c : {TCase{100, 120}, TCase{2000, 4096}, TCase{5000, 0}, TCase{1, 1024}, TCase{1, 0}}) {
    SCOPED_TRACE(c.Size);
    const std::vector<uint8_t> b = spares.Block(c.Size);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), c.Room);
  }
  EXPECT_EQ(spares.KeptBytes(), 0u);
  // Many blocks: the count and the bytes stay bounded.
  for (int i = 0; i < 100; ++i) spares.Keep(block(i % 2 ? 100 : TOVDBCaptureSpares::kMostBlockBytes));
  EXPECT_LE(spares.KeptBytes(), TOVDBCaptureSpares::kMostBytes);
  // Blocks are drawn with size 0, which any kept block satisfies, until one without capacity says
  // that none is left.
  size_t given = 0;
  while (spares.Block(0).capacity() > 0) ++given;
  EXPECT_LE(given, TOVDBCaptureSpares::kMostBlocks);
  EXPECT_GT(given, 0u);
  EXPECT_EQ(spares.KeptBytes(), 0u);
  // Lists of writes: the blocks they held are kept, a long list is not.
  std::vector<TOVDBCapturedWrite> list;
  // One write above the limit for lists: the list's own memory is dropped while blocks from its
  // writes are still kept.
  for (size_t i = 0; i < TOVDBCaptureSpares::kMostListWrites + 1; ++i) list.push_back({0, block(10)});
  spares.Keep(std::move(list));
  EXPECT_EQ(spares.List().capacity(), 0u);
  EXPECT_GT(spares.KeptBytes(), 0u);
}

}  // namespace
}  // namespace ov::dbengine
