/*
 * Lets the operator choose which server data to move and where, then runs the move and shows its
 * progress. rows_ holds the state and the tree only displays it: an edit arrives in ItemChanged,
 * is accepted or refused by a handler, and ShowRow redraws the line from rows_. Address book and
 * failover rows copy the choices of the main database row through FollowMain, and planned archives
 * take theirs from the panel below the tree. UpdateExecute derives from the rows whether Execute
 * is available. The main listener, if a run left it stopped, is started again when the form
 * closes.
 */
#include "datastore/ui/relocate_data_form.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "datastore/ui/relocate_server_link.h"
#include "datastore/ui/ui_text.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/settings/options.h"
#include "foundation/ui/operator_routines.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::datastore::ui {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIntro =
    "This procedure will relocate the selected data to the new location.  You should ensure that all running copies "
    "of orvane fax client have been shutdown before executing this procedure.  Check the 'Select' checkbox then edit "
    "the new location for the desired items.  Any files by the same name in the new location folder will be "
    "overwritten.";
constexpr const char* kIntroPlanned =
    " To include planned archive files, check the \"Relocate Planned Archive Files\" checkbox below and select the "
    "new base folder";
constexpr const char* kBookByItself =
    "Shared Address Book locations are governed and cannot be relocated unless the Main Database is being relocated";

// The error code overload makes a path that cannot be examined count as missing instead of
// throwing. An empty path is never a folder.
bool FolderExists(const std::string& folder) {
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec);
}

// Makes the folder when missing; the system's text when it cannot.
std::string ForceFolder(const std::string& folder) {
  std::error_code ec;
  // Creates missing parent folders too. The return value is also false when the folder was already
  // there, so only the error code tells a failure.
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  // Catches a path that exists without being a folder.
  if (!fs::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory).message();
  return {};
}

// The kinds whose rows take their selection, delete choice and location from the main database
// row.
bool Followed(TRelocateKind kind) { return kind == rkAddressBook || kind == rkFailover; }

}  // namespace

