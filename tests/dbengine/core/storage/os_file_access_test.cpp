// Operating-system file access: sharing and locks as other handles and other
// processes see them, names without regard to case, attributes, lists and
// the mapping of errors to engine codes.
#include "dbengine/core/storage/os_file_access.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "tests/support/temp_dir.h"
#include "tests/dbengine/core/storage/child_process.h"

namespace ov::dbengine {
namespace {

using test::RunInChild;

// Parts of the given sizes as a gathered write takes them, their bytes a
// run of letters from Start; an empty part points at no bytes, as an empty
// vector's. Not moved: the parts point into the strings.
struct TParts {
  explicit TParts(const std::vector<size_t>& sizes, size_t start = 0) {
    for (size_t n : sizes) {
      bytes.emplace_back(n, '\0');
      for (size_t i = 0; i < n; ++i) bytes.back()[i] = static_cast<char>('A' + (start + joined.size() + i) % 26);
      joined += bytes.back();
    }
    for (std::string& b : bytes) iov.push_back({b.empty() ? nullptr : b.data(), b.size()});
  }
  TParts(const TParts&) = delete;
  TParts& operator=(const TParts&) = delete;
  int Count() const { return static_cast<int>(iov.size()); }
  std::vector<std::string> bytes;
  std::vector<iovec> iov;
  std::string joined;
};

class OsFileAccessTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_ / name; }
  std::string MakeFile(const std::string& name, const std::string& content = "0123456789") {
    test::WriteFile(Path(name), content);
    return Path(name);
  }
  test::TempDir tmp_;
};

// Lines of /proc/locks that name the file's inode and the range.
bool ProcLocksShow(const std::string& path, int64_t start, int64_t end, std::string& line) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  const std::string tail = ":" + std::to_string(st.st_ino) + " " + std::to_string(start) + " " + std::to_string(end);
  for (std::string l; std::getline(in, l);)
    if (l.find("OFDLCK") != std::string::npos && l.find("WRITE") != std::string::npos &&
        l.find(tail) != std::string::npos) {
      line = l;
      return true;
    }
  return false;
}

TEST_F(OsFileAccessTest, MissingFileGivesInvalidHandleAndNotFound) {
  EXPECT_EQ(OpenFileHandle(Path("missing.dat"), false, false, false, false), INVALID_FILE_HANDLE);
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSENOENT);
  EXPECT_EQ(FileReadOnlyState(Path("missing.dat")), -1);
  EXPECT_EQ(GetLastOsError(), ENOENT);
}

TEST_F(OsFileAccessTest, ExclusiveOpenExcludesEveryOtherOpenInTheProcess) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, true, false, false);
  ASSERT_NE(a, INVALID_FILE_HANDLE);
  EXPECT_EQ(OpenFileHandle(f, false, true, false, false), INVALID_FILE_HANDLE);
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSEACCES);
  EXPECT_EQ(OpenFileHandle(f, true, false, false, false), INVALID_FILE_HANDLE);
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSEACCES);
  EXPECT_FALSE(DeleteFileText(f));
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSEACCES);
  EXPECT_TRUE(CloseFileHandle(a));

  // And the other way round: a shared open keeps out an exclusive one.
  const TOVDBFileHandle b = OpenFileHandle(f, false, false, false, false);
  const TOVDBFileHandle c = OpenFileHandle(f, false, false, false, false);
  ASSERT_NE(b, INVALID_FILE_HANDLE);
  ASSERT_NE(c, INVALID_FILE_HANDLE);
  EXPECT_EQ(OpenFileHandle(f, false, true, false, false), INVALID_FILE_HANDLE);
  EXPECT_TRUE(CloseFileHandle(b));
  EXPECT_TRUE(CloseFileHandle(c));
  EXPECT_TRUE(DeleteFileText(f));
  EXPECT_FALSE(FileExistsText(f));
}

TEST_F(OsFileAccessTest, ExclusiveOpenRefusesOpenDeleteAndRenameInAnotherProcess) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, true, false, false);
  ASSERT_NE(a, INVALID_FILE_HANDLE);
  const std::string moved = Path("moved.dat");
  // Child exit codes: 0 refused as expected, anything else says what got through.
  auto refused = [&] {
    if (OpenFileHandle(f, true, false, false, false) != INVALID_FILE_HANDLE) return 1;
    if (OsErrorToEngineError() != OVDB_OSEACCES) return 2;
    if (DeleteFileText(f)) return 3;
    if (RenameFileText(f, moved)) return 4;
    if (CreateFileHandle(f, false, false) != INVALID_FILE_HANDLE) return 5;
    return 0;
  };
  EXPECT_EQ(RunInChild(refused), 0);
  EXPECT_TRUE(FileExistsText(f));
  EXPECT_EQ(test::ReadFile(f), "0123456789");  // the refused create truncated nothing
  EXPECT_TRUE(CloseFileHandle(a));
  auto allowed = [&] {
    const TOVDBFileHandle h = OpenFileHandle(f, true, false, false, false);
    if (h == INVALID_FILE_HANDLE) return 1;
    CloseFileHandle(h);
    return DeleteFileText(f) ? 0 : 2;
  };
  EXPECT_EQ(RunInChild(allowed), 0);
  EXPECT_FALSE(FileExistsText(f));
}

