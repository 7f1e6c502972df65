// "Special Transmit Rules": the operator's list of fax numbers with a fixed
// transmission speed each, kept in the registry (one subkey per number).
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace ov::jobs::ui {

class TFmSpecialXmit : public QDialog {
 public:
  explicit TFmSpecialXmit(QWidget* parent = nullptr);

  QTreeWidget* Tree = nullptr;  // colPhone "Fax Number", colSpeed "Baud Rate"
  QLineEdit* ebFaxNumber = nullptr;
  QComboBox* cbSpeed = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnDelete = nullptr;
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  // Keys refused in the number field (each beeped).
  int Beeps = 0;

  void FormCreate();
  void btnAddClick();
  void btnDeleteClick();
  void btnOkClick();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateButtons();
  bool EntryComplete() const;
};

// Creates the dialog, shows it modally and frees it.
void ShowSpecialTransmitRules(QWidget* parent = nullptr);

}  // namespace ov::jobs::ui
