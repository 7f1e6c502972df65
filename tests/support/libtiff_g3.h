// libtiff's CCITT Group 3 one-dimensional codec, in memory, as an independent
// reference for our own T.4 coder and decoder (tests and benchmarks only).
//
// Rows are raster rows: pixel 0 in the most significant bit, 1 = black.
// Coded data is least significant bit first with byte-aligned EOLs, the form
// our OVX pages use.
#pragma once

#include <cstdint>
#include <vector>

struct tiff;  // libtiff's TIFF

namespace ov::test {

using Raster = std::vector<std::vector<uint8_t>>;

// A TIFF file in memory for libtiff's client I/O; writes past the end grow
// it. With `mapped` libtiff maps the bytes instead of reading them.
struct MemoryTiff {
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
};
tiff* OpenMemoryTiff(MemoryTiff& file, const char* mode, bool mapped = false);
// The tags of a page coded in one strip of Group 3 one-dimensional rows in
// our form, ended with return-to-control EOLs as a modem sends them.
void SetG3Tags(tiff* t, int width, int rows);

// Codes the rows (each width/8 bytes) and returns the raw coded strip, which
// ends with libtiff's return-to-control EOLs. Empty on failure.
std::vector<uint8_t> LibtiffG3Encode(const Raster& rows, int width);

// Decodes `rows` rows of a raw coded strip; false when libtiff reports an
// error. Rows that libtiff cannot decode come back as it leaves them.
bool LibtiffG3Decode(const std::vector<uint8_t>& data, int width, int rows, Raster& out);

}  // namespace ov::test
