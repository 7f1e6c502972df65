/*
 * Drives the import of a client's fax records: the operator picks a folder, narrows received and
 * sent faxes by date, sees them in two grids and starts the copy. BrowseTo opens the folder in
 * import_ and unlocks the two groups. Changes of a check box, radio button or date then lead to
 * Reevaluate, which filters the record sets in import_, refills counts and grids, and is the one
 * place that enables Begin Import. BeginImport runs on the same thread as the dialog, so the
 * callbacks set in the constructor repaint their widgets themselves.
 */
#include "datastore/ui/import_client_data_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "datastore/maintenance/failover_tables.h"
#include "datastore/ui/table_grid.h"
#include "datastore/ui/ui_text.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/ui/operator_routines.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/messages.h"

namespace ov::datastore::ui {

namespace {

// Pairs of grid heading and table field. The same list builds the grid in the constructor and
// fills it in Reevaluate, so a column added here appears in both.
const TGridColumns kInColumns{{"Key", "IFT_INDEX"},     {"Date", "IFT_DATE"},         {"Time", "IFT_TIME"},
                          {"Fax #", "IFT_FAXNUMBER"}, {"Result", "IFT_RESULT"},     {"Duration", "IFT_DURATION"},
                          {"Pages", "IFT_PAGES"}};
const TGridColumns kOutColumns{{"Key", "OFT_INDEX"},          {"Date", "OFT_DATE_SENT"},    {"Time", "OFT_TIME_SENT"},
                           {"Sent To", "OFT_RECIPIENT"},  {"Fax #", "OFT_FAXNUMBER"},   {"Result", "OFT_FAXRESULT"},
                           {"Duration", "OFT_FAXDURATION"}, {"Pages", "OFT_PAGES"}};

// Counts days from 30 December 1899, the zero day of TDateTime: 1 January 1900 becomes 2.0. The
// result is a whole number, so it stands for midnight at the start of the chosen day.
foundation::TDateTime ToDateTime(const QDate& date) {
  return static_cast<foundation::TDateTime>(QDate(1899, 12, 30).daysTo(date));
}

QString CountText(int32_t rows) { return Q(platform::Format("[ %d Records will be imported ]", {rows})); }

}  // namespace

// Builds both halves with one helper, then wires the buttons and the import callbacks. The groups
// and Begin Import start disabled, because there is nothing to filter until BrowseTo has opened a
// folder.
TFmImportClientData::TFmImportClientData(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Import Fax Data From Client");
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel("This procedure will import existing fax data from a orvane fax version 5 client database.",
                           this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(new QLabel("Location of Client Data:", this));
  lblFolder = new QLabel(this);
  folderRow->addWidget(lblFolder, 1);
  btnBrowse = new QPushButton("Browse...", this);
  folderRow->addWidget(btnBrowse);
  layout->addLayout(folderRow);

  const QDate today = QDate::currentDate();
  // Creates the controls of one side and stores them through the pointer references, so one body
  // serves the incoming and the outgoing members. The connected slots capture only `this`, since
  // the helper and its references are gone by the time a signal arrives.
  auto group = [&](const char* title, const char* box, const char* all, const char* range, QGroupBox*& gb,
                   QCheckBox*& cb, QRadioButton*& rbAll, QRadioButton*& rbRange, QDateEdit*& begin, QDateEdit*& end,
                   QLabel*& count) {
    gb = new QGroupBox(title, this);
    auto* g = new QGridLayout(gb);
    cb = new QCheckBox(box, gb);
    // Radio buttons exclude each other among those with the same parent. With gb as parent, the
    // incoming choice and the outgoing choice stay independent.
    rbAll = new QRadioButton(all, gb);
    rbRange = new QRadioButton(range, gb);
    // Set before the signals are connected, so building the dialog does not start Reevaluate.
    rbAll->setChecked(true);
    begin = new QDateEdit(today, gb);
    end = new QDateEdit(today, gb);
    begin->setCalendarPopup(true);
    end->setCalendarPopup(true);
    count = new QLabel(CountText(0), gb);
    g->addWidget(cb, 0, 0, 1, 4);
    g->addWidget(rbAll, 1, 0, 1, 4);
    g->addWidget(rbRange, 2, 0, 1, 4);
    g->addWidget(new QLabel("Begin:", gb), 3, 0);
    g->addWidget(begin, 3, 1);
    g->addWidget(new QLabel("End:", gb), 3, 2);
    g->addWidget(end, 3, 3);
    g->addWidget(count, 4, 0, 1, 4);
    gb->setEnabled(false);
    // Choosing one radio button also unticks the other, so Reevaluate runs twice for one click. It
    // works only from the present state of the controls, so the last run decides.
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(cb), static_cast<QAbstractButton*>(rbAll),
                               static_cast<QAbstractButton*>(rbRange)})
      QObject::connect(b, &QAbstractButton::toggled, this, [this] { Reevaluate(); });
    for (QDateEdit* d : {begin, end}) QObject::connect(d, &QDateEdit::dateChanged, this, [this] { Reevaluate(); });
  };
  auto* groups = new QHBoxLayout;
  group("  Incoming Faxes  ", "&Import Incoming Faxes", "Import &All Records", "&Use Date Range", gbIncoming,
        cbIncoming, rbInAll, rbInRange, dtInBegin, dtInEnd, lblInCount);
  group("  Outgoing Faxes  ", "Import &Outgoing Faxes", "Import All &Records", "U&se Date Range", gbOutgoing,
        cbOutgoing, rbOutAll, rbOutRange, dtOutBegin, dtOutEnd, lblOutCount);
  groups->addWidget(gbIncoming);
  groups->addWidget(gbOutgoing);
  layout->addLayout(groups);

