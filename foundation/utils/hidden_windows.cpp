// The hidden-window allocator (see hidden_windows.h). Allocation runs wholly
// under the module's lock; release destroys the window outside it and
// updates the count under it.
#include "foundation/utils/hidden_windows.h"

#include <mutex>
#include <utility>

namespace ov::foundation {
namespace {

std::mutex gLock;
int32_t gWindowCount = 0;

}  // namespace

platform::HWND ThreadSafeAllocateHWnd(TWndMethod method) {
  std::lock_guard lock(gLock);
  platform::HWND wnd = platform::CreateMessageWindow(
      [method = std::move(method)](platform::HWND, platform::UINT msg, platform::WPARAM wParam,
                                   platform::LPARAM lParam) -> platform::LRESULT {
        if (!method) return 0;
        TMessage message{msg, wParam, lParam, 0};
        method(message);
        return message.Result;
      });
  ++gWindowCount;
  return wnd;
}

void ThreadSafeDeallocateHWnd(platform::HWND wnd) {
  if (wnd == 0) return;
  platform::DestroyMessageWindow(wnd);
  std::lock_guard lock(gLock);
  --gWindowCount;
}

int32_t HiddenWindowCount() {
  std::lock_guard lock(gLock);
  return gWindowCount;
}

}  // namespace ov::foundation
