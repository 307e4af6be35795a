// The library's DES code compiled a second time, under a namespace of its
// own (the macro renames `zelvar` for this file only, so nothing clashes
// with the library's copy), so that its pieces can be called one by one:
// the same code and tables, the same compiler flags, the halves apart.
#define zelvar zelvar_des_split
#include "cipher/des.cpp"
#undef zelvar

#include "des_split.h"

#include <array>
#include <cstring>
#include <vector>

namespace des_split {
namespace {

namespace des = zelvar_des_split::des;
using Schedule = std::array<des::RoundKey, 16>;

std::vector<Schedule>& Schedules() {
  static std::vector<Schedule> schedules;
  return schedules;
}

volatile std::uint32_t g_sink;

#if defined(__GNUC__)
#define DES_SPLIT_NOINLINE __attribute__((noinline))
#else
#define DES_SPLIT_NOINLINE
#endif

DES_SPLIT_NOINLINE void MakeSchedule(const std::uint8_t* key, Schedule& schedule) {
  const des::Halves cd = des::Pc1(des::KeyWords{des::LoadLittleEndian32(key), des::LoadLittleEndian32(key + 4)});
  des::FirstKeys<true>(schedule.data(), des::Double(cd.c), des::Double(cd.d), std::make_index_sequence<16>{});
}

template <std::size_t... kRound>
void RunRounds(des::RoundState& s, const Schedule& schedule, std::index_sequence<kRound...>) {
  (des::Round<kRound>(s, schedule.data()), ...);
}

}  // namespace

void PrepareSchedules(const std::uint8_t* keys, std::size_t count) {
  Schedules().resize(count);
  for (std::size_t i = 0; i < count; ++i) MakeSchedule(keys + 8 * i, Schedules()[i]);
}

void ScheduleOnly(const std::uint8_t* key) {
  Schedule schedule;
  MakeSchedule(key, schedule);
  std::uint32_t last;
  std::memcpy(&last, &schedule[15], sizeof last);
  g_sink = last;
}

DES_SPLIT_NOINLINE void RoundsOnly(std::uint8_t* output, const std::uint8_t* input, std::size_t i) {
  const Schedule& schedule = Schedules()[i];
  std::uint32_t l = des::Load32(input);
  std::uint32_t r = des::Load32(input + 4);
  des::InitialPermutation(l, r);
  des::RoundState s = des::Begin(l, r, schedule[0]);
  RunRounds(s, schedule, std::make_index_sequence<16>{});
  des::End(s, l, r);
  des::FinalPermutation(r, l);
  des::Store32(output, r);
  des::Store32(output + 4, l);
}

}  // namespace des_split
