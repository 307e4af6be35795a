// Single-block DES (FIPS 46-3), table-driven.
//
// The standard's own tables (S-boxes, P, PC-1, PC-2) are written out below as
// printed, with 1-based bit numbers: bit 1 is the most significant bit of
// byte 0, bit 64 the least significant bit of byte 7. The working tables are
// derived from them at compile time:
//   - SP tables: one per S-box, 64 entries each, giving P applied to that
//     box's 4-bit output (already in the round's rotated word layout, below);
//   - PC-2 tables: one per 7-bit slice of C and D, giving that slice's share
//     of the round key, laid out to be XORed straight into the round.
// The initial and final permutations are done with the usual sequence of
// masked bit-group swaps between the two halves; PC-1 is a transpose of the
// key's 8 x 8 bit matrix, checked against the standard's PC-1 at compile
// time.
//
// Round layout. The halves are kept rotated left by one bit during the
// rounds. In such a word x the six E-expanded input bits of S2, S4, S6 and S8
// sit at bits 24-29, 16-21, 8-13 and 0-5, and in x rotated right by four
// those of S1, S3, S5 and S7 sit at the same places. A round key is therefore
// two words: the low 32 bits of a 64-bit value hold the S2/S4/S6/S8 groups,
// the high 32 bits the S1/S3/S5/S7 groups, each at those places.
//
// Key schedule. It is fused into the rounds and nothing is stored: C0 and D0
// are each held twice over in a 64-bit word (bits 0-55), so C and D rotated
// left by any amount from 0 to 28 are a shift of that word away, and each
// round takes its round key straight from the 7-bit slices of that window
// through the PC-2 tables. Encryption takes the windows of the running sums
// of the left shifts (1, 2, 4, ... 28), giving K1 to K16; decryption takes the
// same windows backwards, giving K16 down to K1 (C16 and D16 equal C0 and D0,
// the shifts adding up to 28, so this is the right rotation of the halves by
// the shift counts in reverse order).
#include "cipher/des.h"

#include <cstddef>
#include <utility>