TFmNewRelocateData::TFmNewRelocateData(TRelocateServer& server, QWidget* parent) : QDialog(parent), server_(server) {
  setWindowTitle("Relocate Fax Server Data");
  // The folder dialog sits behind a replaceable function, which the callers test before use. It
  // returns false when no folder was chosen.
  PickFolder = [](std::string& folder, const std::string& title) {
    return foundation::ui::BrowseForFolder(folder, title);
  };
  auto* layout = new QVBoxLayout(this);
  lblIntro = new QLabel(Q(kIntro), this);
  lblIntro->setWordWrap(true);
  layout->addWidget(lblIntro);

  auto* labels = new QHBoxLayout;
  lblSelectAll = new QLabel("All", this);
  lblSelectClear = new QLabel("Clear", this);
  lblDeleteAll = new QLabel("All", this);
  lblDeleteClear = new QLabel("Clear", this);
  for (QLabel* l : {lblSelectAll, lblSelectClear, lblDeleteAll, lblDeleteClear}) labels->addWidget(l);
  labels->addStretch();
  layout->addLayout(labels);

  Tree = new QTreeWidget(this);
  Tree->setColumnCount(kColCount);
  Tree->setHeaderLabels({"Select?", "Delete Old Files?", "Type", "Description", "Current Location", "New Location",
                         "Status", "Error"});
  Tree->setRootIsDecorated(false);
  layout->addWidget(Tree, 1);
  btnNewLocation = new QPushButton("...", this);
  auto* locationRow = new QHBoxLayout;
  locationRow->addStretch();
  locationRow->addWidget(btnNewLocation);
  layout->addLayout(locationRow);

  pnlPlanned = new QWidget(this);
  auto* planned = new QHBoxLayout(pnlPlanned);
  cbRelocatePlanned = new QCheckBox("Relocate &Planned Archive Files", pnlPlanned);
  auto* baseLabel = new QLabel("New Planned Archive Base Folder:", pnlPlanned);
  edPlannedBase = new QLineEdit(pnlPlanned);
  edPlannedBase->setReadOnly(true);
  btnBrowse = new QPushButton("...", pnlPlanned);
  cbDeletePlanned = new QCheckBox("&Delete Old Files After Relocate", pnlPlanned);
  planned->addWidget(cbRelocatePlanned);
  planned->addWidget(baseLabel);
  planned->addWidget(edPlannedBase, 1);
  planned->addWidget(btnBrowse);
  planned->addWidget(cbDeletePlanned);
  layout->addWidget(pnlPlanned);

  btnExecute = new QPushButton("Execute", this);
  btnRefresh = new QPushButton("Refresh Data View", this);
  btnRefresh->setVisible(false);
  btnClose = new QPushButton("Close", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnRefresh);
  buttons->addWidget(btnExecute);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);

  auto* status = new QStatusBar(this);
  StatusPane = new QLabel(status);
  ProgressBar = new QProgressBar(status);
  ProgressBar->setRange(0, 100);
  status->addWidget(StatusPane, 1);
  status->addPermanentWidget(ProgressBar);
  layout->addWidget(status);

  // The panel's other controls stay disabled until "Relocate Planned Archive Files" is ticked.
  edPlannedBase->setEnabled(false);
  btnBrowse->setEnabled(false);
  cbDeletePlanned->setEnabled(false);
  btnExecute->setEnabled(false);

  // itemChanged is also emitted for changes made by the program, which is why ShowRow and ShowRows
  // set changing_ around their work.
  connect(Tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) { ItemChanged(item, column); });
  connect(btnNewLocation, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = Tree->currentItem()) colNewLocationPropertiesButtonClick(Tree->indexOfTopLevelItem(item));
  });
  // clicked comes from the operator, not from setChecked. BuildRows can therefore reset both boxes
  // without starting these handlers.
  connect(cbRelocatePlanned, &QCheckBox::clicked, this, [this] { cbRelocatePlannedClick(); });
  connect(cbDeletePlanned, &QCheckBox::clicked, this, [this] { cbDeletePlannedClick(); });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
  connect(btnExecute, &QPushButton::clicked, this, [this] { btnExecuteClick(); });
  connect(btnRefresh, &QPushButton::clicked, this, [this] { btnRefreshClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  // The first flag picks the column, true for "Select?" and false for "Delete Old Files?"; the
  // second is the value to set. lblDeleteAll, with {false, true}, ticks the delete column.
  const std::pair<QLabel*, std::pair<bool, bool>> links[] = {{lblSelectAll, {true, true}},
                                                              {lblSelectClear, {true, false}},
                                                              {lblDeleteAll, {false, true}},
                                                              {lblDeleteClear, {false, false}}};
  for (const auto& [label, what] : links) {
    // The text is wrapped in a link because a label emits linkActivated only for a link.
    label->setText("<a href=\"#\">" + label->text() + "</a>");
    connect(label, &QLabel::linkActivated, this, [this, what] { lblSelectAllClick(what.first, what.second); });
  }
}

// Covers a form destroyed without having been closed. After an earlier close the call does
// nothing, as the flag is already cleared.
TFmNewRelocateData::~TFmNewRelocateData() { FormCloseQuery(); }

void TFmNewRelocateData::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
  FormActivate();
}

// The base handler is not called, so closing the window does not pass through done, and the
// listener has to be started from here as well.
void TFmNewRelocateData::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
}

// accept and reject both end here, so the Close button and the Escape key restart the listener
// too.
void TFmNewRelocateData::done(int result) {
  FormCloseQuery();
  QDialog::done(result);
}

void TFmNewRelocateData::Warn(const std::string& text) {
  foundation::ServerMessageDlg(text, foundation::mtWarning, {foundation::mbOK}, this);
}

// ---- rows --------------------------------------------------------------------------------------

void TFmNewRelocateData::FormActivate() {
  // The dialog can be shown more than once; without this flag a later show would rebuild the rows
  // and lose the choices made.
  if (activated_) return;
  activated_ = true;
  BuildRows();
}

void TFmNewRelocateData::btnRefreshClick() { BuildRows(); }

// Reads the rows anew, which discards selections, new locations and messages. The planned archive
// controls are reset by hand to match, because their click handlers do not run for changes made in
// code.
void TFmNewRelocateData::BuildRows() {
  rows_ = BuildRelocateRows(server_);
  const bool planned = HasPlannedRows();
  lblIntro->setText(Q(std::string(kIntro) + (planned ? kIntroPlanned : "")));
  pnlPlanned->setVisible(planned);
  cbRelocatePlanned->setChecked(false);
  cbDeletePlanned->setChecked(false);
  edPlannedBase->clear();
  edPlannedBase->setEnabled(false);
  btnBrowse->setEnabled(false);
  cbDeletePlanned->setEnabled(false);
  ShowRows();
  UpdateExecute();
}

