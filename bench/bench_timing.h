// Side-by-side timing of the benchmarks: the two sides of a pair run
// interleaved, one after the other, on the same clock, and the medians are
// compared.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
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

struct PairResult {
  double ours = 0;       // median seconds
  double reference = 0;  // median seconds
  double Ratio() const { return ours > 0 ? reference / ours : 0; }  // our speed / the reference's
};

// Runs both once to warm up, then `runs` times each, alternating; `prepare`
// (untimed) runs before every run of ours.
inline PairResult TimePair(const std::function<void()>& ours, const std::function<void()>& reference, int runs = 15,
                           const std::function<void()>& prepare = nullptr) {
  auto timedOurs = [&] {
    if (prepare) prepare();
    return Seconds(ours);
  };
  timedOurs();
  reference();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    if (i % 2) {
      b.push_back(Seconds(reference));
      a.push_back(timedOurs());
    } else {
      a.push_back(timedOurs());
      b.push_back(Seconds(reference));
    }
  }
  return {Median(a), Median(b)};
}

inline void PrintPair(const char* what, const PairResult& r, const char* reference) {
  std::printf("%-34s ours %9.3f ms  %-8s %9.3f ms  ratio %.2f\n", what, r.ours * 1e3, reference, r.reference * 1e3,
              r.Ratio());
  std::fflush(stdout);
}

}  // namespace ov::bench
