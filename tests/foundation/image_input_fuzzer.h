// The fuzz target of the image inputs: a TIFF or PDF file from outside (a
// client's document, a received or converted fax) given to every routine
// that reads one. Anything but a clean result (a crash, a leak, an overflow,
// a hang) is a finding. The corpus in fuzz_corpus/ is replayed by ctest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov::test {

void FuzzImageInput(const uint8_t* data, size_t size);

}  // namespace ov::test
