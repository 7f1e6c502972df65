/*
 * Imports settings and fax data of a version 2 installation, as ticked in an item list.
 * FormActivate creates import_ and looks for the old data; BrowseTo supplies the folder when it
 * was not found. Changes to the ticks go through ItemChanged to RebuildPlan, which turns them into
 * plan_, and ShowPlan draws that plan. RunImport then works through the rows of plan_, matched by
 * their text, and redraws the list after each step so that the recorded status becomes visible.
 */
#include "datastore/ui/import_prior_version_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datastore/maintenance/prior_settings.h"
#include "datastore/ui/ui_text.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/state/run_state.h"
#include "foundation/ui/operator_routines.h"
#include "platform/format.h"

namespace ov::datastore::ui {

namespace {

// Indexed by the item constants of the header. RunImport looks up plan rows by these texts, while
// RebuildPlan names the rows from kPriorDataItems, so the data texts must equal the Item of the
// matching entry: index 3, "Incoming Faxes", belongs to kPriorDataItems[1].
constexpr const char* kItemTexts[TFmImportPriorVersion::kItemCount] = {
    "Settings and Preferences", "Fax Data",         "Pending Fax Jobs",  "Incoming Faxes",
    "Outgoing Faxes",           "Junk Fax Rejects", "Client Statistics", "Fax Archives"};
// ShowPlan recognises the top-level rows by these two texts, so no data item may carry the same
// text.
constexpr const char* kSettingsRow = "Settings";
constexpr const char* kDataTablesRow = "Data Tables";

void Warn(QWidget* owner, std::string_view text) {
  foundation::ServerMessageDlg(text, foundation::mtWarning, {foundation::mbOK}, owner);
}

// Enables the two buttons again however the run ends.
class TButtonsBack {
 public:
  TButtonsBack(QPushButton* begin, QPushButton* close, bool& running) : begin_(begin), close_(close), running_(running) {
    begin_->setEnabled(false);
    close_->setEnabled(false);
    // UpdateControls reads this flag and keeps Begin Import disabled while it is set.
    running_ = true;
  }
  ~TButtonsBack() {
    running_ = false;
    // Enabled here without looking at the ticks or the folder; BeginImport calls UpdateControls
    // afterwards to apply those conditions.
    begin_->setEnabled(true);
    close_->setEnabled(true);
  }
  // A copy would enable the buttons and clear the flag when it was destroyed, in the middle of a
  // run.
  TButtonsBack(const TButtonsBack&) = delete;
  TButtonsBack& operator=(const TButtonsBack&) = delete;

