/*
 * Asks for a password in a modal dialog and reports whether it was right. The OK button and the
 * Enter key both lead to OkAction, which enciphers the typed text, compares it with the stored
 * cipher and counts the try. The outcome is kept in result_, which RunPasswordPrompt reads after
 * the dialog has ended. Timer1 drives the blinking error label and is stopped by typing or by the
 * end of the dialog.
 */
#include "foundation/ui/get_password_form.h"

#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/settings/operator_windows.h"
#include "foundation/ui/operator_routines.h"
#include "platform/text.h"

namespace ov::foundation::ui {

namespace {

// Typed characters show as "*".
class StarEchoStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

// The password manager is kept by reference, so it must outlive the dialog; the stored cipher is
// the dialog's own copy.
TFmGetPassword::TFmGetPassword(const TPassMan& passMan, std::string storedCipher, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      passMan_(passMan),
      stored_(std::move(storedCipher)) {
  setWindowTitle("Password Required");
  setModal(true);
  auto* label = new QLabel("Password:", this);
  ebPassword = new QLineEdit(this);
  auto* echo = new StarEchoStyle;
  // QWidget::setStyle does not take ownership of a style, so the dialog becomes its parent and
  // deletes it.
  echo->setParent(this);
  ebPassword->setStyle(echo);
  ebPassword->setEchoMode(QLineEdit::Password);
  ebPassword->setMaxLength(passMan_.MaxLength());
  label->setBuddy(ebPassword);
  Label2 = new QLabel("PASSWORD IS INCORRECT", this);
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  Label2->setStyleSheet("color: red;");
  Label2->setVisible(false);
  btnOk = new QPushButton("OK", this);
  btnOk->setEnabled(false);
  // Neither button may become the automatic default, because Enter is handled by the event filter.
  btnOk->setAutoDefault(false);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setAutoDefault(false);
  Timer1 = new QTimer(this);
  Timer1->setInterval(500);

  auto* field = new QHBoxLayout;
  field->addWidget(label);
  field->addWidget(ebPassword, 1);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(btnOk);
  row->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(field);
  layout->addWidget(Label2);
  layout->addLayout(row);

  connect(ebPassword, &QLineEdit::textChanged, this, [this](const QString& text) {
    Timer1->stop();
    btnOk->setEnabled(!text.isEmpty());
  });
  // Each timeout flips the label, so it first appears half a second after a wrong try.
  connect(Timer1, &QTimer::timeout, this, [this] { Label2->setVisible(!Label2->isVisible()); });
  connect(btnOk, &QPushButton::clicked, this, [this] { OkAction(); });
  // Escape ends the dialog through reject() as well.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Every rejecting end passes here: Cancel, Escape, the close button and the third wrong try.
  // Accepting does not emit this signal, so a true result_ survives.
  connect(this, &QDialog::rejected, this, [this] {
    result_ = false;
    Timer1->stop();
  });
  ebPassword->installEventFilter(this);
}

void TFmGetPassword::OkAction() {
  const std::string typed = platform::Utf8ToCp1252(ebPassword->text().toStdString());
  // The stored password is never deciphered; the match relies on EncryptPassword giving the same
  // output for the same input.
  const bool right = passMan_.EncryptPassword(typed) == stored_;
  if (right) {
    result_ = true;
  } else {
    Timer1->start();
  }
  ++tries_;
  // The counter has already been raised, so wrong tries 1 and 2 keep the dialog open and the third
  // makes it 3 and closes it.
  if (right || tries_ > 2) {
    Timer1->stop();
    done(right ? QDialog::Accepted : QDialog::Rejected);
  }
}

void TFmGetPassword::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  KeepFormOnScreen(this);
}

bool TFmGetPassword::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ebPassword && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      OkAction();
      // Returning true consumes the key, so neither the line edit nor the dialog acts on it a
      // second time.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

bool RunPasswordPrompt(const TPassMan& passMan, const std::string& storedCipher) {
  TFmGetPassword form(passMan, storedCipher, MainForm());
  form.ebPassword->clear();
  form.exec();
  return form.Result();
}

}  // namespace ov::foundation::ui
