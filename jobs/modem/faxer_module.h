// The fax module: one per configured modem, owning the modem's serial port
// and one send and one receive component of the fax engine. This unit gives
// what sending and receiving share: the components and their design-time
// values, the settings and the session set-ups that apply them, the
// module's hidden window and its messages, opening and closing the port,
// the modem states and status lights, and the session logs.
//
// Usage (the fax manager thread and the modem pool, on the main thread):
//   TFaxerModule m;                      // posts its start-up to itself
//   m.SetModemNumber(1);                 // registers its window, reads the settings
//   ... the main loop runs the start-up, the engine's events and the messages ...
//   m.BeginReceiveSession();             // set-up, port, log header, receive mode
//
// Threads: everything runs on the thread that made the module (the main
// thread); the engine's events and the module window are served by its
// message loop. Waits and timers go through the module's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "faxengine/components/com_port.h"
#include "faxengine/components/fax_components.h"
#include "foundation/texts/definitions.h"
#include "jobs/modem/module_clock.h"
#include "jobs/modem/module_settings.h"
#include "platform/messages.h"

namespace ov::jobs {

// The module window's messages.
inline constexpr platform::UINT WM_CANCEL_RECEIVE = 33974;
inline constexpr platform::UINT WM_CANCEL_SEND = 33975;
inline constexpr platform::UINT WM_NEXT_SEND_ATTEMPT = 33976;
inline constexpr platform::UINT WM_SEND_JOB_FINISHED = 33978;
inline constexpr platform::UINT WM_ABORT_HUNG_SESSION = 34178;
inline constexpr platform::UINT WM_REENTER_RECEIVE_MODE = 34778;
inline constexpr platform::UINT WM_FAXJOBS_AVAILABLE = 34807;
inline constexpr platform::UINT WM_MODULE_STARTUP = 34825;

// Posted to the report window (the hub).
inline constexpr platform::UINT WM_MODEM_LIGHT = 33979;           // wParam modem, lParam colour
inline constexpr platform::UINT WM_MODEM_PORT_TEXT = 34776;       // wParam modem, lParam 2 opened, 3 closed
inline constexpr platform::UINT WM_MODEM_ACTIVITY_LINE = 34777;   // TModemTextBlock
inline constexpr platform::UINT WM_MODEM_CLASS_SWITCHED = 34818;  // wParam modem, lParam the new class 0

// Posted to the progress windows.
inline constexpr platform::UINT WM_PROGRESS_PORT_LOG_STATE = 34789;  // wParam the log state
inline constexpr platform::UINT WM_PROGRESS_TEXT = 34790;            // TModemTextBlock
inline constexpr platform::UINT WM_PROGRESS_SHOW = 34791;
inline constexpr platform::UINT WM_PROGRESS_HIDE = 34792;

// Status light colours (0x00BBGGRR).
inline constexpr int32_t kLightRed = 255;           // transmitting
inline constexpr int32_t kLightGreen = 0x8000;      // waiting for calls
inline constexpr int32_t kLightYellow = 0xFFFF;     // ringing
inline constexpr int32_t kLightTeal = 0x808000;     // answering
inline constexpr int32_t kLightBlue = 0xFF0000;     // receiving
inline constexpr int32_t kLightWhite = 0xFFFFFF;    // idle or off

// Modem states of SetModemState.
enum TModuleStateCode : uint8_t {
  msIdle = 0, msSending = 1, msReceiving = 2, msWaitingForCall = 3, msStartingReceive = 4,
  msStoppingReceive = 5, msPreparing = 6, msReceiveInitError = 7, msReceiveInitTimeOut = 8,
  msWaitingForCommand = 11, msNotResponding = 13, msAnswering = 14, msRinging = 15,
};

inline constexpr int32_t kHungSessionResult = -6028;   // "Hung Fax Session Aborted"
inline constexpr int32_t kModemInitErrorResult = -8063; // "Error while initializing modem"
inline constexpr uint32_t kCFRWaitMs = 120000;

// A text line posted to a window: zero-filled, at most 255 characters.
struct TModemTextBlock {
  foundation::ShortString<255> Text;
};

class TFaxerModule : public faxengine::TFxComponentOwner {
 public:
  using MessageHandler = std::function<void(platform::WPARAM, platform::LPARAM)>;

  // DataModuleCreate: the components, the folders, the window, and the
  // start-up message posted to it.
  explicit TFaxerModule(TModuleClock& clock = SystemModuleClock());
  // DataModuleDestroy.
  ~TFaxerModule() override;
  TFaxerModule(const TFaxerModule&) = delete;
  TFaxerModule& operator=(const TFaxerModule&) = delete;

  // ---- components ---------------------------------------------------------------
  faxengine::TFxComPort& ComPort1() { return *comPort_; }
  faxengine::TFxReceiveFax& ReceiveFax1() { return *receiveFax_; }
  faxengine::TFxSendFax& SendFax1() { return *sendFax_; }
  TModuleTimer& CFRTimer() { return *cfrTimer_; }

