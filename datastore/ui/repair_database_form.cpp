/*
 * Shows the database files as a tree of tick boxes and runs a repair pass, an optimize pass or
 * both over the ticked ones. The tree is filled from RepairTableTree at the first showing. Start
 * gathers the ticked files into files_, and RunPasses hands that list to a TDatabaseRepair whose
 * callbacks write to the log, the progress bar and the labels. The run takes place inside the
 * click handler, with Start and Close disabled until it ends.
 */
#include "datastore/ui/repair_database_form.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "datastore/ui/ui_text.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/ui/operator_routines.h"

namespace ov::datastore::ui {

namespace {

// Both roles are set on leaves only, in column 0. A group node has no data under kFileRole, which
// is how Collect tells it from a file.
constexpr int kFileRole = Qt::UserRole;
constexpr int kSecondFileRole = Qt::UserRole + 1;

constexpr const char* kNote =
    "Note: This operation requires that the fax server have *exclusive* access to all data files, this can only be "
    "guaranteed if all running instances of orvane fax client on your network are shut down for the duration of this "
    "operation.  PLEASE SHUT DOWN ALL ORVANE FAX CLIENTS NOW BEFORE PROCEEDING.";

// Walks the tree depth first and appends, so the list keeps the order shown and the caller has to
// clear it. With A ticked and paired with A2, B unticked and C ticked without a second file, the
// result is A, A2, C. A ticked group adds nothing itself; its leaves do.
void Collect(QTreeWidgetItem* node, std::vector<std::string>& files) {
  const QVariant file = node->data(0, kFileRole);
  if (file.isValid() && node->checkState(0) == Qt::Checked) {
    files.push_back(S(file.toString()));
    const QString second = node->data(0, kSecondFileRole).toString();
    if (!second.isEmpty()) files.push_back(S(second));
  }
  for (int i = 0; i < node->childCount(); ++i) Collect(node->child(i), files);
}

// Enables Start and Close again however the run ends.
struct TButtonsBack {
  QPushButton* start;
  QPushButton* close;
  TButtonsBack(QPushButton* s, QPushButton* c) : start(s), close(c) {
    start->setEnabled(false);
    close->setEnabled(false);
  }
  ~TButtonsBack() {
    start->setEnabled(true);
    close->setEnabled(true);
  }
  // A copy would enable the buttons when it was destroyed, while the run was still going on.
  TButtonsBack(const TButtonsBack&) = delete;
  TButtonsBack& operator=(const TButtonsBack&) = delete;
};

}  // namespace

// Every widget ends up with the dialog as its parent, so Qt deletes them with it and the
// destructor has nothing to do.
TFmRepairDatabase::TFmRepairDatabase(QWidget* parent, std::vector<TRepairArchive> archives)
    : QDialog(parent), archives_(std::move(archives)) {
  setWindowTitle("Repair / Optimize Database");
  auto* layout = new QVBoxLayout(this);
  auto* note = new QLabel(kNote, this);
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* panes = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("Database Files", this));
  TableTree = new QTreeWidget(this);
  TableTree->setHeaderHidden(true);
  left->addWidget(TableTree, 1);
  panes->addLayout(left, 1);
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel("Message Log", this));
  Log = new QPlainTextEdit(this);
  Log->setReadOnly(true);
  right->addWidget(Log, 1);
  panes->addLayout(right, 2);
  layout->addLayout(panes, 1);
  Label4 = new QLabel("Current Table:", this);
  layout->addWidget(Label4);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  layout->addWidget(ProgressBar1);
  auto* row = new QHBoxLayout;
  cbRepair = new QCheckBox("&Repair Database", this);
  // One box starts ticked, which matches Start being enabled from the beginning; cbRepairClick
  // keeps the two in step afterwards.
  cbRepair->setChecked(true);
  cbOptimize = new QCheckBox("&Optimize Database", this);
  row->addWidget(cbRepair);
  row->addWidget(cbOptimize);
  row->addStretch(1);
  btnStart = new QPushButton("Start", this);
  btnClose = new QPushButton("Close", this);
  row->addWidget(btnStart);
  row->addWidget(btnClose);
  layout->addLayout(row);
  StatusBar1 = new QStatusBar(this);
  layout->addWidget(StatusBar1);
  // The clicked signal comes from the operator only; a setChecked in code would not run the
  // handler, and Start would keep its old state.
  connect(cbRepair, &QCheckBox::clicked, this, [this] { cbRepairClick(); });
  connect(cbOptimize, &QCheckBox::clicked, this, [this] { cbRepairClick(); });
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
}

