// The worker thread class of the server.
//
// A Thread is created suspended: its system thread already exists, has its
// id and its message queue (so PostThreadMessage reaches it at once), and
// waits for Start. Start runs Execute once. A thread set to free itself
// deletes its own object when Execute returns; any other thread is ended by
// its owner with Terminate and WaitFor before the object is destroyed.
//
// Usage:
//   auto* t = new MyThread(...);   // suspended
//   t->SetName("JobManager");
//   t->SetFreeOnTerminate(true);
//   t->Start();                     // from now on `t` may be gone at any time
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace ov::platform {

using ThreadId = uint32_t;

// The system id of the calling thread (never 0).
ThreadId CurrentThreadId();

void SleepMs(uint32_t ms);

class Thread {
 public:
  Thread();
  // Not started: the system thread ends without running Execute. Started:
  // Terminate, then wait for Execute to return. A derived class whose Execute
  // uses its own members must have stopped the thread before its destructor
  // finishes, since those members are gone when this one runs.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs Execute on the thread; later calls do nothing.
  void Start();
  void Resume() { Start(); }
  bool Started() const;

  // Asks Execute to end; Execute polls Terminated().
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }

  // Waits until Execute has returned. REQUIRES: started, not freeing itself,
  // not called on the thread itself.
  void WaitFor();
  bool Finished() const;

  // Set before Start. The object is then deleted on its own thread when
  // Execute returns; nobody else may delete it or wait for it.
  void SetFreeOnTerminate(bool on) { freeOnTerminate_ = on; }
  bool FreeOnTerminate() const { return freeOnTerminate_; }

  // The name shown for the thread by the system (its first 15 characters)
  // and in crash reports.
  void SetName(const std::string& name);
  std::string Name() const;

  ThreadId ThreadID() const { return id_; }

  // The exception that ended Execute, if any.
  std::exception_ptr FatalException() const;

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  ThreadId id_ = 0;
  bool ready_ = false;     // the system thread has its id and queue
  bool started_ = false;
  bool cancelled_ = false;  // destroyed before Start
  bool finished_ = false;
  bool freeOnTerminate_ = false;
  std::atomic<bool> terminated_{false};
  std::string name_;
  std::exception_ptr fatal_;
};

}  // namespace ov::platform
