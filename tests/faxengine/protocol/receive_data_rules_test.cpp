// The training check, the page-data byte rules and the kept page data of
// the receive machine.
#include "faxengine/protocol/receive_data_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/faxengine/fax_test_util.h"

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

// What the filter keeps of `data`.
struct Kept {
  std::vector<uint8_t> bytes;
  int32_t validRows = 0;
  bool started = false, ended = false;
};
Kept Filter(const std::vector<uint8_t>& data, int32_t width = 1728) {
  TReceivedPageFilter f(width);
  Kept k;
  for (uint8_t b : data) f.Feed(b, k.bytes);
  k.validRows = f.ValidRows();
  k.started = f.Started();
  k.ended = f.Ended();
  return k;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows of `width` (white, black, white) and the return-to-control, each
// end-of-line code after `fill` zero bits.
std::vector<uint8_t> Page(int rows, int width = 1728, int fill = 0) {
  ov::test::T4BitWriter w;
  for (int r = 0; r < rows; ++r) w.Row({100 + r, 50, width - 150 - r}, fill);
  for (int i = 0; i < 6; ++i) w.Eol(fill);
  return w.bytes();
}

TEST(ReceivedPage, KeepsTheRowsFromTheFirstEndOfLineToTheEndOfTheReturnToControl) {
  const std::vector<uint8_t> page = Page(3);
  // The modem's fill of ones and zeros before the page, noise after it.
  const std::vector<uint8_t> leading(800, 0xFF), zeros(780, 0x00), noise{0x5A, 0xFF, 0x01, 0x80, 0x33};
  const std::vector<uint8_t> received = Cat(Cat(Cat(leading, zeros), page), noise);
  const Kept k = Filter(received);
  EXPECT_EQ(k.bytes, page);
  EXPECT_EQ(k.validRows, 3);
  EXPECT_TRUE(k.ended);
  // The page check of the line tests takes what is kept, and nothing else.
  EXPECT_EQ(ov::test::CheckT4PageData(k.bytes), "");
  EXPECT_NE(ov::test::CheckT4PageData(Cat(leading, page)), "") << "fill before the page";
  EXPECT_NE(ov::test::CheckT4PageData(Cat(page, noise)), "") << "noise after the page";
  EXPECT_NE(ov::test::CheckT4PageData(std::vector<uint8_t>(page.begin(), page.end() - 2)), "") << "no end";
  // A page as we code it ourselves passes the same check.
  EXPECT_EQ(ov::test::CheckT4PageData(ov::test::CodePage(ov::test::BlankPage(1728, 3), 1728)), "");
  // A page that comes whole keeps every byte.
  EXPECT_EQ(Filter(page).bytes, page);
  EXPECT_EQ(Filter(Page(2, 2048), 2048).validRows, 2);
}

TEST(ReceivedPage, TheFirstCodeComesWithZeroFillAndTheLastByteEndsAtTheControl) {
  // Two bits of noise before the page; its first end-of-line code ends at
  // bit 5 of byte 1, the return-to-control at bit 6 of byte 12 (103 bits),
  // and noise follows in the same byte and the next.
  ov::test::T4BitWriter w;
  w.Bits("11");
  w.Eol();
  w.Run(1728, true);
  for (int i = 0; i < 6; ++i) w.Eol();
  w.Bits("1011");
  const std::vector<uint8_t>& in = w.bytes();
  ASSERT_EQ(in.size(), 14u);
  const Kept k = Filter(in);
  ASSERT_EQ(k.bytes.size(), 13u);
  EXPECT_EQ(k.bytes[0], 0x00) << "zero fill in place of the noise";
  EXPECT_EQ(std::vector<uint8_t>(k.bytes.begin() + 1, k.bytes.end() - 1),
            std::vector<uint8_t>(in.begin() + 1, in.begin() + 12));
  EXPECT_EQ(k.bytes[12], in[12] & 0x7F) << "the bits after the control are cleared";
  EXPECT_NE(k.bytes[12], in[12]);
  EXPECT_EQ(ov::test::CheckT4PageData(k.bytes), "");
  std::vector<uint8_t> noisyEnd = k.bytes;
  noisyEnd.back() = in[12];
  EXPECT_NE(ov::test::CheckT4PageData(noisyEnd), "") << "a bit after the control";
  EXPECT_EQ(k.validRows, 1);
  EXPECT_TRUE(k.ended);
}

TEST(ReceivedPage, DataWithoutValidRowsIsNoPage) {
  // A training check taken for a page: zeros only, nothing kept.
  Kept k = Filter(std::vector<uint8_t>(2430, 0x00));
  EXPECT_FALSE(k.started);
  EXPECT_TRUE(k.bytes.empty());
  // Rows that never make the page width, and bits that are no code.
  ov::test::T4BitWriter w;
  w.Row({100, 50});
  w.Row({1728, 10, 10});
  w.Eol();
  w.Bits("0000001");
  w.Eol();
  k = Filter(w.bytes());
  EXPECT_TRUE(k.started);
  EXPECT_FALSE(k.ended) << "no return-to-control: the data is kept to its end";
  EXPECT_EQ(k.bytes.size(), w.bytes().size());
  EXPECT_EQ(k.validRows, 0);
  // The width counts: rows of a narrow page on a wide session are not valid.
  EXPECT_EQ(Filter(Page(2), 2048).validRows, 0);
}

}  // namespace
}  // namespace ov::faxengine
