// The library's own CPU time per APDU round trip, beside the simulated
// device's cost for the same round trip, measured side by side in one run.
//
// Each round trip is ICC_tsi_api with a 5-byte command on an open reader of
// the simulated world (HID with 8- and 64-byte reports, serial, token
// driver); the card answers 253 data bytes and 90 00, directly or through a
// GET RESPONSE chain (61 FD, then the data). The device's own cost is
// measured by replaying, straight on the simulated backend, exactly the
// device calls that one round trip made (the same reports or blocks written,
// the same reads, polls and control requests): what is left of the round
// trip is the library's. BM_RoundTrip prints, per round trip, the whole
// time, the device's share and the ratio library / device, and beside them
// the uncontended cost of the locks that one call takes (locks_ns) with its
// share of the round trip without them (locks_share) and of the library's own
// part (locks_share_of_library).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/lock.h"
#include "platform/sim/sim_hid.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_serial.h"
#include "platform/sim/sim_token.h"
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

// The simulated backend, recording the device calls of one round trip so
// they can be replayed on it alone.
class RecordingSim : public zelvar::sim::SimPlatform {
 public:
  struct Call {
    enum Kind { kWrite, kRead, kPoll, kControl } kind;
    Bytes bytes;             // written, or the control request's input
    std::uint32_t size = 0;  // asked to read, or the control output size
    std::uint32_t code = 0;
  };

  void Record(bool on) {
    recording_ = on;
    if (on) calls_.clear();
  }
  const std::vector<Call>& Recorded() const { return calls_; }

  // Makes the recorded calls again, straight on the backend.
  void Replay(ReaderHandle handle) {
    std::uint8_t buffer[1024];
    std::uint32_t n = 0;
    std::uint32_t errors = 0;
    zelvar::platform::CommStatus status{};
    for (const Call& c : calls_) {
      switch (c.kind) {
        case Call::kWrite:
          SimPlatform::WriteFile(handle, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), &n);
          break;
        case Call::kRead:
          SimPlatform::ReadFile(handle, buffer, c.size, &n);
          break;
        case Call::kPoll:
          SimPlatform::ClearCommError(handle, &errors, &status);
          break;
        case Call::kControl:
          SimPlatform::DeviceIoControl(handle, c.code, c.bytes.data(),
                                       static_cast<std::uint32_t>(c.bytes.size()), buffer, c.size, &n);
          break;
      }
    }
    ClearCalls();
  }

  bool WriteFile(zelvar::platform::Handle h, const void* buffer, std::uint32_t toWrite,
                 std::uint32_t* written) override {
    if (recording_) {
      const auto* b = static_cast<const std::uint8_t*>(buffer);
      calls_.push_back(Call{Call::kWrite, Bytes(b, b + toWrite)});
    }
    return SimPlatform::WriteFile(h, buffer, toWrite, written);
  }
  bool ReadFile(zelvar::platform::Handle h, void* buffer, std::uint32_t toRead,
                std::uint32_t* read) override {
    if (recording_) calls_.push_back(Call{Call::kRead, {}, toRead});
    return SimPlatform::ReadFile(h, buffer, toRead, read);
  }
  bool ClearCommError(zelvar::platform::Handle h, std::uint32_t* errors,
                      zelvar::platform::CommStatus* status) override {
    if (recording_) calls_.push_back(Call{Call::kPoll, {}});
    return SimPlatform::ClearCommError(h, errors, status);
  }
  bool DeviceIoControl(zelvar::platform::Handle h, std::uint32_t code, const void* in,
                       std::uint32_t inSize, void* out, std::uint32_t outSize,
                       std::uint32_t* returned) override {
    if (recording_) {
      const auto* b = static_cast<const std::uint8_t*>(in);
      calls_.push_back(Call{Call::kControl, Bytes(b, b + inSize), outSize, code});
    }
    return SimPlatform::DeviceIoControl(h, code, in, inSize, out, outSize, returned);
  }

 private:
  bool recording_ = false;
  std::vector<Call> calls_;
};

// The card of every rig: kCommand answered with 253 bytes and 90 00, directly
// or through GET RESPONSE.
void InsertCard(zelvar::sim::DeviceModel& model, bool getResponse) {
  if (getResponse) {
    Bytes data = Answer();
    data.resize(253);
    model.AddCardCommandWithGetResponse(kCommand, data, 0x9000);
  } else {
    model.AddCardCommand(kCommand, Answer());
  }
}

// One open reader of each transport on the recording backend.
struct Rig {
  enum Transport { kHid8, kHid64, kSerial, kToken };

