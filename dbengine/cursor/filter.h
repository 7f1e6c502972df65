// TOVDBFilter: one filter of a cursor, an expression tree or a callback, and
// the set of record numbers that pass it. The set is built in one go by
// Evaluate (through indexes where the optimisation pass found them usable,
// record by record elsewhere) and kept current by the record hooks.
//
// A filter belongs to one cursor and is used on that cursor's thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/base/sparse_bitmap.h"
#include "dbengine/cursor/filter_value_map.h"
#include "dbengine/cursor/index_page_source.h"
#include "dbengine/cursor/range_keys.h"
#include "dbengine/expr/expr_evaluator.h"

namespace ov::dbengine {

class TOVDBCursor;

// Optimisation levels of a filter and of its expression nodes.
inline constexpr uint8_t kOptimizeNone = 0;
inline constexpr uint8_t kOptimizePartial = 1;
inline constexpr uint8_t kOptimizeFull = 2;

class TOVDBFilter {
 public:
  // A callback makes a callback filter (expression and text ignored, not
  // owned, no costs). Inactive, level 0.
  TOVDBFilter(TOVDBCursor& cursor, TOVDBRecordFilterCallback callback, void* context, bool computeCosts,
              bool refineEarlier, bool ownsExpression, TOVDBExprToken* expression, std::string text);
  ~TOVDBFilter();
  TOVDBFilter(const TOVDBFilter&) = delete;
  TOVDBFilter& operator=(const TOVDBFilter&) = delete;

  void Activate() { active_ = true; }
  void Deactivate() { active_ = false; }
  bool Active() const { return active_; }
  bool IsCallback() const { return isCallback_; }
  bool RefineEarlier() const { return refineEarlier_; }
  uint8_t OptimizeLevel() const { return level_; }
  bool Reordered() const { return reordered_; }
  const std::string& Text() const { return text_; }
  TOVDBExprToken* Expression() const { return expression_; }
  int32_t Handle = 0;
  // The twin filter's handle on the server (remote cursors).
  int32_t ServerHandle = 0;
  // A remote filter takes the level its server computed.
  void SetOptimizeLevel(uint8_t level) { level_ = level; }
  void* Context() const { return context_; }
  // A server binds its callback filters to the connection serving them.
  void SetContext(void* context) { context_ = context; }
  // Whether the record passes a callback filter (false for an expression).
  bool CallbackPasses(uint16_t recordSize, int32_t value, const uint8_t* record) {
    return isCallback_ && callback_(context_, cursor_, recordSize, value, record);
  }

  // The level of the expression (and the reordering of its AND chains).
  void ComputeOptimizeLevel();
  // Mode 0 builds the set from nothing; kScanMembers refines the set there.
  void Evaluate(int mode);
  // The record joins the set, then stays only when it passes.
  bool RecordMatches(int32_t recordNumber, const uint8_t* record);
  void UpdateRecord(int32_t recordNumber, const uint8_t* record) { RecordMatches(recordNumber, record); }
  void ExcludeRecord(int32_t recordNumber) { Set.Exclude(recordNumber); }
  // Constants made from sub-trees take the sub-tree's value again (see
  // TOVDBCursor::RefreshFilterSubQueries); the levels are computed again
  // when a constant's type changed, since an index serves only a constant
  // of its column's type.
  void RefreshSubQueries(uint32_t locale, const TOVDBColumnValueCallback& callback, TOVDBBaseObject* owner);
  // The same for one constant of the expression, compared with Reference.
  void RefreshConstant(TOVDBExprToken& constant, const TOVDBExprToken* reference, uint32_t locale,
                       const TOVDBColumnValueCallback& callback, TOVDBBaseObject* owner);

  TOVDBSparseBitmap Set;
  // What the set was last built from by a whole scan (no earlier set
  // refined): the condition's form (empty when the set was not built that
  // way), the table's change counts and the locale then. An equal filter
  // takes the set instead of scanning (see TOVDBCursor::ApplyFilterWith).
  std::string BuiltForm;
  std::array<int32_t, 3> BuiltCounts{};
  uint32_t BuiltLocale = 0;
  // The records by the compared column's value, for the refreshes of an
  // equality on a column without an index (see
  // TOVDBCursor::ValueMapRecords); null until a refresh makes it.
  std::unique_ptr<TOVDBFilterValueMap> ValueMap;

