#include "dbengine/core/base/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ov::dbengine {
namespace {

// Below this zlib's tables are as quick.
constexpr size_t kFoldFrom = 64;
// From this on, where the processor has the wide registers' carry-less
// multiplication, 128 bytes are folded a step.
constexpr size_t kWideFoldFrom = 256;

// Below this eight tables of our own go without zlib's call and set-up.
constexpr size_t kSliceBelow = 256;

// Table K gives the CRC of a byte followed by K zero bytes.
struct TSliceTables {
  uint32_t T[8][256];
};

const TSliceTables& SliceTables() {
  static const TSliceTables tables = [] {
    TSliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.T[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t.T[k][i] = (t.T[k - 1][i] >> 8) ^ t.T[0][t.T[k - 1][i] & 0xFF];
    return t;
  }();
  return tables;
}

// Eight bytes a step, read as two little-endian words.
uint32_t SlicedCrc(uint32_t crc, const uint8_t* p, size_t size) {
  const auto& t = SliceTables().T;
  uint32_t c = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; ++p, --size) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t TableCrc(uint32_t crc, const uint8_t* p, size_t size) {
  if constexpr (std::endian::native == std::endian::little)
    if (size < kSliceBelow) return SlicedCrc(crc, p, size);
  uLong c = crc;
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    c = crc32(c, p, n);
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

#if defined(__x86_64__)
#define OV_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

OV_FOLD_TARGET inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// X moved on by the distance K is made for, plus Next.
OV_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i next, __m128i k) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Four 16-byte lanes, the last 64 bytes folded, moved on over P 64 bytes at
// a time, then into one lane, which is congruent to everything folded and
// reduced to the CRC; the tables finish the bytes left over.
OV_FOLD_TARGET inline uint32_t FinishFold(__m128i x0, __m128i x1, __m128i x2, __m128i x3, const uint8_t* p, size_t size) {
  // x^(512+64) and x^512, x^(128+64) and x^128, modulo the polynomial, reflected.
  const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i by16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  for (; size >= 64; p += 64, size -= 64) {
    x0 = Fold(x0, Load(p), by64);
    x1 = Fold(x1, Load(p + 16), by64);
    x2 = Fold(x2, Load(p + 32), by64);
    x3 = Fold(x3, Load(p + 48), by64);
  }
  x0 = Fold(Fold(Fold(x0, x1, by16), x2, by16), x3, by16);
  for (; size >= 16; p += 16, size -= 16) x0 = Fold(x0, Load(p), by16);
  // The lane to 64 bits, to 32, then Barrett's reduction gives the
  // remainder: x^64 modulo the polynomial, its quotient's constant and the
  // polynomial itself, reflected.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i by4 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x0, by16, 0x10), _mm_srli_si128(x0, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), by4, 0x00), _mm_srli_si128(x, 4));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), poly, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), poly, 0x00);
  const auto remainder = static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
  // The tables go on from it with the bytes left over.
  return TableCrc(~remainder, p, size);
}

#define OV_WIDE_FOLD_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))

OV_WIDE_FOLD_TARGET inline __m256i Load2(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

OV_WIDE_FOLD_TARGET inline __m256i Fold2(__m256i x, __m256i next, __m256i k) {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)), next);
}

bool CanFoldWide() {
  static const bool can = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return can;
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}

bool CanFoldAvx() {
  static const bool can = __builtin_cpu_supports("avx");
  return can;
}

// The stream's steps: Lanes holds the four lanes, Started whether they do.
OV_FOLD_TARGET inline void FoldSteps(uint8_t* lanes, bool started, uint32_t crc, const uint8_t* p, size_t size) {
  const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  __m128i x0, x1, x2, x3;
  if (started) {
    x0 = Load(lanes);
    x1 = Load(lanes + 16);
    x2 = Load(lanes + 32);
    x3 = Load(lanes + 48);
  } else {
    x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    x1 = Load(p + 16);
    x2 = Load(p + 32);
    x3 = Load(p + 48);
    p += 64;
    size -= 64;
  }
  for (; size >= 64; p += 64, size -= 64) {
    x0 = Fold(x0, Load(p), by64);
    x1 = Fold(x1, Load(p + 16), by64);
    x2 = Fold(x2, Load(p + 32), by64);
    x3 = Fold(x3, Load(p + 48), by64);
  }
  auto* out = reinterpret_cast<__m128i*>(lanes);
  _mm_store_si128(out, x0);
  _mm_store_si128(out + 1, x1);
  _mm_store_si128(out + 2, x2);
  _mm_store_si128(out + 3, x3);
}

OV_FOLD_TARGET inline uint32_t FinishSteps(const uint8_t* lanes, const uint8_t* p, size_t size) {
  return FinishFold(Load(lanes), Load(lanes + 16), Load(lanes + 32), Load(lanes + 48), p, size);
}

// The same with the three-operand forms, where the processor has them.
#define OV_AVX_FOLD_TARGET __attribute__((target("avx,pclmul,sse4.1")))

OV_AVX_FOLD_TARGET void AvxFoldSteps(uint8_t* lanes, bool started, uint32_t crc, const uint8_t* p, size_t size) {
  FoldSteps(lanes, started, crc, p, size);
}

OV_AVX_FOLD_TARGET uint32_t AvxFinishSteps(const uint8_t* lanes, const uint8_t* p, size_t size) {
  return FinishSteps(lanes, p, size);
}

OV_FOLD_TARGET void SseFoldSteps(uint8_t* lanes, bool started, uint32_t crc, const uint8_t* p, size_t size) {
  FoldSteps(lanes, started, crc, p, size);
}

