// The fax components: the session record, the hidden window of the session
// messages, and the properties kept in the record.
//
// What holds: a component's window and record live from its construction to
// its destruction; every session message is handled on the window's thread;
// a session still running when the component goes is taken off its port,
// and a machine call under way has returned, before the record or anything
// it holds is freed (afEndCalls); a temporary joined file lives in a private
// folder of its own and is removed at the finish of the transmission that
// used it (or when the join fails).

#include "faxengine/components/fax_components.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "faxengine/components/fax_history_log.h"
#include "faxengine/components/fax_status_link.h"
#include "faxengine/base/fx_application.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/base/fx_utils.h"
#include "faxengine/image/ovx_file.h"
#include "platform/format.h"
#include "platform/paths.h"

namespace ov::faxengine {
namespace {

// Serves two purposes: ApplyFaxPortSettings gives both port buffers this size, and CheckPort
// refuses a port whose output buffer is smaller. Raising it raises the minimum for a port whose
// size was changed after it was linked.
constexpr uint16_t kFaxBufferSize = 8192;
constexpr int32_t kFaxPortBaud = 19200;

// Only the message lookup gets the code narrowed to 16 bits; the exception itself carries the full
// value. Callers pass an errno value or the value of a system_error.
[[noreturn]] void RaiseInOutError(int error) {
  throw EInOutError(ErrorMessageLookup(static_cast<int16_t>(error)), error);
}

// The first component of `owner` (depth-first) of type T that `take` accepts.
template <class T, class Pred>
T* FindComponent(const TFxComponentOwner* owner, Pred take) {
  // A null owner simply finds nothing, so a component built without an owner starts with no status
  // window and no log.
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TFxComponentOwner* c = owner->Components(i);
    // A component is tested before its own children, and its children before its next sibling.
    // With A (holding A1) and B, the order is A, A1, B, and the first one accepted ends the
    // search.
    if (auto* t = dynamic_cast<T*>(c); t && take(t)) return t;
    if (T* inner = FindComponent<T>(c, take)) return inner;
  }
  return nullptr;
}

// For an exception the component drops: a line in the dispatch log of its
// port when the port is open (a closed one is not opened for it).
void LogIgnoredException(TFxCustomComPort* port, const std::string& where) {
  // Must be called from inside a catch block, because the text comes from
  // std::current_exception(). With no port, or a closed one, the exception leaves no trace.
  if (port && port->OpenState() != osClosed)
    port->GetDispatcher()->LogIgnoredException(where, std::current_exception());
}

// "noname.ovx" in the folder, or noname0001.ovx and on when that exists, so
// that a fax never overwrites the one before it.
std::string NoNameIn(const std::string& dir) {
  // `dir` is put in front as it stands, so it must end in a separator or be empty;
  // SetDestinationDir sees to that. With noname.ovx and noname0001.ovx present, the loop tests n =
  // 1, then n = 2, and returns noname0002.ovx.
  std::string name = dir + TFxCustomReceiveFax::kNoName;
  for (int n = 1; ZFileExists(name); ++n) name = dir + platform::Format("noname%.4d.ovx", {n});
  return name;
}

void SetFlag(uint32_t& flags, uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }

}  // namespace

TFaxClassSet FaxClassSetOf(const TFaxClassSupport& classes) {
  TFaxClassSet set;
  if (classes.Class1) set.Include(fcClass1);
  if (classes.Class2) set.Include(fcClass2);
  if (classes.Class2_0) set.Include(fcClass2_0);
  if (classes.Class2_1) set.Include(fcClass2_1);
  return set;
}

// ---------------------------------------------------------------------------
// The common part

TFxCustomAbstractFax::TFxCustomAbstractFax(TFxComponentOwner* owner) : owner_(owner) {
  // Joining comes before the searches below, and LeaveOwner in the destructor is its counterpart.
  // The derived constructors call SetUpSession only later, so no record exists yet and nothing
  // here may use Data() or ClassData().
  JoinOwner(owner_, this);
  comPort_ = TFxCustomComPort::FindComPort(owner_);
  if (comPort_) ApplyFaxPortSettings(comPort_);
  // Only a display that serves no other fax component is taken, so two components of one owner
  // don't share it by accident. The same test guards the log below and the late links in
  // ComponentInserted.
  statusDisplay_ = FindComponent<TFxAbstractFaxStatus>(owner_, [](auto* d) { return d->Fax() == nullptr; });
  if (statusDisplay_) statusDisplay_->SetFax(this);
  faxLog_ = FindComponent<TFxFaxLog>(owner_, [](auto* l) { return l->Fax() == nullptr; });
  if (faxLog_) faxLog_->SetFax(this);
  fakeProperty_ = false;
}

