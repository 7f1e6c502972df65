/*
 * Checks the flat bitmap and the sparse one, a tree of four levels whose nodes exist only where
 * there are members. Hand-written cases cover word, leaf and node edges, the role of Size, and
 * searches that answer from the last leaf used. After them, a generator applies random operations
 * to sparse bitmaps and to a std::set model in step, comparing results, members and node counts.
 * Members count from 1, so a block of 256 covers 1 to 256, the next 257 to 512.
 */
#include "dbengine/core/base/sparse_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <vector>

#include "dbengine/core/base/bitmap.h"

namespace ov::dbengine {
namespace {

constexpr int32_t kLevel1 = 16777216;  // numbers under one child of the root
// Numbers under one child of a level-1 node, which makes 256 such children per level-1 node.
constexpr int32_t kLevel2 = 65536;

// A set with the given members and Size.
struct SetOf : TOVDBSparseBitmap {
  SetOf(std::initializer_list<int32_t> members, int32_t size) {
    for (int32_t m : members) Include(m);
    // Include is not held to Size, so a set may have members above it; several tests below depend
    // on that.
    Size = size;
  }
};

// Every member in order, whatever the Size.
std::vector<int32_t> Members(TOVDBSparseBitmap& set) {
  const int32_t size = set.Size;
  // FindNext gives up once its start reaches Size, so Size is raised for the walk and put back
  // afterwards. A member equal to INT32_MAX is still found from below, and then ends the loop.
  set.Size = INT32_MAX;
  std::vector<int32_t> out;
  for (int32_t n = 0; set.FindNext(n);) out.push_back(n);
  set.Size = size;
  return out;
}

// ---------------------------------------------------------------------------
// The flat bitmap.

TEST(Bitmap, SizeKeepsBitsAboveItZero) {
  TOVDBBitmap bits;
  bits.SetSize(100);
  // 100 bits need four 32-bit words, 128 bits in all; the last word uses 4 of its bits, 97 to 100.
  EXPECT_EQ(bits.WordCount(), 4);
  EXPECT_EQ(bits.AllocatedWords(), 8);
  EXPECT_EQ(bits.RoundedSize(), 128);
  EXPECT_EQ(bits.TailBits(), 4);
  bits.SetAll();
  // Counting 100 and not 128 shows that SetAll leaves the unused bits of the last word zero;
  // Invert has to do the same, or the next count would be 28.
  EXPECT_EQ(bits.Count(), 100);
  bits.Invert();
  EXPECT_EQ(bits.Count(), 0);
  bits.SetAll();
  // 70 is two full words and 6 bits, so the third word must be masked and the fourth dropped.
  // Stale bits would show up in the count after the size grows to 300.
  bits.SetSize(70);  // cuts the last word
  EXPECT_EQ(bits.Count(), 70);
  bits.SetSize(300);  // words coming back into use are zero
  EXPECT_EQ(bits.Count(), 70);
  EXPECT_EQ(bits.AllocatedWords(), 16);
  int32_t n = 70;
  EXPECT_FALSE(bits.FindNextSet(n));
  EXPECT_EQ(n, 70);
  EXPECT_TRUE(bits.FindNextClear(n));
  EXPECT_EQ(n, 71);
}

TEST(Bitmap, SearchesAndSkips) {
  TOVDBBitmap bits;
  bits.SetSize(100);
  // 32 and 33 lie on both sides of a word edge, 64 ends the second word, and 100 is the last valid
  // bit.
  for (int32_t b : {1, 32, 33, 64, 100}) bits.Include(b);
  std::vector<int32_t> forward;
  for (int32_t n = 0; bits.FindNextSet(n);) forward.push_back(n);
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 32, 33, 64, 100}));
  std::vector<int32_t> backward;
  // Starts one past the end because the search looks strictly below its start and would otherwise
  // miss 100.
  for (int32_t n = 101; bits.FindPriorSet(n);) backward.push_back(n);
  EXPECT_EQ(backward, (std::vector<int32_t>{100, 64, 33, 32, 1}));
  int32_t n = 1;
  EXPECT_FALSE(bits.FindPriorSet(n));

  n = 0;
  int32_t passed = 0;
  EXPECT_TRUE(bits.SkipForward(n, passed, 3));
  EXPECT_EQ(n, 33);
  EXPECT_EQ(passed, 3);
  n = 33;
  passed = 0;
  // Only 64 and 100 follow 33, so two of the ten are passed. The flat bitmap reports true for
  // that, whereas the sparse one returns false unless the whole target is reached.
  EXPECT_TRUE(bits.SkipForward(n, passed, 10)) << "true when any bit was passed";
  EXPECT_EQ(n, 100);
  EXPECT_EQ(passed, 2);
  passed = 0;
  EXPECT_FALSE(bits.SkipForward(n, passed, 1));
  EXPECT_EQ(passed, 0);

  for (int32_t b = 1; b <= 100; ++b) bits.Include(b);
  n = 0;
  // The answer must not be 101, although the last word has room for it.
  EXPECT_FALSE(bits.FindNextClear(n)) << "full";

  TOVDBBitmap other;
  other.SetSize(100);
  other.Include(50);
  other.Include(99);
  bits.AndWith(other);
  EXPECT_EQ(bits.Count(), 2);
  other.Include(7);
  bits.OrWith(other);
  EXPECT_EQ(bits.Count(), 3);
  TOVDBBitmap copy;
  copy.Assign(bits);
  EXPECT_EQ(copy.Size(), 100);
  EXPECT_TRUE(copy.IsSet(7));
  copy.ClearAll();
  EXPECT_EQ(copy.Count(), 0);
}

