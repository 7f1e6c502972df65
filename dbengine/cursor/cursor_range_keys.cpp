// Key ranges of the active index: the start and end keys of a condition on
// its first key field, the lowest and highest keys and their completion, the
// next and previous key under the table's collation, and the record set of a
// range.
//
// A key is, per key field, a null-flag byte (0 NULL, 1 a value) and the
// field's key bytes, then on an index that is not unique the 4-byte RecordID;
// the full-text index's key is 3 bytes, a 61-byte word and 4 bytes. The
// lowest key of a field is its null flag 0 with the lowest values (the first
// character of the locale's order for texts, 0 otherwise), the highest its
// null flag 1 with the highest values; a descending field has them the other
// way round. Bytes after the fields are 0 (lowest) and 255 (highest).
//
// NULL is the lowest value of a field. Conditions on columns that are not
// texts leave NULL keys out unless the caller keeps them.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/locales.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {
namespace {

// Where a key byte lies.
struct TKeyByte {
  bool fieldByte = false;  // inside a key field (else a RecordID or fixed byte)
  bool nullFlag = false;
  bool text = false;
  bool descending = false;
  int32_t valueStart = 0;  // the field's first value byte
};

constexpr int32_t kWordStart = 3;
constexpr int32_t kWordEnd = 64;  // one past the word

TKeyByte ClassifyKeyByte(const TOVDBActiveIndex& index, int32_t position) {
  TKeyByte b;
  if (index.Number == kTextIndex) {
    if (position >= kWordStart && position < kWordEnd) {
      b.fieldByte = true;
      b.text = true;
      b.valueStart = kWordStart;
    }
    return b;
  }
  int32_t at = 0;
  for (const TOVDBKeyField& f : index.Fields) {
    const int32_t end = at + 1 + f.KeySize;
    if (position < end) {
      b.fieldByte = true;
      b.nullFlag = position == at;
      b.text = f.DataType == FIELD_STRING;
      b.descending = f.Descending;
      b.valueStart = at + 1;
      return b;
    }
    at = end;
  }
  return b;
}

// Place of each character in the order table.
std::array<uint8_t, 256> OrderRanks(const TOVDBCharOrderTable& order) {
  std::array<uint8_t, 256> rank{};
  for (int i = 0; i < 256; ++i) rank[order[static_cast<size_t>(i)]] = static_cast<uint8_t>(i);
  return rank;
}

}  // namespace

// ---- Lowest and highest keys ----

uint8_t TOVDBCursor::LowKeyByte(int32_t position) const {
  const TKeyByte b = ClassifyKeyByte(tree_->ActiveIndex(), position);
  if (!b.fieldByte) return 0;
  if (b.nullFlag) return b.descending ? 1 : 0;
  const TOVDBCharOrderTable& order = GetEngineManager()->FindLocale(locale_);
  if (b.text) return b.descending ? order[255] : order[0];
  return b.descending ? 255 : 0;
}

uint8_t TOVDBCursor::HighKeyByte(int32_t position) const {
  const TKeyByte b = ClassifyKeyByte(tree_->ActiveIndex(), position);
  if (!b.fieldByte) return 255;
  if (b.nullFlag) return b.descending ? 0 : 1;
  const TOVDBCharOrderTable& order = GetEngineManager()->FindLocale(locale_);
  if (b.text) return b.descending ? order[0] : order[255];
  return b.descending ? 0 : 255;
}

void TOVDBCursor::SetLowestKey(uint8_t* key) const {
  if (!tree_) return;
  for (int32_t i = 0; i < tree_->ActiveIndex().KeyLength; ++i) key[i] = LowKeyByte(i);
}

void TOVDBCursor::SetHighestKey(uint8_t* key) const {
  if (!tree_) return;
  for (int32_t i = 0; i < tree_->ActiveIndex().KeyLength; ++i) key[i] = HighKeyByte(i);
}

// On the full-text index only the word bytes are completed.
void TOVDBCursor::PadKeyLow(uint8_t* key, int32_t fromLength) const {
  if (!tree_) return;
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const bool text = index.Number == kTextIndex;
  for (int32_t i = std::max(fromLength, 0); i < index.KeyLength; ++i)
    if (!text || (i >= kWordStart && i < kWordEnd)) key[i] = LowKeyByte(i);
}

