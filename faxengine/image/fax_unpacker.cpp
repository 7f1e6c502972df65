// The unpacker's page loop, row delivery and bitmap builder.
//
// The page loop reads page data in blocks (form A, never past the page's
// data) or row by row (form B), recognises codes with the code reader (whole
// codes from its lookup table where it can) and builds rows in RowBuffer; a
// row is kept at an EOL when it is exactly 216 or 256 bytes long. All reads stay
// inside the file, so every page ends: at three EOLs in a row, at the end of
// its data, or with -8001 where the data runs out early.
#include "faxengine/image/fax_unpacker.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

constexpr int kRowLimit = 512;                 // bytes of RowBuffer a row may use
constexpr size_t kBlockRows = 1024;            // rows per bitmap block
constexpr int kNarrowBytes = kNarrowRowWidth / 8;
constexpr int kWideBytes = kWideRowWidth / 8;

void SetBits(uint8_t* row, int from, int count) {
  int to = from + count;
  if (count <= 0) return;
  int first = from >> 3;
  const int last = (to - 1) >> 3;
  const uint8_t head = static_cast<uint8_t>(0xFFu >> (from & 7));
  const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - ((to - 1) & 7)));
  if (first == last) {
    row[first] |= head & tail;
    return;
  }
  row[first++] |= head;
  std::memset(row + first, 0xFF, static_cast<size_t>(last - first));
  row[last] |= tail;
}

// SetBits for a run of at most 56 pixels: one OR on the eight bytes from the
// run's first byte, without branches. REQUIRES: those bytes are in the row.
static_assert(sizeof(TUnpackerData::RowBuffer) >= kRowLimit + 8, "a short run's eight bytes stay in the row buffer");
inline void SetShortRun(uint8_t* row, int from, int count) {
  uint64_t word;
  std::memcpy(&word, row + (from >> 3), sizeof word);
  const int shift = from & 7;
  uint64_t mask = (~uint64_t{0} >> shift) & ~(~uint64_t{0} >> (shift + count));
  if constexpr (std::endian::native == std::endian::little) mask = __builtin_bswap64(mask);
  word |= mask;
  std::memcpy(row + (from >> 3), &word, sizeof word);
}

// Each pair of pixels ORed into one: 8 pixels in, 4 out (low nibble).
constexpr std::array<uint8_t, 256> MakeHalfTable() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int v = 0;
    for (int k = 0; k < 4; ++k)
      if ((b >> (6 - 2 * k)) & 3) v |= 8 >> k;
    t[static_cast<size_t>(b)] = static_cast<uint8_t>(v);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kHalf = MakeHalfTable();

// The codes of at most nine bits, found from nine bits, per colour (0
// white, 1 black); Length 0 sends the lookup on to the full table (whose
// smaller first level stays in cache).
struct ShortLookup {
  std::array<std::array<TT4Lookup, 512>, 2> colour;
};

const ShortLookup& ShortLookupTables() {
  static const ShortLookup tables = [] {
    ShortLookup t{};
    for (size_t c = 0; c < 2; ++c)
      for (size_t w = 0; w < 512; ++w) {
        const TT4Lookup& e = T4LookupTable(c == 0)[w];
        t.colour[c][w] = e.Length <= 9 && e.Event != TT4Event::None ? e : TT4Lookup{0, TT4Event::None, 0};
      }
    return t;
  }();
  return tables;
}

// The terminating codes that lie wholly inside a window of kMultiBits bits,
// taken from a root of either colour (0 white, 1 black) one after the other
// while they cover at most 48 pixels. An entry holds the black pixels as a
// mask (the first pixel in bit 63, down to bit 16), in bits 9 to 15 the
// pixels covered, in bit 8 whether the colour changes (an odd number of
// codes) and in bits 0 to 4 the code bits taken; 0 where the window does not
// begin with such a code.
constexpr int kMultiBits = 11;
constexpr int kMultiPixels = 48;
struct MultiLookup {
  std::array<std::array<uint64_t, size_t{1} << kMultiBits>, 2> colour;
  // The codes of a blank row of each width: its white make-up and white 0.
  struct BlankRow {
    uint32_t bits;
    uint32_t length;
    int width;
  };
  std::array<BlankRow, 2> blank;
};

