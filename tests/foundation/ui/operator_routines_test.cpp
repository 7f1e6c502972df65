/*
 * Exercises the helpers shared by the operator windows on real widgets: hiding and enabling whole
 * control trees, measuring text with a margin, bringing a stray form back onto the desktop, and
 * asking for a folder. The first three work directly on widgets or fonts, so their effects are
 * read right after the call. The folder dialog is modal, so its fixture queues the user's action
 * before opening it and keeps what the dialog showed.
 */
#include "foundation/ui/operator_routines.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "tests/foundation/ui/qt_app.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation::ui {
namespace {

TEST(ControlTree, HidesAndDisablesEveryLevel) {
  test::QtApp app;
  QWidget form;
  // Nests the edit three levels down (form, group, inner, edit) and leaves the button outside the
  // group, to show both how deep a call reaches and where it stops.
  auto* group = new QGroupBox(&form);
  auto* inner = new QWidget(group);
  auto* edit = new QLineEdit(inner);
  auto* sibling = new QPushButton(&form);
  form.show();

  HideControlTree(group, true);
  EXPECT_TRUE(group->isHidden());
  EXPECT_TRUE(inner->isHidden());
  EXPECT_TRUE(edit->isHidden()) << "each child is hidden itself, at any depth";
  EXPECT_FALSE(sibling->isHidden());
  HideControlTree(group, false);
  EXPECT_TRUE(edit->isVisible());

  EnableControlTree(&form, false);
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(sibling->isEnabled());
  // Enabling a subtree clears the disabled mark of its own controls only.
  EnableControlTree(inner, true);
  // This attribute is the widget's own mark. isEnabled() would not do here, because it also stays
  // false while a parent such as the group is disabled.
  EXPECT_FALSE(inner->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_FALSE(edit->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_TRUE(group->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_TRUE(sibling->testAttribute(Qt::WA_ForceDisabled));
}

TEST(TextWidthWithMargin, AddsFifteenPercentInIntegers) {
  test::QtApp app;
  const QFont font = QApplication::font();
  // The margin is cut to whole pixels: a width of 70 gives 70 + 1050 / 100 = 80. The empty text
  // has width 0 and gets no margin.
  for (const QString& text : {QString("Fax Number"), QString("W"), QString()}) {
    const int width = QFontMetrics(font).horizontalAdvance(text);
    EXPECT_EQ(TextWidthWithMargin(text, font), width + width * 15 / 100) << text.toStdString();
  }
}

TEST(KeepFormOnScreen, MovesANormalFormBackOntoTheDesktop) {
  test::QtApp app;
  const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
  const int W = desk.width(), H = desk.height();
  struct Case {
    const char* name;
    int left, top;
    Qt::WindowState state;
    int wantLeft, wantTop;
  } cases[] = {
      {"on the desktop", 10, 20, Qt::WindowNoState, 10, 20},
      {"left edge beyond the width", W + 50, 20, Qt::WindowNoState, W - 200, 20},
      {"centre beyond the height", 10, H - 40, Qt::WindowNoState, 10, H - 50},
      {"above and left", -500, -400, Qt::WindowNoState, desk.left(), desk.top() + 50},
      {"minimised stays", W + 50, 20, Qt::WindowMinimized, 0, 0},
      {"maximised stays", W + 50, 20, Qt::WindowMaximized, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget form;
    form.setGeometry(c.left, c.top, 200, 100);
    form.setWindowState(c.state);
    // Taken after the window state is set, as the position that a minimised or maximised form must
    // keep; the zeros in those rows are not used.
    const QPoint before = form.frameGeometry().topLeft();
    KeepFormOnScreen(&form);
    const QPoint want = c.state == Qt::WindowNoState ? QPoint(c.wantLeft, c.wantTop) : before;
    EXPECT_EQ(form.frameGeometry().topLeft(), want);
  }
}

class FolderPicker : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    std::filesystem::create_directories(tmp_ / "root/Faxes");
  }
  bool Browse(const std::function<void(QFileDialog*)>& act, std::string& folder) {
    // Queued first, because BrowseForFolder does not return until the dialog is closed.
    QTimer::singleShot(0, [&] {
      auto* dialog = dynamic_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      // Read before `act`, which dismisses the dialog.
      title_ = dialog->windowTitle().toStdString();
      start_ = dialog->directory().absolutePath().toStdString();
      act(dialog);
    });
    return BrowseForFolder(folder, "Select Folder");
  }
  test::QtApp app_;
  std::string title_, start_;
};

TEST_F(FolderPicker, StartsAtTheProgramsDriveAndGivesTheChoice) {
  // A preset value shows that cancelling leaves the caller's folder untouched.
  std::string folder = "unchanged";
  EXPECT_FALSE(Browse([](QFileDialog* d) { d->reject(); }, folder));
  EXPECT_EQ(folder, "unchanged");
  EXPECT_EQ(title_, "Select Folder");
  EXPECT_EQ(start_, tmp_ / "root");

  const std::string chosen = tmp_ / "root/Faxes";
  EXPECT_TRUE(Browse(
      [&](QFileDialog* d) {
        d->selectFile(QString::fromStdString(chosen));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object;
        // the direct connection runs it at once.
        QMetaObject::invokeMethod(d, "accept", Qt::DirectConnection);
      },
      folder));
  EXPECT_EQ(folder, chosen);
}

}  // namespace
}  // namespace ov::foundation::ui
