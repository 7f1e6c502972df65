// Training check, page-data byte rules, page limits and the kept page data
// (see receive_data_rules.h).
#include "faxengine/protocol/receive_data_rules.h"

namespace ov::faxengine {
namespace {

// Judges the raw bytes a modem delivers during a fax call: whether a training check was mostly
// zeros, and what belongs to a page. ClassifyPageByte undoes the DLE coding; the data bytes then
// go to TRowEndScanner, which reports row ends, and to TReceivedPageFilter, which trims the page
// and counts readable rows. Both carry state between bytes, so each page needs a Reset first.
constexpr int32_t kEolZeros = 11;
constexpr int32_t kRtcEols = 6;

struct TDecodeTrees {
  TDecodeTrees() { BuildDecodeTrees(white, black); }
  TDecodeTree white{}, black{};
};
const TDecodeTrees& Trees() {
  static const TDecodeTrees trees;
  return trees;
}

}  // namespace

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
  // DLE DLE ETX must not end the page: it gives Hold, Store, Store, because the pair clears
  // lastByte before ETX is seen.
  if (b == DLE && lastByte == DLE) {
    lastByte = kNoLastByte;  // the pair stands for one DLE
    return TPageByte::Store;
  }
  lastByte = b;
  return b == DLE ? TPageByte::Hold : TPageByte::Store;
}

bool TRowEndScanner::Feed(uint8_t b) {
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

TReceivedPageFilter::TReceivedPageFilter(int32_t width) : reader_(Trees().white, Trees().black) { Reset(width); }

void TReceivedPageFilter::Reset(int32_t width) {
  width_ = width;
  zeroBits_ = 0;
  started_ = ended_ = false;
  firstBit_ = 0;
  lastBit_ = 7;
  eolsInRow_ = 0;
  reader_ = T4CodeReader(Trees().white, Trees().black);
  rowHasData_ = rowInvalid_ = false;
  rowPixels_ = 0;
  validRows_ = 0;
}

void TReceivedPageFilter::Feed(uint8_t b, std::vector<uint8_t>& keep) {
  if (ended_) return;
  const bool startedBefore = started_;
  for (int bit = 0; bit < 8 && !ended_; ++bit) {
    const unsigned v = (b >> bit) & 1u;
    // Decoding comes before the end-of-line test, so the code's final 1 bit still goes to the old
    // reader and the next row starts with a fresh one.
    if (started_) Decode(v);
    if (v == 0) {
      if (zeroBits_ < kEolZeros) ++zeroBits_;
      continue;
    }
    if (zeroBits_ >= kEolZeros)
      EndOfLine(bit);
    else if (started_)
      rowHasData_ = true;
    zeroBits_ = 0;
  }
  if (!started_) return;
  if (!startedBefore) {
    // The code's zeros below its 1 bit are in this byte; eleven at least
    // are wanted in front of it.
    keep.insert(keep.end(), firstBit_ >= 3 ? 1 : 2, 0);
  }
  // With lastBit_ 4 the mask is 32 - 1 = 31: bits 0 to 4 stay, later ones become zero.
  keep.push_back(ended_ ? static_cast<uint8_t>(b & ((2u << lastBit_) - 1u)) : b);
}

// An end-of-line code ended at `bit`: the row before it is over.
void TReceivedPageFilter::EndOfLine(int bit) {
  if (!started_) {
    started_ = true;
    // Feed sizes the zero fill from this: at bit 3 one zero byte gives 8 + 3 = 11 zeros, at bit 2
    // only 10, so two are added.
    firstBit_ = bit;
    eolsInRow_ = 1;
  } else if (!rowHasData_) {
    ++eolsInRow_;
  } else {
    // A row is judged only when the next end-of-line code arrives; a row cut off before that is
    // not counted.
    if (!rowInvalid_ && rowPixels_ == width_) ++validRows_;
    eolsInRow_ = 1;
  }
  if (eolsInRow_ >= kRtcEols) {
    ended_ = true;
    lastBit_ = bit;
  }
  reader_ = T4CodeReader(Trees().white, Trees().black);
  rowHasData_ = rowInvalid_ = false;
  rowPixels_ = 0;
}

void TReceivedPageFilter::Decode(unsigned bit) {
  switch (reader_.Step(bit)) {
    case TT4Event::Run:
      rowPixels_ += reader_.RunLength();
      // Lengths from 64 up are make-up codes, which a terminating code of the same colour follows:
      // white 1728 arrives as 1728, then 0.
      if (reader_.RunLength() < 64) reader_.SetColour(!reader_.White());
      break;
    case TT4Event::Invalid: rowInvalid_ = true; break;
    case TT4Event::None:
    case TT4Event::Eol: break;
  }
}

}  // namespace ov::faxengine
