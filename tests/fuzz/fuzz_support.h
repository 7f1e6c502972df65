// Shared pieces of the fuzz targets: a private scratch folder for readers
// that take a file name, a reader of choices from the front of an input, and
// the check that turns a broken promise into a finding.
//
// Each target defines LLVMFuzzerTestOneInput. Built with -DOV_FUZZ=ON (clang)
// it links libFuzzer; otherwise it links fuzz_replay_main.cpp, which feeds it
// the files of its seed corpus, so that ctest replays every corpus under the
// sanitizers. A target must be deterministic: the same input takes the same
// path, whatever ran before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::fuzz {

// A folder of this process (mode 0700, under $TMPDIR or /tmp), made on first
// use and removed with its files when the process exits normally.
const std::string& ScratchFolder();

// Writes the bytes to `name` in the scratch folder, replacing what was there,
// and returns the file's path.
std::string WriteScratchFile(std::string_view name, const uint8_t* data, size_t size);
inline std::string WriteScratchFile(std::string_view name, std::string_view bytes) {
  return WriteScratchFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Prints what failed and aborts, so that the fuzzer keeps the input.
[[noreturn]] void Fail(const char* what);
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Choices taken from the front of an input; past its end every choice is 0.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Text up to the next zero byte (which is consumed) or the end.
  std::string_view Field();
  // A 16-bit length, then that many bytes (fewer at the end); nothing when
  // fewer than two bytes are left.
  std::string_view Part();
  // Everything not yet taken.
  std::string_view Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace ov::fuzz
