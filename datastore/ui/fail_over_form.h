// "Recover Fail Over Data": the rows of the two failover tables in grids,
// and a "Recover Now" button for each that moves its table's rows back
// into the main database. A button is enabled only while its table holds
// rows; each counter is the number of rows its last successful replay
// copied during this showing.
//
// TFailOVERTableManager::RecoverFailOverData shows it through the runner
// that InstallFailOverDialog installs. Main thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

#include "datastore/maintenance/failover_replay.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace ov::datastore::ui {

class TFmFailOver : public QDialog {
 public:
  explicit TFmFailOver(QWidget* parent = nullptr);

  QLabel* lblText = nullptr;
  QLabel* lblIn = nullptr;
  QLabel* lblOut = nullptr;
  QTableWidget* InGrid = nullptr;
  QTableWidget* OutGrid = nullptr;
  QPushButton* btnIn = nullptr;
  QPushButton* btnOut = nullptr;
  QProgressBar* ProgressBar = nullptr;

  // "Recover Now" of the received and of the sent faxes.
  void btnInClick();
  void btnOutClick();

  int32_t InboxCopied() const { return inCopied_; }
  int32_t OutboxCopied() const { return outCopied_; }
  // The message of the last replay that failed, empty after a success.
  const std::string& LastError() const { return lastError_; }

 private:
  void Recover(TFailoverBox box);
  // The grid refilled from its failover table; its button enabled while
  // the table holds rows (disabled when the table is missing).
  void Refresh(TFailoverBox box);

  int32_t inCopied_ = 0;
  int32_t outCopied_ = 0;
  std::string lastError_;
};

// Installs the dialog as the one RecoverFailOverData shows (modally, over
// the active window).
void InstallFailOverDialog();

}  // namespace ov::datastore::ui
