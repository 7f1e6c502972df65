// The serial port component: how the system owns one serial port.
//
// A TFxComPort keeps the line settings, buffer sizes, flow control, the DTR
// and RTS levels and the switches of the byte trace and the dispatch log as
// properties. Opening it creates a dispatcher (dispatcher.h) on the serial
// device of its COM number, applies every property to the open line, and
// creates a hidden message window through which the dispatcher's trigger
// messages become the component's events. Closing it writes out an active
// trace and dispatch log, stops the dispatcher and destroys the window.
//
// Usage (what the fax module and the class probes do):
//   TFxComPort port(owner);
//   port.SetComNumber(3); port.SetAutoOpen(false); port.SetPromptForPort(false);
//   port.SetOpen(true);                       // raises the open errors
//   port.FlushOutBuffer(); port.WriteString("AT\r");
//   while (port.CharAvailable()) c = port.ReadChar();
//   port.SetOpen(false);
//
// Threads: the component belongs to the thread that creates it (the main
// thread); its events run there, so that thread must keep pumping messages.
// Properties carry no lock. A close asked for while the dispatcher services
// trigger handlers finishes later, through the window, so the dispatcher is
// never freed under a running handler.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_base_component.h"
#include "platform/messages.h"

namespace ov::faxengine {

enum TDeviceLayer { dlWin16, dlFossil, dlWin32, dlWinsock };
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum THWFlowOptions { hwfUseDTR, hwfUseRTS, hwfRequireDSR, hwfRequireCTS };
enum TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
enum TTraceLogState { tlOff, tlOn, tlDump, tlAppend, tlClear, tlPause };
enum TTapiMode { tmNone, tmAuto, tmOn, tmOff };
enum TOpenState { osClosed, osClosing, osOpen };

// A set of THWFlowOptions; its bits are 1, 2, 4 and 8 in the order above.
class THWFlowOptionSet {
 public:
  THWFlowOptionSet() = default;
  THWFlowOptionSet(std::initializer_list<THWFlowOptions> options) {
    for (auto o : options) bits_ |= Bit(o);
  }
  static THWFlowOptionSet FromBits(uint32_t bits) {
    THWFlowOptionSet s;
    s.bits_ = static_cast<uint8_t>(bits & 15);
    return s;
  }
  bool Contains(THWFlowOptions o) const { return (bits_ & Bit(o)) != 0; }
  void Include(THWFlowOptions o) { bits_ |= Bit(o); }
  void Exclude(THWFlowOptions o) { bits_ &= static_cast<uint8_t>(~Bit(o)); }
  bool Empty() const { return bits_ == 0; }
  uint8_t Bits() const { return bits_; }
  bool operator==(const THWFlowOptionSet&) const = default;

 private:
  static uint8_t Bit(THWFlowOptions o) { return static_cast<uint8_t>(1u << o); }
  uint8_t bits_ = 0;
};

class TFxCustomComPort;

using TTriggerEvent = std::function<void(TFxCustomComPort* cp, uint16_t msg, uint16_t triggerHandle, uint16_t data)>;
using TTriggerAvailEvent = std::function<void(TFxCustomComPort* cp, uint16_t count)>;
using TTriggerHandleEvent = std::function<void(TFxCustomComPort* cp, uint16_t triggerHandle)>;
using TTriggerLineErrorEvent = std::function<void(TFxCustomComPort* cp, uint16_t error, bool lineBreak)>;
using TNotifyEvent = std::function<void(TFxCustomComPort* sender)>;
using TWaitCharEvent = std::function<void(TFxCustomComPort* cp, char c)>;
// A registered port user that is called rather than sent a message.
using TPortCallback = std::function<void(TFxCustomComPort* port, bool opened)>;

class TFxCustomComPort : public TFxBaseComponent, public TFxComponentOwner {
 public:
  static constexpr uint32_t kMaxTraceSize = 4000000;
  static constexpr uint32_t kMaxLogSize = 16000000;

