// libFuzzer target for filter texts a caller gives a cursor: the input is
// the text of AddFilter on a small table with indexed and unindexed
// columns, a full-text index over a string and a memo column, and a binary
// BLOB. A text the parser or verifier refuses is a clean result (an
// engine error). An accepted filter is activated; a walk whose records or
// count differ from the record-by-record test of the filter's condition is
// a finding, and so is any crash or sanitizer report. Seeds in
// cursor_filter_corpus/.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/float_errors.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  return engine;
}

// "f": Id (unique index), Num (index), Name (index), Other, Words and Note
// (the full-text index), Pic; 24 rows, made once per process.
TOVDBCursor& Table() {
  static std::unique_ptr<ov::test::TTestCursorDatabase> db;
  static std::unique_ptr<TOVDBCursor> c;
  if (c) return *c;
  db = std::make_unique<ov::test::TTestCursorDatabase>(ov::fuzz::ScratchFolder());
  TOVDBTableDefinition d;
  d.Fields = ov::test::Columns({{"Id", FIELD_INTEGER, 0},
                                {"Num", FIELD_INTEGER, 0},
                                {"Name", FIELD_STRING, 8},
                                {"Other", FIELD_INTEGER, 0},
                                {"Words", FIELD_STRING, 30},
                                {"Note", FIELD_BLOB, 0},
                                {"Pic", FIELD_BLOB, 0}});
  d.Fields[5].SubType = SUBTYPE_MEMO;
  d.TextIndex.KeyFields[0] = 5;
  d.TextIndex.KeyFields[1] = 6;
  {
    TOVDBTableManager t(db->Files(), "f");
    t.CreateFiles(d);
    t.Close(false, false);
  }
  c = std::make_unique<TOVDBCursor>(*db);
  c->SetTableName("f");
  c->Exclusive = true;
  c->Open();
  c->AddIndex(ov::test::IndexOn("ById", {1}, true), false);
  c->AddIndex(ov::test::IndexOn("ByNum", {2}, false), false);
  c->AddIndex(ov::test::IndexOn("ByName", {3}, false), false);
  static const char* names[] = {"", "ab", "Ab", "b", "xyz"};
  static const char* words[] = {"", "fax modem", "Faxes the paper", "line", "fax fax FAX", "e-mail page", "pages"};
  std::vector<uint8_t> r(c->GetRecordSize());
  for (int32_t id = 1; id <= 24; ++id) {
    c->InitRecord(r.data());
    const int32_t num = id % 5, other = id % 3;
    c->PutField(1, r.data(), false, false, &id);
    c->PutField(2, r.data(), id % 7 == 0, false, &num);
    c->PutField(3, r.data(), names[id % 5][0] == 0, false, names[id % 5]);
    c->PutField(4, r.data(), false, false, &other);
    c->PutField(5, r.data(), words[id % 7][0] == 0, false, words[id % 7]);
    const std::string note = std::string(words[(id + 3) % 7]) + (id % 4 == 0 ? std::string(600, 'x') : "");
    for (int column : {6, 7}) {
      if ((column == 6 && id % 5 == 0) || (column == 7 && id % 3 != 0)) continue;
      c->OpenBlob(column, r.data(), false, true, 2);
      c->WriteBlob(column, r.data(), false, 0, static_cast<int32_t>(note.size()), note.data());
    }
    c->AppendRecord(r.data());
  }
  c->SwitchToIndexNumber(2);
  return *c;
}

struct TFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs of odd length are navigated through the filter key list.
  Engine().Settings.TableFilterIndexThreshhold = size % 2 ? 100 : 1;
  TOVDBCursor& c = Table();
  const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));
  // The record test of the condition the filter holds: folding gives some
  // patterns their filter meaning (a partial "*" compare, LIKE '%' true also
  // for NULL), so the parsed tree is only evaluated, not compared.
  std::vector<int32_t> expected;
  int32_t handle = 0;
  try {
    std::unique_ptr<TOVDBExprToken, TFree> tree(c.ParseFilterExpression(text));
    c.VerifyFilterExpression(tree.get());
    handle = c.AddFilter(nullptr, text, false, false, true, false);
    auto* folded = const_cast<TOVDBExprToken*>(c.GetFilter(handle).Expression());
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      c.EvaluateForFilter(tree.get(), r.data());
      if (c.EvaluateForFilter(folded, r.data())) expected.push_back(TOVDBCursor::GetRecordID(r.data()));
    }
    c.ActivateFilter(handle);
  } catch (const std::exception& e) {
    // Refusals: an engine error, or a float fault (arithmetic beyond the
    // range of its type) that the caller maps to 11047.
    if (!dynamic_cast<const EOVDBEngineError*>(&e) && !dynamic_cast<const EOVDBFloatError*>(&e)) throw;
    if (handle) c.DropFilter(handle);
    return 0;
  }
  std::vector<int32_t> walked, back;
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) walked.push_back(TOVDBCursor::GetRecordID(r.data()));
  c.SetToEnd();
  while (c.GetPriorRecord(r.data()) == 0) back.insert(back.begin(), TOVDBCursor::GetRecordID(r.data()));
  const bool same = walked == expected && back == expected &&
                    c.GetRecordCount() == static_cast<int32_t>(expected.size()) && c.OpenBlobCount() == 0;
  c.DropFilter(handle);
  if (!same) std::abort();
  return 0;
}