TFxCustomAbstractFax::~TFxCustomAbstractFax() {
  // The derived destructor has already made this call; it counts here when a derived constructor
  // throws, since then only this destructor runs. The window, if it was made, is then still open
  // and is destroyed here.
  ReleaseSession();
  // A window or log linked by hand may belong to another owner.
  if (statusDisplay_) statusDisplay_->ComponentRemoved(this);
  // The display and the log hold a pointer back to this component, set through SetFax. They are
  // told here that it goes, so that they don't keep using it.
  if (faxLog_) faxLog_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
}

// Called once, from the derived constructor. The window is made before the record is initialised
// because the record's init call takes the window handle from FaxWindow().
void TFxCustomAbstractFax::SetUpSession(TFaxMode mode, std::unique_ptr<TFaxRecord> record, TFaxPrepareStep prepare,
                                        TFaxStateMachine machine) {
  window_ = platform::CreateMessageWindow(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) -> platform::LRESULT {
        try {
          // FaxMessage is virtual, so the questions of the send and receive components arrive
          // through this one window too. The lambda keeps `this`, so the component must stay at
          // its address as long as the window exists.
          return FaxMessage(msg, wParam, lParam);
        } catch (...) {
          // The main thread reports an event handler's failure; on a worker
          // that owns the component the dispatch log keeps it.
          if (IsMainThread())
            HandleApplicationException(std::current_exception());
          else
            LogIgnoredException(comPort_, "a fax event");
          // An event that throws answers 0. For FXW_FAXACCEPT that is the answer for a declined
          // call, and for FXW_FAXNEXTFILE it is the answer for no further fax.
          return 0;
        }
      });
  if (!window_) Raise(ecInternal);
  mode_ = mode;
  record_ = std::move(record);
  prepare_ = prepare;
  machine_ = machine;
}

void TFxCustomAbstractFax::ReleaseSession() {
  // The window goes first: nothing the machine still reports reaches the
  // events of a component that is being destroyed.
  if (window_) platform::DestroyMessageWindow(window_);
  // Clearing the handle makes a second call harmless: the derived destructor calls this first and
  // the base destructor calls it again.
  window_ = 0;
  StopSession();
}

void TFxCustomAbstractFax::StopSession() {
  // record_ is still null when SetUpSession failed to make the window, and a record without
  // session data has nothing to stop. The destructor can therefore run after a construction that
  // broke off early.
  if (!record_ || !record_->aPData) return;
  if (Data().aInProgress) {
    try {
      CancelFax();
    } catch (...) {
      // A destructor cannot raise; the machine is stopped below either way.
      LogIgnoredException(comPort_, "cancelling a destroyed fax");
    }
  }
  // A machine call under way finishes first, and a machine that still waits
  // for the modem after the cancel is taken off the port.
  afEndCalls(Record());
  SetFaxPort(Record(), nullptr);
}

// The constructors pass the result of their init calls straight in and go on afterwards, so a
// success code must return normally. CheckPort relies on the opposite for error codes: the
// statements after each Raise assume that the test has passed.
void TFxCustomAbstractFax::Raise(int32_t code) const { RaiseForErrorCode(this, code); }

void TFxCustomAbstractFax::PortLog(const std::string& text) {
  if (comPort_ && comPort_->Logging() == tlOn) comPort_->AddLogText(text);
}

// Runs each time a port is linked and overwrites the caller's line settings. Settings changed on
// the port after linking stay, since a session start checks only the output buffer and doesn't
// apply these again.
void TFxCustomAbstractFax::ApplyFaxPortSettings(TFxCustomComPort* port) {
  port->SetDataBits(8);
  port->SetStopBits(1);
  port->SetParity(pNone);
  port->SetBaud(kFaxPortBaud);
  port->SetInSize(kFaxBufferSize);
  port->SetOutSize(kFaxBufferSize);
  port->SetHWFlowOptions({hwfUseRTS, hwfRequireCTS});
}

void TFxCustomAbstractFax::CheckPort() {
  if (!comPort_) Raise(ecPortNotAssigned);
  // Tested before GetDispatcher, which can open the port, so a network port is refused without
  // being opened.
  if (comPort_->DeviceLayer() == dlWinsock) Raise(ecCannotUseWithWinSock);
  TFxBaseDispatcher* dispatcher = comPort_->GetDispatcher();
  if (!dispatcher) Raise(ecCommNotOpen);
  // From here on the record points at the dispatcher. It stays there after the session as well,
  // which is why SetInitBaud looks the port up afresh instead of using the stored pointer.
  SetFaxPort(Record(), dispatcher);
  if (comPort_->OutSize() < kFaxBufferSize) Raise(ecOutputBufferTooSmall);
}

