// The TAPI line device (see tapi_device.h).
//
// Only what can run without the telephony library is here. Line messages,
// call states, answering, the hand-over of a call's comm handle to the port,
// voice and the record of application handles all start in TAPI's line
// callback, which never runs on this platform; so do the status and log
// reports of a call.

#include "faxengine/components/tapi_device.h"

#include <exception>

#include "faxengine/base/fx_application.h"
#include "faxengine/base/fx_errors.h"
#include "platform/paths.h"

namespace ov::faxengine {
namespace {

static_assert(platform::kTapiLoadFail == ecTapiLoadFail);
static_assert(platform::kTapiGetAddrFail == ecTapiGetAddrFail);

// Raises a line function's result: a line error as -TapiErrorCode, the
// loader's own codes as they are.
void CheckTapiError(const TFxBaseComponent* component, int32_t result) {
  if (result == 0) return;
  const bool loader = result == ecTapiLoadFail || result == ecTapiGetAddrFail;
  RaiseForErrorCode(component, loader ? result : -platform::TapiErrorCode(result));
}

// The program file's full path without its extension: the application name
// TAPI is given.
std::string ApplicationName() {
  std::string path = platform::ExecutablePath();
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.erase(dot);
  return path;
}

// The first component of `owner`'s tree (depth first) of type T not yet linked.
template <class T>
T* FirstUnlinked(const TFxComponentOwner* owner) {
  for (int i = 0; owner && i < owner->ComponentCount(); ++i) {
    TFxComponentOwner* c = owner->Components(i);
    if (auto* t = dynamic_cast<T*>(c); t && !t->TapiDevice()) return t;
    if (T* inner = FirstUnlinked<T>(c)) return inner;
  }
  return nullptr;
}

// A port left to choose its TAPI mode is run by the device: no opening of
// its own.
void TakeOverPort(TFxCustomComPort* port) {
  if (!port || port->TapiMode() != tmAuto) return;
  port->SetTapiMode(tmOn);
  port->SetAutoOpen(false);
  port->SetOpen(false);
}

}  // namespace

TFxCustomTapiDevice::TFxCustomTapiDevice(TFxComponentOwner* owner) : owner_(owner) {
  JoinOwner(owner_, this);
  comPort_ = TFxCustomComPort::FindComPort(owner_);
  TakeOverPort(comPort_);
  statusDisplay_ = FirstUnlinked<TFxAbstractTapiStatus>(owner_);
  if (statusDisplay_) statusDisplay_->SetTapiDevice(this);
  tapiLog_ = FirstUnlinked<TFxTapiLog>(owner_);
  if (tapiLog_) tapiLog_->SetTapiDevice(this);
  InitTapi();
  ListDevices();
  window_ = platform::CreateMessageWindow(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) -> platform::LRESULT {
        try {
          return TapiMessage(msg, wParam);
        } catch (...) {
          if (IsMainThread()) HandleApplicationException(std::current_exception());
          return 0;
        }
      });
}

TFxCustomTapiDevice::~TFxCustomTapiDevice() {
  try {
    SetLineOpen(false);
    ShutdownTapi();
  } catch (...) {
    // A destructor cannot raise; the device is gone either way.
  }
  // A window or log linked by hand may belong to another owner.
  if (statusDisplay_) statusDisplay_->ComponentRemoved(this);
  if (tapiLog_) tapiLog_->ComponentRemoved(this);
  LeaveOwner(owner_, this);
  if (window_) platform::DestroyMessageWindow(window_);
}

void TFxCustomTapiDevice::SetSelectedDevice(const std::string& name) {
  selectedDevice_ = name;
  if (enableVoice_) CheckVoiceSupport();
}

void TFxCustomTapiDevice::SetEnableVoice(bool v) {
  if (v && !selectedDevice_.empty()) {
    CheckVoiceSupport();
    return;
  }
  enableVoice_ = v;
}

void TFxCustomTapiDevice::SetFilterUnsupportedDevices(bool v) {
  if (v == filterUnsupportedDevices_) return;
  filterUnsupportedDevices_ = v;
  ListDevices();
}

void TFxCustomTapiDevice::SetStatusDisplay(TFxAbstractTapiStatus* display) {
  statusDisplay_ = display;
  if (display) display->SetTapiDevice(this);
}

void TFxCustomTapiDevice::SetTapiLog(TFxTapiLog* log) {
  tapiLog_ = log;
  if (log) log->SetTapiDevice(this);
}

