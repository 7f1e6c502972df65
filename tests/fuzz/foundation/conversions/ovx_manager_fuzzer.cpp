// Fuzz target of the fax image manager's readers: the first byte chooses
// whether the rest is a TIFF (its first directory's tags read by hand, then
// made monochrome and converted to OVX) or an OVX file (converted to TIFF).
// A damaged file may fail the conversion with its text, never crash, and a
// failed conversion leaves no target behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/conversions/ovx_manager.h"
#include "tests/fuzz/fuzz_support.h"

using ov::foundation::TOVXManager;
using ov::fuzz::Check;

namespace {

bool Exists(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput input(data, size);
  const bool tiff = (input.Byte() & 1) == 0;
  const std::string_view rest = input.Rest();
  const std::string folder = ov::fuzz::ScratchFolder();
  std::string error;
  if (tiff) {
    const std::string in = ov::fuzz::WriteScratchFile("in.tif", rest);
    const std::string out = folder + "/out.ovx";
    ::unlink(out.c_str());
    const int compression = TOVXManager::TiffCompressionOf(in);
    Check(compression >= -1 && compression <= 0xFFFF, "a compression outside tag 259's range");
    TOVXManager::MakeMonochrome(in);
    const bool ok = TOVXManager::ConvertTifToOvx(in, out, false, error);
    Check(ok == Exists(out), "the result disagrees with the target");
    Check(ok || !error.empty(), "a failure without its text");
  } else {
    const std::string in = ov::fuzz::WriteScratchFile("in.ovx", rest);
    const std::string out = folder + "/out.tif";
    ::unlink(out.c_str());
    const bool ok = TOVXManager::ConvertOvxToTif(in, out, error);
    Check(ok == Exists(out), "the result disagrees with the target");
    Check(TOVXManager::OvxPageCount(in) >= 0, "a negative page count");
  }
  return 0;
}
