// A child program started by a test with a fixed argument vector (never a
// shell), its output captured in a file, and ended only by its own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ov::test {

class ChildProcess {
 public:
  // argv[0] is the program path. Standard output and error go to `logFile`.
  ChildProcess(std::vector<std::string> argv, std::string logFile);
  // Ends the child (SIGTERM, then SIGKILL) when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Throws std::runtime_error when the program cannot be started.
  void Start();
  // Waits for the exit; false when the bound ran out first.
  bool Wait(std::chrono::milliseconds bound);
  // The exit status (-1 while running or when it died by a signal).
  int ExitCode() const { return exitCode_; }
  bool Running() const { return pid_ > 0 && !exited_; }
  pid_t Pid() const { return pid_; }
  // SIGTERM, a short grace, then SIGKILL; reaps the child.
  void Terminate();
  std::string Log() const;

 private:
  std::vector<std::string> argv_;
  std::string logFile_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

}  // namespace ov::test
