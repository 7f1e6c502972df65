// libFuzzer target for the cursor's reader of the full-text parameter chain
// in an index file. The input is the chain: per page a type byte, a length
// byte pair and that many data bytes (at most the usable 1011); the pages
// are appended to a fresh table's index file, linked in order and made the
// chain of index 31, and a cursor reads the parameters. An engine error is
// a clean result. Parameters that read must save and read back the same
// (words cut to the page, sets of 32 bytes). A crash, a leak, an overflow or
// a failed check is a finding. Seeds in cursor_text_params_corpus/.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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

constexpr int32_t kPageSize = 1024;
constexpr int32_t kUsable = kPageSize - 13;
constexpr int kMaxPages = 6;

using THost = ov::fuzz::TFuzzCursorHost;

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  return engine;
}

const std::string& PristineIndex(THost& host) {
  static const std::string bytes = [&] {
    TOVDBTableDefinition d;
    TOVDBFieldInfo f;
    std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
    f.FieldNumber = 1;
    SetShortText(f.Name, 60, "ID");
    f.DataType = FIELD_INTEGER;
    SetFieldPhysicalSize(f);
    f.Offset = 25;
    d.Fields = {f};
    d.IndexPageSize = kPageSize;
    TOVDBTableManager t(host.Files(), "t");
    t.CreateFiles(d);
    t.Close(false, false);
    std::ifstream in(ov::fuzz::ScratchFolder() + "/t.idx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void PutInt32(std::string& s, size_t at, int32_t v) { std::memcpy(s.data() + at, &v, 4); }

struct TParams {
  std::vector<std::string> Words;
  TOVDBCharSet Space{}, Include{};
};

bool Read(THost& host, TParams& out) {
  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  try {
    c.Open();
    const TOVDBLocaleStringList& words = c.GetTextIndexStopWords();
    for (int i = 0; i < words.Count(); ++i) out.Words.push_back(words.Strings(i));
    out.Space = c.GetTextIndexSpaceChars();
    out.Include = c.GetTextIndexIncludeChars();
    c.Close(false);
    return true;
  } catch (const EOVDBEngineError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine();
  static THost host;
  std::string file = PristineIndex(host);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  auto byte = [&] { return at < input.size() ? static_cast<uint8_t>(input[at++]) : uint8_t{0}; };
  const int32_t firstNew = static_cast<int32_t>((file.size() - 25088) / kPageSize) + 1;
  int pages = 0;
  // Each page: its type byte, a 16-bit count, then that many bytes of data.
  for (; pages < kMaxPages && at < input.size(); ++pages) {
    std::string page(kPageSize, '\0');
    page[0] = static_cast<char>(byte());
    const int lo = byte(), hi = byte();
    const int32_t n = std::min<int32_t>(lo | hi << 8, kUsable);
    const size_t take = std::min<size_t>(static_cast<size_t>(n), input.size() - at);
    std::memcpy(page.data() + 13, input.data() + at, take);
    at += take;
    const bool last = pages + 1 == kMaxPages || at >= input.size();
    PutInt32(page, 7, last ? 0 : firstNew + pages + 1);
    file += page;
  }
  if (pages == 0) return 0;
  PutInt32(file, 29, firstNew + pages);      // NextPageNumber
  PutInt32(file, 162 + 4 * 31, firstNew);    // the chain's first page
  ov::fuzz::WriteScratchFile("t.idx", file);

  TParams first;
  if (!Read(host, first)) return 0;
  // Written back and read again: the same parameters.
  {
    TOVDBCursor c(host);
    c.SetTableName("t");
    c.Exclusive = true;
    c.Open();
    TOVDBLocaleStringList words;
    words.SetSorted(false);
    words.SetDuplicateMode(TOVDBLocaleStringList::Duplicates::Accept);
    for (const std::string& w : first.Words) words.Add(w);
    c.SetTextIndexParams(&words, first.Space, first.Include);
    c.Close(false);
  }
  TParams second;
  ov::fuzz::Check(Read(host, second), "saved parameters read back");
  const std::set<std::string> a(first.Words.begin(), first.Words.end());
  for (const std::string& w : second.Words) ov::fuzz::Check(a.count(w) == 1, "no word appears from nowhere");
  ov::fuzz::Check(a.empty() == second.Words.empty(), "the words kept");
  ov::fuzz::Check(std::memcmp(&first.Space, &second.Space, 32) == 0, "space characters kept");
  ov::fuzz::Check(std::memcmp(&first.Include, &second.Include, 32) == 0, "include characters kept");
  return 0;
}
