// Whole reads and writes on a file descriptor.
//
// read and write may move fewer bytes than asked (a pipe, a terminal, a
// signal caught mid-way) or fail with EINTR before moving any; these loop
// until the whole count is moved, the file ends, or a call fails for another
// reason. Every caller that means "all of it" uses them instead of a loop of
// its own. They keep no state: any thread may call them on its own
// descriptor.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace ov::platform {

// What a whole transfer did: the bytes moved, and the errno of the call that
// failed (0 when none did). Count < the size asked with Error 0 means the end
// of the file (a read) or a write that moved nothing (a full device). errno
// is left as the failing call set it.
struct IoResult {
  size_t Count = 0;
  int Error = 0;
};

// Reads and writes at the descriptor's position (which moves), or at
// `offset` with pread / pwrite (the position stays; a negative offset fails
// with EINVAL).
inline constexpr int64_t kAtFilePosition = -1;

// Reads until `count` bytes arrived, the file ended or a read failed.
IoResult ReadFull(int fd, void* buffer, size_t count, int64_t offset = kAtFilePosition);
// Writes until `count` bytes are written, a write failed or moved nothing.
IoResult WriteFull(int fd, const void* data, size_t count, int64_t offset = kAtFilePosition);
// The bytes of Count parts together.
size_t GatheredSize(const iovec* parts, int count);
// Writes Count parts, one after another from `offset` (pwritev, at most
// IOV_MAX parts a call), until all are written, a write failed or moved
// nothing.
IoResult WriteFullGathered(int fd, const iovec* parts, int count, int64_t offset);

// The mode a new file of mode 0666 gets (the process's umask applied), read
// without changing the umask, so other threads are not disturbed.
unsigned NewFileMode();

}  // namespace ov::platform
