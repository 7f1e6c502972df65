// "Select Port": the dialog in which the operator picks a serial port when a
// port is opened without a number.
//
// It lists every available COM port from 1 to 50 (port_availability.h) as
// "COMn" and preselects the first. InstallComSelectForm makes it the
// engine's port selector, so a port component that needs a number shows it
// modally on the calling (main) thread.
#pragma once

#include <QDialog>

class QComboBox;
class QPushButton;

namespace ov::faxengine::ui {

class TComSelectForm : public QDialog {
 public:
  // The modal result of the Cancel button.
  static constexpr int kAbort = 3;

  explicit TComSelectForm(QWidget* parent = nullptr);

  // The number of the chosen port; 0 when the list is empty.
  int SelectedComNumber() const;

  QComboBox* PortsComboBox = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* AbortBtn = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
};

// Shows the dialog modally: the chosen port, or 0 when it was not confirmed
// with OK or had nothing to choose.
int ShowComSelectForm();

// Makes ShowComSelectForm the engine's port selector.
void InstallComSelectForm();

}  // namespace ov::faxengine::ui