void TOVDBCursor::PadKeyHigh(uint8_t* key, int32_t fromLength) const {
  if (!tree_) return;
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const bool text = index.Number == kTextIndex;
  for (int32_t i = std::max(fromLength, 0); i < index.KeyLength; ++i)
    if (!text || (i >= kWordStart && i < kWordEnd)) key[i] = HighKeyByte(i);
}

// ---- Stepping keys ----

// One step at Position with the carry to the left; false when every byte
// was already at its end.
bool TOVDBCursor::StepKeyOnce(uint8_t* key, int32_t position, bool increment) const {
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const TOVDBCharOrderTable& order = GetEngineManager()->FindLocale(locale_);
  const std::array<uint8_t, 256> rank = OrderRanks(order);
  for (int32_t i = position; i >= 0; --i) {
    const TKeyByte b = ClassifyKeyByte(index, i);
    // Up: towards the end of the byte's own order.
    const bool up = increment != b.descending;
    if (b.text && !b.nullFlag) {
      const int start = rank[key[i]];
      int place = start;
      do {
        place += up ? 1 : -1;
      } while (place >= 0 && place <= 255 && locale_ != 0 &&
               LocaleCompareChar(locale_, static_cast<char>(order[static_cast<size_t>(place)]),
                                 static_cast<char>(key[i])) == 0);
      if (place < 0 || place > 255) {
        key[i] = up ? order[0] : order[255];
        continue;
      }
      key[i] = order[static_cast<size_t>(place)];
      return true;
    }
    if (up ? key[i] == 255 : key[i] == 0) {
      key[i] = up ? 0 : 255;
      continue;
    }
    key[i] = static_cast<uint8_t>(key[i] + (up ? 1 : -1));
    return true;
  }
  return false;
}

void TOVDBCursor::StepKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type, bool increment) {
  if (!tree_) return;
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const int32_t kl = index.KeyLength;
  if (kl <= 0) return;
  length = std::clamp(length, 1, kl);
  const int32_t position = length - 1;
  auto extreme = [&] {
    if (increment)
      SetHighestKey(key);
    else
      SetLowestKey(key);
  };
  if (locale_ == 0 || type != FIELD_STRING) {
    if (!StepKeyOnce(key, position, increment)) extreme();
    return;
  }
  // Under a collating locale no text is the next one after another: a text
  // that differs only in case sorts before every longer text, and a longer
  // one before the next letter. The neighbour is the index's own key.
  std::memcpy(scratch, key, static_cast<size_t>(kl));
  if (!NeighbourKeyInIndex(scratch, length, increment, key)) extreme();
}

// The first key above Key (the last below it) over Length, into Out; false
// when there is none.
bool TOVDBCursor::NeighbourKeyInIndex(const uint8_t* key, int32_t length, bool increment, uint8_t* out) {
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  bool found = false;
  WithIndexWalk([&] {
    std::vector<uint8_t> probe(key, key + kl);
    if (increment)
      PadKeyHigh(probe.data(), length);
    else
      PadKeyLow(probe.data(), length);
    for (int attempt = 0;; ++attempt) {
      if (attempt > kMaxTreeDepth) RaiseIndexCorrupt();
      found = false;
      // The walk's position is given back: no record number is needed.
      tree_->FindKeyPosition(probe.data(), true, false, false);
      if (tree_->Position.BOF && tree_->Position.EOF_) return;
      TOVDBIndexTree::TStep s = TOVDBIndexTree::TStep::Moved;
      // From the first key not below the probe: on past the keys equal to
      // Key, or back to the first one below it.
      for (;;) {
        const uint8_t* at = tree_->GetCurrentKey();
        if (!at) return;
        const int c = tree_->CompareKeys(at, key, length);
        if (increment ? c > 0 : c < 0) {
          std::memcpy(out, at, static_cast<size_t>(kl));
          found = true;
          return;
        }
        s = increment ? tree_->StepForward(false, false) : tree_->StepBackward(false, false);
        if (s != TOVDBIndexTree::TStep::Moved) break;
      }
      if (s == TOVDBIndexTree::TStep::End) return;
    }
  });
  return found;
}

