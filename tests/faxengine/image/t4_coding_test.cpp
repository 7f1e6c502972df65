// The row coder's byte vectors, the end-of-page block, the decoding trees and
// the code reader on hand-made streams.
#include "faxengine/image/t4_coding.h"

#include <gtest/gtest.h>

#include "tests/faxengine/fax_test_util.h"

namespace ov::test {
namespace {

using namespace ov::faxengine;

// A row to code and its complete coded form, leading EOL included. The black pixels are raster
// positions, before the margin shifts them.
struct RowCase {
  const char* name;
  int width;
  int margin;
  int blackFrom;
  int blackCount;
  Bytes expected;
};

TEST(T4Coding, CodedRowsHaveTheDocumentedBytes) {
  // Codes are packed low bit first. In the blank 1728 row, 0x00 0x80 is fifteen zeros and a 1, an
  // EOL whose four fill zeros make it end on a byte boundary; 0xB2 0x59 0x01 then holds 010011011
  // (white 1728) and 00110101 (white 0). A margin before a blank row joins the same white run, so
  // the bytes stay the same.
  const RowCase cases[] = {
      {"white 1728, no margin", 1728, 0, 0, 0, {0x00, 0x80, 0xB2, 0x59, 0x01, 0x00}},
      {"white 1728, margin 50", 1728, 50, 0, 0, {0x00, 0x80, 0xB2, 0x59, 0x01, 0x00}},
      {"white 2048", 2048, 0, 0, 0, {0x00, 0x80, 0x80, 0xCC, 0x0A, 0x00}},
      {"white 2048, margin 7", 2048, 7, 0, 0, {0x00, 0x80, 0x80, 0xCC, 0x0A, 0x00}},
      {"pixels 0-7 black, margin 50", 1728, 50, 0, 8, {0x00, 0x80, 0xCA, 0xA8, 0x71, 0x00, 0x00}},
      {"pixel 1727 black, no margin", 1728, 0, 1727, 1, {0x00, 0x80, 0x06, 0x8B, 0x00, 0x00}},
  };
  for (const RowCase& c : cases) {
    std::vector<uint8_t> raster(static_cast<size_t>(c.width / 8));
    SetBlack(raster, c.blackFrom, c.blackCount);
    EXPECT_EQ(CodeRow(raster, c.width, c.margin), c.expected) << c.name;
  }
  // The constants are compared with cases 0 and 2 by index, so those two must keep their places.
  EXPECT_EQ(Bytes(BlankRowCode.begin(), BlankRowCode.end()), cases[0].expected);
  EXPECT_EQ(Bytes(WideBlankRowCode.begin(), WideBlankRowCode.end()), cases[2].expected);
}

TEST(T4Coding, CoderClearsWhatThePreviousRowLeft) {
  // A long row, then a short one through the same buffer: no stray bits.
  TRowCoder coder;
  std::vector<uint8_t> raster(4096);
  // Every other pixel is black, so each pair of one-pixel runs costs 3 + 6 bits. A full line of
  // 864 pairs comes to 972 bytes, against six for the blank row.
  for (int x = 0; x < 1728; x += 2) raster[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
  CodeRasterRow(coder, raster.data());
  EXPECT_GT(coder.CodeByte, 600);
  std::fill(raster.begin(), raster.end(), 0);
  CodeRasterRow(coder, raster.data());
  EXPECT_EQ(Bytes(coder.CodedRow.begin(), coder.CodedRow.begin() + coder.CodeByte),
            Bytes(BlankRowCode.begin(), BlankRowCode.end()));
  EXPECT_TRUE(std::all_of(coder.CodedRow.begin() + coder.CodeByte, coder.CodedRow.end(), [](uint8_t b) { return b == 0; }));
}

TEST(T4Coding, EndOfPageBlockIsTwelveBytesOfSevenEols) {
  TRowCoder coder;
  std::vector<uint8_t> raster(4096);
  SetBlack(raster, 100, 300);
  CodeRasterRow(coder, raster.data());  // leaves bits behind in the buffer
  uint8_t out[16] = {};
  ASSERT_EQ(BuildEndOfPage(coder, out), 12);
  EXPECT_EQ(Bytes(out, out + 12), Bytes(EndOfPageBlock.begin(), EndOfPageBlock.end()));

  TDecodeTree white, black;
  BuildDecodeTrees(white, black);
  T4CodeReader reader(white, black);
  // Seven EOLs take 84 of the block's 96 bits; the other 12 may be fill but must not complete a
  // run or an invalid code.
  int eols = 0, others = 0;
  for (uint8_t b : EndOfPageBlock)
    for (int i = 0; i < 8; ++i) {
      const TT4Event e = reader.Step((b >> i) & 1);
      eols += e == TT4Event::Eol;
      others += e == TT4Event::Run || e == TT4Event::Invalid;
    }
  EXPECT_EQ(eols, 7);
  EXPECT_EQ(others, 0);
}

TEST(T4Coding, DecodeTreesHave268NodesAndAnEolLoop) {
  TDecodeTree white, black;
  EXPECT_EQ(BuildDecodeTree(white, true), 268);
  EXPECT_EQ(BuildDecodeTree(black, false), 268);
  for (const TDecodeTree* t : {&white, &black}) {
    for (int i = 1; i <= 11; ++i) EXPECT_EQ((*t)[static_cast<size_t>(i - 1)].Zero, i);  // node i is i zeros
    // Node 11 leads back to itself on a zero, so eleven or more zeros wait there for the 1 that
    // completes the EOL, however long the fill.
    EXPECT_EQ((*t)[11].Zero, 11);
    const TDecodeNode& eol = (*t)[static_cast<size_t>((*t)[11].One)];
    EXPECT_EQ(eol.Zero, kEolLeaf);
  }
}

// Feeds a stream to the reader, recording runs as +length (white) or
// -length-1 (black), EOLs as 0 and invalid codes as the text "X".
std::string Events(const Bytes& stream, int bits) {
  static TDecodeTree white, black;
  // The root of a built tree has 1 in Zero, so 0 means not built yet. Both are built together, so
  // testing one is enough.
  if (black[0].Zero == 0) BuildDecodeTrees(white, black);
  T4CodeReader reader(white, black);
  std::string out;
  for (int i = 0; i < bits; ++i) {
    const bool isWhite = reader.White();
    switch (reader.Step((stream[static_cast<size_t>(i / 8)] >> (i % 8)) & 1)) {
      case TT4Event::None: break;
      case TT4Event::Eol: out += "E "; reader.SetColour(true); break;
      case TT4Event::Invalid: out += "X "; break;
      case TT4Event::Run:
        out += (isWhite ? "w" : "b") + std::to_string(reader.RunLength()) + " ";
        // The caller switches the colour. A length of 64 or more is a make-up code, followed by a
        // terminating code of the same colour, so only a shorter length ends the run: white 1728
        // arrives as w1728, then w0, and only then comes black.
        if (reader.RunLength() < 64) reader.SetColour(!isWhite);
        break;
    }
  }
  return out;
}

TEST(T4Coding, EveryRunLengthOfBothColoursReadsBack) {
  for (int run = 0; run <= 2560; ++run) {
    T4BitWriter w;
    w.Eol();
    w.Run(run, true);
    w.Run(run, false);
    const std::string expect_w = run >= 64 ? "w" + std::to_string(run / 64 * 64) + " w" + std::to_string(run % 64)
                                           : "w" + std::to_string(run);
    const std::string expect_b = run >= 64 ? "b" + std::to_string(run / 64 * 64) + " b" + std::to_string(run % 64)
                                           : "b" + std::to_string(run);
    const int bits = static_cast<int>(w.bytes().size() * 8);
    const std::string got = Events(w.bytes(), bits);
    ASSERT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), "E " + expect_w + " " + expect_b) << run;
  }
}

TEST(T4Coding, InvalidCodeCountsOnceAndSkipsOnesToTheNextZero) {
  T4BitWriter w;
  w.Eol();
  w.Bits("0000000010000");  // eight zeros and a 1 begin no white code
  w.Bits("111");           // skipped
  w.Run(2, true);          // 0111: its 0 ends the skip
  // The count ends at the last code bit, so padding in the final byte is not read as part of
  // another code.
  const std::string got = Events(w.bytes(), 12 + 13 + 3 + 4);
  EXPECT_EQ(got, "E X w2 ");
}

TEST(T4Coding, AnyNumberOfFillZerosBeforeAnEol) {
  for (int fill : {0, 1, 4, 11, 12, 40}) {
    T4BitWriter w;
    w.Eol(fill);
    w.Run(5, true);
    w.Eol(fill);
    // The run of 5 switches the reader to black, so the second EOL is found through the black
    // tree. The expected text has seven characters; comparing eight makes any further event fail.
    EXPECT_EQ(Events(w.bytes(), static_cast<int>(w.bytes().size() * 8)).substr(0, 8), "E w5 E ") << fill;
  }
}

// Decodes one coded row with the reader into (white, black) pixel counts.
std::vector<uint8_t> DecodeOneRow(const Bytes& coded, int width) {
  TDecodeTree white, black;
  BuildDecodeTrees(white, black);
  T4CodeReader reader(white, black);
  std::vector<uint8_t> row(static_cast<size_t>(width / 8) + 2);
  int pos = 0;
  for (size_t i = 0; i < coded.size() * 8; ++i) {
    const bool isWhite = reader.White();
    const TT4Event e = reader.Step((coded[i / 8] >> (i % 8)) & 1);
    if (e == TT4Event::Run) {
      if (!isWhite) SetBlack(row, pos, reader.RunLength());
      pos += reader.RunLength();
      if (reader.RunLength() < 64) reader.SetColour(!isWhite);
    }
  }
  // The runs must add up to the width exactly, so lost or extra white pixels fail here even if the
  // black ones match.
  EXPECT_EQ(pos, width);
  row.resize(static_cast<size_t>(width / 8));
  return row;
}

TEST(T4Coding, WidenedRunsFillTheRow) {
  struct Case {
    const char* name;
    int margin;
    int blackFrom, blackCount;  // raster pixels
    int expectFrom, expectCount;  // line pixels
  };
  // A raster that starts white has the margin inside its first white run, so (10 + 20) x 2 = 60.
  // One that starts black keeps its margin of 10 and doubles only the ink, 5 to 10. In the third
  // case 800 to 999 would become 1600 to 1999, and 128 pixels fit before 1728.
  const Case cases[] = {
      {"white start: margin and runs doubled", 10, 20, 10, 60, 20},
      {"black start: margin kept", 10, 0, 5, 10, 10},
      {"ink past the doubled width is cut at the row end", 0, 800, 200, 1600, 128},
      {"no margin", 0, 0, 3, 0, 6},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raster(216);
    SetBlack(raster, c.blackFrom, c.blackCount);
    std::vector<uint8_t> expected(216);
    SetBlack(expected, c.expectFrom, c.expectCount);
    EXPECT_EQ(DecodeOneRow(CodeRow(raster, 1728, c.margin, true), 1728), expected) << c.name;
  }
}

// With a margin of 50 only the first 1678 raster pixels have room; pixel 1700 would land at 1750.
TEST(T4Coding, MarginShiftsTheRasterAndCutsItsEnd) {
  std::vector<uint8_t> raster(216);
  SetBlack(raster, 0, 3);
  SetBlack(raster, 1700, 28);  // falls beyond the coded part with margin 50
  std::vector<uint8_t> expected(216);
  SetBlack(expected, 50, 3);
  EXPECT_EQ(DecodeOneRow(CodeRow(raster, 1728, 50), 1728), expected);
  // A margin wider than the row codes a white row.
  EXPECT_EQ(CodeRow(raster, 1728, 5000), Bytes(BlankRowCode.begin(), BlankRowCode.end()));
}

}  // namespace
}  // namespace ov::test
