// The two message boxes on the offscreen platform.
#include "foundation/ui/message_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "tests/foundation/ui/qt_app.h"

namespace ov::foundation::ui {
namespace {

// Opens each box for real and inspects it from within its modal loop. ShowAndAct queues the
// inspection, then calls the function that opens the box; the queued step records caption, text,
// owner, buttons and icon in the members, and `act` then dismisses the box so that its result
// comes back.
class MessageForms : public ::testing::Test {
 protected:
  void SetUp() override { InstallOperatorWindows(); }
  void TearDown() override { UninstallOperatorWindows(); }

  // Runs `show` while `act` works on the box it opens; what the box showed is kept.
  int ShowAndAct(const std::function<int()>& show, const std::function<void(TMessageForm*)>& act) {
    // Must be queued before show() blocks. Capturing by reference works because the box's own loop
    // runs this while ShowAndAct is still on the stack.
    QTimer::singleShot(0, [&] {
      auto* form = dynamic_cast<TMessageForm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      // Everything is copied out before `act`, which ends the box.
      caption_ = form->windowTitle().toStdString();
      text_ = form->TextLabel->text().toStdString();
      parent_ = form->parentWidget();
      // One test opens many boxes, so the names of the previous one must go first.
      buttons_.clear();
      // Joins the captions with commas and keeps the mnemonic marks, as in "&Yes,&No".
      for (QPushButton* b : form->Buttons) buttons_ += (buttons_.empty() ? "" : ",") + b->text().toStdString();
      icon_ = form->IconLabel->pixmap().toImage();
      act(form);
    });
    return show();
  }
  static QImage IconImage(QStyle::StandardPixmap which) {
    QWidget w;
    // Rendered at the style's message box size, the size the box's icon must have for the images
    // to compare equal.
    const int size = w.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &w);
    return w.style()->standardIcon(which, nullptr, &w).pixmap(size, size).toImage();
  }
  // Builds an action for later: the button is looked up by the result it returns, once the box is
  // open.
  static std::function<void(TMessageForm*)> Press(int result) {
    return [result](TMessageForm* f) {
      QPushButton* b = f->Button(result);
      ASSERT_NE(b, nullptr) << "no button for " << result;
      b->click();
    };
  }

  test::QtApp app_;
  std::string caption_, text_, buttons_;
  QWidget* parent_ = nullptr;
  QImage icon_;
};

TEST_F(MessageForms, ButtonSetsIconsAndResultsOfBothBoxes) {
  struct Case {
    const char* name;
    bool server;  // ServerMessageDlg, else ShowAppMessageBox
    // An int and not TMsgDlgType, so that a kind outside the enum, such as 9, can be passed.
    int type;
    // The requested set picks one of the standard button rows and is not shown literally: Yes with
    // Cancel brings No as well, Abort brings Retry and Ignore, Retry alone brings Cancel, and an
    // empty set gives OK.
    TMsgDlgButtons set;
    QStyle::StandardPixmap icon;
    const char* buttons;
    std::function<void(TMessageForm*)> act;
    int result;
  } cases[] = {
      {"confirmation Yes No, No pressed", true, mtConfirmation, {mbYes, mbNo}, QStyle::SP_MessageBoxQuestion,
       "&Yes,&No", Press(mrNo), 7},
      {"empty set shows OK", true, mtInformation, {}, QStyle::SP_MessageBoxInformation, "OK", Press(mrOk), 1},
      {"Yes with Cancel", false, 3, {mbYes, mbCancel}, QStyle::SP_MessageBoxQuestion, "&Yes,&No,Cancel",
       Press(mrYes), 6},
      {"OK Cancel, Cancel pressed", true, mtWarning, {mbOK, mbCancel}, QStyle::SP_MessageBoxWarning, "OK,Cancel",
       Press(mrCancel), 2},
      {"Abort wins over Retry", false, 1, {mbAbort, mbRetry}, QStyle::SP_MessageBoxCritical,
       "&Abort,&Retry,&Ignore", Press(mrIgnore), 5},
      {"Retry alone", true, mtError, {mbRetry}, QStyle::SP_MessageBoxCritical, "&Retry,Cancel", Press(mrRetry), 4},
      {"Abort pressed", true, mtCustom, {mbAbort}, QStyle::SP_MessageBoxInformation, "&Abort,&Retry,&Ignore",
       Press(mrAbort), 3},
      {"unknown kind is information", false, 9, {mbOK}, QStyle::SP_MessageBoxInformation, "OK", Press(mrOk), 1},
      {"Escape on Yes No gives 2", true, mtConfirmation, {mbYes, mbNo}, QStyle::SP_MessageBoxQuestion, "&Yes,&No",
       [](TMessageForm* f) {
         // Escape gives 2, the value of Cancel, even though this box has no Cancel button; closing
         // the window does the same.
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(f, &esc);
       },
       2},
      {"closing gives 2", false, 0, {mbYes, mbNo}, QStyle::SP_MessageBoxWarning, "&Yes,&No",
       [](TMessageForm* f) { f->close(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = ShowAndAct(
        [&] {
          return c.server ? ServerMessageDlg("Line one\r\rLine two", static_cast<TMsgDlgType>(c.type), c.set, nullptr)
                          : ShowAppMessageBox("Line one\r\rLine two", c.type, c.set, false);
        },
        c.act);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(caption_, c.server ? "Orvane Fax Server" : "Orvane Fax");
    EXPECT_EQ(buttons_, c.buttons);
    // Each carriage return in the message becomes a line feed, so "\r\r" shows as one blank line.
    EXPECT_EQ(text_, "Line one\n\nLine two");
    EXPECT_EQ(icon_, IconImage(c.icon));
  }
}

TEST_F(MessageForms, OwnersOfTheBoxes) {
  QWidget main;
  main.setWindowTitle("main");
  main.show();
  QApplication::setActiveWindow(&main);
  QWidget other;
  ShowAndAct([&] { return ServerMessageDlg("x", mtInformation, {mbOK}, &other); }, Press(mrOk));
  EXPECT_EQ(parent_, &other);
  // The main window is still open here, so a fallback to it would show up as a parent that is not
  // null.
  ShowAndAct([&] { return ServerMessageDlg("x", mtInformation, {mbOK}, nullptr); }, Press(mrOk));
  EXPECT_EQ(parent_, nullptr) << "the server's box has only the given owner";
  // The fallback can only be seen if the platform really made the window active; otherwise this
  // part is skipped.
  if (QApplication::activeWindow() == &main) {
    ShowAndAct([&] { return ShowAppMessageBox("x", mtInformation, {mbOK}, true); }, Press(mrOk));
    EXPECT_EQ(parent_, &main) << "the application's box falls back to the active window";
  }
}

}  // namespace
}  // namespace ov::foundation::ui