TFmRepairDatabase::~TFmRepairDatabase() = default;

void TFmRepairDatabase::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
  FormActivate();
}

void TFmRepairDatabase::FormActivate() {
  // Show events can come more than once. Filling the tree again would throw away the operator's
  // ticks and put back the defaults from the leaves.
  if (activated_) return;
  activated_ = true;
  TableTree->clear();
  for (const TRepairGroup& group : RepairTableTree(archives_)) {
    auto* parent = new QTreeWidgetItem({Q(group.Text)});
    // With auto-tristate the group's box follows its leaves: one of three ticked shows as partly
    // checked, and ticking the group ticks all three.
    parent->setFlags(parent->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    TableTree->addTopLevelItem(parent);
    for (const TRepairLeaf& leaf : group.Leaves) {
      auto* item = new QTreeWidgetItem({Q(leaf.Text)});
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setData(0, kFileRole, Q(leaf.File));
      item->setData(0, kSecondFileRole, Q(leaf.SecondFile));
      parent->addChild(item);
      item->setCheckState(0, leaf.Checked ? Qt::Checked : Qt::Unchecked);
    }
    parent->setExpanded(true);
  }
}

// Start needs at least one of the two passes chosen.
void TFmRepairDatabase::cbRepairClick() { btnStart->setEnabled(cbRepair->isChecked() || cbOptimize->isChecked()); }

void TFmRepairDatabase::QRepairProgress(int percent) {
  ProgressBar1->setValue(percent);
  // Draws the bar at once instead of waiting for the event loop, which the running click handler
  // holds up.
  ProgressBar1->repaint();
}

void TFmRepairDatabase::QRepairLog(const std::string& line) { Log->appendPlainText(Q(line)); }

void TFmRepairDatabase::btnStartClick() {
  // Lives until the function returns, so the buttons come back after the closing message has been
  // dismissed, and also on the early returns.
  TButtonsBack back(btnStart, btnClose);
  // The list is a member and Collect only appends, so without this a second run would take the
  // files of the first again.
  files_.clear();
  for (int i = 0; i < TableTree->topLevelItemCount(); ++i) Collect(TableTree->topLevelItem(i), files_);
  if (files_.empty()) {
    foundation::ServerMessageDlg("No Tables selected to repair or optimize", foundation::mtWarning,
                                 {foundation::mbOK}, this);
    return;
  }
  try {
    // Exceptions are caught here because Qt does not support letting them leave a handler. After
    // one, the bar and labels stay where the run stopped, and the "Finished" texts are not set.
    RunPasses();
  } catch (const std::exception& e) {
    // A failed optimisation ends the run.
    foundation::ServerMessageDlg(e.what(), foundation::mtError, {foundation::mbOK}, this);
    return;
  }
  ProgressBar1->setValue(0);
  Label4->setText("Current Table: Finished");
  StatusBar1->showMessage("Finished");
  const bool repair = cbRepair->isChecked(), optimize = cbOptimize->isChecked();
  const char* done = repair && optimize ? "Repair and Optimize Database Complete"
                     : repair           ? "Repair Database Complete"
                                        : "Optimize Database Complete";
  foundation::ServerMessageDlg(done, foundation::mtInformation, {foundation::mbOK}, this);
}

// Builds a new TDatabaseRepair for each run. The callbacks capture the dialog, which outlives this
// local object, and are set before the passes so that progress shows from the first table.
void TFmRepairDatabase::RunPasses() {
  TDatabaseRepair repair(archives_);
  repair.OnProgress = [this](int percent) { QRepairProgress(percent); };
  repair.OnLog = [this](const std::string& line) { QRepairLog(line); };
  repair.OnTable = [this](const std::string& status, const std::string& table) {
    StatusBar1->showMessage(Q(status));
    Label4->setText(Q("Current Table: " + table));
  };
  // Repair comes before optimize, and both get the same list. An exception from the repair pass
  // leaves the function, so the optimize pass is then not started.
  if (cbRepair->isChecked()) repair.RepairPass(files_);
  if (cbOptimize->isChecked()) repair.OptimizePass(files_);
}

}  // namespace ov::datastore::ui
