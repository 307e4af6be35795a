// Single-block DES (FIPS 46-3), table-driven, with nothing kept between
// calls: every call runs PC-1 on its key and derives each round key, one
// round before its use, in its own stack frame.
//
// The standard's own tables (S-boxes, P, IP, PC-1, PC-2) are written out
// below as printed, with 1-based bit numbers: bit 1 is the most significant
// bit of byte 0, bit 64 the least significant bit of byte 7. The working
// tables are derived from them at compile time, and the code that stands in
// for a table (the IP swaps, the PC-1 transpose) is checked against it at
// compile time:
//   - SP tables (8 KB on 32-bit targets, 16 KB on 64-bit ones): one per
//     S-box, indexed by a whole byte of the round's input, giving P applied
//     to that box's 4-bit output in the round's rotated word layout (below),
//     on 64-bit targets beside the same rotated right by four; the byte's top
//     two bits are ignored, so a byte is picked out with no mask;
//   - PC-2 tables (16 KB on 32-bit targets, 8 KB on 64-bit ones): one per
//     slice of C and D, giving that slice's share of the round key; four
//     slices of 7 bits a half on 64-bit targets, three of 10, 9 and 9 bits
//     on 32-bit ones (see SliceLayout).
// 24 KB in all on either.
// Nothing else is a table: IP and IP^-1 are the usual masked bit-group swaps
// between the two halves, PC-1 is a transpose of the key's 8 x 8 bit matrix.
// The 32-bit build works on 32-bit words only, so it has no 64-bit
// arithmetic to split into pairs; the 64-bit build carries the round's two
// input words in one 64-bit word (see RoundState). The two builds give the
// same results; which one a target gets follows from its pointer width.
//
// Round layout. The halves are kept rotated left by one bit during the
// rounds. In such a word x the six E-expanded input bits of S2, S4, S6 and S8
// sit at bits 24-29, 16-21, 8-13 and 0-5, and in x rotated right by four
// those of S1, S3, S5 and S7 sit at the same places. A round key is therefore
// two words: an even word with the S2/S4/S6/S8 groups and an odd word with
// the S1/S3/S5/S7 groups, each at those places. f(R, K) is the XOR of eight
// SP lookups, one per byte of (x ^ even) and of (x rotated right by 4 ^ odd),
// summed as a shallow tree, in the order the lookups become ready, so that
// the round's chain of dependent steps stays short; the 64-bit rounds carry
// x ^ even rather than x (see Round).
//
// Key schedule. C and D are 28-bit values, each held as C0 (D0) twice over:
// bits 0-55 of a doubled value, stored as three 32-bit words that overlap
// (bits 0-31, 12-43 and 24-55), so that C and D rotated left by any amount
// from 0 to 28 have each of their slices inside one word, a shift and a mask
// away. Each round key is one PC-2 lookup a slice (eight on 64-bit targets,
// six on 32-bit ones): the C slices give its S1 to S4 groups and the D
// slices its S5 to S8 groups. On 32-bit
// targets an entry packs the 24 round-key bits of its half into one word, on
// 64-bit targets it holds the slice's share of both words the rounds take.
// Encryption takes the windows of the running sums of the left shifts (1, 2,
// 4, ... 28), giving K1 to K16; decryption takes the same windows backwards,
// giving K16 down to K1 (C16 and D16 equal C0 and D0, the shifts adding up to
// 28, so this is the right rotation of the halves by the shift counts in
// reverse order).
#include "cipher/des.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zelvar::des {
namespace {

using std::uint32_t;
using std::uint8_t;

// The rounds only run fast when every step is inlined into the one function
// per direction; the compilers' own heuristics stop short of that.
#if defined(__GNUC__)
#define ZELVAR_DES_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ZELVAR_DES_INLINE __forceinline
#else
#define ZELVAR_DES_INLINE inline
#endif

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

constexpr uint32_t Rotl32(uint32_t x, unsigned n) {
  return n == 0 ? x : static_cast<uint32_t>((x << n) | (x >> (32u - n)));
}

constexpr uint32_t Rotr32(uint32_t x, unsigned n) { return Rotl32(x, (32u - n) & 31u); }

// On 64-bit targets a PC-2 entry is the slice's share of both words the
// rounds take, the even word in the low half and the odd word in the high
// half, so that a round key is eight lookups and nothing else; on 32-bit
// targets, where that would be two lookups a slice, it is the packed 24 bits
// of its half of the round key. An SP entry on 64-bit targets is the box's
// output in both of the rounds' words (see RoundState).
#if UINTPTR_MAX > 0xFFFFFFFFu
#define ZELVAR_DES_WIDE 1
#else
#define ZELVAR_DES_WIDE 0
#endif
constexpr bool kWideEntries = ZELVAR_DES_WIDE != 0;
using Pc2Entry = std::conditional_t<kWideEntries, std::uint64_t, uint32_t>;
using SpEntry = std::conditional_t<kWideEntries, std::uint64_t, uint32_t>;

// Round-key bit m (0-based, 0..47) in the even word (S2/S4/S6/S8 groups)
// and the odd word (S1/S3/S5/S7 groups) of the round layout.
constexpr void RoundKeyBit(unsigned m, uint32_t& even, uint32_t& odd) {
  const unsigned box = m / 6;         // 0-based: S1 is box 0
  const unsigned within = 5 - m % 6;  // bit inside the six-bit group, 5 = first
  const unsigned place = 24 - 8 * (box / 2) + within;
  if (box % 2 == 1) {
    even |= uint32_t{1} << place;
  } else {
    odd |= uint32_t{1} << place;
  }
}

// How the PC-2 tables cut each of C and D into slices: the slices' widths
// and their first bits (1-based, bit 1 first), in order. 64-bit targets take
// four slices of 7 bits, whose 8-byte entries fill 8 KB for C and D; 32-bit
// targets, whose entries are 4 bytes, take three slices of 10, 9 and 9 bits
// in 16 KB, and so six lookups a round key rather than eight.
struct SliceLayout {
  unsigned count;
  unsigned width[4];
  unsigned first[4];
  unsigned offset[4];  // of the slice's table within its half's tables
  unsigned entries;    // in the tables of one half
};

constexpr SliceLayout MakeSliceLayout(unsigned count, const unsigned (&width)[4]) {
  SliceLayout l{count, {}, {}, {}, 0};
  unsigned first = 1;
  for (unsigned i = 0; i < count; ++i) {
    l.width[i] = width[i];
    l.first[i] = first;
    l.offset[i] = l.entries;
    first += width[i];
    l.entries += 1u << width[i];
  }
  return l;
}

constexpr SliceLayout kSlices =
    kWideEntries ? MakeSliceLayout(4, {7, 7, 7, 7}) : MakeSliceLayout(3, {10, 9, 9, 0});
static_assert(kSlices.first[kSlices.count - 1] + kSlices.width[kSlices.count - 1] == 29,
              "the slices cover the 28 bits of a half");

struct Tables {
  // [box][byte]: boxes in the order of kSpBoxWide or kSpBoxNarrow; only the
  // byte's low six bits (first E bit most significant) count.
  SpEntry sp[8][256];
  // [half][offset of the slice + its bits, first bit first]: the slices of C
  // (half 0) and of D (half 1); each entry is the XOR of its bits'
  // Pc2EntryBit.
  Pc2Entry pc2[2][kSlices.entries];
};

// The boxes (0-based, S1 = 0) in the order of the SP tables: on 64-bit
// targets the order of the bytes of the round's 64-bit input, low byte first
// (S8, S6, S4, S2 from the even word, then S7, S5, S3, S1 from the odd one);
// on 32-bit ones that of the bytes of its even and then its odd word, top
// byte first.
constexpr unsigned kSpBoxWide[8] = {7, 5, 3, 1, 6, 4, 2, 0};
constexpr unsigned kSpBoxNarrow[8] = {1, 3, 5, 7, 0, 2, 4, 6};

// Round-key bit m (0-based, 0..47) in a PC-2 entry: on 64-bit targets its
// bit of the even word (low half) or of the odd word (high half); on 32-bit
// targets its bit of the packed entry of its half, C
// entries holding their even-word groups (S2, S4) where the even word has
// them and their odd-word groups (S1, S3) 16 bits lower, D entries their
// odd-word groups (S5, S7) 16 bits higher and their even-word groups (S6,
// S8) where the even word has them.
constexpr Pc2Entry Pc2EntryBit(unsigned m) {
  uint32_t even = 0;
  uint32_t odd = 0;
  RoundKeyBit(m, even, odd);
  if constexpr (kWideEntries) {
    return Pc2Entry{even} | (Pc2Entry{odd} << (4 * sizeof(Pc2Entry)));
  } else {
    const bool fromC = m < 24;  // PC-2 takes round-key bits 1-24 from C
    return fromC ? (even | (odd >> 16)) : (even | (odd << 16));
  }
}

constexpr Tables MakeTables() {
  Tables t{};

  for (unsigned i = 0; i < 8; ++i) {
    const unsigned box = kWideEntries ? kSpBoxWide[i] : kSpBoxNarrow[i];
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned v = b & 0x3Fu;
      const unsigned row = ((v >> 4) & 2u) | (v & 1u);
      const unsigned column = (v >> 1) & 15u;
      // The box's output occupies bits 4*box+1 .. 4*box+4 of the S output.
      const uint32_t s = static_cast<uint32_t>(kSBoxes[box][row * 16 + column]) << (28 - 4 * box);
      uint32_t p = 0;
      for (unsigned k = 0; k < 32; ++k) {
        if ((s >> (32u - kP[k])) & 1u) p |= uint32_t{1} << (31 - k);
      }
      p = Rotl32(p, 1);
      if constexpr (kWideEntries) {
        t.sp[i][b] = SpEntry{p} | (SpEntry{Rotr32(p, 4)} << (4 * sizeof(SpEntry)));
      } else {
        t.sp[i][b] = p;
      }
    }
  }

