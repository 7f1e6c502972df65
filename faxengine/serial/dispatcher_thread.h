// The three threads of an open dispatcher (see dispatcher_threads.cpp).
//
// Each holds its dispatcher, which owns the thread object and joins it when
// the dispatcher is destroyed. A thread reports its end (ThreadEnded) on
// every way out of its body, an exception included, so the dispatcher's
// count of running threads always comes back to 0.
#pragma once

#include "faxengine/serial/dispatcher.h"
#include "platform/thread.h"

namespace ov::faxengine {

class TFxDispatcherThread : public platform::Thread {
 public:
  explicit TFxDispatcherThread(TFxBaseDispatcher* dispatcher) : dispatcher_(dispatcher) {}

 protected:
  TFxBaseDispatcher* const dispatcher_;
};

// Waits for the device's comm events and hands each to the dispatch thread.
class TComThread : public TFxDispatcherThread {
 public:
  using TFxDispatcherThread::TFxDispatcherThread;

 protected:
  void Execute() override;
};

// Moves received bytes into the input ring and fires triggers and handlers.
class TDispThread : public TFxDispatcherThread {
 public:
  using TFxDispatcherThread::TFxDispatcherThread;

 protected:
  void Execute() override;
};

// Writes the output buffer to the device.
class TOutThread : public TFxDispatcherThread {
 public:
  using TFxDispatcherThread::TFxDispatcherThread;

 protected:
  void Execute() override;
};

}  // namespace ov::faxengine
