// Helpers of the fax engine tests: coding rows with our coder, hand-made code
// streams, OVX files in both forms, and rows and pages read back through the
// unpacker. Built once, as the library ov_fax_test_util.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "faxengine/image/fax_unpacker.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/libtiff_g3.h"

namespace ov::test {

using Bytes = std::vector<uint8_t>;

// A blank raster of `rows` rows of width/8 bytes.
Raster BlankPage(int width, int rows);
void SetBlack(std::vector<uint8_t>& row, int from, int count);

// One raster row coded by CodeRasterRow.
Bytes CodeRow(const std::vector<uint8_t>& raster, int width, int margin = 0, bool widen = false);
// All rows coded and concatenated, then the end-of-page block: a form A page.
Bytes CodePage(const Raster& rows, int width);

// Builds a code stream bit by bit, first bit in time in the lowest bit.
class T4BitWriter {
 public:
  void Bits(std::string_view pattern);  // '0' and '1', other characters ignored
  void Zeros(int count);
  void Eol(int fill = 0) { Zeros(fill); Bits("000000000001"); }
  void Run(int run, bool white);        // make-up and terminating codes
  // A row: runs alternating from white, summing to `width`.
  void Row(const std::vector<int>& runs, int fill = 4);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int bit_ = 0;
};

// Empty when the rasters are equal, else where they first differ.
std::string FirstDifference(const Raster& got, const Raster& want);

struct PageRows {
  Raster rows;
  bool fine = true;
  bool wide = false;
};
// A converter-form file (rows coded with margin 0).
void WriteRowFile(const std::string& path, const std::vector<PageRows>& pages, std::string_view station = "");
// A received-form file: each page's data as given.
struct DataPage {
  Bytes data;
  bool fine = true;
  bool wide = false;
};
void WriteDataFile(const std::string& path, const std::vector<DataPage>& pages, std::string_view remote = "REMOTE");

struct Unpacked {
  int rc = 0;
  Raster rows;  // each as delivered; a blank delivery is an empty row
  std::unique_ptr<faxengine::TUnpackerData> state;
};
// Decodes a page through DecodeOvxPage; `setup` adjusts the fresh state.
Unpacked UnpackRows(const std::string& path, int page, uint16_t options = 0,
                    const std::function<void(faxengine::TUnpackerData&)>& setup = {});

// Every page of an OVX file decoded by our unpacker, each row padded to the
// page's width, for ComparePages; no pages when the header cannot be read.
std::vector<FaxPage> ReadOvxPages(const std::string& path);

// The check every received page must pass, read bit by bit here and by no
// code of the engine: T.4 data (first bit in the lowest) whose first 1 bit
// ends an end-of-line code, so that nothing is coded before the first row,
// and that ends with the return-to-control (six end-of-line codes with
// nothing between them), after which only zero bits and further end-of-line
// codes may come. Empty when the data passes, else what is wrong.
std::string CheckT4PageData(const Bytes& data);
// Every page of a received OVX file through CheckT4PageData; empty when all
// pass, else the first page that does not and why.
std::string CheckReceivedPages(const std::string& path);

}  // namespace ov::test
