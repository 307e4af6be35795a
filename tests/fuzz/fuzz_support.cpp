/*
 * Holds the checks that fuzz targets share and their own count of open handles. A failed check
 * prints the broken condition with one value and aborts, which libFuzzer records as a crash. The
 * sanitizer options decide what fresh heap memory holds, and the buffer checks look for that byte
 * in answers. Targets note opens and closes in the handle map, draw handles from it, and let
 * CloseAll settle it against the library at the end.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

// Poison for allocations (0xBE), filled over the whole of each one.
extern "C" const char* __asan_default_options() {
  // 190 is kHeapPoison (0xBE) in decimal; if the two differ, PoisonFree no longer notices unset
  // heap bytes.
  return "malloc_fill_byte=190:max_malloc_fill_size=1048576:detect_leaks=1";
}

namespace zelvar::fuzz {

void Fail(const char* what, const char* file, int line, long long value) {
  std::fprintf(stderr, "invariant broken: %s (value %lld) at %s:%d\n", what, value, file, line);
  std::abort();
}

bool PoisonFree(const test::GuardedBuffer& buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (buffer[i] == kStackPoison || buffer[i] == kHeapPoison) return false;
  }
  return true;
}

std::string TypeName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"KR450",  "KR4501",   "KR4502",    "KR450M",  "KR450M1",
                                       "MZR1",   "MZR2",     "TX8301",    "DORVANIK1", "PALIMOR",
                                       "PALIMOR1", "PALIMOR2", "QHV1",     "QHV0",    "COM1",
                                       "",       "kr4501",   "KR45",      "PCSC",    "PCSC1",
                                       "PCSC2"};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeRandomLengthString(40);
    case 1:
      return in.PickValueInArray(kNames) + in.ConsumeRandomLengthString(8);
    default:
      return in.PickValueInArray(kNames);
  }
}

void OpenHandles::Closed(ReaderHandle h) {
  auto it = open_.find(h);
  FUZZ_REQUIRE(it != open_.end(), h);
  // A count that reaches 0 must leave the map, since IsOpen only asks whether the key exists.
  if (--it->second == 0) open_.erase(it);
}

ReaderHandle OpenHandles::Pick(FuzzedDataProvider& in) const {
  if (open_.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return in.ConsumeBool() ? in.ConsumeIntegral<ReaderHandle>()
                            : in.ConsumeIntegralInRange<ReaderHandle>(-1, 0x140);
  }
  auto it = open_.begin();
  std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, open_.size() - 1));
  return it->first;
}

void OpenHandles::CloseAll() {
  // A handle with count 2 is listed twice and closed twice. The map itself stays whole for the
  // second pass, which needs each handle once more.
  std::vector<ReaderHandle> handles;
  for (const auto& [h, n] : open_) {
    for (int i = 0; i < n; ++i) handles.push_back(h);
  }
  for (ReaderHandle h : handles) {
    const std::int32_t r = CT_close(h);
    FUZZ_REQUIRE(r == ZR_OK, r);
  }
  for (const auto& [h, n] : open_) {
    const std::int32_t r = CT_close(h);
    FUZZ_REQUIRE(r == ZR_CLOSE_FAILED, h);  // a reader left registered
  }
  open_.clear();
}

void CheckDeviceAnswer(std::int32_t result, std::uint8_t respLen,
                       const test::GuardedBuffer& resp) {
  const std::size_t capacity = resp.Capacity();
  FUZZ_REQUIRE(resp.GuardIntact(), result);
  FUZZ_REQUIRE(result >= 0 && result <= 0xFFFF, result);
  FUZZ_REQUIRE(respLen <= capacity, respLen);
  FUZZ_REQUIRE(PoisonFree(resp, respLen), respLen);
  // With capacity 10 and respLen 4, bytes 4 to 9 must be zero.
  FUZZ_REQUIRE(resp.AllEqual(respLen, capacity, 0x00), respLen);
}

}  // namespace zelvar::fuzz