// ---- Links ------------------------------------------------------------------

void TFxCustomAbstractFax::SetComPort(TFxCustomComPort* port) {
  comPort_ = port;
  // While the component is loading, the port is only linked and its settings are left alone.
  if (port && !Loading()) ApplyFaxPortSettings(port);
}

void TFxCustomAbstractFax::SetStatusDisplay(TFxAbstractFaxStatus* display) {
  statusDisplay_ = display;
  if (display) display->SetFax(this);
}

void TFxCustomAbstractFax::SetFaxLog(TFxFaxLog* log) {
  faxLog_ = log;
  if (log) log->SetFax(this);
}

void TFxCustomAbstractFax::ComponentInserted(TFxComponentOwner* component) {
  if (auto* port = dynamic_cast<TFxCustomComPort*>(component)) {
    if (!comPort_) SetComPort(port);
  } else if (auto* display = dynamic_cast<TFxAbstractFaxStatus*>(component)) {
    // A display that already serves another fax component is left with it, even when this
    // component has none.
    if (!statusDisplay_ && !display->Fax()) SetStatusDisplay(display);
  } else if (auto* log = dynamic_cast<TFxFaxLog*>(component)) {
    if (!faxLog_ && !log->Fax()) SetFaxLog(log);
  }
}

void TFxCustomAbstractFax::ComponentRemoved(TFxComponentOwner* component) {
  if (component == nullptr) return;
  if (component == comPort_) {
    // Must come before comPort_ is cleared: CancelFax gets the dispatcher through comPort_, and
    // without it the machine would not be told of the cancel.
    StopSession();
    comPort_ = nullptr;
  }
  if (component == statusDisplay_) statusDisplay_ = nullptr;
  if (component == faxLog_) faxLog_ = nullptr;
}

void TFxCustomAbstractFax::Loaded() {
  if (!fakeProperty_) {
    SetStatusInterval(1);
    fakeProperty_ = true;
  }
}

// ---- Properties in the record -----------------------------------------------

int32_t TFxCustomAbstractFax::InitBaud() const { return ClassData().cInitBaud; }
void TFxCustomAbstractFax::SetInitBaud(int32_t baud) {
  // Between sessions the dispatcher of an earlier CheckPort may be gone: the
  // line is switched only on the port as it is open now.
  if (!Data().aInProgress)
    SetFaxPort(Record(), comPort_ && comPort_->OpenState() == osOpen ? comPort_->GetDispatcher() : nullptr);
  // SetFaxPort has to come first, because this call works on the port held in the record. During a
  // session the record's port is left as it is.
  SetInitBaudRate(Record(), baud, ClassData().cNormalBaud, true);
}
int32_t TFxCustomAbstractFax::NormalBaud() const { return ClassData().cNormalBaud; }
void TFxCustomAbstractFax::SetNormalBaud(int32_t baud) { ClassData().cNormalBaud = baud; }
TFaxClass TFxCustomAbstractFax::FaxClass() const { return Data().aFaxClass; }
void TFxCustomAbstractFax::SetFaxClass(TFaxClass faxClass) { Data().aFaxClass = faxClass; }
bool TFxCustomAbstractFax::ResetModem() const { return ClassData().cResetModem; }
void TFxCustomAbstractFax::SetResetModem(bool on) { ClassData().cResetModem = on; }
std::string TFxCustomAbstractFax::ResetCmd() const { return ClassData().cResetCmd; }
// Longer text is cut without notice, here at 255 characters and in SetStationID at
// kStationIDLength. Reading the property back shows what was kept.
void TFxCustomAbstractFax::SetResetCmd(const std::string& command) { ClassData().cResetCmd = command.substr(0, 255); }
std::string TFxCustomAbstractFax::ModemInit() const { return ClassData().cModemInit; }
void TFxCustomAbstractFax::SetModemInit(const std::string& command) { StoreModemInit(ClassData(), command); }
std::string TFxCustomAbstractFax::StationID() const { return Data().aStationID; }
void TFxCustomAbstractFax::SetStationID(const std::string& id) { Data().aStationID = id.substr(0, kStationIDLength); }

bool TFxCustomAbstractFax::AbortNoConnect() const { return (Data().aFlags & afAbortNoConnect) != 0; }
bool TFxCustomAbstractFax::ExitOnError() const { return (Data().aFlags & afExitOnError) != 0; }
bool TFxCustomAbstractFax::SoftwareFlow() const { return (Data().aFlags & afSoftwareFlow) != 0; }
void TFxCustomAbstractFax::SetAbortNoConnect(bool on) { SetFlag(Data().aFlags, afAbortNoConnect, on); }
void TFxCustomAbstractFax::SetExitOnError(bool on) { SetFlag(Data().aFlags, afExitOnError, on); }
void TFxCustomAbstractFax::SetSoftwareFlow(bool on) { SetFlag(Data().aFlags, afSoftwareFlow, on); }

