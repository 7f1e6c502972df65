// The four posting routines (see hub_posting.h). A block is touched by one
// thread at a time: the sender until the post succeeds, then the receiver.
#include "foundation/utils/hub_posting.h"

#include <memory>

namespace ov::foundation {

// A window of 0 is refused before a block is allocated; the other three routines hand the handle
// on as it is. Level is not set, so it keeps the 0 of the new block.
bool PostLogLine(platform::HWND window, std::string_view source, std::string_view text, bool replaceStatus) {
  if (window == 0) return false;
  auto block = std::make_unique<TLogLineBlock>();
  block->Source.Assign(source);
  block->Text.Assign(text);
  return platform::PostMessageOwned(window, WM_LOG_LINE, replaceStatus ? 1 : 0, std::move(block));
}

bool PostThreadLogLine(platform::HWND window, std::string_view text, bool inbound, uint8_t level) {
  auto block = std::make_unique<TLogLineBlock>();
  block->Text.Assign(text);
  block->Level = level;
  // The flag is turned round on its way into wParam: inbound true posts 0, outbound posts 1.
  return platform::PostMessageOwned(window, WM_THREAD_LOG_LINE, inbound ? 0 : 1, std::move(block));
}

bool PostThreadState(platform::HWND window, std::string_view threadName, platform::ThreadId threadId, int32_t state) {
  auto block = std::make_unique<TThreadStateBlock>();
  block->ThreadName.Assign(threadName);
  // The id is narrowed to the block's 32-bit field, which keeps the layout at the 264 bytes the
  // header asserts.
  block->ThreadId = static_cast<int32_t>(threadId);
  block->State = state;
  // The move gives the block away, so every field has to be filled before this call and none may
  // be touched after it.
  return platform::PostMessageOwned(window, WM_THREAD_STATE, 0, std::move(block));
}

bool PostErrorLog(platform::HWND window, std::string_view source, std::string_view unitName,
                  std::string_view procName, std::string_view message) {
  auto block = std::make_unique<TErrorLogBlock>();
  block->Source.Assign(source);
  block->UnitName.Assign(unitName);
  block->ProcName.Assign(procName);
  block->Message.Assign(message);
  return platform::PostMessageOwned(window, WM_ERROR_LOG, 0, std::move(block));
}

}  // namespace ov::foundation
