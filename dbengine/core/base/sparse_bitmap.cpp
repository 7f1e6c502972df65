// Sparse bitmap tree.
//
// Every node keeps a 256-bit TOVDBBitmap: in a leaf (level 3) the members, in
// an inner node the children that are not empty. Invariant: an inner node's
// bit c is set exactly when child c exists and holds a member. Numbers are
// local to a node (1..its span); a child c of span S covers the node's local
// numbers (c-1)*S+1 .. c*S. A local 0 means "from the start" going forward
// and "from the end" going backward.
#include "dbengine/core/base/sparse_bitmap.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "dbengine/core/base/bitmap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Freed node slots stay inside the store's blocks instead of going back to the heap, so the
// address sanitizer has to be told by hand which bytes are off limits.
#define OV_SPARSE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OV_SPARSE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OV_SPARSE_POISON(p, n) ((void)(p), (void)(n))
#define OV_SPARSE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ov::dbengine {

class TOVDBSparseBitmapStore;
class TOVDBSparseBitmapNode;

// Gives a child node back to the store it came from.
struct TOVDBSparseBitmapNodeDeleter {
  void operator()(TOVDBSparseBitmapNode* node) const noexcept;
};
using TOVDBSparseBitmapNodePtr = std::unique_ptr<TOVDBSparseBitmapNode, TOVDBSparseBitmapNodeDeleter>;

// One node of a four-level tree, levels 0 to 3. Each level splits its range 256 ways, so the root
// spans 256^4 = 2^32 numbers, more than the positive int32_t range. Operations descend by turning
// a number into a child and a local number, and translate results back on the way up; those that
// can empty a node report it, so that the parent drops the child and clears its bit.
class TOVDBSparseBitmapNode : public TOVDBBaseObject {
 public:
  static constexpr int32_t kBits = 256;
  static constexpr int32_t kLeafLevel = 3;

  TOVDBSparseBitmapNode(TOVDBSparseBitmapStore* store, int32_t level, bool freeEmptyNodes)
      : level_(level), store_(store), freeEmptyNodes_(freeEmptyNodes) {
    members_.SetSize(kBits);
  }

  TOVDBSparseBitmapStore* Store() const { return store_; }

  void Include(int64_t n);
  // The node of a level below this one that holds n, made if missing, its
  // first number - 1 in base; the path to it is marked, so the caller must
  // include a member under it.
  TOVDBSparseBitmapNode* NodeFor(int64_t n, int32_t level, int64_t& base);
  // The leaf forms take a local number, 1..256; the caller has already subtracted the base that
  // NodeFor or FindLeaf gave.
  void IncludeInLeaf(int32_t n) { members_.Include(n); }
  void IncludeWordInLeaf(int32_t word, uint32_t bits) { members_.IncludeWord(word, bits); }
  // The leaf that holds n, or null; its first number - 1 in base.
  const TOVDBSparseBitmapNode* FindLeaf(int64_t n, int64_t& base) const;
  // FindNext within a leaf.
  bool FindNextInLeaf(int32_t& n) const { return members_.FindNextSet(n); }
  bool IsSetInLeaf(int32_t n) const { return members_.IsSet(n); }
  bool FindNextClearInLeaf(int32_t& n) const { return members_.FindNextClear(n); }
  bool Exclude(int64_t n);
  int32_t Count() const;
  bool Empty() const { return !HasMembers(); }
  bool FindNext(int64_t& n) const;
  bool FindPrior(int64_t& n) const;
  bool SkipForward(int64_t& n, int32_t& passed, int32_t target) const;
  bool SkipBackward(int64_t& n, int32_t& passed, int32_t target) const;
  bool IntersectWith(const TOVDBSparseBitmapNode& other, int64_t limit);
  bool UnionWith(const TOVDBSparseBitmapNode& other, int64_t limit);
  bool Invert(int64_t limit);
  bool IncludeAll(int64_t limit);
  bool Trim(int64_t limit);
  void Clear();
  void Assign(const TOVDBSparseBitmapNode& other);
  int32_t NodeCount() const;

 private:
  struct Place {
    int32_t child;  // 1..256
    int64_t local;  // 0..child span
  };