namespace zelvar::des {
namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// ---- The standard's tables ---------------------------------------------------

// S1 to S8, box after box, each box row by row (4 rows of 16 columns).
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1, 15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// IP: output bit i is input bit kIp[i - 1].
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// P: output bit i is input bit kP[i - 1].
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// PC-1: C0 is key bits kPc1[0..27], D0 is kPc1[28..55].
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// PC-2: round-key bit i is bit kPc2[i - 1] of C followed by D.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of C and D before each encryption round.
constexpr unsigned kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// How far C and D stand rotated left from C0 and D0 when round key Ki is
// taken: the running sums of kShifts.
struct Rotations {
  unsigned at[16];
  constexpr unsigned operator[](unsigned i) const { return at[i]; }
};
constexpr Rotations MakeRotations() {
  Rotations r{};
  unsigned sum = 0;
  for (unsigned i = 0; i < 16; ++i) r.at[i] = sum += kShifts[i];
  return r;
}
constexpr Rotations kRotations = MakeRotations();
static_assert(kRotations[15] == 28, "C16 and D16 equal C0 and D0");

// ---- Derived tables --------------------------------------------------------------

struct Tables {
  uint32_t sp[8][64];     // [box][6-bit input, first E bit most significant]
  uint64_t pc2[8][128];   // [slice][7 bits]: slices 0-3 of C, 4-7 of D, first bit first
};

constexpr uint32_t Rotl32(uint32_t x, unsigned n) {
  return n == 0 ? x : static_cast<uint32_t>((x << n) | (x >> (32u - n)));
}

constexpr uint32_t Rotr32(uint32_t x, unsigned n) { return Rotl32(x, (32u - n) & 31u); }

// Where round-key bit m (0-based, 0..47) goes in the two-word round key.
constexpr uint64_t RoundKeyBit(unsigned m) {
  const unsigned box = m / 6;          // 0-based: S1 is box 0
  const unsigned within = 5 - m % 6;   // bit inside the six-bit group, 5 = first
  const unsigned place = 24 - 8 * (box / 2) + within;
  // Boxes S2, S4, S6, S8 (odd 0-based index) go to the low word.
  return (box % 2 == 1) ? (uint64_t{1} << place) : (uint64_t{1} << (32 + place));
}

constexpr Tables MakeTables() {
  Tables t{};

  for (unsigned box = 0; box < 8; ++box) {
    for (unsigned v = 0; v < 64; ++v) {
      const unsigned row = ((v >> 4) & 2u) | (v & 1u);
      const unsigned column = (v >> 1) & 15u;
      // The box's output occupies bits 4*box+1 .. 4*box+4 of the S output.
      const uint32_t s = static_cast<uint32_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
      uint32_t p = 0;
      for (unsigned i = 0; i < 32; ++i) {
        if ((s >> (32u - kP[i])) & 1u) p |= uint32_t{1} << (31 - i);
      }
      t.sp[box][v] = Rotl32(p, 1);
    }
  }

  // Bit n (1-based) of C followed by D to the round-key bits that take it.
  uint64_t pc2Place[57] = {};
  for (unsigned m = 0; m < 48; ++m) pc2Place[kPc2[m]] |= RoundKeyBit(m);
  for (unsigned slice = 0; slice < 8; ++slice) {
    for (unsigned v = 0; v < 128; ++v) {
      uint64_t k = 0;
      for (unsigned b = 0; b < 7; ++b) {
        if ((v >> (6 - b)) & 1u) k |= pc2Place[7 * slice + b + 1];
      }
      t.pc2[slice][v] = k;
    }
  }
  return t;
}

static constexpr Tables kTables = MakeTables();

// PC-1 of the key held as 64 bits, byte 0 in the low byte: C0 in the high
// word, D0 in the low word, each with its first bit at bit 27.
constexpr uint64_t Pc1(uint64_t x) {
  // Transpose the 8 x 8 bit matrix whose rows are the key bytes: afterwards
  // byte 8 - j holds bit j of every key byte, byte 7's bit first, which is
  // how PC-1 reads the key, column by column.
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAu;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCu;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0u;
  x ^= t ^ (t << 28);
  // C0: bits 1, 2 and 3 of the bytes, then bit 4 of bytes 7 to 4.
  // D0: bits 7, 6 and 5 of the bytes, then bit 4 of bytes 3 to 0.
  const uint64_t c = x >> 36;
  const uint64_t d = (((x >> 8) & 0xFFu) << 20) | (((x >> 16) & 0xFFu) << 12) | (((x >> 24) & 0xFFu) << 4) |
                     ((x >> 32) & 0xFu);
  return (c << 32) | d;
}

// PC-1 moves single bits, so agreeing on each of the 64 one-bit keys means
// agreeing on every key.
constexpr bool Pc1MatchesTheTable() {
  for (unsigned n = 1; n <= 64; ++n) {
    const uint64_t key = uint64_t{1} << (8 * ((n - 1) / 8) + 7 - (n - 1) % 8);
    uint64_t expected = 0;  // a parity bit goes nowhere
    for (unsigned i = 0; i < 56; ++i) {
      if (kPc1[i] == n) expected = (i < 28) ? (uint64_t{1} << (32 + 27 - i)) : (uint64_t{1} << (27 - (i - 28)));
    }
    if (Pc1(key) != expected) return false;
  }
  return true;
}
static_assert(Pc1MatchesTheTable(), "Pc1 is PC-1");

// ---- The cipher ----------------------------------------------------------------------

// The rounds only run fast when every step is inlined into the one function
// per direction; the compilers' own heuristics stop short of that.
#if defined(__GNUC__)
#define ZELVAR_DES_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ZELVAR_DES_INLINE __forceinline
#else
#define ZELVAR_DES_INLINE inline
#endif

ZELVAR_DES_INLINE uint32_t Load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Byte 0 in the low byte.
ZELVAR_DES_INLINE uint64_t LoadLittleEndian64(const uint8_t* p) {
  return static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8) | (static_cast<uint64_t>(p[2]) << 16) |
         (static_cast<uint64_t>(p[3]) << 24) | (static_cast<uint64_t>(p[4]) << 32) |
         (static_cast<uint64_t>(p[5]) << 40) | (static_cast<uint64_t>(p[6]) << 48) |
         (static_cast<uint64_t>(p[7]) << 56);
}

ZELVAR_DES_INLINE void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Exchanges the bits of `lo` under `mask` with the bits of `hi` under
// `mask << shift`.
template <unsigned kShift, uint32_t kMask>
ZELVAR_DES_INLINE constexpr void SwapBits(uint32_t& hi, uint32_t& lo) {
  const uint32_t t = ((hi >> kShift) ^ lo) & kMask;
  lo ^= t;
  hi ^= t << kShift;
}

// IP on the block (l = bytes 0-3, r = bytes 4-7), leaving L0 and R0 each
// rotated left by one bit.
ZELVAR_DES_INLINE constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapBits<4, 0x0F0F0F0Fu>(l, r);
  SwapBits<16, 0x0000FFFFu>(l, r);
  SwapBits<2, 0x33333333u>(r, l);
  SwapBits<8, 0x00FF00FFu>(r, l);
  SwapBits<1, 0x55555555u>(l, r);
  l = Rotl32(l, 1);
  r = Rotl32(r, 1);
}

// IP^-1 on R16 L16 given rotated as the rounds leave them: the same swaps in
// reverse order.
ZELVAR_DES_INLINE constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
  l = Rotr32(l, 1);
  r = Rotr32(r, 1);
  SwapBits<1, 0x55555555u>(l, r);
  SwapBits<8, 0x00FF00FFu>(r, l);
  SwapBits<2, 0x33333333u>(r, l);
  SwapBits<16, 0x0000FFFFu>(l, r);
  SwapBits<4, 0x0F0F0F0Fu>(l, r);
}

