// CRC-32 as zlib's crc32 computes it (the reflected ISO 3309 polynomial),
// carried on from Crc, so that Crc32(Crc32(0, a), b) is the CRC of a and b.
// Long runs are folded with carry-less multiplication where the processor
// has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::dbengine {

uint32_t Crc32(uint32_t crc, const void* data, size_t size);

// The CRC of runs given one after another, as Crc32 carried on over them:
// the folding goes on across the runs' ends instead of being reduced and
// started again for each run.
class TCrc32Stream {
 public:
  explicit TCrc32Stream(uint32_t crc = 0);
  void Add(const void* data, size_t size);
  uint32_t Value() const;

 private:
  // The folded lanes, once a whole step of bytes came in.
  void Steps(const uint8_t* p, size_t size);
  uint32_t crc_;
  // 0: the tables alone; 64 or 128: the bytes one fold step takes.
  uint32_t step_ = 0;
  bool avx_ = false;  // the narrow steps in the three-operand forms
  bool folding_ = false;
  uint32_t staged_ = 0;
  alignas(32) uint8_t lanes_[128];
  uint8_t stage_[128];
};

}  // namespace ov::dbengine
