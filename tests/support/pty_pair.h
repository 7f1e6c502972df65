// A pseudo-terminal pair for tests of serial code.
//
// The test plays the far end on the master side; the code under test opens
// the slave path as if it were a serial device. The pair keeps a descriptor
// of its own on the slave, so the master never reads EIO while the code under
// test closes and reopens the slave. The master is non-blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ov::test {

class PtyPair {
 public:
  PtyPair();  // throws std::runtime_error when no pty can be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }

  // Writes all of `data` to the master, waiting while the pty is full (at
  // most `limit`); false when it could not.
  bool Send(const std::string& data, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads from the master until `count` bytes arrived or `limit` passed.
  std::string Receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whatever the master can read within `quiet` of silence.
  std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));
  // The slave's output speed as the master sees it.
  unsigned SlaveSpeed() const;

 private:
  int master_ = -1;
  int slaveKeep_ = -1;
  std::string slavePath_;
};

}  // namespace ov::test
