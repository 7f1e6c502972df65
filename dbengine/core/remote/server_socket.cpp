// The listener, its accept thread and its connection threads.
//
// A thread is entered in the active table when the accept thread assigns it
// a connection (not when it wakes), so that Close, which stops the accept
// thread first, sees every thread that has a connection.
#include "dbengine/core/remote/server_socket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dbengine/core/base/ticks.h"

namespace ov::dbengine {

// ---- Connection thread -----------------------------------------------------------

TOVDBServerClientThread::TOVDBServerClientThread(TOVDBServerSocketWrapper* listener)
    : TOVDBThread(tpLower), listener_(listener) {}

// Joins here, while wrapper_, wake_ and this class's Terminate still exist: Execute uses the first
// two until it returns.
TOVDBServerClientThread::~TOVDBServerClientThread() { TerminateAndWait(); }

// Sets the flag before it wakes the thread, so that a receive ended by the close, or a wait ended
// by the signal, finds Terminated() true. wrapperGuard_ stays held through the close, so Assign
// cannot free the wrapper meanwhile.
void TOVDBServerClientThread::Terminate() {
  TOVDBThread::Terminate();
  {
    std::lock_guard<std::mutex> lock(wrapperGuard_);
    if (wrapper_ && wrapper_->IsOpen()) {
      try {
        wrapper_->Close();
      } catch (const EOVDBSocketException&) {
      }
    }
  }
  wake_.Signal();
}

void TOVDBServerClientThread::Assign(std::unique_ptr<TOVDBServerClientSocketWrapper> wrapper) {
  {
    std::lock_guard<std::mutex> lock(wrapperGuard_);
    wrapper_ = std::move(wrapper);
    if (wrapper_) {
      // Bound under the guard and before the wake, so that the thread cannot close a wrapper whose
      // disconnect would go uncounted.
      wrapper_->EventForwarder = [this](TOVDBSocketWrapper*, int kind) { DoSocketEvent(kind); };
      wrapper_->ErrorForwarder = [this](TOVDBSocketWrapper*, int kind, int& error) { DoSocketError(kind, error); };
    }
  }
  wake_.Signal();
}

TOVDBServerClientSocketWrapper* TOVDBServerClientThread::ClientWrapper() {
  std::lock_guard<std::mutex> lock(wrapperGuard_);
  return wrapper_.get();
}

void TOVDBServerClientThread::Execute() {
  listener_->DoThreadStart(this);
  while (!Terminated()) {
    wake_.WaitFor(OVDB_INFINITE);
    // Terminate signals the same event as Assign, so the flag decides which of the two woke the
    // thread.
    if (Terminated()) break;
    TOVDBServerClientSocketWrapper* client = ClientWrapper();
    if (!client) continue;
    try {
      ProcessConnection();
    } catch (...) {
      // the connection ends; the thread serves the next one
    }
    // Does nothing when Terminate has closed the wrapper already. It must precede ReleaseThread:
    // once released, the thread can be given a new connection, and Assign then frees the object
    // client points to.
    try {
      client->Close();
    } catch (const EOVDBSocketException&) {
    }
    listener_->ReleaseThread(this);
  }
  listener_->DoThreadEnd(this);
}

void TOVDBServerClientThread::DoSocketEvent(int kind) {
  // Reads wrapper_ without wrapperGuard_: Terminate holds that mutex while its Close raises the
  // disconnect on the same thread, so ClientWrapper() would deadlock here.
  TOVDBServerClientSocketWrapper* client = wrapper_.get();  // the forwarder runs while the wrapper lives
  if (kind == SOCKET_CONNECTED) {
    AtomicIncrement(listener_->ConnectionCounter());
    listener_->DoClientConnect(client);
  } else if (kind == SOCKET_DISCONNECTED) {
    AtomicDecrement(listener_->ConnectionCounter());
    listener_->DoClientDisconnect(client);
  }
}

void TOVDBServerClientThread::DoSocketError(int kind, int& error) {
  listener_->DoClientError(wrapper_.get(), kind, error);
}

// ---- Accept thread ---------------------------------------------------------------

TOVDBServerAcceptThread::TOVDBServerAcceptThread(TOVDBServerSocketWrapper* listener)
    : TOVDBThread(tpLower), listener_(listener) {}

TOVDBServerAcceptThread::~TOVDBServerAcceptThread() { TerminateAndWait(); }

// A refused connection still returns its handle, so the pause applies to failed accepts and not to
// a full server.
void TOVDBServerAcceptThread::Execute() {
  while (!Terminated()) {
    // A failing accept (no descriptors left) must not spin.
    if (listener_->Accept() == kInvalidSocket && !Terminated())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Listener --------------------------------------------------------------------

TOVDBServerSocketWrapper::TOVDBServerSocketWrapper(int32_t threadCacheSize) : ThreadCacheSize(threadCacheSize) {}

TOVDBServerSocketWrapper::~TOVDBServerSocketWrapper() {
  // The accept thread reads the forwarders until Close has stopped it.
  try {
    // The base destructor would close just the socket; the threads have to be stopped here, while
    // the tables and guards they use still exist.
    Close();
  } catch (...) {
  }
  EventForwarder = nullptr;
}

// The base Listen fills address_ from getsockname, in network byte order. Close zeroes it, so the
// result is 0 after a close.
uint16_t TOVDBServerSocketWrapper::LocalPort() const { return ntohs(address_.sin_port); }

void TOVDBServerSocketWrapper::Listen(const std::string& host, const std::string& address, bool noDelay,
                                      uint16_t port, const std::string& service) {
  TOVDBSocketWrapper::Listen(host, address, noDelay, port, service);
  if (!IsOpen()) return;
  // Made anew for each Listen, because Close frees it, and before the accept thread resumes,
  // because AssignClientThread adds to it without a null check.
  active_ = std::make_unique<TOVDBHandleObjects>(kActiveCapacity, false);
  acceptThread_ = std::make_unique<TOVDBServerAcceptThread>(this);
  acceptThread_->Resume();
}

int TOVDBServerSocketWrapper::Accept() {
  if (closing_) return kInvalidSocket;
  // Retired threads are freed on the accept thread, just before it blocks again, so they may
  // linger until the next connection or Close.
  ReapRetired();
  const int handle = TOVDBSocketWrapper::Accept();
  if (handle == kInvalidSocket) return handle;
  // Close may have begun while accept was returning this connection. No wrapper owns the
  // descriptor yet, so it is closed directly.
  if (closing_) {
    ::close(handle);
    return kInvalidSocket;
  }
  std::unique_ptr<TOVDBServerClientSocketWrapper> client = CreateClientWrapper(handle);
  // The smaller limit wins: MaxConnections 10000 gives 4096, 100 gives 100, and with 100 threads
  // active the next connection is refused. The count rises on the accept thread alone, so nothing
  // can fill the last place between this test and the assignment.
  const int32_t cap = MaxConnections < kActiveCapacity ? MaxConnections : kActiveCapacity;
  if (activeCount_.load() >= cap) {
    int error = 10053;  // aborted by this side
    DoClientError(client.get(), SOCKET_ERROR_REFUSED, error);
    try {
      client->Close();
    } catch (const EOVDBSocketException&) {
    }
    // The descriptor is closed by now; the number just tells Execute that accept itself worked.
    return handle;
  }
  DoEvent(client.get(), SOCKET_ACCEPTED);
  // An accepted wrapper is open from its construction and does not pass through Connect, so no
  // SOCKET_CONNECTED event counts it. DoSocketEvent takes it off again when the wrapper closes.
  AtomicIncrement(connectionCount_);
  DoClientConnect(client.get());
  AssignClientThread(std::move(client));
  return handle;
}

std::unique_ptr<TOVDBServerClientSocketWrapper> TOVDBServerSocketWrapper::CreateClientWrapper(int handle) {
  auto client = std::make_unique<TOVDBServerClientSocketWrapper>(handle, this);
  if (noDelaySet_) {
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return client;
}

TOVDBServerClientThread* TOVDBServerSocketWrapper::CreateClientThread() { return new TOVDBServerClientThread(this); }

// Prefers an idle thread, then the factory's, then the default; a factory may return null to
// decline. If the table refuses the thread, no list holds it, so it is deleted here.
void TOVDBServerSocketWrapper::AssignClientThread(std::unique_ptr<TOVDBServerClientSocketWrapper> client) {
  auto* thread = static_cast<TOVDBServerClientThread*>(idle_.Pop());
  if (!thread && ClientThreadFactory) thread = ClientThreadFactory(this);
  if (!thread) thread = CreateClientThread();
  activeLock_.LockWrite();
  try {
    active_->Add(thread, false);
  } catch (...) {
    activeLock_.UnlockWrite();
    delete thread;
    throw;
  }
  AtomicIncrement(activeCount_);
  activeLock_.UnlockWrite();
  // A new thread is still suspended, so it has its wrapper before Execute starts; a reused one is
  // already waiting on its event or about to.
  thread->Assign(std::move(client));
  thread->Resume();
}

void TOVDBServerSocketWrapper::ReleaseThread(TOVDBServerClientThread* thread) {
  // Out of the active table and onto the idle stack (or the retired list) in
  // one step for Close: a thread between the two would be waited for by
  // neither, and could still touch the listener after it was freed.
  std::lock_guard<std::mutex> release(releaseGuard_);
  // Lock order is releaseGuard_, then activeLock_, as in Close; the reverse could deadlock the
  // two.
  activeLock_.LockWrite();
  if (active_) active_->Remove(thread, false);
  AtomicDecrement(activeCount_);
  activeLock_.UnlockWrite();
  // With a cache of 10, a thread that finds 9 idle joins them and one that finds 10 is retired.
  // During a close the limit is ignored, so that idle_.Clear() finds the thread.
  if (closing_ || idle_.Count() < ThreadCacheSize) {
    idle_.Push(thread);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(retiredGuard_);
    retired_.push_back(thread);
  }
  // The base version sets the flag without closing the connection, which Execute has already
  // closed. The thread is still inside its own loop, so the listener must join it before freeing
  // it.
  thread->TOVDBThread::Terminate();
}

void TOVDBServerSocketWrapper::ReapRetired() {
  std::vector<TOVDBServerClientThread*> ended;
  {
    std::lock_guard<std::mutex> lock(retiredGuard_);
    // Swapped out so that the joins below run without retiredGuard_, which a thread releasing
    // itself needs.
    ended.swap(retired_);
  }
  for (TOVDBServerClientThread* thread : ended) {
    thread->WaitFor();
    delete thread;
  }
}

void TOVDBServerSocketWrapper::Close() {
  // Set before the active threads are listed under releaseGuard_: each listed thread then releases
  // itself to the idle stack, not to retired_, and stays allocated for the loops below.
  closing_ = true;
  {
    std::lock_guard<TOVDBCriticalSection> lock(guard_);
    if (acceptThread_) acceptThread_->TOVDBThread::Terminate();
    TOVDBSocketWrapper::Close();  // accept returns
    if (acceptThread_) {
      // Once the accept thread is joined, no further thread can enter the active table, so the
      // list taken below is complete.
      acceptThread_->WaitFor();
      acceptThread_.reset();
    }
  }
  if (active_) {
    std::vector<TOVDBServerClientThread*> running;
    {
      std::lock_guard<std::mutex> release(releaseGuard_);
      activeLock_.LockWrite();
      int32_t n = 0;
      TOVDBHandleObject* obj = nullptr;
      while (active_->FindNext(n, obj)) running.push_back(static_cast<TOVDBServerClientThread*>(obj));
      activeLock_.UnlockWrite();
    }
    // All are told to end before the first is waited for, so they wind down side by side.
    for (TOVDBServerClientThread* thread : running) thread->Terminate();
    for (TOVDBServerClientThread* thread : running) thread->WaitFor();
    // A thread ended before it released itself is still entered: free it here.
    std::vector<TOVDBServerClientThread*> unreleased;
    activeLock_.LockWrite();
    for (TOVDBServerClientThread* thread : running) {
      // A handle other than 0 marks a thread that left its loop at the check after the wake,
      // without reaching ReleaseThread.
      if (thread->Handle() != 0) {
        active_->Remove(thread, false);
        AtomicDecrement(activeCount_);
        unreleased.push_back(thread);
      }
    }
    activeLock_.UnlockWrite();
    for (TOVDBServerClientThread* thread : unreleased) delete thread;
    active_.reset();
  }
  idle_.Clear();
  ReapRetired();
  closing_ = false;
}

// Runs on the connection thread, once before its first connection; reuse from the cache does not
// raise it again.
void TOVDBServerSocketWrapper::DoThreadStart(TOVDBServerClientThread* thread) {
  if (OnThreadStart) OnThreadStart(thread);
}
void TOVDBServerSocketWrapper::DoThreadEnd(TOVDBServerClientThread* thread) {
  if (OnThreadEnd) OnThreadEnd(thread);
}
// Accept calls this on the accept thread, so a slow handler holds up the next accept.
void TOVDBServerSocketWrapper::DoClientConnect(TOVDBServerClientSocketWrapper* client) {
  if (OnClientConnect) OnClientConnect(client);
}
// Runs on whichever thread closes the wrapper. When that is Terminate, wrapperGuard_ is held, so a
// handler must not call the thread's ClientWrapper().
void TOVDBServerSocketWrapper::DoClientDisconnect(TOVDBServerClientSocketWrapper* client) {
  if (OnClientDisconnect) OnClientDisconnect(client);
}
void TOVDBServerSocketWrapper::DoClientError(TOVDBServerClientSocketWrapper* client, int kind, int& error) {
  if (OnClientError) OnClientError(client, kind, error);
}

// ---- Published listener ----------------------------------------------------------

TOVDBServerSocket::TOVDBServerSocket() { BindWrapper(wrapper_); }

TOVDBServerSocket::~TOVDBServerSocket() {
  try {
    wrapper_.Close();  // stops the threads that call the forwarders
  } catch (...) {
  }
  wrapper_.EventForwarder = nullptr;
  wrapper_.ErrorForwarder = nullptr;
}

void TOVDBServerSocket::SetActive(bool active, bool noDelay) {
  if (!active) {
    wrapper_.Close();
    // Closing an already closed wrapper raises no event, so the flag is cleared here as well.
    active_ = false;
  } else if (!wrapper_.IsOpen()) {
    wrapper_.Listen(host_, address_, noDelay, port_, service_);
  }
}

}  // namespace ov::dbengine