uint16_t TFxCustomAbstractFax::StatusInterval() const { return static_cast<uint16_t>(Data().aStatusSecs); }
void TFxCustomAbstractFax::SetStatusInterval(uint16_t secs) { Data().aStatusSecs = secs; }
uint16_t TFxCustomAbstractFax::DesiredBPS() const { return static_cast<uint16_t>(ClassData().cMaxFaxBPS); }
void TFxCustomAbstractFax::SetDesiredBPS(uint16_t bps) { ClassData().cMaxFaxBPS = bps; }
// The setting is kept as the character '1' or '0', not as a bool. Anything other than '1' reads as
// off.
bool TFxCustomAbstractFax::DesiredECM() const { return ClassData().cCheckCar == '1'; }
void TFxCustomAbstractFax::SetDesiredECM(bool on) { ClassData().cCheckCar = on ? '1' : '0'; }
std::string TFxCustomAbstractFax::FaxFileExt() const { return Data().aFaxFileExt; }
void TFxCustomAbstractFax::SetFaxFileExt(const std::string& ext) { Data().aFaxFileExt = ext.substr(0, 255); }

std::string TFxCustomAbstractFax::CIDName() const { return ClassData().cCIDName; }
std::string TFxCustomAbstractFax::CIDNumber() const { return ClassData().cCIDNumber; }
std::string TFxCustomAbstractFax::RingCIDValue() const { return ClassData().cRingCIDValue; }
void TFxCustomAbstractFax::SetCallerIDInit(const std::string& command) { ClassData().cCallerIDInit = command; }
void TFxCustomAbstractFax::SetUseCallerID(bool on) { ClassData().cUseCallerID = on; }
void TFxCustomAbstractFax::SetUseDistinctiveRing(bool on) { ClassData().cUseDistinctiveRing = on; }
void TFxCustomAbstractFax::SetDistinctiveRingCheck(bool on) { ClassData().cDistinctiveRingCheck = on; }
void TFxCustomAbstractFax::SetDRModemInit(const std::string& command) { ClassData().cDRModemInit = command; }
void TFxCustomAbstractFax::SetDRDronValue(const std::string& value) { ClassData().cDRDronValue = value; }

std::string TFxCustomAbstractFax::RemoteID() const { return Data().aRemoteID.substr(0, kStationIDLength); }
uint16_t TFxCustomAbstractFax::FaxProgress() const { return static_cast<uint16_t>(Data().aFaxProgress & 0xFFFF); }
int32_t TFxCustomAbstractFax::FaxError() const { return Data().aFaxError; }
uint16_t TFxCustomAbstractFax::SessionBPS() const { return static_cast<uint16_t>(ClassData().cSessionBPS); }
bool TFxCustomAbstractFax::SessionResolution() const { return ClassData().cSessionRes; }
int32_t TFxCustomAbstractFax::HangupCode() const { return ClassData().cHangupCode; }
bool TFxCustomAbstractFax::InProgress() const { return Data().aInProgress; }

int32_t TFxCustomAbstractFax::TotalPages() const {
  // The cast below is valid only for a send record, so the mode test protects it as well as giving
  // 0 for receiving.
  if (mode_ != fmSend) return 0;
  return static_cast<const TSendFaxRecord&>(Record()).fFaxFile.PageCount();
}

// The cover counts as page 0, so the pages of the fax file keep their own numbers whether or not a
// cover is sent.
int32_t TFxCustomAbstractFax::CurrentPage() const { return Data().aSendingCover ? 0 : Data().aCurrPage; }

int32_t TFxCustomAbstractFax::BytesTransferred() const {
  const TFaxSessionData& d = Data();
  if (mode_ != fmSend) return d.aDataCount;
  // The session's dispatcher exists only while the session runs.
  int32_t waiting = d.aInProgress && d.aPort ? static_cast<int32_t>(d.aPort->OutputUsed()) : 0;
  if (waiting == 1) waiting = 0;
  return std::max(0, d.aDataCount - waiting);
}

TFaxClassSet TFxCustomAbstractFax::SupportedFaxClasses() {
  // Asking the modem would disturb the running session, so the answer of the last query is
  // returned. It is an empty set when the modem was never asked.
  if (Data().aInProgress) return supportedClasses_;
  CheckPort();
  TFaxClassSupport classes;
  // A failed detection clears whatever was filled in so far. The caller gets an empty set and no
  // exception, and that empty set also replaces the remembered one.
  if (!DetectFaxClasses(Record(), classes)) classes = {};
  supportedClasses_ = FaxClassSetOf(classes);
  return supportedClasses_;
}

