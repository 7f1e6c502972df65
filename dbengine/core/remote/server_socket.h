// The listening socket of a database server: an accept thread that hands
// every new connection to a connection thread, reused from a cache of idle
// threads, and a cap on live connections.
//
// Life of a connection: the accept thread accepts, makes the connection's
// wrapper, counts it (DoClientConnect) and assigns it to a thread, which is
// entered in the active table and woken. The thread runs ProcessConnection
// (the server overrides it), closes the wrapper and is released: back onto
// the idle stack while fewer than ThreadCacheSize threads wait there (or
// while the listener closes), otherwise ended and freed by the listener.
// A connection that would exceed MaxConnections live threads is closed at
// once and reported through DoClientError (SOCKET_ERROR_REFUSED); it never
// gets a thread.
//
// Close stops the accept thread (closing the listening socket wakes its
// accept), ends every active thread (closing its wrapper wakes a blocked
// receive), then frees the idle ones. The listener must outlive its threads:
// its destructor closes it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dbengine/core/base/handle_objects.h"
#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread.h"
#include "dbengine/core/base/thread_stack.h"
#include "dbengine/core/remote/sockets.h"

namespace ov::dbengine {

class TOVDBServerSocketWrapper;

class TOVDBServerClientSocketWrapper : public TOVDBSocketWrapper {
 public:
  TOVDBServerClientSocketWrapper(int handle, TOVDBServerSocketWrapper* listener)
      : TOVDBSocketWrapper(handle), Listener(listener) {}
  TOVDBServerSocketWrapper* const Listener;
};

class TOVDBServerClientThread : public TOVDBThread {
 public:
  // Suspended; the listener resumes it when it first gets a connection.
  explicit TOVDBServerClientThread(TOVDBServerSocketWrapper* listener);
  ~TOVDBServerClientThread() override;

  // Also closes the connection, so that a blocked receive ends.
  void Terminate() override;
  // Frees the previous connection, keeps this one, binds its events, wakes.
  void Assign(std::unique_ptr<TOVDBServerClientSocketWrapper> wrapper);
  TOVDBServerClientSocketWrapper* ClientWrapper();
  TOVDBServerSocketWrapper* Listener() const { return listener_; }

 protected:
  void Execute() override;
  // Serves one connection; empty here.
  virtual void ProcessConnection() {}
  virtual void DoSocketEvent(int kind);
  virtual void DoSocketError(int kind, int& error);

 private:
  TOVDBServerSocketWrapper* const listener_;
  std::mutex wrapperGuard_;
  std::unique_ptr<TOVDBServerClientSocketWrapper> wrapper_;
  TOVDBEvent wake_;
};

class TOVDBServerAcceptThread : public TOVDBThread {
 public:
  explicit TOVDBServerAcceptThread(TOVDBServerSocketWrapper* listener);
  ~TOVDBServerAcceptThread() override;

 protected:
  void Execute() override;

 private:
  TOVDBServerSocketWrapper* const listener_;
};

class TOVDBServerSocketWrapper : public TOVDBSocketWrapper {
 public:
  static constexpr int32_t kActiveCapacity = 4096;
  using TThreadFactory = std::function<TOVDBServerClientThread*(TOVDBServerSocketWrapper* listener)>;
  using TThreadNotify = std::function<void(TOVDBServerClientThread* thread)>;
  using TClientNotify = std::function<void(TOVDBServerClientSocketWrapper* client)>;
  using TClientError = std::function<void(TOVDBServerClientSocketWrapper* client, int kind, int& error)>;

  explicit TOVDBServerSocketWrapper(int32_t threadCacheSize = 64);
  ~TOVDBServerSocketWrapper() override;

  int Accept() override;
  void Close() override;
  void Listen(const std::string& host, const std::string& address, bool noDelay, uint16_t port,
              const std::string& service) override;

  virtual TOVDBServerClientThread* CreateClientThread();
  virtual void DoThreadEnd(TOVDBServerClientThread* thread);
  virtual void DoThreadStart(TOVDBServerClientThread* thread);
  virtual std::unique_ptr<TOVDBServerClientSocketWrapper> CreateClientWrapper(int handle);
  virtual void AssignClientThread(std::unique_ptr<TOVDBServerClientSocketWrapper> client);
  virtual void DoClientConnect(TOVDBServerClientSocketWrapper* client);
  virtual void DoClientDisconnect(TOVDBServerClientSocketWrapper* client);
  virtual void DoClientError(TOVDBServerClientSocketWrapper* client, int kind, int& error);

  // Called by a connection thread when its connection ended.
  void ReleaseThread(TOVDBServerClientThread* thread);

  // The port the listener is bound to (the one chosen for port 0).
  uint16_t LocalPort() const;
  int32_t ConnectionCount() const { return connectionCount_.load(); }
  int32_t ActiveCount() const { return activeCount_.load(); }
  int32_t IdleCount() { return idle_.Count(); }
  bool Closing() const { return closing_.load(); }
  std::atomic<int32_t>& ConnectionCounter() { return connectionCount_; }

  int32_t ThreadCacheSize;
  // Live connection threads at most (at most the active table's capacity).
  int32_t MaxConnections = kActiveCapacity;
  TThreadFactory ClientThreadFactory;
  TThreadNotify OnThreadStart, OnThreadEnd;
  TClientNotify OnClientConnect, OnClientDisconnect;
  TClientError OnClientError;

 private:
  void ReapRetired();

  std::atomic<int32_t> connectionCount_{0};
  std::atomic<int32_t> activeCount_{0};
  TOVDBThreadStack idle_;
  TOVDBReadWriteSpinLock activeLock_;
  std::unique_ptr<TOVDBHandleObjects> active_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<TOVDBServerAcceptThread> acceptThread_;
  // Held by a thread releasing itself, and by Close while it lists the
  // active threads: every thread is then either listed or already idle or
  // retired.
  std::mutex releaseGuard_;
  // Threads beyond the cache: ended, joined and freed by the listener.
  std::mutex retiredGuard_;
  std::vector<TOVDBServerClientThread*> retired_;
};

class TOVDBServerSocket : public TOVDBCustomSocket {
 public:
  TOVDBServerSocket();
  ~TOVDBServerSocket() override;
  void SetActive(bool active, bool noDelay) override;
  void SetClientThreadFactory(TOVDBServerSocketWrapper::TThreadFactory factory) {
    wrapper_.ClientThreadFactory = std::move(factory);
  }
  void SetThreadCacheSize(int32_t count) { wrapper_.ThreadCacheSize = count; }
  void SetMaxConnections(int32_t count) { wrapper_.MaxConnections = count; }
  TOVDBServerSocketWrapper& Wrapper() { return wrapper_; }

 private:
  TOVDBServerSocketWrapper wrapper_{10};
};

}  // namespace ov::dbengine
