// libFuzzer target for the cursor's searches with a caller's keys and
// records: FindKey, SetRange, the range keys of a condition with their
// record set, and key steps, on two small tables (byte order and a
// collating locale) with unique, non-unique, descending and case-insensitive
// indexes. The input's first bytes choose the table, the index, the
// operator, lengths, counts and flags; the rest are the two keys (exactly a
// key length each, in buffers of that size) or two records. An engine error
// is a clean result. A search that reads past the key length or a record, a
// position off a live record, a record count that its walk does not give, or
// a range set other than the keys between its ends is a finding. Seeds in
// cursor_search_corpus/.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/range_keys.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

constexpr int kOps[] = {kOpEqual, kOpNotEqual,    kOpGreater,     kOpLess,
                        kOpGreaterOrEqual, kOpLessOrEqual, kOpBetween, kOpNotBetween};

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  static const bool started = [] {
    engine.Startup("ovdb.lck", {});
    return true;
  }();
  (void)started;
  return engine;
}

// One table per locale, made once per process and kept open; searches do
// not change it.
TOVDBCursor& Table(bool collated) {
  static std::unique_ptr<ov::test::TTestCursorDatabase> db;
  static std::unique_ptr<TOVDBCursor> cursors[2];
  std::unique_ptr<TOVDBCursor>& c = cursors[collated ? 1 : 0];
  if (c) return *c;
  if (!db) db = std::make_unique<ov::test::TTestCursorDatabase>(ov::fuzz::ScratchFolder());
  const std::string name = collated ? "g" : "b";
  TOVDBTableDefinition d;
  d.Fields = ov::test::Columns({{"ID", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 6}, {"Num", FIELD_INTEGER, 0}});
  d.LocaleID = collated ? 0x0407 : 0;
  {
    TOVDBTableManager t(db->Files(), name);
    t.CreateFiles(d);
    t.Close(false, false);
  }
  c = std::make_unique<TOVDBCursor>(*db);
  c->SetTableName(name);
  c->Exclusive = true;
  c->Open();
  TOVDBIndexDescriptor i1 = ov::test::IndexOn("Name", {2}, true), i2 = ov::test::IndexOn("Num", {3}, false),
                       i3 = ov::test::IndexOn("NumD", {3}, false), i4 = ov::test::IndexOn("NameCI", {2}, false);
  i3.DescendingFields[0] = 1;
  i4.DescendingFields[0] = 1;
  i4.CaseInsensitive = 1;
  for (const TOVDBIndexDescriptor& i : {i1, i2, i3, i4}) c->AddIndex(i, false);
  const char* names[] = {"a", "B", "\xE4x", "ab", nullptr, "Zz", "b", "\xE9", "abc", "zZ"};
  for (int32_t k = 0; k < 10; ++k)
    ov::test::AppendThrough(*c, [&](uint8_t* r) {
      const int32_t num = (k * 7) % 5 - 2;
      c->PutField(1, r, false, false, &k);
      c->PutField(2, r, names[k] == nullptr, false, names[k]);
      c->PutField(3, r, k == 3, false, &num);
    });
  return *c;
}

// The bytes as a buffer of exactly N bytes (zeros past the input).
std::vector<uint8_t> Exactly(std::string_view bytes, size_t n) {
  std::vector<uint8_t> out(n, 0);
  std::memcpy(out.data(), bytes.data(), std::min(n, bytes.size()));
  return out;
}

bool LiveSlot(TOVDBCursor& c, int32_t n) {
  if (n < 1 || n > c.GetPhysicalRecordCount()) return false;
  TOVDBBuffer* b = nullptr;
  if (!c.GetRecordSlot(n, false, false, b, kDirectionNone)) return false;
  const bool live = TOVDBCursor::GetRecordStatus(b->Data()) != kRecordDeleted;
  c.ReleaseRecordSlot(b);
  return live;
}

