// The message box of the server's windows, and the installation of the
// foundation's windows behind operator_windows.h.
//
// The box shows an icon, the text and one row of buttons; each button ends
// it with its modal result, and Escape or closing it ends it with 2.
#pragma once

#include <QDialog>
#include <vector>

#include "foundation/settings/operator_windows.h"

class QLabel;
class QPushButton;

namespace ov::foundation::ui {

class TMessageForm : public QDialog {
 public:
  TMessageForm(const MessageBoxRequest& request, QWidget* parent);

  // The button that gives `result`; null when the row has none.
  QPushButton* Button(int result) const;

  QLabel* IconLabel = nullptr;
  QLabel* TextLabel = nullptr;
  std::vector<QPushButton*> Buttons;  // in the order shown
};

// Shows the box modally and returns the modal result.
int ShowMessageForm(const MessageBoxRequest& request);

// Makes the windows of this library those of operator_windows.h, on the
// calling (main) thread.
void InstallOperatorWindows();
void UninstallOperatorWindows();

}  // namespace ov::foundation::ui