bool TFmNewRelocateData::HasPlannedRows() const {
  for (const TRelocateRow& row : rows_)
    if (row.Kind() == rkPlannedArchive) return true;
  return false;
}

// Finds the first row of a kind; an empty description matches any row of it. Returns -1 when there
// is none, so callers test before they index.
int TFmNewRelocateData::RowOf(TRelocateKind kind, const std::string& description) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].Kind() == kind && (description.empty() || rows_[i].Description == description))
      return static_cast<int>(i);
  return -1;
}

// Makes one tree item for each row in the same order, so a tree index is also an index into rows_.
// The other methods depend on that match.
void TFmNewRelocateData::ShowRows() {
  changing_ = true;
  Tree->clear();
  for (size_t i = 0; i < rows_.size(); ++i) Tree->addTopLevelItem(new QTreeWidgetItem);
  changing_ = false;
  for (size_t i = 0; i < rows_.size(); ++i) ShowRow(static_cast<int>(i));
}

// Copies one row from rows_ to the tree. Handlers that refuse an edit call it to put the old value
// back on screen. An index without a tree item is ignored.
void TFmNewRelocateData::ShowRow(int row) {
  QTreeWidgetItem* item = Tree->topLevelItem(row);
  if (item == nullptr) return;
  const TRelocateRow& r = rows_[static_cast<size_t>(row)];
  changing_ = true;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
  // Qt keeps the editable flag for a whole item, not for a column. Text typed into another column
  // is therefore caught in ItemChanged, whose default case redraws the row.
  if (CanEdit(row, kColNew)) flags |= Qt::ItemIsEditable;
  item->setFlags(flags);
  item->setCheckState(kColSelect, r.Select ? Qt::Checked : Qt::Unchecked);
  item->setCheckState(kColDelete, r.DeleteOldFiles ? Qt::Checked : Qt::Unchecked);
  item->setText(kColType, Q(r.Type));
  item->setText(kColDescription, Q(r.Description));
  item->setText(kColCurrent, Q(r.CurrentLocation));
  item->setText(kColNew, Q(r.NewLocation));
  item->setText(kColStatus, Q(r.Status));
  item->setText(kColError, Q(r.Error));
  changing_ = false;
}

// Passes the proposed value to the handler of its column. The tree already shows that value, but
// it counts only once the handler has stored it in rows_.
void TFmNewRelocateData::ItemChanged(QTreeWidgetItem* item, int column) {
  if (changing_) return;
  const int row = Tree->indexOfTopLevelItem(item);
  if (row < 0) return;
  switch (column) {
    case kColSelect: colSelectPropertiesEditValueChanged(row, item->checkState(kColSelect) == Qt::Checked); break;
    case kColDelete: colDeleteFilesPropertiesEditValueChanged(row, item->checkState(kColDelete) == Qt::Checked); break;
    case kColNew: colNewLocationPropertiesEditValueChanged(row, S(item->text(kColNew))); break;
    default: ShowRow(row); break;
  }
}

// Planned archive rows cannot be edited in the tree. Address book rows are refused in each column.
// For the other kinds "Select?" is open, while the delete choice and the new location need the row
// to be selected first. An index out of range gives false.
bool TFmNewRelocateData::CanEdit(int row, int column) const {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  const TRelocateRow& r = rows_[static_cast<size_t>(row)];
  const TRelocateKind kind = r.Kind();
  if (kind == rkPlannedArchive) return false;
  if (column == kColSelect) return kind != rkAddressBook;
  if (column == kColDelete || column == kColNew) return r.Select && kind != rkAddressBook;
  return false;
}

// ---- selection rules --------------------------------------------------------------------------

