// The index B-tree algorithms of the cursor.
//
// Invariants kept between operations (checked by VerifySubtree and, for the
// pages of each change, by CheckInvariants in debug builds): the root is a
// page of type 0 or 3 holding keys, or 0 for an empty index; every other
// page of a tree has type 1 or 2 and at least one key; the keys of a page
// ascend; a branch entry holds the first key of its child and, with key
// statistics, the number of keys below it; the pages of one level are linked
// in key order; a freed page has no keys and heads the free chain.
//
// Walks hold pages through TPageRef, which gives a page back on every exit
// path, except after a repeat: the source has then dropped every cached
// page, and references of the older epoch are forgotten.
#include "dbengine/cursor/index_tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"

namespace ov::dbengine {
namespace {

// As memcmp, in words: keys are short, and a call of memcmp costs more than
// the compare. The bytes left after whole words go in one more word that
// ends with the key (the bytes it shares with the words before are equal);
// a key under 8 bytes in two 4-byte halves that may overlap, and under 4 in
// its first, middle and last byte. Nothing is read outside the N bytes.
[[gnu::always_inline]] inline int CompareBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  // Byte-swapped, a little-endian load becomes a number whose highest byte is the first byte in
  // memory, so one unsigned compare gives the order memcmp would. On other byte orders this block
  // is compiled out and the byte loop at the end does the work.
  if constexpr (std::endian::native == std::endian::little) {
    const auto order = [](uint64_t x, uint64_t y) { return x == y ? 0 : x < y ? -1 : 1; };
    const auto word = [](const uint8_t* p) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    };
    const auto half = [](const uint8_t* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return uint64_t{__builtin_bswap32(v)};
    };
    if (n >= 8) {
      // The loop stops with 1 to 8 bytes left, and 8 bytes skip it. With n = 12, one word is
      // compared and n becomes 4; the last word then starts 4 bytes before the advanced pointer
      // and covers bytes 4 to 11, of which 4 to 7 are already known to be equal.
      for (; n > 8; a += 8, b += 8, n -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
      }
      return order(word(a + n - 8), word(b + n - 8));
    }
    // With n = 5 the halves are bytes 0 to 3 and 1 to 4. The repeated bytes 1 to 3 count only when
    // the first halves are equal, and then they are equal too, so byte 4 decides.
    if (n >= 4) return order(half(a) << 32 | half(a + n - 4), half(b) << 32 | half(b + n - 4));
    if (n <= 0) return 0;
    // With n = 1 the index n / 2 is 0 and byte 0 is taken three times; with n = 2 the bytes are 0,
    // 1, 1, and with n = 3 they are 0, 1, 2. Repeats do not change the order.
    const auto three = [n](const uint8_t* p) {
      return uint64_t{p[0]} << 16 | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]};
    };
    return order(three(a), three(b));
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

}  // namespace

// A pinned page of a walk.
class TOVDBIndexTree::TPageRef {
 public:
  TPageRef() = default;
  ~TPageRef() { Release(); }
  TPageRef(const TPageRef&) = delete;
  TPageRef& operator=(const TPageRef&) = delete;
  TPageRef(TPageRef&& other) noexcept { *this = std::move(other); }
  // A move passes the pin on without touching heldPages_, because the number of held pages stays
  // the same. The epoch moves along with the page, so a reference that was already forgotten stays
  // forgotten in its new place.
  TPageRef& operator=(TPageRef&& other) noexcept {
    if (this != &other) {
      Release();
      tree_ = other.tree_;
      page_ = other.page_;
      epoch_ = other.epoch_;
      other.page_ = nullptr;
    }
    return *this;
  }

  // The reference takes over a page that the source has already pinned. It notes the epoch of that
  // moment, by which Release later tells whether the pin still exists.
  void Hold(TOVDBIndexTree* tree, TOVDBPage* page) {
    Release();
    tree_ = tree;
    page_ = page;
    epoch_ = tree->epoch_;
    ++tree->heldPages_;
  }
  // Hands the page over to the caller, who gives it back.
  TOVDBPage* Detach() {
    TOVDBPage* page = page_;
    if (page_) --tree_->heldPages_;
    page_ = nullptr;
    return page;
  }
  // After Forget the epoch differs: the page is then not given back and the count, already set to
  // zero, is not lowered. Giving it back regardless would release a page the source has dropped
  // and push heldPages_ below zero.
  void Release() {
    if (page_ && tree_->epoch_ == epoch_) {
      --tree_->heldPages_;
      tree_->source_.ReleasePage(page_);
    }
    page_ = nullptr;
  }
  TOVDBPage* get() const { return page_; }
  TOVDBPage* operator->() const { return page_; }
  TOVDBPage& operator*() const { return *page_; }
  explicit operator bool() const { return page_ != nullptr; }

 private:
  TOVDBIndexTree* tree_ = nullptr;
  TOVDBPage* page_ = nullptr;
  uint64_t epoch_ = 0;
};

// The branch pages of a change's descent, pinned by level (1 the root).
class TOVDBIndexTree::TPathPages {
 public:
  TPageRef& operator[](int level) { return refs_[static_cast<size_t>(level)]; }
  // used_ keeps the deepest level filled, so ReleaseAll visits the levels in use and not the whole
  // array. Moving into a level releases whatever that level held before.
  void Keep(int level, TPageRef&& ref) {
    refs_[static_cast<size_t>(level)] = std::move(ref);
    used_ = std::max(used_, level);
  }
  void ReleaseAll() {
    for (int l = 1; l <= used_; ++l) refs_[static_cast<size_t>(l)].Release();
    used_ = 0;
  }
  // Gives the pages back when a change's step ends, however it ends.
  struct TGiveBack {
    TPathPages& pages;
    ~TGiveBack() { pages.ReleaseAll(); }
  };

 private:
  std::array<TPageRef, kMaxTreeDepth + 1> refs_;
  int used_ = 0;
};

// ---- Life and the active index ----

TOVDBIndexTree::TOVDBIndexTree(TOVDBIndexPageSource& source) : source_(source) {
  // The position has a page buffer of its own. Leaves are copied into it, so the position outlives
  // the release or eviction of the page it came from.
  Position.PageBuffer = std::make_unique<TOVDBPage>(source.IndexFile());
}

TOVDBIndexTree::~TOVDBIndexTree() = default;

// Made at the first change and then reused: the array holds a reference for kMaxTreeDepth + 1
// levels, which would be wasteful to set up for each key. One change at a time may use it.
TOVDBIndexTree::TPathPages& TOVDBIndexTree::PathPages() {
  if (!pathPages_) pathPages_ = std::make_unique<TPathPages>();
  return *pathPages_;
}

TOVDBIndexFile& TOVDBIndexTree::File() const { return source_.IndexFile(); }

// The old key length has to be read before TakeIndex points active_ at the new index, because
// RangeOff needs both lengths to clear what the former range keys left behind. The position is
// reset too: its page copy and slot belong to the former index.
void TOVDBIndexTree::LoadActiveIndex(int n) {
  const int32_t previousKeyLength = active_->KeyLength;
  TakeIndex(n);
  ResetPosition();  // clears the page copy for index N
  RangeOff(previousKeyLength);
  walkPages_ = 0;
  walkPage_ = 0;
}

// Unlike LoadActiveIndex this leaves the position and the range as they are. After it they still
// describe the index that was active before, so it suits work on keys that does not read them.
void TOVDBIndexTree::LoadKeyIndex(int n) {
  TakeIndex(n);
  walkPages_ = 0;
  walkPage_ = 0;
}

// Index definitions are kept in a few slots. One is reused when the number, the descriptor stamp,
// the stamp of the data file's fields and the locale all match; a change in one of them forces a
// build, since field types, sizes and the way of comparing depend on them.
void TOVDBIndexTree::TakeIndex(int n) {
  const TOVDBIndexFile& file = File();
  const uint64_t descriptors = file.DescriptorStamp();
  const uint64_t fields = file.DataFile ? file.DataFile->FieldsStamp() : 0;
  const uint32_t locale = source_.LocaleID();
  TLoadedIndex* taken = nullptr;
  if (n >= 0 && n < kIndexCount)
    for (TLoadedIndex& k : loaded_)
      if (k.Index.Number == n && k.Descriptors == descriptors && k.Fields == fields && k.Locale == locale) taken = &k;
  if (taken) {
    active_ = &taken->Index;
    locale_ = locale;
    byteKeys_ = taken->ByteKeys;
  } else {
    // Built in a slot of the same index, else in the others in turn.
    TLoadedIndex* build = nullptr;
    for (TLoadedIndex& k : loaded_)
      if (k.Index.Number == n) build = &k;
    // Slots are taken in turn, but the one active_ points at is passed over, so the definition
    // last in use survives a switch to another index and back. The loop needs at least one slot
    // that is not active.
    while (!build) {
      nextBuild_ = (nextBuild_ + 1) % loaded_.size();
      if (&loaded_[nextBuild_].Index != active_) build = &loaded_[nextBuild_];
    }
    // The stamp is cleared before the build and set after it, because BuildActiveIndex can raise
    // an error. The slot then holds a new or partial definition and must not match by the stamp of
    // the one it held before.
    build->Descriptors = 0;
    active_ = &build->Index;
    locale_ = locale;
    BuildActiveIndex(n);
    build->ByteKeys = byteKeys_;
    build->Locale = locale;
    build->Fields = fields;
    if (n >= 0 && n < kIndexCount) build->Descriptors = descriptors;
  }
}

// Fills active_ from the descriptor of index N and decides how its keys are compared. A number
// outside 0 to kIndexCount - 1 gives a definition with its number and no key fields; TakeIndex
// builds such a one afresh at each call.
void TOVDBIndexTree::BuildActiveIndex(int n) {
  TOVDBActiveIndex& a = *active_;
  // The key fields keep their memory: the key upkeep loads an index per change.
  std::vector<TOVDBKeyField> fields = std::move(a.Fields);
  fields.clear();
  a = {};
  a.Fields = std::move(fields);
  a.Number = n;
  if (n >= 0 && n < kIndexCount) {
    const TOVDBIndexDescriptor& d = File().Descriptor(n);
    a.Name = IndexName(d);
    a.KeyLength = d.KeyLength;
    a.Unique = d.Unique != 0;
    a.CaseInsensitive = d.CaseInsensitive != 0;
    a.NoKeyStatistics = d.NoKeyStatistics != 0;
    a.Compression = d.Compression;
    for (int j = 0; j < std::min<int>(d.KeyFieldCount, kMaxKeyFields); ++j) {
      TOVDBKeyField f;
      // A key field whose column is not found keeps the default type and size but still gets its
      // entry, so the fields after it and their descending flags stay in step with the descriptor.
      if (const TOVDBFieldDescriptor* column = File().KeyColumn(d.KeyFields[j])) {
        f.DataType = column->DataType;
        f.KeySize = FieldKeySize(*column);
        f.Wide = IsWideField(*column);
      }
      f.Descending = d.DescendingFields[j] != 0;
      a.Fields.push_back(f);
    }
    // CompareKeys reads 68 bytes of a text key at fixed offsets, whatever length it is given, so a
    // text index with another key length cannot be read. Length 0 is let through.
    if (n == kTextIndex && a.KeyLength != kTextIndexKeyLength && a.KeyLength != 0) RaiseCorrupt();
  }
  // True when a plain byte compare of the whole key gives the index order. Wide fields and strings
  // under a locale need a text comparison, a descending field needs its sign turned, and the text
  // index has a layout of its own. An index without key fields counts as byte keys.
  byteKeys_ = n != kTextIndex && std::none_of(a.Fields.begin(), a.Fields.end(), [&](const TOVDBKeyField& f) {
                return f.Wide || f.Descending || (locale_ != 0 && f.DataType == FIELD_STRING);
              });
}

bool TOVDBIndexTree::IsIndexUnique(int n) const {
  return n >= 0 && n < kIndexCount && File().Descriptor(n).Unique != 0;
}

void TOVDBIndexTree::RaiseCorrupt() const {
  TOVDBErrorContext context;
  context.TableName = source_.TableName();
  context.DatabaseName = source_.DatabaseName();
  GetEngineManager()->RaiseError(OVDB_INDEXCORRUPT, context);
}

