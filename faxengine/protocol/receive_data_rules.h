// The receive machine's rules for the data it takes from the modem: the
// class 1 training check and the DLE coding of page data.
//
// Pure functions over counts and bytes, so that the machine's handling of
// a short or silent training check and of DLE pairs can be tested alone.
#pragma once

#include <cstdint>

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

}  // namespace ov::faxengine
