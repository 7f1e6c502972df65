/*
 * Shows modal message boxes and connects this library's Qt windows to the operator window
 * interface. A request passes through ShowMessageForm, which picks the owner, builds a
 * TMessageForm and returns the modal result of the button pressed. QtOperatorWindows forwards
 * interface calls to the message box, the progress view and the password prompt.
 * InstallOperatorWindows must run before code that goes through the interface can reach these
 * windows.
 */
#include "foundation/ui/message_form.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "foundation/ui/get_password_form.h"
#include "foundation/ui/progress_form.h"
#include "platform/text.h"

namespace ov::foundation::ui {
namespace {

struct ButtonDef {
  const char* text;
  int result;
};

std::vector<ButtonDef> ButtonsOf(MessageButtons row) {
  switch (row) {
    case MessageButtons::OK: return {{"OK", mrOk}};
    case MessageButtons::OKCancel: return {{"OK", mrOk}, {"Cancel", mrCancel}};
    case MessageButtons::AbortRetryIgnore: return {{"&Abort", mrAbort}, {"&Retry", mrRetry}, {"&Ignore", mrIgnore}};
    case MessageButtons::YesNoCancel: return {{"&Yes", mrYes}, {"&No", mrNo}, {"Cancel", mrCancel}};
    case MessageButtons::YesNo: return {{"&Yes", mrYes}, {"&No", mrNo}};
    case MessageButtons::RetryCancel: return {{"&Retry", mrRetry}, {"Cancel", mrCancel}};
  }
  // Reached only by a value outside the enumeration; the row is thus never empty, which the
  // constructor relies on.
  return {{"OK", mrOk}};
}

QStyle::StandardPixmap PixmapOf(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Warning: return QStyle::SP_MessageBoxWarning;
    case MessageIcon::Error: return QStyle::SP_MessageBoxCritical;
    case MessageIcon::Question: return QStyle::SP_MessageBoxQuestion;
    case MessageIcon::Information: break;
  }
  return QStyle::SP_MessageBoxInformation;
}

// A Windows-1252 text for a label, its CR LF and lone CR line breaks as LF.
QString LabelText(const std::string& text) {
  QString s = QString::fromUtf8(platform::Cp1252ToUtf8(text));
  // The pair must be replaced before the lone CR. In the other order "a\r\nb" would become
  // "a\n\nb" and show an empty line.
  s.replace("\r\n", "\n");
  s.replace('\r', '\n');
  return s;
}

class QtOperatorWindows : public TOperatorWindows {
 public:
  int ShowMessageBox(const MessageBoxRequest& request) override { return ShowMessageForm(request); }
  std::unique_ptr<TProgressView> NewProgressView(QWidget* owner) override {
    return std::make_unique<TFmProgressView>(owner);
  }
  // The grouping dialog comes with the main window's tools.
  std::unique_ptr<TGroupDialog> NewGroupDialog(QWidget*) override { return nullptr; }
  bool PromptPassword(std::string_view storedCipher, const TPassMan& passMan) override {
    return RunPasswordPrompt(passMan, std::string(storedCipher));
  }
};

}  // namespace

TMessageForm::TMessageForm(const MessageBoxRequest& request, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QString::fromUtf8(platform::Cp1252ToUtf8(request.Caption)));
  setModal(true);
  IconLabel = new QLabel(this);
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  IconLabel->setPixmap(style()->standardIcon(PixmapOf(request.Icon), nullptr, this).pixmap(size, size));
  IconLabel->setAlignment(Qt::AlignTop);
  TextLabel = new QLabel(LabelText(request.Text), this);
  // Without this, QLabel could take a text containing tags for rich text and format it instead of
  // showing it literally.
  TextLabel->setTextFormat(Qt::PlainText);
  TextLabel->setWordWrap(true);

  auto* top = new QHBoxLayout;
  top->addWidget(IconLabel);
  top->addWidget(TextLabel, 1);
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (const ButtonDef& def : ButtonsOf(request.Buttons)) {
    auto* button = new QPushButton(def.text, this);
    // Button() finds a button again through this property.
    button->setProperty("modalResult", def.result);
    // The click handler needs its own copy, because `def` refers to a temporary list that is gone
    // after the loop.
    const int result = def.result;
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    row->addWidget(button);
    Buttons.push_back(button);
  }
  row->addStretch();
  // The first button of the row answers Enter, for example "&Yes" in a YesNo box.
  Buttons.front()->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(row);
}

QPushButton* TMessageForm::Button(int result) const {
  for (QPushButton* b : Buttons)
    if (b->property("modalResult").toInt() == result) return b;
  return nullptr;
}

int ShowMessageForm(const MessageBoxRequest& request) {
  QWidget* owner = request.Owner;
  // An explicit owner wins; the active window is used only on request, and without either the box
  // has no parent.
  if (!owner && request.ActiveWindowOwns) owner = QApplication::activeWindow();
  if (request.Beep) QApplication::beep();
  TMessageForm form(request, owner);
  // reject() (Escape, closing the box) ends it with 2: nobody pressed a button.
  const int result = form.exec();
  // QDialog::Rejected is 0 and not a button result. Closing the box therefore looks the same to
  // the caller as pressing Cancel, even for a row without a Cancel button, such as YesNo.
  return result == QDialog::Rejected ? mrCancel : result;
}

void InstallOperatorWindows() {
  // The object is static because its address is used after this function returns; a repeated call
  // passes the same object again.
  static QtOperatorWindows windows;
  SetOperatorWindows(&windows);
}

void UninstallOperatorWindows() { SetOperatorWindows(nullptr); }

}  // namespace ov::foundation::ui
