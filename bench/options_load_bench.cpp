// LoadAllOptions on a full registry: 32 configured modems, 50 network
// clients with notifications and privilege records, and forwarding rules of
// every kind. The forward-to-fax worker loads a private settings object for
// every fax it forwards, so this is paid per fax.
//
// The reference reads the same settings tree once through one registry
// object, every value by its type (the least any loader of the store must
// do). Interleaved runs; prints min, median and max of both sides and the
// ratio of our speed over the reference's (below 1: ours is slower).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_timing.h"
#include "foundation/settings/modem_finder.h"
#include "foundation/settings/options.h"
#include "foundation/utils/auto_lock_timer.h"
#include "platform/com_ports.h"
#include "platform/registry.h"

namespace {

using namespace ov::foundation;
using ov::platform::Registry;

constexpr int kModems = 32;
constexpr int kClients = 50;

class IdleTimer : public TAutoLockTimer {
 public:
  void SetInterval(uint32_t ms) override { interval_ = ms; }
  uint32_t Interval() const override { return interval_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool Enabled() const override { return enabled_; }

 private:
  uint32_t interval_ = 0;
  bool enabled_ = false;
};

std::string Key(const std::string& section) { return std::string(RegistryRoot) + "\\" + section; }

void PutText(Registry& reg, const std::string& section, const char* name, const std::string& value) {
  if (reg.OpenKey(Key(section), true)) reg.WriteString(name, value);
}
void PutInt(Registry& reg, const std::string& section, const char* name, int32_t value) {
  if (reg.OpenKey(Key(section), true)) reg.WriteInteger(name, value);
}

// The store, the data root and the modem ports in a temporary folder,
// removed at the end.
std::string folder;

void PrepareFullRegistry() {
  folder = std::filesystem::temp_directory_path().string() + "/ovoptbench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  ::setenv("OV_CONFIG_DIR", (folder + "/config").c_str(), 1);
  ::setenv("OV_ROOT", (folder + "/root").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
  std::filesystem::create_directories(folder + "/config");
  SetAutoLockTimerFactory([] { return std::make_unique<IdleTimer>(); });
  for (int com = 1; com <= 50; ++com) {
    std::string device = folder + "/absent" + std::to_string(com);
    if (com >= 3 && com < 3 + kModems) {
      device = folder + "/com" + std::to_string(com);
      std::ofstream(device).put('\n');
    }
    ov::platform::MapComPort(com, device);
  }
  TModemFinder::RefreshModemList();
  {
    Registry reg;  // one save for the whole set-up
    PutInt(reg, "Modems", "Modems Configured", kModems);
    for (int n = 1; n <= kModems; ++n) {
      const std::string m = "Modems\\Modem " + std::to_string(n);
      PutText(reg, m, "Modem Name", "Modem on COM" + std::to_string(n + 2));
      PutInt(reg, m, "Modem Number", n);
      PutInt(reg, m, "Used For", 2);
    }
    for (const char* kind : {"Forwarding\\General\\ToEmail", "Forwarding\\General\\ToFax",
                             "Forwarding\\Selective\\ToEmail", "Forwarding\\Selective\\ToFax"})
      PutInt(reg, kind, "Enabled", 1);
    for (int r = 0; r < 10; ++r) {
      const std::string who = std::to_string(r);
      PutText(reg, "Forwarding\\General\\ToEmail\\user" + who + "@example.org\\Modem 1", "Modem Name", "m");
      PutText(reg, "Forwarding\\General\\ToFax\\555000" + who + "\\Modem 2", "Modem Name", "m");
      PutText(reg, "Forwarding\\Selective\\ToEmail\\Pattern" + who + "*\\sel" + who + "@example.org\\Modem 3", "Modem Name", "m");
      PutText(reg, "Forwarding\\Selective\\ToFax\\Pattern" + who + "*\\555100" + who + "\\Modem 4", "Modem Name", "m");
    }
    for (int c = 0; c < kClients; ++c) {
      const std::string client = "PC" + std::to_string(c);
      PutInt(reg, "Network Clients\\" + client, "Priority", 1 + c % 3);
      for (int e = 0; e < 2; ++e)
        PutText(reg, "Network Client Notifications\\" + client + "\\p" + std::to_string(e) + "@example.org", "Name", "P");
    }
  }
  TOptions first;  // writes every default and the privilege records once
  first.LoadAllOptions(false);
}

size_t ReadTree(Registry& reg, const std::string& key) {
  if (!reg.OpenKeyReadOnly(key)) return 0;
  size_t n = 0;
  for (const auto& name : reg.GetValueNames()) {
    switch (reg.GetDataType(name)) {
      case ov::platform::RegDataType::Integer: n += static_cast<size_t>(reg.ReadInteger(name) & 1); break;
      case ov::platform::RegDataType::String: n += reg.ReadString(name).size(); break;
      case ov::platform::RegDataType::Binary: n += reg.ReadBinary(name).size(); break;
      default: break;
    }
  }
  for (const auto& sub : reg.GetKeyNames()) n += ReadTree(reg, key + "\\" + sub);
  return n;
}

}  // namespace

int main() {
  PrepareFullRegistry();
  size_t sink = 0;
  bool complete = true;
  const auto r = ov::bench::TimePair(
      [&] {
        TOptions o;
        o.LoadAllOptions(false);
        sink += o.Forward_ToEmailList.size();
        complete &= o.Modem_List.size() == kModems && o.Client_List.size() == kClients;
      },
      [&] {
        Registry reg;
        sink += ReadTree(reg, RegistryRoot);
      },
      31);
  ov::bench::PrintPair("LoadAllOptions vs one tree read", r, "tree");
  if (!complete) std::printf("  the registry was incomplete\n");
  std::printf("  (%zu)\n", sink % 10);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
