// The cursor's index B-trees: key comparison, searches, stepping between
// keys, record numbers from subtree counts, ranges, and key inserts and
// deletes with page splits, merges and redistribution.
//
// Every index of a table is a tree of index pages (index_page.h). A leaf
// entry holds a key and its record number; a branch entry holds the lowest
// key of its child's subtree, the child page and, with key statistics, the
// number of keys below it. Pages of one level are linked in key order. The
// logical record number of a key is 1 plus, on every level of its descent,
// the keys before the chosen entry. At most 64 levels.
//
//   TOVDBIndexTree tree(source);           // source: the table's pages
//   tree.LoadActiveIndex(1);
//   tree.InsertIndexKey(key, recordNumber);
//   if (tree.FindKeyPosition(key, true, false)) ... tree.Position ...
//
// The tree belongs to one cursor and is used by one thread at a time, inside
// the cursor's read bracket or write lock. A walk holds fetched pages only
// while it runs; when a fetch reports that another session changed the
// table, the walk starts again from the root (index_page_source.h). Values
// read from pages are checked before use: a damaged tree raises 8965, never
// reads out of bounds, and never walks in circles.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/cursor_position.h"
#include "dbengine/cursor/index_page_source.h"

namespace ov::dbengine {

class TOVDBIndexTree {
 public:
  // The source outlives the tree.
  explicit TOVDBIndexTree(TOVDBIndexPageSource& source);
  ~TOVDBIndexTree();
  TOVDBIndexTree(const TOVDBIndexTree&) = delete;
  TOVDBIndexTree& operator=(const TOVDBIndexTree&) = delete;

  // Makes index N (0 to 31) active from its description, or physical order
  // (255); the range is switched off. Raises 8965 for a full-text index
  // whose key is not 68 bytes.
  void LoadActiveIndex(int n);
  // As LoadActiveIndex for a tree that only takes and gives up keys and
  // never navigates: its position and range are left as they are.
  void LoadKeyIndex(int n);
  const TOVDBActiveIndex& ActiveIndex() const { return *active_; }

  TOVDBCursorPosition Position;

  // ---- Pages and roots ----
  // The page of the active index, pinned. False: repeat (see above). Raises
  // 8965 for a number outside the file, a damaged page, a data page or a
  // page of another key geometry.
  bool GetIndexPage(int32_t number, TOVDBPage*& page);
  void ReleaseIndexPage(TOVDBPage* page);
  // The same for the data pages of the full-text index.
  bool GetTextIndexPage(int32_t number, TOVDBPage*& page);
  // False with Repeat clear when the index is empty, with Repeat set on a
  // repeat. Raises 8965 for a root that is not a root page with keys.
  bool GetRootPage(TOVDBPage*& page, bool& repeat);
  int32_t GetRootPageNumber() const;
  void SetRootPageNumber(int32_t n);
  int32_t GetDataRootPageNumber() const;
  void SetDataRootPageNumber(int32_t n);
  // A cleared page of the active index, pinned and modified: the head of the
  // free chain, else a new page. False on a repeat. Raises 8965 for a free
  // chain whose head holds keys or links outside the file.
  bool AllocateIndexPage(TOVDBPage*& page);
  // Makes the page the head of the free chain, without keys.
  void FreeIndexPage(TOVDBPage* page);

  // ---- Keys ----
  // The first N bytes of two keys of the active index: -1, 0 or 1.
  int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const;
  // The key at KeySlot of the page copy, or null.
  const uint8_t* GetCurrentKey() const;
  bool IsIndexUnique(int n) const;