  // Bit n (1-based) of C followed by D to the PC-2 entry bits that take it.
  Pc2Entry pc2Place[57] = {};
  for (unsigned m = 0; m < 48; ++m) pc2Place[kPc2[m]] |= Pc2EntryBit(m);
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned slice = 0; slice < kSlices.count; ++slice) {
      const unsigned width = kSlices.width[slice];
      for (unsigned v = 0; v < (1u << width); ++v) {
        Pc2Entry k = 0;
        for (unsigned b = 0; b < width; ++b) {
          if ((v >> (width - 1 - b)) & 1u) k ^= pc2Place[28 * half + kSlices.first[slice] + b];
        }
        t.pc2[half][kSlices.offset[slice] + v] = k;
      }
    }
  }
  return t;
}

static constexpr Tables kTables = MakeTables();
static_assert(sizeof kTables == 24 * 1024, "the working tables are 24 KB");

// ---- PC-1 --------------------------------------------------------------------------

// The key as two words, byte 0 in the low byte of `lo`, byte 4 in the low
// byte of `hi`.
struct KeyWords {
  uint32_t lo;
  uint32_t hi;
};

// C0 and D0, each with its first bit at bit 27.
struct Halves {
  uint32_t c;
  uint32_t d;
};

// Exchanges the bits of `lo` under `mask` with the bits of `hi` under
// `mask << shift`.
template <unsigned kShift, uint32_t kMask>
ZELVAR_DES_INLINE constexpr void SwapBits(uint32_t& hi, uint32_t& lo) {
  const uint32_t t = ((hi >> kShift) ^ lo) & kMask;
  lo ^= t;
  hi ^= t << kShift;
}

