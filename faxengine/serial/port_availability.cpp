// Port availability and the port selector hook (see port_availability.h).
#include "faxengine/serial/port_availability.h"

#include <mutex>

#include "faxengine/serial/serial_device.h"
#include "platform/com_ports.h"

namespace ov::faxengine {
namespace {

std::mutex selectorLock;
PortSelector& Selector() {
  static PortSelector selector;
  return selector;
}

}  // namespace

std::string ComPortDeviceName(int number) { return platform::ComPortDevice(number); }

bool IsPortAvailable(int number) {
  if (number <= 0) return false;
  TFxWin32Dispatcher probe(nullptr);
  int32_t result = probe.OpenCom(ComPortDeviceName(number), 64, 64);
  if (result >= 0) {
    probe.CloseCom();
    return true;
  }
  // In use by another program, or refused to this user: the port exists.
  return result == -static_cast<int32_t>(platform::kSysAccessDenied);
}

std::vector<int> AvailableComPorts(int highest) {
  std::vector<int> ports;
  for (int n = 1; n <= highest; ++n)
    if (IsPortAvailable(n)) ports.push_back(n);
  return ports;
}

void SetPortSelector(PortSelector selector) {
  std::lock_guard<std::mutex> lock(selectorLock);
  Selector() = std::move(selector);
}

int SelectComPort() {
  PortSelector selector;
  {
    std::lock_guard<std::mutex> lock(selectorLock);
    selector = Selector();
  }
  return selector ? selector() : 0;
}

}  // namespace ov::faxengine
