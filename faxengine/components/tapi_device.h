// The TAPI line device: the engine's side of telephony lines.
//
// On this platform the telephony library is absent (platform/tapi.h), and
// the device says so: it holds no TAPI application, lists no lines, and
// opening a line or asking for the COM port behind one raises -13931
// (ETapiLoadFail, "Failed to find/load TAPI.DLL") at once, without a
// selection dialog, since there is no line to choose. Callers that look for
// modems (the modem finder, the support report) get an empty list and go on
// with the serial ports.
//
// What a device still does: it keeps its properties, links the owner's
// serial port (switching a port in TAPI mode tmAuto to tmOn, AutoOpen and
// Open False), the first unlinked call-progress window and TAPI history log,
// follows them as components join and leave the owner (owner_notices.h),
// and its hidden window turns the notification message 32437 with wParam 0
// to 3 into OnTapiConnect, OnTapiPortOpen, OnTapiPortClose and OnTapiFail
// (the last once per failure), on the thread that created the device, which
// must pump messages.
//
// Threads: one thread (the creator's) uses a device; nothing here is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "faxengine/base/fx_base_component.h"
#include "faxengine/components/com_port.h"
#include "faxengine/components/owner_notices.h"
#include "faxengine/components/tapi_log.h"
#include "faxengine/components/tapi_status.h"
#include "platform/messages.h"
#include "platform/tapi.h"

namespace ov::faxengine {

class TFxCustomTapiDevice;

enum TWaveMessage { waPlayOpen, waPlayDone, waPlayClose, waRecordOpen, waDataReady, waRecordClose };

// The device's own notification message; wParam says which event follows.
inline constexpr platform::UINT kMsgTapiNotify = 32437;
inline constexpr platform::WPARAM kTapiNotifyConnect = 0;
inline constexpr platform::WPARAM kTapiNotifyPortOpen = 1;
inline constexpr platform::WPARAM kTapiNotifyPortClose = 2;
inline constexpr platform::WPARAM kTapiNotifyFail = 3;

using TTapiStatusEvent = std::function<void(TFxCustomTapiDevice* cp, bool first, bool last, uint32_t device,
                                            uint32_t message, uint32_t param1, uint32_t param2, uint32_t param3)>;
using TTapiLogEvent = std::function<void(TFxCustomTapiDevice* cp, TTapiLogCode log)>;
using TTapiNotifyEvent = std::function<void(TFxCustomTapiDevice* sender)>;
using TTapiDTMFEvent = std::function<void(TFxCustomTapiDevice* cp, char digit, int32_t errorCode)>;
using TTapiCallerIDEvent = std::function<void(TFxCustomTapiDevice* cp, const std::string& id, const std::string& idName)>;
using TTapiWaveNotifyEvent = std::function<void(TFxCustomTapiDevice* cp, TWaveMessage msg)>;
using TTapiWaveSilenceEvent = std::function<void(TFxCustomTapiDevice* cp, bool& stopRecording, bool& hangup)>;

class TFxCustomTapiDevice : public TFxBaseComponent, public TFxComponentOwner, public TFxComponentNotices {
 public:
  // The defaults; joins `owner`'s components and links the owner's first
  // serial port, first unlinked status window and first unlinked log; then
  // InitTapi, ListDevices and the hidden window.
  explicit TFxCustomTapiDevice(TFxComponentOwner* owner = nullptr);
  ~TFxCustomTapiDevice() override;

  TFxComponentOwner* Owner() const { return owner_; }

  // ---- Properties ------------------------------------------------------------
  // The line to use. Writing it while EnableVoice is True checks the line
  // for voice (CheckVoiceSupport).
  const std::string& SelectedDevice() const { return selectedDevice_; }
  void SetSelectedDevice(const std::string& name);
  TFxCustomComPort* ComPort() const { return comPort_; }
  void SetComPort(TFxCustomComPort* port) { comPort_ = port; }
  // Writing a status window or a log links it back to this device.
  TFxAbstractTapiStatus* StatusDisplay() const { return statusDisplay_; }
  void SetStatusDisplay(TFxAbstractTapiStatus* display);
  TFxTapiLog* TapiLog() const { return tapiLog_; }
  void SetTapiLog(TFxTapiLog* log);
  uint8_t AnswerOnRing() const { return answerOnRing_; }
  void SetAnswerOnRing(uint8_t rings) { answerOnRing_ = rings; }
  uint16_t RetryWait() const { return retryWait_; }
  void SetRetryWait(uint16_t v) { retryWait_ = v; }
  uint16_t MaxAttempts() const { return maxAttempts_; }
  void SetMaxAttempts(uint16_t v) { maxAttempts_ = v; }
  bool ShowTapiDevices() const { return showTapiDevices_; }
  void SetShowTapiDevices(bool v) { showTapiDevices_ = v; }
  bool ShowPorts() const { return showPorts_; }
  void SetShowPorts(bool v) { showPorts_ = v; }
  // Writing True with a SelectedDevice checks the line for voice
  // (CheckVoiceSupport).
  bool EnableVoice() const { return enableVoice_; }
  void SetEnableVoice(bool v);
  // A change lists the lines again.
  bool FilterUnsupportedDevices() const { return filterUnsupportedDevices_; }
  void SetFilterUnsupportedDevices(bool v);

