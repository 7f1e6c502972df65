// The engine's TCP layer: IPv4 stream sockets over BSD sockets.
//
// TOVDBSocketWrapper connects (non-blocking, with a time-out), listens,
// accepts, sends, receives and waits for data; TOVDBClientSocket is the
// socket of a remote session. The listening side, with its accept thread
// and connection threads, is server_socket.h.
//
// Usage, client:
//   TOVDBClientSocket s;  s.SetAddress("127.0.0.1");  s.SetPort(12005);
//   s.Open();                         // raises EOVDBSocketException
//   s.Wrapper().Send(p, n);  if (s.Wrapper().WaitForData(ms)) s.Wrapper().Receive(p, n);
//   s.Close();
//
// Failures raise EOVDBSocketException; a failed system call gives
// "Socket error: <system text> (<number>), on API '<call>'", where the number
// is the WinSock number of the errno (10060 timed out, 10061 refused, ...)
// and is also kept as the calling thread's pending socket error.
//
// Thread safety: a wrapper's critical section serialises Send, Receive,
// Close and GetRemoteAddress. Close shuts the socket down before it takes
// that section, so a thread blocked in recv or accept wakes and lets go.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/synchronisation.h"

namespace ov::dbengine {

class EOVDBSocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Event kinds.
enum : int {
  SOCKET_CONNECTING = 0,
  SOCKET_CONNECTED = 1,
  SOCKET_DISCONNECTED = 2,
  SOCKET_LISTENING = 3,
  SOCKET_ACCEPTED = 4,  // the subject is the new connection's wrapper
};
// Error kinds.
enum : int {
  SOCKET_ERROR_SEND = 1,
  SOCKET_ERROR_RECEIVE = 2,
  SOCKET_ERROR_REFUSED = 3,  // a connection over the listener's cap, closed at once
};

constexpr int kInvalidSocket = -1;
constexpr int kListenBacklog = 5;
constexpr uint32_t kDefaultConnectTimeoutMs = 15000;

// The WinSock number of an errno value (the number the message texts show).
int WinSockErrorNumber(int errnoValue);
// "Socket error: %s (%s), on API '%s'".
std::string SocketErrorText(int errnoValue, const char* api);

class TOVDBSocketWrapper;
using TOVDBSocketEventFn = std::function<void(TOVDBSocketWrapper* subject, int kind)>;
using TOVDBSocketErrorFn = std::function<void(TOVDBSocketWrapper* subject, int kind, int& error)>;

class TOVDBSocketWrapper : public TOVDBHandleObject {
 public:
  // Open when the handle is valid.
  explicit TOVDBSocketWrapper(int handle = kInvalidSocket);
  // Drops the event forwarder, closes when open.
  ~TOVDBSocketWrapper() override;

  // The new connection's handle, or kInvalidSocket.
  virtual int Accept();
  // Event 0, then a non-blocking connect that must complete within the
  // time-out (10060 on "connect" otherwise), then event 1.
  virtual void Connect(uint32_t timeoutMs, bool noDelay);
  virtual void Close();
  virtual void DoEvent(TOVDBSocketWrapper* subject, int kind);
  virtual void DoError(int kind, int& error);
  // Binds (all addresses when none is given), listens with a backlog of 5.
  virtual void Listen(const std::string& host, const std::string& address, bool noDelay, uint16_t port,
                      const std::string& service);

  void OpenConnection(const std::string& host, const std::string& address, bool noDelay, uint32_t timeoutMs,
                      uint16_t port, const std::string& service);
  // One send call (without SIGPIPE) / one recv call: the bytes moved; 0 when
  // not open, and a recv of 0 when the peer closed (the socket stays open).
  // A read of less than 4 KB takes up to 4 KB of what has arrived and keeps
  // the rest for the next reads, which WaitForData counts as readable.
  // A failure notes the error, calls DoError (which may clear it), closes
  // the socket and raises unless the error was cleared.
  int32_t Send(const void* buffer, int32_t length);
  int32_t Receive(void* buffer, int32_t length);
  // Readable (or closed by the peer) within the time; what arrived is
  // taken with the wait and served by the next reads.
  bool WaitForData(uint32_t timeoutMs);
  // One recv call of what has arrived, waiting (up to the time) only when
  // nothing has: the bytes moved; 0 when not open or the peer closed, -1
  // when the time ran out. Failures as for Receive.
  int32_t ReceiveWithin(void* buffer, int32_t length, uint32_t timeoutMs);
  // The peer's dotted address, "" when not open.
  std::string GetRemoteAddress();

