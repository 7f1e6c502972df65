// Training check, page-data byte rules and page limits (see
// receive_data_rules.h).
#include "faxengine/protocol/receive_data_rules.h"

namespace ov::faxengine {

int32_t MinTrainChars(int32_t sessionBps, int32_t previous) {
  switch (sessionBps) {
    case 2400: return 405;
    case 4800: return 810;
    case 7200: return 1215;
    case 9600: return 1620;
    case 12000: return 2025;
    case 14400: return 2430;
    default: return previous;
  }
}

int32_t TrainingPercentBad(int32_t count, int32_t nonZero) {
  if (count <= 0) return 100;
  return static_cast<int32_t>(static_cast<int64_t>(nonZero) * 100 / count);
}

bool TrainingGood(int32_t count, int32_t nonZero) { return TrainingPercentBad(count, nonZero) < kMaxBadPercent; }

TPageByte ClassifyPageByte(uint8_t b, uint8_t& lastByte) {
  if (lastByte == DLE && b == ETX) return TPageByte::End;
  if (b == DLE && lastByte == DLE) {
    lastByte = kNoLastByte;  // the pair stands for one DLE
    return TPageByte::Store;
  }
  lastByte = b;
  return b == DLE ? TPageByte::Hold : TPageByte::Store;
}

bool TRowEndScanner::Feed(uint8_t b) {
  constexpr int32_t kEolZeros = 11;
  bool found = false;
  for (int bit = 0; bit < 8; ++bit) {
    if ((b >> bit) & 1) {
      found = found || zeroBits_ >= kEolZeros;
      zeroBits_ = 0;
    } else if (zeroBits_ < kEolZeros) {
      ++zeroBits_;  // only "eleven or more" matters, so the count stops there
    }
  }
  return found;
}

}  // namespace ov::faxengine
