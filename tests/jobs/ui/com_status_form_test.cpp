/*
 * Checks the dialog that lists com port errors: how status records turn into rows, when the user
 * may continue, and what each button leaves behind. The caller fills a TComStatusMan, hands it to
 * ShowStatus and shows the form, then reads ContinueFlag and the dialog result. Restart is
 * different, as it posts a message to the hub window and leaves the form open.
 */
#include "jobs/ui/com_status_form.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>

#include "foundation/settings/global_state.h"
#include "platform/messages.h"
#include "tests/jobs/ui/ui_fixture.h"

namespace ov::jobs::ui {
namespace {

TComStatusRecord Record(int modem, int port, bool available, const char* text) {
  TComStatusRecord r;
  r.ModemNumber = modem;
  r.ComPort = port;
  r.Available = available;
  r.StatusText = text;
  return r;
}

class ComStatusFormTest : public DialogTest {};

TEST_F(ComStatusFormTest, RowsAndTheContinueButton) {
  TComStatusMan man;
  man.Records = {Record(1, 3, true, "Available (OK)"), Record(2, 4, false, "(In use by another process)"),
                 Record(5, 0, false, "No Com Port Configured")};
  man.AvailableCount = 1;
  man.HasErrors = true;
  TFmComStatus form;
  EXPECT_EQ(form.windowTitle(), "Com Port Errors Detected");
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  form.ShowStatus(man);
  form.show();
  ASSERT_EQ(form.StatusList->topLevelItemCount(), 3);
  // The first column counts rows and ignores ModemNumber: the third record carries 5 but reads
  // Modem 3. An available port shows its text in the third column, while a failed one shows NOT
  // AVAILABLE there and its text in the fourth.
  const char* want[3][4] = {{"Modem 1", "3", "Available (OK)", ""},
                            {"Modem 2", "4", "NOT AVAILABLE", "(In use by another process)"},
                            {"Modem 3", "0", "NOT AVAILABLE", "No Com Port Configured"}};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(form.StatusList->topLevelItem(row)->text(col).toStdString(), want[row][col]) << row << "," << col;
  EXPECT_TRUE(form.btnContinue->isVisible());
  EXPECT_FALSE(form.ContinueFlag);
  form.btnContinue->click();
  EXPECT_TRUE(form.ContinueFlag);
  EXPECT_EQ(form.result(), QDialog::Accepted);

  // The records stay the same and only the count changes, so it is AvailableCount that decides
  // whether Continue is shown.
  man.AvailableCount = 0;
  TFmComStatus none;
  none.ShowStatus(man);
  none.show();
  EXPECT_FALSE(none.btnContinue->isVisible()) << "every port failed: cancel or restart only";
  none.btnCancel->click();
  EXPECT_FALSE(none.ContinueFlag);
  EXPECT_EQ(none.result(), QDialog::Rejected);
}

TEST_F(ComStatusFormTest, RestartAsksTheHubAndStaysOpen) {
  std::vector<platform::UINT> posts;
  const platform::HWND hub = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        posts.push_back(msg);
        return 0;
      });
  foundation::SetHubWindow(hub);
  TComStatusMan man;
  TFmComStatus form;
  form.ShowStatus(man);
  form.show();
  form.btnRestart->click();
  // The restart request is posted, not sent, so the queue has to be served before the hub has seen
  // it.
  platform::ProcessPendingMessages();
  EXPECT_EQ(posts, std::vector<platform::UINT>{34831});
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.ContinueFlag);
  // The hub is unset before its window goes, so no later post is aimed at a destroyed window.
  foundation::SetHubWindow(0);
  platform::DestroyMessageWindow(hub);
}

}  // namespace
}  // namespace ov::jobs::ui
