/*
 * Notes the starting thread's id once for IsMainThread to compare against, and keeps one
 * process-wide exception handler that is written and read only under handlerLock.
 */
#include "faxengine/base/fx_application.h"

#include <cstdio>
#include <mutex>

#include "platform/thread.h"

namespace ov::faxengine {
namespace {

// Static initialisation runs on the thread that starts the program.
const platform::ThreadId kMainThread = platform::CurrentThreadId();

std::mutex handlerLock;
ApplicationExceptionHandler& Handler() {
  static ApplicationExceptionHandler handler;
  return handler;
}

}  // namespace

bool IsMainThread() { return platform::CurrentThreadId() == kMainThread; }

void SetApplicationExceptionHandler(ApplicationExceptionHandler handler) {
  std::lock_guard<std::mutex> lock(handlerLock);
  Handler() = std::move(handler);
}

void HandleApplicationException(std::exception_ptr e) {
  // The handler is copied under the lock but called after its release, so a handler may itself
  // call SetApplicationExceptionHandler without deadlocking.
  ApplicationExceptionHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerLock);
    handler = Handler();
  }
  if (handler) {
    handler(e);
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
}

}  // namespace ov::faxengine
