// Modified Huffman code tables, the row coder and the decoding trees.
//
// The tables are written as in ITU-T T.4 (first bit in time on the left) and
// reversed at compile time into the least-significant-bit-first form that the
// coder ORs into its buffer, so there is nothing to set up at start. The
// coder finds the colour changes of 64 pixels at a time and gathers the
// codes in a register, stored a word at a time; every row it produces covers exactly
// RowWidth pixels. Decoding walks trees
// bit by bit; a lookup table made from the same trees takes a whole code at a
// time where the walk is at a root.
#include "faxengine/image/t4_coding.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <string_view>

namespace ov::faxengine {
namespace {

// A code from its T.4 bit string, reversed for least-significant-first output.
constexpr TT4Code C(std::string_view bits) {
  uint16_t code = 0;
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') code |= static_cast<uint16_t>(1u << i);
  return {code, static_cast<uint8_t>(bits.size())};
}

constexpr TT4Tables MakeTables() {
  TT4Tables t{
      {C("00110101"), C("000111"),   C("0111"),     C("1000"),     C("1011"),     C("1100"),
       C("1110"),     C("1111"),     C("10011"),    C("10100"),    C("00111"),    C("01000"),
       C("001000"),   C("000011"),   C("110100"),   C("110101"),   C("101010"),   C("101011"),
       C("0100111"),  C("0001100"),  C("0001000"),  C("0010111"),  C("0000011"),  C("0000100"),
       C("0101000"),  C("0101011"),  C("0010011"),  C("0100100"),  C("0011000"),  C("00000010"),
       C("00000011"), C("00011010"), C("00011011"), C("00010010"), C("00010011"), C("00010100"),
       C("00010101"), C("00010110"), C("00010111"), C("00101000"), C("00101001"), C("00101010"),
       C("00101011"), C("00101100"), C("00101101"), C("00000100"), C("00000101"), C("00001010"),
       C("00001011"), C("01010010"), C("01010011"), C("01010100"), C("01010101"), C("00100100"),
       C("00100101"), C("01011000"), C("01011001"), C("01011010"), C("01011011"), C("01001010"),
       C("01001011"), C("00110010"), C("00110011"), C("00110100")},
      {C("11011"),        C("10010"),        C("010111"),       C("0110111"),
       C("00110110"),     C("00110111"),     C("01100100"),     C("01100101"),
       C("01101000"),     C("01100111"),     C("011001100"),    C("011001101"),
       C("011010010"),    C("011010011"),    C("011010100"),    C("011010101"),
       C("011010110"),    C("011010111"),    C("011011000"),    C("011011001"),
       C("011011010"),    C("011011011"),    C("010011000"),    C("010011001"),
       C("010011010"),    C("011000"),       C("010011011"),    C("00000001000"),
       C("00000001100"),  C("00000001101"),  C("000000010010"), C("000000010011"),
       C("000000010100"), C("000000010101"), C("000000010110"), C("000000010111"),
       C("000000011100"), C("000000011101"), C("000000011110"), C("000000011111")},
      {C("0000110111"),   C("010"),          C("11"),           C("10"),
       C("011"),          C("0011"),         C("0010"),         C("00011"),
       C("000101"),       C("000100"),       C("0000100"),      C("0000101"),
       C("0000111"),      C("00000100"),     C("00000111"),     C("000011000"),
       C("0000010111"),   C("0000011000"),   C("0000001000"),   C("00001100111"),
       C("00001101000"),  C("00001101100"),  C("00000110111"),  C("00000101000"),
       C("00000010111"),  C("00000011000"),  C("000011001010"), C("000011001011"),
       C("000011001100"), C("000011001101"), C("000001101000"), C("000001101001"),
       C("000001101010"), C("000001101011"), C("000011010010"), C("000011010011"),
       C("000011010100"), C("000011010101"), C("000011010110"), C("000011010111"),
       C("000001101100"), C("000001101101"), C("000011011010"), C("000011011011"),
       C("000001010100"), C("000001010101"), C("000001010110"), C("000001010111"),
       C("000001100100"), C("000001100101"), C("000001010010"), C("000001010011"),
       C("000000100100"), C("000000110111"), C("000000111000"), C("000000100111"),
       C("000000101000"), C("000001011000"), C("000001011001"), C("000000101011"),
       C("000000101100"), C("000001011010"), C("000001100110"), C("000001100111")},
      {C("0000001111"),    C("000011001000"),  C("000011001001"),  C("000001011011"),
       C("000000110011"),  C("000000110100"),  C("000000110101"),  C("0000001101100"),
       C("0000001101101"), C("0000001001010"), C("0000001001011"), C("0000001001100"),
       C("0000001001101"), C("0000001110010"), C("0000001110011"), C("0000001110100"),
       C("0000001110101"), C("0000001110110"), C("0000001110111"), C("0000001010010"),
       C("0000001010011"), C("0000001010100"), C("0000001010101"), C("0000001011010"),
       C("0000001011011"), C("0000001100100"), C("0000001100101"), C("00000001000"),
       C("00000001100"),   C("00000001101"),   C("000000010010"),  C("000000010011"),
       C("000000010100"),  C("000000010101"),  C("000000010110"),  C("000000010111"),
       C("000000011100"),  C("000000011101"),  C("000000011110"),  C("000000011111")},
      C("000000000001"),
      C("0000000000000001"),
  };
  return t;
}

constexpr TT4Tables kTables = MakeTables();

// Index of the first pixel at or after `pos` (and before `end`) whose colour
// differs from `black`; `end` when there is none. Pixels are MSB first.
// REQUIRES: the raster is readable up to byte (end + 63) / 8 + 8.
int FindChange(const uint8_t* raster, int pos, int end, bool black) {
  const uint64_t flip = black ? ~uint64_t{0} : 0;
  while (pos < end) {
    uint64_t word;
    std::memcpy(&word, raster + (pos >> 3), sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    // The bits shifted in from the right are 0, so a set bit is a real change.
    word = (word ^ flip) << (pos & 7);
    if (word != 0) return std::min(pos + std::countl_zero(word), end);
    pos += 64 - (pos & 7);
  }
  return end;
}

bool PixelBlack(const uint8_t* raster, int pos) { return (raster[pos >> 3] >> (7 - (pos & 7))) & 1; }

}  // namespace

const TT4Tables& T4Tables() { return kTables; }

void AddCodeBits(TRowCoder& coder, uint16_t code, int length) {
  assert(coder.CodeByte >= 0 && static_cast<size_t>(coder.CodeByte) + 3 <= TRowCoder::kBufferSize);
  const uint32_t shifted = static_cast<uint32_t>(code) << coder.CodeBit;
  uint8_t* at = coder.CodedRow.data() + coder.CodeByte;
  at[0] |= static_cast<uint8_t>(shifted);
  at[1] |= static_cast<uint8_t>(shifted >> 8);
  at[2] |= static_cast<uint8_t>(shifted >> 16);
  const int bit = coder.CodeBit + length;
  coder.CodeByte += bit >> 3;
  coder.CodeBit = bit & 7;
}

void AddRunCode(TRowCoder& coder, int run, bool white) {
  assert(run >= 0 && run < 64 * 41);
  if (run >= 64) {
    const TT4Code& m = (white ? kTables.WhiteMakeUp : kTables.BlackMakeUp)[run / 64 - 1];
    AddCodeBits(coder, m.Code, m.Length);
    run %= 64;
  }
  const TT4Code& t = (white ? kTables.WhiteTerminating : kTables.BlackTerminating)[run];
  AddCodeBits(coder, t.Code, t.Length);
}

namespace {

void StartRow(TRowCoder& coder) {
  // What the last row used, cleared a word at a time (rows are short: a
  // string instruction would cost more to start).
  static_assert(TRowCoder::kBufferSize % 8 == 0);
  const size_t used = std::min<size_t>(static_cast<size_t>(std::max(coder.CodeByte, 0)) + 1,
                                       TRowCoder::kBufferSize);
  const uint64_t zero = 0;
  for (size_t i = 0; i < used; i += 8) std::memcpy(coder.CodedRow.data() + i, &zero, sizeof zero);
  coder.CodeByte = 0;
  coder.CodeBit = 0;
  AddCodeBits(coder, kTables.FillEolCode.Code, kTables.FillEolCode.Length);
}

// The codes of both colours by run, indexed [black][run]: terminating codes,
// and make-up entry k for the run 64 * (k + 1).
struct ColourCodes {
  std::array<std::array<TT4Code, 64>, 2> terminating;
  std::array<std::array<TT4Code, 40>, 2> makeUp;
};
constexpr ColourCodes kColourCodes{{kTables.WhiteTerminating, kTables.BlackTerminating},
                                   {kTables.WhiteMakeUp, kTables.BlackMakeUp}};

// Codes gathered in a register from the coder's bit position on; after each
// run the register is stored whole and the finished bytes are passed.
// REQUIRES: the bytes from CodeByte on are zero, and eight bytes past the
// last code are inside the buffer.
class BitSink {
 public:
  explicit BitSink(TRowCoder& coder)
      : coder_(coder), out_(coder.CodedRow.data() + coder.CodeByte), acc_(*out_), bits_(coder.CodeBit) {}
  // A run of `run` pixels of colour `black` (0 white, 1 black).
  void Run(int run, unsigned black) {
    if (run >= 64) [[unlikely]] {
      const TT4Code& m = kColourCodes.makeUp[black][static_cast<size_t>(run / 64 - 1)];
      acc_ |= static_cast<uint64_t>(m.Code) << bits_;
      bits_ += m.Length;
      run &= 63;
    }
    const TT4Code& t = kColourCodes.terminating[black][static_cast<size_t>(run)];
    acc_ |= static_cast<uint64_t>(t.Code) << bits_;
    bits_ += t.Length;
    Store();
    out_ += bits_ >> 3;
    acc_ >>= bits_ & ~7u;
    bits_ &= 7;
  }
  // Gives the position back to the coder.
  void Finish() {
    Store();
    coder_.CodeByte = static_cast<int32_t>(out_ - coder_.CodedRow.data());
    coder_.CodeBit = static_cast<int32_t>(bits_);
  }