// Exchanges, inside one word, the bits under `mask` with those under
// `mask << shift`.
template <unsigned kShift, uint32_t kMask>
ZELVAR_DES_INLINE constexpr uint32_t SwapInside(uint32_t x) {
  const uint32_t t = (x ^ (x >> kShift)) & kMask;
  return x ^ t ^ (t << kShift);
}

ZELVAR_DES_INLINE constexpr Halves Pc1(KeyWords k) {
  // Transpose the 8 x 8 bit matrix whose rows are the key bytes: afterwards
  // byte 8 - j (counting the key's bytes 0-7 as the matrix's 1-8) holds bit j
  // of every key byte, byte 7's bit first, which is how PC-1 reads the key,
  // column by column.
  uint32_t lo = SwapInside<14, 0x0000CCCCu>(SwapInside<7, 0x00AA00AAu>(k.lo));
  uint32_t hi = SwapInside<14, 0x0000CCCCu>(SwapInside<7, 0x00AA00AAu>(k.hi));
  SwapBits<4, 0x0F0F0F0Fu>(lo, hi);
  // C0: bits 1, 2 and 3 of the bytes, then bit 4 of bytes 7 to 4.
  // D0: bits 7, 6 and 5 of the bytes, then bit 4 of bytes 3 to 0.
  const uint32_t c = hi >> 4;
  const uint32_t d = (((lo >> 8) & 0xFFu) << 20) | (((lo >> 16) & 0xFFu) << 12) | ((lo >> 24) << 4) | (hi & 0xFu);
  return Halves{c, d};
}

