/*
 * Joins the stored COM map with the serial devices the kernel reports to give each port a lasting
 * number. ReadMap loads the map afresh on each call, so a change made through MapComPort shows in
 * the next lookup. ListComPorts takes mapped entries first, then ttyS devices at their fixed
 * numbers, then gives USB and ACM devices free numbers and stores them, so listing can write to
 * the registry.
 */
#include "platform/com_ports.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/registry.h"
#include "platform/text.h"

namespace ov::platform {
namespace fs = std::filesystem;
namespace {

// Yields an empty string when the file cannot be read, so a UART without a readable type does not
// compare equal to "0" and is kept.
std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The udev model of a character device, from the udev database, else empty.
std::string UdevModel(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  // The udev file is named by device number: a character device with major 188 and minor 0 has its
  // record in c188:0.
  fs::path db = "/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::ifstream in(db);
  std::string line, model, fromDb;
  while (std::getline(in, line)) {
    // 25 and 11 are the lengths of the two prefixes. The name from the hardware database wins over
    // the device's own, in which underscores stand for blanks.
    if (line.rfind("E:ID_MODEL_FROM_DATABASE=", 0) == 0) fromDb = line.substr(25);
    if (line.rfind("E:ID_MODEL=", 0) == 0) model = line.substr(11);
  }
  std::replace(model.begin(), model.end(), '_', ' ');
  return !fromDb.empty() ? fromDb : model;
}

bool SaysModem(const std::string& model) {
  std::string lower = LowerCp1252(model);
  return lower.find("modem") != std::string::npos || lower.find("fax") != std::string::npos;
}

// Serial devices of the kernel: legacy UARTs that have hardware behind them,
// USB serial adapters and ACM modems.
std::vector<std::string> DetectSerialDevices() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
    std::string name = entry.path().filename().string();
    bool uart = name.rfind("ttyS", 0) == 0;
    bool usb = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
    if (!uart && !usb) continue;
    if (!fs::exists(entry.path() / "device", ec)) continue;
    // A UART slot without hardware reports type 0 (unknown port).
    if (uart && ReadFirstLine(entry.path() / "type") == "0") continue;
    found.push_back("/dev/" + name);
  }
  // Directory order is arbitrary; sorting makes the numbering of several new devices repeatable.
  // It is text order, so ttyUSB10 comes before ttyUSB2.
  std::sort(found.begin(), found.end());
  return found;
}

// Returns 0 for a name that is not "COM" plus digits: "com3" gives 3, "COM3x" gives 0. The test
// against 1000 comes before each multiplication, so a long digit string cannot overflow n.
int ComNumberOfName(const std::string& name) {
  if (name.size() < 4 || !SameTextCp1252(name.substr(0, 3), "COM")) return 0;
  int n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 1000) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

std::map<int, std::string> ReadMap() {
  std::map<int, std::string> map;
  Registry reg(KEY_READ);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kComPortMapKey)) return map;
  for (const auto& name : reg.GetValueNames()) {
    int n = ComNumberOfName(name);
    if (n <= 0 || reg.GetDataType(name) != RegDataType::String) continue;
    std::string dev = reg.ReadString(name);
    // "COM3" and "COM03" both give 3, and the later of the two wins.
    if (!dev.empty()) map[n] = dev;
  }
  return map;
}

}  // namespace

std::string ComPortDevice(int number) {
  auto map = ReadMap();
  auto it = map.find(number);
  if (it != map.end()) return it->second;
  // Port numbers start at 1 and ttyS at 0, so COM3 without an entry is /dev/ttyS2.
  return "/dev/ttyS" + std::to_string(number - 1);
}

void MapComPort(int number, const std::string& device) {
  Registry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(kComPortMapKey, true)) throw RegistryError("Cannot open the COM port map");
  std::string name = "COM" + std::to_string(number);
  if (device.empty())
    reg.DeleteValue(name);
  else
    reg.WriteString(name, device);
  reg.CloseKey();
}

std::vector<ComPortInfo> ListComPorts() {
  auto map = ReadMap();
  std::map<int, ComPortInfo> ports;
  std::set<std::string> known;
  std::error_code ec;
  for (const auto& [n, dev] : map) {
    known.insert(dev);
    // A mapped device that is absent is not listed, but its number stays taken in map, so an
    // unplugged adapter finds it again.
    if (!fs::exists(dev, ec)) continue;
    ComPortInfo info;
    info.number = n;
    info.device = dev;
    info.mapped = true;
    info.modelName = UdevModel(dev);
    info.isModem = true;
    ports[n] = info;
  }
  std::vector<std::string> newcomers;
  for (const auto& dev : DetectSerialDevices()) {
    if (known.count(dev)) continue;
    if (dev.rfind("/dev/ttyS", 0) == 0) {
      // 9 is the length of "/dev/ttyS"; "/dev/ttyS0" becomes COM1.
      int n = std::stoi(dev.substr(9)) + 1;
      if (map.count(n)) continue;  // the number is mapped to another device
      ComPortInfo info;
      info.number = n;
      info.device = dev;
      info.modelName = UdevModel(dev);
      info.isModem = SaysModem(info.modelName);
      ports[n] = info;
    } else {
      // These wait until the ttyS ports are placed. "/dev/ttyACM0" sorts before "/dev/ttyS0" and
      // would otherwise look for a number before COM1 is taken.
      newcomers.push_back(dev);
    }
  }
  // USB and ACM devices take the next free numbers, kept in the map.
  for (const auto& dev : newcomers) {
    int n = 1;
    // The sysfs test also skips the natural number of a real UART that is mapped elsewhere: with
    // ttyS2 mapped as COM7, COM3 is not given away.
    while (ports.count(n) || map.count(n) || (n <= 32 && fs::exists("/sys/class/tty/ttyS" + std::to_string(n - 1) + "/device", ec) &&
                                               ReadFirstLine("/sys/class/tty/ttyS" + std::to_string(n - 1) + "/type") != "0"))
      ++n;
    MapComPort(n, dev);
    map[n] = dev;
    ComPortInfo info;
    info.number = n;
    info.device = dev;
    info.mapped = true;
    info.modelName = UdevModel(dev);
    info.isModem = true;  // now a mapped port
    ports[n] = info;
  }
  std::vector<ComPortInfo> out;
  // The map is keyed by number, which yields the ascending order.
  for (auto& [n, info] : ports) out.push_back(std::move(info));
  return out;
}

}  // namespace ov::platform
