// The receive machine's rules for the data it takes from the modem: the
// class 1 training check, the DLE coding of page data, the limits on a
// page that never ends, and what of a page's data the file keeps.
//
// Pure functions over counts and bytes, so that the machine's handling of
// a short or silent training check and of DLE pairs can be tested alone.
#pragma once

#include <cstdint>
#include <vector>

#include "faxengine/image/t4_coding.h"
#include "faxengine/protocol/modem_commands.h"

namespace ov::faxengine {

// "No previous byte" for the page-data reader.
inline constexpr uint8_t kNoLastByte = 255;

// A training check passes when fewer than this percentage of its bytes are
// non-zero.
inline constexpr int32_t kMaxBadPercent = 50;

// 90 % of 1.5 s of training data at the session speed (2400 gives 405,
// 14400 gives 2430); any other speed keeps `previous`.
int32_t MinTrainChars(int32_t sessionBps, int32_t previous);

// The share of non-zero bytes in per cent (integer division); 100 when no
// byte arrived, so that an empty check is a failed one.
int32_t TrainingPercentBad(int32_t count, int32_t nonZero);
bool TrainingGood(int32_t count, int32_t nonZero);

// One byte of page data as the modem delivers it: a DLE pair stands for one
// DLE data byte, DLE ETX ends the page.
enum class TPageByte : uint8_t {
  Store,  // `b` is a data byte
  Hold,   // a DLE that may start a pair or the end mark
  End,    // DLE ETX: the page is over
};
// Classifies `b` given the previous byte, and moves `lastByte` on.
TPageByte ClassifyPageByte(uint8_t b, uint8_t& lastByte);

// Limits on one page against a sender whose modem keeps the carrier up
// after the sender stopped: fill without an end of row, or rows without an
// end of page. T.4 allows 5 s for one coded row; the 2 s margin covers data
// that waits in the modem and in our input buffer before we read it.
inline constexpr int32_t kRowTimeLimitSecs = 7;
// Far above any real page: a fine 2048-pixel page of noise codes to less
// than 1 MB.
inline constexpr int32_t kMaxPageDataBytes = 8 * 1024 * 1024;

// Finds the end-of-line codes (eleven or more zero bits, then a one bit) in
// page data as the file stores it, least significant bit first. A run of
// zero bits carries over from one byte to the next.
class TRowEndScanner {
 public:
  void Reset() { zeroBits_ = 0; }
  // True when an end-of-line code ends in `b`.
  bool Feed(uint8_t b);

 private:
  int32_t zeroBits_ = 0;
};

// What of a page's data the file keeps: the T.4 rows from the first
// end-of-line code to the end of the return-to-control (six end-of-line
// codes with nothing between them). The modem's fill before the first row,
// and whatever follows the page's end, are dropped; a training check taken
// for a page has no row and keeps nothing. The data is in the file's bit
// order (the first bit on the line in the lowest bit) and coded in one
// dimension, as the machine's capabilities announce. Rows whose runs make up
// the page width exactly are counted as valid.
class TReceivedPageFilter {
 public:
  explicit TReceivedPageFilter(int32_t width = 1728);
  void Reset(int32_t width);
  // One data byte of the page; what the file keeps of it is appended to
  // `keep` (the first row's end-of-line code comes with zero fill in front).
  void Feed(uint8_t b, std::vector<uint8_t>& keep);
  int32_t ValidRows() const { return validRows_; }
  bool Started() const { return started_; }
  bool Ended() const { return ended_; }

 private:
  void EndOfLine(int bit);
  void Decode(unsigned bit);

  int32_t width_ = 1728;
  int32_t zeroBits_ = 0;
  bool started_ = false;
  bool ended_ = false;
  int firstBit_ = 0;  // where the first end-of-line code ended, in its byte
  int lastBit_ = 7;   // where the return-to-control ended, in its byte
  int32_t eolsInRow_ = 0;
  // The row being read.
  T4CodeReader reader_;
  bool rowHasData_ = false;
  bool rowInvalid_ = false;
  int32_t rowPixels_ = 0;
  int32_t validRows_ = 0;
};

}  // namespace ov::faxengine
