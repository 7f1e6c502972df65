// A receive record on a test port and window, shared by the receive suites.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "faxengine/protocol/receive_fax.h"
#include "faxengine/serial/dispatcher.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine::test {

// Takes one fax the program's way (OneFax, ExitOnError), files named by
// count in `folder`.
struct ReceiveSession : TReceiveFaxRecord {
  ReceiveSession(SessionPort& port, TestFaxWindow& window, const std::string& folder, TFaxClass faxClass) {
    afInitSessionData(*this, "+49 40 5550000", &port.port(), window.hwnd());
    port.port().InitLogging(8 << 20);
    InitClassData(*this);
    OneFax = true;
    aPData->aFlags |= afExitOnError;
    aPData->aFaxClass = faxClass;
    aPData->aDestDir = folder;
    ClassData->cMaxFaxBPS = 14400;
    window.onFaxName = [](TFaxRecord& fp) { afSetFaxName(fp, afNameByCount(fp)); };
  }
  // The machine still reports its last status after the finish: the port's
  // threads stop before the record goes.
  ~ReceiveSession() override {
    TFxBaseDispatcher* port = aPData->aPort;
    port->CloseDevice();
    platform::PumpMessagesUntil([port] { return port->RunningThreads() == 0; }, 10000);
  }
  TModemClassData& cd() { return *ClassData; }
  TFaxSessionData& data() { return *aPData; }
  // Starts receive mode and waits until the machine waits for a call (its
  // state read under the machine lock).
  bool StartWaiting(uint32_t ms = 15000) {
    afStartFax(*this, fPrepareFaxReceive, ReceiveStateMachine);
    return platform::PumpMessagesUntil(
        [this] {
          std::unique_lock<std::recursive_mutex> machine(MachineLock, std::try_to_lock);
          return machine.owns_lock() && fState == rfWaiting;
        },
        ms);
  }
  // The dispatch log so far, for a failing test's message.
  std::string Log(const std::string& file) {
    aPData->aPort->DumpDispatchLog(file, false, false);
    return ov::test::ReadFile(file);
  }
  void Cancel() { afCallStateMachine(*this, FXW_FAXCANCEL, 0, afCallData(*this)); }
};

// The received fax files of `folder`, in name order.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".OVX") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace ov::faxengine::test
