#include "foundation/texts/definitions.h"

#include <tuple>

#include "foundation/utils/list_utils.h"

namespace ov::foundation {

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

namespace {

// The fields whose change means the modem must be set up again.
auto Compared(const TModemRecord& r) {
  return std::tie(r.InUse, r.ModemNumber, r.ModemName, r.ComPort, r.UsedFor, r.BaudRateIn, r.BaudRateOut,
                  r.FaxClass, r.FaxClassName, r.FlowControl, r.CommThreadPriority, r.ResetCommand,
                  r.PulseDialing, r.BlindDial, r.DetectBusy, r.KeepLogs, r.IncludePageInLog, r.YieldCPU,
                  r.UseFastPage, r.SpeakerOff, r.AdjustDialingSpeed, r.S11Register, r.DialPrefix, r.DialSuffix,
                  r.WaitToConnect, r.AnswerOnRing, r.RetryAttempts, r.WaitOnBusy, r.PrintOutgoingFaxOptions,
                  r.PrintStatusOnFax, r.PrintIncomingFaxOptions, r.CanSend, r.CanReceive, r.ModemType,
                  r.SendInit, r.ReceiveInit, r.PortDelay, r.AbortInterval, r.UseCallerID, r.CallerIDModemInit,
                  r.UseDistinctiveRing, r.DRModemInit, r.DRDRONValue, r.UseECM, r.UseEventWord);
}

bool SamePrinterLists(const std::optional<StringList>& a, const std::optional<StringList>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return SameLists(&*a, &*b, true);
}

}  // namespace

bool SameModemRecord(const TModemRecord& a, const TModemRecord& b) {
  return Compared(a) == Compared(b) && SamePrinterLists(a.IncomingPrinters, b.IncomingPrinters) &&
         SamePrinterLists(a.OutgoingPrinters, b.OutgoingPrinters);
}

}  // namespace ov::foundation