  // ---- Searches (each repeated from the root on a repeat) ----
  // Positions on the key; with Nearest on the first key not below it (EOF
  // set, on the last key, when every key is below). KeepEndFlags restores
  // BOF and EOF in effect (re-finding the cursor's own record). A walk that
  // needs no RecordNumber clears Count: without key statistics the keys
  // before the position are then not counted, and RecordNumber means nothing.
  bool FindKeyPosition(const uint8_t* key, bool nearest, bool keepEndFlags, bool count = true);
  // Whether FindKeyPosition(Key, true, true) would leave the position as it
  // is: neither end flag set, no range, record set or key list in effect,
  // the table unchanged and the leaf copy known current with the key at its
  // slot (every key of the index is distinct, so the search lands there).
  bool PositionHoldsKey(const uint8_t* key);
  // After key upkeep took the key at the position out of its leaf: on Next,
  // the key that stood right after it there, now at the same slot with the
  // same number (the number of keys before it fell by the one taken out).
  // False, the position as it was, when the leaf does not hold Next there.
  bool PositionOnFollowingKey(const uint8_t* next);
  // Exact search over the full key; sets the position and RecordNumber.
  bool PositionOnKey(const uint8_t* key);
  // Exact search over the key without the RecordID of a key that is not
  // unique; sets the page copy and KeySlot, clears BOF and EOF, keeps
  // RecordNumber.
  bool FindExactKey(const uint8_t* key);
  bool IndexKeyExists(const uint8_t* key);
  // The same for a change's unique check: the descent is kept, and the
  // key's InsertIndexKey on this index follows it when every page on it
  // still leads to the key (else it descends anew).
  bool CheckKeyForInsert(const uint8_t* key);
  // The key is there for this record, and every entry on its path equals the
  // first key of its child.
  bool KeyPointsToRecord(const uint8_t* key, int32_t recordNumber);
  // Positions on the key with logical number N counted from RangeFirst (the
  // descent by subtree counts); EOF set past RangeLast. False when the index
  // is empty.
  bool PositionOnRecordNumber(int32_t n);
  // Whether the subtree is sound (verify and repair): every page fetchable
  // with keys, FirstKey (when given) the first key of the page, record
  // numbers within the data file, and with key statistics the counts adding
  // up to Expected (any count when negative). LeafKey, when given, sees every
  // leaf key with its record number; false from it makes the subtree unsound.
  using TLeafKeyCheck = std::function<bool(const uint8_t* key, int32_t recordNumber)>;
  bool VerifySubtree(int32_t page, const uint8_t* firstKey, int32_t expected, const TLeafKeyCheck& leafKey = {});

  // ---- Stepping (the position moves by one key, or stays and reports why) ----
  enum class TStep { Moved, Repeat, End };
  // Bounded: keys beyond the range end (forward) or before the range start
  // (backward) end the step. InBitmap: keys whose record is not in the
  // record set are passed over.
  TStep StepForward(bool bounded, bool inBitmap);
  TStep StepBackward(bool bounded, bool inBitmap);
  // Moves to the key after (Forward) or before the current one on the page
  // copy, without a descent, while the copy is known current: no page has
  // entered, left or been written in the index file's cache and its change
  // count has stayed since the tree made the copy. False, the position
  // unchanged, otherwise or when the copy does not hold the key there.
  bool StepToKeyOnCopy(const uint8_t* key, bool forward);
  // The same on the leaf linked after (Forward) or before the copy, read
  // through the link while the copy is known current, for a walk whose next
  // key mostly lies there. False, the position unchanged, when the key is
  // not on that leaf or the link cannot be trusted (a descent finds it).
  bool StepToKeyOnLinkedLeaf(const uint8_t* key, bool forward);
  // The slot of the key among slots First to Last of the page, or 0.
  int32_t KeySlotOnPage(const TOVDBPage& page, const uint8_t* key, int32_t first, int32_t last) const;
  // A position copy put back from outside the tree is not known current.
  void ForgetCopyStamp() { copyCurrent_ = false; }

  // ---- Record sets and read-ahead ----
  // From Slot of the leaf page onwards, every record number of a key up to
  // EndKey (inclusive) into Bitmap, across leaf pages. Repeat set on a repeat.
  void CollectKeyRange(const TOVDBPage& page, TOVDBSparseBitmap& bitmap, bool& repeat, int32_t slot,
                       const uint8_t* endKey);
  // The same into Records, at most Max of them: how many.
  int32_t CollectFirstKeys(const TOVDBPage& page, int32_t* records, int32_t max, bool& repeat, int32_t slot,
                           const uint8_t* endKey);
  // Entries from Slot on (direction 1) or back (otherwise) whose record
  // numbers rise (fall) by exactly 1 each, at most Limit.
  int32_t CountConsecutiveRecords(const TOVDBPage& page, int32_t limit, int32_t slot, int direction) const;

  // ---- Ranges ----
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  // RangeFirst and RangeLast: the logical numbers of the first key not below
  // the start and the last key not above the end (0 when there is none).
  void ComputeRangeBounds();
  void RangeOn();
  void RangeOff();
  // Also clears the key bytes of the index active before this one.
  void RangeOff(int32_t lastKeyLength);
  // Keys in the set: with bitmap navigation the record set's size, else the
  // range's, else the table's live records.
  int32_t GetRecordCount() const;
  // GetRecordCount() == 0, without counting the record set.
  bool NoRecords() const;

