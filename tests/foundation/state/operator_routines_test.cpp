/*
 * Checks the operator-side helpers: placing a window on the desktop, finding nodes and folder
 * paths in the navigator tree, starting an applet and editing the fax groups. The navigator tests
 * build a small tree of their own. The window tests put FakeWindows behind SetOperatorWindows, so
 * a message box or dialog becomes recorded data. The fake dialog takes its answers from
 * FakeWindows and writes what it saw back there, since ManageGrouping frees the dialog before a
 * test can look at it.
 */
#include "foundation/state/operator_routines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/settings/operator_windows.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

// A left edge at or past the width puts the right side on it: 1000 - 300 = 700. If just the centre
// is past it, the form moves left by half its width: 900 + 150 = 1050, so 900 - 150 = 750. The
// vertical rules differ: a centre below the height gives 800 - 100 = 700, and a form above the
// desktop lands at -50 + 100 = 50. Halves round down, 301 to 150 and 201 to 100.
TEST(KeepRectOnScreen, TheFirstRuleOfEachDirectionApplies) {
  // A desktop whose width and height serve as its right and bottom bounds.
  const TScreenRect desk{-100, -50, 1000, 800};
  struct Case {
    const char* name;
    TScreenRect form;
    int left, top;
  } cases[] = {
      {"on the desktop", {200, 100, 300, 200}, 200, 100},
      {"left edge beyond the width", {1200, 100, 300, 200}, 700, 100},
      {"left edge at the width", {1000, 100, 300, 200}, 700, 100},
      {"left of the desktop", {-300, 100, 300, 200}, -100, 100},
      {"centre beyond the width", {900, 100, 301, 200}, 750, 100},
      {"top beyond the height", {200, 900, 300, 201}, 200, 599},
      {"above the desktop", {200, -300, 300, 201}, 200, 50},
      {"centre below the height", {200, 750, 300, 201}, 200, 700},
      {"both directions", {2000, 2000, 300, 200}, 700, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TScreenRect r = KeepRectOnScreen(c.form, desk);
    EXPECT_EQ(r.Left, c.left);
    EXPECT_EQ(r.Top, c.top);
    EXPECT_EQ(r.Width, c.form.Width);
    EXPECT_EQ(r.Height, c.form.Height);
  }
}

// ---- the navigator ---------------------------------------------------------------

class Node : public TNavNode {
 public:
  // The node enters itself in its parent's child list, so the parent must exist first and children
  // keep the order of creation. These links are plain pointers; the Tree owns the nodes.
  Node(std::string caption, Node* parent, std::optional<TNavRecord> record)
      : caption_(std::move(caption)), parent_(parent), record_(record) {
    if (parent) parent->children_.push_back(this);
  }
  std::string Caption() const override { return caption_; }
  const TreeNode* Parent() const override { return parent_; }
  // Points into the node itself; null for a node without a record, such as Notes.
  const TNavRecord* NavRecord() const override { return record_ ? &*record_ : nullptr; }
  int ChildCount() const override { return static_cast<int>(children_.size()); }
  const TNavNode* Child(int i) const override { return children_[static_cast<size_t>(i)]; }

 private:
  std::string caption_;
  Node* parent_;
  std::optional<TNavRecord> record_;
  std::vector<Node*> children_;
};

class Tree : public TNavTree {
 public:
  // Each node has its own allocation, so the returned pointer stays valid when nodes_ grows. An
  // item's index is its place in the order of the Add calls.
  Node* Add(std::string caption, Node* parent, std::optional<TNavRecord> record) {
    nodes_.push_back(std::make_unique<Node>(std::move(caption), parent, record));
    return nodes_.back().get();
  }
  int Count() const override { return static_cast<int>(nodes_.size()); }
  const TNavNode* Item(int i) const override { return nodes_[static_cast<size_t>(i)].get(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

class Navigator : public ::testing::Test {
 protected:
  // The calls follow the tree from top to bottom, as Item gives nodes in the order added; Archived
  // Faxes is thus Item(6). The flag in the record marks a root node of its type: Received is
  // dftArchiveIn but false, so the search goes on to Archive Inbox.
  void SetUp() override {
    Node* logs = tree_.Add("Local Fax Logs", nullptr, TNavRecord{dftNone, false});
    inbox_ = tree_.Add("Inbox (12)", logs, TNavRecord{dftIn, true});
    Node* customers = tree_.Add("Customers (3)", inbox_, TNavRecord{dftIn, false});
    tree_.Add("Europe", customers, TNavRecord{dftIn, false});
    tree_.Add("Outbox", logs, TNavRecord{dftOut, true});
    tree_.Add("Notes", logs, std::nullopt);
    Node* archives = tree_.Add("Archived Faxes", nullptr, TNavRecord{dftNone, false});
    Node* group = tree_.Add("Received", archives, TNavRecord{dftArchiveIn, false});
    archiveIn_ = tree_.Add("Archive Inbox", group, TNavRecord{dftArchiveIn, true});
    tree_.Add("Second Inbox", archives, TNavRecord{dftIn, true});
  }
  Tree tree_;
  Node* inbox_ = nullptr;
  Node* archiveIn_ = nullptr;
};

TEST_F(Navigator, RootNodesAndPathsBelowThem) {
  EXPECT_EQ(FindNavRootNode(tree_, dftIn), inbox_) << "the first in tree order";
  EXPECT_EQ(FindNavRootNode(tree_, dftArchiveIn), archiveIn_);
  EXPECT_EQ(FindNavRootNode(tree_, dftJobs), nullptr);

  EXPECT_EQ(FindNavNodeBelow(*tree_.Item(6), dftArchiveIn), archiveIn_) << "through a child of the same type";
  EXPECT_EQ(FindNavNodeBelow(*tree_.Item(6), dftIn)->Caption(), "Second Inbox");
  EXPECT_EQ(FindNavNodeBelow(*inbox_, dftIn), nullptr) << "only below the node";
  EXPECT_EQ(FindNavNodeBelow(*tree_.Item(0), dftArchiveIn), nullptr);

  // A path is matched against the root's captions without their counts, so Inbox fits "Inbox
  // (12)", and the matching front is cut off. The match is case-sensitive. Without a match, or
  // without a root node as for dftJobs, the path loses just a leading backslash.
  struct Case {
    TDataFolderType type;
    const char* path;
    const char* result;
  } cases[] = {
      {dftIn, "Local Fax Logs\\Inbox\\Customers\\Europe", "Customers\\Europe"},
      {dftIn, "Local Fax Logs\\Inbox", ""},
      {dftIn, "local fax logs\\inbox\\Customers", "local fax logs\\inbox\\Customers"},
      {dftIn, "\\Other\\Folder", "Other\\Folder"},
      {dftJobs, "\\Jobs\\A", "Jobs\\A"},
      {dftArchiveIn, "Archived Faxes\\Received\\Archive Inbox\\2024", "2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(FolderPathBelowRoot(tree_, c.type, c.path), c.result) << c.path;
}

TEST(LockedFolderKindOfNode, MapsTheFourFolderTypes) {
  EXPECT_EQ(LockedFolderKindOfNode(dftIn), 0);
  EXPECT_EQ(LockedFolderKindOfNode(dftOut), 1);
  EXPECT_EQ(LockedFolderKindOfNode(dftArchiveIn), 2);
  EXPECT_EQ(LockedFolderKindOfNode(dftArchiveOut), 3);
  EXPECT_EQ(LockedFolderKindOfNode(dftJobs), 4);
  EXPECT_EQ(LockedFolderKindOfNode(dftNone), 4);
}

// ---- windows behind the interface --------------------------------------------------

// Records the message boxes and stands in for the grouping dialog.
class FakeWindows : public TOperatorWindows {
 public:
  int ShowMessageBox(const MessageBoxRequest& r) override {
    boxes.push_back(r);
    return answer;
  }
  std::unique_ptr<TProgressView> NewProgressView(QWidget*) override { return nullptr; }
  std::unique_ptr<TGroupDialog> NewGroupDialog(QWidget* owner) override;

  std::vector<MessageBoxRequest> boxes;
  int answer = mrOk;
  int dialogResult = mrOk;
  std::vector<TGroupNodeData> dialogGroups;
  bool sawIncoming = false;
  std::vector<std::string> loadedNames;
  // False while a fake dialog exists, so true after a call means that the dialog was destroyed.
  bool dialogGone = true;
};

class FakeGroupDialog : public TGroupDialog {
 public:
  explicit FakeGroupDialog(FakeWindows& w) : w_(w) { w_.dialogGone = false; }
  ~FakeGroupDialog() override { w_.dialogGone = true; }
  void SetIncoming(bool incoming) override { w_.sawIncoming = incoming; }
  void LoadGroups(const std::vector<TCSIDGroupRecord>& groups) override {
    for (const auto& g : groups) w_.loadedNames.push_back(g.GroupName.str());
  }
  int ShowModal() override { return w_.dialogResult; }
  std::vector<TGroupNodeData> GroupsInTreeOrder() const override { return w_.dialogGroups; }

 private:
  FakeWindows& w_;
};

// Defined after FakeGroupDialog because make_unique needs the complete type.
std::unique_ptr<TGroupDialog> FakeWindows::NewGroupDialog(QWidget*) { return std::make_unique<FakeGroupDialog>(*this); }

class WithFakeWindows : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    SetOperatorWindows(&windows_);
  }
  void TearDown() override {
    SetOperatorWindows(nullptr);
    TempEnvTest::TearDown();
  }
  FakeWindows windows_;
};

TEST_F(WithFakeWindows, RunAppletStartsWithoutAShellOrShowsTheFailure) {
  // The name holds spaces and a semicolon, which a shell would split into several commands. A file
  // of exactly this name shows that it arrived as one argument, and the wait flag makes the check
  // right after the call valid.
  const std::string made = tmp_ / "made by touch; rm -rf x";
  RunApplet("touch", {made}, true);
  EXPECT_TRUE(std::filesystem::exists(made)) << "one argument, waited for";
  EXPECT_TRUE(windows_.boxes.empty());

  RunApplet(tmp_ / "no-such-applet", {"shell32.dll,Control_RunDLL", "modem.cpl,Modems"}, false);
  ASSERT_EQ(windows_.boxes.size(), 1u);
  const MessageBoxRequest& box = windows_.boxes[0];
  EXPECT_EQ(box.Caption, "Orvane Fax Server");
  EXPECT_EQ(box.Icon, MessageIcon::Warning);
  EXPECT_EQ(box.Buttons, MessageButtons::OK);
  // rfind with position 0 matches just at the start, so this tests for the prefix. The text names
  // the joined arguments, not the program.
  EXPECT_EQ(box.Text.rfind("The Applet: shell32.dll,Control_RunDLL modem.cpl,Modems could not be run.\r\r"
                           "The Error was: ",
                           0),
            0u)
      << box.Text;
  EXPECT_NE(box.Text.find("No such file or directory"), std::string::npos) << box.Text;
}

// Made anew for the cancelled run, since ManageGrouping rebuilds the list in place.
std::vector<TCSIDGroupRecord> TwoGroups() {
  std::vector<TCSIDGroupRecord> groups(2);
  groups[0].GroupName.Assign("Acme");
  groups[0].Numbers.Add("5551");
  groups[1].GroupName.Assign("Zeta");
  return groups;
}

TEST_F(WithFakeWindows, ManageGroupingRebuildsTheListUnlessCancelled) {
  // Numbers come back sorted and without duplicates, 9, 1, 9 becoming 1, 9, and a name of 300
  // characters is cut to 255.
  windows_.dialogGroups = {{"Beta", "/faxes/beta", {"9", "1", "9"}}, {std::string(300, 'n'), "/faxes/n", {}}};
  std::vector<TCSIDGroupRecord> groups = TwoGroups();
  ManageGrouping(groups, nullptr, true);
  EXPECT_TRUE(windows_.sawIncoming);
  EXPECT_EQ(windows_.loadedNames, (std::vector<std::string>{"Acme", "Zeta"}));
  EXPECT_TRUE(windows_.dialogGone) << "the dialog is freed";
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].GroupName.str(), "Beta");
  EXPECT_EQ(groups[0].GroupFolder.str(), "/faxes/beta");
  EXPECT_EQ(groups[0].Numbers.Items(), (StringList{"1", "9"}));
  EXPECT_EQ(groups[1].GroupName.str(), std::string(255, 'n'));

  // dialogGroups still holds Beta, so finding Acme shows that the dialog's groups are ignored on
  // cancel.
  windows_.dialogResult = mrCancel;
  groups = TwoGroups();
  ManageGrouping(groups, nullptr, false);
  EXPECT_FALSE(windows_.sawIncoming);
  ASSERT_EQ(groups.size(), 2u) << "cancelled: the list as it was";
  EXPECT_EQ(groups[0].GroupName.str(), "Acme");
  EXPECT_EQ(groups[0].Numbers.Items(), (StringList{"5551"}));
  EXPECT_TRUE(windows_.dialogGone);

  // The result goes back to mrOk so that the unchanged list comes from the lack of a dialog, not
  // from a cancel.
  SetOperatorWindows(nullptr);
  windows_.dialogResult = mrOk;
  ManageGrouping(groups, nullptr, true);
  EXPECT_EQ(groups[1].GroupName.str(), "Zeta") << "no dialog: nothing changes";
}

}  // namespace
}  // namespace ov::foundation
