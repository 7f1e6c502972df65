// One-dimensional modified Huffman coding of fax rows (ITU-T T.4).
//
// The coder turns raster rows (1 bit per pixel, pixel 0 in the most
// significant bit of byte 0, 1 = black) into coded rows: a fill and EOL that
// end on a byte boundary, the runs, and zero bits to the end of the byte plus
// one more zero byte. Coded data is stored least significant bit first. The
// decoder side is a pair of binary trees, one per colour, walked one bit at a
// time; T4CodeReader keeps the walk across bytes and buffers.
//
// Used by the OVX writers and the unpacker, the converter and the sending
// engine (header line and text cover pages).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ov::faxengine {

// Row widths in pixels; no other width is produced or accepted.
inline constexpr int kNarrowRowWidth = 1728;  // 216 bytes
inline constexpr int kWideRowWidth = 2048;    // 256 bytes

// A complete coded white row of 1728 pixels: fill and EOL, white make-up 1728,
// white terminating 0, fill.
inline constexpr std::array<uint8_t, 6> BlankRowCode{0x00, 0x80, 0xB2, 0x59, 0x01, 0x00};
// The same for a 2048-pixel row (white make-up 2048).
inline constexpr std::array<uint8_t, 6> WideBlankRowCode{0x00, 0x80, 0x80, 0xCC, 0x0A, 0x00};
// Fill and EOL, six more EOLs and the first eight (zero) bits of a seventh.
inline constexpr std::array<uint8_t, 12> EndOfPageBlock{0x00, 0x80, 0x00, 0x08, 0x80, 0x00,
                                                        0x08, 0x80, 0x00, 0x08, 0x80, 0x00};

// A code as (bits, length). The bits are stored reversed within the length:
// the first bit in time is the least significant, ready to be ORed into a
// stream that fills each byte from its least significant bit up.
struct TT4Code {
  uint16_t Code;
  uint8_t Length;
};

// The code tables. Make-up entry k stands for the run 64 * (k + 1); entries
// 27 to 39 are the extended make-up codes, shared by both colours.
struct TT4Tables {
  std::array<TT4Code, 64> WhiteTerminating;
  std::array<TT4Code, 40> WhiteMakeUp;
  std::array<TT4Code, 64> BlackTerminating;
  std::array<TT4Code, 40> BlackMakeUp;
  TT4Code EolCode;      // eleven 0 bits, then a 1
  TT4Code FillEolCode;  // four fill zeros and the EOL: fifteen 0 bits, then a 1
};
const TT4Tables& T4Tables();

// The coded-row buffer of the converter's state. AddCodeBits relies on the
// bytes ahead of the bit position being zero; CodeRasterRow and
// BuildEndOfPage clear what the row before them used (CodeByte + 1 bytes).
struct TRowCoder {
  static constexpr size_t kBufferSize = 4096;
  std::array<uint8_t, kBufferSize> CodedRow{};
  int32_t CodeByte = 0;              // index of the byte being filled
  int32_t CodeBit = 0;               // 0..7, next free bit of that byte
  int32_t RowWidth = kNarrowRowWidth;  // 1728 or 2048; anything else counts as 1728
  int32_t LeftMargin = 0;            // white pixels before the raster's pixel 0
  bool WidenRuns = false;            // every run coded twice as long
};

// ORs `length` code bits into the row at the current bit position and
// advances it. REQUIRES: the bytes from CodeByte on are zero.
void AddCodeBits(TRowCoder& coder, uint16_t code, int length);
// Codes one run of `run` pixels (0 to 2623): a make-up code when the run is 64
// or longer, then the terminating code of run mod 64.
void AddRunCode(TRowCoder& coder, int run, bool white);
// Codes one raster row into CodedRow; afterwards CodeByte is the length of the
// coded row in bytes. The raster must hold at least RowWidth/8 + 8 bytes (the
// pixel just past the coded part is examined; the converter's 4096-byte raster
// buffer is zero there).
void CodeRasterRow(TRowCoder& coder, const uint8_t* raster);
// Builds the 12-byte end-of-page block in CodedRow, copies it to `out` (at
// least 12 bytes) and returns its length, 12.
int BuildEndOfPage(TRowCoder& coder, uint8_t* out);

// A decoding tree: an inner node holds the indexes of its successors for a 0
// and a 1 bit (0 = no successor); a run leaf holds -1 and the run length; the
// EOL leaf holds -2 and 0. Node 0 is the root.
struct TDecodeNode {
  int32_t Zero;
  int32_t One;
};
inline constexpr int kDecodeTreeNodes = 307;
using TDecodeTree = std::array<TDecodeNode, kDecodeTreeNodes>;
static_assert(sizeof(TDecodeTree) == 2456);

inline constexpr int32_t kRunLeaf = -1;
inline constexpr int32_t kEolLeaf = -2;

// Builds the white and the black tree. Node 11, reached by eleven 0 bits, is
// its own 0-successor, so any run of eleven or more zeros and a 1 is an EOL.
// Returns the number of nodes of each tree besides the root.
int BuildDecodeTree(TDecodeTree& tree, bool white);
void BuildDecodeTrees(TDecodeTree& white, TDecodeTree& black);

// What a step of the code reader recognised.
enum class TT4Event : uint8_t {
  None,     // inside a code
  Run,      // a run code; RunLength holds its length
  Eol,      // an end-of-line code
  Invalid,  // a 13-bit pattern that is no code; following 1 bits are skipped
};

// The outcome of walking a tree from its root over 13 bits (first bit in the
// lowest): the event reached and the bits it took; None for 13 zero bits,
// which are still inside a run of EOL fill.
struct TT4Lookup {
  uint8_t Length;
  TT4Event Event;
  uint16_t RunLength;
};
using TT4LookupTable = std::array<TT4Lookup, 8192>;
// Built once from the trees; walks one code at a time where the bit-by-bit
// walk would take one step per bit, with the same result.
const TT4LookupTable& T4LookupTable(bool white);

// Walks a tree bit by bit. After any event the walk is back at a root; the
// caller chooses the colour of the next code with SetColour.
class T4CodeReader {
 public:
  T4CodeReader(const TDecodeTree& white, const TDecodeTree& black)
      : white_(&white), black_(&black), tree_(&white) {}

  void SetColour(bool white) { tree_ = white ? white_ : black_; }
  bool White() const { return tree_ == white_; }

  // Feeds one bit (0 or 1).
  TT4Event Step(unsigned bit) {
    if (bit == 0) {
      skip_ = false;
      node_ = (*tree_)[node_].Zero;
    } else if (skip_) {
      return TT4Event::None;
    } else {
      node_ = (*tree_)[node_].One;
    }
    const TDecodeNode& n = (*tree_)[node_];
    if (n.Zero > 0) return TT4Event::None;
    node_ = 0;
    if (n.Zero == kRunLeaf) {
      runLength_ = n.One;
      return TT4Event::Run;
    }
    if (n.Zero == kEolLeaf) return TT4Event::Eol;
    skip_ = true;
    return TT4Event::Invalid;
  }
  int RunLength() const { return runLength_; }
  // At a root and not skipping: where a code from T4LookupTable may be taken.
  bool Idle() const { return node_ == 0 && !skip_; }
  // After an invalid code taken from the lookup table.
  void StartSkip() { skip_ = true; }

 private:
  const TDecodeTree* white_;
  const TDecodeTree* black_;
  const TDecodeTree* tree_;
  int32_t node_ = 0;
  int32_t runLength_ = 0;
  bool skip_ = false;
};

}  // namespace ov::faxengine
