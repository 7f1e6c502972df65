#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ov::platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> signalsCaught{0};
void CountSignal(int) { signalsCaught.fetch_add(1); }

// A pipe, and SIGUSR1 installed without SA_RESTART, so that a signal makes a
// blocked read or write return early: EINTR before any byte moved, a short
// count after some did.
class InterruptedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
    signalsCaught = 0;
  }
  void TearDown() override {
    ::sigaction(SIGUSR1, &old_, nullptr);
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Signals `thread` every 2 ms for `span` while it is blocked.
  static void Pester(std::thread& thread, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      ::pthread_kill(thread.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  }

  int fds_[2] = {-1, -1};
  struct sigaction old_ {};
};

std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 7 + i / 251);
  return v;
}

void ExpectAllMovedAcrossSignals(const IoResult& r, const std::vector<char>& got, const std::vector<char>& sent) {
  EXPECT_GT(signalsCaught.load(), 0);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(r.Count, sent.size());
  EXPECT_EQ(got, sent);
}

TEST_F(InterruptedPipeTest, ReadFullGathersShortReadsAcrossSignals) {
  const std::vector<char> sent = Pattern(3000);
  std::vector<char> got(sent.size());
  IoResult r;
  std::thread reader([&] { r = ReadFull(fds_[0], got.data(), got.size()); });
  Pester(reader, 40ms);  // the pipe is still empty: every signal finds the read blocked
  for (size_t at = 0; at < sent.size(); at += 100) {  // the data trickles in: each read gets a piece
    ASSERT_EQ(::write(fds_[1], sent.data() + at, 100), 100);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  reader.join();
  ExpectAllMovedAcrossSignals(r, got, sent);
}

TEST_F(InterruptedPipeTest, WriteFullDeliversEverythingAcrossSignals) {
  const std::vector<char> sent = Pattern(1 << 20);  // far more than the pipe holds
  IoResult r;
  std::thread writer([&] {
    r = WriteFull(fds_[1], sent.data(), sent.size());
    CloseWrite();  // the reader below reads to the end, however much arrived
  });
  Pester(writer, 40ms);  // the pipe is full: the write is blocked, partly done
  std::vector<char> got;
  std::vector<char> chunk(4096);
  for (;;) {
    const ssize_t n = ::read(fds_[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    if (got.size() % (64 * 1024) < 4096) ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  ExpectAllMovedAcrossSignals(r, got, sent);
}

TEST_F(InterruptedPipeTest, ReadFullStopsAtTheEndAndWriteFullReportsTheFailure) {
  ASSERT_EQ(::write(fds_[1], "abc", 3), 3);
  CloseWrite();
  char buf[10];
  const IoResult r = ReadFull(fds_[0], buf, sizeof buf);
  EXPECT_EQ(r.Count, 3u);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(std::string(buf, 3), "abc");

  CloseRead();
  ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  CloseRead();
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  const IoResult w = WriteFull(fds_[1], "abc", 3);
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(w.Count, 0u);
  EXPECT_EQ(w.Error, EPIPE);
}

TEST(FileIo, OffsetsUsePositionedTransfersAndLeaveThePosition) {
  test::TempDir dir;
  const std::string file = dir / "f";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteFull(fd, "0123456789", 10).Count, 10u);
  EXPECT_EQ(WriteFull(fd, "ab", 2, 3).Count, 2u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  char buf[8] = {};
  IoResult r = ReadFull(fd, buf, 8, 2);
  EXPECT_EQ(std::string(buf, r.Count), "2ab56789");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  r = ReadFull(fd, buf, 8, 8);  // two bytes before the end
  EXPECT_EQ(r.Count, 2u);
  EXPECT_EQ(r.Error, 0);
  r = ReadFull(fd, buf, 8, -5);
  EXPECT_EQ(r.Error, EINVAL);
  ::close(fd);
  r = ReadFull(fd, buf, 8);
  EXPECT_EQ(r.Error, EBADF);
  EXPECT_EQ(r.Count, 0u);
}

}  // namespace
}  // namespace ov::platform
