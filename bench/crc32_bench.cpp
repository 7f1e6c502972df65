// The change journal's checksum: Crc32 against zlib's crc32 on the same
// bytes, in the parts of one delete's record as the journal gathers them
// (entry headers of 22 bytes between index pages of 1 KB, two headers of
// 512 bytes) and over one 64 KB run. Thread CPU time, interleaved runs; the
// two must agree on every value.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_timing.h"
#include "dbengine/core/base/crc32.h"

namespace {

struct TParts {
  std::vector<std::vector<uint8_t>> Parts;
};

TParts Record() {
  const size_t sizes[] = {188, 1024, 22, 1024, 22, 1024, 22, 1024, 22, 1024, 22, 1024, 22, 512, 22, 512};
  std::mt19937 r(5);
  TParts t;
  for (const size_t n : sizes) {
    std::vector<uint8_t> p(n);
    for (uint8_t& b : p) b = static_cast<uint8_t>(r());
    t.Parts.push_back(std::move(p));
  }
  return t;
}

uint32_t Ours(const TParts& t) {
  uint32_t c = 0;
  for (const auto& p : t.Parts) c = ov::dbengine::Crc32(c, p.data(), p.size());
  return c;
}

uint32_t Zlib(const TParts& t) {
  uLong c = 0;
  for (const auto& p : t.Parts) c = crc32(c, p.data(), static_cast<uInt>(p.size()));
  return static_cast<uint32_t>(c);
}

void Pair(const char* what, const TParts& t, int times) {
  if (Ours(t) != Zlib(t)) {
    std::fprintf(stderr, "%s: the values differ\n", what);
    std::exit(1);
  }
  volatile uint32_t sink = 0;
  const auto r = ov::bench::TimePair(
      [&] {
        for (int i = 0; i < times; ++i) sink = sink + Ours(t);
      },
      [&] {
        for (int i = 0; i < times; ++i) sink = sink + Zlib(t);
      },
      15, nullptr, nullptr, ov::bench::Clock::ThreadCpu);
  ov::bench::PrintPair(what, r, "zlib");
}

}  // namespace

int main() {
  Pair("a delete's record, 7,510 bytes x20000", Record(), 20000);
  TParts run;
  run.Parts.push_back(std::vector<uint8_t>(64 * 1024, 0x5A));
  Pair("one run of 64 KB x2000", run, 2000);
  return 0;
}
