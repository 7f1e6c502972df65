// Fuzz target of the OVX file readers: the input is a whole file. Its headers
// are read, its pages walked by the reader of the file unit, decoded into
// bitmaps by the unpacker (under one of three option sets) and joined to a
// copy of itself. A reader may refuse the file, never crash on it or read
// past it. (The sending engine's reader has a target of its own in
// protocol/.)
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/ovx_file.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

// More pages only repeat the walk.
constexpr int kMaxPages = 8;

void WalkPages(const std::string& path) {
  OvxInputFile file;
  if (file.Open(path) != 0) return;
  const int pages = std::min<int>(file.Header().PageCount, kMaxPages);
  for (int page = 1; page <= pages; ++page) {
    TOvxPageHeader header{};
    int64_t dataOffset = 0;
    if (file.LocatePage(page, header, dataOffset) != 0) break;
    Check(dataOffset >= 16 && dataOffset <= file.Size(), "a located page lies outside the file");
    std::array<uint8_t, 64> buffer{};
    size_t got = 0;
    if (file.ReadAt(dataOffset, buffer.data(), buffer.size(), got) == 0)
      Check(got <= buffer.size() && dataOffset + static_cast<int64_t>(got) <= file.Size(), "a read past the file");
  }
}

void UnpackPages(const std::string& path, size_t size) {
  // One state for the input; the option set follows from its size.
  const int variant = static_cast<int>(size % 3);
  std::unique_ptr<TUnpackerData> state;
  Check(CreateUnpackerState(state, nullptr, nullptr) == 0, "no unpacker state");
  state->OptionBits = variant == 0 ? ufDoubleHeight : variant == 1 ? ufHalfWidth : 0;
  if (variant == 1) SetBlankRowCompression(*state, 4, 1);
  if (variant == 2) {
    SetUnpackerScaling(*state, 3, 2, 1, 2);
    state->ProgressProc = [](TUnpackerData&, const std::string&, int, int done, int all) {
      Check(done <= all, "progress beyond the page");
    };
  }
  for (int page = 0; page <= 3; ++page) {
    TOvxPageHeader pageHeader{};
    ReadOvxPageHeader(path, page, pageHeader);
    int width = 0, height = 0;
    std::unique_ptr<MonoBitmap> bitmap;
    const int rc = DecodePageToBitmap(*state, path, page, variant != 1, width, height, bitmap);
    Check(rc <= 0, "a positive result");
    Check(rc != 0 || (height > 0) == (bitmap != nullptr), "a bitmap without rows, or rows without a bitmap");
    Check(!bitmap || (bitmap->Width == width && bitmap->Height == height), "a bitmap of another size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ov::fuzz::WriteScratchFile("input.ovx", data, size);
  TOvxFileHeader header{};
  const bool isOvx = ReadOvxFileHeader(path, header) == 0;
  WalkPages(path);
  UnpackPages(path, size);
  if (isOvx) {
    const std::string joined = ov::fuzz::ScratchFolder() + "/joined.ovx";
    if (JoinOvxFiles({path, path}, joined) == 0) {
      TOvxFileHeader both{};
      Check(ReadOvxFileHeader(joined, both) == 0 && both.PageCount == 2 * header.PageCount,
            "a join that does not add up the pages");
    }
  }
  return 0;
}
