// Routines that serve the operator's windows and need no widget: keeping a
// form on the desktop (as arithmetic on rectangles), the navigator's root
// nodes and folder paths, the locked-folder list of a folder type, starting
// an applet, and the storage-group dialog. The routines that work on widgets
// are in foundation/ui/operator_routines.h. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings_records.h"
#include "foundation/texts/definitions.h"
#include "foundation/utils/list_utils.h"

class QWidget;

namespace ov::foundation {

// ---- keeping a form on the desktop ------------------------------------------------

struct TScreenRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// The form's new left and top: moved back towards the virtual desktop when it
// lies beyond it, each direction by the first rule that applies (the
// desktop's width and height serve as its right and bottom bounds; halves
// are truncated).
TScreenRect KeepRectOnScreen(const TScreenRect& form, const TScreenRect& desktop);

// ---- the navigator --------------------------------------------------------------------

// A navigator node: a tree node with its record and its children.
class TNavNode : public TreeNode {
 public:
  // Null when the node carries no record.
  virtual const TNavRecord* NavRecord() const = 0;
  virtual int ChildCount() const = 0;
  virtual const TNavNode* Child(int index) const = 0;
};

// The navigator's nodes in tree order.
class TNavTree : public TreeView {
 public:
  const TNavNode* Item(int index) const override = 0;
};

// The first node, in tree order, that is the root of the folder type; null when none.
const TNavNode* FindNavRootNode(const TNavTree& tree, TDataFolderType folderType);
// The first root node of the folder type below `node`, searched depth first
// through the children of that type; null when none.
const TNavNode* FindNavNodeBelow(const TNavNode& node, TDataFolderType folderType);
// The path without the path of its folder type's root node in front (when it
// starts with it, case counting) and then without a leading "\".
std::string FolderPathBelowRoot(const TNavTree& tree, TDataFolderType folderType, std::string_view path);
// The index of the settings' locked-folder list of a folder type: dftIn 0,
// dftOut 1, dftArchiveIn 2, dftArchiveOut 3, any other 4 (none).
int LockedFolderKindOfNode(TDataFolderType folderType);

// ---- applets ----------------------------------------------------------------------------

// Starts the program with the arguments (no shell), waiting until it ends
// when asked. When it cannot be started, shows "The Applet: %s could not be
// run.\r\rThe Error was: %s" with the arguments and the error, as a warning
// owned by the main window.
void RunApplet(const std::string& program, const std::vector<std::string>& parameters, bool wait);

// ---- storage groups ------------------------------------------------------------------------

// Shows the grouping dialog for the direction's groups and, unless it was
// cancelled, rebuilds `groups` from the dialog's groups in tree order.
// Nothing happens without a grouping dialog. Saving is the caller's task.
void ManageGrouping(std::vector<TCSIDGroupRecord>& groups, QWidget* owner, bool incoming);

}  // namespace ov::foundation
