// libFuzzer target for the index file's header and page reader. The input
// is an index file in a compact form: the 512-byte header, the descriptions
// of indexes 0 to SecondaryIndexCount and 31 (768 bytes each), then pages of
// 1024 bytes; it is laid out as a real file, opened (and, when that fails,
// opened for repair), verified and checked, and every page is read under the
// key geometry of every index in use. A page that loads must save and load
// back to the same entries. An engine error is a clean result; a crash, a
// leak, an overflow or a failed check is a finding. Built with -DOV_FUZZ=ON
// and clang; seeds in index_file_corpus/ (golden.bin is the fixture script's
// index_seed.bin), replayed by ctest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/storage/index_page.h"
#include "tests/dbengine/core/storage/storage_support.h"

using namespace ov::dbengine;

namespace {

constexpr int32_t kPageSize = 1024;

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/index-fuzz-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0) ::close(fd);
    return templ;
  }();
  return path;
}

void WriteFileBytes(const std::string& bytes) {
  const int fd = ::open(InputPath().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The compact input as an index file.
std::string Expand(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 512) in.resize(512, '\0');
  const int used = std::min<int>(static_cast<uint8_t>(in[33]), kMaxSecondaryIndexes);
  std::string file = in.substr(0, 512) + std::string(kIndexDescriptorsSize, '\0');
  size_t at = 512;
  for (int i = 0; i <= used + 1 && at < in.size(); ++i, at += 768) {
    const int slot = i <= used ? i : kTextIndex;
    const std::string d = in.substr(at, 768);
    std::memcpy(file.data() + 512 + 768 * static_cast<size_t>(slot), d.data(), d.size());
  }
  if (at < in.size()) file += in.substr(at);
  return file;
}

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  return engine;
}

// The columns of the fixture table: ID, Name, Amount, Note.
TOVDBDataFile& Columns() {
  static ov::test::TTestTable table;
  static TOVDBDataFile data(&table);
  static const bool once = [] {
    data.SetDescriptors({ov::test::Column(1, "ID", FIELD_INTEGER, 0, 25), ov::test::Column(2, "Name", FIELD_STRING, 20, 30),
                         ov::test::Column(3, "Amount", FIELD_FLOAT, 0, 52),
                         ov::test::Column(4, "Note", FIELD_BLOB, 0, 61)});
    return true;
  }();
  (void)once;
  return data;
}

template <class F>
bool Clean(F&& call) {
  try {
    call();
    return true;
  } catch (const EOVDBEngineError&) {
    return false;
  }
}

// A loaded page saved and loaded again holds the same entries.
void CheckRoundTrip(TOVDBIndexFile& file, const TOVDBPage& page, int index) {
  std::vector<uint8_t> image(kPageSize, 0);
  TOVDBPage copy(file);
  copy.Assign(page);
  if (!Clean([&] { copy.SaveToDisk(image.data()); })) return;
  TOVDBPage back(file);
  back.Clear(index);
  if (!Clean([&] { back.LoadFromDisk(image.data()); })) std::abort();
  if (back.KeyCount() != page.KeyCount() || back.PageType() != page.PageType()) std::abort();
  if (page.PageType() == kDataPage) return;
  for (int32_t n = 1; n <= page.KeyCount(); ++n)
    if (std::memcmp(back.GetKeyData(n), page.GetKeyData(n), static_cast<size_t>(page.KeyLength())) != 0 ||
        back.GetKeyPointer(n) != page.GetKeyPointer(n) || back.GetSubtreeKeyCount(n) != page.GetSubtreeKeyCount(n))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine();
  WriteFileBytes(Expand(data, size));
  ov::test::TTestTable table;
  ov::test::TTestCursor cursor;
  TOVDBIndexFile file(&table);
  file.FileName = InputPath();
  file.PageSize = kPageSize;
  file.DataFile = &Columns();
  if (!Clean([&] { file.Open(); })) {
    file.RepairOpen = true;
    if (!Clean([&] { file.Open(); })) return 0;
  }
  Clean([&] { file.VerifyHeader(); });
  std::vector<int> indexes;
  for (int i = 0; i <= file.SecondaryIndexCount(); ++i) indexes.push_back(i);
  indexes.push_back(kTextIndex);
  const int32_t pages = std::min(file.BufferCount(), 48);
  for (const int index : indexes) {
    file.DropAllBuffers();
    for (int32_t n = 1; n <= pages; ++n) {
      TOVDBBuffer* b = nullptr;
      if (!Clean([&] { file.GetBuffer(&cursor, index, b, kDirectionNone, false, n); }) || !b) continue;
      const auto* page = static_cast<const TOVDBPage*>(b);
      CheckRoundTrip(file, *page, index);
      file.ReleaseBuffer(b);
    }
  }
  // The header checks, reported and repaired, on what was read.
  cursor.lines.clear();
  const bool clean = file.CheckHeader(&cursor, true);
  if (clean != cursor.lines.empty()) std::abort();
  file.CheckHeader(&cursor, false);
  return 0;
}
