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

#include "foundation/global_state.h"
#include "foundation/options.h"
#include "foundation/ui/message_form.h"
#include "tests/foundation/ui/qt_app.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation::ui {
namespace {

void PressEnter(QWidget* w) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
}

// Runs `drive` on the prompt once it is shown modally.
void WhenShown(std::function<void(TFmGetPassword&)> drive) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, drive] {
    auto* form = dynamic_cast<TFmGetPassword*>(QApplication::activeModalWidget());
    if (form == nullptr) return;
    poll->stop();
    poll->deleteLater();
    drive(*form);
  });
  poll->start(5);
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
    UninstallOperatorWindows();
    GlobalOptions = nullptr;
    options_.reset();
    TempEnvTest::TearDown();
  }
  test::QtApp app_;
  std::unique_ptr<TOptions> options_;
};

TEST_F(PasswordPromptTest, RightPasswordOpens) {
  WhenShown([](TFmGetPassword& f) {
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
  WhenShown([&toggles](TFmGetPassword& f) {
    f.ebPassword->setText("krevo");
    PressEnter(f.ebPassword);
    EXPECT_TRUE(f.isVisible());  // one wrong try does not close it
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 500);
    QObject::connect(f.Timer1, &QTimer::timeout, [&toggles] { ++toggles; });
    QTimer::singleShot(1100, &f, [&f] {
      f.ebPassword->setText("krev");  // typing stops the blinking
      EXPECT_FALSE(f.Timer1->isActive());
      f.btnCancel->click();
    });
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
  EXPECT_EQ(toggles, 2);
}

TEST_F(PasswordPromptTest, ThreeEntersOnAnEmptyFieldClose) {
  int tries = -1;
  WhenShown([&tries](TFmGetPassword& f) {
    for (int i = 0; i < 3; ++i) PressEnter(f.ebPassword);
    tries = f.Tries();
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
  EXPECT_EQ(tries, 3);
}

TEST_F(PasswordPromptTest, EscapeCancels) {
  WhenShown([](TFmGetPassword& f) {
    f.ebPassword->setText("KREVO");
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&f, &esc);
  });
  EXPECT_FALSE(options_->PassMan.PromptPassword());
}

}  // namespace
}  // namespace ov::foundation::ui