// ---- Sessions and their messages --------------------------------------------

void TFxCustomAbstractFax::CancelFax() {
  if (machine_ && record_ && Data().aInProgress) {
    TFxBaseDispatcher* dispatcher = nullptr;
    try {
      // Fetching the dispatcher can try to open a closed port and throw. That must not stop the
      // cancel, because busy_ still has to be cleared at the end.
      dispatcher = comPort_ ? comPort_->GetDispatcher() : nullptr;
    } catch (...) {
      dispatcher = nullptr;  // a port that cannot open runs no machine to cancel
    }
    if (dispatcher) {
      try {
        // The machine gets the port handle in the high word and 0 in the low word: handle 3
        // becomes 0x00030000. The cast to unsigned before the shift keeps a handle of 0x8000 or
        // more from overflowing a signed int.
        const auto data = static_cast<platform::LPARAM>(static_cast<uint32_t>(dispatcher->Handle() & 0xFFFF) << 16);
        afCallStateMachine(Record(), FXW_FAXCANCEL, 0, data);
      } catch (...) {
        // The cancel goes on (the component is no longer busy); the machine's
        // failure is left in the dispatch log.
        dispatcher->LogIgnoredException("the fax cancel", std::current_exception());
      }
    }
  }
  // Cleared even when no session was running or the machine call failed, so StartTransmit is then
  // held back only by aInProgress.
  busy_ = false;
}

platform::LRESULT TFxCustomAbstractFax::FaxMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
  switch (msg) {
    // wParam 1 marks the first report of a session and 2 the last; with any other value both flags
    // are false.
    case FXW_FAXSTATUS: DoFaxStatus(wParam == 1, wParam == 2); return 0;
    case FXW_FAXLOG: DoFaxLog(static_cast<TFaxLogCode>(wParam)); return 0;
    case FXW_FAXERROR: DoFaxError(FaxCodeOfWParam(wParam)); return 0;
    case FXW_FAXFINISH: DoFaxFinish(FaxCodeOfWParam(wParam)); return 0;
    // Answers the system's question whether the user session may end with yes; a running fax
    // doesn't hold up a shutdown.
    case platform::WM_QUERYENDSESSION: return 1;
    default: return 0;
  }
}

void TFxCustomAbstractFax::DoFaxStatus(bool first, bool last) {
  if (statusDisplay_) statusDisplay_->UpdateDisplay(first, last);
  if (onFaxStatus_) onFaxStatus_(this, first, last);
}

void TFxCustomAbstractFax::DoFaxLog(TFaxLogCode logCode) {
  // The linked log is written first, then the event, and only then is the file name cleared for
  // the end of a received fax. Both can therefore still read FaxFile(), and the next fax starts
  // without the old name.
  if (faxLog_) faxLog_->UpdateLog(logCode);
  if (onFaxLog_) onFaxLog_(this, logCode);
  if (logCode == lfaxReceiveOk || logCode == lfaxReceiveSkip || logCode == lfaxReceiveFail) SetFaxFile("");
}

void TFxCustomAbstractFax::DoFaxError(int32_t errorCode) {
  if (onFaxError_) onFaxError_(this, errorCode);
}

void TFxCustomAbstractFax::DoFaxFinish(int32_t errorCode) {
  // Cleared before the event, so a finish handler sees the component as no longer busy.
  busy_ = false;
  if (onFaxFinish_) onFaxFinish_(this, errorCode);
}

// ---------------------------------------------------------------------------
// Sending

TFxCustomSendFax::TFxCustomSendFax(TFxComponentOwner* owner) : TFxAbstractFax(owner) {
  auto record = std::make_unique<TSendFaxRecord>();
  TSendFaxRecord* fp = record.get();
  SetUpSession(fmSend, std::move(record), fPrepareFaxTransmit, SendStateMachine);
  // The setters below write into the record's data, so they can only follow this call. When it
  // raises, the derived destructor doesn't run and the base destructor takes the window down.
  Raise(InitSendFaxRecord(*fp, "", nullptr, FaxWindow()));
  sentOnce_ = false;
  SetAbortNoConnect(false);
  SetExitOnError(false);
  SetSoftwareFlow(false);
  SetBlindDial(false);
  SetDetectBusy(true);
  SetToneDial(true);
  SetDialWait(60);
  SetDialAttempts(3);
  SetDialRetryWait(60);
  SetMaxSendCount(kDefaultMaxSendCount);
  SetBufferMinimum(kDefaultBufferMinimum);
  SetSafeMode(true);
}

