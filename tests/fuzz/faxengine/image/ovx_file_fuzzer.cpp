// libFuzzer target for the OVX readers and the unpacker: the input is a whole
// file. Every header query and every page (0 to 3) is decoded into a bitmap
// under one of three option sets; anything but a clean 0 or negative result (a
// crash, a leak, an overflow, a hang) is a finding. Built with -DOV_FUZZ=ON
// and clang; seeds in fuzz_corpus/.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxengine/image/fax_unpacker.h"
#include "faxengine/image/ovx_file.h"

using namespace ov::faxengine;

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/ovx-fuzz-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    if (fd >= 0) ::close(fd);
    return templ;
  }();
  return path;
}

void WriteInput(const uint8_t* data, size_t size) {
  const int fd = ::open(InputPath().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);
  const std::string& path = InputPath();
  TOvxFileHeader header{};
  ReadOvxFileHeader(path, header);
  // One state for the input; the option set follows from its size.
  const int variant = static_cast<int>(size % 3);
  std::unique_ptr<TUnpackerData> state;
  if (CreateUnpackerState(state, nullptr, nullptr) != 0) std::abort();
  state->OptionBits = variant == 0 ? ufDoubleHeight : variant == 1 ? ufHalfWidth : 0;
  if (variant == 1) SetBlankRowCompression(*state, 4, 1);
  if (variant == 2) {
    SetUnpackerScaling(*state, 3, 2, 1, 2);
    state->ProgressProc = [](TUnpackerData&, const std::string&, int, int done, int all) {
      if (done > all) std::abort();
    };
  }
  for (int page = 0; page <= 3; ++page) {
    TOvxPageHeader pageHeader{};
    ReadOvxPageHeader(path, page, pageHeader);
    int width = 0, height = 0;
    std::unique_ptr<MonoBitmap> bitmap;
    const int rc = DecodePageToBitmap(*state, path, page, variant != 1, width, height, bitmap);
    if (rc > 0 || (rc == 0 && height > 0) != (bitmap != nullptr)) std::abort();
    if (bitmap && (bitmap->Width != width || bitmap->Height != height)) std::abort();
  }
  return 0;
}
