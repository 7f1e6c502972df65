// Child programs through posix_spawn with a fixed argument vector.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable; the child is given the parent's
// environment through it.
extern char** environ;

namespace ov::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string logFile)
    : argv_(std::move(argv)), logFile_(std::move(logFile)) {}

ChildProcess::~ChildProcess() { Terminate(); }

void ChildProcess::Start() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the log file is opened as descriptor 1, since descriptor 2 becomes a copy of
  // whatever 1 is at that point. Both streams then share one file position.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv_`, which stay in place until the spawn call
  // returns; the closing null ends the vector.
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv_[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // With pid -1, Wait and Terminate return without touching a process.
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_[0]);
  }
}

// Polls every 10 ms without blocking. The first success reaps the child, and later calls answer
// from the stored flag, because a pid that has been reaped must not be waited for again.
bool ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return false;
  if (exited_) return true;
  auto end = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Terminate() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGTERM);
  if (!Wait(std::chrono::milliseconds(2000))) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
}

// Reads the file afresh on each call, so it can be used while the child is still writing.
std::string ChildProcess::Log() const {
  std::ifstream in(logFile_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ov::test