TFxCustomSendFax::~TFxCustomSendFax() {
  // The session must have ended before the rest: until then the machine may still be reading the
  // joined file and the record.
  ReleaseSession();
  DeleteJoinedFile();
  FreeSendFaxRecord(SendRecord());
}

std::string TFxCustomSendFax::GetFaxFile() const { return faxFileList_.empty() ? std::string() : faxFileList_[0]; }

void TFxCustomSendFax::SetFaxFile(const std::string& name) {
  // Replaces the whole list, so files set through SetFaxFileList are lost. An empty name leaves a
  // list with one empty entry, not an empty list; GetFaxFile returns an empty string for both.
  faxFileList_.clear();
  faxFileList_.push_back(name.substr(0, 255));
}

bool TFxCustomSendFax::EnhTextEnabled() const { return ClassData().cHeaderWinFont; }
void TFxCustomSendFax::SetEnhTextEnabled(bool on) { ClassData().cHeaderWinFont = on; }
TFxFont TFxCustomSendFax::EnhHeaderFont() const { return SendRecord().cHeaderFont; }
void TFxCustomSendFax::SetEnhHeaderFont(const TFxFont& font) { SendRecord().cHeaderFont = font; }
bool TFxCustomSendFax::BlindDial() const { return ClassData().cBlindDial; }
// The namespace is needed because the member of the same name hides the free function that takes
// the class data.
void TFxCustomSendFax::SetBlindDial(bool on) { ov::faxengine::SetBlindDial(ClassData(), on); }
bool TFxCustomSendFax::DetectBusy() const { return ClassData().cDetectBusy; }
void TFxCustomSendFax::SetDetectBusy(bool on) { ov::faxengine::SetDetectBusy(ClassData(), on); }
bool TFxCustomSendFax::ToneDial() const { return ClassData().cToneDial; }
void TFxCustomSendFax::SetToneDial(bool on) { ov::faxengine::SetToneDial(ClassData(), on); }
std::string TFxCustomSendFax::DialPrefix() const { return ClassData().cDialPrefix; }
void TFxCustomSendFax::SetDialPrefix(const std::string& prefix) { StoreDialPrefix(ClassData(), prefix); }
uint16_t TFxCustomSendFax::DialWait() const { return static_cast<uint16_t>(TicksToSecs(ClassData().cDialWait)); }
// The record keeps waiting times in ticks while the property speaks in seconds, so both directions
// convert. SetDialRetryWait does the same.
void TFxCustomSendFax::SetDialWait(uint16_t secs) { ClassData().cDialWait = SecsToTicks(secs); }
uint16_t TFxCustomSendFax::DialAttempts() const { return static_cast<uint16_t>(Data().aDialAttempts); }
void TFxCustomSendFax::SetDialAttempts(uint16_t attempts) { Data().aDialAttempts = attempts; }
uint16_t TFxCustomSendFax::DialRetryWait() const { return static_cast<uint16_t>(TicksToSecs(Data().aDialRetryWait)); }
void TFxCustomSendFax::SetDialRetryWait(uint16_t secs) { Data().aDialRetryWait = SecsToTicks(secs); }
uint16_t TFxCustomSendFax::MaxSendCount() const { return SendRecord().MaxSendCount; }
void TFxCustomSendFax::SetMaxSendCount(uint16_t count) { SendRecord().MaxSendCount = count; }
uint16_t TFxCustomSendFax::BufferMinimum() const { return SendRecord().BufferMinimum; }
void TFxCustomSendFax::SetBufferMinimum(uint16_t bytes) { SendRecord().BufferMinimum = bytes; }
std::string TFxCustomSendFax::HeaderLine() const { return SendRecord().HeaderLine; }
void TFxCustomSendFax::SetHeaderLine(const std::string& line) { SendRecord().HeaderLine = line.substr(0, 255); }
bool TFxCustomSendFax::SafeMode() const { return SendRecord().SafeMode; }
void TFxCustomSendFax::SetSafeMode(bool on) { SendRecord().SafeMode = on; }
int32_t TFxCustomSendFax::DialAttempt() const { return Data().aDialAttempt + 1; }
std::string TFxCustomSendFax::HeaderSender() const { return Data().aHeaderSender; }
void TFxCustomSendFax::SetHeaderSender(const std::string& text) { Data().aHeaderSender = text.substr(0, 255); }
std::string TFxCustomSendFax::HeaderRecipient() const { return Data().aHeaderRecipient; }
void TFxCustomSendFax::SetHeaderRecipient(const std::string& text) { Data().aHeaderRecipient = text.substr(0, 255); }
std::string TFxCustomSendFax::HeaderTitle() const { return Data().aHeaderTitle; }
void TFxCustomSendFax::SetHeaderTitle(const std::string& text) { Data().aHeaderTitle = text.substr(0, 255); }
bool TFxCustomSendFax::SendMPS() const { return SendRecord().SendMPS; }
void TFxCustomSendFax::SetSendMPS(bool on) { SendRecord().SendMPS = on; }

