/*
 * Computes the MD5 digests of many equally long messages, up to sixteen per pass, in AVX2 vectors.
 * Md5OfBuffers cuts the list into groups, TLaneBlocks lays out each group's padded blocks, and
 * DigestLanes runs the 64 MD5 steps on them, fed by Words and Transpose, which turn rows of
 * message bytes into vectors holding one word of eight messages. The shared length gives every
 * lane the same block count and padding place, so no lane has to stop early or be masked. Without
 * AVX2, and for a single message left over, Md5OfBuffer does the work.
 */
#include "dbengine/core/engine/md5_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace ov::dbengine {

namespace {

// Two 256-bit vectors of eight 32-bit words; the offsets of 8 per group in Words and DigestLanes
// depend on it.
constexpr size_t kLanes = 16;

// The processor is asked once and the answer kept. DigestLanes may run only when this is true,
// since its instructions fault on a processor without AVX2.
bool HasAvx2() {
  // Initialised first: a static constructor may be the first to ask.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// The block of message Lane's padded form at index Block: from the message
// while whole, else from its tail.
struct TLaneBlocks {
  const uint8_t* Message[kLanes];
  // Holds the message's last partial block and its padding, which take one 64-byte block or two.
  uint8_t Tail[kLanes][128];
  size_t Whole = 0;  // blocks taken from the message itself
  size_t Count = 0;  // blocks in all

  // The lane count must be 1 to kLanes: at 0, lanes - 1 would wrap round. Messages are pointed to,
  // not copied, so they must outlive this object.
  TLaneBlocks(const uint8_t* const* messages, size_t lanes, size_t length) {
    Whole = length / 64;
    const size_t rest = length % 64;
    // The rest must leave room for the 0x80 byte and the 8-byte bit count: 55 bytes just fit one
    // block (55 + 1 + 8 = 64), 56 need two. A length of 120 gives Whole 1, rest 56, tail 128 and
    // Count 3.
    const size_t tail = rest < 56 ? 64 : 128;
    Count = Whole + tail / 64;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (size_t i = 0; i < kLanes; ++i) {
      // Unused lanes repeat the last message; their digests are dropped.
      Message[i] = messages[std::min(i, lanes - 1)];
      std::memset(Tail[i], 0, sizeof Tail[i]);
      if (rest > 0) std::memcpy(Tail[i], Message[i] + Whole * 64, rest);
      Tail[i][rest] = 0x80;
      // The bit count fills the last 8 bytes of the tail, lowest byte first: a 3-byte message has
      // 24 bits, so byte 56 becomes 0x18 and bytes 57 to 63 stay 0.
      for (int b = 0; b < 8; ++b) Tail[i][tail - 8 + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
  // The block index must be below Count. With Whole 1 and Count 3, block 0 is read in place from
  // the message, and blocks 1 and 2 are Tail[lane] and Tail[lane] + 64.
  const uint8_t* Block(size_t lane, size_t block) const {
    return block < Whole ? Message[lane] + block * 64 : Tail[lane] + (block - Whole) * 64;
  }
};

// Two groups of eight lanes go through the steps together: each step's
// chain of additions waits on the step before, the other group fills it.
#define OV_MD5_ROTL(x, s) _mm256_or_si256(_mm256_slli_epi32((x), (s)), _mm256_srli_epi32((x), 32 - (s)))
// Picks c's bit where b has a 1 and d's bit where b has a 0, which equals (b & c) | (~b & d)
// without the NOT. OV_MD5_G is the same choice, with d picking between b and c.
#define OV_MD5_F(b, c, d) _mm256_xor_si256((d), _mm256_and_si256((b), _mm256_xor_si256((c), (d))))
#define OV_MD5_G(b, c, d) _mm256_xor_si256((c), _mm256_and_si256((d), _mm256_xor_si256((b), (c))))
#define OV_MD5_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256((b), (c)), (d))
// AVX2 has no NOT instruction, so d is inverted by XOR with the vector ones, which the function
// using the macro must define.
#define OV_MD5_I(b, c, d) _mm256_xor_si256((c), _mm256_or_si256((b), _mm256_xor_si256((d), ones)))
// One MD5 step: a = b + rotl(a + x + t + f(b, c, d), s). Only a changes, and the sums wrap at 32
// bits in each lane, as MD5 requires.
#define OV_MD5_ONE(f, a, b, c, d, x, t, s)                                                          \
  a = _mm256_add_epi32(                                                                            \
      (b), OV_MD5_ROTL(_mm256_add_epi32(_mm256_add_epi32((a), _mm256_add_epi32((x), (t))), f((b), (c), (d))), s))
// Pastes 0 and 1 onto the names, so one call advances a0 to d0 with x0 and a1 to d1 with x1.
// Values are not moved round between steps; the calls pass the names in rotated order instead.
#define OV_MD5_STEP(f, a, b, c, d, k, s, tv)                      \
  do {                                                           \
    const __m256i t = _mm256_set1_epi32(static_cast<int>(tv));  \
    OV_MD5_ONE(f, a##0, b##0, c##0, d##0, x0[k], t, s);          \
    OV_MD5_ONE(f, a##1, b##1, c##1, d##1, x1[k], t, s);          \
  } while (0)

// Words 0-7 or 8-15 of one block of eight lanes, each row a lane's, turned
// into eight vectors of one word for every lane.
__attribute__((target("avx2"))) inline void Transpose(const uint8_t* const rows[8], int half, __m256i* x) {
  __m256i r[8];
  // Message addresses may have any alignment, hence the unaligned load. Half 0 reads bytes 0 to 31
  // of the block and half 1 bytes 32 to 63; x86 is little-endian like MD5, so no byte swap is
  // needed.
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + 32 * half));
  // Unpacking works inside each 128-bit half: t0 gets words 0 and 1 of rows 0 and 1 in its low
  // half and words 4 and 5 in its high half.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Now u0 holds word 0 of rows 0 to 3 in its low half and word 4 in its high half; u4 holds the
  // same for rows 4 to 7.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // Selector 0x20 joins two low halves, which gives words 0 to 3, and 0x31 two high halves, which
  // gives words 4 to 7. The lanes stay in row order.
  x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Leaves word k of block n in x[k], for lanes 8 * group to 8 * group + 7. The row pointers are
// looked up for each block because they move from the message to the tail.
__attribute__((target("avx2"))) void Words(const TLaneBlocks& blocks, size_t group, size_t n, __m256i x[16]) {
  const uint8_t* rows[8];
  for (size_t i = 0; i < 8; ++i) rows[i] = blocks.Block(8 * group + i, n);
  Transpose(rows, 0, x);
  Transpose(rows, 1, x + 8);
}

__attribute__((target("avx2"))) void DigestLanes(const TLaneBlocks& blocks, uint8_t out[kLanes][16]) {
  __m256i a0 = _mm256_set1_epi32(0x67452301), a1 = a0;
  __m256i b0 = _mm256_set1_epi32(static_cast<int>(0xefcdab89u)), b1 = b0;
  __m256i c0 = _mm256_set1_epi32(static_cast<int>(0x98badcfeu)), c1 = c0;
  __m256i d0 = _mm256_set1_epi32(0x10325476), d1 = d0;
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i x0[16], x1[16];
  for (size_t n = 0; n < blocks.Count; ++n) {
    Words(blocks, 0, n, x0);
    Words(blocks, 1, n, x1);
    // MD5 adds the state from before a block to the result of its 64 steps, so both groups' states
    // are saved here.
    const __m256i sa0 = a0, sb0 = b0, sc0 = c0, sd0 = d0, sa1 = a1, sb1 = b1, sc1 = c1, sd1 = d1;
    // The first round takes the words in order. Word order, shifts and constants are fixed by the
    // MD5 standard, and changing one changes the digests.
    OV_MD5_STEP(OV_MD5_F, a, b, c, d, 0, 7, 0xd76aa478u);
    OV_MD5_STEP(OV_MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u);
    OV_MD5_STEP(OV_MD5_F, c, d, a, b, 2, 17, 0x242070dbu);
    OV_MD5_STEP(OV_MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
    OV_MD5_STEP(OV_MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu);
    OV_MD5_STEP(OV_MD5_F, d, a, b, c, 5, 12, 0x4787c62au);
    OV_MD5_STEP(OV_MD5_F, c, d, a, b, 6, 17, 0xa8304613u);
    OV_MD5_STEP(OV_MD5_F, b, c, d, a, 7, 22, 0xfd469501u);
    OV_MD5_STEP(OV_MD5_F, a, b, c, d, 8, 7, 0x698098d8u);
    OV_MD5_STEP(OV_MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu);
    OV_MD5_STEP(OV_MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u);
    OV_MD5_STEP(OV_MD5_F, b, c, d, a, 11, 22, 0x895cd7beu);
    OV_MD5_STEP(OV_MD5_F, a, b, c, d, 12, 7, 0x6b901122u);
    OV_MD5_STEP(OV_MD5_F, d, a, b, c, 13, 12, 0xfd987193u);
    OV_MD5_STEP(OV_MD5_F, c, d, a, b, 14, 17, 0xa679438eu);
    OV_MD5_STEP(OV_MD5_F, b, c, d, a, 15, 22, 0x49b40821u);

    // The second round takes word (1 + 5 * i) % 16 at its step i: 1, 6, 11, 0, 5 and so on.
    OV_MD5_STEP(OV_MD5_G, a, b, c, d, 1, 5, 0xf61e2562u);
    OV_MD5_STEP(OV_MD5_G, d, a, b, c, 6, 9, 0xc040b340u);
    OV_MD5_STEP(OV_MD5_G, c, d, a, b, 11, 14, 0x265e5a51u);
    OV_MD5_STEP(OV_MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
    OV_MD5_STEP(OV_MD5_G, a, b, c, d, 5, 5, 0xd62f105du);
    OV_MD5_STEP(OV_MD5_G, d, a, b, c, 10, 9, 0x02441453u);
    OV_MD5_STEP(OV_MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u);
    OV_MD5_STEP(OV_MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
    OV_MD5_STEP(OV_MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u);
    OV_MD5_STEP(OV_MD5_G, d, a, b, c, 14, 9, 0xc33707d6u);
    OV_MD5_STEP(OV_MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u);
    OV_MD5_STEP(OV_MD5_G, b, c, d, a, 8, 20, 0x455a14edu);
    OV_MD5_STEP(OV_MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u);
    OV_MD5_STEP(OV_MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
    OV_MD5_STEP(OV_MD5_G, c, d, a, b, 7, 14, 0x676f02d9u);
    OV_MD5_STEP(OV_MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au);

    // The third round takes word (5 + 3 * i) % 16: 5, 8, 11, 14, 1 and so on.
    OV_MD5_STEP(OV_MD5_H, a, b, c, d, 5, 4, 0xfffa3942u);
    OV_MD5_STEP(OV_MD5_H, d, a, b, c, 8, 11, 0x8771f681u);
    OV_MD5_STEP(OV_MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u);
    OV_MD5_STEP(OV_MD5_H, b, c, d, a, 14, 23, 0xfde5380cu);
    OV_MD5_STEP(OV_MD5_H, a, b, c, d, 1, 4, 0xa4beea44u);
    OV_MD5_STEP(OV_MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
    OV_MD5_STEP(OV_MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
    OV_MD5_STEP(OV_MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u);
    OV_MD5_STEP(OV_MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u);
    OV_MD5_STEP(OV_MD5_H, d, a, b, c, 0, 11, 0xeaa127fau);
    OV_MD5_STEP(OV_MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u);
    OV_MD5_STEP(OV_MD5_H, b, c, d, a, 6, 23, 0x04881d05u);
    OV_MD5_STEP(OV_MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u);
    OV_MD5_STEP(OV_MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u);
    OV_MD5_STEP(OV_MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
    OV_MD5_STEP(OV_MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u);

    // The fourth round takes word 7 * i % 16: 0, 7, 14, 5, 12 and so on.
    OV_MD5_STEP(OV_MD5_I, a, b, c, d, 0, 6, 0xf4292244u);
    OV_MD5_STEP(OV_MD5_I, d, a, b, c, 7, 10, 0x432aff97u);
    OV_MD5_STEP(OV_MD5_I, c, d, a, b, 14, 15, 0xab9423a7u);
    OV_MD5_STEP(OV_MD5_I, b, c, d, a, 5, 21, 0xfc93a039u);
    OV_MD5_STEP(OV_MD5_I, a, b, c, d, 12, 6, 0x655b59c3u);
    OV_MD5_STEP(OV_MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
    OV_MD5_STEP(OV_MD5_I, c, d, a, b, 10, 15, 0xffeff47du);
    OV_MD5_STEP(OV_MD5_I, b, c, d, a, 1, 21, 0x85845dd1u);
    OV_MD5_STEP(OV_MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
    OV_MD5_STEP(OV_MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
    OV_MD5_STEP(OV_MD5_I, c, d, a, b, 6, 15, 0xa3014314u);
    OV_MD5_STEP(OV_MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u);
    OV_MD5_STEP(OV_MD5_I, a, b, c, d, 4, 6, 0xf7537e82u);
    OV_MD5_STEP(OV_MD5_I, d, a, b, c, 11, 10, 0xbd3af235u);
    OV_MD5_STEP(OV_MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
    OV_MD5_STEP(OV_MD5_I, b, c, d, a, 9, 21, 0xeb86d391u);
    a0 = _mm256_add_epi32(a0, sa0), b0 = _mm256_add_epi32(b0, sb0);
    c0 = _mm256_add_epi32(c0, sc0), d0 = _mm256_add_epi32(d0, sd0);
    a1 = _mm256_add_epi32(a1, sa1), b1 = _mm256_add_epi32(b1, sb1);
    c1 = _mm256_add_epi32(c1, sc1), d1 = _mm256_add_epi32(d1, sd1);
  }
  // The aligned stores below need 32-byte addresses; a step of eight words keeps them so.
  alignas(32) uint32_t state[4][kLanes];
  const __m256i words[4][2] = {{a0, a1}, {b0, b1}, {c0, c1}, {d0, d1}};
  for (int w = 0; w < 4; ++w)
    for (int g = 0; g < 2; ++g) _mm256_store_si256(reinterpret_cast<__m256i*>(state[w] + 8 * g), words[w][g]);
  // The state is ordered by word, then lane, while a digest needs its lane's four words together,
  // lowest byte first: 0x67452301 is written as 01 23 45 67.
  for (size_t lane = 0; lane < kLanes; ++lane)
    for (int w = 0; w < 4; ++w)
      for (int byte = 0; byte < 4; ++byte)
        out[lane][4 * w + byte] = static_cast<uint8_t>(state[w][lane] >> (8 * byte));
}

#undef OV_MD5_STEP
#undef OV_MD5_ONE
#undef OV_MD5_I
#undef OV_MD5_H
#undef OV_MD5_G
#undef OV_MD5_F
#undef OV_MD5_ROTL

}  // namespace

// With AVX2, 35 messages take passes of 16, 16 and 3, and 33 take two passes of 16 and one call of
// Md5OfBuffer. A count of 0 touches nothing.
void Md5OfBuffers(const uint8_t* const* messages, size_t length, size_t count, TOVDBDigest* digests) {
  size_t i = 0;
  if (HasAvx2()) {
    for (; count - i >= 2; i += std::min(count - i, kLanes)) {
      const size_t n = std::min(count - i, kLanes);
      const TLaneBlocks blocks(messages + i, n, length);
      uint8_t out[kLanes][16];
      DigestLanes(blocks, out);
      // Lanes from n on only repeat the group's last message and have no place in digests.
      for (size_t k = 0; k < n; ++k) std::memcpy(digests[i + k].data(), out[k], 16);
    }
  }
  for (; i < count; ++i) digests[i] = Md5OfBuffer(messages[i], length);
}

}  // namespace ov::dbengine
