// Whole reads and writes (see file_io.h).
#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ov::platform {
namespace {

// Calls `step(done)` (one read or write of the rest) until `count` bytes are
// moved, a call moves nothing, or one fails with anything but EINTR.
template <class Step>
IoResult Transfer(size_t count, Step step) {
  IoResult r;
  while (r.Count < count) {
    const ssize_t n = step(r.Count);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.Error = errno;
      break;
    }
    if (n == 0) break;
    r.Count += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace

IoResult ReadFull(int fd, void* buffer, size_t count, int64_t offset) {
  auto* p = static_cast<char*>(buffer);
  return Transfer(count, [&](size_t done) {
    const auto at = static_cast<off_t>(offset + static_cast<int64_t>(done));
    return offset == kAtFilePosition ? ::read(fd, p + done, count - done) : ::pread(fd, p + done, count - done, at);
  });
}

IoResult WriteFull(int fd, const void* data, size_t count, int64_t offset) {
  const auto* p = static_cast<const char*>(data);
  return Transfer(count, [&](size_t done) {
    const auto at = static_cast<off_t>(offset + static_cast<int64_t>(done));
    return offset == kAtFilePosition ? ::write(fd, p + done, count - done) : ::pwrite(fd, p + done, count - done, at);
  });
}

size_t GatheredSize(const iovec* parts, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  return total;
}

IoResult WriteFullGathered(int fd, const iovec* parts, int count, int64_t offset) {
  const size_t total = GatheredSize(parts, count);
  std::vector<iovec> rest;
  return Transfer(total, [&](size_t done) {
    // All of them at once as given; a copy only to go on after a part.
    if (done == 0 && count <= IOV_MAX) return ::pwritev(fd, parts, count, static_cast<off_t>(offset));
    // The parts from byte Done on.
    rest.clear();
    size_t skip = done;
    for (int i = 0; i < count && rest.size() < static_cast<size_t>(IOV_MAX); ++i) {
      if (skip >= parts[i].iov_len) {
        skip -= parts[i].iov_len;
        continue;
      }
      rest.push_back({static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip});
      skip = 0;
    }
    return ::pwritev(fd, rest.data(), static_cast<int>(rest.size()), static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

unsigned NewFileMode() {
  unsigned mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "Umask:", 6) == 0) {
        std::sscanf(line + 6, "%o", &mask);
        break;
      }
    std::fclose(f);
  }
  return 0666u & ~mask;
}

}  // namespace ov::platform