void TFxCustomSendFax::JoinFaxFiles(const std::string& target) {
  // Made (not truncated) first, so that a target that cannot be written is
  // never deleted below.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) RaiseInOutError(errno);
  ::close(fd);
  // Negative results are errors. The half-written target is removed before Raise throws, so a
  // caller never finds an incomplete fax under that name.
  const int32_t rc = JoinOvxFiles(faxFileList_, target);
  if (rc < 0) {
    ::unlink(target.c_str());
    Raise(rc);
  }
}

void TFxCustomSendFax::DeleteJoinedFile() {
  // An empty name means there is no joined file, so repeated calls do nothing. Otherwise the file
  // goes before its folder, because rmdir removes only an empty directory.
  if (joinedFile_.empty()) return;
  ::unlink(joinedFile_.c_str());
  ::rmdir(PathOfName(joinedFile_).c_str());
  joinedFile_.clear();
}

void TFxCustomSendFax::StartTransmit() {
  PortLog("In procedure StartTransmit");
  // A second start is ignored without an error. busy_ covers this component's own transmission up
  // to its finish message, aInProgress the state of the session record.
  if (busy_ || Data().aInProgress) return;
  CheckPort();
  // An OnFaxNext handler chooses each fax itself, so joining is only for a plain list. With A.OVX
  // and B.OVX and no handler, one joined fax goes out; with a single file the list entry is sent
  // directly.
  if (faxFileList_.size() >= 2 && !onFaxNext_) {
    // Removes a join left from an earlier transmission before its name is overwritten; after that
    // its file and folder could no longer be found.
    DeleteJoinedFile();
    std::string name;
    try {
      name = platform::MakePrivateTempFile("~AP", ".OVX");
    } catch (const std::system_error& e) {
      RaiseInOutError(e.code().value());
    }
    // Stored before the join starts, so that the catch below can remove the private folder too.
    // JoinFaxFiles deletes only the file.
    joinedFile_ = name;
    try {
      JoinFaxFiles(joinedFile_);
    } catch (...) {
      DeleteJoinedFile();
      throw;
    }
    Data().aUsingJoinedFile = true;
  } else {
    Data().aUsingJoinedFile = false;
  }
  sentOnce_ = false;
  if (Mode() == fmSend && !busy_) {
    // Set before the start: if a finish is handled during the call, DoFaxFinish clears the flag,
    // and setting it afterwards would leave the component busy for good.
    busy_ = true;
    PortLog("Calling afStartFax (sending)");
    afStartFax(Record(), Prepare(), StateMachine());
  }
}

void TFxCustomSendFax::DoFaxNext(std::string& phoneNumber, std::string& faxFile, std::string& coverFile) {
  if (onFaxNext_) {
    phoneNumber.clear();
    faxFile.clear();
    coverFile.clear();
    onFaxNext_(this, phoneNumber, faxFile, coverFile);
    // The handler's choice is also stored in the properties, so PhoneNumber, FaxFile and CoverFile
    // describe the fax now being sent. SetFaxFile thereby reduces FaxFileList to this one file.
    SetPhoneNumber(phoneNumber);
    SetFaxFile(faxFile);
    SetCoverFile(coverFile);
  } else if (!sentOnce_) {
    phoneNumber = phoneNumber_;
    faxFile = Data().aUsingJoinedFile ? joinedFile_ : FaxFile();
    coverFile = coverFile_;
    sentOnce_ = true;
  } else {
    phoneNumber.clear();
    faxFile.clear();
    coverFile.clear();
  }
}

void TFxCustomSendFax::DoFaxFinish(int32_t errorCode) {
  // The joined file goes before the base class raises OnFaxFinish, so a handler finds JoinedFile()
  // empty.
  if (Data().aUsingJoinedFile) DeleteJoinedFile();
  TFxAbstractFax::DoFaxFinish(errorCode);
}

platform::LRESULT TFxCustomSendFax::FaxMessage(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  if (msg != FXW_FAXNEXTFILE) return TFxAbstractFax::FaxMessage(msg, wParam, lParam);
  std::string number, file, cover;
  DoFaxNext(number, file, cover);
  // An empty phone number is the sign for no more faxes, whatever the file names hold; 0 tells the
  // machine so. With 1 the next fax has already been stored in the record by afSetNextFax.
  if (number.empty()) return 0;
  afSetNextFax(Record(), number, file, cover);
  return 1;
}

