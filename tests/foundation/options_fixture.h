// Fixture of the settings object's load and save tests: an empty temporary
// registry and data root, installed modems on COM ports mapped to files, a
// hub window that keeps the error lines posted to it, and a dump of every
// key and value below RegistryRoot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_finder.h"
#include "foundation/settings/options.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/utils/hub_posting.h"
#include "foundation/utils/splash_log.h"
#include "platform/com_ports.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/com_map.h"
#include "tests/support/temp_dir.h"

namespace ov::test {

// The fixed clock of the loaders: 15 March 2023, 06:00.
inline constexpr foundation::TDateTime kFixedClock = 45000.25;

// Takes the error lines posted to the hub.
class ErrorHub {
 public:
  ErrorHub() {
    window_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lParam) -> platform::LRESULT {
          if (msg == foundation::WM_ERROR_LOG) {
            auto block = platform::TakeBlock<foundation::TErrorLogBlock>(lParam);
            errors_.push_back(block->ProcName.str() + ": " + block->Message.str());
          } else if (msg == foundation::WM_LOG_LINE) {
            platform::TakeBlock<foundation::TLogLineBlock>(lParam);
          }
          return 0;
        });
    foundation::SetHubWindow(window_);
  }
  ~ErrorHub() {
    foundation::SetHubWindow(0);
    Pump();
    platform::DestroyMessageWindow(window_);
  }
  const std::vector<std::string>& Errors() {
    Pump();
    return errors_;
  }
  // The error lines that hold `text`.
  int Count(const std::string& text) {
    const auto& e = Errors();
    return static_cast<int>(std::count_if(e.begin(), e.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }));
  }

 private:
  void Pump() {
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
  }
  platform::HWND window_ = 0;
  std::vector<std::string> errors_;
};

class SettingsTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    MapComPortsAway(tmp_ / "absent");
    foundation::TModemFinder::RefreshModemList();
    foundation::NoSetPermissions = false;
    hub_ = std::make_unique<ErrorHub>();
  }
  void TearDown() override {
    hub_.reset();
    foundation::SetUsingIFaxTable(nullptr);
    foundation::SetSplashSink(nullptr);
    foundation::NoSetPermissions = false;
    foundation::ShutdownInProgress = false;
    ::unsetenv("XDG_CONFIG_HOME");
    TempEnvTest::TearDown();
  }

  // Installed modems "Modem on COM<n>" for n in [first, first + count), each
  // configured as Modems\Modem <k> (k from 1), receiving and sending.
  void InstallModems(int count, int first = 3) {
    for (int i = 0; i < count; ++i) {
      const int com = first + i;
      const std::string device = tmp_ / ("com" + std::to_string(com));
      WriteFile(device, "");
      platform::MapComPort(com, device);
      const std::string k = "Modems\\Modem " + std::to_string(i + 1);
      Put(k, "Modem Name", "Modem on COM" + std::to_string(com));
      PutInt(k, "Modem Number", i + 1);
      PutInt(k, "Used For", 2);
    }
    PutInt("Modems", "Modems Configured", count);
    foundation::TModemFinder::RefreshModemList();
  }

  std::unique_ptr<foundation::TOptions> NewOptions() {
    auto o = std::make_unique<foundation::TOptions>();
    o->Clock = [] { return kFixedClock; };
    return o;
  }
  std::unique_ptr<foundation::TOptions> Loaded() {
    auto o = NewOptions();
    o->LoadAllOptions(false);
    return o;
  }

  std::string Root() const { return tmp_ / "root"; }
  std::unique_ptr<ErrorHub> hub_;
};

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// Every key ("[key]") and value ("key|name|type|data") below RegistryRoot,
// with `root` in texts replaced by <ROOT>; the binary values named in
// `sizedOnly` show their size only.
inline void DumpKey(const std::string& relative, std::vector<std::string>& out, const std::string& root,
                    const std::vector<std::string>& sizedOnly) {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(Key(relative))) return;
  out.push_back("[" + relative + "]");
  for (const auto& name : reg.GetValueNames()) {
    std::string line = relative + "|" + name + "|";
    switch (reg.GetDataType(name)) {
      case platform::RegDataType::Integer: line += "int|" + std::to_string(reg.ReadInteger(name)); break;
      case platform::RegDataType::String: {
        std::string text = reg.ReadString(name);
        for (size_t at; !root.empty() && (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<ROOT>");
        line += "text|" + text;
        break;
      }
      case platform::RegDataType::Binary: {
        const auto bytes = reg.ReadBinary(name);
        const bool sized = std::find(sizedOnly.begin(), sizedOnly.end(), relative + "|" + name) != sizedOnly.end();
        line += "binary|" + (sized ? "<" + std::to_string(bytes.size()) + " bytes>" : Hex(bytes));
        break;
      }
      default: line += "?"; break;
    }
    out.push_back(line);
  }
  for (const auto& sub : reg.GetKeyNames()) DumpKey(relative.empty() ? sub : relative + "\\" + sub, out, root, sizedOnly);
}

inline std::vector<std::string> DumpSettings(const std::string& root, const std::vector<std::string>& sizedOnly = {}) {
  std::vector<std::string> out;
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(foundation::RegistryRoot)) return out;
  for (const auto& section : reg.GetKeyNames()) DumpKey(section, out, root, sizedOnly);
  return out;
}

}  // namespace ov::test
