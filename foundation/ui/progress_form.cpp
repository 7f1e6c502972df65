/*
 * Shows the progress of a long task and records a wish to cancel it. TFmProgressView owns the
 * dialog by value and passes calls on to it, converting Windows-1252 texts for Qt.
 */
#include "foundation/ui/progress_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "platform/text.h"

namespace ov::foundation::ui {

TFmProgress::TFmProgress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint) {
  setWindowTitle("Progress");
  Label = new QLabel(this);
  ProgressBar = new QProgressBar(this);
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  StatusLabel = new QLabel(this);
  CancelBtn = new QPushButton("Cancel", this);
  // Cancel only sets a flag: the dialog stays open and the running work must check Cancelled
  // itself.
  connect(CancelBtn, &QPushButton::clicked, this, [this] { Cancelled = true; });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(CancelBtn);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label);
  layout->addWidget(ProgressBar);
  layout->addWidget(StatusLabel);
  layout->addLayout(buttons);
}

void TFmProgress::SetPercent(int percent) {
  ProgressBar->setValue(std::clamp(percent, 0, 100));
  // Painting at once keeps the bar current even while the caller is busy and does not return to
  // the event loop.
  ProgressBar->repaint();
}

void TFmProgressView::Show() { form_.show(); }

void TFmProgressView::SetLabel(std::string_view text) {
  form_.Label->setText(QString::fromUtf8(platform::Cp1252ToUtf8(text)));
}

void TFmProgressView::SetStatus(std::string_view text) {
  form_.StatusLabel->setText(QString::fromUtf8(platform::Cp1252ToUtf8(text)));
}

}  // namespace ov::foundation::ui
