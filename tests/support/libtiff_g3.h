// libtiff's CCITT Group 3 one-dimensional codec, in memory, as an independent
// reference for our own T.4 coder and decoder (tests and benchmarks only).
//
// Rows are raster rows: pixel 0 in the most significant bit, 1 = black.
// Coded data is least significant bit first with byte-aligned EOLs, the form
// our OVX pages use.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::test {

using Raster = std::vector<std::vector<uint8_t>>;

// Codes the rows (each width/8 bytes) and returns the raw coded strip, which
// ends with libtiff's return-to-control EOLs. Empty on failure.
std::vector<uint8_t> LibtiffG3Encode(const Raster& rows, int width);

// Decodes `rows` rows of a raw coded strip; false when libtiff reports an
// error. Rows that libtiff cannot decode come back as it leaves them.
bool LibtiffG3Decode(const std::vector<uint8_t>& data, int width, int rows, Raster& out);

}  // namespace ov::test
