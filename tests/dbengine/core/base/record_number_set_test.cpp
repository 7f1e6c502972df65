/*
 * Checks a set of positive record numbers that starts in a small array and moves to a bitmap when
 * it outgrows it. Each test applies the same changes to the set and to a std::set, then compares
 * the two through membership tests, forward searches and run lengths. One test follows a fixed
 * script across the change of storage, the other uses random changes from a fixed seed.
 */
#include "dbengine/core/base/record_number_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string_view>
#include <vector>

namespace ov::dbengine {
namespace {

// Every member in ascending order, walked with FindNext from 0.
std::vector<int32_t> Walk(const TOVDBRecordNumberSet& set) {
  std::vector<int32_t> out;
  for (int32_t n = 0; set.FindNext(n);) out.push_back(n);
  return out;
}

// A failed assertion leaves only this helper; the calling test goes on with its next step or
// round.
void ExpectSame(const TOVDBRecordNumberSet& set, const std::set<int32_t>& ref, const char* step) {
  ASSERT_EQ(Walk(set), std::vector<int32_t>(ref.begin(), ref.end())) << step;
  for (int32_t n : ref) ASSERT_TRUE(set.IsSet(n)) << step << ": " << n;
  // Just around each member, and searches from past the highest one.
  for (int32_t n : ref) {
    for (int32_t probe : {n - 1, n + 1}) ASSERT_EQ(set.IsSet(probe), ref.count(probe) != 0) << step << ": " << probe;
    // Counts the consecutive members starting at n: with 100 to 105 in the set the run from 100 is
    // 6 and from 105 it is 1. RunFrom must give the same number, or its cap if that is smaller.
    int32_t run = 1;
    while (ref.count(n + run)) ++run;
    ASSERT_EQ(set.RunFrom(n, std::numeric_limits<int32_t>::max()), run) << step << ": run from " << n;
    ASSERT_EQ(set.RunFrom(n, 2), std::min(run, 2)) << step << ": run from " << n << " up to 2";
    int32_t from = n;
    // When no member follows, FindNext must return false and leave its argument at n.
    const auto next = ref.upper_bound(n);
    ASSERT_EQ(set.FindNext(from), next != ref.end()) << step << ": after " << n;
    ASSERT_EQ(from, next != ref.end() ? *next : n) << step << ": after " << n;
  }
}

// Few members stay in the array, more go to the bitmap, a clear starts over:
// each step against a std::set.
TEST(RecordNumberSet, MatchesASetAcrossSpillAndClear) {
  struct Step {
    const char* what;
    std::vector<int32_t> include, exclude;
    bool many = false;  // include as one IncludeMany call
    bool clear = false;
  };
  // The steps build on each other, so their order matters. After 42 is removed four members
  // remain; 8 to 11 make eight, which fills the array, and 1 is the ninth. After the clear, three
  // members plus a run of five make eight again, and the next run of six no longer fits.
  const std::vector<Step> steps = {
      {"empty", {}, {}},
      {"one, twice", {70000, 70000}, {}},
      {"unordered few", {5, 900000, 3, 42}, {}},
      {"not a member", {}, {41, 0, -3}},
      {"one out of the middle", {}, {42}},
      {"zero and negatives are never members", {0, -1, -500}, {}},
      {"full array", {8, 9, 10, 11}, {}},
      {"one more spills", {1}, {}},
      {"after the spill", {2000000000, 6}, {5}},
      {"cleared", {}, {}, false, true},
      {"few again", {300, 200, 100}, {}},
      {"a run that fits", {101, 102, 103, 104, 105}, {}, true},
      {"a run that does not", {501, 502, 503, 504, 505, 506}, {}, true},
      {"highest out, then searched past", {}, {900000, 506}},
      {"cleared again", {}, {}, false, true},
      {"a long run at once", {}, {}, true},
  };
  TOVDBRecordNumberSet set;
  std::set<int32_t> ref;
  for (const Step& s : steps) {
    if (s.clear) {
      set.Clear();
      ref.clear();
    }
    std::vector<int32_t> include = s.include;
    // Matched by the step's name, so the table entry and this text must change together; otherwise
    // the step would include nothing.
    if (std::string_view(s.what) == "a long run at once")
      for (int32_t n = 1000; n < 1256; ++n) include.push_back(n);
    if (s.many) {
      set.IncludeMany(include.data(), include.size());
    } else {
      for (int32_t n : include) set.Include(n);
    }
    for (int32_t n : include)
      if (n > 0) ref.insert(n);
    for (int32_t n : s.exclude) {
      set.Exclude(n);
      ref.erase(n);
    }
    ExpectSame(set, ref, s.what);
  }
}

// Random numbers near and far, in sets that stay small and sets that grow.
TEST(RecordNumberSet, RandomChangesMatchASet) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    TOVDBRecordNumberSet set;
    std::set<int32_t> ref;
    // Even rounds draw from 1 to 40, where duplicates and successful excludes are common; odd
    // rounds scatter members over five million numbers.
    const int32_t span = round % 2 == 0 ? 40 : 5000000;
    const int ops = 10 + round * 3;
    for (int i = 0; i < ops; ++i) {
      const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(span)) + 1;
      switch (rng() % 4) {
        case 0:
        case 1:
          set.Include(n);
          ref.insert(n);
          break;
        case 2:
          set.Exclude(n);
          ref.erase(n);
          break;
        default:
          // Clears in about one of 32 operations, so that most rounds have a chance to grow first.
          if (rng() % 8 == 0) {
            set.Clear();
            ref.clear();
          }
      }
    }
    ExpectSame(set, ref, "random");
  }
}

}  // namespace
}  // namespace ov::dbengine