void Run(TOVDBCursor& c, ov::fuzz::FuzzInput& in) {
  c.SwitchToIndexNumber(1 + in.Byte() % 4);
  c.ResetRange();
  c.SetToBegin();
  const int op = kOps[in.Byte() % 8];
  const uint16_t partial = in.Byte() % 16;
  const int32_t fieldCount = in.Byte() % 4;
  const uint8_t flags = in.Byte();
  const bool nearest = flags & 1, keepNulls = flags & 2, ready = flags & 4, valueNull = flags & 8;
  const int32_t stepLength = in.Byte();
  const int32_t keySize = in.Byte();
  const size_t kl = static_cast<size_t>(c.ActiveIndexInfo().KeyLength);
  const size_t size = ready ? kl : c.GetRecordSize();
  const std::string_view rest = in.Rest();
  const std::vector<uint8_t> a = Exactly(rest, size), b = Exactly(rest.substr(std::min(rest.size(), size)), size);

  // FindKey: on a live record or on none.
  std::vector<uint8_t> out(c.GetRecordSize());
  c.FindKey(ready, a.data(), out.data(), partial, nearest, fieldCount);
  ov::fuzz::Check((c.BOF() && c.EOF_()) || LiveSlot(c, c.GetPhysicalRecordNumber()), "FindKey left a live record");

  // SetRange: the count is what a walk gives.
  c.SetRange(ready, a.data(), fieldCount, b.data(), fieldCount);
  int32_t walked = 0;
  c.SetToBegin();
  while (c.GetNextRecord(out.data()) == 0 && walked <= 20) ++walked;
  ov::fuzz::Check(walked == c.GetRecordCount(), "the range's count is its walk");
  c.ResetRange();

  // The range keys of a condition (from the first key as the value) and
  // their set: exactly the live keys between the ends.
  std::vector<uint8_t> start = Exactly(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()), kl);
  std::vector<uint8_t> end = Exactly(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), kl);
  const uint8_t type = c.ActiveIndex() == 2 || c.ActiveIndex() == 3 ? FIELD_INTEGER : FIELD_STRING;
  c.BuildRangeKeys(op, type, keepNulls, valueNull, end.data(), start.data(), partial, keySize);
  TOVDBSparseBitmap set;
  set.Size = c.GetPhysicalRecordCount();
  c.BuildKeyRangeBitmap(start.data(), end.data(), set);
  std::vector<uint8_t> key(kKeyBufferSize);
  const int32_t n = static_cast<int32_t>(kl);
  for (int32_t slot = 1; slot <= c.GetPhysicalRecordCount(); ++slot) {
    TOVDBBuffer* r = nullptr;
    if (!c.GetRecordSlot(slot, false, false, r, kDirectionNone)) return;
    c.BuildKey(r->Data(), key.data());
    c.ReleaseRecordSlot(r);
    const bool inside = c.Tree().CompareKeys(key.data(), start.data(), n) >= 0 &&
                        c.Tree().CompareKeys(key.data(), end.data(), n) <= 0;
    ov::fuzz::Check(set.IsSet(slot) == inside, "the range set holds the keys between its ends");
  }

  // Key steps never go the wrong way (from a key whose null flag is one).
  if (start[0] > 1) return;
  std::vector<uint8_t> step = start, scratch(kl);
  const int32_t length = std::clamp(stepLength, 1, n);
  c.IncrementKey(step.data(), scratch.data(), length, type);
  ov::fuzz::Check(c.Tree().CompareKeys(step.data(), start.data(), length) >= 0, "an increment does not go down");
  step = start;
  c.DecrementKey(step.data(), scratch.data(), length, type);
  ov::fuzz::Check(c.Tree().CompareKeys(step.data(), start.data(), length) <= 0, "a decrement does not go up");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine();
  ov::fuzz::FuzzInput in(data, size);
  TOVDBCursor& c = Table(in.Byte() & 1);
  try {
    Run(c, in);
  } catch (const EOVDBEngineError&) {
  }
  return 0;
}
