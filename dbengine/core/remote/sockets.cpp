// BSD sockets behind the engine's socket wrapper. Errors keep the WinSock
// numbers the engine's texts and its peers know; the text beside the number
// is the system's own.
#include "dbengine/core/remote/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

// Wraps blocking IPv4 TCP sockets for clients and listeners, with failures translated from errno
// to WinSock numbers and thrown as exceptions. Received bytes pass through a staging buffer: a
// wait performs the first read into it, and small reads are then served from it before the system
// is asked again. guard_ serialises sending, receiving and closing, while Close shuts the socket
// down before taking it, so that a blocked call lets go. State changes and transfer failures reach
// the published sockets through two forwarders, and those sockets keep their active flag from the
// events.
int WinSockErrorNumber(int errnoValue) {
  switch (errnoValue) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // EWOULDBLOCK has the same value on Linux, so a label of its own would be a duplicate case.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: return 10058;  // the peer shut its side: WinSock's "shut down"
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    // An errno without a WinSock counterpart here passes through unchanged: ENOMEM stays 12.
    default: return errnoValue;
  }
}

// Takes the errno value, not the WinSock number: ECONNREFUSED from connect gives "Socket error:
// Connection refused (10061), on API 'connect'".
std::string SocketErrorText(int errnoValue, const char* api) {
  return "Socket error: " + std::string(std::strerror(errnoValue)) + " (" +
         std::to_string(WinSockErrorNumber(errnoValue)) + "), on API '" + api + "'";
}

// ---- Wrapper ---------------------------------------------------------------------

TOVDBSocketWrapper::TOVDBSocketWrapper(int handle) : socket_(handle), open_(handle != kInvalidSocket) {
  address_.sin_family = AF_INET;
}

TOVDBSocketWrapper::~TOVDBSocketWrapper() {
  // Cleared first, so that the close below raises no event into an owner or derived part that may
  // be gone.
  EventForwarder = nullptr;
  TOVDBSocketWrapper::Close();
}

// Expects an errno value, which it translates itself. Without an engine manager the number is
// still kept in lastError_ and the exception still thrown.
void TOVDBSocketWrapper::RaiseSocketError(int errnoValue, const char* api) {
  lastError_ = WinSockErrorNumber(errnoValue);
  if (TOVDBEngineManager* engine = GetEngineManager()) engine->SetSocketErrorCode(static_cast<uint32_t>(lastError_));
  throw EOVDBSocketException(SocketErrorText(errnoValue, api));
}

// A host name takes precedence over an address, and a service name over a port. With required
// false and neither host nor address, address_ stays 0, which makes a listener bind to every
// interface.
void TOVDBSocketWrapper::SetSocketAddress(const std::string& host, const std::string& address, bool required,
                                          uint16_t port, const std::string& service) {
  address_ = {};
  address_.sin_family = AF_INET;
  if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
      address_.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    }
    if (found) ::freeaddrinfo(found);  // a name not found leaves address 0
  } else if (!address.empty()) {
    // Text that is no dotted IPv4 address becomes INADDR_NONE, which Connect refuses with 10049.
    if (::inet_pton(AF_INET, address.c_str(), &address_.sin_addr) != 1) address_.sin_addr.s_addr = INADDR_NONE;
  } else if (required) {
    throw EOVDBSocketException("No socket address specified");
  }
  if (!service.empty()) {
    const servent* entry = ::getservbyname(service.c_str(), "tcp");
    // s_port is already in network byte order, so it is stored without the htons the plain port
    // needs.
    address_.sin_port = entry ? static_cast<in_port_t>(entry->s_port) : 0;
  } else {
    address_.sin_port = htons(port);
  }
}

void TOVDBSocketWrapper::CreateSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EOVDBSocketException("Cannot create new socket");
  socket_ = fd;
}

void TOVDBSocketWrapper::SetNoDelay() {
  const int on = 1;
  if (::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) RaiseSocketError(errno, "setsockopt");
  // The listener reads this flag to repeat the option on each connection it accepts.
  noDelaySet_ = true;
}

