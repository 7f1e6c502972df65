/*
 * Builds the 32 fax module names during program start and, on each call, a fresh modem record with
 * the starting values of a new entry.
 */
#include "foundation/texts/definitions.h"

namespace ov::foundation {

// Filled at run time, so static initialisers in other source files must not read it.
const std::array<std::string, 32> FaxModuleNames = [] {
  std::array<std::string, 32> names;
  for (int i = 0; i < 32; ++i) names[i] = "Fax Module " + std::to_string(i + 1);
  return names;
}();

TModemRecord DefaultModemRecord() {
  TModemRecord r;
  r.UsedFor = 2;
  r.BaudRateIn = 8;
  r.BaudRateOut = 8;
  r.FaxClass = 0;
  r.FaxClassName = "Detect";
  r.ResetModem = true;
  r.ResetCommand = "ATZ";
  r.DetectBusy = true;
  r.KeepLogs = true;
  r.YieldCPU = true;
  r.UseFastPage = true;
  r.AdjustDialingSpeed = true;
  r.S11Register = 120;
  r.ReceiveModeAtStartup = true;
  r.WaitToConnect = 60;
  r.AnswerOnRing = 2;
  r.RetryAttempts = 2;
  r.WaitOnBusy = 30;
  // Both flags must agree with UsedFor, where 2 means sending and receiving.
  r.CanSend = true;
  r.CanReceive = true;
  r.AbortInterval = 5;
  r.UseCallerID = true;
  r.CallerIDModemInit = "AT+VCID";
  r.DRModemInit = "AT+VDR=1,10";
  r.DRDRONValue.assign(1, '9');
  r.ForceDTRControl = true;
  return r;
}

}  // namespace ov::foundation