void TOVDBCursor::IncrementKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type) {
  StepKey(key, scratch, length, type, true);
}

void TOVDBCursor::DecrementKey(uint8_t* key, uint8_t* scratch, int32_t length, uint8_t type) {
  StepKey(key, scratch, length, type, false);
}

// ---- The keys of a condition ----

void TOVDBCursor::BuildRangeKeys(int op, uint8_t columnType, bool keepNulls, bool valueIsNull, uint8_t* endKey,
                                 uint8_t* startKey, uint16_t partialLength, int32_t keySize) {
  if (!tree_) return;
  const TOVDBActiveIndex& index = tree_->ActiveIndex();
  const int32_t kl = index.KeyLength;
  if (kl <= 0) return;
  const bool text = columnType == FIELD_STRING;
  const bool descending = index.Number != kTextIndex && !index.Fields.empty() && index.Fields[0].Descending;
  // Both lengths count the null flag: the step is made at the value's last
  // byte (the last partial character), the completion starts after it.
  const int32_t valueLength = std::min(partialLength != 0 ? partialLength + 1 : keySize + 1, kl);
  const int32_t significant = valueIsNull ? 1 : valueLength;
  std::vector<uint8_t> scratch(static_cast<size_t>(kl));

  if (valueIsNull && !text && (op == kOpGreaterOrEqual || op == kOpLessOrEqual)) op = kOpEqual;
  switch (op) {
    case kOpBetween:
    case kOpNotBetween:
      if (descending) std::swap_ranges(startKey, startKey + kl, endKey);
      break;
    case kOpGreater:
    case kOpLess:
    case kOpGreaterOrEqual:
    case kOpLessOrEqual: {
      if (descending) {
        op = op == kOpGreater ? kOpLess
             : op == kOpLess  ? kOpGreater
             : op == kOpGreaterOrEqual ? kOpLessOrEqual
                                       : kOpGreaterOrEqual;
      }
      if (op == kOpGreater) {
        if (valueIsNull && !descending)
          startKey[0] = 1;
        else if (!valueIsNull)
          IncrementKey(startKey, scratch.data(), valueLength, columnType);
      } else if (op == kOpLess) {
        if (valueIsNull && descending)
          startKey[0] = 1;
        else if (!valueIsNull)
          DecrementKey(startKey, scratch.data(), valueLength, columnType);
      }
      if (op == kOpLess || op == kOpLessOrEqual) {
        std::memcpy(endKey, startKey, static_cast<size_t>(kl));
        SetLowestKey(startKey);
      } else {
        SetHighestKey(endKey);
      }
      const bool dropNulls = op == kOpGreater || op == kOpLess || !valueIsNull;
      if (!keepNulls && !text && dropNulls) {
        // NULL keys fall outside: the end made of the lowest (highest) values
        // starts (ends) at the first (last) value instead. An end whose null
        // flag a step carried past 0 or 1 stays: the range is then empty.
        if (!descending && startKey[0] == 0) startKey[0] = 1;
        if (descending && endKey[0] == 0) endKey[0] = 1;
      }
      break;
    }
    case kOpEqual:
    case kOpNotEqual:
    default:
      std::memcpy(endKey, startKey, static_cast<size_t>(kl));
      if (op == kOpNotEqual && valueIsNull) startKey[0] = endKey[0] = 1;
      break;
  }
  PadKeyLow(startKey, significant);
  PadKeyHigh(endKey, significant);
}

// ---- Record sets ----

void TOVDBCursor::ReleaseReadAccess() {
  if (!database_.StrictChangeDetection()) EndRead();
}

// Walks over the whole active index (no range, no record set) with the
// position, and puts the cursor's own position back afterwards.
TOVDBCursor::TSavedWalk& TOVDBCursor::LeaseSavedWalk() {
  if (savedWalksInUse_ == savedWalks_.size()) savedWalks_.push_back(std::make_unique<TSavedWalk>());
  TSavedWalk& w = *savedWalks_[savedWalksInUse_];
  // A page is bound to its index file, which a restructure replaces.
  if (!w.Page || &w.Page->Owner() != static_cast<TOVDBBufferedFile*>(&IndexFile()))
    w.Page = std::make_unique<TOVDBPage>(IndexFile());
  ++savedWalksInUse_;
  return w;
}

