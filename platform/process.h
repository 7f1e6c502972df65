// Starting, listing and ending programs.
//
// A program is started with a fixed argument vector through posix_spawn, never
// through a shell, so no text of the argument vector is ever parsed as a
// command. The processes started here are remembered by pid; WaitProcess and
// EndProcess act only on those, so the server can never signal a process it
// did not start (another user's, or another program's of the same name).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ov::platform {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uid_t uid = 0;
  std::string name;        // the kernel's short name (comm)
  std::string executable;  // full path of the program file; empty when it cannot be read
};

// Starts argv[0] (searched in PATH when it holds no "/") with exactly `argv`.
// Standard input is /dev/null; standard output goes to `stdoutFd` and
// standard error to `stderrFd` when they are not -1, else they stay the
// caller's. Raises std::system_error when the program cannot be started
// (including when it does not exist).
pid_t StartProcess(const std::vector<std::string>& argv, int stdoutFd = -1, int stderrFd = -1);

// True while `pid` is a process started by StartProcess that has not been reaped.
bool IsOwnProcess(pid_t pid);

// Waits at most `timeout` for an own process to end and reaps it. The result is
// its exit code, or 128 plus the signal number that ended it; nothing when it
// is still running at the time-out or is not an own process.
std::optional<int> WaitProcess(pid_t pid, std::chrono::milliseconds timeout);

// Ends an own process: SIGTERM, then SIGKILL when it is still running after
// `grace`, and reaps it. False (and nothing sent) for any other pid.
bool EndProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

struct RunResult {
  bool started = false;
  bool timedOut = false;  // ended by EndProcess after `timeout`
  int exitCode = -1;
  std::string output;     // everything it wrote to standard output
  std::string errors;     // its standard error, when collected
};

// Runs a program to its end, collecting its standard output; a program still
// running after `timeout` is ended. Never raises: a program that cannot be
// started gives started = false.
RunResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
// The same, with standard error collected into `errors` instead of going to
// the caller's: for programs that tell why they failed only there.
RunResult RunProcessCollectingErrors(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The full path of the program file of `pid` (/proc/<pid>/exe); empty when it
// cannot be read, for example for another user's process.
std::string ProcessExecutable(pid_t pid);

// Every process of the system, in pid order.
std::vector<ProcessInfo> ListProcesses();

}  // namespace ov::platform
