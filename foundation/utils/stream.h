// The stream abstraction: a seekable sequence of bytes with a position.
//
// A stream implements Read, Write, Seek and SetSize; everything else (size,
// position, read-exact, write-exact, copying) is built on those four. Errors
// are exceptions of the EStreamError family. A stream is used by one thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ov::foundation {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// ReadBuffer could not read every byte asked for: "Stream read error".
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// WriteBuffer could not write every byte: "Stream write error".
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// A broken precondition of a stream operation (an operation the stream does
// not support).
class EAssertionFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Up to `count` bytes; fewer at the end of the stream.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  // Seeks to the end and back.
  int64_t Size();

  // Exactly `count` bytes, or EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies `count` bytes from the source's position; a count of 0 copies the
  // whole source from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

}  // namespace ov::foundation
