/*
 * Turns a modem's registry settings into the values of one fax session. The settings are read into
 * a plain struct, the send or receive rules derive the session values from it, and the apply
 * functions put both into the port and the component. Deriving touches neither registry nor
 * hardware. Speed, ECM and flow marks are worked out once for both directions, which differ in
 * their baud index, init string and component options.
 */
#include "jobs/modem/module_settings.h"

#include <algorithm>

#include "foundation/settings/settings_defaults.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/texts/fax_class_codes.h"
#include "jobs/modem/modem_init.h"
#include "platform/registry.h"

namespace ov::jobs {

// Values are stored as they are read, without range checks; the apply functions clamp those that
// go into narrower types.
TModuleSettings ReadModuleSettings(int32_t modem) {
  TModuleSettings s;
  platform::Registry reg(platform::KEY_READ);
  // Without the key the result is the struct's own initial values, for example fax class 2 and two
  // retry attempts.
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey("Modems\\" + foundation::ModemKeyName(modem)))) return s;
  foundation::TSettingsReader r(reg, foundation::kModemSection, "ReadModuleSettings");
  s.CommThreadPriority = r.Int("Comm Thread Priority");
  s.PortDelay = r.Int("Port Delay");
  s.ModemName = r.Text("Modem Name", "");
  s.ComPort = r.Int("Com Port");
  s.UsedFor = r.Int("Used For");
  s.BaudRateIn = r.Int("Baud Rate In");
  s.BaudRateOut = r.Int("Baud Rate Out");
  s.FaxClass = r.Int("Fax Class");
  s.FlowControl = r.Int("Flow Control");
  s.ResetModem = r.Bool("Reset Modem");
  s.ResetCommand = r.Text("Reset Command");
  s.PulseDialing = r.Bool("Pulse Dialing");
  s.BlindDial = r.Bool("Blind Dial");
  s.DetectBusy = r.Bool("Detect Busy");
  s.UseEventWord = r.Bool("Use Event Word");
  s.UseECM = r.Bool("Use ECM");
  s.DialPrefix = r.Text("Dial Prefix");
  s.DialSuffix = r.Text("Dial Suffix");
  s.KeepLogs = r.Bool("Keep Logs");
  s.YieldCPU = r.Bool("Yield CPU");
  s.RetryAttempts = r.Int("Retry Attempts");
  s.SpeakerOff = r.Bool("Speaker Off");
  s.AdjustDialingSpeed = r.Bool("Adjust Dialing Speed");
  s.S11Register = r.Int("S11 Register");
  s.ReceiveModeAtStartup = r.Bool("Receive Mode at Startup");
  s.WaitToConnect = r.Int("Wait to connect");
  s.AnswerOnRing = r.Int("Answer On Ring");
  s.WaitOnBusy = r.Int("Wait On Busy");
  s.ModemType = r.Int("Modem Type");
  s.ReceiveInit = r.Text("Receive Init");
  s.UseCallerID = r.Bool("Use Caller ID");
  s.CallerIDModemInit = r.Text("Caller ID Modem Init");
  s.UseDistinctiveRing = r.Bool("Use Distinctive Ring");
  s.DRModemInit = r.Text("DR Modem Init");
  s.DRDronValue = r.Text("DR DRON Value");
  return s;
}

int32_t EffectiveBaudIndex(int32_t faxClass, int32_t baudIndex) {
  // The looked-up speed decides, not the index itself. Class settings outside 1 to 4 keep their
  // index at any speed.
  if (faxClass >= 1 && faxClass <= 4 && foundation::BaudRateOfIndex(baudIndex) > 14400) return 8;
  return baudIndex;
}

bool EffectiveECM(int32_t faxClass, int32_t baudIndex, bool useECM) {
  if (faxClass == 0 || faxClass == 1 || faxClass == 6) return false;
  // Here the speed alone decides and the "Use ECM" setting has no effect.
  if (faxClass == 5) return foundation::BaudRateOfIndex(baudIndex) > 14400;
  return useECM;
}

namespace {

TSessionValues CommonValuesOf(const TModuleSettings& s, int32_t baudIndex) {
  TSessionValues v;
  // The index is limited first because both the speed and the ECM rule below work from it; with
  // the raw index they could disagree about the session's speed.
  const int32_t index = EffectiveBaudIndex(s.FaxClass, baudIndex);
  v.FaxClass = foundation::FxFaxClassOf(s.FaxClass);
  v.DesiredBPS = static_cast<uint16_t>(foundation::BaudRateOfIndex(index));
  v.DesiredECM = EffectiveECM(s.FaxClass, index, s.UseECM);
  v.SoftwareFlow = s.FlowControl == 1;
  v.SWFlow = v.SoftwareFlow ? faxengine::swfBoth : faxengine::swfNone;
  v.BufferSize = kSessionBufferSize;
  // Worked out in int, so the product does not overflow 16 bits. With 24576 bytes, software flow
  // control gives a full mark of 18432 and a resume mark of 6144; otherwise they are 22118 and
  // 2458.
  v.BufferFull = static_cast<uint16_t>(kSessionBufferSize * (v.SoftwareFlow ? 75 : 90) / 100);
  v.BufferResume = static_cast<uint16_t>(kSessionBufferSize - v.BufferFull);
  v.LogSize = s.KeepLogs ? kKeptLogSize : kPlainLogSize;
  return v;
}

}  // namespace