// PC-1 moves single bits, so agreeing on each of the 64 one-bit keys means
// agreeing on every key.
constexpr bool Pc1MatchesTheTable() {
  for (unsigned n = 1; n <= 64; ++n) {
    const unsigned at = 8 * ((n - 1) / 8) + 7 - (n - 1) % 8;  // bit of the key read little-endian
    const KeyWords key{at < 32 ? uint32_t{1} << at : 0u, at >= 32 ? uint32_t{1} << (at - 32) : 0u};
    Halves expected{0, 0};  // a parity bit goes nowhere
    for (unsigned i = 0; i < 56; ++i) {
      if (kPc1[i] != n) continue;
      if (i < 28) {
        expected.c = uint32_t{1} << (27 - i);
      } else {
        expected.d = uint32_t{1} << (27 - (i - 28));
      }
    }
    const Halves got = Pc1(key);
    if (got.c != expected.c || got.d != expected.d) return false;
  }
  return true;
}
static_assert(Pc1MatchesTheTable(), "Pc1 is PC-1");

// ---- IP and IP^-1 --------------------------------------------------------------------

// The same exchange as SwapBits with a shorter chain of dependent steps:
// each word's kept bits and the bits it takes from the other are cut in
// parallel and joined, three steps a stage rather than five. IP and IP^-1
// sit on the path from a call's input to its output (a chained call's
// latency), so their depth counts.
template <unsigned kShift, uint32_t kMask>
ZELVAR_DES_INLINE constexpr void SelectBits(uint32_t& hi, uint32_t& lo) {
  constexpr uint32_t kHiMask = kMask << kShift;
  const uint32_t newLo = lo & ~kMask;
  const uint32_t fromHi = (hi >> kShift) & kMask;
  const uint32_t newHi = hi & ~kHiMask;
  const uint32_t fromLo = (lo << kShift) & kHiMask;
  lo = newLo | fromHi;
  hi = newHi | fromLo;
}

// IP on the block (l = bytes 0-3, r = bytes 4-7), leaving L0 and R0 each
// rotated left by one bit. The last stage, the exchange of single bits, is
// joined with the rotations.
ZELVAR_DES_INLINE constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
  SelectBits<4, 0x0F0F0F0Fu>(l, r);
  SelectBits<16, 0x0000FFFFu>(l, r);
  SelectBits<2, 0x33333333u>(r, l);
  SelectBits<8, 0x00FF00FFu>(r, l);
  // SwapBits<1, 0x55555555u>(l, r), then both rotated left by one.
  const uint32_t newL = (Rotl32(l, 1) & 0xAAAAAAAAu) | (Rotl32(r, 2) & 0x55555555u);
  const uint32_t newR = (Rotl32(r, 1) & 0x55555555u) | (l & 0xAAAAAAAAu);
  l = newL;
  r = newR;
}