void TOVDBSocketWrapper::OpenConnection(const std::string& host, const std::string& address, bool noDelay,
                                        uint32_t timeoutMs, uint16_t port, const std::string& service) {
  if (open_) throw EOVDBSocketException("Socket already open");
  CreateSocket();
  try {
    SetSocketAddress(host, address, true, port, service);
    Connect(timeoutMs, noDelay);
  } catch (...) {
    // CloseHandle rather than Close: it raises no SOCKET_DISCONNECTED for an attempt that failed,
    // and it leaves the wrapper ready for another one.
    CloseHandle();
    throw;
  }
}

// Starts the connect on a non-blocking descriptor, so that poll can bound the wait with timeoutMs;
// a blocking connect would keep to the system's own limit.
void TOVDBSocketWrapper::Connect(uint32_t timeoutMs, bool noDelay) {
  DoEvent(this, SOCKET_CONNECTING);
  const int fd = socket_;
  // Address 0 would reach this machine here; WinSock refuses it.
  if (address_.sin_addr.s_addr == INADDR_ANY || address_.sin_addr.s_addr == INADDR_NONE)
    RaiseSocketError(EADDRNOTAVAIL, "connect");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) RaiseSocketError(errno, "fcntl");
  if (noDelay) SetNoDelay();
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
  // Saved at once, because the fcntl below may overwrite errno.
  const int connectError = rc == 0 ? 0 : errno;
  // Blocking mode is restored before the outcome is known: later sends and receives rely on it,
  // and poll works either way.
  if (::fcntl(fd, F_SETFL, flags) != 0) RaiseSocketError(errno, "fcntl");
  if (rc != 0) {
    if (connectError != EINPROGRESS) RaiseSocketError(connectError, "connect");
    pollfd p{fd, POLLOUT, 0};
    do {
      // poll takes a signed int, so a time-out above INT_MAX, such as 0xFFFFFFFF, becomes -1 and
      // waits without limit.
      rc = ::poll(&p, 1, timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) RaiseSocketError(errno, "poll");
    if (rc == 0) RaiseSocketError(ETIMEDOUT, "connect");
    int pending = 0;
    socklen_t length = sizeof pending;
    // Writable means the attempt has finished, not that it succeeded; SO_ERROR holds the outcome
    // as an errno value, 0 for success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) RaiseSocketError(errno, "getsockopt");
    if (pending != 0) RaiseSocketError(pending, "connect");
  }
  // Set before the event, so that a handler can already send and receive.
  open_ = true;
  DoEvent(this, SOCKET_CONNECTED);
}

void TOVDBSocketWrapper::Listen(const std::string& host, const std::string& address, bool noDelay, uint16_t port,
                                const std::string& service) {
  if (open_) throw EOVDBSocketException("Cannot listen on an open socket");
  CreateSocket();
  try {
    SetSocketAddress(host, address, false, port, service);
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart finds its port in TIME_WAIT
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0)
      RaiseSocketError(errno, "bind");
    if (noDelay) SetNoDelay();
    DoEvent(this, SOCKET_LISTENING);
    if (::listen(socket_, kListenBacklog) != 0) RaiseSocketError(errno, "listen");
    socklen_t length = sizeof address_;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address_), &length);  // the port chosen for 0
    // Set last, so that IsOpen() becomes true once the socket really listens and address_ holds
    // the bound port.
    open_ = true;
  } catch (...) {
    CloseHandle();
    throw;
  }
}