TSessionValues SendValuesOf(const TModuleSettings& s) {
  TSessionValues v = CommonValuesOf(s, s.BaudRateOut);
  // The setting is turned round: yielding the CPU means safe mode off.
  v.SafeMode = !s.YieldCPU;
  v.ModemInit = SendInitString(s.SpeakerOff, s.WaitToConnect, s.AdjustDialingSpeed, s.S11Register);
  return v;
}

TSessionValues ReceiveValuesOf(const TModuleSettings& s) {
  TSessionValues v = CommonValuesOf(s, s.BaudRateIn);
  v.ModemInit = ReceiveInitString(s.ReceiveInit, s.SpeakerOff);
  return v;
}

std::string DialNumberOf(const TModuleSettings& s, const std::string& faxNumber) {
  // The parts are joined as they stand, so any pause or separator must be in the prefix or suffix
  // itself.
  return s.DialPrefix + faxNumber + s.DialSuffix;
}

void ApplyPortValues(faxengine::TFxCustomComPort& port, const TModuleSettings& s, const TSessionValues& v) {
  port.SetAutoOpen(false);
  port.SetPromptForPort(false);
  // An open port keeps its number, so a changed "Com Port" takes effect at a set-up that finds the
  // port closed. The clamp comes before the cast, which would turn -1 into 65535.
  if (!port.Open()) port.SetComNumber(static_cast<uint16_t>(std::clamp(s.ComPort, 0, 255)));
  port.SetUseEventWord(s.UseEventWord);
  // The sizes are set ahead of the marks below, which are positions within these buffers.
  port.SetInSize(v.BufferSize);
  port.SetOutSize(v.BufferSize);
  // The fixed marks first, then the ones of the flow control in use.
  port.SetBufferFull(22118);
  port.SetBufferResume(2457);
  port.SetSWFlowOptions(v.SWFlow);
  port.SetBufferFull(v.BufferFull);
  port.SetBufferResume(v.BufferResume);
  port.SetLogSize(v.LogSize);
  port.SetThreadPriorityBoost(static_cast<uint8_t>(std::clamp(s.CommThreadPriority, 0, 2)));
}

namespace {

void ApplyCommonValues(faxengine::TFxCustomAbstractFax& fax, const TSessionValues& v) {
  fax.SetFaxClass(v.FaxClass);
  fax.SetDesiredBPS(v.DesiredBPS);
  fax.SetDesiredECM(v.DesiredECM);
  fax.SetSoftwareFlow(v.SoftwareFlow);
  fax.SetModemInit(v.ModemInit);
}

}  // namespace

void ApplySendValues(faxengine::TFxCustomSendFax& fax, const TModuleSettings& s, const TSessionValues& v) {
  ApplyCommonValues(fax, v);
  fax.SetSafeMode(v.SafeMode);
  // "Pulse Dialing" is the opposite of what the component asks for, hence the negation.
  fax.SetToneDial(!s.PulseDialing);
  fax.SetBlindDial(s.BlindDial);
  fax.SetDetectBusy(s.DetectBusy);
  // Clamped because the cast alone would wrap: 70000 would become 4464 instead of 65535. The same
  // setting also stands in the send init string as S7.
  fax.SetDialWait(static_cast<uint16_t>(std::clamp(s.WaitToConnect, 0, 65535)));
  fax.SetDialRetryWait(static_cast<uint16_t>(std::clamp(s.WaitOnBusy, 0, 65535)));
}

void ApplyReceiveValues(faxengine::TFxCustomReceiveFax& fax, const TModuleSettings& s, const TSessionValues& v) {
  ApplyCommonValues(fax, v);
  fax.SetResetModem(s.ResetModem);
  fax.SetResetCmd(s.ResetCommand);
  // A negative ring count becomes 0 rather than a huge one.
  fax.SetAnswerOnRing(static_cast<uint16_t>(std::clamp(s.AnswerOnRing, 0, 65535)));
  fax.SetUseCallerID(s.UseCallerID);
  fax.SetCallerIDInit(s.CallerIDModemInit);
  fax.SetUseDistinctiveRing(s.UseDistinctiveRing);
  fax.SetDRModemInit(s.DRModemInit);
  fax.SetDRDronValue(s.DRDronValue);
}

}  // namespace ov::jobs
