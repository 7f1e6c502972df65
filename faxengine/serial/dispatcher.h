// The serial dispatcher: what stands between one open serial device and the
// components that use it.
//
// A dispatcher owns an 8192-byte input ring that its dispatch thread fills
// from the device and an output buffer that its output thread drains to the
// device; it keeps the triggers and handlers that tell components about
// received data, expired timers and line changes; it controls the line; it
// records a byte trace and a dispatch log; and it reaches the device only
// through the virtual device operations that a device layer implements
// (serial_device.h).
//
// Usage (the serial port component does this for every open):
//   auto* d = new TFxWin32Dispatcher(port);      // registered in DispatcherList
//   d->SetDeviceName("COM3");
//   if (d->OpenDevice(...) == 0) { ...AddWindowHandler, SetAvailLength... }
//   d->CloseDevice(); delete d;                  // delete pumps until the threads are gone
//
// Locks: the input lock (input ring), the output lock (output buffer) and the
// main lock (triggers, handlers, line state, trace, log, user data). A thread
// takes them only in the order input, output, main; nothing waits for a
// dispatcher thread while holding any of them. DispatcherListLock is taken
// alone.
//
// Threads: a dispatcher runs a comm-event thread, a dispatch thread and an
// output thread while it is open (dispatcher_threads.cpp). Procedure
// handlers run in the dispatch thread; window handlers run on their window's
// thread, sent from the dispatch thread with a 3000 ms limit, so a thread
// that waits for a dispatcher to stop keeps pumping its messages.
// REQUIRES: a dispatcher is not destroyed on its own dispatch thread.
//
// Freeing: a procedure handler's owner frees what the handler uses only
// after RemoveProcHandler has returned on the owner's thread: a call of the
// handler under way then has ended (the removal pumps the calling thread's
// messages until it has), unless the removal runs in the dispatch context
// (the dispatch thread, or a thread serving a message it sent), which the
// call waits for; there the owner waits some other way (fax_session.h). A
// close never frees what a handler uses; its deferred part (during a pass)
// only releases the buffers and stops the threads, on the dispatch thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faxengine/base/fx_timing.h"
#include "faxengine/serial/comm_constants.h"
#include "platform/messages.h"
#include "platform/sync.h"