 private:
  QPushButton* begin_;
  QPushButton* close_;
  bool& running_;
};

}  // namespace

TFmImportPriorVersion::TFmImportPriorVersion(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Import Prior Version");
  auto* layout = new QVBoxLayout(this);
  auto* folderRow = new QHBoxLayout;
  lblDataFolder = new QLabel(this);
  btnBrowse = new QPushButton("Browse...", this);
  btnBrowse->setVisible(false);
  folderRow->addWidget(lblDataFolder, 1);
  folderRow->addWidget(btnBrowse);
  layout->addLayout(folderRow);

  ItemList = new QTreeWidget(this);
  ItemList->setHeaderHidden(true);
  // Creates the items in index order. "Fax Data" (1) has to be in the list before index 2 is
  // reached, because the later items are added as its children.
  for (int i = 0; i < kItemCount; ++i) {
    auto* item = new QTreeWidgetItem;
    item->setText(0, Q(kItemTexts[i]));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    // The index travels with the item, so ItemChanged can tell from the item alone which entry was
    // ticked.
    item->setData(0, Qt::UserRole, i);
    if (i >= kFirstDataItem)
      ItemList->topLevelItem(kFaxData)->addChild(item);
    else
      ItemList->addTopLevelItem(item);
  }
  // Archives are created by the archive classes, which this build lacks.
  Item(kArchives)->setDisabled(true);
  ItemList->expandAll();
  layout->addWidget(ItemList);
  lblArchivesNote = new QLabel("Fax Archives cannot be imported yet: this version has no archive support.", this);
  layout->addWidget(lblArchivesNote);

  cbAllItems = new QCheckBox("Import &All Items", this);
  cbAllItems->setChecked(true);
  lblOnlyAfter = new QLabel("&Only Items Dated After:", this);
  edAfter = new QDateEdit(QDate::currentDate(), this);
  edAfter->setCalendarPopup(true);
  lblOnlyAfter->setBuddy(edAfter);
  lblDateNote = new QLabel("This option applies only to Incoming, Outgoing, Junk Fax Rejects and Fax Archives", this);
  layout->addWidget(cbAllItems);
  auto* dateRow = new QHBoxLayout;
  dateRow->addWidget(lblOnlyAfter);
  dateRow->addWidget(edAfter);
  dateRow->addStretch();
  layout->addLayout(dateRow);
  layout->addWidget(lblDateNote);

  PlanList = new QTreeWidget(this);
  PlanList->setColumnCount(5);
  PlanList->setHeaderLabels({"Table / Item", "Source Path", "Destination Path", "File", "Status"});
  layout->addWidget(PlanList, 1);

  lblProgress = new QLabel(this);
  ProgressBar = new QProgressBar(this);
  ProgressBar->setRange(0, 100);
  lblProgress->setVisible(false);
  ProgressBar->setVisible(false);
  StatusLine = new QLabel(this);
  layout->addWidget(lblProgress);
  layout->addWidget(ProgressBar);
  layout->addWidget(StatusLine);

  btnBegin = new QPushButton("Begin Import", this);
  btnClose = new QPushButton("Close", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnBegin);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);