// ---------------------------------------------------------------------------
// Edge cases of the sparse bitmap.

TEST(SparseBitmap, MembersAcrossLeavesInOrder) {
  // 256 is the last number of the first leaf and 257 the first of the second. Size is 258 so that
  // the final search from 257 fails for want of a member and not because of Size.
  SetOf set({1, 256, 257}, 258);
  EXPECT_EQ(set.Count(), 3);
  int32_t n = 0;
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 256);
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 257);
  EXPECT_FALSE(set.FindNext(n));
  EXPECT_EQ(n, 257);
}

// A forward search answers from the leaf of the last one; a leaf emptied
// and its node reused for other numbers answers no more.
TEST(SparseBitmap, SearchesAfterTheLeafOfTheLastOneWasGivenBack) {
  // 10 and 20 share the leaf for 1 to 256, while 600 lives in the leaf for 513 to 768.
  SetOf set({10, 20, 600}, 100000);
  int32_t n = 10;
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 20);
  set.Include(30);
  ASSERT_TRUE(set.FindNext(n)) << "a member joined the same leaf";
  EXPECT_EQ(n, 30);
  for (const int32_t m : {10, 20, 30}) set.Exclude(m);
  set.Include(50000 + 40);  // takes the freed nodes
  // 15 belongs to the leaf just emptied, whose node may now hold 50040. The search has to go down
  // from the root again and find 600 first.
  n = 15;
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 600);
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 50040);
  set.Clear();
  n = 50000;
  EXPECT_FALSE(set.FindNext(n));
}

// Membership answers from the leaf of the last search or test only for that
// leaf's own numbers: every probe after every other one, around the leaves'
// edges, and after the leaf was given back.
TEST(SparseBitmap, MembershipAfterASearchInAnotherLeaf) {
  const std::vector<int32_t> members = {1, 256, 257, 512, 600, 65536, 65537, 70000};
  SetOf set({1, 256, 257, 512, 600, 65536, 65537, 70000}, 100000);
  // Besides the edges, some probes sit exactly 256 above a member, such as 768, 65792 and 70256.
  // They have the same position within their leaf as the member has in its own, so a lookup that
  // ignored which leaf it was in would answer wrongly.
  const std::vector<int32_t> probes = {-1, 0, 1, 2, 255, 256, 257, 258, 511, 512, 513, 600, 768, 769,
                                       65535, 65536, 65537, 65792, 65793, 70000, 70256};
  for (const int32_t first : probes) {
    for (const int32_t then : probes) {
      int32_t from = first;
      // Even numbers prepare the remembered leaf with a search, which may end in a later leaf than
      // its start; odd ones prepare it with a membership test.
      if (first % 2 == 0)
        set.FindNext(from);
      else
        set.IsSet(first);
      const bool member = std::find(members.begin(), members.end(), then) != members.end();
      ASSERT_EQ(set.IsSet(then), member) << then << " after " << first;
    }
  }
  // Makes the leaf for 257 to 512 the last one used, just before its two members are removed. 256
  // is in the first leaf, which stays because it holds 1.
  ASSERT_TRUE(set.IsSet(257));
  set.Exclude(256);
  set.Exclude(257);
  set.Exclude(512);
  set.Include(90000);  // takes the freed leaf
  for (const int32_t n : {256, 257, 258, 512}) EXPECT_FALSE(set.IsSet(n)) << n;
  EXPECT_TRUE(set.IsSet(90000));
  EXPECT_FALSE(set.IsSet(90001));
  set.Clear();
  EXPECT_FALSE(set.IsSet(90000));
}