void TOVDBIndexTree::RaiseDuplicateKey() const {
  TOVDBErrorContext context;
  context.IndexName = active_->Name.empty() ? "Primary" : active_->Name;
  context.TableName = source_.TableName();
  context.DatabaseName = source_.DatabaseName();
  GetEngineManager()->RaiseError(OVDB_KEYVIOL, context);
}

// ---- Pages ----

void TOVDBIndexTree::Forget() {
  ++epoch_;
  heldPages_ = 0;
}

// Pins a page and checks that it belongs to the active index. False means repeat: the reference is
// empty, pages held so far are forgotten and the caller starts again from the root. The reference
// is released first, so a caller that passes the number from that same page relies on the argument
// being read before the call.
bool TOVDBIndexTree::Fetch(int32_t number, TPageRef& ref, bool linked, bool walked) {
  ref.Release();
  if (number < 1 || number > File().BufferCount()) RaiseCorrupt();
  TOVDBPage* page = nullptr;
  // The linked request wins over the walked one, so FetchLinkedLeaf, which sets walked in each
  // call, gets a linked page when it asks for read-ahead and a walked page otherwise.
  if (!(linked   ? source_.GetLinkedPage(active_->Number, number, page)
        : walked ? source_.GetWalkedPage(active_->Number, number, page)
                 : source_.GetPage(active_->Number, number, page))) {
    Forget();
    return false;
  }
  ref.Hold(this, page);
  // A page of another geometry would be read with the wrong entry size.
  if (page->Damaged() || page->PageType() == kDataPage || page->KeyLength() != active_->KeyLength ||
      page->Unique() != active_->Unique || page->Compression() != active_->Compression ||
      page->NoKeyStatistics() != active_->NoKeyStatistics) {
    ref.Release();
    RaiseCorrupt();
  }
  return true;
}

// Fetches a leaf by a link instead of a branch entry. The link may come from the position's copy
// and be out of date, so a page without keys, such as a freed one, or a branch page is not at once
// taken for damage.
bool TOVDBIndexTree::FetchLinkedLeaf(int32_t number, TPageRef& ref, bool readAhead) {
  if (!Fetch(number, ref, readAhead, true)) return false;
  if (ref->KeyCount() > 0 && !ref->IsBranch()) return true;
  ref.Release();
  // A linked page without keys: the tree changed under the walk, or the
  // file is damaged.
  if (!TreeChangedSinceCopy()) RaiseCorrupt();
  Forget();
  return false;
}

// Hands out a pinned page that the caller has to give back with ReleaseIndexPage. False with a
// null page asks for a repeat; a number outside the file raises the corrupt error.
bool TOVDBIndexTree::GetIndexPage(int32_t number, TOVDBPage*& page) {
  page = nullptr;
  TPageRef ref;
  if (!Fetch(number, ref)) return false;
  page = ref.Detach();
  CheckInvariants();
  return true;
}

void TOVDBIndexTree::ReleaseIndexPage(TOVDBPage* page) {
  if (page) source_.ReleasePage(page);
}

// Reads a page under the text index whichever index is active. That is why it does not go through
// Fetch: the geometry checks there compare with the active index. The pin is not counted in
// heldPages_ and belongs to the caller.
bool TOVDBIndexTree::GetTextIndexPage(int32_t number, TOVDBPage*& page) {
  page = nullptr;
  if (number < 1 || number > File().BufferCount()) RaiseCorrupt();
  TOVDBPage* p = nullptr;
  if (!source_.GetPage(kTextIndex, number, p)) {
    Forget();
    return false;
  }
  if (p->Damaged()) {
    source_.ReleasePage(p);
    RaiseCorrupt();
  }
  page = p;
  return true;
}

// False has two meanings that repeat tells apart: with repeat false the index is empty, with
// repeat true the fetch has to be tried again. Callers must test repeat before they treat the
// index as empty.
bool TOVDBIndexTree::FetchRoot(TPageRef& ref, bool& repeat) {
  repeat = false;
  const int32_t root = GetRootPageNumber();
  if (root == 0) return false;
  if (!Fetch(root, ref)) {
    repeat = true;
    return false;
  }
  const uint8_t type = ref->PageType();
  if ((type != kRootBranchPage && type != kRootLeafPage) || ref->KeyCount() < 1) {
    ref.Release();
    RaiseCorrupt();
  }
  return true;
}

bool TOVDBIndexTree::GetRootPage(TOVDBPage*& page, bool& repeat) {
  page = nullptr;
  TPageRef ref;
  if (!FetchRoot(ref, repeat)) return false;
  page = ref.Detach();
  CheckInvariants();
  return true;
}

int32_t TOVDBIndexTree::GetRootPageNumber() const { return File().GetRootPage(active_->Number); }

void TOVDBIndexTree::SetRootPageNumber(int32_t n) { File().SetRootPage(active_->Number, n); }

int32_t TOVDBIndexTree::GetDataRootPageNumber() const { return File().GetDataRootPage(kTextIndex); }

void TOVDBIndexTree::SetDataRootPageNumber(int32_t n) { File().SetDataRootPage(kTextIndex, n); }

// Takes a page from the head of the free chain or, when the chain is empty, a new one, and returns
// it cleared and marked as modified. The caller still has to set its type and links. False means
// repeat, and the chain head is then unchanged.
bool TOVDBIndexTree::Allocate(TPageRef& ref) {
  ref.Release();
  TOVDBIndexFile& file = File();
  const bool fromChain = file.FirstFreePage() != 0;
  const int32_t number = file.FirstFreeOrNextPage();
  if (fromChain && (number < 1 || number > file.BufferCount())) RaiseCorrupt();
  TOVDBPage* page = nullptr;
  if (!source_.GetPage(active_->Number, number, page)) {
    Forget();
    return false;
  }
  ref.Hold(this, page);
  if (fromChain) {
    // Only a page without keys may head the chain; anything else is a live
    // page that must not be handed out again.
    const int32_t next = page->NextPage();
    if (page->Damaged() || page->KeyCount() != 0 || !file.ValidPagePointer(next) || next == number) {
      ref.Release();
      RaiseCorrupt();
    }
    file.SetFirstFreePage(next);
  }
  page->Clear(active_->Number);
  page->Modified = true;
  NoteTouched(number);
  return true;
}

bool TOVDBIndexTree::AllocateIndexPage(TOVDBPage*& page) {
  page = nullptr;
  TPageRef ref;
  if (!Allocate(ref)) return false;
  page = ref.Detach();
  CheckInvariants();
  return true;
}

// Puts a page at the head of the free chain. Its next link is overwritten, so the page must be out
// of its level's chain before. Zero keys are the mark by which Allocate and the leaf walks
// recognise a free page.
void TOVDBIndexTree::FreeIndexPage(TOVDBPage* page) {
  TOVDBIndexFile& file = File();
  const int32_t head = file.FirstFreeOrNextPage();
  // With an empty chain the call returns the next new page number, which is no link. If that
  // number is 9 the page gets link 0 and ends the chain; if the chain starts at page 5 the page
  // gets link 5.
  page->SetNextPage(head == file.Header().NextPageNumber ? 0 : head);
  page->SetKeyCount(0);
  page->RecomputeCompressedSize();
  page->Modified = true;
  file.SetFirstFreePage(page->BufferNumber);
}

// ---- Keys ----

int TOVDBIndexTree::CompareText(const uint8_t* a, const uint8_t* b, int32_t chars) const {
  const auto* x = reinterpret_cast<const char*>(a);
  const auto* y = reinterpret_cast<const char*>(b);
  const size_t n = static_cast<size_t>(chars);
  // The comparison reads up to the terminators; a text that fills its field
  // has none inside it and is compared from a terminated copy.
  if (strnlen(x, n) < n && strnlen(y, n) < n) return LocaleCompareText(locale_, x, y, false, chars);
  // strnlen stops at the field's size, so a text that fills all 61 characters is copied as 61 and
  // gets its terminator from std::string.
  const std::string cx(x, strnlen(x, n)), cy(y, strnlen(y, n));
  return LocaleCompareText(locale_, cx.c_str(), cy.c_str(), false, chars);
}

// Negative, zero or positive as key a sorts before, with or after key b in the active index.
// Outside the text index N may be shorter than the key, which compares a prefix: FindExactKey
// leaves out the RecordID that way.
int TOVDBIndexTree::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const {
  if (active_->Number == kTextIndex) {
    // Field 0x01 and the column (3 bytes), the word (61), the RecordID (4).
    if (int c = CompareBytes(a, b, 3)) return c;
    const int c = locale_ == 0 ? CompareBytes(a + 3, b + 3, 61) : CompareText(a + 3, b + 3, 61);
    return c != 0 ? c : CompareBytes(a + 64, b + 64, 4);
  }
  // Fields compared byte by byte, none descending: the key's bytes in order.
  if (byteKeys_) return CompareBytes(a, b, n);
  int32_t done = 0;
  // Each field takes one leading byte and KeySize bytes of value. With sizes 4 and 10 the fields
  // lie at 0 and 5 and end at 16; in a key of 20 the last 4 bytes are compared after the loop as
  // plain bytes, ascending even if the fields descend.
  for (const TOVDBKeyField& f : active_->Fields) {
    if (done >= n) return 0;
    int c;
    if (f.Wide) {
      // The leading byte decides first, and the text is compared when those bytes are equal. The
      // limit by n - done - 1 keeps a shortened compare from reading beyond N.
      c = CompareBytes(a + done, b + done, 1);
      const int32_t units = std::min(f.KeySize, n - done - 1) / 2;
      if (c == 0 && units > 0)
        c = LocaleCompareWide(locale_, WideUnits(a + done + 1, static_cast<size_t>(units)),
                              WideUnits(b + done + 1, static_cast<size_t>(units)), false);
    } else if (locale_ != 0 && f.DataType == FIELD_STRING) {
      c = CompareBytes(a + done, b + done, 1);
      const int32_t chars = std::min(f.KeySize, n - done - 1);
      if (c == 0 && chars > 0) c = CompareText(a + done + 1, b + done + 1, chars);
    } else {
      c = CompareBytes(a + done, b + done, std::min(f.KeySize + 1, n - done));
    }
    // The sign is turned for the whole field, leading byte included, so a descending field is
    // reversed without a change to the stored bytes.
    if (f.Descending) c = -c;
    if (c != 0) return c;
    done += f.KeySize + 1;
  }
  return done < n ? CompareBytes(a + done, b + done, n - done) : 0;
}

// Points into the position's own buffer: the key is valid until the position moves to another
// page. Null when the slot lies outside the page, as after ResetPosition.
const uint8_t* TOVDBIndexTree::GetCurrentKey() const {
  const TOVDBPage& page = *Position.PageBuffer;
  if (Position.KeySlot < 1 || Position.KeySlot > page.KeyCount()) return nullptr;
  return page.GetKeyData(Position.KeySlot);
}

bool TOVDBIndexTree::InBitmap(int32_t recordNumber) const { return Position.RecordBitmap.IsSet(recordNumber); }

// ---- Searching a page ----