void TFmNewRelocateData::colSelectPropertiesEditValueChanged(int row, bool checked) {
  // The range is tested before CanEdit does so, because the row is read in between.
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  TRelocateRow& r = rows_[static_cast<size_t>(row)];
  // Only explains why the tick will not hold. CanEdit refuses address book rows in any case, so
  // with the main database selected the tick is undone without a message.
  if (r.Kind() == rkAddressBook && checked) {
    const int main = RowOf(rkMainDatabase);
    if (main < 0 || !rows_[static_cast<size_t>(main)].Select) Warn(kBookByItself);
  }
  if (!CanEdit(row, kColSelect)) {
    ShowRow(row);
    return;
  }
  r.Select = checked;
  // A row that is no longer selected cannot have its location or delete choice edited, so neither
  // may stay behind with an old value.
  if (!checked) {
    r.NewLocation.clear();
    r.DeleteOldFiles = false;
  }
  if (r.Kind() == rkMainDatabase) FollowMain();
  ShowRow(row);
  UpdateExecute();
}

// Does not call UpdateExecute, since the delete choice plays no part in whether the move can
// start.
void TFmNewRelocateData::colDeleteFilesPropertiesEditValueChanged(int row, bool checked) {
  if (!CanEdit(row, kColDelete)) {
    ShowRow(row);
    return;
  }
  TRelocateRow& r = rows_[static_cast<size_t>(row)];
  r.DeleteOldFiles = checked;
  if (r.Kind() == rkMainDatabase) FollowMain();
  ShowRow(row);
}

// Typed and picked folders both come through here. An empty one is stored and clears the location,
// which then disables Execute. Any other must differ from the current location and must exist or
// be created with the operator's consent; otherwise the old value is shown again.
void TFmNewRelocateData::colNewLocationPropertiesEditValueChanged(int row, const std::string& folder) {
  if (!CanEdit(row, kColNew)) {
    ShowRow(row);
    return;
  }
  TRelocateRow& r = rows_[static_cast<size_t>(row)];
  if (!folder.empty() && platform::SameTextCp1252(folder, r.CurrentLocation)) {
    Warn("The New Location must be different than the Current Location");
    ShowRow(row);
    return;
  }
  if (!folder.empty() && !FolderExists(folder)) {
    const int answer = foundation::ServerMessageDlg("Directory: " + folder + " does not exist, Do you want to create it ?",
                                                    foundation::mtConfirmation,
                                                    {foundation::mbYes, foundation::mbNo, foundation::mbCancel}, this);
    // No and Cancel have the same effect: the row keeps its former location.
    if (answer != foundation::mrYes) {
      ShowRow(row);
      return;
    }
    // The folder is created now and not when the move starts, because UpdateExecute demands that
    // it exists.
    const std::string failure = ForceFolder(folder);
    if (!failure.empty()) {
      Warn(failure);
      ShowRow(row);
      return;
    }
  }
  r.NewLocation = folder;
  if (r.Kind() == rkMainDatabase) FollowMain();
  ShowRow(row);
  UpdateExecute();
}

void TFmNewRelocateData::colNewLocationPropertiesButtonClick(int row) {
  if (!CanEdit(row, kColNew)) return;
  // The picker is given the row's present new location, and its answer goes through the same
  // checks as typed text.
  std::string folder = rows_[static_cast<size_t>(row)].NewLocation;
  if (PickFolder && PickFolder(folder, "Select New Data Location")) colNewLocationPropertiesEditValueChanged(row, folder);
}

// Copies the selection and delete choice of the main database row to the address book and failover
// rows. While the main row is selected without a new location, the followers keep the location
// they have. Without a main row nothing changes.
void TFmNewRelocateData::FollowMain() {
  const int m = RowOf(rkMainDatabase);
  if (m < 0) return;
  const TRelocateRow main = rows_[static_cast<size_t>(m)];
  for (size_t i = 0; i < rows_.size(); ++i) {
    TRelocateRow& r = rows_[i];
    if (!Followed(r.Kind())) continue;
    r.Select = main.Select;
    r.DeleteOldFiles = main.DeleteOldFiles;
    if (!main.Select) {
      r.NewLocation.clear();
    } else if (!main.NewLocation.empty()) {
      r.NewLocation = r.Kind() == rkAddressBook ? BookNewLocation(main.NewLocation, r.Description)
                                                : FailoverNewLocation(main.NewLocation);
      // Creates the derived folder at once. A failure is noted in the row's Error column and the
      // loop goes on; as the folder is then missing, UpdateExecute keeps Execute disabled.
      const std::string failure = ForceFolder(r.NewLocation);
      if (!failure.empty()) r.Error = failure;
    }
    ShowRow(static_cast<int>(i));
  }
}

