// "Repair / Optimize Database": the operator checks tables of the main
// database, of the failover folder and of the archives, and runs the
// engine's repair (with an index rebuild) and optimisation on them, with a
// progress bar and a message log. The main window closes its views and
// sets RepairBusy while the dialog is open. Main thread.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "datastore/maintenance/database_repair.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTreeWidget;

namespace ov::datastore::ui {

class TFmRepairDatabase : public QDialog {
 public:
  // `archives`: the archives of the archive list whose tables exist (name
  // and folder); a leaf is shown for those whose folder exists.
  explicit TFmRepairDatabase(QWidget* parent = nullptr, std::vector<TRepairArchive> archives = {});
  ~TFmRepairDatabase() override;

  QTreeWidget* TableTree = nullptr;
  QPlainTextEdit* Log = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* Label4 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QCheckBox* cbRepair = nullptr;
  QCheckBox* cbOptimize = nullptr;
  QPushButton* btnStart = nullptr;
  QPushButton* btnClose = nullptr;

  // The first activation: the table tree.
  void FormActivate();
  void btnStartClick();
  void cbRepairClick();
  // The files of the last Start, in tree order.
  const std::vector<std::string>& ChosenFiles() const { return files_; }

  void QRepairProgress(int percent);
  void QRepairLog(const std::string& line);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void RunPasses();

  std::vector<TRepairArchive> archives_;
  std::vector<std::string> files_;
  bool activated_ = false;
};

}  // namespace ov::datastore::ui
