// Seeded mutations of parser input for the bounded random tests: a byte
// changed, a fragment inserted, a run erased or repeated, the text cut.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace ov::dbengine::test {

struct TextMutation {
  std::span<const char* const> Fragments;
  int EraseMax = 8;   // an erased run is shorter than this
  int CopyMax = 16;   // a repeated run is shorter than this
  bool ZeroByte = false;  // a zero byte may be inserted as one more fragment
};

class TextMutator {
 public:
  TextMutator(uint32_t seed, TextMutation how) : rng_(seed), how_(how) {}

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Mutate(std::string text) {
    const int fragments = static_cast<int>(how_.Fragments.size());
    const int steps = 1 + Below(4);
    for (int i = 0; i < steps; ++i) {
      const size_t at = text.empty() ? 0 : static_cast<size_t>(Below(static_cast<int>(text.size()) + 1));
      switch (Below(5)) {
        case 0:
          if (at < text.size()) text[at] = static_cast<char>(Below(256));
          break;
        case 1: {
          const int which = Below(fragments + (how_.ZeroByte ? 1 : 0));
          text.insert(at, which < fragments ? std::string(how_.Fragments[static_cast<size_t>(which)])
                                            : std::string(1, '\0'));
          break;
        }
        case 2: text.erase(at, static_cast<size_t>(Below(how_.EraseMax))); break;
        case 3: text.insert(at, text.substr(at, static_cast<size_t>(Below(how_.CopyMax)))); break;
        default: text.resize(at); break;
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
  TextMutation how_;
};

}  // namespace ov::dbengine::test
