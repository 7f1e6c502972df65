// The stored form of file copies, as backups and table maintenance keep them.
//
// A copy is written at the target's current position:
//   level 0     the source's bytes, nothing else
//   level 1-9   16 bytes  the compression marker, MD5 of "OVDB_COMP"
//               1 byte    the level
//               then one chunk per 65,536-byte block of the source, in
//               order: a 32-bit little-endian length L and L bytes of the
//               block compressed at the level (CompressBuffer). A block
//               shorter than 65,536 bytes is the last; an empty block makes
//               no chunk, so a source whose size is a multiple of 65,536 ends
//               after its last full block. No end marker follows.
// A reader tells the forms apart by the first 16 bytes. The operations work
// on TOVDBCopyStream, which the engine's file objects provide; the caller
// holds their guards. They return 0 or a negative engine error code (-9217
// read, -9218 write); damaged compressed data raises 15002.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ov::dbengine {

class TOVDBEngineManager;

class TOVDBCopyStream {
 public:
  virtual ~TOVDBCopyStream() = default;
  virtual std::string Name() const = 0;
  virtual int64_t Size() = 0;  // -1 on failure
  virtual int64_t Position() = 0;
  virtual bool Seek(int64_t position) = 0;
  // Bytes read (0 at the end), -1 on failure.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual bool Write(const void* buffer, int64_t count) = 0;
  // The stream ends at `size`.
  virtual bool Truncate(int64_t size) = 0;
};

// (stream name, percent 0-100): called with 0 first, then whenever the
// percentage has grown by at least the step since the last call, and with
// 100 at the end.
using TCopyProgress = std::function<void(const std::string& name, int percent)>;

constexpr int kCopyBlockSize = 65536;
constexpr int kCopyChunkBufferSize = 131072;

// The source from its start into the target at the target's position.
int32_t CopyToStream(TOVDBEngineManager& engine, TOVDBCopyStream& source, int progressStep,
                     const TCopyProgress& progress, int level, TOVDBCopyStream& target);
// A copy that fills the whole source (from its start) restored into the
// target from its start; the target then ends where the restored bytes end.
int32_t RestoreFromStream(TOVDBEngineManager& engine, TOVDBCopyStream& target, int progressStep,
                          const TCopyProgress& progress, TOVDBCopyStream& source);
// A copy of `length` original bytes at the source's position restored into
// the target from its start; the source is left just after the copy. A copy
// that ends before `length` bytes fails (-9217); a chunk that would inflate
// past them raises 15002 before anything of it is written.
int32_t RestoreFromOpenStream(TOVDBEngineManager& engine, TOVDBCopyStream& target, int progressStep,
                              const TCopyProgress& progress, int64_t length, TOVDBCopyStream& source);
// Moves past a copy of `length` original bytes at the stream's position.
int32_t SkipStoredCopy(TOVDBEngineManager& engine, TOVDBCopyStream& stream, int64_t length);

}  // namespace ov::dbengine
