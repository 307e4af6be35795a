// The library's own CPU time per APDU round trip, beside the simulated
// device's cost for the same round trip, measured side by side in one run.
//
// Each round trip is ICC_tsi_api with a 5-byte command on an open reader of
// the simulated world; the card answers 253 data bytes and 90 00, directly
// or through a GET RESPONSE chain (61 FD, then the data). The device's own
// cost is measured by replaying, straight on the simulated backend, exactly
// the platform calls that one round trip made (the same output reports
// written, the same number of input reports read): what is left of the
// round trip is the library's. BM_RoundTrip prints, per round trip, the
// whole time, the device's share and the ratio library / device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"
#include "zelvar_reader.h"

namespace {

using zelvar::sim::Bytes;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0xFD};

Bytes Answer() {
  Bytes answer(253);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 7 + 1);
  answer.push_back(0x90);
  answer.push_back(0x00);
  return answer;
}

// A KR450 with the given report length, its card answering kCommand.
struct HidRig {
  HidRig(std::uint16_t reportLength, bool getResponse) {
    platform.AttachHid(&world);
    zelvar::sim::SimHidDevice& d = world.AddDevice(kVendor, kPidKr450, 1);
    d.SetReportLengths(reportLength, reportLength);
    if (getResponse) {
      Bytes data = Answer();
      data.resize(253);
      d.Model().AddCardCommandWithGetResponse(kCommand, data, 0x9000);
    } else {
      d.Model().AddCardCommand(kCommand, Answer());
    }
    device = &d;
    handle = CT_open("KR4501");
  }
  ~HidRig() { CT_close(handle); }

  std::int32_t RoundTrip() {
    std::uint8_t resp[255];
    std::uint8_t respLen = sizeof resp;
    const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(kCommand.size()),
                                        kCommand.data(), &respLen, resp);
    platform.ClearCalls();
    return sw;
  }

  zelvar::sim::SimPlatform platform;
  zelvar::sim::SimHidWorld world;
  zelvar::sim::ScopedPlatform scoped{platform};
  zelvar::sim::SimHidDevice* device = nullptr;
  ReaderHandle handle = 0;
};

// The platform calls of one round trip, replayed on the backend alone.
struct Replay {
  std::vector<Bytes> writes;
  std::size_t reads = 0;
  std::uint32_t inputLength = 0;

  void Run(zelvar::sim::SimPlatform& platform, ReaderHandle handle) const {
    std::uint8_t report[512];
    std::uint32_t n = 0;
    for (const Bytes& w : writes) {
      platform.WriteFile(handle, w.data(), static_cast<std::uint32_t>(w.size()), &n);
    }
    for (std::size_t i = 0; i < reads; ++i) platform.ReadFile(handle, report, inputLength, &n);
    platform.ClearCalls();
  }
};

Replay Record(HidRig& rig) {
  rig.device->ClearTraffic();
  rig.RoundTrip();
  Replay replay{rig.device->OutputReports(), rig.device->InputReportsRead().size(),
                rig.device->InputLength()};
  rig.device->ClearTraffic();
  return replay;
}

template <typename Fn>
double Ns(int rounds, Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: the report length, and 1 for the GET RESPONSE chain.
void BM_HidRoundTrip(benchmark::State& state) {
  HidRig rig(static_cast<std::uint16_t>(state.range(0)), state.range(1) != 0);
  if (rig.handle == 0 || rig.RoundTrip() != 0x9000) {
    state.SkipWithError("the simulated reader did not answer");
    return;
  }
  const Replay replay = Record(rig);
  constexpr int kRounds = 64;
  double whole = 0;
  double device = 0;
  for (auto _ : state) {
    whole += Ns(kRounds, [&] { benchmark::DoNotOptimize(rig.RoundTrip()); });
    device += Ns(kRounds, [&] {
      replay.Run(rig.platform, rig.handle);
      rig.device->ClearTraffic();
    });
    rig.device->ClearTraffic();
  }
  const double trips = static_cast<double>(state.iterations()) * kRounds;
  state.counters["trip_ns"] = whole / trips;
  state.counters["device_ns"] = device / trips;
  state.counters["library_ns"] = (whole - device) / trips;
  state.counters["library_over_device"] = (whole - device) / device;
  state.counters["reports"] = static_cast<double>(replay.writes.size() + replay.reads);
}

BENCHMARK(BM_HidRoundTrip)
    ->ArgNames({"report", "get_response"})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond);

// ---- Discovery against the number of present devices -------------------------

// N present KR450 devices.
struct ManyDevices {
  explicit ManyDevices(std::int64_t n) {
    platform.AttachHid(&world);
    for (std::int64_t i = 0; i < n; ++i) world.AddDevice(kVendor, kPidKr450, static_cast<std::uint32_t>(i));
  }
  zelvar::sim::SimPlatform platform;
  zelvar::sim::SimHidWorld world;
  zelvar::sim::ScopedPlatform scoped{platform};
};

void BM_OpenAndCloseAmongDevices(benchmark::State& state) {
  ManyDevices world(state.range(0));
  for (auto _ : state) {
    const ReaderHandle h = CT_open("KR4501");
    if (h == 0) {
      state.SkipWithError("no device opened");
      return;
    }
    CT_close(h);
    world.platform.ClearCalls();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenAndCloseAmongDevices)
    ->ArgName("devices")
    ->Arg(1)->Arg(10)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

void BM_ListPathsAmongDevices(benchmark::State& state) {
  ManyDevices world(state.range(0));
  std::vector<char> buf(static_cast<std::size_t>(state.range(0)) * 260);
  for (auto _ : state) {
    std::uint32_t bufLen = static_cast<std::uint32_t>(buf.size());
    std::int32_t count = 0;
    if (CT_EnumDeviceByType("KR450", buf.data(), &bufLen, &count) != 0 || count != state.range(0)) {
      state.SkipWithError("the list is not complete");
      return;
    }
    world.platform.ClearCalls();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListPathsAmongDevices)
    ->ArgName("devices")
    ->Arg(1)->Arg(10)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

// ---- The registry with many open readers -----------------------------------------

// N software-card readers without a card file (handles 101 ... 100 + N) are
// open; CT_reset on a software card does nothing but the lookup, so this is
// the registry's cost of finding the oldest and the newest reader.
void BM_RegistryLookup(benchmark::State& state) {
  zelvar::sim::SimPlatform platform;
  zelvar::sim::ScopedPlatform scoped(platform);
  const std::int64_t n = state.range(0);
  for (std::int64_t i = 1; i <= n; ++i) CT_open(("PALIMOR" + std::to_string(i)).c_str());
  const ReaderHandle oldest = 101;
  const ReaderHandle newest = static_cast<ReaderHandle>(100 + n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CT_reset(oldest));
    benchmark::DoNotOptimize(CT_reset(newest));
  }
  for (std::int64_t i = 1; i <= n; ++i) CT_close(static_cast<ReaderHandle>(100 + i));
  state.SetComplexityN(n);
}
BENCHMARK(BM_RegistryLookup)
    ->ArgName("readers")
    ->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