  // Every property takes its default; the component joins `owner`'s
  // components when there is one, and leaves them at the start of its
  // destruction: the owner's fax components link it and drop it
  // (owner_notices.h).
  explicit TFxCustomComPort(TFxComponentOwner* owner = nullptr);
  ~TFxCustomComPort() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // ---- Properties ------------------------------------------------------------
  bool ResetModem() const { return resetModem_; }
  void SetResetModem(bool v) { resetModem_ = v; }
  const std::string& ResetCmd() const { return resetCmd_; }
  void SetResetCmd(const std::string& v) { resetCmd_ = v.substr(0, 255); }
  TDeviceLayer DeviceLayer() const { return deviceLayer_; }
  void SetDeviceLayer(TDeviceLayer v);
  uint16_t ComNumber() const { return comNumber_; }
  void SetComNumber(uint16_t v);
  int32_t Baud() const { return baud_; }
  void SetBaud(int32_t v);
  bool PromptForPort() const { return promptForPort_; }
  void SetPromptForPort(bool v) { promptForPort_ = v; }
  TParity Parity() const { return parity_; }
  void SetParity(TParity v);
  uint16_t DataBits() const { return dataBits_; }
  void SetDataBits(uint16_t v);
  uint16_t StopBits() const { return stopBits_; }
  void SetStopBits(uint16_t v);
  uint16_t InSize() const { return inSize_; }
  void SetInSize(uint16_t v);
  uint16_t OutSize() const { return outSize_; }
  void SetOutSize(uint16_t v);
  bool AutoOpen() const { return autoOpen_; }
  void SetAutoOpen(bool v) { autoOpen_ = v; }
  bool Open() const { return open_; }
  void SetOpen(bool v);
  bool DTR() const { return dtr_; }
  void SetDTR(bool v);
  bool RTS() const { return rts_; }
  void SetRTS(bool v);
  THWFlowOptionSet HWFlowOptions() const { return hwFlow_; }
  void SetHWFlowOptions(THWFlowOptionSet v);
  TSWFlowOptions SWFlowOptions() const { return swFlow_; }
  void SetSWFlowOptions(TSWFlowOptions v);
  char XOnChar() const { return xonChar_; }
  void SetXOnChar(char v);
  char XOffChar() const { return xoffChar_; }
  void SetXOffChar(char v);
  uint16_t BufferFull() const { return bufferFull_; }
  void SetBufferFull(uint16_t v);
  uint16_t BufferResume() const { return bufferResume_; }
  void SetBufferResume(uint16_t v);
  TTraceLogState Tracing() const { return tracing_; }
  void SetTracing(TTraceLogState v);
  uint32_t TraceSize() const { return traceSize_; }
  void SetTraceSize(uint32_t v);
  const std::string& TraceName() const { return traceName_; }
  void SetTraceName(const std::string& v) { traceName_ = v.substr(0, 255); }
  bool TraceHex() const { return traceHex_; }
  void SetTraceHex(bool v) { traceHex_ = v; }
  bool TraceAllHex() const { return traceAllHex_; }
  void SetTraceAllHex(bool v) { traceAllHex_ = v; }
  TTraceLogState Logging() const { return logging_; }
  void SetLogging(TTraceLogState v);
  uint32_t LogSize() const { return logSize_; }
  void SetLogSize(uint32_t v);
  const std::string& LogName() const { return logName_; }
  void SetLogName(const std::string& v) { logName_ = v.substr(0, 255); }
  bool LogHex() const { return logHex_; }
  void SetLogHex(bool v) { logHex_ = v; }
  bool LogAllHex() const { return logAllHex_; }
  void SetLogAllHex(bool v) { logAllHex_ = v; }
  bool UseMSRShadow() const { return useMSRShadow_; }
  virtual void SetUseMSRShadow(bool v);
  bool UseEventWord() const { return useEventWord_; }
  void SetUseEventWord(bool v);
  uint16_t CommNotificationLevel() const { return commNotificationLevel_; }
  void SetCommNotificationLevel(uint16_t v) { commNotificationLevel_ = v; }
  TTapiMode TapiMode() const { return tapiMode_; }
  void SetTapiMode(TTapiMode v) { tapiMode_ = v; }
  bool RS485Mode() const { return rs485Mode_; }
  void SetRS485Mode(bool v);
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t v) { tag_ = v; }

