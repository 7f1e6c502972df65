/*
 * Runs arbitrary bytes through the TIFF and PDF routines to find inputs that crash them. The bytes
 * go into a work file, are loaded, rotated and written as TIFF, then given a new resolution, and
 * at last rendered as PDF. Results are ignored, since most inputs are expected to be refused. File
 * names are fixed within a process, so calls must not overlap.
 */
#include "tests/foundation/image_input_fuzzer.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/conversions/pdf_to_tiff.h"
#include "foundation/conversions/tiff_pages.h"

namespace ov::test {
namespace {

// A private folder for the input and the outputs, made once per process.
const std::string& WorkDir() {
  // Set up at the first call and kept after that. mkdtemp puts the final name into the string
  // itself.
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/ov-image-fuzz-XXXXXX";
    return ::mkdtemp(templ.data()) ? templ : std::string("/tmp");
  }();
  return dir;
}

void WriteBytes(const std::string& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

void FuzzImageInput(const uint8_t* data, size_t size) {
  const std::string input = WorkDir() + "/input";
  const std::string output = WorkDir() + "/output.tif";
  WriteBytes(input, data, size);
  foundation::IsLandscapeTiff(input);
  std::vector<foundation::TiffPage> pages;
  if (foundation::LoadTiffPages(input, pages)) {
    for (auto& page : pages) page = foundation::RotatedPage90(page);
    foundation::WriteTiffPages(output, pages);
  }
  foundation::SetPagesDpi(input, 100, 200, true);
  // SetPagesDpi may have rewritten the input in place, so the original bytes are restored for the
  // PDF step.
  WriteBytes(input, data, size);
  // A few pages only: a hostile page count must not make a run slow.
  foundation::RenderPdfToTiff(input, "", output, 0, 3, 50);
  ::unlink(output.c_str());
  ::unlink(input.c_str());
}

}  // namespace ov::test

#ifdef OV_FUZZ_TARGET
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::test::FuzzImageInput(data, size);
  return 0;
}
#endif