  bool IsLeaf() const { return level_ >= kLeafLevel; }
  // Numbers one child covers: 16,777,216 at the root, 65,536, then 256.
  int ChildShift() const { return 8 * (3 - level_); }
  int64_t ChildSpan() const { return int64_t{1} << ChildShift(); }
  Place Locate(int64_t n) const;
  // For a backward search 0 stands for the end, so it starts in child 256 and hands the 0 on,
  // which makes the child start at its own end as well.
  Place LocateBackward(int64_t n) const { return n == 0 ? Place{kBits, 0} : Locate(n); }
  // Child b and its local limit for a limit of the node (b 0 for limit 0).
  Place LocateLimit(int64_t limit) const;
  // The inverse of Locate: at the root, child 2 with local 5 is 1 * 16,777,216 + 5 = 16,777,221.
  int64_t Outer(int32_t child, int64_t local) const { return (child - 1) * ChildSpan() + local; }

  // The vector is only as long as the highest child needed so far, so a number beyond it means a
  // child that was never made.
  TOVDBSparseBitmapNode* Child(int32_t c) const {
    return c < static_cast<int32_t>(children_.size()) ? children_[c].get() : nullptr;
  }
  // The bit decides, not the pointer: without freeEmptyNodes_, an emptied child stays allocated
  // with its bit cleared.
  const TOVDBSparseBitmapNode* ChildIfSet(int32_t c) const { return members_.IsSet(c) ? Child(c) : nullptr; }
  TOVDBSparseBitmapNode* EnsureChild(int32_t c);
  void RemoveChild(int32_t c);
  void RemoveChildrenAbove(int32_t b);
  void ClearLeafAbove(int32_t l);
  bool HasMembers() const {
    int32_t c = 0;
    return members_.FindNextSet(c);
  }

  int32_t level_;
  TOVDBBitmap members_;
  TOVDBSparseBitmapStore* store_;  // where this node's children come from
  bool freeEmptyNodes_;
  std::vector<TOVDBSparseBitmapNodePtr> children_;  // by child number; 0 unused
  // An upper bound for loops over stored children. RemoveChild does not lower it, so slots below
  // it may be null; Clear sets it back to 0.
  int32_t childSlots_ = 0;  // one more than the highest child stored
};

// Node memory of one set: slots taken from blocks of growing size, freed
// slots kept on a list for the next node. Blocks are released with the store.
class TOVDBSparseBitmapStore {
 public:
  TOVDBSparseBitmapStore() = default;
  TOVDBSparseBitmapStore(const TOVDBSparseBitmapStore&) = delete;
  TOVDBSparseBitmapStore& operator=(const TOVDBSparseBitmapStore&) = delete;

  // Builds the node in place in a slot of this store. The node remembers the store, both to make
  // its own children and to find its way back when its pointer is reset.
  TOVDBSparseBitmapNodePtr Make(int32_t level, bool freeEmptyNodes) {
    void* slot = Take();
    return TOVDBSparseBitmapNodePtr(new (slot) TOVDBSparseBitmapNode(this, level, freeEmptyNodes));
  }
  void Give(TOVDBSparseBitmapNode* node) noexcept {
    // The destructor has to finish before the link is written, since both use the same bytes. It
    // also resets the child pointers, so a whole subtree comes back through nested calls of Give.
    node->~TOVDBSparseBitmapNode();
    auto* slot = reinterpret_cast<Slot*>(node);
    slot->next = free_;
    free_ = slot;
    // A freed node stays unreadable under the address sanitizer, as if deleted.
    OV_SPARSE_POISON(slot->bytes + sizeof(Slot*), sizeof(Slot) - sizeof(Slot*));
  }

 private:
  // While a slot is free its first bytes hold the list link, so the free list needs no memory of
  // its own.
  union Slot {
    Slot* next;
    alignas(TOVDBSparseBitmapNode) std::byte bytes[sizeof(TOVDBSparseBitmapNode)];
  };
  // Blocks double from 16 slots (16, 32, 64 and so on) up to 512, so a small set stays small and a
  // large one makes few allocations.
  static constexpr size_t kFirstBlock = 16, kLargestBlock = 512;