const MultiLookup& MultiLookupTables() {
  static const MultiLookup tables = [] {
    MultiLookup t{};
    for (unsigned c = 0; c < 2; ++c)
      for (uint32_t w = 0; w < (1u << kMultiBits); ++w) {
        unsigned colour = c, taken = 0, codes = 0;
        int pixels = 0;
        uint64_t ink = 0;
        for (;;) {
          const TT4Lookup& e = T4LookupTable(colour == 0)[(w >> taken) & 0x1FFF];
          if (e.Event != TT4Event::Run || e.RunLength >= 64 || taken + e.Length > kMultiBits ||
              pixels + e.RunLength > kMultiPixels)
            break;
          if (colour == 1 && e.RunLength > 0)
            ink |= (~uint64_t{0} >> pixels) & ~(~uint64_t{0} >> (pixels + e.RunLength));
          pixels += e.RunLength;
          taken += e.Length;
          colour ^= 1;
          ++codes;
        }
        if (codes > 0)
          t.colour[c][w] = ink | static_cast<uint64_t>(pixels) << 9 | uint64_t{codes & 1} << 8 | taken;
      }
    const TT4Tables& codes = T4Tables();
    for (size_t i = 0; i < 2; ++i) {
      const int width = i == 0 ? kNarrowRowWidth : kWideRowWidth;
      const TT4Code& m = codes.WhiteMakeUp[static_cast<size_t>(width / 64 - 1)];
      const TT4Code& z = codes.WhiteTerminating[0];
      t.blank[i] = {m.Code | static_cast<uint32_t>(z.Code) << m.Length, static_cast<uint32_t>(m.Length + z.Length), width};
    }
    return t;
  }();
  return tables;
}

// Row words: 64 pixels, the first in the most significant bit.
inline uint64_t LoadRowWord(const uint8_t* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}
// Eight bytes of the coded stream, the first in the lowest.
inline uint64_t LoadStreamWord(const uint8_t* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}
// Tops the bits up to at least 56 from `in`, the next byte not wholly in
// them; false when that would read past `lastLoad` + 8.
inline bool Refill(uint64_t& acc, unsigned& count, const uint8_t*& in, const uint8_t* lastLoad) {
  if (in > lastLoad) return false;
  acc |= LoadStreamWord(in) << count;
  in += (63 - count) >> 3;
  count |= 56;
  return true;
}
inline void StoreRowWord(uint8_t* at, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(at, &word, sizeof word);
}

int Deliver(TUnpackerData& s, int flags, const uint8_t* row, int length) {
  return s.RowSink ? s.RowSink(s, flags, row, length, s.PageNum) : 0;
}