// IP^-1 on R16 L16 given rotated as the rounds leave them: the same
// exchanges in reverse order.
ZELVAR_DES_INLINE constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
  // Both rotated right by one, then SwapBits<1, 0x55555555u>(l, r).
  const uint32_t newL = (Rotr32(l, 1) & 0x55555555u) | (r & 0xAAAAAAAAu);
  const uint32_t newR = (Rotr32(r, 1) & 0xAAAAAAAAu) | (Rotr32(l, 2) & 0x55555555u);
  l = newL;
  r = newR;
  SelectBits<8, 0x00FF00FFu>(r, l);
  SelectBits<2, 0x33333333u>(r, l);
  SelectBits<16, 0x0000FFFFu>(l, r);
  SelectBits<4, 0x0F0F0F0Fu>(l, r);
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

// ---- Key schedule ------------------------------------------------------------------

// A 28-bit half held twice over (bits 0-55 of (h << 28) | h) in three
// overlapping words: bits 0-31, 12-43 and 24-55, so that any slice of up to
// 13 bits of the half rotated left by 0 to 28 lies inside one word, a shift
// and a mask away (the shift alone where it ends at the word's top).
struct Doubled {
  uint32_t low;
  uint32_t middle;
  uint32_t high;
};

ZELVAR_DES_INLINE constexpr Doubled Double(uint32_t h) {
  return Doubled{(h << 28) | h, (h << 16) | (h >> 12), (h << 4) | (h >> 24)};
}

// Bits kAt .. kAt+kWidth-1 of the doubled half, from the word that holds
// all of them, the one where they end at its top if there is one.
template <unsigned kAt, unsigned kWidth>
ZELVAR_DES_INLINE uint32_t Slice(const Doubled& h) {
  static_assert(kAt + kWidth <= 56 && kWidth <= 13, "a slice lies inside the doubled half");
  constexpr uint32_t kMask = (uint32_t{1} << kWidth) - 1;
  if constexpr (kAt + kWidth == 32) {
    return h.low >> kAt;
  } else if constexpr (kAt + kWidth == 44) {
    return h.middle >> (kAt - 12);
  } else if constexpr (kAt + kWidth == 56) {
    return h.high >> (kAt - 24);
  } else if constexpr (kAt + kWidth < 32) {
    return (h.low >> kAt) & kMask;
  } else if constexpr (kAt >= 12 && kAt + kWidth < 44) {
    return (h.middle >> (kAt - 12)) & kMask;
  } else {
    static_assert(kAt >= 24, "a slice lies inside one word");
    return (h.high >> (kAt - 24)) & kMask;
  }
}

// ---- The rounds ----------------------------------------------------------------------

// On 64-bit targets the rounds carry, beside the left half, the right half
// already XORed with the round's key, both of its input words in one 64-bit
// word, the even word low and the odd word high: X = [ror(R, 4) ^ odd :
// R ^ even]. An SP entry there holds P's output and that output rotated
// right by four, [ror(p, 4) : p], so the sum of the eight lookups and of
// [ror(L, 4) : L] ^ next key is the next X straight away, with no rotation
// and no key XOR on the chain of dependent steps from one round to the
// next; a round key is the 64-bit [odd : even].
//
// On 32-bit targets the rounds carry the plain halves L and R, and a round
// key is its even and odd words. The key XORs and the rotation sit at the
// head of the round, beside each other; carrying R ^ even instead saves
// nothing on the chain (the odd word's lookups are the last to arrive
// either way) and costs one more XOR a round and one more a key, where the
// 32-bit round, short of registers, is limited by how many steps it has.
#if ZELVAR_DES_WIDE
using RoundKey = std::uint64_t;
#else
struct RoundKey {
  uint32_t even;
  uint32_t odd;
};
#endif

