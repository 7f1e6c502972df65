// The cached read-only file stream: where it refills, what it reads at the
// end, and its errors. A refill shows itself by reading the file's new bytes
// after the file was rewritten behind the stream; bytes served from the
// cache are still the old ones.
#include "foundation/utils/cached_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace ov::foundation;

class CachedFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = tmp_ / "data.bin";
    Fill('a');
  }
  // Rewrites the file in place with `c` (same size, same file).
  void Fill(char c) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string bytes(300, c);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 300);
    ::close(fd);
  }
  std::string Read(TStream& s, int64_t n) {
    std::string out(static_cast<size_t>(n), '\0');
    out.resize(static_cast<size_t>(s.Read(out.data(), n)));
    return out;
  }
  TempDir tmp_;
  std::string path_;
};

TEST_F(CachedFileStreamTest, RefillsOncePerCacheBlock) {
  TReadOnlyCachedFileStream s(path_, 64);
  EXPECT_EQ(Read(s, 10), std::string(10, 'a'));  // refill at 0
  Fill('b');
  for (int i = 1; i < 6; ++i) EXPECT_EQ(Read(s, 10), std::string(10, 'a')) << i;  // 10..59 from the cache
  // 60..69 straddles the cache end: 4 cached bytes, then a refill at 64.
  EXPECT_EQ(Read(s, 10), "aaaabbbbbb");
  Fill('c');
  EXPECT_EQ(Read(s, 58), std::string(58, 'b'));   // up to 127 from the block at 64
  EXPECT_EQ(Read(s, 10), std::string(10, 'c'));   // refill at 128
}

TEST_F(CachedFileStreamTest, SeekingServesFromTheCacheOrRefillsThere) {
  TReadOnlyCachedFileStream s(path_, 64);
  s.SetPosition(100);
  EXPECT_EQ(Read(s, 1), "a");  // refill at 100: cache holds 100..163
  Fill('b');
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soCurrent), 100);
  s.Seek(150, TSeekOrigin::soBeginning);
  EXPECT_EQ(Read(s, 14), std::string(14, 'a'));  // still cached
  s.SetPosition(90);                             // before the block: refill at 90, not at 64
  EXPECT_EQ(Read(s, 64), std::string(64, 'b'));  // 90..153 in one block
  Fill('c');
  EXPECT_EQ(Read(s, 1), "c");  // 154 is past that block
}

TEST_F(CachedFileStreamTest, EndOfFileAndSize) {
  TReadOnlyCachedFileStream s(path_, 64);
  EXPECT_EQ(s.Seek(0, TSeekOrigin::soEnd), 300);
  EXPECT_EQ(s.Size(), 300);
  EXPECT_EQ(s.Position(), 300);
  EXPECT_EQ(Read(s, 10), "");
  s.SetPosition(290);
  EXPECT_EQ(Read(s, 64), std::string(10, 'a'));
  char buf[20];
  s.SetPosition(290);
  EXPECT_THROW(s.ReadBuffer(buf, 20), EReadError);
  s.SetPosition(-5);
  try {
    s.Read(buf, 1);
    FAIL() << "no error for a negative position";
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SetFilePointerEx failed for " + path_ + ".  ", 0), 0u) << e.what();
  }
}

TEST_F(CachedFileStreamTest, CacheSizeDefault) {
  for (int32_t asked : {0, -1}) {
    TReadOnlyCachedFileStream s(path_, asked);
    EXPECT_EQ(s.CacheSize(), 16384);
  }
  EXPECT_EQ(TReadOnlyCachedFileStream(path_, 64).CacheSize(), 64);
}

TEST_F(CachedFileStreamTest, WritingAndResizingFail) {
  TReadOnlyCachedFileStream s(path_, 64);
  try {
    s.Write("x", 1);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Cannot write to this stream");
  }
  try {
    s.SetSize(10);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SetEndOfFile for " + path_ + ".  ", 0), 0u) << e.what();
  }
  EXPECT_EQ(ReadFile(path_).size(), 300u);
}

TEST_F(CachedFileStreamTest, MissingFileCannotBeOpened) {
  const std::string missing = tmp_ / "missing.bin";
  try {
    TReadOnlyCachedFileStream s(missing, 64);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open " + missing + ".  " + std::strerror(ENOENT));
  }
}

TEST_F(CachedFileStreamTest, GivenHandleStaysOpen) {
  const int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    TReadOnlyCachedFileStream s(path_, fd, 64);
    EXPECT_EQ(Read(s, 3), "aaa");
  }
  char c;
  EXPECT_EQ(::pread(fd, &c, 1, 0), 1);  // not closed by the stream
  ::close(fd);
}

TEST_F(CachedFileStreamTest, CopyFromCopiesThroughTheCache) {
  // A memory stream as the destination, enough to see CopyFrom at work.
  class Sink : public TStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* b, int64_t n) override {
      data.append(static_cast<const char*>(b), static_cast<size_t>(n));
      return n;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(data.size()); }
    void SetSize(int64_t) override {}
    std::string data;
  } sink;
  TReadOnlyCachedFileStream s(path_, 64);
  s.SetPosition(200);
  EXPECT_EQ(sink.CopyFrom(s, 0), 300);  // 0: the whole stream from its start
  EXPECT_EQ(sink.data, std::string(300, 'a'));
  s.SetPosition(250);
  EXPECT_EQ(sink.CopyFrom(s, 50), 50);
  EXPECT_THROW(sink.CopyFrom(s, 1), EReadError);
}

}  // namespace
}  // namespace ov::test