// OutputDecodedLine: inversion, doubling or halving of normal pages, delivery.
int OutputDecodedLine(TUnpackerData& s, int flags, uint8_t* row, int length) {
  if (flags != kRowData) return Deliver(s, flags, row, length);
  if (s.InvertRows)
    for (int i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  if (!(s.InPageHeader.PageFlags & pfFine)) {
    if (s.OptionBits & ufDoubleHeight) {
      if (int rc = Deliver(s, kRowData, row, length); rc != 0) return rc;
    } else if ((s.OptionBits & ufHalfWidth) && length != 0) {
      length /= 2;
      for (int i = 0; i < length; ++i)
        row[i] = static_cast<uint8_t>((kHalf[row[2 * i]] << 4) | kHalf[row[2 * i + 1]]);
    }
  }
  return Deliver(s, kRowData, row, length);
}

bool CompressionOn(const TUnpackerData& s) { return s.WhitespaceFrom != 0 && s.WhitespaceTo != 0; }

int EmitHeldBlankRows(TUnpackerData& s) {
  const int n = s.HeldBlankRows >= s.WhitespaceFrom ? s.WhitespaceTo : s.HeldBlankRows;
  s.HeldBlankRows = 0;
  for (int i = 0; i < n; ++i) {
    if (int rc = OutputDecodedLine(s, kRowData, s.BlankRowBuffer.data(), 0); rc != 0) return rc;
    ++s.LinesOut;
  }
  return 0;
}

// ProcessDecodedLine: blank-row compression, then delivery.
int ProcessDecodedLine(TUnpackerData& s, int length) {
  int rc = 0;
  uint8_t* row = s.RowBuffer.data();
  if (CompressionOn(s)) {
    if (std::all_of(row, row + length, [](uint8_t b) { return b == 0; })) {
      ++s.HeldBlankRows;
    } else if ((rc = EmitHeldBlankRows(s)) == 0) {
      rc = OutputDecodedLine(s, kRowData, row, length);
    }
  } else {
    rc = OutputDecodedLine(s, kRowData, row, length);
  }
  ++s.LinesOut;
  return rc;
}

void ReportStatus(TUnpackerData& s, const std::string& fileName) {
  if (s.ProgressProc)
    s.ProgressProc(s, fileName, s.PageNum, std::min(s.BytesUnpacked, s.BytesToUnpack), s.BytesToUnpack);
}

// The page loop over an open, located page. Bits are taken in order, byte
// by byte; where the code reader is at a root and the next 13 bits are in the
// buffer, a whole code is taken from the lookup table, else one bit at a
// time. Either way the events and the checks after each byte come in the
// same order.
class PageDecoder {
 public:
  // The page's data is read from `file` at `dataOffset`, or taken from the
  // `size` bytes at `data` (file null; offsets count from `data`).
  PageDecoder(TUnpackerData& s, OvxInputFile* file, const uint8_t* data, size_t size, int64_t dataOffset)
      : s_(s), file_(file), data_(data), dataSize_(size), readPos_(dataOffset), reader_(s.WhiteCodes, s.BlackCodes) {}

  int Run(const std::string& fileName) {
    const bool rowLengths = s_.InPageHeader.PageFlags & pfRowLengths;
    const int64_t imgLength = s_.InPageHeader.ImgLength;
    const TT4LookupTable& whiteTable = T4LookupTable(true);
    const TT4LookupTable& blackTable = T4LookupTable(false);
    const uint8_t* buf = s_.ReadBuffer.data();
    // Page data in memory is decoded where it lies, all of it one block.
    const size_t blockSize = file_ ? s_.ReadBuffer.size() : dataSize_;
    std::fill(s_.RowBuffer.begin(), s_.RowBuffer.end(), 0);
    size_t avail = 0;
    size_t next = 0;
    bool anyBlock = false;
    int rc = 0;
    while (eols_ < 3) {
      if (next == avail) {
        next = 0;
        if (rowLengths) {
          uint16_t length = 0;
          if ((rc = ReadExact(&length, sizeof length)) != 0) break;
          avail = std::min<size_t>(length, s_.ReadBuffer.size());
          if ((rc = ReadExact(s_.ReadBuffer.data(), avail)) != 0) break;
          bytesRead_ += static_cast<int64_t>(avail) + 2;
        } else {
          if (bytesRead_ >= imgLength && anyBlock) break;
          // Reads end with the page's data, so a page without its closing
          // EOLs never takes in the next page; a page whose length was never
          // filled in gets one block.
          size_t want = blockSize;
          if (imgLength > 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), imgLength - bytesRead_));
          if (file_ == nullptr) {
            avail = static_cast<int64_t>(dataSize_) > readPos_
                        ? std::min(want, dataSize_ - static_cast<size_t>(readPos_))
                        : 0;
            buf = data_ + readPos_;
          } else if ((rc = file_->ReadAt(readPos_, s_.ReadBuffer.data(), want, avail)) != 0) {
            break;
          }
          if (avail == 0) {
            rc = ecFaxBadFormat;
            break;
          }
          readPos_ += static_cast<int64_t>(avail);
          bytesRead_ += static_cast<int64_t>(avail);
          anyBlock = true;
        }
        s_.BytesUnpacked = static_cast<int32_t>(std::min<int64_t>(bytesRead_, INT32_MAX));
        if (avail == 0) continue;
      }

      // When nothing is due after a byte, take whole codes straight through
      // the buffer; stop where an EOL makes work due again, at the third EOL,
      // or where the next code may run past the buffer.
      int bit = 0;
      if (Quiet() && reader_.Idle()) {
        const size_t p = FastCodes(buf, next * 8, avail, rc);
        if (rc != 0) return Finish(rc);
        if (p > next * 8) {
          next = (p - 1) / 8;  // the byte holding the last bit taken
          bit = static_cast<int>(p - next * 8);
        }
      }
      // The bits of byte `next` from `bit` on.
      while (bit < 8) {
        if (reader_.Idle() && next + 4 <= avail) {
          uint32_t word;
          std::memcpy(&word, buf + next, sizeof word);
          const TT4Lookup& e = (reader_.White() ? whiteTable : blackTable)[(word >> bit) & 0x1FFF];
          if (e.Event != TT4Event::None) {
            int end = bit + e.Length;
            for (; end > 8; end -= 8) {  // bytes that end inside the code
              ++next;
              if (AfterByte(fileName, rc) || eols_ >= 3) return Finish(rc);
            }
            if ((rc = Apply(e.Event, e.RunLength)) != 0) return Finish(rc);
            bit = end;
            continue;
          }
        }
        const TT4Event e = reader_.Step((buf[next] >> bit) & 1);
        ++bit;
        if (e != TT4Event::None && (rc = Apply(e, reader_.RunLength())) != 0) return Finish(rc);
      }
      ++next;
      if (AfterByte(fileName, rc)) break;
    }
    return Finish(rc);
  }

 private:
  int Finish(int rc) {
    s_.RowByte = bitPos_ >> 3;
    s_.RowBit = bitPos_ & 7;
    return rc;
  }

  // Whole codes straight through the `avail` bytes of the buffer from bit
  // `p`, with the decoder's state and the next bits in registers; stops after
  // an EOL that makes work due again or is the third, at an invalid code, or
  // where the next code may run past the buffer. Runs of terminating codes
  // are taken several at a time from MultiLookupTables, and the row word
  // being set stays in a register (stored after each step, so RowBuffer is
  // always up to date). Thirteen or more zero bits are EOL fill: with their
  // one in sight they are the EOL (the walk gives an EOL for any eleven or
  // more zeros and a one), else all but the last twelve are skipped in one
  // step. Returns the bit after the last one taken. REQUIRES: Quiet(), the
  // reader idle.
  size_t FastCodes(const uint8_t* buf, size_t p, size_t avail, int& rc) {
    if (avail < 8 || (p >> 3) > avail - 8) return p;
    const TT4Lookup* fullTables[2] = {T4LookupTable(true).data(), T4LookupTable(false).data()};
    const ShortLookup& shortTables = ShortLookupTables();
    const MultiLookup& multi = MultiLookupTables();
    // Below this bit position a step of several runs neither drops a run
    // nor stores past the row buffer.
    constexpr int kMultiLimit = kRowLimit * 8 - kMultiPixels - 1;
    static_assert(sizeof(TUnpackerData::RowBuffer) >= (kMultiLimit / 64 + 2) * 8, "both words stay in the buffer");
    static_assert(sizeof(TUnpackerData::RowBuffer) >= (kRowLimit * 8 + 7) / 64 * 8 + 8, "the word after a run stays in the buffer");
    uint8_t* row = s_.RowBuffer.data();
    unsigned black = reader_.White() ? 0 : 1;
    int bitPos = bitPos_;
    int multiLimit = synced_ ? kMultiLimit : -1;  // -1 before the first EOL
    uint64_t ink = 0;  // black pixels set here since the row began
    uint64_t word = LoadRowWord(row + (bitPos >> 6) * 8);

    // The bits from p on, first in the lowest; `count` of them are counted
    // and those above are zero or the next bits of the stream.
    const uint8_t* in = buf + (p >> 3);
    const uint8_t* const lastLoad = buf + avail - 8;
    uint64_t acc = LoadStreamWord(in) >> (p & 7);
    unsigned count = 56 - static_cast<unsigned>(p & 7);
    in += 7;

    for (;;) {
      if (count < 13 && !Refill(acc, count, in, lastLoad)) break;
      if (bitPos <= multiLimit) {
        const uint64_t m = multi.colour[black][acc & ((1u << kMultiBits) - 1)];
        if (m != 0) [[likely]] {
          acc >>= m & 31;
          count -= static_cast<unsigned>(m & 31);
          const uint64_t mask = m & ~uint64_t{0xFFFF};
          const int from = bitPos;
          const int shift = from & 63;
          uint8_t* at = row + (from >> 6) * 8;
          word |= mask >> shift;
          const uint64_t spill = (mask << 1) << (63 - shift);
          StoreRowWord(at, word);
          StoreRowWord(at + 8, spill);
          ink |= mask;
          bitPos += static_cast<int>((m >> 9) & 127);
          if ((bitPos ^ from) >> 6) word = spill;
          black ^= static_cast<unsigned>(m >> 8) & 1;
          eols_ = 0;
          continue;
        }
      }
      TT4Lookup e = shortTables.colour[black][acc & 0x1FF];
      if (e.Length == 0) e = fullTables[black][acc & 0x1FFF];
      if (e.Event == TT4Event::Run) {
        acc >>= e.Length;
        count -= e.Length;
        eols_ = 0;
        if (multiLimit < 0) continue;  // not synchronised yet
        const int run = e.RunLength;
        if ((bitPos >> 3) + run / 8 >= kRowLimit) continue;  // dropped; the colour stays
        if (black) {
          if (run <= 56)
            SetShortRun(row, bitPos, run);
          else
            SetBits(row, bitPos, run);
          inked_ = true;
        }
        bitPos += run;
        if (run < 64) black ^= 1;
        word = LoadRowWord(row + (bitPos >> 6) * 8);
        continue;
      }
      if (e.Event == TT4Event::None) {
        const unsigned zeros = static_cast<unsigned>(std::countr_zero(acc));
        if (zeros >= count) {
          acc >>= count - 12;
          count = 12;
          continue;
        }
        e = {static_cast<uint8_t>(zeros + 1), TT4Event::Eol, 0};
      }
      // Back to the members for the event's own handling.
      acc >>= e.Length;
      count -= e.Length;
      bitPos_ = bitPos;
      synced_ = multiLimit >= 0;
      inked_ = inked_ || ink != 0;
      ink = 0;
      reader_.SetColour(black == 0);
      const size_t at = static_cast<size_t>(in - buf) * 8 - count;
      if (e.Event == TT4Event::Invalid) {
        Apply(e.Event, 0);
        return at;
      }
      if ((rc = EndRow()) != 0 || eols_ >= 3 || !Quiet()) return at;
      black = 0;
      bitPos = 0;
      multiLimit = kMultiLimit;
      word = 0;
      // Rows coded as blank (white make-up, white 0, EOL) are taken whole;
      // with a run sink, rows of one width go to it together.
      int heldRows = 0, heldBytes = 0;
      auto passHeld = [&] {
        const int n = heldRows;
        heldRows = 0;
        if (n == 0) return 0;
        s_.LinesOut += n;
        return s_.RowRunSink(s_, row, heldBytes, n, s_.PageNum);
      };
      for (;;) {
        if (count < 56 && !Refill(acc, count, in, lastLoad)) break;
        const MultiLookup::BlankRow* b = &multi.blank[0];
        if ((acc & ((uint64_t{1} << b->length) - 1)) != b->bits) {
          ++b;
          if ((acc & ((uint64_t{1} << b->length) - 1)) != b->bits) break;
        }
        const unsigned zeros = static_cast<unsigned>(std::countr_zero(acc >> b->length));
        if (zeros < 11 || b->length + zeros >= count) break;
        acc >>= b->length + zeros + 1;
        count -= b->length + zeros + 1;
        if (PlainDelivery() && s_.RowRunSink) {
          eols_ = 1;
          if (heldRows != 0 && heldBytes != b->width / 8 && (rc = passHeld()) != 0)
            return static_cast<size_t>(in - buf) * 8 - count;
          heldBytes = b->width / 8;
          ++heldRows;
          continue;
        }
        if (PlainDelivery() && s_.RowSink) {
          // EndRow for a row that stays clear: deliver it, one EOL.
          rc = s_.RowSink(s_, kRowData, row, b->width / 8, s_.PageNum);
          ++s_.LinesOut;
          eols_ = 1;
          if (rc != 0 || !Quiet()) return static_cast<size_t>(in - buf) * 8 - count;
          continue;
        }
        eols_ = 0;
        bitPos_ = b->width;
        if ((rc = EndRow()) != 0 || !Quiet()) return static_cast<size_t>(in - buf) * 8 - count;
      }
      if ((rc = passHeld()) != 0 || !Quiet()) return static_cast<size_t>(in - buf) * 8 - count;
    }
    bitPos_ = bitPos;
    synced_ = multiLimit >= 0;
    inked_ = inked_ || ink != 0;
    reader_.SetColour(black == 0);
    return static_cast<size_t>(in - buf) * 8 - count;
  }

  // True when ProcessDecodedLine would only pass the row on: no blank-row
  // compression, inversion, doubling or halving.
  bool PlainDelivery() const {
    return !CompressionOn(s_) && !s_.InvertRows &&
           ((s_.InPageHeader.PageFlags & pfFine) || !(s_.OptionBits & (ufDoubleHeight | ufHalfWidth)));
  }

  // True when the checks after a byte have nothing to do.
  bool Quiet() const {
    return !(s_.OptionBits & ufAbort) && !s_.ProgressProc && !((s_.OptionBits & ufYield) && s_.MessagePump);
  }

  // The checks after each byte; true ends the page with `rc`.
  bool AfterByte(const std::string& fileName, int& rc) {
    if (s_.OptionBits & ufAbort) return true;
    if ((s_.OptionBits & ufYield) && s_.LinesOut % 16 == 0 && s_.MessagePump) {
      if ((rc = s_.MessagePump(s_)) != 0) return true;
    }
    ReportStatus(s_, fileName);
    return false;
  }

  int ReadExact(void* buffer, size_t count) {
    size_t got = 0;
    if (file_ == nullptr) {
      got = static_cast<int64_t>(dataSize_) > readPos_ ? std::min(count, dataSize_ - static_cast<size_t>(readPos_)) : 0;
      if (got != 0) std::memcpy(buffer, data_ + readPos_, got);
    } else if (int rc = file_->ReadAt(readPos_, buffer, count, got); rc != 0) {
      return rc;
    }
    readPos_ += static_cast<int64_t>(got);
    return got == count ? 0 : ecFaxBadFormat;
  }

  int Apply(TT4Event e, int run) {
    switch (e) {
      case TT4Event::None:
        break;
      case TT4Event::Eol:
        return EndRow();
      case TT4Event::Run:
        AddRun(run);
        break;
      case TT4Event::Invalid:
        ++s_.InvalidCodes;
        reader_.StartSkip();
        break;
    }
    return 0;
  }

  int EndRow() {
    int rc = 0;
    if (bitPos_ != 0) {
      const int bytes = bitPos_ >> 3;
      if (bytes == kNarrowBytes || bytes == kWideBytes) {
        if (PlainDelivery()) {
          rc = Deliver(s_, kRowData, s_.RowBuffer.data(), bytes);  // as ProcessDecodedLine would
          ++s_.LinesOut;
        } else {
          rc = ProcessDecodedLine(s_, bytes);
        }
      }
      // A row without black runs left the buffer clear, unless its delivery
      // inverted or halved it in place.
      if (inked_ || s_.InvertRows || s_.OptionBits & ufHalfWidth)
        std::memset(s_.RowBuffer.data(), 0, std::min<size_t>(s_.RowBuffer.size(), (bitPos_ >> 3) + 2));
      inked_ = false;
      bitPos_ = 0;
    }
    reader_.SetColour(true);
    ++eols_;
    synced_ = true;
    return rc;
  }

  void AddRun(int run) {
    eols_ = 0;
    if (!synced_) return;
    if ((bitPos_ >> 3) + run / 8 >= kRowLimit) return;  // dropped; the colour stays
    const bool white = reader_.White();
    if (!white) {
      SetBits(s_.RowBuffer.data(), bitPos_, run);
      inked_ = true;
    }
    bitPos_ += run;
    if (run < 64) reader_.SetColour(!white);
  }

  TUnpackerData& s_;
  OvxInputFile* file_;
  const uint8_t* data_;
  size_t dataSize_;
  int64_t readPos_;
  int64_t bytesRead_ = 0;
  T4CodeReader reader_;
  int bitPos_ = 0;
  int eols_ = 0;
  bool synced_ = false;
  bool inked_ = false;  // black bits set in RowBuffer since it was cleared
};

}  // namespace

