/*
 * Checks the progress dialog through the TProgressView interface its callers use, and looks at the
 * widgets behind it to see each call arrive. The operator windows must be installed before
 * NewProgressView, since they are what makes it return the dialog.
 */
#include "foundation/ui/progress_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "foundation/ui/message_form.h"
#include "tests/foundation/ui/qt_app.h"

namespace ov::foundation::ui {
namespace {

TEST(FmProgress, CancelSetsCancelledAndTheBarFollows) {
  test::QtApp app;
  InstallOperatorWindows();
  std::unique_ptr<TProgressView> view = NewProgressView(nullptr);
  auto* fm = dynamic_cast<TFmProgressView*>(view.get());
  ASSERT_NE(fm, nullptr) << "the installed windows make the dialog";
  TFmProgress& form = fm->Form();
  EXPECT_EQ(form.windowTitle(), "Progress");
  EXPECT_EQ(form.CancelBtn->text(), "Cancel");

  view->Show();
  view->SetLabel("Converting files");
  view->SetStatus("File 2 of 4");
  view->SetPercent(40);
  EXPECT_EQ(form.Label->text(), "Converting files");
  EXPECT_EQ(form.StatusLabel->text(), "File 2 of 4");
  EXPECT_EQ(form.ProgressBar->value(), 40);
  // Values above 100 are held at 100, so a caller that overshoots still shows a full bar.
  view->SetPercent(140);
  EXPECT_EQ(form.ProgressBar->value(), 100);
  EXPECT_FALSE(view->Cancelled());
  form.CancelBtn->click();
  EXPECT_TRUE(view->Cancelled());
  EXPECT_TRUE(form.isVisible()) << "Cancel only sets the flag; the owner closes the dialog";
  UninstallOperatorWindows();
}

}  // namespace
}  // namespace ov::foundation::ui