namespace ov::faxengine {

class TFxBaseComponent;
class TFxDispatcherThread;
struct DispatcherThreadAccess;

// ---------------------------------------------------------------------------
// Constants

inline constexpr uint32_t kInputRingSize = 8192;

// Trigger messages, sent to window handlers and passed to procedure handlers.
inline constexpr uint32_t kMsgTriggerAvail = 32257;   // wParam: unread bytes
inline constexpr uint32_t kMsgTriggerData = 32258;    // not sent by this dispatcher
inline constexpr uint32_t kMsgTriggerTimer = 32259;   // wParam: trigger handle
inline constexpr uint32_t kMsgTriggerStatus = 32260;  // wParam: trigger handle
// The port component's own messages.
inline constexpr uint32_t kMsgPortOpened = 32264;
inline constexpr uint32_t kMsgPortClosing = 32265;
inline constexpr uint32_t kMsgFinishClose = 32266;

// A window handler that does not return within this is left behind.
inline constexpr uint32_t kHandlerSendTimeoutMs = 3000;

// OpenDevice option bits.
inline constexpr uint8_t kOpenRaiseDtr = 1;
inline constexpr uint8_t kOpenRaiseRts = 2;
inline constexpr uint8_t kOpenDtrHandshake = 16;
inline constexpr uint8_t kOpenRtsHandshake = 32;

// Modem status changes, in the low nibble beside the MS_ line states.
inline constexpr uint32_t kCtsChanged = 1;
inline constexpr uint32_t kDsrChanged = 2;
inline constexpr uint32_t kRingTrailingEdge = 4;
inline constexpr uint32_t kCarrierChanged = 8;

// Status trigger types.
inline constexpr int32_t stNotActive = 0;
inline constexpr int32_t stModem = 1;
inline constexpr int32_t stLine = 2;
inline constexpr int32_t stOutBuffFree = 3;
inline constexpr int32_t stOutBuffUsed = 4;
inline constexpr int32_t stOutSent = 5;

// Dispatch log entry types and subtypes that this engine writes.
inline constexpr uint8_t dtDispatch = 1;
inline constexpr uint8_t dtTrigger = 2;
inline constexpr uint8_t dtTriggerAlloc = 5;
inline constexpr uint8_t dtTriggerDispose = 6;
inline constexpr uint8_t dtTriggerHandlerAlloc = 7;
inline constexpr uint8_t dtTriggerHandlerDispose = 8;
inline constexpr uint8_t dtTriggerDataChange = 9;
inline constexpr uint8_t dtFax = 11;
inline constexpr uint8_t dtUser = 19;

inline constexpr uint8_t dstNone = 0;
inline constexpr uint8_t dstReadCom = 1;
inline constexpr uint8_t dstWriteCom = 2;
inline constexpr uint8_t dstAvail = 5;
inline constexpr uint8_t dstTimer = 6;
inline constexpr uint8_t dstStatus = 8;
inline constexpr uint8_t dstTimerTrigger = 14;
inline constexpr uint8_t dstStatusTrigger = 15;
inline constexpr uint8_t dstAvailTrigger = 16;
inline constexpr uint8_t dstWndHandler = 17;
inline constexpr uint8_t dstProcHandler = 18;

inline constexpr uint32_t kMaxTraceSize = 4000000;

// ---------------------------------------------------------------------------
// Records

struct TTimerTrigger {
  int32_t Handle = 0;
  TTickTimer Timer{};
  int32_t Ticks = 0;
  bool Active = false;
};

struct TStatusTrigger {
  int32_t Handle = 0;
  int32_t Type = stNotActive;
  uint16_t Value = 0;
  bool Active = false;
  bool Hit = false;
};

// Triggers kept across a close and restored at the next open.
struct TSavedTriggers {
  int32_t AvailLength = 0;
  std::vector<TTimerTrigger> Timers;
  std::vector<TStatusTrigger> Statuses;
};

// A procedure handler: called in the dispatch thread with the trigger message.
using TFxProcHandler = void (*)(uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

// ---------------------------------------------------------------------------

class TFxBaseDispatcher {
 public:
  // Registers the dispatcher in DispatcherList; its slot is its handle.
  explicit TFxBaseDispatcher(TFxBaseComponent* owner);
  // Closes the device (or releases what a deferred close left), pumps the
  // calling thread's messages until every dispatcher thread has ended, and
  // frees the slot.
  virtual ~TFxBaseDispatcher();
  TFxBaseDispatcher(const TFxBaseDispatcher&) = delete;
  TFxBaseDispatcher& operator=(const TFxBaseDispatcher&) = delete;

  TFxBaseComponent* Owner() const { return owner_; }
  int32_t Handle() const { return handle_; }
  std::string DeviceName() const;
  void SetDeviceName(const std::string& name);
  // The real reason of the last failed OpenDevice, for the log; empty when
  // it did not fail or the device layer gave none.
  std::string OpenFailureReason() const;

  // ---- Lifetime --------------------------------------------------------------
  // 0, or a negative code: the device layer's, minus the system error number
  // (-2 missing device, -5 in use or refused) or the line-setting code.
  int32_t OpenDevice(const std::string& name, uint32_t baud, uint8_t options, uint32_t outSize, uint32_t inSize,
                     uint8_t stopBits, uint8_t dataBits, uint8_t parity);
  // Closes the device and stops the threads; during a handler pass only marks
  // the close pending, and the dispatch thread releases the buffers and stops
  // the threads when the pass ends. A handler may still be running when it
  // returns: what a procedure handler uses is freed only after
  // RemoveProcHandler (or the owner's own wait, as afEndCalls does), and the
  // dispatcher itself only by its destructor, which waits for the threads.
  void CloseDevice();
  int32_t SetupBuffers(uint32_t inSize, uint32_t outSize);
  bool IsOpen() const { return deviceHandle_.load() >= 0; }
  bool ClosePending() const { return closePending_.load(); }
  // True on the dispatch thread and on a thread that serves a message it sent.
  bool InDispatchContext() const;
  bool InService() const { return inService_.load(); }
  bool Started() const { return started_.load(); }
  int32_t RunningThreads() const { return runningThreads_.load(); }

  // ---- Input (input lock) ---------------------------------------------------
  // Returns the number of bytes it moved into the ring.
  uint32_t FillInputRing();
  bool DataWaiting();
  uint32_t InputCount();
  int32_t PeekByte(uint8_t& b, uint32_t n);  // n is 1-based
  int32_t ReadByte(uint8_t& b);
  int32_t FlushInput();

  // ---- Output (output lock) -------------------------------------------------
  int32_t WriteBlock(const void* data, uint32_t count);
  int32_t WriteByte(uint8_t b) { return WriteBlock(&b, 1); }
  int32_t WriteText(const std::string& s) { return WriteBlock(s.data(), static_cast<uint32_t>(s.size())); }
  uint32_t OutputUsed();
  uint32_t OutputFree();
  int32_t FlushOutput();
  uint32_t OutputSize() const { return outSize_; }
  uint32_t InputSize() const { return inSize_; }

  // ---- Other (main lock) ----------------------------------------------------
  int32_t SetUserData(void* data, int slot);
  int32_t GetUserData(void*& data, int slot);
  void SetOptionBits(uint32_t bits);
  void ClearOptionBits(uint32_t bits);
  uint32_t OptionWord();
  void SetInService(uint8_t newValue, uint8_t& oldValue);

  // ---- Threads (dispatcher_threads.cpp) ---------------------------------------
  virtual void StartDispatcher();
  virtual void StopDispatcher();
  virtual void SetThreadBoost(uint8_t boost);
  uint8_t ThreadBoost() const { return threadBoost_; }

  // ---- Triggers and handlers (dispatcher_triggers.cpp) -----------------------
  int32_t AddTimerTrigger();
  int32_t AddStatusTrigger(int32_t type);
  int32_t SetTimerTrigger(int32_t handle, int32_t ticks, bool activate);
  int32_t SetStatusTrigger(int32_t handle, uint32_t value, bool activate);
  int32_t RemoveTrigger(int32_t handle);
  void SetAvailLength(int32_t count);
  int32_t AvailLength();
  void ClearTriggers();
  void SaveTriggers(std::unique_ptr<TSavedTriggers>& saved);
  void RestoreTriggers(const std::unique_ptr<TSavedTriggers>& saved);
  static void FreeSavedTriggers(std::unique_ptr<TSavedTriggers>& saved);
  static uint32_t LineErrorMask(uint32_t options);
  static int32_t StatusTriggerType(int32_t handle) { return handle & 7; }

  void AddWindowHandler(platform::HWND window);
  void AddProcHandler(TFxProcHandler proc);
  void RemoveWindowHandler(platform::HWND window);
  // Outside the dispatch context, waits for a call of it under way.
  void RemoveProcHandler(TFxProcHandler proc);
  virtual void UpdateHandlerFlags(uint8_t kind);
  bool HandlerServiceNeeded() const { return handlerServiceNeeded_.load(); }

  // The checks of the dispatch thread; each fires at most one trigger.
  bool CheckAvailTrigger();
  bool CheckTimerTriggers();
  bool CheckStatusTriggers();
  void ResetStatusHits();
  bool ServiceTriggerHandlers(uint32_t msg, uint32_t wParam, uint32_t lParamLow);

  // ---- Line control and status (dispatcher_line.cpp) -----------------------
  int32_t SetLineParams(uint32_t baud, uint8_t parity, uint8_t stopBits, uint8_t dataBits);
  void GetLineParams(uint32_t& baud, uint16_t& parity, uint8_t& stopBits, uint8_t& dataBits);
  int32_t SetBaudRate(uint32_t baud) { return SetLineParams(baud, 5, 3, 9); }
  int32_t ApplyDeviceState(TFxDCB& dcb);
  void WaitOutputDrained();
  int32_t SetDTRLine(uint8_t on);
  int32_t SetRTSLine(uint8_t on);
  int32_t SetModemLines(uint8_t dtr, uint8_t rts);
  int32_t SetHardwareFlow(uint32_t full, uint32_t resume, uint32_t options);
  int32_t SetSoftwareFlow(uint32_t full, uint32_t resume, uint32_t options);
  int32_t ClearSoftwareFlow();
  int32_t SetFlowChars(uint8_t xon, uint8_t xoff);
  int32_t GetFlowOptions(uint32_t& hw, uint32_t& sw, uint8_t& xon, uint8_t& xoff);
  uint8_t ReadModemStatus(uint8_t clearMask);
  void UpdateModemDeltas();
  bool CarrierDetect();
  // Whether the device has modem status lines; false on a pseudo-terminal,
  // where the lines read as CTS on and carrier off.
  bool ModemLinesKnown();
  void RefreshLineErrors();
  uint8_t TakeLineError();
  bool TakeLineBreak();
  void SetRS485(bool on);
  bool RS485Mode() const { return rs485Mode_.load(); }
  static uint32_t BaudOfCode(uint32_t code);
  bool DTRState();
  bool RTSState();
  uint32_t LastBaud();

  // ---- Trace and dispatch log (dispatcher_log.cpp) ---------------------------
  int32_t InitTracing(uint32_t size);
  void StartTracing();
  void StopTracing();
  void ClearTracing();
  void AbortTracing();
  void AddTraceEntry(char kind, uint8_t value);
  int32_t DumpTrace(const std::string& fileName, bool inHex, bool allHex);
  int32_t AppendTrace(const std::string& fileName, bool inHex, bool allHex);
  bool Tracing() const { return tracing_.load(); }

  int32_t InitLogging(uint32_t size);
  void StartLogging();
  void StopLogging();
  void ClearLogging();
  void AbortLogging();
  void AddDispatchEntry(uint8_t type, uint8_t subtype, uint32_t otherLength, const void* otherData, uint32_t data);
  void AddLogText(const std::string& text);
  // For an exception that is caught and dropped: the line "Exception ignored
  // in <where>: <ExceptionText>" while logging. Never raises.
  void LogIgnoredException(const std::string& where, const std::exception_ptr& e) noexcept;
  int32_t DumpDispatchLog(const std::string& fileName, bool inHex, bool allHex);
  int32_t AppendDispatchLog(const std::string& fileName, bool inHex, bool allHex);
  bool Logging() const { return logging_.load(); }

  // ---- Device operations (a device layer implements them) -------------------
  virtual int32_t EscapeComFunction(int32_t function) = 0;
  virtual int32_t FlushCom(int queue) = 0;  // 0 output, 1 input
  virtual uint32_t GetComError(TComStat& status) = 0;
  virtual int32_t NoteReadFailure(int32_t code) = 0;
  virtual int32_t GetComState(TFxDCB& dcb) = 0;
  virtual uint32_t ReadCom(uint8_t* buffer, uint32_t count) = 0;
  virtual int32_t SetComState(const TFxDCB& dcb) = 0;
  virtual uint32_t WriteCom(const uint8_t* buffer, uint32_t count) = 0;
  virtual bool SetupCom(uint32_t inSize, uint32_t outSize) = 0;
  virtual void ReleaseBuffers();
  virtual int32_t OpenCom(const std::string& name, uint32_t inSize, uint32_t outSize) = 0;
  virtual int32_t CloseCom() = 0;
  virtual int32_t YieldDevice() = 0;
  // Linux forms of the comm-event wait and the overlapped write.
  // Waits for a comm event; 1 with its mask, 0 when woken to stop, -1 when
  // the device failed (the comm thread then ends).
  virtual int WaitComEvent(uint32_t& mask) = 0;
  // Wakes a pending WaitComEvent (Windows: setting the event mask to 0).
  virtual void CancelComWait() = 0;
  // Writes a run to the device, waiting while it is full: kWriteDone with the
  // bytes written, kWriteFlushed when a flush request ended the wait,
  // kWriteFailed when the device refused it.
  enum WriteOutcome { kWriteDone, kWriteFlushed, kWriteFailed };
  virtual WriteOutcome WriteDevice(const uint8_t* data, uint32_t count, uint32_t& written) = 0;
  // Wakes a WriteDevice that waits, and keeps waking the next one until
  // cleared with false. A flush request signals it before it sets the flush
  // event; the output thread clears it when it takes the request.
  virtual void CancelDeviceWrite(bool on) = 0;
  // The device's modem status bits (MS_*_ON), and whether it has the lines.
  virtual uint32_t GetModemStatusBits(bool& known) = 0;

 protected:
  // The destructor of every device layer calls this first: closes the device
  // (or finishes a deferred close) and pumps the calling thread's messages
  // until the threads have ended.
  void ShutDown();
  void WaitForThreadsGone();

  friend class TFxDispatcherThread;
  friend struct DispatcherThreadAccess;
  friend class TComThread;
  friend class TDispThread;
  friend class TOutThread;

  // The dispatch thread's loop steps and the output thread's work.
  void HandleCommEvent();
  // After a poll that found bytes the comm thread may not report: the avail check.
  void CheckAvailAfterPoll();
  void CheckTimerAndStatus();
  void DrainOutput();
  bool OutputPending();
  void ThreadEnded(TFxDispatcherThread* thread);
  // Waits, pumping the calling thread's messages, until `ref` is cleared.
  void PumpUntilCleared(const std::atomic<TFxDispatcherThread*>& ref);

  // The device-independent halves of the device operations.
  // FlushCom(0): has the output thread take a flush request, then empties
  // the output buffer.
  void FlushOutputBuffer();
  // WriteCom: copies the block into the output buffer at the head (wrapping)
  // and wakes the output thread; the caller has checked the room.
  uint32_t QueueOutput(const uint8_t* buffer, uint32_t count);
  // CloseCom: tells running threads to stop before the device goes.
  void StopThreadsForClose();

  // Bytes waiting in the output buffer. REQUIRES: output lock.
  uint32_t OutputWaitingLocked() const;
  void AdvanceOutputTail(uint32_t n);  // REQUIRES: output lock
  int32_t NewTriggerHandle();          // REQUIRES: main lock
  void LogTriggerEntry(uint8_t type, uint8_t subtype, uint32_t data, uint32_t otherLength = 0,
                       const void* otherData = nullptr);
  int32_t DumpTraceTo(const std::string& fileName, bool append, bool inHex, bool allHex);
  int32_t DumpLogTo(const std::string& fileName, bool append, bool inHex, bool allHex);
  bool PutLogBytes(const void* data, uint32_t count);                     // REQUIRES: main lock
  bool TakeLogEntry(struct TLogEntryHeader& header, uint32_t& count);     // REQUIRES: main lock
  void ReadLogBytes(uint8_t* dest, uint32_t count);                       // REQUIRES: main lock
  // Sets DTR or RTS unless it is under handshake. REQUIRES: main lock.
  int32_t SetControlLine(uint8_t on, bool handshake, bool& state, int32_t raise, int32_t drop);

  TFxBaseComponent* const owner_;
  int32_t handle_ = -1;

  // Device.
  std::atomic<int32_t> deviceHandle_{-1};  // -1: no device
  std::string deviceName_;        // main lock
  std::string openFailureReason_;  // main lock
  uint32_t inSize_ = 0;
  uint32_t outSize_ = 0;
  TComStat deviceStatus_;  // main lock
  uint32_t optionWord_ = 0;
  std::atomic<uint32_t> eventMask_{0};

  // Line state (dispatcher_line.cpp), main lock.
  TFxDCB dcb_;
  uint32_t lastBaud_ = 115200;
  uint32_t lineErrorBits_ = 0;
  uint32_t modemStatus_ = 0;
  bool dtrState_ = false;
  bool dtrHandshake_ = false;
  bool rtsState_ = false;
  bool rtsHandshake_ = false;
  std::atomic<bool> rs485Mode_{false};
  std::atomic<bool> ringSeen_{false};

  // Input ring, input lock.
  std::unique_ptr<uint8_t[]> ring_;
  uint32_t inHead_ = 0;
  uint32_t inTail_ = 0;
  bool ringFull_ = false;
  bool inAvailMessage_ = false;
  uint32_t peekCount_ = 0;
  uint32_t highestPeek_ = 0;

  // Output buffer, output lock.
  std::unique_ptr<uint8_t[]> outBuf_;
  uint32_t outHead_ = 0;
  uint32_t outTail_ = 0;
  bool outFull_ = false;
  std::atomic<bool> outputSent_{false};

  // Triggers and handlers (dispatcher_triggers.cpp), main lock unless atomic.
  struct WindowHandler {
    platform::HWND window;
    std::atomic<bool> removed{false};
  };
  struct ProcHandler {
    TFxProcHandler proc;
    std::atomic<bool> removed{false};
    std::atomic<bool> calling{false};  // the dispatch thread is in a call of it
  };
  std::vector<std::shared_ptr<WindowHandler>> windowHandlers_;
  std::vector<std::shared_ptr<ProcHandler>> procHandlers_;
  std::vector<TTimerTrigger> timerTriggers_;
  std::vector<TStatusTrigger> statusTriggers_;
  int32_t availLength_ = 0;
  uint32_t scanPosition_ = 0;     // input lock
  uint32_t arrivedSinceNotify_ = 0;  // input lock: bytes scanned since the last avail message
  bool statusHit_ = false;
  uint32_t handleCounter_ = 1;
  bool portHandlerInstalled_ = false;
  std::atomic<bool> handlerServiceNeeded_{false};
  std::atomic<bool> inService_{false};
  bool removalPending_ = false;
  std::atomic<bool> closePending_{false};
  bool breakReported_ = false;  // main lock: TakeLineError gave 9 for the break still set

  // Trace and log (dispatcher_log.cpp), main lock unless atomic.
  std::atomic<bool> tracing_{false};
  std::unique_ptr<uint8_t[]> traceBuf_;
  uint32_t tracePos_ = 0;
  uint32_t traceSize_ = 0;
  bool traceWrapped_ = false;
  std::atomic<bool> logging_{false};
  std::unique_ptr<uint8_t[]> logBuf_;
  std::unique_ptr<uint8_t[]> logReadBuf_;
  uint32_t logHead_ = 0;
  uint32_t logTail_ = 0;
  uint32_t logFree_ = 0;
  uint32_t logSize_ = 0;
  uint32_t portStartTime_ = 0;

  // User data, main lock.
  void* userData_[3] = {nullptr, nullptr, nullptr};

  // Threads (dispatcher_threads.cpp).
  std::atomic<bool> kill_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> releaseOnDispatchEnd_{false};
  std::atomic<int32_t> runningThreads_{0};
  std::atomic<platform::ThreadId> dispatchThreadId_{0};  // while the dispatch thread runs
  uint8_t threadBoost_ = 0;
  std::atomic<TFxDispatcherThread*> commThread_{nullptr};
  std::atomic<TFxDispatcherThread*> dispThread_{nullptr};
  std::atomic<TFxDispatcherThread*> outThread_{nullptr};
  std::vector<std::unique_ptr<TFxDispatcherThread>> threads_;  // main lock; joined by the destructor
  platform::Event commEvent_{false};
  platform::Event served_{false};
  platform::Event ready_{false};
  platform::Event outputQueued_{false};
  platform::Event flush_{false};

  mutable platform::CriticalSection mainLock_;
  mutable platform::CriticalSection outLock_;
  mutable platform::CriticalSection inLock_;

 private:
  void ClearSlot();
};

// The system's name and version as the dispatch log's header gives it.
std::string OperatingSystemText();

// ---------------------------------------------------------------------------
// The list of dispatchers, indexed by handle.

void LockDispatcherList();
void UnlockDispatcherList();
// REQUIRES: the list lock. Null for a handle outside the list or a free slot.
TFxBaseDispatcher* DispatcherOfHandle(int32_t handle);
// The number of slots (free ones included).
int32_t DispatcherListCount();

}  // namespace ov::faxengine