// One half's share of the round key for the half rotated left by kRotation:
// the XOR of one lookup a slice. Bit n (1-based) of the rotated half sits at
// bit 56 - kRotation - n of the doubled half.
template <unsigned kRotation, std::size_t... kSlice>
ZELVAR_DES_INLINE Pc2Entry HalfShare(const Doubled& h, const Pc2Entry* table, std::index_sequence<kSlice...>) {
  return (table[kSlices.offset[kSlice] +
                Slice<56 - kRotation - (kSlices.first[kSlice] + kSlices.width[kSlice] - 1), kSlices.width[kSlice]>(h)] ^
          ...);
}

// The round key for C and D rotated left by kRotation from C0 and D0.
template <unsigned kRotation>
ZELVAR_DES_INLINE RoundKey MakeRoundKey(const Doubled& c, const Doubled& d) {
  constexpr auto kEach = std::make_index_sequence<kSlices.count>{};
  const Pc2Entry fromC = HalfShare<kRotation>(c, kTables.pc2[0], kEach);
  const Pc2Entry fromD = HalfShare<kRotation>(d, kTables.pc2[1], kEach);
#if ZELVAR_DES_WIDE
  return fromC ^ fromD;
#else
  const uint32_t even = (fromC & 0xFFFF0000u) | (fromD & 0x0000FFFFu);
  const uint32_t odd = (fromC << 16) | (fromD >> 16);
  return RoundKey{even, odd};
#endif
}

// Keeps the compiler from reassociating a sum across this point (it would
// otherwise turn the XOR tree of a round into one long chain) or from
// folding two shifts into one.
#if defined(__GNUC__)
#define ZELVAR_DES_KEEP(x) __asm__("" : "+r"(x))
#else
#define ZELVAR_DES_KEEP(x) static_cast<void>(x)
#endif

// Makes the compiler take x as changed in memory at this point: before each
// round key, for the doubled halves, so that the key's slices are cut from
// words read there and then rather than cut once, early, for every round
// that shares them and kept in registers or spilled to the stack (more
// instructions, and a long-lived value per slice).
#if defined(__GNUC__)
#define ZELVAR_DES_KEEP_IN_MEMORY(x) __asm__("" : "+m"(x))
#else
#define ZELVAR_DES_KEEP_IN_MEMORY(x) static_cast<void>(x)
#endif

#if ZELVAR_DES_WIDE

// The halves during the rounds: x = [ror(R, 4) ^ odd : R ^ even] with this
// round's key, w = [ror(L, 4) : L].
struct RoundState {
  std::uint64_t x;
  std::uint64_t w;
};

ZELVAR_DES_INLINE std::uint64_t BothWays(uint32_t h) {
  return (std::uint64_t{Rotr32(h, 4)} << 32) | h;
}

ZELVAR_DES_INLINE RoundState Begin(uint32_t l, uint32_t r, RoundKey first) {
  return RoundState{BothWays(r) ^ first, BothWays(l)};
}

// L16 and R16 after the last round.
ZELVAR_DES_INLINE void End(const RoundState& s, uint32_t& l, uint32_t& r) {
  l = static_cast<uint32_t>(s.w);
  r = static_cast<uint32_t>(s.x);
}