  void* Take() {
    if (free_ != nullptr) {
      Slot* slot = free_;
      // The link can be read before the unpoisoning, because Give leaves the first pointer's worth
      // of bytes readable.
      free_ = slot->next;
      OV_SPARSE_UNPOISON(slot, sizeof(Slot));
      return slot;
    }
    // Also true on the very first call, when both are 0. Slots of earlier blocks are all handed
    // out by then, so only the last block needs a counter.
    if (used_ == blockSize_) {
      blockSize_ = blocks_.empty() ? kFirstBlock : std::min(blockSize_ * 2, kLargestBlock);
      // The vector holds pointers to the blocks, so its growth never moves a node; raw node
      // pointers such as lastLeaf rely on that.
      blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(blockSize_));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }

  std::vector<std::unique_ptr<Slot[]>> blocks_;
  size_t blockSize_ = 0, used_ = 0;  // of the last block
  Slot* free_ = nullptr;
};

// The node itself names its store, so the deleter carries no state. It is defined only here
// because it needs both classes complete.
void TOVDBSparseBitmapNodeDeleter::operator()(TOVDBSparseBitmapNode* node) const noexcept {
  node->Store()->Give(node);
}

// The store is declared first, so it outlives the root and every node below.
class TOVDBSparseBitmapTree {
 public:
  // The root is a member of the tree and does not come from the store, so it is never given back,
  // even when it is empty. Children are made with freeEmptyNodes true and are released once they
  // hold nothing.
  TOVDBSparseBitmapTree() : root(&store, 0, true) {}

  TOVDBSparseBitmapStore store;
  TOVDBSparseBitmapNode root;
  // The leaf of the last forward search or membership test, which answers
  // the next one within it; forgotten by every change that can free a node.
  const TOVDBSparseBitmapNode* lastLeaf = nullptr;
  // The number just before lastLeaf's first one, so the leaf covers lastBase + 1 to lastBase +
  // 256.
  int64_t lastBase = 0;
};

TOVDBSparseBitmapNode::Place TOVDBSparseBitmapNode::Locate(int64_t n) const {
  if (n <= 0) return {1, 0};
  const int shift = ChildShift();
  // Subtracting 1 first keeps a span's last number in its own child: with a span of 256, number
  // 256 gives child 1, local 256, and 257 gives child 2, local 1. A local number of 0 therefore
  // never comes from a positive n.
  const auto c = static_cast<int32_t>(((n - 1) >> shift) + 1);
  return {c, n - (int64_t{c - 1} << shift)};
}

TOVDBSparseBitmapNode::Place TOVDBSparseBitmapNode::LocateLimit(int64_t limit) const {
  // Child 0 lies below every real child, so a limit of 0 makes the callers' RemoveChildrenAbove
  // drop them all.
  if (limit <= 0) return {0, 0};
  return Locate(limit);
}

// Hands back an existing child with whatever it contains, or makes an empty one. The bit is not
// set here: the caller must set it once the child holds a member, or call RemoveChild.
TOVDBSparseBitmapNode* TOVDBSparseBitmapNode::EnsureChild(int32_t c) {
  assert(!IsLeaf() && c >= 1 && c <= kBits);
  if (c >= static_cast<int32_t>(children_.size())) children_.resize(static_cast<size_t>(RoundUpToMultiple(c + 1, 32)));
  if (!children_[c]) children_[c] = store_->Make(level_ + 1, freeEmptyNodes_);
  childSlots_ = std::max(childSlots_, c + 1);
  return children_[c].get();
}

// Releases the child, or only empties it when empty nodes are kept; the bit goes in both cases,
// which upholds the invariant that a set bit means a member below.
void TOVDBSparseBitmapNode::RemoveChild(int32_t c) {
  if (TOVDBSparseBitmapNode* child = Child(c)) {
    if (freeEmptyNodes_)
      children_[c].reset();
    else
      child->Clear();
  }
  members_.Exclude(c);
}

// Walks the stored children rather than the bits, so children kept without a bit are reached too.
void TOVDBSparseBitmapNode::RemoveChildrenAbove(int32_t b) {
  for (int32_t c = b + 1; c < childSlots_; ++c)
    if (Child(c) != nullptr) RemoveChild(c);
  int32_t c = b;
  while (members_.FindNextSet(c)) members_.Exclude(c);
}

void TOVDBSparseBitmapNode::ClearLeafAbove(int32_t l) {
  if (l >= kBits) return;
  members_.SetSize(l);  // clears the bits above l ...
  members_.SetSize(kBits);  // ... and the words that come back are zero
}

