// COM port numbers on Linux.
//
// The server names serial ports "COM1".."COM255". Each number maps to a device
// path through a persistent map, HKEY_LOCAL_MACHINE\SOFTWARE\Orvane Software\Serial
// Ports ("COM3"="/dev/ttyUSB0"); a number without an entry is
// /dev/ttyS<N-1>. Serial devices found under /sys/class/tty get numbers of
// their own: ttyS<n> is COM<n+1>, every other device (USB, ACM) the next free
// number, written to the map so that it keeps it. Tests map pseudo-terminals
// and emulated modems into the same map.
#pragma once

#include <string>
#include <vector>

namespace ov::platform {

inline constexpr const char* kComPortMapKey = "\\SOFTWARE\\Orvane Software\\Serial Ports";

struct ComPortInfo {
  int number = 0;          // the N of "COMN"
  std::string device;      // device path
  std::string modelName;   // udev model name, empty when unknown
  bool mapped = false;     // listed in the COM map
  bool isModem = false;    // a mapped port, or a device whose model name says modem
};

// The device path of COM port `number`.
std::string ComPortDevice(int number);
// Adds or replaces an entry of the COM map; an empty device removes it.
void MapComPort(int number, const std::string& device);
// The COM ports present on this machine, in number order: mapped entries whose
// device exists, and detected serial devices.
std::vector<ComPortInfo> ListComPorts();

}  // namespace ov::platform
