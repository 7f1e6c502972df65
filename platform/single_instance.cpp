/*
 * Lets one process hold a lock file and receive short text commands from other processes of the
 * same user over a Unix socket. The lock has to be acquired before RelayListener::Listen, which
 * removes a socket file it finds in its way. Poll then accepts connections, checks whose they are,
 * collects their bytes and passes complete commands to a callback; SendRelayCommand is the other
 * end. All sockets are non-blocking, so neither end waits for the other. The listener has no
 * locking of its own, so its calls must not overlap.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/registry.h"

namespace ov::platform {

namespace {

// Counted without the closing newline, so a full command takes 16 bytes on the wire.
constexpr size_t kMaxCommand = 15;
constexpr size_t kMaxPending = 8;
constexpr int64_t kPendingLimitMs = 2000;

// The monotonic clock keeps a change of the system time from expiring a connection early or
// keeping it too long.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The address of a socket file. A path too long for sun_path (a deep
// settings folder) is reached through its folder's descriptor instead,
// which stays open as long as the address is used.
class SocketAddress {
 public:
  // A long path ending in "/x.sock" becomes, say, "/proc/self/fd/7/x.sock". Every early return
  // leaves ok_ false, so callers must test Ok() before they use the address.
  explicit SocketAddress(const std::string& file) {
    address_.sun_family = AF_UNIX;
    std::string path = file;
    if (path.size() >= sizeof(address_.sun_path)) {
      const size_t slash = file.rfind('/');
      if (slash == std::string::npos) return;
      // For a file directly under the root the slash is at 0, and the folder must stay "/" rather
      // than become empty.
      dirFd_ = ::open(file.substr(0, slash == 0 ? 1 : slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dirFd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(dirFd_) + file.substr(slash);
    }
    // The >= keeps room for the closing zero. An empty path is refused because a leading zero byte
    // in sun_path means an abstract socket, not a file.
    if (file.empty() || path.size() >= sizeof(address_.sun_path)) return;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    ok_ = true;
  }
  ~SocketAddress() {
    if (dirFd_ >= 0) ::close(dirFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  bool Ok() const { return ok_; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t Size() const { return sizeof(address_); }

 private:
  sockaddr_un address_{};
  int dirFd_ = -1;
  bool ok_ = false;
};

}  // namespace

std::string InstanceFolder() {
  const std::string dir = RegistryConfigDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    // The mode is set only on a folder created here; one that already exists keeps its own.
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  }
  // The folder is looked at again after the attempt to create it, so this result decides, not that
  // of create_directories. Callers get an empty string unless it is a folder owned by the
  // effective user.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return dir;
}

std::string InstanceLockFile(const std::string& runtimeDir) { return runtimeDir + "/orvane-fax-server.lock"; }
std::string RelaySocketFile(const std::string& runtimeDir) { return runtimeDir + "/orvane-fax-server.sock"; }

// Closing the descriptor releases the flock. The file itself stays: if it were deleted, two
// processes could each lock a different file under the same name.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Result InstanceLock::Acquire(const std::string& lockFile) {
  if (fd_ >= 0) return Result::Acquired;
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
  // lock after this process has ended.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Result::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Result::HeldByAnother : Result::Failed;
  }
  fd_ = fd;
  return Result::Acquired;
}

// True means that the whole line was handed to the socket, not that the receiver accepted or
// carried out the command.
bool SendRelayCommand(const std::string& socketFile, std::string_view command) {
  const SocketAddress address(socketFile);
  if (!address.Ok()) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, address.Get(), address.Size()) == 0) {
    const std::string line = std::string(command.substr(0, kMaxCommand)) + "\n";
    // With MSG_NOSIGNAL a receiver that has already closed gives an error here instead of a
    // SIGPIPE, which would end the process by default.
    sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  ::close(fd);
  return sent;
}

// "show\n" gives Complete with "show", and "show" alone gives Incomplete. Fifteen characters and a
// newline at index 15 still fit; a sixteenth character makes it Invalid. What follows the first
// newline is ignored.
RelayRead ReadRelayCommand(std::string_view received, std::string& command) {
  command.clear();
  for (size_t i = 0; i < received.size() && i <= kMaxCommand; ++i) {
    const auto c = static_cast<unsigned char>(received[i]);
    if (c == '\n') {
      command.assign(received.substr(0, i));
      return RelayRead::Complete;
    }
    if (c < 0x20 || c > 0x7E) return RelayRead::Invalid;
  }
  return received.size() > kMaxCommand ? RelayRead::Invalid : RelayRead::Incomplete;
}

RelayListener::~RelayListener() {
  for (auto& p : pending_) ::close(p.fd);
  // An open listen_ means bind succeeded, so the file is this listener's own. Destroy the listener
  // while the lock is still held, or the unlink could hit the next holder's socket.
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  if (epoll_ >= 0) ::close(epoll_);
}

bool RelayListener::Listen(const std::string& socketFile) {
  const SocketAddress address(socketFile);
  if (listen_ >= 0 || !address.Ok()) return false;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return false;
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return false;
  // Only the lock holder gets here, so a socket file left behind is stale.
  struct stat st {};
  // bind fails when the path exists, even if nobody listens there. lstat does not follow links,
  // and anything but a socket is left in place.
  if (::lstat(socketFile.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketFile.c_str());
  // Masking 0177 leaves the new socket file at most mode 0600. The umask belongs to the whole
  // process, so it is restored right after bind.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(listen_, address.Get(), address.Size());
  ::umask(old);
  if (bound != 0 || ::listen(listen_, 8) != 0) {
    ::close(listen_);
    // With -1 here Poll does nothing, and the destructor leaves the socket file alone.
    listen_ = -1;
    return false;
  }
  path_ = socketFile;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev) == 0;
}

void RelayListener::Drop(size_t index) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, pending_[index].fd, nullptr);
  ::close(pending_[index].fd);
  // Later entries move down by one, so references into pending_ are no longer valid and `index`
  // now names the next connection.
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void RelayListener::Poll(const std::function<void(const std::string&)>& onCommand,
                         const std::function<void(uid_t)>& onRefused) {
  if (listen_ < 0) return;
  // Level-triggered: once everything waiting is accepted and read below,
  // the epoll descriptor is quiet again.
  for (;;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    ucred cred{};
    socklen_t size = sizeof(cred);
    // The kernel recorded these credentials when the peer connected, so they do not depend on
    // anything the peer sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);
      if (onRefused) onRefused(size == sizeof(cred) ? cred.uid : static_cast<uid_t>(-1));
      continue;
    }
    // New entries go to the back, so index 0 is the oldest connection.
    if (pending_.size() >= kMaxPending) Drop(0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    pending_.push_back(Pending{fd, NowMs(), {}});
  }
  const int64_t now = NowMs();
  // `i` advances only past entries that stay; after Drop(i) the next one is already at `i`.
  for (size_t i = 0; i < pending_.size();) {
    Pending& p = pending_[i];
    char buffer[64];
    bool closed = false;
    for (;;) {
      const ssize_t n = ::recv(p.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        p.data.append(buffer, static_cast<size_t>(n));
        // Past 16 bytes the outcome is settled, so reading stops. At most 16 + 64 = 80 bytes are
        // held for a connection, however much it sends.
        if (p.data.size() > kMaxCommand + 1) break;
        continue;
      }
      if (n == 0) closed = true;
      break;
    }
    std::string command;
    const RelayRead read = ReadRelayCommand(p.data, command);
    // Tested before `closed`, because SendRelayCommand closes right after sending and the command
    // often arrives together with the end of the stream.
    if (read == RelayRead::Complete) {
      // `command` is a copy of its own, so it outlives the entry; `p` must not be used after this.
      Drop(i);
      if (onCommand) onCommand(command);
      continue;
    }
    if (read == RelayRead::Invalid || closed || now - p.since > kPendingLimitMs) {
      Drop(i);
      continue;
    }
    ++i;
  }
}

}  // namespace ov::platform
