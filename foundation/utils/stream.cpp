// The operations every stream gets from Read, Write and Seek.
#include "foundation/utils/stream.h"

#include <algorithm>
#include <vector>

namespace ov::foundation {

int64_t TStream::Size() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A short read is an error here although Read may return fewer bytes; the position is not put
  // back.
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    // Size() returns to the position it found, so after this rewind the copy starts at byte 0.
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t kBlock = 0xF000;
  // The buffer holds at most one block of 61440 bytes: a count of 100000 takes rounds of 61440 and
  // 38560.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kBlock)));
  const int64_t total = count;
  while (count > 0) {
    const int64_t n = std::min(count, kBlock);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return total;
}

}  // namespace ov::foundation