TEST_F(OsFileAccessTest, LockBlocksSecondHandleAndChildUntilReleased) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, false, false, false);
  const TOVDBFileHandle b = OpenFileHandle(f, false, false, false, false);
  ASSERT_NE(a, INVALID_FILE_HANDLE);
  ASSERT_NE(b, INVALID_FILE_HANDLE);
  // Beyond the end of the file and near the top of the offsets, as the lock maps use them.
  const int64_t at = INT64_MAX - 1000;
  ASSERT_TRUE(LockFileRange(a, at, 10));

  EXPECT_FALSE(LockFileRange(b, at + 5, 1));   // another handle
  EXPECT_FALSE(LockFileRange(a, at + 9, 20));  // the same handle, overlapping
  auto childLocks = [&] {
    const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
    if (h == INVALID_FILE_HANDLE) return 2;
    const bool got = LockFileRange(h, at, 1);
    CloseFileHandle(h);
    return got ? 1 : 0;
  };
  EXPECT_EQ(RunInChild(childLocks), 0);
  std::string line;
  EXPECT_TRUE(ProcLocksShow(f, at, at + 9, line)) << "no OFD write lock in /proc/locks";

  EXPECT_FALSE(UnlockFileRange(b, at, 10));  // b holds nothing
  EXPECT_FALSE(UnlockFileRange(a, at, 5));   // not the range that was locked
  ASSERT_TRUE(UnlockFileRange(a, at, 10));
  EXPECT_FALSE(ProcLocksShow(f, at, at + 9, line)) << line;
  EXPECT_EQ(RunInChild(childLocks), 1);
  EXPECT_TRUE(LockFileRange(b, at + 5, 1));
  EXPECT_TRUE(LockFileRange(a, at + 6, 1));  // adjacent ranges are separate locks
  EXPECT_TRUE(UnlockFileRange(b, at + 5, 1));
  EXPECT_TRUE(CloseFileHandle(a));
  EXPECT_TRUE(CloseFileHandle(b));
}

// A run of one-byte locks is one call to the system and one entry, yet each
// byte is released on its own, as a record's lock is.
TEST_F(OsFileAccessTest, AByteRunIsTakenAtOnceAndGivenBackByteByByte) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, false, false, false);
  const TOVDBFileHandle b = OpenFileHandle(f, false, false, false, false);
  const int64_t at = INT64_MAX - 2000;
  ASSERT_TRUE(LockFileByteRun(a, at, 256));
  EXPECT_FALSE(LockFileByteRun(a, at + 255, 2)) << "overlaps its last byte";
  EXPECT_TRUE(LockFileRange(a, at + 256, 1)) << "nothing of the failed run was taken";
  EXPECT_TRUE(UnlockFileRange(a, at + 256, 1));
  EXPECT_FALSE(LockFileRange(b, at + 100, 1));
  auto childLocks = [&](int64_t offset) {
    return [&f, offset] {
      const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
      if (h == INVALID_FILE_HANDLE) return 2;
      const bool got = LockFileRange(h, offset, 1);
      CloseFileHandle(h);
      return got ? 1 : 0;
    };
  };
  EXPECT_EQ(RunInChild(childLocks(at + 100)), 0);
  // One byte in the middle, alone.
  ASSERT_TRUE(UnlockFileRange(a, at + 100, 1));
  EXPECT_FALSE(UnlockFileRange(a, at + 100, 1));
  EXPECT_EQ(RunInChild(childLocks(at + 100)), 1);
  EXPECT_EQ(RunInChild(childLocks(at + 99)), 0);
  EXPECT_EQ(RunInChild(childLocks(at + 101)), 0);
  // A run across the gap is refused whole.
  EXPECT_FALSE(UnlockFileByteRun(a, at + 90, 20));
  EXPECT_EQ(RunInChild(childLocks(at + 95)), 0);
  EXPECT_TRUE(UnlockFileByteRun(a, at, 100));
  EXPECT_TRUE(UnlockFileByteRun(a, at + 101, 155));
  std::string line;
  EXPECT_FALSE(ProcLocksShow(f, at, at + 255, line)) << line;
  EXPECT_TRUE(LockFileRange(b, at, 256));
  CloseFileHandle(a);
  CloseFileHandle(b);
}

TEST_F(OsFileAccessTest, ClosingAHandleReleasesItsLocksOnly) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, false, false, false);
  const TOVDBFileHandle b = OpenFileHandle(f, false, false, false, false);
  ASSERT_TRUE(LockFileRange(a, 100, 10));
  ASSERT_TRUE(LockFileRange(b, 200, 10));
  EXPECT_TRUE(CloseFileHandle(a));
  const TOVDBFileHandle c = OpenFileHandle(f, false, false, false, false);
  EXPECT_TRUE(LockFileRange(c, 100, 10));
  EXPECT_FALSE(LockFileRange(c, 205, 1));
  CloseFileHandle(b);
  CloseFileHandle(c);
}