TEST(SparseBitmap, SecondLevel1Child) {
  // kLevel1 itself still belongs to the first child of the root, so kLevel1 + 1 is the first
  // number under the second.
  SetOf set({5, kLevel1 + 1}, INT32_MAX);
  // root, two level-1 nodes, two level-2 nodes, two leaves
  EXPECT_EQ(set.NodeCount(), 7);
  int32_t n = kLevel1 + 2;
  ASSERT_TRUE(set.FindPrior(n));
  EXPECT_EQ(n, kLevel1 + 1);
  // Has to climb back to the root and down into the other child, since nothing else lies under the
  // second one.
  ASSERT_TRUE(set.FindPrior(n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(set.FindPrior(n));
}

TEST(SparseBitmap, ExcludePrunesEmptyNodes) {
  SetOf set({1000}, 2000);
  // Exclude returns true only when the removal leaves the set empty, not whenever something was
  // removed.
  EXPECT_FALSE(set.Exclude(999)) << "not a member";
  EXPECT_TRUE(set.Exclude(1000)) << "the only member";
  EXPECT_EQ(set.NodeCount(), 1) << "the root has no children left";
  EXPECT_FALSE(set.Exclude(1000));
  EXPECT_EQ(set.Count(), 0);
}

TEST(SparseBitmap, AFewMembersInAHugeRangeCostAHandfulOfNodes) {
  SetOf set({5, 5000000, 2000000000}, INT32_MAX);
  // 5 and 5,000,000 share a level-1 node; 2,000,000,000 has its own path.
  EXPECT_EQ(set.NodeCount(), 1 + 2 + 3 + 3);
  set.Include(6);
  EXPECT_EQ(set.NodeCount(), 9) << "6 shares the leaf of 5";
}

TEST(SparseBitmap, SearchBounds) {
  SetOf set({5, 20}, 10);
  int32_t n = 10;
  EXPECT_FALSE(set.FindNext(n)) << "N equal to Size, even with a larger member";
  EXPECT_EQ(n, 10);
  n = 9;
  ASSERT_TRUE(set.FindNext(n)) << "only the start is held to Size";
  EXPECT_EQ(n, 20);
  n = 0;
  EXPECT_FALSE(set.FindPrior(n));
  // A negative start behaves like 0 and finds the first member.
  n = -3;
  ASSERT_TRUE(set.FindNext(n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(set.IsSet(0));
  EXPECT_FALSE(set.IsSet(-5));
  set.Include(0);
  set.Include(-1);
  EXPECT_EQ(set.Count(), 2) << "0 and negative numbers are never members";
}

TEST(SparseBitmap, CountedSkips) {
  // The last two fields are the expected values after the call. A skip that runs out stops on the
  // last member it reached and still counts: asking for 5 of 2, 4, 6 and 8 ends at 8 with 4
  // passed. A start that is out of bounds leaves both values alone.
  struct Case {
    const char* name;
    bool forward;
    int32_t from, target;
    bool result;
    int32_t n, passed;
  } cases[] = {
      {"forward to the third", true, 0, 3, true, 6, 3},
      {"forward past the end", true, 0, 5, false, 8, 4},
      {"forward from Size", true, 10, 1, false, 10, 0},
      {"forward from a member", true, 4, 1, true, 6, 1},
      {"backward to the second", false, 9, 2, true, 6, 2},
      {"backward past the start", false, 9, 9, false, 2, 4},
      {"backward from 0", false, 0, 1, false, 0, 0},
      {"backward from above Size", false, 100, 1, true, 8, 1},
  };
  // Size 10 stops only forward skips that start at 10 or above; a backward skip may start at 100
  // and still finds 8.
  SetOf set({2, 4, 6, 8}, 10);
  for (const auto& c : cases) {
    int32_t n = c.from;
    int32_t passed = 0;
    const bool result = c.forward ? set.SkipForward(n, passed, c.target) : set.SkipBackward(n, passed, c.target);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(n, c.n) << c.name;
    EXPECT_EQ(passed, c.passed) << c.name;
  }
}

TEST(SparseBitmap, SkipsCrossLeavesAndInnerNodes) {
  TOVDBSparseBitmap set;
  std::vector<int32_t> members;
  // The step is larger than 65,536, so no two members share a level-2 node, and the 1,500 members
  // spread over seven children of the root.
  for (int32_t i = 0; i < 1500; ++i) members.push_back(1 + i * 70001);  // spans many level-2 nodes
  for (int32_t m : members) set.Include(m);
  set.Size = INT32_MAX;
  int32_t n = 0;
  int32_t passed = 0;
  // The start, 0, is not a member, so the thousandth member passed is the one at index 999. Going
  // back 999 from there ends at index 0.
  ASSERT_TRUE(set.SkipForward(n, passed, 1000));
  EXPECT_EQ(n, members[999]);
  passed = 0;
  ASSERT_TRUE(set.SkipBackward(n, passed, 999));
  EXPECT_EQ(n, members[0]);
  // One above the last member, so that the last one is itself counted among the 1,500.
  n = members.back() + 1;
  passed = 0;
  EXPECT_FALSE(set.SkipBackward(n, passed, 2000));
  EXPECT_EQ(passed, 1500);
  EXPECT_EQ(n, members[0]);
}

TEST(SparseBitmap, WholeSetOperationsStayWithinSize) {
  TOVDBSparseBitmap all;
  all.Size = 1000;
  all.IncludeAll();
  EXPECT_EQ(all.Count(), 1000);
  // Invert returns whether members remain; here none do, and the nodes must be pruned down to the
  // root.
  EXPECT_FALSE(all.Invert()) << "1..Size minus everything";
  EXPECT_EQ(all.Count(), 0);
  EXPECT_EQ(all.NodeCount(), 1);

  // 300 is in both sets but above the Size of 299, so 5 alone survives. The operand's Size of 0
  // plays no part.
  SetOf a({1, 5, 300}, 299);
  const SetOf b({5, 300, 400}, 0);
  EXPECT_TRUE(a.IntersectWith(b));
  EXPECT_EQ(Members(a), std::vector<int32_t>{5});

  // The cut applies to both sides: 300 was already in the set and kLevel1 + 9 comes from the
  // operand, yet neither stays.
  SetOf u({3, 298, 299, 300}, 299);
  EXPECT_TRUE(u.UnionWith(SetOf({1, kLevel1 + 9}, 0)));
  EXPECT_EQ(Members(u), (std::vector<int32_t>{1, 3, 298, 299})) << "nothing above Size survives";

  // Within 1 to 4 only 2 was a member, which leaves 1, 3 and 4; 600 lies above Size and is dropped
  // instead of being kept.
  SetOf inv({2, 600}, 4);
  EXPECT_TRUE(inv.Invert());
  EXPECT_EQ(Members(inv), (std::vector<int32_t>{1, 3, 4}));

  SetOf none({7}, 0);
  EXPECT_FALSE(none.Invert()) << "Size 0 leaves nothing";
  EXPECT_EQ(none.NodeCount(), 1);

  TOVDBSparseBitmap copy;
  copy.Assign(SetOf({3, kLevel2 + 3}, 50));
  EXPECT_EQ(copy.Size, 50);
  EXPECT_EQ(Members(copy), (std::vector<int32_t>{3, kLevel2 + 3}));
  // The second Assign must discard the earlier members and their paths: four nodes are the root
  // and the three below it that lead to 4.
  copy.Assign(SetOf({4}, 60));
  EXPECT_EQ(Members(copy), std::vector<int32_t>{4});
  EXPECT_EQ(copy.NodeCount(), 4);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(copy.NodeCount(), 1);
}

TEST(SparseBitmap, UnionAndIntersectionAcrossLevel1Children) {
  // A large Size with sparse members: the operations touch only the paths
  // that hold members.
  SetOf a({1, kLevel1, kLevel1 + 1, 3 * kLevel1 + 7, 2000000000}, 3 * kLevel1 + 7);
  SetOf b({2, kLevel1 + 1, 3 * kLevel1 + 8}, 0);
  TOVDBSparseBitmap both;
  both.Assign(a);
  EXPECT_TRUE(both.UnionWith(b));
  EXPECT_EQ(Members(both), (std::vector<int32_t>{1, 2, kLevel1, kLevel1 + 1, 3 * kLevel1 + 7}));
  EXPECT_TRUE(a.IntersectWith(b));
  EXPECT_EQ(Members(a), std::vector<int32_t>{kLevel1 + 1});
  EXPECT_EQ(a.NodeCount(), 4);
}

// ---------------------------------------------------------------------------
// Random operations against a reference set with the same rules.

class Reference {
 public:
  std::set<int32_t> members;
  // Bounds the start of forward searches and cuts the result of whole-set operations; Include
  // ignores it.
  int32_t size = 0;

  void Include(int32_t n) {
    if (n > 0) members.insert(n);
  }
  // Emptiness is tested after the erase, so the order of the terms matters. With members 4 and 9,
  // removing 4 gives false and then removing 9 gives true.
  bool Exclude(int32_t n) { return n > 0 && members.erase(n) == 1 && members.empty(); }
  bool FindNext(int32_t& n) const {
    if (n >= size) return false;
    auto it = members.upper_bound(n);
    if (it == members.end()) return false;
    n = *it;
    return true;
  }
  bool FindPrior(int32_t& n) const {
    if (n <= 0) return false;
    // lower_bound finds the first member at or above n, so the one before it is the largest below
    // n. With 5 and 20 and a start of 10 it lands on 20 and steps back to 5.
    auto it = members.lower_bound(n);
    if (it == members.begin()) return false;
    n = *--it;
    return true;
  }
  // Adds to passed without resetting it: starting with 2 and a target of 5 it moves three members.
  // Since the test is for equality after the increment, a target at or below the starting value is
  // not met; the walk then runs to the last member and returns false.
  bool SkipForward(int32_t& n, int32_t& passed, int32_t target) const {
    if (n >= size) return false;
    for (auto it = members.upper_bound(n); it != members.end(); ++it) {
      n = *it;
      if (++passed == target) return true;
    }
    return false;
  }
  bool SkipBackward(int32_t& n, int32_t& passed, int32_t target) const {
    if (n <= 0) return false;
    for (auto it = members.lower_bound(n); it != members.begin();) {
      n = *--it;
      if (++passed == target) return true;
    }
    return false;
  }
  // Length of the stretch that starts at n, which counts whether or not it is a member, and
  // reaches on to later members while no more than maxGap numbers are missing between them. With
  // members 12, 13 and 20, n 10 and maxGap 2 the result is 4, for 10 to 13: 20 would need a gap of
  // 6. The result is capped at limit.
  int32_t SpanAhead(int32_t n, int32_t limit, int32_t maxGap) const {
    int32_t count = 1, last = n;
    while (count < limit) {
      int32_t next = last;
      if (!FindNext(next) || next - last - 1 > maxGap) break;
      count += next - last;
      last = next;
    }
    return std::min(count, limit);
  }
  void Limit() { members.erase(members.upper_bound(std::max(size, 0)), members.end()); }
  bool IntersectWith(const Reference& other) {
    std::set<int32_t> result;
    for (int32_t m : members)
      if (other.members.count(m)) result.insert(m);
    members = std::move(result);
    // Has to come before the return, which reports whether members remain after the cut.
    Limit();
    return !members.empty();
  }
  bool UnionWith(const Reference& other) {
    members.insert(other.members.begin(), other.members.end());
    Limit();
    return !members.empty();
  }
  // Visits each number up to size, so size must be small and below INT32_MAX; SizeFor(true) keeps
  // it at 65,836 or less.
  bool Invert() {
    std::set<int32_t> result;
    for (int32_t m = 1; m <= size; ++m)
      if (!members.count(m)) result.insert(result.end(), m);
    members = std::move(result);
    return !members.empty();
  }
  void IncludeAll() {
    members.clear();
    for (int32_t m = 1; m <= size; ++m) members.insert(members.end(), m);
  }
  // Root, plus one node per 16,777,216-, 65,536- and 256-number block in use.
  int32_t NodeCount() const {
    int32_t count = 1;
    // Counts the distinct blocks at each level. Members 5, 6 and 300 share one block at the first
    // two levels and use two leaves, which with the root makes 5. One is subtracted before
    // shifting because blocks start at 1: 256 is in leaf block 0, 257 in block 1.
    for (int shift : {24, 16, 8}) {
      int32_t last = -1;  // members are in order, so a block's members are adjacent
      for (int32_t m : members)
        if (((m - 1) >> shift) != last) {
          last = (m - 1) >> shift;
          ++count;
        }
    }
    return count;
  }
};

// Drives sets and their models from one seeded generator. Number and SizeFor supply the inputs,
// Run mixes single operations on two sets, and RunBatches compares bulk inclusion with inclusion
// one at a time.
class RandomRun {
 public:
  explicit RandomRun(uint32_t seed) : rng_(seed) {}

  // Numbers near the block edges of every level, small ones and the extremes.
  int32_t Number() {
    // Lands one below, on or one above a multiple of a block size, which are the two sides of a
    // block edge.
    const int32_t d = static_cast<int32_t>(rng_() % 3) - 1;
    switch (rng_() % 7) {
      case 0:
      case 1:
        return 1 + static_cast<int32_t>(rng_() % 700);
      case 2:
        return static_cast<int32_t>(1 + rng_() % 4) * 256 + d;
      case 3:
        return static_cast<int32_t>(1 + rng_() % 3) * kLevel2 + d;
      case 4:
        // 127 is the largest factor that fits: 128 * kLevel1 would exceed INT32_MAX.
        return static_cast<int32_t>(1 + rng_() % 127) * kLevel1 + d;
      case 5:
        return INT32_MAX - static_cast<int32_t>(rng_() % 2);
      default:
        return -static_cast<int32_t>(rng_() % 2);
    }
  }

  // A Size for the whole-set operations; `cheap` keeps IncludeAll and Invert small.
  int32_t SizeFor(bool cheap) {
    switch (rng_() % 6) {
      case 0:
        return static_cast<int32_t>(rng_() % 800);
      case 1: {
        static const int32_t edges[] = {0, 1, 255, 256, 257, 512, 513, kLevel2, kLevel2 + 1};
        return edges[rng_() % std::size(edges)];
      }
      case 2:
        // Without the limit this can be negative or close to INT32_MAX, which the operations must
        // accept as a Size.
        return cheap ? static_cast<int32_t>(rng_() % 3000) : Number();
      case 3:
        // Just beyond the first 65,536 block, so whole-set operations cross into a second level-2
        // node. Cheap callers get it here only once in 32 draws because of its cost.
        return cheap && rng_() % 32 != 0 ? static_cast<int32_t>(rng_() % 1500) : kLevel2 + 300;
      default:
        return static_cast<int32_t>(rng_() % 1200);
    }
  }

  void CheckSpanAhead(const TOVDBSparseBitmap& set, const Reference& ref, int32_t n, int step) {
    const auto limit = static_cast<int32_t>(1 + rng_() % 300);
    // Mostly a quarter of the limit, otherwise 0 to 7, so that both generous and tight gaps occur.
    const auto gap = static_cast<int32_t>(rng_() % 3 ? limit / 4 : rng_() % 8);
    ASSERT_EQ(set.SpanAhead(n, limit, gap), ref.SpanAhead(n, limit, gap))
        << "SpanAhead " << n << " " << limit << " " << gap << " step " << step;
  }

  // The set is not const because Members changes Size for the duration of its walk.
  void Check(TOVDBSparseBitmap& set, const Reference& ref, int step) {
    ASSERT_EQ(set.Count(), static_cast<int32_t>(ref.members.size())) << "step " << step;
    ASSERT_EQ(set.Empty(), ref.members.empty()) << "step " << step;
    // Walking the whole set every step costs more than it finds; larger sets
    // are compared in full now and then, and always at the end.
    if (ref.members.size() > 200 && step % 10 != 0) return;
    ASSERT_EQ(Members(set), std::vector<int32_t>(ref.members.begin(), ref.members.end())) << "step " << step;
    ASSERT_EQ(set.NodeCount(), ref.NodeCount()) << "step " << step << ": empty nodes must be pruned";
  }

  // The first set takes most of the changes while the second mainly serves as operand. Each change
  // goes to a set and its model together; a change made to one alone would make all later
  // comparisons meaningless.
  void Run(int steps) {
    TOVDBSparseBitmap a, b;
    Reference ra, rb;
    for (int step = 0; step < steps; ++step) {
      const int32_t x = Number();
      switch (rng_() % 16) {
        case 0:
        case 1:
        case 2:
          a.Include(x);
          ra.Include(x);
          break;
        case 3:
          b.Include(x);
          rb.Include(x);
          break;
        case 4: {
          // A random number seldom hits a member, so about half the time the smallest one is
          // chosen. It is copied, since the erase would invalidate a reference into the set.
          const int32_t y = ra.members.empty() || rng_() % 2 ? x : *ra.members.begin();
          ASSERT_EQ(a.Exclude(y), ra.Exclude(y)) << "Exclude " << y << " step " << step;
          break;
        }
        case 5:
          ASSERT_EQ(a.IsSet(x), ra.members.count(x) == 1) << "IsSet " << x;
          ASSERT_EQ(b.Exclude(x), rb.Exclude(x));
          break;
        case 6: {
          a.Size = ra.size = rng_() % 2 ? x : SizeFor(false);
          // Starts just below a number near a block edge, or anywhere. The model gets its own
          // copy, because both searches move their argument.
          int32_t n = rng_() % 2 && x > INT32_MIN ? x - 1 : Number(), m = n;
          ASSERT_EQ(a.FindNext(n), ra.FindNext(m)) << "FindNext step " << step;
          ASSERT_EQ(n, m);
          n = m = rng_() % 2 && x < INT32_MAX ? x + 1 : Number();
          ASSERT_EQ(a.FindPrior(n), ra.FindPrior(m)) << "FindPrior step " << step;
          ASSERT_EQ(n, m);
          CheckSpanAhead(a, ra, rng_() % 2 ? x : n, step);
          break;
        }
        case 7: {
          a.Size = ra.size = SizeFor(false);
          const bool forward = rng_() % 2;
          int32_t n = rng_() % 3 ? x : 0, m = n;
          // Starts above 0 part of the time to check that skips add to the count, and the target
          // may be 0 or already passed.
          int32_t passed = static_cast<int32_t>(rng_() % 3), refPassed = passed;
          const auto target = static_cast<int32_t>(rng_() % 12);
          const bool result = forward ? a.SkipForward(n, passed, target) : a.SkipBackward(n, passed, target);
          const bool expected = forward ? ra.SkipForward(m, refPassed, target) : ra.SkipBackward(m, refPassed, target);
          ASSERT_EQ(result, expected) << (forward ? "SkipForward" : "SkipBackward") << " step " << step;
          ASSERT_EQ(n, m) << "step " << step;
          ASSERT_EQ(passed, refPassed) << "step " << step;
          break;
        }
        case 8:
          // Only the Size of the changed set is renewed; the operand keeps whatever it had, which
          // must not matter.
          a.Size = ra.size = SizeFor(false);
          ASSERT_EQ(a.IntersectWith(b), ra.IntersectWith(rb)) << "IntersectWith step " << step;
          break;
        case 9:
        case 10:
          a.Size = ra.size = SizeFor(false);
          ASSERT_EQ(a.UnionWith(b), ra.UnionWith(rb)) << "UnionWith step " << step;
          break;
        case 11:
          a.Size = ra.size = SizeFor(true);
          ASSERT_EQ(a.Invert(), ra.Invert()) << "Invert step " << step;
          break;
        case 12:
          if (rng_() % 4 == 0) {
            a.Size = ra.size = SizeFor(true);
            a.IncludeAll();
            ra.IncludeAll();
          } else {
            b.Clear();
            // Only the members go: Clear is expected to keep Size, and the comparison after the
            // copy and swap steps would show a difference.
            rb.members.clear();
          }
          break;
        case 13:
          switch (rng_() % 4) {
            case 0:
              b.Assign(a);
              rb = ra;
              break;
            case 1:
              a.Assign(b);
              ra = rb;
              break;
            case 2:  // each set goes on with the other's nodes and free ones
              a.Swap(b);
              std::swap(ra, rb);
              break;
            default: {  // a copy takes a's place; a's old nodes go with the dropped set
              TOVDBSparseBitmap copy;
              copy.Assign(a);
              copy.Swap(a);
              break;
            }
          }
          ASSERT_EQ(a.Size, ra.size);
          ASSERT_EQ(b.Size, rb.size);
          break;
        case 14: {  // a set with itself
          a.Size = ra.size = SizeFor(false);
          // The model works with a copy because std::set does not allow inserting a range of its
          // own elements; the bitmap is deliberately handed itself.
          const Reference same = ra;
          if (rng_() % 2)
            ASSERT_EQ(a.UnionWith(a), ra.UnionWith(same));
          else
            ASSERT_EQ(a.IntersectWith(a), ra.IntersectWith(same));
          break;
        }
        default:
          if (rng_() % 8 == 0) {
            a.Clear();
            ra.members.clear();
          }
          break;
      }
      // Both sets are checked after each step, so an operation that altered its operand would be
      // noticed at once.
      Check(a, ra, step);
      Check(b, rb, step);
      // A failed assertion in Check returns only from Check, so the loop has to stop itself.
      if (testing::Test::HasFatalFailure()) return;
    }
    // Step 0 passes the size cut-off in Check, since 0 % 10 is 0.
    Check(a, ra, 0);  // in full
    Check(b, rb, 0);
  }

  // Record numbers as an index walk gives them: rising runs, now and then a
  // step back or a number from anywhere.
  std::vector<int32_t> Batch() {
    // Up to 599 numbers, and sometimes none, so the empty batch is covered.
    std::vector<int32_t> batch(rng_() % 600);
    // Wider than the numbers themselves, so that a step past INT32_MAX can be clamped below
    // instead of overflowing.
    int64_t n = Number();
    for (int32_t& m : batch) {
      switch (rng_() % 12) {
        case 0:
          n = Number();
          break;
        case 1:
          n -= rng_() % 600;
          break;
        default:
          n += 1 + rng_() % (rng_() % 2 ? 4 : 300);
          break;
      }
      // The lower bound lets 0 and -1 into a batch, which must be ignored; clamping at either end
      // also produces duplicates.
      n = std::clamp<int64_t>(n, -1, INT32_MAX);
      m = static_cast<int32_t>(n);
    }
    return batch;
  }

  // IncludeMany against Include one number at a time, on sets that also lose
  // members between the batches.
  void RunBatches(int rounds) {
    TOVDBSparseBitmap many, one;
    Reference ref;
    // The largest Size keeps the model's forward searches, and with them SpanAhead, from being cut
    // short.
    many.Size = one.Size = ref.size = INT32_MAX;
    for (int round = 0; round < rounds; ++round) {
      if (rng_() % 3 == 0) {
        // A copy, because the loop erases from the model's own set. Dropping about half the
        // members makes later batches meet pruned and reused nodes.
        const std::vector<int32_t> members(ref.members.begin(), ref.members.end());
        for (int32_t m : members)
          if (rng_() % 2) {
            ASSERT_EQ(many.Exclude(m), one.Exclude(m)) << "round " << round;
            ref.Exclude(m);
          }
      }
      const std::vector<int32_t> batch = Batch();
      many.IncludeMany(batch.data(), batch.size());
      for (int32_t m : batch) {
        one.Include(m);
        ref.Include(m);
      }
      ASSERT_EQ(Members(many), Members(one)) << "round " << round;
      ASSERT_EQ(many.NodeCount(), one.NodeCount()) << "round " << round;
      // Starts one below a number of the batch, so the span usually runs into members at once. The
      // test for an empty batch also prevents a remainder by zero.
      for (int i = 0; i < 20 && !batch.empty(); ++i) CheckSpanAhead(many, ref, batch[rng_() % batch.size()] - 1, round);
      Check(many, ref, 0);
      if (testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  // All choices draw from this one generator, so adding or removing a single draw changes what a
  // given seed tests from there on.
  std::mt19937 rng_;
};

TEST(SparseBitmap, MatchesAReferenceSetUnderRandomOperations) {
  for (uint32_t seed : {1u, 2u, 3u, 20240611u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomRun(seed).Run(1000);
    // A fatal failure inside Run ends only that call; without this the next seed would still run.
    if (HasFatalFailure()) return;
  }
}

TEST(SparseBitmap, IncludeManyMatchesIncludeOneAtATime) {
  for (uint32_t seed : {1u, 2u, 3u, 20240611u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomRun(seed).RunBatches(80);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ov::dbengine
