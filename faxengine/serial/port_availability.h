// Whether a COM port can be used, and the operator's choice of a port.
//
// COM port N is the device of the COM map (platform/com_ports.h). A port is
// available when its device opens, or when it exists but another program
// holds it. The port selection dialog lives in the engine's UI library
// (faxengine/ui/com_select_form.h), which installs itself here as the port
// selector; the engine asks it through SelectComPort and never sees Qt.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ov::faxengine {

// The device path that COM port `number` opens.
std::string ComPortDeviceName(int number);

// Whether COM port `number` exists, also when another program holds it.
// Opens and closes the device once; 0 is never available.
bool IsPortAvailable(int number);

// The available ports among 1 to `highest`, in number order.
std::vector<int> AvailableComPorts(int highest = 50);

// Shows the port selection to the operator and returns the chosen number,
// or 0 when none was chosen. Set to empty to remove it.
using PortSelector = std::function<int()>;
void SetPortSelector(PortSelector selector);
// The installed selector's answer; 0 when no selector is installed.
int SelectComPort();

}  // namespace ov::faxengine