// Round kRound (0-based): leaves x keyed with the next round's key (after the
// last round, with none).
//
// The nine terms of the next x (eight SP lookups and w ^ next key) are
// summed in the order they become ready: the lookups on bytes 0 and 1 of x
// one step before those on bytes 2 to 7, which need a shift first.
template <std::size_t kRound>
ZELVAR_DES_INLINE void Round(RoundState& s, const RoundKey* keys) {
  const auto& sp = kTables.sp;
  const std::uint64_t next = kRound == 15 ? 0u : keys[kRound + 1 < 16 ? kRound + 1 : 15];
  const std::uint64_t x = s.x;
  std::uint64_t keyed = s.w ^ next;
  ZELVAR_DES_KEEP(keyed);
  // Bytes 2 to 7 as the low and the second byte of x shifted by 16, 32 and
  // 48: three shifts, not six (only some of the ALUs shift).
  std::uint64_t x16 = x >> 16;
  std::uint64_t x32 = x >> 32;
  std::uint64_t x48 = x >> 48;
  ZELVAR_DES_KEEP(x16);
  ZELVAR_DES_KEEP(x32);
  ZELVAR_DES_KEEP(x48);
  std::uint64_t a = sp[0][x & 0xFFu];
  a ^= keyed;
  ZELVAR_DES_KEEP(a);
  a ^= sp[2][x16 & 0xFFu];
  std::uint64_t b = sp[1][(x >> 8) & 0xFFu];
  b ^= sp[3][(x16 >> 8) & 0xFFu];
  std::uint64_t c = sp[4][x32 & 0xFFu];
  c ^= sp[5][(x32 >> 8) & 0xFFu];
  std::uint64_t d = sp[6][x48 & 0xFFu];
  d ^= sp[7][x48 >> 8];
  ZELVAR_DES_KEEP(a);
  ZELVAR_DES_KEEP(b);
  ZELVAR_DES_KEEP(c);
  ZELVAR_DES_KEEP(d);
  a ^= b;
  c ^= d;
  ZELVAR_DES_KEEP(a);
  ZELVAR_DES_KEEP(c);
  s.w = x ^ keys[kRound];
  s.x = a ^ c;
}

#else

// The halves during the rounds: L and R.
struct RoundState {
  uint32_t l;
  uint32_t r;
};

ZELVAR_DES_INLINE RoundState Begin(uint32_t l, uint32_t r, RoundKey) { return RoundState{l, r}; }

// L16 and R16 after the last round.
ZELVAR_DES_INLINE void End(const RoundState& s, uint32_t& l, uint32_t& r) {
  l = s.l;
  r = s.r;
}

// Round kRound (0-based) on (L, R): leaves (R, L ^ f(R, K)).
//
// The nine terms of the next R (eight SP lookups and L) are summed in the
// order they become ready: the lookups on the even word (R ^ even) one step
// before those on the odd word (rotated and XORed first), and a byte that
// needs a shift to be picked out one step after the others of its word; the
// last to arrive, the odd word's byte 2, is paired with a sum of two lookups
// that came before it, so that it is two XORs from the result.
template <std::size_t kRound>
ZELVAR_DES_INLINE void Round(RoundState& s, const RoundKey* keys) {
  const auto& sp = kTables.sp;
  const uint32_t r = s.r;
  const uint32_t even = r ^ keys[kRound].even;
  const uint32_t odd = Rotr32(r, 4) ^ keys[kRound].odd;
  uint32_t a = sp[0][even >> 24];
  a ^= sp[2][(even >> 8) & 0xFFu];
  uint32_t b = sp[3][even & 0xFFu];
  b ^= s.l;
  ZELVAR_DES_KEEP(a);
  ZELVAR_DES_KEEP(b);
  a ^= b;
  uint32_t c = sp[4][odd >> 24];
  c ^= sp[1][(even >> 16) & 0xFFu];
  uint32_t d = sp[6][(odd >> 8) & 0xFFu];
  d ^= sp[7][odd & 0xFFu];
  ZELVAR_DES_KEEP(a);
  ZELVAR_DES_KEEP(c);
  ZELVAR_DES_KEEP(d);
  a ^= c;
  d ^= sp[5][(odd >> 16) & 0xFFu];
  ZELVAR_DES_KEEP(a);
  ZELVAR_DES_KEEP(d);
  s.l = r;
  s.r = a ^ d;
}

#endif

// The round key of round kRound (0-based) in the order of use: K1 to K16 for
// encryption, K16 down to K1 for decryption.
template <bool kEncrypt, std::size_t kRound>
ZELVAR_DES_INLINE RoundKey KeyFor(const Doubled& c, const Doubled& d) {
  return MakeRoundKey<kRotations[kEncrypt ? kRound : 15 - kRound]>(c, d);
}