bool TFxCustomTapiDevice::InitTapi() {
  if (app_ != 0) return true;
  if (initialising_) return false;
  initialising_ = true;
  bool ok = false;
  try {
    uint32_t count = 0;
    platform::HLINEAPP app = 0;
    const int32_t r = platform::TapiLineInitialize(&app, reinterpret_cast<uintptr_t>(this), nullptr,
                                                   ApplicationName(), &count);
    CheckTapiError(this, r);
    app_ = app;
    deviceCount_ = count;
    ok = true;
  } catch (...) {
    // InitTapi answers False for a library that cannot be had; it never raises.
  }
  initialising_ = false;
  return ok;
}

void TFxCustomTapiDevice::ListDevices() {
  InitTapi();
  lineNames_.clear();
  // Without an application TAPI reported no device, so none is listed.
  lineNameCount_ = static_cast<int32_t>(lineNames_.size());
}

void TFxCustomTapiDevice::SetLineOpen(bool open) {
  InitTapi();
  if (open) {
    // No line can be chosen, in a dialog or otherwise, without the library:
    // its failure is the answer.
    if (!platform::LoadTapi()) CheckTapiError(this, ecTapiLoadFail);
  }
  if (open == lineOpenState_) return;
  if (!open) CloseCall();
}

int32_t TFxCustomTapiDevice::GetComNumber() {
  InitTapi();
  const bool wasOpen = lineOpenState_;
  SetLineOpen(true);
  SetLineOpen(wasOpen);
  return 0;
}

bool TFxCustomTapiDevice::ShutdownTapi() { return app_ == 0; }

void TFxCustomTapiDevice::CloseCall() {
  // No line was ever opened: only the state is reset.
  lineOpenState_ = false;
  failureReported_ = false;
}

void TFxCustomTapiDevice::CheckVoiceSupport() {
  // A TAPI application of its own would read the line's media modes; when
  // that fails the line has no voice.
  platform::HLINEAPP app = 0;
  uint32_t count = 0;
  const int32_t r = platform::TapiLineInitialize(&app, 0, nullptr, "", &count);
  if (r == 0) platform::TapiLineShutdown(app);
  enableVoice_ = false;
  RaiseForErrorCode(this, ecTapiVoiceNotSupported);
}

void TFxCustomTapiDevice::Assign(const TFxCustomTapiDevice* source) {
  if (!source || source == this) return;
  lineNames_.clear();
  selectedDevice_ = source->selectedDevice_;
  lineNameCount_ = source->lineNameCount_;
  lineOpenState_ = source->lineOpenState_;
  maxAttempts_ = source->maxAttempts_;
  answerOnRing_ = source->answerOnRing_;
  retryWait_ = source->retryWait_;
  showTapiDevices_ = source->showTapiDevices_;
  comPort_ = source->comPort_;
  SetStatusDisplay(source->statusDisplay_);
  SetTapiLog(source->tapiLog_);
}

void TFxCustomTapiDevice::ComponentInserted(TFxComponentOwner* component) {
  if (auto* port = dynamic_cast<TFxCustomComPort*>(component)) {
    if (!comPort_) comPort_ = port;
    TakeOverPort(comPort_);
  } else if (auto* display = dynamic_cast<TFxAbstractTapiStatus*>(component)) {
    if (!statusDisplay_ && !display->TapiDevice()) SetStatusDisplay(display);
  } else if (auto* log = dynamic_cast<TFxTapiLog*>(component)) {
    if (!tapiLog_ && !log->TapiDevice()) SetTapiLog(log);
  }
}

void TFxCustomTapiDevice::ComponentRemoved(TFxComponentOwner* component) {
  if (component == nullptr) return;
  if (component == comPort_) comPort_ = nullptr;
  if (component == statusDisplay_) statusDisplay_ = nullptr;
  if (component == tapiLog_) tapiLog_ = nullptr;
}

platform::LRESULT TFxCustomTapiDevice::TapiMessage(platform::UINT msg, platform::WPARAM wParam) {
  if (msg == platform::WM_QUERYENDSESSION) return 1;
  if (msg != kMsgTapiNotify) return 0;
  switch (wParam) {
    case kTapiNotifyConnect: FireNotify(onTapiConnect_); break;
    case kTapiNotifyPortOpen: FireNotify(onTapiPortOpen_); break;
    case kTapiNotifyPortClose: FireNotify(onTapiPortClose_); break;
    case kTapiNotifyFail:
      if (!failureReported_) {
        failureReported_ = true;
        FireNotify(onTapiFail_);
      }
      break;
    default: break;
  }
  return 0;
}

void TFxCustomTapiDevice::FireNotify(const TTapiNotifyEvent& event) {
  if (event) event(this);
}

}  // namespace ov::faxengine