void TOVDBSparseBitmapNode::Include(int64_t n) {
  int64_t base = 0;
  NodeFor(n, kLeafLevel, base)->IncludeInLeaf(static_cast<int32_t>(n - base));
}

// Descends from this node, adding up the numbers skipped at each level. From the root, 65,537 goes
// to child 1 (base 0), then child 2 (base 65,536), then child 1, and is number 1 of the leaf
// found. When called on a lower node, n and base both count from that node's start.
TOVDBSparseBitmapNode* TOVDBSparseBitmapNode::NodeFor(int64_t n, int32_t level, int64_t& base) {
  TOVDBSparseBitmapNode* node = this;
  base = 0;
  while (node->level_ < level) {
    const Place p = node->Locate(n);
    base += node->Outer(p.child, 0);
    node->members_.Include(p.child);
    node = node->EnsureChild(p.child);
    n = p.local;
  }
  return node;
}

const TOVDBSparseBitmapNode* TOVDBSparseBitmapNode::FindLeaf(int64_t n, int64_t& base) const {
  const TOVDBSparseBitmapNode* node = this;
  base = 0;
  while (node != nullptr && !node->IsLeaf()) {
    const Place p = node->Locate(n);
    base += node->Outer(p.child, 0);
    // A clear bit ends the walk with null, and base is then only part of a sum. A leaf that is
    // found holds some member, though not necessarily n.
    node = node->ChildIfSet(p.child);
    n = p.local;
  }
  return node;
}

// Returns whether this node is empty afterwards, which tells the parent to remove it, so one call
// can free a whole path from the leaf up. At the root, true means that the set has just lost its
// last member.
bool TOVDBSparseBitmapNode::Exclude(int64_t n) {
  if (IsLeaf()) {
    members_.Exclude(static_cast<int32_t>(n));
    return !HasMembers();
  }
  const Place p = Locate(n);
  // Nothing lies under this child, so nothing changes. False is right for the parent: the parent's
  // own bit says this node holds members elsewhere.
  if (!members_.IsSet(p.child)) return false;
  if (!Child(p.child)->Exclude(p.local)) return false;
  RemoveChild(p.child);
  return !HasMembers();
}

int32_t TOVDBSparseBitmapNode::Count() const {
  if (IsLeaf()) return members_.Count();
  int32_t count = 0;
  for (int32_t c = 0; members_.FindNextSet(c);) count += Child(c)->Count();
  return count;
}

// Looks for a member strictly above n, first in the child that n falls in and then in the next
// child marked as non-empty. Only that first child can come up without a result; a later one is
// searched from 0 and holds a member by the invariant. After 256, for example, child 1 of a
// level-2 node has nothing left and the search goes on at the start of the next marked child.
bool TOVDBSparseBitmapNode::FindNext(int64_t& n) const {
  if (IsLeaf()) {
    auto k = static_cast<int32_t>(n);
    if (!members_.FindNextSet(k)) return false;
    n = k;
    return true;
  }
  auto [c, m] = Locate(n);
  for (;;) {
    if (const TOVDBSparseBitmapNode* child = ChildIfSet(c)) {
      int64_t local = m;
      if (child->FindNext(local)) {
        n = Outer(c, local);
        return true;
      }
    }
    if (!members_.FindNextSet(c)) return false;
    m = 0;
  }
}

bool TOVDBSparseBitmapNode::FindPrior(int64_t& n) const {
  if (IsLeaf()) {
    // The search excludes its starting number, so the end is 257, one past the last bit; starting
    // at 256 would miss member 256.
    auto k = static_cast<int32_t>(n == 0 ? kBits + 1 : n);
    if (!members_.FindPriorSet(k)) return false;
    n = k;
    return true;
  }
  auto [c, m] = LocateBackward(n);
  for (;;) {
    if (const TOVDBSparseBitmapNode* child = ChildIfSet(c)) {
      int64_t local = m;
      if (child->FindPrior(local)) {
        n = Outer(c, local);
        return true;
      }
    }
    if (!members_.FindPriorSet(c)) return false;
    m = 0;
  }
}