TOVDBCursor::TSavedWalkLease::TSavedWalkLease(TOVDBCursor& cursor)
    : cursor_(cursor), walk_(cursor.LeaseSavedWalk()) {}

template <class F>
void TOVDBCursor::WithIndexWalk(F&& walk) {
  TOVDBCursorPosition& p = tree_->Position;
  const TSavedWalkLease lease(*this);
  TOVDBPage& saved = *lease->Page;
  saved.Assign(*p.PageBuffer);
  const auto savedState = std::make_tuple(p.KeySlot, p.RecordNumber, p.BOF, p.EOF_, p.RangeActive, p.BitmapNavigation,
                                          p.FilterKeys);
  auto restore = [&] {
    p.PageBuffer->Assign(saved);
    p.PageBuffer->Modified = false;
    tree_->ForgetCopyStamp();
    std::tie(p.KeySlot, p.RecordNumber, p.BOF, p.EOF_, p.RangeActive, p.BitmapNavigation, p.FilterKeys) = savedState;
  };
  try {
    p.RangeActive = false;
    p.BitmapNavigation = false;
    p.FilterKeys = nullptr;
    walk();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

int32_t TOVDBCursor::FirstKeyRangeRecords(const uint8_t* startKey, const uint8_t* endKey, int32_t* records,
                                          int32_t max) {
  if (activeIndex_ == kPhysicalOrder || !tree_ || max < 1) return 0;
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  if (tree_->CompareKeys(startKey, endKey, kl) > 0) return 0;
  TOVDBCursorPosition& p = tree_->Position;
  int32_t got = 0;
  WithIndexWalk([&] {
    for (int attempt = 0;; ++attempt) {
      if (attempt > kMaxTreeDepth) RaiseIndexCorrupt();
      got = 0;
      tree_->FindKeyPosition(startKey, true, false, false);
      const uint8_t* at = tree_->GetCurrentKey();
      if (!at || tree_->CompareKeys(at, startKey, kl) < 0) break;  // every key is below the start
      bool repeat = false;
      got = tree_->CollectFirstKeys(*p.PageBuffer, records, max, repeat, p.KeySlot, endKey);
      if (!repeat) break;
    }
  });
  ReleaseReadAccess();
  return got;
}

void TOVDBCursor::BuildKeyRangeBitmap(const uint8_t* startKey, const uint8_t* endKey, TOVDBSparseBitmap& set) {
  if (activeIndex_ == kPhysicalOrder || !tree_) return;
  const int32_t kl = tree_->ActiveIndex().KeyLength;
  if (tree_->CompareKeys(startKey, endKey, kl) > 0) return;
  TOVDBCursorPosition& p = tree_->Position;
  std::vector<uint8_t> start(startKey, startKey + kl), end(endKey, endKey + kl);
  WithIndexWalk([&] {
    for (int attempt = 0;; ++attempt) {
      // A walk that keeps meeting changes gives up rather than loop.
      if (attempt > kMaxTreeDepth) RaiseIndexCorrupt();
      tree_->FindKeyPosition(start.data(), true, false, false);
      const uint8_t* at = tree_->GetCurrentKey();
      if (!at || tree_->CompareKeys(at, start.data(), kl) < 0) break;  // every key is below the start
      if (set.Size == 0) set.Size = GetPhysicalRecordCount();
      TOVDBSparseBitmap part;
      part.Size = set.Size;
      bool repeat = false;
      tree_->CollectKeyRange(*p.PageBuffer, part, repeat, p.KeySlot, end.data());
      if (repeat) continue;
      // Into an empty set the walk's set is taken as it is when the union
      // would drop nothing above Size.
      int32_t highest = INT32_MAX, top = INT32_MAX;
      if (!set.FindPrior(highest) && (!part.FindPrior(top) || top <= set.Size))
        set.Swap(part);
      else
        set.UnionWith(part);
      break;
    }
  });
  ReleaseReadAccess();
}

}  // namespace ov::dbengine