// Runs without guard_: the listener's Close holds that section while it waits for the accept
// thread, so taking it here could deadlock. Failures come back as kInvalidSocket instead of an
// exception, which lets the accept thread carry on.
int TOVDBSocketWrapper::Accept() {
  const int fd = socket_;
  if (fd == kInvalidSocket) return kInvalidSocket;
  int handle;
  do {
    handle = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  return handle < 0 ? kInvalidSocket : handle;
}

void TOVDBSocketWrapper::CloseHandle() {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  // The exchange hands the descriptor to a single closer; closing the number twice could hit a
  // descriptor opened since.
  const int fd = socket_.exchange(kInvalidSocket);
  if (fd != kInvalidSocket) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  open_ = false;
  DropReceived();
}

void TOVDBSocketWrapper::DropReceived() {
  stagedStart_ = stagedEnd_ = 0;
  stagedBytes_ = 0;
  peerClosed_ = false;
  pendingFailure_ = 0;
  // The next descriptor starts without a receive time-out. If 250 were left here, ReceiveForWait
  // would skip its setsockopt and the first wait on the new socket could block without end.
  receiveTimeoutMs_ = 0;
}

void TOVDBSocketWrapper::Close() {
  // A waiting thread stops its waits; the shutdown wakes one blocked in
  // recv or accept on this socket, which holds or will release the section
  // taken below; close alone would not.
  closing_ = true;
  const int pending = socket_.load();
  if (pending != kInvalidSocket) ::shutdown(pending, SHUT_RDWR);
  // Must be re-entrant: TransferFailed calls Close while Send or ReceiveCall holds it, and so does
  // the listener's Close.
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  closing_ = false;
  // Makes a repeated close harmless and keeps the disconnect event to one for each connection.
  if (socket_ == kInvalidSocket) return;
  DoEvent(this, SOCKET_DISCONNECTED);
  const int fd = socket_.exchange(kInvalidSocket);
  const int rc = ::close(fd);
  // Kept now, as the clean-up below may change errno.
  const int closeError = errno;
  address_ = {};
  address_.sin_family = AF_INET;
  open_ = false;
  DropReceived();
  // Thrown after the state is reset, so the wrapper can be opened again even then. EINTR is
  // ignored: Linux has released the descriptor by that point, and a retry could close someone
  // else's.
  if (rc != 0 && closeError != EINTR) RaiseSocketError(closeError, "closesocket");
}

// The subject may be another wrapper: the listener reports an accepted connection through its own
// forwarder.
void TOVDBSocketWrapper::DoEvent(TOVDBSocketWrapper* subject, int kind) {
  if (EventForwarder) EventForwarder(subject, kind);
}

void TOVDBSocketWrapper::DoError(int kind, int& error) {
  if (ErrorForwarder) ErrorForwarder(this, kind, error);
}

// May send fewer bytes than asked, so the caller has to go on with the rest. 0 also stands for a
// closed wrapper or a failure the error handler cleared.
int32_t TOVDBSocketWrapper::Send(const void* buffer, int32_t length) {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  if (!open_) return 0;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE could end the
    // process.
    sent = ::send(socket_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int32_t>(sent);
  return TransferFailed(SOCKET_ERROR_SEND, errno, "send");
}

int32_t TOVDBSocketWrapper::Receive(void* buffer, int32_t length) { return ReceiveCall(buffer, length, 0); }

// Needs guard_ held. With 100 bytes staged, a read of 4 moves the start to 4, and a read of 96
// reaches the end and resets both marks to 0.
int32_t TOVDBSocketWrapper::TakeStaged(void* buffer, int32_t length) {
  const int32_t n = std::min(length, stagedEnd_ - stagedStart_);
  std::memcpy(buffer, staged_.get() + stagedStart_, static_cast<size_t>(n));
  stagedStart_ += n;
  if (stagedStart_ == stagedEnd_) stagedStart_ = stagedEnd_ = 0;
  // A copy of the staged count that WaitForData can read without taking guard_.
  stagedBytes_ = stagedEnd_ - stagedStart_;
  return n;
}

// Returns the bytes read, 0 at the end of the stream or on a closed wrapper, and -1 when
// MSG_DONTWAIT is set and nothing has arrived. Staged bytes go out first, so an end or failure
// found behind them is not reported early.
int32_t TOVDBSocketWrapper::ReceiveCall(void* buffer, int32_t length, int flags) {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  if (!open_) return 0;
  if (length <= 0) return 0;
  if (stagedEnd_ > stagedStart_) return TakeStaged(buffer, length);
  // What a wait found at the end of the bytes: the end of the stream, or a
  // failure reported as this read's own.
  if (peerClosed_) return 0;
  if (pendingFailure_ != 0) {
    const int failure = pendingFailure_;
    // Cleared so that the failure is reported once.
    pendingFailure_ = 0;
    return TransferFailed(SOCKET_ERROR_RECEIVE, failure, "recv");
  }
  // A small read takes what has arrived up to the staging size in the same
  // call, so that the parts of a message cost one system call between them.
  const bool stage = length < kStagingSize;
  if (stage && !staged_) staged_ = std::make_unique<uint8_t[]>(kStagingSize);
  ssize_t got;
  do {
    got = stage ? ::recv(socket_, staged_.get(), kStagingSize, flags)
                : ::recv(socket_, buffer, static_cast<size_t>(length), flags);
    // A blocking read outlives the time-out left on the socket by a wait.
  } while (got < 0 && (errno == EINTR || ((flags & MSG_DONTWAIT) == 0 && receiveTimeoutMs_ != 0 &&
                                          (errno == EAGAIN || errno == EWOULDBLOCK))));
  if (got >= 0) {
    if (!stage) return static_cast<int32_t>(got);
    stagedStart_ = 0;
    stagedEnd_ = static_cast<int32_t>(got);
    // With got 0 the staging area is empty and this returns 0, the end of the stream.
    return TakeStaged(buffer, length);
  }
  if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return TransferFailed(SOCKET_ERROR_RECEIVE, errno, "recv");
}

// The handler gets the WinSock number by reference, and setting it to 0 turns the failure into a
// return of 0. Another number it sets does not reach the exception, which is built from failure.
// The socket is closed in both cases.
int32_t TOVDBSocketWrapper::TransferFailed(int kind, int failure, const char* api) {
  int error = WinSockErrorNumber(failure);
  lastError_ = error;
  DoError(kind, error);  // the handler may clear the error
  Close();
  if (error != 0) RaiseSocketError(failure, api);
  return 0;
}

// Returns -1 when the time runs out. After a successful wait the loop reads again, and that read
// delivers the staged bytes, the end of the stream or the stored failure.
int32_t TOVDBSocketWrapper::ReceiveWithin(void* buffer, int32_t length, uint32_t timeoutMs) {
  // The later parts of a message have mostly arrived with its first: they
  // are taken without a wait.
  for (;;) {
    const int32_t n = ReceiveCall(buffer, length, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (!WaitForData(timeoutMs)) return -1;
  }
}

bool TOVDBSocketWrapper::WaitForData(uint32_t timeoutMs) {
  // Waits in slices: a close from another thread wakes a blocked recv only
  // through its shutdown, and a descriptor already gone from the table by
  // then leaves the recv asleep on the socket it holds. A wrapper closed
  // meanwhile counts as readable, so the read that follows reports it.
  const int fd = socket_;
  if (fd == kInvalidSocket) return false;
  if (stagedBytes_.load() > 0) return true;
  constexpr uint32_t kSliceMs = 250;
  const bool forever = timeoutMs > INT_MAX;
  // A fixed deadline keeps the slices from adding up past the time-out: 600 ms is waited as about
  // 250, 250 and 100.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  for (;;) {
    if (socket_.load() != fd || !open_.load() || closing_.load()) return true;
    uint32_t slice = kSliceMs;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      // A time-out of 0 ends here without a read, which suits ReceiveWithin, as it has just tried
      // one.
      if (left <= 0) return false;
      slice = std::min<uint32_t>(slice, static_cast<uint32_t>(left));
    }
    if (ReceiveForWait(fd, slice)) return true;
  }
}

// Returns true when the next read has something to report and false when the slice passed quietly.
// guard_ is held during the recv, so the slice also bounds how long a sender on another thread
// waits for it.
bool TOVDBSocketWrapper::ReceiveForWait(int fd, uint32_t sliceMs) {
  // The wait is the first read of the message: one system call where a
  // poll and a recv were two.
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  // Checked again under the section: the socket may have been closed since the caller looked, and
  // its number given to another descriptor.
  if (socket_.load() != fd || !open_.load()) return true;
  if (stagedEnd_ > stagedStart_ || peerClosed_ || pendingFailure_ != 0) return true;
  // The option is set just when the slice changes, so a run of full slices costs one setsockopt.
  if (receiveTimeoutMs_ != sliceMs) {
    // 250 ms becomes 0 s and 250000 µs. A slice of 0 would mean no time-out at all; WaitForData
    // passes at least 1.
    const timeval t{static_cast<time_t>(sliceMs / 1000), static_cast<suseconds_t>(sliceMs % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) {
      pendingFailure_ = errno;  // a socket that cannot wait cannot be read either
      return true;
    }
    receiveTimeoutMs_ = sliceMs;
  }
  if (!staged_) staged_ = std::make_unique<uint8_t[]>(kStagingSize);
  const ssize_t got = ::recv(fd, staged_.get(), kStagingSize, 0);
  if (got > 0) {
    stagedStart_ = 0;
    stagedEnd_ = static_cast<int32_t>(got);
    stagedBytes_ = stagedEnd_;
    return true;
  }
  if (got == 0) {
    // Noted for ReceiveCall, which then returns 0 without asking the system again.
    peerClosed_ = true;
    return true;
  }
  // An interrupted recv counts as a passed slice; the caller works out the time left and comes
  // back.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  // Held back so that the read reports it, through the error handler and with the close that goes
  // with it.
  pendingFailure_ = errno;
  return true;
}

// Gives the peer's dotted IPv4 address, or an empty string when the wrapper is closed; a failing
// getpeername throws.
std::string TOVDBSocketWrapper::GetRemoteAddress() {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  if (!open_) return "";
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) RaiseSocketError(errno, "getpeername");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

// ---- Published sockets -----------------------------------------------------------

void TOVDBCustomSocket::CheckInactive() {
  if (active_) throw EOVDBSocketException("Cannot perform this operation when the socket is open");
}

void TOVDBCustomSocket::SetAddress(const std::string& address) {
  // Compared before CheckInactive, so that setting the same value on an open socket is allowed.
  // Case is ignored, so a change of case alone keeps the old spelling.
  if (::strcasecmp(address.c_str(), address_.c_str()) == 0) return;
  CheckInactive();
  address_ = address;
}

void TOVDBCustomSocket::SetHost(const std::string& host) {
  if (::strcasecmp(host.c_str(), host_.c_str()) == 0) return;
  CheckInactive();
  host_ = host;
}

void TOVDBCustomSocket::SetService(const std::string& service) {
  if (::strcasecmp(service.c_str(), service_.c_str()) == 0) return;
  CheckInactive();
  service_ = service;
}

void TOVDBCustomSocket::SetPort(uint16_t port) {
  // The unchanged port is accepted on an open socket too, as with the names above.
  if (port == port_) return;
  CheckInactive();
  port_ = port;
}

// active_ changes before the handler runs, so the handler sees the new state. SOCKET_ACCEPTED
// leaves it alone, since it concerns the accepted connection and not the listener.
void TOVDBCustomSocket::DoEvent(TOVDBSocketWrapper* subject, int kind) {
  switch (kind) {
    case SOCKET_CONNECTING:
      if (OnConnecting) OnConnecting(subject);
      break;
    case SOCKET_CONNECTED:
      active_ = true;
      if (OnConnected) OnConnected(subject);
      break;
    case SOCKET_DISCONNECTED:
      active_ = false;
      if (OnDisconnected) OnDisconnected(subject);
      break;
    case SOCKET_LISTENING:
      active_ = true;
      if (OnListening) OnListening(subject);
      break;
    case SOCKET_ACCEPTED:
      if (OnAccepted) OnAccepted(subject);
      break;
    default: break;
  }
}

void TOVDBCustomSocket::DoError(TOVDBSocketWrapper* subject, int& error, int kind) {
  if (OnError) OnError(subject, error, kind);
}

void TOVDBCustomSocket::BindWrapper(TOVDBSocketWrapper& wrapper) {
  wrapper.EventForwarder = [this](TOVDBSocketWrapper* subject, int kind) { DoEvent(subject, kind); };
  // DoError takes error before kind, the reverse of the forwarder. Both are int, so the compiler
  // would not catch a swap.
  wrapper.ErrorForwarder = [this](TOVDBSocketWrapper* subject, int kind, int& error) { DoError(subject, error, kind); };
}

TOVDBClientSocket::TOVDBClientSocket() { BindWrapper(wrapper_); }

TOVDBClientSocket::~TOVDBClientSocket() {
  // The lambdas capture this object. wrapper_ closes itself in its own destructor afterwards, so a
  // connection still open here ends without OnDisconnected.
  wrapper_.EventForwarder = nullptr;
  wrapper_.ErrorForwarder = nullptr;
}

void TOVDBClientSocket::SetActive(bool active, bool noDelay) {
  // A call that matches the current state does nothing, so a different noDelay has no effect on an
  // open connection.
  if (wrapper_.IsOpen() == active) return;
  if (!active) {
    wrapper_.Close();
    active_ = false;
  } else {
    // active_ is set by the SOCKET_CONNECTED event inside this call; a failed connect throws
    // before that event.
    wrapper_.OpenConnection(host_, address_, noDelay, ConnectTimeoutMs, port_, service_);
  }
}

}  // namespace ov::dbengine
