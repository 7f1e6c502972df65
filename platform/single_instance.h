// One server per settings: the instance lock and the relay socket beside it.
//
// The lock is a flock on "orvane-fax-server.lock" in the settings folder
// (whatever runtime folder a login has, two starts on the same settings
// meet there; a start with settings of its own is a server of its own),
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

// The settings folder (RegistryConfigDir), made mode 0700 when missing.
// Empty when it cannot be made or is not a folder of ours: a lock in a
// folder of another user could be held against us.
std::string InstanceFolder();
std::string InstanceLockFile(const std::string& folder);
std::string RelaySocketFile(const std::string& folder);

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
