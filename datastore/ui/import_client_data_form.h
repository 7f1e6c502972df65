// "Import Fax Data From Client": the operator picks a client's data folder,
// chooses the received and sent faxes to import (all, or a date range) and
// starts the import into the server's tables; a closing message gives the
// rows imported. ImportClientData shows it modally and then asks the hub to
// refresh the fax views.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "datastore/maintenance/client_import.h"

class QCheckBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace ov::datastore::ui {

class TFmImportClientData : public QDialog {
 public:
  explicit TFmImportClientData(QWidget* parent = nullptr);
  ~TFmImportClientData() override;

  QLabel* lblFolder = nullptr;
  QPushButton* btnBrowse = nullptr;
  QGroupBox* gbIncoming = nullptr;
  QCheckBox* cbIncoming = nullptr;
  QRadioButton* rbInAll = nullptr;
  QRadioButton* rbInRange = nullptr;
  QDateEdit* dtInBegin = nullptr;
  QDateEdit* dtInEnd = nullptr;
  QLabel* lblInCount = nullptr;
  QGroupBox* gbOutgoing = nullptr;
  QCheckBox* cbOutgoing = nullptr;
  QRadioButton* rbOutAll = nullptr;
  QRadioButton* rbOutRange = nullptr;
  QDateEdit* dtOutBegin = nullptr;
  QDateEdit* dtOutEnd = nullptr;
  QLabel* lblOutCount = nullptr;
  QTableWidget* InGrid = nullptr;
  QTableWidget* OutGrid = nullptr;
  QPushButton* btnBegin = nullptr;
  QPushButton* btnClose = nullptr;
  QLabel* Status1 = nullptr;
  QLabel* Status2 = nullptr;
  QProgressBar* Progress = nullptr;

  // "Browse..." once the folder was chosen.
  void BrowseTo(const std::string& folder);
  // Runs after every change of a check box, radio button or date.
  void Reevaluate();
  // "Begin Import".
  void BeginImport();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateEnabled();

  TClientDataImport import_;
  std::string folder_;
};

// Shows the dialog modally over `parent`; afterwards the received and sent
// fax views are told to refresh (34069 and 34070 to the hub).
void ImportClientData(QWidget* parent);

}  // namespace ov::datastore::ui
