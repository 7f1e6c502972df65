// Side-by-side timing of the benchmarks: the two sides of a pair run
// interleaved, one after the other, on the same clock; the medians are
// compared, and the spread of both sides and the machine's load are printed
// with them so that a run on a busy machine shows as one.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace ov::bench {

inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the calling thread: for work that waits on nothing, so
// that other programs on a busy machine do not stretch it.
inline double CpuSeconds(const std::function<void()>& work) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  work();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Min, median and max of a side's repetitions, in seconds.
struct Spread {
  double min = 0, median = 0, max = 0;
  static Spread Of(const std::vector<double>& v) {
    if (v.empty()) return {};
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, Median(v), *hi};
  }
};

struct PairResult {
  double ours = 0;       // median seconds
  double reference = 0;  // median seconds
  Spread oursSpread, referenceSpread;
  double Ratio() const { return ours > 0 ? reference / ours : 0; }  // our speed / the reference's
  // The ratio of the fastest runs and of the slowest.
  double BestRatio() const { return oursSpread.min > 0 ? referenceSpread.min / oursSpread.min : 0; }
  double WorstRatio() const { return oursSpread.max > 0 ? referenceSpread.max / oursSpread.max : 0; }
};

enum class Clock { Wall, ThreadCpu };

// Runs both once to warm up, then `runs` times each, alternating; `prepare`
// (untimed) runs before every run of ours, `prepareReference` before every
// run of the reference. Work that waits on nothing (no files flushed) is
// best timed on the thread's CPU clock.
inline PairResult TimePair(const std::function<void()>& ours, const std::function<void()>& reference, int runs = 15,
                           const std::function<void()>& prepare = nullptr,
                           const std::function<void()>& prepareReference = nullptr, Clock clock = Clock::Wall) {
  auto time = [clock](const std::function<void()>& work) {
    return clock == Clock::Wall ? Seconds(work) : CpuSeconds(work);
  };
  auto timedOurs = [&] {
    if (prepare) prepare();
    return time(ours);
  };
  auto timedReference = [&] {
    if (prepareReference) prepareReference();
    return time(reference);
  };
  timedOurs();
  timedReference();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    if (i % 2) {
      b.push_back(timedReference());
      a.push_back(timedOurs());
    } else {
      a.push_back(timedOurs());
      b.push_back(timedReference());
    }
  }
  PairResult r;
  r.oursSpread = Spread::Of(a);
  r.referenceSpread = Spread::Of(b);
  r.ours = r.oursSpread.median;
  r.reference = r.referenceSpread.median;
  return r;
}

// A line of /proc/self/status in KB ("VmHWM", "VmRSS"), or -1.
inline long StatusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Sets the peak resident memory back to what is resident now.
inline bool ResetPeakMemory() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The 1-minute load average, or -1 where it cannot be read.
inline double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// One line per pair: medians and ratio, then min/median/max of both sides in
// ms, the ratios of the fastest and of the slowest runs, and the load.
inline void PrintPair(const char* what, const PairResult& r, const char* reference) {
  std::printf("%-34s ours %9.3f ms  %-8s %9.3f ms  ratio %.2f\n", what, r.ours * 1e3, reference, r.reference * 1e3,
              r.Ratio());
  std::printf("%-34s   min/med/max ours %.3f/%.3f/%.3f  %s %.3f/%.3f/%.3f  ratio min %.2f max %.2f  load %.2f\n", "",
              r.oursSpread.min * 1e3, r.oursSpread.median * 1e3, r.oursSpread.max * 1e3, reference,
              r.referenceSpread.min * 1e3, r.referenceSpread.median * 1e3, r.referenceSpread.max * 1e3, r.BestRatio(),
              r.WorstRatio(), LoadAverage());
  std::fflush(stdout);
}

}  // namespace ov::bench
