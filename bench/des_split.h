// The two halves of a DES call, timed apart: the key schedule alone (PC-1
// and the sixteen round keys of encryption) and the rounds alone (IP, the
// sixteen rounds, IP^-1) on a schedule made beforehand. The library fuses
// the two in one function per direction; see des_split.cpp.
#ifndef ZELVAR_BENCH_DES_SPLIT_H
#define ZELVAR_BENCH_DES_SPLIT_H

#include <cstddef>
#include <cstdint>

namespace des_split {

// Makes and keeps the encryption schedules of `count` keys (8 bytes each).
void PrepareSchedules(const std::uint8_t* keys, std::size_t count);

// The schedule of `key`, made and thrown away (its last round key goes to a
// sink).
void ScheduleOnly(const std::uint8_t* key);

// The rounds of one encryption of `input` under kept schedule `i`.
void RoundsOnly(std::uint8_t* output, const std::uint8_t* input, std::size_t i);

}  // namespace des_split

#endif  // ZELVAR_BENCH_DES_SPLIT_H
