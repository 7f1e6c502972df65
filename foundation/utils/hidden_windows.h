// Hidden message windows that any thread can make and release.
//
// Every object of the server that receives window messages (worker threads,
// fax modules, the modem manager, progress windows, timers) gets its window
// here. A window belongs to the thread that allocates it: its handler runs on
// that thread, while that thread pumps messages. The module keeps a count of
// the windows it made, under a lock of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/messages.h"

namespace ov::foundation {

// The message record given to a handler; Result starts at 0 and is what the
// sender of the message gets back.
struct TMessage {
  platform::UINT Msg = 0;
  platform::WPARAM WParam = 0;
  platform::LPARAM LParam = 0;
  platform::LRESULT Result = 0;
};

using TWndMethod = std::function<void(TMessage& message)>;

// A new hidden window whose messages go to `method`; an empty method answers
// every message with 0.
platform::HWND ThreadSafeAllocateHWnd(TWndMethod method);
// Destroys a window made above. 0 does nothing; a handle that is no longer a
// window still counts as released.
void ThreadSafeDeallocateHWnd(platform::HWND wnd);
// The number of windows made and not yet released.
int32_t HiddenWindowCount();

}  // namespace ov::foundation
