// The engine's growable object containers: an array list that may own its
// objects, and a stack that always does.
//
// Arrays grow in steps of 256 items and never shrink. Indexes are 0-based and
// not checked against Count: callers pass valid ones. An owning container
// frees an object when it deletes it, when it shrinks past it and when it is
// cleared (from the last item down). Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBObjectList : public TOVDBBaseObject {
 public:
  // Returns -1, 0 or 1; any other value counts as 0.
  using TCompare = std::function<int(TOVDBBaseObject* a, TOVDBBaseObject* b)>;

  explicit TOVDBObjectList(bool ownsObjects);
  ~TOVDBObjectList() override;

  virtual int32_t GrowBy() const { return 256; }
  bool OwnsObjects() const { return ownsObjects_; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }

  TOVDBBaseObject* GetItem(int32_t i) const { return items_[i]; }
  // Plain store: the old item is not freed.
  void SetItem(int32_t i, TOVDBBaseObject* obj) { items_[i] = obj; }
  void Add(TOVDBBaseObject* obj);
  void Insert(int32_t i, TOVDBBaseObject* obj);
  // Removes item i without freeing it.
  TOVDBBaseObject* Extract(int32_t i);
  void Delete(int32_t i);
  bool Remove(TOVDBBaseObject* obj);
  int32_t IndexOf(TOVDBBaseObject* obj) const;
  TOVDBBaseObject* First() const { return count_ > 0 ? items_[0] : nullptr; }
  TOVDBBaseObject* Last() const { return count_ > 0 ? items_[count_ - 1] : nullptr; }
  void Move(int32_t from, int32_t to);
  void SetCount(int32_t n);
  // Quick sort; not stable. Compare is not called for fewer than two items.
  void Sort(const TCompare& compare);
  void Clear();
  // Clear, then the other list's items in order (shared, not copied).
  void Assign(const TOVDBObjectList& other);

 private:
  void Reserve(int32_t count);
  void QuickSort(int32_t lo, int32_t hi, const TCompare& compare);

  const bool ownsObjects_;
  int32_t count_ = 0;
  std::vector<TOVDBBaseObject*> items_;  // length Capacity
};

// Owns what it holds; Pop hands an object back to the caller.
class TOVDBObjectStack : public TOVDBBaseObject {
 public:
  TOVDBObjectStack() = default;
  ~TOVDBObjectStack() override;

  virtual int32_t GrowBy() const { return 256; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  void Push(TOVDBBaseObject* obj);
  TOVDBBaseObject* Pop();  // nullptr when empty
  // Frees every object, from the top down.
  void Clear();

 private:
  std::vector<TOVDBBaseObject*> items_;
  int32_t count_ = 0;
};

}  // namespace ov::dbengine
