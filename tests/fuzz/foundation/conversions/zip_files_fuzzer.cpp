// Fuzz target of the zip reader: the input is a whole archive, as a network
// client or the database hands one over. It is counted and its first entry
// unpacked to a fixed target. A damaged archive may be refused with EZipError,
// never crash; nothing but the target may be written, and a refused archive
// leaves the target as it was.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/conversions/zip_files.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

namespace {

std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Entries(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(folder)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string zip = ov::fuzz::WriteScratchFile("archive.zip", data, size);
  const std::string out = ov::fuzz::ScratchFolder() + "/out";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const std::string target = out + "/target";
  ov::fuzz::WriteScratchFile("out/target", "before");
  const int count = ov::foundation::ZipEntryCount(zip);
  Check(count >= 0, "a negative entry count");
  try {
    const bool ok = ov::foundation::UnzipFile(zip, target);
    if (!ok) Check(Read(target) == "before", "a failed unzip changed the target");
  } catch (const ov::foundation::EZipError&) {
    Check(Read(target) == "before", "a refused archive changed the target");
  }
  Check(Entries(out) == 1, "something besides the target was written");
  return 0;
}
