/*
 * Hands fuzz targets scratch files, an aborting failure exit and pieces of their input. Every file
 * write goes through the one folder of the process, and a failure to make or write there aborts.
 * Pieces are views into the caller's bytes, cut front to back at one shared position, so call
 * order decides what each holds.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ov::fuzz {
namespace {

// Removes the folder at exit; a crashed run leaves it for the post-mortem.
struct Scratch {
  std::string path;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/ov-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, hence the mutable string.
    if (!::mkdtemp(templ.data())) Fail("cannot make the scratch folder");
    path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

std::string WriteScratchFile(std::string_view name, const uint8_t* data, size_t size) {
  std::string path = ScratchFolder() + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create a scratch file");
  // A write may take fewer bytes than asked, so each round resumes at done.
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write a scratch file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

std::string_view FuzzInput::Field() {
  const size_t start = std::min(pos_, size_);
  size_t end = start;
  while (end < size_ && data_[end] != 0) ++end;
  // Without a zero byte this is size_ + 1, which the clamps in Field and Rest absorb.
  pos_ = end + 1;  // past the zero byte, or past the end
  return std::string_view(reinterpret_cast<const char*>(data_) + start, end - start);
}

std::string_view FuzzInput::Part() {
  if (pos_ + 2 > size_) return {};
  const size_t length = Word();
  const size_t start = pos_;
  // Bytes 3, 0, 'a', 'b' ask for three but yield "ab".
  pos_ = std::min(size_, pos_ + length);
  return std::string_view(reinterpret_cast<const char*>(data_) + start, pos_ - start);
}

std::string_view FuzzInput::Rest() {
  const size_t start = std::min(pos_, size_);
  pos_ = size_;
  return std::string_view(reinterpret_cast<const char*>(data_) + start, size_ - start);
}

}  // namespace ov::fuzz
