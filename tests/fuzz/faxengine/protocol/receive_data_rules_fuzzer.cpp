// Fuzz target of the receive machine's page-data rules: the input is a
// width choice, then page data as a modem delivers it. What the file keeps
// begins with an end-of-line code and nothing before it, never grows past
// the data and its fill, keeps nothing once the page has ended, and is kept
// whole when it is read again.
#include <cstdint>
#include <vector>

#include "faxengine/protocol/receive_data_rules.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

struct Kept {
  std::vector<uint8_t> bytes;
  int32_t validRows = 0;
  bool ended = false;
};

Kept Filter(const uint8_t* data, size_t size, int32_t width) {
  TReceivedPageFilter f(width);
  Kept k;
  for (size_t i = 0; i < size; ++i) {
    const size_t before = k.bytes.size();
    const bool ended = f.Ended();
    f.Feed(data[i], k.bytes);
    Check(!ended || k.bytes.size() == before, "bytes kept after the page's end");
    Check(k.bytes.size() - before <= 3, "more kept than a byte and its fill");
  }
  k.validRows = f.ValidRows();
  k.ended = f.Ended();
  return k;
}

// The zero bits before the first 1 bit, or -1 without one.
int LeadingZeros(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    for (int bit = 0; bit < 8; ++bit)
      if ((bytes[i] >> bit) & 1) return static_cast<int>(i * 8) + bit;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const int32_t width = (in.Byte() & 1) ? 2048 : 1728;
  const std::string_view rest = in.Rest();
  const auto* page = reinterpret_cast<const uint8_t*>(rest.data());

  const Kept k = Filter(page, rest.size(), width);
  Check(k.bytes.size() <= rest.size() + 2, "more kept than came");
  if (!k.bytes.empty()) {
    Check(LeadingZeros(k.bytes) >= 11, "the kept data does not begin with an end-of-line code");
    const Kept again = Filter(k.bytes.data(), k.bytes.size(), width);
    Check(again.bytes == k.bytes, "the kept data changes when it is read again");
    Check(again.validRows == k.validRows && again.ended == k.ended, "the kept data reads differently");
  }
  Check(k.validRows * 24 <= static_cast<int64_t>(rest.size()) * 8, "more valid rows than the data can hold");

  // The byte rules and the row-end scanner on the same bytes.
  uint8_t last = kNoLastByte;
  TRowEndScanner scan;
  for (uint8_t b : rest) {
    ClassifyPageByte(b, last);
    scan.Feed(b);
  }
  return 0;
}
