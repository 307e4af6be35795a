// What every fuzz target shares: the input reader, the invariant check, the
// poison rule and the caller-side model of the registry.
//
// Poison: the fuzz build fills every uninitialised local of the library with
// the byte 0xAA (-ftrivial-auto-var-init=pattern) and AddressSanitizer fills
// every allocation with 0xBE (fuzz_support.cpp sets both bytes). The simulated
// devices and files never send either byte (Clean), so a poison byte in what
// a caller gets is a byte the device did not send.
#ifndef ZELVAR_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ZELVAR_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/sim_platform.h"
#include "support/guarded.h"
#include "zelvar_reader.h"

namespace zelvar::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kStackPoison = 0xAA;
inline constexpr std::uint8_t kHeapPoison = 0xBE;

// Reports a broken invariant and ends the run, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what, const char* file, int line, long long value);
#define FUZZ_REQUIRE(cond, value)                                               \
  do {                                                                          \
    if (!(cond)) ::zelvar::fuzz::Fail(#cond, __FILE__, __LINE__, (value));      \
  } while (0)

// The end of a session on one open reader: the close succeeds, a second
// close finds no reader, and no system handle is left open.
inline void RequireClosedCleanly(ReaderHandle h, const sim::SimPlatform& platform) {
  FUZZ_REQUIRE(CT_close(h) == ZR_OK, h);
  FUZZ_REQUIRE(CT_close(h) == ZR_CLOSE_FAILED, h);
  FUZZ_REQUIRE(platform.OpenHandleCount() == 0, static_cast<long long>(platform.OpenHandleCount()));
}

// A byte as a simulated device or file may send it: never a poison byte.
inline std::uint8_t Clean(std::uint8_t b) {
  return b == kStackPoison || b == kHeapPoison ? static_cast<std::uint8_t>(b ^ 0x01u) : b;
}
inline Bytes CleanBytes(FuzzedDataProvider& in, std::size_t maxLength) {
  Bytes bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, maxLength));
  for (std::uint8_t& b : bytes) b = Clean(b);
  return bytes;
}

// An answer for a simulated card to send: clean bytes, at most 255 of them,
// and never 0xAA or 0xBE of them, since the ResponseBlock's length byte
// travels on the line too and reaches a caller whenever the framing slips
// (bytes left over on a serial line, stray input reports).
inline Bytes CleanAnswer(FuzzedDataProvider& in, std::size_t maxLength) {
  Bytes answer = CleanBytes(in, maxLength);
  if (answer.size() > 255) answer.resize(255);
  if (answer.size() == kStackPoison || answer.size() == kHeapPoison) answer.pop_back();
  return answer;
}

// Bytes [0, n) of a caller's buffer hold no poison byte.
bool PoisonFree(const test::GuardedBuffer& buffer, std::size_t n);

// A type name: one of the names the library knows, with a fuzzer-chosen tail
// now and then, or fuzzer bytes.
std::string TypeName(FuzzedDataProvider& in);

// The caller's view of the registry: the handles its opens returned and not
// yet closed, with their multiplicity (the same card opened twice shares one).
class OpenHandles {
 public:
  void Opened(ReaderHandle h) { ++open_[h]; }
  bool IsOpen(ReaderHandle h) const { return open_.count(h) != 0; }
  // How many open readers share h.
  int Count(ReaderHandle h) const {
    const auto it = open_.find(h);
    return it == open_.end() ? 0 : it->second;
  }
  // A successful CT_close of h.
  void Closed(ReaderHandle h);
  // Any handle: an open one or, now and then, one never returned.
  ReaderHandle Pick(FuzzedDataProvider& in) const;
  // Closes every reader with CT_close and checks that each close succeeds and
  // that the registry then knows none of the handles: the registry held
  // exactly the opens minus the closes.
  void CloseAll();

 private:
  std::map<ReaderHandle, int> open_;
  std::vector<ReaderHandle> seen_;
};

// The documented results of ICC_tsi_api and ICC_reset on an open device
// reader, and what each leaves in the caller's buffer: a status word (0xFFFF
// included, which a device may send as well) with at most the capacity placed
// and the rest of the capacity zeroed. Checks the guard and the poison too.
void CheckDeviceAnswer(std::int32_t result, std::uint8_t respLen,
                       const test::GuardedBuffer& resp);

}  // namespace zelvar::fuzz

#endif  // ZELVAR_TESTS_FUZZ_FUZZ_SUPPORT_H