  // ---- state ----------------------------------------------------------------------
  int32_t ModemNumber() const { return modemNumber_; }
  // Registers the module window for the modem and reads the settings.
  void SetModemNumber(int32_t modem);
  platform::HWND ReportWindow = 0;       // the hub
  platform::HWND ProgressInWindow = 0;
  platform::HWND ProgressOutWindow = 0;
  platform::HWND FaxManThreadWindow = 0;
  std::string VersionText;
  platform::HWND ModuleWindow() const { return moduleWindow_; }
  const std::string& WorkFolder() const { return workFolder_; }
  const std::string& MirrorFolder() const { return mirrorFolder_; }
  // The settings as the last set-up (or the modem number) read them.
  const TModuleSettings& Settings() const { return settings_; }
  // Read with the settings: General "Data Path" (for the preparation of
  // outgoing faxes) and the number of modems that send.
  std::string DataPath;
  int SendingModems = 0;
  // "Fax Module <n>", the source of the module's log lines.
  std::string ModuleName() const;

  bool Receiving = false;
  bool Sending = false;
  bool Preparing = false;
  bool SwitchingToSend = false;
  bool ReceiveStopped = false;
  bool ShuttingDown = false;
  bool ReceiveModeOn = false;
  bool PortOpen = false;
  bool HungAbort = false;
  bool JunkRejected = false;
  bool DronMismatch = false;
  uint8_t ModuleState() const { return moduleState_; }

  foundation::StringList DialOverrideNumbers;
  foundation::StringList JunkStationIds;
  foundation::StringList RealTimePageFiles;

  // ---- operations -----------------------------------------------------------------
  // The modem's state, remembered in ModuleState; nothing while shutting down.
  void SetModemState(uint8_t state, bool forced = false);
  void SetLight(int32_t colour);
  void PostActivityLine(std::string_view text);
  void PostClassSwitchedToDetect();
  void LogLine(std::string_view text);
  void LogError(std::string_view proc, std::string_view message);
  // 34791 or 34792 to a progress window, only when its shown state changes.
  void ShowProgress(bool incoming, bool show);

  // Opens or closes the port; true when the port ends as asked.
  bool SetComPortOpen(bool open);
  void LoadSettings();
  // Reads the settings and gives them to the port and the component.
  void SetUpSendSession();
  void SetUpReceiveSession();
  // Set-up, port open, log header and receive mode; a port that does not
  // open leaves the light white and the state 0 (false).
  bool BeginReceiveSession();
  // The same for one transmission (the state 13 when the port fails).
  bool BeginSendSession(const std::string& faxNumber, const std::string& faxFile);
  // The result a finishing session reports: -6028 after a hung abort.
  int32_t SessionResult(int32_t engineResult) const;
  // After -8063 with "Modem Type" not 0: "Modem Type" 0, "Receive Init"
  // and "Send Init" empty in the modem's key.
  void ResetModemTypeAfter(int32_t result);

  // The sending and receiving sides add messages to the window's table.
  void SetMessageHandler(platform::UINT message, MessageHandler handler);
  // What start-up and receive mode call; receive mode defaults to
  // BeginReceiveSession.
  std::function<void()> EnterReceiveMode;
  // Called by the finish handlers with SessionResult.
  std::function<void(int32_t result)> OnReceiveFinished;
  std::function<void(int32_t result)> OnSendFinished;
  std::function<void(bool& accept)> OnReceiveAccept;
  std::function<void(std::string& name)> OnReceiveName;

  // ---- published handlers -------------------------------------------------------
  void ReceiveFax1FaxStatus(bool first, bool last);
  void ReceiveFax1FaxFinish(int32_t errorCode);
  void ReceiveFax1FaxAccept(bool& accept);
  void ReceiveFax1FaxName(std::string& name);
  void SendFax1FaxStatus(bool first, bool last);
  void SendFax1FaxFinish(int32_t errorCode);
  void CFRTimerTimer();
  // The progress codes as the status events give them.
  void ReceiveProgress(uint16_t progress);
  void SendProgress(uint16_t progress);
  // Message 34825.
  void StartUp();

  // The progress codes the last status events brought (read on this
  // thread; the components' own getters belong to the session).
  uint16_t LastReceiveProgress() const { return lastReceiveProgress_; }
  uint16_t LastSendProgress() const { return lastSendProgress_; }
  bool LogRecording() const { return logRecording_; }
  bool LogPaused() const { return logPaused_; }
  const std::string& SessionLogFile() const { return sessionLog_; }

 private:
  platform::LRESULT WindowProc(platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam);
  void Guard(std::string_view proc, const std::function<void()>& body);
  void PortOpened(faxengine::TFxCustomComPort& port);
  void PortClosed(faxengine::TFxCustomComPort& port);
  void StartSessionLog(bool receive);
  void EndSessionLog(bool receive);
  void AbortHungSession();

  TModuleClock& clock_;
  std::unique_ptr<faxengine::TFxComPort> comPort_;
  std::unique_ptr<faxengine::TFxReceiveFax> receiveFax_;
  std::unique_ptr<faxengine::TFxSendFax> sendFax_;
  std::unique_ptr<TModuleTimer> cfrTimer_;
  int32_t modemNumber_ = 0;
  platform::HWND moduleWindow_ = 0;
  std::string workFolder_;
  std::string mirrorFolder_;
  TModuleSettings settings_;
  uint8_t moduleState_ = 0;
  bool progressShown_[2] = {false, false};
  uint16_t lastReceiveProgress_ = 0;
  uint16_t lastSendProgress_ = 0;
  bool logRecording_ = false;
  bool logPaused_ = false;
  std::string sessionLog_;
  std::map<platform::UINT, MessageHandler> handlers_;
};

}  // namespace ov::jobs
