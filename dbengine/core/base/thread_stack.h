// A guarded stack of idle engine threads: the server's cache of connection
// threads. Every operation runs under the stack's critical section.
// The stack owns the threads it holds; Clear ends and frees them.
#pragma once

#include <cstdint>

#include "dbengine/core/base/object_list.h"
#include "dbengine/core/base/synchronisation.h"
#include "dbengine/core/base/thread.h"

namespace ov::dbengine {

class TOVDBThreadStack : public TOVDBBaseObject {
 public:
  TOVDBThreadStack() = default;
  ~TOVDBThreadStack() override;

  void Push(TOVDBThread* thread);
  TOVDBThread* Pop();  // nullptr when empty
  int32_t Count();
  void Lock() { guard_.Enter(); }
  void Unlock() { guard_.Leave(); }
  // For every thread: clears FreeOnTerminate, terminates it, waits for it and
  // frees it.
  void Clear();

 private:
  TOVDBCriticalSection guard_;
  TOVDBObjectStack threads_;
};

}  // namespace ov::dbengine