// ---------------------------------------------------------------------------
// Receiving

TFxCustomReceiveFax::TFxCustomReceiveFax(TFxComponentOwner* owner) : TFxAbstractFax(owner) {
  auto record = std::make_unique<TReceiveFaxRecord>();
  TReceiveFaxRecord* fp = record.get();
  SetUpSession(fmReceive, std::move(record), fPrepareFaxReceive, ReceiveStateMachine);
  Raise(afInitSessionData(*fp, "", nullptr, FaxWindow()));
  InitClassData(*fp);
  SetAbortNoConnect(false);
  SetExitOnError(false);
  SetSoftwareFlow(false);
  // Written directly, since SetInitBaud would also act on the port that the base constructor may
  // already have linked.
  ClassData().cInitBaud = 0;
  SetNormalBaud(0);
  SetFaxClass(fcDetect);
  SetAnswerOnRing(1);
  SetFaxAndData(false);
  SetOneFax(false);
  SetConstantStatus(false);
  faxNameMode_ = fnCount;
  SetDestinationDir("");
  SetFaxFileExt("OVX");
}

TFxCustomReceiveFax::~TFxCustomReceiveFax() {
  // The machine must be off the record before the class data and session data are freed below.
  ReleaseSession();
  FreeClassData(Record());
  afFreeSessionData(Record());
}

uint16_t TFxCustomReceiveFax::AnswerOnRing() const { return static_cast<uint16_t>(ClassData().cAnswerOnRing); }
void TFxCustomReceiveFax::SetAnswerOnRing(uint16_t rings) { ClassData().cAnswerOnRing = rings; }
bool TFxCustomReceiveFax::FaxAndData() const { return ClassData().cAnswerMode == '1'; }
void TFxCustomReceiveFax::SetFaxAndData(bool on) { ClassData().cAnswerMode = on ? '1' : '0'; }
bool TFxCustomReceiveFax::OneFax() const { return ReceiveRecord().OneFax; }
void TFxCustomReceiveFax::SetOneFax(bool on) { ReceiveRecord().OneFax = on; }
bool TFxCustomReceiveFax::ConstantStatus() const { return ReceiveRecord().ConstantStatus; }
void TFxCustomReceiveFax::SetConstantStatus(bool on) { ReceiveRecord().ConstantStatus = on; }
std::string TFxCustomReceiveFax::DestinationDir() const { return Data().aDestDir; }
void TFxCustomReceiveFax::SetDestinationDir(const std::string& dir) {
  // The folder is cut to 255 characters before the separator is added, so the cut can't remove it.
  // NoNameIn joins folder and file name without adding one.
  Data().aDestDir = AddTrailingBackslash(dir.substr(0, 255));
}

void TFxCustomReceiveFax::StartReceive() {
  if (Data().aInProgress) return;
  CheckPort();
  // Only a modem not yet marked ready sends the machine through its init state. With cModemReady
  // set, StartState keeps the value it has.
  if (Mode() == fmReceive && !ClassData().cModemReady) ReceiveRecord().StartState = rfInit;
  afStartFax(Record(), Prepare(), StateMachine());
}

void TFxCustomReceiveFax::DoFaxAccept(bool& accept) {
  if (onFaxAccept_)
    onFaxAccept_(this, accept);
  else
    accept = true;
}

void TFxCustomReceiveFax::DoFaxName(std::string& name) {
  if (onFaxName_) {
    // The handler receives the current FaxFile in `name`; if it leaves the name alone, that is the
    // name used, and the naming mode is not consulted.
    onFaxName_(this, name);
    return;
  }
  switch (faxNameMode_) {
    case fnCount: name = afNameByCount(Record()); break;
    case fnMonthDay: name = afNameByMonthDay(Record()); break;
    default: name = NoNameIn(Data().aDestDir); break;
  }
}

platform::LRESULT TFxCustomReceiveFax::FaxMessage(platform::UINT msg, platform::WPARAM wParam,
                                                  platform::LPARAM lParam) {
  switch (msg) {
    case FXW_FAXNAME: {
      std::string name = FaxFile();
      DoFaxName(name);
      SetFaxFile(name);
      // Reads the name back through FaxFile() instead of passing `name`, so the machine writes to
      // exactly the name the property shows, after the cut to 255 characters.
      afSetFaxName(Record(), FaxFile());
      return 0;
    }
    case FXW_FAXACCEPT: {
      // Starts as true, so a handler that doesn't touch the flag accepts the call, just as having
      // no handler does.
      bool accept = true;
      DoFaxAccept(accept);
      return accept ? 1 : 0;
    }
    default: return TFxAbstractFax::FaxMessage(msg, wParam, lParam);
  }
}

}  // namespace ov::faxengine