// Many locks taken and given back on one handle, ranges and byte runs mixed
// (as changes do, one after the other): each call answers as the bytes held
// say, and another handle of the file (the system's locks) can take exactly
// the bytes not held. A handle opened after the close holds nothing.
TEST_F(OsFileAccessTest, LocksTakenAndGivenBackInTurnAnswerAsTheBytesHeld) {
  const std::string f = MakeFile("t.dat");
  const TOVDBFileHandle a = OpenFileHandle(f, false, false, false, false);
  const TOVDBFileHandle b = OpenFileHandle(f, false, false, false, false);
  constexpr int64_t kAt = 5000, kBytes = 64;
  std::vector<int> held(kBytes, 0);  // 0 free, 1 in a range, 2 a byte of a run
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::mt19937 rng(11);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint32_t>(n)); };
  auto allFree = [&](int64_t o, int64_t n) {
    return std::all_of(held.begin() + o, held.begin() + o + n, [](int h) { return h == 0; });
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (pick(5)) {
      case 0: {
        const int64_t o = pick(kBytes - 8), n = 1 + pick(8);
        const bool want = allFree(o, n);
        ASSERT_EQ(LockFileRange(a, kAt + o, n), want);
        if (!want) break;
        ranges.emplace_back(o, n);
        std::fill(held.begin() + o, held.begin() + o + n, 1);
        break;
      }
      case 1: {
        if (ranges.empty()) break;
        const size_t k = static_cast<size_t>(pick(static_cast<int64_t>(ranges.size())));
        const auto [o, n] = ranges[k];
        ASSERT_TRUE(UnlockFileRange(a, kAt + o, n));
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(k));
        std::fill(held.begin() + o, held.begin() + o + n, 0);
        break;
      }
      case 2: {
        // Two bytes from a byte that starts no range: nothing to release.
        const int64_t o = pick(kBytes - 2);
        if (std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first == o; })) break;
        errno = 0;
        EXPECT_FALSE(UnlockFileRange(a, kAt + o, 2));
        EXPECT_EQ(errno, ENOLCK);
        break;
      }
      case 3: {
        const int64_t o = pick(kBytes - 6), n = 1 + pick(6);
        const bool want = allFree(o, n);
        ASSERT_EQ(LockFileByteRun(a, kAt + o, n), want);
        if (want) std::fill(held.begin() + o, held.begin() + o + n, 2);
        break;
      }
      case 4: {
        // Some bytes of a run from one of its bytes on.
        const int64_t o = pick(kBytes);
        if (held[static_cast<size_t>(o)] != 2) break;
        int64_t n = 1;
        const int64_t most = 1 + pick(4);
        while (n < most && o + n < kBytes && held[static_cast<size_t>(o + n)] == 2) ++n;
        ASSERT_TRUE(UnlockFileByteRun(a, kAt + o, n));
        std::fill(held.begin() + o, held.begin() + o + n, 0);
        break;
      }
    }
    for (int probe = 0; probe < 4; ++probe) {
      const int64_t x = pick(kBytes);
      const bool got = LockFileRange(b, kAt + x, 1);
      EXPECT_EQ(got, held[static_cast<size_t>(x)] == 0) << "byte " << x;
      if (got) {
        EXPECT_TRUE(UnlockFileRange(b, kAt + x, 1));
      }
    }
  }
  for (const auto& [o, n] : ranges) EXPECT_TRUE(UnlockFileRange(a, kAt + o, n));
  for (int64_t x = 0; x < kBytes; ++x) {
    if (held[static_cast<size_t>(x)] == 2) {
      EXPECT_TRUE(UnlockFileByteRun(a, kAt + x, 1));
    }
  }
  EXPECT_TRUE(LockFileRange(b, kAt, kBytes));
  EXPECT_TRUE(UnlockFileRange(b, kAt, kBytes));
  // Held at the close: the next handle (most likely the same number) holds
  // nothing and can take the range.
  ASSERT_TRUE(LockFileRange(a, kAt, 4));
  EXPECT_TRUE(CloseFileHandle(a));
  const TOVDBFileHandle c = OpenFileHandle(f, false, false, false, false);
  errno = 0;
  EXPECT_FALSE(UnlockFileRange(c, kAt, 4));
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_TRUE(LockFileRange(c, kAt, 4));
  EXPECT_FALSE(LockFileRange(b, kAt + 1, 1));
  CloseFileHandle(c);
  CloseFileHandle(b);
}

TEST_F(OsFileAccessTest, RangesOutsideTheLockableOffsetsAreRefused) {
  const TOVDBFileHandle h = OpenFileHandle(MakeFile("t.dat"), false, false, false, false);
  EXPECT_FALSE(LockFileRange(h, 10, 0));
  EXPECT_FALSE(LockFileRange(h, -1, 2));
  EXPECT_FALSE(LockFileRange(h, kShareSentinelOffset, 1));
  EXPECT_FALSE(LockFileRange(h, INT64_MAX - 5, 10));
  EXPECT_TRUE(LockFileRange(h, kShareSentinelOffset - 1, 1));
  CloseFileHandle(h);
}