  // The ten trigger events; every write tells the dispatcher whether the
  // port's window needs the trigger messages.
  void SetOnTrigger(TTriggerEvent e);
  void SetOnTriggerAvail(TTriggerAvailEvent e);
  void SetOnTriggerData(TTriggerHandleEvent e);
  void SetOnTriggerStatus(TTriggerHandleEvent e);
  void SetOnTriggerTimer(TTriggerHandleEvent e);
  void SetOnTriggerLineError(TTriggerLineErrorEvent e);
  void SetOnTriggerModemStatus(TNotifyEvent e);
  void SetOnTriggerOutbuffFree(TNotifyEvent e);
  void SetOnTriggerOutbuffUsed(TNotifyEvent e);
  void SetOnTriggerOutSent(TNotifyEvent e);
  void SetOnWaitChar(TWaitCharEvent e) { onWaitChar_ = std::move(e); }
  void SetOnPortOpened(TNotifyEvent e) { onPortOpened_ = std::move(e); }
  void SetOnPortClosed(TNotifyEvent e) { onPortClosed_ = std::move(e); }

  // ---- Run-time state --------------------------------------------------------
  TOpenState OpenState() const { return openState_; }
  platform::HWND ComWindow() const { return comWindow_; }
  uint16_t TapiCommHandle() const { return tapiCommHandle_; }
  void SetTapiCommHandle(uint16_t v) { tapiCommHandle_ = v; }
  uint16_t TriggerLength() const { return triggerLength_; }
  void SetTriggerLength(uint16_t n);
  uint8_t ThreadPriorityBoost() const { return threadBoost_; }
  void SetThreadPriorityBoost(uint8_t n);
  bool ForceApply() const { return forceApply_; }
  // The real reason of the last failed open (for the log), e.g. a user who
  // is not in the device's group; the exception carries only the code.
  const std::string& LastOpenError() const { return lastOpenError_; }

  // ---- Operations ------------------------------------------------------------
  // The dispatcher; a closed port with AutoOpen (not being loaded) opens first.
  TFxBaseDispatcher* GetDispatcher();
  void FlushInBuffer();
  void FlushOutBuffer();
  void WriteString(const std::string& s);
  bool CharAvailable();
  char ReadChar();
  void AddLogText(const std::string& text);
  uint16_t GetLineError();
  bool GetLineBreak();
  virtual void YieldPort();
  // Runs the OnWaitChar event.
  virtual void DoWaitChar(char c);

  // After the stored properties were read: opens a port stored as open.
  void Loaded();
  // Copies the settings of another port (see the table in Assign).
  void Assign(const TFxCustomComPort* source);
  // The first port among `owner`'s components, searching owned components of
  // non-port components before going on; none when owner is none.
  static TFxCustomComPort* FindComPort(const TFxComponentOwner* owner);

  // Port users: windows are sent kMsgPortOpened / kMsgPortClosing, callbacks
  // are called; the last registered is told first.
  void RegisterUser(platform::HWND window);
  void DeregisterUser(platform::HWND window);
  int RegisterUserCallback(TPortCallback callback);
  void DeregisterUserCallback(int id);

 protected:
  // Overridable steps.
  virtual TFxBaseDispatcher* CreateDispatcher();
  virtual void DeviceLayerChanged() {}
  virtual int32_t OpenPortDevice();
  virtual void SetupComWindow(bool create);
  virtual void EnsureComNumber();
  virtual void DoTrigger(uint16_t msg, uint16_t triggerHandle, uint16_t data);
  virtual void DoTriggerAvail(uint16_t count);
  virtual void DoTriggerData(uint16_t triggerHandle);
  virtual void DoTriggerStatus(uint16_t triggerHandle);
  virtual void DoTriggerTimer(uint16_t triggerHandle);
  virtual void UpdateHandlerFlags();
  virtual void DoTriggerLineError(uint16_t error, bool lineBreak);
  virtual void DoTriggerModemStatus();
  virtual void DoTriggerOutbuffFree();
  virtual void DoTriggerOutbuffUsed();
  virtual void DoTriggerOutSent();
  virtual void ClosePort();
  virtual void NotifyPortOpen();
  virtual void NotifyPortClose();
  virtual void OpenPort();