int CreateUnpackerState(std::unique_ptr<TUnpackerData>& state, void* owner, TUnpackRowProc rowSink) {
  state.reset();
  try {
    auto s = std::make_unique<TUnpackerData>();
    s->Owner = owner;
    s->RowSink = std::move(rowSink);
    BuildDecodeTrees(s->WhiteCodes, s->BlackCodes);
    state = std::move(s);
    return 0;
  } catch (const std::bad_alloc&) {
    return ecOutOfMemory;
  }
}

void SetUnpackerFlags(TUnpackerData& s, uint16_t bits) {
  constexpr uint16_t both = ufDoubleHeight | ufHalfWidth;
  if ((bits & both) == both) return;
  if (bits & ufDoubleHeight) s.OptionBits &= static_cast<uint16_t>(~ufHalfWidth);
  if (bits & ufHalfWidth) s.OptionBits &= static_cast<uint16_t>(~ufDoubleHeight);
  s.OptionBits |= bits;
}

void ClearUnpackerFlags(TUnpackerData& s, uint16_t bits) { s.OptionBits &= static_cast<uint16_t>(~bits); }

bool UnpackerFlagsSet(const TUnpackerData& s, uint16_t bits) { return (s.OptionBits & bits) == bits; }

void SetUnpackerStatusProc(TUnpackerData& s, TUnpackStatusProc proc) { s.ProgressProc = std::move(proc); }