// Sets one column for many rows. Planned archive rows are left to their own check boxes, and
// address book rows are skipped in the select column because FollowMain, called after the loop,
// gives them the main row's value.
void TFmNewRelocateData::lblSelectAllClick(bool selectColumn, bool all) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    TRelocateRow& r = rows_[i];
    const TRelocateKind kind = r.Kind();
    if (kind == rkPlannedArchive) continue;
    if (selectColumn) {
      if (kind == rkAddressBook) continue;
      r.Select = all;
      // Clears the same dependent values as unticking a single row does.
      if (!all) {
        r.NewLocation.clear();
        r.DeleteOldFiles = false;
      }
    } else {
      r.DeleteOldFiles = all;
    }
    ShowRow(static_cast<int>(i));
  }
  FollowMain();
  UpdateExecute();
}

// ---- planned archives ----------------------------------------------------------------------------

void TFmNewRelocateData::cbRelocatePlannedClick() {
  const bool on = cbRelocatePlanned->isChecked();
  edPlannedBase->setEnabled(on);
  btnBrowse->setEnabled(on);
  cbDeletePlanned->setEnabled(on);
  // Switching off also empties the base folder and the delete choice, so switching on again starts
  // clean. setChecked does not run the delete handler; the one call below updates the rows.
  if (!on) {
    edPlannedBase->clear();
    cbDeletePlanned->setChecked(false);
  }
  RefreshPlanned();
}

void TFmNewRelocateData::cbDeletePlannedClick() { RefreshPlanned(); }

void TFmNewRelocateData::btnBrowseClick() {
  std::string folder = S(edPlannedBase->text());
  if (!PickFolder || !PickFolder(folder, "Select New Planned Archive Base Folder")) return;
  // Without loaded options the current base is taken as empty, and a chosen folder then differs
  // from it.
  const std::string current = foundation::GlobalOptions != nullptr ? foundation::GlobalOptions->Archive_BaseFolder : "";
  if (platform::SameTextCp1252(folder, current)) {
    Warn(folder + " is the current base folder, please select another location");
    return;
  }
  edPlannedBase->setText(Q(folder));
  RefreshPlanned();
}

// Writes the panel's state to each planned archive row. With base D:\New and a row described as
// Faxes the location becomes D:\New\Faxes. An empty base gives an empty location, so that no row
// ends up with a bare description as its path.
void TFmNewRelocateData::RefreshPlanned() {
  const std::string base = S(edPlannedBase->text());
  for (size_t i = 0; i < rows_.size(); ++i) {
    TRelocateRow& r = rows_[i];
    if (r.Kind() != rkPlannedArchive) continue;
    r.Select = cbRelocatePlanned->isChecked();
    r.DeleteOldFiles = cbDeletePlanned->isChecked();
    r.NewLocation = base.empty() ? std::string() : foundation::IncludeBackslash(base) + r.Description;
    ShowRow(static_cast<int>(i));
  }
  UpdateExecute();
}

// Execute needs at least one selected row, and each selected row must be ready. Planned archives
// only need a location; the other kinds need a folder that exists. A main database selected
// without a location therefore blocks the move even when the remaining rows are complete.
void TFmNewRelocateData::UpdateExecute() {
  bool any = false;
  bool ready = true;
  for (const TRelocateRow& r : rows_) {
    if (!r.Select) continue;
    any = true;
    ready = ready && (r.Kind() == rkPlannedArchive ? !r.NewLocation.empty() : FolderExists(r.NewLocation));
  }
  // Refreshing the rows does not reset ran_, so Execute stays disabled once a run has been
  // started.
  btnExecute->setEnabled(any && ready && !ran_);
}

// ---- the run ---------------------------------------------------------------------------------------

