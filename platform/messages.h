// Window messages between threads: message windows, per-thread queues,
// posting, sending, pumps and timers.
//
// A message window is a handle with a handler, bound to the thread that made
// it; its handler only ever runs on that thread, while that thread pumps.
// Each thread gets a queue on first use (a platform::Thread has one before it
// starts). Posting appends to the owner's queue and never blocks; sending
// runs the handler on the owner's thread and waits for its result. A thread
// waiting for its own send, or waiting in any pump, still serves the messages
// sent to its own windows, so two threads that send to each other never
// deadlock.
//
// Ownership of blocks: a post may carry a deleter for its lParam. When the
// post fails the caller keeps the block; once it succeeds the block belongs
// to the receiver, and the layer frees it only when it drops the message (the
// window was destroyed, the thread ended, or a thread message reached
// DispatchMessage). PostMessageOwned/TakeBlock wrap this for typed blocks.
//
// Message numbers: the layer reserves WM_QUIT, WM_TIMER and
// WM_QUERYENDSESSION; the server numbers its own from WM_APP (0x8000) up.
// Every function may be called from any thread unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/thread.h"

namespace ov::platform {

using HWND = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT = uint32_t;
using UINT_PTR = std::uintptr_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// A queue holds at most this many posted messages; further posts fail.
inline constexpr std::size_t kMaxPostedMessages = 10000;

using BlockDeleter = void (*)(LPARAM);

struct MSG {
  HWND hwnd = 0;  // 0 for a thread message
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  BlockDeleter deleter = nullptr;  // frees lParam if the message is dropped
};

using WindowProc = std::function<LRESULT(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)>;

// ---- Windows --------------------------------------------------------------

// A new window whose messages go to `proc` on the calling thread.
HWND CreateMessageWindow(WindowProc proc);
// Destroys the window and its timers; messages queued for it are dropped
// (their blocks freed) and sends waiting on it fail. False for an unknown
// handle. A handler already running finishes.
bool DestroyMessageWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// The thread that owns the window; 0 when there is no such window.
ThreadId GetWindowThreadId(HWND hwnd);
// The number of windows that exist.
std::size_t MessageWindowCount();

// ---- Posting ----------------------------------------------------------------

// False when the window does not exist (hwnd 0 included), its thread has
// ended, or its queue is full.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, BlockDeleter deleter = nullptr);
// A message without a window for the thread's own loop. False when the
// thread has no queue.
bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam,
                       BlockDeleter deleter = nullptr);
// Asks the calling thread's loop to end: WM_QUIT with `exitCode` in wParam
// comes once the queue holds no other posted message.
void PostQuitMessage(int exitCode);

template <class T>
void DeleteBlock(LPARAM lParam) {
  delete reinterpret_cast<T*>(lParam);
}

// Posts a heap block in lParam. On success the receiver owns it; on failure
// it is freed here and false is returned.
template <class T>
bool PostMessageOwned(HWND hwnd, UINT message, WPARAM wParam, std::unique_ptr<T> block) {
  const LPARAM lParam = reinterpret_cast<LPARAM>(block.get());
  if (!PostMessage(hwnd, message, wParam, lParam, &DeleteBlock<T>)) return false;
  block.release();
  return true;
}

// The receiver's side of PostMessageOwned.
template <class T>
std::unique_ptr<T> TakeBlock(LPARAM lParam) {
  return std::unique_ptr<T>(reinterpret_cast<T*>(lParam));
}

// ---- Sending ----------------------------------------------------------------

// Runs the window's handler on its thread and returns its result: directly
// when the caller owns the window, else by waiting (without limit) for the
// owner to serve it. 0 when the window does not exist.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

// Like SendMessage with a limit: true with the handler's result in *result,
// or false when the window does not exist or the owner did not take the
// message within `timeoutMs`. A timed-out message that the owner has not
// started is withdrawn, so it never runs late. The flags are accepted for
// the callers' sake; the caller always serves sends to its own windows while
// it waits, and a hung owner is found by the time-out.
bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, uint32_t timeoutMs,
                        LRESULT* result);
// True while the calling thread runs the handler of a message that `thread`
// sent it (at any depth), so `thread` waits for the calling thread.
bool InSendMessageFrom(ThreadId thread);

// ---- Receiving (calling thread's queue) ----------------------------------

// Gives the calling thread its queue now, so that posts to it succeed.
void EnsureMessageQueue();
// Serves every pending sent message, then takes the next posted message
// (or WM_QUIT) without waiting. False when there was none.
bool PeekMessage(MSG& msg);
// Waits until PeekMessage has something: false when that is WM_QUIT.
bool GetMessage(MSG& msg);
// Waits until a message is posted or sent to the calling thread, up to
// `timeoutMs` (kInfinite from sync.h waits without limit). True when one is there.
bool WaitMessage(uint32_t timeoutMs);
// Runs the window's handler. A message for a window that is gone, and a
// thread message, is dropped and its block freed; the result is then 0.
LRESULT DispatchMessage(const MSG& msg);

// ---- Pumps --------------------------------------------------------------------

// GetMessage and DispatchMessage until WM_QUIT; returns its exit code.
int RunMessageLoop();

// For tests: pumps the calling thread's queue until `done` holds or
// `timeoutMs` passes (`done` is tested after each message and every 5 ms). False on time-out; a WM_QUIT met on the way is put back
// and ends the pump with false as well.
bool PumpMessagesUntil(const std::function<bool()>& done, uint32_t timeoutMs);

// A file descriptor that is readable while the calling thread's queue has
// work; the program's event loop watches it and then calls
// ProcessPendingMessages. Created on first call, closed when the thread ends.
int MessageQueueEventFd();
// Dispatches everything pending without waiting. Returns false, with the
// code in *exitCode, when WM_QUIT was taken.
bool ProcessPendingMessages(int* exitCode = nullptr);

// ---- Timers -------------------------------------------------------------------

// Posts WM_TIMER (wParam = id) to the window every `intervalMs`; at most one
// tick per timer waits in the queue. Setting an existing id restarts it.
// Returns id, or 0 when the window does not exist.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, uint32_t intervalMs);
bool KillTimer(HWND hwnd, UINT_PTR id);

}  // namespace ov::platform