int SetBlankRowCompression(TUnpackerData& s, int from, int to) {
  if (from < to || (from == 0 && to != 0)) return ecBadArgument;
  s.WhitespaceFrom = from;
  s.WhitespaceTo = to;
  return 0;
}

void SetUnpackerScaling(TUnpackerData& s, int horizMult, int horizDiv, int vertMult, int vertDiv) {
  s.HorizMult = std::max(horizMult, 1);
  s.HorizDiv = std::max(horizDiv, 1);
  s.VertMult = std::max(vertMult, 1);
  s.VertDiv = std::max(vertDiv, 1);
}

namespace {

// The page loop and what follows it, once the page is located.
int RunPage(TUnpackerData& s, PageDecoder& decoder, const std::string& fileName) {
  s.BytesToUnpack = static_cast<int32_t>(std::min<uint32_t>(s.InPageHeader.ImgLength, INT32_MAX));
  s.BytesUnpacked = 0;
  int rc = decoder.Run(fileName);
  if (rc == 0 && CompressionOn(s)) {
    if (s.WhitespaceFrom != s.WhitespaceTo)
      rc = EmitHeldBlankRows(s);
    else
      s.HeldBlankRows = 0;
  }
  ReportStatus(s, fileName);
  return rc;
}

}  // namespace