 private:
  void Store() {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out_, &acc_, sizeof acc_);
    } else {
      for (size_t i = 0; i < sizeof acc_; ++i) out_[i] = static_cast<uint8_t>(acc_ >> (8 * i));
    }
  }
  TRowCoder& coder_;
  uint8_t* out_;
  uint64_t acc_;
  unsigned bits_;
};

// Pixels `from` to `from` + 63 of the raster, pixel `from` in the least
// significant bit. REQUIRES: `from` is a multiple of 8.
uint64_t PixelWord(const uint8_t* raster, int from) {
  uint64_t x;
  std::memcpy(&x, raster + (from >> 3), sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // Each byte's bits reversed: its first pixel is its most significant bit.
  x = ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
  x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
  return ((x >> 4) & 0x0F0F0F0F0F0F0F0F) | ((x & 0x0F0F0F0F0F0F0F0F) << 4);
}

// The runs of the line as T.4 sees it: `margin` white pixels, then raster
// pixels 0 to width - margin - 1. The raster is taken 64 pixels at a time as
// a word of colour changes (bit k set where pixel k differs from the pixel
// before it; white before pixel 0), and each run ends at the next change.
void CodeRuns(TRowCoder& coder, const uint8_t* raster, int width, int margin) {
  assert(static_cast<size_t>(coder.CodeByte) + static_cast<size_t>(width) + 8 <= TRowCoder::kBufferSize);  // at most 6 bits a pixel
  BitSink sink(coder);
  const int n = width - margin;
  unsigned black = 0;    // colour of the run being measured
  int start = -margin;   // where it began, the margin counted
  uint64_t before = 0;   // the pixel before the word, in the lowest bit
  for (int base = 0; base < n; base += 64) {
    const uint64_t pixels = PixelWord(raster, base);
    uint64_t changes = pixels ^ ((pixels << 1) | before);
    before = pixels >> 63;
    if (n - base < 64) changes &= (uint64_t{1} << (n - base)) - 1;  // none at or past the line's end
    for (; changes != 0; changes &= changes - 1) {
      const int at = base + std::countr_zero(changes);
      sink.Run(at - start, black);
      start = at;
      black ^= 1;
    }
  }
  sink.Run(n - start, black);
  sink.Finish();
}

// No ink in the row's bytes, tested a word at a time.
bool BlankRaster(const uint8_t* raster, int bytes) {
  uint64_t any = 0;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, raster + i, sizeof w);
    any |= w;
  }
  for (; i < bytes; ++i) any |= raster[i];
  return any == 0;
}

