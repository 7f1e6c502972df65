// The serial port component (see com_port.h).
//
// Open state: osClosed -> osOpen (a successful OpenPort) -> osClosing
// (ClosePort) -> osClosed, at once or when the port window handles
// kMsgFinishClose. The dispatcher and the window exist exactly while the
// port is open or closing. Property writes on an open port go to the line
// at once; ForceApply makes a write apply an unchanged value, which is how a
// freshly opened line receives every setting.
#include "faxengine/components/com_port.h"

#include <algorithm>

#include "faxengine/base/fx_application.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/components/owner_notices.h"
#include "faxengine/serial/port_availability.h"
#include "faxengine/serial/serial_device.h"

namespace ov::faxengine {

// ---------------------------------------------------------------------------
// The port window

struct ComPortWindow {
  // Turns messages of the port window into the port's events. The high word of lParam holds the
  // dispatcher handle, through which the owning port is found; wParam carries the trigger handle,
  // or the count for kMsgTriggerAvail. DoTrigger runs first, then the event of the message's kind,
  // and a status trigger can add a third event chosen by its type. kMsgFinishClose is routed the
  // same way but only drives FinishClose.
  static platform::LRESULT Proc(platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
    if ((msg < kMsgTriggerAvail || msg > kMsgTriggerStatus) && msg != kMsgFinishClose) return 0;
    TFxCustomComPort* port = nullptr;
    LockDispatcherList();
    if (TFxBaseDispatcher* d = DispatcherOfHandle(static_cast<int32_t>((lParam >> 16) & 0xFFFF)))
      port = dynamic_cast<TFxCustomComPort*>(d->Owner());
    UnlockDispatcherList();
    if (!port) return 0;
    try {
      if (msg == kMsgFinishClose) {
        port->FinishClose();
        return 0;
      }
      auto handle = static_cast<uint16_t>(wParam & 0xFFFF);
      // For kMsgTriggerAvail the count doubles as handle and data; other triggers bring their data
      // in the low word of lParam, below the dispatcher handle.
      auto data = static_cast<uint16_t>(msg == kMsgTriggerAvail ? wParam : (lParam & 0xFFFF));
      port->DoTrigger(static_cast<uint16_t>(msg), handle, data);
      switch (msg) {
        case kMsgTriggerAvail: port->DoTriggerAvail(static_cast<uint16_t>(wParam)); break;
        case kMsgTriggerData: port->DoTriggerData(static_cast<uint16_t>(wParam)); break;
        case kMsgTriggerTimer: port->DoTriggerTimer(static_cast<uint16_t>(wParam)); break;
        case kMsgTriggerStatus:
          port->DoTriggerStatus(static_cast<uint16_t>(wParam));
          switch (TFxBaseDispatcher::StatusTriggerType(static_cast<int32_t>(wParam))) {
            case stModem: port->DoTriggerModemStatus(); break;
            case stLine: {
              // Taken in its own statement so the error is read before the break state; the order
              // of two call arguments would be unspecified.
              uint16_t error = port->GetLineError();
              port->DoTriggerLineError(error, port->GetLineBreak());
              break;
            }
            case stOutBuffFree: port->DoTriggerOutbuffFree(); break;
            case stOutBuffUsed: port->DoTriggerOutbuffUsed(); break;
            case stOutSent: port->DoTriggerOutSent(); break;
            default: break;
          }
          break;
        default: break;
      }
    } catch (...) {
      // An event handler failed. The main thread reports it; a worker that
      // owns the port has no one to report to, so the dispatch log keeps it.
      if (IsMainThread())
        HandleApplicationException(std::current_exception());
      else if (port->dispatcher_)
        port->dispatcher_->LogIgnoredException("a port event", std::current_exception());
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Lifetime

// The owner's fax components link a joining port and drop a leaving one,
// ending a session on it while its dispatcher still exists.
TFxCustomComPort::TFxCustomComPort(TFxComponentOwner* owner) : owner_(owner) { JoinOwner(owner_, this); }

// Ends what the port still runs before its members go. Leaving the owner comes first, then a
// normal close, and last a forced teardown for a close that failed or is still waiting for
// kMsgFinishClose.
TFxCustomComPort::~TFxCustomComPort() {
  LeaveOwner(owner_, this);
  try {
    if (openState_ == osOpen) ClosePort();
  } catch (...) {
    // A destructor cannot raise; what the failed close left is ended below.
    if (dispatcher_) dispatcher_->LogIgnoredException("closing a destroyed port", std::current_exception());
  }
  // A close still under way: the dispatcher's threads end before it goes.
  if (dispatcher_) {
    // The window goes before the dispatcher, because SetupComWindow still has to remove its
    // handler from it.
    SetupComWindow(false);
    dispatcher_.reset();
    openState_ = osClosed;
  }
  users_.clear();
  savedTriggers_.reset();
}

void TFxCustomComPort::RaiseFor(int32_t code) { RaiseForErrorCode(this, code); }

// Carries out an open asked for while the component was loading. A failed open is reported through
// HandleApplicationException instead of leaving this call, and the port stays closed.
void TFxCustomComPort::Loaded() {
  SetLoading(false);
  if (openAfterLoad_) {
    open_ = true;
    openAfterLoad_ = false;
  }
  if (!open_) return;
  open_ = false;
  try {
    OpenPort();
  } catch (...) {
    open_ = false;
    HandleApplicationException(std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Open and close

void TFxCustomComPort::SetOpen(bool v) {
  // open_ is what was asked for or reached, openState_ where the line really is; the two can
  // differ while loading and while a close is under way.
  if (v == open_) return;
  if (Loading()) {
    open_ = v;
    if (v) openAfterLoad_ = true;
    return;
  }
  if (!v) {
    ClosePort();
    // TimerExpired needs the clock to pass the ninth tick, so this pumps for roughly 495 to 550
    // ms, or less when a quit message is waiting. FinishClose can run meanwhile.
    DelayTicks(9, true);  // messages the stopping dispatcher posted are delivered
    return;
  }
  if (openState_ != osClosed) {
    // The old dispatcher is still being wound up; FinishClose sees the flag and opens the port
    // then. This call returns with the port not yet open.
    reopenRequested_ = true;
    return;
  }
  OpenPort();
}

// A number of 0 means none chosen. SelectComPort is asked only when promptForPort_ allows it, and
// its result of 0 or less raises.
void TFxCustomComPort::EnsureComNumber() {
  if (comNumber_ != 0) return;
  if (!promptForPort_) RaiseFor(ecNoPortSelected);
  int chosen = SelectComPort();
  if (chosen <= 0) RaiseFor(ecNoPortSelected);
  SetComNumber(static_cast<uint16_t>(chosen));
}

TFxBaseDispatcher* TFxCustomComPort::CreateDispatcher() {
  if (deviceLayer_ != dlWin32) RaiseFor(ecNullApi);
  if (tapiMode_ == tmOn) return new TFxTAPI32Dispatcher(this, tapiCommHandle_);
  return new TFxWin32Dispatcher(this);
}

// Opens the device with the stored settings and returns the dispatcher's result, 0 for success.
// Initial DTR and RTS levels and their handshake use are separate flag bits, so a line can be both
// raised and under flow control.
int32_t TFxCustomComPort::OpenPortDevice() {
  uint8_t flags = 0;
  if (dtr_) flags |= kOpenRaiseDtr;
  if (rts_) flags |= kOpenRaiseRts;
  if (hwFlow_.Contains(hwfUseDTR)) flags |= kOpenDtrHandshake;
  if (hwFlow_.Contains(hwfUseRTS)) flags |= kOpenRtsHandshake;
  std::string name = tapiMode_ == tmOn ? std::string() : ComPortDeviceName(comNumber_);
  return dispatcher_->OpenDevice(name, static_cast<uint32_t>(baud_), flags, outSize_, inSize_,
                                 static_cast<uint8_t>(stopBits_), static_cast<uint8_t>(dataBits_),
                                 static_cast<uint8_t>(parity_));
}

// Builds a dispatcher, opens the device, pushes the stored settings to it, then adds the window
// and tells the users. A missing port number raises before a dispatcher exists; a later failure
// drops window and dispatcher again and passes the exception on.
void TFxCustomComPort::OpenPort() {
  if (tapiMode_ != tmOn) EnsureComNumber();
  dispatcher_.reset(CreateDispatcher());
  dispatcher_->SetDeviceName("COM" + std::to_string(comNumber_));
  lastOpenError_.clear();
  try {
    if (tapiMode_ == tmOn) {
      if (tapiCommHandle_ == 0) RaiseFor(ecNotOpenedByTapi);
    }
    int32_t result = OpenPortDevice();
    if (result != 0) {
      // Kept now, because the handler below destroys the dispatcher that knows the reason.
      lastOpenError_ = dispatcher_->OpenFailureReason();
      // Three device results get an engine code: -5 becomes ecAlreadyOpen, -2 and -3 become
      // ecBadId. Others are raised as they are.
      if (result == -5)
        result = ecAlreadyOpen;
      else if (result == -2 || result == -3)
        result = ecBadId;
      RaiseFor(result);
    }
    if (tapiMode_ == tmOn) {
      // The handed-over line keeps the settings it has.
      uint32_t baud;
      uint16_t parity;
      uint8_t stop, data;
      dispatcher_->GetLineParams(baud, parity, stop, data);
      baud_ = static_cast<int32_t>(baud);
      parity_ = static_cast<TParity>(parity);
      dataBits_ = data;
      stopBits_ = stop;
      uint32_t hw, sw;
      uint8_t xon, xoff;
      dispatcher_->GetFlowOptions(hw, sw, xon, xoff);
      hwFlow_ = THWFlowOptionSet::FromBits(hw);
      swFlow_ = sw == 3 ? swfBoth : sw == 1 ? swfTransmit : sw == 2 ? swfReceive : swfNone;
      xonChar_ = static_cast<char>(xon);
      xoffChar_ = static_cast<char>(xoff);
    }
    // Has to come before the setters, which touch the device only in osOpen.
    openState_ = osOpen;
    UpdateHandlerFlags();
    // The values passed below are the stored ones, so without this flag setters such as SetDTR
    // would see no change and send nothing.
    forceApply_ = true;
    SetTracing(tracing_);
    SetLogging(logging_);
    // Runs before SetRS485Mode: with RTS or CTS flow control it clears rs485Mode_, so flow control
    // wins when both are stored. It also fills in buffer marks that SetSWFlowOptions then keeps.
    SetHWFlowOptions(hwFlow_);
    SetSWFlowOptions(swFlow_);
    SetXOnChar(xonChar_);
    SetXOffChar(xoffChar_);
    SetTriggerLength(triggerLength_);
    SetDTR(dtr_);
    if (deviceLayer_ != dlFossil) SetRTS(rts_);
    SetUseMSRShadow(useMSRShadow_);
    SetUseEventWord(useEventWord_);
    SetCommNotificationLevel(commNotificationLevel_);
    SetRS485Mode(rs485Mode_);
    SetThreadPriorityBoost(threadBoost_);
    forceApply_ = false;
    open_ = true;
    SetupComWindow(true);
    if (restoreTriggersOnOpen_) {
      restoreTriggersOnOpen_ = false;
      dispatcher_->RestoreTriggers(savedTriggers_);
    }
    // Inside the try block, so an exception from a user's callback or from onPortOpened_ also
    // undoes the open.
    NotifyPortOpen();
  } catch (...) {
    forceApply_ = false;
    open_ = false;
    openState_ = osClosed;
    if (comWindow_) SetupComWindow(false);
    dispatcher_.reset();
    throw;
  }
}

// Creating needs a dispatcher to hook the window to. Removing copes with a missing dispatcher and
// does nothing without a window, so it can be repeated.
void TFxCustomComPort::SetupComWindow(bool create) {
  if (create) {
    comWindow_ = platform::CreateMessageWindow(&ComPortWindow::Proc);
    dispatcher_->AddWindowHandler(comWindow_);
  } else if (comWindow_) {
    if (dispatcher_) dispatcher_->RemoveWindowHandler(comWindow_);
    platform::DestroyMessageWindow(comWindow_);
    comWindow_ = 0;
  }
}

// Shuts an open port down in a fixed order: logs are dumped, users told and triggers saved while
// the dispatcher still exists, and only then is the device closed. The close ends here with
// osClosed or, when pending, is left to FinishClose.
void TFxCustomComPort::ClosePort() {
  open_ = false;
  if (openState_ != osOpen) return;
  // Done while the state is osOpen: in another state ApplyTraceState only stores on or off and
  // writes no dump.
  SetTracing(tlDump);
  SetLogging(tlDump);
  openState_ = osClosing;
  NotifyPortClose();
  dispatcher_->SaveTriggers(savedTriggers_);
  restoreTriggersOnOpen_ = true;
  dispatcher_->CloseDevice();
  if (dispatcher_->ClosePending()) {
    // Asked for from inside a handler: the window finishes the close.
    platform::PostMessage(comWindow_, kMsgFinishClose, 0,
                          static_cast<platform::LPARAM>(dispatcher_->Handle()) << 16);
    // Gives the message just posted a chance to run at once. The port may still be closing on
    // return, so callers cannot count on osClosed.
    PumpOneMessage();
    return;
  }
  SetupComWindow(false);
  dispatcher_.reset();
  openState_ = osClosed;
}

// Second half of a pending close, run from the port window. Repeated or late messages fall out at
// the first check. While dispatcher threads still run it posts the message again, so the wait goes
// through the queue instead of blocking here.
void TFxCustomComPort::FinishClose() {
  if (!dispatcher_ || openState_ != osClosing) return;
  if (dispatcher_->RunningThreads() > 0) {
    platform::PostMessage(comWindow_, kMsgFinishClose, 0, static_cast<platform::LPARAM>(dispatcher_->Handle()) << 16);
    return;
  }
  SetupComWindow(false);
  dispatcher_.reset();
  openState_ = osClosed;
  if (reopenRequested_) {
    reopenRequested_ = false;
    OpenPort();
  }
}

// Tells users newest first, by callback or window message, and raises the port's own event last.
// NotifyPortClose keeps the same order.
void TFxCustomComPort::NotifyPortOpen() {
  for (auto it = users_.rbegin(); it != users_.rend(); ++it) {
    if (it->callback)
      it->callback(this, true);
    else
      platform::SendMessage(it->window, kMsgPortOpened, 0, 0);
  }
  if (onPortOpened_) onPortOpened_(this);
}

void TFxCustomComPort::NotifyPortClose() {
  for (auto it = users_.rbegin(); it != users_.rend(); ++it) {
    if (it->callback)
      it->callback(this, false);
    else
      platform::SendMessage(it->window, kMsgPortClosing, 0, 0);
  }
  if (onPortClosed_) onPortClosed_(this);
}

void TFxCustomComPort::RegisterUser(platform::HWND window) {
  PortUser u;
  u.window = window;
  users_.push_back(u);
}

// Removes each entry for the window, so one call undoes repeated registrations. Callback entries
// are skipped and leave through DeregisterUserCallback.
void TFxCustomComPort::DeregisterUser(platform::HWND window) {
  users_.erase(std::remove_if(users_.begin(), users_.end(),
                              [window](const PortUser& u) { return !u.callback && u.window == window; }),
               users_.end());
}

int TFxCustomComPort::RegisterUserCallback(TPortCallback callback) {
  PortUser u;
  u.callback = std::move(callback);
  u.id = nextUserId_++;
  users_.push_back(std::move(u));
  return users_.back().id;
}

void TFxCustomComPort::DeregisterUserCallback(int id) {
  users_.erase(std::remove_if(users_.begin(), users_.end(), [id](const PortUser& u) { return u.id == id; }),
               users_.end());
}

// ---------------------------------------------------------------------------
// Operations

TFxBaseDispatcher* TFxCustomComPort::GetDispatcher() {
  // A closed port with autoOpen_ is opened by its first use. The result can still be null, as
  // while loading or with autoOpen_ off; RequiredDispatcher turns that into ecCommNotOpen.
  if (!dispatcher_ && !Loading() && autoOpen_) SetOpen(true);
  return dispatcher_.get();
}

TFxBaseDispatcher* TFxCustomComPort::RequiredDispatcher() {
  TFxBaseDispatcher* d = GetDispatcher();
  if (!d) RaiseFor(ecCommNotOpen);
  return d;
}

// Like WriteString and YieldPort, this does nothing while the port is closing. Otherwise it opens
// a closed port if autoOpen_ allows, and raises for a bad result.
void TFxCustomComPort::FlushInBuffer() {
  if (Closing()) return;
  RaiseFor(RequiredDispatcher()->FlushInput());
}

void TFxCustomComPort::FlushOutBuffer() {
  if (Closing()) return;
  RaiseFor(RequiredDispatcher()->FlushOutput());
}

void TFxCustomComPort::WriteString(const std::string& s) {
  if (Closing()) return;
  RaiseFor(RequiredDispatcher()->WriteText(s));
}

bool TFxCustomComPort::CharAvailable() {
  if (Closing()) return false;
  return RequiredDispatcher()->DataWaiting();
}

// Returns 0 while the port is closing, which looks the same as a received zero byte.
char TFxCustomComPort::ReadChar() {
  if (Closing()) return 0;
  uint8_t b = 0;
  RaiseFor(RequiredDispatcher()->ReadByte(b));
  return static_cast<char>(b);
}

// Uses GetDispatcher rather than RequiredDispatcher, so with no port to log to the text is dropped
// without an error.
void TFxCustomComPort::AddLogText(const std::string& text) {
  if (Closing()) return;
  if (TFxBaseDispatcher* d = GetDispatcher()) d->AddLogText(text);
}

uint16_t TFxCustomComPort::GetLineError() { return openState_ == osOpen ? dispatcher_->TakeLineError() : 0; }

bool TFxCustomComPort::GetLineBreak() { return openState_ == osOpen && dispatcher_->TakeLineBreak(); }

void TFxCustomComPort::YieldPort() {
  if (Closing()) return;
  RaiseFor(RequiredDispatcher()->YieldDevice());
}

void TFxCustomComPort::SetTriggerLength(uint16_t n) {
  triggerLength_ = n;
  if (openState_ == osOpen) dispatcher_->SetAvailLength(n);
}

void TFxCustomComPort::SetThreadPriorityBoost(uint8_t n) {
  threadBoost_ = n;
  if (openState_ == osOpen) dispatcher_->SetThreadBoost(n);
}

// Searches depth-first: a component is tested before its own children, and its children before the
// next component, so the first port met in that order is returned.
TFxCustomComPort* TFxCustomComPort::FindComPort(const TFxComponentOwner* owner) {
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TFxComponentOwner* c = owner->Components(i);
    if (auto* port = dynamic_cast<TFxCustomComPort*>(c)) return port;
    if (TFxCustomComPort* inner = FindComPort(c)) return inner;
  }
  return nullptr;
}

// Copies settings and users into this port, which is closed first and not reopened. The triggers
// of an open source are saved here too, for this port's next OpenPort to restore.
void TFxCustomComPort::Assign(const TFxCustomComPort* source) {
  if (!source || source == this) return;
  if (open_) SetOpen(false);
  users_ = source->users_;
  if (source->openState_ == osOpen && source->dispatcher_) {
    source->dispatcher_->SaveTriggers(savedTriggers_);
    restoreTriggersOnOpen_ = true;
  }
  deviceLayer_ = source->deviceLayer_;
  comNumber_ = source->comNumber_;
  baud_ = source->baud_;
  parity_ = source->parity_;
  dataBits_ = source->dataBits_;
  stopBits_ = source->stopBits_;
  inSize_ = source->inSize_;
  outSize_ = source->outSize_;
  autoOpen_ = source->autoOpen_;
  promptForPort_ = source->promptForPort_;
  rs485Mode_ = source->rs485Mode_;
  threadBoost_ = source->threadBoost_;
  dtr_ = source->dtr_;
  rts_ = source->rts_;
  bufferFull_ = source->bufferFull_;
  bufferResume_ = source->bufferResume_;
  hwFlow_ = source->hwFlow_;
  swFlow_ = source->swFlow_;
  xonChar_ = source->xonChar_;
  xoffChar_ = source->xoffChar_;
  tracing_ = source->tracing_;
  traceSize_ = source->traceSize_;
  traceName_ = source->traceName_;
  traceHex_ = source->traceHex_;
  traceAllHex_ = source->traceAllHex_;
  logging_ = source->logging_;
  logSize_ = source->logSize_;
  logName_ = source->logName_;
  logHex_ = source->logHex_;
  logAllHex_ = source->logAllHex_;
  triggerLength_ = source->triggerLength_;
  SetOnTrigger(source->onTrigger_);
  SetOnTriggerAvail(source->onTriggerAvail_);
  SetOnTriggerData(source->onTriggerData_);
  SetOnTriggerStatus(source->onTriggerStatus_);
  SetOnTriggerTimer(source->onTriggerTimer_);
  onPortOpened_ = source->onPortOpened_;
  onPortClosed_ = source->onPortClosed_;
  tapiMode_ = source->tapiMode_;
  open_ = false;
}

// ---------------------------------------------------------------------------
// Property writes

void TFxCustomComPort::SetDeviceLayer(TDeviceLayer v) {
  // Accepts dlWin32 and nothing else, and only on a closed port; other requests are ignored
  // without an error.
  if (openState_ != osClosed || v != dlWin32 || v == deviceLayer_) return;
  deviceLayer_ = v;
  DeviceLayerChanged();
}

void TFxCustomComPort::SetComNumber(uint16_t v) {
  if (v == comNumber_) return;
  if (openState_ != osOpen) {
    comNumber_ = v;
    return;
  }
  // An open port is closed and reopened on the new number. Triggers and the trace and log states
  // are held in locals, because the dumps in ClosePort leave both states at tlOff.
  std::unique_ptr<TSavedTriggers> saved;
  dispatcher_->SaveTriggers(saved);
  TTraceLogState tracing = tracing_, logging = logging_;
  SetOpen(false);
  comNumber_ = v;
  SetTracing(tracing);
  SetLogging(logging);
  SetOpen(true);
  // Checked because SetOpen may only have noted a request to reopen, when the close is still
  // pending.
  if (dispatcher_ && openState_ == osOpen) dispatcher_->RestoreTriggers(saved);
}

namespace {

// True when a setter has something to do: the value differs, or OpenPort or a buffer-mark setter
// is forcing a write of the same value.
bool LineChange(bool differs, bool force) { return differs || force; }

}  // namespace

void TFxCustomComPort::SetBaud(int32_t v) {
  if (!LineChange(v != baud_, forceApply_)) return;
  baud_ = v;
  if (openState_ == osOpen)
    RaiseFor(dispatcher_->SetLineParams(static_cast<uint32_t>(baud_), static_cast<uint8_t>(parity_),
                                        static_cast<uint8_t>(stopBits_), static_cast<uint8_t>(dataBits_)));
}

void TFxCustomComPort::SetParity(TParity v) {
  if (!LineChange(v != parity_, forceApply_)) return;
  parity_ = v;
  // Only the parity comes from the port; 0, 3 and 9 fill the other places. SetDataBits and
  // SetStopBits use the same fillers, with 5 for the parity.
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetLineParams(0, static_cast<uint8_t>(parity_), 3, 9));
}

void TFxCustomComPort::SetDataBits(uint16_t v) {
  if (!LineChange(v != dataBits_, forceApply_)) return;
  dataBits_ = v;
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetLineParams(0, 5, 3, static_cast<uint8_t>(dataBits_)));
}

void TFxCustomComPort::SetStopBits(uint16_t v) {
  if (!LineChange(v != stopBits_, forceApply_)) return;
  stopBits_ = v;
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetLineParams(0, 5, static_cast<uint8_t>(stopBits_), 9));
}

void TFxCustomComPort::SetInSize(uint16_t v) {
  inSize_ = v;
  if (openState_ == osOpen) dispatcher_->SetupBuffers(inSize_, outSize_);
}

void TFxCustomComPort::SetOutSize(uint16_t v) {
  outSize_ = v;
  if (openState_ == osOpen) dispatcher_->SetupBuffers(inSize_, outSize_);
}

void TFxCustomComPort::SetDTR(bool v) {
  if (!LineChange(v != dtr_, forceApply_)) return;
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetDTRLine(v ? 1 : 0));
  dtr_ = v;
}

void TFxCustomComPort::SetRTS(bool v) {
  if (!LineChange(v != rts_, forceApply_)) return;
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetRTSLine(v ? 1 : 0));
  rts_ = v;
}

// With options chosen, buffer marks that are 0 or out of range get defaults: an inSize_ of 4096
// gives a full mark of 4096 * 9 / 10 = 3686 and a resume mark of 409. Without options the marks
// stay untouched.
void TFxCustomComPort::SetHWFlowOptions(THWFlowOptionSet v) {
  if (!LineChange(!(v == hwFlow_), forceApply_)) return;
  uint32_t bits = v.Bits();
  if (bits != 0) {
    if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = static_cast<uint16_t>(inSize_ * 9 / 10);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = static_cast<uint16_t>(inSize_ / 10);
  }
  if (openState_ == osOpen) RaiseFor(dispatcher_->SetHardwareFlow(bufferFull_, bufferResume_, bits));
  hwFlow_ = v;
  // RS-485 mode and RTS or CTS flow control exclude each other; SetRS485Mode takes these options
  // out from its side.
  if (v.Contains(hwfUseRTS) || v.Contains(hwfRequireCTS)) rs485Mode_ = false;
}

// Works like SetHWFlowOptions with other default marks: 4096 gives 3072 and 1024. Marks already
// filled in for hardware flow are in range and are kept.
void TFxCustomComPort::SetSWFlowOptions(TSWFlowOptions v) {
  if (!LineChange(v != swFlow_, forceApply_)) return;
  uint32_t bits = v == swfBoth ? 3 : v == swfTransmit ? 1 : v == swfReceive ? 2 : 0;
  if (bits != 0) {
    if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = static_cast<uint16_t>(inSize_ * 3 / 4);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = static_cast<uint16_t>(inSize_ / 4);
  }
  if (openState_ == osOpen)
    RaiseFor(bits != 0 ? dispatcher_->SetSoftwareFlow(bufferFull_, bufferResume_, bits)
                       : dispatcher_->ClearSoftwareFlow());
  swFlow_ = v;
}

void TFxCustomComPort::SetXOnChar(char v) {
  if (!LineChange(v != xonChar_, forceApply_)) return;
  xonChar_ = v;
  if (openState_ == osOpen)
    RaiseFor(dispatcher_->SetFlowChars(static_cast<uint8_t>(xonChar_), static_cast<uint8_t>(xoffChar_)));
}

void TFxCustomComPort::SetXOffChar(char v) {
  if (!LineChange(v != xoffChar_, forceApply_)) return;
  xoffChar_ = v;
  if (openState_ == osOpen)
    RaiseFor(dispatcher_->SetFlowChars(static_cast<uint8_t>(xonChar_), static_cast<uint8_t>(xoffChar_)));
}

// A mark above the input buffer size becomes nine tenths of it. Both flow setters are then forced
// to run, so the new mark reaches an open device although the flow options did not change.
void TFxCustomComPort::SetBufferFull(uint16_t v) {
  if (!LineChange(v != bufferFull_, forceApply_)) return;
  bufferFull_ = v > inSize_ ? static_cast<uint16_t>(inSize_ * 9 / 10) : v;
  bool force = forceApply_;
  forceApply_ = true;
  SetHWFlowOptions(hwFlow_);
  SetSWFlowOptions(swFlow_);
  forceApply_ = force;
}

void TFxCustomComPort::SetBufferResume(uint16_t v) {
  if (!LineChange(v != bufferResume_, forceApply_)) return;
  // With bufferFull_ at 3686, a request for 4000 gives 368, while 3000 is taken as it is.
  bufferResume_ = v > bufferFull_ ? static_cast<uint16_t>(bufferFull_ / 10) : v;
  bool force = forceApply_;
  forceApply_ = true;
  SetHWFlowOptions(hwFlow_);
  SetSWFlowOptions(swFlow_);
  forceApply_ = force;
}

void TFxCustomComPort::SetUseMSRShadow(bool) {}  // always True

void TFxCustomComPort::SetUseEventWord(bool v) {
  useEventWord_ = v;
  if (openState_ != osOpen) return;
  if (v)
    dispatcher_->SetOptionBits(4);
  else
    dispatcher_->ClearOptionBits(4);
}

// Turning the mode on also removes RTS and CTS flow control and switches RTS off. Both changes are
// stored, so turning it off later does not bring the earlier settings back.
void TFxCustomComPort::SetRS485Mode(bool v) {
  if (!LineChange(v != rs485Mode_, forceApply_)) return;
  if (openState_ == osOpen) dispatcher_->SetRS485(v);
  rs485Mode_ = v;
  if (v) {
    THWFlowOptionSet hw = hwFlow_;
    hw.Exclude(hwfUseRTS);
    hw.Exclude(hwfRequireCTS);
    SetHWFlowOptions(hw);
    SetRTS(false);
    rs485Mode_ = true;
  }
}

// Trace and log: the same state machine over the trace or the dispatch log.
void TFxCustomComPort::ApplyTraceState(TTraceLogState v, bool log) {
  TTraceLogState& state = log ? logging_ : tracing_;
  if (v == state && !forceApply_) return;
  if (openState_ != osOpen) {
    // With no open line only on and off can be remembered; dump, pause and the rest count as off.
    // OpenPort starts a remembered tlOn.
    state = v == tlOn ? tlOn : tlOff;
    return;
  }
  TFxBaseDispatcher* d = dispatcher_.get();
  const TTraceLogState cur = state;
  const bool running = cur == tlOn || cur == tlPause;
  const std::string& name = log ? logName_ : traceName_;
  const bool hex = log ? logHex_ : traceHex_;
  const bool allHex = log ? logAllHex_ : traceAllHex_;
  switch (v) {
    case tlOff:
      if (!running) return;
      if (log)
        d->AbortLogging();
      else
        d->AbortTracing();
      state = tlOff;
      break;
    case tlOn:
      if (cur == tlPause) {
        if (log)
          d->StartLogging();
        else
          d->StartTracing();
      } else {
        int32_t r = log ? d->InitLogging(logSize_) : d->InitTracing(traceSize_);
        RaiseFor(r);
      }
      state = tlOn;
      break;
    case tlDump:
    case tlAppend: {
      if (!running) return;
      // Set before the file is written, so the state is off even when RaiseFor raises below.
      state = tlOff;
      int32_t r;
      if (log) {
        d->StartLogging();
        r = v == tlDump ? d->DumpDispatchLog(name, hex, allHex) : d->AppendDispatchLog(name, hex, allHex);
      } else {
        d->StartTracing();
        r = v == tlDump ? d->DumpTrace(name, hex, allHex) : d->AppendTrace(name, hex, allHex);
      }
      RaiseFor(r);
      break;
    }
    case tlClear:
      if (!running) return;
      if (log)
        d->ClearLogging();
      else
        d->ClearTracing();
      break;
    case tlPause:
      if (cur != tlOn) return;
      if (log)
        d->StopLogging();
      else
        d->StopTracing();
      state = tlPause;
      break;
  }
}

void TFxCustomComPort::SetTracing(TTraceLogState v) {
  if (Closing()) return;
  ApplyTraceState(v, false);
}

void TFxCustomComPort::SetLogging(TTraceLogState v) {
  if (Closing()) return;
  ApplyTraceState(v, true);
}

void TFxCustomComPort::SetTraceSize(uint32_t v) {
  if (!LineChange(v != traceSize_, forceApply_)) return;
  traceSize_ = std::min(v, kMaxTraceSize);
  if (openState_ == osOpen && (tracing_ == tlOn || tracing_ == tlPause)) {
    TTraceLogState previous = tracing_;
    dispatcher_->AbortTracing();
    // With the state at off, SetTracing(tlOn) goes through InitTracing and so picks up the new
    // size; left at on, it would see no change.
    tracing_ = tlOff;
    SetTracing(previous);
  }
}

void TFxCustomComPort::SetLogSize(uint32_t v) {
  if (!LineChange(v != logSize_, forceApply_)) return;
  logSize_ = std::min(v, kMaxLogSize);
  if (openState_ == osOpen && (logging_ == tlOn || logging_ == tlPause)) {
    TTraceLogState previous = logging_;
    dispatcher_->AbortLogging();
    logging_ = tlOff;
    SetLogging(previous);
  }
}

// ---------------------------------------------------------------------------
// Events

bool TFxCustomComPort::AnyTriggerEvent() const {
  return onTrigger_ || onTriggerAvail_ || onTriggerData_ || onTriggerStatus_ || onTriggerTimer_ ||
         onTriggerLineError_ || onTriggerModemStatus_ || onTriggerOutbuffFree_ || onTriggerOutbuffUsed_ ||
         onTriggerOutSent_;
}

void TFxCustomComPort::UpdateHandlerFlags() {
  // Passes 1 when at least one trigger event is set and 2 when none is. OpenPort repeats the call,
  // because a closed port passes nothing on.
  if (openState_ == osOpen && dispatcher_) dispatcher_->UpdateHandlerFlags(AnyTriggerEvent() ? 1 : 2);
}

// As in the setters that follow, the handler is stored first, because UpdateHandlerFlags looks at
// the stored ones.
void TFxCustomComPort::SetOnTrigger(TTriggerEvent e) {
  onTrigger_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent e) {
  onTriggerAvail_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerData(TTriggerHandleEvent e) {
  onTriggerData_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerStatus(TTriggerHandleEvent e) {
  onTriggerStatus_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerTimer(TTriggerHandleEvent e) {
  onTriggerTimer_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent e) {
  onTriggerLineError_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerModemStatus(TNotifyEvent e) {
  onTriggerModemStatus_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerOutbuffFree(TNotifyEvent e) {
  onTriggerOutbuffFree_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerOutbuffUsed(TNotifyEvent e) {
  onTriggerOutbuffUsed_ = std::move(e);
  UpdateHandlerFlags();
}
void TFxCustomComPort::SetOnTriggerOutSent(TNotifyEvent e) {
  onTriggerOutSent_ = std::move(e);
  UpdateHandlerFlags();
}

// Runs ahead of the specific event for each trigger message. An event without a handler is
// skipped.
void TFxCustomComPort::DoTrigger(uint16_t msg, uint16_t triggerHandle, uint16_t data) {
  if (onTrigger_) onTrigger_(this, msg, triggerHandle, data);
}
void TFxCustomComPort::DoTriggerAvail(uint16_t count) {
  if (onTriggerAvail_) onTriggerAvail_(this, count);
}
void TFxCustomComPort::DoTriggerData(uint16_t triggerHandle) {
  if (onTriggerData_) onTriggerData_(this, triggerHandle);
}
void TFxCustomComPort::DoTriggerStatus(uint16_t triggerHandle) {
  if (onTriggerStatus_) onTriggerStatus_(this, triggerHandle);
}
void TFxCustomComPort::DoTriggerTimer(uint16_t triggerHandle) {
  if (onTriggerTimer_) onTriggerTimer_(this, triggerHandle);
}
void TFxCustomComPort::DoTriggerLineError(uint16_t error, bool lineBreak) {
  if (onTriggerLineError_) onTriggerLineError_(this, error, lineBreak);
}
void TFxCustomComPort::DoTriggerModemStatus() {
  if (onTriggerModemStatus_) onTriggerModemStatus_(this);
}
void TFxCustomComPort::DoTriggerOutbuffFree() {
  if (onTriggerOutbuffFree_) onTriggerOutbuffFree_(this);
}
void TFxCustomComPort::DoTriggerOutbuffUsed() {
  if (onTriggerOutbuffUsed_) onTriggerOutbuffUsed_(this);
}
void TFxCustomComPort::DoTriggerOutSent() {
  if (onTriggerOutSent_) onTriggerOutSent_(this);
}
// Kept apart from the trigger events: its handler has no say in AnyTriggerEvent.
void TFxCustomComPort::DoWaitChar(char c) {
  if (onWaitChar_) onWaitChar_(this, c);
}

}  // namespace ov::faxengine
