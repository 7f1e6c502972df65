/*
 * Talks to modems on serial ports to learn which fax classes they support and stores the result in
 * the settings. AutoDetectModemFaxClasses goes through the configured modems, ProbeModemClass asks
 * each one set to detect, and SendAtCommand does the exchange of command and reply. Port errors
 * are swallowed at each level, so callers judge by the returned values and not by exceptions.
 */
#include "foundation/modems/modem_probe.h"

#include <exception>

#include "faxengine/base/fx_timing.h"
#include "faxengine/components/fax_components.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_defaults.h"
#include "foundation/texts/definitions.h"
#include "platform/registry.h"

namespace ov::foundation {
namespace {

constexpr int kReplySeconds = 3;
constexpr int32_t kClosedPortDelayTicks = 9;
constexpr int32_t kReplyDelayTicks = 18;
constexpr int kIndex14400 = 8;
constexpr int kIndex33600 = 0;
constexpr int kClass2_1 = 5;

std::string ModemKey(int n) { return std::string(RegistryRoot) + "\\Modems\\Modem " + std::to_string(n); }

void Strip(std::string& text, char c) { std::erase(text, c); }

// Opens the port without its automatic opening and its port prompt; raises
// the port's open errors.
void OpenPort(faxengine::TFxComPort& port, int comPort) {
  port.SetComNumber(static_cast<uint16_t>(comPort));
  port.SetAutoOpen(false);
  port.SetPromptForPort(false);
  port.SetOpen(true);
}

}  // namespace

// Sends the command, waits a fixed time and then collects what has arrived. On a port error
// `reply` and `timedOut` keep the values the caller passed in, so both should be set beforehand.
void SendAtCommand(faxengine::TFxCustomComPort& port, const std::string& command, std::string& reply,
                   bool& timedOut, int seconds) {
  try {
    if (!port.Open()) faxengine::DelayTicks(kClosedPortDelayTicks, true);
    port.FlushOutBuffer();
    port.WriteString(command + "\r");
    faxengine::DelayTicks(kReplyDelayTicks, true);
    faxengine::TTickTimer timer;
    faxengine::NewTimer(timer, faxengine::SecsToTicks(seconds));
    timedOut = false;
    std::string got;
    bool readAny = false;
    // Ends as soon as no character is waiting, so the delay above has to be long enough for the
    // answer to arrive; the timer only limits a modem that keeps sending.
    while (port.CharAvailable() && !faxengine::TimerExpired(timer)) {
      got += port.ReadChar();
      readAny = true;
    }
    Strip(got, '\r');
    Strip(got, '\n');
    // Removes the echo of the command. "AT+FCLASS=?0,1,2OK", as left after the line ends are
    // stripped, becomes "0,1,2OK".
    if (!command.empty() && got.compare(0, command.size(), command) == 0) got.erase(0, command.size());
    reply = got;
    // Means that not one character came. A reply of bare line ends is empty too, but does not
    // count as a timeout.
    if (reply.empty() && !readAny) timedOut = true;
  } catch (const std::exception&) {
    // a port error ends the command quietly
  }
}

void SendModemCommand(int comPort, const std::string& command) {
  try {
    faxengine::TFxComPort port(nullptr);
    OpenPort(port, comPort);
    std::string reply;
    bool timedOut = false;
    SendAtCommand(port, command, reply, timedOut, kReplySeconds);
    port.SetOpen(false);
  } catch (const std::exception&) {
    // a port that cannot be opened gets no command
  }
}

// Returns whether the modem answered at all; `setting` can still be 0 then. The outputs get their
// defaults first, so they are defined even when the port fails.
bool ProbeModemClass(int comPort, int& receiveIndex, int& sendIndex, int& setting) {
  receiveIndex = sendIndex = kIndex14400;
  setting = 0;
  bool answered = false;
  try {
    faxengine::TFxComPort port(nullptr);
    OpenPort(port, comPort);
    std::string reply;
    bool timedOut = false;
    SendAtCommand(port, "AT+FCLASS=?", reply, timedOut, kReplySeconds);
    if (!reply.empty() && !timedOut) {
      setting = ParseFaxClassReply(reply);
      answered = true;
      if (setting == kClass2_1) receiveIndex = sendIndex = kIndex33600;
    }
    port.SetOpen(false);
  } catch (const std::exception&) {
    // the port could not be opened or failed: no answer
  }
  return answered;
}

// The port is closed before it is attached to the fax component and opened again afterwards. The
// result is 0 when anything fails.
TFaxClasses QueryModemFaxClasses(faxengine::TFxCustomComPort& port) {
  TFaxClasses classes = 0;
  try {
    faxengine::TFxReceiveFax fax(nullptr);
    if (port.Open()) port.SetOpen(false);
    fax.SetComPort(&port);
    port.SetOpen(true);
    fax.SetFaxClass(fcDetect);
    fax.SupportedFaxClasses();
    classes = fax.SupportedFaxClasses().Bits();
  } catch (const std::exception&) {
    // the classes stay unknown
  }
  return classes;
}

// Does nothing until the start-up has created the settings object.
void ReloadGlobalOptions() {
  if (GlobalOptions != nullptr) GlobalOptions->LoadAllOptions(false);
}

// Handles only modems whose class is 0, the value for detection, and which have a port. A modem
// that gives no usable answer keeps its settings.
void AutoDetectModemFaxClasses() {
  int configured = 0;
  {
    platform::Registry reg;
    if (!reg.OpenKeyReadOnly(std::string(RegistryRoot) + "\\Modems")) return;
    configured = ReadRegIntDef(reg, "Modems Configured", 0);
  }
  for (int n = 1; n <= configured; ++n) {
    int comPort = 0, faxClass = 0;
    {
      // The inner block closes the registry key before the slow probing and the save; a missing
      // modem key skips just that number.
      platform::Registry reg;
      if (!reg.OpenKeyReadOnly(ModemKey(n))) continue;
      comPort = ReadRegIntDef(reg, "Com Port", ModemDefaultInt("Com Port"));
      // The settings object's defaults: a modem without "Fax Class" is not
      // one set to detect.
      faxClass = ReadRegIntDef(reg, "Fax Class", ModemDefaultInt("Fax Class"));
    }
    if (faxClass != 0 || comPort == 0) continue;
    int receiveIndex = 0, sendIndex = 0, setting = 0;
    if (!ProbeModemClass(comPort, receiveIndex, sendIndex, setting) || setting == 0) continue;
    SaveModemClassAndBaud(n, setting, receiveIndex, sendIndex);
    // Reloaded after each save, so the settings object shows a detected modem while later ones are
    // still being probed.
    ReloadGlobalOptions();
  }
}

}  // namespace ov::foundation
