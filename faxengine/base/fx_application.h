// What the engine's components need of the application: which thread is the
// main thread, and its exception handler.
//
// An exception in a component's event on the main thread goes to the
// application's handler (the program installs one that shows it); on any
// other thread it is dropped. Without a handler the exception's text is
// written to standard error. Any thread may call these.
#pragma once

#include <exception>
#include <functional>

namespace ov::faxengine {

// True on the thread that started the program.
bool IsMainThread();

using ApplicationExceptionHandler = std::function<void(std::exception_ptr)>;
// Installs the handler; an empty one removes it.
void SetApplicationExceptionHandler(ApplicationExceptionHandler handler);
void HandleApplicationException(std::exception_ptr e);

}  // namespace ov::faxengine