// How many rounds ahead of its use a round key is derived. The rounds are
// one chain of dependent steps; the key schedule is not on it, and deriving
// each key between the rounds lets the processor fill the chain's waits with
// it, where a schedule derived in full first would only start the chain
// after it. One round ahead (the least the 64-bit rounds allow: a round
// XORs in the next round's key) is measurably faster than two or more: fewer
// key steps stand between IP and the first round, and fewer round keys are
// held at a time. The 32-bit rounds take only their own key, but there too
// one round ahead is faster than deriving each key just before its round.
constexpr std::size_t kKeysAhead = 1;

// Round kRound, with the key of a later round derived before it.
template <bool kEncrypt, std::size_t kRound>
ZELVAR_DES_INLINE void Step(RoundState& s, RoundKey* keys, Doubled& c, Doubled& d) {
  ZELVAR_DES_KEEP_IN_MEMORY(c);
  ZELVAR_DES_KEEP_IN_MEMORY(d);
  if constexpr (kRound + kKeysAhead < 16) {
    keys[kRound + kKeysAhead] = KeyFor<kEncrypt, kRound + kKeysAhead>(c, d);
  }
  Round<kRound>(s, keys);
}

template <bool kEncrypt, std::size_t... kRound>
ZELVAR_DES_INLINE void Rounds(RoundState& s, RoundKey* keys, Doubled& c, Doubled& d, std::index_sequence<kRound...>) {
  (Step<kEncrypt, kRound>(s, keys, c, d), ...);
}

template <bool kEncrypt, std::size_t... kRound>
ZELVAR_DES_INLINE void FirstKeys(RoundKey* keys, const Doubled& c, const Doubled& d, std::index_sequence<kRound...>) {
  ((keys[kRound] = KeyFor<kEncrypt, kRound>(c, d)), ...);
}

ZELVAR_DES_INLINE uint32_t Load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Byte 0 in the low byte.
ZELVAR_DES_INLINE uint32_t LoadLittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Writes v with its top byte first. Where the target's byte order is known
// at compile time that is one byte swap (none on big-endian targets) and one
// 4-byte store: left to themselves, the compilers merge the byte stores of
// both words into one 8-byte store, assembled by a chain of dependent shifts
// and ORs at the very end of the call.
ZELVAR_DES_INLINE void Store32(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint32_t bytes = __builtin_bswap32(v);
  std::memcpy(p, &bytes, sizeof bytes);
#elif defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::memcpy(p, &v, sizeof v);
#else
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
#endif
}

template <bool kEncrypt>
ZELVAR_DES_INLINE void Transform(uint8_t* output, const uint8_t* input, const uint8_t* key) {
  if (output == nullptr || input == nullptr || key == nullptr) return;

  // Everything is read before the output is written, so the output may be
  // the input or the key.
  const Halves cd = Pc1(KeyWords{LoadLittleEndian32(key), LoadLittleEndian32(key + 4)});
  uint32_t l = Load32(input);
  uint32_t r = Load32(input + 4);

  Doubled c = Double(cd.c);
  Doubled d = Double(cd.d);
  RoundKey keys[16];
  FirstKeys<kEncrypt>(keys, c, d, std::make_index_sequence<kKeysAhead>{});

  InitialPermutation(l, r);
  RoundState s = Begin(l, r, keys[0]);
  Rounds<kEncrypt>(s, keys, c, d, std::make_index_sequence<16>{});
  End(s, l, r);
  // The output is IP^-1 of R16 L16.
  FinalPermutation(r, l);

  Store32(output, r);
  Store32(output + 4, l);
}

}  // namespace

#undef ZELVAR_DES_INLINE
#undef ZELVAR_DES_KEEP
#undef ZELVAR_DES_KEEP_IN_MEMORY
#undef ZELVAR_DES_WIDE

void ZR_CALL Encrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) { Transform<true>(output, input, key); }

void ZR_CALL Decrypt(uint8_t* output, const uint8_t* input, const uint8_t* key) { Transform<false>(output, input, key); }

}  // namespace zelvar::des
