/*
 * Helpers for the operator's windows: they move a form back onto the desktop, search the
 * navigation tree, start outside programs and edit the caller ID groups in a dialog. The tree and
 * rectangle functions only compute from their arguments, while RunApplet and ManageGrouping depend
 * on the installed windows to show something.
 */
#include "foundation/state/operator_routines.h"

#include <chrono>
#include <exception>

#include "foundation/settings/operator_windows.h"
#include "platform/process.h"

namespace ov::foundation {

TScreenRect KeepRectOnScreen(const TScreenRect& form, const TScreenRect& desktop) {
  TScreenRect r = form;
  const int w = form.Width, h = form.Height;
  const int cx = form.Left + w / 2, cy = form.Top + h / 2;
  // The first matching case wins, and each axis is handled by itself. On a desktop 1920 wide, an
  // 800 wide form at 2000 goes to 1120; one at 1600 has its centre at 2000 and moves left by half
  // its width, to 1200.
  if (form.Left >= desktop.Width)
    r.Left = desktop.Width - w;
  else if (form.Left <= desktop.Left)
    r.Left = desktop.Left;
  else if (cx > desktop.Width)
    r.Left = form.Left - w / 2;
  else if (cx < desktop.Left)
    r.Left = form.Left + w / 2;

  // On a desktop 1080 high, a 600 high form at 800 has its centre at 1100, so Top becomes 780 and
  // its upper half stays in view.
  if (form.Top > desktop.Height)
    r.Top = desktop.Height - h;
  else if (form.Top < desktop.Top)
    r.Top = desktop.Top + h / 2;
  else if (cy > desktop.Height)
    r.Top = desktop.Height - h / 2;
  else if (cy < desktop.Top)
    r.Top = desktop.Top + h / 2;
  return r;
}

namespace {
bool IsRootOf(const TNavNode& node, TDataFolderType folderType) {
  const TNavRecord* rec = node.NavRecord();
  return rec && rec->FolderType == folderType && rec->IsFolderRoot;
}
}  // namespace

const TNavNode* FindNavRootNode(const TNavTree& tree, TDataFolderType folderType) {
  for (int i = 0; i < tree.Count(); ++i) {
    const TNavNode* node = tree.Item(i);
    if (node && IsRootOf(*node, folderType)) return node;
  }
  return nullptr;
}

const TNavNode* FindNavNodeBelow(const TNavNode& node, TDataFolderType folderType) {
  for (int i = 0; i < node.ChildCount(); ++i) {
    const TNavNode* child = node.Child(i);
    // A child of another type is skipped with its whole subtree; the search only goes down through
    // nodes of the wanted type.
    if (!child || !child->NavRecord() || child->NavRecord()->FolderType != folderType) continue;
    if (child->NavRecord()->IsFolderRoot) return child;
    if (const TNavNode* found = FindNavNodeBelow(*child, folderType)) return found;
  }
  return nullptr;
}

std::string FolderPathBelowRoot(const TNavTree& tree, TDataFolderType folderType, std::string_view path) {
  std::string result(path);
  if (const TNavNode* root = FindNavRootNode(tree, folderType)) {
    const std::string rootPath = GetNodePath(*root);
    // If the root's path is "In", "In\A\B" becomes "\A\B" here, and the next step removes the
    // leading backslash. A path that does not start with the root's is kept.
    if (result.compare(0, rootPath.size(), rootPath) == 0) result.erase(0, rootPath.size());
  }
  if (!result.empty() && result[0] == '\\') result.erase(0, 1);
  return result;
}

int LockedFolderKindOfNode(TDataFolderType folderType) {
  switch (folderType) {
    case dftIn: return 0;
    case dftOut: return 1;
    case dftArchiveIn: return 2;
    case dftArchiveOut: return 3;
    default: return 4;
  }
}

void RunApplet(const std::string& program, const std::vector<std::string>& parameters, bool wait) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), parameters.begin(), parameters.end());
  try {
    const pid_t pid = platform::StartProcess(argv);
    // Each wait lasts at most an hour and is repeated until the process has ended; without `wait`
    // the loop stops at once.
    while (wait && platform::IsOwnProcess(pid) && !platform::WaitProcess(pid, std::chrono::hours(1))) {
    }
  } catch (const std::exception& e) {
    std::string joined;
    for (const std::string& p : parameters) joined += (joined.empty() ? "" : " ") + p;
    ServerMessageDlg("The Applet: " + joined + " could not be run.\r\rThe Error was: " + e.what(), mtWarning, {mbOK},
                     MainForm());
  }
}

void ManageGrouping(std::vector<TCSIDGroupRecord>& groups, QWidget* owner, bool incoming) {
  TOperatorWindows* windows = GetOperatorWindows();
  if (!windows || !OnWindowThread()) return;
  std::unique_ptr<TGroupDialog> dialog = windows->NewGroupDialog(owner);
  if (!dialog) return;
  dialog->SetIncoming(incoming);
  dialog->LoadGroups(groups);
  // Cancelling leaves before the groups are cleared, so the caller's list survives unchanged.
  if (dialog->ShowModal() == mrCancel) return;
  ClearGroupList(groups);
  for (const TGroupNodeData& node : dialog->GroupsInTreeOrder()) {
    // Groups are rebuilt from scratch in tree order; anything besides name, folder and numbers
    // starts as NewGroupRecord sets it.
    TCSIDGroupRecord group = NewGroupRecord();
    group.GroupName.Assign(node.GroupName);
    group.GroupFolder.Assign(node.GroupFolder);
    for (const std::string& number : node.Numbers) group.Numbers.Add(number);
    groups.push_back(std::move(group));
  }
}

}  // namespace ov::foundation