  auto* grids = new QHBoxLayout;
  InGrid = NewTableGrid(this, kInColumns);
  OutGrid = NewTableGrid(this, kOutColumns);
  grids->addWidget(InGrid);
  grids->addWidget(OutGrid);
  layout->addLayout(grids, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnBegin = new QPushButton("Begin Import", this);
  btnClose = new QPushButton("Close", this);
  btnBegin->setEnabled(false);
  buttons->addWidget(btnBegin);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);

  auto* status = new QHBoxLayout;
  Status1 = new QLabel(this);
  Status2 = new QLabel(this);
  Progress = new QProgressBar(this);
  Progress->setRange(0, 100);
  Progress->setValue(0);
  status->addWidget(Status1, 1);
  status->addWidget(Status2, 1);
  status->addWidget(Progress);
  layout->addLayout(status);

  // Panel 0 writes to the first label, any other number to the second. The import does not return
  // to the event loop between calls, so without repaint the text would not appear until it had
  // ended.
  import_.OnStatus = [this](int panel, const std::string& text) {
    (panel == 0 ? Status1 : Status2)->setText(Q(text));
    (panel == 0 ? Status1 : Status2)->repaint();
  };
  import_.OnProgress = [this](int32_t percent) {
    Progress->setValue(percent);
    Progress->repaint();
  };
  QObject::connect(btnBrowse, &QPushButton::clicked, this, [this] {
    std::string folder;
    if (foundation::ui::BrowseForFolder(folder, "Select Client Data Folder")) BrowseTo(folder);
  });
  QObject::connect(btnBegin, &QPushButton::clicked, this, [this] { BeginImport(); });
  QObject::connect(btnClose, &QPushButton::clicked, this, [this] { accept(); });
  // No signal has fired yet, so the initial state is set by hand: with both boxes unticked, the
  // radio buttons and dates are disabled.
  UpdateEnabled();
}

TFmImportClientData::~TFmImportClientData() = default;

void TFmImportClientData::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
}

// Open is tried only on a folder that passes the validity test. When either fails, the warning is
// shown and folder_, the label and the groups keep their former state.
void TFmImportClientData::BrowseTo(const std::string& folder) {
  if (!IsValidClientFolder(folder) || !import_.Open(folder)) {
    foundation::ServerMessageDlg(platform::Format("The selected folder %s is not a valid client data folder", {folder}),
                                 foundation::mtWarning, {foundation::mbOK}, this);
    return;
  }
  folder_ = folder;
  lblFolder->setText(Q(folder));
  gbIncoming->setEnabled(true);
  gbOutgoing->setEnabled(true);
  // Picking a folder changes no check box or date, so no signal would refresh the counts. folder_
  // must be set before this call, as Reevaluate gives up on an empty one.
  Reevaluate();
}