  // ---- Changes ----
  void InsertIndexKey(const uint8_t* key, int32_t recordNumber);
  // The unique check and the insert in one descent: false, and nothing
  // changed, when the key is there already.
  bool InsertUniqueIndexKey(const uint8_t* key, int32_t recordNumber);
  // Raises 8965 when the key is not in the index.
  void DeleteIndexKey(const uint8_t* key);
  // The same along Found, the descent of another tree of this index (see
  // FoundPath), while every page on it still leads to the key; else it
  // descends anew.
  void DeleteIndexKey(const uint8_t* key, const TOVDBDescentPath& found);
  // The descent of the last key search (FindKeyPosition) on the active
  // index, or null when that search was on another index.
  const TOVDBDescentPath* FoundPath() const;
  // Both raise 8965 when the old key is not in the index.
  void ReplaceIndexKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
  void RemoveIndexKey(const uint8_t* key);
  // 9729 with the active index's name ("Primary" for the primary index).
  [[noreturn]] void RaiseDuplicateKey() const;

  // Debug builds: asserts that the tree gave back every page it fetched and
  // that the pages of the last change are sound (settled compression,
  // ordered keys, branch keys equal to their children's first keys).
#ifdef NDEBUG
  void CheckInvariants() const {}
#else
  void CheckInvariants() const;
#endif

 private:
  // The walk of CollectKeyRange: Take(records, count) per page, false to stop.
  template <class F>
  void WalkKeyRange(const TOVDBPage& page, bool& repeat, int32_t slot, const uint8_t* endKey, F&& take);
  class TPageRef;
  class TPathPages;
  // Last: the last entry of every page, the right edge of the tree.
  enum class TSearch { Exact, Nearest, InRange, Insert, LastNotAbove, FirstNotBelow, Last };
  struct THit {
    int32_t Slot = 1;
    bool Found = false;
    int32_t Before = 0;  // keys before the slot on this page
  };
  enum : int { kRepeat = -1 };

  TOVDBIndexFile& File() const;
  [[noreturn]] void RaiseCorrupt() const;
  // A tree page, checked; false on a repeat.
  // Linked: a leaf reached through a page link (see GetLinkedPage);
  // Walked: the same without read-ahead (GetWalkedPage).
  bool Fetch(int32_t number, TPageRef& ref, bool linked = false, bool walked = false);
  bool FetchRoot(TPageRef& ref, bool& repeat);
  // A leaf reached through a page link; false on a repeat, which a linked
  // page without keys also is when the table changed (else 8965).
  bool FetchLinkedLeaf(int32_t number, TPageRef& ref, bool readAhead = false);
  bool Allocate(TPageRef& ref);
  void Forget();

  // Before is left 0 unless WantBefore.
  THit SearchPage(const TOVDBPage& page, TSearch how, const uint8_t* key, int32_t length, bool nearest,
                  bool wantBefore = true) const;
  // Descends to the leaf; false on a repeat. Leaf stays empty for an empty
  // index. RecordNumber is the logical number of the hit when Count is set:
  // without key statistics the keys on the leaves before it are counted.
  // Key upkeep, which needs no number, clears Ordinal: it is left 0.
  // Pages, when given, keeps the branch pages of the path pinned by level.
  bool Descend(TSearch how, const uint8_t* key, int32_t length, bool nearest, TPageRef& leaf, THit& hit,
               int32_t& recordNumber, TOVDBDescentPath* path, bool count = true, bool ordinal = true,
               TPathPages* pages = nullptr);
  // The insert descent of a key not below the index's last key, down the
  // right edge without a search: the same path and slots as
  // Descend(Insert). kRepeat, 0 (the key sorts before the last key, or the
  // index's last inserts went elsewhere: descend) or 1.
  int DescendRightEdge(const uint8_t* key, TPageRef& leaf, TOVDBDescentPath& path, TPathPages* pages);
  // Whether an insert at Slot of the leaf landed on the right edge; the
  // next insert of the index tries the edge first while its keys do.
  void NoteInsertPlace(const TOVDBPage& leaf, int32_t slot);
  // The kept descent of CheckKeyForInsert taken again for Key: its pages
  // fetched by number and each slot checked against its neighbours. kRepeat,
  // 0 (not usable: descend) or 1.
  int FollowCheckedPath(const uint8_t* key, TOVDBDescentPath& path, TPathPages& pages, TPageRef& leaf,
                        int32_t& slot);
  TPathPages& PathPages();
  // The keys on the leaves before Leaf, walked through the page links;
  // false on a repeat.
  bool KeysOnEarlierLeaves(const TOVDBPage& leaf, int32_t& keys);
  // PositionOnRecordNumber without subtree counts: the leaves walked from
  // the first one. kRepeat, 0 or 1.
  int TryWalkToRecordNumber(int32_t target, int32_t last);
  int CompareText(const uint8_t* a, const uint8_t* b, int32_t chars) const;
  bool InBitmap(int32_t recordNumber) const;
  void SetPosition(const TOVDBPage& leaf, int32_t slot, int32_t recordNumber);
  // The description of index N made active, from the kept ones when they still hold.
  void TakeIndex(int n);
  void ResetPosition();
  // A neighbouring key of the page copy: a page fetched into Next when it is
  // on another page. End when there is none; Repeat on a repeat.
  TStep Neighbour(bool forward, TPageRef& next, int32_t& slot);
  TStep Step(bool forward, bool bounded, bool inBitmap);

