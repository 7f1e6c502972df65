/*
 * Copies a stream into another in plain or compressed form, and turns such a copy back into the
 * original bytes. Writing passes each block through CompressBuffer; reading starts with
 * ReadMarker, which picks the form, and goes on through ReadChunkLength and ReadChunk to the
 * target. One restore runs until the source ends, while the other shares ReadStoredCopy with the
 * skip, is told the original length and must reach it exactly. The stream positions carry the
 * state between steps, so the order of seeks and reads matters. Stream failures come back as
 * negative codes, whereas bad compressed data is raised through the engine.
 */
#include "dbengine/core/storage/file_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {
namespace {

// The digest is worked out on the first call and kept, so later comparisons and writes use the
// same 16 bytes.
const TOVDBDigest& Marker() {
  static const TOVDBDigest marker = Md5OfText("OVDB_COMP");
  return marker;
}

// The cast comes before the minus, so the negation is done on a signed number.
constexpr int32_t kReadError = -static_cast<int32_t>(OVDB_READERR);
constexpr int32_t kWriteError = -static_cast<int32_t>(OVDB_WRITEERR);

// Keeps a reference to the callback, not a copy, so an instance must not outlive the function
// object it was given.
class Progress {
 public:
  Progress(const TCopyProgress& callback, int step, std::string name, int64_t total)
      : callback_(callback), step_(step), name_(std::move(name)), total_(total) {
    if (callback_) callback_(name_, 0);
  }
  void Done(int64_t done) {
    if (!callback_ || total_ <= 0) return;
    const int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / total_));
    // With step 10 and 300,000 bytes in all, 65,536 done gives 21 and a call, and 131,072 gives 43
    // and another. 100 is held back for Finish, so it is not reported twice.
    if (percent - last_ >= step_ && percent < 100) {
      last_ = percent;
      callback_(name_, percent);
    }
  }
  void Finish() {
    if (callback_) callback_(name_, 100);
  }

 private:
  const TCopyProgress& callback_;
  int step_;
  std::string name_;
  int64_t total_;
  int last_ = 0;
};

// Reads the marker at the stream's position: true and the level byte read
// after it, or false with the stream back where it was.
bool ReadMarker(TOVDBCopyStream& s, bool& failed) {
  failed = false;
  const int64_t start = s.Position();
  uint8_t head[16];
  const int64_t n = s.Read(head, 16);
  if (n == 16 && std::memcmp(head, Marker().data(), 16) == 0) {
    uint8_t level;
    // The level is read only to move past it; decompression does not need it. A stream that ends
    // right after the marker counts as failed.
    if (s.Read(&level, 1) != 1) failed = true;
    return true;
  }
  // A plain copy may be shorter than 16 bytes, so a short read is no failure here. The bytes
  // looked at belong to the data and must be read again, hence the seek back.
  if (n < 0 || !s.Seek(start)) failed = true;
  return false;
}

// One chunk's length: 0 when nothing is left, -1 for a cut length.
int64_t ReadChunkLength(TOVDBCopyStream& s) {
  uint8_t b[4];
  const int64_t n = s.Read(b, 4);
  if (n == 0) return 0;
  if (n != 4) return -1;
  // Bytes 10 27 00 00 (hex) give 10,000. A length with its top bit set turns negative, which the
  // callers treat as a read error like a cut one.
  return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// A chunk's bytes decompressed to at most `maxPlain` bytes; damaged data, a
// chunk longer than the chunk buffer and one that inflates further raise 15002.
int32_t ReadChunk(TOVDBEngineManager& engine, TOVDBCopyStream& s, int64_t length, std::vector<uint8_t>& buf,
                  std::vector<uint8_t>& plain, int64_t maxPlain = kCopyBlockSize) {
  if (length > kCopyChunkBufferSize) engine.RaiseError(OVDB_UNCOMPRESS);
  buf.resize(static_cast<size_t>(length));
  if (s.Read(buf.data(), length) != length) return kReadError;
  // The limit is the smaller of one block and what the caller still expects: with 70,000 original
  // bytes and 65,536 done, the next chunk may give at most 4,464.
  const auto limit = static_cast<size_t>(std::min<int64_t>(maxPlain, kCopyBlockSize));
  plain = engine.DecompressBuffer(buf.data(), buf.size(), limit);
  return 0;
}

// The reading of RestoreFromOpenStream and SkipStoredCopy; writes into
// `target` when one is given. Exactly `length` original bytes or an error:
// a copy that ends early is a read error, and no chunk may inflate past the
// length (15002), so that nothing is written beyond it.
int32_t ReadStoredCopy(TOVDBEngineManager& engine, TOVDBCopyStream* target, int progressStep,
                       const TCopyProgress& progress, int64_t length, TOVDBCopyStream& source) {
  bool failed;
  const bool compressed = ReadMarker(source, failed);
  if (failed) return kReadError;
  if (target && !target->Seek(0)) return kWriteError;
  std::optional<Progress> meter;
  // A skip has no target and reports nothing, so the null callback and zero step it passes are not
  // used.
  if (target) meter.emplace(progress, progressStep, source.Name(), length);
  int64_t done = 0;
  std::vector<uint8_t> buf, plain;
  if (compressed) {
    while (done < length) {
      const int64_t l = ReadChunkLength(source);
      if (l < 0) return kReadError;
      // Running out of chunks early is not reported here; the comparison of done with length below
      // turns it into a read error.
      if (l < 1) break;
      if (int32_t rc = ReadChunk(engine, source, l, buf, plain, length - done); rc != 0) return rc;
      if (target && !target->Write(plain.data(), static_cast<int64_t>(plain.size()))) return kWriteError;
      done += static_cast<int64_t>(plain.size());
      if (meter) meter->Done(done);
    }
  } else {
    buf.resize(kCopyBlockSize);
    while (done < length) {
      // Asking for no more than the remainder leaves the source just after the copy, where the
      // caller's next data may begin.
      const int64_t want = std::min<int64_t>(length - done, kCopyBlockSize);
      const int64_t n = source.Read(buf.data(), want);
      if (n < 0) return kReadError;
      if (n == 0) break;
      if (target && !target->Write(buf.data(), n)) return kWriteError;
      done += n;
      if (meter) meter->Done(done);
    }
  }
  if (done != length) return kReadError;
  if (target && !target->Truncate(done)) return kWriteError;
  if (meter) meter->Finish();
  return 0;
}

}  // namespace