int DecodeOvxPage(TUnpackerData& s, const std::string& fileName, int page) {
  s.HeldBlankRows = 0;
  s.LinesOut = 0;
  if (fileName.empty()) return ecFileNotFound;
  OvxInputFile file;
  if (int rc = file.Open(fileName); rc != 0) return rc;
  return DecodeOvxPage(s, file, fileName, page);
}

int DecodeOvxPage(TUnpackerData& s, OvxInputFile& file, const std::string& fileName, int page) {
  s.HeldBlankRows = 0;
  s.LinesOut = 0;
  s.InHeader = file.Header();
  int64_t dataOffset = 0;
  if (int rc = file.LocatePage(page, s.InPageHeader, dataOffset); rc != 0) return rc;
  s.PageNum = page;
  PageDecoder decoder(s, &file, nullptr, 0, dataOffset);
  return RunPage(s, decoder, fileName);
}

int DecodeOvxPageData(TUnpackerData& s, const TOvxPageHeader& header, const uint8_t* data, size_t size, int page) {
  s.HeldBlankRows = 0;
  s.LinesOut = 0;
  s.InPageHeader = header;
  s.PageNum = page;
  if (header.ImgLength > 0) size = std::min<size_t>(size, header.ImgLength);
  PageDecoder decoder(s, nullptr, data, size, 0);
  return RunPage(s, decoder, std::string());
}