  Rig(Transport transport, bool getResponse) : serial(platform) {
    platform.AttachHid(&hid);
    platform.Attach(&serial);
    platform.Attach(&token);
    const char* name = "KR4501";
    if (transport == kHid8 || transport == kHid64) {
      zelvar::sim::SimHidDevice& d = hid.AddDevice(kVendor, kPidKr450, 1);
      const std::uint16_t length = transport == kHid8 ? 8 : 64;
      d.SetReportLengths(length, length);
      InsertCard(d.Model(), getResponse);
    } else if (transport == kSerial) {
      // Every poll of the run counts against the port's limit; none is meant.
      InsertCard(serial.AddPort("COM1").SetPollLimit(SIZE_MAX).Model(), getResponse);
      name = "COM1";
    } else {
      InsertCard(token.AddDevice(0).Model(), getResponse);
      name = "QHV1";
    }
    handle = CT_open(name);
  }
  ~Rig() { CT_close(handle); }

  std::int32_t RoundTrip() {
    std::uint8_t resp[255];
    std::uint8_t respLen = sizeof resp;
    const std::int32_t sw = ICC_tsi_api(handle, static_cast<std::uint32_t>(kCommand.size()),
                                        kCommand.data(), &respLen, resp);
    platform.ClearCalls();
    return sw;
  }

  RecordingSim platform;
  zelvar::sim::SimHidWorld hid;
  zelvar::sim::SimSerialWorld serial;
  zelvar::sim::SimTokenDriver token;
  zelvar::sim::ScopedPlatform scoped{platform};
  ReaderHandle handle = 0;
};

// The calling thread's CPU time, in nanoseconds: the round trips and their
// replays are all CPU work, and other load on the machine does not count.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <typename Fn>
double Ns(int rounds, Fn fn) {
  const double start = ThreadCpuNs();
  for (int i = 0; i < rounds; ++i) fn();
  return ThreadCpuNs() - start;
}

// The locking one call on an open reader does, uncontended: the registry's
// list lock taken and released to take the reader's turn and again to give
// it back (with no other call waiting, nothing is signalled). Nanoseconds of
// CPU per call.
double LockNsPerCall() {
  zelvar::platform::Lock list;
  constexpr int kCalls = 1 << 20;
  return Ns(kCalls, [&] {
           list.Acquire();
           list.Release();
           list.Acquire();
           list.Release();
         }) /
         kCalls;
}

// Arguments: the transport (0, 1: HID with 8- and 64-byte reports, 2 serial,
// 3 token driver), and 1 for the GET RESPONSE chain.
void BM_RoundTrip(benchmark::State& state) {
  Rig rig(static_cast<Rig::Transport>(state.range(0)), state.range(1) != 0);
  rig.platform.Record(true);
  const bool answered = rig.handle != 0 && rig.RoundTrip() == 0x9000;
  rig.platform.Record(false);
  if (!answered) {
    state.SkipWithError("the simulated reader did not answer");
    return;
  }
  constexpr int kRounds = 256;
  double whole = 0;
  double device = 0;
  int failed = 0;
  for (auto _ : state) {
    whole += Ns(kRounds, [&] { failed += rig.RoundTrip() != 0x9000 ? 1 : 0; });
    device += Ns(kRounds, [&] { rig.platform.Replay(rig.handle); });
  }
  if (failed != 0) {
    state.SkipWithError("a round trip failed");
    return;
  }
  const double trips = static_cast<double>(state.iterations()) * kRounds;
  state.counters["trip_ns"] = whole / trips;
  state.counters["device_ns"] = device / trips;
  state.counters["library_ns"] = (whole - device) / trips;
  state.counters["library_over_device"] = (whole - device) / device;
  state.counters["device_calls"] = static_cast<double>(rig.platform.Recorded().size());
  const double locks = LockNsPerCall();
  state.counters["locks_ns"] = locks;
  state.counters["locks_share"] = locks / (whole / trips - locks);
  state.counters["locks_share_of_library"] = locks / ((whole - device) / trips - locks);
}

BENCHMARK(BM_RoundTrip)
    ->ArgNames({"transport", "get_response"})
    ->ArgsProduct({{Rig::kHid8, Rig::kHid64, Rig::kSerial, Rig::kToken}, {0, 1}})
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

// The simulated world keeps a record of every open it served and looks
// through them at each new open, so it is made afresh every 64 opens (outside
// the timing) to keep its own cost flat.
void BM_OpenAndCloseAmongDevices(benchmark::State& state) {
  auto world = std::make_unique<ManyDevices>(state.range(0));
  int opens = 0;
  for (auto _ : state) {
    if (++opens % 64 == 0) {
      state.PauseTiming();
      world.reset();
      world = std::make_unique<ManyDevices>(state.range(0));
      state.ResumeTiming();
    }
    const ReaderHandle h = CT_open("KR4501");
    if (h == 0) {
      state.SkipWithError("no device opened");
      return;
    }
    CT_close(h);
    world->platform.ClearCalls();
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