// The same line with every run doubled; the run that reaches the examined end
// of the raster fills the line instead. A doubled run never reaches past the
// line, so rows whose raster holds ink beyond the doubled width still cover
// exactly the row width.
void CodeWidenedRuns(TRowCoder& coder, const uint8_t* raster, int width, int margin) {
  const int n = width - margin;
  bool black = PixelBlack(raster, 0);
  int limit = width;  // L
  int lead = margin;  // pixels of the margin that are doubled with the first run
  if (black) {
    AddRunCode(coder, margin, true);
    limit = width - margin;
    lead = 0;
  }
  int coded = 0;  // S
  int pos = 0;
  while (pos < n && coded < limit) {
    const int next = FindChange(raster, pos, n, black);
    const int len = lead + next - pos;
    lead = 0;
    const bool fills = next == n && PixelBlack(raster, n) == black;
    int out;
    if (fills) {
      out = limit - coded;
      out -= out & 1;
    } else {
      out = std::min(2 * len, limit - coded);
    }
    AddRunCode(coder, out, !black);
    coded += out;
    pos = next;
    black = !black;
    if (fills) break;
  }
}

}  // namespace

void CodeRasterRow(TRowCoder& coder, const uint8_t* raster) {
  const int width = coder.RowWidth == kWideRowWidth ? kWideRowWidth : kNarrowRowWidth;
  const int margin = std::clamp(coder.LeftMargin, 0, width);
  StartRow(coder);
  const int bytes = width / 8;
  const bool blank = BlankRaster(raster, bytes);
  if (blank || margin == width) {
    BitSink sink(coder);
    sink.Run(width, 0);
    sink.Finish();
  } else if (coder.WidenRuns) {
    CodeWidenedRuns(coder, raster, width, margin);
  } else {
    CodeRuns(coder, raster, width, margin);
  }
  coder.CodeByte += 2;
}

