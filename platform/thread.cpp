// Worker threads (see thread.h).
//
// The system thread starts in the constructor and blocks until Start or the
// destructor releases it; the handshake under `mu_` makes the id and the
// message queue exist before the constructor returns.
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/messages.h"

namespace ov::platform {

ThreadId CurrentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Thread::Thread() {
  thread_ = std::thread(&Thread::Run, this);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready_; });
}

Thread::~Thread() {
  if (!thread_.joinable()) return;  // freed on its own thread, already detached
  {
    std::lock_guard lock(mu_);
    if (!started_) cancelled_ = true;
  }
  Terminate();
  cv_.notify_all();
  thread_.join();
}

void Thread::Run() {
  EnsureMessageQueue();
  {
    std::unique_lock lock(mu_);
    id_ = CurrentThreadId();
    ready_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return started_ || cancelled_; });
    if (cancelled_) return;
  }
  std::exception_ptr fatal;
  try {
    Execute();
  } catch (...) {
    // Kept for FatalException(); a thread that frees itself drops it with
    // itself, as no one is left to ask.
    fatal = std::current_exception();
  }
  bool freeSelf;
  {
    std::lock_guard lock(mu_);
    fatal_ = fatal;
    finished_ = true;
    freeSelf = freeOnTerminate_;
    if (freeSelf) thread_.detach();
  }
  cv_.notify_all();
  if (freeSelf) delete this;
}

void Thread::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || cancelled_) return;
    started_ = true;
  }
  cv_.notify_all();
}

bool Thread::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void Thread::WaitFor() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
}

bool Thread::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void Thread::SetName(const std::string& name) {
  std::lock_guard lock(mu_);
  name_ = name;
  ::pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

std::string Thread::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

std::exception_ptr Thread::FatalException() const {
  std::lock_guard lock(mu_);
  return fatal_;
}

}  // namespace ov::platform
