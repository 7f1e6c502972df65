// "Progress", the generic progress dialog: a label, a bar, a status label and
// "Cancel", which sets Cancelled. TFmProgressView is the same dialog behind
// the TProgressView interface of operator_windows.h.
#pragma once

#include <QDialog>

#include "foundation/settings/operator_windows.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace ov::foundation::ui {

class TFmProgress : public QDialog {
 public:
  explicit TFmProgress(QWidget* parent = nullptr);

  // 0 to 100; the bar is repainted at once.
  void SetPercent(int percent);

  QLabel* Label = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QLabel* StatusLabel = nullptr;
  QPushButton* CancelBtn = nullptr;
  bool Cancelled = false;
};

class TFmProgressView : public TProgressView {
 public:
  explicit TFmProgressView(QWidget* owner) : form_(owner) {}
  void Show() override;
  void SetLabel(std::string_view text) override;
  void SetStatus(std::string_view text) override;
  void SetPercent(int percent) override { form_.SetPercent(percent); }
  bool Cancelled() const override { return form_.Cancelled; }
  TFmProgress& Form() { return form_; }

 private:
  TFmProgress form_;
};

}  // namespace ov::foundation::ui
