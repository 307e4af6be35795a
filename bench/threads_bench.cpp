// Readers used in parallel: K readers driven by K threads at once against the
// same work done by one thread, reader after reader, on simulated devices that
// take a fixed time for every command (the device's latency, spent sleeping,
// as a thread waiting for a real device does).
//
// BM_ParallelReaders/transport/K runs both in every iteration and prints
// serial_ms and parallel_ms (the wall time of each), speedup (their ratio:
// K when the readers never wait for each other) and trips_per_s of the
// parallel run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "platform/sim/sim_token.h"
#include "zelvar_reader.h"

namespace {

using zelvar::sim::Bytes;

constexpr std::uint16_t kVendor = 0x1A56;
constexpr std::uint16_t kPidKr450 = 0xEE01;
constexpr std::uint32_t kTokenWrite = 0x222010;
const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0x10};
// Each command's time in the device.
constexpr std::chrono::microseconds kLatency(1000);
// Round trips of each reader in one run.
constexpr int kTrips = 10;

// The simulated backend with the device latency: the write that carries a
// command waits before it reaches the device, holding no lock of the library
// or of the simulated world.
class SlowDevices : public zelvar::sim::SimPlatform {
 public:
  bool WriteFile(zelvar::platform::Handle h, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override {
    std::this_thread::sleep_for(kLatency);
    return SimPlatform::WriteFile(h, buffer, toWrite, written);
  }
  bool DeviceIoControl(zelvar::platform::Handle h, std::uint32_t code, const void* in,
                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                       std::uint32_t* returned) override {
    if (code == kTokenWrite) std::this_thread::sleep_for(kLatency);
    return SimPlatform::DeviceIoControl(h, code, in, inSize, out, outSize, returned);
  }
};

enum Transport { kHid, kSerial, kToken };

// K open readers of one transport on the slow devices. HID devices have
// 64-byte reports, so that each command is one write.
struct Rig {
  Rig(Transport transport, int k) : serial(platform) {
    platform.AttachHid(&hid);
    platform.Attach(&serial);
    platform.Attach(&token);
    Bytes answer(16, 0x5A);
    answer.push_back(0x90);
    answer.push_back(0x00);
    for (int i = 0; i < k; ++i) {
      const std::string n = std::to_string(i + 1);
      std::string name;
      if (transport == kHid) {
        hid.AddDevice(kVendor, kPidKr450, static_cast<std::uint32_t>(i))
            .SetReportLengths(64, 64)
            .Model()
            .AddCardCommand(kCommand, answer);
        name = "KR450" + n;
      } else if (transport == kSerial) {
        serial.AddPort("COM" + n).SetPollLimit(SIZE_MAX).Model().AddCardCommand(kCommand, answer);
        name = "COM" + n;
      } else {
        token.AddDevice(static_cast<std::uint32_t>(i)).Model().AddCardCommand(kCommand, answer);
        name = "QHV" + n;
      }
      handles.push_back(CT_open(name.c_str()));
    }
  }
  ~Rig() {
    for (ReaderHandle h : handles) CT_close(h);
  }

  // kTrips round trips on reader i: false when one failed.
  bool Trips(std::size_t i) {
    for (int t = 0; t < kTrips; ++t) {
      std::uint8_t resp[64];
      std::uint8_t len = sizeof resp;
      if (ICC_tsi_api(handles[i], static_cast<std::uint32_t>(kCommand.size()), kCommand.data(),
                      &len, resp) != 0x9000 ||
          len != 16) {
        return false;
      }
    }
    return true;
  }

  SlowDevices platform;
  zelvar::sim::SimHidWorld hid;
  zelvar::sim::SimSerialWorld serial;
  zelvar::sim::SimTokenDriver token;
  zelvar::sim::ScopedPlatform scoped{platform};
  std::vector<ReaderHandle> handles;
};

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: the transport (0 HID, 1 serial, 2 token driver) and K.
void BM_ParallelReaders(benchmark::State& state) {
  const int k = static_cast<int>(state.range(1));
  Rig rig(static_cast<Transport>(state.range(0)), k);
  for (ReaderHandle h : rig.handles) {
    if (h == 0) {
      state.SkipWithError("a reader did not open");
      return;
    }
  }
  double serialMs = 0;
  double parallelMs = 0;
  bool ok = true;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rig.handles.size(); ++i) ok = rig.Trips(i) && ok;
    serialMs += MsSince(start);

    std::vector<char> results(rig.handles.size(), 0);
    std::vector<std::thread> threads;
    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < rig.handles.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = rig.Trips(i) ? 1 : 0; });
    }
    for (std::thread& t : threads) t.join();
    parallelMs += MsSince(start);
    for (char r : results) ok = ok && r != 0;
    rig.platform.ClearCalls();
  }
  if (!ok) {
    state.SkipWithError("a round trip failed");
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["serial_ms"] = serialMs / runs;
  state.counters["parallel_ms"] = parallelMs / runs;
  state.counters["speedup"] = serialMs / parallelMs;
  state.counters["trips_per_s"] = k * kTrips * runs / (parallelMs / 1000.0);
}
BENCHMARK(BM_ParallelReaders)
    ->ArgNames({"transport", "K"})
    ->ArgsProduct({{kHid, kSerial, kToken}, {1, 2, 4, 8}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
