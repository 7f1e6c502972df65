// Thread stack: a TOVDBObjectStack of TOVDBThread under one critical section.
#include "dbengine/core/base/thread_stack.h"

#include <mutex>

namespace ov::dbengine {

TOVDBThreadStack::~TOVDBThreadStack() { Clear(); }

void TOVDBThreadStack::Push(TOVDBThread* thread) {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  threads_.Push(thread);
}

TOVDBThread* TOVDBThreadStack::Pop() {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  return static_cast<TOVDBThread*>(threads_.Pop());
}

int32_t TOVDBThreadStack::Count() {
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  return threads_.Count();
}

void TOVDBThreadStack::Clear() {
  // Held through each wait below, so a stacked thread must be able to end without calling this
  // stack.
  std::lock_guard<TOVDBCriticalSection> lock(guard_);
  while (auto* thread = static_cast<TOVDBThread*>(threads_.Pop())) {
    // Must precede Terminate: ThreadProc reads this flag once Execute ends and would free the
    // object still used below.
    thread->SetFreeOnTerminate(false);
    thread->Terminate();
    // Also lets a thread never resumed pass its gate and end.
    thread->WaitFor();
    delete thread;
  }
}

}  // namespace ov::dbengine