// Passed runs on across children and levels, so target is the total to reach and is handed down
// unchanged.
bool TOVDBSparseBitmapNode::SkipForward(int64_t& n, int32_t& passed, int32_t target) const {
  if (IsLeaf()) {
    auto k = static_cast<int32_t>(n);
    const bool any = members_.SkipForward(k, passed, target);
    n = k;
    return any && passed == target;
  }
  auto [c, m] = Locate(n);
  for (;;) {
    if (const TOVDBSparseBitmapNode* child = ChildIfSet(c)) {
      int64_t local = m;
      const int32_t before = passed;
      const bool reached = child->SkipForward(local, passed, target);
      // A child that counted nothing may leave local at its starting point; translating that would
      // move n off the last member counted.
      if (passed != before) n = Outer(c, local);
      if (reached && passed == target) return true;
    }
    if (!members_.FindNextSet(c)) return false;
    m = 0;
  }
}

// Steps down over members until passed reaches target, leaving n on the last one counted. With
// members 3, 300 and 700, starting at 700 with passed 0 and target 2, it counts 300 and 3 and
// returns true with n 3. With target 3 it returns false, with n still 3 and passed 2.
bool TOVDBSparseBitmapNode::SkipBackward(int64_t& n, int32_t& passed, int32_t target) const {
  if (IsLeaf()) {
    auto k = static_cast<int32_t>(n == 0 ? kBits + 1 : n);
    while (members_.FindPriorSet(k)) {
      n = k;
      if (++passed == target) return true;
    }
    return false;
  }
  auto [c, m] = LocateBackward(n);
  for (;;) {
    if (const TOVDBSparseBitmapNode* child = ChildIfSet(c)) {
      int64_t local = m;
      const int32_t before = passed;
      const bool reached = child->SkipBackward(local, passed, target);
      if (passed != before) n = Outer(c, local);
      if (reached && passed == target) return true;
    }
    if (!members_.FindPriorSet(c)) return false;
    m = 0;
  }
}

// Keeps the common members up to limit and returns whether any are left. Children below the
// boundary child b get their full span as limit, b gets the rest l, and those above are removed. A
// limit of 65,700 becomes child 1 with 65,700 at the root, child 2 with 164 one level down, and
// 164 in the leaf.
bool TOVDBSparseBitmapNode::IntersectWith(const TOVDBSparseBitmapNode& other, int64_t limit) {
  const auto [b, l] = LocateLimit(limit);
  if (IsLeaf()) {
    members_.AndWith(other.members_);
    ClearLeafAbove(static_cast<int32_t>(limit));
    return HasMembers();
  }
  // The search goes on above c, so RemoveChild may clear bit c during the loop.
  for (int32_t c = 0; members_.FindNextSet(c) && c <= b;) {
    const TOVDBSparseBitmapNode* theirs = other.ChildIfSet(c);
    if (theirs == nullptr || !Child(c)->IntersectWith(*theirs, c < b ? ChildSpan() : l)) RemoveChild(c);
  }
  RemoveChildrenAbove(b);
  return HasMembers();
}

bool TOVDBSparseBitmapNode::UnionWith(const TOVDBSparseBitmapNode& other, int64_t limit) {
  const auto [b, l] = LocateLimit(limit);
  if (IsLeaf()) {
    members_.OrWith(other.members_);
    ClearLeafAbove(static_cast<int32_t>(limit));
    return HasMembers();
  }
  for (int32_t c = 0; other.members_.FindNextSet(c) && c <= b;) {
    const TOVDBSparseBitmapNode* theirs = other.Child(c);
    // The child is made before it is known whether anything of the other's lies within the limit.
    // If the result is empty, RemoveChild takes the new child away again.
    if (EnsureChild(c)->UnionWith(*theirs, c < b ? ChildSpan() : l))
      members_.Include(c);
    else
      RemoveChild(c);
  }
  // A boundary child that only this set has keeps nothing above the limit either.
  if (b >= 1 && other.ChildIfSet(b) == nullptr && members_.IsSet(b) && !Child(b)->Trim(l)) RemoveChild(b);
  RemoveChildrenAbove(b);
  return HasMembers();
}

