// Modem class probing outside a fax session: single AT commands with their
// replies, the fax classes a modem offers ("AT+FCLASS=?"), and the class
// detection of every configured modem whose setting is "Detect".
//
// The routines run on the calling thread and block it: SendAtCommand for at
// least one second plus the reading time. A port that a fax session holds
// cannot be opened, and the probe then fails quietly. None of them raises.
//
// Usage (the settings dialog, the main window, the modem manager):
//   int in, out, setting;
//   if (ProbeModemClass(3, in, out, setting)) SaveModemClassAndBaud(n, setting, in, out);
//   AutoDetectModemFaxClasses();  // every "Detect" modem, then the settings reloaded
#pragma once

#include <string>

#include "faxengine/components/com_port.h"
#include "foundation/texts/fax_class_codes.h"

namespace ov::foundation {

// Sends the command and a carriage return on an open port, waits about one
// second, then collects what has arrived (for at most `seconds`, and only
// while characters are waiting). Line ends are removed, and so is an echo of
// the command at the very start. timedOut is True when not one character
// came. A port error leaves reply and timedOut as they were.
void SendAtCommand(faxengine::TFxCustomComPort& port, const std::string& command, std::string& reply,
                   bool& timedOut, int seconds);
// Opens COM port `comPort`, sends the command (3 seconds for the reply, which
// is not used) and closes the port.
void SendModemCommand(int comPort, const std::string& command);
// Asks the modem on COM port `comPort` "AT+FCLASS=?". True when it answered;
// `setting` is then the class setting of the reply (ParseFaxClassReply),
// and both speed indexes are 0 (33600) for class 2.1, else 8 (14400).
bool ProbeModemClass(int comPort, int& receiveIndex, int& sendIndex, int& setting);
// The classes the modem on the port offers, as the fax engine's receive
// component reads them; the port is left open.
TFaxClasses QueryModemFaxClasses(faxengine::TFxCustomComPort& port);
// Probes every configured modem whose "Fax Class" is 0 (detect) and that has
// a COM port, stores what a probe found (SaveModemClassAndBaud) and reloads
// the settings of GlobalOptions after each one stored.
void AutoDetectModemFaxClasses();
// Reloads every section of GlobalOptions from the registry (nothing without
// GlobalOptions).
void ReloadGlobalOptions();

}  // namespace ov::foundation
