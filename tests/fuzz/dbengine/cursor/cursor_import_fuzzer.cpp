// libFuzzer target for the cursor's import of delimited text. The first
// input byte chooses the delimiter (a refused one is a clean 11309) and
// whether the first line holds column names; the rest is the file. An
// engine error is a clean result; an import never appends more records
// than the text has lines, and what it appended reads back. Seeds in
// cursor_import_corpus/.
#include <algorithm>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/cursor/cursor.h"
#include "tests/fuzz/dbengine/cursor/cursor_table_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzEngine();
  static ov::fuzz::TFuzzCursorHost host;
  ov::fuzz::MakeFreshTable(host);
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const std::string_view text = in.Rest();
  const std::string path = ov::fuzz::WriteScratchFile("in.txt", text);

  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  c.Open();
  TOVDBTextTransfer t;
  t.FileName = path;
  static const char delimiters[] = {',', ';', '\t', '|', '\0', '\r', '"', ' '};
  t.Delimiter = delimiters[choice % sizeof delimiters];
  t.WithHeaders = (choice & 0x80) != 0;
  for (const char* n : {"Code", "Name", "Due", "Rate", "Memo"}) t.Columns.push_back(c.FieldDefinitionByName(n));
  int32_t appended = -1;
  try {
    appended = c.ImportTable(t);
  } catch (const EOVDBEngineError&) {
  }
  const auto lines = static_cast<int32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  ov::fuzz::Check(appended <= lines, "no more records than lines");
  std::vector<uint8_t> r(c.GetRecordSize());
  int32_t read = 0;
  c.SetToBegin();
  while (c.GetNextRecord(r.data()) == 0) ++read;
  if (appended >= 0) ov::fuzz::Check(read == appended, "every appended record reads back");
  ov::fuzz::Check(read <= lines, "no more records than lines in the table");
  c.Close(false);
  return 0;
}