namespace {

// The bitmap builder, in place of RowSink during DecodePageToBitmap.
int BuildBitmap(TUnpackerData& s, int flags, const uint8_t* row, int length) {
  const size_t slot = static_cast<size_t>(s.BmSlotBytes);
  const uint8_t blank = s.InvertRows ? 0xFF : 0x00;
  try {
    if (flags == kRowStart) {
      s.BmMemory.assign(kBlockRows * slot, 0);
      s.BmBlocks = 1;
      s.BmLines = 0;
      s.BmWidthBytes = 1;
      return 0;
    }
    if (flags == kRowData) {
      if (s.BmLines > 0 && static_cast<size_t>(s.BmLines) % kBlockRows == 0) {
        s.BmMemory.resize(s.BmMemory.size() + kBlockRows * slot, 0);
        ++s.BmBlocks;
      }
      uint8_t* at = s.BmMemory.data() + static_cast<size_t>(s.BmLines) * slot;
      length = std::min(length, s.BmSlotBytes);
      // A row narrower than others on the page is white to their width.
      std::memcpy(at, row, static_cast<size_t>(length));
      std::memset(at + length, blank, slot - static_cast<size_t>(length));
      ++s.BmLines;
      for (int i = length; i > 0; --i)
        if (row[i - 1] != blank) {
          s.BmWidthBytes = std::max(s.BmWidthBytes, i);
          break;
        }
      return 0;
    }
  } catch (const std::bad_alloc&) {
    s.BmMemory = {};
    s.BmLines = 0;
    return ecOutOfMemory;
  }

  // End: trim the rows to the ink's width and make the bitmap.
  s.BmWidth = s.BmHeight = 0;
  s.BmHandle.reset();
  if (s.BmLines == 0) {
    s.BmMemory = {};
    return 0;
  }
  const int width = s.BmWidthBytes + (s.BmWidthBytes & 1);
  std::unique_ptr<MonoBitmap> bm = CreateMonoBitmap(width * 8, s.BmLines);
  if (!bm) {
    s.BmMemory = {};
    return ecCantMakeBitmap;
  }
  for (int y = 0; y < s.BmLines; ++y) {
    std::memcpy(bm->Row(y), s.BmMemory.data() + static_cast<size_t>(y) * slot, static_cast<size_t>(width));
    if (width != s.BmWidthBytes) bm->Row(y)[width - 1] = blank;
  }
  s.BmMemory = {};
  if (s.HorizMult != s.HorizDiv || s.VertMult != s.VertDiv) {
    const int64_t w = int64_t{s.HorizMult} * bm->Width / s.HorizDiv;
    const int64_t h = int64_t{s.BmLines} * s.VertMult / s.VertDiv;
    std::unique_ptr<MonoBitmap> stretched;
    if (w <= INT32_MAX && h <= INT32_MAX) stretched = CreateMonoBitmap(static_cast<int>(w), static_cast<int>(h));
    if (!stretched) return ecCantMakeBitmap;
    StretchMonoBitmap(*bm, *stretched);
    bm = std::move(stretched);
  }
  s.BmWidth = bm->Width;
  s.BmHeight = bm->Height;
  s.BmHandle = std::move(bm);
  return 0;
}

}  // namespace