TEST_F(OsFileAccessTest, SeekReadWriteAndTruncate) {
  const TOVDBFileHandle h = CreateFileHandle(Path("n.dat"), false, false);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  EXPECT_EQ(WriteFileBytes(h, "abcdefgh", 8), 8);
  EXPECT_EQ(SeekFile(h, 2, 0), 8);
  EXPECT_EQ(SeekFile(h, 0, 2), 2);
  EXPECT_EQ(SeekFile(h, 1, 3), 5);
  char buf[8] = {};
  EXPECT_EQ(ReadFileBytes(h, buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "fgh");
  EXPECT_EQ(SeekFile(h, 0, 4), 4);
  EXPECT_TRUE(TruncateFile(h));
  EXPECT_EQ(SeekFile(h, 2, 0), 4);
  EXPECT_TRUE(FlushFile(h));
  EXPECT_EQ(SeekFile(h, 3, 0), -1);
  EXPECT_TRUE(CloseFileHandle(h));
  EXPECT_EQ(test::ReadFile(Path("n.dat")), "abcd");
}

// Sees each write once, and each system write it is made of; tears one.
class TPieceObserver : public TOVDBFileSyncObserver {
 public:
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override { ++writes; }
  void OnSystemWrite(TOVDBFileHandle, int64_t offset, size_t count) override { pieces.push_back({offset, count}); }
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  int64_t TearWrite(TOVDBFileHandle, int64_t, int32_t) override { return tear; }
  int writes = 0;
  std::vector<std::pair<int64_t, size_t>> pieces;
  int64_t tear = -1;
};

TEST_F(OsFileAccessTest, LongWritesGoInAlignedPiecesWithTheirBytesInPlace) {
  constexpr int64_t kBlock = 64 * 1024;
  const struct {
    const char* what;
    int64_t offset;
    std::vector<size_t> parts;  // one part: WriteFileBytesAt, more: gathered
    int64_t tear;               // gathered only: bytes that reach the file
    size_t calls;               // system writes
  } cases[] = {
      {"a record inside one block", 1000, {120}, -1, 1},
      {"a page ending on a boundary", kBlock - 1024, {1024}, -1, 1},
      {"across one boundary", kBlock - 536, {1072}, -1, 2},
      {"a long run from an odd offset", 1000, {200000}, -1, 4},
      {"gathered parts over boundaries, one empty", 30000, {50000, 0, 50000, 50000}, -1, 3},
      {"gathered whole blocks", kBlock, {kBlock, kBlock}, -1, 2},
      {"a small gathered write", 64, {188, 1024, 22}, -1, 1},
      {"torn inside its second piece", 1000, {40000, 60000}, 70000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expect(300000, '.');
    for (size_t i = 0; i < expect.size(); ++i) expect[i] = static_cast<char>('a' + i % 23);
    const std::string f = MakeFile("pieces.dat", expect);
    const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    const TParts parts(c.parts);
    const size_t total = parts.joined.size();
    const size_t reach = c.tear >= 0 ? static_cast<size_t>(c.tear) : total;
    expect.replace(static_cast<size_t>(c.offset), reach, parts.joined.substr(0, reach));

    TPieceObserver o;
    o.tear = c.tear;
    SetFileSyncObserver(&o);
    const int32_t wrote = c.parts.size() == 1
                              ? WriteFileBytesAt(h, c.offset, parts.bytes[0].data(), static_cast<int32_t>(total))
                              : WriteFileGatheredAt(h, c.offset, parts.iov.data(), parts.Count());
    const int error = errno;
    SetFileSyncObserver(nullptr);
    CloseFileHandle(h);
    if (c.tear >= 0) {
      EXPECT_EQ(wrote, -1);
      EXPECT_EQ(error, EIO);
    } else {
      EXPECT_EQ(wrote, static_cast<int32_t>(total));
    }
    EXPECT_EQ(o.writes, 1) << "the observer sees the write once";
    ASSERT_EQ(o.pieces.size(), c.calls);
    // Ascending and end to end from the offset, none over a block boundary.
    int64_t at = c.offset;
    for (const auto& [offset, count] : o.pieces) {
      EXPECT_EQ(offset, at);
      EXPECT_GT(count, 0u);
      EXPECT_EQ(offset / kBlock, (offset + static_cast<int64_t>(count) - 1) / kBlock) << offset << " +" << count;
      at += static_cast<int64_t>(count);
    }
    EXPECT_EQ(at, c.offset + static_cast<int64_t>(reach));
    EXPECT_TRUE(test::ReadFile(f) == expect) << "the file holds the written bytes in place and nothing else changed";
  }
}

// A write that flushes its own bytes: one write and one flush for the
// observer, a flush of its range when it fits in one piece, else of the
// file; a refused or torn write flushes nothing, a failed flush leaves the
// bytes in the file, and both fail with EIO.
TEST_F(OsFileAccessTest, AWriteFlushedOnItsOwnTellsItsRangeAndFailsAsAWriteAndAFlush) {
  constexpr int64_t kBlock = 64 * 1024;
  struct TFlushes final : TPieceObserver {
    void OnFlush(TOVDBFileHandle, bool metadata) override { flushes.push_back(metadata ? "fsync" : "fdatasync"); }
    void OnRangeFlush(TOVDBFileHandle, int64_t offset, size_t count, bool metadata) override {
      flushes.push_back((metadata ? "range sync " : "range datasync ") + std::to_string(offset) + "+" +
                        std::to_string(count));
    }
    bool FailWrite(TOVDBFileHandle, int64_t, int32_t) override { return refuse; }
    bool FailFlush(TOVDBFileHandle, bool) override { return failFlush; }
    std::vector<std::string> flushes;
    bool refuse = false, failFlush = false;
  };
  const struct {
    const char* what;
    int64_t offset;
    std::vector<size_t> parts;
    bool metadata, refuse, failFlush;
    int64_t tear;
    size_t reach;  // bytes in the file after it
    const char* flush;
  } cases[] = {
      {"a record in one piece", 700, {24, 300, 0, 40}, false, false, false, -1, 364, "range datasync 700+364"},
      {"a file this descriptor made", 700, {364}, true, false, false, -1, 364, "range sync 700+364"},
      {"ending on a boundary", kBlock - 364, {364}, false, false, false, -1, 364, "range datasync 65172+364"},
      {"over a boundary", kBlock - 100, {364}, false, false, false, -1, 364, "fdatasync"},
      {"its flush failed", 700, {24, 340}, false, false, true, -1, 364, "range datasync 700+364"},
      {"torn", 700, {24, 340}, false, false, false, 100, 100, ""},
      {"refused", 700, {24, 340}, false, true, false, -1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expect(200000, '.');
    const std::string f = MakeFile("flushed.jnl", expect);
    const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    const TParts parts(c.parts);
    expect.replace(static_cast<size_t>(c.offset), c.reach, parts.joined.substr(0, c.reach));
    TFlushes o;
    o.tear = c.tear;
    o.refuse = c.refuse;
    o.failFlush = c.failFlush;
    SetFileSyncObserver(&o);
    const int32_t wrote = WriteFileGatheredFlushedAt(h, c.offset, parts.iov.data(), parts.Count(), c.metadata);
    const int error = errno;
    SetFileSyncObserver(nullptr);
    CloseFileHandle(h);
    if (c.refuse || c.failFlush || c.tear >= 0) {
      EXPECT_EQ(wrote, -1);
      EXPECT_EQ(error, EIO);
    } else {
      EXPECT_EQ(wrote, static_cast<int32_t>(parts.joined.size()));
    }
    EXPECT_EQ(o.writes, 1);
    EXPECT_EQ(o.flushes, std::string(c.flush).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.flush});
    EXPECT_TRUE(test::ReadFile(f) == expect) << "the file holds the written bytes in place and nothing else changed";
  }
}

// Writes through a map: inside the file a copy with no system call, which a
// second descriptor reads at once; past the part known to exist a system
// write, after which that part is known.
TEST_F(OsFileAccessTest, WritesInsideTheFileAreCopiesThroughTheMapAndAppendsAreSystemWrites) {
  const struct {
    const char* what;
    int64_t offset;
    std::vector<size_t> parts;
    size_t systemWrites;
  } steps[] = {
      {"a page across a memory page boundary", 3 * 4096 - 100, {1024}, 0},
      {"gathered parts inside, empty ones among them", 70000, {0, 188, 1024, 0, 22, 0}, 0},
      {"the file's first bytes", 0, {512}, 0},
      {"an append at the end", 100000, {500}, 1},
      {"inside what the append added", 100100, {100}, 0},
      {"past the end, leaving a hole", 200000, {10}, 1},
      {"the hole and the last byte", 150000, {50010}, 0},
  };
  std::string expect(100000, '.');
  const std::string f = MakeFile("mapped.idx", expect);
  const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  const int other = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  TOVDBWriteMap map;
  TPieceObserver o;
  SetFileSyncObserver(&o);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const TParts parts(step.parts, static_cast<size_t>(step.offset));
    const std::string& joined = parts.joined;
    if (expect.size() < step.offset + joined.size()) expect.resize(step.offset + joined.size(), '\0');
    expect.replace(static_cast<size_t>(step.offset), joined.size(), joined);
    o.pieces.clear();
    const int32_t wrote =
        parts.Count() == 1 ? WriteFileBytesAt(h, step.offset, joined.data(), static_cast<int32_t>(joined.size()), &map)
                           : WriteFileGatheredAt(h, step.offset, parts.iov.data(), parts.Count(), &map);
    EXPECT_EQ(wrote, static_cast<int32_t>(joined.size()));
    EXPECT_EQ(o.pieces.size(), step.systemWrites);
    std::string seen(joined.size(), '?');
    EXPECT_EQ(::pread(other, seen.data(), seen.size(), step.offset), static_cast<ssize_t>(seen.size()));
    EXPECT_TRUE(seen == joined) << "another descriptor reads the bytes at once";
  }
  SetFileSyncObserver(nullptr);
  EXPECT_EQ(o.writes, static_cast<int>(std::size(steps))) << "the observer is told of every write";
  EXPECT_TRUE(FlushFile(h));
  map.Release();
  ::close(other);
  CloseFileHandle(h);
  EXPECT_TRUE(test::ReadFile(f) == expect) << "the file holds the written bytes in place and nothing else changed";
}

// A copy that faults (the file shortened behind the map) becomes the system
// write it stands for, and the descriptor then writes only so until the map
// is released; a shortening the owner reports takes no fault at all.
TEST_F(OsFileAccessTest, AWriteIntoAFileShortenedBehindTheMapGoesAsASystemWrite) {
  for (const bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "the owner reports the truncation" : "another descriptor truncates");
    const std::string f = MakeFile("short.dat", std::string(100000, '.'));
    const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    TOVDBWriteMap map;
    TPieceObserver o;
    SetFileSyncObserver(&o);
    const std::string a(100, 'a');
    EXPECT_EQ(WriteFileBytesAt(h, 50000, a.data(), 100, &map), 100);
    EXPECT_TRUE(o.pieces.empty());
    if (reported) {
      EXPECT_TRUE(TruncateFileAt(h, 1000));
      map.SizeChanged();
    } else {
      std::filesystem::resize_file(f, 1000);  // through a descriptor of its own
    }
    const std::string b(100, 'b');
    EXPECT_EQ(WriteFileBytesAt(h, 50000, b.data(), 100, &map), 100);
    EXPECT_EQ(o.pieces.size(), 1u);
    o.pieces.clear();
    EXPECT_EQ(WriteFileBytesAt(h, 10, b.data(), 10, &map), 10);
    EXPECT_EQ(o.pieces.size(), reported ? 0u : 1u) << "after a fault only system writes";
    o.pieces.clear();
    map.Release();
    EXPECT_EQ(WriteFileBytesAt(h, 20, b.data(), 10, &map), 10);
    EXPECT_TRUE(o.pieces.empty()) << "a released map maps again";
    SetFileSyncObserver(nullptr);
    map.Release();
    CloseFileHandle(h);
    std::string expect(1000, '.');
    expect.replace(10, 20, std::string(20, 'b'));
    expect.resize(50000, '\0');
    expect += b;
    EXPECT_TRUE(test::ReadFile(f) == expect);
  }
}

