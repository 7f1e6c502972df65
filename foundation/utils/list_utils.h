// Small routines over string lists, arrays of texts, tree views and image
// views that many subsystems share.
//
// "Folded" comparison replaces A-Z and the Windows-1252 capitals Ä, Ö, Ü
// (196, 214, 220) by their lower-case forms and leaves every other byte as it
// is. The tree and view routines work on the small interfaces below, which the
// operator screens implement over their widgets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

std::string FoldText(std::string_view text);

// Index of the first entry equal to `text`, else -1.
int ListIndexOf(const StringList& list, std::string_view text, bool ignoreCase);
bool ListContainsText(const StringList& list, std::string_view text, bool ignoreCase);
// Adds `text` unless the list holds it; true when it was added.
bool AddUnique(StringList& list, std::string_view text, bool ignoreCase);
// False when either list is missing or the counts differ; else true when
// entry i of both is equal for every i.
bool SameLists(const StringList* first, const StringList* second, bool ignoreCase);
// The first n entries joined with ","; all of them when n <= 0 or n >= count.
std::string JoinFirstItems(const StringList& list, int n);
// Every entry in `quote` (an inner quote doubled), joined with ",".
std::string JoinQuotedItems(const StringList& list, char quote);
// True when an entry equals `text` without regard to case.
bool TextInOpenArray(std::string_view text, const std::vector<std::string_view>& array);

// A node of a tree view.
class TreeNode {
 public:
  virtual ~TreeNode() = default;
  virtual std::string Caption() const = 0;
  virtual const TreeNode* Parent() const = 0;  // null for a top node
};

// The nodes of a tree view in the order of its items.
class TreeView {
 public:
  virtual ~TreeView() = default;
  virtual int Count() const = 0;
  virtual const TreeNode* Item(int index) const = 0;
};

// A tree list with columns; every node's column value taken as text.
class TreeList {
 public:
  virtual ~TreeList() = default;
  virtual int NodeCount() const = 0;
  virtual std::string NodeText(int node, int column) const = 0;
};

// A multi-page image view.
class MultiPageImageView {
 public:
  virtual ~MultiPageImageView() = default;
  virtual int PageCount() const = 0;
  virtual int DpiX(int page) const = 0;
  virtual int DpiY(int page) const = 0;
  virtual void SetDpi(int page, int dpiX, int dpiY) = 0;
};

// The captions of the node and its parents, top first, each without a
// trailing count in parentheses, joined with "\" (no trailing "\").
std::string GetNodePath(const TreeNode& node);
// The first node, in item order, whose path equals `path` without regard to case.
const TreeNode* FindNodeByPath(const TreeView& view, std::string_view path);
// True when some node's `column` equals `text` (folded unless caseSensitive).
bool TreeListHasText(const TreeList& list, std::string_view text, int column, bool caseSensitive);
// Gives every page the resolution of the first.
void CopyFirstPageDpi(MultiPageImageView& view);

}  // namespace ov::foundation