 private:
  void EvaluateNode(TOVDBSparseBitmap& set, TOVDBExprToken* node, int mode);
  void EvaluateIndexedNode(TOVDBSparseBitmap& set, TOVDBExprToken* node, int mode);
  void EvaluateRangeNode(TOVDBSparseBitmap& set, int op, uint16_t partialLength, const TOVDBExprToken* constant,
                         const TOVDBExprToken& column);
  void EvaluateBetweenNode(TOVDBSparseBitmap& set, int op, const TOVDBExprToken* upper,
                           const TOVDBExprToken* lower, const TOVDBExprToken& column);
  void EvaluateTextSearchNode(TOVDBSparseBitmap& set, const TOVDBExprToken& column, const TOVDBExprToken& search);

  TOVDBCursor& cursor_;
  bool ownsExpression_ = false;
  std::string text_;
  TOVDBExprToken* expression_ = nullptr;
  TOVDBRecordFilterCallback callback_;
  void* context_ = nullptr;
  bool active_ = false;
  bool isCallback_ = false;
  uint8_t level_ = kOptimizeNone;
  bool refineEarlier_ = false;
  bool reordered_ = false;
  bool computeCosts_ = false;
  // Key bounds of the node being evaluated, zeroed per node (a join
  // evaluates its filter again for every joined row).
  std::vector<uint8_t> startKey_, endKey_;
  int32_t boundBytes_ = 0;
  void ClearKeyBounds();
  // RefreshSubQueries' walk: a node and what its constant is compared with;
  // the room is kept between the refreshes of the joined rows.
  struct TRefreshStep {
    TOVDBExprToken* node;
    const TOVDBExprToken* reference;
  };
  std::vector<TRefreshStep> refreshSteps_;
};

// The sorted keys of the active index for the records of a small filtered
// set (navigation and searches walk it instead of the whole index).
class TOVDBFilterKeys final : public TOVDBFilterKeyList {
 public:
  // Fill, when given, adds and sorts the keys the first time they are asked
  // for; a fill that fails is tried again on the next use.
  using TFill = std::function<void(TOVDBFilterKeys&)>;
  TOVDBFilterKeys(int index, int32_t keyLength, TFill fill = {})
      : index_(index), keyLength_(keyLength), fill_(std::move(fill)) {}
  int IndexNumber() const override { return index_; }
  int32_t Count() const override {
    Fill();
    return static_cast<int32_t>(order_.size());
  }
  const uint8_t* Key(int32_t i) const override {
    Fill();
    return bytes_.data() + order_[static_cast<size_t>(i - 1)];
  }
  int32_t KeyLength() const { return keyLength_; }
  // Whether the keys have been read.
  bool Filled() const { return !fill_; }
  // The record of key I (as Key), 0 when it was added without one.
  int32_t Record(int32_t i) const {
    Fill();
    return records_[order_[static_cast<size_t>(i - 1)] / static_cast<size_t>(std::max(keyLength_, 1))];
  }
  // Adds a key of KeyLength bytes at the end (Sort puts it in place).
  void Add(const uint8_t* key, int32_t record = 0);
  // Inserts a key at its sorted place; Compare orders two keys.
  template <class C>
  void Insert(const uint8_t* key, C&& compare, int32_t record = 0) {
    Fill();
    Add(key, record);
    const size_t at = order_.back();
    order_.pop_back();
    size_t lo = 0, hi = order_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (compare(bytes_.data() + order_[mid], key) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(lo), at);
  }
  // Removes the first key equal to Key; false when there is none.
  bool Remove(const uint8_t* key);
  template <class C>
  void Sort(C&& compare) {
    Fill();
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return compare(bytes_.data() + a, bytes_.data() + b) < 0; });
  }

 private:
  void Fill() const {
    if (fill_) const_cast<TOVDBFilterKeys*>(this)->RunFill();
  }
  void RunFill();

  int index_;
  int32_t keyLength_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> order_;
  std::vector<int32_t> records_;  // by the order keys were added
  TFill fill_;
};

}  // namespace ov::dbengine