// A caught fault returns to the copy with the signal mask the copy had,
// whatever the handler ran with (ThreadSanitizer's blocks every signal):
// the next fault of the thread is caught again.
TEST_F(OsFileAccessTest, ACaughtFaultLeavesTheThreadsSignalMaskAsItWas) {
  sigset_t before, after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_EQ(sigismember(&before, SIGBUS), 0);
  const std::string f = MakeFile("mask.dat", std::string(100000, '.'));
  const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  TOVDBWriteMap map;
  const std::string b(100, 'b');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TPieceObserver o;
    SetFileSyncObserver(&o);
    EXPECT_EQ(WriteFileBytesAt(h, 60000, b.data(), 100, &map), 100);
    EXPECT_TRUE(o.pieces.empty()) << "a copy";
    std::filesystem::resize_file(f, 1000);
    EXPECT_EQ(WriteFileBytesAt(h, 50000, b.data(), 100, &map), 100);
    EXPECT_EQ(o.pieces.size(), 1u) << "the copy faulted";
    SetFileSyncObserver(nullptr);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (const int sig : {SIGBUS, SIGINT, SIGUSR1, SIGTERM})
      ASSERT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    map.Release();
    EXPECT_EQ(::ftruncate(h, 100000), 0);
  }
  CloseFileHandle(h);
}

