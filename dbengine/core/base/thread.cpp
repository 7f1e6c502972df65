// Engine threads on POSIX threads. The new thread records its kernel id and
// then waits at a gate until the creator has set its priority and resumed it;
// a creator that fails to set the priority abandons the thread at the gate and
// joins it before raising. After Finished is set the thread never touches its
// object again, unless it frees it itself.
#include "dbengine/core/base/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ov::dbengine {
namespace {

// Nice offsets of the priorities, relative to the process's own nice value.
constexpr int kNiceOffset[] = {19, 2, 1, 0, -1, -2, -15};

std::string SystemErrorText(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

// The nice value of a thread (its kernel id) or process; 0 when unreadable.
int NiceOf(id_t who) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, who);
  return errno == 0 ? nice : 0;
}

}  // namespace

void TOVDBThread::CheckThreadError(int code) {
  if (code != 0)
    throw std::runtime_error("Thread error: " + SystemErrorText(code) + " (" + std::to_string(code) + ")");
}

TOVDBThread::TOVDBThread(uint8_t priority) : priority_(priority) {
  CheckThreadError(pthread_create(&threadHandle_, nullptr, &TOVDBThread::ThreadProc, this));
  hasHandle_ = true;
  int currentNice = 0;
  {
    std::unique_lock<std::mutex> lock(gateMutex_);
    gateChanged_.wait(lock, [this] { return idKnown_; });
    currentNice = NiceOf(threadId_);
  }
  started_.store(true);

  int error = 0;
  if (priority_ >= std::size(kNiceOffset)) {
    error = EINVAL;
  } else {
    const int target = std::clamp(NiceOf(static_cast<id_t>(getpid())) + kNiceOffset[priority_], -20, 19);
    if (target != currentNice && setpriority(PRIO_PROCESS, threadId_, target) != 0) error = errno;
  }
  if (error != 0) {
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      gate_ = Gate::Abandon;
    }
    gateChanged_.notify_all();
    pthread_join(threadHandle_, nullptr);
    hasHandle_ = false;
    CheckThreadError(error);
  }
}

TOVDBThread::~TOVDBThread() {
  try {
    TerminateAndWait();
  } catch (...) {
    // A thread cannot wait for itself; its handle is released below.
  }
  CloseHandle();
}

void* TOVDBThread::ThreadProc(void* param) {
  auto* self = static_cast<TOVDBThread*>(param);
  {
    std::unique_lock<std::mutex> lock(self->gateMutex_);
    self->threadId_ = static_cast<uint32_t>(gettid());
    self->idKnown_ = true;
    self->gateChanged_.notify_all();
    self->gateChanged_.wait(lock, [self] { return self->gate_ != Gate::Suspended; });
    if (self->gate_ == Gate::Abandon) return nullptr;
  }
  if (!self->terminated_.load()) {
    try {
      self->Execute();
    } catch (...) {
      // An exception ends the thread like a return from Execute.
    }
  }
  const bool freeIt = self->freeOnTerminate_.load();
  const auto exitCode = static_cast<uint32_t>(self->returnValue_.load());
  try {
    self->DoTerminate();
  } catch (...) {
    // The thread ends either way; a failed termination event must not keep
    // it from being marked finished (and freed), or its waiters would hang.
  }
  self->finished_.store(true);
  if (freeIt) delete self;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode));
}

void TOVDBThread::Resume() {
  // Notified under the mutex: a thread that frees itself cannot pass the
  // gate, run to its end and destroy the condition variable before this
  // call has let go of it.
  std::lock_guard<std::mutex> lock(gateMutex_);
  if (gate_ != Gate::Suspended) return;
  gate_ = Gate::Run;
  gateChanged_.notify_all();
}

void TOVDBThread::Terminate() { terminated_.store(true); }

uint32_t TOVDBThread::WaitFor() {
  if (Terminated()) Resume();  // a terminated thread still at its gate ends at once
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (!hasHandle_) return 0;
  if (!joined_) {
    void* result = nullptr;
    CheckThreadError(pthread_join(threadHandle_, &result));
    joined_ = true;
    exitCode_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
  }
  return exitCode_;
}

void TOVDBThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

void TOVDBThread::TerminateAndWait() {
  if (hasHandle_ && started_.load() && !finished_.load()) {
    Terminate();
    Resume();  // a thread never resumed ends without running Execute
    WaitFor();
  }
}

void TOVDBThread::CloseHandle() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (hasHandle_ && !joined_) pthread_detach(threadHandle_);
  hasHandle_ = false;
}

}  // namespace ov::dbengine