// Flips membership of 1..limit and drops everything above. Missing children have to be made, as
// their whole range becomes members, so the cost follows the limit and not the number of members.
// With 1..256 set and a limit of 300, the first leaf turns empty and is removed, and the second
// gets limit 44, giving 257..300.
bool TOVDBSparseBitmapNode::Invert(int64_t limit) {
  const auto [b, l] = LocateLimit(limit);
  if (IsLeaf()) {
    const auto bits = static_cast<int32_t>(limit);
    // Cutting the bitmap to the limit first keeps the inversion from setting bits beyond it; the
    // later SetSize brings those back as zeros.
    members_.SetSize(bits);
    members_.Invert();
    members_.SetSize(kBits);
    return HasMembers();
  }
  for (int32_t c = 1; c <= b; ++c) {
    if (EnsureChild(c)->Invert(c < b ? ChildSpan() : l))
      members_.Include(c);
    else
      RemoveChild(c);
  }
  RemoveChildrenAbove(b);
  return HasMembers();
}

bool TOVDBSparseBitmapNode::IncludeAll(int64_t limit) {
  const auto [b, l] = LocateLimit(limit);
  if (IsLeaf()) {
    members_.SetSize(static_cast<int32_t>(limit));
    members_.SetAll();
    members_.SetSize(kBits);
    return HasMembers();
  }
  for (int32_t c = 1; c <= b; ++c) {
    // The result needs no test, unlike in Invert: every child up to b gets a limit of at least 1
    // and so ends up with a member.
    EnsureChild(c)->IncludeAll(c < b ? ChildSpan() : l);
    members_.Include(c);
  }
  RemoveChildrenAbove(b);
  return HasMembers();
}

// Only the boundary child is entered, since lower children lie wholly within the limit; the
// descent is a single path.
bool TOVDBSparseBitmapNode::Trim(int64_t limit) {
  const auto [b, l] = LocateLimit(limit);
  if (IsLeaf()) {
    ClearLeafAbove(static_cast<int32_t>(limit));
    return HasMembers();
  }
  if (b >= 1 && members_.IsSet(b) && !Child(b)->Trim(l)) RemoveChild(b);
  RemoveChildrenAbove(b);
  return HasMembers();
}

// Freed nodes go on the store's free list and its blocks stay allocated, so filling the set again
// reuses that memory.
void TOVDBSparseBitmapNode::Clear() {
  for (auto& child : children_) child.reset();
  childSlots_ = 0;
  members_.ClearAll();
}

void TOVDBSparseBitmapNode::Assign(const TOVDBSparseBitmapNode& other) {
  if (&other == this) return;
  level_ = other.level_;
  members_.Assign(other.members_);
  if (IsLeaf()) return;
  // Children the other set lacks must go, not just lose their bit: EnsureChild would later hand
  // such a leftover back with its old members. Children that both sets have are kept and
  // overwritten, which saves remaking them.
  for (int32_t c = 1; c < childSlots_; ++c)
    if (Child(c) != nullptr && other.ChildIfSet(c) == nullptr) children_[c].reset();
  for (int32_t c = 0; other.members_.FindNextSet(c);) EnsureChild(c)->Assign(*other.Child(c));
}

int32_t TOVDBSparseBitmapNode::NodeCount() const {
  int32_t count = 1;
  for (const auto& child : children_)
    if (child) count += child->NodeCount();
  return count;
}

TOVDBSparseBitmap::TOVDBSparseBitmap() : tree_(std::make_unique<TOVDBSparseBitmapTree>()) {}

// Defined here, where the tree type is complete, as unique_ptr requires for deleting it.
TOVDBSparseBitmap::~TOVDBSparseBitmap() = default;

bool TOVDBSparseBitmap::IsSet(int32_t n) const {
  if (n <= 0) return false;
  // The tree is reached through a pointer, so even const searches update the remembered leaf. Two
  // readers at once therefore share changing state.
  TOVDBSparseBitmapTree& t = *tree_;
  if (t.lastLeaf != nullptr && n > t.lastBase && n - t.lastBase <= TOVDBSparseBitmapNode::kBits)
    return t.lastLeaf->IsSetInLeaf(static_cast<int32_t>(n - t.lastBase));
  int64_t base = 0;
  const TOVDBSparseBitmapNode* leaf = t.root.FindLeaf(n, base);
  if (leaf == nullptr) return false;
  t.lastLeaf = leaf;
  t.lastBase = base;
  return leaf->IsSetInLeaf(static_cast<int32_t>(n - base));
}

