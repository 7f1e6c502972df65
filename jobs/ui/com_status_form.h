// "Com Port Errors Detected": the failed COM port check before the modem
// pool starts, with the operator's three ways on: continue with the ports
// that opened, run without modems, or restart the server.
#pragma once

#include <QDialog>

#include "jobs/modem/com_status_man.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace ov::jobs::ui {

class TFmComStatus : public QDialog {
 public:
  explicit TFmComStatus(QWidget* parent = nullptr);

  // One row per record: "Modem %d", the port, and "Status" or, for a port
  // that failed, "NOT AVAILABLE" with the reason under "Error Description".
  // "Continue" only when a port opened.
  void ShowStatus(const TComStatusMan& man);

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QTreeWidget* StatusList = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnRestart = nullptr;
  QPushButton* btnContinue = nullptr;
  // Set by "Continue" only.
  bool ContinueFlag = false;

 protected:
  void showEvent(QShowEvent* event) override;
};

// The main window's check before the modem pool starts: true when the
// modems start.
bool CheckComPortsBeforeStart(QWidget* mainForm);

}  // namespace ov::jobs::ui