// The swaps move single bits, so agreeing with IP on each of the 64 one-bit
// blocks means agreeing on every block; the final permutation must undo them.
constexpr bool PermutationsMatchTheTable() {
  for (unsigned n = 1; n <= 64; ++n) {
    const uint32_t l0 = n <= 32 ? uint32_t{1} << (32 - n) : 0;
    const uint32_t r0 = n > 32 ? uint32_t{1} << (64 - n) : 0;
    uint32_t l = l0;
    uint32_t r = r0;
    InitialPermutation(l, r);
    uint32_t wantL = 0;
    uint32_t wantR = 0;
    for (unsigned i = 0; i < 64; ++i) {
      if (kIp[i] != n) continue;
      if (i < 32) {
        wantL = uint32_t{1} << (31 - i);
      } else {
        wantR = uint32_t{1} << (63 - i);
      }
    }
    if (Rotr32(l, 1) != wantL || Rotr32(r, 1) != wantR) return false;
    FinalPermutation(l, r);
    if (l != l0 || r != r0) return false;
  }
  return true;
}
static_assert(PermutationsMatchTheTable(), "the swaps are IP and IP^-1");

// The round key for C and D rotated left by kRotation from C0 and D0. `cc`
// and `dd` hold C0 and D0 twice over (bits 0-55), so every 7-bit slice of the
// rotated halves is a plain shift away.
template <unsigned kRotation>
ZELVAR_DES_INLINE uint64_t RoundKey(uint64_t cc, uint64_t dd) {
  const auto& pc2 = kTables.pc2;
  constexpr unsigned kTop = 49 - kRotation;  // shift of the first slice
  return pc2[0][(cc >> kTop) & 0x7Fu] | pc2[1][(cc >> (kTop - 7)) & 0x7Fu] |
         pc2[2][(cc >> (kTop - 14)) & 0x7Fu] | pc2[3][(cc >> (kTop - 21)) & 0x7Fu] |
         pc2[4][(dd >> kTop) & 0x7Fu] | pc2[5][(dd >> (kTop - 7)) & 0x7Fu] |
         pc2[6][(dd >> (kTop - 14)) & 0x7Fu] | pc2[7][(dd >> (kTop - 21)) & 0x7Fu];
}

// f(R, K) in the rotated layout.
ZELVAR_DES_INLINE uint32_t Feistel(uint32_t r, uint64_t k) {
  const auto& sp = kTables.sp;
  const uint32_t even = r ^ static_cast<uint32_t>(k);
  const uint32_t odd = Rotr32(r, 4) ^ static_cast<uint32_t>(k >> 32);
  return sp[1][(even >> 24) & 0x3Fu] ^ sp[3][(even >> 16) & 0x3Fu] ^ sp[5][(even >> 8) & 0x3Fu] ^
         sp[7][even & 0x3Fu] ^ sp[0][(odd >> 24) & 0x3Fu] ^ sp[2][(odd >> 16) & 0x3Fu] ^
         sp[4][(odd >> 8) & 0x3Fu] ^ sp[6][odd & 0x3Fu];
}

// Round `kRound` (0-based): target ^= f(source, K), where encryption takes
// K1 to K16 in order and decryption K16 down to K1.
template <bool kEncrypt, unsigned kRound>
ZELVAR_DES_INLINE void Round(uint32_t& target, uint32_t source, uint64_t cc, uint64_t dd) {
  constexpr unsigned kKey = kEncrypt ? kRound : 15 - kRound;
  target ^= Feistel(source, RoundKey<kRotations[kKey]>(cc, dd));
}

template <bool kEncrypt, std::size_t... kPair>
ZELVAR_DES_INLINE void Rounds(uint32_t& l, uint32_t& r, uint64_t cc, uint64_t dd, std::index_sequence<kPair...>) {
  ((Round<kEncrypt, 2 * kPair>(l, r, cc, dd), Round<kEncrypt, 2 * kPair + 1>(r, l, cc, dd)), ...);
}

template <bool kEncrypt>
ZELVAR_DES_INLINE void Transform(uint8_t* output, const uint8_t* input, const uint8_t* key) {
  if (output == nullptr || input == nullptr || key == nullptr) return;

  // Everything is read before the output is written, so the output may be
  // the input or the key.
  const uint64_t cd = Pc1(LoadLittleEndian64(key));
  uint32_t l = Load32(input);
  uint32_t r = Load32(input + 4);

  InitialPermutation(l, r);
  const uint64_t c = cd >> 32;
  const uint64_t d = cd & 0xFFFFFFFFu;
  Rounds<kEncrypt>(l, r, (c << 28) | c, (d << 28) | d, std::make_index_sequence<8>{});
  // After an even number of rounds r holds R16 and l holds L16; the output is
  // IP^-1 of R16 L16.
  FinalPermutation(r, l);

  Store32(output, r);
  Store32(output + 4, l);
}

}  // namespace

#undef ZELVAR_DES_INLINE

void Encrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) { Transform<true>(output, input, key); }

void Decrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) { Transform<false>(output, input, key); }

}  // namespace zelvar::des