TOVDBIndexTree::THit TOVDBIndexTree::SearchPage(const TOVDBPage& page, TSearch how, const uint8_t* key,
                                                int32_t length, bool nearest, bool wantBefore) const {
  const int32_t count = page.KeyCount();
  if (count < 1) RaiseCorrupt();
  const bool leaf = !page.IsBranch();
  const int32_t kl = active_->KeyLength;
  THit hit;

  if (how == TSearch::Last) {
    hit.Slot = count;
    if (wantBefore) hit.Before = page.KeysBefore(count);
    return hit;
  }
  if (how == TSearch::InRange) {
    const uint8_t* end = Position.RangeEndKey.data();
    int32_t i = 1, before = 0;
    // Walks the entries in order and keeps Before up to date, so it can stop at the range end as
    // well as at the key. With first keys 10, 20, 30 holding 5, 7 and 4 keys and key 25, the walk
    // reaches entry 3 with 12 counted, steps back to entry 2 and takes its 7 off again: slot 2,
    // Before 5.
    for (;; ++i) {
      const uint8_t* e = page.GetKeyData(i);
      if (CompareKeys(e, end, kl) > 0) {
        if (i > 1) before -= page.GetSubtreeKeyCount(--i);
        break;
      }
      const int c = CompareKeys(e, key, kl);
      if (c == 0) {
        hit.Found = leaf;
        break;
      }
      if (c > 0) {
        // On a leaf with nearest the entry above the key is wanted, so there is no step back. An
        // entry beyond the range end is handled above and does step back, which keeps the result
        // inside the range where it can.
        if (i > 1 && !(leaf && nearest)) before -= page.GetSubtreeKeyCount(--i);
        break;
      }
      if (i == count) break;
      before += page.GetSubtreeKeyCount(i);
    }
    hit.Slot = i;
    hit.Before = before;
    return hit;
  }

  // Binary search: Equal is an entry equal to the key (stopping there for
  // Exact and Nearest); Above counts the entries not above the key.
  int32_t lo = 1, hi = count;
  const bool stopOnEqual = how == TSearch::Exact || how == TSearch::Nearest;
  const int32_t n = how == TSearch::Exact ? length : kl;
  // On a leaf, equal entries send this search to the left, to find the first one not below the
  // key. On a branch it follows the last entry not above the key like the other searches, since
  // the child is what is looked for there.
  const bool firstNotBelow = how == TSearch::FirstNotBelow && leaf;
  const uint8_t* first = page.GetKeyData(1);
  const size_t stride = static_cast<size_t>(page.EntrySize());
  // Entries have one fixed size, so an entry's address follows from the first one's. With slot 1
  // at offset 0, slot 4 lies three strides on.
  const auto entry = [&](int32_t i) { return first + static_cast<size_t>(i - 1) * stride; };
  int32_t equal = 0;
  const auto halve = [&](const auto& compare) {
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      // The entries the next step may read are on their way in meanwhile.
      if (mid > lo) __builtin_prefetch(entry((lo + mid - 1) / 2));
      if (mid < hi) __builtin_prefetch(entry((mid + 1 + hi) / 2));
      const int c = compare(entry(mid));
      if (c == 0 && stopOnEqual) {
        equal = mid;
        return;
      }
      if (c < 0 || (c == 0 && !firstNotBelow))
        lo = mid + 1;
      else
        hi = mid - 1;
    }
  };
  // The way of comparing is chosen once, outside the loop. The lambda is compiled separately for
  // each, so byte keys go through the search without testing the index's fields at each step.
  if (byteKeys_)
    halve([&](const uint8_t* e) { return CompareBytes(e, key, n); });
  else
    halve([&](const uint8_t* e) { return CompareKeys(e, key, n); });
  if (equal > 0) {
    hit.Slot = equal;
    hit.Found = leaf;
    if (wantBefore) hit.Before = page.KeysBefore(equal);
    return hit;
  }
  // Now lo is the first entry above the key (not below it, for a leaf's
  // first-not-below), and hi = lo - 1.
  if (how == TSearch::Insert && leaf) {
    hit.Slot = hi;  // 0: the key goes first
  } else if ((how == TSearch::Nearest && leaf && nearest) || firstNotBelow) {
    // When all entries are below the key, lo is count + 1 and the last entry is taken instead, so
    // the slot is valid but its key may be below the one sought. Callers compare again or step on.
    hit.Slot = std::min(lo, count);
  } else {
    // A key below all entries gives hi = 0 and is sent to entry 1. On a branch this leads to the
    // first child, where a new smallest key belongs.
    hit.Slot = std::max(hi, 1);
  }
  // The clamped slot says nothing about equality, and these two searches do not stop on an equal
  // entry, so Found comes from one more compare.
  if (leaf && (how == TSearch::LastNotAbove || how == TSearch::FirstNotBelow))
    hit.Found = CompareKeys(page.GetKeyData(hit.Slot), key, kl) == 0;
  if (wantBefore) hit.Before = page.KeysBefore(hit.Slot);
  return hit;
}

// Walks from the root to a leaf, choosing an entry with SearchPage on each page. False means
// repeat. True with an empty leaf means an empty index. On request it records the path, keeps the
// branch pages pinned in pages and works out the record number; ordinal false skips the counting.
bool TOVDBIndexTree::Descend(TSearch how, const uint8_t* key, int32_t length, bool nearest, TPageRef& leaf,
                             THit& hit, int32_t& recordNumber, TOVDBDescentPath* path, bool count, bool ordinal,
                             TPathPages* pages) {
  leaf.Release();
  hit = THit();
  recordNumber = 0;
  TPageRef page;
  bool repeat = false;
  if (!FetchRoot(page, repeat)) return !repeat;
  int32_t parent = 0, number = 1;
  bool counted = true;
  for (int level = 1;; ++level) {
    // The depth limit ends a descent through a damaged file in which a branch leads back to a page
    // above it.
    if (level > kMaxTreeDepth) RaiseCorrupt();
    hit = SearchPage(*page, how, key, length, nearest, ordinal);
    // Branch entries without key statistics hold no counts.
    if (!active_->NoKeyStatistics || !page->IsBranch()) number += hit.Before;
    if (page->IsBranch()) counted = !active_->NoKeyStatistics;
    if (path) {
      path->Level = level;
      path->Slot[static_cast<size_t>(level)] = hit.Slot;
      path->Parent[static_cast<size_t>(level)] = parent;
      path->Page[static_cast<size_t>(level)] = page->BufferNumber;
    }
    if (!page->IsBranch()) break;
    parent = page->BufferNumber;
    // The child's number has to be read before the page is moved into pages, which leaves the
    // local reference empty.
    const int32_t child = page->GetKeyPointer(hit.Slot);
    if (pages) pages->Keep(level, std::move(page));
    if (!Fetch(child, page)) return false;
    if (page->KeyCount() < 1) RaiseCorrupt();
  }
  // Reached without key statistics when the tree has a branch: the number so far covers this leaf
  // alone. A caller that does not need the number passes count false and saves a walk whose length
  // grows with the leaves before this one.
  if (!counted && count && ordinal) {
    int32_t earlier = 0;
    if (!KeysOnEarlierLeaves(*page, earlier)) return false;
    number += earlier;
  }
  leaf = std::move(page);
  recordNumber = number;
  return true;
}

// Adds up the keys of the leaves before this one by following the links back. False means repeat,
// and the sum is then incomplete.
bool TOVDBIndexTree::KeysOnEarlierLeaves(const TOVDBPage& leaf, int32_t& keys) {
  keys = 0;
  int32_t pages = 0;
  TPageRef prior;
  for (int32_t number = leaf.PriorPage(); number != 0;) {
    // A walk that passes more pages than the file holds runs in a circle.
    if (++pages > File().BufferCount()) RaiseCorrupt();
    if (!FetchLinkedLeaf(number, prior)) return false;
    keys += prior->KeyCount();
    number = prior->PriorPage();
  }
  return true;
}

// ---- Position ----

void TOVDBIndexTree::SetPosition(const TOVDBPage& leaf, int32_t slot, int32_t recordNumber) {
  Position.PageBuffer->Assign(leaf);
  Position.PageBuffer->Modified = false;
  Position.KeySlot = slot;
  Position.RecordNumber = recordNumber;
  Position.BOF = false;
  Position.EOF_ = false;
  StampCopy();
}

void TOVDBIndexTree::StampCopy() {
  copyCurrent_ = true;
  copyGeneration_ = File().CacheGeneration();
  copyChangeCount_ = File().ChangeCount();
}

// A change seen now, or one seen since the position's copy was made (a
// miss of another read may have found it and dropped the caches): the
// copy's links may be older than the pages they name.
bool TOVDBIndexTree::TreeChangedSinceCopy() {
  if (source_.TableChanged()) return true;
  return !copyCurrent_ || copyChangeCount_ != File().ChangeCount();
}

// Compares the copy's stamps with the file's counters and does not ask the source whether the
// table has changed. The slot test also rejects the empty state left by ResetPosition.
bool TOVDBIndexTree::OnCurrentLeafCopy() {
  if (!copyCurrent_ || copyGeneration_ != File().CacheGeneration() || copyChangeCount_ != File().ChangeCount())
    return false;
  const TOVDBPage& page = *Position.PageBuffer;
  return !page.IsBranch() && Position.KeySlot >= 1 && Position.KeySlot <= page.KeyCount();
}

// Moves to a key on the same leaf without reading a page. False leaves the position as it was and
// says only that the key is not ahead on this leaf in the given direction; the caller then has to
// look elsewhere.
bool TOVDBIndexTree::StepToKeyOnCopy(const uint8_t* key, bool forward) {
  if (!OnCurrentLeafCopy()) return false;
  const TOVDBPage& page = *Position.PageBuffer;
  const int32_t count = page.KeyCount();
  const int32_t at = Position.KeySlot;
  // A key past the leaf's end in the direction is on another leaf.
  const int32_t kl = active_->KeyLength;
  // Comparing with the leaf's outermost key in the direction first avoids a search that cannot
  // succeed. On a leaf ending with 40, key 55 is turned down after one compare.
  if (forward ? at >= count || CompareKeys(page.GetKeyData(count), key, kl) < 0
              : at <= 1 || CompareKeys(page.GetKeyData(1), key, kl) > 0)
    return false;
  const int32_t slot = forward ? KeySlotOnPage(page, key, at + 1, count) : KeySlotOnPage(page, key, 1, at - 1);
  if (slot == 0) return false;
  // On one leaf the record number moves by as much as the slot: from slot 3 to slot 7 it grows by
  // 4, and backwards the difference is negative.
  Position.RecordNumber += slot - at;
  Position.KeySlot = slot;
  Position.BOF = Position.EOF_ = false;
  CheckInvariants();
  return true;
}

// As StepToKeyOnCopy, but for the neighbouring leaf. It gives up with the position unchanged when
// there is no neighbour, when the neighbour does not link back to this page or when the key is not
// on it.
bool TOVDBIndexTree::StepToKeyOnLinkedLeaf(const uint8_t* key, bool forward) {
  if (!OnCurrentLeafCopy()) return false;
  const TOVDBPage& page = *Position.PageBuffer;
  const int32_t count = page.KeyCount();
  const int32_t at = Position.KeySlot;
  const int32_t number = forward ? page.NextPage() : page.PriorPage();
  if (number == 0) return false;
  TPageRef next;
  // A fetch that met another's change leaves the position to a descent.
  if (!FetchLinkedLeaf(number, next, forward)) return false;
  const int32_t back = forward ? next->PriorPage() : next->NextPage();
  if (back != page.BufferNumber) return false;
  const int32_t keys = next->KeyCount();
  const int32_t slot = KeySlotOnPage(*next, key, 1, keys);
  if (slot == 0) return false;
  // The keys passed: the rest of this leaf and the slots up to the key there.
  const int32_t recordNumber =
      forward ? Position.RecordNumber + (count - at) + slot : Position.RecordNumber - (at - 1) - (keys - slot + 1);
  SetPosition(*next, slot, recordNumber);
  next.Release();
  CheckInvariants();
  return true;
}

