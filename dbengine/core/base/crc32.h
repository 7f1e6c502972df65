// CRC-32 as zlib's crc32 computes it (the reflected ISO 3309 polynomial),
// carried on from Crc, so that Crc32(Crc32(0, a), b) is the CRC of a and b.
// Long runs are folded with carry-less multiplication where the processor
// has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::dbengine {

uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace ov::dbengine