void TOVDBSparseBitmap::Include(int32_t n) {
  // The remembered leaf can stay: adding frees no node, and a new bit in that leaf is seen at
  // once.
  if (n > 0) tree_->root.Include(n);
}

// Same result as Include for each number, but the last leaf and its parent are kept, so
// neighbouring numbers skip the descent. Any order works; jumping about only costs more descents.
// For 257, 258 and 300 the leaf's base is 256: the first two gather bits 0 and 1 of word 0, and
// 300 becomes k 43, which is word 1, bit 11.
void TOVDBSparseBitmap::IncludeMany(const int32_t* numbers, size_t count) {
  constexpr int64_t kLeafSpan = TOVDBSparseBitmapNode::kBits, kBlockSpan = kLeafSpan * kLeafSpan;
  constexpr int32_t kLeafLevel = TOVDBSparseBitmapNode::kLeafLevel;
  // The last leaf and the level-2 node above it.
  TOVDBSparseBitmapNode *leaf = nullptr, *block = nullptr;
  int64_t base = 0, blockBase = 0;
  // The bits of one word of the leaf, gathered in a register: a run of close
  // numbers is stored once a word instead of once a number.
  int32_t word = -1;
  uint32_t bits = 0;
  const auto store = [&] {
    if (bits != 0) leaf->IncludeWordInLeaf(word, bits);
    bits = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const int64_t n = numbers[i];
    if (n <= 0) continue;
    if (leaf == nullptr || n <= base || n > base + kLeafSpan) {
      // Must come before leaf changes, as the gathered bits belong to the old one. On the first
      // number there are no bits yet, so the null leaf is not touched.
      store();
      if (block == nullptr || n <= blockBase || n > blockBase + kBlockSpan)
        block = tree_->root.NodeFor(n, kLeafLevel - 1, blockBase);
      leaf = block->NodeFor(n - blockBase, kLeafLevel, base);
      // NodeFor counted from the block's start; adding blockBase makes base count from the start
      // of the set, as the range test above expects.
      base += blockBase;
    }
    const auto k = static_cast<int32_t>(n - base - 1);
    if (k >> 5 != word) {
      store();
      word = k >> 5;
    }
    bits |= uint32_t{1} << (k & 31);
  }
  // The last word has had no following number to push it out.
  store();
}

bool TOVDBSparseBitmap::Exclude(int32_t n) {
  // The leaf may be freed below, and a remembered pointer to it would then dangle.
  tree_->lastLeaf = nullptr;
  return n > 0 && tree_->root.Exclude(n);
}

int32_t TOVDBSparseBitmap::Count() const { return tree_->root.Count(); }

bool TOVDBSparseBitmap::Empty() const { return tree_->root.Empty(); }

bool TOVDBSparseBitmap::FindNext(int32_t& n) const {
  if (n >= Size) return false;
  TOVDBSparseBitmapTree& t = *tree_;
  const int64_t from = std::max(n, 0);
  // The start may equal lastBase, meaning before the leaf's first number, but not lastBase + 256,
  // after which the leaf has nothing. A hit is the true next member because a leaf covers an
  // unbroken range; a miss falls back to the root.
  if (t.lastLeaf != nullptr && from >= t.lastBase && from - t.lastBase < TOVDBSparseBitmapNode::kBits) {
    auto k = static_cast<int32_t>(from - t.lastBase);
    if (t.lastLeaf->FindNextInLeaf(k)) {
      n = static_cast<int32_t>(t.lastBase + k);
      return true;
    }
  }
  int64_t local = from;
  if (!t.root.FindNext(local)) return false;
  n = static_cast<int32_t>(local);
  t.lastLeaf = t.root.FindLeaf(local, t.lastBase);
  return true;
}

bool TOVDBSparseBitmap::FindPrior(int32_t& n) const {
  // Also keeps 0 from reaching the root, where it would mean the end. To search from the end, a
  // caller passes a number above the last member.
  if (n <= 0) return false;
  int64_t local = n;
  if (!tree_->root.FindPrior(local)) return false;
  n = static_cast<int32_t>(local);
  return true;
}

