// Posting log lines, thread states and errors to the hub window.
//
// The server keeps no running log file: workers, modem components and the
// main thread report by posting a heap block to a window (as a rule the
// hub). Each routine builds a zero-filled block, cuts its texts to 255
// characters, and posts it; the block then belongs to the receiver, which
// takes it with platform::TakeBlock, or is freed at once when the post
// fails (the report is then lost). Any thread may call them; they use no
// lock and never block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/texts/definitions.h"
#include "platform/messages.h"
#include "platform/thread.h"

namespace ov::foundation {

// Message numbers and their blocks in lParam.
inline constexpr platform::UINT WM_LOG_LINE = platform::WM_APP + 1100;         // 33868, TLogLineBlock
inline constexpr platform::UINT WM_THREAD_STATE = platform::WM_APP + 1101;     // 33869, TThreadStateBlock
inline constexpr platform::UINT WM_ERROR_LOG = platform::WM_APP + 1102;        // 33870, TErrorLogBlock
inline constexpr platform::UINT WM_THREAD_LOG_LINE = platform::WM_APP + 2012;  // 34780, TLogLineBlock

// Messages 33868 and 34780.
struct TLogLineBlock {
  ShortString<255> Source;  // the reporting component; empty in 34780
  ShortString<255> Text;
  uint8_t Level = 0;        // 0 normal, else an error line (34780 only)
};
static_assert(sizeof(TLogLineBlock) == 513);
static_assert(offsetof(TLogLineBlock, Text) == 256 && offsetof(TLogLineBlock, Level) == 512);

// Message 33869.
struct TThreadStateBlock {
  ShortString<255> ThreadName;
  int32_t ThreadId = 0;
  int32_t State = 0;  // index into ThreadStateNames
};
static_assert(sizeof(TThreadStateBlock) == 264);
static_assert(offsetof(TThreadStateBlock, ThreadId) == 256 && offsetof(TThreadStateBlock, State) == 260);

// Message 33870.
struct TErrorLogBlock {
  ShortString<255> Source;
  ShortString<255> UnitName;
  ShortString<255> ProcName;
  int32_t Line = 0;  // always 0
  ShortString<255> Message;
};
static_assert(sizeof(TErrorLogBlock) == 1028);
static_assert(offsetof(TErrorLogBlock, Line) == 768 && offsetof(TErrorLogBlock, Message) == 772);

// Each returns whether the post succeeded; callers may ignore it.

// 33868, wParam 1 when the text replaces the status of the source's own row,
// 0 when it is a new line under it. A window of 0 does nothing at all.
bool PostLogLine(platform::HWND window, std::string_view source, std::string_view text, bool replaceStatus);
// 34780, empty Source; wParam 0 for an inbound online-service thread, 1 for
// an outbound one.
bool PostThreadLogLine(platform::HWND window, std::string_view text, bool inbound, uint8_t level);
// 33869, wParam 0.
bool PostThreadState(platform::HWND window, std::string_view threadName, platform::ThreadId threadId, int32_t state);
// 33870, wParam 0, Line 0.
bool PostErrorLog(platform::HWND window, std::string_view source, std::string_view unitName,
                  std::string_view procName, std::string_view message);

}  // namespace ov::foundation