// The tick of a side frees its two radio buttons; its dates also need the range choice. With
// Import Incoming ticked and All Records chosen, both incoming dates stay disabled.
void TFmImportClientData::UpdateEnabled() {
  const std::pair<QCheckBox*, std::vector<QWidget*>> groups[] = {
      {cbIncoming, {rbInAll, rbInRange}}, {cbOutgoing, {rbOutAll, rbOutRange}}};
  for (const auto& [box, choices] : groups)
    for (QWidget* w : choices) w->setEnabled(box->isChecked());
  for (auto [box, range, dates] : {std::tuple{cbIncoming, rbInRange, std::pair{dtInBegin, dtInEnd}},
                                   std::tuple{cbOutgoing, rbOutRange, std::pair{dtOutBegin, dtOutEnd}}}) {
    dates.first->setEnabled(box->isChecked() && range->isChecked());
    dates.second->setEnabled(box->isChecked() && range->isChecked());
  }
}

// Switches Begin Import off first and on again only in the last line, so an early return for a
// missing folder, no ticked side or a reversed range leaves it disabled.
void TFmImportClientData::Reevaluate() {
  UpdateEnabled();
  btnBegin->setEnabled(false);
  // The folder is tested on disk again at each change, because it can disappear after it was
  // chosen.
  if (folder_.empty() || !foundation::FolderExists(folder_) || !IsValidClientFolder(folder_) || !import_.IsOpen())
    return;
  if (!cbIncoming->isChecked() && !cbOutgoing->isChecked()) return;
  if (cbIncoming->isChecked()) {
    const bool range = rbInRange->isChecked();
    // Equal dates pass and select a single day. An end before the begin returns before the filter
    // is run.
    if (range && dtInEnd->date() < dtInBegin->date()) return;
    lblInCount->setText(
        CountText(import_.FilterIncoming(range, ToDateTime(dtInBegin->date()), ToDateTime(dtInEnd->date()))));
    // The grid shows import_.Incoming, so it is filled after FilterIncoming has run.
    FillTableGrid(InGrid, import_.Incoming, kInColumns);
  }
  if (cbOutgoing->isChecked()) {
    const bool range = rbOutRange->isChecked();
    if (range && dtOutEnd->date() < dtOutBegin->date()) return;
    lblOutCount->setText(
        CountText(import_.FilterOutgoing(range, ToDateTime(dtOutBegin->date()), ToDateTime(dtOutEnd->date()))));
    FillTableGrid(OutGrid, import_.Outgoing, kOutColumns);
  }
  if (!cbIncoming->isChecked()) lblInCount->setText(CountText(0));
  if (!cbOutgoing->isChecked()) lblOutCount->setText(CountText(0));
  btnBegin->setEnabled(true);
}

// Begin Import stays disabled after the run until Reevaluate enables it again, so a second click
// cannot repeat the same import. Close is blocked while records are copied.
void TFmImportClientData::BeginImport() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // A side that is not ticked keeps its 0 and is reported as 0 records.
  int32_t incoming = 0, outgoing = 0;
  btnBegin->setEnabled(false);
  btnClose->setEnabled(false);
  if (cbIncoming->isChecked()) incoming = import_.ImportIncoming();
  if (cbOutgoing->isChecked()) outgoing = import_.ImportOutgoing();
  btnClose->setEnabled(true);
  Progress->setValue(0);
  // Restored before the message opens, which would otherwise be shown under the wait cursor.
  QApplication::restoreOverrideCursor();
  foundation::ServerMessageDlg(platform::Format("Import Results:\r\r%d Incoming Fax Records were imported\r%d "
                                                "Outgoing Fax Records were imported",
                                                {incoming, outgoing}),
                               foundation::mtInformation, {foundation::mbOK}, this);
}

// The inner block destroys the form, and import_ with it, before the hub is told to refresh. The
// two messages are posted without waiting for an answer, and also when the operator closed the
// dialog without importing.
void ImportClientData(QWidget* parent) {
  {
    TFmImportClientData form(parent);
    form.exec();
  }
  const platform::HWND hub = foundation::GetHubWindow();
  platform::PostMessage(hub, WM_REFRESH_INBOX_VIEW, 0, 0);
  platform::PostMessage(hub, WM_REFRESH_OUTBOX_VIEW, 0, 0);
}

}  // namespace ov::datastore::ui
