// "Device Selection": the dialog in which the operator picks a TAPI line or
// a COM port used directly.
//
// The list is filled on the first show only: the TAPI lines when
// ShowTapiDevices (none on this platform: the telephony library is absent,
// platform/tapi.h), then "Direct to COM" followed by N for every N from 1
// to 50 that IsPortAvailable accepts when ShowPorts. It preselects the port
// of kind 3 and the selected COM number, else the selected name, else the
// first entry. OK yields kind 3 and the number for a "Direct to COM" entry,
// kind 1 and 0 for a line; Cancel (also Escape and closing the window)
// yields kCancel.
#pragma once

#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <string>

class QComboBox;
class QPushButton;

namespace ov::faxengine::ui {

class TDeviceSelectionForm : public QDialog {
 public:
  // The modal results of the two buttons.
  static constexpr int kOk = QDialog::Accepted;
  static constexpr int kCancel = 2;
  // The kinds of entry.
  static constexpr int kKindTapiLine = 1;
  static constexpr int kKindComPort = 3;

  explicit TDeviceSelectionForm(QWidget* parent = nullptr);

  bool ShowTapiDevices = false;
  bool ShowPorts = false;
  // Lists only lines that support data-modem calls.
  bool Filter = false;

  int SelectedKind() const { return selectedKind_; }
  void SetSelectedKind(int kind) { selectedKind_ = kind; }
  uint16_t SelectedComNumber() const { return selectedComNumber_; }
  void SetSelectedComNumber(uint16_t number) { selectedComNumber_ = number; }
  const std::string& SelectedName() const { return selectedName_; }
  void SetSelectedName(const std::string& name) { selectedName_ = name; }

  QComboBox* dsfComboBox = nullptr;
  QPushButton* dsfOkBitBtn = nullptr;
  QPushButton* dsfCancelBitBtn = nullptr;

  void dsfOkBitBtnClick();
  void dsfCancelBitBtnClick();
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FillEntries();
  void AddTapiLines();
  void AddComPorts();

  QStringList entries_;
  int selectedKind_ = kKindTapiLine;
  uint16_t selectedComNumber_ = 0;
  std::string selectedName_;
  bool filled_ = false;
};

}  // namespace ov::faxengine::ui