  // One attempt of an operation: kRepeat, 0 or 1.
  int TryFindKeyPosition(const uint8_t* key, bool nearest, bool count);
  int TrySettleNearest(const uint8_t* key, bool bounded);
  int TryPositionOnRangeEnd(bool first);
  int TryComputeRangeBounds();
  // Duplicate: given, the insert stops at an equal key and sets it.
  void InsertKey(const uint8_t* key, int32_t recordNumber, bool* duplicate);
  bool TryInsert(const uint8_t* key, int32_t recordNumber, bool* duplicate = nullptr);
  bool TryDelete(const uint8_t* key, const TOVDBDescentPath* found = nullptr);
  // Found taken again for the delete of Key: its pages fetched from the
  // root by number, each slot checked against its neighbours, the leaf's
  // holding the key. kRepeat, 0 (not usable: descend) or 1.
  int FollowFoundPath(const uint8_t* key, const TOVDBDescentPath& found, TOVDBDescentPath& path, TPathPages& pages,
                      TPageRef& leaf, int32_t& slot);
  int VerifyPage(int32_t number, const uint8_t* firstKey, int32_t expected, int depth, const TLeafKeyCheck& leafKey);
  // The subtree counts of the branch entries above Level, by Delta, on the
  // pages the descent kept, which it then gives back.
  void CountOnPages(const TOVDBDescentPath& path, int level, int delta, TPathPages& pages);
  // Steps of a change; false on a repeat.
  bool ReplaceFirstKeyUpwards(const TOVDBDescentPath& path, int level, const uint8_t* key);
  bool Split(TPageRef& page, int level, const TOVDBDescentPath& path);
  bool RemoveEntry(const TOVDBDescentPath& path, int level);
  bool Rebalance(TPageRef& page, int level, const TOVDBDescentPath& path);
  bool Unlink(TOVDBPage& page);
  void MoveEntry(TOVDBPage& from, int32_t n, TOVDBPage& to, int32_t position);
  void NoteTouched(int32_t page);

  // An index as a load built it, with what the load read: the stamps of
  // the index file's descriptions and of the data file's columns, and the
  // locale. A load of the same index while all three are equal takes the
  // slot back instead of building it again (key upkeep loads two or more
  // indexes per change, in turn).
  struct TLoadedIndex {
    TOVDBActiveIndex Index;
    uint64_t Descriptors = 0;  // 0: not to be taken back
    uint64_t Fields = 0;
    uint32_t Locale = 0;
    bool ByteKeys = false;
  };
  void BuildActiveIndex(int n);

  TOVDBIndexPageSource& source_;
  std::array<TLoadedIndex, 3> loaded_;
  TOVDBActiveIndex* active_ = &loaded_[0].Index;  // the Index of one of loaded_
  size_t nextBuild_ = 0;
  uint32_t locale_ = 0;
  bool byteKeys_ = false;  // every key field compares as bytes, ascending
  // Counts the repeats: a page reference of an older epoch was dropped with
  // the cache and is not given back.
  uint64_t epoch_ = 0;
  // The index file's cache generation and change count when the tree made
  // the position's page copy.
  void StampCopy();
  bool TreeChangedSinceCopy();
  // The position is on a key of its leaf copy, known current (see
  // StepToKeyOnCopy).
  bool OnCurrentLeafCopy();
  bool copyCurrent_ = false;
  uint64_t copyGeneration_ = 0;
  int32_t copyChangeCount_ = 0;
  int heldPages_ = 0;
  std::vector<int32_t> touched_;
  // The pinned path of a change's descent (reused), and the descent of the
  // last unique check (CheckKeyForInsert), kept for its insert.
  std::unique_ptr<TPathPages> pathPages_;
  TOVDBDescentPath checkedPath_;
  // The descent of the last key search and its index.
  TOVDBDescentPath foundPath_;
  int foundIndex_ = -1;
  int checkedIndex_ = -1;
  std::vector<uint8_t> checkedKey_;
  // Per index: its last insert went after every key (a result filled in
  // key order). Only a guess of where to look: the edge is checked each time.
  std::array<bool, kIndexCount> rightEdgeInserts_{};
  // The walk so far: leaf moves in one direction, the last reaching walkPage_.
  int32_t walkPages_ = 0;
  int32_t walkPage_ = 0;
  bool walkForward_ = true;
  // A key range walk's record numbers of one leaf, kept across walks.
  std::vector<int32_t> rangeRecords_;
};

}  // namespace ov::dbengine