bool TOVDBSparseBitmap::SkipForward(int32_t& n, int32_t& passed, int32_t target) const {
  if (n >= Size) return false;
  int64_t local = std::max(n, 0);
  const int32_t before = passed;
  const bool reached = tree_->root.SkipForward(local, passed, target);
  if (passed != before) n = static_cast<int32_t>(local);
  return reached;
}

bool TOVDBSparseBitmap::SkipBackward(int32_t& n, int32_t& passed, int32_t target) const {
  if (n <= 0) return false;
  int64_t local = n;
  const int32_t before = passed;
  const bool reached = tree_->root.SkipBackward(local, passed, target);
  if (passed != before) n = static_cast<int32_t>(local);
  return reached;
}

// Measures the stretch from n on, counting n itself and the holes it bridges, up to limit. With
// members 5, 6, 7, 10 and 11, n 5 and a large enough Size and limit, a maxGap of 0 gives 3; a
// maxGap of 2 accepts the hole 8, 9 and gives 7, for 5 to 11.
int32_t TOVDBSparseBitmap::SpanAhead(int32_t n, int32_t limit, int32_t maxGap) const {
  int32_t count = 1, last = n;
  // The leaf of the last member found, searched first.
  const TOVDBSparseBitmapNode* leaf = nullptr;
  int64_t base = 0;
  while (count < limit) {
    if (last >= Size) break;
    // Meaningful only with a leaf; the range test below rejects a position at or past the leaf's
    // last number.
    auto local = static_cast<int32_t>(last - base);
    int32_t next = last;
    if (leaf != nullptr && local >= 0 && local < TOVDBSparseBitmapNode::kBits && leaf->FindNextInLeaf(local)) {
      next = static_cast<int32_t>(base + local);
    } else {
      if (!FindNext(next)) break;
      leaf = tree_->root.FindLeaf(next, base);
      local = static_cast<int32_t>(next - base);
    }
    const int32_t gap = next - last - 1;
    if (gap > maxGap) break;
    // The members following next in its leaf come with it.
    int32_t end = local;
    if (leaf == nullptr)
      end = local + 1;
    else if (!leaf->FindNextClearInLeaf(end))
      end = TOVDBSparseBitmapNode::kBits + 1;
    // The value in end is the first local number that is not a member, or 257 when the run fills
    // the leaf to its end. A run going on in the next leaf is picked up by the next round with a
    // gap of 0.
    const auto runLast = static_cast<int32_t>(std::min<int64_t>(base + end - 1, Size));
    count += runLast - last;
    last = runLast;
  }
  // Runs are added whole, so count may have gone past limit.
  return std::min(count, limit);
}

bool TOVDBSparseBitmap::IntersectWith(const TOVDBSparseBitmap& other) {
  tree_->lastLeaf = nullptr;
  // A negative Size acts as 0, which leaves the set empty. The result is whether any member
  // remains.
  return tree_->root.IntersectWith(other.tree_->root, std::max(Size, 0));
}

bool TOVDBSparseBitmap::UnionWith(const TOVDBSparseBitmap& other) {
  tree_->lastLeaf = nullptr;
  return tree_->root.UnionWith(other.tree_->root, std::max(Size, 0));
}

bool TOVDBSparseBitmap::Invert() {
  tree_->lastLeaf = nullptr;
  return tree_->root.Invert(std::max(Size, 0));
}

void TOVDBSparseBitmap::IncludeAll() {
  tree_->lastLeaf = nullptr;
  tree_->root.IncludeAll(std::max(Size, 0));
}

void TOVDBSparseBitmap::Clear() {
  tree_->lastLeaf = nullptr;
  tree_->root.Clear();
}

void TOVDBSparseBitmap::Assign(const TOVDBSparseBitmap& other) {
  tree_->lastLeaf = nullptr;
  Size = other.Size;
  tree_->root.Assign(other.tree_->root);
}

// Exchanges only the tree pointers. Each remembered leaf lives in its tree and moves along with
// it, so it stays valid without being reset.
void TOVDBSparseBitmap::Swap(TOVDBSparseBitmap& other) noexcept {
  std::swap(Size, other.Size);
  tree_.swap(other.tree_);
}

// Includes the root, so an empty set gives 1.
int32_t TOVDBSparseBitmap::NodeCount() const { return tree_->root.NodeCount(); }

}  // namespace ov::dbengine
