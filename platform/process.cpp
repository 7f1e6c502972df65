// Starting, listing and ending programs.
//
// Own children live in one set guarded by a mutex: a pid enters it when
// posix_spawn succeeds and leaves it when it is reaped here, so a pid that the
// kernel reuses for someone else's process is never signalled.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ov::platform {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_childrenLock;
std::set<pid_t> g_children;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` when it has ended; the exit code, or nothing while it runs.
std::optional<int> TryReap(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    std::lock_guard lock(g_childrenLock);
    g_children.erase(pid);
    return ExitCodeOf(status);
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: no longer ours
    std::lock_guard lock(g_childrenLock);
    g_children.erase(pid);
    return -1;
  }
  return std::nullopt;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

pid_t StartProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
  if (argv.empty() || argv[0].empty()) throw std::system_error(EINVAL, std::generic_category(), "StartProcess: no program");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO) ::posix_spawn_file_actions_adddup2(actions.get(), stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0 && stderrFd != STDERR_FILENO) ::posix_spawn_file_actions_adddup2(actions.get(), stderrFd, STDERR_FILENO);

  pid_t pid = 0;
  // Holding the lock across the spawn keeps a concurrent reaper from missing the new pid.
  std::lock_guard lock(g_childrenLock);
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, args.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  g_children.insert(pid);
  return pid;
}

bool IsOwnProcess(pid_t pid) {
  std::lock_guard lock(g_childrenLock);
  return g_children.count(pid) != 0;
}

std::optional<int> WaitProcess(pid_t pid, milliseconds timeout) {
  if (!IsOwnProcess(pid)) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    if (auto code = TryReap(pid)) {
      if (pidfd >= 0) ::close(pidfd);
      return code;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

bool EndProcess(pid_t pid, milliseconds grace) {
  if (!IsOwnProcess(pid)) return false;
  if (TryReap(pid)) return true;
  ::kill(pid, SIGTERM);
  if (WaitProcess(pid, grace)) return true;
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught; the wait ends as soon as the kernel has torn it down.
  return WaitProcess(pid, milliseconds(10000)).has_value();
}

namespace {

RunResult Run(const std::vector<std::string>& argv, milliseconds timeout, bool collectErrors) {
  RunResult result;
  int out[2];
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (collectErrors && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  pid_t pid = 0;
  try {
    pid = StartProcess(argv, out[1], err[1]);
  } catch (const std::system_error&) {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return result;
  }
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  result.started = true;
  auto deadline = Clock::now() + timeout;
  // Both pipes are drained together, so a child that fills one while we wait
  // on the other cannot stall.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  char buf[4096];
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline check ends the loop
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // end of this stream
        ::close(p[i].fd);
        p[i].fd = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
  }
  for (const pollfd& each : p)
    if (each.fd >= 0) ::close(each.fd);
  if (result.timedOut) {
    EndProcess(pid, milliseconds(500));
    return result;
  }
  auto left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  if (auto code = WaitProcess(pid, left)) {
    result.exitCode = *code;
  } else {
    result.timedOut = true;
    EndProcess(pid, milliseconds(500));
  }
  return result;
}

}  // namespace

RunResult RunProcess(const std::vector<std::string>& argv, milliseconds timeout) {
  return Run(argv, timeout, false);
}

RunResult RunProcessCollectingErrors(const std::vector<std::string>& argv, milliseconds timeout) {
  return Run(argv, timeout, true);
}

std::string ProcessExecutable(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {
// A file of /proc read whole; empty when the process is gone (a read of a
// reaped process's file fails with ESRCH, where a stream would throw).
std::string ReadProcFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}
}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> list;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::stol(name));
    // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    const std::string stat = ReadProcFile(entry.path() / "stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;  // gone meanwhile
    info.name = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) info.parentPid = ppid;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) info.uid = st.st_uid;
    info.executable = ProcessExecutable(info.pid);
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return list;
}

}  // namespace ov::platform