// The slot of a key between two slots, or 0 when it is not there. The bounds are cut to the page's
// slots, and an empty interval gives 0 without a compare.
int32_t TOVDBIndexTree::KeySlotOnPage(const TOVDBPage& page, const uint8_t* key, int32_t first, int32_t last) const {
  const int32_t kl = active_->KeyLength;
  // The first slot not below the key, by halving.
  int32_t low = std::max(first, 1);
  const int32_t end = std::min(last, page.KeyCount()) + 1;
  for (int32_t high = end; low < high;) {
    const int32_t middle = low + (high - low) / 2;
    if (CompareKeys(page.GetKeyData(middle), key, kl) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low < end && CompareKeys(page.GetKeyData(low), key, kl) == 0 ? low : 0;
}

// The state for no current key: BOF and EOF are both set, which FindKeyPosition takes as the sign
// of nothing to stand on, and slot 0 makes GetCurrentKey return null.
void TOVDBIndexTree::ResetPosition() {
  copyCurrent_ = false;
  Position.PageBuffer->Clear(active_->Number);
  Position.KeySlot = 0;
  Position.RecordNumber = 0;
  Position.BOF = true;
  Position.EOF_ = true;
}

// Finds the next place without moving the position. Next stays empty when the place is on the
// current copy and holds the neighbouring leaf otherwise; by that Step knows whether a page has to
// be copied.
TOVDBIndexTree::TStep TOVDBIndexTree::Neighbour(bool forward, TPageRef& next, int32_t& slot) {
  const TOVDBPage& page = *Position.PageBuffer;
  const int32_t count = page.KeyCount();
  if (count > 0 && (forward ? Position.KeySlot < count : Position.KeySlot > 1)) {
    slot = Position.KeySlot + (forward ? 1 : -1);
    return TStep::Moved;
  }
  const int32_t number = forward ? page.NextPage() : page.PriorPage();
  if (number == 0 || count == 0) return TStep::End;
  if (!FetchLinkedLeaf(number, next)) return TStep::Repeat;
  // A neighbour whose link back does not name the page just left: leaves
  // linked in a ring would be walked for ever.
  const int32_t back = forward ? next->PriorPage() : next->NextPage();
  if (back != page.BufferNumber) {
    next.Release();
    if (TreeChangedSinceCopy()) {
      Forget();
      return TStep::Repeat;
    }
    RaiseCorrupt();
  }
  slot = forward ? 1 : next->KeyCount();
  return TStep::Moved;
}

// Moves by one usable key, passing keys outside the bitmap if asked to. The range is tested before
// the move, so a bounded step does not leave it. At End the position rests on the last key it
// passed, which may lie outside the bitmap, and neither end flag is set here.
TOVDBIndexTree::TStep TOVDBIndexTree::Step(bool forward, bool bounded, bool inBitmap) {
  for (;;) {
    TPageRef next;
    int32_t slot = 0;
    const TStep s = Neighbour(forward, next, slot);
    if (s != TStep::Moved) return s;
    const TOVDBPage& page = next ? *next : *Position.PageBuffer;
    if (bounded && Position.RangeActive) {
      const uint8_t* bound = forward ? Position.RangeEndKey.data() : Position.RangeStartKey.data();
      const int c = CompareKeys(page.GetKeyData(slot), bound, active_->KeyLength);
      if (forward ? c > 0 : c < 0) return TStep::End;
    }
    const int32_t record = page.GetKeyPointer(slot);
    if (next) {
      // Moves in one direction, each from the page the last one reached,
      // pass each leaf once in a sound tree: more moves than the file has
      // pages run in a circle, across calls too.
      if (Position.PageBuffer->BufferNumber != walkPage_ || forward != walkForward_) walkPages_ = 0;
      if (++walkPages_ > File().BufferCount()) RaiseCorrupt();
      walkPage_ = next->BufferNumber;
      walkForward_ = forward;
      Position.PageBuffer->Assign(*next);
      Position.PageBuffer->Modified = false;
      StampCopy();
    }
    Position.KeySlot = slot;
    Position.RecordNumber += forward ? 1 : -1;
    if (!inBitmap || !Position.BitmapNavigation || InBitmap(record)) return TStep::Moved;
  }
}

TOVDBIndexTree::TStep TOVDBIndexTree::StepForward(bool bounded, bool inBitmap) {
  const TStep s = Step(true, bounded, inBitmap);
  CheckInvariants();
  return s;
}

TOVDBIndexTree::TStep TOVDBIndexTree::StepBackward(bool bounded, bool inBitmap) {
  const TStep s = Step(false, bounded, inBitmap);
  CheckInvariants();
  return s;
}

// ---- Searches ----

bool TOVDBIndexTree::FindKeyPosition(const uint8_t* key, bool nearest, bool keepEndFlags, bool count) {
  // Read before the loop, because the search clears or changes the flags and a repeat must still
  // know the original ones.
  const bool wasBOF = Position.BOF, wasEOF = Position.EOF_;
  for (;;) {
    const int found = TryFindKeyPosition(key, nearest, count);
    if (found == kRepeat) continue;
    if (keepEndFlags && !(Position.BOF && Position.EOF_)) {
      const bool bounded = Position.RangeActive;
      const bool bitmap = Position.BitmapNavigation;
      TStep s = TStep::End;
      // BOF still holds if there is no usable key before the position. If the step back does move,
      // the key is no longer the first, and the second step returns to it. EOF is tested the same
      // way in the other direction below.
      if (wasBOF && (s = Step(false, bounded, bitmap)) == TStep::Moved) s = Step(true, bounded, bitmap);
      if (s == TStep::Repeat) continue;
      const bool atBOF = wasBOF && s == TStep::End;
      s = TStep::End;
      if (wasEOF && (s = Step(true, bounded, bitmap)) == TStep::Moved) s = Step(false, bounded, bitmap);
      if (s == TStep::Repeat) continue;
      Position.BOF = atBOF;
      Position.EOF_ = wasEOF && s == TStep::End;
    }
    CheckInvariants();
    return found == 1;
  }
}

// Tells without a search whether the position already stands on the key. Ranges, bitmaps, filter
// lists, end flags and indexes without key statistics are left to a full search. The source is
// asked about changes here, which the test of the copy alone does not do.
bool TOVDBIndexTree::PositionHoldsKey(const uint8_t* key) {
  const TOVDBCursorPosition& p = Position;
  if (p.BOF || p.EOF_ || p.RangeActive || p.BitmapNavigation || p.FilterKeys || active_->NoKeyStatistics) return false;
  if (!OnCurrentLeafCopy() || source_.TableChanged()) return false;
  return CompareKeys(p.PageBuffer->GetKeyData(p.KeySlot), key, active_->KeyLength) == 0;
}

// Keeps the slot and the record number and refreshes the copy, if the leaf now holds the next key
// in the same slot. That is the case after the key at the position was deleted and the ones behind
// it moved up. False leaves the position unchanged; it also covers a repeat.
bool TOVDBIndexTree::PositionOnFollowingKey(const uint8_t* next) {
  const int32_t slot = Position.KeySlot, number = Position.RecordNumber;
  TPageRef leaf;
  if (!Fetch(Position.PageBuffer->BufferNumber, leaf)) return false;
  if (leaf->IsBranch() || slot < 1 || slot > leaf->KeyCount() ||
      CompareKeys(leaf->GetKeyData(slot), next, active_->KeyLength) != 0)
    return false;
  SetPosition(*leaf, slot, number);
  leaf.Release();
  CheckInvariants();
  return true;
}

// One attempt: 1 found, 0 not found, kRepeat to try again. foundIndex_ is cleared first and set
// after a completed descent, so FoundPath does not offer a path from an earlier search when this
// one ends early.
int TOVDBIndexTree::TryFindKeyPosition(const uint8_t* key, bool nearest, bool count) {
  foundIndex_ = -1;
  if (NoRecords()) {
    ResetPosition();
    return 0;
  }
  const int32_t kl = active_->KeyLength;
  if (const TOVDBFilterKeyList* list = Position.FilterKeys;
      Position.BitmapNavigation && list && list->IndexNumber() == active_->Number) {
    // With a filter's key list for this index the list, which is in key order, is searched and not
    // the tree. After a miss lo is the first listed key above the one sought; if there is none,
    // the last listed key is taken and EOF set.
    int32_t lo = 1, hi = list->Count();
    while (lo <= hi) {
      const int32_t mid = (lo + hi) / 2;
      const int c = CompareKeys(list->Key(mid), key, kl);
      if (c == 0) return PositionOnKey(list->Key(mid)) ? 1 : 0;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
    if (!nearest || list->Count() == 0) return 0;
    if (lo <= list->Count()) {
      PositionOnKey(list->Key(lo));
    } else {
      PositionOnKey(list->Key(list->Count()));
      Position.EOF_ = true;
    }
    return 0;
  }
  const bool range = Position.RangeActive;
  // A key outside the range cannot be found in it, so the position goes to the range's nearer end:
  // its first usable key for a key below it, its last for one above. This happens whether or not
  // nearest is asked for.
  if (range && CompareKeys(key, Position.RangeStartKey.data(), kl) < 0) return TryPositionOnRangeEnd(true) == kRepeat ? kRepeat : 0;
  if (range && CompareKeys(key, Position.RangeEndKey.data(), kl) > 0) return TryPositionOnRangeEnd(false) == kRepeat ? kRepeat : 0;

  TPageRef leaf;
  THit hit;
  int32_t number = 0;
  if (!Descend(range ? TSearch::InRange : TSearch::Nearest, key, kl, nearest, leaf, hit, number, &foundPath_, count))
    return kRepeat;
  foundIndex_ = active_->Number;
  if (!leaf) {
    ResetPosition();
    return 0;
  }
  bool found = hit.Found;
  // A key the bitmap leaves out counts as missing, though the position is first set on it; with
  // nearest TrySettleNearest then moves on to a usable key.
  if (found && Position.BitmapNavigation && !InBitmap(leaf->GetKeyPointer(hit.Slot))) found = false;
  SetPosition(*leaf, hit.Slot, number);
  leaf.Release();
  if (found || !nearest) return found ? 1 : 0;
  return TrySettleNearest(key, range) == kRepeat ? kRepeat : 0;
}

// From a leaf position without the key: on to the first usable key not below
// it; past the end, the last usable key with EOF set.
int TOVDBIndexTree::TrySettleNearest(const uint8_t* key, bool bounded) {
  const bool bitmap = Position.BitmapNavigation;
  const uint8_t* current = GetCurrentKey();
  const bool below = CompareKeys(current, key, active_->KeyLength) < 0;
  // Nothing to do when the key at the position is not below the one sought and the bitmap, if in
  // use, has its record. An equal key outside the bitmap also has to move on.
  if (!below && !(bitmap && !InBitmap(Position.PageBuffer->GetKeyPointer(Position.KeySlot)))) return 0;
  TStep s = Step(true, bounded, bitmap);
  if (s == TStep::Repeat) return kRepeat;
  if (s == TStep::Moved) return 0;
  // No usable key follows. Step may have stopped on a key outside the bitmap, so the last usable
  // one is looked for backwards; if there is none the position is reset to the empty state.
  Position.EOF_ = true;
  if (bitmap && !InBitmap(Position.PageBuffer->GetKeyPointer(Position.KeySlot))) {
    s = Step(false, bounded, true);
    if (s == TStep::Repeat) return kRepeat;
    if (s == TStep::End) {
      ResetPosition();
      return 0;
    }
    Position.EOF_ = true;
  }
  return 0;
}

// The first (or last) usable key of the range.
int TOVDBIndexTree::TryPositionOnRangeEnd(bool first) {
  const int32_t kl = active_->KeyLength;
  const uint8_t* bound = first ? Position.RangeStartKey.data() : Position.RangeEndKey.data();
  TPageRef leaf;
  THit hit;
  int32_t number = 0;
  // The descent may end on the leaf before the wanted key. With leaves 10, 20 and 30, 40 and a
  // start key of 25, the branch leads to the first leaf and the slot is cut to the one of 20; that
  // lies outside the range, and the step below goes on to 30.
  if (!Descend(first ? TSearch::FirstNotBelow : TSearch::LastNotAbove, bound, kl, false, leaf, hit, number,
               nullptr))
    return kRepeat;
  if (!leaf) {
    ResetPosition();
    return 0;
  }
  SetPosition(*leaf, hit.Slot, number);
  leaf.Release();
  const int c = CompareKeys(GetCurrentKey(), bound, kl);
  const bool outside = first ? c < 0 : c > 0;
  if (outside || (Position.BitmapNavigation && !InBitmap(Position.PageBuffer->GetKeyPointer(Position.KeySlot)))) {
    const TStep s = Step(first, true, true);
    if (s == TStep::Repeat) return kRepeat;
    if (s == TStep::End) {
      ResetPosition();
      return 0;
    }
  }
  // The key reached may lie beyond the opposite bound when no key falls between the two: for keys
  // 10, 20, 30 and a range from 21 to 24 the search gives 30. The range is then empty and the
  // position is reset.
  const uint8_t* other = first ? Position.RangeEndKey.data() : Position.RangeStartKey.data();
  const int o = CompareKeys(GetCurrentKey(), other, kl);
  if (first ? o > 0 : o < 0) ResetPosition();
  return 0;
}

// Looks for the whole key, ignoring range and bitmap. If the key is missing the position still
// moves, to the slot the search ended on, and the result is false.
bool TOVDBIndexTree::PositionOnKey(const uint8_t* key) {
  for (;;) {
    TPageRef leaf;
    THit hit;
    int32_t number = 0;
    if (!Descend(TSearch::Exact, key, active_->KeyLength, false, leaf, hit, number, nullptr)) continue;
    if (!leaf) {
      ResetPosition();
      return false;
    }
    SetPosition(*leaf, hit.Slot, number);
    leaf.Release();
    CheckInvariants();
    return hit.Found;
  }
}

bool TOVDBIndexTree::FindExactKey(const uint8_t* key) {
  // In an index that is not unique the RecordID at the key's end is left out, so an entry with the
  // same field values matches whatever its record. With several such entries it is the one the
  // halving meets, not necessarily the first.
  const int32_t length = active_->Unique ? active_->KeyLength : active_->KeyLength - kRecordIdKeySize;
  for (;;) {
    TPageRef leaf;
    THit hit;
    int32_t number = 0;
    if (!Descend(TSearch::Exact, key, length, false, leaf, hit, number, nullptr, false)) continue;
    if (!leaf) return false;
    // The descent does not count earlier leaves, so its number may not be the key's place in the
    // index. The position keeps the record number it had, and callers must not read it as that of
    // the key found.
    const int32_t record = Position.RecordNumber;
    SetPosition(*leaf, hit.Slot, record);
    leaf.Release();
    CheckInvariants();
    return hit.Found;
  }
}

// Compares the full key, including a RecordID at its end, and leaves the position alone.
bool TOVDBIndexTree::IndexKeyExists(const uint8_t* key) {
  for (;;) {
    TPageRef leaf;
    THit hit;
    int32_t number = 0;
    if (!Descend(TSearch::Exact, key, active_->KeyLength, false, leaf, hit, number, nullptr, false, false)) continue;
    leaf.Release();
    CheckInvariants();
    return hit.Found;
  }
}

// Tries the last leaf first for keys that arrive in ascending order. 1 means the key goes after
// the last key and leaf and path are set, 0 that an ordinary search is needed, kRepeat that the
// pages were forgotten. It is tried only if the index's last insert went to the right edge.
int TOVDBIndexTree::DescendRightEdge(const uint8_t* key, TPageRef& leaf, TOVDBDescentPath& path, TPathPages* pages) {
  const int n = active_->Number;
  if (n < 0 || n >= static_cast<int>(rightEdgeInserts_.size()) || !rightEdgeInserts_[static_cast<size_t>(n)])
    return 0;
  const int32_t kl = active_->KeyLength;
  THit hit;
  int32_t number = 0;
  if (!Descend(TSearch::Last, key, kl, false, leaf, hit, number, &path, false, false, pages)) return kRepeat;
  if (!leaf) return 0;
  // Every entry on the edge leads to a subtree whose keys are not above the
  // last leaf key: not above the key, so a search chooses them too.
  if (CompareKeys(std::as_const(*leaf).GetKeyData(leaf->KeyCount()), key, kl) <= 0) return 1;
  // The guess was wrong, so the pages kept on the way are given back before the ordinary descent
  // fills them again. The flag goes off to spare the next insert this second descent, until
  // NoteInsertPlace sets it again.
  leaf.Release();
  if (pages) pages->ReleaseAll();
  rightEdgeInserts_[static_cast<size_t>(n)] = false;
  return 0;
}

// Must run before the key is inserted: slot is then the entry the key goes after, and on the last
// leaf a slot equal to the key count means the key becomes the index's largest.
void TOVDBIndexTree::NoteInsertPlace(const TOVDBPage& leaf, int32_t slot) {
  const int n = active_->Number;
  if (n < 0 || n >= static_cast<int>(rightEdgeInserts_.size())) return;
  rightEdgeInserts_[static_cast<size_t>(n)] = slot == leaf.KeyCount() && leaf.NextPage() == 0;
}

// Tells whether the key is already in the index and remembers the way to its place, so that an
// insert of the same key can skip the search. The memory is cleared first and filled after a
// completed descent, and an empty index leaves none. A key with its RecordID is compared as a
// whole.
bool TOVDBIndexTree::CheckKeyForInsert(const uint8_t* key) {
  const int32_t kl = active_->KeyLength;
  checkedIndex_ = -1;
  for (;;) {
    TPageRef leaf;
    THit hit;
    int32_t number = 0;
    const int edge = DescendRightEdge(key, leaf, checkedPath_, nullptr);
    if (edge == kRepeat) continue;
    if (edge == 1) {
      hit.Slot = leaf->KeyCount();
    } else if (!Descend(TSearch::Insert, key, kl, false, leaf, hit, number, &checkedPath_, false, false)) {
      continue;
    }
    if (!leaf) return false;
    // The insert slot follows the last entry not above the key: in a unique
    // index an equal key can only be there.
    const bool found = hit.Slot >= 1 && CompareKeys(std::as_const(*leaf).GetKeyData(hit.Slot), key, kl) == 0;
    leaf.Release();
    CheckInvariants();
    checkedIndex_ = active_->Number;
    checkedKey_.assign(key, key + kl);
    return found;
  }
}

// Uses the path of CheckKeyForInsert again if it still leads where a search would: 1 with leaf,
// path and slot set, 0 for an ordinary search, kRepeat after a failed fetch. Pages are fetched and
// checked afresh, so a change since the check leads to 0 and not to a wrong place.
int TOVDBIndexTree::FollowCheckedPath(const uint8_t* key, TOVDBDescentPath& path, TPathPages& pages, TPageRef& leaf,
                                      int32_t& slot) {
  const int32_t kl = active_->KeyLength;
  const TOVDBDescentPath& kept = checkedPath_;
  // The path is good for the same index and the very same key bytes. Comparing bytes and not by
  // CompareKeys keeps out a key that merely sorts as equal.
  if (checkedIndex_ != active_->Number || kept.Level < 1 || checkedKey_.size() != static_cast<size_t>(kl) ||
      std::memcmp(checkedKey_.data(), key, static_cast<size_t>(kl)) != 0)
    return 0;
  checkedIndex_ = -1;  // one insert follows it
  if (kept.Page[1] != GetRootPageNumber()) return 0;
  for (int level = 1; level <= kept.Level; ++level) {
    const size_t l = static_cast<size_t>(level);
    TPageRef page;
    if (!Fetch(kept.Page[l], page)) return kRepeat;
    const bool last = level == kept.Level;
    const int32_t count = page->KeyCount();
    const int32_t at = kept.Slot[l];
    const uint8_t type = page->PageType();
    if (count < 1 || page->IsBranch() == last || (level == 1 && type != kRootBranchPage && type != kRootLeafPage))
      return 0;
    // The slot is still the one a search would choose: the last entry not
    // above the key (a branch's first also for a key below it), and the
    // next entry above the key.
    if (at < (last ? 0 : 1) || at > count) return 0;
    const TOVDBPage& seen = *page;
    if (at >= 1 && (last || at > 1) && CompareKeys(seen.GetKeyData(at), key, kl) > 0) return 0;
    if (at < count && CompareKeys(seen.GetKeyData(at + 1), key, kl) <= 0) return 0;
    if (last) {
      leaf = std::move(page);
      break;
    }
    // The entry must still lead to the page kept for the next level. On a return of 0 from here
    // the levels already passed stay pinned in pages; TryInsert releases them before it searches.
    if (page->GetKeyPointer(at) != kept.Page[l + 1]) return 0;
    pages.Keep(level, std::move(page));
  }
  path = kept;
  slot = kept.Slot[static_cast<size_t>(kept.Level)];
  return 1;
}

// Stricter than a search: on the way down the first key of each child must also equal the branch
// entry that led to it. False can therefore mean a missing key, another record or a branch entry
// that does not match its child.
bool TOVDBIndexTree::KeyPointsToRecord(const uint8_t* key, int32_t recordNumber) {
  const int32_t kl = active_->KeyLength;
  for (;;) {
    TPageRef page;
    bool repeat = false;
    if (!FetchRoot(page, repeat)) {
      if (repeat) continue;
      return false;
    }
    bool again = false;
    for (int level = 1;; ++level) {
      if (level > kMaxTreeDepth) RaiseCorrupt();
      const THit hit = SearchPage(*page, TSearch::Exact, key, kl, false);
      if (!page->IsBranch()) {
        const bool ok = hit.Found && page->GetKeyPointer(hit.Slot) == recordNumber;
        page.Release();
        CheckInvariants();
        return ok;
      }
      // The entry's key is copied because fetching the child into the same reference releases the
      // page it lies on.
      std::vector<uint8_t> entry(page->GetKeyData(hit.Slot), page->GetKeyData(hit.Slot) + kl);
      if (!Fetch(page->GetKeyPointer(hit.Slot), page)) {
        again = true;
        break;
      }
      if (page->KeyCount() < 1 || CompareKeys(page->GetKeyData(1), entry.data(), kl) != 0) {
        page.Release();
        CheckInvariants();
        return false;
      }
    }
    if (again) continue;
  }
}

bool TOVDBIndexTree::PositionOnRecordNumber(int32_t n) {
  const int32_t first = Position.RangeActive ? Position.RangeFirst : 1;
  const int32_t last = Position.RangeActive ? Position.RangeLast : source_.RecordCount();
  // N counts from the start of the range: with RangeFirst 11, n = 3 asks for key 13 of the index.
  // Without a range first is 1 and the target is N itself.
  const int32_t target = first - 1 + n;
  if (active_->NoKeyStatistics) {
    int r;
    while ((r = TryWalkToRecordNumber(target, last)) == kRepeat) {
    }
    CheckInvariants();
    return r == 1;
  }
  for (;;) {
    TPageRef page;
    bool repeat = false;
    if (!FetchRoot(page, repeat)) {
      if (repeat) continue;
      ResetPosition();
      return false;
    }
    int32_t base = 0;
    bool again = false;
    for (int level = 1;; ++level) {
      if (level > kMaxTreeDepth) RaiseCorrupt();
      const int32_t count = page->KeyCount();
      if (count < 1) RaiseCorrupt();
      if (!page->IsBranch()) {
        const int32_t slot = std::clamp(target - base, 1, count);
        SetPosition(*page, slot, base + slot);
        page.Release();
        if (target > last) Position.EOF_ = true;
        CheckInvariants();
        return base + slot == target && target <= last;
      }
      // Skips children by their key counts. With counts 5, 7 and 4 and target 9, the first child
      // is passed and base becomes 5; 5 + 7 is not below 9, so child 2 is taken and the leaf slot
      // is 9 - 5 = 4.
      int32_t i = 1;
      while (i < count && base + page->GetSubtreeKeyCount(i) < target) base += page->GetSubtreeKeyCount(i++);
      if (!Fetch(page->GetKeyPointer(i), page)) {
        again = true;
        break;
      }
    }
    if (again) continue;
  }
}

// For indexes without key statistics: goes down to the first leaf and counts along the links. With
// leaves of 10, 8 and 9 keys and target 21, base becomes 10, then 18, and the slot is 3.
int TOVDBIndexTree::TryWalkToRecordNumber(int32_t target, int32_t last) {
  TPageRef page;
  bool repeat = false;
  if (!FetchRoot(page, repeat)) {
    if (repeat) return kRepeat;
    ResetPosition();
    return 0;
  }
  for (int level = 1; page->IsBranch(); ++level) {
    if (level > kMaxTreeDepth) RaiseCorrupt();
    if (!Fetch(page->GetKeyPointer(1), page)) return kRepeat;
    if (page->KeyCount() < 1) RaiseCorrupt();
  }
  // Along the leaves until the one that holds the target (or the last).
  int32_t base = 0, pages = 0;
  while (base + page->KeyCount() < target && page->NextPage() != 0) {
    if (++pages > File().BufferCount()) RaiseCorrupt();
    // The count is taken before the fetch replaces the page in the same reference.
    const int32_t keys = page->KeyCount();
    if (!FetchLinkedLeaf(page->NextPage(), page)) return kRepeat;
    base += keys;
  }
  const int32_t slot = std::clamp(target - base, 1, page->KeyCount());
  SetPosition(*page, slot, base + slot);
  page.Release();
  if (target > last) Position.EOF_ = true;
  return base + slot == target && target <= last ? 1 : 0;
}

// ---- Verification ----

bool TOVDBIndexTree::VerifySubtree(int32_t page, const uint8_t* firstKey, int32_t expected,
                                   const TLeafKeyCheck& leafKey) {
  const int r = VerifyPage(page, firstKey, expected, 1, leafKey);
  CheckInvariants();
  return r == 1;
}

// 1 sound, 0 not; a page that cannot be read counts as not sound.
int TOVDBIndexTree::VerifyPage(int32_t number, const uint8_t* firstKey, int32_t expected, int depth,
                               const TLeafKeyCheck& leafKey) {
  if (depth > kMaxTreeDepth || number < 1 || number > File().BufferCount()) return 0;
  TPageRef page;
  // Fetch raises the corrupt error for a page that does not fit the index. Here that is an answer,
  // not a failure, so it becomes 0; other engine errors go on to the caller.
  try {
    if (!Fetch(number, page)) return 0;
  } catch (const EOVDBEngineError& e) {
    if (e.Code() != OVDB_INDEXCORRUPT) throw;
    return 0;
  }
  const int32_t count = page->KeyCount();
  const int32_t kl = active_->KeyLength;
  if (count < 1) return 0;
  if (firstKey && CompareKeys(page->GetKeyData(1), firstKey, kl) != 0) return 0;
  int32_t sum = 0;
  if (!page->IsBranch()) {
    const int32_t records = source_.PhysicalRecordCount();
    for (int32_t i = 1; i <= count; ++i) {
      const int32_t record = page->GetKeyPointer(i);
      if (record < 1 || record > records) return 0;
      if (leafKey && !leafKey(page->GetKeyData(i), record)) return 0;
    }
    sum = count;
  } else {
    // The entries are copied first: the children's fetches may evict the page.
    struct TChild {
      std::vector<uint8_t> key;
      int32_t page;
      int32_t count;
    };
    std::vector<TChild> children;
    for (int32_t i = 1; i <= count; ++i)
      children.push_back({std::vector<uint8_t>(page->GetKeyData(i), page->GetKeyData(i) + kl), page->GetKeyPointer(i),
                          page->GetSubtreeKeyCount(i)});
    // Releasing the branch before its children are visited means the recursion pins one page at a
    // time, however deep the tree is.
    page.Release();
    for (const TChild& c : children) {
      // The child is checked against its entry's key and count, so the sum can use the entry's
      // count. Children with 5, 7 and 4 keys must give the 16 that the entry above them holds.
      // Without key statistics the final comparison is skipped.
      if (VerifyPage(c.page, c.key.data(), c.count, depth + 1, leafKey) != 1) return 0;
      sum += c.count;
    }
  }
  return active_->NoKeyStatistics || expected < 0 || sum == expected ? 1 : 0;
}

// ---- Record sets and read-ahead ----

template <class F>
void TOVDBIndexTree::WalkKeyRange(const TOVDBPage& page, bool& repeat, int32_t slot, const uint8_t* endKey,
                                  F&& take) {
  // Gives the record numbers from slot up to and including endKey to take, one call per leaf,
  // until the range ends or take returns false. When repeat comes back true, take has already had
  // the leaves before the break, so the caller must drop its result before trying again.
  repeat = false;
  // The first page belongs to the caller and is not released here; the following leaves are held
  // by next, which current points into.
  const TOVDBPage* current = &page;
  TPageRef next;
  int32_t pages = 0;
  // The buffer is shared by the walks of this tree to keep its memory, so take must not start
  // another walk and must not keep the pointer.
  std::vector<int32_t>& records = rangeRecords_;
  for (;;) {
    const int32_t count = current->KeyCount();
    const int32_t first = std::max(slot, 1);
    // The keys are in order: a page whose last key is in the range is taken whole.
    int32_t last = count;
    if (count >= first && CompareKeys(current->GetKeyData(count), endKey, active_->KeyLength) > 0) {
      last = first;
      while (last <= count && CompareKeys(current->GetKeyData(last), endKey, active_->KeyLength) <= 0) ++last;
      --last;
    }
    records.clear();
    for (int32_t i = first; i <= last; ++i) records.push_back(current->GetKeyPointer(i));
    // A last slot below the count means that the range ended inside this page, so no further leaf
    // is read.
    if (!take(records.data(), records.size()) || last < count) {
      next.Release();
      CheckInvariants();
      return;
    }
    const int32_t number = current->NextPage();
    if (number == 0) break;
    if (++pages > File().BufferCount()) RaiseCorrupt();
    if (!FetchLinkedLeaf(number, next)) {
      repeat = true;
      return;
    }
    current = next.get();
    slot = 1;
  }
  next.Release();
  CheckInvariants();
}

// Adds to the bitmap and does not clear it, so several ranges can be gathered in one. After a
// repeat it holds the records of the leaves read so far.
void TOVDBIndexTree::CollectKeyRange(const TOVDBPage& page, TOVDBSparseBitmap& bitmap, bool& repeat, int32_t slot,
                                     const uint8_t* endKey) {
  WalkKeyRange(page, repeat, slot, endKey, [&](const int32_t* records, size_t n) {
    bitmap.IncludeMany(records, n);
    return true;
  });
}

// Stores at most max record numbers in key order and returns how many. The walk stops after the
// leaf on which max is reached, so a small max does not read the rest of the range.
int32_t TOVDBIndexTree::CollectFirstKeys(const TOVDBPage& page, int32_t* records, int32_t max, bool& repeat,
                                         int32_t slot, const uint8_t* endKey) {
  int32_t got = 0;
  WalkKeyRange(page, repeat, slot, endKey, [&](const int32_t* numbers, size_t n) {
    for (size_t i = 0; i < n && got < max; ++i) records[got++] = numbers[i];
    return got < max;
  });
  return got;
}

// Length of the run in which the record number changes by one with each slot. For records 7, 8, 9,
// 12 it is 3 from slot 1 with direction 1, and 3 from slot 3 with another direction, which goes
// back over 9, 8, 7. The run ends at the page's edge; 0 means a bad slot or limit or a branch
// page.
int32_t TOVDBIndexTree::CountConsecutiveRecords(const TOVDBPage& page, int32_t limit, int32_t slot,
                                                int direction) const {
  const int32_t count = page.KeyCount();
  if (slot < 1 || slot > count || limit < 1 || page.IsBranch()) return 0;
  const int step = direction == 1 ? 1 : -1;
  int32_t n = 1;
  for (int32_t i = slot; n < limit; i += step, ++n) {
    const int32_t j = i + step;
    if (j < 1 || j > count || page.GetKeyPointer(j) != page.GetKeyPointer(i) + step) break;
  }
  return n;
}

// ---- Ranges ----

void TOVDBIndexTree::SetRangeStartKey(const uint8_t* key) {
  std::fill(Position.RangeStartKey.begin(), Position.RangeStartKey.end(), 0);
  if (key) std::memcpy(Position.RangeStartKey.data(), key, static_cast<size_t>(active_->KeyLength));
}

void TOVDBIndexTree::SetRangeEndKey(const uint8_t* key) {
  std::fill(Position.RangeEndKey.begin(), Position.RangeEndKey.end(), 0);
  if (key) std::memcpy(Position.RangeEndKey.data(), key, static_cast<size_t>(active_->KeyLength));
}

// Sets the flag alone. It has to come before ComputeRangeBounds, which without it sets the bounds
// to the whole table.
void TOVDBIndexTree::RangeOn() { Position.RangeActive = true; }

void TOVDBIndexTree::RangeOff() { RangeOff(active_->KeyLength); }

// The range keys hold zeros past the active index's key length (they are
// set through it and cleared at each change of index), so only the longer
// of that and the last index's is cleared: a filter that changes index
// for every joined row would clear two whole key buffers twice a row.
void TOVDBIndexTree::RangeOff(int32_t lastKeyLength) {
  const auto clear = [&](std::vector<uint8_t>& key) {
    // If the last index had 40-byte keys and the new one has 12, 40 bytes are cleared, so nothing
    // of the old range is left for an index with longer keys loaded later. The zero in the maximum
    // and the cut to the buffer's size keep the fill inside the buffer.
    const size_t n = static_cast<size_t>(std::max({lastKeyLength, active_->KeyLength, 0}));
    std::fill(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min(n, key.size())), 0);
  };
  clear(Position.RangeStartKey);
  clear(Position.RangeEndKey);
  Position.RangeFirst = 1;
  Position.RangeLast = source_.RecordCount();
  Position.RangeActive = false;
}

// A bitmap takes precedence over the range. A bound of 0 means that no key lies on that side, so
// the range is empty. Bounds 5 and 9 give 5 records; bounds 5 and 4, from a range that falls
// between two keys, give 0.
int32_t TOVDBIndexTree::GetRecordCount() const {
  if (Position.BitmapNavigation) return Position.RecordBitmap.Count();
  if (!Position.RangeActive) return source_.RecordCount();
  if (Position.RangeFirst <= 0 || Position.RangeLast <= 0) return 0;
  return std::max(Position.RangeLast - Position.RangeFirst + 1, 0);
}

bool TOVDBIndexTree::NoRecords() const {
  return Position.BitmapNavigation ? Position.RecordBitmap.Empty() : GetRecordCount() == 0;
}

// Turns the range keys into the numbers of the first and last key inside. In physical order, with
// a bitmap or without an active range the bounds cover the table. A start key above the end key
// gives 0 and 0 without a search.
void TOVDBIndexTree::ComputeRangeBounds() {
  if (active_->Number == kPhysicalOrder || !Position.RangeActive || Position.BitmapNavigation) {
    Position.RangeFirst = 1;
    Position.RangeLast = source_.RecordCount();
    return;
  }
  if (CompareKeys(Position.RangeStartKey.data(), Position.RangeEndKey.data(), active_->KeyLength) > 0) {
    Position.RangeFirst = Position.RangeLast = 0;
    return;
  }
  while (TryComputeRangeBounds() == kRepeat) {
  }
  CheckInvariants();
}

int TOVDBIndexTree::TryComputeRangeBounds() {
  const int32_t kl = active_->KeyLength;
  for (const bool first : {true, false}) {
    const uint8_t* bound = first ? Position.RangeStartKey.data() : Position.RangeEndKey.data();
    int32_t& result = first ? Position.RangeFirst : Position.RangeLast;
    TPageRef leaf;
    THit hit;
    int32_t number = 0;
    if (!Descend(first ? TSearch::FirstNotBelow : TSearch::LastNotAbove, bound, kl, false, leaf, hit, number,
                 nullptr))
      return kRepeat;
    if (!leaf) {
      Position.RangeFirst = Position.RangeLast = 0;
      return 0;
    }
    const int c = CompareKeys(leaf->GetKeyData(hit.Slot), bound, kl);
    if (first ? c >= 0 : c <= 0) {
      result = number;
      continue;
    }
    // Every key of the leaf lies beyond the bound: the neighbouring leaf's
    // nearest key decides.
    const int32_t neighbour = first ? leaf->NextPage() : leaf->PriorPage();
    if (neighbour == 0) {
      result = 0;
      continue;
    }
    TPageRef other;
    if (!Fetch(neighbour, other)) return kRepeat;
    if (other->KeyCount() < 1 || other->IsBranch()) RaiseCorrupt();
    const int oc = CompareKeys(other->GetKeyData(first ? 1 : other->KeyCount()), bound, kl);
    result = (first ? oc >= 0 : oc <= 0) ? number + (first ? 1 : -1) : 0;
  }
  return 0;
}

// ---- Changes ----

void TOVDBIndexTree::NoteTouched(int32_t page) {
#ifndef NDEBUG
  touched_.push_back(page);
#else
  (void)page;
#endif
}

// Inserts the entry after slot position of the target and removes it from the source. InsertKey
// changes position to the new slot. The compressed sizes are adjusted while the entry is present:
// after the insert on one page, before the delete on the other. The counts in the parent are left
// to the caller.
void TOVDBIndexTree::MoveEntry(TOVDBPage& from, int32_t n, TOVDBPage& to, int32_t position) {
  to.InsertKey(from.GetKeyData(n), position);
  to.SetKeyPointer(position, from.GetKeyPointer(n));
  to.SetSubtreeKeyCount(position, from.GetSubtreeKeyCount(n));
  to.AdjustKeyCompression(position, true, false);
  from.AdjustKeyCompression(n, false, false);
  from.DeleteKey(n);
}

// Carries a page's new first key to the entries above. With path slots 3, 1 above a leaf on level
// 3, the entry on level 2 is replaced, and since it is that page's first, so is entry 3 on level
// 1. An entry in another slot ends the climb, as its page's first key stays the same.
bool TOVDBIndexTree::ReplaceFirstKeyUpwards(const TOVDBDescentPath& path, int level, const uint8_t* key) {
  // The key may lie on a page below: copied before any page changes.
  std::array<uint8_t, kKeyBufferSize> copy;
  std::memcpy(copy.data(), key, static_cast<size_t>(active_->KeyLength));
  for (int l = level - 1; l >= 1; --l) {
    TPageRef page;
    if (!Fetch(path.Page[static_cast<size_t>(l)], page)) return false;
    const int32_t slot = path.Slot[static_cast<size_t>(l)];
    page->ReplaceKey(copy.data(), slot);
    NoteTouched(page->BufferNumber);
    if (slot != 1) break;
  }
  return true;
}

// Adds or takes off one key on the entries chosen above the changed leaf. The descent left those
// pages pinned, so no fetch happens here and no repeat can leave half of the levels counted. It
// gives the pages back at the end.
void TOVDBIndexTree::CountOnPages(const TOVDBDescentPath& path, int level, int delta, TPathPages& pages) {
  for (int l = 1; l < level; ++l) {
    TOVDBPage* page = pages[l].get();
    if (!page) RaiseCorrupt();
    const int32_t slot = path.Slot[static_cast<size_t>(l)];
    if (delta > 0)
      page->IncSubtreeKeyCount(slot);
    else
      page->DecSubtreeKeyCount(slot);
    NoteTouched(page->BufferNumber);
  }
  pages.ReleaseAll();
}

// Inserts without a look for an equal key; a caller that must keep keys unique checks before or
// uses InsertUniqueIndexKey.
void TOVDBIndexTree::InsertIndexKey(const uint8_t* key, int32_t recordNumber) { InsertKey(key, recordNumber, nullptr); }

// Returns false for a key that is already there and leaves the index as it was. The test shares
// the descent of the insert, so no separate search is needed.
bool TOVDBIndexTree::InsertUniqueIndexKey(const uint8_t* key, int32_t recordNumber) {
  bool duplicate = false;
  InsertKey(key, recordNumber, &duplicate);
  return !duplicate;
}

// Repeats the insert until an attempt runs through. The list of touched pages is emptied after a
// failed attempt, so the check at the end looks at the pages of the completed one, and emptied
// again so that later checks do not look at them.
void TOVDBIndexTree::InsertKey(const uint8_t* key, int32_t recordNumber, bool* duplicate) {
  touched_.clear();
  while (!TryInsert(key, recordNumber, duplicate)) touched_.clear();
  CheckInvariants();
  touched_.clear();
}

// One attempt; false asks for another. True also stands for a duplicate, which is reported through
// the pointer. The place is looked for in three ways, the cheaper first: the path kept by the
// check, the right edge, then a search.
bool TOVDBIndexTree::TryInsert(const uint8_t* key, int32_t recordNumber, bool* duplicate) {
  // The first key makes a root page that is also a leaf. Its number is stored in the file after
  // the page is filled, so the root number does not lead to an empty page.
  if (GetRootPageNumber() == 0) {
    TPageRef root;
    if (!Allocate(root)) return false;
    root->SetPageType(kRootLeafPage);
    int32_t position = 0;
    root->InsertKey(key, position);
    root->SetKeyPointer(position, recordNumber);
    root->AdjustKeyCompression(position, true, false);
    SetRootPageNumber(root->BufferNumber);
    return true;
  }
  TOVDBDescentPath& path = Position.Path;
  TPathPages& pages = PathPages();
  const TPathPages::TGiveBack giveBack{pages};
  TPageRef leaf;
  int32_t position = 0;
  const int followed = FollowCheckedPath(key, path, pages, leaf, position);
  if (followed == kRepeat) return false;
  if (followed == 0) {
    // A path that failed on a lower level has left the pages above it pinned; they go back before
    // the next descent fills the same levels.
    leaf.Release();
    pages.ReleaseAll();
    const int edge = DescendRightEdge(key, leaf, path, &pages);
    if (edge == kRepeat) return false;
    if (edge == 1) {
      position = leaf->KeyCount();
    } else {
      THit hit;
      int32_t number = 0;
      if (!Descend(TSearch::Insert, key, active_->KeyLength, false, leaf, hit, number, &path, false, false, &pages))
        return false;
      position = hit.Slot;
    }
  }
  // The insert slot follows the last entry not above the key: in a unique
  // index an equal key can only be there.
  if (duplicate && position >= 1 &&
      CompareKeys(std::as_const(*leaf).GetKeyData(position), key, active_->KeyLength) == 0) {
    *duplicate = true;
    return true;
  }
  // Slot and key count are compared as they were before the insert, so this has to stand ahead of
  // InsertKey. The counts above come next, while their pages are still pinned.
  NoteInsertPlace(*leaf, position);
  const int level = path.Level;
  CountOnPages(path, level, 1, pages);
  // Position goes in as the slot to insert after, 0 for the front, and comes back as the new key's
  // own slot. The lines below use the new value; 1 means that the page's first key changed and the
  // entries above must follow.
  leaf->InsertKey(key, position);
  leaf->SetKeyPointer(position, recordNumber);
  leaf->AdjustKeyCompression(position, true, false);
  NoteTouched(leaf->BufferNumber);
  if (position == 1 && !ReplaceFirstKeyUpwards(path, level, key)) return false;
  // A page is split as soon as the insert fills it and not when the next key comes, so an insert
  // finds room on the leaf it reaches. The debug check relies on this when it asserts that touched
  // pages are not full.
  if (leaf->IsFull()) return Split(leaf, level, path);
  return true;
}

// Divides a full page in two and enters the new right page in the parent, which may then have to
// be split as well, up to the root. The path gives the parent and the entry that led to this page.
bool TOVDBIndexTree::Split(TPageRef& page, int level, const TOVDBDescentPath& path) {
  TOVDBPage& left = *page;
  const uint8_t type = left.PageType();
  const bool wasRoot = type == kRootBranchPage || type == kRootLeafPage;
  if (wasRoot && level != 1) {
    TOVDBErrorContext context;
    context.TableName = source_.TableName();
    context.DatabaseName = source_.DatabaseName();
    GetEngineManager()->RaiseError(OVDB_TABLEFULL, context);
  }
  // The new page is obtained before the full one is touched, so a repeat at this point leaves the
  // tree unsplit.
  TPageRef right;
  if (!Allocate(right)) return false;
  const uint8_t newType = left.IsBranch() ? kBranchPage : kLeafPage;
  left.SetPageType(newType);
  right->SetPageType(newType);
  const int32_t count = left.KeyCount();
  // The left page keeps the larger half: of 7 entries 4 stay and 3 go. The entries are copied
  // before the left page's count is cut.
  const int32_t keep = (count + 1) / 2;
  right->AppendEntries(std::as_const(left), keep + 1, count);
  left.SetKeyCount(keep);
  right->AdjustKeyCompression(1, true, true);
  left.RecomputeCompressedSize();
  right->RecomputeCompressedSize();
  // Link the new page in after the left one.
  right->SetPriorPage(left.BufferNumber);
  right->SetNextPage(left.NextPage());
  // The page after the split one still links back to the left page and must now name the right
  // one, or the walks would find a link that does not match. The left page's own next link changes
  // last, because it is read here.
  if (left.NextPage() != 0) {
    TPageRef after;
    if (!Fetch(left.NextPage(), after)) return false;
    after->SetPriorPage(right->BufferNumber);
    after->Modified = true;
  }
  left.SetNextPage(right->BufferNumber);
  // Halves equal in number can differ in compressed size. Entries move across the border one by
  // one until the pages fit, but each keeps at least one key. If a page is still full after that,
  // the error is raised.
  if (left.IsCompressedLeaf()) {
    const int32_t usable = File().BufferDataSize();
    while (left.CompressedSize() > usable && left.KeyCount() > 1) MoveEntry(left, left.KeyCount(), *right, 0);
    while (right->CompressedSize() > usable && right->KeyCount() > 1) MoveEntry(*right, 1, left, left.KeyCount());
  }
  if (left.IsFull() || right->IsFull()) RaiseCorrupt();
  NoteTouched(left.BufferNumber);
  NoteTouched(right->BufferNumber);

  const int32_t leftCount = left.TotalKeyCount(), rightCount = right->TotalKeyCount();
  // First keys, counts and numbers are copied out because both pages are released before the
  // parent is fetched.
  const std::vector<uint8_t> leftKey(left.GetKeyData(1), left.GetKeyData(1) + active_->KeyLength);
  const std::vector<uint8_t> rightKey(right->GetKeyData(1), right->GetKeyData(1) + active_->KeyLength);
  const int32_t leftNumber = left.BufferNumber, rightNumber = right->BufferNumber;
  page.Release();
  right.Release();

  // The old root stays in place as the left page and a new page becomes the root above both, which
  // makes the tree one level deeper. Position runs from 0 to 1 to 2, so the entries come in key
  // order.
  if (wasRoot) {
    TPageRef root;
    if (!Allocate(root)) return false;
    root->SetPageType(kRootBranchPage);
    int32_t position = 0;
    for (const auto& [key, child, keys] : {std::tuple(leftKey.data(), leftNumber, leftCount),
                                           std::tuple(rightKey.data(), rightNumber, rightCount)}) {
      root->InsertKey(key, position);
      root->SetKeyPointer(position, child);
      root->SetSubtreeKeyCount(position, keys);
    }
    SetRootPageNumber(root->BufferNumber);
    return true;
  }
  if (level < 2) RaiseCorrupt();
  const int up = level - 1;
  TPageRef parent;
  if (!Fetch(path.Page[static_cast<size_t>(up)], parent)) return false;
  const int32_t slot = path.Slot[static_cast<size_t>(up)];
  if (slot < 1 || slot > parent->KeyCount() || parent->GetKeyPointer(slot) != leftNumber) RaiseCorrupt();
  // The left page keeps its first key, so its entry needs only a new count, and the right page's
  // entry goes in directly after it. If 7 keys became 4 and 3, the two entries still add up to 7
  // and the levels above need no change.
  parent->SetSubtreeKeyCount(slot, leftCount);
  int32_t position = slot;
  parent->InsertKey(rightKey.data(), position);
  parent->SetKeyPointer(position, rightNumber);
  parent->SetSubtreeKeyCount(position, rightCount);
  NoteTouched(parent->BufferNumber);
  if (parent->IsFull()) return Split(parent, up, path);
  return true;
}

void TOVDBIndexTree::DeleteIndexKey(const uint8_t* key) {
  touched_.clear();
  while (!TryDelete(key)) touched_.clear();
  CheckInvariants();
  touched_.clear();
}

// Deletes by a path that an earlier search left, such as the one from FoundPath, and so saves the
// search. A path that no longer fits does no harm to the tree: TryDelete then descends by itself.
void TOVDBIndexTree::DeleteIndexKey(const uint8_t* key, const TOVDBDescentPath& found) {
  touched_.clear();
  // After a repeat the delete descends.
  if (!TryDelete(key, &found)) {
    touched_.clear();
    while (!TryDelete(key)) touched_.clear();
  }
  CheckInvariants();
  touched_.clear();
}

// The path of the last key search, or null if that search did not complete or was made on another
// index. It points at a member that the next search overwrites.
const TOVDBDescentPath* TOVDBIndexTree::FoundPath() const {
  return foundIndex_ == active_->Number && foundPath_.Level >= 1 ? &foundPath_ : nullptr;
}

// Takes one key out; false asks for another attempt. Leaves are not merged with their neighbours:
// a leaf stays until its last key goes, and then its entry is removed from the branch above, where
// Rebalance does its work.
bool TOVDBIndexTree::TryDelete(const uint8_t* key, const TOVDBDescentPath* found) {
  if (GetRootPageNumber() == 0) RaiseCorrupt();
  TOVDBDescentPath& path = Position.Path;
  TPathPages& pages = PathPages();
  const TPathPages::TGiveBack giveBack{pages};
  TPageRef leaf;
  THit hit;
  int32_t number = 0;
  const int followed = found ? FollowFoundPath(key, *found, path, pages, leaf, hit.Slot) : 0;
  if (followed == kRepeat) return false;
  if (followed == 1) {
    hit.Found = true;
  } else {
    leaf.Release();
    pages.ReleaseAll();
    if (!Descend(TSearch::LastNotAbove, key, active_->KeyLength, false, leaf, hit, number, &path, false, false,
                 &pages))
      return false;
  }
  // Only the key itself is taken out; a missing key leaves the tree alone.
  if (!leaf || !hit.Found) RaiseCorrupt();
  const int level = path.Level;
  CountOnPages(path, level, -1, pages);
  int32_t slot = hit.Slot;
  // The compressed size is adjusted before the entry goes, since the call refers to it by its
  // slot.
  leaf->AdjustKeyCompression(slot, false, false);
  leaf->DeleteKey(slot);
  NoteTouched(leaf->BufferNumber);
  if (leaf->KeyCount() > 0) {
    // With slot 1 gone the next key is the leaf's first, and the entries above must show it.
    if (hit.Slot == 1 && !ReplaceFirstKeyUpwards(path, level, leaf->GetKeyData(1))) return false;
    return true;
  }
  // The root leaf has lost its last key: the index is empty and its root number is 0, the state
  // from which TryInsert makes a new root.
  if (level == 1) {
    FreeIndexPage(leaf.get());
    SetRootPageNumber(0);
    return true;
  }
  // Unlinking comes first, because FreeIndexPage uses the next link for the free chain and the
  // neighbours could no longer be joined.
  if (!Unlink(*leaf)) return false;
  FreeIndexPage(leaf.get());
  leaf.Release();
  return RemoveEntry(path, level - 1);
}

// The counterpart of FollowCheckedPath for a delete. The leaf slot must hold the key itself, and
// the path comes from the caller, so its depth is checked before it is used as an index. The
// results 1, 0 and kRepeat mean the same.
int TOVDBIndexTree::FollowFoundPath(const uint8_t* key, const TOVDBDescentPath& found, TOVDBDescentPath& path,
                                    TPathPages& pages, TPageRef& leaf, int32_t& slot) {
  const int32_t kl = active_->KeyLength;
  const auto compare = [&](const uint8_t* e) { return byteKeys_ ? CompareBytes(e, key, kl) : CompareKeys(e, key, kl); };
  const int depth = found.Level;
  if (depth < 1 || depth > kMaxTreeDepth || found.Page[1] != GetRootPageNumber()) return 0;
  // Each page is fetched only when the page above, checked, leads to it:
  // the pages a descent would fetch, in its order.
  for (int level = 1; level <= depth; ++level) {
    const size_t l = static_cast<size_t>(level);
    TPageRef page;
    if (!Fetch(found.Page[l], page)) return kRepeat;
    const bool last = level == depth;
    const int32_t count = page->KeyCount();
    const int32_t at = found.Slot[l];
    const uint8_t type = page->PageType();
    if (count < 1 || page->IsBranch() == last || (level == 1 && type != kRootBranchPage && type != kRootLeafPage))
      return 0;
    // The slot is still the one a search would choose: the last entry not
    // above the key (a branch's first also for a key below it), on the leaf
    // the key itself, and the next entry above the key.
    if (at < 1 || at > count) return 0;
    const TOVDBPage& seen = *page;
    // Entry 1 of a branch is not compared, because a search takes it for keys below it as well; -1
    // lets it pass the test.
    const int c = last || at > 1 ? compare(seen.GetKeyData(at)) : -1;
    if (last ? c != 0 : c > 0) return 0;
    if (at < count && compare(seen.GetKeyData(at + 1)) <= 0) return 0;
    if (last) {
      leaf = std::move(page);
      break;
    }
    if (page->GetKeyPointer(at) != found.Page[l + 1]) return 0;
    pages.Keep(level, std::move(page));
  }
  // Copied after all levels have passed. The parents are taken from the page numbers above them,
  // with 0 for the root, and levels deeper than the path are left alone.
  path.Level = depth;
  for (int level = 1; level <= depth; ++level) {
    const size_t l = static_cast<size_t>(level);
    path.Slot[l] = found.Slot[l];
    path.Page[l] = found.Page[l];
    path.Parent[l] = level == 1 ? 0 : found.Page[l - 1];
  }
  slot = found.Slot[static_cast<size_t>(depth)];
  return 1;
}

// Takes a page out of its level's chain.
bool TOVDBIndexTree::Unlink(TOVDBPage& page) {
  // For pages 4, 7, 9 and page 7 taken out, page 4 gets next link 9 and page 9 gets prior link 4.
  // A missing neighbour is skipped. The page keeps its own next link until FreeIndexPage replaces
  // it.
  for (const bool prior : {true, false}) {
    const int32_t number = prior ? page.PriorPage() : page.NextPage();
    if (number == 0) continue;
    TPageRef neighbour;
    if (!Fetch(number, neighbour)) return false;
    if (prior)
      neighbour->SetNextPage(page.NextPage());
    else
      neighbour->SetPriorPage(page.PriorPage());
    NoteTouched(number);
  }
  page.SetPriorPage(0);
  return true;
}

// Deletes the entry that the path chose on Level, then keeps the page in shape.
bool TOVDBIndexTree::RemoveEntry(const TOVDBDescentPath& path, int level) {
  TPageRef page;
  if (!Fetch(path.Page[static_cast<size_t>(level)], page)) return false;
  int32_t slot = path.Slot[static_cast<size_t>(level)];
  if (!page->IsBranch() || slot < 1 || slot > page->KeyCount()) RaiseCorrupt();
  // The counts above need no change: the subtree behind this entry is empty, or its keys were
  // moved to a sibling whose entry already counts them. The first key may change, though, and is
  // then carried upwards.
  page->DeleteKey(slot);
  NoteTouched(page->BufferNumber);
  if (page->KeyCount() > 0 && path.Slot[static_cast<size_t>(level)] == 1 &&
      !ReplaceFirstKeyUpwards(path, level, page->GetKeyData(1)))
    return false;
  return Rebalance(page, level, path);
}

// Keeps a branch page at least half full where a sibling allows it: it merges the page into the
// sibling or shares the entries. A merge removes an entry from the parent and so can go on up to
// the root.
bool TOVDBIndexTree::Rebalance(TPageRef& page, int level, const TOVDBDescentPath& path) {
  if (level == 1) {
    if (page->KeyCount() == 0) {
      FreeIndexPage(page.get());
      // A root branch with one entry has no choice left to offer, so its child takes over and the
      // tree loses a level. The child gets a root type and no neighbours, as FetchRoot demands the
      // type.
      SetRootPageNumber(0);
    } else if (page->KeyCount() == 1) {
      // The only child becomes the root.
      TPageRef child;
      if (!Fetch(page->GetKeyPointer(1), child)) return false;
      child->SetPageType(child->IsBranch() ? kRootBranchPage : kRootLeafPage);
      child->SetPriorPage(0);
      child->SetNextPage(0);
      NoteTouched(child->BufferNumber);
      SetRootPageNumber(child->BufferNumber);
      FreeIndexPage(page.get());
    }
    return true;
  }
  // With a capacity of 10, a page of 5 entries is left alone and one of 4 is treated.
  if (page->KeyCount() * 2 >= page->Capacity()) return true;
  const int up = level - 1;
  TPageRef parent;
  if (!Fetch(path.Page[static_cast<size_t>(up)], parent)) return false;
  const int32_t slot = path.Slot[static_cast<size_t>(up)];
  const int32_t entries = parent->KeyCount();
  if (slot < 1 || slot > entries || parent->GetKeyPointer(slot) != page->BufferNumber) RaiseCorrupt();
  if (entries < 2) {
    // No sibling under this parent: an empty page goes, one with keys stays.
    if (page->KeyCount() > 0) return true;
    if (!Unlink(*page)) return false;
    FreeIndexPage(page.get());
    page.Release();
    parent.Release();
    return RemoveEntry(path, up);
  }
  // The left sibling is used unless the page is its parent's first entry.
  const bool useLeft = slot == entries || slot != 1;
  const int32_t siblingSlot = useLeft ? slot - 1 : slot + 1;
  TPageRef sibling;
  if (!Fetch(parent->GetKeyPointer(siblingSlot), sibling)) return false;
  if (!sibling->IsBranch() || sibling->KeyCount() < 1) RaiseCorrupt();
  NoteTouched(sibling->BufferNumber);
  TOVDBPage& p = *page;
  TOVDBPage& s = *sibling;
  const int32_t total = p.KeyCount() + s.KeyCount();
  // The limit is strict, so the merged page ends below its capacity.
  if (total < p.Capacity()) {
    // Merge the page into its sibling and drop the page's parent entry.
    if (useLeft) {
      while (p.KeyCount() > 0) MoveEntry(p, 1, s, s.KeyCount());
    } else {
      // From the last entry to the first, each to the front, which keeps the order. The sibling
      // then starts with another key, so its parent entry is replaced. The page is entry 1 here:
      // when RemoveEntry drops it, the sibling's entry becomes the first and its key is carried
      // upwards.
      for (int32_t i = p.KeyCount(); i >= 1; --i) MoveEntry(p, i, s, 0);
      parent->ReplaceKey(s.GetKeyData(1), siblingSlot);
    }
    parent->SetSubtreeKeyCount(siblingSlot, s.TotalKeyCount());
    if (!Unlink(p)) return false;
    FreeIndexPage(&p);
    page.Release();
    sibling.Release();
    parent.Release();
    return RemoveEntry(path, up);
  }
  // Share the entries: the sibling ends with the larger half.
  TOVDBPage& left = useLeft ? s : p;
  TOVDBPage& right = useLeft ? p : s;
  // Of 9 entries the left page gets 5 if it is the sibling and 4 if it is the page itself, so the
  // sibling has 5 either way.
  const int32_t leftWants = useLeft ? (total + 1) / 2 : total - (total + 1) / 2;
  while (left.KeyCount() > leftWants) MoveEntry(left, left.KeyCount(), right, 0);
  while (left.KeyCount() < leftWants) MoveEntry(right, 1, left, left.KeyCount());
  const int32_t leftSlot = useLeft ? siblingSlot : slot, rightSlot = useLeft ? slot : siblingSlot;
  // Entries cross at the left page's end and the right page's start, so the right page's entry
  // needs a new key. Both counts change but their sum does not, and the levels above stay as they
  // are.
  parent->ReplaceKey(right.GetKeyData(1), rightSlot);
  parent->SetSubtreeKeyCount(leftSlot, left.TotalKeyCount());
  parent->SetSubtreeKeyCount(rightSlot, right.TotalKeyCount());
  return true;
}

// The old key is looked up first, so a missing one raises the error before a change. The new key
// is inserted without a test for an equal one; in a unique index the caller has to make that test.
void TOVDBIndexTree::ReplaceIndexKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
  if (!IndexKeyExists(oldKey)) RaiseCorrupt();
  DeleteIndexKey(oldKey);
  InsertIndexKey(newKey, recordNumber);
}

void TOVDBIndexTree::RemoveIndexKey(const uint8_t* key) {
  if (!IndexKeyExists(key)) RaiseCorrupt();
  DeleteIndexKey(key);
}

// ---- Debug checks ----

#ifndef NDEBUG
void TOVDBIndexTree::CheckInvariants() const {
  // A public operation ends with no page held, apart from those detached for the caller. A failure
  // here points to a reference that is still alive when the check runs.
  assert(heldPages_ == 0);
  const TOVDBIndexFile& file = File();
  const int32_t kl = active_->KeyLength;
  for (const int32_t number : touched_) {
    // Looks at pages in the cache and does not read any, so the check causes no fetch. Pages that
    // were evicted, were freed and have no keys, or belong to another key length are passed over.
    const auto* page = dynamic_cast<const TOVDBPage*>(file.CachedBuffer(number));
    if (!page || page->KeyCount() == 0 || page->KeyLength() != kl) continue;
    page->CheckInvariants(true);
    assert(!page->IsFull());
    for (int32_t i = 2; i <= page->KeyCount(); ++i)
      assert(CompareKeys(page->GetKeyData(i - 1), page->GetKeyData(i), kl) <= 0);
    if (!page->IsBranch()) continue;
    for (int32_t i = 1; i <= page->KeyCount(); ++i) {
      const auto* child = dynamic_cast<const TOVDBPage*>(file.CachedBuffer(page->GetKeyPointer(i)));
      if (!child || child->KeyCount() == 0 || child->KeyLength() != kl) continue;
      // Compared byte for byte and not by CompareKeys: under a locale two different keys can sort
      // as equal, but a branch entry has to be a copy of its child's first key.
      assert(std::memcmp(child->GetKeyData(1), page->GetKeyData(i), static_cast<size_t>(kl)) == 0);
      assert(active_->NoKeyStatistics || child->TotalKeyCount() == page->GetSubtreeKeyCount(i));
    }
  }
}
#endif

}  // namespace ov::dbengine
