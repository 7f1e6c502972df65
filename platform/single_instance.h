// One server per user: the instance lock and the relay socket beside it.
//
// The lock is a flock on "orvane-fax-server.lock" in the runtime folder,
// held for the life of the process (the kernel frees it when the process
// ends, also by a crash). A second start that finds it held sends its one
// command over the Unix socket "orvane-fax-server.sock" in the same folder
// and ends; only the lock holder binds the socket, replacing a stale one.
//
// The listener takes one short command per connection ("QUIT", "STOP",
// "SHOW", a line of at most 15 characters) from processes of our own user
// only (SO_PEERCRED); other connections are closed unread. It never blocks:
// the owner watches Fd() and calls Poll when it is readable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::platform {

// $XDG_RUNTIME_DIR when it names a folder of ours (a missing one, or one of
// another user, is passed over); else <TempDir()>/orvane-fax-server-<uid>,
// created mode 0700. Empty when that folder exists but is not a folder of
// ours with mode 0700 (someone else made it), or cannot be made.
std::string RuntimeDir();
std::string InstanceLockFile(const std::string& runtimeDir);
std::string RelaySocketFile(const std::string& runtimeDir);

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { Acquired, HeldByAnother, Failed };
  // Opens (creating, mode 0600) the lock file and takes it without waiting.
  Result Acquire(const std::string& lockFile);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Sends `command` to the socket and closes the connection; false when nobody
// listens there. Never waits for an answer.
bool SendRelayCommand(const std::string& socketFile, std::string_view command);

// What the bytes a relay connection has sent so far hold: a command line
// (its text in `command`), not yet a whole line, or something that can never
// be one (too long, or a byte outside printable ASCII).
enum class RelayRead { Incomplete, Complete, Invalid };
RelayRead ReadRelayCommand(std::string_view received, std::string& command);

class RelayListener {
 public:
  RelayListener() = default;
  ~RelayListener();
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;

  // REQUIRES: the caller holds the instance lock. Removes a stale socket
  // file and listens on `socketFile` (mode 0600). False on failure.
  bool Listen(const std::string& socketFile);
  // Readable while connections or commands wait.
  int Fd() const { return epoll_; }

  // Accepts waiting connections and reads those that have data, without
  // blocking. A complete command from our own user goes to `onCommand`; a
  // connection of another user is closed at once and reported to `onRefused`
  // with its uid. Connections that sent nothing complete within two seconds,
  // or too much, are dropped.
  void Poll(const std::function<void(const std::string&)>& onCommand,
            const std::function<void(uid_t)>& onRefused);

 private:
  struct Pending {
    int fd;
    int64_t since;  // monotonic ms
    std::string data;
  };
  void Drop(size_t index);
  int listen_ = -1;
  int epoll_ = -1;
  std::string path_;
  std::vector<Pending> pending_;
};

}  // namespace ov::platform
