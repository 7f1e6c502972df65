/*
 * Writes the entries COM1 up to the given number into the registry's COM map, each naming a path
 * such as folder/none1, and throws if the key cannot be opened.
 */
#include "tests/support/com_map.h"

#include <stdexcept>

#include "platform/com_ports.h"
#include "platform/registry.h"

namespace ov::test {

void MapComPortsAway(const std::string& folder, int highest) {
  platform::Registry reg;
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(platform::kComPortMapKey, true)) throw std::runtime_error("cannot open the COM map");
  for (int n = 1; n <= highest; ++n) reg.WriteString("COM" + std::to_string(n), folder + "/none" + std::to_string(n));
  reg.CloseKey();
}

}  // namespace ov::test
