// A fax module's settings, as Modems\"Modem %d" holds them, and the values
// they give the module's serial port and its send and receive components.
//
// ReadModuleSettings opens the modem's key read-only: a missing value takes
// the settings table's default and nothing is written back (the settings
// object writes the defaults at start-up). The value rules are plain
// functions, so that the set-up of a session is one read and one apply.
#pragma once

#include <cstdint>
#include <string>

#include "faxengine/components/com_port.h"
#include "faxengine/components/fax_components.h"

namespace ov::jobs {

struct TModuleSettings {
  int32_t CommThreadPriority = 0;  // 0 to 2
  int32_t PortDelay = 0;           // seconds after an open or a close
  std::string ModemName;
  int32_t ComPort = 0;
  int32_t UsedFor = 2;             // 0 sending, 1 receiving, 2 both, 3 not used
  int32_t BaudRateIn = 0;          // baud indexes
  int32_t BaudRateOut = 0;
  int32_t FaxClass = 2;            // the class setting (FxFaxClassOf)
  int32_t FlowControl = 0;         // 1 software flow control
  bool ResetModem = true;
  std::string ResetCommand = "ATZ";
  bool PulseDialing = false;
  bool BlindDial = false;
  bool DetectBusy = true;
  bool UseEventWord = true;
  bool UseECM = false;
  std::string DialPrefix;
  std::string DialSuffix;
  bool KeepLogs = false;
  bool YieldCPU = false;
  int32_t RetryAttempts = 2;
  bool SpeakerOff = false;
  bool AdjustDialingSpeed = true;
  int32_t S11Register = 120;
  bool ReceiveModeAtStartup = false;
  int32_t WaitToConnect = 60;
  int32_t AnswerOnRing = 2;
  int32_t WaitOnBusy = 30;
  int32_t ModemType = 0;
  std::string ReceiveInit;
  bool UseCallerID = true;
  std::string CallerIDModemInit = "AT+VCID";
  bool UseDistinctiveRing = false;
  std::string DRModemInit = "AT+VDR=1,10";
  std::string DRDronValue = "9";
};

// Modems\"Modem <modem>", read-only; the defaults when the key is missing.
TModuleSettings ReadModuleSettings(int32_t modem);

// What one session's set-up gives the port and the fax component.
struct TSessionValues {
  faxengine::TFaxClass FaxClass = faxengine::fcDetect;
  uint16_t DesiredBPS = 0;
  bool DesiredECM = false;
  bool SoftwareFlow = false;
  bool SafeMode = false;  // send only
  std::string ModemInit;
  // The port.
  faxengine::TSWFlowOptions SWFlow = faxengine::swfNone;
  uint16_t BufferSize = 0;  // input and output
  uint16_t BufferFull = 0;
  uint16_t BufferResume = 0;
  uint32_t LogSize = 0;
};

inline constexpr uint16_t kSessionBufferSize = 24576;
inline constexpr uint32_t kKeptLogSize = 16000000;
inline constexpr uint32_t kPlainLogSize = 8192;

// The baud index a session uses: for class settings 1 to 4 an index faster
// than 14400 bps (below 8) becomes 8.
int32_t EffectiveBaudIndex(int32_t faxClass, int32_t baudIndex);
// ECM: never for class settings 0, 1 and 6; for 5 exactly above 14400 bps;
// otherwise "Use ECM".
bool EffectiveECM(int32_t faxClass, int32_t baudIndex, bool useECM);

TSessionValues SendValuesOf(const TModuleSettings& s);
TSessionValues ReceiveValuesOf(const TModuleSettings& s);

// The number the modem dials: "Dial Prefix", the number, "Dial Suffix".
std::string DialNumberOf(const TModuleSettings& s, const std::string& faxNumber);

// Puts the values into the port (closed or open) and the component, with
// the port's fixed session values: no automatic open, no port prompt.
void ApplyPortValues(faxengine::TFxCustomComPort& port, const TModuleSettings& s, const TSessionValues& v);
void ApplySendValues(faxengine::TFxCustomSendFax& fax, const TModuleSettings& s, const TSessionValues& v);
void ApplyReceiveValues(faxengine::TFxCustomReceiveFax& fax, const TModuleSettings& s, const TSessionValues& v);

}  // namespace ov::jobs
