// The folded CRC against zlib's on every length around the fold's steps,
// at every alignment, from any carried value, and split anywhere.
#include "dbengine/core/base/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ov::dbengine {
namespace {

uint32_t ZlibCrc(uint32_t crc, const uint8_t* p, size_t size) {
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(size)));
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(r());
  return bytes;
}

TEST(Crc32, MatchesZlibOnEveryLengthAlignmentAndCarriedValue) {
  const std::vector<uint8_t> bytes = RandomBytes(4096 + 64, 1);
  std::mt19937 r(2);
  for (size_t size = 0; size <= 600; ++size)
    for (size_t at = 0; at < 16; at += 5) {
      const uint32_t from = size % 3 == 0 ? 0 : static_cast<uint32_t>(r());
      ASSERT_EQ(Crc32(from, bytes.data() + at, size), ZlibCrc(from, bytes.data() + at, size))
          << size << " bytes at " << at << " from " << from;
    }
  for (const size_t size : {size_t{4095}, size_t{4096}, size_t{4097}})
    EXPECT_EQ(Crc32(7, bytes.data() + 3, size), ZlibCrc(7, bytes.data() + 3, size)) << size;
  const std::vector<uint8_t> zeros(70000), ones(70000, 0xFF);
  EXPECT_EQ(Crc32(0, zeros.data(), zeros.size()), ZlibCrc(0, zeros.data(), zeros.size()));
  EXPECT_EQ(Crc32(0, ones.data(), ones.size()), ZlibCrc(0, ones.data(), ones.size()));
}

TEST(Crc32, CarriesOnAcrossAnySplit) {
  const std::vector<uint8_t> bytes = RandomBytes(1000, 3);
  const uint32_t whole = ZlibCrc(0, bytes.data(), bytes.size());
  for (size_t split = 0; split <= bytes.size(); split += 37)
    EXPECT_EQ(Crc32(Crc32(0, bytes.data(), split), bytes.data() + split, bytes.size() - split), whole) << split;
}

// Runs of every length around the fold steps (one byte to several steps),
// cut anywhere, from any carried value: the stream gives zlib's CRC of all
// of them, and so does each prefix of runs.
TEST(Crc32, StreamOfRunsMatchesZlibOverTheWholeAndEveryPrefix) {
  const std::vector<uint8_t> bytes = RandomBytes(20000, 4);
  std::mt19937 r(5);
  const size_t shapes[][6] = {{0, 0, 0, 0, 0, 0},     {1, 63, 1, 0, 0, 0},      {64, 64, 64, 0, 0, 0},
                              {127, 1, 128, 129, 0, 0}, {164, 1024, 22, 1024, 22, 512}, {300, 7, 5, 900, 3, 255}};
  for (const auto& shape : shapes)
    for (const uint32_t from : {0u, 0x12345678u}) {
      TCrc32Stream stream(from);
      uint32_t expected = from;
      size_t at = 0;
      for (const size_t n : shape) {
        stream.Add(bytes.data() + at, n);
        expected = ZlibCrc(expected, bytes.data() + at, n);
        at += n;
        ASSERT_EQ(stream.Value(), expected) << at << " bytes from " << from;
      }
    }
  for (int round = 0; round < 300; ++round) {
    TCrc32Stream stream;
    size_t at = static_cast<size_t>(r() % 16);
    const size_t first = at;
    const int runs = 1 + static_cast<int>(r() % 20);
    for (int k = 0; k < runs; ++k) {
      const size_t n = static_cast<size_t>(r() % (k % 3 == 0 ? 1100 : 70));
      stream.Add(bytes.data() + at, n);
      at += n;
    }
    ASSERT_EQ(stream.Value(), ZlibCrc(0, bytes.data() + first, at - first)) << "round " << round;
  }
}

}  // namespace
}  // namespace ov::dbengine
