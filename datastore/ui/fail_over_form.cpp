/*
 * Shows the failover copies of the received and sent faxes in two grids and moves their rows back
 * into the main database on request. Both boxes share one path: a button click goes to Recover,
 * which runs the replay on the calling thread, keeps the copied count or the error text, and then
 * calls Refresh to reread the grid. Refresh alone enables a button, and only when its grid has
 * rows. The dialog is reached through a runner registered once, which hands the two counts back to
 * its caller.
 */
#include "datastore/ui/fail_over_form.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>
#include <utility>
#include <vector>

#include "datastore/maintenance/failover_tables.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/table_session.h"
#include "datastore/ui/table_grid.h"

namespace ov::datastore::ui {

namespace {

// Each pair is a grid heading and the field shown under it. The same list builds the grid and
// later fills it, so headings and cells stay in step when a column is added or moved.
const TGridColumns& InColumns() {
  static const TGridColumns columns{
      {"Index", "RF_INDEX"},
      {"Date", "RF_DATERECV"},
      {"Time", "RF_TIMERECV"},
      {"From (Fax#)", "RF_RECVFROM"},
      {"Pages", "RF_PAGESINFAX"},
      {"Result", "RF_RESULT"},
      {"Duration", "RF_DURATION"},
      {"Status", "RF_STATUS"},
      {"Last Email Forward", "RF_FWD2EMAILLASTDATETIME"},
      {"Forward to Email ?", "RF_FWD2EMAIL"},
      {"Forwarding Result", "RF_FWD2EMAILRESULT"},
      {"Email Recipients", "RF_FWD2EMAILRECIPIENTLIST"},
      {"Modem Number", "RF_MODEMRECEIVER"},
      {"Imported By", "RF_READBY"},
      {"Folder", "FOLDER"},
      {"Unique ID", "RF_UNIQUEID"},
      {"Checked Out ?", "RF_CHECKEDOUT"},
      {"Checked Out By", "RF_CHECKEDOUTBY"},
  };
  return columns;
}

const TGridColumns& OutColumns() {
  static const TGridColumns columns{
      {"Index", "FS_INDEX"},
      {"Date", "FS_DATESENT"},
      {"Time", "FS_TIMESENT"},
      {"Sent To", "FS_SENTTO"},
      {"Fax Number", "FS_FAXNUMBER"},
      {"Sent From", "FS_SENTFROM"},
      {"Result", "FS_RESULT"},
      {"Pages", "FS_PAGESINFAX"},
      {"Duration", "FS_DURATION"},
      {"Updated ?", "FS_RETRIEVEDBYSUBMITTER"},
      {"When", "FS_WHENRETRIEVED"},
      {"Client", "FS_SUBMITTERCOMPUTERNAME"},
      {"Forwarded", "FF_FORWARDED"},
      {"Bill Code", "FS_BILLCODE"},
      {"Company", "FS_COMPANY"},
      {"Memo", "FS_MEMO"},
      {"Modem #", "FS_MODEMSENDER"},
      {"Folder", "FOLDER"},
      {"RA Job ?", "FS_RAJOB"},
      {"Job #", "FS_JOB_KEY"},
      {"Remote Submit ID", "FS_RAJOBID"},
      {"Remote Submit Email", "FS_RAEMAIL"},
      {"Submit ID", "SUBMIT_ID"},
  };
  return columns;
}

}  // namespace

// The widgets get the dialog or its status bar as parent and the layouts hang below the dialog's
// own, so Qt frees them all with the dialog and nothing here is deleted by hand.
TFmFailOver::TFmFailOver(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Recover Fail Over Data");
  auto* layout = new QVBoxLayout(this);
  lblText = new QLabel(
      "This procedure will collect data from the fail over data tables and incorporate them into the main "
      "database.  You should not excecute this procedure unless you have successfully used the repair data "
      "utility to repair any corrupt data table in the main database.  Once successful, a record will be "
      "deleted from the fail over table.",
      this);
  lblText->setWordWrap(true);
  layout->addWidget(lblText);

  auto* grids = new QGridLayout;
  lblIn = new QLabel("Faxes Received:", this);
  btnIn = new QPushButton("Recover Now", this);
  InGrid = NewTableGrid(this, InColumns());
  lblOut = new QLabel("Faxes Sent:", this);
  btnOut = new QPushButton("Recover Now", this);
  OutGrid = NewTableGrid(this, OutColumns());
  grids->addWidget(lblIn, 0, 0);
  grids->addWidget(btnIn, 0, 1, Qt::AlignRight);
  grids->addWidget(InGrid, 1, 0, 1, 2);
  grids->addWidget(lblOut, 2, 0);
  grids->addWidget(btnOut, 2, 1, Qt::AlignRight);
  grids->addWidget(OutGrid, 3, 0, 1, 2);
  layout->addLayout(grids, 1);

  auto* status = new QStatusBar(this);
  ProgressBar = new QProgressBar(status);
  // The range matches the percentages that the replay reports, so Recover can pass them on
  // unscaled.
  ProgressBar->setRange(0, 100);
  ProgressBar->setValue(0);
  status->addPermanentWidget(ProgressBar, 1);
  layout->addWidget(status);

  btnIn->setEnabled(false);
  btnOut->setEnabled(false);
  QObject::connect(btnIn, &QPushButton::clicked, this, [this] { btnInClick(); });
  QObject::connect(btnOut, &QPushButton::clicked, this, [this] { btnOutClick(); });
  resize(900, 600);

  // Comes last because Refresh uses the grids and buttons made above.
  Refresh(TFailoverBox::OutBox);
  Refresh(TFailoverBox::InBox);
}

// Empties the grid and disables the button before anything can fail or return early, so a missing
// or unreadable table leaves no stale rows and nothing to click. The engine's exceptions pass
// through to the caller.
void TFmFailOver::Refresh(TFailoverBox box) {
  const bool in = box == TFailoverBox::InBox;
  QTableWidget* grid = in ? InGrid : OutGrid;
  QPushButton* button = in ? btnIn : btnOut;
  const TGridColumns& columns = in ? InColumns() : OutColumns();
  grid->setRowCount(0);
  button->setEnabled(false);
  // Asked first because TBoundTable opens its table at once in the constructor.
  if (!(in ? TFailOVERTableManager::InboxTableExists() : TFailOVERTableManager::OutboxTableExists())) return;
  // A non-empty folder puts TBoundTable on a local session there, so the grid lists the failover
  // copy and not the main table of the same schema.
  TBoundTable table(in ? TInBoxClass::Schema() : TOutBoxClass::Schema(), false,
                    TFailOVERTableManager::FailoverPath());
  const int row = FillTableGrid(grid, table.Table(), columns);
  button->setEnabled(row > 0);
}

void TFmFailOver::btnInClick() { Recover(TFailoverBox::InBox); }
void TFmFailOver::btnOutClick() { Recover(TFailoverBox::OutBox); }

// Failures end up in lastError_ instead of leaving the click handler, since Qt does not support
// exceptions thrown through its event loop. Catching them also ensures that the wait cursor set
// here is taken off again: override cursors form a stack, and each one set needs its own restore.
void TFmFailOver::Recover(TFailoverBox box) {
  const bool in = box == TFailoverBox::InBox;
  (in ? btnIn : btnOut)->setEnabled(false);
  ProgressBar->setValue(0);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    // Lives only inside the try block, so it is destroyed before Refresh opens the failover table
    // again.
    TFailoverReplay replay(box);
    // With no rows waiting, the replay is skipped and the earlier count and error text stay as
    // they were.
    if (replay.FailoverRowCount() > 0) {
      replay.OnProgress = [this](int32_t percent) {
        ProgressBar->setValue(percent);
        // The event loop does not run until this click handler returns, so a queued update would
        // show no progress; repaint draws at once.
        ProgressBar->repaint();
      };
      if (replay.ReplayFailoverRows()) {
        (in ? inCopied_ : outCopied_) = replay.CopiedRows();
        lastError_.clear();
      } else {
        lastError_ = replay.ErrorText();
      }
    }
  } catch (const std::exception& e) {
    lastError_ = e.what();
  }
  ProgressBar->setValue(0);
  QApplication::restoreOverrideCursor();
  // The rows moved are gone from the grid, also after a failure.
  try {
    // Runs after success and failure alike, and turns the button back on when rows remain, so a
    // failed recovery can be tried again.
    Refresh(box);
  } catch (const std::exception& e) {
    lastError_ = e.what();
  }
}

void InstallFailOverDialog() {
  // The form is a local object, so the counts are read after exec returns and before it is
  // destroyed. They are handed back however the dialog was closed, because the result of exec is
  // not looked at. Without an active window the parent is null and the dialog stands on its own.
  SetFailOverDialogRunner([](int32_t& inboxCopied, int32_t& outboxCopied) {
    TFmFailOver form(QApplication::activeWindow());
    form.exec();
    inboxCopied = form.InboxCopied();
    outboxCopied = form.OutboxCopied();
  });
}

}  // namespace ov::datastore::ui
