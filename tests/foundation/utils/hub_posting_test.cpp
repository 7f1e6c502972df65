/*
 * Posts log lines, thread states and error records to a message window and checks what arrives.
 * Each post puts a block on the heap and passes it through LPARAM; the receiver takes it over, and
 * a refused post has to free it itself. The window belongs to the test thread, so its handler runs
 * only while that thread pumps. Therefore got_ needs no lock, even when workers are posting.
 */
#include "foundation/utils/hub_posting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "tests/support/test_thread.h"

namespace ov::foundation {
namespace {

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;

// Whether every byte of a short string after its text is zero.
template <size_t N>
bool ZeroAfterText(const ShortString<N>& s) {
  // Begins at the first byte behind the text. A text that fills all N bytes leaves nothing to
  // check and counts as clean.
  for (size_t i = s.length; i < N; ++i)
    if (s.text[i] != 0) return false;
  return true;
}

// Only the block that belongs to msg is filled; the other ones keep their zero values.
struct Received {
  UINT msg;
  WPARAM wParam;
  TLogLineBlock log;
  TThreadStateBlock state;
  TErrorLogBlock error;
};

// A stand-in hub: takes each block out of its message and frees it.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = platform::CreateMessageWindow([this](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      Received r{msg, wp, {}, {}, {}};
      // LPARAM carries no type, so msg alone decides which block may be taken. Both log messages
      // share one block type. The content is copied into r before the taken block is released at
      // the end of the statement.
      if (msg == WM_LOG_LINE || msg == WM_THREAD_LOG_LINE) r.log = *platform::TakeBlock<TLogLineBlock>(lp);
      if (msg == WM_THREAD_STATE) r.state = *platform::TakeBlock<TThreadStateBlock>(lp);
      if (msg == WM_ERROR_LOG) r.error = *platform::TakeBlock<TErrorLogBlock>(lp);
      got_.push_back(r);
      return 0;
    });
  }
  // One test destroys the hub itself, so this call must also cope with a window that is already
  // gone.
  void TearDown() override { platform::DestroyMessageWindow(hub_); }
  // The count is the total since SetUp, not the number of further messages, because got_ is never
  // emptied.
  void Pump(size_t count) {
    ASSERT_TRUE(platform::PumpMessagesUntil([&] { return got_.size() >= count; }, 10000));
  }
  HWND hub_ = 0;
  std::vector<Received> got_;
};

TEST_F(HubTest, EachRoutinePostsItsBlockAndWParam) {
  ASSERT_TRUE(PostLogLine(hub_, "Modem 1", "Dialing", true));
  ASSERT_TRUE(PostLogLine(hub_, "Modem 1", "Ringing", false));
  ASSERT_TRUE(PostThreadLogLine(hub_, "fetched 2", true, 0));
  ASSERT_TRUE(PostThreadLogLine(hub_, "send failed", false, 1));
  ASSERT_TRUE(PostThreadState(hub_, "TJobManThread", 4711, 2));
  ASSERT_TRUE(PostErrorLog(hub_, "JobMan", "unJobMan", "Execute", "Access violation"));
  Pump(6);
  // A failed ASSERT inside Pump leaves only Pump, so the size is checked again before got_ is
  // indexed. This also rules out extra messages.
  ASSERT_EQ(got_.size(), 6u);

  // The message numbers are written out, so a changed constant fails here instead of changing both
  // sides of the comparison.
  EXPECT_EQ(got_[0].msg, 33868u);
  EXPECT_EQ(got_[0].wParam, 1u);
  EXPECT_EQ(got_[0].log.Source.str(), "Modem 1");
  EXPECT_EQ(got_[0].log.Text.str(), "Dialing");
  EXPECT_EQ(got_[0].log.Level, 0);
  EXPECT_TRUE(ZeroAfterText(got_[0].log.Source) && ZeroAfterText(got_[0].log.Text));
  EXPECT_EQ(got_[1].wParam, 0u);

  EXPECT_EQ(got_[2].msg, 34780u);
  // The flag is turned round on its way: true for inbound arrives as 0 and false as 1, whereas
  // PostLogLine sends its true as 1.
  EXPECT_EQ(got_[2].wParam, 0u);  // inbound
  EXPECT_EQ(got_[2].log.Source.length, 0);
  EXPECT_EQ(got_[2].log.Text.str(), "fetched 2");
  EXPECT_EQ(got_[3].wParam, 1u);  // outbound
  EXPECT_EQ(got_[3].log.Level, 1);

  EXPECT_EQ(got_[4].msg, 33869u);
  EXPECT_EQ(got_[4].wParam, 0u);
  EXPECT_EQ(got_[4].state.ThreadName.str(), "TJobManThread");
  EXPECT_EQ(got_[4].state.ThreadId, 4711);
  EXPECT_EQ(got_[4].state.State, 2);
  // State serves as an index into ThreadStateNames, so the order of that table has to match the
  // numbers being posted.
  EXPECT_EQ(ThreadStateNames[got_[4].state.State], "Event or Message Wait");

  EXPECT_EQ(got_[5].msg, 33870u);
  EXPECT_EQ(got_[5].error.Source.str(), "JobMan");
  EXPECT_EQ(got_[5].error.UnitName.str(), "unJobMan");
  EXPECT_EQ(got_[5].error.ProcName.str(), "Execute");
  // PostErrorLog takes no line number, and the field arrives as 0.
  EXPECT_EQ(got_[5].error.Line, 0);
  EXPECT_EQ(got_[5].error.Message.str(), "Access violation");
}

