/*
 * Provides widget helpers for operator windows: switching whole control trees, moving forms back
 * onto the desktop, measuring text and choosing a folder. The helpers are independent of each
 * other and keep no state. Texts cross between Windows-1252 and Qt's Unicode at the folder picker.
 */
#include "foundation/ui/operator_routines.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "foundation/state/operator_routines.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::foundation::ui {

void HideControlTree(QWidget* control, bool hide) {
  if (!control) return;
  control->setVisible(!hide);
  // Only direct children are listed because the recursion covers the deeper levels. Showing also
  // reveals children that had been hidden individually, as no earlier state is remembered.
  for (QWidget* child : control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) HideControlTree(child, hide);
}

void EnableControlTree(QWidget* control, bool enable) {
  if (!control) return;
  control->setEnabled(enable);
  for (QWidget* child : control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) EnableControlTree(child, enable);
}

void KeepFormOnScreen(QWidget* form) {
  if (!form || (form->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) return;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  // The virtual geometry spans all screens of the desktop, so a form on a second monitor is not
  // pulled to the primary one.
  const QRect desk = screen->virtualGeometry();
  const QRect frame = form->frameGeometry();
  const TScreenRect moved = KeepRectOnScreen({frame.left(), frame.top(), frame.width(), frame.height()},
                                             {desk.left(), desk.top(), desk.width(), desk.height()});
  if (moved.Left != frame.left() || moved.Top != frame.top()) form->move(moved.Left, moved.Top);
}

int TextWidthWithMargin(const QString& text, const QFont& font) {
  const int width = QFontMetrics(font).horizontalAdvance(text);
  // Integer division rounds the margin down: a width of 50 gives 50 + 7 = 57.
  return width + width * 15 / 100;
}

bool BrowseForFolder(std::string& folder, const std::string& title) {
  QFileDialog dialog(nullptr, QString::fromUtf8(platform::Cp1252ToUtf8(title)),
                     QString::fromStdString(platform::ProgramRootDir()));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // On cancel the caller's `folder` keeps its old value.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  folder = platform::Utf8ToCp1252(dialog.selectedFiles().front().toStdString());
  return true;
}

}  // namespace ov::foundation::ui
