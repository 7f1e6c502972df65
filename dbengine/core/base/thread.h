// The engine's thread class: a POSIX thread with a fixed create, terminate and
// wait protocol, from which the keep-alive, server and timer threads derive.
//
// Usage:
//   class TPinger final : public TOVDBThread {
//    public:
//     TPinger() : TOVDBThread(2) { Resume(); }    // start once fully built
//     ~TPinger() override { TerminateAndWait(); } // stop before members go
//    protected:
//     void Execute() override { while (!Terminated()) ...; }
//   };
//
// The constructor creates the thread suspended and sets its priority; Resume
// lets it run, so Execute never sees a half-built object. The most-derived
// constructor (or the creator) calls Resume; a thread never resumed is ended
// by the destructor without running Execute. Each derived destructor calls
// TerminateAndWait first, so that the thread has left Execute before the
// derived members are destroyed.
//
// The thread runs Execute unless it was terminated before it started, then,
// whether Execute returned or raised, calls DoTerminate (OnTerminate on the
// ending thread), sets Finished and, when FreeOnTerminate was set, frees the
// object; its exit code is ReturnValue. An owner that hands a thread over to
// FreeOnTerminate must not touch it afterwards.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

// Thread priorities; they map to nice values relative to the process.
enum TOVDBThreadPriority : uint8_t {
  tpIdle = 0,
  tpLowest = 1,
  tpLower = 2,
  tpNormal = 3,
  tpHigher = 4,
  tpHighest = 5,
  tpTimeCritical = 6,
};

class TOVDBThread : public TOVDBHandleObject {
 public:
  using TNotifyEvent = std::function<void(TOVDBThread* sender)>;

  // Creates the thread suspended with the given priority (0..6). Raises
  // "Thread error: %s (%s)" when the thread cannot be created or its priority
  // cannot be set.
  explicit TOVDBThread(uint8_t priority);
  ~TOVDBThread() override;

  // Lets the suspended thread run; further calls do nothing.
  void Resume();
  // Asks Execute to end; it polls Terminated.
  virtual void Terminate();
  // Waits without limit for the thread to end; its exit code (0 without a
  // thread). Raises "Thread error" when the exit code cannot be read.
  uint32_t WaitFor();

  bool Terminated() const { return terminated_.load(); }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  uint8_t Priority() const { return priority_; }
  uint32_t ThreadID() const { return threadId_; }
  int32_t ReturnValue() const { return returnValue_.load(); }

  // Runs on the ending thread.
  TNotifyEvent OnTerminate;

  // Raises "Thread error: <system text> (<code>)" when code is not 0.
  static void CheckThreadError(int code);

 protected:
  virtual void DoTerminate();
  virtual void Execute() = 0;
  void SetReturnValue(int32_t value) { returnValue_.store(value); }
  // What the destructor does for a running thread: Terminate, then WaitFor.
  void TerminateAndWait();

 private:
  enum class Gate { Suspended, Run, Abandon };
  static void* ThreadProc(void* param);
  void CloseHandle();

  uint8_t priority_;
  pthread_t threadHandle_{};
  bool hasHandle_ = false;
  bool joined_ = false;
  uint32_t exitCode_ = 0;
  uint32_t threadId_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int32_t> returnValue_{0};

  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  Gate gate_ = Gate::Suspended;
  bool idKnown_ = false;
  std::mutex joinMutex_;
};

}  // namespace ov::dbengine