  bool IsOpen() const { return open_.load(); }
  int SocketHandle() const { return socket_.load(); }
  int LastError() const { return lastError_.load(); }
  bool NoDelaySet() const { return noDelaySet_; }

  TOVDBSocketEventFn EventForwarder;
  TOVDBSocketErrorFn ErrorForwarder;

 protected:
  void SetSocketAddress(const std::string& host, const std::string& address, bool required, uint16_t port,
                        const std::string& service);
  void CreateSocket();
  void SetNoDelay();
  // Records the pending socket error and raises the system call's failure.
  [[noreturn]] void RaiseSocketError(int errnoValue, const char* api);
  void CloseHandle();  // shutdown and close without events, under the section
  // Notes the error, lets DoError clear it, closes, raises unless cleared.
  int32_t TransferFailed(int kind, int failure, const char* api);
  // One recv call under the guard with Flags: as Receive, and -1 when
  // MSG_DONTWAIT is asked and nothing has arrived.
  int32_t ReceiveCall(void* buffer, int32_t length, int flags);
  // Staged bytes into Buffer, at most Length: the count moved.
  int32_t TakeStaged(void* buffer, int32_t length);
  // One recv into the staging buffer that waits up to the slice: true when
  // something came (bytes, the peer's close or a failure, which the next
  // read reports) or the wrapper closed, false when the slice ran out.
  bool ReceiveForWait(int fd, uint32_t sliceMs);
  void DropReceived();  // what the closed socket had left, under the section

  std::atomic<int> socket_;
  std::atomic<bool> open_;
  sockaddr_in address_{};
  TOVDBCriticalSection guard_;
  std::atomic<int> lastError_{0};
  bool noDelaySet_ = false;
  // Bytes received beyond what a small read asked for, served first by the
  // next reads (under the section).
  static constexpr int32_t kStagingSize = 4096;
  std::unique_ptr<uint8_t[]> staged_;
  int32_t stagedStart_ = 0, stagedEnd_ = 0;
  std::atomic<int32_t> stagedBytes_{0};  // their count, read without the section
  // Found by a wait after the staged bytes, for the next read (under the section).
  bool peerClosed_ = false;
  int pendingFailure_ = 0;
  uint32_t receiveTimeoutMs_ = 0;  // the socket's SO_RCVTIMEO, 0 when never set
  std::atomic<bool> closing_{false};
};

class TOVDBClientSocketWrapper : public TOVDBSocketWrapper {
 public:
  using TOVDBSocketWrapper::TOVDBSocketWrapper;
};

// The published part shared by the client and the listening socket.
class TOVDBCustomSocket : public TOVDBBaseObject {
 public:
  using TNotify = std::function<void(TOVDBSocketWrapper* subject)>;
  using TError = std::function<void(TOVDBSocketWrapper* subject, int& error, int kind)>;

  virtual void SetActive(bool active, bool noDelay) = 0;
  void Open(bool noDelay = false) { SetActive(true, noDelay); }
  void Close() { SetActive(false, false); }
  bool Active() const { return active_.load(); }

  // Each does nothing for an unchanged value (texts without regard to
  // case) and raises "Cannot perform this operation when the socket is
  // open" for a changed one while active.
  void SetAddress(const std::string& address);
  void SetHost(const std::string& host);
  void SetService(const std::string& service);
  void SetPort(uint16_t port);
  const std::string& Address() const { return address_; }
  const std::string& Host() const { return host_; }
  const std::string& Service() const { return service_; }
  uint16_t Port() const { return port_; }
  uint32_t ConnectTimeoutMs = kDefaultConnectTimeoutMs;

  TNotify OnConnecting, OnConnected, OnDisconnected, OnListening, OnAccepted;
  TError OnError;

 protected:
  // Sets the active flag on 1 and 3, clears it on 2, then the callback.
  virtual void DoEvent(TOVDBSocketWrapper* subject, int kind);
  virtual void DoError(TOVDBSocketWrapper* subject, int& error, int kind);
  void BindWrapper(TOVDBSocketWrapper& wrapper);
  void CheckInactive();

  std::atomic<bool> active_{false};
  uint16_t port_ = 0;
  std::string address_, host_, service_;
};

class TOVDBClientSocket : public TOVDBCustomSocket {
 public:
  TOVDBClientSocket();
  ~TOVDBClientSocket() override;
  void SetActive(bool active, bool noDelay) override;
  TOVDBClientSocketWrapper& Wrapper() { return wrapper_; }

 private:
  TOVDBClientSocketWrapper wrapper_;
};

}  // namespace ov::dbengine
