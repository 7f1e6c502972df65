// The settings store with 500, 2,000 and 8,000 values in one key: writing
// them, saving, reading them back and loading the file again, per value, so
// that the slope shows (linear growth keeps the time per value flat). One
// save is set beside its floor: the same bytes written to a temporary file,
// flushed with fsync and renamed over the file (and the folder flushed, as
// the store does). Medians of 9 runs, each in a fresh configuration folder,
// with the min, median and max of each and the machine's load.
// Writing, reading and loading are timed in the thread's CPU time, the save
// and its floor (which wait on the disk) on the wall clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "platform/registry.h"

namespace {

using ov::bench::CpuSeconds;
using ov::bench::Median;
using ov::bench::Seconds;
using ov::platform::Registry;

constexpr const char* kKey = "\\Software\\Orvane Software\\Bench";

std::string ValueName(int i) { return "Setting Number " + std::to_string(i); }

// The save floor: the file's bytes to a temporary file, fsync, rename, and
// the folder flushed.
void FloorSave(const std::string& dir, const std::string& text) {
  const std::string tmp = dir + "/floor.tmp", file = dir + "/floor.reg";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) std::abort();
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(d);
  ::close(d);
}

}  // namespace

int main() {
  const std::string base = std::filesystem::temp_directory_path().string() + "/ovregbench-" + std::to_string(getpid());
  std::filesystem::create_directories(base);
  int folder = 0;
  double firstPerValue[3] = {0, 0, 0};
  std::printf("%6s %14s %14s %14s %14s\n", "values", "write us/val", "read us/val", "load us/val", "save ms");
  for (const int n : {500, 2000, 8000}) {
    std::vector<double> write, read, load, save, floor;
    for (int run = 0; run < 9; ++run) {
      const std::string dir = base + "/" + std::to_string(folder++);
      std::filesystem::create_directories(dir);
      ::setenv("OV_CONFIG_DIR", dir.c_str(), 1);
      Registry r;
      write.push_back(CpuSeconds([&] {
        r.OpenKey(kKey, true);
        for (int i = 0; i < n; ++i) r.WriteInteger(ValueName(i), i);
      }));
      save.push_back(Seconds([&] { r.CloseKey(); }));
      long sum = 0;
      read.push_back(CpuSeconds([&] {
        r.OpenKeyReadOnly(kKey);
        for (int i = 0; i < n; ++i) sum += r.ReadInteger(ValueName(i));
        r.CloseKey();
      }));
      if (sum != static_cast<long>(n) * (n - 1) / 2) std::abort();
      const std::string file = dir + "/HKEY_CURRENT_USER.reg";
      load.push_back(CpuSeconds([&] {
        ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);  // as if another process wrote it
        if (!r.KeyExists(kKey)) std::abort();
      }));
      std::stringstream text;
      text << std::ifstream(file).rdbuf();
      floor.push_back(Seconds([&] { FloorSave(dir, text.str()); }));
      std::filesystem::remove_all(dir);
    }
    const double perValue[3] = {Median(write) / n * 1e6, Median(read) / n * 1e6, Median(load) / n * 1e6};
    std::printf("%6d %14.3f %14.3f %14.3f %14.3f\n", n, perValue[0], perValue[1], perValue[2], Median(save) * 1e3);
    std::printf("       one save %.3f ms, floor %.3f ms: ratio save/floor %.2f\n", Median(save) * 1e3,
                Median(floor) * 1e3, Median(save) / Median(floor));
    const auto spread = [](const char* what, const std::vector<double>& v, double scale) {
      const ov::bench::Spread s = ov::bench::Spread::Of(v);
      std::printf("  %s min/med/max %.3f/%.3f/%.3f", what, s.min * scale, s.median * scale, s.max * scale);
    };
    spread("write us/val", write, 1e6 / n);
    spread("read us/val", read, 1e6 / n);
    spread("load us/val", load, 1e6 / n);
    std::printf("\n");
    spread("save ms", save, 1e3);
    spread("floor ms", floor, 1e3);
    std::printf("  load %.2f\n", ov::bench::LoadAverage());
    if (n == 500)
      for (int k = 0; k < 3; ++k) firstPerValue[k] = perValue[k];
    else
      std::printf("       per value against 500 values: write %.2f, read %.2f, load %.2f (1.0 is linear)\n",
                  perValue[0] / firstPerValue[0], perValue[1] / firstPerValue[1], perValue[2] / firstPerValue[2]);
  }
  std::filesystem::remove_all(base);
  return 0;
}
