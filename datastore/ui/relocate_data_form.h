// "Relocate Fax Server Data": the operator picks the data stores to move
// (main database, failover folder, archives, and with the main database the
// shared address books), their new folders and whether the old files go,
// and starts the relocation (datastore/maintenance/data_relocation.h).
//
// The main window's menu command "Relocate Data Files..." calls
// RelocateDataFiles. Main thread, modal; the dialog runs once per showing.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "datastore/maintenance/data_relocation.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace ov::datastore::ui {

class TFmNewRelocateData : public QDialog, private TRelocateView {
 public:
  // Columns of the rows.
  enum { kColSelect, kColDelete, kColType, kColDescription, kColCurrent, kColNew, kColStatus, kColError, kColCount };

  explicit TFmNewRelocateData(TRelocateServer& server, QWidget* parent = nullptr);
  ~TFmNewRelocateData() override;

  QLabel* lblIntro = nullptr;
  QLabel* lblSelectAll = nullptr;
  QLabel* lblSelectClear = nullptr;
  QLabel* lblDeleteAll = nullptr;
  QLabel* lblDeleteClear = nullptr;
  QTreeWidget* Tree = nullptr;
  QPushButton* btnNewLocation = nullptr;  // the folder button of "New Location"
  QWidget* pnlPlanned = nullptr;
  QCheckBox* cbRelocatePlanned = nullptr;
  QLineEdit* edPlannedBase = nullptr;
  QPushButton* btnBrowse = nullptr;
  QCheckBox* cbDeletePlanned = nullptr;
  QPushButton* btnExecute = nullptr;
  QPushButton* btnRefresh = nullptr;
  QPushButton* btnClose = nullptr;
  QLabel* StatusPane = nullptr;
  QProgressBar* ProgressBar = nullptr;

  // The folder picker (title, folder in and out); the operator's by default.
  std::function<bool(std::string& folder, const std::string& title)> PickFolder;

  // Handlers.
  void FormActivate();
  // Starts the main listener again when this dialog stopped it.
  void FormCloseQuery();
  void btnExecuteClick();
  void btnRefreshClick();
  void btnBrowseClick();
  void cbRelocatePlannedClick();
  void cbDeletePlannedClick();
  // `selectColumn`: the labels above "Select?", else above "Delete Old Files?".
  void lblSelectAllClick(bool selectColumn, bool all);
  void colSelectPropertiesEditValueChanged(int row, bool checked);
  void colDeleteFilesPropertiesEditValueChanged(int row, bool checked);
  void colNewLocationPropertiesEditValueChanged(int row, const std::string& folder);
  // The folder button of the focused row.
  void colNewLocationPropertiesButtonClick(int row);
  // Whether the cell may be edited (the focused column and node decide the
  // editor).
  bool CanEdit(int row, int column) const;

  const std::vector<TRelocateRow>& Rows() const { return rows_; }
  // The row of that kind and description ("" for the first of the kind); -1 when none.
  int RowOf(TRelocateKind kind, const std::string& description = "") const;
  bool ListenerStopped() const { return listenerStopped_; }
  // Whether a run ended without a failure.
  bool Relocated() const { return relocated_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  // The run's view.
  void RowStatus(int row, std::string_view text) override;
  void RowError(int row, std::string_view text) override;
  void FocusRow(int row) override;
  void StatusText(std::string_view text) override;
  void Progress(int percent) override;

  void BuildRows();
  void ShowRows();
  void ShowRow(int row);
  void ItemChanged(QTreeWidgetItem* item, int column);
  void FollowMain();
  void RefreshPlanned();
  void UpdateExecute();
  bool HasPlannedRows() const;
  void Warn(const std::string& text);

  TRelocateServer& server_;
  std::vector<TRelocateRow> rows_;
  bool activated_ = false;
  bool changing_ = false;
  bool listenerStopped_ = false;
  bool relocated_ = false;
  bool ran_ = false;
};

// The menu command: outgoing activity suspended unless it is, the
// relocation busy flag set around the modal dialog. True when data was
// relocated: the caller then reads the data folder again and reopens its
// views.
bool RelocateDataFiles(QWidget* parent);

}  // namespace ov::datastore::ui
