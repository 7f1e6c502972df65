/*
 * Runs the fax sessions of one modem, with a send and a receive component sharing one port. Work
 * arrives as messages at the module's own window or as direct calls. A session reads the settings
 * afresh, applies them to port and component, opens the port, starts the log and then the engine.
 * The engine reports back through the status and finish handlers, which drive the log and the CFR
 * timer and pass the result to the owner's callbacks. SetModemNumber has to come before the first
 * session, because every settings read depends on the number.
 */
#include "jobs/modem/faxer_module.h"

#include <cstdio>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/fax_session.h"
#include "foundation/modems/modem_probe.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/path_utils.h"
#include "foundation/utils/text_utils.h"
#include "platform/format.h"
#include "platform/registry.h"

namespace ov::jobs {

using namespace faxengine;

namespace {

constexpr const char* kUnitName = "FaxModule";
// 18 ticks: about a second for the line to settle after an open or a close.
constexpr int32_t kPortSettleTicks = 18;

// Arguments go straight to a C format, so callers pass c_str() and plain ints, never a
// std::string. A text over 511 characters is cut, not overrun.
std::string Formatted(const char* format, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

}  // namespace

TFaxerModule::TFaxerModule(TModuleClock& clock) : clock_(clock) {
  ReportWindow = foundation::GetHubWindow();
  ShuttingDown = false;
  SwitchingToSend = false;

  // The port first, so that the fax components link it as they join.
  comPort_ = std::make_unique<TFxComPort>(this);
  comPort_->SetInSize(8192);
  comPort_->SetOutSize(8192);
  comPort_->SetAutoOpen(false);
  comPort_->SetHWFlowOptions({hwfUseRTS, hwfRequireCTS});
  comPort_->SetTraceName("FXENG.TRC");
  comPort_->SetLogName("FXENG.LOG");
  comPort_->SetOnPortOpened([this](TFxCustomComPort* port) { PortOpened(*port); });
  comPort_->SetOnPortClosed([this](TFxCustomComPort* port) { PortClosed(*port); });

  receiveFax_ = std::make_unique<TFxReceiveFax>(this);
  receiveFax_->SetFaxClass(fcClass1);
  receiveFax_->SetFaxFileExt("OVX");
  receiveFax_->SetOneFax(true);
  // Statuses while waiting for calls too: the session log pauses on them.
  receiveFax_->SetConstantStatus(true);
  receiveFax_->SetComPort(comPort_.get());
  receiveFax_->SetOnFaxStatus([this](TFxCustomAbstractFax*, bool first, bool last) { ReceiveFax1FaxStatus(first, last); });
  receiveFax_->SetOnFaxFinish([this](TFxCustomAbstractFax*, int32_t code) { ReceiveFax1FaxFinish(code); });
  receiveFax_->SetOnFaxAccept([this](TFxCustomAbstractFax*, bool& accept) { ReceiveFax1FaxAccept(accept); });
  receiveFax_->SetOnFaxName([this](TFxCustomAbstractFax*, std::string& name) { ReceiveFax1FaxName(name); });

  sendFax_ = std::make_unique<TFxSendFax>(this);
  sendFax_->SetFaxClass(fcClass1);
  sendFax_->SetFaxFileExt("OVX");
  sendFax_->SetEnhTextEnabled(false);
  sendFax_->SetSafeMode(false);
  sendFax_->SetComPort(comPort_.get());
  sendFax_->SetOnFaxStatus([this](TFxCustomAbstractFax*, bool first, bool last) { SendFax1FaxStatus(first, last); });
  sendFax_->SetOnFaxFinish([this](TFxCustomAbstractFax*, int32_t code) { SendFax1FaxFinish(code); });

  cfrTimer_ = clock_.NewTimer(kCFRWaitMs, [this] { CFRTimerTimer(); });

  const std::string base = foundation::IncludeBackslash(foundation::GetLocalAppDataFolder()) +
                           "Orvane Fax Server Version 3";
  workFolder_ = base + "/Work";
  mirrorFolder_ = base + "/Mirror";
  foundation::SafeForceDirectories(workFolder_);
  foundation::SafeForceDirectories(mirrorFolder_);

  moduleWindow_ = platform::CreateMessageWindow(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wp, platform::LPARAM lp) {
        return WindowProc(msg, wp, lp);
      });
  // Posted, not called: StartUp runs once the thread handles its messages, which gives the owner
  // time to set the modem number and the callbacks after construction.
  platform::PostMessage(moduleWindow_, WM_MODULE_STARTUP, 0, 0);
}

TFaxerModule::~TFaxerModule() {
  // Set first, so that SetModemState reports nothing more while the parts below are taken down.
  ShuttingDown = true;
  DialOverrideNumbers.clear();
  JunkStationIds.clear();
  RealTimePageFiles.clear();
  // The window and the timer go before the components, because WindowProc and CFRTimerTimer both
  // use sendFax_ and would otherwise reach a destroyed object.
  platform::DestroyMessageWindow(moduleWindow_);
  moduleWindow_ = 0;
  cfrTimer_.reset();
  // A port still open closes with the components: nobody is told any more.
  comPort_->SetOnPortOpened({});
  comPort_->SetOnPortClosed({});
  // The components before the port they use.
  sendFax_.reset();
  receiveFax_.reset();
  comPort_.reset();
}

std::string TFaxerModule::ModuleName() const {
  // Modems 1 to 32 map to entries 0 to 31 of the name table; modem 33 falls through to "Fax Module
  // 33".
  if (modemNumber_ >= 1 && modemNumber_ <= 32) return foundation::FaxModuleNames[static_cast<size_t>(modemNumber_ - 1)];
  return "Fax Module " + std::to_string(modemNumber_);
}

void TFaxerModule::SetModemNumber(int32_t modem) {
  // The number is stored before LoadSettings, which reads the settings of modemNumber_.
  // Registering the window lets other parts find this module by its modem number.
  modemNumber_ = modem;
  foundation::SetFaxModuleWindow(modem, moduleWindow_);
  LoadSettings();
}

void TFaxerModule::LoadSettings() {
  // Runs again at the start of each session, so a changed setting takes effect with the next
  // session and not in the middle of one.
  settings_ = ReadModuleSettings(modemNumber_);
  DataPath = foundation::GetDataPath();
  SendingModems = foundation::CountSendingModems();
}

// ---- reports ----------------------------------------------------------------------------

void TFaxerModule::SetModemState(uint8_t state, bool forced) {
  // During shutdown both the report and moduleState_ stay as they were.
  if (ShuttingDown) return;
  foundation::SetModemState(modemNumber_, state, ReportWindow, forced);
  moduleState_ = state;
}

void TFaxerModule::SetLight(int32_t colour) {
  platform::PostMessage(ReportWindow, WM_MODEM_LIGHT, static_cast<platform::WPARAM>(modemNumber_), colour);
}

void TFaxerModule::PostActivityLine(std::string_view text) {
  auto block = std::make_unique<TModemTextBlock>();
  block->Text.Assign(text);
  // The block's ownership moves into the message, so it must not be touched after this call.
  platform::PostMessageOwned(ReportWindow, WM_MODEM_ACTIVITY_LINE, 0, std::move(block));
}

void TFaxerModule::PostClassSwitchedToDetect() {
  platform::PostMessage(ReportWindow, WM_MODEM_CLASS_SWITCHED, static_cast<platform::WPARAM>(modemNumber_), 0);
}

void TFaxerModule::LogLine(std::string_view text) { foundation::PostLogLine(ReportWindow, ModuleName(), text, false); }

void TFaxerModule::LogError(std::string_view proc, std::string_view message) {
  foundation::PostErrorLog(ReportWindow, ModuleName(), kUnitName, proc, message);
}

void TFaxerModule::ShowProgress(bool incoming, bool show) {
  // Slot 0 remembers the incoming window and slot 1 the outgoing one. Only a change is posted, so
  // callers may repeat the same request freely.
  bool& shown = progressShown_[incoming ? 0 : 1];
  if (shown == show) return;
  shown = show;
  platform::PostMessage(incoming ? ProgressInWindow : ProgressOutWindow, show ? WM_PROGRESS_SHOW : WM_PROGRESS_HIDE, 0,
                        0);
}

void TFaxerModule::Guard(std::string_view proc, const std::function<void()>& body) {
  // Keeps exceptions from running on into the engine, the timer or the message loop that called
  // the handler. The rest of the body is skipped after a throw, so results a caller needs must
  // start out with their failure value, as "started" does in the two Begin methods.
  try {
    body();
  } catch (const std::exception& e) {
    LogError(proc, e.what());
  } catch (...) {
    LogError(proc, "unknown exception");
  }
}

// ---- the port ---------------------------------------------------------------------------

bool TFaxerModule::SetComPortOpen(bool open) {
  // The answer tells whether the port is now in the wanted state, not whether this call changed
  // it: opening an open port gives true.
  const int port = comPort_->ComNumber();
  if (PortOpen != open)
    LogLine(Formatted("%s Com Port %d %s", open ? "Opening" : "Closing", port,
                      platform::FormatDateTime("mm/dd/yyyy hh:nn:ss.zzz", clock_.Now()).c_str()));
  // The remembered flag was good enough for the log line, but the port itself decides from here
  // on. A port already as wanted returns without the waits below.
  PortOpen = comPort_->Open();
  if (PortOpen == open) return true;
  try {
    comPort_->SetOpen(open);
    // Both waits follow a close as well as an open. With a PortDelay of 2 the caller is held for
    // about three seconds in all; a failed open throws past them.
    clock_.DelayTicks(kPortSettleTicks);
    clock_.DelayTicks(SecsToTicks(settings_.PortDelay));
  } catch (const std::exception& e) {
    // "Already open" is ours only when our own handle holds the port; a
    // port another process holds is a failure like any other.
    if (open && std::string_view(e.what()).find("device already open") != std::string_view::npos &&
        comPort_->Open()) {
      PortOpen = true;
    } else {
      LogError("SetComPortOpen", Formatted(": Com: %d  %s", port, e.what()));
    }
  }
  // Asked again after success and failure alike, so a caught exception shows up as false when the
  // port did not reach the wanted state.
  PortOpen = comPort_->Open();
  return PortOpen == open;
}

void TFaxerModule::PortOpened(TFxCustomComPort& port) {
  LogLine(Formatted("Com Port %d Open", static_cast<int>(port.ComNumber())));
  // The event also keeps PortOpen right when the port opens or closes other than through
  // SetComPortOpen. The report window gets 2 for open here and 3 for closed from PortClosed.
  PortOpen = true;
  foundation::SetPortState(modemNumber_, true, ReportWindow);
  platform::PostMessage(ReportWindow, WM_MODEM_PORT_TEXT, static_cast<platform::WPARAM>(modemNumber_), 2);
}

void TFaxerModule::PortClosed(TFxCustomComPort& port) {
  LogLine(Formatted("Com Port %d Closed", static_cast<int>(port.ComNumber())));
  PortOpen = false;
  foundation::SetPortState(modemNumber_, false, ReportWindow);
  platform::PostMessage(ReportWindow, WM_MODEM_PORT_TEXT, static_cast<platform::WPARAM>(modemNumber_), 3);
}

// ---- session set-ups --------------------------------------------------------------------

void TFaxerModule::SetUpSendSession() {
  LoadSettings();
  // The session values are worked out once and given to both the port and the component, so the
  // two cannot disagree within a session.
  const TSessionValues v = SendValuesOf(settings_);
  ApplyPortValues(*comPort_, settings_, v);
  ApplySendValues(*sendFax_, settings_, v);
}

void TFaxerModule::SetUpReceiveSession() {
  LoadSettings();
  const TSessionValues v = ReceiveValuesOf(settings_);
  ApplyPortValues(*comPort_, settings_, v);
  ApplyReceiveValues(*receiveFax_, settings_, v);
  // Set after the general values, so that the work folder stands whatever ApplyReceiveValues does.
  receiveFax_->SetDestinationDir(workFolder_);
}

void TFaxerModule::StartSessionLog(bool receive) {
  // Cleared before the KeepLogs test: with logs switched off, logRecording_ stays false, and that
  // alone turns ReceiveProgress and EndSessionLog into no-ops for the log.
  logRecording_ = false;
  logPaused_ = false;
  if (!settings_.KeepLogs) return;
  // A new GUID for each session keeps sessions from writing over each other; the prefix tells
  // receiving (ILOG_) from sending (OLOG_).
  sessionLog_ = workFolder_ + "/" + (receive ? "ILOG_" : "OLOG_") + foundation::NewGuidString() + ".log";
  // The name has to be in place before logging is switched on, or the entries would go under the
  // previous log name.
  comPort_->SetLogName(sessionLog_);
  comPort_->SetLogging(tlOn);
  logRecording_ = true;
  platform::PostMessage(receive ? ProgressInWindow : ProgressOutWindow, WM_PROGRESS_PORT_LOG_STATE, tlOn, 0);
  comPort_->AddLogText(Formatted(receive ? "[Start Receive Mode] Orvane Fax Server %s  %s"
                                         : "[StartTransmit] Orvane Fax Server %s  %s",
                                 ModuleName().c_str(), VersionText.c_str()));
  comPort_->AddLogText(Formatted("Using Modem %s on Com: %d", settings_.ModemName.c_str(),
                                 static_cast<int>(comPort_->ComNumber())));
}

void TFaxerModule::EndSessionLog(bool receive) {
  if (!logRecording_) return;
  logRecording_ = false;
  logPaused_ = false;
  // The port is told only while it is open, but the progress window hears of the end in either
  // case.
  if (comPort_->Open()) comPort_->SetLogging(tlAppend);
  platform::PostMessage(receive ? ProgressInWindow : ProgressOutWindow, WM_PROGRESS_PORT_LOG_STATE, tlAppend, 0);
}

bool TFaxerModule::BeginReceiveSession() {
  // True means only that the engine was started. How the session went arrives later through
  // ReceiveFax1FaxFinish. A port that fails to open, or an exception in any step, gives false.
  bool started = false;
  Guard("BeginReceiveSession", [&] {
    SetUpReceiveSession();
    if (!SetComPortOpen(true)) {
      SetLight(kLightWhite);
      SetModemState(msIdle);
      return;
    }
    // The log starts after the port is open and before the engine, so its two heading lines come
    // ahead of the session's own entries.
    StartSessionLog(true);
    receiveFax_->StartReceive();
    started = true;
  });
  return started;
}

bool TFaxerModule::BeginSendSession(const std::string& faxNumber, const std::string& faxFile) {
  bool started = false;
  Guard("BeginSendSession", [&] {
    SetUpSendSession();
    if (!SetComPortOpen(true)) {
      SetLight(kLightWhite);
      // A failed port shows as not responding here, while BeginReceiveSession sets the modem to
      // idle.
      SetModemState(msNotResponding);
      return;
    }
    // Number and file must both be set before StartTransmit. The number is first put into dialling
    // form by the modem's settings.
    sendFax_->SetPhoneNumber(DialNumberOf(settings_, faxNumber));
    sendFax_->SetFaxFile(faxFile);
    StartSessionLog(false);
    sendFax_->StartTransmit();
    started = true;
  });
  return started;
}

int32_t TFaxerModule::SessionResult(int32_t engineResult) const {
  // An abort by AbortHungSession hides the engine's own code from the owner, so this must be asked
  // before the finish handler clears HungAbort.
  return HungAbort ? kHungSessionResult : engineResult;
}

void TFaxerModule::ResetModemTypeAfter(int32_t result) {
  // Only a failed modem initialization gets past this line. It clears the stored type and both
  // init strings; settings_ keeps the old values until the next LoadSettings.
  if (result != kModemInitErrorResult) return;
  platform::Registry reg;
  if (!reg.OpenKey(foundation::SettingsKey("Modems\\" + foundation::ModemKeyName(modemNumber_)), false)) return;
  int32_t modemType = 0;
  // A value that is not stored as an integer counts as 0, and with 0 the init strings are left
  // alone too.
  if (reg.GetDataType("Modem Type") == platform::RegDataType::Integer) modemType = reg.ReadInteger("Modem Type");
  if (modemType == 0) return;
  reg.WriteInteger("Modem Type", 0);
  reg.WriteString("Receive Init", "");
  reg.WriteString("Send Init", "");
}

// ---- handlers ---------------------------------------------------------------------------

void TFaxerModule::ReceiveFax1FaxStatus(bool, bool) {
  Guard("ReceiveFax1FaxStatus", [&] { ReceiveProgress(receiveFax_->FaxProgress()); });
}

void TFaxerModule::ReceiveProgress(uint16_t progress) {
  // Remembered even when no log is kept, so it comes before the log test.
  lastReceiveProgress_ = progress;
  if (!logRecording_) return;
  // Waiting for calls would fill the log with nothing: it pauses until a
  // ring or the session's next step.
  if (progress == fpWaiting) {
    // The status repeats while the modem waits, so the flag limits this to one "Logging Paused"
    // line per wait. The line is written before the pause, and its counterpart below after logging
    // is on again, so that both reach the log.
    if (!logPaused_) {
      comPort_->AddLogText("Logging Paused");
      comPort_->SetLogging(tlPause);
      logPaused_ = true;
    }
  } else if (logPaused_ && progress != fpGetPage) {
    // fpGetPage alone does not end a pause; the next status other than fpGetPage or fpWaiting
    // does.
    comPort_->SetLogging(tlOn);
    comPort_->AddLogText("Logging Resumed");
    logPaused_ = false;
  }
}

void TFaxerModule::ReceiveFax1FaxFinish(int32_t errorCode) {
  Guard("ReceiveFax1FaxFinish", [&] {
    const int32_t result = SessionResult(errorCode);
    // The log is ended before the callback, so the owner finds it finished.
    EndSessionLog(true);
    // Gets the engine's code and not the result, so an initialization error still resets the modem
    // type when the session was aborted as hung.
    ResetModemTypeAfter(errorCode);
    // Cleared before the callback, because the owner may start the next session from there and its
    // result must not be reported as hung.
    HungAbort = false;
    if (OnReceiveFinished) OnReceiveFinished(result);
  });
}

void TFaxerModule::ReceiveFax1FaxAccept(bool& accept) {
  Guard("ReceiveFax1FaxAccept", [&] {
    // Without a callback the engine's own preset for accept stands; ReceiveFax1FaxName treats the
    // file name the same way.
    if (OnReceiveAccept) OnReceiveAccept(accept);
  });
}

void TFaxerModule::ReceiveFax1FaxName(std::string& name) {
  Guard("ReceiveFax1FaxName", [&] {
    if (OnReceiveName) OnReceiveName(name);
  });
}

void TFaxerModule::SendFax1FaxStatus(bool, bool) {
  Guard("SendFax1FaxStatus", [&] { SendProgress(sendFax_->FaxProgress()); });
}

void TFaxerModule::SendProgress(uint16_t progress) {
  lastSendProgress_ = progress;
  // The CFR timer runs while the far end keeps us waiting for its training
  // confirmation; a stale enable keeps its start.
  cfrTimer_->SetEnabled(progress == fpWaitCFR);
}

void TFaxerModule::SendFax1FaxFinish(int32_t errorCode) {
  Guard("SendFax1FaxFinish", [&] {
    // Stopped first, so that a timer left over from this session cannot cancel the next one.
    cfrTimer_->SetEnabled(false);
    const int32_t result = SessionResult(errorCode);
    EndSessionLog(false);
    ResetModemTypeAfter(errorCode);
    HungAbort = false;
    if (OnSendFinished) OnSendFinished(result);
  });
}

void TFaxerModule::CFRTimerTimer() {
  Guard("CFRTimerTimer", [&] {
    // Switched off before the cancel, so one wait leads to one CancelFax even if the cancel
    // throws.
    cfrTimer_->SetEnabled(false);
    sendFax_->CancelFax();
    SetLight(kLightWhite);
  });
}

void TFaxerModule::AbortHungSession() {
  // Set before the cancels, because the finish handler may run inside CancelFax and has to see the
  // flag to report kHungSessionResult.
  HungAbort = true;
  // Either sign is enough: the component's own state or the module's flag, so a session known to
  // only one of them is cancelled too.
  if (receiveFax_->InProgress() || Receiving) receiveFax_->CancelFax();
  if (sendFax_->InProgress() || Sending) sendFax_->CancelFax();
  SetLight(kLightWhite);
}

void TFaxerModule::StartUp() {
  Guard("StartUp", [&] {
    LoadSettings();
    // Only uses 1 and 2 can go into receive mode at start-up; any other value leaves the modem
    // idle.
    if (settings_.UsedFor == 1 || settings_.UsedFor == 2) {
      // ATM0 is the modem command that turns the speaker off. In this branch it is sent only when
      // no receive session is about to start.
      if (!settings_.ReceiveModeAtStartup && settings_.SpeakerOff)
        foundation::SendModemCommand(settings_.ComPort, "ATM0");
      if (settings_.ReceiveModeAtStartup) {
        // An EnterReceiveMode set by the owner replaces the plain session start completely, so it
        // has to begin the session itself.
        if (EnterReceiveMode)
          EnterReceiveMode();
        else
          BeginReceiveSession();
      }
    } else {
      if (settings_.SpeakerOff) foundation::SendModemCommand(settings_.ComPort, "ATM0");
      SetModemState(msIdle);
    }
  });
}

// ---- the window -------------------------------------------------------------------------

void TFaxerModule::SetMessageHandler(platform::UINT message, MessageHandler handler) {
  // One handler per message: a second call replaces the first. The messages WindowProc handles in
  // its switch never reach a handler set here.
  handlers_[message] = std::move(handler);
}

platform::LRESULT TFaxerModule::WindowProc(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
  switch (msg) {
    case WM_CANCEL_RECEIVE:
      Guard("CancelReceive", [&] { receiveFax_->CancelFax(); });
      return 0;
    case WM_CANCEL_SEND:
      Guard("CancelSend", [&] { sendFax_->CancelFax(); });
      return 0;
    case WM_ABORT_HUNG_SESSION:
      Guard("AbortHungSession", [&] { AbortHungSession(); });
      return 0;
    case WM_MODULE_STARTUP:
      // Needs no Guard at this point, since StartUp wraps its whole body in one.
      StartUp();
      return 0;
    default:
      break;
  }
  // Messages without a handler are dropped, and 0 is returned for them as for all others, so a
  // sender learns nothing from the answer.
  auto it = handlers_.find(msg);
  if (it != handlers_.end()) Guard("ModuleMessage", [&] { it->second(wParam, lParam); });
  return 0;
}

}  // namespace ov::jobs
