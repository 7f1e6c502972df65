/*
 * Checks helpers for text lists, trees and page images. The texts are single-byte, with umlauts
 * written as hex escapes, because folding works on bytes. Small in-memory classes implement the
 * tree, list and image interfaces, so the helpers run without any window or image file.
 */
#include "foundation/utils/list_utils.h"

#include <gtest/gtest.h>

#include <memory>

namespace ov::foundation {
namespace {

// Besides A to Z only the bytes C4, D6 and DC fold, to E4, F6 and FC. Any other accented letter
// has to match exactly even when case is ignored.
TEST(ListUtils, FoldingIsAsciiPlusThreeUmlauts) {
  EXPECT_EQ(FoldText("ABC \xC4\xD6\xDC \xC9"), "abc \xE4\xF6\xFC \xC9");  // É is not folded
  // The literal is split because a hex escape takes in all hex digits that follow, and the "e"
  // would become part of it.
  StringList l{"Stra\xDF" "e", "\xC4pfel"};
  EXPECT_EQ(ListIndexOf(l, "\xE4PFEL", true), 1);
  EXPECT_EQ(ListIndexOf(l, "\xE4PFEL", false), -1);
  EXPECT_TRUE(AddUnique(l, "new", true));
  EXPECT_FALSE(AddUnique(l, "NEW", true));
  EXPECT_TRUE(AddUnique(l, "NEW", false));
  // Two items at the start, then "new" and the case-sensitive "NEW"; the refused call must not
  // have added anything.
  EXPECT_EQ(l.size(), 4u);
}

// Items are compared place by place, the lengths have to agree, and a null list never equals an
// existing one.
TEST(ListUtils, SameLists) {
  StringList a{"A", "b"}, b{"a", "B"}, c{"A"};
  EXPECT_TRUE(SameLists(&a, &b, true));
  EXPECT_FALSE(SameLists(&a, &b, false));
  EXPECT_FALSE(SameLists(&a, &c, true));
  EXPECT_FALSE(SameLists(&a, nullptr, true));
  EXPECT_FALSE(SameLists(nullptr, &a, true));
}

// A count of zero or less means the whole list, not an empty result, and a count past the end is
// cut to the size: 5 and -1 both give "x,y,z".
TEST(ListUtils, Joins) {
  StringList three{"x", "y", "z"};
  struct {
    int n;
    const char* joined;
  } cases[] = {{5, "x,y,z"}, {3, "x,y,z"}, {2, "x,y"}, {0, "x,y,z"}, {-1, "x,y,z"}};
  for (auto c : cases) EXPECT_EQ(JoinFirstItems(three, c.n), c.joined) << c.n;
  EXPECT_EQ(JoinFirstItems({}, 2), "");
  // A quote character inside an item is doubled, so it's becomes 'it''s'.
  EXPECT_EQ(JoinQuotedItems({"it's", "b"}, '\''), "'it''s','b'");
  EXPECT_TRUE(TextInOpenArray("MODEM 0", {"Modem 1", "modem 0"}));
  EXPECT_FALSE(TextInOpenArray("Modem", {"Modem 1"}));
}

class Node : public TreeNode {
 public:
  Node(std::string caption, const Node* parent) : caption_(std::move(caption)), parent_(parent) {}
  std::string Caption() const override { return caption_; }
  const TreeNode* Parent() const override { return parent_; }

 private:
  std::string caption_;
  const Node* parent_;
};

// Owns the nodes through pointers, so the addresses that Add hands out stay valid when the vector
// grows. Child nodes keep such an address as their parent.
class View : public TreeView {
 public:
  const Node* Add(std::string caption, const Node* parent) {
    nodes_.push_back(std::make_unique<Node>(std::move(caption), parent));
    return nodes_.back().get();
  }
  int Count() const override { return static_cast<int>(nodes_.size()); }
  const TreeNode* Item(int i) const override { return nodes_[i].get(); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// A trailing count such as " (12)" is no part of the path, so a path still finds its node when the
// count changes. The second "Inbox" at the top level has the path "Inbox" and must not be mistaken
// for the one under "Folders".
TEST(ListUtils, NodePathsStripCountsAndAreFoundWithoutCase) {
  View view;
  const Node* folders = view.Add("Folders", nullptr);
  const Node* inbox = view.Add("Inbox (12)", folders);
  const Node* clients = view.Add("Clients", inbox);
  view.Add("Inbox", nullptr);
  EXPECT_EQ(GetNodePath(*inbox), "Folders\\Inbox");
  EXPECT_EQ(GetNodePath(*clients), "Folders\\Inbox\\Clients");
  EXPECT_EQ(GetNodePath(*folders), "Folders");
  EXPECT_EQ(FindNodeByPath(view, "folders\\INBOX"), inbox);
  EXPECT_EQ(FindNodeByPath(view, "Folders\\Outbox"), nullptr);
}

class Columns : public TreeList {
 public:
  int NodeCount() const override { return 2; }
  std::string NodeText(int node, int column) const override { return rows[node][column]; }
  std::string rows[2][2] = {{"1", "Smith"}, {"2", "\xC4gypten"}};
};

// The last argument makes the search case-sensitive. Only the given column is searched, so "Smith"
// is not found in column 0.
TEST(ListUtils, TreeListHasText) {
  Columns list;
  EXPECT_TRUE(TreeListHasText(list, "smith", 1, false));
  EXPECT_FALSE(TreeListHasText(list, "smith", 1, true));
  EXPECT_TRUE(TreeListHasText(list, "\xE4GYPTEN", 1, false));
  EXPECT_FALSE(TreeListHasText(list, "Smith", 0, false));
}

class Pages : public MultiPageImageView {
 public:
  int PageCount() const override { return 3; }
  int DpiX(int p) const override { return dpi[p][0]; }
  int DpiY(int p) const override { return dpi[p][1]; }
  void SetDpi(int p, int x, int y) override { dpi[p][0] = x, dpi[p][1] = y; }
  int dpi[3][2] = {{204, 196}, {200, 100}, {72, 72}};
};

TEST(ListUtils, CopyFirstPageDpi) {
  Pages pages;
  CopyFirstPageDpi(pages);
  // Starts at page 0 to show that the source page keeps its own 204 by 196 while the other two
  // take it over.
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(pages.DpiX(p), 204);
    EXPECT_EQ(pages.DpiY(p), 196);
  }
}

}  // namespace
}  // namespace ov::foundation
