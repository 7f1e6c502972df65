// Fuzz target of the sending engine's reader of the outgoing OVX file: the
// first byte chooses the session's minimum bytes per row, the rest is the
// file. Every page is located and read block by block, and each block put
// on the line as the send machine puts it. A block never exceeds its buffer,
// and the line bytes, read with DLE DLE as one DLE, give the block back
// (padded with zero bytes to the row minimum).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "faxengine/protocol/send_page_data.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

// More pages only repeat the walk.
constexpr int kMaxPages = 8;

struct LineBytes : TPageOutput {
  std::vector<uint8_t> bytes;
  int32_t Put(const uint8_t* data, uint32_t count) override {
    bytes.insert(bytes.end(), data, data + count);
    return 0;
  }
  uint32_t Used() override { return 0; }

  // The data bytes the line bytes stand for.
  std::vector<uint8_t> Undoubled() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == kDle) {
        Check(i + 1 < bytes.size() && bytes[i + 1] == kDle, "a data byte DLE not doubled");
        ++i;
      }
      out.push_back(bytes[i]);
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const int minBytes = in.Byte() % 80;
  const std::string path = ov::fuzz::WriteScratchFile("outgoing.ovx", in.Rest());
  TSendFaxFile file;
  if (file.Open(path, "OVX") != 0) return 0;
  const int pages = std::min(file.PageCount(), kMaxPages);
  std::array<uint8_t, kSendDataBufferSize> buffer{};
  for (int page = 1; page <= pages; ++page) {
    if (file.LocatePage(page) != 0 || file.ReadPageHeader() != 0) break;
    int32_t dataCount = 0;
    for (;;) {
      int32_t bytesRead = 0;
      if (file.ReadBlock(buffer.data(), minBytes, dataCount, bytesRead) != 0 || bytesRead == 0) break;
      Check(bytesRead > 0 && static_cast<size_t>(bytesRead) <= buffer.size(), "a block larger than its buffer");
      LineBytes line;
      std::vector<uint8_t> want(buffer.begin(), buffer.begin() + bytesRead);
      if (file.LineLengths()) {
        int32_t sent = 0;
        Check(PutPageRow(line, buffer.data(), static_cast<size_t>(bytesRead), minBytes, sent) == 0, "a row not put");
        want.resize(std::max(want.size(), static_cast<size_t>(minBytes)), 0);
      } else {
        Check(PutPageData(line, buffer.data(), static_cast<size_t>(bytesRead)) == 0, "a block not put");
      }
      Check(line.Undoubled() == want, "the line bytes stand for another block");
    }
  }
  return 0;
}
