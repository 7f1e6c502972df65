// libFuzzer target for the cursor's BLOB loading and the word routines over
// what it loads. The input: a column byte (0 plain memo, 1 memo at level 6),
// a search text (length byte and bytes, at most 32), the record's reference
// and stamp (int32 each), then the BLOB file's blocks of 512 bytes (at most
// 8). A cursor opens the column of a record that holds the reference. An
// engine error is a clean result; an opened BLOB must read back its whole
// size, and the searches over it must agree with each other. A crash, a
// leak, an overflow or a failed check is a finding. Seeds in
// cursor_blob_chain_corpus/.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

constexpr int32_t kBlock = 512;
constexpr int kMaxBlocks = 8;

using THost = ov::fuzz::TFuzzCursorHost;

// Two memo columns (plain, level 6), both in the full-text index.
TOVDBTableDefinition Definition() {
  TOVDBTableDefinition d;
  ov::fuzz::AddFuzzColumn(d, "Plain", FIELD_BLOB, SUBTYPE_MEMO);
  ov::fuzz::AddFuzzColumn(d, "Packed", FIELD_BLOB, SUBTYPE_MEMO).Compression = 6;
  d.BlobBlockSize = kBlock;
  d.TextIndex.KeyFields[0] = 1;
  d.TextIndex.KeyFields[1] = 2;
  return d;
}

// The files of the table made once under another name, so that no file of
// "t" is ever held by the engine when an input writes it.
struct TPristine {
  std::string Data, Index, Blob;
};

const TPristine& Pristine(THost& host) {
  static const TPristine files = [&] {
    TOVDBTableManager t(host.Files(), "p");
    t.CreateFiles(Definition());
    t.Close(false, false);
    auto slurp = [](const char* name) {
      std::ifstream in(ov::fuzz::ScratchFolder() + "/" + name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return TPristine{slurp("p.dat"), slurp("p.idx"), slurp("p.blb").substr(0, 512)};
  }();
  return files;
}

int32_t Int32(ov::fuzz::FuzzInput& in) { return static_cast<int32_t>(in.Word() | static_cast<uint32_t>(in.Word()) << 16); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzEngine();
  static THost host;
  const TPristine& pristine = Pristine(host);
  std::string file = pristine.Blob;  // the header; the blocks follow
  ov::fuzz::FuzzInput in(data, size);
  const int column = (in.Byte() & 1) + 1;
  const size_t searchLength = std::min<size_t>(in.Byte(), 32);
  std::string search;
  for (size_t i = 0; i < searchLength; ++i) search += static_cast<char>(in.Byte());
  const int32_t ref = Int32(in), stamp = Int32(in);
  // Rest takes everything that is left.
  const std::string_view rest = in.Rest();
  int blocks = 0;
  for (size_t at = 0; blocks < kMaxBlocks && at < rest.size(); ++blocks, at += kBlock) {
    std::string block(rest.substr(at, kBlock));
    block.resize(kBlock, '\0');
    file += block;
  }
  const int32_t next = blocks + 1;
  std::memcpy(file.data() + 29, &next, 4);  // NextBlockNumber
  ov::fuzz::WriteScratchFile("t.dat", pristine.Data);
  ov::fuzz::WriteScratchFile("t.idx", pristine.Index);
  ov::fuzz::WriteScratchFile("t.blb", file);

  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  try {
    c.Open();
  } catch (const EOVDBEngineError&) {
    return 0;
  }
  std::vector<uint8_t> record(c.GetRecordSize(), 0);
  const TOVDBFieldInfo& f = c.GetFieldDefinition(column);
  record[f.Offset] = 1;
  std::memcpy(record.data() + f.Offset + 1, &ref, 4);
  std::memcpy(record.data() + f.Offset + 5, &stamp, 4);
  try {
    const int32_t n = c.OpenBlob(column, record.data(), false, false, 1);
    std::string text(static_cast<size_t>(n), '\0');
    ov::fuzz::Check(c.ReadBlob(column, record.data(), false, 0, n, text.data()) == n, "the whole BLOB reads");
    const bool found = c.TextSearch(FieldName(f), text, search);
    const int32_t count = c.CountWordOccurrences(FieldName(f), text, search);
    ov::fuzz::Check(count >= 0, "a count is never negative");
    TOVDBLocaleStringList wanted;
    c.SplitWords(FieldName(f), search.data(), static_cast<int>(search.size()), true, false, wanted);
    int at = 0;
    if (wanted.Count() == 1 && wanted.Strings(0).find('*') == std::string::npos &&
        !c.GetTextIndexStopWords().Find(wanted.Strings(0), at))
      ov::fuzz::Check(found == (count > 0), "one plain word is found exactly when it is counted");
    TOVDBLocaleStringList words;
    c.SplitWords(FieldName(f), text.data(), n, false, true, words);
    for (int i = 0; i < words.Count(); ++i)
      ov::fuzz::Check(words.Strings(i).size() <= 61 && !words.Strings(i).empty(), "words of 1 to 61 characters");
    c.FreeBlob(column, record.data(), false);
  } catch (const EOVDBEngineError&) {
  }
  ov::fuzz::Check(c.OpenBlobCount() == 0, "no buffer left open");
  c.Close(false);
  return 0;
}
