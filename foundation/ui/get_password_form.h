// The settings password prompt "Password Required": the typed text is
// enciphered and compared with the stored enciphered password. A wrong try
// blinks "PASSWORD IS INCORRECT"; the third try closes the prompt.
#pragma once

#include <QDialog>
#include <string>

#include "foundation/settings/pass_man.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace ov::foundation::ui {

class TFmGetPassword : public QDialog {
 public:
  TFmGetPassword(const TPassMan& passMan, std::string storedCipher, QWidget* parent);

  QLineEdit* ebPassword = nullptr;
  QLabel* Label2 = nullptr;  // "PASSWORD IS INCORRECT"
  QPushButton* btnOk = nullptr;
  QPushButton* btnCancel = nullptr;
  QTimer* Timer1 = nullptr;

  bool Result() const { return result_; }
  int Tries() const { return tries_; }
  // The OK action (also Enter in the field).
  void OkAction();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const TPassMan& passMan_;
  std::string stored_;
  bool result_ = false;
  int tries_ = 0;
};

// Shows the prompt modally over the main form; True for the right password.
bool RunPasswordPrompt(const TPassMan& passMan, const std::string& storedCipher);

}  // namespace ov::foundation::ui
