// efax, Debian's fax program, as the independent DTE on the far modem of a
// test line (BackToBackT31 pty B, or a T31Peer / Class2Modem pty).
//
//   EfaxPeer tx = EfaxPeer::Sender(line.SlavePathB(), {tiff}, tmp / "efax.log");
//   EfaxPeer rx = EfaxPeer::Receiver(line.SlavePathB(), tmp / "rx", tmp / "efax.log");
//   rx.Start(); ... ; rx.Wait(Millis(60000)); rx.ReceivedFiles();
// efax runs with a fixed argument vector, never through a shell, and is
// ended by its pid when the peer goes away.
//
// efax as a sender: it draws a 20-row header over the top of each page
// (compare with ComparePages(..., 20)), and it divides by the whole seconds a
// page took, so a page sent in under a second kills it (SIGFPE, exit 5):
// give it pages that take longer than that at the chosen SPEED (more rows,
// or a lower rate through `caps`). It is also slow to turn the line round,
// so against a spandsp terminal run the line at SPEED 2 at most.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace ov::test {

struct EfaxOptions {
  std::string ident = "+49 40 7654321";  // -l
  char modemClass = '1';                 // -o: '1' class 1, '2' class 2, '0' class 2.0
  std::string verbose = "ewinr";          // -v message types for the log
  std::string caps;                       // -c local capabilities, e.g. "1,3,0,2,0,0,0,0" (9600)
};

class EfaxPeer {
 public:
  // Dials `number` and sends the TIFF files (efax -t).
  static EfaxPeer Sender(const std::string& device, const std::vector<std::string>& files,
                         const std::string& logFile, const EfaxOptions& options = {},
                         const std::string& number = "5551234");
  // Sets the modem to answer on the first ring (S0=1), waits for the
  // connection (-w) and writes each page to `prefix`.001, .002, ...
  static EfaxPeer Receiver(const std::string& device, const std::string& prefix,
                           const std::string& logFile, const EfaxOptions& options = {});

  void Start() { process_->Start(); }
  bool Wait(std::chrono::milliseconds bound) { return process_->Wait(bound); }
  int ExitCode() const { return process_->ExitCode(); }
  std::string Log() const { return process_->Log(); }
  void Terminate() { process_->Terminate(); }
  // A receiver: waits until efax has set the modem up and waits for a call
  // (ring it only then: a RING during its set-up confuses it).
  bool WaitForCall(std::chrono::milliseconds bound) const;
  // Pages written by a receiver, in page order.
  std::vector<std::string> ReceivedFiles() const;
  const std::vector<std::string>& Argv() const { return argv_; }

 private:
  EfaxPeer(std::vector<std::string> argv, std::string logFile, std::string prefix);
  std::vector<std::string> argv_;
  std::string prefix_;
  std::unique_ptr<ChildProcess> process_;
};

// Pages of several single- or multi-page TIFF files, in order.
struct FaxPage;
std::vector<FaxPage> ReadFaxFiles(const std::vector<std::string>& files);

}  // namespace ov::test
