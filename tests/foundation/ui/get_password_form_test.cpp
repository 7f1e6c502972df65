/*
 * Drives the modal password prompt from inside its own event loop. PromptPassword blocks until the
 * dialog ends, so each test first arms a polling timer through WhenShown, then calls
 * PromptPassword and checks the answer it returns. The fixture supplies what the prompt depends
 * on: an application object, loaded security options behind GlobalOptions, and the installed
 * operator windows.
 */
#include "foundation/ui/get_password_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <functional>
#include <memory>

#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/ui/message_form.h"
#include "tests/foundation/ui/qt_app.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation::ui {
namespace {

void PressEnter(QWidget* w) {
  // Delivered synchronously by sendEvent, so the effects of Enter can be checked on the next line.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// Runs `drive` on the prompt once it is shown modally; keep the timer until
// the prompt has ended.
std::unique_ptr<QTimer> WhenShown(std::function<void(TFmGetPassword&)> drive) {
  auto poll = std::make_unique<QTimer>();
  // The lambda keeps this raw pointer because ownership goes to the caller; moving the unique_ptr
  // does not move the timer itself.
  QTimer* timer = poll.get();
  QObject::connect(timer, &QTimer::timeout, [timer, drive] {
    auto* form = dynamic_cast<TFmGetPassword*>(QApplication::activeModalWidget());
    // The prompt is not up yet, so the next tick tries again.
    if (form == nullptr) return;
    // Stopped before driving, or later ticks would run the steps again while the prompt is still
    // open.
    timer->stop();
    drive(*form);
  });
  timer->start(5);
  return poll;
}

class PasswordPromptTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    options_ = std::make_unique<TOptions>();
    options_->LoadSecurity();  // the initial password
    GlobalOptions = options_.get();
    InstallOperatorWindows();
  }
  void TearDown() override {
    // Undone in reverse order: the windows go first and GlobalOptions is cleared before the
    // options it points to are freed.
    UninstallOperatorWindows();
    GlobalOptions = nullptr;
    options_.reset();
    TempEnvTest::TearDown();
  }
  // As a member it exists before SetUp runs, so the application is there when the windows are
  // installed.
  test::QtApp app_;
  std::unique_ptr<TOptions> options_;
};

TEST_F(PasswordPromptTest, RightPasswordOpens) {
  auto poll = WhenShown([](TFmGetPassword& f) {
    EXPECT_EQ(f.windowTitle(), "Password Required");
    EXPECT_EQ(f.ebPassword->maxLength(), 10);
    EXPECT_EQ(f.ebPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.ebPassword->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter), '*');
    EXPECT_TRUE(f.ebPassword->text().isEmpty());
    EXPECT_FALSE(f.btnOk->isEnabled());
    EXPECT_FALSE(f.Label2->isVisible());
    EXPECT_TRUE(f.windowFlags() & Qt::WindowStaysOnTopHint);
    f.ebPassword->setText("KREVO");
    EXPECT_TRUE(f.btnOk->isEnabled());
    f.btnOk->click();
  });
  EXPECT_TRUE(options_->PassMan.PromptPassword());
}

TEST_F(PasswordPromptTest, WrongCaseFailsAndBlinks) {
  int toggles = 0;
  auto poll = WhenShown([&toggles](TFmGetPassword& f) {
    // Differs from the accepted password in letter case alone.
    f.ebPassword->setText("krevo");
    PressEnter(f.ebPassword);
    EXPECT_TRUE(f.isVisible());  // one wrong try does not close it
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 500);
    // The warning shows on the first tick and hides on the second; then
    // typing stops the blinking.
    QObject::connect(f.Timer1, &QTimer::timeout, &f, [&toggles, &f] {
      ++toggles;
      // Qt calls slots in the order they were connected, so this check sees the label after any
      // handler the form connected earlier.
      EXPECT_EQ(f.Label2->isVisible(), toggles == 1);
      if (toggles < 2) return;
      f.ebPassword->setText("krev");
      EXPECT_FALSE(f.Timer1->isActive());
      // Ends the modal loop; without it PromptPassword would not return.
      f.btnCancel->click();
    });
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
  EXPECT_EQ(toggles, 2);
}

TEST_F(PasswordPromptTest, ThreeEntersOnAnEmptyFieldClose) {
  // Starts at -1 so the check below also fails if the steps never ran.
  int tries = -1;
  auto poll = WhenShown([&tries](TFmGetPassword& f) {
    for (int i = 0; i < 3; ++i) PressEnter(f.ebPassword);
    // Read while the prompt call is still running, since the form need not outlive it.
    tries = f.Tries();
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
  EXPECT_EQ(tries, 3);
}

TEST_F(PasswordPromptTest, EscapeCancels) {
  auto poll = WhenShown([](TFmGetPassword& f) {
    // With the right password typed, the false result can only come from Escape.
    f.ebPassword->setText("KREVO");
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&f, &esc);
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
}

}  // namespace
}  // namespace ov::foundation::ui
