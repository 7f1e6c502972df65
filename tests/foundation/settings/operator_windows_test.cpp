/*
 * Checks what operator dialogs do when there is no window to show them in, or when the caller is
 * not on the window thread. A message window stands in for the hub and records posted log lines. A
 * box that can't be shown becomes one such line and answers mrCancel at once, so unattended code
 * never waits for a click.
 */
#include "foundation/settings/operator_windows.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/utils/hub_posting.h"
#include "platform/messages.h"

namespace ov::foundation {
namespace {

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::UINT;
using platform::WPARAM;

// Answers mrYes, which the fallback never gives, so the return value alone shows which path a call
// took.
class CountingWindows : public TOperatorWindows {
 public:
  int ShowMessageBox(const MessageBoxRequest&) override {
    ++shown;
    return mrYes;
  }
  std::unique_ptr<TProgressView> NewProgressView(QWidget*) override { return nullptr; }
  std::unique_ptr<TGroupDialog> NewGroupDialog(QWidget*) override { return nullptr; }
  int shown = 0;
};

// A stand-in hub that keeps the log lines it gets.
class WithoutWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = platform::CreateMessageWindow([this](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      if (msg == WM_LOG_LINE) {
        auto block = platform::TakeBlock<TLogLineBlock>(lp);
        // Kept as source, text and the message's wParam, for example "Orvane Fax|Disk full|0".
        lines_.push_back(block->Source.str() + "|" + block->Text.str() + "|" + std::to_string(wp));
      }
      return 0;
    });
    SetMessageLogWindow(hub_);
  }
  void TearDown() override {
    // Logging is detached before its window is destroyed, so no line is sent to a dead handle. The
    // operator windows are reset because a test may have registered a local object.
    SetMessageLogWindow(0);
    SetOperatorWindows(nullptr);
    platform::DestroyMessageWindow(hub_);
  }
  std::vector<std::string> Lines(size_t expected) {
    // Lines arrive as messages and need pumping. The limit turns a lost line into a failed
    // comparison instead of a hang.
    platform::PumpMessagesUntil([&] { return lines_.size() >= expected; }, 2000);
    return lines_;
  }
  HWND hub_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(WithoutWindows, AMessageBoxBecomesALogLineAndAnswersTwo) {
  // The answer is mrCancel although the box offers only Yes and No; callers must treat it as a
  // refusal.
  EXPECT_EQ(ShowAppMessageBox("Disk full", mtError, {mbYes, mbNo}, true), mrCancel);
  EXPECT_EQ(ServerMessageDlg("Delete Group: A, Are You Sure ?", mtConfirmation, {mbYes, mbNo}, nullptr), mrCancel);
  EXPECT_EQ(Lines(2), (std::vector<std::string>{"Orvane Fax|Disk full|0",
                                                "Orvane Fax Server|Delete Group: A, Are You Sure ?|0"}));
  // Unlike a box, progress still yields an object without windows, one that accepts updates and
  // never reports a cancel.
  auto progress = NewProgressView(nullptr);
  ASSERT_TRUE(progress);
  progress->SetPercent(50);
  EXPECT_FALSE(progress->Cancelled());
}

TEST_F(WithoutWindows, OffTheWindowThreadNoBoxIsShown) {
  CountingWindows windows;
  SetOperatorWindows(&windows);
  EXPECT_EQ(ServerMessageDlg("on the main thread", mtInformation, {mbOK}, nullptr), mrYes);
  int answer = -1;
  std::thread worker([&] { answer = ShowAppMessageBox("from a worker", mtWarning, {mbOK}, false); });
  // The join comes before the checks, so the worker's write to the answer is complete when it is
  // read.
  worker.join();
  EXPECT_EQ(answer, mrCancel);
  EXPECT_EQ(windows.shown, 1);
  // The single line is the worker's. The box shown on the main thread leaves no log line.
  EXPECT_EQ(Lines(1), (std::vector<std::string>{"Orvane Fax|from a worker|0"}));
}

}  // namespace
}  // namespace ov::foundation
