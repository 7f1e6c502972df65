// "Purge Fax Records": which fax rows, received or sent, older than how
// many days the manual purge deletes. The main window presets the boxes
// from where it was opened, refuses while an automatic purge runs, marks
// the manual purge while the dialog is open and runs the purge after Ok.
// Main thread.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace ov::datastore::ui {

// The fax type of a purge.
enum TPurgeFaxType : int { ptIncoming = 0, ptOutgoing = 1, ptBoth = 2 };

class TFmSelectPurge : public QDialog {
 public:
  explicit TFmSelectPurge(QWidget* parent = nullptr);
  ~TFmSelectPurge() override;

  QRadioButton* rbPurgeByDate = nullptr;
  QSpinBox* seDays = nullptr;
  QLabel* lblDays = nullptr;
  QCheckBox* cbIn = nullptr;
  QCheckBox* cbOut = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;

  // The boxes as the opener sets them: from the incoming purge button only
  // "Incoming Faxes" (the other unchecked and disabled), from the outgoing
  // one the reverse, from the menu both.
  void Preset(TPurgeFaxType openedFor);

  void cbInClick();
  void rbPurgeByDateClick();
  void seDaysChange();

  int FaxType() const { return faxType_; }
  int Days() const { return days_; }

 private:
  int faxType_ = ptBoth;
  int days_ = 30;
};

// Shows the dialog preset for `openedFor`; true after Ok, with the type and
// the days chosen.
bool SelectPurge(QWidget* parent, TPurgeFaxType openedFor, int& faxType, int& days);

}  // namespace ov::datastore::ui