// The observer's refusals hold for copies too; a torn write and a file
// system without maps take system writes.
TEST_F(OsFileAccessTest, RefusedTornAndUnmappableWritesThroughTheMapAnswerAsSystemWrites) {
  struct TRefusing final : TPieceObserver {
    bool FailWrite(TOVDBFileHandle, int64_t, int32_t) override { return refuse; }
    bool FailMap(TOVDBFileHandle) override { return noMap; }
    bool refuse = false, noMap = false;
  };
  const struct {
    const char* what;
    bool refuse, noMap;
    int64_t tear;
    int32_t result;
    size_t reach, systemWrites;
  } cases[] = {
      {"refused", true, false, -1, -1, 0, 0},
      {"torn", false, false, 30, -1, 30, 1},
      {"no map", false, true, -1, 200, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expect(10000, '.');
    const std::string f = MakeFile("refused.dat", expect);
    const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    TOVDBWriteMap map;
    TRefusing o;
    o.refuse = c.refuse;
    o.noMap = c.noMap;
    o.tear = c.tear;
    SetFileSyncObserver(&o);
    std::string one(120, 'x'), two(80, 'y');
    iovec iov[] = {{one.data(), one.size()}, {two.data(), two.size()}};
    EXPECT_EQ(WriteFileGatheredAt(h, 4000, iov, 2, &map), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(o.pieces.size(), c.systemWrites);
    SetFileSyncObserver(nullptr);
    map.Release();
    CloseFileHandle(h);
    expect.replace(4000, c.reach, (one + two).substr(0, c.reach));
    EXPECT_TRUE(test::ReadFile(f) == expect);
  }
}

// A bus fault that no copy made still ends the process.
TEST_F(OsFileAccessTest, ABusFaultOutsideACopyStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string f = MakeFile("fault.dat", std::string(10000, '.'));
  EXPECT_DEATH(
      {
        const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
        TOVDBWriteMap map;
        WriteFileBytesAt(h, 100, "z", 1, &map);  // the map and its fault handler are in place
        void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, h, 0);
        if (p == MAP_FAILED || ::ftruncate(h, 0) != 0) std::_Exit(0);
        std::fprintf(stderr, "%d\n", static_cast<volatile const char*>(p)[100]);
        std::_Exit(0);
      },
      "");
}

// A bus signal sent to the process, not a fault of a copy, meets what was
// there before the map's catcher: ignored, handled by either kind of
// handler, or the end of the process.
std::atomic<int> gFormerBusCalls{0};
void CountBus(int) { ++gFormerBusCalls; }
void CountBusInfo(int, siginfo_t* info, void*) {
  if (info && info->si_code <= 0) ++gFormerBusCalls;
}

TEST_F(OsFileAccessTest, ABusSignalSentGoesToTheFormerDisposition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string f = MakeFile("sent.dat", std::string(10000, '.'));
  const struct {
    const char* what;
    void (*handler)(int);
    void (*info)(int, siginfo_t*, void*);
    bool survives;
  } cases[] = {
      {"ignored", SIG_IGN, nullptr, true},
      {"a handler", CountBus, nullptr, true},
      {"a handler with the signal's details", nullptr, CountBusInfo, true},
      {"the default", SIG_DFL, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sendOne = [&] {
      struct sigaction former {};
      sigemptyset(&former.sa_mask);
      if (c.info) {
        former.sa_sigaction = c.info;
        former.sa_flags = SA_SIGINFO;
      } else {
        former.sa_handler = c.handler;
      }
      if (::sigaction(SIGBUS, &former, nullptr) != 0) std::_Exit(2);
      const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
      TOVDBWriteMap map;
      TPieceObserver o;
      SetFileSyncObserver(&o);
      // A copy: the map and its catcher are in place.
      if (WriteFileBytesAt(h, 100, "z", 1, &map) != 1 || !o.pieces.empty()) std::_Exit(3);
      SetFileSyncObserver(nullptr);
      ::raise(SIGBUS);
      const bool handled = c.handler == SIG_IGN || gFormerBusCalls.load() == 1;
      std::_Exit(handled ? 0 : 4);
    };
    if (c.survives)
      EXPECT_EXIT(sendOne(), ::testing::ExitedWithCode(0), "");
    else
      EXPECT_EXIT(sendOne(), ::testing::KilledBySignal(SIGBUS), "");
  }
}

TEST_F(OsFileAccessTest, CreateReplacesAFileNobodyHolds) {
  // A file with content, an empty one (a claimed name) and none at all.
  const struct {
    const char* name;
    const char* before;
  } cases[] = {{"r.dat", "old content"}, {"claim.dat", ""}, {"new.dat", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = c.before ? MakeFile(c.name, c.before) : Path(c.name);
    const TOVDBFileHandle h = CreateFileHandle(f, false, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_EQ(SeekFile(h, 2, 0), 0);
    // Created files are held without sharing until closed.
    EXPECT_EQ(OpenFileHandle(f, true, false, false, false), INVALID_FILE_HANDLE);
    EXPECT_EQ(WriteFileBytes(h, "new", 3), 3);
    CloseFileHandle(h);
    EXPECT_EQ(test::ReadFile(f), "new");
    EXPECT_EQ(CreateNewFileHandle(f), INVALID_FILE_HANDLE);
    EXPECT_EQ(GetLastOsError(), EEXIST);
  }
}

TEST_F(OsFileAccessTest, FileNamesResolveWithoutRegardToCase) {
  const TOVDBFileHandle h = CreateFileHandle(tmp_.path() + "\\Jobs.OVDATA", false, false);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  CloseFileHandle(h);
  struct stat st;
  EXPECT_EQ(::stat(Path("jobs.ovdata").c_str(), &st), 0) << "created under the lower-case name";
  EXPECT_NE(::stat(Path("Jobs.OVDATA").c_str(), &st), 0);
  EXPECT_TRUE(FileExistsText(Path("JOBS.ovdata")));
  const TOVDBFileHandle o = OpenFileHandle(Path("Jobs.ovdata"), true, false, false, false);
  EXPECT_NE(o, INVALID_FILE_HANDLE);
  CloseFileHandle(o);

  // A name that another program made in mixed case is found and kept.
  MakeFile("OVStats.Dat", "x");
  EXPECT_EQ(ResolveFilePath(Path("ovstats.dat"), false), Path("OVStats.Dat"));
  EXPECT_EQ(ResolveFilePath(Path("OVSTATS.DAT"), true), Path("OVStats.Dat"));
  // Two names that differ only in case: neither is chosen for a third spelling.
  MakeFile("Twin.dat");
  MakeFile("TWIN.dat");
  EXPECT_EQ(ResolveFilePath(Path("twIN.dat"), false), Path("twIN.dat"));
  EXPECT_EQ(ResolveFilePath(Path("twIN.dat"), true), Path("twin.dat"));
  EXPECT_EQ(ResolveFilePath(Path("Twin.dat"), false), Path("Twin.dat"));
}

TEST_F(OsFileAccessTest, RenameNeverReplaces) {
  const std::string a = MakeFile("a.dat", "A");
  MakeFile("B.dat", "B");
  EXPECT_FALSE(RenameFileText(a, Path("b.dat")));
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSEACCES);
  EXPECT_EQ(test::ReadFile(Path("B.dat")), "B");
  EXPECT_TRUE(RenameFileText(a, Path("C.dat")));
  EXPECT_EQ(test::ReadFile(Path("c.dat")), "A");
  EXPECT_FALSE(FileExistsText(a));
  EXPECT_FALSE(RenameFileText(a, Path("d.dat")));
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSENOENT);
}

TEST_F(OsFileAccessTest, ReadOnlyComesFromTheModeBits) {
  const std::string f = MakeFile("ro.dat");
  EXPECT_EQ(FileReadOnlyState(f), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
  EXPECT_EQ(FileReadOnlyState(f), 1);
  EXPECT_EQ(CreateFileHandle(f, false, false), INVALID_FILE_HANDLE);
  EXPECT_EQ(OsErrorToEngineError(), OVDB_OSEACCES);
  EXPECT_FALSE(DeleteFileText(f));
  EXPECT_EQ(test::ReadFile(f), "0123456789");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  EXPECT_EQ(FileReadOnlyState(f), 0);
}

// Reads leave a file's access time as it was (each would otherwise write
// the inode after every change); a file of another owner, who alone may ask
// that, still opens for blocking transfers.
TEST_F(OsFileAccessTest, ReadsLeaveTheAccessTimeAndOthersFilesStillOpen) {
  const std::string f = MakeFile("at.dat");
  const timespec times[2] = {{1000, 0}, {0, UTIME_NOW}};  // access long before the last write
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  const TOVDBFileHandle h = OpenFileHandle(f, false, false, false, false);
  ASSERT_NE(h, INVALID_FILE_HANDLE);
  char buf[4] = {};
  EXPECT_EQ(ReadFileBytesAt(h, 2, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "2345");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_TRUE(CloseFileHandle(h));
  if (::geteuid() != 0) GTEST_SKIP() << "another owner's file needs root to set up";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  const int code = RunInChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const TOVDBFileHandle other = OpenFileHandle(f, false, false, false, false);
    if (other == INVALID_FILE_HANDLE) return 3;
    if ((::fcntl(other, F_GETFL) & O_NONBLOCK) != 0) return 4;
    char got[2] = {};
    return ReadFileBytesAt(other, 0, got, 2) == 2 && got[0] == '0' ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(OsFileAccessTest, FoldersAreNoFiles) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  EXPECT_FALSE(FileExistsText(Path("sub")));
  EXPECT_EQ(FileDosAge(Path("sub")), -1);
  EXPECT_EQ(OpenFileHandle(Path("sub"), true, false, false, false), INVALID_FILE_HANDLE);
}

TEST_F(OsFileAccessTest, DosAgeIsTheLocalWriteTimePacked) {
  const std::string f = MakeFile("age.dat");
  struct tm t = {};
  t.tm_year = 2021 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = 14;
  t.tm_hour = 15;
  t.tm_min = 9;
  t.tm_sec = 27;
  t.tm_isdst = -1;
  struct timespec times[2] = {{::mktime(&t), 0}, {::mktime(&t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  const uint32_t date = (41u << 9) | (3u << 5) | 14u;
  const uint32_t time = (15u << 11) | (9u << 5) | 13u;  // seconds in 2-second steps
  EXPECT_EQ(static_cast<uint32_t>(FileDosAge(f)), (date << 16) | time);
  EXPECT_TRUE(FileExistsText(f));
  EXPECT_EQ(FileDosAge(Path("missing")), -1);
}

TEST_F(OsFileAccessTest, ListFilesGivesPlainFilesMatchingTheMask) {
  MakeFile("orders.dat");
  MakeFile("Items.DAT");
  MakeFile("notes.txt");
  MakeFile(".hidden.dat");
  ASSERT_EQ(::mkdir(Path("folder.dat").c_str(), 0700), 0);
  std::vector<std::string> list{"stale"};
  ListFiles(list, tmp_.path() + "\\*.dat", false);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"Items", "orders"}));
  ListFiles(list, Path("*.*"), true);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"Items.DAT", "notes.txt", "orders.dat"}));
  ListFiles(list, Path("nothing/*"), true);
  EXPECT_TRUE(list.empty());
}

TEST_F(OsFileAccessTest, PathsLongerThanTheLimitAreRefused) {
  const std::string longPath = tmp_.path() + "/" + std::string(kMaxPathLength, 'x');
  EXPECT_EQ(CreateFileHandle(longPath, false, false), INVALID_FILE_HANDLE);
  EXPECT_EQ(GetLastOsError(), ENAMETOOLONG);
  EXPECT_FALSE(DeleteFileText(longPath));
  EXPECT_FALSE(RenameFileText(MakeFile("a.dat"), longPath));
}

TEST(OsErrors, EngineCodesAndMessages) {
  struct Case {
    int error;
    uint16_t code;
  };
  for (const Case c : {Case{ENOENT, OVDB_OSENOENT}, Case{EMFILE, OVDB_OSEMFILE}, Case{EBUSY, OVDB_OSEACCES},
                       Case{EEXIST, OVDB_OSEACCES}, Case{EBADF, OVDB_OSEBADF}, Case{ENOMEM, OVDB_OSENOMEM},
                       Case{EXDEV, OVDB_OSENOTSAM}, Case{EINVAL, OVDB_OSUNKNOWN}}) {
    errno = c.error;
    EXPECT_EQ(OsErrorToEngineError(), c.code) << c.error;
  }
  EXPECT_EQ(OsErrorMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(OsErrorMessage(99999), "");
}

TEST(OsIdentity, NamesAndNumbers) {
  const std::string name = GetComputerNameText();
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
  for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
  const std::string temp = GetTempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
  EXPECT_EQ(GetProcessIdValue(), static_cast<uint32_t>(::getpid()));
  EXPECT_NE(GetThreadIdValue(), 0u);
  EXPECT_FALSE(GetCurrentDirectoryText().empty());
}

}  // namespace
}  // namespace ov::dbengine