  void SetOnTapiStatus(TTapiStatusEvent e) { onTapiStatus_ = std::move(e); }
  void SetOnTapiLog(TTapiLogEvent e) { onTapiLog_ = std::move(e); }
  void SetOnTapiPortOpen(TTapiNotifyEvent e) { onTapiPortOpen_ = std::move(e); }
  void SetOnTapiPortClose(TTapiNotifyEvent e) { onTapiPortClose_ = std::move(e); }
  void SetOnTapiConnect(TTapiNotifyEvent e) { onTapiConnect_ = std::move(e); }
  void SetOnTapiFail(TTapiNotifyEvent e) { onTapiFail_ = std::move(e); }
  void SetOnTapiDTMF(TTapiDTMFEvent e) { onTapiDTMF_ = std::move(e); }
  void SetOnTapiCallerID(TTapiCallerIDEvent e) { onTapiCallerID_ = std::move(e); }
  void SetOnTapiWaveNotify(TTapiWaveNotifyEvent e) { onTapiWaveNotify_ = std::move(e); }
  void SetOnTapiWaveSilence(TTapiWaveSilenceEvent e) { onTapiWaveSilence_ = std::move(e); }

  // ---- Run-time state --------------------------------------------------------
  // The listed line names and their count (ListDevices).
  const std::vector<std::string>& LineNames() const { return lineNames_; }
  int32_t LineNameCount() const { return lineNameCount_; }
  // The state set through SetLineOpen.
  bool LineOpen() const { return lineOpenState_; }
  // The TAPI device identifier of the selected line; -1 for none.
  int32_t DeviceId() const { return deviceId_; }
  // The hidden window of the notification message.
  platform::HWND TapiWindow() const { return window_; }

  // ---- Operations ------------------------------------------------------------
  // Whether TAPI is initialised for this device; never raises. False here:
  // the library cannot be loaded.
  bool InitTapi();
  // Rebuilds LineNames and LineNameCount from the lines TAPI reports.
  void ListDevices();
  // Opens (raises -13931 here) or closes the selected line.
  void SetLineOpen(bool open);
  // The COM number behind the selected line; raises what opening it raises.
  int32_t GetComNumber();
  // True when the device holds no TAPI application.
  bool ShutdownTapi();
  // Copies another device's settings and links.
  void Assign(const TFxCustomTapiDevice* source);

  // Owner notices (owner_notices.h): a joining port becomes ComPort when
  // there is none (switched to TAPI mode when it is tmAuto), a joining status
  // window or log without a device becomes StatusDisplay or TapiLog when
  // none is set; a leaving one is dropped.
  void ComponentInserted(TFxComponentOwner* component) override;
  void ComponentRemoved(TFxComponentOwner* component) override;

 private:
  platform::LRESULT TapiMessage(platform::UINT msg, platform::WPARAM wParam);
  void FireNotify(const TTapiNotifyEvent& event);
  void CloseCall();
  void CheckVoiceSupport();

  TFxComponentOwner* const owner_;

  std::string selectedDevice_;
  TFxCustomComPort* comPort_ = nullptr;
  TFxAbstractTapiStatus* statusDisplay_ = nullptr;
  TFxTapiLog* tapiLog_ = nullptr;
  uint8_t answerOnRing_ = 2;
  uint16_t retryWait_ = 60;
  uint16_t maxAttempts_ = 3;
  bool showTapiDevices_ = true;
  bool showPorts_ = true;
  bool enableVoice_ = false;
  bool filterUnsupportedDevices_ = true;

  TTapiStatusEvent onTapiStatus_;
  TTapiLogEvent onTapiLog_;
  TTapiNotifyEvent onTapiPortOpen_;
  TTapiNotifyEvent onTapiPortClose_;
  TTapiNotifyEvent onTapiConnect_;
  TTapiNotifyEvent onTapiFail_;
  TTapiDTMFEvent onTapiDTMF_;
  TTapiCallerIDEvent onTapiCallerID_;
  TTapiWaveNotifyEvent onTapiWaveNotify_;
  TTapiWaveSilenceEvent onTapiWaveSilence_;

  std::vector<std::string> lineNames_;
  int32_t lineNameCount_ = 0;
  platform::HLINEAPP app_ = 0;
  uint32_t deviceCount_ = 0;
  int32_t deviceId_ = -1;
  bool lineOpenState_ = false;
  bool initialising_ = false;
  bool failureReported_ = false;
  platform::HWND window_ = 0;
};

// The device as components are placed: every property of TFxCustomTapiDevice.
class TFxTapiDevice : public TFxCustomTapiDevice {
 public:
  using TFxCustomTapiDevice::TFxCustomTapiDevice;
};

}  // namespace ov::faxengine