int BuildEndOfPage(TRowCoder& coder, uint8_t* out) {
  StartRow(coder);
  for (int i = 0; i < 7; ++i) AddCodeBits(coder, kTables.EolCode.Code, kTables.EolCode.Length);
  std::memcpy(out, coder.CodedRow.data(), static_cast<size_t>(coder.CodeByte));
  return coder.CodeByte;
}

namespace {

struct TreeBuilder {
  TDecodeTree& tree;
  const TT4Code* codes[2];
  int counts[2];
  int count = 0;   // nodes allocated besides the root

  // The leaf for a pattern of `depth` bits, first bit in the lowest bit:
  // terminating codes first, then make-up, then EOL.
  bool Leaf(uint32_t pattern, int depth, TDecodeNode& leaf) const {
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < counts[k]; ++i)
        if (codes[k][i].Length == depth && codes[k][i].Code == pattern) {
          leaf = {kRunLeaf, k == 0 ? i : 64 * (i + 1)};
          return true;
        }
    if (kTables.EolCode.Length == depth && kTables.EolCode.Code == pattern) {
      leaf = {kEolLeaf, 0};
      return true;
    }
    return false;
  }

  void Walk(int parent, uint32_t pattern, int depth) {
    for (uint32_t bit = 0; bit < 2; ++bit) {
      const uint32_t p = pattern | (bit << depth);
      const int node = ++count;
      const bool linked = node < kDecodeTreeNodes;
      if (linked) (bit ? tree[parent].One : tree[parent].Zero) = node;
      TDecodeNode leaf;
      if (Leaf(p, depth + 1, leaf)) {
        if (linked) tree[node] = leaf;
      } else if (depth + 1 < 13 && linked) {
        Walk(node, p, depth + 1);
      }
    }
  }
};

}  // namespace

int BuildDecodeTree(TDecodeTree& tree, bool white) {
  tree.fill({0, 0});
  TreeBuilder b{tree,
                {white ? kTables.WhiteTerminating.data() : kTables.BlackTerminating.data(),
                 white ? kTables.WhiteMakeUp.data() : kTables.BlackMakeUp.data()},
                {64, 40}};
  b.Walk(0, 0, 0);
  tree[11].Zero = 11;
  return b.count;
}

namespace {

TT4LookupTable MakeLookupTable(bool white) {
  TDecodeTree tree;
  BuildDecodeTree(tree, white);
  TT4LookupTable table{};
  for (uint32_t window = 0; window < table.size(); ++window) {
    T4CodeReader reader(tree, tree);
    TT4Lookup entry{13, TT4Event::None, 0};
    for (int i = 0; i < 13; ++i) {
      const TT4Event e = reader.Step((window >> i) & 1);
      if (e != TT4Event::None) {
        entry = {static_cast<uint8_t>(i + 1), e, static_cast<uint16_t>(e == TT4Event::Run ? reader.RunLength() : 0)};
        break;
      }
    }
    table[window] = entry;
  }
  return table;
}

}  // namespace

const TT4LookupTable& T4LookupTable(bool white) {
  static const TT4LookupTable whiteTable = MakeLookupTable(true);
  static const TT4LookupTable blackTable = MakeLookupTable(false);
  return white ? whiteTable : blackTable;
}

void BuildDecodeTrees(TDecodeTree& white, TDecodeTree& black) {
  BuildDecodeTree(white, true);
  BuildDecodeTree(black, false);
}

}  // namespace ov::faxengine