// A short string holds at most 255 characters. Of the 300 given here the last 45 are lost, and the
// post still succeeds.
TEST_F(HubTest, LongTextsArriveCutTo255Characters) {
  const std::string text(300, 'x');
  ASSERT_TRUE(PostLogLine(hub_, text, text, false));
  ASSERT_TRUE(PostErrorLog(hub_, "s", "u", "p", text));
  Pump(2);
  EXPECT_EQ(got_[0].log.Source.str(), std::string(255, 'x'));
  EXPECT_EQ(got_[0].log.Text.str(), std::string(255, 'x'));
  EXPECT_EQ(got_[1].error.Message.str(), std::string(255, 'x'));
}

// The sanitizer build fails this test if a refused block is not freed.
TEST_F(HubTest, RefusedPostsLeaveNoBlockBehind) {
  EXPECT_FALSE(PostLogLine(0, "src", "text", false));
  HWND gone = platform::CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  platform::DestroyMessageWindow(gone);
  EXPECT_FALSE(PostLogLine(gone, "src", "text", false));
  EXPECT_FALSE(PostThreadLogLine(gone, "text", true, 0));
  EXPECT_FALSE(PostThreadState(gone, "t", 1, 0));
  EXPECT_FALSE(PostErrorLog(gone, "s", "u", "p", "m"));
  // Blocks still queued when the hub goes are freed with it.
  ASSERT_TRUE(PostErrorLog(hub_, "s", "u", "p", "m"));
  platform::DestroyMessageWindow(hub_);
  // The condition never comes true, so the pump gives up after 20 ms and returns false: the
  // handler saw nothing of the queued block.
  EXPECT_FALSE(platform::PumpMessagesUntil([&] { return !got_.empty(); }, 20));
}

TEST_F(HubTest, WorkersPostFromTheirOwnThreads) {
  constexpr int kThreads = 4, kEach = 50;
  {
    std::vector<std::unique_ptr<test::TestThread>> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.push_back(std::make_unique<test::TestThread>([this, t] {
        for (int i = 0; i < kEach; ++i) PostLogLine(hub_, "worker " + std::to_string(t), std::to_string(i), false);
      }));
  }
  // The threads ignore the result of their posts, so a refused one shows up here, when fewer than
  // 4 * 50 = 200 messages arrive.
  Pump(kThreads * kEach);
  std::vector<int> next(kThreads, 0);
  for (const auto& r : got_) {
    // The worker is read from the last digit of its name, "worker 3" giving 3, which works for at
    // most ten workers.
    const int t = r.log.Source.str().back() - '0';
    EXPECT_EQ(r.log.Text.str(), std::to_string(next[t]++));  // each worker's lines stay in order
  }
  // Lines of different workers may mix in got_. Together with the order checked above, a final
  // count of 50 for each one means that no line is missing or doubled.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace ov::foundation
