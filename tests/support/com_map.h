// Test fixture for the COM map: points a range of COM numbers at paths that
// do not exist, so that a test that walks the ports never touches a real
// serial device of the machine. REQUIRES: a temporary configuration store
// (TempEnvTest).
#pragma once

#include <string>

namespace ov::test {

// Maps COM1 to COM`highest` to missing files in `folder`, in one write.
void MapComPortsAway(const std::string& folder, int highest = 50);

}  // namespace ov::test