 private:
  friend struct ComPortWindow;
  TFxBaseDispatcher* RequiredDispatcher();
  bool Closing() const { return openState_ == osClosing; }
  bool AnyTriggerEvent() const;
  void FinishClose();
  void ApplyTraceState(TTraceLogState v, bool log);
  void RaiseFor(int32_t code);

  TFxComponentOwner* const owner_;

  bool resetModem_ = false;
  std::string resetCmd_;
  TDeviceLayer deviceLayer_ = dlWin32;
  uint16_t comNumber_ = 0;
  int32_t baud_ = 19200;
  bool promptForPort_ = true;
  TParity parity_ = pNone;
  uint16_t dataBits_ = 8;
  uint16_t stopBits_ = 1;
  uint16_t inSize_ = 4096;
  uint16_t outSize_ = 4096;
  bool autoOpen_ = true;
  bool open_ = false;
  bool dtr_ = true;
  bool rts_ = true;
  THWFlowOptionSet hwFlow_;
  TSWFlowOptions swFlow_ = swfNone;
  char xonChar_ = 17;
  char xoffChar_ = 19;
  uint16_t bufferFull_ = 0;
  uint16_t bufferResume_ = 0;
  TTraceLogState tracing_ = tlOff;
  uint32_t traceSize_ = 10000;
  std::string traceName_ = "FXENG.TRC";
  bool traceHex_ = true;
  bool traceAllHex_ = false;
  TTraceLogState logging_ = tlOff;
  uint32_t logSize_ = 10000;
  std::string logName_ = "FXENG.LOG";
  bool logHex_ = true;
  bool logAllHex_ = false;
  bool useMSRShadow_ = true;
  bool useEventWord_ = true;
  uint16_t commNotificationLevel_ = 10;
  TTapiMode tapiMode_ = tmAuto;
  bool rs485Mode_ = false;
  int32_t tag_ = 0;

  TTriggerEvent onTrigger_;
  TTriggerAvailEvent onTriggerAvail_;
  TTriggerHandleEvent onTriggerData_;
  TTriggerHandleEvent onTriggerStatus_;
  TTriggerHandleEvent onTriggerTimer_;
  TTriggerLineErrorEvent onTriggerLineError_;
  TNotifyEvent onTriggerModemStatus_;
  TNotifyEvent onTriggerOutbuffFree_;
  TNotifyEvent onTriggerOutbuffUsed_;
  TNotifyEvent onTriggerOutSent_;
  TWaitCharEvent onWaitChar_;
  TNotifyEvent onPortOpened_;
  TNotifyEvent onPortClosed_;

  TOpenState openState_ = osClosed;
  std::unique_ptr<TFxBaseDispatcher> dispatcher_;
  platform::HWND comWindow_ = 0;
  uint16_t tapiCommHandle_ = 0;
  uint16_t triggerLength_ = 1;
  uint8_t threadBoost_ = 0;
  bool forceApply_ = false;
  bool openAfterLoad_ = false;
  bool reopenRequested_ = false;
  std::unique_ptr<TSavedTriggers> savedTriggers_;
  bool restoreTriggersOnOpen_ = false;
  std::string lastOpenError_;

  struct PortUser {
    platform::HWND window = 0;
    TPortCallback callback;
    int id = 0;
  };
  std::vector<PortUser> users_;
  int nextUserId_ = 1;
};

// The component as forms and modules place it; all behaviour is in the base.
class TFxComPort : public TFxCustomComPort {
 public:
  using TFxCustomComPort::TFxCustomComPort;
};

}  // namespace ov::faxengine
