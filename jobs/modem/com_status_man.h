// The COM port check before the modem pool starts: every configured modem's
// port is opened for an instant, and a port the modem discovery finds the
// modem's name on replaces the configured one in the registry first.
//
// The dialog that shows a failed check lives in jobs/ui; RunComPortCheck
// takes it as a function, so that the decision is one call. Main thread,
// during start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ov::jobs {

struct TComStatusRecord {
  int32_t ModemNumber = 0;
  std::string ModemName;
  int32_t ComPort = 0;  // 0: none configured
  bool Available = false;
  // "Available (OK)", "(In use by another process)", "No Com Port
  // Configured" or the system's text of the failed open.
  std::string StatusText;
};

inline constexpr const char* kPortAvailableText = "Available (OK)";
inline constexpr const char* kPortInUseText = "(In use by another process)";
inline constexpr const char* kNoComPortText = "No Com Port Configured";

class TComStatusMan {
 public:
  // Create: one record per modem 1 to "Modems Configured", its port taken
  // from the discovery when that finds the modem's name elsewhere (and
  // written back at once).
  TComStatusMan();

  void CheckPorts();

  std::vector<TComStatusRecord> Records;
  int AvailableCount = 0;
  bool HasErrors = false;
};

// The start-up's check: true when the modems start. `askOperator` shows the
// failed check and gives the operator's answer (the dialog's continue
// flag); it is called only when a configured port failed.
bool RunComPortCheck(const std::function<bool(const TComStatusMan&)>& askOperator);

}  // namespace ov::jobs