void TFmNewRelocateData::btnExecuteClick() {
  // Guards calls that do not come from the button itself. The checks that follow return before
  // ran_ is set, so the operator can remove the obstacle and try again.
  if (!btnExecute->isEnabled()) return;
  const std::string refusal = RelocateLocationsRefusal(rows_);
  if (!refusal.empty()) {
    Warn(refusal);
    return;
  }
  if (RelocateBackgroundBusy()) {
    Warn(kRelocateBusyText);
    return;
  }
  // Logged-in clients are asked for only while the server is in use, and a single one is enough to
  // refuse the move.
  if (server_.InUse()) {
    const foundation::StringList clients = server_.LoggedInClients();
    if (!clients.empty()) {
      Warn(LoggedInClientsText(clients));
      return;
    }
  }
  if (foundation::ServerMessageDlg(RelocateConfirmationText(rows_), foundation::mtConfirmation,
                                   {foundation::mbYes, foundation::mbNo, foundation::mbCancel},
                                   this) != foundation::mrYes)
    return;
  btnExecute->setEnabled(false);
  // Set before the run, so an UpdateExecute during or after it cannot enable the button again.
  ran_ = true;
  // Drops messages left from choosing folders, so an error shown afterwards belongs to this run.
  for (TRelocateRow& r : rows_) r.Error.clear();
  // The run works on records made from rows_ and reports back through this form. It is also handed
  // listenerStopped_, which FormCloseQuery reads when the form closes.
  TDataRelocation run(RelocateRecordsOf(rows_), server_, *this, listenerStopped_);
  // The new base folder is passed on only when planned archives are part of the move.
  if (HasPlannedRows() && cbRelocatePlanned->isChecked()) run.SetPlannedBaseFolder(S(edPlannedBase->text()));
  const bool ok = run.Run();
  if (!ok) Warn(platform::Format(kRelocateFailedText, {run.ErrorText()}));
  Progress(0);
  if (ok) {
    // Rows that were not selected keep their status, as nothing was done for them.
    for (size_t i = 0; i < rows_.size(); ++i)
      if (rows_[i].Select) RowStatus(static_cast<int>(i), "Complete");
    foundation::ServerMessageDlg(kRelocateDoneText, foundation::mtInformation, {foundation::mbOK}, this);
    StatusText("Done");
  }
  // Once true it stays true; RelocateDataFiles returns it to its caller.
  relocated_ = relocated_ || ok;
  btnExecute->setEnabled(false);
  // Offered after success and failure alike, since both can leave rows that no longer match the
  // data.
  btnRefresh->setVisible(true);
}

// Restarts the listener only if it was stopped. Closing can reach this method several times, from
// done, closeEvent and the destructor; clearing the flag first limits that to one start.
void TFmNewRelocateData::FormCloseQuery() {
  if (!listenerStopped_) return;
  listenerStopped_ = false;
  server_.StartMainListener();
}

// The text goes into rows_ first and then to the tree. Written to the tree alone, it would be lost
// at the next ShowRow.
void TFmNewRelocateData::RowStatus(int row, std::string_view text) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  rows_[static_cast<size_t>(row)].Status = std::string(text);
  ShowRow(row);
}

void TFmNewRelocateData::RowError(int row, std::string_view text) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  rows_[static_cast<size_t>(row)].Error = std::string(text);
  ShowRow(row);
}

void TFmNewRelocateData::FocusRow(int row) {
  if (QTreeWidgetItem* item = Tree->topLevelItem(row)) Tree->setCurrentItem(item);
}

void TFmNewRelocateData::StatusText(std::string_view text) {
  StatusPane->setText(Q(text));
  // The run does not return to the event loop between steps, so the text is drawn at once.
  StatusPane->repaint();
}

void TFmNewRelocateData::Progress(int percent) { ProgressBar->setValue(percent); }

// ---- the menu command -------------------------------------------------------------------------------

bool RelocateDataFiles(QWidget* parent) {
  // The former value is put back at the end, so outbound work that was already suspended before
  // the command stays suspended.
  const bool suspended = foundation::OutboundSuspended;
  foundation::OutboundSuspended = true;
  foundation::RelocateDataInProgress = true;
  bool relocated = false;
  {
    // Declared before the form and so destroyed after it: the form's destructor may still need the
    // server to start the listener.
    TAdminRelocateServer server;
    TFmNewRelocateData form(server, parent);
    form.exec();
    // Read while the form still exists. Both global flags are reset only after the block, when the
    // form has been destroyed and a stopped listener started again.
    relocated = form.Relocated();
  }
  foundation::RelocateDataInProgress = false;
  foundation::OutboundSuspended = suspended;
  return relocated;
}

}  // namespace ov::datastore::ui
