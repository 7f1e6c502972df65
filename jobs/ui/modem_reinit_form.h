// "Reinitialize Modems": the operator chooses all configured modems or some
// of them; the caller re-initialises the choice after OK.
#pragma once

#include <QDialog>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace ov::jobs::ui {

class TFmModemReInit : public QDialog {
 public:
  explicit TFmModemReInit(QWidget* parent = nullptr);

  QRadioButton* rbAll = nullptr;
  QRadioButton* rbSelected = nullptr;
  QLabel* Label1 = nullptr;
  QListWidget* ModemList = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

  // After OK: every configured modem with rbAll, else those of the selected
  // entries, in list order.
  std::vector<int> ChosenModems() const;
  // The first activation: the list filled, or the warning and Cancel when
  // no modem is configured.
  void FormActivate();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateControls();
  int configured_ = 0;
  bool activated_ = false;
};

// Shows the dialog modally over `parent`; the chosen modems, none after Cancel.
std::vector<int> ChooseModemsToReinitialize(QWidget* parent);

}  // namespace ov::jobs::ui