int32_t CopyToStream(TOVDBEngineManager& engine, TOVDBCopyStream& source, int progressStep,
                     const TCopyProgress& progress, int level, TOVDBCopyStream& target) {
  // The source is rewound below but the target is not, so several copies can be written one after
  // another into the same stream.
  if (level > 0) {
    const uint8_t levelByte = static_cast<uint8_t>(level);
    if (!target.Write(Marker().data(), 16) || !target.Write(&levelByte, 1)) return kWriteError;
  }
  const int64_t size = source.Size();
  if (size < 0 || !source.Seek(0)) return kReadError;
  Progress meter(progress, progressStep, source.Name(), size);
  std::vector<uint8_t> block(kCopyBlockSize);
  int64_t done = 0;
  for (;;) {
    const int64_t n = source.Read(block.data(), kCopyBlockSize);
    if (n < 0) return kReadError;
    if (n > 0) {
      if (level > 0) {
        const std::vector<uint8_t> chunk = engine.CompressBuffer(block.data(), static_cast<size_t>(n), level);
        const auto l = static_cast<uint32_t>(chunk.size());
        // Shifting out the bytes one by one gives the order ReadChunkLength expects, whatever the
        // byte order of the machine.
        const uint8_t len[4] = {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8),
                                static_cast<uint8_t>(l >> 16), static_cast<uint8_t>(l >> 24)};
        if (!target.Write(len, 4) || !target.Write(chunk.data(), static_cast<int64_t>(chunk.size())))
          return kWriteError;
      } else if (!target.Write(block.data(), n)) {
        return kWriteError;
      }
      done += n;
      meter.Done(done);
    }
    // A source of 131,072 bytes takes three reads: two full blocks, then 0 bytes, which writes no
    // chunk and ends the loop.
    if (n < kCopyBlockSize) break;
  }
  meter.Finish();
  return 0;
}

int32_t RestoreFromStream(TOVDBEngineManager& engine, TOVDBCopyStream& target, int progressStep,
                          const TCopyProgress& progress, TOVDBCopyStream& source) {
  int64_t size = source.Size();
  if (size < 0 || !source.Seek(0)) return kReadError;
  bool failed;
  const bool compressed = ReadMarker(source, failed);
  if (failed) return kReadError;
  // The 16 marker bytes and the level byte are not counted as progress, so the total matches the
  // sum of the chunks and their lengths.
  if (compressed) size -= 17;
  if (!target.Seek(0)) return kWriteError;
  Progress meter(progress, progressStep, source.Name(), size);
  int64_t read = 0, written = 0;
  std::vector<uint8_t> buf, plain;
  if (compressed) {
    for (;;) {
      const int64_t l = ReadChunkLength(source);
      if (l < 0) return kReadError;
      if (l == 0) break;
      if (int32_t rc = ReadChunk(engine, source, l, buf, plain); rc != 0) return rc;
      if (!target.Write(plain.data(), static_cast<int64_t>(plain.size()))) return kWriteError;
      written += static_cast<int64_t>(plain.size());
      // The original size is not stored, so progress counts stored bytes: a chunk of 1,000 adds
      // 1,004 with its length field.
      read += l + 4;
      meter.Done(read);
    }
  } else {
    buf.resize(kCopyBlockSize);
    for (;;) {
      const int64_t n = source.Read(buf.data(), kCopyBlockSize);
      if (n < 0) return kReadError;
      if (n > 0 && !target.Write(buf.data(), n)) return kWriteError;
      written += n;
      read += n;
      meter.Done(read);
      if (n < kCopyBlockSize) break;
    }
  }
  // A target that was longer than the restored data would otherwise keep its old tail.
  if (!target.Truncate(written)) return kWriteError;
  meter.Finish();
  return 0;
}

int32_t RestoreFromOpenStream(TOVDBEngineManager& engine, TOVDBCopyStream& target, int progressStep,
                              const TCopyProgress& progress, int64_t length, TOVDBCopyStream& source) {
  return ReadStoredCopy(engine, &target, progressStep, progress, length, source);
}

int32_t SkipStoredCopy(TOVDBEngineManager& engine, TOVDBCopyStream& stream, int64_t length) {
  return ReadStoredCopy(engine, nullptr, 0, nullptr, length, stream);
}

}  // namespace ov::dbengine
