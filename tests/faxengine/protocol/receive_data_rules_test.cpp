// The training check and the page-data byte rules of the receive machine.
#include "faxengine/protocol/receive_data_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace ov::faxengine {
namespace {

TEST(TrainingCheck, PercentOfNonZeroBytes) {
  EXPECT_TRUE(TrainingGood(1620, 0));
  EXPECT_TRUE(TrainingGood(100, 49));
  EXPECT_FALSE(TrainingGood(100, 50));
  EXPECT_FALSE(TrainingGood(100, 60));
  // Nothing arrived before the training timer ran out: failed, not a division by zero.
  EXPECT_FALSE(TrainingGood(0, 0));
  EXPECT_EQ(TrainingPercentBad(0, 0), 100);
  struct { int32_t bps, chars; } speeds[] = {{2400, 405}, {4800, 810}, {7200, 1215}, {9600, 1620}, {12000, 2025}, {14400, 2430}};
  for (auto s : speeds) EXPECT_EQ(MinTrainChars(s.bps, 7), s.chars);
  EXPECT_EQ(MinTrainChars(16800, 7), 7);
}

TEST(PageData, DlePairsAndTheEndMark) {
  // Data bytes with a DLE pair in the middle, then DLE ETX.
  const uint8_t in[] = {0x01, DLE, DLE, 0x02, DLE, ETX, 0x77};
  std::vector<uint8_t> stored;
  uint8_t last = kNoLastByte;
  size_t i = 0;
  for (; i < sizeof in; ++i) {
    const TPageByte k = ClassifyPageByte(in[i], last);
    if (k == TPageByte::End) break;
    if (k == TPageByte::Store) stored.push_back(in[i]);
  }
  EXPECT_EQ(i, 5u);
  EXPECT_EQ(stored, (std::vector<uint8_t>{0x01, DLE, 0x02}));
  // A DLE pair is one data byte: the ETX after it is data too.
  last = kNoLastByte;
  EXPECT_EQ(ClassifyPageByte(DLE, last), TPageByte::Hold);
  EXPECT_EQ(ClassifyPageByte(DLE, last), TPageByte::Store);
  EXPECT_EQ(ClassifyPageByte(ETX, last), TPageByte::Store);
}

}  // namespace
}  // namespace ov::faxengine
