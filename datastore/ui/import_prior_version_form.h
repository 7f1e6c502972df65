// "Import Prior Version": the operator picks what of a version-2
// installation to import (its settings, its pending jobs, faxes, rejects and
// client statistics) and starts the import; the plan list shows each row's
// status. The caller reads DataImported() after the dialog closes.
//
// "Fax Archives" waits for the archive classes and is shown disabled.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "datastore/maintenance/prior_import.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ov::datastore::ui {

class TFmImportPriorVersion : public QDialog {
 public:
  // Item list indexes.
  enum { kSettings = 0, kFaxData = 1, kFirstDataItem = 2, kArchives = 7, kItemCount = 8 };

  explicit TFmImportPriorVersion(QWidget* parent = nullptr);
  ~TFmImportPriorVersion() override;

  QLabel* lblDataFolder = nullptr;
  QPushButton* btnBrowse = nullptr;
  QTreeWidget* ItemList = nullptr;
  QCheckBox* cbAllItems = nullptr;
  QLabel* lblOnlyAfter = nullptr;
  QDateEdit* edAfter = nullptr;
  QLabel* lblDateNote = nullptr;
  QLabel* lblArchivesNote = nullptr;
  QTreeWidget* PlanList = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QLabel* lblProgress = nullptr;
  QLabel* StatusLine = nullptr;
  QPushButton* btnBegin = nullptr;
  QPushButton* btnClose = nullptr;

  // The first activation (once): the version-2 folder and settings file
  // looked up, the work folder set up.
  void FormActivate();
  // "Browse..." after the folder was chosen.
  void BrowseTo(const std::string& folder);
  // "Begin Import" (asks first).
  void BeginImport();
  // An item of the item list ticked or unticked by the operator.
  void SetItemTicked(int index, bool ticked);
  bool ItemTicked(int index) const;

  bool DataImported() const { return import_ && import_->DataImported; }
  bool PriorVersionFound() const { return import_ && import_->PriorVersionFound; }
  // The plan rows as the list shows them.
  const std::vector<TImportPlanRow>& Plan() const { return plan_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QTreeWidgetItem* Item(int index) const;
  void ItemChanged(QTreeWidgetItem* item);
  void RebuildPlan();
  void ShowPlan();
  void UpdateControls();
  TImportPlanRow* PlanRow(const std::string& text);
  void RunImport();

  std::unique_ptr<TPriorVersionImport> import_;
  std::vector<TImportPlanRow> plan_;
  bool activated_ = false;
  bool changing_ = false;
  bool running_ = false;
};

// Shows the dialog modally over `parent`; whether any data was imported.
bool ImportPriorVersion(QWidget* parent);

}  // namespace ov::datastore::ui