  connect(btnBrowse, &QPushButton::clicked, this, [this] {
    std::string folder;
    if (foundation::ui::BrowseForFolder(folder, "Browse to Version 2 Data folder")) BrowseTo(folder);
  });
  // Connected after the list is filled, so the check states set above do not reach ItemChanged.
  connect(ItemList, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { ItemChanged(item); });
  connect(cbAllItems, &QCheckBox::toggled, this, [this] { UpdateControls(); });
  connect(btnBegin, &QPushButton::clicked, this, [this] { BeginImport(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  // import_ does not exist yet, so this leaves Begin Import disabled, and the date field too, as
  // "Import All Items" starts ticked.
  UpdateControls();
}

TFmImportPriorVersion::~TFmImportPriorVersion() = default;

void TFmImportPriorVersion::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
  FormActivate();
}

// Maps a flat index to the two-level list: 0 and 1 are top-level items, and 5 is child 3 of "Fax
// Data".
QTreeWidgetItem* TFmImportPriorVersion::Item(int index) const {
  if (index < kFirstDataItem) return ItemList->topLevelItem(index);
  return ItemList->topLevelItem(kFaxData)->child(index - kFirstDataItem);
}

bool TFmImportPriorVersion::ItemTicked(int index) const { return Item(index)->checkState(0) == Qt::Checked; }

// A change made here emits itemChanged like a click does, so the rules of ItemChanged apply: a
// tick on Settings is taken back when no version 2 settings file was found.
void TFmImportPriorVersion::SetItemTicked(int index, bool ticked) {
  Item(index)->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

// Runs its body once, however often the dialog is shown. Both outcomes of the folder search end
// with the settings file lookup, and import_ exists from here on.
void TFmImportPriorVersion::FormActivate() {
  if (activated_) return;
  activated_ = true;
  import_ = std::make_unique<TPriorVersionImport>(DefaultImportFolder());
  import_->OnStatusLine = [this](const std::string& text) { StatusLine->setText(Q(text)); };
  import_->OnProgress = [this](int percent) { ProgressBar->setValue(percent); };
  const std::string folder = foundation::ReadPriorVersionDataPath();
  // An empty path and a path that is not a folder both count as "not found" and lead to the Browse
  // button.
  if (!folder.empty() && std::filesystem::is_directory(folder)) {
    import_->PriorDataFolder = folder;
    import_->PriorVersionFound = true;
    lblDataFolder->setText(Q(folder));
    btnBrowse->setVisible(false);
  } else {
    btnBrowse->setVisible(true);
    lblDataFolder->setText("Version 2 data not found");
    Warn(this,
         "No Orvane Fax Server version 2 data was found.\r\rUse the Browse button to select the location of\ryour "
         "version 2 data files.");
    import_->PriorVersionFound = false;
    // Ticks are blocked until BrowseTo has accepted a folder.
    ItemList->setEnabled(false);
  }
  // An empty result here is what makes ItemChanged refuse the Settings item.
  import_->PriorIniFile = foundation::FindPriorVersionIni();
  UpdateControls();
}

// Writes through import_, so FormActivate must have run. A refused folder changes nothing; an
// accepted one rebuilds the plan, because the rows show the source path.
void TFmImportPriorVersion::BrowseTo(const std::string& folder) {
  if (!HoldsPriorVersionData(folder)) {
    Warn(this, "The folder " + folder + " does not contain Orvane Fax Server version 2 data files.");
    return;
  }
  import_->PriorDataFolder = folder;
  lblDataFolder->setText(Q(folder));
  ItemList->setEnabled(true);
  RebuildPlan();
}

// The handler changes check states itself, and each change would call it again; changing_ makes
// those nested calls return at once.
void TFmImportPriorVersion::ItemChanged(QTreeWidgetItem* item) {
  if (changing_) return;
  changing_ = true;
  const int index = item->data(0, Qt::UserRole).toInt();
  const bool ticked = item->checkState(0) == Qt::Checked;
  // Without a settings file the tick is undone and the plan left alone, since it held no settings
  // row before the click.
  if (index == kSettings && ticked && (!import_ || import_->PriorIniFile.empty())) {
    item->setCheckState(0, Qt::Unchecked);
    changing_ = false;
    Warn(this, "Settings cannot be imported since Version 2 is not installed on this computer");
    return;
  }
  // Ticking "Fax Data" ticks its children, except the disabled archives. Unticking it leaves the
  // children as they are.
  if (index == kFaxData && ticked)
    for (int i = kFirstDataItem; i < kItemCount; ++i)
      if (!Item(i)->isDisabled()) Item(i)->setCheckState(0, Qt::Checked);
  changing_ = false;
  RebuildPlan();
}

// Builds plan_ from nothing, so statuses and messages of an earlier run are dropped. With Settings
// and Incoming Faxes ticked the rows are "Settings", "Data Tables", "Incoming Faxes"; ShowPlan
// relies on the heading coming before its items.
void TFmImportPriorVersion::RebuildPlan() {
  plan_.clear();
  if (ItemTicked(kSettings)) plan_.push_back(TImportPlanRow{kSettingsRow, "", "", "", "", {}, {}});
  bool anyData = false;
  // Looks at indexes 1 to 6, so "Fax Data" ticked alone gives the "Data Tables" heading with no
  // rows beneath it.
  for (int i = kFaxData; i < kArchives; ++i) anyData = anyData || ItemTicked(i);
  if (anyData) {
    plan_.push_back(TImportPlanRow{kDataTablesRow, "", "", "", "", {}, {}});
    for (int i = kFirstDataItem; i < kArchives; ++i) {
      if (!ItemTicked(i)) continue;
      // The table of data items starts at list index 2: item 4, "Outgoing Faxes", uses entry 2.
      const TPriorDataItem& d = kPriorDataItems[i - kFirstDataItem];
      plan_.push_back(TImportPlanRow{d.Item, import_ ? import_->PriorDataFolder : "", foundation::GetDataPath(), d.File,
                                     "", {}, {}});
    }
  }
  ShowPlan();
  UpdateControls();
}

// Redraws the whole list from plan_. The data rows hang below the last "Data Tables" item seen,
// and a row's messages become its own children.
void TFmImportPriorVersion::ShowPlan() {
  PlanList->clear();
  QTreeWidgetItem* tables = nullptr;
  for (const TImportPlanRow& row : plan_) {
    auto* item = new QTreeWidgetItem(
        {Q(row.Item), Q(row.SourcePath), Q(row.DestinationPath), Q(row.File), Q(row.Status)});
    for (const std::string& message : row.Children) item->addChild(new QTreeWidgetItem({Q(message)}));
    if (row.Item == kSettingsRow || row.Item == kDataTablesRow) {
      PlanList->addTopLevelItem(item);
      if (row.Item == kDataTablesRow) tables = item;
    } else if (tables) {
      tables->addChild(item);
    }
  }
  PlanList->expandAll();
  // The import occupies this thread, so pending paint events are handled here to show the new
  // status between two items.
  QApplication::processEvents();
}

// Begin Import needs four things: no run in progress, at least one ticked item, an import object
// and a source folder.
void TFmImportPriorVersion::UpdateControls() {
  int ticked = 0;
  for (int i = 0; i < kItemCount; ++i) ticked += ItemTicked(i) ? 1 : 0;
  btnBegin->setEnabled(!running_ && ticked > 0 && import_ && !import_->PriorDataFolder.empty());
  lblOnlyAfter->setEnabled(!cbAllItems->isChecked());
  edAfter->setEnabled(!cbAllItems->isChecked());
}

// The pointer refers into plan_ and is valid only until RebuildPlan next changes the vector. Null
// means that no such row was planned.
TImportPlanRow* TFmImportPriorVersion::PlanRow(const std::string& text) {
  for (TImportPlanRow& row : plan_)
    if (row.Item == text) return &row;
  return nullptr;
}

void TFmImportPriorVersion::BeginImport() {
  if (!import_) return;
  if (foundation::ServerMessageDlg(
          "Once the import process is started, it cannot be interrupted.\r\rDo you want to start the import now ?",
          foundation::mtConfirmation, {foundation::mbYes, foundation::mbNo}, this) != foundation::mrYes)
    return;
  {
    // The block ends the guard before UpdateControls is called. With running_ still set, that call
    // would leave Begin Import disabled.
    TButtonsBack back(btnBegin, btnClose, running_);
    RunImport();
  }
  UpdateControls();
}

// Takes the settings first, then the data items in list order, and redraws the plan after each so
// the operator can follow the run.
void TFmImportPriorVersion::RunImport() {
  import_->ImportAll = cbAllItems->isChecked();
  const QDate d = edAfter->date();
  import_->ImportAfter = platform::EncodeDate(d.year(), d.month(), d.day());
  lblProgress->setVisible(true);
  ProgressBar->setVisible(true);
  if (import_->PriorVersionFound && ItemTicked(kSettings)) {
    if (TImportPlanRow* settings = PlanRow(kSettingsRow)) {
      // Read in binary so that line ends reach the settings steps unchanged. A file that cannot be
      // opened gives an empty text.
      std::ifstream in(import_->PriorIniFile, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      TPriorSettingsImport steps(*import_, *settings, text.str());
      struct TShowAfter {
        TFmImportPriorVersion* form;
        // Redraws the plan however Run ends, an exception included. show is declared after steps
        // and so is destroyed before it.
        ~TShowAfter() { form->ShowPlan(); }
      } show{this};
      steps.Run();
    }
  }
  for (int i = kFirstDataItem; i < kArchives; ++i) {
    TImportPlanRow* row = PlanRow(kItemTexts[i]);
    // Items that were not ticked when the plan was built have no row and are passed over.
    if (row == nullptr) continue;
    import_->ImportDataItem(*row, ItemTicked(i));
    ShowPlan();
  }
  ProgressBar->setValue(0);
  foundation::ServerMessageDlg("Import of the selected items is complete", foundation::mtInformation,
                               {foundation::mbOK}, this);
}

bool ImportPriorVersion(QWidget* parent) {
  TFmImportPriorVersion form(parent);
  form.exec();
  // The answer comes from the import object, not from the dialog result, since Close ends the
  // dialog with reject in either case.
  return form.DataImported();
}

}  // namespace ov::datastore::ui
