// A pseudo-terminal pair that stands in for a serial line in tests.
//
// The emulator side owns the master; the slave path is what the code under
// test opens as its COM port. The pair keeps its own fd on the slave open in
// raw mode for its whole life, so the master never reads EIO while the DTE
// closes and reopens the port. The master is non-blocking; writes that the
// DTE does not read yet are queued and flushed by Flush().
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>

namespace ov::test {

class PtyPair {
 public:
  // Opens the pair; throws std::runtime_error when the system refuses.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The slave device, e.g. "/dev/pts/7".
  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }

  // Reads what the DTE wrote; returns the bytes (empty when nothing waits).
  std::string Read(std::size_t max = 4096);
  // Queues bytes for the DTE and writes as much as the pty takes now.
  void Write(const std::string& bytes);
  void Write(const void* data, std::size_t len);
  // Writes queued bytes; returns true when the queue is empty afterwards.
  bool Flush();
  std::size_t Pending() const { return out_.size(); }
  // Drops bytes queued for the DTE.
  void DiscardOutput() { out_.clear(); }

  // The slave's line settings as the DTE last set them (read from our own
  // slave fd, which shares the terminal with the DTE's).
  std::optional<termios> SlaveTermios() const;
  // The slave's output speed in bit/s (e.g. 19200), 0 when unknown.
  int SlaveBaud() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string out_;
};

// Bit/s of a termios speed constant (B19200 -> 19200), 0 when unknown.
int BaudOfSpeed(speed_t speed);

}  // namespace ov::test