OV_FOLD_TARGET uint32_t SseFinishSteps(const uint8_t* lanes, const uint8_t* p, size_t size) {
  return FinishSteps(lanes, p, size);
}

OV_WIDE_FOLD_TARGET void WideFoldSteps(uint8_t* lanes, bool started, uint32_t crc, const uint8_t* p, size_t size) {
  const __m256i by128 = _mm256_set_epi64x(0x14a7fe880, 0x1e88ef372, 0x14a7fe880, 0x1e88ef372);
  __m256i y0, y1, y2, y3;
  if (started) {
    y0 = Load2(lanes);
    y1 = Load2(lanes + 32);
    y2 = Load2(lanes + 64);
    y3 = Load2(lanes + 96);
  } else {
    y0 = _mm256_xor_si256(Load2(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
    y1 = Load2(p + 32);
    y2 = Load2(p + 64);
    y3 = Load2(p + 96);
    p += 128;
    size -= 128;
  }
  for (; size >= 128; p += 128, size -= 128) {
    y0 = Fold2(y0, Load2(p), by128);
    y1 = Fold2(y1, Load2(p + 32), by128);
    y2 = Fold2(y2, Load2(p + 64), by128);
    y3 = Fold2(y3, Load2(p + 96), by128);
  }
  auto* out = reinterpret_cast<__m256i*>(lanes);
  _mm256_store_si256(out, y0);
  _mm256_store_si256(out + 1, y1);
  _mm256_store_si256(out + 2, y2);
  _mm256_store_si256(out + 3, y3);
}

OV_WIDE_FOLD_TARGET uint32_t WideFinishSteps(const uint8_t* lanes, const uint8_t* p, size_t size) {
  const __m256i by64 = _mm256_set_epi64x(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
  const __m256i y2 = Fold2(Load2(lanes), Load2(lanes + 64), by64);
  const __m256i y3 = Fold2(Load2(lanes + 32), Load2(lanes + 96), by64);
  return FinishFold(_mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1), _mm256_castsi256_si128(y3),
                    _mm256_extracti128_si256(y3, 1), p, size);
}

// The whole steps of P folded, then the rest: one run of the stream. Size >= 64.
OV_FOLD_TARGET uint32_t FoldedCrc(uint32_t crc, const uint8_t* p, size_t size) {
  alignas(16) uint8_t lanes[64];
  const size_t whole = size & ~size_t{63};
  FoldSteps(lanes, false, crc, p, whole);
  return FinishSteps(lanes, p + whole, size - whole);
}

// The same 128 bytes a step. Size >= 256.
OV_WIDE_FOLD_TARGET uint32_t WideFoldedCrc(uint32_t crc, const uint8_t* p, size_t size) {
  alignas(32) uint8_t lanes[128];
  const size_t whole = size & ~size_t{127};
  WideFoldSteps(lanes, false, crc, p, whole);
  return WideFinishSteps(lanes, p + whole, size - whole);
}
#endif

}  // namespace

TCrc32Stream::TCrc32Stream(uint32_t crc) : crc_(crc) {
#if defined(__x86_64__)
  // The step and the narrow steps' form, as the processor allows: 0x100 marks
  // the three-operand forms.
  static const uint32_t mode = !CanFold()       ? 0
                               : CanFoldWide()  ? 128
                               : CanFoldAvx()   ? 64 | 0x100
                                                : 64;
  step_ = mode & 0xFF;
  avx_ = (mode & 0x100) != 0;
#endif
}

void TCrc32Stream::Steps(const uint8_t* p, size_t size) {
#if defined(__x86_64__)
  if (step_ == 128)
    WideFoldSteps(lanes_, folding_, crc_, p, size);
  else if (avx_)
    AvxFoldSteps(lanes_, folding_, crc_, p, size);
  else
    SseFoldSteps(lanes_, folding_, crc_, p, size);
  folding_ = true;
#else
  (void)p;
  (void)size;
#endif
}

void TCrc32Stream::Add(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size == 0) return;
  if (step_ == 0) {
    crc_ = TableCrc(crc_, p, size);
    return;
  }
  if (staged_ > 0) {
    const size_t n = std::min<size_t>(step_ - staged_, size);
    std::memcpy(stage_ + staged_, p, n);
    staged_ += static_cast<uint32_t>(n);
    p += n;
    size -= n;
    if (staged_ < step_) return;
    Steps(stage_, step_);
    staged_ = 0;
  }
  const size_t whole = size & ~static_cast<size_t>(step_ - 1);  // a step is 64 or 128 bytes
  if (whole > 0) Steps(p, whole);
  if (size > whole) std::memcpy(stage_, p + whole, size - whole);
  staged_ = static_cast<uint32_t>(size - whole);
}

uint32_t TCrc32Stream::Value() const {
  if (!folding_) return step_ == 0 ? crc_ : Crc32(crc_, stage_, staged_);
#if defined(__x86_64__)
  if (step_ == 128) return WideFinishSteps(lanes_, stage_, staged_);
  return avx_ ? AvxFinishSteps(lanes_, stage_, staged_) : SseFinishSteps(lanes_, stage_, staged_);
#else
  return crc_;
#endif
}

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (size >= kWideFoldFrom && CanFold() && CanFoldWide()) return WideFoldedCrc(crc, p, size);
  if (size >= kFoldFrom && CanFold()) return FoldedCrc(crc, p, size);
#endif
  return TableCrc(crc, p, size);
}

}  // namespace ov::dbengine