int DecodePageToBitmap(TUnpackerData& s, const std::string& fileName, int page, bool invert, int& width,
                       int& height, std::unique_ptr<MonoBitmap>& bitmap) {
  width = height = 0;
  bitmap.reset();
  s.PageNum = page;
  OvxInputFile file;
  int rc = fileName.empty() ? ecFileNotFound : file.Open(fileName);
  if (rc == 0) return DecodePageToBitmap(s, file, fileName, page, invert, width, height, bitmap);
  s.BytesToUnpack = s.BytesUnpacked = 0;
  s.BmLines = 0;
  s.BmHandle.reset();
  s.BmWidth = s.BmHeight = 0;
  return rc;
}

int DecodePageToBitmap(TUnpackerData& s, OvxInputFile& file, const std::string& fileName, int page, bool invert,
                       int& width, int& height, std::unique_ptr<MonoBitmap>& bitmap) {
  width = height = 0;
  bitmap.reset();
  s.PageNum = page;
  s.SavedRowSink = std::move(s.RowSink);
  s.RowSink = [](TUnpackerData& st, int flags, const uint8_t* row, int length, int) {
    return BuildBitmap(st, flags, row, length);
  };
  s.BytesToUnpack = s.BytesUnpacked = 0;
  s.BmLines = 0;
  TOvxPageHeader pageHeader{};
  int64_t dataOffset = 0;
  int rc = page > file.Header().PageCount ? ecFaxBadFormat : 0;
  if (rc == 0 && page > 0) rc = file.LocatePage(page, pageHeader, dataOffset);
  if (rc == 0) {
    s.BytesToUnpack = static_cast<int32_t>(std::min<uint32_t>(pageHeader.ImgLength, INT32_MAX));
    rc = OutputDecodedLine(s, kRowStart, nullptr, 0);
  }
  if (rc == 0) {
    s.InvertRows = invert;
    rc = DecodeOvxPage(s, file, fileName, page);
  }
  const int endRc = OutputDecodedLine(s, kRowEnd, nullptr, 0);
  s.RowSink = std::move(s.SavedRowSink);
  s.SavedRowSink = nullptr;
  s.InvertRows = false;
  if (rc == 0) rc = endRc;
  if (rc != 0) {
    s.BmHandle.reset();
    s.BmWidth = s.BmHeight = 0;
    return rc;
  }
  width = s.BmWidth;
  height = s.BmHeight;
  bitmap = std::move(s.BmHandle);
  return 0;
}

}  // namespace ov::faxengine
